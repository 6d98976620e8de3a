// The road of a screenshot end to end: the real main window under Xvfb, driven through one
// `tovaline bridge --gui` for the suite, on a desktop that shows text. A capture is started as a
// person starts one (the title bar's button, a shortcut pressed through XTest); the region is
// dragged in the selector window's own page; the record is then looked for in the history list with
// the recognised text, the clipboard is read with xclip, and the capture log's timeline is read back
// to check each capture's stages and its one final outcome.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "support/bridge_session.h"
#include "support/capture_road.h"
#include "support/fake_model_server.h"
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

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 1024;

const std::string kCapturePrelude = testing::page_waits(20000) + R"JS(
const rows = () => [...document.querySelectorAll('#browse-panel-history [data-record-id]')];
// Recognition may drop the spaces between words: texts are compared without them.
const squeeze = (text) => text.replace(/\s+/g, '');
const holds = (row, text) => squeeze(row.textContent).includes(squeeze(text));
const rowWith = (text) => rows().find((r) => holds(r, text)) ?? null;
const button = (root, label) => [...(root?.querySelectorAll('button') ?? [])].find(
  (b) => !b.disabled && (b.getAttribute('aria-label') === label || b.textContent.trim() === label)) ?? null;
)JS";

using testing::object;

class CaptureRoadFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& display = testing::shared_x_display();
    if (!display.error.empty()) {
      setup_error_ = "Xvfb: " + display.error;
      return;
    }
    display_ = display.name;
    home_ = std::make_unique<testing::ScratchDir>();
    setup_error_ = testing::paint_text_desktop(display_, kScreenWidth, kScreenHeight,
                                               {{"Invoice 42 Total 12.50", 100, 150, 40}}, home_->path());
    if (!setup_error_.empty()) return;
    // The system tool's stand-in writes a picture with its own text, as the real tool writes the
    // region chosen.
    const fs::path shot = home_->path() / "tool-shot.png";
    auto drawn = testing::run_process("/usr/bin/convert", {"-size", "640x120", "xc:white", "-font", "DejaVu-Sans",
                                                           "-pointsize", "40", "-fill", "black", "-annotate", "+20+70",
                                                           "Receipt 77 paid", shot.string()}, {});
    if (drawn.exit_code != 0) {
      setup_error_ = "convert: " + drawn.err;
      return;
    }
    // While the file "slow" exists it takes its time, as a person choosing a region does. The wait
    // holds none of the program's output: a tool that is stopped leaves it behind, and CTest waits
    // for the output to end.
    stub_tool_ = home_->path() / "stub-tool.sh";
    testing::write_file(stub_tool_, "#!/bin/sh\nif [ -f '" + (home_->path() / "slow").string() + "' ]; then sleep 60 </dev/null >/dev/null 2>&1; fi\n"
                                    "exec cat '" + shot.string() + "'\n");
    fs::permissions(stub_tool_, fs::perms::owner_all);

    auto env = testing::window_env(home_->path(), display_);
    env["TOVALINE_SCREENSHOT_TOOL"] = stub_tool_.string();
    // The frozen selection, with the main window out of the picture; the capture log on; the
    // annotate shortcut on. Everything else as a new user has it, but for the selection copy below.
    const fs::path data = home_->path() / "home" / ".pelkaro";
    fs::create_directories(data);
    testing::write_file(data / "settings.json",
                        R"({"language":"en_US","theme":"light","freeze_on_screenshot":true,"macos_hide_on_screenshot":true,)"
                        R"("capture_diagnostics_enabled":true,"screenshot_annotate_shortcut_enabled":true,)"
                        // No application of the test desktop holds a selection to copy: the
                        // text-paste shortcut keeps the clipboard as it is.
                        R"("text_paste_copy_selection":false})");
    bridge_ = std::make_unique<BridgeSession>(std::move(env), std::vector<std::string>{"bridge", "--gui"});
    if (page("return await until(() => document.querySelector('.app-frame') && document.getElementById('browse-tab-history'), 30000) !== null;") != "true")
      setup_error_ = "the main window's page did not boot";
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
  static std::string answer(const std::vector<std::string>& lines) { return testing::bridge_answer(lines); }
  static std::string command(const std::string& name, json::Value args = object()) {
    return answer(note(bridge_->call(++id_, name, args)));
  }
  static std::optional<json::Value> command_value(const std::string& name, json::Value args = object()) {
    const std::string text = command(name, std::move(args));
    if (text.rfind("error: ", 0) == 0) return std::nullopt;
    return json::parse(text).value_or(json::Value());
  }
  static std::string eval(const std::string& body, const std::string& window) {
    return answer(note(bridge_->send(testing::page_request(++id_, kCapturePrelude + body, window))));
  }
  static std::string page(const std::string& body) { return eval(body, "main"); }

  // Saves the settings with `changes` made.
  static void change_settings(const json::Object& changes) {
    auto loaded = command_value("load_settings");
    ASSERT_TRUE(loaded && loaded->is_object());
    json::Object settings = loaded->as_object();
    for (const auto& [key, value] : changes) settings.set(key, value);
    const std::string saved = command("save_settings", object({{"settingsData", json::Value(std::move(settings))}}));
    ASSERT_EQ(saved.rfind("error: ", 0), std::string::npos) << saved;
  }

  // Loads the main window's page again in the light English look, which reads the settings anew.
  static std::string reload_page() {
    return testing::apply_look({[](const std::string& n, const json::Value& a) { return command(n, a); }, page}, "light",
                               "en_US", "document.getElementById('browse-tab-history') !== null");
  }

  // The capture id of the next trigger the windows are told of, of a capture other than
  // `other_than`; empty when none came.
  static std::string next_trigger(std::size_t seen, const std::string& other_than = {}) {
    return testing::next_capture_trigger(events_, seen, [] { command("get_capture_diagnostics_status"); }, other_than);
  }

  // The trigger of capture `id` as the windows were told of it (other events may have come after).
  static json::Value trigger_of(const std::string& id) {
    for (const auto& [name, payload] : events_) {
      const json::Value* capture = payload.get("captureId");
      if (name == "screenshot-shortcut-triggered" && capture && capture->is_string() && capture->as_string() == id)
        return payload;
    }
    ADD_FAILURE() << "no trigger of " << id;
    return json::Value(json::Object{});
  }

  // Drags a rectangle in the capture's selector page and confirms it with Enter (or presses the
  // key given), as the person would.
  static void select_region(const std::string& capture_id, int x0, int y0, int x1, int y1, const std::string& key = "Enter") {
    const std::string failed = testing::select_in_selector(eval, capture_id, x0, y0, x1, y1, key);
    if (!failed.empty()) ADD_FAILURE() << failed;
  }

  // The region around the desktop's text line.
  static void select_text(const std::string& capture_id) { select_region(capture_id, 80, 90, 640, 180); }

  static void press(const std::vector<std::string>& keys) { ASSERT_EQ(testing::press_combination(display_, keys), ""); }

  // The capture log's events of one capture, oldest first.
  static std::vector<json::Value> timeline(const std::string& capture_id) {
    std::string error;
    auto events = testing::capture_timeline(
        [](const std::string& name, const json::Value& args) { return command_value(name, args); }, capture_id, &error);
    if (!error.empty()) ADD_FAILURE() << error;
    return events;
  }
  static std::string field(const json::Value& event, const char* key) {
    const json::Value* v = event.get(key);
    return v && v->is_string() ? v->as_string() : std::string();
  }
  // The capture's final outcomes, waiting until one was written.
  static std::vector<json::Value> final_outcomes(const std::string& capture_id) {
    std::vector<json::Value> finals;
    for (int i = 0; i < 200; ++i) {
      finals.clear();
      for (const auto& e : timeline(capture_id))
        if (field(e, "stage") == "final_outcome") finals.push_back(e);
      if (!finals.empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    return finals;
  }

  // The history row holding `text` once it is shown: its record id, or "".
  static std::string row_with(const std::string& text) {
    const std::string found = page("const row = await until(() => rowWith(" + json::to_compact(json::Value(text)) +
                                   "), 30000); return row ? row.getAttribute('data-record-id') : '';");
    auto v = json::parse(found);
    return v && v->is_string() ? v->as_string() : "";
  }
  static int rows_with(const std::string& text) {
    auto v = json::parse(page("return rows().filter((r) => holds(r, " + json::to_compact(json::Value(text)) + ")).length;"));
    return v && v->is_uint() ? static_cast<int>(v->as_uint()) : -1;
  }

  static std::string clipboard(const std::string& target = "") {
    std::vector<std::string> args = {"-selection", "clipboard", "-o"};
    if (!target.empty()) args.insert(args.end(), {"-t", target});
    return testing::run_process("/usr/bin/xclip", args, {{"DISPLAY", display_}}).out;
  }

  static void screenshot(const std::string& name) {
    page(testing::kSettleForScreenshot);
    ASSERT_EQ(testing::shoot_screen(display_, home_->path(), name), "");
  }

  static bool main_window_visible() { return command("plugin:window|is_visible", object({{"label", json::Value("main")}})) == "true"; }
  // Shows the window a silent capture left hidden, as the tray would, for the next capture.
  static void bring_window_back() {
    EXPECT_EQ(command("show_main_window"), "null");
    for (int i = 0; i < 100 && !main_window_visible(); ++i) std::this_thread::sleep_for(20ms);
  }

  static inline std::string setup_error_;
  static inline std::string display_;
  static inline fs::path stub_tool_;
  static inline std::unique_ptr<testing::ScratchDir> home_;
  static inline std::unique_ptr<BridgeSession> bridge_;
  static inline std::vector<std::pair<std::string, json::Value>> events_;
  static inline int id_ = 0;
};

// The title bar's button: the frozen selection hides the window, the region becomes a record with
// the desktop's text, the window stays hidden (the default "stay in the background", as after a
// scrolling capture), and the log holds the capture's stages in order.
TEST_F(CaptureRoadFlowTest, TheButtonTakesARegionIntoTheHistoryWithItsText) {
  const std::size_t seen = events_.size();
  ASSERT_EQ(page("const b = await until(() => button(document.querySelector('.capture-controls'), 'Take a screenshot'));"
                 "b.click(); return true;"), "true");
  const std::string id = next_trigger(seen);
  ASSERT_FALSE(id.empty()) << "no trigger";
  select_text(id);
  const std::string record = row_with("Invoice 42");
  ASSERT_FALSE(record.empty()) << "no record with the desktop's text";
  EXPECT_FALSE(main_window_visible());
  bring_window_back();

  const auto finals = final_outcomes(id);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(field(finals[0], "outcome"), "completed");
  EXPECT_EQ(field(finals[0], "recordId"), record);
  std::vector<std::string> front;
  for (const auto& e : timeline(id))
    if (field(e, "source") == "frontend") front.push_back(field(e, "stage"));
  const std::vector<std::string> expected = {
      "listener_received", "capture_flow_started", "wait_started", "wait_finished", "tool_invoke_started",
      // The silent capture keeps the window hidden: no restore.
      "tool_invoked", "show_skipped", "preview_updated", "image_persist_started",
      "image_persist_finished", "copy_started", "copy_completed", "ocr_queued", "ocr_started", "ocr_completed",
      "history_create_started", "history_create_completed", "capture_completed", "final_outcome"};
  EXPECT_EQ(front, expected);
  // The default copy puts the image's path on the clipboard.
  const std::string path = clipboard();
  EXPECT_TRUE(fs::exists(path)) << path;
}

// With a model engine in the settings the region's text comes from the model server: the picture
// is staged and streamed to the tests' fake Ollama server, and the record holds what it wrote.
TEST_F(CaptureRoadFlowTest, AModelEngineRecognisesTheRegionThroughItsServer) {
  std::string error;
  auto server = testing::FakeModelServer::start(error);
  ASSERT_TRUE(server) << error;
  server->set_answer("GET", "/api/ps", testing::FakeAnswer::json(200, R"({"models":[{"name":"vision:latest"}]})"));
  server->set_answer("POST", "/api/generate",
                     testing::FakeAnswer::ndjson_lines({R"({"response":"Seen by","done":false})", R"({"response":" the model","done":false})",
                                                        R"({"response":"","done":true,"done_reason":"stop"})"},
                                                       50ms));
  change_settings({{"ocr_engine", json::Value("ollama")}, {"ollama_host", json::Value(server->base_url())},
                   {"selected_model", json::Value("vision:latest")}});
  // The page reads its settings when it loads.
  ASSERT_EQ(reload_page(), "");
  const std::size_t seen = events_.size();
  ASSERT_EQ(page("const b = await until(() => button(document.querySelector('.capture-controls'), 'Take a screenshot'));"
                 "b.click(); return true;"), "true");
  const std::string id = next_trigger(seen);
  ASSERT_FALSE(id.empty()) << "no trigger";
  // A region of its own: the same picture again would be a duplicate of an earlier record.
  select_region(id, 60, 70, 700, 200);
  const std::string record = row_with("Seen by the model");
  change_settings({{"ocr_engine", json::Value("local")}});
  ASSERT_EQ(reload_page(), "");
  if (record.empty()) {
    std::string seen_requests, stages;
    for (auto& r : server->requests()) seen_requests += r.method + " " + r.path + "; ";
    for (const auto& e : timeline(id)) stages += field(e, "stage") + " " + field(e, "error") + field(e, "detail") + "; ";
    FAIL() << "no record with the model's text; the server saw: " << seen_requests << " the capture: " << stages
           << " first row: " << page("return rows()[0]?.textContent ?? 'none';");
  }
  const auto finals = final_outcomes(id);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(field(finals[0], "outcome"), "completed");
  std::vector<testing::FakeRequest> generate;
  for (auto& r : server->requests())
    if (r.path == "/api/generate") generate.push_back(r);
  ASSERT_EQ(generate.size(), 1u);
  auto body = json::parse(generate[0].body);
  ASSERT_TRUE(body && body->get("images") && body->get("images")->is_array()) << generate[0].body;
  EXPECT_EQ(body->get("images")->as_array().size(), 1u);
  EXPECT_EQ(body->get("model")->as_string(), "vision:latest");
}

// The output shortcuts of the local engine: Super+Alt+3 puts the text on the clipboard, +1 the
// image and +2 its file's path.
TEST_F(CaptureRoadFlowTest, OutputShortcutsPutTextImageAndPathOnTheClipboard) {
  struct Case {
    std::string key;
    std::string copy_mode;
  } cases[] = {{"3", "ocr_plaintext"}, {"1", "image"}, {"2", "image_path"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copy_mode);
    const std::size_t seen = events_.size();
    press({"Super_L", "Alt_L", c.key});
    const std::string id = next_trigger(seen);
    ASSERT_FALSE(id.empty());
    // The trigger names the shortcut's engine and output.
    const json::Value trigger = trigger_of(id);
    EXPECT_EQ(field(trigger, "copyMode"), c.copy_mode);
    EXPECT_EQ(field(trigger, "ocrEngine"), "local");
    select_text(id);
    const auto finals = final_outcomes(id);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(field(finals[0], "outcome"), "completed");
    if (c.copy_mode == "ocr_plaintext") {
      EXPECT_NE(clipboard().find("Invoice"), std::string::npos) << clipboard();
    } else if (c.copy_mode == "image") {
      EXPECT_NE(clipboard("TARGETS").find("image/png"), std::string::npos) << clipboard("TARGETS");
    } else {
      const std::string path = clipboard();
      EXPECT_TRUE(fs::exists(path) && fs::path(path).extension() == ".png") << path;
    }
  }
}

// The system tool in place of the frozen selection: its picture reaches the clipboard, the wait
// finds it, and it becomes a record.
TEST_F(CaptureRoadFlowTest, TheSystemToolsPictureBecomesARecord) {
  change_settings({{"freeze_on_screenshot", json::Value(false)}});
  const std::size_t seen = events_.size();
  press({"Super_L", "Alt_L", "c"});
  const std::string id = next_trigger(seen);
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(row_with("Receipt 77").empty()) << "no record of the tool's picture";
  const auto finals = final_outcomes(id);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(field(finals[0], "outcome"), "completed");
  EXPECT_FALSE(main_window_visible());
  bring_window_back();
  change_settings({{"freeze_on_screenshot", json::Value(true)}});
}

// Escape in the selector and a selector window closed both cancel: no record, one final outcome.
TEST_F(CaptureRoadFlowTest, EscapeAndAClosedSelectorCancel) {
  const int before = rows_with("Invoice 42");
  for (const std::string how : {"escape", "close"}) {
    SCOPED_TRACE(how);
    const std::size_t seen = events_.size();
    press({"Super_L", "Alt_L", "c"});
    const std::string id = next_trigger(seen);
    ASSERT_FALSE(id.empty());
    if (how == "escape") {
      select_region(id, 80, 90, 640, 180, "Escape");
    } else {
      const std::string selector = "frozen-capture-" + id + "-0";
      // The window is made a moment after the trigger; its page then draws the selector.
      std::string shown;
      for (int i = 0; i < 200 && shown != "true"; ++i) {
        shown = eval("return await until(() => document.querySelector('.scroll-capture-selector'), 15000) !== null;", selector);
        if (shown != "true") std::this_thread::sleep_for(50ms);
      }
      ASSERT_EQ(shown, "true");
      json::Object request{{"id", json::Value(++id_)}, {"close", json::Value(selector)}};
      note(bridge_->send(json::Value(std::move(request))));
    }
    const auto finals = final_outcomes(id);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(field(finals[0], "outcome"), "cancelled");
    EXPECT_TRUE(main_window_visible());
  }
  EXPECT_EQ(rows_with("Invoice 42"), before);
}

// Two presses in quick succession: the first capture is superseded, one record is made.
TEST_F(CaptureRoadFlowTest, TwoQuickPressesMakeOneRecord) {
  const int before = rows_with("Invoice 42");
  const std::size_t seen = events_.size();
  press({"Super_L", "Alt_L", "c"});
  const std::string first = next_trigger(seen);
  const std::size_t after_first = events_.size();
  press({"Super_L", "Alt_L", "c"});
  const std::string second = next_trigger(after_first, first);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  ASSERT_NE(first, second);
  // A region no other flow takes, so the record is a new one rather than a duplicate merged into
  // an earlier record of the same picture.
  select_region(second, 70, 85, 660, 190);
  const auto second_end = final_outcomes(second);
  ASSERT_EQ(second_end.size(), 1u);
  EXPECT_EQ(field(second_end[0], "outcome"), "completed");
  const auto first_end = final_outcomes(first);
  ASSERT_EQ(first_end.size(), 1u);
  EXPECT_EQ(field(first_end[0], "outcome"), "superseded");
  EXPECT_EQ(page("return await until(() => rows().filter((r) => holds(r, 'Invoice 42')).length === " +
                 std::to_string(before + 1) + ", 20000) !== null;"),
            "true");
}

// The annotate shortcut: the new record opens in the annotation editor.
TEST_F(CaptureRoadFlowTest, TheAnnotateShortcutOpensTheEditor) {
  const std::size_t seen = events_.size();
  press({"Super_L", "Alt_L", "a"});
  const std::string id = next_trigger(seen);
  ASSERT_FALSE(id.empty());
  const json::Value trigger = trigger_of(id);
  ASSERT_TRUE(trigger.get("annotate") && trigger.get("annotate")->is_bool());
  EXPECT_TRUE(trigger.get("annotate")->as_bool());
  select_text(id);
  EXPECT_EQ(page("return await until(() => document.querySelector('.ant-drawer-open .annotation-editor'), 30000) !== null;"), "true");
  EXPECT_TRUE(main_window_visible());
  // The toolbar keeps off the window's edge and names its two number fields.
  EXPECT_EQ(page("const bar = document.querySelector('.ant-drawer-open .annotation-toolbar');"
                 "const inset = bar.querySelector('.ant-segmented').getBoundingClientRect().left - bar.getBoundingClientRect().left;"
                 "return [inset >= 8, [...bar.querySelectorAll('label.annotation-number')].map((l) => l.textContent)];"),
            R"([true,["Line width","Font size"]])");
  screenshot("annotation-editor-light-en_US");
  page("const close = button(document.querySelector('.ant-drawer-open .annotation-editor'), 'Close'); close?.click();"
       "await sleep(100); document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return null;");
}

// The text-paste shortcut keeps what is on the clipboard as a snippet, listed with the others, and
// the window says what it kept.
TEST_F(CaptureRoadFlowTest, TheTextPasteShortcutKeepsTheClipboardAsASnippet) {
  // xclip keeps owning the clipboard in the background until another owner takes it; its output goes
  // elsewhere, so the run ends when it has forked.
  const auto copied = testing::run_process("/bin/sh", {"-c", "xclip -selection clipboard -i >/dev/null 2>&1"},
                                           {{"DISPLAY", display_}}, "Meeting notes for Thursday");
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  press({"Super_L", "Shift_L", "v"});
  const std::string shown = page(R"JS(
const notice = await until(() => document.querySelector('.shortcut-notice .inline-notice-text')?.textContent);
[...document.querySelectorAll('#browse-panel-history .history-kinds .ant-segmented-item')].find((i) => i.textContent === 'Snippets')?.click();
const row = await until(() => rowWith('Meeting notes for Thursday'));
return [notice, row !== null];)JS");
  auto v = json::parse(shown);
  ASSERT_TRUE(v && v->is_array()) << shown;
  EXPECT_EQ(json::to_compact((*v).as_array()[1]), "true") << shown;
  EXPECT_NE(json::to_compact((*v).as_array()[0]), "null") << shown;
  page("[...document.querySelectorAll('#browse-panel-history .history-kinds .ant-segmented-item')].find((i) => i.textContent === 'Images')?.click(); return null;");
}

// For a person to look at, in the light English look and the dark Chinese one: the title bar while
// the system tool is open, a failed capture's notice, and a capture's steps in the diagnostics.
TEST_F(CaptureRoadFlowTest, ScreenshotsOfACaptureInTheWindow) {
  change_settings({{"freeze_on_screenshot", json::Value(false)}, {"hide_on_screenshot", json::Value(false)}});
  const std::vector<std::pair<std::string, std::string>> looks{{"light", "en_US"}, {"dark", "zh_CN"}};
  for (const auto& [theme, language] : looks) {
    SCOPED_TRACE(theme + " " + language);
    ASSERT_EQ(testing::apply_look({[](const std::string& n, const json::Value& a) { return command(n, a); }, page}, theme,
                                  language, "document.getElementById('browse-tab-history')"),
              "");
    const bool english = language == "en_US";
    // The tool open: the title bar says what the capture waits for and offers to cancel it.
    testing::write_file(home_->path() / "slow", "");
    std::size_t seen = events_.size();
    press({"Super_L", "Alt_L", "c"});
    std::string id = next_trigger(seen);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(page("return await until(() => document.querySelector('.capture-road[data-step=\"waiting\"] button')) !== null;"), "true");
    screenshot("capture-waiting-" + theme + "-" + language);
    page("document.querySelector('.capture-road button').click(); return null;");
    ASSERT_EQ(final_outcomes(id).size(), 1u);
    fs::remove(home_->path() / "slow");

    // A tool that cannot be started: the capture fails and the window says why.
    fs::permissions(stub_tool_, fs::perms::owner_read | fs::perms::owner_write);
    seen = events_.size();
    press({"Super_L", "Alt_L", "c"});
    id = next_trigger(seen);
    ASSERT_FALSE(id.empty());
    const std::string notice = page("return await until(() => document.querySelector('.capture-controls .inline-notice-error .inline-notice-text')?.textContent);");
    EXPECT_NE(notice.find(english ? "The screenshot failed" : "截图失败"), std::string::npos) << notice;
    screenshot("capture-failed-" + theme + "-" + language);
    fs::permissions(stub_tool_, fs::perms::owner_all);
    const auto finals = final_outcomes(id);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(field(finals[0], "errorKind"), "tool_invoke_failed");
    page("document.querySelector('.capture-controls .inline-notice-error button')?.click(); return null;");

    // The capture's steps in the diagnostics group of the settings.
    const std::string gear = english ? "Settings" : "设置";
    const std::string group = english ? "Diagnostics" : "诊断";
    const std::string steps = english ? "Show steps" : "查看步骤";
    const std::string opened = page("const gear = '" + gear + "', group = '" + group + "', steps = '" + steps + "';" + R"JS(
button(document, gear)?.click();
const item = await until(() => [...document.querySelectorAll('.ant-modal .settings-panel nav [role=menuitem]')].find((i) => i.textContent === group));
if (!item) return 'no diagnostics group';
item.click();
const show = await until(() => button(document.querySelector('.ant-modal .settings-panel'), steps));
if (!show) return 'no capture to show';
show.click();
const list = await until(() => document.querySelector('.ant-modal .settings-panel ol li'));
list?.scrollIntoView({ block: 'center' });
return list ? 'ok' : 'no steps shown';)JS");
    EXPECT_EQ(opened, "\"ok\"");
    screenshot("capture-timeline-" + theme + "-" + language);
    page("document.querySelector('.ant-modal .settings-panel')?.closest('.ant-modal-wrap')?.querySelector('.ant-modal-close')?.click(); return null;");
  }
  ASSERT_EQ(testing::apply_look({[](const std::string& n, const json::Value& a) { return command(n, a); }, page}, "light",
                                "en_US", "document.getElementById('browse-tab-history')"),
            "");
  change_settings({{"freeze_on_screenshot", json::Value(true)}, {"hide_on_screenshot", json::Value(true)}});
}

}  // namespace
}  // namespace tova
