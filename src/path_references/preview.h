// The preview of the file behind a path reference: an image (named by a version string, never
// opened), the first 256 KiB of a text, another kind of file, or a missing one; plus whether the
// record may be pointed at a new path. It only reads.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"
#include "storage/errors.h"

namespace tova {

class Storage;

enum class PreviewKind : std::uint8_t { Image, Text, File, Missing };
const json::Enum<PreviewKind>& describe(json::Tag<PreviewKind>);

struct PathReferencePreview {
  PreviewKind kind = PreviewKind::Missing;
  std::optional<std::string> path;  // null for a missing file
  std::optional<std::string> text;  // only for a text
  std::optional<std::int64_t> size;
  bool from_backup = false;
  bool truncated = false;
  bool can_relocate = false;
  std::optional<std::string> image_version;  // left out unless an image with a usable time
  bool operator==(const PathReferencePreview&) const = default;
};
const json::Record<PathReferencePreview>& describe(json::Tag<PathReferencePreview>);

// At most this much is decoded; one byte more is read to tell that the file goes on.
inline constexpr std::size_t kPreviewTextLimit = 262144;
inline constexpr std::size_t kPreviewReadLimit = kPreviewTextLimit + 1;

// The metadata of the file (links followed), or nothing when the path does not exist; any other
// failure is the I/O error "读取文件引用信息" for the path.
Result<std::optional<struct stat>, StorageError> stat_path_reference_file(const std::filesystem::path& path);

// How an extension is previewed: "image", "text" (also none or not UTF-8) or another file.
PreviewKind preview_kind_for_name(const std::filesystem::path& path);

// The text of the first bytes of a file (at most the decode limit; `truncated` when the file went
// on): UTF-16 after its byte-order mark, else strict UTF-8 (a character cut at the limit dropped),
// refused when it holds control characters other than tab, line feed, form feed and return.
std::optional<std::string> decode_preview_text(std::string_view bytes, bool truncated);

// Up to the read limit from the start of a regular file. The open never waits, and a path that
// is no longer a regular file (a FIFO or device put there since its metadata was read) gives
// nothing, unread. Open and read failures are the I/O error "读取文件引用文本" for the path.
Result<std::optional<std::string>, StorageError> read_preview_bytes(const std::filesystem::path& path);

// The blocking body of `read_path_reference_preview`, under the storage read guard the caller holds.
Result<PathReferencePreview, StorageError> build_path_reference_preview(Storage& storage, std::string_view id);

}  // namespace tova
