// The group tools in their typed form on a scratch store with content groups and a legacy group:
// which calls take this form, the shape checks that precede any storage work, the scope of every
// member and group, revisions, safe removal, and the filter that cuts a result down afterwards.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/library/group_filter.h"
#include "automation/library/group_steps.h"
#include "automation/library/typed_groups.h"
#include "automation/library/write_scope.h"
#include "core/json.h"
#include "automation/library/group_tools_seed.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"

namespace tova::testing {
namespace {

using automation::Config;

// The same text is expected for a missing record, a hidden member and a missing group, so an
// answer does not tell a caller which of them it met.
constexpr const char* kTypedUnavailable =
    "数据格式错误：AI_RECORD_UNAVAILABLE: The record or group is unavailable in the user's AI access scope";
// Expected both when a removal names every member and when it names a record that is not in the
// group.
constexpr const char* kTypedRetainOne =
    "数据格式错误：Choose existing members and retain at least one; use dissolve_group for the whole group";

// A literal that does not parse fails the test and shows its text, but a default value is returned
// so that the remaining table rows still run.
json::Value typed_json(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::Value();
}

// Content group "content:a" (p1, f1) visible; "content:b" (p2, p3) with p3 hidden; the legacy paste
// group "lg" (p4, p5, p6) without a creation time; p7, f2 and the image o1 free.
class TypedGroupsFixture : public ::testing::Test {
 protected:
  // Content groups have rows of their own, while the legacy group exists only as a recordGroup
  // object inside each member's unknown_json. Both forms are seeded because the tools must present
  // them alike.
  void SetUp() override {
    hide_tag_ = group_tools_prepare(store_);
    for (int i = 1; i <= 7; ++i) {
      const std::string id = "p" + std::to_string(i);
      std::string json = "{}";
      // Positions count from zero within the group: p4 gets 0, p5 gets 1 and p6 gets 2.
      if (i >= 4 && i <= 6)
        json = R"({"recordGroup":{"id":"lg","name":"Legacy","position":)" + std::to_string(i - 4) + "}}";
      pks_[id] = store_.add_paste({.id = id, .text = "text " + id, .unknown_json = json});
    }
    pks_["f1"] = store_.add_path_ref({.id = "f1"});
    pks_["f2"] = store_.add_path_ref({.id = "f2"});
    const std::int64_t file = store_.add_asset_file({.managed_path = std::string("assets/o1.png")});
    pks_["o1"] = store_.add_image({.id = "o1", .image_asset_file_pk = file});
    // The tag on p3 alone is enough to put all of "content:b" out of reach, since a group must be
    // visible as a whole.
    store_.tag("paste", pks_["p3"], hide_tag_);
    // The creation times 20 and 10 differ so that the order of a listing can be checked.
    store_.add_group("content:a", 20, "A");
    store_.add_group_member("paste", "p1", "content:a", 0);
    store_.add_group_member("path_ref", "f1", "content:a", 1);
    store_.add_group("content:b", 10, "B");
    store_.add_group_member("paste", "p2", "content:b", 0);
    store_.add_group_member("paste", "p3", "content:b", 1);
  }

  // Runs one tool call under an AI write context built from config_ for just this call. The error
  // is already a plain string here, so shape failures and storage failures can be compared in the
  // same way.
  std::string call(std::string_view tool, std::string_view arguments) {
    AiWriteContextGuard guard{group_tools_ai_context(config_)};
    auto r = automation::run_typed_group_call(store_.storage(), config_, tool, typed_json(arguments));
    return r ? json::to_compact(*r) : r.error();
  }
  // Applies the filter to a result given as text. With strict false, a result that is no longer
  // visible is cut down to request id and status; with strict true it is refused.
  std::string filter(std::string_view tool, std::string_view arguments, std::string_view result, bool strict) {
    auto r = automation::filter_group_result(store_.storage(), config_, tool, typed_json(arguments),
                                             typed_json(result), strict);
    return r ? json::to_compact(*r) : r.error();
  }
  // The query is wrapped as a scalar subquery, so it has to be a SELECT of one column. The cast
  // lets numbers be read as text, and a failing query returns its message, which then shows up in
  // the comparison.
  std::string text(const std::string& sql) {
    auto conn = lock_writer_connection(store_.storage());
    auto t = (*conn)->query_text("SELECT CAST((" + sql + ") AS TEXT)");
    return t ? *t : t.error().display();
  }
  // Every group's members as stored, content rows and legacy objects: what a refusal leaves alone.
  std::string stored_groups() {
    // Each member reads like "content:a:A=paste/p1@0" and each legacy item like "p4@0". The inner
    // SELECTs fix the order before group_concat joins them, and COALESCE keeps an empty half from
    // turning the whole string into NULL.
    return text(
        "SELECT COALESCE((SELECT group_concat(g, ' ') FROM (SELECT c.id || ':' || c.name || '=' || m.kind || '/' || "
        "m.record_id || '@' || m.position AS g FROM content_groups c JOIN content_group_members m ON m.group_id = c.id "
        "ORDER BY c.id, m.position)), '') || ' | ' || COALESCE((SELECT group_concat(id || '@' || "
        "json_extract(unknown_json, '$.recordGroup.position'), ' ') FROM (SELECT * FROM paste_items WHERE "
        "json_type(unknown_json, '$.recordGroup') IS NOT NULL ORDER BY id)), '')");
  }
  // Loads the group through the same scope as the tools, so a group with a hidden member gives the
  // error text in place of a revision.
  std::string revision_of(const std::string& group_id) {
    auto conn = lock_writer_connection(store_.storage());
    auto group = automation::load_visible_group(**conn, automation::ai_write_scope_of(config_), group_id);
    return group ? group->revision : group.error().display();
  }

  SeedStore store_;
  Config config_ = group_tools_config();
  std::int64_t hide_tag_ = 0;
  // Row keys by record id, needed because tags are attached by key while the tools take ids.
  std::map<std::string, std::int64_t> pks_;
};

// A group tool is typed when members is present or kind is absent. An array holding the string
// "kind" has no such key and so counts as typed, while tools outside the group set are not typed
// whatever their arguments.
TEST(TypedGroupRouting, KindWithoutMembersIsThePerKindForm) {
  const struct {
    const char* tool;
    const char* arguments;
    bool typed;
  } cases[] = {
      {"create_group", R"({"kind":"paste","recordIds":[]})", false},
      {"create_group", R"({"kind":"paste","members":[]})", true},
      {"create_group", R"({"members":null})", true},
      {"list_groups", R"({})", true},
      {"list_groups", R"({"kind":"ocr"})", false},
      {"list_groups", R"(["kind"])", true},
      {"dissolve_group", R"({"requestId":"r"})", true},
      {"remove_group_members", R"({"kind":"ocr","groupId":"g"})", false},
      {"add_favorite", R"({"members":[]})", false},
      {"list_records", R"({})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(automation::is_typed_group_call(c.tool, typed_json(c.arguments)), c.typed) << c.tool << " " << c.arguments;
}

// The reader has three outcomes: null means no list was given, [] is a list without entries, and
// one malformed entry fails the whole list. Duplicates are kept, so the pair and the object for
// "abc" yield two entries; distinctness is checked later.
TEST(TypedGroupMembers, ObjectAndPairFormsOnly) {
  const struct {
    const char* value;
    const char* read;  // the members as kind/id pairs, "none", or the reader's failure
  } cases[] = {
      {R"(null)", "none"},
      {R"([])", ""},
      {R"([["ocr","abc"],{"kind":"ocr","id":"abc"},{"id":"x","kind":"path_ref"}])", "ocr/abc ocr/abc path_ref/x "},
      {R"([["ocr"]])", "fail"},
      {R"([["ocr","abc","x"]])", "fail"},
      {R"([{"kind":"ocr","id":"a","extra":1}])", "fail"},
      {R"([{"kind":"ocr"}])", "fail"},
      {R"([{"kind":"image","id":"a"}])", "fail"},
      {R"([{"kind":"ocr","id":7}])", "fail"},
      {R"({"kind":"ocr","id":"a"})", "fail"},
  };
  for (const auto& c : cases) {
    // The result holds an optional list, so the first test is for failure and the second for a
    // list that was not given.
    auto r = automation::read_group_members(typed_json(c.value));
    std::string seen;
    if (!r)
      seen = "fail";
    else if (!*r)
      seen = "none";
    else
      for (const RecordRef& m : **r) seen += std::string(record_kind_name(m.kind)) + "/" + m.id + " ";
    EXPECT_EQ(seen, c.read) << c.value << (r ? "" : " " + r.error());
  }
  // The failures name what was wrong.
  EXPECT_NE(automation::read_group_members(typed_json(R"([{"kind":"ocr","id":"a","extra":1}])")).error().find("extra"),
            std::string::npos);
}

// These messages lack the "数据格式错误：" prefix that storage errors carry, which shows the stage a call
// was stopped at. The stored groups are compared at the end to prove that no case wrote anything.
TEST_F(TypedGroupsFixture, ShapeChecksComeFirstAndTouchNothing) {
  const std::string before = stored_groups();
  std::string many = "[";
  // Builds 1001 distinct pairs, one more than allowed, so the refusal is due to the count and not
  // to duplicates.
  for (int i = 0; i < 1001; ++i) many += std::string(i ? "," : "") + R"(["paste","m)" + std::to_string(i) + R"("])";
  many += "]";
  // One byte over the longest accepted id; the edge case of 1024 is tried further down.
  const std::string long_id = std::string(1025, 'x');
  const struct {
    const char* tool;
    std::string arguments;
    std::string error;
  } cases[] = {
      {"list_groups", R"({"requestId":"r"})", "Omit kind to list complete typed groups; no other arguments are accepted"},
      {"list_groups", R"({"kind":"ocr","members":[]})",
       "Omit kind to list complete typed groups; no other arguments are accepted"},
      {"create_group", R"({"requestId":"r","kind":"paste","members":[]})",
       "Invalid arguments: unknown field `kind`, expected one of `requestId`, `name`, `groupId`, `members`, `revision`"},
      {"create_group", R"({"name":"N","members":[]})", "Invalid arguments: missing field `requestId`"},
      {"create_group", R"({"requestId":"r","name":"N","members":[["paste","p7"],["paste","f2"]],"revision":"x"})",
       "New groups take name and members, not groupId or revision"},
      {"create_group", R"({"requestId":"r","name":"N","groupId":"content:a","members":[]})",
       "New groups take name and members, not groupId or revision"},
      {"create_group", R"({"requestId":"r","name":"N","members":[["paste","p7"]]})",
       "Choose 2 to 1000 distinct typed members"},
      {"create_group", R"({"requestId":"r","name":"N","members":[["paste","p7"],{"kind":"paste","id":"p7"}]})",
       "Choose 2 to 1000 distinct typed members"},
      {"create_group", R"({"requestId":"r","name":"N","members":null})", "members is required"},
      {"create_group", R"({"requestId":"r","name":"N","members":)" + many + "}", "Choose 2 to 1000 distinct typed members"},
      {"rename_group", R"({"requestId":"r","groupId":"content:a","name":"N","members":[]})",
       "This operation does not take members"},
      {"dissolve_group", R"({"requestId":"r","groupId":"content:a","members":[]})", "This operation does not take members"},
      {"add_group_members", R"({"requestId":"r","groupId":"content:a","name":"N","members":[["paste","p7"]]})",
       "This operation does not take a name"},
      {"add_group_members", R"({"requestId":"r","groupId":"content:a"})", "members is required"},
      {"add_group_members", R"({"requestId":"r","groupId":"content:a","members":[]})",
       "Choose 1 to 1000 distinct typed members"},
      {"add_group_members", R"({"requestId":"r","groupId":"content:a","members":[["paste",""]]})",
       "Choose 1 to 1000 distinct typed members"},
      {"add_group_members", R"({"requestId":"r","groupId":"content:a","members":[["paste",")" + long_id + R"("]]})",
       "Choose 1 to 1000 distinct typed members"},
  };
  // A pair and an object that both name paste p7 count as one distinct member, so that
  // create_group falls short of two. The pair ["paste","f2"] names no seeded paste item, yet the
  // answer is about revision, since shapes are judged before any lookup.
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.tool, c.arguments), c.error) << c.tool << " " << c.arguments.substr(0, 120);
  }
  // Past the shape checks: 1024-byte ids and references that differ only in kind reach the scope
  // check, which finds no such records.
  const std::string edge_id = std::string(1024, 'y');
  EXPECT_EQ(call("add_group_members",
                 R"({"requestId":"r","groupId":"content:a","members":[["paste",")" + edge_id + R"("]]})"),
            kTypedUnavailable);
  // "zz" under paste and under ocr are two distinct members. If ids alone were compared, this
  // would fail the minimum of two and not reach the scope check.
  EXPECT_EQ(call("create_group", R"({"requestId":"r","name":"N","members":[["paste","zz"],["ocr","zz"]]})"),
            kTypedUnavailable);
  EXPECT_EQ(stored_groups(), before);
}

// Most cases break more than one rule or come close to a valid call, so the message tells which
// check ran first. A create without a name answers unavailable while p3 is among its members, and
// asks for the name only once all members are visible.
TEST_F(TypedGroupsFixture, StorageChecksInTheirOrder) {
  const std::string before = stored_groups();
  const struct {
    const char* tool;
    const char* arguments;
    std::string error;
  } cases[] = {
      // The group is tested before the name, the members before the name.
      {"rename_group", R"({"requestId":"r"})", "数据格式错误：groupId is required"},
      {"create_group", R"({"requestId":"r","members":[["paste","p7"],["paste","p3"]]})", kTypedUnavailable},
      {"create_group", R"({"requestId":"r","members":[["paste","p7"],["path_ref","f2"]]})", "数据格式错误：name is required"},
      {"rename_group", R"({"requestId":"r","groupId":"content:a"})", "数据格式错误：name is required"},
      // A group with a hidden member and a missing group read alike.
      {"rename_group", R"({"requestId":"r","groupId":"content:b","name":"N"})", kTypedUnavailable},
      {"dissolve_group", R"({"requestId":"r","groupId":"content:none"})", kTypedUnavailable},
      {"reorder_group", R"({"requestId":"r","groupId":"content:a","members":[["path_ref","f1"],["paste","p1"]],
        "revision":"0000"})",
       "数据格式错误：image_group_members_changed"},
      // The group rules are the record store's: a reorder names exactly the members.
      {"reorder_group", R"({"requestId":"r","groupId":"content:a","members":[["paste","p1"]]})",
       "数据格式错误：image_group_members_changed"},
      {"remove_group_members", R"({"requestId":"r","groupId":"content:a","members":[["paste","p1"],["path_ref","f1"]]})",
       kTypedRetainOne},
      {"remove_group_members", R"({"requestId":"r","groupId":"content:a","members":[["paste","p7"]]})", kTypedRetainOne},
      {"add_group_members", R"({"requestId":"r","groupId":"content:a","members":[["paste","p4"]]})",
       "数据格式错误：image_group_already_grouped"},
  };
  // Removing p7, which is visible but not in the group, gets the same answer as removing everyone.
  // The revision "0000" is refused although the new order itself names exactly the members.
  for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.arguments), c.error) << c.tool << " " << c.arguments;
  EXPECT_EQ(stored_groups(), before);
}

// The listing must hide "content:b" completely, because showing it with p2 alone would give away
// that another member exists.
TEST_F(TypedGroupsFixture, ListingShowsWhollyVisibleGroupsInFull) {
  const std::string listed = call("list_groups", "{}");
  auto value = typed_json(listed);
  ASSERT_TRUE(value.get("groups")) << listed;
  std::vector<std::string> seen;
  for (const json::Value& g : value.get("groups")->as_array()) {
    // A revision is a string of 64 characters. Its value is not compared here, only its length,
    // since the tests treat it as opaque.
    ASSERT_EQ(g.get("revision")->as_string().size(), 64u);
    // Folds id, members and creation time into one string per group, so a single comparison covers
    // content, member order and group order.
    seen.push_back(json::to_compact(*g.get("id")) + json::to_compact(*g.get("members")) +
                   json::to_compact(*g.get("createdAtMs")));
  }
  // Latest creation first; the legacy group without a time last; "content:b" left out entirely.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"("content:a"[{"kind":"paste","id":"p1"},{"kind":"path_ref","id":"f1"}]20)",
                      R"("legacy:paste:lg"[{"kind":"paste","id":"p4"},{"kind":"paste","id":"p5"},{"kind":"paste","id":"p6"}]null)",
                  }));
}

// Follows one group through create, reorder, a stale rename and dissolve. Each step uses the id
// from the first answer, so the order of the calls matters.
TEST_F(TypedGroupsFixture, ChangesAnswerGroupAndAffectedMembers) {
  const std::string created = call("create_group",
                                   R"({"requestId":"r1","name":" Mixed ","members":[["path_ref","f2"],["ocr","o1"]]})");
  auto made = typed_json(created);
  ASSERT_TRUE(made.get("group") && made.get("group")->is_object()) << created;
  const std::string id = made.get("group")->get("id")->as_string();
  // The name was sent as " Mixed " and comes back without the outer spaces.
  EXPECT_EQ(made.get("group")->get("name")->as_string(), "Mixed");
  EXPECT_EQ(json::to_compact(*made.get("affectedMembers")), R"([{"kind":"path_ref","id":"f2"},{"kind":"ocr","id":"o1"}])");
  EXPECT_EQ(json::to_compact(*made.get("status")), R"("added")");

  // A reorder with the current revision: the affected list is the members, then the group as it was.
  const std::string revision = revision_of(id);
  const std::string reordered =
      call("reorder_group", R"({"requestId":"r2","groupId":")" + id +
                                R"(","members":[["ocr","o1"],["path_ref","f2"]],"revision":")" + revision + R"("})");
  auto after = typed_json(reordered);
  ASSERT_TRUE(after.get("group") && after.get("group")->is_object()) << reordered;
  EXPECT_EQ(json::to_compact(*after.get("group")->get("members")), R"([{"kind":"ocr","id":"o1"},{"kind":"path_ref","id":"f2"}])");
  // Four entries for two records: the requested order o1, f2, followed by the earlier order f2,
  // o1. The list is not reduced to distinct members.
  EXPECT_EQ(json::to_compact(*after.get("affectedMembers")),
            R"([{"kind":"ocr","id":"o1"},{"kind":"path_ref","id":"f2"},{"kind":"path_ref","id":"f2"},{"kind":"ocr","id":"o1"}])");
  EXPECT_EQ(json::to_compact(*after.get("status")), R"("updated")");
  // Order is part of what a revision covers: the same two members in another order give a
  // different one.
  EXPECT_NE(revision_of(id), revision);

  // The old revision is stale now.
  EXPECT_EQ(call("rename_group", R"({"requestId":"r3","groupId":")" + id + R"(","name":"X","revision":")" + revision + R"("})"),
            "数据格式错误：image_group_members_changed");

  // A dissolved group is answered as null, and the affected members follow the order left by the
  // reorder. No revision is passed, so the check for a stale one does not apply.
  const std::string dissolved = call("dissolve_group", R"({"requestId":"r4","groupId":")" + id + R"("})");
  EXPECT_EQ(dissolved, R"({"requestId":"r4","status":"updated","group":null,"affectedMembers":[{"kind":"ocr","id":"o1"},{"kind":"path_ref","id":"f2"}]})");
  // With the group null there is nothing to load and show again, so only the request id and status
  // remain.
  EXPECT_EQ(filter("dissolve_group", R"({"requestId":"r4","groupId":")" + id + R"("})", dissolved, false),
            R"({"requestId":"r4","status":"updated"})");
}

// A group may shrink to a single member and still exist, although creating one takes at least two.
TEST_F(TypedGroupsFixture, RemovalKeepsTheRestOfEachGeneration) {
  // Content group: one of two members leaves.
  const std::string content = call("remove_group_members",
                                   R"({"requestId":"r1","groupId":"content:a","members":[{"kind":"paste","id":"p1"}]})");
  auto removed = typed_json(content);
  ASSERT_TRUE(removed.get("group") && removed.get("group")->is_object()) << content;
  EXPECT_EQ(json::to_compact(*removed.get("group")->get("members")), R"([{"kind":"path_ref","id":"f1"}])");
  // p1 appears twice: once as the member named in the call, then again in the group as it was
  // before the removal, p1 and f1.
  EXPECT_EQ(json::to_compact(*removed.get("affectedMembers")),
            R"([{"kind":"paste","id":"p1"},{"kind":"paste","id":"p1"},{"kind":"path_ref","id":"f1"}])");

  // Legacy group: the removed records lose their group object, the rest keep theirs.
  const std::string legacy = call("remove_group_members",
                                  R"({"requestId":"r2","groupId":"legacy:paste:lg","members":[["paste","p6"],["paste","p4"]]})");
  auto left = typed_json(legacy);
  ASSERT_TRUE(left.get("group") && left.get("group")->is_object()) << legacy;
  EXPECT_EQ(json::to_compact(*left.get("group")->get("id")), R"("legacy:paste:lg")");
  EXPECT_EQ(json::to_compact(*left.get("group")->get("members")), R"([{"kind":"paste","id":"p5"}])");
  // The remaining members are renumbered from zero: f1 moves from position 1 to 0, and so does p5
  // in the legacy group. "content:b" keeps both of its members.
  EXPECT_EQ(stored_groups(), "content:a:A=path_ref/f1@0 content:b:B=paste/p2@0 content:b:B=paste/p3@1 | p5@0");

  // A legacy image group keeps its object under its own key.
  const std::int64_t file = store_.add_asset_file({.managed_path = std::string("assets/i.png")});
  // Both images share one asset file, and positions 0 and 1 place them in the legacy group "li".
  for (int i = 0; i < 2; ++i)
    store_.add_image({.id = "i" + std::to_string(i), .image_asset_file_pk = file,
                      .unknown_json = R"({"imageGroup":{"id":"li","name":"Images","position":)" + std::to_string(i) + "}}"});
  const std::string images = call("remove_group_members",
                                  R"({"requestId":"r3","groupId":"legacy:ocr:li","members":[["ocr","i0"]]})");
  EXPECT_NE(images.find(R"("members":[{"kind":"ocr","id":"i1"}])"), std::string::npos) << images;
  // The pattern 'i%' selects i0 and i1 but not o1. The '-' shows that i0 has lost its group
  // object, while i1 still names "li".
  EXPECT_EQ(text("SELECT group_concat(id || '=' || COALESCE(json_extract(unknown_json, '$.imageGroup.id'), '-'), ' ') "
                 "FROM (SELECT * FROM ocr_records WHERE id LIKE 'i%' ORDER BY id)"),
            "i0=- i1=li");
}

// The step is called directly, past the checks of the typed call, to show that it enforces the
// rules by itself: no duplicates, no empty list, no removal of everyone and no strangers to the
// group.
TEST_F(TypedGroupsFixture, RemovalStepRefusesBreachesItself) {
  auto conn = lock_writer_connection(store_.storage());
  // The step works inside a transaction its caller has opened. IMMEDIATE takes the write lock at
  // the start and not at the first write.
  ASSERT_TRUE((*conn)->execute("BEGIN IMMEDIATE"));
  const struct {
    const char* group;
    std::vector<RecordRef> members;
    const char* error;
  } cases[] = {
      {"legacy:paste:lg", {{RecordKind::Paste, "p4"}, {RecordKind::Paste, "p4"}}, "数据格式错误：image_group_invalid_members"},
      {"legacy:paste:lg", {}, "数据格式错误：image_group_invalid_members"},
      {"legacy:paste:lg", {{RecordKind::Paste, "p4"}, {RecordKind::Paste, "p5"}, {RecordKind::Paste, "p6"}},
       "数据格式错误：image_group_invalid_members"},
      {"content:a", {{RecordKind::Paste, "p7"}}, "数据格式错误：image_group_invalid_members"},
      {"content:none", {{RecordKind::Paste, "p1"}}, "数据格式错误：image_group_not_found"},
  };
  for (const auto& c : cases) {
    auto r = automation::remove_group_members_tx(**conn, c.group, c.members);
    EXPECT_EQ(r ? std::string("ok") : r.error().display(), c.error) << c.group;
  }
  // p4 is a member but p9 is not, and the single unknown id refuses the whole list; p4 is not
  // removed on its own.
  auto legacy = automation::remove_legacy_group_members(**conn, RecordKind::Paste, "lg", {"p4", "p9"});
  EXPECT_EQ(legacy ? std::string("ok") : legacy.error().display(), "数据格式错误：image_group_invalid_members");
  // Ends the transaction opened above, so that the connection is not handed back with it still
  // open.
  ASSERT_TRUE((*conn)->execute("ROLLBACK"));
}

// A stored result can outlive the visibility it was made under, so the filter judges it by the
// present state of the store and not by what the result says.
TEST_F(TypedGroupsFixture, FilterRechecksTheScopeOfTheMoment) {
  const std::string arguments = R"({"requestId":"r1","name":"Pair","members":[["paste","p7"],["path_ref","f2"]]})";
  const std::string created = call("create_group", arguments);
  auto made = typed_json(created);
  ASSERT_TRUE(made.get("group") && made.get("group")->is_object()) << created;
  // The id is assigned by the call and has to be read from its answer before the fresh copy can be
  // compared with it.
  const std::string id = made.get("group")->get("id")->as_string();

  // All visible: the group as stored now, without the affected list.
  auto fresh = typed_json(filter("create_group", arguments, created, false));
  EXPECT_EQ(fresh.as_object().size(), 3u);
  EXPECT_EQ(json::to_compact(*fresh.get("requestId")), R"("r1")");
  EXPECT_EQ(json::to_compact(*fresh.get("group")->get("id")), "\"" + id + "\"");
  EXPECT_EQ(json::to_compact(*fresh.get("group")->get("members")), R"([{"kind":"paste","id":"p7"},{"kind":"path_ref","id":"f2"}])");

  // The user hides one member afterwards: a fresh call is reduced, a replay refused.
  store_.tag("path_ref", pks_["f2"], hide_tag_);
  EXPECT_EQ(filter("create_group", arguments, created, false), R"({"requestId":"r1","status":"added"})");
  // The strict form gives the general unavailable message, the same one a direct call on a hidden
  // record would get.
  EXPECT_EQ(filter("create_group", arguments, created, true), kTypedUnavailable);

  // A member named only in the affected list counts as well.
  const std::string named_only =
      R"({"requestId":"r9","status":"updated","group":null,"affectedMembers":[{"kind":"paste","id":"p3"}]})";
  // The group is null, so p3 in the affected list is the only hidden record. That alone reduces
  // the result to request id and status.
  EXPECT_EQ(filter("dissolve_group", R"({"requestId":"r9","groupId":"x"})", named_only, false),
            R"({"requestId":"r9","status":"updated"})");
  // A group that is gone since (its id no longer loads) is as hidden.
  const std::string gone = R"({"requestId":"r8","status":"updated","group":{"id":"content:none","members":[]}})";
  // The member list in this result is empty, so the refusal rests on the group id, which finds no
  // group in the store.
  EXPECT_EQ(filter("rename_group", R"({"requestId":"r8","groupId":"content:none","name":"N"})", gone, true),
            kTypedUnavailable);
  // An element that does not read as a reference fails the filter with the reader's message.
  EXPECT_NE(filter("dissolve_group", "{}", R"({"affectedMembers":[{"kind":"image","id":"x"}]})", false).find("image"),
            std::string::npos);
}

}  // namespace
}  // namespace tova::testing
