// Images and annotations of records as they travel between devices. An image is the whole image
// file in padded standard base64 with the SHA-256 of the bytes; an annotation is its document
// (any JSON, key order kept), its rendered picture and four pixel sizes, carried in a clear/set
// change. Reading checks JSON shapes only: the digest, the base64 text, the document and the
// sizes are checked where a received image or annotation is applied.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tova::lan_sync {

struct SyncImage {
  std::string sha256;  // 64 lower-case hexadecimal digits when written by this program
  std::string data;    // the file's bytes in padded standard base64
  bool operator==(const SyncImage&) const = default;
};

struct SyncAnnotation {
  json::Value document;  // any JSON value; object members keep their order
  SyncImage rendered;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  bool operator==(const SyncAnnotation&) const = default;
};

// Sets the record's annotation (`set` holds it) or clears it (`set` empty).
struct AnnotationChange {
  std::optional<SyncAnnotation> set;
  bool is_clear() const { return !set.has_value(); }
  bool operator==(const AnnotationChange&) const = default;
};

// Foreign and repeated keys refused (in the document too), every member required and not null;
// the array forms hold exactly two and six elements. An AnnotationChange reads as the clear/set
// envelope ("kind" "clear"/"set" or 0/1; "value" null or absent for clear, an annotation for set).
const json::Record<SyncImage>& describe(json::Tag<SyncImage>);
const json::Record<SyncAnnotation>& describe(json::Tag<SyncAnnotation>);

// The image of these bytes: their lower-case hexadecimal SHA-256 and their padded base64.
SyncImage make_sync_image(std::span<const std::uint8_t> bytes);
// The bytes of `data`, decoded strictly (standard alphabet, exactly the writer's pad characters,
// zero leftover bits, nothing else in the text); any other text is SYNC_INVALID_DATA. The digest
// is not compared here.
Result<std::vector<std::uint8_t>> decode_sync_image_data(const SyncImage& image);

// Readers from a value already parsed; the failure is the JSON reader's description.
Result<SyncImage> read_sync_image(const json::Value& value);
Result<SyncAnnotation> read_sync_annotation(const json::Value& value);
Result<AnnotationChange> read_annotation_change(const json::Value& value);
// From JSON text (one value, at most 128 levels); any failure is SYNC_INVALID_MESSAGE.
Result<SyncImage> read_sync_image_text(std::string_view text);
Result<AnnotationChange> read_annotation_change_text(std::string_view text);

// Append compact objects, keys in declaration order: {"sha256","data"}; {"kind":"clear"} or
// {"kind":"set","value":{annotation}}.
void write_sync_image(std::string& out, const SyncImage& image);
void write_annotation_change(std::string& out, const AnnotationChange& change);

}  // namespace tova::lan_sync

// AnnotationChange is read and written through its envelope (core/json_record.h's codecs find
// this specialisation for every field of that type).
namespace tova::json {
template <typename T, typename Enable>
struct Codec;
template <>
struct Codec<lan_sync::AnnotationChange, void> {
  static Status<> read(const Value& v, lan_sync::AnnotationChange& out);
  static Value write(const lan_sync::AnnotationChange& change);
  static void append(std::string& out, const lan_sync::AnnotationChange& change);
};
}  // namespace tova::json
