// Capture sources on the window-list twin: the entry rules (age, bound, replace), the frontmost
// application against a window snapshot, which windows become candidates, the region rule, and
// the hand-over to a history record's creation.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "clipboard_collection/source_apps/capture_sources.h"
#include "records/history/create.h"
#include "source_apps_fixture.h"

namespace tova::testing {
namespace {

using namespace std::chrono_literals;

ApplicationInfo app_named(const std::string& identifier) {
  return make_application_info(identifier, identifier, "/apps/" + identifier + ".desktop");
}

class CaptureSourcesTest : public SourceAppsTest {
 protected:
  void SetUp() override {
    SourceAppsTest::SetUp();
    windows_ = std::make_shared<MemoryWindowListSource>();
    set_window_list_source(windows_);
    // Process 100 + n runs application "app<n>"; others run nothing known.
    set_process_application_lookup([](int pid) -> std::optional<ApplicationInfo> {
      if (pid >= 100 && pid < 200) return app_named("app" + std::to_string(pid - 100));
      return std::nullopt;
    });
  }
  void TearDown() override {
    set_window_list_source(nullptr);
    set_process_application_lookup(nullptr);
    SourceAppsTest::TearDown();
  }
  std::optional<CapturedSource> entry(const std::string& id) {
    std::lock_guard lock(sources_->mutex);
    const auto it = sources_->sources.find(id);
    if (it == sources_->sources.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<MemoryWindowListSource> windows_;
};

TEST_F(CaptureSourcesTest, EntriesAgeOutAndAreBounded) {
  const auto t0 = std::chrono::steady_clock::now();
  remember_source_application(*sources_, "old", {}, std::nullopt, false, t0);
  for (int i = 0; i < 63; ++i)
    remember_source_application(*sources_, "c" + std::to_string(i), {}, std::nullopt, false, t0 + 1s + i * 1ms);
  EXPECT_EQ(sources_->sources.size(), 64u);
  // The 65th within 30 minutes evicts the oldest.
  remember_source_application(*sources_, "new", {}, std::nullopt, false, t0 + 2s);
  EXPECT_EQ(sources_->sources.size(), 64u);
  EXPECT_FALSE(entry("old"));
  EXPECT_TRUE(entry("c0"));
  // Without replace an entry stays as it was.
  remember_source_application(*sources_, "new", {{std::nullopt, 0, 0, 1, 1}}, std::nullopt, false, t0 + 3s);
  EXPECT_TRUE(entry("new")->windows.empty());
  // 30 minutes after: everything older is gone at the next store.
  remember_source_application(*sources_, "late", {}, std::nullopt, false, t0 + 2s + 1800s - 1ms);
  EXPECT_EQ(sources_->sources.size(), 2u);  // "new" (stored at t0+2s) is younger than 30 minutes
  EXPECT_TRUE(entry("new"));
  EXPECT_TRUE(entry("late"));
}

TEST_F(CaptureSourcesTest, FrontmostAndWindowSnapshots) {
  windows_->set_frontmost(101);
  windows_->set_windows(std::vector<ScreenWindow>{{7, 102, 0, 0, 100, 100, std::nullopt, false}});
  // Frontmost first, then a snapshot: only the snapshot stays.
  frontmost_application_source(states_, "a");
  ASSERT_TRUE(entry("a")->application);
  EXPECT_EQ(entry("a")->application->evidence, SourceEvidence::ScreenshotForeground);
  EXPECT_EQ(entry("a")->application->application.name, "app1");
  capture_source_window_candidates(states_, "a", {});
  EXPECT_FALSE(entry("a")->application);
  ASSERT_EQ(entry("a")->windows.size(), 1u);
  // A snapshot first is kept when the frontmost application comes afterwards.
  capture_source_window_candidates(states_, "b", {});
  frontmost_application_source(states_, "b");
  EXPECT_FALSE(entry("b")->application);
  EXPECT_EQ(entry("b")->windows.size(), 1u);
  // With capture switched off nothing is stored.
  exec("UPDATE source_app_settings SET enabled=0");
  frontmost_application_source(states_, "c");
  capture_source_window_candidates(states_, "d", {});
  EXPECT_FALSE(entry("c"));
  EXPECT_FALSE(entry("d"));
}

TEST_F(CaptureSourcesTest, WhichWindowsAreCandidates) {
  const double nan = std::nan("");
  windows_->set_windows(std::vector<ScreenWindow>{
      {1, 101, 0, 0, 10, 10, 0.0, false},         // fully transparent
      {2, 101, 0, 0, 10, 10, 0.5, false},         // half transparent: a candidate
      {3, 102, 0, 0, 10, 10, std::nullopt, true},  // a dock
      {4, 103, 0, 0, 10, 10, std::nullopt, false},  // left out by number
      {5, 104, nan, 0, 10, 10, std::nullopt, false},
      {6, 104, 0, 0, 0, 10, std::nullopt, false},
      {7, 5, 0, 0, 10, 10, std::nullopt, false},   // owner is no known application
      {8, 101, 0, 0, 10, 10, std::nullopt, false},
  });
  capture_source_window_candidates(states_, "cap", {4});
  const auto got = entry("cap")->windows;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].application->name, "app1");
  EXPECT_FALSE(got[1].application);
  EXPECT_EQ(got[2].application->name, "app1");
  // More than 512 windows: no information.
  windows_->set_windows(std::vector<ScreenWindow>(513, ScreenWindow{9, 101, 0, 0, 10, 10, std::nullopt, false}));
  capture_source_window_candidates(states_, "cap", {});
  EXPECT_TRUE(entry("cap")->windows.empty());
  windows_->set_windows(std::vector<ScreenWindow>(512, ScreenWindow{9, 101, 0, 0, 10, 10, std::nullopt, false}));
  capture_source_window_candidates(states_, "cap", {});
  EXPECT_EQ(entry("cap")->windows.size(), 512u);
}

TEST_F(CaptureSourcesTest, RegionNeedsSixtyPercentOfThePoints) {
  const auto a = app_named("a"), b = app_named("b");
  // A covers columns 0..23 of a 40-pixel square region: 960 of 1600 points.
  const std::vector<WindowCandidate> base{{a, 0, 0, 24, 40}, {b, 0, 0, 100, 100}};
  const CaptureRegion region{0, 0, 40, 40};
  EXPECT_EQ(application_under_region(base, region), a);
  // A window without an application in front of one point hides it: 959 points.
  auto hidden = base;
  hidden.insert(hidden.begin(), WindowCandidate{std::nullopt, 0, 0, 1, 1});
  EXPECT_FALSE(application_under_region(hidden, region));
  // B behind everything wins where A does not reach.
  EXPECT_EQ(application_under_region(base, CaptureRegion{30, 0, 40, 40}), b);
  EXPECT_FALSE(application_under_region(base, CaptureRegion{0, 0, 0, 40}));
  EXPECT_FALSE(application_under_region(base, CaptureRegion{std::nan(""), 0, 40, 40}));

  remember_source_application(*sources_, "r", base, std::nullopt, true);
  confirm_capture_region_source(*sources_, "r", region);
  ASSERT_TRUE(entry("r")->application);
  EXPECT_EQ(entry("r")->application->evidence, SourceEvidence::ScreenshotRegion);
  // The record's creation reads a copy; the entry stays until the capture is forgotten.
  EXPECT_EQ(take_capture_source_evidence(sources_, "r"), entry("r")->application);
  confirm_capture_region_source(*sources_, "r", std::nullopt);
  EXPECT_FALSE(take_capture_source_evidence(sources_, "r"));
  forget_capture_source(states_, "r");
  EXPECT_FALSE(entry("r"));
}

}  // namespace
}  // namespace tova::testing
