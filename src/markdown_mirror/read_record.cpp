// Whether a record belongs in the mirror, and the value its files are rendered from.
#include <algorithm>

#include "core/json_record.h"
#include "privacy_management/redaction/view.h"
#include "records/content_browser/labels.h"
#include "records/content_browser/related.h"
#include "records/history/notes.h"
#include "records/history/record_services.h"
#include "records/record_pages/statements.h"
#include "markdown_mirror/records.h"
#include "storage/db.h"
#include "storage/record_rows.h"

namespace tova::markdown_mirror {

namespace mirror_read {

// The helpers in this namespace fail with a StorageError, while the functions declared for the
// rest of the mirror fail with plain text; those convert with this at their boundary.
std::string display(const StorageError& error) { return error.display(); }

// Appends to `out` without clearing it. An empty list gives [], and the items a and b give
// ["a","b"] in the order held, so a reordered list serializes differently.
void append_text_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    json::append_quoted(out, items[i]);
  }
  out += ']';
}

// Absent text becomes null and empty text becomes "", so the two stay distinguishable when
// serialized views are compared.
void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) json::append_quoted(out, *text);
  else out += "null";
}

// The raw unknown_json of the record's row, parsed; a row that vanished counts as a failed read.
Result<json::Value, StorageError> read_unknown_json(const db::Connection& conn, RecordKind kind, std::string_view id) {
  // A table name cannot be a bound parameter, so it is spliced in from the kind's own table name;
  // the id is bound.
  const std::string sql = "SELECT unknown_json FROM " + std::string(record_kind_table(kind)) + " WHERE id = ?";
  TOVA_TRY(auto text, conn.query_optional<std::string>(sql, {db::SqlValue(std::string(id))},
                                                        [](const db::Statement& s) { return s.get_text(0); }));
  if (!text) return err(StorageError::not_found(std::string(record_kind_name(kind)), std::string(id)));
  auto parsed = json::parse(*text);
  // Malformed JSON is a failed read, not an empty value: the caller gets an error instead of a
  // record judged on missing data.
  if (!parsed) return err(json_error(parsed.error().to_string()));
  return std::move(parsed).value();
}

// Two levels of absence fold into one here: no row (the outer optional) and a null group column
// (the inner one) both come back as no group.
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
  // Set before the first return, so the caller never sees a value left over from an earlier read.
  // It is true only once the private tag was found and masked records are wanted.
  private_record = false;
  // An empty result means "not mirrored" and is no error. An empty `kinds` list therefore mirrors
  // nothing, whereas an empty `group_ids` list further down means no restriction by group.
  if (std::find(config.kinds.begin(), config.kinds.end(), kind) == config.kinds.end()) return None{};

  std::vector<ExportRecord> entries;
  // A missing id and one the selection filter rejects both give no entries and cannot be told
  // apart here. That is why snapshot_read asks record_now_private separately when a record that
  // owns files comes back absent.
  TOVA_CHECK(collect_export_entries(conn, data_folder, kind, mirror_selection_filter(config), std::string(id), entries));
  if (entries.empty()) return None{};
  MirrorRecord out;
  out.record = std::move(entries.front());

  TOVA_TRY(auto tag_ids, record_tag_ids(conn, kind, id));
  // A private record either ends here or goes on through the remaining rules, which can still
  // leave it out. `out` holds its clear text all the way to the return; read_mirror_record masks
  // it when this flag is set.
  if (std::find(tag_ids.begin(), tag_ids.end(), kPrivateTagId) != tag_ids.end()) {
    if (!config.include_redacted) return None{};
    private_record = true;
  }
  if (out.record.clipboard_collected && !config.include_collected) return None{};

  // Read even when received records are included, because the group name below needs it too. An
  // unreadable value thus fails the record under either setting.
  TOVA_TRY(auto unknown_json, read_unknown_json(conn, kind, id));
  if (!config.include_received && is_lan_received(kind, id, unknown_json)) return None{};

  TOVA_TRY(auto group_id, read_group_id(conn, kind, id));
  // With group ids configured, a record in another group and a record in no group are both left
  // out. For the list {a}, a record in b or in none is dropped and one in a stays.
  if (!config.group_ids.empty() &&
      (!group_id || std::find(config.group_ids.begin(), config.group_ids.end(), *group_id) == config.group_ids.end())) {
    return None{};
  }

  TOVA_TRY(auto content_group, record_content_group_name(conn, record_kind_name(kind), id));
  if (auto name = legacy_group_name(content_group, unknown_json, kind)) out.groups.push_back(std::move(*name));

  // The cursor carries the position in `tag_ids` from one call to the next, so it has to start at
  // 0 and live outside the loop. A tag without a name is skipped and does not fail the read.
  std::size_t cursor = 0;
  while (auto tag = next_user_tag(tag_ids, cursor)) {
    TOVA_TRY(auto name, tag_name_by_id(conn, *tag));
    if (name) out.tags.push_back(std::move(*name));
  }

  // With notes off the field stays unset, so an edited note does not change the record's
  // serialized view.
  if (config.include_notes) {
    TOVA_TRY(auto note, read_record_note(conn, kind, id));
    // A blank note reads as empty text: the record has no note to show.
    if (!note.content.empty()) out.note = std::move(note.content);
  }
  TOVA_TRY(auto app, record_source_app_name(conn, record_kind_name(kind), id));
  out.source_app = std::move(app);
  return std::optional<MirrorRecord>{std::move(out)};
}

// The tag ids of a record's tag_ids column, as record_tag_ids reads them; none when unreadable.
std::optional<std::vector<std::string>> parse_tag_ids(const std::string& text) {
  // One bad item rejects the whole list: ["a",1] gives none, not just a. A shortened list could
  // lack the private tag and let the record pass as public. The text [] is readable and gives an
  // empty list.
  std::vector<std::string> out;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  for (const auto& v : parsed->as_array()) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.as_string());
  }
  return out;
}

// One row of the page statement: what the per-record rules read besides the export entry.
struct PageRow {
  std::vector<std::string> tag_ids;
  json::Value unknown_json;
  std::optional<std::string> group_id;
  std::optional<std::string> group_name;
  std::optional<std::string> app;
  std::optional<std::string> note;
  bool note_readable = true;  // the note's own read would not fail
};

// The page's columns, read with each entry's row from column `first` on; none when a column is
// not what the per-record reads take, so that the record is left to them (and to their error).
std::optional<PageRow> read_page_row(const db::Statement& s, RecordKind kind, int first) {
  // The column offsets 0 to 6 are tag ids, unknown_json, group id, group name, app, note and the
  // note flag. They must follow the order in which read_page joins `extras.columns`.
  PageRow row;
  auto tags = s.get_text(first);
  if (!tags) return std::nullopt;
  auto tag_ids = parse_tag_ids(*tags);
  if (!tag_ids) return std::nullopt;
  row.tag_ids = std::move(*tag_ids);
  auto unknown = s.get_text(first + 1);
  if (!unknown) return std::nullopt;
  auto parsed = json::parse(*unknown);
  if (!parsed) return std::nullopt;
  row.unknown_json = std::move(parsed).value();
  auto group_id = s.get_opt_text(first + 2);
  auto group_name = s.get_opt_text(first + 3);
  auto app = s.get_opt_text(first + 4);
  auto note = s.get_opt_text(first + 5);
  auto live = s.get_i64(first + 6);
  // Only a column that could not be read as asked gives up the row. A null group, app or note
  // passes this test and stays an absent value.
  if (!group_id || !group_name || !app || !note || !live) return std::nullopt;
  row.group_id = std::move(*group_id);
  row.group_name = std::move(*group_name);
  row.app = std::move(*app);
  row.note = std::move(*note);
  // The last column is 0 for an OCR row with a deletion time; for other kinds the statement
  // selects the constant 1.
  row.note_readable = kind != RecordKind::Ocr || *live != 0;
  return row;
}

// The tag names of `tag_ids` in pages of kSelectionPageSize ids; tags without a row stay out.
Result<std::unordered_map<std::string, std::string>, StorageError> read_tag_names(
    const db::Connection& conn, const std::vector<std::string>& tag_ids) {
  std::unordered_map<std::string, std::string> names;
  constexpr std::size_t kPage = 100;
  for (std::size_t from = 0; from < tag_ids.size(); from += kPage) {
    // Caps the last page: 250 ids run as statements of 100, 100 and 50 placeholders. With no ids
    // the loop is not entered, so an empty IN list is never built.
    const std::size_t to = std::min(tag_ids.size(), from + kPage);
    std::string sql = "SELECT id, name FROM tags WHERE id IN (";
    std::vector<db::SqlValue> params;
    for (std::size_t i = from; i < to; ++i) {
      sql += i == from ? "?" : ",?";
      params.emplace_back(tag_ids[i]);
    }
    sql += ")";
    TOVA_TRY(auto stmt, conn.prepare(sql));
    TOVA_CHECK(stmt.bind_all(params));
    while (true) {
      TOVA_TRY(const bool has_row, stmt.step());
      if (!has_row) break;
      TOVA_TRY(auto id, stmt.get_text(0));
      TOVA_TRY(auto name, stmt.get_text(1));
      names.emplace(std::move(id), std::move(name));
    }
  }
  return names;
}

// Applies the rules of read_unmasked to many ids with few statements, so a rule changed there has
// to change here too. An id missing from `out` does not mean the record is not mirrored; only its
// own read through read_mirror_record decides that.
Result<Unit, StorageError> read_page(const db::Connection& conn, const std::filesystem::path& data_folder,
                                     const MirrorConfig& config, RecordKind kind, const std::vector<std::string>& ids,
                                     std::unordered_map<std::string, MirrorRecord>& out) {
  if (ids.empty() || std::find(config.kinds.begin(), config.kinds.end(), kind) == config.kinds.end()) return Unit{};
  // What the per-record rules read besides the entry comes with the entry's own row. Of the tag
  // ids only the private tag and the user tags count here, all linked ones: the implied system
  // tags are left out of the statement. The kind's name is one of three fixed words.
  const std::string kind_name = "'" + std::string(record_kind_name(kind)) + "'";
  ExportEntryExtras extras;
  // The names are scalar subqueries, which yield null when nothing matches. An inner join would
  // instead drop the records that have no group, app or note.
  extras.columns = record_linked_tag_ids_sql(kind) + ", r.unknown_json, " + content_group_of_record_sql(kind) +
                   ", (SELECT g.name FROM content_group_members m JOIN content_groups g ON g.id=m.group_id "
                   "WHERE m.kind=" + kind_name + " AND m.record_id=r.id)"
                   ", (SELECT sa.name FROM source_app_records s JOIN source_apps sa ON sa.id=s.app_id "
                   "WHERE s.kind=" + kind_name + " AND s.record_id=r.id)"
                   ", (SELECT n.content FROM record_notes n WHERE n.kind=" + kind_name + " AND n.record_id=r.id), " +
                   std::string(kind == RecordKind::Ocr ? "r.deleted_at_ms IS NULL" : "1");
  std::unordered_map<std::string, PageRow> rows;
  // Runs while the entries are collected and captures `rows` by reference. A row it cannot parse
  // is simply not stored, and the loop over the entries then skips that record.
  extras.read = [&](const db::Statement& s, int first, const ExportRecord& entry) {
    if (auto row = read_page_row(s, kind, first)) rows.insert_or_assign(entry.id, std::move(*row));
  };
  std::vector<ExportRecord> entries;
  TOVA_CHECK(
      collect_export_entries_among(conn, data_folder, kind, mirror_selection_filter(config), ids, entries, &extras));
  if (entries.empty()) return Unit{};

  std::vector<std::string> wanted_tags;
  for (const auto& [id, row] : rows) {
    std::size_t cursor = 0;
    while (auto tag = next_user_tag(row.tag_ids, cursor)) wanted_tags.emplace_back(*tag);
  }
  // Sorting brings equal ids together so that unique can drop them: records tagged t1, t2 and t2,
  // t3 ask for t1, t2 and t3 once each.
  std::sort(wanted_tags.begin(), wanted_tags.end());
  wanted_tags.erase(std::unique(wanted_tags.begin(), wanted_tags.end()), wanted_tags.end());
  TOVA_TRY(const auto tag_names, read_tag_names(conn, wanted_tags));

  // The per-record rules in their order; a record any of them would leave out, or whose own read
  // would fail, is not taken here.
  for (ExportRecord& entry : entries) {
    const auto found = rows.find(entry.id);
    if (found == rows.end()) continue;
    PageRow& row = found->second;
    const std::string& id = entry.id;
    // Skipped even when masked records are wanted, because masking happens only in
    // read_mirror_record. This is what makes the fixed `redacted = false` below true.
    if (std::find(row.tag_ids.begin(), row.tag_ids.end(), kPrivateTagId) != row.tag_ids.end()) continue;
    if (entry.clipboard_collected && !config.include_collected) continue;
    if (!config.include_received && is_lan_received(kind, id, row.unknown_json)) continue;
    if (!config.group_ids.empty() && (!row.group_id || std::find(config.group_ids.begin(), config.group_ids.end(),
                                                                 *row.group_id) == config.group_ids.end())) {
      continue;
    }
    // These are the cases left to the record's own note read: an empty or overlong id, or a
    // deleted OCR row. With notes off none of them matters.
    if (config.include_notes && (id.empty() || id.size() > kMaxNoteRecordIdBytes || !row.note_readable)) continue;
    MirrorRecord record;
    if (auto name = legacy_group_name(row.group_name, row.unknown_json, kind)) record.groups.push_back(std::move(*name));
    std::size_t cursor = 0;
    while (auto tag = next_user_tag(row.tag_ids, cursor)) {
      if (auto name = tag_names.find(std::string(*tag)); name != tag_names.end()) record.tags.push_back(name->second);
    }
    if (config.include_notes && row.note && !row.note->empty()) record.note = std::move(row.note);
    record.source_app = std::move(row.app);
    // Has to come before `entry` is moved into the record below, since it reads the entry's
    // content and file name.
    record.title = record_title_line(kind, entry.content, entry.paste_kind, entry.filename);
    record.redacted = false;
    record.record = std::move(entry);
    // Copied out because the record holding the id is moved in the next call. `id` cannot serve
    // either: it refers into `entry`, which has already been moved from.
    std::string key = record.record.id;
    out.insert_or_assign(std::move(key), std::move(record));
  }
  return Unit{};
}

}  // namespace mirror_read

// A failed read leaves `out` untouched, as every store call comes before the first insert. On
// success, earlier contents under other ids stay and the same id is overwritten.
Status<> read_mirror_page(const db::Connection& conn, const std::filesystem::path& data_folder,
                          const MirrorConfig& config, RecordKind kind, const std::vector<std::string>& ids,
                          std::unordered_map<std::string, MirrorRecord>& out) {
  auto read = mirror_read::read_page(conn, data_folder, config, kind, ids, out);
  if (!read) return err(mirror_read::display(read.error()));
  return ok_status();
}

// For OCR an edited image wins over the original; otherwise only a paste of kind image has a
// source. A masked record has had these paths cleared, so it gives none and its image is not
// pointed at.
std::optional<std::string> mirror_record_source_file(const MirrorRecord& record) {
  const ExportRecord& r = record.record;
  if (r.kind == RecordKind::Ocr) return r.edited_image_path ? r.edited_image_path : r.image_path;
  if (r.paste_kind && *r.paste_kind == "image") return r.file_path;
  return std::nullopt;
}

// commit_under_writer compares two of these texts for equality to detect a changed record, so key
// order and spacing are fixed, and a new field of MirrorRecord goes unnoticed there until it is
// written here. Text is appended; `out` is not cleared.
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
  // Related entries are written in the order held, so the same entries in another order count as a
  // different view.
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
  // Every present record serializes to text starting with a brace, so one that vanished between
  // the snapshot and the fresh read compares as different and the step ends with
  // mirror_record_changed.
  if (!record) return std::string("null");
  std::string out;
  TOVA_CHECK(serialize_mirror_record(*record, out));
  return out;
}

// There are three outcomes: an error, an empty value for a record that does not belong in the
// mirror, and a record, either clear with a title or masked without one. The related entries are
// not filled in here.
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
  // A failed masking fails the read and never falls back to the clear text. When there is no
  // masked text at all, the record counts as not mirrored.
  if (!masked) return err(mirror_read::display(masked.error()));
  if (!masked->has_value()) return std::optional<MirrorRecord>{};
  ExportRecord& r = record->record;
  r.content = std::move(**masked);
  // Computed from the `id` argument, so the real id does not appear in the masked record. Its kind
  // and timestamp are kept.
  r.id = hashed_record_key(kind, id);
  // From here on, whatever could identify the record is cleared by hand, field by field. A field
  // added to ExportRecord or MirrorRecord that names the record or points at its files needs its
  // own reset here.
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
  // dispose_mode_for reads this flag: it makes the step erase the record's earlier files instead
  // of moving them to the trash.
  record->redacted = true;
  return record;
}

}  // namespace tova::markdown_mirror
