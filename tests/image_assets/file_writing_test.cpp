// The atomic writer, the file name cleaner and the write_file export command, in process and
// through the executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "image_assets/file_writing.h"
#include "image_assets/path_grants.h"
#include "image_assets/annot_fixture.h"
#include "support/non_regular_targets.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using annot_test::CommandTest;
using testing::read_file;
using testing::ScratchDir;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

mode_t current_umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// The temporary name the next atomic write of `name` in this process will use.
std::string next_temporary_name(std::string_view name) {
  const auto seq = next_atomic_write_sequence() + 1;
  return fmt::format(".{}.{}.{}.tmp", name, static_cast<long>(::getpid()), seq);
}

TEST(WriteFileAtomically, PublishesThroughAHiddenSiblingWithTheProgramsModes) {
  ScratchDir dir;
  // A path without a parent touches nothing.
  EXPECT_EQ(write_file_atomically("/", bytes_of("x")).error(), "目标文件缺少父目录");
  EXPECT_EQ(write_file_atomically("", bytes_of("x")).error(), "目标文件缺少父目录");

  // Missing folders are made; the file is the program's own (0600).
  const fs::path target = dir.path() / "a" / "b" / "shot.png";
  ASSERT_TRUE(write_file_atomically(target, bytes_of("first")).ok());
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  // Replacing leaves one complete file and no temporary sibling.
  ASSERT_TRUE(write_file_atomically(target, bytes_of("second, longer")).ok());
  EXPECT_EQ(read_file(target), "second, longer");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"shot.png"});

  // A failed rename (the target is a folder) reports its error and removes the temporary file.
  const fs::path folder = dir.path() / "a" / "taken.png";
  fs::create_directories(folder / "inside");
  EXPECT_EQ(write_file_atomically(folder, bytes_of("x")).error(), os_error_text(EISDIR));
  EXPECT_EQ(names_in(dir.path() / "a"), (std::vector<std::string>{"b", "taken.png"}));
}

TEST(WriteFileAtomically, TemporaryNameFallsBackToAssetAndAFailedOpenKeepsTheTarget) {
  ScratchDir dir;
  // A name that is not UTF-8 gives the temporary name ".asset.{pid}.{sequence}.tmp": a folder put
  // there in advance makes the exclusive open fail, and the old content stays.
  const fs::path target = dir.path() / "bad\xff.png";
  testing::write_file(target, "old");
  const fs::path blocker = dir.path() / next_temporary_name("asset");
  fs::create_directory(blocker);
  EXPECT_EQ(write_file_atomically(target, bytes_of("new")).error(), os_error_text(EEXIST));
  EXPECT_EQ(read_file(target), "old");
  EXPECT_TRUE(fs::is_directory(blocker));
}

TEST(WriteFileAtomically, ExportModeFollowsTheUmaskAndKeepsAReplacedFilesMode) {
  ScratchDir dir;
  const fs::path fresh = dir.path() / "new.json";
  ASSERT_TRUE(write_file_atomically(fresh, bytes_of("{}"), kExportFileMode).ok());
  EXPECT_EQ(mode_of(fresh), 0666u & ~current_umask());
  const fs::path existing = dir.path() / "old.json";
  testing::write_file(existing, "x");
  fs::permissions(existing, static_cast<fs::perms>(0640));
  ASSERT_TRUE(write_file_atomically(existing, bytes_of("{}"), kExportFileMode).ok());
  EXPECT_EQ(mode_of(existing), 0640u);
  EXPECT_EQ(read_file(existing), "{}");
}

TEST(WriteChosenFileAtomically, ReplacesOnlyARegularFileAndLeavesAnyOtherKindAsItWas) {
  ScratchDir dir;
  const auto targets = testing::make_non_regular_targets(dir.path(), ".txt");
  const auto names = names_in(dir.path());
  for (const auto& target : targets) {
    SCOPED_TRACE(target.kind);
    auto r = write_chosen_file_atomically(target.path, bytes_of("new"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), target.code);
    testing::expect_non_regular_target_unchanged(target);
  }
  EXPECT_EQ(names_in(dir.path()), names);

  // A regular file is replaced whole, keeping its mode; a new one is made.
  const fs::path existing = dir.path() / "existing.txt";
  testing::write_file(existing, "old");
  ::chmod(existing.c_str(), 0640);
  ASSERT_TRUE(write_chosen_file_atomically(existing, bytes_of("new")));
  EXPECT_EQ(read_file(existing), "new");
  EXPECT_EQ(mode_of(existing), 0640u);
  ASSERT_TRUE(write_chosen_file_atomically(dir.path() / "fresh.txt", bytes_of("fresh")));
  EXPECT_EQ(mode_of(dir.path() / "fresh.txt"), 0666u & ~current_umask());
}

TEST(StripUnsafeFilenameChars, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"a:b/c?.png", "abc.png"},
      {"  report  ", "report"},
      {"<>:", "file"},
      {"", "file"},
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},
      {"\"*/:<>?\\|name", "name"},
      {"\t\n\xC2\xA0 spaced name \xC2\xA0", "spaced name"},
      {"..", ".."},
      {".", "."},
      {"../../etc/x.png", "....etcx.png"},
      {"图片 1.png", "图片 1.png"},
      {"a\x01" "b", "a\x01" "b"},  // control characters stay
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_unsafe_filename_chars(in), out) << in;
}

class WriteFileCommand : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    register_file_writing_commands(registry_);
    fs::create_directories(out());
  }
  fs::path out() const { return root() / "out"; }
  // As after the user chose `path` in a save dialog.
  CommandResult write(const std::string& path, const std::string& contents = "exported") {
    PathGrants::instance().add_save_target(path);
    return write_ungranted(path, contents);
  }
  CommandResult write_ungranted(const std::string& path, const std::string& contents = "exported") {
    return call("write_file", json::Value(json::Object{{"path", path}, {"contents", contents}}));
  }
};

TEST_F(WriteFileCommand, WritesOnlyWhereASaveDialogChose) {
  const fs::path chosen = out() / "chosen.json";
  // Nothing chosen, or another name in the same folder: refused, nothing written.
  auto r = write_ungranted(chosen.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "write_file: refusing to write to this location");
  ASSERT_TRUE(PathGrants::instance().add_save_target(out() / "other.json"));
  EXPECT_FALSE(write_ungranted(chosen.string()).ok());
  EXPECT_FALSE(fs::exists(chosen));
  // Chosen through a link to its folder: the same file.
  fs::create_directory_symlink(out(), root() / "via-link");
  ASSERT_TRUE(PathGrants::instance().add_save_target(root() / "via-link" / "chosen.json"));
  ASSERT_TRUE(write_ungranted(chosen.string(), "picked").ok());
  EXPECT_EQ(read_file(chosen), "picked");
  // A folder that does not exist cannot be chosen.
  EXPECT_FALSE(PathGrants::instance().add_save_target(root() / "missing" / "x.json"));
}

TEST_F(WriteFileCommand, WritesExportsWhereTheUserKeepsFiles) {
  const std::pair<std::string, fs::path> cases[] = {
      {(out() / "X.Md").string(), out() / "X.Md"},
      {(out() / "Report.JSON").string(), out() / "Report.JSON"},
      {(out() / "a..b.txt").string(), out() / "a..b.txt"},
      {out().string() + "/./dotted.txt", out() / "dotted.txt"},
      {out().string() + "//twice.json", out() / "twice.json"},
  };
  for (const auto& [path, file] : cases) {
    auto r = write(path, "content of " + path);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error();
    EXPECT_TRUE(r.value().is_null());
    EXPECT_EQ(read_file(file), "content of " + path);
    EXPECT_EQ(mode_of(file), 0666u & ~current_umask()) << path;
  }
  // Overwriting keeps the file's mode; nothing but the exports is left in the folder.
  fs::permissions(out() / "X.Md", static_cast<fs::perms>(0600));
  ASSERT_TRUE(write((out() / "X.Md").string(), "again").ok());
  EXPECT_EQ(read_file(out() / "X.Md"), "again");
  EXPECT_EQ(mode_of(out() / "X.Md"), 0600u);
  EXPECT_EQ(names_in(out()).size(), 5u);
  EXPECT_TRUE(events().empty());
}

TEST_F(WriteFileCommand, RefusalsTouchNothingAndRecordOneEventEach) {
  fs::create_directories(home_dir() / ".config");
  fs::create_directory_symlink(data_dir(), out() / "to-data");
  fs::create_directory_symlink(home_dir() / ".config", out() / "to-hidden");
  testing::write_file(root() / "victim.txt", "victim");
  fs::create_symlink(root() / "victim.txt", out() / "link.json");
  fs::create_symlink(root() / "nowhere.txt", out() / "dangling.json");

  const std::string absolute = "write_file: path must be absolute";
  const std::string dotdot = "write_file: path must not contain '..' segments";
  const std::string extension = "write_file: only .json/.txt/.md exports are allowed";
  const std::string refused = "write_file: refusing to write to this location";
  const std::pair<std::string, std::string> cases[] = {
      {"relative/x.json", absolute},
      {"", absolute},
      {"/tmp/../x.json", dotdot},
      {out().string() + "/../out/x.json", dotdot},
      {"/tmp/x.pdf", extension},
      {"/tmp/.json", extension},
      {"/tmp/x.", extension},
      {"/tmp/notes.markdown", extension},
      {"/", extension},
      {out().string() + "/x.json\xff", extension},
      // Hidden folders and names, given or reached through a link.
      {(home_dir() / ".config" / "x.json").string(), refused},
      {(out() / ".hidden.json").string(), refused},
      {(out() / "to-hidden" / "x.json").string(), refused},
      // The program's own folders, given or reached through a link.
      {(data_dir() / "export.json").string(), refused},
      {(data_dir() / "assets" / "x.txt").string(), refused},
      {(out() / "to-data" / "x.json").string(), refused},
      // A link as the file itself, live or dangling: never followed, and said to be a link.
      {(out() / "link.json").string(), "export_target_link"},
      {(out() / "dangling.json").string(), "export_target_link"},
      // The folder must exist.
      {(root() / "nope" / "x.json").string(), "Failed to write file: " + os_error_text(ENOENT)},
      {(root() / "victim.txt" / "x.json").string(), "Failed to write file: " + os_error_text(ENOTDIR)},
      {(out() / "dir.json/").string(), "export_target_folder"},
  };
  const auto before_out = names_in(out());
  const auto before_data = names_in(data_dir());
  std::size_t n = 0;
  for (const auto& [path, text] : cases) {
    auto r = write(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().text(), text) << path;
    ++n;
    EXPECT_EQ(events().size(), n) << path;
  }
  for (auto op : events()) EXPECT_EQ(op, AppDiagnosticOperation::FileWrite);
  EXPECT_EQ(names_in(out()), before_out);
  EXPECT_EQ(names_in(data_dir()), before_data);
  EXPECT_EQ(read_file(root() / "victim.txt"), "victim");
  EXPECT_TRUE(fs::is_symlink(out() / "link.json"));
  EXPECT_FALSE(fs::exists(root() / "nowhere.txt"));
  EXPECT_TRUE(fs::is_empty(home_dir() / ".config"));
}

TEST_F(WriteFileCommand, ATargetThatIsNoRegularFileIsRefusedAndStaysAsItWas) {
  const auto targets = testing::make_non_regular_targets(out(), ".txt");
  const auto names = names_in(out());
  for (const auto& target : targets) {
    if (target.path.parent_path() != out()) continue;  // a device has no export extension
    SCOPED_TRACE(target.kind);
    auto r = write(target.path.string());
    ASSERT_FALSE(r.ok());
    // The refusal says what the target is, as a code the window words.
    EXPECT_EQ(r.error().text(), target.code);
    testing::expect_non_regular_target_unchanged(target);
  }
  EXPECT_EQ(names_in(out()), names);
}

// After the configuration directory moved away from the open store's folder, both stay closed.
TEST_F(WriteFileCommand, StoreAndConfigurationFoldersAreBothProtected) {
  const fs::path config = root() / "config";
  fs::create_directories(config);
  set_config_dir_override(config);
  for (const fs::path& p : {data_dir() / "x.json", config / "x.json"}) {
    auto r = write(p.string());
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().text(), "write_file: refusing to write to this location");
    EXPECT_FALSE(fs::exists(p));
  }
  EXPECT_TRUE(write((out() / "x.json").string()).ok());
}

TEST_F(WriteFileCommand, ArgumentErrorsRecordNothing) {
  auto r = call("write_file", json::Value(json::Object{{"path", (out() / "x.json").string()}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "invalid args `contents` for command `write_file`: command write_file missing required key contents");
  r = call("write_file", json::Value(json::Object{{"path", 5}, {"contents", "x"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(out() / "x.json"));
}

TEST_F(WriteFileCommand, AFailedWriteKeepsTheOldContent) {
  const fs::path target = out() / "notes.txt";
  testing::write_file(target, "old content");
  // The file size limit makes the write stop part-way, the way a full disk would.
  publish_app_diagnostic_sink(nullptr);  // the log's own writes must not meet the limit
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write(target.string(), std::string(4096, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  publish_app_diagnostic_sink(diagnostics_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Failed to write file: " + os_error_text(EFBIG));
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(names_in(out()), std::vector<std::string>{"notes.txt"});
}

// The command as the UI reaches it: the executable with a scratch home, where the data directory
// is the default hidden folder or the one named by --data-dir.
TEST(WriteFileExecutable, ConfinesExportsInTheRealCommandPath) {
  ScratchDir dir;
  const std::map<std::string, std::string> env = {{"HOME", (dir.path() / "home").string()},
                                                  {"XDG_DATA_HOME", (dir.path() / "xdg-data").string()},
                                                  {"XDG_STATE_HOME", (dir.path() / "state").string()},
                                                  {"LANG", "en_US.UTF-8"}};
  fs::create_directories(dir.path() / "home" / "docs");
  fs::create_directories(dir.path() / "visible");
  auto invoke = [&](std::vector<std::string> args) { return testing::run_process(TOVALINE_EXE, args, env); };
  auto args_for = [](const fs::path& p) {
    return json::to_compact(json::Value(json::Object{{"path", p.string()}, {"contents", "{\"a\":1}"}}));
  };

  // No save dialog runs from the command line, so no place is chosen and nothing is written.
  const fs::path ordinary = dir.path() / "home" / "docs" / "out.json";
  auto r = invoke({"invoke", "write_file", args_for(ordinary)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "write_file: refusing to write to this location\n");
  EXPECT_FALSE(fs::exists(ordinary));

  r = invoke({"invoke", "write_file", args_for(dir.path() / "home" / ".pelkaro" / "settings.json")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "write_file: refusing to write to this location\n");
  r = invoke({"--data-dir", (dir.path() / "visible").string(), "invoke", "write_file",
              args_for(dir.path() / "visible" / "settings.json")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "write_file: refusing to write to this location\n");
  if (fs::exists(dir.path() / "visible" / "settings.json"))
    EXPECT_EQ(read_file(dir.path() / "visible" / "settings.json").find("\"a\":1"), std::string::npos);
}

}  // namespace
}  // namespace tova
