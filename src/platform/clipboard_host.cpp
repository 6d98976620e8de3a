/*
 * Turns clipboard failures into messages and converts UTF-16 or Latin-1 bytes to UTF-8. Both
 * converters build their output one code point at a time through append_utf8 and share no state.
 * The UTF-16 one refuses malformed input as a whole, while the Latin-1 one has no failing case.
 */
#include "platform/clipboard_host.h"

#include "core/text_util.h"

namespace tova {

std::string clipboard_error_text(const ClipboardError& error) {
  switch (error.kind) {
    case ClipboardFailure::Unavailable:
      return "The selected clipboard is not supported with the current system configuration.";
    case ClipboardFailure::HeldByOther:
      return "The native clipboard is not accessible due to being held by another party.";
    case ClipboardFailure::Conversion:
      return "The image or the text that was about the be transferred to/from the clipboard could not be converted "
             "to the appropriate format.";
    case ClipboardFailure::TooLarge:
      return "too_large";
    case ClipboardFailure::Other:
      break;
  }
  return "Unknown error while interacting with the clipboard: " + error.detail;
}

}  // namespace tova

namespace tova {

namespace {

}  // namespace

std::optional<std::string> utf16_bytes_to_utf8(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  // Without a byte order mark the input is read as little-endian. A mark only picks the order and
  // is skipped, so the bytes FE FF 00 41 give "A".
  bool big_endian = false;
  std::size_t i = 0;
  if (bytes.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFE && b1 == 0xFF) {
      big_endian = true;
      i = 2;
    } else if (b0 == 0xFF && b1 == 0xFE) {
      i = 2;
    }
  }
  const auto unit = [&](std::size_t at) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[at]);
    const auto b = static_cast<unsigned char>(bytes[at + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  std::string out;
  out.reserve(bytes.size());
  for (; i < bytes.size(); i += 2) {
    const std::uint32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00) {
      // The low half takes bytes i + 2 and i + 3; input that ends before them is refused, not read
      // past.
      if (i + 3 >= bytes.size()) return std::nullopt;
      const std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low >= 0xE000) return std::nullopt;
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u < 0xE000) {
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The cast keeps bytes from 0x80 up from going negative where char is signed.
  for (const char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

}  // namespace tova
