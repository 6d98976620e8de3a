// What the two clipboard shortcut actions share: the press they were started by, the selection
// lock that lets one of them run at a time, the copy of the selection in the application that was
// in front (the copy keystroke, then waiting for the clipboard to settle), the checks that focus
// and clipboard stayed put, the reuse of records already made for a clipboard change, and the
// preamble both actions begin with.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/history/clipboard_collection.h"
#include "settings/settings.h"
#include "storage/store.h"

namespace tova {

class Storage;

// The key press: the process in front when it was pressed (0: none) and when, in milliseconds
// since the epoch. Read from {"target", "capturedAt"} (both keys, once each) or [target,
// capturedAt]; each a non-negative integer.
struct ShortcutContext {
  std::uint64_t target = 0;
  std::uint64_t captured_at = 0;
  bool operator==(const ShortcutContext&) const = default;
};
const json::Record<ShortcutContext>& describe(json::Tag<ShortcutContext>);

// The codes the user interface translates.
namespace selection_code {
inline constexpr std::string_view kBusy = "__SELECTION_BUSY__";
inline constexpr std::string_view kFocusChanged = "__SELECTION_FOCUS_CHANGED__";
inline constexpr std::string_view kKeysHeld = "__SELECTION_KEYS_HELD__";
inline constexpr std::string_view kAccessibility = "__SELECTION_ACCESSIBILITY__";
inline constexpr std::string_view kCopyUnavailable = "__SELECTION_COPY_UNAVAILABLE__";
inline constexpr std::string_view kClipboardChanged = "__SELECTION_CLIPBOARD_CHANGED__";
}  // namespace selection_code

// A press older than this is not copied from any more (one millisecond more fails).
inline constexpr std::int64_t kMaxPressAgeMs = 2000;
// Keys still held after the shortcut: this many waits of the interval before giving up.
inline constexpr int kMaxKeyWaits = 75;
// The clipboard after the keystroke: at most this many polls of the interval.
inline constexpr int kMaxSettlePolls = 75;
inline constexpr std::chrono::milliseconds kSelectionPollInterval{20};
// Polls in a row that must read the same new change count.
inline constexpr int kSettledPolls = 3;

// The failure text of a preamble whose store has no database file.
inline constexpr std::string_view kNoDataDirectoryText = "当前 SQLite 存储缺少数据目录";

// The selection lock, held for a whole action; released when the guard goes, however the action
// ends.
class SelectionLockGuard {
 public:
  explicit SelectionLockGuard(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  SelectionLockGuard(SelectionLockGuard&&) noexcept = default;
  SelectionLockGuard& operator=(SelectionLockGuard&&) noexcept = default;
  void release() {
    if (lock_.owns_lock()) lock_.unlock();
  }

 private:
  std::unique_lock<std::mutex> lock_;
};
// Never waits: "__SELECTION_BUSY__" while another action holds it.
Result<SelectionLockGuard, std::string> try_lock_selection();

// The outcome of a copy: who got the keystroke and the clipboard's change count once it settled
// (the count from before when the copy changed nothing).
struct SelectionCopy {
  std::uint64_t target = 0;
  std::int64_t change_count = 0;
  bool operator==(const SelectionCopy&) const = default;
};

// Copies the selection of the press's target (see the .cpp for the steps); none when `enabled` is
// false or there is no press. Errors are the selection codes.
Result<std::optional<SelectionCopy>, std::string> copy_selection_from_target(
    bool enabled, const std::optional<ShortcutContext>& context);
// The keystroke itself: the permission, the focus, then the request; a terminal's selected text is
// put on the clipboard through the clipboard layer instead.
Result<Unit, std::string> post_copy_keystroke(std::uint64_t target);
// The target is still in front and the clipboard still at `expected`.
Result<Unit, std::string> verify_selection_unchanged(std::uint64_t target, std::int64_t expected);
// The clipboard sequence is still `expected`.
Result<Unit, std::string> verify_clipboard_sequence(std::int64_t expected);

// The records of the pending input for this clipboard change (any content), else, when allowed,
// those of the previous change when their content hash is `content_hash`. The caller holds
// content_save_lock().
std::optional<RecordFileMatch> lookup_recording_input(std::string_view key, std::int64_t current,
                                                      std::string_view content_hash, bool previous_allowed,
                                                      std::int64_t previous);
// The records to reuse for this clipboard change: those found by lookup_recording_input while they
// still hold their files; stale ones are dropped, and records found under the previous change are
// registered for the current one. The caller holds content_save_lock().
Result<std::optional<CollectedRecords>, std::string> find_reusable_recording_input(Storage& storage,
                                                                                   std::int64_t current,
                                                                                   std::string_view content_hash,
                                                                                   bool previous_allowed,
                                                                                   std::int64_t previous);
// Registers records made or found for this clipboard change. The caller holds content_save_lock().
void queue_shortcut_recording_input(Storage& storage, std::int64_t sequence, std::string content_hash,
                                    const CollectedRecords& records);

// The locks an action holds and what the preamble read. The locks go in the reverse order of
// taking: the storage read guard, the content save lock (the pending inputs' lock), the selection
// lock; release() lets them go early so events can be emitted after, the destructor otherwise.
class ShortcutPreamble {
 public:
  ShortcutPreamble(SelectionLockGuard selection, std::unique_lock<std::mutex> inputs, StorageReadGuard storage)
      : selection_(std::move(selection)), inputs_(std::move(inputs)), storage_(std::move(storage)) {}
  ShortcutPreamble(ShortcutPreamble&&) noexcept = default;
  ~ShortcutPreamble() { release(); }

  Storage& storage() const { return **storage_; }
  void release() {
    storage_.reset();
    if (inputs_.owns_lock()) inputs_.unlock();
    selection_.release();
  }

  std::filesystem::path data_dir;
  AppSettings settings;
  std::int64_t seq_before = 0;
  std::int64_t seq_after = 0;
  std::optional<SelectionCopy> copy;
  // The clipboard's file list; none when it lists none.
  std::optional<std::vector<std::string>> files;

 private:
  SelectionLockGuard selection_;
  std::unique_lock<std::mutex> inputs_;
  std::optional<StorageReadGuard> storage_;
};

// The start of both actions: the selection lock (never waited for), the content save lock, the
// storage read guard, the data directory, the settings, the clipboard sequence before and after the
// copy (made when the action's `copy_setting` is on and there is a press) and the clipboard's file
// list, then the checks that focus and clipboard did not move. Any failure releases every lock.
Result<ShortcutPreamble, std::string> run_shortcut_preamble(const StorageState& state,
                                                            bool AppSettings::*copy_setting,
                                                            const std::optional<ShortcutContext>& context);

}  // namespace tova
