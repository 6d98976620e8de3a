// Private records in an export: which of the chosen records carry the private tag, and what the
// window shows of them: their texts through the same masked view the lists ask for, and their
// files only where the list draws them as the record's picture.
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>

#include "app_services/ui_text.h"
#include "core/private_tags.h"
#include "history_export/export.h"
#include "privacy_management/redaction/view.h"
#include "records/tags_pins/system_tag_filters.h"
#include "settings/settings.h"

namespace tova {

namespace {

// The names the window draws a file reference's picture for: those the file preview calls images.
constexpr std::array<std::string_view, 12> kPictureExtensions = {
    "png", "jpg", "jpeg", "gif", "bmp", "ico", "tif", "tiff", "webp", "svg", "heic", "avif"};

bool names_a_picture(const std::optional<std::string>& filename) {
  if (!filename) return false;
  const std::size_t dot = filename->rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = filename->substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(kPictureExtensions.begin(), kPictureExtensions.end(), ext) != kPictureExtensions.end();
}

// How each of a private entry's files goes in under `display_mode`, and whether its annotation
// does: only "partial" shows a picture, and the annotation only as drawn on the picture shown.
bool put_private_files(std::vector<ExportFileRef>& refs, const ExportRecord& record, const std::string& display_mode) {
  for (ExportFileRef& ref : refs) ref.privacy = PrivateExportFile::Withheld;
  if (display_mode != "partial") return false;
  const auto role = [&](std::string_view name) {
    return std::find_if(refs.begin(), refs.end(), [&](const ExportFileRef& r) { return r.role == name; });
  };
  switch (record.kind) {
    case RecordKind::Ocr: {
      // The list shows the annotated picture, never the image under it.
      const auto edited = role("editedImage");
      if (edited != refs.end()) {
        edited->privacy = PrivateExportFile::Picture;
        return true;
      }
      if (auto original = role("originalImage"); original != refs.end()) original->privacy = PrivateExportFile::Picture;
      return false;
    }
    case RecordKind::Paste:
      // A text snippet's file is its text.
      if (record.paste_kind == "image")
        if (auto file = role("pastedFile"); file != refs.end()) file->privacy = PrivateExportFile::Picture;
      return false;
    case RecordKind::PathRef:
      if (!names_a_picture(record.filename)) return false;
      if (auto file = role("sourceFile"); file != refs.end()) file->privacy = PrivateExportFile::Picture;
      if (auto backup = role("backupFile"); backup != refs.end()) backup->privacy = PrivateExportFile::PictureWhenFileGone;
      return false;
  }
  return false;
}

}  // namespace

std::string export_private_condition(RecordKind kind, std::vector<db::SqlValue>& params) {
  return *system_tag_filter_sql(kind, "r", {std::string(kPrivateTagId)}, params);
}

ExportPrivateView current_private_export_view(bool private_in_clear, std::string lang) {
  return ExportPrivateView{private_in_clear, current_privacy_settings().settings.display_mode, std::move(lang)};
}

Result<Unit, StorageError> apply_private_export_view(const db::Connection& conn, const ExportFilter& filter,
                                                    const ExportPrivateView& how,
                                                    std::vector<ExportRecord>& records) {
  if (how.in_clear || records.empty()) return Unit{};
  // One statement per kind finds the private ones, rather than a tag read per entry.
  std::set<std::pair<RecordKind, std::string>> private_ids;
  for (RecordKind kind : kAllRecordKinds) {
    bool chosen = false;
    for (RecordKind k : filter.kinds) chosen = chosen || k == kind;
    if (!chosen) continue;
    auto where = export_filter_sql(kind, filter);
    const std::string condition = export_private_condition(kind, where.params);
    const std::string sql = "SELECT r.id FROM " + std::string(record_kind_table(kind)) + " r WHERE " +
                            where.where_sql + " AND " + condition;
    TOVA_TRY(auto stmt, conn.prepare(sql));
    TOVA_CHECK(stmt.bind_all(where.params));
    while (true) {
      TOVA_TRY(const bool has_row, stmt.step());
      if (!has_row) break;
      TOVA_TRY(auto id, stmt.get_text(0));
      private_ids.emplace(kind, std::move(id));
    }
  }
  if (private_ids.empty()) return Unit{};
  const std::string concealed(lookup_ui_text(how.lang, "privacy_concealed_line"));
  for (ExportRecord& record : records) {
    if (!private_ids.count({record.kind, record.id})) continue;
    if (record.content) {
      std::optional<std::string> masked;
      if (how.display_mode == "partial") {
        TOVA_TRY(masked, privacy::resolve_record_privacy(conn, record.kind, record.id));
      }
      record.content = masked ? std::move(*masked) : concealed;
    }
    // The references are taken while the entry still names its files; then nothing of their names
    // or places stays in what is written.
    std::vector<ExportFileRef> refs = export_entry_files(record);
    const bool annotation_shown = put_private_files(refs, record, how.display_mode);
    record.private_files = std::move(refs);
    record.filename.reset();
    record.byte_size.reset();
    record.image_path.reset();
    record.file_path.reset();
    record.backup_path.reset();
    record.edited_image_path.reset();
    if (!annotation_shown) record.annotation.reset();
  }
  return Unit{};
}

}  // namespace tova
