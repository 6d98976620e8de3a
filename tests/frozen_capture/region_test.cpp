// The confirmed region: its checks, the crop's pixels against the display twin's pattern, the PNG's
// form, the display-unchanged check and the source entry it leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/managed_state.h"
#include "records/history/source_application.h"
#include "records/history/capture_sources.h"
#include "clipboard_collection/source_apps/capture_sources.h"
#include "frozen_capture/region.h"
#include "image_codec/image_codec.h"
#include "platform/memory_display_capture.h"

namespace tova {
namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

DisplayInfo primary_display() { return DisplayInfo{"x11:DP-1", 0, 0, 64, 48, 1.0, "Primary Display", true}; }
// Left of and below the primary one, so its pixels differ from the primary's at equal offsets.
DisplayInfo secondary_display() { return DisplayInfo{"x11:HDMI-1", -40, 10, 32, 24, 2.0, "Display 2", false}; }

FrozenDisplay frozen(const DisplayInfo& display) {
  return FrozenDisplay{display, "frozen-capture-cap-0",
                       std::make_shared<const CapturedFrame>(
                           MemoryDisplayCapture::pattern_frame(display, 0, 0, display.width, display.height))};
}

struct Chunk {
  std::string type;
  std::vector<std::uint8_t> data;
};

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The chunks of a PNG stream in order; fails the test on a broken layout.
std::vector<Chunk> png_chunks(const std::vector<std::uint8_t>& png) {
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<Chunk> chunks;
  if (png.size() < 8 || !std::equal(kSignature, kSignature + 8, png.begin())) {
    ADD_FAILURE() << "no PNG signature";
    return chunks;
  }
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::uint32_t length = be32(&png[at]);
    if (at + 12 + length > png.size()) break;
    chunks.push_back({std::string(png.begin() + at + 4, png.begin() + at + 8),
                      std::vector<std::uint8_t>(png.begin() + at + 8, png.begin() + at + 8 + length)});
    at += 12 + length;
  }
  EXPECT_EQ(at, png.size()) << "trailing or truncated chunk";
  return chunks;
}

struct RegionCase {
  const char* name;
  FrozenRegion region;
  bool accepted;
};

// Against the 64 x 48 primary display.
const RegionCase kRegionCases[] = {
    {"whole display", {0, 0, 64, 48}, true},
    {"right edge exactly at the width", {10, 0, 54, 5}, true},
    {"bottom edge exactly at the height", {0, 40, 5, 8}, true},
    {"last pixel", {63, 47, 1, 1}, true},
    {"zero width", {0, 0, 0, 10}, false},
    {"zero height", {0, 0, 10, 0}, false},
    {"one past the width", {10, 0, 55, 5}, false},
    {"one past the height", {0, 40, 5, 9}, false},
    {"starts past the width", {64, 0, 1, 1}, false},
    {"x + width wraps to 1", {kMax, 0, 2, 1}, false},
    {"y + height wraps to 1", {0, kMax - 1, 1, 3}, false},
    {"width alone above the display", {0, 0, kMax, 1}, false},
};

TEST(CropFrozenRegion, RegionsTable) {
  const auto display = primary_display();
  const auto source = frozen(display);
  for (const auto& c : kRegionCases) {
    SCOPED_TRACE(c.name);
    auto png = crop_frozen_region(source, c.region);
    if (!c.accepted) {
      ASSERT_FALSE(png);
      EXPECT_EQ(png.error(), "FROZEN_CAPTURE_INVALID_REGION");
      continue;
    }
    ASSERT_TRUE(png) << png.error();
    auto decoded = image::decode(*png, image::Format::Png);
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_EQ(decoded->color, image::ColorType::Rgba8);
    const auto expected = MemoryDisplayCapture::pattern_frame(display, c.region.x, c.region.y, c.region.width,
                                                              c.region.height);
    EXPECT_EQ(decoded->width, expected.width);
    EXPECT_EQ(decoded->height, expected.height);
    EXPECT_EQ(decoded->data, expected.pixels);
  }
}

TEST(CropFrozenRegion, SecondaryDisplayIsCutFromItsOwnFrame) {
  // Negative origin: the offsets are the frame's own, not the desktop's.
  const auto display = secondary_display();
  auto png = crop_frozen_region(frozen(display), FrozenRegion{5, 6, 10, 8});
  ASSERT_TRUE(png) << png.error();
  auto decoded = image::decode(*png, image::Format::Png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->data, MemoryDisplayCapture::pattern_frame(display, 5, 6, 10, 8).pixels);
}

TEST(CropFrozenRegion, PngIsRgba8WithoutAncillaryChunks) {
  auto png = crop_frozen_region(frozen(primary_display()), FrozenRegion{3, 4, 20, 10});
  ASSERT_TRUE(png);
  const auto chunks = png_chunks(*png);
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front().type, "IHDR");
  EXPECT_EQ(chunks.back().type, "IEND");
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].type, "IDAT") << "chunk " << i;
  const auto& ihdr = chunks.front().data;
  ASSERT_EQ(ihdr.size(), 13u);
  EXPECT_EQ(be32(&ihdr[0]), 20u);
  EXPECT_EQ(be32(&ihdr[4]), 10u);
  EXPECT_EQ(ihdr[8], 8) << "bit depth";
  EXPECT_EQ(ihdr[9], 6) << "colour type RGBA";
  EXPECT_EQ(ihdr[12], 0) << "not interlaced";
}

TEST(CropFrozenRegion, FrameNotTheDisplaySize) {
  const auto display = primary_display();
  auto narrow = frozen(display);
  narrow.frame = std::make_shared<const CapturedFrame>(MemoryDisplayCapture::pattern_frame(display, 0, 0, 63, 48));
  auto no_frame = frozen(display);
  no_frame.frame = nullptr;
  auto short_buffer = frozen(display);
  auto cut = *short_buffer.frame;
  cut.pixels.resize(cut.pixels.size() - 4);
  short_buffer.frame = std::make_shared<const CapturedFrame>(cut);

  struct Case {
    const char* name;
    const FrozenDisplay& source;
    FrozenRegion region;
    const char* error;
  };
  const Case cases[] = {
      {"frame a pixel narrower", narrow, {0, 0, 10, 10}, "FROZEN_CAPTURE_DISPLAY_CHANGED"},
      {"no frame", no_frame, {0, 0, 10, 10}, "FROZEN_CAPTURE_DISPLAY_CHANGED"},
      {"buffer shorter than the frame", short_buffer, {0, 0, 10, 10}, "FROZEN_CAPTURE_DISPLAY_CHANGED"},
      // The region is judged first.
      {"bad region and bad frame", narrow, {0, 0, 0, 10}, "FROZEN_CAPTURE_INVALID_REGION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = crop_frozen_region(c.source, c.region);
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error(), c.error);
  }
}

ApplicationInfo app_named(const std::string& name) { return ApplicationInfo{"linux:" + name, name, "/apps/" + name, "linux"}; }

class ExtractConfirmedRegion : public ::testing::Test {
 protected:
  void SetUp() override {
    states_.manage(sources_);
    capture_.set_displays({primary_display(), secondary_display()});
    // One window of "editor" over the whole primary display; "previous" stands for an earlier answer.
    remember_source_application(*sources_, "cap", {WindowCandidate{app_named("editor"), 0, 0, 64, 48}},
                                ObservedApplication{app_named("previous"), SourceEvidence::ScreenshotForeground}, true);
  }
  std::optional<ObservedApplication> located() {
    std::lock_guard lock(sources_->mutex);
    return sources_->sources.at("cap").application;
  }

  StateRegistry states_;
  std::shared_ptr<CaptureSources> sources_ = std::make_shared<CaptureSources>();
  MemoryDisplayCapture capture_;
};

TEST_F(ExtractConfirmedRegion, UnchangedDisplayGivesThePngAndTheSource) {
  const auto display = primary_display();
  auto png = extract_confirmed_region(states_, capture_, "cap", frozen(display), FrozenRegion{8, 8, 30, 20});
  ASSERT_TRUE(png) << png.error();
  auto decoded = image::decode(*png, image::Format::Png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->data, MemoryDisplayCapture::pattern_frame(display, 8, 8, 30, 20).pixels);
  const auto source = located();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->application, app_named("editor"));
  EXPECT_EQ(source->evidence, SourceEvidence::ScreenshotRegion);
}

TEST_F(ExtractConfirmedRegion, DisplayChangedSinceTheFreeze) {
  using Change = void (*)(DisplayInfo&);
  struct Case {
    const char* name;
    Change change;
  };
  const Case cases[] = {
      {"moved right", [](DisplayInfo& d) { d.origin_x += 1; }},
      {"moved down", [](DisplayInfo& d) { d.origin_y -= 1; }},
      {"resolution changed", [](DisplayInfo& d) { d.width = 128, d.height = 96; }},
      {"height changed", [](DisplayInfo& d) { d.height += 1; }},
      {"rescaled slightly", [](DisplayInfo& d) { d.scale_factor = 1.0000001; }},
      {"no longer primary", [](DisplayInfo& d) { d.primary = false; }},
      {"another id", [](DisplayInfo& d) { d.id = "x11:DP-2"; }},
      {"renamed", [](DisplayInfo& d) { d.name = "Display 1"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = primary_display();
    c.change(now);
    capture_.set_displays({secondary_display(), now});
    auto png = extract_confirmed_region(states_, capture_, "cap", frozen(primary_display()), FrozenRegion{0, 0, 10, 10});
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error(), "FROZEN_CAPTURE_DISPLAY_CHANGED");
    EXPECT_EQ(located()->application, app_named("previous")) << "no source recorded on failure";
  }
  // Unplugged.
  capture_.set_displays({secondary_display()});
  auto png = extract_confirmed_region(states_, capture_, "cap", frozen(primary_display()), FrozenRegion{0, 0, 10, 10});
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error(), "FROZEN_CAPTURE_DISPLAY_CHANGED");
}

TEST_F(ExtractConfirmedRegion, FailuresRecordNoSource) {
  // A display found again in another place in the list is still the same display.
  capture_.set_displays({secondary_display(), primary_display()});
  auto bad_region = extract_confirmed_region(states_, capture_, "cap", frozen(primary_display()), FrozenRegion{60, 0, 5, 5});
  ASSERT_FALSE(bad_region);
  EXPECT_EQ(bad_region.error(), "FROZEN_CAPTURE_INVALID_REGION");
  EXPECT_EQ(located()->application, app_named("previous"));

  const auto listing = ScreenCaptureError::operation_failed("XRRGetMonitors", "BadWindow");
  capture_.set_listing_error(listing);
  auto unlisted = extract_confirmed_region(states_, capture_, "cap", frozen(primary_display()), FrozenRegion{0, 0, 5, 5});
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error(), listing.text());
  EXPECT_EQ(located()->application, app_named("previous"));
}

TEST_F(ExtractConfirmedRegion, SecondaryDisplaySourceUsesDesktopCoordinates) {
  // The secondary display spans x -40..-8 and y 10..34 of the desktop.
  remember_source_application(*sources_, "cap",
                              {WindowCandidate{app_named("terminal"), -40, 10, 32, 24}, WindowCandidate{app_named("editor"), 0, 0, 64, 48}},
                              std::nullopt, true);
  auto png = extract_confirmed_region(states_, capture_, "cap", frozen(secondary_display()), FrozenRegion{0, 0, 32, 24});
  ASSERT_TRUE(png) << png.error();
  ASSERT_TRUE(located());
  EXPECT_EQ(located()->application, app_named("terminal"));
}

}  // namespace
}  // namespace tova
