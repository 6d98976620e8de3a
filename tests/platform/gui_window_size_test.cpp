// Sizing and placing a window the user cannot resize, on the real GTK host under the tests' Xvfb,
// as the recording heads-up window is: a size or place given while the window is hidden is what it
// reports and what it comes back with, and a shown window shrinks below what its page laid out.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app_config/window_definition.h"
#include "gui_desktop.h"
#include "platform/display_capture.h"
#include "platform/window_host.h"
#include "support/x_windows.h"

using namespace tova;
using namespace std::chrono_literals;
using tova::testing::x_window_with_role;
using tova::testing::XWindowFacts;

namespace {

using tova::testing::GuiHostTest;

// Waits until the X window of `role` is mapped (or not) at `width` × `height`, and at `place` when
// given (a resize and a move are two requests: a busy server can show the one before the other);
// the last facts read.
std::optional<XWindowFacts> wait_for_x_window(const std::string& role, bool mapped, int width, int height,
                                              std::optional<std::pair<int, int>> place = std::nullopt) {
  std::optional<XWindowFacts> x;
  for (int i = 0; i < 150; ++i) {
    x = x_window_with_role(role);
    if (x && x->mapped == mapped && x->width == width && x->height == height &&
        (!place || (x->x == place->first && x->y == place->second)))
      break;
    std::this_thread::sleep_for(20ms);
  }
  return x;
}

TEST_F(GuiHostTest, FixedSizeWindowTakesTheSizeAndPlaceGivenShownOrHidden) {
  const std::string label = "fixed-size-probe";
  WindowDefinition d;
  d.label = label;
  d.width = 352;
  d.height = 116;
  d.resizable = false;
  d.decorations = false;
  d.transparent = true;
  d.visible = false;
  d.focus = false;
  d.always_on_top = true;
  d.visible_on_all_workspaces = true;
  WindowOpenRequest r;
  r.label = label;
  r.definition = &d;
  ASSERT_TRUE(windows().open_window(r).ok());

  // As the heads-up window goes: shown collapsed, then grown to the left and shrunk back to the
  // right, shown or hidden, each size and place taken after the page laid itself out at the last.
  struct Step {
    bool hidden;
    double width, height;
    int x;
  };
  ASSERT_TRUE(windows().set_position(label, 920, 48).ok());
  ASSERT_TRUE(windows().show(label).ok());
  auto x = wait_for_x_window(label, true, 352, 116);
  ASSERT_TRUE(x && x->width == 352);
  ASSERT_TRUE(wait_in_page(label, "document.readyState === 'complete'"));
  for (const Step step : {Step{false, 452, 468, 820}, Step{true, 352, 116, 920}, Step{false, 452, 222, 820},
                          Step{false, 352, 116, 920}, Step{true, 452, 304, 820}}) {
    SCOPED_TRACE(::testing::Message() << step.width << " x " << step.height << (step.hidden ? " hidden" : " shown"));
    if (step.hidden) {
      ASSERT_TRUE(windows().hide(label).ok());
      ASSERT_TRUE(wait_for_x_window(label, false, x->width, x->height).has_value());
    }
    ASSERT_TRUE(windows().set_size_points(label, step.width, step.height).ok());
    ASSERT_TRUE(windows().monitor_of(label).ok());
    ASSERT_TRUE(windows().set_position(label, step.x, 48).ok());
    if (step.hidden) {
      auto size = windows().geometry(label);
      ASSERT_TRUE(size.ok());
      EXPECT_EQ(size->width, step.width);
      EXPECT_EQ(size->height, step.height);
      ASSERT_TRUE(windows().show(label).ok());
    }
    x = wait_for_x_window(label, true, static_cast<int>(step.width), static_cast<int>(step.height),
                          std::pair{step.x, 48});
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(x->width, step.width);
    EXPECT_EQ(x->height, step.height);
    EXPECT_EQ(x->x, step.x);
    EXPECT_EQ(x->y, 48);
    // The page lays itself out at that size, which the web view then asks for.
    ASSERT_TRUE(wait_in_page(label, "innerWidth === " + std::to_string(static_cast<int>(step.width)) +
                                        " && innerHeight === " + std::to_string(static_cast<int>(step.height))));
    ASSERT_TRUE(run_js(label, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;").ok());
  }
  EXPECT_TRUE(windows().close(label).ok());
}

}  // namespace
