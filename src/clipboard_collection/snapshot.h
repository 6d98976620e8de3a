// What the collection worker reads of a changed clipboard, reduced to one outcome: a text, an
// image re-encoded as PNG, a list of file paths, or a reason not to collect. Every clipboard call
// is a work item of the clipboard thread; decoding and PNG encoding run on the calling thread.
// The markers, type checks and the file reader also serve the other readers of the clipboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clipboard_collection/collector.h"
#include "clipboard_collection/pasteboard_access.h"
#include "core/result.h"

namespace tova {

// Limits of one snapshot.
inline constexpr std::size_t kMaxSnapshotFiles = 1024;
inline constexpr std::uint64_t kMaxSnapshotTextBytes = 8'388'608;
inline constexpr std::uint64_t kSnapshotImageCeiling = 67'108'864;
inline constexpr std::chrono::seconds kPendingScreenshotWindow{120};
// What a clipboard image may decode to.
inline constexpr std::uint32_t kMaxCollectedDecodeSide = 16'384;
inline constexpr std::uint64_t kMaxCollectedDecodeBytes = 134'217'728;

// The failure codes of a snapshot.
namespace snapshot_code {
inline constexpr std::string_view kClipboardUnavailable = "clipboard_unavailable";
inline constexpr std::string_view kPermissionDenied = "permission_denied";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kUnsupportedContent = "unsupported_content";
}  // namespace snapshot_code

struct SnapshotText {
  std::string text;  // UTF-8, untrimmed
  bool operator==(const SnapshotText&) const = default;
};
struct SnapshotImage {
  std::vector<std::uint8_t> png;
  bool operator==(const SnapshotImage&) const = default;
};
struct SnapshotFiles {
  std::vector<std::string> paths;  // 1 to 1024
  bool operator==(const SnapshotFiles&) const = default;
};
// Concealed or transient content, or a kind whose switch is off.
struct SnapshotIgnored {
  bool operator==(const SnapshotIgnored&) const = default;
};
// Nothing collectable: no text type, or a text of white space only.
struct SnapshotNothing {
  bool operator==(const SnapshotNothing&) const = default;
};
// An image while a screenshot of the program's own is expected on the clipboard.
struct SnapshotScreenshotPending {
  bool operator==(const SnapshotScreenshotPending&) const = default;
};
struct SnapshotError {
  std::string code;
  bool operator==(const SnapshotError&) const = default;
};
using CollectionSnapshot = std::variant<SnapshotText, SnapshotImage, SnapshotFiles, SnapshotIgnored, SnapshotNothing,
                                        SnapshotScreenshotPending, SnapshotError>;

// The whole snapshot: markers, files, image, text, in this order; the first that decides wins.
CollectionSnapshot read_collection_snapshot(const CollectionConfig& config);

// The offered types, or the failure code (clipboard_unavailable).
Result<std::vector<std::string>> list_pasteboard_types();
// Each lists the types anew; the failure is a code.
Result<bool> has_concealed_or_transient_marker();
Result<bool> has_collectable_image_type();
Result<bool> has_plain_text_type();

// The plain text (UTF-8), or a code: too_large above 8 MiB, clipboard_unavailable when no text
// can be read.
Result<std::string> read_clipboard_text_on_main();
// The file paths in order; none (or an empty list) when there are none. A failure is its message.
Result<std::optional<std::vector<std::string>>> read_clipboard_files_on_main();
// The first image type offered (PNG, TIFF, JPEG, BMP), decoded and re-encoded as PNG within the
// limit (and the 64 MiB ceiling); none when no image type is offered. A failure is its message.
Result<std::optional<std::vector<std::uint8_t>>> read_clipboard_image_on_main(std::uint64_t image_limit_bytes);
// The code of an image read failure.
std::string classify_image_read_error(std::string_view message);

// Whether a screenshot of the program's own was registered at most 120 s before `now` (or after it).
bool screenshot_capture_pending(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

struct SourceMarkerDeclared {
  std::string value;
  bool operator==(const SourceMarkerDeclared&) const = default;
};
struct SourceMarkerUndisclosed {
  bool operator==(const SourceMarkerUndisclosed&) const = default;
};
struct SourceMarkerAbsent {
  bool operator==(const SourceMarkerAbsent&) const = default;
};
using PasteboardSourceMarker = std::variant<SourceMarkerDeclared, SourceMarkerUndisclosed, SourceMarkerAbsent>;
// Work item: what the clipboard says of its source application.
PasteboardSourceMarker read_pasteboard_source_marker(ClipboardHost& host);

// Decoded clipboard image pixels, 8-bit RGBA.
struct ClipboardPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4
};
// PNG, JPEG, TIFF or BMP bytes decoded within min(limit, 64 MiB) of input, 16,384 pixels a side and
// 128 MiB of pixels. Errors: "too_large", "Clipboard image is empty", "Clipboard image has empty
// dimensions", "Unsupported clipboard image format", "Failed to decode clipboard image: {}".
Result<ClipboardPixels> decode_clipboard_image(std::span<const std::uint8_t> bytes, std::uint64_t limit);
// The pixels as PNG (RGBA, 8 bits) of at most `max_bytes`: "too_large" when it does not fit, else
// "Failed to encode clipboard PNG: {}" for an encoder failure. The same pixels give the same bytes.
Result<std::vector<std::uint8_t>> encode_clipboard_png(const ClipboardPixels& pixels, std::uint64_t max_bytes);

}  // namespace tova
