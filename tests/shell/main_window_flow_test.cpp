// The main window end to end: the real page in the real web engine under Xvfb, driven through one
// `tovaline bridge --gui` for the whole suite. Records are created through commands; the page is
// driven through `eval` with DOM events (clicks with their modifier keys, key presses) and read back
// from the DOM, so each flow fails when the view stops showing or doing what a person relies on.
// Each flow uses records of its own, so the flows do not depend on one another's order.
// Screenshots of every view, in both themes and both languages, go to the suite's scratch folder
// and to /tmp/ui-shots/ for a person to look at.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "platform/credential_store.h"
#include "support/bridge_session.h"
#include "support/fake_llm/fake_llm.h"
#include "support/http_probe.h"
#include "support/loopback.h"
#include "support/https_server.h"
#include "support/image_fixtures.h"
#include "support/privacy_test_model.h"
#include "support/scratch.h"
#include "support/window_flow.h"
#include "support/x_windows.h"
#include "support/xtest.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using testing::BridgeSession;

// Helpers the page scripts share; they run in the test's own script world (the page's DOM, none of
// its globals). `press` sends what a mouse click sends, so both click and press handlers see it.
const std::string kMainWindowPrelude = testing::page_waits(10000) + R"JS(
const tab = (mode) => document.getElementById(`browse-tab-${mode}`);
const panel = (mode) => document.getElementById(`browse-panel-${mode}`);
const row = (mode, id) => panel(mode)?.querySelector(`[data-record-id="${id}"]`) ?? null;
const pane = (mode) => panel(mode)?.querySelector('section.record-pane') ?? null;
const press = (el, mods = {}) => {
  const r = el.getBoundingClientRect();
  const init = { bubbles: true, cancelable: true, button: 0, clientX: r.left + 8, clientY: r.top + r.height / 2, ...mods };
  for (const type of ['mousedown', 'mouseup', 'click']) el.dispatchEvent(new MouseEvent(type, init));
};
const key = (el, name, mods = {}) => {
  el.focus();
  el.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true, ...mods }));
};
// An enabled button in `root` by its accessible name: its label or its text.
const button = (root, label) => [...(root?.querySelectorAll('button') ?? [])].find(
  (b) => !b.disabled && (b.getAttribute('aria-label') === label || b.textContent.trim() === label)) ?? null;
const selected = (el) => el?.getAttribute('aria-selected') === 'true';
)JS";

// The labels of the English page (the suite sets the language).
constexpr const char* kFavourite = "Add to favourites";
// Scripts splice this label and the one above between single quotes, so a label with a quote or a
// backslash in it would break the script. `button` compares a label whole with the accessible name
// or the trimmed text, which means the flow finds the buttons while the page is in English and
// finds nothing after a switch to another language.
constexpr const char* kUnfavourite = "Remove from favourites";

// Shares one running application between the tests of this suite: the static members hold the
// process, its environment and its counters, `SetUpTestSuite` fills them once and
// `TearDownTestSuite` drops them. `command` talks to the back end and `page` runs a script in the
// window, and both answer with compact JSON text, so a script's string 'ok' arrives as "ok" with
// its quotes. The process is shared, so a flow that changes settings, the look, the shown list or
// AI access has to put them back before it ends.
class MainWindowFlowTest : public ::testing::Test {
 protected:
  // Failures are kept in `setup_error_` instead of being asserted here, so that `SetUp` can fail
  // each test with the reason. The steps build on one another: the display first, then the scratch
  // home, then an environment made from both, then the process, and at last the settings, which
  // need a page that already answers scripts.
  static void SetUpTestSuite() {
    const auto& display = testing::shared_x_display();
    if (!display.error.empty()) {
      setup_error_ = "Xvfb: " + display.error;
      return;
    }
    display_ = display.name;
    home_ = std::make_unique<testing::ScratchDir>();
    auto env = testing::window_env(home_->path(), display_);
    // Copied before the map is moved into the bridge, because `restart` has to launch the next
    // process with the same environment. With another environment the new process would not find
    // the home folder that holds the data of the flow.
    env_ = env;
    bridge_ = std::make_unique<BridgeSession>(std::move(env), std::vector<std::string>{"bridge", "--gui"});
    // The script returns a JavaScript boolean, which arrives as the bare text true, while a string
    // would arrive inside quotes. `until` gives the element once it exists and null when its 15000
    // ms are over, so the comparison with null turns a timeout into false.
    if (page("return await until(() => document.querySelector('.app-frame'), 15000) !== null;") != "true") {
      setup_error_ = "the main window's page did not boot";
      return;
    }
    // English labels in the light theme; the screenshot test goes through the others.
    setup_error_ = apply_settings("light", "en_US");
  }
  // Ends the application before the scratch home goes, so the process is not left running on a
  // folder whose owner is already destroyed. Resetting an empty pointer does nothing, so this also
  // works when the setup stopped early, for example without a display.
  static void TearDownTestSuite() {
    bridge_.reset();
    home_.reset();
  }
  // A fatal failure in `SetUp` makes GoogleTest skip the test's body. Without this check a flow
  // would go on to use `bridge_`, which is still null when the setup stopped at the display.
  void SetUp() override { ASSERT_EQ(setup_error_, "") << setup_error_; }

  // An error comes back in the same string as an answer, as text that starts with "error". Callers
  // therefore test `rfind("error", 0)`, which looks at position 0 alone: for "error: no such
  // record" it gives 0, for "null" it gives npos. A record whose text merely mentions an error
  // further on is not mistaken for a failure.
  static std::string answer(const std::vector<std::string>& lines) { return testing::bridge_answer(lines); }
  static std::string command(const std::string& name, const json::Value& args) {
    // The counter goes up before the call and is shared with `page` and `call_ai_tool`, so each
    // request of the suite has a number of its own. A restart does not set it back, which keeps
    // the numbers rising across processes.
    return answer(bridge_->call(++id_, name, args));
  }
  // Runs `body` (an async function's body, after the shared helpers) in the main window.
  static std::string page(const std::string& body) {
    // The shared helpers are put in front of each body, in the same function scope. A body can
    // therefore use `row` or `button` at once, but a second top-level `const` with the name of a
    // helper is a syntax error and none of the script would run. Constants of one call are gone in
    // the next, which is why the flows look their elements up again at the start of a script.
    return answer(bridge_->send(testing::page_request(++id_, kMainWindowPrelude + body)));
  }
  // Ends the application and starts it again on the same data, as a person quitting and reopening.
  static std::string restart() {
    // The old process has to end before the new one starts. With the assignment alone, the right
    // side would be built first and the old bridge destroyed afterwards, so for a while two
    // applications would run on the same home folder.
    bridge_.reset();
    bridge_ = std::make_unique<BridgeSession>(env_, std::vector<std::string>{"bridge", "--gui"});
    // Waits for the History tab as well as the frame, so that the caller's next script can use
    // `tab('history')` without a wait of its own. The result is returned as text, empty for
    // success, so that a flow can stop on it with ASSERT while a destructor, where ASSERT cannot
    // be used, can check it with EXPECT.
    return page("return await until(() => document.querySelector('.app-frame') && tab('history'), 20000) !== null;") == "true"
               ? ""
               : "the application started again shows no window";
  }
  // Saves the theme and the language and loads the page again, which reads its settings once.
  static std::string apply_settings(const std::string& theme, const std::string& language) {
    // Hands over the two static functions as the means to call the application, so the same helper
    // also serves the privacy model flow, which has a bridge of its own. It answers an empty
    // string on success. Since the page is loaded again, drawers, dialogs and selections a flow
    // had open are gone afterwards and its next script has to open them anew.
    return testing::apply_look({command, page}, theme, language, "tab('history')");
  }
  // A text-only image record through the command the capture path uses; newer than every earlier one.
  static void create_record(const std::string& id, const std::string& text) {
    // Milliseconds since the epoch, the unit of a record's timestamp. The counter is added to it
    // below, because two records made within one millisecond would otherwise be equally new and
    // their order in the list open: at 1000 with two records made so far the next gets 1003, and
    // one more in the same millisecond gets 1004.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    json::Object record{{"id", json::Value(id)}, {"timestamp", json::Value(now + ++created_)},
                        {"result", json::Value(text)}};
    const std::string made =
        command("create_history_record", json::Value(json::Object{{"record", json::Value(std::move(record))}}));
    // A fatal assertion leaves this helper but not the flow that called it. The flow goes on to
    // its first wait for the row, which then fails as well, so the message with the back end's
    // answer is the one to read first.
    ASSERT_EQ(made.rfind("error: ", 0), std::string::npos) << made;
  }
  // Opens the Snippets list's New snippet dialog and types `text` into it (text without quotes).
  static std::string open_new_snippet(const std::string& text) {
    // The text is spliced between single quotes, so it must hold no quote, backslash or line
    // break. The field's value is set through the setter of the element's prototype, which passes
    // by a setter the page may have put on the element itself, and the bubbling input event then
    // tells the page about it; setting a value from a script fires no event. The text is typed but
    // not saved, which is the part of `save_new_snippet`.
    return page("const text = '" + text + "';" + R"JS(
    [...panel('history').querySelectorAll('.history-kinds .ant-segmented-item')].find((i) => i.textContent === 'Snippets').click();
    const snippets = await until(() => [...panel('history').querySelectorAll('section.record-pane')].find((p) => button(p, 'New snippet')));
    if (!snippets) return 'the Snippets list has no New snippet button';
    button(snippets, 'New snippet').click();
    const field = await until(() => document.querySelector('.ant-modal textarea[aria-label="Snippet text"]'));
    if (!field) return 'the dialog did not open';
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, text);
    field.dispatchEvent(new Event('input', { bubbles: true }));
    return 'ok';
  )JS");
  }
  // Saves the open dialog and waits for the new snippet's row.
  static std::string save_new_snippet(const std::string& text) {
    // Has to follow `open_new_snippet`, because it starts from the dialog's field that is still in
    // the page. A closed dialog may be taken out of the page or stay in it with its wrapper
    // hidden, so both count as closed. The row is then found by its text, since the id of the new
    // snippet is not known here; a text that another snippet also contains could match that one
    // instead.
    return page("const text = '" + text + "';" + R"JS(
    const field = document.querySelector('.ant-modal textarea[aria-label="Snippet text"]');
    const snippets = [...panel('history').querySelectorAll('section.record-pane')].find((p) => button(p, 'New snippet'));
    const save = await until(() => button(field.closest('.ant-modal'), 'Save snippet'));
    if (!save) return 'the save button stayed disabled';
    save.click();
    if (!await until(() => !field.closest('.ant-modal-wrap') || field.closest('.ant-modal-wrap').style.display === 'none'))
      return 'the dialog stayed open';
    const rowWith = () => [...snippets.querySelectorAll('[data-record-id]')].find((r) => r.textContent.includes(text));
    return await until(() => rowWith()) ? 'ok' : 'the new snippet did not arrive in the list';
  )JS");
  }
  // Keeps four cases apart in one string: "unreadable" for an answer that is no JSON, "absent" for
  // a null record, "undefined" for a record without the field, and otherwise the value as compact
  // JSON. A string value keeps its quotes, so the text abc is compared as "\"abc\"". `favourite`
  // looks only for "undefined" and so needs a record that exists.
  static std::string record_field(const std::string& id, const std::string& field) {
    auto v = json::parse(command("get_history_record", json::Value(json::Object{{"recordId", json::Value(id)}})));
    if (!v) return "unreadable";
    if (v->is_null()) return "absent";
    const json::Value* f = v->get(field);
    return f ? json::to_compact(*f) : "undefined";
  }
  // A favourite has its favourite time; the others leave it out.
  static bool favourite(const std::string& id) { return record_field(id, "favoritedAt") != "undefined"; }
  // The whole screen (the window and what it draws) as `name`.png in the folder that
  // `--screenshots DIR` names on the command line (else the scratch folder) and in /tmp/ui-shots/.
  static void screenshot(const std::string& name) {
    // Lets the page come to rest first, since a picture taken during an animation would show a
    // half-open drawer or a fading notice.
    page(testing::kSettleForScreenshot);
    const fs::path chosen = screenshot_option();
    // With an error code the folder's creation reports a failure there instead of throwing out of
    // the test. An existing folder is no error either, so the second and later pictures of a run
    // pass through here unharmed.
    std::error_code ec;
    if (!chosen.empty()) fs::create_directories(chosen, ec);
    // `shoot_screen` answers an empty string on success and otherwise the reason, which the
    // assertion prints. The fatal failure ends this helper alone, so the flow that asked for the
    // picture still checks what comes after it.
    ASSERT_EQ(testing::shoot_screen(display_, chosen.empty() ? home_->path() : chosen, name), "");
  }
  // The folder after `--screenshots` (or in `--screenshots=DIR`) among the program's arguments;
  // GoogleTest leaves arguments it does not know alone. Empty when none is given.
  static fs::path screenshot_option() {
    // The arguments as GoogleTest recorded them, the program's name included, which is why the
    // loop below starts at 1. Reading them here saves the program a `main` of its own for this one
    // option.
    const std::vector<std::string> args = ::testing::internal::GetArgvs();
    for (std::size_t i = 1; i < args.size(); ++i) {
      // The test on the next index keeps a `--screenshots` at the very end, with no folder after
      // it, from reading past the list; it is then treated as if it had not been given. The path
      // is made absolute from the current folder.
      if (args[i] == "--screenshots" && i + 1 < args.size()) return fs::absolute(args[i + 1]);
      // 14 is the length of "--screenshots=", so `--screenshots=out` leaves "out". `rfind` from
      // position 0 asks whether the argument begins with the option, not whether it contains it.
      if (args[i].rfind("--screenshots=", 0) == 0) return fs::absolute(args[i].substr(14));
    }
    return {};
  }
  // Switches AI access on at `port` with these grants and answers the bearer token of the
  // client configuration the window shows (empty after writing the failure).
  static std::string enable_ai_access(std::uint16_t port, json::Object grants) {
    // The grants are moved into the request, so the caller's object is used up by the call. No
    // folder is allowed, which leaves the client with what the permissions name. The answer is
    // checked with EXPECT, so that a refused configuration still goes on to the token check and
    // the caller receives its empty string.
    json::Object on{{"enabled", json::Value(true)},
                    {"allowedFolders", json::Value(json::Array{})},
                    {"port", json::Value(static_cast<std::uint64_t>(port))},
                    {"permissions", json::Value(std::move(grants))}};
    const std::string configured = command("configure_device_transfer_ai", json::Value(std::move(on)));
    EXPECT_EQ(configured.rfind("error", 0), std::string::npos) << configured;
    auto config = json::parse(command("get_device_transfer_ai_config", json::Value(json::Object{})));
    // `get` gives a null pointer for a missing key, so each step of the path mcpServers, tovaline,
    // headers, Authorization is tested before the next one is taken. An answer of another shape
    // therefore ends in the failure below instead of a crash.
    const json::Value* server = config && config->get("mcpServers") ? config->get("mcpServers")->get("tovaline") : nullptr;
    const json::Value* headers = server ? server->get("headers") : nullptr;
    const json::Value* authorization = headers ? headers->get("Authorization") : nullptr;
    // Either the header is missing or it does not begin with the scheme; both are reported with
    // the configuration as it was read. The callers stop on the empty string, since without a
    // token the calls to the endpoint would be refused and hide the real cause.
    if (!authorization || authorization->as_string().rfind("Bearer ", 0) != 0) {
      ADD_FAILURE() << "no bearer token in " << (config ? json::to_compact(*config) : "unreadable");
      return "";
    }
    // "Bearer " is seven characters long with its space, so what is left is the bare token, as
    // `mcp_post` takes it.
    return authorization->as_string().substr(7);
  }
  // Called at the end of a flow that used `enable_ai_access`, so that the endpoint does not keep
  // running under the flows that follow. It sends neither a port nor permissions, just the switch
  // and the empty folder list.
  static void disable_ai_access() {
    json::Object off{{"enabled", json::Value(false)}, {"allowedFolders", json::Value(json::Array{})}};
    const std::string stopped = command("configure_device_transfer_ai", json::Value(std::move(off)));
    EXPECT_EQ(stopped.rfind("error", 0), std::string::npos) << stopped;
  }
  // One tool call by an AI client through the endpoint: the tool's structured answer, or null
  // after writing the failure.
  static json::Value call_ai_tool(std::uint16_t port, const std::string& bearer, const std::string& name,
                                  json::Object arguments) {
    // A JSON-RPC 2.0 request in two layers: the method is `tools/call` for any tool, and the
    // tool's own name and arguments sit inside `params`. The arguments are moved in, so the
    // caller's object is empty afterwards.
    json::Object params{{"name", json::Value(name)}, {"arguments", json::Value(std::move(arguments))}};
    const std::string body = json::to_compact(json::Value(json::Object{{"jsonrpc", json::Value("2.0")},
                                                                       {"id", json::Value(++id_)},
                                                                       {"method", json::Value("tools/call")},
                                                                       {"params", json::Value(std::move(params))}}));
    // Goes over HTTP to the endpoint, not through the bridge, so the call takes the same way as
    // that of a separate program, with the bearer token checked. The Accept header names JSON and
    // event streams, because MCP over HTTP asks a client to accept both, and the 20 seconds leave
    // time for a tool that writes.
    automation::probe::HttpRequest call = automation::probe::mcp_post(port, bearer, body);
    call.headers.emplace_back("Accept", "application/json, text/event-stream");
    call.headers.emplace_back("MCP-Protocol-Version", "2025-11-25");
    const automation::probe::HttpReply reply = automation::probe::exchange(port, call, std::chrono::seconds(20));
    auto answered = json::parse(reply.body);
    const json::Value* result = answered ? answered->get("result") : nullptr;
    // A tool that fails still answers with status 200 and reports the failure in `isError`, so the
    // status alone proves nothing. The flag has to be there and be false, and the structured
    // content has to be there too; otherwise the reply is printed whole and the caller gets null.
    if (reply.status != 200 || !result || !result->get("isError") || result->get("isError")->as_bool() ||
        !result->get("structuredContent")) {
      ADD_FAILURE() << name << " answered " << reply.status << ": " << reply.body;
      return json::Value();
    }
    // Copies the value out, because `result` points into the parsed reply, which is destroyed when
    // this function returns.
    return *result->get("structuredContent");
  }
  // The application's configuration folder, as the running application names it.
  static fs::path config_folder() {
    // Asks the application instead of working the path out from the home folder, so the flows read
    // the very files that the process writes. An unreadable answer gives an empty path, and the
    // flows check for it before they read or write there; joined with a file name, an empty path
    // would mean a file in the current folder.
    auto dir = json::parse(command("get_config_dir", json::Value(json::Object{})));
    return dir && dir->is_string() ? fs::path(dir->as_string()) : fs::path();
  }

  // Empty means that the suite is ready; otherwise it holds the reason that `SetUp` prints. The
  // members are static because GoogleTest makes a new fixture object for each test, while the
  // application, its home and the counters have to outlive them.
  static inline std::string setup_error_;
  static inline std::string display_;
  static inline std::unique_ptr<testing::ScratchDir> home_;
  static inline std::unique_ptr<BridgeSession> bridge_;
  static inline std::map<std::string, std::string> env_;
  static inline int id_ = 0;
  // Counts the records made in the suite, by `create_record` and by the annotation flow, and is
  // added to the clock so that a later record has a later timestamp. It is never set back, since
  // the store keeps the earlier records.
  static inline int created_ = 0;
};

// History: new records appear without a reload, the keyboard moves the selection, Delete removes a
// record and the notice's Undo brings it back.
TEST_F(MainWindowFlowTest, HistoryShowsNewRecordsAndDeletesWithUndo) {
  // The three are made oldest first, so the newest, number 3, stands at the top of the list and
  // number 2 right below it. The later steps count on this: from 3, one ArrowDown has to land on
  // 2.
  create_record("e2e-hist-1", "History flow first");
  create_record("e2e-hist-2", "History flow second");
  create_record("e2e-hist-3", "History flow third");
  // A script answers 'ok' or a sentence about what it found, so a failed comparison prints the
  // reason without a debugger. The order is checked by comparing positions and not the whole list,
  // because records of other flows may stand in it too; both rows were awaited before, so neither
  // position can be -1.
  EXPECT_EQ(page(R"JS(
    const first = await until(() => row('history', 'e2e-hist-1'));
    const third = await until(() => row('history', 'e2e-hist-3'));
    if (!first || !third) return 'the new records are not in the list';
    if (!first.textContent.includes('History flow first')) return `row text: ${first.textContent}`;
    // Newest first.
    const ids = [...panel('history').querySelectorAll('[data-record-id]')].map((r) => r.dataset.recordId);
    return ids.indexOf('e2e-hist-3') < ids.indexOf('e2e-hist-1') ? 'ok' : `order: ${ids.join(' ')}`;
  )JS"), R"("ok")");

  // Click the newest, then the arrow key moves to the next one down.
  EXPECT_EQ(page(R"JS(
    press(row('history', 'e2e-hist-3'));
    if (!await until(() => selected(row('history', 'e2e-hist-3')))) return 'the click did not select';
    key(panel('history').querySelector('[role=listbox]'), 'ArrowDown');
    if (!await until(() => selected(row('history', 'e2e-hist-2')))) return 'ArrowDown did not move the selection';
    return selected(row('history', 'e2e-hist-3')) ? 'both selected after ArrowDown' : 'ok';
  )JS"), R"("ok")");

  // Delete the selected record, then undo.
  EXPECT_EQ(page(R"JS(
    key(panel('history').querySelector('[role=listbox]'), 'Delete');
    if (!await until(() => row('history', 'e2e-hist-2') === null)) return 'Delete left the row';
    const undo = await until(() => button(pane('history'), 'Undo'));
    if (!undo) return 'no Undo after the delete';
    undo.click();
    return await until(() => row('history', 'e2e-hist-2')) ? 'ok' : 'Undo did not bring the row back';
  )JS"), R"("ok")");
  // Read from the back end, not from the page: a row drawn again from the page's memory would
  // satisfy the script above, while this shows that the record itself is there with its text.
  EXPECT_EQ(record_field("e2e-hist-2", "result"), R"("History flow second")");
  screenshot("history-flow");
}

// Favourites: two records selected together in History are made favourites with the toolbar, both
// appear in the Favourites view, and one taken out of the favourites there leaves it.
TEST_F(MainWindowFlowTest, FavouritesShowRecordsFavouritedFromHistory) {
  // The third record is a control. It is left out of the selection, so a toolbar that acted on the
  // whole list instead of the selected rows would be caught by it.
  create_record("e2e-fav-1", "Favourite flow first");
  create_record("e2e-fav-2", "Favourite flow second");
  create_record("e2e-fav-3", "Favourite flow not chosen");
  // The first click selects one row and the second, with Ctrl held, adds to it; without the
  // modifier the second click would replace the selection. The button is looked for inside the
  // toolbar, so that a button of the same name elsewhere in the pane is not taken. The script
  // returns right after the click, without a wait for the save.
  EXPECT_EQ(page(std::string(R"JS(
    const a = await until(() => row('history', 'e2e-fav-1'));
    const b = await until(() => row('history', 'e2e-fav-2'));
    if (!a || !b) return 'the records are not in the list';
    press(a);
    press(b, { ctrlKey: true });
    if (!await until(() => selected(row('history', 'e2e-fav-1')) && selected(row('history', 'e2e-fav-2'))))
      return 'Ctrl+click did not add the second record to the selection';
    const favourite = button(pane('history').querySelector('[role=toolbar]'), ')JS") + kFavourite + R"JS(');
    if (!favourite) return 'no favourite button in the toolbar';
    favourite.click();
    return 'ok';
  )JS"), R"("ok")");
  // The store has both as favourites, the third untouched.
  for (int i = 0; i < 100 && !(favourite("e2e-fav-1") && favourite("e2e-fav-2")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The loop above asks up to 100 times with 50 ms in between, at least five seconds when the
  // records never change, because the click's save is still running when the script returns. The
  // checks here then read the store once more, so a timeout shows up as a failure that names the
  // record.
  EXPECT_TRUE(favourite("e2e-fav-1"));
  EXPECT_TRUE(favourite("e2e-fav-2"));
  EXPECT_FALSE(favourite("e2e-fav-3"));

  // The two expected rows are awaited before the third is looked for. Asked first, the question
  // whether the third is missing would be answered with yes by a view that has not loaded yet.
  EXPECT_EQ(page(R"JS(
    tab('favorites').click();
    if (!await until(() => row('favorites', 'e2e-fav-1') && row('favorites', 'e2e-fav-2')))
      return 'the favourites are not in the Favourites view';
    return row('favorites', 'e2e-fav-3') ? 'a record that is no favourite is shown' : 'ok';
  )JS"), R"("ok")");
  screenshot("favourites-flow");

  // Only the first of the two is taken out, so that the second shows the list was not just
  // emptied. `pane('favorites')` keeps the search for the button inside this view, since the
  // panels of the other modes may be in the page at the same time.
  EXPECT_EQ(page(std::string(R"JS(
    press(row('favorites', 'e2e-fav-1'));
    if (!await until(() => selected(row('favorites', 'e2e-fav-1')))) return 'the click did not select';
    const off = await until(() => button(pane('favorites').querySelector('[role=toolbar]'), ')JS") + kUnfavourite + R"JS('));
    if (!off) return 'no button to remove the favourite';
    off.click();
    if (!await until(() => row('favorites', 'e2e-fav-1') === null)) return 'the record stayed in the Favourites view';
    return row('favorites', 'e2e-fav-2') ? 'ok' : 'the other favourite went too';
  )JS"), R"("ok")");
  EXPECT_FALSE(favourite("e2e-fav-1"));
  // Returns to the History view, where the other flows look for their rows. The script's answer is
  // not compared, because the click is housekeeping and no part of what is tested.
  page("tab('history').click(); return null;");
}

// Archive: a record archived from History leaves it and is found in the Archive view; returned to
// the history from there, it leaves the archive.
TEST_F(MainWindowFlowTest, ArchiveShowsRecordsArchivedFromHistory) {
  create_record("e2e-arch-1", "Archive flow record");
  create_record("e2e-arch-2", "Archive flow stays");
  // The second record stays unselected and has to remain, so an action on more than the selected
  // row is noticed. The rows are looked up anew inside each wait and not held in a variable, as a
  // redraw may replace the elements.
  EXPECT_EQ(page(R"JS(
    const r = await until(() => row('history', 'e2e-arch-1'));
    if (!r) return 'the record is not in the list';
    press(r);
    if (!await until(() => selected(row('history', 'e2e-arch-1')))) return 'the click did not select';
    const archive = button(pane('history').querySelector('[role=toolbar]'), 'Archive');
    if (!archive) return 'no archive button in the toolbar';
    archive.click();
    if (!await until(() => row('history', 'e2e-arch-1') === null)) return 'the archived record stayed in History';
    // Awaited like the archived row: the list may still be redrawing when that row has gone.
    return (await until(() => row('history', 'e2e-arch-2'))) ? 'ok' : 'the other record left History';
  )JS"), R"("ok")");
  // An archived record has the field `archiveMonth`, and one in the history leaves it out. Its
  // value depends on the clock, so the flow compares with the missing field rather than with a
  // month.
  EXPECT_NE(record_field("e2e-arch-1", "archiveMonth"), "undefined");

  // Looks for the archived row first and then for the one that was not archived; by that time the
  // view has loaded, so a missing row means that it does not belong here.
  EXPECT_EQ(page(R"JS(
    tab('archive').click();
    const r = await until(() => row('archive', 'e2e-arch-1'));
    if (!r) return 'the record is not in the Archive view';
    if (row('archive', 'e2e-arch-2')) return 'an active record is in the Archive view';
    return r.textContent.includes('Archive flow record') ? 'ok' : `row text: ${r.textContent}`;
  )JS"), R"("ok")");
  screenshot("archive-flow");

  EXPECT_EQ(page(R"JS(
    press(row('archive', 'e2e-arch-1'));
    if (!await until(() => selected(row('archive', 'e2e-arch-1')))) return 'the click did not select';
    const back = await until(() => button(pane('archive').querySelector('[role=toolbar]'), 'Return to history'));
    if (!back) return 'no button to return the record';
    back.click();
    return await until(() => row('archive', 'e2e-arch-1') === null) ? 'ok' : 'the record stayed in the Archive view';
  )JS"), R"("ok")");
  // The field has to be gone again and not merely hold another value, which shows that the record
  // is back in the state it had before it was archived.
  EXPECT_EQ(record_field("e2e-arch-1", "archiveMonth"), "undefined");
  page("tab('history').click(); return null;");
}

// Opening a record: Enter opens the selected record, its recognised text is edited and saved as a
// new version, and the list shows the new text.
// Annotation: a rectangle drawn over an image record in the drawer's editor is saved as the record's
// annotation document with its rendered picture, and the drawer shows the marks afterwards.
TEST_F(MainWindowFlowTest, AnnotationDrawnOverAnImageIsSaved) {
  // A picture generated in memory: 160 by 100 pixels with three bytes each, so the loops put 48000
  // bytes into `rows`. The order is line by line, then pixel by pixel, then red, green and blue,
  // and `make_png` takes the bytes as they stand.
  image::fixtures::PngSpec spec;
  spec.width = 160;
  spec.height = 100;
  spec.color_type = 2;  // RGB
  // A colour ramp whose neighbouring pixels differ, so that the drawn mark can be told from the
  // picture. The mask keeps the sum in one byte: at x=10, y=20 the blue value is 10+40+120=170,
  // and at x=159, y=99 it is 477, which wraps to 221.
  for (std::uint32_t y = 0; y < spec.height; ++y)
    for (std::uint32_t x = 0; x < spec.width; ++x)
      for (int c = 0; c < 3; ++c) spec.rows.push_back(static_cast<std::uint8_t>((x + y * 2 + c * 60) & 0xFF));
  const auto png = image::fixtures::make_png(spec);
  // The picture is stored before the record, because the record refers to it by the path and the
  // key that this command answers. The bytes travel as base64, since the command's arguments are
  // JSON text.
  auto saved = json::parse(command("save_ocr_image", json::Value(json::Object{
      {"imageBase64", json::Value(base64::encode(std::span<const std::uint8_t>(png.data(), png.size())))},
      {"filename", json::Value("annotate-me.png")}})));
  ASSERT_TRUE(saved && saved->get("assetFilePk")) << (saved ? json::to_compact(*saved) : "unreadable");
  // Kept as the JSON value it came as, so the record and the later question for the annotation
  // send back exactly the same key, whatever its type.
  const json::Value pk = *saved->get("assetFilePk");
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // Written out here instead of using `create_record`, which makes records without a picture. The
  // timestamp follows the same rule as there, the clock plus the shared counter, so the record is
  // newer than those made before it as long as the clock does not go back.
  json::Object record{{"id", json::Value("e2e-annotate")}, {"timestamp", json::Value(now + ++created_)},
                      {"result", json::Value("Annotation flow image")}, {"imagePath", *saved->get("path")},
                      {"imageAssetFilePk", pk}};
  const std::string made =
      command("create_history_record", json::Value(json::Object{{"record", json::Value(std::move(record))}}));
  ASSERT_EQ(made.rfind("error: ", 0), std::string::npos) << made;

  // The drag is made of pointer events with one pointer id, so they belong to a single gesture.
  // `at` turns fractions into window coordinates: on a canvas 400 wide that starts at 100, a
  // fraction of 0.2 gives 180. The rectangle therefore spans from 0.2 to 0.7 across and 0.2 to 0.8
  // down at whatever size the canvas has. The short sleeps let the page handle one event before
  // the next one comes.
  EXPECT_EQ(page(R"JS(
    tab('history').click();
    [...panel('history').querySelectorAll('.history-kinds .ant-segmented-item')].find((i) => i.textContent === 'Images')?.click();
    const r = await until(() => row('history', 'e2e-annotate'));
    if (!r) return 'the image record is not in the list';
    press(r);
    if (!await until(() => selected(row('history', 'e2e-annotate')))) return 'the click did not select';
    key(r.closest('[role=listbox]'), 'Enter');
    const open = await until(() => button(document.querySelector('.ant-drawer-open'), 'Annotate image'));
    if (!open) return 'the drawer offers no annotation';
    open.click();
    const canvas = await until(() => document.querySelector('.ant-drawer-open canvas[aria-label="Annotation canvas"]'));
    if (!canvas) return 'no annotation canvas';
    const box = canvas.getBoundingClientRect();
    const at = (fx, fy) => ({ bubbles: true, cancelable: true, button: 0, pointerId: 1, isPrimary: true,
                              clientX: box.left + box.width * fx, clientY: box.top + box.height * fy });
    canvas.dispatchEvent(new PointerEvent('pointerdown', at(0.2, 0.2)));
    await sleep(50);
    canvas.dispatchEvent(new PointerEvent('pointermove', at(0.5, 0.5)));
    await sleep(50);
    canvas.dispatchEvent(new PointerEvent('pointermove', at(0.7, 0.8)));
    await sleep(50);
    canvas.dispatchEvent(new PointerEvent('pointerup', at(0.7, 0.8)));
    const save = await until(() => button(document.querySelector('.ant-drawer-open'), 'Save annotation'));
    if (!save) return 'no enabled save after drawing';
    save.click();
    if (!await until(() => document.querySelector('.ant-drawer-open')?.textContent.includes('Annotation saved'))) return 'the save was not confirmed';
    return 'ok';
  )JS"), R"("ok")");
  screenshot("annotation-editor");

  // Asks the store for the annotation by the key of the original picture, so the check does not
  // lean on what the drawer claims. It follows the wait for "Annotation saved" and needs no wait
  // of its own.
  auto stored = json::parse(command("get_image_annotation_document", json::Value(json::Object{{"sourceAssetFilePk", pk}})));
  ASSERT_TRUE(stored && stored->is_object()) << (stored ? json::to_compact(*stored) : "unreadable");
  const json::Value* document = stored->get("documentJson");
  ASSERT_NE(document, nullptr) << json::to_compact(*stored);
  // The document may come as a string that holds JSON or as a JSON object; both are turned into
  // the same kind of text, so that the search below works for either. The search expects no space
  // after the colon.
  const std::string text = document->is_string() ? document->as_string() : json::to_compact(*document);
  EXPECT_NE(text.find(R"("type":"rect")"), std::string::npos) << text;
  // A rendered picture has to be named besides the document. The key is new with each run, so its
  // presence is what can be checked.
  EXPECT_NE(stored->get("renderedAssetFilePk"), nullptr) << json::to_compact(*stored);

  // Closing the editor shows the image with its marks again.
  EXPECT_EQ(page(R"JS(
    const close = button(document.querySelector('.ant-drawer-open .annotation-editor'), 'Close');
    if (!close) return 'the editor has no close button';
    close.click();
    if (!await until(() => document.querySelector('.ant-drawer-open')?.textContent.includes('Annotations are shown on the image')))
      return `drawer: ${document.querySelector('.ant-drawer-open .drawer-media')?.textContent}`;
    key(document.querySelector('.ant-drawer-open .ant-drawer-content') ?? document.body, 'Escape');
    return 'ok';
  )JS"), R"("ok")");

  // The editor with its saved marks in the other look, for a person to look at: its labels in the
  // language.
  ASSERT_EQ(apply_settings("dark", "zh_CN"), "");
  // The reload with the new look has closed the drawer, so the way to the editor is taken again,
  // now by the Chinese labels. The editor's own `aria-label` is compared too, since a label left
  // in English would not show in the layout.
  EXPECT_EQ(page(R"JS(
    tab('history').click();
    [...panel('history').querySelectorAll('.history-kinds .ant-segmented-item')].find((i) => i.textContent === '图片')?.click();
    const r = await until(() => row('history', 'e2e-annotate'));
    if (!r) return 'the image record is not in the list';
    press(r);
    if (!await until(() => selected(row('history', 'e2e-annotate')))) return 'the click did not select';
    key(r.closest('[role=listbox]'), 'Enter');
    const open = await until(() => button(document.querySelector('.ant-drawer-open'), '标注图片'));
    if (!open) return 'the drawer offers no annotation';
    open.click();
    if (!await until(() => document.querySelector('.ant-drawer-open canvas[aria-label]'))) return 'no annotation canvas';
    const editor = document.querySelector('.ant-drawer-open .annotation-editor');
    if (editor?.getAttribute('aria-label') !== '标注图片') return `editor: ${editor?.getAttribute('aria-label')}`;
    return 'ok';
  )JS"), R"("ok")");
  screenshot("annotation-editor-dark-zh_CN");
  EXPECT_EQ(page(R"JS(
    const close = button(document.querySelector('.ant-drawer-open .annotation-editor'), '关闭');
    if (!close) return 'the editor has no close button';
    close.click();
    key(document.querySelector('.ant-drawer-open .ant-drawer-content') ?? document.body, 'Escape');
    return 'ok';
  )JS"), R"("ok")");
  // Back to the English look, because the other flows find tabs, buttons and notices by their
  // English text. The fatal form stops this flow with a clear message when the reload fails.
  ASSERT_EQ(apply_settings("light", "en_US"), "");
}

TEST_F(MainWindowFlowTest, DrawerEditsTheTextOfTheOpenedRecord) {
  // The text is compared whole in the editor, so it shows that the drawer opened this very record
  // and not one that another flow left in the list.
  create_record("e2e-open-1", "Drawer flow text");
  // The key goes to the list box and not to the row, since the list is what handles the keyboard
  // for the selected row. After typing, the save button is awaited because it is found only while
  // it is enabled, and the status text "Saved" is awaited because the store is read right after
  // this script.
  EXPECT_EQ(page(R"JS(
    const r = await until(() => row('history', 'e2e-open-1'));
    if (!r) return 'the record is not in the list';
    press(r);
    if (!await until(() => selected(row('history', 'e2e-open-1')))) return 'the click did not select';
    key(panel('history').querySelector('[role=listbox]'), 'Enter');
    // The open drawer's editor: a drawer closed earlier stays in the page with its own.
    const editor = await until(() => document.querySelector('.ant-drawer-open textarea[aria-label="Edit the recognised text"]'));
    if (!editor) return 'Enter opened no text editor';
    if (editor.value !== 'Drawer flow text') return `editor text: ${editor.value}`;
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(editor, 'Drawer flow text, corrected');
    editor.dispatchEvent(new Event('input', { bubbles: true }));
    const save = await until(() => button(editor.closest('section'), 'Save as new version'));
    if (!save) return 'the save button stayed disabled';
    save.click();
    if (!await until(() => [...editor.closest('section').querySelectorAll('[role=status]')].some((e) => e.textContent === 'Saved')))
      return 'no Saved after saving';
    return 'ok';
  )JS"), R"("ok")");
  screenshot("drawer-flow");
  // Compared with the quotes of a JSON string, as `record_field` answers compact JSON. It shows
  // that the new version has become the record's text and is not just kept beside it.
  EXPECT_EQ(record_field("e2e-open-1", "result"), R"("Drawer flow text, corrected")");
  // The drawer is found through its editor, since closed drawers may stay in the page. The list's
  // row is checked after the drawer has gone, with a wait, because the list learns of the new text
  // separately.
  EXPECT_EQ(page(R"JS(
    const drawer = document.querySelector('.ant-drawer-open textarea[aria-label="Edit the recognised text"]')?.closest('.ant-drawer');
    const close = button(drawer, 'Close');
    if (!close) return 'no close button';
    close.click();
    if (!await until(() => !document.querySelector('textarea[aria-label="Edit the recognised text"]')))
      return 'the drawer stayed open';
    return await until(() => row('history', 'e2e-open-1')?.textContent.includes('Drawer flow text, corrected'))
      ? 'ok' : 'the list kept the old text';
  )JS"), R"("ok")");
}

// Files: a file dropped on the window is imported (the drop carries the file and its URI, as the
// web view hands a drop from a file manager to the page), its record appears in the Files list, and
// opening it shows the file's text.
TEST_F(MainWindowFlowTest, FileDroppedOnTheWindowIsImportedAndPreviewed) {
  // The file is made inside the scratch home and has a name that no other flow uses, as the rows
  // below are found by this name.
  const fs::path file = home_->path() / "dropped-notes.txt";
  const std::string content = "Dropped file flow: the first line\nand the second";
  {
    // Binary mode writes the bytes as they are. The braces close the stream before the drop, so
    // the content is on disk in full when the application reads it; a buffered rest would make the
    // import see a shorter file.
    std::ofstream out(file, std::ios::binary);
    out << content;
  }
  // Path and content are turned into JSON strings, which are valid JavaScript literals with quotes
  // and escapes: the line break in the content arrives as \n, while spliced in raw it would break
  // the script. The path is encoded part by part, so that its slashes stay slashes in the URI. A
  // drop is allowed where the page cancels `dragover`, which is why `defaultPrevented` is checked
  // before the drop is sent.
  EXPECT_EQ(page("const [path, content] = [" + json::to_compact(json::Value(file.string())) + ", " +
                 json::to_compact(json::Value(content)) + "];" + R"JS(
    const data = new DataTransfer();
    data.items.add(new File([content], 'dropped-notes.txt', { type: 'text/plain' }));
    data.setData('text/uri-list', `file://${path.split('/').map(encodeURIComponent).join('/')}`);
    const over = new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: data });
    document.body.dispatchEvent(over);
    if (!over.defaultPrevented) return 'the window did not accept the dragged file';
    document.body.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: data }));
    const outcome = await until(() => [...document.querySelectorAll('.ant-modal')].find((m) => m.textContent.includes('Import files')));
    if (!outcome) return 'no outcome of the drop';
    if (!await until(() => outcome.textContent.includes('1 file imported'))) return `outcome: ${outcome.textContent}`;
    return 'ok';
  )JS"),
            R"("ok")");
  screenshot("file-drop");
  // The outcome dialog is closed first, as it covers the list. Rows are taken with `offsetParent
  // !== null`, which leaves out elements that are not displayed: the lists of the other kinds stay
  // in the page while they are hidden, and a row in one of them would prove nothing.
  EXPECT_EQ(page("const content = " + json::to_compact(json::Value(content)) + ";" + R"JS(
    const outcome = [...document.querySelectorAll('.ant-modal')].find((m) => m.textContent.includes('1 file imported'));
    button(outcome, 'OK')?.click();
    if (!await until(() => !outcome?.isConnected || outcome.closest('.ant-modal-wrap')?.style.display === 'none', 3000)) return 'the outcome stayed open';
    [...panel('history').querySelectorAll('.history-kinds .ant-segmented-item')].find((i) => i.textContent === 'Files').click();
    const r = await until(() => [...panel('history').querySelectorAll('[data-record-id]')].find((e) => e.offsetParent !== null && e.textContent.includes('dropped-notes.txt')));
    if (!r) return 'the dropped file is not in the Files list';
    return button(r.closest('section.record-pane'), 'Import files') ? 'ok' : 'the Files list offers no import';
  )JS"),
            R"("ok")");
  screenshot("files-list");
  // The answer is kept instead of being compared on the spot, so that a failure can be explained
  // below with what the back end says. The preview is compared whole with the file's content, its
  // line break included, and the check for changes is then expected to find the file as it was.
  const std::string previewed = page("const content = " + json::to_compact(json::Value(content)) + ";" + R"JS(
    const r = [...panel('history').querySelectorAll('[data-record-id]')].find((e) => e.offsetParent !== null && e.textContent.includes('dropped-notes.txt'));
    press(r);
    const id = r.dataset.recordId;
    if (!await until(() => selected(panel('history').querySelector(`[data-record-id="${id}"]`)))) return 'the click did not select';
    key(r.closest('[role=listbox]'), 'Enter');
    const text = await until(() => document.querySelector('.ant-drawer-open .drawer-preview-text'));
    if (!text) return `no text of the file in the drawer: ${document.querySelector('.ant-drawer-open .drawer-media')?.textContent}`;
    if (text.textContent !== content) return `preview: ${text.textContent}`;
    const drawer = text.closest('.ant-drawer');
    button(drawer, 'Check for changes').click();
    if (!await until(() => [...drawer.querySelectorAll('[role=status]')].some((s) => s.textContent === 'The file is unchanged since it was filed')))
      return 'the modified check gave no answer';
    return 'ok';
  )JS");
  // On a failure, what the back end answers for the file's record tells the page's side apart.
  if (previewed != R"("ok")") {
    // Runs after a failure and gathers text for the message. It asks for up to five file
    // references and for the preview of each, since the page alone cannot tell whether the back
    // end gave no text or the drawer did not draw it.
    std::string answers;
    if (auto listed = json::parse(command("query_active_path_references", json::Value(json::Object{{"limit", json::Value(5)}}))))
      if (const json::Value* items = listed->get("items"); items && items->is_array())
        for (const auto& item : items->as_array())
          if (const json::Value* id = item.get("id"))
            answers += command("read_path_reference_preview", json::Value(json::Object{{"id", *id}})) + "\n";
    // The file's bytes as they are now, and a second answer: tells a changed file from a passing fault.
    std::ifstream again(file, std::ios::binary);
    // The bytes are read from the disk again and shown as two hexadecimal digits each, so that a
    // difference invisible in print is seen: the letter D becomes 44 and a line break 0a.
    // `unsigned char` keeps bytes above 127 from turning negative.
    const std::string bytes((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    std::string hex;
    for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
    if (auto listed = json::parse(command("query_active_path_references", json::Value(json::Object{{"limit", json::Value(5)}}))))
      if (const json::Value* items = listed->get("items"); items && items->is_array())
        for (const auto& item : items->as_array())
          if (const json::Value* id = item.get("id"))
            answers += "again: " + command("read_path_reference_preview", json::Value(json::Object{{"id", *id}})) + "\n";
    // Adds the failure without leaving the test, so the flow still takes its picture and goes on
    // to the delete, which removes the reference from the shared store.
    ADD_FAILURE() << previewed << "\nthe back end's previews:\n" << answers << "the file's bytes: " << hex;
  }
  screenshot("file-preview");
  // Deleting it from the drawer asks first, closes the drawer and leaves the file where it is.
  EXPECT_EQ(page(R"JS(
    const actions = document.querySelector('.ant-drawer-open .drawer-pathref');
    button(actions, 'Delete…').click();
    const ask = await until(() => [...document.querySelectorAll('.ant-modal')].find((m) => m.textContent.includes('Delete this file reference?')));
    return ask ? 'ok' : 'no question before the delete';
  )JS"),
            R"("ok")");
  screenshot("file-delete");
  // The dialog is looked up by its question, because the outcome dialog of the import may still be
  // in the page. The kind is switched back to Images before the result is returned, so that the
  // list is left right for the next flow even when the row did not go.
  EXPECT_EQ(page(R"JS(
    const ask = [...document.querySelectorAll('.ant-modal')].find((m) => m.textContent.includes('Delete this file reference?'));
    button(ask, 'Delete').click();
    if (!await until(() => !document.querySelector('.ant-drawer-open .drawer-pathref'), 5000)) return 'the drawer stayed open';
    const gone = await until(() => ![...panel('history').querySelectorAll('[data-record-id]')].some((e) => e.textContent.includes('dropped-notes.txt')));
    [...panel('history').querySelectorAll('.history-kinds .ant-segmented-item')].find((i) => i.textContent === 'Images').click();
    return gone ? 'ok' : 'the row stayed in the Files list';
  )JS"),
            R"("ok")");
  // The store is asked without a limit or a search, and the file's name must not occur anywhere in
  // the answer. This covers a row that had been hidden in the page while its record stayed.
  const std::string left = command("query_active_path_references", json::Value(json::Object{}));
  EXPECT_EQ(left.find("dropped-notes.txt"), std::string::npos) << left;
  EXPECT_TRUE(fs::exists(file)) << "deleting the reference removed the file itself";
}

// Tags: two records selected together get a tag made in the picker, both rows show it, and the
// list filtered by it shows them and no other record.
TEST_F(MainWindowFlowTest, TagPickerTagsTwoRecordsAndTheListFiltersByTheTag) {
  // Two records to tag and one as a control, which must show no tag at first and must vanish when
  // the list is filtered.
  create_record("e2e-tag-1", "Tag flow first");
  create_record("e2e-tag-2", "Tag flow second");
  create_record("e2e-tag-3", "Tag flow untagged");
  // The button that creates the tag carries the typed name in its label, between curly quotes, so
  // waiting for it also waits until the picker has taken the text. Tags are compared by their
  // whole text, not by a part of it, so a tag with a longer name would not pass for this one.
  EXPECT_EQ(page(R"JS(
    const a = await until(() => row('history', 'e2e-tag-1'));
    const b = await until(() => row('history', 'e2e-tag-2'));
    if (!a || !b) return 'the records are not in the list';
    press(a);
    press(b, { ctrlKey: true });
    if (!await until(() => selected(row('history', 'e2e-tag-1')) && selected(row('history', 'e2e-tag-2'))))
      return 'Ctrl+click did not select both';
    const tags = button(pane('history').querySelector('[role=toolbar]'), 'Tags');
    if (!tags) return 'no Tags button in the toolbar';
    tags.click();
    const search = await until(() => document.querySelector('.tag-picker input[aria-label="Search or create a tag"]'));
    if (!search) return 'the tag picker did not open';
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(search, 'flowtag');
    search.dispatchEvent(new Event('input', { bubbles: true }));
    const create = await until(() => button(document.querySelector('.tag-picker'), 'Create tag “flowtag”'));
    if (!create) return 'no button to create the tag';
    create.click();
    const shows = (id) => [...(row('history', id)?.querySelectorAll('.record-tag') ?? [])].some((t) => t.textContent === 'flowtag');
    if (!await until(() => shows('e2e-tag-1') && shows('e2e-tag-2'))) return 'the rows do not show the new tag';
    return shows('e2e-tag-3') ? 'the unselected record got the tag' : 'ok';
  )JS"), R"("ok")");
  screenshot("tag-picker-flow");
  // The picker is closed and its disappearance awaited, because it lies over the list and would be
  // in the way of the filter's menu.
  page("key(document.querySelector('.tag-picker input'), 'Escape'); await until(() => !document.querySelector('.tag-picker')); return null;");

  // Filter by the tag, then take the filter off again for the other flows.
  const std::string choose_flowtag = R"JS(
    const filter = pane('history').querySelector('.record-tag-filter');
    press(filter.querySelector('.ant-select-selector') ?? filter);
    const option = await until(() => [...document.querySelectorAll('.ant-select-item-option')]
      .find((o) => o.offsetParent !== null && o.textContent === 'flowtag'));
    if (!option) return 'the tag filter does not offer the new tag';
    press(option);
    key(document.activeElement ?? document.body, 'Escape');
  )JS";
  // The three conditions are asked together: while the list is read again it may be empty for a
  // moment, and then the untagged row is missing although the filter has not shown its result.
  // Just the state with both tagged rows and without the third counts.
  EXPECT_EQ(page(choose_flowtag + R"JS(
    // The list reads its first page again; wait for the filtered one.
    if (!await until(() => row('history', 'e2e-tag-3') === null && row('history', 'e2e-tag-1') && row('history', 'e2e-tag-2')))
      return row('history', 'e2e-tag-3') ? 'the filter left an untagged record' : 'the filter hid a tagged record';
    return 'ok';
  )JS"), R"("ok")");
  // The same steps once more: choosing the option that is already chosen takes it out of the
  // filter. The untagged record coming back shows that the list is whole again for the flows that
  // follow.
  EXPECT_EQ(page(choose_flowtag + R"JS(
    return await until(() => row('history', 'e2e-tag-3')) ? 'ok' : 'the list stayed filtered';
  )JS"), R"("ok")");
}

// Tag manager: a tag renamed there is shown by its new name on the rows that carry it.
TEST_F(MainWindowFlowTest, TagManagerRenamesATagShownOnTheRows) {
  // The record and the tag belong to this flow alone, since the tag is renamed below and another
  // flow that looks for it by its old name would no longer find it.
  create_record("e2e-tagman-1", "Tag manager flow record");
  // The tag is made in the picker, as a person makes one, so the list knows its name.
  EXPECT_EQ(page(R"JS(
    const r = await until(() => row('history', 'e2e-tagman-1'));
    if (!r) return 'the record is not in the list';
    press(r);
    if (!await until(() => selected(row('history', 'e2e-tagman-1')))) return 'the click did not select';
    button(pane('history').querySelector('[role=toolbar]'), 'Tags').click();
    const search = await until(() => document.querySelector('.tag-picker input[aria-label="Search or create a tag"]'));
    if (!search) return 'the tag picker did not open';
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(search, 'managerold');
    search.dispatchEvent(new Event('input', { bubbles: true }));
    const create = await until(() => button(document.querySelector('.tag-picker'), 'Create tag “managerold”'));
    if (!create) return 'no button to create the tag';
    create.click();
    if (!await until(() => [...(row('history', 'e2e-tagman-1')?.querySelectorAll('.record-tag') ?? [])].some((t) => t.textContent === 'managerold')))
      return 'the row does not show the tag';
    key(search, 'Escape');
    return 'ok';
  )JS"), R"("ok")");
  // The old name is part of the labels, so the rename button and the field of exactly this tag are
  // found among those of other tags. Save is searched beside the field, in its parent, because the
  // drawer may hold further buttons with that text.
  EXPECT_EQ(page(R"JS(
    document.querySelector('button[aria-label="Manage tags"]').click();
    const rename = await until(() => button(document.querySelector('.tag-manager'), 'Rename tag “managerold”'));
    if (!rename) return 'the tag manager has no rename button for the tag';
    rename.click();
    const input = await until(() => document.querySelector('.tag-manager input[aria-label="Rename tag “managerold”"]'));
    if (!input) return 'no name field';
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'managernew');
    input.dispatchEvent(new Event('input', { bubbles: true }));
    const save = await until(() => button(input.parentElement, 'Save'));
    if (!save) return 'no save button';
    save.click();
    if (!await until(() => [...document.querySelectorAll('.tag-manager li')].some((li) => li.textContent.includes('managernew'))))
      return 'the manager does not list the new name';
    return 'ok';
  )JS"), R"("ok")");
  screenshot("tag-manager-flow");
  // The new name is awaited first and the old one is then looked for at once; in the other order
  // the check for the old name could pass or fail on a row that has not been drawn again yet. A
  // missing close button is passed over, as the rows are what is tested.
  EXPECT_EQ(page(R"JS(
    const close = button(document.querySelector('.tag-manager')?.closest('.ant-drawer'), 'Close');
    if (close) close.click();
    const shows = (name) => [...(row('history', 'e2e-tagman-1')?.querySelectorAll('.record-tag') ?? [])].some((t) => t.textContent === name);
    if (!await until(() => shows('managernew'))) return 'the row does not show the new name';
    return shows('managerold') ? 'the row still shows the old name' : 'ok';
  )JS"), R"("ok")");
}

// Content browser: records of two kinds, one kind at a time; choosing the other kind shows its
// records, and a chosen record is shown in full beside the list.
TEST_F(MainWindowFlowTest, ContentBrowserShowsKindsAndTheChosenRecord) {
  // One record of each kind: `create_record` makes one that is listed under Images, and the
  // command below makes a snippet. Their texts differ after "Content flow", so one cannot be taken
  // for the other.
  create_record("e2e-content-img", "Content flow image text");
  const std::string saved =
      command("save_text_snippet", json::Value(json::Object{{"content", json::Value("Content flow snippet text")}}));
  ASSERT_EQ(saved.rfind("error", 0), std::string::npos) << saved;
  // Rows are found by their text and within the content panel, since the same records also stand
  // in the History panel. After the switch to Snippets the image row has to go and not merely be
  // joined by the snippet, so its absence is awaited. The details pane is awaited twice, once for
  // its element and once for its text, as the text may arrive later.
  EXPECT_EQ(page(R"JS(
    tab('content').click();
    const rowWith = (text) => [...(panel('content')?.querySelectorAll('[data-record-id]') ?? [])].find((r) => r.textContent.includes(text)) ?? null;
    const kindButton = (label) => [...(panel('content')?.querySelectorAll('.ant-segmented-item') ?? [])].find((i) => i.textContent === label) ?? null;
    const images = await until(() => kindButton('Images'));
    if (!images) return 'no kind choice';
    images.click();
    if (!await until(() => rowWith('Content flow image text'))) return 'the image record is not listed';
    if (rowWith('Content flow snippet text')) return 'a snippet is listed among the images';
    kindButton('Snippets').click();
    const snippet = await until(() => rowWith('Content flow snippet text'));
    if (!snippet) return 'the snippet is not listed under Snippets';
    if (!await until(() => rowWith('Content flow image text') === null)) return 'the image stayed under Snippets';
    press(snippet);
    const details = await until(() => document.querySelector('#content-details .content-details-text'));
    if (!details) return 'the chosen record is not shown beside the list';
    return await until(() => details.textContent.includes('Content flow snippet text')) ? 'ok' : `details: ${details.textContent}`;
  )JS"), R"("ok")");
  screenshot("content-flow");
  // Puts the choice back on Images and the window back on History, so that flows which start there
  // find the view they expect. The answer is not checked, and a missing kind button is passed
  // over.
  page(R"JS(
    [...panel('content').querySelectorAll('.ant-segmented-item')].find((i) => i.textContent === 'Images')?.click();
    tab('history').click();
    return null;
  )JS");
}

// Groups: a snippet group opened from the group menu of the History list shows its members; one is
// taken out of the group there, and another is opened in the drawer.
TEST_F(MainWindowFlowTest, GroupMembersAreListedRemovedAndOpened) {
  // The three texts share their beginning, so that one search finds them together, and differ in
  // the last word, which tells them apart below. Each save is checked, because a missing snippet
  // would otherwise first show up as a wrong count.
  for (const char* text : {"Group flow snippet one", "Group flow snippet two", "Group flow snippet three"}) {
    const std::string saved = command("save_text_snippet", json::Value(json::Object{{"content", json::Value(text)}}));
    ASSERT_EQ(saved.rfind("error", 0), std::string::npos) << saved;
  }
  // The ids are learned by a search of the store, which the texts' common beginning limits to the
  // snippets of this flow.
  auto page_of = json::parse(command("query_active_paste_snippets",
                                     json::Value(json::Object{{"search", json::Value("Group flow snippet")}})));
  ASSERT_TRUE(page_of && page_of->get("items"));
  // Maps the last word of a text to the snippet's id. The comparison below includes a space after
  // the word, where the file's name begins in the preview.
  std::map<std::string, std::string> id_of;
  // A preview is the text followed by the file's name.
  for (const auto& item : page_of->get("items")->as_array())
    for (const char* word : {"one", "two", "three"})
      if (item.get("preview")->as_string().rfind(std::string("Group flow snippet ") + word + " ", 0) == 0)
        id_of[word] = item.get("id")->as_string();
  // Three entries mean that each of the words was matched, whatever order the search gave.
  // `id_of["one"]` below would otherwise quietly add an empty id and the group would be made of
  // it.
  ASSERT_EQ(id_of.size(), 3u) << json::to_compact(*page_of);
  const std::string one = id_of["one"];
  const std::string two = id_of["two"];
  const std::string three = id_of["three"];
  // The order given here is the one the drawer has to list, as the script below compares the ids
  // joined in the order one, two, three.
  json::Array members{json::Value(one), json::Value(two), json::Value(three)};
  // The group is made by a command, because the flow is about showing and changing its members and
  // not about making it. The kind `paste` says that the ids are those of snippets.
  const std::string grouped = command(
      "mutate_record_group",
      json::Value(json::Object{{"kind", json::Value("paste")},
                               {"mutation", json::Value(json::Object{{"action", json::Value("create")},
                                                                     {"name", json::Value("Flow group")},
                                                                     {"recordIds", json::Value(std::move(members))}})}}));
  ASSERT_EQ(grouped.rfind("error", 0), std::string::npos) << grouped;
  // The members are compared as one string of ids, so a wrong order, a missing one and one too
  // many are all found by the same comparison. The record to take out is the first, while the flow
  // selected the second, so the removal is shown to follow the clicked line and not the selection.
  // The menu entry names the number of records and matches just while the group has three.
  EXPECT_EQ(page("const [one, two, three] = ['" + one + "', '" + two + "', '" + three + "'];" + R"JS(
    [...panel('history').querySelectorAll('.history-kinds .ant-segmented-item')].find((i) => i.textContent === 'Snippets').click();
    const r = await until(() => row('history', two));
    if (!r) return 'the snippet is not in the list';
    press(r);
    if (!await until(() => selected(row('history', two)))) return 'the click did not select';
    // The snippets' own list, beside the hidden list of images.
    const snippets = r.closest('section.record-pane');
    button(snippets.querySelector('[role=toolbar]'), 'Group').click();
    const item = await until(() => [...document.querySelectorAll('.ant-dropdown-menu-item')]
      .find((i) => i.offsetParent !== null && i.textContent === 'Show the group’s 3 records…'));
    if (!item) return 'the group menu does not offer the members';
    item.click();
    const list = await until(() => document.querySelector('.group-members'));
    if (!list) return 'the members did not open';
    const ids = () => [...list.querySelectorAll('[data-record-id]')].map((li) => li.dataset.recordId).join(' ');
    if (!await until(() => ids() === [one, two, three].join(' '))) return `members: ${ids()}`;
    if (!list.textContent.includes('Group flow snippet three')) return `member texts: ${list.textContent}`;
    button(list.querySelector(`[data-record-id="${one}"]`), 'Remove from group').click();
    if (!await until(() => ids() === [two, three].join(' '))) return `members after the removal: ${ids()}`;
    // The list behind reads itself again after the change; let it settle for the screenshot.
    await sleep(300);
    return 'ok';
  )JS"), R"("ok")");
  screenshot("group-members");
  // The drawer is recognised by its content, as the members' drawer is open at the same time. The
  // text is looked for both in the page's text and in the values of text fields, because what a
  // script sets as a field's value is not part of `textContent`.
  EXPECT_EQ(page("const three = '" + three + "';" + R"JS(
    button(document.querySelector(`.group-members [data-record-id="${three}"]`), 'Open').click();
    const shows = (d) => d && (d.textContent.includes('Group flow snippet three') || [...d.querySelectorAll('textarea')].some((t) => t.value.includes('Group flow snippet three')));
    const drawer = await until(() => [...document.querySelectorAll('.ant-drawer-open')].find(shows));
    if (!drawer) return 'the member did not open in the drawer';
    drawer.querySelector('.ant-drawer-close').click();
    await until(() => !drawer.isConnected || !drawer.classList.contains('ant-drawer-open'), 3000);
    [...panel('history').querySelectorAll('.history-kinds .ant-segmented-item')].find((i) => i.textContent === 'Images').click();
    return 'ok';
  )JS"), R"("ok")");
  // Reads the groups from the store, so the removal is known to be saved and not just drawn.
  auto groups = json::parse(command("query_record_groups", json::Value(json::Object{{"kind", json::Value("paste")}})));
  ASSERT_TRUE(groups && groups->is_array());
  std::string left;
  for (const auto& g : groups->as_array())
    if (g.get("name") && g.get("name")->as_string() == "Flow group") left = json::to_compact(*g.get("recordIds"));
  // The two remaining ids in their old order, as compact JSON without spaces. `left` stays empty
  // when no group of that name exists, and the comparison then fails as well.
  EXPECT_EQ(left, "[\"" + two + "\",\"" + three + "\"]");
}

// Export: the history written to a ZIP file from the cleanup and export drawer. The save dialog
// cannot be driven under Xvfb, so the destination is typed into the drawer's location field, as a
// person may type it; the flow then waits for the outcome and reads the archive's first bytes.
TEST_F(MainWindowFlowTest, HistoryExportWritesTheZipChosenInTheDrawer) {
  // Makes sure that there is at least one record to export, whatever flows ran before, so the
  // count in the preview is not zero.
  create_record("e2e-export-1", "Export flow record");
  const fs::path zip = home_->path() / "history-export.zip";
  // Either a total or the sentence for no files ends the wait, because whether the data folder
  // holds something to clean up depends on the flows that ran before.
  EXPECT_EQ(page(R"JS(
    document.querySelector('button[aria-label="Cleanup and export"]').click();
    const drawer = await until(() => document.querySelector('.cleanup-export')?.closest('.ant-drawer-open'));
    if (!drawer) return 'the drawer did not open';
    // The cleanup tab comes first and scans the data folder at once.
    if (!await until(() => /in total|No files/.test(drawer.querySelector('.cleanup-files')?.textContent ?? '')))
      return 'the cleanup list was not read';
    return 'ok';
  )JS"), R"("ok")");
  screenshot("cleanup-files");
  // The target is passed as a JSON string, which keeps special characters of the path intact. The
  // number of records is left open by the pattern, as it includes those of other flows, and both
  // "record" and "records" match. Success is told by the notice that names the very path that was
  // typed, with 30 seconds for writing it.
  EXPECT_EQ(page("const target = " + json::to_compact(json::Value(zip.string())) + ";" + R"JS(
    const drawer = document.querySelector('.cleanup-export').closest('.ant-drawer-open');
    const exportTab = [...drawer.querySelectorAll('[role=tab]')].find((t) => t.textContent === 'Export');
    if (!exportTab) return 'no Export tab';
    exportTab.click();
    const counted = await until(() => /^\d+ records? to export/.test(drawer.querySelector('.export-preview')?.textContent ?? ''));
    if (!counted) return `no preview: ${drawer.querySelector('.export-preview')?.textContent}`;
    const input = drawer.querySelector('input[aria-label="ZIP file location"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, target);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    const run = await until(() => button(drawer.querySelector('.history-export'), 'Export'));
    if (!run) return 'the Export button stays disabled';
    run.click();
    const done = await until(() => [...drawer.querySelectorAll('.ant-alert')].find((a) => a.textContent.includes(`to ${target}`)), 30000);
    if (!done) return `no outcome: ${drawer.querySelector('.history-export')?.textContent}`;
    if (!drawer.querySelector('.export-progress')?.textContent.includes('Export finished')) return 'the progress does not show the end';
    return 'ok';
  )JS"), R"("ok")");
  screenshot("history-export");
  // A ZIP file with entries begins with the four bytes PK, 3, 4, the mark of its first local
  // header. The buffer starts out as zeros, so a missing or shorter file leaves a difference and
  // the comparison fails. The expected string is made with its length, the way the read one is.
  std::ifstream in(zip, std::ios::binary);
  char head[4] = {};
  in.read(head, 4);
  EXPECT_EQ(std::string(head, 4), std::string("PK\x03\x04", 4)) << "no ZIP archive at " << zip;
  // The drawer is closed with up to three seconds for its animation. The optional steps keep this
  // from failing when it is already gone.
  EXPECT_EQ(page(R"JS(
    const drawer = document.querySelector('.cleanup-export')?.closest('.ant-drawer');
    drawer?.querySelector('.ant-drawer-close')?.click();
    await until(() => !drawer?.classList.contains('ant-drawer-open'), 3000);
    return 'ok';
  )JS"), R"("ok")");
}

// Settings: a setting changed and saved in the settings window is in the settings file on disk,
// and the window shows it again after the application is started again.
TEST_F(MainWindowFlowTest, SettingChangedInTheWindowIsStillThereAfterARestart) {
  // Settings are read through the application first, so the flow can turn the switch to the
  // opposite of what it finds and put the old value back at the end.
  auto loaded = json::parse(command("load_settings", json::Value(json::Object{})));
  ASSERT_TRUE(loaded && loaded->is_object());
  const json::Value* before = loaded->get("show_tooltips");
  // A setting that is missing or is no boolean counts as on. With no entry `was` is true, so
  // `want` becomes "false" and the window has to show the switch on before the click.
  const bool was = before == nullptr || !before->is_bool() || before->as_bool();
  // Kept as text because the same word serves twice, as a literal in the page scripts and as the
  // compact JSON that is expected from the settings file.
  const std::string want = was ? "false" : "true";
  // The switch of "Show tooltips" in the General group, which the window opens on.
  const std::string open_settings = R"JS(
    const gear = button(document, 'Settings');
    if (!gear) return 'no Settings button';
    gear.click();
    const field = await until(() => document.querySelector('.ant-modal .settings-field[data-setting="show_tooltips"]'), 15000);
    if (!field) return 'the settings did not open on General';
    const control = field.querySelector('[role=switch]');
  )JS";
  // A switch that already shows the wanted value is reported, since a click would then move it
  // away and the rest of the flow would test the wrong direction. The switch changes a draft; Save
  // writes it, and the notice is awaited because the file is read right afterwards.
  EXPECT_EQ(page(open_settings + "const want = " + want + ";" + R"JS(
    if ((control.getAttribute('aria-checked') === 'true') === want) return 'the switch already shows the new value';
    control.click();
    if (!await until(() => (control.getAttribute('aria-checked') === 'true') === want)) return 'the switch did not move';
    const modal = field.closest('.ant-modal');
    const save = await until(() => button(modal, 'Save'));
    if (!save) return 'Save stayed disabled';
    save.click();
    return await until(() => modal.querySelector('.settings-saved')) ? 'ok' : `no saved notice: ${modal.textContent.slice(0, 200)}`;
  )JS"), R"("ok")");
  screenshot("settings-general-saved");

  // On disk, as a new process would read it.
  const fs::path folder = config_folder();
  ASSERT_FALSE(folder.empty()) << "get_config_dir";
  // Read directly from the disk while the application runs, so a value that it merely holds in
  // memory would be found out.
  std::ifstream in(folder / "settings.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto file = json::parse(text);
  ASSERT_TRUE(file && file->get("show_tooltips")) << text.substr(0, 200);
  EXPECT_EQ(json::to_compact(*file->get("show_tooltips")), want);

  // The application started again reads the stored record.
  ASSERT_EQ(restart(), "");
  // What the switch shows is noted before the window is closed, as the field is gone afterwards.
  // The settings are opened by the same steps as before, now in a new process with a new page.
  EXPECT_EQ(page(open_settings + "const want = " + want + ";" + R"JS(
    const shown = (control.getAttribute('aria-checked') === 'true') === want;
    field.closest('.ant-modal-wrap')?.querySelector('.ant-modal-close')?.click();
    await until(() => !document.querySelector('.ant-modal .settings-field'), 3000);
    return shown ? 'ok' : 'the reloaded window shows the old value';
  )JS"), R"("ok")");

  auto now = json::parse(command("load_settings", json::Value(json::Object{})));
  ASSERT_TRUE(now && now->is_object());
  // Saving takes a whole settings record, so the one just read is copied and a single key of it is
  // set back. A record with just this key would say nothing about the others.
  json::Object restored = now->as_object();
  restored.set("show_tooltips", json::Value(was));
  EXPECT_EQ(command("save_settings", json::Value(json::Object{{"settingsData", json::Value(std::move(restored))}})).rfind("error", 0),
            std::string::npos);
}

// Privacy: the model's download settings, set in the privacy group, are in the settings file on
// disk, which is where a download reads them when it starts; what is not changed there stays as it
// was.
TEST_F(MainWindowFlowTest, PrivacyModelDownloadSettingsReachTheSettingsFile) {
  const fs::path folder = config_folder();
  ASSERT_FALSE(folder.empty()) << "get_config_dir";
  // Kept until the end of the flow: it is compared with the file to show what did not change, and
  // it is saved back as the last step.
  auto loaded = json::parse(command("load_settings", json::Value(json::Object{})));
  ASSERT_TRUE(loaded && loaded->is_object());
  const json::Value* mirror_before = loaded->get("privacy_model_china_mirror");
  // The opposite default to the tooltip switch: a missing or unreadable value counts as off, so
  // the flow then switches the mirror on.
  const bool mirror_was = mirror_before != nullptr && mirror_before->is_bool() && mirror_before->as_bool();
  // The mirror switch and the address save separately, the switch by itself and the address
  // through its button. `idle` waits until no control shows that it is loading, so that the second
  // save does not start while the first one is running. The note for an unsaved address has to go
  // before the file on disk is read.
  EXPECT_EQ(page("const want = " + std::string(mirror_was ? "false" : "true") + ";" + R"JS(
    const gear = button(document, 'Settings');
    if (!gear) return 'no Settings button';
    gear.click();
    const item = await until(() => [...document.querySelectorAll('.ant-modal .settings-panel nav [role=menuitem]')]
      .find((i) => i.textContent === 'Privacy'), 15000);
    if (!item) return 'no Privacy group';
    item.click();
    const section = await until(() => document.querySelector('.ant-modal section.privacy-model .privacy-model-download'), 15000);
    if (!section) return 'the privacy model controls did not load';
    const mirror = section.querySelector('[data-setting="privacy_model_china_mirror"]');
    if (!mirror) return 'no mirror switch';
    mirror.click();
    const idle = () => !section.querySelector('.ant-switch-loading, .ant-btn-loading');
    if (!await until(() => (mirror.getAttribute('aria-checked') === 'true') === want && idle())) return 'the mirror switch did not move';
    const field = section.querySelector('input[data-setting="privacy_model_proxy_url"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, 'http://127.0.0.1:7890');
    field.dispatchEvent(new Event('input', { bubbles: true }));
    const save = await until(() => button(section, 'Save'));
    if (!save) return 'the address cannot be saved';
    save.click();
    if (!await until(() => !section.querySelector('.privacy-model-proxy-unsaved') && idle())) return 'the address stayed unsaved';
    section.scrollIntoView({ block: 'start' });
    return 'ok';
  )JS"), R"("ok")");
  screenshot("settings-privacy-download");

  std::ifstream in(folder / "settings.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto file = json::parse(text);
  ASSERT_TRUE(file && file->is_object()) << text.substr(0, 200);
  // Both keys have to be there before their values are read, because `get` gives a null pointer
  // for a missing one. The beginning of the file is printed to show what was found instead.
  ASSERT_TRUE(file->get("privacy_model_china_mirror") && file->get("privacy_model_proxy_url")) << text.substr(0, 200);
  EXPECT_EQ(json::to_compact(*file->get("privacy_model_china_mirror")), mirror_was ? "false" : "true");
  EXPECT_EQ(json::to_compact(*file->get("privacy_model_proxy_url")), R"("http://127.0.0.1:7890")");
  ASSERT_TRUE(file->get("privacy_management") && loaded->get("privacy_management"));
  // The part of the settings that this group did not touch is compared whole with the record
  // loaded at the start. A save that wrote defaults or an old draft over it would differ here.
  EXPECT_EQ(json::to_compact(*file->get("privacy_management")), json::to_compact(*loaded->get("privacy_management")));

  EXPECT_EQ(page(R"JS(
    document.querySelector('.ant-modal .settings-panel')?.closest('.ant-modal-wrap')?.querySelector('.ant-modal-close')?.click();
    return await until(() => !document.querySelector('.ant-modal .settings-panel'), 3000) ? 'ok' : 'the settings stayed open';
  )JS"), R"("ok")");
  // Writes the record from the start back as a whole, which undoes both the mirror and the address
  // in one step.
  EXPECT_EQ(command("save_settings", json::Value(json::Object{{"settingsData", *loaded}})).rfind("error", 0),
            std::string::npos);
}

// Privacy management: with screenshot checks on and masked display, a recognised text holding an
// e-mail address is marked by the rules; its row shows the masked text, the drawer lists it with
// its masked preview, the review shows it unmasked and removes the mark, and a batch check runs to
// its end.
TEST_F(MainWindowFlowTest, PrivateRecordIsMaskedReviewedUnmarkedAndBatchChecked) {
  auto loaded = json::parse(command("load_settings", json::Value(json::Object{})));
  ASSERT_TRUE(loaded && loaded->is_object() && loaded->get("privacy_management"));
  // Working copies: `loaded` stays as it was and is written back at the end. The nested object is
  // copied too, changed and then set into the outer copy, since changing the copy alone would not
  // reach the record that is saved.
  json::Value changed = *loaded;
  json::Value privacy = *loaded->get("privacy_management");
  privacy.as_object().set("screenshot_mode", json::Value("detect"));
  privacy.as_object().set("display_mode", json::Value("partial"));
  changed.as_object().set("privacy_management", privacy);
  // The settings are saved before the records are made, so that the check and the masking are in
  // force when their texts come in.
  const std::string saved = command("save_settings", json::Value(json::Object{{"settingsData", changed}}));
  ASSERT_EQ(saved.rfind("error", 0), std::string::npos) << saved;
  // The page reads its settings once: loaded again, it masks.
  ASSERT_EQ(apply_settings("light", "en_US"), "");

  // One text with an address and one without. The second shows that the masking keeps away from
  // text that the rules do not mark.
  create_record("privacy-mail", "write to ana@example.com today");
  create_record("privacy-plain", "nothing to hide here");
  EXPECT_EQ(page(R"JS(
    tab('history')?.click();
    const text = (id) => row('history', id)?.querySelector('.record-text')?.textContent ?? null;
    if (!await until(() => text('privacy-plain') === 'nothing to hide here', 15000)) return `plain row: ${text('privacy-plain')}`;
    if (!await until(() => text('privacy-mail') === 'write to [REDACTED] today', 15000)) return `private row: ${text('privacy-mail')}`;
    return document.querySelector('.app-frame').textContent.includes('ana@example.com') ? 'the address shows' : 'ok';
  )JS"), R"("ok")");
  // unused
  screenshot("privacy-masked-row");

  // The record drawer opens it as the list shows it, masked; its text is shown when asked for.
  EXPECT_EQ(page(R"JS(
    const r = await until(() => row('history', 'privacy-mail'));
    press(r);
    if (!await until(() => selected(row('history', 'privacy-mail')))) return 'the click did not select';
    key(panel('history').querySelector('[role=listbox]'), 'Enter');
    const masked = await until(() => document.querySelector('.ant-drawer-open .drawer-private-text'), 15000);
    if (!masked) return 'the drawer shows no masked text';
    const drawer = masked.closest('.ant-drawer');
    if (!await until(() => masked.textContent === 'write to [REDACTED] today')) return `drawer: ${masked.textContent}`;
    if (drawer.textContent.includes('ana@example.com') || drawer.querySelector('textarea')) return 'the drawer shows the text';
    return 'ok';
  )JS"), R"("ok")");
  screenshot("privacy-record-drawer");
  // The full text has to appear after the button was pressed and not before; the step above found
  // neither the address nor a text field in the drawer. The editor is fetched anew in each try, as
  // it is made when the content is shown.
  EXPECT_EQ(page(R"JS(
    const drawer = document.querySelector('.ant-drawer-open .drawer-private').closest('.ant-drawer');
    button(drawer, 'Show the content').click();
    const editor = () => drawer.querySelector('textarea[aria-label="Edit the recognised text"]');
    if (!await until(() => editor()?.value === 'write to ana@example.com today', 15000)) return `editor: ${editor()?.value}`;
    drawer.querySelector('.ant-drawer-close').click();
    return await until(() => !document.querySelector('.ant-drawer-open .drawer-layout')) ? 'ok' : 'the drawer stayed open';
  )JS"), R"("ok")");

  // The same masked drawer in the other look, for a person to look at.
  ASSERT_EQ(apply_settings("dark", "zh_CN"), "");
  // The reload has closed the drawer and put the mask back, so the text that was shown on request
  // a moment ago must be hidden again here.
  EXPECT_EQ(page(R"JS(
    tab('history')?.click();
    const r = await until(() => row('history', 'privacy-mail'), 15000);
    if (!r) return 'the private record is not in the list';
    press(r);
    if (!await until(() => selected(row('history', 'privacy-mail')))) return 'the click did not select';
    key(panel('history').querySelector('[role=listbox]'), 'Enter');
    const masked = await until(() => document.querySelector('.ant-drawer-open .drawer-private-text'), 15000);
    if (!masked) return 'the drawer shows no masked text';
    const drawer = masked.closest('.ant-drawer');
    if (!await until(() => masked.textContent === 'write to [REDACTED] today')) return `drawer: ${masked.textContent}`;
    return drawer.textContent.includes('ana@example.com') ? 'the drawer shows the text' : 'ok';
  )JS"), R"("ok")");
  screenshot("privacy-record-drawer-dark-zh_CN");
  EXPECT_EQ(page(R"JS(
    document.querySelector('.ant-drawer-open .ant-drawer-close').click();
    return await until(() => !document.querySelector('.ant-drawer-open .drawer-layout')) ? 'ok' : 'the drawer stayed open';
  )JS"), R"("ok")");
  // Back to English before the next step, which finds the buttons "Privacy management" and
  // "Review" by their text.
  ASSERT_EQ(apply_settings("light", "en_US"), "");

  // The record's entry is named by its kind and id, ocr and privacy-mail. The counter is expected
  // to be exactly 1, so the store must hold no other private record at this point; a flow that
  // leaves one behind would break this one. The preview is compared masked and the review
  // unmasked, which shows the two places apart.
  EXPECT_EQ(page(R"JS(
    const opener = await until(() => button(document, 'Privacy management'), 15000);
    if (!opener) return 'no privacy button in the title bar';
    opener.click();
    const entry = () => document.querySelector('.privacy-drawer .privacy-record[data-record="ocr:privacy-mail"]');
    const preview = await until(() => entry()?.querySelector('.privacy-preview'), 15000);
    if (!preview) return `the drawer: ${document.querySelector('.privacy-drawer')?.textContent ?? 'not open'}`;
    if (preview.textContent !== 'write to [REDACTED] today') return `preview: ${preview.textContent}`;
    if (!await until(() => document.querySelector('.privacy-counter[data-counter="total_count"] .privacy-counter-value')?.textContent === '1'))
      return 'the counters do not show the record';
    button(entry(), 'Review').click();
    const unmasked = await until(() => document.querySelector('.privacy-review-text'), 15000);
    if (!unmasked) return 'the review did not open';
    return unmasked.textContent === 'write to ana@example.com today' ? 'ok' : `review: ${unmasked.textContent}`;
  )JS"), R"("ok")");
  screenshot("privacy-drawer-review");

  // Removing the mark has three effects that are awaited in turn: the review closes, the entry
  // leaves the private list, and the row in History shows the full text without a reload.
  EXPECT_EQ(page(R"JS(
    button(document.querySelector('.privacy-review'), 'Remove the private mark').click();
    const gone = await until(() => !document.querySelector('.privacy-review')
      && !document.querySelector('.privacy-drawer .privacy-record[data-record="ocr:privacy-mail"]'), 15000);
    if (!gone) return 'the record stayed in the private list';
    const text = () => row('history', 'privacy-mail')?.querySelector('.record-text')?.textContent ?? null;
    return await until(() => text() === 'write to ana@example.com today', 15000) ? 'ok' : `row: ${text()}`;
  )JS"), R"("ok")");
  // The private mark is a tag with a fixed id. The search runs over the compact JSON of the field
  // and also passes when the record has no tags left, where the field may be missing.
  const std::string tags = record_field("privacy-mail", "tagIds");
  EXPECT_EQ(tags.find("system:private"), std::string::npos) << tags;

  // Records are counted first and the check is started afterwards. The job is awaited by its phase
  // and not by its progress, so the bar's value of 100 is read when the job is over.
  EXPECT_EQ(page(R"JS(
    const batch = document.querySelector('.privacy-drawer .privacy-batch');
    button(batch, 'Count records')?.click();
    if (!await until(() => batch.querySelector('.privacy-batch-counted'), 15000)) return 'no count';
    button(batch, 'Start the check')?.click();
    const job = await until(() => batch.querySelector('.privacy-batch-job[data-phase="completed"]'), 30000);
    if (!job) return `job: ${batch.querySelector('.privacy-batch-job')?.getAttribute('data-phase') ?? batch.textContent}`;
    batch.scrollIntoView({ block: 'start' });
    return batch.querySelector('.privacy-batch-progress[role="progressbar"]')?.getAttribute('aria-valuenow') === '100'
      ? 'ok' : `progress: ${batch.querySelector('.privacy-batch-progress-text')?.textContent}`;
  )JS"), R"("ok")");
  screenshot("privacy-drawer-batch");

  EXPECT_EQ(page(R"JS(
    document.querySelector('.privacy-drawer')?.closest('.ant-drawer')?.querySelector('.ant-drawer-close')?.click();
    return await until(() => !document.querySelector('.ant-drawer-open .privacy-drawer'), 3000) ? 'ok' : 'the drawer stayed open';
  )JS"), R"("ok")");
  // Puts back the record as it was read at the start, with screenshot checks and display as they
  // were. The reload after it is needed as well, since the page would otherwise go on masking.
  EXPECT_EQ(command("save_settings", json::Value(json::Object{{"settingsData", *loaded}})).rfind("error", 0),
            std::string::npos);
  ASSERT_EQ(apply_settings("light", "en_US"), "");
}

// The LAN drawer's device-transfer section, opened from the title bar: its "Realtime text" switch
// shows with no room running (no LAN networking is started here). `openTransfer` opens the drawer
// and returns the switch once the section has read the settings, else what went wrong; `realtime`
// is that switch, `isOn` what it shows and `settled` that no save of it runs.
const std::string kDeviceTransferPage = R"JS(
const lanOpener = () => document.querySelector('button [data-lan-state]')?.closest('button') ?? null;
const transfer = () => document.querySelector('.lan-drawer-body [data-testid="device-transfer-section"]');
const realtime = () => transfer()?.querySelector('[data-testid="device-transfer-realtime"]') ?? null;
const isOn = () => realtime()?.getAttribute('aria-checked') === 'true';
const settled = () => realtime() !== null && !realtime().classList.contains('ant-switch-loading');
const realtimeName = () => document.getElementById(realtime()?.getAttribute('aria-labelledby'))?.textContent ?? null;
const realtimeHint = () => document.getElementById(realtime()?.getAttribute('aria-describedby'))?.textContent ?? null;
const openTransfer = async () => {
  const opener = await until(() => lanOpener(), 15000);
  if (!opener) return 'no LAN sync button in the title bar';
  if (!document.querySelector('.lan-drawer.ant-drawer-open')) opener.click();
  const ready = await until(() => realtime() && !realtime().disabled && settled() ? realtime() : null, 20000);
  if (!ready) return `the device-transfer section: ${transfer()?.textContent ?? 'not in the drawer'}`;
  transfer().scrollIntoView({ block: 'start' });
  return ready;
};
)JS";

// Device transfer: "Realtime text" switched off in the LAN drawer is saved in the AI-access
// settings file (owner-only, as it holds the access token, which the page never holds) and the
// window started again shows it off; a switch made outside the page reaches the drawer through the
// settings event alone.
TEST_F(MainWindowFlowTest, RealtimeSwitchedOffInTheDrawerStaysOffAfterARestart) {
  // Answers the stored flag as text, or a sentence when it is missing, so that a comparison with
  // "true" or "false" prints what was wrong.
  auto realtime_stored = [] {
    auto view = json::parse(command("get_device_transfer_settings", json::Value(json::Object{})));
    const json::Value* flag = view && view->is_object() ? view->get("realtimeTextEnabled") : nullptr;
    return flag ? json::to_compact(*flag) : "no realtimeTextEnabled in the snapshot";
  };
  // A new home starts with realtime text on. A token is made first, so every snapshot the page
  // reads or is sent below is one of settings that hold a token.
  ASSERT_EQ(realtime_stored(), "true");
  const std::string reset = command("reset_device_transfer_ai_token", json::Value(json::Object{}));
  ASSERT_EQ(reset.rfind("error", 0), std::string::npos) << reset;
  // `openTransfer` gives the switch or a sentence, so the type of its answer tells which it was.
  // The name and the hint are read through the ids in `aria-labelledby` and `aria-describedby`, so
  // they are tested as a screen reader finds them. `settled` waits for the save, because the store
  // is read next.
  EXPECT_EQ(page(kDeviceTransferPage + R"JS(
    const toggle = await openTransfer();
    if (typeof toggle === 'string') return toggle;
    if (realtimeName() !== 'Realtime text') return `the switch is named ${realtimeName()}`;
    if (!isOn()) return 'the switch shows off while the stored setting is on';
    press(toggle);
    if (!await until(() => !isOn() && settled())) return 'the switch did not go off';
    return realtimeHint() === 'Off: live text is sent only when you press Send now.' ? 'ok' : `the hint says ${realtimeHint()}`;
  )JS"), R"("ok")");
  EXPECT_EQ(realtime_stored(), "false");

  // Switched on by a caller outside the page: only the event can bring it to the open drawer.
  const std::string on = command("set_device_transfer_realtime", json::Value(json::Object{{"enabled", json::Value(true)}}));
  ASSERT_EQ(on.rfind("error", 0), std::string::npos) << on;
  // The drawer is still open from the script before and is not opened again, as opening it could
  // read the settings anew and hide a missing event. The switch is then pressed once more, which
  // leaves the setting off for the file and the restart below.
  EXPECT_EQ(page(kDeviceTransferPage + R"JS(
    if (!await until(() => isOn() && settled())) return 'the open drawer did not follow the settings event';
    if (realtimeHint() !== 'Text in the live-text panel is sent as you type.') return `the hint says ${realtimeHint()}`;
    press(realtime());
    return await until(() => !isOn() && settled()) ? 'ok' : 'the switch did not go off again';
  )JS"), R"("ok")");
  ASSERT_EQ(realtime_stored(), "false");
  screenshot("lan-device-transfer-realtime-off");

  // On disk, as the next start reads it: the setting off, the file readable by its owner alone.
  const fs::path file = config_folder() / "device-transfer-settings.json";
  // The file is read as bytes and kept as text, since it is used in three ways: parsed for its
  // values, searched for its layout, and searched for the token.
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto stored = json::parse(text);
  ASSERT_TRUE(stored && stored->is_object() && stored->get("realtimeTextEnabled")) << file << ": " << text.size() << " bytes";
  EXPECT_EQ(json::to_compact(*stored->get("realtimeTextEnabled")), "false");
  // A line break and two spaces before the key, and one space after the colon, show the indented
  // form. The parsed value alone would be the same for a file on one line.
  EXPECT_NE(text.find("\n  \"realtimeTextEnabled\": false"), std::string::npos) << "not in the two-space layout";
  std::error_code ec;
  // The mask leaves the permission bits of owner, group and others. 0600 in octal is reading and
  // writing for the owner and nothing for the rest, so a file that others may read, such as 0644,
  // fails.
  EXPECT_EQ(static_cast<unsigned>(fs::status(file, ec).permissions() & fs::perms::all), 0600u)
      << "the settings file, which holds the access token, is not owner-only";
  // The token is the file's alone: neither the page nor its web storage holds it.
  const json::Value* token = stored->get("token");
  // Without a token of the expected 64 characters the search in the page would prove nothing,
  // because an empty text is contained in every text.
  ASSERT_TRUE(token && token->is_string() && token->as_string().size() == 64) << "no token in the settings file";
  // The placeholder is filled in by `fmt::format`, which reads braces as its own; the script is
  // written without other braces for that reason. The page's whole markup and both web storages
  // are searched, the storages as key=value entries so that a token used as a key is found too.
  EXPECT_EQ(page(fmt::format(R"JS(
    const token = '{}';
    const stores = [localStorage, sessionStorage].flatMap((s) => Object.keys(s).map((k) => k + '=' + s.getItem(k)));
    if (document.documentElement.outerHTML.includes(token)) return 'the page shows the access token';
    return stores.some((entry) => entry.includes(token)) ? 'the web storage holds the access token' : 'ok';
  )JS", token->as_string())), R"("ok")");

  // The application started again on the same home reads it from the file.
  ASSERT_EQ(restart(), "");
  // The drawer is opened in a new page of a new process, so what the switch shows can come from
  // the stored settings alone.
  EXPECT_EQ(page(kDeviceTransferPage + R"JS(
    const toggle = await openTransfer();
    if (typeof toggle === 'string') return toggle;
    return isOn() ? 'the restarted window shows realtime text on' : 'ok';
  )JS"), R"("ok")");
  EXPECT_EQ(realtime_stored(), "false");

  // Back to the start for the flows after this one.
  EXPECT_EQ(command("set_device_transfer_realtime", json::Value(json::Object{{"enabled", json::Value(true)}})).rfind("error", 0),
            std::string::npos);
  // The drawer is closed so that it does not cover the window in later flows. When it is not open,
  // nothing is clicked.
  page("document.querySelector('.lan-drawer.ant-drawer-open .ant-drawer-close')?.click(); return null;");
}

// The device-transfer section of the LAN drawer in both themes and both languages, for a person to
// look at: its title and the switch's name in the language, the switch shown as stored.
TEST_F(MainWindowFlowTest, ScreenshotsOfTheDeviceTransferSection) {
  // A look and the texts expected in it. The title and the switch's name come with the language
  // and are the same in both themes.
  struct Look {
    const char* theme;
    const char* language;
    const char* title;
    const char* realtime;
  };
  for (const Look& look : {Look{"light", "en_US", "Device transfer", "Realtime text"},
                           Look{"dark", "en_US", "Device transfer", "Realtime text"},
                           Look{"light", "zh_CN", "设备传输", "实时文本"}, Look{"dark", "zh_CN", "设备传输", "实时文本"}}) {
    // Adds the theme and the language to the failures inside the loop, which would otherwise look
    // alike for its four rounds.
    SCOPED_TRACE(std::string(look.theme) + " " + look.language);
    ASSERT_EQ(apply_settings(look.theme, look.language), "");
    // Here `fmt::format` works on a script with template strings, so their braces are doubled:
    // `${{title}}` reaches the page as `${title}`, while the single `{}` takes the expected text.
    // Only this part is formatted; the helpers before it are joined on unchanged and keep single
    // braces.
    EXPECT_EQ(page(kDeviceTransferPage + fmt::format(R"JS(
      const toggle = await openTransfer();
      if (typeof toggle === 'string') return toggle;
      const title = transfer().querySelector('h3')?.textContent;
      if (title !== '{}') return `the title is ${{title}}`;
      return realtimeName() === '{}' ? 'ok' : `the switch is named ${{realtimeName()}}`;
    )JS", look.title, look.realtime)), R"("ok")");
    screenshot(std::string("lan-device-transfer-") + look.theme + "-" + look.language);
  }
  ASSERT_EQ(apply_settings("light", "en_US"), "");
}

// Opens the settings window at its AI access group: the group's page, or what went wrong.
const std::string kAiAccessPage = R"JS(
const openAiAccess = async (gear, group) => {
  button(document, gear)?.click();
  const item = await until(() => [...document.querySelectorAll('.ant-modal .settings-panel nav [role=menuitem]')]
    .find((i) => i.textContent === group), 15000);
  if (!item) return 'the settings have no AI access group';
  item.click();
  return await until(() => document.querySelector('.ant-modal .ai-access-section'), 10000) ?? 'the AI access page did not show';
};
)JS";

// Switches the file-access restriction of the open AI access page to `on` (in the draft) and
// answers the sentence under the switch and the warning's text (undefined when none shows), or
// what went wrong.
const std::string kAiFileAccessProbe = R"JS(
const restrictionShown = async (on) => {
  const section = document.querySelector('.ant-modal .ai-access-section');
  const toggle = [...(section?.querySelectorAll('[role=switch]') ?? [])].find((s) => s.getAttribute('aria-describedby')?.endsWith('-files-note'));
  if (!toggle) return 'no file-access switch';
  if ((toggle.getAttribute('aria-checked') === 'true') !== on) toggle.click();
  if (!await until(() => (toggle.getAttribute('aria-checked') === 'true') === on)) return 'the switch did not move';
  const warned = await until(() => (section.querySelector('.ai-access-files-unrestricted') !== null) !== on);
  if (!warned) return `the warning ${on ? 'stays' : 'does not show'}`;
  section.querySelector('.ai-access-files-note').scrollIntoView({ block: 'center' });
  return {
    note: document.getElementById(toggle.getAttribute('aria-describedby'))?.textContent ?? '',
    warning: section.querySelector('.ai-access-files-unrestricted')?.textContent,
  };
};
)JS";

// AI access: switched on in the settings window on a free port with one more grant and saved, the
// endpoint runs with exactly that; the configuration copied from the page is the one an AI client
// needs, and a `ping` with its address and token is answered. The page never holds the token
// unless asked to show it.
TEST_F(MainWindowFlowTest, AiAccessSwitchedOnInTheSettingsWindowAnswersAClient) {
  // A port that is free at the moment, so that the endpoint neither fails on one in use nor meets
  // another test running at the same time. Zero means that none was found.
  const std::uint16_t port = ::tova::testing::unused_loopback_port();
  ASSERT_NE(port, 0) << "no free port";
  ASSERT_NE(port, 19422);
  // A record for the page's counts and their chart.
  create_record("e2e-ai-access-1", "AI access flow");
  // Just the line with the port goes through `fmt::format`, so the long script can keep its
  // braces. The switches are read before they are clicked, which shows that AI access and the
  // notes grant were really given by this flow. The number field gets focus, input and blur, the
  // events of a person who types and leaves it. "Running" is awaited together with the saved
  // notice, as the endpoint starts after the save.
  EXPECT_EQ(page(kAiAccessPage + fmt::format("const port = {};", port) + R"JS(
    const section = await openAiAccess('Settings', 'AI access');
    if (typeof section === 'string') return section;
    const toggle = (name) => section.querySelector(`[role=switch][aria-label="${name}"]`);
    const on = (name) => toggle(name)?.getAttribute('aria-checked') === 'true';
    if (on('Let AI clients connect')) return 'AI access is on before it was switched on';
    if (section.querySelector('.ai-access-running')?.textContent !== 'Stopped') return 'the endpoint shows running while off';
    toggle('Let AI clients connect').click();
    const box = section.querySelector('input[aria-label="Port"]');
    box.focus();
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(box, String(port));
    box.dispatchEvent(new Event('input', { bubbles: true }));
    box.blur();
    if (on('Read notes')) return 'Read notes is granted before it was switched';
    toggle('Read notes').click();
    if (!await until(() => on('Read notes') && on('Let AI clients connect'))) return 'the switches did not move';
    const save = await until(() => button(section, 'Save AI access'));
    if (!save) return 'Save AI access stayed disabled';
    save.click();
    const running = await until(() => section.querySelector('.ai-access-saved')
      && section.querySelector('.ai-access-running')?.textContent === 'Running', 15000);
    if (!running) return `not saved and running: ${section.textContent.slice(0, 300)}`;
    const address = section.querySelector('.ai-access-endpoint')?.textContent;
    return address === `http://127.0.0.1:${port}/mcp` ? 'ok' : `the address shown is ${address}`;
  )JS"), R"("ok")");
  screenshot("settings-ai-access-saved");
  // The chart is awaited on its own, because the counts of records are read apart from the
  // settings.
  EXPECT_EQ(page(R"JS(
    const counts = await until(() => document.querySelector('.ant-modal .ai-access-section .ai-access-chart'), 10000);
    if (!counts) return 'no chart of the records AI can see';
    counts.scrollIntoView({ block: 'end' });
    return 'ok';
  )JS"), R"("ok")");
  screenshot("settings-ai-access-counts");
  // File access: the sentence under the switch says what is enforced, and switching the
  // restriction off (not saved) brings the warning; switched back, it goes.
  EXPECT_EQ(page(kAiFileAccessProbe + R"JS(
    const shown = await restrictionShown(false);
    if (typeof shown === 'string') return shown;
    if (!shown.note.startsWith('With this on, AI clients reach other files only inside the allowed folders')) return `the note says ${shown.note}`;
    if (!shown.warning?.startsWith('File access is not restricted')) return `the warning says ${shown.warning}`;
    return 'ok';
  )JS"), R"("ok")");
  screenshot("settings-ai-access-files-unrestricted");
  // The draft goes back to restricted, so the page holds what was saved. `restrictionShown` leaves
  // the switch alone when it already stands as asked, and it waits for the warning to go.
  EXPECT_EQ(page(kAiFileAccessProbe + R"JS(
    const shown = await restrictionShown(true);
    if (typeof shown === 'string') return shown;
    return shown.warning === undefined ? 'ok' : 'the warning stays with the restriction on';
  )JS"), R"("ok")");

  // Saved as shown: on, on that port, running, with the one grant more.
  auto view = json::parse(command("get_device_transfer_settings", json::Value(json::Object{})));
  // Reads the back end's own view and compares four things with what was chosen on the page.
  // `running` is more than `aiEnabled`: it tells that the endpoint is up and not merely wanted.
  ASSERT_TRUE(view && view->is_object());
  EXPECT_EQ(json::to_compact(*view->get("aiEnabled")), "true");
  EXPECT_EQ(json::to_compact(*view->get("running")), "true");
  EXPECT_EQ(json::to_compact(*view->get("port")), std::to_string(port));
  EXPECT_EQ(json::to_compact(*view->get("permissions")->get("readNotes")), "true");

  // The sentence under the button is awaited, since the clipboard is filled by the back end and
  // read right after this script.
  EXPECT_EQ(page(R"JS(
    const section = document.querySelector('.ant-modal .ai-access-section');
    const copy = section && button(section, 'Copy');
    if (!copy) return 'no Copy button';
    copy.click();
    return await until(() => section.querySelector('.ai-access-config-note')?.textContent === 'The configuration was copied to the clipboard.', 10000)
      ? 'ok' : `not copied: ${section.querySelector('.ai-access-config-note')?.textContent}`;
  )JS"), R"("ok")");
  // The clipboard holds what an AI client takes: the address and the bearer token.
  auto copied = json::parse(command("read_clipboard_text", json::Value(json::Object{})));
  // The clipboard's content is a JSON string whose text is itself JSON, so it is parsed twice:
  // once for the command's answer and once for the configuration in it.
  ASSERT_TRUE(copied && copied->is_string()) << "the clipboard holds no text";
  auto config = json::parse(copied->as_string());
  ASSERT_TRUE(config && config->is_object()) << copied->as_string();
  // The outer keys are checked before their values are used, and the copied text is printed when
  // one is missing. `server` points into `config`, which therefore has to live as long as the
  // checks below.
  const json::Value* server = config->get("mcpServers") ? config->get("mcpServers")->get("tovaline") : nullptr;
  ASSERT_TRUE(server && server->get("url") && server->get("headers")) << copied->as_string();
  EXPECT_EQ(server->get("type")->as_string(), "http");
  EXPECT_EQ(server->get("url")->as_string(), fmt::format("http://127.0.0.1:{}/mcp", port));
  // Seven characters, "Bearer " with its space, stand before the token. The prefix is asserted
  // first, because `substr(7)` would otherwise cut into whatever else was there.
  const std::string authorization = server->get("headers")->get("Authorization")->as_string();
  ASSERT_EQ(authorization.rfind("Bearer ", 0), 0u);
  const std::string token = authorization.substr(7);
  ASSERT_EQ(token.size(), 64u);

  // The smallest call that MCP offers: it needs no tool and no grant, so an answer shows that
  // address and token are right and nothing more.
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Builds the same request for any token, so the accepted and the refused call below differ in
  // the token alone.
  const auto request = [&](const std::string& bearer) {
    automation::probe::HttpRequest ping = automation::probe::mcp_post(port, bearer, body);
    ping.headers.emplace_back("Accept", "application/json, text/event-stream");
    ping.headers.emplace_back("MCP-Protocol-Version", "2025-11-25");
    return ping;
  };
  const automation::probe::HttpReply answer = automation::probe::exchange(port, request(token), std::chrono::seconds(10));
  // The id of the request has to come back, and the result of a ping is an empty object, so its
  // type is checked and not its content.
  EXPECT_EQ(answer.status, 200);
  auto reply = json::parse(answer.body);
  ASSERT_TRUE(reply && reply->is_object()) << answer.body;
  EXPECT_EQ(json::to_compact(*reply->get("id")), "1");
  EXPECT_TRUE(reply->get("result") && reply->get("result")->is_object()) << answer.body;
  // The same request with another token is refused: the copied token is the one in force.
  std::string other = token;
  // Changes one character and keeps the length: a token that begins with a becomes one with b, and
  // any other first character becomes a. The result is therefore sure to differ, whatever the
  // token is.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  // 401 is the status for a missing or wrong credential. The endpoint is still running at this
  // point, so the refusal comes from the token and not from a closed port.
  EXPECT_EQ(automation::probe::exchange(port, request(other), std::chrono::seconds(10)).status, 401);

  // Copying did not put the token on the page or in its web storage.
  EXPECT_EQ(page(fmt::format(R"JS(
    const token = '{}';
    const stores = [localStorage, sessionStorage].flatMap((s) => Object.keys(s).map((k) => k + '=' + s.getItem(k)));
    if (document.documentElement.outerHTML.includes(token)) return 'the page shows the access token';
    if (stores.some((entry) => entry.includes(token))) return 'the web storage holds the access token';
    document.querySelector('.ant-modal .settings-panel')?.closest('.ant-modal-wrap')?.querySelector('.ant-modal-close')?.click();
    return await until(() => !document.querySelector('.ant-modal .settings-panel'), 3000) ? 'ok' : 'the settings stayed open';
  )JS", token)), R"("ok")");

  // Back to the start for the flows after this one: AI access off, the endpoint stopped.
  json::Object off{{"enabled", json::Value(false)}, {"allowedFolders", json::Value(json::Array{})}};
  // Switched off through the back end, as the settings window has been closed by the script above.
  // The state is then read again, because the command's answer alone does not tell that the
  // endpoint has stopped.
  const std::string stopped = command("configure_device_transfer_ai", json::Value(std::move(off)));
  ASSERT_EQ(stopped.rfind("error", 0), std::string::npos) << stopped;
  auto after = json::parse(command("get_device_transfer_settings", json::Value(json::Object{})));
  ASSERT_TRUE(after && after->is_object());
  EXPECT_EQ(json::to_compact(*after->get("running")), "false");

  // The record filter and the counts in the dark Chinese look, for a person to look at.
  ASSERT_EQ(apply_settings("dark", "zh_CN"), "");
  // The labels of the gear and of the group are passed in the language of the look, since the menu
  // is searched by its text. The chart is waited for so that the picture holds it, but its absence
  // does not fail this step.
  EXPECT_EQ(page(kAiAccessPage + R"JS(
    const section = await openAiAccess('设置', 'AI 接入');
    if (typeof section === 'string') return section;
    await until(() => section.querySelector('.ai-access-chart'), 10000);
    section.querySelector('[data-ai-field="recordFilter"]').scrollIntoView({ block: 'start' });
    return 'ok';
  )JS"), R"("ok")");
  screenshot("settings-ai-access-filter-dark-zh_CN");
  EXPECT_EQ(page(kAiFileAccessProbe + R"JS(
    const shown = await restrictionShown(false);
    if (typeof shown === 'string') return shown;
    return shown.note.startsWith('打开后') && shown.warning?.startsWith('文件访问未受限制') ? 'ok' : JSON.stringify(shown);
  )JS"), R"("ok")");
  screenshot("settings-ai-access-files-dark-zh_CN");
  // Returns the draft to the saved state before the window is closed, so nothing unsaved stands in
  // the way of closing it.
  EXPECT_EQ(page(kAiFileAccessProbe + "const shown = await restrictionShown(true); return typeof shown === 'string' ? shown : 'ok';"), R"("ok")");
  page("document.querySelector('.ant-modal .settings-panel')?.closest('.ant-modal-wrap')?.querySelector('.ant-modal-close')?.click(); return null;");
  ASSERT_EQ(apply_settings("light", "en_US"), "");
}

// The assistant's settings page: opens the settings at the group named `group` (after the gear
// named `gear`) and answers its section once the settings are read, or what went wrong.
const std::string kAssistantPage = R"JS(
const openAssistant = async (gear, group) => {
  if (!document.querySelector('.ant-modal .settings-panel')) button(document, gear)?.click();
  const item = await until(() => [...document.querySelectorAll('.ant-modal .settings-panel nav [role=menuitem]')]
    .find((i) => i.textContent === group), 15000);
  if (!item) return `the settings have no group ${group}`;
  item.click();
  return await until(() => document.querySelector('.ant-modal .ai-assistant-section [role=switch]')
    && document.querySelector('.ant-modal .ai-assistant-section'), 10000) ?? 'the AI assistant page did not show';
};
const typeInto = (field, text) => {
  field.focus();
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, text);
  field.dispatchEvent(new Event('input', { bubbles: true }));
};
const keyField = (section) => section.querySelector('.ai-assistant-key input[type=password]');
const hintOf = (section) => section.querySelector('.ai-assistant-key-hint')?.textContent ?? '';
// Runs the connection test and answers what it shows once it is done.
const runTest = async (section, label) => {
  const before = section.querySelector('.ai-assistant-test-ok, .ai-assistant-test-failed');
  const go = await until(() => button(section, label));
  if (!go) return `no ${label} button`;
  go.click();
  const shown = await until(() => {
    const now = section.querySelector('.ai-assistant-test-ok, .ai-assistant-test-failed');
    return now && now !== before && !section.querySelector('.ai-assistant-test-button.ant-btn-loading') ? now : null;
  }, 25000);
  return shown ? `${shown.classList.contains('ai-assistant-test-ok') ? 'ok' : 'failed'}: ${shown.textContent}` : 'the test showed nothing';
};
)JS";

// The assistant's key in the settings window against the throw-away keyring and the fake provider:
// a key typed and saved with "Save and enable" goes to the keyring (never the file), the field
// empties and only the hint shows; the connection test reaches the provider with that key and
// shows the provider, the model and the latency; a typed key stands in for one test and its 401
// shows the sentence of the page's own table. The diagnosis switch under AI access saves at once.
// Runs only inside tests/support/keyring_session.sh (its CTest entry).
TEST_F(MainWindowFlowTest, AssistantKeySavedAndTestedInTheSettingsWindow) {
  // Skipped outside the keyring session, so that the test neither reads nor changes the keyring of
  // the person who runs it. The check comes before the first use of the store.
  if (!::tova::testing::inside_keyring_session()) GTEST_SKIP() << "runs only inside tests/support/keyring_session.sh";
  // The last four characters appear in the hint that the page is expected to show, so a change
  // here needs the same change in the scripts below. The second key ends differently, which lets
  // the flow tell which of the two the hint and the provider saw.
  const std::string key = "sk-window-flow-key-6789";
  const std::string wrong = "sk-typed-not-saved-4321";
  auto keyring = make_secret_service_credential_store();
  // Starts without a key, whatever an earlier flow left in the session's keyring; the page has to
  // say at first that no key is saved.
  ASSERT_TRUE(keyring->remove("deepseek"));

  // The provider on loopback: the stored settings name the fake as DeepSeek's endpoint, which a
  // save keeps (the page has no base URL).
  testing::FakeLlm fake;
  const fs::path folder = config_folder();
  ASSERT_FALSE(folder.empty());
  const fs::path file = folder / "ai-assistant-settings.json";
  // Written by hand because the page has no field for the address of the provider. The raw strings
  // are joined around the fake's address, which differs with each run, and the assistant is off in
  // it, so that the button has something to enable.
  testing::write_file(file, R"({"version":1,"enabled":false,"activeProvider":"deepseek","providers":{"deepseek":{"baseUrl":")" +
                                fake.base_url() + R"(","model":"deepseek-flash"}}})");
  // Replies are queued before the page causes the request that takes them. Each step below pushes
  // one and then checks the number of requests, so an unexpected extra call is noticed where it
  // happens.
  fake.push(testing::FakeReply::openai_whole("pong"));

  // The script first proves the empty state, then types and saves. Once the hint shows the masked
  // key, the field has to be empty and the assistant on. The whole markup and both web storages
  // are then searched for the key, which must have left the page with the save.
  EXPECT_EQ(page(kAssistantPage + "const saving = '" + key + "';" + R"JS(
    const section = await openAssistant('Settings', 'AI assistant');
    if (typeof section === 'string') return section;
    if (hintOf(section) !== 'No key is saved yet.') return `before the save the hint says ${hintOf(section)}`;
    const field = keyField(section);
    if (!field) return 'no password field for the key';
    typeInto(field, saving);
    const save = await until(() => button(section, 'Save and enable'));
    if (!save) return 'Save and enable stayed disabled';
    save.click();
    const hinted = await until(() => hintOf(section) === 'Saved key: sk-••••6789', 15000);
    if (!hinted) return `after the save the hint says ${hintOf(section)}: ${section.querySelector('.inline-notice-text')?.textContent}`;
    if (field.value !== '') return 'the field still holds the key';
    const on = section.querySelector('[role=switch][aria-label="Use the AI assistant"]')?.getAttribute('aria-checked');
    if (on !== 'true') return 'the assistant is not on';
    const stores = [localStorage, sessionStorage].flatMap((s) => Object.keys(s).map((k) => k + '=' + s.getItem(k)));
    if (document.documentElement.outerHTML.includes(saving)) return 'the page still shows the key';
    if (stores.some((entry) => entry.includes(saving))) return 'the web storage holds the key';
    return 'ok';
  )JS"), R"("ok")");
  // Two layers: the outer one says whether the keyring could be read, the inner one whether it
  // holds a key. The first is asserted, with its error, before the second is compared.
  auto stored = keyring->read("deepseek");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, key);
  const std::string saved = testing::read_file(file);
  // Searches for a part from the middle of the key, which would also find a masked or shortened
  // form that kept it. The address has to be there still, as a save that wrote the file anew
  // without it would send the next test to the real provider.
  EXPECT_EQ(saved.find("window-flow"), std::string::npos) << saved;
  EXPECT_NE(saved.find(fake.base_url()), std::string::npos) << saved;

  // The latency differs from run to run, so the pattern asks for digits there and fixes the rest.
  // On a mismatch the sentence on the page is returned and printed.
  EXPECT_EQ(page(kAssistantPage + R"JS(
    const section = document.querySelector('.ant-modal .ai-assistant-section');
    const shown = await runTest(section, 'Test connection');
    return /^ok: Connected: DeepSeek · deepseek-flash · \d+ ms$/.test(shown) ? 'ok' : shown;
  )JS"), R"("ok")");
  ASSERT_EQ(fake.request_count(), 1u);
  // The key that reached the provider is the saved one, although the page's field is empty by now;
  // it was read from the keyring for this call.
  EXPECT_EQ(fake.requests()[0].api_key(), key);
  EXPECT_EQ(fake.requests()[0].path, "/v1/chat/completions");
  screenshot("settings-ai-assistant-tested");

  // A typed key stands in for the saved one in one test, and is not saved by it.
  fake.push(testing::FakeReply::error_status(401, "Incorrect API key provided: {api_key}."));
  // `runTest` remembers the result shown before and waits for another element, so the success of
  // the first test cannot be taken for the outcome of this one. The hint still has to name the
  // saved key.
  EXPECT_EQ(page(kAssistantPage + "const wrong = '" + wrong + "';" + R"JS(
    const section = document.querySelector('.ant-modal .ai-assistant-section');
    typeInto(keyField(section), wrong);
    const shown = await runTest(section, 'Test connection');
    const expected = 'failed: The connection failed: The API key is invalid or has expired (HTTP 401); check your DeepSeek key and try again.';
    if (shown !== expected) return shown;
    return hintOf(section) === 'Saved key: sk-••••6789' ? 'ok' : `the hint says ${hintOf(section)}`;
  )JS"), R"("ok")");
  ASSERT_EQ(fake.request_count(), 2u);
  EXPECT_EQ(fake.requests()[1].api_key(), wrong);
  screenshot("settings-ai-assistant-test-failed");
  // The keyring is read once more: the typed key was used for the request, and the saved one must
  // be unchanged.
  stored = keyring->read("deepseek");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, key);

  // The settings state diagnosis switch, under AI access, saves at once.
  EXPECT_EQ(page(kAssistantPage + R"JS(
    const section = document.querySelector('.ant-modal .ai-assistant-section');
    typeInto(keyField(section), '');
    const item = [...document.querySelectorAll('.ant-modal .settings-panel nav [role=menuitem]')].find((i) => i.textContent === 'AI access');
    item.click();
    const toggle = await until(() => document.querySelector('.ant-modal .ai-access-section [role=switch][aria-label="Settings state diagnosis"]:not([disabled])'), 10000);
    if (!toggle) return 'no diagnosis switch';
    if (toggle.getAttribute('aria-checked') !== 'true') return 'the diagnosis is off before it was switched';
    toggle.click();
    if (!await until(() => toggle.getAttribute('aria-checked') === 'false' && !toggle.classList.contains('ant-switch-loading'))) return 'the switch did not move';
    toggle.closest('[data-ai-field="diagnosis"]').scrollIntoView({ block: 'center' });
    return 'ok';
  )JS"), R"("ok")");
  // `enabled` is read along with the switched flag, so a save of the one setting that lost the
  // other would be seen.
  auto view = json::parse(command("get_ai_assistant_settings", json::Value(json::Object{})));
  ASSERT_TRUE(view && view->is_object());
  EXPECT_EQ(json::to_compact(*view->get("allowSettingsDiagnosis")), "false");
  EXPECT_EQ(json::to_compact(*view->get("enabled")), "true");
  screenshot("settings-ai-access-diagnosis-off");
  // The switch is put back on through the page. The loading class has to be gone as well, so that
  // the window is not closed while the save is under way.
  EXPECT_EQ(page(R"JS(
    const toggle = document.querySelector('.ant-modal .ai-access-section [role=switch][aria-label="Settings state diagnosis"]');
    toggle.click();
    return await until(() => toggle.getAttribute('aria-checked') === 'true' && !toggle.classList.contains('ant-switch-loading')) ? 'ok' : 'the switch did not move back';
  )JS"), R"("ok")");

  // The dark Chinese look: the saved hint, and a test in Chinese.
  page("document.querySelector('.ant-modal .settings-panel')?.closest('.ant-modal-wrap')?.querySelector('.ant-modal-close')?.click(); return null;");
  ASSERT_EQ(apply_settings("dark", "zh_CN"), "");
  fake.push(testing::FakeReply::openai_whole("pong"));
  // The pattern holds the Chinese colon and the Chinese unit, so a sentence that was only partly
  // translated does not match. The provider and the model are names and stay as they are.
  EXPECT_EQ(page(kAssistantPage + R"JS(
    const section = await openAssistant('设置', 'AI 助手');
    if (typeof section === 'string') return section;
    if (hintOf(section) !== '已保存的密钥：sk-••••6789') return `the hint says ${hintOf(section)}`;
    const shown = await runTest(section, '测试连接');
    return /^ok: 连接成功：DeepSeek · deepseek-flash · \d+ 毫秒$/.test(shown) ? 'ok' : shown;
  )JS"), R"("ok")");
  screenshot("settings-ai-assistant-dark-zh_CN");

  // Back to the start: no key, no settings file, the light English look.
  page("document.querySelector('.ant-modal .settings-panel')?.closest('.ant-modal-wrap')?.querySelector('.ant-modal-close')?.click(); return null;");
  // An empty key in the patch takes the saved one away. The following read of the keyring confirms
  // it: the call succeeds and holds no value.
  const std::string removed = command("update_ai_assistant_settings", json::Value(json::Object{{"patch", json::Value(json::Object{{"apiKey", json::Value("")}})}}));
  ASSERT_EQ(removed.rfind("error", 0), std::string::npos) << removed;
  stored = keyring->read("deepseek");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, std::nullopt);
  std::error_code ec;
  // The file goes too, so a later flow does not talk to the fake, which ends with this test. The
  // error code keeps a file that is already missing from raising an exception.
  fs::remove(file, ec);
  ASSERT_EQ(apply_settings("light", "en_US"), "");
}

// Helpers for the conversation view, put in front of the scripts below. `typeInto` uses the setter
// of a text area; that of an input field, as in the settings helper of the same name, throws when
// it is called on one. Because both declare that name, the two helper texts cannot be joined in
// one script. `lastAnswer` searches the list anew each time, since a streamed answer may be drawn
// again while it grows.
const std::string kAssistantModePage = R"JS(
const view = () => panel('assistant')?.querySelector('.assistant-view') ?? null;
const typeInto = (field, text) => {
  field.focus();
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, text);
  field.dispatchEvent(new Event('input', { bubbles: true }));
};
const answers = () => [...(view()?.querySelectorAll('.assistant-message-assistant') ?? [])];
const lastAnswer = () => answers().at(-1) ?? null;
// What the list shows, for a failure's message.
const shownList = () => [...(view()?.querySelectorAll('.assistant-message') ?? [])]
  .map((m) => `${m.className.replace(/assistant-message /g, '')}: ${m.textContent}`).join(' | ');
const answerText = (a) => (a?.querySelector('.assistant-answer')?.textContent ?? '').trim();
// Types `prompt` into the composer and sends it; answers 'ok' once the composer took it.
const send = async (prompt) => {
  const field = await until(() => view()?.querySelector('textarea.assistant-prompt'));
  if (!field) return 'no prompt field';
  typeInto(field, prompt);
  const go = await until(() => button(view(), 'Send'));
  if (!go) return 'Send stayed disabled';
  go.click();
  if (await until(() => field.value === '')) return 'ok';
  // What the window said instead, so that a refused send names its reason.
  const notice = view()?.querySelector('.inline-notice .inline-notice-text')?.textContent;
  return `the prompt stayed in the field${notice ? ` (the window says: ${notice})` : ''}` +
    (go.classList.contains('ant-btn-loading') ? ' (still sending)' : '') + ` [${view()?.textContent?.slice(0, 300)}]`;
};
)JS";

// A conversation with the assistant in the real window, against the fake provider: the answer
// streams into the list as it arrives, with its reasoning folded; Stop ends a slow answer and
// keeps what had arrived; an answer that failed offers Retry, which answers the same message
// again; a guide answer's button opens the settings at its group; a prompt template fills the
// composer. Screenshots in the light English and the dark Chinese look.
// Runs only inside tests/support/keyring_session.sh (its CTest entry).
TEST_F(MainWindowFlowTest, AssistantConversationStreamsStopsRetriesAndNavigates) {
  if (!::tova::testing::inside_keyring_session()) GTEST_SKIP() << "runs only inside tests/support/keyring_session.sh";
  auto keyring = make_secret_service_credential_store();
  // The key is put into the keyring directly, as this flow begins with an assistant that is
  // already set up. The file written below has it enabled for the same reason.
  ASSERT_TRUE(keyring->store("deepseek", "sk-window-turn-key-2468"));
  testing::FakeLlm fake;
  const fs::path folder = config_folder();
  ASSERT_FALSE(folder.empty());
  const fs::path file = folder / "ai-assistant-settings.json";
  testing::write_file(file, R"({"version":1,"enabled":true,"activeProvider":"deepseek","providers":{"deepseek":{"baseUrl":")" +
                                fake.base_url() + R"(","model":"deepseek-flash"}}})");
  // One template, saved as the settings form saves: the loaded record with that key changed.
  auto loaded = json::parse(command("load_settings", json::Value(json::Object{})));
  ASSERT_TRUE(loaded && loaded->is_object());
  json::Object settings = loaded->as_object();
  json::Array templates;
  // The template gets a name for the menu and a prompt that differs from it, so the check can tell
  // whether the composer received the one or the other.
  templates.push_back(json::Value(json::Object{{"id", json::Value("tpl-5eed")}, {"name", json::Value("Summarise")},
                                               {"prompt", json::Value("Summarise what I copied today.")}}));
  settings.set("custom_prompt_templates", json::Value(std::move(templates)));
  const std::string saved = command("save_settings", json::Value(json::Object{{"settingsData", json::Value(std::move(settings))}}));
  ASSERT_EQ(saved.rfind("error: ", 0), std::string::npos) << saved;
  // The page reads its settings when it loads, so the template and the enabled assistant are known
  // to it after this reload. It has to come after both the file and the saved settings.
  ASSERT_EQ(apply_settings("light", "en_US"), "");

  using testing::FakePiece;
  using testing::FakeReply;
  using namespace std::chrono_literals;
  // Streamed: the reasoning, then the answer in pieces with pauses, so the page shows it growing.
  fake.push(FakeReply::openai_stream({FakePiece::reasoning("The person says hello."), FakePiece::text_delta("Hello"),
                                      FakePiece::text_delta(", I can help").after(400ms),
                                      FakePiece::text_delta(" with Tovaline.").after(400ms)}));
  // The pauses of 400 ms between the pieces give the script the time to see "Hello" alone, with
  // the mark of a running answer beside it. A page that waited for the whole answer would never
  // show that state. The end is told by the full text and the missing mark together.
  EXPECT_EQ(page(kAssistantModePage + R"JS(
    tab('assistant').click();
    if (!await until(() => view(), 15000)) return 'the assistant mode did not show';
    const sent = await send('Hello there');
    if (sent !== 'ok') return sent;
    const growing = await until(() => answerText(lastAnswer()) === 'Hello' && lastAnswer().querySelector('.assistant-streaming'), 10000);
    if (!growing) return `no growing answer: ${answerText(lastAnswer())}`;
    const done = await until(() => answerText(lastAnswer()) === 'Hello, I can help with Tovaline.' && !lastAnswer().querySelector('.assistant-streaming'), 10000);
    if (!done) return `the answer ended as ${answerText(lastAnswer())}`;
    const reasoning = lastAnswer().querySelector('.assistant-reasoning-toggle');
    if (!reasoning || reasoning.getAttribute('aria-expanded') !== 'false') return 'the reasoning is not folded';
    if (lastAnswer().querySelector('.assistant-reasoning-text')) return 'the folded reasoning shows its text';
    const user = [...view().querySelectorAll('.assistant-message-user')].at(-1)?.textContent;
    return user === 'Hello there' ? 'ok' : `the user message shows ${user}`;
  )JS"), R"("ok")");
  // One prompt has caused one request. The counts after the later steps go on from here: 2 for the
  // stopped answer, 3 for the failed one, 4 for its retry, 6 after the guide answer and 7 after
  // the template.
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0].api_key(), "sk-window-turn-key-2468");
  screenshot("assistant-answer-streamed");

  // A slow answer stopped after its first piece keeps that piece and says it was stopped.
  fake.push(FakeReply::openai_stream({FakePiece::text_delta("Partial"), FakePiece::text_delta(" rest").after(20s)}));
  // The second piece would come after 20 seconds, while the waits here end after 10, so the answer
  // cannot finish by itself and pass for a stopped one. The first piece must still be shown, and a
  // stopped answer offers no Retry.
  EXPECT_EQ(page(kAssistantModePage + R"JS(
    const sent = await send('Tell me a long story');
    if (sent !== 'ok') return sent;
    if (!await until(() => answerText(lastAnswer()) === 'Partial', 10000)) return 'the first piece did not show';
    const stop = await until(() => button(view(), 'Stop'));
    if (!stop) return 'no Stop button';
    stop.click();
    const stopped = await until(() => lastAnswer().querySelector('.assistant-message-stopped') && button(view(), 'Send') === null
      && !lastAnswer().querySelector('.assistant-streaming'), 10000);
    if (!stopped) return 'the answer was not marked stopped';
    if (answerText(lastAnswer()) !== 'Partial') return `the stopped answer shows ${answerText(lastAnswer())}`;
    return button(lastAnswer(), 'Retry') ? 'a stopped answer offers Retry' : 'ok';
  )JS"), R"("ok")");
  ASSERT_EQ(fake.request_count(), 2u);

  // A provider failure offers Retry; the retry answers the same message again.
  fake.push(FakeReply::error_status(500, "The fake provider is down."));
  // Status 500 stands for a provider in trouble. The script ends with the failed answer still
  // shown, because the next reply has to be queued before Retry is pressed.
  EXPECT_EQ(page(kAssistantModePage + R"JS(
    const sent = await send('Which shortcut takes a screenshot?');
    if (sent !== 'ok') return sent;
    const retry = await until(() => lastAnswer()?.classList.contains('assistant-status-error') && button(lastAnswer(), 'Retry'), 15000);
    return retry ? 'ok' : `no Retry on the failed answer: ${lastAnswer()?.textContent}`;
  )JS"), R"("ok")");
  ASSERT_EQ(fake.request_count(), 3u);
  fake.push(FakeReply::openai_stream({FakePiece::text_delta("Press the screenshot shortcut.")}));
  // The user messages are counted before and after. A retry that sent the prompt again as a new
  // message would also get the right answer, but would leave the question in the list twice.
  EXPECT_EQ(page(kAssistantModePage + R"JS(
    const users = view().querySelectorAll('.assistant-message-user').length;
    button(lastAnswer(), 'Retry').click();
    const done = await until(() => answerText(lastAnswer()) === 'Press the screenshot shortcut.' && !lastAnswer().querySelector('.assistant-streaming'), 15000);
    if (!done) return `the retried answer shows ${answerText(lastAnswer())}: ${shownList()}`;
    const now = view().querySelectorAll('.assistant-message-user').length;
    return now === users ? 'ok' : `the retry added a user message (${users} → ${now})`;
  )JS"), R"("ok")");
  ASSERT_EQ(fake.request_count(), 4u);
  // Index 3 is the fourth request, the one of the retry. The original question has to be in its
  // body, so the model was asked the same thing again.
  EXPECT_NE(fake.requests()[3].body.find("Which shortcut takes a screenshot?"), std::string::npos);

  // A guide answer: the tool runs, its result's button opens the settings at the group it names.
  fake.push(FakeReply::openai_stream({FakePiece::tool_call(0, "call_guide", "search_app_guide", R"({"query":"clipboard history"})")}));
  fake.push(FakeReply::openai_stream({FakePiece::text_delta("The clipboard settings hold it.")}));
  // Two replies serve this one prompt: the first asks for the tool, the application runs it and
  // sends the result back, and the second is the answer to that. The button is therefore looked
  // for in any of the answers, while the closing text is expected in the last one. The settings
  // have to open with a group selected, whose name the script returns.
  EXPECT_EQ(page(kAssistantModePage + R"JS(
    const sent = await send('Where is the clipboard history set up?');
    if (sent !== 'ok') return sent;
    const nav = await until(() => answers().find((a) => a.querySelector('.assistant-nav-targets button:not([disabled])')), 15000);
    if (!nav) return 'no navigation button';
    if (!await until(() => answerText(lastAnswer()) === 'The clipboard settings hold it.', 15000)) return `the final answer did not show: ${shownList()}`;
    const trace = nav.querySelector('.assistant-tool-trace .assistant-tool-name')?.textContent;
    // The tool by its name for people, never its code.
    if (trace !== 'Search the app guide') return `the trace shows ${trace}`;
    nav.querySelector('.assistant-nav-targets button').click();
    const shown = await until(() => document.querySelector('.ant-modal .settings-panel nav [role=menuitem].ant-menu-item-selected'), 15000);
    return shown ? `settings: ${shown.textContent}` : 'the settings did not open';
  )JS"), R"("settings: Clipboard collection")");
  ASSERT_EQ(fake.request_count(), 6u);
  page("document.querySelector('.ant-modal .settings-panel')?.closest('.ant-modal-wrap')?.querySelector('.ant-modal-close')?.click(); return null;");

  // The template fills the composer, and is what goes to the model.
  fake.push(FakeReply::openai_stream({FakePiece::text_delta("You copied two snippets today.")}));
  // The settings dialog has to be gone first, since it covers the composer. The menu is taken from
  // a dropdown that is not hidden, as closed menus may stay in the page. The composer's text is
  // checked before it is sent, which separates a wrong template from a wrong request.
  EXPECT_EQ(page(kAssistantModePage + R"JS(
    if (!await until(() => !document.querySelector('.ant-modal .settings-panel'))) return 'the settings stayed open';
    const picker = await until(() => button(view(), 'Prompt templates'));
    if (!picker) return 'no template button';
    picker.click();
    const item = await until(() => [...document.querySelectorAll('.ant-dropdown:not(.ant-dropdown-hidden) .ant-dropdown-menu-item')]
      .find((i) => i.textContent === 'Summarise'));
    if (!item) return 'the template is not listed';
    item.click();
    const field = view().querySelector('textarea.assistant-prompt');
    if (!await until(() => field.value === 'Summarise what I copied today.')) return `the composer holds ${field.value}`;
    button(view(), 'Send').click();
    return await until(() => answerText(lastAnswer()) === 'You copied two snippets today.', 15000) ? 'ok' : 'no answer to the template';
  )JS"), R"("ok")");
  ASSERT_EQ(fake.request_count(), 7u);
  // Index 6 is the seventh request. The text of the template and not its name has to be in it.
  EXPECT_NE(fake.requests()[6].body.find("Summarise what I copied today."), std::string::npos);
  screenshot("assistant-conversation-light-en");

  ASSERT_EQ(apply_settings("dark", "zh_CN"), "");
  // After the reload no conversation is open, so the first in the list is chosen. Five prompts
  // were sent, hence at least five answers; the guide prompt may show more than one, which is why
  // the number is a lower bound.
  EXPECT_EQ(page(kAssistantModePage + R"JS(
    tab('assistant').click();
    const first = await until(() => view()?.querySelector('.assistant-conversation-open'), 15000);
    if (!first) return 'no conversation listed';
    first.click();
    return await until(() => answers().length >= 5, 15000) ? 'ok' : 'the conversation did not load';
  )JS"), R"("ok")");
  screenshot("assistant-conversation-dark-zh_CN");

  // Back to the start.
  const std::string cleared = command("clear_ai_assistant_conversations", json::Value(json::Object{}));
  // Removes the conversation, the key and the settings file, in this order, and at last reloads
  // the page, so that it no longer shows an assistant that is set up.
  EXPECT_EQ(cleared.rfind("error", 0), std::string::npos) << cleared;
  ASSERT_TRUE(keyring->remove("deepseek"));
  std::error_code ec;
  fs::remove(file, ec);
  ASSERT_EQ(apply_settings("light", "en_US"), "");
}

// Shortcuts: a combination pressed in the recorder of the settings window is saved for its action,
// shown on its row, and stored in the settings.
TEST_F(MainWindowFlowTest, ShortcutRecordedInTheSettingsWindow) {
  auto loaded = json::parse(command("load_settings", json::Value(json::Object{})));
  ASSERT_TRUE(loaded && loaded->get("toggle_window_shortcut"));
  const std::string before = loaded->get("toggle_window_shortcut")->as_string();
  // The shortcut recorded below must differ from the one in force, or the flow would pass without
  // anything having been saved.
  ASSERT_NE(before, "Ctrl+Alt+Shift+K");
  // The key events go to the window, where the recorder listens, and carry the three modifiers as
  // flags. Key down and key up are both sent, as a person lets go at the end. The pattern allows
  // other characters between the names, because the row may draw each key by itself.
  EXPECT_EQ(page(R"JS(
    button(document, 'Settings')?.click();
    const group = await until(() => [...document.querySelectorAll('.ant-modal .settings-panel nav [role=menuitem]')]
      .find((i) => i.textContent === 'Shortcuts'), 15000);
    if (!group) return 'the settings did not open';
    group.click();
    const line = await until(() => document.querySelector('.ant-modal .shortcut-row[data-shortcut="toggle_window_shortcut"]'), 10000);
    if (!line) return 'no line for the window shortcut';
    const record = await until(() => button(line, 'Record a new shortcut for “Show or hide the main window”'));
    if (!record) return 'no Record button';
    record.click();
    const recorder = await until(() => line.querySelector('.shortcut-recorder'));
    if (!recorder) return 'the recorder did not open';
    // Pressed at once, as a person does: the recorder keeps the keys until its session is ready.
    const init = { key: 'K', code: 'KeyK', ctrlKey: true, altKey: true, shiftKey: true, bubbles: true, cancelable: true };
    window.dispatchEvent(new KeyboardEvent('keydown', init));
    window.dispatchEvent(new KeyboardEvent('keyup', init));
    if (!await until(() => !line.querySelector('.shortcut-recorder'), 10000)) return `still recording: ${line.textContent}`;
    const shown = line.querySelector('.shortcut-keys')?.textContent ?? '';
    return /Ctrl.*Alt.*Shift.*K/.test(shown) ? 'ok' : `the line shows ${shown}: ${line.textContent}`;
  )JS"), R"("ok")");
  screenshot("settings-shortcut-recorded");
  auto stored = json::parse(command("load_settings", json::Value(json::Object{})));
  ASSERT_TRUE(stored && stored->get("toggle_window_shortcut"));
  EXPECT_EQ(stored->get("toggle_window_shortcut")->as_string(), "Ctrl+Alt+Shift+K");
  EXPECT_EQ(page(R"JS(
    document.querySelector('.ant-modal .settings-panel')?.closest('.ant-modal-wrap')?.querySelector('.ant-modal-close')?.click();
    return await until(() => !document.querySelector('.ant-modal .settings-panel'), 3000) ? 'ok' : 'the settings stayed open';
  )JS"), R"("ok")");
  // Written back through the command of this shortcut, with the value read at the start, so the
  // window's shortcut is the usual one again for the flows that follow.
  EXPECT_EQ(command("update_toggle_window_shortcut", json::Value(json::Object{{"shortcut", json::Value(before)}})).rfind("error", 0),
            std::string::npos);
}

// Every group of the settings window, with the sections that read their own state, in the light
// English look and the dark Chinese one, for a person to look at.
TEST_F(MainWindowFlowTest, ScreenshotsOfEverySettingsGroup) {
  const std::vector<std::pair<std::string, std::string>> looks{{"light", "en_US"}, {"dark", "zh_CN"}};
  // The names are in the order of the window's menu, because the groups are chosen by their
  // position and these names go into the pictures' file names and the failure messages. A new
  // group in the window needs an entry at the same place here. With 15 groups and two looks this
  // makes 30 pictures.
  const std::vector<std::string> groups{"general", "appearance", "history", "clipboard", "capture", "ocr",
                                        "shortcuts", "notifications", "privacy", "aiAccess", "aiAssistant",
                                        "markdownMirror", "diagnostics", "dataFolder", "about"};
  for (const auto& [theme, language] : looks) {
    ASSERT_EQ(apply_settings(theme, language), "");
    const std::string gear = language == "en_US" ? "Settings" : "设置";
    // Opens the settings once for each look; the groups are then visited in the same dialog. The
    // fatal form is used since without the dialog each of the groups would fail with the same
    // message.
    ASSERT_EQ(page("const gear = '" + gear + "';" + R"JS(
      button(document, gear)?.click();
      return await until(() => document.querySelector('.ant-modal .settings-panel nav [role=menu]'), 15000) ? 'ok' : 'the settings did not open';
    )JS"), R"("ok")");
    for (std::size_t i = 0; i < groups.size(); ++i) {
      // The number of menu entries is compared first, so a group added in the window stops the
      // flow instead of shifting the names. The section is found by the label that equals the menu
      // text, in either language. A gap of up to 40 pixels above the footer is allowed, and a
      // section whose data is slow is photographed after five seconds at the latest.
      ASSERT_EQ(page("const index = " + std::to_string(i) + ", groups = " + std::to_string(groups.size()) + ";" + R"JS(
        const items = [...document.querySelectorAll('.ant-modal .settings-panel nav [role=menuitem]')];
        if (items.length !== groups) return `groups listed: ${items.length}`;
        items[index].click();
        const name = items[index].textContent;
        const section = await until(() => document.querySelector(`.ant-modal .settings-panel section[aria-label="${name}"]`));
        if (!section) return `the group ${name} did not show`;
        // Each group opens at its top (the one before was scrolled below), and its pane reaches
        // down to the dialog's footer.
        if (section.scrollTop !== 0) return `the group ${name} opened scrolled to ${section.scrollTop}`;
        const gap = document.querySelector('.ant-modal .settings-cancel').getBoundingClientRect().top - section.getBoundingClientRect().bottom;
        if (gap > 40) return `the group ${name} ends ${Math.round(gap)} pixels above the footer`;
        // What the group's sections read is answered, or shown as failed.
        await until(() => !section.querySelector('[aria-busy=true], .ant-spin-spinning'), 5000);
        // The part of the group that goes through commands of its own, where there is one.
        [...section.children].find((c) => !c.classList.contains('settings-field'))?.scrollIntoView({ block: 'start' });
        return 'ok';
      )JS"), R"("ok")") << groups[i];
      screenshot("settings-" + groups[i] + "-" + theme + "-" + language);
    }
    EXPECT_EQ(page(R"JS(
      document.querySelector('.ant-modal .settings-panel')?.closest('.ant-modal-wrap')?.querySelector('.ant-modal-close')?.click();
      return await until(() => !document.querySelector('.ant-modal .settings-panel'), 3000) ? 'ok' : 'the settings stayed open';
    )JS"), R"("ok")");
  }
  ASSERT_EQ(apply_settings("light", "en_US"), "");
}

// Statistics: the drawer draws bars for the records in the store, and its totals for the period are
// the ones the store answers.
TEST_F(MainWindowFlowTest, StatisticsDrawnForRecordsInTheStore) {
  // Two records guarantee something to draw, even when this flow runs alone.
  create_record("e2e-stats-1", "Statistics flow one");
  create_record("e2e-stats-2", "Statistics flow two");
  // Minutes from local time to UTC. Both broken-down times are read by `mktime` as if they were
  // local, so their difference is the zone's offset: eight hours east of Greenwich gives -480,
  // five hours west gives 300. This is the sign that JavaScript's `getTimezoneOffset` uses, so the
  // store groups the days as the page does.
  const int offset = [] {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    std::tm utc{};
    localtime_r(&t, &local);
    gmtime_r(&t, &utc);
    return static_cast<int>((std::mktime(&utc) - std::mktime(&local)) / 60);
  }();
  auto stats = json::parse(command("get_storage_stats", json::Value(json::Object{
      {"granularity", json::Value("day")}, {"rangeDays", json::Value(30)}, {"timezoneOffsetMinutes", json::Value(offset)}})));
  ASSERT_TRUE(stats && stats->get("totals")) << (stats ? json::to_compact(*stats) : "unreadable");
  // Reads one of the totals by its kind. It needs the key to be there, and the numbers are widened
  // so that their sum is formed in a signed type.
  const auto total_of = [&](const char* kind) { return static_cast<long long>(stats->get("totals")->get(kind)->as_uint()); };
  const long long images = total_of("ocr");
  const long long all = images + total_of("paste") + total_of("pathRef");
  // At least two and not exactly two, since the records of other flows are in the same store. The
  // page is then compared with the store's figures and not with fixed numbers.
  ASSERT_GE(images, 2);
  // Everything that is no digit is taken out of a shown figure, so a grouped 1,234 is compared as
  // 1234. The first figure is the images and the last one the total, which leaves the number of
  // figures between them open.
  EXPECT_EQ(page("const images = '" + std::to_string(images) + "'; const all = '" + std::to_string(all) + "';" + R"JS(
    const open = button(document, 'Statistics');
    if (!open) return 'no Statistics button';
    open.click();
    const drawer = await until(() => document.querySelector('.stats-drawer')?.closest('.ant-drawer-open'), 15000);
    if (!drawer) return 'the drawer did not open';
    const bars = await until(() => drawer.querySelectorAll('.stats-chart .stats-bar').length > 0, 15000);
    if (!bars) return `no bars: ${drawer.querySelector('.stats-drawer')?.textContent.slice(0, 200)}`;
    const totals = drawer.querySelector('[role=group][aria-label="Records in this period"]');
    const figures = [...(totals?.querySelectorAll('.stats-figure') ?? [])].map((f) => f.lastElementChild.textContent.replace(/\D/g, ''));
    if (figures[0] !== images) return `images shown ${figures[0]}, stored ${images}`;
    if (figures[figures.length - 1] !== all) return `total shown ${figures[figures.length - 1]}, stored ${all}`;
    return await until(() => drawer.querySelector('section[aria-label="Archive"] [role=group], section[aria-label="Archive"] div'))
      ? 'ok' : 'the archive overview is missing';
  )JS"), R"("ok")");
  screenshot("statistics");
  EXPECT_EQ(page(R"JS(
    const drawer = document.querySelector('.stats-drawer')?.closest('.ant-drawer');
    drawer?.querySelector('.ant-drawer-close')?.click();
    await until(() => !drawer?.classList.contains('ant-drawer-open'), 3000);
    return 'ok';
  )JS"), R"("ok")");
}

// Snippets: a snippet written in the Snippets list's dialog arrives in the list; opened, its text is
// edited and saved as a new version, with the text it replaced kept as the earlier version.
TEST_F(MainWindowFlowTest, SnippetWrittenInTheListAndEditedInTheDrawer) {
  // The two texts share their beginning and part in the middle, so the searches below can name a
  // phrase that one of them has and the other has not.
  const std::string text = "Snippet flow: the spare key is under the blue pot";
  const std::string edited = "Snippet flow: the spare key is with the neighbour now";
  EXPECT_EQ(open_new_snippet(text), R"("ok")");
  screenshot("snippet-new");
  EXPECT_EQ(save_new_snippet(text), R"("ok")");

  auto found = json::parse(command("query_active_paste_snippets",
                                   json::Value(json::Object{{"search", json::Value("spare key is under")}})));
  // Exactly one hit is demanded, because the first is taken as the snippet of this flow. The
  // answer is printed when there are none or more.
  ASSERT_TRUE(found && found->get("items") && found->get("items")->as_array().size() == 1u)
      << (found ? json::to_compact(*found) : "unreadable");
  // A reference into `found`, which has to stay alive while `item` is used. The id is copied, as
  // it is needed to the end of the flow.
  const json::Value& item = found->get("items")->as_array()[0];
  const std::string id = item.get("id")->as_string();
  // The stored text is read through the snippet's path. The command answers a JSON string, so the
  // expected text is quoted in the same way before the comparison.
  EXPECT_EQ(command("read_text_snippet", json::Value(json::Object{{"path", *item.get("path")}})), json::quoted(text));

  // Snippet versions are kept only while their setting is on (it is off by default).
  const auto keep_versions = [](bool on) {
    // Loads the whole settings record, changes one key and saves it again, so the other settings
    // keep their values. It is called with true before the edit and with false afterwards.
    auto loaded = json::parse(command("load_settings", json::Value(json::Object{})));
    if (!loaded || !loaded->is_object()) return std::string("load_settings failed");
    json::Object settings = loaded->as_object();
    settings.set("text_paste_save_versions", json::Value(on));
    return command("save_settings", json::Value(json::Object{{"settingsData", json::Value(std::move(settings))}}));
  };
  ASSERT_EQ(keep_versions(true).rfind("error", 0), std::string::npos);

  // The editor appears before its text has been read, so a value that is not empty is awaited
  // before it is compared and replaced. Typing earlier could be undone by the text that arrives.
  // After the save two versions have to be listed, the original and the edited one, and the
  // current one has to be the edit.
  EXPECT_EQ(page("const id = '" + id + "'; const edited = '" + edited + "';" + R"JS(
    const r = await until(() => row('history', id));
    if (!r) return 'the snippet is not in the list';
    press(r);
    if (!await until(() => selected(row('history', id)))) return 'the click did not select';
    key(r.closest('section.record-pane').querySelector('[role=listbox]'), 'Enter');
    const editor = await until(() => document.querySelector('textarea[aria-label="Edit the snippet text"]'));
    if (!editor) return 'Enter opened no snippet editor';
    if (!await until(() => editor.value !== '')) return 'the editor shows no text';
    if (!editor.value.startsWith('Snippet flow: the spare key is under')) return `editor text: ${editor.value}`;
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(editor, edited);
    editor.dispatchEvent(new Event('input', { bubbles: true }));
    const section = editor.closest('section');
    const save = await until(() => button(section, 'Save as new version'));
    if (!save) return 'the save button stayed disabled';
    save.click();
    if (!await until(() => [...section.querySelectorAll('[role=status]')].some((e) => e.textContent === 'Saved')))
      return 'no Saved after saving';
    if (!await until(() => section.querySelectorAll('[data-version-id]').length === 2))
      return `versions: ${section.querySelectorAll('[data-version-id]').length}`;
    return section.querySelector('.drawer-version-current')?.dataset.versionId.startsWith('paste-edit:') ? 'ok' : 'the saved version is not the current one';
  )JS"), R"("ok")");
  screenshot("snippet-flow");

  auto snapshot = json::parse(command("get_paste_text_snapshot", json::Value(json::Object{{"recordId", json::Value(id)}})));
  ASSERT_TRUE(snapshot && snapshot->get("text")) << (snapshot ? json::to_compact(*snapshot) : "unreadable");
  // The store's own snapshot confirms what the drawer showed: the new text is in force and the old
  // one is counted among the two versions.
  EXPECT_EQ(snapshot->get("text")->as_string(), edited);
  EXPECT_EQ(snapshot->get("versions")->as_array().size(), 2u);

  // The kind goes back to Images before the result is returned, so a row that kept its old text
  // does not leave the list on Snippets for the next flow.
  EXPECT_EQ(page("const id = '" + id + "'; const edited = '" + edited + "';" + R"JS(
    const drawer = document.querySelector('textarea[aria-label="Edit the snippet text"]')?.closest('.ant-drawer');
    drawer?.querySelector('.ant-drawer-close')?.click();
    if (!await until(() => !document.querySelector('textarea[aria-label="Edit the snippet text"]'))) return 'the drawer stayed open';
    const shown = await until(() => row('history', id)?.textContent.includes(edited));
    [...panel('history').querySelectorAll('.history-kinds .ant-segmented-item')].find((i) => i.textContent === 'Images').click();
    return shown ? 'ok' : 'the list kept the old text';
  )JS"), R"("ok")");
  EXPECT_EQ(keep_versions(false).rfind("error", 0), std::string::npos);

  // The dialog and the editor in the dark Chinese look, for a person to look at.
  ASSERT_EQ(apply_settings("dark", "zh_CN"), "");
  EXPECT_EQ(page("const id = '" + id + "';" + R"JS(
    [...panel('history').querySelectorAll('.history-kinds .ant-segmented-item')].find((i) => i.textContent === '片段').click();
    const r = await until(() => row('history', id));
    if (!r) return 'the snippet is not in the list';
    press(r);
    key(r.closest('section.record-pane').querySelector('[role=listbox]'), 'Enter');
    return await until(() => document.querySelector('.ant-drawer-open .snippet-editor textarea')) ? 'ok' : 'the editor did not open';
  )JS"), R"("ok")");
  screenshot("snippet-editor-dark-zh_CN");
  // The drawer is closed first, as it lies over the list and its button. The pane is found by the
  // button in it, since the lists of the other kinds are in the page as well.
  EXPECT_EQ(page(R"JS(
    document.querySelector('.ant-drawer-open .snippet-editor')?.closest('.ant-drawer')?.querySelector('.ant-drawer-close')?.click();
    await until(() => !document.querySelector('.ant-drawer-open .snippet-editor'));
    const snippets = [...panel('history').querySelectorAll('section.record-pane')].find((p) => button(p, '新建片段'));
    if (!snippets) return 'no 新建片段 button';
    button(snippets, '新建片段').click();
    return await until(() => document.querySelector('.ant-modal textarea')) ? 'ok' : 'the dialog did not open';
  )JS"), R"("ok")");
  screenshot("snippet-new-dark-zh_CN");
  // The reload also gets rid of the dialog, which was opened for the picture and is left without
  // saving.
  ASSERT_EQ(apply_settings("light", "en_US"), "");
}

// An AI client corrects a snippet's text through the endpoint: the Snippets row on the screen shows
// the new text without anything done in the window.
TEST_F(MainWindowFlowTest, SnippetEditedByAnAiClientFollowsInTheShownRow) {
  const std::uint16_t port = ::tova::testing::unused_loopback_port();
  ASSERT_NE(port, 0) << "no free port";
  ASSERT_NE(port, 19422);
  // The texts differ in the last word alone, and the search below uses the old one, so it finds
  // the snippet before the edit.
  const std::string text = "AI edit flow: the team meeting moved to Tuesday";
  const std::string edited = "AI edit flow: the team meeting moved to Thursday";
  ASSERT_EQ(open_new_snippet(text), R"("ok")");
  ASSERT_EQ(save_new_snippet(text), R"("ok")");
  auto found = json::parse(command("query_active_paste_snippets",
                                   json::Value(json::Object{{"search", json::Value("meeting moved to Tuesday")}})));
  ASSERT_TRUE(found && found->get("items") && found->get("items")->as_array().size() == 1u)
      << (found ? json::to_compact(*found) : "unreadable");
  const std::string id = found->get("items")->as_array()[0].get("id")->as_string();

  // AI access on, with the grants a text correction of a snippet needs.
  json::Object grants{{"paste", json::Value(true)},
                      {"readText", json::Value(json::Object{{"paste", json::Value(true)}})},
                      {"actions", json::Value(json::Object{{"editText", json::Value(true)}})}};
  const std::string bearer = enable_ai_access(port, std::move(grants));
  ASSERT_FALSE(bearer.empty());
  // The client sends the new text together with the one it takes to be stored, `expectedText`,
  // which here is the text just saved. The request carries an id of its own that no other call in
  // the suite uses.
  const json::Value answer = call_ai_tool(port, bearer, "update_record_text",
                                          json::Object{{"requestId", json::Value("ai-edit-flow-1")},
                                                       {"kind", json::Value("paste")},
                                                       {"recordId", json::Value(id)},
                                                       {"text", json::Value(edited)},
                                                       {"expectedText", json::Value(text)}});
  ASSERT_FALSE(answer.is_null());

  // The script does nothing but wait for the row, so the change can reach it through the
  // application's own notice alone. The Snippets list is still shown from the steps that made the
  // snippet.
  EXPECT_EQ(page("const id = '" + id + "'; const edited = '" + edited + "';" + R"JS(
    const shown = await until(() => row('history', id)?.textContent.includes(edited), 10000);
    [...panel('history').querySelectorAll('.history-kinds .ant-segmented-item')].find((i) => i.textContent === 'Images').click();
    return shown ? 'ok' : `the row shows: ${row('history', id)?.textContent}`;
  )JS"), R"("ok")");
  // Checked in the store as well, so that a row and a record that differ would be noticed. AI
  // access is switched off last, as the call above needed it.
  auto snapshot = json::parse(command("get_paste_text_snapshot", json::Value(json::Object{{"recordId", json::Value(id)}})));
  ASSERT_TRUE(snapshot && snapshot->get("text")) << (snapshot ? json::to_compact(*snapshot) : "unreadable");
  EXPECT_EQ(snapshot->get("text")->as_string(), edited);
  disable_ai_access();
}

// An AI client corrects a snippet: the title bar's AI operation history shows the change waiting,
// and undoing it there brings the old text back. A later AI correction makes the person's own edit
// ask for approval first. The AI's cleanup suggestion is read and kept in Cleanup and export.
TEST_F(MainWindowFlowTest, AiChangesAreUndoneApprovedAndSuggestionsKeptInTheWindow) {
  const std::uint16_t port = ::tova::testing::unused_loopback_port();
  ASSERT_NE(port, 0) << "no free port";
  ASSERT_NE(port, 19422);
  const std::string text = "AI history flow: the bus leaves at nine";
  const std::string by_ai = "AI history flow: the bus leaves at ten";
  const std::string by_hand = "AI history flow: the bus leaves at half past nine";
  ASSERT_EQ(open_new_snippet(text), R"("ok")");
  ASSERT_EQ(save_new_snippet(text), R"("ok")");
  auto found = json::parse(command("query_active_paste_snippets",
                                   json::Value(json::Object{{"search", json::Value("the bus leaves at nine")}})));
  ASSERT_TRUE(found && found->get("items") && found->get("items")->as_array().size() == 1u)
      << (found ? json::to_compact(*found) : "unreadable");
  const std::string id = found->get("items")->as_array()[0].get("id")->as_string();
  // Reads the snippet's text afresh from the store on each call. It is used after the undo, after
  // the approved edit and at the end, to show that the page and the store agree.
  const auto snippet_text = [&id] {
    auto snapshot = json::parse(command("get_paste_text_snapshot", json::Value(json::Object{{"recordId", json::Value(id)}})));
    return snapshot && snapshot->get("text") ? snapshot->get("text")->as_string() : std::string("unreadable");
  };

  // Besides the edit, the suggestion of a cleanup is granted, which is an action by itself; the
  // listing of records near the end is covered by the grant for snippets.
  json::Object grants{{"paste", json::Value(true)},
                      {"readText", json::Value(json::Object{{"paste", json::Value(true)}})},
                      {"actions", json::Value(json::Object{{"editText", json::Value(true)}, {"suggestCleanup", json::Value(true)}})}};
  const std::string bearer = enable_ai_access(port, std::move(grants));
  ASSERT_FALSE(bearer.empty());
  // Answers whether the AI's edit went through. `from` has to be the text that is stored at that
  // moment, so both calls start from the first text: the undo in between has brought it back.
  const auto ai_edit = [&](const std::string& request, const std::string& from, const std::string& to) {
    return !call_ai_tool(port, bearer, "update_record_text",
                         json::Object{{"requestId", json::Value(request)}, {"kind", json::Value("paste")},
                                      {"recordId", json::Value(id)}, {"text", json::Value(to)},
                                      {"expectedText", json::Value(from)}})
                .is_null();
  };
  ASSERT_TRUE(ai_edit("ai-history-flow-1", text, by_ai));

  // The badge counts the waiting change; the drawer lists it and undoes it.
  const std::string ids = "const id = '" + id + "'; const text = '" + text + "'; const byAi = '" + by_ai + "';";
  // Waits for the row first, then for the badge and at last for the entry in the drawer. The
  // operation is recognised by its text after the change, as the list may hold those of other
  // flows, and the text before the change has to be shown as well.
  EXPECT_EQ(page(ids + R"JS(
    if (!await until(() => row('history', id)?.textContent.includes(byAi), 15000)) return 'the AI edit is not shown';
    const opener = await until(() => document.querySelector('.ai-history-button[data-pending="1"] button'), 15000);
    if (!opener) return `the badge counts ${document.querySelector('.ai-history-button')?.dataset.pending}`;
    opener.click();
    const operation = () => [...document.querySelectorAll('.ai-history-drawer .ai-history-operation')]
      .find((o) => o.querySelector('.ai-history-after')?.textContent.includes(byAi));
    if (!await until(() => operation()?.querySelector('.ai-history-status[data-status="pending"]'), 15000))
      return `the drawer: ${document.querySelector('.ai-history-drawer')?.textContent ?? 'not open'}`;
    return operation().querySelector('.ai-history-before')?.textContent.includes(text) ? 'ok' : `before: ${operation().querySelector('.ai-history-before')?.textContent}`;
  )JS"), R"("ok")");
  screenshot("ai-history-pending");
  // The entry stays in the list and changes its status to undone, and the badge falls to 0. That
  // the row has the old text again shows that the undo reached the record and not just the list of
  // operations.
  EXPECT_EQ(page(ids + R"JS(
    const operation = () => [...document.querySelectorAll('.ai-history-drawer .ai-history-operation')]
      .find((o) => o.querySelector('.ai-history-after')?.textContent.includes(byAi));
    operation().querySelector('.ai-history-undo').click();
    if (!await until(() => operation()?.querySelector('.ai-history-status[data-status="undone"]'), 15000))
      return `status: ${operation()?.querySelector('.ai-history-status')?.dataset.status}`;
    if (!await until(() => document.querySelector('.ai-history-button')?.dataset.pending === '0', 15000)) return 'the badge still counts';
    return await until(() => row('history', id)?.textContent.includes(text), 15000) ? 'ok' : `the row shows: ${row('history', id)?.textContent}`;
  )JS"), R"("ok")");
  EXPECT_EQ(snippet_text(), text);

  // A pending AI change of the text: the person's own edit asks first, and is saved once approved.
  ASSERT_TRUE(ai_edit("ai-history-flow-2", text, by_ai));
  // The drawer is closed first, because it covers the list. The editor must show the AI's text
  // before it is replaced, or the person's edit would start from an older one. The save button is
  // found by the beginning of its label, whatever follows it. The script ends at the question, so
  // that it can be photographed before it is answered.
  EXPECT_EQ(page(ids + "const byHand = '" + by_hand + "';" + R"JS(
    document.querySelector('.ai-history-drawer')?.closest('.ant-drawer')?.querySelector('.ant-drawer-close')?.click();
    if (!await until(() => !document.querySelector('.ai-history-drawer')?.closest('.ant-drawer-open'))) return 'the drawer stayed open';
    if (!await until(() => row('history', id)?.textContent.includes(byAi), 15000)) return 'the second AI edit is not shown';
    const r = row('history', id);
    press(r);
    if (!await until(() => selected(row('history', id)))) return 'the click did not select';
    key(r.closest('section.record-pane').querySelector('[role=listbox]'), 'Enter');
    const editor = await until(() => document.querySelector('textarea[aria-label="Edit the snippet text"]'));
    if (!editor) return 'Enter opened no snippet editor';
    if (!await until(() => editor.value === byAi)) return `editor text: ${editor.value}`;
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(editor, byHand);
    editor.dispatchEvent(new Event('input', { bubbles: true }));
    const section = editor.closest('section');
    const save = await until(() => [...section.querySelectorAll('button')].find((b) => !b.disabled && /^Save/.test(b.textContent)));
    if (!save) return 'the save button stayed disabled';
    save.click();
    const change = await until(() => document.querySelector('.ant-modal .ai-review-change'), 15000);
    if (!change) return 'no approval was asked';
    return change.textContent.includes('text') ? 'ok' : `the change: ${change.textContent}`;
  )JS"), R"("ok")");
  screenshot("ai-review-approval");
  // The editor is still open behind the question. After the approval, the save that had been held
  // back is carried out, which is told by the same "Saved" as an ordinary one.
  EXPECT_EQ(page(ids + "const byHand = '" + by_hand + "';" + R"JS(
    document.querySelector('.ant-modal .ai-review-approve').click();
    const editor = document.querySelector('textarea[aria-label="Edit the snippet text"]');
    const section = editor.closest('section');
    if (!await until(() => [...section.querySelectorAll('[role=status]')].some((e) => e.textContent === 'Saved'), 15000))
      return `no Saved: ${section.textContent}`;
    editor.closest('.ant-drawer')?.querySelector('.ant-drawer-close')?.click();
    return await until(() => row('history', id)?.textContent.includes(byHand), 15000) ? 'ok' : 'the list kept the AI text';
  )JS"), R"("ok")");
  EXPECT_EQ(snippet_text(), by_hand);

  // The AI suggests cleaning the snippet up: read and kept from Cleanup and export.
  const json::Value listed = call_ai_tool(port, bearer, "list_records", json::Object{{"kind", json::Value("paste")}});
  // A failed call has answered null, so the records are asked for only when there is an answer.
  // The pointer goes into `listed`, which lives to the end of the test.
  const json::Value* records = listed.is_null() ? nullptr : listed.get("records");
  ASSERT_TRUE(records && records->is_array());
  std::string version;
  // Looks for the snippet's `contentVersion` after the last edit. The version is needed for the
  // suggestion below, and one taken before the person's edit would belong to another text.
  for (const json::Value& record : records->as_array())
    if (record.get("id") && record.get("id")->as_string() == id) version = record.get("contentVersion")->as_string();
  ASSERT_FALSE(version.empty()) << json::to_compact(listed);
  // The suggestion names the record, the version it was made for and a reason, which the page has
  // to show later. It changes no text, which the last check of this flow confirms.
  ASSERT_FALSE(call_ai_tool(port, bearer, "suggest_cleanup",
                            json::Object{{"requestId", json::Value("ai-history-flow-3")}, {"kind", json::Value("paste")},
                                         {"recordId", json::Value(id)}, {"expectedVersion", json::Value(version)},
                                         {"reason", json::Value("an old timetable")}, {"basis", json::Value("text")}})
                   .is_null());
  // The drawer opens on its first tab, so the suggestions are chosen by the name of theirs. The
  // entry is found by kind and id. The reader has to show the person's text and not the AI's, as
  // the suggestion was made for the latest version.
  EXPECT_EQ(page(ids + "const byHand = '" + by_hand + "';" + R"JS(
    document.querySelector('button[aria-label="Cleanup and export"]').click();
    const drawer = await until(() => document.querySelector('.cleanup-export')?.closest('.ant-drawer-open'));
    if (!drawer) return 'the drawer did not open';
    const suggestionsTab = [...drawer.querySelectorAll('[role=tab]')].find((t) => t.textContent === 'AI cleanup suggestions');
    if (!suggestionsTab) return 'no AI cleanup suggestions tab';
    suggestionsTab.click();
    const entry = await until(() => drawer.querySelector(`.ai-cleanup-entry[data-record="paste:${id}"]`), 15000);
    if (!entry) return `the suggestions: ${drawer.querySelector('.ai-cleanup-suggestions')?.textContent}`;
    if (!entry.querySelector('.ai-cleanup-reason')?.textContent.includes('an old timetable')) return `entry: ${entry.textContent}`;
    entry.querySelector('.ai-cleanup-open').click();
    const shown = await until(() => entry.querySelector('.ai-cleanup-reader-text')?.textContent === byHand, 15000);
    return shown ? 'ok' : `the reader: ${entry.querySelector('.ai-cleanup-reader')?.textContent}`;
  )JS"), R"("ok")");
  screenshot("ai-cleanup-suggestion");
  // The question is answered when it comes; when none comes within 15 seconds the script goes on,
  // and the check that the entry has gone decides. The entry is searched anew each time, because
  // the list is drawn again after the decision.
  EXPECT_EQ(page(ids + R"JS(
    const drawer = document.querySelector('.cleanup-export').closest('.ant-drawer-open');
    const entry = () => drawer.querySelector(`.ai-cleanup-entry[data-record="paste:${id}"]`);
    entry().querySelector('.ai-cleanup-keep').click();
    // The suggestion is itself an AI change waiting for review: keeping asks first.
    const approve = await until(() => document.querySelector('.ant-modal .ai-review-approve'), 15000);
    if (approve) approve.click();
    if (!await until(() => !entry(), 15000)) return 'the suggestion stayed';
    drawer.querySelector('.ant-drawer-close')?.click();
    return 'ok';
  )JS"), R"("ok")");
  // The list in the store has to be empty as well. The snippet's text is then compared once more,
  // since keeping a record must leave it as it was.
  auto suggestions = json::parse(command("list_ai_cleanup_suggestions", json::Value(json::Object{{"offset", json::Value(0)}})));
  ASSERT_TRUE(suggestions && suggestions->get("total")) << (suggestions ? json::to_compact(*suggestions) : "unreadable");
  EXPECT_EQ(json::to_compact(*suggestions->get("total")), "0");
  EXPECT_EQ(snippet_text(), by_hand);

  // The drawer in the dark Chinese look, for a person to look at.
  ASSERT_EQ(apply_settings("dark", "zh_CN"), "");
  EXPECT_EQ(page(R"JS(
    const opener = await until(() => document.querySelector('.ai-history-button button'), 15000);
    if (!opener) return 'no AI operation history button';
    opener.click();
    return await until(() => document.querySelector('.ai-history-drawer .ai-history-operation'), 15000) ? 'ok' : 'the drawer lists nothing';
  )JS"), R"("ok")");
  screenshot("ai-history-dark-zh_CN");
  ASSERT_EQ(apply_settings("light", "en_US"), "");
  // The reload has closed the history drawer, and the list is put on Images, where the other flows
  // expect their records.
  EXPECT_EQ(page(R"JS(
    [...panel('history').querySelectorAll('.history-kinds .ant-segmented-item')].find((i) => i.textContent === 'Images')?.click();
    return 'ok';
  )JS"), R"("ok")");
  disable_ai_access();
}

// The cleanup and export drawer in the dark Chinese look, for a person to look at (the export flow
// above takes it in the light English one): both tabs, each painted with what it read.
TEST_F(MainWindowFlowTest, ScreenshotsOfCleanupAndExportInTheDarkChineseLook) {
  ASSERT_EQ(apply_settings("dark", "zh_CN"), "");
  // The pattern accepts the Chinese sentence with a total and the one for nothing to clean up, for
  // the same reason as in the English flow: what the folder holds depends on the earlier flows.
  EXPECT_EQ(page(R"JS(
    document.querySelector('button[aria-label="清理与导出"]').click();
    const drawer = await until(() => document.querySelector('.cleanup-export')?.closest('.ant-drawer-open'));
    if (!drawer) return 'the drawer did not open';
    return await until(() => /共|没有可清理/.test(drawer.querySelector('.cleanup-files')?.textContent ?? '')) ? 'ok' : 'the cleanup list was not read';
  )JS"), R"("ok")");
  screenshot("cleanup-files-dark-zh_CN");
  // The count has to be in the preview before the picture is taken, so it shows the finished tab
  // and not its loading state. Nothing is exported here.
  EXPECT_EQ(page(R"JS(
    const drawer = document.querySelector('.cleanup-export').closest('.ant-drawer-open');
    [...drawer.querySelectorAll('[role=tab]')].find((t) => t.textContent === '导出').click();
    return await until(() => /将导出/.test(drawer.querySelector('.export-preview')?.textContent ?? '')) ? 'ok' : 'the export shows no count';
  )JS"), R"("ok")");
  screenshot("history-export-dark-zh_CN");
  page(R"JS(
    const drawer = document.querySelector('.cleanup-export')?.closest('.ant-drawer');
    drawer?.querySelector('.ant-drawer-close')?.click();
    await until(() => !drawer?.classList.contains('ant-drawer-open'), 3000);
    return null;
  )JS");
  ASSERT_EQ(apply_settings("light", "en_US"), "");
}

// The content browser, the tag manager, the tag picker and the record drawer in the light English
// and the dark Chinese look, for a person to look at; each must be on screen when it is taken.
TEST_F(MainWindowFlowTest, ScreenshotsOfTheBrowserPickerManagerAndDrawer) {
  // The first text is long on purpose, so that the pictures show how it wraps, and the second
  // gives the list another row.
  create_record("e2e-shot2-1", "Recognised text for the picker and the drawer, long enough to wrap in the drawer's text pane");
  create_record("e2e-shot2-2", "A second record beside it");
  struct Look {
    const char* theme;
    const char* language;
    const char* tags;
    const char* manage;
  };
  for (const Look& look : {Look{"light", "en_US", "Tags", "Manage tags"}, Look{"dark", "zh_CN", "标签", "管理标签"}}) {
    SCOPED_TRACE(std::string(look.theme) + " " + look.language);
    // Ends the names of the pictures, so that the four views of one look and those of the other do
    // not overwrite each other.
    const std::string suffix = std::string("-") + look.theme + "-" + look.language;
    ASSERT_EQ(apply_settings(look.theme, look.language), "");
    EXPECT_EQ(page(R"JS(
      tab('content').click();
      return await until(() => panel('content')?.querySelector('[data-record-id]')) ? 'ok' : 'the content browser shows no rows';
    )JS"), R"("ok")");
    screenshot("content-browser" + suffix);
    // The button is searched by its `aria-label` in the language of the look. Its label is put
    // into an attribute selector between double quotes and must not contain one.
    EXPECT_EQ(page(std::string(R"JS(
      tab('history').click();
      document.querySelector('button[aria-label=")JS") + look.manage + R"JS("]').click();
      return await until(() => document.querySelector('.tag-manager li')) ? 'ok' : 'the tag manager lists no tag';
    )JS"), R"("ok")");
    screenshot("tag-manager" + suffix);
    // Each step closes what the last one opened before it goes on: the tag manager lies over the
    // list and would hide the picker in the picture.
    EXPECT_EQ(page(std::string(R"JS(
      document.querySelector('.tag-manager').closest('.ant-drawer').querySelector('.ant-drawer-close').click();
      await until(() => !document.querySelector('.tag-manager'));
      const r = await until(() => row('history', 'e2e-shot2-1'));
      if (!r) return 'the record is not in the list';
      press(r);
      if (!await until(() => selected(row('history', 'e2e-shot2-1')))) return 'the click did not select';
      button(pane('history').querySelector('[role=toolbar]'), ')JS") + look.tags + R"JS(').click();
      return await until(() => document.querySelector('.tag-picker .tag-picker-row')) ? 'ok' : 'the tag picker lists no tag';
    )JS"), R"("ok")");
    screenshot("tag-picker" + suffix);
    // Enter opens the drawer for the record that is still selected from the step before. The
    // picker is closed first, so that the key goes to the list and not into its search field.
    EXPECT_EQ(page(R"JS(
      key(document.querySelector('.tag-picker input'), 'Escape');
      await until(() => !document.querySelector('.tag-picker'));
      key(panel('history').querySelector('[role=listbox]'), 'Enter');
      return await until(() => document.querySelector('.ant-drawer-open textarea')) ? 'ok' : 'the drawer did not open';
    )JS"), R"("ok")");
    screenshot("drawer" + suffix);
    // Waits until the drawer has left, since the next round begins with a reload and the next
    // look, and the flow after this one starts from a free window.
    page(R"JS(
      document.querySelector('.ant-drawer-open textarea')?.closest('.ant-drawer')?.querySelector('.ant-drawer-close')?.click();
      await until(() => !document.querySelector('.ant-drawer-open textarea'));
      return null;
    )JS");
  }
  ASSERT_EQ(apply_settings("light", "en_US"), "");
}

// Every view in both themes and both languages, for a person to look at: each view must paint its
// list with its rows (the favourite and archived record seeded here) and the tab labels of the
// language.
TEST_F(MainWindowFlowTest, ScreenshotsOfEveryViewInBothThemesAndLanguages) {
  create_record("e2e-shot-fav", "A favourite for the screenshots");
  create_record("e2e-shot-arch", "An archived record for the screenshots");
  create_record("e2e-shot-plain", "Recognised text of a record, long enough to show how a row trims it at its end");
  // Favourite and archive are set by commands, because the ways through the page are tested by
  // flows of their own and the pictures just need a row in each view.
  ASSERT_EQ(command("set_history_favorite", json::Value(json::Object{{"recordId", json::Value("e2e-shot-fav")},
                                                                     {"favorite", json::Value(true)}})).rfind("error", 0),
            std::string::npos);
  // The archive command takes a list of references, each with a kind and an id, as ids are given
  // per kind; a recognised record has the kind ocr.
  json::Array refs{json::Value(json::Object{{"kind", json::Value("ocr")}, {"id", json::Value("e2e-shot-arch")}})};
  const std::string archived = command(
      "set_content_archive",
      json::Value(json::Object{{"references", json::Value(std::move(refs))}, {"archived", json::Value(true)}}));
  ASSERT_EQ(archived.rfind("error", 0), std::string::npos) << archived;

  struct Look {
    const char* theme;
    const char* language;
    const char* history_tab;
  };
  for (const Look& look : {Look{"light", "en_US", "History"}, Look{"dark", "en_US", "History"},
                           Look{"light", "zh_CN", "历史"}, Look{"dark", "zh_CN", "历史"}}) {
    SCOPED_TRACE(std::string(look.theme) + " " + look.language);
    ASSERT_EQ(apply_settings(look.theme, look.language), "");
    for (const auto& [mode, id] : std::vector<std::pair<std::string, std::string>>{
             {"history", "e2e-shot-plain"}, {"favorites", "e2e-shot-fav"}, {"archive", "e2e-shot-arch"}}) {
      // The script is put together from short pieces, with the mode and the id between single
      // quotes. The label of the History tab is compared in each round, which shows that the
      // reload has brought the language. Four looks with three views make twelve pictures.
      EXPECT_EQ(page("tab('" + mode + "').click();"
                     "if (tab('history').textContent !== '" + look.history_tab + "') return 'tab label: ' + tab('history').textContent;"
                     "return await until(() => row('" + mode + "', '" + id + "')) ? 'ok' : 'no rows painted';"),
                R"("ok")") << mode;
      screenshot(mode + "-" + look.theme + "-" + look.language);
    }
  }
  ASSERT_EQ(apply_settings("light", "en_US"), "");
}

}  // namespace
}  // namespace tova

namespace tova {
namespace {

// The privacy model prepared from the settings window: a scratch copy of the application whose
// pins name the generated test model on a loopback HTTPS server (its throw-away CA as the pins'
// CA file). The download runs from "Not installed" to "Ready" with the page following its statuses,
// and the model is then tried on the application's sample sentence.
// The Markdown mirror from its settings page: a folder chosen in the folder dialog, the mirror
// switched on and saved, a sync writing the record's file, a hand edit shown as a conflict and put
// right with the mirror's version (the edit kept in the mirror's trash), a deleted record's file
// moved to the trash, and the trash emptied.
const std::string kMirrorPage = R"JS(
const mirror = () => document.querySelector('.ant-modal .mirror-section:not([aria-busy])');
const openMirror = async () => {
  if (!mirror()) {
    if (!document.querySelector('.ant-modal .settings-panel')) button(document, 'Settings')?.click();
    const item = await until(() => [...document.querySelectorAll('.ant-modal .settings-panel nav [role=menuitem]')]
      .find((i) => i.textContent === 'Markdown mirror'), 15000);
    if (!item) return 'the settings have no Markdown mirror group';
    item.click();
  }
  return await until(mirror, 10000) ?? 'the Markdown mirror page did not show';
};
const counts = () => mirror()?.querySelector('.mirror-status')?.textContent ?? '';
const notice = (text) => until(() => mirror()?.textContent.includes(text), 15000);
)JS";

// Picks `folder` in the open folder dialog as a person does: home, then the typed location.
void choose_in_folder_dialog(const std::string& display, const fs::path& folder) {
  // The dialog is a window of GTK and no part of the page, so scripts cannot reach it. It is
  // looked for up to 100 times with 100 ms in between, about ten seconds, and
  // `focus_window_with_role` answers an empty string once it has the focus; keys sent earlier
  // would go to the main window.
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    shown = testing::focus_window_with_role(display, "GtkFileChooserDialog").empty();
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(shown) << "the folder dialog did not open";
  // The dialog opens on its recent files, where a typed location is not taken.
  ASSERT_EQ(testing::press_combination(display, {"Alt_L", "Home"}), "");
  // Fixed pauses, since the dialog gives no sign that it has taken a key. Without them the next
  // keys could arrive while it is still changing its view and be lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Ctrl+L opens the location field of a GTK file dialog, which then takes the typed path.
  ASSERT_EQ(testing::press_combination(display, {"Control_L", "l"}), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The slash at the end names the folder itself as the place, so that Return takes it and does
  // not complete a name inside its parent.
  ASSERT_EQ(testing::type_text(display, folder.string() + "/"), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(testing::press_combination(display, {"Return"}), "");
}

TEST_F(MainWindowFlowTest, MarkdownMirrorSyncsResolvesAConflictAndEmptiesItsTrash) {
  // The name has a space in it, so the way from the dialog to the page and the settings is tested
  // with a path that careless splitting would break.
  const fs::path folder = home_->path() / "Notes mirror";
  fs::create_directories(folder);
  // Returns right after the click. The dialog is open from then on and is driven by key presses
  // from outside the page.
  EXPECT_EQ(page(kMirrorPage + R"JS(
    const section = await openMirror();
    if (typeof section === 'string') return section;
    const choose = button(section, 'Choose folder…');
    if (!choose) return 'no Choose folder button';
    choose.click();
    return 'ok';
  )JS"), R"("ok")");
  choose_in_folder_dialog(display_, folder);
  // The expected path is the canonical one, with links resolved, as the page shows it after the
  // choice. The switch is turned on after the folder is shown, and the button is awaited because
  // it is found only when it is enabled. The notice then tells that the settings are stored.
  EXPECT_EQ(page(kMirrorPage + "const folder = " + json::to_compact(json::Value(fs::canonical(folder).string())) + ";" + R"JS(
    if (!await until(() => mirror()?.querySelector('.mirror-directory')?.textContent === folder, 10000))
      return `the folder shown is ${mirror()?.querySelector('.mirror-directory')?.textContent}`;
    const on = mirror().querySelector('[role=switch][aria-label="Mirror on"]');
    if (!on) return 'no Mirror on switch';
    on.click();
    const save = await until(() => button(mirror(), 'Save mirror settings'));
    if (!save) return 'Save stayed disabled';
    save.click();
    if (!await notice('Mirror settings saved')) return `not saved: ${mirror().textContent.slice(0, 300)}`;
    return 'ok';
  )JS"), R"("ok")");

  // Records made after the mirror was switched on.
  create_record("e2e-mirror-1", "Mirror flow record kept");
  // This one is deleted further down, while the first stays and gets the hand edit, so each of the
  // two cases has a file of its own.
  create_record("e2e-mirror-2", "Mirror flow record deleted later");
  // Runs a sync from the page and waits until the status line contains the wanted words, for
  // instance "2 written". The words have to differ from those of the sync before, as text that is
  // already there would end the wait at once. They are passed as a JSON string.
  const auto sync = [&](const std::string& wanted) {
    return page(kMirrorPage + "const wanted = " + json::to_compact(json::Value(wanted)) + ";" + R"JS(
      const section = await openMirror();
      if (typeof section === 'string') return section;
      const sync = await until(() => button(section, 'Sync now'));
      if (!sync) return 'Sync now stayed disabled';
      sync.click();
      if (!await until(() => counts().includes(wanted), 20000)) return `after the sync: ${counts()}`;
      return 'ok';
    )JS");
  };
  EXPECT_EQ(sync("2 written"), R"("ok")");
  EXPECT_EQ(page(kMirrorPage + "mirror().querySelector('.mirror-status').scrollIntoView({ block: 'center' }); return 'ok';"), R"("ok")");
  screenshot("settings-markdown-mirror-synced");

  auto view = json::parse(command("get_markdown_mirror", json::Value(json::Object{})));
  ASSERT_TRUE(view && view->get("outputDirectory") && view->get("outputDirectory")->is_string()) << command("get_markdown_mirror", json::Value(json::Object{}));
  const fs::path output = view->get("outputDirectory")->as_string();
  // Finds the mirror's file by the record's text, so the flow does not depend on how the files are
  // named or sorted into folders. Files in the trash are left out, since they may hold the same
  // text. An empty path means that nothing was found.
  const auto file_holding = [&](const std::string& text) -> fs::path {
    for (const auto& e : fs::recursive_directory_iterator(output)) {
      if (!e.is_regular_file() || e.path().extension() != ".md") continue;
      if (e.path().string().find("/.trash/") != std::string::npos) continue;
      std::ifstream in(e.path());
      const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (body.find(text) != std::string::npos) return e.path();
    }
    return {};
  };
  const fs::path kept = file_holding("Mirror flow record kept");
  ASSERT_FALSE(kept.empty()) << "no Markdown file holds the record's text under " << output;
  std::string mirrored;
  {
    // The file as the mirror wrote it, kept for the comparison after the conflict is resolved.
    std::ifstream in(kept);
    mirrored.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  {
    // Adds a line at the end and leaves the rest, as a small edit by hand would. The block closes
    // the file before the sync reads it.
    std::ofstream out(kept, std::ios::app);
    out << "\nA line written by hand.\n";
  }

  // The hand edit is never overwritten: the sync reports it, the person takes the mirror's version.
  EXPECT_EQ(sync("1 in conflict"), R"("ok")");
  // The conflicts are listed on request. Ticking the one entry is what enables the button of the
  // next script, and the picture is taken with it chosen.
  EXPECT_EQ(page(kMirrorPage + R"JS(
    const section = await openMirror();
    const show = await until(() => button(section, 'Show conflicts'));
    if (!show) return 'no Show conflicts button';
    show.click();
    const pick = await until(() => section.querySelector('.mirror-conflict input[type=checkbox]'), 10000);
    if (!pick) return `no conflict listed: ${section.querySelector('.mirror-conflicts')?.textContent}`;
    pick.click();
    section.querySelector('.mirror-conflicts').scrollIntoView({ block: 'center' });
    return 'ok';
  )JS"), R"("ok")");
  screenshot("settings-markdown-mirror-conflict");
  // The label has a straight apostrophe, so it stands in double quotes. The count has to fall to 0
  // besides the notice, which shows that the status was read again.
  EXPECT_EQ(page(kMirrorPage + R"JS(
    const section = await openMirror();
    const use = await until(() => button(section, "Use the mirror's version"));
    if (!use) return 'the resolve button stayed disabled';
    use.click();
    if (!await notice("The mirror's version is back")) return `not resolved: ${section.textContent.slice(-400)}`;
    return counts().includes('0 in conflict') ? 'ok' : `after resolving: ${counts()}`;
  )JS"), R"("ok")");
  {
    // Equal to the byte with the file before the edit, so the hand-written line is gone and
    // nothing else has changed.
    std::ifstream in(kept);
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, mirrored);
  }
  // Looks through the whole trash for the added line. One hit is enough, and the names of the
  // files there play no part.
  bool edit_in_trash = false;
  for (const auto& e : fs::recursive_directory_iterator(output / ".trash")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    edit_in_trash = edit_in_trash || body.find("A line written by hand.") != std::string::npos;
  }
  EXPECT_TRUE(edit_in_trash) << "the hand edit is not kept in the mirror's trash";

  // A deleted record's file goes to the trash, which the person then empties.
  const fs::path deleted = file_holding("Mirror flow record deleted later");
  ASSERT_FALSE(deleted.empty());
  const std::string gone = command("delete_history_records",
                                   json::Value(json::Object{{"ids", json::Value(json::Array{json::Value("e2e-mirror-2")})}}));
  ASSERT_EQ(gone.rfind("error: ", 0), std::string::npos) << gone;
  EXPECT_EQ(sync("1 moved to the trash"), R"("ok")");
  EXPECT_FALSE(fs::exists(deleted));
  // Looks before it empties: the preview has to promise at least one file, so that a trash that
  // was empty from the beginning cannot pass for one that was emptied. Nothing is deleted yet.
  EXPECT_EQ(page(kMirrorPage + R"JS(
    const section = await openMirror();
    button(section, 'Check the trash')?.click();
    const preview = await until(() => /can go/.test(section.querySelector('.mirror-trash-preview')?.textContent ?? ''), 10000);
    if (!preview) return `no trash preview: ${section.querySelector('.mirror-trash')?.textContent}`;
    const text = section.querySelector('.mirror-trash-preview').textContent;
    if (text.startsWith('0 files')) return `nothing to empty: ${text}`;
    const empty = await until(() => button(section, 'Empty trash'));
    if (!empty) return 'Empty trash stayed disabled';
    section.querySelector('.mirror-trash').scrollIntoView({ block: 'center' });
    return 'ok';
  )JS"), R"("ok")");
  screenshot("settings-markdown-mirror-trash");
  // After the notice the trash is checked a second time, and the new preview has to begin with 0
  // files. The words on the page alone would not show that the folder is empty.
  EXPECT_EQ(page(kMirrorPage + R"JS(
    const section = await openMirror();
    button(section, 'Empty trash').click();
    if (!await notice('deleted')) return `not emptied: ${section.querySelector('.mirror-trash')?.textContent}`;
    button(section, 'Check the trash')?.click();
    return await until(() => section.querySelector('.mirror-trash-preview')?.textContent.startsWith('0 files'), 10000)
      ? 'ok' : `after emptying: ${section.querySelector('.mirror-trash-preview')?.textContent}`;
  )JS"), R"("ok")");
  // Closes the settings, if they are open, so that the next flow finds the window free.
  EXPECT_EQ(page("document.querySelector('.ant-modal-close')?.click(); return 'ok';"), R"("ok")");
}

// The first run: the introduction over the window, its tour walked and the person's choices saved;
// the copy tip once three copies were counted, dismissed for good; the update check of a build that
// names no update service. It starts the application on a configuration without the onboarding
// record (a first run) and leaves it as the other flows expect it: a returning user with no tips.
const std::string kIntroductionPage = R"JS(
const dialog = () => {
  const modal = document.querySelector('.onboarding-dialog .ant-modal');
  const wrap = modal?.closest('.ant-modal-wrap');
  return modal && wrap && wrap.style.display !== 'none' ? modal : null;
};
const step = () => dialog()?.querySelector('.onboarding-step')?.dataset.step ?? null;
const counter = () => dialog()?.querySelector('.onboarding-footer')?.firstElementChild?.textContent ?? '';
const copyTip = () => document.querySelector('.floating-notices .copy-tip [data-tip="copy"]');
)JS";

TEST_F(MainWindowFlowTest, FirstRunIntroductionCopyTipAndUpdateCheck) {
  const fs::path onboarding_file = config_folder() / "onboarding.json";
  // With an unreadable answer `config_folder` gives an empty path, and joined with the name it
  // would be a bare file name without a parent. The flow stops here before it would remove or
  // write such a file in the current folder.
  ASSERT_FALSE(onboarding_file.parent_path().empty());
  // However this flow ends, the next ones find a returning user with the tips off.
  struct ReturningUser {
    fs::path file;
    // Runs when the test is left in any way, also when an ASSERT returns early, which is why the
    // clean-up is in a destructor. The file stream is a temporary and is closed at the end of its
    // statement, so the record is complete before the application starts and reads it. EXPECT is
    // used because the fatal form returns from the function, which GoogleTest does not allow in a
    // destructor.
    ~ReturningUser() {
      std::ofstream(file, std::ios::trunc)
          << R"({"completed":true,"roles":[],"tipsEnabled":false,"dismissedTips":[],"copyCount":0})";
      const std::string restarted = restart();
      EXPECT_EQ(restarted, "") << "after the first-run flow";
    }
  } returning{onboarding_file};
  // With no record the settings' onboarding_pending decides, which a fresh installation has on.
  auto settings = json::parse(command("load_settings", json::Value(json::Object{})));
  ASSERT_TRUE(settings && settings->get("onboarding_pending") && settings->get("onboarding_pending")->as_bool());
  // Removed while the application still runs, and then it is started again: the new process finds
  // no record and takes this for a first run.
  fs::remove(onboarding_file);
  ASSERT_EQ(restart(), "");

  // The preferences as the application holds them, or a null value when they cannot be read. The
  // value is copied, since the pointer goes into the local answer.
  const auto preferences = [&]() -> json::Value {
    auto snapshot = json::parse(command("get_onboarding", json::Value(json::Object{})));
    const json::Value* p = snapshot ? snapshot->get("preferences") : nullptr;
    return p ? *p : json::Value();
  };
  // Gives a field as compact JSON, or "undefined" when it is missing, so that lists, numbers and
  // booleans are compared in the same way.
  const auto field = [](const json::Value& record, const std::string& name) {
    const json::Value* f = record.get(name);
    return f ? json::to_compact(*f) : std::string("undefined");
  };

  // The tour: four steps and the choices, Next and Back moving through them, Skip on every tour step.
  EXPECT_EQ(page(kIntroductionPage + R"JS(
    if (!await until(() => step(), 20000)) return 'no introduction on the first run';
    const title = dialog().querySelector('.ant-modal-title');
    if (title.textContent !== 'Welcome to Tovaline') return `title: ${title.textContent}`;
    const icon = title.querySelector('img.onboarding-icon');
    if (!icon || !await until(() => icon.complete && icon.naturalWidth > 0)) return 'the title shows no icon';
    if (step() !== 'capture' || counter() !== 'Step 1 of 5') return `first: ${step()} ${counter()}`;
    if (button(dialog(), 'Back')) return 'Back is offered on the first step';
    return 'ok';
  )JS"), R"("ok")");
  screenshot("onboarding-introduction-tour");
  // Walks the tour by a list of buttons and the steps they have to lead to, with one Back near the
  // beginning, so both directions are tested. `go` answers an empty string when the step is right.
  // The counter says 5 although the tour has four steps, because the choices are the fifth. The
  // last step must offer neither Skip nor Next.
  EXPECT_EQ(page(kIntroductionPage + R"JS(
    const go = async (label, wanted) => {
      const b = button(dialog(), label);
      if (!b) return `no ${label} on ${step()}`;
      b.click();
      return await until(() => step() === wanted, 3000) ? '' : `${label} went to ${step()}, not ${wanted}`;
    };
    const walk = [['Next', 'history'], ['Back', 'capture'], ['Next', 'history'], ['Next', 'organize'], ['Next', 'devices']];
    for (const [label, wanted] of walk) {
      const wrong = await go(label, wanted);
      if (wrong) return wrong;
      if (!button(dialog(), 'Skip the tour')) return `no Skip the tour on ${step()}`;
    }
    if (counter() !== 'Step 4 of 5') return `on devices: ${counter()}`;
    const wrong = await go('Next', 'choices');
    if (wrong) return wrong;
    if (counter() !== 'Step 5 of 5') return `on the choices: ${counter()}`;
    if (button(dialog(), 'Skip the tour') || button(dialog(), 'Next')) return 'the last step offers more steps';
    const writing = [...dialog().querySelectorAll('.ant-checkbox-wrapper')].find((l) => l.textContent === 'Writing');
    if (!writing) return `roles offered: ${[...dialog().querySelectorAll('.ant-checkbox-wrapper')].map((l) => l.textContent)}`;
    press(writing);
    if (!await until(() => writing.querySelector('input').checked)) return 'the role was not ticked';
    const tips = dialog().querySelector('[role=switch][aria-label="Show tips on toolbars and panels"]');
    if (tips?.getAttribute('aria-checked') !== 'true') return 'the tips are not on by default';
    return 'ok';
  )JS"), R"("ok")");
  screenshot("onboarding-introduction-choices");
  // The choices were made in the script before and are kept by the dialog; Finish saves them. The
  // dialog has to be gone before the preferences are read.
  EXPECT_EQ(page(kIntroductionPage + R"JS(
    const finish = button(dialog(), 'Finish');
    if (!finish) return 'no Finish';
    finish.click();
    if (!await until(() => !dialog(), 10000)) return `still open: ${dialog()?.textContent}`;
    return 'ok';
  )JS"), R"("ok")");
  const json::Value finished = preferences();
  EXPECT_EQ(field(finished, "completed"), "true");
  // The page calls the role "Writing" and the store "writer", so the stored name is the one
  // compared. Exactly one role is expected, as one was ticked.
  EXPECT_EQ(field(finished, "roles"), R"(["writer"])");
  EXPECT_EQ(field(finished, "tipsEnabled"), "true");
  EXPECT_EQ(field(finished, "copyCount"), "0");
  {
    // The file is read as well as the application's answer, because a next start has nothing but
    // the file. Its text is printed when it cannot be parsed.
    std::ifstream in(onboarding_file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto stored = json::parse(text);
    ASSERT_TRUE(stored && stored->is_object()) << "onboarding.json: " << text;
    EXPECT_EQ(field(*stored, "completed"), "true");
    EXPECT_EQ(field(*stored, "roles"), R"(["writer"])");
    EXPECT_EQ(field(*stored, "tipsEnabled"), "true");
  }

  // Copies from the drawer's More actions menu count towards the copy tip, which shows at the third.
  create_record("e2e-onboarding-copy", "Copy tip flow text");
  EXPECT_EQ(page(R"JS(
    const r = await until(() => row('history', 'e2e-onboarding-copy'));
    if (!r) return 'the record is not in the list';
    press(r);
    if (!await until(() => selected(row('history', 'e2e-onboarding-copy')))) return 'the click did not select';
    key(panel('history').querySelector('[role=listbox]'), 'Enter');
    return await until(() => button(document.querySelector('.ant-drawer-open'), 'More actions')) ? 'ok' : 'Enter opened no drawer';
  )JS"), R"("ok")");
  // Copies the opened record once through the drawer's menu. The notice of the copy before has to
  // be closed first, as its text is the same and would end the wait before this copy is done. The
  // menu is waited for to close, so that the next call does not find the old one. It needs the
  // drawer open, which the script above has seen to.
  const auto copy_once = [&] {
    return page(R"JS(
      const drawer = document.querySelector('.ant-drawer-open');
      const notice = () => drawer.querySelector('.drawer-notice')?.textContent ?? '';
      // The last copy's notice closed first, so this copy's own is seen.
      button(drawer.querySelector('.drawer-notice'), 'Dismiss')?.click();
      if (!await until(() => !notice().includes('Text copied'), 3000)) return 'the last copy notice stayed';
      button(drawer, 'More actions').click();
      const item = await until(() => [...document.querySelectorAll('.ant-dropdown:not(.ant-dropdown-hidden) [role=menuitem]')]
        .find((i) => i.textContent === 'Copy text'));
      if (!item) return 'the menu has no Copy text';
      item.click();
      if (!await until(() => notice().includes('Text copied'))) return `after the copy: ${notice()}`;
      await until(() => !document.querySelector('.ant-dropdown:not(.ant-dropdown-hidden) [role=menuitem]'), 3000);
      return 'ok';
    )JS");
  };
  // The count as the application keeps it, once the copy's note has reached it.
  const auto counted = [&](int wanted) {
    // Asks up to 100 times with 50 ms in between, about five seconds, since the count is raised
    // after the copy and not by it. The last value seen is returned also when the time is over, so
    // a failed comparison shows how far the count came.
    std::string count;
    for (int i = 0; i < 100; ++i) {
      count = field(preferences(), "copyCount");
      if (count == std::to_string(wanted)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return count;
  };
  // Two copies, each counted before the next is made. Made in a quick row, they would leave open
  // which of them was not counted.
  for (int copies = 1; copies <= 2; ++copies) {
    ASSERT_EQ(copy_once(), R"("ok")") << "copy " << copies;
    EXPECT_EQ(counted(copies), std::to_string(copies));
  }
  // Two counted; once the page has had a moment to take that answer, still no tip.
  page(testing::kSettleForScreenshot);
  EXPECT_EQ(page(kIntroductionPage + "return copyTip() ? 'the copy tip shows after two copies' : 'ok';"), R"("ok")");
  // The third copy reaches the number at which the tip appears; the step before showed that two
  // are not enough.
  ASSERT_EQ(copy_once(), R"("ok")") << "copy 3";
  EXPECT_EQ(counted(3), "3");
  // Returns the text of the tip itself, so the comparison outside covers the whole sentence. Its
  // heading is looked for under two class names, and the whole tip is taken when neither is there.
  EXPECT_EQ(page(kIntroductionPage + R"JS(
    const tip = await until(() => copyTip(), 10000);
    if (!tip) return 'no copy tip after three copies';
    const text = tip.querySelector('.ant-alert-title, .ant-alert-message')?.textContent ?? tip.textContent;
    return text;
  )JS"), R"("Tip: you copy records often. Each record’s More menu copies its text or image, and the pasted-content shortcut keeps what you copy in other applications.")");
  // The drawer covers the window; closed, it leaves the tip in sight.
  EXPECT_EQ(page(R"JS(
    button(document.querySelector('.ant-drawer-open'), 'Close')?.click();
    return await until(() => !document.querySelector('.ant-drawer-open')) ? 'ok' : 'the drawer stayed open';
  )JS"), R"("ok")");
  screenshot("onboarding-copy-tip");
  // `elementFromPoint` gives the topmost element at the tip's middle. It has to be the tip or
  // something inside it, so a tip that is in the page but lies under a drawer or a mask is
  // reported with the class of what covers it.
  EXPECT_EQ(page(kIntroductionPage + R"JS(
    const tip = copyTip();
    if (!tip) return 'the copy tip went with the drawer';
    // Seen, not only there: nothing covers its middle once the drawer has slid away.
    const r = tip.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return tip.contains(top) ? 'ok' : `the tip is covered by ${top?.className}`;
  )JS"), R"("ok")");
  EXPECT_EQ(page(kIntroductionPage + R"JS(
    const got = button(copyTip(), 'Got it');
    if (!got) return 'the tip has no Got it';
    got.click();
    return await until(() => !copyTip(), 10000) ? 'ok' : 'Got it left the tip';
  )JS"), R"("ok")");
  // The store has the tip on the list of the dismissed ones, and the count stays at 3, so
  // dismissing does not begin the counting anew.
  const json::Value dismissed = preferences();
  EXPECT_EQ(field(dismissed, "dismissedTips"), R"(["copy"])");
  EXPECT_EQ(field(dismissed, "copyCount"), "3");

  // Dismissed for good: another copy and a new page bring it back neither.
  EXPECT_EQ(page(R"JS(
    const r = await until(() => row('history', 'e2e-onboarding-copy'));
    press(r);
    key(panel('history').querySelector('[role=listbox]'), 'Enter');
    return await until(() => button(document.querySelector('.ant-drawer-open'), 'More actions')) ? 'ok' : 'Enter opened no drawer';
  )JS"), R"("ok")");
  // A fourth copy after the dismissal: the count stays at 3 and does not become 4.
  ASSERT_EQ(copy_once(), R"("ok")") << "copy 4";
  EXPECT_EQ(counted(3), "3");
  ASSERT_EQ(apply_settings("light", "en_US"), "");
  // The other tip serves as a control. Without it, a page that had not yet read the onboarding
  // state, or one with the tips switched off, would show no copy tip either and pass.
  EXPECT_EQ(page(kIntroductionPage + R"JS(
    // The organise tip shows once the page has read the onboarding state.
    if (!await until(() => document.querySelector('[data-tip="organize"]'), 10000)) return 'the page shows no tips at all';
    return copyTip() ? 'the dismissed copy tip is back' : 'ok';
  )JS"), R"("ok")");

  // About: the version, and the check of a build without an update service says it is unavailable.
  EXPECT_EQ(page(R"JS(
    button(document, 'Settings')?.click();
    const item = await until(() => [...document.querySelectorAll('.ant-modal .settings-panel nav [role=menuitem]')]
      .find((i) => i.textContent === 'About'), 15000);
    if (!item) return 'the settings have no About group';
    item.click();
    const about = await until(() => document.querySelector('.ant-modal section.about-section'), 10000);
    if (!about) return 'the About group did not show';
    if (!await until(() => /^Version \d/.test(about.querySelector('.about-version')?.textContent ?? '')))
      return `the version line: ${about.querySelector('.about-version')?.textContent}`;
    // The whole dialog, Save and Cancel with it, inside the window once it has grown to its size.
    await until(() => !document.querySelector('.ant-modal[class*="ant-zoom"]'), 5000);
    const box = about.closest('.ant-modal').getBoundingClientRect();
    if (box.top < 0 || box.bottom > innerHeight) return `the settings dialog spans ${box.top}–${box.bottom} of ${innerHeight}`;
    const check = button(about, 'Check for updates');
    if (!check) return 'no Check for updates';
    check.click();
    const line = await until(() => about.querySelector('.about-outcome [role=alert]'), 15000);
    return line ? line.textContent : `after the check: ${about.querySelector('.about-outcome')?.textContent}`;
  )JS"), R"("Updates cannot be checked now: the update service is unavailable.")");
  screenshot("settings-about-update-unavailable");
  // Leaves the window without the dialog. The onboarding record is put right afterwards by the
  // destructor of `returning`, which also starts the application again.
  EXPECT_EQ(page(R"JS(
    document.querySelector('.ant-modal .settings-panel')?.closest('.ant-modal-wrap')?.querySelector('.ant-modal-close')?.click();
    return await until(() => !document.querySelector('.ant-modal .settings-panel'), 3000) ? 'ok' : 'the settings stayed open';
  )JS"), R"("ok")");
}

// A plain TEST without the fixture, because it needs an application of its own, a copy with other
// pins beside it. It still uses the shared display, the helpers of the page scripts and the same
// way to apply a look.
TEST(PrivacyModelWindowFlow, PreparedFromTheLoopbackServerToReadyAndTried) {
  namespace fs = std::filesystem;
  const auto& display = testing::shared_x_display();
  ASSERT_EQ(display.error, "");
  // Declared before the server and the bridge, which use folders inside it. Objects are destroyed
  // in the reverse order, so both have ended when the scratch folder goes.
  testing::ScratchDir scratch;
  const std::string publisher = "tovaline-test";
  // The default tokens with one address added, so the small test model has a token for an address
  // and can find one when it is tried at the end.
  auto tokens = testing::default_privacy_test_tokens();
  tokens.push_back({"jordan.ellery@example.com", 1, 100});
  testing::PrivacyTestModelOptions options;
  options.tokens = tokens;
  // The tree under `served` is what the server hands out, so these folders stand for the parts of
  // the download's address: publisher, model, revision and variant. A part that differs from what
  // the application asks for would end the download with a missing file.
  const fs::path served = scratch.path() / "served" / publisher / "morwenda-guard" / "resolve" /
                          std::string(testing::kPrivacyTestRevision) / "int8";
  const auto model = testing::write_privacy_test_model(served, options);
  std::string error;
  auto server = testing::LoopbackHttpsServer::start(scratch.path() / "served", scratch.path() / "certificates", error);
  ASSERT_TRUE(server) << error;
  testing::PrivacyTestPins pins;
  // Both sources point to the same server, so the download reaches it whichever of the two the
  // settings select. The CA file lets the application accept the certificate of this server, which
  // no public authority has signed.
  pins.hub = server->origin();
  pins.mirror = server->origin();
  pins.publisher = publisher;
  pins.ca_file = server->ca_file().string();
  const auto install = testing::install_privacy_test_executable(scratch.path() / "app", model, pins);
  // The copy shows its windows through the GUI module beside it, as the build's executable does.
  const fs::path gui = fs::path(TOVALINE_EXE).parent_path() / "libtovaline_gui.so";
  // An older copy of the module is replaced, so the flow runs with the one from the current build.
  // The module is looked up beside the copied executable.
  fs::copy_file(gui, install.folder / gui.filename(), fs::copy_options::overwrite_existing);

  // The copy instead of the build's executable, so that it reads the pins beside itself.
  BridgeSession bridge(testing::window_env(scratch.path() / "root", display.name), {"bridge", "--gui"},
                       {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", install.executable.string()});
  // A counter for this bridge alone, as the one of the fixture belongs to the other process.
  int id = 0;
  // The same two means that the fixture has, bound to this bridge. They hold references to `id`
  // and `bridge`, so they may not be used after these are gone.
  const testing::WindowCalls calls{
      [&](const std::string& name, const json::Value& args) { return testing::bridge_answer(bridge.call(++id, name, args)); },
      [&](const std::string& body) {
        return testing::bridge_answer(bridge.send(testing::page_request(++id, kMainWindowPrelude + body)));
      }};
  ASSERT_EQ(calls.page("return await until(() => document.querySelector('.app-frame'), 20000) !== null;"), "true");
  ASSERT_EQ(testing::apply_look(calls, "light", "en_US", "tab('history')"), "");
  // The model switched on in the privacy settings, which the try reads as they are edited.
  auto loaded = json::parse(calls.command("load_settings", json::Value(json::Object{})));
  ASSERT_TRUE(loaded && loaded->is_object() && loaded->get("privacy_management"));
  // The settings record and its privacy part are copied, changed and joined again, so that the
  // other settings are saved with the values they had.
  json::Object record = loaded->as_object();
  json::Object privacy = loaded->get("privacy_management")->as_object();
  privacy.set("model_enabled", json::Value(true));
  record.set("privacy_management", json::Value(std::move(privacy)));
  // A successful save answers null, which arrives as the text null. The comparison is stricter
  // than a look for the word error.
  ASSERT_EQ(calls.command("save_settings", json::Value(json::Object{{"settingsData", json::Value(std::move(record))}})), "null");

  // The first phase has to be "Not installed", which shows that the scratch home has no model and
  // the download really takes place. The phase is read anew in each try for up to a minute. At the
  // end the two halves of a text like "5 MB of 5 MB" must be equal, and no failure may be shown.
  EXPECT_EQ(calls.page(R"JS(
    button(document, 'Settings')?.click();
    const item = await until(() => [...document.querySelectorAll('.ant-modal .settings-panel nav [role=menuitem]')]
      .find((i) => i.textContent === 'Privacy'), 15000);
    if (!item) return 'no Privacy group';
    item.click();
    const phase = () => document.querySelector('.ant-modal .privacy-model-phase')?.textContent ?? null;
    if (await until(() => phase(), 15000) !== 'Not installed') return `before: ${phase()}`;
    const prepare = await until(() => document.querySelector('.ant-modal .privacy-model-prepare'));
    prepare.click();
    const seen = new Set();
    const ready = await until(() => {
      seen.add(phase());
      return phase() === 'Ready';
    }, 60000);
    if (!ready) return `after: ${phase()} ${document.querySelector('.ant-modal .privacy-model-error')?.textContent ?? ''}`;
    const bytes = document.querySelector('.ant-modal .privacy-model-bytes')?.textContent ?? '';
    const [done, total] = bytes.split(' of ');
    if (!done || done !== total) return `bytes: ${bytes}`;
    if (document.querySelector('.ant-modal .privacy-model-error')) return 'a failure is shown';
    return 'ok';
  )JS"), R"("ok")");
  calls.page(testing::kSettleForScreenshot);
  EXPECT_EQ(testing::shoot_screen(display.name, scratch.path(), "settings-privacy-model-ready"), "");
  // All three files came from the server.
  std::vector<std::string> fetched;
  // Of each request just the last part of the path is kept, so the files can be compared by name.
  // The list may hold more than the model's files and may hold a name twice.
  for (const auto& request : server->requests()) fetched.push_back(fs::path(request.path).filename().string());
  for (const auto& file : model.files)
    EXPECT_NE(std::find(fetched.begin(), fetched.end(), file.name), fetched.end()) << file.name;

  // The try runs on the sample sentence of the application and may end in a success or a failure;
  // either ends the wait, and its text is compared outside. The expected sentence names the kind
  // of what was found, so an answer that merely says that the model works would not be enough.
  EXPECT_EQ(calls.page(R"JS(
    const section = document.querySelector('.ant-modal section.privacy-model');
    section.querySelector('.privacy-model-test-button').click();
    const outcome = await until(() => section.querySelector('.privacy-model-test-ok, .privacy-model-test-failed'), 60000);
    outcome?.scrollIntoView({ block: 'center' });
    return outcome?.textContent ?? 'no outcome';
  )JS"), R"("The model works; it found: e-mail address")");
  // Lets the page settle after the scrolling, for the picture with the outcome in view.
  calls.page(testing::kSettleForScreenshot);
  EXPECT_EQ(testing::shoot_screen(display.name, scratch.path(), "settings-privacy-model-tried"), "");
}

}  // namespace
}  // namespace tova

