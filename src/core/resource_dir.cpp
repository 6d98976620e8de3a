/*
 * Picks the resource folder: a mutex-guarded override wins, otherwise the /proc/self/exe link is
 * read on each call. Whether the folder exists is not checked.
 */
#include "core/resource_dir.h"

#include <mutex>

namespace tova {
namespace {
std::mutex g_mutex;
std::optional<std::filesystem::path> g_override;
}  // namespace

std::optional<std::filesystem::path> application_resource_dir() {
  {
    std::lock_guard lock(g_mutex);
    // Copied while the lock is held, so a concurrent override cannot change it mid-read.
    if (g_override) return g_override;
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path() / "resources";
}

void set_resource_dir_override(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(dir);
}

}  // namespace tova
