// The parsed form of a shortcut text that a test names; a text that does not parse fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "platform/global_shortcuts.h"

namespace tova::testing {

inline ParsedShortcut sc(std::string_view text) {
  auto parsed = parse_shortcut(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : ParsedShortcut{};
}

}  // namespace tova::testing
