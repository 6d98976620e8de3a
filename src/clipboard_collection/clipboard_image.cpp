/*
 * Reads an image from the clipboard and hands it on as PNG bytes, by one of two routes. The
 * platform route decodes the first offered format to RGBA inside the clipboard-thread call and
 * encodes it afterwards; the pasteboard route only fetches the encoded bytes there and leaves
 * checking, decoding and encoding to the calling thread. read_clipboard_image_with_retries picks
 * the route and folds the outcome into an image, no image or a failure. Failures are plain texts
 * until the end, when their wording decides the error kind, so changing a message can change its
 * kind.
 */
#include "clipboard_collection/clipboard_image.h"

#include <algorithm>
#include <utility>

#include "image_codec/image_codec.h"

namespace tova {

namespace {

// Data above the limit, or an image whose header claims more pixels than any decode may hold.
constexpr std::string_view kClipboardImageTooLargeText =
    "Failed to read system clipboard image: clipboard image data too large";

// Contains none of the fragments in classify_image_read_failure, so a failed decode on the
// platform route is reported as ClipboardReadFailed.
constexpr std::string_view kConversionText =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
    "appropriate format.";

bool offered(const std::vector<std::string>& types, std::string_view type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// A view without a copy, valid only while the string behind it lives and is unchanged.
std::span<const std::uint8_t> as_bytes(std::string_view data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

std::string read_failure(const ClipboardError& error) {
  if (error.kind == ClipboardFailure::Unavailable) return std::string(kNoClipboardText);
  // The text contains "data too large", which is what later yields ClipboardDataTooLarge.
  if (error.kind == ClipboardFailure::TooLarge) return std::string(kClipboardImageTooLargeText);
  return "Failed to read system clipboard image: " + clipboard_error_text(error);
}

}  // namespace

Result<std::optional<RgbaImage>> read_platform_clipboard_image(ClipboardHost& host) {
  using Out = std::optional<RgbaImage>;
  auto types = host.types();
  if (!types.ok()) return err(read_failure(types.error()));
  // Order is preference, and only the first offered type is read: if a PNG is offered but fails to
  // decode, a TIFF beside it is not tried. JPEG is not in this list, so a clipboard offering only
  // JPEG counts as having no image here.
  for (const std::string_view type : {clip_type::kPng, clip_type::kBmp, clip_type::kTiff}) {
    if (!offered(*types, type)) continue;
    auto data = host.data(type, kClipboardImageDataLimit);
    if (!data.ok()) return err(read_failure(data.error()));
    // A type that is offered but has no data counts as no image; read_pasteboard_image_data treats
    // the same case as an error.
    if (!*data) return Out{};
    image::Limits limits;
    limits.max_alloc = kClipboardImageDataLimit;
    auto decoded = image::decode_any_bounded(as_bytes(**data), limits);
    if (!decoded.ok()) {
      if (decoded.error().is_limit()) return err(std::string(kClipboardImageTooLargeText));
      return err("Failed to read system clipboard image: " + std::string(kConversionText));
    }
    image::Image rgba = image::to_rgba8(*decoded);
    return Out{RgbaImage{rgba.width, rgba.height, std::move(rgba.data)}};
  }
  return Out{};
}

Result<std::optional<std::string>> read_pasteboard_image_data(ClipboardHost& host) {
  using Out = std::optional<std::string>;
  auto types = host.types();
  if (!types.ok()) {
    if (types.error().kind == ClipboardFailure::Unavailable) return err(std::string(kNoClipboardText));
    return err(clipboard_error_text(types.error()));
  }
  // Also takes JPEG, and prefers TIFF to BMP, unlike the platform route. The bytes are returned
  // still encoded.
  for (const std::string_view type : {clip_type::kPng, clip_type::kTiff, clip_type::kJpeg, clip_type::kBmp}) {
    if (!offered(*types, type)) continue;
    auto data = host.data(type, kClipboardImageDataLimit);
    if (!data.ok()) {
      if (data.error().kind == ClipboardFailure::TooLarge) return err(std::string(image::kPasteImageSystemLimit));
      return err(std::string("Failed to read clipboard image"));
    }
    if (!*data) return err(std::string("Failed to read clipboard image"));
    return Out{std::move(**data)};
  }
  return Out{};
}

Result<std::optional<std::vector<std::uint8_t>>> read_clipboard_image_png() {
  using Out = std::optional<std::vector<std::uint8_t>>;
  auto read = run_on_main_thread<std::optional<RgbaImage>>(read_platform_clipboard_image);
  if (!read.ok()) return err(std::move(read).error());
  if (!*read) return Out{};
  RgbaImage& rgba = **read;
  // Widened before multiplying, because 65,536 x 65,536 would wrap to 0 in 32 bits.
  const std::uint64_t expected = std::uint64_t{rgba.width} * rgba.height * 4;
  // A short buffer is refused and a long one is cut to size: for 2 x 2 pixels 16 bytes are
  // expected, so 12 fail and 20 are trimmed to 16.
  if (rgba.bytes.size() < expected) return err(std::string("clipboard RGBA byte length does not match its dimensions"));
  rgba.bytes.resize(expected);
  image::Image pixels{rgba.width, rgba.height, image::ColorType::Rgba8, std::move(rgba.bytes)};
  auto png = image::encode_png(pixels);
  if (!png.ok()) return err("Failed to encode PNG: " + png.error().text);
  return Out{std::move(*png)};
}

Result<std::vector<std::uint8_t>> pasted_image_to_png(std::string_view bytes) {
  const auto data = as_bytes(bytes);
  // The format comes from the leading bytes, not from the type the clipboard declared. min() is
  // needed because first() must not ask for more bytes than exist, as with empty input.
  const auto format = image::guess_format(data.first(std::min<std::size_t>(data.size(), 16)));
  if (!format) return err("Failed to process pasted image: " + std::string(image::kFormatNotDeterminedText));
  image::Limits limits;
  limits.max_width = kClipboardImageMaxSide;
  limits.max_height = kClipboardImageMaxSide;
  limits.max_alloc = kClipboardImageDataLimit;
  // Size, pixel count and decoded bytes are all checked from the header first, so an oversized
  // image is refused before its pixels are decoded.
  auto info = image::read_info(data, *format, limits);
  if (!info.ok()) return err(image::pasted_image_error(info.error()));
  if (info->width < 1 || info->width > kClipboardImageMaxSide || info->height < 1 ||
      info->height > kClipboardImageMaxSide ||
      std::uint64_t{info->width} * info->height > kClipboardImageMaxPixels) {
    return err(std::string(image::kPasteImageSystemLimit));
  }
  if (info->decoded_bytes() > kClipboardImageDataLimit) {
    return err(std::string("Failed to process pasted image: Memory limit exceeded"));
  }
  if (auto refused = image::check_decode_bounds(*info, limits)) return err(image::pasted_image_error(*refused));
  auto decoded = image::decode(data, *format, image::within_decode_bounds(limits));
  if (!decoded.ok()) return err(image::pasted_image_error(decoded.error()));
  image::PngOptions options;
  // Bounds the result as well, since re-encoding can produce a PNG larger than the pasted data.
  options.max_output = kClipboardImageDataLimit;
  auto png = image::encode_png(*decoded, options);
  if (!png.ok()) return err(image::pasted_image_error(png.error()));
  return std::move(*png);
}

ClipboardImageResult read_clipboard_image_with_retries(bool from_pasteboard_data) {
  const auto failure = [](std::string message) -> ClipboardImageResult {
    ClipboardImageFailure f;
    // Must come before the next line, which moves the message away.
    f.error_kind = classify_image_read_failure(message);
    f.message = std::move(message);
    return f;
  };
  const auto image = [](std::vector<std::uint8_t> png) -> ClipboardImageResult {
    ClipboardImageRead read;
    read.png = std::move(png);
    return read;
  };
  // False takes the platform route, true the pasteboard route. This function itself makes one
  // attempt per call.
  if (!from_pasteboard_data) {
    auto png = read_clipboard_image_png();
    if (!png.ok()) return failure(std::move(png).error());
    if (!*png) return NoClipboardImage{};
    return image(std::move(**png));
  }
  auto data = run_on_main_thread<std::optional<std::string>>(read_pasteboard_image_data);
  if (!data.ok()) return failure(std::move(data).error());
  if (!*data) return NoClipboardImage{};
  auto png = pasted_image_to_png(**data);
  if (!png.ok()) return failure(std::move(png).error());
  return image(std::move(*png));
}

diag::CaptureErrorKind classify_image_read_failure(std::string_view message) {
  std::string lowered(message);
  // Lowers ASCII letters only, which is enough because the fragments below are lower-case ASCII.
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  using K = diag::CaptureErrorKind;
  static const std::pair<std::string_view, K> kRows[] = {
      {"content changed", K::ClipboardContentChanged},
      {"advertised clipboard image", K::ClipboardImageUnavailable},
      {"open clipboard", K::ClipboardOpenFailed},
      {"clipboard after retries", K::ClipboardOpenFailed},
      {"lock clipboard", K::ClipboardLockFailed},
      {"data too large", K::ClipboardDataTooLarge},
      {"data too small", K::ClipboardDataTooSmall},
      {"decode", K::ClipboardDecodeFailed},
      {"encode png", K::PngEncodeFailed},
  };
  // The first matching row wins, so row order matters. "Failed to encode PNG: ..." matches "encode
  // png" and gives PngEncodeFailed, unless its detail contains an earlier fragment such as
  // "decode".
  for (const auto& [needle, kind] : kRows) {
    if (lowered.find(needle) != std::string::npos) return kind;
  }
  return K::ClipboardReadFailed;
}

}  // namespace tova
