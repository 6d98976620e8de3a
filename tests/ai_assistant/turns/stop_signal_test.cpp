// The turn stop signal: the first reason wins, every change raises the version and wakes both the
// waiters and the change callbacks, and dropping the sending end closes the signal.
#include "ai_assistant/turns/stop_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tova::ai_assistant {
namespace {

using namespace std::chrono_literals;

// Long enough that a wait ending by its time limit is told apart from one ended by a wake.
constexpr auto kLongWait = 60s;

TEST(TurnStopSignalTest, StartsUnsetAndTheFirstReasonWins) {
  TurnStopSignal signal = make_turn_stop_signal();
  EXPECT_FALSE(signal.receiver.reason().has_value());
  EXPECT_FALSE(signal.receiver.closed());
  EXPECT_FALSE(signal.receiver.stop_requested());
  const std::uint64_t start = signal.receiver.version();

  EXPECT_TRUE(signal.sender.set(TurnStopReason::UserStopped));
  EXPECT_EQ(signal.receiver.reason(), TurnStopReason::UserStopped);
  EXPECT_TRUE(signal.receiver.stop_requested());
  EXPECT_FALSE(signal.receiver.closed());
  const std::uint64_t after_first = signal.receiver.version();
  EXPECT_GT(after_first, start);

  // Later requests change nothing, not even the version.
  for (TurnStopReason later : {TurnStopReason::UserStopped, TurnStopReason::AccessChanged,
                               TurnStopReason::AssistantDisabled, TurnStopReason::Interrupted}) {
    EXPECT_FALSE(signal.sender.set(later));
    EXPECT_EQ(signal.receiver.reason(), TurnStopReason::UserStopped);
    EXPECT_EQ(signal.receiver.version(), after_first);
  }
}

TEST(TurnStopSignalTest, EachReasonHasItsCode) {
  struct Case {
    TurnStopReason reason;
    std::uint8_t byte;
    const char* code;
  };
  for (const Case& c : {Case{TurnStopReason::UserStopped, 0, "AI_ASSISTANT_USER_STOPPED"},
                        Case{TurnStopReason::AccessChanged, 1, "AI_ASSISTANT_ACCESS_CHANGED"},
                        Case{TurnStopReason::AssistantDisabled, 2, "AI_ASSISTANT_STOP_DISABLED"},
                        Case{TurnStopReason::Interrupted, 3, "AI_STREAM_INTERRUPTED"}}) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(static_cast<std::uint8_t>(c.reason), c.byte);
    EXPECT_EQ(stop_reason_code(c.reason), c.code);
    TurnStopSignal signal = make_turn_stop_signal();
    EXPECT_TRUE(signal.sender.set(c.reason));
    EXPECT_EQ(signal.receiver.reason(), c.reason);
  }
}

TEST(TurnStopSignalTest, DroppingTheSenderClosesAndKeepsTheReason) {
  TurnStopReceiver unset;
  TurnStopReceiver stopped;
  {
    TurnStopSignal a = make_turn_stop_signal();
    TurnStopSignal b = make_turn_stop_signal();
    unset = a.receiver;
    stopped = b.receiver;
    EXPECT_TRUE(b.sender.set(TurnStopReason::AccessChanged));
  }
  // A closed signal reads as a stop without a reason of its own.
  EXPECT_TRUE(unset.closed());
  EXPECT_TRUE(unset.stop_requested());
  EXPECT_FALSE(unset.reason().has_value());
  EXPECT_EQ(unset.version(), 1u);
  EXPECT_TRUE(stopped.closed());
  EXPECT_EQ(stopped.reason(), TurnStopReason::AccessChanged);
  EXPECT_EQ(stopped.version(), 2u);
}

TEST(TurnStopSignalTest, MovingKeepsOneLiveSenderAndReplacingOneClosesIt) {
  TurnStopSignal first = make_turn_stop_signal();
  TurnStopSignal second = make_turn_stop_signal();
  TurnStopSender moved(std::move(first.sender));
  // The moved-from end is empty: it neither closes nor sets the signal.
  EXPECT_FALSE(first.sender.set(TurnStopReason::UserStopped));
  EXPECT_FALSE(first.receiver.closed());
  EXPECT_TRUE(moved.set(TurnStopReason::Interrupted));
  EXPECT_EQ(first.receiver.reason(), TurnStopReason::Interrupted);

  moved = std::move(second.sender);
  EXPECT_TRUE(first.receiver.closed());
  EXPECT_FALSE(second.receiver.closed());
  EXPECT_TRUE(moved.set(TurnStopReason::UserStopped));
  EXPECT_EQ(second.receiver.reason(), TurnStopReason::UserStopped);
}

TEST(TurnStopSignalTest, AReceiverWithoutASignalReadsAsStopped) {
  TurnStopReceiver none;
  EXPECT_TRUE(none.closed());
  EXPECT_TRUE(none.stop_requested());
  EXPECT_FALSE(none.reason().has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(none.wait_change(0, kLongWait), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(none.on_change([] {}), nullptr);
}

TEST(TurnStopSignalTest, WaitsEndAtTheirLimitOrAtOnceWhenAlreadyChanged) {
  TurnStopSignal signal = make_turn_stop_signal();
  const std::uint64_t start = signal.receiver.version();
  EXPECT_EQ(signal.receiver.wait_change(start, 20ms), start);
  EXPECT_TRUE(signal.sender.set(TurnStopReason::UserStopped));
  // A reason set before the wait began is never missed.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(signal.receiver.wait_change(start, kLongWait), start + 1);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

// Every waiter, not just one, is woken by a reason or by the close, without waiting for its limit.
TEST(TurnStopSignalTest, AChangeFromAnotherThreadEndsEveryWait) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "reason");
    auto signal = std::make_unique<TurnStopSignal>(make_turn_stop_signal());
    TurnStopReceiver receiver = signal->receiver;
    const std::uint64_t start = receiver.version();
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        if (receiver.wait_change(start, kLongWait) != start) ++woken;
      });
    }
    std::thread stopper([&] {
      std::this_thread::sleep_for(30ms);
      if (close)
        signal.reset();
      else
        (void)signal->sender.set(TurnStopReason::AssistantDisabled);
    });
    for (auto& waiter : waiters) waiter.join();
    stopper.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_TRUE(receiver.stop_requested());
  }
}

TEST(TurnStopSignalTest, ChangeCallbacksRunAtEveryChangeUntilTheirHandleGoes) {
  TurnStopSignal signal = make_turn_stop_signal();
  TurnStopReceiver receiver = signal.receiver;
  std::vector<std::optional<TurnStopReason>> seen_by_first;
  int second_calls = 0;
  // The callback reads the signal: it runs outside the signal's lock.
  auto first = receiver.on_change([&] { seen_by_first.push_back(receiver.reason()); });
  auto second = receiver.on_change([&] { ++second_calls; });
  ASSERT_NE(first, nullptr);

  EXPECT_TRUE(signal.sender.set(TurnStopReason::AccessChanged));
  EXPECT_FALSE(signal.sender.set(TurnStopReason::UserStopped));  // no change, no call
  EXPECT_EQ(seen_by_first, (std::vector<std::optional<TurnStopReason>>{TurnStopReason::AccessChanged}));
  EXPECT_EQ(second_calls, 1);

  second.reset();
  { TurnStopSender dropped = std::move(signal.sender); }
  EXPECT_EQ(seen_by_first.size(), 2u);
  EXPECT_EQ(second_calls, 1);
}

TEST(TurnStopSignalTest, ACallbackMayDropItsOwnHandle) {
  TurnStopSignal signal = make_turn_stop_signal();
  int calls = 0;
  std::shared_ptr<void> handle;
  handle = signal.receiver.on_change([&] {
    ++calls;
    handle.reset();
  });
  EXPECT_TRUE(signal.sender.set(TurnStopReason::UserStopped));
  EXPECT_EQ(handle, nullptr);
  { TurnStopSender dropped = std::move(signal.sender); }
  EXPECT_EQ(calls, 1);
}

// Dropping a handle while its callback runs on another thread waits for that call, so whatever the
// callback uses may end right after the drop.
TEST(TurnStopSignalTest, DroppingAHandleWaitsForTheCallUnderWay) {
  TurnStopSignal signal = make_turn_stop_signal();
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> dropped{false};
  auto handle = signal.receiver.on_change([&] {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  std::thread setter([&] { (void)signal.sender.set(TurnStopReason::Interrupted); });
  while (!entered) std::this_thread::sleep_for(1ms);
  std::thread dropper([&] {
    handle.reset();
    dropped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(dropped.load());
  release = true;
  setter.join();
  dropper.join();
  EXPECT_TRUE(dropped.load());
}

}  // namespace
}  // namespace tova::ai_assistant
