/*
 * Decides whether a received annotation changes the local one and, if so, replaces the document
 * row and the rendered file behind it. The apply first rules out changes that would alter nothing,
 * then notes which rendering the row refers to, writes or deletes the row, and only then releases
 * the old rendering. Comparisons use record states already loaded, while writes go through the
 * caller's connection, and newly published files are reported in created_files because a rollback
 * cannot remove them.
 */
#include "lan_sync/data/apply/annotations.h"

#include <algorithm>

#include "core/clock.h"
#include "core/json.h"
#include "image_codec/image_codec.h"
#include "lan_sync/data/apply/image_files.h"
#include "lan_sync/local/annotation_document.h"
#include "lan_sync/local/image_checks.h"
#include "lan_sync/local/record_state.h"
#include "lan_sync/local/sync_images.h"
#include "lan_sync/model/images.h"

namespace tova::lan_sync {

namespace {

// JSON values compared as values: object members by key whatever their order.
bool same_annotation_json(const json::Value& a, const json::Value& b) {
  if (a.is_object() && b.is_object()) {
    const json::Object& x = a.as_object();
    const json::Object& y = b.as_object();
    // With equal sizes and unique keys, finding each key of x in y proves that the key sets match.
    // {"a":1,"b":2} equals {"b":2,"a":1}, while {"a":1} against {"a":1,"b":2} stops here.
    if (x.size() != y.size()) return false;
    return std::all_of(x.begin(), x.end(), [&](const json::Object::Member& member) {
      const json::Value* other = y.find(member.first);
      return other != nullptr && same_annotation_json(member.second, *other);
    });
  }
  if (a.is_array() && b.is_array()) {
    const json::Array& x = a.as_array();
    const json::Array& y = b.as_array();
    // Order counts in arrays, so [1,2] differs from [2,1]. Passing both end iterators makes
    // unequal lengths compare as false instead of reading past the shorter array.
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_annotation_json);
  }
  return a == b;
}

// The width and height of the record's current image file, read and measured.
Result<std::pair<std::uint32_t, std::uint32_t>, StorageError> local_annotation_source_size(
    const Storage& storage, const ImageRecordState* local) {
  if (local == nullptr || !local->image_file) return err(sync_data_error("标注缺少本地原图"));
  // The size comes from decoding the file, not from stored columns, which costs a full read; the
  // caller therefore comes here only when it has no new image size.
  TOVA_TRY(std::vector<std::uint8_t> bytes, read_sync_image_file(storage, *local->image_file));
  TOVA_TRY(DecodedSyncImage decoded, decode_sync_image_bytes(bytes));
  return std::pair{decoded.width, decoded.height};
}

// Has to run after the document row was changed or deleted: release_synced_asset_file skips a file
// that is still referenced, so an earlier call could find the old row's reference and leave the
// file unqueued. An empty previous means the source had no annotation row, and nothing is
// released.
Result<Unit, StorageError> release_previous_annotation_rendering(const db::Connection& conn,
                                                                 const std::optional<std::int64_t>& previous) {
  if (previous) TOVA_CHECK(release_synced_asset_file(conn, *previous));
  return Unit{};
}

Result<Unit, StorageError> store_received_annotation(const db::Connection& conn, const Storage& storage,
                                                     std::string_view wire_key, const SyncAnnotation& annotation,
                                                     std::int64_t source_pk, const AnnotationSourceImage& source,
                                                     const ImageRecordState* local,
                                                     std::vector<std::filesystem::path>& created_files) {
  // The checks of document, rendering and sizes all come before the file is stored, so a refused
  // annotation leaves neither a new file nor a changed row.
  TOVA_CHECK(validate_sync_annotation_document(annotation.document));
  TOVA_TRY(ReceivedSyncImage rendered, decode_received_sync_image(annotation.rendered));
  // The declared output size must equal the decoded one: 800 by 600 declared with a picture of 800
  // by 599 is refused. The format test matters because store_synced_image_file gives any rendering
  // the role rendered_png without looking at its format.
  if (rendered.format != image::Format::Png || rendered.width != annotation.output_width ||
      rendered.height != annotation.output_height)
    return err(sync_data_error("同步标注渲染图的格式或尺寸不匹配"));
  std::pair<std::uint32_t, std::uint32_t> size{};
  // The new image's size takes precedence because local describes the record before this apply,
  // and its file may be the very picture being replaced.
  if (source.new_image_size) {
    size = *source.new_image_size;
  } else {
    TOVA_TRY(auto measured, local_annotation_source_size(storage, local));
    size = measured;
  }
  if (annotation.source_width != size.first || annotation.source_height != size.second)
    return err(sync_data_error("同步标注文档与原图尺寸不匹配"));
  TOVA_TRY(std::int64_t rendered_pk, store_synced_image_file(conn, storage, wire_key, rendered, true, created_files));
  // A source has at most one row: a second insert for the same source_asset_file_pk updates the
  // other columns in place. That overwrites the reference to the earlier rendering, so the caller
  // must have read it beforehand.
  TOVA_CHECK(conn.execute(
      "INSERT INTO annotation_documents (source_asset_file_pk, rendered_asset_file_pk, document_json,\n"
      "    source_width, source_height, output_width, output_height, updated_at_ms)\n"
      "  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
      "  ON CONFLICT(source_asset_file_pk) DO UPDATE SET\n"
      "    rendered_asset_file_pk = excluded.rendered_asset_file_pk, document_json = excluded.document_json,\n"
      "    source_width = excluded.source_width, source_height = excluded.source_height,\n"
      "    output_width = excluded.output_width, output_height = excluded.output_height,\n"
      "    updated_at_ms = excluded.updated_at_ms",
      {source_pk, rendered_pk, json::to_compact(annotation.document), std::int64_t{annotation.source_width},
       std::int64_t{annotation.source_height}, std::int64_t{annotation.output_width},
       std::int64_t{annotation.output_height}, tova::clock().now_ms()}));
  return Unit{};
}

}  // namespace

bool received_annotation_matches(const SyncAnnotation& received, const ImageRecordState& local) {
  // The sizes live in the facts, the document and digest in the content. When the content is not
  // there, the answer is no match, so the apply writes the annotation again rather than skip a
  // change it cannot rule out.
  if (!local.annotation || !local.content || !local.content->annotation) return false;
  const AnnotationFacts& facts = *local.annotation;
  const AnnotationContent& content = *local.content->annotation;
  return received.source_width == facts.source_width && received.source_height == facts.source_height &&
         received.output_width == facts.output_width && received.output_height == facts.output_height &&
         same_annotation_json(received.document, content.document) &&
         received.rendered.sha256 == content.rendered_sha256;
}

bool annotations_differ(const ImageRecordState& a, const ImageRecordState& b) {
  if (a.annotation.has_value() != b.annotation.has_value()) return true;
  if (!a.annotation) return false;
  const AnnotationFacts& x = *a.annotation;
  const AnnotationFacts& y = *b.annotation;
  if (x.source_width != y.source_width || x.source_height != y.source_height || x.output_width != y.output_width ||
      x.output_height != y.output_height)
    return true;
  const AnnotationContent* cx = a.content && a.content->annotation ? &*a.content->annotation : nullptr;
  const AnnotationContent* cy = b.content && b.content->annotation ? &*b.content->annotation : nullptr;
  // With both contents absent, the equal sizes above decide and the annotations count as the same;
  // with just one absent they count as different.
  if (cx == nullptr || cy == nullptr) return cx != cy;
  return !same_annotation_json(cx->document, cy->document) || cx->rendered_sha256 != cy->rendered_sha256;
}

Result<std::optional<std::int64_t>, StorageError> rendered_asset_for_source(const db::Connection& conn,
                                                                            std::int64_t source_asset_file_pk) {
  return conn.query_optional<std::int64_t>(
      "SELECT rendered_asset_file_pk FROM annotation_documents WHERE source_asset_file_pk = ?1", {source_asset_file_pk},
      [](const db::Statement& row) { return row.get_i64(0); });
}

Result<bool, StorageError> apply_received_annotation(const db::Connection& conn, const Storage& storage,
                                                     std::string_view wire_key, const AnnotationChange& change,
                                                     const AnnotationSourceImage& source, const ImageRecordState* local,
                                                     std::vector<std::filesystem::path>& created_files) {
  // A newly stored image bypasses these shortcuts: local belongs to the old picture, so even an
  // identical annotation has to be stored for the new asset file.
  if (!source.new_image_size) {
    const bool local_has_annotation = local != nullptr && local->annotation.has_value();
    if (change.is_clear() && !local_has_annotation) return false;
    if (!change.is_clear() && local != nullptr && received_annotation_matches(*change.set, *local)) return false;
  }
  // Tested after the shortcuts, so clearing an absent annotation on a record without any image
  // returns false instead of this error.
  if (!source.asset_file_pk) return err(sync_data_error("标注缺少原图"));
  TOVA_TRY(std::optional<std::int64_t> previous, rendered_asset_for_source(conn, *source.asset_file_pk));
  if (change.is_clear()) {
    TOVA_CHECK(
        conn.execute("DELETE FROM annotation_documents WHERE source_asset_file_pk = ?1", {*source.asset_file_pk}));
  } else {
    TOVA_CHECK(store_received_annotation(conn, storage, wire_key, *change.set, *source.asset_file_pk, source, local,
                                         created_files));
  }
  TOVA_CHECK(release_previous_annotation_rendering(conn, previous));
  return true;
}

}  // namespace tova::lan_sync
