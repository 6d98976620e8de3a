// The GTK/WebKit host in this process, under one Xvfb per test program: real windows over the real
// embedded front end, calls through the URI scheme, the content security policy, events, window
// flags and the origin rules. Web views start once and are shared by the checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app_config/web_assets.h"
#include "core/events.h"
#include "gui_desktop.h"
#include "platform/drop_paths.h"
#include "platform/linux/web_engine_env.h"
#include "platform/process_table.h"
#include "platform/platform.h"
#include "support/x_windows.h"

using namespace tova;
using namespace std::chrono_literals;
using tova::testing::x_window_with_role;
using tova::testing::XWindowFacts;

namespace {

using tova::testing::Desktop;
using tova::testing::GuiHostTest;

// The environments of this process's web processes, each as its entries ("NAME=value").
std::vector<std::vector<std::string>> web_process_environments() {
  std::vector<std::vector<std::string>> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_process_stat(static_cast<pid_t>(std::stol(name)));
    if (!stat || stat->parent != std::to_string(::getpid()) || stat->command.rfind("WebKitWebProces", 0) != 0)
      continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    auto& entries = out.emplace_back();
    for (std::string item; std::getline(environ, item, '\0');) entries.push_back(item);
  }
  return out;
}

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

// The web process starts with the script engine's optimising tier held back and its heap's first
// collection early, unless the environment chose.
TEST_F(GuiHostTest, WebProcessesStartWithTheScriptEnginesSettings) {
  ensure_window("main");
  ASSERT_TRUE(wait_in_page("main", "document.querySelector('[data-drag-region=\"deep\"]') !== null"));
  const auto environments = web_process_environments();
  ASSERT_FALSE(environments.empty());
  for (const auto& entries : environments) {
    for (const auto& setting : kWebEngineSettings) {
      const std::string wanted = std::string(setting.name) + "=" + setting.value;
      EXPECT_NE(std::find(entries.begin(), entries.end(), wanted), entries.end())
          << "no " << wanted << " among the web process's environment";
    }
  }
}

// What the asset decoder kept for the page's burst of files goes once the requests stop.
TEST_F(GuiHostTest, TheAssetDecodersKeptBlocksGoWhenThePagesRequestsStop) {
  ensure_window("main");
  ASSERT_TRUE(wait_in_page("main", "document.querySelector('[data-drag-region=\"deep\"]') !== null"));
  // A large chunk, asked for again, fills the keep and restarts the quiet spell.
  ASSERT_EQ(js_text("main",
                    "const href = [...document.querySelectorAll('link[rel=modulepreload]')].map((l) => l.href)"
                    ".find((h) => h.includes('/react-runtime-'));"
                    "return (await fetch(href, {cache: 'reload'})).status;"),
            "200");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_GT(kept_decoder_bytes(), 0u);
  for (int i = 0; i < 100 && kept_decoder_bytes() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(kept_decoder_bytes(), 0u);
  // Not at once: a page's start asks for its files in one burst.
  EXPECT_GT(std::chrono::steady_clock::now() - asked, 700ms);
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
