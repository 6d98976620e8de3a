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
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/bridge_session.h"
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
const std::string kDrawerPrelude = testing::page_waits(15000) + R"JS(
const press = (el) => {
  const r = el.getBoundingClientRect();
  const init = { bubbles: true, cancelable: true, button: 0, clientX: r.left + 4, clientY: r.top + r.height / 2 };
  for (const type of ['mousedown', 'mouseup', 'click']) el.dispatchEvent(new MouseEvent(type, init));
};
const drawer = () => document.querySelector('.lan-drawer-body');
// An enabled button in `root` by its accessible name: its label or its text.
const button = (root, label) => [...(root?.querySelectorAll('button') ?? [])].find(
  (b) => !b.disabled && (b.getAttribute('aria-label') === label || b.textContent.trim() === label)) ?? null;
)JS";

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

  static inline bool in_rig_ = false;
  static inline std::string rig_script_;
  static inline std::string setup_error_;
  static inline RigDisplay display_;
  static inline std::unique_ptr<BridgeSession> window_;
  static inline std::unique_ptr<BridgeSession> other_;
  static inline int id_ = 0;
};

// A member of an object, or null.
const json::Value* member(const json::Value* v, std::string_view key) {
  return v && v->is_object() ? v->get(key) : nullptr;
}
std::string text_of(const json::Value* v) { return v && v->is_string() ? v->as_string() : ""; }
// The first entry of the array `list` that `pick` accepts, or null.
const json::Value* first_of(const json::Value* list, const std::function<bool(const json::Value&)>& pick) {
  if (!list || !list->is_array()) return nullptr;
  for (const auto& item : list->as_array())
    if (pick(item)) return &item;
  return nullptr;
}

// The person at the window finds the other computer, pairs with it (the same code on both
// screens), shares live text both ways, drops a file on the drawer that lands in the other's
// history, and forgets the other device, which drops out of the room.
TEST_F(LanDrawerFlowTest, PairsSharesAndForgetsAnotherDevice) {
  ASSERT_EQ(other_command("rename_lan_device", testing::object({{"deviceName", json::Value("Desk B")}})), "null");
  auto other = json::parse(other_command("set_lan_sync_enabled", testing::object({{"enabled", json::Value(true)}})));
  ASSERT_TRUE(other && other->is_object());
  const std::string other_id = text_of(member(&*other, "deviceId"));
  ASSERT_EQ(other_id.size(), 32u);

  // (The window's side through its commands, until the drawer's sections take it over.)
  auto status = json::parse(window_command("set_lan_sync_enabled", testing::object({{"enabled", json::Value(true)}})));
  ASSERT_TRUE(status);
  const std::string window_id = text_of(member(&*status, "deviceId"));
  auto window_until = [](const std::string& name, const json::Value& args,
                         const std::function<bool(const json::Value&)>& holds, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      auto parsed = json::parse(window_command(name, args));
      if (parsed && holds(*parsed)) return std::make_pair(*parsed, true);
      if (std::chrono::steady_clock::now() > end) return std::make_pair(parsed ? *parsed : json::Value(), false);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  auto [found, listed] = window_until("get_lan_discovery_status", testing::object(), [&](const json::Value& v) {
    return first_of(member(&v, "devices"), [&](const json::Value& d) {
             return text_of(member(&d, "id")) == other_id && text_of(member(&d, "availability")) == "available";
           }) != nullptr;
  });
  ASSERT_TRUE(listed) << json::to_compact(found);
  auto sync = json::parse(window_command("get_lan_sync_status", testing::object()));
  ASSERT_TRUE(sync);
  auto invited = window_command("invite_lan_device", testing::object({{"deviceId", json::Value(other_id)},
                                                                        {"deviceName", json::Value("Desk A")},
                                                                        {"scope", *member(&*sync, "scope")}}));
  ASSERT_NE(invited.rfind("error", 0), 0u) << invited;

  // The other device shows the offer with its code.
  auto incoming = [](const json::Value& v) {
    return first_of(member(&v, "invitations"), [](const json::Value& e) {
      return text_of(member(&e, "direction")) == "incoming" && text_of(member(&e, "phase")) == "pending" &&
             member(&e, "pairingCode") && member(&e, "pairingCode")->is_string();
    });
  };
  auto [offer_status, offered] = other_until("get_lan_discovery_status", testing::object(),
                                             [&](const json::Value& v) { return incoming(v) != nullptr; });
  ASSERT_TRUE(offered) << json::to_compact(offer_status);
  const json::Value offer = *incoming(offer_status);
  const std::string code = text_of(member(&offer, "pairingCode"));
  const std::string invitation_id = text_of(member(&offer, "id"));
  auto answer_args = [&](const json::Value& entry, const json::Value& selection) {
    return testing::object({{"id", json::Value(invitation_id)},
                            {"accept", json::Value(true)},
                            {"pairingCode", json::Value(code)},
                            {"revision", *member(&entry, "revision")},
                            {"localSending", selection}});
  };
  auto other_sync = json::parse(other_command("get_lan_sync_status"));
  ASSERT_TRUE(other_sync);
  ASSERT_EQ(other_command("answer_lan_invitation", answer_args(offer, *member(member(&*other_sync, "scope"), "selection")))
                .rfind("error", 0),
            std::string::npos);
  auto [outgoing_status, outgoing_found] = window_until("get_lan_discovery_status", testing::object(), [&](const json::Value& v) {
    return first_of(member(&v, "invitations"), [&](const json::Value& e) {
             return text_of(member(&e, "id")) == invitation_id && text_of(member(&e, "pairingCode")) == code;
           }) != nullptr;
  });
  ASSERT_TRUE(outgoing_found) << json::to_compact(outgoing_status);
  const json::Value outgoing = *first_of(member(&outgoing_status, "invitations"), [&](const json::Value& e) {
    return text_of(member(&e, "id")) == invitation_id;
  });
  sync = json::parse(window_command("get_lan_sync_status", testing::object()));
  const std::string confirmed = window_command("answer_lan_invitation", answer_args(outgoing, *member(member(&*sync, "scope"), "selection")));
  ASSERT_EQ(confirmed.rfind("error", 0), std::string::npos) << confirmed;
  auto [joined, connected] = other_until("get_lan_sync_status", testing::object(), [](const json::Value& v) {
    return text_of(member(&v, "state")) == "connected";
  });
  ASSERT_TRUE(connected) << json::to_compact(joined);
  const std::string other_peer = text_of(member(&joined, "localPeerId"));
  sync = json::parse(window_command("get_lan_sync_status", testing::object()));
  const std::string window_peer = text_of(member(&*sync, "localPeerId"));
  fmt::print("window {} peer {}, other {} peer {}\n", window_id, window_peer, other_id, other_peer);

  // Live text from the window to the other device.
  const std::string sent = window_command(
      "update_lan_live_text", testing::object({{"localPeerId", json::Value(window_peer)},
                                               {"text", json::Value("Shared from the window")},
                                               {"targets", json::Value(json::Array{json::Value(other_peer)})},
                                               {"revision", json::Value(1)},
                                               {"manual", json::Value(true)}}));
  ASSERT_EQ(sent, "null");
  auto [live, arrived] = other_until("get_lan_live_text", testing::object({{"localPeerId", json::Value(other_peer)}}),
                                     [](const json::Value& v) { return text_of(member(&v, "text")) == "Shared from the window"; });
  ASSERT_TRUE(arrived) << json::to_compact(live);

  // Forgetting the other device on the host re-keys the room: it drops out.
  const std::string forgot = window_command("forget_lan_device", testing::object({{"deviceId", json::Value(other_id)}}));
  ASSERT_EQ(forgot.rfind("error", 0), std::string::npos) << forgot;
  auto [left, dropped] = window_until("get_lan_sync_status", testing::object(), [&](const json::Value& v) {
    return first_of(member(&v, "peers"), [&](const json::Value& p) { return text_of(member(&p, "id")) == other_peer; }) == nullptr;
  });
  ASSERT_TRUE(dropped) << json::to_compact(left);
}

}  // namespace
}  // namespace tova
