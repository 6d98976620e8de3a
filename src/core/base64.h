// Base64 in the two forms the program speaks: the standard alphabet with "=" padding, and the
// URL-safe alphabet ("-" and "_") without padding. Decoding is strict: a symbol outside the
// alphabet, padding other than what a writer produces, a length no writer produces and non-zero
// bits after the last byte all fail, so one byte string has exactly one accepted text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tova::base64 {

enum class Alphabet {
  Standard,  // A–Z a–z 0–9 + /, padded with "=" to a multiple of four
  UrlSafe,   // A–Z a–z 0–9 - _, no padding
};

struct DecodeOptions {
  Alphabet alphabet = Alphabet::Standard;
  // Skips ASCII white space (space, tab, line feed, form feed, carriage return) anywhere in the
  // text, for the callers that accept wrapped text.
  bool allow_white_space = false;
};

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet = Alphabet::Standard);
std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::Standard);

// Failure texts: "Invalid symbol B, offset N.", "Invalid input length: N", "Invalid padding",
// "Invalid last symbol B, offset N." (B is the byte's value, N its offset in the text).
Result<std::vector<std::uint8_t>> decode(std::string_view text, DecodeOptions options = {});

}  // namespace tova::base64
