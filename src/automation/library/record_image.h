// The local path of a record's saved image for AI clients on this computer: the rendered image of
// an annotated record (never its unannotated original), handed out only after the file is
// verified, passes the AI file access policy, is recognised as an image by its content, and the
// record's image state is unchanged between the first and the last look.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "image_codec/image_codec.h"
#include "storage/record_kind.h"

namespace tova {
class Storage;
}

namespace tova::automation {

struct Config;

// A record's image state as one lookup sees it.
struct RecordImage {
  bool is_image = false;                   // every image record; a paste item of kind "image"
  std::optional<std::int64_t> file;        // the record's own image asset file
  std::optional<std::int64_t> rendered;    // the annotation's rendered file
  bool annotated = false;                  // an annotation document exists for `file`
  std::optional<std::int64_t> effective;   // `rendered` when annotated (maybe none), else `file`
  bool operator==(const RecordImage&) const = default;
};

// The image state of one "ocr" or "paste" record under the strict AI scope (private records
// always hidden), one statement on a read connection. Errors are the client's texts:
// "AI_RECORD_UNAVAILABLE: …" for no visible row, "AI_IMAGE_LOOKUP_FAILED: …" for a failed read.
Result<RecordImage> lookup_record_image(Storage& storage, const Config& settings, std::string_view record_id,
                                        RecordKind kind);

// True when both states agree in all five parts.
bool record_image_unchanged(const RecordImage& a, const RecordImage& b);

// The media type reported for a recognised format; none for a format outside the table.
std::optional<std::string_view> image_mime_type(image::Format format);

// The checks after the first lookup gave `first`: the effective file verified, judged by the file
// policy and recognised through one open, then the second lookup compared with `first`.
Result<json::Value> record_image_path_from(Storage& storage, const Config& settings, RecordKind kind,
                                           const std::string& record_id, const RecordImage& first);

// The "get_record_image_path" tool: its own gate, argument checks, the two lookups around the
// file checks and the result object {kind, recordId, path, mimeType, localClientOnly}, or the
// error text the client sees.
Result<json::Value> get_record_image_path(Storage& storage, const Config& settings, const json::Value& arguments);

}  // namespace tova::automation
