#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/events.h"

using namespace tova;

TEST(Events, EveryListenerHearsEachEventUntilRemoved) {
  EventEmitter emitter;
  std::vector<std::string> a, b;
  int id_a = emitter.add_listener([&](std::string_view name, const json::Value& payload,
                                      std::string_view target) {
    a.push_back(std::string(name) + " " + json::to_compact(payload) + " " + std::string(target));
  });
  emitter.add_listener([&](std::string_view, const json::Value&, std::string_view) {
    throw std::runtime_error("window gone");  // one failing listener does not stop the others
  });
  emitter.add_listener([&](std::string_view name, const json::Value&, std::string_view) {
    b.push_back(std::string(name));
  });
  emitter.emit("privacy-management-changed", json::Value(json::Object{{"count", json::Value(1)}}));
  emitter.emit_to("main", "application-quit-requested", json::Value(3));
  emitter.remove_listener(id_a);
  emitter.emit("ai-workspace-changed", json::Value());
  EXPECT_EQ(a, (std::vector<std::string>{R"(privacy-management-changed {"count":1} )",
                                         "application-quit-requested 3 main"}));
  EXPECT_EQ(b, (std::vector<std::string>{"privacy-management-changed",
                                         "application-quit-requested", "ai-workspace-changed"}));
}

// A listener whose call is in flight on another thread when it is removed: the removal waits for
// the call to end (what the listener refers to may go once it returns), later events do not reach
// it, and a listener that removes itself from inside its call does not wait for itself.
TEST(Events, RemovalWaitsForACallInFlightOnAnotherThread) {
  using namespace std::chrono_literals;
  EventEmitter emitter;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> in_call{false};
  const int id = emitter.add_listener([&](std::string_view, const json::Value&, std::string_view) {
    if (calls++ == 0) {
      in_call = true;
      entered.set_value();
      released.wait();
      in_call = false;
    }
  });
  std::thread emitting([&] { emitter.emit("records-changed", json::Value()); });
  entered.get_future().wait();
  std::atomic<bool> removed{false};
  std::thread removing([&] {
    emitter.remove_listener(id);
    removed = true;
    EXPECT_FALSE(in_call.load());
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(removed.load()) << "the removal returned while the listener was running";
  release.set_value();
  removing.join();
  emitting.join();
  EXPECT_TRUE(removed.load());
  emitter.emit("records-changed", json::Value());
  EXPECT_EQ(calls.load(), 1);

  int self_calls = 0;
  int self = 0;
  self = emitter.add_listener([&](std::string_view, const json::Value&, std::string_view) {
    ++self_calls;
    emitter.remove_listener(self);
  });
  emitter.emit("records-changed", json::Value());
  emitter.emit("records-changed", json::Value());
  EXPECT_EQ(self_calls, 1);
}
