// Long-lived state objects of the shell, and the least of the state of subsystems that are not part
// of this build yet: each holds what start-up gives it, so commands and shut-down can find it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "core/json.h"
#include "core/poison.h"

namespace tova {

class HttpClient;

// Main-window-ready flag and shortcut-repair flag.
struct RuntimeFlags {
  std::atomic<bool> main_window_ready{false};
  std::atomic<bool> shortcut_repair{false};
  // Set at shut-down: a repair's pauses end and no further attempt is made.
  std::atomic<bool> shortcut_repair_stopped{false};
};

// The quit guard's conversation with the main window (shell/quit_guard.h). One lock over the three
// fields; it is never held while an event is emitted, another lock is taken or a dialog is shown.
struct ExitGuard {
  std::mutex mutex;
  // The latest quit request's number: raised before each request is announced, never reused.
  std::uint64_t serial = 0;
  // A request is announced and not decided yet (answer, time-out or failed announcement).
  bool pending = false;
  // A decision is being carried out: the warning dialog is open, or the exit was asked for.
  bool resolving = false;
};

// The Markdown mirror's runtime: stop flags raised at exit.
struct MarkdownMirrorRuntime {
  std::atomic<bool> stop{false};
  std::atomic<bool> stop_watcher{false};
};

// An application's identity: `id` is the platform, ":" and the lower-case hex SHA-256 of its
// identifier (on Linux the desktop entry's file name without ".desktop"); `path` the canonical
// entry file.
struct ApplicationInfo {
  std::string id;
  std::string name;
  std::string path;
  std::string platform;
  bool operator==(const ApplicationInfo&) const = default;
};

// How an application was tied to a record, in its stored order; `Foreground` is the one inferred kind.
enum class SourceEvidence {
  ClipboardOwner = 0,
  ApplicationDeclared = 1,
  ApplicationHistory = 2,
  ScreenshotRegion = 3,
  ScreenshotForeground = 4,
  Foreground = 5,
};

// An application seen by a producer of records, with how it was seen.
struct ObservedApplication {
  ApplicationInfo application;
  SourceEvidence evidence = SourceEvidence::Foreground;
  bool operator==(const ObservedApplication&) const = default;
};

// One on-screen window when a region capture started, in the window bounds' coordinates.
struct WindowCandidate {
  std::optional<ApplicationInfo> application;  // none when the owner is no known application
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Where one screenshot came from: the windows when a region capture started (front to back, empty
// for a plain frontmost entry) and the application once known.
struct CapturedSource {
  std::vector<WindowCandidate> windows;
  std::optional<ObservedApplication> application;
  std::chrono::steady_clock::time_point remembered_at;
};

struct CaptureSources {
  std::mutex mutex;
  std::unordered_map<std::string, CapturedSource> sources;  // by capture id
  std::atomic<bool> stop{false};
};

namespace lan_sync {
struct SessionSlot;
struct LanSyncStatusHandle;
struct LanRuntimeShared;
struct FileTransferState;
struct StorageSessionCache;
class SessionSteps;
}  // namespace lan_sync

// The managed state of LAN sync, built by lan_sync::new_lan_sync_state at start-up. Its parts are
// shared separately with the session and runtime threads. Lock order: control lock, session slot,
// status lock. A default-built one (tests of the record writers) has only the change flag.
struct LanSyncState {
  // Serialises LAN session operations; guards no data.
  std::shared_ptr<PoisonMutex> control;
  std::shared_ptr<lan_sync::SessionSlot> session;
  std::shared_ptr<lan_sync::LanSyncStatusHandle> status;
  // Set by local writers after a committed change, so the LAN session wakes and offers it; the
  // session swaps it back to false when it looks.
  std::atomic<bool> local_change{false};
  // The status, the remembered group, the trust store and the session-change lock, which outlive
  // every LAN runtime.
  std::shared_ptr<lan_sync::LanRuntimeShared> runtime;
  std::shared_ptr<lan_sync::FileTransferState> file_transfers;
  std::shared_ptr<lan_sync::StorageSessionCache> storage_sessions;
  // Hosting, joining and the clean-up of dropped files, given at start-up (lan_sync/session/session_steps.h).
  std::shared_ptr<const lan_sync::SessionSteps> steps;
};

// Raises the local-change flag when the LAN state is registered (after a committed local change).
inline void mark_lan_local_change(const std::shared_ptr<LanSyncState>& lan) {
  if (lan) lan->local_change.store(true);  // sequentially consistent
}

namespace automation {
struct AutomationFields;
}
// The managed state of the automation server: one mutex around the counters below and the
// automation's own record (`fields`, src/automation/state/fields.h), which the automation module
// creates on its first lock. Reached through automation::lock_automation_state; a poisoned mutex
// answers "TRANSFER_STATE_UNAVAILABLE".
struct AutomationState {
  PoisonMutex mutex;
  // Held by a live-text send from issuing its version to the end of its delivery, so sends reach
  // the hub in version order; taken before `mutex`; poisoned: "TRANSFER_STATE_UNAVAILABLE".
  PoisonMutex send_lock;
  // Counter of automation-side changes (a new configuration folder, an AI-written editor input);
  // the UI hands it back as `automationVersion`. Only ever raised by 1.
  std::uint64_t automation_version = 0;
  // The last time stamp handed out for device-transfer text.
  std::uint64_t last_timestamp_ms = 0;
  // Guarded by `mutex`; null until the automation module first locks the state.
  std::shared_ptr<automation::AutomationFields> fields;
};

namespace ai_assistant {
struct RunningTurns;
}
// The assistant's running turns: conversation id -> the sending end of the turn's stop signal
// (ai_assistant/turns/runtime_state.h). Built empty; a poisoned mutex refuses new turns and stops
// none.
struct AiAssistantRuntimeState {
  AiAssistantRuntimeState();
  ~AiAssistantRuntimeState();
  AiAssistantRuntimeState(const AiAssistantRuntimeState&) = delete;
  AiAssistantRuntimeState& operator=(const AiAssistantRuntimeState&) = delete;
  PoisonMutex mutex;
  // Guarded by `mutex`; never null.
  std::unique_ptr<ai_assistant::RunningTurns> running_turns;
};

// A system-wide shortcut as the shortcut source reports it.
struct GlobalShortcut {
  std::uint32_t modifiers = 0;  // the source's modifier bits
  std::string key;              // the key's name
  std::uint32_t identity = 0;   // the source's id of the registration
  bool operator==(const GlobalShortcut&) const = default;
};

struct ScreenshotClipboardIntent {
  std::mutex mutex;
  std::optional<std::string> intent;
};

// Images staged for model OCR, each with the id of the request that staged it.
struct StagedOcrImage {
  std::string request_id;
  std::vector<std::uint8_t> bytes;  // the image file as received, never decoded
};

// The images the front end hands over before a recognition, in memory only, by image id
// (request id + ":" + a number). Staging keeps at most 64 entries of at most 256 MiB in all; the
// total is summed at each insert, so taking or discarding images needs no bookkeeping. The mutex
// guards the map only, is held briefly, and no other lock is taken while it is held.
struct OcrImageRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, StagedOcrImage> images;
  // The number of the next image id, for the whole process; taken outside the lock.
  std::atomic<std::uint64_t> next_number{1};
};

struct ScreenshotCancelGen {
  std::atomic<std::uint64_t> generation{0};
};

// The system screenshot tool started for a capture: its process, the exit status once collected,
// and the standard-stream pipes the launcher kept (each -1 when none). Move-only; releasing it
// closes the pipes, never the process.
struct ScreenshotChild {
  pid_t pid = -1;
  bool collected = false;  // the exit status was collected (the process is reaped)
  int status = 0;          // waitpid's status, meaningful when collected
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;

  ScreenshotChild() = default;
  explicit ScreenshotChild(pid_t id) : pid(id) {}
  ScreenshotChild(ScreenshotChild&& o) noexcept { *this = std::move(o); }
  ScreenshotChild& operator=(ScreenshotChild&& o) noexcept {
    if (this != &o) {
      close_pipes();
      pid = std::exchange(o.pid, -1);
      collected = o.collected;
      status = o.status;
      stdin_fd = std::exchange(o.stdin_fd, -1);
      stdout_fd = std::exchange(o.stdout_fd, -1);
      stderr_fd = std::exchange(o.stderr_fd, -1);
    }
    return *this;
  }
  ScreenshotChild(const ScreenshotChild&) = delete;
  ScreenshotChild& operator=(const ScreenshotChild&) = delete;
  ~ScreenshotChild() { close_pipes(); }

  void close_pipes() {
    for (int* fd : {&stdin_fd, &stdout_fd, &stderr_fd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
};

// The screenshot tool registered under the capture session key of the capture that launched it.
struct ScreenshotProcess {
  std::string capture_key;
  ScreenshotChild child;
};

// The screenshot tool running for the current capture, if any. The mutex is held only for short
// checks and registrations, never across a sleep or a clipboard read.
struct ScreenshotPlatformState {
  std::mutex mutex;
  std::optional<ScreenshotProcess> process;  // guarded by mutex
  // Tools whose output is still being read and put on the clipboard, by process id, with their
  // capture key (guarded by mutex). The tool writes its picture to its output and exits, and the
  // picture reaches the clipboard only after that: until then the tool does not count as gone.
  std::map<int, std::string> deliveries;
  // The clipboard's change count just before the tool of this capture key was launched (guarded
  // by mutex). A fast tool's picture can reach the clipboard before the wait starts; the wait
  // counts changes from here so that picture is still a change.
  std::optional<std::pair<std::string, std::int64_t>> launch_count;
};

struct OcrHttpClient {
  std::shared_ptr<HttpClient> client;
};

}  // namespace tova
