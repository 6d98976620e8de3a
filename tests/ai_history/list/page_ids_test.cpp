/*
 * Checks which operation ids a history filter selects, in what order, and how the totals relate to
 * the page. Rows are written through a scratch store, then the ids are loaded inside a read
 * transaction and compared as comma-joined text. One test needs no store and pins the start and
 * end of the SQL condition text itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_history/history_list.h"
#include "ai_history/list/history_store.h"
#include "storage/store.h"

namespace tova::ai_history {
namespace {

using list_testing::ChangeRow;
using list_testing::HistoryStore;
using list_testing::OperationRow;

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

// A failed load is recorded and gives an empty result, so the caller's comparisons still run.
HistoryPageIds page_ids(HistoryStore& store, const HistoryFilter& filter) {
  auto page = run_read_transaction(store.storage(), [&](db::Connection& conn) { return load_history_page_ids(conn, filter); });
  if (!page) {
    ADD_FAILURE() << page.error().display();
    return {};
  }
  return *page;
}

TEST(HistoryListCondition, IsTheListConditionsFollowedByTheFixedTail) {
  const std::string condition = history_list_condition();
  EXPECT_EQ(condition.rfind("(?1 IS NULL OR o.created_at_ms>=?1) AND (?2 IS NULL OR o.created_at_ms<?2) AND "
                            "(json_array_length(?3)=0 OR (CASE\n",
                            0),
            0u);
  ASSERT_GE(condition.size(), kHistoryListConditionTail.size());
  EXPECT_EQ(condition.substr(condition.size() - kHistoryListConditionTail.size()), kHistoryListConditionTail);
  // The condition may use the parameters ?1 to ?3 seen above, but neither ?4 nor ?5.
  EXPECT_EQ(condition.find("?4"), std::string::npos);
  EXPECT_EQ(condition.find("?5"), std::string::npos);
}

class HistoryPageIdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // op00 .. op24, one a millisecond apart; op10 and op11 share a time (the id decides).
    for (int i = 0; i < 25; ++i) {
      // The zero padding makes text order agree with number order, which the tie between equal
      // times relies on.
      const std::string id = "op" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      store_.add_operation({.id = id, .created_at_ms = 1000 + (i == 11 ? 10 : i)});
    }
    // op04 has one pending and one undone change and still counts as pending, so two operations
    // are pending in all.
    store_.add_change({.id = "c3", .operation_id = "op03", .status = "pending"});
    store_.add_change({.id = "c4", .operation_id = "op04", .status = "pending"});
    store_.add_change({.id = "c4b", .operation_id = "op04", .status = "undone"});
    store_.add_change({.id = "c5", .operation_id = "op05", .status = "confirmed"});
  }
  HistoryStore store_;
};

// With no limit given the page holds 20 ids. Counting down from op24, index 13 is op11 and index
// 19 is op05.
TEST_F(HistoryPageIdsTest, AnEmptyFilterGivesTheTwentyNewest) {
  const auto page = page_ids(store_, {});
  EXPECT_EQ(page.total, 25);
  EXPECT_EQ(page.pending_count, 2);
  ASSERT_EQ(page.ids.size(), 20u);
  EXPECT_EQ(page.ids[0], "op24");
  EXPECT_EQ(page.ids[13], "op11");  // created at 1010 like op10: the greater id first
  EXPECT_EQ(page.ids[14], "op10");
  EXPECT_EQ(page.ids[19], "op05");
}

TEST_F(HistoryPageIdsTest, FiltersAndPages) {
  // The lower time bound is inclusive and the upper exclusive: 1003 to 1006 gives op03, op04 and
  // op05. An offset past the end empties the page but keeps the total of 25. Unknown ids are
  // ignored, and an empty operation list matches nothing, unlike an unset one. In the last case
  // op04 drops out as pending, op06 and op07 make the total 2, and limit 1 keeps the newer.
  const struct {
    HistoryFilter filter;
    std::int64_t total;
    std::string ids;
  } cases[] = {
      {HistoryFilter{.offset = 20}, 25, "op04,op03,op02,op01,op00"},
      {HistoryFilter{.offset = 2, .limit = 3}, 25, "op22,op21,op20"},
      {HistoryFilter{.offset = 1000000}, 25, ""},
      {HistoryFilter{.from_ms = 1003, .to_ms = 1006}, 3, "op05,op04,op03"},
      {HistoryFilter{.statuses = {"pending"}}, 2, "op04,op03"},
      {HistoryFilter{.statuses = {"confirmed", "partial"}}, 1, "op05"},
      {HistoryFilter{.change_ids = {"c4b", "c5", "nothing"}}, 2, "op05,op04"},
      {HistoryFilter{.change_ids = {"nothing"}}, 0, ""},
      {HistoryFilter{.operation_ids = std::vector<std::string>{}}, 0, ""},
      {HistoryFilter{.operation_ids = std::vector<std::string>{"op01", "op24", "zz"}}, 2, "op24,op01"},
      {HistoryFilter{.statuses = {"completed"}, .limit = 1, .operation_ids = std::vector<std::string>{"op04", "op06", "op07"}},
       2, "op07"},
  };
  for (const auto& c : cases) {
    const auto page = page_ids(store_, c.filter);
    EXPECT_EQ(page.total, c.total) << c.ids;
    EXPECT_EQ(joined(page.ids), c.ids);
    // Whatever the filter, the pending count is the whole history's.
    EXPECT_EQ(page.pending_count, 2) << c.ids;
  }
}

}  // namespace
}  // namespace tova::ai_history
