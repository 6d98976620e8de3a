#include "storage/config_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/text_util.h"
#include "core/user_folders.h"
#include "commands/shell_utils.h"

namespace tova {

namespace {

// Never destroyed: a thread still running while the process exits may still ask for it.
std::mutex& g_override_mutex = *new std::mutex;
std::optional<std::filesystem::path>& g_override = *new std::optional<std::filesystem::path>;

Result<std::filesystem::path> normalize_lexically(std::string_view text) {
  auto r = normalize_path_lexically(text);
  if (!r) return err(std::move(r).error());
  return std::filesystem::path(std::move(r).value());
}

// The whole content of a file; false on any failure.
bool read_whole_file(const std::filesystem::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

std::filesystem::path default_config_dir() {
  // Without a home folder there is no default: an empty path, which every user of it refuses.
  const auto home = user_home_folder();
  if (!home) return {};
  std::filesystem::path joined = *home / ".pelkaro";
  auto normalized = normalize_lexically(joined.string());
  return normalized ? std::move(normalized).value() : joined;
}

Result<std::filesystem::path> default_config_dir_path(std::string_view text,
                                                      const std::filesystem::path& default_dir) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return normalize_lexically(default_dir.string());
  return normalize_lexically(trimmed);
}

std::filesystem::path resolve_config_dir() {
  if (auto o = config_dir_override()) return *o;
  std::filesystem::path dflt = default_config_dir();
  // Plain reads: a stream over a folder named config_dir.txt throws while reading, and this
  // function must never fail.
  std::string text;
  if (!read_whole_file(dflt / "config_dir.txt", text) || !is_valid_utf8(text)) return dflt;
  auto dir = default_config_dir_path(text, dflt);
  return dir ? std::move(dir).value() : dflt;
}

void set_config_dir_override(std::optional<std::filesystem::path> dir) {
  if (dir && dir->is_relative()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(*dir, ec);
    if (!ec) dir = abs;
  }
  std::lock_guard lock(g_override_mutex);
  g_override = std::move(dir);
}

std::optional<std::filesystem::path> config_dir_override() {
  std::lock_guard lock(g_override_mutex);
  return g_override;
}

}  // namespace tova
