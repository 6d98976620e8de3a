// Pause, resume and cancel of a device transfer as the hub answers them, and the progress poll
// that merges the hub's receipts and moves a "receiving" transfer on; the two control commands.
#include "lan_sync/commands.h"
#include "lan_sync/files/jobs/transfer_progress.h"

#include <gtest/gtest.h>

#include "commands/command_dispatcher.h"
#include "commands/managed_state.h"
#include "core/runtime.h"
#include "jobs_fixture.h"
#include "lan_sync/codes.h"
#include "lan_sync/files/jobs/control_commands.h"
#include "lan_sync/files/staging.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/session/session_fixture.h"
#include "lan_sync/status/lan_status.h"
#include "support/dispatch.h"

namespace tova::lan_sync::jobs_test {
namespace {

// Leaves the error absent unless one is given, so a plain receipt compares equal only to another
// that carries no error.
FileReceipt receipt(const std::string& peer, std::uint64_t bytes, bool complete,
                    std::optional<std::string> error = std::nullopt) {
  return FileReceipt{peer, bytes, complete, std::move(error)};
}

// Scripts a hub that knows only the control message. The fields below are read at each request, so
// a test can change the hub's mind between two calls. A refusal code wins over everything else,
// then a cancel, then the pause that was asked for.
class ControlTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    start_member();
    host_.answer = [this](const Request& request) -> Result<Response> {
      if (const auto* control = std::get_if<Request::FileControl>(&request.message)) {
        if (host_error_) {
          // A refusal is a delivered response that carries an error code, not a failed Result. It
          // takes the path of a hub that was reached and said no, unlike the last line of this
          // answer, which makes the request itself fail.
          Response refused;
          refused.peer_id = kMember;
          refused.error = *host_error_;
          return refused;
        }
        // Pause and cancel are never both reported. A pause asked while host_cancelled_ is set
        // comes back as paused false, cancelled true.
        return file_answer(FileReply{0, {}, control->paused && !control->cancelled && !host_cancelled_,
                                     control->cancelled || host_cancelled_, {}});
      }
      return err(std::string("unexpected request"));
    };
  }
  // When set, every control is refused with this code.
  std::optional<std::string> host_error_;
  bool host_cancelled_ = false;  // the hub answers every control with "cancelled"
};

// The answer has to land in two places, the control's atomic flag and the table entry, so both are
// checked after each call.
TEST_F(ControlTest, PauseAndResumeFollowTheHubsAnswer) {
  ASSERT_TRUE(control_lan_file_transfer(*session_, "p1", true, false).ok());
  ASSERT_EQ(host_.count(), 1u);
  const auto& sent = std::get<Request::FileControl>(host_.requests[0].message);
  EXPECT_EQ(sent.peer_id, kMember);
  EXPECT_EQ(sent.key, key("p1"));
  EXPECT_TRUE(sent.paused);
  EXPECT_FALSE(sent.cancelled);
  EXPECT_TRUE(control("p1")->paused.load());
  EXPECT_TRUE(entry("p1").paused);

  ASSERT_TRUE(control_lan_file_transfer(*session_, "p1", false, false).ok());
  EXPECT_FALSE(control("p1")->paused.load());
  EXPECT_FALSE(entry("p1").paused);
  EXPECT_EQ(entry("p1").phase, "") << "pausing does not start anything";
}

// No entry is made beforehand, so the cancel itself has to leave one behind. The request counts
// then show who decides: the pause is turned down locally and the count stays at 1, while the
// second cancel goes to the hub and makes it 2.
TEST_F(ControlTest, CancelOfAnUnknownIdCreatesItCancelled) {
  ASSERT_TRUE(control_lan_file_transfer(*session_, "c1", false, true).ok());
  EXPECT_EQ(host_.count(), 1u);
  EXPECT_EQ(entry("c1").phase, kTransferPhaseCancelled);
  EXPECT_FALSE(entry("c1").error);
  EXPECT_TRUE(control("c1")->cancelled.load());

  // Pausing now is refused here; cancelling again is asked again.
  auto paused = control_lan_file_transfer(*session_, "c1", true, false);
  ASSERT_FALSE(paused.ok());
  EXPECT_EQ(paused.error(), kSyncTransferCancelled);
  EXPECT_EQ(host_.count(), 1u);
  ASSERT_TRUE(control_lan_file_transfer(*session_, "c1", false, true).ok());
  EXPECT_EQ(host_.count(), 2u);
}

// The call returns an error although it changes the state: the pause did not happen, but the hub's
// cancel did. The entry starts with an error so that clearing it on cancel can be seen.
TEST_F(ControlTest, APauseTheHubAnswersCancelledCancelsHere) {
  host_cancelled_ = true;
  edit_entry("p1", [](TransferEntry& e) {
    e.phase = "receiving";
    e.error = "SYNC_TIMEOUT";
  });
  auto result = control_lan_file_transfer(*session_, "p1", true, false);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kSyncTransferCancelled);
  EXPECT_EQ(entry("p1").phase, kTransferPhaseCancelled);
  EXPECT_FALSE(entry("p1").paused);
  EXPECT_FALSE(entry("p1").error);
  EXPECT_TRUE(control("p1")->cancelled.load());
  EXPECT_FALSE(control("p1")->paused.load());
}

TEST_F(ControlTest, ACompleteTransferAndAHubRefusalChangeNothing) {
  edit_entry("done", [](TransferEntry& e) { e.phase = "complete"; });
  // Cancelling a finished transfer succeeds without a request to the hub, and neither its phase
  // nor its cancelled flag moves.
  ASSERT_TRUE(control_lan_file_transfer(*session_, "done", false, true).ok());
  EXPECT_EQ(host_.count(), 0u);
  EXPECT_EQ(entry("done").phase, kTransferPhaseComplete);
  EXPECT_FALSE(control("done")->cancelled.load());

  host_error_ = std::string(kSyncInvalidPeer);
  edit_entry("r", [](TransferEntry& e) { e.phase = "receiving"; });
  // The first round asks for a pause (true, false), the second for a cancel (false, true). Local
  // state may change only after the hub agrees, so both rounds must leave entry and flags as they
  // were.
  for (const bool cancel : {false, true}) {
    auto refused = control_lan_file_transfer(*session_, "r", !cancel, cancel);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kSyncInvalidPeer);
    EXPECT_EQ(entry("r").phase, kTransferPhaseReceiving);
    EXPECT_FALSE(entry("r").paused);
    EXPECT_FALSE(control("r")->cancelled.load());
    EXPECT_FALSE(control("r")->paused.load());
  }
}

// The result follows the reply's order and peers. kB keeps 300 over the reply's 200 but takes its
// new error; kA is already complete, so it keeps 500 and the late error is dropped; kHost is new
// and is taken as it came. A known peer absent from the reply disappears, which is why an empty
// reply yields an empty list.
TEST(TransferReceiptMerge, KeepsCompletionAndTheLargerByteCount) {
  const std::vector<FileReceipt> known = {receipt(kA, 500, true), receipt(kB, 300, false)};
  const std::vector<FileReceipt> reply = {receipt(kB, 200, false, "SYNC_TIMEOUT"),
                                          receipt(kA, 100, false, "SYNC_IO_FAILED"), receipt(kHost, 7, false)};
  EXPECT_EQ(merge_transfer_receipts(known, reply),
            (std::vector<FileReceipt>{receipt(kB, 300, false, "SYNC_TIMEOUT"), receipt(kA, 500, true),
                                      receipt(kHost, 7, false)}));
  EXPECT_TRUE(merge_transfer_receipts(known, {}).empty());
}

// Scripts a hub that expects only status queries and answers each with status_. Tests fill the
// table through receiving(), set the answer, poll, and then compare the returned progress with the
// stored entry.
class ProgressTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    start_member();
    host_.answer = [this](const Request& request) -> Result<Response> {
      EXPECT_TRUE(std::holds_alternative<Request::FileStatus>(request.message));
      // Runs while the poll is waiting for its answer, and before status_ is read, so a test can
      // change the table in the middle of a query.
      if (during_query_) during_query_();
      // An error here is a failed query, not a refusal sent by the hub.
      if (!status_) return err(status_.error());
      return file_answer(*status_);
    };
  }
  // A receiving entry with a receipt per target, as the hand-over leaves it.
  void receiving(const std::string& id, std::vector<FileReceipt> receipts = {receipt(kB, 0, false),
                                                                             receipt(kHost, 0, false)}) {
    edit_entry(id, [&](TransferEntry& e) {
      e.phase = "receiving";
      e.file_name = "f.txt";
      e.file_size = 10;
      // The overlap test raises this number to stand for a restart.
      e.attempt = 1;
      e.receipts = receipts;
    });
  }
  // What the next query returns, either a reply or the error it fails with.
  Result<FileReply> status_ = FileReply{};
  std::function<void()> during_query_;
};

// An unknown id gives success with an empty value and adds no entry. The request count at the end
// covers both polls, so neither of them asked the hub.
TEST_F(ProgressTest, AnUnknownIdIsNothingAndOtherPhasesAreNotAsked) {
  auto unknown = poll_transfer_progress(*session_, "nope");
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
  EXPECT_TRUE(table().entries.empty());

  edit_entry("p", [](TransferEntry& e) {
    e.phase = "preparing";
    e.file_name = "big.iso";
    e.file_size = 100;
    e.prepared_bytes = 40;
    e.upload_required = true;
  });
  auto preparing = poll_transfer_progress(*session_, "p");
  ASSERT_TRUE(preparing.ok() && *preparing);
  EXPECT_EQ(**preparing, (LanFileTransferProgress{"preparing", "big.iso", 100, 40, 0, true, {}, false, std::nullopt}));
  EXPECT_EQ(host_.count(), 0u);
}

// A cancel from the hub wins even when a target is complete. An error fails the transfer although
// the other target finished, and with several errors the first in the reply is kept. Completion
// needs every receipt complete, and an empty list does not count as that: the transfer stays
// receiving.
TEST_F(ProgressTest, TheHubsReceiptsMoveAReceivingTransferOn) {
  struct Case {
    const char* name;
    std::vector<FileReceipt> receipts;
    bool cancelled;
    std::string_view phase;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"one complete, one with an error", {receipt(kB, 10, true), receipt(kHost, 4, false, "SYNC_DISK_FULL")}, false,
       kTransferPhaseFailed, "SYNC_DISK_FULL"},
      {"errors: the first in the reply's order",
       {receipt(kHost, 4, false, "SYNC_DISK_FULL"), receipt(kB, 1, false, "SYNC_TIMEOUT")}, false,
       kTransferPhaseFailed, "SYNC_DISK_FULL"},
      {"both complete", {receipt(kB, 10, true), receipt(kHost, 10, true)}, false, kTransferPhaseComplete,
       std::nullopt},
      {"one still running", {receipt(kB, 10, true), receipt(kHost, 3, false)}, false, kTransferPhaseReceiving,
       std::nullopt},
      {"cancelled by the hub", {receipt(kB, 10, true), receipt(kHost, 3, false)}, true, kTransferPhaseCancelled,
       std::nullopt},
      {"no receipts yet", {}, false, kTransferPhaseReceiving, std::nullopt},
  };
  for (const Case& c : cases) {
    // receiving() does not reset an entry's error, so each case starts from an empty table to keep
    // one case's failure out of the next.
    table().entries.clear();
    receiving("r");
    // Paused beforehand so that clearing it is visible. The reply below says paused false, yet an
    // entry that is still receiving keeps its pause: the poll does not take that flag from the
    // hub.
    edit_entry("r", [](TransferEntry& e) { e.paused = true; });
    status_ = FileReply{0, c.receipts, false, c.cancelled, {}};
    auto polled = poll_transfer_progress(*session_, "r");
    ASSERT_TRUE(polled.ok() && *polled) << c.name;
    EXPECT_EQ((*polled)->phase, c.phase) << c.name;
    EXPECT_EQ((*polled)->error, c.error) << c.name;
    // The starting receipts are incomplete at 0 bytes, so merging leaves the reply's receipts
    // unchanged.
    EXPECT_EQ((*polled)->receipts, c.receipts) << c.name;
    EXPECT_EQ(entry("r").phase, c.phase) << c.name;
    const bool settled_paused = c.phase == kTransferPhaseReceiving || c.phase == kTransferPhaseFailed;
    EXPECT_EQ(entry("r").paused, settled_paused) << c.name << ": only complete and cancelled clear the pause";
  }
}

// The phase is judged from the merged receipts, not from the raw reply. kB's SYNC_TIMEOUT would
// otherwise fail the transfer, but its receipt was already complete and the error is dropped.
// kHost keeps 6 bytes over the reply's 3.
TEST_F(ProgressTest, ACompleteReceiptStaysCompleteAndBytesNeverGoDown) {
  receiving("r", {receipt(kB, 10, true), receipt(kHost, 6, false)});
  status_ = FileReply{0, {receipt(kB, 2, false, "SYNC_TIMEOUT"), receipt(kHost, 3, false)}, false, false, {}};
  auto polled = poll_transfer_progress(*session_, "r");
  ASSERT_TRUE(polled.ok() && *polled);
  EXPECT_EQ((*polled)->receipts, (std::vector<FileReceipt>{receipt(kB, 10, true), receipt(kHost, 6, false)}));
  EXPECT_EQ((*polled)->phase, kTransferPhaseReceiving);
}

// The caller gets a successful poll whose progress says failed; the query's error code becomes the
// transfer's error and the entry stays failed.
TEST_F(ProgressTest, AFailedQueryFailsTheTransferButNotThePoll) {
  receiving("r");
  status_ = err(std::string(kSyncConnectionClosed));
  auto polled = poll_transfer_progress(*session_, "r");
  ASSERT_TRUE(polled.ok() && *polled);
  EXPECT_EQ((*polled)->phase, kTransferPhaseFailed);
  EXPECT_EQ((*polled)->error, std::string(kSyncConnectionClosed));
  EXPECT_EQ(entry("r").phase, kTransferPhaseFailed);
}

// The reply belongs to attempt 1, but by the time it arrives the entry is at attempt 2 with fresh
// receipts. Applying it would mark the new attempt complete with nothing received, so it is
// dropped and the new attempt's state is returned.
TEST_F(ProgressTest, APollOverlappingARestartLeavesTheNewAttempt) {
  receiving("r");
  status_ = FileReply{0, {receipt(kB, 10, true), receipt(kHost, 10, true)}, false, false, {}};
  during_query_ = [&] {
    edit_entry("r", [](TransferEntry& e) {
      e.attempt = 2;
      e.receipts = {receipt(kB, 0, false), receipt(kHost, 0, false)};
    });
  };
  auto polled = poll_transfer_progress(*session_, "r");
  ASSERT_TRUE(polled.ok() && *polled);
  EXPECT_EQ((*polled)->phase, kTransferPhaseReceiving);
  EXPECT_EQ(entry("r").receipts, (std::vector<FileReceipt>{receipt(kB, 0, false), receipt(kHost, 0, false)}));

  // The entry vanishing meanwhile is reported.
  during_query_ = [&] { table().entries.erase("r"); };
  auto vanished = poll_transfer_progress(*session_, "r");
  ASSERT_FALSE(vanished.ok());
  EXPECT_EQ(vanished.error(), kSyncFileNotReady);
}

TEST_F(ProgressTest, ACompleteTransferGivesItsStagedCopyBack) {
  const std::string path = write_source("s.txt", "staged bytes");
  // The copy is staged under the transfer's own key, and the entry below refers to it through
  // prepared_change.
  auto staged = prepare_transfer_file(*tables_, path, "s.txt", {}, {}, key("r"));
  ASSERT_TRUE(staged.ok()) << staged.error();
  receiving("r");
  edit_entry("r", [&](TransferEntry& e) {
    e.prepared_change = SyncChange{};
    e.prepared_change->file = *staged;
  });
  // Checked first, so that its absence after the poll shows the completion released it.
  ASSERT_TRUE(spool_holds("r", *staged));
  // Both targets report 12 bytes, the length of "staged bytes".
  status_ = FileReply{0, {receipt(kB, 12, true), receipt(kHost, 12, true)}, false, false, {}};
  auto polled = poll_transfer_progress(*session_, "r");
  ASSERT_TRUE(polled.ok() && *polled);
  EXPECT_EQ((*polled)->phase, kTransferPhaseComplete);
  EXPECT_FALSE(spool_holds("r", *staged));
}

// The two commands through the dispatcher.
class ControlCommandsTest : public JobsTest {
 protected:
  // The state starts without a session, which the first command call relies on. lan_ is shared
  // with the registry, so a test can put a session in later and the commands see it.
  void SetUp() override {
    JobsTest::SetUp();
    lan_ = new_lan_sync_state(scratch_.path() / "config", "Desk", test_session_steps());
    states_.manage<LanSyncState>(lan_);
    register_lan_transfer_control_commands(registry_);
  }
  void TearDown() override {
    // The runtime is stopped before the base fixture is torn down, so no command is left running
    // on parts that are going away.
    runtime_.shutdown();
    JobsTest::TearDown();
  }
  // Flattens the outcome into one string, so a test compares success and error codes alike.
  std::string call(const std::string& name, const std::string& args) {
    Dispatcher dispatcher(registry_, states_, runtime_);
    auto r = tova::testing::call_and_wait(dispatcher, name, CallBody(json::parse(args).value()));
    return r ? "ok: " + json::to_compact(r.value()) : "error: " + r.error().text();
  }

  std::shared_ptr<LanSyncState> lan_;
  StateRegistry states_;
  CommandRegistry registry_;
  Runtime runtime_{2};
};

TEST_F(ControlCommandsTest, CheckTheSessionThenControl) {
  const std::string pause = R"({"localPeerId":")" + kMember + R"(","requestId":"q1","paused":true})";
  const std::string cancel = R"({"localPeerId":")" + kMember + R"(","requestId":"q1"})";
  EXPECT_EQ(call("set_lan_file_transfer_paused", pause), "error: SYNC_NOT_RUNNING");

  start_member();
  host_.answer = [](const Request& request) -> Result<Response> {
    const auto& control = std::get<Request::FileControl>(request.message);
    return file_answer(FileReply{0, {}, control.paused, control.cancelled, {}});
  };
  // Puts the fixture's session into the state by hand: the handle, the local peer id the arguments
  // are checked against, and the transfer jobs.
  lan_->session->handle = std::make_shared<session_testing::FakeSessionHandle>(session_);
  lan_->status->status.local_peer_id = kMember;
  publish_file_transfer_jobs(*lan_, session_);

  EXPECT_EQ(call("set_lan_file_transfer_paused", pause), "ok: null");
  EXPECT_TRUE(control("q1")->paused.load());
  EXPECT_EQ(call("cancel_lan_file_transfer", cancel), "ok: null");
  EXPECT_EQ(entry("q1").phase, kTransferPhaseCancelled);
  EXPECT_EQ(call("set_lan_file_transfer_paused", pause), "error: SYNC_TRANSFER_CANCELLED");
  EXPECT_EQ(call("cancel_lan_file_transfer", R"({"localPeerId":"other","requestId":"q1"})"),
            "error: SYNC_SESSION_EXPIRED");
  EXPECT_EQ(call("cancel_lan_file_transfer", R"({"localPeerId":")" + kMember + R"(","requestId":"bad id"})"),
            "error: SYNC_INVALID_DATA");
  // Only the first accepted pause and the cancel reached the hub. The pause after the cancel, the
  // foreign peer id and the id with a space were all turned down before a request was sent.
  EXPECT_EQ(host_.count(), 2u);
}

}  // namespace
}  // namespace tova::lan_sync::jobs_test
