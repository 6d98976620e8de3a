// Keeping a suggested record: the kept row and what it then refuses, the checks in their order
// leaving the row as it was, and the manual review of a suggestion the AI has just made.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ai_history/cleanup_review.h"
#include "automation/library/args.h"
#include "automation/library/cleanup.h"
#include "review_store.h"
#include "storage/ai_write_context.h"

namespace tova::ai_history {
namespace {

using review_testing::ImageSeed;
using review_testing::PasteSeed;
using review_testing::PathRefSeed;
using review_testing::ReviewStore;

class KeepSuggestionTest : public ::testing::Test {
 protected:
  KeepCleanupRequest request(RecordKind kind, const std::string& id, std::optional<std::int64_t> at = std::nullopt,
                             std::vector<std::string> approved = {}) {
    return {kind, id, store_.version_of(kind, id), at, std::move(approved)};
  }
  std::string keep(const KeepCleanupRequest& r) {
    auto kept = keep_cleanup_suggestion(store_.storage(), r);
    return kept.ok() ? json::encode_text(*kept) : kept.error().display();
  }
  // state|content_version|created_at_ms of the record's suggestion.
  std::string row(const std::string& id) {
    return store_.text("SELECT state||'|'||content_version||'|'||created_at_ms FROM ai_cleanup_suggestions "
                       "WHERE record_id=?1",
                       {id});
  }
  std::string suggest_again(RecordKind kind, const std::string& id) {
    automation::CleanupArgs a;
    a.request_id = "again-" + id;
    a.kind = kind;
    a.record_id = id;
    a.expected_version = store_.version_of(kind, id);
    a.basis = "image";
    auto r = automation::suggest_cleanup_for_ai(store_.storage(), review_testing::review_ai_settings(), a);
    return r.ok() ? "suggested" : r.error().display();
  }

  ReviewStore store_;
};

TEST_F(KeepSuggestionTest, KeptWithTheVersionTheUserSawUntilTheRecordChanges) {
  store_.seed().add_paste({.id = "p", .text = "first"});
  store_.suggest(RecordKind::Paste, "p", 100);
  const std::string seen = store_.version_of(RecordKind::Paste, "p");

  EXPECT_EQ(keep(request(RecordKind::Paste, "p", 100)), R"({"kept":true})");
  EXPECT_EQ(row("p"), "kept|" + seen + "|100");
  EXPECT_EQ(list_cleanup_suggestions(store_.storage(), 0)->total, 0);
  EXPECT_EQ(load_cleanup_review(store_.storage(), {RecordKind::Paste, "p", 100, seen}, 0).error().display(),
            "数据格式错误：AI_CLEANUP_NOT_FOUND");
  // Kept once is kept: again it finds nothing to keep, and the AI may not suggest it again.
  EXPECT_EQ(keep(request(RecordKind::Paste, "p")), "数据格式错误：AI_CLEANUP_NOT_FOUND");
  EXPECT_EQ(suggest_again(RecordKind::Paste, "p"), "数据格式错误：AI_CLEANUP_KEPT_BY_USER");

  // Once edited, the old version no longer keeps anything and the AI may suggest it anew.
  store_.seed().exec("UPDATE paste_items SET text_content='second' WHERE id='p'");
  KeepCleanupRequest old = request(RecordKind::Paste, "p");
  old.expected_version = seen;
  EXPECT_EQ(keep(old), "数据格式错误：AI_CLEANUP_CONTENT_CHANGED");
  EXPECT_EQ(row("p"), "kept|" + seen + "|100");
  store_.clock().set_now_ms(900);
  EXPECT_EQ(suggest_again(RecordKind::Paste, "p"), "suggested");
  EXPECT_EQ(row("p"), "suggested|" + store_.version_of(RecordKind::Paste, "p") + "|900");
  // A keep pinned to the earlier suggestion's time finds nothing; one without a time keeps it.
  EXPECT_EQ(keep(request(RecordKind::Paste, "p", 100)), "数据格式错误：AI_CLEANUP_NOT_FOUND");
  EXPECT_EQ(keep(request(RecordKind::Paste, "p")), R"({"kept":true})");
}

TEST_F(KeepSuggestionTest, RefusalsInOrderChangeNothing) {
  store_.seed().add_paste({.id = "p", .text = "text"});
  store_.seed().add_image({.id = "deleted", .result = "d"});
  store_.seed().add_path_ref({.id = "ref"});
  store_.suggest(RecordKind::Paste, "p", 100);
  store_.suggest(RecordKind::Ocr, "deleted", 100);
  const KeepCleanupRequest deleted = request(RecordKind::Ocr, "deleted", 100);
  store_.seed().exec("UPDATE ocr_records SET deleted_at_ms=5 WHERE id='deleted'");

  auto with = [](KeepCleanupRequest r, auto change) {
    change(r);
    return r;
  };
  const KeepCleanupRequest good = request(RecordKind::Paste, "p", 100);
  struct Case {
    const char* name;
    KeepCleanupRequest request;
    const char* code;
  };
  const Case cases[] = {
      {"path reference", with(good, [](auto& r) {
         r.kind = RecordKind::PathRef;
         r.record_id = "ref";
       }),
       "AI_CLEANUP_UNSUPPORTED_KIND"},
      // The record store's own answer for a record that is gone (a soft-deleted one too).
      {"no such record", with(good, [](auto& r) { r.record_id = "missing"; }), "AI_CLEANUP_NOT_FOUND"},
      {"soft-deleted record", deleted, "AI_CLEANUP_NOT_FOUND"},
      {"another version, another time too", with(good, [](auto& r) {
         r.expected_version = "sha256:" + std::string(64, '0');
         r.suggested_at_ms = 1;
       }),
       "AI_CLEANUP_CONTENT_CHANGED"},
      {"empty version", with(good, [](auto& r) { r.expected_version.clear(); }), "AI_CLEANUP_CONTENT_CHANGED"},
      {"another suggestion time", with(good, [](auto& r) { r.suggested_at_ms = 101; }), "AI_CLEANUP_NOT_FOUND"},
  };
  const std::string before = row("p");
  for (const auto& c : cases) {
    EXPECT_EQ(keep(c.request), std::string("数据格式错误：") + c.code) << c.name;
    EXPECT_EQ(row("p"), before) << c.name;
    EXPECT_EQ(row("deleted").rfind("suggested|", 0), 0u) << c.name;
  }
}

TEST_F(KeepSuggestionTest, ASuggestionTheAiJustMadeNeedsTheUsersApproval) {
  store_.seed().add_paste({.id = "p", .text = "text"});
  store_.seed().add_paste({.id = "other", .text = "more"});
  const std::string change = store_.suggest_as_operation(RecordKind::Paste, "p", "op-1", 100);
  const std::string unrelated = store_.suggest_as_operation(RecordKind::Paste, "other", "op-2", 200);
  ASSERT_EQ(change.size(), 32u) << change;
  const std::string before = row("p");

  const std::string denied = "SQLite 错误：AI_REVIEW_REQUIRED";
  EXPECT_EQ(keep(request(RecordKind::Paste, "p", 100)), denied);
  EXPECT_EQ(keep(request(RecordKind::Paste, "p", 100, {unrelated, "no-such-change"})), denied);
  EXPECT_EQ(row("p"), before);
  EXPECT_EQ(store_.text("SELECT status FROM ai_changes WHERE id=?1", {change}), "pending");
  // The keep left the thread's write context as it found it, also when it failed.
  EXPECT_EQ(current_ai_write_context().source, kWriteSourceDefault);
  EXPECT_TRUE(current_ai_write_context().approved.empty());
  // A stale version is reported before the review.
  KeepCleanupRequest stale = request(RecordKind::Paste, "p", 100);
  stale.expected_version = "sha256:" + std::string(64, '1');
  EXPECT_EQ(keep(stale), "数据格式错误：AI_CLEANUP_CONTENT_CHANGED");

  EXPECT_EQ(keep(request(RecordKind::Paste, "p", 100, {change})), R"({"kept":true})");
  EXPECT_EQ(row("p").rfind("kept|", 0), 0u);
  EXPECT_EQ(store_.text("SELECT status||'|'||reason||'|'||undo_retained||'|'||(resolved_at_ms IS NOT NULL) "
                        "FROM ai_changes WHERE id=?1",
                        {change}),
            "superseded|manual|0|1");
  // The approval covered only that change.
  EXPECT_EQ(store_.text("SELECT status FROM ai_changes WHERE id=?1", {unrelated}), "pending");
  EXPECT_EQ(current_ai_write_context().source, kWriteSourceDefault);
}

}  // namespace
}  // namespace tova::ai_history
