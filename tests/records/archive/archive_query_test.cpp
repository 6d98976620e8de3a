/*
 * Checks how archive list arguments become a validated query and how a page's last row becomes the
 * cursor for the next one, without a store. Each test fills an argument struct and passes it to
 * the preparation, which validates, normalises and hashes the filter. The cursor carries that hash
 * and the kind, so a cursor made by the encoder has to come back through the preparation with the
 * same filter to be accepted. Error texts are compared whole, because the order of the checks
 * decides which one a caller sees.
 */
#include "records/archive/archive_query.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.h"

namespace tova {
namespace {

using Tags = std::optional<std::vector<std::string>>;

// Named arguments for the preparation call. The members keep the declaration order that designated
// initialisers require, and whatever a case leaves out stays absent, apart from the kind, which is
// "ocr".
struct Args {
  std::string kind = "ocr";
  std::optional<std::string> month;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::optional<std::string> search;
  Tags tags;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};

Result<ArchivePageQuery, StorageError> prepare(const Args& a) {
  return prepare_archive_page_query(a.kind, a.month, a.start, a.end, a.search, a.tags, a.cursor, a.limit);
}

// Gives "<ok>" for an accepted query, so that accepted and refused cases compare as plain strings.
std::string error_text(const Args& a) {
  auto q = prepare(a);
  return q ? std::string("<ok>") : q.error().display();
}

// Encodes cursor JSON in the URL-safe alphabet, so a forged cursor gets past the encoding check
// and is judged by its content.
std::string url_b64(std::string_view json) { return base64::encode(json, base64::Alphabet::UrlSafe); }

TEST(ArchiveQueryPreparation, RefusalsInTheirOrder) {
  const std::string long_search(4097, 'a');
  struct Case {
    Args args;
    std::string expected;
  };
  // Several cases carry a second, later fault to pin the order: month, time range, search length,
  // tags, then cursor. The cursor has two length limits: 1025 characters fail as encoded text,
  // while 1024 pass that check but decode to 768 bytes, which is over the content limit. "e30=" is
  // a padded "{}" and "a+b" uses a character outside the URL-safe alphabet, so both fail as
  // encoding; the empty cursor and the unpadded "{}" decode and fail as content.
  const std::vector<Case> cases = {
      {{.month = "2024-13", .start = 5, .end = 1}, "数据格式错误：无效的归档月份：2024-13"},
      {{.month = "2024-1"}, "数据格式错误：无效的归档月份：2024-1"},
      {{.start = 5, .end = 1, .search = long_search}, "数据格式错误：startTimestamp 不能晚于 endTimestamp"},
      {{.search = long_search, .tags = Tags(std::vector<std::string>(33, "a"))},
       "数据格式错误：archive search 超过 4096 字节"},
      {{.tags = Tags(std::vector<std::string>(33, "a"))}, "数据格式错误：标签筛选一次最多包含 32 个标签"},
      {{.tags = Tags({" "}), .cursor = std::string(1025, 'A')}, "数据格式错误：标签筛选不能包含空 id"},
      {{.cursor = std::string(1025, 'A')}, "数据格式错误：archive cursor 超过长度限制"},
      {{.cursor = std::string(1024, 'A')}, "数据格式错误：archive cursor 内容超过长度限制"},
      {{.cursor = "e30="}, "数据格式错误：无效的 archive cursor 编码"},
      {{.cursor = "a+b"}, "数据格式错误：无效的 archive cursor 编码"},
      {{.cursor = ""}, "数据格式错误：无效的 archive cursor 内容"},
      {{.cursor = url_b64("{}")}, "数据格式错误：无效的 archive cursor 内容"},
      {{.cursor =
            url_b64("{\"version\":300,\"kind\":\"ocr\",\"querySha256\":\"x\",\"timestampMs\":1,\"primaryKey\":1}")},
       "数据格式错误：无效的 archive cursor 内容"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.args), c.expected);
  // The accepted side of two bounds: a range may start and end at the same moment, and a search
  // may be exactly 4096 bytes.
  EXPECT_EQ(error_text({.start = 7, .end = 7}), "<ok>");
  EXPECT_EQ(error_text({.search = std::string(4096, 'a')}), "<ok>");
}

TEST(ArchiveQueryPreparation, LimitsAndNormalisedFilter) {
  // An absent limit means 50; a given one is clamped to 1 through 200 rather than refused, so 0
  // becomes 1 and 5000 becomes 200.
  const std::vector<std::pair<std::optional<std::uint32_t>, std::uint32_t>> limits = {
      {std::nullopt, 50}, {0, 1}, {200, 200}, {5000, 200}, {7, 7}};
  for (const auto& [given, expected] : limits) EXPECT_EQ(prepare({.limit = given})->limit, expected);

  // A search of only white space counts as no search, down to the same hash, so a cursor stays
  // valid between the two.
  const auto blank = prepare({.search = "  \t "});
  const auto none = prepare({});
  ASSERT_TRUE(blank && none);
  EXPECT_FALSE(blank->search);
  EXPECT_EQ(blank->query_sha256, none->query_sha256);

  // Tag ids are trimmed, sorted and stripped of duplicates before hashing, so the order in which
  // they are picked does not invalidate a cursor.
  const auto messy = prepare({.tags = Tags({" b", "a", "a"})});
  const auto clean = prepare({.tags = Tags({"a", "b"})});
  EXPECT_EQ(messy->tag_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(messy->query_sha256, clean->query_sha256);

  // Every part of the filter moves the hash; the page size does not.
  const std::string base = prepare({.month = "2024-05"})->query_sha256;
  // A SHA-256 digest in hexadecimal is 64 characters long.
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(prepare({.month = "2024-05", .limit = 3})->query_sha256, base);
  for (const Args& other : std::vector<Args>{{.kind = "paste", .month = "2024-05"},
                                             {.month = "2024-06"},
                                             {.month = "2024-05", .start = 1},
                                             {.month = "2024-05", .end = 1},
                                             {.month = "2024-05", .search = "x"},
                                             {.month = "2024-05", .tags = Tags({"t"})},
                                             {}})
    EXPECT_NE(prepare(other)->query_sha256, base);
  // A search and a month of the same text are told apart.
  EXPECT_NE(prepare({.search = "2024-05"})->query_sha256, base);
}

TEST(ArchiveQueryCursor, RoundTripAndMismatches) {
  auto query = prepare({.kind = "paste", .month = "2024-05", .limit = 2});
  ASSERT_TRUE(query);
  // Three rows for a limit of 2: the extra row only shows that another page exists. The encoder
  // drops it from the vector and builds the cursor from b, the last row kept, hence 20 and 2 in
  // the JSON below.
  std::vector<PageKeyRow> rows = {{"a", 30, 3}, {"b", 20, 2}, {"c", 10, 1}};
  auto cursor = encode_archive_cursor(rows, *query);
  ASSERT_TRUE(cursor);
  ASSERT_TRUE(*cursor);
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ((*cursor)->find('='), std::string::npos);
  auto json = base64::decode(**cursor, base64::DecodeOptions{base64::Alphabet::UrlSafe, false});
  EXPECT_EQ(std::string(json->begin(), json->end()), "{\"version\":2,\"kind\":\"paste\",\"querySha256\":\"" +
                                                         query->query_sha256 +
                                                         "\",\"timestampMs\":20,\"primaryKey\":2}");

  // Accepted back with another page size; refused for another kind or filter, or with padding.
  auto next = prepare({.kind = "paste", .month = "2024-05", .cursor = **cursor, .limit = 9});
  ASSERT_TRUE(next);
  // The position comes back unchanged although this call asks for 9 rows, since the limit is no
  // part of the hash.
  EXPECT_EQ(next->cursor->timestamp_ms, 20);
  EXPECT_EQ(next->cursor->primary_key, 2);
  EXPECT_EQ(error_text({.kind = "ocr", .month = "2024-05", .cursor = **cursor}),
            "数据格式错误：archive cursor 与当前查询不匹配");
  EXPECT_EQ(error_text({.kind = "paste", .month = "2024-05", .search = "x", .cursor = **cursor}),
            "数据格式错误：archive cursor 与当前查询不匹配");
  EXPECT_EQ(error_text({.kind = "paste", .month = "2024-05", .cursor = **cursor + "="}),
            "数据格式错误：无效的 archive cursor 编码");

  const std::string hash = query->query_sha256;
  // Builds a cursor with the right kind and hash, leaving only version, key and extra members to
  // cause a refusal. Its negative timestamp is valid, as the accepted case at the end shows.
  auto forged = [&](std::string_view version, std::string_view pk, std::string_view extra = "") {
    return url_b64(
        fmt::format(R"({{"version":{},"kind":"paste","querySha256":"{}","timestampMs":-5,"primaryKey":{}{}}})", version,
                    hash, pk, extra));
  };
  // A primary key of 0 and an old version are well-formed JSON, so they are reported as a
  // mismatch; an unknown member already fails the reading of the content.
  EXPECT_EQ(error_text({.kind = "paste", .month = "2024-05", .cursor = forged("2", "0")}),
            "数据格式错误：archive cursor 与当前查询不匹配");
  EXPECT_EQ(error_text({.kind = "paste", .month = "2024-05", .cursor = forged("1", "4")}),
            "数据格式错误：archive cursor 与当前查询不匹配");
  EXPECT_EQ(error_text({.kind = "paste", .month = "2024-05", .cursor = forged("2", "4", ",\"x\":1")}),
            "数据格式错误：无效的 archive cursor 内容");
  EXPECT_EQ(error_text({.kind = "paste", .month = "2024-05", .cursor = forged("2", "4")}), "<ok>");

  // The last page: as many rows as the limit give no cursor and keep every row.
  std::vector<PageKeyRow> exact = {{"a", 3, 3}, {"b", 2, 2}};
  EXPECT_FALSE(*encode_archive_cursor(exact, *query));
  EXPECT_EQ(exact.size(), 2u);

  // The preparation never yields a limit of 0, so it is set by hand. One row exceeds it, the cut
  // leaves none, and the encoder must return an error because there is no last row to take a
  // position from.
  ArchivePageQuery zero = *query;
  zero.limit = 0;
  std::vector<PageKeyRow> one = {{"a", 3, 3}};
  auto refused = encode_archive_cursor(one, zero);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "数据完整性检查失败：archive page 截断后意外为空");
}

}  // namespace
}  // namespace tova
