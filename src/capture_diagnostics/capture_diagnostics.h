// The capture event log's managed state: run identity, the session registry, the snapshot store,
// the recording switch, and the bounded queue to the writer thread "capture-diagnostic-writer".
//
// Start-up and exit wiring:
//   auto capture = diag::CaptureDiagnostics::create(settings.capture_diagnostics_enabled,
//                                                   settings.capture_diagnostics_retention_days);
//   states.manage<diag::CaptureDiagnostics>(capture);     // after AppDiagnostics was created
//   diag::start_capture_log_writer(*capture, log_folder());  // setup hook (and invoke/bridge)
//   ... at exit, before shutdown_app_diagnostics_writer:
//   diag::stop_capture_log_writer(*capture);
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/channel.h"
#include "capture_diagnostics/errors.h"
#include "capture_diagnostics/record.h"
#include "capture_diagnostics/sessions.h"
#include "capture_diagnostics/snapshot.h"
#include "core/clock.h"
#include "core/program_path.h"
#include "core/result.h"

namespace tova {
class CommandRegistry;
class StateRegistry;
}  // namespace tova

namespace tova::diag {

namespace fs = std::filesystem;

inline constexpr std::size_t kCaptureQueueRecords = 512;
inline constexpr std::size_t kCaptureQueueRequests = 8;
inline constexpr std::uint64_t kCaptureActiveFileLimit = 5'242'880;  // 5 MiB
inline constexpr std::uint64_t kCaptureReadLimit = 25'165'824;       // 24 MiB

struct CaptureLogClearReply {
  std::uint64_t removed_file_count = 0;
  std::uint64_t removed_bytes = 0;
  std::uint64_t revision = 0;
};
// Also the reply of clear_capture_diagnostics.
const json::Record<CaptureLogClearReply>& describe(json::Tag<CaptureLogClearReply>);

using CaptureReadResult = Result<CaptureLogReadReply, CaptureDiagnosticsCommandError>;
using CaptureClearResult = Result<CaptureLogClearReply, CaptureDiagnosticsCommandError>;

struct CaptureLogMessage {
  enum class Kind : std::uint8_t { RecordLine, ReadLogFiles, ClearLogs };
  Kind kind = Kind::RecordLine;
  std::string line;  // RecordLine: the record and "\n"
  bool is_protected = false;
  std::uint64_t revision = 0;  // ReadLogFiles: the queue's revision when queued
  OneShot<CaptureReadResult>::Sender read_reply;
  OneShot<CaptureClearResult>::Sender clear_reply;
};

struct CaptureLogQueue {
  std::mutex mutex;
  std::deque<CaptureLogMessage> entries;  // guarded by mutex
  std::uint64_t queued_records = 0;       // guarded by mutex
  std::uint64_t queued_requests = 0;      // guarded by mutex
  bool accepting = true;                  // guarded by mutex
  std::condition_variable work_ready;
  std::condition_variable request_taken;
  std::atomic<std::uint64_t> dropped_events{0};
  std::atomic<std::uint64_t> queue_depth{0};
  std::atomic<std::uint64_t> revision{1};
  std::atomic<std::uint64_t> log_generation{0};
  std::atomic<std::uint64_t> writer_failure_count{0};
  std::atomic<bool> writer_running{true};
};

// Queues a record line; false when refused (not accepting) or dropped for want of room.
bool enqueue_capture_log_record(CaptureLogQueue& queue, std::string line, bool is_protected);

enum class SubmitOutcome { Queued, Refused, TimedOut };
SubmitOutcome submit_capture_log_request(CaptureLogQueue& queue, CaptureLogMessage request,
                                         std::chrono::steady_clock::time_point deadline);

struct CaptureWriterReport {
  std::uint64_t writer_failure_count = 0;
  bool finished_normally = true;
};

struct CaptureLogWriterCompletion {
  std::mutex mutex;
  std::condition_variable cv;
  std::thread thread;
  std::optional<CaptureWriterReport> report;
};

struct CaptureLogWriterHandle {
  fs::path log_folder;
  std::shared_ptr<CaptureLogQueue> queue;
  std::shared_ptr<CaptureLogWriterCompletion> completion;
};

enum class CaptureWriterPhase : std::uint8_t { NotStarted, Running, ShuttingDown };

class CaptureDiagnostics {
 public:
  static std::shared_ptr<CaptureDiagnostics> create(bool recording_enabled, std::uint64_t retention_days);
  ~CaptureDiagnostics();
  CaptureDiagnostics(const CaptureDiagnostics&) = delete;
  CaptureDiagnostics& operator=(const CaptureDiagnostics&) = delete;

  const std::string& current_run_id() const { return current_run_id_; }
  const std::string& active_file_name() const { return active_file_name_; }
  MonoInstant created_at() const { return created_at_; }

  // Set once when the writer starts; null before.
  CaptureLogQueue* log_queue() const { return queue_set_.load(std::memory_order_acquire) ? queue_.get() : nullptr; }
  std::shared_ptr<CaptureLogQueue> log_queue_shared() const {
    return queue_set_.load(std::memory_order_acquire) ? queue_ : nullptr;
  }
  std::optional<fs::path> log_folder() const {
    if (!queue_set_.load(std::memory_order_acquire)) return std::nullopt;
    return log_folder_;
  }

  bool recording_enabled() const { return recording_enabled_.load(); }
  void set_recording_enabled(bool on) { recording_enabled_ = on; }
  std::uint64_t retention_days() const { return retention_days_.load(); }
  void set_retention_days(std::uint64_t days) { retention_days_ = days; }
  CaptureWriterPhase writer_phase() const { return phase_.load(); }

  // Locks, in the order they are taken when several are held.
  std::mutex maintenance_mutex;
  std::mutex session_mutex;
  std::mutex registry_mutex;
  CaptureSessionRegistry registry;  // guarded by registry_mutex
  CaptureSnapshotStore snapshot_store;

  std::atomic<std::uint64_t> capture_counter{0};
  std::atomic<std::uint64_t> event_counter{0};
  std::atomic<std::uint64_t> snapshot_counter{0};

  // Raises the queue's revision when the writer exists.
  void bump_revision(std::uint64_t n = 1);

 private:
  CaptureDiagnostics() = default;
  friend void start_capture_log_writer(CaptureDiagnostics&, const std::optional<fs::path>&);
  friend void stop_capture_log_writer(CaptureDiagnostics&);

  std::string current_run_id_;
  std::string active_file_name_;
  MonoInstant created_at_{};
  std::atomic<std::uint64_t> retention_days_{14};
  std::atomic<bool> recording_enabled_{false};
  std::atomic<CaptureWriterPhase> phase_{CaptureWriterPhase::NotStarted};
  std::mutex writer_slot_mutex_;
  std::optional<CaptureLogWriterHandle> writer_slot_;  // guarded by writer_slot_mutex_
  std::shared_ptr<CaptureLogQueue> queue_;             // set once, with log_folder_
  fs::path log_folder_;
  std::atomic<bool> queue_set_{false};
};

// Starts the writer once (setup hook). Without a folder it only reports
// "capture diagnostic log directory is unavailable" on standard error.
void start_capture_log_writer(CaptureDiagnostics& diagnostics, const std::optional<fs::path>& log_folder);
// Stops the writer within 2 seconds (exit), reporting on standard error only. A writer that does
// not stop in time is left running into exit(): it uses only what its thread owns and data that is
// never freed.
void stop_capture_log_writer(CaptureDiagnostics& diagnostics);

bool capture_log_available(const CaptureDiagnostics& diagnostics);
std::string_view capture_writer_state(const CaptureDiagnostics& diagnostics);
// True while a capture is open, leased or held, or while another thread holds the registry lock.
// The caller holds the session lock.
bool capture_in_progress(CaptureDiagnostics& diagnostics);

// The body of the writer thread (exposed for tests that drive a queue by hand).
CaptureWriterReport run_capture_log_writer(const fs::path& log_folder, const std::string& active_file_name,
                                           CaptureLogQueue& queue, std::chrono::seconds retention_age);

// ---------------------------------------------------------------------------------------------
// Services of other subsystems the capture commands call. Until a subsystem installs its hook it
// counts as not registered and the step does nothing.
struct CaptureServiceHooks {
  // Clipboard collection: drop the source-application evidence of a finished capture.
  std::function<void(StateRegistry&, const std::string& capture_id)> forget_capture_source;
  // Frozen capture: finish and close the frozen capture of this capture id, if it is the active one.
  std::function<void(StateRegistry&, const std::string& capture_id)> close_frozen_capture_for;
  // Frozen capture: abandon a frozen capture owned by another renderer than the registering one.
  std::function<void(StateRegistry&, const std::string& renderer_instance_id)> abandon_replaced_renderer_frozen_capture;
  // Shows a folder in the file browser; success or an error text. Default: xdg-open.
  std::function<Status<>(const std::string& path)> open_path_with_system_opener;
};
void set_capture_service_hooks(CaptureServiceHooks hooks);
const CaptureServiceHooks& capture_service_hooks();

// The system opener: fails with "路径不存在: " + path when the path does not exist, else starts
// `program` (xdg-open) with the path as its only argument and does not wait for it; fails with
// kSystemOpenerMissing (core/program_path.h) when the program is not found.
Status<> open_path_with_xdg_open(const std::string& path, const char* program = "xdg-open");

// Binds the fourteen capture diagnostics commands.
void register_capture_diagnostics_commands(CommandRegistry& registry);

}  // namespace tova::diag

namespace tova {
// The start-up spine and the shell name these without the subsystem's namespace.
using diag::capture_log_available;
using diag::CaptureDiagnostics;
using diag::start_capture_log_writer;
using diag::stop_capture_log_writer;
}  // namespace tova
