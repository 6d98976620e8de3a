/*
 * Turns a dispatcher's reply callback into a call that a test can block on. The constructor
 * dispatches at once with a callback that fills a shared slot, and `wait` sleeps until the slot is
 * filled or time runs out. The two helper functions do both steps in a row.
 */
#include "support/dispatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace tova::testing {

// Owned by the PendingCall and by the reply callback together, so a reply that comes after the
// PendingCall is gone still has a slot to write to.
struct PendingCall::Slot {
  std::mutex m;
  std::condition_variable cv;
  std::optional<CommandResult> result;
};

PendingCall::PendingCall(Dispatcher& dispatcher, const std::string& name, CallBody body, Headers headers,
                         const std::string& label)
    : slot_(std::make_shared<Slot>()), name_(name) {
  Invocation inv;
  inv.name = name;
  inv.body = std::move(body);
  inv.headers = std::move(headers);
  inv.caller.webview_label = label;
  inv.reply = [slot = slot_](CommandResult r) {
    std::lock_guard lock(slot->m);
    slot->result = std::move(r);
    slot->cv.notify_all();
  };
  EXPECT_TRUE(dispatcher.dispatch_ipc_command(std::move(inv))) << name;
}

CommandResult PendingCall::wait(std::chrono::seconds timeout) {
  std::unique_lock lock(slot_->m);
  EXPECT_TRUE(slot_->cv.wait_for(lock, timeout, [&] { return slot_->result.has_value(); })) << name_;
  // The result is moved out, so `wait` is meant to be called once per call.
  return slot_->result ? std::move(*slot_->result) : CommandResult(err(std::string("no reply")));
}

CommandResult call_and_wait(Dispatcher& dispatcher, const std::string& name, CallBody body, Headers headers,
                            std::chrono::seconds timeout) {
  return PendingCall(dispatcher, name, std::move(body), std::move(headers)).wait(timeout);
}

CommandResult call_from_and_wait(Dispatcher& dispatcher, const std::string& label, const std::string& name,
                                 CallBody body, std::chrono::seconds timeout) {
  return PendingCall(dispatcher, name, std::move(body), {}, label).wait(timeout);
}

}  // namespace tova::testing
