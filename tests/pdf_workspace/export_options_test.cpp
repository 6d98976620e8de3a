// The export's options as the page sends them: defaults, the refusals while decoding, and the
// cancellation flag that stays set.
#include "pdf_workspace/export_options.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_record.h"

namespace tova::pdf_workspace {
namespace {

// Builds ExportOptions from JSON text through the real parser and decoder, then checks defaults,
// bounds and refusal messages. The helper writes the four required members first and appends the
// caller's, so the argument must be empty or begin with a comma, and naming a required key again
// makes a duplicate, not an override. Text that does not parse is a mistake in the test and fails
// before decoding. The last test needs no JSON and checks the cancellation flag alone.
Result<ExportOptions, std::string> decode_options(const std::string& members) {
  auto value = json::parse(R"({"format":"txt","out_path":"/o/a.txt","range":"all","page_number":"none")" + members +
                           "}");
  EXPECT_TRUE(value) << members;
  if (!value) return err(std::string("unparsed"));
  auto decoded = json::decode<ExportOptions>(*value);
  if (!decoded) return err(std::move(decoded).error());
  return std::move(decoded).value();
}

TEST(ExportOptionsTest, MissingOptionalKeysTakeTheirDefaultsAndNullCountsAsAbsent) {
  // The first round leaves the optional keys out, the second sends null for four of them plus an
  // unknown key, quality, which is ignored. Null is not accepted everywhere: a null roman_prefix
  // is refused further down.
  for (const std::string members :
       {std::string(), std::string(R"(,"title":null,"author":null,"custom_pages":null,"image_dpi":null,"quality":9)")}) {
    auto options = decode_options(members);
    ASSERT_TRUE(options) << members << ": " << options.error();
    EXPECT_EQ(options->format, "txt");
    EXPECT_EQ(options->out_path, "/o/a.txt");
    EXPECT_EQ(options->range, "all");
    EXPECT_EQ(options->page_number, "none");
    EXPECT_FALSE(options->bookmarks);
    EXPECT_EQ(options->page_start, 1u);
    EXPECT_EQ(options->roman_prefix, 0u);
    EXPECT_FALSE(options->title);
    EXPECT_FALSE(options->author);
    EXPECT_FALSE(options->custom_pages);
    EXPECT_FALSE(options->image_dpi);
  }
  // Values at the edges are kept as sent: page_start 0 is not raised to its default 1, 4294967295
  // is the largest u32, and custom_pages keeps its order and its repeated 2.
  auto full = decode_options(
      R"(,"custom_pages":[5,2,2],"page_start":0,"roman_prefix":4294967295,"bookmarks":true,"title":"T","author":"A","image_dpi":150.5)");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full->custom_pages, (std::vector<std::uint32_t>{5, 2, 2}));
  EXPECT_EQ(full->page_start, 0u);
  EXPECT_EQ(full->roman_prefix, 4294967295u);
  EXPECT_TRUE(full->bookmarks);
  EXPECT_EQ(full->title, "T");
  EXPECT_EQ(full->author, "A");
  EXPECT_EQ(full->image_dpi, 150.5f);
}

TEST(ExportOptionsTest, ImageDpiIsHeldAsAFloatWithinItsBounds) {
  struct Case {
    // Raw JSON text, so a number in quotes arrives as a string and is refused for its type, not
    // its size.
    const char* value;
    std::optional<float> held;  // none: refused
    const char* refusal = "expected a finite image_dpi above 0 and at most 1200";
  } cases[] = {
      {"300", 300.0f}, {"1200", 1200.0f}, {"0.5", 0.5f}, {"72.25", 72.25f},
      {"0", std::nullopt}, {"-1", std::nullopt}, {"-0.0", std::nullopt}, {"1200.001", std::nullopt},
      {"1e-50", std::nullopt},  // above 0, but 0 once held as a float
      {"1e300", std::nullopt}, {"\"300\"", std::nullopt, "expected f32"}, {"true", std::nullopt, "expected f32"},
  };
  // The bounds hold for the float, not just the number as written. 1200.001 is still above 1200 as
  // a float, since neighbours there lie about 0.00012 apart, and 1e300 is beyond the float range.
  // Negative zero equals 0, so it is not above it.
  for (const auto& c : cases) {
    auto options = decode_options(std::string(R"(,"image_dpi":)") + c.value);
    if (c.held) {
      ASSERT_TRUE(options) << c.value << ": " << options.error();
      EXPECT_EQ(options->image_dpi, c.held) << c.value;
    } else {
      ASSERT_FALSE(options) << c.value;
      EXPECT_NE(options.error().find(c.refusal), std::string::npos) << c.value << ": " << options.error();
    }
  }
}

TEST(ExportOptionsTest, RefusesRepeatsWrongTypesAndIntegersOutsideU32) {
  struct Case {
    std::string members;
    // A fragment to look for, not the whole message.
    std::string error;
  } cases[] = {
      {R"(,"format":"md")", "duplicate field `format`"},
      {R"(,"page_start":-1)", "u32"},
      {R"(,"page_start":1.5)", "u32"},
      {R"(,"page_start":4294967296)", "u32"},
      {R"(,"roman_prefix":null)", "u32"},
      {R"(,"custom_pages":[1,-1])", "u32"},
      {R"(,"custom_pages":3)", "invalid type"},
      {R"(,"bookmarks":"yes")", "a boolean"},
      {R"(,"title":5)", "a string"},
  };
  // 4294967296 is 2^32, one past the largest u32. A bad element inside custom_pages is refused
  // like a bad single number.
  for (const auto& c : cases) {
    auto options = decode_options(c.members);
    ASSERT_FALSE(options) << c.members;
    EXPECT_NE(options.error().find(c.error), std::string::npos) << c.members << ": " << options.error();
  }
  // Drops one required key at a time and keeps the other three, so the message can name only the
  // key that was dropped.
  for (const char* key : {"format", "out_path", "range", "page_number"}) {
    json::Value value = *json::parse(R"({"format":"txt","out_path":"/o/a.txt","range":"all","page_number":"none"})");
    json::Object kept;
    for (const auto& [k, v] : value.as_object())
      if (k != key) kept.append(k, v);
    auto decoded = json::decode<ExportOptions>(json::Value(std::move(kept)));
    ASSERT_FALSE(decoded) << key;
    EXPECT_EQ(decoded.error(), std::string("missing field `") + key + "`");
  }
}

TEST(ExportOptionsTest, AFlagOnceSetStaysSet) {
  // Without a flag there is nothing to cancel, so the check passes.
  EXPECT_TRUE(check_export_cancelled(nullptr));
  const ExportCancelFlag flag = make_export_cancel_flag();
  EXPECT_TRUE(check_export_cancelled(flag));
  flag->store(true);
  // Checking does not use the cancellation up, so every later check in an export still stops.
  for (int i = 0; i < 3; ++i) {
    auto checked = check_export_cancelled(flag);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "导出已取消");
  }
}

}  // namespace
}  // namespace tova::pdf_workspace
