#include <memory>
#include <string>
#include <utility>

#include "ai_assistant/codes.h"
#include "ai_assistant/commands.h"
#include "ai_assistant/main_window.h"
#include "ai_assistant/settings/model.h"
#include "ai_assistant/settings/save.h"
#include "commands/command_registry.h"
#include "core/runtime.h"

namespace tova::ai_assistant {

namespace {

// The whole update on the blocking pool. A body that throws, or a pool that drops the task unrun
// (shut down), answers "AI_ASSISTANT_STATE_UNAVAILABLE"; the first answer wins.
CommandResult run_settings_update(CallContext& ctx, AiAssistantSettingsPatch patch) {
  auto task = [patch = std::move(patch)]() -> CommandResult {
    try {
      TOVA_TRY(const AiAssistantSettingsView view, apply_ai_assistant_settings_patch(patch));
      return settings_view_json(view);
    } catch (...) {
      return err(std::string(kStateUnavailable));
    }
  };
  Runtime* runtime = ctx.runtime();
  if (!runtime) return task();
  struct AnswerIfDropped {
    explicit AnswerIfDropped(LateReply late) : reply(std::move(late)) {}
    AnswerIfDropped(const AnswerIfDropped&) = delete;
    AnswerIfDropped& operator=(const AnswerIfDropped&) = delete;
    ~AnswerIfDropped() { reply.send(err(std::string(kStateUnavailable))); }
    LateReply reply;
  };
  auto answer = std::make_shared<AnswerIfDropped>(ctx.take_reply());
  runtime->spawn_blocking([answer, task = std::move(task)] { answer->reply.send(task()); });
  return LateReply::pending();
}

}  // namespace

void register_settings_update_command(CommandRegistry& registry) {
  registry.bind("update_ai_assistant_settings", [](CallContext& ctx) -> CommandResult {
    // Decoded here rather than by ctx.arg: the decoder's own texts quote the value, and a patch
    // may hold a key.
    TOVA_TRY(const json::Value* value, ctx.member("patch", /*required=*/true));
    auto patch = decode_ai_assistant_settings_patch(*value);
    if (!patch) return err(ctx.invalid_args("patch", patch.error()));
    TOVA_CHECK(require_main_window(ctx.webview_label()));
    return run_settings_update(ctx, std::move(patch).value());
  });
}

}  // namespace tova::ai_assistant
