// The quit guard: every request to quit from the user (application menu, tray, the system's own
// exit request) asks the main window first whether it holds unsaved edits or running work, waits a
// bounded time for the answer, checks for LAN file transfers, and then exits at once or shows a
// warning dialog that lets the user quit anyway or keep working. One conversation runs at a time;
// late, repeated or foreign answers have no effect.
//
//   Idle --request_quit--> Waiting --answer | 3 s | failed announcement--> Deciding
//   Deciding --not busy, no transfers--> Exiting;  otherwise --> Dialog open
//   Dialog open --quit--> Exiting;  --keep working--> Idle (the next request gets the next serial)
//
// Everything the guard needs from the shell comes through QuitGuardEnvironment, so the desktop run
// wires the real windows, dialog and event loop, and tests wire fakes and their own timer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "lan_sync/session/transfer_activity.h"

namespace tova {

struct ExitGuard;
class StateRegistry;
class CommandRegistry;
class Runtime;

inline constexpr std::string_view kQuitRequestedEvent = "application-quit-requested";
// The only web view that is asked, and the only one whose answer counts.
inline constexpr std::string_view kQuitAskedWindow = "main";
inline constexpr std::chrono::seconds kQuitAnswerTimeout{3};
// The longest detail (in characters) the window's answer adds under the dialog's message.
inline constexpr std::size_t kQuitDetailMaxChars = 300;

// The main window's answer to a quit request; NoAnswer also stands for a window that could not be
// asked or did not answer in time.
enum class QuitBusyAnswer { NotBusy, Busy, NoAnswer };

// The native warning dialog the guard asks for (its kind is always a warning). Buttons in order:
// quit first, keep working second.
struct QuitDialog {
  std::string title;
  std::string message;
  std::string quit_label;
  std::string keep_working_label;
  // "main" when the main window exists, so the dialog sits over it; else no parent.
  std::optional<std::string> parent;
};

// Receives the label of the button the user pressed; nothing when the dialog closed without one.
using QuitDialogAnswer = std::function<void(std::optional<std::string> pressed_label)>;

// The shell's services as the guard uses them. Every hook may be called from any thread (the
// time-out runs on the runtime's workers) and never with the guard's lock held. An empty hook
// means the service is absent, with the effect given beside it.
struct QuitGuardEnvironment {
  // Emits `event` with `payload` to the web views labelled "main"; false when it cannot be
  // delivered. Absent: the window cannot be asked (decided as no answer at once).
  std::function<bool(std::string_view event, const json::Value& payload)> emit_to_main;
  // Runs `task` once `delay` has passed, holding no thread while it waits. Absent: no answer can
  // be waited for (decided as no answer at once).
  std::function<void(std::chrono::steady_clock::duration delay, std::function<void()> task)> run_after;
  // Whether LAN file transfers count as running now. Absent: not running.
  std::function<bool()> transfers_running;
  // The settings' "language" (the default settings' when they cannot be read). Absent: the
  // default UI language.
  std::function<std::string()> language;
  // Brings the main window forward; its failure is the hook's own business. Absent: nothing.
  std::function<void()> restore_main_window;
  // Whether the main window exists now. Absent: no.
  std::function<bool()> main_window_exists;
  // Shows the dialog without blocking the caller and later calls `answer` once, from any thread.
  // Absent: the dialog cannot be shown, which counts as keep working.
  std::function<void(QuitDialog dialog, QuitDialogAnswer answer)> show_dialog;
  // Asks the event loop to exit with code 0 (a request the run-event handler lets through); false
  // when the request cannot be delivered. Absent: not delivered.
  std::function<bool()> request_exit;
  // The shell's clean-up before exit, then the end of the process with status 0: the way out when
  // request_exit fails. Absent: std::exit(0).
  std::function<void()> end_process;
};

// What the guard works on: its state and the shell's services. Cheap to copy; tasks and dialog
// callbacks keep their own copy.
struct QuitGuardApp {
  std::shared_ptr<ExitGuard> guard;
  std::shared_ptr<const QuitGuardEnvironment> env;
};

// Starts a quit conversation, unless one is running already. Called on the main thread by the
// run-event handler, the tray's quit item and the application menu's quit item.
void request_quit(const QuitGuardApp& app);

// Decides the pending request `serial` with the answer `busy`; a stale serial or an already decided
// request is ignored (the first of answer, time-out and failed announcement wins). `detail`: the
// window's own sentence naming the work it holds, shown under the dialog's message.
void resolve_quit_request(const QuitGuardApp& app, std::uint64_t serial, QuitBusyAnswer busy,
                          std::string_view detail = {});

// The main window's answer, with the sentence that names what it holds (may be empty); an answer
// from any other web view is ignored.
void answer_quit_request(const QuitGuardApp& app, std::string_view calling_label, std::uint64_t serial,
                         bool busy, std::string_view detail = {});

// The window's detail as the dialog shows it: control characters gone (line breaks and tabs become
// spaces), spaces run together, trimmed, and at most kQuitDetailMaxChars characters ("…" last when
// cut). Empty when nothing is left.
std::string clean_quit_detail(std::string_view detail);

// The message key of the decision for `busy` and the transfer state; nothing when the process exits
// without asking the user.
std::optional<std::string_view> quit_dialog_message_key(QuitBusyAnswer busy, bool transfers_running);

// The dialog's texts in `language` (falling back to the default language, then to the key); a
// detail that is not empty after cleaning follows the message after a blank line.
QuitDialog build_quit_dialog(std::string_view language, std::string_view message_key,
                             std::optional<std::string> parent, std::string_view detail = {});

// The rules by which a running LAN sync's tables count as a transfer in progress
// (lan_transfer_in_progress, lan_delivery_in_progress) live with the LAN code that reads them.

// How the transfer check reads the LAN state: true when a LAN sync runs (its stop flag not raised)
// and has file work queued or in progress, or when its state cannot be read safely. The LAN sync
// installs its reader at start-up; until one is installed no sync runs and the answer is false.
using LanTransferActivity = std::function<bool(const StateRegistry& states)>;
void set_lan_transfer_activity(LanTransferActivity reader);
bool lan_transfer_activity(const StateRegistry& states);

// The services the shell has without windows: events to "main" through the process's emitter, the
// runtime's delayed tasks, the LAN check above and the settings' language. The desktop run adds the
// window, dialog and exit hooks. `runtime` and `states` must outlive every use of the result.
QuitGuardEnvironment base_quit_guard_environment(Runtime& runtime, const StateRegistry& states);

// The environment the command handler and quit_guard_app use; installed once at start-up (null: no
// conversation can start, and answers are ignored).
void set_quit_guard_environment(std::shared_ptr<const QuitGuardEnvironment> env);
std::shared_ptr<const QuitGuardEnvironment> quit_guard_environment();

// The registered ExitGuard with the installed environment, for the callers of request_quit.
QuitGuardApp quit_guard_app(const StateRegistry& states);

// Binds answer_quit_request.
void register_quit_guard_commands(CommandRegistry& registry);

}  // namespace tova
