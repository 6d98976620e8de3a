#include "clipboard_collection/snapshot.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "commands/shell_utils.h"
#include "core/text_util.h"
#include "image_codec/image_codec.h"

namespace tova {

namespace {

constexpr std::array<std::string_view, 2> kHiddenMarkers = {clip_type::kConcealed, clip_type::kTransient};
constexpr std::array<std::string_view, 4> kImageTypes = {clip_type::kPng, clip_type::kTiff, clip_type::kJpeg,
                                                         clip_type::kBmp};
constexpr std::array<std::string_view, 3> kTextTypes = {clip_type::kUtf8Text, clip_type::kUtf16Text,
                                                        clip_type::kLegacyText};
// A declared source longer than this is no application identifier; reading it whole is pointless.
constexpr std::uint64_t kMaxSourceMarkerBytes = 65'536;

std::string code_text(std::string_view code) { return std::string(code); }

bool offers(const std::vector<std::string>& types, std::string_view type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

template <std::size_t N>
Result<bool> offers_any(const std::array<std::string_view, N>& wanted) {
  TOVA_TRY(const auto types, list_pasteboard_types());
  for (const auto type : wanted) {
    if (offers(types, type)) return true;
  }
  return false;
}

std::string failure_message(const ClipboardError& error) {
  return "Failed to access system clipboard: " + clipboard_error_text(error);
}

std::string decoder_error_text(const image::Error& error) {
  if (error.is_limit()) return code_text(snapshot_code::kTooLarge);
  return "Failed to decode clipboard image: " + error.text;
}

}  // namespace

Result<std::vector<std::string>> list_pasteboard_types() {
  auto listed = run_on_main_thread<std::vector<std::string>>([](ClipboardHost& host) -> Result<std::vector<std::string>> {
    auto types = host.types();
    if (!types) return err(code_text(snapshot_code::kClipboardUnavailable));
    return std::move(types).value();
  });
  // The runner's own failures (shut down, no answer) count as an unavailable clipboard.
  if (!listed) return err(code_text(snapshot_code::kClipboardUnavailable));
  return listed;
}

Result<bool> has_concealed_or_transient_marker() { return offers_any(kHiddenMarkers); }
Result<bool> has_collectable_image_type() { return offers_any(kImageTypes); }
Result<bool> has_plain_text_type() { return offers_any(kTextTypes); }

Result<std::string> read_clipboard_text_on_main() {
  auto text = run_on_main_thread<std::string>([](ClipboardHost& host) -> Result<std::string> {
    auto read = host.text(kMaxSnapshotTextBytes);
    if (!read) {
      if (read.error().kind == ClipboardFailure::TooLarge) return err(code_text(snapshot_code::kTooLarge));
      return err(code_text(snapshot_code::kClipboardUnavailable));
    }
    if (!*read) return err(code_text(snapshot_code::kClipboardUnavailable));
    return std::move(**read);
  });
  if (!text) {
    const bool too_large = text.error() == snapshot_code::kTooLarge;
    return err(code_text(too_large ? snapshot_code::kTooLarge : snapshot_code::kClipboardUnavailable));
  }
  if (text->size() > kMaxSnapshotTextBytes || utf16_length(*text) > kMaxSnapshotTextBytes)
    return err(code_text(snapshot_code::kTooLarge));
  return text;
}

Result<std::optional<std::vector<std::string>>> read_clipboard_files_on_main() {
  using Paths = std::optional<std::vector<std::string>>;
  return run_on_main_thread<Paths>([](ClipboardHost& host) -> Result<Paths> {
    auto paths = host.file_paths();
    if (!paths) return err(failure_message(paths.error()));
    return std::move(paths).value();
  });
}

Result<std::optional<std::vector<std::uint8_t>>> read_clipboard_image_on_main(std::uint64_t image_limit_bytes) {
  using Png = std::optional<std::vector<std::uint8_t>>;
  const std::uint64_t effective = std::min(image_limit_bytes, kSnapshotImageCeiling);
  auto data = run_on_main_thread<std::optional<std::string>>(
      [effective](ClipboardHost& host) -> Result<std::optional<std::string>> {
        auto types = host.types();
        if (!types) return err(failure_message(types.error()));
        for (const auto type : kImageTypes) {
          if (!offers(*types, type)) continue;
          // Only the first type offered is read, even when reading it fails.
          auto bytes = host.data(type, effective);
          if (!bytes) {
            if (bytes.error().kind == ClipboardFailure::TooLarge) return err(code_text(snapshot_code::kTooLarge));
            return err(failure_message(bytes.error()));
          }
          if (!*bytes || (*bytes)->empty()) return err(code_text(snapshot_code::kClipboardUnavailable));
          return std::move(bytes).value();
        }
        return std::optional<std::string>();
      });
  if (!data) return err(std::move(data).error());
  if (!*data) return Png();
  const auto& raw = **data;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  TOVA_TRY(const auto pixels, decode_clipboard_image(bytes, image_limit_bytes));
  TOVA_TRY(auto png, encode_clipboard_png(pixels, effective));
  return Png(std::move(png));
}

std::string classify_image_read_error(std::string_view message) {
  if (message == snapshot_code::kTooLarge) return code_text(snapshot_code::kTooLarge);
  const auto has = [&](std::string_view part) { return message.find(part) != std::string_view::npos; };
  if (has("decode") || has("Unsupported") || has("DIB")) return code_text(snapshot_code::kUnsupportedContent);
  return code_text(snapshot_code::kClipboardUnavailable);
}

bool screenshot_capture_pending(std::chrono::steady_clock::time_point now) {
  auto& slot = capture_bookkeeping();
  std::lock_guard lock(slot.slot_mutex);
  if (!slot.pending_capture) return false;
  if (slot.pending_registered_at > now) return true;
  return now - slot.pending_registered_at <= kPendingScreenshotWindow;
}

PasteboardSourceMarker read_pasteboard_source_marker(ClipboardHost& host) {
  auto types = host.types();
  if (!types) return SourceMarkerAbsent{};
  if (offers(*types, clip_type::kSource)) {
    auto value = host.data(clip_type::kSource, kMaxSourceMarkerBytes);
    if (value && *value) return SourceMarkerDeclared{std::move(**value)};
    return SourceMarkerUndisclosed{};
  }
  if (offers(*types, clip_type::kAutoGenerated)) return SourceMarkerUndisclosed{};
  return SourceMarkerAbsent{};
}

Result<ClipboardPixels> decode_clipboard_image(std::span<const std::uint8_t> bytes, std::uint64_t limit) {
  if (bytes.size() > std::min(limit, kSnapshotImageCeiling)) return err(code_text(snapshot_code::kTooLarge));
  if (bytes.empty()) return err(std::string("Clipboard image is empty"));
  const auto format = image::guess_format(bytes);
  if (!format || (*format != image::Format::Png && *format != image::Format::Jpeg &&
                  *format != image::Format::Tiff && *format != image::Format::Bmp))
    return err(std::string("Unsupported clipboard image format"));
  image::Limits limits;
  limits.max_width = kMaxCollectedDecodeSide;
  limits.max_height = kMaxCollectedDecodeSide;
  limits.max_alloc = kMaxCollectedDecodeBytes;
  auto info = image::read_info(bytes, *format, limits);
  if (!info) return err(decoder_error_text(info.error()));
  if (info->width == 0 || info->height == 0) return err(std::string("Clipboard image has empty dimensions"));
  if (info->width > kMaxCollectedDecodeSide || info->height > kMaxCollectedDecodeSide ||
      static_cast<std::uint64_t>(info->width) * info->height * 4 > kMaxCollectedDecodeBytes)
    return err(code_text(snapshot_code::kTooLarge));
  if (auto refused = image::check_decode_bounds(*info, limits)) return err(decoder_error_text(*refused));
  auto decoded = image::decode(bytes, *format, image::within_decode_bounds(limits));
  if (!decoded) return err(decoder_error_text(decoded.error()));
  image::Image rgba =
      decoded->color == image::ColorType::Rgba8 ? std::move(decoded).value() : image::to_rgba8(*decoded);
  return ClipboardPixels{rgba.width, rgba.height, std::move(rgba.data)};
}

Result<std::vector<std::uint8_t>> encode_clipboard_png(const ClipboardPixels& pixels, std::uint64_t max_bytes) {
  image::Image img;
  img.width = pixels.width;
  img.height = pixels.height;
  img.color = image::ColorType::Rgba8;
  img.data = pixels.rgba;
  image::PngOptions options;
  options.zlib_level = 1;
  options.max_output = max_bytes;
  auto png = image::encode_png(img, options);
  if (!png) {
    if (png.error().is_limit()) return err(code_text(snapshot_code::kTooLarge));
    return err("Failed to encode clipboard PNG: " + png.error().text);
  }
  if (png->size() > max_bytes) return err(code_text(snapshot_code::kTooLarge));
  return std::move(png).value();
}

CollectionSnapshot read_collection_snapshot(const CollectionConfig& config) {
  // 1. Concealed or transient content is never looked at further.
  auto hidden = has_concealed_or_transient_marker();
  if (!hidden) return SnapshotError{hidden.error()};
  if (*hidden) return SnapshotIgnored{};

  // 2. File references.
  auto files = read_clipboard_files_on_main();
  if (!files) return SnapshotError{code_text(snapshot_code::kClipboardUnavailable)};
  if (*files && !(*files)->empty()) {
    if (!config.files) return SnapshotIgnored{};
    if ((*files)->size() > kMaxSnapshotFiles) return SnapshotError{code_text(snapshot_code::kTooLarge)};
    return SnapshotFiles{std::move(**files)};
  }

  // 3. An image.
  auto image = has_collectable_image_type();
  if (!image) return SnapshotError{image.error()};
  if (*image) {
    if (!config.images) return SnapshotIgnored{};
    if (screenshot_capture_pending()) return SnapshotScreenshotPending{};
    auto png = read_clipboard_image_on_main(config.image_limit_bytes);
    if (!png) return SnapshotError{classify_image_read_error(png.error())};
    if (!*png) return SnapshotError{code_text(snapshot_code::kClipboardUnavailable)};
    if ((*png)->size() > config.image_limit_bytes) return SnapshotError{code_text(snapshot_code::kTooLarge)};
    return SnapshotImage{std::move(**png)};
  }

  // 4. Plain text.
  auto text_type = has_plain_text_type();
  if (!text_type) return SnapshotError{text_type.error()};
  if (!*text_type) return SnapshotNothing{};
  if (!config.text) return SnapshotIgnored{};
  auto text = read_clipboard_text_on_main();
  if (!text) return SnapshotError{text.error()};
  if (text->size() > kMaxSnapshotTextBytes) return SnapshotError{code_text(snapshot_code::kTooLarge)};
  if (trim_white_space(*text).empty()) return SnapshotNothing{};
  return SnapshotText{std::move(text).value()};
}

}  // namespace tova
