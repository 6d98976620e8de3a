// The main of every test program. Run as one of a program's group entries (TOVA_TEST_GROUP, set by
// cmake/test_groups_add.cmake), a run whose cases were all skipped answers 77, so that CTest reports
// the entry as skipped rather than passed; a failure still answers 1.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (status != 0 || !std::getenv("TOVA_TEST_GROUP")) return status;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (unit.test_to_run_count() == unit.skipped_test_count()) return 77;
  return status;
}
