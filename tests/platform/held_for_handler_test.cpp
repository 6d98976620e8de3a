// Page loads and pages' calls that come before the program has set their handler.
#include "platform/held_for_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tova {
namespace {

// What came early is delivered inside set() itself: the three entries are checked right after it
// returns, with no further report in between. Later reports run the handler at once.
TEST(HeldForHandler, WhatCameBeforeTheHandlerReachesItInOrderThenEachGoesStraightToIt) {
  HeldForHandler<std::string, bool> loads;
  loads.report("main", false);
  loads.report("main", true);
  loads.report("settings", false);
  std::vector<std::string> told;
  loads.set([&told](std::string label, bool finished) { told.push_back(label + (finished ? " finished" : " started")); });
  EXPECT_EQ(told, (std::vector<std::string>{"main started", "main finished", "settings started"}));
  loads.report("settings", true);
  EXPECT_EQ(told.back(), "settings finished");
  EXPECT_EQ(told.size(), 4u);
  // Setting it again replays nothing a second time.
  loads.set([&told](std::string label, bool) { told.push_back("again " + label); });
  // A replay would have added entries starting with "again ", so the unchanged count of 4 shows
  // that delivered reports are not kept.
  EXPECT_EQ(told.size(), 4u);
}

TEST(HeldForHandler, EachKeptCallIsAnsweredThroughItsOwnReply) {
  HeldForHandler<std::string, std::function<void(std::string)>> calls;
  std::vector<std::string> answers(3);
  const std::vector<std::string> names{"load_settings", "query_active_history", "list_tags"};
  // Each reply holds its own index by value and writes to that slot, so a reply paired with the
  // wrong call would put its text in the wrong place.
  for (std::size_t i = 0; i < names.size(); ++i)
    calls.report(names[i], [&answers, i](std::string reply) { answers[i] = std::move(reply); });
  EXPECT_EQ(answers, (std::vector<std::string>(3)));  // nobody answered yet, and nothing failed
  calls.set([](std::string name, std::function<void(std::string)> done) { done("answer of " + name); });
  EXPECT_EQ(answers, (std::vector<std::string>{"answer of load_settings", "answer of query_active_history",
                                               "answer of list_tags"}));
}

TEST(HeldForHandler, AnEmptyHandlerKeepsWhatComesUntilARealOne) {
  HeldForHandler<int> reports;
  std::vector<int> seen;
  reports.set([&seen](int n) { seen.push_back(n); });
  reports.report(1);
  // Setting an empty handler takes the first one away: 2 and 3 are kept instead of reaching it or
  // failing.
  reports.set({});
  reports.report(2);
  reports.report(3);
  EXPECT_EQ(seen, (std::vector<int>{1}));
  reports.set([&seen](int n) { seen.push_back(n * 10); });
  // The 1 went to the first handler and stays as it was; only the kept 2 and 3 pass through the
  // second, as 20 and 30.
  EXPECT_EQ(seen, (std::vector<int>{1, 20, 30}));
}

}  // namespace
}  // namespace tova
