// The content query: its decoding and limits, the fingerprint's exact form, the cursor's text
// checks, the units a page folds records into (groups, pins, scopes, group times, filters), paging
// by cursor, the per-kind counts, and the command as the UI calls it.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "records/command_fixture.h"
#include "records/content_browser/commands.h"
#include "records/content_browser/query.h"
#include "records/content_browser/query_page.h"
#include "records/record_pages/pinned_order.h"
#include "records/record_pages/seed.h"
#include "storage/assets_fs.h"
#include "storage/store.h"
#include "core/crypto.h"

namespace tova::testing {
namespace {

constexpr const char* kInvalid = "数据格式错误：content_query_invalid";
const std::string kQueryGroup = "content:" + std::string(32, 'a');

ContentQuery parse_query(const std::string& text) {
  auto q = json::decode_text<ContentQuery>(text);
  EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error());
  return q ? *q : ContentQuery{};
}

TEST(ContentQueryDecoding, NullAndOutOfRangeValuesAreDecodingErrors) {
  for (const char* text : {R"({"scope":null})", R"({"search":null})", R"({"tagIds":null})", R"({"groupsOnly":null})",
                           R"({"limit":null})", R"({"limit":-1})", R"({"limit":1.5})", R"({"kind":"ocr_all"})",
                           R"({"startTimestamp":1.5})", R"({"scope":"history","scope":"all"})"})
    EXPECT_FALSE(json::decode_text<ContentQuery>(text)) << text;
  const ContentQuery q = parse_query(R"({"month":null,"kind":null,"cursor":null,"other":1})");
  EXPECT_EQ(q.scope, "history");
  EXPECT_EQ(q.limit, 50u);
}

TEST(ContentQueryValidation, Limits) {
  struct Case {
    const char* what;
    std::string query;
    bool accepted;
  };
  auto tags = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
    return out + "]";
  };
  const std::vector<Case> cases{
      {"limit 0", R"({"limit":0})", false},
      {"limit 1000", R"({"limit":1000})", true},
      {"limit 1001", R"({"limit":1001})", false},
      {"search 4096 spaces", R"({"search":")" + std::string(4096, ' ') + "\"}", true},
      {"search 4097 spaces", R"({"search":")" + std::string(4097, ' ') + "\"}", false},
      {"64 tags", R"({"tagIds":)" + tags(64) + "}", true},
      {"65 tags", R"({"tagIds":)" + tags(65) + "}", false},
      {"both group flags", R"({"groupsOnly":true,"ungroupedOnly":true})", false},
      {"scope History", R"({"scope":"History"})", false},
      {"scope favorites", R"({"scope":"favorites"})", true},
  };
  for (const auto& c : cases) {
    auto built = build_content_unit_sql(parse_query(c.query));
    EXPECT_EQ(bool(built), c.accepted) << c.what;
    if (!built) EXPECT_EQ(built.error().display(), kInvalid) << c.what;
  }
}

TEST(ContentQueryFingerprint, ExactFormAndWhatChangesIt) {
  const ContentQuery q = parse_query(R"({"kind":"paste","search":" a\"é\n","tagIds":["t2","t1"],"limit":7,"cursor":"x"})");
  const std::string form =
      R"({"month":null,"startTimestamp":null,"endTimestamp":null,"kind":"paste","scope":"history",)"
      R"("search":" a\"é\n","tagIds":["t2","t1"],"groupsOnly":false,"ungroupedOnly":false,"onlyFavorites":false,)"
      R"("cursor":null,"limit":50})";
  EXPECT_EQ(content_query_fingerprint(q), "groups-v2:" + tova::sha256_hex_of(form));

  ContentQuery other_limit = q;
  other_limit.limit = 3;
  EXPECT_EQ(content_query_fingerprint(other_limit), content_query_fingerprint(q));
  ContentQuery spaced = q;
  spaced.search += " ";
  EXPECT_NE(content_query_fingerprint(spaced), content_query_fingerprint(q));
  ContentQuery kind = q;
  kind.kind = RecordKind::Ocr;
  EXPECT_NE(content_query_fingerprint(kind), content_query_fingerprint(q));
}

TEST(ContentCursorText, RoundTripAndRefusals) {
  const ContentCursor cursor{"groups-v2:f", -5, "record:ocr:a", 9223372036854775807LL, 3};
  const std::string text = encode_content_cursor(cursor);
  EXPECT_EQ(text.find('='), std::string::npos);
  auto back = decode_content_cursor(text, "groups-v2:f");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, "record:ocr:a");
  EXPECT_EQ(back->time, -5);

  auto url = [](const std::string& json_text) { return base64::encode(json_text, base64::Alphabet::UrlSafe); };
  const std::string min = std::to_string(std::numeric_limits<std::int64_t>::min());
  const std::vector<std::pair<const char*, std::string>> refused{
      {"other listing", text},
      {"trailing =", encode_content_cursor(ContentCursor{"groups-v2:g", 1, "k", 1, 1}) + "="},
      {"standard alphabet", base64::encode(std::string("{\"query\":\"groups-v2:g\",\"time\":1,\"key\":\"k>?\",\"pin\":1,\"restoration\":1}"))},
      {"extra key", url(R"({"query":"groups-v2:g","time":1,"key":"k","pin":1,"restoration":1,"x":1})")},
      {"missing key", url(R"({"query":"groups-v2:g","time":1,"key":"k","pin":1})")},
      {"repeated key", url(R"({"query":"groups-v2:g","time":1,"time":2,"key":"k","pin":1,"restoration":1})")},
      {"array", url(R"(["groups-v2:g",1,"k",1,1])")},
      {"trailing text", url(R"({"query":"groups-v2:g","time":1,"key":"k","pin":1,"restoration":1}x)")},
      {"time without negation", url(R"({"query":"groups-v2:g","time":)" + min + R"(,"key":"k","pin":1,"restoration":1})")},
      {"restoration without negation", url(R"({"query":"groups-v2:g","time":1,"key":"k","pin":1,"restoration":)" + min + "}")},
      {"too long", std::string(4097, 'A')},
  };
  for (const auto& [what, t] : refused) {
    auto r = decode_content_cursor(t, "groups-v2:g");
    EXPECT_FALSE(r) << what;
    if (!r) EXPECT_EQ(r.error().display(), kInvalid) << what;
  }
  EXPECT_TRUE(decode_content_cursor(url(" {\"query\":\"groups-v2:g\",\"time\":1,\"key\":\"k\",\"pin\":1,\"restoration\":1} \n"),
                                    "groups-v2:g"));
}

class ContentPageTest : public ::testing::Test {
 protected:
  ContentPage page(const std::string& query_text) {
    auto p = query_content_page(store.storage(), parse_query(query_text));
    EXPECT_TRUE(p) << query_text << ": " << (p ? "" : p.error().display());
    return p ? std::move(p).value() : ContentPage{};
  }
  static std::vector<std::string> keys(const ContentPage& p) {
    std::vector<std::string> out;
    for (const auto& item : p.items) out.push_back(item.key);
    return out;
  }
  static std::vector<std::string> ids(const std::vector<RecordRef>& refs) {
    std::vector<std::string> out;
    for (const auto& r : refs) out.push_back(r.id);
    return out;
  }

  SeedStore store;
};

TEST_F(ContentPageTest, GroupOfThreeWithOnePinnedIsOnePinnedUnit) {
  store.add_group(kQueryGroup, 1);
  for (int i = 1; i <= 3; ++i) {
    store.add_paste({.id = "g" + std::to_string(i), .text = "t", .modified_at_ms = 100 * i});
    store.add_group_member("paste", "g" + std::to_string(i), kQueryGroup, i);
  }
  const std::int64_t pinned = store.query_i64("SELECT item_pk FROM paste_items WHERE id='g1'");
  store.pin("paste_pins", pinned, 5);
  const std::int64_t other = store.add_path_ref({.id = "other", .created_at_ms = 5000});
  store.pin("path_reference_pins", other, 2);
  store.add_image({.id = "loose", .timestamp_ms = 9000});

  const ContentPage p = page("{}");
  EXPECT_EQ(keys(p), (std::vector<std::string>{kQueryGroup, "record:path_ref:other", "record:ocr:loose"}));
  EXPECT_EQ(p.total, 3u);
  EXPECT_EQ(p.record_count, 5u);
  EXPECT_EQ(p.pinned_count, 2u);
  ASSERT_EQ(p.items.size(), 3u);
  const ContentPageItem& group = p.items[0];
  EXPECT_TRUE(group.pinned);
  EXPECT_EQ(group.group_id, kQueryGroup);
  EXPECT_EQ(ids(group.matching_members), (std::vector<std::string>{"g3", "g2", "g1"}));
  EXPECT_EQ(ids(group.pinned_members), (std::vector<std::string>{"g1"}));
  EXPECT_EQ(group.record.reference.id, "g3");
  EXPECT_FALSE(p.items[2].pinned);
}

TEST_F(ContentPageTest, GroupCreationTimeCountsInHistoryNotArchive) {
  store.add_group(kQueryGroup, 9000);
  for (const char* id : {"m1", "m2"}) {
    store.add_image({.id = id, .timestamp_ms = 1000, .archived_month = std::string("2026-01")});
    store.add_group_member("ocr", id, kQueryGroup);
  }
  store.add_image({.id = "solo", .timestamp_ms = 5000, .archived_month = std::string("2026-01")});
  store.add_image({.id = "h1", .timestamp_ms = 1000});
  store.add_image({.id = "h2", .timestamp_ms = 1000});
  store.add_image({.id = "hsolo", .timestamp_ms = 5000});
  const std::string g2 = "content:" + std::string(32, 'b');
  store.add_group(g2, 9000);
  store.add_group_member("ocr", "h1", g2);
  store.add_group_member("ocr", "h2", g2);

  EXPECT_EQ(keys(page(R"({"scope":"history"})")), (std::vector<std::string>{g2, "record:ocr:hsolo"}));
  // A legacy group's time is the earliest positive createdAtMs among all its members, matching or not.
  store.add_paste({.id = "l1", .text = "match", .modified_at_ms = 1000, .unknown_json = legacy_group_json("recordGroup", "lg")});
  store.add_paste({.id = "l2", .text = "other", .modified_at_ms = 1000, .unknown_json = legacy_group_json("recordGroup", "lg", 7000)});
  store.add_paste({.id = "p-solo", .text = "match", .modified_at_ms = 6000});
  EXPECT_EQ(keys(page(R"({"kind":"paste","search":"match"})")),
            (std::vector<std::string>{"legacy:paste:lg", "record:paste:p-solo"}));
  EXPECT_EQ(keys(page(R"({"kind":"paste","search":"match","scope":"all"})")),
            (std::vector<std::string>{"legacy:paste:lg", "record:paste:p-solo"}));
  EXPECT_EQ(keys(page(R"({"scope":"archive"})")), (std::vector<std::string>{"record:ocr:solo", kQueryGroup}));
}

TEST_F(ContentPageTest, HistoryTakesArchivedRecordsPinnedThere) {
  const std::int64_t pinned = store.add_paste({.id = "pinned", .text = "t", .archived_month = std::string("2026-02")});
  store.pin("paste_pins", pinned, 1);
  store.add_paste({.id = "archived", .text = "t", .archived_month = std::string("2026-02")});
  store.add_paste({.id = "active", .text = "t"});
  EXPECT_EQ(keys(page(R"({"scope":"history"})")),
            (std::vector<std::string>{"record:paste:pinned", "record:paste:active"}));
  EXPECT_EQ(page(R"({"scope":"archive"})").total, 2u);
  EXPECT_EQ(page(R"({"scope":"all"})").total, 3u);
}

TEST_F(ContentPageTest, FiltersFoldUnitsOfMatchingMembersOnly) {
  store.add_group(kQueryGroup, 1, "Holiday trip");
  for (const char* id : {"a", "b", "c"}) {
    store.add_paste({.id = id, .text = std::string("text ") + id, .modified_at_ms = 100});
    store.add_group_member("paste", id, kQueryGroup);
  }
  store.add_image({.id = "no-image", .timestamp_ms = 200});
  store.add_image({.id = "with-image", .timestamp_ms = 300, .image_asset_file_pk = store.add_managed_file("assets/i.png", "i")});
  store.add_path_ref({.id = "ref", .created_at_ms = 400});
  const std::int64_t tag = store.add_tag("tag-1", "one");
  store.tag("paste", store.query_i64("SELECT item_pk FROM paste_items WHERE id='b'"), tag);
  store.tag("path_ref", store.query_i64("SELECT path_ref_pk FROM path_references WHERE id='ref'"), tag);

  const ContentPage tagged = page(R"({"tagIds":["tag-1"]})");
  EXPECT_EQ(keys(tagged), (std::vector<std::string>{"record:path_ref:ref", kQueryGroup}));
  ASSERT_EQ(tagged.items.size(), 2u);
  EXPECT_EQ(ids(tagged.items[1].matching_members), (std::vector<std::string>{"b"}));

  EXPECT_EQ(keys(page(R"({"ungroupedOnly":true})")),
            (std::vector<std::string>{"record:path_ref:ref", "record:ocr:with-image"}));
  EXPECT_EQ(keys(page(R"({"groupsOnly":true})")), (std::vector<std::string>{kQueryGroup}));

  // A search matching the group's name takes in every member; the excerpt comes with the record.
  const ContentPage named = page(R"({"search":"  HOLIDAY "})");
  ASSERT_EQ(named.items.size(), 1u);
  EXPECT_EQ(named.items[0].matching_members.size(), 3u);
  const ContentPage text = page(R"({"search":"text b"})");
  ASSERT_EQ(text.items.size(), 1u);
  EXPECT_NE(text.items[0].record.record.get("searchExcerpt"), nullptr);
}

TEST_F(ContentPageTest, FavoritesNeedAnIntegerAboveZero) {
  store.add_paste({.id = "fav", .text = "t", .modified_at_ms = 10, .unknown_json = R"({"favoriteAtMs":500})"});
  store.add_paste({.id = "text", .text = "t", .unknown_json = R"({"favoriteAtMs":"123"})"});
  store.add_paste({.id = "zero", .text = "t", .unknown_json = R"({"favoriteAtMs":0})"});
  // The key spelled with an escape is the same key.
  store.add_paste({.id = "escaped", .text = "t", .modified_at_ms = 5, .unknown_json = R"({"favorite\u0041tMs":400})"});
  store.add_image({.id = "ofav", .timestamp_ms = 10, .archived_month = std::string("2025-12"),
                   .unknown_json = R"({"favoriteAtMs":900})"});
  store.add_path_ref({.id = "archived", .archived_month = std::string("2025-11")});

  const ContentPage favorites = page(R"({"scope":"favorites"})");
  EXPECT_EQ(keys(favorites), (std::vector<std::string>{"record:ocr:ofav", "record:paste:fav", "record:paste:escaped"}));
  EXPECT_EQ(favorites.favorite_count, 3u);
  EXPECT_EQ(keys(page(R"({"onlyFavorites":true,"kind":"paste"})")),
            (std::vector<std::string>{"record:paste:fav", "record:paste:escaped"}));

  const ContentPage pastes = page(R"({"kind":"paste","scope":"all"})");
  EXPECT_EQ(pastes.archived_count, 2u);  // the other kinds' archived records count
  EXPECT_EQ(pastes.favorite_count, 2u);  // the query's kind only
  EXPECT_EQ(pastes.available_kinds, (std::vector<RecordKind>{RecordKind::Ocr, RecordKind::Paste, RecordKind::PathRef}));
}

TEST_F(ContentPageTest, PagingByCursorAndTheEmptyPage) {
  for (int i = 0; i < 5; ++i) store.add_path_ref({.id = "r" + std::to_string(i), .created_at_ms = 100 + i});
  store.add_path_ref({.id = "same", .created_at_ms = 102});  // ties are ordered by unit key

  ContentPage first = page(R"({"limit":4})");
  EXPECT_EQ(keys(first), (std::vector<std::string>{"record:path_ref:r4", "record:path_ref:r3", "record:path_ref:r2",
                                                    "record:path_ref:same"}));
  ASSERT_TRUE(first.next_cursor);
  // The page size may change between pages; the cursor stays valid.
  const ContentPage second = page(R"({"limit":2,"cursor":")" + *first.next_cursor + "\"}");
  EXPECT_EQ(keys(second), (std::vector<std::string>{"record:path_ref:r1", "record:path_ref:r0"}));
  EXPECT_FALSE(second.next_cursor);
  EXPECT_EQ(second.total, 6u);

  auto other = query_content_page(store.storage(), parse_query(R"({"kind":"ocr","cursor":")" + *first.next_cursor + "\"}"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), kInvalid);

  const ContentPage none = page(R"({"kind":"ocr"})");
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.total, 0u);
  EXPECT_FALSE(none.next_cursor);
  EXPECT_EQ(none.available_kinds, (std::vector<RecordKind>{RecordKind::PathRef}));
}

TEST_F(ContentPageTest, RefusalsComeBeforeAnyConnection) {
  // Every connection is held here: a refusal that took one would wait for ever.
  std::vector<ConnectionGuard> held;
  for (std::size_t i = 0; i < store.storage().read_pool_size(); ++i) {
    auto guard = lock_read_connection(store.storage());
    ASSERT_TRUE(guard);
    held.push_back(std::move(guard).value());
  }
  for (const char* query : {R"({"limit":0})", R"({"cursor":"abc="})", R"({"scope":"none"})"}) {
    auto r = query_content_page(store.storage(), parse_query(query));
    ASSERT_FALSE(r) << query;
    EXPECT_EQ(r.error().display(), kInvalid) << query;
  }
}

TEST(ContentPageWithoutDataFolder, EmptyPageAnswersAPageWithAUnitFails) {
  SeedStore store(SeedStorage::InMemory);
  auto empty = query_content_page(store.storage(), ContentQuery{});
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->total, 0u);
  store.add_path_ref({.id = "one"});
  auto one = query_content_page(store.storage(), ContentQuery{});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().display(), "数据格式错误：当前存储没有磁盘数据目录，无法解析 managed asset");
}

class ContentQueryCommandTest : public RecordCommandTest<> {
 protected:
  SeedStore store;
};

TEST_F(ContentQueryCommandTest, AnswersAndRefusesAsTheUiSeesIt) {
  start_dispatcher(store, register_content_query_commands);
  store.add_path_ref({.id = "only", .created_at_ms = 77});
  const std::string answer = ok("query_content_records", R"({"query":{"kind":"path_ref"}})");
  EXPECT_EQ(answer.rfind(R"({"items":[{"key":"record:path_ref:only","groupId":null,"record":{"reference":)", 0), 0u)
      << answer;
  EXPECT_NE(answer.find(R"("matchingMembers":[{"kind":"path_ref","id":"only"}],"pinnedMembers":[],"pinned":false}],)"
                        R"("nextCursor":null,"total":1,"recordCount":1,"pinnedCount":0,"availableKinds":["path_ref"],)"
                        R"("archivedCount":0,"favoriteCount":0})"),
            std::string::npos)
      << answer;
  EXPECT_EQ(fails("query_content_records", R"({"query":{"limit":1001}})"), kInvalid);
  EXPECT_NE(fails("query_content_records", R"({"query":{"scope":null}})"), kInvalid);
}

}  // namespace
}  // namespace tova::testing

namespace tova::testing {
namespace {

// The page's group times read legacy groups through a guarded, pre-tested scan; on the groups the
// page's units name it gives the rows of the plain statement of every legacy group.
TEST(ContentGroupTimes, SameRowsAsThePlainLegacyGroupStatement) {
  SeedStore s;
  s.add_image({.id = "i1", .unknown_json = legacy_group_json("imageGroup", "g", 40)});
  s.add_image({.id = "i2", .unknown_json = legacy_group_json("imageGroup", "g", 30)});
  s.add_image({.id = "i3", .unknown_json = R"({"imageGroup":{"id":"h","createdAtMs":"12"}})"});
  s.add_image({.id = "gone", .unknown_json = legacy_group_json("imageGroup", "h", 1)});
  s.exec("UPDATE ocr_records SET deleted_at_ms = 5 WHERE id = 'gone'");
  s.add_paste({.id = "p1", .text = "x", .unknown_json = legacy_group_json("recordGroup", "g", 7)});
  // An escaped key names the same member: only the JSON parse sees it.
  s.add_paste({.id = "p2", .text = "y", .unknown_json = R"({"record\u0047roup":{"id":"e","createdAtMs":9}})"});
  s.add_path_ref({.id = "r1", .unknown_json = legacy_group_json("recordGroup", "z", 0)});
  s.add_path_ref({.id = "r2", .unknown_json = legacy_group_json("recordGroup", "moved", 3)});
  s.add_group("content", 100);
  s.add_group_member("path_ref", "r2", "content");

  const std::string base =
      "WITH base AS (SELECT 'legacy:ocr:g' AS group_id UNION ALL SELECT 'legacy:paste:e' UNION ALL "
      "SELECT 'legacy:path_ref:z')";
  const auto rows = [&](const std::string& sql) {
    auto conn = lock_read_connection(s.storage());
    auto text = (*conn)->query_text("SELECT group_concat(id || '=' || COALESCE(created_at_ms, 'null'), ',') FROM (" +
                                    sql + " ORDER BY id)");
    EXPECT_TRUE(text) << (text ? "" : text.error().display());
    return text ? *text : std::string();
  };
  const std::string fast = rows(base + " SELECT * FROM (" + content_group_times_sql("history") + ")");
  const std::string plain = rows("SELECT * FROM (" + legacy_groups_sql({"ocr", "paste", "path_ref"}) + ")");
  EXPECT_EQ(fast, plain);
  EXPECT_EQ(plain, "content=100,legacy:ocr:g=30,legacy:ocr:h=null,legacy:paste:e=9,legacy:paste:g=7,legacy:path_ref:z=null");
}

}  // namespace
}  // namespace tova::testing
