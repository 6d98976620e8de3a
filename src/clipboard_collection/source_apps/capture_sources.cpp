#include "clipboard_collection/source_apps/capture_sources.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "clipboard_collection/source_apps/application_info.h"
#include "storage/store.h"

namespace tova {

namespace {

std::mutex g_source_mutex;
std::shared_ptr<WindowListSource> g_window_source;  // guarded by g_source_mutex
ProcessApplicationLookup g_process_lookup;         // guarded by g_source_mutex

std::optional<ApplicationInfo> application_of_process(int pid) {
  ProcessApplicationLookup lookup;
  {
    std::lock_guard lock(g_source_mutex);
    lookup = g_process_lookup;
  }
  if (lookup) return lookup(pid);
  return running_application_info(pid);
}

constexpr int kGrid = 40;
// At least 960 of the 1600 sample points.
constexpr int kRegionPointsNeeded = 960;

}  // namespace

void MemoryWindowListSource::set_windows(std::optional<std::vector<ScreenWindow>> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}
void MemoryWindowListSource::set_frontmost(std::optional<int> pid) {
  std::lock_guard lock(mutex_);
  frontmost_ = pid;
}
std::optional<std::vector<ScreenWindow>> MemoryWindowListSource::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}
std::optional<int> MemoryWindowListSource::frontmost_process_id() const {
  std::lock_guard lock(mutex_);
  return frontmost_;
}

namespace {

class DesktopWindowListSource final : public WindowListSource {
 public:
  explicit DesktopWindowListSource(std::shared_ptr<DesktopWindows> desktop) : desktop_(std::move(desktop)) {}
  std::optional<std::vector<ScreenWindow>> windows() const override {
    auto listed = desktop_->front_to_back();
    if (!listed) return std::nullopt;
    std::vector<ScreenWindow> out;
    out.reserve(listed->size());
    for (const auto& w : *listed) out.push_back(ScreenWindow{w.id, w.pid, w.x, w.y, w.width, w.height, w.opacity, w.dock});
    return out;
  }
  std::optional<int> frontmost_process_id() const override { return desktop_->active_process_id(); }

 private:
  std::shared_ptr<DesktopWindows> desktop_;
};

}  // namespace

std::shared_ptr<WindowListSource> desktop_window_list_source(std::shared_ptr<DesktopWindows> desktop) {
  return std::make_shared<DesktopWindowListSource>(std::move(desktop));
}

void set_window_list_source(std::shared_ptr<WindowListSource> source) {
  std::lock_guard lock(g_source_mutex);
  g_window_source = std::move(source);
}
std::shared_ptr<WindowListSource> window_list_source() {
  std::lock_guard lock(g_source_mutex);
  return g_window_source;
}
void set_process_application_lookup(ProcessApplicationLookup lookup) {
  std::lock_guard lock(g_source_mutex);
  g_process_lookup = std::move(lookup);
}

bool source_capture_enabled(StateRegistry& states) {
  const auto state = states.try_get<StorageState>();
  if (!state) return false;
  auto guard = read_storage_state(*state);
  if (!guard) return false;
  auto conn = lock_read_connection(**guard);
  if (!conn) return false;
  auto enabled = (**conn).query_i64("SELECT enabled FROM source_app_settings WHERE singleton=1");
  return enabled && *enabled != 0;
}

void remember_source_application(CaptureSources& sources, const std::string& capture_id,
                                 std::vector<WindowCandidate> windows, std::optional<ObservedApplication> application,
                                 bool replace, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(sources.mutex);
  // An entry whose time lies ahead of now (its age cannot be computed) stays.
  std::erase_if(sources.sources, [&](const auto& e) {
    return now >= e.second.remembered_at && now - e.second.remembered_at >= kCaptureSourceMaxAge;
  });
  if (!replace && sources.sources.contains(capture_id)) return;
  if (sources.sources.size() >= kMaxCaptureSources) {
    const auto oldest = std::min_element(sources.sources.begin(), sources.sources.end(), [](const auto& a, const auto& b) {
      return a.second.remembered_at < b.second.remembered_at;
    });
    sources.sources.erase(oldest);
  }
  sources.sources[capture_id] = CapturedSource{std::move(windows), std::move(application), now};
}

void frontmost_application_source(StateRegistry& states, const std::string& capture_id) {
  const auto sources = states.try_get<CaptureSources>();
  if (!sources || !source_capture_enabled(states)) return;
  std::optional<ObservedApplication> observed;
  if (const auto source = window_list_source()) {
    if (const auto pid = source->frontmost_process_id()) {
      if (auto info = application_of_process(*pid))
        observed = ObservedApplication{std::move(*info), SourceEvidence::ScreenshotForeground};
    }
  }
  remember_source_application(*sources, capture_id, {}, std::move(observed), false);
}

void capture_source_window_candidates(StateRegistry& states, const std::string& capture_id,
                                      const std::vector<std::uint32_t>& leave_out) {
  const auto sources = states.try_get<CaptureSources>();
  if (!sources || !source_capture_enabled(states)) return;
  std::vector<WindowCandidate> candidates;
  const auto source = window_list_source();
  const auto windows = source ? source->windows() : std::nullopt;
  if (windows && windows->size() <= kMaxExaminedWindows) {
    const std::unordered_set<std::uint32_t> skip(leave_out.begin(), leave_out.end());
    std::unordered_map<int, std::optional<ApplicationInfo>> memo;
    for (const auto& w : *windows) {
      if (skip.contains(w.number)) continue;
      if (w.opacity && *w.opacity <= kInvisibleOpacity) continue;
      if (!std::isfinite(w.x) || !std::isfinite(w.y) || !std::isfinite(w.width) || !std::isfinite(w.height) ||
          w.width <= 0 || w.height <= 0)
        continue;
      // Dock and panel windows stand for the Dock, which is never a screenshot's source.
      if (w.dock) continue;
      auto it = memo.find(w.pid);
      if (it == memo.end()) it = memo.emplace(w.pid, w.pid > 0 ? application_of_process(w.pid) : std::nullopt).first;
      candidates.push_back(WindowCandidate{it->second, w.x, w.y, w.width, w.height});
    }
  }
  remember_source_application(*sources, capture_id, std::move(candidates), std::nullopt, true);
}

std::optional<ApplicationInfo> application_under_region(const std::vector<WindowCandidate>& windows,
                                                        const CaptureRegion& region) {
  if (!std::isfinite(region.x) || !std::isfinite(region.y) || !std::isfinite(region.width) ||
      !std::isfinite(region.height) || region.width <= 0 || region.height <= 0)
    return std::nullopt;
  std::unordered_map<std::string, int> points;
  for (int row = 0; row < kGrid; ++row) {
    for (int column = 0; column < kGrid; ++column) {
      const double x = region.x + (column + 0.5) * region.width / kGrid;
      const double y = region.y + (row + 0.5) * region.height / kGrid;
      for (const auto& w : windows) {
        if (x >= w.x && x < w.x + w.width && y >= w.y && y < w.y + w.height) {
          // A window without an application still hides the windows behind it.
          if (w.application) ++points[w.application->id];
          break;
        }
      }
    }
  }
  for (const auto& w : windows) {
    if (w.application) {
      const auto it = points.find(w.application->id);
      if (it != points.end() && it->second >= kRegionPointsNeeded) return w.application;
    }
  }
  return std::nullopt;
}

void confirm_capture_region_source(CaptureSources& sources, const std::string& capture_id,
                                   const std::optional<CaptureRegion>& region) {
  std::lock_guard lock(sources.mutex);
  const auto it = sources.sources.find(capture_id);
  if (it == sources.sources.end()) return;
  std::optional<ApplicationInfo> app;
  if (region) app = application_under_region(it->second.windows, *region);
  if (app) {
    it->second.application = ObservedApplication{std::move(*app), SourceEvidence::ScreenshotRegion};
  } else {
    it->second.application.reset();
  }
}

void drop_own_foreground_source(StateRegistry& states, const std::string& capture_id) {
  const auto sources = states.try_get<CaptureSources>();
  if (!sources) return;
  const auto own = application_of_process(static_cast<int>(::getpid()));
  if (!own) return;
  std::lock_guard lock(sources->mutex);
  const auto it = sources->sources.find(capture_id);
  if (it == sources->sources.end() || !it->second.application) return;
  if (it->second.application->evidence == SourceEvidence::ScreenshotForeground &&
      it->second.application->application.id == own->id)
    it->second.application.reset();
}

void forget_capture_source(StateRegistry& states, const std::string& capture_id) {
  const auto sources = states.try_get<CaptureSources>();
  if (!sources) return;
  std::lock_guard lock(sources->mutex);
  sources->sources.erase(capture_id);
}

}  // namespace tova
