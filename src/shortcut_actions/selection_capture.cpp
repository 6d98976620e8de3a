#include "shortcut_actions/selection_capture.h"

#include <utility>

#include "clipboard_collection/pasteboard_access.h"
#include "clipboard_collection/snapshot.h"
#include "core/clock.h"
#include "platform/selection_copy.h"
#include "storage/record_rows.h"

namespace tova {

const json::Record<ShortcutContext>& describe(json::Tag<ShortcutContext>) {
  // Both keys required, a repeated key refused, an array read as [target, capturedAt] (a longer
  // one refused); unsigned fields refuse negative and fractional numbers.
  static const auto& r = json::describe_record<ShortcutContext>("ShortcutContext", [](auto& r) {
    r.field("target", &ShortcutContext::target).required();
    r.field("capturedAt", &ShortcutContext::captured_at).required();
  });
  return r;
}

namespace {

std::mutex& selection_mutex() {
  static std::mutex mutex;
  return mutex;
}

Result<std::int64_t, std::string> change_count_or_unavailable() {
  auto count = pasteboard_change_count();
  if (!count) return err(std::string(selection_code::kCopyUnavailable));
  return *count;
}

Result<Unit, std::string> fail(std::string_view code) { return err(std::string(code)); }

// Whether any of the listed keys is down; the reads stop at the first one that is.
bool any_selection_key_down(SelectionCopier& copier) {
  for (const SelectionKey key : kSelectionKeysInOrder)
    if (copier.is_key_down(key)) return true;
  return false;
}

}  // namespace

Result<SelectionLockGuard, std::string> try_lock_selection() {
  std::unique_lock lock(selection_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return err(std::string(selection_code::kBusy));
  return SelectionLockGuard(std::move(lock));
}

Result<Unit, std::string> post_copy_keystroke(std::uint64_t target) {
  auto copier = selection_copier();
  if (!copier->may_post_events()) return fail(selection_code::kAccessibility);
  if (target == 0 || copier->frontmost_process() != target) return fail(selection_code::kFocusChanged);
  CopyRequest request = copier->request_copy(target);
  switch (request.status) {
    case CopyRequestStatus::KeystrokeSent:
      return Unit{};
    case CopyRequestStatus::FocusChanged:
      return fail(selection_code::kFocusChanged);
    case CopyRequestStatus::Unavailable:
      return fail(selection_code::kCopyUnavailable);
    case CopyRequestStatus::TerminalSelection:
      break;
  }
  // A terminal: its selected text is what the user meant to copy. Nothing selected changes
  // nothing, and the copy then settles on the clipboard as it was.
  if (!request.primary_text || request.primary_text->empty()) return Unit{};
  auto written = run_on_main_thread<std::int64_t>([&](ClipboardHost& host) -> Result<std::int64_t> {
    auto count = host.write_text(*request.primary_text);
    if (!count) return err(clipboard_error_text(count.error()));
    return *count;
  });
  if (!written) return fail(selection_code::kCopyUnavailable);
  return Unit{};
}

Result<std::optional<SelectionCopy>, std::string> copy_selection_from_target(
    bool enabled, const std::optional<ShortcutContext>& context) {
  using Out = std::optional<SelectionCopy>;
  if (!enabled || !context) return Out{};
  const std::uint64_t target = context->target;

  // A press read before the epoch has no age to check.
  const std::int64_t now = clock().now_ms();
  if (now >= 0) {
    const auto now_ms = static_cast<std::uint64_t>(now);
    const std::uint64_t elapsed = context->captured_at >= now_ms ? 0 : now_ms - context->captured_at;
    if (elapsed > static_cast<std::uint64_t>(kMaxPressAgeMs)) return err(std::string(selection_code::kFocusChanged));
  }
  TOVA_TRY(const std::int64_t baseline, change_count_or_unavailable());
  if (target == 0) return err(std::string(selection_code::kFocusChanged));

  auto copier = selection_copier();
  // The shortcut's own keys may still be down; a copy keystroke would combine with them.
  for (int waits = 0;; ++waits) {
    if (copier->frontmost_process() != target) return err(std::string(selection_code::kFocusChanged));
    if (!any_selection_key_down(*copier)) break;
    if (waits == kMaxKeyWaits) return err(std::string(selection_code::kKeysHeld));
    copier->pause(kSelectionPollInterval);
  }

  TOVA_TRY(const std::int64_t before_copy, change_count_or_unavailable());
  if (copier->frontmost_process() != target) return err(std::string(selection_code::kFocusChanged));
  TOVA_CHECK(post_copy_keystroke(target));

  bool moved = false;
  std::optional<std::int64_t> previous;
  int same = 0;
  for (int poll = 0; poll < kMaxSettlePolls; ++poll) {
    copier->pause(kSelectionPollInterval);
    if (copier->frontmost_process() != target) return err(std::string(selection_code::kFocusChanged));
    TOVA_TRY(const std::int64_t count, change_count_or_unavailable());
    same = previous == count ? same + 1 : 1;
    previous = count;
    if (count != before_copy) {
      moved = true;
      if (same >= kSettledPolls) return Out{SelectionCopy{target, count}};
    }
  }
  if (moved || before_copy != baseline) return err(std::string(selection_code::kClipboardChanged));
  // Nothing was copied (nothing selected, say): the action works on what the clipboard held.
  TOVA_CHECK(verify_selection_unchanged(target, baseline));
  return Out{SelectionCopy{target, baseline}};
}

Result<Unit, std::string> verify_selection_unchanged(std::uint64_t target, std::int64_t expected) {
  if (target == 0 || selection_copier()->frontmost_process() != target) return fail(selection_code::kFocusChanged);
  TOVA_TRY(const std::int64_t count, change_count_or_unavailable());
  if (count != expected) return fail(selection_code::kClipboardChanged);
  return Unit{};
}

Result<Unit, std::string> verify_clipboard_sequence(std::int64_t expected) {
  TOVA_TRY(const std::int64_t sequence, current_clipboard_sequence());
  if (sequence != expected) return fail(selection_code::kClipboardChanged);
  return Unit{};
}

std::optional<RecordFileMatch> lookup_recording_input(std::string_view key, std::int64_t current,
                                                      std::string_view content_hash, bool previous_allowed,
                                                      std::int64_t previous) {
  if (auto found = find_pending_recording_input(key, static_cast<std::uint64_t>(current))) return found->match;
  if (!previous_allowed) return std::nullopt;
  // The copy put the same content on the clipboard again: what was recorded for it still counts.
  auto found = find_pending_recording_input(key, static_cast<std::uint64_t>(previous));
  if (!found || found->text != content_hash) return std::nullopt;
  return found->match;
}

Result<std::optional<CollectedRecords>, std::string> find_reusable_recording_input(Storage& storage,
                                                                                   std::int64_t current,
                                                                                   std::string_view content_hash,
                                                                                   bool previous_allowed,
                                                                                   std::int64_t previous) {
  using Out = std::optional<CollectedRecords>;
  const std::string key = pending_input_key(storage);
  auto match = lookup_recording_input(key, current, content_hash, previous_allowed, previous);
  if (!match) return Out{};
  bool intact = false;
  if (!match->ids.empty() && match->ids.size() == match->paths.size()) {
    auto resolved = resolve_record_files(storage, *match);
    if (!resolved) return err(resolved.error().display());
    intact = *resolved;
  }
  if (!intact) {
    drop_pending_recording_input(key, static_cast<std::uint64_t>(current));
    return Out{};
  }

  CollectedRecords records{CollectedRecordKind::PathReference, match->ids, match->paths};
  switch (match->kind) {
    case RecordKind::Ocr:
      records.kind = CollectedRecordKind::OcrImage;
      break;
    case RecordKind::PathRef:
      records.kind = CollectedRecordKind::PathReference;
      break;
    case RecordKind::Paste: {
      // The queue keeps the record kind only; the item says whether it holds a text or an image.
      auto item = fetch_paste_item(storage, match->ids.front());
      if (!item) return err(item.error().display());
      if (!*item) {
        drop_pending_recording_input(key, static_cast<std::uint64_t>(current));
        return Out{};
      }
      records.kind = (*item)->kind == PasteKind::Image ? CollectedRecordKind::ImagePaste : CollectedRecordKind::TextPaste;
      break;
    }
  }
  if (!find_pending_recording_input(key, static_cast<std::uint64_t>(current)))
    push_pending_recording_input(
        PendingRecordingInput{key, std::string(content_hash), std::move(*match), static_cast<std::uint64_t>(current)});
  return Out{std::move(records)};
}

void queue_shortcut_recording_input(Storage& storage, std::int64_t sequence, std::string content_hash,
                                    const CollectedRecords& records) {
  queue_shortcut_recording_input(
      static_cast<const Storage&>(storage), static_cast<std::uint64_t>(sequence), std::move(content_hash),
      RecordFileMatch{collected_record_kind_to_record_kind(records.kind), records.ids, records.paths});
}

Result<ShortcutPreamble, std::string> run_shortcut_preamble(const StorageState& state,
                                                            bool AppSettings::*copy_setting,
                                                            const std::optional<ShortcutContext>& context) {
  TOVA_TRY(auto selection, try_lock_selection());
  std::unique_lock inputs(content_save_lock());
  TOVA_TRY(auto guard, read_storage_state(state));
  ShortcutPreamble preamble(std::move(selection), std::move(inputs), std::move(guard));

  const auto& database = preamble.storage().database_path();
  if (!database || !database->has_parent_path() || database->parent_path().empty())
    return err(std::string(kNoDataDirectoryText));
  preamble.data_dir = database->parent_path();
  TOVA_TRY(preamble.settings, current_settings());
  TOVA_TRY(preamble.seq_before, current_clipboard_sequence());
  TOVA_TRY(preamble.copy, copy_selection_from_target(preamble.settings.*copy_setting, context));
  TOVA_TRY(preamble.seq_after, current_clipboard_sequence());
  TOVA_TRY(preamble.files, read_clipboard_files_on_main());
  if (preamble.copy) TOVA_CHECK(verify_selection_unchanged(preamble.copy->target, preamble.copy->change_count));
  TOVA_CHECK(verify_clipboard_sequence(preamble.seq_after));
  return preamble;
}

}  // namespace tova
