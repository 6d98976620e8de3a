/*
 * Checks the normalisers and pre-tokenisers that are built from JSON settings, both for the text
 * they give and for the byte ranges of the original input that text came from. Two tables drive
 * most of it: a case holds a JSON component, an input and the expected result, and one test body
 * per table builds the component, runs it and compares. Two single tests cover what the tables do
 * not: input already cut into several pieces, and the white space check against ICU.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include <unicode/uchar.h>

#include "core/json.h"
#include "tokenizer/components.h"

namespace tova::tokenizer::detail {
namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// EXPECT is used because ASSERT needs a function returning void. After a parse error the caller
// gets a default Value, and the text is in the failure message.
json::Value parse_component(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : json::Value();
}

// The original range of each character of a normalised text.
Spans char_spans(const AlignedText& t) {
  Spans out;
  // Ranges are in bytes, end excluded, and the same range can appear several times, once for each
  // character that came from it.
  for_each_char(t, [&](char32_t, std::size_t, std::size_t, Span s) { out.emplace_back(s.start, s.end); });
  return out;
}

struct NormalizerCase {
  // Becomes the suffix of the test's name, so only letters, digits and underscores fit, and it
  // must be unique in the table.
  const char* name;
  std::string json;
  // A std::string, so an input may hold a NUL byte; such a case has to give its length, as
  // bert_defaults does with 8.
  std::string input;
  std::string text;
  Spans spans;  // per output character
};

class NormalizerTable : public ::testing::TestWithParam<NormalizerCase> {};

TEST_P(NormalizerTable, GivesTextAndTheOriginalBytesOfEachCharacter) {
  const auto& c = GetParam();
  auto n = build_normalizer(parse_component(c.json));
  ASSERT_TRUE(n.ok()) << n.error();
  auto out = n.value()(aligned_from_original(c.input, 0));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, c.text);
  // Compared apart from the text, so a right text with wrong offsets still fails.
  EXPECT_EQ(char_spans(out.value()), c.spans);
}

// In nfc_composes, e (byte 1) and its accent (bytes 2 and 3) join into one character from {1, 4}.
// In replace_string each pair of spaces becomes one that covers both, {1, 3} and {4, 6}. A
// prepended character has no source and borrows the range of the first one, {0, 1}. In
// bert_defaults no range covers byte 3, the dropped NUL. sequence_in_order yields xy only because
// Lowercase runs first: Replace would not find a in A. The prepend literal is split before ab, as
// those letters would be read as further hex digits.
INSTANTIATE_TEST_SUITE_P(
    Normalizers, NormalizerTable,
    ::testing::Values(
        // The ligature becomes two letters, both pointing at its three bytes.
        NormalizerCase{"nfkc_ligature", R"({"type":"NFKC"})", "\xEF\xAC\x81x", "fix", {{0, 3}, {0, 3}, {3, 4}}},
        NormalizerCase{"nfkd_ligature", R"({"type":"NFKD"})", "\xEF\xAC\x81", "fi", {{0, 3}, {0, 3}}},
        NormalizerCase{"nfc_composes", R"({"type":"NFC"})", "ae\xCC\x81", "a\xC3\xA9", {{0, 1}, {1, 4}}},
        NormalizerCase{"nfd_decomposes", R"({"type":"NFD"})", "\xC3\xA9z", "e\xCC\x81z", {{0, 2}, {0, 2}, {2, 3}}},
        // Dotted capital I lower-cases to i plus a combining dot: three bytes from two.
        NormalizerCase{"lowercase_dotted_i", R"({"type":"Lowercase"})", "\xC4\xB0Z", "i\xCC\x87z", {{0, 2}, {0, 2}, {2, 3}}},
        NormalizerCase{"strip_both", R"({"type":"Strip","strip_left":true,"strip_right":true})", " \t a b\n ", "a b",
                       {{3, 4}, {4, 5}, {5, 6}}},
        NormalizerCase{"strip_left_only", R"({"type":"Strip","strip_left":true,"strip_right":false})", "  a ", "a ",
                       {{2, 3}, {3, 4}}},
        NormalizerCase{"strip_accents_after_nfd",
                       R"({"type":"Sequence","normalizers":[{"type":"NFD"},{"type":"StripAccents"}]})", "caf\xC3\xA9!",
                       "cafe!", {{0, 1}, {1, 2}, {2, 3}, {3, 5}, {5, 6}}},
        NormalizerCase{"replace_string", R"({"type":"Replace","pattern":{"String":"  "},"content":" "})", "a  b  ", "a b ",
                       {{0, 1}, {1, 3}, {3, 4}, {4, 6}}},
        NormalizerCase{"replace_regex_to_nothing", R"({"type":"Replace","pattern":{"Regex":"\\s+"},"content":""})",
                       "a \t\xC3\xA9", "a\xC3\xA9", {{0, 1}, {3, 5}}},
        NormalizerCase{"prepend", R"({"type":"Prepend","prepend":"\u2581"})", "ab", "\xE2\x96\x81" "ab",
                       {{0, 1}, {0, 1}, {1, 2}}},
        // Control characters go, white space becomes a space, CJK ideographs get spaces around,
        // accents go and letters are lower-cased.
        NormalizerCase{"bert_defaults", R"({"type":"BertNormalizer"})", std::string("H\xC3\xA9\0\t\xE4\xB8\xAD", 8),
                       "he  \xE4\xB8\xAD ", {{0, 1}, {1, 3}, {4, 5}, {5, 8}, {5, 8}, {5, 8}}},
        NormalizerCase{"bert_keeps_case_and_accents",
                       R"({"type":"BertNormalizer","lowercase":false,"handle_chinese_chars":false})", "\xC3\x89\xE4\xB8\xAD",
                       "\xC3\x89\xE4\xB8\xAD", {{0, 2}, {2, 5}}},
        NormalizerCase{"sequence_in_order",
                       R"({"type":"Sequence","normalizers":[{"type":"Lowercase"},{"type":"Replace","pattern":{"String":"a"},"content":"xy"}]})",
                       "A", "xy", {{0, 1}, {0, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct PreTokenizerCase {
  const char* name;
  std::string json;
  std::string input;
  // The ranges refer to the input, so they can be shorter than the piece's text.
  std::vector<std::tuple<std::string, std::size_t, std::size_t>> pieces;  // text, original start, end
};

class PreTokenizerTable : public ::testing::TestWithParam<PreTokenizerCase> {};

TEST_P(PreTokenizerTable, SplitsIntoPiecesWithOriginalOffsets) {
  const auto& c = GetParam();
  auto p = build_pre_tokenizer(parse_component(c.json));
  ASSERT_TRUE(p.ok()) << p.error();
  auto out = p.value()({aligned_from_original(c.input, 0)});
  ASSERT_TRUE(out.ok()) << out.error();
  std::vector<std::tuple<std::string, std::size_t, std::size_t>> got;
  for (const auto& piece : out.value()) {
    // The whole piece, from 0 to its size, is mapped back to one range of the input.
    Span s = piece.original(0, piece.size());
    got.emplace_back(piece.text, s.start, s.end);
  }
  EXPECT_EQ(got, c.pieces);
}

// Two bytes in UTF-8 for one space of input. In byte_level_prefix_space the added first space has
// no source and Hello keeps {0, 5}; of the two spaces at 5 and 6, the first stands alone and the
// second goes with world, {6, 12}.
const std::string kG = "\xC4\xA0";      // the byte-level form of a space
// Three bytes in UTF-8 for one space: kMeta + "friend" covers {3, 10}, the space and six letters.
// A prepended one adds nothing to the range, as in {0, 3} for Hey.
const std::string kMeta = "\xE2\x96\x81";  // the default Metaspace replacement

// On a,,b the Punctuation behaviours differ: Removed leaves 2 pieces, Isolated 4, either merging
// one 3, and Contiguous keeps both commas as one piece. split_regex_lookahead matches only the
// space at byte 3, before the digit, so "a b" stays whole; its raw string has the delimiter J
// because the JSON holds a closing parenthesis followed by a quote, which would end a plain one.
// With invert set, what lies between the matches is removed, so ab12cd3 leaves 12 and 3.
INSTANTIATE_TEST_SUITE_P(
    PreTokenizers, PreTokenizerTable,
    ::testing::Values(
        PreTokenizerCase{"whitespace_words_and_symbols", R"({"type":"Whitespace"})", "Hey, friend! \xF0\x9F\x91\x8Bok",
                         {{"Hey", 0, 3}, {",", 3, 4}, {"friend", 5, 11}, {"!", 11, 12}, {"\xF0\x9F\x91\x8B", 13, 17}, {"ok", 17, 19}}},
        PreTokenizerCase{"whitespace_split", R"({"type":"WhitespaceSplit"})", "a,  b\t\xC3\xA9\n",
                         {{"a,", 0, 2}, {"b", 4, 5}, {"\xC3\xA9", 6, 8}}},
        PreTokenizerCase{"byte_level_prefix_space", R"({"type":"ByteLevel"})", "Hello  world",
                         {{kG + "Hello", 0, 5}, {kG, 5, 6}, {kG + "world", 6, 12}}},
        // Each byte of a multi-byte character becomes one character of its own.
        PreTokenizerCase{"byte_level_multibyte", R"({"type":"ByteLevel"})", "\xC3\xA9", {{kG + "\xC3\x83\xC2\xA9", 0, 2}}},
        PreTokenizerCase{"byte_level_contractions_and_space_runs",
                         R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":true})", "I'm  ok42\n",
                         {{"I", 0, 1}, {"'m", 1, 3}, {kG, 3, 4}, {kG + "ok", 4, 7}, {"42", 7, 9}, {"\xC4\x8A", 9, 10}}},
        PreTokenizerCase{"byte_level_without_regex", R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":false})",
                         "a b", {{"a" + kG + "b", 0, 3}}},
        PreTokenizerCase{"metaspace_always", R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always"})",
                         "Hey friend", {{kMeta + "Hey", 0, 3}, {kMeta + "friend", 3, 10}}},
        PreTokenizerCase{"metaspace_never", R"({"type":"Metaspace","prepend_scheme":"never"})", "Hey friend",
                         {{"Hey", 0, 3}, {kMeta + "friend", 3, 10}}},
        PreTokenizerCase{"metaspace_legacy_prefix_flag_unsplit", R"({"type":"Metaspace","add_prefix_space":true,"split":false})",
                         "a b", {{kMeta + "a" + kMeta + "b", 0, 3}}},
        PreTokenizerCase{"bert", R"({"type":"BertPreTokenizer"})", "Hi,there!  x",
                         {{"Hi", 0, 2}, {",", 2, 3}, {"there", 3, 8}, {"!", 8, 9}, {"x", 11, 12}}},
        PreTokenizerCase{"punctuation_removed", R"({"type":"Punctuation","behavior":"Removed"})", "a,,b",
                         {{"a", 0, 1}, {"b", 3, 4}}},
        PreTokenizerCase{"punctuation_isolated_default", R"({"type":"Punctuation"})", "a,,b",
                         {{"a", 0, 1}, {",", 1, 2}, {",", 2, 3}, {"b", 3, 4}}},
        PreTokenizerCase{"punctuation_merged_with_previous", R"({"type":"Punctuation","behavior":"MergedWithPrevious"})", "a,,b",
                         {{"a,", 0, 2}, {",", 2, 3}, {"b", 3, 4}}},
        PreTokenizerCase{"punctuation_merged_with_next", R"({"type":"Punctuation","behavior":"MergedWithNext"})", "a,,b",
                         {{"a", 0, 1}, {",", 1, 2}, {",b", 2, 4}}},
        PreTokenizerCase{"punctuation_contiguous", R"({"type":"Punctuation","behavior":"Contiguous"})", "a,,b\xE3\x80\x82",
                         {{"a", 0, 1}, {",,", 1, 3}, {"b", 3, 4}, {"\xE3\x80\x82", 4, 7}}},
        PreTokenizerCase{"digits_individual", R"({"type":"Digits","individual_digits":true})", "a12b",
                         {{"a", 0, 1}, {"1", 1, 2}, {"2", 2, 3}, {"b", 3, 4}}},
        PreTokenizerCase{"digits_together", R"({"type":"Digits","individual_digits":false})", "a12b3",
                         {{"a", 0, 1}, {"12", 1, 3}, {"b", 3, 4}, {"3", 4, 5}}},
        // A look-ahead: only the white space before a digit is a match.
        PreTokenizerCase{"split_regex_lookahead", R"J({"type":"Split","pattern":{"Regex":"\\s+(?=\\d)"},"behavior":"Removed","invert":false})J",
                         "a b 1", {{"a b", 0, 3}, {"1", 4, 5}}},
        PreTokenizerCase{"split_string_isolated", R"({"type":"Split","pattern":{"String":"--"},"behavior":"Isolated","invert":false})",
                         "a--b", {{"a", 0, 1}, {"--", 1, 3}, {"b", 3, 4}}},
        PreTokenizerCase{"split_inverted_keeps_matches", R"({"type":"Split","pattern":{"Regex":"\\d+"},"behavior":"Removed","invert":true})",
                         "ab12cd3", {{"12", 2, 4}, {"3", 6, 7}}},
        PreTokenizerCase{"sequence_in_order",
                         R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Digits","individual_digits":true}]})",
                         "ab12 c", {{"ab", 0, 2}, {"1", 2, 3}, {"2", 3, 4}, {"c", 5, 6}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MetaspaceFirst, PrependsOnlyToThePieceAtTheStartOfTheText) {
  auto p = build_pre_tokenizer(parse_component(R"({"type":"Metaspace","prepend_scheme":"first"})"));
  ASSERT_TRUE(p.ok()) << p.error();
  // The second argument is where the piece starts in the original text: cd starts at 4, not at the
  // start of the text, so only ab may get the mark.
  auto out = p.value()({aligned_from_original("ab", 0), aligned_from_original("cd", 4)});
  ASSERT_TRUE(out.ok()) << out.error();
  // Checked with ASSERT because the lines below index both pieces.
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].text, kMeta + "ab");
  EXPECT_EQ((*out)[1].text, "cd");
}

// The ASCII shortcut must agree with Unicode's White_Space everywhere, the separators 0x1C to 0x1F
// (white space to some libraries, not to Unicode) included; beyond ASCII the property decides.
TEST(WhiteSpace, AgreesWithTheUnicodePropertyOnAsciiAndBeyond) {
  // The range stops before U+3100 and so takes in U+3000, the ideographic space. EXPECT lets the
  // loop go on and report every code point that differs, by its number.
  for (char32_t c = 0; c < 0x3100; ++c)
    EXPECT_EQ(is_white_space(c), u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0)
        << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace tova::tokenizer::detail
