// Content group mutations on scratch stores: a legacy image group converted by the Add of a path
// reference (its trashed image kept at its legacy position), a same-kind Add that stays legacy,
// the loader's id forms, and the guard of pending AI group changes under each write source.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "records/content_groups/mutations.h"
#include "records/record_groups/listing.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"
#include "storage/store.h"

namespace tova::testing {
namespace {

using CM = ContentGroupMutation;

class ContentMutationsTest : public ::testing::Test {
 protected:
  // The clock is fixed at 1000, so a time taken from it can be told apart from the 70 in the
  // legacy objects. The asset row must exist before the images that refer to it by key.
  void SetUp() override {
    set_clock(std::make_shared<TestClock>(1000));
    image_file_ = store.add_asset_file({.managed_path = std::string("assets/o.png")});
  }
  // The clock is set for the whole process, so it has to be reset or later tests would run on the
  // fixed time.
  void TearDown() override { set_clock(nullptr); }

  // Runs `work` inside BEGIN IMMEDIATE under `context`, hands back what it answered and the
  // values of `probe` read before the transaction is rolled back.
  template <typename F>
  std::string in_transaction(AiWriteContext context, F&& work, const std::string& probe = "SELECT ''") {
    // begin_ai_write_context receives only the connection, so the context must already be set by
    // this guard, which has to live until the work is done.
    AiWriteContextGuard guard{std::move(context)};
    auto conn = lock_writer_connection(store.storage());
    EXPECT_TRUE(conn);
    EXPECT_TRUE((*conn)->execute("BEGIN IMMEDIATE"));
    EXPECT_TRUE(begin_ai_write_context(**conn));
    auto r = work(**conn);
    std::string out = r ? std::string("ok") : r.error().display();
    // The cast lets a probe return a number or a text alike. The rollback that follows puts the
    // seeded rows back, so several calls in one test start from the same state.
    auto seen = (*conn)->query_text("SELECT CAST((" + probe + ") AS TEXT)");
    EXPECT_TRUE((*conn)->execute("ROLLBACK"));
    return out + "|" + (seen ? *seen : seen.error().display());
  }
  // Unlike in_transaction, this keeps what it writes, so later calls in a test build on earlier
  // ones. The source is manual and no pending change is approved.
  Result<ContentGroupMutationResult, StorageError> commit(const ContentGroupMutation& m) {
    AiWriteContextGuard guard{AiWriteContext{.source = kWriteSourceManual}};
    return run_write_transaction(store.storage(),
                                 [&](db::Connection& conn) { return apply_content_group_mutation(conn, m); });
  }
  std::string text(const std::string& sql) {
    auto conn = lock_writer_connection(store.storage());
    // The parentheses turn the query into a scalar subquery, so only its first row is read, and no
    // row at all gives NULL.
    auto t = (*conn)->query_text("SELECT CAST((" + sql + ") AS TEXT)");
    EXPECT_TRUE(t) << sql;
    return t ? *t : std::string();
  }

  SeedStore store;
  std::int64_t image_file_ = 0;
};

std::string image_group_json(int position) {
  return R"({"imageGroup":{"id":"g","name":"G","position":)" + std::to_string(position) + R"(,"createdAtMs":70}})";
}

TEST_F(ContentMutationsTest, AddOfAnotherKindConvertsALegacyGroup) {
  store.add_image({.id = "o1", .image_asset_file_pk = image_file_, .unknown_json = image_group_json(0)});
  store.add_image({.id = "o2", .image_asset_file_pk = image_file_, .deleted_at_ms = 9,
                   .unknown_json = image_group_json(1)});
  store.add_image({.id = "o3", .image_asset_file_pk = image_file_, .unknown_json = image_group_json(2)});
  store.add_image({.id = "o4", .image_asset_file_pk = image_file_});
  store.add_path_ref({.id = "f1"});

  // The same kind stays legacy: the new image joins the objects after the live members.
  auto same = commit({CM::Add{"legacy:ocr:g", {{RecordKind::Ocr, "o4"}}, std::nullopt}});
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(same->group_id, "legacy:ocr:g");
  // No row in the group table means that the group still exists only as objects inside its image
  // records.
  EXPECT_EQ(text("SELECT count(*) FROM content_groups"), "0");
  // The live members before it are "o1" and "o3", so the new image gets 2; the trashed "o2" is not
  // counted.
  EXPECT_EQ(text("SELECT json_extract(unknown_json, '$.imageGroup.position') FROM ocr_records WHERE id = 'o4'"), "2");

  // A stale revision is refused before anything else.
  auto stale = commit({CM::Add{"legacy:ocr:g", {{RecordKind::PathRef, "f1"}}, std::string(64, '0')}});
  // The third field of Add is the revision the caller expects. The first Add passed none and went
  // through without a comparison; a value that does not match refuses the change.
  EXPECT_EQ(stale.error().display(), "数据格式错误：image_group_members_changed");

  // The revision comes from the answer to the first Add, so it already covers "o4". On conversion
  // "o2" keeps slot 1, and the live members take 0, 2, 3 and 4 around it, with the new path
  // reference last.
  auto converted = commit({CM::Add{"legacy:ocr:g", {{RecordKind::PathRef, "f1"}}, same->groups[0].revision}});
  ASSERT_TRUE(converted) << converted.error().display();
  EXPECT_EQ(converted->group_id, "legacy:ocr:g");
  // The joined text reads as id "legacy:ocr:g", name "G", time 70, kind "ocr" and legacy id "g".
  // The id survives the conversion, and the time comes from the legacy object, not from the clock.
  EXPECT_EQ(text("SELECT id || name || created_at_ms || legacy_kind || legacy_id FROM content_groups"),
            "legacy:ocr:gG70ocrg");
  // The trashed image keeps its legacy slot and its object; live members lose theirs.
  EXPECT_EQ(text("SELECT group_concat(kind || ':' || record_id || ':' || position, ' ') FROM "
                 "(SELECT * FROM content_group_members ORDER BY position, kind, record_id)"),
            "ocr:o1:0 ocr:o2:1 ocr:o3:2 ocr:o4:3 path_ref:f1:4");
  EXPECT_EQ(text("SELECT group_concat(id, ' ') FROM ocr_records WHERE json_type(unknown_json, '$.imageGroup') "
                 "IS NOT NULL"),
            "o2");
  // Listed per kind under the legacy id, and found by both id forms.
  auto conn = lock_writer_connection(store.storage());
  // The list for images leaves out the trashed "o2" and the path reference "f1", and it shows the
  // short id "g" instead of the stored one.
  auto images = load_kind_groups(**conn, RecordKind::Ocr);
  ASSERT_TRUE(images);
  EXPECT_EQ(json::encode_text(*images),
            R"([{"id":"g","name":"G","recordIds":["o1","o3","o4"],"favoriteCount":0,"createdAtMs":70}])");
  // The outer value tells whether the load worked, the inner one whether a group was found.
  // Without a kind the short id finds nothing, and that is a normal empty answer, not an error.
  auto by_hint = load_group_member_records(**conn, "g", RecordKind::Ocr);
  ASSERT_TRUE(by_hint && *by_hint);
  EXPECT_EQ((*by_hint)->id, "legacy:ocr:g");
  auto without_hint = load_group_member_records(**conn, "g", std::nullopt);
  ASSERT_TRUE(without_hint);
  EXPECT_FALSE(*without_hint);
}

TEST_F(ContentMutationsTest, PendingAiGroupChangeUnderEachSource) {
  store.add_paste({.id = "p1"});
  store.add_paste({.id = "p2"});
  store.add_group("content:c", 5, "C");
  store.add_group_member("paste", "p1", "content:c", 0);
  store.add_group_member("paste", "p2", "content:c", 1);
  store.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
             "VALUES ('op','t','t','group','f',1,'done')");
  // The pending change concerns the group field of "p2" alone, yet it must hold back a rename of
  // the whole group, because "p2" is a member.
  store.exec("INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,before_json,"
             "after_json,status,undo_retained,sequence) VALUES ('chg','op','paste','p2','content_group','group',"
             "'b','l','null','null','pending',1,1)");
  const CM rename{CM::Rename{"content:c", "New", std::nullopt}};
  const auto apply = [&](db::Connection& conn) { return apply_content_group_mutation(conn, rename); };
  // The probe joins status, undo flag and reason: "pending1-" is an untouched change with its undo
  // kept and no reason set.
  const std::string probe = "SELECT status || undo_retained || COALESCE(reason, '-') FROM ai_changes";

  // A manual write without approval is refused, and the change stays as it was.
  EXPECT_EQ(in_transaction({.source = kWriteSourceManual}, apply, probe),
            "数据格式错误：AI_REVIEW_REQUIRED|pending1-");
  // Once the change is listed as approved, the rename goes through. The change becomes superseded,
  // loses its undo and records "manual" as the reason.
  EXPECT_EQ(in_transaction({.approved = {"chg"}, .source = kWriteSourceManual}, apply, probe),
            "ok|superseded0manual");
  // The AI source writes here under "op", the operation that owns the pending change. It passes
  // without approval and leaves the change pending, as the undo source does next.
  EXPECT_EQ(in_transaction({.operation_id = std::string("op"), .source = kWriteSourceAi}, apply, probe),
            "ok|pending1-");
  EXPECT_EQ(in_transaction({.source = kWriteSourceUndo}, apply, probe), "ok|pending1-");
  // Favourites and tags skip the guard.
  const CM favorite{CM::Favorite{"content:c", true, std::nullopt}};
  // This is the same unapproved manual source that was refused for the rename.
  EXPECT_EQ(in_transaction({.source = kWriteSourceManual},
                           [&](db::Connection& conn) { return apply_content_group_mutation(conn, favorite); }, probe),
            "ok|pending1-");
}

TEST_F(ContentMutationsTest, CreateAndNameRules) {
  store.add_paste({.id = "p1"});
  store.add_path_ref({.id = "f1"});
  // This paste is grouped only through the object in its JSON, with no row in the group table.
  // Create must still treat it as taken.
  store.add_paste({.id = "legacy", .unknown_json = R"({"recordGroup":{"id":"g","name":"G","position":0}})"});
  const std::vector<RecordRef> two{{RecordKind::Paste, "p1"}, {RecordKind::PathRef, "f1"}};
  // A name of 121 characters is refused, but 120 with a space at each end passes, so trimming
  // comes before the length check. U+0085 is a control character outside ASCII, so a test for low
  // byte values alone would let it through.
  struct Case {
    CM mutation;
    const char* outcome;
  } cases[] = {
      {{CM::Create{"n", {{RecordKind::Paste, "p1"}}}}, "数据格式错误：image_group_invalid_members"},
      {{CM::Create{"n", {{RecordKind::Paste, "p1"}, {RecordKind::Paste, "legacy"}}}},
       "数据格式错误：image_group_already_grouped"},
      {{CM::Create{std::string(121, 'n'), two}}, "数据格式错误：image_group_invalid_name"},
      {{CM::Create{"a\tb", two}}, "数据格式错误：image_group_invalid_name"},
      {{CM::Create{"a\u0085b", two}}, "数据格式错误：image_group_invalid_name"},
      {{CM::Rename{"content:none", "n", std::nullopt}}, "数据格式错误：image_group_not_found"},
      {{CM::Create{" " + std::string(120, 'n') + " ", two}}, "ok"},
  };
  // Each case is committed. The accepted Create stands last because it puts "p1" and "f1" into a
  // group, while the refused ones leave them free.
  for (const Case& c : cases) {
    auto r = commit(c.mutation);
    EXPECT_EQ(r ? std::string("ok") : r.error().display(), c.outcome);
  }
  // Only the accepted Create has left a row, so the query needs no condition. A new id is
  // "content:" followed by 32 characters.
  const std::string id = text("SELECT id FROM content_groups");
  EXPECT_EQ(id.size(), std::string("content:").size() + 32);
  EXPECT_EQ(id.rfind("content:", 0), 0u);
  EXPECT_EQ(text("SELECT length(name) FROM content_groups"), "120");
}

}  // namespace
}  // namespace tova::testing
