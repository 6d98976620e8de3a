// Typing fast and clicking at once, as a quick typist does, in the real page under Xvfb: every key
// goes through XTest at 10 ms a key and the click that follows goes through XTest too, so the web
// engine orders them as it orders a person's. Every character must stay in the field it was typed
// into and reach what is stored. The title bar's collection switch keeps its place whatever its
// status says.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/json.h"
#include "support/bridge_session.h"
#include "support/scratch.h"
#include "support/window_flow.h"
#include "support/x_pointer.h"
#include "support/xtest.h"
#include "support/xvfb.h"

namespace tova::typed_text_flow {
namespace {

using testing::BridgeSession;
using namespace std::chrono_literals;

// 40 characters, upper and lower case, digits and punctuation, so that Shift comes and goes too.
constexpr const char* kTyped = "Inventory shots, north wall 2027 (A-17)!";
// The tests and their notes speak of 40 keys, so an edited text of another length stops the build
// here.
static_assert(std::char_traits<char>::length(kTyped) == 40);
constexpr auto kKeyGap = 10ms;

// page() puts this text in front of every script it sends, so a test's script uses tab, panel,
// button, press, visible and steady without declaring them. Both parts share one scope: a script
// that declared a const with one of these names again would be a syntax error and would not run at
// all. steady needs four repeats in a row, that is five equal readings on successive frames. A
// frame where the element is missing, hidden or covered counts as null and starts the count again.
// After 200 frames it gives the last reading, whatever that was.
const std::string kPrelude = testing::page_waits(10000) + R"JS(
const tab = (mode) => document.getElementById(`browse-tab-${mode}`);
const panel = (mode) => document.getElementById(`browse-panel-${mode}`);
const button = (root, label) => [...(root?.querySelectorAll('button') ?? [])].find((b) => b.getAttribute('aria-label') === label || b.textContent.trim() === label) ?? null;
const press = (el) => {
  const r = el.getBoundingClientRect();
  const init = { bubbles: true, cancelable: true, button: 0, clientX: r.left + 8, clientY: r.top + r.height / 2 };
  for (const type of ['mousedown', 'mouseup', 'click']) el.dispatchEvent(new MouseEvent(type, init));
};
const visible = (el) => el !== null && el !== undefined && el.offsetParent !== null;
// The element on the screen where a person aims at it: the window has no frame, so the page starts
// at the window's corner.
const centre = (el) => { const r = el.getBoundingClientRect(); return [Math.round(screenX + r.left + r.width / 2), Math.round(screenY + r.top + r.height / 2)]; };
// Whether a click at the element's middle reaches it (not scrolled away, nothing over it).
const reachable = (el) => {
  const r = el.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return hit !== null && (el.contains(hit) || hit.contains(el));
};
// The point once it stood still for a few frames (a dialog zooms in, a drawer slides), where a
// click reaches the element.
const steady = async (probe) => {
  let last = null;
  for (let same = 0, i = 0; i < 200 && same < 4; i += 1) {
    await new Promise((r) => requestAnimationFrame(r));
    const el = probe();
    const at = el && visible(el) && reachable(el) ? centre(el) : null;
    same = at !== null && last !== null && at[0] === last[0] && at[1] === last[1] ? same + 1 : 0;
    last = at;
  }
  return last;
};
)JS";

// Turns the answer of steady into a point: the JSON text [412,96] becomes the pair 412 and 96.
// Text that is not JSON, a null (no reachable element), or an array of another length gives
// nullopt, which callers report as an element that is not on the screen. It is a template so that
// it takes whatever json::parse returns without naming that type.
template <typename Parsed>
std::optional<std::pair<int, int>> point_of(const Parsed& at) {
  if (!at || !at->is_array() || at->as_array().size() != 2) return std::nullopt;
  // The JSON value keeps unsigned, negative and fractional numbers as separate kinds, so each is
  // asked for in turn. A fraction is cut towards zero, but centre has already rounded both
  // coordinates.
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

// One display, one home directory and one bridge session serve the whole suite, held in static
// members. What a test stores or leaves open is therefore still there for the next one, which is
// why the tests clear the search box, close their dialogs and go back to the History tab, and why
// they search for snippets by texts of their own.
class TypedTextFlowTest : public ::testing::Test {
 protected:
  // A failure here is kept in setup_error_ instead of being asserted, and SetUp then fails each
  // test with that text. The early returns leave bridge_ null or the page unready, so no test body
  // may run after them.
  static void SetUpTestSuite() {
    const auto& display = testing::shared_x_display();
    if (!display.error.empty()) {
      setup_error_ = "Xvfb: " + display.error;
      return;
    }
    // Set before the session is made, because window_env needs the display's name, and TearDown
    // takes a filled name as the sign that there is a display to move the pointer on.
    display_ = display.name;
    home_ = std::make_unique<testing::ScratchDir>();
    bridge_ = std::make_unique<BridgeSession>(testing::window_env(home_->path(), display_),
                                              std::vector<std::string>{"bridge", "--gui"});
    // Answers from page() are JSON text, so a boolean true comes back as the bare word true, while
    // a returned string comes back with its quotes, as in the "ok" comparisons further down.
    if (page("return await until(() => document.querySelector('.app-frame'), 15000) !== null;") != "true") {
      setup_error_ = "the main window's page did not boot";
      return;
    }
    // apply_look works through the two functions passed to it and answers with an empty text on
    // success, so its result can serve directly as the setup error.
    setup_error_ = testing::apply_look({command, page}, "light", "en_US", "tab('history')");
  }
  static void TearDownTestSuite() {
    // The session goes first, since it was started with an environment that points into the
    // scratch directory removed next.
    bridge_.reset();
    home_.reset();
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, which keeps the tests from using
  // a null bridge_.
  void SetUp() override { ASSERT_EQ(setup_error_, "") << setup_error_; }
  void TearDown() override {
    // The pointer belongs to the shared display and would otherwise rest on the last element
    // clicked, hovering it when the next test starts. TearDown runs even when SetUp failed, hence
    // the check for a display.
    if (!display_.empty()) testing::move_pointer(display_, 5, 5);
  }

  // Calls a backend command directly, past the page's controls; the tests use it to prepare data
  // and to read back what was stored. The answer is JSON text, or a text that begins with "error".
  // It shares the counter id_ with page(), so no two requests of the session carry the same
  // number.
  static std::string command(const std::string& name, const json::Value& args) {
    return testing::bridge_answer(bridge_->call(++id_, name, args));
  }
  // The body runs right after the prelude; it may use await and has to return its answer.
  static std::string page(const std::string& body) {
    return testing::bridge_answer(bridge_->send(testing::page_request(++id_, kPrelude + body)));
  }
  // Where the element `probe` (a script expression) stands still on the screen.
  static std::optional<std::pair<int, int>> steady_point(const std::string& probe) {
    // The probe is wrapped in an arrow function, so it is evaluated again on each frame and still
    // finds an element that the page has replaced in the meantime. It must be a single expression
    // for that reason.
    return point_of(json::parse(page("return await steady(() => " + probe + ");")));
  }
  // Clicks the field `field`, waits until it has the focus (its text selected with Ctrl+A when
  // `over` asks: typed over), types `text` at 10 ms a key and at once clicks `next` (the point where
  // a person clicks next). "" or what went wrong.
  static std::string type_then_click(const std::string& field, const std::string& text,
                                     const std::pair<int, int>& next, bool over = false) {
    // The point `next` comes in from the caller because finding it takes several frames and a
    // round trip to the page. Done after the typing, that would give the page time to handle the
    // keys, and the click would no longer follow at once.
    const auto at = steady_point(field);
    if (!at) return "the field is not on the screen";
    if (std::string clicked = testing::click_at(display_, at->first, at->second, 1); !clicked.empty()) return clicked;
    // Keys go to whatever holds the focus, so typing before this holds would lose the first
    // characters for a reason the tests are not about. The probe stands in parentheses so that it
    // is compared as a whole, whatever operators it contains.
    if (page("return await until(() => document.activeElement === (" + field + "), 5000) !== null;") != "true")
      return "the click did not put the focus in the field";
    if (over) {
      if (std::string pressed = testing::press_combination(display_, {"Control_L", "a"}); !pressed.empty()) return pressed;
      // The key combination reaches the page some time after it is sent, so the selection is
      // awaited before the first character may replace it. The length must be above zero: with an
      // empty field nothing could be seen as selected and the wait would run out, so `over` needs
      // a field that already has text.
      const std::string all = page("const f = " + field + "; return await until(() => f.selectionStart === 0 && f.selectionEnd === f.value.length && f.value.length > 0, 5000) !== null;");
      if (all != "true") return "Ctrl+A did not select the field's text";
    }
    // Nothing may come between the last key and the click, neither a wait nor a question to the
    // page. The click has to arrive while keys may still be on their way, as that is the case
    // under test.
    if (std::string typed = testing::type_text_paced(display_, text, kKeyGap); !typed.empty()) return typed;
    return testing::click_at(display_, next.first, next.second, 1);
  }
  // The value of the input `field` once the keys on their way have landed: it stopped changing for
  // half a second (or 10 s passed).
  static std::string settled_value(const std::string& field) {
    // Reads the field every 25 ms and finds it anew each time. Each change restarts the half
    // second, so with keys landing 10 ms apart it does not stop in the middle of the text. The
    // answer is JSON: a field holding abc gives the text "abc" with its quotes, to be compared
    // with quoted(), and a missing field gives null, which differs from the answer for an empty
    // one.
    return page("const field = () => " + field + R"JS(;
      let last = null, since = performance.now();
      const end = performance.now() + 10000;
      while (performance.now() < end) {
        const now = field()?.value ?? null;
        if (now !== last) { last = now; since = performance.now(); }
        else if (performance.now() - since > 500) break;
        await sleep(25);
      }
      return last;
    )JS");
  }
  // JSON's string form serves twice: to compare with what page() and to_compact give, and as a
  // string literal inside a script, where quotes or backslashes in the text would otherwise break
  // the code.
  static std::string quoted(const std::string& text) { return json::to_compact(json::Value(text)); }

  static inline std::string setup_error_;
  static inline std::string display_;
  static inline std::unique_ptr<testing::ScratchDir> home_;
  static inline std::unique_ptr<BridgeSession> bridge_;
  static inline int id_ = 0;
};

// The History list's search box: 40 keys, then a click on the tag filter beside it. The search
// keeps all 40 and the tag filter's own text field gets none of them.
TEST_F(TypedTextFlowTest, SearchBoxKeepsEveryKeyWhenTheTagFilterIsClickedAtOnce) {
  // Each step that can fail returns a message of its own, so a failed comparison prints how far
  // the script got. The same pattern is used in the scripts of the other tests.
  ASSERT_EQ(page(R"JS(
    tab('history').click();
    return await until(() => [...panel('history').querySelectorAll('.record-search input')].find(visible)) ? 'ok' : 'no search box';
  )JS"), R"("ok")");
  const std::string search = "[...panel('history').querySelectorAll('.record-search input')].find(visible)";
  const std::string filter = "[...panel('history').querySelectorAll('.record-tag-filter')].find(visible)";
  // Measured before the typing starts, as type_then_click needs the point ready.
  const auto next = steady_point(filter);
  ASSERT_TRUE(next) << "no tag filter beside the search";
  ASSERT_EQ(type_then_click(search, kTyped, *next), "");
  EXPECT_EQ(settled_value(search), quoted(kTyped));
  // A comparison with an empty JSON string also proves that the filter's input exists, since a
  // missing one would give null.
  EXPECT_EQ(settled_value(filter + "?.querySelector('input')"), R"("")");
  // Closes what the click opened and empties the search, because a search text left behind would
  // filter the History list in which a later test looks for its snippet. The value is set through
  // the prototype's own setter, past any value property that a framework such as React puts on the
  // element itself; the input event is then taken as a real change.
  page("document.activeElement?.blur(); document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));"
       "const s = " + search + "; Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(s, '');"
       "s.dispatchEvent(new Event('input', { bubbles: true })); return null;");
}

// A custom privacy rule: its name typed and the pattern field clicked at once, the pattern typed
// and Save clicked at once. The stored rule has the whole name and the whole pattern.
TEST_F(TypedTextFlowTest, PrivacyRuleNameAndPatternKeepEveryKeyAndAreSaved) {
  // A person's few rules of their own already there, as the form is on a day of use.
  {
    // The settings are loaded whole and saved whole, with only custom_regex_rules replaced, so the
    // other settings go back as they came.
    auto loaded = json::parse(command("load_settings", json::Value(json::Object{})));
    ASSERT_TRUE(loaded && loaded->is_object() && loaded->get("privacy_management"));
    json::Object settings = loaded->as_object();
    json::Object privacy = loaded->get("privacy_management")->as_object();
    json::Array rules;
    // For i = 3 this gives the id custom-typed-3, the name "Order number 3" and the pattern
    // ORD3-[0-9]{6}, so each rule differs from the next in all three.
    for (int i = 0; i < 8; ++i)
      rules.push_back(json::Value(json::Object{{"id", json::Value("custom-typed-" + std::to_string(i))},
                                               {"name", json::Value("Order number " + std::to_string(i))},
                                               {"pattern", json::Value("ORD" + std::to_string(i) + "-[0-9]{6}")},
                                               {"enabled", json::Value(true)}}));
    privacy.set("custom_regex_rules", json::Value(std::move(rules)));
    settings.set("privacy_management", json::Value(std::move(privacy)));
    const std::string saved = command("save_settings", json::Value(json::Object{{"settingsData", json::Value(std::move(settings))}}));
    // rfind with position 0 looks at the start of the text only, so npos means that the answer
    // does not begin with "error"; the word further inside would not count.
    ASSERT_EQ(saved.rfind("error", 0), std::string::npos) << saved;
    ASSERT_EQ(testing::apply_look({command, page}, "light", "en_US", "tab('history')"), "");
  }
  ASSERT_EQ(page(R"JS(
    button(document, 'Settings').click();
    const item = await until(() => [...document.querySelectorAll('.ant-modal .settings-panel nav [role=menuitem]')]
      .find((i) => i.textContent === 'Privacy'), 15000);
    if (!item) return 'no Privacy group';
    item.click();
    const section = await until(() => document.querySelector('.ant-modal section.privacy-management-settings'), 15000);
    if (!section) return 'the privacy settings did not load';
    const before = section.querySelectorAll('.privacy-custom-rule').length;
    section.querySelector('.privacy-rule-add').click();
    const added = await until(() => section.querySelectorAll('.privacy-custom-rule').length === before + 1);
    if (!added) return 'no rule was added';
    // The new rule and the Save button both on the screen, as a person scrolls to them.
    section.querySelector('.privacy-settings-save').scrollIntoView({ block: 'end' });
    return 'ok';
  )JS"), R"("ok")");
  // The added rule is taken to be the last one in the form, and the stored rules are read from
  // their end below in the same way. The expression is evaluated at each use, so it follows the
  // form when its rows are drawn again.
  const std::string rule = "[...document.querySelectorAll('.ant-modal .privacy-custom-rule')].at(-1)";
  const std::string name = rule + "?.querySelector('input[aria-label=\"Name\"]')";
  const std::string pattern = rule + "?.querySelector('input[aria-label=\"Regular expression\"]')";
  const std::string save = "document.querySelector('.ant-modal .privacy-settings-save')";
  // The pattern field's place is found while the name is still empty; the script above has
  // scrolled the form so that both can be clicked.
  const auto pattern_at = steady_point(pattern);
  ASSERT_TRUE(pattern_at) << "no pattern field";
  ASSERT_EQ(type_then_click(name, kTyped, *pattern_at), "");
  EXPECT_EQ(settled_value(name), quoted(kTyped));
  // The click has moved the focus into the pattern field by now, so a key of the name that was
  // handled too late would show up here.
  EXPECT_EQ(settled_value(pattern), R"("")");

  const std::string typed_pattern = "TicketINV-[0-9]{4}";
  const auto save_at = steady_point(save);
  ASSERT_TRUE(save_at) << "no Save button";
  ASSERT_EQ(type_then_click(pattern, typed_pattern, *save_at), "");
  EXPECT_EQ(settled_value(pattern), quoted(typed_pattern));
  // Saved: the button has nothing left to save.
  ASSERT_EQ(page("return await until(() => (" + save + ")?.disabled, 10000) ? 'ok' : "
                 "document.querySelector('.ant-modal .privacy-field-error')?.textContent ?? `the rule stayed unsaved; the focus on ${document.activeElement?.outerHTML.slice(0, 120)}`;"),
            R"("ok")");
  auto loaded = json::parse(command("load_settings", json::Value(json::Object{})));
  // Each level is checked before the next one is read through it, so a missing part fails the test
  // here instead of dereferencing nothing.
  ASSERT_TRUE(loaded && loaded->get("privacy_management") && loaded->get("privacy_management")->get("custom_regex_rules"));
  const auto& rules = loaded->get("privacy_management")->get("custom_regex_rules")->as_array();
  ASSERT_FALSE(rules.empty());
  EXPECT_EQ(json::to_compact(*rules.back().get("name")), quoted(kTyped));
  EXPECT_EQ(json::to_compact(*rules.back().get("pattern")), quoted(typed_pattern));
  // The settings dialog would cover the window for the tests that follow in the same session, so
  // it is closed and its disappearance awaited.
  page(R"JS(
    document.querySelector('.ant-modal .settings-panel')?.closest('.ant-modal-wrap')?.querySelector('.ant-modal-close')?.click();
    await until(() => !document.querySelector('.ant-modal .settings-panel'));
    return null;
  )JS");
}

// A group renamed from the History list's group menu: the new name typed and OK clicked at once.
// The stored group has the whole name.
TEST_F(TypedTextFlowTest, GroupRenamedWithOkClickedAtOnceKeepsTheWholeName) {
  // A group has two members at least.
  for (const char* text : {"Typed flow snippet one", "Typed flow snippet two"}) {
    const std::string saved = command("save_text_snippet", json::Value(json::Object{{"content", json::Value(text)}}));
    ASSERT_EQ(saved.rfind("error", 0), std::string::npos) << saved;
  }
  auto listed = json::parse(command("query_active_paste_snippets", json::Value(json::Object{{"search", json::Value("Typed flow snippet")}})));
  // Exactly two items also shows that the search text matches nothing that another test of the
  // suite has stored.
  ASSERT_TRUE(listed && listed->get("items") && listed->get("items")->as_array().size() == 2u);
  const std::string id = listed->get("items")->as_array()[0].get("id")->as_string();
  const std::string other = listed->get("items")->as_array()[1].get("id")->as_string();
  const std::string grouped = command(
      "mutate_record_group",
      json::Value(json::Object{{"kind", json::Value("paste")},
                               {"mutation", json::Value(json::Object{{"action", json::Value("create")},
                                                                     {"name", json::Value("Old name")},
                                                                     {"recordIds", json::Value(json::Array{json::Value(id), json::Value(other)})}})}}));
  ASSERT_EQ(grouped.rfind("error", 0), std::string::npos) << grouped;
  // The row gets mousedown, mouseup and click through press, where click() alone would send only
  // the last. The toolbar's Group menu is opened only after the row reports itself selected, since
  // the menu acts on the selection.
  ASSERT_EQ(page("const id = " + quoted(id) + ";" + R"JS(
    tab('history').click();
    const kinds = await until(() => panel('history').querySelector('.history-kinds'));
    [...kinds.querySelectorAll('.ant-segmented-item')].find((i) => i.textContent === 'Snippets').click();
    const row = await until(() => [...panel('history').querySelectorAll(`[data-record-id="${id}"]`)].find(visible));
    if (!row) return 'the snippet is not in the list';
    press(row);
    if (!await until(() => row.getAttribute('aria-selected') === 'true')) return 'the click did not select';
    button(row.closest('section.record-pane').querySelector('[role=toolbar]'), 'Group').click();
    const item = await until(() => [...document.querySelectorAll('.ant-dropdown-menu-item')].find((i) => visible(i) && i.textContent === 'Rename group…'));
    if (!item) return 'the group menu does not offer a rename';
    item.click();
    const field = await until(() => [...document.querySelectorAll('.ant-modal input[aria-label="Group name"]')].find(visible));
    if (!field) return 'no name field';
    return 'ok';
  )JS"), R"("ok")");
  const std::string field = "[...document.querySelectorAll('.ant-modal input[aria-label=\"Group name\"]')].find(visible)";
  // Only the visible dialog is searched, so an OK button in a dialog that is still in the page but
  // hidden is not taken for this one.
  const auto ok = steady_point("button([...document.querySelectorAll('.ant-modal')].find(visible), 'OK')");
  ASSERT_TRUE(ok) << "no OK button";
  // The old name typed over, as a person renames.
  ASSERT_EQ(type_then_click(field, kTyped, *ok, true), "");
  // The closed dialog is the sign that the rename has gone through, so the stored name is read
  // only after it and read just once.
  ASSERT_EQ(page("return await until(() => !" + field + ", 10000) ? 'ok' : 'the dialog stayed open';"), R"("ok")");
  auto groups = json::parse(command("query_record_groups", json::Value(json::Object{{"kind", json::Value("paste")}})));
  ASSERT_TRUE(groups && groups->is_array());
  std::string stored;
  for (const auto& g : groups->as_array())
    if (json::to_compact(*g.get("recordIds")).find(quoted(id)) != std::string::npos) stored = g.get("name")->as_string();
  EXPECT_EQ(stored, kTyped);
}

// A content group renamed beside the content browser's list: the new name typed over the old one
// and Rename clicked at once. The stored group has the whole name.
TEST_F(TypedTextFlowTest, ContentGroupRenamedWithRenameClickedAtOnceKeepsTheWholeName) {
  json::Array members;
  for (const char* text : {"Content typed snippet one", "Content typed snippet two"}) {
    const std::string saved = command("save_text_snippet", json::Value(json::Object{{"content", json::Value(text)}}));
    ASSERT_EQ(saved.rfind("error", 0), std::string::npos) << saved;
  }
  auto listed = json::parse(command("query_active_paste_snippets", json::Value(json::Object{{"search", json::Value("Content typed snippet")}})));
  ASSERT_TRUE(listed && listed->get("items") && listed->get("items")->as_array().size() == 2u);
  // Members of a content group carry their kind beside the id, unlike the bare recordIds of a
  // record group.
  for (const auto& item : listed->get("items")->as_array())
    members.push_back(json::Value(json::Object{{"kind", json::Value("paste")}, {"id", json::Value(item.get("id")->as_string())}}));
  const std::string made = command(
      "mutate_content_group",
      json::Value(json::Object{{"mutation", json::Value(json::Object{{"action", json::Value("create")},
                                                                     {"name", json::Value("Old content name")},
                                                                     {"members", json::Value(std::move(members))}})}}));
  ASSERT_EQ(made.rfind("error", 0), std::string::npos) << made;
  auto result = json::parse(made);
  // The group is found again by this id after the rename, as its name is the very thing that
  // changes.
  ASSERT_TRUE(result && result->get("groupId")) << made;
  const std::string group = result->get("groupId")->as_string();
  // The details are awaited until they show the old name, because the typing selects and replaces
  // that text. The wait for open drawers to go keeps one from lying over the field or the button.
  ASSERT_EQ(page(R"JS(
    tab('content').click();
    const browser = await until(() => [...(panel('content')?.querySelectorAll('.content-browser') ?? [])].find(visible), 15000);
    if (!browser) return 'no content browser';
    button(browser, 'Groups').click();
    const open = await until(() => [...document.querySelectorAll('.content-group-list li button')].find((b) => visible(b) && b.textContent === 'Old content name'));
    if (!open) return 'the group is not listed';
    open.click();
    const details = await until(() => document.querySelector('.content-browser #content-details[aria-label="Group details"] input'));
    if (!details || !await until(() => details.value === 'Old content name')) return 'the group details did not open';
    await until(() => !document.querySelector('.ant-drawer-open'));
    return 'ok';
  )JS"), R"("ok")");
  const std::string field = "document.querySelector('.content-browser #content-details[aria-label=\"Group details\"] input')";
  const auto rename = steady_point("button(document.querySelector('.content-browser #content-details'), 'Rename')");
  ASSERT_TRUE(rename) << "no Rename button";
  ASSERT_EQ(type_then_click(field, kTyped, *rename, true), "");
  std::string stored;
  // No dialog closes here to mark the end of the rename, so the stored name is polled, with 100
  // pauses of 100 ms, about 10 s, as the limit.
  for (int i = 0; i < 100 && stored != kTyped; ++i) {
    std::this_thread::sleep_for(100ms);
    auto groups = json::parse(command("query_content_groups", json::Value(json::Object{})));
    ASSERT_TRUE(groups && groups->is_array());
    for (const auto& g : groups->as_array())
      if (g.get("id")->as_string() == group) stored = g.get("name")->as_string();
    // A name that is neither the old one nor empty is final, right or wrong. A cut one such as
    // "Inventory sh" ends the loop at once and fails the comparison below with that text.
    if (stored != "Old content name" && !stored.empty()) break;
  }
  EXPECT_EQ(stored, kTyped);
  page("tab('history').click(); return null;");
}

// The title bar's collection switch, clicked off and on again at the same place, as a person does:
// it stays where it was while its status changes ("Collecting · N today" and "Off" differ in
// width), so the second click lands on it too, and each switch says what the tray's switch says;
// switched with Enter the same.
TEST_F(TypedTextFlowTest, CollectionSwitchKeepsItsPlaceAndSaysWhatItDid) {
  const std::string probe = "document.querySelector('.app-titlebar .capture-clipboard [role=switch]')";
  // A switch that is loading takes no clicks in Ant Design, so the test waits until it is ready.
  ASSERT_EQ(page("return await until(() => " + probe + " && !" + probe + ".classList.contains('ant-switch-loading'), 15000) ? 'ok' : 'no switch';"),
            R"("ok")");
  // Takes one snapshot of the switch. `on` is the attribute's text, "true" or "false", not a
  // boolean, and the position is rounded to whole pixels, so drift too small to change them does
  // not count.
  const auto state = [&] {
    return page("const s = " + probe + R"JS(;
      const r = s.getBoundingClientRect();
      return { on: s.getAttribute('aria-checked'), x: Math.round(r.left), y: Math.round(r.top),
        status: s.closest('.capture-clipboard').querySelector('.capture-status').textContent,
        notice: document.querySelector('.app-titlebar .inline-notice')?.textContent ?? '' };)JS");
  };
  // What the switch shows once a switch made by a click ended (the status read back).
  const auto after_click = [&](const std::string& was) {
    // Waits for the new state, then for the notice, then for two frames so that the layout has
    // settled before it is measured. Its answer is not looked at: if a wait runs out, the checks
    // on the next snapshot fail and print it.
    return page("const s = " + probe + "; const was = " + quoted(was) + R"JS(;
      await until(() => s.getAttribute('aria-checked') !== was && !s.classList.contains('ant-switch-loading'), 10000);
      await until(() => document.querySelector('.app-titlebar .inline-notice'), 5000);
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return null;)JS");
  };
  const auto before = json::parse(state());
  ASSERT_TRUE(before && before->get("on")) << state();
  const std::string was_on = before->get("on")->as_string();
  // Found once and used for both clicks. Finding it again before the second click would follow a
  // switch that had moved and hide that.
  const auto at = steady_point(probe);
  ASSERT_TRUE(at);
  std::string last = was_on;
  // Starting from "true", the first pass ends with last at "false" and the second at "true" again,
  // so both notices and both pictures come up whichever state was first.
  for (int click = 0; click < 2; ++click) {
    SCOPED_TRACE("click " + std::to_string(click + 1));
    ASSERT_EQ(testing::click_at(display_, at->first, at->second, 1), "");
    after_click(last);
      auto now = json::parse(state());
    ASSERT_TRUE(now && now->get("on"));
    EXPECT_NE(now->get("on")->as_string(), last) << "the click did not switch: " << json::to_compact(*now);
    last = now->get("on")->as_string();
    EXPECT_EQ(json::to_compact(*now->get("x")), json::to_compact(*before->get("x"))) << json::to_compact(*now);
    EXPECT_EQ(json::to_compact(*now->get("y")), json::to_compact(*before->get("y"))) << json::to_compact(*now);
    // A result of 0 means that the notice begins with this sentence; more text may follow it.
    EXPECT_EQ(now->get("notice")->as_string().rfind(last == "true" ? "Clipboard collection is on." : "Clipboard collection is off.", 0), 0u)
        << json::to_compact(*now);
    page(testing::kSettleForScreenshot);
    EXPECT_EQ(testing::shoot_screen(display_, home_->path(), last == "true" ? "collection-switch-on" : "collection-switch-off"), "");
  }
  testing::move_pointer(display_, 5, 5);
  // By the keyboard too: the switch holding the focus, Enter switches it and says so, and it stays
  // where it was.
  for (int press = 0; press < 2; ++press) {
    SCOPED_TRACE("Enter " + std::to_string(press + 1));
    // The notice of the switch before is dismissed and must be gone first, so that the one read
    // afterwards can only come from this Enter. The focus is checked after that, as clicking the
    // notice's button must not have taken it from the switch.
    ASSERT_EQ(page("const s = " + probe + "; s.focus(); document.querySelector('.app-titlebar .inline-notice .ant-btn')?.click();"
                   "return await until(() => document.activeElement === s && !document.querySelector('.app-titlebar .inline-notice'), 5000) ? 'ok' : 'the switch did not take the focus';"),
              R"("ok")");
    ASSERT_EQ(testing::press_combination(display_, {"Return"}), "");
    after_click(last);
    auto now = json::parse(state());
    ASSERT_TRUE(now && now->get("on"));
    EXPECT_NE(now->get("on")->as_string(), last) << "Enter did not switch: " << json::to_compact(*now);
    last = now->get("on")->as_string();
    EXPECT_EQ(json::to_compact(*now->get("x")), json::to_compact(*before->get("x"))) << json::to_compact(*now);
    EXPECT_EQ(now->get("notice")->as_string().rfind(last == "true" ? "Clipboard collection is on." : "Clipboard collection is off.", 0), 0u)
        << json::to_compact(*now);
  }
  // Two clicks and two presses of Enter make an even number of switches, so collection ends as it
  // began.
  EXPECT_EQ(last, was_on);
}

}  // namespace
}  // namespace tova::typed_text_flow
