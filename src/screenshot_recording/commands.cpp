#include "screenshot_recording/commands.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "commands/command_registry.h"
#include "core/events.h"
#include "core/json_record.h"
#include "platform/window_host.h"
#include "screenshot_recording/hud_state.h"
#include "screenshot_recording/hud_window.h"

namespace tova {

const json::Record<RecordingHudAction>& describe(json::Tag<RecordingHudAction>) {
  static const auto& r = json::describe_record<RecordingHudAction>("RecordingHudAction", [](auto& r) {
    r.field("action", &RecordingHudAction::action).required();
    r.field("sessionId", &RecordingHudAction::session_id).required();
  });
  return r;
}

bool is_recording_hud_action(std::string_view action) {
  static constexpr std::array<std::string_view, 6> kActions = {"clear",    "finish",  "expand",
                                                               "collapse", "dismiss", "settings"};
  return std::find(kActions.begin(), kActions.end(), action) != kActions.end();
}

namespace {

Result<WindowHost*> hud_windows(CallContext& ctx) { return shell_window_host(ctx); }

// Runs `step` on the UI thread from the blocking pool, so the wait holds no runtime worker. The
// step's answer lives in a shared slot: the wait may end before the host destroys an unrun task.
CommandResult run_ui_step(CallContext& ctx, WindowHost* host, std::function<Status<>()> step) {
  return ctx.run_blocking([host, step = std::move(step)]() -> CommandResult {
    auto answer = std::make_shared<std::optional<Status<>>>();
    const MainTaskEnd end = run_on_main_and_wait(*host, [answer, step] { *answer = step(); });
    if (end != MainTaskEnd::Ran || !*answer) return err(std::string(kRecordingHudChannelClosed));
    if (!**answer) return err(std::move(**answer).error());
    return Reply(json::Value(nullptr));
  });
}

CommandResult get_screenshot_recording_hud(CallContext& ctx) {
  TOVA_TRY(const std::string caller, ctx.window());
  if (caller != kRecordingHudMainLabel && caller != kRecordingHudLabel)
    return err(std::string(kUnknownRecordingWindow));
  TOVA_TRY(auto state, ctx.state<RecordingHudState>("state"));
  TOVA_TRY(const std::optional<RecordingHudSnapshot> latest, state->latest());
  if (!latest) return Reply(json::Value(nullptr));
  return Reply(json::encode(*latest));
}

CommandResult screenshot_recording_action(CallContext& ctx) {
  TOVA_TRY(std::string action, ctx.arg<std::string>("action"));
  TOVA_TRY(std::string session_id, ctx.arg<std::string>("sessionId"));
  TOVA_TRY(const std::string caller, ctx.window());
  if (caller != kRecordingHudLabel || !is_recording_hud_action(action))
    return err(std::string(kUnknownRecordingAction));
  // The session id is the main window's to judge.
  events().emit_to(kRecordingHudMainLabel, kRecordingHudActionEvent,
                   json::encode(RecordingHudAction{std::move(action), std::move(session_id)}));
  return Reply(json::Value(nullptr));
}

CommandResult update_screenshot_recording_hud(CallContext& ctx) {
  TOVA_TRY(RecordingHudSnapshot snapshot, ctx.arg<RecordingHudSnapshot>("snapshot"));
  TOVA_TRY(const std::string caller, ctx.window());
  if (caller != kRecordingHudMainLabel) return err(std::string(kOnlyMainUpdatesRecording));
  TOVA_TRY(auto state, ctx.state<RecordingHudState>("state"));
  TOVA_TRY(WindowHost * host, hud_windows(ctx));
  return run_ui_step(ctx, host, [host, state, snapshot = std::move(snapshot)] {
    return apply_recording_hud_snapshot(*host, *state, snapshot);
  });
}

CommandResult show_screenshot_recording_hud(CallContext& ctx) {
  TOVA_TRY(const std::uint64_t epoch, ctx.arg<std::uint64_t>("epoch"));
  TOVA_TRY(const std::uint64_t revision, ctx.arg<std::uint64_t>("revision"));
  TOVA_TRY(const std::string caller, ctx.window());
  if (caller != kRecordingHudLabel) return err(std::string(kOnlyRecordingWindowAcknowledges));
  TOVA_TRY(auto state, ctx.state<RecordingHudState>("state"));
  TOVA_TRY(WindowHost * host, hud_windows(ctx));
  return run_ui_step(ctx, host, [host, state, caller, epoch, revision] {
    return acknowledge_recording_hud_render(*host, *state, caller, epoch, revision);
  });
}

}  // namespace

void register_screenshot_recording_commands(CommandRegistry& registry) {
  registry.bind("get_screenshot_recording_hud", get_screenshot_recording_hud);
  registry.bind("update_screenshot_recording_hud", update_screenshot_recording_hud);
  registry.bind("show_screenshot_recording_hud", show_screenshot_recording_hud);
  registry.bind("screenshot_recording_action", screenshot_recording_action);
}

}  // namespace tova
