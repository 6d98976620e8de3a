#include "app_config/version.h"

#include <gtest/gtest.h>

namespace tova {
namespace {

TEST(Version, ParsesTheProgramsVersion) {
  auto v = parse_version("6.33.0");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v, (Version{6, 33, 0, "", ""}));
  EXPECT_EQ(v->to_string(), "6.33.0");
}

TEST(Version, AcceptsByTheStandard) {
  struct Case {
    const char* text;
    Version expected;
  } cases[] = {
      {"6.33.0-beta", {6, 33, 0, "beta", ""}},
      {"6.33.0-beta.1", {6, 33, 0, "beta.1", ""}},
      {"6.33.0+build.5", {6, 33, 0, "", "build.5"}},
      {"6.33.0-rc.1+001", {6, 33, 0, "rc.1", "001"}},  // build identifiers may have leading zeros
      {"6.33.0-0", {6, 33, 0, "0", ""}},
      {"6.33.0-0a.x-y", {6, 33, 0, "0a.x-y", ""}},  // alphanumeric: the leading zero is fine
      {"6.33.0--", {6, 33, 0, "-", ""}},
      {"0.0.0", {0, 0, 0, "", ""}},
      {"18446744073709551615.0.1", {18446744073709551615ull, 0, 1, "", ""}},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.expected) << c.text;
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(Version, RefusesWithAReason) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"6.33", "unexpected end of input while parsing patch version number"},
      {"06.33.0", "invalid leading zero in major version number"},
      {"6.033.0", "invalid leading zero in minor version number"},
      {"6.33.00", "invalid leading zero in patch version number"},
      {"6.33.0.", "unexpected character '.' after patch version number"},
      {"6.33.0 ", "unexpected character ' ' after patch version number"},
      {"6.33.0-", "empty identifier segment in pre-release identifier"},
      {"6.33.0+", "empty identifier segment in build metadata"},
      {"6.33.0-a..b", "empty identifier segment in pre-release identifier"},
      {"6.33.0-01", "invalid leading zero in pre-release identifier"},
      {"6.33.0-a_b", "unexpected character '_' after pre-release identifier"},
      {"6.33.0+a+b", "unexpected character '+' after build metadata"},
      {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
      {"6..0", "unexpected character '.' while parsing minor version number"},
      {"v6.33.0", "unexpected character 'v' while parsing major version number"},
      {"6,33,0", "unexpected character ',' after major version number"},
      {"", "empty string, expected a semver version"},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

TEST(Version, PrecedenceIgnoresBuildMetadata) {
  const auto p = [](const char* t) { return parse_version(t).value(); };
  EXPECT_LT(compare_precedence(p("6.33.0-alpha"), p("6.33.0")), 0);
  EXPECT_LT(compare_precedence(p("6.33.0-alpha"), p("6.33.0-alpha.1")), 0);
  EXPECT_LT(compare_precedence(p("6.33.0-alpha.1"), p("6.33.0-alpha.beta")), 0);
  EXPECT_LT(compare_precedence(p("6.33.0-beta.2"), p("6.33.0-beta.11")), 0);
  EXPECT_LT(compare_precedence(p("6.9.0"), p("6.33.0")), 0);
  EXPECT_EQ(compare_precedence(p("6.33.0+a"), p("6.33.0+b")), 0);
  EXPECT_GT(compare_precedence(p("7.0.0"), p("6.33.0")), 0);
}

}  // namespace
}  // namespace tova
