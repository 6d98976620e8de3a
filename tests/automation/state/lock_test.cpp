#include "automation/state/lock.h"

#include <gtest/gtest.h>

namespace tova::automation {
namespace {

TEST(LockAutomationStateTest, CreatesTheRecordOnceAndRefusesAPoisonedMutex) {
  AutomationState state;
  {
    auto locked = lock_automation_state(state);
    ASSERT_TRUE(locked);
    locked.value().fields().last_error = "first";
  }
  {
    auto again = lock_automation_state(state);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value().fields().last_error, "first");  // the same record, not a new one
  }
  state.mutex.mark_poisoned();
  auto refused = lock_automation_state(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TRANSFER_STATE_UNAVAILABLE");
  EXPECT_TRUE(state.mutex.try_lock());  // released again after the refusal
  state.mutex.unlock();
}

}  // namespace
}  // namespace tova::automation
