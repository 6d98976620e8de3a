// The AI scope in the automation settings' terms on a seeded store: the listing form lets a private
// record through only for redaction (redact mode, a text kind, its workspace and readText grants),
// while the strict checks never do; and the filter's own fields (archived, time range, excluded
// tags) reach the group and tag checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/library/scope.h"
#include "automation/library/write_scope.h"
#include "records/ai_scope.h"
#include "records/record_pages/seed.h"
#include "automation/library/scope_test_support.h"
#include "storage/store.h"

namespace tova::automation {
namespace {

using tova::testing::SeedStore;

// Every workspace and text grant on; the record filter at its defaults.
Config listing_scope_config() {
  Config c = scope_testing::open_workspaces();
  c.permissions.read_text = {true, true};
  c.permissions.tags = true;
  return c;
}

class ListingScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    private_tag_ = store_.add_tag("system:private", "Private");
    store_.tag("ocr", store_.add_image({.id = "o-private"}), private_tag_);
    store_.tag("paste", store_.add_paste({.id = "p-private"}), private_tag_);
    store_.tag("path_ref", store_.add_path_ref({.id = "f-private"}), private_tag_);
    store_.add_image({.id = "o-plain"});
    store_.add_paste({.id = "p-plain"});
    store_.add_path_ref({.id = "f-plain"});
  }

  // Whether the record passes the listing predicate, run as the readers run it (their own value
  // bound before the predicate's).
  bool listed(const Config& settings, RecordKind kind, const std::string& id) {
    std::vector<db::SqlValue> params{db::SqlValue(id)};
    const std::string predicate = ai_listing_predicate(settings, kind, params);
    return store_.query_i64("SELECT EXISTS(SELECT 1 FROM " + std::string(record_kind_table(kind)) +
                                " r WHERE r.id = ? AND " + predicate + ")",
                            params) != 0;
  }
  bool strictly_visible(const Config& settings, RecordKind kind, const std::string& id) {
    auto conn = lock_read_connection(store_.storage());
    EXPECT_TRUE(conn);
    auto r = record_visible_in_ai_scope(**conn, ai_write_scope_of(settings), kind, id);
    EXPECT_TRUE(r) << r.error().debug();
    return r && *r;
  }

  SeedStore store_;
  std::int64_t private_tag_ = 0;
};

TEST_F(ListingScopeTest, PrivateRecordsPassTheListingFormOnlyForRedactionAndNeverTheStrictOne) {
  struct Case {
    const char* what;
    PrivateRecordsMode mode;
    RecordKind kind;
    bool workspace;
    bool read_text;
    bool private_listed;
  };
  const Case cases[] = {
      {"redact, images with text", PrivateRecordsMode::Redact, RecordKind::Ocr, true, true, true},
      {"redact, paste with text", PrivateRecordsMode::Redact, RecordKind::Paste, true, true, true},
      {"redact, images without text", PrivateRecordsMode::Redact, RecordKind::Ocr, true, false, false},
      {"redact, paste without text", PrivateRecordsMode::Redact, RecordKind::Paste, true, false, false},
      {"redact, references", PrivateRecordsMode::Redact, RecordKind::PathRef, true, true, false},
      {"redact, paste workspace closed", PrivateRecordsMode::Redact, RecordKind::Paste, false, true, false},
      {"exclude, paste with text", PrivateRecordsMode::Exclude, RecordKind::Paste, true, true, false},
      {"exclude, images with text", PrivateRecordsMode::Exclude, RecordKind::Ocr, true, true, false},
  };
  const char* const private_ids[] = {"o-private", "p-private", "f-private"};
  const char* const plain_ids[] = {"o-plain", "p-plain", "f-plain"};
  for (const auto& c : cases) {
    Config settings = listing_scope_config();
    settings.record_filter.private_records = c.mode;
    auto& grants = settings.permissions;
    (c.kind == RecordKind::Ocr ? grants.images : c.kind == RecordKind::Paste ? grants.paste : grants.references) =
        c.workspace;
    grants.read_text = {c.read_text, c.read_text};
    const auto index = static_cast<std::size_t>(c.kind);
    EXPECT_EQ(listed(settings, c.kind, private_ids[index]), c.private_listed) << c.what;
    EXPECT_EQ(ai_listing_shows_private(settings, c.kind), c.private_listed) << c.what;
    EXPECT_EQ(listed(settings, c.kind, plain_ids[index]), c.workspace) << c.what;
    EXPECT_FALSE(strictly_visible(settings, c.kind, private_ids[index])) << c.what;
    EXPECT_EQ(strictly_visible(settings, c.kind, plain_ids[index]), c.workspace) << c.what;
  }
}

TEST_F(ListingScopeTest, ClosedWorkspaceIsTheConstantFalseWithoutValues) {
  Config settings = listing_scope_config();
  settings.permissions.paste = false;
  settings.record_filter.excluded_tag_ids = {"tag-x"};
  settings.record_filter.from_ms = 1;
  std::vector<db::SqlValue> params{db::SqlValue(std::string("mine"))};
  EXPECT_EQ(ai_listing_predicate(settings, RecordKind::Paste, params), "0");
  EXPECT_EQ(params.size(), 1u);
  // An open one appends its values after the caller's.
  const std::string open = ai_listing_predicate(settings, RecordKind::Ocr, params);
  EXPECT_NE(open, "0");
  ASSERT_GE(params.size(), 3u);
  EXPECT_EQ(std::get<std::string>(params[0]), "mine");
}

TEST_F(ListingScopeTest, FilterFieldsReachTheGroupAndTagChecks) {
  // An archived member hides its group once archived records are excluded.
  store_.add_paste({.id = "g-a"});
  store_.add_paste({.id = "g-b", .archived_month = std::string("2023-10")});
  store_.add_group("grp", 1);
  store_.add_group_member("paste", "g-a", "grp", 0);
  store_.add_group_member("paste", "g-b", "grp", 1);
  // A tag carried only by a record outside the time range is not listed; the private marker
  // never is, even in redact mode.
  const auto early = store_.add_paste({.id = "early", .modified_at_ms = 10});
  const auto late = store_.add_paste({.id = "late", .modified_at_ms = 5000});
  store_.tag("paste", early, store_.add_tag("tag-early", "early"));
  store_.tag("paste", late, store_.add_tag("tag-late", "late"));
  store_.tag("paste", store_.add_paste({.id = "late-too", .modified_at_ms = 5000}), store_.add_tag("tag-off", "off"));

  Config settings = listing_scope_config();
  settings.record_filter.private_records = PrivateRecordsMode::Redact;
  auto conn = lock_read_connection(store_.storage());
  ASSERT_TRUE(conn);
  auto group_ids = [&](const Config& s) {
    auto groups = list_visible_kind_groups(**conn, ai_write_scope_of(s), RecordKind::Paste);
    EXPECT_TRUE(groups) << groups.error().debug();
    std::vector<std::string> ids;
    if (groups)
      for (const auto& g : *groups) ids.push_back(g.id);
    return ids;
  };
  auto tag_ids = [&](const Config& s) {
    auto tags = list_visible_tags_for(**conn, s);
    EXPECT_TRUE(tags) << tags.error().debug();
    std::vector<std::string> ids;
    if (tags)
      for (const auto& t : *tags) ids.push_back(t.id);
    return ids;
  };
  EXPECT_EQ(group_ids(settings), std::vector<std::string>{"grp"});
  EXPECT_EQ(tag_ids(settings), (std::vector<std::string>{"tag-early", "tag-late", "tag-off"}));

  settings.record_filter.exclude_archived = true;
  settings.record_filter.from_ms = 1000;
  settings.record_filter.excluded_tag_ids = {"tag-off"};
  EXPECT_TRUE(group_ids(settings).empty());
  EXPECT_EQ(tag_ids(settings), std::vector<std::string>{"tag-late"});
}

}  // namespace
}  // namespace tova::automation
