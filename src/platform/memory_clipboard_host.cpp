/*
 * Runs posted work items in order on one thread and serves clipboard reads and writes from a
 * content record held in memory. The queue, the content, the change count and the scripted errors
 * share one mutex, which is released before a work item or the after-write action is called, since
 * both may call back into the host. Replacing the content raises the count, whether a test or the
 * program's own write does it. Shutdown refuses new items but lets those already queued finish.
 */
#include "platform/memory_clipboard_host.h"

#include <unistd.h>

#include <algorithm>

namespace tova {

MemoryClipboardHost::MemoryClipboardHost() : thread_([this] { run(); }) {}

MemoryClipboardHost::~MemoryClipboardHost() { shutdown(); }

void MemoryClipboardHost::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    // The predicate is checked before sleeping as well, so an item posted before this thread got
    // here is not missed.
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Stopping alone does not end the loop: with two items queued at shutdown, both still run
    // before the thread returns.
    if (queue_.empty()) return;  // stopping with nothing left
    auto item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    item();
    lock.lock();
  }
}

bool MemoryClipboardHost::post(std::function<void()> item) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the push, so an accepted item is in the queue before run can
    // see it empty and leave.
    if (stopping_) return false;
    queue_.push_back(std::move(item));
  }
  wake_.notify_one();
  return true;
}

bool MemoryClipboardHost::on_host_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

void MemoryClipboardHost::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A work item may itself call shutdown, and a thread cannot join itself. The thread then stays
  // joinable, and a later call from another thread, such as the destructor's, joins it. After a
  // join, joinable is false and a repeated call does nothing here.
  if (thread_.joinable() && !on_host_thread()) thread_.join();
}

bool MemoryClipboardHost::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void MemoryClipboardHost::set_content(MemoryClipContent content) {
  std::lock_guard lock(mutex_);
  content_ = std::move(content);
  ++count_;
}

void MemoryClipboardHost::clear() { set_content({}); }

void MemoryClipboardHost::fail_reads(std::optional<ClipboardError> error) {
  std::lock_guard lock(mutex_);
  read_error_ = std::move(error);
}

void MemoryClipboardHost::fail_change_count(std::optional<ClipboardError> error) {
  std::lock_guard lock(mutex_);
  count_error_ = std::move(error);
}

void MemoryClipboardHost::fail_writes(std::optional<ClipboardError> error) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(error);
}

void MemoryClipboardHost::after_next_write(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  after_write_ = std::move(action);
}

MemoryClipContent MemoryClipboardHost::content() const {
  std::lock_guard lock(mutex_);
  return content_;
}

std::uint64_t MemoryClipboardHost::content_reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

ClipResult<std::int64_t> MemoryClipboardHost::change_count() {
  std::lock_guard lock(mutex_);
  if (count_error_) return err(*count_error_);
  return count_;
}

ClipResult<std::vector<std::string>> MemoryClipboardHost::types() {
  std::lock_guard lock(mutex_);
  if (read_error_) return err(*read_error_);
  std::vector<std::string> out;
  for (const auto& [type, data] : content_.entries) {
    // A type listed twice is reported once, at its first place: PNG, BMP, PNG gives PNG, BMP.
    if (std::find(out.begin(), out.end(), type) == out.end()) out.push_back(type);
  }
  return out;
}

ClipResult<std::optional<std::string>> MemoryClipboardHost::data(std::string_view type, std::uint64_t max_bytes) {
  std::lock_guard lock(mutex_);
  if (read_error_) return err(*read_error_);
  // Counted after the scripted error check, so a read failed by fail_reads does not count, while
  // one that finds nothing or too much does.
  ++reads_;
  for (const auto& [t, bytes] : content_.entries) {
    if (t != type) continue;
    // The limit is inclusive: with max_bytes 4, four bytes are returned and five fail. The first
    // entry of the type decides; later ones of the same type are not tried.
    if (bytes.size() > max_bytes) return err(ClipboardError{ClipboardFailure::TooLarge, {}});
    return std::optional<std::string>(bytes);
  }
  return std::optional<std::string>();
}

ClipResult<std::optional<std::string>> MemoryClipboardHost::text(std::uint64_t max_bytes) {
  std::lock_guard lock(mutex_);
  if (read_error_) return err(*read_error_);
  ++reads_;
  // The program's preference is the outer loop, so it outranks the owner's order: UTF-8 text wins
  // even when listed after legacy text.
  for (const std::string_view wanted : {clip_type::kUtf8Text, clip_type::kUtf16Text, clip_type::kLegacyText}) {
    for (const auto& [t, bytes] : content_.entries) {
      if (t != wanted) continue;
      std::optional<std::string> text;
      if (wanted == clip_type::kUtf16Text) {
        text = utf16_bytes_to_utf8(bytes);
      } else if (wanted == clip_type::kLegacyText) {
        text = latin1_to_utf8(bytes);
      } else {
        text = bytes;
      }
      // An entry that cannot be converted is passed over, leaving the next entry or the next text
      // type to answer.
      if (!text) continue;
      // Measured after conversion, in UTF-8 bytes: a Latin-1 é is one byte in the clipboard but
      // two here, so max_bytes 1 refuses it.
      if (text->size() > max_bytes) return err(ClipboardError{ClipboardFailure::TooLarge, {}});
      return text;
    }
  }
  return std::optional<std::string>();
}

ClipResult<std::optional<std::vector<std::string>>> MemoryClipboardHost::file_paths() {
  std::lock_guard lock(mutex_);
  if (read_error_) return err(*read_error_);
  ++reads_;
  if (content_.files.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(content_.files);
}

std::optional<std::int64_t> MemoryClipboardHost::owner_process_id() {
  std::lock_guard lock(mutex_);
  return content_.owner_pid;
}

ClipResult<std::int64_t> MemoryClipboardHost::write(MemoryClipContent content) {
  std::function<void()> after;
  std::int64_t count = 0;
  {
    std::lock_guard lock(mutex_);
    // Returns before after_write_ is taken, so a failed write leaves the action waiting for the
    // next one that succeeds.
    if (write_error_) return err(*write_error_);
    content_ = std::move(content);
    // Kept in a local so the caller gets the count of this write even if the action changes the
    // clipboard again: from 4, write returns 5, and a set_content in the action moves count_ to 6.
    count = ++count_;
    after = std::move(after_write_);
    // A moved-from std::function has no specified state, so it is emptied explicitly to make the
    // action run once.
    after_write_ = nullptr;
  }
  if (after) after();
  return count;
}

ClipResult<std::int64_t> MemoryClipboardHost::write_text(std::string text) {
  MemoryClipContent content;
  content.entries.emplace_back(std::string(clip_type::kUtf8Text), std::move(text));
  content.owner_pid = getpid();
  return write(std::move(content));
}

ClipResult<std::int64_t> MemoryClipboardHost::write_image(std::string png, std::string bmp) {
  MemoryClipContent content;
  content.entries.emplace_back(std::string(clip_type::kPng), std::move(png));
  content.entries.emplace_back(std::string(clip_type::kBmp), std::move(bmp));
  content.owner_pid = getpid();
  return write(std::move(content));
}

}  // namespace tova
