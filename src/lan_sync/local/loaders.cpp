/*
 * Reads local records from the database into the states that synchronisation works with. An image
 * record comes in two steps: the row and its organisation first, then load_sync_record_content
 * adds text, digests and annotation, reusing what an earlier state of the record already holds. A
 * paste item is loaded in one step. load_transfer_group_snapshot instead checks a group that was
 * captured earlier against the groups stored now.
 */
#include "lan_sync/local/loaders.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "core/json.h"
#include "lan_sync/local/change_validation.h"
#include "lan_sync/local/record_organization.h"
#include "lan_sync/local/sync_images.h"
#include "records/record_groups/listing.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova::lan_sync {
namespace loaders_detail {

// An image record's row with its image file and annotation, before the condition on its id.
#define TOVA_SYNC_OCR_RECORD_ROW                                                            \
  "SELECT r.record_pk, r.id, r.row_version,\n"                                              \
  "    COALESCE(json_type(r.unknown_json, '$.favoriteAtMs') = 'integer'\n"                  \
  "      AND json_extract(r.unknown_json, '$.favoriteAtMs') > 0, 0),\n"                     \
  "    f.asset_file_pk, f.managed_path, f.external_path, f.sha256, f.byte_size, f.is_present,\n" \
  "    a.updated_at_ms, a.source_width, a.source_height, a.output_width, a.output_height,\n"  \
  "    af.asset_file_pk, af.managed_path, af.external_path, af.sha256, af.byte_size, af.is_present\n" \
  "    FROM ocr_records r\n"                                                                \
  "    LEFT JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk\n"                 \
  "    LEFT JOIN annotation_documents a ON a.source_asset_file_pk = f.asset_file_pk\n"       \
  "    LEFT JOIN asset_files af ON af.asset_file_pk = a.rendered_asset_file_pk\n"

// map_ocr_record_row reads these columns by number: 0 to 3 the record, 4 to 9 its image file, 10
// to 14 the annotation, 15 to 20 the rendered file. The left joins keep a record that has no image
// or annotation. The favourite column is 1 only for a JSON integer above 0; a missing value or a
// string gives 0, because COALESCE turns NULL into 0.
constexpr std::string_view kLoadOcrRecordSql =
    TOVA_SYNC_OCR_RECORD_ROW "    WHERE r.id = ?1 AND r.deleted_at_ms IS NULL";
// The same row of a record in the trash.
constexpr std::string_view kLoadTrashedOcrRecordSql =
    TOVA_SYNC_OCR_RECORD_ROW "    WHERE r.id = ?1 AND r.deleted_at_ms IS NOT NULL";
#undef TOVA_SYNC_OCR_RECORD_ROW

constexpr std::string_view kLoadOcrContentSql =
    "SELECT timestamp_ms, result, ocr_status, prompt_name, prompt_text, engine, model FROM ocr_records WHERE "
    "record_pk = ?1";

// version_pk settles equal ordinals, so the versions come out in the same order on every read.
constexpr std::string_view kLoadOcrVersionsSql =
    "SELECT id, result, prompt_name, prompt_text, timestamp_ms, engine, model\n"
    "         FROM ocr_versions WHERE record_pk = ?1 ORDER BY ordinal, version_pk";

constexpr std::string_view kLoadAnnotationDocumentSql =
    "SELECT document_json FROM annotation_documents WHERE source_asset_file_pk = ?1";

// The inner join drops an item without an asset file row, text items included, and
// load_sync_paste_item then answers none. The file columns start at 6, where map_asset_file is
// told to begin.
constexpr std::string_view kLoadPasteItemSql =
    "SELECT p.item_pk, p.id, p.kind, p.text_content, p.modified_at_ms,\n"
    "         COALESCE(json_type(p.unknown_json, '$.favoriteAtMs') = 'integer'\n"
    "           AND json_extract(p.unknown_json, '$.favoriteAtMs') > 0, 0),\n"
    "         f.asset_file_pk, f.managed_path, f.external_path, f.sha256, f.byte_size, f.is_present\n"
    "         FROM paste_items p JOIN asset_files f ON f.asset_file_pk = p.asset_file_pk WHERE p.id = ?1";

// Six columns from `first`: key, managed path, external path, digest, size, present flag. None
// when the joined key is NULL (no such row).
Result<std::optional<SyncAssetFile>, StorageError> map_asset_file(const db::Statement& row, int first) {
  TOVA_TRY(const auto key, row.get_opt_i64(first));
  if (!key) return std::optional<SyncAssetFile>{};
  SyncAssetFile file;
  file.asset_file_pk = *key;
  // Paths, digest and size are optional even for a file that exists. A missing digest is handled
  // later, by asset_file_sha256 for images and by read_annotation_content for rendered files.
  TOVA_TRY(file.managed_path, row.get_opt_text(first + 1));
  TOVA_TRY(file.external_path, row.get_opt_text(first + 2));
  TOVA_TRY(file.sha256, row.get_opt_text(first + 3));
  TOVA_TRY(file.byte_size, row.get_opt_i64(first + 4));
  TOVA_TRY(const std::int64_t present, row.get_i64(first + 5));
  file.is_present = present != 0;
  return std::optional<SyncAssetFile>{std::move(file)};
}

Result<std::uint32_t, StorageError> get_u32(const db::Statement& row, int column) {
  TOVA_TRY(const std::int64_t value, row.get_i64(column));
  // Tested while still 64 bits wide: narrowing first would turn -1 into 4,294,967,295 and
  // 4,294,967,296 into 0, and both would look like valid sides.
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max())
    return err(StorageError(
        SqliteError::conversion_failure(column, "Integer", "out of range integral type conversion attempted")));
  return static_cast<std::uint32_t>(value);
}

Result<ImageRecordState, StorageError> map_ocr_record_row(const db::Statement& row) {
  ImageRecordState state;
  TOVA_TRY(state.record_pk, row.get_i64(0));
  TOVA_TRY(state.id, row.get_text(1));
  TOVA_TRY(state.row_version, row.get_i64(2));
  TOVA_TRY(const std::int64_t favorite, row.get_i64(3));
  state.favorite = favorite != 0;
  TOVA_TRY(state.image_file, map_asset_file(row, 4));
  // The rendered file decides whether there is an annotation at all. Columns 10 to 14 are NULL
  // when no annotation was joined, so they are read only inside this branch; an annotation without
  // a rendered file row counts as none.
  TOVA_TRY(auto rendered, map_asset_file(row, 15));
  if (rendered) {
    AnnotationFacts annotation;
    annotation.rendered = std::move(*rendered);
    TOVA_TRY(annotation.updated_at_ms, row.get_i64(10));
    TOVA_TRY(annotation.source_width, get_u32(row, 11));
    TOVA_TRY(annotation.source_height, get_u32(row, 12));
    TOVA_TRY(annotation.output_width, get_u32(row, 13));
    TOVA_TRY(annotation.output_height, get_u32(row, 14));
    state.annotation = std::move(annotation);
  }
  return state;
}

Result<SyncContent, StorageError> read_ocr_content(const db::Connection& conn, std::int64_t record_pk) {
  TOVA_TRY(auto stmt, conn.prepare(kLoadOcrContentSql));
  TOVA_CHECK(stmt.bind(1, record_pk));
  TOVA_TRY(const bool has_row, stmt.step());
  // The key comes from a row loaded earlier, so a record that has gone since then is an error
  // here, not an empty content.
  if (!has_row) return err(StorageError(SqliteError::no_rows()));
  SyncContent content;
  TOVA_TRY(content.timestamp, stmt.get_i64(0));
  TOVA_TRY(content.result, stmt.get_text(1));
  TOVA_TRY(content.ocr_status, stmt.get_opt_text(2));
  TOVA_TRY(content.prompt_name, stmt.get_opt_text(3));
  TOVA_TRY(content.prompt_text, stmt.get_opt_text(4));
  TOVA_TRY(content.engine, stmt.get_opt_text(5));
  TOVA_TRY(content.model, stmt.get_opt_text(6));

  // A record without versions leaves the list empty, which is not an error.
  TOVA_TRY(auto versions, conn.prepare(kLoadOcrVersionsSql));
  TOVA_CHECK(versions.bind(1, record_pk));
  while (true) {
    TOVA_TRY(const bool more, versions.step());
    if (!more) break;
    TOVA_TRY(SyncVersion version, map_sync_version_row(versions));
    content.versions.push_back(std::move(version));
  }
  return content;
}

Result<AnnotationContent, StorageError> read_annotation_content(const db::Connection& conn,
                                                                const SyncAssetFile& image_file,
                                                                const AnnotationFacts& facts) {
  TOVA_TRY(const std::string text,
           conn.query_text(kLoadAnnotationDocumentSql, {db::SqlValue(image_file.asset_file_pk)}));
  // A stored document that does not parse fails the whole load; the record is not passed on
  // without its annotation.
  auto document = json::parse(text);
  if (!document) return err(json_error(document.error().to_string()));
  AnnotationContent content;
  content.document = std::move(*document);
  // Without a stored digest the field holds a marker made of the file's key and the annotation's
  // time: key 12 and time 500 give "asset:12:500". It changes when the annotation's time does, but
  // it is not a hexadecimal digest and must not be compared with one.
  content.rendered_sha256 = facts.rendered.sha256
                                ? *facts.rendered.sha256
                                : fmt::format("asset:{}:{}", facts.rendered.asset_file_pk, facts.updated_at_ms);
  return content;
}

// The document text is not compared, so reuse relies on the update time, a side or the rendered
// file's facts changing whenever the document does. A new input to read_annotation_content belongs
// in this comparison too, or an old result would be kept.
bool same_annotation_inputs(const AnnotationFacts& a, const AnnotationFacts& b) {
  return a.updated_at_ms == b.updated_at_ms && a.source_width == b.source_width &&
         a.source_height == b.source_height && a.output_width == b.output_width &&
         a.output_height == b.output_height && same_image_file_facts(a.rendered, b.rendered);
}

// Values other than Paste and Path end up as Ocr, the same fallback group_key_kind uses.
RecordKind group_record_kind(TransferRecordKind kind) {
  switch (kind) {
    case TransferRecordKind::Paste:
      return RecordKind::Paste;
    case TransferRecordKind::Path:
      return RecordKind::PathRef;
    case TransferRecordKind::Ocr:
      break;
  }
  return RecordKind::Ocr;
}

}  // namespace loaders_detail

// Any query passed here has to select id, result, prompt name, prompt text, timestamp, engine and
// model in this order. The timestamp is column 4, whereas kLoadOcrContentSql puts it at column 0
// and has a status column as well.
Result<SyncVersion, StorageError> map_sync_version_row(const db::Statement& row) {
  SyncVersion version;
  TOVA_TRY(version.id, row.get_text(0));
  TOVA_TRY(version.result, row.get_text(1));
  TOVA_TRY(version.prompt_name, row.get_opt_text(2));
  TOVA_TRY(version.prompt_text, row.get_opt_text(3));
  TOVA_TRY(version.timestamp, row.get_i64(4));
  TOVA_TRY(version.engine, row.get_opt_text(5));
  TOVA_TRY(version.model, row.get_opt_text(6));
  return version;
}

namespace {

// The SQL has to take the id as ?1 and yield the columns map_ocr_record_row expects; the two
// callers differ only in the condition on deletion.
Result<std::optional<ImageRecordState>, StorageError> load_ocr_record_where(const db::Connection& conn,
                                                                           std::string_view id,
                                                                           std::string_view sql) {
  using namespace loaders_detail;
  TOVA_TRY(auto found, conn.query_optional<ImageRecordState>(sql, {db::SqlValue(std::string(id))},
                                                               map_ocr_record_row));
  if (!found) return std::optional<ImageRecordState>{};
  // Read by a separate query and only for a record that was found. The content stays unset until
  // load_sync_record_content fills it.
  TOVA_TRY(found->organization, read_record_organization(conn, OrganizedRecordKind::Image, found->id));
  return found;
}

}  // namespace

Result<std::optional<ImageRecordState>, StorageError> load_sync_ocr_record(const db::Connection& conn,
                                                                          std::string_view id) {
  return load_ocr_record_where(conn, id, loaders_detail::kLoadOcrRecordSql);
}

Result<std::optional<ImageRecordState>, StorageError> load_trashed_sync_ocr_record(const db::Connection& conn,
                                                                                  std::string_view id) {
  return load_ocr_record_where(conn, id, loaders_detail::kLoadTrashedOcrRecordSql);
}

Result<SyncContent, StorageError> read_image_record_content(const db::Connection& conn, std::int64_t record_pk) {
  return loaders_detail::read_ocr_content(conn, record_pk);
}

Result<ImageRecordState, StorageError> load_sync_record_content(const db::Connection& conn, const Storage& storage,
                                                                const ImageRecordState& current,
                                                                const ImageRecordState* previous) {
  using namespace loaders_detail;
  // Set only if the earlier state exists and has content, so a non-null cached also makes the uses
  // of previous below valid. Ids are not compared: previous has to be an earlier state of the same
  // record, or equal row versions would bring in another record's text.
  const ImageRecordContent* cached = previous && previous->content ? &*previous->content : nullptr;
  // The copy takes identity, favourite and organisation from current; only content parts are ever
  // reused from previous.
  ImageRecordState state = current;
  ImageRecordContent content;

  // Text, image digest and annotation are each reused on their own test. If row_version goes from
  // 7 to 8 and the file facts stay equal, the text and versions are read again while the image
  // digest is kept.
  if (cached && previous->row_version == current.row_version) {
    content.ocr = cached->ocr;
  } else {
    TOVA_TRY(content.ocr, read_ocr_content(conn, current.record_pk));
  }

  if (current.image_file) {
    // A changed file fact, or an earlier state without a digest, leads to asset_file_sha256. A
    // record with no image file leaves the digest unset.
    if (cached && cached->image_sha256 && previous->image_file &&
        same_image_file_facts(*previous->image_file, *current.image_file)) {
      content.image_sha256 = cached->image_sha256;
    } else {
      TOVA_TRY(content.image_sha256, asset_file_sha256(storage, *current.image_file));
    }
  }

  // The loader only gives an annotation with an image file (the join goes through it).
  if (current.annotation && current.image_file) {
    // Equal inputs spare both the query for the document and its parsing.
    if (cached && cached->annotation && previous->annotation &&
        same_annotation_inputs(*previous->annotation, *current.annotation)) {
      content.annotation = cached->annotation;
    } else {
      TOVA_TRY(content.annotation, read_annotation_content(conn, *current.image_file, *current.annotation));
    }
  }
  state.content = std::move(content);
  return state;
}

Result<std::optional<SyncPasteItem>, StorageError> load_sync_paste_item(const db::Connection& conn,
                                                                        const Storage& storage, std::string_view id) {
  using namespace loaders_detail;
  // Holds the kind as stored text beside the item, because it is turned into a record kind only
  // after the row has been read.
  struct Row {
    SyncPasteItem item;
    std::string kind;
  };
  TOVA_TRY(auto found, conn.query_optional<Row>(kLoadPasteItemSql, {db::SqlValue(std::string(id))},
                                                [](const db::Statement& row) -> Result<Row, StorageError> {
                                                  Row r;
                                                  TOVA_TRY(r.item.item_pk, row.get_i64(0));
                                                  TOVA_TRY(r.item.id, row.get_text(1));
                                                  TOVA_TRY(r.kind, row.get_text(2));
                                                  TOVA_TRY(r.item.text, row.get_opt_text(3));
                                                  TOVA_TRY(r.item.modified_at_ms, row.get_i64(4));
                                                  TOVA_TRY(const std::int64_t favorite, row.get_i64(5));
                                                  r.item.favorite = favorite != 0;
                                                  TOVA_TRY(auto file, map_asset_file(row, 6));
                                                  // The inner join guarantees the row.
                                                  if (file) r.item.file = std::move(*file);
                                                  return r;
                                                }));
  if (!found) return std::optional<SyncPasteItem>{};
  SyncPasteItem item = std::move(found->item);
  if (found->kind == "text") {
    // Only a NULL text is refused; an empty string is present and passes.
    if (!item.text) return err(StorageError::invalid_data("粘贴内容记录缺少文字内容"));
    item.kind = SyncRecordKind::PasteText;
  } else if (found->kind == "image") {
    item.kind = SyncRecordKind::PasteImage;
    // Only image items get a digest; for a text item image_sha256 keeps its initial value.
    TOVA_TRY(item.image_sha256, asset_file_sha256(storage, item.file));
  } else {
    // An unknown kind is an error, so the caller can tell it from an item that does not exist.
    return err(StorageError::invalid_data("未知的粘贴内容记录类型"));
  }
  TOVA_TRY(item.organization, read_record_organization(conn, OrganizedRecordKind::Paste, item.id));
  return std::optional<SyncPasteItem>{std::move(item)};
}

Result<std::optional<TransferGroup>> load_transfer_group_snapshot(Storage& storage, const TransferRecord& record) {
  using namespace loaders_detail;
  // A record sent outside a group succeeds with no group; it is not a failure.
  if (!record.group) return std::optional<TransferGroup>{};
  const TransferGroup& group = *record.group;
  // Done before the store is read, so a malformed group gets the validation error and not the one
  // for a changed group.
  if (auto valid = validate_transfer_group(group); !valid) return err(valid.error().display());

  auto groups = read_kind_groups_tx(storage, group_record_kind(record.kind));
  if (!groups) return err(groups.error().display());
  for (const GroupSummaryDto& local : *groups) {
    if (local.id != group.source_id) continue;
    // The whole membership has to match. With count 3 and position 1, the local group needs
    // exactly three records and this record at index 1, under the same name and creation time. The
    // position is tested before it is used as an index.
    const bool same = local.record_ids.size() == group.count && group.position < local.record_ids.size() &&
                      local.record_ids[group.position] == record.id && local.name == group.name &&
                      local.created_at_ms == group.created_at_ms;
    if (same) return std::optional<TransferGroup>{group};
  }
  // Reached both when the source group is gone and when it differs, so added, removed or reordered
  // records and a new name all end in this code.
  return err("SYNC_TRANSFER_CHANGED");
}

}  // namespace tova::lan_sync
