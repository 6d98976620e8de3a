// The tag and favourite tools on a seeded store, run as the executor runs them (an AI write
// context with its operation and scope): the visible tag list, creating a tag and its one failure
// text, which tags the AI may attach or detach, the edited lists, and favourites of visible
// records only. Every refusal leaves the store as it was.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/library/args.h"
#include "automation/library/tags.h"
#include "automation/library/write_scope.h"
#include "core/clock.h"
#include "core/json.h"
#include "records/history/record_services.h"
#include "records/record_pages/seed.h"
#include "automation/library/scope_test_support.h"
#include "storage/ai_write_context.h"
#include "storage/store.h"

namespace tova::automation {
namespace {

using tova::testing::SeedStore;

constexpr const char* kTagsUnavailableTag =
    "数据格式错误：AI_TAG_UNAVAILABLE: The tag is unavailable in the user's AI access scope";
constexpr const char* kTagsUnavailableRecord = scope_testing::kRecordUnavailable;

Config tags_config() {
  Config c = scope_testing::open_workspaces();
  c.permissions.tags = c.permissions.favorites = true;
  return c;
}

class TagToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock(std::make_shared<TestClock>(tova::testing::kNow));
    store_.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
                "VALUES ('op-tags','t','t','add_record_tags','f',1,'running')");
    p1_ = store_.add_paste({.id = "p1"});
    p2_ = store_.add_paste({.id = "p2"});
    hidden_ = store_.add_paste({.id = "p-hidden", .modified_at_ms = 10});
    store_.add_image({.id = "o1"});
    red_ = store_.add_tag("tag-red", "red");
    blue_ = store_.add_tag("tag-blue", "blue");
    store_.add_tag("tag-fresh", "fresh");
    secret_ = store_.add_tag("tag-secret", "secret");
    excluded_ = store_.add_tag("tag-excluded", "excluded");
    store_.add_tag("tag-unused-excluded", "unused excluded");
    store_.add_tag("system:private", "Private");
    store_.tag("paste", p1_, red_);
    store_.tag("paste", p2_, blue_);
    store_.tag("paste", hidden_, secret_);
    // A record carrying an excluded tag is itself hidden.
    store_.tag("paste", store_.add_paste({.id = "p-excluded"}), excluded_);
    settings_ = tags_config();
    settings_.record_filter.from_ms = 100;  // hides p-hidden
    settings_.record_filter.excluded_tag_ids = {"tag-excluded", "tag-unused-excluded"};
  }
  void TearDown() override { set_clock(nullptr); }

  // The executor's context for one write: source "ai", its operation, the strict scope.
  AiWriteContext ai_context() const {
    return AiWriteContext{.scope = ai_write_scope_of(settings_), .approved = {}, .operation_id = "op-tags",
                          .source = kWriteSourceAi};
  }

  // "" on success with the records as "id:tag,tag id:tag", else the error's display text.
  std::string edit(const std::string& tool, std::vector<std::string> records, std::vector<std::string> tags,
                   RecordKind kind = RecordKind::Paste) {
    AiWriteContextGuard guard(ai_context());
    RecordTagsArgs args{.request_id = "r1", .kind = kind, .record_ids = std::move(records), .tag_ids = std::move(tags)};
    auto r = change_record_tags_for_ai(store_.storage(), settings_, args, tool);
    if (!r) return r.error().display();
    std::string out;
    for (const auto& record : *r) {
      out += (out.empty() ? "" : " ") + record.id + ":";
      for (std::size_t i = 0; i < record.tag_ids.size(); ++i) out += (i ? "," : "") + record.tag_ids[i];
    }
    return out;
  }
  std::string stored_tags(const std::string& id) {
    auto conn = lock_read_connection(store_.storage());
    EXPECT_TRUE(conn);
    auto ids = record_tag_ids(**conn, RecordKind::Paste, id);
    EXPECT_TRUE(ids) << ids.error().debug();
    std::string out;
    if (ids)
      for (std::size_t i = 0; i < ids->size(); ++i) out += (i ? "," : "") + (*ids)[i];
    return out;
  }
  std::string favorite(const std::string& tool, const std::string& id, RecordKind kind = RecordKind::Paste) {
    AiWriteContextGuard guard(ai_context());
    auto r = set_favorite_for_ai(store_.storage(), settings_,
                                 FavoriteArgs{.request_id = "r1", .kind = kind, .record_id = id}, tool);
    return r ? std::string() : r.error().display();
  }
  bool is_favorite(const std::string& id) {
    return store_.query_i64("SELECT COALESCE(json_extract(unknown_json, '$.favoriteAtMs') > 0, 0) FROM paste_items "
                            "WHERE id = ?1",
                            {db::SqlValue(id)}) != 0;
  }

  SeedStore store_;
  Config settings_;
  std::int64_t p1_ = 0, p2_ = 0, hidden_ = 0, red_ = 0, blue_ = 0, secret_ = 0, excluded_ = 0;
};

TEST_F(TagToolsTest, ListsOnlyTagsOfVisibleRecordsAsIdAndName) {
  auto tags = list_ai_tags(store_.storage(), settings_);
  ASSERT_TRUE(tags) << tags.error().debug();
  EXPECT_EQ(json::to_compact(*tags), R"([{"id":"tag-blue","name":"blue"},{"id":"tag-red","name":"red"}])");
  settings_.permissions.paste = false;
  auto closed = list_ai_tags(store_.storage(), settings_);
  ASSERT_TRUE(closed);
  EXPECT_EQ(json::to_compact(*closed), "[]");
}

TEST_F(TagToolsTest, CreateAnswersTheStoredTagAndHidesEveryFailureBehindOneText) {
  AiWriteContextGuard guard(ai_context());
  auto created = create_tag_for_ai(store_.storage(), TagArgs{.request_id = "req-7", .name = "  new   tag "});
  ASSERT_TRUE(created) << created.error();
  const std::string id = created->get("tag")->get("id")->as_string();
  EXPECT_EQ(json::to_compact(*created),
            R"({"requestId":"req-7","status":"added","tag":{"id":")" + id + R"(","name":"new tag"}})");
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM tags WHERE id = ?1 AND name = 'new tag'", {db::SqlValue(id)}), 1);

  const std::int64_t before = store_.query_i64("SELECT count(*) FROM tags");
  for (const char* name : {"NEW TAG", "", "bad\x01name"}) {
    auto failed = create_tag_for_ai(store_.storage(), TagArgs{.request_id = "req-8", .name = name});
    ASSERT_FALSE(failed) << name;
    EXPECT_EQ(failed.error(), "AI_TAG_CREATE_FAILED: The tag could not be created") << name;
  }
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM tags"), before);
}

TEST_F(TagToolsTest, AdmissibleTagsAreVisibleOrCarriedByNoRecord) {
  struct Case {
    const char* what;
    std::vector<std::string> tags;
    std::string outcome;
  };
  const Case cases[] = {
      {"a visible tag", {"tag-blue"}, "p1:tag-blue,tag-red"},
      {"a tag no record carries", {"tag-fresh"}, "p1:tag-fresh,tag-red"},
      {"a tag only a hidden record carries", {"tag-secret"}, kTagsUnavailableTag},
      {"an excluded tag carried by a record", {"tag-excluded"}, kTagsUnavailableTag},
      {"an excluded tag no record carries", {"tag-unused-excluded"}, kTagsUnavailableTag},
      {"the private marker", {"system:private"}, kTagsUnavailableTag},
      {"a tag that does not exist", {"tag-none"}, kTagsUnavailableTag},
      // The first inadmissible id refuses the whole call, even after admissible ones.
      {"an admissible tag before a hidden one", {"tag-blue", "tag-secret"}, kTagsUnavailableTag},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit("add_record_tags", {"p1"}, c.tags), c.outcome) << c.what;
    // Refusals change nothing; a success is undone for the next case.
    if (c.outcome.rfind("p1:", 0) == 0) {
      EXPECT_EQ(stored_tags("p1"), c.outcome.substr(3)) << c.what;
      EXPECT_EQ(edit("remove_record_tags", {"p1"}, c.tags), "p1:tag-red") << c.what;
    }
    EXPECT_EQ(stored_tags("p1"), "tag-red") << c.what;
  }
}

TEST_F(TagToolsTest, EditsEachRecordsListInRequestOrderAllOrNothing) {
  // Added once although asked twice; the store answers each list by name key.
  EXPECT_EQ(edit("add_record_tags", {"p1", "p2"}, {"tag-fresh", "tag-blue", "tag-fresh"}),
            "p1:tag-blue,tag-fresh,tag-red p2:tag-blue,tag-fresh");
  EXPECT_EQ(stored_tags("p1"), "tag-blue,tag-fresh,tag-red");
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM paste_item_tags WHERE item_pk = ?1", {db::SqlValue(p2_)}), 2);
  // A tag a record does not carry is ignored on that record.
  EXPECT_EQ(edit("remove_record_tags", {"p1", "p2"}, {"tag-red"}), "p1:tag-blue,tag-fresh p2:tag-blue,tag-fresh");
  EXPECT_EQ(stored_tags("p2"), "tag-blue,tag-fresh");

  // A hidden record refuses before any tag is looked at, the first record untouched.
  EXPECT_EQ(edit("add_record_tags", {"p1", "p-hidden"}, {"tag-secret"}), kTagsUnavailableRecord);
  EXPECT_EQ(edit("add_record_tags", {"p1", "nothing"}, {"tag-red"}), kTagsUnavailableRecord);
  EXPECT_EQ(stored_tags("p1"), "tag-blue,tag-fresh");
  EXPECT_EQ(edit("add_record_tags", {}, {"tag-red"}), "数据格式错误：Choose 1 to 200 record IDs");
  // The closed workspace hides its records alike.
  settings_.permissions.images = false;
  EXPECT_EQ(edit("add_record_tags", {"o1"}, {"tag-red"}, RecordKind::Ocr), kTagsUnavailableRecord);
  // The changes were captured for the operation, and a refused call left no change behind.
  EXPECT_GT(store_.query_i64("SELECT count(*) FROM ai_changes WHERE operation_id = 'op-tags'"), 0);
}

TEST_F(TagToolsTest, EntriesKeepRecordOrderAndTagOrder) {
  const std::vector<RecordTagIds> records = {{"b", {"t2", "t1"}}, {"a", {}}};
  EXPECT_EQ(json::to_compact(record_tag_entries_json(records)),
            R"([{"id":"b","tagIds":["t2","t1"]},{"id":"a","tagIds":[]}])");
}

TEST_F(TagToolsTest, FavouritesOfVisibleRecordsOnly) {
  EXPECT_EQ(favorite("add_favorite", "p1"), "");
  EXPECT_TRUE(is_favorite("p1"));
  EXPECT_EQ(favorite("remove_favorite", "p1"), "");
  EXPECT_FALSE(is_favorite("p1"));
  EXPECT_EQ(favorite("add_favorite", "p-hidden"), kTagsUnavailableRecord);
  EXPECT_FALSE(is_favorite("p-hidden"));
  EXPECT_EQ(favorite("add_favorite", "missing"), kTagsUnavailableRecord);
  EXPECT_EQ(favorite("add_favorite", ""), "数据格式错误：Choose 1 to 200 record IDs");
  settings_.permissions.paste = false;
  EXPECT_EQ(favorite("add_favorite", "p2"), kTagsUnavailableRecord);
  EXPECT_FALSE(is_favorite("p2"));
}

}  // namespace
}  // namespace tova::automation
