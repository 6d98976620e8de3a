// The clipboard image as PNG bytes, for the read commands, the screenshot wait and the image paste:
// one attempt, with the values the capture log records and, for a failure, the error kind chosen
// from its message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture_diagnostics/record.h"
#include "clipboard_collection/pasteboard_access.h"
#include "core/result.h"

namespace tova {

// Limits of the image read (all exact).
inline constexpr std::uint64_t kClipboardImageDataLimit = 536'870'912;  // one type's data, decoder memory, PNG
inline constexpr std::uint32_t kClipboardImageMaxSide = 32'768;
inline constexpr std::uint64_t kClipboardImageMaxPixels = 134'217'728;

struct ClipboardImageRead {
  std::vector<std::uint8_t> png;
  std::vector<diag::CaptureClipboardFormat> clipboard_formats{diag::CaptureClipboardFormat::Png};
  std::optional<std::uint32_t> clipboard_sequence;
  std::uint32_t native_result = 1;
};

struct ClipboardImageFailure {
  std::string message;
  diag::CaptureErrorKind error_kind = diag::CaptureErrorKind::ClipboardReadFailed;
  std::vector<diag::CaptureClipboardFormat> clipboard_formats;
  std::optional<std::uint32_t> clipboard_sequence;
  std::optional<std::uint32_t> os_error_code;
  std::uint32_t native_result = 1;
};

struct NoClipboardImage {};

using ClipboardImageResult = std::variant<NoClipboardImage, ClipboardImageRead, ClipboardImageFailure>;

// Work item: the best lossless image type offered (PNG, then BMP, then TIFF), decoded to 8-bit
// RGBA within the decoder memory limit and the shared decode bounds (an image beyond them is the
// too-large failure); none when no such type is offered.
Result<std::optional<RgbaImage>> read_platform_clipboard_image(ClipboardHost& host);
// Work item: the raw data of the first image type offered (PNG, TIFF, JPEG, BMP); none when none
// is offered. Data above 512 MiB fails with "__PASTE_IMAGE_SYSTEM_LIMIT__" before it is copied.
Result<std::optional<std::string>> read_pasteboard_image_data(ClipboardHost& host);

// The platform read encoded as PNG (8-bit RGBA); none when no image is offered.
Result<std::optional<std::vector<std::uint8_t>>> read_clipboard_image_png();
// Raw image bytes (any known format) decoded within the limits and re-encoded as PNG in their own
// pixel layout; the pasted-image error texts.
Result<std::vector<std::uint8_t>> pasted_image_to_png(std::string_view bytes);

// One attempt: the platform read (`from_pasteboard_data` false) or the raw-data read.
ClipboardImageResult read_clipboard_image_with_retries(bool from_pasteboard_data);

// The capture-log error kind of a failure message.
diag::CaptureErrorKind classify_image_read_failure(std::string_view message);

}  // namespace tova
