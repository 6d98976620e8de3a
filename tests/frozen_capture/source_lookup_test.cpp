// The application under a captured region: the 40 x 40 grid and its 960-point threshold over
// scripted window candidates, and the region's place on the desktop.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard_collection/source_apps/capture_sources.h"
#include "commands/managed_state.h"
#include "frozen_capture/source_lookup.h"
#include "records/history/capture_sources.h"
#include "records/history/source_application.h"

namespace tova {
namespace {

ApplicationInfo app(const std::string& name) { return ApplicationInfo{"linux:" + name, name, "/apps/" + name, "linux"}; }

// 100 x 100 pixels at the desktop's origin: each of the 40 columns of sample points is 2.5 px wide,
// their centres at 1.25, 3.75, ...
DisplayInfo plain_display() { return DisplayInfo{"x11:DP-1", 0, 0, 100, 100, 1.0, "Primary Display", true}; }

struct LookupCase {
  const char* name;
  std::vector<WindowCandidate> windows;  // front to back
  DisplayInfo display;
  CaptureRegionRequest region;
  std::optional<std::string> located;  // the application's name
};

std::vector<LookupCase> lookup_cases() {
  const auto d = plain_display();
  const CaptureRegionRequest whole{"x11:DP-1", 0, 0, 100, 100};
  std::vector<LookupCase> cases = {
      {"one window over all", {{app("a"), -10, -10, 200, 200}}, d, whole, "a"},
      {"no window", {}, d, whole, std::nullopt},
      {"70 / 30", {{app("a"), 0, 0, 70, 100}, {app("b"), 0, 0, 100, 100}}, d, whole, "a"},
      {"50 / 50", {{app("a"), 0, 0, 50, 100}, {app("b"), 50, 0, 50, 100}}, d, whole, std::nullopt},
      {"one app's two windows, 40 % and 25 %",
       {{app("a"), 0, 0, 40, 100}, {app("a"), 40, 0, 25, 100}, {app("b"), 0, 0, 100, 100}},
       d,
       whole,
       "a"},
      // 24 columns (960 points) against 23 columns (920 points).
      {"exactly 960 points", {{app("a"), 0, 0, 60, 100}}, d, whole, "a"},
      {"920 points", {{app("a"), 0, 0, 57.5, 100}}, d, whole, std::nullopt},
      // The right edge is outside: a window ending on column 24's centre covers 24 columns, not 25.
      {"right edge excluded", {{app("a"), 0, 0, 61.25, 100}, {app("b"), 0, 0, 100, 100}}, d, whole, "a"},
      {"front window without an application hides 45 %",
       {{std::nullopt, 0, 0, 45, 100}, {app("b"), 0, 0, 100, 100}},
       d,
       whole,
       std::nullopt},
      {"another display's region", {{app("a"), 0, 0, 100, 100}}, d, {"x11:DP-2", 0, 0, 100, 100}, std::nullopt},
      {"region past the display", {{app("a"), 0, 0, 200, 200}}, d, {"x11:DP-1", 50, 0, 51, 100}, std::nullopt},
      {"x + width wraps", {{app("a"), 0, 0, 200, 200}}, d,
       {"x11:DP-1", std::numeric_limits<std::uint32_t>::max(), 0, 2, 100}, std::nullopt},
      {"empty region", {{app("a"), 0, 0, 200, 200}}, d, {"x11:DP-1", 0, 0, 0, 100}, std::nullopt},
  };
  // A display left of the primary one: the region is moved by the display's origin.
  const DisplayInfo left{"x11:HDMI-1", -100, 20, 100, 100, 1.0, "Display 2", false};
  cases.push_back({"display at a negative origin",
                   {{app("b"), 0, 0, 100, 100}, {app("a"), -100, 20, 100, 100}},
                   left,
                   {"x11:HDMI-1", 0, 0, 100, 100},
                   "a"});
  // Window bounds are root-window pixels, so a scaled display's region is not divided by its scale:
  // pixels 50..100 lie over b, while points 25..50 would lie over a.
  const DisplayInfo scaled{"x11:DP-1", 0, 0, 100, 100, 2.0, "Primary Display", true};
  cases.push_back({"scaled display stays in pixels",
                   {{app("a"), 0, 0, 50, 100}, {app("b"), 50, 0, 50, 100}},
                   scaled,
                   {"x11:DP-1", 50, 0, 50, 100},
                   "b"});
  const DisplayInfo broken_scale{"x11:DP-1", 0, 0, 100, 100, 0.0, "Primary Display", true};
  cases.push_back({"scale of zero", {{app("a"), 0, 0, 100, 100}}, broken_scale, whole, std::nullopt});
  return cases;
}

class LocateRegionSource : public ::testing::Test {
 protected:
  void SetUp() override { states_.manage(sources_); }
  std::optional<CapturedSource> entry(const std::string& key) {
    std::lock_guard lock(sources_->mutex);
    const auto it = sources_->sources.find(key);
    if (it == sources_->sources.end()) return std::nullopt;
    return it->second;
  }

  StateRegistry states_;
  std::shared_ptr<CaptureSources> sources_ = std::make_shared<CaptureSources>();
};

TEST_F(LocateRegionSource, GridAndThresholdTable) {
  for (const auto& c : lookup_cases()) {
    SCOPED_TRACE(c.name);
    // An earlier answer that every lookup replaces, even with none.
    remember_source_application(*sources_, "cap", c.windows,
                                ObservedApplication{app("earlier"), SourceEvidence::ScreenshotForeground}, true);
    locate_region_source(states_, "cap", c.display, c.region);
    const auto source = entry("cap");
    ASSERT_TRUE(source);
    if (!c.located) {
      EXPECT_FALSE(source->application);
      continue;
    }
    ASSERT_TRUE(source->application);
    EXPECT_EQ(source->application->application, app(*c.located));
    EXPECT_EQ(source->application->evidence, SourceEvidence::ScreenshotRegion);
  }
}

TEST_F(LocateRegionSource, MissingEntryOrStateChangesNothing) {
  remember_source_application(*sources_, "other", {{app("a"), 0, 0, 100, 100}}, std::nullopt, true);
  locate_region_source(states_, "cap", plain_display(), {"x11:DP-1", 0, 0, 100, 100});
  EXPECT_FALSE(entry("cap")) << "no entry is made for an unknown capture";
  EXPECT_FALSE(entry("other")->application);

  StateRegistry empty;
  locate_region_source(empty, "cap", plain_display(), {"x11:DP-1", 0, 0, 100, 100});
}

}  // namespace
}  // namespace tova
