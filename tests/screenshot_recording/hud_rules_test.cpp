// What a snapshot asks of the recording display window: visibility, size in points and pixels,
// the first placement and the clamp of a resized window into its work area.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "screenshot_recording/hud_rules.h"
#include "screenshot_recording/hud_state.h"

namespace tova {
namespace {

constexpr auto kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr auto kI32Max = std::numeric_limits<std::int32_t>::max();

// Sets just the four fields the visibility cases vary; the rest keep their start values, so a
// changed outcome comes from these four.
RecordingHudSnapshot snapshot(std::string phase, bool hud_visible, bool hide_on_capture, bool capture_pending) {
  RecordingHudSnapshot s;
  s.phase = std::move(phase);
  s.hud_visible = hud_visible;
  s.hide_on_capture = hide_on_capture;
  s.capture_pending = capture_pending;
  return s;
}

TEST(RecordingHudRules, Visibility) {
  struct Case {
    const char* phase;
    bool hud_visible, hide_on_capture, capture_pending;
    bool shown;
  };
  // The phase is compared exactly with "idle": a capital letter or a trailing space makes it
  // another phase, and the window shows. Hiding for a capture needs both hide_on_capture and
  // capture_pending.
  const Case cases[] = {
      {"recording", true, false, false, true},
      {"idle", true, false, false, false},
      {"Idle", true, false, false, true},
      {"idle ", true, false, false, true},
      {"", true, false, false, true},
      {"recording", false, false, false, false},
      {"recording", true, false, true, true},   // pending alone changes nothing
      {"recording", true, true, false, true},   // hiding on capture alone changes nothing
      {"recording", true, true, true, false},
      {"paused", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "phase '" << c.phase << "' visible " << c.hud_visible << " hideOnCapture "
                                    << c.hide_on_capture << " capturePending " << c.capture_pending);
    EXPECT_EQ(recording_hud_wants_shown(snapshot(c.phase, c.hud_visible, c.hide_on_capture, c.capture_pending)),
              c.shown);
  }
}

TEST(RecordingHudRules, SizeInPointsByExpansionAndItems) {
  struct Case {
    bool expanded;
    std::size_t items;
    RecordingHudSize size;
  };
  // An expanded window is 452 wide and 222 high plus 82 for each item, up to three: two items give
  // 222 + 2 * 82 = 386, and seven stay at 468 like three. When collapsed, the items don't count.
  const Case cases[] = {
      {true, 0, {452, 222}}, {true, 1, {452, 304}}, {true, 2, {452, 386}},
      {true, 3, {452, 468}}, {true, 7, {452, 468}}, {false, 0, {352, 116}},
      {false, 7, {352, 116}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "expanded " << c.expanded << " items " << c.items);
    RecordingHudSnapshot s;
    s.hud_expanded = c.expanded;
    s.items.resize(c.items);
    EXPECT_EQ(recording_hud_size(s), c.size);
  }
}

TEST(RecordingHudRules, PixelSizeRoundsHalfAwayFromZeroWithinThirtyTwoBits) {
  struct Case {
    RecordingHudSize points;
    double scale;
    HudPixelSize pixels;
  };
  // Each side is scaled and rounded on its own: 5 * 0.5 = 2.5 becomes 3. A negative or
  // not-a-number scale gives 0 and a huge one the 32-bit maximum, because converting such doubles
  // straight to an integer is undefined in C++.
  const Case cases[] = {
      {{452, 386}, 2.0, {904, 772}},
      {{352, 116}, 1.0, {352, 116}},
      {{352, 116}, 1.25, {440, 145}},
      {{1, 5}, 0.5, {1, 3}},          // halves go away from zero, not to even
      {{352, 116}, 1.333, {469, 155}},  // 469.216 and 154.628: rounded, not truncated
      {{452, 222}, -1.0, {0, 0}},
      {{452, 222}, std::nan(""), {0, 0}},
      {{452, 222}, 1e12, {kU32Max, kU32Max}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.points.width << "x" << c.points.height << " at " << c.scale);
    EXPECT_EQ(recording_hud_pixel_size(c.points, c.scale), c.pixels);
  }
}

TEST(RecordingHudRules, ClampKeepsRightAndTopEdgesInsideTheWorkArea) {
  struct Case {
    const char* name;
    HudPixelPoint origin;
    std::uint32_t old_width;
    HudPixelSize wanted;
    HudWorkArea area;
    HudPixelPoint position;
  };
  // The right edge is origin.x + old_width, and the new x is that edge minus the wanted width:
  // 2296 + 704 - 904 = 2096. Both axes are then held inside the area, as in y = 25 + 1055 - 468 =
  // 612 for the window below it. When the window doesn't fit, the area's left and top win, giving
  // (10, 20). The last case passes 32 bits before it is limited, so narrower arithmetic would
  // wrap.
  const Case cases[] = {
      {"grows to the left, right edge stays at 3000", {2296, 96}, 704, {904, 772}, {0, 0, 3840, 2160}, {2096, 96}},
      {"shrinks to the right", {2096, 96}, 904, {704, 232}, {0, 0, 3840, 2160}, {2296, 96}},
      {"pushed back from the left edge", {50, 50}, 352, {452, 304}, {0, 0, 1920, 1080}, {0, 50}},
      {"pushed back from the right edge", {1800, 50}, 352, {352, 116}, {0, 0, 1920, 1080}, {1568, 50}},
      {"above the area", {1000, -40}, 352, {352, 116}, {0, 25, 1920, 1055}, {1000, 25}},
      {"below the area", {1000, 1000}, 452, {452, 468}, {0, 25, 1920, 1055}, {1000, 612}},
      {"area narrower and lower than the window", {500, 500}, 352, {904, 772}, {10, 20, 800, 600}, {10, 20}},
      {"a monitor left of and above the primary", {-500, -1000}, 352, {452, 222}, {-1920, -1080, 1920, 1080},
       {-600, -1000}},
      {"width past the 32-bit range", {kI32Max - 10, 0}, kU32Max, {0, 0}, {0, 0, kU32Max, 100}, {kI32Max, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clamp_recording_hud_position(c.origin, c.old_width, c.wanted, c.area), c.position);
  }
}

TEST(RecordingHudRules, InitialPositionNearTheTopRightOfTheWorkArea) {
  struct Case {
    const char* name;
    HudWorkArea area;
    double scale;
    bool expanded;
    HudPixelPoint position;
  };
  // x is the area's right edge minus (width in points + 8) * scale, and y is its top plus 48 *
  // scale: collapsed, 1920 - 360 = 1560. Offsets are cut to whole pixels, so 48 * 1.1 = 52.8 gives
  // 52. A not-a-number scale makes both offsets 0, and a huge one stops them at kI32Max.
  const Case cases[] = {
      {"collapsed", {0, 0, 1920, 1080}, 1.0, false, {1560, 48}},
      {"expanded", {0, 0, 1920, 1080}, 1.0, true, {1460, 48}},
      {"scale 2 on a second monitor", {1920, 30, 3840, 2130}, 2.0, false, {1920 + 3840 - 720, 30 + 96}},
      {"truncated, not rounded", {0, 0, 1920, 1080}, 1.1, false, {1920 - 396, 52}},
      {"not limited to the work area", {0, 0, 100, 100}, 1.0, true, {-360, 48}},
      {"not-a-number scale", {5, 6, 100, 100}, std::nan(""), false, {105, 6}},
      {"saturated offsets", {0, 0, 100, 100}, 1e12, false, {100 - kI32Max, kI32Max}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recording_hud_initial_position(c.area, c.scale, c.expanded), c.position);
  }
}

}  // namespace
}  // namespace tova
