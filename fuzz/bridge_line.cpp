// One line of the headless bridge on a started application whose home, data and state folders
// are a scratch folder. Only commands that stay inside that folder are dispatched: anything that
// could start the system opener, move the data folder or write to a path of the input's choosing
// is filtered out before it reaches the bridge. Each line must get exactly one reply, every line
// written must be JSON, and file descriptors and threads must not pile up over the runs.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "capture_diagnostics/capture_diagnostics.h"
#include "commands/command_table.h"
#include "core/json.h"
#include "shell/application.h"
#include "platform/platform.h"
#include "shell/bridge.h"
#include "check.h"

namespace {

using namespace tova;
using tova_fuzz::shown;

// Kept for the whole process and never destroyed: its threads outlive libFuzzer's exit path.
Application* g_app = nullptr;
// Ended at exit before the process's event emitter, which it leaves as it goes.
std::unique_ptr<Platform> g_platform;
std::size_t g_runs = 0;
std::size_t g_fd_baseline = 0;
std::size_t g_thread_baseline = 0;
std::size_t g_fd_high = 0;
constexpr std::size_t kWarmUpRuns = 200;
constexpr std::size_t kFdSlack = 32;
constexpr std::size_t kThreadSlack = 64;

// The commands that are bound in this build and only read or write the application's own
// folders. A name outside the command table is dispatched too (it is answered "not found").
constexpr std::string_view kAllowed[] = {
    "get_config_dir",
    "preview_config_dir",
    "load_settings",
    "save_settings",
    "clear_app_diagnostics",
    "clear_capture_diagnostics",
    "complete_capture_session",
    "get_app_diagnostics_events",
    "get_app_diagnostics_status",
    "get_capture_diagnostic_timeline",
    "get_capture_diagnostics_overview",
    "get_capture_diagnostics_status",
    "get_capture_log_path",
    "list_capture_diagnostic_sessions",
    "log_capture_event",
    "record_app_diagnostic",
    "register_capture_diagnostics_renderer",
    "renew_capture_diagnostics_leases",
    "set_app_diagnostics_enabled",
    "set_capture_diagnostics_enabled",
    "set_capture_diagnostics_retention_days",
};

// Named anywhere in the raw line, these keep it out whatever the JSON says.
constexpr std::string_view kRefusedWords[] = {"open_", "export_", "set_config_dir", "restart_"};

bool dispatchable(std::string_view line) {
  for (auto word : kRefusedWords)
    if (line.find(word) != std::string_view::npos) return false;
  // The bridge reads the line with this same parse; `cmd` is the name it dispatches.
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return true;
  const json::Value* cmd = parsed->as_object().find("cmd");
  if (!cmd || !cmd->is_string()) return true;
  const std::string& name = cmd->as_string();
  for (auto word : kRefusedWords)
    if (name.find(word) != std::string::npos) return false;
  if (!find_command(name)) return true;
  for (auto allowed : kAllowed)
    if (name == allowed) return true;
  return false;
}

// Entries of a /proc folder; for /proc/self/fd this includes the descriptor opendir holds, which
// is the same on every count.
std::size_t count_entries(const char* folder) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(folder)) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

std::string open_fds() {
  std::string out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[512];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      out += std::string("  ") + e->d_name + " -> " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") + "\n";
    }
    ::closedir(d);
  }
  return out;
}

// Waits a little for work that finishes after the reply (writer threads closing their files).
std::size_t settled_count(const char* folder, std::size_t limit) {
  std::size_t n = count_entries(folder);
  for (int i = 0; i < 100 && n > limit; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = count_entries(folder);
  }
  return n;
}

void set_env(const char* name, const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  ::setenv(name, path.c_str(), 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::filesystem::path scratch = tova_fuzz::make_scratch_folder("bridge_line");
  set_env("HOME", scratch / "home");
  set_env("XDG_DATA_HOME", scratch / "data");
  set_env("XDG_STATE_HOME", scratch / "state");
  set_env("XDG_CONFIG_HOME", scratch / "config");
  set_env("XDG_CACHE_HOME", scratch / "cache");
  set_env("XDG_RUNTIME_DIR", scratch / "runtime");
  std::filesystem::permissions(scratch / "runtime", std::filesystem::perms::owner_all);

  StartOptions options;
  options.mode = RunMode::Bridge;
  auto started = Application::start(options);
  if (!started) {
    std::fprintf(stderr, "bridge_line: start-up failed: %s\n", started.error().alert.c_str());
    std::abort();
  }
  g_app = started.value().release();
  g_app->start_background_work();
  g_platform = Platform::headless(g_app->context(), g_app->dispatcher());
  // Registered after the emitter was made, so run before it is destroyed (libFuzzer ends with exit).
  // The application's subsystems stop first, as the program's own exit does: left running, their
  // threads would meet the statics that exit destroys.
  std::atexit([] {
    g_app->shutdown();
    g_platform.reset();
  });
  (void)g_platform->open_main_window();
  // A second line of defence behind the filter: the system opener must never run.
  diag::CaptureServiceHooks hooks = diag::capture_service_hooks();
  hooks.open_path_with_system_opener = [](const std::string& path) -> Status<> {
    tova_fuzz::fail(__FILE__, __LINE__, "system opener called", "path: " + shown(path));
  };
  diag::set_capture_service_hooks(std::move(hooks));
  std::fprintf(stderr, "bridge_line: scratch folder %s\n", scratch.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\n'));
  if (!dispatchable(line)) return 0;

  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = ::open_memstream(&buffer, &length);
  FUZZ_CHECK(out != nullptr, "open_memstream failed");
  std::istringstream in{std::string(line) + "\n"};
  const int status = run_bridge(g_platform->router(), in, out);
  std::fclose(out);
  const std::string written(buffer, length);
  std::free(buffer);

  FUZZ_CHECK(status == 0, "the bridge ended with status " + std::to_string(status));
  std::size_t replies = 0;
  std::size_t start = 0;
  while (start < written.size()) {
    const std::size_t end = written.find('\n', start);
    FUZZ_CHECK(end != std::string::npos, "output does not end with a line feed: " + shown(written.substr(start)));
    const std::string_view out_line(written.data() + start, end - start);
    auto parsed = json::parse(out_line, {json::DuplicateKeys::Refuse});
    FUZZ_CHECK(parsed.ok() && parsed->is_object(),
               "output line is not a JSON object: " + shown(out_line) + "\n  input: " + shown(line));
    if (parsed->as_object().contains("id")) ++replies;
    start = end + 1;
  }
  const bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
  FUZZ_CHECK(replies == (blank ? 0u : 1u), std::to_string(replies) + " replies to one line: " + shown(line) +
                                               "\n  output: " + shown(written, 2000));

  ++g_runs;
  if (g_runs == kWarmUpRuns) {
    g_fd_baseline = g_fd_high = settled_count("/proc/self/fd", 0);
    g_thread_baseline = settled_count("/proc/self/task", 0);
  } else if (g_runs > kWarmUpRuns) {
    const std::size_t fds = settled_count("/proc/self/fd", g_fd_high);
    if (fds > g_fd_high) {
      g_fd_high = fds;
      std::fprintf(stderr, "bridge_line: open descriptors %zu (baseline %zu) after: %s\n%s", fds, g_fd_baseline,
                   shown(line).c_str(), open_fds().c_str());
    }
    FUZZ_CHECK(fds <= g_fd_baseline + kFdSlack, "file descriptors pile up: " + std::to_string(fds) + " open, " +
                                                    std::to_string(g_fd_baseline) + " after warm-up\n" + open_fds() +
                                                    "  last input: " + shown(line));
    const std::size_t threads = settled_count("/proc/self/task", g_thread_baseline + kThreadSlack);
    FUZZ_CHECK(threads <= g_thread_baseline + kThreadSlack,
               "threads pile up: " + std::to_string(threads) + ", " + std::to_string(g_thread_baseline) +
                   " after warm-up; last input: " + shown(line));
  }
  return 0;
}
