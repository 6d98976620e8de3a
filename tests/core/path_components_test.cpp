/*
 * Tests the splitting of a path into typed components and the lookup of its last plain name. A
 * helper renders a split as one short string, so that one comparison per table row covers kinds,
 * texts and order. A second test compares the components directly, for where their text points and
 * when two splits are equal.
 */
#include "core/path_components.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs_util.h"

namespace tova {
namespace {

// Each component written as its kind's letter and text: R(oot), C(urDir), P(arent), N(ame).
std::string shown(std::string_view path) {
  std::string out;
  for (const auto& c : split_path_components(path)) {
    if (!out.empty()) out += ' ';
    switch (c.kind) {
      case PathComponent::Kind::Root: out += "R"; break;
      case PathComponent::Kind::CurDir: out += "C"; break;
      case PathComponent::Kind::Parent: out += "P"; break;
      case PathComponent::Kind::Normal: out += "N:" + std::string(c.text); break;
    }
  }
  return out;
}

TEST(PathComponents, SplitsAsThePlatformPathParserDoes) {
  const struct {
    std::string_view path;
    std::string_view expected;
  } cases[] = {
      {"", ""},
      {"/", "R"},
      {"///", "R"},
      {"/a/b", "R N:a N:b"},
      {"//a///b//", "R N:a N:b"},
      {"a/b/", "N:a N:b"},
      {".", "C"},
      {"./", "C"},
      {"./a", "C N:a"},
      {".//a/./b", "C N:a N:b"},
      {"a/./b/.", "N:a N:b"},
      {"/./a", "R N:a"},
      {"/..", "R P"},
      {"../a/..", "P N:a P"},
      {"a/../..", "N:a P P"},
      {"..a/.b/...", "N:..a N:.b N:..."},
      {"a\\b", "N:a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.path), c.expected) << "path: \"" << c.path << '"';
}

TEST(PathComponents, TextPointsIntoThePathAndEqualPathsSplitEqual) {
  const std::string path = "/x//y/../z";
  const auto parts = split_path_components(path);
  ASSERT_EQ(parts.size(), 5u);
  // In "/x//y/../z" the x is at index 1 and the y, after the doubled slash, at index 4. Comparing
  // pointers shows that the text is a view into path and not a copy, so path must outlive parts.
  EXPECT_EQ(parts[1].text.data(), path.data() + 1);
  EXPECT_EQ(parts[2].text.data(), path.data() + 4);
  EXPECT_EQ(parts[3].text, "..");
  EXPECT_EQ(split_path_components("/x/./y//"), split_path_components("/x/y"));
  EXPECT_NE(split_path_components("x/y"), split_path_components("/x/y"));
  EXPECT_NE(split_path_components("./x"), split_path_components("x"));
}

TEST(PathComponents, LastNormalComponentCountsDotDotAsNoName) {
  const struct {
    std::string_view path;
    std::optional<std::string_view> expected;
  } cases[] = {
      {"/a/b.txt", "b.txt"}, {"/a/b/", "b"}, {"a/.", "a"}, {"/", std::nullopt},
      {"", std::nullopt},    {".", std::nullopt}, {"/a/..", std::nullopt}, {"../a", "a"},
  };
  // A trailing "." is skipped, so "a/." gives "a", but a trailing ".." is not: "/a/.." has no last
  // name and does not fall back to "a".
  for (const auto& c : cases) EXPECT_EQ(last_normal_path_component(c.path), c.expected) << "path: \"" << c.path << '"';
}

}  // namespace
}  // namespace tova
