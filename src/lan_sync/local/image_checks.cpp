/*
 * Checks and decodes images in stages, with the cheap tests first: text length, digest, signature,
 * header, then pixels. A payload from a change enters at decode_sync_image_payload, raw bytes at
 * decode_sync_image_bytes, and both end in decode_image_within_limits. In the other direction
 * encode_png_snapshot writes a decoded image through a buffer that stops at the byte limit.
 */
#include "lan_sync/local/image_checks.h"

#include <utility>

#include "core/crypto.h"
#include "lan_sync/model/images.h"

namespace tova::lan_sync {
namespace {

// Asked only by decode_sync_image_bytes; decode_image_within_limits decodes whatever format its
// caller names.
bool sync_image_format(image::Format format) {
  return format == image::Format::Png || format == image::Format::Jpeg || format == image::Format::Tiff ||
         format == image::Format::Bmp;
}

// The snapshot's output buffer: refuses the write that would pass 24 MiB and remembers it, so an
// oversized image is told apart from an encoder that failed for another reason.
class CappedBuffer final : public image::ByteSink {
 public:
  std::optional<std::string> write(std::span<const std::uint8_t> chunk) override {
    // The size held never passes the cap, so the subtraction cannot wrap. With 25,165,820 bytes
    // held, a chunk of 4 fits and one of 5 is refused whole.
    if (chunk.size() > kMaxSyncImageBytes - bytes.size()) {
      over_cap = true;
      return std::string("image snapshot exceeds its limit");
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  bool over_cap = false;
};

// Deflate harder than the facade's default: the snapshot has to fit into one change.
constexpr int kSnapshotZlibLevel = 6;

}  // namespace

StorageError sync_data_error(std::string_view text) { return StorageError::invalid_data(std::string(text)); }

Result<DecodedSyncImage, StorageError> decode_sync_image_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxSyncImageBytes) return err(sync_data_error("同步图片超过 24 MiB 限制"));
  const auto format = image::guess_format(bytes);
  if (!format) return err(sync_data_error("同步图片格式无法识别"));
  if (!sync_image_format(*format)) return err(sync_data_error("同步图片仅支持 PNG、JPEG、BMP 和 TIFF"));
  return decode_image_within_limits(bytes, *format);
}

Result<DecodedSyncImage, StorageError> decode_image_within_limits(std::span<const std::uint8_t> bytes,
                                                                  image::Format format) {
  // The header is read under the side limits only, so an image whose sides fit but whose pixel
  // count or decoded size does not gets the size text rather than the header text.
  const image::Limits sides{kMaxSyncImageSide, kMaxSyncImageSide, std::nullopt};
  const auto info = image::read_info(bytes, format, sides);
  if (!info) return err(sync_data_error("同步图片头无效或尺寸过大"));
  // The sides are tested before they are multiplied. 32,768 by 2,048 is exactly 2^26 pixels and
  // passes; one more row does not. At 4 bytes a pixel that size also fills the 256 MiB exactly, so
  // deeper samples allow fewer pixels.
  const bool in_range = info->width >= 1 && info->width <= kMaxSyncImageSide && info->height >= 1 &&
                        info->height <= kMaxSyncImageSide &&
                        std::uint64_t{info->width} * info->height <= kMaxSyncImagePixels &&
                        info->decoded_bytes() <= kMaxSyncImageDecodedBytes;
  if (!in_range) return err(sync_data_error("同步图片解码尺寸超过支持范围"));

  const image::Limits limits{kMaxSyncImageSide, kMaxSyncImageSide, kMaxSyncImageDecodedBytes};
  // The limits go to the decoder as well, so the header's figures are not the only bound on what
  // it produces.
  auto decoded = image::decode(bytes, format, limits);
  if (!decoded) {
    return err(sync_data_error(decoded.error().is_limit() ? std::string_view("同步图片超过解码限制")
                                                          : kSyncImageIncompleteText));
  }
  DecodedSyncImage out;
  // The sides are copied out before the image is moved into pixels below.
  out.width = decoded->width;
  out.height = decoded->height;
  out.format = format;
  out.pixels = std::move(decoded).value();
  return out;
}

Result<std::vector<std::uint8_t>, StorageError> sync_image_payload_bytes(const SyncImage& image) {
  // The length is bounded before decoding. Four characters give three bytes, so 33,554,432
  // characters give at most 25,165,824 bytes, the image limit itself.
  if (!is_lower_hex(image.sha256, 64) || image.data.size() > kMaxSyncImageDataChars)
    return err(sync_data_error("同步图片摘要或大小无效"));
  auto bytes = decode_sync_image_data(image);
  if (!bytes) return err(sync_data_error("同步图片编码无效"));
  const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The digest covers the decoded bytes, not the base64 text. The view borrows from bytes, so it
  // has to be used before the move below.
  if (sha256_hex_of(view) != image.sha256) return err(sync_data_error("同步图片 SHA-256 不匹配"));
  return std::move(bytes).value();
}

Result<DecodedSyncImage, StorageError> decode_sync_image_payload(const SyncImage& image) {
  TOVA_TRY(const std::vector<std::uint8_t> bytes, sync_image_payload_bytes(image));
  return decode_sync_image_bytes(bytes);
}

Result<std::vector<std::uint8_t>, StorageError> encode_png_snapshot(const image::Image& image,
                                                                    std::optional<std::span<const std::uint8_t>> icc_profile,
                                                                    std::optional<std::span<const std::uint8_t>> exif) {
  image::PngOptions options;
  options.zlib_level = kSnapshotZlibLevel;
  if (icc_profile) options.icc_profile.emplace(icc_profile->begin(), icc_profile->end());
  if (exif) options.exif.emplace(exif->begin(), exif->end());
  CappedBuffer buffer;
  const auto written = image::encode_png_into(image, buffer, options);
  // Asked before the encoder's own result, so a refused write gets the size text and not the
  // general failure text.
  if (buffer.over_cap) return err(sync_data_error(kSyncImageTooLargeForRecordText));
  if (!written) return err(sync_data_error("无法准备兼容的 PNG 图片传输快照"));
  return std::move(buffer.bytes);
}

}  // namespace tova::lan_sync
