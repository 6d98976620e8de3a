/*
 * Runs upload_prepared_file against a host held in memory. The fixture puts a file into the
 * member's table of prepared files and builds a channel whose send calls ScriptedHost directly, so
 * a request is answered on the thread that uploads. The host records the requests and appends the
 * chunks it takes, and a test judges the upload by its status, the offsets of the writes and the
 * accepted bytes. Pausing, cancelling and stopping go through flags that the upload shares with
 * the test, some of them set from a helper thread. The last tests call the failure classification
 * and the pause wait on their own.
 */
#include "lan_sync/files/auto_files/upload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../hub/hub_files_fixture.h"
#include "lan_sync/codes.h"
#include "lan_sync/files/auto_files/pause.h"
#include "lan_sync/files/jobs/transfer_control.h"
#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"

namespace tova::lan_sync {
namespace {

using hub_files_test::FakeFileTable;

// The expected offsets are built on this chunk size: a file of 2 * kChunk + 1000 bytes goes out as
// writes at 0, 524288 and 1048576, the last one holding 1000 bytes.
constexpr std::uint64_t kChunk = 524'288;
const std::string kPeer = "b1111111111111111111111111111111";
const std::string kKey = kPeer + ":path-doc";

// Bytes that differ from chunk to chunk, so a chunk sent at the wrong offset shows.
std::string patterned(std::uint64_t size) {
  std::string bytes(size, '\0');
  // The pattern has to differ at the same position of neighbouring chunks. Byte 0 is 0, while byte
  // 524288 is (3670016 + 1) % 251 = 146, so a swapped or repeated chunk breaks the comparison with
  // bytes_.
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / kChunk) % 251);
  return bytes;
}

// A host that keeps what it accepted and answers like the hub's upload handlers. Scripted
// failures are consumed one per `file_write`; a failure may be given after the host took the
// chunk (a reply lost on the way back).
struct ScriptedHost {
  struct WriteFailure {
    std::string error;
    // When set, the bytes are appended before the error is returned. The sender then learns that
    // they arrived only from the offset of its next begin.
    bool taken_first = false;
  };
  SyncFile file;
  std::string accepted;
  std::vector<Request> requests;
  // An empty optional also uses up a turn and lets that write succeed, so {nullopt, X} fails the
  // second write. Once the queue is empty, writes succeed.
  std::deque<std::optional<WriteFailure>> write_failures;
  std::deque<std::string> begin_failures;
  int paused_begins = 0;
  int paused_writes = 0;
  // Stays in force for later begins until the host is replaced, unlike the queues, which lose one
  // entry per use.
  std::optional<std::uint64_t> begin_offset;  // answered instead of the accepted count
  std::uint64_t write_answer_shift = 0;       // added to the offset a write answers
  // Runs after the request is recorded and before it is answered, so a hook can still change the
  // answer to the very request it sees.
  std::function<void(const Request&)> on_request;

  // A begin is answered from the failures first, then the pauses, then the offset. A write is
  // answered from the pauses first, so a paused write neither takes bytes nor uses up a scripted
  // failure.
  Result<FileReply> operator()(const Request& request) {
    requests.push_back(request);
    if (on_request) on_request(request);
    if (const auto* begin = std::get_if<Request::FileBegin>(&request.message)) {
      EXPECT_EQ(begin->file, file);
      if (!begin_failures.empty()) {
        std::string error = begin_failures.front();
        begin_failures.pop_front();
        return err(std::move(error));
      }
      if (paused_begins > 0) {
        --paused_begins;
        return FileReply{.paused = true};
      }
      // The accepted count is the position at which the sender goes on. A host that already holds
      // the whole file answers its size, which leaves nothing to write.
      return FileReply{.offset = begin_offset.value_or(accepted.size())};
    }
    const auto& write = std::get<Request::FileWrite>(request.message);
    EXPECT_EQ(write.sha256, file.sha256);
    if (paused_writes > 0) {
      --paused_writes;
      return FileReply{.paused = true};
    }
    std::optional<WriteFailure> failure;
    if (!write_failures.empty()) {
      failure = write_failures.front();
      write_failures.pop_front();
    }
    if (failure && !failure->taken_first) return err(failure->error);
    // Chunks are taken strictly in order, which keeps accepted a prefix without gaps. A write
    // refused here has already used up its scripted entry.
    if (write.offset != accepted.size()) return err(std::string(kSyncFileInvalidOffset));
    accepted.append(write.data.begin(), write.data.end());
    if (failure) return err(failure->error);
    return FileReply{.offset = accepted.size() + write_answer_shift};
  }

  // Lists attempts, not successes: paused, failed and refused writes appear too, because the
  // request is recorded before it is answered.
  std::vector<std::uint64_t> write_offsets() const {
    std::vector<std::uint64_t> offsets;
    for (const Request& r : requests) {
      if (const auto* write = std::get_if<Request::FileWrite>(&r.message)) offsets.push_back(write->offset);
    }
    return offsets;
  }
  int begins() const {
    int count = 0;
    for (const Request& r : requests) count += std::holds_alternative<Request::FileBegin>(r.message) ? 1 : 0;
    return count;
  }
};

class UploadPreparedFileTest : public ::testing::Test {
 protected:
  // A stored_size below size gives a prepared file that ends before its description says, while
  // bytes_ keeps the full pattern. The call also sets host_.file, so a test that replaces the host
  // must do so before preparing.
  void prepare(std::uint64_t size, std::optional<std::uint64_t> stored_size = std::nullopt) {
    file_ = SyncFile{"report.bin", size, std::string(64, 'a')};
    bytes_ = patterned(size);
    member_files_.prepared[file_.sha256] = FakeFileTable::Prepared{file_, bytes_.substr(0, stored_size.value_or(size))};
    host_.file = file_;
  }
  // The channel borrows the fixture's members by pointer and its send captures the fixture, so
  // flags changed during an upload are seen by it.
  UploadChannel channel() {
    UploadChannel c;
    c.stopped = &stopped_;
    c.local_peer_id = kPeer;
    c.files = &member_files_;
    c.send = [this](const Request& r) { return host_(r); };
    c.transfers = &transfers_;
    return c;
  }
  Status<> upload(std::optional<std::string> progress_key = std::nullopt) {
    return upload_prepared_file(channel(), kKey, file_, control_, progress_key);
  }
  // Turns success into the text "ok", so that a failed comparison prints the error the upload
  // ended with.
  std::string error_of(const Status<>& s) { return s.ok() ? "ok" : s.error(); }

  std::atomic<bool> stopped_{false};
  FakeFileTable member_files_;
  TransferTable transfers_;
  TransferControl control_;
  ScriptedHost host_;
  SyncFile file_;
  std::string bytes_;
};

TEST_F(UploadPreparedFileTest, EveryChunkGoesAtTheAcceptedOffsetUnderTheTransferKey) {
  prepare(2 * kChunk + 1000);
  ASSERT_EQ(error_of(upload("req-1")), "ok");
  EXPECT_EQ(host_.accepted, bytes_);
  EXPECT_EQ(host_.write_offsets(), (std::vector<std::uint64_t>{0, kChunk, 2 * kChunk}));
  for (const Request& r : host_.requests) {
    if (const auto* begin = std::get_if<Request::FileBegin>(&r.message)) {
      EXPECT_EQ(begin->peer_id, kPeer);
      EXPECT_EQ(begin->transfer_key, kKey);
    } else {
      const auto& write = std::get<Request::FileWrite>(r.message);
      EXPECT_EQ(write.peer_id, kPeer);
      EXPECT_EQ(write.transfer_key, kKey);
      // This is an upper bound only. That full chunks are really full follows from the offsets
      // above, since the host takes a write only where the previous one ended.
      EXPECT_LE(write.data.size(), kChunk);
    }
  }
  EXPECT_EQ(transfers_.entries.at("req-1").uploaded_bytes, file_.size);
}

TEST_F(UploadPreparedFileTest, HostOffsetDecidesWhereTheUploadStarts) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint64_t already_accepted;
    std::vector<std::uint64_t> writes;
  };
  const std::vector<Case> cases = {
      {"new file", kChunk + 5, 0, {0, kChunk}},
      {"resumed after the first chunk", 2 * kChunk + 5, kChunk, {kChunk, 2 * kChunk}},
      {"already held by the host", kChunk + 5, kChunk + 5, {}},
      {"empty file", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the accepted bytes and requests of the previous case, which would otherwise count as
    // bytes the host already holds.
    host_ = ScriptedHost{};
    prepare(c.size);
    host_.accepted = bytes_.substr(0, c.already_accepted);
    ASSERT_EQ(error_of(upload("req")), "ok");
    EXPECT_EQ(host_.begins(), 1);
    EXPECT_EQ(host_.write_offsets(), c.writes);
    EXPECT_EQ(host_.accepted, bytes_);
    // Bytes the host held beforehand count as uploaded, even when nothing was written. The table
    // is not cleared between cases, so the empty file has to bring the same entry back to 0.
    EXPECT_EQ(transfers_.entries.at("req").uploaded_bytes, c.size);
  }
}

TEST_F(UploadPreparedFileTest, HostAnswersOutsideTheFileAreInvalid) {
  prepare(kChunk + 5);
  // One byte past the end of the file. An answer equal to the size would be valid and mean that
  // the host has everything.
  host_.begin_offset = kChunk + 6;
  EXPECT_EQ(error_of(upload()), kSyncInvalidResponse);
  EXPECT_TRUE(host_.write_offsets().empty());

  host_ = ScriptedHost{};
  prepare(kChunk + 5);
  // The answer becomes kChunk + 1, which still lies inside the file of kChunk + 5 bytes. It is
  // refused because it does not match the end of the chunk just sent.
  host_.write_answer_shift = 1;  // one byte past the chunk's end
  EXPECT_EQ(error_of(upload()), kSyncInvalidResponse);
  EXPECT_EQ(host_.write_offsets(), (std::vector<std::uint64_t>{0}));
}

TEST_F(UploadPreparedFileTest, TransientChunkFailuresAskTheHostAgain) {
  using Failure = ScriptedHost::WriteFailure;
  struct Case {
    const char* name;
    std::vector<std::optional<Failure>> failures;
    std::string result;
    std::vector<std::uint64_t> writes;
  };
  const Failure io{"SYNC_IO_FAILED: Connection reset by peer"};
  const Failure closed{std::string(kSyncConnectionClosed)};
  const Failure truncated{std::string(kSyncTruncatedFrame)};
  // A failed write leaves the offset where it was, so three failures and the success after them
  // give four writes at 0. In the reset case the fourth write is taken, three more fail at kChunk
  // and the next one succeeds, eight in all.
  const std::vector<Case> cases = {
      {"three in a row are survived", {io, closed, truncated}, "ok", {0, 0, 0, 0, kChunk}},
      {"the fourth is the result", {io, io, io, closed}, std::string(kSyncConnectionClosed), {0, 0, 0, 0}},
      // Each accepted chunk starts the count again.
      {"count reset by an accepted chunk", {io, io, io, std::nullopt, io, io, io}, "ok", {0, 0, 0, 0, kChunk, kChunk, kChunk, kChunk}},
      // The host took the chunk but the answer was lost: the next write continues after it.
      {"chunk taken before the link failed", {Failure{"SYNC_IO_FAILED", true}}, "ok", {0, kChunk}},
      {"other failures end the upload", {Failure{std::string(kSyncFileHashMismatch)}}, std::string(kSyncFileHashMismatch), {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = ScriptedHost{};
    prepare(kChunk + 5);
    host_.write_failures.assign(c.failures.begin(), c.failures.end());
    EXPECT_EQ(error_of(upload()), c.result);
    EXPECT_EQ(host_.write_offsets(), c.writes);
    if (c.result == "ok") EXPECT_EQ(host_.accepted, bytes_);
  }
}

TEST_F(UploadPreparedFileTest, RetryAnswersAreChecked) {
  // The re-asked begin fails: that is the result.
  prepare(kChunk + 5);
  host_.write_failures.push_back(ScriptedHost::WriteFailure{std::string(kSyncConnectionClosed)});
  // The first begin is answered normally, because the failure is queued only when a write arrives.
  // It then meets the begin that follows the lost connection, and a timeout there is not retried.
  host_.on_request = [this](const Request& r) {
    if (std::holds_alternative<Request::FileWrite>(r.message)) host_.begin_failures.push_back(std::string(kSyncTimeout));
  };
  EXPECT_EQ(error_of(upload()), kSyncTimeout);

  // The host claims less than was already confirmed.
  host_ = ScriptedHost{};
  prepare(2 * kChunk);
  // The first write confirms kChunk bytes and the second fails. The hook makes the next begin
  // answer 0, which would take the upload back behind what was confirmed.
  host_.write_failures = {std::nullopt, ScriptedHost::WriteFailure{std::string(kSyncConnectionClosed)}};
  host_.on_request = [this](const Request& r) {
    const auto* write = std::get_if<Request::FileWrite>(&r.message);
    if (write && write->offset == kChunk) host_.begin_offset = 0;
  };
  EXPECT_EQ(error_of(upload()), kSyncInvalidResponse);
}

TEST_F(UploadPreparedFileTest, PausedRepliesKeepTheOffset) {
  prepare(2 * kChunk);
  host_.paused_begins = 2;
  host_.paused_writes = 1;
  ASSERT_EQ(error_of(upload()), "ok");
  // Two paused begins and the one that is answered. The paused write adds none, so it is repeated
  // without asking for the offset again.
  EXPECT_EQ(host_.begins(), 3);
  // The paused write is sent again at the same offset.
  EXPECT_EQ(host_.write_offsets(), (std::vector<std::uint64_t>{0, 0, kChunk}));
  EXPECT_EQ(host_.accepted, bytes_);
}

TEST_F(UploadPreparedFileTest, StopAndCancelEndTheUploadBeforeAnyRequest) {
  prepare(kChunk);
  control_.cancelled = true;
  EXPECT_EQ(error_of(upload()), kSyncTransferCancelled);
  stopped_ = true;
  EXPECT_EQ(error_of(upload()), kSyncStopped);  // the stop is checked first
  EXPECT_TRUE(host_.requests.empty());
}

TEST_F(UploadPreparedFileTest, PausedControlSendsNothingUntilResumed) {
  prepare(2 * kChunk);
  std::atomic<bool> sent_while_paused{false};
  std::thread resumer;
  host_.on_request = [&](const Request& r) {
    // Tested before the flag is set below, so the write that triggers the pause does not count as
    // sent during it.
    if (control_.paused) sent_while_paused = true;
    // After the first chunk the user pauses; a helper resumes a little later.
    if (std::holds_alternative<Request::FileWrite>(r.message) && !resumer.joinable()) {
      control_.paused = true;
      // An assigned thread is joinable, which keeps later writes from pausing again. The hook runs
      // on the uploading thread, so resumer itself is not shared between threads.
      resumer = std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        control_.paused = false;
      });
    }
  };
  const Status<> done = upload();
  // Joined before the assertion, because ASSERT_EQ returns from the test on failure and destroying
  // a joinable std::thread ends the process.
  resumer.join();
  ASSERT_EQ(error_of(done), "ok");
  EXPECT_FALSE(sent_while_paused.load());
  EXPECT_EQ(host_.accepted, bytes_);
}

TEST_F(UploadPreparedFileTest, CancelWhilePausedEndsTheUpload) {
  prepare(2 * kChunk);
  std::thread canceller;
  host_.on_request = [&](const Request& r) {
    if (std::holds_alternative<Request::FileWrite>(r.message) && !canceller.joinable()) {
      // Paused is set before the thread starts. Whether the cancel comes before or during the
      // wait, the chunk at kChunk is not sent.
      control_.paused = true;
      canceller = std::thread([this] { control_.cancelled = true; });
    }
  };
  EXPECT_EQ(error_of(upload()), kSyncTransferCancelled);
  canceller.join();
  EXPECT_EQ(host_.write_offsets(), (std::vector<std::uint64_t>{0}));
}

TEST_F(UploadPreparedFileTest, PreparedFileShorterThanItsDescriptionIsNotSent) {
  // The first chunk can be read in full, but the second should hold 10 bytes and only 3 are
  // stored. The upload ends there instead of sending a short chunk.
  prepare(kChunk + 10, kChunk + 3);
  EXPECT_EQ(error_of(upload()), kSyncFileUnavailable);
  EXPECT_EQ(host_.write_offsets(), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(host_.accepted.size(), kChunk);
}

TEST_F(UploadPreparedFileTest, ProgressIsRecordedOnlyWithAProgressKey) {
  prepare(kChunk + 5);
  ASSERT_EQ(error_of(upload()), "ok");
  EXPECT_TRUE(transfers_.entries.empty());

  // A poisoned table is left alone and the upload goes on.
  host_ = ScriptedHost{};
  prepare(kChunk + 5);
  transfers_.mutex.mark_poisoned();
  ASSERT_EQ(error_of(upload("req")), "ok");
  EXPECT_TRUE(transfers_.entries.empty());
}

TEST(TransientChunkFailure, OnlyTheTransportFailuresOfTheLink) {
  struct Case {
    const char* error;
    bool transient;
  };
  // The I/O failure also matches with a detail after the colon, while the closed connection
  // matches only as the whole text. A timeout is not transient.
  for (const Case& c : std::vector<Case>{{"SYNC_IO_FAILED", true},
                                         {"SYNC_IO_FAILED: Broken pipe", true},
                                         {"SYNC_CONNECTION_CLOSED", true},
                                         {"SYNC_TRUNCATED_FRAME", true},
                                         {"SYNC_TIMEOUT", false},
                                         {"SYNC_FILE_INVALID_OFFSET", false},
                                         {"SYNC_CONNECTION_CLOSED: extra", false},
                                         {"", false}}) {
    EXPECT_EQ(is_transient_chunk_failure(c.error), c.transient) << c.error;
  }
}

TEST(WaitWhileTransferPaused, StopThenCancelThenPause) {
  struct Case {
    bool stopped, cancelled, paused;
    std::string result;
  };
  // The last row is both cancelled and paused and nothing would ever resume it, so the wait has to
  // look at the cancel before it blocks.
  for (const Case& c : std::vector<Case>{{false, false, false, "ok"},
                                         {true, true, true, std::string(kSyncStopped)},
                                         {true, false, false, std::string(kSyncStopped)},
                                         {false, true, true, std::string(kSyncTransferCancelled)}}) {
    TransferControl control;
    control.paused = c.paused;
    control.cancelled = c.cancelled;
    std::atomic<bool> stopped{c.stopped};
    const Status<> s = wait_while_transfer_paused(control, stopped);
    EXPECT_EQ(s.ok() ? "ok" : s.error(), c.result);
  }
}

TEST(WaitWhileTransferPaused, StopEndsAPausedWait) {
  TransferControl control;
  control.paused = true;
  std::atomic<bool> stopped{false};
  // The flag may be set before or after the wait begins, and the result is the same either way.
  std::thread stopper([&] { stopped = true; });
  const Status<> s = wait_while_transfer_paused(control, stopped);
  stopper.join();
  EXPECT_EQ(s.ok() ? "ok" : s.error(), kSyncStopped);
}

}  // namespace
}  // namespace tova::lan_sync
