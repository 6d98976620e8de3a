// The group listings on a seeded store: the Membership reader's rules, legacy groups folded by id
// (member order, first name, earliest positive time, favourites, trashed and content members left
// out), the per-kind listing with continued groups listed twice, the unified sort, an unreadable
// group object that leaves its kind listed, and the read transaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_record.h"
#include "records/record_groups/listing.h"
#include "records/record_pages/seed.h"
#include "storage/store.h"

namespace tova::testing {
namespace {

// The position and the created time go in as raw JSON, so a caller can pass null, a negative
// number or 18446744073709551615; only the id and the name are quoted. membership("g1", "One",
// "2", "500") gives {"id":"g1","name":"One","position":2,"createdAtMs":500}, and without a created
// time that key is left out.
std::string membership(std::string_view id, std::string_view name, std::string_view position,
                       std::string_view created = "") {
  std::string out = "{\"id\":" + json::quoted(id) + ",\"name\":" + json::quoted(name) + ",\"position\":" +
                    std::string(position);
  if (!created.empty()) out += ",\"createdAtMs\":" + std::string(created);
  return out + "}";
}
// The extra text lands after the group object and inside the outer braces, so it must bring its
// own leading comma, as in ,"favoriteAtMs":1.
std::string in_group(std::string_view field, const std::string& object, std::string_view extra = "") {
  return "{\"" + std::string(field) + "\":" + object + std::string(extra) + "}";
}

TEST(MembershipTest, ReadRules) {
  struct Case {
    const char* text;
    bool reads;
    const char* error_part;
  };
  // The position is an unsigned 64-bit integer: 18446744073709551615 reads and one more is
  // refused. The creation time may be null or negative here, because the listing, not the reader,
  // drops times that are not positive. Unknown keys and trailing blanks pass; a repeated key or
  // trailing text does not.
  const Case cases[] = {
      {R"({"id":"","name":"","position":0,"other":{"x":1}})", true, ""},
      {R"({"id":"g","name":"n","position":18446744073709551615,"createdAtMs":null})", true, ""},
      {R"({"id":"g","name":"n","position":1,"createdAtMs":-5} )", true, ""},
      {R"({"id":"g","name":"n"})", false, "missing field `position`"},
      {R"({"id":"g","position":1})", false, "missing field `name`"},
      {R"({"id":"g","name":"n","position":-1})", false, "-1"},
      {R"({"id":"g","name":"n","position":1.5})", false, "1.5"},
      {R"({"id":"g","name":"n","position":"1"})", false, "string"},
      {R"({"id":"g","name":"n","position":18446744073709551616})", false, ""},
      {R"({"id":"g","name":"n","position":1,"createdAtMs":"5"})", false, "string"},
      {R"({"id":"g","name":"n","position":1,"createdAtMs":2.5})", false, "2.5"},
      {R"({"id":"g","id":"h","name":"n","position":1})", false, "duplicate field `id`"},
      {R"({"id":7,"name":"n","position":1})", false, "integer"},
      {R"({"id":"g","name":"n","position":1} x)", false, ""},
      {R"(["g","n",1])", false, ""},
  };
  for (const Case& c : cases) {
    auto read = json::decode_text<Membership>(c.text);
    EXPECT_EQ(read.ok(), c.reads) << c.text;
    // The error exists only on a failed read, so the guard keeps a row that reads unexpectedly
    // from asking for one; the check above has already reported that row.
    if (!read) EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.text << ": " << read.error();
  }
}

// The record ids keep the order they were given in ("y" before "x"), and an absent time drops the
// key instead of writing null.
TEST(GroupSummaryDtoTest, CreationTimeLeftOutWhenAbsent) {
  GroupSummaryDto dto{"g1", "A", {"y", "x"}, 0, std::nullopt};
  EXPECT_EQ(json::encode_text(dto), R"({"id":"g1","name":"A","recordIds":["y","x"],"favoriteCount":0})");
  dto.created_at_ms = 300;
  EXPECT_EQ(json::encode_text(dto), R"({"id":"g1","name":"A","recordIds":["y","x"],"favoriteCount":0,"createdAtMs":300})");
}

class ListingTest : public ::testing::Test {
 protected:
  // The writer connection stays locked until f has returned. The plain auto return type hands the
  // result back by value, so it outlives the lock. EXPECT_TRUE stands here because the ASSERT
  // macros need a function that returns void.
  template <typename F>
  auto on_writer(F&& f) {
    auto guard = lock_writer_connection(store.storage());
    EXPECT_TRUE(guard);
    return f(**guard);
  }
  // A failed listing is reported as a test failure and then becomes an empty list, so the caller
  // can go on comparing without touching a missing value.
  std::vector<GroupSummaryDto> kind_groups(RecordKind kind) {
    auto list = on_writer([&](db::Connection& c) { return load_kind_groups(c, kind); });
    EXPECT_TRUE(list) << list.error().display();
    return list ? *list : std::vector<GroupSummaryDto>{};
  }
  std::vector<ContentGroup> unified() {
    auto list = on_writer([&](db::Connection& c) { return list_unified_groups(c); });
    EXPECT_TRUE(list) << list.error().display();
    return list ? *list : std::vector<ContentGroup>{};
  }
  static std::string text(const std::vector<GroupSummaryDto>& list) { return json::encode_text(list); }
  void paste(const std::string& id, const std::string& unknown) { store.add_paste({.id = id, .unknown_json = unknown}); }

  SeedStore store;
};

TEST_F(ListingTest, LegacyGroupsFoldedById) {
  const auto rg = [](const std::string& object, std::string_view extra = "") {
    return in_group("recordGroup", object, extra);
  };
  // Positions 2, 0, 2 for z, y, x; two names for g2 (the first row read names it).
  paste("z", rg(membership("g1", "One", "2", "500")));
  // This row gives g1 its creation time: of 500, 300 and 0, zero is not a time and 300 is the
  // earliest left. It is also the one favourite of the group, since the "5" on x is a string and
  // not a number.
  paste("y", rg(membership("g1", "One", "0", "300"), R"(,"favoriteAtMs":1)"));
  paste("x", rg(membership("g1", "One", "2", "0"), R"(,"favoriteAtMs":"5")"));
  // None of the three g2 rows has a positive time (null, -4 and no key), so the group is listed
  // without createdAtMs. A favourite time of 0 does not count as a favourite.
  paste("b1", rg(membership("g2", "A", "0", "null"), R"(,"favoriteAtMs":0)"));
  paste("b2", rg(membership("g2", "B", "1", "-4")));
  paste("b3", rg(membership("g2", "B", "10")));
  // Both rows sit at position 1, so the id decides, and "lon" comes before "long" although it is
  // added later.
  paste("long", rg(membership("g3", "P", "1")));
  paste("lon", rg(membership("g3", "P", "1")));
  // This position and the one of "low" lie above the signed 64-bit range. Read as signed numbers
  // they would be negative and sort before position 1; the expected order has them last, "low"
  // (2^63) before "big" (2^64 - 1).
  paste("big", rg(membership("g3", "P", "18446744073709551615")));
  // A key written with an escape is the same key.
  paste("esc", R"({"record\u0047roup":{"id":"g4","name":"E","position":0}})");
  paste("low", rg(membership("g3", "P", "9223372036854775808")));
  // Not in any legacy group: other values under the key, or the other kind's key.
  paste("n1", R"({"recordGroup":"g1"})");
  paste("n2", R"({"recordGroup":["g1","One",0]})");
  // Paste items are grouped by recordGroup alone, so this object adds no "n3" to g1 even though
  // its id and name match.
  paste("n3", in_group("imageGroup", membership("g1", "One", "0")));
  // A member of a content group keeps its old object but counts only there.
  paste("c1", rg(membership("g1", "One", "1")));
  store.add_group("content:c", std::nullopt);
  store.add_group_member("paste", "c1", "content:c");

  // In g1, y leads with position 0, and x and z share position 2 and fall back to their ids. c1 is
  // missing from g1 and appears only under content:c.
  EXPECT_EQ(text(kind_groups(RecordKind::Paste)),
            R"([{"id":"g1","name":"One","recordIds":["y","x","z"],"favoriteCount":1,"createdAtMs":300},)"
            R"({"id":"g2","name":"A","recordIds":["b1","b2","b3"],"favoriteCount":0},)"
            R"({"id":"g3","name":"P","recordIds":["lon","long","low","big"],"favoriteCount":0},)"
            R"({"id":"g4","name":"E","recordIds":["esc"],"favoriteCount":0},)"
            R"({"id":"content:c","name":"group","recordIds":["c1"],"favoriteCount":0}])");

  auto one = on_writer([](db::Connection& c) { return query_legacy_groups(c, RecordKind::Paste, "g2"); });
  ASSERT_TRUE(one);
  EXPECT_EQ(text(*one), R"([{"id":"g2","name":"A","recordIds":["b1","b2","b3"],"favoriteCount":0}])");
  // An id that no record carries is a success with an empty list, not an error.
  auto none = on_writer([](db::Connection& c) { return query_legacy_groups(c, RecordKind::Paste, "nope"); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Path references use the same recordGroup key as paste items, so this shows that the groups are
  // read per kind and not just per key.
  EXPECT_TRUE(kind_groups(RecordKind::PathRef).empty());
}

TEST_F(ListingTest, TrashedImagesLeftOutArchivedKept) {
  store.add_image({.id = "live", .unknown_json = in_group("imageGroup", membership("i", "I", "0"))});
  store.add_image({.id = "old", .archived_month = "2024-01", .unknown_json = in_group("imageGroup", membership("i", "I", "1"))});
  store.add_image({.id = "bin", .deleted_at_ms = 5, .unknown_json = in_group("imageGroup", membership("i", "I", "2"))});
  // This trashed image is the only member of group j, so the whole group disappears from the
  // listing; group i merely loses "bin".
  store.add_image({.id = "gone", .deleted_at_ms = 5, .unknown_json = in_group("imageGroup", membership("j", "J", "0"))});
  EXPECT_EQ(text(kind_groups(RecordKind::Ocr)), R"([{"id":"i","name":"I","recordIds":["live","old"],"favoriteCount":0}])");
}

TEST_F(ListingTest, MixedContentGroupPerKindAndContinuedLegacyGroupListedTwice) {
  store.add_image({.id = "o1"});
  store.add_image({.id = "o2"});
  paste("p1", R"({"favoriteAtMs":1})");
  store.add_group("content:m", 50, "Mixed");
  // The positions interleave the kinds as o2, p1, o1. Each kind's listing keeps its own members in
  // that order, so ocr shows o2, o1 and paste shows p1, and favourites are counted per kind: 0 and
  // 1.
  store.add_group_member("ocr", "o2", "content:m", 0);
  store.add_group_member("paste", "p1", "content:m", 1);
  store.add_group_member("ocr", "o1", "content:m", 2);
  // g1 continued by a content group for p2; p3 still carries only the legacy object.
  paste("p2", "{}");
  paste("p3", in_group("recordGroup", membership("g1", "Legacy", "0", "900")));
  // The legacy_kind and legacy_id columns tie this group to g1. The per-kind listing then shows it
  // under the id g1, not under its own id, which is why g1 appears twice there with different
  // members.
  store.exec("INSERT INTO content_groups(id, name, created_at_ms, legacy_kind, legacy_id) "
             "VALUES ('legacy:paste:g1', 'Continued', 800, 'paste', 'g1')");
  store.add_group_member("paste", "p2", "legacy:paste:g1");

  EXPECT_EQ(text(kind_groups(RecordKind::Ocr)),
            R"([{"id":"content:m","name":"Mixed","recordIds":["o2","o1"],"favoriteCount":0,"createdAtMs":50}])");
  EXPECT_EQ(text(kind_groups(RecordKind::Paste)),
            R"([{"id":"g1","name":"Legacy","recordIds":["p3"],"favoriteCount":0,"createdAtMs":900},)"
            R"({"id":"content:m","name":"Mixed","recordIds":["p1"],"favoriteCount":1,"createdAtMs":50},)"
            R"({"id":"g1","name":"Continued","recordIds":["p2"],"favoriteCount":0,"createdAtMs":800}])");

  // In the unified list the old group takes the id legacy:paste:g1, the same as the continuing
  // group, so names are needed to tell them apart. The times 900, 800 and 50 give the order.
  const auto all = unified();
  std::vector<std::string> ids;
  for (const auto& g : all) ids.push_back(g.id + "/" + g.name);
  EXPECT_EQ(ids, (std::vector<std::string>{"legacy:paste:g1/Legacy", "legacy:paste:g1/Continued", "content:m/Mixed"}));
  const ContentGroup& legacy = all[0];
  EXPECT_EQ(legacy.legacy_kind, RecordKind::Paste);
  EXPECT_EQ(legacy.legacy_id, "g1");
  EXPECT_EQ(legacy.members, (std::vector<RecordRef>{{RecordKind::Paste, "p3"}}));
  // The revision carried by a listed group must equal the one computed again from that same group.
  EXPECT_EQ(legacy.revision, compute_group_revision(legacy).revision);
  // Here the favourites are summed over both kinds, so p1 counts although the other two members
  // are images.
  EXPECT_EQ(all[2].favorite_count, 1u);
}

TEST_F(ListingTest, UnifiedSortLaterFirstTimelessLastTiesById) {
  store.add_paste({.id = "p"});
  store.add_group("b", std::nullopt, "no time b");
  store.add_group_member("paste", "p", "b");
  store.add_path_ref({.id = "f1"});
  store.add_group("a", std::nullopt, "no time a");
  store.add_group_member("path_ref", "f1", "a");
  store.add_path_ref({.id = "f2"});
  store.add_group("content:1000", 1000);
  store.add_group_member("path_ref", "f2", "content:1000");
  store.add_path_ref({.id = "f3"});
  store.add_group("content:2000", 2000);
  store.add_group_member("path_ref", "f3", "content:2000");
  store.add_path_ref({.id = "f4"});
  store.add_group("content:z", 1000);
  store.add_group_member("path_ref", "f4", "content:z");
  // The same legacy id under two kinds: two groups; one without a positive time.
  store.add_image({.id = "i1", .unknown_json = in_group("imageGroup", membership("g", "G", "0", "0"))});
  store.add_path_ref({.id = "f5", .unknown_json = in_group("recordGroup", membership("g", "G", "0", "1500"))});

  std::vector<std::string> ids;
  for (const auto& g : unified()) ids.push_back(g.id);
  // The times run 2000, 1500, 1000, 1000. The tie at 1000 is settled by id, "content:1000" before
  // "content:z". The groups without a time follow, also by id, and the ocr group g is among them
  // because its time is 0.
  EXPECT_EQ(ids, (std::vector<std::string>{"content:2000", "legacy:path_ref:g", "content:1000", "content:z", "a", "b",
                                           "legacy:ocr:g"}));
}

TEST_F(ListingTest, UnreadableGroupObjectCountsInNoGroupAndTheKindStillLists) {
  paste("good", in_group("recordGroup", membership("g1", "One", "0")));
  paste("nopos", R"({"recordGroup":{"id":"g1","name":"One"}})");
  paste("badtype", R"({"recordGroup":{"id":"g2","name":"Two","position":"1"}})");
  store.add_path_ref({.id = "f", .unknown_json = in_group("recordGroup", membership("h", "H", "0"))});

  ::testing::internal::CaptureStderr();
  const auto paste_groups = kind_groups(RecordKind::Paste);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text(paste_groups), R"([{"id":"g1","name":"One","recordIds":["good"],"favoriteCount":0}])");
  // One line is written for each unreadable object, here for "nopos" and "badtype". "nopos" names
  // the same group as "good", yet g1 is still listed with its readable member.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.find(unreadable_membership_line(RecordKind::Paste, "nopos", "missing field `position`")),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("paste record \"badtype\""), std::string::npos) << err;

  ::testing::internal::CaptureStderr();
  // Listing another kind does not read the paste objects, so nothing is written to the error
  // stream.
  EXPECT_EQ(text(kind_groups(RecordKind::PathRef)), R"([{"id":"h","name":"H","recordIds":["f"],"favoriteCount":0}])");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  // The two groups are g1 and h; g2 has no readable member and does not exist. The unified list
  // covers paste items too, so the capture keeps their lines out of the test output.
  EXPECT_EQ(unified().size(), 2u);
  ::testing::internal::GetCapturedStderr();
}

TEST(ReadKindGroupsTxTest, ListsInAReadTransactionAndRollsBackAFailure) {
  for (SeedStorage where : {SeedStorage::OnDisk, SeedStorage::InMemory}) {
    SeedStore store(where);
    store.add_image({.id = "a", .unknown_json = in_group("imageGroup", membership("g", "G", "0", "5"))});
    auto list = read_kind_groups_tx(store.storage(), RecordKind::Ocr);
    ASSERT_TRUE(list) << list.error().display();
    EXPECT_EQ(json::encode_text(*list), R"([{"id":"g","name":"G","recordIds":["a"],"favoriteCount":0,"createdAtMs":5}])");

    // A stored kind the reader does not know fails the listing; the connection leaves no
    // transaction open behind it.
    store.add_paste({.id = "p"});
    // The group holds only a paste item, yet the ocr listing below must fail: the stored kind is
    // checked whether or not the group has members of the requested kind.
    store.exec("INSERT INTO content_groups(id, name, legacy_kind, legacy_id) VALUES ('x', 'X', 'image', 'x')");
    store.add_group_member("paste", "p", "x");
    auto failed = read_kind_groups_tx(store.storage(), RecordKind::Ocr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "数据格式错误：不支持的标签记录类型：image");
    // A pool size of 0 still gets one turn, so the check runs for every storage. Autocommit is on
    // only while no transaction is open, so a failed listing that kept its transaction would show
    // here.
    for (std::size_t i = 0; i < std::max<std::size_t>(store.storage().read_pool_size(), 1); ++i) {
      auto guard = lock_read_connection(store.storage());
      ASSERT_TRUE(guard);
      EXPECT_TRUE((*guard)->is_autocommit());
    }
  }
}

}  // namespace
}  // namespace tova::testing
