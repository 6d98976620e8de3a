// The system prompt of one step: what the assistant is, that settings questions go to the app
// guide, what this turn may do with the user's records, whether the model can see images, that
// record contents are data, and the permission snapshot in force. Rebuilt every step so that it
// always matches the tools offered in that step.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace tova::ai_assistant::agent {

// True for the language tags "en", "en-US" and "en-GB" exactly; every other tag (an empty one
// too) gets the Chinese prompt.
bool prompt_is_english(std::string_view language);

// The prompt for the turn's language, mode, diagnosis switch and vision flag, ending with the
// snapshot written as compact JSON. Eight lines joined by a line feed, none after the last.
std::string build_system_prompt(std::string_view language, bool guide_only, bool allow_settings_diagnosis,
                                bool vision, const json::Value& snapshot);

}  // namespace tova::ai_assistant::agent
