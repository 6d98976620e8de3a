// A screenshot recording session end to end: the real main window and HUD window under Xvfb, driven
// through one `tovaline bridge --gui`, on a desktop that shows two blocks of text. The merge
// shortcut, pressed through XTest, starts the session; two frozen captures (regions dragged in the
// selector's own page) and a text pasted with the text-paste shortcut join it; Finish in the HUD
// ends it with one content group of the three records, in the order they were collected, which the
// content browser lists. A second session then brings the HUD back collapsed in its place, and a
// capture in it that cannot keep its image stays listed as failed, saying why.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "support/bridge_session.h"
#include "support/capture_road.h"
#include "support/scratch.h"
#include "support/text_desktop.h"
#include "support/window_flow.h"
#include "support/x_windows.h"
#include "support/xtest.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BridgeSession;

constexpr int kRecordingScreenWidth = 1280;
constexpr int kRecordingScreenHeight = 1024;
constexpr const char* kHud = "screenshot-recording";

const std::string kSessionPrelude = testing::page_waits(20000) + R"JS(
const hud = () => document.querySelector('.screenshot-recording-hud');
const phase = () => document.documentElement.getAttribute('data-recording-phase');
const button = (root, label) => [...(root?.querySelectorAll('button') ?? [])].find(
  (b) => !b.disabled && (b.getAttribute('aria-label') === label || b.textContent.trim() === label)) ?? null;
)JS";

using testing::object;

class RecordingSessionFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& display = testing::shared_x_display();
    if (!display.error.empty()) {
      setup_error_ = "Xvfb: " + display.error;
      return;
    }
    display_ = display.name;
    home_ = std::make_unique<testing::ScratchDir>();
    setup_error_ = testing::paint_text_desktop(
        display_, kRecordingScreenWidth, kRecordingScreenHeight,
        {{"Invoice 42 Total 12.50", 100, 150, 40}, {"Receipt 77 paid", 100, 420, 40}}, home_->path());
    if (!setup_error_.empty()) return;

    auto env = testing::window_env(home_->path(), display_);
    // The merge shortcut on, screenshots and pastes as the session's sources; the frozen selection
    // and the capture log, which names each capture's record. No application of the test desktop
    // holds a selection to copy: the text-paste shortcut keeps the clipboard as it is.
    const fs::path data = home_->path() / "home" / ".pelkaro";
    fs::create_directories(data);
    testing::write_file(data / "settings.json",
                        R"({"language":"en_US","theme":"light","freeze_on_screenshot":true,"macos_hide_on_screenshot":true,)"
                        R"("capture_diagnostics_enabled":true,"screenshot_merge_shortcut_enabled":true,)"
                        R"("text_paste_copy_selection":false,)"
                        R"("recording_sources":{"screenshot":true,"paste":true,"path_reference":false,"clipboard":false}})");
    bridge_ = std::make_unique<BridgeSession>(std::move(env), std::vector<std::string>{"bridge", "--gui"});
    if (page("return await until(() => document.querySelector('.app-frame') && document.getElementById('browse-tab-history'), 30000) !== null;") != "true")
      setup_error_ = "the main window's page did not boot";
    // The page has taken the recording over once it names the stored session's phase.
    else if (page("return await until(() => phase(), 30000);") != "\"idle\"")
      setup_error_ = "the main window's page never read the recording state";
  }
  static void TearDownTestSuite() {
    bridge_.reset();
    home_.reset();
  }
  void SetUp() override { ASSERT_EQ(setup_error_, "") << setup_error_; }

  // Every line the bridge wrote on the way is read for events.
  static std::vector<std::string> note(std::vector<std::string> lines) {
    for (auto& e : testing::bridge_events(lines)) events_.emplace_back(std::move(e.name), std::move(e.payload));
    return lines;
  }
  static std::string command(const std::string& name, json::Value args = object()) {
    return testing::bridge_answer(note(bridge_->call(++id_, name, args)));
  }
  static std::optional<json::Value> command_value(const std::string& name, json::Value args = object()) {
    const std::string text = command(name, std::move(args));
    if (text.rfind("error: ", 0) == 0) return std::nullopt;
    return json::parse(text).value_or(json::Value());
  }
  static std::string eval(const std::string& body, const std::string& window) {
    return testing::bridge_answer(note(bridge_->send(testing::page_request(++id_, kSessionPrelude + body, window))));
  }
  static std::string page(const std::string& body) { return eval(body, "main"); }
  // A script in the HUD's page, asked again while the window is still being made.
  static std::string in_hud(const std::string& body) {
    std::string answer;
    for (int i = 0; i < 200; ++i) {
      answer = eval(body, kHud);
      if (answer.rfind("error: ", 0) != 0) return answer;
      std::this_thread::sleep_for(50ms);
    }
    return answer;
  }
  // The HUD's section holds every attribute asked for (a selector's attribute part).
  static std::string hud_until(const std::string& attributes) {
    return in_hud("return await until(() => document.querySelector('.screenshot-recording-hud" + attributes +
                  "'), 60000) !== null;");
  }
  static void press(const std::vector<std::string>& keys) { ASSERT_EQ(testing::press_combination(display_, keys), ""); }

  static std::optional<testing::XWindowFacts> hud_window() { return testing::x_window_with_role(kHud); }
  static bool wait_hud_mapped(bool mapped) {
    for (int i = 0; i < 400; ++i) {
      const auto facts = hud_window();
      if ((facts && facts->mapped) == mapped) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  // The HUD on screen at `width` × `height`, once it is; the facts last read.
  static std::optional<testing::XWindowFacts> wait_hud_size(int width, int height) {
    std::optional<testing::XWindowFacts> facts;
    for (int i = 0; i < 200; ++i) {
      facts = hud_window();
      if (facts && facts->mapped && facts->width == width && facts->height == height) break;
      std::this_thread::sleep_for(25ms);
    }
    return facts;
  }

  // The capture id of the next trigger the windows are told of; empty when none came.
  static std::string next_trigger(std::size_t seen) {
    return testing::next_capture_trigger(events_, seen, [] { command("get_capture_diagnostics_status"); });
  }

  // Drags a rectangle in the capture's selector page and confirms it with Enter.
  static void select_region(const std::string& capture_id, int x0, int y0, int x1, int y1) {
    const std::string failed = testing::select_in_selector(eval, capture_id, x0, y0, x1, y1);
    if (!failed.empty()) ADD_FAILURE() << failed;
  }

  // The record the capture made, from its final outcome in the capture log; "" when it made none.
  static std::string captured_record(const std::string& capture_id) {
    for (int i = 0; i < 200; ++i) {
      std::string error;
      const auto events = testing::capture_timeline(
          [](const std::string& name, const json::Value& args) { return command_value(name, args); }, capture_id, &error);
      for (const auto& e : events) {
        const json::Value* stage = e.get("stage");
        if (!stage || !stage->is_string() || stage->as_string() != "final_outcome") continue;
        const json::Value* record = e.get("recordId");
        return record && record->is_string() ? record->as_string() : "";
      }
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  // One capture of the desktop taken with the screenshot shortcut: the record it made.
  static std::string capture_block(int x0, int y0, int x1, int y1) {
    const std::size_t seen = events_.size();
    press({"Super_L", "Alt_L", "c"});
    const std::string id = next_trigger(seen);
    if (id.empty()) {
      ADD_FAILURE() << "no trigger";
      return "";
    }
    select_region(id, x0, y0, x1, y1);
    return captured_record(id);
  }

  static std::string copy_text(const std::string& text) {
    // xclip keeps owning the clipboard in the background until another owner takes it.
    auto copied = testing::run_process("/bin/sh", {"-c", "xclip -selection clipboard -i >/dev/null 2>&1"},
                                       {{"DISPLAY", display_}}, text);
    return copied.exit_code == 0 ? "" : copied.err;
  }

  static std::string stored_phase() {
    auto snapshot = command_value("get_screenshot_recording_hud");
    if (!snapshot || !snapshot->is_object() || !snapshot->get("phase")) return "";
    return snapshot->get("phase")->as_string();
  }

  static inline std::string setup_error_;
  static inline std::string display_;
  static inline std::unique_ptr<testing::ScratchDir> home_;
  static inline std::unique_ptr<BridgeSession> bridge_;
  static inline std::vector<std::pair<std::string, json::Value>> events_;
  static inline int id_ = 0;
};

TEST_F(RecordingSessionFlowTest, TwoCapturesAndAPasteBecomeOneGroupInTheirOrder) {
  EXPECT_EQ(command("query_content_groups"), "[]");

  // The merge shortcut starts the session: the HUD comes up collapsed at the top right, and the
  // title bar carries the session's tag.
  press({"Super_L", "Alt_L", "x"});
  ASSERT_TRUE(wait_hud_mapped(true)) << "the HUD never came up";
  ASSERT_EQ(hud_until("[data-phase=\"recording\"][data-count=\"0\"]"), "true");
  EXPECT_EQ(page("return await until(() => phase() === 'recording' && document.querySelector('.capture-recording[data-phase=\"recording\"]')) !== null;"),
            "true");
  EXPECT_EQ(stored_phase(), "recording");

  // Two blocks of the desktop, one capture each, then a text pasted from the clipboard.
  const std::string invoice = capture_block(80, 90, 640, 180);
  ASSERT_FALSE(invoice.empty()) << "the first capture made no record";
  ASSERT_EQ(hud_until("[data-count=\"1\"][data-pending-count=\"0\"]"), "true");
  const std::string receipt = capture_block(80, 360, 560, 450);
  ASSERT_FALSE(receipt.empty()) << "the second capture made no record";
  ASSERT_NE(invoice, receipt);
  ASSERT_EQ(hud_until("[data-count=\"2\"][data-pending-count=\"0\"]"), "true");
  ASSERT_EQ(copy_text("Meeting notes for Thursday"), "");
  press({"Super_L", "Shift_L", "v"});
  ASSERT_EQ(hud_until("[data-count=\"3\"][data-ready-count=\"3\"][data-pending-count=\"0\"]"), "true");
  EXPECT_EQ(in_hud("return hud().querySelector('.screenshot-recording-summary').textContent.startsWith('3 collected');"), "true")
      << in_hud("return hud().querySelector('.screenshot-recording-summary').textContent;");

  // Expanded, the HUD lists the three in their order and grows to the left, inside the screen.
  ASSERT_EQ(in_hud("hud().querySelector('[data-recording-action=\"expand\"]').click();"
                   "return await until(() => document.querySelectorAll('li.screenshot-recording-item').length === 3) !== null;"),
            "true");
  EXPECT_EQ(in_hud("return [...document.querySelectorAll('li.screenshot-recording-item[data-item-id]')]"
                   ".map((i) => i.dataset.kind + ':' + i.dataset.status).join(',');"),
            "\"screenshot:ready,screenshot:ready,paste:ready\"");
  auto expanded = wait_hud_size(452, 468);
  ASSERT_TRUE(expanded && expanded->width == 452 && expanded->height == 468);
  EXPECT_EQ(expanded->x + expanded->width, kRecordingScreenWidth - 8);
  EXPECT_EQ(expanded->y, 48);
  // Collapsed on screen it shrinks back to the right, and grows again.
  ASSERT_EQ(in_hud("hud().querySelector('[data-recording-action=\"collapse\"]').click();"
                   "return await until(() => hud()?.dataset.expanded === 'false') !== null;"),
            "true");
  auto collapsed = wait_hud_size(352, 116);
  ASSERT_TRUE(collapsed.has_value());
  EXPECT_EQ(collapsed->width, 352);
  EXPECT_EQ(collapsed->height, 116);
  EXPECT_EQ(collapsed->x + collapsed->width, kRecordingScreenWidth - 8);
  ASSERT_EQ(in_hud("hud().querySelector('[data-recording-action=\"expand\"]').click();"
                   "return await until(() => document.querySelectorAll('li.screenshot-recording-item').length === 3) !== null;"),
            "true");
  expanded = wait_hud_size(452, 468);
  ASSERT_TRUE(expanded && expanded->width == 452 && expanded->height == 468);

  // Finish in the HUD: the session ends, the HUD goes, the tag too.
  in_hud("hud().querySelector('[data-recording-action=\"finish\"]').click(); return null;");
  ASSERT_TRUE(wait_hud_mapped(false)) << "the HUD stayed after the session ended";
  EXPECT_EQ(page("return await until(() => phase() === 'idle' && document.querySelector('.capture-recording') === null) !== null;"),
            "true");
  EXPECT_EQ(stored_phase(), "idle");

  // One group of the three records, in the order they were collected.
  auto groups = command_value("query_content_groups");
  ASSERT_TRUE(groups && groups->is_array() && groups->as_array().size() == 1) << command("query_content_groups");
  const json::Value& group = groups->as_array()[0];
  std::vector<std::string> kinds;
  std::vector<std::string> ids;
  for (const auto& member : group.get("members")->as_array()) {
    kinds.push_back(member.get("kind")->as_string());
    ids.push_back(member.get("id")->as_string());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"ocr", "ocr", "paste"}));
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], invoice);
  EXPECT_EQ(ids[1], receipt);
  const std::string name = group.get("name")->as_string();
  EXPECT_EQ(name.rfind("Recording ", 0), 0u) << name;

  // The notice names the group and opens it in the content browser, which lists it.
  const std::string notice = page("return await until(() => document.querySelector('.recording-notice .inline-notice-text')?.textContent);");
  EXPECT_NE(notice.find("3 records are in the group"), std::string::npos) << notice;
  const std::string shown = page(R"JS(
button(document.querySelector('.recording-notice'), 'Open').click();
const details = await until(() => document.querySelector('.content-browser #content-details[aria-label="Group details"]'), 30000);
if (!details) return 'no group details';
// Each member's text is filled in when its record has loaded, which may come after the list.
const members = await until(() => {
  const items = details.querySelectorAll('.content-members li');
  return items.length === 3 && [...items].every((m) => m.querySelector('.content-member-text')?.textContent) && items;
});
if (!members) return 'members: ' + details.querySelectorAll('.content-members li').length;
button(document.querySelector('.content-browser'), 'Groups').click();
const listed = (await until(() => document.querySelector('.content-group-list li')) === null) ? [] :
  [...document.querySelectorAll('.content-group-list li')].map((li) => li.querySelector('button')?.textContent);
return { name: details.querySelector('input').value, texts: [...members].map((m) => m.querySelector('.content-member-text').textContent), listed };)JS");
  auto v = json::parse(shown);
  ASSERT_TRUE(v && v->is_object()) << shown;
  EXPECT_EQ(v->get("name")->as_string(), name);
  EXPECT_EQ(json::to_compact(*v->get("listed")), json::to_compact(json::Value(json::Array{json::Value(name)})));
  const auto& texts = v->get("texts")->as_array();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[2].as_string().find("Meeting notes"), std::string::npos) << shown;
  page("document.querySelector('.ant-drawer-open .ant-drawer-close')?.click(); return null;");

  // A second session brings the HUD back collapsed at its place, though it was hidden expanded.
  press({"Super_L", "Alt_L", "x"});
  ASSERT_TRUE(wait_hud_mapped(true)) << "the HUD of the second session never came up";
  ASSERT_EQ(hud_until("[data-phase=\"recording\"][data-expanded=\"false\"][data-count=\"0\"]"), "true");
  collapsed = wait_hud_size(352, 116);
  ASSERT_TRUE(collapsed.has_value());
  EXPECT_EQ(collapsed->width, 352);
  EXPECT_EQ(collapsed->height, 116);
  EXPECT_EQ(collapsed->x + collapsed->width, kRecordingScreenWidth - 8);
  in_hud("hud().querySelector('[data-recording-action=\"expand\"]').click(); return null;");
  ASSERT_EQ(hud_until("[data-expanded=\"true\"]"), "true");
  expanded = wait_hud_size(452, 222);
  ASSERT_TRUE(expanded.has_value());
  EXPECT_EQ(expanded->width, 452);
  EXPECT_EQ(expanded->height, 222);
  EXPECT_EQ(expanded->x + expanded->width, kRecordingScreenWidth - 8);

  // A capture whose image cannot be kept (a file stands where its folder goes) stays in the list as
  // a failed item that says why, and makes no record.
  const fs::path shards = home_->path() / "home" / ".pelkaro" / "assets" / "ocr";
  const fs::path aside = shards.string() + ".aside";
  fs::rename(shards, aside);
  testing::write_file(shards, "not a folder");
  EXPECT_EQ(capture_block(80, 90, 640, 180), "");
  fs::remove(shards);
  fs::rename(aside, shards);
  ASSERT_EQ(hud_until("[data-count=\"1\"][data-pending-count=\"0\"]"), "true");
  EXPECT_EQ(in_hud("return await until(() => { const i = document.querySelector('li.screenshot-recording-item[data-status=\"failed\"]');"
                   " return i && i.dataset.kind + ': ' + i.querySelector('.screenshot-recording-item-text')?.textContent; });"),
            "\"screenshot: The image could not be saved\"");

  in_hud("hud().querySelector('[data-recording-action=\"finish\"]').click(); return null;");
  ASSERT_TRUE(wait_hud_mapped(false));
  EXPECT_NE(page("return await until(() => document.querySelector('.recording-notice .inline-notice-text')?.textContent);")
                .find("nothing was recorded"),
            std::string::npos);
  auto after = command_value("query_content_groups");
  ASSERT_TRUE(after && after->is_array());
  EXPECT_EQ(after->as_array().size(), 1u);
}

}  // namespace
}  // namespace tova
