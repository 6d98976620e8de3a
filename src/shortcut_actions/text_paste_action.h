// The text-paste shortcut: what the clipboard holds is kept as a paste item — a text as a text item,
// an image (also the one image file the clipboard lists) as an image item or, by a setting, as an
// image history record. An identical stored record is found before anything is written, and a
// clipboard change already recorded (by either shortcut or by the collector) gives its records
// again, whatever their kind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/history/clipboard_collection.h"
#include "shortcut_actions/selection_capture.h"
#include "storage/errors.h"

namespace tova {

class Storage;
class StorageState;
struct LocalChangeFlag;

// The answer of the action. Its keys are snake_case on purpose: the front end reads them so.
struct TextPasteShortcutResult {
  std::string kind = "empty";  // "text", "image", "file" or "empty"
  std::string primary_path;
  std::vector<std::string> all_paths;
  std::uint64_t count = 0;
  bool reused = false;
  std::string history_kind = "paste";  // "paste", "ocr" or "path_ref"
  std::optional<std::string> ocr_record_id;  // written as null when absent
  // The records' ids in `all_paths` order, so a caller can name what was kept.
  std::vector<std::string> record_ids;
  bool operator==(const TextPasteShortcutResult&) const = default;
};
const json::Record<TextPasteShortcutResult>& describe(json::Tag<TextPasteShortcutResult>);

TextPasteShortcutResult empty_text_paste_result();
// The answer for records that existed before the press.
TextPasteShortcutResult text_paste_result_from_saved(const CollectedRecords& saved);

// The failure text of a task that ended abnormally.
inline constexpr const char* kTextPasteTaskFailedPrefix = "pasted content task failed: ";

// The whole action, in the calling (blocking) thread: locks, copy and clipboard checks, reuse, the
// detection order, the pending input. Events go out after every lock is released.
Result<TextPasteShortcutResult, std::string> run_text_paste_shortcut(const StorageState& state,
                                                                     const std::optional<ShortcutContext>& context,
                                                                     const std::shared_ptr<LocalChangeFlag>& lan);

// The clipboard's plain text; a failed read (no text offered included) is the empty text.
std::string read_clipboard_text_for_paste();
// The clipboard image as PNG data, or none; an image too large to read is
// "__PASTE_IMAGE_SYSTEM_LIMIT__", any other failure the read's own text.
Result<std::optional<std::vector<std::uint8_t>>, std::string> read_clipboard_image_for_paste();

// Writes the PNG data as "paste_%Y%m%d_%H%M%S.png" (then "_1", "_2", … while a name is taken) in
// the OCR or paste month folder. The name is taken without ever replacing a file. Errors: the
// month folder's text, or "Failed to write PNG: " and the cause.
Result<std::filesystem::path, std::string> stage_pasted_image(const std::filesystem::path& data_dir,
                                                              std::span<const std::uint8_t> png, bool to_ocr);

// The staged file as an image paste item, or as a new image history record with the id
// "paste-clipboard-image-…". The staged file is gone again when the registration fails.
Result<CollectedRecords, StorageError> register_staged_image(Storage& storage, const std::filesystem::path& staged,
                                                             std::span<const std::uint8_t> png, bool to_ocr);

}  // namespace tova
