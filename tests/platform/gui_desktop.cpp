#include "gui_desktop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app_config/web_assets.h"
#include "platform/ipc_requests.h"
#include "support/xvfb.h"
#include "core/program_path.h"

namespace tova::testing {

using namespace std::chrono_literals;

namespace {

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

class DesktopEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { Desktop::get().stop(); }
};
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

}  // namespace

Desktop& Desktop::get() {
  static Desktop* desktop = new Desktop();
  return *desktop;
}

std::vector<FilesDropped> Desktop::files_dropped() const {
  std::lock_guard lock(dropped_mutex_);
  return dropped_;
}

std::vector<FilesDropped> Desktop::wait_for_files_dropped(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(dropped_mutex_);
  dropped_changed_.wait_for(lock, limit, [&] { return dropped_.size() >= count; });
  return dropped_;
}

void Desktop::stop() {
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

Desktop::Desktop() {
  if (!find_program_on_path("Xvfb")) {
    skip_ = "Xvfb is not installed (scripts/setup.sh installs it)";
    return;
  }
  if (!start_xvfb()) return;
  start_host();
}

// The web engine's processes (children of this one) outlive their host; they go before the
// display and the scratch folder they use, and none outlives the test program.
void Desktop::end_engine_processes() {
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

bool Desktop::start_xvfb() {
  XDisplay display = tova::testing::start_xvfb();
  xvfb_pid_ = display.server;
  if (!display.error.empty()) return fail(display.error);
  display_ = display.name;
  return true;
}

void Desktop::start_host() {
  // The web views' storage goes to a scratch folder, not the user's.
  setenv("XDG_DATA_HOME", (scratch_->path() / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (scratch_->path() / "cache").c_str(), 1);
  commands_ = std::make_unique<TestCommands>([this] { return platform_ && platform_->windows().on_main_thread(); });
  std::promise<std::string> started;
  auto ready = started.get_future();
  std::promise<void> finished;
  gtk_finished_ = finished.get_future();
  gtk_thread_ = std::thread([this, &started, finished = std::move(finished)]() mutable {
    auto p = Platform::desktop(app_context(), commands_->dispatcher, TOVALINE_GUI_MODULE);
    if (!p) {
      started.set_value(p.error());
      return;
    }
    std::unique_ptr<Platform> platform = std::move(p).value();
    // The real front end, plus the probe page.
    const AppContext* ctx = &app_context();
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
    platform->gui_windows()->set_files_dropped_handler(
        [this](const std::string& label, const std::vector<std::string>& uris) {
          std::lock_guard lock(dropped_mutex_);
          dropped_.push_back(FilesDropped{label, uris});
          dropped_changed_.notify_all();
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

bool Desktop::fail(std::string why) {
  failure_ = std::move(why);
  return false;
}

void GuiHostTest::SetUp() {
  auto& d = Desktop::get();
  if (!d.skip_reason().empty()) GTEST_SKIP() << d.skip_reason();
  ASSERT_EQ(d.failure(), "");
}

void GuiHostTest::ensure_window(const std::string& label, std::optional<std::string> init_script, std::string url) {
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

Result<json::Value> GuiHostTest::run_js(const std::string& label, const std::string& body,
                                        std::chrono::milliseconds limit) {
  auto result = std::make_shared<std::promise<Result<json::Value>>>();
  auto future = result->get_future();
  windows().call_async_function(label, body, [result](Result<json::Value> r) { result->set_value(std::move(r)); });
  if (future.wait_for(limit) != std::future_status::ready) return err(std::string("no answer in time"));
  return future.get();
}

std::string GuiHostTest::js_text(const std::string& label, const std::string& body) {
  auto r = run_js(label, body);
  return r ? json::to_compact(*r) : "error: " + r.error();
}

bool GuiHostTest::wait_in_page(const std::string& label, const std::string& condition) {
  auto r = run_js(label, "for (let i = 0; i < 300; i++) { if (" + condition +
                             ") return true; await new Promise(r => setTimeout(r, 50)); } return false;");
  return r.ok() && r->is_bool() && r->as_bool();
}

std::string GuiHostTest::page_call(const std::string& label, const std::string& name, const std::string& init) {
  return js_text(label, "const r = await fetch('tovaline://localhost/ipc/' + encodeURIComponent('" + name +
                            "'), " + init +
                            ");"
                            "const type = r.headers.get('Content-Type');"
                            "const body = type === 'application/octet-stream' ? "
                            "  Array.from(new Uint8Array(await r.arrayBuffer())) : await r.json();"
                            "return {status: r.status, type, body};");
}

std::string GuiHostTest::in_page_world(const std::string& source) {
  return "const s = document.createElement('script'); s.textContent = " + json::to_compact(json::Value(source)) +
         "; document.head.appendChild(s); s.remove();";
}

}  // namespace tova::testing
