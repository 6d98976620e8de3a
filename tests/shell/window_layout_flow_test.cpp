// Nothing moves under the pointer, and what the window says fits where it is shown: the real page
// in the real web engine under Xvfb, driven through one `tovaline bridge --gui`. Each case measures
// the boxes of what a person aims at before and after the change that used to move them (a step of
// the introduction, a shown token, a format chosen, a notice raised), in the light Chinese and the
// dark English look, and takes a picture of each for a person to look at (the suite's scratch
// folder and /tmp/ui-shots/, names starting with "layout-").
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <thread>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "support/bridge_session.h"
#include "support/image_fixtures.h"
#include "support/loopback.h"
#include "support/pdf_fixture.h"
#include "support/scratch.h"
#include "support/window_flow.h"
#include "support/x_pointer.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
namespace fx = testing::pdf_fixture;
using testing::BridgeSession;

// Helpers the page scripts share; they run in the test's own script world (the page's DOM).
const std::string kLayoutPrelude = testing::page_waits(10000) + R"JS(
const tab = (mode) => document.getElementById(`browse-tab-${mode}`);
const panel = (mode) => document.getElementById(`browse-panel-${mode}`);
const row = (mode, id) => panel(mode)?.querySelector(`[data-record-id="${id}"]`) ?? null;
const press = (el) => {
  const r = el.getBoundingClientRect();
  const init = { bubbles: true, cancelable: true, button: 0, clientX: r.left + 8, clientY: r.top + r.height / 2 };
  for (const type of ['mousedown', 'mouseup', 'click']) el.dispatchEvent(new MouseEvent(type, init));
};
const key = (el, name) => {
  el.focus();
  el.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }));
};
const selected = (el) => el?.getAttribute('aria-selected') === 'true';
// The History view with its list of one kind (0 images, 1 snippets, 2 files) chosen: the kind
// chosen last stays chosen.
const historyKind = async (index) => {
  tab('history').click();
  const kinds = await until(() => { const all = panel('history')?.querySelectorAll('.history-kinds .ant-segmented-item'); return all?.length === 3 ? all : null; });
  kinds?.[index]?.click();
  return kinds !== null;
};
const shown = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
// An element's box on the page, in whole pixels.
const box = (el) => {
  const r = el.getBoundingClientRect();
  return { left: Math.round(r.left), top: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
};
const boxText = (b) => `${b.left},${b.top} ${b.width}×${b.height}`;
const overlap = (a, b) => a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;
// Where the boxes of `now` differ from those of `before` (both maps of name to box): "" when none.
const moved = (before, now) => Object.keys(before)
  .filter((name) => boxText(before[name]) !== boxText(now[name]))
  .map((name) => `${name} ${boxText(before[name])} -> ${boxText(now[name])}`).join('; ');
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
// What an animation or a later frame still changes has settled: the boxes `measure` gives (a map
// of name to box) stay the same for six frames in a row, at most three seconds. A popup's or a
// dialog's opening animation starts a frame or two after it is added, so a short wait comes first.
const steady = async (measure) => {
  await sleep(100);
  let last = JSON.stringify(measure());
  const end = performance.now() + 3000;
  for (let same = 0; same < 6 && performance.now() < end;) {
    await frame();
    const now = JSON.stringify(measure());
    same = now === last ? same + 1 : 0;
    last = now;
  }
  return measure();
};
// The annotation editor of the image record `name`, opened from its row as a person does: the
// drawer and the editor's settled canvas, or why it did not open.
const openAnnotation = async (name) => {
  await historyKind(0);
  const r = await until(() => row('history', name));
  if (!r) return 'the image record is not in the list';
  press(r);
  if (!await until(() => selected(row('history', name)))) return 'the click did not select';
  key(r.closest('[role=listbox]'), 'Enter');
  const drawer = await until(() => document.querySelector('.ant-drawer-open .drawer-annotation') && document.querySelector('.ant-drawer-open'));
  if (!drawer) return 'the drawer offers no annotation';
  drawer.querySelector('.drawer-annotation button:last-child').click();
  const canvas = await until(() => drawer.querySelector('.annotation-editor canvas'));
  if (!canvas) return 'no annotation canvas';
  await steady(() => ({ canvas: box(canvas) }));
  return { drawer, canvas };
};
// A setter that React sees, as typing does.
const type = (field, text) => {
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, text);
  field.dispatchEvent(new Event('input', { bubbles: true }));
};
// The settings dialog at the group `key`: its pane, or null.
const openSettings = async (key) => {
  if (!document.querySelector('.ant-modal .settings-panel')) {
    document.querySelector('.app-titlebar-tools .anticon-setting')?.closest('button')?.click();
  }
  const item = await until(() => document.querySelector(`.ant-modal .settings-panel nav [role=menuitem][data-menu-id$="-${key}"]`), 15000);
  if (!item) return null;
  item.click();
  return await until(() => document.querySelector('.ant-modal .settings-panel section.settings-pane'));
};
const overlays = () => [...document.querySelectorAll('.ant-drawer-open, .ant-modal-wrap, .ant-popover:not(.ant-popover-hidden)')].filter(shown);
// Closes what is open over the window: its close buttons, then Escape.
const closeAll = async () => {
  for (let i = 0; i < 5 && overlays().length > 0; ++i) {
    for (const close of document.querySelectorAll('.ant-drawer-open .ant-drawer-close, .ant-modal-wrap .ant-modal-close')) {
      if (shown(close)) close.click();
    }
    const target = document.activeElement ?? document.body;
    target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    await until(() => overlays().length === 0, 1500);
  }
  return overlays().length === 0;
};
)JS";

// Both members point at string literals, so a look can be copied and kept without owning anything.
// The same two strings go to apply_look and into the picture names, so a change here also renames
// the pictures.
struct LayoutLook {
  const char* theme;
  // Tests with translated expectations compare this with "zh_CN" and take the English text for
  // every other value, so a look in a third language needs its own branch there, not only a new
  // entry in kLayoutLooks.
  const char* language;
};
// The looks the pictures are taken in.
const LayoutLook kLayoutLooks[] = {{"light", "zh_CN"}, {"dark", "en_US"}};

// All tests of the suite drive one application with one home folder. Records, the chosen kind of
// history, the look and the settings therefore carry over from test to test. Each test applies its
// own look first, uses ids or texts of its own, and leaves no dialog open for the next one.
class WindowLayoutFlowTest : public ::testing::Test {
 protected:
  // Runs once for the suite. A failure is kept in setup_error_ instead of being asserted here, and
  // SetUp turns it into a test failure. The Xvfb error returns before the home folder or the
  // application exists.
  static void SetUpTestSuite() {
    const auto& display = testing::shared_x_display();
    if (!display.error.empty()) {
      setup_error_ = "Xvfb: " + display.error;
      return;
    }
    display_ = display.name;
    // The folder has to exist before the application starts, because the environment handed to the
    // application is built from its path.
    home_ = std::make_unique<testing::ScratchDir>();
    bridge_ = std::make_unique<BridgeSession>(testing::window_env(home_->path(), display_),
                                              std::vector<std::string>{"bridge", "--gui"});
    // The answer is JSON text, so the boolean arrives as the word true. The application's process
    // can be up well before its page has drawn anything, hence a wait of up to 20 seconds instead
    // of the prelude's usual limit.
    if (page("return await until(() => document.querySelector('.app-frame'), 20000) !== null;") != "true") {
      setup_error_ = "the main window's page did not boot";
    }
  }
  // The reverse of the order of creation: the application goes first, so that nothing still works
  // in the folder when the folder goes. Resetting a pointer that was never filled does nothing.
  static void TearDownTestSuite() {
    bridge_.reset();
    home_.reset();
  }
  // ASSERT_EQ is fatal, and gtest skips the test body after a fatal failure in SetUp. The reason
  // for a failed start is then what gets reported, not the first script that finds no page.
  void SetUp() override { ASSERT_EQ(setup_error_, "") << setup_error_; }
  // A test that returns early at an ASSERT leaves its drawer or dialog open over the shared
  // window, where it would be in the way of the next test. closeAll tries five rounds of at most
  // 1.5 seconds each, and its result is not checked here.
  void TearDown() override { page("await closeAll(); return null;"); }

  // The id is raised before use and shared with page(), so no two requests of the suite carry the
  // same one. The answer is JSON text, or text starting with "error: " when the command failed,
  // which callers test for as a prefix.
  static std::string command(const std::string& name, const json::Value& args) {
    return testing::bridge_answer(bridge_->call(++id_, name, args));
  }
  // The prelude is put before each body, so its helpers are declared afresh in every call and
  // nothing a body declares lives on into the next. That is why scripts in one test repeat helpers
  // such as `boxes`. What does carry over is the state of the page itself. A returned string keeps
  // its JSON quotes, so success reads "ok" with the quotes included.
  static std::string page(const std::string& body) {
    return testing::bridge_answer(bridge_->send(testing::page_request(++id_, kLayoutPrelude + body)));
  }
  // Gives "" once the look is in place, otherwise the reason. The last argument is script text
  // that uses the prelude's `tab`, so the page function handed over must be the one that adds the
  // prelude.
  static std::string apply(const LayoutLook& look) {
    return testing::apply_look({command, page}, look.theme, look.language, "tab('history')");
  }
  // Gives for example "-light-zh_CN". It serves both as the trace of a failing loop pass and as
  // the end of a picture's name, so the two looks do not overwrite each other's pictures.
  static std::string suffix(const LayoutLook& look) { return std::string("-") + look.theme + "-" + look.language; }
  // The page is settled before the shot so that a running animation does not end up in the
  // picture. The ASSERT leaves only this helper: a failed picture fails the test, but the caller
  // goes on with its next step.
  static void screenshot(const std::string& name) {
    page(testing::kSettleForScreenshot);
    ASSERT_EQ(testing::shoot_screen(display_, home_->path(), "layout-" + name), "");
  }
  static void create_record(const std::string& id, const std::string& text) {
    // The count of created records is added to the clock so that records made within one
    // millisecond still differ in time and keep their order. Two calls at 1000 with the count at 0
    // get 1001 and 1002.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    json::Object record{{"id", json::Value(id)}, {"timestamp", json::Value(now + ++created_)}, {"result", json::Value(text)}};
    const std::string made =
        command("create_history_record", json::Value(json::Object{{"record", json::Value(std::move(record))}}));
    // rfind with position 0 looks at the start of the text only, so this is a prefix test: npos
    // means that the answer does not begin with "error: ". The same words further inside a
    // record's text do no harm.
    ASSERT_EQ(made.rfind("error: ", 0), std::string::npos) << made;
  }
  // An image record of a plain picture, as a capture makes it; each id's picture its own (an equal
  // picture would be taken as the same capture again).
  static void create_image_record(const std::string& id, std::uint32_t width, std::uint32_t height) {
    // The rows are filled as plain RGB samples, three bytes a pixel, row after row from the top:
    // 320 by 200 gives 192000 bytes. Width, height and colour type have to agree with that count.
    image::fixtures::PngSpec spec;
    spec.width = width;
    spec.height = height;
    spec.color_type = 2;  // RGB
    // Squares of 20 pixels alternate between two light tones. At x=0, y=0 the channels are 200,
    // 240, 200, and at x=20 they are 240, 200, 240. Green and blue never fall below 200, and the
    // id's bytes written afterwards touch red only. The typed-text test relies on this when it
    // counts red pixels, since no pixel of the bare picture can pass for red there.
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c) spec.rows.push_back(static_cast<std::uint8_t>(200 + ((x / 20 + y / 20 + c) % 2) * 40));
    // The id's bytes in the first pixels' red.
    for (std::size_t i = 0; i < id.size() && i < width; ++i) spec.rows[i * 3] = static_cast<std::uint8_t>(id[i]);
    const auto png = image::fixtures::make_png(spec);
    // The picture is stored first because the record below refers to it by the path and the key in
    // this answer.
    auto saved = json::parse(command("save_ocr_image", json::Value(json::Object{
        {"imageBase64", json::Value(base64::encode(std::span<const std::uint8_t>(png.data(), png.size())))},
        {"filename", json::Value(id + ".png")}})));
    // An answer starting with "error: " is not JSON and shows up as "unreadable", while a JSON
    // answer without the key is printed whole. Being fatal, the check also keeps the lines below
    // from using an answer that did not parse.
    ASSERT_TRUE(saved && saved->get("assetFilePk")) << (saved ? json::to_compact(*saved) : "unreadable");
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    json::Object record{{"id", json::Value(id)}, {"timestamp", json::Value(now + ++created_)},
                        {"result", json::Value("Layout flow picture")}, {"imagePath", *saved->get("path")},
                        {"imageAssetFilePk", *saved->get("assetFilePk")}};
    const std::string made =
        command("create_history_record", json::Value(json::Object{{"record", json::Value(std::move(record))}}));
    ASSERT_EQ(made.rfind("error: ", 0), std::string::npos) << made;
  }
  // The application's state lies under "home" inside the scratch folder. Tests write this file
  // directly to choose whether the introduction is still due.
  static fs::path onboarding_file() { return home_->path() / "home" / ".pelkaro" / "onboarding.json"; }

  // Empty means that the application started and its page booted. Written only while the suite is
  // set up.
  static inline std::string setup_error_;
  static inline std::string display_;
  static inline std::unique_ptr<testing::ScratchDir> home_;
  // Owned by the suite and reached through command() and page(), which share id_. Code that talks
  // to it directly has to draw its ids from the same counter.
  static inline std::unique_ptr<BridgeSession> bridge_;
  static inline int id_ = 0;
  // Milliseconds added to the clock for the next record. It only grows during the run, across both
  // kinds of records.
  static inline int created_ = 0;
};

// The introduction: the dialog keeps its height and its buttons keep their places at every step,
// so repeated clicks at one place go Next, Next, … and then Finish.
TEST_F(WindowLayoutFlowTest, TheIntroductionKeepsItsHeightAndItsButtonsAtEveryStep) {
  // The destructor puts back a finished introduction on every way out, a failed ASSERT included.
  // Without it the later tests could start with the introduction lying over the window they need
  // to click in.
  struct ReturningUser {
    fs::path file;
    ~ReturningUser() {
      std::ofstream(file, std::ios::trunc)
          << R"({"completed":true,"roles":[],"tipsEnabled":false,"dismissedTips":[],"copyCount":0})";
    }
  } returning{onboarding_file()};
  for (const LayoutLook& look : kLayoutLooks) {
    SCOPED_TRACE(suffix(look));
    // Written again for each look, because the first pass ends by finishing the introduction and
    // the second needs it unfinished. The temporary stream closes at the end of the statement, so
    // the text is in the file before apply runs.
    std::ofstream(onboarding_file(), std::ios::trunc)
        << R"({"completed":false,"roles":[],"tipsEnabled":false,"dismissedTips":[],"copyCount":0})";
    ASSERT_EQ(apply(look), "");
    // This script only brings the first step to rest for the picture. The back button is found by
    // exclusion, as the shown footer button that is neither the primary one nor a link. Without
    // such a button `box` throws and the answer is not "ok", so the button has to hold its place
    // from the first step on.
    EXPECT_EQ(page(R"JS(
      const dialog = () => [...document.querySelectorAll('.onboarding-dialog .ant-modal')].find(shown) ?? null;
      if (!await until(() => dialog()?.querySelector('.onboarding-step'), 15000)) return 'no introduction';
      const boxes = () => {
        const d = dialog();
        const buttons = [...d.querySelectorAll('.onboarding-footer button')].filter(shown);
        return {
          dialog: box(d),
          primary: box(d.querySelector('.onboarding-footer .ant-btn-primary')),
          back: box(buttons.find((b) => !b.classList.contains('ant-btn-primary') && !b.classList.contains('ant-btn-link'))),
        };
      };
      const first = await steady(boxes);
      return 'ok';
    )JS"), R"("ok")");
    screenshot("introduction-tour" + suffix(look));
    // Four clicks lead from step 1 to step 5, and i=0 is reported as step 2. Every step is
    // compared with the first, not with the one before, so a drift of one pixel a step adds up and
    // shows. The wait for another data-step comes before measuring, otherwise the old step could
    // be measured twice. All steps that moved are collected, so one failure lists the whole
    // pattern.
    EXPECT_EQ(page(R"JS(
      const dialog = () => [...document.querySelectorAll('.onboarding-dialog .ant-modal')].find(shown) ?? null;
      const boxes = () => {
        const d = dialog();
        const buttons = [...d.querySelectorAll('.onboarding-footer button')].filter(shown);
        return {
          dialog: box(d),
          primary: box(d.querySelector('.onboarding-footer .ant-btn-primary')),
          back: box(buttons.find((b) => !b.classList.contains('ant-btn-primary') && !b.classList.contains('ant-btn-link'))),
        };
      };
      const first = await steady(boxes);
      const steps = [];
      for (let i = 0; i < 4; ++i) {
        const before = dialog().querySelector('.onboarding-step').dataset.step;
        dialog().querySelector('.onboarding-footer .ant-btn-primary').click();
        if (!await until(() => dialog().querySelector('.onboarding-step').dataset.step !== before)) return `Next stayed on ${before}`;
        const change = moved(first, await steady(boxes));
        if (change) steps.push(`step ${i + 2}: ${change}`);
      }
      return steps.length === 0 ? 'ok' : steps.join(' | ');
    )JS"), R"("ok")");
    // The dialog now stands at its fifth step, and the next script presses the same primary button
    // once more, this time to finish.
    screenshot("introduction-choices" + suffix(look));
    // Finished with the click at the same place; the stored choices stay as they were.
    EXPECT_EQ(page(R"JS(
      const dialog = () => [...document.querySelectorAll('.onboarding-dialog .ant-modal')].find(shown) ?? null;
      dialog().querySelector('.onboarding-footer .ant-btn-primary').click();
      return await until(() => !dialog(), 10000) ? 'ok' : 'the introduction stayed';
    )JS"), R"("ok")");
  }
}

// AI access: showing the token shows it in the configuration's box without moving the buttons
// under it, and hiding it again moves nothing either.
TEST_F(WindowLayoutFlowTest, ShowingTheTokenMovesNoButton) {
  // The port is one found unused at this moment, so the test does not depend on a fixed port being
  // free on the machine. No folders and no permissions are granted, as the test needs only the
  // configuration text with its token.
  json::Object on{{"enabled", json::Value(true)},
                  {"allowedFolders", json::Value(json::Array{})},
                  {"port", json::Value(static_cast<std::uint64_t>(testing::unused_loopback_port()))},
                  {"permissions", json::Value(json::Object{})}};
  // Access has to be on before the settings are opened, since the script waits for the
  // configuration's box and gives up without it. Once is enough for both looks.
  const std::string configured = command("configure_device_transfer_ai", json::Value(std::move(on)));
  ASSERT_EQ(configured.rfind("error", 0), std::string::npos) << configured;
  for (const LayoutLook& look : kLayoutLooks) {
    SCOPED_TRACE(suffix(look));
    ASSERT_EQ(apply(look), "");
    // The buttons are picked by their place in the document: the first three after the
    // configuration's `pre`, of which index 0 shows and hides the token. They are looked up again
    // on each use, so a redraw that replaces them does no harm. The token counts as shown only
    // when the text has changed and holds 64 hexadecimal digits in a row, so that some other
    // change of the text does not pass.
    EXPECT_EQ(page(R"JS(
      if (!await openSettings('aiAccess')) return 'no AI access group';
      const section = await until(() => document.querySelector('.ant-modal .ai-access-section pre.ai-access-config')?.closest('.ai-access-section'), 10000);
      if (!section) return 'no client configuration shown';
      // The three buttons that follow the configuration: show, copy and reset.
      const buttons = () => { const pre = section.querySelector('pre.ai-access-config');
        return [...section.querySelectorAll('button')].filter((b) => pre.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING).slice(0, 3); };
      const boxes = () => Object.fromEntries(buttons().map((b, i) => [`button ${i + 1}`, box(b)]));
      const before = await steady(boxes);
      const config = () => section.querySelector('pre.ai-access-config').textContent;
      const masked = config();
      buttons()[0].click();
      if (!await until(() => config() !== masked && /[0-9a-f]{64}/.test(config()))) return `the token did not show: ${config()}`;
      const revealed = moved(before, await steady(boxes));
      if (revealed) return `shown: ${revealed}`;
      return 'ok';
    )JS"), R"("ok")");
    screenshot("ai-access-token-shown" + suffix(look));
    // Goes on from what the script before left: the dialog open and the token shown. `before` is
    // therefore measured with the token visible, and the way back is checked on its own. It counts
    // as hidden once no run of 64 hexadecimal digits is left.
    EXPECT_EQ(page(R"JS(
      const section = document.querySelector('.ant-modal .ai-access-section');
      // The three buttons that follow the configuration: show, copy and reset.
      const buttons = () => { const pre = section.querySelector('pre.ai-access-config');
        return [...section.querySelectorAll('button')].filter((b) => pre.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING).slice(0, 3); };
      const boxes = () => Object.fromEntries(buttons().map((b, i) => [`button ${i + 1}`, box(b)]));
      const before = await steady(boxes);
      buttons()[0].click();
      if (!await until(() => !/[0-9a-f]{64}/.test(section.querySelector('pre.ai-access-config').textContent))) return 'the token stayed';
      const hidden = moved(before, await steady(boxes));
      return hidden ? `hidden: ${hidden}` : 'ok';
    )JS"), R"("ok")");
  }
  // The application is shared with the tests that follow, so access is switched off again instead
  // of staying on for the rest of the suite.
  json::Object off{{"enabled", json::Value(false)}, {"allowedFolders", json::Value(json::Array{})}};
  EXPECT_EQ(command("configure_device_transfer_ai", json::Value(std::move(off))).rfind("error", 0), std::string::npos);
}

// The settings' groups are named whole in the column that lists them, in both languages.
TEST_F(WindowLayoutFlowTest, TheSettingsColumnFitsItsGroupNames) {
  for (const LayoutLook& look : kLayoutLooks) {
    SCOPED_TRACE(suffix(look));
    ASSERT_EQ(apply(look), "");
    // scrollWidth and clientWidth are whole numbers, so one pixel of difference may be mere
    // rounding: a name needing 101 in a width of 100 passes, one needing 102 counts as cut. The
    // second condition catches a title that is not cut itself but runs past the column's right
    // edge. The failure lists the names concerned.
    EXPECT_EQ(page(R"JS(
      if (!await openSettings('general')) return 'no settings';
      const nav = document.querySelector('.ant-modal .settings-panel nav');
      await steady(() => ({ nav: box(nav) }));
      const cut = [...nav.querySelectorAll('[role=menuitem]')].filter((item) => {
        const title = item.querySelector('.ant-menu-title-content') ?? item;
        return title.scrollWidth > title.clientWidth + 1 || title.getBoundingClientRect().right > nav.getBoundingClientRect().right;
      }).map((item) => item.textContent);
      return cut.length === 0 ? 'ok' : `cut: ${cut.join(', ')}`;
    )JS"), R"("ok")");
    screenshot("settings-groups" + suffix(look));
  }
}

// The record drawer's notice of a copy floats where it covers none of the drawer's fields.
TEST_F(WindowLayoutFlowTest, TheCopyNoticeCoversNoField) {
  // A text snippet: its drawer's side starts with its note.
  const std::string saved = command("save_text_snippet", testing::object({{"content", json::Value("Layout flow copied text")}}));
  // The snippet is saved once and serves both looks. Its id is not kept, so the script finds the
  // row by its text, which must stay the same in both places.
  ASSERT_EQ(saved.rfind("error", 0), std::string::npos) << saved;
  for (const LayoutLook& look : kLayoutLooks) {
    SCOPED_TRACE(suffix(look));
    ASSERT_EQ(apply(look), "");
    // The lookup leaves out hidden panes, because the lists of the other kinds may still be in the
    // document. Each field's name gets its number, so two fields with the same label do not
    // overwrite each other in the map. The notice is measured along with the fields so that
    // `steady` also waits for its opening animation. Boxes that merely touch do not overlap: a
    // notice ending at 300 does not cover a field starting at 300.
    EXPECT_EQ(page(R"JS(
      if (!await historyKind(1)) return 'no kinds to choose in the history';
      const snippet = () => [...panel('history').querySelectorAll('.history-pane:not([hidden]) [data-record-id]')]
        .find((x) => x.textContent.includes('Layout flow copied text')) ?? null;
      const r = await until(snippet);
      if (!r) return 'the snippet is not in the list';
      press(r);
      if (!await until(() => selected(snippet()))) return 'the click did not select';
      key(r.closest('[role=listbox]'), 'Enter');
      const drawer = await until(() => document.querySelector('.ant-drawer-open .drawer-note') && document.querySelector('.ant-drawer-open'));
      if (!drawer) return 'the drawer did not open with its note';
      // The fields and buttons a person aims at; the notice's own are not among them.
      const fields = () => [...drawer.querySelectorAll('textarea, input, .drawer-note, .ant-drawer-extra button')]
        .filter((f) => shown(f) && !f.closest('.inline-notice'));
      const boxes = () => Object.fromEntries(fields().map((f, i) => [`${f.getAttribute('aria-label') ?? f.className} ${i + 1}`, box(f)]));
      const before = await steady(boxes);
      drawer.querySelector('.drawer-nav .anticon-more')?.closest('button')?.click();
      const item = await until(() => [...document.querySelectorAll('.ant-dropdown:not(.ant-dropdown-hidden) [role=menuitem]')].find((i) => shown(i) && i.dataset.menuId?.endsWith('copy-text')));
      if (!item) return 'no Copy text in the menu';
      item.click();
      const notice = await until(() => [...drawer.querySelectorAll('.inline-notice')].find(shown));
      if (!notice) return 'no notice of the copy';
      const after = await steady(() => ({ ...boxes(), notice: box(notice) }));
      const covered = Object.entries(after).filter(([name, b]) => name !== 'notice' && overlap(b, after.notice)).map(([name]) => name);
      if (covered.length > 0) return `the notice ${boxText(after.notice)} covers ${covered.join(', ')}`;
      delete after.notice;
      const change = moved(before, after);
      return change ? `moved: ${change}` : 'ok';
    )JS"), R"("ok")");
    screenshot("drawer-copied" + suffix(look));
  }
}

// The annotation editor's notice of a save floats over the editor: the picture stays where it was.
TEST_F(WindowLayoutFlowTest, TheAnnotationSavedNoticeMovesNoPicture) {
  // Both looks draw on this one record. The save button is waited for after each stroke, so the
  // second look needs a stroke of its own whatever the first one saved.
  create_image_record("layout-annotate", 320, 200);
  for (const LayoutLook& look : kLayoutLooks) {
    SCOPED_TRACE(suffix(look));
    ASSERT_EQ(apply(look), "");
    // The stroke is given in parts of the canvas box, so it does not depend on the size at which
    // the picture is shown: with the box at left 100 and 320 wide, it runs from x 164 to x 292.
    // The pauses give the page time to handle each event, and all three carry the same pointerId
    // so that they read as one stroke. The notice may lie over the picture, which is the point of
    // floating, but not over the tools.
    EXPECT_EQ(page(R"JS(
      const opened = await openAnnotation('layout-annotate');
      if (typeof opened === 'string') return opened;
      const { drawer, canvas } = opened;
      const at = (fx, fy) => {
        const b = canvas.getBoundingClientRect();
        return { bubbles: true, cancelable: true, button: 0, pointerId: 1, isPrimary: true, clientX: b.left + b.width * fx, clientY: b.top + b.height * fy };
      };
      canvas.dispatchEvent(new PointerEvent('pointerdown', at(0.2, 0.2)));
      await sleep(50);
      canvas.dispatchEvent(new PointerEvent('pointermove', at(0.6, 0.6)));
      await sleep(50);
      canvas.dispatchEvent(new PointerEvent('pointerup', at(0.6, 0.6)));
      const save = await until(() => { const b = drawer.querySelector('.annotation-toolbar .ant-btn-primary'); return b && !b.disabled ? b : null; });
      if (!save) return 'no enabled save after drawing';
      const boxes = () => ({ canvas: box(canvas), toolbar: box(drawer.querySelector('.annotation-toolbar')) });
      const before = await steady(boxes);
      save.click();
      const notice = await until(() => [...drawer.querySelectorAll('.annotation-editor [role=status], .annotation-editor .ant-alert')].find(shown));
      if (!notice) return 'the save was not confirmed';
      const after = await steady(() => ({ ...boxes(), notice: box(notice) }));
      const change = moved(before, after);
      if (change) return `moved: ${change}`;
      return overlap(after.notice, after.toolbar) ? `the notice ${boxText(after.notice)} covers the tools` : 'ok';
    )JS"), R"("ok")");
    screenshot("annotation-saved" + suffix(look));
  }
}

// The PDF project's side: the searchable format's resolution field moves none of the fields below
// it, and the question before replacing everything keeps off the search field and the window's
// edges.
TEST_F(WindowLayoutFlowTest, ThePdfSideMovesNothingAndItsQuestionCoversNoField) {
  // Both pages contain the word "Layout", which the second script types into the find field.
  // Without a match in the text, waiting for an enabled Replace all would lead nowhere, so the
  // words here and there belong together.
  fx::Document doc;
  for (int i = 0; i < 2; ++i) {
    fx::Page p;
    p.lines = {"Layout page " + std::to_string(i + 1)};
    doc.pages.push_back(p);
  }
  const fs::path pdf = home_->path() / "layout.pdf";
  fx::write_pdf(pdf, doc);
  // The answer is checked before its id is read. The id then links the project's row in the list
  // to the open project in the scripts.
  auto opened = json::parse(command("pdf_open", testing::object({{"path", json::Value(pdf.string())}})));
  ASSERT_TRUE(opened && opened->get("project_id")) << "pdf_open failed";
  const std::string id = opened->get("project_id")->as_string();
  // A piece of script to be put before another body: a failure returns its reason at once, while
  // success falls through to what follows. to_compact turns the id into a quoted script literal,
  // so whatever characters it holds cannot break the script.
  const std::string open_project = "const id = " + json::to_compact(json::Value(id)) + ";" + R"JS(
    document.querySelector('[data-browse-mode="pdf"]').click();
    const projectRow = await until(() => document.querySelector(`li.pdf-project-row[data-project-id="${id}"]`), 20000);
    if (!projectRow) return 'no project row';
    projectRow.querySelector('.pdf-project-open').click();
    if (!await until(() => document.querySelector(`.pdf-project[data-project-id="${id}"] .pdf-side`), 20000)) return 'the project did not open';
  )JS";
  for (const LayoutLook& look : kLayoutLooks) {
    SCOPED_TRACE(suffix(look));
    ASSERT_EQ(apply(look), "");
    // The plain text format is chosen first, so that `before` is measured without the resolution
    // field whatever was chosen earlier. The field may be in the document while hidden, which is
    // why it counts only once it is shown. Fields that keep their places could still be covered by
    // the new one, so overlapping is checked separately.
    EXPECT_EQ(page(open_project + R"JS(
      document.querySelector('button.pdf-side-tab[data-tab="export"]').click();
      const text = await until(() => document.querySelector('.pdf-export-format input[value="pdf_text"]'));
      if (!text) return 'no export form';
      text.click();
      if (!await until(() => document.querySelector('.pdf-export-title'))) return 'the PDF form shows no title field';
      const below = () => ({
        title: box(document.querySelector('.pdf-export-title')),
        path: box(document.querySelector('.pdf-export-path')),
        choose: box(document.querySelector('.pdf-export-choose')),
        start: box(document.querySelector('.pdf-export-start')),
      });
      const before = await steady(below);
      document.querySelector('.pdf-export-format input[value="pdf_searchable"]').click();
      const dpi = await until(() => { const f = document.querySelector('.pdf-export-dpi'); return shown(f) ? f : null; });
      if (!dpi) return 'the searchable format shows no resolution field';
      const after = await steady(below);
      const change = moved(before, after);
      if (change) return `searchable: ${change}`;
      const fields = Object.entries(after).filter(([, b]) => overlap(b, box(dpi))).map(([name]) => name);
      return fields.length === 0 ? 'ok' : `the resolution field lies over ${fields.join(', ')}`;
    )JS"), R"("ok")");
    screenshot("pdf-export-searchable" + suffix(look));
    // The script stops at the question, so no text is replaced and the second look finds the same
    // words. `margin` is the smallest distance to the four window edges: in a window 1000 wide, a
    // question at left 700 and 290 wide leaves 10 on the right and passes, while 295 wide leaves 5
    // and fails.
    EXPECT_EQ(page(R"JS(
      document.querySelector('.pdf-export-format input[value="pdf_text"]').click();
      document.querySelector('button.pdf-side-tab[data-tab="find"]').click();
      const input = await until(() => document.querySelector('.pdf-find-input'));
      if (!input) return 'no find field';
      type(input, 'Layout');
      const replace = await until(() => { const b = document.querySelector('.pdf-replace-all'); return b && !b.disabled ? b : null; });
      if (!replace) return 'Replace all stays disabled';
      replace.click();
      const confirm = await until(() => document.querySelector('.pdf-replace-confirm'));
      if (!confirm) return 'no question before replacing';
      const question = confirm.closest('.ant-popover');
      const { q } = await steady(() => ({ q: box(question) }));
      const covered = [['the find field', input], ['the replacement field', document.querySelector('.pdf-replace-input')]]
        .filter(([, el]) => overlap(q, box(el))).map(([name]) => name);
      if (covered.length > 0) return `the question ${boxText(q)} covers ${covered.join(' and ')}`;
      const margin = Math.min(q.left, q.top, innerWidth - (q.left + q.width), innerHeight - (q.top + q.height));
      return margin >= 8 ? 'ok' : `the question ${boxText(q)} is ${margin} px from the window's edge`;
    )JS"), R"("ok")");
    screenshot("pdf-replace-question" + suffix(look));
    // Takes the question back and leaves the project, so that the next look can open it from its
    // row again. Every step tolerates a missing element, because the check before may have failed
    // without a question on the screen.
    page(R"JS(
      document.querySelector('.pdf-replace-cancel')?.click();
      await until(() => !document.querySelector('.ant-popover:not(.ant-popover-hidden) .pdf-replace-confirm'), 2000);
      document.querySelector('.pdf-back')?.click();
      return null;
    )JS");
  }
}

// A notice raised while the window speaks Chinese speaks English once the person switches the
// window to English in the settings, with its undo.
TEST_F(WindowLayoutFlowTest, ANoticeSpeaksTheLanguageTheWindowSwitchedTo) {
  create_record("layout-notice", "Layout flow notice record");
  // This test needs the Chinese look, which is the first entry of kLayoutLooks. The text expected
  // below is Chinese, and the second script finds the language field by its Chinese label.
  ASSERT_EQ(apply(kLayoutLooks[0]), "");
  // textContent joins the message and the undo button without a space, hence the expected text
  // running on into "撤销". React derives its enter handlers from mouseover events that bubble up,
  // so a mouseover coming from outside the notice is dispatched, not a mouseenter.
  EXPECT_EQ(page(R"JS(
    await historyKind(0);
    const r = await until(() => row('history', 'layout-notice'));
    if (!r) return 'the record is not in the list';
    press(r);
    if (!await until(() => selected(row('history', 'layout-notice')))) return 'the click did not select';
    const remove = panel('history').querySelector('.history-pane:not([hidden]) .history-toolbar .anticon-delete')?.closest('button');
    if (!remove) return 'no delete in the toolbar';
    remove.click();
    const notice = await until(() => [...panel('history').querySelectorAll('.inline-notice')].find(shown));
    if (!notice) return 'no notice of the deletion';
    // Held as a person pointing at it does, while the settings are changed.
    notice.dispatchEvent(new MouseEvent('mouseover', { bubbles: true, relatedTarget: document.body }));
    return notice.textContent;
  )JS"), R"("已删除 1 条记录撤销")");
  screenshot("notice-before-switch-light-zh_CN");
  // No second deletion takes place, so an English text can only come from the notice already on
  // the screen. The list of languages is opened with mousedown, as a click alone does not open
  // this kind of select. The page's lang attribute tells when the switch has happened; reading the
  // notice earlier could still give the Chinese words. Afterwards the application stays in
  // English, and the next test sets its own look.
  EXPECT_EQ(page(R"JS(
    const pane = await openSettings('general');
    if (!pane) return 'no settings';
    const select = await until(() => pane.querySelector('[role=combobox][aria-label="界面语言"]')?.closest('.ant-select'));
    if (!select) return 'no language field';
    select.querySelector('.ant-select-selector, .ant-select-content, [role=combobox]').dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }));
    const english = await until(() => [...document.querySelectorAll('.ant-select-dropdown:not(.ant-select-dropdown-hidden) .ant-select-item-option')].find((o) => o.textContent.startsWith('English')));
    if (!english) return 'English is not offered';
    english.click();
    const save = await until(() => { const b = document.querySelector('.ant-modal .settings-save'); return b && !b.disabled ? b : null; });
    if (!save) return 'Save stays disabled';
    save.click();
    if (!await until(() => document.documentElement.lang.startsWith('en'), 10000)) return 'the window did not switch to English';
    if (!await closeAll()) return 'the settings stayed open';
    const notice = [...panel('history').querySelectorAll('.inline-notice')].find(shown);
    return notice ? notice.textContent : 'the notice went';
  )JS"), R"("1 record deletedUndo")");
  screenshot("notice-after-switch-light-en_US");
}

// The question before deleting a snippet names the row whose own delete button was pressed, while
// another row is selected.
TEST_F(WindowLayoutFlowTest, TheDeleteQuestionNamesTheRowWhoseButtonWasPressed) {
  // The first text is the row to be selected, the second the row whose button is pressed. The
  // question is never confirmed, so both rows are still there for the second look.
  for (const char* text : {"Layout flow selected snippet", "Layout flow quarterly figures"}) {
    const std::string saved = command("save_text_snippet", testing::object({{"content", json::Value(text)}}));
    ASSERT_EQ(saved.rfind("error", 0), std::string::npos) << saved;
  }
  for (const LayoutLook& look : kLayoutLooks) {
    SCOPED_TRACE(suffix(look));
    ASSERT_EQ(apply(look), "");
    // Only the second snippet is named here. Had the question taken the selected row, it would
    // name the first one and the comparison would fail.
    const std::string expected = std::string(look.language) == "zh_CN"
                                     ? "将删除这条记录：“Layout flow quarterly figures”。此操作无法撤销。"
                                     : "This record will be deleted: “Layout flow quarterly figures”. This cannot be undone.";
    // The selection is confirmed before the other row's button is pressed, otherwise the test
    // could pass with nothing selected. The label must be the whole word in either language, so a
    // longer label that only contains it is not pressed. Reasons for failure come back in place of
    // the question's text. to_compact gives the expected text the same quotes as the page's JSON
    // answer.
    EXPECT_EQ(page(R"JS(
      if (!await historyKind(1)) return 'no kinds to choose in the history';
      const snippet = (words) => [...panel('history').querySelectorAll('.history-pane:not([hidden]) [data-record-id]')]
        .find((x) => x.textContent.includes(words)) ?? null;
      const chosen = await until(() => snippet('Layout flow selected snippet'));
      const other = await until(() => snippet('Layout flow quarterly figures'));
      if (!chosen || !other) return 'the snippets are not in the list';
      press(chosen);
      if (!await until(() => selected(snippet('Layout flow selected snippet')))) return 'the click did not select';
      [...other.querySelectorAll('button.record-action')].find((x) => /^(删除|Delete)$/.test(x.getAttribute('aria-label') ?? ''))?.click();
      const body = await until(() => [...document.querySelectorAll('.ant-modal-wrap')].filter(shown).map((w) => w.querySelector('.ant-modal-body')).find((b) => b));
      return body ? body.textContent : 'no question';
    )JS"), json::to_compact(json::Value(expected)));
    screenshot("delete-question" + suffix(look));
  }
}

// The General group's two switches for hints say what each shows, and the day the mirror starts
// from is written and chosen in the window's language.
TEST_F(WindowLayoutFlowTest, TheSettingsSayWhatTheirSwitchesShowAndWriteDaysAsTheWindowDoes) {
  for (const LayoutLook& look : kLayoutLooks) {
    SCOPED_TRACE(suffix(look));
    ASSERT_EQ(apply(look), "");
    const bool zh = std::string(look.language) == "zh_CN";
    // Waits for more than three switches, so the group is not read while half built. The labels
    // are filtered by words, and "Show tooltips" matches through "tip". The whole list is compared
    // in document order, so a further switch whose label holds one of these words has to be added
    // to the expected text.
    EXPECT_EQ(page(R"JS(
      const pane = await openSettings('general');
      if (!pane) return 'no settings';
      await until(() => pane.querySelectorAll('[role=switch]').length > 3);
      await steady(() => ({ pane: box(pane) }));
      return [...pane.querySelectorAll('[role=switch]')].map((s) => s.getAttribute('aria-label')).filter((n) => /提示|说明|tip/i.test(n ?? ''));
    )JS"), zh ? R"(["鼠标悬停时显示按钮说明","在工具栏和面板中显示使用提示"])" : R"(["Show tooltips","Show tips on toolbars and panels"])");
    screenshot("settings-general" + suffix(look));
    // The language is passed in as a constant put before the script. The switch for earlier
    // records is pressed only when it is off, since the first look may have left it on and a
    // second press would turn it off; the day field is then awaited until enabled. A field of type
    // "date" is refused because the system would write it, not the window. The header must show a
    // year such as 2024年 in Chinese, or a month such as Jan in English. The calendar is opened
    // again at the end for the picture.
    EXPECT_EQ(page(std::string("const ZH = ") + (zh ? "true" : "false") + ";" + R"JS(
      const pane = await openSettings('markdownMirror');
      if (!pane) return 'no mirror group';
      const history = await until(() => pane.querySelector('[role=switch][aria-label="' + (ZH ? '包括启用之前的记录' : 'Include records from before the mirror was on') + '"]'));
      if (!history) return 'no history switch';
      if (history.getAttribute('aria-checked') !== 'true') history.click();
      const field = await until(() => { const f = pane.querySelector('.mirror-section .ant-picker input'); return f && !f.disabled ? f : null; });
      if (!field) return 'no day field';
      if (field.type === 'date') return 'the system date field';
      field.closest('.ant-picker').dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }));
      field.click();
      field.focus();
      const today = await until(() => document.querySelector('.ant-picker-dropdown:not(.ant-picker-dropdown-hidden) .ant-picker-cell-today'));
      if (!today) return 'no calendar';
      const header = today.closest('.ant-picker-dropdown').querySelector('.ant-picker-header').textContent;
      if (ZH ? !/\d{4}年/.test(header) : !/[A-Z][a-z]{2}/.test(header)) return `the calendar's header says ${header}`;
      today.querySelector('.ant-picker-cell-inner').click();
      if (!await until(() => /^\d{4}-\d{2}-\d{2}$/.test(field.value))) return `the field shows ${field.value}`;
      field.closest('.ant-picker').dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }));
      field.click();
      await until(() => document.querySelector('.ant-picker-dropdown:not(.ant-picker-dropdown-hidden)'));
      return 'ok';
    )JS"), R"("ok")");
    screenshot("settings-mirror-day" + suffix(look));
  }
}

// A text typed by the picture's right edge is drawn inside the picture: its line breaks where the
// picture ends instead of being cut there.
TEST_F(WindowLayoutFlowTest, ATypedTextStaysInsideThePicture) {
  // The width of 320 is repeated in the script, which divides by it to get the scale of the shown
  // picture. Change both together.
  create_image_record("layout-text", 320, 200);
  for (const LayoutLook& look : kLayoutLooks) {
    SCOPED_TRACE(suffix(look));
    ASSERT_EQ(apply(look), "");
    // Shown at 320 wide, the text starts at 0.55 × 320 − 10 = 166, so it has to be wider than 154
    // to need a second line; if it is not, the script says so instead of passing. The pixels read
    // form a band across the whole width, from 0.3 × 200 + 10 = 70 down to 94. `ratio` turns page
    // pixels into canvas pixels: at 2 the band starts at row 140 and is 48 high. More than 20 red
    // pixels are asked for, so a few stray ones do not count as a line.
    EXPECT_EQ(page(R"JS(
      const opened = await openAnnotation('layout-text');
      if (typeof opened === 'string') return opened;
      const { drawer, canvas } = opened;
      // The Text tool: the seventh of the tools.
      drawer.querySelectorAll('.annotation-toolbar .ant-segmented-item')[6].click();
      const b = canvas.getBoundingClientRect();
      const at = { bubbles: true, cancelable: true, button: 0, pointerId: 1, isPrimary: true, clientX: b.left + b.width * 0.55, clientY: b.top + b.height * 0.3 };
      canvas.dispatchEvent(new PointerEvent('pointerdown', at));
      const input = await until(() => drawer.querySelector('textarea.annotation-text-input'));
      if (!input) return 'no text box';
      const words = 'Total amount due today';
      type(input, words);
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
      if (!await until(() => !drawer.querySelector('textarea.annotation-text-input'))) return 'the text was not placed';
      await frame();
      // One line of it would pass the picture's right edge; drawn inside, a second line shows under
      // the first, in the tool's red.
      const ctx = canvas.getContext('2d');
      const ratio = canvas.width / b.width;
      const measure = document.createElement('canvas').getContext('2d');
      measure.font = '24px sans-serif';
      const left = (0.55 * b.width) - 10;
      if (left + measure.measureText(words).width * (b.width / 320) <= b.width) return 'the text fits on one line: no test';
      const band = ctx.getImageData(0, Math.round((0.3 * b.height + 10) * ratio), canvas.width, Math.round(24 * ratio)).data;
      let red = 0;
      for (let i = 0; i < band.length; i += 4) if (band[i] > 180 && band[i + 1] < 120 && band[i + 2] < 120) red += 1;
      return red > 20 ? 'ok' : `no second line (${red} red pixels under the first)`;
    )JS"), R"("ok")");
    screenshot("annotation-text-inside" + suffix(look));
  }
}

// The question before quitting names what the window holds: a note typed in a record's drawer and
// not saved. The dialog is the system's own, outside the page: it is looked at in the pictures,
// each look in an application of its own, ended without an answer.
TEST(QuitQuestionFlowTest, TheQuestionNamesTheWorkTheWindowHolds) {
  const auto& display = testing::shared_x_display();
  // This test stands outside the fixture, so it checks the display itself. Both applications share
  // that display but run one after the other.
  ASSERT_EQ(display.error, "") << "Xvfb: " << display.error;
  for (const LayoutLook& look : kLayoutLooks) {
    const std::string name = std::string(look.theme) + "-" + look.language;
    SCOPED_TRACE(name);
    // Declared before the application and so destroyed after it. A fresh folder for each look
    // keeps the first application's record and note out of the second one.
    testing::ScratchDir home;
    BridgeSession bridge(testing::window_env(home.path(), display.name), {"bridge", "--gui"});
    int id = 0;
    // These two do the work of the fixture's functions of the same name, on this pass's own
    // application. They share `id` by reference, and so does the quit request further down, so
    // each request gets a new number.
    const auto command = [&](const std::string& cmd, const json::Value& args) { return testing::bridge_answer(bridge.call(++id, cmd, args)); };
    const auto page = [&](const std::string& body) {
      return testing::bridge_answer(bridge.send(testing::page_request(++id, kLayoutPrelude + body)));
    };
    ASSERT_EQ(page("return await until(() => document.querySelector('.app-frame'), 20000) !== null;"), "true");
    ASSERT_EQ(testing::apply_look({command, page}, look.theme, look.language, "tab('history')"), "");
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    json::Object record{{"id", json::Value("layout-quit")}, {"timestamp", json::Value(now)}, {"result", json::Value("Layout flow quit record")}};
    ASSERT_EQ(command("create_history_record", json::Value(json::Object{{"record", json::Value(std::move(record))}})).rfind("error: ", 0),
              std::string::npos);
    // The note is typed but not saved, which is the work the question has to name. `steady` lets
    // the drawer come to rest, so that the picture shows it fully open behind the question.
    ASSERT_EQ(page(R"JS(
      await historyKind(0);
      const r = await until(() => row('history', 'layout-quit'));
      if (!r) return 'the record is not in the list';
      press(r);
      if (!await until(() => selected(row('history', 'layout-quit')))) return 'the click did not select';
      key(r.closest('[role=listbox]'), 'Enter');
      const note = await until(() => document.querySelector('.ant-drawer-open .drawer-note textarea'));
      if (!note) return 'the drawer shows no note';
      type(note, 'A note not saved yet');
      await steady(() => ({ note: box(note) }));
      return 'ok';
    )JS"), R"("ok")");
    // Taken before the request to quit: the question is recognised only by the description of the
    // windows differing from this one. Taken later, it might already include the question, and no
    // change would be seen.
    const std::string before = testing::describe_mapped_windows(display.name);
    json::Object quit{{"id", json::Value(++id)}, {"menu", json::Value("macos-app-quit")}};
    // The request is answered with null without waiting for the person's answer, so the question
    // has to be looked for on the screen afterwards.
    EXPECT_EQ(testing::bridge_answer(bridge.send(json::Value(std::move(quit)))), "null");
    // The page answers busy; the guard puts its question up.
    bool asked = false;
    // Looks every 50 milliseconds and stops at the first change, after 100 rounds or about 5
    // seconds at the latest.
    for (int i = 0; i < 100 && !asked; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      asked = testing::describe_mapped_windows(display.name) != before;
    }
    EXPECT_TRUE(asked) << "no question on the screen:\n" << testing::describe_mapped_windows(display.name);
    // A window can be mapped before its content is painted, so the picture waits a little longer
    // than the detection.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(testing::shoot_screen(display.name, home.path(), "layout-quit-question-" + name), "");
    // SIGKILL cannot be caught, so the open question cannot hold the process back, and nobody has
    // to answer it. The kill comes before finish for that reason.
    bridge.kill(SIGKILL);
    bridge.finish();
  }
}

}  // namespace
}  // namespace tova
