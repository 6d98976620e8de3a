// Capture sources: under the capture id of each screenshot, where the picture came from, either
// the application in front when the screenshot was asked for or the windows on screen when a
// region capture started, from which the application under the confirmed region is worked out.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/managed_state.h"
#include "platform/desktop_windows.h"
#include "records/history/capture_sources.h"
#include "records/history/source_application.h"

namespace tova {

inline constexpr std::chrono::seconds kCaptureSourceMaxAge{1800};
inline constexpr std::size_t kMaxCaptureSources = 64;
inline constexpr std::size_t kMaxExaminedWindows = 512;
inline constexpr double kInvisibleOpacity = 0.01;

// One top-level window as the desktop reports it, front to back.
struct ScreenWindow {
  std::uint32_t number = 0;        // the window's X id
  int pid = 0;                     // its owner's process, 0 when unknown
  double x = 0, y = 0, width = 0, height = 0;  // root-window pixels
  std::optional<double> opacity;   // 0..1 when the window declares one
  bool dock = false;               // a dock or panel window of the desktop
};

// The desktop's window list and the process in front; the X11 implementation reads
// _NET_CLIENT_LIST_STACKING, _NET_WM_WINDOW_OPACITY, _NET_WM_WINDOW_TYPE_DOCK and the active
// window's owner.
class WindowListSource {
 public:
  virtual ~WindowListSource() = default;
  // Front to back; none when the desktop gives no list.
  virtual std::optional<std::vector<ScreenWindow>> windows() const = 0;
  virtual std::optional<int> frontmost_process_id() const = 0;
};

// The twin: a list and a front process set by hand.
class MemoryWindowListSource final : public WindowListSource {
 public:
  void set_windows(std::optional<std::vector<ScreenWindow>> windows);
  void set_frontmost(std::optional<int> pid);
  std::optional<std::vector<ScreenWindow>> windows() const override;
  std::optional<int> frontmost_process_id() const override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<ScreenWindow>> windows_;
  std::optional<int> frontmost_;
};

// The source the capture flows use; none until start-up (or a test) installs one, and then no
// window or front process is known.
// The desktop's own windows through the platform (the window manager's lists).
std::shared_ptr<WindowListSource> desktop_window_list_source(std::shared_ptr<DesktopWindows> desktop);

void set_window_list_source(std::shared_ptr<WindowListSource> source);
std::shared_ptr<WindowListSource> window_list_source();

// Turns a process into its application; running_application_info unless a test replaced it.
using ProcessApplicationLookup = std::function<std::optional<ApplicationInfo>(int pid)>;
void set_process_application_lookup(ProcessApplicationLookup lookup);

// Whether source-application capture is on; false on any failure or without a store.
bool source_capture_enabled(StateRegistry& states);

// Stores an entry under the capture id after dropping entries 30 minutes old or older; without
// `replace` an existing entry stays and the new values are dropped; at 64 entries the oldest goes.
void remember_source_application(CaptureSources& sources, const std::string& capture_id,
                                 std::vector<WindowCandidate> windows, std::optional<ObservedApplication> application,
                                 bool replace,
                                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The application in front, with evidence screenshot_foreground; never replaces an entry.
void frontmost_application_source(StateRegistry& states, const std::string& capture_id);

// The on-screen windows (leaving out the given window numbers, invisible and dock windows),
// replacing the capture id's entry; a list of more than 512 windows gives an empty list.
void capture_source_window_candidates(StateRegistry& states, const std::string& capture_id,
                                      const std::vector<std::uint32_t>& leave_out);

// A region in the window bounds' coordinates.
struct CaptureRegion {
  double x = 0, y = 0, width = 0, height = 0;
};
// The application that covers at least 960 of 40 x 40 sample points of the region, front window
// first; none for an empty or non-finite region.
std::optional<ApplicationInfo> application_under_region(const std::vector<WindowCandidate>& windows,
                                                        const CaptureRegion& region);
// The region confirmation: the entry's application becomes the one under the region (or none)
// with evidence screenshot_region. No region (off the captured display) gives none.
void confirm_capture_region_source(CaptureSources& sources, const std::string& capture_id,
                                   const std::optional<CaptureRegion>& region);

// For the screenshot trigger: clears the entry's application when it was stored with
// screenshot_foreground and is the program itself (the program is never its own screenshot's source).
void drop_own_foreground_source(StateRegistry& states, const std::string& capture_id);

// Drops the capture id's entry (the capture ended).
void forget_capture_source(StateRegistry& states, const std::string& capture_id);

}  // namespace tova
