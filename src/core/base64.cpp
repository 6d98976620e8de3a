/*
 * Converts between bytes and base64 text by regrouping bits, three bytes to four symbols. Encoding
 * handles full groups first and then a tail of one or two bytes. Decoding first collects the
 * symbols with their offsets, then checks alphabet, padding and length, and only then rebuilds the
 * bytes. The chosen alphabet also decides the padding on both sides, so text must be decoded with
 * the alphabet it was written in.
 */
#include "core/base64.h"

#include <fmt/format.h>

namespace tova::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives the symbol's six-bit value, or -1 outside the chosen alphabet. "=" is in neither, so one
// in the middle of a text is reported as an invalid symbol.
int symbol_value(unsigned char c, Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Alphabet::Standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

bool is_white_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet) {
  const char* table = alphabet == Alphabet::Standard ? kStandard : kUrlSafe;
  std::string out;
  // Room for the padded length, four symbols per started group; unpadded text may use less.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(table[(v >> 6) & 63]);
    out.push_back(table[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The tail's missing bytes count as zero bits. One byte 0x4D gives the values 19 and 16, so
    // "TQ==" in the standard form and "TQ" in the URL-safe one.
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    if (rest == 2) out.push_back(table[(v >> 6) & 63]);
    if (alphabet == Alphabet::Standard) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::string encode(std::string_view bytes, Alphabet alphabet) {
  return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                alphabet);
}

Result<std::vector<std::uint8_t>> decode(std::string_view text, DecodeOptions options) {
  // Symbols with their offsets in the text; white space (when allowed) is dropped here.
  struct Symbol {
    // Position in the original text, so that messages stay right after white space was skipped.
    std::size_t offset;
    unsigned char byte;
  };
  std::vector<Symbol> symbols;
  symbols.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (options.allow_white_space && is_white_space(c)) continue;
    symbols.push_back(Symbol{i, c});
  }
  // The trailing run of "=": at most two, and only at the very end.
  std::size_t pad = 0;
  while (pad < symbols.size() && symbols[symbols.size() - 1 - pad].byte == '=') ++pad;
  const std::size_t count = symbols.size() - pad;
  for (std::size_t k = 0; k < count; ++k)
    if (symbol_value(symbols[k].byte, options.alphabet) < 0)
      return err(fmt::format("Invalid symbol {}, offset {}.", symbols[k].byte, symbols[k].offset));
  if (pad > 2) return err(fmt::format("Invalid symbol {}, offset {}.", int{'='}, symbols[count + 2].offset));
  // One symbol beyond the full groups carries six bits, too few for a byte.
  if (count % 4 == 1) return err(fmt::format("Invalid input length: {}", count));
  // Two symbols over need two "=", three need one, and a full group none. The URL-safe form
  // accepts no padding at all.
  const std::size_t wanted_pad = options.alphabet == Alphabet::Standard ? (4 - count % 4) % 4 : 0;
  if (pad != wanted_pad) return err("Invalid padding");

  std::vector<std::uint8_t> out;
  out.reserve(count / 4 * 3 + 2);
  // Old bits may run off the top of acc: at most six are still unread before a new symbol arrives,
  // and those sit at the bottom.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t k = 0; k < count; ++k) {
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(symbols[k].byte, options.alphabet));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over after the last whole byte must be zero: only then is the text the one a writer
  // produces.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const Symbol& last = symbols[count - 1];
    return err(fmt::format("Invalid last symbol {}, offset {}.", last.byte, last.offset));
  }
  return out;
}

}  // namespace tova::base64
