// The request registry and its handles: one handle per id until the id is finished, a cancel that
// sticks, the idle-entry drop, run options attached and detached around a run, the cancel of
// everything at exit, and the staged images dropped by request id.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "local_ocr/cancellation.h"
#include "local_ocr/image_registry.h"
#include "ocr_engine/pipeline/onnx_runtime.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

bool registered(OcrCancellationRegistry& registry, const std::string& id) { return registry.requests.contains(id); }

TEST(OcrCancellationRegistryTest, OneHandlePerIdUntilFinished) {
  OcrCancellationRegistry registry;
  auto first = register_ocr_request(registry, "req");
  EXPECT_EQ(register_ocr_request(registry, "req"), first);
  EXPECT_NE(register_ocr_request(registry, "other"), first);
  // Any string is an id, the empty one included, compared byte for byte.
  auto empty = register_ocr_request(registry, "");
  EXPECT_NE(empty, first);
  EXPECT_EQ(register_ocr_request(registry, ""), empty);
  EXPECT_NE(register_ocr_request(registry, "Req"), first);

  // A cancel sticks to the id: a later request under it gets the cancelled handle.
  cancel_local_ocr_run(*register_ocr_request(registry, "req"));
  EXPECT_TRUE(first->cancelled());
  EXPECT_TRUE(register_ocr_request(registry, "req")->cancelled());
  EXPECT_FALSE(register_ocr_request(registry, "other")->cancelled());
  // A second cancel changes nothing.
  cancel_local_ocr_run(*first);
  EXPECT_TRUE(first->cancelled());

  // Finishing drops the entry without cancelling anything; a holder keeps its handle, and the id
  // then starts fresh.
  auto running = register_ocr_request(registry, "other");
  forget_ocr_request(registry, "other");
  EXPECT_FALSE(registered(registry, "other"));
  EXPECT_FALSE(running->cancelled());
  // A cancel after the finish makes a new handle the running request does not see.
  cancel_local_ocr_run(*register_ocr_request(registry, "other"));
  EXPECT_FALSE(running->cancelled());
  EXPECT_TRUE(register_ocr_request(registry, "other")->cancelled());

  forget_ocr_request(registry, "req");
  auto fresh = register_ocr_request(registry, "req");
  EXPECT_NE(fresh, first);
  EXPECT_FALSE(fresh->cancelled());
  EXPECT_TRUE(first->cancelled());

  // Finishing an id that was never registered does nothing.
  const auto before = registry.requests.size();
  forget_ocr_request(registry, "never");
  EXPECT_EQ(registry.requests.size(), before);
}

TEST(OcrCancellationRegistryTest, IdleEntriesNobodyHoldsAreDroppedAfterTenMinutes) {
  OcrCancellationRegistry registry;
  auto now = OcrCancellationRegistry::Clock::time_point{} + 1h;
  registry.now = [&] { return now; };

  register_ocr_request(registry, "idle");              // released at once
  register_ocr_request(registry, "refreshed");         // used again later
  auto held = register_ocr_request(registry, "held");  // a request still holds it
  cancel_local_ocr_run(*register_ocr_request(registry, "cancelled-early"));

  now += 8min;
  register_ocr_request(registry, "refreshed");
  now += 1min + 59s;  // 9:59 since the first registrations
  register_ocr_request(registry, "probe");
  EXPECT_TRUE(registered(registry, "idle"));
  EXPECT_TRUE(registered(registry, "cancelled-early"));

  now += 2s;  // 10:01
  register_ocr_request(registry, "probe");
  EXPECT_FALSE(registered(registry, "idle"));
  EXPECT_FALSE(registered(registry, "cancelled-early"));
  EXPECT_TRUE(registered(registry, "held"));
  EXPECT_TRUE(registered(registry, "refreshed"));  // used 2:01 ago
  EXPECT_EQ(register_ocr_request(registry, "held"), held);

  // Once nobody holds it, the held entry ages out like the others.
  held.reset();
  now += 20min;
  register_ocr_request(registry, "probe");
  EXPECT_FALSE(registered(registry, "held"));
  EXPECT_FALSE(registered(registry, "refreshed"));
}

TEST(OcrCancellationRegistryTest, CancelAllCancelsEveryHandleAndEmptiesTheRegistry) {
  OcrCancellationRegistry registry;
  auto a = register_ocr_request(registry, "a");
  auto b = register_ocr_request(registry, "b");
  register_ocr_request(registry, "released");
  auto finished = register_ocr_request(registry, "finished");
  forget_ocr_request(registry, "finished");

  cancel_all_ocr_requests(registry);
  EXPECT_TRUE(registry.requests.empty());
  EXPECT_TRUE(a->cancelled());
  EXPECT_TRUE(b->cancelled());
  EXPECT_FALSE(finished->cancelled());  // no longer registered: not the registry's to cancel
  // The registry works on afterwards with fresh handles.
  EXPECT_FALSE(register_ocr_request(registry, "a")->cancelled());
}

TEST(OcrCancellationTest, WakeUpsNeverPileUp) {
  OcrCancellation handle;
  EXPECT_FALSE(handle.wait_for_wake_up(0ms));
  handle.fire_wake_up();
  handle.fire_wake_up();
  EXPECT_TRUE(handle.wait_for_wake_up(0ms));
  EXPECT_FALSE(handle.wait_for_wake_up(0ms));
  // A cancel fires once each time, the second cancel included.
  cancel_local_ocr_run(handle);
  cancel_local_ocr_run(handle);
  EXPECT_TRUE(handle.wait_for_wake_up(0ms));
  EXPECT_FALSE(handle.wait_for_wake_up(0ms));
}

// Every waiter of the id learns of the cancel through its own callback; one added after the cancel
// runs at once, and a removed one never runs.
TEST(OcrCancellationTest, WakeCallbacksRunOnCancelForEveryWaiter) {
  OcrCancellation handle;
  std::vector<std::string> ran;
  auto first = handle.add_wake_callback([&] { ran.push_back("first"); });
  auto second = handle.add_wake_callback([&] { ran.push_back(handle.cancelled() ? "second after flag" : "second early"); });
  auto removed = handle.add_wake_callback([&] { ran.push_back("removed"); });
  EXPECT_NE(first, second);
  handle.remove_wake_callback(removed);
  EXPECT_TRUE(ran.empty());
  cancel_local_ocr_run(handle);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second after flag"}));
  ran.clear();
  handle.add_wake_callback([&] { ran.push_back("late"); });
  EXPECT_EQ(ran, std::vector<std::string>{"late"});
  handle.remove_wake_callback(first);
  handle.remove_wake_callback(second);
  ran.clear();
  cancel_local_ocr_run(handle);
  EXPECT_TRUE(ran.empty());
}

// The slot's hold on a run's options shows in their reference count: the caller's own reference,
// the pair's, and the slot's while attached.
class OcrRunOptionsSlotTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ocr::ensure_onnx_runtime(TOVALINE_ONNX_RUNTIME)); }
  static std::shared_ptr<ocr::OnnxRunOptions> options() {
    auto o = ocr::OnnxRunOptions::create();
    EXPECT_TRUE(o);
    return o ? std::move(o).value() : nullptr;
  }
};

TEST_F(OcrRunOptionsSlotTest, DetachEmptiesOnlyItsOwnOptionsAndACancelTakesThem) {
  auto handle = std::make_shared<OcrCancellation>();
  auto run = options();
  ASSERT_TRUE(run);

  // Without a cancel: attached while the run lasts, released by the detach.
  auto attached = attach_run_options(handle, run);
  EXPECT_EQ(run.use_count(), 3);
  detach_run_options(attached);
  EXPECT_EQ(run.use_count(), 1);
  EXPECT_FALSE(handle->cancelled());

  // A later attach replaces the slot's options; detaching the earlier pair leaves the later alone.
  auto later = options();
  auto first_pair = attach_run_options(handle, run);
  auto later_pair = attach_run_options(handle, later);
  EXPECT_EQ(run.use_count(), 2);  // the slot let it go
  detach_run_options(first_pair);
  EXPECT_EQ(later.use_count(), 3);

  // A cancel takes the options out of the slot; the detach that follows finds it empty.
  cancel_local_ocr_run(*handle);
  EXPECT_TRUE(handle->cancelled());
  EXPECT_EQ(later.use_count(), 2);
  detach_run_options(later_pair);
  EXPECT_EQ(later.use_count(), 1);

  // Attaching to a cancelled handle still fills the slot until the detach.
  auto after_cancel = attach_run_options(handle, run);
  EXPECT_EQ(run.use_count(), 3);
  detach_run_options(after_cancel);
  EXPECT_EQ(run.use_count(), 1);
}

TEST(OcrImageRegistryTest, UnregisterDropsEveryImageOfTheRequestOnly) {
  OcrImageRegistry images;
  images.images["i1"] = StagedOcrImage{"req", {1}};
  images.images["i2"] = StagedOcrImage{"req", {2}};
  images.images["i3"] = StagedOcrImage{"other", {3}};
  images.images["i4"] = StagedOcrImage{"", {4}};

  unregister_ocr_request(images, "unknown");
  EXPECT_EQ(images.images.size(), 4u);
  unregister_ocr_request(images, "req");
  EXPECT_EQ(images.images.size(), 2u);
  EXPECT_TRUE(images.images.contains("i3"));
  EXPECT_TRUE(images.images.contains("i4"));
  unregister_ocr_request(images, "");
  EXPECT_EQ(images.images.size(), 1u);
  EXPECT_TRUE(images.images.contains("i3"));
}

}  // namespace
}  // namespace tova
