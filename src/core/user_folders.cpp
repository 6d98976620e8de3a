/*
 * Locates the user's home and base folders and judges whether a folder is private enough. Each
 * lookup takes the environment value only when it starts with a slash, then tries the next source;
 * an empty or relative value counts as unset.
 */
#include "core/user_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/fs_util.h"

namespace tova {

std::optional<std::filesystem::path> user_home_folder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fixed size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry also returns 0, with `found` left null. pw_dir points into `buf`, so
  // the path is built before returning.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> user_base_folder(const char* variable, const char* under_home) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
  if (auto home = user_home_folder()) return *home / under_home;
  return std::nullopt;
}

bool is_private_folder_status(const struct stat& st) {
  // 0700 passes; 0750 does not.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

Status<> check_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return err(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return err(os_error_text(ENOTDIR));
  // Another user's folder passes at 0755 and is refused at 0775.
  if (st.st_uid != ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)))
    return err(std::string("the folder belongs to another user and others can write to it"));
  return ok_status();
}

}  // namespace tova
