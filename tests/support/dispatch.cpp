#include "support/dispatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace tova::testing {

CommandResult call_and_wait(Dispatcher& dispatcher, const std::string& name, CallBody body, Headers headers,
                            std::chrono::seconds timeout) {
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<CommandResult> result;
  };
  auto slot = std::make_shared<Slot>();
  Invocation inv;
  inv.name = name;
  inv.body = std::move(body);
  inv.headers = std::move(headers);
  inv.caller.webview_label = "main";
  inv.reply = [slot](CommandResult r) {
    std::lock_guard lock(slot->m);
    slot->result = std::move(r);
    slot->cv.notify_all();
  };
  EXPECT_TRUE(dispatcher.dispatch_ipc_command(std::move(inv))) << name;
  std::unique_lock lock(slot->m);
  EXPECT_TRUE(slot->cv.wait_for(lock, timeout, [&] { return slot->result.has_value(); })) << name;
  return slot->result ? std::move(*slot->result) : CommandResult(err(std::string("no reply")));
}

}  // namespace tova::testing
