#include "shortcut_actions/text_paste_action.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>
#include <variant>

#include "clipboard_collection/clipboard_image.h"
#include "clipboard_collection/pasteboard_access.h"
#include "clipboard_collection/saving/collection_files.h"
#include "clipboard_collection/saving/duplicate_keys.h"
#include "clipboard_collection/saving/keeping.h"
#include "clipboard_collection/saving/save_content.h"
#include "commands/command_registry.h"
#include "commands/local_change.h"
#include "commands/shell_utils.h"
#include "core/clock.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "paste_snippets/image_paste.h"
#include "paste_snippets/pasted_image.h"
#include "paste_snippets/text_snippets.h"
#include "shortcut_actions/commands.h"
#include "storage/ai_write_context.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

const json::Record<TextPasteShortcutResult>& describe(json::Tag<TextPasteShortcutResult>) {
  using R = TextPasteShortcutResult;
  static const auto& r = json::describe_record<R>("TextPasteShortcutResult", [](auto& r) {
    r.field("kind", &R::kind).required();
    r.field("primary_path", &R::primary_path).required();
    r.field("all_paths", &R::all_paths).required();
    r.field("count", &R::count).required();
    r.field("reused", &R::reused).required();
    r.field("history_kind", &R::history_kind).required();
    r.field("ocr_record_id", &R::ocr_record_id);
    r.field("record_ids", &R::record_ids).required();
  });
  return r;
}

TextPasteShortcutResult empty_text_paste_result() { return TextPasteShortcutResult{}; }

TextPasteShortcutResult text_paste_result_from_saved(const CollectedRecords& saved) {
  TextPasteShortcutResult result;
  result.primary_path = saved.paths.empty() ? std::string() : saved.paths.front();
  result.all_paths = saved.paths;
  result.record_ids = saved.ids;
  result.count = saved.paths.size();
  result.reused = true;
  switch (saved.kind) {
    case CollectedRecordKind::TextPaste:
      result.kind = "text";
      result.history_kind = "paste";
      break;
    case CollectedRecordKind::OcrImage:
      result.kind = "image";
      result.history_kind = "ocr";
      if (!saved.ids.empty()) result.ocr_record_id = saved.ids.front();
      break;
    case CollectedRecordKind::ImagePaste:
      result.kind = "image";
      result.history_kind = "paste";
      break;
    case CollectedRecordKind::PathReference:
      result.kind = "file";
      result.history_kind = "path_ref";
      break;
  }
  return result;
}

std::string read_clipboard_text_for_paste() {
  auto text = run_on_main_thread<std::string>([](ClipboardHost& host) -> Result<std::string> {
    auto read = host.text(kMaxClipboardTransfer);
    if (!read.ok() || !*read) return std::string();
    return std::move(**read);
  });
  return text ? std::move(*text) : std::string();
}

Result<std::optional<std::vector<std::uint8_t>>, std::string> read_clipboard_image_for_paste() {
  using Out = std::optional<std::vector<std::uint8_t>>;
  ClipboardImageResult read = read_clipboard_image_with_retries(false);
  if (std::holds_alternative<NoClipboardImage>(read)) return Out{};
  if (auto* image = std::get_if<ClipboardImageRead>(&read)) return Out{std::move(image->png)};
  auto& failure = std::get<ClipboardImageFailure>(read);
  if (failure.error_kind == diag::CaptureErrorKind::ClipboardDataTooLarge ||
      failure.message == image::kPasteImageSystemLimit)
    return err(std::string(image::kPasteImageSystemLimit));
  return err(std::move(failure.message));
}

namespace {

std::string error_code_text(const std::error_code& ec) {
  return ec.category() == std::system_category() ? os_error_text(ec.value()) : ec.message();
}

std::string staged_name(const std::string& time_part, std::uint64_t n) {
  return n == 0 ? time_part + ".png" : time_part + "_" + std::to_string(n) + ".png";
}

// A name is taken when something answers to it, following links.
bool name_is_taken(const fs::path& path) { return assets_fs::stat_path(path).ok(); }

}  // namespace

Result<fs::path, std::string> stage_pasted_image(const fs::path& data_dir, std::span<const std::uint8_t> png,
                                                 bool to_ocr) {
  TOVA_TRY(const fs::path folder, new_asset_shard_path(data_dir, to_ocr ? "ocr" : "paste"));
  const std::string time_part = assets_fs::format_local_time(clock().now_ms(), "paste_%Y%m%d_%H%M%S");
  std::uint64_t n = 0;
  while (name_is_taken(folder / staged_name(time_part, n))) ++n;

  const auto failed = [](const std::error_code& ec) { return err("Failed to write PNG: " + error_code_text(ec)); };
  auto temp = create_collection_temp_file(folder);
  if (!temp) return failed(temp.error());
  if (auto ec = temp->write_all_and_sync(png.data(), png.size())) {
    ::unlink(temp->path().c_str());
    return failed(ec);
  }
  temp->close();
  // The chosen name may be taken meanwhile (a dangling link counts too): never replace, move on.
  for (;;) {
    fs::path target = folder / staged_name(time_part, n);
    const std::error_code ec = persist_collection_temp_file(*temp, target);
    if (!ec) return target;
    if (ec != std::errc::file_exists) {
      ::unlink(temp->path().c_str());
      return failed(ec);
    }
    ++n;
  }
}

Result<CollectedRecords, StorageError> register_staged_image(Storage& storage, const fs::path& staged,
                                                             std::span<const std::uint8_t> png, bool to_ocr) {
  if (to_ocr)
    return save_collected_image(storage, staged, png, "paste-" + collection_record_id("image"), json::Object{},
                                std::nullopt);
  auto saved = register_image_paste(storage, staged, png);
  // A refusal before the file was taken in leaves it where it was staged; it belongs to no record.
  if (!saved) ::unlink(staged.c_str());
  return saved;
}

namespace {

using Png = std::vector<std::uint8_t>;

// What the action announces once every lock is released.
struct PasteEvents {
  std::optional<std::pair<CollectedRecordKind, std::vector<std::string>>> promoted;
};

Result<Unit, std::string> promote_pasted(Storage& storage, const CollectedRecords& records, PasteEvents& events) {
  auto promoted = promote_collected_records_tx(storage, records);
  if (!promoted) return err(promoted.error().display());
  events.promoted.emplace(records.kind, std::move(*promoted));
  return Unit{};
}

bool is_limit_code(std::string_view text) {
  return text == image::kPasteImageSystemLimit || text == kPasteImageCustomLimit;
}

// The kind of the records a pending input holds: the queue keeps the record table only, a paste
// item says itself whether it is a text or an image. None when the item is gone.
Result<std::optional<CollectedRecordKind>, std::string> pending_records_kind(Storage& storage,
                                                                             const RecordFileMatch& match) {
  using Out = std::optional<CollectedRecordKind>;
  switch (match.kind) {
    case RecordKind::Ocr:
      return Out{CollectedRecordKind::OcrImage};
    case RecordKind::PathRef:
      return Out{CollectedRecordKind::PathReference};
    case RecordKind::Paste:
      break;
  }
  if (match.ids.empty()) return Out{};
  auto item = fetch_paste_item(storage, match.ids.front());
  if (!item) return err(item.error().display());
  if (!*item) return Out{};
  return Out{(*item)->kind == PasteKind::Image ? CollectedRecordKind::ImagePaste : CollectedRecordKind::TextPaste};
}

TextPasteShortcutResult new_record_result(std::string kind, const CollectedRecords& saved, bool to_ocr) {
  TextPasteShortcutResult result;
  result.kind = std::move(kind);
  result.primary_path = saved.paths.empty() ? std::string() : saved.paths.front();
  result.all_paths = {result.primary_path};
  if (!saved.ids.empty()) result.record_ids = {saved.ids.front()};
  result.count = 1;
  result.reused = false;
  result.history_kind = to_ocr ? "ocr" : "paste";
  if (to_ocr && !saved.ids.empty()) result.ocr_record_id = saved.ids.front();
  return result;
}

// What the check for re-copied content read from the clipboard, handed on to the first detection
// entry of its kind so the clipboard is not read twice.
struct KeptContent {
  std::optional<std::string> text;
  std::optional<std::optional<Png>> image;
};

// The records found for the content: kept by hand from now on and registered for this change.
Result<TextPasteShortcutResult, std::string> reuse_found(ShortcutPreamble& preamble, const CollectedRecords& found,
                                                         std::string hash, PasteEvents& events) {
  TOVA_CHECK(verify_clipboard_sequence(preamble.seq_after));
  TOVA_CHECK(promote_pasted(preamble.storage(), found, events));
  queue_shortcut_recording_input(preamble.storage(), preamble.seq_after, std::move(hash), found);
  return text_paste_result_from_saved(found);
}

// The copy re-copied what the previous change held, and that was recorded: the content is hashed
// the way those records' content was, and matching records are taken again.
Result<std::optional<TextPasteShortcutResult>, std::string> reuse_recopied(ShortcutPreamble& preamble,
                                                                           KeptContent& kept, PasteEvents& events) {
  using Out = std::optional<TextPasteShortcutResult>;
  Storage& storage = preamble.storage();
  auto previous = lookup_recording_input(pending_input_key(storage), preamble.seq_before, "", false, 0);
  if (!previous) return Out{};
  TOVA_TRY(const auto kind, pending_records_kind(storage, *previous));
  if (!kind) return Out{};
  const bool lists_files = preamble.files && !preamble.files->empty();

  std::optional<std::string> hash;
  switch (*kind) {
    case CollectedRecordKind::TextPaste:
      if (!lists_files) {
        kept.text = read_clipboard_text_for_paste();
        hash = content_dedup_key("text", *kept.text);
      }
      break;
    case CollectedRecordKind::ImagePaste:
      if (lists_files) {
        hash = files_dedup_key(*preamble.files);
        break;
      }
      [[fallthrough]];
    case CollectedRecordKind::OcrImage:
      if (!lists_files) {
        TOVA_TRY(auto image, read_clipboard_image_for_paste());
        if (image) hash = image_dedup_key(*image);
        kept.image.emplace(std::move(image));
      }
      break;
    case CollectedRecordKind::PathReference:
      if (lists_files) hash = files_dedup_key(*preamble.files);
      break;
  }
  TOVA_CHECK(verify_clipboard_sequence(preamble.seq_after));
  if (!hash) return Out{};
  TOVA_TRY(auto found, find_reusable_recording_input(storage, preamble.seq_after, *hash, true, preamble.seq_before));
  if (!found) return Out{};
  TOVA_CHECK(promote_pasted(storage, *found, events));
  return Out{text_paste_result_from_saved(*found)};
}

Result<Unit, std::string> check_copy(const ShortcutPreamble& preamble) {
  if (!preamble.copy) return Unit{};
  return verify_selection_unchanged(preamble.copy->target, preamble.copy->change_count);
}

Result<TextPasteShortcutResult, std::string> run_locked(ShortcutPreamble& preamble,
                                                        const std::shared_ptr<LocalChangeFlag>& lan,
                                                        PasteEvents& events) {
  Storage& storage = preamble.storage();
  const AppSettings& settings = preamble.settings;
  const bool lists_files = preamble.files && !preamble.files->empty();

  // This very change was recorded already, whatever it became.
  TOVA_TRY(auto recorded, find_reusable_recording_input(storage, preamble.seq_after, "", false, 0));
  if (recorded) {
    TOVA_CHECK(promote_pasted(storage, *recorded, events));
    return text_paste_result_from_saved(*recorded);
  }

  KeptContent kept;
  if (preamble.copy) {
    TOVA_TRY(auto reused, reuse_recopied(preamble, kept, events));
    if (reused) return std::move(*reused);
  }

  // The last limit code met by an image entry: the answer when no later entry keeps anything.
  std::optional<std::string> limit_code;
  for (const std::string& entry : settings.text_paste_detection_order) {
    TOVA_CHECK(check_copy(preamble));

    if (entry == "text" && settings.text_paste_enable_text && !lists_files) {
      std::string text = kept.text ? std::move(*kept.text) : read_clipboard_text_for_paste();
      kept.text.reset();
      TOVA_CHECK(check_copy(preamble));
      if (trim_white_space(text).empty()) continue;
      TOVA_CHECK(verify_clipboard_sequence(preamble.seq_after));
      std::string hash = content_dedup_key("text", text);
      auto found = find_paste_text_by_content(storage, text);
      if (!found) return err(found.error().display());
      if (*found) return reuse_found(preamble, **found, std::move(hash), events);
      auto stored = store_text_paste(storage, text);
      if (!stored) return err(stored.error().display());
      queue_shortcut_recording_input(storage, preamble.seq_after, std::move(hash), *stored);
      return new_record_result("text", *stored, false);
    }

    if (entry == "image" && settings.text_paste_enable_image) {
      Result<std::optional<Png>, std::string> read = std::optional<Png>{};
      if (kept.image) {
        read = std::move(*kept.image);
        kept.image.reset();
      } else if (lists_files) {
        read = image_from_single_file(*preamble.files);
      } else {
        read = read_clipboard_image_for_paste();
      }
      if (!read) {
        if (!is_limit_code(read.error())) return err(std::move(read).error());
        limit_code = std::move(read).error();
        continue;
      }
      auto checked = check_paste_image_limits(settings.text_paste_image_size_limit_enabled,
                                              settings.text_paste_max_image_mb, std::move(*read));
      if (!checked) {
        limit_code = std::move(checked).error();
        continue;
      }
      if (!*checked) continue;
      const Png& png = **checked;
      TOVA_CHECK(check_copy(preamble));
      TOVA_CHECK(verify_clipboard_sequence(preamble.seq_after));
      // The one image file of a file list is recorded under the list, as the collector sees it.
      std::string hash = lists_files ? files_dedup_key(*preamble.files) : image_dedup_key(png);
      auto found = find_duplicate_image_record(storage, png);
      if (!found) return err(found.error().display());
      if (*found) return reuse_found(preamble, **found, std::move(hash), events);

      const bool to_ocr = settings.text_paste_images_to_ocr;
      TOVA_TRY(const fs::path staged, stage_pasted_image(preamble.data_dir, png, to_ocr));
      if (auto same = verify_clipboard_sequence(preamble.seq_after); !same) {
        ::unlink(staged.c_str());
        return err(std::move(same).error());
      }
      auto saved = register_staged_image(storage, staged, png, to_ocr);
      if (!saved) return err(saved.error().display());
      if (to_ocr) mark_lan_local_change(lan);
      queue_shortcut_recording_input(storage, preamble.seq_after, std::move(hash), *saved);
      return new_record_result("image", *saved, to_ocr);
    }
    // Any other entry (another word, another case) names nothing to try.
  }
  if (limit_code) return err(std::move(*limit_code));
  return empty_text_paste_result();
}

std::string_view workspace_of(std::string_view history_kind) {
  if (history_kind == "ocr") return "image";
  if (history_kind == "path_ref") return "path";
  return "paste";
}

}  // namespace

Result<TextPasteShortcutResult, std::string> run_text_paste_shortcut(const StorageState& state,
                                                                     const std::optional<ShortcutContext>& context,
                                                                     const std::shared_ptr<LocalChangeFlag>& lan) {
  // The action's writes carry the default source, never a context a reused worker thread kept.
  AiWriteContextGuard write_context(AiWriteContext{});
  PasteEvents events;
  std::optional<Result<TextPasteShortcutResult, std::string>> ran;
  {
    auto preamble = run_shortcut_preamble(state, &AppSettings::text_paste_copy_selection, context);
    if (!preamble) return err(std::move(preamble).error());
    ran.emplace(run_locked(*preamble, lan, events));
    preamble->release();
  }
  auto outcome = std::move(*ran);
  // Announced with no lock held: listeners may call back into the store or the clipboard.
  if (events.promoted) emit_clipboard_collection_promoted(lan, events.promoted->first, events.promoted->second);
  if (!outcome) return outcome;
  // The JSON shows paths as text, whatever their bytes.
  outcome->primary_path = assets_fs::lossy_text(std::string_view(outcome->primary_path));
  for (auto& path : outcome->all_paths) path = assets_fs::lossy_text(std::string_view(path));
  if (outcome->count > 0) emit_workspace_content_added(workspace_of(outcome->history_kind), "manual");
  return outcome;
}

void register_text_paste_shortcut_command(CommandRegistry& registry) {
  registry.bind("handle_text_paste_shortcut", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    TOVA_TRY(auto context, ctx.opt_arg<ShortcutContext>("shortcutContext"));
    std::shared_ptr<LocalChangeFlag> lan = ctx.states().try_get<LocalChangeFlag>();
    return ctx.run_blocking([state, lan, context]() -> CommandResult {
      try {
        auto result = run_text_paste_shortcut(*state, context, lan);
        if (!result) return err(CommandError(std::move(result).error()));
        return Reply(json::encode(*result));
      } catch (...) {
        return err(CommandError(task_failure_text(kTextPasteTaskFailedPrefix, std::current_exception())));
      }
    });
  });
}

}  // namespace tova
