/*
 * Declares small records, enumerations and tagged unions, describes each through a describe
 * overload, and checks how JSON text is read into them and written back. A description is built
 * once on first use, and decoding, encoding and direct field access all work from it. Many tests
 * run a table of texts against exact error wording, so the order in which problems are found
 * matters as much as the message. Encoding is checked along two paths, straight to text and
 * through a Value tree, which must agree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json_record.h"

namespace tova::json {
namespace {

enum class Color { Red, Green, Unknown };
enum class Shape { Circle, Square };

struct Inner {
  // size has no empty state and is required, while label may be absent. The defaulted comparison
  // lets whole lists of these be checked at once.
  std::uint32_t size = 0;
  std::optional<std::string> label;
  bool operator==(const Inner&) const = default;
};

// Has a member of each common kind: text, optional, list, map, enumeration, flag, nested record,
// double and float. Nine fields are described, which is the 9 in the length errors further down.
struct Outer {
  std::string id;
  std::optional<std::uint8_t> level;
  std::vector<Inner> items;
  std::map<std::string, std::int64_t> counts;
  Color color = Color::Red;
  bool flagged = false;
  std::optional<Inner> extra;
  double ratio = 0.5;
  float weight = 0;
  bool operator==(const Outer&) const = default;
};

// A record whose missing keys keep its own defaults, with unknown keys refused and repeats taking
// the later value.
struct Loose {
  std::string name = "unnamed";
  // The defaults here differ on purpose from the values the description supplies: a missing on
  // reads as false and a missing count as 9. A result of true or 7 would mean the description had
  // been bypassed.
  bool on = true;
  std::uint32_t count = 7;
};

const Enum<Color>& describe(Tag<Color>) {
  // The last argument is the fallback: a word outside the list reads as Unknown instead of
  // failing. It covers unknown words only, not values of another kind.
  static const auto& e =
      describe_enum<Color>({{"red", Color::Red}, {"green", Color::Green}, {"unknown", Color::Unknown}},
                           EnumForm::Identifier, Color::Unknown);
  return e;
}

const Enum<Shape>& describe(Tag<Shape>) {
  // Without a fallback an unlisted word is an error. This form accepts the word itself or an
  // object with the word as its single key.
  static const auto& e = describe_enum<Shape>({{"circle", Shape::Circle}, {"square", Shape::Square}}, EnumForm::StringOrMap);
  return e;
}

const Record<Inner>& describe(Tag<Inner>) {
  static const auto& r = describe_record<Inner>("Inner", [](auto& r) {
    r.field("size", &Inner::size).required();
    // Being omitted when empty affects writing. On reading, an absent label and a null one both
    // give no value.
    r.field("label", &Inner::label).omit_empty();
  });
  return r;
}

const Record<Outer>& describe(Tag<Outer>) {
  static const auto& r = describe_record<Outer>("Outer", [](auto& r) {
    r.field("id", &Outer::id).required();
    r.field("level", &Outer::level).omit_empty();
    r.field("items", &Outer::items).omit_empty();
    r.field("counts", &Outer::counts).omit_empty();
    // color is written whatever its value, unlike its neighbours marked omit_empty. The same holds
    // for extra, which appears as null when it has no value.
    r.field("color", &Outer::color);
    r.field("flagged", &Outer::flagged).omit_empty();
    r.field("extra", &Outer::extra);
    r.field("ratio", &Outer::ratio);
    r.field("weight", &Outer::weight);
  });
  return r;
}

const Record<Loose>& describe(Tag<Loose>) {
  static const auto& r = describe_record<Loose>("Loose", [](auto& r) {
    r.field("name", &Loose::name);
    r.field("on", &Loose::on).when_missing(false);
    r.field("count", &Loose::count);
    // Three rules are set apart from the defaults that Outer uses: unknown keys fail, a repeated
    // key replaces the earlier value, and an array is refused.
    r.unknown_keys(UnknownKeys::Refuse).repeated_keys(RepeatedKeys::LaterWins).positional(false);
    // Supplies the object that decoding begins with. Fields that the text does not mention keep
    // what this sets, except where a field has its own when_missing value.
    r.start_from([] {
      Loose l;
      l.count = 9;
      return l;
    });
  });
  return r;
}

// A block of preferences that never fails on a value of another kind; arrays are not read by
// position, so they fall back too.
struct Panel {
  // Both defaults differ from the start value of right and 240, so a test can tell which of the
  // two was used.
  std::string side = "left";
  std::uint32_t width = 0;
  bool operator==(const Panel&) const = default;
};

const Record<Panel>& describe(Tag<Panel>) {
  static const auto& r = describe_record<Panel>("Panel", [](auto& r) {
    r.field("side", &Panel::side);
    r.field("width", &Panel::width);
    // With arrays refused and other values allowed, an array such as ["left",10] counts as one
    // more foreign value and yields the start value, not its own contents.
    r.positional(false).other_values(OtherValues::StartValue).start_from([] { return Panel{"right", 240}; });
  });
  return r;
}

// Success is turned into the text "<decoded>", so a single table can hold failing texts and texts
// that must pass.
std::string failure(std::string_view text) {
  auto r = decode_text<Outer>(text);
  return r.ok() ? "<decoded>" : r.error();
}

TEST(JsonRecord, DecodesKeyedAndPositionalForms) {
  // The keys stand in another order than the fields, and an unknown key with nested content is
  // skipped. level and ratio are absent, so the first stays without a value and the second keeps
  // 0.5.
  auto keyed = decode_text<Outer>(
      R"({"weight":1.25,"id":"a","items":[{"size":3},{"size":4,"label":"x"}],"counts":{"k":-2},"color":"green",)"
      R"("extra":null,"unknown":[1,{"deep":true}]})");
  ASSERT_TRUE(keyed.ok()) << keyed.error();
  EXPECT_EQ(keyed->id, "a");
  EXPECT_EQ(keyed->items, (std::vector<Inner>{{3, std::nullopt}, {4, "x"}}));
  EXPECT_EQ(keyed->counts.at("k"), -2);
  EXPECT_EQ(keyed->color, Color::Green);
  EXPECT_FALSE(keyed->extra);
  EXPECT_FALSE(keyed->level);
  EXPECT_EQ(keyed->ratio, 0.5);  // missing: the start value
  EXPECT_EQ(keyed->weight, 1.25f);

  // Values in field order; trailing fields that are not required may be left out.
  auto positional = decode_text<Outer>(R"(["b",3,[],{},"red",true])");
  // The six values fill id, level, items, counts, color and flagged in turn. extra, ratio and
  // weight are left at their start values, as none of them is required.
  ASSERT_TRUE(positional.ok()) << positional.error();
  EXPECT_EQ(positional->id, "b");
  EXPECT_EQ(positional->level, 3);
  EXPECT_TRUE(positional->flagged);
}

// A whole-array record that gained a field later: the array form keeps its old length.
struct Grown {
  // Only a and b take part in the array form, so its length stays 2 although the record has three
  // fields.
  std::uint32_t a = 0;
  std::optional<std::string> added;
  std::uint32_t b = 0;
};

const Record<Grown>& describe(Tag<Grown>) {
  static const auto& r = describe_record<Grown>("Grown", [](auto& r) {
    r.whole_array();
    r.field("a", &Grown::a).required();
    // The field is declared between the other two to show that it is skipped, not just cut off the
    // end: the second array element must land in b.
    r.field("added", &Grown::added).omit_empty().keyed_only();
    r.field("b", &Grown::b).required();
  });
  return r;
}

TEST(JsonRecord, AKeyedOnlyFieldHasNoPlaceInTheArrayForm) {
  auto positional = decode_text<Grown>("[1,2]");
  ASSERT_TRUE(positional.ok()) << positional.error();
  EXPECT_EQ(positional->a, 1u);
  EXPECT_EQ(positional->b, 2u);
  EXPECT_FALSE(positional->added);
  // Since added has no place, "x" is offered to b and fails as a number. The wrong value is
  // reached before the surplus third element, so the type error is the one reported.
  auto three = decode_text<Grown>(R"([1,"x",2])");
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error(), "invalid type: string \"x\", expected u32");
  auto longer = decode_text<Grown>("[1,2,3]");
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error(), "invalid length 3, expected fewer elements in array");
  // The expected count names 2 elements, leaving out the field that exists in object form only.
  auto shorter = decode_text<Grown>("[1]");
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error(), "invalid length 1, expected struct Grown with 2 elements");

  auto keyed = decode_text<Grown>(R"({"a":1,"added":"x","b":2})");
  ASSERT_TRUE(keyed.ok()) << keyed.error();
  EXPECT_EQ(keyed->added, "x");
  EXPECT_EQ(encode_text(*keyed), R"({"a":1,"added":"x","b":2})");
}

TEST(JsonRecord, FailureTextsFollowTheStandardWording) {
  // An integer out of range is an invalid value, as with 256 for u8, while 1.0 is an invalid type
  // because a number written with a fraction is not taken as an integer. In the last row the
  // object ends at column 10 and a space follows, so the stray x is at column 12.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({})", "missing field `id`"},
      {R"({"id":1})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"a","level":256})", "invalid value: integer `256`, expected u8"},
      {R"({"id":"a","level":1.0})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"id":"a","items":[{"label":"x"}]})", "missing field `size`"},
      {R"({"id":"a","items":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":"a","counts":[]})", "invalid type: sequence, expected a map"},
      {R"({"id":"a","color":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"id":"a","extra":{"size":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"("a")", "invalid type: string \"a\", expected struct Outer"},
      {R"([])", "invalid length 0, expected struct Outer with 9 elements"},
      {R"(["a",null,[],{},"red",false,null,1.0,2.0,"x"])", "invalid length 10, expected fewer elements in array"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"id":"a","level":null,"level":2})", "duplicate field `level`"},
      {R"({"id":"a","x":1,"x":2})", "<decoded>"},  // an unknown key may repeat
      {R"({"id":"a","ratio":"x"})", "invalid type: string \"x\", expected f64"},
      {"{\"id\":\"a\"} x", "trailing characters at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.error) << c.text;
}

// When a text has several faults, the one that comes first in the text must be reported.
// Collecting the repeats before or after all other checks would break one of these cases.
TEST(JsonRecord, RepeatFailsWhereItStoodInTheText) {
  // The refused key comes first in the text, so its error wins over the later repeat's.
  auto unknown_first = decode_text<Loose>(R"({"bogus":1,"name":"a","name":"b"})");
  ASSERT_FALSE(unknown_first.ok());
  EXPECT_EQ(unknown_first.error(), "unknown field `bogus`, expected one of `name`, `on`, `count`");
  // A repeat before a type error of a later key is reported first.
  EXPECT_EQ(failure(R"({"id":"a","id":"b","level":"x"})"), "duplicate field `id`");
  // A repeat after the last new key is still seen.
  EXPECT_EQ(failure(R"({"id":"a","items":[],"items":[]})"), "duplicate field `items`");
}

TEST(JsonRecord, RecordRulesStartValuesAndMissingKeys) {
  auto later = decode_text<Loose>(R"({"name":"a","name":"b"})");
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later->name, "b");
  // The member's default and the start object both say true; the when_missing value overrides them
  // because the key is absent.
  EXPECT_FALSE(later->on);        // when_missing
  EXPECT_EQ(later->count, 9u);    // the start value, not the type's default
  auto refused = decode_text<Loose>(R"(["a"])");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid type: sequence, expected struct Loose");
}

TEST(JsonRecord, OtherValuesReadAsTheStartValue) {
  const Panel start{"right", 240};
  // Covers text, number, null, flag, an empty array and an array that would fit the fields by
  // position. Each must give the complete start value and no failure.
  for (const char* text : {R"("left")", "7", "null", "true", "[]", R"(["left",10])"}) {
    auto r = decode_text<Panel>(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(*r, start) << text;
  }
  // An object is still read by its fields, and a wrong field still fails.
  EXPECT_EQ(decode_text<Panel>(R"({"width":10})").value(), (Panel{"right", 10}));
  // The tolerance covers the block as a whole. Once the text is an object, a field of the wrong
  // type is an error again and does not fall back to 240.
  auto wrong = decode_text<Panel>(R"({"width":"wide"})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "invalid type: string \"wide\", expected u32");
  // Without the rule the same values fail.
  EXPECT_EQ(failure("7"), "invalid type: integer `7`, expected struct Outer");
}

TEST(JsonRecord, EnumerationsByTheirForm) {
  // The same variable is reused, so the second read must really change Square back to Circle.
  Shape s = Shape::Circle;
  EXPECT_TRUE(describe(Tag<Shape>{}).read(Value("square"), s).ok());
  EXPECT_EQ(s, Shape::Square);
  EXPECT_TRUE(describe(Tag<Shape>{}).read(*parse(R"({"circle":null})"), s).ok());
  EXPECT_EQ(s, Shape::Circle);
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"("Square")", "unknown variant `Square`, expected `circle` or `square`"},
      {R"(2)", "invalid type: integer `2`, expected string or map"},
      {R"({"circle":1})", "invalid type: integer `1`, expected unit"},
      {R"({"circle":null,"square":null})", "invalid value: map, expected map with a single key"},
  };
  // The texts are parsed first and given to the description as values, so the errors come from the
  // enumeration alone.
  for (const auto& c : cases) {
    auto r = describe(Tag<Shape>{}).read(*parse(c.text), s);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // A fallback takes words outside the list; other kinds still fail.
  EXPECT_EQ(decode<Color>(Value("purple")).value(), Color::Unknown);
  // null is not a word, so the fallback does not apply and the read fails.
  EXPECT_FALSE(decode<Color>(Value(nullptr)).ok());
}

TEST(JsonRecord, UnitMapFormAlsoTakesAnEmptyObject) {
  // A second description of the same type, used directly, because the describe overload for Shape
  // has the stricter map form.
  static const auto& unit_map =
      describe_enum<Shape>({{"circle", Shape::Circle}, {"square", Shape::Square}}, EnumForm::StringOrUnitMap);
  struct Case {
    const char* text;
    std::optional<Shape> read;  // none: refused
    const char* error;
  } cases[] = {
      {R"("square")", Shape::Square, ""},
      {R"({"square":null})", Shape::Square, ""},
      {R"({"square":{}})", Shape::Square, ""},
      {R"({"square":{"a":1}})", std::nullopt, "invalid type: map, expected unit"},
      {R"({"square":[]})", std::nullopt, "invalid type: sequence, expected unit"},
      {R"({"square":null,"square":null})", std::nullopt, "duplicate field `square`"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"Square":{}})", std::nullopt, "unknown variant `Square`, expected `circle` or `square`"},
  };
  for (const auto& c : cases) {
    Shape s = Shape::Circle;
    auto r = unit_map.read(*parse(c.text), s);
    // The optional both says whether the read should succeed and holds the value expected then, so
    // the error text is compared only for refused rows.
    ASSERT_EQ(r.ok(), c.read.has_value()) << c.text;
    if (c.read)
      EXPECT_EQ(s, *c.read) << c.text;
    else
      EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The plain map form keeps refusing the empty object.
  Shape s = Shape::Circle;
  EXPECT_FALSE(describe(Tag<Shape>{}).read(*parse(R"({"square":{}})"), s).ok());
}

// Starts from a nearly empty object and then fills it, so that each omission rule is seen both
// ways. The declared field order decides the output, whatever order the members were set in.
TEST(JsonRecord, EncodesInDeclaredOrderWithOmissions) {
  Outer o;
  o.id = "z";
  o.items = {{1, std::nullopt}};
  o.color = Color::Green;
  o.weight = 0.1f;
  // level, counts and flagged are empty and left out, and so is the label inside items. extra has
  // no omission rule and is written as null, and ratio appears with its default.
  const std::string expected =
      R"({"id":"z","items":[{"size":1}],"color":"green","extra":null,"ratio":0.5,"weight":0.1})";
  EXPECT_EQ(to_compact(encode(o)), expected);
  EXPECT_EQ(encode_text(o), expected);
  // A present 0 is not empty: only an optional without a value is left out, so level now appears.
  o.level = 0;
  o.flagged = true;
  // Inserted as b and then a, but std::map keeps its keys sorted, so a is written first.
  o.counts["b"] = 2;
  o.counts["a"] = -1;
  // The quote and the line break in the label must come out escaped.
  o.extra = Inner{5, "q\"\n"};
  const std::string full = encode_text(o);
  EXPECT_EQ(full, to_compact(encode(o)));
  EXPECT_EQ(full,
            R"({"id":"z","level":0,"items":[{"size":1}],"counts":{"a":-1,"b":2},"color":"green","flagged":true,)"
            R"("extra":{"size":5,"label":"q\"\n"},"ratio":0.5,"weight":0.1})");
  // Round trip.
  EXPECT_EQ(decode_text<Outer>(full).value(), o);
}

// The text is the shortest one that reads back to the same float. A whole number keeps its ".0",
// so that it is still seen as floating point, and the sign of negative zero survives.
TEST(JsonRecord, SinglePrecisionNumbersUseTheShortestText) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {12.0f, "12.0"}, {0.1f, "0.1"}, {-1.5e-7f, "-1.5e-7"}, {3.4028235e38f, "3.4028235e38"},
      {1e16f, "1e16"}, {123456.79f, "123456.79"}, {-0.0f, "-0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_float(c.value), c.text);
    EXPECT_EQ(to_compact(Value(c.value)), c.text);
  }
  // JSON has no notation for NaN or infinity, so both are written as null.
  EXPECT_EQ(to_compact(Value(std::numeric_limits<float>::quiet_NaN())), "null");
  EXPECT_EQ(to_compact(Value(-std::numeric_limits<float>::infinity())), "null");
  // The same number as a double needs more digits.
  EXPECT_EQ(to_compact(Value(static_cast<double>(0.1f))), "0.10000000149011612");
}

// A record that keeps some of its fields in a member struct, written at its own level.
struct Dimensions {
  // These members have no object of their own in the JSON; their keys stand next to those of the
  // record that holds them.
  std::uint32_t width = 0;
  std::optional<std::string> unit;
  bool locked = false;
  bool operator==(const Dimensions&) const = default;
};

struct Sheet {
  std::string id;
  Dimensions size;
  std::uint32_t pages = 1;
  bool operator==(const Sheet&) const = default;
};

const Record<Sheet>& describe(Tag<Sheet>) {
  static const auto& r = describe_record<Sheet>("Sheet", [](auto& r) {
    r.field("id", &Sheet::id).required();
    // Two member pointers lead to the value, first to the struct inside the sheet and then to the
    // member inside that struct.
    r.field("width", &Sheet::size, &Dimensions::width).required();
    r.field("unit", &Sheet::size, &Dimensions::unit)
        .omit_empty()
        .read_with([](const Value& v, std::optional<std::string>& out) -> Status<> {
          // The usual reader for an optional text runs first, so null and values of a wrong kind
          // behave as for any other field. Only then is an empty text turned into no value.
          TOVA_CHECK(Codec<std::optional<std::string>>::read(v, out));
          if (out == "") out.reset();  // an empty unit means none
          return ok_status();
        });
    // The member's own default is false, so a decoded true can come only from this rule or from
    // the text.
    r.field("locked", &Sheet::size, &Dimensions::locked).when_missing(true);
    r.field("pages", &Sheet::pages);
  });
  return r;
}

TEST(JsonRecord, FieldsOfAMemberStructSitAtTheRecordsLevel) {
  // The keys are out of field order, and locked is not given. The result is width 210, unit mm,
  // locked true and 4 pages.
  auto keyed = decode_text<Sheet>(R"({"pages":4,"width":210,"unit":"mm","id":"a"})");
  ASSERT_TRUE(keyed.ok()) << keyed.error();
  EXPECT_EQ(*keyed, (Sheet{"a", {210, "mm", true}, 4}));  // locked: its when_missing value
  EXPECT_FALSE(decode_text<Sheet>(R"({"id":"a","width":1,"unit":""})")->size.unit);  // its own reader
  // The positional form takes them in field order.
  EXPECT_EQ(decode_text<Sheet>(R"(["b",5,null,false])").value(), (Sheet{"b", {5, std::nullopt, false}, 1}));
  // The row with a nested size object shows that the struct's member name means nothing in the
  // JSON: it is skipped as an unknown key, and width is then reported missing.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"id":"a"})", "missing field `width`"},
      {R"({"id":"a","width":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","width":1,"width":2})", "duplicate field `width`"},
      {R"({"id":"a","size":{"width":1}})", "missing field `width`"},  // not an object of its own
      {R"(["a"])", "invalid length 1, expected struct Sheet with 5 elements"},
  };
  for (const auto& c : cases) {
    auto r = decode_text<Sheet>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // locked is written even when false, as it has no omission rule, whereas a unit without a value
  // disappears.
  const Sheet sheet{"z", {7, "in", false}, 2};
  EXPECT_EQ(encode_text(sheet), R"({"id":"z","width":7,"unit":"in","locked":false,"pages":2})");
  EXPECT_EQ(to_compact(encode(sheet)), encode_text(sheet));
  EXPECT_EQ(encode_text(Sheet{"z", {7, std::nullopt, true}, 2}), R"({"id":"z","width":7,"locked":true,"pages":2})");
}

// Callers that walk a description field by field (command arguments, stored pairs) reach each
// member through the field alone, a member of a member struct too.
TEST(JsonRecord, EachFieldReadsAndWritesItsOwnMember) {
  const auto& record = describe(Tag<Sheet>{});
  // The fields come in the order of their declaration: id, width, unit, locked, pages. The indexes
  // used below rely on it.
  const auto& fields = record.fields();
  ASSERT_EQ(fields.size(), 5u);
  const Sheet sheet{"a", {210, "mm", false}, 3};
  std::vector<std::string> written;
  // Each field is given the complete sheet and picks out its own member, including those that sit
  // inside size.
  for (const auto& f : fields) written.push_back(to_compact(f.write(sheet)));
  EXPECT_EQ(written, (std::vector<std::string>{"\"a\"", "210", "\"mm\"", "false", "3"}));

  // A fresh start object, with an empty id and 1 page. The two reads fill in width and unit and
  // must leave everything else as it was.
  Sheet read = record.start();
  ASSERT_TRUE(fields[1].read(Value(9), read).ok());
  ASSERT_TRUE(fields[2].read(Value("in"), read).ok());
  EXPECT_EQ(read, (Sheet{"", {9, "in", false}, 1}));
  ASSERT_TRUE(fields[2].read(Value(""), read).ok());  // through the field's own reader
  EXPECT_FALSE(read.size.unit);
  auto refused = fields[1].read(Value(-1), read);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid value: integer `-1`, expected u32");

  // on_missing can be tested like a flag: it is unset for a field with no when_missing value and
  // callable for one that has it.
  EXPECT_FALSE(fields[0].on_missing);
  ASSERT_TRUE(fields[3].on_missing);
  fields[3].on_missing(read);
  EXPECT_TRUE(read.size.locked);
  EXPECT_EQ(read.id, "");  // only the field's own member changed
}

// A count kept as text in JSON, by a codec of its own.
struct CountText {
  static Status<> read(const Value& v, std::uint32_t& out) {
    // At most nine digits are accepted, so the largest value is 999999999, which fits in 32 bits
    // and keeps the conversion from overflowing. The checks for empty text and for other
    // characters come first, because std::stoul throws on an empty text and would accept a sign or
    // leading spaces.
    if (!v.is_string() || v.as_string().empty() || v.as_string().size() > 9 ||
        v.as_string().find_first_not_of("0123456789") != std::string::npos)
      return err(invalid_type(v, "a count as text"));
    out = static_cast<std::uint32_t>(std::stoul(v.as_string()));
    return ok_status();
  }
  // Serves the path through a Value, while append below writes straight into the output text. Both
  // must give the same quoted digits.
  static Value write(std::uint32_t n) { return Value(std::to_string(n)); }
  static void append(std::string& out, std::uint32_t n) { append_quoted(out, std::to_string(n)); }
};

// Words kept as one text of words split by spaces, by a reader and a writer of the field's own.
struct Tally {
  // Neither member is stored in its natural JSON form: the number is text, and the list is one
  // text with spaces.
  std::uint32_t count = 0;
  std::vector<std::string> words;
  bool operator==(const Tally&) const = default;
};

const Record<Tally>& describe(Tag<Tally>) {
  static const auto& r = describe_record<Tally>("Tally", [](auto& r) {
    // The word template is needed because the type of r depends on the lambda's parameter; without
    // it the angle bracket would be read as a comparison.
    r.field("count", &Tally::count).template codec<CountText>();
    r.field("words", &Tally::words)
        .omit_empty()
        .read_with([](const Value& v, std::vector<std::string>& out) -> Status<> {
          std::string text;
          TOVA_CHECK(Codec<std::string>::read(v, text));
          // The target may already hold words from the start value or an earlier key, and the new
          // text must replace them.
          out.clear();
          // Cuts the text at spaces and drops empty pieces. For " a  bc" the steps are: end 0,
          // nothing; end 2, "a"; end 3, nothing; then no space is left, min turns the missing
          // position into the length 6, and "bc" is taken. The next start is 7, which ends the
          // loop.
          for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find(' ', at), text.size());
            if (end > at) out.push_back(text.substr(at, end - at));
            at = end + 1;
          }
          return ok_status();
        })
        .write_with([](const std::vector<std::string>& words) {
          std::string text;
          for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
          return Value(text);
        });
  });
  return r;
}

TEST(JsonRecord, AFieldsOwnCodecReaderAndWriterServeBothForms) {
  const Tally tally{12, {"a", "bc"}};
  // Shows the custom forms on output, the number in quotes and the words joined by one space.
  // Reading the loosely spaced text below gives the same two words, so extra spaces do not survive
  // a round trip.
  EXPECT_EQ(encode_text(tally), R"({"count":"12","words":"a bc"})");
  EXPECT_EQ(to_compact(encode(tally)), encode_text(tally));
  EXPECT_EQ(decode_text<Tally>(R"({"words":" a  bc","count":"12"})").value(), tally);
  // In the array form the field's own codec is used as well, so 7 has to be quoted. words is left
  // out at the end and stays empty.
  EXPECT_EQ(decode_text<Tally>(R"(["7"])").value(), (Tally{7, {}}));
  // Emptiness is the member's, whatever writes it.
  EXPECT_EQ(encode_text(Tally{3, {}}), R"({"count":"3"})");
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"count":12})", "invalid type: integer `12`, expected a count as text"},
      {R"({"words":["a"]})", "invalid type: sequence, expected a string"},
      {R"(["1",["a"]])", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text<Tally>(c.text).error(), c.error) << c.text;
}

// Enumerators that are not numbered from 0 on, which writing cannot look up by position.
enum class Level : std::int16_t { Low = -1, High = 1000, Mid = 3 };

const Enum<Level>& describe(Tag<Level>) {
  // The values are -1, 1000 and 3, so neither their size nor their order matches the position in
  // this list. Writing must search by value.
  static const auto& e = describe_enum<Level>({{"low", Level::Low}, {"high", Level::High}, {"mid", Level::Mid}});
  return e;
}

// An enumeration described from a word table in enumerator order.
enum class Tone : std::uint8_t { Soft, Loud, Unknown };
// The position of a word is the number of its enumerator: soft is 0, loud is 1, unknown is 2.
// Reordering either list without the other would silently swap names.
constexpr std::string_view kToneWords[] = {"soft", "loud", "unknown"};

const Enum<Tone>& describe(Tag<Tone>) {
  static const auto& e = describe_enum<Tone>(numbered_variants<Tone>(kToneWords), EnumForm::Identifier, Tone::Unknown);
  return e;
}

TEST(JsonRecord, EnumerationsWriteEveryNamedValue) {
  for (const auto& [tone, text] : {std::pair{Tone::Soft, "\"soft\""}, std::pair{Tone::Loud, "\"loud\""}}) {
    EXPECT_EQ(encode_text(tone), text);
    EXPECT_EQ(decode_text<Tone>(text).value(), tone);
  }
  // A word outside the table reads as the fallback given in the description.
  EXPECT_EQ(decode_text<Tone>("\"quiet\"").value(), Tone::Unknown);
  for (const auto& [level, text] : {std::pair{Level::Low, "\"low\""}, std::pair{Level::High, "\"high\""},
                                    std::pair{Level::Mid, "\"mid\""}}) {
    EXPECT_EQ(encode_text(level), text);
    EXPECT_EQ(to_compact(encode(level)), text);
    EXPECT_EQ(decode_text<Level>(text).value(), level);
  }
  // The enumeration has a fixed underlying type, so 4 is a valid value although no enumerator has
  // it. Its name is empty.
  EXPECT_EQ(describe(Tag<Level>{}).name(static_cast<Level>(4)), "");
  EXPECT_EQ(encode_text(Color::Unknown), "\"unknown\"");
}

// A field read under further keys; written under its first key only.
struct Agent {
  // Without a key in the text, user_agent has no value and drop stays true, so the tests set drop
  // to false to see that a further key was really read.
  std::optional<std::string> user_agent;
  bool drop = true;
  bool operator==(const Agent&) const = default;
};

const Record<Agent>& describe(Tag<Agent>) {
  static const auto& r = describe_record<Agent>("Agent", [](auto& r) {
    r.field("userAgent", &Agent::user_agent).also_key("user-agent");
    // The first key is the field's name for output and for errors; the others are accepted on
    // input only.
    r.field("dropEnabled", &Agent::drop).also_key("drop-enabled").also_key("drop_enabled");
    r.unknown_keys(UnknownKeys::Refuse);
  });
  return r;
}

// The same kind of field as in Agent, but in a record where a repeated key is no error.
struct LaterAgent {
  std::optional<std::string> user_agent;
};

const Record<LaterAgent>& describe(Tag<LaterAgent>) {
  static const auto& r = describe_record<LaterAgent>("LaterAgent", [](auto& r) {
    r.field("userAgent", &LaterAgent::user_agent).also_key("user-agent");
    r.repeated_keys(RepeatedKeys::LaterWins);
  });
  return r;
}

TEST(JsonRecord, FurtherKeysReadIntoTheSameField) {
  // Uses the further keys for both fields, the second of drop's two among them; the next lines mix
  // first and further keys.
  EXPECT_EQ(decode_text<Agent>(R"({"user-agent":"x","drop_enabled":false})").value(), (Agent{"x", false}));
  EXPECT_EQ(decode_text<Agent>(R"({"userAgent":"y","drop-enabled":false})").value(), (Agent{"y", false}));
  EXPECT_EQ(decode_text<Agent>(R"({"user-agent":null})").value(), (Agent{std::nullopt, true}));
  // Two keys of one field are a repeated key, named by the field's first key, where the second stood.
  EXPECT_EQ(decode_text<Agent>(R"({"userAgent":"a","user-agent":"b"})").error(), "duplicate field `userAgent`");
  // The second value is a number and would fail as a flag. The repeat is found before the value is
  // read, so it is the error reported.
  EXPECT_EQ(decode_text<Agent>(R"({"drop-enabled":true,"dropEnabled":1})").error(), "duplicate field `dropEnabled`");
  EXPECT_EQ(decode_text<Agent>(R"({"user-agent":"a","user-agent":"b"})").error(), "duplicate field `userAgent`");
  // The unknown-field wording lists the first keys.
  EXPECT_EQ(decode_text<Agent>(R"({"user_agent":"a"})").error(),
            "unknown field `user_agent`, expected `userAgent` or `dropEnabled`");
  EXPECT_EQ(encode_text(Agent{"z", false}), R"({"userAgent":"z","dropEnabled":false})");
  // By the rule of a record that lets the later value win, the later key wins.
  EXPECT_EQ(decode_text<LaterAgent>(R"({"userAgent":"a","user-agent":"b"})")->user_agent, "b");
  // The order in the text decides, not the rank of the keys: here the first key comes last and its
  // value stays.
  EXPECT_EQ(decode_text<LaterAgent>(R"({"user-agent":"b","userAgent":"a"})")->user_agent, "a");
}

// An internally tagged union, described in an order other than its variant's, with an alternative
// of no fields and one that refuses unknown keys.
struct Edit {
  struct Move {
    std::int32_t by;
    std::optional<std::string> note;
    bool operator==(const Move&) const = default;
  };
  struct Rename {
    std::string name;
    bool operator==(const Rename&) const = default;
  };
  struct Drop {
    bool operator==(const Drop&) const = default;
  };
  // The alternatives stand in the order Move, Rename, Drop, whereas the description below names
  // rename first. A tag must therefore be tied to its type, not to a position in the variant.
  std::variant<Move, Rename, Drop> op;
  bool operator==(const Edit&) const = default;
};

const Union<Edit>& describe(Tag<Edit>) {
  // The arguments give the name used in errors, the key that holds the tag, and the variant member
  // to fill. Each alternative then has its own tag, display name and field description.
  static const auto& u = describe_union<Edit>("Edit", "type", &Edit::op, [](auto& u) {
    u.alternative(Tag<Edit::Rename>{}, "rename", "Rename", [](auto& r) {
      r.field("name", &Edit::Rename::name).required();
      // The tag key stands in the same object as the fields. It must not count as unknown here, or
      // no rename could ever be read.
      r.unknown_keys(UnknownKeys::Refuse);
    });
    u.alternative(Tag<Edit::Move>{}, "move", "Move", [](auto& r) {
      r.field("by", &Edit::Move::by).required();
      r.field("note", &Edit::Move::note).omit_empty();
    });
    // An alternative without fields still needs its entry, since the tag alone selects it.
    u.alternative(Tag<Edit::Drop>{}, "drop", "Drop", [](auto&) {});
  });
  return u;
}

// Unions nest in records and lists like any described type.
struct Script {
  // Holds the union in a list and in an optional, to show that it nests as a plain record does.
  std::vector<Edit> edits;
  std::optional<Edit> last;
};

const Record<Script>& describe(Tag<Script>) {
  static const auto& r = describe_record<Script>("Script", [](auto& r) {
    r.field("edits", &Script::edits).required();
    r.field("last", &Script::last).omit_empty();
  });
  return r;
}

TEST(JsonUnion, ReadsTheAlternativeTheTagNames) {
  struct Case {
    const char* text;
    Edit expected;
  } cases[] = {
      {R"({"type":"move","by":-2})", {Edit::Move{-2, std::nullopt}}},
      {R"({"note":"n","by":3,"type":"move"})", {Edit::Move{3, "n"}}},             // the tag need not come first
      {R"({"type":"move","by":1,"name":"x","other":[1]})", {Edit::Move{1, {}}}},  // other keys pass
      {R"({"name":"a b ","type":"rename"})", {Edit::Rename{"a b "}}},  // the tag passes a refusing record
      {R"({"type":"drop","by":"not read"})", {Edit::Drop{}}},
      {R"(["move",4,null])", {Edit::Move{4, std::nullopt}}},
      {R"(["rename",""])", {Edit::Rename{""}}},
      {R"(["drop"])", {Edit::Drop{}}},
  };
  for (const auto& c : cases) {
    auto r = decode_text<Edit>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // The tags are listed in the order of the description, which is also the order that the error
  // texts use.
  EXPECT_EQ(describe(Tag<Edit>{}).tags(), (std::vector<std::string_view>{"rename", "move", "drop"}));
}

TEST(JsonUnion, TheTagDecidesBeforeTheFields) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({})", "missing field `type`"},
      {R"({"by":"x"})", "missing field `type`"},
      {R"({"type":"move","by":1,"type":"move"})", "duplicate field `type`"},
      {R"({"by":"x","type":"move","type":"drop"})", "duplicate field `type`"},
      {R"({"by":"x","type":"jump"})", "unknown variant `jump`, expected one of `rename`, `move`, `drop`"},
      {R"({"type":"Move","by":1})", "unknown variant `Move`, expected one of `rename`, `move`, `drop`"},
      {R"({"type":"move ","by":1})", "unknown variant `move `, expected one of `rename`, `move`, `drop`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":null,"by":1})", "invalid type: null, expected variant identifier"},
      {R"({"type":"move"})", "missing field `by`"},
      {R"({"type":"move","by":1,"by":2})", "duplicate field `by`"},
      {R"({"by":null,"type":"move"})", "invalid type: null, expected i32"},
      {R"({"type":"move","by":1,"note":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"rename","name":"a","by":1})", "unknown field `by`, expected `name`"},
      {R"("move")", "invalid type: string \"move\", expected internally tagged enum Edit"},
      {R"(null)", "invalid type: null, expected internally tagged enum Edit"},
      {R"([])", "invalid length 0, expected internally tagged enum Edit"},
      {R"([3])", "invalid type: integer `3`, expected variant identifier"},
      {R"(["skip"])", "unknown variant `skip`, expected one of `rename`, `move`, `drop`"},
      {R"(["move"])", "invalid length 0, expected struct variant Edit::Move with 2 elements"},
      // Every field is given in the array form, an optional one too.
      {R"(["move",1])", "invalid length 1, expected struct variant Edit::Move with 2 elements"},
      {R"(["move","1",null])", "invalid type: string \"1\", expected i32"},
      {R"(["move",1,null,3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["rename","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["drop",false])", "invalid length 1, expected 0 elements in sequence"},
  };
  // Lengths in the array errors count the elements after the tag: ["move"] has length 0 and
  // ["rename","a","b"] has length 2. Unlike in a plain record, a trailing optional field may not
  // be left out.
  for (const auto& c : cases) {
    auto r = decode_text<Edit>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonUnion, WritesTheTagFirstThenTheFields) {
  struct Case {
    Edit edit;
    const char* text;
  } cases[] = {
      {{Edit::Move{7, std::nullopt}}, R"({"type":"move","by":7})"},
      {{Edit::Move{-1, "x\"y"}}, R"({"type":"move","by":-1,"note":"x\"y"})"},
      {{Edit::Rename{"n"}}, R"({"type":"rename","name":"n"})"},
      {{Edit::Drop{}}, R"({"type":"drop"})"},
  };
  // Each value is written along both paths and read back, so the table also serves as a round
  // trip.
  for (const auto& c : cases) {
    EXPECT_EQ(encode_text(c.edit), c.text);
    EXPECT_EQ(to_compact(encode(c.edit)), c.text);
    EXPECT_EQ(decode_text<Edit>(c.text).value(), c.edit);
  }
  // The list mixes an object and an array, and last is an array too. Writing uses the object form
  // throughout, so the text that comes out differs from the one read.
  auto script = decode_text<Script>(R"({"edits":[{"type":"drop"},["rename","r"]],"last":["move",2,"z"]})");
  ASSERT_TRUE(script.ok()) << script.error();
  EXPECT_EQ(script->edits, (std::vector<Edit>{{Edit::Drop{}}, {Edit::Rename{"r"}}}));
  EXPECT_EQ(encode_text(*script),
            R"({"edits":[{"type":"drop"},{"type":"rename","name":"r"}],"last":{"type":"move","by":2,"note":"z"}})");
  // An error inside a nested union comes out with its plain text, with no mention of the list or
  // of the element's position.
  EXPECT_EQ(decode_text<Script>(R"({"edits":[{"type":"move"}]})").error(), "missing field `by`");
}

// A union that takes the object form only.
struct Signal {
  struct Ping {
    std::string to;
    bool operator==(const Ping&) const = default;
  };
  // A variant with a single alternative still needs its tag in the JSON.
  std::variant<Ping> kind;
};

const Union<Signal>& describe(Tag<Signal>) {
  static const auto& u = describe_union<Signal>("Signal", "kind", &Signal::kind, [](auto& u) {
    u.alternative(Tag<Signal::Ping>{}, "ping", "Ping", [](auto& r) { r.field("to", &Signal::Ping::to).required(); });
    // Refuses the array form for the whole union, whichever alternative it would name.
    u.positional(false);
  });
  return u;
}

TEST(JsonUnion, ArraysRefusedWhenNotPositional) {
  EXPECT_EQ(std::get<Signal::Ping>(decode_text<Signal>(R"({"kind":"ping","to":"a"})").value().kind).to, "a");
  // The array would be valid for a positional union, so the refusal comes from the rule alone and
  // is worded as a wrong type.
  EXPECT_EQ(decode_text<Signal>(R"(["ping","a"])").error(),
            "invalid type: sequence, expected internally tagged enum Signal");
  // With a single known tag the message lists it alone, without the words "one of".
  EXPECT_EQ(decode_text<Signal>(R"({"kind":"pong"})").error(), "unknown variant `pong`, expected `ping`");
}

}  // namespace
}  // namespace tova::json
