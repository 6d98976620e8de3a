// The four batch commands through the dispatcher: refusals in their order, the slot's last job,
// busy and cancelling starts, cancel of a finished job, and the readiness race with a settings save.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/runtime.h"
#include "privacy_management/batch/batch_commands.h"
#include "privacy_management/batch/batch_fixture.h"
#include "support/dispatch.h"

namespace tova::privacy {
namespace {

using batch_testing::BatchStoreTest;
using batch_testing::EventLog;
using batch_testing::PrivacySeed;

// Drives the batch commands through a dispatcher against the scratch store of the base fixture. A
// start replies while its job may still be running on another thread, so the tests read the end of
// a job from the slot with wait_final. They use the gate below to hold a job in the middle of a
// model check.
class BatchCommandsTest : public BatchStoreTest {
 protected:
  void SetUp() override {
    BatchStoreTest::SetUp();
    // The commands look up their store in states_, so the fixture's storage state is registered
    // there. Records seeded through the base class are therefore the ones the commands count and
    // check.
    states_.manage(std::make_shared<StorageState>(*state_));
    register_privacy_batch_commands(registry_);
  }
  // The order matters. A worker still held at the gate could not end, so the gate opens first,
  // then the job is waited for. The runtime shuts down before the base class removes the model
  // seams and empties the slot.
  void TearDown() override {
    release_model();
    wait_final();
    runtime_.shutdown();
    BatchStoreTest::TearDown();
  }

  // Gives the reply as compact JSON, or the error text after "error: ", so that success and
  // refusal can both be compared as plain strings. The dispatcher is new for each call; what
  // carries over between calls is the slot, the store and the settings. The arguments must be
  // valid JSON.
  std::string call(const std::string& name, const std::string& args = "{}") {
    Dispatcher dispatcher(registry_, states_, runtime_);
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    auto r = tova::testing::call_and_wait(dispatcher, name, CallBody(*parsed));
    return r ? json::to_compact(r.value()) : "error: " + r.error().text();
  }
  // The filter is spliced in as raw JSON. The result is the reply to the command, which comes
  // before the job has ended.
  std::string start(const std::string& filter) { return call("privacy_management_batch_start", R"({"filter":)" + filter + "}"); }

  // Waits until the slot's job has ended.
  std::optional<PrivacyBatchJob> wait_final() {
    // Polls for at most 500 times 10 ms, about five seconds. An empty slot returns at once, so
    // tear-down also works for tests that started nothing.
    for (int i = 0; i < 500; ++i) {
      auto job = slot_job();
      if (!job || is_final_batch_phase(job->phase)) return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the job did not end";
    return slot_job();
  }

  // A model that holds every check until released.
  void hold_model() {
    // There is no answer function, so a check that gets past the gate uncancelled returns an empty
    // result.
    set_model(nullptr, [this] {
      std::unique_lock lock(gate_mutex_);
      // The flag is set under the mutex before the notification, so wait_model_waiting succeeds
      // even when it is called after the worker has arrived here.
      waiting_ = true;
      gate_cv_.notify_all();
      // Waiting gives up gate_mutex_, which lets release_model take it. The predicate also lets a
      // check pass straight through when the gate was opened earlier.
      gate_cv_.wait(lock, [this] { return released_; });
    });
  }
  void wait_model_waiting() {
    std::unique_lock lock(gate_mutex_);
    ASSERT_TRUE(gate_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return waiting_; }));
  }
  void release_model() {
    std::lock_guard lock(gate_mutex_);
    released_ = true;
    gate_cv_.notify_all();
  }

  StateRegistry states_;
  CommandRegistry registry_;
  Runtime runtime_{2};
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  // Both flags are guarded by gate_mutex_. Neither is set back to false, so after a release later
  // checks in the same test are not held.
  bool waiting_ = false;
  bool released_ = false;
};

// Returns one member as compact JSON, so strings keep their quotes: a phase reads as "preparing"
// with the quotes included. An error reply is not an object and comes back whole in angle
// brackets, which puts its text into the failure message.
std::string field(const std::string& snapshot, const std::string& key) {
  auto parsed = json::parse(snapshot);
  if (!parsed || !parsed->is_object()) return "<" + snapshot + ">";
  const auto* v = parsed->as_object().find(key);
  return v ? json::to_compact(*v) : "<missing>";
}

TEST_F(BatchCommandsTest, StatusIsNullBeforeAnyStartAndRefusalsLeaveTheSlotAlone) {
  EXPECT_EQ(call("privacy_management_batch_status"), "null");
  EXPECT_EQ(start(R"({"kinds":[]})"), "error: privacy_batch_invalid_filter");
  // One bound without the other makes the filter invalid. Both bounds at 0, as in the next call,
  // form a complete but empty range and get a different error.
  EXPECT_EQ(start(R"({"kinds":["ocr"],"start_ms":0})"), "error: privacy_batch_invalid_filter");
  EXPECT_EQ(start(R"({"kinds":["ocr"],"start_ms":0,"end_ms":0})"), "error: privacy_invalid_time_range");
  set_privacy({.model_enabled = true});
  set_model_ready(false);
  EXPECT_EQ(start(R"({"kinds":["ocr"]})"), "error: privacy_batch_model_not_ready");
  // No refused start has put a job into the slot, so there is nothing for this id to match and the
  // status below is still null.
  EXPECT_EQ(call("privacy_management_batch_cancel", R"({"jobId":"privacy-batch-1-1"})"),
            "error: privacy_batch_job_not_found");
  EXPECT_EQ(call("privacy_management_batch_status"), "null");
  // The model switched off, the same readiness does not stop a start.
  set_privacy({});
  EXPECT_EQ(field(start(R"({"kinds":["ocr"]})"), "phase"), "\"preparing\"");
}

TEST_F(BatchCommandsTest, PreviewCountsWithoutKindsAndReportsTheModel) {
  add_paste("p1", "x");
  add_paste("p2", "x", {.archived = true, .tagged = true});
  add_ocr("o1", "x");
  set_model_ready(false);
  // Without kinds the total is 0, yet the per-kind counts are still filled in. The tagged p2
  // appears in available_counts as paste/archive 1 but in counts as 0, because include_private is
  // off.
  EXPECT_EQ(call("privacy_management_batch_preview", R"({"filter":{"kinds":[]}})"),
            R"({"total":0,"counts":[{"kind":"ocr","scope":"history","count":1},)"
            R"({"kind":"ocr","scope":"archive","count":0},{"kind":"paste","scope":"history","count":1},)"
            R"({"kind":"paste","scope":"archive","count":0}],"available_counts":[)"
            R"({"kind":"ocr","scope":"history","count":1},{"kind":"ocr","scope":"archive","count":0},)"
            R"({"kind":"paste","scope":"history","count":1},{"kind":"paste","scope":"archive","count":1}],)"
            R"("model_enabled":false,"combine_rules":false,"model_ready":false,"model_provider":null,)"
            R"("model_categories":null,"has_private":true})");
  set_privacy({.model_enabled = true, .combine_rules = true});
  set_model_ready(true);
  auto preview = call("privacy_management_batch_preview", R"({"filter":{"kinds":["paste"],"include_private":true}})");
  // Including private records brings back the archived, tagged p2 beside p1, and the default scope
  // covers history and archive, which gives 2.
  EXPECT_EQ(field(preview, "total"), "2");
  EXPECT_EQ(field(preview, "combine_rules"), "true");
  EXPECT_EQ(field(preview, "model_ready"), "true");
  EXPECT_EQ(field(preview, "model_provider"), "\"morwenda_guard\"");
  EXPECT_NE(field(preview, "model_categories").find("private_person"), std::string::npos);
  EXPECT_EQ(call("privacy_management_batch_preview", R"({"filter":{"kinds":["ocr","ocr"]}})"),
            "error: privacy_batch_invalid_filter");
}

TEST_F(BatchCommandsTest, AFinishedJobStaysInTheSlotAndCancelSendsItUnchanged) {
  add_paste("p1", "someone@example.com");
  // The log must be attached before the start, or the preparing event compared at the end would be
  // missed.
  EventLog log(events());
  auto started = start(R"({"kinds":["paste"]})");
  ASSERT_EQ(field(started, "phase"), "\"preparing\"") << started;
  // The id keeps its JSON quotes and can therefore be spliced into the cancel arguments as it is.
  const std::string id = field(started, "job_id");
  auto job = wait_final();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->phase, "completed");
  auto status = call("privacy_management_batch_status");
  EXPECT_EQ(field(status, "phase"), "\"completed\"");
  EXPECT_EQ(field(status, "checked"), "1");
  const auto before = log.payloads(kBatchChangedEvent).size();
  auto cancelled = call("privacy_management_batch_cancel", R"({"jobId":)" + id + "}");
  // Equal text means that the revision is unchanged too: cancelling an ended job sends its
  // snapshot once more without altering it.
  EXPECT_EQ(cancelled, status);
  EXPECT_EQ(log.payloads(kBatchChangedEvent).size(), before + 1);
  EXPECT_EQ(log.payloads(kBatchChangedEvent).back(), status);
  EXPECT_EQ(call("privacy_management_batch_cancel", R"({"jobId":"other"})"), "error: privacy_batch_job_not_found");
  // The first start's event was the preparing snapshot itself.
  EXPECT_EQ(log.payloads(kBatchChangedEvent).front(), started);
}

TEST_F(BatchCommandsTest, ARunningJobMakesStartsBusyUntilItsCancellationEnds) {
  set_privacy({.model_enabled = true});
  add_paste("p1", "Alice");
  hold_model();
  auto started = start(R"({"kinds":["paste"]})");
  const std::string id = field(started, "job_id");
  // The start replies before the worker has reached the model. Without this wait the cancel could
  // arrive before the check and the test would not cover a cancel in mid-check.
  wait_model_waiting();
  EXPECT_EQ(start(R"({"kinds":["paste"]})"), "error: privacy_batch_busy");
  auto cancelling = call("privacy_management_batch_cancel", R"({"jobId":)" + id + "}");
  EXPECT_EQ(field(cancelling, "phase"), "\"cancelling\"");
  EXPECT_EQ(start(R"({"kinds":["paste"]})"), "error: privacy_batch_busy");
  // A filter error comes before busy.
  EXPECT_EQ(start(R"({"kinds":[]})"), "error: privacy_batch_invalid_filter");
  release_model();
  auto job = wait_final();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->phase, "cancelled");
  EXPECT_FALSE(job->error);
  // The record was left unchecked, and its mark has moved to the reason that no longer ties it to
  // a running batch.
  EXPECT_EQ(state_of(RecordKind::Paste, "p1").reason, "model_pending");
  auto next = start(R"({"kinds":["paste"]})");
  EXPECT_EQ(field(next, "phase"), "\"preparing\"");
  EXPECT_NE(field(next, "job_id"), id);
  EXPECT_GT(std::stoull(field(next, "revision")), std::stoull(field(cancelling, "revision")));
}

TEST_F(BatchCommandsTest, ASettingsSaveDuringTheReadinessCheckRefusesTheStart) {
  std::atomic<int> mode{0};
  model_seam::set_model_readiness([&](std::string_view) {
    // Turning combine_rules on in the middle of the start changes the privacy settings, which is
    // what gets the start refused.
    if (mode == 1) set_privacy({.combine_rules = true});
    if (mode == 2) {
      // A save that leaves the privacy part as it was.
      update_settings_cache([] {
        AppSettings settings;
        settings.privacy_management.clipboard_mode = "detect";
        settings.privacy_management.screenshot_mode = "detect";
        return settings;
      }());
    }
    return true;
  });
  mode = 1;
  EXPECT_EQ(start(R"({"kinds":["paste"]})"), "error: privacy_batch_settings_changed");
  EXPECT_EQ(call("privacy_management_batch_status"), "null");
  // Mode 1 left combine_rules on. It is put back first, because otherwise the save in mode 2 would
  // itself be a change and the start would be refused again.
  set_privacy({});
  mode = 2;
  EXPECT_EQ(field(start(R"({"kinds":["paste"]})"), "phase"), "\"preparing\"");
}

}  // namespace
}  // namespace tova::privacy
