/*
 * Checks that require_main_window admits a window label only when it equals "main" exactly: a
 * capital, an added letter, a leading space or an empty label each give
 * AI_ASSISTANT_ACCESS_DENIED.
 */
#include "ai_assistant/main_window.h"

#include <gtest/gtest.h>

namespace tova::ai_assistant {
namespace {

TEST(AssistantMainWindowTest, OnlyExactlyMainIsAdmitted) {
  struct Case {
    const char* label;
    bool admitted;
  };
  for (const Case& c : {Case{"main", true}, Case{"Main", false}, Case{"mainx", false}, Case{"", false},
                        Case{"settings", false}, Case{" main", false}}) {
    SCOPED_TRACE(c.label);
    auto r = require_main_window(c.label);
    EXPECT_EQ(r.ok(), c.admitted);
    if (!c.admitted) EXPECT_EQ(r.error(), "AI_ASSISTANT_ACCESS_DENIED");
  }
}

}  // namespace
}  // namespace tova::ai_assistant
