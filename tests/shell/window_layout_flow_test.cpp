// Nothing moves under the pointer, and what the window says fits where it is shown: the real page
// in the real web engine under Xvfb, driven through one `tovaline bridge --gui`. Each case measures
// the boxes of what a person aims at before and after the change that used to move them (a step of
// the introduction, a shown token, a format chosen, a notice raised), in the light Chinese and the
// dark English look, and takes a picture of each for a person to look at (the suite's scratch
// folder and /tmp/ui-shots/, names starting with "layout-").
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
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

struct LayoutLook {
  const char* theme;
  const char* language;
};
// The looks the pictures are taken in.
const LayoutLook kLayoutLooks[] = {{"light", "zh_CN"}, {"dark", "en_US"}};

class WindowLayoutFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& display = testing::shared_x_display();
    if (!display.error.empty()) {
      setup_error_ = "Xvfb: " + display.error;
      return;
    }
    display_ = display.name;
    home_ = std::make_unique<testing::ScratchDir>();
    bridge_ = std::make_unique<BridgeSession>(testing::window_env(home_->path(), display_),
                                              std::vector<std::string>{"bridge", "--gui"});
    if (page("return await until(() => document.querySelector('.app-frame'), 20000) !== null;") != "true") {
      setup_error_ = "the main window's page did not boot";
    }
  }
  static void TearDownTestSuite() {
    bridge_.reset();
    home_.reset();
  }
  void SetUp() override { ASSERT_EQ(setup_error_, "") << setup_error_; }
  void TearDown() override { page("await closeAll(); return null;"); }

  static std::string command(const std::string& name, const json::Value& args) {
    return testing::bridge_answer(bridge_->call(++id_, name, args));
  }
  static std::string page(const std::string& body) {
    return testing::bridge_answer(bridge_->send(testing::page_request(++id_, kLayoutPrelude + body)));
  }
  static std::string apply(const LayoutLook& look) {
    return testing::apply_look({command, page}, look.theme, look.language, "tab('history')");
  }
  static std::string suffix(const LayoutLook& look) { return std::string("-") + look.theme + "-" + look.language; }
  static void screenshot(const std::string& name) {
    page(testing::kSettleForScreenshot);
    ASSERT_EQ(testing::shoot_screen(display_, home_->path(), "layout-" + name), "");
  }
  static void create_record(const std::string& id, const std::string& text) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    json::Object record{{"id", json::Value(id)}, {"timestamp", json::Value(now + ++created_)}, {"result", json::Value(text)}};
    const std::string made =
        command("create_history_record", json::Value(json::Object{{"record", json::Value(std::move(record))}}));
    ASSERT_EQ(made.rfind("error: ", 0), std::string::npos) << made;
  }
  // An image record of a plain picture, as a capture makes it.
  static void create_image_record(const std::string& id, std::uint32_t width, std::uint32_t height) {
    image::fixtures::PngSpec spec;
    spec.width = width;
    spec.height = height;
    spec.color_type = 2;  // RGB
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c) spec.rows.push_back(static_cast<std::uint8_t>(200 + ((x / 20 + y / 20 + c) % 2) * 40));
    const auto png = image::fixtures::make_png(spec);
    auto saved = json::parse(command("save_ocr_image", json::Value(json::Object{
        {"imageBase64", json::Value(base64::encode(std::span<const std::uint8_t>(png.data(), png.size())))},
        {"filename", json::Value(id + ".png")}})));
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
  static fs::path onboarding_file() { return home_->path() / "home" / ".pelkaro" / "onboarding.json"; }

  static inline std::string setup_error_;
  static inline std::string display_;
  static inline std::unique_ptr<testing::ScratchDir> home_;
  static inline std::unique_ptr<BridgeSession> bridge_;
  static inline int id_ = 0;
  static inline int created_ = 0;
};

// The introduction: the dialog keeps its height and its buttons keep their places at every step,
// so repeated clicks at one place go Next, Next, … and then Finish.
TEST_F(WindowLayoutFlowTest, TheIntroductionKeepsItsHeightAndItsButtonsAtEveryStep) {
  struct ReturningUser {
    fs::path file;
    ~ReturningUser() {
      std::ofstream(file, std::ios::trunc)
          << R"({"completed":true,"roles":[],"tipsEnabled":false,"dismissedTips":[],"copyCount":0})";
    }
  } returning{onboarding_file()};
  for (const LayoutLook& look : kLayoutLooks) {
    SCOPED_TRACE(suffix(look));
    std::ofstream(onboarding_file(), std::ios::trunc)
        << R"({"completed":false,"roles":[],"tipsEnabled":false,"dismissedTips":[],"copyCount":0})";
    ASSERT_EQ(apply(look), "");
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
  json::Object on{{"enabled", json::Value(true)},
                  {"allowedFolders", json::Value(json::Array{})},
                  {"port", json::Value(static_cast<std::uint64_t>(testing::unused_loopback_port()))},
                  {"permissions", json::Value(json::Object{})}};
  const std::string configured = command("configure_device_transfer_ai", json::Value(std::move(on)));
  ASSERT_EQ(configured.rfind("error", 0), std::string::npos) << configured;
  for (const LayoutLook& look : kLayoutLooks) {
    SCOPED_TRACE(suffix(look));
    ASSERT_EQ(apply(look), "");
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
  json::Object off{{"enabled", json::Value(false)}, {"allowedFolders", json::Value(json::Array{})}};
  EXPECT_EQ(command("configure_device_transfer_ai", json::Value(std::move(off))).rfind("error", 0), std::string::npos);
}

// The settings' groups are named whole in the column that lists them, in both languages.
TEST_F(WindowLayoutFlowTest, TheSettingsColumnFitsItsGroupNames) {
  for (const LayoutLook& look : kLayoutLooks) {
    SCOPED_TRACE(suffix(look));
    ASSERT_EQ(apply(look), "");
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
  ASSERT_EQ(saved.rfind("error", 0), std::string::npos) << saved;
  for (const LayoutLook& look : kLayoutLooks) {
    SCOPED_TRACE(suffix(look));
    ASSERT_EQ(apply(look), "");
    EXPECT_EQ(page(R"JS(
      tab('history').click();
      const kinds = await until(() => { const all = panel('history')?.querySelectorAll('.history-kinds .ant-segmented-item'); return all?.length === 3 ? all : null; });
      if (!kinds) return 'no kinds to choose in the history';
      kinds[1].click();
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
  create_image_record("layout-annotate", 320, 200);
  for (const LayoutLook& look : kLayoutLooks) {
    SCOPED_TRACE(suffix(look));
    ASSERT_EQ(apply(look), "");
    EXPECT_EQ(page(R"JS(
      tab('history').click();
      const r = await until(() => row('history', 'layout-annotate'));
      if (!r) return 'the image record is not in the list';
      press(r);
      if (!await until(() => selected(row('history', 'layout-annotate')))) return 'the click did not select';
      key(r.closest('[role=listbox]'), 'Enter');
      const drawer = await until(() => document.querySelector('.ant-drawer-open .drawer-annotation') && document.querySelector('.ant-drawer-open'));
      if (!drawer) return 'the drawer offers no annotation';
      const open = drawer.querySelector('.drawer-annotation button:last-child');
      open.click();
      const canvas = await until(() => drawer.querySelector('.annotation-editor canvas'));
      if (!canvas) return 'no annotation canvas';
      await steady(() => ({ canvas: box(canvas) }));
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
  fx::Document doc;
  for (int i = 0; i < 2; ++i) {
    fx::Page p;
    p.lines = {"Layout page " + std::to_string(i + 1)};
    doc.pages.push_back(p);
  }
  const fs::path pdf = home_->path() / "layout.pdf";
  fx::write_pdf(pdf, doc);
  auto opened = json::parse(command("pdf_open", testing::object({{"path", json::Value(pdf.string())}})));
  ASSERT_TRUE(opened && opened->get("project_id")) << "pdf_open failed";
  const std::string id = opened->get("project_id")->as_string();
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
    page(R"JS(
      document.querySelector('.pdf-replace-cancel')?.click();
      await until(() => !document.querySelector('.ant-popover:not(.ant-popover-hidden) .pdf-replace-confirm'), 2000);
      document.querySelector('.pdf-back')?.click();
      return null;
    )JS");
  }
}

}  // namespace
}  // namespace tova
