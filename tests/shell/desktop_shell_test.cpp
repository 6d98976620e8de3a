// The desktop shell with the real page under Xvfb, driven through `bridge --gui` one line at a
// time: the window commands and close requests on the real window, the tray's items, the
// application menu, and the quit guard answered by the page.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/bridge_session.h"
#include "support/scratch.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using testing::BridgeSession;

class DesktopShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& display = testing::shared_x_display();
    ASSERT_TRUE(display.error.empty()) << display.error;
    fs::create_directories(dir.path() / "cache");
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir.path() / "home").string()},
            {"XDG_DATA_HOME", (dir.path() / "data").string()},
            {"XDG_STATE_HOME", (dir.path() / "state").string()},
            {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
            {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
            {"LANG", "en_US.UTF-8"}};
  }
  fs::path autostart_file() const { return dir.path() / "config" / "autostart" / "com.pelkaro.desktop.desktop"; }

  // The reply of one request: its "ok" value, or the error text as a string prefixed "error: ".
  static std::string answer(const std::vector<std::string>& lines) {
    if (lines.empty()) return "no reply";
    auto v = json::parse(lines.back());
    if (!v) return "unreadable reply";
    if (const json::Value* ok = v->get("ok")) return json::to_compact(*ok);
    if (const json::Value* e = v->get("error")) return "error: " + (e->is_string() ? e->as_string() : json::to_compact(*e));
    return "no answer";
  }
  std::string cmd(BridgeSession& s, const std::string& name, const std::string& args = "{}") {
    return answer(s.call(++id_, name, json::parse(args).value()));
  }
  std::string line(BridgeSession& s, const std::string& key, const std::string& value) {
    json::Object request{{"id", json::Value(++id_)}, {key, json::Value(value)}};
    return answer(s.send(json::Value(std::move(request))));
  }
  // Waits in the page until it has booted; the first finished load shows "main".
  // Asked again when the page it waited in was replaced meanwhile (a reload still under way).
  std::string wait_for_page(BridgeSession& s) {
    std::string got;
    for (int tries = 0; tries < 20; ++tries) {
      json::Object request{{"id", json::Value(++id_)},
                           {"eval", json::Value("for (let i = 0; i < 400 && !document.querySelector('.app-frame'); i++)"
                                                " await new Promise(r => setTimeout(r, 25));"
                                                " return !!document.querySelector('.app-frame');")},
                           {"window", json::Value("main")}};
      got = answer(s.send(json::Value(std::move(request))));
      if (got != "error: the page was replaced while the script ran") break;
    }
    return got;
  }

  testing::ScratchDir dir;
  int id_ = 0;
};

TEST_F(DesktopShellTest, WindowCommandsTrayMenuAndCloseRequestsOnTheRealWindow) {
  BridgeSession s(env(), {"bridge", "--gui"});
  ASSERT_EQ(wait_for_page(s), "true");
  auto visible = [&] { return cmd(s, "plugin:window|is_visible"); };
  EXPECT_EQ(visible(), "true");

  // A close request hides "main"; it stays and comes back.
  EXPECT_EQ(line(s, "close", "main"), "null");
  EXPECT_EQ(visible(), "false");
  EXPECT_EQ(cmd(s, "show_main_window"), "null");
  EXPECT_EQ(visible(), "true");
  EXPECT_EQ(cmd(s, "hide_main_window"), "null");
  EXPECT_EQ(visible(), "false");
  // The tray's "show" item, as a click.
  EXPECT_EQ(line(s, "tray", "show"), "null");
  EXPECT_EQ(visible(), "true");

  EXPECT_EQ(cmd(s, "set_topmost", R"({"topmost":true})"), "null");
  EXPECT_EQ(cmd(s, "set_capture_background_visibility", R"({"visible":false})"), "null");
  EXPECT_EQ(visible(), "false");
  EXPECT_EQ(cmd(s, "set_capture_background_visibility", R"({"visible":true})"), "null");
  EXPECT_EQ(visible(), "true");
  EXPECT_EQ(cmd(s, "is_startup_launch"), "false");
  EXPECT_EQ(cmd(s, "get_administrator_status"), "false");

  // The start-at-login item writes the autostart entry; choosing it again removes it.
  EXPECT_EQ(line(s, "tray", "autostart"), "null");
  ASSERT_TRUE(fs::exists(autostart_file()));
  EXPECT_NE(testing::read_file(autostart_file()).find("--startup"), std::string::npos);
  EXPECT_EQ(line(s, "tray", "autostart"), "null");
  EXPECT_FALSE(fs::exists(autostart_file()));

  // Unknown ids and labels change nothing.
  EXPECT_EQ(line(s, "tray", "no-such-item"), "error: no tray item no-such-item");
  EXPECT_EQ(line(s, "menu", "no-such-item"), "null");
  EXPECT_NE(line(s, "close", "no-such-window").find("error: "), std::string::npos);
  EXPECT_EQ(visible(), "true");
  EXPECT_EQ(s.finish(), 0);
}

// The quit item asks the page; the page answers it is not busy, so the process exits by itself
// before a slow script in the page could answer.
TEST_F(DesktopShellTest, QuitFromTheMenuEndsTheRunOnceThePageAnswers) {
  BridgeSession s(env(), {"bridge", "--gui"});
  ASSERT_EQ(wait_for_page(s), "true");
  // The page subscribes to quit requests once its frame has mounted; give that a moment, as a
  // quit asked before would go unanswered (the guard's time-out and its dialog).
  json::Object settle{{"id", json::Value(98)},
                      {"eval", json::Value("await new Promise(r => setTimeout(r, 1000)); return 1;")},
                      {"window", json::Value("main")}};
  ASSERT_EQ(answer(s.send(json::Value(std::move(settle)))), "1");
  json::Object quit{{"id", json::Value(++id_)}, {"menu", json::Value("macos-app-quit")}};
  const auto asked_lines = s.send(json::Value(std::move(quit)));
  EXPECT_EQ(answer(asked_lines), "null");
  bool asked = false;
  for (const auto& l : asked_lines)
    asked = asked || l.find(R"({"event":"application-quit-requested","payload":1,"target":"main"})") == 0;
  EXPECT_TRUE(asked);
  json::Object slow{{"id", json::Value(99)},
                    {"eval", json::Value("await new Promise(r => setTimeout(r, 2500)); return 'still running';")},
                    {"window", json::Value("main")}};
  const auto after = s.send(json::Value(std::move(slow)));
  for (const auto& l : after) EXPECT_EQ(l.find("still running"), std::string::npos) << l;
  EXPECT_EQ(s.finish(), 0);
}

// Scripts that a reloading page leaves behind (one that never finishes, one sent while the page
// is being replaced) are each answered, with an error when the new page cannot run them, so a caller
// never waits for ever; the new page answers new scripts.
TEST_F(DesktopShellTest, ScriptsOfAReplacedPageAreAnswered) {
  BridgeSession s(env(), {"bridge", "--gui"});
  ASSERT_EQ(wait_for_page(s), "true");
  int id = 500;
  auto eval = [&](const std::string& body) {
    s.write(json::Value(json::Object{{"id", json::Value(++id)}, {"eval", json::Value(body)}, {"window", json::Value("main")}}));
    return id;
  };
  for (int round = 0; round < 8; ++round) {
    const int stuck = eval("await new Promise(() => {}); return 'never';");
    const int reload = eval("location.reload(); return 'reloading';");
    std::vector<int> during;
    for (int i = 0; i < 5; ++i) during.push_back(eval("return document.readyState;"));
    // The reload's own script may end with its page too.
    for (int d : during) {
      const json::Value r = s.reply(d);
      EXPECT_TRUE(r.get("ok") || r.get("error")) << json::to_compact(r);
    }
    const json::Value reloaded = s.reply(reload);
    EXPECT_TRUE(reloaded.get("ok") || reloaded.get("error")) << json::to_compact(reloaded);
    EXPECT_NE(s.reply(stuck).get("error"), nullptr);
  }
  EXPECT_EQ(wait_for_page(s), "true");
  EXPECT_EQ(s.finish(), 0);
}

}  // namespace
}  // namespace tova
