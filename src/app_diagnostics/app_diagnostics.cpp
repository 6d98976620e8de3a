// The application error log's state, its writer thread and the process-wide sink.
#include "app_diagnostics/app_diagnostics.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "app_diagnostics/files.h"
#include "core/channel.h"
#include "core/clock.h"

namespace tova {

using diag::AppLogOpenMode;
using diag::FileHandle;
using diag::IoError;
using diag::IoStatus;
namespace fs = std::filesystem;

namespace diag {

// ---------------------------------------------------------------------------------------------
// The writer queue: bounded, first in first out, never blocking its producers.

struct ReadReply {
  // Either the events or an error text.
  std::optional<AppDiagnosticEventsRead> events;
  // Read only when `events` is empty; the writer fills in one or the other, so the caller tests
  // `events` first.
  std::string error;
};
struct ClearReply {
  bool ok = false;
  // Meaningful only while `ok` is false.
  std::string error;
};

struct ReadEventsMessage {
  OneShot<ReadReply>::Sender reply;
};
struct ClearMessage {
  OneShot<ClearReply>::Sender reply;
};
// Travels through the same queue as the events, so the writer has dealt with everything queued
// ahead of it by the time it answers. Events behind it are dropped.
struct ShutdownMessage {
  OneShot<bool>::Sender ack;
};
using AppMessage = std::variant<AppDiagnosticEvent, ReadEventsMessage, ClearMessage, ShutdownMessage>;

// Full is worth another try, since the writer may free a slot; Gone is final, because neither
// closing flag is ever reset.
enum class Offer { Queued, Full, Gone };

// Links the threads that submit or request with the one writer thread. One mutex guards the ring,
// its indexes and both closing flags, and the two ends close independently.
struct AppWriterQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable ended;  // receiver_closed became true
  // Circular buffer: the messages in use are the `count` slots from `head` on, wrapping at the
  // end, and the other slots are empty. With 4 slots, head 3 and count 2, slots 3 and 0 are in use
  // and the next message goes to (3 + 2) % 4 = 1.
  std::vector<std::optional<AppMessage>> ring{kAppQueueCapacity};
  std::size_t head = 0;
  std::size_t count = 0;
  bool sender_closed = false;    // the state is gone
  bool receiver_closed = false;  // the writer has ended

  // Moves from `message` only when it returns Queued. On Full or Gone the caller's message is
  // untouched, which is what lets request_writer offer the same object again in a loop.
  Offer offer(AppMessage&& message) {
    {
      std::lock_guard lock(mutex);
      if (receiver_closed || sender_closed) return Offer::Gone;
      if (count == ring.size()) return Offer::Full;
      ring[(head + count) % ring.size()].emplace(std::move(message));
      ++count;
    }
    // Notified after the lock is released, so the woken writer does not at once block on a mutex
    // still held here.
    ready.notify_one();
    return Offer::Queued;
  }

  // Waits for the next message; nothing once the state is gone and the queue is empty.
  std::optional<AppMessage> take() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return count > 0 || sender_closed; });
    // Messages left in the ring are still handed out after close_sender; the end is reported only
    // when none remain.
    if (count == 0) return std::nullopt;
    std::optional<AppMessage> m = std::move(ring[head]);
    // A moved-from optional still holds a value, so the slot is emptied explicitly to keep unused
    // slots empty.
    ring[head].reset();
    head = (head + 1) % ring.size();
    --count;
    return m;
  }

  // Called by the state's destructor. The writer wakes, drains what is queued and then leaves its
  // loop.
  void close_sender() {
    {
      std::lock_guard lock(mutex);
      sender_closed = true;
    }
    ready.notify_all();
  }

  // The writer ends: later offers fail and messages still queued are dropped unanswered.
  void close_receiver() {
    // Declared outside the locked block, so the messages and the reply senders inside them are
    // destroyed after the mutex is released.
    std::vector<AppMessage> dropped;
    {
      std::lock_guard lock(mutex);
      receiver_closed = true;
      while (count > 0) {
        dropped.push_back(std::move(*ring[head]));
        ring[head].reset();
        head = (head + 1) % ring.size();
        --count;
      }
    }
    ended.notify_all();
  }

  // True once the writer has ended; false when the deadline passes first.
  bool wait_receiver_closed(std::chrono::steady_clock::time_point deadline) {
    // The predicate is checked before waiting, so a writer that ended before this call is noticed
    // although its notification has passed.
    std::unique_lock lock(mutex);
    return ended.wait_until(lock, deadline, [&] { return receiver_closed; });
  }
};

// Repeat-suppression table: repeat key (packed into 64 bits) to the instant of the last queued
// event with that key.
struct RepeatTable {
  // Read and changed under the state's `state_mutex_`. An entry is added only for an event that
  // really entered the queue, and submit_app_diagnostic_event keeps the size in check.
  std::unordered_map<std::uint64_t, MonoInstant> last_queued;
};

}  // namespace diag

// Gives the free functions below access to members of the state. The accessors take no lock
// themselves: `repeats` and `sequence` are to be used with `state_mutex` held.
struct AppDiagnosticsAccess {
  static std::mutex& state_mutex(AppDiagnostics& s) { return s.state_mutex_; }
  static diag::RepeatTable& repeats(AppDiagnostics& s) { return *s.repeats_; }
  static std::uint64_t& sequence(AppDiagnostics& s) { return s.sequence_; }
  // Null until initialize has finished. `writer_queue_` is assigned before the started flag is
  // set, so testing the flag first avoids reading a pointer that is still being written.
  static diag::AppWriterQueue* queue(AppDiagnostics& s) {
    return s.writer_started() ? s.writer_queue_.get() : nullptr;
  }
  static Status<> initialize(AppDiagnostics& s, const fs::path& folder);
};

namespace {

// The counters themselves can run up to UINT64_MAX; values copied into an event are held to the
// diagnostic limit.
std::uint64_t cap_counter(std::uint64_t v) { return std::min(v, kMaxDiagnosticCounter); }

// Keeps at least one day and at most a year: 0 becomes 1 and 400 becomes 365.
std::uint64_t clamp_retention(std::uint64_t days) { return std::clamp<std::uint64_t>(days, 1, 365); }

// Adds without wrapping. The test `cur > UINT64_MAX - n` cannot itself overflow: with cur at
// UINT64_MAX - 2 and n = 5 it holds, and the counter stays at UINT64_MAX.
void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t cur = counter.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t next = cur > UINT64_MAX - n ? UINT64_MAX : cur + n;
    // A failed exchange reloads `cur`, so the sum is worked out afresh from the value another
    // thread stored.
    if (counter.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return;
  }
}

// Subtracts one but stops at zero, where a plain decrement would wrap to UINT64_MAX.
void decrement_floor(std::atomic<std::uint64_t>& counter) {
  std::uint64_t cur = counter.load(std::memory_order_relaxed);
  while (cur > 0 && !counter.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
  }
}

// Linux keeps at most 15 bytes of a thread's name; the full name is what the log knows it by.

thread_local bool t_is_app_writer = false;

// One byte more than a log file may hold: a read that fills the whole buffer proves the file is
// too large, while one of exactly kAppLogMaxBytes is still accepted.
constexpr std::uint64_t kMaxReadPerFile = kAppLogMaxBytes + 1;
constexpr std::uint64_t kMaxReadTotal = 25'165'824;  // 24 MiB
// Never freed: a writer whose shutdown timed out may still list the folder while exit() runs the
// static destructors.
const std::vector<std::string>& app_fixed_names() {
  static const auto* names =
      new std::vector<std::string>{"application-errors.previous.jsonl", "application-errors.jsonl"};
  return *names;
}

IoError plain(std::string_view text) { return IoError::plain(std::string(text)); }

// ---------------------------------------------------------------------------------------------
// The writer thread

class AppWriter {
 public:
  // Members are initialised in declaration order and `active_path_` is built from `folder_`, so
  // `folder_` has to stay declared before it. The queue and counters are shared, so they outlive
  // the state if the thread does.
  AppWriter(std::shared_ptr<diag::AppWriterQueue> queue, fs::path folder, std::string active_name,
            std::shared_ptr<AppDiagnosticsCounters> counters)
      : queue_(std::move(queue)),
        folder_(std::move(folder)),
        active_path_(folder_ / active_name),
        counters_(std::move(counters)) {}

  // Body of the writer thread. After one round of housekeeping it takes messages in order until a
  // shutdown message arrives or the state closes its end, so log files are written, read and
  // cleared one task at a time.
  void run() {
    diag::name_this_thread("application-error-writer");
    t_is_app_writer = true;
    // A failure here is counted but does not stop the thread; a later successful write sets
    // `writer_ready` again.
    if (housekeeping().ok()) {
      counters_->writer_ready = true;
    } else {
      saturating_add(counters_->io_failures, 1);
      counters_->writer_ready = false;
    }
    for (;;) {
      auto message = queue_->take();
      if (!message) break;
      if (auto* event = std::get_if<AppDiagnosticEvent>(&*message)) {
        handle_event(std::move(*event));
      } else if (auto* read = std::get_if<diag::ReadEventsMessage>(&*message)) {
        // Runs on this thread, so events queued before the request have already been handled when
        // the files are read. Callers get a fixed error code rather than the I/O message.
        auto r = read_app_diagnostic_events(folder_);
        diag::ReadReply reply;
        if (r.ok()) {
          reply.events = std::move(r).value();
        } else {
          saturating_add(counters_->io_failures, 1);
          reply.error = "app_diagnostics_io_failed";
        }
        read->reply.send(std::move(reply));
      } else if (auto* clear = std::get_if<diag::ClearMessage>(&*message)) {
        diag::ClearReply reply;
        auto r = clear_files();
        if (r.ok()) {
          reply.ok = true;
        } else {
          saturating_add(counters_->io_failures, 1);
          reply.error = "app_diagnostics_io_failed";
        }
        clear->reply.send(std::move(reply));
      } else if (auto* stop = std::get_if<diag::ShutdownMessage>(&*message)) {
        // The order matters: flush first, then close the queue so that later offers get Gone, and
        // acknowledge last. Whoever receives the acknowledgement knows that the flush was
        // attempted and that nothing more will be written.
        final_flush();
        counters_->writer_ready = false;
        queue_->close_receiver();
        stop->ack.send(true);
        return;
      }
    }
    // Reached when take() returns nothing, that is, once the state is gone and the ring is empty.
    // Closing the receiver is what releases a destructor waiting in wait_receiver_closed.
    counters_->writer_ready = false;
    queue_->close_receiver();
  }

 private:
  // Removes old log files in two passes, first by age, then by total size. The first error ends
  // the work; files removed up to then stay removed.
  IoStatus housekeeping() {
    TOVA_CHECK(diag::ensure_app_log_directory(folder_, true));
    const std::uint64_t days = clamp_retention(counters_->retention_days.load());
    // Needs 64 bits: 30 days are 2'592'000'000 ms, already beyond a signed 32-bit integer.
    const std::int64_t limit_ms = static_cast<std::int64_t>(days) * 86'400'000;
    TOVA_TRY(auto listed, diag::list_timestamped_log_files(folder_, diag::kAppLogPrefix, app_fixed_names()));
    const std::int64_t now_ms = clock().now_ms();
    for (const auto& path : listed) {
      auto opened = diag::open_app_log_file(path, AppLogOpenMode::Read);
      if (!opened.ok()) {
        // The file vanished between the listing and the open, which leaves nothing to expire.
        if (opened.error().missing()) continue;
        return err(std::move(opened).error());
      }
      struct stat st{};
      if (fstat(opened->get(), &st) != 0) return err(IoError::from_errno(errno, "cannot examine a log file"));
      // Strictly older than the limit; a time in the future never expires.
      const __int128 now_ns = static_cast<__int128>(now_ms) * 1'000'000;
      // Compared in nanoseconds to keep the file time's full precision, and in 128 bits so that no
      // clock value or file time can overflow the products.
      const __int128 mtime_ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      if (now_ns > mtime_ns && now_ns - mtime_ns > static_cast<__int128>(limit_ms) * 1'000'000) {
        TOVA_CHECK(diag::verify_app_log_file(path, *opened));
        TOVA_CHECK(diag::remove_app_log_file(path, false));
      }
    }
    // Listed again because the age pass may have removed files, and those must not count towards
    // the size budget.
    TOVA_TRY(auto again, diag::list_timestamped_log_files(folder_, diag::kAppLogPrefix, app_fixed_names()));
    TOVA_TRY(auto doomed, diag::prune_log_files_to_size(again, diag::kAppLogByteBudget));
    for (const auto& path : doomed) {
      TOVA_TRY(FileHandle h, diag::open_app_log_file(path, AppLogOpenMode::Read));
      TOVA_CHECK(diag::verify_app_log_file(path, h));
      TOVA_CHECK(diag::remove_app_log_file(path, false));
    }
    return Unit{};
  }

  // Writes one queued event, or discards it if logging was switched off while it waited.
  void handle_event(AppDiagnosticEvent event) {
    // Matches the increment made in submit_app_diagnostic_event, and comes before the `enabled`
    // test so that a discarded event also leaves the count.
    decrement_floor(counters_->queued);
    if (!counters_->enabled.load()) return;
    // Filled in at writing time rather than at submission, so the line also reports losses that
    // happened while the event was waiting.
    event.dropped_events = cap_counter(counters_->dropped.load());
    event.suppressed_events = cap_counter(counters_->suppressed.load());
    event.io_failures = cap_counter(counters_->io_failures.load());
    if (write_event(event).ok()) {
      counters_->writer_ready = true;
      written_ = true;
    } else {
      // A failed write counts both as an I/O failure and as a lost event. This event's own line is
      // gone, so the totals show up in the next one that is written.
      saturating_add(counters_->io_failures, 1);
      counters_->writer_ready = false;
      saturating_add(counters_->dropped, 1);
    }
  }

  // Appends one event as a line to the active file, opening the file anew for each event. If the
  // line no longer fits, the file is rewritten with its oldest lines left out.
  IoStatus write_event(const AppDiagnosticEvent& event) {
    TOVA_CHECK(diag::ensure_app_log_directory(folder_, true));
    std::string line = serialize_app_diagnostic_event(event);
    // Uses `>=` because the newline is still to come: a text of kAppLogMaxBytes - 1 bytes plus its
    // newline just fills an empty file.
    if (line.size() >= kAppLogMaxBytes) return err(plain("application diagnostic event exceeds capacity"));
    line += '\n';
    TOVA_TRY(FileHandle file,
             diag::open_app_log_file(active_path_, written_ ? AppLogOpenMode::Append : AppLogOpenMode::CreateNew));
    struct stat st{};
    if (fstat(file.get(), &st) != 0) return err(IoError::from_errno(errno, "cannot examine the active log file"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Handled separately because an empty file has no last byte to look at.
    if (size == 0) {
      TOVA_CHECK(diag::verify_app_log_file(active_path_, file));
      return diag::write_all(file.get(), line);
    }
    char last = 0;
    if (pread(file.get(), &last, 1, static_cast<off_t>(size - 1)) != 1)
      return err(IoError::from_errno(errno, "cannot read the active log file"));
    // An earlier write may have stopped part way through a line. Ending that fragment first makes
    // it one malformed line instead of letting it spoil the new event as well.
    const bool needs_newline = last != '\n';
    // For example, 100 bytes in the file without a final newline and a line of 50 bytes give 151.
    const std::uint64_t total = size + line.size() + (needs_newline ? 1 : 0);
    if (total <= kAppLogMaxBytes) {
      if (needs_newline) {
        TOVA_CHECK(diag::verify_app_log_file(active_path_, file));
        TOVA_CHECK(diag::write_all(file.get(), "\n"));
      }
      TOVA_CHECK(diag::verify_app_log_file(active_path_, file));
      return diag::write_all(file.get(), line);
    }
    return compact(std::move(file), size, line);
  }

  // Replaces the active file with its most recent whole lines followed by `line`. The new content
  // is built in memory and swapped in atomically, so a failure does not leave a half-written log.
  IoStatus compact(FileHandle file, std::uint64_t size, const std::string& line) {
    // For an oversized file only the last kAppLogMaxBytes bytes are read, which bounds the memory
    // used.
    const std::uint64_t start = size > kAppLogMaxBytes ? size - kAppLogMaxBytes : 0;
    std::string tail(size - start, '\0');
    std::size_t got = 0;
    while (got < tail.size()) {
      ssize_t n = pread(file.get(), tail.data() + got, tail.size() - got, static_cast<off_t>(start + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(IoError::from_errno(errno, "cannot read the active log file"));
      }
      // The file is shorter than its examined size; what was read is used as it is.
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    tail.resize(got);
    std::string_view kept = tail;
    // The tail probably begins in the middle of a line, so everything up to the first newline is
    // dropped. Without a newline there is no whole line to keep.
    if (size > kAppLogMaxBytes) {
      auto nl = kept.find('\n');
      kept = nl == std::string_view::npos ? std::string_view() : kept.substr(nl + 1);
    }
    // Cuts off an unfinished last line, so `kept` is now either empty or ends in a newline. The
    // loop below relies on this: its find always succeeds.
    auto last_nl = kept.rfind('\n');
    kept = last_nl == std::string_view::npos ? std::string_view() : kept.substr(0, last_nl + 1);
    // A line larger than the compaction budget raises the budget to its own size, so it is still
    // written, alone.
    const std::uint64_t budget = std::max<std::uint64_t>(kAppLogCompactBudget, line.size());
    // Drops the oldest lines first. With a budget of 100, a new line of 40 and three kept lines of
    // 30, the sum is 130; dropping one gives 60 + 40 = 100, which fits.
    while (!kept.empty() && kept.size() + line.size() > budget) {
      auto nl = kept.find('\n');
      kept = kept.substr(nl + 1);
    }
    std::string content;
    content.reserve(kept.size() + line.size());
    content.append(kept);
    content.append(line);
    TOVA_CHECK(diag::verify_app_log_file(active_path_, file));
    // Closes the old file before its path is replaced.
    file.reset();
    return diag::write_private_file_atomically(active_path_, content);
  }

  // Removes the application's log files but not the folder. A folder that does not exist counts as
  // already cleared.
  IoStatus clear_files() {
    struct stat st{};
    // lstat does not follow a symbolic link, so a link in place of the folder fails the directory
    // test below.
    if (lstat(folder_.c_str(), &st) != 0) {
      if (errno == ENOENT) return Unit{};
      return err(IoError::from_errno(errno, "cannot examine the log folder"));
    }
    if (!S_ISDIR(st.st_mode)) return err(plain(diag::kNotPrivatePlainFile));
    TOVA_TRY(auto listed, diag::list_timestamped_log_files(folder_, diag::kAppLogPrefix, app_fixed_names()));
    for (const auto& path : listed) TOVA_CHECK(diag::remove_app_log_file(path, true));
    return Unit{};
  }

  // Syncs the active file to disk before the shutdown is acknowledged. Failures are only counted,
  // because the writer ends either way.
  void final_flush() {
    auto opened = diag::open_app_log_file(active_path_, AppLogOpenMode::ReadWrite);
    if (!opened.ok()) {
      // A missing file is normal here: this run may not have written any event.
      if (!opened.error().missing()) saturating_add(counters_->io_failures, 1);
      return;
    }
    if (!diag::full_sync(opened->get()).ok()) saturating_add(counters_->io_failures, 1);
  }

  std::shared_ptr<diag::AppWriterQueue> queue_;
  fs::path folder_;
  fs::path active_path_;
  std::shared_ptr<AppDiagnosticsCounters> counters_;
  // Selects the open mode: until the first successful write the active file is opened with
  // CreateNew, after that with Append.
  bool written_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading the stored events

Result<AppDiagnosticEventsRead> read_app_diagnostic_events(const fs::path& folder) {
  // Collects the events of the listed log files into one list ordered by time. Lines that do not
  // parse are counted and skipped, while an I/O error or too much data fails the whole read.
  struct stat st{};
  if (lstat(folder.c_str(), &st) != 0) {
    // Without a folder nothing has been logged yet, so the result is empty rather than an error.
    if (errno == ENOENT) return AppDiagnosticEventsRead{};
    return err(IoError::from_errno(errno, "cannot examine the log folder").message);
  }
  if (!S_ISDIR(st.st_mode)) return err(std::string(diag::kNotPrivatePlainFile));
  auto listed = diag::list_timestamped_log_files(folder, diag::kAppLogPrefix, app_fixed_names());
  if (!listed.ok()) return err(listed.error().message);
  AppDiagnosticEventsRead out;
  std::uint64_t total = 0;
  std::string buffer;
  for (const auto& path : *listed) {
    auto opened = diag::open_app_log_file(path, AppLogOpenMode::Read);
    if (!opened.ok()) {
      if (opened.error().missing()) continue;
      return err(opened.error().message);
    }
    buffer.assign(kMaxReadPerFile, '\0');
    std::size_t got = 0;
    while (got < buffer.size()) {
      ssize_t n = ::read(opened->get(), buffer.data() + got, buffer.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(IoError::from_errno(errno, "cannot read a log file").message);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    buffer.resize(got);
    // The check runs after the bytes are read but before any of them is parsed, so a file that
    // fails it contributes no events.
    auto verified = diag::verify_app_log_file(path, *opened);
    if (!verified.ok()) return err(verified.error().message);
    total = total > UINT64_MAX - got ? UINT64_MAX : total + got;
    if (total > kMaxReadTotal) return err("application diagnostic snapshot exceeds capacity");
    // The file is larger than a log may be. It is skipped whole and counts as a single malformed
    // line, though its bytes still count towards the total.
    if (got == kMaxReadPerFile) {
      out.malformed_lines += 1;
      continue;
    }
    std::string_view rest = buffer;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      // Without a further newline `nl` is npos, and substr then yields all the remaining text, so
      // an unterminated last line is parsed too.
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const bool blank = std::all_of(line.begin(), line.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
      });
      if (blank) continue;
      auto event = parse_app_diagnostic_event_line(line);
      if (event)
        out.events.push_back(std::move(*event));
      else
        out.malformed_lines += 1;
    }
  }
  // Events of several runs can share a millisecond; the run id keeps each run together and the
  // sequence number restores the order within it. Events equal in all three keep their file order.
  std::stable_sort(out.events.begin(), out.events.end(), [](const AppDiagnosticEvent& a, const AppDiagnosticEvent& b) {
    if (a.timestamp_ms != b.timestamp_ms) return a.timestamp_ms < b.timestamp_ms;
    if (a.run_id != b.run_id) return a.run_id < b.run_id;
    return a.sequence < b.sequence;
  });
  return out;
}

// ---------------------------------------------------------------------------------------------
// State

std::shared_ptr<AppDiagnostics> AppDiagnostics::create(bool enabled, std::uint64_t retention_days) {
  std::shared_ptr<AppDiagnostics> s(new AppDiagnostics());
  s->counters_ = std::make_shared<AppDiagnosticsCounters>();
  s->counters_->retention_days = clamp_retention(retention_days);
  s->counters_->enabled = enabled;
  s->counters_->accepting = true;
  s->active_file_name_ = diag::make_log_file_name(diag::kAppLogPrefix);
  s->run_id_ = monotonic_millis();
  s->repeats_ = std::make_unique<diag::RepeatTable>();
  return s;
}

// Closes the sending end, lets the writer drain the queue and joins it only once it is known to
// have ended, since std::thread has no join with a time limit. When the last reference is released
// on the writer thread itself, the thread is detached, because joining itself would fail.
AppDiagnostics::~AppDiagnostics() {
  if (writer_queue_) writer_queue_->close_sender();
  if (!writer_thread_.joinable()) return;
  // A writer still busy 2 seconds on (held past its shutdown, say) is left to the end of the
  // process rather than holding the exit for ever; it owns everything it still uses.
  const bool ended = writer_thread_.get_id() != std::this_thread::get_id() && writer_queue_ &&
                     writer_queue_->wait_receiver_closed(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (ended)
    writer_thread_.join();
  else
    writer_thread_.detach();
}

std::optional<fs::path> AppDiagnostics::log_folder() const {
  // `log_folder_` is set just before the started flag, so it is read only after that flag has been
  // seen.
  if (!writer_started()) return std::nullopt;
  return log_folder_;
}

void AppDiagnostics::set_enabled(bool enabled) {
  // The flag changes before the table is cleared. Submissions check it again under the same mutex,
  // so while logging stays off none can refill the table, and after switching on again the first
  // event is not held back as a repeat.
  counters_->enabled = enabled;
  if (!enabled) clear_repeat_suppression();
}

// Stored as given; housekeeping clamps the value when it reads it.
void AppDiagnostics::set_retention_days(std::uint64_t days) { counters_->retention_days = days; }

void AppDiagnostics::clear_repeat_suppression() {
  std::lock_guard lock(state_mutex_);
  repeats_->last_queued.clear();
}

// Starts the writer once. Calling again with the same folder succeeds without effect, another
// folder is refused, and `init_mutex_` keeps two callers from both starting a thread.
Status<> AppDiagnosticsAccess::initialize(AppDiagnostics& s, const fs::path& folder) {
  std::lock_guard lock(s.init_mutex_);
  if (s.writer_started()) {
    if (s.log_folder_ == folder) return Unit{};
    return err("application diagnostics already initialized");
  }
  auto queue = std::make_shared<diag::AppWriterQueue>();
  auto writer = std::make_shared<AppWriter>(queue, folder, s.active_file_name_, s.counters_);
  try {
    // The lambda holds its own reference to the writer, which in turn shares the queue and
    // counters. The thread therefore needs nothing from the state and can outlive it.
    s.writer_thread_ = std::thread([writer] { writer->run(); });
  } catch (const std::system_error& e) {
    // Nothing has been stored in the state yet, so a later call can try again.
    return err(std::string(e.what()));
  }
  s.writer_queue_ = std::move(queue);
  s.log_folder_ = folder;
  // Set last, with release order, so that a thread which sees the flag with acquire order also
  // sees the queue and the folder.
  s.writer_started_.store(true, std::memory_order_release);
  return Unit{};
}

Status<> initialize_app_diagnostics_writer(AppDiagnostics& state, const fs::path& log_folder) {
  return AppDiagnosticsAccess::initialize(state, log_folder);
}

// The sink is published even without a folder or when the writer fails to start; submitted events
// are then counted as dropped. A start failure is reported on stderr because the log itself is
// unavailable.
void start_app_diagnostics(const std::shared_ptr<AppDiagnostics>& state, const std::optional<fs::path>& log_folder) {
  if (log_folder) {
    auto started = initialize_app_diagnostics_writer(*state, *log_folder);
    if (!started.ok()) std::fputs("application diagnostic writer initialization failed\n", stderr);
  }
  publish_app_diagnostic_sink(state);
}

namespace {

using Steady = std::chrono::steady_clock;

// Offers a message, retrying every 2 ms while the queue is full until the deadline.
Status<> request_writer(AppDiagnostics& state, diag::AppMessage message, Steady::time_point deadline) {
  diag::AppWriterQueue* queue = AppDiagnosticsAccess::queue(state);
  if (!queue) return err("app_diagnostics_unavailable");
  for (;;) {
    // Moving inside the loop is sound because offer leaves the message intact unless it queues it.
    switch (queue->offer(std::move(message))) {
      case diag::Offer::Queued:
        return Unit{};
      case diag::Offer::Gone:
        return err("app_diagnostics_unavailable");
      case diag::Offer::Full:
        break;
    }
    auto now = Steady::now();
    if (now >= deadline) return err("app_diagnostics_timeout");
    // Sleeps no longer than the time left, so a deadline 1 ms away is not overshot by a full 2 ms
    // pause.
    std::this_thread::sleep_for(std::min<Steady::duration>(deadline - now, std::chrono::milliseconds(2)));
  }
}

}  // namespace

// Stops new submissions, then asks the writer to finish. True means that no writer was started or
// that it confirmed its end; false means that this was not confirmed in time or could not be
// requested.
bool shutdown_app_diagnostics_writer(AppDiagnostics& state) {
  state.counters().accepting = false;
  if (!state.writer_started()) return true;
  // One deadline covers the wait for the mutex, for a queue slot and for the answer, so the three
  // together share the 2 seconds.
  const auto deadline = Steady::now() + std::chrono::seconds(2);
  auto& barrier = AppDiagnosticsAccess::state_mutex(state);
  // Waits out a submission that was admitted before the door closed.
  while (!barrier.try_lock()) {
    if (Steady::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Getting the mutex once is enough: a later submission checks `accepting` again under it and
  // turns back, so no event can enter the queue behind the shutdown message.
  barrier.unlock();
  if (t_is_app_writer) return false;  // the writer cannot wait for itself
  auto [ack, received] = diag::OneShot<bool>::make();
  if (!request_writer(state, diag::ShutdownMessage{std::move(ack)}, deadline).ok()) return false;
  std::optional<bool> confirmed;
  return received.wait_until(deadline, confirmed) == diag::OneShot<bool>::Wait::Received && confirmed.value_or(false);
}

// Asks the writer thread for the stored events and blocks for up to about 2 seconds, queueing
// included. Any outcome other than a received reply is reported as a timeout.
Result<AppDiagnosticEventsRead> fetch_app_diagnostic_events(AppDiagnostics& state) {
  auto [sender, receiver] = diag::OneShot<diag::ReadReply>::make();
  const auto deadline = Steady::now() + std::chrono::seconds(2);
  TOVA_CHECK(request_writer(state, diag::ReadEventsMessage{std::move(sender)}, deadline));
  std::optional<diag::ReadReply> reply;
  if (receiver.wait_until(deadline, reply) != diag::OneShot<diag::ReadReply>::Wait::Received)
    return err("app_diagnostics_timeout");
  if (!reply->events) return err(std::move(reply->error));
  return std::move(*reply->events);
}

// Works like fetch_app_diagnostic_events: the removal runs on the writer thread, after the events
// queued ahead of it, so an event queued earlier cannot reappear in the files afterwards.
Status<> clear_app_diagnostic_files(AppDiagnostics& state) {
  auto [sender, receiver] = diag::OneShot<diag::ClearReply>::make();
  const auto deadline = Steady::now() + std::chrono::seconds(2);
  TOVA_CHECK(request_writer(state, diag::ClearMessage{std::move(sender)}, deadline));
  std::optional<diag::ClearReply> reply;
  if (receiver.wait_until(deadline, reply) != diag::OneShot<diag::ClearReply>::Wait::Received)
    return err("app_diagnostics_timeout");
  if (!reply->ok) return err(std::move(reply->error));
  return Unit{};
}

// ---------------------------------------------------------------------------------------------
// The sink

namespace {

// Packs the fields that make two events repeats of each other, from the top: OS code (33 bits),
// HTTP status (11), source (2), OCR engine (3), error kind (5) and operation (5), 59 bits in all.
// Enumerators must stay within these widths, below 32 for an operation for instance, or they run
// into the neighbouring field.
std::uint64_t repeat_key(const AppDiagnosticInput& input, AppDiagnosticSource source,
                         const std::optional<std::uint16_t>& http) {
  std::uint64_t k = 0;
  // Bit 32 marks the code as present, so code 0 differs from no code. The cast to 32 bits keeps a
  // negative code from spreading its sign into the higher bits.
  if (input.os_code) k |= (std::uint64_t{1} << 32) | static_cast<std::uint32_t>(*input.os_code);
  k <<= 11;
  // Bit 10 marks presence above a 10-bit status: 404 is 0x194 and gives 0x594.
  if (http) k |= 0x400u | *http;
  k <<= 2;
  k |= static_cast<std::uint64_t>(source);
  k <<= 3;
  if (input.ocr_engine) k |= 0x4u | static_cast<std::uint64_t>(*input.ocr_engine);
  k <<= 5;
  k |= static_cast<std::uint64_t>(input.error_kind);
  k <<= 5;
  k |= static_cast<std::uint64_t>(input.operation);
  return k;
}

}  // namespace

// Runs on the thread that met the error, so it does not wait for the state's mutex or for a queue
// slot: if either is unavailable the event is counted as dropped. True means queued, not yet
// written.
bool submit_app_diagnostic_event(AppDiagnostics& state, const AppDiagnosticInput& input, AppDiagnosticSource source,
                                 const std::optional<AppDiagnosticSourceLocation>& location) {
  auto& c = state.counters();
  if (!c.enabled.load(std::memory_order_relaxed) || !c.accepting.load(std::memory_order_relaxed)) return false;
  if (input.error_kind == AppDiagnosticErrorKind::Cancelled) return false;
  // Losses reported by the front end are added before the steps that may reject this event, so
  // they are counted even if it is dropped or suppressed.
  if (source == AppDiagnosticSource::Frontend && input.client_dropped_events)
    saturating_add(c.dropped, *input.client_dropped_events);
  diag::AppWriterQueue* queue = AppDiagnosticsAccess::queue(state);
  if (!queue) {
    saturating_add(c.dropped, 1);
    return false;
  }
  auto& mutex = AppDiagnosticsAccess::state_mutex(state);
  // Another thread is submitting or clearing the table; giving up the event costs less than
  // stalling the caller.
  std::unique_lock lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    saturating_add(c.dropped, 1);
    return false;
  }
  // Repeated under the mutex because a shutdown or set_enabled(false) may have come in since the
  // first test. shutdown_app_diagnostics_writer depends on this second look.
  if (!c.enabled.load() || !c.accepting.load()) return false;
  std::optional<std::uint16_t> http;
  // A status outside 100 to 599 is treated as absent, both in the repeat key and in the stored
  // event.
  if (input.http_status && *input.http_status >= 100 && *input.http_status <= 599) http = input.http_status;
  const std::uint64_t key = repeat_key(input, source, http);
  const MonoInstant now = clock().monotonic();
  auto& table = AppDiagnosticsAccess::repeats(state).last_queued;
  if (auto it = table.find(key); it != table.end()) {
    // The 30 seconds run from the last queued event, and suppressed ones do not extend them: after
    // one at 0 s, repeats at 10 s and 29 s are suppressed and one at 30 s is queued.
    if (it->second > now || now - it->second < std::chrono::seconds(30)) {
      saturating_add(c.suppressed, 1);
      return false;
    }
  }
  auto& sequence = AppDiagnosticsAccess::sequence(state);
  if (sequence >= kMaxDiagnosticCounter) {
    saturating_add(c.dropped, 1);
    return false;
  }
  // The number is used up even if the queue turns out to be full, so a gap in the sequence can
  // mean a lost event.
  ++sequence;
  AppDiagnosticEvent event;
  event.app_version = std::string(app_version_text());
  event.run_id = state.run_id();
  event.sequence = sequence;
  const std::int64_t wall = clock().now_ms();
  // A clock before the epoch is recorded as 0, which also keeps the cast to unsigned from
  // producing a huge value.
  event.timestamp_ms = wall < 0 ? 0 : std::min(static_cast<std::uint64_t>(wall), kMaxDiagnosticTimestampMs);
  event.source = source;
  event.operation = input.operation;
  event.error_kind = input.error_kind;
  if (input.duration_ms) event.duration_ms = std::min(*input.duration_ms, kMaxDiagnosticDurationMs);
  event.http_status = http;
  event.os_code = input.os_code;
  event.ocr_engine = input.ocr_engine;
  if (location) {
    event.source_module = location->module;
    event.source_line = location->line;
    event.source_column = location->column;
  }
  // Raised before the offer because the writer may take the event and lower the count at once; the
  // other order could leave the count one too high. A failed offer takes it back.
  c.queued.fetch_add(1, std::memory_order_relaxed);
  if (queue->offer(std::move(event)) != diag::Offer::Queued) {
    decrement_floor(c.queued);
    saturating_add(c.dropped, 1);
    return false;
  }
  // Makes room by scanning for the oldest time and removing every entry that has it. The cost is
  // small beside its effect: a key forgotten here merely lets its next event through early.
  if (table.size() >= kRepeatTableCapacity) {
    MonoInstant oldest = table.begin()->second;
    for (const auto& [k, t] : table) oldest = std::min(oldest, t);
    std::erase_if(table, [&](const auto& entry) { return entry.second == oldest; });
  }
  // Recorded only after the event was queued, so an event lost to a full queue does not suppress
  // the next one like it.
  table[key] = now;
  return true;
}

namespace {

struct Sink {
  std::mutex mutex;
  // Weak, so the sink does not keep the state alive; once its owner lets go, recording quietly
  // does nothing.
  std::weak_ptr<AppDiagnostics> state;
};

Sink& sink() {
  static Sink* s = new Sink();  // outlives every thread, including a terminating one
  return *s;
}

// The published state for one call, or null; never waits.
std::shared_ptr<AppDiagnostics> take_sink_state() {
  auto& s = sink();
  std::unique_lock lock(s.mutex, std::try_to_lock);
  // A busy sink looks the same as an unpublished one, and the event is lost without being counted.
  if (!lock.owns_lock()) return nullptr;
  return s.state.lock();
}

std::atomic<bool> g_hook_installed{false};
std::terminate_handler g_previous_terminate = nullptr;
// Lets only the first terminating thread record and shut down; a second one, or a second entry,
// goes straight to the previous handler.
std::atomic<bool> g_terminating{false};

[[noreturn]] void on_terminate() {
  if (!g_terminating.exchange(true)) {
    // Nothing tells where the exception was thrown; the fixed rule records the unknown module.
    record_panic_diagnostic_event("", 0, 0);
    // The panic must be submitted before this point, since the shutdown refuses further events;
    // the shutdown then gives the writer up to 2 seconds to store it.
    if (auto state = take_sink_state()) {
      if (!shutdown_app_diagnostics_writer(*state))
        std::fputs("application diagnostic writer shutdown timed out\n", stderr);
    }
  }
  // The comparison prevents endless recursion, and the abort below covers a previous handler that
  // is absent or returns.
  if (g_previous_terminate && g_previous_terminate != &on_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

void record_app_diagnostic_event(const AppDiagnosticInput& input) {
  if (auto state = take_sink_state()) submit_app_diagnostic_event(*state, input, AppDiagnosticSource::Backend, std::nullopt);
}

void publish_app_diagnostic_sink(const std::shared_ptr<AppDiagnostics>& state) {
  {
    std::lock_guard lock(sink().mutex);
    sink().state = state;
  }
  // Later calls replace the published state but not the handler. Installing it twice would save
  // on_terminate as its own predecessor and lose the real one.
  if (!g_hook_installed.exchange(true)) g_previous_terminate = std::set_terminate(&on_terminate);
}

// Maps a source path to a module, by file name first and by folder second, so
// "src/shell/storage.cpp" is Storage. "src/shell/menu.cpp" matches no file name and becomes App
// through its folder "shell".
AppDiagnosticSourceModule source_module_for_file(std::string_view file) {
  auto slash = file.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  // Removes only the last extension, and a leading dot is not taken for one, so ".cpp" stays
  // whole.
  if (auto dot = base.rfind('.'); dot != std::string_view::npos && dot > 0) base = base.substr(0, dot);
  using M = AppDiagnosticSourceModule;
  static constexpr std::pair<std::string_view, M> kTable[] = {
      {"lib", M::App},
      {"main", M::App},
      {"commands", M::Commands},
      {"storage", M::Storage},
      {"database", M::Storage},
      {"storage_maintenance", M::Storage},
      {"settings", M::Settings},
      {"ocr", M::Ocr},
      {"ollama", M::Ocr},
      {"llama_cpp", M::Ocr},
      {"pdf", M::Pdf},
      {"commands_pdf", M::Pdf},
      {"annotation", M::Annotation},
      {"app_diagnostics", M::Diagnostics},
      {"capture_diagnostics", M::Diagnostics},
  };
  for (const auto& [name, module] : kTable)
    if (base == name) return module;
  // A source file of ours is known by its module folder when its own name says nothing.
  static constexpr std::pair<std::string_view, M> kFolders[] = {
      {"shell", M::App},
      {"commands", M::Commands},
      {"storage", M::Storage},
      {"settings", M::Settings},
      {"app_diagnostics", M::Diagnostics},
      {"capture_diagnostics", M::Diagnostics},
  };
  // Without a folder or a file name the second lookup has nothing to work on. The empty path
  // passed by on_terminate ends here.
  if (slash == std::string_view::npos || base.empty()) return M::Unknown;
  // ".../src/<module>/<file>"
  std::string_view parent = file.substr(0, slash);
  const auto up = parent.find_last_of("/\\");
  if (up == std::string_view::npos) return M::Unknown;
  const std::string_view folder = parent.substr(up + 1);
  std::string_view src = parent.substr(0, up);
  if (auto above = src.find_last_of("/\\"); above != std::string_view::npos) src = src.substr(above + 1);
  // The folder counts only directly below "src", so a folder of the same name elsewhere, as in
  // "lib/storage/x.cpp", gives Unknown.
  if (src != "src") return M::Unknown;
  for (const auto& [name, module] : kFolders)
    if (folder == name) return module;
  return M::Unknown;
}

void record_panic_diagnostic_event(std::string_view file, std::uint32_t line, std::uint32_t column) {
  auto state = take_sink_state();
  if (!state) return;
  AppDiagnosticInput input;
  input.operation = AppDiagnosticOperation::NativePanic;
  input.error_kind = AppDiagnosticErrorKind::Panic;
  submit_app_diagnostic_event(*state, input, AppDiagnosticSource::Panic,
                              AppDiagnosticSourceLocation{line, column, source_module_for_file(file)});
}

// Records only the location in the log; the exception's text goes to stderr alone.
void report_boundary_panic(std::exception_ptr error, const SourceLocation& where) {
  record_panic_diagnostic_event(where.file, where.line, where.column);
  std::string what = "unknown exception";
  try {
    // Rethrowing is the way to reach the object behind an exception_ptr. A null pointer, or an
    // exception not derived from std::exception, leaves the text "unknown exception".
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "panic at %s:%u:%u: %s\n", where.file, static_cast<unsigned>(where.line),
               static_cast<unsigned>(where.column), what.c_str());
}

}  // namespace tova
