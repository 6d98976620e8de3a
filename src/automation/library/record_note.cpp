/*
 * Fetches one note with a single statement that applies the record scope and the size limit
 * together, then builds the client's result from the row. The record row drives the query, so a
 * visible record without a note succeeds with an empty text. A hidden, missing or oversized case
 * gives no row at all, and all of these share one answer.
 */
#include "automation/library/record_note.h"

#include <string>

#include "automation/config/model.h"
#include "automation/library/args.h"
#include "automation/tools/permission.h"
#include "automation/visibility/record_filter.h"
#include "records/ai_scope.h"
#include "storage/record_kind.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace tova::automation {

namespace {

constexpr std::string_view kNoteInvalidArguments = "AI_NOTE_INVALID_ARGUMENTS";
constexpr std::string_view kNoteReadFailed = "AI_NOTE_READ_FAILED";
constexpr std::size_t kMaxNoteRecordIdBytes = 512;

// An absent note and a stored empty one look alike in content, because the statement turns NULL
// into ''.
struct NoteRow {
  std::string content;
  std::optional<std::int64_t> updated_at_ms;
};

// From the kind's table joined with its note row: the record passes the strict scope and its
// note is absent or small enough. Table and note kind come from the kind's fixed facts.
std::string note_statement(RecordKind kind, std::string_view predicate) {
  const RecordKindFacts& facts = record_kind_facts(kind);
  std::string sql = "SELECT COALESCE(n.content, ''), n.updated_at_ms FROM ";
  sql += facts.table;
  // The note kind belongs in the join condition; in WHERE it would drop records that have no note.
  sql += " r LEFT JOIN record_notes n ON n.record_id = r.id AND n.kind = '";
  sql += facts.name;
  // The cast makes length count bytes, not characters: 20001 times "é" is 40002 bytes and is left
  // out, while exactly 40000 bytes pass. The IS NULL branch keeps records without a note, as NULL
  // compared with the limit is not true.
  sql += "' WHERE r.id = ?1 AND (n.content IS NULL OR length(CAST(n.content AS BLOB)) <= ";
  sql += std::to_string(kRecordNoteReadLimit);
  sql += ") AND ";
  sql += predicate;
  return sql;
}

std::string note_unavailable_text() {
  const StorageError error = ai_record_unavailable_error();
  return error.as<StorageError::InvalidData>()->message;
}

}  // namespace

Result<json::Value> read_record_note(Storage& storage, const Config& settings, const json::Value& arguments) {
  if (auto gate = check_tool_permission(settings, "read_record_note"); !gate) return err(std::move(gate).error());
  // The prefix is empty because the returned error text is dropped and replaced by the fixed one.
  auto args = read_tool_arguments<ReadNoteArgs>(arguments, "");
  if (!args) return err(std::string(kNoteInvalidArguments));
  if (args->record_id.empty() || args->record_id.size() > kMaxNoteRecordIdBytes)
    return err(std::string(kNoteInvalidArguments));

  // Notes of private records are never served, whatever the private-records mode.
  RecordFilterSql scope = ai_scope_predicate(settings, args->kind, true);
  // The id must stay first to match ?1.
  std::vector<db::SqlValue> params{db::SqlValue(args->record_id)};
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  const std::string sql = note_statement(args->kind, scope.predicate);
  auto row = run_read_transaction(storage, [&](db::Connection& conn) {
    return conn.query_optional<NoteRow>(sql, params, [](const db::Statement& s) -> Result<NoteRow, StorageError> {
      TOVA_TRY(std::string content, s.get_text(0));
      TOVA_TRY(std::optional<std::int64_t> updated, s.get_opt_i64(1));
      return NoteRow{std::move(content), updated};
    });
  });
  if (!row) return err(std::string(kNoteReadFailed));
  if (!*row) return err(note_unavailable_text());

  NoteRow& note = **row;
  // Taken before the content is moved into the result, since the string's state is unspecified
  // afterwards.
  const bool empty = note.content.empty();
  json::Object result;
  result.append("kind", record_kind_json_value(args->kind));
  result.append("recordId", json::Value(args->record_id));
  result.append("note", json::Value(std::move(note.content)));
  result.append("status", json::Value(std::string_view(empty ? "empty" : "ok")));
  // Null when the record has no note row or the row has no time.
  result.append("updatedAt", note.updated_at_ms ? json::Value(static_cast<long long>(*note.updated_at_ms))
                                                : json::Value(nullptr));
  return json::Value(std::move(result));
}

}  // namespace tova::automation
