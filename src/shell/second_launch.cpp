#include "shell/second_launch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "commands/shell_utils.h"
#include "platform/instance_channel.h"
#include "platform/window_host.h"
#include "shell/app_menu.h"
#include "shell/runtime_lock.h"
#include "shell/tray.h"

namespace tova {

namespace {

// The main thread gets this long to run the reopen before the asker goes unanswered; the asker
// itself gives up at kReopenAnswerLimit.
constexpr std::chrono::milliseconds kReopenRunLimit{1500};

// FNV-1a, 64 bits: a stable name for a path, not a secret.
std::uint64_t path_digest(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

std::optional<std::filesystem::path> instance_endpoint() {
  const std::optional<std::filesystem::path> locks = lock_folder();
  if (!locks) return std::nullopt;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return *locks / "runtime.sock";
  const std::string lock_file = (*locks / "runtime.lock").lexically_normal().string();
  return std::filesystem::path(runtime) / kApplicationIdentifier /
         fmt::format("runtime-{:016x}.sock", path_digest(lock_file));
}

SecondLaunchListener::SecondLaunchListener(std::shared_ptr<ShellMenuServices> menus, WindowHost& windows,
                                           InstanceChannel& channel) {
  const std::optional<std::filesystem::path> endpoint = instance_endpoint();
  if (!endpoint) return;
  WindowHost* host = &windows;
  // The listener ends before the windows do (stop()), so the host outlives every request.
  auto on_reopen = [menus = std::move(menus), host] {
    return run_on_main_and_wait(*host, [menus] { restore_main_window_if_ready(*menus); }, kReopenRunLimit) ==
           MainTaskEnd::Ran;
  };
  auto listening = channel.listen(*endpoint, std::move(on_reopen));
  if (!listening) {
    std::fprintf(stderr, "a second launch cannot reach this instance: %s\n", listening.error().c_str());
    return;
  }
  listener_ = std::move(listening).value();
}

SecondLaunchListener::~SecondLaunchListener() { stop(); }

void SecondLaunchListener::stop() {
  if (listener_) listener_->stop();
}

bool ask_running_instance_to_reopen(InstanceChannel& channel) {
  const std::optional<std::filesystem::path> endpoint = instance_endpoint();
  if (!endpoint) return false;
  const ReopenOutcome outcome = channel.request_reopen(*endpoint, kReopenAnswerLimit);
  if (outcome.answer == ReopenAnswer::Refused)
    std::fprintf(stderr, "the running instance was not asked to show its window: %s\n", outcome.detail.c_str());
  return outcome.answer == ReopenAnswer::Answered;
}

}  // namespace tova
