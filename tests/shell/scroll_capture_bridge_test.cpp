// A scrolling capture end to end from outside: a plain `tovaline bridge` on an Xvfb (the window
// twin for its windows, real X11 frames and XTest), the capture windows' pages played by label,
// over an Xlib window that shows a tall page. Scrolled by hand between frames, or automatically by
// the capture's own wheel clicks, the finished capture is a PNG asset equal to the page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shell/desktop_program.h"
#include "core/fs_util.h"
#include "core/json.h"
#include "platform/process_launch.h"
#include "image_codec/image_codec.h"
#include "support/bridge_session.h"
#include "support/scratch.h"
#include "support/scroll_page_client.h"
#include "core/base64.h"
#include "support/x_monitors.h"
#include "support/x_pointer.h"
#include "support/x_root.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::object;

constexpr int kPageX = 120;
constexpr int kPageY = 90;
constexpr int kPageWidth = 360;
constexpr int kPageHeight = 420;  // 30 header + 360 body + 30 footer rows on screen
constexpr int kBodyRows = 1400;

class ScrollCaptureBridgeTest : public ::testing::Test {
 public:
  void SetUp() override {
    const auto& display = testing::shared_x_display();
    ASSERT_TRUE(display.error.empty()) << display.error;
    display_ = display.name;
    std::string error;
    page_ = testing::ScrollPageClient::open(testing::ScrollPageOptions{display_, kPageX, kPageY, kPageWidth,
                                                                       kPageHeight, kBodyRows, 30, 30, 40},
                                            error);
    ASSERT_NE(page_, nullptr) << error;
    fs::create_directories(data_dir());
    std::ofstream(data_dir() / "settings.json") << R"({"language":"en_US","scroll_capture_auto_scroll_speed":"fast"})";
    bridge_ = std::make_unique<testing::BridgeSession>(
        testing::desktop_env(dir_.path(), display_),
        std::vector<std::string>{"--data-dir", data_dir().string(), "bridge"});
  }
  void TearDown() override {
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
  }

  fs::path data_dir() const { return dir_.path() / "tovaline-data"; }

  json::Value request(const std::string& cmd, json::Value args, const std::string& window) {
    return object({{"id", json::Value(++last_id_)}, {"cmd", json::Value(cmd)}, {"args", std::move(args)},
                   {"window", json::Value(window)}});
  }
  // The reply of one command from `window`; replies of earlier written requests met on the way are kept.
  json::Value call(const std::string& cmd, json::Value args = object(), const std::string& window = "main") {
    json::Value req = request(cmd, std::move(args), window);
    const auto id = req.get("id")->as_uint();
    json::Value reply;
    for (const auto& line : bridge_->send(req)) {
      auto parsed = json::parse(line);
      if (!parsed || !parsed->is_object()) continue;
      if (const json::Value* event = parsed->get("event"); event && event->is_string()) {
        events_.emplace_back(event->as_string(), parsed->get("payload") ? *parsed->get("payload") : json::Value());
        continue;
      }
      const json::Value* rid = parsed->get("id");
      if (!rid || !rid->is_uint()) continue;
      if (rid->as_uint() == id)
        reply = *parsed;
      else
        late_[static_cast<int>(rid->as_uint())] = *parsed;
    }
    return reply;
  }
  int write(const std::string& cmd, json::Value args, const std::string& window = "main") {
    bridge_->write(request(cmd, std::move(args), window));
    return last_id_;
  }
  json::Value reply_of(int id) {
    if (auto it = late_.find(id); it != late_.end()) return it->second;
    return bridge_->reply(id);
  }
  static const json::Value* ok(const json::Value& reply) { return reply.get("ok"); }

  // The session as a window sees it, polled until `done` holds (at most `limit`).
  json::Value state_when(const std::string& label, const std::function<bool(const json::Value&)>& done,
                         std::chrono::milliseconds limit = 30s) {
    json::Value last;
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      const json::Value context = call("get_scroll_capture_window_context", object({{"windowLabel", json::Value(label)}}));
      if (const json::Value* c = ok(context)) {
        last = *c->get("state");
        if (done(last)) return last;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "gave up waiting; last state " << json::to_compact(last);
    return last;
  }

  // Starts a capture and plays the selector until the start answers: the capture id.
  std::string start(bool automatic) {
    const int pending = write("start_scroll_capture", object({{"options", object({{"autoScroll", json::Value(automatic)}})}}));
    const json::Value selecting = state_when("scroll-capture-selector", [](const json::Value&) { return true; });
    const std::string id = selecting.get("captureId")->as_string();
    // The session answers as soon as it is installed, a moment before its selector window opens;
    // a selector page reports ready only from its window, which the capture announces once open.
    const auto announced = [&] {
      for (const auto& [name, payload] : events_)
        if (name == "scroll-capture-state-changed" && payload.get("captureId") &&
            payload.get("captureId")->as_string() == id)
          return true;
      return false;
    };
    for (const auto end = std::chrono::steady_clock::now() + 30s; !announced() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(10ms);
      (void)call("get_scroll_capture_window_context", object({{"windowLabel", json::Value("scroll-capture-selector")}}));
    }
    EXPECT_TRUE(announced()) << "the capture " << id << " was never announced";
    const json::Value ready =
        call("scroll_capture_selector_ready", object({{"captureId", json::Value(id)}}), "scroll-capture-selector");
    EXPECT_NE(ok(ready), nullptr) << json::to_compact(ready);
    const json::Value started = reply_of(pending);
    EXPECT_NE(ok(started), nullptr) << json::to_compact(started);
    return id;
  }

  // Confirms the page's region and plays the HUD until the confirmation answers: the revision.
  std::uint64_t confirm(const std::string& id, std::uint64_t revision, int top = kPageY, int height = kPageHeight) {
    const json::Value region = object({{"x", json::Value(kPageX)}, {"y", json::Value(top)},
                                       {"width", json::Value(kPageWidth)}, {"height", json::Value(height)}});
    const int pending = write("scroll_capture_confirm_region", object({{"captureId", json::Value(id)},
                                                                       {"expectedRevision", json::Value(revision)},
                                                                       {"region", region}}));
    state_when("scroll-capture-hud", [](const json::Value&) { return true; });
    const json::Value hud = call("scroll_capture_hud_ready", object({{"captureId", json::Value(id)}}), "scroll-capture-hud");
    EXPECT_NE(ok(hud), nullptr) << json::to_compact(hud);
    const json::Value confirmed = reply_of(pending);
    const json::Value* snapshot = ok(confirmed);
    EXPECT_NE(snapshot, nullptr) << json::to_compact(confirmed);
    return snapshot ? snapshot->get("revision")->as_uint() : 0;
  }

  // The revision the selector sees now (a confirmation must name it exactly).
  std::uint64_t selector_revision() {
    return state_when("scroll-capture-selector", [](const json::Value&) { return true; }).get("revision")->as_uint();
  }

  std::uint64_t revision_of(const std::string& id) {
    const json::Value state = state_when("scroll-capture-hud", [](const json::Value&) { return true; });
    EXPECT_EQ(state.get("captureId")->as_string(), id);
    return state.get("revision")->as_uint();
  }

  // The stored PNG of a finished capture, decoded.
  image::Image result_image(const json::Value& state) {
    const json::Value* result = state.get("result");
    if (!result || !result->is_object()) {
      ADD_FAILURE() << json::to_compact(state);
      return {};
    }
    const std::string png = testing::read_file(result->get("path")->as_string());
    auto decoded = image::decode_any(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    if (!decoded) {
      ADD_FAILURE() << "not a PNG";
      return {};
    }
    return image::to_rgba8(*decoded);
  }

  void expect_the_whole_page(const image::Image& image) {
    const std::vector<std::uint8_t> page = page_->document_rgba();
    ASSERT_EQ(image.width, static_cast<std::uint32_t>(kPageWidth));
    ASSERT_EQ(image.height, static_cast<std::uint32_t>(page_->document_rows()));
    EXPECT_TRUE(image.data == page) << "the image differs from the page";
    EXPECT_TRUE(fs::is_empty(data_dir() / "scroll-captures" / "staging"));
  }

  testing::ScratchDir dir_;
  std::string display_;
  std::unique_ptr<testing::ScrollPageClient> page_;
  std::unique_ptr<testing::BridgeSession> bridge_;
  std::map<int, json::Value> late_;
  std::vector<std::pair<std::string, json::Value>> events_;  // every event line read, in order
  int last_id_ = 0;
};

TEST_F(ScrollCaptureBridgeTest, APageScrolledByHandBecomesOnePngOfThePage) {
  const std::string id = start(false);
  std::uint64_t revision = confirm(id, selector_revision());
  std::uint64_t frames =
      state_when("scroll-capture-hud", [](const json::Value& s) { return s.get("frameCount")->as_uint() >= 1; })
          .get("frameCount")->as_uint();
  // Each step scrolls new rows into view: the next comes once the capture has stitched them.
  for (int offset = 60; offset <= page_->max_offset() + 59; offset += 60) {
    page_->scroll_to(std::min(offset, page_->max_offset()));
    frames = state_when("scroll-capture-hud", [frames](const json::Value& s) {
               return s.get("frameCount")->as_uint() > frames;
             }).get("frameCount")->as_uint();
  }
  revision = revision_of(id);
  const json::Value finished = call("scroll_capture_finish", object({{"captureId", json::Value(id)},
                                                                     {"expectedRevision", json::Value(revision)}}));
  ASSERT_NE(ok(finished), nullptr) << json::to_compact(finished);
  const json::Value done = state_when("scroll-capture-hud", [](const json::Value& s) {
    const std::string phase = s.get("phase")->as_string();
    return phase == "completed" || phase == "partial" || phase == "error";
  });
  EXPECT_EQ(done.get("phase")->as_string(), "completed") << json::to_compact(done);
  expect_the_whole_page(result_image(done));
}

TEST_F(ScrollCaptureBridgeTest, AutomaticScrollingStopsAtTheEndAndTheFinishHasTheWholePage) {
  ASSERT_EQ(testing::move_pointer(display_, 700, 600), "");
  const std::string id = start(true);
  confirm(id, selector_revision());
  const json::Value stopped = state_when("scroll-capture-hud", [](const json::Value& s) {
    const json::Value* error = s.get("error");
    return s.get("phase")->as_string() == "paused" && error && error->is_object();
  }, 60s);
  EXPECT_EQ(stopped.get("error")->get("detail")->as_string(), "automatic_scroll_no_motion") << json::to_compact(stopped);
  EXPECT_EQ(page_->offset(), page_->max_offset());
  EXPECT_EQ(testing::pointer_at(display_), std::make_pair(700, 600));

  const json::Value finished = call("scroll_capture_finish", object({{"captureId", json::Value(id)},
                                                                     {"expectedRevision", stopped.get("revision") ? *stopped.get("revision") : json::Value(0)}}));
  ASSERT_NE(ok(finished), nullptr) << json::to_compact(finished);
  const json::Value done = state_when("scroll-capture-hud", [](const json::Value& s) {
    const std::string phase = s.get("phase")->as_string();
    return phase == "completed" || phase == "partial" || phase == "error";
  });
  expect_the_whole_page(result_image(done));
}

// A program that scrolls one row a wheel click: after the first step the capture's steps take as
// many clicks as the speed's rows need, so the page's end comes after a handful of steps.
TEST_F(ScrollCaptureBridgeTest, AutomaticScrollingKeepsItsSpeedInAPageOfOneRowAClick) {
  page_.reset();
  std::string error;
  page_ = testing::ScrollPageClient::open(
      testing::ScrollPageOptions{display_, kPageX, kPageY, kPageWidth, kPageHeight, 700, 30, 30, 1}, error);
  ASSERT_NE(page_, nullptr) << error;
  ASSERT_EQ(testing::move_pointer(display_, 700, 600), "");
  const std::string id = start(true);
  confirm(id, selector_revision());
  const json::Value stopped = state_when("scroll-capture-hud", [](const json::Value& s) {
    const json::Value* error = s.get("error");
    return s.get("phase")->as_string() == "paused" && error && error->is_object();
  }, 60s);
  const json::Value* stop_error = stopped.get("error");
  ASSERT_TRUE(stop_error && stop_error->is_object()) << json::to_compact(stopped);
  EXPECT_EQ(stop_error->get("detail")->as_string(), "automatic_scroll_no_motion") << json::to_compact(stopped);
  EXPECT_EQ(page_->offset(), page_->max_offset());
  // A step of one click a time would have needed one accepted frame per row.
  EXPECT_LE(stopped.get("frameCount")->as_uint(), 12u) << json::to_compact(stopped);
  EXPECT_GT(page_->clicks(), 100);

  const json::Value finished = call("scroll_capture_finish", object({{"captureId", json::Value(id)},
                                                                     {"expectedRevision", stopped.get("revision") ? *stopped.get("revision") : json::Value(0)}}));
  ASSERT_NE(ok(finished), nullptr) << json::to_compact(finished);
  const json::Value done = state_when("scroll-capture-hud", [](const json::Value& s) {
    const std::string phase = s.get("phase")->as_string();
    return phase == "completed" || phase == "partial" || phase == "error";
  });
  expect_the_whole_page(result_image(done));
}

// A generous region around the window that scrolls: from inside the page's body down past its
// bottom edge over 260 rows of empty desktop, so that the page's footer and the desktop make a
// still band of more than half the region below the moving body.
TEST_F(ScrollCaptureBridgeTest, AWindowAboveATallEmptyBandIsFollowedByTheWheel) {
  constexpr std::array<std::uint8_t, 3> kDesktop{46, 52, 64};
  ASSERT_EQ(testing::paint_root(display_, [&](int, int) { return kDesktop; }), "");
  constexpr int kInside = 120;  // window rows above the region
  constexpr int kBelow = 260;   // desktop rows in the region
  ASSERT_EQ(testing::move_pointer(display_, 700, 600), "");
  const std::string id = start(true);
  confirm(id, selector_revision(), kPageY + kInside, kPageHeight - kInside + kBelow);
  const json::Value stopped = state_when("scroll-capture-hud", [](const json::Value& s) {
    const json::Value* error = s.get("error");
    return s.get("phase")->as_string() == "paused" && error && error->is_object();
  }, 60s);
  const json::Value* stop_error = stopped.get("error");
  ASSERT_TRUE(stop_error && stop_error->is_object()) << json::to_compact(stopped);
  EXPECT_EQ(stop_error->get("detail")->as_string(), "automatic_scroll_no_motion") << json::to_compact(stopped);
  EXPECT_EQ(page_->offset(), page_->max_offset());

  const json::Value finished = call("scroll_capture_finish", object({{"captureId", json::Value(id)},
                                                                     {"expectedRevision", stopped.get("revision") ? *stopped.get("revision") : json::Value(0)}}));
  ASSERT_NE(ok(finished), nullptr) << json::to_compact(finished);
  const json::Value done = state_when("scroll-capture-hud", [](const json::Value& s) {
    const std::string phase = s.get("phase")->as_string();
    return phase == "completed" || phase == "partial" || phase == "error";
  });
  EXPECT_EQ(done.get("phase")->as_string(), "completed") << json::to_compact(done);
  const image::Image image = result_image(done);
  // The page from the region's first row to its end, the desktop band once below it.
  std::vector<std::uint8_t> want = page_->document_rgba(kInside, page_->document_rows() - kInside);
  for (int r = 0; r < kBelow * kPageWidth; ++r) want.insert(want.end(), {kDesktop[0], kDesktop[1], kDesktop[2], 255});
  ASSERT_EQ(image.width, static_cast<std::uint32_t>(kPageWidth));
  EXPECT_EQ(image.height, static_cast<std::uint32_t>(page_->document_rows() - kInside + kBelow));
  EXPECT_TRUE(image.data == want) << "the image differs from the page over the desktop";
}

TEST_F(ScrollCaptureBridgeTest, TheStartCoversTheMonitorUnderThePointer) {
  testing::TwoMonitors monitors(display_);
  ASSERT_TRUE(monitors.made());
  ASSERT_EQ(testing::paint_root(display_, testing::root_pattern), "");
  const int left_width = monitors.width() / 2;
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right ? "pointer on the right monitor" : "pointer on the left monitor");
    const int origin = right ? left_width : 0;
    ASSERT_EQ(testing::move_pointer(display_, origin + 20, 700), "");
    const std::string id = start(false);
    const json::Value preview = call("read_scroll_capture_selector_preview_binary",
                                     object({{"captureId", json::Value(id)}}), "scroll-capture-selector");
    const json::Value* bytes = preview.get("bytes");
    ASSERT_TRUE(bytes && bytes->is_string()) << json::to_compact(preview);
    auto png = base64::decode(bytes->as_string());
    ASSERT_TRUE(png);
    auto image = image::decode_any(*png);
    ASSERT_TRUE(image) << "the preview is no PNG";
    const image::Image rgba = image::to_rgba8(*image);
    ASSERT_EQ(rgba.width, static_cast<std::uint32_t>(right ? monitors.width() - left_width : left_width));
    ASSERT_EQ(rgba.height, static_cast<std::uint32_t>(monitors.height()));
    // Points of the root window beside the page's window show the pattern of that monitor.
    for (const auto [x, y] : {std::pair{5, 5}, std::pair{600, 700}, std::pair{30, 1000}}) {
      const auto want = testing::root_pattern(origin + x, y);
      const std::uint8_t* got = &rgba.data[(static_cast<std::size_t>(y) * rgba.width + x) * 4];
      EXPECT_TRUE(got[0] == want[0] && got[1] == want[1] && got[2] == want[2]) << "pixel " << x << "," << y;
    }
    const std::uint64_t revision = selector_revision();
    const json::Value cancelled = call("scroll_capture_cancel", object({{"captureId", json::Value(id)},
                                                                        {"expectedRevision", json::Value(revision)},
                                                                        {"source", json::Value("selector")}}),
                                       "scroll-capture-selector");
    ASSERT_NE(ok(cancelled), nullptr) << json::to_compact(cancelled);
    EXPECT_EQ(ok(cancelled)->get("phase")->as_string(), "cancelled");
  }
}

constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
constexpr int kBrowserRows = 200;

// The page of a maximised browser as people read it: a fixed header of 80 rows and footer of 60
// across the window, and between them 24-row lines of text in a column 600 pixels wide on white.
// Each line begins with a mark whose colour names the line (red = its number, green = 255 − it,
// blue 77), the header holds a mark of blue 78 and the footer one of blue 79, so the capture can
// be read back line by line.
std::string scroll_browser_page() {
  static const char* const words[] = {"the", "quick", "brown", "fox", "jumps", "over", "the", "lazy", "dog",
                                      "while", "seven", "wizards", "quietly", "box", "jolly"};
  std::string rows;
  for (int i = 1; i <= kBrowserRows; ++i) {
    std::string text = fmt::format("Row {:04d}", i);
    for (int k = 0; k < 4 + (i * 7) % 9; ++k) text += std::string(" ") + words[(i + k) % 15];
    rows += fmt::format("<div class=\"r\"><span class=\"m\" style=\"background:rgb({},{},77)\"></span>{} {}</div>",
                        i, 255 - i, text, i * 37 % 1000);
  }
  return "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
         "body{margin:0;background:#fff;font:16px/24px sans-serif;color:#222}"
         "header{position:fixed;top:0;left:0;right:0;height:80px;background:#234;color:#fff;font-size:28px;"
         "line-height:80px;padding-left:20px}"
         "footer{position:fixed;bottom:0;left:0;right:0;height:60px;background:#ddd;line-height:60px;padding-left:20px}"
         ".tag{display:inline-block;width:24px;height:16px;margin-right:12px}"
         "main{width:600px;margin:80px auto 60px auto;padding:16px 0}"
         ".r{height:24px;white-space:nowrap;overflow:hidden}"
         ".m{display:inline-block;width:24px;height:16px;margin:4px 10px 0 0;vertical-align:top}"
         "</style></head><body><header><span class=\"tag\" style=\"background:rgb(10,20,78)\"></span>Page header</header>"
         "<main>" + rows + "</main><footer><span class=\"tag\" style=\"background:rgb(10,20,79)\"></span>Page footer"
         "</footer></body></html>";
}

// The marks of an image from the top: for each run of mark rows, what it names (a line number, or
// -1 for the header's, -2 for the footer's) and how many rows it has.
std::vector<std::pair<int, int>> scroll_browser_marks(const image::Image& image) {
  std::vector<std::pair<int, int>> marks;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    int found = 0;
    for (std::uint32_t x = 0; x < image.width && found == 0; ++x) {
      const std::uint8_t* p = &image.data[(std::size_t{y} * image.width + x) * 4];
      if (p[2] == 77 && p[0] + p[1] == 255 && p[0] >= 1 && p[0] <= kBrowserRows) found = p[0];
      else if (p[0] == 10 && p[1] == 20 && (p[2] == 78 || p[2] == 79)) found = p[2] == 78 ? -1 : -2;
    }
    if (found == 0) continue;
    if (!marks.empty() && marks.back().first == found && y > 0) {
      // The same mark in the row before: one run.
      ++marks.back().second;
    } else {
      marks.emplace_back(found, 1);
    }
  }
  return marks;
}

class ScrollCaptureBrowserFlow : public ScrollCaptureBridgeTest, public ::testing::WithParamInterface<const char*> {};

// A full-HD display of the flow's own, in DISPLAY while it lasts; the shared one is put back after.
// `before_end` runs first (what still uses the display ends with it, also after a failed check).
struct ScrollFlowDisplay {
  testing::XDisplay display = testing::start_xvfb("1920x1080x24");
  std::function<void()> before_end;
  ~ScrollFlowDisplay() {
    if (before_end) before_end();
    if (display.server > 0) {
      ::kill(display.server, SIGTERM);
      ::waitpid(display.server, nullptr, 0);
    }
    ::setenv("DISPLAY", testing::shared_x_display().name.c_str(), 1);
  }
};

// A MiniBrowser page of the shape above, maximised on a 1,920 × 1,080 display by a window manager
// (the column fills less than a third of the width, its still sides wider than the ordinary margin
// estimate reaches), captured over the whole display by automatic scrolling at each speed until the
// page's end: the result holds the header once at its top, every line once, in order and whole,
// and the footer once at its bottom.
TEST_P(ScrollCaptureBrowserFlow, AMaximisedBrowserPageIsCapturedToItsEndByAutomaticScrolling) {
  ASSERT_EQ(access(kMiniBrowser, X_OK), 0) << "no MiniBrowser";
  page_.reset();
  // The fixture's bridge runs on another display at another speed: a new one here at this speed.
  ASSERT_EQ(bridge_->finish(), 0);
  bridge_.reset();
  ScrollFlowDisplay screen;
  ASSERT_EQ(screen.display.error, "");
  const std::string shared = display_;
  display_ = screen.display.name;
  screen.before_end = [this, shared] {
    if (bridge_) {
      (void)bridge_->finish();
      bridge_.reset();
    }
    display_ = shared;
  };
  std::ofstream(data_dir() / "settings.json")
      << fmt::format(R"({{"language":"en_US","scroll_capture_auto_scroll_speed":"{}"}})", GetParam());
  const fs::path home = dir_.path() / "browser-home";
  fs::create_directories(home / ".config" / "openbox");
  {
    // Every normal window maximised, as a person keeps a browser.
    std::ifstream in("/etc/xdg/openbox/rc.xml");
    std::string rc((std::istreambuf_iterator<char>(in)), {});
    const auto from = rc.find("<applications>"), to = rc.find("</applications>");
    ASSERT_NE(from, std::string::npos);
    rc.replace(from, to + 15 - from,
               "<applications><application class=\"*\" type=\"normal\"><maximized>yes</maximized></application>"
               "</applications>");
    std::ofstream(home / ".config" / "openbox" / "rc.xml") << rc;
  }
  std::ofstream(home / "page.html") << scroll_browser_page();
  const std::vector<std::pair<std::string, std::string>> data{{"XDG_DATA_HOME", (home / ".local").string()}};
  testing::DesktopProgram wm("openbox", {}, home, display_, home / "openbox.log", data);
  ASSERT_EQ(wm.error(), "");
  std::this_thread::sleep_for(500ms);
  testing::DesktopProgram browser(kMiniBrowser, {"file://" + (home / "page.html").string()}, home, display_,
                                  home / "browser.log", data);
  ASSERT_EQ(browser.error(), "");
  // Loaded and painted: the header's mark is on the screen.
  std::this_thread::sleep_for(4s);

  bridge_ = std::make_unique<testing::BridgeSession>(testing::desktop_env(dir_.path(), display_),
                                                     std::vector<std::string>{"--data-dir", data_dir().string(), "bridge"});
  ASSERT_EQ(testing::move_pointer(display_, 960, 540), "");
  const std::string id = start(true);
  const json::Value region = object({{"x", json::Value(0)}, {"y", json::Value(0)}, {"width", json::Value(1920)},
                                     {"height", json::Value(1080)}});
  const int pending = write("scroll_capture_confirm_region",
                            object({{"captureId", json::Value(id)}, {"expectedRevision", json::Value(selector_revision())},
                                    {"region", region}}));
  state_when("scroll-capture-hud", [](const json::Value&) { return true; });
  ASSERT_NE(ok(call("scroll_capture_hud_ready", object({{"captureId", json::Value(id)}}), "scroll-capture-hud")), nullptr);
  ASSERT_NE(ok(reply_of(pending)), nullptr);
  const json::Value stopped = state_when("scroll-capture-hud", [](const json::Value& s) {
    const json::Value* error = s.get("error");
    return s.get("phase")->as_string() == "paused" && error && error->is_object();
  }, 180s);
  const json::Value* stop_error = stopped.get("error");
  ASSERT_TRUE(stop_error && stop_error->is_object()) << json::to_compact(stopped);
  EXPECT_EQ(stop_error->get("detail")->as_string(), "automatic_scroll_no_motion") << json::to_compact(stopped);
  const json::Value finished = call("scroll_capture_finish", object({{"captureId", json::Value(id)},
                                                                     {"expectedRevision", *stopped.get("revision")}}));
  ASSERT_NE(ok(finished), nullptr) << json::to_compact(finished);
  const json::Value done = state_when("scroll-capture-hud", [](const json::Value& s) {
    const std::string phase = s.get("phase")->as_string();
    return phase == "completed" || phase == "partial" || phase == "error";
  });
  EXPECT_EQ(done.get("phase")->as_string(), "completed") << json::to_compact(done);
  const image::Image image = result_image(done);
  ASSERT_EQ(image.width, 1920u);
  EXPECT_GE(image.height, 4u * 1080u) << "at least four screens";

  std::vector<std::pair<int, int>> want{{-1, 16}};
  for (int i = 1; i <= kBrowserRows; ++i) want.emplace_back(i, 16);
  want.emplace_back(-2, 16);
  const auto marks = scroll_browser_marks(image);
  std::string seen;
  for (const auto& [mark, rows] : marks) seen += fmt::format("{}x{} ", mark, rows);
  EXPECT_EQ(marks, want) << seen;

  // And its text: a capture of four screens and more is recognised line by line, in order.
  ASSERT_NE(ok(call("initialize_local_ocr", object({}))), nullptr);
  const json::Value read = call("recognize_local_ocr_file",
                                object({{"request", object({{"path", *done.get("result")->get("path")},
                                                            {"requestId", json::Value("browser-page")}})}}));
  const json::Value* recognised = ok(read);
  ASSERT_NE(recognised, nullptr) << json::to_compact(read);
  const std::string text = recognised->get("text")->as_string();
  // Each line's label, read past the model's usual slips at this size ("0o01", a lost space).
  std::string labels;
  for (const char c : text) {
    if (c != ' ') labels += (c == 'o' || c == 'O') ? '0' : c;
  }
  int rows_read = 0;
  std::size_t last_at = 0;
  bool in_order = true;
  for (int i = 1; i <= kBrowserRows; ++i) {
    const std::size_t at = labels.find(fmt::format("R0w{:04d}", i));
    if (at == std::string::npos) continue;
    ++rows_read;
    in_order = in_order && at >= last_at;
    last_at = at;
  }
  EXPECT_GE(rows_read, kBrowserRows * 9 / 10) << text;
  EXPECT_TRUE(in_order) << text;

  // The bridge ends on this display, before it goes.
  EXPECT_EQ(bridge_->finish(), 0);
  bridge_.reset();
}

INSTANTIATE_TEST_SUITE_P(Speeds, ScrollCaptureBrowserFlow, ::testing::Values("normal", "slow"));

}  // namespace
}  // namespace tova
