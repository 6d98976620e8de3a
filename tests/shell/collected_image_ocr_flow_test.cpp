// Collected images get their text, end to end: the real main window under Xvfb, driven through one
// `tovaline bridge --gui` for the suite, while xclip, an application of the test display, copies
// pictures with words on them. A picture copied with the engine still cold becomes an image record
// whose text the list shows and the search finds; with recognition on paste switched off, the
// record's drawer offers "Recognise text" in its "⋮" menu and its text section, shows the run's
// progress and then the text. Screenshots of both, in both themes and both languages, go to the
// suite's scratch folder and to /tmp/ui-shots/ for a person to look at.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "support/bridge_session.h"
#include "support/scratch.h"
#include "support/window_flow.h"
#include "support/x_root.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BridgeSession;

const std::string kOcrFlowPrelude = testing::page_waits(20000) + R"JS(
const panel = () => document.getElementById('browse-panel-history');
const rows = () => [...(panel()?.querySelectorAll('[data-record-id]') ?? [])];
const row = (id) => panel()?.querySelector(`[data-record-id="${id}"]`) ?? null;
// Recognition may drop the spaces between words: texts are compared without them.
const squeeze = (text) => text.replace(/\s+/g, '');
const holds = (el, text) => squeeze(el.textContent).includes(squeeze(text));
const press = (el) => {
  const r = el.getBoundingClientRect();
  const init = { bubbles: true, cancelable: true, button: 0, clientX: r.left + 8, clientY: r.top + r.height / 2 };
  for (const type of ['mousedown', 'mouseup', 'click']) el.dispatchEvent(new MouseEvent(type, init));
};
const key = (el, name) => {
  el.focus();
  el.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }));
};
const button = (root, label) => [...(root?.querySelectorAll('button') ?? [])].find(
  (b) => !b.disabled && (b.getAttribute('aria-label') === label || b.textContent.trim() === label)) ?? null;
const search = () => panel()?.querySelector('input.record-search, .record-search input') ?? null;
const type = (input, text) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, text);
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
)JS";

using testing::object;

// The words of a look's labels.
struct Look {
  std::string theme;
  std::string language;
  std::string more;       // the drawer's "⋮" button
  std::string recognise;  // the menu item and the drawer's button
};

class CollectedImageOcrFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& display = testing::shared_x_display();
    if (!display.error.empty()) {
      setup_error_ = "Xvfb: " + display.error;
      return;
    }
    display_ = display.name;
    home_ = std::make_unique<testing::ScratchDir>();
    auto env = testing::window_env(home_->path(), display_);
    const fs::path data = home_->path() / "home" / ".pelkaro";
    fs::create_directories(data);
    // English in the light look, with clipboard collection on; recognition on paste is on by default.
    testing::write_file(data / "settings.json",
                        R"({"language":"en_US","theme":"light","clipboard_collection_enabled":true})");
    bridge_ = std::make_unique<BridgeSession>(std::move(env), std::vector<std::string>{"bridge", "--gui"});
    if (page("return await until(() => document.querySelector('.app-frame') && document.getElementById('browse-tab-history'), 30000) !== null;") != "true")
      setup_error_ = "the main window's page did not boot";
  }
  static void TearDownTestSuite() {
    bridge_.reset();
    home_.reset();
  }
  void SetUp() override { ASSERT_EQ(setup_error_, "") << setup_error_; }

  static std::string answer(const std::vector<std::string>& lines) { return testing::bridge_answer(lines); }
  static std::string command(const std::string& name, const json::Value& args = object()) {
    return answer(bridge_->call(++id_, name, args));
  }
  static std::optional<json::Value> command_value(const std::string& name, const json::Value& args = object()) {
    const std::string text = command(name, args);
    if (text.rfind("error: ", 0) == 0) return std::nullopt;
    return json::parse(text).value_or(json::Value());
  }
  static std::string page(const std::string& body) {
    return answer(bridge_->send(testing::page_request(++id_, kOcrFlowPrelude + body)));
  }
  static std::string quoted(const std::string& text) { return json::to_compact(json::Value(text)); }

  static void change_settings(const json::Object& changes) {
    auto loaded = command_value("load_settings");
    ASSERT_TRUE(loaded && loaded->is_object());
    json::Object settings = loaded->as_object();
    for (const auto& [key, value] : changes) settings.set(key, value);
    const std::string saved = command("save_settings", object({{"settingsData", json::Value(std::move(settings))}}));
    ASSERT_EQ(saved.rfind("error: ", 0), std::string::npos) << saved;
  }
  static std::string apply_look(const std::string& theme, const std::string& language) {
    return testing::apply_look({[](const std::string& n, const json::Value& a) { return command(n, a); }, page}, theme,
                               language, "document.getElementById('browse-tab-history')");
  }

  // A picture of black words on white, drawn by ImageMagick: one -annotate per line.
  static fs::path draw(const std::string& name, int width, int height, const std::vector<std::string>& lines,
                       int point_size = 48) {
    const fs::path file = home_->path() / (name + ".png");
    std::vector<std::string> args = {"-size", fmt::format("{}x{}", width, height), "xc:white", "-font", "DejaVu-Sans",
                                     "-pointsize", std::to_string(point_size), "-fill", "black"};
    const int step = point_size * 3 / 2;
    for (std::size_t i = 0; i < lines.size(); ++i)
      args.insert(args.end(), {"-annotate", fmt::format("+20+{}", step * static_cast<int>(i + 1)), lines[i]});
    args.push_back(file.string());
    auto drawn = testing::run_process("/usr/bin/convert", args, {});
    EXPECT_EQ(drawn.exit_code, 0) << drawn.err;
    return file;
  }
  // A tall ledger: with 140 lines under its heading the engine takes a moment over it.
  static fs::path ledger(const std::string& name, const std::string& heading, int line_count = 140) {
    std::vector<std::string> lines{heading};
    for (int i = 0; i < line_count; ++i)
      lines.push_back(fmt::format("Line {} of the ledger with numbers {} and more words", i, i * 37));
    return draw(name, 2400, 6000, lines, 26);
  }

  // xclip takes the clipboard with the picture and keeps it in the background until another owner
  // comes; its output goes elsewhere, so the run ends when it has forked.
  static void copy_picture(const fs::path& picture) {
    const auto copied = testing::run_process(
        "/bin/sh", {"-c", "xclip -selection clipboard -t image/png -i '" + picture.string() + "' >/dev/null 2>&1"},
        {{"DISPLAY", display_}});
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
  }

  // The newest active image records, newest first.
  static std::vector<json::Value> newest_records() {
    auto page_value = command_value("query_active_history", object({{"limit", json::Value(20)}}));
    if (!page_value || !page_value->get("items") || !page_value->get("items")->is_array()) return {};
    return page_value->get("items")->as_array();
  }
  static std::string field(const json::Value& v, const char* key) {
    const json::Value* f = v.get(key);
    return f && f->is_string() ? f->as_string() : std::string();
  }
  // The id of an image record made from the clipboard since `known` was taken, once there is one.
  static std::string new_collected_record(const std::set<std::string>& known) {
    for (int i = 0; i < 400; ++i) {
      for (const auto& r : newest_records()) {
        const json::Value* collected = r.get("clipboardCollected");
        if (collected && collected->is_bool() && collected->as_bool() && !known.count(field(r, "id"))) return field(r, "id");
      }
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }
  static std::set<std::string> known_records() {
    std::set<std::string> ids;
    for (const auto& r : newest_records()) ids.insert(field(r, "id"));
    return ids;
  }

  // What the whole screen shows now (the test display's size), to tell when a later change has
  // reached it.
  static std::vector<std::array<std::uint8_t, 3>> screen_now() {
    return testing::grab_root(display_, 0, 0, kScreenWidth, kScreenHeight);
  }
  // The drawer's tall picture keeps the window busy drawing: a popup shown over it reaches the
  // screen a while after the page has settled. The picture is taken once the screen where
  // `selector` finds an element differs from `before` (the screen before the step that showed
  // it), or after a second.
  static void screenshot(const std::string& name, const std::vector<std::array<std::uint8_t, 3>>& before,
                         const std::string& selector) {
    page(testing::kSettleForScreenshot);
    const auto end = std::chrono::steady_clock::now() + 1s;
    const auto at = json::parse(page("const el = document.querySelector(" + quoted(selector) + ");"
                                     "if (!el) return null;"
                                     "const r = el.getBoundingClientRect();"
                                     "return [screenX + r.left, screenY + r.top, r.right - r.left, r.bottom - r.top]"
                                     ".map((n) => Math.max(0, Math.round(n)));"));
    std::array<int, 4> box{};
    bool found = at && at->is_array() && at->as_array().size() == 4 && before.size() == kScreenPixels;
    for (std::size_t i = 0; found && i < 4; ++i) {
      found = at->as_array()[i].is_uint();
      if (found) box[i] = static_cast<int>(at->as_array()[i].as_uint());
    }
    // Clipped to the screen; an element off it is waited for as long as one not found.
    if (found) {
      box[2] = std::min(box[2], kScreenWidth - box[0]);
      box[3] = std::min(box[3], kScreenHeight - box[1]);
      found = box[2] > 0 && box[3] > 0;
    }
    const auto changed = [&] {
      const auto now = testing::grab_root(display_, box[0], box[1], box[2], box[3]);
      if (now.size() != static_cast<std::size_t>(box[2]) * box[3]) return false;
      for (int row = 0; row < box[3]; ++row)
        for (int col = 0; col < box[2]; ++col)
          if (now[static_cast<std::size_t>(row) * box[2] + col] !=
              before[static_cast<std::size_t>(box[1] + row) * kScreenWidth + box[0] + col])
            return true;
      return false;
    };
    while (std::chrono::steady_clock::now() < end && !(found && changed())) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(testing::shoot_screen(display_, home_->path(), name), "");
  }

  // The size of the program's test display (start_xvfb's screen).
  static constexpr int kScreenWidth = 1280;
  static constexpr int kScreenHeight = 1024;
  static constexpr std::size_t kScreenPixels = static_cast<std::size_t>(kScreenWidth) * kScreenHeight;

  static inline std::string setup_error_;
  static inline std::string display_;
  static inline std::unique_ptr<testing::ScratchDir> home_;
  static inline std::unique_ptr<BridgeSession> bridge_;
  static inline int id_ = 0;
};

// The engine is cold when the picture is copied: the collected image loads it, is recognised, and
// its record shows the words in the list, where the search finds it by one of them.
TEST_F(CollectedImageOcrFlowTest, ACopiedPictureGetsItsTextAndTheSearchFindsIt) {
  auto status = command_value("local_ocr_status");
  ASSERT_TRUE(status && status->get("phase")) << command("local_ocr_status");
  EXPECT_EQ(field(*status, "phase"), "cold");

  const auto known = known_records();
  copy_picture(draw("parcel", 900, 160, {"Parcel 58 delivered"}, 56));
  const std::string id = new_collected_record(known);
  ASSERT_FALSE(id.empty()) << "the copied picture became no record: " << command("get_clipboard_collection_status");
  // The row shows the recognised text once it is stored (the engine's load comes first).
  EXPECT_EQ(page("return await until(() => row(" + quoted(id) + ") && holds(row(" + quoted(id) +
                 "), 'Parcel 58'), 60000) !== null;"),
            "true")
      << page("return row(" + quoted(id) + ")?.textContent ?? 'no row';");
  auto stored = command_value("get_history_record", object({{"recordId", json::Value(id)}}));
  ASSERT_TRUE(stored && stored->is_object());
  EXPECT_NE(field(*stored, "result").find("Parcel"), std::string::npos) << field(*stored, "result");
  EXPECT_EQ(field(*stored, "engine"), "local");
  status = command_value("local_ocr_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(field(*status, "phase"), "ready");

  // The search finds the record by a word of its picture, and a word it lacks finds nothing.
  EXPECT_EQ(page(R"JS(
const box = await until(search);
if (!box) return 'no search box';
type(box, 'Parcel');
const found = await until(() => { const all = rows(); return all.length > 0 && all.every((r) => holds(r, 'Parcel')) && row()JS" + quoted(id) + R"JS(); });
if (!found) return 'the search did not find the record: ' + rows().map((r) => r.textContent).join(' | ');
type(box, 'Zeppelin');
if (!await until(() => rows().length === 0)) return 'a word of no record still lists rows';
type(box, '');
return await until(() => rows().length > 0) ? 'ok' : 'the list did not come back';)JS"),
            R"("ok")");
}

// With recognition on paste off, a copied picture stays without text; its drawer offers "Recognise
// text" in the "⋮" menu and in its text section, shows the run's progress, then the text. Pictures
// of the menu and of the progress in each look.
TEST_F(CollectedImageOcrFlowTest, ScreenshotsOfRecognitionInTheDrawer) {
  change_settings({{"auto_ocr_on_paste", json::Value(false)}});
  // A loaded engine kept busy by runs of the bridge's own, so the drawer's run waits in view.
  ASSERT_EQ(command("initialize_local_ocr").rfind("error: ", 0), std::string::npos);
  const std::string busy = base64::encode(testing::read_file(ledger("busy", "Busy ledger")));
  int busy_runs = 0;
  const std::vector<Look> looks = {{"light", "en_US", "More actions", "Recognise text"},
                                   {"dark", "en_US", "More actions", "Recognise text"},
                                   {"light", "zh_CN", "更多操作", "识别图片文字"},
                                   {"dark", "zh_CN", "更多操作", "识别图片文字"}};
  for (const auto& look : looks) {
    SCOPED_TRACE(look.theme + " " + look.language);
    const std::string suffix = "-" + look.theme + "-" + look.language;
    ASSERT_EQ(apply_look(look.theme, look.language), "");
    bool progress_shot = false;
    for (int attempt = 0; attempt < 3 && !progress_shot; ++attempt) {
      const auto known = known_records();
      const std::string heading = fmt::format("Ledger {} {} {}", look.theme, look.language, attempt);
      // The bridge's runs hold the engine while the progress is pictured, so the drawer's own run
      // needs no long picture of its own: a tall one with a few lines.
      copy_picture(ledger(fmt::format("ledger{}-{}", suffix, attempt), heading, 20));
      const std::string id = new_collected_record(known);
      ASSERT_FALSE(id.empty()) << "the copied picture became no record";
      auto record = command_value("get_history_record", object({{"recordId", json::Value(id)}}));
      ASSERT_TRUE(record && record->is_object());
      ASSERT_EQ(field(*record, "result"), "") << "recognised although switched off";

      // The record opened in its drawer: the text section offers the recognition.
      EXPECT_EQ(page("const r = await until(() => row(" + quoted(id) + "));"
                     "if (!r) return 'no row';"
                     "press(r); key(panel().querySelector('[role=listbox]'), 'Enter');"
                     "return await until(() => button(document.querySelector('.ant-drawer-open .drawer-recognise'), " +
                     quoted(look.recognise) + ")) ? 'ok' : 'the drawer offers no recognition';"),
                R"("ok")");
      if (attempt == 0) {
        const auto before_menu = screen_now();
        EXPECT_EQ(page("button(document.querySelector('.ant-drawer-open'), " + quoted(look.more) + ").click();"
                       "const item = await until(() => [...document.querySelectorAll('.ant-dropdown:not(.ant-dropdown-hidden) [role=menuitem]')]"
                       ".find((i) => i.textContent === " + quoted(look.recognise) + "));"
                       "return item ? 'ok' : 'the menu has no recognition';"),
                  R"("ok")");
        screenshot("recognise-menu" + suffix, before_menu, ".ant-dropdown:not(.ant-dropdown-hidden)");
        page("button(document.querySelector('.ant-drawer-open'), " + quoted(look.more) + ").click();"
             "await until(() => !document.querySelector('.ant-dropdown:not(.ant-dropdown-hidden) [role=menuitem]'));"
             "return null;");
      }

      // The engine busy with the bridge's runs: the drawer's run waits and shows its progress. Twice
      // as many as the work pool has threads, so the run still waits while its picture is taken.
      std::vector<std::string> holds;
      for (int i = 0; i < 8; ++i) {
        holds.push_back(fmt::format("flow-busy-{}", ++busy_runs));
        bridge_->write(object({{"id", json::Value(++id_)},
                               {"cmd", json::Value("recognize_local_ocr")},
                               {"args", object({{"imageBase64", json::Value(busy)}, {"requestId", json::Value(holds.back())}})}}));
      }
      std::this_thread::sleep_for(200ms);
      const auto before_progress = screen_now();
      EXPECT_EQ(page("button(document.querySelector('.ant-drawer-open .drawer-recognise'), " + quoted(look.recognise) +
                     ").click();"
                     "return await until(() => document.querySelector('.ant-drawer-open .drawer-recognise[data-phase=\"running\"] [role=status]')) ? 'ok' : 'no progress';"),
                R"("ok")");
      screenshot("recognise-progress" + suffix, before_progress,
                 ".ant-drawer-open .drawer-recognise[data-phase=\"running\"] [role=status]");
      // Still running once the picture was taken: it shows the progress.
      progress_shot = page("return document.querySelector('.ant-drawer-open .drawer-recognise[data-phase=\"running\"]') !== null;") == "true";
      for (const auto& hold : holds) command("cancel_ocr", object({{"requestId", json::Value(hold)}}));

      // The text arrives in the drawer's editor as it was stored, and the offer goes.
      const std::string shown = page(
          "const area = await until(() => { const a = document.querySelector('.ant-drawer-open .drawer-text textarea');"
          " return a && a.value !== '' ? a : null; }, 60000);"
          "if (!area) return 'no text arrived';"
          "if (document.querySelector('.ant-drawer-open .drawer-recognise')) return 'the recognition is still offered';"
          "return area.value;");
      record = command_value("get_history_record", object({{"recordId", json::Value(id)}}));
      ASSERT_TRUE(record && record->is_object());
      EXPECT_NE(field(*record, "result"), "");
      EXPECT_EQ(shown, quoted(field(*record, "result")));
      page("document.querySelector('.ant-drawer-open .ant-drawer-close')?.click();"
           "await until(() => !document.querySelector('.ant-drawer-open')); return null;");
    }
    EXPECT_TRUE(progress_shot) << "the run ended before its progress was pictured";
  }
  change_settings({{"auto_ocr_on_paste", json::Value(true)}});
  ASSERT_EQ(apply_look("light", "en_US"), "");
}

}  // namespace
}  // namespace tova
