// The content group store on a seeded database: the revision against the digest of its literal
// text, the three load filters, favourites and hidden members, a corrupt kind, the saves that keep
// trashed images where they are and bring in those of a continued legacy image group, the member
// limit, and the member snapshot.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "records/content_groups/group_store.h"
#include "records/record_pages/seed.h"
#include "storage/store.h"

namespace tova::testing {
namespace {

// The digest computed here, apart from the code under test.
std::string sha256_of(const std::string& text) {
  // EVP_MAX_MD_SIZE is the largest digest OpenSSL can produce, so the buffer fits, and `length` is
  // set by EVP_Digest to the bytes really written, 32 for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte goes first and the digits are lower case: the byte 0x0a becomes
    // "0a", and 32 bytes give 64 characters.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// The revision is the digest of a JSON array of id, name, members and creation time. The legacy id
// and favourite count are set here but do not appear in the literal, so neither may affect the
// revision.
TEST(GroupRevisionTest, DigestOfTheCompactArrayByteForByte) {
  ContentGroup group;
  group.id = "content:1";
  group.name = "旅行 \"A\"";
  group.members = {{RecordKind::Ocr, "a1"}, {RecordKind::Paste, "p\n1"}};
  group.created_at_ms = 123;
  group.legacy_id = "ignored";
  group.favorite_count = 4;
  // The text is written out by hand because one different byte gives another digest. The Chinese
  // characters stay as plain UTF-8, while the quotes in the name and the line break in the id are
  // escaped.
  const std::string literal =
      "[\"content:1\",\"旅行 \\\"A\\\"\",[{\"kind\":\"ocr\",\"id\":\"a1\"},{\"kind\":\"paste\",\"id\":\"p\\n1\"}],123]";
  EXPECT_EQ(compute_group_revision(group).revision, sha256_of(literal));

  // A missing creation time still fills its place in the array, as null. Leaving the element out
  // would change the digest.
  ContentGroup timeless = group;
  timeless.created_at_ms.reset();
  EXPECT_EQ(compute_group_revision(timeless).revision,
            sha256_of(R"(["content:1","旅行 \"A\"",[{"kind":"ocr","id":"a1"},{"kind":"paste","id":"p\n1"}],null])"));

  // Members are digested in list order, so a mere reordering gives a new revision, and an expected
  // revision taken before it no longer matches.
  ContentGroup swapped = group;
  std::swap(swapped.members[0], swapped.members[1]);
  EXPECT_NE(compute_group_revision(swapped).revision, compute_group_revision(group).revision);
}

class GroupStoreTest : public ::testing::Test {
 protected:
  // The guard is local, so the writer lock ends with the call and the next helper can take it. A
  // failed load marks the test as failed and yields an empty list; a test that wants the error has
  // to call load_content_groups itself.
  std::vector<ContentGroup> load(std::optional<std::string> id, std::optional<RecordKind> kind) {
    auto guard = lock_writer_connection(store.storage());
    EXPECT_TRUE(guard);
    auto groups = load_content_groups(**guard, id, kind);
    EXPECT_TRUE(groups) << groups.error().display();
    return groups ? *groups : std::vector<ContentGroup>{};
  }
  // Hands the result back unchecked, so that a test can also look at the error of a refused save.
  Result<Unit, StorageError> save(const ContentGroup& group) {
    return run_write_transaction(store.storage(), [&](db::Connection& conn) { return save_content_group(conn, group); });
  }
  // A failure gives an empty string, which cannot be mistaken for "[]", the answer for a record in
  // no group.
  std::string snapshot(RecordKind kind, const std::string& id) {
    auto guard = lock_writer_connection(store.storage());
    EXPECT_TRUE(guard);
    auto text = record_group_snapshot_json(**guard, kind, id);
    EXPECT_TRUE(text) << text.error().display();
    return text ? *text : std::string();
  }
  // The first column of the first row of a query on one id; nothing when there is no row.
  std::optional<std::string> text_of(const std::string& sql, const std::string& id) {
    auto guard = lock_writer_connection(store.storage());
    EXPECT_TRUE(guard);
    auto text = (*guard)->query_optional<std::string>(sql, {db::SqlValue(id)},
                                                      [](const db::Statement& s) { return s.get_text(0); });
    EXPECT_TRUE(text) << text.error().display();
    // A failed query also comes back as nothing, but only after the expectation above has marked
    // the test as failed.
    return text ? *text : std::nullopt;
  }
  // The member rows of a group as "kind:id@position", by position, kind and id.
  std::string rows(const std::string& group_id) {
    // An aggregate without GROUP BY gives one row even when the group has no members. Its value is
    // then NULL, which COALESCE turns into empty text.
    return text_of("SELECT COALESCE(group_concat(kind || ':' || record_id || '@' || position, ' ' "
                   "ORDER BY position, kind, record_id), '') FROM content_group_members WHERE group_id = ?1",
                   group_id)
        .value_or("");
  }
  // In SQL, joining text with NULL gives NULL, so each nullable column needs its own COALESCE or
  // one missing value would wipe out the whole line. "(none)" therefore means that the group has
  // no row.
  std::string group_row(const std::string& group_id) {
    return text_of("SELECT name || '|' || COALESCE(created_at_ms, 'null') || '|' || COALESCE(legacy_kind, 'null') "
                   "|| '|' || COALESCE(legacy_id, 'null') FROM content_groups WHERE id = ?1",
                   group_id)
        .value_or("(none)");
  }
  // A table name cannot be a bound parameter, so it is joined into the SQL and only the id is
  // bound. The callers pass fixed table names.
  std::string unknown_json(const std::string& table, const std::string& id) {
    return text_of("SELECT unknown_json FROM " + table + " WHERE id = ?1", id).value_or("(none)");
  }
  // The order of the load is kept, so comparing these lists checks the sort order as well as the
  // content.
  static std::vector<std::string> ids(const std::vector<ContentGroup>& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(g.id);
    return out;
  }
  static std::vector<std::string> member_ids(const ContentGroup& group) {
    std::vector<std::string> out;
    for (const auto& m : group.members) out.push_back(std::string(record_kind_name(m.kind)) + ":" + m.id);
    return out;
  }

  SeedStore store;
};

TEST_F(GroupStoreTest, LoadFiltersByIdAndContinuedLegacyId) {
  store.add_paste({.id = "p1"});
  store.add_paste({.id = "p2"});
  store.add_group("content:a", 10);
  store.add_group_member("paste", "p1", "content:a");
  // The row leaves created_at_ms out, and the load must hand that back as no value rather than as
  // zero.
  store.exec("INSERT INTO content_groups(id, name, legacy_kind, legacy_id) VALUES ('legacy:paste:g1', 'G', 'paste', 'g1')");
  store.add_group_member("paste", "p2", "legacy:paste:g1");
  store.add_group("content:empty", 5);  // no members: never returned
  // The member row names a paste that was never seeded. A row in the member table is thus not
  // enough to make a group count as filled; the record must exist.
  store.add_group_member("paste", "gone", "content:empty");

  using V = std::vector<std::string>;
  struct Case {
    std::optional<std::string> id;
    std::optional<RecordKind> kind;
    V expected;
  };
  // An id matches a group's own id, whatever kind is given: "content:a" is found under Ocr
  // although its member is a paste. A bare legacy id such as "g1" matches only together with the
  // legacy kind of the group, and a kind without an id matches nothing.
  const Case cases[] = {
      {std::nullopt, std::nullopt, V{"content:a", "legacy:paste:g1"}},
      {std::nullopt, RecordKind::Paste, V{}},
      {"g1", RecordKind::Paste, V{"legacy:paste:g1"}},
      {"g1", std::nullopt, V{}},
      {"g1", RecordKind::Ocr, V{}},
      {"content:a", std::nullopt, V{"content:a"}},
      {"content:a", RecordKind::Ocr, V{"content:a"}},
      {"content:empty", std::nullopt, V{}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ids(load(c.id, c.kind)), c.expected) << c.id.value_or("-") << " " << (c.kind ? 1 : 0);

  // The order matters for the indexes below: the group with a creation time comes first here, the
  // legacy one without a time second.
  const auto all = load(std::nullopt, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].legacy_kind, RecordKind::Paste);
  EXPECT_EQ(all[1].legacy_id, "g1");
  EXPECT_FALSE(all[1].created_at_ms);
  // The loaded revision must equal one computed afresh from the loaded fields, or a caller could
  // not compare the two.
  EXPECT_EQ(all[0].revision, compute_group_revision(all[0]).revision);
  EXPECT_EQ(all[0].revision.size(), 64u);
}

// Of the five favourite marks only those of "a" (5) and "q" (1) count. The mark of "p" is a
// string, that of "f" is zero, and "t" is in the trash, so its valid number is ignored along with
// the member.
TEST_F(GroupStoreTest, MembersInOrderWithoutTrashedImagesAndFavouritesCounted) {
  store.add_image({.id = "a", .unknown_json = R"({"favoriteAtMs":5})"});
  store.add_image({.id = "t", .deleted_at_ms = 7, .unknown_json = R"({"favoriteAtMs":5})"});
  store.add_paste({.id = "p", .unknown_json = R"({"favoriteAtMs":"5"})"});
  store.add_path_ref({.id = "f", .unknown_json = R"({"favoriteAtMs":0})"});
  store.add_paste({.id = "q", .unknown_json = R"({"favoriteAtMs":1})"});
  store.add_group("content:g", 1);
  // Three members share position 3 on purpose. The tie is broken by kind name, ocr before paste
  // before path_ref, which gives a, q, f after "p" at 0.
  store.add_group_member("ocr", "a", "content:g", 3);
  store.add_group_member("ocr", "t", "content:g", 1);
  store.add_group_member("paste", "p", "content:g", 0);
  store.add_group_member("path_ref", "f", "content:g", 3);
  store.add_group_member("paste", "q", "content:g", 3);

  const auto groups = load(std::nullopt, std::nullopt);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(member_ids(groups[0]), (std::vector<std::string>{"paste:p", "ocr:a", "paste:q", "path_ref:f"}));
  EXPECT_EQ(groups[0].favorite_count, 2u);
  EXPECT_EQ(groups[0].favorite_members,
            (std::unordered_set<RecordRef>{{RecordKind::Ocr, "a"}, {RecordKind::Paste, "q"}}));
}

TEST_F(GroupStoreTest, CorruptLegacyKindFailsTheLoad) {
  store.add_paste({.id = "p"});
  // "image" is not a record kind name. The load must fail as a whole and report the text it found,
  // not pass over the group or treat it as having no legacy kind.
  store.exec("INSERT INTO content_groups(id, name, legacy_kind, legacy_id) VALUES ('legacy:x', 'G', 'image', 'x')");
  store.add_group_member("paste", "p", "legacy:x");
  // The load is called directly because the fixture's helper expects success.
  auto guard = lock_writer_connection(store.storage());
  ASSERT_TRUE(guard);
  auto groups = load_content_groups(**guard, std::nullopt, std::nullopt);
  ASSERT_FALSE(groups);
  EXPECT_EQ(groups.error().display(), "数据格式错误：不支持的标签记录类型：image");
}

TEST_F(GroupStoreTest, SaveKeepsTrashedImagePositionsAndStripsLegacyObjects) {
  store.add_image({.id = "a", .unknown_json = R"({"keep":1,"imageGroup":{"id":"old","name":"n","position":0}})"});
  store.add_image({.id = "t", .deleted_at_ms = 9});
  store.add_paste({.id = "p", .unknown_json = R"({"recordGroup":{"id":"old","name":"n","position":1}})"});
  store.add_group("content:s", 42, "Old");
  store.add_group_member("ocr", "a", "content:s", 0);
  store.add_group_member("ocr", "t", "content:s", 1);
  store.add_group_member("paste", "p", "content:s", 2);

  auto loaded = load("content:s", std::nullopt);
  ASSERT_EQ(loaded.size(), 1u);
  ContentGroup group = loaded[0];
  EXPECT_EQ(member_ids(group), (std::vector<std::string>{"ocr:a", "paste:p"}));
  // The edited list holds only live members, since the load left "t" out. The save must not read
  // that absence as a removal.
  group.members = {{RecordKind::Paste, "p"}, {RecordKind::Ocr, "a"}};
  group.name = "New";
  group.created_at_ms = 99;  // fixed by the first save
  ASSERT_TRUE(save(group));
  // "t" holds on to position 1, and the live members fill the free positions in their new order:
  // "p" takes 0, "a" skips 1 and takes 2.
  EXPECT_EQ(rows("content:s"), "paste:p@0 ocr:t@1 ocr:a@2");
  EXPECT_EQ(group_row("content:s"), "New|42|null|null");
  // Only the legacy group object is removed, under its own field name for each kind; other keys
  // such as "keep" survive. It goes even though it named another group, "old".
  EXPECT_EQ(unknown_json("ocr_records", "a"), R"({"keep":1})");
  EXPECT_EQ(unknown_json("paste_items", "p"), "{}");

  // Each entry is kind, id, position and group name. The snapshot covers the whole group of the
  // record, trashed members included.
  EXPECT_EQ(snapshot(RecordKind::Ocr, "a"), R"([["paste","p",0,"New"],["ocr","t",1,"New"],["ocr","a",2,"New"]])");
  EXPECT_EQ(snapshot(RecordKind::Paste, "nowhere"), "[]");
  EXPECT_EQ(snapshot(RecordKind::Paste, "a"), "[]");  // the same id under another kind
}

TEST_F(GroupStoreTest, ContinuedLegacyImageGroupBringsItsTrashedImagesOnce) {
  store.add_image({.id = "x", .unknown_json = R"({"imageGroup":{"id":"L","name":"n","position":5}})"});
  store.add_image({.id = "y", .deleted_at_ms = 1, .unknown_json = R"({"imageGroup":{"id":"L","name":"n","position":3}})"});
  store.add_image({.id = "z", .deleted_at_ms = 1, .unknown_json = R"({"imageGroup":{"id":"L","name":"n"}})"});
  store.add_image({.id = "w", .deleted_at_ms = 1, .unknown_json = R"({"imageGroup":{"id":"L2","name":"n","position":1}})"});
  store.add_paste({.id = "q"});

  ContentGroup group;
  group.id = "legacy:ocr:L";
  group.name = "G";
  group.created_at_ms = 7;
  // Legacy kind and id name the old image group that this one continues; they are how the save
  // finds the trashed images that the member list does not mention.
  group.legacy_kind = RecordKind::Ocr;
  group.legacy_id = "L";
  group.members = {{RecordKind::Ocr, "x"}, {RecordKind::Paste, "q"}};
  ASSERT_TRUE(save(group));
  // "y" keeps its legacy position 3, and "z", which has none, goes to 0. The live members then
  // fill the gaps in list order, "x" at 1 and "q" at 2, so the old position 5 of "x" plays no
  // part. "w" belongs to "L2" and stays out.
  EXPECT_EQ(rows("legacy:ocr:L"), "ocr:z@0 ocr:x@1 paste:q@2 ocr:y@3");
  // The trashed images keep their legacy object; the live member loses it.
  EXPECT_EQ(unknown_json("ocr_records", "x"), "{}");
  EXPECT_EQ(unknown_json("ocr_records", "y"), R"({"imageGroup":{"id":"L","name":"n","position":3}})");

  // The second save finds the group already stored. The name changes, but the legacy id stays "L",
  // and the images brought in before are neither added again nor moved.
  group.name = "G2";
  group.legacy_id = "other";
  ASSERT_TRUE(save(group));
  EXPECT_EQ(rows("legacy:ocr:L"), "ocr:z@0 ocr:x@1 paste:q@2 ocr:y@3");
  EXPECT_EQ(group_row("legacy:ocr:L"), "G2|7|ocr|L");
}

TEST_F(GroupStoreTest, MoreThanAThousandMembersWriteNothing) {
  ContentGroup group;
  group.id = "content:big";
  group.name = "Big";
  // The list holds 1001 members, one more than a thousand.
  for (int i = 0; i < 1001; ++i) group.members.push_back({RecordKind::Paste, "p" + std::to_string(i)});
  auto saved = save(group);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "数据格式错误：image_group_invalid_members");
  // The missing group row shows that a refused save leaves nothing half written.
  EXPECT_EQ(group_row("content:big"), "(none)");
}

}  // namespace
}  // namespace tova::testing
