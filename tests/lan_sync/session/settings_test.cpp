/*
 * Calls update_lan_session_settings against a fake session handle and a scratch config folder, and
 * looks at three things: the answer, the commands the session received, and the rule file. With a
 * running session the change is handed over as a command and the session's reply decides; without
 * one only a pure rule change goes through, straight to the file and the status. Argument checks
 * come before the locks, and the file is written after the session has agreed. Tests with several
 * cases in one body call TearDown and SetUp by hand, because a poisoned lock or a used session
 * would carry over into the next case.
 */
#include "lan_sync/session/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "lan_sync/session/session_fixture.h"
#include "lan_sync/status/sending_rules.h"

namespace tova::lan_sync::session_testing {
namespace {

using namespace std::chrono_literals;

// Starts from the default rule and sets two fields; the tests compare the whole rule after its way
// through the file and the status, so a field lost on the way shows up.
SelectionRule favourites_rule() {
  SelectionRule rule = default_selection_rule();
  rule.favorites = true;
  rule.include_existing = true;
  return rule;
}

// Sets the rule and leaves the rest of the patch unset. That matters without a session: a patch
// that also changes a switch is refused there.
ScopePatch rule_patch(const SelectionRule& rule) {
  ScopePatch patch;
  patch.selection = rule;
  return patch;
}

class SettingsTest : public LanSessionTest {
 protected:
  // Lies in the folder that the tests also give to load_sending_rules_in, so the existence checks
  // and the reads look at the same file.
  std::filesystem::path rules_file() const { return config_.path() / kSendingRulesFileName; }
  // A folder in the file's place: every write of the rule fails.
  void block_rules_file() { std::filesystem::create_directory(rules_file()); }
};

TEST_F(SettingsTest, RefusalsBeforeAnyLockOrSession) {
  SelectionRule too_many_tags = default_selection_rule();
  too_many_tags.tags_enabled = true;
  // Makes t0 to t32, which is 33 different names, so the refusal cannot be put down to a
  // duplicate.
  for (int i = 0; i < 33; ++i) too_many_tags.tag_names.push_back("t" + std::to_string(i));
  struct Case {
    const char* what;
    std::optional<std::uint32_t> interval;
    std::optional<ScopePatch> patch;
    std::string expected;
  };
  // The refused intervals 4 and 7 lie between the allowed 3, 5 and 10, so a mere range check would
  // let them through; 0 and 30 lie outside on either side.
  const std::vector<Case> cases = {
      {"33 tag names", std::nullopt, rule_patch(too_many_tags), "SYNC_INVALID_DATA"},
      {"interval 0", 0u, std::nullopt, "SYNC_INVALID_INTERVAL"},
      {"interval 4", 4u, std::nullopt, "SYNC_INVALID_INTERVAL"},
      {"interval 7", 7u, std::nullopt, "SYNC_INVALID_INTERVAL"},
      {"interval 30", 30u, std::nullopt, "SYNC_INVALID_INTERVAL"},
  };
  for (bool with_session : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (with_session ? " with a session" : " without a session"));
      std::shared_ptr<FakeSessionHandle> handle;
      if (with_session) handle = run_session();
      // A poisoned control lock would answer otherwise: the checks come first.
      lan_->control->mark_poisoned();
      // Poisoned control would give SYNC_STATE_UNAVAILABLE, so getting the case's own code proves
      // that the arguments were looked at first.
      auto updated = update_lan_session_settings(*lan_, c.interval, c.patch);
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error(), c.expected);
      if (handle) EXPECT_TRUE(handle->intervals.empty());
      // The lock stays poisoned, and googletest rebuilds the fixture only between tests, so each
      // case has to rebuild it here.
      TearDown();
      SetUp();
    }
  }
}

TEST_F(SettingsTest, AllowedIntervalsReachTheSession) {
  for (std::uint32_t seconds : {3u, 5u, 10u}) {
    SCOPED_TRACE(seconds);
    auto handle = run_session();
    // Plays the session's part: it puts the new interval into the shared status and only then
    // replies. The inner block gives the status lock back before the reply goes out.
    handle->on_settings = [&](SessionSettingsCommand& command) {
      {
        PoisonLock lock(lan_->status->mutex);
        lan_->status->status.interval_seconds = *command.interval_seconds;
      }
      command.reply.send(ok_status());
    };
    auto updated = update_lan_session_settings(*lan_, seconds, std::nullopt);
    ASSERT_TRUE(updated) << updated.error();
    // The snapshot is taken after the session's answer.
    EXPECT_EQ(updated->interval_seconds, seconds);
    // One command adds an entry to both intervals and patches, so an interval sent alone leaves an
    // empty patch at the same index.
    ASSERT_EQ(handle->intervals.size(), 1u);
    EXPECT_EQ(handle->intervals[0], seconds);
    EXPECT_FALSE(handle->patches[0]);
    EXPECT_FALSE(std::filesystem::exists(rules_file()));
  }
}

TEST_F(SettingsTest, WithoutSessionOnlyARuleChangeIsStored) {
  {
    // An earlier load failure is still on show; storing a new rule has to clear it from the status
    // as well.
    PoisonLock lock(lan_->status->mutex);
    lan_->status->status.error = "SYNC_SENDING_LOAD_FAILED";
  }
  ScopePatch patch = rule_patch(favourites_rule());
  patch.images = true;  // the current value: still only the rule changes
  auto updated = update_lan_session_settings(*lan_, std::nullopt, patch);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->scope.selection, favourites_rule());
  EXPECT_FALSE(updated->error);
  EXPECT_EQ(status().scope.selection, favourites_rule());
  // Reads the file back, since the status alone would not show that the rule was saved.
  auto stored = load_sending_rules_in(config_.path());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, favourites_rule());
}

TEST_F(SettingsTest, WithoutSessionAnythingMoreIsNotRunning) {
  // The same rule as in the test above plus one switch that differs from the current status: the
  // patch is refused as a whole, and its rule is not stored on the side.
  ScopePatch flag_changed = rule_patch(favourites_rule());
  flag_changed.files = true;
  ScopePatch flags_only;
  flags_only.images = false;
  struct Case {
    const char* what;
    std::optional<std::uint32_t> interval;
    std::optional<ScopePatch> patch;
  };
  const std::vector<Case> cases = {
      {"a switch changes", std::nullopt, flag_changed},
      {"no rule", std::nullopt, flags_only},
      {"an empty patch", std::nullopt, ScopePatch{}},
      {"an interval", 5u, std::nullopt},
      {"a rule and an interval", 5u, rule_patch(favourites_rule())},
  };
  // The cases share one fixture without a reset; comparing the whole status after each one proves
  // that a refusal leaves nothing behind for the next.
  const LanSyncStatus before = status();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto updated = update_lan_session_settings(*lan_, c.interval, c.patch);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), "SYNC_NOT_RUNNING");
    EXPECT_EQ(status(), before);
    EXPECT_FALSE(std::filesystem::exists(rules_file()));
  }
  // A session that is ending counts as none.
  auto handle = run_session();
  // The handle stays in the slot with only its stop flag set, so looking for an empty slot would
  // not be enough.
  handle->set_stop_flag();
  auto updated = update_lan_session_settings(*lan_, 5u, std::nullopt);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "SYNC_NOT_RUNNING");
  EXPECT_TRUE(handle->intervals.empty());
}

TEST_F(SettingsTest, FailedRuleWriteWithoutSessionKeepsTheStatus) {
  block_rules_file();
  const LanSyncStatus before = status();
  auto updated = update_lan_session_settings(*lan_, std::nullopt, rule_patch(favourites_rule()));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "SYNC_SENDING_SAVE_FAILED");
  // A rule that could not be saved must not appear in the status either, or the two would
  // disagree.
  EXPECT_EQ(status(), before);
}

TEST_F(SettingsTest, SessionAnswersDecideAndTheRuleIsWrittenOnlyAfterSuccess) {
  struct Case {
    const char* what;
    bool closed_channel;
    std::function<void(SessionSettingsCommand&)> answer;
    std::string expected;  // "" for success
  };
  // Keeps the command and its reply end alive beyond the callback, so the update runs into its
  // time limit. The "reply dropped" case lets both go instead and expects the same code.
  std::optional<SessionSettingsCommand> kept;
  const std::vector<Case> cases = {
      {"success", false, [](SessionSettingsCommand& c) { c.reply.send(ok_status()); }, ""},
      {"refused", false, [](SessionSettingsCommand& c) { c.reply.send(err(std::string("SYNC_INVALID_DATA"))); },
       "SYNC_INVALID_DATA"},
      {"no answer in time", false, [&](SessionSettingsCommand& c) { kept.emplace(std::move(c)); }, "SYNC_TIMEOUT"},
      {"reply dropped", false, [](SessionSettingsCommand&) {}, "SYNC_TIMEOUT"},
      {"channel closed", true, nullptr, "SYNC_NOT_RUNNING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The scratch folder outlives the fixture's reset.
    std::filesystem::remove(rules_file());
    auto handle = run_session();
    handle->channel_closed = c.closed_channel;
    handle->on_settings = c.answer;
    const ScopePatch patch = rule_patch(favourites_rule());
    // The explicit limit of 50 ms keeps the unanswered case short.
    auto updated = update_lan_session_settings(*lan_, std::nullopt, patch, 50ms);
    if (c.expected.empty()) {
      ASSERT_TRUE(updated) << updated.error();
      ASSERT_EQ(handle->patches.size(), 1u);
      EXPECT_EQ(handle->patches[0], patch);
      auto stored = load_sending_rules_in(config_.path());
      ASSERT_TRUE(stored);
      EXPECT_EQ(*stored, favourites_rule());
    } else {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error(), c.expected);
      EXPECT_FALSE(std::filesystem::exists(rules_file()));
    }
    // Lets go of the kept command before the fixture is rebuilt, so that no reply end of this
    // round reaches the next.
    kept.reset();
    TearDown();
    SetUp();
  }
}

TEST_F(SettingsTest, SessionPatchWithoutRuleLeavesTheFileAlone) {
  auto handle = run_session();
  handle->on_settings = [](SessionSettingsCommand& c) { c.reply.send(ok_status()); };
  ScopePatch patch;
  patch.files = true;
  auto updated = update_lan_session_settings(*lan_, std::nullopt, patch);
  ASSERT_TRUE(updated) << updated.error();
  ASSERT_EQ(handle->patches.size(), 1u);
  EXPECT_EQ(handle->patches[0], patch);
  // The session accepted the patch, but without a rule in it there is nothing to save.
  EXPECT_FALSE(std::filesystem::exists(rules_file()));
}

TEST_F(SettingsTest, FailedRuleWriteAfterTheSessionAppliedIt) {
  block_rules_file();
  auto handle = run_session();
  handle->on_settings = [](SessionSettingsCommand& c) { c.reply.send(ok_status()); };
  auto updated = update_lan_session_settings(*lan_, std::nullopt, rule_patch(favourites_rule()));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "SYNC_SENDING_SAVE_FAILED");
  // The session already has the rule when the write fails. A count of one also shows that no
  // second command follows to take it back.
  EXPECT_EQ(handle->patches.size(), 1u);
}

TEST_F(SettingsTest, WaitHoldsTheControlLockButNotTheSlot) {
  auto handle = run_session();
  // Carries the command out of the callback, so this thread holds the reply and decides when the
  // waiting update may go on.
  std::promise<SessionSettingsCommand> handed;
  handle->on_settings = [&](SessionSettingsCommand& c) { handed.set_value(std::move(c)); };
  auto waiting = std::async(std::launch::async, [&] { return update_lan_session_settings(*lan_, 10u, std::nullopt); });
  SessionSettingsCommand command = handed.get_future().get();
  // The session answers from its own thread while the update waits.
  std::this_thread::sleep_for(20ms);
  // Both probes run while the update waits on the other thread. A lock that could be taken is
  // given back at once, and the results are checked only after the reply, when the update has
  // ended.
  const bool control_free = lan_->control->try_lock();
  if (control_free) lan_->control->unlock();
  const bool slot_free = lan_->session->mutex.try_lock();
  if (slot_free) lan_->session->mutex.unlock();
  command.reply.send(ok_status());
  auto updated = waiting.get();
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_FALSE(control_free);
  EXPECT_TRUE(slot_free);
}

TEST_F(SettingsTest, PoisonedLocksRefuse) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "control lock" : "session slot");
    // A session runs and 5 is an allowed interval, so the poisoned lock is the one reason left for
    // a refusal.
    auto handle = run_session();
    (which == 0 ? *lan_->control : lan_->session->mutex).mark_poisoned();
    auto updated = update_lan_session_settings(*lan_, 5u, std::nullopt);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), "SYNC_STATE_UNAVAILABLE");
    EXPECT_TRUE(handle->intervals.empty());
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace tova::lan_sync::session_testing
