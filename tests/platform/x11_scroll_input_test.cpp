// The X11 scroll input and pointer against an Xvfb: wheel clicks posted through XTest scroll the
// window under the point by the expected rows and leave the pointer where it was, the display
// bounds follow the display list (scaled, and with two RandR monitors), and the display capture
// reads the pointer XTest moved.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "platform/display_capture.h"
#include "platform/linux/x11/x11_display_capture.h"
#include "platform/linux/x11/x11_scroll_input.h"
#include "support/scroll_page_client.h"
#include "support/x_monitors.h"
#include "support/x_pointer.h"
#include "support/x_root.h"
#include "support/xvfb.h"

namespace tova {
namespace {

using testing::ScrollPageClient;
using testing::ScrollPageOptions;

class X11ScrollInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& server = testing::shared_x_display();
    ASSERT_TRUE(server.error.empty()) << server.error;
    display_ = server.name;
    unsetenv("GDK_SCALE");
  }
  void TearDown() override { unsetenv("GDK_SCALE"); }

  std::unique_ptr<ScrollPageClient> open_page(int x, int y) {
    ScrollPageOptions options;
    options.display = display_;
    options.x = x;
    options.y = y;
    options.width = 320;
    options.height = 240;
    options.header_rows = 24;
    options.footer_rows = 16;
    options.body_rows = 1200;
    std::string error;
    auto client = ScrollPageClient::open(options, error);
    EXPECT_NE(client, nullptr) << error;
    return client;
  }

  // Whether the screen shows the page's window at `offset`, pixel for pixel.
  void expect_screen_shows(const ScrollPageClient& page, int offset) {
    const auto& o = page.options();
    const auto shown = testing::grab_root(display_, o.x, o.y, o.width, o.height);
    const auto view = page.view_rgba(offset);
    ASSERT_EQ(shown.size() * 4, view.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < shown.size(); ++i)
      for (std::size_t c = 0; c < 3; ++c) differing += shown[i][c] != view[i * 4 + c];
    EXPECT_EQ(differing, 0u) << "at offset " << offset;
  }

  std::optional<ScreenPoint> pointer() { return capture_->pointer_position(); }

  std::string display_;
  std::shared_ptr<ScrollInput> input_ = make_x11_scroll_input();
  std::shared_ptr<DisplayCapture> capture_ = make_x11_display_capture();
};

TEST_F(X11ScrollInputTest, PermissionIsTheXtestExtension) {
  EXPECT_TRUE(input_->preflight());
  EXPECT_TRUE(input_->request());
  // A display that does not open grants nothing and posts nothing.
  auto nowhere = make_x11_scroll_input(":65000");
  EXPECT_FALSE(nowhere->preflight());
  EXPECT_FALSE(nowhere->request());
  auto posted = nowhere->post_scroll({10, 10}, 240);
  ASSERT_FALSE(posted.ok());
  EXPECT_NE(posted.error().find("cannot open X display \":65000\""), std::string::npos) << posted.error();
  EXPECT_EQ(nowhere->display_bounds("x11:root"), std::nullopt);
}

TEST_F(X11ScrollInputTest, WheelClicksScrollTheWindowUnderThePointAndPutThePointerBack) {
  auto page = open_page(200, 150);
  ASSERT_TRUE(page);
  page->scroll_to(400);
  expect_screen_shows(*page, 400);
  const DesktopPoint centre{200 + 160.0, 150 + 120.0};
  const struct {
    std::int32_t pixels;
    int offset_after;
    int clicks_after;
  } steps[] = {
      {240, 480, 2},   // two clicks of 40 rows
      {100, 520, 3},   // less than a click still clicks once
      {-240, 440, 5},  // upwards: button 4
      {480, 600, 9},   // the fast step, four clicks
      {0, 600, 9},     // nothing posted
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.pixels);
    ASSERT_EQ(testing::move_pointer(display_, 7, 9), "");
    ASSERT_TRUE(input_->post_scroll(centre, step.pixels).ok());
    page->settle();
    EXPECT_EQ(page->offset(), step.offset_after);
    EXPECT_EQ(page->clicks(), step.clicks_after);
    EXPECT_EQ(pointer(), (ScreenPoint{7, 9}));
    expect_screen_shows(*page, step.offset_after);
  }

  // The test's own scrolling is clamped to the page.
  page->scroll_to(100000);
  EXPECT_EQ(page->offset(), page->max_offset());
  page->scroll_to(-5);
  EXPECT_EQ(page->offset(), 0);
  expect_screen_shows(*page, 0);

  // At the page's end the clicks arrive and nothing moves.
  page->scroll_to(page->max_offset() - 10);
  ASSERT_TRUE(input_->post_scroll(centre, 240).ok());
  page->settle();
  EXPECT_EQ(page->offset(), page->max_offset());
  ASSERT_TRUE(input_->post_scroll(centre, 240).ok());
  page->settle();
  EXPECT_EQ(page->offset(), page->max_offset());
  EXPECT_EQ(page->clicks(), 13);
  expect_screen_shows(*page, page->max_offset());
}

TEST_F(X11ScrollInputTest, PointsAreRootPixelsOverTheWindowScale) {
  auto page = open_page(500, 300);
  ASSERT_TRUE(page);
  setenv("GDK_SCALE", "2", 1);
  auto listed = capture_->list_active_displays();
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  const DisplayInfo& screen = listed->front();
  auto bounds = input_->display_bounds(screen.id);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(*bounds, (DesktopRect{0, 0, screen.width / 2.0, screen.height / 2.0}));
  EXPECT_EQ(input_->display_bounds("x11:nowhere"), std::nullopt);

  // The centre of the window in points: (500 + 160) / 2, (300 + 120) / 2.
  ASSERT_EQ(testing::move_pointer(display_, 3, 4), "");
  ASSERT_TRUE(input_->post_scroll({330, 210}, 120).ok());
  page->settle();
  EXPECT_EQ(page->offset(), 40);
  EXPECT_EQ(pointer(), (ScreenPoint{3, 4}));
}

TEST_F(X11ScrollInputTest, PointsOutsideTheCoordinateRangeAreRefused) {
  ASSERT_EQ(testing::move_pointer(display_, 11, 12), "");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (DesktopPoint at : {DesktopPoint{nan, 10}, DesktopPoint{10, INFINITY}, DesktopPoint{3e9, 10},
                          DesktopPoint{10, -3e9}}) {
    auto posted = input_->post_scroll(at, 240);
    ASSERT_FALSE(posted.ok());
    EXPECT_EQ(posted.error(), "the scroll point lies outside the X coordinate range");
  }
  EXPECT_EQ(pointer(), (ScreenPoint{11, 12}));
}

TEST_F(X11ScrollInputTest, ReadsThePointerXtestMoved) {
  for (auto [x, y] : {std::pair{0, 0}, std::pair{640, 333}, std::pair{1279, 1023}}) {
    ASSERT_EQ(testing::move_pointer(display_, x, y), "");
    EXPECT_EQ(pointer(), (ScreenPoint{double(x), double(y)}));
  }
}

TEST_F(X11ScrollInputTest, TwoMonitorsBoundsPointerAndScrollOnTheSecond) {
  testing::TwoMonitors monitors(display_);
  ASSERT_TRUE(monitors.made());
  auto listed = capture_->list_active_displays();
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  const DisplayInfo& left = (*listed)[0];
  const DisplayInfo& right = (*listed)[1];
  EXPECT_EQ(right.id, "x11:TOVA-RIGHT");
  const int half = monitors.width() / 2;
  EXPECT_EQ(input_->display_bounds(left.id), (DesktopRect{0, 0, double(half), double(monitors.height())}));
  auto bounds = input_->display_bounds(right.id);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(*bounds, (DesktopRect{double(half), 0, double(monitors.width() - half), double(monitors.height())}));

  // The pointer on the second monitor lies in its rectangle of the display list.
  ASSERT_EQ(testing::move_pointer(display_, half + 100, 200), "");
  const auto at = pointer();
  ASSERT_TRUE(at);
  EXPECT_GE(at->x, right.origin_x);
  EXPECT_LT(at->x, right.origin_x + double(right.width));

  // A region of the second display in its own pixels; its centre from the bounds, as the scroll
  // step places it.
  auto page = open_page(half + 40, 100);
  ASSERT_TRUE(page);
  const double target_x = 40, target_y = 100, target_w = 320, target_h = 240;
  const DesktopPoint centre{bounds->x + target_x + target_w * 0.5, bounds->y + target_y + target_h * 0.5};
  ASSERT_TRUE(input_->post_scroll(centre, 240).ok());
  page->settle();
  EXPECT_EQ(page->offset(), 80);
  EXPECT_EQ(pointer(), (ScreenPoint{double(half + 100), 200}));
}

}  // namespace
}  // namespace tova
