#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "tokenizer/tokenizer.h"

namespace tova::tokenizer {
namespace {

using Offsets = std::vector<std::pair<std::size_t, std::size_t>>;

Tokenizer load_ok(const std::string& json) {
  auto t = load_tokenizer(json);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
  if (!t.ok()) std::abort();
  return std::move(t).value();
}

std::string with_model(const std::string& model, const std::string& rest = "") {
  return R"({"version":"1.0","truncation":{"max_length":4},"padding":{"length":9},)" + rest + R"("model":)" + model + "}";
}

struct EncodeCase {
  const char* name;
  std::string json;
  std::string text;
  std::vector<std::uint32_t> ids;
  Offsets offsets;
};

class EncodeTable : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTable, GivesIdsAndByteOffsetsIntoTheText) {
  const auto& c = GetParam();
  Tokenizer t = load_ok(c.json);
  auto e = t.encode(c.text);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->ids, c.ids);
  EXPECT_EQ(e->offsets, c.offsets);
}

const std::string kWordLevel = with_model(
    R"({"type":"WordLevel","vocab":{"<s>":0,"<unk>":1,"</s>":2,"h\u00e9llo":3,"\ud83d\udc4b":4,"w\u00f6rld":5,"fix":6,"i\u0307stanbul":7},"unk_token":"<unk>"})",
    R"("pre_tokenizer":{"type":"WhitespaceSplit"},)");

const std::string kNfkcWordLevel = with_model(
    R"({"type":"WordLevel","vocab":{"<unk>":0,"fix":1,"a":2},"unk_token":"<unk>"})",
    R"("normalizer":{"type":"NFKC"},"pre_tokenizer":{"type":"Whitespace"},)");

const std::string kLowerWordLevel = with_model(
    R"({"type":"WordLevel","vocab":{"<unk>":0,"i\u0307stanbul":1},"unk_token":"<unk>"})",
    R"("normalizer":{"type":"Lowercase"},"pre_tokenizer":{"type":"WhitespaceSplit"},)");

const std::string kWordPiece = with_model(
    R"({"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##","max_input_chars_per_word":10,
        "vocab":{"[UNK]":0,"un":1,"##aff":2,"##able":3,"\u00e9":4,"##\u00e9":5,"hello":6,",":7}})",
    R"("normalizer":{"type":"BertNormalizer","lowercase":true,"strip_accents":false},"pre_tokenizer":{"type":"BertPreTokenizer"},)");

// Byte-level BPE: merges given in both forms; "Ġh i" must use the continuation of a space.
const std::string kByteBpe = with_model(
    R"({"type":"BPE","dropout":null,"unk_token":null,"byte_fallback":false,
        "vocab":{"h":0,"i":1,"\u0120":2,"hi":3,"\u0120h":4,"\u0120hi":5,"\u00c3":6,"\u00a9":7,"\u00c3\u00a9":8,
                 "\u00f0":9,"\u0141":10,"\u0133":11,"\u012d":12,"\u00f0\u0141":13},
        "merges":[["\u0120","h"],"\u0120h i","h i","\u00c3 \u00a9","\u00f0 \u0141"]})",
    R"("pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":true},
       "decoder":{"type":"ByteLevel"},"post_processor":{"type":"ByteLevel","trim_offsets":true},)");

std::string rank_bpe(const std::string& merges) {
  return with_model(R"({"type":"BPE","vocab":{"a":0,"b":1,"c":2,"ab":3,"bc":4},"merges":)" + merges + "}");
}

const std::string kAffixBpe = with_model(
    R"({"type":"BPE","continuing_subword_prefix":"##","end_of_word_suffix":"</w>",
        "vocab":{"a":0,"##b":1,"##c</w>":2,"ab":3,"abc</w>":4,"a</w>":5},
        "merges":["a ##b","ab ##c</w>"]})",
    R"("pre_tokenizer":{"type":"WhitespaceSplit"},)");

std::string ignore_merges_bpe(bool ignore) {
  return with_model(std::string(R"({"type":"BPE","ignore_merges":)") + (ignore ? "true" : "false") +
                    R"(,"vocab":{"a":0,"b":1,"c":2,"abc":3},"merges":[]})");
}

// The waving hand's four bytes are in the vocabulary as byte tokens; "ü" is not, nor are its bytes.
const std::string kFallbackBpe = with_model(
    R"({"type":"BPE","byte_fallback":true,"fuse_unk":true,"unk_token":"<unk>",
        "vocab":{"<unk>":0,"a":1,"<0xF0>":2,"<0x9F>":3,"<0x91>":4,"<0x8B>":5},"merges":[]})");

const std::string kUnigram = with_model(
    R"({"type":"Unigram","unk_id":0,"byte_fallback":false,
        "vocab":[["<unk>",0.0],["\u2581",-2.0],["a",-3.0],["b",-3.0],["ab",-2.5],["\u2581ab",-1.0],["\u2581a",-4.0],["ba",-9.0]]})",
    R"("pre_tokenizer":{"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always","split":true},)");

const std::string kFallbackUnigram = with_model(
    R"({"type":"Unigram","unk_id":0,"byte_fallback":true,
        "vocab":[["<unk>",0.0],["a",-1.0],["<0xC3>",-5.0],["<0xA9>",-5.0]]})");

INSTANTIATE_TEST_SUITE_P(
    Models, EncodeTable,
    ::testing::Values(
        EncodeCase{"word_level_multibyte_and_emoji", kWordLevel, "h\xC3\xA9llo \xF0\x9F\x91\x8B  w\xC3\xB6rld", {3, 4, 5},
                   {{0, 6}, {7, 11}, {13, 19}}},
        EncodeCase{"word_level_unknown", kWordLevel, " nope\n", {1}, {{1, 5}}},
        EncodeCase{"word_level_empty_text", kWordLevel, "", {}, {}},
        EncodeCase{"nfkc_ligature_maps_back", kNfkcWordLevel, "a \xEF\xAC\x81x", {2, 1}, {{0, 1}, {2, 6}}},
        EncodeCase{"lowercase_dotted_capital_i", kLowerWordLevel, " \xC4\xB0STANBUL", {1}, {{1, 10}}},
        EncodeCase{"word_piece_pieces", kWordPiece, "Unaffable, \xC3\x89\xC3\xA9", {1, 2, 3, 7, 4, 5},
                   {{0, 2}, {2, 5}, {5, 9}, {9, 10}, {11, 13}, {13, 15}}},
        EncodeCase{"word_piece_unknown_whole_word", kWordPiece, "unx hello", {0, 6}, {{0, 3}, {4, 9}}},
        EncodeCase{"word_piece_too_long", kWordPiece, "unaffableun", {0}, {{0, 11}}},
        EncodeCase{"byte_level_bpe", kByteBpe, "hi hi \xC3\xA9", {3, 5, 2, 8}, {{0, 2}, {2, 5}, {5, 6}, {6, 8}}},
        // Tokens holding part of a character's bytes carry the whole character's range.
        EncodeCase{"byte_level_bpe_splits_an_emoji", kByteBpe, "hi \xF0\x9F\x91\x8B", {3, 2, 13, 11, 12},
                   {{0, 2}, {2, 3}, {3, 7}, {3, 7}, {3, 7}}},
        EncodeCase{"bpe_lowest_rank_first", rank_bpe(R"(["b c","a b"])"), "abc", {0, 4}, {{0, 1}, {1, 3}}},
        EncodeCase{"bpe_lowest_rank_first_other_order", rank_bpe(R"([["a","b"],["b","c"]])"), "abc", {3, 2}, {{0, 2}, {2, 3}}},
        EncodeCase{"bpe_prefix_and_suffix", kAffixBpe, "abc a", {4, 5}, {{0, 3}, {4, 5}}},
        EncodeCase{"bpe_ignore_merges_takes_whole_word", ignore_merges_bpe(true), "abc", {3}, {{0, 3}}},
        EncodeCase{"bpe_merges_needed_without_ignore", ignore_merges_bpe(false), "abc", {0, 1, 2}, {{0, 1}, {1, 2}, {2, 3}}},
        // Byte tokens carry the whole character's range; two unknown characters fuse into one.
        EncodeCase{"bpe_byte_fallback", kFallbackBpe, "a\xF0\x9F\x91\x8B\xC3\xBC\xC3\xBC", {1, 2, 3, 4, 5, 0},
                   {{0, 1}, {1, 5}, {1, 5}, {1, 5}, {1, 5}, {5, 9}}},
        EncodeCase{"unigram_best_path", kUnigram, "ab aba", {5, 5, 2}, {{0, 2}, {2, 5}, {5, 6}}},
        EncodeCase{"unigram_unknown_fused", kUnigram, "abxy", {5, 0}, {{0, 2}, {2, 4}}},
        EncodeCase{"unigram_byte_fallback", kFallbackUnigram, "a\xC3\xA9z", {1, 2, 3, 0}, {{0, 1}, {1, 3}, {1, 3}, {3, 4}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Added tokens: "<mask>" takes the white space on its left, "[X]" on its right; "ab" only as a
// word of its own; "Wow" is matched after lower-casing, "<s>" on the text as given.
const std::string kAdded = with_model(
    R"({"type":"WordLevel","vocab":{"<s>":0,"<unk>":1,"</s>":2,"hello":3,"world":4},"unk_token":"<unk>"})",
    R"("normalizer":{"type":"Lowercase"},"pre_tokenizer":{"type":"WhitespaceSplit"},
       "added_tokens":[
         {"id":0,"content":"<s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
         {"id":2,"content":"</s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
         {"id":5,"content":"<mask>","single_word":false,"lstrip":true,"rstrip":false,"normalized":false,"special":true},
         {"id":6,"content":"[X]","single_word":false,"lstrip":false,"rstrip":true,"normalized":false,"special":false},
         {"id":7,"content":"ab","single_word":true,"lstrip":false,"rstrip":false,"normalized":false,"special":false},
         {"id":8,"content":"wow","single_word":false,"lstrip":false,"rstrip":false,"normalized":true,"special":false},
         {"id":9,"content":"wowza","single_word":false,"lstrip":false,"rstrip":false,"normalized":true,"special":false}],)");

INSTANTIATE_TEST_SUITE_P(
    AddedTokens, EncodeTable,
    ::testing::Values(
        EncodeCase{"special_inside_a_word", kAdded, "hello<s>world</s>", {3, 0, 4, 2}, {{0, 5}, {5, 8}, {8, 13}, {13, 17}}},
        EncodeCase{"lstrip_takes_left_space", kAdded, "hello  <mask> world", {3, 5, 4}, {{0, 5}, {5, 13}, {14, 19}}},
        EncodeCase{"rstrip_takes_right_space", kAdded, "[X] \t hello", {6, 3}, {{0, 6}, {6, 11}}},
        EncodeCase{"single_word_alone", kAdded, "ab hello", {7, 3}, {{0, 2}, {3, 8}}},
        EncodeCase{"single_word_inside_a_word_is_text", kAdded, "xab", {1}, {{0, 3}}},
        EncodeCase{"normalized_token_matched_after_lowercase", kAdded, "\xC3\x89 WOWZA wow", {1, 9, 8}, {{0, 2}, {3, 8}, {9, 12}}},
        EncodeCase{"unnormalized_token_needs_exact_text", kAdded, "x<S>y", {1}, {{0, 5}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Vocabulary, CountsAddedTokensOutsideTheVocabularyOnceAndLooksThemUp) {
  Tokenizer t = load_ok(kAdded);
  // Five in the vocabulary; "<s>" and "</s>" are in it already; five more are not.
  EXPECT_EQ(t.vocab_size_with_added(), 10u);
  EXPECT_EQ(t.token_to_id("<s>"), 0u);
  EXPECT_EQ(t.token_to_id("</s>"), 2u);
  EXPECT_EQ(t.token_to_id("world"), 4u);
  EXPECT_EQ(t.token_to_id("<mask>"), 5u);
  EXPECT_EQ(t.token_to_id("nope"), std::nullopt);
}

TEST(Encoding, RefusesTextTheModelCannotRepresent) {
  Tokenizer no_unknown = load_ok(with_model(R"({"type":"WordLevel","vocab":{"a":0}})", R"("pre_tokenizer":{"type":"Whitespace"},)"));
  EXPECT_TRUE(no_unknown.encode("a a").ok());
  auto e = no_unknown.encode("a b");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().find("no unknown token"), std::string::npos) << e.error();

  Tokenizer t = load_ok(kWordLevel);
  for (std::string bad : {std::string("\xC3"), std::string("a\xFF"), std::string("\xED\xA0\x80"), std::string("\xC0\xAF")}) {
    auto r = t.encode(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the text is not valid UTF-8");
  }
}

struct BadFileCase {
  const char* name;
  std::string json;
  std::string error_part;
};

class BadFileTable : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(BadFileTable, FailsLoadingWithAClearError) {
  const auto& c = GetParam();
  auto t = load_tokenizer(c.json);
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().find(c.error_part), std::string::npos) << t.error();
}

const std::string kTinyModel = R"({"type":"WordLevel","vocab":{"a":0}})";

INSTANTIATE_TEST_SUITE_P(
    Loading, BadFileTable,
    ::testing::Values(
        BadFileCase{"not_json", "{\"model\":", "not valid JSON"},
        BadFileCase{"not_an_object", "[]", "must hold a JSON object"},
        BadFileCase{"no_model", R"({"normalizer":null})", "no `model`"},
        BadFileCase{"unknown_model", with_model(R"({"type":"CharLevel","vocab":{}})"), "unsupported model type `CharLevel`"},
        BadFileCase{"model_without_type", with_model(R"({"vocab":{}})"), "model has no `type`"},
        BadFileCase{"unknown_normalizer", with_model(kTinyModel, R"("normalizer":{"type":"Precompiled"},)"),
                    "unsupported normalizer type `Precompiled`"},
        BadFileCase{"unknown_normalizer_in_sequence",
                    with_model(kTinyModel, R"("normalizer":{"type":"Sequence","normalizers":[{"type":"NFC"},{"type":"Nmt"}]},)"),
                    "unsupported normalizer type `Nmt`"},
        BadFileCase{"unknown_pre_tokenizer", with_model(kTinyModel, R"("pre_tokenizer":{"type":"CharDelimiterSplit"},)"),
                    "unsupported pre_tokenizer type `CharDelimiterSplit`"},
        BadFileCase{"unknown_pre_tokenizer_in_sequence",
                    with_model(kTinyModel, R"("pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"UnicodeScripts"}]},)"),
                    "unsupported pre_tokenizer type `UnicodeScripts`"},
        BadFileCase{"unknown_post_processor", with_model(kTinyModel, R"("post_processor":{"type":"Mystery"},)"),
                    "unsupported post_processor type `Mystery`"},
        BadFileCase{"bad_split_behavior",
                    with_model(kTinyModel, R"("pre_tokenizer":{"type":"Split","pattern":{"String":" "},"behavior":"Sideways","invert":false},)"),
                    "unknown split behavior `Sideways`"},
        BadFileCase{"bad_regex", with_model(kTinyModel, R"("normalizer":{"type":"Replace","pattern":{"Regex":"(a"},"content":""},)"),
                    "invalid regular expression"},
        BadFileCase{"unknown_token_missing", with_model(R"({"type":"WordLevel","vocab":{"a":0},"unk_token":"<unk>"})"),
                    "unknown token `<unk>` is not in the vocabulary"},
        BadFileCase{"merge_of_missing_token", with_model(R"({"type":"BPE","vocab":{"a":0,"ab":1},"merges":["a b"]})"),
                    "missing from the vocabulary"},
        BadFileCase{"merge_making_missing_token", with_model(R"({"type":"BPE","vocab":{"a":0,"b":1},"merges":[["a","b"]]})"),
                    "makes a token missing"},
        BadFileCase{"malformed_merge", with_model(R"({"type":"BPE","vocab":{"a":0},"merges":["a"]})"), "two tokens"},
        BadFileCase{"bpe_dropout", with_model(R"({"type":"BPE","dropout":0.1,"vocab":{"a":0},"merges":[]})"), "dropout"},
        BadFileCase{"unigram_bad_entry", with_model(R"({"type":"Unigram","vocab":[["a"]]})"), "[token, score]"},
        BadFileCase{"unigram_unk_outside", with_model(R"({"type":"Unigram","unk_id":3,"vocab":[["a",-1.0]]})"), "outside"},
        BadFileCase{"added_token_without_id",
                    with_model(kTinyModel, R"("added_tokens":[{"content":"<s>","special":true}],)"), "32-bit `id`"},
        BadFileCase{"flag_of_wrong_type",
                    with_model(kTinyModel, R"("added_tokens":[{"id":1,"content":"<s>","lstrip":"yes"}],)"), "`lstrip` must be"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Loading, AcceptsAnyDecoderAndIgnoresTruncationAndPadding) {
  // Truncation to 4 and padding to 9 would change the ids; the decoder is never used.
  Tokenizer t = load_ok(with_model(R"({"type":"WordLevel","vocab":{"a":0}})",
                                   R"("decoder":{"type":"SomethingElse"},"pre_tokenizer":{"type":"Whitespace"},)"));
  auto e = t.encode("a a a a a a");
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->ids.size(), 6u);
}

TEST(Loading, ReadsAFileAndReportsOneThatCannotBeRead) {
  testing::ScratchDir dir;
  auto path = dir.path() / "tokenizer.json";
  std::ofstream(path) << kWordLevel;
  auto t = load_tokenizer_file(path);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->token_to_id("fix"), 6u);

  auto missing = load_tokenizer_file(dir.path() / "absent.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("cannot be read"), std::string::npos) << missing.error();
  auto folder = load_tokenizer_file(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().find("not a regular file"), std::string::npos) << folder.error();
}

}  // namespace
}  // namespace tova::tokenizer
