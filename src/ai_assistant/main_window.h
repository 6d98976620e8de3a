// The assistant's commands answer only the main window: after the arguments are decoded, any other
// calling web view is refused before anything is read.
#pragma once

#include <string>
#include <string_view>

#include "ai_assistant/codes.h"
#include "app_config/labels.h"
#include "core/result.h"

namespace tova::ai_assistant {

// "AI_ASSISTANT_ACCESS_DENIED" for any label but exactly "main".
inline Status<> require_main_window(std::string_view caller_label) {
  if (caller_label != kMainWindowLabel) return err(std::string(kAccessDenied));
  return ok_status();
}

}  // namespace tova::ai_assistant
