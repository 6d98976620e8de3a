/*
 * Exercises the registry of running privacy checks: its snapshots and their JSON, the handles that
 * keep a check open, the events sent on changes, the command that returns the snapshot, and the
 * background thread. Most tests own a private registry and follow one path: begin a check, move it
 * through stages, close it, then read the snapshot. The revision is the common yardstick: it
 * starts at 1 and rises by one for each real change, so an exact number also proves that nothing
 * extra was counted. The emitter tests run the event loop on a second thread and collect what
 * arrives. The command and thread tests use the process-wide registry instead, so they must close
 * what they open and stop what they start.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/json.h"
#include "core/runtime.h"
#include "privacy_management/activity/activity.h"
#include "privacy_management/activity/activity_commands.h"
#include "privacy_management/activity/activity_registry.h"
#include "support/dispatch.h"

namespace tova::privacy {
namespace {

using Source = PrivacyActivitySource;
using Stage = PrivacyActivityStage;
using Outcome = PrivacyActivityOutcome;

std::string activity_text(PrivacyActivity& registry) { return privacy_activity_json(registry.snapshot()); }

TEST(PrivacyActivityTest, AFreshRegistryIsEmptyAtRevisionOne) {
  auto registry = std::make_shared<PrivacyActivity>();
  EXPECT_EQ(activity_text(*registry), R"({"revision":1,"active":[],"last_finished":null})");
}

// Six registrations on a fresh registry take the revision from 1 to 7. The three automatic model
// checks collapse into one entry with count 3, so the listing has four entries for six open
// checks.
TEST(PrivacyActivityTest, OpenChecksAreCountedPerSourceAndStageInThatOrder) {
  auto registry = std::make_shared<PrivacyActivity>();
  // Registered out of order: the listing is by source, then stage, not by id.
  auto batch_rules = registry->begin(Source::Batch, Stage::Rules);
  // The handles have to stay alive until the snapshot is read, because a handle that is destroyed
  // while open closes its check and would drop it from the counts.
  std::vector<PrivacyActivityHandle> models;
  for (int i = 0; i < 3; ++i) models.push_back(registry->begin(Source::Automatic, Stage::Model));
  auto batch_commit = registry->begin(Source::Batch, Stage::Committing);
  auto auto_rules = registry->begin(Source::Automatic, Stage::Rules);
  EXPECT_EQ(activity_text(*registry),
            R"({"revision":7,"active":[{"source":"automatic","stage":"rules","count":1},)"
            R"({"source":"automatic","stage":"model","count":3},{"source":"batch","stage":"rules","count":1},)"
            R"({"source":"batch","stage":"committing","count":1}],"last_finished":null})");
  EXPECT_EQ(models[0].id() + 1, models[1].id());
}

// One path of a check: the stage it begins in, the stages it moves to in order, and the outcome
// passed when it is closed. `engine` and `recorded` are what the snapshot must then report, and
// `recorded` can differ from `outcome`.
struct CloseCase {
  const char* name;
  Stage first;
  std::vector<Stage> later;
  Outcome outcome;
  const char* engine;
  const char* recorded;
};

// The engine is "model" once a check has been in a model stage, even if it only waited there. A
// Completed outcome is recorded as failed when the check was last waiting for the model or had
// only been committing; Cancelled and Failed are recorded as given.
TEST(PrivacyActivityTest, TheFinishedCheckNamesItsEngineAndACompletedCheckThatNeverRanFails) {
  const std::vector<CloseCase> cases = {
      {"rules completed", Stage::Rules, {Stage::Committing}, Outcome::Completed, "rules", "completed"},
      {"model never ran", Stage::ModelWaiting, {}, Outcome::Completed, "model", "failed"},
      {"model ran", Stage::ModelWaiting, {Stage::Model, Stage::Committing}, Outcome::Completed, "model", "completed"},
      {"model waiting again", Stage::Model, {Stage::ModelWaiting}, Outcome::Completed, "model", "failed"},
      {"commit only", Stage::Committing, {}, Outcome::Completed, "rules", "failed"},
      {"commit then model", Stage::Committing, {Stage::Model}, Outcome::Completed, "model", "completed"},
      {"cancelled waiting", Stage::ModelWaiting, {}, Outcome::Cancelled, "model", "cancelled"},
      {"failed rules", Stage::Rules, {}, Outcome::Failed, "rules", "failed"},
  };
  auto clock = std::make_shared<TestClock>(1'700'000'000'123);
  // The clock is replaced for the whole process, so the finishing time is an exact number in the
  // expected JSON. It is put back after the loop so that later tests do not read the fixed time.
  set_clock(clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = std::make_shared<PrivacyActivity>();
    auto handle = registry->begin(Source::Batch, c.first);
    for (Stage stage : c.later) set_privacy_activity_stage(handle, stage);
    finish_privacy_activity(handle, c.outcome);
    EXPECT_FALSE(handle.open());
    // A fresh registry is at 1 and the registration makes it 2; each later stage adds one and the
    // close adds one. "model ran" has two later stages, so it ends at 2 + 2 + 1 = 5. This holds
    // because no case lists the stage it is already in.
    const std::uint64_t revision = 2 + c.later.size() + 1;
    EXPECT_EQ(activity_text(*registry), "{\"revision\":" + std::to_string(revision) +
                                            R"(,"active":[],"last_finished":{"source":"batch","engine":")" +
                                            c.engine + R"(","outcome":")" + c.recorded +
                                            R"(","finished_at_ms":1700000000123}})");
  }
  set_clock(nullptr);
}

// A closed handle is inert: a second finish, a release and a stage change all leave the snapshot
// equal to the one taken after the first close, including its recorded outcome.
TEST(PrivacyActivityTest, ClosingTwiceOrRestagingToTheSameStageChangesNothing) {
  auto registry = std::make_shared<PrivacyActivity>();
  auto handle = registry->begin(Source::Automatic, Stage::Rules);
  set_privacy_activity_stage(handle, Stage::Rules);
  EXPECT_EQ(registry->snapshot().revision, 2u);
  finish_privacy_activity(handle, Outcome::Completed);
  const auto after_first = registry->snapshot();
  EXPECT_EQ(after_first.revision, 3u);
  finish_privacy_activity(handle, Outcome::Cancelled);
  release_privacy_activity(handle);
  set_privacy_activity_stage(handle, Stage::Model);
  EXPECT_EQ(registry->snapshot(), after_first);
}

// A check cannot stay listed after its handle is gone. Destruction, stack unwinding and assignment
// over an open handle each close it as part of normal ownership, while a move only transfers the
// check and leaves the source handle closed.
TEST(PrivacyActivityTest, AnOpenHandleThatGoesAwayClosesAsFailed) {
  auto registry = std::make_shared<PrivacyActivity>();
  {
    auto handle = registry->begin(Source::Automatic, Stage::Model);
    PrivacyActivityHandle moved = std::move(handle);
    EXPECT_FALSE(handle.open());
    EXPECT_TRUE(moved.open());
    EXPECT_EQ(registry->snapshot().active.size(), 1u);
  }
  auto snapshot = registry->snapshot();
  EXPECT_TRUE(snapshot.active.empty());
  ASSERT_TRUE(snapshot.last_finished);
  EXPECT_EQ(snapshot.last_finished->outcome, Outcome::Failed);
  EXPECT_TRUE(snapshot.last_finished->model_engine);
  EXPECT_EQ(snapshot.revision, 3u);  // one registration, one close: the move changed nothing

  // Unwinding after an error closes the check the same way.
  try {
    auto handle = registry->begin(Source::Batch, Stage::Rules);
    throw std::runtime_error("commit failed");
  } catch (const std::runtime_error&) {
  }
  snapshot = registry->snapshot();
  EXPECT_TRUE(snapshot.active.empty());
  EXPECT_EQ(snapshot.last_finished->source, Source::Batch);
  EXPECT_EQ(snapshot.last_finished->outcome, Outcome::Failed);

  // Assigning over an open handle closes the one it held.
  auto first = registry->begin(Source::Automatic, Stage::Rules);
  first = registry->begin(Source::Batch, Stage::Committing);
  snapshot = registry->snapshot();
  ASSERT_EQ(snapshot.active.size(), 1u);
  EXPECT_EQ(snapshot.active[0].source, Source::Batch);
  EXPECT_EQ(snapshot.last_finished->source, Source::Automatic);
}

TEST(PrivacyActivityTest, IdsCountUpAndAreNotReusedWhileOpen) {
  auto registry = std::make_shared<PrivacyActivity>();
  auto a = registry->begin(Source::Automatic, Stage::Rules);
  auto b = registry->begin(Source::Automatic, Stage::Rules);
  finish_privacy_activity(a, Outcome::Completed);
  auto c = registry->begin(Source::Automatic, Stage::Rules);
  EXPECT_EQ(a.id(), 1u);
  EXPECT_EQ(b.id(), 2u);
  EXPECT_EQ(c.id(), 3u);
}

// Odd iterations close the check explicitly and even ones leave that to the handle's destructor,
// so both ways of closing run concurrently.
TEST(PrivacyActivityTest, ChecksFromManyThreadsLeaveNothingBehind) {
  auto registry = std::make_shared<PrivacyActivity>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < 500; ++i) {
        auto handle = registry->begin(t % 2 ? Source::Batch : Source::Automatic, Stage::ModelWaiting);
        set_privacy_activity_stage(handle, Stage::Model);
        if (i % 2) finish_privacy_activity(handle, Outcome::Completed);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto snapshot = registry->snapshot();
  EXPECT_TRUE(snapshot.active.empty());
  // Each iteration makes three changes whichever way it closes: the registration, the move to
  // Model and the close. With 4 threads of 500 iterations that is 6000 changes on top of the
  // starting 1, and a lost update would show as a smaller number.
  EXPECT_EQ(snapshot.revision, 1u + 4 * 500 * 3);
}

// Collects the activity events of one emitter, with the moment each arrived.
class ActivityEvents {
 public:
  explicit ActivityEvents(EventEmitter& emitter) : emitter_(emitter) {
    // The listener captures `this` and may be called from the emitting thread, so it touches the
    // list only under the mutex. Registration happens in the constructor body, when the mutex and
    // the list already exist.
    id_ = emitter_.add_listener([this](std::string_view name, const json::Value& payload, std::string_view target) {
      if (name != "privacy-management-activity-changed") return;
      std::lock_guard lock(mutex_);
      received_.push_back({json::to_compact(payload), std::string(target), std::chrono::steady_clock::now()});
      changed_.notify_all();
    });
  }
  ~ActivityEvents() { emitter_.remove_listener(id_); }

  struct Event {
    std::string payload;
    std::string target;
    std::chrono::steady_clock::time_point at;
  };
  // Waits until `count` events arrived (or two seconds passed) and returns what came.
  std::vector<Event> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return received_.size() >= count; });
    return received_;
  }
  std::vector<Event> all() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  EventEmitter& emitter_;
  int id_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> received_;
};

std::uint64_t event_revision(const std::string& payload) {
  return json::parse(payload).value().get("revision")->as_uint();
}

// Member order matters: the collector refers to the emitter, so it is declared after it and
// destroyed before it. The thread uses the emitter and the registry, and is joined in TearDown
// before any member is destroyed.
class ActivityEmitterTest : public ::testing::Test {
 protected:
  void start() {
    thread_ = std::thread([this] { run_privacy_activity_events(emitter_, registry_); });
  }
  void TearDown() override {
    // The stop request has to come before the join, since the event loop runs until it is asked to
    // end and the join would otherwise wait forever.
    registry_->request_stop();
    if (thread_.joinable()) thread_.join();
  }

  EventEmitter emitter_;
  ActivityEvents events_{emitter_};
  std::shared_ptr<PrivacyActivity> registry_ = std::make_shared<PrivacyActivity>();
  std::thread thread_;
};

TEST_F(ActivityEmitterTest, SendsTheStartingSnapshotAtOnceToEveryWindow) {
  start();
  auto got = events_.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, R"({"revision":1,"active":[],"last_finished":null})");
  EXPECT_EQ(got[0].target, "");
}

TEST_F(ActivityEmitterTest, ABurstOfChangesGivesOneEventAtOnceAndOneWithTheLatestStateAWindowLater) {
  start();
  ASSERT_EQ(events_.wait_for(1).size(), 1u);
  // A quiet period, so the next change goes out at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto first = registry_->begin(Source::Automatic, Stage::ModelWaiting);
  auto got = events_.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(event_revision(got[1].payload), 2u);
  // Nine more changes right after it: ten in all.
  std::vector<PrivacyActivityHandle> more;
  for (int i = 0; i < 4; ++i) more.push_back(registry_->begin(Source::Batch, Stage::Rules));
  set_privacy_activity_stage(first, Stage::Model);
  for (auto& handle : more) finish_privacy_activity(handle, Outcome::Completed);
  got = events_.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].payload, privacy_activity_json(registry_->snapshot()));
  // The start is revision 1 and `first` makes it 2. Four registrations give 6, the stage change 7
  // and four closes 11, so the single late event covers all nine changes.
  EXPECT_EQ(event_revision(got[2].payload), 11u);
  EXPECT_GE(got[2].at - got[1].at, std::chrono::milliseconds(200));
  // Nothing more without a change.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(events_.all().size(), 3u);
}

TEST_F(ActivityEmitterTest, ARestageToTheSameStageSendsNothing) {
  // The check is opened before the loop starts, so the starting snapshot already contains it and
  // only the restage could cause a second event.
  auto handle = registry_->begin(Source::Automatic, Stage::Rules);
  start();
  ASSERT_EQ(events_.wait_for(1).size(), 1u);
  set_privacy_activity_stage(handle, Stage::Rules);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(events_.all().size(), 1u);
}

TEST(PrivacyActivityCommandTest, ReturnsTheProcessSnapshotAsJson) {
  CommandRegistry commands;
  register_privacy_activity_commands(commands);
  StateRegistry states;
  Runtime runtime{2};
  Dispatcher dispatcher(commands, states, runtime);
  auto handle = begin_privacy_activity(Source::Batch, Stage::ModelWaiting);
  auto reply = tova::testing::call_and_wait(dispatcher, "privacy_management_activity", CallBody(json::Value(json::Object{})));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(json::to_compact(reply.value()), privacy_activity_json(privacy_activity_snapshot()));
  const json::Value* active = reply.value().get("active");
  ASSERT_TRUE(active && active->is_array());
  bool listed = false;
  // The process-wide registry may hold entries from elsewhere, so the test searches for its own
  // entry instead of comparing the whole list.
  for (const auto& entry : active->as_array()) {
    if (json::to_compact(entry) == R"({"source":"batch","stage":"model_waiting","count":1})") listed = true;
  }
  EXPECT_TRUE(listed) << json::to_compact(reply.value());
  finish_privacy_activity(handle, Outcome::Cancelled);
  runtime.shutdown();
}

// Both starts and both stops are deliberate: a second running loop would send a second starting
// snapshot, which the final check of at most one event would catch. The emitter is local, so the
// thread has to be stopped before the test returns.
TEST(PrivacyActivityThreadTest, StartsOnceAndStops) {
  EventEmitter emitter;
  ActivityEvents events(emitter);
  start_privacy_activity_thread(emitter);
  start_privacy_activity_thread(emitter);
  auto got = events.wait_for(1);
  ASSERT_GE(got.size(), 1u);
  stop_privacy_activity_events();
  stop_privacy_activity_events();
  // Gives an event that was already under way time to arrive before the count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t before = events.all().size();
  auto handle = begin_privacy_activity(Source::Automatic, Stage::Rules);
  finish_privacy_activity(handle, Outcome::Completed);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(events.all().size(), before);  // one emitter only, and gone after the stop
  EXPECT_LE(before, 1u);
}

// A process that ends with the thread still running (libFuzzer's exit, a return from main without
// the exit steps) ends normally: the thread is stopped and joined before the statics go, and no
// thread object is destroyed while it still runs ("terminate called without an active exception").
TEST(PrivacyActivityThreadTest, AnExitWithTheThreadRunningEndsNormally) {
  // In this style the child process runs the test binary again from the start instead of
  // continuing a fork of a process that may already have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The emitter is static because `std::exit` runs static destructors but does not unwind locals,
  // which is the ending under test. If the thread did not start, the child leaves through
  // `std::_Exit(3)`, which skips that cleanup, so the failure shows as code 3 and is not mistaken
  // for a normal end.
  EXPECT_EXIT(
      {
        static EventEmitter emitter;
        start_privacy_activity_thread(emitter);
        if (!privacy_activity_thread_running()) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tova::privacy
