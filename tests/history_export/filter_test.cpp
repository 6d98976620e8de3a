// The export filter: its JSON form read and echoed, the refusals of the reader, the validation
// table and the SQL condition byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "history_export/export.h"

namespace tova::testing {
namespace {

// Returns the reader's message for a text that must be refused. If the text decodes after all, the
// expectation records a failure and the result is empty, so the caller's comparison fails as well
// and the table goes on to its next row.
std::string decode_error(const std::string& text) {
  auto r = json::decode_text<ExportFilter>(text);
  EXPECT_FALSE(r) << text;
  return r ? std::string() : r.error();
}

// The input is written in the encoder's own key order and without blanks, because the last check
// compares the whole text. A reader that trimmed, sorted or merged repeats would change it.
TEST(ExportFilterJson, ReadsAndEchoesExactlyAsReceived) {
  // Duplicates, order, untrimmed ids and bounds all survive the round trip.
  const std::string text =
      R"({"kinds":["path_ref","ocr","ocr"],"scopes":["archive","history","archive"],)"
      R"("tagIds":[" a ","system:note"],"startTimestamp":-5,"endTimestamp":9223372036854775807})";
  auto f = json::decode_text<ExportFilter>(text);
  // Stops the test here, since the lines below dereference the result.
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->kinds, (std::vector<RecordKind>{RecordKind::PathRef, RecordKind::Ocr, RecordKind::Ocr}));
  EXPECT_EQ(f->scopes, (std::vector<ExportScope>{ExportScope::Archive, ExportScope::History, ExportScope::Archive}));
  EXPECT_EQ(f->tag_ids, (std::vector<std::string>{" a ", "system:note"}));
  EXPECT_EQ(f->start_timestamp, -5);
  // The largest value the field can hold; the refusal table has the same number plus one.
  EXPECT_EQ(f->end_timestamp, INT64_MAX);
  EXPECT_EQ(json::encode_text(*f), text);
}

// Encoding always writes five keys in one order, whatever came in: an absent tagIds becomes an
// empty array and an absent bound becomes null. In the array form position decides the meaning, so
// the trailing 1 and 2 become the start and the end bound.
TEST(ExportFilterJson, MissingOrNullOptionalKeysAndTheArrayForm) {
  struct Case {
    const char* input;
    const char* echoed;
  };
  const Case cases[] = {
      {R"({"kinds":[],"scopes":[]})", R"({"kinds":[],"scopes":[],"tagIds":[],"startTimestamp":null,"endTimestamp":null})"},
      {R"({"scopes":["favorites"],"kinds":["paste"],"startTimestamp":null,"endTimestamp":7})",
       R"({"kinds":["paste"],"scopes":["favorites"],"tagIds":[],"startTimestamp":null,"endTimestamp":7})"},
      {R"([["ocr"],["history"],["t"],1,2])",
       R"({"kinds":["ocr"],"scopes":["history"],"tagIds":["t"],"startTimestamp":1,"endTimestamp":2})"},
  };
  for (const auto& c : cases) {
    auto f = json::decode_text<ExportFilter>(c.input);
    ASSERT_TRUE(f) << c.input << ": " << f.error();
    EXPECT_EQ(json::encode_text(*f), c.echoed) << c.input;
  }
}

TEST(ExportFilterJson, RefusalsCarryTheReadersText) {
  struct Case {
    const char* input;
    const char* error;
  };
  // The rows compare whole messages. A bound may be null, but tagIds may only be left out, not
  // null. Numbers are not converted: 1.5 is not cut to 1 and the string "1" is not read as a
  // number.
  const Case cases[] = {
      {R"({"kinds":[],"scopes":[],"extra":1})",
       "unknown field `extra`, expected one of `kinds`, `scopes`, `tagIds`, `startTimestamp`, `endTimestamp`"},
      {R"({"kinds":["image"],"scopes":[]})", "unknown variant `image`, expected one of `ocr`, `paste`, `path_ref`"},
      {R"({"kinds":[],"scopes":["all"]})",
       "unknown variant `all`, expected one of `history`, `favorites`, `archive`"},
      {R"({"kinds":[],"scopes":[],"tagIds":null})", "invalid type: null, expected a sequence"},
      {R"({"kinds":[],"scopes":[],"tagIds":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"kinds":[],"scopes":[],"startTimestamp":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"kinds":[],"scopes":[],"endTimestamp":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"kinds":[],"scopes":[],"startTimestamp":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"scopes":[]})", "missing field `kinds`"},
      {R"({"kinds":[]})", "missing field `scopes`"},
      {R"({"kinds":null,"scopes":[]})", "invalid type: null, expected a sequence"},
      {R"({"kinds":[1],"scopes":[]})", "invalid type: integer `1`, expected variant identifier"},
      {R"("ocr")", "invalid type: string \"ocr\", expected struct ExportFilter"},
      {R"(null)", "invalid type: null, expected struct ExportFilter"},
      {R"([[],[],[],null,null,1])", "invalid length 6, expected fewer elements in array"},
      // The array form gives all five values, the optional ones too.
      {R"([["ocr"],["history"]])", "invalid length 2, expected struct ExportFilter with 5 elements"},
      {R"([["ocr"],["history"],[],null])", "invalid length 4, expected struct ExportFilter with 5 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.input), c.error) << c.input;
}

// Sets nothing but the tags, so the verdict rests on the tag check alone. The rows expected to
// pass also show that validation accepts empty kinds and scopes.
ExportFilter tagged(std::vector<std::string> tags) {
  ExportFilter f;
  f.tag_ids = std::move(tags);
  return f;
}

TEST(ExportFilterValidation, TagsAndBounds) {
  const std::string bad_tags = "数据格式错误：导出标签筛选无效";
  const std::string bad_range = "数据格式错误：导出开始日期不能晚于结束日期";
  auto bounded = [](std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
    ExportFilter f;
    f.start_timestamp = start;
    f.end_timestamp = end;
    return f;
  };
  struct Case {
    const char* name;
    ExportFilter filter;
    std::string error;  // empty: valid
  };
  // Both limits are inclusive: 32 tags and 256 bytes pass, 33 and 257 do not. Repeated ids are not
  // merged before counting, since 33 copies of "t" are refused. The 255 letters are followed by
  // two spaces, which makes 257 bytes; trimmed first, they would pass. A tag made only of blanks
  // is refused, and U+3000 counts as a blank.
  const Case cases[] = {
      {"no tags", tagged({}), ""},
      {"32 tags", tagged(std::vector<std::string>(32, "t")), ""},
      {"33 tags", tagged(std::vector<std::string>(33, "t")), bad_tags},
      {"256 bytes", tagged({std::string(256, 'x')}), ""},
      {"257 bytes", tagged({std::string(257, 'x')}), bad_tags},
      // Measured untrimmed: blanks count towards the limit.
      {"255 letters and a blank", tagged({std::string(255, 'x') + "  "}), bad_tags},
      {"three spaces", tagged({"   "}), bad_tags},
      {"empty", tagged({"a", ""}), bad_tags},
      {"ideographic space", tagged({"\u3000"}), bad_tags},
      {"letter between spaces", tagged({" a "}), ""},
      {"equal bounds", bounded(5, 5), ""},
      {"start after end", bounded(6, 5), bad_range},
      {"start only", bounded(6, std::nullopt), ""},
      {"end only", bounded(std::nullopt, -6), ""},
  };
  for (const auto& c : cases) {
    // A valid filter is mapped to an empty string so that both outcomes fit one comparison; the
    // error is read only when there is one.
    auto r = validate_export_filter(c.filter);
    EXPECT_EQ(r ? std::string() : r.error().display(), c.error) << c.name;
  }
  // The tag check comes before the range check.
  ExportFilter both = bounded(6, 5);
  both.tag_ids = {" "};
  EXPECT_EQ(validate_export_filter(both).error().display(), bad_tags);
}

// COALESCE matters to whoever negates this condition. For a record without the key json_type
// yields NULL, and NOT NULL is still NULL, so the history scope would lose each record that was
// never a favourite. With 0 in its place, NOT gives true. The line break and the four spaces after
// it belong to the compared text.
TEST(ExportFilterSqlText, FavouriteConditionIsTheFixedText) {
  const std::string_view c = export_favorite_condition();
  EXPECT_EQ(c.size(), 146u);
  EXPECT_EQ(c,
            "COALESCE((json_type(r.unknown_json, '$.favoriteAtMs') = 'integer'\n    AND "
            "CAST(json_extract(r.unknown_json, '$.favoriteAtMs') AS INTEGER) > 0), 0)");
}

// Spelled out again instead of calling the function, so the conditions below are held against
// fixed text. It must stay above the next two constants, which read it while they are initialised
// in order of definition.
const std::string kFav =
    "COALESCE((json_type(r.unknown_json, '$.favoriteAtMs') = 'integer'\n    AND "
    "CAST(json_extract(r.unknown_json, '$.favoriteAtMs') AS INTEGER) > 0), 0)";
// History means neither archived nor favourite.
const std::string kHistory = "(r.archived_month IS NULL AND NOT (" + kFav + "))";
// The archive month is not looked at, so an archived favourite matches this scope and the archive
// scope too.
const std::string kFavorites = "(" + kFav + ")";
const std::string kArchive = "r.archived_month IS NOT NULL";

TEST(ExportFilterSqlText, ConditionsByteForByte) {
  struct Case {
    const char* name;
    RecordKind kind;
    ExportFilter filter;
    std::string where;
    std::vector<db::SqlValue> params;
  };
  // Scopes come out as history, favorites, archive, once each, whatever their order or repeats in
  // the filter. Without scopes the condition starts with 0 and matches no record. The kind is a
  // separate argument, so the filter's own kinds stay empty here. It selects the time column:
  // modified_at_ms for paste, timestamp_ms for ocr, created_at_ms for path_ref. Only ocr adds the
  // deleted_at_ms check.
  const Case cases[] = {
      {"paste, archive and history, a start bound",
       RecordKind::Paste,
       {{}, {ExportScope::Archive, ExportScope::History}, {}, 100, std::nullopt},
       "(" + kHistory + " OR " + kArchive + ") AND r.modified_at_ms >= ?",
       {db::SqlValue(std::int64_t{100})}},
      {"ocr, repeated scopes in reverse, both bounds",
       RecordKind::Ocr,
       {{}, {ExportScope::Archive, ExportScope::Favorites, ExportScope::History, ExportScope::History}, {}, 1, 2},
       "(" + kHistory + " OR " + kFavorites + " OR " + kArchive +
           ") AND r.deleted_at_ms IS NULL AND r.timestamp_ms >= ? AND r.timestamp_ms <= ?",
       {db::SqlValue(std::int64_t{1}), db::SqlValue(std::int64_t{2})}},
      {"ocr without scopes", RecordKind::Ocr, {}, "0 AND r.deleted_at_ms IS NULL", {}},
      {"path_ref, end bound and two user tags",
       RecordKind::PathRef,
       {{}, {ExportScope::Favorites}, {" a ", "b"}, std::nullopt, 9},
       "(" + kFavorites +
           ") AND r.created_at_ms <= ? AND (r.path_ref_pk IN (SELECT rt.path_ref_pk FROM path_reference_tags rt JOIN "
           "tags tf ON tf.tag_pk = rt.tag_pk WHERE tf.id IN (?, ?)))",
       {db::SqlValue(std::int64_t{9}), db::SqlValue(std::string(" a ")), db::SqlValue(std::string("b"))}},
      {"paste, a system tag", RecordKind::Paste, {{}, {ExportScope::Archive}, {"system:archive"}, std::nullopt, std::nullopt},
       "(" + kArchive + ") AND (r.archived_month IS NOT NULL)", {}},
      // An id that makes no condition adds none.
      {"path_ref, a tag without condition", RecordKind::PathRef,
       {{}, {ExportScope::History}, {"system:recollected"}, std::nullopt, std::nullopt}, "(" + kHistory + ")", {}},
  };
  for (const auto& c : cases) {
    const auto sql = export_filter_sql(c.kind, c.filter);
    EXPECT_EQ(sql.where_sql, c.where) << c.name;
    // Parameters bind by position, so their order must follow the question marks: in the path_ref
    // row the end bound 9 comes first, then " a " untrimmed, then "b". A system tag becomes a
    // plain condition and binds nothing.
    EXPECT_EQ(sql.params, c.params) << c.name;
  }
}

}  // namespace
}  // namespace tova::testing
