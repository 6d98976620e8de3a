// The folder key of a path: the Windows and the other form, and the separator each one uses.

#include <gtest/gtest.h>

#include <string>

#include "automation/visibility/reference_folder.h"

namespace tova::automation {
namespace {

TEST(NormalizeReferenceFolder, FolderKeysOfBothForms) {
  struct Case {
    const char* path;
    const char* folder;
  };
  const Case cases[] = {
      {"C:/Data/Docs/report.pdf", "C:\\Data\\Docs\\"},
      {"C:\\Data\\Docs\\report.pdf", "C:\\Data\\Docs\\"},
      {"C:\\Data/Docs\\report.pdf", "C:\\Data\\Docs\\"},
      {"c:/data/report.pdf", "c:\\data\\"},                       // the drive letter keeps its case
      {"\\\\server\\share\\team\\plan.txt", "\\\\server\\share\\team\\"},
      {"\\\\server/share/plan.txt", "\\\\server\\share\\"},         // a network path turns "/" too
      {"/Data/Docs/report.pdf", "/Data/Docs/"},
      {"/Data/Docs/", "/Data/Docs/"},
      {"/Data/Docs", "/Data/"},
      {"/a.txt", "/"},
      {"/Data/./x/../y.txt", "/Data/./x/../"},                    // nothing resolved
      {"//srv//x.txt", "//srv//"},                                  // nor repeated separators removed
      {"report.pdf", ""},
      {"", ""},
      {"C:", ""},
      {"C:report.pdf", ""},
      {"1:/x/y.txt", "1:/x/"},                                      // no letter: the other form
      {"rel\\dir\\f.txt", ""},                                      // a backslash outside the Windows form
      {"\\single\\f.txt", ""},
      {"dir/sub\\f.txt", "dir/"},
      {"é/ü.txt", "é/"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_reference_folder(c.path), c.folder) << c.path;
}

TEST(NormalizeReferenceFolder, WindowsFormTest) {
  EXPECT_TRUE(is_windows_form_path("\\\\"));
  EXPECT_TRUE(is_windows_form_path("Z:\\"));
  EXPECT_TRUE(is_windows_form_path("a:/"));
  EXPECT_FALSE(is_windows_form_path("C:"));
  EXPECT_FALSE(is_windows_form_path("C:x"));
  EXPECT_FALSE(is_windows_form_path("\\"));
  EXPECT_FALSE(is_windows_form_path("/C:/x"));
  EXPECT_FALSE(is_windows_form_path("@:/x"));
  EXPECT_FALSE(is_windows_form_path("[:/x"));
}

}  // namespace
}  // namespace tova::automation
