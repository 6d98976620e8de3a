// The group mutation executor on scratch stores: the refusals with the code that wins when several
// apply, each alternative once on a legacy group (objects written, LAN intents, deferred units),
// and the content branch on a group of two paste items and an image record.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "records/history/record_services.h"
#include "records/record_groups/executor.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"
#include "storage/store.h"

namespace tova::testing {
namespace {

using M = GroupMutation;

// Gives t0 up to t(n-1). The private tag is appended last and does not count towards n, so
// tag_ids(32, true) has 33 entries.
std::vector<std::string> tag_ids(int n, bool with_private = false) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("t{}", i));
  if (with_private) out.push_back("system:private");
  return out;
}

// Each test seeds its own store, sends mutations through run() or one of its two text wrappers,
// and checks the written rows with plain SQL through read().
class GroupExecutorTest : public ::testing::Test {
 protected:
  // The clock stands still at kNow, so every createdAtMs and favoriteAtMs written by a mutation
  // can be compared exactly.
  void SetUp() override {
    set_clock(std::make_shared<TestClock>(kNow));
    image_file_ = store.add_asset_file({.managed_path = std::string("assets/o.png")});
    // Seeds t0 to t33, which covers the longest list a test sends, so an oversized tag list is
    // refused for its length and not for an unknown tag.
    for (const std::string& id : tag_ids(34)) store.add_tag(id, "name " + id);
  }
  // The clock is set outside the fixture and would outlive it, so it is reset for the tests that
  // follow.
  void TearDown() override { set_clock(nullptr); }

  // One mutation in its own write transaction, as the user's manual write.
  Result<GroupMutationResult, StorageError> run(RecordKind kind, const M& m, const RetentionSettings& retention = {}) {
    // The guard is a local, so the manual source stays in force until apply_group_mutation_tx has
    // returned.
    AiWriteContext manual;
    manual.source = kWriteSourceManual;
    AiWriteContextGuard context{manual};
    return apply_group_mutation_tx(store.storage(), kind, m, retention);
  }
  // Folds both results into one string. A case that should be refused but passes shows up as "ok"
  // in the mismatch.
  std::string outcome(RecordKind kind, const M& m) {
    auto r = run(kind, m);
    return r ? std::string("ok") : r.error().display();
  }
  // Gives the whole answer as JSON text, the deferred count included. A refusal fails the test
  // here and returns an empty string instead of reading a missing value.
  std::string groups(RecordKind kind, const M& m, const RetentionSettings& retention = {}) {
    auto r = run(kind, m, retention);
    EXPECT_TRUE(r) << r.error().display();
    return r ? json::encode_text(*r) : std::string();
  }
  // The one value of a query, as text.
  std::string read(const std::string& sql) {
    // Temporary tables belong to one SQLite connection. Reading through the writer connection is
    // what lets a test see temp.tovaline_lan_mark_intents as the mutation left it.
    auto guard = lock_writer_connection(store.storage());
    EXPECT_TRUE(guard);
    // The query goes in as a scalar subquery, so it must yield one column, and only its first row
    // counts. The cast turns numbers into text, which is why counts are compared with strings such
    // as "2".
    auto t = (*guard)->query_text("SELECT CAST((" + sql + ") AS TEXT)");
    EXPECT_TRUE(t) << sql << ": " << t.error().display();
    return t ? *t : std::string();
  }
  std::string paste_json(const std::string& id) {
    return read("SELECT unknown_json FROM paste_items WHERE id = '" + id + "'");
  }
  // Every record's unknown_json and every content group row, to show a refusal wrote nothing.
  std::string snapshot() {
    // group_concat over no rows is NULL, and NULL joined to any text is NULL. Without COALESCE one
    // empty table would wipe out the whole snapshot and hide changes in the others.
    return read(
        "SELECT COALESCE((SELECT group_concat(id || unknown_json) FROM ocr_records), '') || "
        "COALESCE((SELECT group_concat(id || unknown_json) FROM paste_items), '') || "
        "COALESCE((SELECT group_concat(group_id || record_id || position) FROM content_group_members), '') || "
        "COALESCE((SELECT group_concat(id || name) FROM content_groups), '')");
  }
  // Each tag id is followed by a comma, the last one too.
  std::string tags_of(RecordKind kind, const std::string& id) {
    auto guard = lock_writer_connection(store.storage());
    auto tags = record_tag_ids(**guard, kind, id);
    EXPECT_TRUE(tags);
    std::string out;
    for (const auto& t : *tags) out += t + ",";
    return out;
  }

  SeedStore store;
  // The asset file that SetUp adds. Images meant to be accepted as group members link to it; the
  // image "bare" has none and is refused as unavailable.
  std::int64_t image_file_ = 0;
};

// All cases share one seeded store without a reset. That works because each refusal must leave the
// snapshot as it was; a single mutation that got through would also fail every case after it.
TEST_F(GroupExecutorTest, RefusalsAndTheCodeThatWins) {
  for (const char* id : {"a", "b", "c", "s"}) store.add_paste({.id = id});
  // Valid JSON, but an array and not an object, so the record exists and still cannot take a
  // group.
  store.add_paste({.id = "arr", .unknown_json = "[]"});
  // x and y form the legacy group g. The group h below has a single member, which is what the
  // last-member refusal needs.
  store.add_paste({.id = "x", .unknown_json = R"({"recordGroup":{"id":"g","name":"G","position":0}})"});
  store.add_paste({.id = "y", .unknown_json = R"({"recordGroup":{"id":"g","name":"G","position":1}})"});
  store.add_paste({.id = "one", .unknown_json = R"({"recordGroup":{"id":"h","name":"H","position":0}})"});
  store.add_image({.id = "o1", .image_asset_file_pk = image_file_});
  store.add_image({.id = "trashed", .image_asset_file_pk = image_file_, .deleted_at_ms = 5});
  store.add_image({.id = "bare"});
  // A content group with two paste items and an image record.
  store.add_paste({.id = "p1"});
  store.add_paste({.id = "p2"});
  store.add_image({.id = "oi", .image_asset_file_pk = image_file_});
  // The image sits at position 1 between the two paste items, so cases can name a real member of
  // the group that is not of the request's kind.
  store.add_group("content:c", 10, "C");
  store.add_group_member("paste", "p1", "content:c", 0);
  store.add_group_member("ocr", "oi", "content:c", 1);
  store.add_group_member("paste", "p2", "content:c", 2);

  // The two branches have different name limits: 81 characters are refused for a new legacy group,
  // while the content group's rename is tried with 121.
  const std::string long81(81, 'n');
  const std::string long121(121, 'n');
  // The code is stored without the display prefix, which the loop adds. Where a request has
  // several faults, the code tells which check ran first. For example, Tags on g with members y,
  // x, x gets past the member check, since order and repeats do not matter there, and is then
  // refused because t1 stands in both tag lists.
  struct Case {
    RecordKind kind;
    M mutation;
    const char* code;
  } cases[] = {
      {RecordKind::Paste, {M::Create{"n", {"a"}}}, "image_group_invalid_members"},
      {RecordKind::Paste, {M::Create{"n", {"a", "a"}}}, "image_group_invalid_members"},
      {RecordKind::Paste, {M::Create{"n", {"a", " \u3000"}}}, "image_group_invalid_members"},
      // Members before records, records before the name.
      {RecordKind::Paste, {M::Create{" ", {"a", "missing"}}}, "image_group_record_unavailable"},
      {RecordKind::Paste, {M::Create{" ", {"a", "x"}}}, "image_group_already_grouped"},
      {RecordKind::Paste, {M::Create{"n", {"a", "p1"}}}, "image_group_already_grouped"},  // content groups count
      {RecordKind::Paste, {M::Create{"n", {"a", "arr"}}}, "image_group_record_unavailable"},
      {RecordKind::Ocr, {M::Create{"n", {"o1", "trashed"}}}, "image_group_record_unavailable"},
      {RecordKind::Ocr, {M::Create{"n", {"o1", "bare"}}}, "image_group_record_unavailable"},
      {RecordKind::Paste, {M::Create{long81, {"a", "b"}}}, "image_group_invalid_name"},
      {RecordKind::Paste, {M::Add{"nope", {"a"}}}, "image_group_not_found"},
      {RecordKind::Ocr, {M::Add{"g", {"o1"}}}, "image_group_not_found"},  // g is a paste group
      {RecordKind::Paste, {M::Add{"g", {"a", "a"}}}, "image_group_invalid_members"},
      {RecordKind::Paste, {M::Add{"g", {"x"}}}, "image_group_already_grouped"},
      {RecordKind::Paste, {M::Rename{"g", " \t "}}, "image_group_invalid_name"},
      {RecordKind::Paste, {M::Remove{"g", "a"}}, "image_group_members_changed"},
      {RecordKind::Paste, {M::Remove{"h", "one"}}, "image_group_last_member"},
      {RecordKind::Paste, {M::Remove{"h", "a"}}, "image_group_members_changed"},  // membership first
      {RecordKind::Paste, {M::Reorder{"g", {"x"}}}, "image_group_members_changed"},
      {RecordKind::Paste, {M::Reorder{"g", {"x", "y", "x"}}}, "image_group_invalid_members"},
      {RecordKind::Paste, {M::Reorder{"g", {"y", "a"}}}, "image_group_members_changed"},
      // The member set before the tag limits.
      {RecordKind::Paste, {M::Tags{"g", {"x"}, tag_ids(34), {}}}, "image_group_members_changed"},
      {RecordKind::Paste, {M::Tags{"g", {"y", "x", "x"}, {"t1"}, {"t1"}}}, "image_group_save_failed"},
      {RecordKind::Paste, {M::Tags{"g", {"x", "y"}, tag_ids(33), {}}}, "image_group_save_failed"},
      {RecordKind::Paste, {M::Tags{"g", {"x", "y"}, {}, tag_ids(33)}}, "image_group_save_failed"},
      // The content branch: only the paste members count, and the content name rule applies.
      {RecordKind::Paste, {M::Reorder{"content:c", {"p2"}}}, "image_group_members_changed"},
      {RecordKind::Paste, {M::Reorder{"content:c", {"p1", "p2", "p2"}}}, "image_group_members_changed"},
      {RecordKind::Paste, {M::Reorder{"content:c", {"p1", "oi"}}}, "image_group_members_changed"},
      {RecordKind::Paste, {M::Tags{"content:c", {"p1", "oi"}, {}, {}}}, "image_group_members_changed"},
      {RecordKind::Paste, {M::Tags{"content:c", {"p1", "p2"}, tag_ids(34), {}}}, "image_group_save_failed"},
      {RecordKind::Paste, {M::Rename{"content:c", long121}}, "image_group_invalid_name"},
      {RecordKind::Paste, {M::Remove{"content:c", "oi"}}, "image_group_members_changed"},
      {RecordKind::Paste, {M::Add{"content:c", {"x"}}}, "image_group_already_grouped"},
  };
  // Taken after all seeding and before the first case, as the state every refusal is measured
  // against.
  const std::string before = snapshot();
  // The loop must bind by reference: the failure message gets the case index from the address of c
  // within the array, and a copy would not lie in it.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.kind, c.mutation), std::string("数据格式错误：") + c.code)
        << json::encode_text(json::Value(static_cast<long long>(&c - cases)));
    EXPECT_EQ(snapshot(), before);
  }
}

// The steps build on each other: one group is created and then carried through every mutation up
// to its dissolution, so each expectation depends on the steps before it.
TEST_F(GroupExecutorTest, EachLegacyStepOnce) {
  for (const char* id : {"a", "b", "c"}) store.add_paste({.id = id});
  store.exec("CREATE TEMP TABLE tovaline_lan_mark_intents(kind TEXT, id TEXT, marker TEXT, PRIMARY KEY(kind, id, marker))");

  // Create: a random id, the trimmed name, positions in request order, the creation time.
  std::string id;
  {
    // The flag holds only until the closing brace, so Create runs with it and Add without it. The
    // group id is declared outside the block because all later steps need it.
    LanMarkIntentScope lan_marks;
    auto created = run(RecordKind::Paste, {M::Create{"  Trip ", {"b", "a"}}});
    // Stops the test on failure, because the next lines read the first group.
    ASSERT_TRUE(created) << created.error().display();
    ASSERT_EQ(created->groups.size(), 1u);
    id = created->groups[0].id;
  }
  // The generated id is 32 lowercase hex digits.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // b comes first in the request and so gets position 0, although a was stored earlier. The
  // comparison is on exact text, so it also fixes the order of the object's members.
  EXPECT_EQ(paste_json("b"), fmt::format(R"({{"recordGroup":{{"id":"{}","name":"Trip","position":0,"createdAtMs":{}}}}})",
                                         id, kNow));
  // One intent per member, with the marker made of "group:" and the new group's id.
  EXPECT_EQ(read("SELECT group_concat(id || ':' || marker, ' ') FROM temp.tovaline_lan_mark_intents"),
            fmt::format("b:group:{0} a:group:{0}", id));

  // Add outside the flag: no intent; the new member after the others.
  EXPECT_EQ(groups(RecordKind::Paste, {M::Add{id, {"c"}}}),
            fmt::format(R"({{"groups":[{{"id":"{}","name":"Trip","recordIds":["b","a","c"],"favoriteCount":0,)"
                        R"("createdAtMs":{}}}],"deferredImageCount":null}})",
                        id, kNow));
  // Still the two rows from Create.
  EXPECT_EQ(read("SELECT count(*) FROM temp.tovaline_lan_mark_intents"), "2");

  // Rename keeps the creation time; a member whose object lost it does not lose it for the rest.
  store.exec("UPDATE paste_items SET unknown_json = json_remove(unknown_json, '$.recordGroup.createdAtMs') "
             "WHERE id = 'a'");
  ASSERT_TRUE(run(RecordKind::Paste, {M::Rename{id, " 新名 "}}));
  // A member without a creation time would give NULL, which group_concat skips, so a lost time
  // would show as two entries instead of three.
  EXPECT_EQ(read("SELECT group_concat(json_extract(unknown_json, '$.recordGroup.name') || "
                 "json_extract(unknown_json, '$.recordGroup.createdAtMs'), ' ') FROM paste_items"),
            fmt::format("新名{0} 新名{0} 新名{0}", kNow));

  // The reorder gives c 0, a 1 and b 2. Removing a then moves b down to 1, so the positions stay
  // free of gaps.
  ASSERT_TRUE(run(RecordKind::Paste, {M::Reorder{id, {"c", "a", "b"}}}));
  ASSERT_TRUE(run(RecordKind::Paste, {M::Remove{id, "a"}}));
  // The whole recordGroup object goes, not just its fields.
  EXPECT_EQ(paste_json("a"), "{}");
  EXPECT_EQ(read("SELECT group_concat(id || json_extract(unknown_json, '$.recordGroup.position'), ' ') "
                 "FROM paste_items WHERE json_type(unknown_json, '$.recordGroup') = 'object'"),
            "b1 c0");

  ASSERT_TRUE(run(RecordKind::Paste, {M::Favorite{id, true}}));
  // The dash stands for a missing time; without it a, which left the group in the step before,
  // would drop out of the list unseen.
  EXPECT_EQ(read("SELECT group_concat(id || ':' || COALESCE(json_extract(unknown_json, '$.favoriteAtMs'), '-'), ' ') "
                 "FROM paste_items"),
            fmt::format("a:- b:{0} c:{0}", kNow));

  // 32 tags besides the private one pass a legacy group's limit.
  ASSERT_TRUE(run(RecordKind::Paste, {M::Tags{id, {"c", "b", "c"}, tag_ids(32, true), {"t33"}}}));
  // The tag rows refer to the item's pk and not its id, hence the join.
  EXPECT_EQ(read("SELECT count(*) FROM paste_item_tags t JOIN paste_items p ON p.item_pk = t.item_pk "
                 "WHERE p.id = 'b'"),
            "33");  // t0..t31 and the private tag
  // c was listed twice in the request and is tagged like b.
  EXPECT_NE(tags_of(RecordKind::Paste, "c").find("system:private"), std::string::npos);

  EXPECT_EQ(groups(RecordKind::Paste, {M::Dissolve{id}}), R"({"groups":[],"deferredImageCount":null})");
  // json_type gives SQL NULL only when the member is absent; a stored JSON null would give the
  // text 'null' and be counted here.
  EXPECT_EQ(read("SELECT count(*) FROM paste_items WHERE json_type(unknown_json, '$.recordGroup') IS NOT NULL"), "0");
}

TEST_F(GroupExecutorTest, DissolveAndRemoveStripTrashedImagesAndReportDeferredUnits) {
  for (const char* id : {"o1", "o2", "o3"})
    store.add_image({.id = id, .image_asset_file_pk = image_file_,
                     .unknown_json = R"({"imageGroup":{"id":"g","name":"G","position":0}})"});
  // A trashed image that still carries the group object. It cannot be named as a member, yet
  // Dissolve has to strip it.
  store.add_image({.id = "gone", .image_asset_file_pk = image_file_, .deleted_at_ms = 5,
                   .unknown_json = R"({"imageGroup":{"id":"g","name":"G","position":1}})"});
  // Limits the image history to one unit, so that splitting the group can push it over.
  RetentionSettings limited;
  limited.archive_enabled = true;
  limited.ocr.count_limit_enabled = true;
  limited.ocr.count_limit = 1;

  // Rename never rechecks; the group is one unit, under the limit of one.
  EXPECT_EQ(run(RecordKind::Ocr, {M::Rename{"g", "G2"}}, limited)->deferred_image_count, std::nullopt);
  auto removed = run(RecordKind::Ocr, {M::Remove{"g", "gone"}}, limited);
  EXPECT_EQ(removed.error().display(), "数据格式错误：image_group_members_changed");  // not a listed member
  ASSERT_TRUE(run(RecordKind::Ocr, {M::Remove{"g", "o3"}}, limited));
  // Once o3 has been removed and the group dissolved, o1, o2 and o3 stand alone against a limit of
  // one, where they were a single unit before.
  auto dissolved = run(RecordKind::Ocr, {M::Dissolve{"g"}}, limited);
  ASSERT_TRUE(dissolved);
  EXPECT_EQ(dissolved->deferred_image_count, std::optional<std::uint64_t>(3));
  // The count has no filter on deleted rows, so it covers the trashed image too.
  EXPECT_EQ(read("SELECT count(*) FROM ocr_records WHERE json_type(unknown_json, '$.imageGroup') IS NOT NULL"), "0");
  // With the mode "keep" there is never a count.
  store.add_image({.id = "o4", .image_asset_file_pk = image_file_});
  // o1 can join a new group only because Dissolve removed its old group object; otherwise Create
  // would answer that it is already grouped.
  auto kept = run(RecordKind::Ocr, {M::Create{"n", {"o1", "o4"}}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->deferred_image_count, std::nullopt);
}

// Every request is sent for the paste kind against a group that also holds an image, and the steps
// build on each other.
TEST_F(GroupExecutorTest, ContentBranchChangesOnlyTheRequestsKind) {
  store.add_paste({.id = "p1"});
  store.add_paste({.id = "p2"});
  store.add_image({.id = "oi", .image_asset_file_pk = image_file_});
  store.add_paste({.id = "p3"});
  store.add_paste({.id = "carry", .unknown_json = R"({"recordGroup":{"id":"lg","name":"Old","position":0}})"});
  store.add_group("content:c", 10, "C");
  store.add_group_member("paste", "p1", "content:c", 0);
  store.add_group_member("ocr", "oi", "content:c", 1);
  store.add_group_member("paste", "p2", "content:c", 2);
  // Lists the members of both kinds in position order; the inner ORDER BY is what gives
  // group_concat its order.
  const auto members = [&] {
    return read("SELECT group_concat(kind || ':' || record_id, ' ') FROM "
                "(SELECT * FROM content_group_members WHERE group_id = 'content:c' ORDER BY position)");
  };

  ASSERT_TRUE(run(RecordKind::Paste, {M::Reorder{"content:c", {"p2", "p1"}}}));
  // The request names only the paste items. They trade positions 0 and 2 between them, and the
  // image keeps 1.
  EXPECT_EQ(members(), "paste:p2 ocr:oi paste:p1");

  ASSERT_TRUE(run(RecordKind::Paste, {M::Favorite{"content:c", true}}));
  EXPECT_EQ(read("SELECT count(*) FROM paste_items WHERE json_extract(unknown_json, '$.favoriteAtMs') > 0"), "2");
  // The image is a member of the same group but gets no favourite time.
  EXPECT_EQ(read("SELECT unknown_json FROM ocr_records WHERE id = 'oi'"), "{}");

  // 33 tags pass here, where a legacy group takes 32 besides the private tag.
  ASSERT_TRUE(run(RecordKind::Paste, {M::Tags{"content:c", {"p1", "p2", "p1"}, tag_ids(33), {}}}));
  // 33 tags on each of two items make 66; naming p1 twice adds nothing.
  EXPECT_EQ(read("SELECT count(*) FROM paste_item_tags"), "66");
  EXPECT_EQ(read("SELECT count(*) FROM ocr_record_tags"), "0");

  // The answer is the paste listing: legacy groups first, then the content group's paste members.
  auto added = run(RecordKind::Paste, {M::Add{"content:c", {"p3"}}});
  ASSERT_TRUE(added);
  // The image is left out of recordIds. p3 joined after the favourite step, so favoriteCount stays
  // at 2 for three members.
  EXPECT_EQ(json::encode_text(added->groups),
            R"([{"id":"lg","name":"Old","recordIds":["carry"],"favoriteCount":0},)"
            R"({"id":"content:c","name":"C","recordIds":["p2","p1","p3"],"favoriteCount":2,"createdAtMs":10}])");
  // The new member goes behind the last position of the whole group.
  EXPECT_EQ(members(), "paste:p2 ocr:oi paste:p1 paste:p3");

  // A legacy id that a content group of the kind took over names that content group.
  store.add_paste({.id = "p4"});
  // This content group has an id of its own and records lg as its legacy id, while carry still
  // holds a legacy group object with that same id. A request for lg could therefore mean either.
  store.exec("INSERT INTO content_groups(id, name, created_at_ms, legacy_kind, legacy_id) "
             "VALUES ('legacy:paste:lg', 'Old', 5, 'paste', 'lg')");
  store.add_group_member("paste", "p4", "legacy:paste:lg", 0);
  ASSERT_TRUE(run(RecordKind::Paste, {M::Rename{"lg", "Renamed"}}));
  EXPECT_EQ(read("SELECT name FROM content_groups WHERE id = 'legacy:paste:lg'"), "Renamed");
  // The legacy object keeps its old name, which shows that the rename went to the content group
  // alone.
  EXPECT_EQ(paste_json("carry"), R"({"recordGroup":{"id":"lg","name":"Old","position":0}})");

  // Dissolve removes the content group; its records stay.
  ASSERT_TRUE(run(RecordKind::Paste, {M::Dissolve{"content:c"}}));
  // Unlike the earlier steps, Dissolve reaches past the request's kind: the image's membership row
  // is gone as well.
  EXPECT_EQ(read("SELECT count(*) FROM content_group_members WHERE group_id = 'content:c'"), "0");
  EXPECT_EQ(read("SELECT count(*) FROM ocr_records WHERE id = 'oi'"), "1");
}

}  // namespace
}  // namespace tova::testing
