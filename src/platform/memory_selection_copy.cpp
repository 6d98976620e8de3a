/*
 * Simulates the copy of a selection with counters and scripted state under one mutex.
 * request_copy() walks a fixed order of outcomes and reaches the keystroke only when none of the
 * earlier ones applies. Time moves only through pause(), which counts held keys down and then runs
 * the test's step. Both callbacks are copied under the lock and run after it is dropped, so they
 * may call back into this object.
 */
#include "platform/memory_selection_copy.h"

#include <utility>

namespace tova {

bool MemorySelectionCopier::may_post_events() {
  std::lock_guard lock(mutex_);
  return trusted_;
}

bool MemorySelectionCopier::is_key_down(SelectionKey key) {
  std::lock_guard lock(mutex_);
  ++reads_[key];
  auto it = held_.find(key);
  // Any count but zero reads as down, which covers the negative "until released" value.
  return it != held_.end() && it->second != 0;
}

std::uint64_t MemorySelectionCopier::frontmost_process() {
  std::lock_guard lock(mutex_);
  return frontmost_;
}

CopyRequest MemorySelectionCopier::request_copy(std::uint64_t target) {
  std::function<void()> action;
  CopyRequest out;
  {
    std::lock_guard lock(mutex_);
    ++requests_;
    // A forced status skips even the focus check. The request is counted, but no keystroke is.
    if (forced_) return CopyRequest{*forced_, std::nullopt};
    // Target 0 is turned away explicitly, as frontmost_ also starts at 0 and would otherwise
    // match.
    if (target == 0 || frontmost_ != target) return CopyRequest{CopyRequestStatus::FocusChanged, std::nullopt};
    // A terminal's text comes back directly, without a keystroke; it may be empty when nothing is
    // selected.
    if (terminal_) return CopyRequest{CopyRequestStatus::TerminalSelection, *terminal_};
    ++keystrokes_;
    action = keystroke_action_;
    out.status = CopyRequestStatus::KeystrokeSent;
  }
  // Outside the lock: the target's reaction may read this twin.
  if (action) action();
  return out;
}

void MemorySelectionCopier::pause(std::chrono::milliseconds duration) {
  std::function<void(int)> step;
  int number = 0;
  {
    std::lock_guard lock(mutex_);
    number = ++waits_;
    waited_ += duration;
    // hold_key(key, 2) reads down now and after the first wait (1 left), and up after the second
    // (0 left). Negative counts are not touched.
    for (auto& [key, left] : held_)
      if (left > 0) --left;
    step = pause_step_;
  }
  // Runs after the countdown, so the step already sees the keys this wait released.
  if (step) step(number);
}

void MemorySelectionCopier::set_trusted(bool trusted) {
  std::lock_guard lock(mutex_);
  trusted_ = trusted;
}

void MemorySelectionCopier::set_frontmost(std::uint64_t pid) {
  std::lock_guard lock(mutex_);
  frontmost_ = pid;
}

void MemorySelectionCopier::hold_key(SelectionKey key, int waits) {
  std::lock_guard lock(mutex_);
  held_[key] = waits;
}

void MemorySelectionCopier::release_key(SelectionKey key) {
  std::lock_guard lock(mutex_);
  held_.erase(key);
}

void MemorySelectionCopier::set_terminal(std::optional<std::optional<std::string>> primary_text) {
  std::lock_guard lock(mutex_);
  terminal_ = std::move(primary_text);
}

void MemorySelectionCopier::force_request_status(std::optional<CopyRequestStatus> status) {
  std::lock_guard lock(mutex_);
  forced_ = status;
}

void MemorySelectionCopier::on_keystroke(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  keystroke_action_ = std::move(action);
}

void MemorySelectionCopier::on_pause(std::function<void(int)> step) {
  std::lock_guard lock(mutex_);
  pause_step_ = std::move(step);
}

int MemorySelectionCopier::keystrokes() const {
  std::lock_guard lock(mutex_);
  return keystrokes_;
}

int MemorySelectionCopier::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int MemorySelectionCopier::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

std::chrono::milliseconds MemorySelectionCopier::waited() const {
  std::lock_guard lock(mutex_);
  return waited_;
}

int MemorySelectionCopier::reads_of(SelectionKey key) const {
  std::lock_guard lock(mutex_);
  auto it = reads_.find(key);
  return it == reads_.end() ? 0 : it->second;
}

}  // namespace tova
