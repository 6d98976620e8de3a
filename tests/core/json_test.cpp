#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"

using namespace tova;
using json::Value;

namespace {

std::string parse_error(std::string_view text, json::ParseOptions o = {}) {
  auto r = json::parse(text, o);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error().to_string();
}

}  // namespace

TEST(JsonParse, KeepsMemberOrderAndNumberKinds) {
  auto r = json::parse(R"({"b":1,"a":-2,"c":2.5,"d":18446744073709551615,"e":[true,null,"x"]})");
  ASSERT_TRUE(r.ok());
  const auto& o = r->as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c", "d", "e"}));
  EXPECT_TRUE(o.find("b")->is_uint());
  EXPECT_TRUE(o.find("a")->is_neg_int());
  EXPECT_EQ(o.find("a")->as_neg_int(), -2);
  EXPECT_TRUE(o.find("c")->is_float());
  EXPECT_EQ(o.find("d")->as_uint(), 18446744073709551615ull);
}

TEST(JsonParse, RepeatedKeysLaterWinsAtFirstPositionOrRefused) {
  auto r = json::parse(R"({"a":1,"b":2,"a":{"x":3}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::to_compact(*r), R"({"a":{"x":3},"b":2})");
  auto refused = json::parse(R"({"a":1,"a":2})", {json::DuplicateKeys::Refuse});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "duplicate field `a`");
  EXPECT_TRUE(refused.error().is_value_error());
  // Nested duplicates are found too.
  EXPECT_FALSE(json::parse(R"([{"k":1,"k":1}])", {json::DuplicateKeys::Refuse}).ok());

  // A large object (the parser indexes its keys) finds repeats on both sides of the point where
  // the index is built.
  std::string large = "{";
  for (int i = 0; i < 200; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  for (int repeat : {3, 150}) {
    std::string text = large + "\"k" + std::to_string(repeat) + "\":-1}";
    auto kept = json::parse(text);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->as_object().size(), 200u);
    EXPECT_EQ(kept->as_object().members()[static_cast<std::size_t>(repeat)].second.as_neg_int(), -1);
    auto refused_large = json::parse(text, {json::DuplicateKeys::Refuse});
    ASSERT_FALSE(refused_large.ok());
    EXPECT_EQ(refused_large.error().message, "duplicate field `k" + std::to_string(repeat) + "`");
  }
}

TEST(JsonParse, ErrorPositions) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {"{\n  \"a\": 1,\n  \"b\": ", "EOF while parsing an object at line 3 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.expected) << c.text;
}

TEST(JsonParse, SyntaxVersusEofCategory) {
  auto eof = json::parse("{\"a\":");
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().category, json::ParseError::Category::Eof);
  auto syn = json::parse("{\"a\":]");
  ASSERT_FALSE(syn.ok());
  EXPECT_EQ(syn.error().category, json::ParseError::Category::Syntax);
  EXPECT_FALSE(syn.error().is_value_error());
}

TEST(JsonParse, DepthLimit) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(json::parse(deep).ok());
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(json::parse(ok).ok());
}

TEST(JsonWrite, EscapingTable) {
  std::string s = "q\" b\\ \b\t\n\f\r";
  s.push_back('\x01');
  s.push_back('\x1f');
  s += "/ \x7f é 中";
  EXPECT_EQ(json::quoted(s), "\"q\\\" b\\\\ \\b\\t\\n\\f\\r\\u0001\\u001f/ \x7f é 中\"");
}

// Plain runs are copied in words of eight bytes: every byte value, and a few sequences, written
// at every place of the first words of a plain text read as that byte or sequence written alone.
TEST(JsonWrite, EveryByteAtEveryPlaceOfAWordIsWrittenAsAlone) {
  const std::string filler = "abcdefghijklmnopqrstuvwx";
  const auto inner = [](const std::string& piece) {
    const std::string alone = json::quoted(piece);
    return alone.substr(1, alone.size() - 2);
  };
  std::vector<std::string> pieces;
  for (int b = 0; b < 256; ++b) pieces.emplace_back(1, static_cast<char>(b));
  for (const char* more : {"\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xe4\xb8", "\r\n", "\"\\"})
    pieces.emplace_back(more);
  for (const std::string& piece : pieces) {
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string text = filler.substr(0, at) + piece + filler.substr(at);
      EXPECT_EQ(json::quoted(text), "\"" + filler.substr(0, at) + inner(piece) + filler.substr(at) + "\"")
          << "piece " << json::quoted(piece) << " at " << at;
    }
  }
  // A broken sequence after the text was found to be UTF-8 up to there is still written lossily.
  for (std::size_t at = 0; at <= 17; ++at) {
    const std::string text = "\xc3\xa9" + filler.substr(0, at) + "\xff" + filler.substr(at);
    EXPECT_EQ(json::quoted(text), "\"\xc3\xa9" + filler.substr(0, at) + "\xef\xbf\xbd" + filler.substr(at) + "\"")
        << at;
  }
}

TEST(JsonWrite, TextsThatAreNotUtf8AreWrittenLossily) {
  // A file name read from disk: Latin-1 bytes, a cut sequence, a surrogate encoding.
  const std::string name = "/home/u/caf\xe9 \xe4\xb8 \xed\xa0\x80.txt \"q\"";
  const std::string written = json::quoted(name);
  EXPECT_EQ(written, "\"/home/u/caf\xef\xbf\xbd \xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.txt \\\"q\\\"\"");
  auto back = json::parse(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_string(), "/home/u/caf\ufffd \ufffd \ufffd\ufffd\ufffd.txt \"q\"");
}

TEST(JsonWrite, PrettyAndCompactForms) {
  json::Object inner{{"x", Value(1)}, {"y", Value(json::Array{})}};
  json::Object o{{"a", Value(true)},
                 {"b", Value(json::Array{Value(1), Value("s")})},
                 {"c", Value(inner)},
                 {"d", Value(json::Object{})},
                 {"e", Value(nullptr)}};
  EXPECT_EQ(json::to_compact(Value(o)),
            R"({"a":true,"b":[1,"s"],"c":{"x":1,"y":[]},"d":{},"e":null})");
  EXPECT_EQ(json::to_pretty(Value(o)),
            "{\n  \"a\": true,\n  \"b\": [\n    1,\n    \"s\"\n  ],\n  \"c\": {\n    \"x\": 1,\n"
            "    \"y\": []\n  },\n  \"d\": {},\n  \"e\": null\n}");
}

TEST(JsonWrite, FloatForms) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {{1.0, "1.0"},     {0.5, "0.5"},       {-2.25, "-2.25"},  {1e20, "1e20"},
               {1.5e-7, "1.5e-7"}, {0.0001, "0.0001"}, {123456.0, "123456.0"}, {0.1, "0.1"}};
  for (const auto& c : cases) EXPECT_EQ(json::format_float(c.d), c.text);
}

TEST(JsonRead, StandardFailureTexts) {
  auto text_of = [](auto r) { return r.ok() ? std::string("ok") : r.error(); };
  EXPECT_EQ(text_of(json::read_u32(Value(50.0))),
            "invalid type: floating point `50.0`, expected u32");
  EXPECT_EQ(text_of(json::read_u32(Value(300.0))),
            "invalid type: floating point `300.0`, expected u32");
  EXPECT_EQ(text_of(json::read_u32(Value(-3))), "invalid value: integer `-3`, expected u32");
  EXPECT_EQ(text_of(json::read_u32(Value(4294967296ull))),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(text_of(json::read_u32(Value("50"))), "invalid type: string \"50\", expected u32");
  EXPECT_EQ(text_of(json::read_string(Value(true))),
            "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(text_of(json::read_string(Value(nullptr))), "invalid type: null, expected a string");
  EXPECT_EQ(text_of(json::read_bool(Value(json::Array{}))),
            "invalid type: sequence, expected a boolean");
  EXPECT_EQ(text_of(json::read_string_list(Value(json::Array{Value(1)}))),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(text_of(json::read_string_list(Value(nullptr))),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(json::describe_value(Value(std::string("a\"b\\\t\n\r\x01"))),
            "string \"a\\\"b\\\\\\t\\n\\r\\u{1}\"");
  EXPECT_EQ(json::describe_value(Value(1e20)), "floating point `100000000000000000000.0`");
  EXPECT_EQ(json::describe_value(Value(json::Object{})), "map");
  EXPECT_EQ(json::invalid_length(134, "fewer elements in array"),
            "invalid length 134, expected fewer elements in array");
  EXPECT_EQ(json::missing_field("format"), "missing field `format`");
  EXPECT_EQ(json::unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(json::unknown_variant("x", {"a", "b", "c"}),
            "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(JsonRoundTrip, ParseThenWriteIsStable) {
  const char* texts[] = {R"({"a":[1,-1,1.5,"x\u001fy",{"b":null}],"c":{}})", "[]", "\"\"", "0"};
  for (const char* t : texts) {
    auto r = json::parse(t);
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_EQ(json::to_compact(*r), t);
  }
}

TEST(JsonParse, ByteOrderMarkIsRefusedAndRepeatsAreReported) {
  auto bom = json::parse("\xEF\xBB\xBF{}");
  ASSERT_FALSE(bom.ok());
  EXPECT_EQ(bom.error().to_string(), "expected value at line 1 column 1");
  // Each object notes its own repeated keys and where in its text they stood.
  auto parsed = json::parse(R"({"a":1,"b":{"c":1,"c":2},"a":3})");
  ASSERT_TRUE(parsed.ok());
  const auto& top = parsed->as_object().repeats();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].key, "a");
  EXPECT_EQ(top[0].after, 2u);
  const auto& inner = parsed->get("b")->as_object().repeats();
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].key, "c");
  EXPECT_EQ(inner[0].after, 1u);
  // Where a key was repeated does not make two objects differ.
  EXPECT_EQ(*parsed, *json::parse(R"({"a":3,"b":{"c":2}})"));
}

// A raw NUL byte is never valid JSON, wherever it stands: the reader must not stop at it.
TEST(JsonParse, NulBytesAreRefusedWhereTheyStand) {
  struct Case {
    std::string text;
    const char* expected;
  } cases[] = {
      {std::string("{\"a\":1}\0garbage", 15), "trailing characters at line 1 column 8"},
      {std::string("{\"a\":1}\0", 8), "trailing characters at line 1 column 8"},
      {std::string("{\"a\":\0}", 7), "expected value at line 1 column 6"},
      {std::string("[1,\0]", 5), "expected value at line 1 column 4"},
      {std::string("\0", 1), "expected value at line 1 column 1"},
      {std::string("\"a\0b\"", 5), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.expected) << json::quoted(c.text);
}

namespace {

// Whether two parsed values are the same down to number kinds and the repeats each object noted.
bool same_parse(const Value& a, const Value& b) {
  if (!(a == b)) return false;
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.as_array().size(); ++i)
      if (!same_parse(a.as_array()[i], b.as_array()[i])) return false;
  }
  if (a.is_object()) {
    const auto& ra = a.as_object().repeats();
    const auto& rb = b.as_object().repeats();
    if (ra.size() != rb.size()) return false;
    for (std::size_t i = 0; i < ra.size(); ++i)
      if (ra[i].key != rb[i].key || ra[i].after != rb[i].after) return false;
    for (std::size_t i = 0; i < a.as_object().size(); ++i)
      if (!same_parse(a.as_object().members()[i].second, b.as_object().members()[i].second)) return false;
  }
  return true;
}

}  // namespace

// parse() reads plain texts with a fast reader of its own and leaves everything else to the full
// parser: for every text, valid or not, it must give exactly what the full parser gives.
TEST(JsonParse, FastReaderGivesWhatTheFullParserGives) {
  std::string large;
  for (int i = 0; i < 70; ++i) large += (i ? ",\"k" : "{\"k") + std::to_string(i) + "\":" + std::to_string(i);
  const std::string nested_ok = std::string(4, '[') + std::string(4, ']');
  const std::vector<std::string> texts = {
      // values of every kind, white space of every kind
      "{}", "[]", "\"\"", "0", "-0", "7", "-7", "true", "false", "null", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n ",
      R"({"day":null,"projection":"ab","kind":"paste","id":"x","files":{"a/b.md":"cd"},"pending":null})",
      // integers at and past the ends of their types, fractions and exponents
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "1.5", "-0.0", "1e3", "1E+3", "2e-1", "[1.0,2]", "1e400", "-", "01", "-01", "1.", ".5", "+1", "0x1", "1x",
      // strings: escapes, code points, UTF-8 of each length and ill-formed sequences
      R"("a\"b\\c\/d\be\ff\ng\rh\ti")", R"("\u0000\u001f\u00e9\u4e2d")", R"("\ud83d\ude00")", R"("\uD83D\uDE00")",
      R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\u12")", R"("\u12g4")", R"("\x")",
      "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"", "\"\xC0\x80\"", "\"\xC3\"", "\"\xE0\x80\x80\"", "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xF0\x9F\x98\"", "\"\x80\"", "\"\xFF\"", "\"a\tb\"", "\"a\nb\"", "\"open",
      // objects and arrays: repeats, large objects, depth, broken forms
      R"({"a":1,"a":2})", R"({"a":1,"b":{"c":1,"c":2},"a":3})", large + "}", large + ",\"k3\":-1}",
      nested_ok, std::string(130, '['), R"({"a":1,})", "[1,]", R"({"a" 1})", R"({1:2})", "[1 2]", "{", "[", "",
      "   ", "{} x", "{}}", "\xEF\xBB\xBF{}", std::string("{\"a\":1}\0", 8), std::string("[\"a\0\"]", 6),
      "nul", "tru", "[true,fals]", "{\"a\":nulll}"};
  for (const auto duplicates : {json::DuplicateKeys::LaterWins, json::DuplicateKeys::Refuse}) {
    for (const std::size_t depth : {std::size_t{128}, std::size_t{4}, std::size_t{3}, std::size_t{0}}) {
     for (const bool keep_number_text : {false, true}) {
      json::ParseOptions options;
      options.duplicates = duplicates;
      options.max_depth = depth;
      options.keep_number_text = keep_number_text;
      for (const std::string& text : texts) {
        const auto fast = json::parse(text, options);
        const auto full = json::detail::parse_in_full(text, options);
        ASSERT_EQ(fast.ok(), full.ok()) << json::quoted(text) << " depth " << depth;
        if (full.ok()) {
          EXPECT_TRUE(same_parse(*fast, *full)) << json::quoted(text);
        } else {
          EXPECT_EQ(fast.error().to_string(), full.error().to_string()) << json::quoted(text);
          EXPECT_EQ(fast.error().category, full.error().category) << json::quoted(text);
        }
      }
     }
    }
  }
}

// A message's id must come back as it was sent: with keep_number_text, every number that is not
// a 64-bit integer is written back as its own text and still reads as its nearest double.
TEST(JsonParse, KeptNumberTextsAreWrittenBackExactly) {
  const std::string digits300 = "1" + std::string(299, '7');
  struct Case {
    std::string text;
    double nearest;
    std::string plain;  // written back when the text is not kept
  };
  const std::vector<Case> cases = {
      {"18446744073709551616", 18446744073709551616.0, "1.8446744073709552e19"},
      {"-9223372036854775809", -9223372036854775809.0, "-9.223372036854776e18"},
      {digits300, std::stod(digits300), json::format_float(std::stod(digits300))},
      {"1e300", 1e300, "1e300"},
      {"1.50", 1.5, "1.5"},
      {"1E+2", 100.0, "100.0"},
      {"-0.0", -0.0, "-0.0"},
      {"0.1000000000000000000001", 0.1, "0.1"},
  };
  json::ParseOptions keep;
  keep.keep_number_text = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string message = R"({"jsonrpc":"2.0","id":)" + c.text + R"(,"n":[)" + c.text + "]}";
    auto kept = json::parse(message, keep);
    ASSERT_TRUE(kept.ok());
    const Value& id = *kept->get("id");
    ASSERT_TRUE(id.is_float());
    EXPECT_EQ(id.as_float(), c.nearest);
    ASSERT_TRUE(id.number_text());
    EXPECT_EQ(*id.number_text(), c.text);
    EXPECT_EQ(json::to_compact(*kept), message);
    EXPECT_EQ(json::to_compact(Value(json::Object{{"id", id}})), R"({"id":)" + c.text + "}");
    // A copy is the same number; the nearest double alone is another.
    EXPECT_EQ(Value(id), id);
    EXPECT_NE(id, Value(c.nearest));

    auto plain = json::parse(c.text);
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain->number_text());
    EXPECT_EQ(json::to_compact(*plain), c.plain);
  }

  // 64-bit integers keep their own kinds; out of a double's range stays refused.
  for (const std::string text : {"18446744073709551615", "-9223372036854775808", "0", "7"}) {
    auto kept = json::parse(text, keep);
    ASSERT_TRUE(kept.ok()) << text;
    EXPECT_TRUE(kept->is_integer()) << text;
    EXPECT_FALSE(kept->number_text()) << text;
  }
  EXPECT_FALSE(json::parse("1" + std::string(400, '0'), keep).ok());
}
