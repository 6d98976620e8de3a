// Finding an image that is already stored: by the SHA-256 of its bytes and, in the "pixels" mode
// of `image_dedup_mode`, by the hash of its decoded pixels. Shared by the OCR image store and the
// clipboard collection, which must agree on what a duplicate is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {

class Storage;

// Where the pixel hash of an asset is kept, in `assets.unknown_json`.
inline constexpr const char* kCollectionPixelHashKey = "collectionPixelHashV1";

// What a lookup that found nothing hands back, and what the registration of the new file stores.
struct ImageDuplicateKeys {
  std::string content_sha256;             // 64 lower-case hex digits of exactly the stored bytes
  std::optional<std::string> pixel_hash;  // only in "pixels" mode, when the image could be hashed
};

// A stored, verified file with the same content (or pixels).
struct ImageDuplicate {
  std::int64_t asset_file_pk = 0;
  std::filesystem::path path;  // absolute
};

using DuplicateLookup = std::variant<ImageDuplicate, ImageDuplicateKeys>;

// Looks for a stored duplicate of `bytes`: first among the files of the asset with the same
// content hash, then (only in "pixels" mode, when nothing verified) also among assets carrying
// the same pixel hash. A candidate is a present managed file that no collection entry holds and
// that a live OCR record uses, or, when `ocr_only` is false, an image paste item. The first one
// still on disk with its recorded size and SHA-256 wins. The caller holds the storage read guard.
Result<DuplicateLookup, StorageError> find_record_by_pixel_hash(Storage& storage, std::span<const std::uint8_t> bytes,
                                                                bool ocr_only);

// Records the pixel hash (when there is one) on the asset of the content hash, inside the caller's
// write transaction on the writer connection.
Result<Unit, StorageError> store_asset_pixel_hash(const ImageDuplicateKeys& keys, const db::Connection& conn);

}  // namespace tova
