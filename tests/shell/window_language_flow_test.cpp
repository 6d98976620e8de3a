// The window speaks one language: the real page under Xvfb, in a home of its own, walked in English
// and in Chinese over every view, every button of the title bar (the drawers and dialogs they open),
// every settings group and a record's drawer. On each screen every text a person reads (text,
// labels, titles, placeholders) is collected, what the person wrote left out: the English window
// shows no Chinese, the Chinese window no English word but the proper names below.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "support/bridge_session.h"
#include "support/image_fixtures.h"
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
// Both record texts become USER_TEXTS in the page script, where foreign() lets a text pass if it
// contains a record or is itself a piece of one, so a list row that shows just "季度报告" counts as
// the person's words. They are pasted between single quotes in the script, so neither may hold an
// apostrophe, a backslash or a line break.
constexpr const char* kChineseRecord = "季度报告草稿用于巡检";

// Names that stay as they are in a Chinese sentence: products, formats, protocols, keys and units.
// Matched as whole words, in any case.
constexpr const char* kProperNames =
    "tovaline deepseek flash pro ollama llama cpp server pdf ocr api key markdown zip mcp url http https lan ai "
    "png jpeg jpg gif webp bmp tiff svg txt json csv html gnome kwallet seahorse secret service morwenda guard "
    "handy obsidian ctrl shift alt super enter esc tab space printscreen home end pgup pgdn delete backspace "
    "mib gib kib kb mb gb dpi utf onnx runtime paddleocr pp ocrv claude cursor codex localhost sk id ip dns "
    "english tcp udp fps hud xdg xdg-open ssh gpu cpu ram print screen hugging face";

// Helpers of the page scripts; they run in the test's own script world (the page's DOM).
std::string prelude(const std::string& language) {
  // The script is joined from pieces, and just the short middle one goes through fmt::format. The
  // long raw string after it is appended untouched, which lets its JavaScript braces stand single;
  // inside the format call each would have to be doubled. The names are split on one space, so
  // every piece of kProperNames that another follows must end in a space: without it "ai" and
  // "png" would merge into "aipng" and neither name would be known.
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
  // A hyphenated name ("xdg-open") is one name; any other hyphenated word is its parts.
  const tokens = rest.match(/[A-Za-z]+(?:-[A-Za-z]+)*/g) ?? [];
  const words = tokens.flatMap((t) => (NAMES.has(t.toLowerCase()) ? [] : t.split('-'))).filter((w) => w.length >= 2);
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

// Starts the program anew for a test, in a scratch home with two records, and lets walk() steer
// its page. command() and page() hand back the raw answers, and step() sorts a page answer into
// findings or a message of what went wrong. Findings of the screens pile up in one list that is
// judged at the end of walk(), so a single run can report texts from many screens.
class WindowLanguageFlow : public ::testing::Test {
 protected:
  // The order matters: the display must be up before the environment can name it, the window's
  // frame must be there before records are made, and the records must exist before walk() looks
  // for a row to open. A failed ASSERT here makes GoogleTest skip the test body, so walk() does
  // not run against a half-built window.
  void SetUp() override {
    const auto& display = testing::shared_x_display();
    ASSERT_EQ(display.error, "") << "Xvfb: " << display.error;
    display_ = display.name;
    home_ = std::make_unique<testing::ScratchDir>();
    // The session is given an environment built from the scratch home and the test display, so
    // home_ has to be filled first: its path is read right here.
    bridge_ = std::make_unique<BridgeSession>(testing::window_env(home_->path(), display.name),
                                              std::vector<std::string>{"bridge", "--gui"});
    // The language passed here just fills the script's LANGUAGE constant; it does not switch the
    // window, which walk() does later through apply_look. The wait gives null when its 20 seconds
    // run out, so a window that never drew its frame answers "false" and stops the setup.
    ASSERT_EQ(page("en_US", "return await until(() => document.querySelector('.app-frame'), 20000) !== null;"), "true");
    // Both windows get both records, so each has one text in the other language on its screens.
    // That proves the person's words are left out, and gives walk() something to find once it
    // empties USER_TEXTS.
    for (const char* text : {kEnglishRecord, kChineseRecord}) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
      // A braced list is evaluated from left to right, so the id and the timestamp see the same
      // raised counter: the first record is "lang-walk-1" at now + 1, the second "lang-walk-2" at
      // now + 2. The added milliseconds keep the two times apart even when both records are made
      // within the same millisecond.
      json::Object record{{"id", json::Value(fmt::format("lang-walk-{}", ++created_))},
                          {"timestamp", json::Value(now + created_)},
                          {"result", json::Value(text)}};
      // The record is moved into the arguments and must not be read after this call.
      const std::string made =
          command("create_history_record", json::Value(json::Object{{"record", json::Value(std::move(record))}}));
      // rfind with start position 0 can match at the very beginning alone, so this is a prefix
      // test: an answer that merely mentions "error: " further on is not taken as a failure.
      ASSERT_EQ(made.rfind("error: ", 0), std::string::npos) << made;
    }
  }

  std::string command(const std::string& name, const json::Value& args) {
    // The counter is raised before use, so the first request has id 1. page() draws from the same
    // counter, which keeps the ids of commands and page scripts in one session distinct.
    return testing::bridge_answer(bridge_->call(++id_, name, args));
  }
  std::string page(const std::string& language, const std::string& body) {
    // The helpers are sent again with every script, so a script starts with its own fresh
    // constants. That is why the check in walk() can empty USER_TEXTS without harming the steps
    // after it, and why what must outlive a script is put on globalThis.
    return testing::bridge_answer(bridge_->send(testing::page_request(++id_, prelude(language) + body)));
  }
  // One step's findings (a JSON array of texts), added to `found`; what went wrong, else "".
  std::string step(const std::string& language, const std::string& body, std::vector<std::string>& found) {
    // The answer is JSON text, so the kind of value the script returned tells the outcome: an
    // array holds findings, while a plain string such as 'no record in the history' is a message
    // about the step itself.
    const std::string answer = page(language, body);
    auto parsed = json::parse(answer);
    // Whatever is not an array is returned whole, a failed script's unparsable answer included. It
    // then differs from the "" the callers expect and shows up in the failure message, with
    // `found` left as it was.
    if (!parsed || !parsed->is_array()) return answer;
    // An element that is not a string is kept as its JSON text rather than dropped, so an odd
    // finding still fails the test.
    for (const json::Value& v : parsed->as_array()) found.push_back(v.is_string() ? v.as_string() : json::to_compact(v));
    return "";
  }

  // Every screen of the window in `language`, with what it shows in the other language.
  void walk(const std::string& language) {
    SCOPED_TRACE(language);
    // Both lambdas capture this, so `calls` must not outlive the fixture; it is a local of walk()
    // and ends with it. The language is copied into the second one, which builds the prelude for
    // it on each call.
    const testing::WindowCalls calls{[this](const std::string& n, const json::Value& a) { return command(n, a); },
                                     [this, language](const std::string& b) { return page(language, b); }};
    // The window must really speak `language` from here on, because collect() judges by the
    // LANGUAGE constant of the script and not by what the page says of itself. With the two out of
    // step, nearly every text would be reported; hence an ASSERT, which ends the walk.
    ASSERT_EQ(testing::apply_look(calls, "light", language, "tab('history')"), "");
    // Shared by the steps below and checked once at the end. The steps use EXPECT, so a screen
    // that fails does not keep the following ones from being looked at.
    std::vector<std::string> found;

    // The views, each with its own list or page.
    for (const char* mode : {"history", "favorites", "archive", "content", "pdf", "assistant"}) {
      // A view is read in stages: its panel is shown, its spinners are gone, its animations and
      // changes have ended. The spinner wait gives up after 5 seconds and its result is not looked
      // at, so a view that stays busy is still collected as it stands. The script goes through
      // fmt::format, where {0} is the view's name, so a literal brace added here must be doubled.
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
    // atoi gives 0 for text that does not start with a number, so an error answer makes the loop
    // below run zero times, and the next line reports the answer itself.
    const int buttons = std::atoi(count.c_str());
    // Guards against an empty pass: if the selector stopped matching, no button would be pressed
    // and the loop would find nothing wrong.
    EXPECT_GE(buttons, 5) << count;
    // Buttons are taken by position and looked up again in each round, so an element replaced by a
    // redraw is not clicked in its stale form. The script keeps the button and its name on
    // globalThis.pressed, because the next script has none of this one's constants. Its doubled
    // braces are fmt's way to write one brace.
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
      // The answer is JSON, so the word comes with its quotes. The other outcomes need no extra
      // wait here; even null, when nothing was seen to start within 3 seconds, goes on to the step
      // below, which collects the screen in that state.
      if (started == R"("waiting")") {
        // 150 rounds of 20 ms make at least 3 seconds, plus the time of the calls in each round.
        // If neither a dialog nor an overlay comes by then, the loop simply ends and system_dialog
        // stays false.
        for (int tries = 0; tries < 150; ++tries) {
          const auto chooser = testing::x_window_with_role("GtkFileChooserDialog");
          // The window may exist before it is on the screen; until it is mapped it cannot be given
          // the keyboard, so it is not counted yet.
          if (chooser && chooser->mapped) {
            system_dialog = true;
            break;
          }
          // The button was loading something for the page itself: once an overlay is open there is
          // no system dialog to wait for.
          if (page(language, "return overlays().length > 0;") == "true") break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      // Here a mishap is reported as one more entry of the array, such as "settings group … did
      // not show", and not as a bare string. So the texts already seen are kept, step() still
      // returns "", and the mishap fails the test through the final check on `found`. The settings
      // loop does nothing for the other buttons, as its selector then matches no menu item.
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
      // The dialog is dealt with after the step above, so the page was read while its button was
      // still waiting. It has to be gone before the next round, or it would still be found by its
      // role and be taken for the next button's dialog.
      if (system_dialog) {
        // Closed as a person does, with Escape; the button is done waiting.
        EXPECT_EQ(testing::focus_window_with_role(display_, "GtkFileChooserDialog"), "");
        // The key goes to whichever window has the focus, so the line above must have given it to
        // the dialog first.
        EXPECT_EQ(testing::press_combination(display_, {"Escape"}), "");
        // The page is asked too, since the button stops loading when the program has taken in that
        // the dialog was closed. globalThis.pressed still holds the button clicked in this round.
        EXPECT_EQ(page(language, "return await until(() => !globalThis.pressed.button.matches('.ant-btn-loading')) !== null;"), "true")
            << "the dialog of title bar button " << i << " stayed open";
      }
    }

    // The findings are joined one to a line, so that the single failure below shows every one of
    // them with the screen it came from. The Set in collect() removes repeats within one call, so
    // a text may still be listed once for each screen that shows it.
    std::string list;
    for (const std::string& f : found) list += "\n  " + f;
    EXPECT_TRUE(found.empty()) << found.size() << " texts in the other language:" << list;
  }

  // The display's name, kept because the keyboard helpers need it after SetUp has ended.
  std::string display_;
  // Must stay declared before bridge_: members are destroyed in reverse order, so the session goes
  // first and its home directory after it.
  std::unique_ptr<testing::ScratchDir> home_;
  std::unique_ptr<BridgeSession> bridge_;
  // Last request id used in this session; raised before each request.
  int id_ = 0;
  // Number of records made so far; it gives each one its id and its place in time.
  int created_ = 0;
};

// GoogleTest builds a new fixture object for each test, so the two languages share neither window,
// home nor records, and can run in either order.
TEST_F(WindowLanguageFlow, TheEnglishWindowShowsNoChinese) { walk("en_US"); }

// The name list counts in this direction alone: foreign() returns for en_US before it comes to the
// words. A new product name or unit shown in the Chinese window therefore has to be added to
// kProperNames, in lower case, as words are lowered before the lookup.
TEST_F(WindowLanguageFlow, TheChineseWindowShowsNoEnglishButProperNames) { walk("zh_CN"); }

// What a person reads when the system stands in the way, in each window language and look: a
// version recognised on this computer, a folder that no program can open (and the path offered
// to copy instead), a history archive refused for a target that is a folder, a pipe or a symbolic
// link, and the application log's export refused for a folder picked in the save dialog. Each
// says what is in the way and that nothing was changed, in the window's language; the targets
// stay as they were. The same window also exports a private record as it shows it.
class WindowRefusalFlow : public ::testing::Test {
 protected:
  // Builds the obstacles before any test meets them: an empty program path, export targets that
  // are no regular files, and one image record with a recognised version. The window starts in
  // between, after the environment is complete, as that is handed over when the session is
  // constructed.
  void SetUp() override {
    const auto& display = testing::shared_x_display();
    ASSERT_EQ(display.error, "") << "Xvfb: " << display.error;
    display_ = display.name;
    home_ = std::make_unique<testing::ScratchDir>();
    // No program to open folders with: the program's own PATH holds none.
    const std::filesystem::path bin = home_->path() / "bin";
    // The directory is made but left empty, so a search along PATH finds no xdg-open, whatever is
    // installed on the machine that runs the test.
    std::filesystem::create_directories(bin);
    auto env = testing::window_env(home_->path(), display.name);
    // Replaces the whole PATH rather than adding to it; with the usual directories still in it, a
    // folder could really be opened and the notice would not come.
    env["PATH"] = bin.string();
    bridge_ = std::make_unique<BridgeSession>(env, std::vector<std::string>{"bridge", "--gui"});
    ASSERT_EQ(page("en_US", "return await until(() => document.querySelector('.app-frame'), 20000) !== null;"), "true");
    targets_ = home_->path() / "exports";
    // Creates "exports" and, within it, a directory that bears the name of an archive.
    std::filesystem::create_directories(targets_ / "folder.zip");
    // A file inside the folder, whose content walk() reads again afterwards: it would show if the
    // folder had been emptied or replaced.
    testing::write_file(targets_ / "folder.zip" / "keep", "kept");
    // A pipe with no reader: opening one for writing in the ordinary blocking way would hang, so
    // an export has to look at the kind of the target before it opens it.
    ASSERT_EQ(::mkfifo((targets_ / "pipe.zip").c_str(), 0600), 0);
    // The link gets an existing file as its goal, so that writing through the link would change
    // known content.
    testing::write_file(targets_ / "linked.txt", "linked");
    std::filesystem::create_symlink(targets_ / "linked.txt", targets_ / "link.zip");
    // The name carries the extension that the window adds: the test types "log-folder" in the save
    // dialog, and the export then meets this folder.
    std::filesystem::create_directories(targets_ / "log-folder.jsonl");

    // An image record whose text was recognised on this computer, with its version.
    image::fixtures::PngSpec spec;  // 64 x 40, RGB
    spec.width = 64;
    spec.height = 40;
    // In the PNG format colour type 2 means plain RGB, three samples to a pixel with no palette
    // and no alpha; the loop below must push three bytes per pixel to match.
    spec.color_type = 2;
    // Fills the rows from top to bottom, 64 * 40 * 3 = 7680 bytes in all. The pattern gives each
    // channel its own offset and wraps at 256: x = 1, y = 2, c = 1 gives 3 + 2 + 70 = 75, and the
    // last byte, x = 63, y = 39, c = 2, gives 189 + 39 + 140 = 368, kept as 112.
    for (std::uint32_t y = 0; y < spec.height; ++y)
      for (std::uint32_t x = 0; x < spec.width; ++x)
        for (int c = 0; c < 3; ++c) spec.rows.push_back(static_cast<std::uint8_t>((x * 3 + y + c * 70) & 0xFF));
    const auto png = image::fixtures::make_png(spec);
    // The program stores the image itself and answers with the path and the key of its copy. The
    // record below refers to that copy, so the image has to be saved before the record is made.
    auto saved = json::parse(command("save_ocr_image", json::Value(json::Object{
        {"imageBase64", json::Value(base64::encode(std::span<const std::uint8_t>(png.data(), png.size())))},
        {"filename", json::Value("scan.png")}})));
    // Must stay an ASSERT: the lines below dereference both fields, and `saved` is empty when the
    // answer was an error text and no JSON.
    ASSERT_TRUE(saved && saved->get("path") && saved->get("assetFilePk")) << (saved ? json::to_compact(*saved) : "unreadable");
    // Kept in a member because walk() compares it with the clipboard after the path has been
    // copied.
    image_ = saved->get("path")->as_string();
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // Engine and model are what the drawer is checked for: "local" has to appear in words, as in
    // "On this computer · PP-OCRv6", while the model's name stays as it is in both languages.
    json::Object version{{"id", json::Value("lang-refusal-v1")}, {"result", json::Value(kChineseRecord)},
                         {"timestamp", json::Value(now)}, {"engine", json::Value("local")},
                         {"model", json::Value("PP-OCRv6")}};
    // The fixed id lets the page script find the row and set_record_tags name the record. The text
    // is Chinese in the English window too, which passes there because kChineseRecord is one of
    // the USER_TEXTS. The image is tied in twice, by path and by key, both from the answer above.
    json::Object record{{"id", json::Value("lang-refusal")}, {"timestamp", json::Value(now)},
                        {"result", json::Value(kChineseRecord)}, {"imagePath", json::Value(image_.string())},
                        {"imageAssetFilePk", *saved->get("assetFilePk")},
                        {"engine", json::Value("local")}, {"model", json::Value("PP-OCRv6")},
                        {"versions", json::Value(json::Array{json::Value(std::move(version))})}};
    const std::string made =
        command("create_history_record", json::Value(json::Object{{"record", json::Value(std::move(record))}}));
    // A refused record ends the setup here, with the program's own message, rather than later as a
    // row that cannot be found.
    ASSERT_EQ(made.rfind("error: ", 0), std::string::npos) << made;
  }

  std::string command(const std::string& name, const json::Value& args) {
    // Same path as in the fixture above, but with this fixture's own session and its own run of
    // ids.
    return testing::bridge_answer(bridge_->call(++id_, name, args));
  }
  std::string page(const std::string& language, const std::string& body) {
    // The helpers travel with each script here too, so the page scripts below may use tab(),
    // collect() or closeAll() without defining them.
    return testing::bridge_answer(bridge_->send(testing::page_request(++id_, prelude(language) + body)));
  }

  // Each refusal in `language` and `theme`: what the window shows, and any text of it in the other
  // language.
  void walk(const std::string& language, const std::string& theme) {
    SCOPED_TRACE(language);
    // Picks the expected wording throughout; whatever is not "zh_CN" is checked against the
    // English texts.
    const bool zh = language == "zh_CN";
    const testing::WindowCalls calls{[this](const std::string& n, const json::Value& a) { return command(n, a); },
                                     [this, language](const std::string& b) { return page(language, b); }};
    // Theme and language are set before the first label is looked up, because the scripts find
    // buttons by their labels in `language`.
    ASSERT_EQ(testing::apply_look(calls, theme, language, "tab('history')"), "");
    // The expected texts become the constant W in the scripts. Compact JSON is also a valid
    // JavaScript object, so quotes, slashes and Chinese letters arrive properly escaped without
    // any work by hand. The keys "folder", "pipe" and "link" must equal the names in the target
    // loop below, since the script picks the message with W[TARGET].
    const std::string words = json::to_compact(json::Value(json::Object{
        {"more", json::Value(zh ? "更多操作" : "More actions")},
        {"open", json::Value(zh ? "打开所在文件夹" : "Open containing folder")},
        {"engine", json::Value(zh ? "本机识别" : "On this computer")},
        {"missing", json::Value(zh ? "没有可以打开文件夹的程序（xdg-open），未打开"
                                   : "No program to open folders is installed (xdg-open); nothing was opened")},
        {"copy", json::Value(zh ? "复制路径" : "Copy path")},
        {"copied", json::Value(zh ? "已复制路径" : "Path copied")},
        {"cleanup", json::Value(zh ? "清理与导出" : "Cleanup and export")},
        {"exportTab", json::Value(zh ? "导出" : "Export")},
        {"zipField", json::Value(zh ? "ZIP 文件位置" : "ZIP file location")},
        {"folder", json::Value(zh ? "目标是一个文件夹，未写入" : "The target is a folder; nothing was written")},
        {"pipe", json::Value(zh ? "目标不是普通文件（设备、管道或套接字），未写入"
                                : "The target is not a regular file (a device, pipe or socket); nothing was written")},
        {"link", json::Value(zh ? "目标是一个符号链接，未写入" : "The target is a symbolic link; nothing was written")},
        {"targets", json::Value(targets_.string())},
        {"settings", json::Value(zh ? "设置" : "Settings")},
        {"diagnostics", json::Value(zh ? "诊断" : "Diagnostics")},
        {"appLog", json::Value(zh ? "应用错误日志" : "Application error log")},
        {"exportLog", json::Value(zh ? "导出…" : "Export…")},
    }));
    // Start of the screenshot names; for the Chinese light window the first is
    // "refusal-zh-light-open-folder". Language and theme are part of it, so the two runs do not
    // use the same names.
    const std::string shot = std::string("refusal-") + (zh ? "zh-" : "en-") + theme + "-";

    // The record's drawer: its version names the engine in words, and its folder cannot be opened.
    EXPECT_EQ(page(language, "const W = " + words + ";" + R"JS(
      tab('history').click();
      const row = await until(() => panel('history')?.querySelector('[data-record-id="lang-refusal"]'));
      if (!row) return 'no record';
      press(row);
      key(panel('history').querySelector('[role=listbox]'), 'Enter');
      const drawer = await until(() => document.querySelector('.ant-drawer-open'));
      if (!drawer) return 'the drawer did not open';
      const version = await until(() => drawer.querySelector('.drawer-version-meta'));
      if (!version) return 'no version listed';
      if (!version.textContent.includes(`${W.engine} · PP-OCRv6`)) return `version: ${version.textContent}`;
      drawer.querySelector(`button[aria-label="${W.more}"]`).click();
      const item = await until(() => [...document.querySelectorAll('.ant-dropdown:not(.ant-dropdown-hidden) [role=menuitem]')]
        .find((i) => i.textContent.trim() === W.open));
      if (!item) return 'no open-folder entry';
      item.click();
      const alert = await until(() => drawer.querySelector('.drawer-notice [role=alert]'));
      if (!alert) return 'no notice';
      await settle();
      return alert.querySelector('.inline-notice-text').textContent;
    )JS"), json::to_compact(json::Value(zh ? "没有可以打开文件夹的程序（xdg-open），未打开"
                                           : "No program to open folders is installed (xdg-open); nothing was opened")));
    // The script before returned the notice's text for an exact comparison, so the look for
    // foreign words needs a call of its own. The drawer and its notice are still open from that
    // call; "[]" is an empty list of findings.
    EXPECT_EQ(page(language, "return collect('the drawer with its notice');"), "[]");
    // Run for its effect on the page; the answer is not looked at.
    page(language, testing::kSettleForScreenshot);
    EXPECT_EQ(testing::shoot_screen(display_, home_->path(), shot + "open-folder"), "");
    // Goes on from the open notice, so it has to follow the script that brought it up. It closes
    // the drawer at its end, which leaves the window free for the export below.
    EXPECT_EQ(page(language, "const W = " + words + ";" + R"JS(
      const alert = document.querySelector('.ant-drawer-open .drawer-notice [role=alert]');
      const copy = [...alert.querySelectorAll('button')].find((b) => b.textContent.trim() === W.copy);
      if (!copy) return 'no copy offered';
      copy.click();
      const done = await until(() => document.querySelector('.ant-drawer-open .drawer-notice [role=status]')?.textContent.includes(W.copied));
      if (!done) return 'the path was not copied';
      return await closeAll() ? 'ok' : 'the drawer stayed open';
    )JS"), R"("ok")");
    // Asks the program for the clipboard, and so does not rely on the page's word that the path
    // was copied. The expected value is the path of the image file itself, not that of its folder,
    // put into JSON because the answer is a JSON string.
    EXPECT_EQ(command("read_clipboard_text", json::Value(json::Object{})), json::to_compact(json::Value(image_.string())));

    // The history archive, refused for a folder, a pipe and a link.
    for (const char* target : {"folder", "pipe", "link"}) {
      // Names the target in failure messages, since the three rounds run the same script.
      SCOPED_TRACE(target);
      // The first round opens the drawer and the later ones find it open, so the button is not
      // pressed again. The value is set with the setter of the prototype because a framework such
      // as React puts its own `value` on the element and would see no change in the input event
      // after a plain assignment. Spaces are stripped from the button's text, as Ant Design sets
      // one between two Chinese letters: "导 出" has to match "导出". An alert left from the round
      // before cannot pass for this one, for the three messages differ.
      EXPECT_EQ(page(language, "const W = " + words + "; const TARGET = '" + target + "';" + R"JS(
        if (!document.querySelector('.cleanup-export')?.closest('.ant-drawer-open'))
          document.querySelector(`button[aria-label="${W.cleanup}"]`).click();
        const drawer = await until(() => document.querySelector('.cleanup-export')?.closest('.ant-drawer-open'));
        if (!drawer) return 'the drawer did not open';
        const exportTab = await until(() => [...drawer.querySelectorAll('[role=tab]')].find((t) => t.textContent === W.exportTab));
        if (!exportTab) return 'no export tab';
        exportTab.click();
        const input = await until(() => drawer.querySelector(`input[aria-label="${W.zipField}"]`));
        if (!input) return 'no location field';
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, `${W.targets}/${TARGET}.zip`);
        input.dispatchEvent(new Event('input', { bubbles: true }));
        const run = await until(() => [...drawer.querySelectorAll('.history-export button')]
          .find((b) => !b.disabled && b.textContent.replace(/\s+/g, '') === W.exportTab));
        if (!run) return 'the export button stays disabled';
        run.click();
        const said = await until(() => [...drawer.querySelectorAll('.ant-alert')].find((a) => a.textContent.includes(W[TARGET])), 15000);
        if (!said) return `not said: ${drawer.querySelector('.history-export')?.textContent}`;
        await settle();
        const other = collect(`the archive refused for a ${TARGET}`);
        return other.length ? other : 'said';
      )JS"), R"("said")");
      // Turned into a std::string to compare the letters; == on two const char* would compare
      // addresses.
      if (std::string(target) == "folder") {
        page(language, testing::kSettleForScreenshot);
        EXPECT_EQ(testing::shoot_screen(display_, home_->path(), shot + "archive-folder"), "");
      }
    }
    // The drawer stayed open through the three rounds and is closed here, before the settings are
    // opened from the title bar.
    EXPECT_EQ(page(language, "return await closeAll() ? 'closed' : 'open';"), R"("closed")");
    // The folder's own file still has its content, so the refused export neither replaced the
    // folder nor cleared it.
    EXPECT_EQ(testing::read_file(targets_ / "folder.zip" / "keep"), "kept");

    // The application log's export, to a place picked in the save dialog where a folder stands
    // (the window gives the name the log's extension).
    EXPECT_EQ(command("record_app_diagnostic",
                      *json::parse(R"({"event":{"operation":"pdf_export","errorKind":"disk_full"}})")), "true");
    // Returns as soon as the button is pressed: the save dialog is a window of the system, which a
    // page script cannot reach, so waiting for the outcome here would wait for nothing. The panel
    // is kept on globalThis.logPanel for the script that reads the refusal after the dialog has
    // closed.
    EXPECT_EQ(page(language, "const W = " + words + ";" + R"JS(
      document.querySelector(`.app-titlebar-tools button[aria-label="${W.settings}"]`).click();
      const item = await until(() => [...document.querySelectorAll('.ant-modal .settings-panel nav [role=menuitem]')]
        .find((i) => i.textContent === W.diagnostics));
      if (!item) return 'no diagnostics group';
      item.click();
      const log = await until(() => document.querySelector(`.ant-modal section.diagnostics-log[aria-label="${W.appLog}"]`));
      if (!log) return 'no application log panel';
      const run = await until(() => [...log.querySelectorAll('button')].find((b) => !b.disabled && b.textContent.trim() === W.exportLog));
      if (!run) return 'no export button';
      globalThis.logPanel = log;
      run.click();
      return 'asked';
    )JS"), R"("asked")");
    // Set once the dialog has been found and given the focus.
    bool dialog = false;
    // Up to 100 tries with 100 ms between them, about 10 seconds or more. The helper returns an
    // empty text on success, so .empty() means that the dialog is there.
    for (int i = 0; i < 100 && !dialog; ++i) {
      dialog = testing::focus_window_with_role(display_, "GtkFileChooserDialog").empty();
      if (!dialog) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Ends the test here, because the keys pressed below would otherwise go to whatever window has
    // the focus.
    ASSERT_TRUE(dialog) << "the save dialog did not open";
    // The name typed, then Return, until the dialog is gone: a loaded machine may show the dialog
    // before it takes keys, so each try gives it the focus and types the whole name again. Delete
    // takes back a completion the dialog may add from the folder's listing (to the folder
    // "log-folder.jsonl", into which Return would go).
    bool picked = false;
    // At most four tries, each followed by up to 30 looks 100 ms apart, about 3 seconds, for the
    // dialog to go.
    for (int attempt = 0; attempt < 4 && !picked; ++attempt) {
      ASSERT_EQ(testing::focus_window_with_role(display_, "GtkFileChooserDialog"), "");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Selects what stands in the name field, so that the typing replaces it; in a second try the
      // path would otherwise be added to what the first one left.
      ASSERT_EQ(testing::press_combination(display_, {"Control_L", "a"}), "");
      // The full path is typed without the extension, so the dialog itself sees a name that does
      // not exist, and the folder "log-folder.jsonl" is met once the window has completed the
      // name.
      ASSERT_EQ(testing::type_text(display_, (targets_ / "log-folder").string()), "");
      // Gives the dialog time to add its completion; Delete pressed too early would come before
      // there is anything to take back.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ASSERT_EQ(testing::press_combination(display_, {"Delete"}), "");
      ASSERT_EQ(testing::press_combination(display_, {"Return"}), "");
      for (int i = 0; i < 30 && !picked; ++i) {
        const auto chooser = testing::x_window_with_role("GtkFileChooserDialog");
        // Counts as closed when the window is gone or merely no longer mapped, as a dialog may be
        // hidden before it is destroyed.
        picked = !chooser || !chooser->mapped;
        if (!picked) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ASSERT_TRUE(picked) << "the save dialog did not take the typed name";
    // Looks inside the panel kept by the earlier script, so an alert elsewhere in the window
    // cannot be taken for the answer. On a timeout the panel's text is returned, which shows what
    // was said instead.
    EXPECT_EQ(page(language, "const W = " + words + ";" + R"JS(
      const said = await until(() => [...globalThis.logPanel.querySelectorAll('.ant-alert')].find((a) => a.textContent.includes(W.folder)), 15000);
      if (!said) return `not said: ${globalThis.logPanel.textContent}`;
      await settle();
      const other = collect('the application log refused for a folder');
      return other.length ? other : 'said';
    )JS"), R"("said")");
    page(language, testing::kSettleForScreenshot);
    EXPECT_EQ(testing::shoot_screen(display_, home_->path(), shot + "log-folder"), "");
    EXPECT_EQ(page(language, "return await closeAll() ? 'closed' : 'open';"), R"("closed")");
    EXPECT_TRUE(std::filesystem::is_directory(targets_ / "log-folder.jsonl"));
    // Still empty: the log was not put inside the folder under some other name either.
    EXPECT_TRUE(std::filesystem::is_empty(targets_ / "log-folder.jsonl"));
    // is_symlink looks at the link itself and does not follow it, so this fails if the link was
    // replaced by a file, as a rename onto its name would do.
    EXPECT_TRUE(std::filesystem::is_symlink(targets_ / "link.zip"));
    // The other way to go wrong, writing through the link, would show here in the content of its
    // goal.
    EXPECT_EQ(testing::read_file(targets_ / "linked.txt"), "linked");
    // The pipe is still a pipe, not a regular file that took its name.
    EXPECT_TRUE(std::filesystem::is_fifo(targets_ / "pipe.zip"));
  }

  // The same record made private, exported from the drawer: the dialog says how many private
  // records the selection holds and what of them goes in, and the outcome that their image was
  // left out (the window shows no picture of a private record under the "full" display setting),
  // in the window's language; the archive holds no copy of it.
  void private_export(const std::string& language, const std::string& theme) {
    SCOPED_TRACE(language);
    const bool zh = language == "zh_CN";
    const testing::WindowCalls calls{[this](const std::string& n, const json::Value& a) { return command(n, a); },
                                     [this, language](const std::string& b) { return page(language, b); }};
    // Marked before the page is loaded in its look, so that its list shows the record as private.
    const std::string tagged = command("set_record_tags", *json::parse(
        R"({"kind":"ocr","recordId":"lang-refusal","tagIds":["system:private"]})"));
    // Without the tag the export would treat the record as an ordinary one and the texts below
    // could not appear, so a refusal ends the test here.
    ASSERT_EQ(tagged.rfind("error: ", 0), std::string::npos) << tagged;
    ASSERT_EQ(testing::apply_look(calls, theme, language, "tab('history')"), "");
    // A path where nothing stands yet, as the home is new for each test; unlike the targets in
    // walk(), this one is meant to be written.
    const std::filesystem::path archive = targets_ / "private.zip";
    // The counts in these texts rest on SetUp, which makes one record with one image; a second
    // record there would change "1 private record". The curly quotes are ordinary letters to JSON,
    // so they need no escape. The target's path is among the texts since the outcome is recognised
    // by it.
    const std::string words = json::to_compact(json::Value(json::Object{
        {"cleanup", json::Value(zh ? "清理与导出" : "Cleanup and export")},
        {"exportTab", json::Value(zh ? "导出" : "Export")},
        {"zipField", json::Value(zh ? "ZIP 文件位置" : "ZIP file location")},
        {"count", json::Value(zh ? "所选范围含 1 条私密记录，导出时与窗口中显示的一样：文字按“私密记录的显示”设置遮盖，不含文件名和路径，只导出窗口中显示的图片。"
                                 : "The selection holds 1 private record; it is exported as the window shows it: text masked as "
                                   "“Private records show” is set, no file names or paths, and only the pictures the window shows.")},
        {"inClear", json::Value(zh ? "私密记录也按原样导出（文字不遮盖，含文件、文件名和路径）"
                                   : "Also export private records as stored (text unmasked, with their files, names and paths)")},
        {"withheld", json::Value(zh ? "1 项私密记录的文件按“私密记录的显示”设置未导出"
                                    : "1 file of private records was left out as “Private records show” is set")},
        {"target", json::Value(archive.string())},
    }));
    const std::string shot = std::string("private-export-") + (zh ? "zh-" : "en-") + theme + "-";
    // Checks the choice to export as stored but leaves it alone: it has to be there, enabled and
    // not ticked. Since it stays unticked, the export that follows goes out masked, which the
    // message about the file left out depends on. The script ends with the drawer open on its
    // export tab.
    EXPECT_EQ(page(language, "const W = " + words + ";" + R"JS(
      document.querySelector(`button[aria-label="${W.cleanup}"]`).click();
      const drawer = await until(() => document.querySelector('.cleanup-export')?.closest('.ant-drawer-open'));
      if (!drawer) return 'the drawer did not open';
      const exportTab = await until(() => [...drawer.querySelectorAll('[role=tab]')].find((t) => t.textContent === W.exportTab));
      if (!exportTab) return 'no export tab';
      exportTab.click();
      const said = await until(() => drawer.querySelector('.export-private')?.textContent.includes(W.count), 15000);
      if (!said) return `not said: ${drawer.querySelector('.export-private')?.textContent}`;
      const box = [...drawer.querySelectorAll('.export-private label')].find((l) => l.textContent === W.inClear);
      if (!box || box.querySelector('input').checked || box.querySelector('input').disabled) return 'no private choice to make';
      await settle();
      const other = collect('the export with a private record');
      return other.length ? other : 'said';
    )JS"), R"("said")");
    // Let the page come to rest for the picture, taken before the target is filled in and the
    // export run.
    page(language, testing::kSettleForScreenshot);
    EXPECT_EQ(testing::shoot_screen(display_, home_->path(), shot + "dialog"), "");
    // Goes on in the drawer left open above. The outcome is the alert that names the target path,
    // awaited for up to 30 seconds, and that same alert must also tell of the file left out. The
    // path does not count as English in the Chinese window, because foreign() takes out words with
    // a slash. The alert is scrolled into view so that the screenshot shows it.
    EXPECT_EQ(page(language, "const W = " + words + ";" + R"JS(
      const drawer = document.querySelector('.cleanup-export').closest('.ant-drawer-open');
      const input = drawer.querySelector(`input[aria-label="${W.zipField}"]`);
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, W.target);
      input.dispatchEvent(new Event('input', { bubbles: true }));
      const run = await until(() => [...drawer.querySelectorAll('.history-export button')]
        .find((b) => !b.disabled && b.textContent.replace(/\s+/g, '') === W.exportTab));
      if (!run) return 'the export button stays disabled';
      run.click();
      const done = await until(() => [...drawer.querySelectorAll('.ant-alert')].find((a) => a.textContent.includes(W.target)), 30000);
      if (!done) return `no outcome: ${drawer.querySelector('.history-export')?.textContent}`;
      if (!done.textContent.includes(W.withheld)) return `outcome: ${done.textContent}`;
      done.scrollIntoView({ block: 'end' });
      await settle();
      const other = collect('the private export done');
      return other.length ? other : 'done';
    )JS"), R"("done")");
    page(language, testing::kSettleForScreenshot);
    EXPECT_EQ(testing::shoot_screen(display_, home_->path(), shot + "done"), "");
    // Closed before the archive is read; by now the outcome has been shown, so the export has
    // ended.
    EXPECT_EQ(page(language, "return await closeAll() ? 'closed' : 'open';"), R"("closed")");
    // Entry names stand in the archive as they are: no file was copied into it.
    const std::string bytes = testing::read_file(archive);
    // These four bytes open the first entry of a ZIP file; finding them at position 0 shows a real
    // archive with at least one entry, since an empty one starts differently.
    EXPECT_EQ(bytes.rfind("PK\x03\x04", 0), 0u);
    // The names are readable in the raw bytes even where the content is compressed, so a plain
    // search does without unpacking.
    EXPECT_EQ(bytes.find("files/"), std::string::npos);
    // The counterpart of the line above: a name that must be there is found by the same kind of
    // search, so the missing "files/" is not just the result of an unreadable or empty archive.
    EXPECT_NE(bytes.find("records.json"), std::string::npos);
  }

  std::string display_;
  // Declared before bridge_ for the same reason as in the fixture above: the session ends first,
  // then its directory is removed.
  std::unique_ptr<testing::ScratchDir> home_;
  std::unique_ptr<BridgeSession> bridge_;
  // Folder of the export targets within the scratch home, so they go away with it.
  std::filesystem::path targets_;
  // Where the program put its copy of the image, as it answered in SetUp; it is what "Copy path"
  // must place on the clipboard.
  std::filesystem::path image_;
  int id_ = 0;
};

// Language and look are paired rather than crossed: with the test below, both languages and both
// looks are seen in two runs.
TEST_F(WindowRefusalFlow, TheRefusalsSpeakChineseInTheLightLook) { walk("zh_CN", "light"); }

TEST_F(WindowRefusalFlow, TheRefusalsSpeakEnglishInTheDarkLook) { walk("en_US", "dark"); }

// Runs in a window of its own, so the private tag set here does not reach the refusal tests, which
// open the same record as an ordinary one.
TEST_F(WindowRefusalFlow, APrivateRecordIsExportedAsTheChineseLightWindowShowsIt) { private_export("zh_CN", "light"); }

TEST_F(WindowRefusalFlow, APrivateRecordIsExportedAsTheEnglishDarkWindowShowsIt) { private_export("en_US", "dark"); }

}  // namespace
}  // namespace tova
