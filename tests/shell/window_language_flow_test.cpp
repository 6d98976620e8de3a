// The window speaks one language: the real page under Xvfb, in a home of its own, walked in English
// and in Chinese over every view, every button of the title bar (the drawers and dialogs they open),
// every settings group and a record's drawer. On each screen every text a person reads (text,
// labels, titles, placeholders) is collected, what the person wrote left out: the English window
// shows no Chinese, the Chinese window no English word but the proper names below.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/bridge_session.h"
#include "support/scratch.h"
#include "support/window_flow.h"
#include "support/x_windows.h"
#include "support/xtest.h"
#include "support/xvfb.h"

namespace tova {
namespace {

using testing::BridgeSession;

// The records' texts: the person's own words, in both languages, which either window may show.
constexpr const char* kEnglishRecord = "Quarterly report draft for the walk";
constexpr const char* kChineseRecord = "季度报告草稿用于巡检";

// Names that stay as they are in a Chinese sentence: products, formats, protocols, keys and units.
// Matched as whole words, in any case.
constexpr const char* kProperNames =
    "tovaline deepseek flash pro ollama llama cpp server pdf ocr api key markdown zip mcp url http https lan ai "
    "png jpeg jpg gif webp bmp tiff svg txt json csv html gnome kwallet seahorse secret service morwenda guard "
    "handy obsidian ctrl shift alt super enter esc tab space printscreen home end pgup pgdn delete backspace "
    "mib gib kib kb mb gb dpi utf onnx runtime paddleocr pp ocrv claude cursor codex localhost sk id ip dns "
    "english tcp udp fps hud xdg ssh gpu cpu ram print screen hugging face";

// Helpers of the page scripts; they run in the test's own script world (the page's DOM).
std::string prelude(const std::string& language) {
  return testing::page_waits(10000) + fmt::format(R"JS(
const LANGUAGE = '{}';
const USER_TEXTS = ['{}', '{}'];
const NAMES = new Set('{}'.split(' '));
)JS", language, kEnglishRecord, kChineseRecord, kProperNames) + R"JS(
const tab = (mode) => document.getElementById(`browse-tab-${mode}`);
const panel = (mode) => document.getElementById(`browse-panel-${mode}`);
const press = (el) => {
  const r = el.getBoundingClientRect();
  const init = { bubbles: true, cancelable: true, button: 0, clientX: r.left + 8, clientY: r.top + r.height / 2 };
  for (const type of ['mousedown', 'mouseup', 'click']) el.dispatchEvent(new MouseEvent(type, init));
};
const key = (el, name) => {
  el.focus();
  el.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }));
};
// Chinese letters and the full-width punctuation that goes with them.
const CJK = /[\u3400-\u9fff\u3000-\u303f\uff01-\uff60]/;
// Each language's own name stays as it is in the language picker of the other.
const OWN_NAMES = LANGUAGE === 'en_US' ? ['简体中文', '中文'] : [];
// The text itself when it is in the other language, else null.
const foreign = (text) => {
  if (USER_TEXTS.some((u) => text.includes(u) || u.includes(text))) return null;
  let rest = text;
  for (const name of OWN_NAMES) rest = rest.split(name).join('');
  if (LANGUAGE === 'en_US') return CJK.test(rest) ? text : null;
  // A path or an address is shown as it is written.
  rest = rest.replace(/\S*[/\\]\S*/g, ' ');
  const words = rest.match(/[A-Za-z]{2,}/g) ?? [];
  return words.some((w) => !NAMES.has(w.toLowerCase())) ? text : null;
};
const shown = (el) => {
  for (let e = el; e && e !== document.documentElement; e = e.parentElement) {
    const style = getComputedStyle(e);
    if (style.display === 'none' || style.visibility === 'hidden') return false;
  }
  return el.getClientRects().length > 0;
};
// What the person wrote or picked, shown as it is: fields' values and code-like text; and what
// assistive tools do not read.
const written = (el) => el.closest('textarea, [contenteditable="true"], code, pre, script, style, noscript, [aria-hidden="true"]');
// An icon inside a control named by its own label or text: the icon's name is never read.
const namedByItsControl = (el) => {
  if (!el.matches('.anticon')) return false;
  const control = el.parentElement?.closest('button, a, [role], label');
  return !!control && (control.hasAttribute('aria-label') || control.hasAttribute('aria-labelledby') || control.textContent.trim() !== '');
};
// Every text of the screen in the other language, named by `where`.
const collect = (where) => {
  const found = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.nodeValue.trim();
    const el = n.parentElement;
    if (!text || !el || written(el) || !shown(el)) continue;
    const bad = foreign(text);
    if (bad) found.add(`${where}: ${bad}`);
  }
  for (const el of document.body.querySelectorAll('[aria-label], [title], [placeholder], [alt]')) {
    if (!shown(el) || (written(el) && !el.matches('textarea')) || namedByItsControl(el)) continue;
    for (const name of ['aria-label', 'title', 'placeholder', 'alt']) {
      // A name given by another element wins over the element's own label.
      if (name === 'aria-label' && el.hasAttribute('aria-labelledby')) continue;
      const value = el.getAttribute(name)?.trim();
      const bad = value ? foreign(value) : null;
      if (bad) found.add(`${where} [${name}]: ${bad}`);
    }
  }
  return [...found];
};
// Two frames drawn, or null after `ms`: a hidden window draws none.
const frames = (ms = 15000) => Promise.race([
  new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))),
  sleep(ms).then(() => null)]);
// Resolves once nothing in the page has changed for `quietMs` (at most `ms`).
const quiet = (quietMs = 150, ms = 2000) => new Promise((resolve) => {
  let timer = 0;
  const done = () => { observer.disconnect(); clearTimeout(timer); clearTimeout(cap); resolve(); };
  const observer = new MutationObserver(() => { clearTimeout(timer); timer = setTimeout(done, quietMs); });
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  timer = setTimeout(done, quietMs);
  const cap = setTimeout(done, ms);
});
// What the last step changed is drawn and done: its popups slid in, its replies shown. A spinner
// turns for as long as it shows, so only the animations that end are waited for.
const settle = async () => {
  await frames();
  const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
  await Promise.race([Promise.all(ending.map((a) => a.finished.catch(() => null))), sleep(1000)]);
  await quiet();
};
const overlays = () => [...document.querySelectorAll('.ant-drawer-open, .ant-modal-wrap, .ant-popover, .ant-dropdown')]
  .filter((el) => shown(el));
// Closes what is open over the window: its close buttons, then Escape.
const closeAll = async () => {
  for (let i = 0; i < 5 && overlays().length > 0; ++i) {
    for (const close of document.querySelectorAll('.ant-drawer-open .ant-drawer-close, .ant-modal-wrap .ant-modal-close')) {
      if (shown(close)) close.click();
    }
    const target = document.activeElement ?? document.body;
    target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    await until(() => overlays().length === 0, 1500);
  }
  return overlays().length === 0;
};
)JS";
}

class WindowLanguageFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& display = testing::shared_x_display();
    ASSERT_EQ(display.error, "") << "Xvfb: " << display.error;
    display_ = display.name;
    home_ = std::make_unique<testing::ScratchDir>();
    bridge_ = std::make_unique<BridgeSession>(testing::window_env(home_->path(), display.name),
                                              std::vector<std::string>{"bridge", "--gui"});
    ASSERT_EQ(page("en_US", "return await until(() => document.querySelector('.app-frame'), 20000) !== null;"), "true");
    for (const char* text : {kEnglishRecord, kChineseRecord}) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
      json::Object record{{"id", json::Value(fmt::format("lang-walk-{}", ++created_))},
                          {"timestamp", json::Value(now + created_)},
                          {"result", json::Value(text)}};
      const std::string made =
          command("create_history_record", json::Value(json::Object{{"record", json::Value(std::move(record))}}));
      ASSERT_EQ(made.rfind("error: ", 0), std::string::npos) << made;
    }
  }

  std::string command(const std::string& name, const json::Value& args) {
    return testing::bridge_answer(bridge_->call(++id_, name, args));
  }
  std::string page(const std::string& language, const std::string& body) {
    return testing::bridge_answer(bridge_->send(testing::page_request(++id_, prelude(language) + body)));
  }
  // One step's findings (a JSON array of texts), added to `found`; what went wrong, else "".
  std::string step(const std::string& language, const std::string& body, std::vector<std::string>& found) {
    const std::string answer = page(language, body);
    auto parsed = json::parse(answer);
    if (!parsed || !parsed->is_array()) return answer;
    for (const json::Value& v : parsed->as_array()) found.push_back(v.is_string() ? v.as_string() : json::to_compact(v));
    return "";
  }

  // Every screen of the window in `language`, with what it shows in the other language.
  void walk(const std::string& language) {
    SCOPED_TRACE(language);
    const testing::WindowCalls calls{[this](const std::string& n, const json::Value& a) { return command(n, a); },
                                     [this, language](const std::string& b) { return page(language, b); }};
    ASSERT_EQ(testing::apply_look(calls, "light", language, "tab('history')"), "");
    std::vector<std::string> found;

    // The views, each with its own list or page.
    for (const char* mode : {"history", "favorites", "archive", "content", "pdf", "assistant"}) {
      EXPECT_EQ(step(language, fmt::format(R"JS(
        tab('{0}').click();
        await until(() => panel('{0}') && shown(panel('{0}')));
        await until(() => !panel('{0}').querySelector('[aria-busy=true], .ant-spin-spinning'), 5000);
        await settle();
        return collect('view {0}');
      )JS", mode), found), "") << mode;
    }

    // A record's drawer, from the history list.
    EXPECT_EQ(step(language, R"JS(
      tab('history').click();
      const row = await until(() => panel('history')?.querySelector('[data-record-id]'));
      if (!row) return 'no record in the history';
      press(row);
      key(panel('history').querySelector('[role=listbox]'), 'Enter');
      if (!await until(() => document.querySelector('.ant-drawer-open'))) return 'the record drawer did not open';
      await settle();
      const seen = collect('record drawer');
      if (!await closeAll()) return 'the record drawer stayed open';
      return seen;
    )JS", found), "");

    // The collection finds what it looks for: the other language's record, were it not the
    // person's own, is found in the list.
    EXPECT_EQ(page(language, R"JS(
      tab('history').click();
      await until(() => panel('history')?.querySelector('[data-record-id]'));
      await settle();
      USER_TEXTS.length = 0;
      const other = LANGUAGE === 'en_US' ? '季度报告' : 'Quarterly report';
      return collect('check').some((f) => f.includes(other)) ? 'found' : `not found: ${JSON.stringify(collect('check'))}`;
    )JS"), R"("found")");

    // Every button of the title bar and what it opens, the settings among them.
    const std::string count = page(language, "return document.querySelectorAll('.app-titlebar-tools button').length;");
    const int buttons = std::atoi(count.c_str());
    EXPECT_GE(buttons, 5) << count;
    for (int i = 0; i < buttons; ++i) {
      // What the press starts: a popup, drawer or dialog in the page; a capture of the screen; a
      // dialog of the system, which the button waits for; or the switch turned.
      const std::string started = page(language, fmt::format(R"JS(
        const button = document.querySelectorAll('.app-titlebar-tools button')[{0}];
        const name = button.getAttribute('aria-label') ?? button.textContent.trim();
        const checked = button.getAttribute('aria-checked');
        globalThis.pressed = {{ button, name }};
        button.click();
        return await until(() => overlays().length > 0 ? 'overlay'
          : document.querySelector('.capture-road') ? 'capture'
          : button.matches('.ant-btn-loading') ? 'waiting'
          : button.getAttribute('aria-checked') !== checked && !button.matches('.ant-switch-loading') ? 'switch' : null, 3000);
      )JS", i));
      // A waiting button has either opened a dialog of the system, outside the page, or loads what
      // it shows in the page.
      bool system_dialog = false;
      if (started == R"("waiting")") {
        for (int tries = 0; tries < 150; ++tries) {
          const auto chooser = testing::x_window_with_role("GtkFileChooserDialog");
          if (chooser && chooser->mapped) {
            system_dialog = true;
            break;
          }
          if (page(language, "return overlays().length > 0;") == "true") break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      EXPECT_EQ(step(language, R"JS(
        const { button, name } = globalThis.pressed;
        const seen = [];
        if (document.querySelector('.capture-road')) {
          // The window hides while the screen is taken; the capture is called off from the title
          // bar, as a person who changed their mind does, and the window comes back.
          const cancel = await until(() => document.querySelector('.capture-road button'));
          seen.push(...collect(`title bar button ${name}, capturing`));
          if (!cancel) return [...seen, `the capture of ${name} offers no cancel`];
          cancel.click();
          if (!await until(() => !document.querySelector('.capture-road'))) return [...seen, `the capture of ${name} did not end`];
          if (!await frames()) return [...seen, `the window did not come back after the capture of ${name}`];
        }
        await until(() => !overlays().some((o) => o.querySelector('[aria-busy=true], .ant-spin-spinning')), 5000);
        await settle();
        seen.push(...collect(`title bar button ${name}`));
        // The settings: every group of them.
        const items = [...document.querySelectorAll('.ant-modal .settings-panel nav [role=menuitem]')];
        for (const item of items) {
          item.click();
          const section = await until(() => document.querySelector(`.ant-modal .settings-panel section[aria-label="${item.textContent}"]`));
          if (!section) { seen.push(`settings group ${item.textContent} did not show`); continue; }
          await until(() => !section.querySelector('[aria-busy=true], .ant-spin-spinning'), 5000);
          await settle();
          seen.push(...collect(`settings ${item.textContent}`));
        }
        if (!await closeAll()) seen.push(`what ${name} opened stayed open`);
        return seen;
      )JS", found), "") << "title bar button " << i;
      if (system_dialog) {
        // Closed as a person does, with Escape; the button is done waiting.
        EXPECT_EQ(testing::focus_window_with_role(display_, "GtkFileChooserDialog"), "");
        EXPECT_EQ(testing::press_combination(display_, {"Escape"}), "");
        EXPECT_EQ(page(language, "return await until(() => !globalThis.pressed.button.matches('.ant-btn-loading')) !== null;"), "true")
            << "the dialog of title bar button " << i << " stayed open";
      }
    }

    std::string list;
    for (const std::string& f : found) list += "\n  " + f;
    EXPECT_TRUE(found.empty()) << found.size() << " texts in the other language:" << list;
  }

  std::string display_;
  std::unique_ptr<testing::ScratchDir> home_;
  std::unique_ptr<BridgeSession> bridge_;
  int id_ = 0;
  int created_ = 0;
};

TEST_F(WindowLanguageFlow, TheEnglishWindowShowsNoChinese) { walk("en_US"); }

TEST_F(WindowLanguageFlow, TheChineseWindowShowsNoEnglishButProperNames) { walk("zh_CN"); }

}  // namespace
}  // namespace tova
