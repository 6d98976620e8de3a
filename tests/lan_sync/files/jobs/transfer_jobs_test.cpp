// The device-transfer job of a file: reservation and its limits, the first attempt on a host
// (staged once, routed, "receiving"), repeats by request id (busy, changed, complete, a retry
// reusing the staged copy), pause and cancel during the job, a stopping session, a member's
// upload before the hand-over, and records handed to the session loop.
#include "lan_sync/commands.h"
#include "lan_sync/files/jobs/transfer_jobs.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/crypto.h"
#include "jobs_fixture.h"
#include "lan_sync/codes.h"
#include "lan_sync/data/path_ref_seed.h"
#include "lan_sync/files/jobs/transfer_progress.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/session/session_fixture.h"
#include "lan_sync/status/lan_status.h"

namespace tova::lan_sync::jobs_test {
namespace {

// The path doubles as the job's fingerprint, and the order of the targets counts when a request id
// is repeated, so tests that repeat an id must pass the same list in the same order.
TransferRequest path_job(const std::string& id, const std::string& path, std::vector<std::string> targets = {kA, kB}) {
  return TransferRequest{id, DeviceTransferItem{path}, std::move(targets)};
}

TEST_F(JobsTest, ReservationChecksTheIdAndTheTableLimit) {
  start_host();
  // An id of 65 characters is one too long, since 64 are accepted below. The empty id, an
  // underscore and a space are refused as well.
  for (const std::string bad : {std::string(), std::string(65, 'a'), std::string("a_b"), std::string("a b")}) {
    auto reserved = reserve_transfer_slot(table(), bad);
    ASSERT_FALSE(reserved.ok()) << bad;
    EXPECT_EQ(reserved.error(), kSyncInvalidData) << bad;
  }
  // A refused id must not leave an entry behind, or bad requests would use up the table's limit.
  EXPECT_TRUE(table().entries.empty());

  const auto first = control(std::string(64, 'z'));
  EXPECT_EQ(control(std::string(64, 'z')), first) << "one control per request id";
  // With the 64-character id already in the table, the 9,999 ids added here bring it to exactly
  // 10,000 entries, so the next new id is the first one over the limit.
  for (int i = 1; i < 10'000; ++i) table().entries["id-" + std::to_string(i)];
  auto refused = reserve_transfer_slot(table(), "one-more");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kSyncSessionLimit);
  EXPECT_FALSE(table().entries.contains("one-more"));
  // A known id still proceeds and gets its control.
  auto known = reserve_transfer_slot(table(), "id-7");
  // The limit applies to new ids only. This entry was put into the table directly, without a
  // reservation, and still gets a control while the table is full.
  ASSERT_TRUE(known.ok());
  EXPECT_NE(*known, nullptr);
}

TEST_F(JobsTest, HostStagesRoutesAndWaitsForTheTargets) {
  start_host();
  const std::string path = write_source("notes.txt", "hello world");
  ASSERT_TRUE(run_transfer_job(*session_, path_job("r1", path)).ok());

  const TransferEntry done = entry("r1");
  EXPECT_EQ(done.phase, kTransferPhaseReceiving);
  EXPECT_EQ(done.file_name, "notes.txt");
  EXPECT_EQ(done.file_size, 11u);
  EXPECT_EQ(done.prepared_bytes, 11u);
  // The host stages straight into the spool that serves the room, so there is no upload phase and
  // the job goes from staging to routing.
  EXPECT_FALSE(done.upload_required);
  EXPECT_FALSE(done.running);
  EXPECT_EQ(done.attempt, 1u);
  EXPECT_FALSE(done.error);
  // For a path the fingerprint is the path text alone. The content isn't part of it, which is what
  // lets a retry after an edit of the source count as the same request.
  EXPECT_EQ(done.fingerprint, path);
  EXPECT_EQ(done.targets, (std::vector<std::string>{kA, kB}));
  // There is one receipt per target, in target order, and none has progressed yet: the job ends
  // once the change is routed, not when the targets have the file.
  EXPECT_EQ(done.receipts, (std::vector<FileReceipt>{{kA, 0, false, std::nullopt}, {kB, 0, false, std::nullopt}}));
  ASSERT_TRUE(done.prepared_change && done.prepared_change->file);
  const SyncFile& file = *done.prepared_change->file;
  EXPECT_EQ(file, (SyncFile{"notes.txt", 11, sha256_hex_of("hello world")}));
  EXPECT_EQ(done.prepared_change->key, key("r1"));
  EXPECT_EQ(done.prepared_change->record_kind, SyncRecordKind::PathFile);
  EXPECT_TRUE(done.prepared_change->created);
  EXPECT_TRUE(room_->room.routed_transfers.contains(key("r1")));
  // The spool's key joins the transfer key and the content hash, so this also checks that the copy
  // was staged under the hash the change announces.
  EXPECT_TRUE(spool_holds("r1", file));
}

TEST_F(JobsTest, RetryAfterAFailedHandOverReusesTheStagedCopy) {
  start_host();
  const std::string path = write_source("a.txt", "first content");
  // Removing the member directly makes routing fail after staging has succeeded, which leaves a
  // failed entry that still owns a staged copy.
  room_->room.members.erase(kB);  // the hub refuses a target that left
  auto failed = run_transfer_job(*session_, path_job("r1", path));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), kSyncTransferTargetLeft);
  const TransferEntry after_failure = entry("r1");
  EXPECT_EQ(after_failure.phase, kTransferPhaseFailed);
  EXPECT_EQ(after_failure.error, std::string(kSyncTransferTargetLeft));
  EXPECT_FALSE(after_failure.running);
  ASSERT_TRUE(after_failure.prepared_change);

  // The source changes afterwards: the retry sends what was staged, without copying again.
  write_source("a.txt", "something else entirely");
  // The target has to be back before the retry, or the hub would refuse the hand-over again.
  join(kB);
  ASSERT_TRUE(run_transfer_job(*session_, path_job("r1", path)).ok());
  const TransferEntry retried = entry("r1");
  EXPECT_EQ(retried.phase, kTransferPhaseReceiving);
  // The retry keeps the entry and counts up from the first attempt, and the error of that attempt
  // is cleared.
  EXPECT_EQ(retried.attempt, 2u);
  EXPECT_FALSE(retried.error);
  EXPECT_EQ(retried.prepared_change->file, after_failure.prepared_change->file);
  // The source now holds other text under the same path, so the old hash proves that the staged
  // copy was sent and the source wasn't read again.
  EXPECT_EQ(retried.prepared_change->file->sha256, sha256_hex_of("first content"));
}

// Each case plants an entry as an earlier job would have left it, then repeats the id. The verdict
// must come from the entry alone, leaving its phase, attempt count and running flag as they were.
TEST_F(JobsTest, RepeatsOfARequestIdAreJudgedBeforeAnyWork) {
  start_host();
  const std::string path = write_source("a.txt", "abc");
  struct Case {
    const char* name;
    std::function<void(TransferEntry&)> before;
    TransferRequest job;
    std::optional<std::string_view> expected;  // none: success
  };
  // The running case sets no fingerprint or targets, so the busy check has to come before the
  // comparison with the earlier request. In the second case only the order of the targets differs,
  // {kB, kA} against {kA, kB}, and that already counts as changed. A completed transfer repeated
  // with equal values succeeds without doing anything.
  const Case cases[] = {
      {"a running job", [](TransferEntry& e) { e.running = true; e.phase = "preparing"; }, path_job("r", path),
       kSyncTransferBusy},
      {"other targets", [&](TransferEntry& e) { e.fingerprint = path; e.targets = {kB, kA}; }, path_job("r", path),
       kSyncTransferChanged},
      {"another source", [](TransferEntry& e) { e.fingerprint = "/elsewhere.txt"; }, path_job("r", path),
       kSyncTransferChanged},
      {"a record where a path was sent",
       [&](TransferEntry& e) { e.fingerprint = path; },
       TransferRequest{"r", DeviceTransferItem{TransferRecord{TransferRecordKind::Path, "x", std::nullopt}}, {kA, kB}},
       kSyncTransferChanged},
      {"a completed transfer", [&](TransferEntry& e) { e.fingerprint = path; e.targets = {kA, kB}; e.phase = "complete"; },
       path_job("r", path), std::nullopt},
  };
  for (const Case& c : cases) {
    // All cases share the id "r", so the entry of the previous case has to go first.
    table().entries.clear();
    edit_entry("r", c.before);
    const TransferEntry before = entry("r");
    const Status<> result = run_transfer_job(*session_, c.job);
    if (c.expected) {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(result.ok()) << c.name;
    }
    const TransferEntry after = entry("r");
    EXPECT_EQ(after.phase, before.phase) << c.name;
    // A repeat that is turned away here isn't counted as an attempt, unlike the repeat of a
    // cancelled id in the next test.
    EXPECT_EQ(after.attempt, before.attempt) << c.name;
    EXPECT_EQ(after.running, before.running) << c.name;
    EXPECT_FALSE(after.prepared_change) << c.name << ": nothing was staged";
  }
  // Checked once for all cases: none of them, not even the successful repeat, reached the hub.
  EXPECT_TRUE(room_->room.routed_transfers.empty());
}

TEST_F(JobsTest, CancelWhilePausedEndsTheJobAndTheRequestIdStaysCancelled) {
  start_host();
  const std::string path = write_source("a.txt", "abc");
  // Reserving the control before the job exists lets the pause flag be set early. The job then
  // picks up the same control by its request id and waits.
  control("r1")->paused.store(true);
  Status<> result = ok_status();
  std::thread job([&] { result = run_transfer_job(*session_, path_job("r1", path)); });
  // The entry is marked as running before the job waits on the pause, so this is the sign that the
  // worker has got there. The wait is bounded to about ten seconds, 2000 rounds of 5 ms.
  ASSERT_TRUE(eventually([&] { return entry("r1").running; }));
  EXPECT_EQ(entry("r1").phase, kTransferPhasePreparing);
  EXPECT_FALSE(entry("r1").prepared_change) << "a paused job copies nothing";
  // The cancel has to reach a job that is still waiting on its pause. If it didn't, the join below
  // would never return.
  ASSERT_TRUE(control_lan_file_transfer(*session_, "r1", false, true).ok());
  job.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kSyncTransferCancelled);
  EXPECT_EQ(entry("r1").phase, kTransferPhaseCancelled);
  EXPECT_FALSE(entry("r1").running);

  auto again = run_transfer_job(*session_, path_job("r1", path));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kSyncTransferCancelled);
  EXPECT_EQ(entry("r1").phase, kTransferPhaseCancelled);
  // The repeat counts as a second attempt although it is refused at once, because the cancellation
  // is noticed only after the attempt has begun.
  EXPECT_EQ(entry("r1").attempt, 2u);
  EXPECT_TRUE(room_->room.routed_transfers.empty());
}

// Both ways of ending a job early must release the spool. Each pass first fails a hand-over to get
// a staged copy that no target uses, then ends the retry with the cancel flag or the session's
// stop flag.
TEST_F(JobsTest, CancelledOrStoppedJobsGiveTheStagedCopyBack) {
  for (const bool stop : {false, true}) {
    // A new room, session and transfer table for each pass; otherwise the second pass would find
    // "r1" already cancelled by the first.
    start_host();
    const std::string path = write_source("a.txt", "to be given back");
    room_->room.members.erase(kB);
    ASSERT_FALSE(run_transfer_job(*session_, path_job("r1", path)).ok());
    const SyncFile file = *entry("r1").prepared_change->file;
    ASSERT_TRUE(spool_holds("r1", file));
    join(kB);

    if (stop) {
      session_->stop->store(true);
    } else {
      // The flag is set directly instead of through control_lan_file_transfer, so the job itself
      // has to notice it, set the phase and give the copy back.
      control("r1")->cancelled.store(true);
    }
    const Status<> result = run_transfer_job(*session_, path_job("r1", path));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), stop ? kSyncStopped : kSyncTransferCancelled);
    // Only a cancel ends in the cancelled phase. A stopping session counts as a failure, with its
    // own error code.
    EXPECT_EQ(entry("r1").phase, stop ? kTransferPhaseFailed : kTransferPhaseCancelled);
    EXPECT_FALSE(spool_holds("r1", file)) << (stop ? "stopped" : "cancelled");
    // A prepared change in an entry therefore doesn't prove that the staged copy still exists; the
    // spool has to be asked.
    EXPECT_TRUE(entry("r1").prepared_change) << "the entry keeps its change for the UI";
  }
}

TEST_F(JobsTest, MemberUploadsBeforeHandingTheChangeToTheHost) {
  start_member();
  const std::string path = write_source("m.txt", "member bytes");
  // Stays empty if no FileBegin arrives, so the comparison after the job also fails when the
  // upload was skipped.
  std::optional<std::string> phase_during_upload;
  host_.answer = [&](const Request& request) -> Result<Response> {
    if (const auto* begin = std::get_if<Request::FileBegin>(&request.message)) {
      // entry() takes the table's mutex while the job is inside its request, so the job must not
      // hold that mutex when it calls the host, or this would deadlock.
      phase_during_upload = entry("m1").phase;
      // The host already holds the content: nothing is left to write.
      return file_answer(FileReply{begin->file.size, {}, false, false, {}});
    }
    Response response;
    response.peer_id = kMember;
    return response;
  };
  ASSERT_TRUE(run_transfer_job(*session_, path_job("m1", path, {kB})).ok());

  EXPECT_EQ(phase_during_upload, std::string(kTransferPhaseSending));
  // Exactly two requests, the begin and the hand-over. The reply's offset equals the file size, so
  // no chunk is sent between them.
  ASSERT_EQ(host_.count(), 2u);
  const auto* begin = std::get_if<Request::FileBegin>(&host_.requests[0].message);
  ASSERT_NE(begin, nullptr);
  EXPECT_EQ(begin->transfer_key, key("m1"));
  const auto* transfer = std::get_if<Request::Transfer>(&host_.requests[1].message);
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(transfer->peer_id, kMember);
  EXPECT_EQ(transfer->targets, (std::vector<std::string>{kB}));
  EXPECT_EQ(transfer->change.key, key("m1"));
  // The routed change must name the same file that was begun, since the host finds the uploaded
  // bytes by the transfer key and the file.
  EXPECT_EQ(transfer->change.file, begin->file);

  const TransferEntry done = entry("m1");
  EXPECT_TRUE(done.upload_required);
  // "member bytes" is 12 bytes long. None were written in this run, so the count comes from the
  // offset in the host's reply.
  EXPECT_EQ(done.uploaded_bytes, 12u);
  EXPECT_EQ(done.phase, kTransferPhaseReceiving);
}

// Both passes complete the upload and fail at the hand-over. The host's own error is kept word for
// word, while an answer naming another peer is rejected even though it carries no error.
TEST_F(JobsTest, MemberKeepsTheHostsRefusalAndAnAnswerForAnotherPeerIsInvalid) {
  start_member();
  const std::string path = write_source("m.txt", "bytes");
  for (const bool foreign : {false, true}) {
    // The same id is used twice, so the table is cleared to make the second pass a first attempt
    // again.
    table().entries.clear();
    host_.answer = [&](const Request& request) -> Result<Response> {
      if (const auto* begin = std::get_if<Request::FileBegin>(&request.message))
        return file_answer(FileReply{begin->file.size, {}, false, false, {}});
      Response response;
      response.peer_id = foreign ? kB : kMember;
      if (!foreign) response.error = std::string(kSyncQueueFull);
      return response;
    };
    const Status<> result = run_transfer_job(*session_, path_job("m1", path, {kB}));
    const std::string_view expected = foreign ? kSyncInvalidResponse : kSyncQueueFull;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), expected);
    EXPECT_EQ(entry("m1").phase, kTransferPhaseFailed);
    EXPECT_EQ(entry("m1").error, std::string(expected));
    // Receipts appear only once the host has accepted the change, so a refused hand-over leaves
    // none for the targets.
    EXPECT_TRUE(entry("m1").receipts.empty());
  }
}

// Path references read from a real store; the group check is scripted (a group named "Moved"
// no longer matches), and the image check refuses everything, so only a grouped file passes it.
class PathReferenceJobTest : public JobsTest {
 protected:
  // The scripted checks must be in `sources_` before start_host, which copies them into the
  // session; later edits would have no effect. Storage and database path are set after it, because
  // they belong to the session it creates.
  void SetUp() override {
    JobsTest::SetUp();
    sources_.load_group_snapshot = [](Storage&, const TransferRecord& record) -> Result<std::optional<TransferGroup>> {
      if (record.group && record.group->name == "Moved") return err(std::string(kSyncTransferChanged));
      // Hands back the group the record came with. A record without one yields an empty optional,
      // which sends it on to the image check.
      return record.group;
    };
    sources_.check_transfer_image = [](const std::filesystem::path&, std::string_view) -> Status<> {
      return err(std::string(kSyncTransferImageInvalid));
    };
    start_host();
    session_->storage = store_.state();
    auto read = read_storage_state(*store_.state());
    ASSERT_TRUE(read);
    // The job compares this path with the database the store has open, so the two must agree for a
    // reference to be read at all.
    session_->database_path = *(*read)->database_path();
    const auto file = store_.write_file("docs/report.bin", 20);
    // The stored name differs from the file on disk in its capital letter, so the tests can tell
    // that the transfer takes its name from the record.
    store_.insert({"pr1", file.string(), "Report.bin", std::nullopt, std::nullopt, R"({"favoriteAtMs":5})", 1234});
  }
  // `id` is the id of the stored record. The request id is "j1" in every job built here, so tests
  // look up entry("j1") whatever the record.
  static TransferRequest record_job(const std::string& id, std::optional<TransferGroup> group) {
    return TransferRequest{"j1", DeviceTransferItem{TransferRecord{TransferRecordKind::Path, id, std::move(group)}},
                           {kA}};
  }

  path_ref_seed::PathRefStore store_;
};

TEST_F(PathReferenceJobTest, AGroupedReferenceTravelsWithItsGroup) {
  const TransferGroup group{"g-1", "src-1", "Trip", 1, 3, 1700000000000};
  // The scripted image check refuses everything, so success here shows that a grouped file isn't
  // put through it.
  ASSERT_TRUE(run_transfer_job(*session_, record_job("pr1", group)).ok());
  const TransferEntry done = entry("j1");
  EXPECT_EQ(done.phase, kTransferPhaseReceiving);
  EXPECT_EQ(done.file_name, "Report.bin");
  ASSERT_TRUE(done.prepared_change);
  const SyncChange& change = *done.prepared_change;
  EXPECT_EQ(change.timestamp, 1234);
  // The mark comes from the row's metadata, where a favoriteAtMs of 5 becomes a plain true; the
  // timestamp is the row's 1234, not the time of sending.
  EXPECT_EQ(change.favorite, true);
  EXPECT_EQ(change.group, group);
  EXPECT_EQ(change.file, (SyncFile{"Report.bin", 20, sha256_hex_of(std::string(20, 'x'))}));
  // The group is part of the fingerprint, so repeating the request id for the same record with
  // another group counts as a changed request.
  EXPECT_EQ(done.fingerprint, "record:pr1:" + json::encode_text(group));
}

TEST_F(PathReferenceJobTest, RefusalsFailTheEntryAndStageNothing) {
  struct Case {
    const char* name;
    TransferRequest job;
    std::function<void()> before;
    std::string_view expected;
  };
  // The order matters: the case with another database changes the session's path and nothing
  // restores it. The last case still gets the invalid-data code, so the record kind is checked
  // before the database. A case that has to read the store belongs above the change.
  const Case cases[] = {
      {"the group changed", record_job("pr1", TransferGroup{"g-1", "src-1", "Moved", 0, 2, std::nullopt}), {},
       kSyncTransferChanged},
      {"alone, the image check applies", record_job("pr1", std::nullopt), {}, kSyncTransferImageInvalid},
      {"the record is gone", record_job("nope", std::nullopt), {}, kSyncTransferRecordMissing},
      {"the store holds another database", record_job("pr1", std::nullopt),
       [this] { session_->database_path = scratch_.path() / "other.db"; }, kSyncStorageChanged},
      {"not a file record",
       TransferRequest{"j1", DeviceTransferItem{TransferRecord{TransferRecordKind::Paste, "pr1", std::nullopt}}, {kA}},
       {}, kSyncInvalidData},
  };
  for (const Case& c : cases) {
    table().entries.clear();
    // Cases without a preparation hold an empty function, and calling that would throw.
    if (c.before) c.before();
    const Status<> result = run_transfer_job(*session_, c.job);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    EXPECT_EQ(entry("j1").phase, kTransferPhaseFailed) << c.name;
    EXPECT_EQ(entry("j1").error, std::string(c.expected)) << c.name;
    EXPECT_FALSE(entry("j1").prepared_change) << c.name;
  }
}

// Sends go through the whole sync state instead of straight to the job: the state's running
// handle, its published session and the local peer id in its status decide whether and where a
// transfer runs.
class DeviceTransferTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    lan_ = new_lan_sync_state(scratch_.path() / "config", "Desk", test_session_steps());
    start_host();
    // send() passes kHost as the peer the request was made for, and it has to match this status
    // value or the transfer is refused as expired.
    lan_->status->status.local_peer_id = kHost;
  }
  // The handle and the publication are separate steps, so a test can have a running session whose
  // file jobs aren't reachable yet.
  void run_published(bool published = true) {
    lan_->session->handle = std::make_shared<session_testing::FakeSessionHandle>(session_);
    if (published) publish_file_transfer_jobs(*lan_, session_);
  }
  Status<> send(const DeviceTransferItem& item, const std::string& id = "d1") {
    return run_lan_device_transfer(lan_, kHost, item, {kA}, id);
  }

  std::shared_ptr<LanSyncState> lan_;
};

// No stored row stands behind "rec-1"; the tests that use it end at the command channel, before
// anything would look the record up.
const DeviceTransferItem kOcrRecord{TransferRecord{TransferRecordKind::Ocr, "rec-1", std::nullopt}};

TEST_F(DeviceTransferTest, RecordsGoToTheSessionLoopAndItsAnswerIsTheResult) {
  SessionCommandChannel channel = make_session_command_channel();
  session_->commands = channel.sender;
  run_published();
  std::optional<SessionCommand> received;
  // send() blocks until the command is answered, so the loop has to run on a thread of its own.
  // `received` is read only after the join.
  std::thread loop([&] {
    received = channel.receiver.receive();
    if (received) received->answer(err(std::string(kSyncQueueFull)));
  });
  const Status<> result = send(kOcrRecord);
  loop.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kSyncQueueFull);
  ASSERT_TRUE(received && received->transfer);
  EXPECT_EQ(*received->transfer, (TransferRequest{"d1", kOcrRecord, {kA}}));
  EXPECT_TRUE(table().entries.empty()) << "the loop keeps a record's entry itself";
}

TEST_F(DeviceTransferTest, ARecordWithoutAnAnswerOrWithoutALoopFails) {
  {
    SessionCommandChannel channel = make_session_command_channel();
    session_->commands = channel.sender;
    run_published();
    // The loop drops the command without answering: the reply channel closes.
    std::thread loop([&] { (void)channel.receiver.receive(); });
    // The command was delivered but its reply channel closed unanswered. That is reported as a
    // timeout, whereas a command that can't be delivered, as below, means that no session is
    // running.
    const Status<> result = send(kOcrRecord);
    loop.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kSyncTimeout);
  }
  // The channel's receiver is gone with the block above.
  const Status<> gone = send(kOcrRecord);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), kSyncNotRunning);
}

TEST_F(DeviceTransferTest, AFileRunsHereAndNeedsThePublishedSession) {
  const std::string path = write_source("d.txt", "device");
  run_published(false);
  // A running handle isn't enough for a file: until the session's jobs are published there is
  // nothing to run it on.
  auto unpublished = send(DeviceTransferItem{path});
  ASSERT_FALSE(unpublished.ok());
  EXPECT_EQ(unpublished.error(), kSyncNotRunning);

  publish_file_transfer_jobs(*lan_, session_);
  // This test connects no command channel, so success shows that a file runs on the caller's side
  // without the session loop.
  ASSERT_TRUE(send(DeviceTransferItem{path}).ok());
  EXPECT_EQ(entry("d1").phase, kTransferPhaseReceiving);

  // The status now names another local peer while send() still passes kHost, as if the session had
  // been replaced since the request was made. The new id "d2" keeps this from being taken for a
  // repeat of "d1".
  lan_->status->status.local_peer_id = kA;
  auto expired = send(DeviceTransferItem{path}, "d2");
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error(), kSyncSessionExpired);
}

}  // namespace
}  // namespace tova::lan_sync::jobs_test
