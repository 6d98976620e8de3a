// The managed table of where each screenshot came from, by capture id: the capture road fills it
// (clipboard_collection/source_apps/capture_sources.h) and the record it saves takes its entry.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "records/history/source_application.h"

namespace tova {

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

}  // namespace tova
