// Application identity from desktop entries: the preview of a picked file (through the command),
// the lookup by identifier across the data folders, and the lookup of a running process through
// the launcher's environment or its executable (a fake process reader, and this test process).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "source_apps_fixture.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

// The localised name stands beside the plain one to show which is taken: the preview test expects
// "Writer".
const std::string kApp = "[Desktop Entry]\nType=Application\nName=Writer\nName[de]=Schreiber\nExec=writer %U\n";

// One text carries several rules: comments and foreign groups are skipped, blanks around "=" are
// dropped, \s becomes a space, the first Name wins over "Second", and the action group that
// follows does not touch the entry.
TEST(DesktopEntries, ParsingAndExecPrograms) {
  const auto entry = parse_desktop_entry(
      "# c\n[Other]\nName=No\n[Desktop Entry]\nType = Application\nName=A\\sB\nName=Second\nExec=\"/opt/my app/run\" "
      "--x\n[Desktop Action new]\nName=Action\n");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->type, "Application");
  EXPECT_EQ(entry->name, "A B");
  // The quotes hold the blank inside the path together, while the argument after them is left out.
  EXPECT_EQ(exec_program(*entry->exec), "/opt/my app/run");
  EXPECT_FALSE(parse_desktop_entry("[Other]\nType=Application\n"));
  // Pairs of Exec line and expected program. Leading blanks are skipped and an escaped quote
  // inside quotes becomes a plain one. A quote that is never closed gives an empty program, as an
  // empty line does.
  const std::pair<std::string, std::string> programs[] = {
      {"writer %U", "writer"}, {"  /usr/bin/x -a", "/usr/bin/x"}, {R"("a\"b" c)", "a\"b"}, {"\"open", ""}, {"", ""}};
  for (const auto& [exec, program] : programs) EXPECT_EQ(exec_program(exec), program) << exec;
}

class PreviewTest : public SourceAppsTest {};

// Each refused file breaks one condition while the rest of it is in order, so a refusal points at
// that condition.
TEST_F(PreviewTest, AcceptedAndRefusedPicks) {
  const auto good = write_entry(dir_.path() / "apps", "org.example.Writer.desktop", kApp);
  // The link's own name would give the identifier "link"; the same answer as for the target shows
  // that identity comes from the resolved file.
  fs::create_symlink(good, dir_.path() / "link.desktop");
  // This body is valid, as are those of ".desktop" and "plain", so only the file name can be the
  // cause: suffix in the wrong case, nothing before the suffix, no suffix.
  write_entry(dir_.path() / "apps", "Upper.DESKTOP", kApp);
  write_entry(dir_.path() / "apps", ".desktop", kApp);
  write_entry(dir_.path() / "apps", "link-type.desktop", "[Desktop Entry]\nType=Link\nName=L\nURL=x\n");
  write_entry(dir_.path() / "apps", "no-name.desktop", "[Desktop Entry]\nType=Application\nExec=x\n");
  write_entry(dir_.path() / "apps", "no-group.desktop", "Type=Application\nName=X\n");
  write_entry(dir_.path() / "apps", "plain", kApp);
  // A folder with the right suffix: the name alone is not enough.
  fs::create_directories(dir_.path() / "apps" / "folder.desktop");

  // Compared as compact text, so every field and the order of the keys count. The path is made
  // canonical here too, in case the scratch folder itself lies behind a link.
  const auto expected = json::to_compact(json::encode(
      make_application_info("org.example.Writer", "Writer", fs::canonical(good).string())));
  EXPECT_EQ(json::to_compact(ok("preview_source_application", R"({"path":")" + good.string() + R"("})")), expected);
  // A link gives the target's canonical path and the same id.
  EXPECT_EQ(json::to_compact(ok("preview_source_application",
                                R"({"path":")" + (dir_.path() / "link.desktop").string() + R"("})")),
            expected);
  EXPECT_EQ(make_application_info("org.example.Writer", "", "").id.rfind("linux:", 0), 0u);
  // The prefix "linux:" is 6 characters and the rest is 64, so 70 in all, whatever the
  // identifier's length.
  EXPECT_EQ(make_application_info("org.example.Writer", "", "").id.size(), 6u + 64u);
  // The identifier's case counts: "writer" and "Writer" are two applications.
  EXPECT_NE(make_application_info("org.example.writer", "", "").id, make_application_info("org.example.Writer", "", "").id);

  for (const char* name : {"Upper.DESKTOP", ".desktop", "link-type.desktop", "no-name.desktop", "no-group.desktop",
                           "plain", "folder.desktop", "missing.desktop"}) {
    EXPECT_EQ(failure("preview_source_application",
                      R"({"path":")" + (dir_.path() / "apps" / name).string() + R"("})"),
              "SOURCE_APP_INVALID_PATH")
        << name;
  }
  EXPECT_EQ(failure("preview_source_application", R"({"path":""})"), "SOURCE_APP_INVALID_PATH");
  // The JSON escape puts a NUL character into the decoded path. It comes back as a path refusal,
  // not as an argument error like the missing key below.
  EXPECT_EQ(failure("preview_source_application", R"({"path":"relative\u0000.desktop"})"), "SOURCE_APP_INVALID_PATH");
  EXPECT_EQ(failure("preview_source_application", "{}").rfind("invalid args `path`", 0), 0u);
}

// A path that is not absolute is a path refusal like any other, also when the working folder holds
// the entry it would name; the same entry named absolutely is previewed.
TEST_F(PreviewTest, APathThatIsNotAbsoluteIsRefused) {
  const auto good = write_entry(dir_.path() / "apps", "org.example.Writer.desktop", kApp);
  WorkingFolder here(dir_.path() / "apps");
  // The third path leaves the folder and enters it again, so all three lead to the same valid
  // entry from here.
  for (const char* path : {"org.example.Writer.desktop", "./org.example.Writer.desktop", "../apps/org.example.Writer.desktop"})
    EXPECT_EQ(failure("preview_source_application", R"({"path":")" + std::string(path) + R"("})"), "SOURCE_APP_INVALID_PATH")
        << path;
  EXPECT_EQ(ok("preview_source_application", R"({"path":")" + good.string() + R"("})").get("path")->as_string(),
            fs::canonical(good).string());
}

// The steps build on each other: a system entry, a user entry that covers it, then a user entry
// that is no application. Each lookup has to see the files as they are at that moment.
TEST_F(PreviewTest, LookupByIdentifierFollowsTheDataFolders) {
  write_entry(system_dir_ / "applications", "org.shared.desktop",
              "[Desktop Entry]\nType=Application\nName=System Copy\nExec=x\n");
  // With no user entry yet, the search goes on to the system folder.
  EXPECT_EQ(application_info_for_identifier("org.shared")->name, "System Copy");
  user_entry("org.shared", "User Copy");
  const auto user = application_info_for_identifier("org.shared");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->name, "User Copy");
  EXPECT_EQ(user->platform, "linux");
  // Made with empty name and path, yet equal: the id depends on the identifier alone, so a renamed
  // or moved application keeps it.
  EXPECT_EQ(user->id, make_application_info("org.shared", "", "").id);
  EXPECT_FALSE(application_info_for_identifier("org.absent"));
  // Joined to an applications folder this text would lead to an existing entry. It still finds
  // nothing, because an identifier is a name and not a path.
  EXPECT_FALSE(application_info_for_identifier("../applications/org.shared"));
  // An entry whose canonical file carries another identifier is not that application.
  const auto target = write_entry(dir_.path() / "elsewhere", "org.real.desktop", kApp);
  fs::create_symlink(target, data_home_ / "applications" / "org.alias.desktop");
  EXPECT_FALSE(application_info_for_identifier("org.alias"));
  // A user entry that is no application hides the system one.
  write_entry(data_home_ / "applications", "org.shared.desktop", "[Desktop Entry]\nType=Link\nName=L\n");
  // The first folder holding the file decides. The valid system entry is still there, but the
  // search does not fall through to it.
  EXPECT_FALSE(application_info_for_identifier("org.shared"));
}

// Processes made of two maps. A pid missing from a map gives nullopt, which stands for a process
// that cannot be read.
class FakeProcesses final : public ProcessInspector {
 public:
  std::map<int, std::string> environments;
  std::map<int, fs::path> executables;
  std::optional<std::string> environment(int pid) const override {
    const auto it = environments.find(pid);
    return it == environments.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<fs::path> executable(int pid) const override {
    const auto it = executables.find(pid);
    return it == executables.end() ? std::nullopt : std::optional<fs::path>(it->second);
  }
};

// Builds the layout of /proc/<pid>/environ: every entry, the last included, ends in a NUL. The
// character '\0' is appended on purpose; the literal "\0" would add nothing.
std::string env_block(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += e + '\0';
  return out;
}

TEST_F(PreviewTest, RunningProcessByLauncherOrExecutable) {
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  for (const char* program : {"writer", "reader"}) {
    write_file(bin / program, "#!/bin/sh\n");
    // Gives the scripts the execute permission that a program found through PATH has.
    fs::permissions(bin / program, fs::perms::owner_all);
  }
  const auto apps = data_home_ / "applications";
  // Its Exec names no existing program, so a match can only come from the launcher's variables.
  const auto launched = write_entry(apps, "org.launched.desktop",
                                    "[Desktop Entry]\nType=Application\nName=Launched\nExec=/nonexistent\n");
  // A bare program name with arguments: it has to be cut down to "writer" and found through PATH
  // before it can equal the executable.
  write_entry(apps, "org.writer.desktop", "[Desktop Entry]\nType=Application\nName=Writer\nExec=writer --new %F\n");
  // Exec points at another program, so the match for process 12 rests on TryExec.
  write_entry(apps, "org.reader.desktop",
              "[Desktop Entry]\nType=Application\nName=Reader\nTryExec=" + (bin / "reader").string() +
                  "\nExec=/bin/false\n");
  // Runs the same program as the Writer entry, but its type is Link, so it must not be picked for
  // process 11.
  write_entry(apps, "org.link.desktop", "[Desktop Entry]\nType=Link\nName=Writer link\nExec=writer\n");

  FakeProcesses procs;
  procs.environments[10] = env_block({"GIO_LAUNCHED_DESKTOP_FILE=" + launched.string(), "GIO_LAUNCHED_DESKTOP_FILE_PID=10"});
  // The launcher's pid is 9 and the process is 11, so the variables were meant for another process
  // and "Launched" would be the wrong answer.
  procs.environments[11] = env_block({"GIO_LAUNCHED_DESKTOP_FILE=" + launched.string(), "GIO_LAUNCHED_DESKTOP_FILE_PID=9"});
  procs.executables[11] = fs::canonical(bin / "writer");
  procs.executables[12] = fs::canonical(bin / "reader");
  procs.executables[13] = "/usr/bin/unlisted-program";

  struct Case {
    int pid;
    std::optional<std::string> name;
  };
  // Processes 14, 0 and -3 are in neither map and have to give no application without any error.
  const Case cases[] = {
      {10, "Launched"},          // the launcher named this very process
      {11, "Writer"},            // inherited launcher variables of a parent: the executable decides
      {12, "Reader"},            // TryExec as an absolute path
      {13, std::nullopt},        // no entry runs it
      {14, std::nullopt},        // an unreadable process
      {0, std::nullopt},
      {-3, std::nullopt},
  };
  const std::vector<fs::path> dirs{apps};
  for (const auto& c : cases) {
    // The first PATH folder does not hold the programs, so the search has to go on to the second.
    const auto info = running_application_info(c.pid, procs, dirs, "/nowhere:" + bin.string());
    EXPECT_EQ(info ? std::optional<std::string>(info->name) : std::nullopt, c.name) << c.pid;
  }
  // A bare name that is not on PATH matches nothing.
  EXPECT_FALSE(running_application_info(11, procs, dirs, "/nowhere"));
}

TEST_F(PreviewTest, ThisProcessThroughProc) {
  // The resolved path of the running test program, which is what the entry's Exec has to equal. It
  // is quoted below because a build folder may contain blanks.
  const auto self = fs::canonical("/proc/self/exe");
  write_entry(data_home_ / "applications", "org.tests.desktop",
              "[Desktop Entry]\nType=Application\nName=Test Runner\nExec=\"" + self.string() + "\" --run\n");
  // With only a pid the call reads the real process and takes the data folders from the
  // environment, which the fixture has pointed at the scratch folders.
  const auto info = running_application_info(static_cast<int>(::getpid()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Test Runner");
  EXPECT_EQ(info->id, make_application_info("org.tests", "", "").id);
}

}  // namespace
}  // namespace tova::testing
