// A scrolling capture end to end from outside: a plain `tovaline bridge` on an Xvfb (the window
// twin for its windows, real X11 frames and XTest), the capture windows' pages played by label,
// over an Xlib window that shows a tall page. Scrolled by hand between frames, or automatically by
// the capture's own wheel clicks, the finished capture is a PNG asset equal to the page.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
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

}  // namespace
}  // namespace tova
