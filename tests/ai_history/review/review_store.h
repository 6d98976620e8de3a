// The store the cleanup-review tests share: a seeded database whose suggestions are written by the
// automation tools' own cleanup executor, at times the test's clock sets, optionally as an AI
// operation whose change the user then has to approve.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "automation/config/model.h"
#include "automation/library/args.h"
#include "automation/library/cleanup.h"
#include "automation/library/content_version.h"
#include "automation/tools/executor.h"
#include "core/clock.h"
#include "core/json.h"
#include "records/record_pages/seed.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova::ai_history::review_testing {

using tova::testing::ImageSeed;
using tova::testing::PasteSeed;
using tova::testing::PathRefSeed;
using tova::testing::SeedStore;

// Every workspace open and the cleanup action granted.
inline automation::Config review_ai_settings() {
  automation::Config c;
  c.permissions = automation::Permissions{};
  c.permissions.images = c.permissions.paste = c.permissions.references = true;
  c.permissions.read_text = {true, true};
  c.permissions.image_paths = {true, true};
  c.permissions.actions.suggest_cleanup = true;
  return c;
}

class ReviewStore {
 public:
  ReviewStore() : clock_(std::make_shared<TestClock>(1'700'000'000'000)) {
    set_clock(clock_);
    private_tag_ = seed_.add_tag("system:private", "private");
  }
  ~ReviewStore() { set_clock(nullptr); }
  ReviewStore(const ReviewStore&) = delete;
  ReviewStore& operator=(const ReviewStore&) = delete;

  SeedStore& seed() { return seed_; }
  Storage& storage() { return seed_.storage(); }
  StorageState& state() { return seed_.state(); }
  TestClock& clock() { return *clock_; }

  std::string version_of(RecordKind kind, const std::string& id) {
    auto v = run_read_transaction(storage(), [&](db::Connection& conn) {
      return automation::record_content_version(conn, kind, id);
    });
    EXPECT_TRUE(v.ok()) << id << ": " << (v.ok() ? "" : v.error().debug());
    return v.ok() ? *v : "sha256:missing";
  }

  // The cleanup executor's suggestion of the record as it is now, made at `at_ms`. Basis "image"
  // needs no saved text, so records without text can be suggested too.
  void suggest(RecordKind kind, const std::string& id, std::int64_t at_ms, const std::string& reason = "tidy") {
    clock_->set_now_ms(at_ms);
    automation::CleanupArgs a;
    a.request_id = "req-" + id;
    a.kind = kind;
    a.record_id = id;
    a.expected_version = version_of(kind, id);
    a.reason = reason;
    a.basis = "image";
    auto r = automation::suggest_cleanup_for_ai(storage(), review_ai_settings(), a);
    ASSERT_TRUE(r.ok()) << id << ": " << r.error().debug();
  }

  // The same suggestion made by the AI operation `operation` under its write context, so that the
  // row's change is a pending AI change of the record's cleanup field; its change id.
  std::string suggest_as_operation(RecordKind kind, const std::string& id, const std::string& operation,
                                   std::int64_t at_ms) {
    seed_.exec(
        "INSERT INTO ai_operations(id, task_id, task_name, tool, fingerprint, created_at_ms, state) "
        "VALUES (?1, ?1, 'tidy up', 'suggest_cleanup', '', ?2, 'running')",
        {operation, at_ms});
    {
      auto context = automation::enter_tool_write_context(operation, review_ai_settings());
      suggest(kind, id, at_ms);
    }
    seed_.exec("UPDATE ai_operations SET state='completed', ended_at_ms=?2 WHERE id=?1", {operation, at_ms});
    return text("SELECT id FROM ai_changes WHERE operation_id=?1 AND field='cleanup' AND status='pending'",
                {operation});
  }

  void make_private(std::string_view kind, std::int64_t pk) { seed_.tag(kind, pk, private_tag_); }

  std::string text(std::string_view sql, const std::vector<db::SqlValue>& params = {}) {
    auto v = storage().writer().conn.query_text(sql, params);
    return v.ok() ? *v : "<none>";
  }
  std::string suggestion_column(const std::string& id, const char* column) {
    return text(std::string("SELECT CAST(") + column + " AS TEXT) FROM ai_cleanup_suggestions WHERE record_id=?1",
                {id});
  }

 private:
  std::shared_ptr<TestClock> clock_;
  SeedStore seed_;
  std::int64_t private_tag_ = 0;
};

}  // namespace tova::ai_history::review_testing
