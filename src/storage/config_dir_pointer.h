// The pointer file config_dir.txt in the default data directory: its checked reading at start-up,
// its atomic replacement by the data directory move, and the lock that keeps configuration writes
// and the move apart.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tova {

inline constexpr const char* kConfigDirPointerName = "config_dir.txt";

// One process-wide mutex held by every writer of configuration files and, for its whole run, by the
// data directory move.
std::mutex& config_write_lock();

// The directory in force, created with its missing parents; or the system error's text.
Result<std::filesystem::path> ensure_config_dir();

// Start-up's reading of the pointer. Only a missing config_dir.txt means the default directory;
// one that exists but cannot be read (or is not UTF-8 text) is an error, so that start-up stops
// with its data-folder alert instead of silently opening an empty store in the default directory.
// resolve_config_dir itself never fails. Error: "无法读取配置目录指针：{}：{}" (path, reason).
Status<> check_config_dir_pointer_readable();

// Makes config_dir.txt name `dir` (written whole, synced and moved into place, then the folder
// synced); removes it when `dir` is the default directory. Error texts as the move reports them.
Status<> switch_config_dir_pointer(const std::filesystem::path& dir);
Status<> write_pointer_file(const std::filesystem::path& pointer_path, std::string_view text);

}  // namespace tova
