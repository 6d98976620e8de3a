/*
 * Checks collect_lan_sync_status directly and then through the get_lan_sync_status command. While
 * a session runs, the answer is the shared status plus that session's incoming files, its number
 * and, if asked for, whether transfers are active; otherwise it equals the shared status. The
 * second flag loads the sending rule again after a failed load, and a success there changes the
 * shared status too. The tests set the shared records under their own locks first and then compare
 * the collected copy with them.
 */
#include "lan_sync/session/status_command.h"

#include <gtest/gtest.h>

#include "lan_sync/session/session_fixture.h"
#include "lan_sync/session/stop.h"
#include "lan_sync/status/sending_rules.h"

namespace tova::lan_sync::session_testing {
namespace {

// The same arguments give an equal entry, so a test can compare a collected status with a freshly
// built one. The id follows from the sequence: 2 gives "file-2".
IncomingFileEntry incoming_file(std::uint64_t sequence, std::string name) {
  IncomingFileEntry entry;
  entry.id = "file-" + std::to_string(sequence);
  entry.status.sequence = sequence;
  entry.status.peer_id = kHostPeer;
  entry.status.peer_name = "Laptop";
  entry.status.name = std::move(name);
  entry.status.size = 100;
  entry.status.bytes = 40;
  entry.status.phase = "receiving";
  return entry;
}

class StatusCommandTest : public LanCommandTest {
 protected:
  // Sets up what a failed load leaves behind: the fallback rule in force and the code in the
  // status. The code can be replaced to try errors that a retry must ignore.
  void mark_rule_load_failed(std::string error = "SYNC_SENDING_LOAD_FAILED") {
    PoisonLock lock(lan_->status->mutex);
    lan_->status->status.scope.selection = fallback_selection_rule();
    lan_->status->status.error = std::move(error);
  }
  // Has to differ from the fallback rule, or the retry test could not tell a loaded rule from an
  // unloaded one.
  static SelectionRule stored_rule() {
    SelectionRule rule = default_selection_rule();
    rule.pins = true;
    rule.include_existing = true;
    return rule;
  }
};

TEST_F(StatusCommandTest, RunningSessionAddsItsFilesAndNumber) {
  auto handle = run_session(kLanStateConnected);
  LanSessionShared& shared = *handle->shared();
  {
    // The file list and the transfer count have separate locks, so each is set in a block of its
    // own.
    PoisonLock lock(shared.file_mutex);
    // Sequence 2 stands before 1 on purpose: sorting by sequence would change the order and be
    // noticed.
    shared.incoming_files = {incoming_file(2, "b.pdf"), incoming_file(1, "a.txt")};
  }
  {
    PoisonLock lock(shared.transfer_mutex);
    shared.active_transfers = 1;
  }
  const LanSyncStatus plain = collect_lan_sync_status(*lan_, false, false);
  ASSERT_EQ(plain.incoming_files.size(), 2u);
  // List order, front to back.
  EXPECT_EQ(plain.incoming_files[0].name, "b.pdf");
  EXPECT_EQ(plain.incoming_files[1], incoming_file(1, "a.txt").status);
  EXPECT_EQ(plain.file_session, shared.session_number);
  // Without the inspect flag the field stays unset instead of false. With it, a count of 1 gives
  // true and a count of 0 gives false.
  EXPECT_FALSE(plain.active_file_transfers);
  // The shared record itself keeps an empty list.
  EXPECT_TRUE(status().incoming_files.empty());

  const LanSyncStatus inspected = collect_lan_sync_status(*lan_, true, false);
  EXPECT_EQ(inspected.active_file_transfers, true);
  {
    PoisonLock lock(shared.transfer_mutex);
    shared.active_transfers = 0;
  }
  EXPECT_EQ(collect_lan_sync_status(*lan_, true, false).active_file_transfers, false);
}

TEST_F(StatusCommandTest, WithoutTheRunningSessionOnlyThePlainSnapshot) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"never started", [] {}},
      {"after a stop", [this] {
         run_session();
         ASSERT_TRUE(stop_lan_session(*lan_));
       }},
      {"stopping", [this] { run_session()->set_stop_flag(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reset comes before the arranging, so each case starts from a fresh fixture, the first
    // one included.
    TearDown();
    SetUp();
    c.arrange();
    const LanSyncStatus collected = collect_lan_sync_status(*lan_, true, false);
    EXPECT_EQ(collected, status());
    // Unset fields must be left out of the JSON altogether, not written as null, so the text is
    // searched for their names.
    const std::string text = serialize_lan_sync_status(collected);
    for (const char* key : {"incomingFiles", "fileSession", "activeFileTransfers"})
      EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
}

TEST_F(StatusCommandTest, RetryLoadsTheRuleOnlyAfterItsOwnFailure) {
  // One write serves all four cases, because the scratch folder outlives the resets in the loop.
  ASSERT_TRUE(write_sending_rules_in(config_.path(), stored_rule()));
  struct Case {
    const char* what;
    std::optional<std::string> error;
    bool retry;
    bool loaded;
  };
  // Only the retry flag together with the exact code leads to a load. A longer text that merely
  // begins with the code does not count, and a foreign error is neither cleared nor replaced.
  const std::vector<Case> cases = {
      {"load failed, retry", "SYNC_SENDING_LOAD_FAILED", true, true},
      {"load failed, no retry", "SYNC_SENDING_LOAD_FAILED", false, false},
      {"another error", "SYNC_NETWORK_ERROR", true, false},
      {"the code with more text", "SYNC_SENDING_LOAD_FAILED: x", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    mark_rule_load_failed(*c.error);
    const LanSyncStatus collected = collect_lan_sync_status(*lan_, false, c.retry);
    EXPECT_EQ(collected.scope.selection, c.loaded ? stored_rule() : fallback_selection_rule());
    EXPECT_EQ(collected.error, c.loaded ? std::nullopt : c.error);
    // Later snapshots show the same.
    EXPECT_EQ(status().scope.selection, collected.scope.selection);
    EXPECT_EQ(status().error, collected.error);
  }
  EXPECT_TRUE(sent_events().empty());
}

TEST_F(StatusCommandTest, RetryStillUnreadableKeepsTheFailure) {
  // A folder in the file's place makes the second load fail as well.
  std::filesystem::create_directory(config_.path() / kSendingRulesFileName);
  mark_rule_load_failed();
  // A poisoned control lock is taken over: reading never fails.
  lan_->control->mark_poisoned();
  const LanSyncStatus collected = collect_lan_sync_status(*lan_, false, true);
  EXPECT_EQ(collected.error, "SYNC_SENDING_LOAD_FAILED");
  EXPECT_EQ(collected.scope.selection, fallback_selection_rule());
}

TEST_F(StatusCommandTest, CommandReadsBothFlagsAsOptionalBooleans) {
  start_commands(register_lan_status_commands);
  auto handle = run_session();
  // Absent and null both mean false: the session's number is there, but the transfer field is not.
  for (const std::string args : {"{}", R"({"inspectFileActivity":null,"retrySending":null})"}) {
    auto answer = call("get_lan_sync_status", args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(json::to_compact(*answer->get("fileSession")), std::to_string(handle->shared()->session_number));
    EXPECT_EQ(answer->get("activeFileTransfers"), nullptr);
  }
  auto inspected = call("get_lan_sync_status", R"({"inspectFileActivity":true})");
  ASSERT_TRUE(inspected);
  // No transfer is active, so the field is present and false, unlike in the calls above, where it
  // is absent.
  EXPECT_FALSE(inspected->get("activeFileTransfers")->as_bool());
  // The number 1 and the text "true" are refused as arguments, not converted to a boolean.
  for (const std::string args : {R"({"inspectFileActivity":1})", R"({"retrySending":"true"})"}) {
    EXPECT_NE(refusal("get_lan_sync_status", args).find("invalid args"), std::string::npos) << args;
  }
}

}  // namespace
}  // namespace tova::lan_sync::session_testing
