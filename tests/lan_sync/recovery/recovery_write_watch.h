// Counts the replacements of one file in a folder as they happen (each atomic save ends in a
// rename over it), so a test or a benchmark can tell "no write" from "one save" exactly.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tova::lan_sync::testing {

class FileReplacementWatch {
 public:
  FileReplacementWatch(const std::filesystem::path& folder, std::string file_name) : name_(std::move(file_name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The kernel merges an event into an identical one at the tail of the queue, so two saves in a
    // row would read as one; the temporary file's own events sit between them.
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE) < 0)
      throw std::runtime_error("inotify watch");
  }
  ~FileReplacementWatch() { ::close(fd_); }
  FileReplacementWatch(const FileReplacementWatch&) = delete;
  FileReplacementWatch& operator=(const FileReplacementWatch&) = delete;

  // Replacements of the file since the last call. The events of a rename are queued before the
  // rename returns, so nothing is missed by reading right after the operation.
  int take() {
    int count = 0;
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return count;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_MOVED_TO) && event->len > 0 && name_ == event->name) ++count;
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace tova::lan_sync::testing
