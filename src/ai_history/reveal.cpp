#include "ai_history/commands.h"

namespace tova::ai_history {

// Private records are shown in full only to the main window; any other window (or a bridge call
// naming another label) gets the concealed answers, without an error.
bool reveal_private_allowed(std::string_view webview_label, bool requested) {
  return requested && webview_label == "main";
}

}  // namespace tova::ai_history
