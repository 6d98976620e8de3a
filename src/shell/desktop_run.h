// The runs of the application: the desktop with its windows (optionally with the bridge's lines),
// and the headless ones (invoke, bridge) whose windows are records only.
#pragma once

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

namespace tova {

class Application;
struct StartOptions;
struct StartupFailure;

// Finishes the start of `app` (begun, not finished) on another thread while it loads the GUI module
// and opens "main" from its definition, and runs GTK on the calling thread until SIGINT or SIGTERM
// (the signals must be blocked in every thread) or, with `bridge`, until standard input ends and
// every call has its reply. Exit status 1 when no window can be shown. When the start fails, the
// window goes without having been shown and `start_failure` says why (no alert is shown).
int run_desktop(Application& app, const sigset_t& stop_signals, bool bridge, const StartOptions& options,
                std::optional<StartupFailure>& start_failure);

// One command through the pages' call path, with windows as records.
int run_headless_invoke(Application& app, const std::vector<std::string>& args);
// JSON lines through the pages' call path, with windows as records, until the input (standard
// input unless `input_fd` names another) ends. With `stop_signals` (blocked in every thread), SIGINT
// or SIGTERM ends the read, runs the exit sequence and ends the process with status 0.
int run_headless_bridge(Application& app, const sigset_t* stop_signals = nullptr, int input_fd = 0);

}  // namespace tova
