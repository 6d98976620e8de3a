// Whether start at login is on, as the session would see the autostart entry: the rule on the
// entry's text, what lies at the entry's place in the file system, and the entry the program writes
// itself checked by the desktop-entry validator.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <filesystem>
#include <string>

#include "platform/shell_plugins.h"
#include "support/scratch.h"
#include "core/program_path.h"

using namespace tova;
using tova::testing::ScratchDir;

namespace fs = std::filesystem;

namespace {

// Ends in a newline and has a single group, so any line a case appends to it falls inside [Desktop
// Entry].
constexpr const char* kWritten =
    "[Desktop Entry]\nType=Application\nName=Tovaline\nExec=/usr/bin/tovaline --startup\n";

// The executable path has a space in it, so an entry written by enable() has to quote it. The
// tests only write and read entries here; the program at that path is never started.
std::shared_ptr<Autostart> autostart_in(const fs::path& folder) {
  Autostart::Options o;
  o.app_name = "Tovaline";
  o.executable = "/opt/Tova line/bin/tovaline";
  o.folder = folder;
  return std::make_shared<Autostart>(o);
}

}  // namespace

// An entry counts as on unless its [Desktop Entry] group says otherwise: Hidden set to true or 1,
// or X-GNOME-Autostart-enabled set to false or 0. The last value of a repeated key decides, so
// Hidden=true followed by Hidden=false reads as on. Any other value leaves the entry on, as does a
// key outside that group, which is why even an empty text is on.
TEST(StartupAutostartRule, EntryTexts) {
  struct Case {
    const char* why;
    std::string text;
    bool enabled;
  } cases[] = {
      {"the written form", kWritten, true},
      {"empty file", "", true},
      {"hidden", std::string(kWritten) + "Hidden=true\n", false},
      {"hidden, old spelling", std::string(kWritten) + "Hidden=1\n", false},
      {"not hidden", std::string(kWritten) + "Hidden=false\n", true},
      {"switched off", std::string(kWritten) + "X-GNOME-Autostart-enabled=false\n", false},
      {"switched off, old spelling", std::string(kWritten) + "X-GNOME-Autostart-enabled=0\n", false},
      {"switched on", std::string(kWritten) + "X-GNOME-Autostart-enabled=true\n", true},
      {"blanks around the sign", std::string(kWritten) + "Hidden \t=  true \n", false},
      {"blanks before the key", std::string(kWritten) + "  X-GNOME-Autostart-enabled = false\n", false},
      {"CRLF line ends", "[Desktop Entry]\r\nName=Tovaline\r\nHidden=true\r\n", false},
      {"CRLF, no final line end", "[Desktop Entry]\r\nHidden=true", false},
      {"CRLF, not hidden", "[Desktop Entry]\r\nHidden=false\r\n", true},
      {"a comment", std::string(kWritten) + "#Hidden=true\n", true},
      {"an indented comment", std::string(kWritten) + "   # Hidden=true\n", true},
      {"a localised key is another key", std::string(kWritten) + "Hidden[de]=true\n", true},
      {"keys are case-sensitive", std::string(kWritten) + "hidden=true\nx-gnome-autostart-enabled=false\n", true},
      {"a longer key", std::string(kWritten) + "HiddenX=true\nX-GNOME-Autostart-enabled-x=false\n", true},
      {"not a boolean word", std::string(kWritten) + "Hidden=yes\nX-GNOME-Autostart-enabled=no\n", true},
      {"value case matters", std::string(kWritten) + "Hidden=TRUE\n", true},
      {"other group", std::string(kWritten) + "[Desktop Action Hide]\nHidden=true\n", true},
      {"other group, then the entry again", std::string(kWritten) + "[X]\nHidden=false\n[Desktop Entry]\nHidden=true\n",
       false},
      {"before any group", "Hidden=true\n" + std::string(kWritten), true},
      {"group header with blanks", "  [Desktop Entry]  \nHidden=true\n", false},
      {"a group of a similar name", "[Desktop Entry ]\nHidden=true\n", true},
      {"the later of a repeated key", std::string(kWritten) + "Hidden=true\nHidden=false\n", true},
      {"the later of a repeated key, other way", std::string(kWritten) + "Hidden=false\nHidden=true\n", false},
      {"a line of no known form", std::string(kWritten) + "Hidden true\nnonsense\n", true},
      {"both set off", std::string(kWritten) + "Hidden=true\nX-GNOME-Autostart-enabled=false\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart_entry_enabled(c.text), c.enabled) << c.why;
}

// One Autostart object answers for every case, so is_enabled() has to look at the file system on
// each call; an answer kept from an earlier case would fail the next one.
TEST(StartupAutostartRule, WhatLiesAtTheEntrysPlace) {
  ScratchDir scratch;
  const fs::path folder = scratch.path() / "autostart";
  // The file name is spelled out instead of taken from entry_path(). If the program looked under
  // another name, the case of a regular entry would read as off.
  const fs::path entry = folder / "com.pelkaro.desktop.desktop";
  const fs::path elsewhere = scratch.path() / "elsewhere";
  // Lies beside the autostart folder, not in it, so the link targets survive the clearing between
  // cases.
  fs::create_directories(elsewhere);
  tova::testing::write_file(elsewhere / "on.desktop", kWritten);
  tova::testing::write_file(elsewhere / "hidden.desktop", std::string(kWritten) + "Hidden=true\n");
  auto autostart = autostart_in(folder);

  struct Case {
    const char* why;
    // Runs only inside the loop, after the folder was cleared, so a case starts from nothing and
    // not from what the one before it left.
    std::function<void()> make;
    bool enabled;
  } cases[] = {
      {"no autostart folder", [] {}, false},
      {"empty folder", [&] { fs::create_directories(folder); }, false},
      {"a regular entry", [&] { tova::testing::write_file(entry, kWritten); }, true},
      {"a hidden entry", [&] { tova::testing::write_file(entry, std::string(kWritten) + "Hidden=true\n"); }, false},
      {"a folder in its place", [&] { fs::create_directories(entry); }, false},
      {"a folder holding a file of that name in its place",
       [&] {
         // Also creates the autostart folder above it, as create_directories makes the whole path.
         fs::create_directories(entry);
         tova::testing::write_file(entry / "x", kWritten);
       },
       false},
      {"a link to an entry", [&] {
         // create_symlink makes no parent folders, so the folder has to exist first.
         fs::create_directories(folder);
         fs::create_symlink(elsewhere / "on.desktop", entry);
       },
       true},
      {"a link to a hidden entry",
       [&] {
         fs::create_directories(folder);
         fs::create_symlink(elsewhere / "hidden.desktop", entry);
       },
       false},
      {"a link to nothing",
       [&] {
         fs::create_directories(folder);
         // The target is never written. Creating a dangling link succeeds all the same, and it has
         // to read as off, not as an error.
         fs::create_symlink(elsewhere / "missing.desktop", entry);
       },
       false},
      {"a link to a folder",
       [&] {
         fs::create_directories(folder);
         fs::create_directory_symlink(elsewhere, entry);
       },
       false},
      // Opened without waiting: a FIFO in its place neither blocks nor counts.
      {"a FIFO",
       [&] {
         fs::create_directories(folder);
         // ASSERT_EQ returns from this lambda only, so a failed mkfifo is recorded but the loop
         // goes on with the case. It also needs the lambda to return void.
         ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
       },
       false},
      {"the autostart folder is a file", [&] { tova::testing::write_file(folder, kWritten); }, false},
  };
  for (const auto& c : cases) {
    // Removes links without following them, copes with the case where the folder is a plain file,
    // and does nothing when the path is missing.
    fs::remove_all(folder);
    c.make();
    auto enabled = autostart->is_enabled();
    // Being off is an answer and not an error, so each case must yield a value; this also guards
    // the dereference below.
    ASSERT_TRUE(enabled) << c.why << ": " << enabled.error();
    EXPECT_EQ(*enabled, c.enabled) << c.why;
  }

  // An entry that cannot be read is an error naming it, not an answer.
  fs::remove_all(folder);
  fs::create_directories(folder);
  // The two links point at each other, so resolving the entry never ends and opening it fails,
  // unlike a link to nothing, which is simply off.
  fs::create_symlink(folder / "loop.desktop", entry);
  fs::create_symlink(entry, folder / "loop.desktop");
  auto looped = autostart->is_enabled();
  ASSERT_FALSE(looped);
  // rfind with position 0 matches only at the start, so this is a prefix test; the system's own
  // wording after it is left open.
  EXPECT_EQ(looped.error().rfind("cannot read the autostart entry " + entry.string() + ": ", 0), 0u) << looped.error();
  EXPECT_NE(looped.error().find("(os error "), std::string::npos) << looped.error();

  fs::remove_all(folder);
  // The text is 80 bytes of entry plus 1048576 of filler, just past the limit. The filler is one
  // long comment line, so without the limit the entry would read as on.
  tova::testing::write_file(entry, std::string(kWritten) + std::string(1 << 20, '#'));
  auto huge = autostart->is_enabled();
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "the autostart entry " + entry.string() + " is larger than 1048576 bytes");

  // Switching off removes the entry whatever it held; switching on replaces a hidden one.
  fs::remove_all(folder);
  tova::testing::write_file(entry, std::string(kWritten) + "Hidden=true\n");
  ASSERT_TRUE(autostart->enable());
  // Had enable() kept the old text, the Hidden=true line would still turn the entry off here.
  EXPECT_EQ(autostart->is_enabled().value(), true);
  ASSERT_TRUE(autostart->disable());
  EXPECT_EQ(autostart->is_enabled().value(), false);
}

TEST(StartupAutostartRule, WrittenEntryIsValidAndReadsBackOn) {
  // A missing validator becomes an empty string, so the test fails with the install hint instead
  // of passing unchecked.
  const std::string validator = find_program_on_path("desktop-file-validate").value_or("");
  ASSERT_FALSE(validator.empty()) << "desktop-file-validate is not installed (desktop-file-utils, scripts/setup.sh)";
  ScratchDir scratch;
  // A path that needs every kind of quoting the Exec line has.
  const fs::path exe = scratch.path() / "a b$c`d\"e\\f%g" / "tovaline";
  Autostart::Options o;
  o.app_name = "Tovaline";
  // The folder name holds a blank, a dollar sign, a backquote, a double quote, a backslash and a
  // percent sign. The percent sign is special apart from quoting, since it starts a field code in
  // Exec and has to be doubled.
  o.executable = exe;
  o.folder = scratch.path() / "autostart";
  Autostart autostart(o);
  ASSERT_TRUE(autostart.enable());
  const fs::path entry = *autostart.entry_path();
  auto checked = tova::testing::run_process(validator, {entry.string()}, {});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  // The validator can print warnings and still exit with 0, so silence is checked as well.
  EXPECT_EQ(checked.out + checked.err, "");
  auto enabled = autostart.is_enabled();
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_TRUE(*enabled);

  // The validator is not blind: a broken entry in the same place is refused.
  tova::testing::write_file(entry, "[Desktop Entry]\nType=Application\nExec=\"unterminated\n");
  // The text breaks the format twice: the quote in Exec is never closed and the required Name is
  // missing.
  auto broken = tova::testing::run_process(validator, {entry.string()}, {});
  EXPECT_NE(broken.exit_code, 0);
}
