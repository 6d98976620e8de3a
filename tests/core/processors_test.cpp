// Thread counts held to the processors the process may run on.
#include <sched.h>

#include <gtest/gtest.h>

#include "core/processors.h"

namespace tova {
namespace {

TEST(Processors, UsableProcessorsAreThoseOfTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(usable_processors(), static_cast<unsigned>(CPU_COUNT(&set)));
}

TEST(Processors, AConfiguredCountIsAnUpperBound) {
  struct Case {
    std::size_t configured;
    unsigned usable;
    std::size_t threads;
  } cases[] = {
      {6, 2, 2}, {6, 8, 6}, {1, 8, 1}, {4, 4, 4},
      {0, 3, 3},  // one per processor
      {4, 0, 1},  // an unreadable count still leaves one thread
  };
  for (const auto& c : cases)
    EXPECT_EQ(threads_for(c.configured, c.usable), c.threads) << c.configured << " on " << c.usable;
}

}  // namespace
}  // namespace tova
