// The AI-access record filter: its text and values per rule, and on a seeded store which records
// each rule hides, kind by kind.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/visibility/record_filter.h"
#include "automation/visibility/reference_folder.h"
#include "core/json.h"
#include "records/record_pages/seed.h"
#include "records/tags_pins/system_tag_filters.h"
#include "storage/record_marks.h"

namespace tova::automation {
namespace {

using db::SqlValue;
using tova::testing::ImageSeed;
using tova::testing::PasteSeed;
using tova::testing::PathRefSeed;
using tova::testing::SeedStore;
using Ids = std::set<std::string>;

// Pins the SQL that turns a record filter into a WHERE condition, then runs it on a seeded SQLite
// store to see which rows disappear. The text tests rebuild the expected predicate from helpers
// and compare it with the bound values, whose order must follow the placeholders. The store tests
// fetch the ids with and without the condition and compare the difference with a short list of
// names. Two further groups check that a second spelling of the filter, and a C++ version of the
// folder rule, decide the same way as that SQL.
const std::string kLanFileId = "lan-file-" + std::string(64, 'a');

// A record counts as a favourite only when the JSON value is an integer above zero. For a record
// without the key, json_type gives NULL and the inner AND gives NULL; COALESCE turns that into 0
// and NOT makes it 1, so the record stays visible. A bare NOT over NULL would be NULL and would
// drop the row.
constexpr const char* kFavourite =
    "NOT (COALESCE(json_type(r.unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(r.unknown_json, "
    "'$.favoriteAtMs') > 0, 0))";

// The folder condition as written out for path references.
std::string folder_condition_text() {
  // The path as the comparison sees it: a path that starts with two backslashes, or with a letter,
  // a colon and a separator, has each "/" turned into a backslash (char(92)); other paths stay as
  // they are. So "C:/Users/ann/a.txt" is compared as "C:\Users\ann\a.txt", while "C:report.pdf" is
  // left alone.
  const std::string n =
      "CASE WHEN substr(r.original_path, 1, 2) = char(92) || char(92) OR (substr(r.original_path, 1, 1) GLOB "
      "'[A-Za-z]' AND substr(r.original_path, 2, 1) = ':' AND substr(r.original_path, 3, 1) IN ('/', char(92))) "
      "THEN replace(r.original_path, '/', char(92)) ELSE r.original_path END";
  // A non-empty entry hides a path that starts with it and has no further copy of the entry's last
  // character behind it. For "/Users/ann/", the path "/Users/ann/a.txt" leaves "a.txt" and is
  // hidden; "/Users/ann/docs/b.txt" leaves "docs/b.txt", where "/" occurs again, and stays. The
  // empty entry looks at the raw path and takes those without a folder part. The whole list
  // travels as one JSON text behind a single placeholder, so its length does not change the SQL.
  return fmt::format(
      "NOT EXISTS (SELECT 1 FROM json_each(?) f WHERE (f.value <> '' AND substr(({0}), 1, length(f.value)) = f.value "
      "AND instr(substr(({0}), length(f.value) + 1), substr(f.value, -1)) = 0) OR (f.value = '' AND "
      "instr({1}.original_path, '/') = 0 AND NOT (substr({1}.original_path, 1, 2) = char(92) || char(92) OR "
      "substr({1}.original_path, 2, 2) = ':' || char(92))) OR (f.value = '{2}' AND COALESCE({3}, 0)))",
      n, "r", "tovaline:received/", lan_received_sql(RecordKind::PathRef, "r"));
}

// The tag condition the filter must embed for exactly this tag list.
std::string tag_condition(RecordKind kind, const std::vector<std::string>& tags) {
  // Only the text matters here, so the values the call appends are dropped; callers list the
  // expected values themselves. The tag list must be one that yields a condition, as value() has
  // nothing to return otherwise.
  std::vector<SqlValue> ignored;
  return "NOT COALESCE((" + system_tag_filter_sql(kind, "r", tags, ignored).value() + "), 0)";
}

// Without rules the predicate is still complete, so it can be put behind WHERE as it stands.
// Images start from the deletion check, the other two kinds from the constant 1, to which later
// rules are joined with AND.
TEST(AiAccessRecordFilterSql, EmptyFilterPerKind) {
  const RecordFilter none;
  struct Case {
    RecordKind kind;
    const char* text;
  };
  const Case cases[] = {{RecordKind::Ocr, "(r.deleted_at_ms IS NULL)"},
                        {RecordKind::Paste, "(1)"},
                        {RecordKind::PathRef, "(1)"}};
  for (const Case& c : cases) {
    const RecordFilterSql sql = ai_access_record_filter_sql(none, c.kind, false);
    EXPECT_EQ(sql.predicate, c.text);
    EXPECT_TRUE(sql.params.empty());
  }
  // Hiding private records is an argument of the call and not a field of the filter, so an empty
  // filter can still produce a tag condition with one value.
  const RecordFilterSql priv = ai_access_record_filter_sql(none, RecordKind::Paste, true);
  EXPECT_EQ(priv.predicate, "(1 AND " + tag_condition(RecordKind::Paste, {"system:private"}) + ")");
  EXPECT_EQ(priv.params, (std::vector<SqlValue>{std::string("system:private")}));
}

// Checks which tag list reaches system_tag_filter_sql, not the SQL that function writes: the
// expectation is built by calling it with the list in `passed`. A change inside that function
// therefore moves both sides together.
TEST(AiAccessRecordFilterSql, TagListExpansion) {
  struct Case {
    std::vector<std::string> excluded;
    bool exclude_private;
    bool exclude_grouped;
    std::vector<std::string> passed;  // empty: no tag condition at all
  };
  // "system:sync" brings "system:transfer" along unless "system:sync-only" is also listed, in
  // either order and however often; that entry only steers the expansion and is not passed on. The
  // private tag follows the user's list and the group tag comes last. Nothing removes duplicates:
  // excluding "system:group" while exclude_grouped is set passes it twice.
  const Case cases[] = {
      {{}, false, false, {}},
      {{"system:sync"}, false, false, {"system:sync", "system:transfer"}},
      {{"system:sync", "system:sync-only"}, false, false, {"system:sync"}},
      {{"system:sync-only", "system:sync", "system:sync-only"}, false, false, {"system:sync"}},
      {{"system:sync-only"}, false, false, {}},
      {{"tag-a", "system:sync"}, true, true, {"tag-a", "system:sync", "system:transfer", "system:private", "system:group"}},
      {{"system:sync-only"}, true, false, {"system:private"}},
      {{"system:group"}, false, true, {"system:group", "system:group"}},
      {{}, false, true, {"system:group"}},
      {{"system:recollected"}, false, false, {}},  // yields no condition
      {{"System:Sync"}, false, false, {"System:Sync"}},  // exact names only: a user tag id
  };
  for (const Case& c : cases) {
    RecordFilter filter;
    filter.excluded_tag_ids = c.excluded;
    filter.exclude_grouped = c.exclude_grouped;
    for (RecordKind kind : kAllRecordKinds) {
      const RecordFilterSql sql = ai_access_record_filter_sql(filter, kind, c.exclude_private);
      const std::string base = kind == RecordKind::Ocr ? "r.deleted_at_ms IS NULL" : "1";
      // system_tag_filter_sql appends its values to this vector while it writes the text, so one
      // call gives both expectations. When it returns nothing, the predicate is just the base in
      // brackets and the vector stays empty.
      std::vector<SqlValue> expected_params;
      std::string expected = "(" + base;
      if (auto tags = system_tag_filter_sql(kind, "r", c.passed, expected_params)) {
        expected += " AND NOT COALESCE((" + *tags + "), 0)";
      }
      expected += ")";
      EXPECT_EQ(sql.predicate, expected) << fmt::format("{}", fmt::join(c.excluded, ","));
      EXPECT_EQ(sql.params, expected_params);
    }
  }
}

// The placeholders are plain question marks, bound by position. Moving a rule within the predicate
// without moving its value would bind, for example, a time bound to a tag, so text and values are
// compared for the same call.
TEST(AiAccessRecordFilterSql, EveryRuleInOrderWithItsValues) {
  RecordFilter filter;
  filter.excluded_tag_ids = {"tag-a", "tag-b"};
  filter.exclude_favorites = true;
  filter.exclude_grouped = true;
  filter.exclude_archived = true;
  // A negative bound is a real value and not a sign for "unset"; it has to arrive in the
  // parameters as -5.
  filter.from_ms = -5;
  filter.to_ms = 3000;
  // The entries are chosen for the JSON text they become: backslashes and quotes need escaping,
  // and the empty entry has a meaning of its own and must survive as an empty string.
  filter.excluded_reference_folders = {"/Users/ann/", "C:\\Data\\\"q\"\\", "", "tovaline:received/"};

  const RecordFilterSql ref = ai_access_record_filter_sql(filter, RecordKind::PathRef, true);
  EXPECT_EQ(ref.predicate, "(1 AND " +
                               tag_condition(RecordKind::PathRef, {"tag-a", "tag-b", "system:private", "system:group"}) +
                               " AND " + kFavourite + " AND r.archived_month IS NULL AND r.created_at_ms >= ? AND " +
                               "r.created_at_ms < ? AND " + folder_condition_text() + ")");
  // Four tags take part but only three tag values are bound: "system:group" adds text without a
  // value. The favourite and archive rules bind nothing either, so the two times follow directly,
  // and the folder list comes last as one string.
  EXPECT_EQ(ref.params, (std::vector<SqlValue>{std::string("tag-a"), std::string("tag-b"),
                                               std::string("system:private"), std::int64_t{-5}, std::int64_t{3000},
                                               std::string(R"(["/Users/ann/","C:\\Data\\\"q\"\\","","tovaline:received/"])")}));

  // The folder list plays no part for the other kinds; each uses its own time column.
  const RecordFilterSql img = ai_access_record_filter_sql(filter, RecordKind::Ocr, false);
  EXPECT_EQ(img.predicate, "(r.deleted_at_ms IS NULL AND " +
                               tag_condition(RecordKind::Ocr, {"tag-a", "tag-b", "system:group"}) + " AND " +
                               kFavourite + " AND r.archived_month IS NULL AND r.timestamp_ms >= ? AND " +
                               "r.timestamp_ms < ?)");
  EXPECT_EQ(img.params, (std::vector<SqlValue>{std::string("tag-a"), std::string("tag-b"), std::int64_t{-5},
                                               std::int64_t{3000}}));
  const RecordFilterSql paste = ai_access_record_filter_sql(filter, RecordKind::Paste, false);
  // The closing bracket in the searched text matters: it shows that the upper time bound is the
  // last condition and no folder rule follows for pastes. The four values are the two tags and the
  // two times.
  EXPECT_NE(paste.predicate.find("r.modified_at_ms >= ? AND r.modified_at_ms < ?)"), std::string::npos);
  EXPECT_EQ(paste.params.size(), 4u);

  // One bound alone appends one value.
  RecordFilter upper;
  // With only the upper bound set, the lower condition has to be absent altogether. Writing it
  // with a default value would add a placeholder and shift the values behind it.
  upper.to_ms = 9;
  const RecordFilterSql only_to = ai_access_record_filter_sql(upper, RecordKind::Paste, false);
  EXPECT_EQ(only_to.predicate, "(1 AND r.modified_at_ms < ?)");
  EXPECT_EQ(only_to.params, (std::vector<SqlValue>{std::int64_t{9}}));
}

// A kind that may not be read gets the predicate "0", which matches no row, so a query can use it
// without a special branch. Its parameter list is empty although the filter names a tag, because
// "0" has no placeholder to bind a value to.
TEST(AiScopePredicate, ClosedWorkspaceIsZero) {
  Config config;
  config.record_filter.excluded_tag_ids = {"tag-a"};
  // The test relies on default permissions leaving images and path references closed; only pastes
  // are opened on the next line.
  config.permissions = Permissions{};
  config.permissions.paste = true;
  EXPECT_EQ(ai_scope_predicate(config, RecordKind::Ocr, true).predicate, "0");
  EXPECT_TRUE(ai_scope_predicate(config, RecordKind::Ocr, true).params.empty());
  EXPECT_EQ(ai_scope_predicate(config, RecordKind::PathRef, false).predicate, "0");
  // For an open kind the scope adds nothing of its own: text and values equal those of the direct
  // call, with the private flag handed through.
  const RecordFilterSql open = ai_scope_predicate(config, RecordKind::Paste, true);
  const RecordFilterSql direct = ai_access_record_filter_sql(config.record_filter, RecordKind::Paste, true);
  EXPECT_EQ(open.predicate, direct.predicate);
  EXPECT_EQ(open.params, direct.params);
}

// One store with records that each rule should hide, the same set for every kind.
class RecordFilterStore : public ::testing::Test {
 public:
  // GoogleTest builds a new fixture for each test, so rows that one test adds are gone in the
  // next. Tags and the group are created before the records that refer to them.
  void SetUp() override {
    tag_a_ = store_.add_tag("tag-a", "A");
    private_ = store_.add_tag("system:private", "private");
    store_.add_group("content:g1", 1);
    for (RecordKind kind : kAllRecordKinds) {
      add(kind, "plain");
      // add returns the row number, which tagging needs, while group membership further down goes
      // by the text id.
      store_.tag(record_kind_name(kind), add(kind, "tagged"), tag_a_);
      store_.tag(record_kind_name(kind), add(kind, "private"), private_);
      add(kind, "sync", 1000, R"({"lanSyncReceived":true})");
      add(kind, "transfer", 1000, R"({"lanTransferReceived":true})");
      add(kind, "grouped");
      store_.add_group_member(record_kind_name(kind), id(kind, "grouped"), "content:g1");
      // Five values for the same key, of which only 5 makes a favourite. Zero and -3 fail the
      // comparison; "5" and 5.5 fail the type check although SQLite could compare them as larger
      // than zero.
      add(kind, "fav", 1000, R"({"favoriteAtMs":5})");
      add(kind, "fav-zero", 1000, R"({"favoriteAtMs":0})");
      add(kind, "fav-negative", 1000, R"({"favoriteAtMs":-3})");
      add(kind, "fav-text", 1000, R"({"favoriteAtMs":"5"})");
      add(kind, "fav-real", 1000, R"({"favoriteAtMs":5.5})");
      add(kind, "archived", 1000, "{}", "2024-01");
      // These two sit on the bounds of the time window test: 2000 is inside, 3000 is the first
      // value outside. The other records added here take the time 1000, below the window.
      add(kind, "t2000", 2000);
      add(kind, "t3000", 3000);
    }
    store_.add_image({.id = "img-deleted", .deleted_at_ms = 5});
    // These references take the seed's default time. The time window test expects only "t2000" to
    // remain, so that default has to lie outside 2000 to 2999.
    for (const auto& [name, path] : kPaths) store_.add_path_ref({.id = "ref-" + name, .original_path = path});
    // This reference carries no flag in its JSON; its id marks it as received. It also lies
    // directly in "/Users/ann/", so both the folder entry and the received marker hide it.
    store_.add_path_ref({.id = kLanFileId, .original_path = "/Users/ann/e.txt"});
  }

  // The prefix keeps ids apart between kinds, so one short name can stand for a record of each.
  static std::string id(RecordKind kind, const std::string& name) {
    return (kind == RecordKind::Ocr ? "img-" : kind == RecordKind::Paste ? "paste-" : "ref-") + name;
  }

  std::int64_t add(RecordKind kind, const std::string& name, std::int64_t time = 1000,
                   const std::string& unknown = "{}", std::optional<std::string> month = std::nullopt) {
    const std::string rid = id(kind, name);
    // The path reference case leaves the switch and is handled by the return below it, which gives
    // the function a return value on the way out of the switch as well.
    switch (kind) {
      case RecordKind::Ocr:
        return store_.add_image({.id = rid, .timestamp_ms = time, .archived_month = month, .unknown_json = unknown});
      case RecordKind::Paste:
        return store_.add_paste({.id = rid, .modified_at_ms = time, .archived_month = month, .unknown_json = unknown});
      case RecordKind::PathRef:
        break;
    }
    return store_.add_path_ref({.id = rid, .created_at_ms = time, .archived_month = month, .unknown_json = unknown});
  }

  // The ids of `kind` that the filter leaves out (prefixed ids only: all of them are seeded here).
  Ids hidden(const RecordFilter& filter, RecordKind kind, bool exclude_private = false) {
    const RecordFilterSql sql = ai_access_record_filter_sql(filter, kind, exclude_private);
    // The connection is locked here for both queries.
    auto guard = lock_read_connection(store_.storage());
    EXPECT_TRUE(guard.ok());
    // The condition "1" also fetches deleted images, so "img-deleted" turns up as hidden in each
    // result for images, and the tests have to expect it.
    auto all = ids(**guard, kind, "1", {});
    auto shown = ids(**guard, kind, sql.predicate, sql.params);
    Ids out;
    // set_difference needs both ranges in the same sorted order, which std::set gives. Switching
    // Ids to an unordered container would break this step.
    std::set_difference(all.begin(), all.end(), shown.begin(), shown.end(), std::inserter(out, out.end()));
    return out;
  }

  // Collects all ids in one text value through json_group_array, which gives "[]" for no rows, so
  // an empty result is an empty set and not a missing value. The table must have the alias r,
  // because the predicates name their columns through it. It is static and public so that a test
  // without this fixture can call it.
  static Ids ids(const db::Connection& conn, RecordKind kind, const std::string& where, const std::vector<SqlValue>& params) {
    const std::string sql = fmt::format("SELECT json_group_array(r.id) FROM {} r WHERE {}", record_kind_table(kind), where);
    auto text = conn.query_text(sql, params);
    // EXPECT is used because ASSERT can't leave a function that returns a value. After a failed
    // query the function reports the SQL and returns an empty set, so the later comparison may
    // fail as well; the first message is the one to read.
    EXPECT_TRUE(text.ok()) << sql << "\n" << (text.ok() ? "" : text.error().debug());
    Ids out;
    if (!text.ok()) return out;
    const json::Value list = json::parse(*text).value();
    for (const json::Value& id : list.as_array()) out.insert(id.as_string());
    return out;
  }

  // The same names for every kind.
  Ids each(RecordKind kind, std::initializer_list<const char*> names) {
    Ids out;
    for (const char* n : names) out.insert(id(kind, n));
    return out;
  }

  // The name becomes the id "ref-" plus name, so it must differ from the names used in SetUp,
  // where path references get the same prefix. A new path here also takes part in the folder tests
  // and may have to join their expected sets.
  inline static const std::vector<std::pair<std::string, std::string>> kPaths = {
      {"direct", "/Users/ann/a.txt"},
      {"sub", "/Users/ann/docs/b.txt"},
      {"sibling", "/Users/anna/c.txt"},
      {"upper", "/USERS/ANN/a.txt"},
      {"win-forward", "C:/Users/ann/a.txt"},
      {"win-back", "C:\\Users\\ann\\b.txt"},
      {"win-sub", "C:\\Users\\ann\\sub\\c.txt"},
      {"unc", "\\\\server\\share\\d.txt"},
      {"unc-forward", "\\\\server/share/e.txt"},
      {"bare", "report.pdf"},
      {"drive-relative", "C:report.pdf"},
      {"drive-root", "C:\\f.txt"},
      {"lone-backslash", "\\f.txt"},
  };

  SeedStore store_;
  std::int64_t tag_a_ = 0;
  std::int64_t private_ = 0;
};

TEST_F(RecordFilterStore, NothingSetHidesOnlyDeletedImages) {
  const RecordFilter none;
  EXPECT_EQ(hidden(none, RecordKind::Ocr), (Ids{"img-deleted"}));
  EXPECT_EQ(hidden(none, RecordKind::Paste), Ids{});
  EXPECT_EQ(hidden(none, RecordKind::PathRef), Ids{});
}

TEST_F(RecordFilterStore, TagRulesPerKind) {
  struct Case {
    std::vector<std::string> excluded;
    bool exclude_private;
    bool exclude_grouped;
    // An initializer_list does not own its names. Here the arrays live as long as `cases`, which
    // is initialised in place; a Case copied into something that outlives it would point at names
    // that are gone.
    std::initializer_list<const char*> hidden;
  };
  // A tag id that does not exist is no error and hides nothing. Rules add up: "tag-a" and
  // "system:archive" with the private flag hide the three records that match one rule each.
  const Case cases[] = {
      {{}, true, false, {"private"}},
      {{"tag-a"}, false, false, {"tagged"}},
      {{"system:private"}, false, false, {"private"}},
      {{"system:sync"}, false, false, {"sync", "transfer"}},
      {{"system:sync", "system:sync-only"}, false, false, {"sync"}},
      {{"system:sync-only"}, false, false, {}},
      {{"system:transfer"}, false, false, {"transfer"}},
      {{"system:group"}, false, false, {"grouped"}},
      {{}, false, true, {"grouped"}},
      {{"system:group"}, false, true, {"grouped"}},
      {{"tag-a", "system:archive"}, true, false, {"tagged", "archived", "private"}},
      {{"no-such-tag"}, false, false, {}},
  };
  for (const Case& c : cases) {
    RecordFilter filter;
    filter.excluded_tag_ids = c.excluded;
    filter.exclude_grouped = c.exclude_grouped;
    for (RecordKind kind : kAllRecordKinds) {
      Ids expected = each(kind, c.hidden);
      if (kind == RecordKind::Ocr) expected.insert("img-deleted");
      // The received file reference arrived over LAN sync (its id alone tells).
      if (kind == RecordKind::PathRef && std::find(c.excluded.begin(), c.excluded.end(), "system:sync") != c.excluded.end())
        expected.insert(kLanFileId);
      EXPECT_EQ(hidden(filter, kind, c.exclude_private), expected)
          << record_kind_name(kind) << " " << fmt::format("{}", fmt::join(c.excluded, ",")) << " private "
          << c.exclude_private << " grouped " << c.exclude_grouped;
    }
  }
}

// The counting text keeps the records and values of the AI tools' text, also for the rows its
// rewritten tag conditions read differently: legacy group objects, LAN ids and flags in every form.
TEST_F(RecordFilterStore, CountingFilterKeepsTheSameRecords) {
  const std::string hex(64, 'b');
  for (RecordKind kind : kAllRecordKinds) {
    // The JSON key of an old group object depends on the kind, so the text is pieced together
    // around it: an opening brace and quote, the field name, then the object with its id. One id
    // is a text and one a number.
    const std::string field(record_kind_group_field(kind));
    add(kind, "legacy-group", 1000, R"({")" + field + R"(":{"id":"old-1"}})");
    add(kind, "legacy-group-number", 1000, R"({")" + field + R"(":{"id":7}})");
    add(kind, "both-flags", 1000, R"({"lanSyncReceived":true,"lanTransferReceived":true})");
    add(kind, "flags-false", 1000, R"({"lanSyncReceived":false,"lanTransferReceived":false})");
    add(kind, "flag-text", 1000, R"({"lanSyncReceived":"true"})");
    add(kind, "grouped-transfer", 1000, R"({"lanTransferReceived":true})");
    // This record matches two tag rules at once, by its flag and by its group, which tests
    // rewritten conditions that are joined together.
    store_.add_group_member(record_kind_name(kind), id(kind, "grouped-transfer"), "content:g1");
  }
  store_.add_image({.id = "lan-" + hex});
  store_.add_paste({.id = "lan-paste-" + hex});
  store_.add_paste({.id = "lan-live-" + hex});
  // Dropping one digit and adding "B" keeps the length at 64, so this id differs from the one
  // before it in letter case alone. The test does not say how it should be classed, only that both
  // texts must class it alike.
  store_.add_paste({.id = "lan-live-" + hex.substr(1) + "B"});
  store_.add_path_ref({.id = "lan-file-" + hex, .original_path = "/x/y.txt"});

  struct Case {
    std::vector<std::string> excluded;
    bool exclude_grouped;
  };
  const Case cases[] = {
      {{}, false},
      {{"system:sync"}, false},
      {{"system:sync", "system:sync-only"}, false},
      {{"system:transfer"}, false},
      {{"system:group"}, false},
      {{}, true},
      {{"tag-a", "system:sync"}, true},
      {{"system:transfer", "tag-a", "system:sync", "system:group", "system:archive"}, true},
      {{"system:sync", "system:sync"}, false},
  };
  auto guard = lock_read_connection(store_.storage());
  ASSERT_TRUE(guard.ok());
  for (const Case& c : cases) {
    // The flag also switches the folder list on, so the folder rule is covered without a third
    // loop. For images and pastes that list has no effect.
    for (const bool exclude_private : {false, true}) {
      RecordFilter filter;
      filter.excluded_tag_ids = c.excluded;
      filter.exclude_grouped = c.exclude_grouped;
      filter.exclude_favorites = true;
      // Records added with the time 1000 lie exactly on the inclusive lower bound and so remain
      // available for comparison.
      filter.from_ms = 1000;
      if (exclude_private) filter.excluded_reference_folders = {"/Users/ann/"};
      for (RecordKind kind : kAllRecordKinds) {
        const RecordFilterSql tools = ai_access_record_filter_sql(filter, kind, exclude_private);
        const RecordFilterSql counting = ai_counting_record_filter_sql(filter, kind, exclude_private);
        const std::string what = fmt::format("{} {} private {} grouped {}", record_kind_name(kind),
                                             fmt::join(c.excluded, ","), exclude_private, c.exclude_grouped);
        // The predicates themselves may differ and are not compared. The values must be equal in
        // number and order, so either text can be used with the same bindings.
        EXPECT_EQ(counting.params, tools.params) << what;
        EXPECT_EQ(ids(**guard, kind, counting.predicate, counting.params),
                  ids(**guard, kind, tools.predicate, tools.params))
            << what;
      }
    }
  }
}

TEST_F(RecordFilterStore, FavouritesArchiveAndTimeWindow) {
  RecordFilter favourites;
  favourites.exclude_favorites = true;
  RecordFilter archived;
  archived.exclude_archived = true;
  RecordFilter window;
  window.from_ms = 2000;  // inclusive
  window.to_ms = 3000;    // exclusive
  for (RecordKind kind : kAllRecordKinds) {
    const Ids deleted = kind == RecordKind::Ocr ? Ids{"img-deleted"} : Ids{};
    Ids fav = each(kind, {"fav"});
    fav.insert(deleted.begin(), deleted.end());
    EXPECT_EQ(hidden(favourites, kind), fav) << record_kind_name(kind);
    Ids arch = each(kind, {"archived"});
    arch.insert(deleted.begin(), deleted.end());
    EXPECT_EQ(hidden(archived, kind), arch) << record_kind_name(kind);

    // hidden locks the read connection itself, so this guard is taken after the last call to it in
    // the round and released when the round ends.
    auto guard = lock_read_connection(store_.storage());
    ASSERT_TRUE(guard.ok());
    const RecordFilterSql sql = ai_access_record_filter_sql(window, kind, false);
    // Here the visible ids are compared, as just one record lies in the window: 2000 passes ">=
    // 2000", 3000 fails "< 3000", and the deleted image is out through the base condition.
    Ids expected_window = {id(kind, "t2000")};
    EXPECT_EQ(ids(**guard, kind, sql.predicate, sql.params), expected_window) << record_kind_name(kind);
  }
}

TEST_F(RecordFilterStore, ExcludedFolders) {
  struct Case {
    std::vector<std::string> folders;
    Ids hidden;
  };
  // "/Users/" hides nothing, because "/Users/ann/a.txt" leaves "ann/a.txt", which still contains
  // "/". "C:/Users/ann/" hides nothing either: the path is turned to backslashes before the
  // comparison but the entry is taken as written, so entries must already be in normalised form.
  const Case cases[] = {
      // Only the files directly inside (the received one there too); not a subfolder, a sibling
      // sharing the prefix, another letter case.
      {{"/Users/ann/"}, {"ref-direct", kLanFileId}},
      {{"/Users/ann/", "/Users/anna/"}, {"ref-direct", "ref-sibling", kLanFileId}},
      {{"/Users/"}, {}},
      // Backslash folders match paths written with forward slashes after a drive letter.
      {{"C:\\Users\\ann\\"}, {"ref-win-forward", "ref-win-back"}},
      {{"C:/Users/ann/"}, {}},
      {{"\\\\server\\share\\"}, {"ref-unc", "ref-unc-forward"}},
      // The empty entry: paths without a folder part, and nothing else.
      {{""}, {"ref-bare", "ref-drive-relative", "ref-lone-backslash"}},
      {{"C:\\"}, {"ref-drive-root"}},
      // The received marker: every reference that arrived over the LAN, whatever its folder.
      {{"tovaline:received/"}, {kLanFileId, "ref-sync", "ref-transfer"}},
  };
  for (const Case& c : cases) {
    RecordFilter filter;
    filter.excluded_reference_folders = c.folders;
    EXPECT_EQ(hidden(filter, RecordKind::PathRef), c.hidden) << fmt::format("{}", fmt::join(c.folders, " | "));
    // Folders change nothing for the other kinds, and then no value is appended.
    EXPECT_EQ(hidden(filter, RecordKind::Paste), Ids{});
    EXPECT_TRUE(ai_access_record_filter_sql(filter, RecordKind::Paste, false).params.empty());
  }
}

// The SQL normalised path agrees with normalize_reference_folder: a file directly in its own
// folder key is hidden by excluding that key, for every seeded path.
TEST_F(RecordFilterStore, FolderConditionAgreesWithFolderKey) {
  for (const auto& [name, path] : kPaths) {
    RecordFilter filter;
    // Only membership is checked, since several paths can share a key: "win-forward" and
    // "win-back" both give "C:\Users\ann\" and hide each other. The bare names give the empty key,
    // which tests the empty entry too.
    filter.excluded_reference_folders = {normalize_reference_folder(path)};
    EXPECT_TRUE(hidden(filter, RecordKind::PathRef).count("ref-" + name)) << path;
  }
}

// The folder rule evaluated in C++ (for grouped rows) agrees with the SQL condition, path by path,
// for folder lists of every entry form, characters of several bytes included.
TEST(ExcludedFoldersHide, AgreesWithTheSqlCondition) {
  SeedStore store;
  // SQLite's substr and length count characters, while std::string counts bytes. In "é:\x.txt" the
  // colon is the second character but the third byte, so the empty entry's check for a colon and
  // backslash at position two gives different answers if bytes are counted.
  const std::vector<std::string> paths = {
      "/Users/ann/a.txt", "/Users/ann/docs/b.txt", "/Users/anna/c.txt", "C:/Users/ann/a.txt", "C:\\Users\\ann\\b.txt",
      "c:\\users\\ann\\b.txt", "\\\\srv\\share\\d.txt", "\\\\srv/share/e.txt", "report.pdf", "C:report.pdf",
      "C:\\f.txt", "\\f.txt", "é:\\x.txt", "é/x.txt", "日本\\x.txt", "C:\\é\\f.txt", "/é/ü.txt", "/é/ü/v.txt",
      "a\\b\\c.txt", "/Users/ann/", "", "tovaline:received/x", "/Users/ann\\x.txt", "/Users/ann/docs\\t.txt",
      "C:/Users\\ann/k.txt"};
  // An entry without a separator at its end still follows the last-character rule. "C:" ends in a
  // colon, so it hides "C:report.pdf" and "C:\f.txt" alike, as no second colon follows.
  // "/Users/an" does not hide "/Users/ann/a.txt", because the rest, "n/a.txt", contains "n" again.
  const std::vector<std::vector<std::string>> lists = {
      {"/Users/ann/"}, {"C:\\Users\\ann\\"}, {""}, {"tovaline:received/"}, {"\\\\srv\\share\\"},
      {"C:\\é\\"}, {"/é/"}, {"a\\b\\"}, {"a\\"}, {"é:\\"}, {"/Users/ann/", "", "/é/ü/"}, {"C:/Users/ann/"},
      // Entries without a separator at their end, and separators of the other form.
      {"/Users/an"}, {"C:"}, {"\\\\"}, {"\\"}, {"/é/ü"}, {"/Users/ann\\"}, {"/Users/ann/docs\\"},
      {"C:\\Users\\ann\\", "/Users/ann/", "a\\", "tovaline:received/"}};
  // The index is the link between both sides: it names the record "p0", "p1" and so on, and an odd
  // one means received. The same odd test is used again when the C++ rule is called, so the two
  // must change together.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Every other one arrived over the LAN.
    store.add_path_ref({.id = "p" + std::to_string(i), .original_path = paths[i],
                        .unknown_json = i % 2 ? R"({"lanSyncReceived":true})" : "{}"});
  }
  // The seed gives an empty path a folder of its own; the store takes one as it is.
  store.exec("UPDATE path_references SET original_path = '' WHERE id = ?1",
             {SqlValue("p" + std::to_string(std::find(paths.begin(), paths.end(), "") - paths.begin()))});
  auto guard = lock_read_connection(store.storage());
  ASSERT_TRUE(guard.ok());
  for (const auto& folders : lists) {
    RecordFilter filter;
    filter.excluded_reference_folders = folders;
    const RecordFilterSql sql = ai_access_record_filter_sql(filter, RecordKind::PathRef, false);
    const Ids shown = RecordFilterStore::ids(**guard, RecordKind::PathRef, sql.predicate, sql.params);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // A path is hidden by the SQL when its id is absent from the visible set. No other rule is
      // set in this filter, so the folder condition alone can remove it.
      const bool sql_hides = !shown.count("p" + std::to_string(i));
      EXPECT_EQ(excluded_folders_hide(folders, paths[i], i % 2 == 1), sql_hides)
          << paths[i] << " under " << fmt::format("{}", fmt::join(folders, " | "));
    }
  }
}

}  // namespace
}  // namespace tova::automation
