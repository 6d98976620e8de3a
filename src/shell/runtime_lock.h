// The single-instance lock "runtime.lock" in the lock folder.
#pragma once

#include <filesystem>
#include <optional>

#include "core/result.h"
#include "storage/errors.h"

namespace tova {

// $XDG_DATA_HOME/com.pelkaro.desktop (when absolute), else ~/.local/share/com.pelkaro.desktop
// under the user's home folder; none when there is no home folder. Not the data directory.
std::optional<std::filesystem::path> lock_folder();

class RuntimeProcessLock {
 public:
  RuntimeProcessLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~RuntimeProcessLock();
  RuntimeProcessLock(const RuntimeProcessLock&) = delete;
  RuntimeProcessLock& operator=(const RuntimeProcessLock&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_;
};

// Takes the exclusive advisory lock without waiting and writes "pid=" and "locked_at_ms=" lines.
// A lock folder that is not ours or that others can write is refused, and the lock file is never
// opened through a symbolic link.
// Another holder gives the RuntimeAlreadyRunning error; the running instance's file is untouched.
Result<std::unique_ptr<RuntimeProcessLock>, StorageError> acquire_runtime_lock(
    const std::filesystem::path& lock_file);

}  // namespace tova
