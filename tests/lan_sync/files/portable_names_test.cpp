#include "lan_sync/files/portable_names.h"

#include <gtest/gtest.h>

#include <string>

namespace tova::lan_sync {
namespace {

struct NameCase {
  std::string name;
  bool portable;
};

TEST(PortableFileNames, FollowTheRulesInOrder) {
  const NameCase cases[] = {
      {"a.txt", true},
      {"CON", false},
      {"con.txt", false},
      {"Con.tar.gz", false},
      {"CONIN$", false},
      {"conout$.log", false},
      {"COM1", false},
      {"lpt9.txt", false},
      {"COM\u00B9", false},
      {"lpt\u00B3.doc", false},
      {"aux", false},
      {"Nul.x", false},
      {"prn", false},
      // Upper-casing every letter: a dotless i upper-cases to I.
      {"con\u0131n$", false},
      {"COM", true},
      {"COM10", true},
      {"COMA", true},
      {"LPT\u00B90", true},
      {"CONSOLE", true},
      {"x.CON", true},
      {"COM\u2074", true},  // only the three Latin-1 superscripts are device digits
      {"trailing ", false},
      {"trailing.", false},
      {"tab\there", false},
      {"line\nfeed", false},
      {"next\u0085line", false},
      {"delete\x7f", false},
      {"quote\"d", false},
      {"a<b", false},
      {"a>b", false},
      {"a:b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      {"", false},
      {std::string(240, 'a'), true},
      {std::string(241, 'a'), false},
      {"\xff\xfe.txt", false},
      {"r\u00E9sum\u00E9.pdf", true},
      {".hidden", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_portable_file_name(c.name), c.portable) << c.name;
}

TEST(PortableFileNames, ManagedPathRefusalsBecomeOneCode) {
  for (const char* path : {"", "/assets/x", "assets/../x", "../x"}) {
    auto normalized = normalize_receive_managed_path(path);
    ASSERT_FALSE(normalized) << path;
    EXPECT_EQ(normalized.error(), "SYNC_FILE_INVALID") << path;
  }
  auto normalized = normalize_receive_managed_path("assets//files/x");
  ASSERT_TRUE(normalized);
  EXPECT_EQ(*normalized, "assets/files/x");
}

}  // namespace
}  // namespace tova::lan_sync
