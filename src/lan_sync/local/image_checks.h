// The checks every image that travels inside a LAN change passes (a record's image, a paste
// image, a rendered annotation, an image embedded in an annotation document): four still formats,
// bounded bytes, sides, pixels and decoded size, all tested before the pixels are decoded. Also
// the PNG snapshot an image that may not travel as it is (a WebP) is sent as.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "image_codec/image_codec.h"
#include "storage/errors.h"

namespace tova::lan_sync {

struct SyncImage;

inline constexpr std::size_t kMaxSyncImageBytes = 25'165'824;           // 24 MiB
inline constexpr std::uint32_t kMaxSyncImageSide = 32'768;
inline constexpr std::uint64_t kMaxSyncImagePixels = 67'108'864;        // 2^26
inline constexpr std::uint64_t kMaxSyncImageDecodedBytes = 268'435'456; // 256 MiB
// The base64 text of one image inside a change (what 24 MiB and some slack encode to).
inline constexpr std::size_t kMaxSyncImageDataChars = 33'554'432;

// The text of an image whose pixels cannot be decoded; whatever the decoder said is dropped.
inline constexpr std::string_view kSyncImageIncompleteText = "同步图片无法完整解码";
// The text of an image of a record too large for LAN sync (stored size, bytes read, or snapshot).
inline constexpr std::string_view kSyncImageTooLargeForRecordText =
    "图片记录传输超过 24 MiB 限制，请在「设备传输」中选择原文件发送；如需传递标注后的效果，请先导出图片再发送";

// The data-format error carrying `text` (shown as "数据格式错误：" and the text).
StorageError sync_data_error(std::string_view text);

// A decoded image: its sides, its format (PNG, JPEG, BMP or TIFF from decode_sync_image_bytes)
// and its pixels, which callers that only validate drop.
struct DecodedSyncImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  image::Format format = image::Format::Png;
  image::Image pixels;
};

// 1 to 24 MiB of bytes whose signature is PNG, JPEG, TIFF or BMP, then
// decode_image_within_limits. Texts: "同步图片超过 24 MiB 限制" (also for no bytes),
// "同步图片格式无法识别", "同步图片仅支持 PNG、JPEG、BMP 和 TIFF", and those of the decode.
Result<DecodedSyncImage, StorageError> decode_sync_image_bytes(std::span<const std::uint8_t> bytes);

// Decodes bytes of a known format under the limits (sides 1 to 32,768, at most 2^26 pixels and
// 256 MiB decoded), each tested from the header before any pixel buffer exists: "同步图片头无效或
// 尺寸过大" (header unreadable or a side over the limit), "同步图片解码尺寸超过支持范围" (sides,
// pixel count or decoded size out of range), "同步图片超过解码限制" (the decoder hit a limit while
// decoding), "同步图片无法完整解码" (any other decoding failure).
Result<DecodedSyncImage, StorageError> decode_image_within_limits(std::span<const std::uint8_t> bytes,
                                                                  image::Format format);

// The verified bytes of an image as a change carries it: `sha256` 64 lower-case hexadecimal
// digits and `data` at most 33,554,432 characters ("同步图片摘要或大小无效"), `data` strict padded
// standard base64 ("同步图片编码无效"), the bytes' SHA-256 equal to `sha256` ("同步图片 SHA-256
// 不匹配"). The pixels are not looked at.
Result<std::vector<std::uint8_t>, StorageError> sync_image_payload_bytes(const SyncImage& image);

// sync_image_payload_bytes, then decode_sync_image_bytes on the bytes.
Result<DecodedSyncImage, StorageError> decode_sync_image_payload(const SyncImage& image);

// A decoded image as PNG of at most 24 MiB, lossless, carrying the colour profile and the EXIF
// block when given. 16-bit samples are written big-endian; floating-point samples cannot be
// written ("无法准备兼容的 PNG 图片传输快照", as for any other encoder failure); output over
// 24 MiB gives kSyncImageTooLargeForRecordText.
Result<std::vector<std::uint8_t>, StorageError> encode_png_snapshot(const image::Image& image,
                                                                    std::optional<std::span<const std::uint8_t>> icc_profile,
                                                                    std::optional<std::span<const std::uint8_t>> exif);

}  // namespace tova::lan_sync
