// The file search: its arguments and limits, the bounded depth-first walk (entries, levels, entry
// types without following links), the name test, the access policy on every entry met, and the
// order and shape of the answer.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "automation/config/files.h"
#include "automation/config/model.h"
#include "automation/state/automation_state.h"
#include "automation/tools/device_call.h"
#include "automation/tools/device_tools.h"
#include "automation/tools/device_twin.h"
#include "automation/tools/permission.h"
#include "automation/tools/scratch_home.h"
#include "automation/tools/file_policy.h"
#include "automation/tools/file_search.h"
#include "commands/shell_utils.h"
#include "core/json.h"
#include "support/scoped_env.h"
#include "records/record_pages/seed.h"
#include "storage/config_dir.h"
#include "support/scratch.h"

namespace tova::automation {
namespace {

namespace fs = std::filesystem;
using tova::testing::ScratchDir;
using tova::testing::SeedStore;

// Sets a file's modification time (seconds and nanoseconds), not following a link.
void search_set_mtime(const fs::path& path, std::time_t seconds, long nanoseconds = 0) {
  // The first slot is the access time, which UTIME_OMIT leaves as it is; the second is the
  // modification time. ASSERT_EQ here returns only from this helper, so after a failure the
  // calling test still goes on.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Missing parent folders are made first, so a test can name a nested path in one call. The default
// content is one byte, which is the size 1 seen in expected answers.
void search_write(const fs::path& path, const std::string& content = "x") {
  fs::create_directories(path.parent_path());
  tova::testing::write_file(path, content);
}

// Drops, for the calling thread only, the capabilities that let root read any folder, so that a
// folder without permissions is unreadable whoever runs the tests.
bool search_drop_folder_override() {
  // Process id 0 means the calling thread. Version 3 of the interface splits the capability sets
  // into two words of 32 bits, hence the array of two below.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Both capabilities lie in the first word: CAP_DAC_OVERRIDE is 1 and CAP_DAC_READ_SEARCH is 2,
  // so bits 1 and 2 of data[0].effective are cleared. The sets were read first, so every other
  // capability is written back unchanged.
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    data[cap / 32].effective &= ~(1u << (cap % 32));
  // False means the thread may still read closed folders, so a caller has to check the result
  // before it relies on a folder being unreadable.
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Most tests call find_files directly with the settings_ held in memory, and change settings_
// between calls to see its effect. Only the last test goes through the tool, which reads settings
// saved in the folder of config_.
class FileSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starting from fresh permissions keeps the grants to the ones named here. With the
    // restriction off, tests can search the scratch tree without listing it as an allowed folder.
    settings_.permissions = Permissions{};
    settings_.permissions.images = true;
    settings_.permissions.paste = true;
    settings_.permissions.references = true;
    settings_.restrict_file_access = false;
    // Answers name canonical paths. If the scratch folder were reached through a link, a plain
    // tree_ would not be a prefix of them and both the relative paths and the literal answers
    // would stop matching.
    tree_ = fs::canonical(tree_dir_.path());
  }

  // The compact answer, or the message.
  std::string search(const json::Value& arguments) {
    auto r = find_files(store_.storage(), settings_, arguments);
    return r ? json::to_compact(*r) : r.error();
  }
  // Takes raw text because args() cannot build some cases, such as a field given twice, a null or
  // a wrong type. Text that is not JSON fails the test and yields an empty string.
  std::string search_text(std::string_view arguments) {
    auto parsed = json::parse(arguments);
    EXPECT_TRUE(parsed) << arguments;
    return parsed ? search(*parsed) : std::string();
  }
  // A limit left out is not sent at all, so the search's own default applies. The other three
  // fields are always sent, an empty name included.
  static json::Value args(const fs::path& directory, std::string name = "", bool recursive = false,
                          std::optional<std::uint32_t> limit = std::nullopt) {
    json::Object out;
    out.append("directory", directory.native());
    out.append("nameContains", std::move(name));
    out.append("recursive", recursive);
    if (limit) out.append("limit", *limit);
    return out;
  }
  // The answer's paths, in order, relative to the tree; "!" and the message on a refusal.
  std::vector<std::string> paths(const json::Value& arguments) {
    // A refusal becomes a list of one entry, so comparing it with expected paths fails and prints
    // the message. The relative form is worked out on the text alone: /t/sub/a.txt under /t
    // becomes sub/a.txt.
    auto r = find_files(store_.storage(), settings_, arguments);
    if (!r) return {"!" + r.error()};
    std::vector<std::string> out;
    for (const json::Value& file : r->get("files")->as_array())
      out.push_back(fs::path(file.get("path")->as_string()).lexically_relative(tree_).native());
    return out;
  }
  json::Value answer(const json::Value& arguments) {
    auto r = find_files(store_.storage(), settings_, arguments);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : json::Value();
  }
  // The time is set after the content, since writing would move it to the present. Files made
  // without a time all share the same second, so their order in an answer comes from the path
  // alone.
  fs::path file(const std::string& relative, std::time_t mtime = 1'700'000'000, const std::string& content = "x") {
    search_write(tree_ / relative, content);
    search_set_mtime(tree_ / relative, mtime);
    return tree_ / relative;
  }
  fs::path data() { return fs::canonical(store_.data_dir()); }

  tova::testing::ScratchHome home_;
  tova::testing::ScratchConfigInForce config_;
  ScratchDir tree_dir_;
  SeedStore store_;
  Config settings_;
  fs::path tree_;
};

TEST_F(FileSearchTest, ArgumentsAreReadStrictlyAndTheLimitsChecked) {
  file("a.txt");
  // The path is pasted into the JSON text without escaping, which holds as long as it has no
  // quote, backslash or control character.
  const std::string dir = "\"directory\":\"" + tree_.native() + "\"";
  // The rows sit on both sides of each bound: a limit of 0 or 101 is refused and 100 accepted, a
  // name of 1025 bytes is refused and 1024 accepted. A null limit counts as absent, while null for
  // any other field is a type error.
  const struct {
    std::string arguments;
    std::string expected;
  } cases[] = {
      {"{}", "Invalid arguments: missing field `directory`"},
      {"{" + dir + ",\"depth\":2}",
       "Invalid arguments: unknown field `depth`, expected one of `directory`, `nameContains`, `recursive`, `limit`"},
      {"{" + dir + ",\"limit\":5,\"limit\":6}", "Invalid arguments: duplicate field `limit`"},
      {"{\"directory\":null}", "Invalid arguments: invalid type: null, expected a string"},
      {"{\"directory\":5}", "Invalid arguments: invalid type: integer `5`, expected a string"},
      {"{" + dir + ",\"nameContains\":null}", "Invalid arguments: invalid type: null, expected a string"},
      {"{" + dir + ",\"recursive\":null}", "Invalid arguments: invalid type: null, expected a boolean"},
      {"{" + dir + ",\"limit\":-1}", "Invalid arguments: invalid value: integer `-1`, expected u32"},
      {"{" + dir + ",\"limit\":\"5\"}", "Invalid arguments: invalid type: string \"5\", expected u32"},
      {"{" + dir + ",\"limit\":0}", "Invalid search limit or name"},
      {"{" + dir + ",\"limit\":101}", "Invalid search limit or name"},
      {"{" + dir + ",\"nameContains\":\"" + std::string(1025, 'a') + "\"}", "Invalid search limit or name"},
      {"{" + dir + ",\"nameContains\":\"" + std::string(1024, 'a') + "\"}",
       R"({"files":[],"truncated":false,"unreadableEntries":0})"},
      {"{" + dir + ",\"limit\":100}", search(args(tree_))},
      {"{" + dir + ",\"limit\":null}", search(args(tree_))},
  };
  for (const auto& c : cases) EXPECT_EQ(search_text(c.arguments), c.expected) << c.arguments;
  // The last two rows expect whatever a plain search answers, so two equal refusals would pass as
  // well. This makes sure that the plain search really found the file.
  EXPECT_NE(search(args(tree_)).find("a.txt"), std::string::npos);
}

TEST_F(FileSearchTest, TheStartMustBeAnAllowedAbsoluteDirectory) {
  const fs::path plain = file("plain.txt");
  fs::create_directories(tree_ / "allowed");
  // An empty string counts as a path that is not absolute. The data and configuration folders are
  // refused even though the restriction to allowed folders is off at this point.
  const struct {
    std::string directory;
    std::string expected;
  } cases[] = {
      {"relative/dir", std::string(kAiPathNotAbsolute)},
      {"", std::string(kAiPathNotAbsolute)},
      {(tree_ / "missing").native(), std::string(kAiPathUnavailable)},
      {plain.native(), "Choose a directory"},
      {data().native(), std::string(kAiInternalDataRefused)},
      {config_.folder().native(), std::string(kAiInternalDataRefused)},
  };
  for (const auto& c : cases) EXPECT_EQ(search(args(c.directory)), c.expected) << c.directory;

  // With the restriction on, only inside the allowed folders.
  settings_.restrict_file_access = true;
  // The tree is the parent of the allowed folder, and being above it is not enough to start there.
  settings_.allowed_folders = {(tree_ / "allowed").native()};
  EXPECT_EQ(search(args(tree_)), kAiOutsideAllowedFolders);
  file("allowed/in.txt");
  EXPECT_EQ(paths(args(tree_ / "allowed")), std::vector<std::string>{"allowed/in.txt"});
  // The list of allowed folders stays filled; with the restriction off it has no effect on the
  // search.
  settings_.restrict_file_access = false;
  EXPECT_EQ(paths(args(tree_ / "allowed")), std::vector<std::string>{"allowed/in.txt"});
}

TEST_F(FileSearchTest, AnswersEachFileWithCanonicalPathNameSizeAndTime) {
  const fs::path report = file("Report.txt", 0, "12345");
  // The answer gives milliseconds with the rest cut off: 1'700'000'000 s and 123'456'789 ns become
  // 1700000000123.
  search_set_mtime(report, 1'700'000'000, 123'456'789);
  const fs::path early = file("early-report.txt", 0, "");
  // Five seconds before the epoch has no place in the answer as a negative number; it is reported
  // as 0.
  search_set_mtime(early, -5, 0);
  // Neither this file nor the folder below may show up: the one lacks the name searched for, the
  // other is no file.
  file("other.txt");
  fs::create_directories(tree_ / "sub");
  // The start given through a link and with "." and "..": the answer names canonical paths.
  ScratchDir links;
  // Through this link, "tree-link/./sub/.." leads into the tree, down to sub and back up, so it
  // names the tree itself. That is why sub has to exist.
  fs::create_symlink(tree_, links.path() / "tree-link");
  // Report.txt comes first because it is newer. The path and name keep their own case although the
  // needle is given in capitals and then in small letters.
  const std::string expected = R"({"files":[{"path":")" + report.native() +
                               R"(","name":"Report.txt","size":5,"modified":1700000000123},{"path":")" +
                               early.native() + R"(","name":"early-report.txt","size":0,"modified":0}],)" +
                               R"("truncated":false,"unreadableEntries":0})";
  EXPECT_EQ(search(args(links.path() / "tree-link/./sub/..", "REPORT")), expected);
  EXPECT_EQ(search(args(tree_, "report")), expected);
}

TEST_F(FileSearchTest, NamesMatchWithoutRegardToCaseAlsoOutsideAscii) {
  file("ÄRGER-Über.txt");
  file("ärger-über.md");
  file("ДОКУМЕНТ.txt");
  file("plain.txt");
  // All four files share one time, so they come in the byte order of their UTF-8 names: "p" is
  // 0x70, "Ä" begins C3 84, "ä" C3 A4 and "Д" D0. The last needle shows that the whole of it must
  // occur, not just its start.
  const struct {
    std::string needle;
    std::vector<std::string> expected;
  } cases[] = {
      {"ärger", {"ÄRGER-Über.txt", "ärger-über.md"}},
      {"ÄRGER-ÜBER", {"ÄRGER-Über.txt", "ärger-über.md"}},
      {"документ", {"ДОКУМЕНТ.txt"}},
      {"ДОКУМЕНТ", {"ДОКУМЕНТ.txt"}},
      {"TXT", {"plain.txt", "ÄRGER-Über.txt", "ДОКУМЕНТ.txt"}},
      {"", {"plain.txt", "ÄRGER-Über.txt", "ärger-über.md", "ДОКУМЕНТ.txt"}},
      {"ärgern", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths(args(tree_, c.needle)), c.expected) << c.needle;
}

TEST_F(FileSearchTest, SubdirectoriesOnlyWhenRecursiveAndLinksNeverFollowed) {
  // Each file is one second older than the one before, and the file in elsewhere-target older
  // still, so the newest-first order below is fixed.
  file("top.txt", 1'700'000'003);
  file("sub/inner.txt", 1'700'000'002);
  file("sub/deeper/deep.txt", 1'700'000'001);
  file("elsewhere-target/outside.txt");
  fs::create_symlink(tree_ / "top.txt", tree_ / "link-to-file.txt");
  // The folder behind this link also lies in the tree. A walk that followed links would report
  // outside.txt a second time, as sub/link-to-dir/outside.txt.
  fs::create_symlink(tree_ / "elsewhere-target", tree_ / "sub/link-to-dir");
  ::mkfifo((tree_ / "pipe.txt").c_str(), 0600);

  // The links, the pipe and the folders not entered are left out without marking the answer as
  // truncated.
  EXPECT_EQ(answer(args(tree_)).get("truncated")->as_bool(), false);
  EXPECT_EQ(paths(args(tree_)), std::vector<std::string>{"top.txt"});
  EXPECT_EQ(paths(args(tree_, "", true)),
            (std::vector<std::string>{"top.txt", "sub/inner.txt", "sub/deeper/deep.txt", "elsewhere-target/outside.txt"}));
  // From sub, the other folder can be reached only through the link, so outside.txt must be
  // missing here.
  EXPECT_EQ(paths(args(tree_ / "sub", "", true)), (std::vector<std::string>{"sub/inner.txt", "sub/deeper/deep.txt"}));
}

TEST_F(FileSearchTest, DescendsTwelveLevelsAndMarksTheCutBelow) {
  // A file at every level 0..13 below the start.
  fs::path dir = tree_;
  std::vector<std::string> expected;
  // Level 0 lies in the start itself and level 13 thirteen folders down. Times fall by a second
  // per level, which makes newest first the same as shallowest first.
  for (int level = 0; level <= 13; ++level) {
    search_write(dir / ("level-" + std::to_string(level) + ".txt"));
    search_set_mtime(dir / ("level-" + std::to_string(level) + ".txt"), 1'700'000'000 - level);
    // Levels 0 to 12 make 13 expected files; the one at level 13 is past the cut.
    if (level <= 12)
      expected.push_back((dir / ("level-" + std::to_string(level) + ".txt")).lexically_relative(tree_).native());
    dir /= "d" + std::to_string(level + 1);
  }
  // The limit of 100 is well above the 14 files, so the truncated mark can come only from the
  // depth. The folders d1, d2 and so on lack "level" in their names and are entered all the same:
  // the name test picks files, not the way down.
  json::Value all = answer(args(tree_, "level", true, 100));
  EXPECT_EQ(paths(args(tree_, "level", true, 100)), expected);
  EXPECT_TRUE(all.get("truncated")->as_bool());

  // Starting one level lower, the deepest file is twelve levels below: all found, nothing cut.
  json::Value lower = answer(args(tree_ / "d1", "level", true, 100));
  // Seen from d1, level-1 lies at depth 0 and level-13 at depth 12, which again makes 13 files.
  EXPECT_EQ(lower.get("files")->as_array().size(), 13u);
  EXPECT_FALSE(lower.get("truncated")->as_bool());
}

TEST_F(FileSearchTest, StopsAfterTenThousandEntries) {
  // The start holds `before` entries besides "sub"; the file inside "sub" is met last.
  for (const std::size_t before : {kFindMaxEntries - 2, kFindMaxEntries - 1}) {
    // A new folder for each round keeps the first round's entries out of the second count.
    ScratchDir scratch;
    const fs::path start = fs::canonical(scratch.path());
    for (std::size_t i = 0; i < before; ++i) {
      const int fd = ::open((start / ("e" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    search_write(start / "sub/wanted.txt");
    auto r = find_files(store_.storage(), settings_, args(start, "wanted", true));
    ASSERT_TRUE(r) << r.error();
    const bool within = before + 2 <= kFindMaxEntries;
    EXPECT_EQ(r->get("files")->as_array().size(), within ? 1u : 0u) << before;
    // Passing the maximum is no refusal: the answer still comes, with what was met so far and the
    // truncated mark.
    EXPECT_EQ(r->get("truncated")->as_bool(), !within) << before;
  }
}

TEST_F(FileSearchTest, NewestFirstTiesByPathAndTheLimitCuts) {
  // Names run from n100 to n134, and a higher number is newer.
  for (int i = 0; i < 35; ++i) file("n" + std::to_string(100 + i) + ".txt", 1'700'000'000 + i);
  // Same time: by path bytes, whatever the creation order.
  file("tie-b.txt", 1'800'000'000);
  file("tie-a.txt", 1'800'000'000);

  std::vector<std::string> newest = {"tie-a.txt", "tie-b.txt"};
  // The default limit is 30, so after the two ties 28 names follow, from n134 down to n107. There
  // are 37 files in all, hence the truncated mark.
  for (int i = 34; newest.size() < 30; --i) newest.push_back("n" + std::to_string(100 + i) + ".txt");
  json::Value cut = answer(args(tree_));
  EXPECT_EQ(paths(args(tree_)), newest);
  EXPECT_TRUE(cut.get("truncated")->as_bool());

  EXPECT_EQ(paths(args(tree_, "tie", false, 1)), std::vector<std::string>{"tie-a.txt"});
  json::Value whole = answer(args(tree_, "", false, 37));
  // A limit equal to the number of matches cuts nothing, so the mark stays off.
  EXPECT_EQ(whole.get("files")->as_array().size(), 37u);
  EXPECT_FALSE(whole.get("truncated")->as_bool());
}

TEST_F(FileSearchTest, UnreadableFoldersAndNamesAreCountedNotFatal) {
  file("ok.txt");
  file("closed/hidden.txt");
  fs::permissions(tree_ / "closed", fs::perms::none);
  // A name that is not UTF-8 cannot be reported: left out and counted, once its name matches.
  search_write(tree_ / std::string("caf\xe9-menu.txt"));

  // Declared here and filled on the worker thread, hence optional. Reading them is right only
  // after the join.
  std::optional<Result<json::Value>> r;
  std::optional<Result<json::Value>> narrow;
  bool dropped = false;
  // Capabilities belong to a thread, so only the worker loses them. The test's own thread keeps
  // its rights, and they end with the worker.
  std::thread worker([&] {
    dropped = search_drop_folder_override();
    r = find_files(store_.storage(), settings_, args(tree_, "", true));
    narrow = find_files(store_.storage(), settings_, args(tree_, "ok", true));
  });
  worker.join();
  // Opened again before the first assertion that can leave the test, so that the scratch folder
  // can be cleared whatever the outcome.
  fs::permissions(tree_ / "closed", fs::perms::owner_all);
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(*r) << r->error();
  // The two unreadable entries are the closed folder and the name that is not UTF-8; neither stops
  // the search.
  EXPECT_EQ(json::to_compact(**r), R"({"files":[{"path":")" + (tree_ / "ok.txt").native() +
                                       R"(","name":"ok.txt","size":1,"modified":1700000000000}],)" +
                                       R"("truncated":false,"unreadableEntries":2})");
  ASSERT_TRUE(*narrow);
  // Only the closed folder counts now: the odd name does not contain "ok" and drops out before it
  // would be counted.
  EXPECT_EQ((**narrow).get("unreadableEntries")->as_uint(), 1u);
}

TEST_F(FileSearchTest, EntriesThePolicyRefusesAreLeftOutUncounted) {
  // A user file that a hidden record uses, beside a free one.
  const fs::path hidden = file("hidden.png");
  file("free.png");
  tova::testing::AssetFileSeed seed;
  // The record's asset points at a file outside the data directory. Excluding the record's tag
  // then hides the record, and the file with it, while free.png has no record at all and is found.
  seed.external_path = hidden.native();
  const std::int64_t hidden_tag = store_.add_tag("tag-hidden", "hidden");
  store_.tag("ocr", store_.add_image({.id = "img", .image_asset_file_pk = store_.add_asset_file(seed)}), hidden_tag);
  settings_.record_filter.excluded_tag_ids = {"tag-hidden"};
  // The configuration folder in force and the application's data folder met on the way.
  set_config_dir_override(tree_ / "nested/config");
  // Only the configuration folder is skipped, not its parent: kept.png, right beside it, is still
  // found.
  file("nested/config/settings.png");
  file("nested/kept.png");
  file("share/" + std::string(kApplicationIdentifier) + "/state.png");
  // This makes share the data home, so the folder named after the application inside it counts as
  // the application's own. The variable must stay set until the searches are done.
  tova::testing::ScopedEnvVar data_home{"XDG_DATA_HOME", (tree_ / "share").native()};

  const json::Value r = answer(args(tree_, ".png", true));
  EXPECT_EQ(paths(args(tree_, ".png", true)), (std::vector<std::string>{"free.png", "nested/kept.png"}));
  // A refused file shows up neither in the list nor in a count, so the answer does not hint that
  // it exists.
  EXPECT_EQ(r.get("unreadableEntries")->as_uint(), 0u);
  EXPECT_FALSE(r.get("truncated")->as_bool());

  // Files of the asset tree need a visible record; the rest of the data directory is never met.
  store_.add_managed_file("assets/image/lone.png", "png");
  const std::int64_t shown = store_.add_managed_file("assets/image/shown.png", "png");
  store_.add_image({.id = "img2", .image_asset_file_pk = shown});
  // The data directory itself is refused as a start, as an earlier test shows, but its assets
  // folder is accepted. There shown.png has a record and lone.png has none.
  auto in_assets = find_files(store_.storage(), settings_, args(data() / "assets", ".png", true));
  ASSERT_TRUE(in_assets) << in_assets.error();
  ASSERT_EQ(in_assets->get("files")->as_array().size(), 1u);
  EXPECT_EQ(in_assets->get("files")->as_array()[0].get("path")->as_string(), (data() / "assets/image/shown.png").native());
  EXPECT_EQ(in_assets->get("unreadableEntries")->as_uint(), 0u);
}

// The tool's flow: the saved settings (not the caller's) decide the grant and the file access.
TEST_F(FileSearchTest, TheToolRunsUnderTheSavedSettingsAndItsGrant) {
  file("allowed/in.txt");
  file("out.txt");
  // The storage pointer gets a deleter that does nothing because store_ owns that state, so the
  // call must not outlive the fixture.
  DeviceToolCall call{
      .app = {},
      .automation = std::make_shared<AutomationState>(),
      .storage = std::shared_ptr<StorageState>(&store_.state(), [](StorageState*) {}),
      .services = std::make_shared<tova::testing::DeviceTwin>(),
      .fingerprint = "",
  };
  // Saves the given settings to the folder in force and then runs the tool. The fixture's
  // settings_ plays no part here, which is what lets the test show where the tool takes its
  // settings from.
  auto run = [&](const Config& saved, const fs::path& directory) {
    EXPECT_TRUE(write_automation_config(saved, config_.folder()));
    // A fresh state: the settings are loaded once per state and kept.
    call.automation = std::make_shared<AutomationState>();
    auto r = find_files_tool(call, args(directory, "", true));
    return r ? json::to_compact(*r) : r.error();
  };
  Config saved;
  saved.ai_enabled = true;
  saved.token = std::string(64, 'a');
  saved.permissions = Permissions{};
  saved.permissions.transfer = true;
  saved.restrict_file_access = false;
  // The transfer grant alone lets the search run; so does any workspace grant.
  EXPECT_NE(run(saved, tree_).find("allowed/in.txt"), std::string::npos);
  saved.permissions.transfer = false;
  // No grant that opens the search is left on, so it is refused before any folder matters.
  EXPECT_EQ(run(saved, tree_), kToolPermissionDenied);
  saved.permissions.references = true;
  EXPECT_NE(run(saved, tree_).find("out.txt"), std::string::npos);
  // The references grant is still on: with AI access off, a grant alone does not help.
  saved.ai_enabled = false;
  EXPECT_EQ(run(saved, tree_), kToolPermissionDenied);

  saved.ai_enabled = true;
  saved.restrict_file_access = true;
  saved.allowed_folders = {(tree_ / "allowed").native()};
  EXPECT_EQ(run(saved, tree_), kAiOutsideAllowedFolders);
  const std::string inside = run(saved, tree_ / "allowed");
  EXPECT_NE(inside.find("allowed/in.txt"), std::string::npos) << inside;
  // out.txt lies beside the allowed folder, not in it, and must not be named.
  EXPECT_EQ(inside.find("out.txt"), std::string::npos) << inside;
  // Nothing stays locked after the call.
  EXPECT_TRUE(call.automation->mutex.try_lock());
  // The try_lock above took the lock, so it is given back before the state goes away.
  call.automation->mutex.unlock();
}

}  // namespace
}  // namespace tova::automation
