/*
 * Runs the receive worker against a scripted host and follows each transfer from pending to
 * complete or failed. The usual path is to read chunks from the host, check and store the file,
 * have the session loop deliver it and then tell the host that it was received. A file already
 * prepared in the session's tables skips the reads, which lets many tests start at the storing
 * step. Host behaviour is set under the host's mutex before the worker starts, and results are
 * read after settled_phase returns.
 */
#include "lan_sync/files/file_worker/receive_worker.h"

#include <gtest/gtest.h>

#include "lan_sync/files/receive_spool.h"
#include "lan_sync/files/received_files.h"
#include "worker_fixture.h"

namespace tova::lan_sync {
namespace {

using namespace worker_fixture;
using receive_fixture::read_text;

class ReceiveWorkerTest : public WorkerSession {};

TEST_F(ReceiveWorkerTest, DownloadsInOffsetOrderWithReadsInFlightAndStoresTheFile) {
  const std::string key = "peer-a:path-1";
  // Five full chunks and 1234 bytes more make six reads, the last one short.
  const std::string bytes = patterned_bytes(5 * kChunk + 1234);
  {
    std::lock_guard lock(host_->mutex);
    // The host withholds its first answer until this many reads have arrived. A worker that waited
    // for each answer before asking again could not reach that number.
    host_->hold_first_read_until = kFileReadsInFlight;
  }
  const SyncFile file = receive(key, bytes);
  ASSERT_EQ(settled_phase(key), kIncomingComplete);

  EXPECT_EQ(read_text(stored_path(key, file)), bytes);
  EXPECT_EQ(delivered(), std::vector<std::string>{key});
  EXPECT_EQ(host_->count("file_received"), 1u);
  EXPECT_EQ(host_->count("file_failed"), 0u);
  {
    std::lock_guard lock(host_->mutex);
    EXPECT_EQ(host_->reads_before_first_answer, kFileReadsInFlight);
    // Reads in flight may reach the host in any order, so a sorted copy is compared. Equality with
    // the six offsets also shows that no chunk was asked for twice.
    std::vector<std::uint64_t> offsets = host_->read_offsets;
    std::sort(offsets.begin(), offsets.end());
    const std::vector<std::uint64_t> every_chunk{0, kChunk, 2 * kChunk, 3 * kChunk, 4 * kChunk, 5 * kChunk};
    EXPECT_EQ(offsets, every_chunk);
  }
  // Delivered: the entry left the list; the download's reference is gone with the claim.
  EXPECT_TRUE(entries().empty());
  EXPECT_FALSE(session_->tables->files.holds("receive:" + key + ":" + file.sha256));
  // The stored file's record stays in the tables under the transfer's key after the worker is
  // done, and taking it here proves that it was left there.
  auto stored = take_received_file_entry(*session_->tables, key);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->has_value());
}

// A host that sends shorter chunks than asked for: the reads ahead are asked again from the
// accepted count, so every byte still lands at its place.
TEST_F(ReceiveWorkerTest, ShortChunksRestartTheReadsAhead) {
  const std::string key = "peer-a:path-short";
  {
    std::lock_guard lock(host_->mutex);
    // After one such answer the accepted count is 200,000, while the next read ahead was asked at
    // kChunk. Using that answer would leave a gap in the file.
    host_->chunk_size = 200'000;
  }
  const std::string bytes = patterned_bytes(3 * kChunk);
  const SyncFile file = receive(key, bytes);
  ASSERT_EQ(settled_phase(key), kIncomingComplete);
  EXPECT_EQ(read_text(stored_path(key, file)), bytes);
}

TEST_F(ReceiveWorkerTest, PausedReadsKeepTheEntryPausedAtItsCount) {
  const std::string key = "peer-a:path-paused";
  {
    std::lock_guard lock(host_->mutex);
    host_->reads_paused = true;
  }
  const std::string bytes = patterned_bytes(kChunk + 10);
  const SyncFile file = receive(key, bytes);
  // A third read shows that the worker keeps asking while paused, since the host's refusal does
  // not end the transfer.
  ASSERT_TRUE(wait_for([&] { return host_->count("file_read") >= 3; }));
  auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status.phase, kIncomingFilePaused);
  EXPECT_EQ(list[0].status.bytes, 0u);
  // Two phases are kept apart: the list entry says paused for the user, while the transfer itself
  // stays in receiving, so it is not taken for pending or finished.
  EXPECT_EQ(phase(key), kIncomingReceiving);
  {
    std::lock_guard lock(host_->mutex);
    host_->reads_paused = false;
  }
  ASSERT_EQ(settled_phase(key), kIncomingComplete);
  EXPECT_EQ(read_text(stored_path(key, file)), bytes);
}

// The link drops mid-download and comes back: the reads are asked again from the accepted count.
TEST_F(ReceiveWorkerTest, TransientReadFailuresAreRetriedWhileTheSessionRuns) {
  const std::string key = "peer-a:path-link";
  {
    std::lock_guard lock(host_->mutex);
    // The lambda is stored inside the host, so it captures a raw pointer; an owning one could keep
    // the host alive through itself.
    host_->tamper = [host = host_.get()](std::uint64_t offset, std::vector<std::uint8_t>&) {
      // Called with the host's mutex held: the link goes down once the first chunk went out.
      if (offset == 0) host->transient_reads = 3;
    };
    host_->transient_states = 2;  // and is down again while the file is saved
  }
  const std::string bytes = patterned_bytes(3 * kChunk + 5);
  const SyncFile file = receive(key, bytes);
  ASSERT_EQ(settled_phase(key), kIncomingComplete);
  EXPECT_EQ(read_text(stored_path(key, file)), bytes);
  EXPECT_EQ(host_->count("file_failed"), 0u);
  // Two state requests fail while the file is being saved and at least one more has to succeed,
  // hence three or more.
  EXPECT_GE(host_->count("file_state"), 3u);
}

// One way for a download to go wrong, with the code it must end in. PrintTo makes the test
// framework show the name instead of the object's raw bytes.
struct ReadFault {
  const char* name;
  std::function<void(ScriptedHost&)> arrange;
  const char* code;  // the list's and the host's code
  friend void PrintTo(const ReadFault& fault, std::ostream* out) { *out << fault.name; }
};

class ReceiveWorkerFaultTest : public WorkerSession, public ::testing::WithParamInterface<ReadFault> {};

TEST_P(ReceiveWorkerFaultTest, FailsTheTransferAndTellsTheHost) {
  const std::string key = "peer-a:path-fault";
  // The fault is arranged before receive starts the worker, so no lock is taken here.
  GetParam().arrange(*host_);
  const SyncFile file = receive(key, patterned_bytes(2 * kChunk + 3));
  ASSERT_EQ(settled_phase(key), kIncomingFailed);

  auto list = entries();
  // A failed transfer stays in the list with its code, unlike a cancelled one, whose entry is
  // removed.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status.phase, kIncomingFileFailed);
  EXPECT_EQ(list[0].status.error, std::optional<std::string>(GetParam().code));
  {
    std::lock_guard lock(host_->mutex);
    EXPECT_EQ(host_->failed_codes, std::vector<std::string>{GetParam().code});
  }
  EXPECT_EQ(host_->count("file_received"), 0u);
  EXPECT_TRUE(delivered().empty());
  EXPECT_FALSE(std::filesystem::exists(stored_path(key, file)));
  // The partial download is gone: a new begin starts again at 0.
  auto again = session_->tables->files.prepare_file_upload("receive:" + key, file);
  // The returned number is the offset to continue from. Anything above 0 would mean that bytes of
  // the failed download were kept and would be built upon.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0u);
}

// The codes come from different places. A host error that is free text is replaced by
// SYNC_LOCAL_DATA_ERROR, while one that is already a code, such as SYNC_TRANSFER_INVALID_TARGET,
// passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReceiveWorkerFaultTest,
    ::testing::Values(
        ReadFault{"EmptyChunk",
                  [](ScriptedHost& host) {
                    // The file is 2 * kChunk + 3 bytes, so this is the second of three chunks. An
                    // empty answer there would never move the count forward, and it is treated as
                    // an error instead of being asked again.
                    host.tamper = [](std::uint64_t offset, std::vector<std::uint8_t>& chunk) {
                      if (offset == kChunk) chunk.clear();
                    };
                  },
                  "SYNC_INVALID_RESPONSE"},
        ReadFault{"CorruptBytes",
                  [](ScriptedHost& host) {
                    // Flipping bits in one byte keeps every length right, so the offsets and the
                    // total still agree and only the digest of the whole file can reveal it.
                    host.tamper = [](std::uint64_t offset, std::vector<std::uint8_t>& chunk) {
                      if (offset == kChunk) chunk[3] ^= 0x5a;
                    };
                  },
                  "SYNC_FILE_HASH_MISMATCH"},
        ReadFault{"OversizedChunk",
                  [](ScriptedHost& host) {
                    host.tamper = [](std::uint64_t, std::vector<std::uint8_t>& chunk) { chunk.resize(kChunk + 1); };
                  },
                  "SYNC_FILE_INVALID"},
        ReadFault{"DetailText",
                  [](ScriptedHost& host) { host.read_error = "disk went away: input/output error"; },
                  "SYNC_LOCAL_DATA_ERROR"},
        ReadFault{"RefusedRead", [](ScriptedHost& host) { host.read_error = "SYNC_TRANSFER_INVALID_TARGET"; },
                  "SYNC_TRANSFER_INVALID_TARGET"}),
    [](const auto& info) { return std::string(info.param.name); });

// Cancelled while reading and cancelled while storing: the entry leaves the list, nothing is stored.
TEST_F(ReceiveWorkerTest, CancelInEachPhaseRemovesTheEntryAndTellsTheHost) {
  struct Case {
    const char* key;
    bool cancel_reads;  // the host refuses reads as cancelled; else only its state says cancelled
  };
  for (const Case& c : {Case{"peer-a:path-cancel-read", true}, Case{"peer-a:path-cancel-store", false}}) {
    SCOPED_TRACE(c.key);
    {
      std::lock_guard lock(host_->mutex);
      // In the second case the reads succeed, so the worker learns of the cancellation only from
      // the host's state when it comes to store the file.
      host_->read_error = c.cancel_reads ? std::optional<std::string>("SYNC_TRANSFER_CANCELLED") : std::nullopt;
      host_->cancelled = true;
      // Both cases use the same host, so the first one's code must be cleared or the comparison
      // below would see two.
      host_->failed_codes.clear();
    }
    const SyncFile file = receive(c.key, patterned_bytes(kChunk + 77));
    ASSERT_EQ(settled_phase(c.key), kIncomingFailed);
    EXPECT_TRUE(entries().empty());
    {
      std::lock_guard lock(host_->mutex);
      EXPECT_EQ(host_->failed_codes, std::vector<std::string>{"SYNC_TRANSFER_CANCELLED"});
    }
    EXPECT_FALSE(std::filesystem::exists(stored_path(c.key, file)));
    // The call itself succeeds and yields an empty value: no record is an ordinary answer,
    // distinct from a failed lookup.
    auto taken = take_received_file_entry(*session_->tables, c.key);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->has_value());
  }
  EXPECT_TRUE(delivered().empty());
}

// A host that holds the file (the host's own worker, which has the member's upload): no read.
TEST_F(ReceiveWorkerTest, AFileAlreadyPreparedHereIsStoredWithoutReading) {
  const std::string key = "peer-a:path-held";
  const std::string bytes = "held here already";
  const SyncFile file = receive_fixture::prepare_file(*session_->tables, "notes.txt", bytes);
  // This adds a second reference besides the one from preparing. It lets the test see that the
  // worker gives back its own claim and no one else's.
  ASSERT_TRUE(session_->tables->files.hold_prepared_file("delivery:" + key, file));
  register_transfer(key, file);
  ASSERT_TRUE(spawn_file_transfer_worker(session_).ok());
  ASSERT_EQ(settled_phase(key), kIncomingComplete);
  EXPECT_EQ(host_->count("file_read"), 0u);
  EXPECT_EQ(read_text(stored_path(key, file)), bytes);
  EXPECT_EQ(host_->count("file_received"), 1u);
  // The worker's claim is given back; the delivery's hold still keeps the file.
  EXPECT_FALSE(session_->tables->files.holds("receive:" + key + ":" + file.sha256));
  EXPECT_TRUE(session_->tables->files.prepared_file_path(file));
}

TEST_F(ReceiveWorkerTest, ARecordStoredBeforeIsDeliveredWithoutStoringAgain) {
  const std::string key = "peer-a:path-known";
  // The seeded row has the record id derived from this key, which is how the worker recognises a
  // file stored earlier. It then delivers and reports as usual, but writes nothing to the stored
  // path.
  store_.insert(
      path_ref_seed::PathRefRow{.id = lan_file_record_id(key), .original_path = "/nowhere", .filename = "notes.txt"});
  const SyncFile file = receive_fixture::prepare_file(*session_->tables, "notes.txt", "known bytes");
  register_transfer(key, file);
  ASSERT_TRUE(spawn_file_transfer_worker(session_).ok());
  ASSERT_EQ(settled_phase(key), kIncomingComplete);
  EXPECT_FALSE(std::filesystem::exists(stored_path(key, file)));
  EXPECT_EQ(delivered(), std::vector<std::string>{key});
  EXPECT_EQ(host_->count("file_received"), 1u);
}

TEST_F(ReceiveWorkerTest, AMovedDatabaseFailsWithStorageChanged) {
  const std::string key = "peer-a:path-moved";
  const SyncFile file = receive_fixture::prepare_file(*session_->tables, "notes.txt", "moved");
  // The session now names a database other than the one its store uses. The file is already
  // prepared, so the failure comes from the storing step and not from a download.
  session_->database_path = store_.scratch() / "elsewhere" / "tovaline.db";
  register_transfer(key, file);
  ASSERT_TRUE(spawn_file_transfer_worker(session_).ok());
  ASSERT_EQ(settled_phase(key), kIncomingFailed);
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].status.error, std::optional<std::string>("SYNC_STORAGE_CHANGED"));
  std::lock_guard lock(host_->mutex);
  EXPECT_EQ(host_->failed_codes, std::vector<std::string>{"SYNC_STORAGE_CHANGED"});
}

// The session loop cannot deliver: the stored file is abandoned and the host told.
TEST_F(ReceiveWorkerTest, AFailedDeliveryAbandonsTheStoredFile) {
  const std::string key = "peer-a:path-undelivered";
  // The session loop answers with a text instead of a code, so both the list and the host get
  // SYNC_LOCAL_DATA_ERROR and the text goes no further.
  answer_deliveries_with("数据格式错误：bad row");
  const SyncFile file = receive_fixture::prepare_file(*session_->tables, "notes.txt", "not delivered");
  register_transfer(key, file);
  ASSERT_TRUE(spawn_file_transfer_worker(session_).ok());
  ASSERT_EQ(settled_phase(key), kIncomingFailed);
  // The file was stored before delivery was tried, so the failure has to remove it again;
  // otherwise a file without a delivered record would remain.
  EXPECT_FALSE(std::filesystem::exists(stored_path(key, file)));
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].status.error, std::optional<std::string>("SYNC_LOCAL_DATA_ERROR"));
  std::lock_guard lock(host_->mutex);
  EXPECT_EQ(host_->failed_codes, std::vector<std::string>{"SYNC_LOCAL_DATA_ERROR"});
}

// A dropped connection is told again; a refusal ends the telling and the transfer stays complete.
TEST_F(ReceiveWorkerTest, FileReceivedRetriesTransientFailuresAndStopsAtARefusal) {
  // The sent field counts every file_received request, including the accepted one: two dropped
  // connections and then a success make 3, while a refusal ends it after 1.
  struct Case {
    const char* key;
    std::vector<std::string> answers;
    std::size_t sent;
    bool logged;
  };
  for (const Case& c : {Case{"peer-a:path-retold", {"SYNC_CONNECTION_CLOSED", "SYNC_CONNECTION_CLOSED"}, 3, false},
                        Case{"peer-a:path-refused", {"SYNC_FILE_NOT_READY"}, 1, true}}) {
    SCOPED_TRACE(c.key);
    // The host's counter runs on across both cases, so each case is judged by the difference.
    const std::size_t before = host_->count("file_received");
    {
      std::lock_guard lock(host_->mutex);
      host_->received_errors = c.answers;
    }
    const SyncFile file = receive_fixture::prepare_file(*session_->tables, "notes.txt", c.key);
    register_transfer(c.key, file);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(spawn_file_transfer_worker(session_).ok());
    const std::string settled = settled_phase(c.key);
    // The capture ends before the assertion on the phase, because a failing ASSERT returns at once
    // and would leave stderr captured.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(settled, kIncomingComplete);
    EXPECT_EQ(host_->count("file_received") - before, c.sent);
    EXPECT_EQ(logged.find("SYNC_FILE_NOT_READY") != std::string::npos, c.logged) << logged;
    EXPECT_EQ(host_->count("file_failed"), 0u);
  }
}

TEST_F(ReceiveWorkerTest, PausedDuringStoreWaitsThenCompletes) {
  const std::string key = "peer-a:path-store-paused";
  {
    std::lock_guard lock(host_->mutex);
    // This pauses the transfer's state, not its reads. The file is already here, so the worker
    // meets the pause only when it asks for the state before saving.
    host_->paused = true;
  }
  const SyncFile file = receive_fixture::prepare_file(*session_->tables, "notes.txt", "paused while saving");
  register_transfer(key, file);
  ASSERT_TRUE(spawn_file_transfer_worker(session_).ok());
  ASSERT_TRUE(wait_for([&] { return host_->count("file_state") >= 3; }));
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].status.phase, kIncomingFilePaused);
  // All bytes are present during this pause, so the entry shows the full size, whereas a download
  // paused before its first chunk shows 0.
  EXPECT_EQ(entries()[0].status.bytes, file.size);
  EXPECT_TRUE(delivered().empty());
  {
    std::lock_guard lock(host_->mutex);
    host_->paused = false;
  }
  ASSERT_EQ(settled_phase(key), kIncomingComplete);
  EXPECT_EQ(delivered(), std::vector<std::string>{key});
}

TEST_F(ReceiveWorkerTest, AStopDuringTheDownloadEndsItQuietly) {
  const std::string key = "peer-a:path-stopped";
  {
    std::lock_guard lock(host_->mutex);
    // Holding the reads back keeps the download unfinished, so the stop is certain to arrive in
    // the middle of it.
    host_->reads_paused = true;
  }
  receive(key, patterned_bytes(kChunk * 2));
  ASSERT_TRUE(wait_for([&] { return host_->count("file_read") >= 1; }));
  session_->stop->store(true);
  // The transfer ends as failed, but its entry is removed and not shown with an error, since the
  // user ended the session.
  ASSERT_EQ(settled_phase(key), kIncomingFailed);
  EXPECT_TRUE(entries().empty());
}

// One worker at a time takes the pending transfers one after another.
TEST_F(ReceiveWorkerTest, PendingTransfersAreFetchedOneAfterAnother) {
  std::vector<SyncFile> files;
  for (int i = 0; i < 3; ++i) {
    const std::string key = "peer-a:path-queue-" + std::to_string(i);
    files.push_back(receive_fixture::prepare_file(*session_->tables, "notes.txt", key + " bytes"));
    register_transfer(key, files.back());
  }
  ASSERT_TRUE(spawn_file_transfer_worker(session_).ok());
  // The second call comes while the first worker may still be busy. It must neither fail nor cause
  // a transfer to be delivered twice, which the count of 3 below confirms.
  ASSERT_TRUE(spawn_file_transfer_worker(session_).ok());
  for (int i = 0; i < 3; ++i) {
    const std::string key = "peer-a:path-queue-" + std::to_string(i);
    EXPECT_EQ(settled_phase(key), kIncomingComplete);
    EXPECT_EQ(read_text(stored_path(key, files[i])), key + " bytes");
  }
  EXPECT_EQ(delivered().size(), 3u);
  // Finished workers were joined along the way: only the last two handles wait for a join.
  PoisonLock lock(session_->workers_mutex);
  EXPECT_LE(session_->workers.size(), 2u);
}

TEST_F(ReceiveWorkerTest, ATransferWithoutAFileFailsNotReady) {
  const std::string key = "peer-a:path-nofile";
  {
    PoisonLock lock(session_->incoming_mutex);
    // The transfer is put into the map directly, under its lock, because register_transfer takes a
    // file and this change has none.
    session_->incoming[key] =
        IncomingTransfer{SyncEvent{1, receive_fixture::path_change(key, std::nullopt), false}, kIncomingPending, {}};
  }
  ASSERT_TRUE(spawn_file_transfer_worker(session_).ok());
  ASSERT_EQ(settled_phase(key), kIncomingFailed);
  std::lock_guard lock(host_->mutex);
  EXPECT_EQ(host_->failed_codes, std::vector<std::string>{"SYNC_FILE_NOT_READY"});
}

TEST_F(ReceiveWorkerTest, AStoppedSessionStartsNoWorker) {
  const SyncFile file = receive_fixture::prepare_file(*session_->tables, "notes.txt", "never");
  register_transfer("peer-a:path-never", file);
  session_->stop->store(true);
  // Starting a worker after the stop reports success although none runs. The transfer stays
  // pending and is not marked as failed.
  ASSERT_TRUE(spawn_file_transfer_worker(session_).ok());
  EXPECT_FALSE(session_->receive_worker_running.load());
  EXPECT_EQ(phase("peer-a:path-never"), kIncomingPending);
}

}  // namespace
}  // namespace tova::lan_sync
