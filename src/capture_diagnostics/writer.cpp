// The capture event log writer: its queue, the thread that tidies the log folder at start and then
// appends records, serves reads and clears, and the run's active file with its in-place rebuild.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "app_diagnostics/files.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "capture_diagnostics/writer_internal.h"
#include "core/folder_listing.h"
#include "core/text_util.h"

namespace tova::diag {

using Steady = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// State

std::shared_ptr<CaptureDiagnostics> CaptureDiagnostics::create(bool recording_enabled, std::uint64_t retention_days) {
  std::shared_ptr<CaptureDiagnostics> d(new CaptureDiagnostics());
  // The process id is joined to the monotonic time, so two processes started in the same
  // millisecond still get different run ids.
  d->current_run_id_ = fmt::format("run-{}-{}", monotonic_millis(), static_cast<long>(getpid()));
  d->active_file_name_ = make_log_file_name(kCaptureLogPrefix);
  d->created_at_ = clock().monotonic();
  // Retention is held between one day and a year: 0 becomes 1 and 400 becomes 365.
  d->retention_days_ = std::clamp<std::uint64_t>(retention_days, 1, 365);
  d->recording_enabled_ = recording_enabled;
  return d;
}

// Covers the case where no stop was made or the stop timed out. It takes the handle, tells the
// writer to end and gives it two seconds to report. After a completed stop the thread object has
// been moved out and nothing is left to join.
CaptureDiagnostics::~CaptureDiagnostics() {
  std::optional<CaptureLogWriterHandle> handle;
  {
    std::lock_guard lock(writer_slot_mutex_);
    handle = std::move(writer_slot_);
  }
  if (!handle) return;
  {
    std::lock_guard lock(handle->queue->mutex);
    handle->queue->accepting = false;
    handle->queue->writer_running = false;
  }
  // Both conditions need waking: the writer sleeps on work_ready, and callers waiting for a free
  // request place sleep on request_taken.
  handle->queue->work_ready.notify_all();
  handle->queue->request_taken.notify_all();
  auto& c = *handle->completion;
  std::unique_lock lock(c.mutex);
  const bool done = c.cv.wait_for(lock, std::chrono::seconds(2), [&] { return c.report.has_value(); });
  if (c.thread.joinable()) {
    // Joining while holding the mutex cannot deadlock here: the report was set under this mutex,
    // and afterwards the thread takes it no more. A writer that has not reported is detached so
    // that destruction does not hang, and a thread must not join itself.
    if (done && c.thread.get_id() != std::this_thread::get_id())
      c.thread.join();
    else
      c.thread.detach();
  }
}

void CaptureDiagnostics::bump_revision(std::uint64_t n) {
  // Without a queue there is no revision to raise, and the call does nothing.
  if (auto* q = log_queue()) q->revision.fetch_add(n);
}

// The phase alone is not enough: a writer that ended on an exception clears writer_running while
// the phase still says Running.
bool capture_log_available(const CaptureDiagnostics& d) {
  auto* q = d.log_queue();
  return d.writer_phase() == CaptureWriterPhase::Running && q && q->writer_running.load();
}

std::string_view capture_writer_state(const CaptureDiagnostics& d) {
  if (d.writer_phase() == CaptureWriterPhase::ShuttingDown) return "shutting_down";
  auto* q = d.log_queue();
  if (d.writer_phase() == CaptureWriterPhase::Running && q && q->writer_running.load())
    return q->writer_failure_count.load() == 0 ? "ready" : "degraded";
  return "unavailable";
}

bool capture_in_progress(CaptureDiagnostics& d) {
  std::unique_lock lock(d.registry_mutex, std::try_to_lock);
  // Does not wait for the registry. If another thread holds the lock, the answer is that a capture
  // is in progress, so a caller may see true with nothing open but not false merely because the
  // registry was busy.
  if (!lock.owns_lock()) return true;
  const auto& r = d.registry;
  return !r.open_sessions.empty() || !r.renderer_leases.empty() || !r.backend_captures.empty();
}

// ---------------------------------------------------------------------------------------------
// The queue

bool enqueue_capture_log_record(CaptureLogQueue& q, std::string line, bool is_protected) {
  // Records and requests share one list, so a read or a clear takes effect after the records
  // queued before it. The counters and the list change together under the mutex.
  std::unique_lock lock(q.mutex);
  if (!q.accepting) return false;
  // At the limit a protected record pushes out the oldest unprotected one, while an unprotected
  // record is itself dropped. Queued requests are passed over in the search, as someone is waiting
  // for their reply.
  if (q.queued_records >= kCaptureQueueRecords) {
    auto victim = q.entries.end();
    if (is_protected) {
      victim = std::find_if(q.entries.begin(), q.entries.end(), [](const CaptureLogMessage& m) {
        return m.kind == CaptureLogMessage::Kind::RecordLine && !m.is_protected;
      });
    }
    // No room could be made, so the new record is the one lost. The loss counts as a change of the
    // log's state and raises the revision too.
    if (victim == q.entries.end()) {
      q.dropped_events.fetch_add(1);
      q.revision.fetch_add(1);
      return false;
    }
    // The evicted record leaves all three places, the list, the record count and the depth; the
    // new one is added to them below, so the numbers end where they were, with one more drop
    // counted.
    q.entries.erase(victim);
    q.queued_records -= 1;
    q.queue_depth.fetch_sub(1);
    q.dropped_events.fetch_add(1);
    q.revision.fetch_add(1);
  }
  CaptureLogMessage m;
  m.kind = CaptureLogMessage::Kind::RecordLine;
  m.line = std::move(line);
  m.is_protected = is_protected;
  q.entries.push_back(std::move(m));
  q.queued_records += 1;
  q.queue_depth.fetch_add(1);
  q.revision.fetch_add(1);
  lock.unlock();
  q.work_ready.notify_one();
  return true;
}

// Waits for a free request place until the deadline. Requests have a limit of their own, so a
// queue full of records does not keep a read or a clear out.
SubmitOutcome submit_capture_log_request(CaptureLogQueue& q, CaptureLogMessage request, Steady::time_point deadline) {
  std::unique_lock lock(q.mutex);
  if (!q.accepting) return SubmitOutcome::Refused;
  while (q.queued_requests >= kCaptureQueueRequests) {
    q.request_taken.wait_until(lock, deadline);
    // Looked at again after the wait, because a stop wakes the waiters through the same condition
    // and a request queued after it might find no writer.
    if (!q.accepting) return SubmitOutcome::Refused;
    // Timing out needs both the deadline and a full queue, so a place freed at the last moment is
    // still used. An early wake-up just goes round the loop again.
    if (q.queued_requests >= kCaptureQueueRequests && Steady::now() >= deadline) return SubmitOutcome::TimedOut;
  }
  // Stamped under the queue mutex at the moment of queuing. The reply then carries the revision
  // the log had when it was asked for, and changes made while the read waits show up as a higher
  // one.
  if (request.kind == CaptureLogMessage::Kind::ReadLogFiles) request.revision = q.revision.load();
  q.entries.push_back(std::move(request));
  q.queued_requests += 1;
  q.queue_depth.fetch_add(1);
  lock.unlock();
  q.work_ready.notify_one();
  return SubmitOutcome::Queued;
}

// ---------------------------------------------------------------------------------------------
// File helpers

namespace {

std::optional<int> os_code_of(const IoError& e) { return e.os_code; }

// Reads errno at the time of the call, so it must directly follow the failed system call, before
// anything else can overwrite it.
IoError errno_error(std::string_view what) { return IoError::from_errno(errno, what); }

// The log folder, opened without following a symbolic link. Every pass and request resolves its
// names against this descriptor, so a folder that is a link, or is swapped for one meanwhile,
// never sends a deletion, a write or a read anywhere else; the application log refuses such a
// folder too. A missing folder gives an empty handle. A refusal carries no error number.
IoResult<FileHandle> open_log_folder(const fs::path& folder) {
  FileHandle dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir) return dir;
  // Saved first, since later calls may change errno. ELOOP or ENOTDIR says the name is a link or
  // something other than a folder and gives a plain error, while ENOENT is no error at all.
  const int e = errno;
  if (e == ENOENT) return FileHandle();
  if (e == ELOOP || e == ENOTDIR) return err(IoError::plain("capture diagnostic log folder is not a plain folder"));
  return err(IoError::from_errno(e, "cannot open the log folder"));
}

// For a missing folder met where it was just created: it vanished in between.
IoError folder_gone() { return IoError::from_errno(ENOENT, "cannot open the log folder"); }

// Metadata of a name of the folder, without following a link: 0 or the error number.
int examine(int dir, const std::string& name, struct stat& st) {
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

std::string name_of(const fs::path& path) { return path.filename().string(); }

// Removes a name of the folder as a file, else as an empty folder; a name that is gone counts as
// removed.
IoStatus remove_log_entry(int dir, const std::string& name) {
  if (unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return Unit{};
  // The first error is kept before the second attempt replaces errno. If both attempts fail, the
  // reason reported is why the name could not be removed as a file.
  IoError first = errno_error("cannot remove a capture log file");
  if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Unit{};
  return err(std::move(first));
}

constexpr std::string_view kRebuildPrefix = ".screenshot-capture.rebuild-";

// Accepts just the names that rebuild gives its temporary files, two numbers joined by a dash,
// such as ".screenshot-capture.rebuild-412-3.tmp". These names are deleted later, so a near miss
// like "rebuild-412.tmp" must be refused.
bool is_stale_rebuild_name(std::string_view name) {
  // Makes sure that prefix and suffix cannot overlap and that something stands between them, which
  // the substr calls below rely on.
  if (name.size() <= kRebuildPrefix.size() + 4) return false;
  if (name.substr(0, kRebuildPrefix.size()) != kRebuildPrefix) return false;
  if (name.substr(name.size() - 4) != ".tmp") return false;
  std::string_view mid = name.substr(kRebuildPrefix.size(), name.size() - kRebuildPrefix.size() - 4);
  auto dash = mid.find('-');
  if (dash == std::string_view::npos) return false;
  // An empty part is refused explicitly, because all_of is true for an empty range.
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(mid.substr(0, dash)) && digits(mid.substr(dash + 1));
}

// Never freed: a writer whose stop timed out may still list the folder while exit() runs the
// static destructors.
const std::vector<std::string>& capture_fixed_names() {
  static const auto* names = new std::vector<std::string>{"screenshot-capture.jsonl"};
  return *names;
}

IoResult<std::vector<fs::path>> list_capture_log(const fs::path& folder) {
  return list_timestamped_log_files(folder, kCaptureLogPrefix, capture_fixed_names());
}

std::string old_rotation_name(int n) { return fmt::format("screenshot-capture.{}.jsonl", n); }


}  // namespace

// A folder that does not exist gives an empty list instead of an error, since there is nothing to
// tidy or clear in it.
IoResult<std::vector<fs::path>> list_stale_rebuild_files(const fs::path& folder) {
  auto listing = FolderReader::open(folder);
  if (!listing) {
    if (listing.error() == ENOENT) return std::vector<fs::path>{};
    return err(IoError::from_errno(listing.error(), "cannot open the log folder"));
  }
  std::vector<fs::path> out;
  for (;;) {
    const auto entry = listing->next();
    if (!entry) return err(IoError::from_errno(entry.error(), "cannot read the log folder"));
    if (!*entry) break;
    const std::string_view name = (*entry)->name;
    if (!is_valid_utf8(name) || !is_stale_rebuild_name(name)) continue;
    fs::path p = folder / std::string(name);
    struct stat st{};
    if (lstat(p.c_str(), &st) != 0) {
      // The file disappeared between the listing and the check, which is as good as having been
      // removed.
      if (errno == ENOENT) continue;
      return err(IoError::from_errno(errno, "cannot examine a rebuild file"));
    }
    // Links are listed as themselves, because lstat does not follow them; folders and special
    // files with such a name are left alone.
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// The active file

std::uint64_t capture_sequence_of(std::string_view id) {
  // Takes the number after the last dash, so an id ending in "-42" gives 42; without a dash the
  // whole text is tried. Unlike a missing value, 0 stands for all failures here: no digits, a
  // foreign character or an overflow.
  auto dash = id.rfind('-');
  std::string_view tail = dash == std::string_view::npos ? id : id.substr(dash + 1);
  if (!tail.empty() && tail.front() == '+') tail.remove_prefix(1);
  if (tail.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : tail) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

namespace {

// One byte above kMaxCaptureLineBytes, because the lines handled here still carry their newline.
constexpr std::size_t kMaxParsedLine = 16'385;

// Gives a record only if the line can be both read and validated. Callers treat an empty result as
// a line with unknown content: append writes it unmarked, and rebuild drops it unless it is the
// incoming one.
std::optional<CaptureLogRecord> stored_record(std::string_view line) {
  if (line.size() > kMaxParsedLine) return std::nullopt;
  auto r = read_capture_log_record(line);
  if (!r) return std::nullopt;
  return validate_capture_log_record(std::move(*r));
}

// Only such records can be tracked or grouped by capture; the others have no id that reliably
// joins them.
bool keyed(const CaptureLogRecord& r) { return r.session_known && is_valid_capture_token(r.capture_id); }

}  // namespace

// Writes the record anew with the flag set, so the line can differ in length from the stored one.
// Callers must use the size of the returned text, newline included, for their limits.
std::string mark_retention_truncated(const CaptureLogRecord& record) {
  CaptureLogRecord copy = record;
  copy.retention_truncated = true;
  std::string out = write_capture_log_record(copy);
  out += '\n';
  return out;
}

void note_written_record(CaptureRetentionTracker& tracker, const CaptureLogRecord& record, bool marked) {
  // The tracker describes one run. A record of another run empties it, watermark included, since
  // capture numbers of different runs must not be compared.
  if (!tracker.run_id || *tracker.run_id != record.run_id) {
    tracker = CaptureRetentionTracker{};
    tracker.run_id = record.run_id;
  }
  if (!keyed(record)) return;
  tracker.seen_capture_ids.insert(record.capture_id);
  if (marked || record.retention_truncated) tracker.truncated_capture_ids.insert(record.capture_id);
}

// Size and newline state belong to the open handle and are forgotten with it. open_active measures
// both again from the file itself.
void CaptureLogFile::close_active() {
  active_.reset();
  active_size_ = 0;
  missing_newline_ = false;
}

// Opens the run's file, creating it if needed, and works out where the next line may start. The
// members are changed after the checks on the handle have passed, apart from created_by_this_run_,
// which is set as soon as the file was opened.
IoStatus CaptureLogFile::open_active() {
  TOVA_CHECK(create_folder_all(folder_));
  TOVA_TRY(FileHandle dir, open_log_folder(folder_));
  if (!dir) return err(folder_gone());
  struct stat st{};
  int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  if (int e = examine(dir.get(), active_file_name_, st); e != 0) {
    if (e != ENOENT) return err(IoError::from_errno(e, "cannot examine the active capture log"));
    // With O_EXCL the open fails if something takes the name after the check, so a file or link
    // put there in between is not written to.
    flags |= O_CREAT | O_EXCL;
  } else if (!S_ISREG(st.st_mode)) {
    return err(IoError::plain("capture diagnostic active path is not a plain file"));
  } else if (!created_by_this_run_) {
    // Never append to a file this writer did not create.
    flags |= O_CREAT | O_EXCL;
  }
  FileHandle h(openat(dir.get(), active_file_name_.c_str(), flags, kPrivateFileMode));
  if (!h) return err(errno_error("cannot open the active capture log"));
  created_by_this_run_ = true;
  struct stat held{};
  // The name was checked before the open, but the handle is what gets written, so the file
  // actually opened is examined once more.
  if (fstat(h.get(), &held) != 0) return err(errno_error("cannot examine the active capture log"));
  if (!S_ISREG(held.st_mode)) return err(IoError::plain("capture diagnostic active handle is not a plain file"));
  active_size_ = static_cast<std::uint64_t>(held.st_size);
  missing_newline_ = false;
  if (active_size_ > 0) {
    // A write that broke off can leave half a line at the end. The next append then has to put a
    // newline first, or its record would run into that half and both would be lost.
    char last = 0;
    if (pread(h.get(), &last, 1, static_cast<off_t>(active_size_ - 1)) != 1)
      return err(errno_error("cannot read the active capture log"));
    missing_newline_ = last != '\n';
  }
  active_ = std::move(h);
  return Unit{};
}

// The line must bring its own newline, as none is added here. A record of a capture that has
// already lost lines is marked first; then the line is appended, or the file is rebuilt if it
// would grow past its limit.
IoStatus CaptureLogFile::append(std::string line) {
  std::optional<CaptureLogRecord> record;
  bool marked = false;
  if (line.size() <= kMaxParsedLine) record = stored_record(line);
  if (record && !record->retention_truncated && tracker_.run_id && record->run_id == *tracker_.run_id &&
      keyed(*record)) {
    const std::string& id = record->capture_id;
    // Two ways to know that a capture is incomplete: it is listed as truncated, or it has not been
    // seen since the last rebuild and its number is at or under the watermark. If capture 5 was
    // dropped and the watermark is 5, a late record of 5 gets marked, while a new capture 6 does
    // not.
    if (tracker_.truncated_capture_ids.count(id))
      marked = true;
    else if (!tracker_.seen_capture_ids.count(id))
      marked = capture_sequence_of(id) <= tracker_.truncation_watermark;
    if (marked) {
      line = mark_retention_truncated(*record);
      record->retention_truncated = true;
    }
  }
  // Checked after the marking, which may have made the line longer. A line above the limit could
  // not be kept by a rebuild either.
  if (line.size() > size_limit_)
    return err(IoError::plain("capture diagnostic record exceeds the active log size limit"));
  if (!active_) TOVA_CHECK(open_active());
  // With a limit of 1000, a size of 990, a missing newline and a line of 10 bytes, 1001 bytes are
  // needed and the file is rebuilt.
  const std::uint64_t needed = active_size_ + (missing_newline_ ? 1 : 0) + line.size();
  if (active_size_ == 0 || needed <= size_limit_) {
    if (missing_newline_) {
      TOVA_CHECK(write_all(active_.get(), "\n"));
      active_size_ += 1;
      missing_newline_ = false;
    }
    TOVA_CHECK(write_all(active_.get(), line));
    active_size_ += line.size();
    // Noted only after the write succeeded, so the tracker does not list a capture whose line
    // never reached the file.
    if (record) note_written_record(tracker_, *record, marked);
    return Unit{};
  }
  return rebuild(line);
}

namespace {

// One line of the working buffer as a half-open byte range. If replacement is set, it is written
// in place of those bytes.
struct RebuildLine {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::optional<std::string> replacement;
  bool keep = false;
  std::optional<CaptureLogRecord> record;
};

// Lines that are kept or dropped together: those of one capture in one run, or a single line
// without a usable key. Line indexes are in file order, so the last one is the newest. A lower
// rank_class is served first when space is shared out.
struct RetentionGroup {
  std::vector<std::size_t> lines;
  std::optional<std::pair<std::string, std::string>> key;  // run id, capture id
  std::uint64_t total = 0;
  std::uint64_t last_monotonic = 0;
  bool has_final_outcome = false;
  bool has_truncated_line = false;
  bool holds_incoming = false;
  int rank_class = 2;
};

}  // namespace

// Shrinks the full file and adds the incoming line in one go. It reads the tail of the file,
// groups the lines by capture, shares out the space by rank, writes the survivors to a temporary
// file and renames that over the old one. Afterwards the active handle is closed, and the next
// append opens the new file.
IoStatus CaptureLogFile::rebuild(const std::string& incoming) {
  struct stat st{};
  if (fstat(active_.get(), &st) != 0) return err(errno_error("cannot examine the active capture log"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t keep = std::min<std::uint64_t>(size_limit_, kCaptureActiveFileLimit);
  // At most the last keep bytes are read. From 1200 bytes with a keep of 1000, reading starts at
  // 200, and the byte at 199 tells whether a line starts exactly there.
  const std::uint64_t start = size > keep ? size - keep : 0;
  const bool cut_front = size > keep;
  bool aligned = true;
  if (start > 0) {
    char before = 0;
    if (pread(active_.get(), &before, 1, static_cast<off_t>(start - 1)) != 1)
      return err(errno_error("cannot read the active capture log"));
    aligned = before == '\n';
  }
  std::string buf(size - start, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = pread(active_.get(), buf.data() + got, buf.size() - got, static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_error("cannot read the active capture log"));
    }
    // The file turned out shorter than its size said. What was read is used, and the buffer is cut
    // to that length below.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  if (!aligned) {
    // The start fell inside a line, and its remainder cannot be parsed, so everything up to the
    // first newline goes.
    auto nl = buf.find('\n');
    buf.erase(0, nl == std::string::npos ? buf.size() : nl + 1);
  }
  auto last_nl = buf.rfind('\n');
  // An unfinished last line is dropped too. The incoming line then starts at a line boundary, and
  // its offset identifies it from here on.
  buf.resize(last_nl == std::string::npos ? 0 : last_nl + 1);
  const std::size_t incoming_offset = buf.size();
  buf += incoming;

  std::optional<std::string> incoming_run;
  std::optional<std::uint64_t> incoming_time;
  if (auto r = stored_record(incoming)) {
    incoming_run = r->run_id;
    incoming_time = r->monotonic_ms;
  }

  std::vector<RebuildLine> lines;
  std::vector<RetentionGroup> groups;
  std::map<std::pair<std::string, std::string>, std::size_t> group_of_key;
  for (std::size_t pos = 0; pos < buf.size();) {
    auto nl = buf.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? buf.size() : nl + 1;
    RebuildLine line;
    line.begin = pos;
    line.end = end;
    const bool is_incoming = pos == incoming_offset;
    line.record = stored_record(std::string_view(buf).substr(pos, end - pos));
    pos = end;
    // Stored lines that cannot be read are lost in a rebuild. The incoming line stays in any case,
    // because the caller was promised an attempt to write it.
    if (!line.record && !is_incoming) continue;
    const std::size_t index = lines.size();
    std::size_t g;
    if (line.record && keyed(*line.record)) {
      auto key = std::make_pair(line.record->run_id, line.record->capture_id);
      auto it = group_of_key.find(key);
      if (it == group_of_key.end()) {
        g = groups.size();
        groups.emplace_back();
        groups[g].key = key;
        group_of_key.emplace(std::move(key), g);
      } else {
        g = it->second;
      }
    } else {
      // A line without a key gets a group of its own, so it stands or falls alone and does not
      // drag unrelated lines along.
      g = groups.size();
      groups.emplace_back();
    }
    auto& group = groups[g];
    group.lines.push_back(index);
    group.total += end - line.begin;
    group.holds_incoming |= is_incoming;
    if (line.record) {
      group.last_monotonic = line.record->monotonic_ms;
      group.has_final_outcome |= line.record->details.stage == CaptureStage::FinalOutcome;
      group.has_truncated_line |= line.record->retention_truncated;
    }
    lines.push_back(std::move(line));
  }

  for (auto& g : groups) {
    if (g.holds_incoming) {
      g.rank_class = 0;
    } else if (g.key && incoming_run && g.key->first == *incoming_run && !g.has_final_outcome && incoming_time) {
      // Unfinished captures of the same run rank above the rest if they were active within five
      // minutes. With the incoming record at 400000 ms, a last event at 150000 is 250000 away and
      // gives class 1; one at 50000 is 350000 away and stays in class 2.
      const std::uint64_t gap = *incoming_time > g.last_monotonic ? *incoming_time - g.last_monotonic : 0;
      g.rank_class = gap <= 300'000 ? 1 : 2;
    }
  }
  std::vector<std::size_t> order(groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The incoming group comes first, so it can draw on the whole budget; within a class the group
  // with the newest last line goes first.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (groups[a].rank_class != groups[b].rank_class) return groups[a].rank_class < groups[b].rank_class;
    return groups[a].lines.back() > groups[b].lines.back();
  });

  // Aims at three quarters of the limit, so the next appends have room and do not each cause a
  // rebuild. A limit of 1000 gives 750, but an incoming line of 900 raises the target to 900.
  const std::uint64_t target = std::max<std::uint64_t>(size_limit_ - size_limit_ / 4, incoming.size());
  std::uint64_t remaining = target;
  CaptureRetentionTracker fresh;
  fresh.run_id = incoming_run;
  // The watermark carries over only within the same run. It remembers captures dropped by earlier
  // rebuilds, which this pass can no longer see in the file.
  if (tracker_.run_id == incoming_run) fresh.truncation_watermark = tracker_.truncation_watermark;

  for (std::size_t gi : order) {
    auto& g = groups[gi];
    const std::size_t e = g.lines.back();
    const std::uint64_t e_len = lines[e].end - lines[e].begin;
    std::optional<std::string> marker;
    // The last line of a group carries the truncation mark. It is prepared when the front of the
    // file was cut off or when the group alone exceeds the target and therefore has to lose lines.
    if (g.key && (cut_front || g.total > target) && lines[e].record) marker = mark_retention_truncated(*lines[e].record);
    const std::uint64_t m = marker ? marker->size() : e_len;
    // The size with the marked line in place of the last one. Lines of 200, 300 and 250 bytes with
    // a marked last line of 275 need 750 - 250 + 275 = 775.
    const std::uint64_t full = g.total - e_len + m;
    bool keep_whole = false, keep_part = false, counts_cut = false;
    if (g.holds_incoming) {
      // The incoming line is kept even if its marked form exceeds the target; the budget is raised
      // to just that line, as long as it stays within the file's limit.
      if (m > remaining) {
        if (m > size_limit_)
          return err(IoError::plain("capture diagnostic retention marker exceeds the active log size limit"));
        remaining = m;
      }
      (full <= remaining ? keep_whole : keep_part) = true;
    } else if (full <= remaining) {
      keep_whole = true;
    } else {
      // A group that does not fit is left out whole, unless it is larger than the target by itself
      // and could never fit; then its newest part is kept. Smaller groups further down the order
      // may still fit.
      counts_cut = true;
      keep_part = g.total > target;
    }
    std::size_t kept = 0;
    if (keep_whole) {
      for (std::size_t li : g.lines) lines[li].keep = true;
      kept = g.lines.size();
      remaining -= full;
    } else if (keep_part) {
      // Goes from the newest line backwards and stops at the first that does not fit, so the kept
      // part has no gaps. With 600 left and costs of 275, 300 and 200, the first two are kept, 25
      // bytes remain, and the group counts as cut.
      for (auto it = g.lines.rbegin(); it != g.lines.rend(); ++it) {
        const std::uint64_t cost = *it == e ? m : lines[*it].end - lines[*it].begin;
        if (cost > remaining) break;
        lines[*it].keep = true;
        remaining -= cost;
        ++kept;
      }
      if (kept < g.lines.size()) counts_cut = true;
    }
    // The last line is the first one kept, so whenever anything of the group survives, the marked
    // line is part of it.
    if (kept > 0 && marker) lines[e].replacement = std::move(marker);
    if (g.key && incoming_run && g.key->first == *incoming_run) {
      const std::string& id = g.key->second;
      if (kept > 0) {
        fresh.seen_capture_ids.insert(id);
        if (cut_front || g.has_truncated_line || counts_cut) fresh.truncated_capture_ids.insert(id);
      }
      // Raises the watermark to the highest capture number that lost lines or, with the front cut
      // off, may have lost them. Later records of captures dropped entirely are recognised by it,
      // as those are not among the seen ids.
      if (cut_front || counts_cut)
        fresh.truncation_watermark = std::max(fresh.truncation_watermark, capture_sequence_of(id));
    }
  }

  std::string content;
  bool incoming_kept = false;
  // Goes through the lines in file order again, so the ranking decides what is kept but not where
  // it stands.
  for (const auto& line : lines) {
    if (!line.keep) continue;
    if (line.begin == incoming_offset) incoming_kept = true;
    if (line.replacement)
      content += *line.replacement;
    else
      content.append(buf, line.begin, line.end - line.begin);
  }
  if (!incoming_kept || content.size() > size_limit_)
    return err(IoError::plain("capture diagnostic retention could not retain the incoming record within its limit"));

  // The old file's handle must go before the name gets a new file; otherwise later appends would
  // land in the replaced one.
  active_.reset();
  TOVA_CHECK(create_folder_all(folder_));
  TOVA_TRY(FileHandle dir, open_log_folder(folder_));
  if (!dir) return err(folder_gone());
  FileHandle temp;
  std::string temp_name;
  // O_EXCL refuses a name that is taken, for instance by a leftover of an earlier process with the
  // same id. The counter then moves on, for at most 1024 tries, and any other error ends the
  // search.
  for (int attempt = 0; attempt < 1024 && !temp; ++attempt) {
    ++rebuild_counter_;
    temp_name = fmt::format("{}{}-{}.tmp", kRebuildPrefix, static_cast<long>(getpid()), rebuild_counter_);
    temp = FileHandle(openat(dir.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             kPrivateFileMode));
    if (!temp && errno != EEXIST) return err(errno_error("cannot create a capture log rebuild file"));
  }
  if (!temp) return err(IoError::plain("could not allocate a unique capture diagnostic rebuild file"));
  auto replace = [&]() -> IoStatus {
    TOVA_CHECK(write_all(temp.get(), content));
    // The content is synced before the rename, so a crash cannot leave the log's name pointing at
    // a file whose data was never written. The rename itself swaps old for new in one step.
    TOVA_CHECK(full_sync(temp.get()));
    temp.reset();
    struct stat at{};
    if (int e = examine(dir.get(), active_file_name_, at); e != 0) {
      if (e != ENOENT) return err(IoError::from_errno(e, "cannot examine the active capture log"));
    } else if (!S_ISREG(at.st_mode)) {
      return err(IoError::plain("capture diagnostic replacement path is not a plain file"));
    }
    if (renameat(dir.get(), temp_name.c_str(), dir.get(), active_file_name_.c_str()) != 0)
      return err(errno_error("cannot replace the active capture log"));
    (void)full_sync(dir.get());
    return Unit{};
  };
  auto replaced = replace();
  // The log under its own name is still the old one, so only the temporary file is removed. The
  // tracker is not touched either and keeps matching the old content.
  if (!replaced.ok()) {
    temp.reset();
    unlinkat(dir.get(), temp_name.c_str(), 0);
    active_size_ = 0;
    return replaced;
  }
  active_size_ = content.size();
  missing_newline_ = false;
  // The new tracker replaces the old one only now that the file it describes is in place.
  tracker_ = std::move(fresh);
  return Unit{};
}

// ---------------------------------------------------------------------------------------------
// The writer thread

namespace {

// Runs on the writer thread and is the one user of its CaptureLogFile, which therefore needs no
// lock. Whatever other threads see passes through the queue's atomics and the replies.
class CaptureWriter {
 public:
  CaptureWriter(const fs::path& folder, const std::string& active_name, CaptureLogQueue& queue,
                std::chrono::seconds retention_age)
      : folder_(folder), queue_(queue), retention_age_(retention_age), file_(folder, active_name) {}

  CaptureWriterReport run() {
    tidy_folder();
    for (;;) {
      CaptureLogMessage m;
      {
        std::unique_lock lock(queue_.mutex);
        // It ends when told to stop (every stop also ends the submissions), not whenever the queue
        // refuses submissions: a refusal lifted again must find it still running.
        queue_.work_ready.wait(lock, [&] { return !queue_.writer_running || !queue_.entries.empty(); });
        // Reached with an empty list only after a stop, since the wait ends otherwise only with an
        // entry present. Records and requests still queued at a stop are therefore handled before
        // the thread ends.
        if (queue_.entries.empty()) break;
        m = std::move(queue_.entries.front());
        queue_.entries.pop_front();
        if (m.kind == CaptureLogMessage::Kind::RecordLine) {
          if (queue_.queued_records > 0) queue_.queued_records -= 1;
        } else {
          if (queue_.queued_requests > 0) queue_.queued_requests -= 1;
          // A place for a request became free when this one was taken out, not when it is
          // finished, so a waiting caller can queue while the work is still going on.
          queue_.request_taken.notify_all();
        }
        if (queue_.queue_depth.load() > 0) queue_.queue_depth.fetch_sub(1);
      }
      switch (m.kind) {
        case CaptureLogMessage::Kind::RecordLine:
          if (!file_.append(std::move(m.line)).ok()) {
            failure();
            queue_.dropped_events.fetch_add(1);
            queue_.revision.fetch_add(1);
            // After a failed write the size and the state of the last line are uncertain. Closing
            // makes the next append open the file again and measure both. The lost record counts
            // as dropped, and the thread carries on.
            file_.close_active();
          }
          break;
        case CaptureLogMessage::Kind::ReadLogFiles:
          m.read_reply.send(read_files(m.revision));
          break;
        case CaptureLogMessage::Kind::ClearLogs:
          m.clear_reply.send(clear_files());
          break;
      }
    }
    file_.close_active();
    {
      // Set for any way out of the loop, so that submitters are refused from now on; the two
      // wake-ups let those still waiting notice it.
      std::lock_guard lock(queue_.mutex);
      queue_.accepting = false;
      queue_.writer_running = false;
    }
    queue_.work_ready.notify_all();
    queue_.request_taken.notify_all();
    return CaptureWriterReport{queue_.writer_failure_count.load(), true};
  }

 private:
  // Raises the revision as well, because the writer's state as seen from outside may have changed
  // from "ready" to "degraded".
  void failure() {
    queue_.writer_failure_count.fetch_add(1);
    queue_.revision.fetch_add(1);
  }

  // The start-up passes. A folder that is not a real folder fails them at once: one failure.
  void tidy_folder() {
    auto dir = open_log_folder(folder_);
    if (!dir.ok()) return failure();
    if (!*dir) return;  // nothing to tidy yet
    // The passes do not depend on one another: one that fails records its failure and returns, and
    // the next still runs.
    age_pass_then_size_pass(dir->get());
    old_rotation_pass(dir->get());
    stale_rebuild_pass(dir->get());
  }

  // Age goes first and the folder is listed again afterwards, so files already removed for their
  // age do not use up the size budget and push out newer ones.
  void age_pass_then_size_pass(int dir) {
    auto listed = list_capture_log(folder_);
    if (!listed.ok()) return failure();
    const std::int64_t now_ms = clock().now_ms();
    // The sums are done in 128 bits because nanoseconds leave little room in 64. A retention of
    // one day is 86,400 seconds or 86,400,000,000,000 ns.
    const __int128 now_ns = static_cast<__int128>(now_ms) * 1'000'000;
    const __int128 limit_ns = static_cast<__int128>(retention_age_.count()) * 1'000'000'000;
    for (const auto& p : *listed) {
      const std::string name = name_of(p);
      struct stat st{};
      if (int e = examine(dir, name, st); e != 0) {
        if (e == ENOENT) continue;
        return failure();
      }
      if (!S_ISREG(st.st_mode)) continue;
      const __int128 mtime_ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      // A file dated in the future is not treated as old. The age must exceed the limit, so a file
      // exactly at it stays, and one that vanished meanwhile is no failure.
      if (now_ns > mtime_ns && now_ns - mtime_ns > limit_ns) {
        if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return failure();
      }
    }
    auto again = list_capture_log(folder_);
    if (!again.ok()) return failure();
    auto doomed = prune_log_files_to_size(*again, kCaptureLogByteBudget);
    if (!doomed.ok()) return failure();
    for (const auto& p : *doomed) {
      const std::string name = name_of(p);
      struct stat st{};
      if (examine(dir, name, st) != 0) return failure();
      // Anything other than a regular file is left alone, even when it was chosen for removal.
      if (!S_ISREG(st.st_mode)) continue;
      if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return failure();
    }
  }

  void old_rotation_pass(int dir) {
    for (int n = 1; n <= 3; ++n) {
      const std::string name = old_rotation_name(n);
      struct stat st{};
      if (int e = examine(dir, name, st); e != 0) {
        if (e == ENOENT) continue;
        return failure();
      }
      // A link is removed as itself, not its target, as neither the check nor the removal follows
      // it.
      if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        if (!remove_log_entry(dir, name).ok()) return failure();
      }
    }
  }

  void stale_rebuild_pass(int dir) {
    auto stale = list_stale_rebuild_files(folder_);
    if (!stale.ok()) return failure();
    for (const auto& p : *stale)
      if (!remove_log_entry(dir, name_of(p)).ok()) return failure();
  }

  // Returns the contents of all listed files or an error, without partial results. Reads, appends
  // and clears run one after another on this thread, so no record of this run is half written and
  // no clear happens in between.
  CaptureReadResult read_files(std::uint64_t revision) {
    auto fail = [&](CaptureDiagnosticsCommandError e) -> CaptureReadResult {
      failure();
      return err(e);
    };
    CaptureLogReadReply reply;
    // Lets the snapshot store tell later whether the log was cleared after this read.
    reply.log_generation = queue_.log_generation.load();
    reply.revision = revision;
    auto dir = open_log_folder(folder_);
    if (!dir.ok()) {
      const auto code = os_code_of(dir.error());
      // Refused like an entry that is not a regular file: trying again does not help.
      return fail(code ? CaptureDiagnosticsCommandError::io_failed(code)
                       : CaptureDiagnosticsCommandError::io_failed(std::nullopt, false));
    }
    if (!*dir) return reply;  // no folder, no files
    auto listed = list_capture_log(folder_);
    if (!listed.ok()) return fail(CaptureDiagnosticsCommandError::io_failed(os_code_of(listed.error())));
    for (const auto& p : *listed) {
      const std::string name = name_of(p);
      struct stat st{};
      if (int e = examine(dir->get(), name, st); e != 0) {
        if (e == ENOENT) continue;
        return fail(CaptureDiagnosticsCommandError::io_failed(e));
      }
      if (!S_ISREG(st.st_mode)) return fail(CaptureDiagnosticsCommandError::io_failed(std::nullopt, false));
      // O_NONBLOCK keeps the open from hanging if the name has turned into a pipe since it was
      // examined; the check of the opened handle then refuses it.
      FileHandle h(openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!h) return fail(CaptureDiagnosticsCommandError::io_failed(errno));
      struct stat held{};
      if (fstat(h.get(), &held) != 0) return fail(CaptureDiagnosticsCommandError::io_failed(errno));
      if (!S_ISREG(held.st_mode)) return fail(CaptureDiagnosticsCommandError::io_failed(std::nullopt, false));
      const auto size = static_cast<std::uint64_t>(held.st_size);
      reply.total_bytes = reply.total_bytes > UINT64_MAX - size ? UINT64_MAX : reply.total_bytes + size;
      // Tested on the size before the memory is reserved, so an oversized log is refused without
      // being loaded.
      if (reply.total_bytes > kCaptureReadLimit) return fail(CaptureDiagnosticsCommandError::malformed_data());
      std::string content;
      content.resize(size);
      std::size_t got = 0;
      for (;;) {
        // With the expected size read, there is room for more, because only a read that returns 0
        // proves the end of the file. This also picks up data added after the size was taken.
        if (got == content.size()) content.resize(content.size() + 4096);
        ssize_t n = ::read(h.get(), content.data() + got, content.size() - got);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(CaptureDiagnosticsCommandError::io_failed(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        // A file that grew since its size was read stays within the read limit.
        if (got > size + (kCaptureReadLimit - std::min<std::uint64_t>(reply.total_bytes, kCaptureReadLimit)))
          return fail(CaptureDiagnosticsCommandError::malformed_data());
      }
      // Cuts off the unused room, which would otherwise appear as zero bytes at the end of the log
      // text.
      content.resize(got);
      reply.contents.push_back(std::move(content));
      reply.file_count += 1;
    }
    return reply;
  }

  // Collects the names first and deletes them afterwards, so an error while listing or examining
  // removes nothing. The active file is closed beforehand, as further appends through the old
  // handle would go into a deleted file.
  CaptureClearResult clear_files() {
    file_.close_active();
    auto fail = [&](std::optional<int> os_code) -> CaptureClearResult {
      // Some files may already be gone when a step fails, so the generation moves on here too and
      // older snapshots are no longer found.
      queue_.log_generation.fetch_add(1);
      queue_.revision.fetch_add(1);
      failure();
      return err(CaptureDiagnosticsCommandError::clear_partial(os_code));
    };
    // Only a real folder is cleared; a link in its place is refused, whatever it points to.
    auto dir = open_log_folder(folder_);
    if (!dir.ok()) return fail(os_code_of(dir.error()));
    std::vector<std::pair<std::string, std::uint64_t>> kept;
    if (*dir) {
      std::vector<std::string> candidates;
      for (int n = 3; n >= 1; --n) candidates.push_back(old_rotation_name(n));
      auto listed = list_capture_log(folder_);
      if (!listed.ok()) return fail(os_code_of(listed.error()));
      for (const auto& p : *listed) candidates.push_back(name_of(p));
      auto stale = list_stale_rebuild_files(folder_);
      if (!stale.ok()) return fail(os_code_of(stale.error()));
      for (const auto& p : *stale) candidates.push_back(name_of(p));
      for (const auto& name : candidates) {
        struct stat st{};
        if (int e = examine(dir->get(), name, st); e != 0) {
          if (e == ENOENT) continue;
          return fail(e);
        }
        // A link counts with 0 bytes, since removing it frees nothing of its target. Folders and
        // special files are not collected.
        if (S_ISREG(st.st_mode))
          kept.emplace_back(name, static_cast<std::uint64_t>(st.st_size));
        else if (S_ISLNK(st.st_mode))
          kept.emplace_back(name, 0);
      }
    }
    CaptureLogClearReply reply;
    for (const auto& [name, size] : kept) {
      auto removed = remove_log_entry(dir->get(), name);
      if (!removed.ok()) return fail(removed.error().os_code);
      reply.removed_file_count += 1;
      reply.removed_bytes = reply.removed_bytes > UINT64_MAX - size ? UINT64_MAX : reply.removed_bytes + size;
    }
    // The new log starts without history; marks remembered from before would label new records as
    // truncated on the strength of deleted lines.
    file_.reset_tracker();
    queue_.log_generation.fetch_add(1);
    // fetch_add returns the value before the addition, so adding 1 gives the caller the revision
    // that this clear produced.
    reply.revision = queue_.revision.fetch_add(1) + 1;
    queue_.dropped_events.store(0);
    return reply;
  }

  fs::path folder_;
  CaptureLogQueue& queue_;
  std::chrono::seconds retention_age_;
  CaptureLogFile file_;
};

}  // namespace

CaptureWriterReport run_capture_log_writer(const fs::path& log_folder, const std::string& active_file_name,
                                           CaptureLogQueue& queue, std::chrono::seconds retention_age) {
  CaptureWriter writer(log_folder, active_file_name, queue, retention_age);
  return writer.run();
}

// ---------------------------------------------------------------------------------------------
// Start and stop

void start_capture_log_writer(CaptureDiagnostics& d, const std::optional<fs::path>& log_folder) {
  if (!log_folder) {
    std::fputs("capture diagnostic log directory is unavailable\n", stderr);
    return;
  }
  std::lock_guard slot(d.writer_slot_mutex_);
  // A second start for the same folder changes nothing. For another folder it prints a message and
  // leaves the running writer as it is.
  if (d.writer_slot_) {
    if (d.writer_slot_->log_folder != *log_folder)
      std::fputs("capture diagnostic writer initialization failed\n", stderr);
    return;
  }
  // The thread holds its own reference to the queue and copies of the folder and file name, so it
  // can outlive the CaptureDiagnostics object if it has to be detached.
  auto queue = std::make_shared<CaptureLogQueue>();
  auto completion = std::make_shared<CaptureLogWriterCompletion>();
  const auto retention = std::chrono::seconds(static_cast<std::int64_t>(d.retention_days()) * 86'400);
  const fs::path folder = *log_folder;
  const std::string name = d.active_file_name();
  // The completion owns the thread object, so the thread refers back to it weakly. If nobody holds
  // the completion any more, there is no one left to take the report.
  std::weak_ptr<CaptureLogWriterCompletion> weak_completion = completion;
  try {
    // Held while the thread object is stored. The writer needs the same mutex to leave its report,
    // so whoever sees a report also finds the thread to join.
    std::lock_guard hold(completion->mutex);
    completion->thread = std::thread([queue, weak_completion, folder, name, retention] {
      name_this_thread("capture-diagnostic-writer");
      CaptureWriterReport report;
      try {
        report = run_capture_log_writer(folder, name, *queue, retention);
      } catch (...) {
        // An exception ends the writer but not the process. The same flags are cleared and the
        // same waiters woken as at a normal end, and the report says that it did not finish
        // normally.
        report = CaptureWriterReport{queue->writer_failure_count.load(), false};
        {
          std::lock_guard lock(queue->mutex);
          queue->accepting = false;
          queue->writer_running = false;
        }
        queue->work_ready.notify_all();
        queue->request_taken.notify_all();
      }
      if (auto c = weak_completion.lock()) {
        {
          std::lock_guard lock(c->mutex);
          c->report = report;
        }
        c->cv.notify_all();
      }
    });
  } catch (const std::system_error&) {
    // The slot has not been filled yet, so a later start can try again.
    std::fputs("capture diagnostic writer initialization failed\n", stderr);
    return;
  }
  d.writer_slot_ = CaptureLogWriterHandle{folder, queue, completion};
  d.queue_ = queue;
  d.log_folder_ = folder;
  // Stored after queue_ and log_folder_ with release order: a thread that sees the flag with an
  // acquire load also sees both of them complete.
  d.queue_set_.store(true, std::memory_order_release);
  d.phase_ = CaptureWriterPhase::Running;
}

void stop_capture_log_writer(CaptureDiagnostics& d) {
  // Set before any waiting, so the log counts as unavailable at once, even if the rest of the stop
  // times out.
  d.phase_ = CaptureWriterPhase::ShuttingDown;
  // One deadline covers both locks and the wait for the report, so those waits together take about
  // two seconds and not two seconds each.
  const auto deadline = Steady::now() + std::chrono::seconds(2);
  // std::mutex has no timed lock, so this tries again about every millisecond until the deadline.
  auto try_until = [&](std::mutex& m) {
    for (;;) {
      if (m.try_lock()) return true;
      auto now = Steady::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_for(std::min<Steady::duration>(std::chrono::milliseconds(1), deadline - now));
    }
  };
  auto timed_out = [] { std::fputs("capture diagnostic writer shutdown timed out\n", stderr); };
  if (!try_until(d.writer_slot_mutex_)) return timed_out();
  if (!d.writer_slot_) {
    d.writer_slot_mutex_.unlock();
    return;
  }
  // Copies of the shared pointers are enough to go on, and the slot is free again during the wait.
  // The handle stays in the slot, so after a timeout the destructor can still deal with the
  // thread.
  auto queue = d.writer_slot_->queue;
  auto completion = d.writer_slot_->completion;
  d.writer_slot_mutex_.unlock();
  if (!try_until(queue->mutex)) return timed_out();
  queue->accepting = false;
  queue->writer_running = false;
  queue->mutex.unlock();
  queue->work_ready.notify_all();
  queue->request_taken.notify_all();
  std::unique_lock lock(completion->mutex);
  if (!completion->cv.wait_until(lock, deadline, [&] { return completion->report.has_value(); })) return timed_out();
  const CaptureWriterReport report = *completion->report;
  // The thread is taken out under the lock, so only one caller can join it; a second stop finds an
  // empty thread object. The join comes after the unlock and is short, as the report is the
  // writer's last real work.
  std::thread thread = std::move(completion->thread);
  lock.unlock();
  if (thread.joinable()) thread.join();
  if (report.writer_failure_count > 0 || !report.finished_normally)
    std::fputs("capture diagnostic writer shutdown completed with errors\n", stderr);
}

}  // namespace tova::diag
