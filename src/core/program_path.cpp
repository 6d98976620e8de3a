/*
 * Tries the absolute folders of a colon-separated list in order and returns the first candidate
 * that passes the file checks.
 */
#include "core/program_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tova {

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // stat follows symlinks, so a link to an executable counts; the regular-file test excludes
  // directories, whose execute bit means search permission.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> find_program_on_path(std::string_view program, std::string_view path_list) {
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    const std::string_view folder = path_list.substr(start, end - start);
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate(folder);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate += program;
      if (is_executable_file(candidate)) return candidate;
    }
    // After the last entry this is one past the size, which ends the loop; an empty list gets one
    // fruitless pass.
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> find_program_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  return find_program_on_path(program, path ? path : "/usr/bin:/bin");
}

}  // namespace tova
