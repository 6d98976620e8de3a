// The main window's rough edges, end to end: the real page in the real web engine under Xvfb, driven
// through one `tovaline bridge --gui`. The pointer and the keys go through XTest where the engine's
// own handling is what is tested (its context menu, its tooltips, its keys); records are made
// through commands and the page is read back from the DOM. Screenshots of each view changed here,
// in the light English and the dark Chinese look, go to the suite's scratch folder and to
// /tmp/ui-shots/ for a person to look at.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/processors.h"
#include "support/bridge_session.h"
#include "support/image_fixtures.h"
#include "support/scratch.h"
#include "support/window_flow.h"
#include "support/x_pointer.h"
#include "support/xtest.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using testing::BridgeSession;

// Helpers the page scripts share; they run in the test's own script world (the page's DOM, none of
// its globals).
const std::string kEdgesPrelude = testing::page_waits(10000) + R"JS(
const tab = (mode) => document.getElementById(`browse-tab-${mode}`);
const panel = (mode) => document.getElementById(`browse-panel-${mode}`);
const press = (el, mods = {}) => {
  const r = el.getBoundingClientRect();
  const init = { bubbles: true, cancelable: true, button: 0, clientX: r.left + 8, clientY: r.top + r.height / 2, ...mods };
  for (const type of ['mousedown', 'mouseup', 'click']) el.dispatchEvent(new MouseEvent(type, init));
};
const key = (el, name, mods = {}) => {
  el.focus();
  el.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true, ...mods }));
};
// The History view's list of one kind (0 images, 1 snippets, 2 files), chosen.
const kindPane = async (index) => {
  tab('history').click();
  const items = await until(() => { const all = panel('history')?.querySelectorAll('.history-kinds .ant-segmented-item'); return all?.length === 3 ? all : null; });
  if (!items) return null;
  items[index].click();
  return await until(() => [...panel('history').querySelectorAll('.history-pane')].find((p) => !p.hidden)?.querySelector('section.record-pane'));
};
const rowIn = (pane, id) => pane?.querySelector(`[data-record-id="${id}"]`) ?? null;
const rowWith = (pane, text) => [...(pane?.querySelectorAll('[data-record-id]') ?? [])].find((r) => r.textContent.includes(text)) ?? null;
const selected = (el) => el?.getAttribute('aria-selected') === 'true';
// The middle of an element on the screen: the window has no frame, so its page starts at the
// window's corner, which the page knows (another window of the same role may be on the display).
const centre = (el) => { const r = el.getBoundingClientRect(); return [Math.round(screenX + r.left + r.width / 2), Math.round(screenY + r.top + r.height / 2)]; };
// The middle of an element as it was when its top was at `top` (where a person aimed at it).
const centreAt = (el, top) => { const r = el.getBoundingClientRect(); return [Math.round(screenX + r.left + r.width / 2), Math.round(screenY + top + r.height / 2)]; };
)JS";

// A page's answer [x, y] (a parsed reply) as a point; none for any other answer.
template <typename Parsed>
std::optional<std::pair<int, int>> point_of(const Parsed& at) {
  if (!at || !at->is_array() || at->as_array().size() != 2) return std::nullopt;
  const auto number = [](const json::Value& v) -> std::optional<int> {
    if (v.is_uint()) return static_cast<int>(v.as_uint());
    if (v.is_neg_int()) return static_cast<int>(v.as_neg_int());
    if (v.is_float()) return static_cast<int>(v.as_float());
    return std::nullopt;
  };
  const auto x = number(at->as_array()[0]);
  const auto y = number(at->as_array()[1]);
  if (!x || !y) return std::nullopt;
  return std::make_pair(*x, *y);
}

struct Look {
  const char* theme;
  const char* language;
  const char* statistics;
  const char* settings;
};
const Look kLooks[] = {{"light", "en_US", "Statistics", "Settings"}, {"dark", "zh_CN", "统计", "设置"}};

class WindowEdgesFlowTest : public ::testing::Test {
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
    bridge_ = std::make_unique<BridgeSession>(std::move(env), std::vector<std::string>{"bridge", "--gui"});
    if (page("return await until(() => document.querySelector('.app-frame'), 15000) !== null;") != "true") {
      setup_error_ = "the main window's page did not boot";
      return;
    }
    setup_error_ = apply_settings("light", "en_US");
  }
  static void TearDownTestSuite() {
    bridge_.reset();
    home_.reset();
  }
  void SetUp() override { ASSERT_EQ(setup_error_, "") << setup_error_; }
  // The pointer goes back to the screen's corner, off every window, for the tests after this one.
  void TearDown() override {
    if (!display_.empty()) testing::move_pointer(display_, 5, 5);
  }

  static std::string command(const std::string& name, const json::Value& args) {
    return testing::bridge_answer(bridge_->call(++id_, name, args));
  }
  static std::string page(const std::string& body) {
    return testing::bridge_answer(bridge_->send(testing::page_request(++id_, kEdgesPrelude + body)));
  }
  static std::string apply_settings(const std::string& theme, const std::string& language) {
    return testing::apply_look({command, page}, theme, language, "tab('history')");
  }
  static void set_setting(const std::string& key, json::Value value) {
    auto loaded = json::parse(command("load_settings", json::Value(json::Object{})));
    ASSERT_TRUE(loaded && loaded->is_object());
    json::Object settings = loaded->as_object();
    settings.set(key, std::move(value));
    const std::string saved = command("save_settings", json::Value(json::Object{{"settingsData", json::Value(std::move(settings))}}));
    ASSERT_EQ(saved.rfind("error", 0), std::string::npos) << saved;
  }
  static void create_record(const std::string& id, const std::string& text) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    json::Object record{{"id", json::Value(id)}, {"timestamp", json::Value(now + ++created_)}, {"result", json::Value(text)}};
    const std::string made =
        command("create_history_record", json::Value(json::Object{{"record", json::Value(std::move(record))}}));
    ASSERT_EQ(made.rfind("error: ", 0), std::string::npos) << made;
  }
  // The screen point of the middle of the element `probe` (a script expression) finds; none without one.
  static std::optional<std::pair<int, int>> screen_point(const std::string& probe) {
    return point_of(json::parse(page("const el = await until(() => " + probe + "); return el ? centre(el) : null;")));
  }
  // The popups of `type` on the screen within `ms` (the first check is at once).
  static std::vector<testing::XPopup> popups_within(const std::string& type, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      std::vector<testing::XPopup> found;
      for (const auto& p : testing::mapped_popups(display_))
        if (p.type == type) found.push_back(p);
      if (!found.empty() || std::chrono::steady_clock::now() > end) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  static void screenshot(const std::string& name) {
    page(testing::kSettleForScreenshot);
    ASSERT_EQ(testing::shoot_screen(display_, home_->path(), name), "");
  }
  static std::string suffix(const Look& look) { return std::string("-") + look.theme + "-" + look.language; }

  static inline std::string setup_error_;
  static inline std::string display_;
  static inline std::unique_ptr<testing::ScratchDir> home_;
  static inline std::unique_ptr<BridgeSession> bridge_;
  static inline int id_ = 0;
  static inline int created_ = 0;
};

// A right click on a row offers no menu (the engine's Back, Forward, Stop and Reload are gone, and
// the page is not reloaded); on a text field, empty or with its text selected, the engine's editing
// menu stays.
TEST_F(WindowEdgesFlowTest, RightClickOffersNoPageMenu) {
  create_record("edge-menu-1", "Right click flow record");
  ASSERT_EQ(page(R"JS(
    const pane = await kindPane(0);
    if (!await until(() => rowIn(pane, 'edge-menu-1'))) return 'the record is not in the list';
    document.documentElement.dataset.edgeMarker = 'kept';
    return 'ok';
  )JS"), R"("ok")");
  ASSERT_TRUE(popups_within("POPUP_MENU", 0).empty()) << "a menu was open before the test";

  const auto on_row = screen_point("rowIn(panel('history'), 'edge-menu-1')?.querySelector('.record-text')");
  ASSERT_TRUE(on_row);
  ASSERT_EQ(testing::click_at(display_, on_row->first, on_row->second, 3), "");
  EXPECT_TRUE(popups_within("POPUP_MENU", 1500).empty()) << "a menu opened over a row";
  screenshot("context-menu-row");

  // The search field keeps the editing menu, empty and with its text selected.
  const std::string search_field = "[...panel('history').querySelectorAll('.record-search input')].find((i) => i.offsetParent !== null)";
  const auto on_search = screen_point(search_field);
  ASSERT_TRUE(on_search);
  for (const bool with_text : {false, true}) {
    SCOPED_TRACE(with_text ? "selected text" : "empty field");
    if (with_text) {
      ASSERT_EQ(page("const field = " + search_field + ";" + R"JS(
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, 'menu words');
        field.dispatchEvent(new Event('input', { bubbles: true }));
        field.focus();
        field.select();
        return field.selectionEnd - field.selectionStart;
      )JS"), "10");
    }
    ASSERT_EQ(testing::click_at(display_, on_search->first, on_search->second, 3), "");
    const auto menus = popups_within("POPUP_MENU", 5000);
    EXPECT_EQ(menus.size(), 1u) << "no editing menu over the search field; on the screen:\n"
                                << testing::describe_mapped_windows(display_);
    if (menus.empty()) continue;
    // Cut, Copy, Paste, Delete, Select All and the input tools, no more: a short menu.
    EXPECT_LT(menus[0].height, 400) << "the menu is " << menus[0].height << " pixels high";
    screenshot(with_text ? "context-menu-selection" : "context-menu-text-field");
    ASSERT_EQ(testing::press_combination(display_, {"Escape"}), "");
    for (int i = 0; i < 100 && !popups_within("POPUP_MENU", 0).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(popups_within("POPUP_MENU", 0).empty()) << "the menu stayed after Escape";
  }
  page("const field = " + search_field + R"JS(;
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, '');
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.blur();
    return null;
  )JS");
  // Nothing reloaded the page.
  EXPECT_EQ(page("return document.documentElement.dataset.edgeMarker ?? 'gone';"), R"("kept")");
}

// An image file filed in Files shows its thumbnail in the list and its picture in the drawer, also
// after "Fit to window".
TEST_F(WindowEdgesFlowTest, ImageFileShowsItsThumbnailAndPreviews) {
  image::fixtures::PngSpec spec;
  spec.width = 600;
  spec.height = 200;
  spec.color_type = 2;  // RGB
  for (std::uint32_t y = 0; y < spec.height; ++y)
    for (std::uint32_t x = 0; x < spec.width; ++x) {
      // Bands of colour with a dark bar, so a person sees the picture itself in the screenshots.
      const bool bar = y > 80 && y < 120 && x > 100 && x < 500;
      spec.rows.push_back(bar ? 20 : static_cast<std::uint8_t>(x * 255 / 600));
      spec.rows.push_back(bar ? 20 : static_cast<std::uint8_t>(y * 255 / 200));
      spec.rows.push_back(bar ? 20 : 180);
    }
  const auto png = image::fixtures::make_png(spec);
  const fs::path file = home_->path() / "scan.png";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  const std::string imported = command("import_path_reference_files", json::Value(json::Object{
      {"paths", json::Value(json::Array{json::Value(file.string())})}}));
  ASSERT_NE(imported.find("scan.png"), std::string::npos) << imported;

  for (const Look& look : kLooks) {
    SCOPED_TRACE(std::string(look.theme) + " " + look.language);
    ASSERT_EQ(apply_settings(look.theme, look.language), "");
    EXPECT_EQ(page(R"JS(
      const pane = await kindPane(2);
      const row = await until(() => rowWith(pane, 'scan.png'));
      if (!row) return 'the image file is not in the Files list';
      const thumb = await until(() => { const img = row.querySelector('.record-thumb img'); return img?.complete && img.naturalWidth > 0 ? img : null; });
      if (!thumb) return `no thumbnail: ${row.querySelector('.record-thumb').innerHTML}`;
      // The thumbnail fits 144 pixels: 144 × 48 for a 600 × 200 picture.
      return thumb.naturalWidth === 144 && thumb.naturalHeight === 48 ? 'ok' : `thumbnail ${thumb.naturalWidth}×${thumb.naturalHeight}`;
    )JS"), R"("ok")");
    screenshot("files-thumbnails" + suffix(look));
    EXPECT_EQ(page(R"JS(
      const pane = [...panel('history').querySelectorAll('.history-pane')].find((p) => !p.hidden).querySelector('section.record-pane');
      const row = rowWith(pane, 'scan.png');
      press(row);
      if (!await until(() => selected(rowWith(pane, 'scan.png')))) return 'the click did not select';
      key(pane.querySelector('[role=listbox]'), 'Enter');
      const frame = await until(() => document.querySelector('.ant-drawer-open .drawer-image-frame'));
      if (!frame) return 'the drawer shows no picture';
      const shown = () => {
        const img = frame.querySelector('img');
        if (!img || !img.complete || img.naturalWidth !== 600) return null;
        const r = img.getBoundingClientRect();
        return getComputedStyle(img).visibility === 'visible' && r.width > 100 && r.height > 30 ? img : null;
      };
      if (!await until(shown)) return `the picture stays hidden: ${frame.querySelector('img')?.getAttribute('style')}`;
      document.querySelector('.ant-drawer-open .drawer-image-tools button:last-child').click();
      await sleep(200);
      return shown() ? 'ok' : `hidden after Fit to window: ${frame.querySelector('img')?.getAttribute('style')}`;
    )JS"), R"("ok")");
    screenshot("file-image-preview" + suffix(look));
    page(R"JS(
      document.querySelector('.ant-drawer-open .drawer-image-frame')?.closest('.ant-drawer')?.querySelector('.ant-drawer-close')?.click();
      await until(() => !document.querySelector('.ant-drawer-open .drawer-image-frame'));
      await kindPane(0);
      return null;
    )JS");
  }
  ASSERT_EQ(apply_settings("light", "en_US"), "");
}

// The keys as a person presses them: Ctrl+F and "/" put the focus in the search, Escape leaves it
// for the list, Tab reaches the focused row's buttons, Delete and then Ctrl+Z bring the record back,
// and in the drawer Right and Left go to the next and previous record.
TEST_F(WindowEdgesFlowTest, KeysReachTheSearchTheRowButtonsUndoAndTheDrawer) {
  create_record("edge-keys-1", "Keyboard flow older");
  create_record("edge-keys-2", "Keyboard flow newer");
  ASSERT_EQ(page(R"JS(
    const pane = await kindPane(0);
    const row = await until(() => rowIn(pane, 'edge-keys-2'));
    if (!row) return 'the records are not in the list';
    press(row);
    if (!await until(() => selected(rowIn(pane, 'edge-keys-2')))) return 'the click did not select';
    pane.querySelector('[role=listbox]').focus();
    return 'ok';
  )JS"), R"("ok")");
  // The keys go where the pointer is (the display's focus follows it without a window manager).
  const auto inside = screen_point("panel('history').querySelector('.history-pane:not([hidden]) .record-total')");
  ASSERT_TRUE(inside);
  ASSERT_EQ(testing::move_pointer(display_, inside->first, inside->second), "");
  const std::string focus = "return document.activeElement?.matches('.record-search input') ? 'search'"
                            " : document.activeElement?.getAttribute('role') === 'listbox' ? 'list'"
                            " : document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.tagName;";
  const auto keys_then = [&](const std::vector<std::string>& combination, const std::string& want) {
    if (const std::string sent = testing::press_combination(display_, combination); !sent.empty()) return sent;
    for (int i = 0; i < 100; ++i) {
      const std::string now = page(focus);
      if (now == "\"" + want + "\"") return std::string();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return "the focus is on " + page(focus);
  };
  EXPECT_EQ(keys_then({"Control_L", "f"}, "search"), "") << "Ctrl+F";
  EXPECT_EQ(keys_then({"Escape"}, "list"), "") << "Escape";
  EXPECT_EQ(keys_then({"slash"}, "search"), "") << "/";
  EXPECT_EQ(keys_then({"Escape"}, "list"), "") << "Escape";
  EXPECT_EQ(keys_then({"Tab"}, "Add to favourites"), "") << "Tab to the row's star";
  EXPECT_EQ(page("return document.activeElement.closest('[data-record-id]')?.dataset.recordId ?? 'none';"), R"("edge-keys-2")");
  EXPECT_EQ(keys_then({"Tab"}, "Pin"), "") << "Tab to the row's pin";
  EXPECT_EQ(keys_then({"Tab"}, "Delete"), "") << "Tab to the row's delete";
  screenshot("row-button-focus");
  EXPECT_EQ(keys_then({"Shift_L", "Tab"}, "Pin"), "");
  EXPECT_EQ(keys_then({"Shift_L", "Tab"}, "Add to favourites"), "");
  EXPECT_EQ(keys_then({"Shift_L", "Tab"}, "list"), "");

  // Delete, then Ctrl+Z while the notice shows.
  ASSERT_EQ(testing::press_combination(display_, {"Delete"}), "");
  EXPECT_EQ(page(R"JS(
    const pane = [...panel('history').querySelectorAll('.history-pane')].find((p) => !p.hidden).querySelector('section.record-pane');
    if (!await until(() => rowIn(pane, 'edge-keys-2') === null)) return 'Delete left the row';
    return await until(() => pane.querySelector('.inline-notice button')) ? 'ok' : 'no notice with Undo';
  )JS"), R"("ok")");
  ASSERT_EQ(testing::press_combination(display_, {"Control_L", "z"}), "");
  EXPECT_EQ(page(R"JS(
    const pane = [...panel('history').querySelectorAll('.history-pane')].find((p) => !p.hidden).querySelector('section.record-pane');
    return await until(() => rowIn(pane, 'edge-keys-2')) ? 'ok' : 'Ctrl+Z did not bring the record back';
  )JS"), R"("ok")");

  // The drawer: Right to the next record (the older one), Left back.
  EXPECT_EQ(page(R"JS(
    const pane = [...panel('history').querySelectorAll('.history-pane')].find((p) => !p.hidden).querySelector('section.record-pane');
    press(rowIn(pane, 'edge-keys-2'));
    key(pane.querySelector('[role=listbox]'), 'Enter');
    const editor = await until(() => { const e = document.querySelector('.ant-drawer-open textarea'); return e?.value ? e : null; });
    if (!editor) return 'the drawer did not open';
    return editor.value;
  )JS"), R"("Keyboard flow newer")");
  const std::string drawer_text = "return document.querySelector('.ant-drawer-open textarea')?.value ?? 'none';";
  const auto text_after = [&](const std::string& key_name, const std::string& want) {
    if (const std::string sent = testing::press_combination(display_, {key_name}); !sent.empty()) return sent;
    for (int i = 0; i < 100; ++i) {
      if (page(drawer_text) == "\"" + want + "\"") return std::string();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return "the drawer shows " + page(drawer_text);
  };
  // The drawer opens with the focus on its frame; the arrows are the drawer's there.
  page("document.activeElement?.blur(); return null;");
  EXPECT_EQ(text_after("Right", "Keyboard flow older"), "");
  EXPECT_EQ(text_after("Left", "Keyboard flow newer"), "");
  page(R"JS(
    document.querySelector('.ant-drawer-open textarea')?.closest('.ant-drawer')?.querySelector('.ant-drawer-close')?.click();
    await until(() => !document.querySelector('.ant-drawer-open textarea'));
    return null;
  )JS");
}

// The engine's tooltip of the gear shows while the pointer rests on it, and is gone once the click
// opened the settings dialog (it stayed over the dialog before).
TEST_F(WindowEdgesFlowTest, TooltipClosesOnTheClickThatOpensTheSettings) {
  set_setting("show_tooltips", json::Value(true));
  const auto gear = screen_point("document.querySelector('button[aria-label=\"Settings\"]')");
  ASSERT_TRUE(gear);
  // Into the button from beside it, as a person's pointer comes, and resting there; a busy engine
  // may miss the first rest, so the pointer comes again.
  std::vector<testing::XPopup> tips;
  for (int attempt = 0; attempt < 4 && tips.empty(); ++attempt) {
    ASSERT_EQ(testing::move_pointer(display_, gear->first - 40, gear->second + 40), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(testing::move_pointer(display_, gear->first - 2, gear->second), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(testing::move_pointer(display_, gear->first, gear->second), "");
    tips = popups_within("TOOLTIP", 4000);
  }
  ASSERT_FALSE(tips.empty()) << "the engine showed no tooltip for the gear; on the screen:\n"
                             << testing::describe_mapped_windows(display_);
  screenshot("tooltip-before-click");
  ASSERT_EQ(testing::click_at(display_, gear->first, gear->second, 1), "");
  ASSERT_EQ(page("return await until(() => document.querySelector('.ant-modal .settings-panel'), 15000) ? 'ok' : 'no dialog';"), R"("ok")");
  // Long enough for the engine to have shown it again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(popups_within("TOOLTIP", 0).empty()) << "a tooltip covers the dialog";
  screenshot("tooltip-after-click");
  const std::string close_settings = R"JS(
    document.querySelector('.ant-modal .settings-panel')?.closest('.ant-modal-wrap')?.querySelector('.ant-modal-close')?.click();
    // Gone with its mask: a click while the mask still fades out lands on it.
    const gone = () => !document.querySelector('.ant-modal .settings-panel')
      && ![...document.querySelectorAll('.ant-modal-wrap, .ant-modal-mask')].some((e) => e.isConnected && getComputedStyle(e).display !== 'none');
    return await until(gone, 10000) ? 'ok' : 'the settings stayed open';
  )JS";
  EXPECT_EQ(page(close_settings), R"("ok")");

  // Moved onto the gear and clicked at once, as a quick hand (or a tool) does: the engine learns of
  // the button under the pointer only after the click.
  ASSERT_EQ(testing::move_pointer(display_, gear->first - 40, gear->second + 40), "");
  for (int i = 0; i < 100 && !popups_within("TOOLTIP", 0).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(testing::click_at(display_, gear->first, gear->second, 1), "");
  ASSERT_EQ(page("return await until(() => document.querySelector('.ant-modal .settings-panel'), 15000) ? 'ok' : 'no dialog';"), R"("ok")");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(popups_within("TOOLTIP", 0).empty()) << "a tooltip came up over the dialog after a quick click";
  EXPECT_EQ(page(close_settings), R"("ok")");
}

// The lists' numbers and texts and the views whose words changed, in both looks, for a person to
// look at: a pinned record reads apart from the others (no two rows read the same), a searched
// snippet shows its text without its file name, the snippet editor says "Save" while versions are
// off, and the statistics say what they count.
TEST_F(WindowEdgesFlowTest, NumbersSearchRowsSnippetSaveAndStatistics) {
  create_record("edge-num-1", "Numbers flow first");
  create_record("edge-num-2", "Numbers flow second");
  create_record("edge-num-3", "Numbers flow third");
  // Pinned from its row as a person pins it: a pin set behind the window's back raises no event,
  // and a list read before it would show the older numbers.
  ASSERT_EQ(apply_settings("light", "en_US"), "");
  ASSERT_EQ(page(R"JS(
    const pane = await kindPane(0);
    const row = await until(() => rowIn(pane, 'edge-num-1'));
    const pin = row && [...row.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === 'Pin');
    if (!pin) return 'no Pin button on the row';
    pin.click();
    return await until(() => /Pinned/.test(rowIn(pane, 'edge-num-1')?.querySelector('.record-index')?.textContent ?? ''))
      ? 'ok' : 'the row was not pinned';
  )JS"), R"("ok")");
  const std::string text = "Thursday standup moved to the small room";
  const std::string saved = command("save_text_snippet", json::Value(json::Object{{"content", json::Value(text)}}));
  ASSERT_EQ(saved.rfind("error", 0), std::string::npos) << saved;
  set_setting("text_paste_save_versions", json::Value(false));

  for (const Look& look : kLooks) {
    SCOPED_TRACE(std::string(look.theme) + " " + look.language);
    ASSERT_EQ(apply_settings(look.theme, look.language), "");
    EXPECT_EQ(page(R"JS(
      const pane = await kindPane(0);
      if (!await until(() => rowIn(pane, 'edge-num-1') && rowIn(pane, 'edge-num-3'))) return 'the records are not in the list';
      // Read once the list has settled: a language switch draws the rows again and reads their pins anew.
      const labelsNow = () => [...pane.querySelectorAll('[data-record-id]')].map((r) => r.querySelector('.record-index')?.textContent).filter(Boolean);
      const firstNow = () => rowIn(pane, 'edge-num-1')?.querySelector('.record-index')?.textContent ?? '';
      const settled = () => { const l = labelsNow(); return new Set(l).size === l.length && /1/.test(firstNow()) && firstNow() !== l[l.length - 1]; };
      await until(settled, 5000);
      const labels = labelsNow();
      if (new Set(labels).size !== labels.length) return `two rows read the same: ${labels.join(' | ')}`;
      const first = firstNow();
      return /1/.test(first) && first !== labels[labels.length - 1] ? 'ok' : `the pinned row reads ${first}: ${labels.join(' | ')}`;
    )JS"), R"("ok")");
    screenshot("history-numbers" + suffix(look));

    EXPECT_EQ(page("const text = '" + text + "';" + R"JS(
      const pane = await kindPane(1);
      const search = pane.querySelector('.record-search input');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(search, 'standup');
      search.dispatchEvent(new Event('input', { bubbles: true }));
      const row = await until(() => { const rows = [...pane.querySelectorAll('[data-record-id]')]; return rows.length === 1 && rows[0].textContent.includes('standup') ? rows[0] : null; });
      if (!row) return 'the search found no snippet';
      const shown = row.querySelector('.record-text').textContent;
      return shown === text ? 'ok' : `the row reads: ${shown}`;
    )JS"), R"("ok")");
    screenshot("snippet-search" + suffix(look));

    EXPECT_EQ(page(R"JS(
      const pane = [...panel('history').querySelectorAll('.history-pane')].find((p) => !p.hidden).querySelector('section.record-pane');
      const row = pane.querySelector('[data-record-id]');
      press(row);
      key(pane.querySelector('[role=listbox]'), 'Enter');
      const editor = await until(() => document.querySelector('.ant-drawer-open .snippet-editor textarea'));
      if (!editor) return 'the editor did not open';
      const labels = [...document.querySelectorAll('.ant-drawer-open .snippet-editor .drawer-row button')].map((b) => b.textContent.replace(/\s/g, ''));
      return labels.includes('Save') || labels.includes('保存') ? 'ok' : `buttons: ${labels.join(', ')}`;
    )JS"), R"("ok")");
    screenshot("snippet-editor-save" + suffix(look));
    page(R"JS(
      document.querySelector('.ant-drawer-open .snippet-editor')?.closest('.ant-drawer')?.querySelector('.ant-drawer-close')?.click();
      await until(() => !document.querySelector('.ant-drawer-open .snippet-editor'));
      const pane = [...panel('history').querySelectorAll('.history-pane')].find((p) => !p.hidden).querySelector('section.record-pane');
      const search = pane.querySelector('.record-search input');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(search, '');
      search.dispatchEvent(new Event('input', { bubbles: true }));
      await kindPane(0);
      return null;
    )JS");

    EXPECT_EQ(page(std::string("const label = '") + look.statistics + "';" + R"JS(
      document.querySelector(`button[aria-label="${label}"]`).click();
      const drawer = await until(() => document.querySelector('.stats-drawer'), 15000);
      if (!drawer) return 'the statistics did not open';
      return await until(() => drawer.querySelector('.stats-counted')) ? 'ok' : 'no word on what is counted';
    )JS"), R"("ok")");
    screenshot("statistics" + suffix(look));
    page(R"JS(
      const drawer = document.querySelector('.stats-drawer')?.closest('.ant-drawer');
      drawer?.querySelector('.ant-drawer-close')?.click();
      await until(() => !drawer?.classList.contains('ant-drawer-open'), 3000);
      return null;
    )JS");
  }
  set_setting("text_paste_save_versions", json::Value(false));
  ASSERT_EQ(apply_settings("light", "en_US"), "");
}

// The settings groups clicked through quickly, round after round, on a loaded machine and with the
// web engine drawing as on a person's desktop (compositing on): the page's web process lives on,
// and an edit not yet saved is still in the dialog at the end.
TEST(WindowEdgesSettingsFlow, GroupsSwitchedQuicklyUnderLoadKeepThePageAndTheEdits) {
  const auto& display = testing::shared_x_display();
  ASSERT_EQ(display.error, "");
  testing::ScratchDir home;
  BridgeSession bridge(testing::window_env(home.path(), display.name), {"bridge", "--gui"});
  int id = 0;
  const auto page = [&](const std::string& body) {
    return testing::bridge_answer(bridge.send(testing::page_request(++id, kEdgesPrelude + body)));
  };
  ASSERT_EQ(page("return await until(() => document.querySelector('.app-frame') && tab('history'), 20000) !== null;"), "true");
  // The General group's "Show tooltips" switched, not saved; the page marked to tell a reload.
  ASSERT_EQ(page(R"JS(
    document.documentElement.dataset.edgeMarker = 'kept';
    document.querySelector('button[aria-label="Settings"], button[aria-label="设置"]').click();
    const field = await until(() => document.querySelector('.ant-modal .settings-field[data-setting="show_tooltips"]'), 15000);
    if (!field) return 'the settings did not open';
    const control = field.querySelector('[role=switch]');
    const before = control.getAttribute('aria-checked');
    control.click();
    if (!await until(() => control.getAttribute('aria-checked') !== before)) return 'the switch did not move';
    document.documentElement.dataset.edgeEdited = control.getAttribute('aria-checked');
    return 'ok';
  )JS"), R"("ok")");

  // Load beside the window: busy threads on half the processors.
  std::atomic<bool> busy{true};
  std::vector<std::thread> burners;
  const unsigned n = std::max(1u, usable_processors() / 2);
  for (unsigned i = 0; i < n; ++i)
    burners.emplace_back([&busy] {
      volatile unsigned long x = 0;
      while (busy.load(std::memory_order_relaxed)) x = x * 2654435761u + 1;
    });
  // Clicked as a person clicks: the pointer moves onto each group and presses, one click every 0.1
  // to 0.7 s, every group once a round in an order that changes with the round. Each group is found
  // where it is just before its click (the dialog's height follows the group shown).
  std::string outcome;
  constexpr int kGroups = 15;
  // A step prime to the count of groups, so that a round reaches every group.
  constexpr int kStep = 7;
  static_assert(std::gcd(kStep, kGroups) == 1);
  for (int round = 0; round < 8 && outcome.empty(); ++round) {
    for (int i = 0; i < kGroups && outcome.empty(); ++i) {
      const int index = (i * kStep + round) % kGroups;
      auto at = json::parse(page("const index = " + std::to_string(index) + ", groups = " + std::to_string(kGroups) + ";" + R"JS(
        if (document.documentElement.dataset.edgeMarker !== 'kept') return 'the page was loaded again';
        // Where the group is once the dialog stands still: a loaded machine draws its opening slowly,
        // and a press on the dialog while it still grows lands on the mask around it, which closes it.
        const item = await until(() => {
          const items = [...document.querySelectorAll('.ant-modal .settings-panel nav [role=menuitem]')];
          if (items.length !== groups || document.querySelector('.ant-modal[class*="ant-zoom"]')) return null;
          const r = items[index].getBoundingClientRect();
          return items[index].contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)) ? items[index] : null;
        }, 20000);
        return item ? centre(item) : `the group is not on screen: ${document.querySelectorAll('.ant-modal .settings-panel nav [role=menuitem]').length} groups listed`;
      )JS"));
      const auto point = point_of(at);
      if (!point) {
        outcome = "round " + std::to_string(round) + " click " + std::to_string(i) + ": " +
                  (at ? json::to_compact(*at) : std::string("no answer"));
        break;
      }
      if (const std::string clicked = testing::click_at(display.name, point->first, point->second, 1); !clicked.empty())
        outcome = clicked;
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + ((i * 7 + round * 13) % 7) * 100));
    }
  }
  busy = false;
  for (auto& t : burners) t.join();
  testing::move_pointer(display.name, 5, 5);
  EXPECT_EQ(outcome, "");
  // The General group chosen by a pointer click as well: the display delivers it after every click
  // before it, however late a loaded machine lets them land, so none of them switches the group after.
  const auto general = point_of(json::parse(page(R"JS(
    const general = await until(() => {
      const item = document.querySelectorAll('.ant-modal .settings-panel nav [role=menuitem]')[0];
      if (!item) return null;
      const r = item.getBoundingClientRect();
      return item.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)) ? item : null;
    }, 20000);
    return general ? centre(general) : null;
  )JS")));
  ASSERT_TRUE(general.has_value()) << "the settings dialog closed";
  ASSERT_EQ(testing::click_at(display.name, general->first, general->second, 1), "");
  testing::move_pointer(display.name, 5, 5);
  EXPECT_EQ(page(R"JS(
    if (document.documentElement.dataset.edgeMarker !== 'kept') return 'the page was loaded again';
    const field = await until(() => document.querySelector('.ant-modal .settings-field[data-setting="show_tooltips"]'), 20000);
    if (!field) return `the General group did not come back: ${document.querySelector('.ant-modal .settings-panel')?.textContent.slice(0, 300)}`;
    const shown = field.querySelector('[role=switch]').getAttribute('aria-checked');
    return shown === document.documentElement.dataset.edgeEdited ? 'ok' : 'the unsaved edit was lost';
  )JS"), R"("ok")");
}

// The web processes this test program started (through its bridges): each "WebKitWebProcess"
// whose parent is a child of this process.
std::vector<pid_t> own_web_processes() {
  std::map<pid_t, std::pair<pid_t, std::string>> table;  // pid -> (parent, name)
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    table[static_cast<pid_t>(std::stol(name))] = {parent, line.substr(open + 1, close - open - 1)};
  }
  std::vector<pid_t> out;
  for (const auto& [pid, facts] : table) {
    const auto parent = table.find(facts.first);
    if (facts.second.rfind("WebKitWebProces", 0) == 0 && parent != table.end() && parent->second.first == ::getpid())
      out.push_back(pid);
  }
  return out;
}

// The page's web process ends while the settings dialog holds an edit not yet saved (as when the
// engine crashes): the window loads the page again and opens the dialog at that group with the
// edit, saying it was kept.
TEST(WindowEdgesSettingsFlow, UnsavedSettingsOutliveTheEndOfTheWebProcess) {
  const auto& display = testing::shared_x_display();
  ASSERT_EQ(display.error, "");
  testing::ScratchDir home;
  auto env = testing::window_env(home.path(), display.name);
  BridgeSession bridge(env, {"bridge", "--gui"});
  int id = 0;
  const auto page = [&](const std::string& body) {
    return testing::bridge_answer(bridge.send(testing::page_request(++id, kEdgesPrelude + body)));
  };
  ASSERT_EQ(page("return await until(() => document.querySelector('.app-frame') && tab('history'), 20000) !== null;"), "true");
  ASSERT_EQ(page(R"JS(
    document.documentElement.dataset.edgeMarker = 'kept';
    document.querySelector('button[aria-label="Settings"], button[aria-label="设置"]').click();
    // The third group: History.
    const item = await until(() => document.querySelectorAll('.ant-modal .settings-panel nav [role=menuitem]')[2], 15000);
    if (!item) return 'the settings did not open';
    item.click();
    const field = await until(() => document.querySelector('.ant-modal .settings-field[data-setting="max_history_count"] input'));
    if (!field) return 'no history limit';
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, '77');
    field.dispatchEvent(new Event('input', { bubbles: true }));
    return await until(() => sessionStorage.getItem('tovaline.settings-draft')?.includes('77')) ? 'ok' : 'the edit was not kept aside';
  )JS"), R"("ok")");
  const auto processes = own_web_processes();
  ASSERT_EQ(processes.size(), 1u) << "web processes of this test: " << processes.size();
  ASSERT_EQ(::kill(processes[0], SIGKILL), 0);
  // The first answers may come from the page that ended; ask until the new one answers.
  std::string back;
  for (int i = 0; i < 200; ++i) {
    back = page(R"JS(
      if (document.documentElement.dataset.edgeMarker === 'kept') return 'not yet';
      const field = await until(() => document.querySelector('.ant-modal .settings-field[data-setting="max_history_count"] input'), 20000);
      if (!field) return 'the settings did not open again';
      const said = document.querySelector('.ant-modal .settings-reloaded')?.textContent ?? '';
      const kept = ['The window was loaded again; your unsaved settings were kept.', '窗口重新加载过，未保存的设置已保留。'];
      return field.value === '77' && kept.includes(said) ? 'ok' : `value ${field.value}, said: ${said}`;
    )JS");
    if (back != R"("not yet")" && back.rfind("error: ", 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(back, R"("ok")");
  page(testing::kSettleForScreenshot);
  EXPECT_EQ(testing::shoot_screen(display.name, home.path(), "settings-kept-after-reload"), "");
  // Dropped on Cancel: a later reload finds nothing.
  EXPECT_EQ(page(R"JS(
    document.querySelector('.ant-modal .settings-cancel').click();
    await until(() => !document.querySelector('.ant-modal .settings-panel'), 3000);
    return sessionStorage.getItem('tovaline.settings-draft') === null ? 'ok' : 'the draft stayed';
  )JS"), R"("ok")");
}

// A notice that comes and goes over a list moves none of its rows: a double click aimed at the new
// first row after "Snippet saved" opens that row, also when the notice went in between.
TEST_F(WindowEdgesFlowTest, NoticeLeavesTheRowsWhereThePointerAimed) {
  const std::string older = command("save_text_snippet", json::Value(json::Object{{"content", json::Value("Notice flow: the older snippet")}}));
  ASSERT_EQ(older.rfind("error", 0), std::string::npos) << older;
  // The new snippet is written in the list's own dialog; its row comes first, under the notice.
  const auto shown = json::parse(page(R"JS(
    const pane = await kindPane(1);
    if (!await until(() => rowWith(pane, 'the older snippet'))) return 'the older snippet is not listed';
    const open = [...pane.querySelectorAll('button')].find((b) => b.textContent.trim() === 'New snippet');
    if (!open) return 'no New snippet button';
    open.click();
    const field = await until(() => document.querySelector('.ant-modal textarea[aria-label="Snippet text"]'));
    if (!field) return 'the dialog did not open';
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, 'Notice flow: the newer snippet');
    field.dispatchEvent(new Event('input', { bubbles: true }));
    const save = await until(() => [...field.closest('.ant-modal').querySelectorAll('button')].find((b) => b.textContent.trim() === 'Save snippet' && !b.disabled));
    if (!save) return 'the save stayed disabled';
    save.click();
    const notice = await until(() => [...pane.querySelectorAll('.inline-notice')].find((n) => n.textContent.includes('Snippet saved')));
    if (!notice) return 'no Snippet saved notice';
    const first = await until(() => { const r = pane.querySelector('[data-record-id]'); return r?.textContent.includes('the newer snippet') ? r : null; });
    if (!first) return 'the new snippet is not the first row';
    if (!await until(() => !field.closest('.ant-modal-wrap') || field.closest('.ant-modal-wrap').style.display === 'none')) return 'the dialog stayed open';
    await sleep(300);
    window.__aimedTop = first.getBoundingClientRect().top;
    return 'ok';
  )JS"));
  ASSERT_TRUE(shown) << "unreadable";
  ASSERT_EQ(json::to_compact(*shown), R"("ok")");
  screenshot("notice-over-snippets");
  const auto aimed = json::parse(page(R"JS(
    const pane = [...panel('history').querySelectorAll('.history-pane')].find((p) => !p.hidden)?.querySelector('section.record-pane');
    const notice = pane.querySelector('.inline-notice');
    const first = pane.querySelector('[data-record-id]');
    const top = window.__aimedTop;
    // The notice goes (its ✕ here, its timeout alike) before the person's double click lands.
    notice.querySelector('button[aria-label="Dismiss"]').click();
    if (!await until(() => !pane.querySelector('.inline-notice'))) return 'the notice stayed';
    await sleep(100);
    const moved = first.getBoundingClientRect().top - top;
    return { at: centreAt(first, top), moved };
  )JS"));
  ASSERT_TRUE(aimed && aimed->is_object()) << (aimed ? json::to_compact(*aimed) : "unreadable");
  const json::Value* moved = aimed->get("moved");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(json::to_compact(*moved), "0") << "the first row moved when the notice went";
  const auto at = point_of(std::optional<json::Value>(*aimed->get("at")));
  ASSERT_TRUE(at);
  ASSERT_EQ(testing::click_at(display_, at->first, at->second, 1), "");
  ASSERT_EQ(testing::click_at(display_, at->first, at->second, 1), "");
  EXPECT_EQ(page(R"JS(
    const drawer = await until(() => document.querySelector('.ant-drawer-open textarea[aria-label="Edit the snippet text"]'));
    if (!drawer) return 'the double click opened nothing';
    if (!await until(() => drawer.value !== '')) return 'the drawer shows no text';
    const shown = drawer.value;
    drawer.closest('.ant-drawer')?.querySelector('.ant-drawer-close')?.click();
    await until(() => !document.querySelector('.ant-drawer-open textarea[aria-label="Edit the snippet text"]'));
    return shown;
  )JS"), R"("Notice flow: the newer snippet")");
}

// The title bar's drag strip: a double press reaches the page as two presses, each with its release
// (a plain press takes no pointer grab, so a window manager cannot swallow the second press of a
// double press that maximises); pressed and moved, it moves the window.
TEST_F(WindowEdgesFlowTest, TitleBarDoublePressReachesThePageAndADragMovesTheWindow) {
  const auto strip = screen_point("document.querySelector('.app-titlebar-strip')");
  ASSERT_TRUE(strip);
  ASSERT_EQ(page(R"JS(
    window.__titlePresses = [];
    document.addEventListener('mousedown', (e) => window.__titlePresses.push(e.detail), true);
    document.addEventListener('mouseup', (e) => window.__titlePresses.push(-e.detail), true);
    return 'ok';
  )JS"), R"("ok")");
  ASSERT_EQ(testing::click_at(display_, strip->first, strip->second, 1), "");
  ASSERT_EQ(testing::click_at(display_, strip->first, strip->second, 1), "");
  EXPECT_EQ(page("await sleep(500); return window.__titlePresses;"), "[1,-1,2,-2]");

  const auto before = point_of(json::parse(page("await sleep(400); return [screenX, screenY];")));
  ASSERT_TRUE(before);
  ASSERT_EQ(testing::move_pointer(display_, strip->first, strip->second), "");
  ASSERT_EQ(testing::button_event(display_, 1, true), "");
  // The page asks for the move on the press; the window follows the pointer once it moves.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int step = 1; step <= 10; ++step) {
    ASSERT_EQ(testing::move_pointer(display_, strip->first + step * 8, strip->second + step * 4), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ASSERT_EQ(testing::button_event(display_, 1, false), "");
  const auto after = point_of(json::parse(page(R"JS(
    const start = [screenX, screenY];
    await until(() => screenX !== start[0] || screenY !== start[1], 2000);
    await sleep(200);
    return [screenX, screenY];
  )JS")));
  ASSERT_TRUE(after);
  EXPECT_GT(after->first - before->first, 40) << "the window did not follow the drag";
  EXPECT_GT(after->second - before->second, 20) << "the window did not follow the drag";
  // Back where it was, for the tests after this one.
  const auto moved_strip = screen_point("document.querySelector('.app-titlebar-strip')");
  ASSERT_TRUE(moved_strip);
  ASSERT_EQ(testing::move_pointer(display_, moved_strip->first, moved_strip->second), "");
  ASSERT_EQ(testing::button_event(display_, 1, true), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int step = 1; step <= 10; ++step) {
    ASSERT_EQ(testing::move_pointer(display_, moved_strip->first - step * 8, moved_strip->second - step * 4), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ASSERT_EQ(testing::button_event(display_, 1, false), "");
}

// Settings → Privacy → a switch of the group's own save, then the dialog's ✕: the window asks
// before dropping it, and Save stores it in settings.json (each look once, for the screenshots).
TEST_F(WindowEdgesFlowTest, SettingsClosedWithAnUnsavedGroupAskFirst) {
  for (const Look& look : kLooks) {
    SCOPED_TRACE(std::string(look.theme) + " " + look.language);
    ASSERT_EQ(apply_settings(look.theme, look.language), "");
    const bool zh = std::string(look.language) == "zh_CN";
    EXPECT_EQ(page(std::string("const privacy = '") + (zh ? "隐私" : "Privacy") + "', gear = '" + look.settings + "';" + R"JS(
      document.querySelector(`.app-titlebar button[aria-label="${gear}"]`).click();
      const item = await until(() => [...document.querySelectorAll('.ant-modal .settings-panel nav [role=menuitem]')].find((i) => i.textContent === privacy), 15000);
      if (!item) return 'no privacy group';
      item.click();
      const check = await until(() => document.querySelector('.ant-modal .settings-panel [data-setting="screenshot_mode"][role=switch]'));
      if (!check) return 'no screenshot check switch';
      if (check.getAttribute('aria-checked') !== 'false') return 'the switch was on already';
      check.click();
      if (!await until(() => check.getAttribute('aria-checked') === 'true')) return 'the switch did not turn on';
      document.querySelector('.ant-modal .settings-panel').closest('.ant-modal-wrap').querySelector('.ant-modal-close').click();
      return await until(() => document.querySelector('.settings-close-save')) ? 'ok' : 'closed without asking';
    )JS"), R"("ok")");
    screenshot("settings-close-unsaved" + suffix(look));
    EXPECT_EQ(page(R"JS(
      document.querySelector('.settings-close-save').click();
      const gone = () => !document.querySelector('.ant-modal .settings-panel')
        && ![...document.querySelectorAll('.ant-modal-wrap, .ant-modal-mask')].some((e) => e.isConnected && getComputedStyle(e).display !== 'none');
      return await until(gone, 10000) ? 'ok' : 'the settings stayed open';
    )JS"), R"("ok")");
    auto loaded = json::parse(command("load_settings", json::Value(json::Object{})));
    ASSERT_TRUE(loaded && loaded->get("privacy_management"));
    EXPECT_EQ(json::to_compact(*loaded->get("privacy_management")->get("screenshot_mode")), R"("detect")");
    json::Object privacy = loaded->get("privacy_management")->as_object();
    privacy.set("screenshot_mode", json::Value("off"));
    set_setting("privacy_management", json::Value(std::move(privacy)));
  }
  ASSERT_EQ(apply_settings("light", "en_US"), "");
}

}  // namespace
}  // namespace tova
