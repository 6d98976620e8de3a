// The desktop run driven through `bridge --gui` under Xvfb, and the access table and the asset
// origin reached from the command line.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/scratch.h"
#include "support/xvfb.h"

namespace {

using tova::testing::ProcessResult;
using tova::testing::run_process;
using tova::testing::ScratchDir;
namespace json = tova::json;

class DesktopBridgeTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(bool with_display) const {
    std::map<std::string, std::string> e{{"HOME", (dir.path() / "home").string()},
                                         {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                         {"XDG_STATE_HOME", (dir.path() / "state").string()}};
    if (!with_display) e["DISPLAY"] = "";
    return e;
  }
  // Parsed output lines with an "id", keyed by it.
  static std::map<std::string, json::Value> replies(const std::string& out) {
    std::map<std::string, json::Value> by_id;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      auto v = json::parse(out.substr(start, end - start));
      if (v && v->is_object() && v->as_object().find("id"))
        by_id[json::to_compact(*v->as_object().find("id"))] = *v;
      start = end + 1;
    }
    return by_id;
  }
  ScratchDir dir;
};

// Waits in the page for the application frame, then reports what the boot left in the document:
// title, language, frame mounted, splash present, capture attribute present.
constexpr const char* kPageState = R"js(
for (let i = 0; i < 200 && !document.querySelector('.app-frame'); i++) await new Promise(r => setTimeout(r, 25));
const root = document.documentElement;
return [document.title, root.lang, !!document.querySelector('.app-frame'),
        !!document.querySelector('.boot-splash'), root.hasAttribute('data-scroll-capture-window')];
)js";

// A call made from the page over the origin's call path.
std::string page_call(const std::string& name) {
  return "const r = await fetch('tovaline://localhost/ipc/' + encodeURIComponent('" + name +
         "'), {method: 'POST', body: '{}', headers: {'Content-Type': 'application/json'}});"
         " return [r.status, await r.json()];";
}

std::string eval_line(int id, const std::string& script) {
  json::Object line;
  line.set("id", json::Value(static_cast<std::uint64_t>(id)));
  line.set("eval", json::Value(script));
  line.set("window", json::Value("main"));
  return json::to_compact(json::Value(std::move(line))) + "\n";
}

TEST_F(DesktopBridgeTest, MainWindowBootsTheFrontEndAndItsCallsReachTheDispatcher) {
  const auto& display = tova::testing::shared_x_display();
  ASSERT_TRUE(display.error.empty()) << display.error;
  const std::string input = eval_line(1, kPageState) + eval_line(2, page_call("get_config_dir")) +
                            eval_line(3, page_call("plugin:window|set_title")) +
                            eval_line(4, "throw new Error('boom')");
  ProcessResult r = run_process(TOVALINE_EXE, {"bridge", "--gui"}, env(true), input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto by_id = replies(r.out);

  EXPECT_EQ(json::to_compact(by_id["1"]),
            R"({"id":1,"ok":["Tovaline","zh-CN",true,false,false]})");
  const std::string data_dir = (dir.path() / "home" / ".pelkaro").string();
  EXPECT_EQ(json::to_compact(by_id["2"]), R"({"id":2,"ok":[200,")" + data_dir + R"("]})");
  // Plug-in commands from a page go through the access table like every other path.
  EXPECT_EQ(json::to_compact(by_id["3"]),
            R"({"id":3,"ok":[400,"plugin:window|set_title not allowed on window main"]})");
  ASSERT_TRUE(by_id["4"].as_object().find("error")) << r.out;
  EXPECT_NE(by_id["4"].as_object().find("error")->as_string().find("boom"), std::string::npos);
}

// Without a display the start ends with the window alert, as an alert the user can act on does.
TEST_F(DesktopBridgeTest, DesktopRunWithoutDisplayFailsClearly) {
  for (std::vector<std::string> args : {std::vector<std::string>{"bridge", "--gui"}, std::vector<std::string>{}}) {
    ProcessResult r = run_process(TOVALINE_EXE, args, env(false), "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("Tovaline cannot show its windows"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.find("Tovaline could not initialize the main window") != std::string::npos ||
                r.err.find("无法初始化 Tovaline 窗口") != std::string::npos)
        << r.err;
  }
}

// The windows come up while the record store opens: a store that cannot be opened still ends the
// start with its alert and status, no call of the page is answered, and the file is left as it was.
TEST_F(DesktopBridgeTest, AStoreThatCannotBeOpenedEndsTheWindowedStartWithItsAlert) {
  const auto& display = tova::testing::shared_x_display();
  ASSERT_TRUE(display.error.empty()) << display.error;
  const auto data = dir.path() / "store";
  std::filesystem::create_directories(data);
  const std::string garbage(4096, 'x');
  tova::testing::write_file(data / "pelkaro.sqlite3", garbage);
  ProcessResult r = run_process(TOVALINE_EXE, {"--data-dir", data.string(), "bridge", "--gui"}, env(true),
                                eval_line(1, page_call("get_config_dir")));
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(r.err.find("The database could not be checked or upgraded") != std::string::npos ||
              r.err.find("无法完成数据库检查或升级") != std::string::npos)
      << r.err;
  EXPECT_EQ(replies(r.out).count("1"), 0u) << r.out;
  EXPECT_EQ(tova::testing::read_file(data / "pelkaro.sqlite3"), garbage);
}

TEST_F(DesktopBridgeTest, InvokeTakesThePagesAccessRule) {
  struct Case {
    std::string key;
    std::string window;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"plugin:app|version", "main", 0, "\"6.33.0\"\n", ""},
      {"plugin:app|name", "scroll-capture-hud-scroll-2", 0, "\"Tovaline\"\n", ""},
      {"plugin:window|is_visible", "main", 0, "false\n", ""},
      {"plugin:window|close", "screenshot-recording", 1, "", "plugin:window|close not allowed on window screenshot-recording\n"},
      {"plugin:window|start_dragging", "frozen-capture-cap-1-0", 1, "",
       "plugin:window|start_dragging not allowed on window frozen-capture-cap-1-0\n"},
      {"plugin:webview|internal_toggle_devtools", "main", 1, "",
       "plugin:webview|internal_toggle_devtools not allowed on window main\n"},
      {"plugin:window|is_maximized", "Main", 1, "", "plugin:window|is_maximized not allowed on window Main\n"},
      {"plugin:nothing|here", "main", 1, "", "plugin:nothing|here not allowed on window main\n"},
      {"plugin:app|version", "bad label", 1, "", "plugin:app|version not allowed on window bad label\n"},
      {"plugin:menu|new", "main", 1, "", "plugin:menu|new is not supported on this platform\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = run_process(TOVALINE_EXE, {"invoke", c.key, "--window", c.window}, env(false));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.key << " " << c.window << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.key << " " << c.window;
    EXPECT_EQ(r.err, c.err) << c.key << " " << c.window;
  }
}

// Runs that open no window never load GTK or WebKit: the executable does not link them.
TEST_F(DesktopBridgeTest, ExecutableLinksNoGuiLibrary) {
  ProcessResult r = run_process("/usr/bin/ldd", {TOVALINE_EXE}, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string lower = r.out;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower.find("gtk"), std::string::npos) << r.out;
  EXPECT_EQ(lower.find("webkit"), std::string::npos) << r.out;
  EXPECT_NE(lower.find("libc.so"), std::string::npos) << r.out;
}

// The head of an `asset` answer: status line and headers, up to the empty line.
std::string head_of(const std::string& out) { return out.substr(0, out.find("\n\n") + 2); }

TEST_F(DesktopBridgeTest, AssetPrintsWhatTheOriginServes) {
  const std::string csp = "Content-Security-Policy: img-src 'self' data: blob:; frame-src 'none'; object-src 'none'\n";
  ProcessResult page = run_process(TOVALINE_EXE, {"asset", "/"}, env(false));
  ASSERT_EQ(page.exit_code, 0);
  EXPECT_EQ(head_of(page.out), "200\nContent-Type: text/html\n" + csp + "\n");
  EXPECT_EQ(page.out.substr(head_of(page.out).size(), 15), "<!DOCTYPE html>");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tovaline-build.json", "200\nContent-Type: application/json\n\n"},
      {"/favicon.ico", "200\nContent-Type: image/vnd.microsoft.icon\n\n"},
      {"/no/such/file", "200\nContent-Type: text/html\n" + csp + "\n"},
      {"/INDEX.HTML?x=1#y", "200\nContent-Type: text/html\n" + csp + "\n"},
      {"/%ZZ%", "200\nContent-Type: text/html\n" + csp + "\n"},
  };
  for (const auto& [path, head] : cases) {
    ProcessResult r = run_process(TOVALINE_EXE, {"asset", path}, env(false));
    EXPECT_EQ(r.exit_code, 0) << path;
    EXPECT_EQ(head_of(r.out), head) << path;
  }
  // The build document names the React chunk, which the origin serves as a script.
  ProcessResult build = run_process(TOVALINE_EXE, {"asset", "/tovaline-build.json"}, env(false));
  auto doc = json::parse(build.out.substr(head_of(build.out).size()));
  ASSERT_TRUE(doc) << build.out;
  const std::string chunk = doc->as_object().find("reactChunk")->as_string();
  ProcessResult script = run_process(TOVALINE_EXE, {"asset", "/" + chunk}, env(false));
  EXPECT_EQ(head_of(script.out), "200\nContent-Type: text/javascript\n\n");
}

}  // namespace
