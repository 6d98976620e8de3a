/*
 * Turns an encoded image, or the one image file in a file list, into PNG bytes within fixed limits
 * on sides, pixels, memory and output size. For a file, the path is checked, the format settled
 * from a short prefix, the content read whole and then decoded and written as PNG into a
 * CappedImageBuffer. An empty optional means there is nothing to take as an image, while an error
 * carries the text of a failed read, a failed conversion or an exceeded limit. The user-set size
 * limit is a separate check on finished bytes.
 */
#include "paste_snippets/pasted_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <utility>

#include "core/fs_util.h"
#include "core/text_util.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadFailedPrefix = "Failed to read selected image: ";
// The signature table looks at most this far into a file.
constexpr std::size_t kSignatureBytes = 16;

std::string system_limit() { return std::string(image::kPasteImageSystemLimit); }

// Reads up to `out.size()` bytes from the start of a file; the count read or the errno.
Result<std::size_t, int> read_prefix(const fs::path& path, std::span<std::uint8_t> out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(errno);
  std::size_t got = 0;
  // Keeps errno from the failed read, since the close below may overwrite it.
  int failure = 0;
  // One read may return less than asked, so this goes on until the span is full or the file ends.
  // A 5-byte file gives 5, not an error.
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failure) return err(failure);
  return got;
}

}  // namespace

std::optional<image::Format> image_format_from_extension(const fs::path& name) {
  const std::string ext = name.extension().native();
  // The extension includes its dot, so "photo." leaves just "." and has no format; "a.PNG" is
  // looked up as "png".
  if (ext.size() < 2) return std::nullopt;
  const std::string lower = ascii_lower(std::string_view(ext).substr(1));
  using F = image::Format;
  static constexpr std::array<std::pair<std::string_view, F>, 23> kExtensions{{
      {"png", F::Png},     {"apng", F::Png}, {"jpg", F::Jpeg}, {"jpeg", F::Jpeg}, {"jfif", F::Jpeg}, {"gif", F::Gif},
      {"webp", F::WebP},   {"tif", F::Tiff}, {"tiff", F::Tiff}, {"bmp", F::Bmp},  {"ico", F::Ico},   {"hdr", F::Hdr},
      {"exr", F::OpenExr}, {"pbm", F::Pnm},  {"pgm", F::Pnm},   {"ppm", F::Pnm},  {"pnm", F::Pnm},   {"pam", F::Pnm},
      {"ff", F::Farbfeld}, {"tga", F::Tga},  {"dds", F::Dds},   {"avif", F::Avif}, {"qoi", F::Qoi},
  }};
  for (const auto& [text, format] : kExtensions)
    if (lower == text) return format;
  return std::nullopt;
}

std::optional<image::Format> pasted_image_format(std::span<const std::uint8_t> bytes, const fs::path& name) {
  // The signature wins over the name: JPEG bytes called "a.png" are read as JPEG. The extension
  // counts only when the bytes are not recognised.
  if (auto format = image::guess_format(bytes.first(std::min(bytes.size(), kSignatureBytes)))) return format;
  return image_format_from_extension(name);
}

std::optional<std::string> CappedImageBuffer::write(std::span<const std::uint8_t> chunk) {
  // The first test keeps the subtraction from wrapping below zero. With a cap of 100 and 90 bytes
  // held, a chunk of 10 fits and one of 11 is refused whole, with nothing appended.
  if (chunk.size() > cap_ || bytes_.size() > cap_ - chunk.size()) {
    cap_hit_ = true;
    return system_limit();
  }
  try {
    bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
  } catch (const std::bad_alloc&) {
    return std::string("out of memory while writing the PNG output");
  } catch (const std::length_error&) {
    return std::string("out of memory while writing the PNG output");
  }
  return std::nullopt;
}

std::optional<std::string> check_pasted_image_size(const image::Info& info) {
  // The product is taken in 64 bits, because 65536 × 65536 would wrap to 0 in 32 bits and pass.
  if (info.width == 0 || info.height == 0 || info.width > kPastedImageMaxSide || info.height > kPastedImageMaxSide ||
      std::uint64_t{info.width} * info.height > kPastedImageMaxPixels) {
    return system_limit();
  }
  // An image within the pixel count can still be too large in memory when its pixels take many
  // bytes each.
  if (info.decoded_bytes() > kPastedImageMemoryLimit) return system_limit();
  return std::nullopt;
}

Status<> encode_pasted_image_into(const PastedImageReader& reader, CappedImageBuffer& out) {
  // The facade's allocation limit counts the decoded image itself, and the decoder's own work gets
  // what the image leaves of it: the same budget as reserving the output from 512 MiB first.
  image::Limits limits;
  limits.max_width = kPastedImageMaxSide;
  limits.max_height = kPastedImageMaxSide;
  limits.max_alloc = kPastedImageMemoryLimit;

  // Only the image's description is read at this point, so an oversized picture is refused before
  // its pixels are decoded.
  auto info = image::read_info(reader.bytes, reader.format, limits);
  if (!info) return err(image::pasted_image_error(info.error()));
  if (auto refused = check_pasted_image_size(*info)) return err(std::move(*refused));
  if (auto refused = image::check_decode_bounds(*info, limits)) return err(image::pasted_image_error(*refused));

  auto decoded = image::decode(reader.bytes, reader.format, image::within_decode_bounds(limits));
  if (!decoded) return err(image::pasted_image_error(decoded.error()));

  image::PngOptions options;
  // The lowest compressing level favours speed over a smaller PNG.
  options.zlib_level = 1;
  auto encoded = image::encode_png_into(*decoded, out, options);
  // The cap decides, whatever the encoder made of the refused write.
  if (out.cap_hit()) return err(system_limit());
  if (!encoded) return err(image::pasted_image_error(encoded.error()));
  return ok_status();
}

Result<std::vector<std::uint8_t>> encode_pasted_image(const PastedImageReader& reader) {
  // The buffer is local, so a failed encode drops any partial PNG with it.
  CappedImageBuffer out;
  TOVA_CHECK(encode_pasted_image_into(reader, out));
  return out.take();
}

Result<std::optional<std::vector<std::uint8_t>>> image_from_single_file(const std::vector<std::string>& files) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  // An empty list or several files is not an error, just no image.
  if (files.size() != 1) return Out{};
  const fs::path path(files.front());

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(std::string(kReadFailedPrefix) + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return Out{};
  // The output cap also bounds the source file, refusing a large one before anything is read.
  if (static_cast<std::uint64_t>(st.st_size) > kPastedImageOutputCap) return err(system_limit());

  // The format is settled from the first bytes (or the name) before the whole file is read, so a
  // file of another kind costs one small read.
  std::array<std::uint8_t, kSignatureBytes> head{};
  auto got = read_prefix(path, head);
  if (!got) return err(std::string(kReadFailedPrefix) + os_error_text(got.error()));
  // Only the bytes really read are passed on, so the zero padding after a very short file is not
  // taken as content.
  const auto format = pasted_image_format(std::span<const std::uint8_t>(head.data(), *got), path);
  using F = image::Format;
  // Other formats, such as GIF or WebP, may be recognised but still give an empty result.
  if (!format || (*format != F::Png && *format != F::Jpeg && *format != F::Tiff && *format != F::Bmp)) return Out{};

  // The file can change after the stat above, so size and type are checked again here, and the
  // switch maps them to the same outcomes as before.
  auto content = read_file_bounded(path, static_cast<std::size_t>(kPastedImageOutputCap), true);
  if (!content) {
    switch (content.error().kind) {
      case FileReadError::Kind::TooLarge: return err(system_limit());
      case FileReadError::Kind::NotRegular: return Out{};
      case FileReadError::Kind::Os: break;
    }
    return err(std::string(kReadFailedPrefix) + os_error_text(content.error().os_code));
  }
  // This is a view into `content`, which must stay alive until the encode returns.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content->data()), content->size());
  TOVA_TRY(auto png, encode_pasted_image(PastedImageReader{bytes, *format}));
  return Out{std::move(png)};
}

std::uint64_t paste_image_custom_limit_bytes(std::uint32_t limit_mb) {
  // Zero counts as 1 MiB, not as unlimited.
  if (limit_mb == 0) return 1'048'576;
  // Values above 512 are clamped, so 600 gives 536,870,912 bytes.
  return std::uint64_t{std::min<std::uint32_t>(limit_mb, 512)} * 1'048'576;
}

Result<std::optional<std::vector<std::uint8_t>>> check_paste_image_limits(bool limit_enabled, std::uint32_t limit_mb,
                                                                           std::optional<std::vector<std::uint8_t>> image) {
  if (!image) return image;
  // The fixed cap holds even when the user's limit is switched off.
  if (image->size() > kPastedImageOutputCap) return err(system_limit());
  // A size equal to the limit passes: with 2 MB set, 2,097,152 bytes are accepted and one more is
  // refused.
  if (limit_enabled && image->size() > paste_image_custom_limit_bytes(limit_mb))
    return err(std::string(kPasteImageCustomLimit));
  return image;
}

}  // namespace tova
