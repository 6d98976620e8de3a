// Whether a record belongs in the mirror, and the value its files are rendered from.
#include <algorithm>

#include "core/json_record.h"
#include "privacy_management/redaction/view.h"
#include "records/content_browser/labels.h"
#include "records/content_browser/related.h"
#include "records/history/notes.h"
#include "records/history/record_services.h"
#include "markdown_mirror/records.h"
#include "storage/db.h"
#include "storage/record_rows.h"

namespace tova::markdown_mirror {

namespace mirror_read {

std::string display(const StorageError& error) { return error.display(); }

void append_text_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    json::append_quoted(out, items[i]);
  }
  out += ']';
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) json::append_quoted(out, *text);
  else out += "null";
}

// The raw unknown_json of the record's row, parsed; a row that vanished counts as a failed read.
Result<json::Value, StorageError> read_unknown_json(const db::Connection& conn, RecordKind kind, std::string_view id) {
  const std::string sql = "SELECT unknown_json FROM " + std::string(record_kind_table(kind)) + " WHERE id = ?";
  TOVA_TRY(auto text, conn.query_optional<std::string>(sql, {db::SqlValue(std::string(id))},
                                                        [](const db::Statement& s) { return s.get_text(0); }));
  if (!text) return err(StorageError::not_found(std::string(record_kind_name(kind)), std::string(id)));
  auto parsed = json::parse(*text);
  if (!parsed) return err(json_error(parsed.error().to_string()));
  return std::move(parsed).value();
}

Result<std::optional<std::string>, StorageError> read_group_id(const db::Connection& conn, RecordKind kind,
                                                               std::string_view id) {
  const std::string sql = "SELECT " + content_group_of_record_sql(kind) + " FROM " +
                          std::string(record_kind_table(kind)) + " r WHERE r.id = ?";
  TOVA_TRY(auto row, conn.query_optional<std::optional<std::string>>(
                         sql, {db::SqlValue(std::string(id))}, [](const db::Statement& s) { return s.get_opt_text(0); }));
  if (!row) return std::optional<std::string>{};
  return std::move(*row);
}

// Everything but the redaction step: the reading rules whose failures are the store's.
Result<std::optional<MirrorRecord>, StorageError> read_unmasked(const db::Connection& conn,
                                                                const std::filesystem::path& data_folder,
                                                                const MirrorConfig& config, RecordKind kind,
                                                                std::string_view id, bool& private_record) {
  using None = std::optional<MirrorRecord>;
  private_record = false;
  if (std::find(config.kinds.begin(), config.kinds.end(), kind) == config.kinds.end()) return None{};

  std::vector<ExportRecord> entries;
  TOVA_CHECK(collect_export_entries(conn, data_folder, kind, mirror_selection_filter(config), std::string(id), entries));
  if (entries.empty()) return None{};
  MirrorRecord out;
  out.record = std::move(entries.front());

  TOVA_TRY(auto tag_ids, record_tag_ids(conn, kind, id));
  if (std::find(tag_ids.begin(), tag_ids.end(), kPrivateTagId) != tag_ids.end()) {
    if (!config.include_redacted) return None{};
    private_record = true;
  }
  if (out.record.clipboard_collected && !config.include_collected) return None{};

  TOVA_TRY(auto unknown_json, read_unknown_json(conn, kind, id));
  if (!config.include_received && is_lan_received(kind, id, unknown_json)) return None{};

  TOVA_TRY(auto group_id, read_group_id(conn, kind, id));
  if (!config.group_ids.empty() &&
      (!group_id || std::find(config.group_ids.begin(), config.group_ids.end(), *group_id) == config.group_ids.end())) {
    return None{};
  }

  TOVA_TRY(auto content_group, record_content_group_name(conn, record_kind_name(kind), id));
  if (auto name = legacy_group_name(content_group, unknown_json, kind)) out.groups.push_back(std::move(*name));

  std::size_t cursor = 0;
  while (auto tag = next_user_tag(tag_ids, cursor)) {
    TOVA_TRY(auto name, tag_name_by_id(conn, *tag));
    if (name) out.tags.push_back(std::move(*name));
  }

  if (config.include_notes) {
    TOVA_TRY(auto note, read_record_note(conn, kind, id));
    // A blank note reads as empty text: the record has no note to show.
    if (!note.content.empty()) out.note = std::move(note.content);
  }
  TOVA_TRY(auto app, record_source_app_name(conn, record_kind_name(kind), id));
  out.source_app = std::move(app);
  return std::optional<MirrorRecord>{std::move(out)};
}

}  // namespace mirror_read

std::optional<std::string> mirror_record_source_file(const MirrorRecord& record) {
  const ExportRecord& r = record.record;
  if (r.kind == RecordKind::Ocr) return r.edited_image_path ? r.edited_image_path : r.image_path;
  if (r.paste_kind && *r.paste_kind == "image") return r.file_path;
  return std::nullopt;
}

Status<> serialize_mirror_record(const MirrorRecord& record, std::string& out) {
  using namespace mirror_read;
  out += "{\"record\":";
  json::encode_into(out, record.record);
  out += ",\"tags\":";
  append_text_list(out, record.tags);
  out += ",\"groups\":";
  append_text_list(out, record.groups);
  out += ",\"source_app\":";
  append_optional_text(out, record.source_app);
  out += ",\"note\":";
  append_optional_text(out, record.note);
  out += record.redacted ? ",\"redacted\":true" : ",\"redacted\":false";
  out += ",\"title\":";
  append_optional_text(out, record.title);
  out += ",\"related\":[";
  for (std::size_t i = 0; i < record.related.size(); ++i) {
    const RelatedEntry& entry = record.related[i];
    if (i > 0) out += ',';
    out += "{\"reference\":";
    json::encode_into(out, entry.reference);
    out += ",\"timestamp\":";
    out += std::to_string(entry.timestamp);
    out += ",\"title\":";
    json::append_quoted(out, entry.title);
    out += '}';
  }
  out += "]}";
  return ok_status();
}

Result<std::string> record_view_json(const std::optional<MirrorRecord>& record) {
  if (!record) return std::string("null");
  std::string out;
  TOVA_CHECK(serialize_mirror_record(*record, out));
  return out;
}

Result<std::optional<MirrorRecord>> read_mirror_record(const db::Connection& conn, const std::filesystem::path& data_folder,
                                                       const MirrorConfig& config, RecordKind kind,
                                                       std::string_view id) {
  bool private_record = false;
  auto read = mirror_read::read_unmasked(conn, data_folder, config, kind, id, private_record);
  if (!read) return err(mirror_read::display(read.error()));
  std::optional<MirrorRecord> record = std::move(read).value();
  if (!record) return record;

  if (!private_record) {
    const ExportRecord& r = record->record;
    record->title = record_title_line(kind, r.content, r.paste_kind, r.filename);
    record->redacted = false;
    return record;
  }

  // Only the masked text of a private record is mirrored; nothing that names or points at it.
  auto masked = privacy::resolve_record_privacy(conn, kind, id);
  if (!masked) return err(mirror_read::display(masked.error()));
  if (!masked->has_value()) return std::optional<MirrorRecord>{};
  ExportRecord& r = record->record;
  r.content = std::move(**masked);
  r.id = hashed_record_key(kind, id);
  r.filename.reset();
  r.image_path.reset();
  r.file_path.reset();
  r.backup_path.reset();
  r.edited_image_path.reset();
  r.annotation.reset();
  r.edited_image_refused = false;
  r.backup_refused = false;
  record->tags.clear();
  record->groups.clear();
  record->related.clear();
  record->source_app.reset();
  record->note.reset();
  record->title.reset();
  record->redacted = true;
  return record;
}

}  // namespace tova::markdown_mirror
