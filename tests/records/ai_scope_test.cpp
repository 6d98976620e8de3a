// The AI scope checks on a seeded store, under a test filter that hides listed record ids: one
// record, the id list's bounds (refused before any lookup), groups loaded by id or listed for a
// kind (mixed kinds, member rows the loaded group lacks, an exact id winning over a continued
// legacy id), the visible groups of a kind and the visible tags with their order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "records/ai_scope.h"
#include "records/content_groups/mutations.h"
#include "records/record_groups/listing.h"
#include "records/record_pages/seed.h"
#include "storage/store.h"

namespace tova::testing {
namespace {

constexpr const char* kScopeUnavailable =
    "数据格式错误：AI_RECORD_UNAVAILABLE: The record or group is unavailable in the user's AI access scope";
constexpr const char* kScopeBounds = "数据格式错误：Choose 1 to 200 record IDs";

// Every workspace open unless closed here, hiding the listed ids of every kind through a filter
// with an anonymous placeholder of its own (as the real one has). `lookups` counts how often a
// predicate was asked for.
AiWriteScope scope_hiding(const std::vector<std::string>& hidden = {}, std::shared_ptr<int> lookups = {},
                          bool images = true, bool paste = true, bool references = true) {
  AiWriteScope settings{.images = images, .paste = paste, .references = references, .record_filter = {}};
  json::Array ids;
  for (const auto& id : hidden) ids.emplace_back(id);
  settings.record_filter = [text = json::to_compact(json::Value(std::move(ids))), lookups](
                               RecordKind) -> Result<RecordFilterSql, StorageError> {
    if (lookups) ++*lookups;
    return RecordFilterSql{"(r.id NOT IN (SELECT value FROM json_each(?)))", {db::SqlValue(text)}};
  };
  return settings;
}

class AiScopeVisibilityTest : public ::testing::Test {
 protected:
  const db::Connection& conn() {
    if (!conn_) {
      auto guard = lock_read_connection(store_.storage());
      EXPECT_TRUE(guard) << guard.error().debug();
      conn_ = std::make_unique<ConnectionGuard>(std::move(*guard));
    }
    return **conn_;
  }
  // "" when the check passes, else the display text of its error.
  std::string check_ids(const AiWriteScope& scope, RecordKind kind, const std::vector<std::string>& ids) {
    auto r = check_records_in_ai_scope(conn(), scope, kind, ids);
    return r ? std::string() : r.error().display();
  }
  bool group_visible(const AiWriteScope& scope, RecordKind kind, const GroupSummaryDto& group) {
    auto r = check_group_in_ai_scope(conn(), scope, kind, group);
    EXPECT_TRUE(r) << r.error().debug();
    return r && *r;
  }
  std::vector<std::string> visible_group_ids(const AiWriteScope& scope, RecordKind kind) {
    auto r = list_visible_kind_groups(conn(), scope, kind);
    EXPECT_TRUE(r) << r.error().debug();
    std::vector<std::string> ids;
    if (r)
      for (const auto& g : *r) ids.push_back(g.id);
    return ids;
  }
  std::vector<std::string> visible_tag_names(const AiWriteScope& scope, const std::vector<std::string>& excluded) {
    auto r = list_visible_tags(conn(), scope, excluded);
    EXPECT_TRUE(r) << r.error().debug();
    std::vector<std::string> names;
    if (r)
      for (const auto& t : *r) names.push_back(t.id + "=" + t.name);
    return names;
  }

  SeedStore store_;
  std::unique_ptr<ConnectionGuard> conn_;
};

TEST_F(AiScopeVisibilityTest, OneRecordIsVisibleOnlyWhenItExistsPassesTheFilterAndItsWorkspaceIsOpen) {
  store_.add_paste({.id = "p1"});
  store_.add_paste({.id = "p2"});
  store_.add_image({.id = "o1"});
  struct Case {
    const char* what;
    AiWriteScope scope;
    RecordKind kind;
    const char* id;
    bool visible;
  };
  const Case cases[] = {
      {"present", scope_hiding(), RecordKind::Paste, "p1", true},
      {"hidden by the filter", scope_hiding({"p2"}), RecordKind::Paste, "p2", false},
      {"missing", scope_hiding(), RecordKind::Paste, "p9", false},
      {"another kind's id", scope_hiding(), RecordKind::Ocr, "p1", false},
      {"workspace closed", scope_hiding({}, {}, false), RecordKind::Ocr, "o1", false},
      {"another workspace closed", scope_hiding({}, {}, true, false), RecordKind::Ocr, "o1", true},
      {"no filter given", AiWriteScope{.images = true, .paste = true, .references = true, .record_filter = {}},
       RecordKind::Paste, "p1", false},
  };
  for (const auto& c : cases) {
    auto visible = record_visible_in_ai_scope(conn(), c.scope, c.kind, c.id);
    ASSERT_TRUE(visible) << c.what << ": " << visible.error().debug();
    EXPECT_EQ(*visible, c.visible) << c.what;
  }
}

TEST_F(AiScopeVisibilityTest, IdListBoundsAreCheckedBeforeAnyLookup) {
  const std::string longest(1024, 'k');
  store_.add_paste({.id = longest});
  store_.add_paste({.id = "p1"});
  store_.add_paste({.id = "p2"});
  const std::vector<std::string> none;
  struct Case {
    const char* what;
    std::vector<std::string> ids;
  };
  const Case refused[] = {
      {"empty list", none},
      {"201 ids", std::vector<std::string>(201, "p1")},
      {"an empty id", {"p1", ""}},
      {"an id of 1025 bytes", {"p1", std::string(1025, 'k')}},
      // The bounds hold for the whole list: a hidden id before the bad one is never looked up.
      {"a hidden id before an oversized one", {"p2", std::string(1025, 'k')}},
  };
  for (const auto& c : refused) {
    auto lookups = std::make_shared<int>(0);
    EXPECT_EQ(check_ids(scope_hiding({"p2"}, lookups), RecordKind::Paste, c.ids), kScopeBounds) << c.what;
    EXPECT_EQ(*lookups, 0) << c.what;
  }
  EXPECT_EQ(check_ids(scope_hiding(), RecordKind::Paste, std::vector<std::string>(200, longest)), "");
  // Duplicates are checked again; the first invisible id refuses, a missing one alike.
  EXPECT_EQ(check_ids(scope_hiding(), RecordKind::Paste, {"p1", "p2", "p1"}), "");
  EXPECT_EQ(check_ids(scope_hiding({"p2"}), RecordKind::Paste, {"p1", longest, "p2", "p1"}), kScopeUnavailable);
  EXPECT_EQ(check_ids(scope_hiding(), RecordKind::Paste, {"p1", "nothing"}), kScopeUnavailable);
}

TEST_F(AiScopeVisibilityTest, GroupLoadedByIdCountsEveryMemberRowOfEveryKind) {
  store_.add_paste({.id = "p1"});
  store_.add_image({.id = "o1"});
  store_.add_group("mixed", 5);
  store_.add_group_member("paste", "p1", "mixed", 0);
  store_.add_group_member("ocr", "o1", "mixed", 1);

  auto loaded = load_group_member_records(conn(), "mixed", RecordKind::Paste);
  ASSERT_TRUE(loaded) << loaded.error().debug();
  ASSERT_TRUE(*loaded);
  auto members_visible = [&](const AiWriteScope& scope, const ContentGroup& group) {
    auto r = check_group_members_in_ai_scope(conn(), scope, group);
    EXPECT_TRUE(r) << r.error().debug();
    return r && *r;
  };
  EXPECT_TRUE(members_visible(scope_hiding(), **loaded));
  EXPECT_FALSE(members_visible(scope_hiding({"o1"}), **loaded));
  EXPECT_FALSE(members_visible(scope_hiding({}, {}, /*images=*/false), **loaded));

  // A member row whose record the loaded group left out (it is gone) still hides the group, and
  // the rows alone decide when the loaded group names nobody.
  ContentGroup bare = **loaded;
  bare.members.clear();
  EXPECT_TRUE(members_visible(scope_hiding(), bare));
  store_.add_group_member("paste", "gone", "mixed", 2);
  EXPECT_FALSE(members_visible(scope_hiding(), **loaded));

  ContentGroup nobody;
  nobody.id = "no-such-group";
  EXPECT_FALSE(members_visible(scope_hiding(), nobody));

  // A stored kind outside the three is the kind reader's error, not a silent pass.
  store_.add_group("odd", 6);
  store_.exec("PRAGMA ignore_check_constraints = ON");
  store_.exec("INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES ('tag', 'x', 'odd', 0)");
  ContentGroup odd;
  odd.id = "odd";
  odd.members.push_back(RecordRef{RecordKind::Paste, "p1"});
  EXPECT_FALSE(check_group_members_in_ai_scope(conn(), scope_hiding(), odd));
}

TEST_F(AiScopeVisibilityTest, GroupOfAKindIsFoundByItsIdOrTestedByItsListedMembers) {
  for (const char* id : {"p1", "p2", "p3", "p4"}) store_.add_paste({.id = id});
  store_.add_group("g1", 1);
  store_.add_group_member("paste", "p1", "g1", 0);
  store_.add_group_member("paste", "p2", "g1", 1);
  // Another content group continues the legacy paste group "g1": the exact id wins, so its
  // hidden member does not decide for "g1".
  store_.add_group("g2", 2);
  store_.add_group_member("paste", "p3", "g2", 0);
  store_.add_group_member("paste", "p4", "g2", 1);
  store_.exec("UPDATE content_groups SET legacy_kind = 'paste', legacy_id = 'g1' WHERE id = 'g2'");

  const GroupSummaryDto g1{.id = "g1", .name = "group", .record_ids = {"p1", "p2"}, .favorite_count = 0,
                           .created_at_ms = {}};
  EXPECT_TRUE(group_visible(scope_hiding({"p3"}), RecordKind::Paste, g1));
  EXPECT_FALSE(group_visible(scope_hiding({"p2"}), RecordKind::Paste, g1));

  // Legacy groups (unknown_json objects) are found as well.
  store_.add_paste({.id = "l1", .unknown_json = R"({"recordGroup":{"id":"old","name":"G","position":0}})"});
  store_.add_paste({.id = "l2", .unknown_json = R"({"recordGroup":{"id":"old","name":"G","position":0}})"});
  const GroupSummaryDto legacy{.id = "old", .name = "", .record_ids = {"l1", "l2"}, .favorite_count = 0,
                               .created_at_ms = {}};
  EXPECT_TRUE(group_visible(scope_hiding(), RecordKind::Paste, legacy));
  EXPECT_FALSE(group_visible(scope_hiding({"l2"}), RecordKind::Paste, legacy));

  // Not found: its listed ids decide, under the kind; no listed member means not visible.
  const GroupSummaryDto unknown{.id = "elsewhere", .name = "", .record_ids = {"p1", "p4"}, .favorite_count = 0,
                                .created_at_ms = {}};
  EXPECT_TRUE(group_visible(scope_hiding(), RecordKind::Paste, unknown));
  EXPECT_FALSE(group_visible(scope_hiding({"p4"}), RecordKind::Paste, unknown));
  EXPECT_FALSE(group_visible(scope_hiding(), RecordKind::Ocr, unknown));
  const GroupSummaryDto empty{.id = "elsewhere", .name = "", .record_ids = {}, .favorite_count = 0,
                              .created_at_ms = {}};
  EXPECT_FALSE(group_visible(scope_hiding(), RecordKind::Paste, empty));
}

TEST_F(AiScopeVisibilityTest, VisibleKindGroupsKeepTheListOrderAndDropAnyGroupWithAHiddenMember) {
  for (const char* id : {"p1", "p2", "p3", "p4", "p5"}) store_.add_paste({.id = id});
  store_.add_image({.id = "o1"});
  store_.add_group("a", 1);
  store_.add_group_member("paste", "p1", "a");
  store_.add_group("b", 2);
  store_.add_group_member("paste", "p2", "b", 0);
  store_.add_group_member("paste", "p3", "b", 1);
  store_.add_group("c", 3);
  store_.add_group_member("paste", "p4", "c", 0);
  store_.add_group_member("ocr", "o1", "c", 1);
  store_.add_paste({.id = "l1", .unknown_json = R"({"recordGroup":{"id":"old","name":"G","position":0}})"});

  auto listed = load_kind_groups(conn(), RecordKind::Paste);
  ASSERT_TRUE(listed) << listed.error().debug();
  std::vector<std::string> all;
  for (const auto& g : *listed) all.push_back(g.id);
  ASSERT_EQ(all.size(), 4u);

  EXPECT_EQ(visible_group_ids(scope_hiding(), RecordKind::Paste), all);
  std::vector<std::string> without_b_and_c;
  for (const auto& id : all)
    if (id != "b" && id != "c") without_b_and_c.push_back(id);
  // p3 hides b; the image member of c hides c once images are closed.
  EXPECT_EQ(visible_group_ids(scope_hiding({"p3"}, {}, /*images=*/false), RecordKind::Paste), without_b_and_c);
  EXPECT_TRUE(visible_group_ids(scope_hiding({}, {}, true, /*paste=*/false), RecordKind::Paste).empty());
  EXPECT_TRUE(visible_group_ids(scope_hiding({}, {}, /*images=*/false), RecordKind::Ocr).empty());
}

TEST_F(AiScopeVisibilityTest, VisibleTagsAreCarriedByVisibleRecordsAndOrderedByKey) {
  const auto o1 = store_.add_image({.id = "o1"});
  const auto p1 = store_.add_paste({.id = "p1"});
  const auto p2 = store_.add_paste({.id = "p2"});
  const auto f1 = store_.add_path_ref({.id = "f1"});
  const auto priv = store_.add_tag("system:private", "Private");
  const auto beta = store_.add_tag("tag-beta", "beta");
  const auto alpha_upper = store_.add_tag("tag-alpha-1", "Alpha");
  const auto on_image = store_.add_tag("tag-img", "image only");
  const auto on_hidden = store_.add_tag("tag-hidden", "hidden only");
  const auto on_ref = store_.add_tag("tag-ref", "reference");
  const auto excluded = store_.add_tag("tag-excluded", "excluded");
  store_.add_tag("tag-unused", "unused");
  // The key orders, not the name nor the insertion: "Zed" is stored with a key before all.
  const auto zed = store_.add_tag("tag-zed", "Zed");
  store_.exec("UPDATE tags SET name_key = 'aaa' WHERE tag_pk = ?1", {db::SqlValue(zed)});
  for (auto tag : {priv, beta, alpha_upper, zed, excluded}) store_.tag("paste", p1, tag);
  store_.tag("paste", p2, on_hidden);
  store_.tag("ocr", o1, on_image);
  store_.tag("path_ref", f1, on_ref);

  const std::vector<std::string> all = {"tag-zed=Zed", "tag-alpha-1=Alpha", "tag-beta=beta",
                                        "tag-excluded=excluded", "tag-img=image only", "tag-ref=reference"};
  EXPECT_EQ(visible_tag_names(scope_hiding({"p2"}), {}), all);
  EXPECT_EQ(visible_tag_names(scope_hiding({"p2"}), {"tag-excluded", "tag-ref"}),
            (std::vector<std::string>{"tag-zed=Zed", "tag-alpha-1=Alpha", "tag-beta=beta",
                                      "tag-img=image only"}));
  // The images workspace closed: its tag goes; the hidden record's tag shows once it is visible.
  EXPECT_EQ(visible_tag_names(scope_hiding({}, {}, /*images=*/false), {"tag-excluded"}),
            (std::vector<std::string>{"tag-zed=Zed", "tag-alpha-1=Alpha", "tag-beta=beta",
                                      "tag-hidden=hidden only", "tag-ref=reference"}));
  EXPECT_TRUE(visible_tag_names(scope_hiding({}, {}, false, false, false), {}).empty());
}

}  // namespace
}  // namespace tova::testing
