// The HUD and border windows of a scrolling capture on the in-memory window host: what each is
// opened with, the order of the window calls, the HUD placed again by the size the window reports,
// every failing call, strips without room kept hidden, following a moved region, and the teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/memory_window_host.h"
#include "scroll_capture/overlay_windows.h"

namespace tova::scroll {
namespace {

// Labels as std::string, because the host's maps are keyed by strings and the tests build keys
// such as "show " + kLeft by concatenation.
const std::string kHud(kScrollCaptureHudLabel);
const std::string kTop(kScrollCaptureFrameTopLabel);
const std::string kRight(kScrollCaptureFrameRightLabel);
const std::string kBottom(kScrollCaptureFrameBottomLabel);
const std::string kLeft(kScrollCaptureFrameLeftLabel);

DisplayInfo windows_display(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale) {
  return DisplayInfo{"x11:DP-1", x, y, w, h, scale, "Primary Display", true};
}

// Formats a position exactly as the log holds it, for example "300,147", so expected calls can be
// written as plain text.
std::string rect_text(std::int64_t x, std::int64_t y) { return std::to_string(x) + "," + std::to_string(y); }

// A twin that logs the window calls ("op label [args]"), fails a call named "op label" with a
// given text, answers "not visible" for chosen labels, and reports some windows larger than their
// set size (a window manager that grows them).
class LoggingHost : public MemoryWindowHost {
 public:
  // Mutable because is_visible and geometry are const in the host interface and still have to be
  // logged in order with the other calls.
  mutable std::vector<std::string> calls;
  // Keyed by "op label" without arguments, so one entry fails every such call on that window,
  // whatever its position or size, until the test clears it.
  std::map<std::string, std::string> failures;
  // Labels for which is_visible answers false although show succeeded; this is how a window that
  // never appears is played.
  std::set<std::string> invisible;
  // Extra width and height added to what geometry() reports. The stored window keeps its set size,
  // so code that trusts the size it asked for gets a different placement from code that asks the
  // window.
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> grow;
  std::map<std::string, WindowDefinition> definitions;
  std::map<std::string, WindowOpenRequest> requests;

  // The request holds only a pointer to its definition, so the definition is copied and the
  // pointer in the kept request is cleared; otherwise the record could dangle once the caller's
  // object is gone. A call set to fail returns from step first and records neither.
  Status<> open_window(const WindowOpenRequest& request) override {
    TOVA_CHECK(step("open", request.label, ""));
    if (request.definition) definitions[request.label] = *request.definition;
    requests[request.label] = request;
    requests[request.label].definition = nullptr;
    return MemoryWindowHost::open_window(request);
  }
  Status<> set_position(std::string_view label, std::int32_t x, std::int32_t y) override {
    TOVA_CHECK(step("set_position", label, rect_text(x, y)));
    return MemoryWindowHost::set_position(label, x, y);
  }
  Status<> set_size(std::string_view label, std::uint32_t w, std::uint32_t h) override {
    TOVA_CHECK(step("set_size", label, std::to_string(w) + "x" + std::to_string(h)));
    return MemoryWindowHost::set_size(label, w, h);
  }
  Status<> set_ignore_cursor_events(std::string_view label, bool ignore) override {
    TOVA_CHECK(step("set_ignore_cursor_events", label, ignore ? "true" : "false"));
    return MemoryWindowHost::set_ignore_cursor_events(label, ignore);
  }
  Status<> show(std::string_view label) override {
    TOVA_CHECK(step("show", label, ""));
    return MemoryWindowHost::show(label);
  }
  Status<> hide(std::string_view label) override {
    TOVA_CHECK(step("hide", label, ""));
    return MemoryWindowHost::hide(label);
  }
  Status<> close(std::string_view label) override {
    TOVA_CHECK(step("close", label, ""));
    return MemoryWindowHost::close(label);
  }
  // A scripted failure comes before the invisible set, so "could not ask" and "asked and not
  // visible" remain two separate outcomes for the code under test.
  Result<bool> is_visible(std::string_view label) const override {
    TOVA_CHECK(step("is_visible", label, ""));
    if (invisible.count(std::string(label))) return false;
    return MemoryWindowHost::is_visible(label);
  }
  // The base answer is read first, so a missing window still gives the base's error, and only a
  // successful answer is enlarged.
  Result<PixelRect> geometry(std::string_view label) const override {
    TOVA_CHECK(step("geometry", label, ""));
    TOVA_TRY(PixelRect g, MemoryWindowHost::geometry(label));
    if (auto it = grow.find(std::string(label)); it != grow.end()) {
      g.width += it->second.first;
      g.height += it->second.second;
    }
    return g;
  }

  // The calls naming `label`, without it.
  std::vector<std::string> calls_of(const std::string& label) const {
    std::vector<std::string> out;
    for (const std::string& c : calls) {
      const auto space = c.find(' ');
      const std::string rest = c.substr(space + 1);
      if (rest == label || rest.starts_with(label + " "))
        out.push_back(c.substr(0, space) + rest.substr(label.size()));
    }
    return out;
  }
  // This and visible() read through window(), which this class does not override, so checking a
  // state adds no entry to calls. The window has to exist.
  PixelRect rect(const std::string& label) const { return window(label).value().geometry; }
  bool visible(const std::string& label) const { return window(label).value().visible; }

 private:
  // Logs first and looks for a failure second, so a failing call appears in calls as well. Tests
  // that count successful opens have to leave those out.
  Status<> step(const char* op, std::string_view label, const std::string& args) const {
    std::string key = std::string(op) + " " + std::string(label);
    calls.push_back(args.empty() ? key : key + " " + args);
    if (auto it = failures.find(key); it != failures.end()) return err(it->second);
    return ok_status();
  }
};

// GoogleTest builds a new fixture for each test, so windows, logs and failures do not carry over
// between tests, though they do between the cases inside one.
struct OverlayWindows : ::testing::Test {
  LoggingHost host;
  const DisplayInfo hd = windows_display(0, 0, 1920, 1080, 1.0);

  // Opens a bare window with a label and no definition, standing for one left from before. It
  // returns void because ASSERT_TRUE needs that. The open is logged, so tests clear calls
  // afterwards when they compare the log.
  void open_other(const std::string& label) {
    WindowOpenRequest request;
    request.label = label;
    ASSERT_TRUE(host.open_window(request));
  }
  // Follows the order of the border labels, not the order of opening, and asks has_window, which
  // is not logged.
  std::vector<std::string> border_labels_open() const {
    std::vector<std::string> out;
    for (std::string_view l : scroll_capture_border_labels())
      if (host.has_window(l)) out.emplace_back(l);
    return out;
  }
};

// The labels are spelled out here, so changing one of the constants fails this test instead of
// passing unnoticed through both sides.
TEST_F(OverlayWindows, BorderLabelsComeTopRightBottomLeft) {
  const auto& labels = scroll_capture_border_labels();
  EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.end()),
            (std::vector<std::string>{"scroll-capture-frame-top", "scroll-capture-frame-right",
                                      "scroll-capture-frame-bottom", "scroll-capture-frame-left"}));
  EXPECT_EQ(scroll_capture_border_label(BorderSide::Bottom), "scroll-capture-frame-bottom");
}

// The HUD is placed twice: first by the size it is going to get, then by the outer size read back
// with geometry. It is shown only after that, so it does not appear at the first place and jump.
TEST_F(OverlayWindows, HudIsBuiltHiddenPlacedSizedPlacedAgainShownAndChecked) {
  struct Case {
    std::string name;
    DisplayInfo display;
    OverlayRegion region;
    std::string language;
    std::string first, size, second;
    ScrollCaptureHud want;
    std::string title;
  };
  // Without growth both placements agree. In the third case the HUD goes below the region: x is
  // 1920 + 100 + (800 - 400) / 2 = 2220 and y is 600 + 3 + 10 = 613, with the sizes of scale 1.
  const std::vector<Case> cases = {
      {"scale 1 above the region", hd, {100, 200, 800, 600}, "en_US", "300,147", "400x40", "300,147",
       {{300, 147, 400, 40}, HudSide::Above}, "Tovaline · Scrolling Capture"},
      {"scale 2 over a full display", windows_display(0, 0, 3840, 2160, 2.0), {0, 0, 3840, 2160}, "zh_CN", "3020,20",
       "800x80", "3020,20", {{3020, 20, 800, 80}, HudSide::OverRegion}, "Tovaline · 滚动截图"},
      {"scale 0.5 counts as 1, second display", windows_display(1920, 0, 1920, 1080, 0.5), {100, 0, 800, 600},
       "fr_FR", "2220,613", "400x40", "2220,613", {{2220, 613, 400, 40}, HudSide::Below}, "Tovaline · 滚动截图"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's HUD is closed before the log is cleared; otherwise creation would begin
    // with a "close" and the expected list would not match.
    if (host.has_window(kHud)) ASSERT_TRUE(host.close(kHud));
    host.calls.clear();
    auto hud = create_scroll_capture_hud(host, c.display, c.region, c.language);
    ASSERT_TRUE(hud) << hud.error();
    EXPECT_EQ(*hud, c.want);
    EXPECT_EQ(host.calls_of(kHud), (std::vector<std::string>{"open", "set_position " + c.first, "set_size " + c.size,
                                                             "geometry", "set_position " + c.second, "show",
                                                             "is_visible"}));
    EXPECT_EQ(host.rect(kHud), c.want.rect);
    EXPECT_TRUE(host.visible(kHud));
    // The HUD must not take the keyboard focus when shown, although its definition below keeps it
    // focusable.
    EXPECT_FALSE(host.window(kHud)->focused);
    EXPECT_EQ(host.definitions[kHud].title, c.title);
    EXPECT_EQ(host.window(kHud)->url, "tovaline://localhost/index.html");
    EXPECT_FALSE(host.requests[kHud].init_script);
  }

  // Everything the HUD is opened with.
  WindowDefinition want;
  want.label = kHud;
  want.url = WindowPage::app("index.html");
  want.title = "Tovaline · 滚动截图";  // an unknown language reads the default one
  want.width = 400;
  want.height = 40;
  want.min_width = 400;
  want.min_height = 40;
  want.resizable = false;
  want.visible = false;
  want.decorations = false;
  want.always_on_top = true;
  want.focus = false;
  want.focusable = true;
  want.content_protected = true;
  want.visible_on_all_workspaces = true;
  want.shadow = true;
  want.accept_first_mouse = true;
  want.background_color = Color{0x18, 0x18, 0x18, 0xFF};
  EXPECT_EQ(host.definitions[kHud], want);
}

// The window reports 420x44 after being set to 400x40, so the second placement uses the larger
// size: x is 100 + (800 - 420) / 2 = 290 and y is 200 - 3 - 10 - 44 = 143. set_size is not
// repeated, and the returned rectangle holds the reported size.
TEST_F(OverlayWindows, HudIsPlacedAgainByTheOuterSizeTheWindowReports) {
  host.grow[kHud] = {20, 4};
  auto hud = create_scroll_capture_hud(host, hd, {100, 200, 800, 600}, "en_US");
  ASSERT_TRUE(hud) << hud.error();
  EXPECT_EQ(hud->rect, (PixelRect{290, 143, 420, 44}));
  EXPECT_EQ(host.calls_of(kHud), (std::vector<std::string>{"open", "set_position 300,147", "set_size 400x40", "geometry",
                                                           "set_position 290,143", "show", "is_visible"}));
}

// The close has to come before the open because both windows use the same label. The differing
// window number shows that a new window was made and the old one was not reused.
TEST_F(OverlayWindows, HudLeftFromAnEarlierConfirmationIsDestroyedFirst) {
  open_other(kHud);
  const std::uint32_t old_number = host.window(kHud)->window_number;
  host.calls.clear();
  ASSERT_TRUE(create_scroll_capture_hud(host, hd, {100, 200, 800, 600}, "en_US"));
  EXPECT_EQ(host.calls.at(0), "close " + kHud);
  EXPECT_EQ(host.calls.at(1), "open " + kHud);
  EXPECT_NE(host.window(kHud)->window_number, old_number);
}

// A failed open has its own message, the steps from placing to showing share a second, and the
// visibility check has one for a failed query and one for the answer "no". Once the window is
// open, each failure must also remove it, or a half-built HUD would stay behind.
TEST_F(OverlayWindows, EveryFailingHudCallGivesItsMessageAndLeavesNoHud) {
  struct Case {
    std::string failing;  // "op", or "invisible"
    std::string message;
  };
  const std::vector<Case> cases = {
      {"open", "创建滚动截图控制条失败：boom"},
      {"set_position", "显示滚动截图控制条失败：boom"},
      {"set_size", "显示滚动截图控制条失败：boom"},
      {"geometry", "显示滚动截图控制条失败：boom"},
      {"show", "显示滚动截图控制条失败：boom"},
      {"is_visible", "无法确认窗口状态：boom"},
      {"invisible", "滚动截图控制条未进入可见状态"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // Both sets are cleared for each case, so exactly one failure is active and the message can be
    // traced to it. "set_position" stops at the first of the two placements, since the key carries
    // no arguments.
    host.failures.clear();
    host.invisible.clear();
    if (c.failing == "invisible")
      host.invisible.insert(kHud);
    else
      host.failures[c.failing + " " + kHud] = "boom";
    auto hud = create_scroll_capture_hud(host, hd, {100, 200, 800, 600}, "en_US");
    ASSERT_FALSE(hud);
    EXPECT_EQ(hud.error(), c.message);
    EXPECT_FALSE(host.has_window(kHud));
  }
}

TEST_F(OverlayWindows, BordersOpenInOrderTakingMouseInputAndOnlyStripsWithRoomAreShown) {
  // A border from an earlier confirmation goes first.
  open_other(kLeft);
  host.calls.clear();
  // At scale 2 the strips are 6 thick, so their left end is at -3840 + 100 - 6 = -3746, they are
  // 800 + 12 = 812 wide, and the right strip begins at -3840 + 900 = -2940.
  const DisplayInfo d = windows_display(-3840, 0, 3840, 2160, 2.0);
  // At the display's top: the top strip has no room and stays hidden on the region's first rows.
  open_scroll_capture_borders(host, d, {100, 0, 800, 600}, "en_US");

  // The old left strip goes through the full teardown, and these must be the very first calls,
  // before any new strip is opened.
  const std::vector<std::string> teardown{"set_ignore_cursor_events " + kLeft + " true", "hide " + kLeft,
                                          "close " + kLeft};
  EXPECT_TRUE(std::equal(teardown.begin(), teardown.end(), host.calls.begin()));
  // No "show" and no "is_visible" here: the strip without room is opened, placed and sized like
  // the others, so that a later move can show it without building a window.
  EXPECT_EQ(host.calls_of(kTop), (std::vector<std::string>{"open", "set_ignore_cursor_events false",
                                                           "set_position -3746,0", "set_size 812x6"}));
  EXPECT_EQ(host.calls_of(kRight),
            (std::vector<std::string>{"open", "set_ignore_cursor_events false", "set_position -2940,0",
                                      "set_size 6x606", "show", "is_visible"}));
  EXPECT_EQ(host.calls_of(kBottom),
            (std::vector<std::string>{"open", "set_ignore_cursor_events false", "set_position -3746,600",
                                      "set_size 812x6", "show", "is_visible"}));
  // The left strip's calls follow its earlier window's teardown.
  const auto left = host.calls_of(kLeft);
  // Skips the three teardown calls of the earlier window with the same label; the rest is the
  // usual sequence of a shown strip.
  EXPECT_EQ(std::vector<std::string>(left.begin() + 3, left.end()),
            (std::vector<std::string>{"open", "set_ignore_cursor_events false", "set_position -3746,0",
                                      "set_size 6x606", "show", "is_visible"}));
  // Opened in the order top, right, bottom, left.
  std::vector<std::string> opens;
  for (const std::string& c : host.calls)
    if (c.starts_with("open ")) opens.push_back(c.substr(5));
  EXPECT_EQ(opens, (std::vector<std::string>{kTop, kRight, kBottom, kLeft}));

  EXPECT_FALSE(host.visible(kTop));
  for (const std::string& label : {kRight, kBottom, kLeft}) EXPECT_TRUE(host.visible(label)) << label;
  EXPECT_EQ(host.rect(kBottom), (PixelRect{-3746, 600, 812, 6}));

  // The right strip's definition: its place and size in points at scale 2.
  WindowDefinition want;
  want.label = kRight;
  want.url = WindowPage::app("index.html");
  want.title = "Tovaline · Capture Boundary";
  want.x = -1470;
  want.y = 0;
  want.width = 3;
  want.height = 303;
  want.resizable = false;
  want.visible = false;
  want.decorations = false;
  want.always_on_top = true;
  want.focus = false;
  want.focusable = false;
  want.content_protected = true;
  want.visible_on_all_workspaces = true;
  want.shadow = false;
  want.accept_first_mouse = true;
  want.background_color = Color{0x16, 0x77, 0xFF, 0xFF};
  EXPECT_EQ(host.definitions[kRight], want);
  EXPECT_FALSE(host.requests[kRight].init_script);
  EXPECT_EQ(host.definitions[kTop].title, "Tovaline · Capture Boundary");

  // Checked before the next call, because opening the borders again replaces the recorded
  // definition under the same label.
  EXPECT_EQ(host.definitions[kLeft].title, "Tovaline · Capture Boundary");
  // Opening over existing borders replaces them: four remain, not eight, with the title in the new
  // language. The left strip is at 100 - 3 = 97.
  open_scroll_capture_borders(host, hd, {100, 200, 800, 600}, "zh_CN");
  EXPECT_EQ(host.definitions[kLeft].title, "Tovaline · 滚动截图范围");
  EXPECT_EQ(host.definitions[kLeft].x, 97);  // scale 1: points are pixels
  EXPECT_EQ(border_labels_open().size(), 4u);
}

// Opening the borders returns no error, so the standard error line is the only report. A failure
// at one strip also removes the strips opened before it, while the HUD has to survive.
TEST_F(OverlayWindows, AFailingBorderLeavesNoBorderAndOneLineOnStandardError) {
  struct Case {
    std::string failing;  // "op label", or "invisible label"
    std::string message;
    std::string last_opened;  // the loop stops at the failing strip
  };
  const std::vector<Case> cases = {
      {"open " + kTop, "创建滚动截图范围边框失败：boom", ""},
      {"open " + kBottom, "创建滚动截图范围边框失败：boom", kRight},
      {"set_ignore_cursor_events " + kRight, "显示滚动截图范围边框失败：boom", kRight},
      {"set_position " + kTop, "显示滚动截图范围边框失败：boom", kTop},
      {"set_size " + kBottom, "显示滚动截图范围边框失败：boom", kBottom},
      {"show " + kLeft, "显示滚动截图范围边框失败：boom", kLeft},
      {"is_visible " + kRight, "无法确认窗口状态：boom", kRight},
      {"invisible " + kBottom, "滚动截图范围边框未进入可见状态", kBottom},
  };
  // Opened once, outside the loop, so each case checks the same HUD against the border cleanup.
  ASSERT_TRUE(create_scroll_capture_hud(host, hd, {100, 200, 800, 600}, "en_US"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    host.failures.clear();
    host.invisible.clear();
    host.calls.clear();
    // "invisible " is 10 characters long, so substr(10) leaves the label. Any other text is
    // already a complete "op label" key.
    if (c.failing.starts_with("invisible "))
      host.invisible.insert(c.failing.substr(10));
    else
      host.failures[c.failing] = "boom";
    ::testing::internal::CaptureStderr();
    open_scroll_capture_borders(host, hd, {100, 200, 800, 600}, "en_US");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Failed to create scrolling capture boundary: " + c.message + "\n");
    // In the set_ignore_cursor_events case the same failure also hits that step of the teardown,
    // so this shows that the cleanup goes on to the close regardless.
    EXPECT_TRUE(border_labels_open().empty());
    EXPECT_TRUE(host.has_window(kHud));
    std::string last;
    for (const std::string& call : host.calls)
      if (call.starts_with("open ") && !host.failures.count(call)) last = call.substr(5);
    EXPECT_EQ(last, c.last_opened);
  }
}

// Starts at the top edge, where the top strip is hidden and the HUD sits below the region at 600 +
// 3 + 10 = 613, so that the move changes both the visibility of a strip and the side of the HUD.
TEST_F(OverlayWindows, MovesFollowTheRegionWithoutResizingAndShowStripsThatGainRoom) {
  ASSERT_TRUE(create_scroll_capture_hud(host, hd, {100, 0, 800, 600}, "en_US"));
  open_scroll_capture_borders(host, hd, {100, 0, 800, 600}, "en_US");
  EXPECT_FALSE(host.visible(kTop));
  EXPECT_EQ(host.rect(kHud), (PixelRect{300, 613, 400, 40}));

  host.calls.clear();
  auto moved = move_scroll_capture_overlays(host, hd, {100, 300, 800, 600});
  ASSERT_TRUE(moved) << moved.error();
  // Two layers: the result tells whether the calls succeeded, the optional inside whether there
  // was a HUD to move. Hence the double dereference.
  ASSERT_TRUE(moved->has_value());
  EXPECT_EQ(**moved, (ScrollCaptureHud{{300, 247, 400, 40}, HudSide::Above}));
  EXPECT_EQ(host.rect(kHud), (PixelRect{300, 247, 400, 40}));
  // Moved, never resized: the side strips keep the height they had without a top strip's room.
  EXPECT_EQ(host.rect(kTop), (PixelRect{97, 297, 806, 3}));
  // The height stays 603, that is 600 plus the one corner it had at opening; a newly opened strip
  // here would be 606 high. Resizing is left out on purpose, as the loop over the log below
  // confirms.
  EXPECT_EQ(host.rect(kRight), (PixelRect{900, 297, 3, 603}));
  EXPECT_EQ(host.rect(kBottom), (PixelRect{97, 900, 806, 3}));
  EXPECT_EQ(host.rect(kLeft), (PixelRect{97, 297, 3, 603}));
  EXPECT_TRUE(host.visible(kTop));
  for (const std::string& c : host.calls) EXPECT_FALSE(c.starts_with("set_size")) << c;
  // Visibility is asked first and changed only if it differs. The hidden top strip therefore gets
  // a "show", while the right strip, already visible, gets nothing further.
  EXPECT_EQ(host.calls_of(kTop), (std::vector<std::string>{"set_position 97,297", "is_visible", "show"}));
  EXPECT_EQ(host.calls_of(kRight), (std::vector<std::string>{"set_position 900,297", "is_visible"}));

  // Back at the top edge the top strip hides again; at the bottom edge the bottom one does.
  ASSERT_TRUE(move_scroll_capture_overlays(host, hd, {100, 0, 800, 600}));
  EXPECT_FALSE(host.visible(kTop));
  // The region now ends at 480 + 600 = 1080, the display's last row, so the bottom strip hides on
  // the region's last three rows, from 1077, and the top strip has room again.
  ASSERT_TRUE(move_scroll_capture_overlays(host, hd, {100, 480, 800, 600}));
  EXPECT_TRUE(host.visible(kTop));
  EXPECT_FALSE(host.visible(kBottom));
  EXPECT_EQ(host.rect(kBottom), (PixelRect{97, 1077, 806, 3}));

  // The HUD's outer size as the window reports it places it.
  host.grow[kHud] = {20, 4};
  moved = move_scroll_capture_overlays(host, hd, {100, 300, 800, 600});
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)->rect, (PixelRect{290, 243, 420, 44}));
}

// The moves run in the order top, right, bottom, left, HUD, and each part below relies on the
// positions the one before it left behind.
TEST_F(OverlayWindows, MovesSkipMissingWindowsAndStopAtTheFirstFailingCall) {
  ASSERT_TRUE(create_scroll_capture_hud(host, hd, {100, 200, 800, 600}, "en_US"));
  open_scroll_capture_borders(host, hd, {100, 200, 800, 600}, "en_US");

  // A border window that is gone is skipped; the rest move.
  ASSERT_TRUE(host.close(kRight));
  auto moved = move_scroll_capture_overlays(host, hd, {100, 250, 800, 600});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(host.rect(kLeft).y, 247);
  EXPECT_EQ((*moved)->rect.y, 197);

  // The bottom strip's move fails: top moved, bottom, left and the HUD stay.
  host.failures["set_position " + kBottom] = "boom";
  moved = move_scroll_capture_overlays(host, hd, {100, 300, 800, 600});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "boom");
  EXPECT_EQ(host.rect(kTop).y, 297);
  EXPECT_EQ(host.rect(kBottom).y, 850);
  EXPECT_EQ(host.rect(kLeft).y, 247);
  EXPECT_EQ(host.rect(kHud).y, 197);

  // Without a HUD the borders still move and no HUD is answered.
  host.failures.clear();
  // A missing HUD is a success with an empty optional, so callers have to test the inner value
  // before using a position.
  ASSERT_TRUE(host.close(kHud));
  moved = move_scroll_capture_overlays(host, hd, {100, 400, 800, 600});
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->has_value());
  EXPECT_EQ(host.rect(kLeft).y, 397);

  // A HUD whose size cannot be read fails the update after the borders moved.
  ASSERT_TRUE(create_scroll_capture_hud(host, hd, {100, 400, 800, 600}, "en_US"));
  // The failure is set after creation, because creating the HUD reads its geometry too and would
  // fail first.
  host.failures["geometry " + kHud] = "gone";
  moved = move_scroll_capture_overlays(host, hd, {100, 420, 800, 600});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "gone");
  EXPECT_EQ(host.rect(kLeft).y, 417);
}

// The mouse is let through before hiding and closing, so a window whose hide or close fails no
// longer swallows clicks.
TEST_F(OverlayWindows, ClosingLetsTheMouseThroughHidesAndDestroysIgnoringErrors) {
  open_other(kHud);
  host.calls.clear();
  close_scroll_capture_window(host, kHud);
  EXPECT_EQ(host.calls_of(kHud), (std::vector<std::string>{"set_ignore_cursor_events true", "hide", "close"}));
  EXPECT_FALSE(host.has_window(kHud));

  // A missing window is no error and takes no call beyond the look-up.
  host.calls.clear();
  // Safe to repeat: the look-up finds no window and none of the logged calls is made.
  close_scroll_capture_window(host, kHud);
  EXPECT_TRUE(host.calls.empty());

  // Failing steps do not stop the ones after them.
  open_other(kTop);
  // Both early steps fail and the window still has to go, so their errors may not end the
  // teardown.
  host.failures["set_ignore_cursor_events " + kTop] = "boom";
  host.failures["hide " + kTop] = "boom";
  close_scroll_capture_window(host, kTop);
  EXPECT_FALSE(host.has_window(kTop));

  // Destroying by label closes at once, and a failing close reports nothing.
  open_other(kTop);
  host.calls.clear();
  // Assigning the whole map also drops the two failures set before. The close is tried once and
  // not repeated, the window stays open, and the caller gets no sign of it.
  host.failures = {{"close " + kTop, "boom"}};
  destroy_window_by_label(host, kTop);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"close " + kTop}));
  EXPECT_TRUE(host.has_window(kTop));
}

TEST_F(OverlayWindows, TeardownClosesInOrderAndLeavesOtherWindows) {
  // Collects the closed labels in call order; "close " is 6 characters long.
  auto closes = [this] {
    std::vector<std::string> out;
    for (const std::string& c : host.calls)
      if (c.starts_with("close ")) out.push_back(c.substr(6));
    return out;
  };
  // Opened in a mixed order, so the order found below comes from the teardown itself and not from
  // the order in which the windows were made.
  for (const std::string& label : {kLeft, kHud, kBottom, kTop, kRight}) open_other(label);
  host.calls.clear();
  close_scroll_capture_hud_and_borders(host);
  EXPECT_EQ(closes(), (std::vector<std::string>{kHud, kTop, kRight, kBottom, kLeft}));

  // "scroll-capture-other" begins like the overlay labels and still has to stay open, so closing
  // goes by exact label and not by prefix.
  for (const std::string& label : {std::string("main"), std::string(kScrollCaptureSelectorLabel), kHud, kBottom,
                                   std::string("scroll-capture-other"), std::string("frozen-capture-cap-1-0")})
    open_other(label);
  host.calls.clear();
  close_scroll_capture_windows(host);
  const auto closed = closes();
  // An assertion, not an expectation, because front() on an empty vector is undefined.
  ASSERT_FALSE(closed.empty());
  // Only the selector's place at the front is fixed here; the other labels are compared as a set,
  // so their order is left open.
  EXPECT_EQ(closed.front(), kScrollCaptureSelectorLabel);
  EXPECT_EQ(std::set<std::string>(closed.begin(), closed.end()),
            (std::set<std::string>{std::string(kScrollCaptureSelectorLabel), kHud, kBottom}));
  EXPECT_EQ(host.labels(), (std::vector<std::string>{"frozen-capture-cap-1-0", "main", "scroll-capture-other"}));

  // With all borders gone, closing them again must not issue a single close.
  host.calls.clear();
  close_scroll_capture_borders(host);
  EXPECT_TRUE(closes().empty());
}

}  // namespace
}  // namespace tova::scroll
