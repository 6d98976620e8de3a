// The per-kind group tools on a scratch store: only groups wholly inside the AI scope are listed
// or changed, every refusal leaves the groups as they were, and the answers keep their shapes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/library/args.h"
#include "automation/library/group_filter.h"
#include "automation/library/kind_groups.h"
#include "automation/library/write_scope.h"
#include "core/json.h"
#include "automation/library/group_tools_seed.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"
#include "storage/retention.h"

namespace tova::testing {
namespace {

using automation::AddGroupArgs;
using automation::Config;
using automation::CreateGroupArgs;
using automation::GroupEditArgs;

constexpr const char* kKindGroupsUnavailable =
    "数据格式错误：AI_RECORD_UNAVAILABLE: The record or group is unavailable in the user's AI access scope";

// {"recordGroup": {...}} of a member of the legacy paste group `id`.
std::string kind_groups_member_json(const std::string& id, int position) {
  return R"({"recordGroup":{"id":")" + id + R"(","name":"Legacy )" + id + R"(","position":)" +
         std::to_string(position) + "}}";
}

class KindGroupsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    set_retention_settings_reader([] { return Result<RetentionSettingsKeys, std::string>(RetentionSettingsKeys{}); });
    hide_tag_ = group_tools_prepare(store_);
    // Legacy group "g1" (p1, p2) all visible; "g2" (p3, p4) with p4 hidden; p5, p6 free; p7 hidden.
    for (int i = 1; i <= 7; ++i) {
      const std::string id = "p" + std::to_string(i);
      std::string json = "{}";
      if (i <= 2) json = kind_groups_member_json("g1", i - 1);
      if (i == 3 || i == 4) json = kind_groups_member_json("g2", i - 3);
      const std::int64_t pk = store_.add_paste({.id = id, .text = "text " + id, .unknown_json = json});
      if (i == 4 || i == 7) store_.tag("paste", pk, hide_tag_);
    }
  }

  void TearDown() override { set_retention_settings_reader(nullptr); }

  // Runs a change the way the executor does: under an AI write context of the settings.
  template <typename F>
  automation::ExecutorResult as_ai(F&& change) {
    AiWriteContextGuard guard{group_tools_ai_context(config_)};
    return change();
  }
  std::string answer(const automation::ExecutorResult& r) {
    return r ? json::to_compact(*r) : r.error().display();
  }
  std::string listed() { return answer(automation::list_kind_groups(store_.storage(), config_, RecordKind::Paste)); }
  // Every paste item's legacy group id and position, the rows the tools must leave alone on refusal.
  std::string memberships() {
    auto conn = lock_writer_connection(store_.storage());
    auto t = (*conn)->query_text(
        "SELECT group_concat(id || '=' || COALESCE(json_extract(unknown_json,'$.recordGroup.id'),'-') || '/' || "
        "COALESCE(json_extract(unknown_json,'$.recordGroup.name'),'-'), ' ') FROM "
        "(SELECT * FROM paste_items ORDER BY id)");
    return t ? *t : t.error().display();
  }

  SeedStore store_;
  Config config_ = group_tools_config();
  std::int64_t hide_tag_ = 0;
};

TEST_F(KindGroupsFixture, ListingKeepsOnlyWhollyVisibleGroups) {
  EXPECT_EQ(listed(), R"({"groups":[{"id":"g1","name":"Legacy g1","recordIds":["p1","p2"]}]})");
  // A closed workspace shows no group of its kind at all.
  config_.permissions.paste = false;
  EXPECT_EQ(listed(), R"({"groups":[]})");
}

TEST_F(KindGroupsFixture, CreateAnswersTheNewGroupAndRefusesHiddenOrGroupedRecords) {
  const std::string before = memberships();
  // A hidden record, an already grouped one, a missing one: refused, nothing written.
  const struct {
    std::vector<std::string> ids;
    std::string error;
  } refused[] = {
      {{"p5", "p7"}, kKindGroupsUnavailable},
      {{"p5", "nope"}, kKindGroupsUnavailable},
      {{"p5", "p1"}, "数据格式错误：image_group_already_grouped"},
  };
  for (const auto& c : refused) {
    auto r = as_ai([&] {
      return automation::create_kind_group(store_.storage(), config_, CreateGroupArgs{"r1", RecordKind::Paste, "Pair", c.ids});
    });
    EXPECT_EQ(answer(r), c.error) << c.ids[1];
    EXPECT_EQ(memberships(), before);
  }

  // Unreadable retention settings end the call with their text before any change.
  set_retention_settings_reader([] { return Result<RetentionSettingsKeys, std::string>(err(std::string("broken"))); });
  const auto create_pair = [&] {
    return as_ai([&] {
      return automation::create_kind_group(store_.storage(), config_,
                                           CreateGroupArgs{"r2", RecordKind::Paste, "Pair", {"p6", "p5"}});
    });
  };
  EXPECT_EQ(answer(create_pair()), "数据格式错误：读取统一留存设置失败：broken");
  EXPECT_EQ(memberships(), before);
  set_retention_settings_reader([] { return Result<RetentionSettingsKeys, std::string>(RetentionSettingsKeys{}); });

  auto made = create_pair();
  ASSERT_TRUE(made) << made.error().display();
  const json::Value* group = made->get("group");
  ASSERT_TRUE(group && group->get("id") && group->get("id")->is_string());
  const std::string id = group->get("id")->as_string();
  EXPECT_EQ(json::to_compact(*made),
            R"({"requestId":"r2","status":"added","group":{"id":")" + id + R"(","name":"Pair","recordIds":["p6","p5"]}})");
  EXPECT_NE(listed().find(R"({"id":")" + id + R"(","name":"Pair","recordIds":["p6","p5"]})"), std::string::npos);
}

TEST_F(KindGroupsFixture, AddFindsOnlyVisibleGroups) {
  const std::string before = memberships();
  // "g2" exists but holds a hidden record; "nope" does not exist: the same refusal.
  for (const std::string group : {"g2", "nope"}) {
    auto r = as_ai([&] {
      return automation::add_kind_group_members(store_.storage(), config_, AddGroupArgs{"r1", RecordKind::Paste, group, {"p5"}});
    });
    EXPECT_EQ(answer(r), kKindGroupsUnavailable) << group;
  }
  // A hidden record to add is refused before the group is looked at.
  auto hidden = as_ai([&] {
    return automation::add_kind_group_members(store_.storage(), config_, AddGroupArgs{"r1", RecordKind::Paste, "g1", {"p7"}});
  });
  EXPECT_EQ(answer(hidden), kKindGroupsUnavailable);
  EXPECT_EQ(memberships(), before);

  auto added = as_ai([&] {
    return automation::add_kind_group_members(store_.storage(), config_, AddGroupArgs{"r2", RecordKind::Paste, "g1", {"p5"}});
  });
  EXPECT_EQ(answer(added),
            R"({"requestId":"r2","status":"added","group":{"id":"g1","name":"Legacy g1","recordIds":["p1","p2","p5"]}})");
}

TEST_F(KindGroupsFixture, EditRefusalsChangeNothing) {
  const std::string before = memberships();
  using Ids = std::optional<std::vector<std::string>>;
  const struct {
    const char* tool;
    std::string group;
    std::optional<std::string> name;
    Ids ids;
    std::string error;
  } cases[] = {
      {"rename_group", "g1", std::nullopt, std::nullopt, "数据格式错误：name is required"},
      {"reorder_group", "g1", std::nullopt, std::nullopt, "数据格式错误：recordIds is required"},
      {"remove_group_members", "g1", std::nullopt, std::nullopt, "数据格式错误：recordIds is required"},
      {"remove_group_members", "g1", std::nullopt, Ids{std::vector<std::string>{}}, kKindGroupsUnavailable},
      // One listed id is a member, the other is not: no member leaves.
      {"remove_group_members", "g1", std::nullopt, Ids{std::vector<std::string>{"p1", "p5"}}, kKindGroupsUnavailable},
      {"rename_group", "g2", std::string("New"), std::nullopt, kKindGroupsUnavailable},
      {"dissolve_group", "g2", std::nullopt, std::nullopt, kKindGroupsUnavailable},
      {"dissolve_group", "nope", std::nullopt, std::nullopt, kKindGroupsUnavailable},
      // The group rules stay the record store's: a reorder must name exactly the members.
      {"reorder_group", "g1", std::nullopt, Ids{std::vector<std::string>{"p2"}}, "数据格式错误：image_group_members_changed"},
  };
  for (const auto& c : cases) {
    auto r = as_ai([&] {
      return automation::edit_kind_group(store_.storage(), config_,
                                         GroupEditArgs{"r1", RecordKind::Paste, c.group, c.name, c.ids}, c.tool);
    });
    EXPECT_EQ(answer(r), c.error) << c.tool << " " << c.group;
    EXPECT_EQ(memberships(), before) << c.tool;
  }
}

TEST_F(KindGroupsFixture, EditsAnswerTheKindAndChangeTheGroup) {
  const auto edit = [&](const char* tool, std::optional<std::string> name, std::optional<std::vector<std::string>> ids) {
    return answer(as_ai([&] {
      return automation::edit_kind_group(store_.storage(), config_, GroupEditArgs{"r1", RecordKind::Paste, "g1", name, ids},
                                         tool);
    }));
  };
  const std::string updated = R"({"requestId":"r1","status":"updated","kind":"paste"})";
  EXPECT_EQ(edit("rename_group", std::string("Renamed"), std::nullopt), updated);
  EXPECT_EQ(edit("reorder_group", std::nullopt, std::vector<std::string>{"p2", "p1"}), updated);
  EXPECT_EQ(listed(), R"({"groups":[{"id":"g1","name":"Renamed","recordIds":["p2","p1"]}]})");
  EXPECT_EQ(answer(as_ai([&] {
              return automation::add_kind_group_members(store_.storage(), config_,
                                                        AddGroupArgs{"r2", RecordKind::Paste, "g1", {"p5"}});
            })),
            R"({"requestId":"r2","status":"added","group":{"id":"g1","name":"Renamed","recordIds":["p2","p1","p5"]}})");
  EXPECT_EQ(edit("remove_group_members", std::nullopt, std::vector<std::string>{"p5", "p1"}), updated);
  EXPECT_EQ(listed(), R"({"groups":[{"id":"g1","name":"Renamed","recordIds":["p2"]}]})");
  EXPECT_EQ(edit("dissolve_group", std::nullopt, std::nullopt), updated);
  EXPECT_EQ(listed(), R"({"groups":[]})");
  EXPECT_EQ(memberships(), "p1=-/- p2=-/- p3=g2/Legacy g2 p4=g2/Legacy g2 p5=-/- p6=-/- p7=-/-");
}

TEST_F(KindGroupsFixture, FilterHandsPerKindResultsToResultScoping) {
  auto made = as_ai([&] {
    return automation::create_kind_group(store_.storage(), config_,
                                         CreateGroupArgs{"r1", RecordKind::Paste, "Pair", {"p5", "p6"}});
  });
  ASSERT_TRUE(made) << made.error().display();
  auto arguments = json::parse(R"({"requestId":"r1","kind":"paste","name":"Pair","recordIds":["p5","p6"]})");
  ASSERT_TRUE(arguments);
  const auto filtered = [&](bool strict) {
    auto r = automation::filter_group_result(store_.storage(), config_, "create_group", *arguments, *made, strict);
    return r ? json::to_compact(*r) : r.error();
  };
  EXPECT_EQ(filtered(false), json::to_compact(*made));
  // One member hidden since: a fresh answer shrinks to the acknowledgement, a replay is refused.
  store_.tag("paste", store_.query_i64("SELECT item_pk FROM paste_items WHERE id = 'p6'"), hide_tag_);
  EXPECT_EQ(filtered(false), R"({"requestId":"r1","status":"added"})");
  EXPECT_EQ(filtered(true), kKindGroupsUnavailable);
}

TEST(KindGroupJson, RowsAndLookups) {
  const std::vector<GroupSummaryDto> rows = {
      {.id = "a", .name = "A", .record_ids = {"x", "y"}},
      {.id = "b", .name = "B", .record_ids = {"y", "z"}},
  };
  EXPECT_EQ(json::to_compact(automation::kind_groups_json(rows)),
            R"([{"id":"a","name":"A","recordIds":["x","y"]},{"id":"b","name":"B","recordIds":["y","z"]}])");
  EXPECT_EQ(automation::find_group_by_id(rows, "b"), &rows[1]);
  EXPECT_EQ(automation::find_group_by_id(rows, "c"), nullptr);
  // The first group holding the record wins.
  EXPECT_EQ(automation::find_group_with_member(rows, "y"), &rows[0]);
  EXPECT_EQ(automation::find_group_with_member(rows, "z"), &rows[1]);
  EXPECT_EQ(automation::find_group_with_member(rows, "w"), nullptr);
}

}  // namespace
}  // namespace tova::testing
