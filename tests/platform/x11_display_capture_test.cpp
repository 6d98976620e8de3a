// The X11 display capture against an Xvfb whose root window carries a known pattern: the display
// list, region grabs, the frozen grab of the whole screen and a stream that follows the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/display_capture.h"
#include "platform/host_window_hides.h"
#include "platform/linux/x11/x11_display_capture.h"
#include "platform/memory_display_capture.h"
#include "support/x_root.h"
#include "support/xvfb.h"

// Last: Xlib defines Status, None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tova {
namespace {

using namespace std::chrono_literals;

class X11DisplayCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& server = testing::shared_x_display();
    ASSERT_TRUE(server.error.empty()) << server.error;
    unsetenv("GDK_SCALE");
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    width_ = DisplayWidth(dpy_, DefaultScreen(dpy_));
    height_ = DisplayHeight(dpy_, DefaultScreen(dpy_));
    paint_pattern();
  }
  void TearDown() override {
    unsetenv("GDK_SCALE");
    if (dpy_) XCloseDisplay(dpy_);
  }

  // The twin's pattern of global coordinates, painted over the whole root window.
  void paint_pattern() {
    ASSERT_EQ(testing::paint_root(DisplayString(dpy_), [](int x, int y) {
                const auto p = MemoryDisplayCapture::pattern_pixel(x, y);
                return std::array<std::uint8_t, 3>{p[0], p[1], p[2]};
              }),
              "");
  }

  void fill(int x, int y, int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    ASSERT_EQ(testing::fill_root(DisplayString(dpy_), x, y, w, h, r, g, b), "");
  }

  DisplayInfo only_display() {
    auto listed = capture_->list_active_displays();
    EXPECT_TRUE(listed.ok()) << listed.error().text();
    if (!listed.ok() || listed->size() != 1) {
      ADD_FAILURE() << "expected one display";
      return {};
    }
    return listed->front();
  }

  Display* dpy_ = nullptr;
  int width_ = 0, height_ = 0;
  std::shared_ptr<DisplayCapture> capture_ = make_x11_display_capture();
};

TEST_F(X11DisplayCaptureTest, ListsTheScreenAsOnePrimaryDisplay) {
  const DisplayInfo screen = only_display();
  EXPECT_EQ(screen.id.rfind("x11:", 0), 0u) << screen.id;
  EXPECT_GT(screen.id.size(), 4u);
  EXPECT_EQ(screen.origin_x, 0);
  EXPECT_EQ(screen.origin_y, 0);
  EXPECT_EQ(screen.width, static_cast<std::uint32_t>(width_));
  EXPECT_EQ(screen.height, static_cast<std::uint32_t>(height_));
  EXPECT_TRUE(screen.primary);
  EXPECT_EQ(screen.name, "Primary Display");
  EXPECT_EQ(screen.scale_factor, 1.0);

  // The scale is the shell's whole-number window scale.
  const struct {
    const char* gdk_scale;
    double scale;
  } cases[] = {{"2", 2.0}, {"1", 1.0}, {"0", 1.0}, {"1.5", 1.0}, {"two", 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gdk_scale);
    setenv("GDK_SCALE", c.gdk_scale, 1);
    EXPECT_EQ(only_display().scale_factor, c.scale);
  }
}

TEST_F(X11DisplayCaptureTest, GrabsRegionsAsTightOpaqueRgba) {
  const DisplayInfo screen = only_display();
  const struct {
    std::uint32_t x, y, width, height;
  } regions[] = {
      {250, 500, 40, 30},                                            // crosses 256-pixel steps of the pattern
      {0, 0, 1, 1},                                                  // the corner
      {screen.width - 3, screen.height - 2, 3, 2},                   // the far corner
      {0, 0, screen.width, screen.height},                           // everything
  };
  for (const auto& r : regions) {
    SCOPED_TRACE(std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
                 std::to_string(r.height));
    auto stream = capture_->start_display_stream({screen.id, r.x, r.y, r.width, r.height}, std::nullopt);
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    auto frame = (*stream)->wait_for_frame(30s);
    ASSERT_TRUE(frame.ok()) << frame.error().text();
    ASSERT_TRUE(frame->has_value());
    EXPECT_TRUE(**frame == MemoryDisplayCapture::pattern_frame(screen, r.x, r.y, r.width, r.height));
    EXPECT_TRUE((*stream)->stop().ok());
  }
}

TEST_F(X11DisplayCaptureTest, FrozenGrabOfTheWholeScreen) {
  const DisplayInfo screen = only_display();
  auto frozen = capture_frozen_display(*capture_, screen, std::vector<std::uint32_t>{}, "42", 0);
  ASSERT_TRUE(frozen.ok()) << frozen.error();
  EXPECT_EQ(frozen->label, "frozen-capture-42-0");
  EXPECT_EQ(frozen->display, screen);
  ASSERT_TRUE(frozen->frame);
  EXPECT_TRUE(*frozen->frame == MemoryDisplayCapture::pattern_frame(screen, 0, 0, screen.width, screen.height));
}

TEST_F(X11DisplayCaptureTest, ASecondFrozenGrabOfTheSameScreenSeesItsRepaint) {
  // The second grab reuses the first one's connection and shared memory: it must read afresh.
  const DisplayInfo screen = only_display();
  auto first = capture_frozen_display(*capture_, screen, std::vector<std::uint32_t>{}, "1", 0);
  ASSERT_TRUE(first.ok()) << first.error();
  fill(0, 0, 4, 4, 10, 20, 30);
  auto second = capture_frozen_display(*capture_, screen, std::vector<std::uint32_t>{}, "2", 0);
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_TRUE(first->frame && second->frame);
  const std::vector<std::uint8_t> repainted = {10, 20, 30, 255};
  EXPECT_TRUE(std::equal(repainted.begin(), repainted.end(), second->frame->pixels.begin()));
  EXPECT_FALSE(std::equal(repainted.begin(), repainted.end(), first->frame->pixels.begin()));
  // Beyond the repainted square both grabs show the pattern.
  const std::size_t last = second->frame->pixels.size() - 4;
  EXPECT_TRUE(std::equal(first->frame->pixels.begin() + last, first->frame->pixels.end(),
                         second->frame->pixels.begin() + last));
}

TEST_F(X11DisplayCaptureTest, StreamFollowsTheScreenUntilStopped) {
  const DisplayInfo screen = only_display();
  auto stream = capture_->start_display_stream({screen.id, 100, 100, 8, 8}, std::nullopt);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  auto first = (*stream)->wait_for_frame(30s);
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_TRUE(**first == MemoryDisplayCapture::pattern_frame(screen, 100, 100, 8, 8));

  fill(100, 100, 8, 8, 10, 20, 30);
  // A frame grabbed before the repaint may still be waiting; a later one shows it.
  const std::vector<std::uint8_t> repainted = {10, 20, 30, 255};
  bool seen = false;
  for (int i = 0; i < 5 && !seen; ++i) {
    auto next = (*stream)->wait_for_frame(30s);
    ASSERT_TRUE(next.ok() && next->has_value());
    seen = std::equal(repainted.begin(), repainted.end(), (*next)->pixels.begin()) &&
           std::equal(repainted.begin(), repainted.end(), (*next)->pixels.end() - 4);
  }
  EXPECT_TRUE(seen);

  ASSERT_TRUE((*stream)->stop().ok());
  auto after = (*stream)->wait_for_frame(30s);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text(), "capture has stopped");
}

// A window of ours hidden just before the stream opens (the region selector of a scrolling
// capture) leaves its pixels on the screen until the client beneath repaints, which here comes a
// little after the stream opened. The first frame is the repainted screen, not the remnant. A
// repaint that a busy machine delayed beyond the allowance proves nothing, and is tried again.
TEST_F(X11DisplayCaptureTest, AStreamOpenedRightAfterAHideStartsWithTheRepaintedScreen) {
  const DisplayInfo screen = only_display();
  const int screen_number = DefaultScreen(dpy_);
  const std::vector<std::uint8_t> repainted = {10, 20, 30, 255};
  for (int attempt = 0; attempt < 5; ++attempt) {
    fill(200, 200, 16, 16, 16, 185, 129);  // the hidden window's pixels, still on the screen
    host_window_hides().hide(0x7ffffff0u, [] {});  // a number no X window has
    auto stream = capture_->start_display_stream({screen.id, 200, 200, 16, 16}, std::nullopt);
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    std::this_thread::sleep_for(15ms);
    // The client beneath repaints what the window covered, on a connection already open.
    XSetForeground(dpy_, DefaultGC(dpy_, screen_number), 0x0a141e);
    XFillRectangle(dpy_, RootWindow(dpy_, screen_number), DefaultGC(dpy_, screen_number), 200, 200, 16, 16);
    XSync(dpy_, False);
    const bool in_time = std::chrono::steady_clock::now() - *host_window_hides().last_hide_time() < kOwnWindowRepaint - 5ms;
    if (!in_time) {
      ASSERT_TRUE((*stream)->stop().ok());
      continue;
    }
    auto first = (*stream)->wait_for_frame(30s);
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_TRUE(std::equal(repainted.begin(), repainted.end(), (*first)->pixels.begin()) &&
                std::equal(repainted.begin(), repainted.end(), (*first)->pixels.end() - 4))
        << "first pixel " << int((*first)->pixels[0]) << "," << int((*first)->pixels[1]) << "," << int((*first)->pixels[2]);
    ASSERT_TRUE((*stream)->stop().ok());
    return;
  }
  FAIL() << "no repaint came within the allowance in five tries";
}

// Xvfb's screen has one layout only; the others a server may use, as byte fixtures.
TEST(TrueColorConversionTest, ServerLayoutsBecomeTightRgba) {
  const std::vector<std::uint8_t> want = {0x12, 0x34, 0x56, 255, 0xff, 0x00, 0x80, 255};
  const struct {
    const char* name;
    TrueColorLayout layout;
    std::size_t stride;
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {"32 bpp, LSB first", {32, true, 0xff0000, 0xff00, 0xff}, 8, {0x56, 0x34, 0x12, 0x00, 0x80, 0x00, 0xff, 0x77}, want},
      {"32 bpp, MSB first", {32, false, 0xff0000, 0xff00, 0xff}, 8, {0x00, 0x12, 0x34, 0x56, 0x77, 0xff, 0x00, 0x80}, want},
      {"32 bpp, BGR masks", {32, true, 0xff, 0xff00, 0xff0000}, 8, {0x12, 0x34, 0x56, 0x00, 0xff, 0x00, 0x80, 0x00}, want},
      {"24 bpp with row padding", {24, true, 0xff0000, 0xff00, 0xff}, 8, {0x56, 0x34, 0x12, 0x80, 0x00, 0xff, 0xee, 0xee}, want},
      // 5-6-5: full channels stay full, a 1 in 5 bits is 8.
      {"16 bpp 565", {16, true, 0xf800, 0x07e0, 0x001f}, 4, {0x1f, 0x08, 0x00, 0xf8}, {0x08, 0x00, 0xff, 255, 0xff, 0x00, 0x00, 255}},
      // 10 bits a channel (depth 30): the top eight bits.
      {"30-bit depth", {32, true, 0x3ff00000, 0xffc00, 0x3ff}, 8,
       {0xff, 0x03, 0x00, 0x00, 0x00, 0xfc, 0x0f, 0x00}, {0x00, 0x00, 0xff, 255, 0x00, 0xff, 0x00, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t width = static_cast<std::uint32_t>(c.expected.size() / 4);
    auto frame = true_color_to_rgba(c.data.data(), c.stride, width, 1, c.layout);
    ASSERT_TRUE(frame.ok()) << frame.error().text();
    EXPECT_EQ(frame->width, width);
    EXPECT_EQ(frame->height, 1u);
    EXPECT_EQ(frame->pixels, c.expected);
  }

  // Two rows of one pixel with a 6-byte stride: the padding is dropped.
  const std::vector<std::uint8_t> padded = {1, 2, 3, 0, 9, 9, 4, 5, 6, 0, 9, 9};
  auto two_rows = true_color_to_rgba(padded.data(), 6, 1, 2, TrueColorLayout{});
  ASSERT_TRUE(two_rows.ok());
  EXPECT_EQ(two_rows->pixels, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 255}));

  const std::vector<std::uint8_t> short_row(8, 0);
  auto narrow = true_color_to_rgba(short_row.data(), 4, 2, 1, TrueColorLayout{});
  ASSERT_FALSE(narrow.ok());
  EXPECT_EQ(narrow.error().text(), "invalid captured frame: row stride 4 is smaller than the 8-byte pixel row");
  auto odd = true_color_to_rgba(short_row.data(), 8, 1, 1, TrueColorLayout{8, true, 0xe0, 0x1c, 0x03});
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().kind(), ScreenCaptureError::Kind::UnsupportedCapability);
}

TEST(X11DisplayCaptureNoServerTest, MissingServerIsAnOperationFailure) {
  auto capture = make_x11_display_capture(":987");
  auto listed = capture->list_active_displays();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().text(), "enumerate active displays failed: cannot open X display \":987\"");
  auto stream = capture->start_display_stream({"x11:screen", 0, 0, 1, 1}, std::nullopt);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().kind(), ScreenCaptureError::Kind::OperationFailed);
}

}  // namespace
}  // namespace tova
