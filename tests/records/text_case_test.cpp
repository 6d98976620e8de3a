/*
 * Checks full-Unicode lower-casing: a word-final sigma becomes ς, and İ gains a combining dot.
 */
#include <gtest/gtest.h>

#include "records/text_case.h"

namespace tova::testing {
namespace {

TEST(UnicodeLowerCaseTest, LowerCaseIsFullUnicode) {
  EXPECT_EQ(unicode_lower_case("ÄÖÜ ΣΑΣ İ"), "äöü σας i̇");
  EXPECT_EQ(unicode_lower_case("plain"), "plain");
}

}  // namespace
}  // namespace tova::testing
