// The model commands: the provider rule, one download at a time guarded by the running flag, the
// cancel flag's life, the status while a download runs, and the model test on the sample sentence.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/events.h"
#include "core/json.h"
#include "core/runtime.h"
#include "privacy_model/commands.h"
#include "privacy_model/download.h"
#include "privacy_model/status.h"
#include "settings/privacy_settings.h"
#include "support/dispatch.h"
#include "support/scoped_env.h"
#include "support/scratch.h"

namespace tova::privacy_model {
namespace {

using namespace std::chrono_literals;

// A stand-in download that runs until the test lets it finish, then clears the running flag as the
// real one does.
class HeldDownload {
 public:
  // The mutex is held from entry to exit except during the wait, which lets go of it, so the test
  // can call starts() or release() while the download hangs here. That wait has no time limit: a
  // download nobody releases stays on its pool thread.
  void run(EventEmitter* app) {
    std::unique_lock lock(mutex_);
    ++starts_;
    emitters_.push_back(app);
    // Samples the cancel flag at the moment the download begins, so a test can tell a flag cleared
    // before the start from one cleared later.
    cancel_at_start_.push_back(MODEL_DOWNLOAD_CANCEL.load());
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    if (publish_) publish_model_status(app, *publish_);
    // The running flag falls before ends_ rises, and wait_ends() needs the mutex, so a test that
    // got true from wait_ends() can expect to read false from the flag.
    MODEL_DOWNLOAD_RUNNING.store(false);
    ++ends_;
    changed_.notify_all();
  }
  void release(std::optional<PrivacyModelStatus> final_status = std::nullopt) {
    std::lock_guard lock(mutex_);
    publish_ = std::move(final_status);
    // The release stays in force until rearm(): a download that starts after it passes straight
    // through the wait.
    released_ = true;
    changed_.notify_all();
  }
  // The counts are cumulative and rearm() leaves them alone, so a test in its third round waits
  // for 3, not for 1. After five seconds the answer is false, which turns a download that did not
  // start into a failed assertion instead of a hang.
  bool wait_starts(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return starts_ >= count; });
  }
  bool wait_ends(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return ends_ >= count; });
  }
  // Needed between downloads of one test, and called while none is running. Without it the second
  // download would end at once and could clear the running flag before the test has looked at it.
  void rearm() {
    std::lock_guard lock(mutex_);
    released_ = false;
  }
  int starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::vector<EventEmitter*> emitters() {
    std::lock_guard lock(mutex_);
    return emitters_;
  }
  std::vector<bool> cancel_at_start() {
    std::lock_guard lock(mutex_);
    return cancel_at_start_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::optional<PrivacyModelStatus> publish_;
  int starts_ = 0;
  int ends_ = 0;
  std::vector<EventEmitter*> emitters_;
  std::vector<bool> cancel_at_start_;
};

class ModelCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both flags are globals that outlive a fixture, so each test sets them at both ends rather
    // than inherit what an earlier test left.
    MODEL_DOWNLOAD_RUNNING.store(false);
    MODEL_DOWNLOAD_CANCEL.store(false);
    register_privacy_model_commands(registry_);
    commands_internal::set_download_runner([this](EventEmitter* app) { download_.run(app); });
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view) {
      if (name != kPrivacyModelStatusEvent) return;
      // A publish may come from a thread other than the test's own, so the recorded events have
      // their own mutex, separate from the one the held download takes.
      std::lock_guard lock(events_mutex_);
      events_.push_back(json::to_compact(payload));
    });
  }
  void TearDown() override {
    // The release has to come first: a test may end with its download still held, and that wait
    // ends no other way. The listener, runner and checker, which point into this fixture, are
    // taken out after the runtime has been shut down.
    download_.release();
    runtime_.shutdown();
    events().remove_listener(listener_);
    commands_internal::set_download_runner(nullptr);
    commands_internal::set_model_checker(nullptr);
    MODEL_DOWNLOAD_RUNNING.store(false);
    MODEL_DOWNLOAD_CANCEL.store(false);
  }

  // Folds both outcomes into one string, so a test compares a single value: a command without a
  // result reads "null", a refusal reads "error: " and its text. The arguments must be valid JSON,
  // since the parse result is dereferenced unchecked. Each call has its own dispatcher over the
  // shared registry, states and runtime, which lets several threads call this at once.
  std::string text(const std::string& name, const std::string& args = "{}") {
    Dispatcher dispatcher(registry_, states_, runtime_);
    auto r = tova::testing::call_and_wait(dispatcher, name, CallBody(*json::parse(args)));
    return r ? json::to_compact(r.value()) : "error: " + r.error().text();
  }
  std::vector<std::string> published() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  // Goes through the same builder and encoder as a real status, so the comparison covers the whole
  // JSON text and follows any change of the format.
  static std::string preparing_status() {
    return json::to_compact(json::encode(build_model_status(
        model_total_bytes(std::nullopt), kPhasePreparing, 0, std::nullopt, true, std::nullopt)));
  }

  // A scratch cache, so a real snapshot never looks at this user's own.
  tova::testing::ScratchDir scratch_;
  // Member order matters here: the scratch folder is declared first because these initialisers ask
  // it for its path, and as members are destroyed in reverse it also outlives both variables.
  tova::testing::ScopedEnvVar home_{"HOME", (scratch_.path() / "home").string()};
  tova::testing::ScopedEnvVar cache_{"XDG_CACHE_HOME", (scratch_.path() / "cache").string()};
  HeldDownload download_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
  int listener_ = 0;
  StateRegistry states_;
  CommandRegistry registry_;
  // Declared last and so destroyed first, while the registry and the states it was used with still
  // exist.
  Runtime runtime_{2};
};

TEST_F(ModelCommandsTest, PrepareAcceptsTheProviderAbsentNullOrExactAndStartsOneDownload) {
  int round = 0;
  for (const char* args : {"{}", R"({"provider":null})", R"({"provider":"morwenda_guard"})"}) {
    SCOPED_TRACE(args);
    ++round;
    MODEL_DOWNLOAD_CANCEL.store(true);  // left by an earlier cancel: the prepare clears it
    // From round two on the hold would still be open from the round before, and the running flag
    // checked below might already be down.
    download_.rearm();
    EXPECT_EQ(text("privacy_model_prepare", args), "null");
    ASSERT_TRUE(download_.wait_starts(round));
    EXPECT_TRUE(MODEL_DOWNLOAD_RUNNING.load());
    EXPECT_FALSE(download_.cancel_at_start().back());
    EXPECT_EQ(download_.emitters().back(), &events());
    // One event a round: release() is given no final status, so the held download publishes
    // nothing and the count equals the number of prepares.
    ASSERT_EQ(published().size(), static_cast<std::size_t>(round));
    EXPECT_EQ(published().back(), preparing_status());
    // The download's end frees the next prepare, which starts afresh with "preparing".
    download_.release();
    // The prepare of the next round would be answered busy if it came before this download had
    // cleared the flag.
    ASSERT_TRUE(download_.wait_ends(round));
    EXPECT_FALSE(MODEL_DOWNLOAD_RUNNING.load());
  }
}

TEST_F(ModelCommandsTest, ProviderNamesOtherThanTheExactOneChangeNothing) {
  // Each name is one step away from the right one: case, a space at either end, nothing at all, a
  // hyphen. The last reaches the JSON text as an escape that parses to a NUL character, so a
  // comparison that stops at the first NUL would wrongly take it.
  for (const char* provider : {"Morwenda_guard", "MORWENDA_GUARD", " morwenda_guard", "morwenda_guard ", "",
                               "morwenda-guard", "morwenda_guard\\u0000"}) {
    SCOPED_TRACE(provider);
    const std::string args = std::string(R"({"provider":")") + provider + "\"}";
    // Both starting values are needed: with true, a prepare that cleared the flag before checking
    // the name would show; with false, a cancel that set it too early would.
    for (const bool cancel : {false, true}) {
      MODEL_DOWNLOAD_CANCEL.store(cancel);
      EXPECT_EQ(text("privacy_model_prepare", args), "error: privacy_model_invalid_provider");
      EXPECT_EQ(text("privacy_model_cancel", args), "error: privacy_model_invalid_provider");
      EXPECT_EQ(text("privacy_model_status", args), "error: privacy_model_invalid_provider");
      EXPECT_EQ(MODEL_DOWNLOAD_CANCEL.load(), cancel);
      EXPECT_FALSE(MODEL_DOWNLOAD_RUNNING.load());
    }
  }
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(download_.starts(), 0);
  // Another JSON type is the shell's argument error, naming the argument.
  for (const char* command : {"privacy_model_prepare", "privacy_model_cancel", "privacy_model_status"}) {
    const std::string answer = text(command, R"({"provider":7})");
    EXPECT_NE(answer.find("`provider`"), std::string::npos) << command << ": " << answer;
  }
  EXPECT_EQ(download_.starts(), 0);
}

TEST_F(ModelCommandsTest, ASecondPrepareWhileOneRunsIsBusyAndLeavesItAlone) {
  ASSERT_EQ(text("privacy_model_prepare"), "null");
  ASSERT_TRUE(download_.wait_starts(1));
  // A cancel is accepted during a download but does not free the slot: the running flag stays up
  // until the download itself ends, so the next prepare is still refused.
  EXPECT_EQ(text("privacy_model_cancel"), "null");
  EXPECT_EQ(text("privacy_model_prepare", R"({"provider":"morwenda_guard"})"), "error: privacy_model_busy");
  // The refused prepare must not have cleared the flag on its way, or the cancel just asked for
  // would be lost.
  EXPECT_TRUE(MODEL_DOWNLOAD_CANCEL.load());  // the running download still sees its cancel
  EXPECT_TRUE(MODEL_DOWNLOAD_RUNNING.load());
  EXPECT_EQ(published().size(), 1u);
  EXPECT_EQ(download_.starts(), 1);
}

TEST_F(ModelCommandsTest, PreparesArrivingTogetherStartExactlyOneDownload) {
  constexpr int kCallers = 8;
  // Sized before the threads start, so each one writes its own element and the vector needs no
  // lock.
  std::vector<std::string> answers(kCallers);
  // The callers spin on this gate, so that their prepares overlap instead of running one after
  // another as the threads are created.
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      answers[i] = text("privacy_model_prepare");
    });
  go.store(true);
  for (auto& caller : callers) caller.join();
  int accepted = 0;
  for (const auto& answer : answers) {
    if (answer == "null") {
      ++accepted;
    } else {
      EXPECT_EQ(answer, "error: privacy_model_busy");
    }
  }
  // Exactly one holds even for a caller that comes late, because the winner's download is held and
  // keeps the running flag up until teardown.
  EXPECT_EQ(accepted, 1);
  // An accepted prepare answers without waiting for the download to begin, so the start has to be
  // awaited before it is counted.
  ASSERT_TRUE(download_.wait_starts(1));
  EXPECT_EQ(download_.starts(), 1);
  EXPECT_EQ(published().size(), 1u);
}

TEST_F(ModelCommandsTest, CancelOnlySetsTheFlagWhichTheNextPrepareClears) {
  EXPECT_EQ(text("privacy_model_cancel", R"({"provider":null})"), "null");
  EXPECT_TRUE(MODEL_DOWNLOAD_CANCEL.load());
  EXPECT_FALSE(MODEL_DOWNLOAD_RUNNING.load());
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(text("privacy_model_prepare"), "null");
  ASSERT_TRUE(download_.wait_starts(1));
  // Read from the sample taken at the start: the flag was already down when the download began, so
  // the old cancel could not stop it.
  EXPECT_FALSE(download_.cancel_at_start().front());
  EXPECT_FALSE(MODEL_DOWNLOAD_CANCEL.load());
}

TEST_F(ModelCommandsTest, StatusDuringADownloadIsTheLastPublishedOne) {
  ASSERT_EQ(text("privacy_model_prepare"), "null");
  ASSERT_TRUE(download_.wait_starts(1));
  EXPECT_EQ(text("privacy_model_status"), preparing_status());
  const auto downloading = build_model_status(1000, kPhaseDownloading, 250, std::nullopt, true, kSourceHuggingface);
  // Published by the test while the held download stays silent, so the changed answer can come
  // only from the last published status: first the preparing one, then 250 of 1000 bytes.
  publish_model_status(&events(), downloading);
  EXPECT_EQ(text("privacy_model_status", R"({"provider":"morwenda_guard"})"),
            json::to_compact(json::encode(downloading)));
}

TEST_F(ModelCommandsTest, ADownloadThePoolNeverRunsDoesNotLeaveThePrepareBusy) {
  // Teardown calls shutdown again, so a second call has to be harmless.
  runtime_.shutdown();  // the pool drops what it is given from now on
  EXPECT_EQ(text("privacy_model_prepare"), "null");
  EXPECT_EQ(download_.starts(), 0);
  // The held download is what normally clears the flag, and it did not run. The flag must
  // therefore also fall when the task is dropped, or every later prepare would be answered busy.
  EXPECT_FALSE(MODEL_DOWNLOAD_RUNNING.load());
}

// What the model check is asked, and what it answers.
struct CheckCall {
  PrivacyManagementSettings settings;
  std::string text;
  // Records whether a cancel flag was passed, not the pointer, which need not stay valid after the
  // call.
  bool had_cancel = false;
};

// Puts a recording checker in place of the real model. The inherited teardown takes it out again
// before the members it writes to are destroyed.
class ModelTestCommandTest : public ModelCommandsTest {
 protected:
  // The result is copied into the checker, so the caller's value may go away. A second call
  // replaces the answer but keeps the recorded calls, which add up over the test.
  void answer_with(Result<ModelCheckResult> result) {
    commands_internal::set_model_checker(
        [this, result](const PrivacyManagementSettings& settings, std::string_view text, const CancelFlag* cancel,
                       const ModelCheckProgress& progress) -> Result<ModelCheckResult> {
          if (progress) progress(0);
          std::lock_guard lock(calls_mutex_);
          calls_.push_back({settings, std::string(text), cancel != nullptr});
          return result;
        });
  }
  std::string test_with(const std::string& config) { return text("privacy_management_test_model", config); }
  std::vector<CheckCall> calls() {
    std::lock_guard lock(calls_mutex_);
    return calls_;
  }
  // Starts from the default settings and changes a single field, so the config is complete and the
  // command can decode it.
  static std::string config_text(bool model_enabled) {
    auto settings = default_privacy_management_settings();
    settings.model_enabled = model_enabled;
    return R"({"config":)" + json::to_compact(json::encode(settings)) + "}";
  }

  std::mutex calls_mutex_;
  std::vector<CheckCall> calls_;
};

TEST_F(ModelTestCommandTest, AnswersEveryCategoryOnceTheSampleIsFound) {
  // The sample counts as found when private_email is among the categories. The answer then lists
  // them all in the order given, not just that one.
  answer_with(ModelCheckResult{{"account_number", "private_email", "private_phone"}, {}});
  EXPECT_EQ(test_with(config_text(true)), R"({"categories":["account_number","private_email","private_phone"]})");
  ASSERT_EQ(calls().size(), 1u);
  // A copy, because calls() returns a temporary vector that is gone at the end of the statement.
  const CheckCall call = calls()[0];
  EXPECT_TRUE(call.settings.model_enabled);
  EXPECT_EQ(call.text, kPrivacyModelSampleText);
  EXPECT_NE(call.text.find("@example.com"), std::string::npos);
  EXPECT_FALSE(call.had_cancel);

  answer_with(ModelCheckResult{{"private_email"}, {}});
  EXPECT_EQ(test_with(config_text(true)), R"({"categories":["private_email"]})");
}

TEST_F(ModelTestCommandTest, CheckOutcomesWithoutTheSampleBecomeCodes) {
  struct Case {
    Result<ModelCheckResult> result;
    const char* answer;
  };
  // Error codes from the check pass through unchanged. The other three results succeed but lack
  // private_email; the last, with one letter more, shows that the whole name is compared, not its
  // beginning.
  const std::vector<Case> cases = {
      {err(std::string("privacy_model_disabled")), "error: privacy_model_disabled"},
      {err(std::string("privacy_model_not_ready")), "error: privacy_model_not_ready"},
      {ModelCheckResult{{"private_phone", "private_url"}, {}}, "error: privacy_model_sample_not_detected"},
      {ModelCheckResult{}, "error: privacy_model_sample_not_detected"},
      {ModelCheckResult{{"private_emails"}, {}}, "error: privacy_model_sample_not_detected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    answer_with(c.result);
    EXPECT_EQ(test_with(config_text(false)), c.answer);
  }
  // The config reached the check as given: the check, not the command, refuses a disabled model.
  ASSERT_EQ(calls().size(), cases.size());
  EXPECT_FALSE(calls()[0].settings.model_enabled);
}

TEST_F(ModelTestCommandTest, AFailedCheckTaskIsUnavailable) {
  commands_internal::set_model_checker([](const PrivacyManagementSettings&, std::string_view, const CancelFlag*,
                                          const ModelCheckProgress&) -> Result<ModelCheckResult> {
    // The exception must end as an error code in the answer, and its own message must not show
    // there.
    throw std::runtime_error("worker exploded");
  });
  EXPECT_EQ(test_with(config_text(true)), "error: privacy_model_unavailable");
}

TEST_F(ModelTestCommandTest, AMissingOrUnreadableConfigNeverReachesTheCheck) {
  answer_with(ModelCheckResult{{"private_email"}, {}});
  // Absent, null, a string in place of an object, and an object whose flag has the wrong type:
  // each fails while the arguments are decoded, with an answer that names both the argument and
  // the command.
  for (const char* args : {"{}", R"({"config":null})", R"({"config":"full"})", R"({"config":{"model_enabled":"yes"}})"}) {
    SCOPED_TRACE(args);
    const std::string answer = test_with(args);
    EXPECT_NE(answer.find("`config`"), std::string::npos) << answer;
    EXPECT_NE(answer.find("privacy_management_test_model"), std::string::npos) << answer;
  }
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace tova::privacy_model
