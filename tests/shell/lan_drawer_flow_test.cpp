// The LAN sync drawer end to end, against a second device: inside the private LAN of
// tests/support/lan_netns.sh (namespaces a and b, each joined by a veth pair to one bridge, so
// multicast DNS finds the other side), `tovaline bridge --gui` in a shows the main window under
// Xvfb and a headless `tovaline bridge` in b, with a home of its own, plays the person at the other
// computer. The window is driven through `eval` with DOM events and read back from the DOM; the
// other device is driven and read through its commands.
//
// It runs only inside the rig: CTest's lan_drawer_flow entry starts this program there, filtered
// to this suite; the program's ordinary run leaves it out.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/bridge_session.h"
#include "support/image_fixtures.h"
#include "support/scratch.h"
#include "support/window_flow.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using testing::BridgeSession;

// An X server for the rig. Its number is picked away from the low ones other tests' servers take:
// inside the rig's own PID namespace an X server cannot tell a running server's lock from a stale
// one, and would take over its number.
struct RigDisplay {
  std::string name;
  std::string error;
  pid_t server = -1;
};

RigDisplay start_rig_display() {
  std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int number = 500 + static_cast<int>(pick() % 400);
    const std::string socket = fmt::format("/tmp/.X11-unix/X{}", number);
    if (fs::exists(fmt::format("/tmp/.X{}-lock", number)) || fs::exists(socket)) continue;
    const pid_t pid = fork();
    if (pid < 0) return {"", "fork failed", -1};
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const std::string display = fmt::format(":{}", number);
      execlp("Xvfb", "Xvfb", display.c_str(), "-noreset", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return {"", "Xvfb ended at once (scripts/setup.sh installs it)", -1};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fs::exists(socket)) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      return {"", "Xvfb did not open its socket", -1};
    }
    return {fmt::format(":{}", number), "", pid};
  }
  return {"", "no free X display number", -1};
}

// Page helpers; they run in the test's own script world (the page's DOM, none of its globals).
const std::string kDrawerPrelude = testing::page_waits(20000) + R"JS(
const press = (el) => {
  const r = el.getBoundingClientRect();
  const init = { bubbles: true, cancelable: true, button: 0, clientX: r.left + 4, clientY: r.top + r.height / 2 };
  for (const type of ['mousedown', 'mouseup', 'click']) el.dispatchEvent(new MouseEvent(type, init));
};
const drawer = () => document.querySelector('.lan-drawer-body');
const section = (name) => drawer()?.querySelector(`[data-section="${name}"]`) ?? null;
const opener = () => document.querySelector('button [data-lan-state]')?.closest('button') ?? null;
const roomState = () => opener()?.querySelector('[data-lan-state]')?.dataset.lanState ?? null;
// An enabled button in `root` by its accessible name: its label or its text.
const button = (root, label) => [...(root?.querySelectorAll('button') ?? [])].find(
  (b) => !b.disabled && (b.getAttribute('aria-label') === label || b.textContent.trim() === label)) ?? null;
// Types `text` into a React-controlled field as a person does: the value, then its input event.
const type = (field, text) => {
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, text);
  field.dispatchEvent(new Event('input', { bubbles: true }));
};
const names = (root) => [...(root?.querySelectorAll('li') ?? [])].map((li) => li.textContent.trim());
)JS";

// A member of an object, or null.
const json::Value* member(const json::Value* v, std::string_view key) {
  return v && v->is_object() ? v->get(key) : nullptr;
}
std::string text_of(const json::Value* v) { return v && v->is_string() ? v->as_string() : ""; }

class LanDrawerFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* rig = std::getenv("LAN_RIG_ROOT");
    const char* script = std::getenv("LAN_RIG_SCRIPT");
    if (!rig || !script) return;
    in_rig_ = true;
    rig_script_ = script;
    display_ = start_rig_display();
    if (!display_.error.empty()) {
      setup_error_ = "Xvfb: " + display_.error;
      return;
    }
    auto env = testing::window_env(fs::path(rig) / "window", display_.name);
    // GTK's accessibility bridge would start a bus of its own that outlives the run.
    env["NO_AT_BRIDGE"] = "1";
    window_ = std::make_unique<BridgeSession>(env, std::vector<std::string>{"bridge", "--gui"},
                                              std::vector<std::string>{"/bin/bash", rig_script_, "exec", "a/window", "--"});
    // The other device shows no window: it needs no display (and takes no global shortcuts there).
    auto headless = env;
    headless.erase("DISPLAY");
    other_ = std::make_unique<BridgeSession>(headless, std::vector<std::string>{"bridge"},
                                             std::vector<std::string>{"/bin/bash", rig_script_, "exec", "b/other", "--"});
    if (page("return await until(() => document.querySelector('.app-frame'), 30000) !== null;") != "true") {
      setup_error_ = "the main window's page did not boot";
      return;
    }
    setup_error_ = testing::apply_look({window_command, page}, "light", "en_US", "true");
  }
  static void TearDownTestSuite() {
    window_.reset();
    other_.reset();
    if (display_.server > 0) {
      kill(display_.server, SIGTERM);
      waitpid(display_.server, nullptr, 0);
    }
  }
  void SetUp() override {
    if (!in_rig_) GTEST_SKIP() << "runs inside the LAN rig: ctest -R lan_drawer_flow";
    ASSERT_EQ(setup_error_, "") << setup_error_;
  }

  // A command of the window's application, and of the other device.
  static std::string window_command(const std::string& name, const json::Value& args) {
    return testing::bridge_answer(window_->call(++id_, name, args));
  }
  static std::string other_command(const std::string& name, const json::Value& args = testing::object()) {
    return testing::bridge_answer(other_->call(++id_, name, args));
  }
  // Runs `body` (an async function's body, after the drawer helpers) in the main window.
  static std::string page(const std::string& body) {
    return testing::bridge_answer(window_->send(testing::page_request(++id_, kDrawerPrelude + body)));
  }
  // Calls `name` on the other device until `holds` accepts its answer or `seconds` pass: the last
  // answer, parsed (null when it was an error), and whether it held.
  static std::pair<json::Value, bool> other_until(const std::string& name, const json::Value& args,
                                                  const std::function<bool(const json::Value&)>& holds,
                                                  int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    json::Value last;
    for (;;) {
      auto parsed = json::parse(other_command(name, args));
      last = parsed ? *parsed : json::Value();
      if (parsed && holds(last)) return {last, true};
      if (std::chrono::steady_clock::now() > end) return {last, false};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // One tools/call on the window's automation endpoint, made from inside its namespace by curl as
  // an outside AI client makes it, with the bearer token of the client configuration: the
  // endpoint's JSON-RPC answer, or "error: " and why. The endpoint starts a moment after AI access
  // is switched on, so a refused connection is tried again for a while.
  static std::string mcp_tool_call(const std::string& tool, const json::Value& arguments) {
    auto config = json::parse(window_command("get_device_transfer_ai_config", testing::object()));
    if (!config) return "error: no client configuration";
    const json::Value* server = member(member(&*config, "mcpServers"), "tovaline");
    const std::string url = text_of(member(server, "url"));
    const std::string authorization = text_of(member(member(server, "headers"), "Authorization"));
    if (url.empty() || authorization.empty()) return "error: client configuration " + json::to_compact(*config);
    const fs::path body = fs::path(std::getenv("LAN_RIG_ROOT")) / "mcp-call.json";
    {
      std::ofstream out(body, std::ios::binary);
      out << json::to_compact(testing::object(
          {{"jsonrpc", json::Value("2.0")},
           {"id", json::Value(++id_)},
           {"method", json::Value("tools/call")},
           {"params", testing::object({{"name", json::Value(tool)}, {"arguments", arguments}})}}));
    }
    const std::string command = fmt::format(
        "/bin/bash '{}' exec a/client -- curl -sS --fail --max-time 30 --retry 20 --retry-connrefused --retry-delay 1"
        " -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' -H '{}'"
        " --data-binary @'{}' '{}' 2>&1",
        rig_script_, "Authorization: " + authorization, body.string(), url);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "error: curl did not start";
    std::string answer;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) answer.append(chunk, n);
    const int status = pclose(pipe);
    return status == 0 ? answer : fmt::format("error: curl ended with {}: {}", status, answer);
  }

  // The whole screen as `name`.png in the rig's folder and in /tmp/ui-shots/, the drawer's
  // section `shown` (when one is named) scrolled into view.
  static void screenshot(const std::string& name, const std::string& shown = "") {
    if (!shown.empty()) page(fmt::format("section('{}')?.scrollIntoView({{ block: 'start' }}); return null;", shown));
    page(testing::kSettleForScreenshot);
    ASSERT_EQ(testing::shoot_screen(display_.name, fs::path(std::getenv("LAN_RIG_ROOT")), name), "");
  }

  static inline bool in_rig_ = false;
  static inline std::string rig_script_;
  static inline std::string setup_error_;
  static inline RigDisplay display_;
  static inline std::unique_ptr<BridgeSession> window_;
  static inline std::unique_ptr<BridgeSession> other_;
  static inline int id_ = 0;
};

// The first entry of the array `list` that `pick` accepts, or null.
const json::Value* first_of(const json::Value* list, const std::function<bool(const json::Value&)>& pick) {
  if (!list || !list->is_array()) return nullptr;
  for (const auto& item : list->as_array())
    if (pick(item)) return &item;
  return nullptr;
}

// The person at the window switches LAN networking on and names the device, finds the other
// computer, invites it and confirms the code both screens show; the room lists both. Live text goes
// both ways; a file dropped on the drawer lands in the other's history and one sent back lands in
// the window's, with the copy notice; a record made there is synced into the window's list with the
// received mark, and an image made there without text gets its text here; the device-transfer section saves the chosen recipients and, with realtime text
// off, live text goes only when asked; the room reads the same in the dark theme and in Chinese; forgetting the other
// device re-keys the room and it drops out; a room ended from outside reaches the title bar. An
// outside AI client's fill_text shows in the section and fills the live-text panel, from which the
// person edits and sends it to the other device.
TEST_F(LanDrawerFlowTest, PairsSharesAndForgetsAnotherDevice) {
  ASSERT_EQ(other_command("rename_lan_device", testing::object({{"deviceName", json::Value("Desk B")}})), "null");
  auto other = json::parse(other_command("set_lan_sync_enabled", testing::object({{"enabled", json::Value(true)}})));
  ASSERT_TRUE(other && other->is_object());
  const std::string other_id = text_of(member(&*other, "deviceId"));
  ASSERT_EQ(other_id.size(), 32u);

  // The title-bar button opens the drawer; LAN networking is switched on there.
  ASSERT_EQ(page(R"JS(
    if (!await until(() => opener())) return 'no LAN sync button in the title bar';
    if (roomState() !== 'stopped') return `the button starts as ${roomState()}`;
    opener().click();
    const header = await until(() => drawer()?.querySelector('.lan-drawer-header'));
    if (!header) return 'the drawer did not open';
    const on = await until(() => {
      const s = header.querySelector('[role=switch]');
      return s && !s.disabled ? s : null;
    });
    if (!on) return 'no networking switch';
    if (on.getAttribute('aria-checked') === 'true') return 'LAN networking was on before it was switched on';
    if (!section('devices')?.textContent.includes('LAN networking is off')) return 'the devices list does not say networking is off';
    on.click();
    if (!await until(() => on.getAttribute('aria-checked') === 'true' &&
        header.querySelector('.lan-drawer-discovery')?.textContent === 'Ready'))
      return `after the switch: ${header.textContent}`;
    return 'ok';
  )JS"), R"("ok")");

  // This device's name: too long is refused before anything is sent, then a good one is saved
  // and reaches the other device.
  ASSERT_EQ(page(R"JS(
    const field = drawer().querySelector('.lan-drawer-name input');
    const save = () => [...drawer().querySelectorAll('.lan-drawer-name button')].find((b) => b.textContent === 'Save name');
    type(field, 'x'.repeat(65));
    if (!await until(() => field.getAttribute('aria-invalid') === 'true')) return 'a name of 65 characters is not marked';
    if (!drawer().querySelector('.lan-drawer-name').textContent.includes('at most 64 characters')) return 'no rule shown';
    if (!save()?.disabled) return 'a name of 65 characters can be saved';
    type(field, 'Desk A');
    if (!await until(() => save() && !save().disabled)) return 'the good name cannot be saved';
    press(save());
    return await until(() => drawer().querySelector('.lan-drawer-header')?.textContent.includes('Name saved.'))
      ? 'ok' : 'the name was not saved';
  )JS"), R"("ok")");
  auto [renamed, heard] = other_until("get_lan_discovery_status", testing::object(), [](const json::Value& v) {
    return first_of(member(&v, "devices"), [](const json::Value& d) { return text_of(member(&d, "name")) == "Desk A"; });
  });
  ASSERT_TRUE(heard) << "the other device never lists the window's device by its new name: " << json::to_compact(renamed);

  // The other device is listed, online and free; the person invites it.
  ASSERT_EQ(page(R"JS(
    const entry = await until(() => [...(section('devices')?.querySelectorAll('.lan-device-list li') ?? [])]
      .find((li) => li.querySelector('.lan-device-name')?.textContent === 'Desk B'));
    if (!entry) return `the devices list: ${section('devices')?.textContent}`;
    const meta = entry.querySelector('.lan-device-meta').textContent;
    if (!meta.includes('Online') || !meta.includes('Can be invited')) return `Desk B is listed as ${meta}`;
    const invite = button(entry, 'Invite “Desk B”');
    if (!invite) return 'no invite button';
    press(invite);
    return 'ok';
  )JS"), R"("ok")");

  // Both screens show the same code: the other device reads it from its own state.
  auto incoming = [](const json::Value& v) {
    return first_of(member(&v, "invitations"), [](const json::Value& e) {
      return text_of(member(&e, "direction")) == "incoming" && text_of(member(&e, "phase")) == "pending" &&
             text_of(member(&e, "pairingCode")).size() == 6;
    });
  };
  auto [offer_status, offered] = other_until("get_lan_discovery_status", testing::object(),
                                             [&](const json::Value& v) { return incoming(v) != nullptr; });
  ASSERT_TRUE(offered) << json::to_compact(offer_status);
  const json::Value offer = *incoming(offer_status);
  const std::string code = text_of(member(&offer, "pairingCode"));
  EXPECT_EQ(text_of(member(&offer, "deviceName")), "Desk A");
  ASSERT_EQ(page(fmt::format(R"JS(
    const card = await until(() => section('pairing')?.querySelector('li[aria-label="This device invites “Desk B” into its room"]'));
    if (!card) return `the pairing list: ${{section('pairing')?.textContent}}`;
    const shown = await until(() => card.querySelector('.lan-pairing-code'));
    if (!shown) return `no code on the invitation: ${{card.textContent}}`;
    const digits = [...shown.querySelectorAll('.lan-pairing-code-group')].map((g) => g.textContent).join('');
    const spoken = shown.getAttribute('aria-label') ?? '';
    if (digits !== '{0}' || !spoken.startsWith('Pairing code') || spoken.replace(/\D/g, '') !== '{0}')
      return `the window shows ${{digits}} (${{spoken}})`;
    if (!card.textContent.includes('Check that the screen of “Desk B” shows the same code')) return 'no request to compare';
    if (!card.querySelector('[role=timer]')?.textContent.includes('Ends in')) return 'no countdown';
    return 'ok';
  )JS", code)), R"("ok")");
  screenshot("lan-flow-pairing-code", "pairing");

  auto other_sync = json::parse(other_command("get_lan_sync_status"));
  ASSERT_TRUE(other_sync);
  const std::string accepted = other_command(
      "answer_lan_invitation", testing::object({{"id", *member(&offer, "id")},
                                                {"accept", json::Value(true)},
                                                {"pairingCode", json::Value(code)},
                                                {"revision", *member(&offer, "revision")},
                                                {"localSending", *member(member(&*other_sync, "scope"), "selection")}}));
  ASSERT_EQ(accepted.rfind("error", 0), std::string::npos) << accepted;
  ASSERT_EQ(page(R"JS(
    const card = section('pairing')?.querySelector('li[aria-label="This device invites “Desk B” into its room"]');
    const confirm = await until(() => button(card, 'Confirm that the code of “Desk B” matches'));
    if (!confirm) return `no confirm button: ${card?.textContent}`;
    press(confirm);
    return 'ok';
  )JS"), R"("ok")");
  auto [joined, connected] = other_until("get_lan_sync_status", testing::object(), [](const json::Value& v) {
    return text_of(member(&v, "state")) == "connected";
  });
  ASSERT_TRUE(connected) << json::to_compact(joined);
  const std::string other_peer = text_of(member(&joined, "localPeerId"));

  // The room shows both members, the host marked as this device; the button says hosting.
  ASSERT_EQ(page(R"JS(
    const members = () => names(section('room')?.querySelector('ul'));
    const both = await until(() => members().length === 2 && roomState() === 'hosting');
    if (!both) return `members ${JSON.stringify(members())}, button ${roomState()}`;
    const [host, other] = members();
    if (!host.startsWith('Desk A') || !host.includes('host') || !host.includes('this device')) return `first member: ${host}`;
    return other === 'Desk B' ? 'ok' : `second member: ${other}`;
  )JS"), R"("ok")");
  screenshot("lan-flow-room", "room");

  // Live text both ways: typed in the drawer, it reaches the other device as it is typed; the
  // other device's text shows in the drawer with its source and can be copied.
  const std::string window_peer = text_of(member(&joined, "coordinatorPeerId"));
  ASSERT_EQ(page(R"JS(
    const live = section('live');
    const box = await until(() => live?.querySelector('textarea[aria-label="Live text to send"]'));
    if (!box) return `the live-text panel: ${live?.textContent}`;
    const chosen = [...live.querySelectorAll('[role=group][aria-label="Send to"] label')].map((l) => [l.textContent, l.querySelector('input')?.checked]);
    if (JSON.stringify(chosen) !== '[["Desk B",true]]') return `sent to ${JSON.stringify(chosen)}`;
    box.focus();
    type(box, 'Notes from');
    type(box, 'Notes from the window');
    return await until(() => live.querySelector('.lan-live-state')?.textContent === 'Sent to 1 device')
      ? 'ok' : `after typing: ${live.querySelector('.lan-live-state')?.textContent}`;
  )JS"), R"("ok")");
  const json::Value other_self = testing::object({{"localPeerId", json::Value(other_peer)}});
  auto [typed, reached] = other_until("get_lan_live_text", other_self, [](const json::Value& v) {
    return text_of(member(&v, "text")) == "Notes from the window";
  });
  ASSERT_TRUE(reached) << json::to_compact(typed);
  EXPECT_EQ(text_of(member(&typed, "sourceName")), "Desk A");
  EXPECT_EQ(text_of(member(&typed, "sourcePeerId")), window_peer);

  const std::string replied = other_command(
      "update_lan_live_text", testing::object({{"localPeerId", json::Value(other_peer)},
                                               {"text", json::Value("Reply from Desk B")},
                                               {"targets", json::Value(json::Array{json::Value(window_peer)})},
                                               {"revision", json::Value(1)},
                                               {"manual", json::Value(true)}}));
  ASSERT_EQ(replied, "null");
  ASSERT_EQ(page(R"JS(
    const live = section('live');
    const text = await until(() => live.querySelector('.lan-live-received-text')?.textContent === 'Reply from Desk B');
    if (!text) return `received: ${live.querySelector('.lan-live-received')?.textContent}`;
    if (!live.querySelector('.lan-live-received-meta').textContent.startsWith('From Desk B · ')) return 'no source shown';
    const copy = button(live, 'Copy the received text');
    if (!copy) return 'no copy button';
    press(copy);
    return await until(() => live.querySelector('.lan-live-received-meta')?.textContent.includes('Copied to the clipboard.'))
      ? 'ok' : 'the copy was not confirmed';
  )JS"), R"("ok")");
  screenshot("lan-flow-live-text", "live");

  // Device transfer in the room: the recipients that AI tools send to when they name no device
  // start as all connected devices; "Chosen devices" saves the other device, and the window's own
  // reading of them says so. With "Realtime text" switched off the live-text panel says so and
  // the text goes when the person asks; switched on again, the panel sends as it is typed.
  ASSERT_EQ(page(R"JS(
    const transfer = section('device-transfer');
    const recipients = await until(() => transfer?.querySelector('[data-testid="device-transfer-recipients"]'));
    if (!recipients) return `the device-transfer section: ${transfer?.textContent}`;
    const mode = (label) => [...recipients.querySelectorAll('label.ant-radio-wrapper')].find((l) => l.textContent === label);
    if (!mode('All connected devices')?.classList.contains('ant-radio-wrapper-checked')) return 'the recipients do not start as all connected devices';
    mode('Chosen devices').querySelector('input').click();
    const state = () => recipients.querySelector('[data-testid="device-transfer-state"]')?.textContent;
    if (!await until(() => state() === 'Saved: sent to 1 chosen device')) return `after choosing: ${state()}`;
    const chosen = [...recipients.querySelectorAll('[role=group][aria-label="Send to"] label')].map((l) => [l.textContent, l.querySelector('input')?.checked]);
    return JSON.stringify(chosen) === '[["Desk B",true]]' ? 'ok' : `chosen ${JSON.stringify(chosen)}`;
  )JS"), R"("ok")");
  auto saved = json::parse(window_command("get_device_transfer_targets", testing::object({{"localPeerId", json::Value(window_peer)}})));
  ASSERT_TRUE(saved && saved->is_object());
  const json::Value* saved_target = member(&*saved, "target");
  EXPECT_EQ(text_of(member(saved_target, "mode")), "selected") << json::to_compact(*saved);
  const json::Value* device_ids = member(saved_target, "deviceIds");
  EXPECT_TRUE(device_ids && device_ids->is_array() && device_ids->as_array().size() == 1 &&
              text_of(&device_ids->as_array()[0]) == other_peer)
      << json::to_compact(*saved);
  screenshot("lan-flow-device-transfer", "device-transfer");
  // Each switch of "Realtime text" in the section, by the state it reaches; null once there.
  const std::string switch_realtime = R"JS(
    const toggle = section('device-transfer')?.querySelector('[data-testid="device-transfer-realtime"]');
    const switchRealtime = async (on) => {
      if (!toggle) return 'no realtime switch';
      toggle.click();
      return await until(() => toggle.getAttribute('aria-checked') === String(on) && !toggle.classList.contains('ant-switch-loading'))
        ? null : `realtime text did not switch ${on ? 'on' : 'off'}`;
    };
    const live = section('live');
    const box = live?.querySelector('textarea[aria-label="Live text to send"]');
  )JS";
  ASSERT_EQ(page(switch_realtime + R"JS(
    const problem = await switchRealtime(false);
    if (problem) return problem;
    if (!await until(() => live.querySelector('[data-testid="live-text-manual"]'))) return 'the live-text panel does not say realtime text is off';
    box.focus();
    type(box, 'Sent when asked');
    const send = button(live, 'Send now');
    if (!send) return 'no Send now button';
    press(send);
    return 'ok';
  )JS"), R"("ok")");
  auto [asked, sent_by_hand] = other_until("get_lan_live_text", other_self, [](const json::Value& v) {
    return text_of(member(&v, "text")) == "Sent when asked";
  });
  EXPECT_TRUE(sent_by_hand) << json::to_compact(asked);
  screenshot("lan-flow-live-text-by-hand", "live");
  ASSERT_EQ(page(switch_realtime + R"JS(
    const problem = await switchRealtime(true);
    if (problem) return problem;
    if (!await until(() => !live.querySelector('[data-testid="live-text-manual"]'))) return 'the panel still says realtime text is off';
    type(box, 'Sent as typed again');
    return 'ok';
  )JS"), R"("ok")");
  auto [typed_again, reached_again] = other_until("get_lan_live_text", other_self, [](const json::Value& v) {
    return text_of(member(&v, "text")) == "Sent as typed again";
  });
  EXPECT_TRUE(reached_again) << json::to_compact(typed_again);

  // An outside AI client fills the transfer editor through the endpoint, with realtime text off:
  // nothing reaches the other device, the section shows the text with its device by name as only
  // in the editor, and the live-text panel holds it with the device chosen. The person edits it
  // and sends it; the other device shows the edited text and the input is acknowledged.
  ASSERT_EQ(page(switch_realtime + "return await switchRealtime(false) ?? 'ok';"), R"("ok")");
  const std::string ai_enabled = window_command(
      "configure_device_transfer_ai", testing::object({{"enabled", json::Value(true)},
                                                       {"allowedFolders", json::Value(json::Array{})},
                                                       {"port", json::Value(19466)}}));
  ASSERT_EQ(ai_enabled.rfind("error", 0), std::string::npos) << ai_enabled;
  const std::string filled = mcp_tool_call(
      "fill_text", testing::object({{"requestId", json::Value("flow-fill-1")},
                                    {"text", json::Value("Draft from the assistant")}}));
  ASSERT_NE(filled.find(R"("status":"filled")"), std::string::npos) << filled;
  ASSERT_EQ(page(R"JS(
    const transfer = section('device-transfer');
    const card = await until(() => transfer?.querySelector('[data-testid="device-transfer-input"]'));
    if (!card) return `no AI-written input in the section: ${transfer?.textContent}`;
    const part = (id) => card.querySelector(`[data-testid="device-transfer-input-${id}"]`)?.textContent;
    const shown = [part('text'), part('devices'), part('state')];
    if (JSON.stringify(shown) !== '["Draft from the assistant","To: Desk B","In the editor only: not sent"]') return `shown: ${JSON.stringify(shown)}`;
    const live = section('live');
    const box = live.querySelector('textarea[aria-label="Live text to send"]');
    if (!await until(() => box.value === 'Draft from the assistant')) return `the editor holds ${box.value}`;
    const chosen = [...live.querySelectorAll('[role=group][aria-label="Send to"] label')].map((l) => [l.textContent, l.querySelector('input')?.checked]);
    if (JSON.stringify(chosen) !== '[["Desk B",true]]') return `the editor sends to ${JSON.stringify(chosen)}`;
    return live.querySelector('[data-testid="live-text-from-ai"]') ? 'ok' : 'the editor does not say an AI client wrote it';
  )JS"), R"("ok")");
  auto still = json::parse(other_command("get_lan_live_text", other_self));
  EXPECT_TRUE(still && text_of(member(&*still, "text")) == "Sent as typed again") << "fill_text sent with realtime text off";
  screenshot("lan-flow-ai-input", "device-transfer");
  screenshot("lan-flow-ai-input-editor", "live");
  ASSERT_EQ(page(R"JS(
    const live = section('live');
    const box = live.querySelector('textarea[aria-label="Live text to send"]');
    box.focus();
    type(box, 'Draft from the assistant, checked');
    const send = button(live, 'Send now');
    if (!send) return 'no Send now button';
    press(send);
    return await until(() => !section('device-transfer').querySelector('[data-testid="device-transfer-input"]'))
      ? 'ok' : 'the AI-written input stays after the person sent it';
  )JS"), R"("ok")");
  auto [edited, edited_reached] = other_until("get_lan_live_text", other_self, [](const json::Value& v) {
    return text_of(member(&v, "text")) == "Draft from the assistant, checked";
  });
  EXPECT_TRUE(edited_reached) << json::to_compact(edited);
  EXPECT_EQ(window_command("get_device_transfer_input", testing::object()), "null");
  // A second fill waits in the editor: the window loaded again in the dark theme and Chinese
  // reads it when its drawer opens.
  const std::string waiting = mcp_tool_call(
      "fill_text", testing::object({{"requestId", json::Value("flow-fill-2")},
                                    {"text", json::Value("A second draft")}}));
  ASSERT_NE(waiting.find(R"("status":"filled")"), std::string::npos) << waiting;

  // A file dropped on the drawer (file data with no path on disk, as a page's image is) is
  // streamed in, sent, and arrives in the other device's history; the window imports nothing.
  ASSERT_EQ(page(R"JS(
    const bytes = new Uint8Array(700000);
    for (let i = 0; i < bytes.length; i++) bytes[i] = i < 8 ? 'tovaline'.charCodeAt(i) : (i * 31 + 7) % 251;
    const data = new DataTransfer();
    data.items.add(new File([bytes], 'flow-drop.bin', { type: 'application/octet-stream' }));
    const zone = section('transfers');
    zone.scrollIntoView();
    const over = new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: data });
    zone.dispatchEvent(over);
    if (!over.defaultPrevented) return 'the drawer does not take the dragged file';
    zone.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: data }));
    const row = await until(() => [...zone.querySelectorAll('ul[aria-label="Sending"] > li')].find((li) => li.textContent.includes('flow-drop.bin')));
    if (!row) return `transfers: ${zone.textContent}`;
    if (!await until(() => row.textContent.includes('Delivered'), 30000)) return `the sent file: ${row.textContent}`;
    return [...document.querySelectorAll('.ant-modal')].some((m) => m.textContent.includes('Import files'))
      ? 'the window imported the dropped file too' : 'ok';
  )JS"), R"("ok")");
  screenshot("lan-flow-transfer", "transfers");
  auto named = [](const std::string& name) {
    return [name](const json::Value& v) {
      return first_of(member(&v, "items"), [&](const json::Value& item) { return text_of(member(&item, "filename")) == name; }) != nullptr;
    };
  };
  auto [files, landed] = other_until("query_active_path_references", testing::object(), named("flow-drop.bin"));
  ASSERT_TRUE(landed) << json::to_compact(files);
  const json::Value* arrived_file = first_of(member(&files, "items"), [](const json::Value& item) {
    return text_of(member(&item, "filename")) == "flow-drop.bin";
  });
  EXPECT_EQ(json::to_compact(*member(arrived_file, "size")), "700000");
  auto own_files = json::parse(window_command("query_active_path_references", testing::object()));
  ASSERT_TRUE(own_files);
  EXPECT_FALSE(named("flow-drop.bin")(*own_files)) << "the dropped file went into the window's own history";

  // A file from the other device (its request id a UUID, as every device's window makes them), with
  // the drawer closed: the receive setting switched on in the
  // drawer copies it, the window says so, and the Files list shows it without a reload.
  ASSERT_EQ(page(R"JS(
    const receive = section('receive');
    // A receive setting by its label, switched on; null once it is, else what went wrong.
    const switchOn = async (label) => {
      const setting = [...receive.querySelectorAll('[role=switch]')].find(
        (s) => document.getElementById(s.getAttribute('aria-labelledby'))?.textContent === label);
      if (!setting) return `no setting "${label}"`;
      if (setting.getAttribute('aria-checked') === 'true') return `"${label}" was on already`;
      setting.click();
      return await until(() => setting.getAttribute('aria-checked') === 'true' && !setting.classList.contains('ant-switch-loading'))
        ? null : `"${label}" did not switch on`;
    };
    for (const label of ['Copy received files to the clipboard', 'Synced images: copy their file paths to the clipboard']) {
      const problem = await switchOn(label);
      if (problem) return problem;
    }
    button(document.querySelector('.lan-drawer'), 'Close').click();
    if (!await until(() => !document.querySelector('.lan-drawer.ant-drawer-open'))) return 'the drawer did not close';
    document.querySelector('#browse-tab-history')?.click();
    const kinds = await until(() => document.querySelector('#browse-panel-history .history-kinds'));
    [...kinds.querySelectorAll('.ant-segmented-item')].find((i) => i.textContent === 'Files').click();
    return 'ok';
  )JS"), R"("ok")");
  auto loaded = json::parse(window_command("load_settings", testing::object()));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(json::to_compact(*member(&*loaded, "lan_transfer_copy_received_files")), "true");
  EXPECT_EQ(json::to_compact(*member(&*loaded, "lan_sync_copy_received_image_paths")), "true");
  const fs::path outbox = fs::path(std::getenv("LAN_RIG_ROOT")) / "homes" / "b" / "other" / "home" / "from-desk-b.txt";
  {
    std::ofstream out(outbox, std::ios::binary);
    out << "A file from Desk B\n";
  }
  const std::string from_other = other_command(
      "transfer_lan_path", testing::object({{"localPeerId", json::Value(other_peer)},
                                            {"path", json::Value(outbox.string())},
                                            {"targets", json::Value(json::Array{json::Value(window_peer)})},
                                            {"requestId", json::Value("0f0e0d0c-0b0a-4908-8706-050403020100")}}));
  ASSERT_EQ(from_other.rfind("error", 0), std::string::npos) << from_other;
  EXPECT_EQ(page(R"JS(
    const notice = await until(() => document.querySelector('.lan-received-notice'), 30000);
    if (!notice) return 'no notice of the received file';
    if (!notice.textContent.includes('Copied the received “from-desk-b.txt” to the clipboard')) return `the notice: ${notice.textContent}`;
    const row = await until(() => [...document.querySelectorAll('#browse-panel-history [data-record-id]')]
      .find((r) => r.offsetParent !== null && r.textContent.includes('from-desk-b.txt')));
    return row ? 'ok' : 'the received file is not in the Files list';
  )JS"), R"("ok")");
  screenshot("lan-flow-received-file");

  // An image record the other device makes is synced by the room: the Images list shows it
  // without a reload, with the received mark, and its image's path is copied as switched on.
  const fs::path images = fs::path(std::getenv("LAN_RIG_ROOT")) / "homes" / "b" / "other" / "home" / ".pelkaro" / "assets" / "images";
  fs::create_directories(images);
  {
    const auto png = image::fixtures::make_png({.width = 2, .height = 2, .color_type = 2, .rows = image::fixtures::Bytes(14, 0x5a)});
    std::ofstream out(images / "shot-desk-b.png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string made = other_command(
      "create_history_record",
      testing::object({{"record", testing::object({{"id", json::Value("flow-from-desk-b")},
                                                   {"timestamp", json::Value(now)},
                                                   {"result", json::Value("Recognised on Desk B")},
                                                   {"imagePath", json::Value((images / "shot-desk-b.png").string())}})}}));
  ASSERT_EQ(made.rfind("error", 0), std::string::npos) << made;
  EXPECT_EQ(page(R"JS(
    [...document.querySelectorAll('#browse-panel-history .history-kinds .ant-segmented-item')].find((i) => i.textContent === 'Images').click();
    const row = await until(() => [...document.querySelectorAll('#browse-panel-history [data-record-id]')]
      .find((r) => r.offsetParent !== null && r.textContent.includes('Recognised on Desk B')), 30000);
    if (!row) return 'the synced record is not in the Images list';
    if (!row.textContent.includes('Received')) return `the synced row has no received mark: ${row.textContent}`;
    return await until(() => document.querySelector('.lan-received-notice')?.textContent.includes('Copied 1 received file to the clipboard'))
      ? 'ok' : `the notice: ${document.querySelector('.lan-received-notice')?.textContent}`;
  )JS"), R"("ok")");
  screenshot("lan-flow-synced-record");

  // An image the other device made without text arrives and gets its text here, as a collected
  // one does (recognition of received images is on by default); the synced record that came with
  // its text keeps it.
  const fs::path words = images / "words-desk-b.png";
  const auto drawn = testing::run_process("/usr/bin/convert",
                                          {"-size", "900x160", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "56",
                                           "-fill", "black", "-annotate", "+20+84", "Parcel 58 delivered", words.string()},
                                          {});
  ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
  const std::string made_bare = other_command(
      "create_history_record",
      testing::object({{"record", testing::object({{"id", json::Value("flow-words-from-desk-b")},
                                                   {"timestamp", json::Value(now + 1000)},
                                                   {"result", json::Value("")},
                                                   {"imagePath", json::Value(words.string())}})}}));
  ASSERT_EQ(made_bare.rfind("error", 0), std::string::npos) << made_bare;
  EXPECT_EQ(page(R"JS(
    // Recognition may drop the spaces between words: texts are compared without them.
    const squeeze = (text) => text.replace(/\s+/g, '');
    const rows = () => [...document.querySelectorAll('#browse-panel-history [data-record-id]')].filter((r) => r.offsetParent !== null);
    const row = await until(() => rows().find((r) => squeeze(r.textContent).includes("Parcel58delivered")), 90000);
    if (!row) return `the received image got no text: ${rows().map((r) => r.textContent).join(' | ')}`;
    if (!row.textContent.includes('Received')) return `the recognised row has no received mark: ${row.textContent}`;
    return rows().some((r) => r.textContent.includes('Recognised on Desk B')) ? 'ok' : 'the record sent with its text lost it';
  )JS"), R"("ok")");
  screenshot("lan-flow-received-image-recognised");
  // The same room in the dark theme and in Chinese, after the window loaded again: the drawer
  // reads it afresh.
  ASSERT_EQ(testing::apply_look({window_command, page}, "dark", "zh_CN", "opener()"), "");
  ASSERT_EQ(page(R"JS(
    opener().click();
    const open = await until(() => document.querySelector('.lan-drawer.ant-drawer-open .ant-drawer-title'));
    if (open?.textContent !== '局域网同步') return `the drawer's title: ${open?.textContent}`;
    return await until(() => names(section('room')?.querySelector('ul')).length === 2)
      ? 'ok' : `members: ${names(section('room')?.querySelector('ul'))}`;
  )JS"), R"("ok")");
  screenshot("lan-flow-room-dark-zh", "room");
  screenshot("lan-flow-live-text-dark-zh", "live");
  EXPECT_EQ(page(R"JS(
    const card = await until(() => section('device-transfer')?.querySelector('[data-testid="device-transfer-input"]'));
    if (!card) return 'the waiting AI-written input is not read when the drawer opens';
    const state = card.querySelector('[data-testid="device-transfer-input-state"]')?.textContent;
    if (!card.textContent.includes('由 AI 客户端写入') || state !== '只在编辑器中，尚未发送') return `the input: ${card.textContent}`;
    return section('live')?.querySelector('textarea')?.value === 'A second draft' ? 'ok' : 'the editor does not hold the waiting input';
  )JS"), R"("ok")");
  screenshot("lan-flow-device-transfer-dark-zh", "device-transfer");
  ASSERT_EQ(testing::apply_look({window_command, page}, "light", "en_US", "opener()"), "");
  ASSERT_EQ(page(R"JS(
    opener().click();
    return await until(() => document.querySelector('.lan-drawer.ant-drawer-open') && section('devices')) ? 'ok' : 'the drawer did not open again';
  )JS"), R"("ok")");

  // Forgetting the other device on the host: the confirmation says the room is re-keyed; the other
  // device drops out of the room and of the trusted list.
  ASSERT_EQ(page(R"JS(
    const trusted = await until(() => section('devices')?.querySelector('.lan-trusted'));
    const forget = await until(() => button(trusted, 'Forget “Desk B”'));
    if (!forget) return `trusted devices: ${trusted?.textContent}`;
    press(forget);
    const dialog = await until(() => [...document.querySelectorAll('.ant-modal')].find((m) => m.textContent.includes('Forget “Desk B”?')));
    if (!dialog) return 'no confirmation';
    if (!dialog.textContent.includes('forgetting gives the room a new key')) return `the confirmation says: ${dialog.textContent}`;
    const ok = button(dialog, 'Forget');
    if (!ok) return 'no Forget in the confirmation';
    press(ok);
    if (!await until(() => names(section('room')?.querySelector('ul')).length === 1)) return `members: ${names(section('room')?.querySelector('ul'))}`;
    return await until(() => !section('devices').querySelector('.lan-trusted')?.textContent.includes('Desk B'))
      ? 'ok' : 'Desk B is still trusted';
  )JS"), R"("ok")");
  // The room has a new key: the forgotten device's invitation no longer opens it, and it cannot
  // reach the room any more. (Only states and codes are printed: an invitation carries its key.)
  auto hosted = json::parse(window_command("get_lan_sync_status", testing::object()));
  ASSERT_TRUE(hosted);
  EXPECT_NE(text_of(member(&*hosted, "invitation")), text_of(member(&joined, "invitation")))
      << "forgetting kept the room's invitation";
  auto [left, out] = other_until("get_lan_sync_status", testing::object(), [](const json::Value& v) {
    const json::Value* error = member(&v, "error");
    return text_of(member(&v, "state")) != "connected" || (error && !error->is_null());
  });
  EXPECT_TRUE(out) << "the forgotten device still syncs: " << text_of(member(&left, "state"));
  EXPECT_FALSE(first_of(member(&*hosted, "peers"), [&](const json::Value& p) { return text_of(member(&p, "id")) == other_peer; }))
      << "the host still lists the forgotten device";

  // With the drawer closed (so it reads nothing), the room ends from outside the page: the status
  // event alone turns the title-bar button back; opened again, the drawer reads the ended room.
  ASSERT_EQ(page(R"JS(
    button(document.querySelector('.lan-drawer'), 'Close').click();
    return await until(() => !document.querySelector('.lan-drawer.ant-drawer-open')) ? 'ok' : 'the drawer did not close';
  )JS"), R"("ok")");
  ASSERT_EQ(window_command("stop_lan_sync", testing::object()).rfind("error", 0), std::string::npos);
  EXPECT_EQ(page(R"JS(
    if (!await until(() => roomState() === 'stopped')) return `the button stays ${roomState()}`;
    if (opener().getAttribute('aria-label') !== 'LAN sync: not running') return `the button says ${opener().getAttribute('aria-label')}`;
    opener().click();
    return await until(() => names(section('room')?.querySelector('ul')).length === 0 &&
        section('live')?.textContent.includes('Host or join a room to send live text'))
      ? 'ok' : `the drawer still shows the room: ${section('room')?.textContent}`;
  )JS"), R"("ok")");
}

}  // namespace
}  // namespace tova
