#include <string>
#include <utility>

#include "ai_assistant/main_window.h"
#include "ai_assistant/turns/send.h"
#include "automation/app_handle.h"
#include "commands/blocking_task.h"
#include "commands/command_registry.h"
#include "core/json_record.h"

namespace tova::ai_assistant {

namespace send_command_detail {

constexpr std::string_view kStartFailed = "assistant turn start task failed";

}  // namespace send_command_detail

void register_send_message_command(CommandRegistry& registry) {
  registry.bind("send_ai_assistant_message", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(SendMessageInput input, ctx.arg<SendMessageInput>("input"));
    TOVA_CHECK(require_main_window(ctx.webview_label()));
    const automation::AppHandle app{&ctx.states(), ctx.runtime()};
    // The settings file and the store are read before the command answers; the turn itself goes
    // on after it, on a blocking thread of its own.
    return run_blocking_or_fail(
        ctx,
        [app, input = std::move(input)]() mutable -> CommandResult {
          TOVA_TRY(const SendMessageResult result, send_ai_assistant_message(app, std::move(input)));
          return json::encode(result);
        },
        std::string(send_command_detail::kStartFailed));
  });
}

}  // namespace tova::ai_assistant
