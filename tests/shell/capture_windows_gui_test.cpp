// The capture windows as the user sees them, through `bridge --gui` on an Xvfb with a painted
// root: the frozen-capture selector over the screen with the frozen picture beneath its page,
// pointer input passing through until the page is ready, a region dragged in the page becoming the
// main window's record (the main page takes the capture, as for a person); the recording display's window placed, shown by its page and hidden again, and kept
// out of a frozen picture when the settings say so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "image_codec/image_codec.h"
#include "screenshot_recording/hud_state.h"
#include "support/bridge_session.h"
#include "support/capture_road.h"
#include "support/scratch.h"
#include "support/x_root.h"
#include "support/x_windows.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::root_pattern;

using testing::object;

// Asks `probe` every `step` for at most 30 s (a web process starts slowly on a loaded machine).
template <typename Probe>
bool eventually(Probe probe, std::chrono::milliseconds step = 10ms) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe()) return true;
    std::this_thread::sleep_for(step);
  }
  return false;
}

class CaptureWindowsGuiTest : public ::testing::Test {
 public:
  void SetUp() override {
    const auto& display = testing::shared_x_display();
    ASSERT_TRUE(display.error.empty()) << display.error;
    display_ = display.name;
    ASSERT_EQ(testing::paint_root(display_, root_pattern), "");
  }

  void TearDown() override {
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
  }

  void start_bridge(const std::string& settings) {
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
    dir_ = std::make_unique<testing::ScratchDir>();
    const fs::path data = dir_->path() / "tovaline-data";
    fs::create_directories(data);
    std::ofstream(data / "settings.json") << settings;
    const std::map<std::string, std::string> env = testing::desktop_env(dir_->path(), display_);
    bridge_ = std::make_unique<testing::BridgeSession>(
        env, std::vector<std::string>{"--data-dir", data.string(), "bridge", "--gui"});
    // A person captures once the program's window is there; so the picture holds it whatever the
    // start's speed (a sanitized build's main window showed only after the screen was frozen).
    ASSERT_TRUE(eventually([] {
      const auto main = testing::x_window_with_role("main");
      return main && main->mapped;
    })) << "the main window never showed";
  }

  json::Value request(const char* kind, json::Value body, const std::string& window, json::Value args = object()) {
    const int id = ++last_id_;
    json::Object fields{{"id", json::Value(id)}, {kind, std::move(body)}, {"window", json::Value(window)}};
    if (std::string(kind) == "cmd") fields.set("args", std::move(args));
    return json::Value(std::move(fields));
  }

  json::Value send(json::Value req) {
    const unsigned id = static_cast<unsigned>(req.get("id")->as_uint());
    json::Value reply;
    for (const auto& line : bridge_->send(req)) {
      auto parsed = json::parse(line);
      if (!parsed || !parsed->is_object()) continue;
      if (const json::Value* event = parsed->get("event"); event && event->is_string()) {
        if (event->as_string() == "screenshot-shortcut-triggered" && parsed->get("payload"))
          last_capture_ = parsed->get("payload")->get("captureId")->as_string();
      } else if (const json::Value* rid = parsed->get("id"); rid && rid->is_uint() && rid->as_uint() == id) {
        reply = *parsed;
      }
    }
    return reply;
  }

  json::Value call(const std::string& cmd, json::Value args = object(), const std::string& window = "main") {
    return send(request("cmd", json::Value(cmd), window, std::move(args)));
  }
  json::Value eval(const std::string& script, const std::string& window) {
    return send(request("eval", json::Value(script), window));
  }
  static std::string ok_text(const json::Value& reply) {
    const json::Value* ok = reply.get("ok");
    return ok ? json::to_compact(*ok) : "<error: " + json::to_compact(reply) + ">";
  }

  // Requests a region capture, which the main window's page takes as a person's click would; its
  // capture id, and the label of its selector window in `selector`.
  std::string request_capture(std::string& selector) {
    last_capture_.clear();
    EXPECT_EQ(ok_text(call("request_screenshot_capture")), "null");
    EXPECT_FALSE(last_capture_.empty());
    selector = "frozen-capture-" + last_capture_ + "-0";
    return last_capture_;
  }

  // A shown selector that takes pointer input: its page has reported ready. (Between its X window's
  // making and its mapping, GTK has not set its input shape yet.)
  static bool released(const std::string& selector) {
    auto facts = testing::x_window_with_role(selector);
    return facts && facts->mapped && facts->input_rectangles > 0;
  }

  // Drags a rectangle in the selector's page and presses Enter, as the user would. The confirm
  // closes the window, which may take the script's answer with it: only a page without a selector
  // counts as a failure here; the capture's answer tells the rest.
  json::Value select_in_page(const std::string& selector, int x0, int y0, int x1, int y1) {
    const std::string script =
        "for (let i = 0; i < 600 && !document.querySelector('.scroll-capture-selector'); i++)"
        "  await new Promise(r => setTimeout(r, 25));"
        "const root = document.querySelector('.scroll-capture-selector');"
        "if (!root) return 'no selector';"
        "root.dispatchEvent(new MouseEvent('mousedown', {clientX: " + std::to_string(x0) + ", clientY: " +
        std::to_string(y0) + ", button: 0, bubbles: true}));"
        "window.dispatchEvent(new MouseEvent('mousemove', {clientX: " + std::to_string(x1) + ", clientY: " +
        std::to_string(y1) + ", bubbles: true}));"
        "window.dispatchEvent(new MouseEvent('mouseup', {clientX: " + std::to_string(x1) + ", clientY: " +
        std::to_string(y1) + ", button: 0, bubbles: true}));"
        "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"
        "return 'selected';";
    return eval(script, selector);
  }

  // How the page's capture ended, from its final outcome in the capture log, and the picture of the
  // record it made. A capture that never ends fails the test with the selector page's state instead
  // of hanging it.
  std::pair<std::string, std::optional<image::Image>> result(const std::string& capture_id, const std::string& selector = {}) {
    const testing::CommandValue command = [this](const std::string& name, const json::Value& args) -> std::optional<json::Value> {
      const json::Value reply = call(name, args);
      const json::Value* ok = reply.get("ok");
      if (!ok) return std::nullopt;
      return *ok;
    };
    json::Value end;
    const bool ended = eventually([&] {
      for (const auto& e : testing::capture_timeline(command, capture_id))
        if (const json::Value* stage = e.get("stage"); stage && stage->is_string() && stage->as_string() == "final_outcome") end = e;
      return end.is_object();
    }, 50ms);
    if (!ended) {
      const std::string state = selector.empty() ? std::string("-") : ok_text(eval(
          "const f = document.querySelector('.scroll-capture-selector-frame');"
          "return [!!document.querySelector('.scroll-capture-selector'), f ? f.getAttribute('style') : null,"
          " document.hasFocus()];", selector));
      ADD_FAILURE() << "the capture never ended; the selector page: " << state;
      return {"", std::nullopt};
    }
    const std::string outcome = end.get("outcome") ? end.get("outcome")->as_string() : "";
    const json::Value* record = end.get("recordId");
    if (!record) return {outcome, std::nullopt};
    const json::Value saved = call("get_history_record", object({{"recordId", *record}}));
    const json::Value* pk = saved.get("ok") ? saved.get("ok")->get("imageAssetFilePk") : nullptr;
    if (!pk) {
      ADD_FAILURE() << "the record has no image: " << json::to_compact(saved);
      return {outcome, std::nullopt};
    }
    const json::Value read = call("read_image_asset_binary", object({{"assetFilePk", *pk}}));
    const json::Value* bytes = read.get("bytes");
    if (!bytes || !bytes->is_string()) {
      ADD_FAILURE() << "the record's image cannot be read: " << json::to_compact(read);
      return {outcome, std::nullopt};
    }
    auto decoded = base64::decode(bytes->as_string());
    if (!decoded) return {outcome, std::nullopt};
    auto image = image::decode_any(*decoded);
    if (!image) return {outcome, std::nullopt};
    return {outcome, std::optional<image::Image>(image::to_rgba8(*image))};
  }

  // How many pixels of the picture, placed at (x, y) on the screen, differ from the pattern.
  static int differing(const image::Image& picture, int x, int y) {
    int count = 0;
    for (std::uint32_t row = 0; row < picture.height; ++row)
      for (std::uint32_t col = 0; col < picture.width; ++col) {
        const auto want = root_pattern(x + static_cast<int>(col), y + static_cast<int>(row));
        const std::uint8_t* got = &picture.data[(std::size_t{row} * picture.width + col) * 4];
        if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) ++count;
      }
    return count;
  }

  std::string update_hud(const RecordingHudSnapshot& snapshot) {
    // The test speaks for the main window: its page must have read the stored state first, or it
    // puts the test's session away as one a former load left running.
    const bool taken_over = eventually([&] {
      return ok_text(eval("return document.documentElement.getAttribute('data-recording-phase') !== null;", "main")) == "true";
    }, 50ms);
    if (!taken_over) return "the main page never read the recording state";
    auto value = json::parse(serialize_recording_hud_snapshot(snapshot));
    return ok_text(call("update_screenshot_recording_hud", object({{"snapshot", *value}})));
  }

  static RecordingHudSnapshot hud(std::uint64_t revision, const std::string& phase) {
    RecordingHudSnapshot s;
    s.epoch = 1;
    s.revision = revision;
    s.session_id = "session-gui";
    s.phase = phase;
    s.hud_visible = true;
    s.language = "en";
    s.theme = "dark";
    return s;
  }

  std::string display_;
  std::unique_ptr<testing::ScratchDir> dir_;
  std::unique_ptr<testing::BridgeSession> bridge_;
  std::string last_capture_;
  int last_id_ = 0;
};

// The capture log tells how each capture ended; recognition is off, since a pattern holds no text.
constexpr const char* kFrozenSettings =
    R"({"freeze_on_screenshot":true,"language":"en_US","capture_diagnostics_enabled":true,"ocr_enabled":false})";

TEST_F(CaptureWindowsGuiTest, TheSelectorCoversTheScreenWithTheFrozenPictureAndTakesTheRegionDraggedInItsPage) {
  start_bridge(kFrozenSettings);
  std::string selector;
  const std::string capture = request_capture(selector);

  // Shown over the whole screen before its page is ready: pointer input passes through it.
  std::optional<testing::XWindowFacts> first;
  ASSERT_TRUE(eventually(
      [&] {
        first = testing::x_window_with_role(selector);
        return first && first->mapped;
      },
      1ms));
  EXPECT_EQ(first->x, 0);
  EXPECT_EQ(first->y, 0);
  EXPECT_EQ(first->width, 1280);
  EXPECT_EQ(first->height, 1024);
  EXPECT_EQ(first->input_rectangles, 0);

  // The screen beneath changes; the selector still shows the frozen picture through its page. (The
  // probe lies above the main window, which is in the picture at the screen's middle.)
  ASSERT_EQ(testing::fill_root(display_, 100, 40, 50, 50, 0, 0, 0), "");
  // Released once every selector reported ready: pointer input reaches the page.
  ASSERT_TRUE(eventually([&] { return released(selector); }));
  int frozen = 0;
  EXPECT_TRUE(eventually([&] {
    const auto shown = testing::grab_root(display_, 100, 40, 50, 50);
    if (shown.size() != 2500u) return false;
    frozen = 0;
    for (int row = 0; row < 50; ++row)
      for (int col = 0; col < 50; ++col)
        frozen += shown[static_cast<std::size_t>(row) * 50 + col] == root_pattern(100 + col, 40 + row);
    return frozen > 2400;
  })) << "the frozen picture does not show beneath the page: " << frozen << " of 2500 pixels";

  EXPECT_NE(ok_text(select_in_page(selector, 10, 20, 40, 60)), "\"no selector\"");
  auto [outcome, picture] = result(capture, selector);
  EXPECT_EQ(outcome, "completed");
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 30u);
  EXPECT_EQ(picture->height, 40u);
  EXPECT_EQ(differing(*picture, 10, 20), 0);
  EXPECT_TRUE(eventually([&] { return !testing::x_window_with_role(selector); })) << "the selector stays";
}

TEST_F(CaptureWindowsGuiTest, ClosingASelectorAsTheWindowManagerDoesEndsItsCaptureWithoutAPicture) {
  start_bridge(kFrozenSettings);
  std::string selector;
  const std::string capture = request_capture(selector);
  ASSERT_TRUE(eventually([&] { return released(selector); }));
  EXPECT_EQ(ok_text(send(request("close", json::Value(selector), "main"))), "null");
  auto [outcome, picture] = result(capture);
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_FALSE(picture);
  EXPECT_TRUE(eventually([&] { return !testing::x_window_with_role(selector); }));
}

TEST_F(CaptureWindowsGuiTest, TheRecordingWindowAppearsAtTheTopRightOnceItsPageRenderedAndHidesWhenIdle) {
  start_bridge(kFrozenSettings);
  ASSERT_EQ(update_hud(hud(1, "recording")), "null");
  std::optional<testing::XWindowFacts> facts;
  ASSERT_TRUE(eventually([&] {
    facts = testing::x_window_with_role("screenshot-recording");
    return facts && facts->mapped;
  })) << "the page never acknowledged its snapshot";
  // Without panels the work area is the screen: 1280 − 360, 48 below the top.
  EXPECT_EQ(facts->x, 920);
  EXPECT_EQ(facts->y, 48);
  EXPECT_EQ(facts->width, 352);
  EXPECT_EQ(facts->height, 116);

  ASSERT_EQ(update_hud(hud(2, "idle")), "null");
  EXPECT_TRUE(eventually([&] {
    auto now = testing::x_window_with_role("screenshot-recording");
    return now && !now->mapped;
  }));
}

TEST_F(CaptureWindowsGuiTest, AShowingRecordingWindowIsLeftOutOfTheFrozenPictureOnlyWhenTheSettingsSaySo) {
  struct Case {
    bool hide;
    bool left_out;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hide ? "hidden on capture" : "kept");
    ASSERT_EQ(testing::paint_root(display_, root_pattern), "");
    // The main window, lying partly under the recording window, is left out as well.
    start_bridge(std::string(R"({"freeze_on_screenshot":true,"language":"en_US","macos_hide_on_screenshot":true,)"
                             R"("capture_diagnostics_enabled":true,"ocr_enabled":false,"recording_hud_hide_on_capture":)") +
                 (c.hide ? "true" : "false") + "}");
    ASSERT_EQ(update_hud(hud(1, "recording")), "null");
    ASSERT_TRUE(eventually([&] {
      auto facts = testing::x_window_with_role("screenshot-recording");
      return facts && facts->mapped;
    }));
    std::this_thread::sleep_for(300ms);  // the page's first paint
    std::string selector;
    const std::string capture = request_capture(selector);
    ASSERT_TRUE(eventually([&] { return released(selector); }));
    EXPECT_NE(ok_text(select_in_page(selector, 920, 48, 920 + 352, 48 + 116)), "\"no selector\"");
    auto [outcome, picture] = result(capture, selector);
    ASSERT_EQ(outcome, "completed");
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 352u);
    const int changed = differing(*picture, 920, 48);
    if (c.left_out)
      EXPECT_EQ(changed, 0);
    else
      EXPECT_GT(changed, 0);
    // Put back where it was after the grab; the main window comes back with the capture's end.
    auto hud_facts = testing::x_window_with_role("screenshot-recording");
    ASSERT_TRUE(hud_facts);
    EXPECT_TRUE(hud_facts->mapped);
    EXPECT_EQ(hud_facts->x, 920);
  }
}

}  // namespace
}  // namespace tova
