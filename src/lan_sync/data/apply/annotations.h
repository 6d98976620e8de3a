// A received annotation (its document, its rendered picture and four sizes) compared with and
// applied to the local annotation of an image record, on the apply's connection inside its write
// transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::lan_sync {

struct SyncAnnotation;
struct AnnotationChange;
struct ImageRecordState;

// Equal sizes, equal documents as JSON values and the rendered image's digest equal to the local
// rendered file's SHA-256. False when `local` has no annotation.
bool received_annotation_matches(const SyncAnnotation& received, const ImageRecordState& local);

// The two states' annotations differ: in presence, any of the four sizes, the document (as JSON
// values) or the rendered file's digest.
bool annotations_differ(const ImageRecordState& a, const ImageRecordState& b);

// The rendered file of a source image's annotation document; none without a document.
Result<std::optional<std::int64_t>, StorageError> rendered_asset_for_source(const db::Connection& conn,
                                                                            std::int64_t source_asset_file_pk);

// The source image the annotation is checked against and stored for.
struct AnnotationSourceImage {
  // The record's image asset file (the new one, else the local one); none when it has none.
  std::optional<std::int64_t> asset_file_pk;
  // The new image's decoded size when the apply stored one; none: the local file is read and
  // measured when needed.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> new_image_size;
};

// Applies `change` to the record's annotation (clear or set, with every check of a received
// annotation); true when it wrote something. `local` is the record's state before the apply
// (none for a new record). Files it publishes go to `created_files`.
Result<bool, StorageError> apply_received_annotation(const db::Connection& conn, const Storage& storage,
                                                     std::string_view wire_key, const AnnotationChange& change,
                                                     const AnnotationSourceImage& source, const ImageRecordState* local,
                                                     std::vector<std::filesystem::path>& created_files);

}  // namespace tova::lan_sync
