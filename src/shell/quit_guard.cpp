#include "shell/quit_guard.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "app_services/ui_text.h"
#include "commands/command_registry.h"
#include "core/events.h"
#include "core/hook_slot.h"
#include "core/runtime.h"
#include "settings/settings.h"
#include "shell/exit_guard.h"

namespace tova {

namespace {

HookSlot<LanTransferActivity>& lan_reader() {
  static HookSlot<LanTransferActivity> reader;
  return reader;
}

HookSlot<std::shared_ptr<const QuitGuardEnvironment>>& installed_env() {
  static HookSlot<std::shared_ptr<const QuitGuardEnvironment>> env;
  return env;
}

// Exits with code 0 through the event loop, or, when the loop cannot take the request, through the
// shell's own clean-up. `resolving` stays raised so that no new conversation starts meanwhile.
void exit_now(const QuitGuardApp& app) {
  const QuitGuardEnvironment& env = *app.env;
  if (env.request_exit && env.request_exit()) return;
  if (env.end_process) {
    env.end_process();
    return;
  }
  std::exit(0);
}

void handle_quit_dialog_answer(const QuitGuardApp& app, const QuitDialog& dialog,
                               const std::optional<std::string>& pressed) {
  // Only the first button quits; the second one and closing the dialog both keep working.
  if (pressed && *pressed == dialog.quit_label) {
    exit_now(app);
    return;
  }
  std::lock_guard lock(app.guard->mutex);
  app.guard->resolving = false;
}

void show_quit_dialog(const QuitGuardApp& app, std::string_view message_key, std::string_view detail) {
  const QuitGuardEnvironment& env = *app.env;
  const std::string language = env.language ? env.language() : std::string(default_ui_language());
  if (env.restore_main_window) env.restore_main_window();
  std::optional<std::string> parent;
  if (env.main_window_exists && env.main_window_exists()) parent = std::string(kQuitAskedWindow);
  QuitDialog dialog = build_quit_dialog(language, message_key, std::move(parent), detail);
  if (!env.show_dialog) {
    // Nobody can be asked: the application goes on, and the user may ask to quit again.
    handle_quit_dialog_answer(app, dialog, std::nullopt);
    return;
  }
  // The answer may come much later, on another thread; it owns its copies.
  env.show_dialog(dialog, [app, dialog](std::optional<std::string> pressed) {
    handle_quit_dialog_answer(app, dialog, pressed);
  });
}

void wait_for_quit_answer(const QuitGuardApp& app, std::uint64_t serial) {
  app.env->run_after(kQuitAnswerTimeout,
                     [app, serial] { resolve_quit_request(app, serial, QuitBusyAnswer::NoAnswer); });
}

}  // namespace

void request_quit(const QuitGuardApp& app) {
  if (!app.guard || !app.env) return;
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(app.guard->mutex);
    if (app.guard->pending || app.guard->resolving) return;
    serial = ++app.guard->serial;
    app.guard->pending = true;
  }
  const QuitGuardEnvironment& env = *app.env;
  const bool announced = env.emit_to_main && env.emit_to_main(kQuitRequestedEvent, json::Value(serial));
  if (announced && env.run_after) {
    wait_for_quit_answer(app, serial);
    return;
  }
  resolve_quit_request(app, serial, QuitBusyAnswer::NoAnswer);
}

void resolve_quit_request(const QuitGuardApp& app, std::uint64_t serial, QuitBusyAnswer busy,
                          std::string_view detail) {
  if (!app.guard || !app.env) return;
  {
    std::lock_guard lock(app.guard->mutex);
    if (serial != app.guard->serial || !app.guard->pending) return;
    app.guard->pending = false;
    app.guard->resolving = true;
  }
  const QuitGuardEnvironment& env = *app.env;
  const bool transfers = env.transfers_running && env.transfers_running();
  if (auto key = quit_dialog_message_key(busy, transfers))
    show_quit_dialog(app, *key, busy == QuitBusyAnswer::Busy ? detail : std::string_view());
  else
    exit_now(app);
}

void answer_quit_request(const QuitGuardApp& app, std::string_view calling_label, std::uint64_t serial,
                         bool busy, std::string_view detail) {
  if (calling_label != kQuitAskedWindow) return;
  resolve_quit_request(app, serial, busy ? QuitBusyAnswer::Busy : QuitBusyAnswer::NotBusy, detail);
}

std::string clean_quit_detail(std::string_view detail) {
  std::string out;
  std::size_t chars = 0;
  bool cut = false;
  bool space = false;  // a space is owed before the next character kept
  for (std::size_t i = 0; i < detail.size();) {
    const auto lead = static_cast<unsigned char>(detail[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const std::string_view piece = detail.substr(i, length);
    i += length;
    // C0 and DEL, and the C1 controls (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F").
    const bool c1 = piece.size() == 2 && lead == 0xC2 && static_cast<unsigned char>(piece[1]) < 0xA0;
    if (lead < 0x20 || lead == 0x7F || c1) {
      if (lead == '\t' || lead == '\n' || lead == '\r' || lead == '\v' || lead == '\f') space = !out.empty();
      continue;
    }
    if (lead == ' ') {
      space = !out.empty();
      continue;
    }
    if (chars + (space ? 1 : 0) >= kQuitDetailMaxChars) {
      cut = true;
      break;
    }
    if (space) {
      out += ' ';
      ++chars;
      space = false;
    }
    out += piece;
    ++chars;
  }
  if (cut) {
    // The last character kept gives way to the ellipsis.
    std::size_t back = out.size();
    do --back;
    while (back > 0 && (static_cast<unsigned char>(out[back]) & 0xC0) == 0x80);
    out.erase(back);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "…";
  }
  return out;
}

std::optional<std::string_view> quit_dialog_message_key(QuitBusyAnswer busy, bool transfers_running) {
  switch (busy) {
    case QuitBusyAnswer::NoAnswer:
      return "quit_status_unknown";
    case QuitBusyAnswer::Busy:
      return transfers_running ? "quit_work_and_transfer" : "quit_unsaved_work";
    case QuitBusyAnswer::NotBusy:
      if (transfers_running) return "quit_file_transfer";
      return std::nullopt;
  }
  return "quit_status_unknown";
}

QuitDialog build_quit_dialog(std::string_view language, std::string_view message_key,
                             std::optional<std::string> parent, std::string_view detail) {
  QuitDialog d;
  d.title = std::string(lookup_ui_text(language, "menu_quit"));
  d.message = std::string(lookup_ui_text(language, message_key));
  // The window's sentence naming what a quit would drop or stop.
  if (const std::string named = clean_quit_detail(detail); !named.empty()) d.message += "\n\n" + named;
  d.quit_label = std::string(lookup_ui_text(language, "tray_quit"));
  d.keep_working_label = std::string(lookup_ui_text(language, "quit_keep_working"));
  d.parent = std::move(parent);
  return d;
}

void set_lan_transfer_activity(LanTransferActivity reader) { lan_reader().set(std::move(reader)); }

bool lan_transfer_activity(const StateRegistry& states) {
  const LanTransferActivity reader = lan_reader().get();
  return reader ? reader(states) : false;
}

QuitGuardEnvironment base_quit_guard_environment(Runtime& runtime, const StateRegistry& states) {
  QuitGuardEnvironment env;
  env.emit_to_main = [](std::string_view event, const json::Value& payload) {
    // The process's emitter delivers to its listeners and cannot fail.
    events().emit_to(kQuitAskedWindow, event, payload);
    return true;
  };
  env.run_after = [&runtime](std::chrono::steady_clock::duration delay, std::function<void()> task) {
    runtime.spawn_after(delay, std::move(task));
  };
  env.transfers_running = [&states] { return lan_transfer_activity(states); };
  env.language = [] {
    auto settings = current_settings();
    return settings ? settings.value().language : default_settings().language;
  };
  return env;
}

void set_quit_guard_environment(std::shared_ptr<const QuitGuardEnvironment> env) { installed_env().set(std::move(env)); }

std::shared_ptr<const QuitGuardEnvironment> quit_guard_environment() { return installed_env().get(); }

QuitGuardApp quit_guard_app(const StateRegistry& states) {
  return QuitGuardApp{states.try_get<ExitGuard>(), quit_guard_environment()};
}

void register_quit_guard_commands(CommandRegistry& registry) {
  registry.bind("answer_quit_request", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(const std::string window, ctx.window());
    TOVA_TRY(const std::uint64_t serial, ctx.arg<std::uint64_t>("serial"));
    TOVA_TRY(const bool busy, ctx.arg<bool>("busy"));
    TOVA_TRY(const std::optional<std::string> detail, ctx.opt_arg<std::string>("detail"));
    TOVA_TRY(auto guard, ctx.state<ExitGuard>("state"));
    answer_quit_request(QuitGuardApp{std::move(guard), quit_guard_environment()}, window, serial, busy,
                        detail.value_or(std::string()));
    return Reply(json::Value());
  });
}

}  // namespace tova
