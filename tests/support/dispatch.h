// One command call through a dispatcher, waited for: the reply may come from another thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "commands/command_dispatcher.h"

namespace tova::testing {

// Dispatches `name` as called from the main window and waits at most `timeout` for its reply; a
// call that never answers fails the test and gives the error "no reply".
CommandResult call_and_wait(Dispatcher& dispatcher, const std::string& name, CallBody body, Headers headers = {},
                            std::chrono::seconds timeout = std::chrono::seconds(20));

// The same call made from the web view labelled `label`.
CommandResult call_from_and_wait(Dispatcher& dispatcher, const std::string& label, const std::string& name,
                                 CallBody body, std::chrono::seconds timeout = std::chrono::seconds(20));

// A call from the main window (or the web view `label`) whose reply is waited for later (a call
// that others end).
class PendingCall {
 public:
  PendingCall(Dispatcher& dispatcher, const std::string& name, CallBody body, Headers headers = {},
              const std::string& label = "main");
  // The reply, or the error "no reply" when none came within `timeout`.
  CommandResult wait(std::chrono::seconds timeout = std::chrono::seconds(20));

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
  std::string name_;
};

}  // namespace tova::testing
