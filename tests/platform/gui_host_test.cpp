// The GTK/WebKit host in this process, under one Xvfb per test program: real windows over the real
// embedded front end, calls through the URI scheme, the content security policy, events, window
// flags and the origin rules. Web views start once and are shared by the checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app_config/web_assets.h"
#include "core/events.h"
#include "platform/drop_paths.h"
#include "platform/ipc_requests.h"
#include "platform/platform.h"
#include "platform_fixture.h"
#include "support/xvfb.h"
#include "support/scratch.h"
#include "support/x_windows.h"

using namespace tova;
using namespace std::chrono_literals;
using tova::testing::x_window_with_role;
using tova::testing::XWindowFacts;

namespace {

bool xvfb_installed() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/Xvfb";
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Test pages of the origin beside the real front end: a sandboxed frame (an opaque origin) that
// tries a call. The frame's address is of the origin, so navigation lets it through.
constexpr std::string_view kProbePage = R"(<!DOCTYPE html><html><head><title>probe</title></head><body>
<script>
window.addEventListener('message', function (e) { document.documentElement.setAttribute('data-probe', String(e.data)); });
</script>
<iframe sandbox="allow-scripts" src="tovaline://localhost/probe-frame.html"></iframe>
</body></html>)";
constexpr std::string_view kProbeFrame = R"(<!DOCTYPE html><html><body><script>
fetch('tovaline://localhost/ipc/is_startup_launch', {method: 'POST', body: '{}'})
  .then(function (r) { parent.postMessage('status ' + r.status, '*'); },
        function (e) { parent.postMessage('failed', '*'); });
</script></body></html>)";

// One Xvfb (-displayfd picks a free display) and one GTK host per test program, started by the first
// check that needs them and ended with the program.
class Desktop {
 public:
  static Desktop& get() {
    static Desktop* desktop = new Desktop();
    return *desktop;
  }
  const std::string& skip_reason() const { return skip_; }
  const std::filesystem::path& scratch() const { return scratch_->path(); }
  const std::string& failure() const { return failure_; }
  Platform& platform() { return *platform_; }
  tova::testing::TestCommands& commands() { return *commands_; }

  void stop() {
    if (platform_) {
      platform_->quit();
      gtk_finished_.wait();
      gtk_thread_.detach();
      platform_ = nullptr;
      end_engine_processes();
    }
    if (xvfb_pid_ > 0) {
      kill(xvfb_pid_, SIGTERM);
      waitpid(xvfb_pid_, nullptr, 0);
      xvfb_pid_ = -1;
    }
    scratch_.reset();
  }

 private:
  Desktop() {
    if (!xvfb_installed()) {
      skip_ = "Xvfb is not installed (scripts/setup.sh installs it)";
      return;
    }
    if (!start_xvfb()) return;
    start_host();
  }

  // The web engine's processes (children of this one) outlive their host; they go before the
  // display and the scratch folder they use, and none outlives the test program.
  void end_engine_processes() {
    auto running = [this] {
      std::vector<pid_t> out;
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
          std::ifstream in(entry.path() / "stat");
          stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
          continue;  // the process ended while being read
        }
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (parent == getpid() && pid != xvfb_pid_ && state != 'Z') out.push_back(pid);
      }
      return out;
    };
    // The host is gone, so nothing is lost by asking them to end now rather than when they notice.
    for (pid_t pid : running()) kill(pid, SIGTERM);
    for (int i = 0; i < 100 && !running().empty(); ++i) std::this_thread::sleep_for(20ms);
    for (pid_t pid : running()) kill(pid, SIGKILL);
  }

  bool start_xvfb() {
    tova::testing::XDisplay display = tova::testing::start_xvfb();
    xvfb_pid_ = display.server;
    if (!display.error.empty()) return fail(display.error);
    display_ = display.name;
    return true;
  }

  void start_host() {
    // The web views' storage goes to a scratch folder, not the user's.
    setenv("XDG_DATA_HOME", (scratch_->path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (scratch_->path() / "cache").c_str(), 1);
    commands_ = std::make_unique<tova::testing::TestCommands>([this] {
      return platform_ && platform_->windows().on_main_thread();
    });
    std::promise<std::string> started;
    auto ready = started.get_future();
    std::promise<void> finished;
    gtk_finished_ = finished.get_future();
    gtk_thread_ = std::thread([this, &started, finished = std::move(finished)]() mutable {
      auto p = Platform::desktop(tova::testing::app_context(), commands_->dispatcher, TOVALINE_GUI_MODULE);
      if (!p) {
        started.set_value(p.error());
        return;
      }
      std::unique_ptr<Platform> platform = std::move(p).value();
      // The real front end, plus the probe page.
      const AppContext* ctx = &tova::testing::app_context();
      platform->gui_windows()->set_asset_server([ctx](const std::string& path) {
        if (path == "/probe.html" || path == "/probe-frame.html") {
          const std::string_view page = path == "/probe.html" ? kProbePage : kProbeFrame;
          gui::HttpReply r;
          r.headers.emplace_back("Content-Type", "text/html");
          r.body.assign(page.begin(), page.end());
          return r;
        }
        return asset_reply(serve_asset(ctx->web_assets, ctx->config.security, path));
      });
      platform_ = platform.get();
      started.set_value("");
      auto ran = platform->run();
      if (!ran) std::fprintf(stderr, "GTK host: %s\n", ran.error().c_str());
      platform.reset();  // on the GTK thread, after the loop
      // The web engine's clean-up when the thread that ran it exits can wait forever for that same
      // thread, so it never exits: it says it is done and stays parked until the program ends (the
      // application itself runs GTK on its main thread, which never exits before the process).
      finished.set_value();
      for (;;) pause();
    });
    std::string error = ready.get();
    if (!error.empty()) {
      gtk_thread_.join();
      fail(error);
    }
  }

  bool fail(std::string why) {
    failure_ = std::move(why);
    return false;
  }

  std::string skip_;
  std::string failure_;
  std::unique_ptr<tova::testing::ScratchDir> scratch_ = std::make_unique<tova::testing::ScratchDir>();
  std::string display_;
  pid_t xvfb_pid_ = -1;
  std::unique_ptr<tova::testing::TestCommands> commands_;
  std::thread gtk_thread_;
  std::future<void> gtk_finished_;
  Platform* platform_ = nullptr;
};

class DesktopEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { Desktop::get().stop(); }
};
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

class GuiHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& d = Desktop::get();
    if (!d.skip_reason().empty()) GTEST_SKIP() << d.skip_reason();
    ASSERT_EQ(d.failure(), "");
  }
  Platform& platform() { return Desktop::get().platform(); }
  WindowHost& windows() { return platform().windows(); }

  // Opens a window once per program: "main" from its definition, the others by label.
  void ensure_window(const std::string& label, std::optional<std::string> init_script = std::nullopt,
                     std::string url = "index.html") {
    if (windows().has_window(label)) return;
    if (label == "main") {
      ASSERT_TRUE(platform().open_main_window().ok());
    } else {
      WindowOpenRequest r;
      r.label = label;
      r.url = std::move(url);
      r.init_script = std::move(init_script);
      auto opened = windows().open_window(r);
      ASSERT_TRUE(opened.ok()) << opened.error();
    }
  }

  // Runs an async function body in the window's test world and gives its JSON value.
  Result<json::Value> run_js(const std::string& label, const std::string& body,
                             std::chrono::milliseconds limit = 20s) {
    auto result = std::make_shared<std::promise<Result<json::Value>>>();
    auto future = result->get_future();
    windows().call_async_function(label, body, [result](Result<json::Value> r) { result->set_value(std::move(r)); });
    if (future.wait_for(limit) != std::future_status::ready) return err(std::string("no answer in time"));
    return future.get();
  }
  // The value as compact JSON, members in the page's order.
  std::string js_text(const std::string& label, const std::string& body) {
    auto r = run_js(label, body);
    return r ? json::to_compact(*r) : "error: " + r.error();
  }

  // Waits in the page until `condition` (an expression) holds; true when it did.
  bool wait_in_page(const std::string& label, const std::string& condition) {
    auto r = run_js(label, "for (let i = 0; i < 300; i++) { if (" + condition +
                               ") return true; await new Promise(r => setTimeout(r, 50)); } return false;");
    return r.ok() && r->is_bool() && r->as_bool();
  }

  // A call from the page through the scheme: {status, type, body}.
  std::string page_call(const std::string& label, const std::string& name, const std::string& init) {
    return js_text(label, "const r = await fetch('tovaline://localhost/ipc/' + encodeURIComponent('" + name +
                              "'), " + init +
                              ");"
                              "const type = r.headers.get('Content-Type');"
                              "const body = type === 'application/octet-stream' ? "
                              "  Array.from(new Uint8Array(await r.arrayBuffer())) : await r.json();"
                              "return {status: r.status, type, body};");
  }

  // Runs `source` as a script of the page itself (not the test world).
  std::string in_page_world(const std::string& source) {
    return "const s = document.createElement('script'); s.textContent = " + json::to_compact(json::Value(source)) +
           "; document.head.appendChild(s); s.remove();";
  }
};

TEST_F(GuiHostTest, MainWindowShowsTheApplicationPageFromItsDefinition) {
  ensure_window("main");
  // The boot page ran: its title, the root element's language, the application page mounted with
  // its drag-marked title bar, and the splash replaced.
  ASSERT_TRUE(wait_in_page("main", "document.querySelector('[data-drag-region=\"deep\"]') !== null"))
      << js_text("main", "return document.documentElement.outerHTML.slice(0, 2000);");
  EXPECT_EQ(js_text("main", "return document.title;"), "\"Tovaline\"");
  EXPECT_EQ(js_text("main", "return document.documentElement.getAttribute('lang');"), "\"zh-CN\"");
  EXPECT_EQ(js_text("main", "return document.querySelector('.boot-splash') === null;"), "true");
  EXPECT_EQ(js_text("main", "return document.documentElement.hasAttribute('data-scroll-capture-window');"), "false");
  EXPECT_EQ(js_text("main", "return location.href;"), "\"tovaline://localhost/index.html\"");
  // Web storage is kept, in folders of this user only.
  for (const char* base : {"data", "cache"}) {
    const auto folder = Desktop::get().scratch() / base / "com.pelkaro.desktop" / "webview";
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all) << folder;
  }

  // Hidden at start; shown, it is a 1100 x 750 window with an RGBA visual and the application icon.
  EXPECT_FALSE(*windows().is_visible("main"));
  ASSERT_TRUE(windows().show("main").ok());
  std::optional<XWindowFacts> x;
  // The window is mapped before all its properties are set: wait for the icon and size hints too.
  for (int i = 0; i < 150; ++i) {
    x = x_window_with_role("main");
    if (x && x->has_icon && x->min_width > 0) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(x);
  EXPECT_EQ(x->width, 1100);
  EXPECT_EQ(x->height, 750);
  EXPECT_EQ(x->depth, 32);
  EXPECT_TRUE(x->has_icon);
  EXPECT_EQ(x->min_width, 900);
  EXPECT_EQ(x->min_height, 550);
  EXPECT_TRUE(*windows().is_visible("main"));
  ASSERT_TRUE(windows().hide("main").ok());
  EXPECT_FALSE(*windows().is_visible("main"));

  // A script call to a loaded window answers promptly; its value keeps the page's member order,
  // undefined reads as null and a failure as its error.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(js_text("main", "await null; return {z: 1, a: [true, 'x'], m: null};"), R"({"z":1,"a":[true,"x"],"m":null})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(js_text("main", "return undefined;"), "null");
  auto thrown = run_js("main", "throw new Error('boom');");
  ASSERT_FALSE(thrown.ok());
  EXPECT_NE(thrown.error().find("boom"), std::string::npos) << thrown.error();
  // The app plug-in reports the engine.
  auto shell = page_call("main", "plugin:app|shell_version",
                         "{method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'}");
  EXPECT_EQ(shell, R"({"status":200,"type":"application/json","body":")" + *windows().engine_version() + "\"}");
  EXPECT_NE(windows().engine_version()->find('.'), std::string::npos);
}

TEST_F(GuiHostTest, PageCallsReachTheDispatcherWithTheirWebViewsLabel) {
  ensure_window("main");
  ensure_window("scroll-capture-hud");
  // JSON in, JSON out; the caller is the web view, and a synchronous command runs on the GTK thread.
  const std::string json_call = "{method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'}";
  EXPECT_EQ(page_call("main", "get_administrator_status", json_call),
            R"({"status":200,"type":"application/json","body":{"label":"main","onGtk":true}})");
  EXPECT_EQ(page_call("scroll-capture-hud", "get_administrator_status", json_call),
            R"({"status":200,"type":"application/json","body":{"label":"scroll-capture-hud","onGtk":true}})");
  // Bytes in with headers, bytes out.
  EXPECT_EQ(page_call("main", "save_ocr_image_binary",
                      "{method: 'POST', headers: {'Content-Type': 'application/octet-stream', 'X-Ocr-Filename': 'f'}, "
                      "body: new Uint8Array([1, 2, 255])}"),
            R"({"status":200,"type":"application/octet-stream","body":[255,2,1,102]})");
  // Errors are status 400 with the error value.
  EXPECT_EQ(page_call("main", "no_such_command", json_call),
            R"({"status":400,"type":"application/json","body":"Command no_such_command not found"})");
  EXPECT_EQ(page_call("scroll-capture-hud", "plugin:window|start_dragging", json_call),
            R"({"status":400,"type":"application/json","body":"plugin:window|start_dragging not allowed on window scroll-capture-hud"})");
  // The window command reaches the host: a drag starts only from a pointer press on the web view.
  EXPECT_EQ(page_call("main", "plugin:window|start_dragging", json_call),
            R"({"status":400,"type":"application/json","body":"no pointer press to start dragging from"})");
  EXPECT_EQ(page_call("main", "get_administrator_status",
                      "{method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{'}")
                .find(R"("status":400)"),
            1u);
}

TEST_F(GuiHostTest, ContentSecurityPolicyComesWithHtmlAndIsEnforced) {
  ensure_window("main");
  ASSERT_TRUE(wait_in_page("main", "document.readyState === 'complete'"));
  EXPECT_EQ(js_text("main", "const r = await fetch('tovaline://localhost/index.html');"
                            "return r.headers.get('Content-Security-Policy');"),
            "\"img-src 'self' data: blob:; frame-src 'none'; object-src 'none'\"");
  EXPECT_EQ(js_text("main", "const r = await fetch('tovaline://localhost/tovaline-build.json');"
                            "return r.headers.get('Content-Security-Policy');"),
            "null");
  // A frame made by the page itself is refused by "frame-src 'none'".
  EXPECT_EQ(js_text("main", "const seen = new Promise(resolve => {"
                            "  document.addEventListener('securitypolicyviolation',"
                            "    e => resolve(e.effectiveDirective), {once: true});"
                            "  setTimeout(() => resolve('no violation'), 3000); });" +
                                in_page_world("const f = document.createElement('iframe');"
                                              "f.src = 'tovaline://localhost/index.html';"
                                              "document.body.appendChild(f);") +
                                "return await seen;"),
            "\"frame-src\"");
}

TEST_F(GuiHostTest, NativeEventsReachSubscribedPagesOnly) {
  ensure_window("main");
  ensure_window("scroll-capture-hud");
  // Both pages record what the native side delivers; only "main" subscribes.
  const std::string record = in_page_world(
      "const record = function (handler, message) {"
      "  document.documentElement.setAttribute('data-test-event', JSON.stringify([handler, message])); };"
      "record.__tovaline = true; window.__TOVALINE_INTERNALS__.event = record;");
  for (const char* label : {"main", "scroll-capture-hud"}) {
    ASSERT_TRUE(wait_in_page(label, "document.readyState === 'complete'"));
    ASSERT_EQ(js_text(label, record + "return window.__TOVALINE_INTERNALS__ === undefined;"), "true")
        << "the test world must not see the page's globals";
  }
  auto subscribed = page_call("main", "plugin:event|listen",
                              "{method: 'POST', headers: {'Content-Type': 'application/json'},"
                              " body: JSON.stringify({event: 'gui-test-ping', target: {kind: 'Any'}, handler: 4242})}");
  auto id = json::parse(subscribed);
  ASSERT_TRUE(id && id->get("status") && id->get("status")->as_uint() == 200) << subscribed;
  const std::uint64_t event_id = id->get("body")->as_uint();

  events().emit("gui-test-ping", *json::parse(R"({"n":1})"));
  ASSERT_TRUE(wait_in_page("main", "document.documentElement.hasAttribute('data-test-event')"));
  EXPECT_EQ(js_text("main", "return JSON.parse(document.documentElement.getAttribute('data-test-event'));"),
            fmt::format(R"([4242,{{"event":"gui-test-ping","id":{},"payload":{{"n":1}}}}])", event_id));
  // Evaluations reach a page in order: one evaluated after the event shows the other page got none.
  windows().evaluate_script("scroll-capture-hud", "document.documentElement.setAttribute('data-after', '1');");
  ASSERT_TRUE(wait_in_page("scroll-capture-hud", "document.documentElement.hasAttribute('data-after')"));
  EXPECT_EQ(js_text("scroll-capture-hud", "return document.documentElement.hasAttribute('data-test-event');"),
            "false");
}

TEST_F(GuiHostTest, CaptureWindowsGetTheirFlagsAndRootAttributes) {
  const std::string prewarm = "window.__TOVALINE_SCROLL_CAPTURE_SELECTOR_PREWARM__ = true;";
  ensure_window("frozen-capture-x-0", prewarm);
  ensure_window("scroll-capture-hud");
  auto attributes = [&](const std::string& label) {
    return js_text(label, "const r = document.documentElement; const out = {};"
                          "for (const n of ['data-scroll-capture-prewarm', 'data-theme', 'data-scroll-capture-window'])"
                          "  out[n] = r.getAttribute(n);"
                          "return out;");
  };
  ASSERT_TRUE(wait_in_page("frozen-capture-x-0", "document.documentElement.hasAttribute('data-scroll-capture-window')"));
  EXPECT_EQ(attributes("frozen-capture-x-0"),
            R"({"data-scroll-capture-prewarm":"selector","data-theme":"dark","data-scroll-capture-window":"frozen-capture-x-0"})");
  ASSERT_TRUE(wait_in_page("scroll-capture-hud", "document.documentElement.hasAttribute('data-scroll-capture-window')"));
  EXPECT_EQ(attributes("scroll-capture-hud"),
            R"({"data-scroll-capture-prewarm":null,"data-theme":"dark","data-scroll-capture-window":"scroll-capture-hud"})");
  // Ordinary windows: visible, decorated, labelled for the window manager.
  EXPECT_TRUE(*windows().is_visible("scroll-capture-hud"));
  EXPECT_TRUE(x_window_with_role("scroll-capture-hud").has_value());
  // One window per label.
  WindowOpenRequest again;
  again.label = "scroll-capture-hud";
  EXPECT_EQ(windows().open_window(again).error(), window_label_in_use_text("scroll-capture-hud"));
}

TEST_F(GuiHostTest, NavigationStaysOnTheOrigin) {
  ensure_window("scroll-capture-hud");
  ASSERT_TRUE(wait_in_page("scroll-capture-hud", "document.readyState === 'complete'"));
  ASSERT_TRUE(run_js("scroll-capture-hud", "document.documentElement.setAttribute('data-still-here', '1');"
                                           "location.href = 'https://example.com/'; return true;")
                  .ok());
  ASSERT_TRUE(run_js("scroll-capture-hud", "window.open('https://example.com/', '_blank'); return true;").ok());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(js_text("scroll-capture-hud", "return [location.href, document.documentElement.hasAttribute('data-still-here')];"),
            R"(["tovaline://localhost/index.html",true])");
  // window.open added no window.
  for (const auto& label : windows().labels())
    EXPECT_TRUE(label == "main" || label == "scroll-capture-hud" || label == "frozen-capture-x-0" ||
                label == "probe-window")
        << label;
}

TEST_F(GuiHostTest, PagesOfAnotherOriginCannotCall) {
  const int runs_before = Desktop::get().commands().startup_launch_runs;
  ensure_window("probe-window", std::nullopt, "probe.html");
  ASSERT_TRUE(wait_in_page("probe-window", "document.documentElement.hasAttribute('data-probe')"));
  // The sandboxed frame's call was refused and the command did not run.
  EXPECT_EQ(js_text("probe-window", "return document.documentElement.getAttribute('data-probe');"),
            "\"failed\"");
  EXPECT_EQ(Desktop::get().commands().startup_launch_runs, runs_before);
}

// The desktop platform installs its drop source; a read from another thread is answered on the GTK
// loop: nothing was dropped on these windows.
TEST_F(GuiHostTest, LastDropIsReadOnTheGtkLoop) {
  auto source = installed_drop_source();
  ASSERT_NE(source, nullptr);
  auto answer = std::make_shared<std::promise<LastDrop>>();
  auto future = answer->get_future();
  source->read_last_drop([answer](LastDrop drop) { answer->set_value(std::move(drop)); });
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  const LastDrop drop = future.get();
  EXPECT_FALSE(drop.shut_down);
  EXPECT_FALSE(drop.uris.has_value());
  auto paths = read_drag_pasteboard_paths(source.get());
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error(), kPathDropUnavailable);
}

}  // namespace
