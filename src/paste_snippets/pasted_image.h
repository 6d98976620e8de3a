// Pasted images turned into PNG data under fixed limits: the conversion of an encoded image, the
// one-file image of a clipboard file list, the user's own size limit on the result, and the capped
// buffer the encoder writes into. The limits bound one conversion's memory: the decoder may take
// 512 MiB in all (its output included) and the PNG output another 512 MiB at most; sizes are
// refused from the image header before any pixel buffer exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "image_codec/image_codec.h"

namespace tova {

inline constexpr std::uint32_t kPastedImageMaxSide = 32'768;
inline constexpr std::uint64_t kPastedImageMaxPixels = 134'217'728;
// What the decoder may allocate in all, its own output buffer included.
inline constexpr std::uint64_t kPastedImageMemoryLimit = 536'870'912;
// The longest PNG output, and the longest PNG data (or clipboard file) a paste accepts.
inline constexpr std::uint64_t kPastedImageOutputCap = 536'870'912;

// The user's own limit was passed (the system limit's code is image::kPasteImageSystemLimit).
inline constexpr std::string_view kPasteImageCustomLimit = "__PASTE_IMAGE_CUSTOM_LIMIT__";

// An encoded image with its format already chosen.
struct PastedImageReader {
  std::span<const std::uint8_t> bytes;
  image::Format format = image::Format::Png;
};

// The format named by a file name's extension (ASCII case ignored): png, jpg/jpeg/jfif, gif, webp,
// tif/tiff, bmp, ico, hdr, exr, pbm/pgm/ppm/pnm/pam, ff, tga, dds, avif, qoi.
std::optional<image::Format> image_format_from_extension(const std::filesystem::path& name);
// The format recognised from the first bytes; when they name none, the one of the extension.
std::optional<image::Format> pasted_image_format(std::span<const std::uint8_t> bytes,
                                                 const std::filesystem::path& name);

// The PNG encoder's output: a growing buffer that never passes its cap. A write that would make
// it longer writes nothing, sets the cap-hit flag and fails (an I/O failure of the kind "file too
// large") with "__PASTE_IMAGE_SYSTEM_LIMIT__".
class CappedImageBuffer final : public image::ByteSink {
 public:
  explicit CappedImageBuffer(std::uint64_t cap = kPastedImageOutputCap) : cap_(cap) {}

  std::optional<std::string> write(std::span<const std::uint8_t> chunk) override;

  bool cap_hit() const { return cap_hit_; }
  std::uint64_t cap() const { return cap_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::uint64_t cap_;
  bool cap_hit_ = false;
  std::vector<std::uint8_t> bytes_;
};

// The size checks on the header's facts: a width or height of 0 or above 32,768, more than
// 134,217,728 pixels, or a decoded size above 512 MiB give "__PASTE_IMAGE_SYSTEM_LIMIT__".
std::optional<std::string> check_pasted_image_size(const image::Info& info);

// Decodes the image under the limits and encodes it as PNG (fast deflate, adaptive filters) in
// its own colour type: 8- and 16-bit grey, grey with alpha, RGB and RGBA as they are; images with
// float samples are refused by the encoder. Errors: "__PASTE_IMAGE_SYSTEM_LIMIT__" for a limit
// (also a PNG output above the cap, whatever the encoder says), otherwise
// "Failed to process pasted image: " and the decoder's or encoder's text.
Result<std::vector<std::uint8_t>> encode_pasted_image(const PastedImageReader& reader);
// The same into the caller's buffer, whose cap is the output limit.
Status<> encode_pasted_image_into(const PastedImageReader& reader, CappedImageBuffer& out);

// The PNG data of the only file of a clipboard file list when it is a PNG, JPEG, TIFF or BMP
// image (format by signature, else by extension); none for another count of files, a file that is
// not a regular file, or another format. Errors: "Failed to read selected image: " and the system
// text when the file cannot be read, "__PASTE_IMAGE_SYSTEM_LIMIT__" for a file above 512 MiB, and
// the errors of `encode_pasted_image`.
Result<std::optional<std::vector<std::uint8_t>>> image_from_single_file(const std::vector<std::string>& files);

// The user's limit in bytes: the MiB value capped at 512, and 1 MiB for 0.
std::uint64_t paste_image_custom_limit_bytes(std::uint32_t limit_mb);
// The image unchanged (also none), or "__PASTE_IMAGE_SYSTEM_LIMIT__" for PNG data above 512 MiB,
// or, with the limit enabled, "__PASTE_IMAGE_CUSTOM_LIMIT__" above the user's limit.
Result<std::optional<std::vector<std::uint8_t>>> check_paste_image_limits(bool limit_enabled, std::uint32_t limit_mb,
                                                                           std::optional<std::vector<std::uint8_t>> image);

}  // namespace tova
