/*
 * Tests that a source location taken as a default argument names the place of the call, and what a
 * directly taken and a default-built one hold.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "core/source_location.h"

namespace tova {
namespace {

SourceLocation where_called(SourceLocation where = SourceLocation::current()) { return where; }

// Both compilers must give the caller's place, not the place of the default argument.
TEST(SourceLocation, DefaultArgumentTakesTheCallSite) {
  // __LINE__ + 1 is the line of the first call. The second call stands on its own line below its
  // declaration, two lines after the first, hence line + 2.
  const std::uint32_t line = __LINE__ + 1;
  const SourceLocation first = where_called();
  const SourceLocation second =
      where_called();
  EXPECT_EQ(first.line, line);
  EXPECT_EQ(second.line, line + 2);
  EXPECT_TRUE(std::string_view(first.file).ends_with("source_location_test.cpp")) << first.file;
  EXPECT_STREQ(first.file, second.file);
  EXPECT_GT(first.column, 0u);
  EXPECT_GT(second.column, 0u);
  EXPECT_NE(first.column, second.column);
}

TEST(SourceLocation, DirectCallAndEmptyValue) {
  const SourceLocation here = SourceLocation::current();
  EXPECT_EQ(here.line, static_cast<std::uint32_t>(__LINE__ - 1));
  const SourceLocation none;
  EXPECT_STREQ(none.file, "");
  EXPECT_EQ(none.line, 0u);
  EXPECT_EQ(none.column, 0u);
}

}  // namespace
}  // namespace tova
