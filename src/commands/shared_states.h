// Long-lived state objects of the shell, and the least of the state of subsystems that are not part
// of this build yet: each holds what start-up gives it, so commands and shut-down can find it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json.h"

namespace tova {

class HttpClient;

// Main-window-ready flag and shortcut-repair flag.
struct RuntimeFlags {
  std::atomic<bool> main_window_ready{false};
  std::atomic<bool> shortcut_repair{false};
};

// Quit guard bookkeeping: no quit request pending, all counters zero.
struct ExitGuard {
  std::mutex mutex;
  std::optional<std::uint64_t> pending_serial;
  std::uint64_t next_serial = 0;
};

// The Markdown mirror's runtime: stop flags raised at exit.
struct MarkdownMirrorRuntime {
  std::atomic<bool> stop{false};
  std::atomic<bool> stop_watcher{false};
};

// What a capture start noted about the application the capture came from.
struct CaptureSourceEntry {
  std::optional<json::Value> application;  // the application's data, when one was found
  std::string evidence_kind;
  std::chrono::steady_clock::time_point noted_at;
};

struct CaptureSources {
  std::mutex mutex;
  std::unordered_map<std::string, CaptureSourceEntry> sources;  // by capture id
  std::atomic<bool> stop{false};
};

struct LanSyncState {
  std::mutex mutex;
  std::string status = "stopped";
  std::string device_name;
  std::optional<std::string> sending_rules_error;
  // Set by local writers after a committed change, so the LAN session wakes and offers it; the
  // session swaps it back to false when it looks.
  std::atomic<bool> local_change{false};
};

// Raises the local-change flag when the LAN state is registered (after a committed local change).
inline void mark_lan_local_change(const std::shared_ptr<LanSyncState>& lan) {
  if (lan) lan->local_change.store(true);  // sequentially consistent
}

struct AutomationState {
  std::mutex mutex;
  bool running = false;
  std::optional<std::string> start_error;
};

struct AiAssistantRuntimeState {
  std::mutex mutex;
  std::unordered_map<std::string, std::uint64_t> runs;
};

struct DropFileState {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> files;
  std::uint64_t count = 0;
};

struct DiscoveryState {
  std::atomic<bool> stop{false};
  std::mutex runtime_mutex;
};

struct ScrollCaptureManager {
  std::mutex mutex;
  std::mutex sessions_mutex;
};

struct FrozenCaptureOptions {
  std::string language;
  bool hide_on_screenshot = false;
  bool recording_hud_hide_on_capture = false;
};

struct FrozenCaptureManager {
  std::mutex mutex;
  std::optional<FrozenCaptureOptions> options;
};

struct RecordingHudState {
  std::mutex mutex;
};

struct ShortcutRegistry {
  std::mutex mutex;
};

struct ScreenshotClipboardIntent {
  std::mutex mutex;
  std::optional<std::string> intent;
};

struct LocalOcrState {
  std::mutex engine_mutex;
  std::mutex status_mutex;
  std::string phase = "idle";
  std::optional<std::string> error;
  bool flag = false;
  std::string model_label = "PP-OCRv6 Small";
  std::mutex busy_mutex;
  bool busy = false;
};

struct OcrCancellationRegistry {
  std::mutex mutex;
  std::unordered_set<std::string> runs;
};

struct OcrImageRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<std::uint8_t>> images;
};

struct ScreenshotCancelGen {
  std::atomic<std::uint64_t> generation{0};
};

struct ScreenshotPlatformState {
  std::mutex mutex;
};

struct OcrHttpClient {
  std::shared_ptr<HttpClient> client;
};

}  // namespace tova
