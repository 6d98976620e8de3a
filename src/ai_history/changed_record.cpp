#include "ai_history/changed_record.h"

#include <utility>
#include <vector>

#include "automation/library/record_text.h"
#include "core/crypto.h"
#include "privacy_management/state/state.h"
#include "storage/db.h"
#include "storage/store.h"

namespace tova::ai_history {

namespace changed_record_detail {

// The three tests on one record, ?1 its id: carries the private tag, listed as once private, its
// privacy state an automatic verdict still waiting. Table names come from the kind's fixed facts.
std::string concealment_sql(RecordKind kind) {
  const RecordKindFacts& facts = record_kind_facts(kind);
  const std::string table(facts.table);
  std::string sql = "SELECT EXISTS(SELECT 1 FROM " + table + " r JOIN " + std::string(facts.tag_table) + " l USING(" +
                    std::string(facts.key_column) +
                    ") JOIN tags t USING(tag_pk) WHERE r.id=?1 AND t.id='system:private'),"
                    "EXISTS(SELECT 1 FROM ai_private_records WHERE kind='" +
                    std::string(facts.name) +
                    "' AND record_id=?1),"
                    "EXISTS(SELECT 1 FROM " +
                    table +
                    " WHERE id=?1 AND json_extract(unknown_json,'$.privacyManagement.automatic')=1"
                    " AND json_extract(unknown_json,'$.privacyManagement.reason') IN "
                    "('unreadable','model_pending','batch_pending','model_error','review_required','too_large'))";
  return sql;
}

const std::string& cached_concealment_sql(RecordKind kind) {
  // Never destroyed: a thread may still use it while the process exits.
  static const std::string& ocr = *new std::string(concealment_sql(RecordKind::Ocr));
  static const std::string& paste = *new std::string(concealment_sql(RecordKind::Paste));
  static const std::string& path_ref = *new std::string(concealment_sql(RecordKind::PathRef));
  return for_record_kind(kind, ocr, paste, path_ref);
}

// A text paste item still exactly as an "add_paste_text" operation created it, private in the same
// creation bundle, with nothing having edited it since.
constexpr std::string_view kAiCreatedPasteSql =
    "SELECT EXISTS(SELECT 1 FROM paste_items r"
    " JOIN ai_changes c ON c.kind='paste' AND c.record_id=r.id"
    " JOIN ai_operations o ON o.id=c.operation_id"
    " WHERE r.id=?1 AND r.kind='text'"
    " AND c.field='record' AND c.before_json='null' AND c.bundle_id='creation' AND o.tool='add_paste_text'"
    " AND json_extract(c.after_json,'$.text')=r.text_content"
    " AND json_extract(c.after_json,'$.filename')=r.filename"
    " AND EXISTS(SELECT 1 FROM ai_changes p WHERE p.operation_id=c.operation_id AND p.kind=c.kind"
    " AND p.record_id=c.record_id AND p.field_key='tags:system:private' AND p.before_json='false'"
    " AND p.after_json='true' AND p.bundle_id='creation')"
    " AND EXISTS(SELECT 1 FROM ai_field_heads h WHERE h.kind='paste' AND h.record_id=r.id"
    " AND h.field_key='record' AND h.token=c.id)"
    " AND NOT EXISTS(SELECT 1 FROM ai_field_heads h WHERE h.kind='paste' AND h.record_id=r.id"
    " AND h.field_key IN ('text','identity'))"
    " AND NOT EXISTS(SELECT 1 FROM ai_changes x WHERE x.kind='paste' AND x.record_id=r.id"
    " AND (x.field='text' OR (x.field='record' AND x.id<>c.id))))";

std::uint64_t count_scalar_values(std::string_view text) {
  std::uint64_t count = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace changed_record_detail

Result<bool, StorageError> ai_created_paste_privacy_cleared(const db::Connection& conn, std::string_view kind,
                                                            std::string_view record_id) {
  if (kind != record_kind_name(RecordKind::Paste)) return false;
  auto created = conn.query_i64(changed_record_detail::kAiCreatedPasteSql, {std::string(record_id)});
  if (!created) return err(std::move(created).error());
  if (*created == 0) return false;
  auto state = privacy::read_record_privacy_state(conn, RecordKind::Paste, record_id);
  if (!state) return err(std::move(state).error());
  if (state->reason != "clear" || state->automatic || !state->content_hash) return false;
  auto fingerprint = privacy::record_privacy_fingerprint(conn, RecordKind::Paste, record_id);
  if (!fingerprint) return err(std::move(fingerprint).error());
  return fingerprint->has_value() && **fingerprint == *state->content_hash;
}

Result<std::optional<std::string>, StorageError> record_concealment(const db::Connection& conn, std::string_view kind,
                                                                    std::string_view record_id) {
  const std::optional<RecordKind> record_kind = record_kind_from_text(kind);
  if (!record_kind) return std::optional<std::string>{};
  struct Tests {
    bool tagged = false;
    bool listed = false;
    bool waiting = false;
  };
  auto row = conn.query_optional<Tests>(changed_record_detail::cached_concealment_sql(*record_kind),
                                        {std::string(record_id)}, [](const db::Statement& s) -> db::StorageResult<Tests> {
                                          Tests t;
                                          t.tagged = s.column_int64(0) != 0;
                                          t.listed = s.column_int64(1) != 0;
                                          t.waiting = s.column_int64(2) != 0;
                                          return t;
                                        });
  if (!row) return err(std::move(row).error());
  const Tests tests = row->value_or(Tests{});
  if (tests.tagged) return std::optional<std::string>(tests.waiting ? "checking" : "current");
  if (!tests.listed) return std::optional<std::string>{};
  auto cleared = ai_created_paste_privacy_cleared(conn, kind, record_id);
  if (!cleared) return err(std::move(cleared).error());
  if (*cleared) return std::optional<std::string>{};
  return std::optional<std::string>("historical");
}

std::string_view changed_record_content_sql(RecordKind kind) {
  switch (kind) {
    case RecordKind::PathRef:
      return "SELECT filename,'',archived_month,NULL FROM path_references WHERE id=?1";
    case RecordKind::Paste:
      return "SELECT r.filename,COALESCE(r.text_content,''),r.archived_month,"
             "CASE WHEN r.kind!='image' THEN NULL WHEN a.source_asset_file_pk IS NOT NULL THEN a.rendered_asset_file_pk"
             " ELSE r.asset_file_pk END"
             " FROM paste_items r LEFT JOIN annotation_documents a ON a.source_asset_file_pk=r.asset_file_pk"
             " WHERE r.id=?1";
    case RecordKind::Ocr:
      break;
  }
  return "SELECT '',r.result,r.archived_month,"
         "CASE WHEN a.source_asset_file_pk IS NOT NULL THEN a.rendered_asset_file_pk ELSE r.image_asset_file_pk END"
         " FROM ocr_records r LEFT JOIN annotation_documents a ON a.source_asset_file_pk=r.image_asset_file_pk"
         " WHERE r.id=?1 AND r.deleted_at_ms IS NULL";
}

Result<std::optional<ChangedRecordContent>, StorageError> load_cleanup_record(const db::Connection& conn,
                                                                              std::string_view kind,
                                                                              std::string_view record_id) {
  const std::optional<RecordKind> record_kind = record_kind_from_text(kind);
  if (!record_kind) return std::optional<ChangedRecordContent>{};
  return conn.query_optional<ChangedRecordContent>(
      changed_record_content_sql(*record_kind), {std::string(record_id)},
      [](const db::Statement& s) -> db::StorageResult<ChangedRecordContent> {
        ChangedRecordContent content;
        auto title = s.get_text(0);
        if (!title) return err(std::move(title).error());
        auto text = s.get_text(1);
        if (!text) return err(std::move(text).error());
        auto month = s.get_opt_text(2);
        if (!month) return err(std::move(month).error());
        auto image = s.get_opt_i64(3);
        if (!image) return err(std::move(image).error());
        content.title = std::move(title).value();
        content.text = std::move(text).value();
        content.archived_month = std::move(month).value();
        content.image_asset = *image;
        return content;
      });
}

std::string changed_record_version(const ChangedRecordContent& content) {
  json::Array parts;
  parts.emplace_back(content.title);
  parts.emplace_back(content.text);
  parts.push_back(content.archived_month ? json::Value(*content.archived_month) : json::Value(nullptr));
  parts.push_back(content.image_asset ? json::Value(static_cast<long long>(*content.image_asset))
                                      : json::Value(nullptr));
  return sha256_hex_of(json::to_compact(json::Value(std::move(parts))));
}

json::Value build_cleanup_record_view(const ChangedRecordContent& content, std::string_view kind,
                                      std::uint64_t offset, std::string_view version) {
  const std::uint64_t total = changed_record_detail::count_scalar_values(content.text);
  std::string page = automation::slice_text_by_chars(content.text, offset, kRecordPageChars);
  const std::uint64_t next = offset + changed_record_detail::count_scalar_values(page);
  json::Object view;
  view.append("exists", json::Value(true));
  view.append("kind", json::Value(kind));
  view.append("filename", json::Value(content.title));
  view.append("text", json::Value(std::move(page)));
  view.append("archiveMonth", content.archived_month ? json::Value(*content.archived_month) : json::Value(nullptr));
  view.append("imageAssetFilePk", content.image_asset ? json::Value(static_cast<long long>(*content.image_asset))
                                                      : json::Value(nullptr));
  view.append("version", json::Value(version));
  view.append("totalCharacters", json::Value(static_cast<unsigned long long>(total)));
  view.append("nextOffset", next < total ? json::Value(static_cast<unsigned long long>(next)) : json::Value(nullptr));
  return json::Value(std::move(view));
}

json::Value concealed_answer() {
  json::Object o;
  o.append("concealed", json::Value(true));
  return json::Value(std::move(o));
}

json::Value missing_answer() {
  json::Object o;
  o.append("exists", json::Value(false));
  return json::Value(std::move(o));
}

Result<json::Value, StorageError> load_ai_history_record(Storage& storage, const HistoryRecordRequest& request) {
  if (request.offset > kMaxRecordOffset || (request.offset != 0 && !request.expected_version))
    return err(coded_storage_error("AI_HISTORY_INVALID"));
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<json::Value, StorageError> {
    struct Target {
      std::string kind;
      std::string record_id;
    };
    auto target = conn.query_optional<Target>(
        "SELECT kind,record_id FROM ai_changes WHERE id=?1", {request.change_id},
        [](const db::Statement& s) -> db::StorageResult<Target> {
          auto kind = s.get_text(0);
          if (!kind) return err(std::move(kind).error());
          auto id = s.get_text(1);
          if (!id) return err(std::move(id).error());
          return Target{std::move(kind).value(), std::move(id).value()};
        });
    if (!target) return err(std::move(target).error());
    if (!*target) return err(coded_storage_error("AI_HISTORY_NOT_FOUND"));
    const Target& change = **target;
    auto reason = record_concealment(conn, change.kind, change.record_id);
    if (!reason) return err(std::move(reason).error());
    if (*reason && !request.reveal_private) return concealed_answer();
    auto content = load_cleanup_record(conn, change.kind, change.record_id);
    if (!content) return err(std::move(content).error());
    if (!*content) return missing_answer();
    const std::string version = changed_record_version(**content);
    if (request.expected_version && *request.expected_version != version)
      return err(coded_storage_error("AI_HISTORY_CONFLICT"));
    return build_cleanup_record_view(**content, change.kind, request.offset, version);
  });
}

}  // namespace tova::ai_history
