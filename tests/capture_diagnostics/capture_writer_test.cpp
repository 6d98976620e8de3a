// The capture log queue, the writer's tidying passes, reads and clears, and the active file with
// its rebuild in place at the size limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "capture_diagnostics/capture_diagnostics.h"
#include "capture_diagnostics/writer_internal.h"
#include "support/diag_fixture.h"
#include "support/held_clock.h"

namespace tova::diag {
namespace {

using testing::DiagTest;
namespace fs = std::filesystem;
using testing::HeldClock;

const std::string kRun = "run-1768464309000-812";

// Makes a record line of a chosen total length, newline included; 0 leaves the natural length. The
// wall time is the same in all of them, so order and age in these tests come from the position,
// the sequence and monotonic_ms.
std::string capture_line(const std::string& run, const std::string& capture_id, std::uint64_t sequence,
                         std::uint64_t monotonic_ms, CaptureStage stage = CaptureStage::PreviewUpdated,
                         std::size_t length = 0) {
  CaptureLogRecord r;
  r.timestamp_ms = 1'768'464'309'042;
  r.timestamp = format_capture_timestamp(r.timestamp_ms);
  r.monotonic_ms = monotonic_ms;
  r.event_sequence = sequence;
  r.run_id = run;
  r.app_version = "0.1.0";
  r.process_id = 812;
  r.capture_id = capture_id;
  r.session_known = true;
  r.details.stage = stage;
  std::string s = write_capture_log_record(r);
  // The pad key with its quotes takes 9 bytes and the newline 1. A length other than 0 therefore
  // has to exceed the natural size by at least 10, or the unsigned subtraction would wrap. For a
  // natural 300 and a length of 16,000 the pad is 15,690.
  if (length > s.size() + 1) {
    // An unknown key pads the line; readers skip it.
    const std::size_t pad = length - s.size() - 1 - 9;
    // Inserted in front of the closing brace, so the padded line stays one valid JSON object.
    s.insert(s.size() - 1, ",\"pad\":\"" + std::string(pad, 'p') + "\"");
  }
  return s + "\n";
}

class CaptureWriterTest : public DiagTest {
 protected:
  fs::path active() const { return logs() / "active.jsonl"; }
  // Also checks that each line parses, so a rebuild that left a torn or foreign line fails here.
  // The message is cut to 200 bytes because the padded lines run to many thousands.
  std::vector<CaptureLogRecord> records_of(const fs::path& p) const {
    std::vector<CaptureLogRecord> out;
    for (const auto& line : lines_of(p)) {
      auto r = read_capture_log_record(line);
      EXPECT_TRUE(r) << line.substr(0, 200);
      if (r) out.push_back(*r);
    }
    return out;
  }
};

TEST_F(CaptureWriterTest, QueueKeepsProtectedRecordsWhenFull) {
  CaptureLogQueue q;
  // Fills the queue to its limit of 512 records. No writer is attached, so nothing is taken out
  // meanwhile.
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(enqueue_capture_log_record(q, "u" + std::to_string(i), false));
  const std::uint64_t revision = q.revision.load();
  // A full queue turns an unprotected newcomer away and counts it as dropped. The revision moves
  // as well, so that an overview kept from before the loss is not used again.
  EXPECT_FALSE(enqueue_capture_log_record(q, "late", false));
  EXPECT_EQ(q.dropped_events.load(), 1u);
  EXPECT_EQ(q.revision.load(), revision + 1);
  // A protected record makes room by pushing out u0. That loss is counted too, hence 2, while the
  // number of queued records stays at 512.
  EXPECT_TRUE(enqueue_capture_log_record(q, "protected", true));
  EXPECT_EQ(q.dropped_events.load(), 2u);
  EXPECT_EQ(q.queued_records, 512u);
  EXPECT_EQ(q.queue_depth.load(), 512u);
  EXPECT_EQ(q.entries.front().line, "u1");  // the oldest unprotected one went
  EXPECT_EQ(q.entries.back().line, "protected");

  CaptureLogQueue all_protected;
  // With nothing unprotected to give up, even a protected record is refused. One that is already
  // waiting is not sacrificed for a newer one.
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(enqueue_capture_log_record(all_protected, "p", true));
  EXPECT_FALSE(enqueue_capture_log_record(all_protected, "p", true));
  EXPECT_EQ(all_protected.dropped_events.load(), 1u);

  // Refusal by a closed queue is no loss to report, so the dropped count stays at 0 even for a
  // protected record.
  CaptureLogQueue closed;
  closed.accepting = false;
  EXPECT_FALSE(enqueue_capture_log_record(closed, "x", true));
  EXPECT_EQ(closed.dropped_events.load(), 0u);
  EXPECT_EQ(closed.revision.load(), 1u);
}

// Requests have a limit of their own, eight, apart from the 512 records. The test thread plays the
// caller and a second thread plays the writer.
TEST_F(CaptureWriterTest, NinthRequestWaitsForRoomOrTimesOut) {
  CaptureLogQueue q;
  for (int i = 0; i < 8; ++i) {
    // The deadline has already come, which does not matter while there is room: it is looked at
    // only when the request has to wait.
    CaptureLogMessage m;
    m.kind = CaptureLogMessage::Kind::ClearLogs;
    ASSERT_EQ(submit_capture_log_request(q, std::move(m), std::chrono::steady_clock::now()), SubmitOutcome::Queued);
  }
  CaptureLogMessage late;
  late.kind = CaptureLogMessage::Kind::ClearLogs;
  EXPECT_EQ(submit_capture_log_request(q, std::move(late), std::chrono::steady_clock::now() + std::chrono::milliseconds(30)),
            SubmitOutcome::TimedOut);
  // Does what the writer does when it takes a request: removes it, lowers the count and wakes
  // those waiting, under the mutex. Without the notification the submitter would not learn of the
  // free place.
  std::thread taker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::lock_guard lock(q.mutex);
    q.entries.pop_front();
    q.queued_requests -= 1;
    q.request_taken.notify_all();
  });
  CaptureLogMessage read;
  read.kind = CaptureLogMessage::Kind::ReadLogFiles;
  EXPECT_EQ(submit_capture_log_request(q, std::move(read), std::chrono::steady_clock::now() + std::chrono::seconds(5)),
            SubmitOutcome::Queued);
  taker.join();
  // A queued message carries the revision that its own submission produced. The join above makes
  // it safe to read the entries without the lock.
  EXPECT_EQ(q.entries.back().revision, q.revision.load());
  {
    std::lock_guard lock(q.mutex);
    q.accepting = false;
  }
  // One request was taken and one added, so the queue is full again with eight. A closed queue
  // must be reported as such even then, and not as a timeout.
  CaptureLogMessage refused;
  EXPECT_EQ(submit_capture_log_request(q, std::move(refused), std::chrono::steady_clock::now()), SubmitOutcome::Refused);
}

TEST_F(CaptureWriterTest, StartTidiesTheFolder) {
  fs::create_directories(logs());
  const std::int64_t day = 86'400'000;
  const std::int64_t now = clock_->now_ms();
  // One file for each rule of the start-up passes, with its age and whether it should survive.
  struct File {
    const char* name;
    std::int64_t mtime;
    bool stays;
  } files[] = {
      {"screenshot-capture-2026-01-01_00-00-00.000-1-1.jsonl", now - 14 * day - 1000, false},
      {"screenshot-capture-2026-01-01_00-00-00.000-1-2.jsonl", now - 14 * day, true},
      {"screenshot-capture-2026-01-01_00-00-00.000-1-3.jsonl", now + day, true},
      {"screenshot-capture.jsonl", now - 20 * day, false},
      {"screenshot-capture.2.jsonl", now, false},
      {".screenshot-capture.rebuild-812-7.tmp", now, false},
      {".screenshot-capture.rebuild-812-x.tmp", now, true},
      {"application-errors-2026-01-01_00-00-00.000-1-1.jsonl", now - 20 * day, true},
  };
  // The modification time is set after the write, because writing would set it to the present.
  for (const auto& f : files) {
    testing::write_file(logs() / f.name, "x\n");
    set_mtime_ms(logs() / f.name, f.mtime);
  }
  // A link with a missing target. It bears the name of a numbered log file, so the passes should
  // remove the link itself.
  fs::create_symlink(logs() / "gone", logs() / "screenshot-capture.3.jsonl");
  auto d = CaptureDiagnostics::create(true, 14);
  start_capture_log_writer(*d, logs());
  // A read request goes behind the passes.
  auto [sender, receiver] = OneShot<CaptureReadResult>::make();
  CaptureLogMessage m;
  m.kind = CaptureLogMessage::Kind::ReadLogFiles;
  m.read_reply = std::move(sender);
  ASSERT_EQ(submit_capture_log_request(*d->log_queue(), std::move(m), std::chrono::steady_clock::now() + std::chrono::seconds(2)),
            SubmitOutcome::Queued);
  // The waits use the real steady clock, because the fixture's clock moves only when a test moves
  // it.
  std::optional<CaptureReadResult> reply;
  ASSERT_EQ(receiver.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5), reply),
            OneShot<CaptureReadResult>::Wait::Received);
  ASSERT_TRUE(reply->ok());
  // The two dated files that stay are read. The oddly named temporary file and the application
  // error log stay in the folder too, but are not capture logs.
  EXPECT_EQ(reply->value().file_count, 2u);
  // Retention is exact: 14 days to the millisecond is kept, and one second more is deleted. A time
  // in the future is kept as well. The numbered file and the well-formed temporary file go
  // although they are new, and the application error log is left alone although it is old.
  for (const auto& f : files) EXPECT_EQ(fs::exists(logs() / f.name), f.stays) << f.name;
  // exists on the path would follow the link and report false even if the link were still there,
  // so the link itself is looked at.
  EXPECT_FALSE(fs::exists(fs::symlink_status(logs() / "screenshot-capture.3.jsonl")));
  EXPECT_EQ(d->log_queue()->writer_failure_count.load(), 0u);
  stop_capture_log_writer(*d);
  EXPECT_EQ(d->writer_phase(), CaptureWriterPhase::ShuttingDown);
  // After a stop the queue accepts nothing more, not even a protected record.
  EXPECT_FALSE(enqueue_capture_log_record(*d->log_queue(), "x\n", true));
}

TEST_F(CaptureWriterTest, ReadLimitAndClear) {
  auto d = CaptureDiagnostics::create(true, 14);
  start_capture_log_writer(*d, logs());
  auto& q = *d->log_queue();
  // Sends one read and waits for its answer. A reply channel serves one answer, so each call makes
  // a new pair and moves the sender into the message. The queue is worked off in order, so the
  // answer also shows that earlier entries are done.
  auto read = [&]() {
    auto [sender, receiver] = OneShot<CaptureReadResult>::make();
    CaptureLogMessage m;
    m.kind = CaptureLogMessage::Kind::ReadLogFiles;
    m.read_reply = std::move(sender);
    EXPECT_EQ(submit_capture_log_request(q, std::move(m), std::chrono::steady_clock::now() + std::chrono::seconds(2)),
              SubmitOutcome::Queued);
    std::optional<CaptureReadResult> reply;
    EXPECT_EQ(receiver.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10), reply),
              OneShot<CaptureReadResult>::Wait::Received);
    return std::move(*reply);
  };
  auto clear = [&]() {
    auto [sender, receiver] = OneShot<CaptureClearResult>::make();
    CaptureLogMessage m;
    m.kind = CaptureLogMessage::Kind::ClearLogs;
    m.clear_reply = std::move(sender);
    EXPECT_EQ(submit_capture_log_request(q, std::move(m), std::chrono::steady_clock::now() + std::chrono::seconds(2)),
              SubmitOutcome::Queued);
    std::optional<CaptureClearResult> reply;
    EXPECT_EQ(receiver.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5), reply),
              OneShot<CaptureClearResult>::Wait::Received);
    return std::move(*reply);
  };
  ASSERT_TRUE(read().ok());  // the start-up passes are done
  // Files made after the start escape the size pass that would prune 24 MiB.
  fs::create_directories(logs());
  const fs::path a = logs() / "screenshot-capture-2026-01-01_00-00-00.000-1-1.jsonl";
  const fs::path b = logs() / "screenshot-capture-2026-01-01_00-00-00.000-1-2.jsonl";
  testing::write_file(a, "");
  testing::write_file(b, "");
  // truncate sets the size without writing data, so the files reach 20 and 4 MiB quickly and
  // mostly as holes.
  ASSERT_EQ(truncate(a.c_str(), 20 << 20), 0);
  ASSERT_EQ(truncate(b.c_str(), 4 << 20), 0);  // exactly 24 MiB together
  fs::create_directories(logs() / "screenshot-capture-2026-01-01_00-00-00.000-1-9.jsonl");
  // The sub-folder named like a log file is not a regular file: the read refuses it.
  auto refused = read();
  ASSERT_FALSE(refused.ok());
  // There is no system error to report here, so the code is absent, and a retry would meet the
  // same folder again.
  EXPECT_EQ(refused.error(), CaptureDiagnosticsCommandError::io_failed(std::nullopt, false));
  fs::remove(logs() / "screenshot-capture-2026-01-01_00-00-00.000-1-9.jsonl");
  auto exact = read();
  ASSERT_TRUE(exact.ok());
  // A total of exactly 25,165,824 bytes is still read; one byte more makes the read fail as a
  // whole instead of returning part of the log.
  EXPECT_EQ(exact.value().total_bytes, 24u << 20);
  ASSERT_EQ(truncate(b.c_str(), (4 << 20) + 1), 0);
  auto too_big = read();
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), CaptureDiagnosticsCommandError::malformed_data());
  // The refused read and the oversized one are both counted as failures of the writer.
  EXPECT_EQ(q.writer_failure_count.load(), 2u);

  // Queued ahead of the clear, so the active file exists by then and is among the four that are
  // removed.
  ASSERT_TRUE(enqueue_capture_log_record(q, capture_line(kRun, "cap-1-2-3", 1, 0), false));
  fs::create_directories(logs() / "screenshot-capture.jsonl");  // a folder: skipped and left
  testing::write_file(logs() / "screenshot-capture.1.jsonl", "x\n");
  testing::write_file(logs() / "application-errors.jsonl", "keep\n");
  q.dropped_events = 3;
  // Both counters are noted before the clear, which must raise each by one. The new generation is
  // what makes old snapshots invalid.
  const std::uint64_t generation = q.log_generation.load();
  const std::uint64_t revision = q.revision.load();
  auto cleared = clear();
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared.value().removed_file_count, 4u);  // .1, a, b and the active file
  EXPECT_EQ(cleared.value().revision, revision + 1);
  EXPECT_EQ(q.log_generation.load(), generation + 1);
  // The three losses set above belonged to the log that is gone, so the count starts again.
  EXPECT_EQ(q.dropped_events.load(), 0u);
  EXPECT_FALSE(fs::exists(logs() / d->active_file_name()));
  EXPECT_TRUE(fs::is_directory(logs() / "screenshot-capture.jsonl"));
  EXPECT_TRUE(fs::exists(logs() / "application-errors.jsonl"));
  // With nothing left to delete the clear still succeeds and reports zero files and bytes.
  auto empty = clear();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().removed_file_count, 0u);
  EXPECT_EQ(empty.value().removed_bytes, 0u);
  ASSERT_TRUE(enqueue_capture_log_record(q, capture_line(kRun, "cap-1-2-3", 2, 0), false));
  stop_capture_log_writer(*d);
  // One line and not two: the clear removed the first record with its file, and the writer made
  // the file again for the second. The stop lets the queue drain before the writer ends.
  EXPECT_EQ(lines_of(logs() / d->active_file_name()).size(), 1u);  // written before the stop
}

TEST_F(CaptureWriterTest, ActiveFileLimitAndTornLines) {
  // These tests call the file object directly, without a queue or a writer thread, so an append is
  // finished when it returns.
  CaptureLogFile file(logs(), "active.jsonl");
  // The limit counts the newline: 5,242,880 characters and a newline are one byte too many, and
  // with one character less the file is filled exactly. A record that could not fit even into an
  // empty file is refused, as no rebuild could help.
  EXPECT_EQ(file.append(std::string(5'242'880, 'x') + "\n").error().message,
            "capture diagnostic record exceeds the active log size limit");
  ASSERT_TRUE(file.append(std::string(5'242'879, 'x') + "\n").ok());
  EXPECT_EQ(file_size(active()), 5'242'880u);

  CaptureLogFile other(logs(), "other.jsonl");
  ASSERT_TRUE(other.append(capture_line(kRun, "cap-1-2-1", 1, 0)).ok());
  {
    // Writes the start of a line without its newline, as a crash in mid-write would leave it. The
    // inner scope closes the stream, so the bytes are in the file before the next append.
    std::ofstream out(logs() / "other.jsonl", std::ios::app);
    out << "{\"cut";
  }
  // Closes the file so that the next append has to open it again and sees how it ends.
  other.close_active();
  ASSERT_TRUE(other.append(capture_line(kRun, "cap-1-2-1", 2, 0)).ok());
  auto lines = lines_of(logs() / "other.jsonl");
  // The next record starts on a line of its own. Had it been joined to the torn bytes, there would
  // be two lines and the new record would be unreadable too.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "{\"cut");

  // A file that this writer did not create is never appended to.
  testing::write_file(logs() / "foreign.jsonl", "x\n");
  CaptureLogFile foreign(logs(), "foreign.jsonl");
  EXPECT_FALSE(foreign.append(capture_line(kRun, "cap-1-2-1", 1, 0)).ok());
  EXPECT_EQ(testing::read_file(logs() / "foreign.jsonl"), "x\n");
}

TEST_F(CaptureWriterTest, RebuildKeepsWholeSessionsNewestFirstAndMarksLaterRecordsOfACutSession) {
  CaptureLogFile file(logs(), "active.jsonl");
  std::uint64_t seq = 0;
  // Three finished sessions of the current run, about 1,746,000 bytes each.
  for (int s = 1; s <= 3; ++s) {
    const std::string id = "cap-100-812-" + std::to_string(s);
    for (int i = 0; i < 108; ++i) {
      ++seq;
      // A session is 108 × 16,000 + 18,667 = 1,746,667 bytes, and three make 5,240,001.
      ASSERT_TRUE(file.append(capture_line(kRun, id, seq, seq, CaptureStage::PreviewUpdated, 16'000)).ok());
    }
    ++seq;
    ASSERT_TRUE(file.append(capture_line(kRun, id, seq, seq, CaptureStage::FinalOutcome, 18'667)).ok());
  }
  testing::write_file(logs() / "unused", "");
  const std::uint64_t before = file_size(active());
  ASSERT_EQ(before, 5'240'001u);
  ++seq;
  // Only 2,879 bytes are free, so this record of 3,000 forces a rebuild before it is written.
  ASSERT_TRUE(file.append(capture_line(kRun, "cap-100-812-4", seq, seq, CaptureStage::PreviewUpdated, 3'000)).ok());
  EXPECT_EQ(file.rebuild_counter(), 1u);
  auto records = records_of(active());
  std::set<std::string> kept;
  for (const auto& r : records) kept.insert(r.capture_id);
  // The rebuild shrinks the file to at most 3,932,160 bytes, three quarters of the limit. The new
  // record and the sessions 3 and 2 come to 3,496,334; session 1 no longer fits and is dropped
  // whole.
  EXPECT_EQ(kept, (std::set<std::string>{"cap-100-812-2", "cap-100-812-3", "cap-100-812-4"}));
  EXPECT_LE(file_size(active()), 3'932'160u);
  EXPECT_EQ(records.back().capture_id, "cap-100-812-4");
  // No kept session was cut, so none of the records may carry the mark.
  for (const auto& r : records) EXPECT_FALSE(r.retention_truncated);
  // The watermark is the number at the end of the dropped session's id. A later record of a
  // session at or below it has lost its beginning, and this one number replaces a list of dropped
  // ids.
  EXPECT_EQ(file.tracker().truncation_watermark, 1u);
  // The temporary file is named after the process id and the rebuild counter, and must be gone
  // once the rebuild is complete.
  EXPECT_FALSE(fs::exists(logs() / (".screenshot-capture.rebuild-" + std::to_string(getpid()) + "-1.tmp")));

  // A later record of the dropped session is marked; one of a newer session is not.
  ++seq;
  ASSERT_TRUE(file.append(capture_line(kRun, "cap-100-812-1", seq, seq)).ok());
  ++seq;
  ASSERT_TRUE(file.append(capture_line(kRun, "cap-100-812-5", seq, seq)).ok());
  records = records_of(active());
  ASSERT_GE(records.size(), 2u);
  // Session 1 is at the watermark of 1 and gets the mark; session 5 is above it and does not.
  EXPECT_EQ(records[records.size() - 2].capture_id, "cap-100-812-1");
  EXPECT_TRUE(records[records.size() - 2].retention_truncated);
  EXPECT_FALSE(records.back().retention_truncated);
  // A record of another run resets the tracker when written.
  ASSERT_TRUE(file.append(capture_line("run-1-2", "cap-100-812-1", 1, 1)).ok());
  // Capture numbers mean something only within one run, so a watermark carried over would mark
  // sessions of the new run wrongly.
  EXPECT_EQ(file.tracker().run_id, "run-1-2");
  EXPECT_EQ(file.tracker().truncation_watermark, 0u);
}

TEST_F(CaptureWriterTest, ALargeSessionIsKeptInPartWithItsLastLineMarked) {
  CaptureLogFile file(logs(), "active.jsonl");
  std::uint64_t seq = 0;
  // 13 bytes that are no record. An append does not check its content, but a rebuild keeps only
  // lines that it can read.
  ASSERT_TRUE(file.append("not a record\n").ok());
  for (int i = 0; i < 327; ++i)
    ASSERT_TRUE(file.append(capture_line(kRun, "cap-100-812-1", ++seq, 1000, CaptureStage::PreviewUpdated, 16'000)).ok());
  // The file holds 13 + 327 × 16,000 = 5,232,013 bytes, so 11,000 more would pass the limit and
  // the rebuild starts here.
  ASSERT_TRUE(file.append(capture_line(kRun, "cap-100-812-2", ++seq, 1000, CaptureStage::PreviewUpdated, 11'000)).ok());
  const auto records = records_of(active());
  EXPECT_EQ(lines_of(active()).size(), records.size());  // the invalid line is gone
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records.back().capture_id, "cap-100-812-2");
  // Session 1 is larger than the whole target, so it is cut instead of dropped. The line just
  // before the new record is its newest one, and carries the mark.
  const auto& marker = records[records.size() - 2];
  EXPECT_EQ(marker.capture_id, "cap-100-812-1");
  EXPECT_TRUE(marker.retention_truncated);
  // seq now belongs to the record of session 2, so the one before it is 327, the last of session
  // 1.
  EXPECT_EQ(marker.event_sequence, seq - 1);  // the newest line of the cut session
  // One mark for the cut session is enough; its older kept lines stay as they were.
  EXPECT_FALSE(records.front().retention_truncated);
  EXPECT_LE(file_size(active()), 3'932'160u);
  // The space is used up to less than one line of 16,000 bytes: 11,000 + 245 × 16,000 = 3,931,000,
  // and another line would pass the target.
  EXPECT_GT(file_size(active()), 3'932'160u - 16'000);
  // Remembered by id, so that records of this session that arrive later can be marked as well.
  EXPECT_TRUE(file.tracker().truncated_capture_ids.count("cap-100-812-1"));
}

TEST_F(CaptureWriterTest, RecentUnfinishedSessionsOfTheRunRankBeforeOlderOnes) {
  struct Case {
    // The time in monotonic milliseconds between the last record of session X and the incoming
    // record. Five minutes exactly still counts as recent, one millisecond more does not.
    std::uint64_t gap;
    bool x_kept;
  } cases[] = {{300'000, true}, {300'001, false}};
  for (const auto& c : cases) {
    fs::remove_all(logs());
    CaptureLogFile file(logs(), "active.jsonl");
    // Stands for the present in this test: the age of a session is measured back from the record
    // that triggers the rebuild.
    const std::uint64_t incoming = 1'000'000;
    std::uint64_t seq = 0;
    // X lies earlier in the file than Y, so only its class can put it first.
    for (int i = 0; i < 163; ++i)
      ASSERT_TRUE(file.append(capture_line(kRun, "cap-1-1-1", ++seq, incoming - c.gap, CaptureStage::PreviewUpdated, 16'000)).ok());
    for (int i = 0; i < 163; ++i)
      ASSERT_TRUE(file.append(capture_line(kRun, "cap-1-1-2", ++seq, incoming - 400'000, CaptureStage::PreviewUpdated, 16'000)).ok());
    ASSERT_TRUE(file.append(capture_line(kRun, "cap-1-1-3", ++seq, incoming, CaptureStage::PreviewUpdated, 16'000)).ok());
    // 163 lines twice and one more make 5,232,000 bytes, so this record triggers the rebuild. X
    // and Y take 2,608,000 each, and beside the 32,000 of the incoming session the target has room
    // for just one of them.
    ASSERT_TRUE(file.append(capture_line(kRun, "cap-1-1-3", ++seq, incoming, CaptureStage::PreviewUpdated, 16'000)).ok());
    std::map<std::string, int> count;
    for (const auto& r : records_of(active())) ++count[r.capture_id];
    EXPECT_EQ(count["cap-1-1-3"], 2);
    // With a gap of 300,000 X is recent and comes before Y, whose gap is 400,000. With 300,001
    // both are old, and Y wins because it is later in the file. The loser is dropped whole, hence
    // 0 and not a remainder.
    EXPECT_EQ(count["cap-1-1-1"], c.x_kept ? 163 : 0) << c.gap;
    EXPECT_EQ(count["cap-1-1-2"], c.x_kept ? 0 : 163) << c.gap;
  }
}

TEST_F(CaptureWriterTest, RebuildSkipsTakenTemporaryNames) {
  fs::create_directories(logs());
  // Occupies the name that the first attempt would use, as a leftover of an earlier process with
  // the same process id would.
  testing::write_file(logs() / (".screenshot-capture.rebuild-" + std::to_string(getpid()) + "-1.tmp"), "");
  // The third argument lowers the size limit to 40,000, so a few records are enough for a rebuild,
  // and the target becomes three quarters of that, 30,000.
  CaptureLogFile file(logs(), "active.jsonl", 40'000);
  std::uint64_t seq = 0;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(file.append(capture_line(kRun, "cap-1-1-1", ++seq, 0, CaptureStage::PreviewUpdated, 12'000)).ok());
  // Would bring the file from 36,000 to 48,000 bytes. The counter goes to 1, finds the name taken
  // and goes on to 2.
  ASSERT_TRUE(file.append(capture_line(kRun, "cap-1-1-2", ++seq, 0, CaptureStage::PreviewUpdated, 12'000)).ok());
  EXPECT_EQ(file.rebuild_counter(), 2u);
  EXPECT_LE(file_size(active()), 30'000u);
  // About 24,000 bytes are left after the rebuild, so this record still fits at about 36,000 and
  // the next one, at 48,000, starts the second rebuild.
  ASSERT_TRUE(file.append(capture_line(kRun, "cap-1-1-2", ++seq, 0, CaptureStage::PreviewUpdated, 12'000)).ok());
  ASSERT_TRUE(file.append(capture_line(kRun, "cap-1-1-2", ++seq, 0, CaptureStage::PreviewUpdated, 12'000)).ok());
  EXPECT_EQ(file.rebuild_counter(), 3u);  // the counter keeps growing across rebuilds
}

// A log folder that is a symbolic link is not the log folder: the start-up passes delete nothing
// where it points, no record is written there and nothing is read from there.
TEST_F(CaptureWriterTest, ALogFolderThatIsASymbolicLinkIsNeverTidiedWrittenOrRead) {
  const fs::path elsewhere = scratch() / "elsewhere";
  fs::create_directories(elsewhere);
  // The parent has to exist for the link to be made, while logs() itself must not exist yet.
  fs::create_directories(logs().parent_path());
  fs::create_directory_symlink(elsewhere, logs());
  // In a real log folder each of these files would be deleted by its age or its name, so finding
  // them still there shows that the passes did not follow the link.
  const std::int64_t long_ago = clock_->now_ms() - 20 * 86'400'000LL;
  const char* names[] = {"screenshot-capture-2026-01-01_00-00-00.000-1-1.jsonl", "screenshot-capture.jsonl",
                         "screenshot-capture.2.jsonl", ".screenshot-capture.rebuild-812-7.tmp"};
  for (const char* name : names) {
    testing::write_file(elsewhere / name, "x\n");
    set_mtime_ms(elsewhere / name, long_ago);  // past the retention as well
  }
  auto d = CaptureDiagnostics::create(true, 14);
  start_capture_log_writer(*d, logs());
  auto& q = *d->log_queue();
  // Queued between the passes and the read, so by the time the read is answered the attempt to
  // write this record is over and the counters can be checked without stopping the writer.
  ASSERT_TRUE(enqueue_capture_log_record(q, capture_line(kRun, "cap-1-2-3", 1, 0), false));
  auto [sender, receiver] = OneShot<CaptureReadResult>::make();
  CaptureLogMessage m;
  m.kind = CaptureLogMessage::Kind::ReadLogFiles;
  m.read_reply = std::move(sender);
  ASSERT_EQ(submit_capture_log_request(q, std::move(m), std::chrono::steady_clock::now() + std::chrono::seconds(2)),
            SubmitOutcome::Queued);
  std::optional<CaptureReadResult> reply;
  ASSERT_EQ(receiver.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5), reply),
            OneShot<CaptureReadResult>::Wait::Received);
  ASSERT_FALSE(reply->ok());
  EXPECT_EQ(reply->error(), CaptureDiagnosticsCommandError::io_failed(std::nullopt, false));
  for (const char* name : names) EXPECT_TRUE(fs::exists(elsewhere / name)) << name;
  EXPECT_FALSE(fs::exists(elsewhere / d->active_file_name()));
  // The record could not be written and is counted as lost, not left in the queue.
  EXPECT_EQ(q.dropped_events.load(), 1u);
  EXPECT_EQ(q.writer_failure_count.load(), 3u);  // the start-up passes, the record and the read
  stop_capture_log_writer(*d);
}

// ---------------------------------------------------------------------------------------------
// A writer that outlives its stop

// What the exit handler of the child needs; allocated once and never freed, like anything that
// must outlive exit().
struct HeldWriter {
  // Shared with the global clock setting, and used by the handler to let the writer go.
  std::shared_ptr<HeldClock> clock;
  // Optional because the channels are made later than this object. They are kept here since the
  // function that makes them does not return and its handler needs them during exit.
  std::optional<OneShot<CaptureReadResult>::Receiver> read;
  std::optional<OneShot<CaptureClearResult>::Receiver> clear;
  fs::path scratch;
};
HeldWriter* g_held_writer = nullptr;

// Runs inside exit(), after the destructors of every static made after it was registered: lets
// the writer go on and waits until it has read and cleared the log.
void let_the_held_writer_finish() {
  HeldWriter& h = *g_held_writer;
  // The writer is blocked in a clock call, so it has to be released before there is any answer to
  // wait for.
  h.clock->release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<CaptureReadResult> read;
  std::optional<CaptureClearResult> clear;
  // Read first and then clear, in the order they were queued. Both share one deadline, and if the
  // read times out the clear is not waited for.
  const bool finished = h.read->wait_until(deadline, read) == OneShot<CaptureReadResult>::Wait::Received &&
                        h.clear->wait_until(deadline, clear) == OneShot<CaptureClearResult>::Wait::Received;
  // finished comes first, so the answers are looked at only if both arrived. The two files are the
  // one written before the start and the active file with the queued record; the clear then
  // removes both.
  const bool right = finished && read->ok() && read->value().file_count == 2 && clear->ok() &&
                     clear->value().removed_file_count == 2;
  std::error_code ignored;
  // The child leaves through exit(), so the fixture cannot tidy up. The error_code form does not
  // throw, and an exception leaving an exit handler would end the process.
  fs::remove_all(h.scratch, ignored);
  if (!right) {
    std::fputs("the writer did not read and clear the log during exit\n", stderr);
    std::_Exit(3);
  }
}

// The child: the writer is held in its start-up passes with a record, a read and a clear queued,
// the stop gives up, the state goes, and the process exits.
[[noreturn]] void stop_a_held_writer_then_exit(const fs::path& logs, const fs::path& scratch) {
  alarm(30);  // a child that hangs dies instead of holding the test
  // Registered before the writer first runs, so it runs after the writer's statics are destroyed.
  std::atexit(let_the_held_writer_finish);
  g_held_writer = new HeldWriter{std::make_shared<HeldClock>(), std::nullopt, std::nullopt, scratch};
  HeldWriter& h = *g_held_writer;
  // Set before the diagnostics are created and the writer starts, so that its start-up passes run
  // into the held clock.
  set_clock(h.clock);
  fs::create_directories(logs);
  testing::write_file(logs / "screenshot-capture.jsonl", capture_line(kRun, "cap-1-2-3", 1, 0));
  auto d = CaptureDiagnostics::create(true, 14);
  start_capture_log_writer(*d, logs);
  // Until the writer is held, it could work off the queue at once and the stop would not time out.
  // The codes 4, 5 and 6 tell which step of the preparation failed.
  if (!h.clock->wait_until_held(std::chrono::steady_clock::now() + std::chrono::seconds(20))) std::_Exit(4);
  auto& q = *d->log_queue();
  if (!enqueue_capture_log_record(q, capture_line(kRun, "cap-1-2-3", 2, 0), false)) std::_Exit(5);
  auto [read_sender, read_receiver] = OneShot<CaptureReadResult>::make();
  CaptureLogMessage read;
  read.kind = CaptureLogMessage::Kind::ReadLogFiles;
  read.read_reply = std::move(read_sender);
  auto [clear_sender, clear_receiver] = OneShot<CaptureClearResult>::make();
  CaptureLogMessage clear;
  clear.kind = CaptureLogMessage::Kind::ClearLogs;
  clear.clear_reply = std::move(clear_sender);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The read must go in before the clear, or it would find no files. The writer is held, so both
  // merely wait in the queue.
  if (submit_capture_log_request(q, std::move(read), deadline) != SubmitOutcome::Queued ||
      submit_capture_log_request(q, std::move(clear), deadline) != SubmitOutcome::Queued)
    std::_Exit(6);
  // Moved out of this function's locals into the object that is never freed.
  h.read.emplace(std::move(read_receiver));
  h.clear.emplace(std::move(clear_receiver));
  // Gives up after its time limit because the writer is still held, and the thread is left running
  // with three entries to work off.
  stop_capture_log_writer(*d);
  d.reset();  // as the application's states go before exit
  std::exit(0);
}

// A stop that times out leaves the writer running while exit() destroys the statics; what it
// still uses must outlive them (under AddressSanitizer a freed one is reported and the child
// fails).
TEST_F(CaptureWriterTest, AWriterHeldPastItsStopUsesNothingThatExitDestroys) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose statics are not made yet
  // The expected text is printed when the stop gives up. Without it, a writer that stopped in time
  // would also end with code 0 and the test would prove nothing.
  EXPECT_EXIT(stop_a_held_writer_then_exit(logs(), scratch()), ::testing::ExitedWithCode(0),
              "capture diagnostic writer shutdown timed out");
}

}  // namespace
}  // namespace tova::diag
