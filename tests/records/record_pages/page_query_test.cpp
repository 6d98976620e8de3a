// Query preparation, fingerprints and the keyset cursor codec.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "records/record_pages/active_cursor.h"
#include "records/record_pages/page_query.h"

namespace tova {
namespace {

using Tags = std::optional<std::vector<std::string>>;

// Tags come before the time bounds here but after them in prepare_active_page_query, so a call
// moved between the two needs its arguments reordered. A refused query is recorded as a non-fatal
// failure and replaced by a default ActivePageQuery, which lets the rest of the calling test still
// run.
ActivePageQuery prepare(std::string_view kind, std::optional<std::string> search = std::nullopt, Tags tags = {},
                        std::optional<std::int64_t> start = {}, std::optional<std::int64_t> end = {},
                        std::optional<std::string> cursor = {}, std::optional<std::uint32_t> limit = {}) {
  auto q = prepare_active_page_query(kind, search, start, end, tags, cursor, limit);
  EXPECT_TRUE(q.ok()) << (q.ok() ? "" : q.error().display());
  return q.ok() ? *q : ActivePageQuery{};
}

// Gives the displayed error of a query that must be refused. An accepted query fails here and
// yields an empty string, so the caller's comparison with the expected message fails as well
// instead of reading an error that does not exist.
std::string refusal(const Result<ActivePageQuery, StorageError>& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? "" : r.error().display();
}

// The result carries no padding: DecodeRefusals passes it unchanged as an accepted cursor and
// appends "=" by hand where it wants padding.
std::string url64(std::string_view json) { return base64::encode(json, base64::Alphabet::UrlSafe); }

// Hashes computed apart from the code, over the byte layout of the fingerprint.
TEST(ActivePageQueryFingerprint, KnownHashes) {
  EXPECT_EQ(prepare("paste").query_hash, "e0b6491a2417d2355486e67cf2bcc5fd6823ef3319b942dc2dcb2f68a24fd6f8");
  // Search bytes, both time bounds (one negative) and length-prefixed tags.
  EXPECT_EQ(prepare("favorite", " café\t", Tags{{"bc", "a"}}, -5, 10).query_hash,
            "513c0ee7538d9ca433a4a604481bc35d32f6b7f564b86aca0080ff7fd2001de2");

  struct Case {
    bool only_favorites, groups_only;
    const char* hash;
  };
  // The row with both switches off repeats the hash of prepare("paste") above, so a history query
  // without switches has the same fingerprint as the active query of that kind. The other three
  // rows show that each switch changes the hash separately and that both together give a fourth
  // value.
  const Case cases[] = {
      {false, false, "e0b6491a2417d2355486e67cf2bcc5fd6823ef3319b942dc2dcb2f68a24fd6f8"},
      {true, false, "313ef72b7de56bb1f6547fc96f20d3a320d5b9f6cee5901640ed748d54ecfa63"},
      {false, true, "ca62f88845bc9174b3383cdb857cf0e615b6190e364915447308e2eb9263c9e3"},
      {true, true, "aa22902367a3592b1d4cd753c1513aa2bb467f5441fd2a58ea03ff36e1066b02"},
  };
  for (const auto& c : cases) {
    auto q = prepare_history_page_query("paste", std::nullopt, std::nullopt, c.only_favorites, c.groups_only,
                                        std::nullopt, std::nullopt);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->query_hash, c.hash) << c.only_favorites << c.groups_only;
    EXPECT_EQ(q->only_favorites, c.only_favorites);
    EXPECT_EQ(q->groups_only, c.groups_only);
  }
}

TEST(ActivePageQueryFingerprint, WhatSelectsRowsAndWhatDoesNot) {
  // The fingerprint of a query with no filter at all; the comparisons below measure against it
  // whether an input counts as a filter.
  const std::string base = prepare("ocr").query_hash;
  // Same hash: blank search, trimmed search, tag order/duplicates/blanks around ids, limit, cursor.
  EXPECT_EQ(prepare("ocr", " \u3000\n").query_hash, base);
  EXPECT_EQ(prepare("ocr", "").query_hash, base);
  // A blank search ends up absent rather than as an empty string. The trimming covers the
  // full-width space U+3000 as well as ASCII white space.
  EXPECT_FALSE(prepare("ocr", " \u3000").search.has_value());
  EXPECT_EQ(prepare("ocr", "  abc ").query_hash, prepare("ocr", "abc").query_hash);
  EXPECT_EQ(prepare("ocr", "  abc ").search, "abc");
  // The ids are trimmed, sorted and made unique before hashing: "b", " a", "a" becomes "a", "b".
  // The next check reads the stored list, because the normalized ids are also what the query
  // keeps.
  EXPECT_EQ(prepare("ocr", {}, Tags{{"b", " a", "a"}}).query_hash, prepare("ocr", {}, Tags{{"a", "b"}}).query_hash);
  EXPECT_EQ(prepare("ocr", {}, Tags{{"b", " a", "a"}}).tag_ids, (std::vector<std::string>{"a", "b"}));
  // An empty tag list means no tag filter. A list that holds a blank id is different and is
  // refused, as BoundsAndRefusalsInOrder shows.
  EXPECT_EQ(prepare("ocr", {}, Tags{std::vector<std::string>{}}).query_hash, base);
  // With the limit outside the hash, a caller can change the page size between pages and keep
  // using its cursor.
  EXPECT_EQ(prepare("ocr", {}, {}, {}, {}, {}, 7).query_hash, base);

  // Different hashes: each part that selects rows, and the part boundaries.
  const std::vector<std::string> others = {
      prepare("ocr_all").query_hash,
      prepare("ocr", "a").query_hash,
      prepare("ocr", {}, Tags{{"ab"}}).query_hash,
      prepare("ocr", {}, Tags{{"a", "b"}}).query_hash,
      prepare("ocr", {}, {}, 0).query_hash,
      prepare("ocr", {}, {}, {}, 0).query_hash,
      prepare("ocr", {}, {}, 1, 1).query_hash,
  };
  // Comparing every pair, not only each entry with the base, catches parts that run into each
  // other. The tag "ab" and the tags "a", "b" join to the same letters, and a start of 0 and an
  // end of 0 hold the same number, yet all four need their own hash.
  for (std::size_t i = 0; i < others.size(); ++i) {
    EXPECT_NE(others[i], base) << i;
    for (std::size_t j = i + 1; j < others.size(); ++j) EXPECT_NE(others[i], others[j]) << i << "," << j;
  }
}

TEST(ActivePageQueryPrepare, BoundsAndRefusalsInOrder) {
  const std::string max_search(4096, 'x');
  // The size is measured after trimming: this input has 4096 + 3 = 4099 bytes, but the two spaces
  // and the newline do not count. The next call has 4097 bytes that all count and is refused.
  EXPECT_EQ(prepare("ocr", "  " + max_search + "\n").search, max_search);
  EXPECT_EQ(refusal(prepare_active_page_query("ocr", max_search + "y", {}, {}, {}, {}, {})),
            "数据格式错误：active search 超过 4096 字节");
  // Four bytes per character: 1024 characters are at the limit, one more is over.
  std::string wide;
  for (int i = 0; i < 1024; ++i) wide += "\U0001F600";
  EXPECT_TRUE(prepare_active_page_query("ocr", wide, {}, {}, {}, {}, {}).ok());
  EXPECT_FALSE(prepare_active_page_query("ocr", wide + "a", {}, {}, {}, {}, {}).ok());

  // Both bounds may be equal, and either may be given alone; only a start later than the end is
  // refused.
  EXPECT_TRUE(prepare_active_page_query("favorite", {}, 5, 5, {}, {}, {}).ok());
  EXPECT_TRUE(prepare_active_page_query("favorite", {}, 5, {}, {}, {}, {}).ok());
  EXPECT_TRUE(prepare_active_page_query("favorite", {}, {}, 5, {}, {}, {}).ok());
  // The time range is checked before the search, the search before the tags, the tags before the cursor.
  EXPECT_EQ(refusal(prepare_active_page_query("favorite", max_search + "y", 5, 4, Tags{{""}}, "!", {})),
            "数据格式错误：startTimestamp 不能晚于 endTimestamp");
  EXPECT_EQ(refusal(prepare_active_page_query("ocr", max_search + "y", {}, {}, Tags{{""}}, "!", {})),
            "数据格式错误：active search 超过 4096 字节");
  // One valid id does not save the list: "  " trims to nothing, and that refuses the whole filter
  // instead of being dropped.
  EXPECT_EQ(refusal(prepare_active_page_query("ocr", {}, {}, {}, Tags{{"a", "  "}}, "!", {})),
            "数据格式错误：标签筛选不能包含空 id");
  EXPECT_EQ(refusal(prepare_active_page_query("ocr", {}, {}, {}, {}, "!", {})),
            "数据格式错误：无效的 active cursor 编码");
  // History queries take no time bounds, but they keep the order of tags before cursor and use the
  // same messages.
  EXPECT_EQ(refusal(prepare_history_page_query("ocr", {}, Tags{{""}}, true, true, "!", {})),
            "数据格式错误：标签筛选不能包含空 id");
  EXPECT_EQ(refusal(prepare_history_page_query("ocr", {}, {}, true, true, "!", {})),
            "数据格式错误：无效的 active cursor 编码");
}

TEST(ActivePageQueryPrepare, LimitClamp) {
  // An absent limit and a limit of 0 differ: the first takes the default of 100, the second is
  // raised to 1. Anything above 200 is lowered to 200 without an error.
  const std::pair<std::optional<std::uint32_t>, std::uint32_t> cases[] = {
      {std::nullopt, 100}, {0, 1}, {1, 1}, {199, 199}, {200, 200}, {201, 200}, {1000, 200}, {UINT32_MAX, 200}};
  for (const auto& [given, expected] : cases) {
    // The number 12345 only labels the absent limit in a failure message; it is never passed to
    // the query.
    EXPECT_EQ(prepare("paste", {}, {}, {}, {}, {}, given).limit, expected) << given.value_or(12345);
    auto h = prepare_history_page_query("paste", {}, {}, false, false, {}, given);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->limit, expected);
  }
}

// A cursor from one query is accepted back only by the same kind and filters.
TEST(ActiveCursorCodec, RoundTripAndQueryMatch) {
  const ActivePageQuery all = prepare("paste_all", "abc");
  // One row more than the limit of 2 stands for a further page. The sort values 30, -20, 10 are
  // deliberately not in descending order: the rows are cut by position and not sorted again.
  std::vector<PageKeyRow> rows = {{"x", 30, 3}, {"y", -20, 2}, {"z", 10, 1}};
  ActivePageQuery two_rows = all;
  two_rows.limit = 2;
  // The call also changes its argument: the surplus row is removed from rows, which then holds
  // exactly the page to return.
  auto next = next_active_cursor(rows, two_rows);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ(rows, (std::vector<PageKeyRow>{{"x", 30, 3}, {"y", -20, 2}}));
  const std::string cursor = **next;
  EXPECT_EQ(cursor.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto json = base64::decode(cursor, {base64::Alphabet::UrlSafe});
  ASSERT_TRUE(json.ok());
  // The position is that of "y", the last row kept, not of the cut row "z", since the next page
  // continues after the last row shown. The comparison is byte for byte, so member order and the
  // absence of white space are fixed too.
  EXPECT_EQ(std::string(json->begin(), json->end()),
            "{\"version\":1,\"kind\":\"paste_all\",\"querySha256\":\"" + all.query_hash +
                "\",\"sortValue\":-20,\"primaryKey\":2}");

  // The padded search trims to "abc" and gives the same hash, so the cursor fits. The limit
  // differs from the 2 used to make it, which does not matter.
  auto again = prepare_active_page_query("paste_all", " abc ", {}, {}, {}, cursor, {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->cursor, (ActiveCursorPosition{-20, 2}));

  const std::string mismatch = "数据格式错误：active cursor 与当前查询不匹配";
  // Each call changes one thing against the query that made the cursor: the kind, the search text,
  // an added tag, then the favourites switch. The text itself still decodes; only the comparison
  // with the current query fails.
  EXPECT_EQ(refusal(prepare_active_page_query("paste", "abc", {}, {}, {}, cursor, {})), mismatch);
  EXPECT_EQ(refusal(prepare_active_page_query("paste_all", "abd", {}, {}, {}, cursor, {})), mismatch);
  EXPECT_EQ(refusal(prepare_active_page_query("paste_all", "abc", {}, {}, Tags{{"t"}}, cursor, {})), mismatch);
  EXPECT_EQ(refusal(prepare_history_page_query("paste_all", "abc", {}, true, false, cursor, {})), mismatch);

  // The history switches are part of what the cursor must match.
  auto fav = prepare_history_page_query("paste", {}, {}, true, false, {}, 1);
  ASSERT_TRUE(fav.ok());
  // With a limit of 1 the second row is cut, so the cursor holds the position of "a": sort value
  // 5, key 9.
  std::vector<PageKeyRow> two = {{"a", 5, 9}, {"b", 4, 8}};
  auto fav_cursor = next_active_cursor(two, *fav);
  ASSERT_TRUE(fav_cursor.ok() && fav_cursor->has_value());
  auto fav_again = prepare_history_page_query("paste", {}, {}, true, false, **fav_cursor, {});
  ASSERT_TRUE(fav_again.ok());
  EXPECT_EQ(fav_again->cursor, (ActiveCursorPosition{5, 9}));
  EXPECT_EQ(refusal(prepare_history_page_query("paste", {}, {}, false, false, **fav_cursor, {})), mismatch);
  EXPECT_EQ(refusal(prepare_history_page_query("paste", {}, {}, true, true, **fav_cursor, {})), mismatch);
}

TEST(ActiveCursorCodec, NextCursorOnlyWhenRowsWereCut) {
  ActivePageQuery q = prepare("ocr", {}, {}, {}, {}, {}, 2);
  // Exactly as many rows as the limit give no cursor and lose nothing. A caller therefore has to
  // fetch limit + 1 rows to learn whether another page exists.
  std::vector<PageKeyRow> exact = {{"a", 2, 2}, {"b", 1, 1}};
  auto none = next_active_cursor(exact, q);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(exact.size(), 2u);
  // No rows is a normal result without a cursor, not an error, although there is no last row to
  // take a position from.
  std::vector<PageKeyRow> empty;
  auto nothing = next_active_cursor(empty, q);
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());
}

TEST(ActiveCursorCodec, DecodeRefusals) {
  const std::string hash(64, 'a');
  // Adds only the braces, so a case can append a member to good, or join its own beginning to
  // tail, and still form one object.
  const auto body = [&](std::string_view members) { return "{" + std::string(members) + "}"; };
  const std::string good =
      "\"version\":1,\"kind\":\"ocr\",\"querySha256\":\"" + hash + "\",\"sortValue\":-7,\"primaryKey\":3";
  const std::string length = "数据格式错误：active cursor 超过长度限制";
  const std::string encoding = "数据格式错误：无效的 active cursor 编码";
  const std::string too_long = "数据格式错误：active cursor 内容超过长度限制";
  const std::string content = "数据格式错误：无效的 active cursor 内容";
  const std::string mismatch = "数据格式错误：active cursor 与当前查询不匹配";
  // The URL-safe text of a JSON text one byte past a multiple of three, with the "==" a padded
  // writer would add.
  const auto padded = [](std::string json) {
    while (json.size() % 3 != 1) json += ' ';
    // A single leftover byte encodes to two characters, so "==" completes the group of four
    // correctly. White space after the object is accepted, as the second case shows, so the
    // padding alone causes the refusal.
    return url64(json) + "==";
  };
  const std::string tail = ",\"querySha256\":\"" + hash + "\",\"sortValue\":1,\"primaryKey\":3";

  struct Case {
    std::string name;
    std::string text;
    std::string expected;  // empty: accepted
  };
  const std::string good_text = url64(body(good));
  // The cases follow the stages of decoding: text length, encoding, decoded size, JSON content,
  // then the match with the query. A text of 1024 characters passes the length check but decodes
  // to 1024 / 4 * 3 = 768 bytes, over the 512 allowed. Version 300 fails as content, while version
  // 2 is read and fails only the match, as does primaryKey 0.
  const std::vector<Case> cases = {
      {"accepted", good_text, ""},
      {"white space inside and after", url64("{ \"version\" : 1,\"kind\":\"ocr\",\"querySha256\":\"" + hash +
                                             "\",\"sortValue\":-7,\"primaryKey\":3 }\n"),
       ""},
      {"lowest sort value", url64(body("\"version\":1,\"kind\":\"ocr\"" + tail.substr(0, tail.find("\"sortValue")) +
                                       "\"sortValue\":-9223372036854775808,\"primaryKey\":3")),
       ""},
      {"1025 characters", std::string(1025, 'A'), length},
      {"padding", url64(body(good + " ")) + "=", encoding},
      {"padding of a padded length", padded(body(good)), encoding},
      {"standard alphabet", "+/" + good_text.substr(2), encoding},
      {"character outside the alphabet", good_text.substr(0, 8) + "." + good_text.substr(9), encoding},
      {"non-zero trailing bits", "QR", encoding},
      {"impossible length", "QUJDR", encoding},
      {"white space in the text", good_text.substr(0, 4) + " " + good_text.substr(4), encoding},
      {"over 512 bytes", std::string(1024, 'A'), too_long},
      {"not JSON", "QQ", content},
      {"array form", url64("[1,\"ocr\",\"" + hash + "\",-7,3]"), content},
      {"extra key", url64(body(good + ",\"extra\":0")), content},
      {"missing sortValue", url64(body("\"version\":1,\"kind\":\"ocr\",\"querySha256\":\"" + hash +
                                       "\",\"primaryKey\":3")),
       content},
      {"repeated key", url64(body(good + ",\"primaryKey\":3")), content},
      {"version 300", url64(body("\"version\":300,\"kind\":\"ocr\"" + tail)), content},
      {"version as text", url64(body("\"version\":\"1\",\"kind\":\"ocr\"" + tail)), content},
      {"fractional sort value", url64(body("\"version\":1,\"kind\":\"ocr\",\"querySha256\":\"" + hash +
                                           "\",\"sortValue\":1.5,\"primaryKey\":3")),
       content},
      {"sort value beyond 64 bits", url64(body("\"version\":1,\"kind\":\"ocr\",\"querySha256\":\"" + hash +
                                               "\",\"sortValue\":9223372036854775808,\"primaryKey\":3")),
       content},
      {"trailing bytes", url64(body(good) + "x"), content},
      {"version 2", url64(body("\"version\":2,\"kind\":\"ocr\"" + tail)), mismatch},
      {"other kind", url64(body("\"version\":1,\"kind\":\"ocr_all\"" + tail)), mismatch},
      {"other hash", url64(body("\"version\":1,\"kind\":\"ocr\",\"querySha256\":\"" + std::string(64, 'b') +
                                "\",\"sortValue\":1,\"primaryKey\":3")),
       mismatch},
      {"upper-case hash", url64(body("\"version\":1,\"kind\":\"ocr\",\"querySha256\":\"" + std::string(64, 'A') +
                                     "\",\"sortValue\":1,\"primaryKey\":3")),
       mismatch},
      {"primaryKey 0", url64(body("\"version\":1,\"kind\":\"ocr\",\"querySha256\":\"" + hash +
                                  "\",\"sortValue\":1,\"primaryKey\":0")),
       mismatch},
  };
  for (const auto& c : cases) {
    // The expected kind and hash stay the same for all cases, so the outcome depends on the cursor
    // text alone.
    auto r = decode_active_cursor(c.text, "ocr", hash);
    if (c.expected.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().display());
    } else {
      // This has to be a fatal check because the next line reads the error. A case accepted by
      // mistake ends the test, and later cases do not run.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().display(), c.expected) << c.name;
    }
  }
  auto accepted = decode_active_cursor(good_text, "ocr", hash);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(*accepted, (ActiveCursorPosition{-7, 3}));
  // Uses the "lowest sort value" case by its index, so a case inserted before it in the list must
  // be matched by a new index here.
  auto lowest = decode_active_cursor(cases[2].text, "ocr", hash);
  ASSERT_TRUE(lowest.ok());
  // The magnitude 9223372036854775808 is one more than the largest int64, so the number must be
  // read together with its sign; the same digits without the minus are refused above.
  EXPECT_EQ(lowest->sort_value, std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace tova
