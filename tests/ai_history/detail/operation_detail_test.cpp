/*
 * Checks the JSON that describes one AI operation with its changes: status and counts, order and
 * limits, shortened values, hidden private records, and what can be undone. Tests seed operations,
 * changes and heads in a DetailStore, read the detail through load_ai_operation_detail and compare
 * fields or the whole compact text. Two limits act on values, a text budget per string and an
 * output budget shared by the changes in order, so earlier changes affect how much of later ones
 * is kept. Helper rules used while building the detail, for cutting strings, naming automatic side
 * effects and splitting labels, are tested on their own as well.
 */
#include "ai_history/detail.h"

#include <gtest/gtest.h>

#include <string>

#include "ai_history/detail/detail_store.h"
#include "core/json.h"
#include "storage/db.h"
#include "storage/store.h"

namespace tova::ai_history {
namespace {

using detail_testing::AiCreatedPaste;
using detail_testing::DetailStore;
using detail_testing::SeedChange;
using detail_testing::repeat;

// Keeps the Result, for tests that expect an error. A small budget stands for the short review,
// the default for the full detail.
Result<json::Value, StorageError> read_detail(DetailStore& store, const std::string& id, bool reveal = false,
                                         std::uint64_t budget = kDetailTextBudget) {
  return store.read([&](db::Connection& conn) { return load_ai_operation_detail(conn, id, reveal, budget); });
}

// For reads that must succeed. A failure is recorded and gives JSON null, and the test goes on
// from there.
json::Value must_read_detail(DetailStore& store, const std::string& id, bool reveal = false,
                        std::uint64_t budget = kDetailTextBudget) {
  auto got = read_detail(store, id, reveal, budget);
  EXPECT_TRUE(got) << got.error().debug();
  return got ? *got : json::Value(nullptr);
}

// The reference points into d, so d has to outlive it; do not pass a temporary and keep the
// result.
const json::Value& detail_change_at(const json::Value& d, std::size_t i) { return d.get("changes")->as_array().at(i); }


// Pads to six digits like the %06d in the SQL below, so 100 gives "000100". i may have at most six
// digits, because the subtraction is unsigned and would wrap around.
std::string detail_index_text(std::size_t i) {
  std::string digits = std::to_string(i);
  return std::string(6 - digits.size(), '0') + digits;
}

// Inserts `n` changes of one operation in one statement, sequences after every existing one.
void add_many_detail_changes(DetailStore& store, const std::string& op, int n) {
  // k counts from 1 to n, giving ids such as op1-000001. n must be at least 1, since the first row
  // of the recursion comes without a test. Each change belongs to a record of its own, so none
  // stands in the way of another, and one statement keeps ten thousand rows quick.
  store.exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<?2) "
      "INSERT INTO ai_changes(id, operation_id, kind, record_id, field, field_key, bundle_id, label, before_json, "
      "after_json, status, undo_retained, sequence) SELECT ?1 || '-' || printf('%06d', i), ?1, 'paste', 'r' || i, "
      "'text', 'text', 'b', 'l', '\"a\"', '\"b\"', 'confirmed', 1, "
      "(SELECT COALESCE(MAX(sequence),0) FROM ai_changes) + i FROM k",
      {op, static_cast<std::int64_t>(n)});
}

TEST(OperationDetail, UnknownOperationIsNotFound) {
  DetailStore store;
  auto got = read_detail(store, "missing");
  ASSERT_FALSE(got);
  EXPECT_EQ(storage_error_display(got.error()), "数据格式错误：AI_HISTORY_NOT_FOUND");
}

TEST(OperationDetail, OperationWithoutChangesReportsItsStateAndZeroCounts) {
  struct Case {
    std::string state, status;
  };
  const Case cases[] = {{"completed", "completed"}, {"running", "running"}, {"failed", "failed"}};
  DetailStore store;
  for (const Case& c : cases) {
    // The activity text is not JSON on purpose: the detail shows {} for it instead of failing.
    // With no changes there is nothing to derive a status from, so the state of the operation is
    // reported as it stands.
    store.add_operation("op-" + c.state, "add_paste_text", c.state, "not json", std::nullopt);
    const json::Value d = must_read_detail(store, "op-" + c.state);
    // Comparing the full text pins the key order and shows that the keys remain present, as null,
    // 0 or an empty array, when there is nothing to report.
    EXPECT_EQ(json::to_compact(d),
              "{\"id\":\"op-" + c.state +
                  "\",\"taskId\":\"task-1\",\"taskName\":\"Task one\",\"tool\":\"add_paste_text\",\"createdAtMs\":1000,"
                  "\"status\":\"" +
                  c.status +
                  "\",\"resolvedAtMs\":null,\"category\":\"write\",\"activity\":{},\"changes\":[],"
                  "\"changesTruncated\":false,\"changeCount\":0,\"undoBlockedByLater\":false,\"pendingChangeCount\":0,"
                  "\"undoableChangeCount\":0}");
  }
}

TEST(OperationDetail, ChangeObjectsCarryEveryKeyInOrder) {
  DetailStore store;
  store.add_paste("p1", "text");
  store.add_operation("op1", "edit_record_text", "completed", R"({"records":2})");
  // The stored field content_group is reported as "group". The bundle is "creation", yet automatic
  // stays null because this change is neither archiving nor a private mark. The stored reason
  // appears twice, as reason and as undoReason.
  store.add_change(SeedChange{.id = "c1", .operation_id = "op1", .record_id = "p1", .field = "content_group",
                              .field_key = "group", .bundle_id = "creation", .label = "p1.txt",
                              .record_label = "Stored label", .tag_name = "Work",
                              .before_json = R"({"group":null})", .after_json = R"(["g1"])", .status = "confirmed",
                              .reason = "why"});
  // resolvedAtMs comes from the change: the operation ended at 2000, but 4242 is expected.
  store.exec("UPDATE ai_changes SET resolved_at_ms=4242 WHERE id='c1'");
  const json::Value d = must_read_detail(store, "op1");
  EXPECT_EQ(d.get("status")->as_string(), "confirmed");
  EXPECT_EQ(d.get("resolvedAtMs")->as_uint(), 4242u);
  EXPECT_EQ(json::to_compact(*d.get("activity")), "{\"records\":2}");
  EXPECT_EQ(json::to_compact(detail_change_at(d, 0)),
            "{\"id\":\"c1\",\"kind\":\"paste\",\"recordId\":\"p1\",\"label\":\"p1.txt\",\"recordLabel\":\"Stored label\","
            "\"tagName\":\"Work\",\"undoReason\":\"why\",\"field\":\"group\",\"before\":{\"group\":null},"
            "\"after\":[\"g1\"],\"status\":\"confirmed\",\"reason\":\"why\",\"isPrivate\":false,\"privacyState\":null,"
            "\"automatic\":null,\"truncated\":false,\"bundleId\":\"creation\",\"undoBlockedByLater\":false,"
            "\"canUndo\":true}");
  // Confirmed changes are no longer pending but can still be undone, so the two counts differ.
  EXPECT_EQ(d.get("undoableChangeCount")->as_uint(), 1u);
  EXPECT_EQ(d.get("pendingChangeCount")->as_uint(), 0u);
}

TEST(OperationDetail, ChangeLimitFollowsTheTextBudget) {
  struct Case {
    int changes;
    std::uint64_t budget;
    std::size_t shown;
    bool truncated;
  };
  // Up to and including kSmallTextBudget a detail shows 100 changes, above it 10000. The rows sit
  // on both sides of each edge: 101 changes are cut at the small budget and complete at one more,
  // and exactly 100 are not marked as truncated.
  const Case cases[] = {
      {101, 240, 100, true}, {101, kSmallTextBudget, 100, true}, {101, kSmallTextBudget + 1, 101, false},
      {100, 240, 100, false}, {10001, kDetailTextBudget, 10000, true},
  };
  for (const Case& c : cases) {
    DetailStore store;
    store.add_operation("op1");
    add_many_detail_changes(store, "op1", c.changes);
    const json::Value d = must_read_detail(store, "op1", false, c.budget);
    const auto& changes = d.get("changes")->as_array();
    ASSERT_EQ(changes.size(), c.shown) << c.changes << " at " << c.budget;
    EXPECT_EQ(changes.front().get("id")->as_string(), "op1-000001");
    // The cut drops the end of the list: the first changes in sequence stay, so with 100 shown the
    // last id is op1-000100.
    EXPECT_EQ(changes.back().get("id")->as_string(), "op1-" + detail_index_text(c.shown));
    EXPECT_EQ(d.get("changesTruncated")->as_bool(), c.truncated);
    // changeCount is the real number, including the changes that were left out.
    EXPECT_EQ(d.get("changeCount")->as_uint(), static_cast<std::uint64_t>(c.changes));
  }
}

TEST(OperationDetail, ChangesComeInSequenceOrder) {
  DetailStore store;
  store.add_operation("op1");
  // The ids sort the other way round from the insertion order, so sorting by id would fail here.
  store.add_change(SeedChange{.id = "z-first", .operation_id = "op1", .record_id = "p1"});
  store.add_change(SeedChange{.id = "a-second", .operation_id = "op1", .record_id = "p1"});
  const json::Value d = must_read_detail(store, "op1");
  EXPECT_EQ(detail_change_at(d, 0).get("id")->as_string(), "z-first");
  EXPECT_EQ(detail_change_at(d, 1).get("id")->as_string(), "a-second");
  EXPECT_EQ(d.get("status")->as_string(), "pending");
  EXPECT_EQ(d.get("pendingChangeCount")->as_uint(), 2u);
}

TEST(TruncateJsonStrings, CutsLongStringsAtEveryDepthCountingScalarValues) {
  struct Case {
    std::string input;
    std::uint64_t cap;
    std::string expected;
    bool cut;
  };
  // The cap counts characters, not bytes, and a cut string gets "…" on top of it: 300 emoji at 240
  // become 240 and the mark, while exactly 240 are left alone. Strings inside arrays and objects
  // are cut too, but keys are not, so "abcdef" survives a cap of 3. An empty string passes even at
  // cap 0, and numbers, booleans and null pass unchanged.
  const Case cases[] = {
      {"\"" + repeat("😀", 300) + "\"", 240, "\"" + repeat("😀", 240) + "…\"", true},
      {"\"" + repeat("😀", 240) + "\"", 240, "\"" + repeat("😀", 240) + "\"", false},
      {R"({"abcdef":["abcdef",{"k":"abc"}],"n":123456,"b":true})", 3, R"({"abcdef":["abc…",{"k":"abc"}],"n":123456,"b":true})",
       true},
      {R"(["","x"])", 0, R"(["","…"])", true},
      {"null", 0, "null", false},
  };
  for (const Case& c : cases) {
    auto parsed = json::parse(c.input);
    ASSERT_TRUE(parsed);
    // The flag says whether at least one string was shortened, and it must be right even when the
    // cut is deep inside the value.
    auto [value, cut] = truncate_json_strings(*parsed, c.cap);
    EXPECT_EQ(json::to_compact(value), c.expected) << c.input.substr(0, 60);
    EXPECT_EQ(cut, c.cut) << c.input.substr(0, 60);
  }
}

TEST(OperationDetail, TextsAreCutToTheBudgetAndTheShrinkingOutputShare) {
  DetailStore store;
  store.add_operation("op1");
  // Longer than both caps worked out below, so the output share is what limits it.
  const std::string big = repeat("a", 3000000);
  // The text budget alone: 300 astral characters at the review's 240.
  store.add_change(SeedChange{.id = "c1", .operation_id = "op1", .record_id = "p1",
                              .before_json = "\"" + repeat("😀", 300) + "\"", .after_json = "\"short\""});
  // An eighth of the 16 MiB output: 2,097,152 characters, then an eighth of what is left.
  store.add_change(SeedChange{.id = "c2", .operation_id = "op1", .record_id = "p1", .before_json = "\"" + big + "\"",
                              .after_json = "\"b\""});
  store.add_change(SeedChange{.id = "c3", .operation_id = "op1", .record_id = "p1", .before_json = "\"" + big + "\"",
                              .after_json = "\"\""});

  // At 240 the text budget is far smaller than the output share, so it alone decides. "short"
  // stays whole, and the change still counts as truncated because its before value was cut.
  const json::Value review = must_read_detail(store, "op1", false, 240);
  EXPECT_EQ(detail_change_at(review, 0).get("before")->as_string(), repeat("😀", 240) + "…");
  EXPECT_EQ(detail_change_at(review, 0).get("after")->as_string(), "short");
  EXPECT_TRUE(detail_change_at(review, 0).get("truncated")->as_bool());

  const json::Value full = must_read_detail(store, "op1");
  EXPECT_FALSE(detail_change_at(full, 0).get("truncated")->as_bool());
  // The first change uses 1202 bytes for its before value, 300 times four plus two quotes, and 7
  // for "short" with quotes: 1209 in total.
  const std::uint64_t used1 = json::to_compact(*detail_change_at(full, 0).get("before")).size() + 7;
  // (16777216 - 1209) / 8 rounds down to 2097000, slightly below the 2097152 that an untouched
  // budget would allow. This shows that earlier output is subtracted first.
  const std::uint64_t cap2 = (kDetailOutputBudget - used1) / 8;
  EXPECT_EQ(detail_change_at(full, 1).get("before")->as_string(), repeat("a", cap2) + "…");
  EXPECT_TRUE(detail_change_at(full, 1).get("truncated")->as_bool());
  // "…" is three bytes, the two quotes two more; the after value "b" takes three.
  const std::uint64_t used2 = cap2 + 5 + 3;
  // What is left after two changes is 14678999 bytes, and an eighth of that is 1834874. The share
  // shrinks from change to change, so a few huge values cannot push the detail past its limit at
  // once.
  const std::uint64_t cap3 = (kDetailOutputBudget - used1 - used2) / 8;
  EXPECT_EQ(detail_change_at(full, 2).get("before")->as_string(), repeat("a", cap3) + "…");
}

TEST(OperationDetail, SpentOutputBudgetLeavesOnlyMarkers) {
  DetailStore store;
  store.add_operation("op1");
  // Object keys are never cut, so this one change uses the whole output budget up.
  store.add_change(SeedChange{.id = "c1", .operation_id = "op1", .record_id = "p1",
                              .before_json = "{\"" + repeat("k", kDetailOutputBudget) + "\":1}", .after_json = "null"});
  store.add_change(
      SeedChange{.id = "c2", .operation_id = "op1", .record_id = "p1", .before_json = "\"x\"", .after_json = "[\"\"]"});
  const json::Value d = must_read_detail(store, "op1");
  // The object holds no long string, so nothing was cut and the flag stays false, although the
  // value is larger than the whole budget.
  EXPECT_FALSE(detail_change_at(d, 0).get("truncated")->as_bool());
  // With nothing left the cap is 0: "x" becomes the bare mark, whereas the empty string in after
  // has nothing to cut and stays.
  EXPECT_EQ(detail_change_at(d, 1).get("before")->as_string(), "…");
  EXPECT_EQ(json::to_compact(*detail_change_at(d, 1).get("after")), "[\"\"]");
  EXPECT_TRUE(detail_change_at(d, 1).get("truncated")->as_bool());
}

TEST(OperationDetail, PrivateRecordsAreHiddenUnlessRevealed) {
  DetailStore store;
  const std::int64_t pk = store.add_paste("p1", "secret");
  store.link_private("paste_item_tags", "item_pk", pk);
  store.add_operation("op1");
  store.add_change(SeedChange{.id = "c1", .operation_id = "op1", .record_id = "p1", .label = "p1.txt",
                              .record_label = "Secret label", .tag_name = "Work", .before_json = "\"old\"",
                              .after_json = "\"new\"", .status = "confirmed", .reason = "r"});
  // Stores a value that cannot be parsed. The hidden read below still succeeds, which shows that
  // concealed values are not even parsed.
  store.exec("UPDATE ai_changes SET before_json='{not json' WHERE id='c1'");
  // A tag change is never hidden.
  store.add_change(SeedChange{.id = "c2", .operation_id = "op1", .kind = "tag", .record_id = "system:private",
                              .field = "record", .field_key = "record", .before_json = "null",
                              .after_json = "{\"name\":\"private\"}", .status = "confirmed"});

  const json::Value hidden = must_read_detail(store, "op1");
  // Label, record label, tag name and both values are blanked. Ids, field, status, reasons and the
  // undo state stay, so a hidden change can still be identified and undone.
  EXPECT_EQ(json::to_compact(detail_change_at(hidden, 0)),
            "{\"id\":\"c1\",\"kind\":\"paste\",\"recordId\":\"p1\",\"label\":\"Private record\",\"recordLabel\":\"\","
            "\"tagName\":null,\"undoReason\":\"r\",\"field\":\"text\",\"before\":null,\"after\":null,"
            "\"status\":\"confirmed\",\"reason\":\"r\",\"isPrivate\":true,\"privacyState\":\"current\","
            "\"automatic\":null,\"truncated\":false,\"bundleId\":\"b1\",\"undoBlockedByLater\":false,\"canUndo\":true}");
  EXPECT_EQ(detail_change_at(hidden, 1).get("label")->as_string(), "label");
  EXPECT_FALSE(detail_change_at(hidden, 1).get("isPrivate")->as_bool());

  // Revealed, the malformed stored value is read and fails the whole call.
  auto broken = read_detail(store, "op1", true);
  ASSERT_FALSE(broken);
  // rfind from position 0 tests for a prefix; the parser's own wording after it is left open.
  EXPECT_EQ(storage_error_display(broken.error()).rfind("JSON 解析失败：", 0), 0u) << storage_error_display(broken.error());

  // Makes the value readable again, so the same call can show what reveal gives back.
  store.exec("UPDATE ai_changes SET before_json='\"old\"' WHERE id='c1'");
  const json::Value revealed = must_read_detail(store, "op1", true);
  const json::Value& c1 = detail_change_at(revealed, 0);
  EXPECT_EQ(c1.get("label")->as_string(), "p1.txt");
  EXPECT_EQ(c1.get("recordLabel")->as_string(), "Secret label");
  EXPECT_EQ(c1.get("tagName")->as_string(), "Work");
  EXPECT_EQ(c1.get("before")->as_string(), "old");
  // Revealing brings back the content but does not lift the privacy: the change is still marked,
  // with its state.
  EXPECT_TRUE(c1.get("isPrivate")->as_bool());
  EXPECT_EQ(c1.get("privacyState")->as_string(), "current");
}

TEST(OperationDetail, RunningOperationsCanUndoNothingAndLaterChangesBlock) {
  DetailStore store;
  store.add_operation("op1");
  store.add_operation("op2");
  store.add_change(SeedChange{.id = "c1", .operation_id = "op1", .record_id = "p1", .status = "confirmed"});
  store.add_change(SeedChange{.id = "c-free", .operation_id = "op1", .record_id = "p2", .status = "confirmed"});
  store.add_change(SeedChange{.id = "c2", .operation_id = "op2", .record_id = "p1", .status = "pending"});
  // The head of p1 names the change of op2, so c1 is no longer the latest write there. The head of
  // p2 names c-free itself, which leaves that change unblocked.
  store.set_head("paste", "p1", "text", "c2");
  store.set_head("paste", "p2", "text", "c-free");

  const json::Value d = must_read_detail(store, "op1");
  EXPECT_TRUE(d.get("undoBlockedByLater")->as_bool());
  EXPECT_TRUE(detail_change_at(d, 0).get("undoBlockedByLater")->as_bool());
  EXPECT_FALSE(detail_change_at(d, 1).get("undoBlockedByLater")->as_bool());
  // Both count as undoable, the blocked one too: being blocked by a later change is reported
  // separately and does not lower this number.
  EXPECT_EQ(d.get("undoableChangeCount")->as_uint(), 2u);

  // The rows of the changes stay as they were; the running state alone turns off undo and the
  // blocked marks, for the operation as well as for its changes.
  store.exec("UPDATE ai_operations SET state='running' WHERE id='op1'");
  const json::Value running = must_read_detail(store, "op1");
  EXPECT_EQ(running.get("status")->as_string(), "running");
  EXPECT_FALSE(running.get("undoBlockedByLater")->as_bool());
  EXPECT_EQ(running.get("undoableChangeCount")->as_uint(), 0u);
  for (const json::Value& c : running.get("changes")->as_array()) {
    EXPECT_FALSE(c.get("canUndo")->as_bool());
    EXPECT_FALSE(c.get("undoBlockedByLater")->as_bool());
  }
}

TEST(OperationDetail, SupersededClearedAiPasteReportsLegacyPrivacy) {
  AiCreatedPaste seed;
  const json::Value d = must_read_detail(seed.store, "op1");
  // No reason is stored, as the null below shows; "legacy_privacy" is worked out from the
  // superseded creation and the cleared review. The private mark next to it, also superseded, gets
  // no such reason.
  EXPECT_EQ(detail_change_at(d, 0).get("undoReason")->as_string(), "legacy_privacy");
  EXPECT_TRUE(detail_change_at(d, 0).get("reason")->is_null());
  // p1 is still on the private list, but the manual review of the AI's own creation clears it, so
  // the values are shown.
  EXPECT_FALSE(detail_change_at(d, 0).get("isPrivate")->as_bool());
  // The tag change of the creation bundle is reported as an automatic side effect, since it set
  // the private mark.
  EXPECT_EQ(detail_change_at(d, 1).get("automatic")->as_string(), "privacy");
  EXPECT_TRUE(detail_change_at(d, 1).get("undoReason")->is_null());
  EXPECT_FALSE(detail_change_at(d, 0).get("canUndo")->as_bool());
}

TEST(AutomaticSideEffect, OnlyCreationBundlesMarkArchiveAndPrivacy) {
  struct Case {
    std::string bundle, kind, record, field, key;
    std::optional<std::string_view> expected;
  };
  // Outside the bundle "creation" archiving is an ordinary change. Inside it, "privacy" covers two
  // forms: creating the tag system:private itself, and putting that tag on a record. Other tags
  // and the creation of the record get nothing.
  const Case cases[] = {
      {"creation", "paste", "p1", "archive", "archive", "archive"},
      {"b1", "paste", "p1", "archive", "archive", std::nullopt},
      {"creation", "tag", "system:private", "record", "record", "privacy"},
      {"creation", "tag", "t-other", "record", "record", std::nullopt},
      {"creation", "ocr", "o1", "tags", "tags:system:private", "privacy"},
      {"creation", "ocr", "o1", "tags", "tags:t-other", std::nullopt},
      {"creation", "ocr", "o1", "record", "record", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(automatic_side_effect(c.bundle, c.kind, c.record, c.field, c.key), c.expected)
        << c.bundle << " " << c.kind << " " << c.field << " " << c.key;
}

// Each record id stands for one condition of the label rule, all under one operation of the tool
// add_paste_text.
class RecordLabelSplit : public ::testing::Test {
 protected:
  void SetUp() override {
    store.add_operation("op1", "add_paste_text");
    // Two leading spaces and then 100 characters, enough to show where the label ends and whether
    // spaces are trimmed.
    create("p1", R"({"filename":"note.txt","text":"  )" + repeat("é", 100) + R"("})");
    // A raw string, so \n and \t reach the JSON as escapes and the parsed text is nothing but
    // whitespace.
    create("p-blank", R"({"filename":"blank.txt","text":" \n\t "})");
    create("p-edited", R"({"filename":"e.txt","text":"body"})");
    // A second change to the text means the creation no longer describes the record.
    store.add_change(SeedChange{.id = "p-edited-text", .operation_id = "op1", .record_id = "p-edited"});
    create("p-head", R"({"filename":"h.txt","text":"body"})");
    // An identity head from elsewhere means the file name may have changed since.
    store.set_head("paste", "p-head", "identity", "elsewhere");
    create("p-broken", "{broken");
  }
  // Adds only the creation change, with no paste row and no record head; the label is worked out
  // from after_json.
  void create(const std::string& id, const std::string& after) {
    store.add_change(SeedChange{.id = id + "-create", .operation_id = "op1", .record_id = id, .field = "record",
                                .field_key = "record", .bundle_id = "creation", .before_json = "null",
                                .after_json = after});
  }
  Result<SplitRecordLabel, StorageError> split(const std::string& id, const std::string& label) {
    return store.read(
        [&](db::Connection& conn) { return split_ai_created_record_label(conn, "paste", id, label); });
  }
  DetailStore store;
};

TEST_F(RecordLabelSplit, NamesCreatedRecordsAndSplitsOffTheTag) {
  struct Case {
    std::string id, label, record_label;
    std::optional<std::string> tag;
  };
  // The label takes 80 characters of the text: the two spaces count and are kept, which leaves 78
  // letters. No mark shows the cut.
  const std::string text_label = "  " + repeat("é", 78);
  // The label must begin with the created file name; what follows the first " · " is the tag,
  // further separators included, so "Work · Home" stays one name. A missing space or another file
  // name leaves the label whole and yields no tag. Blank text falls back to the file name. Records
  // edited since, or with no creation change, keep their label untouched.
  const Case cases[] = {
      {"p1", "note.txt · Work · Home", text_label, "Work · Home"},
      {"p1", "note.txt", text_label, std::nullopt},
      {"p1", "note.txt ·Work", "note.txt ·Work", std::nullopt},
      {"p1", "other.txt · Work", "other.txt · Work", std::nullopt},
      {"p-blank", "blank.txt · T", "blank.txt", "T"},
      {"p-edited", "e.txt · T", "e.txt · T", std::nullopt},
      {"p-head", "h.txt · T", "h.txt · T", std::nullopt},
      {"p-none", "x · T", "x · T", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = split(c.id, c.label);
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(got->record_label, c.record_label) << c.id << " " << c.label;
    EXPECT_EQ(got->tag_name, c.tag) << c.id << " " << c.label;
  }
  auto broken = split("p-broken", "x");
  ASSERT_FALSE(broken);
  // A creation value that cannot be parsed is reported as an error, not treated as a record
  // without a creation.
  EXPECT_EQ(broken.error().kind(), StorageError::Kind::Json);
}

TEST_F(RecordLabelSplit, TheDetailDerivesLabelsOnlyWhenNoneIsStored) {
  // Has no stored record label, so record and tag name are split out of the label.
  store.add_change(SeedChange{.id = "c-label", .operation_id = "op1", .record_id = "p-blank", .field = "tags",
                              .field_key = "tags:t1", .bundle_id = "creation", .label = "blank.txt · T",
                              .before_json = "false", .after_json = "true"});
  // Has a stored record label. The tag is then not derived either: tagName stays null although the
  // label ends in " · U".
  store.add_change(SeedChange{.id = "c-stored", .operation_id = "op1", .record_id = "p-blank", .field = "tags",
                              .field_key = "tags:t2", .label = "blank.txt · U", .record_label = "Kept",
                              .before_json = "false", .after_json = "true"});
  // The detail reads the values of the whole operation, so the unparsable one from SetUp would
  // fail the call.
  store.exec("DELETE FROM ai_changes WHERE id='p-broken-create'");
  const json::Value d = must_read_detail(store, "op1");
  // The fixture's own changes are in the list as well, so the two of interest are found by id.
  for (const json::Value& c : d.get("changes")->as_array()) {
    if (c.get("id")->as_string() == "c-label") {
      EXPECT_EQ(c.get("label")->as_string(), "blank.txt · T");
      EXPECT_EQ(c.get("recordLabel")->as_string(), "blank.txt");
      EXPECT_EQ(c.get("tagName")->as_string(), "T");
    }
    if (c.get("id")->as_string() == "c-stored") {
      EXPECT_EQ(c.get("recordLabel")->as_string(), "Kept");
      EXPECT_TRUE(c.get("tagName")->is_null());
    }
  }
}

}  // namespace
}  // namespace tova::ai_history
