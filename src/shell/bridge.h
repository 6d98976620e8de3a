// The headless command bridge: the same dispatcher the web views use, reached from the command line.
#pragma once

#include <functional>
#include <string>

#include "core/json.h"
#include "core/result.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

namespace tova {

class CallRouter;
class WindowHost;

// Runs one command; prints its JSON result on standard output, or writes a bytes result there
// unchanged (exit 0), or its error text on standard error (exit 1; also for JSON arguments that do
// not parse). Usage errors exit 64.
// The call takes the pages' path: plug-in commands through the access check (the window is
// "main" unless --window names another), every other name to the dispatcher.
int run_invoke(CallRouter& router, const std::vector<std::string>& args, std::FILE* out = stdout,
               std::FILE* errors = stderr);

// JSON lines in ({"id", "cmd", "args" | "body" (standard base64) + "headers", "window"}), JSON
// lines out (replies {"id", "ok"}, {"id", "bytes"} (standard base64) or {"id", "error"}, events
// {"event", "payload"}, channel messages
// {"channel", "message"}) until the end of standard input. Exit 0.
// With `windows` (bridge --gui), a line {"id", "eval", "window"} runs `eval` as the body of an async
// function in that window's own script world once its first load has finished, and is answered
// with the JSON value ({"id","ok"}) or the error text ({"id","error"}).
// With `gui` as well, {"id","tray":ID} and {"id","menu":ID} choose a tray or application menu item
// as a click would, and {"id","close":LABEL} asks the window to close as the window manager would;
// each is answered {"id","ok":null} once handled on the main thread, or with its error;
// {"id","trayLook":true} is answered with what the tray icon shows, {"tooltip","attention"}.
struct BridgeGuiActions {
  std::function<Status<>(const std::string& id)> tray;
  std::function<Status<>(const std::string& id)> menu;
  std::function<Status<>(const std::string& label)> close;
  std::function<Result<json::Value>()> tray_look;
};
int run_bridge(CallRouter& router, std::istream& in = std::cin, std::FILE* out = stdout,
               WindowHost* windows = nullptr, const BridgeGuiActions* gui = nullptr);

// The bridge's input read straight from a file descriptor, whose read stop() ends at once (from
// any thread): a stop signal must not wait for a line that may never come. A bridge reading it
// ends once the calls in flight have answered, or after kBridgeStopReplyWait when one does not.
class StoppableInput : public std::streambuf {
 public:
  explicit StoppableInput(int fd);
  ~StoppableInput() override;
  StoppableInput(const StoppableInput&) = delete;
  StoppableInput& operator=(const StoppableInput&) = delete;

  void stop();
  bool stopped() const { return stopped_.load(); }

 protected:
  int_type underflow() override;

 private:
  int fd_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopped_{false};
  char buffer_[4096];
};

inline constexpr std::chrono::seconds kBridgeStopReplyWait{5};

}  // namespace tova
