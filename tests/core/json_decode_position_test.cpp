// Decoding failures told with the line and column of what failed (decode_located).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/json_record.h"

namespace tova::json {
namespace {

// size holds at most 255, so the 256 and 300 in the cases below are integers of the right kind but
// out of range.
struct Item {
  std::uint8_t size = 0;
  std::vector<std::string> tags;
};

// The Tag argument carries no data and just selects the overload for the type. The description is
// built on the first call and the same object is returned from then on.
const Record<Item>& describe(Tag<Item>) {
  static const auto& r = describe_record<Item>("Item", [](auto& r) {
    r.field("size", &Item::size).required();
    r.field("tags", &Item::tags);
    r.unknown_keys(UnknownKeys::Refuse);
  });
  return r;
}

struct Whole {
  bool on = false;
  std::vector<Item> parts;
  std::map<std::string, Item> named;
  std::string note;
};

const Record<Whole>& describe(Tag<Whole>) {
  static const auto& r = describe_record<Whole>("Whole", [](auto& r) {
    r.field("on", &Whole::on).required();
    r.field("parts", &Whole::parts);
    r.field("named", &Whole::named);
    r.field("note", &Whole::note);
    r.unknown_keys(UnknownKeys::Refuse);
    // An array must then give a value for each of the four fields, including those that are not
    // required. That is why three elements fail with a length error below.
    r.whole_array();
  });
  return r;
}

struct PlaceCase {
  const char* name;
  std::string text;
  std::string expected;  // ParseError::to_string()
};

TEST(DecodeLocatedTest, AFailureIsPlacedAtWhatFailed) {
  // Lines and columns start at 1, and the column is that of the last character read. In the first
  // case the second line has two spaces and then "odd" in columns 3 to 7, so the place is column
  // 7. In the last case the tab counts as one column, which puts the 5 at column 9.
  const std::vector<PlaceCase> cases = {
      {"unknown key: just after it", "{\"on\":true,\n  \"odd\":1}", "unknown field `odd`, expected one of `on`, `parts`, `named`, `note` at line 2 column 7"},
      {"repeated key: its second place", "{\"on\":true,\"note\":\"a\",\n\"note\":\"b\"}", "duplicate field `note` at line 2 column 6"},
      {"wrong value: after the value", "{\"note\":\"x\",\n \"on\": \"yes\"\n}", "invalid type: string \"yes\", expected a boolean at line 2 column 12"},
      {"missing key: the closing brace", "{\n  \"note\": \"x\"\n}", "missing field `on` at line 3 column 1"},
      {"inside a list of records", "{\"on\":true,\"parts\":[{\"size\":1},\n {\"size\":1,\"x\":2}]}", "unknown field `x`, expected `size` or `tags` at line 2 column 14"},
      {"inside a map of records", "{\"on\":true,\"named\":{\"a\":{\"size\":1},\n\"b\":{\"size\":256}}}", "invalid value: integer `256`, expected u8 at line 2 column 15"},
      {"a list element of the wrong type: after the list", "{\"on\":true,\"parts\":[{\"size\":1,\"tags\":[\"a\",\n 7]}]}", "invalid type: integer `7`, expected a string at line 2 column 3"},
      {"positional: the element", "[true,\n [[300]]]", "invalid value: integer `300`, expected u8 at line 2 column 6"},
      {"positional: too short, the closing bracket", "[true, [],\n {}\n]", "invalid length 3, expected struct Whole with 4 elements at line 3 column 1"},
      {"the root of another kind: after it", "\n  \"text\"", "invalid type: string \"text\", expected struct Whole at line 2 column 8"},
      {"a repeat of a key the map takes later: its value", "{\"on\":true,\"named\":{\"a\":{\"size\":1},\"a\":{\"size\":1,\n\"q\":0}}}", "unknown field `q`, expected `size` or `tags` at line 2 column 3"},
      {"spaces and strings with brackets before it", "{ \"note\" : \"}]\\\"{\" ,\n\t\"on\" : 5 }", "invalid type: integer `5`, expected a boolean at line 2 column 9"},
  };
  for (const auto& c : cases) {
    auto r = decode_located<Whole>(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    // The text itself is valid JSON in these cases; the failure comes from matching it to the
    // record, and this flag tells that apart from a syntax error.
    EXPECT_TRUE(r.error().is_value_error()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.expected) << c.name;
  }
}

// A syntax error must come through with the same text and place that parse gives, and without
// being marked as a value error.
TEST(DecodeLocatedTest, SyntaxErrorsAndSuccessesPassThrough) {
  auto bad = decode_located<Whole>("{\"on\":tru}");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().is_value_error());
  EXPECT_EQ(bad.error().to_string(), parse("{\"on\":tru}").error().to_string());

  auto good = decode_located<Whole>("{\"on\":true,\"parts\":[{\"size\":3,\"tags\":[\"t\"]}]}");
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(good->on);
  ASSERT_EQ(good->parts.size(), 1u);
  EXPECT_EQ(good->parts[0].size, 3);

  // A plain decode on the same thread afterwards notes nothing and fails as before.
  EXPECT_EQ(decode_text<Whole>("{}").error(), "missing field `on`");
}

}  // namespace
}  // namespace tova::json
