// The data and configuration directory: the hidden folder ".pelkaro" in the home directory, or the
// directory named by "config_dir.txt" in that folder. Every consumer asks afresh each time, so a
// change of the pointer takes effect at the next access.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace tova {

// The home directory (HOME, else the password database, else the working directory, else ".")
// joined with ".pelkaro" and normalised. Never fails.
std::filesystem::path default_config_dir();

// The pointer text trimmed of white space and normalised; an empty text means `default_dir`.
// Errors: "配置目录必须为绝对路径", "配置目录不能越过文件系统根目录".
Result<std::filesystem::path> default_config_dir_path(std::string_view text,
                                                      const std::filesystem::path& default_dir);

// The directory in force: the process override when one is set, else the pointer's directory
// when config_dir.txt can be read and names an absolute path, else the default. Never fails.
std::filesystem::path resolve_config_dir();

// Process-wide override of the directory in force (the executable's --data-dir option and tests);
// nullopt restores the normal lookup. A relative path is made absolute against the working
// directory at the time of the call.
void set_config_dir_override(std::optional<std::filesystem::path> dir);
std::optional<std::filesystem::path> config_dir_override();

}  // namespace tova
