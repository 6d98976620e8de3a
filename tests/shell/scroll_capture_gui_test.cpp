// Scrolling captures as the user makes them, through `bridge --gui` on an Xvfb with a painted root
// and an Xlib window showing a tall page: the main window's entry starts a capture, the selector's
// page shows the frozen display and takes a region dragged in it, the HUD and the four borders are
// placed around the region, frames are counted while the page scrolls, the HUD's Finish ends it and
// the main window lists the image; a border closed by the window manager cancels; a HUD lying over
// a full-display region is kept out of the match and filled in from a frame taken without it.
// Automatic scrolling reaches each named speed in a page that scrolls one line a click (in a tall
// region and in a low one) and in a GTK text view.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "image_codec/image_codec.h"
#include "shell/desktop_program.h"
#include "support/bridge_session.h"
#include "support/scratch.h"
#include "support/scroll_page_client.h"
#include "support/window_flow.h"
#include "support/x_root.h"
#include "support/x_windows.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::object;

constexpr int kGuiPageX = 120;
constexpr int kGuiPageY = 150;
constexpr int kGuiPageWidth = 360;
constexpr int kGuiPageHeight = 420;  // 30 header + 360 body + 30 footer rows on screen
constexpr int kGuiBodyRows = 600;

constexpr const char* kGuiSelector = "scroll-capture-selector";
constexpr const char* kGuiHud = "scroll-capture-hud";
constexpr const char* kGuiBorders[] = {"scroll-capture-frame-top", "scroll-capture-frame-right",
                                    "scroll-capture-frame-bottom", "scroll-capture-frame-left"};

// The page scripts' helpers: the waits, a click as a mouse sends it and a button by its text.
const std::string kScrollPrelude = testing::page_waits(10000) + R"JS(
const press = (el) => {
  const r = el.getBoundingClientRect();
  const init = { bubbles: true, cancelable: true, button: 0, clientX: r.left + 4, clientY: r.top + r.height / 2 };
  for (const type of ['mousedown', 'mouseup', 'click']) el.dispatchEvent(new MouseEvent(type, init));
};
const button = (root, text) => [...(root?.querySelectorAll('button') ?? [])].find(
  (b) => !b.disabled && (b.getAttribute('aria-label') === text || b.textContent.replace(/\s+/g, '') === text)) ?? null;
const historyIds = () => [...(document.getElementById('browse-panel-history')?.querySelectorAll('[data-record-id]') ?? [])]
  .map((r) => r.dataset.recordId);
)JS";

template <typename Probe>
bool scroll_gui_eventually(Probe probe, std::chrono::milliseconds limit = 20s) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (probe()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

struct ScrollGuiRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool meets(const ScrollGuiRect& o) const {
    return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height;
  }
};

std::optional<ScrollGuiRect> scroll_gui_window_rect(const std::string& label) {
  auto facts = testing::x_window_with_role(label);
  if (!facts || !facts->mapped) return std::nullopt;
  return ScrollGuiRect{facts->x, facts->y, facts->width, facts->height};
}

class ScrollCaptureGuiTest : public ::testing::Test {
 public:
  void SetUp() override {
    const auto& display = testing::shared_x_display();
    ASSERT_TRUE(display.error.empty()) << display.error;
    display_ = display.name;
    ASSERT_EQ(testing::paint_root(display_, testing::root_pattern), "");
    std::string error;
    page_ = testing::ScrollPageClient::open(
        testing::ScrollPageOptions{display_, kGuiPageX, kGuiPageY, kGuiPageWidth, kGuiPageHeight, kGuiBodyRows, 30, 30, 40}, error);
    ASSERT_NE(page_, nullptr) << error;
  }
  void TearDown() override {
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
  }

  void start_bridge(const std::string& language) {
    const fs::path data = dir_.path() / "tovaline-data";
    fs::create_directories(data);
    std::ofstream(data / "settings.json") << R"({"language":")" + language + R"(","theme":"light","ocr_enabled":false})";
    bridge_ = std::make_unique<testing::BridgeSession>(
        testing::window_env(dir_.path(), display_), std::vector<std::string>{"--data-dir", data.string(), "bridge", "--gui"});
    ASSERT_EQ(page("return await until(() => document.querySelector('.app-frame .capture-scroll'), 20000) !== null;"), "true")
        << "the main window's page did not boot";
  }

  // Sends a request and keeps the scrolling capture's states the output carried on the way.
  std::string send(const json::Value& req) {
    const auto lines = bridge_->send(req);
    for (const auto& line : lines) {
      auto parsed = json::parse(line);
      if (!parsed || !parsed->is_object()) continue;
      const json::Value* event = parsed->get("event");
      if (event && event->is_string() && event->as_string() == "scroll-capture-state-changed" && parsed->get("payload"))
        states_.push_back(*parsed->get("payload"));
    }
    return testing::bridge_answer(lines);
  }
  std::string command(const std::string& name, const json::Value& args, const std::string& window = "main") {
    return send(object({{"id", json::Value(++id_)}, {"cmd", json::Value(name)}, {"args", args},
                        {"window", json::Value(window)}}));
  }
  std::string page(const std::string& body, const std::string& window = "main") {
    return send(testing::page_request(++id_, kScrollPrelude + body, window));
  }
  void screenshot(const std::string& name, const std::string& window) {
    page(testing::kSettleForScreenshot, window);
    ASSERT_EQ(testing::shoot_screen(display_, dir_.path(), name), "");
  }

  // The session as `window` sees it now; null when it has none.
  json::Value state(const std::string& window = kGuiHud) {
    auto context = json::parse(command("get_scroll_capture_window_context",
                                       object({{"windowLabel", json::Value(window)}}), window));
    if (!context || !context->get("state")) return json::Value();
    return *context->get("state");
  }
  std::uint64_t frames() {
    const json::Value s = state();
    const json::Value* count = s.is_object() ? s.get("frameCount") : nullptr;
    return count && count->is_uint() ? count->as_uint() : 0;
  }
  // The capture's newest state, when its phase is one of `phases`; null when none came in `limit`.
  // Newest by revision within the capture heard last, as the windows take them: the session's
  // threads emit the states, so they can reach the output out of order.
  json::Value last_state_in(const std::vector<std::string>& phases, std::chrono::milliseconds limit = 20s) {
    json::Value found;
    scroll_gui_eventually([&] {
      command("get_scroll_capture_permission_state", object());  // reads the events written meanwhile
      const json::Value* newest = nullptr;
      for (const auto& s : states_) {
        const json::Value* phase = s.get("phase");
        const json::Value* revision = s.get("revision");
        const json::Value* capture = s.get("captureId");
        if (!phase || !phase->is_string() || !revision || !revision->is_uint() || !capture || !capture->is_string()) continue;
        if (newest != nullptr && capture->as_string() == newest->get("captureId")->as_string() &&
            revision->as_uint() < newest->get("revision")->as_uint())
          continue;
        newest = &s;
      }
      if (newest == nullptr) return false;
      for (const auto& p : phases)
        if (newest->get("phase")->as_string() == p) {
          found = *newest;
          return true;
        }
      return false;
    }, limit);
    return found;
  }

  // The states heard so far, phase and revision each, for a failure's message.
  std::string states_heard() const {
    std::string out;
    for (const auto& s : states_) {
      const json::Value* phase = s.get("phase");
      const json::Value* revision = s.get("revision");
      out += (phase && phase->is_string() ? phase->as_string() : std::string("?")) + "@" +
             (revision && revision->is_uint() ? std::to_string(revision->as_uint()) : std::string("?")) + " ";
    }
    return out;
  }

  // Starts a capture by hand from the main window's scrolling-capture menu, waits for the selector's
  // page to show the frozen display, and gives the names of the history's rows before it.
  std::string start_from_main_window() {
    const std::string before = page(R"JS(
      const ids = historyIds();
      const opener = document.querySelector('.capture-scroll');
      opener.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 }));
      const manual = await until(() => [...document.querySelectorAll('.ant-dropdown-menu-item')]
        .find((item) => item.textContent.trim() === (document.documentElement.lang.startsWith('zh') ? '手动滚动截图' : 'Scrolling capture, scrolled by hand')));
      if (!manual) return 'no manual entry';
      press(manual);
      return ids;
    )JS");
    wait_for_selector();
    return before;
  }

  // The selector's window, made once the start has frozen the display and shown once its page
  // reported ready, with the frozen display drawn.
  void wait_for_selector() {
    EXPECT_TRUE(scroll_gui_eventually([] {
      const auto selector = testing::x_window_with_role(kGuiSelector);
      return selector && selector->mapped;
    })) << "no selector window";
    EXPECT_EQ(page(R"JS(
      const ok = await until(() => {
        const img = document.querySelector('.scroll-capture-selector img');
        return document.documentElement.dataset.scrollCaptureWindow === 'scroll-capture-selector' &&
          img && img.complete && img.naturalWidth === 1280 && img.naturalHeight === 1024;
      }, 20000);
      return ok ? 'drawn' : document.body.innerHTML.slice(0, 300);
    )JS", kGuiSelector), R"("drawn")");
  }

  // Drags the rectangle in the selector's page as the pointer would and presses Enter. The
  // confirmation takes the selector away, which may take the script's answer with it.
  void select_region(int x0, int y0, int x1, int y1, const std::string& shot = "") {
    const auto at = [](int x, int y) { return "clientX: " + std::to_string(x) + ", clientY: " + std::to_string(y); };
    EXPECT_EQ(page("const root = document.querySelector('.scroll-capture-selector');"
                   "root.dispatchEvent(new MouseEvent('mousedown', {" + at(x0, y0) + ", button: 0, bubbles: true}));"
                   "window.dispatchEvent(new MouseEvent('mousemove', {" + at(x1, y1) + ", bubbles: true}));"
                   "window.dispatchEvent(new MouseEvent('mouseup', {" + at(x1, y1) + ", button: 0, bubbles: true}));"
                   "return await until(() => document.querySelector('.scroll-capture-selector-frame')) ? 'drawn' : 'no rectangle';",
                   kGuiSelector),
              R"("drawn")");
    if (!shot.empty()) screenshot(shot, kGuiSelector);
    page(
         // The page may not have heard the ready state's revision yet: a refused confirmation
         // keeps the rectangle, and Enter is pressed again once the page has it.
         "for (let i = 0; i < 20; i++) {"
         "  window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"
         "  await sleep(50);"
         "  if (!await until(() => document.querySelector('.scroll-capture-selector-refusal'), 300)) return null;"
         "  await sleep(100);"
         "}"
         "return document.querySelector('.scroll-capture-selector-refusal').textContent;", kGuiSelector);
  }

  // The HUD's window once shown with its page counting frames.
  std::optional<ScrollGuiRect> shown_hud() {
    std::optional<ScrollGuiRect> hud;
    scroll_gui_eventually([&] { return (hud = scroll_gui_window_rect(kGuiHud)).has_value(); });
    return hud;
  }

  // The stored PNG of a finished state.
  static std::optional<image::Image> result_image(const json::Value& done) {
    const json::Value* result = done.get("result");
    if (!result || !result->is_object()) return std::nullopt;
    const std::string png = testing::read_file(result->get("path")->as_string());
    auto decoded = image::decode_any(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    if (!decoded) return std::nullopt;
    return image::to_rgba8(*decoded);
  }

  testing::ScratchDir dir_;
  std::string display_;
  std::unique_ptr<testing::ScrollPageClient> page_;
  std::unique_ptr<testing::BridgeSession> bridge_;
  std::vector<json::Value> states_;
  int id_ = 0;
};

TEST_F(ScrollCaptureGuiTest, AManualCaptureFromTheMainWindowScrollsIntoOneImageRecordOfThePage) {
  start_bridge("en_US");
  const std::string before = start_from_main_window();
  ASSERT_EQ(before.rfind("[", 0), 0u) << before;
  select_region(kGuiPageX, kGuiPageY, kGuiPageX + kGuiPageWidth, kGuiPageY + kGuiPageHeight, "scroll-capture-selector");

  // The HUD and the four borders stand outside the region, the borders against its edges.
  const ScrollGuiRect region{kGuiPageX, kGuiPageY, kGuiPageWidth, kGuiPageHeight};
  const auto hud = shown_hud();
  ASSERT_TRUE(hud) << "the HUD never showed";
  EXPECT_FALSE(hud->meets(region)) << hud->x << "," << hud->y << " " << hud->width << "x" << hud->height;
  for (const char* label : kGuiBorders) {
    SCOPED_TRACE(label);
    std::optional<ScrollGuiRect> border;
    ASSERT_TRUE(scroll_gui_eventually([&] { return (border = scroll_gui_window_rect(label)).has_value(); }));
    EXPECT_FALSE(border->meets(region));
    const ScrollGuiRect grown{region.x - 1, region.y - 1, region.width + 2, region.height + 2};
    EXPECT_TRUE(border->meets(grown)) << "not against the region: " << border->x << "," << border->y;
  }

  // Frames are counted while the page scrolls by hand, and the HUD says how many.
  ASSERT_TRUE(scroll_gui_eventually([&] { return frames() >= 1; })) << json::to_compact(state());
  // A step whose frame is not counted within its wait is logged, not failed: the steps overlap
  // enough that a later frame keeps the picture whole, which the comparison below checks.
  const std::uint64_t first = frames();
  for (int offset = 80; offset < page_->max_offset() + 80; offset += 80) {
    const std::uint64_t seen = frames();
    page_->scroll_to(std::min(offset, page_->max_offset()));
    if (!scroll_gui_eventually([&] { return frames() > seen; }, 3s))
      std::fprintf(stderr, "no frame counted at offset %d: %s\n", offset, json::to_compact(state()).c_str());
  }
  const std::uint64_t counted = frames();
  ASSERT_GT(counted, first) << "no frame counted while the page scrolled; states heard: " << states_heard();
  EXPECT_EQ(page("return await until(() => document.querySelector('.scroll-capture-hud [role=status]')"
                 "?.textContent.includes('" + std::to_string(counted) + " frames')) ? 'shown' :"
                 " document.querySelector('.scroll-capture-hud')?.textContent ?? 'no HUD';", kGuiHud),
            R"("shown")");
  screenshot("scroll-capture-hud-en", kGuiHud);
  // The main window, hidden while the capture runs, shows its state with the count.
  EXPECT_EQ(page("return await until(() => document.querySelector('.capture-scroll-state')?.dataset.frameCount === '" +
                 std::to_string(counted) + "') ? 'tagged' : 'no tag';"),
            R"("tagged")");

  EXPECT_EQ(page("const finish = await until(() => button(document.querySelector('.scroll-capture-hud'), 'Finish'));"
                 "if (!finish) return 'no Finish';"
                 "finish.click(); return 'finishing';", kGuiHud),
            R"("finishing")");
  const json::Value done = last_state_in({"completed", "partial", "error", "cancelled"});
  ASSERT_TRUE(done.is_object()) << "the capture never ended; states heard: " << states_heard();
  ASSERT_EQ(done.get("phase")->as_string(), "completed") << json::to_compact(done);
  const auto image = result_image(done);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, static_cast<std::uint32_t>(kGuiPageWidth));
  ASSERT_EQ(image->height, static_cast<std::uint32_t>(page_->document_rows()));
  EXPECT_TRUE(image->data == page_->document_rgba()) << "the image differs from the page";

  // One new image record in the main window's list, of the capture's asset.
  const std::string added = page("const before = new Set(" + before + ");"
                                 "const fresh = await until(() => { const n = historyIds().filter((id) => !before.has(id));"
                                 " return n.length ? n : null; });"
                                 "return fresh ?? [];");
  auto ids = json::parse(added);
  ASSERT_TRUE(ids && ids->is_array() && ids->as_array().size() == 1) << added;
  auto record = json::parse(command("get_history_record", object({{"recordId", ids->as_array()[0]}})));
  ASSERT_TRUE(record && record->get("imageAssetFilePk")) << added;
  EXPECT_EQ(json::to_compact(*record->get("imageAssetFilePk")), json::to_compact(*done.get("result")->get("assetFilePk")));
  EXPECT_TRUE(scroll_gui_eventually([] { return !testing::x_window_with_role(kGuiHud) || !testing::x_window_with_role(kGuiHud)->mapped; }))
      << "the HUD stays";
}

TEST_F(ScrollCaptureGuiTest, ABorderClosedAsTheWindowManagerDoesCancelsTheCapture) {
  start_bridge("en_US");
  // The controls with the scrolling capture's menu open, in both themes.
  const std::string open_menu = R"JS(
    document.querySelector('.capture-scroll').dispatchEvent(new MouseEvent('click', { bubbles: true, button: 0 }));
    return await until(() => document.querySelector('.ant-dropdown:not(.ant-dropdown-hidden) .ant-dropdown-menu-item')) ? 'open' : 'closed';
  )JS";
  ASSERT_EQ(page(open_menu), R"("open")");
  screenshot("scroll-capture-controls-light", "main");
  ASSERT_EQ(testing::apply_look({[this](const std::string& n, const json::Value& a) { return command(n, a); },
                                 [this](const std::string& body) { return page(body); }},
                                "dark", "en_US", "document.querySelector('.capture-scroll')"),
            "");
  ASSERT_EQ(page(open_menu), R"("open")");
  screenshot("scroll-capture-controls-dark", "main");
  // Closes the menu, as a click elsewhere would.
  page("document.querySelector('.capture-scroll').dispatchEvent(new MouseEvent('click', { bubbles: true, button: 0 }));"
       "return await until(() => !document.querySelector('.ant-dropdown:not(.ant-dropdown-hidden)'), 3000);");

  start_from_main_window();
  select_region(kGuiPageX, kGuiPageY, kGuiPageX + kGuiPageWidth, kGuiPageY + kGuiPageHeight);
  ASSERT_TRUE(shown_hud());
  ASSERT_TRUE(scroll_gui_eventually([] { return scroll_gui_window_rect(kGuiBorders[2]).has_value(); }));
  ASSERT_EQ(page("return await until(() => document.querySelector('.capture-scroll-state')) ? 'tagged' : 'no tag';"),
            R"("tagged")");

  EXPECT_EQ(send(object({{"id", json::Value(++id_)}, {"close", json::Value(kGuiBorders[2])}, {"window", json::Value("main")}})),
            "null");
  const json::Value end = last_state_in({"cancelled", "completed", "partial", "error"});
  ASSERT_TRUE(end.is_object()) << "the capture never ended; states heard: " << states_heard();
  EXPECT_EQ(end.get("phase")->as_string(), "cancelled") << json::to_compact(end);
  EXPECT_EQ(page("return await until(() => !document.querySelector('.capture-scroll-state')) ? 'gone' : 'stays';"),
            R"("gone")");
  for (const char* label : kGuiBorders) EXPECT_TRUE(scroll_gui_eventually([&] { return !scroll_gui_window_rect(label); })) << label;
  EXPECT_TRUE(scroll_gui_eventually([] { return !scroll_gui_window_rect(kGuiHud); }));
}

TEST_F(ScrollCaptureGuiTest, AHudOverAFullDisplayRegionIsFilledInFromAFrameWithoutIt) {
  start_bridge("zh_CN");
  start_from_main_window();
  select_region(0, 0, 1280, 1024);
  const auto hud = shown_hud();
  ASSERT_TRUE(hud) << "the HUD never showed: " << json::to_compact(state(kGuiSelector)) << " "
                   << page("return document.body.innerText;", kGuiSelector);
  const ScrollGuiRect screen{0, 0, 1280, 1024};
  ASSERT_TRUE(hud->meets(screen));
  // No border has room on the display's edges.
  for (const char* label : kGuiBorders) EXPECT_FALSE(scroll_gui_window_rect(label)) << label;
  ASSERT_TRUE(scroll_gui_eventually([&] { return frames() >= 1; })) << json::to_compact(state());
  EXPECT_EQ(page("return await until(() => document.documentElement.lang.startsWith('zh') &&"
                 " document.querySelector('.scroll-capture-hud [role=status]')?.textContent.includes('帧')) ? 'shown' : 'not shown';",
                 kGuiHud),
            R"("shown")");
  screenshot("scroll-capture-hud-zh", kGuiHud);
  EXPECT_EQ(page("const finish = await until(() => button(document.querySelector('.scroll-capture-hud'), '完成'));"
                 "if (!finish) return 'no finish';"
                 "finish.click(); return 'finishing';", kGuiHud),
            R"("finishing")");
  const json::Value done = last_state_in({"completed", "partial", "error", "cancelled"});
  ASSERT_TRUE(done.is_object()) << "the capture never ended; states heard: " << states_heard();
  ASSERT_EQ(done.get("phase")->as_string(), "completed") << json::to_compact(done);
  const auto image = result_image(done);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 1280u);
  // The HUD stands near the top: its rectangle is blanked for the match, and filled in the picture
  // from the one frame taken while it was hidden, so the picture is the whole screen and nothing of
  // it is transparent or shows the HUD.
  const int band = hud->y + hud->height;
  ASSERT_GT(band, 0);
  ASSERT_LT(band, 512);
  ASSERT_EQ(image->height, 1024u);

  // The painted root and the page at its offset.
  const std::vector<std::uint8_t> view = page_->view_rgba(page_->offset());
  int differing = 0;
  int transparent = 0;
  for (int y = 0; y < 1024; ++y)
    for (int x = 0; x < 1280; ++x) {
      const std::uint8_t* got = &image->data[(static_cast<std::size_t>(y) * 1280 + x) * 4];
      transparent += got[3] == 0;
      std::array<std::uint8_t, 3> want = testing::root_pattern(x, y);
      if (ScrollGuiRect{kGuiPageX, kGuiPageY, kGuiPageWidth, kGuiPageHeight}.meets(ScrollGuiRect{x, y, 1, 1})) {
        const std::uint8_t* p = &view[(static_cast<std::size_t>(y - kGuiPageY) * kGuiPageWidth + (x - kGuiPageX)) * 4];
        want = {p[0], p[1], p[2]};
      }
      differing += got[0] != want[0] || got[1] != want[1] || got[2] != want[2];
    }
  EXPECT_EQ(differing, 0);
  EXPECT_EQ(transparent, 0) << "the HUD's blank is in the picture";
}

// The speed of automatic scrolling as a program shows it: how far the steps after the first moved
// its content, over the time from the first of them to the step that followed the last. The first
// step is left out: it posts the amount as one click, before a click's rows were measured.
struct ScrollGuiSpeed {
  double pixels_per_second = 0;
  int steps = 0;
  int clicks = 0;
};

class AutomaticScrollSpeedGuiTest : public ScrollCaptureGuiTest {
 protected:
  // Replaces the page with one of `height` rows on screen scrolling `line` rows a click.
  void open_page(int x, int y, int width, int height, int line) {
    page_.reset();
    std::string error;
    page_ = testing::ScrollPageClient::open(
        testing::ScrollPageOptions{display_, x, y, width, height, kSpeedBodyRows, 0, 0, line}, error);
    ASSERT_NE(page_, nullptr) << error;
    region_ = {x, y, width, height};
    offset_ = [this] { return page_->offset(); };
    merge_ = 60ms;
  }

  // Replaces the page with a GTK text view of `lines` lines in a window at x, y, width × height:
  // the region is its text area, the offset the last one it reported.
  void open_text_view(int x, int y, int width, int height, int lines) {
    page_.reset();
    text_view_.reset();
    view_log_ = dir_.path() / ("text-view-" + std::to_string(++views_) + ".log");  // each run's own
    text_view_ = std::make_unique<testing::DesktopProgram>(
        "/usr/bin/python3",
        std::vector<std::string>{(fs::path(TOVALINE_SOURCE_DIR) / "tests/support/gtk_text_view.py").string(),
                                 std::to_string(x), std::to_string(y), std::to_string(width), std::to_string(height),
                                 std::to_string(lines)},
        dir_.path(), display_, view_log_, std::vector<std::pair<std::string, std::string>>{{"NO_AT_BRIDGE", "1"}, {"GDK_BACKEND", "x11"}});
    ASSERT_EQ(text_view_->error(), "");
    std::string ready;
    ASSERT_TRUE(scroll_gui_eventually([&] { return !(ready = view_line("ready ")).empty(); }))
        << "the text view did not show: " << testing::read_file(view_log_);
    ASSERT_EQ(std::sscanf(ready.c_str(), "ready %d %d %d %d", &region_.x, &region_.y, &region_.width, &region_.height), 4)
        << ready;
    offset_ = [this] {
      const std::string last = view_line("at ", true);
      int ms = 0, value = 0;
      return std::sscanf(last.c_str(), "at %d %d", &ms, &value) == 2 ? value : 0;
    };
    // GTK moves the view of a wheel click over a few frames.
    merge_ = 250ms;
  }

  // The first (or last) line of the text view's log that starts with `word`; "" when none.
  std::string view_line(const std::string& word, bool last = false) const {
    std::istringstream lines(testing::read_file(view_log_));
    std::string found;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(word, 0) == 0) {
        found = line;
        if (!last) break;
      }
    return found;
  }

  // Starts an automatic capture of the page at `speed`, measures `steps` steps after the first
  // and cancels the capture, or finishes it and compares its picture with the page.
  ScrollGuiSpeed measure(const std::string& speed, int steps, bool finish = false) {
    if (page_) page_->scroll_to(0);
    const std::string started =
        command("start_scroll_capture",
                object({{"options", object({{"autoScroll", json::Value(true)}, {"autoScrollSpeed", json::Value(speed)}})}}));
    EXPECT_NE(started.find("captureId"), std::string::npos) << started;
    wait_for_selector();
    const int clicks_before = page_ ? page_->clicks() : 0;
    select_region(region_.x, region_.y, region_.x + region_.width, region_.y + region_.height);
    EXPECT_TRUE(shown_hud()) << "the HUD never showed";
    // Each step's clicks arrive together; a change soon after the last belongs to its step.
    struct Jump {
      std::chrono::steady_clock::time_point at;    // its first change
      std::chrono::steady_clock::time_point last;  // its last change so far
      int offset;
    };
    std::vector<Jump> jumps;
    int last = offset_();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (static_cast<int>(jumps.size()) < steps + 2 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(3ms);
      const int now_at = offset_();
      if (now_at == last) continue;
      const auto now = std::chrono::steady_clock::now();
      if (!jumps.empty() && now - jumps.back().last < merge_) {
        jumps.back().offset = now_at;
        jumps.back().last = now;
      } else {
        jumps.push_back({now, now, now_at});
      }
      last = now_at;
    }
    ScrollGuiSpeed measured;
    measured.clicks = page_ ? page_->clicks() - clicks_before : 0;
    // Steps 1 … n-1 moved the page from where step 0 left it to where step n-1 did, in the time
    // from step 1 to step n (whose own rows may still be arriving).
    if (jumps.size() >= 3) {
      const std::size_t n = jumps.size() - 1;
      measured.steps = static_cast<int>(n) - 1;
      measured.pixels_per_second = (jumps[n - 1].offset - jumps[0].offset) /
                                   std::chrono::duration<double>(jumps[n].at - jumps[1].at).count();
    }
    // The stitching kept up: still capturing, every step's frames taken in.
    const json::Value s = state();
    const json::Value* phase = s.is_object() ? s.get("phase") : nullptr;
    EXPECT_TRUE(phase && phase->is_string() && phase->as_string() == "capturing") << json::to_compact(s);
    if (finish) {
      EXPECT_EQ(page("const finish = await until(() => button(document.querySelector('.scroll-capture-hud'), 'Finish'));"
                     "if (!finish) return 'no Finish';"
                     "finish.click(); return 'finishing';", kGuiHud),
                R"("finishing")");
    } else {
      const json::Value* capture = s.is_object() ? s.get("captureId") : nullptr;
      const json::Value* revision = s.is_object() ? s.get("revision") : nullptr;
      if (capture && revision)
        command("scroll_capture_cancel", object({{"captureId", *capture}, {"expectedRevision", *revision},
                                                 {"source", json::Value("hud")}}), kGuiHud);
    }
    const json::Value ended = last_state_in({"cancelled", "completed", "partial", "error"});
    EXPECT_TRUE(ended.is_object()) << "the capture never ended; states heard: " << states_heard();
    if (finish && ended.is_object()) {
      // The picture is the page from its top, row for row.
      EXPECT_EQ(ended.get("phase")->as_string(), "completed") << json::to_compact(ended);
      const auto image = result_image(ended);
      EXPECT_TRUE(image);
      if (image) {
        if (!jumps.empty())
          EXPECT_GE(image->height, static_cast<std::uint32_t>(region_.height + jumps.back().offset) - 16);
        if (page_)
          EXPECT_TRUE(image->data == page_->document_rgba(0, static_cast<int>(image->height)))
              << "the picture differs from the page";
      }
    }
    EXPECT_TRUE(scroll_gui_eventually([] { return !scroll_gui_window_rect(kGuiHud); })) << "the HUD stays";
    std::string steps_seen;
    for (const Jump& j : jumps)
      steps_seen += " " + std::to_string(j.offset) + "@" +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(j.at - jumps.front().at).count());
    std::fprintf(stderr, "automatic scrolling at %s: %.0f px/s over %d steps (%d clicks; rows@ms:%s)\n", speed.c_str(),
                 measured.pixels_per_second, measured.steps, measured.clicks, steps_seen.c_str());
    return measured;
  }

  static constexpr int kSpeedBodyRows = 9000;
  ScrollGuiRect region_;
  std::function<int()> offset_;
  std::chrono::milliseconds merge_{60};
  std::unique_ptr<testing::DesktopProgram> text_view_;
  fs::path view_log_;
  int views_ = 0;
};

// The named speeds are rows a second: slow 120 in 1.2 s, normal 240 in 0.8 s, fast 480 in 0.45 s,
// whatever a program scrolls a click (here one 16-row line) and however high the region is (a
// step never moves more than a third of it, so a low region takes more steps).
TEST_F(AutomaticScrollSpeedGuiTest, EachNamedSpeedIsReachedInAProgramThatScrollsOneLineAClick) {
  start_bridge("en_US");
  struct Case {
    const char* speed;
    double want;
    int steps;
  };
  // A region high enough for fast's step in thirds of it.
  open_page(200, 20, 320, 980, 16);
  for (const Case& c : {Case{"slow", 100, 4}, Case{"normal", 300, 5}, Case{"fast", 480 / 0.45, 7}}) {
    SCOPED_TRACE(c.speed);
    const ScrollGuiSpeed got = measure(c.speed, c.steps, std::string(c.speed) == "fast");
    EXPECT_GE(got.steps, c.steps);
    EXPECT_NEAR(got.pixels_per_second, c.want, c.want * 0.2);
  }
  // A region whose third is less than normal's step.
  open_page(kGuiPageX, kGuiPageY, kGuiPageWidth, kGuiPageHeight, 16);
  SCOPED_TRACE("normal in a low region");
  const ScrollGuiSpeed low = measure("normal", 5);
  EXPECT_GE(low.steps, 5);
  EXPECT_NEAR(low.pixels_per_second, 300, 60);
}

// A GTK text view: GTK moves its view a good part of a page for each click, over a few frames.
TEST_F(AutomaticScrollSpeedGuiTest, TheSpeedsHoldInAGtkTextView) {
  start_bridge("en_US");
  for (const auto& [speed, want] : {std::pair<const char*, double>{"normal", 300}, {"fast", 480 / 0.45}}) {
    SCOPED_TRACE(speed);
    open_text_view(200, 20, 520, 980, 3000);
    const ScrollGuiSpeed got = measure(speed, 5);
    EXPECT_GE(got.steps, 5);
    EXPECT_NEAR(got.pixels_per_second, want, want * 0.2);
  }
}

}  // namespace
}  // namespace tova
