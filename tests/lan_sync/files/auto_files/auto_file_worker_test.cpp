#include "lan_sync/files/auto_files/auto_file_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../../hub/auto_files/auto_files_fixture.h"
#include "lan_sync/codes.h"
#include "lan_sync/files/auto_files/upload.h"
#include "lan_sync/hub/member_request.h"
#include "lan_sync/hub/member_worker.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync::hub_files_test {
namespace {

// A file on disk as the fake preparation sees it: its bytes and the digest it is given.
struct LocalFile {
  std::string bytes;
  std::string sha256;
};

// Automatic-file jobs of one device against the fixture's room. Preparation is faked into the
// device's own file table (the member's, or on the host the room's): it asks the cancel check
// once, like the spool does before its first chunk, and takes the owner's reference. The devices
// send under a marked-only rule, so each announcement carries a selection mark with its
// generation.
class AutoFileWorkerTest : public AutoFileTest {
 protected:
  void SetUp() override {
    AutoFileTest::SetUp();
    rule_.marked_only = true;
    rule_.favorites = true;
    room_.scope.selection = rule_;  // the host's
    sync_host_member_scope(room_);
    room_.members.at(kA).selection_rule = rule_;
    room_.members.at(kA).effective_scope.selection = rule_;
    local_files_["/home/u/doc.txt"] = LocalFile{std::string(600'000, 'd'), std::string(64, 'd')};
    local_files_["/home/u/sheet.csv"] = LocalFile{"a,b\n1,2\n", std::string(64, 'e')};
  }

  // Moves the fixture's room behind its mutex and starts the device's session.
  void start(const std::string& local_peer) {
    shared_room_->room = std::move(room_);
    session_ = new_lan_session_state(LanSessionValues{nullptr, nullptr, {}, local_peer});
    context_.room = shared_room_;
    context_.stop = session_->stop;
    own_files_ = local_peer == kHost ? files_.get() : &member_files_;
  }
  HubRoom& room() { return shared_room_->room; }

  SyncChange announcement(const std::string& owner, const std::string& rest, std::uint64_t generation) {
    SyncChange change = path_announcement(owner, rest);
    change.organization = selection_mark(generation, rule_);
    return change;
  }
  void queue(const SyncChange& change, const std::string& path) {
    session_->file_changes.push_back(FileChange{change, path, path.substr(path.rfind('/') + 1)});
  }

  PrepareAutoFile fake_prepare() {
    return [this](std::string_view path, std::string_view name, const std::function<Status<>()>& cancel,
                  std::string_view owner) -> Result<SyncFile> {
      prepared_paths_.emplace_back(path);
      if (auto failure = prepare_failures_.find(std::string(path)); failure != prepare_failures_.end()) {
        return err(failure->second);
      }
      TOVA_CHECK(cancel());
      const LocalFile& local = local_files_.at(std::string(path));
      SyncFile file{std::string(name), local.bytes.size(), local.sha256};
      own_files_->prepared[file.sha256] = FakeFileTable::Prepared{file, local.bytes};
      own_files_->entries.insert(FakeFileTable::entry(owner, file.sha256));
      return file;
    };
  }

  // The member's way to the host: the hub's request handler itself, as the host's server runs it.
  Result<Response> to_host(const Request& request) {
    sent_.push_back(std::string(sync_request_kind(request)));
    if (const auto* failed = std::get_if<Request::AutoFileFailed>(&request.message)) failed_reports_.push_back(*failed);
    return answer_member_request(context_, request);
  }
  // The host's own file requests go to its hub in this process.
  Result<FileReply> host_file_request(const Request& request) {
    sent_.push_back(std::string(sync_request_kind(request)));
    auto room = lock_hub_room(*shared_room_);
    if (!room.ok()) return err(std::move(room).error());
    TOVA_TRY(const Response answer, hub_accept_transfer(**room, request));
    if (answer.error) return err(*answer.error);
    return *answer.file_reply;
  }

  void run() {
    UploadChannel upload;
    upload.stopped = session_->stop.get();
    upload.local_peer_id = session_->local_peer_id;
    upload.files = own_files_;
    AutoFileLink link;
    link.prepare = fake_prepare();
    link.retry_delay = [this](unsigned failures) {
      retry_counts_.push_back(failures);
      if (on_retry) on_retry();
      return std::chrono::milliseconds(0);
    };
    if (session_->local_peer_id == kHost) {
      upload.send = [this](const Request& r) { return host_file_request(r); };
      link.room = shared_room_;
    } else {
      link.send = send_override ? send_override : [this](const Request& r) { return to_host(r); };
      upload.send = [this, send = link.send](const Request& r) { return request_file_reply(send, r); };
    }
    session_->upload_worker_running = true;
    run_auto_file_jobs(session_, upload, link);
  }

  std::size_t count_sent(std::string_view kind) const { return std::ranges::count(sent_, kind); }

  SelectionRule rule_ = default_selection_rule();
  std::shared_ptr<SharedHubRoom> shared_room_ = std::make_shared<SharedHubRoom>();
  HubHandlerContext context_;
  std::shared_ptr<LanSession> session_;
  FakeFileTable member_files_;
  FakeFileTable* own_files_ = nullptr;
  std::map<std::string, LocalFile> local_files_;
  std::map<std::string, std::string> prepare_failures_;
  std::vector<std::string> prepared_paths_;
  std::vector<std::string> sent_;
  std::vector<Request::AutoFileFailed> failed_reports_;
  std::vector<unsigned> retry_counts_;
  std::function<void()> on_retry;
  std::function<Result<Response>(const Request&)> send_override;
};

TEST_F(AutoFileWorkerTest, MemberUploadsEachQueuedFileAndAnnouncesIt) {
  const SyncChange doc = announcement(kA, "doc", 3);
  const SyncChange sheet = announcement(kA, "sheet", 3);
  ASSERT_TRUE(reserve(kA, {doc, sheet}).ok());
  start(kA);
  queue(doc, "/home/u/doc.txt");
  queue(sheet, "/home/u/sheet.csv");
  run();

  EXPECT_EQ(prepared_paths_, (std::vector<std::string>{"/home/u/doc.txt", "/home/u/sheet.csv"}));
  // The 600,000-byte file goes in two chunks, the small one in one; each is announced after it.
  EXPECT_EQ(sent_, (std::vector<std::string>{"file_state", "file_begin", "file_write", "file_write", "auto_file_ready",
                                              "file_state", "file_begin", "file_write", "auto_file_ready"}));
  ASSERT_EQ(room().events.size(), 2u);
  EXPECT_EQ(room().events[0].change.key, doc.key);
  EXPECT_EQ(room().events[0].change.file, (SyncFile{"doc.txt", 600'000, std::string(64, 'd')}));
  EXPECT_EQ(room().events[1].change.file, (SyncFile{"sheet.csv", 8, std::string(64, 'e')}));
  // The host holds both for delivery; the member gave its own references back.
  EXPECT_TRUE(files_->holds(FakeFileTable::entry("delivery:" + doc.key, std::string(64, 'd'))));
  EXPECT_EQ(member_files_.released, (std::vector<std::string>{FakeFileTable::entry(doc.key, std::string(64, 'd')),
                                                              FakeFileTable::entry(sheet.key, std::string(64, 'e'))}));
  EXPECT_TRUE(failed_reports_.empty());
  EXPECT_TRUE(session_->file_changes.empty());
  EXPECT_FALSE(session_->upload_worker_running.load());
}

TEST_F(AutoFileWorkerTest, FailedPreparationIsReportedAndTheNextJobFollows) {
  const SyncChange doc = announcement(kA, "doc", 7);
  const SyncChange sheet = announcement(kA, "sheet", 7);
  ASSERT_TRUE(reserve(kA, {doc, sheet}).ok());
  start(kA);
  prepare_failures_["/home/u/doc.txt"] = std::string(kSyncFileChanged);
  queue(doc, "/home/u/doc.txt");
  queue(sheet, "/home/u/sheet.csv");
  run();

  ASSERT_EQ(failed_reports_.size(), 1u);
  EXPECT_EQ(failed_reports_[0].peer_id, kA);
  EXPECT_EQ(failed_reports_[0].key, doc.key);
  EXPECT_EQ(failed_reports_[0].selection_generation, 7u);
  // The hub withdrew the reservation of the failed one and delivers the other.
  EXPECT_TRUE(room().auto_files.at(doc.key).withdrawn);
  ASSERT_EQ(room().events.size(), 1u);
  EXPECT_EQ(room().events[0].change.key, sheet.key);
  // Nothing was prepared for the failed job, so nothing of it is released.
  EXPECT_EQ(member_files_.released, (std::vector<std::string>{FakeFileTable::entry(sheet.key, std::string(64, 'e'))}));
}

TEST_F(AutoFileWorkerTest, WithdrawnReservationStopsThePreparation) {
  const SyncChange doc = announcement(kA, "doc", 2);
  ASSERT_TRUE(reserve(kA, {doc}).ok());
  ASSERT_TRUE(hub_auto_file_failed(room_, kA, doc.key, 2).ok());
  start(kA);
  queue(doc, "/home/u/doc.txt");
  run();

  EXPECT_EQ(count_sent("file_begin"), 0u);
  EXPECT_TRUE(room().events.empty());
  EXPECT_TRUE(member_files_.prepared.empty());
  EXPECT_EQ(failed_reports_.size(), 1u);
}

TEST_F(AutoFileWorkerTest, HostHandsTheChangeToItsOwnHub) {
  const SyncChange own = announcement(kHost, "doc", 1);
  room_.members.at(kHost).epoch = room_.join_count;  // every member joined before its exchange
  ASSERT_TRUE(reserve_auto_file_changes(room_, kHost, {own}).ok());
  start(kHost);
  queue(own, "/home/u/doc.txt");
  run();

  // Only the cancel check asks the hub; nothing is uploaded.
  EXPECT_EQ(sent_, (std::vector<std::string>{"file_state"}));
  ASSERT_EQ(room().events.size(), 1u);
  EXPECT_EQ(room().events[0].source, kHost);
  EXPECT_EQ(room().events[0].change.file, (SyncFile{"doc.txt", 600'000, std::string(64, 'd')}));
  EXPECT_TRUE(room().announced_uploads.contains(own.key));
  const std::string sha(64, 'd');
  EXPECT_TRUE(files_->holds(FakeFileTable::entry("delivery:" + own.key, sha)));
  EXPECT_FALSE(files_->holds(FakeFileTable::entry(own.key, sha)));
  EXPECT_TRUE(files_->prepared.contains(sha));
}

TEST_F(AutoFileWorkerTest, HostFailureIsSettledWithItsOwnHub) {
  const SyncChange own = announcement(kHost, "doc", 4);
  ASSERT_TRUE(reserve_auto_file_changes(room_, kHost, {own}).ok());
  start(kHost);
  prepare_failures_["/home/u/doc.txt"] = std::string(kSyncFileSpoolFull);
  queue(own, "/home/u/doc.txt");
  run();
  EXPECT_TRUE(room().auto_files.at(own.key).withdrawn);
  EXPECT_TRUE(room().events.empty());
}

TEST_F(AutoFileWorkerTest, RefusedAnnouncementIsWrittenToStandardErrorOnce) {
  const SyncChange doc = announcement(kA, "doc", 1);
  ASSERT_TRUE(reserve(kA, {doc}).ok());
  start(kA);
  send_override = [this](const Request& r) -> Result<Response> {
    if (std::holds_alternative<Request::AutoFileReady>(r.message)) {
      sent_.push_back("auto_file_ready");
      return hub_error_answer(kSyncRecordOutsideSession);
    }
    return to_host(r);
  };
  queue(doc, "/home/u/doc.txt");
  ::testing::internal::CaptureStderr();
  run();
  const std::string errors = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(std::ranges::count(errors, '\n'), 1) << errors;
  EXPECT_NE(errors.find(doc.key), std::string::npos);
  EXPECT_NE(errors.find("SYNC_RECORD_OUTSIDE_SESSION"), std::string::npos);
  EXPECT_EQ(count_sent("auto_file_ready"), 1u);  // a refusal is not tried again
  EXPECT_TRUE(retry_counts_.empty());
  EXPECT_EQ(failed_reports_.size(), 1u);
  EXPECT_EQ(member_files_.released.size(), 1u);
}

TEST_F(AutoFileWorkerTest, TransientFailuresAreTriedAgainWhileTheSessionRuns) {
  const SyncChange doc = announcement(kA, "doc", 1);
  ASSERT_TRUE(reserve(kA, {doc}).ok());
  start(kA);
  int lost_announcements = 2;
  send_override = [&](const Request& r) -> Result<Response> {
    if (std::holds_alternative<Request::AutoFileReady>(r.message) && lost_announcements > 0) {
      --lost_announcements;
      sent_.push_back("auto_file_ready");
      return err(std::string(kSyncConnectionClosed));
    }
    return to_host(r);
  };
  queue(doc, "/home/u/doc.txt");
  run();

  EXPECT_EQ(retry_counts_, (std::vector<unsigned>{1, 2}));
  EXPECT_EQ(count_sent("auto_file_ready"), 3u);
  // The host kept the upload: each retry learns that from file_begin and sends no chunk again.
  EXPECT_EQ(count_sent("file_begin"), 3u);
  EXPECT_EQ(count_sent("file_write"), 2u);
  EXPECT_EQ(room().events.size(), 1u);
  EXPECT_TRUE(failed_reports_.empty());
}

TEST_F(AutoFileWorkerTest, StopEndsTheWorkWithoutReports) {
  const SyncChange doc = announcement(kA, "doc", 1);
  const SyncChange sheet = announcement(kA, "sheet", 1);
  ASSERT_TRUE(reserve(kA, {doc, sheet}).ok());
  start(kA);
  // The host is unreachable, and the session stops while the first job waits to try again.
  send_override = [this](const Request& r) -> Result<Response> {
    sent_.push_back(std::string(sync_request_kind(r)));
    return err(std::string("SYNC_IO_FAILED: Network is unreachable"));
  };
  on_retry = [this] { session_->stop->store(true); };
  queue(doc, "/home/u/doc.txt");
  queue(sheet, "/home/u/sheet.csv");
  run();

  EXPECT_EQ(prepared_paths_, (std::vector<std::string>{"/home/u/doc.txt"}));
  EXPECT_EQ(count_sent("auto_file_failed"), 0u);
  EXPECT_TRUE(session_->file_changes.empty());
  EXPECT_FALSE(session_->upload_worker_running.load());

  // A worker started on a stopped session drops its jobs at once.
  queue(doc, "/home/u/doc.txt");
  sent_.clear();
  run();
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(session_->file_changes.empty());
  EXPECT_FALSE(session_->upload_worker_running.load());
}

TEST_F(AutoFileWorkerTest, PoisonedQueueEndsTheWorker) {
  start(kA);
  queue(announcement(kA, "doc", 1), "/home/u/doc.txt");
  session_->file_changes_mutex.mark_poisoned();
  run();
  EXPECT_TRUE(prepared_paths_.empty());
  EXPECT_FALSE(session_->upload_worker_running.load());
}

TEST(AutoFileRetryDelay, GrowsToFourSeconds) {
  using std::chrono::seconds;
  EXPECT_EQ(auto_file_retry_delay(1), seconds(1));
  EXPECT_EQ(auto_file_retry_delay(2), seconds(2));
  EXPECT_EQ(auto_file_retry_delay(3), seconds(4));
  EXPECT_EQ(auto_file_retry_delay(50), seconds(4));
}

}  // namespace
}  // namespace tova::lan_sync::hub_files_test
