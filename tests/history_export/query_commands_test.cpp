// The three read-only export commands through an in-process dispatcher over a scratch store, and
// once through the executable: the counts per scope and kind, the collection's echo, the
// refusals before and inside the body and the one diagnostic event per failed body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_diagnostics/app_diagnostics.h"
#include "core/json.h"
#include "history_export/commands.h"
#include "records/command_fixture.h"
#include "records/record_pages/seed.h"
#include "support/app_home.h"

namespace tova::testing {
namespace {

// The commands that must refuse a bad filter with the same texts; the failure tests below loop
// over them.
const char* const kQueries[] = {"get_history_export_availability", "preview_history_export",
                                "collect_history_export"};

// Inserts the filter as raw JSON without quoting it, so the caller passes a complete JSON value.
std::string filter_arg(const std::string& filter) { return R"({"filter":)" + filter + "}"; }

class ExportQueryCommandsTest : public RecordCommandTest<> {
 protected:
  // Seeds one small store whose records differ in scope and time, so that each expected count
  // below can be traced to named records. Changing a timestamp or a flag here shifts the numbers
  // in several tests.
  void SetUp() override {
    // Makes the exportedAt value of the collection predictable.
    fix_clock(1'700'000'000'000);
    // Image records: active, favourite, archived, archived favourite, deleted favourite.
    store_.add_image({.id = "o-active", .timestamp_ms = 100});
    // A record is a favourite through a positive integer favoriteAtMs inside unknown_json.
    store_.add_image({.id = "o-fav", .timestamp_ms = 200, .unknown_json = R"({"favoriteAtMs":1})"});
    store_.add_image({.id = "o-arch", .timestamp_ms = 300, .archived_month = "2024-01"});
    store_.add_image({.id = "o-arch-fav", .timestamp_ms = 400, .archived_month = "2024-01",
                      .unknown_json = R"({"favoriteAtMs":2})"});
    // Shares its time and favourite mark with o-arch-fav, so only the deletion can keep it out of
    // the counts and the collection.
    store_.add_image({.id = "o-deleted", .timestamp_ms = 400, .deleted_at_ms = 5,
                      .unknown_json = R"({"favoriteAtMs":2})"});
    // Paste items: two active, one archived.
    store_.add_paste({.id = "p1", .text = "a", .modified_at_ms = 100});
    // Has the same time as p3, so a period from 300 to 300 must find both and proves the two
    // bounds inclusive.
    store_.add_paste({.id = "p2", .text = "b", .modified_at_ms = 300});
    store_.add_paste({.id = "p3", .text = "c", .modified_at_ms = 300, .archived_month = "2024-02"});
    // Path references: one favourite.
    store_.add_path_ref({.id = "r1", .created_at_ms = 250, .unknown_json = R"({"favoriteAtMs":9})"});
    start_dispatcher(store_, register_history_export_query_commands);
  }

  // Tests add tags to it after the dispatcher has started, and the commands see them.
  SeedStore store_;
};

// For the period 250 to 300 the expected counts come from o-arch at 300, p2 and p3 at 300 and r1
// at exactly 250. The images at 100, 200 and 400 and p1 at 100 fall outside.
TEST_F(ExportQueryCommandsTest, AvailabilityCountsEveryKindAndScope) {
  // Kinds and scopes of the filter play no part; an archived favourite counts in both scopes.
  const std::string all =
      R"({"ocr":{"history":1,"favorites":2,"archive":2},"paste":{"history":2,"favorites":0,"archive":1},)"
      R"("pathRef":{"history":0,"favorites":1,"archive":0}})";
  EXPECT_EQ(ok("get_history_export_availability", filter_arg(R"({"kinds":[],"scopes":[]})")), all);
  EXPECT_EQ(ok("get_history_export_availability", filter_arg(R"({"kinds":["paste"],"scopes":["archive"]})")), all);
  // The time range narrows every count.
  EXPECT_EQ(ok("get_history_export_availability",
               filter_arg(R"({"kinds":[],"scopes":[],"startTimestamp":250,"endTimestamp":300})")),
            R"({"ocr":{"history":0,"favorites":0,"archive":1},"paste":{"history":1,"favorites":0,"archive":1},)"
            R"("pathRef":{"history":0,"favorites":1,"archive":0}})");
}

TEST_F(ExportQueryCommandsTest, AvailabilityHonoursTags) {
  const auto tag = store_.add_tag("tag-1", "one");
  // Links go by the integer key, not by the text id, hence the lookup. Only p3 gets the tag, and
  // since untagged records drop out, its archive count is the only one that is not zero.
  store_.tag("paste", store_.query_i64("SELECT item_pk FROM paste_items WHERE id = 'p3'"), tag);
  EXPECT_EQ(ok("get_history_export_availability", filter_arg(R"({"kinds":[],"scopes":[],"tagIds":["tag-1"]})")),
            R"({"ocr":{"history":0,"favorites":0,"archive":0},"paste":{"history":0,"favorites":0,"archive":1},)"
            R"("pathRef":{"history":0,"favorites":0,"archive":0}})");
}

// The count per kind ignores the filter's kinds, while the total adds up only the chosen ones,
// each once. For ocr given twice with favorites and archive, the records are o-fav, o-arch and
// o-arch-fav: the total is 3, not 6 for the repeated kind and not the 4 that adding the two scopes
// would give.
TEST_F(ExportQueryCommandsTest, PreviewCountsEachKindAndTotalsTheChosenOnes) {
  struct Case {
    const char* filter;
    const char* counts;
  };
  const Case cases[] = {
      {R"({"kinds":["ocr"],"scopes":["history"]})", R"({"ocr":1,"paste":2,"pathRef":0,"total":1,"privateRecords":0})"},
      // An archived favourite is counted once.
      {R"({"kinds":["ocr","ocr"],"scopes":["favorites","archive"]})", R"({"ocr":3,"paste":1,"pathRef":1,"total":3,"privateRecords":0})"},
      {R"({"kinds":["path_ref","paste","ocr"],"scopes":["archive","favorites","history"]})",
       R"({"ocr":4,"paste":3,"pathRef":1,"total":8,"privateRecords":0})"},
      {R"({"kinds":["ocr","paste"],"scopes":[]})", R"({"ocr":0,"paste":0,"pathRef":0,"total":0,"privateRecords":0})"},
      {R"({"kinds":[],"scopes":["history"]})", R"({"ocr":1,"paste":2,"pathRef":0,"total":0,"privateRecords":0})"},
      {R"({"kinds":["paste"],"scopes":["history","archive"],"startTimestamp":300,"endTimestamp":300})",
       R"({"ocr":1,"paste":2,"pathRef":0,"total":2,"privateRecords":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ok("preview_history_export", filter_arg(c.filter)), c.counts) << c.filter;
}

// How many of the chosen records are private, from the tag links: the kinds left out and the
// records outside the scopes or the period are not counted.
TEST_F(ExportQueryCommandsTest, PreviewCountsThePrivateRecordsOfTheChosenOnes) {
  const auto private_tag = store_.add_tag("system:private", "private");
  // An ordinary tag, there to show that being tagged is not enough to count as private.
  const auto other_tag = store_.add_tag("tag-1", "one");
  // Looks up the integer key that the tag links need; the key column has a different name in each
  // table.
  const auto pk = [&](const char* table, const char* key, const char* id) {
    return store_.query_i64(std::string("SELECT ") + key + " FROM " + table + " WHERE id = '" + id + "'");
  };
  store_.tag("ocr", pk("ocr_records", "record_pk", "o-active"), private_tag);
  store_.tag("paste", pk("paste_items", "item_pk", "p1"), private_tag);
  store_.tag("paste", pk("paste_items", "item_pk", "p3"), private_tag);
  store_.tag("paste", pk("paste_items", "item_pk", "p2"), other_tag);
  struct Case {
    const char* filter;
    std::uint64_t private_records;
  };
  // Private are o-active, p1 and p3. The second row finds all three, and naming paste twice does
  // not count its records twice. In the third row the start at 200 drops p1, which leaves p3. In
  // the fourth the tag filter selects only p2, which is not private.
  const Case cases[] = {
      {R"({"kinds":["paste"],"scopes":["history"]})", 1},
      {R"({"kinds":["ocr","paste","paste"],"scopes":["history","archive"]})", 3},
      {R"({"kinds":["paste"],"scopes":["history","archive"],"startTimestamp":200})", 1},
      {R"({"kinds":["paste"],"scopes":["history"],"tagIds":["tag-1"]})", 0},
      {R"({"kinds":["path_ref"],"scopes":["history","favorites","archive"]})", 0},
      {R"({"kinds":[],"scopes":["history","archive"]})", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(page("preview_history_export", filter_arg(c.filter)).get("privateRecords")->as_uint(), c.private_records)
        << c.filter;
}

// The filter comes back with its repeats and nulls, but the repeats must not repeat any record.
TEST_F(ExportQueryCommandsTest, CollectionEchoesTheFilterAndAgreesWithThePreview) {
  const std::string filter =
      R"({"kinds":["path_ref","ocr","ocr"],"scopes":["archive","favorites","archive"],"tagIds":[],)"
      R"("startTimestamp":null,"endTimestamp":400})";
  const auto snapshot = page("collect_history_export", filter_arg(filter));
  EXPECT_EQ(json::to_compact(*snapshot.get("filter")), filter);
  EXPECT_EQ(snapshot.get("exportedAt")->as_uint(), 1'700'000'000'000u);
  // Here a kind that was not chosen counts as 0, unlike in the preview: p3 is archived and within
  // the period, yet paste stays at 0. The totals of both commands still agree.
  EXPECT_EQ(json::to_compact(*snapshot.get("counts")), R"({"ocr":3,"paste":0,"pathRef":1,"total":4})");
  std::vector<std::string> ids;
  for (const auto& r : snapshot.get("records")->as_array()) ids.push_back(r.get("id")->as_string());
  // Newest first across the kinds, by times 400, 300, 250 and 200, so the path reference stands
  // between two images.
  EXPECT_EQ(ids, (std::vector<std::string>{"o-arch-fav", "o-arch", "r1", "o-fav"}));
  const auto preview = page("preview_history_export", filter_arg(filter));
  EXPECT_EQ(preview.get("total")->as_uint(), 4u);
  // The key order of the snapshot.
  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"exportedAt", "filter", "counts", "records"}));
}

TEST_F(ExportQueryCommandsTest, BodyFailuresAreTextsWithOneHistoryLoadEventEach) {
  start_app_log({.count_every_failure = true});
  std::string tags;
  // Builds the 33 different ids t0 to t32, one more than validation accepts.
  for (int i = 0; i < 33; ++i) tags += std::string(i ? "," : "") + "\"t" + std::to_string(i) + "\"";
  const std::string too_many = filter_arg(R"({"kinds":["ocr"],"scopes":["history"],"tagIds":[)" + tags + "]}");
  std::size_t expected = 0;
  for (const char* name : kQueries) {
    EXPECT_EQ(fails(name, too_many), "数据格式错误：导出标签筛选无效") << name;
    // Kinds and scopes are empty here as well, yet the collection reports the range, so validation
    // runs before its own check for an empty choice.
    EXPECT_EQ(fails(name, filter_arg(R"({"kinds":[],"scopes":[],"startTimestamp":2,"endTimestamp":1})")),
              "数据格式错误：导出开始日期不能晚于结束日期")
        << name;
    expected += 2;
  }
  // Only the collection refuses an empty choice of kinds or scopes; the preview answers the same
  // filters with counts.
  EXPECT_EQ(fails("collect_history_export", filter_arg(R"({"kinds":["ocr"],"scopes":[]})")),
            "数据格式错误：请选择导出内容和记录范围");
  EXPECT_EQ(fails("collect_history_export", filter_arg(R"({"kinds":[],"scopes":["history"]})")),
            "数据格式错误：请选择导出内容和记录范围");
  expected += 2;
  const auto events = app_events();
  // Two failures for each of the three commands and two more for the collection make 8 events, one
  // per failed call.
  EXPECT_EQ(events.size(), expected);
  for (const auto& e : events) {
    EXPECT_EQ(e.operation, AppDiagnosticOperation::HistoryLoad);
    EXPECT_TRUE(e.duration_ms.has_value());
  }
}

// These failures happen while the arguments are read, so the body does not run and no event is
// written, although the log is started just as in the test above. The bound 1.0 is refused for its
// floating point form, even though its value is whole.
TEST_F(ExportQueryCommandsTest, MalformedFiltersAreRefusedBeforeAnyBody) {
  start_app_log({.count_every_failure = true});
  struct Case {
    const char* args;
    const char* reason;
  };
  const Case cases[] = {
      {R"({})", "invalid args `filter` for command `{}`: command {} missing required key filter"},
      {R"({"filter":{"kinds":[],"scopes":[],"extra":true}})",
       "invalid args `filter` for command `{}`: unknown field `extra`, expected one of `kinds`, `scopes`, "
       "`tagIds`, `startTimestamp`, `endTimestamp`"},
      {R"({"filter":{"kinds":[],"scopes":[],"tagIds":null}})",
       "invalid args `filter` for command `{}`: invalid type: null, expected a sequence"},
      {R"({"filter":{"kinds":["ocr"],"scopes":["everything"]}})",
       "invalid args `filter` for command `{}`: unknown variant `everything`, expected one of `history`, "
       "`favorites`, `archive`"},
      {R"({"filter":{"kinds":[],"scopes":[],"endTimestamp":1.0}})",
       "invalid args `filter` for command `{}`: invalid type: floating point `1.0`, expected i64"},
  };
  for (const char* name : kQueries)
    for (const auto& c : cases) {
      std::string expected = c.reason;
      // Puts the command name in place of each pair of braces; the first reason has two. Searching
      // from the start again ends because no command name contains braces.
      for (auto at = expected.find("{}"); at != std::string::npos; at = expected.find("{}"))
        expected.replace(at, 2, name);
      EXPECT_EQ(fails(name, c.args), expected) << name << " " << c.args;
    }
  EXPECT_TRUE(app_events().empty());
}

// The executable in a scratch home: the preview and the collection of a seeded store.
class ExportQueryExecutableTest : public AppHomeTest {};

TEST_F(ExportQueryExecutableTest, PreviewAndCollectThroughInvoke) {
  // Record a has no favourite mark and falls into history; record b has one and must be left out,
  // which makes the expected count 1.
  seed("INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,unknown_json,created_at_ms,updated_at_ms) "
       "VALUES ('a',5,'first',5,'{}',5,5),('b',6,'',6,'{\"favoriteAtMs\":3}',6,6);");
  const std::string arg = filter_arg(R"({"kinds":["ocr"],"scopes":["history"]})");
  auto preview = invoke("preview_history_export", arg);
  ASSERT_EQ(preview.exit_code, 0) << preview.err;
  // The executable ends its output with a line break, which is part of the comparison.
  EXPECT_EQ(preview.out, "{\"ocr\":1,\"paste\":0,\"pathRef\":0,\"total\":1,\"privateRecords\":0}\n");
  auto collected = invoke("collect_history_export", arg);
  ASSERT_EQ(collected.exit_code, 0) << collected.err;
  auto value = json::parse(collected.out);
  // Stops before the value is dereferenced and shows the raw output if it is not valid JSON.
  ASSERT_TRUE(value) << collected.out;
  // The content is taken from the result column. Keys that do not apply to an ocr record, such as
  // pasteKind, are still written, with null.
  EXPECT_EQ(json::to_compact(*value->get("records")),
            R"([{"kind":"ocr","clipboardCollected":false,"id":"a","timestamp":5,"archivedMonth":null,)"
            R"("favoritedAt":null,"content":"first","ocrStatus":null,"pasteKind":null,"filename":null,)"
            R"("byteSize":null,"imagePath":null,"filePath":null,"backupPath":null,"editedImagePath":null,)"
            R"("annotation":null}])");
}

}  // namespace
}  // namespace tova::testing
