// A frozen capture end to end from outside: a plain `tovaline bridge` on an Xvfb whose root window
// carries a known pattern grabs the real screen, opens its selector windows on the window twin and
// answers the main window with the PNG of the confirmed region; the other ways a capture ends, as
// the selector and the main window ask for them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "image_codec/image_codec.h"
#include "support/bridge_session.h"
#include "support/scratch.h"
#include "support/x_root.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::root_pattern;

using testing::object;

// Starts one bridge process per test and talks to it in JSON lines, as the main window and as a
// selector window in turn. A capture runs in a fixed order: request_capture yields the id, claim
// waits for the frozen frames, writes the claim and polls until the selector answers, then the
// test ends the capture and reads the claim's outcome. That reply is deferred, so call sorts what
// it reads into events_, late_ and its own reply, and reply_of looks in late_ before it turns to
// the bridge. Both kinds of request take their ids from last_id_, so a deferred reply cannot be
// mistaken for another.
class FrozenCaptureBridgeTest : public ::testing::Test {
 public:
  void SetUp() override {
    const auto& display = testing::shared_x_display();
    ASSERT_TRUE(display.error.empty()) << display.error;
    display_ = display.name;
    // Painted anew for each test, because the display is shared and the confirm test blackens part
    // of its root window.
    ASSERT_EQ(testing::paint_root(display_, root_pattern), "");
    fs::create_directories(data_dir());
    // The temporary stream closes at the end of this statement, so the settings are on disk before
    // the bridge starts.
    std::ofstream(data_dir() / "settings.json") << R"({"freeze_on_screenshot":true,"language":"en_US"})";
    const std::map<std::string, std::string> env = testing::desktop_env(dir_.path(), display_);
    bridge_ = std::make_unique<testing::BridgeSession>(
        env, std::vector<std::string>{"--data-dir", data_dir().string(), "bridge"});
  }

  void TearDown() override {
    // bridge_ is still null when SetUp stopped at an assertion, and gtest runs TearDown even then.
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
  }

  fs::path data_dir() const { return dir_.path() / "tovaline-data"; }

  json::Value request(const std::string& cmd, json::Value args, const std::string& window) {
    const int id = ++last_id_;
    return object({{"id", json::Value(id)}, {"cmd", json::Value(cmd)}, {"args", std::move(args)},
                   {"window", json::Value(window)}});
  }

  // The reply to one command from `window`; the events before it are kept.
  json::Value call(const std::string& cmd, json::Value args = object(), const std::string& window = "main") {
    json::Value req = request(cmd, std::move(args), window);
    const int id = static_cast<int>(req.get("id")->as_uint());
    json::Value reply;
    for (const auto& line : bridge_->send(req)) {
      auto parsed = json::parse(line);
      // A line that is not a JSON object is skipped rather than failing the test here.
      if (!parsed || !parsed->is_object()) continue;
      if (const json::Value* event = parsed->get("event"); event && event->is_string()) {
        // An event without a payload is kept with a default value, so it can still be found by
        // name.
        events_.emplace_back(event->as_string(), parsed->get("payload") ? *parsed->get("payload") : json::Value());
      } else if (const json::Value* rid = parsed->get("id"); rid && rid->is_uint()) {
        // A capture's answer may come before the reply it was read on the way to.
        if (rid->as_uint() == unsigned(id))
          reply = *parsed;
        else
          late_[static_cast<int>(rid->as_uint())] = *parsed;
      }
    }
    return reply;
  }

  // Writes a request whose reply comes later (the capture waits for the selection).
  int start(const std::string& cmd, json::Value args, const std::string& window = "main") {
    json::Value req = request(cmd, std::move(args), window);
    bridge_->write(req);
    // request has just raised last_id_, so this is the id of the line written above; nothing is
    // read from the bridge here.
    return last_id_;
  }

  // A reply without an error string gives a placeholder holding the whole reply, such as <no
  // error: {"ok":null}>, so a failed comparison shows what came instead.
  static std::string error_of(const json::Value& reply) {
    const json::Value* e = reply.get("error");
    return e && e->is_string() ? e->as_string() : "<no error: " + json::to_compact(reply) + ">";
  }

  // A new region capture: its id, from the event that tells the main window.
  std::string request_capture() {
    // Without this, a second request in the same test would find the first capture's event in the
    // loop below and return the old id.
    events_.clear();
    const json::Value reply = call("request_screenshot_capture");
    EXPECT_NE(reply.get("ok"), nullptr) << json::to_compact(reply);
    // The event has to come no later than the reply, since nothing more is read once call returns.
    for (const auto& [name, payload] : events_)
      if (name == "screenshot-shortcut-triggered") return payload.get("captureId")->as_string();
    ADD_FAILURE() << "no screenshot-shortcut-triggered event";
    return {};
  }

  // Claims the capture (frames ready first) and waits until its first selector answers.
  int claim(const std::string& capture_id, const std::string& selector) {
    const json::Value ready = call("await_frozen_capture_ready", object({{"captureId", json::Value(capture_id)}}));
    EXPECT_EQ(json::to_compact(ready.get("ok") ? *ready.get("ok") : json::Value()), "true") << json::to_compact(ready);
    // Written with start, not call: the reply comes only when the capture ends, and ending it is
    // the caller's next step.
    const int pending = start("capture_frozen_screenshot", object({{"captureId", json::Value(capture_id)},
                                                                    {"rendererInstanceId", json::Value("renderer-1")}}));
    // Up to 400 tries with 10 ms between them, so at least 4 seconds pass before giving up; an
    // error reply just means another try.
    for (int i = 0; i < 400; ++i) {
      const json::Value context = call("get_frozen_capture_context", object(), selector);
      if (context.get("ok")) return pending;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the selector never answered";
    return pending;
  }

  // The capture's answer: its status byte and the PNG after it.
  json::Value reply_of(int pending) {
    // A line that call has already read will not come from the bridge again. Cancelling, for
    // instance, may bring the claim's reply ahead of the cancel's own, and it then waits here
    // under the claim's id.
    if (auto it = late_.find(pending); it != late_.end()) return it->second;
    return bridge_->reply(pending);
  }

  // The first decoded byte is the status and the rest is the picture: "AA==" decodes to one zero
  // byte and gives status 0 with no picture. A failure gives -1, which no byte can equal.
  std::pair<int, std::vector<std::uint8_t>> answer(int pending) {
    const json::Value reply = reply_of(pending);
    const json::Value* bytes = reply.get("bytes");
    if (!bytes || !bytes->is_string()) {
      ADD_FAILURE() << json::to_compact(reply);
      return {-1, {}};
    }
    auto decoded = base64::decode(bytes->as_string());
    if (!decoded || decoded->empty()) {
      ADD_FAILURE() << "undecodable answer";
      return {-1, {}};
    }
    return {(*decoded)[0], std::vector<std::uint8_t>(decoded->begin() + 1, decoded->end())};
  }

  // Declared before bridge_ and so destroyed after it: the directory object outlives the session
  // that uses its path.
  testing::ScratchDir dir_;
  std::string display_;
  std::unique_ptr<testing::BridgeSession> bridge_;
  std::vector<std::pair<std::string, json::Value>> events_;
  std::map<int, json::Value> late_;
  int last_id_ = 0;
};

TEST_F(FrozenCaptureBridgeTest, AConfirmedRegionReachesTheMainWindowAsThePngOfTheFrozenScreen) {
  const std::string id = request_capture();
  ASSERT_FALSE(id.empty());
  const std::string selector = "frozen-capture-" + id + "-0";
  const int pending = claim(id, selector);

  const json::Value context = call("get_frozen_capture_context", object(), selector);
  const json::Value* ok = context.get("ok");
  ASSERT_NE(ok, nullptr) << json::to_compact(context);
  EXPECT_EQ(ok->get("captureId")->as_string(), id);
  EXPECT_EQ(ok->get("nativePreview")->as_bool(), true);
  EXPECT_EQ(ok->get("language")->as_string(), "en_US");
  // With nativePreview true, even the capture's own selector is refused the preview data.
  EXPECT_EQ(error_of(call("read_frozen_capture_preview", object(), selector)), "FROZEN_CAPTURE_USES_NATIVE_PREVIEW");

  // The screen changes after the freeze: the picture is the frozen one.
  ASSERT_EQ(testing::fill_root(display_, 0, 0, 400, 400, 0, 0, 0), "");
  ASSERT_NE(call("frozen_capture_selector_ready", object(), selector).get("ok"), nullptr);
  // A confirm from a window of no capture is refused and changes nothing.
  EXPECT_EQ(error_of(call("confirm_frozen_capture",
                          object({{"region", object({{"x", json::Value(1)}, {"y", json::Value(1)},
                                                     {"width", json::Value(2)}, {"height", json::Value(2)}})}}),
                          "frozen-capture-old-0")),
            "FROZEN_CAPTURE_EXPIRED");
  // The four numbers all differ, so a swapped x and y or width and height would show in the pixels
  // or the size. The reply here only acknowledges the confirm; the PNG arrives as the reply to the
  // pending claim.
  const json::Value confirmed =
      call("confirm_frozen_capture",
           object({{"region", object({{"x", json::Value(10)}, {"y", json::Value(20)}, {"width", json::Value(30)},
                                      {"height", json::Value(40)}})}}),
           selector);
  ASSERT_NE(confirmed.get("ok"), nullptr) << json::to_compact(confirmed);

  auto [status, png] = answer(pending);
  EXPECT_EQ(status, 1);
  auto image = image::decode_any(png);
  ASSERT_TRUE(image) << "not a PNG";
  ASSERT_EQ(image->width, 30u);
  ASSERT_EQ(image->height, 40u);
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 0; x < 30; ++x) {
      // Pixel 0,0 of the picture is screen point 10,20 and the last one, 29,39, is 39,59. All of
      // them lie inside the square blackened after the freeze, so a grab taken at the confirm
      // would fail here.
      const auto want = root_pattern(static_cast<int>(x) + 10, static_cast<int>(y) + 20);
      // Four bytes per pixel, rows without padding: x 2, y 1 starts at (30 + 2) * 4 = 128.
      const std::uint8_t* got = &image->data[(std::size_t{y} * 30 + x) * 4];
      ASSERT_TRUE(got[0] == want[0] && got[1] == want[1] && got[2] == want[2] && got[3] == 255)
          << "pixel " << x << "," << y;
    }
  // The selector is gone with its capture.
  EXPECT_EQ(error_of(call("get_frozen_capture_context", object(), selector)), "FROZEN_CAPTURE_EXPIRED");
}

TEST_F(FrozenCaptureBridgeTest, TheWaysACaptureEndsAnswerTheMainWindow) {
  struct Case {
    std::string name;
    // The action takes the fixture by reference to the base class, which needs its helpers to be
    // public: a derived test class may not reach protected members through such a reference.
    std::function<void(FrozenCaptureBridgeTest&, const std::string& id, const std::string& selector)> end;
    // Compared only when error is empty; a case that expects an error has -1 here as a filler.
    int status;
    std::string error;
  } cases[] = {
      {"cancel", [](auto& t, auto&, auto& s) { t.call("cancel_frozen_capture", object(), s); }, 0, ""},
      {"cancel with failure",
       [](auto& t, auto&, auto& s) { t.call("cancel_frozen_capture", object({{"failed", json::Value(true)}}), s); }, -1,
       "FROZEN_CAPTURE_PREVIEW_FAILED"},
      {"the capture reported over",
       [](auto& t, auto& id, auto&) {
         t.call("complete_capture_session", object({{"captureId", json::Value(id)}, {"rendererInstanceId", json::Value("renderer-1")}}));
       },
       0, ""},
      {"a newer request", [](auto& t, auto&, auto&) { t.request_capture(); }, 3, ""},
      {"another renderer registers",
       [](auto& t, auto&, auto&) {
         // The claim was made by renderer-1; registering a different instance with no captures of
         // its own ends that claim with status 0.
         t.call("register_capture_diagnostics_renderer",
                object({{"rendererInstanceId", json::Value("renderer-2")}, {"captureIds", json::Value(json::Array{})}}));
       },
       0, ""},
      {"a second claim is refused, then the selector cancels",
       [](auto& t, auto& id, auto& s) {
         // This refusal is answered at once, while the first claim's reply stays pending until the
         // cancel below.
         const json::Value second = t.call("capture_frozen_screenshot", object({{"captureId", json::Value(id)},
                                                                                 {"rendererInstanceId", json::Value("renderer-2")}}));
         EXPECT_EQ(error_of(second), "FROZEN_CAPTURE_EXPIRED");
         EXPECT_NE(t.call("get_frozen_capture_context", object(), s).get("ok"), nullptr) << "the first claim goes on";
         t.call("cancel_frozen_capture", object(), s);
       },
       0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one bridge. After the newer request case, the capture it opened is still
    // unclaimed when this request is made.
    const std::string id = request_capture();
    const std::string selector = "frozen-capture-" + id + "-0";
    const int pending = claim(id, selector);
    c.end(*this, id, selector);
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(reply_of(pending)), c.error);
    } else {
      EXPECT_EQ(answer(pending).first, c.status);
    }
    // However the capture ended, its selector must no longer be known.
    EXPECT_EQ(error_of(call("get_frozen_capture_context", object(), selector)), "FROZEN_CAPTURE_EXPIRED");
  }
}

// Nothing is claimed here, so no reply is left pending; the capture is still open when TearDown
// expects a clean exit.
TEST_F(FrozenCaptureBridgeTest, OnlyTheMainWindowDrivesACapture) {
  const std::string id = request_capture();
  EXPECT_EQ(error_of(call("await_frozen_capture_ready", object({{"captureId", json::Value(id)}}), "other")),
            "capture requires main renderer");
  EXPECT_EQ(error_of(call("capture_frozen_screenshot",
                          object({{"captureId", json::Value(id)}, {"rendererInstanceId", json::Value("renderer-1")}}),
                          "other")),
            "capture requires main renderer");
  // Sent under the selector's own name, so it is the region, a string in place of an object, that
  // gets refused.
  const json::Value malformed = call("confirm_frozen_capture", object({{"region", json::Value("everything")}}),
                                     "frozen-capture-" + id + "-0");
  EXPECT_NE(error_of(malformed).find("invalid args `region` for command `confirm_frozen_capture`"), std::string::npos)
      << error_of(malformed);
}

}  // namespace
}  // namespace tova
