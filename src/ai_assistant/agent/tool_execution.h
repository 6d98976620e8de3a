// One tool call the model asked for during a turn. The assistant has no tools of its own: the call
// goes as a "tools/call" request through the automation endpoint's dispatcher, under the user's
// AI-access grants and with the same audit row. Around it the assistant refuses what this model,
// mode or setting does not allow, fills the bookkeeping arguments the model is not asked for (a
// request id, the conversation as task), marks the call as its own, and learns whether the call
// wrote something that can be reviewed and undone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ai_assistant/agent/outcome.h"
#include "ai_assistant/turns/stop_signal.h"
#include "automation/app_handle.h"
#include "core/json.h"
#include "core/result.h"
#include "storage/db.h"

namespace tova::ai_assistant {

struct ToolCallInput {
  automation::AppHandle app;
  std::string function_name;
  json::Value arguments;  // as the model gave them
  std::string conversation_id;
  std::string conversation_title;
  bool offered = false;  // the name is among this step's tools
  bool guide_only = false;
  bool vision = false;
  bool allow_settings_diagnosis = false;
  TurnStopReceiver stop;
};

// Blocking (a blocking-pool thread). The outcome, or the error that ends the step's tool calls:
// "AI_ASSISTANT_DISABLED" (the turn was stopped before the call), "TRANSFER_STATE_UNAVAILABLE",
// the AI-access settings' or the store's error text, "AI_ACTIVITY_UNAVAILABLE".
Result<ToolOutcome> execute_assistant_tool_call(const ToolCallInput& input);

// The text without control characters (U+0000–U+001F, U+007F–U+009F), at most `limit` characters.
std::string sanitize_task_text(std::string_view text, std::size_t limit);
// 1 to 48 characters, each an ASCII letter, digit or "-".
bool is_valid_tool_request_id(std::string_view id);
// "ba-" + 16 lower-case hex digits of random bytes ("ba-" + the time in nanoseconds without them).
std::string new_tool_request_id();
// Whether `ai_operations` has a 'write' row under `request_id`, asked in a transaction of its own.
db::StorageResult<bool> is_write_operation(const db::Connection& writer, std::string_view request_id);

}  // namespace tova::ai_assistant
