/*
 * Follows a history filter from its JSON text to the rows it selects. The text is decoded and
 * validated first; the filter then becomes three bound parameters plus a list of SQL conditions
 * that refer to them by number. The conditions come in a List and a Cleanup mode, which read times
 * and statuses differently, and each is run against seeded rows. The status that listing uses is
 * computed by an SQL fragment, which is compared here with the same rules written in C++.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ai_history/filter.h"
#include "ai_history/list/history_store.h"
#include "core/json_record.h"

namespace tova::ai_history {
namespace {

using list_testing::ChangeRow;
using list_testing::HistoryStore;
using list_testing::OperationRow;

// "ok", "invalid" (AI_HISTORY_INVALID) or "refused" (the argument does not decode).
std::string filter_verdict(const std::string& text) {
  auto filter = json::decode_text<HistoryFilter>(text);
  if (!filter) return "refused";
  auto valid = validate_history_filter(*filter);
  if (valid) return "ok";
  const auto* data = valid.error().as<StorageError::InvalidData>();
  if (data && data->message == "AI_HISTORY_INVALID") return "invalid";
  return "other: " + valid.error().display();
}

// Builds a JSON array that repeats one id, so many_ids(2, "op") gives ["op","op"]. Repeats count
// towards the size limit and are not rejected as duplicates. The id is inserted without escaping,
// so it must not contain quotes or backslashes.
std::string many_ids(std::size_t count, const std::string& id) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? ",\"" : "\"") + id + "\"";
  return out + "]";
}

TEST(HistoryFilterArgument, DecodesAndValidatesAtItsEdges) {
  // An operation id may be up to 128 bytes long; these two sit on either side of that edge.
  const std::string id128(128, 'a');
  const std::string id129(129, 'a');
  std::string wide_id;  // 65 characters of two bytes each: 130 bytes
  // By characters this id would pass, as 65 is below 128. It must fail because the length is
  // counted in bytes.
  for (int i = 0; i < 65; ++i) wide_id += "\xc3\xa9";
  // Range errors split in two. An offset of -1 or 4294967296 does not fit the unsigned 32-bit
  // field and fails to decode, while 1000001 fits and fails validation. Times are signed, so -1
  // decodes and is then invalid. Operation ids are checked one by one for length, but for change
  // ids just the number of entries is limited, which is why 2000 ids of 129 bytes pass. Unknown
  // and repeated keys are refused.
  const struct {
    std::string text;
    std::string verdict;
  } cases[] = {
      {"{}", "ok"},
      {R"({"fromMs":null,"toMs":null,"statuses":[],"offset":0,"limit":null,"changeIds":[],"operationIds":null})", "ok"},
      // page size and offset
      {R"({"limit":0})", "invalid"},
      {R"({"limit":1})", "ok"},
      {R"({"limit":200})", "ok"},
      {R"({"limit":201})", "invalid"},
      {R"({"offset":1000000})", "ok"},
      {R"({"offset":1000001})", "invalid"},
      {R"({"offset":-1})", "refused"},
      {R"({"offset":4294967296})", "refused"},
      {R"({"limit":4294967296})", "refused"},
      // time range
      {R"({"fromMs":0,"toMs":1})", "ok"},
      {R"({"fromMs":5,"toMs":5})", "invalid"},
      {R"({"fromMs":6,"toMs":5})", "invalid"},
      {R"({"fromMs":-1})", "invalid"},
      {R"({"toMs":-1})", "invalid"},
      {R"({"fromMs":9223372036854775807})", "ok"},
      {R"({"fromMs":1.5})", "refused"},
      // statuses
      {R"({"statuses":["partial"]})", "ok"},
      {R"({"statuses":["running","pending","failed","completed","partial","confirmed","undone","superseded"]})", "ok"},
      {R"({"statuses":["done"]})", "invalid"},
      {R"({"statuses":["Pending"]})", "invalid"},
      {R"({"statuses":[1]})", "refused"},
      // ids
      {"{\"operationIds\":" + many_ids(2000, "op") + "}", "ok"},
      {"{\"operationIds\":" + many_ids(2001, "op") + "}", "invalid"},
      {R"({"operationIds":[]})", "ok"},
      {R"({"operationIds":[""]})", "invalid"},
      {"{\"operationIds\":[\"" + id128 + "\"]}", "ok"},
      {"{\"operationIds\":[\"" + id129 + "\"]}", "invalid"},
      {"{\"operationIds\":[\"" + wide_id + "\"]}", "invalid"},
      {"{\"changeIds\":" + many_ids(2000, id129) + "}", "ok"},
      {"{\"changeIds\":" + many_ids(2001, "c") + "}", "invalid"},
      // nulls only where allowed
      {R"({"statuses":null})", "refused"},
      {R"({"offset":null})", "refused"},
      {R"({"changeIds":null})", "refused"},
      // keys and shape
      {R"({"fromMs":1,"fromMs":2})", "refused"},
      {R"({"from":1})", "refused"},
      {R"({"revealPrivate":true})", "refused"},
      {"[1,2]", "refused"},
      {"null", "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_verdict(c.text), c.verdict) << c.text;
}

TEST(HistoryFilterArgument, KeepsTheValuesGiven) {
  // The four numbers all differ, so a value that lands in the wrong field is noticed.
  auto filter = json::decode_text<HistoryFilter>(
      R"({"fromMs":3,"toMs":9,"statuses":["undone"],"offset":7,"limit":5,"changeIds":["c"],"operationIds":["o"]})");
  ASSERT_TRUE(filter) << filter.error();
  EXPECT_EQ(filter->from_ms, 3);
  EXPECT_EQ(filter->to_ms, 9);
  EXPECT_EQ(filter->statuses, std::vector<std::string>{"undone"});
  EXPECT_EQ(filter->offset, 7u);
  EXPECT_EQ(filter->limit, 5u);
  EXPECT_EQ(filter->change_ids, std::vector<std::string>{"c"});
  ASSERT_TRUE(filter->operation_ids);
  EXPECT_EQ(*filter->operation_ids, std::vector<std::string>{"o"});
  // Absent operation ids select every operation; an empty list selects none.
  auto absent = json::decode_text<HistoryFilter>("{}");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->operation_ids);
  auto empty = json::decode_text<HistoryFilter>(R"({"operationIds":[]})");
  ASSERT_TRUE(empty);
  // The outer check asks whether a list was given and the next one whether it has entries. Merging
  // the two would turn "select none" into "select every operation".
  ASSERT_TRUE(empty->operation_ids);
  EXPECT_TRUE(empty->operation_ids->empty());
}

TEST(HistoryFilterParams, BindTimesAndStatuses) {
  HistoryFilter filter;
  filter.to_ms = 42;
  filter.statuses = {"pending", "with \"quote\""};
  const auto params = history_filter_params(filter);
  // The order is fixed: lower bound, upper bound, statuses, matching ?1, ?2 and ?3 in the
  // conditions. A missing bound is bound as null. The statuses travel as one JSON text, so the SQL
  // stays the same however many there are, and quotes inside a status must be escaped.
  ASSERT_EQ(params.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(params[0]));
  EXPECT_EQ(std::get<std::int64_t>(params[1]), 42);
  EXPECT_EQ(std::get<std::string>(params[2]), R"(["pending","with \"quote\""])");
  // An empty list has to become a valid array of length zero, because the condition reads that
  // length as "no restriction on status".
  EXPECT_EQ(json_string_array({}), "[]");
}

// The derived status by the rules in order, for checking the SQL against.
std::string expected_status(const std::string& state, const std::set<std::string>& change_statuses) {
  if (state == "running") return "running";
  if (change_statuses.count("pending")) return "pending";
  if (state == "failed") return "failed";
  if (change_statuses.empty()) return "completed";
  // The set drops repeats, so one entry means that all changes agree. Two undone changes give
  // "undone", while confirmed and undone together fall through to "partial".
  if (change_statuses.size() == 1) return *change_statuses.begin();
  return "partial";
}

// The fragment refers to the operation through the alias o, so a query that embeds it must use
// that alias for ai_operations.
std::string derived_status(HistoryStore& store, const std::string& op) {
  return store.ids("SELECT " + std::string(operation_status_sql) + " FROM ai_operations o WHERE o.id=?1", {op});
}

TEST(OperationStatusSql, DerivesTheStatusOfEveryMixOfStatesAndChanges) {
  // All combinations share this store: 3 states times 32 subsets of change statuses make 96
  // operations. A fragment that looked at changes of other operations would therefore give wrong
  // results.
  HistoryStore store;
  const std::vector<std::string> states = {"running", "completed", "failed"};
  const std::vector<std::string> change_statuses = {"pending", "confirmed", "undone", "superseded", "failed"};
  int n = 0;
  for (const auto& state : states) {
    // Each bit of the mask stands for one entry of change_statuses. Mask 5, binary 00101, picks
    // entries 0 and 2, pending and undone; mask 0 gives an operation without changes.
    for (unsigned mask = 0; mask < (1u << change_statuses.size()); ++mask) {
      const std::string op = "op" + std::to_string(n++);
      store.add_operation({.id = op, .state = state});
      std::set<std::string> present;
      for (std::size_t i = 0; i < change_statuses.size(); ++i) {
        if (!(mask & (1u << i))) continue;
        present.insert(change_statuses[i]);
        // Two changes of each status: a repeated status is still one status.
        for (int k = 0; k < 2; ++k)
          store.add_change({.id = op + "-" + change_statuses[i] + std::to_string(k), .operation_id = op,
                            .status = change_statuses[i]});
      }
      // Used in the failure message, to show which mix went wrong.
      std::string listed;
      for (const auto& s : present) listed += s + " ";
      EXPECT_EQ(derived_status(store, op), expected_status(state, present)) << state << " with " << listed;
    }
  }
}

TEST(OperationStatusSql, NamedCases) {
  HistoryStore store;
  // Expected values are written out here instead of taken from expected_status, so a mistake
  // shared by that function and the SQL would still be caught for these cases.
  const struct {
    std::string state;
    std::vector<std::string> changes;
    std::string status;
  } cases[] = {
      {"completed", {"undone", "undone"}, "undone"},
      {"completed", {"confirmed", "undone"}, "partial"},
      {"running", {"pending"}, "running"},
      {"failed", {"pending", "confirmed"}, "pending"},
      {"failed", {"confirmed"}, "failed"},
      {"completed", {}, "completed"},
      {"failed", {}, "failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string op = "named" + std::to_string(n++);
    store.add_operation({.id = op, .state = c.state});
    // Numbers the changes within an operation, because the first case adds two with the same
    // status and their ids must still differ.
    int k = 0;
    for (const auto& s : c.changes)
      store.add_change({.id = op + "-" + std::to_string(k++), .operation_id = op, .status = s});
    EXPECT_EQ(derived_status(store, op), c.status) << op;
  }
}

// Joins the conditions with AND, which binds tighter than OR, so a condition containing OR must
// bring its own parentheses. An empty list gives an empty string, which cannot follow WHERE.
std::string where(const std::vector<std::string>& conditions) {
  std::string out;
  for (const auto& c : conditions) out += (out.empty() ? "" : " AND ") + c;
  return out;
}

TEST(HistoryFilterConditions, ListSelectsByCreationTimeAndDerivedStatus) {
  HistoryStore store;
  store.add_operation({.id = "a", .created_at_ms = 100});                      // completed, no changes
  // The end at 900 and the resolution at 950 lie far from the creation at 200. Selecting by either
  // of them would drop "b" from the case with upper bound 300.
  store.add_operation({.id = "b", .created_at_ms = 200, .ended_at_ms = 900});  // confirmed
  store.add_change({.id = "b1", .operation_id = "b", .status = "confirmed", .resolved_at_ms = 950});
  store.add_operation({.id = "c", .created_at_ms = 300});  // pending
  store.add_change({.id = "c1", .operation_id = "c", .status = "pending"});
  store.add_operation({.id = "d", .created_at_ms = 400, .state = "running"});

  const auto conditions = history_filter_conditions(HistoryFilterMode::List);
  ASSERT_EQ(conditions.size(), 3u);
  // A numbered parameter can appear twice and is bound once. When it is null the first half is
  // true and the bound has no effect.
  EXPECT_EQ(conditions[0], "(?1 IS NULL OR o.created_at_ms>=?1)");
  EXPECT_EQ(conditions[1], "(?2 IS NULL OR o.created_at_ms<?2)");
  EXPECT_EQ(conditions[2],
            "(json_array_length(?3)=0 OR (" + std::string(operation_status_sql) + ") IN (SELECT value FROM json_each(?3)))");
  const std::string sql = "SELECT o.id FROM ai_operations o WHERE " + where(conditions) + " ORDER BY o.id";

  // In the last case the range 100 to 400 leaves out "d", created exactly at 400. "b" lies inside
  // the range but is confirmed, so "a" and "c" remain.
  const struct {
    std::optional<std::int64_t> from, to;
    std::vector<std::string> statuses;
    std::string ids;
  } cases[] = {
      {{}, {}, {}, "a,b,c,d"},
      {200, {}, {}, "b,c,d"},  // inclusive lower bound
      {{}, 300, {}, "a,b"},    // exclusive upper bound, by creation (not resolution) time
      {200, 300, {}, "b"},
      {{}, {}, {"pending", "running"}, "c,d"},
      {{}, {}, {"completed"}, "a"},
      {{}, {}, {"confirmed"}, "b"},
      {{}, {}, {"undone"}, ""},
      {100, 400, {"completed", "pending"}, "a,c"},
  };
  for (const auto& c : cases) {
    HistoryFilter filter;
    filter.from_ms = c.from;
    filter.to_ms = c.to;
    filter.statuses = c.statuses;
    // The -1 in the message stands for a bound that was not set.
    EXPECT_EQ(store.ids(sql, history_filter_params(filter)), c.ids)
        << c.from.value_or(-1) << ".." << c.to.value_or(-1) << " " << json_string_array(c.statuses);
  }
}

TEST(HistoryFilterConditions, CleanupSelectsByResolutionTimeAndChangeStatuses) {
  HistoryStore store;
  // Created before 500 but resolved after it.
  store.add_operation({.id = "late", .created_at_ms = 100, .ended_at_ms = 200});
  store.add_change({.id = "l1", .operation_id = "late", .status = "confirmed", .resolved_at_ms = 300});
  // The latest resolution counts, so "late" is placed at 600 and not at 300. A lower bound of 500
  // keeps it, an upper bound of 600 excludes it, and 601 lets it in again.
  store.add_change({.id = "l2", .operation_id = "late", .status = "confirmed", .resolved_at_ms = 600});
  // No change resolved: its end counts.
  store.add_operation({.id = "ended", .created_at_ms = 100, .ended_at_ms = 400});
  // This change has a status but no resolution time, so the end at 400 is used and the range 400
  // to 401 finds the operation.
  store.add_change({.id = "e1", .operation_id = "ended", .status = "undone"});
  // Neither: no resolution time, so any bound leaves it out.
  store.add_operation({.id = "open", .created_at_ms = 100});
  store.add_operation({.id = "mixed", .created_at_ms = 100, .ended_at_ms = 150});
  store.add_change({.id = "m1", .operation_id = "mixed", .status = "confirmed", .resolved_at_ms = 160});
  store.add_change({.id = "m2", .operation_id = "mixed", .status = "undone", .resolved_at_ms = 170});
  // Without changes, this one is matched by its own state "failed" and its end at 180.
  store.add_operation({.id = "broken", .created_at_ms = 100, .ended_at_ms = 180, .state = "failed"});

  // Cleanup conditions use the same parameter numbers as the List ones, so history_filter_params
  // serves both modes.
  const std::string sql =
      "SELECT o.id FROM ai_operations o WHERE " + where(history_filter_conditions(HistoryFilterMode::Cleanup)) +
      " ORDER BY o.id";
  // Statuses are matched against the changes here, not against the derived status. "mixed" has one
  // confirmed and one undone change, so asking for "confirmed" misses it and asking for both finds
  // it. "partial" finds nothing, because no change carries that status. In the last case "broken"
  // and "open" match by their own state and "ended" by its undone change.
  const struct {
    std::optional<std::int64_t> from, to;
    std::vector<std::string> statuses;
    std::string ids;
  } cases[] = {
      {{}, {}, {}, "broken,ended,late,mixed,open"},
      {500, {}, {}, "late"},
      {{}, 600, {}, "broken,ended,mixed"},
      {{}, 601, {}, "broken,ended,late,mixed"},
      {400, 401, {}, "ended"},
      // Every change must carry a listed status; an operation without changes goes by its own.
      {{}, {}, {"confirmed"}, "late"},
      {{}, {}, {"confirmed", "undone"}, "ended,late,mixed"},
      {{}, {}, {"partial"}, ""},
      {{}, {}, {"completed"}, "open"},
      {{}, {}, {"failed"}, "broken"},
      {{}, {}, {"completed", "failed", "undone"}, "broken,ended,open"},
  };
  for (const auto& c : cases) {
    HistoryFilter filter;
    filter.from_ms = c.from;
    filter.to_ms = c.to;
    filter.statuses = c.statuses;
    EXPECT_EQ(store.ids(sql, history_filter_params(filter)), c.ids)
        << c.from.value_or(-1) << ".." << c.to.value_or(-1) << " " << json_string_array(c.statuses);
  }
}

}  // namespace
}  // namespace tova::ai_history
