// The one rule for where a user's own files go: the home folder from HOME when it is an absolute
// path, else the account's home from the password database. Nothing per-user ever falls back to
// a shared folder (the working directory, /tmp).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace tova {

std::optional<std::filesystem::path> user_home_folder();

// An XDG base folder: the variable's value when it is an absolute path, else `under_home` in the
// user's home folder; none when there is no home either.
std::optional<std::filesystem::path> user_base_folder(const char* variable, const char* under_home);

// Whether a folder may hold private files of this user: it must be a folder (after links), and
// one that others can write must be ours. Fails with the reason, or the OS error when it cannot
// be examined.
Status<> check_private_folder(const std::filesystem::path& folder);

// Whether a folder's status (taken without following links) is that of a private folder of ours:
// a directory, not a link, of this user, that no one else can enter.
bool is_private_folder_status(const struct stat& st);

}  // namespace tova
