// The request map's lookups and replacements, the tables' life inside the automation record, and
// the in-app assistant's per-thread call depth.

#include <gtest/gtest.h>

#include <string_view>
#include <thread>
#include <vector>

#include "automation/state/fields.h"
#include "automation/tools/call_depth.h"
#include "automation/tools/ledger.h"
#include "core/json.h"

namespace tova::automation {
namespace {

// Takes one map from empty to two entries and then through a replacement. The keys "a" and "ab"
// share a prefix, so a lookup that matched on prefixes could return the wrong entry.
TEST(RequestLedger, FindsByExactKeyAndReplacesWholeEntries) {
  RequestMap ledger;
  EXPECT_EQ(find_request_entry(ledger, "a"), nullptr);
  EXPECT_FALSE(store_request_response(ledger, "a", {"fp-1", json::Object{{"n", 1}}}).has_value());
  EXPECT_FALSE(store_request_response(ledger, "ab", {"fp-2", json::Value()}).has_value());

  const RequestEntry* found = find_request_entry(ledger, "a");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->fingerprint, "fp-1");
  EXPECT_EQ(json::to_compact(found->response), R"({"n":1})");
  // Near misses of the stored key "a": other case, trailing space, empty, and an embedded NUL. The
  // explicit length 2 keeps the NUL in the view; built from the literal alone, the view would end
  // at it and equal "a", which is present.
  for (std::string_view missing : std::vector<std::string_view>{"A", "a ", "", std::string_view("a\0", 2)})
    EXPECT_EQ(find_request_entry(ledger, missing), nullptr) << missing.size();

  // The store hands back the entry it displaced, still readable after the map holds fp-3. The
  // pointer found is not read past this point; the entry is looked up afresh.
  auto replaced = store_request_response(ledger, "a", {"fp-3", json::Object{{"n", 2}}});
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->fingerprint, "fp-1");
  EXPECT_EQ(json::to_compact(replaced->response), R"({"n":1})");
  EXPECT_EQ(find_request_entry(ledger, "a")->fingerprint, "fp-3");
  EXPECT_EQ(ledger.size(), 2u);
}

TEST(RequestLedger, TablesAreMadeOnceAndCleared) {
  AutomationFields fields;
  EXPECT_EQ(fields.request_tables, nullptr);
  RequestTables& tables = request_tables_of(fields);
  store_request_response(tables.ledger, "x", {"fp", json::Value()});
  // Same address as the first call, so the reference taken above still names the live tables and
  // what was stored through it is visible here.
  EXPECT_EQ(&request_tables_of(fields), &tables);
  EXPECT_EQ(request_tables_of(fields).ledger.size(), 1u);
  clear_request_tables(tables);
  EXPECT_TRUE(request_tables_of(fields).ledger.empty());
}

TEST(AssistantCallDepth, NeverBelowZeroNestsAndStaysOnItsThread) {
  EXPECT_EQ(assistant_call_depth(), 0);
  // Lowering without a matching raise must leave 0 rather than -1, or the first guard below would
  // read 0 instead of 1.
  lower_assistant_call_depth();
  EXPECT_EQ(assistant_call_depth(), 0);
  {
    AssistantCallGuard outer;
    EXPECT_EQ(assistant_call_depth(), 1);
    {
      AssistantCallGuard inner;
      EXPECT_EQ(assistant_call_depth(), 2);
      int other_thread = -1;
      // Joining before the read makes the other thread's write visible here. The count is per
      // thread, so it reads 0 there while this thread stands at 2; the starting -1 would show that
      // the lambda never ran.
      std::thread([&] { other_thread = assistant_call_depth(); }).join();
      EXPECT_EQ(other_thread, 0);
    }
    EXPECT_EQ(assistant_call_depth(), 1);
  }
  EXPECT_EQ(assistant_call_depth(), 0);
}

}  // namespace
}  // namespace tova::automation
