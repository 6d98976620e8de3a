// An AI add whose retention pass archives records the AI may not see: the add stands, judged on
// the read snapshot at begin as well as by the copied scope, and the archiving stays captured in
// the add's "creation" bundle.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/library/adding.h"
#include "automation/library/write_scope.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"
#include "storage/retention.h"
#include "support/scoped_env.h"
#include "support/scratch.h"

namespace tova::automation {
namespace {

using tova::testing::SeedStore;

TEST(AddScope, RetentionArchivingHiddenRecordsInAnAddIsNoSideEffectEitherWay) {
  // Each pass builds its own home and store, so both ways of judging the add start from the same
  // data.
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copied scope" : "snapshot at begin");
    tova::testing::ScratchDir home;
    // These are declared after the scratch folder, so they are destroyed before it is.
    const tova::testing::ScopedEnvVar env_home("HOME", (home.path() / "home").string());
    const tova::testing::ScopedEnvVar env_cache("XDG_CACHE_HOME", (home.path() / "cache").string());
    const tova::testing::ScopedEnvVar env_data("XDG_DATA_HOME", (home.path() / "data").string());
    const tova::testing::ScopedEnvVar env_config("XDG_CONFIG_HOME", (home.path() / "config").string());
    RetentionSettingsKeys retention;
    retention.enable_max_history_days = true;
    // The limit is one day, and the seeded items date from one second after the epoch, so both are
    // far past it.
    retention.history_archive_days = 1;
    set_retention_settings_reader([&]() -> Result<RetentionSettingsKeys, std::string> { return retention; });

    SeedStore store;
    // The first pass depends on a read snapshot, so the store must have read connections to take
    // it from.
    ASSERT_GT(store.storage().read_pool_size(), 0u);
    // Two old items past the age limit: one the AI sees, one hidden by an excluded tag.
    store.add_paste({.id = "old-shown", .text = "plain", .modified_at_ms = 1000});
    const std::int64_t hidden = store.add_paste({.id = "old-hidden", .text = "secret", .modified_at_ms = 1000});
    store.tag("paste", hidden, store.add_tag("tag_hidden", "Hidden"));

    Config settings;
    settings.ai_enabled = true;
    settings.permissions.paste = true;
    settings.permissions.actions.create_records = true;
    settings.record_filter.excluded_tag_ids = {"tag_hidden"};
    // This is the operation that the context names below; the captured changes are later looked up
    // by the same id.
    store.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
               "VALUES('req-add','task','Task','add_paste_text','fp',1,'running')");

    // Engaged in the second pass alone, and kept until the end of the iteration so that it covers
    // the whole add.
    std::optional<detail::AiScopeCopyForced> forced;
    if (copy) forced.emplace();
    AiWriteContext context;
    context.source = kWriteSourceAi;
    context.operation_id = "req-add";
    context.scope = ai_write_scope_of(settings);
    // Starts as an error because the result has to outlive the block, and the block exists to end
    // the AI context before the store is inspected.
    Result<json::Value> added = err(std::string());
    {
      AiWriteContextGuard guard(std::move(context));
      added = add_paste_text_for_ai(store.storage(), settings, {"req-add", "fresh text"});
    }
    // The reader refers to a local of this iteration, so it is removed before the assertion on the
    // result can leave the test.
    set_retention_settings_reader(nullptr);
    ASSERT_TRUE(added.ok()) << added.error();

    // Two, not one: retention archives by age, whatever the AI's filter hides.
    EXPECT_EQ(store.query_i64("SELECT COUNT(*) FROM paste_items WHERE id IN ('old-shown','old-hidden') AND "
                              "archived_month IS NOT NULL"),
              2);
    EXPECT_EQ(store.query_i64("SELECT COUNT(*) FROM paste_items WHERE text_content='fresh text' AND "
                              "archived_month IS NULL"),
              1);
    EXPECT_EQ(store.query_i64("SELECT COUNT(*) FROM ai_changes WHERE operation_id='req-add' AND "
                              "record_id='old-hidden' AND field='archive' AND bundle_id='creation' AND "
                              "status='pending'"),
              1);
    // No scope rows may remain after the add, including in the pass that copies the scope.
    EXPECT_EQ(store.query_i64("SELECT COUNT(*) FROM ai_write_scope"), 0);
  }
}

}  // namespace
}  // namespace tova::automation
