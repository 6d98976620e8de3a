#include <utility>

#include <fmt/format.h>

#include "core/private_tags.h"
#include "privacy_management/reading/reading.h"
#include "privacy_management/reading/reading_frame.h"
#include "privacy_management/redaction/view.h"
#include "privacy_management/state/state.h"
#include "records/history/record_services.h"  // record_tag_ids
#include "storage/db.h"

namespace tova::privacy {

namespace {

using reading_detail::coded_text;
using reading_detail::read_in_transaction;

json::Value record_reads_tag_list(const std::vector<std::string>& tags) {
  json::Array list;
  list.reserve(tags.size());
  for (const auto& tag : tags) list.push_back(json::Value(tag));
  return json::Value(std::move(list));
}

// The image shown beside the text: the annotated rendering when the record's image has an
// annotation document, else the image itself; none for text items and path references.
Result<std::optional<std::int64_t>, StorageError> record_reads_image(const db::Connection& conn, RecordKind kind,
                                                                     std::string_view record_id) {
  std::string_view sql;
  switch (kind) {
    case RecordKind::Paste:
      sql =
          "SELECT CASE WHEN a.source_asset_file_pk IS NOT NULL THEN a.rendered_asset_file_pk ELSE r.asset_file_pk "
          "END FROM paste_items r LEFT JOIN annotation_documents a ON a.source_asset_file_pk=r.asset_file_pk WHERE "
          "r.id=?1 AND r.kind='image'";
      break;
    case RecordKind::Ocr:
      sql =
          "SELECT CASE WHEN a.source_asset_file_pk IS NOT NULL THEN a.rendered_asset_file_pk ELSE "
          "r.image_asset_file_pk END FROM ocr_records r LEFT JOIN annotation_documents a ON "
          "a.source_asset_file_pk=r.image_asset_file_pk WHERE r.id=?1 AND r.deleted_at_ms IS NULL";
      break;
    case RecordKind::PathRef:
      return std::optional<std::int64_t>{};
  }
  TOVA_TRY(auto row, conn.query_optional<std::optional<std::int64_t>>(
                         sql, {std::string(record_id)},
                         [](const db::Statement& stmt) { return stmt.get_opt_i64(0); }));
  if (!row) return std::optional<std::int64_t>{};
  return *row;
}

// True only for an object state whose `automatic` is the boolean true and whose `reason` is a
// pending reason; the number 1 does not count.
bool record_reads_review_pending(const json::Value& unknown_json) {
  const json::Value* state = unknown_json.get(kPrivacyStateKey);
  if (state == nullptr) return false;
  const json::Value* automatic = state->get("automatic");
  const json::Value* reason = state->get("reason");
  return automatic != nullptr && automatic->is_bool() && automatic->as_bool() && reason != nullptr &&
         reason->is_string() && is_pending_privacy_reason(reason->as_string());
}

}  // namespace

ReadResult load_record_states(const StorageState& state, RecordKind kind, const std::vector<std::string>& ids) {
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  // Checked before any database access.
  if (ids.size() > kMaxRecordStateIds) return err(coded_text(kPrivacyInvalidRecords));
  for (const auto& id : ids)
    if (id.empty() || id.size() > kMaxRecordIdBytes) return err(coded_text(kPrivacyInvalidRecords));
  return read_in_transaction(**guard, [&](const db::Connection& conn) -> Result<json::Value, StorageError> {
    TOVA_TRY(auto stmt, conn.prepare(fmt::format("SELECT unknown_json FROM {} WHERE id=?1", record_kind_table(kind))));
    json::Object out;
    for (const auto& id : ids) {
      stmt.reset();
      TOVA_CHECK(stmt.bind(1, id));
      TOVA_TRY(const bool found, stmt.step());
      if (!found) continue;
      TOVA_TRY(auto text, stmt.get_text(0));
      stmt.reset();
      auto parsed = json::parse(text);
      if (!parsed) return err(StorageError::invalid_data(parsed.error().to_string()));
      TOVA_TRY(auto tags, record_tag_ids(conn, kind, id));
      json::Object entry;
      entry.append("tagIds", record_reads_tag_list(tags));
      entry.append("privacyReviewPending", json::Value(record_reads_review_pending(*parsed)));
      out.set(id, json::Value(std::move(entry)));
    }
    return json::Value(std::move(out));
  });
}

ReadResult load_text_preview(const StorageState& state, std::string_view kind_text, std::string_view record_id) {
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  return read_in_transaction(**guard, [&](const db::Connection& conn) -> Result<json::Value, StorageError> {
    TOVA_TRY(const RecordKind kind, parse_record_kind(kind_text));
    TOVA_TRY(auto view, load_record_privacy_view(conn, kind, record_id));
    if (!view) return json::Value(nullptr);
    json::Array pieces;
    pieces.reserve(view->size());
    for (const auto& piece : *view) {
      json::Object segment;
      segment.append("text", json::Value(piece.text));
      segment.append("concealed", json::Value(piece.concealed));
      pieces.push_back(json::Value(std::move(segment)));
    }
    return json::Value(std::move(pieces));
  });
}

ReadResult load_record_content(const StorageState& state, std::string_view kind_text, std::string_view record_id) {
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  auto kind = parse_record_kind(kind_text);
  if (!kind) return err(kind.error().display());
  return read_in_transaction(**guard, [&](const db::Connection& conn) -> Result<json::Value, StorageError> {
    TOVA_TRY(auto tags, record_tag_ids(conn, *kind, record_id));
    if (!find_private_tag(tags)) return err(coded_storage_error(kPrivacyRecordUnavailable));
    std::string text;
    if (*kind == RecordKind::PathRef) {
      TOVA_TRY(auto path, conn.query_optional<std::string>(
                              "SELECT original_path FROM path_references WHERE id=?1", {std::string(record_id)},
                              [](const db::Statement& stmt) { return stmt.get_text(0); }));
      if (!path) return err(coded_storage_error(kPrivacyRecordUnavailable));
      text = std::move(*path);
    } else {
      TOVA_TRY(auto read, read_record_text_for_privacy(conn, *kind, record_id));
      if (!read) return err(coded_storage_error(kPrivacyRecordUnavailable));
      text = std::move(read->text);
    }
    TOVA_TRY(auto image, record_reads_image(conn, *kind, record_id));
    json::Object out;
    out.append("text", json::Value(std::move(text)));
    if (image) out.append("image_asset_file_pk", json::Value(*image));
    return json::Value(std::move(out));
  });
}

}  // namespace tova::privacy
