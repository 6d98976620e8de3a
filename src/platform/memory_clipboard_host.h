// The clipboard in memory, for tests: content set by the test stands for another application's
// copy (types in the owner's order, an owner process), reads and writes can be made to fail, and
// every change counts like on the desktop. Work items run on a thread of its own, one at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clipboard_host.h"

namespace tova {

struct MemoryClipContent {
  // (type, data) in the owner's order, under the program's type names.
  std::vector<std::pair<std::string, std::string>> entries;
  // File references: offered when not empty.
  std::vector<std::string> files;
  std::optional<std::int64_t> owner_pid;
};

class MemoryClipboardHost : public ClipboardHost {
 public:
  MemoryClipboardHost();
  ~MemoryClipboardHost() override;
  MemoryClipboardHost(const MemoryClipboardHost&) = delete;
  MemoryClipboardHost& operator=(const MemoryClipboardHost&) = delete;

  // Another application takes the clipboard (one change).
  void set_content(MemoryClipContent content);
  // The clipboard is emptied by another party (one change).
  void clear();
  // Every read (types, data, text, files) fails with this error; none: reads work again.
  void fail_reads(std::optional<ClipboardError> error);
  // Reading the change count fails with this error; none: it works again.
  void fail_change_count(std::optional<ClipboardError> error);
  // Every write fails with this error and changes nothing.
  void fail_writes(std::optional<ClipboardError> error);
  // Runs once right after the next write took the clipboard, on the host thread (another
  // application copying at that moment).
  void after_next_write(std::function<void()> action);
  // The content as it stands.
  MemoryClipContent content() const;
  // How many reads of content (data, text, files) were made.
  std::uint64_t content_reads() const;
  bool is_shut_down() const;

  bool post(std::function<void()> item) override;
  bool on_host_thread() const override;
  ClipResult<std::int64_t> change_count() override;
  ClipResult<std::vector<std::string>> types() override;
  ClipResult<std::optional<std::string>> data(std::string_view type, std::uint64_t max_bytes) override;
  ClipResult<std::optional<std::string>> text(std::uint64_t max_bytes) override;
  ClipResult<std::optional<std::vector<std::string>>> file_paths() override;
  std::optional<std::int64_t> owner_process_id() override;
  ClipResult<std::int64_t> write_text(std::string text) override;
  ClipResult<std::int64_t> write_image(std::string png, std::string bmp) override;
  void shutdown() override;

 private:
  void run();
  ClipResult<std::int64_t> write(MemoryClipContent content);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  MemoryClipContent content_;
  std::int64_t count_ = 0;
  std::uint64_t reads_ = 0;
  std::optional<ClipboardError> read_error_;
  std::optional<ClipboardError> count_error_;
  std::optional<ClipboardError> write_error_;
  std::function<void()> after_write_;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace tova
