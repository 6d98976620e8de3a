// The small checks and constructors of files that leave the device: whether a location is a plain
// local absolute path, whether a file is an image that may travel as one (and decodes within
// limits), and the building blocks of a path reference's transfer change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "image_codec/image_codec.h"
#include "storage/errors.h"

namespace tova::lan_sync {

struct SyncChange;
struct SyncFile;
struct TransferGroup;

// A transfer image file is read whole into memory to be decoded; one that is larger than any
// image decoding within the limits could need is refused as invalid rather than read.
inline constexpr std::uint64_t kMaxTransferImageFileBytes = 536'870'912;  // 512 MiB

// Success when the path begins with "/", does not begin with "//" (its text with invalid UTF-8
// replaced) and holds no "://"; else "SYNC_FILE_UNAVAILABLE".
Status<> sync_file_location_scheme(std::string_view path);

// Whether the file at `path` may travel as an image. The format (PNG, JPEG, WebP or BMP) when its
// signature says so and it decodes within the image limits; none when it is no image (no
// signature and an extension of `name` that names no image format). Errors: "SYNC_FILE_UNAVAILABLE"
// (cannot be opened), "SYNC_TRANSFER_IMAGE_INVALID" (unreadable, an image extension without an
// image signature, a header, limit or decoding failure), "SYNC_TRANSFER_IMAGE_UNSUPPORTED" (HEIC,
// HEIF, SVG, JXL or PSD by extension; a detected format other than the four),
// "SYNC_TRANSFER_IMAGE_ANIMATED" (an animated PNG or WebP).
Result<std::optional<image::Format>> load_transfer_image(const std::filesystem::path& path, std::string_view name);

// The transfer change of a path reference: the key, recordKind "path_file", created, not
// collected, the timestamp, the favourite as given, the file; nothing else.
SyncChange new_path_ref_transfer_entry(std::string_view key, std::int64_t timestamp_ms, const SyncFile& file,
                                       std::optional<bool> favorite);

// The change with `group` as its group (none clears it), not collected.
SyncChange attach_transfer_group(SyncChange change, std::optional<TransferGroup> group);

// The data-format error "SYNC_TRANSFER_RECORD_MISSING", for a record that cannot be sent.
StorageError transfer_record_missing_error();

}  // namespace tova::lan_sync
