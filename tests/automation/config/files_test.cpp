/*
 * Saves, loads and damages the three settings files in a scratch folder, checking which
 * configuration, error code and files on disk result. Most tests start from sample_config(), write
 * it through save(), edit or replace one file with put(), then compare load() with an expected
 * Config. Tests of failed saves steer write_automation_config through a rename hook that sees each
 * target path and returns 0 or an errno value. The hook outlives a single call, so it has to be
 * cleared before a later save is meant to succeed. The folder listing is compared as well, because
 * stray temporary files and backups count as failures.
 */
#include "automation/config/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/fs_util.h"
#include "storage/interrupted_work.h"
#include "support/scratch.h"

namespace tova::automation::settings_files_test {
namespace {

namespace fs = std::filesystem;
using ::tova::testing::read_file;
using ::tova::testing::ScratchDir;
using ::tova::testing::write_file;

constexpr const char* kMain = "device-transfer-settings.json";
constexpr const char* kAi = "device-transfer-ai-settings.json";
constexpr const char* kNote = "device-transfer-note-access.json";
// Stands in the main text only, and has to come back unchanged from a save and a load.
const std::string kToken(64, 'a');

class SettingsFilesTest : public ::testing::Test {
 protected:
  // Runs even when a fatal assertion ends a test early. Some hooks capture locals of the test body
  // by reference, so one left installed would be called with dangling references by the next save.
  void TearDown() override { set_settings_rename_fault_for_testing({}); }

  // A subfolder that does not exist at the start: the first put() or save() creates it. That lets
  // the tests check both the mode the save gives a new folder and that a load creates nothing.
  fs::path dir() const { return scratch_.path() / "config"; }
  // Creates the folder with the mode the umask allows and writes the text as given, bypassing the
  // code under test. This is how broken, earlier and oversized files get in place.
  void put(const char* name, const std::string& text) {
    fs::create_directories(dir());
    write_file(dir() / name, text);
  }
  std::string text(const char* name) const { return read_file(dir() / name); }
  bool has(const char* name) const { return fs::exists(dir() / name); }
  // Every name in the folder, so a left-over temporary file shows.
  std::set<std::string> names() const {
    // The iterator throws when the folder is missing, so an empty set means that the folder exists
    // and holds nothing.
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir())) out.insert(entry.path().filename().string());
    return out;
  }
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison
  // with 0600 or 0700 also requires those to be clear. If stat fails, the zeroed struct gives mode
  // 0 besides the recorded failure.
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // ASSERT_TRUE returns from this helper only; the calling test is marked as failed but carries
  // on.
  void save(const Config& config) {
    auto saved = write_automation_config(config, dir());
    ASSERT_TRUE(saved) << saved.error();
  }
  // A failed read is recorded and yields a default Config, so the caller's comparison can still
  // run. Tests that expect a failure call read_automation_config directly to see the error.
  Config load() {
    auto loaded = read_automation_config(dir());
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : Config{};
  }

  ScratchDir scratch_;
};

// A configuration that differs from the defaults in every file.
Config sample_config() {
  // Pairs of fields get unlike values, such as image_paths {false, true} and limits 7, 8, 9, so
  // that swapped members show up. from_ms is set while its upper bound is not, which covers both a
  // number and null in the saved text.
  Config c;
  c.realtime_text_enabled = false;
  c.ai_enabled = true;
  c.permissions = Permissions{};
  c.permissions.images = true;
  c.permissions.paste = true;
  c.permissions.tags = true;
  c.permissions.read_text = {true, true};
  c.permissions.read_notes = true;
  c.permissions.image_paths = {false, true};
  c.permissions.actions.create_records = true;
  c.permissions.actions.manage_pins = true;
  c.record_filter.private_records = PrivateRecordsMode::Redact;
  c.record_filter.exclude_grouped = true;
  c.record_filter.excluded_tag_ids = {"t1", "t2"};
  c.record_filter.from_ms = 5;
  c.record_query_limits = {7, 8, 9};
  c.port = 20000;
  c.allowed_folders = {"/home/u/Docs", "/srv"};
  c.restrict_file_access = false;
  c.token = kToken;
  return c;
}

// Pins key order, two-space indentation, empty lists as [] and the missing final newline. The main
// text says aiEnabled false although the configuration has it on; the AI text carries the real
// value. The main text also reduces the readText pair to one flag and leaves out actions and
// imagePaths.
TEST_F(SettingsFilesTest, WritesTheThreeTextsByteForByte) {
  save(sample_config());
  EXPECT_EQ(text(kMain),
            "{\n"
            "  \"version\": 1,\n"
            "  \"realtimeTextEnabled\": false,\n"
            "  \"aiEnabled\": false,\n"
            "  \"permissions\": {\n"
            "    \"images\": true,\n"
            "    \"paste\": true,\n"
            "    \"references\": false,\n"
            "    \"transfer\": false,\n"
            "    \"groups\": false,\n"
            "    \"tags\": true,\n"
            "    \"favorites\": false,\n"
            "    \"readText\": true\n"
            "  },\n"
            "  \"port\": 20000,\n"
            "  \"allowedFolders\": [\n"
            "    \"/home/u/Docs\",\n"
            "    \"/srv\"\n"
            "  ],\n"
            "  \"restrictFileAccess\": false,\n"
            "  \"token\": \"" + kToken + "\"\n"
            "}");
  EXPECT_EQ(text(kAi),
            "{\n"
            "  \"version\": 1,\n"
            "  \"aiEnabled\": true,\n"
            "  \"permissions\": {\n"
            "    \"images\": true,\n"
            "    \"paste\": true,\n"
            "    \"references\": false,\n"
            "    \"transfer\": false,\n"
            "    \"groups\": false,\n"
            "    \"tags\": true,\n"
            "    \"favorites\": false,\n"
            "    \"readText\": {\n"
            "      \"images\": true,\n"
            "      \"paste\": true\n"
            "    },\n"
            "    \"actions\": {\n"
            "      \"createRecords\": true,\n"
            "      \"editText\": false,\n"
            "      \"removeTags\": false,\n"
            "      \"removeFavorites\": false,\n"
            "      \"manageGroups\": false,\n"
            "      \"managePins\": true,\n"
            "      \"suggestCleanup\": false\n"
            "    },\n"
            "    \"imagePaths\": {\n"
            "      \"images\": false,\n"
            "      \"paste\": true\n"
            "    }\n"
            "  },\n"
            "  \"recordFilter\": {\n"
            "    \"privateRecords\": \"redact\",\n"
            "    \"excludeFavorites\": false,\n"
            "    \"excludeGrouped\": true,\n"
            "    \"excludeArchived\": false,\n"
            "    \"excludedTagIds\": [\n"
            "      \"t1\",\n"
            "      \"t2\"\n"
            "    ],\n"
            "    \"excludedReferenceFolders\": [],\n"
            "    \"fromMs\": 5,\n"
            "    \"toMs\": null\n"
            "  },\n"
            "  \"recordQueryLimits\": {\n"
            "    \"images\": 7,\n"
            "    \"paste\": 8,\n"
            "    \"references\": 9\n"
            "  }\n"
            "}");
  EXPECT_EQ(text(kNote), "{\n  \"version\": 1,\n  \"readNotes\": true\n}");
}

TEST_F(SettingsFilesTest, SavedFilesReadBackWholeWithPrivateModes) {
  // With mask 022, files and folders created with the usual 0666 and 0777 would end up as 0644 and
  // 0755. The private modes checked below must therefore come from the save itself and not from a
  // strict mask in the environment.
  const mode_t old_mask = ::umask(022);
  save(sample_config());
  ::umask(old_mask);
  EXPECT_EQ(load(), sample_config());  // aiEnabled comes back from the AI file, not the main one
  EXPECT_EQ(mode_of(dir()), 0700u);
  for (const char* name : {kMain, kAi, kNote}) EXPECT_EQ(mode_of(dir() / name), 0600u) << name;
  EXPECT_EQ(names(), (std::set<std::string>{kMain, kAi, kNote}));

  // Files an earlier version left readable by others are replaced by private ones.
  ::chmod((dir() / kMain).c_str(), 0644);
  // The 0644 file is not written in place: a new 0600 file is renamed over it, so the old mode
  // goes away with the old file.
  save(Config{});
  EXPECT_EQ(mode_of(dir() / kMain), 0600u);
  EXPECT_EQ(load(), Config{});
}

TEST_F(SettingsFilesTest, TemporaryFilesAreNamedForStartUpTidying) {
  save(sample_config());
  // What the folder holds when the first rename is about to happen.
  std::vector<std::pair<std::string, mode_t>> seen;
  // The hook runs before the rename it is asked about, and returning 0 lets that rename go ahead.
  // Only the first call takes the listing, as later ones would find some temporaries already
  // moved.
  set_settings_rename_fault_for_testing([&](const fs::path&) {
    if (seen.empty())
      for (const auto& entry : fs::directory_iterator(dir()))
        seen.emplace_back(entry.path().filename().string(), mode_of(entry.path()));
    return 0;
  });
  save(Config{});
  std::size_t temporaries = 0;
  for (const auto& [name, mode] : seen) {
    EXPECT_EQ(mode, 0600u) << name;
    // The three installed files from the first save are still in the folder at this point, and are
    // checked for their mode but not counted.
    if (name == kMain || name == kAi || name == kNote) continue;
    ++temporaries;
    const auto parsed = parse_atomic_write_temporary_name(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(parsed->pid, ::getpid());
    EXPECT_TRUE(parsed->file_name == kMain || parsed->file_name == kAi || parsed->file_name == kNote) << name;
  }
  // The main and AI files are backed up because a later rename can still fail after they are
  // replaced. The note-access file goes in last, so it needs no way back.
  EXPECT_EQ(temporaries, 5u);  // three new texts and the two backups

  // Leftovers of a save killed by another (now gone) process are swept at start-up.
  const pid_t child = ::fork();
  // _exit skips destructors and exit handlers; otherwise the child would clean up the scratch
  // folder and the test state it shares by copy with the parent.
  if (child == 0) ::_exit(0);
  // Waiting reaps the child. Until then it is a zombie whose pid still exists, so its files could
  // pass for those of a running save.
  int status = 0;
  ::waitpid(child, &status, 0);
  // The name is a dot, the target name, the pid, a number and .tmp: pid 4321 gives
  // .device-transfer-settings.json.4321.3.tmp. The pid has to belong to a finished process for the
  // sweep to take the file.
  for (const char* name : {kMain, kAi, kNote})
    write_file(dir() / ("." + std::string(name) + "." + std::to_string(child) + ".3.tmp"), "{}");
  InterruptedWorkPlaces places;
  places.data_dirs = {dir()};
  EXPECT_EQ(clean_interrupted_work(places).removed_temporaries.size(), 3u);
  EXPECT_EQ(names(), (std::set<std::string>{kMain, kAi, kNote}));
}

// Covers a failure at each of the three installs, then one where the rollback breaks too.
// Restoring starts with the main file; if that fails, the new AI file stays beside the new main
// file, so the two still agree instead of being a mixed pair.
TEST_F(SettingsFilesTest, AFailedRenameLeavesThePreviousFiles) {
  struct Case {
    const char* failing;    // the target whose install fails
    bool fail_rollback;     // the main file's restore fails as well
    bool main_new, ai_new;  // which files then hold the new text
  };
  const Case cases[] = {
      {kMain, false, false, false},
      {kAi, false, false, false},
      {kNote, false, false, false},
      // Without the main file back, the AI file is not restored either.
      {kNote, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + (c.fail_rollback ? " and the rollback" : ""));
    fs::remove_all(dir());
    save(sample_config());
    const std::string main_before = text(kMain), ai_before = text(kAi), note_before = text(kNote);
    Config changed = sample_config();
    changed.port = 30000;
    changed.permissions.images = false;
    changed.permissions.read_notes = false;
    const AutomationConfigTexts fresh = automation_config_texts(changed);

    // Counts renames onto the main file: the first is the install, the second the restore from the
    // backup.
    int main_renames = 0;
    set_settings_rename_fault_for_testing([&](const fs::path& target) {
      // The increment must come before the fail_rollback test in this condition, because the next
      // line relies on the count in every case. In the last row main rename 1 passes, the note
      // rename fails, and main rename 2, the restore, fails.
      if (target.filename() == kMain && ++main_renames == 2 && c.fail_rollback) return EIO;
      // When the main file is the failing target, only its first rename is refused, so a restore
      // would not be blocked by accident.
      return target.filename() == c.failing && (c.failing != kMain || main_renames == 1) ? EIO : 0;
    });
    auto saved = write_automation_config(changed, dir());
    // Cleared here and not just in TearDown, since the next round of the loop begins with a save
    // that has to succeed.
    set_settings_rename_fault_for_testing({});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "TRANSFER_SETTINGS_SAVE_FAILED");
    EXPECT_EQ(text(kMain), c.main_new ? fresh.main : main_before);
    EXPECT_EQ(text(kAi), c.ai_new ? fresh.ai_settings : ai_before);
    EXPECT_EQ(text(kNote), note_before);
    EXPECT_EQ(names(), (std::set<std::string>{kMain, kAi, kNote}));
  }
}

TEST_F(SettingsFilesTest, AFailedFirstSaveRemovesWhatItInstalled) {
  // By the time the note rename fails, the main and AI files are installed and had no
  // predecessors. Rolling back therefore means deleting them; the empty folder itself remains.
  set_settings_rename_fault_for_testing([](const fs::path& target) { return target.filename() == kNote ? EIO : 0; });
  EXPECT_FALSE(write_automation_config(sample_config(), dir()));
  EXPECT_TRUE(names().empty());
}

TEST_F(SettingsFilesTest, SaveFailsBeforeWritingWhenItCannotStart) {
  // A folder that is a file.
  fs::create_directories(scratch_.path());
  // The path handed to the save is a regular file, so no folder can be made or used there.
  write_file(scratch_.path() / "plain", "x");
  EXPECT_EQ(write_automation_config(Config{}, scratch_.path() / "plain").error(), "TRANSFER_SETTINGS_SAVE_FAILED");

  // A current file that cannot be kept as a backup (here: too large) stops the save.
  put(kAi, std::string(524289, ' '));
  // The oversized file holds 512 KiB plus one byte. Going on without a backup would make a
  // rollback impossible, so the save gives up and leaves no temporary behind.
  EXPECT_EQ(write_automation_config(Config{}, dir()).error(), "TRANSFER_SETTINGS_SAVE_FAILED");
  EXPECT_EQ(names(), (std::set<std::string>{kAi}));

  // A main text over its limit.
  fs::remove_all(dir());
  Config big;
  // Forty folders of 2001 characters come to 80040 bytes before quotes and indentation, well over
  // the 65536 bytes allowed for the main text.
  big.allowed_folders.assign(40, "/" + std::string(2000, 'd'));
  EXPECT_EQ(write_automation_config(big, dir()).error(), "TRANSFER_SETTINGS_SAVE_FAILED");
  EXPECT_FALSE(fs::exists(dir() / kMain));
}

TEST_F(SettingsFilesTest, MissingFilesGiveTheDefaultsAndAnOrphanedAiFileFails) {
  // Has to run before the put() below, which creates the folder and would spoil the check that
  // loading writes nothing.
  EXPECT_EQ(load(), Config{});
  EXPECT_FALSE(fs::exists(dir()));  // nothing written

  // The AI text is valid in itself; what makes the read fail is that it stands without a main
  // file.
  put(kAi, automation_config_texts(Config{}).ai_settings);
  EXPECT_EQ(read_automation_config(dir()).error(), "TRANSFER_SETTINGS_READ_FAILED");
}

TEST_F(SettingsFilesTest, MainFileOnlyCases) {
  struct Case {
    const char* name;
    std::string main;
    std::function<void(Config&)> expect;  // empty: the read fails
  };
  // Keys left out keep the values of a default Config. A permissions object is different: once
  // present, even empty, it starts from Permissions{}, which is why the expectations reset that
  // member first.
  const Case cases[] = {
      {"just the version", R"({"version":1})", [](Config&) {}},
      {"later of a repeated key", R"({"version":1,"port":2000,"port":3000})", [](Config& c) { c.port = 3000; }},
      {"no version", R"({"port":2000})", {}},
      {"version 2", R"({"version":2})", {}},
      {"unlisted key", R"({"version":1,"colour":"red"})", {}},
      {"wrong type", R"({"version":1,"aiEnabled":"no"})", {}},
      {"not an object", "[1]", {}},
      {"not JSON", "{\"version\":1", {}},
      {"port below 1024", R"({"version":1,"port":1023})", {}},
      {"empty permissions", R"({"version":1,"permissions":{}})",
       [](Config& c) { c.permissions = Permissions{}; }},
      {"workspace open without actions", R"({"version":1,"permissions":{"images":true}})",
       [](Config& c) {
         c.permissions = Permissions{};
         c.permissions.images = true;
         // With no actions object, create_records follows from an open images or paste workspace.
         // An actions object, even an empty one, turns this derivation off, as the readText row
         // below shows.
         c.permissions.actions.create_records = true;
       }},
      {"archiveRecords boolean dropped",
       R"({"version":1,"permissions":{"actions":{"archiveRecords":true,"editText":true}}})",
       [](Config& c) {
         c.permissions = Permissions{};
         // The old key is accepted and ignored only as a boolean; as text it fails the read.
         // Dropping it does not count as an earlier layout, so the file keeps the key on disk.
         c.permissions.actions.edit_text = true;
       }},
      {"archiveRecords text", R"({"version":1,"permissions":{"actions":{"archiveRecords":"yes"}}})", {}},
      {"readText flag for the open workspace",
       R"({"version":1,"permissions":{"images":true,"paste":false,"readText":true,"actions":{}}})",
       [](Config& c) {
         c.permissions = Permissions{};
         c.permissions.images = true;
         // The single flag opens text reading just for workspaces that are open: images is on and
         // paste is off, so true becomes {true, false}.
         c.permissions.read_text = {true, false};
       }},
      {"query limit with query limits",
       R"({"version":1,"recordQueryLimit":5,"recordQueryLimits":{"images":5,"paste":5,"references":5}})", {}},
      {"query limit 0", R"({"version":1,"recordQueryLimit":0})", {}},
      {"query limit 101", R"({"version":1,"recordQueryLimit":101})", {}},
      {"query limit text", R"({"version":1,"recordQueryLimit":"5"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    put(kMain, c.main);
    auto loaded = read_automation_config(dir());
    // An empty std::function converts to false and marks the rows that must be refused.
    if (!c.expect) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), "TRANSFER_SETTINGS_READ_FAILED");
    } else {
      ASSERT_TRUE(loaded) << loaded.error();
      Config expected;
      c.expect(expected);
      EXPECT_EQ(*loaded, expected);
    }
    EXPECT_EQ(text(kMain), c.main);  // current layouts are never rewritten, broken ones never
    EXPECT_EQ(names(), (std::set<std::string>{kMain}));
  }
}

TEST_F(SettingsFilesTest, EarlierLayoutsAreRewrittenInTheCurrentOne) {
  struct Case {
    const char* name;
    std::string main;
    std::function<void(Config&)> expect;
  };
  // Each row holds a key or shape that has since moved to the AI file, and this is what triggers
  // the rewrite. The single query limit is spread over all three kinds, so 50 becomes {50, 50,
  // 50}.
  const Case cases[] = {
      {"one query limit", R"({"version":1,"recordQueryLimit":50})",
       [](Config& c) { c.record_query_limits = {50, 50, 50}; }},
      {"filter in the main file", R"({"version":1,"recordFilter":{"excludeArchived":true}})",
       [](Config& c) { c.record_filter.exclude_archived = true; }},
      {"two-flag readText in the main file",
       R"({"version":1,"permissions":{"paste":true,"readText":{"images":false,"paste":true}}})",
       [](Config& c) {
         c.permissions = Permissions{};
         c.permissions.paste = true;
         c.permissions.read_text.paste = true;
         // Paste is open and there is no actions object, so record creation is switched on here as
         // well.
         c.permissions.actions.create_records = true;
       }},
      {"imagePaths flag", R"({"version":1,"permissions":{"images":true,"imagePaths":true,"actions":{}}})",
       [](Config& c) {
         c.permissions = Permissions{};
         c.permissions.images = true;
         // Like the single readText flag, the imagePaths flag reaches only open workspaces, here
         // images.
         c.permissions.image_paths = {true, false};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    put(kMain, c.main);
    put(kAi, "not even JSON");  // overwritten, never read
    Config expected;
    c.expect(expected);
    // This load also writes the three files, which the comparisons below depend on. The second
    // load then takes the ordinary path through the AI file that was garbage before.
    EXPECT_EQ(load(), expected);
    const AutomationConfigTexts written = automation_config_texts(expected);
    EXPECT_EQ(text(kMain), written.main);
    EXPECT_EQ(text(kAi), written.ai_settings);
    EXPECT_EQ(text(kNote), written.note_access);
    EXPECT_EQ(load(), expected);  // and the rewritten set reads the same
  }
  // The new main file has no query limits; the AI file holds them.
  fs::remove_all(dir());
  put(kMain, R"({"version":1,"recordQueryLimit":50})");
  // Called for its side effect, the rewrite; the returned Config was already checked in the loop.
  load();
  EXPECT_EQ(text(kMain).find("recordQueryLimit"), std::string::npos);
  EXPECT_NE(text(kAi).find("\"images\": 50,\n    \"paste\": 50,\n    \"references\": 50"), std::string::npos);
}

TEST_F(SettingsFilesTest, AFailedRewriteReportsTheSaveFailure) {
  put(kMain, R"({"version":1,"recordQueryLimit":50})");
  // Refuses every rename. The old text parses, yet the read returns the save error and no
  // configuration, and the earlier layout stays in place to be converted by a later load.
  set_settings_rename_fault_for_testing([](const fs::path&) { return EIO; });
  EXPECT_EQ(read_automation_config(dir()).error(), "TRANSFER_SETTINGS_SAVE_FAILED");
  EXPECT_EQ(text(kMain), R"({"version":1,"recordQueryLimit":50})");
}

// Main and AI files that no longer agree: AI access goes off, nothing fails.
TEST_F(SettingsFilesTest, DisagreeingFilesSwitchAiAccessOff) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit_main;
    std::function<void(Config&)> expect;
  };
  // The lengths passed to replace cover the whole matched text, 15 characters for the groups entry
  // and 16 for readText, so the result stays valid JSON. The port is not held in the AI file, so
  // changing it causes no disagreement and AI access stays on.
  const Case cases[] = {
      {"groups flipped in the main file",
       [](std::string& t) { t.replace(t.find("\"groups\": false"), 15, "\"groups\": true"); },
       [](Config& c) {
         c.ai_enabled = false;
         c.permissions.groups = true;
       }},
      {"text reading taken away in the main file",
       [](std::string& t) { t.replace(t.find("\"readText\": true"), 16, "\"readText\": false"); },
       [](Config& c) {
         c.ai_enabled = false;
         c.permissions.read_text = {false, false};  // the main file's, not the AI file's
       }},
      {"an agreeing edit of the port", [](std::string& t) { t.replace(t.find("20000"), 5, "20001"); },
       [](Config& c) { c.port = 20001; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    save(sample_config());
    std::string main = text(kMain);
    c.edit_main(main);
    put(kMain, main);
    // On a disagreement the main file's permissions win and ai_enabled goes off, while the filter,
    // the limits and the actions still come from the AI file. Starting from the sample checks that
    // these survive.
    Config expected = sample_config();
    c.expect(expected);
    EXPECT_EQ(load(), expected);
  }
}

TEST_F(SettingsFilesTest, WithoutTheAiFileTheMainFileAloneDecides) {
  save(sample_config());
  fs::remove(dir() / kAi);
  // Starts from the defaults because the record filter, query limits, image paths and pin
  // management were stored in the removed file. ai_enabled is not set either: it was saved as on,
  // but the main file says false.
  Config expected;
  expected.realtime_text_enabled = false;
  expected.port = 20000;
  expected.allowed_folders = {"/home/u/Docs", "/srv"};
  expected.restrict_file_access = false;
  expected.token = kToken;
  expected.permissions = Permissions{};
  expected.permissions.images = true;
  expected.permissions.paste = true;
  expected.permissions.tags = true;
  expected.permissions.read_text = {true, true};
  // Derived again from the open workspaces, since the main text has no actions object.
  expected.permissions.actions.create_records = true;
  expected.permissions.read_notes = true;  // from the note-access file
  EXPECT_EQ(load(), expected);
}

TEST_F(SettingsFilesTest, AiFileRules) {
  save(sample_config());
  const std::string good = text(kAi);
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;
    bool ok;
  };
  // Removes one whole line, newline included. The key must be passed with its indentation, so that
  // no spaces stay behind. If it is not found, erase throws and the test fails instead of running
  // on unedited text.
  auto without = [](std::string t, const std::string& key_line) {
    const auto at = t.find(key_line);
    return t.erase(at, t.find('\n', at) - at + 1);
  };
  const Case cases[] = {
      {"version 2", [](std::string t) { return t.replace(t.find("\"version\": 1"), 12, "\"version\": 2"); }, false},
      {"no recordQueryLimits",
       [](std::string t) {
         // Cuts from the comma before the last member and closes the object again, so the missing
         // key is the only thing wrong with the text.
         const auto at = t.find(",\n  \"recordQueryLimits\"");
         return t.substr(0, at) + "\n}";
       },
       false},
      {"no aiEnabled", [&](std::string t) { return without(t, "  \"aiEnabled\""); }, false},
      {"unlisted key", [](std::string t) { return t.replace(t.find("\"version\""), 0, "\"x\": 1, "); }, false},
      {"a repeated key keeps its last value",
       [](std::string t) { return t.replace(t.find("\"version\""), 0, "\"aiEnabled\": false, "); }, true},
      {"no actions: creating goes with the open workspaces",
       [](std::string t) {
         // Erases from the comma before actions up to and including its closing brace. The comma
         // in front of imagePaths stays and now follows readText, which keeps the JSON valid.
         const auto from = t.find(",\n    \"actions\"");
         const auto to = t.find("},\n    \"imagePaths\"") + 1;
         return t.erase(from, to - from);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(kAi, c.edit(good));
    auto loaded = read_automation_config(dir());
    ASSERT_EQ(loaded.ok(), c.ok) << (loaded ? "" : loaded.error());
    if (!c.ok) EXPECT_EQ(loaded.error(), "TRANSFER_SETTINGS_READ_FAILED");
  }
  // Index 5 is the row without actions, so rows added or moved above it need this number changed.
  // Both workspaces are open, so create_records comes back on, while manage_pins from the sample
  // is lost.
  put(kAi, cases[5].edit(good));
  Config expected = sample_config();
  expected.permissions.actions = ActionPermissions{};
  expected.permissions.actions.create_records = true;
  EXPECT_EQ(load(), expected);
}

TEST_F(SettingsFilesTest, NoteAccessFileIsReadStrictly) {
  save(Config{});
  struct Case {
    std::string note;
    bool ok;
  };
  // Key order and surrounding whitespace do not matter. Unlike in the main and AI files, a
  // repeated key is refused here, even with the same value twice, and so is a second JSON value
  // after the first.
  const Case cases[] = {
      {R"({"version":1,"readNotes":true})", true},
      {" {\"readNotes\":true,\"version\":1}\n", true},
      {R"({"version":2,"readNotes":true})", false},
      {R"({"version":1})", false},
      {R"({"version":1,"readNotes":true,"readNotes":true})", false},
      {R"({"version":1,"readNotes":true,"x":0})", false},
      {R"({"version":1,"readNotes":true} {})", false},
      {R"({"version":1,"readNotes":1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    put(kNote, c.note);
    auto loaded = read_automation_config(dir());
    ASSERT_EQ(loaded.ok(), c.ok);
    if (c.ok) EXPECT_TRUE(loaded->permissions.read_notes);
    else EXPECT_EQ(loaded.error(), "TRANSFER_SETTINGS_READ_FAILED");
  }
}

TEST_F(SettingsFilesTest, SizeLimitsAcceptTheLimitAndRefuseOneByteMore) {
  struct Case {
    const char* name;
    std::string body;  // padded with spaces to the size
    std::size_t limit;
  };
  const Case cases[] = {
      {kMain, R"({"version":1})", 65536},
      {kNote, R"({"version":1,"readNotes":false})", 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    // The folder has just been emptied, so the note case needs a minimal main file for a complete
    // read. No AI file is needed.
    if (c.name != std::string(kMain)) put(kMain, R"({"version":1})");
    for (const std::size_t size : {c.limit, c.limit + 1}) {
      // Trailing spaces keep the JSON valid, which leaves size as the only difference between the
      // two rounds. The 13-byte main body gets 65523 spaces to reach 65536 bytes, and one more for
      // the refused size.
      put(c.name, c.body + std::string(size - c.body.size(), ' '));
      EXPECT_EQ(read_automation_config(dir()).ok(), size == c.limit) << size;
    }
  }
  // The reader alone: a missing file is absent; a folder or a FIFO in its place is a failure.
  auto missing = read_settings_file(dir() / "nothing.json", 10);
  // Absence is a successful result holding an empty optional, which is how a caller can tell it
  // from a failed read.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  fs::create_directories(dir() / "folder.json");
  EXPECT_EQ(read_settings_file(dir() / "folder.json", 10).error(), "TRANSFER_SETTINGS_READ_FAILED");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // reader that waited would hang this test instead of returning the error.
  ASSERT_EQ(::mkfifo((dir() / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(read_settings_file(dir() / "fifo.json", 10).error(), "TRANSFER_SETTINGS_READ_FAILED");
}

}  // namespace
}  // namespace tova::automation::settings_files_test
