/*
 * Stores an AI client's proposal to clean up a record as a row in ai_cleanup_suggestions, without
 * changing the record itself. suggest_cleanup_for_ai runs record_suggestion inside one write
 * transaction, where the checks go from visibility and kind through reason, content version and
 * protection to the basis and the user's earlier decision. The first check that fails ends the
 * call with its error, before anything is written. A kind and record id share one row, so a later
 * suggestion replaces the earlier one.
 */
#include "automation/library/cleanup.h"

#include <string>
#include <utility>

#include "automation/config/model.h"
#include "automation/library/args.h"
#include "automation/library/content_version.h"
#include "automation/library/listing.h"
#include "automation/library/write_scope.h"
#include "core/clock.h"
#include "core/text_util.h"
#include "records/ai_scope.h"
#include "storage/db.h"
#include "storage/store.h"

namespace tova::automation {
namespace {

// Counted in Unicode scalar values after trimming, not in bytes: 500 characters of three bytes
// each, 1500 bytes in all, still pass.
constexpr std::uint64_t kMaxReasonChars = 500;

// C0 controls but line feed, DEL and the C1 controls (U+0080..U+009F, UTF-8 C2 80..C2 9F).
bool holds_forbidden_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there, compare
    // below 0x20 and make all non-ASCII text look like control characters.
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return true;
    // Bytes 80..9F are tested only after C2, since they are ordinary continuation bytes elsewhere:
    // C3 80 is a letter and passes, C2 85 is a control and is refused, C2 A0 (no-break space)
    // passes. The size test keeps a C2 in last place from reading past the end.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// SQL parameters cannot stand for a table name, so it is concatenated into the queries; it is
// chosen by the enum and never taken from the client's text.
std::string_view record_table(RecordKind kind) { return record_kind_facts(kind).table; }

// Favourites and records pinned in any scope are the user's to keep.
Result<bool, StorageError> record_protected(const db::Connection& conn, RecordKind kind,
                                            const std::string& record_id) {
  // A missing favoriteAtMs makes json_extract yield NULL, and NULL>0 is NULL again, which COALESCE
  // turns into 0. A positive timestamp such as 1000 gives 1.
  std::string favorite_sql = "SELECT COALESCE(json_extract(unknown_json,'$.favoriteAtMs')>0,0) FROM ";
  favorite_sql += record_table(kind);
  favorite_sql += " WHERE id=?1";
  auto favorite = conn.query_i64(favorite_sql, {record_id});
  if (!favorite) return err(std::move(favorite).error());
  if (*favorite != 0) return true;
  auto pinned_in = record_pin_scopes(conn, kind, record_id);
  if (!pinned_in) return err(std::move(pinned_in).error());
  return !pinned_in->empty();
}

Result<bool, StorageError> has_text_evidence(const db::Connection& conn, RecordKind kind,
                                             const std::string& record_id) {
  std::string sql = "SELECT COALESCE(length(trim(";
  // The text column differs by kind. The else branch serves paste items only, because
  // cleanup_kind_code has already refused path references when record_suggestion gets here. A NULL
  // text or one of nothing but spaces gives 0.
  sql += kind == RecordKind::Ocr ? "result" : "text_content";
  sql += "))>0,0) FROM ";
  sql += record_table(kind);
  sql += " WHERE id=?1";
  auto present = conn.query_i64(sql, {record_id});
  if (!present) return err(std::move(present).error());
  return *present != 0;
}

Result<Unit, StorageError> record_suggestion(const db::Connection& conn, const Config& settings,
                                             const CleanupArgs& args) {
  // Comes first so that a record outside the AI scope gets the same unavailable answer whatever
  // its version, protection or text, and the later codes reveal nothing about it.
  auto visible = record_visible_in_ai_scope(conn, ai_write_scope_of(settings), args.kind, args.record_id);
  if (!visible) return err(std::move(visible).error());
  if (!*visible) return err(ai_record_unavailable_error());

  auto code = cleanup_kind_code(args.kind);
  if (!code) return err(std::move(code).error());

  // Trimming precedes both tests, so surrounding whitespace neither uses up the limit nor counts
  // as a control, while a tab between two words is refused. An empty reason passes.
  const std::string_view reason = trim_white_space(args.reason);
  if (utf8_scalar_count(reason) > kMaxReasonChars || holds_forbidden_control(reason)) {
    return err(cleanup_error_code("AI_CLEANUP_INVALID_REASON"));
  }

  // Read in the transaction that also writes the row, so the content cannot change between this
  // comparison and the upsert.
  auto version = record_content_version(conn, args.kind, args.record_id);
  if (!version) return err(std::move(version).error());
  if (*version != args.expected_version) return err(cleanup_error_code("AI_CLEANUP_CONTENT_CHANGED"));

  auto protected_record = record_protected(conn, args.kind, args.record_id);
  if (!protected_record) return err(std::move(protected_record).error());
  if (*protected_record) return err(cleanup_error_code("AI_CLEANUP_PROTECTED"));

  if (args.basis == "text") {
    auto evidence = has_text_evidence(conn, args.kind, args.record_id);
    if (!evidence) return err(std::move(evidence).error());
    if (!*evidence) return err(cleanup_error_code("AI_CLEANUP_NO_TEXT_EVIDENCE"));
  } else if (args.basis != "image") {
    return err(cleanup_error_code("AI_CLEANUP_INVALID_BASIS"));
  }

  auto existing = load_cleanup_suggestion(conn, *code, args.record_id);
  if (!existing) return err(std::move(existing).error());
  // A user's decision to keep holds for one content version. If version A was kept and the record
  // now has version B, a suggestion expecting B goes through and sets the row back to 'suggested';
  // one expecting A already failed the version check above.
  if (*existing && (*existing)->content_version == args.expected_version && (*existing)->state == "kept") {
    return err(cleanup_error_code("AI_CLEANUP_KEPT_BY_USER"));
  }

  const std::int64_t now = clock().now_ms();
  // The conflict target needs a unique key over kind and record_id. On a repeat, every other
  // column is overwritten, so created_at_ms tells when the latest suggestion was made.
  auto upsert = conn.execute(
      "INSERT INTO ai_cleanup_suggestions(kind,record_id,reason,content_version,state,created_at_ms)\n"
      "VALUES(?1,?2,?3,?4,'suggested',?5) ON CONFLICT(kind,record_id) DO UPDATE SET\n"
      "reason=excluded.reason,content_version=excluded.content_version,state='suggested',created_at_ms=excluded."
      "created_at_ms",
      {std::string(*code), args.record_id, std::string(reason), args.expected_version, now});
  if (!upsert) return err(std::move(upsert).error());
  return Unit{};
}

}  // namespace

StorageError cleanup_error_code(std::string_view code) { return StorageError::invalid_data(std::string(code)); }

// These words are the stored values of the kind column and part of its lookup key; changing one
// would leave existing rows unfound. The views point at string literals and so stay valid after
// the return.
Result<std::string_view, StorageError> cleanup_kind_code(RecordKind kind) {
  switch (kind) {
    case RecordKind::Ocr: return std::string_view("ocr");
    case RecordKind::Paste: return std::string_view("paste");
    case RecordKind::PathRef: break;
  }
  return err(cleanup_error_code("AI_CLEANUP_UNSUPPORTED_KIND"));
}

Result<std::optional<CleanupSuggestion>, StorageError> load_cleanup_suggestion(const db::Connection& conn,
                                                                               std::string_view kind_code,
                                                                               std::string_view record_id) {
  // No matching row is an empty optional, not an error. The reader's indexes 0 and 1 follow the
  // order of the SELECT list and must change with it.
  return conn.query_optional<CleanupSuggestion>(
      "SELECT state,content_version FROM ai_cleanup_suggestions WHERE kind=?1 AND record_id=?2",
      {std::string(kind_code), std::string(record_id)},
      [](const db::Statement& s) -> db::StorageResult<CleanupSuggestion> {
        auto state = s.get_text(0);
        if (!state) return err(std::move(state).error());
        auto version = s.get_text(1);
        if (!version) return err(std::move(version).error());
        return CleanupSuggestion{std::move(state).value(), std::move(version).value()};
      });
}

ExecutorResult suggest_cleanup_for_ai(Storage& storage, const Config& settings, const CleanupArgs& args) {
  auto done = run_write_transaction(
      storage, [&](db::Connection& conn) { return record_suggestion(conn, settings, args); });
  if (!done) return err(std::move(done).error());
  json::Object result;
  result.append("requestId", args.request_id);
  result.append("kind", std::string(record_kind_name(args.kind)));
  result.append("recordId", args.record_id);
  result.append("status", "suggested");
  return json::Value(std::move(result));
}

}  // namespace tova::automation
