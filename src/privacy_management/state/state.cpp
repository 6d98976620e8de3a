/*
 * Keeps each record's privacy verdict as a JSON object inside its unknown_json column and ties it
 * to the content it was made for. Reads turn an absent or undecodable state into the empty one,
 * while database failures stay errors. Writes store the state first and then the rows derived from
 * it, because part of that bookkeeping reads the state back from the database. The link to content
 * is a fingerprint over text hash and image key, recomputed from the current record when spans are
 * bound or a paste version is marked as checked. Token numbers come from one process-wide counter.
 */
#include "privacy_management/state/state.h"

#include <atomic>
#include <utility>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/private_tags.h"
#include "records/history/record_services.h"
#include "storage/db.h"

namespace tova::privacy {

// The strictness here reaches further than this type: an extra or missing key inside "redaction"
// fails the decoding of the whole Metadata, which read_record_privacy_state then returns as the
// empty state.
const json::Record<Redaction>& describe(json::Tag<Redaction>) {
  static const auto& r = json::describe_record<Redaction>("Redaction", [](auto& r) {
    r.field("fingerprint", &Redaction::fingerprint).required();
    r.field("spans", &Redaction::spans).required();
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.positional(false);
  });
  return r;
}

const json::Record<Metadata>& describe(json::Tag<Metadata>) {
  static const auto& r = json::describe_record<Metadata>("Metadata", [](auto& r) {
    r.field("redaction", &Metadata::redaction);
    r.field("redaction_pending", &Metadata::redaction_pending);
    r.field("redaction_checked", &Metadata::redaction_checked);
    r.field("marked_at_ms", &Metadata::marked_at_ms);
    r.field("automatic", &Metadata::automatic);
    r.field("reason", &Metadata::reason);
    r.field("categories", &Metadata::categories);
    r.field("matches", &Metadata::matches).omit_empty();
    r.field("source", &Metadata::source);
    r.field("token", &Metadata::token);
    r.field("content_hash", &Metadata::content_hash);
    r.field("config_hash", &Metadata::config_hash);
    r.field("awaiting_text_hash", &Metadata::awaiting_text_hash);
    r.field("ocr_incomplete", &Metadata::ocr_incomplete);
    r.positional(false);
  });
  return r;
}

Result<Metadata> read_privacy_state_json(std::string_view text) {
  // Refusing repeats in the parser covers every level, unknown keys included; the parser also
  // allows only white space around the one value.
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::Refuse;
  auto parsed = json::parse(text, options);
  if (!parsed) return err(parsed.error().to_string());
  // Valid JSON that is not an object, such as null or [], is turned into an error here before the
  // record decoder sees it.
  if (!parsed->is_object()) return err(json::invalid_type(*parsed, "struct Metadata"));
  return json::decode<Metadata>(*parsed);
}

json::Value privacy_state_to_json(const Metadata& state) { return json::encode(state); }

std::string privacy_state_json_text(const Metadata& state) { return json::encode_text(state); }

namespace {

// Must name the same key as kPrivacyStateKey in the header; the two constants are written
// separately, so change them together.
constexpr std::string_view kStatePath = "$.privacyManagement";

// SQL cannot bind a table name as a parameter, so the callers join this one into the statement
// text; ids, paths and values are bound.
std::string_view state_table(RecordKind kind) { return record_kind_facts(kind).table; }

}  // namespace

Result<Metadata, StorageError> read_record_privacy_state(const db::Connection& conn, RecordKind kind,
                                                         std::string_view record_id) {
  const std::string sql =
      "SELECT json_extract(unknown_json, ?2) FROM " + std::string(state_table(kind)) + " WHERE id=?1";
  auto stmt = conn.prepare(sql);
  if (!stmt) return err(std::move(stmt).error());
  TOVA_CHECK(stmt->bind(1, record_id));
  TOVA_CHECK(stmt->bind(2, kStatePath));
  TOVA_TRY(auto row, stmt->step());
  if (!row) return Metadata{};
  // json_extract gives the object's JSON text, or SQL NULL when the record has no such key.
  TOVA_TRY(auto text, stmt->get_opt_text(0));
  if (!text) return Metadata{};
  // The parse error is dropped, so callers cannot tell an unreadable state from none, and the next
  // write replaces the unreadable value.
  auto state = read_privacy_state_json(*text);
  if (!state) return Metadata{};
  return std::move(state).value();
}

// Unlike the state's own encoding, which leaves the key out, this sets an explicit null when there
// are no matches.
void serialize_privacy_match_details(json::Object& out, const std::optional<PrivacyMatchDetails>& matches) {
  out.set("matches", matches ? json::encode(*matches) : json::Value());
}

// Expects the caller's transaction, since the UPDATE and the bookkeeping rows are separate
// statements that must stand or fall together. An id that matches no row is not reported: the
// UPDATE changes nothing and still succeeds.
Result<Unit, StorageError> write_record_privacy_state(const db::Connection& conn, RecordKind kind,
                                                      std::string_view record_id,
                                                      const std::optional<Metadata>& state) {
  const std::string table(state_table(kind));
  // Removal returns before the bookkeeping, so this branch itself deletes nothing from
  // ai_private_records or paste_text_privacy_checks.
  if (!state) {
    auto removed = conn.execute("UPDATE " + table + " SET unknown_json=json_remove(unknown_json, ?2) WHERE id=?1",
                                {std::string(record_id), std::string(kStatePath)});
    if (!removed) return err(std::move(removed).error());
    return Unit{};
  }
  const std::string text = privacy_state_json_text(*state);
  // json(?3) makes SQLite insert the text as a nested object; without it json_set would store one
  // quoted string.
  auto updated = conn.execute("UPDATE " + table + " SET unknown_json=json_set(unknown_json, ?2, json(?3)) WHERE id=?1",
                              {std::string(record_id), std::string(kStatePath), text});
  if (!updated) return err(std::move(updated).error());
  const std::string& reason = state->reason;
  // Only these four reasons count as a verdict of private, and the record must also carry the
  // private tag at this moment. OR IGNORE lets a uniqueness conflict pass instead of failing the
  // whole write.
  if (reason == "manual" || reason == "combined" || reason == "rules" || reason == "model") {
    TOVA_TRY(auto tags, record_tag_ids(conn, kind, record_id));
    if (find_private_tag(tags)) {
      auto inserted = conn.execute("INSERT OR IGNORE INTO ai_private_records(kind,record_id) VALUES(?1,?2)",
                                   {std::string(record_kind_facts(kind).name), std::string(record_id)});
      if (!inserted) return err(std::move(inserted).error());
    }
  }
  // Must follow the UPDATE above: the called function takes no state argument but reads the stored
  // one, and would otherwise judge by the previous verdict.
  if (kind == RecordKind::Paste && reason == "clear") {
    TOVA_CHECK(mark_paste_version_privacy_checked(conn, record_id));
  }
  return Unit{};
}

// None means there is nothing to check, whereas an unparsable unknown_json is a storage error, not
// an empty value. The soft-delete filter applies to OCR records only. A paste item with NULL text
// yields "", so it still gets a text hash. A new record kind needs its own case, or the SQL stays
// empty.
Result<std::optional<RecordPrivacyText>, StorageError> read_record_text_for_privacy(const db::Connection& conn,
                                                                                    RecordKind kind,
                                                                                    std::string_view record_id) {
  std::string sql;
  switch (kind) {
    case RecordKind::PathRef:
      return std::optional<RecordPrivacyText>{};
    case RecordKind::Ocr:
      sql = "SELECT result, unknown_json FROM ocr_records WHERE id=?1 AND deleted_at_ms IS NULL";
      break;
    case RecordKind::Paste:
      sql = "SELECT COALESCE(text_content, ''), unknown_json FROM paste_items WHERE id=?1 ";
      break;
  }
  auto stmt = conn.prepare(sql);
  if (!stmt) return err(std::move(stmt).error());
  TOVA_CHECK(stmt->bind(1, record_id));
  TOVA_TRY(auto row, stmt->step());
  if (!row) return std::optional<RecordPrivacyText>{};
  TOVA_TRY(auto text, stmt->get_text(0));
  TOVA_TRY(auto extra, stmt->get_text(1));
  auto parsed = json::parse(extra);
  if (!parsed) return err(json_error(parsed.error().to_string()));
  return std::optional<RecordPrivacyText>{RecordPrivacyText{std::move(text), std::move(parsed).value()}};
}

std::string privacy_text_hash(std::string_view text) { return sha256_hex_of(text); }

// The image key is part of the input so that a changed image alters the fingerprint even when the
// text stays equal. For a text hash "ab12", asset 7 gives the input "ab12:Some(7)" and no asset
// gives "ab12:None". Stored hashes are compared with this result, so a new input format would make
// the existing ones stop matching.
std::string privacy_content_fingerprint(std::string_view text_hash, std::optional<std::int64_t> image_asset) {
  std::string input(text_hash);
  input += ':';
  if (image_asset)
    input += "Some(" + std::to_string(*image_asset) + ")";
  else
    input += "None";
  return sha256_hex_of(input);
}

namespace {

// A missing row and a NULL key both come back as none. Paste items of another kind than image
// match no row, so their fingerprint ends in "None" whatever their asset column holds.
Result<std::optional<std::int64_t>, StorageError> privacy_image_asset(const db::Connection& conn, RecordKind kind,
                                                                      std::string_view record_id) {
  const char* sql = kind == RecordKind::Ocr ? "SELECT image_asset_file_pk FROM ocr_records WHERE id=?1"
                                            : "SELECT asset_file_pk FROM paste_items WHERE id=?1 AND kind='image'";
  auto stmt = conn.prepare(sql);
  if (!stmt) return err(std::move(stmt).error());
  TOVA_CHECK(stmt->bind(1, record_id));
  TOVA_TRY(auto row, stmt->step());
  if (!row) return std::optional<std::int64_t>{};
  return stmt->get_opt_i64(0);
}

}  // namespace

// The text is read first, so a path_ref, a missing record or a soft-deleted OCR record ends here
// without a fingerprint. Text and asset come from two queries; they belong to the same moment only
// if the caller holds a transaction.
Result<std::optional<std::string>, StorageError> record_privacy_fingerprint(const db::Connection& conn, RecordKind kind,
                                                                            std::string_view record_id) {
  TOVA_TRY(auto text, read_record_text_for_privacy(conn, kind, record_id));
  if (!text) return std::optional<std::string>{};
  TOVA_TRY(auto asset, privacy_image_asset(conn, kind, record_id));
  return std::optional<std::string>{privacy_content_fingerprint(privacy_text_hash(text->text), asset)};
}

Result<bool, StorageError> ocr_record_incomplete(const db::Connection& conn, RecordKind kind,
                                                 std::string_view record_id) {
  if (kind != RecordKind::Ocr) return false;
  // Comparing a NULL status gives NULL, which COALESCE turns into 0, so a record without a status
  // counts as complete.
  auto stmt =
      conn.prepare("SELECT COALESCE(ocr_status='incomplete',0) FROM ocr_records WHERE id=?1 AND deleted_at_ms IS NULL");
  if (!stmt) return err(std::move(stmt).error());
  TOVA_CHECK(stmt->bind(1, record_id));
  TOVA_TRY(auto row, stmt->step());
  if (!row) return false;
  TOVA_TRY(auto flag, stmt->get_i64(0));
  return flag != 0;
}

namespace {

// Tells whether a byte offset falls between UTF-8 characters: bytes 0x80 to 0xBF continue a
// character, so a cut before one would split it. In "é" (C3 A9), offsets 0 and 2 pass and offset 1
// fails. The offset must not exceed the text size, since it is used as an index.
bool state_span_boundary(std::string_view text, std::uint64_t at) {
  if (at == 0 || at == text.size()) return true;
  const auto byte = static_cast<unsigned char>(text[at]);
  return byte < 0x80 || byte > 0xBF;
}

}  // namespace

// All or nothing: one unfit span or uncovered category discards the whole redaction. The
// fingerprint comes from the stored record, not from the text argument, so the caller must pass
// the text the record holds now.
Result<std::optional<Redaction>, StorageError> validate_redaction_spans(const db::Connection& conn, RecordKind kind,
                                                                        std::string_view record_id,
                                                                        std::string_view text,
                                                                        const PrivacyDetection& detection) {
  const auto& spans = detection.spans;
  if (spans.empty() || spans.size() > kMaxStoredSpans) return std::optional<Redaction>{};
  for (const Span& span : spans) {
    // Runs before the boundary test, which relies on these limits for its indexing. With a text of
    // 5 bytes, 3..5 passes, while 5..5 (empty) and 4..6 (past the end) are refused.
    if (span.start >= span.end || span.end > text.size()) return std::optional<Redaction>{};
    if (!state_span_boundary(text, span.start) || !state_span_boundary(text, span.end))
      return std::optional<Redaction>{};
  }
  // Every reported category needs a span of its own: categories a and b with spans only for a give
  // no redaction, because b would stay in the text unlocated.
  for (const std::string& category : detection.categories) {
    bool covered = false;
    for (const Span& span : spans) {
      if (span.category == category) {
        covered = true;
        break;
      }
    }
    if (!covered) return std::optional<Redaction>{};
  }
  TOVA_TRY(auto fingerprint, record_privacy_fingerprint(conn, kind, record_id));
  if (!fingerprint) return std::optional<Redaction>{};
  return std::optional<Redaction>{Redaction{std::move(*fingerprint), spans}};
}

Result<Unit, StorageError> mark_paste_version_privacy_checked(const db::Connection& conn,
                                                              std::string_view record_id) {
  TOVA_TRY(auto state, read_record_privacy_state(conn, RecordKind::Paste, record_id));
  // Only a "clear" verdict that is not automatic, covers complete OCR and carries both hashes may
  // vouch for a version; otherwise this is a successful no-op.
  if (state.reason != "clear" || state.automatic || state.ocr_incomplete || !state.content_hash ||
      !state.config_hash)
    return Unit{};
  TOVA_TRY(auto fingerprint, record_privacy_fingerprint(conn, RecordKind::Paste, record_id));
  // A verdict made for earlier content no longer matches the current fingerprint and must not be
  // carried over to the new text.
  if (!fingerprint || *fingerprint != *state.content_hash) return Unit{};
  // Marks each saved version whose text equals the current one: with versions "a", "b", "a" and
  // current text "a", two rows are written. A version checked before gets its hashes replaced, so
  // only the latest check per version is kept.
  auto inserted = conn.execute(
      "INSERT INTO paste_text_privacy_checks(version_id,content_hash,config_hash)\n"
      "SELECT v.id,?2,?3 FROM paste_items p JOIN paste_text_versions v ON v.item_pk=p.item_pk\n"
      "WHERE p.id=?1 AND p.kind='text' AND v.text_content=p.text_content\n"
      "ON CONFLICT(version_id) DO UPDATE SET content_hash=excluded.content_hash,config_hash=excluded.config_hash",
      {std::string(record_id), *state.content_hash, *state.config_hash});
  if (!inserted) return err(std::move(inserted).error());
  return Unit{};
}

// Both hashes must match, so a check made under another configuration does not count. Without a
// fingerprint the answer is false and no query runs.
Result<bool, StorageError> paste_text_privacy_checked(const db::Connection& conn, std::string_view record_id,
                                                      const std::optional<std::string>& fingerprint,
                                                      std::string_view config_hash) {
  if (!fingerprint) return false;
  auto found = conn.query_i64(
      "SELECT EXISTS(SELECT 1 FROM paste_text_privacy_checks c\n"
      "JOIN paste_text_versions v ON v.id=c.version_id JOIN paste_items p ON p.item_pk=v.item_pk\n"
      "WHERE p.id=?1 AND p.kind='text' AND v.text_content=p.text_content AND c.content_hash=?2 AND c.config_hash=?3)",
      {std::string(record_id), *fingerprint, std::string(config_hash)});
  if (!found) return err(std::move(found).error());
  return *found != 0;
}

namespace {
// Atomic, so concurrent callers get distinct numbers. It starts at 1 again in each process, so a
// number alone, as in "redact-1", can recur after a restart.
std::atomic<std::uint64_t> g_privacy_token_counter{1};
}

std::uint64_t next_privacy_token_number() { return g_privacy_token_counter.fetch_add(1); }

std::string next_redaction_token() { return "redact-" + std::to_string(next_privacy_token_number()); }

// The time part sets tokens of different runs apart, the number those of the same millisecond: at
// 5000 ms with next number 7 the token is "5000-7".
std::string next_evaluation_token() {
  const std::int64_t now = clock().now_ms();
  return std::to_string(now) + "-" + std::to_string(next_privacy_token_number());
}

}  // namespace tova::privacy
