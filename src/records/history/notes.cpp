/*
 * Checks, reads and saves a record's note, then packs the result for the UI commands. Loading and
 * saving both end in `read_record_note`, so their answers carry the same fields. A save first
 * normalises the text, then compares it with the stored note, then checks the expected row
 * version, and only then writes and reads back on the same connection. Both commands wrap that
 * work in one storage transaction and turn storage errors into text.
 */
#include "records/history/notes.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text_util.h"
#include "records/history/record_services.h"
#include "storage/ai_write_context.h"

namespace tova {

const json::Record<RecordNoteDto>& describe(json::Tag<RecordNoteDto>) {
  using D = RecordNoteDto;
  static const auto& r = json::describe_record<D>("RecordNoteDto", [](auto& r) {
    r.field("content", &D::content);
    r.field("rowVersion", &D::row_version);
    r.field("updatedAtMs", &D::updated_at_ms);
    r.field("tagIds", &D::tag_ids);
    r.field("privacyReviewPending", &D::privacy_review_pending);
    r.field("storageRevision", &D::storage_revision);
  });
  return r;
}

namespace {

StorageError invalid_content() { return StorageError::invalid_data("note_invalid_content"); }

// The code points of valid UTF-8 text (the JSON reader hands only valid text); a malformed byte
// counts as invalid content.
template <typename F>
bool for_each_code_point(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the length: 0xC3 is 110xxxxx, so 2. A stray continuation
    // byte such as 0x80 matches no pattern and gives 0.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // This has to precede the inner loop, which reads `text[i + k]` without a bounds check of its
    // own.
    if (len == 0 || i + len > text.size()) return false;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c >> 6) != 0x2) return false;
      // Each continuation byte adds six bits. For C3 A9, `cp` starts as 0x03 and becomes (0x03 <<
      // 6) | 0x29 = 0xE9, "é".
      cp = (cp << 6) | (c & 0x3F);
    }
    // A callback refusal ends the walk with the same false as malformed bytes, so the caller can't
    // tell the two apart.
    if (!f(cp)) return false;
    i += len;
  }
  return true;
}

// Besides the low control characters this leaves out 0x7F and the range 0x80 to 0x9F.
bool allowed_note_char(char32_t c) {
  return c == U'\t' || c == U'\n' || c == U'\r' || (c >= 0x20 && c <= 0x7E) || c >= 0xA0;
}

RecordNoteDto note_dto(RecordNote note, std::uint64_t revision) {
  return RecordNoteDto{std::move(note.content), note.row_version, note.updated_at_ms, std::move(note.tag_ids),
                       note.privacy_review_pending, revision};
}

// Not found and conflict become their bare codes; every other error its display text.
std::string note_error_text(const StorageError& error) {
  if (error.kind() == StorageError::Kind::NotFound) return "note_missing";
  if (error.kind() == StorageError::Kind::Conflict) return "note_conflict";
  return error.display();
}

Result<RecordNote, StorageError> upsert_note(const db::Connection& conn, RecordKind kind, std::string_view record_id,
                                             std::int64_t expected_row_version, std::string_view content,
                                             bool& wrote) {
  wrote = false;
  if (expected_row_version < 0) return err(invalid_content());
  TOVA_TRY(auto normalized, normalize_record_note(content));
  TOVA_TRY(auto current, read_record_note(conn, kind, record_id));
  // Equality is tested before the version, so repeating a save that is already stored succeeds
  // even with an old version. With "a" stored at version 3, saving "a" with expected 2 returns
  // version 3, while saving "b" with expected 2 is a conflict.
  if (normalized == current.content) return current;
  // A record without a note row reads as version 0, so a first save must expect 0 and creates
  // version 1.
  if (expected_row_version != current.row_version)
    return err(StorageError(StorageError::Conflict{"备注", std::string(record_id), expected_row_version,
                                                   current.row_version}));
  // Adding one to the largest value would overflow a signed integer, which is undefined behaviour.
  if (expected_row_version == std::numeric_limits<std::int64_t>::max()) return err(note_version_limit_code());
  // Clearing a note stores "" and keeps the row, so its version goes on rising instead of falling
  // back to 0.
  TOVA_CHECK(conn.execute(
      "INSERT INTO record_notes (kind, record_id, content, row_version, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(kind, record_id) DO UPDATE SET content = excluded.content, row_version = excluded.row_version, "
      "updated_at_ms = excluded.updated_at_ms",
      {db::SqlValue(std::string(record_kind_name(kind))), db::SqlValue(std::string(record_id)),
       db::SqlValue(normalized), db::SqlValue(expected_row_version + 1), db::SqlValue(clock().now_ms())}));
  wrote = true;
  // A cleared note records no intent. The flag belongs to the thread and is set by
  // `save_record_note_body`; other callers need their own `LanMarkIntentScope`.
  if (!normalized.empty() && lan_mark_intent_flag())
    TOVA_CHECK(note_lan_mark_intent(conn, kind, record_id, "note"));
  return read_record_note(conn, kind, record_id);
}

}  // namespace

Result<std::string, StorageError> normalize_record_note(std::string_view text) {
  std::size_t units = 0;
  const bool valid = for_each_code_point(text, [&](char32_t c) {
    // Code points above 0xFFFF take two UTF-16 units, so 5,000 of them just fit. The count runs on
    // the raw text, where CR LF still counts as two.
    units += c > 0xFFFF ? 2 : 1;
    return units <= kMaxRecordNoteUtf16Units && allowed_note_char(c);
  });
  if (!valid) return err(invalid_content());
  std::string out;
  out.reserve(text.size());
  // Working on bytes is enough, since 0x0D never occurs inside a multi-byte UTF-8 character.
  // "a\r\nb\rc" becomes "a\nb\nc".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  // Trimming serves only this test; a note with visible text keeps its leading and trailing white
  // space.
  if (trim_white_space(out).empty()) return std::string();
  return out;
}

Result<RecordNote, StorageError> read_record_note(const db::Connection& conn, RecordKind kind,
                                                  std::string_view record_id) {
  if (record_id.empty() || record_id.size() > kMaxNoteRecordIdBytes)
    return err(StorageError::invalid_data("note_invalid_record"));
  const std::string sql = fmt::format("SELECT unknown_json FROM {} WHERE id=?1 {}", record_kind_table(kind),
                                      kind == RecordKind::Ocr ? "AND deleted_at_ms IS NULL" : "");
  TOVA_TRY(auto flags_text, conn.query_optional<std::string>(sql, {db::SqlValue(std::string(record_id))},
                                                             [](const db::Statement& s) { return s.get_text(0); }));
  // The record is looked up before its note, so a note row whose record is gone is never returned.
  if (!flags_text) return err(StorageError::not_found("备注记录", std::string(record_id)));
  auto flags = json::parse(*flags_text);
  if (!flags) return err(StorageError::invalid_data("note_record_unreadable"));

  RecordNote note;
  TOVA_TRY(auto stmt, conn.prepare("SELECT content,row_version,updated_at_ms FROM record_notes WHERE kind=?1 AND "
                                   "record_id=?2"));
  TOVA_CHECK(stmt.bind(1, record_kind_name(kind)));
  TOVA_CHECK(stmt.bind(2, record_id));
  TOVA_TRY(bool has_note, stmt.step());
  // Without a row the defaults stand: empty content, version 0 and no time. `upsert_note` relies
  // on them for a first save.
  if (has_note) {
    TOVA_TRY(note.content, stmt.get_text(0));
    TOVA_TRY(note.row_version, stmt.get_i64(1));
    TOVA_TRY(note.updated_at_ms, stmt.get_opt_i64(2));
  }
  TOVA_TRY(note.tag_ids, record_tag_ids(conn, kind, record_id));
  note.privacy_review_pending = privacy_review_pending(*flags);
  return note;
}

// The read, the version check and the write are separate statements, so they need the caller's
// transaction to act as one step.
Result<RecordNote, StorageError> upsert_record_note(const db::Connection& conn, RecordKind kind,
                                                    std::string_view record_id, std::int64_t expected_row_version,
                                                    std::string_view content) {
  bool wrote = false;
  return upsert_note(conn, kind, record_id, expected_row_version, content, wrote);
}

Result<RecordNoteDto, std::string> get_record_note_body(Storage& storage, std::uint64_t storage_revision,
                                                        RecordKind kind, std::string_view record_id) {
  // The record, its note and its tags come from separate queries; one transaction lets them see
  // the same state.
  auto note = run_read_transaction(storage, [&](db::Connection& conn) { return read_record_note(conn, kind, record_id); });
  if (!note) return err(note_error_text(note.error()));
  return note_dto(std::move(note).value(), storage_revision);
}

Result<RecordNoteDto, std::string> save_record_note_body(Storage& storage, std::uint64_t current_revision,
                                                         const SaveRecordNoteArgs& args, bool& changed) {
  changed = false;
  if (args.storage_revision != current_revision) return err(std::string("note_storage_changed"));
  // Both guards must be named locals that outlive the transaction call, because the writer reads
  // the thread's flag inside it.
  LanMarkIntentScope lan_marks;
  // A user's save: the default write source, never the one a pool thread may have been left with.
  AiWriteContextGuard write_context{AiWriteContext{}};
  bool wrote = false;
  auto note = run_write_transaction(storage, [&](db::Connection& conn) {
    return upsert_note(conn, args.kind, args.record_id, args.expected_row_version, args.content, wrote);
  });
  if (!note) return err(note_error_text(note.error()));
  // Copied only after the transaction succeeded, so a failure after the row was written still
  // reports no change.
  changed = wrote;
  return note_dto(std::move(note).value(), current_revision);
}

}  // namespace tova
