#include <gtest/gtest.h>

#include <string>

#include "core/base64.h"

namespace tova::base64 {
namespace {

std::string text_of(const Result<std::vector<std::uint8_t>>& r) {
  return r.ok() ? "ok:" + std::string(r.value().begin(), r.value().end()) : r.error();
}

TEST(Base64, EncodesBothAlphabets) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* url_safe;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.bytes), c.standard);
    EXPECT_EQ(encode(c.bytes, Alphabet::UrlSafe), c.url_safe);
    EXPECT_EQ(text_of(decode(c.standard)), "ok:" + c.bytes);
    EXPECT_EQ(text_of(decode(c.url_safe, {Alphabet::UrlSafe})), "ok:" + c.bytes);
  }
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    const char* text;
    DecodeOptions options;
    const char* result;
  } cases[] = {
      {"Zg", {}, "Invalid padding"},                   // standard text needs its padding
      {"Zg=", {}, "Invalid padding"},
      {"Zg==", {Alphabet::UrlSafe}, "Invalid padding"},  // URL-safe text has none
      {"Zm9v====", {}, "Invalid symbol 61, offset 6."},
      {"Z", {}, "Invalid input length: 1"},
      {"Zm9vY", {Alphabet::UrlSafe}, "Invalid input length: 5"},
      {"Zh==", {}, "Invalid last symbol 104, offset 1."},  // bits after the last byte must be zero
      {"Zm9=", {}, "Invalid last symbol 57, offset 2."},
      {"Zm-v", {}, "Invalid symbol 45, offset 2."},        // the other alphabet
      {"Zm+v", {Alphabet::UrlSafe}, "Invalid symbol 43, offset 2."},
      {"Zm=v", {}, "Invalid symbol 61, offset 2."},
      {"Zm9v\n", {}, "Invalid symbol 10, offset 4."},
      {" Zm9v\r\nYg==\t", {Alphabet::Standard, true}, "ok:foob"},
      {"Zm 9v", {Alphabet::UrlSafe, true}, "ok:foo"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(decode(c.text, c.options)), c.result) << c.text;
  EXPECT_EQ(text_of(decode(std::string_view("Zm\0v", 4))), "Invalid symbol 0, offset 2.");
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n < 7; ++n) {
    const std::string part = all.substr(n * 37, 37 + n);
    for (Alphabet a : {Alphabet::Standard, Alphabet::UrlSafe})
      EXPECT_EQ(text_of(decode(encode(part, a), {a})), "ok:" + part);
  }
}

}  // namespace
}  // namespace tova::base64
