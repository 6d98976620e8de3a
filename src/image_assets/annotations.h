// Annotation documents: for each annotated source image, the editor's document (a JSON object kept
// as it was sent, compactly) and the rendered PNG with the marks burnt in, stored in
// `annotation_documents`. A rendered image that is no longer named goes to the record store's
// garbage collection; the source image is never released here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {

class StorageState;
struct LocalChangeFlag;

inline constexpr std::size_t kMaxAnnotationDocumentBytes = 33'554'432;  // 32 MiB, compact form

// The `input` of upsert_image_annotation_document: all seven keys required.
struct UpsertImageAnnotationDocumentInput {
  std::int64_t source_asset_file_pk = 0;
  std::int64_t rendered_asset_file_pk = 0;
  json::Value document_json;  // must be an object, checked after decoding
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
};
const json::Record<UpsertImageAnnotationDocumentInput>& describe(json::Tag<UpsertImageAnnotationDocumentInput>);

// One stored row as read back.
struct AnnotationDocument {
  json::Value document;
  std::int64_t source_asset_file_pk = 0;
  std::int64_t rendered_asset_file_pk = 0;
  std::int64_t source_width = 0;
  std::int64_t source_height = 0;
  std::int64_t output_width = 0;
  std::int64_t output_height = 0;
  std::int64_t updated_at_ms = 0;
};

// The reply of upsert and get.
struct ImageAnnotationDocumentDto {
  std::int64_t source_asset_file_pk = 0;
  std::int64_t rendered_asset_file_pk = 0;
  std::string rendered_path;  // absolute; invalid UTF-8 replaced by U+FFFD
  json::Value document_json;  // the stored object, nested
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::int64_t updated_at_ms = 0;
};
const json::Record<ImageAnnotationDocumentDto>& describe(json::Tag<ImageAnnotationDocumentDto>);

// The row of a source image; none when it has no document. A stored text that does not parse is
// a conversion error of column 2.
Result<std::optional<AnnotationDocument>, StorageError> load_annotation_document(
    const db::Connection& conn, std::int64_t source_asset_file_pk);

// The blocking bodies. Errors are the texts the commands return. Upsert and delete raise `wake`
// (may be null) right after their commit, so a running LAN sync offers the change even when the
// reply cannot be built afterwards.
Result<ImageAnnotationDocumentDto> run_upsert_image_annotation_document(
    const StorageState& state, const UpsertImageAnnotationDocumentInput& input,
    const std::shared_ptr<LocalChangeFlag>& wake);
Result<std::optional<ImageAnnotationDocumentDto>> run_get_image_annotation_document(const StorageState& state,
                                                                                     std::int64_t source_asset_file_pk);
Result<bool> run_delete_image_annotation_document(const StorageState& state, std::int64_t source_asset_file_pk,
                                                  const std::shared_ptr<LocalChangeFlag>& wake);

}  // namespace tova
