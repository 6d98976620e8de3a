// The selection copy in memory, for tests: the test says which process is in front, which keys are
// held and for how many waits, whether events may be posted, whether the target is a terminal and
// what its selection holds, and what the target does when it gets the copy keystroke. Waits do
// not sleep: they count and run the test's per-wait step.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/selection_copy.h"

namespace tova {

class MemorySelectionCopier : public SelectionCopier {
 public:
  bool may_post_events() override;
  bool is_key_down(SelectionKey key) override;
  std::uint64_t frontmost_process() override;
  CopyRequest request_copy(std::uint64_t target) override;
  void pause(std::chrono::milliseconds duration) override;

  void set_trusted(bool trusted);
  void set_frontmost(std::uint64_t pid);
  // The key reads down for the next `waits` waits (negative: until released).
  void hold_key(SelectionKey key, int waits = -1);
  void release_key(SelectionKey key);
  // The target is a terminal whose selection holds `primary_text` (none: nothing selected); none:
  // an ordinary application.
  void set_terminal(std::optional<std::optional<std::string>> primary_text);
  // Every request answers this status without doing anything (none: requests work again).
  void force_request_status(std::optional<CopyRequestStatus> status);
  // What the target does when the keystroke arrives (copies into the clipboard twin, say).
  void on_keystroke(std::function<void()> action);
  // Runs at the end of every wait with the wait's number, from 1.
  void on_pause(std::function<void(int)> step);

  int keystrokes() const;
  int requests() const;
  int waits() const;
  std::chrono::milliseconds waited() const;
  // How often the key was read.
  int reads_of(SelectionKey key) const;

 private:
  mutable std::mutex mutex_;
  bool trusted_ = true;
  std::uint64_t frontmost_ = 0;
  std::map<SelectionKey, int> held_;  // waits left; negative: until released
  std::map<SelectionKey, int> reads_;
  std::optional<std::optional<std::string>> terminal_;
  std::optional<CopyRequestStatus> forced_;
  std::function<void()> keystroke_action_;
  std::function<void(int)> pause_step_;
  int keystrokes_ = 0;
  int requests_ = 0;
  int waits_ = 0;
  std::chrono::milliseconds waited_{0};
};

}  // namespace tova
