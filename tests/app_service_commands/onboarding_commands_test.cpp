// The onboarding commands as the main window calls them: in process through the dispatcher over a
// scratch configuration folder, and through the executable with a scratch home.
#include "app_service_commands/onboarding_commands.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_service_commands/commands.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/runtime.h"
#include "settings/settings.h"
#include "storage/config_dir.h"
#include "support/app_home.h"
#include "support/dispatch.h"
#include "support/scratch.h"

namespace tova::app_service_commands {
namespace {

namespace fs = std::filesystem;
using ::tova::testing::read_file;
using ::tova::testing::ScratchDir;
using ::tova::testing::write_file;

// The inode of a file: an atomic replace gives a new one, so an unchanged inode means not rewritten.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

std::string preferences_json(bool completed, const std::string& roles, bool tips, const std::string& dismissed,
                             int count) {
  return "{\"completed\":" + std::string(completed ? "true" : "false") + ",\"roles\":" + roles +
         ",\"tipsEnabled\":" + (tips ? "true" : "false") + ",\"dismissedTips\":" + dismissed +
         ",\"copyCount\":" + std::to_string(count) + "}";
}

class OnboardingCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_config_dir_override(config());
    register_onboarding_commands(commands_);
    runtime_ = std::make_unique<::tova::Runtime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
  }
  void TearDown() override {
    if (runtime_) runtime_->shutdown();
    dispatcher_.reset();
    runtime_.reset();
    clear_pinned_settings();
    clear_settings_file_cache();
    set_config_dir_override(std::nullopt);
  }

  fs::path config() const { return scratch_.path() / "config"; }
  fs::path record_file() const { return config() / "onboarding.json"; }
  fs::path tips_file() const { return config() / "onboarding-tips.json"; }

  CommandResult call(const std::string& name, const std::string& args = "{}") {
    auto body = json::parse(args);
    if (!body) throw std::runtime_error("bad test JSON: " + args);
    return ::tova::testing::call_and_wait(*dispatcher_, name, std::move(body).value());
  }
  json::Value answer(const std::string& name, const std::string& args = "{}") {
    auto r = call(name, args);
    if (!r) throw std::runtime_error(name + " failed: " + r.error().text());
    return *r;
  }
  std::string error_of(const std::string& name, const std::string& args = "{}") {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok()) << name << " " << args << " answered " << (r ? json::to_compact(*r) : "");
    return r ? std::string() : r.error().text();
  }
  static std::string revision_of(const json::Value& snapshot) { return snapshot.get("revision")->as_string(); }
  static std::string preferences_of(const json::Value& snapshot) { return json::to_compact(*snapshot.get("preferences")); }
  std::string save_args(const std::string& preferences, const std::string& revision) {
    return "{\"preferences\":" + preferences + ",\"revision\":" + json::quoted(revision) + "}";
  }
  // Saves `preferences` over the current state; the answer.
  json::Value save_now(const std::string& preferences) {
    return answer("save_onboarding", save_args(preferences, revision_of(answer("get_onboarding"))));
  }

  ScratchDir scratch_;
  StateRegistry states_;
  CommandRegistry commands_;
  std::unique_ptr<::tova::Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(OnboardingCommandTest, AFreshStateFollowsTheSettingsFlagUntilTheFirstSave) {
  const json::Value fresh = answer("get_onboarding");
  EXPECT_EQ(json::to_compact(fresh),
            R"({"preferences":{"completed":false,"roles":[],"tipsEnabled":true,"dismissedTips":[],"copyCount":0},)"
            R"("revision":")" + revision_of(fresh) + "\"}");
  EXPECT_EQ(revision_of(fresh).size(), 64u);
  EXPECT_FALSE(fs::exists(record_file()));

  AppSettings settings;
  settings.onboarding_pending = false;
  pin_settings(settings);
  const json::Value not_pending = answer("get_onboarding");
  EXPECT_EQ(preferences_of(not_pending), preferences_json(true, "[]", true, "[]", 0));
  EXPECT_NE(revision_of(not_pending), revision_of(fresh));

  const json::Value saved = answer("save_onboarding", save_args(preferences_json(false, "[\"writer\"]", true, "[]", 0),
                                                                revision_of(not_pending)));
  EXPECT_EQ(preferences_of(saved), preferences_json(false, "[\"writer\"]", true, "[]", 0));
  EXPECT_NE(revision_of(saved), revision_of(not_pending));
  // From now on the stored value counts, whatever the flag says.
  clear_pinned_settings();
  EXPECT_EQ(json::to_compact(answer("get_onboarding")), json::to_compact(saved));
  EXPECT_EQ(read_file(record_file()), onboarding_file_text(*json::decode<Preferences>(*saved.get("preferences"))));
  EXPECT_FALSE(fs::exists(tips_file()));
}

TEST_F(OnboardingCommandTest, TheRevisionGuardsEverySave) {
  const std::string first = revision_of(answer("get_onboarding"));
  const json::Value changed =
      answer("save_onboarding", save_args(preferences_json(true, "[\"office\"]", true, "[]", 0), first));
  const std::string stored = read_file(record_file());

  // A second save with the same, now stale, revision changes nothing.
  EXPECT_EQ(error_of("save_onboarding", save_args(preferences_json(true, "[]", false, "[]", 1), first)),
            "onboarding_changed");
  EXPECT_EQ(read_file(record_file()), stored);

  // Saving what is stored keeps the revision, so a second save with it still succeeds.
  const json::Value same = answer("save_onboarding", save_args(preferences_of(changed), revision_of(changed)));
  EXPECT_EQ(revision_of(same), revision_of(changed));
  EXPECT_TRUE(call("save_onboarding", save_args(preferences_of(changed), revision_of(changed))).ok());

  // A count raised in between moves the revision on.
  EXPECT_EQ(preferences_of(answer("note_onboarding_copy")), preferences_json(true, "[\"office\"]", true, "[]", 1));
  EXPECT_EQ(error_of("save_onboarding", save_args(preferences_of(changed), revision_of(changed))),
            "onboarding_changed");

  // copyCount may go back to 0.
  const json::Value reset = save_now(preferences_json(true, "[\"office\"]", true, "[]", 0));
  EXPECT_EQ(preferences_of(reset), preferences_json(true, "[\"office\"]", true, "[]", 0));
}

TEST_F(OnboardingCommandTest, AnInvalidRecordIsRefusedBeforeTheRevisionIsLookedAt) {
  const std::string stale(64, '0');
  const std::vector<std::string> invalid = {
      preferences_json(true, "[]", true, "[]", 4),
      preferences_json(true, "[\"office\",\"office\"]", true, "[]", 0),
      preferences_json(true, "[]", true, "[\"Copy\"]", 0),
  };
  for (const auto& p : invalid) {
    EXPECT_EQ(error_of("save_onboarding", save_args(p, stale)), "onboarding_invalid") << p;
    // Even a damaged file is not read before the refusal.
    write_file(record_file(), "{");
    EXPECT_EQ(error_of("save_onboarding", save_args(p, stale)), "onboarding_invalid") << p;
    fs::remove(record_file());
  }
  EXPECT_FALSE(fs::exists(config() / "onboarding-tips.json"));
}

TEST_F(OnboardingCommandTest, TheArgumentsDecodeAsStrictlyAsTheFile) {
  const std::string revision = revision_of(answer("get_onboarding"));
  const std::string prefix = "invalid args `preferences` for command `save_onboarding`: ";
  struct ArgumentCase {
    const char* name;
    std::string preferences;
    std::string reason;
  };
  const std::vector<ArgumentCase> cases = {
      {"an additional key",
       R"({"completed":true,"roles":[],"tipsEnabled":true,"dismissedTips":[],"copyCount":0,"theme":"dark"})",
       "unknown field `theme`, expected one of `completed`, `roles`, `tipsEnabled`, `dismissedTips`, `copyCount`"},
      {"a missing key", R"({"completed":true,"roles":[],"tipsEnabled":true,"dismissedTips":[]})",
       "missing field `copyCount`"},
      {"a key twice",
       R"({"completed":true,"completed":true,"roles":[],"tipsEnabled":true,"dismissedTips":[],"copyCount":0})",
       "duplicate field `completed`"},
      {"a number for a boolean", R"([1,[],true,[],0])", "invalid type: integer `1`, expected a boolean"},
      {"copyCount 256", R"([true,[],true,[],256])", "invalid value: integer `256`, expected u8"},
      {"a short array", R"([true,[],true,[]])", "invalid length 4, expected struct Preferences with 5 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of("save_onboarding", save_args(c.preferences, revision)), prefix + c.reason) << c.name;
  EXPECT_EQ(error_of("save_onboarding", "{\"preferences\":" + preferences_json(true, "[]", true, "[]", 0) + ",\"revision\":7}"),
            "invalid args `revision` for command `save_onboarding`: invalid type: integer `7`, expected a string");
  EXPECT_EQ(error_of("save_onboarding", "{\"revision\":\"x\"}").rfind("invalid args `preferences`", 0), 0u);
  EXPECT_FALSE(fs::exists(record_file()));

  // The array form of the five values is a record like any other.
  const json::Value saved = answer("save_onboarding", save_args(R"([true,["developer"],false,["devices"],2])", revision));
  EXPECT_EQ(preferences_of(saved), preferences_json(true, "[\"developer\"]", false, "[\"devices\"]", 2));
}

TEST_F(OnboardingCommandTest, LaterTipsGoToTheirOwnFileAndComeBackAfterTheKnownOnes) {
  const json::Value saved = save_now(preferences_json(true, "[]", true, R"(["copy","later_tip","organize"])", 0));
  EXPECT_EQ(preferences_of(saved), preferences_json(true, "[]", true, R"(["copy","organize","later_tip"])", 0));
  EXPECT_EQ(json::to_compact(*json::parse(read_file(record_file()))),
            preferences_json(true, "[]", true, R"(["copy","organize"])", 0));
  EXPECT_EQ(read_file(tips_file()), "{\n  \"shown\": [\n    \"later_tip\"\n  ]\n}");
  EXPECT_EQ(json::to_compact(answer("get_onboarding")), json::to_compact(saved));

  // The same later tips: only onboarding.json is written again.
  const ino_t tips_inode = inode_of(tips_file());
  const ino_t record_inode = inode_of(record_file());
  save_now(preferences_json(true, "[]", true, R"(["later_tip","devices"])", 1));
  EXPECT_EQ(inode_of(tips_file()), tips_inode);
  EXPECT_NE(inode_of(record_file()), record_inode);

  // Without later tips the tips file holds an empty list.
  save_now(preferences_json(true, "[]", true, R"(["devices"])", 1));
  EXPECT_EQ(read_file(tips_file()), "{\n  \"shown\": []\n}");
}

TEST_F(OnboardingCommandTest, CopiesAreCountedToThreeOnlyWhileTheTipCanShow) {
  save_now(preferences_json(true, "[]", true, "[]", 0));
  std::vector<int> counts;
  ino_t before_last = 0;
  for (int i = 0; i < 4; ++i) {
    if (i == 3) before_last = inode_of(record_file());
    counts.push_back(static_cast<int>(answer("note_onboarding_copy").get("preferences")->get("copyCount")->as_uint()));
  }
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 3}));
  EXPECT_EQ(inode_of(record_file()), before_last);  // the fourth wrote nothing

  const std::vector<std::string> not_counting = {
      preferences_json(true, "[]", true, R"(["copy"])", 1),
      preferences_json(true, "[]", false, "[]", 1),
      preferences_json(false, "[]", true, "[]", 1),
  };
  for (const auto& p : not_counting) {
    const json::Value saved = save_now(p);
    const ino_t inode = inode_of(record_file());
    EXPECT_EQ(json::to_compact(answer("note_onboarding_copy")), json::to_compact(saved)) << p;
    EXPECT_EQ(inode_of(record_file()), inode) << p;
  }
}

TEST_F(OnboardingCommandTest, ADamagedFileFailsAllThreeAndIsKept) {
  struct DamageCase {
    const char* file;
    std::string text;
    std::string error;
  };
  const std::vector<DamageCase> cases = {
      {"onboarding.json", "{\"completed\":true,\n\"roles\":[]", "EOF while parsing an object at line 2 column 10"},
      {"onboarding.json", R"([true,[],true,[],0,1])", "invalid length 6, expected fewer elements in array at line 1 column 21"},
      {"onboarding.json", R"([true,[],true,["copy","later"],0])", "onboarding_invalid"},
      {"onboarding-tips.json", R"({"shown":["a"],"shown":[]})", "duplicate field `shown` at line 1 column 22"},
  };
  for (const auto& c : cases) {
    fs::remove_all(config());
    write_file(config() / c.file, c.text);
    EXPECT_EQ(error_of("get_onboarding"), c.error) << c.file;
    EXPECT_EQ(error_of("note_onboarding_copy"), c.error) << c.file;
    // Whatever revision it brings, a save cannot replace the damaged file with its record.
    for (const std::string& revision : {std::string(64, '0'), std::string("")})
      EXPECT_EQ(error_of("save_onboarding", save_args(preferences_json(true, "[]", true, "[]", 0), revision)),
                c.error)
          << c.file;
    EXPECT_EQ(read_file(config() / c.file), c.text) << c.file;
  }
}

// Takes away this thread's right to write where the permission bits forbid it, also for the
// superuser (a file-system user other than 0 drops the file capabilities), and gives it back.
class FileSystemUser {
 public:
  FileSystemUser() : earlier_(::setfsuid(65534)) {}
  ~FileSystemUser() { ::setfsuid(earlier_); }
  FileSystemUser(const FileSystemUser&) = delete;
  FileSystemUser& operator=(const FileSystemUser&) = delete;

 private:
  int earlier_;
};

TEST_F(OnboardingCommandTest, AFailedWriteInAReadOnlyFolderIsReportedAndLosesNothing) {
  const json::Value saved = save_now(preferences_json(true, "[]", true, R"(["organize","later_a"])", 1));
  const std::string stored = read_file(record_file());
  const std::string stored_tips = read_file(tips_file());
  // Readable by anyone, writable by nobody.
  for (const fs::path& p : {scratch_.path(), config()})
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  fs::permissions(config(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  {
    FileSystemUser reader_only;
    for (const std::string& p : {preferences_json(false, "[]", true, R"(["later_a"])", 0),  // onboarding.json only
                                 preferences_json(false, "[]", true, R"(["later_b"])", 0)})  // the tips file first
      EXPECT_EQ(error_of("save_onboarding", save_args(p, revision_of(saved))), "Permission denied (os error 13)") << p;
    EXPECT_EQ(error_of("note_onboarding_copy"), "Permission denied (os error 13)");
    // Reading still works and shows the state saved before.
    EXPECT_EQ(json::to_compact(answer("get_onboarding")), json::to_compact(saved));
  }
  fs::permissions(config(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(read_file(record_file()), stored);
  EXPECT_EQ(read_file(tips_file()), stored_tips);
  EXPECT_EQ(std::distance(fs::directory_iterator(config()), fs::directory_iterator()), 2);
  EXPECT_TRUE(call("save_onboarding", save_args(preferences_json(false, "[]", true, "[]", 0), revision_of(saved))).ok());
}

TEST_F(OnboardingCommandTest, ASettingsFailureIsAnsweredUnchanged) {
  write_file(config() / "settings.json", "{");
  clear_settings_file_cache();
  auto settings = current_settings();
  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(error_of("get_onboarding"), settings.error());
  EXPECT_EQ(error_of("note_onboarding_copy"), settings.error());
  EXPECT_EQ(error_of("save_onboarding", save_args(preferences_json(true, "[]", true, "[]", 0), "")), settings.error());
  EXPECT_FALSE(fs::exists(record_file()));
}

TEST_F(OnboardingCommandTest, APoisonedLockFailsEveryCommand) {
  // The mark cannot be taken back, so the check runs in a child process, started afresh because
  // this one has the dispatcher's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        onboarding_lock().mark_poisoned();
        const std::string poisoned = "poisoned lock: another task failed inside";
        Preferences p;
        p.completed = true;
        const bool all = get_onboarding().error() == poisoned && note_onboarding_copy().error() == poisoned &&
                         save_onboarding(p, "").error() == poisoned;
        std::_Exit(all && !fs::exists(record_file()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// Through the executable

class OnboardingInvokeTest : public ::tova::testing::AppHomeTest {
 protected:
  json::Value ok_answer(const std::string& name, const std::string& args) {
    auto got = invoke(name, args);
    EXPECT_EQ(got.exit_code, 0) << name << ": " << got.err;
    auto value = json::parse(got.out);
    if (!value) throw std::runtime_error(name + " printed " + got.out);
    return *value;
  }
  std::string save_args(const std::string& preferences, const json::Value& snapshot) {
    return "{\"preferences\":" + preferences + ",\"revision\":" + json::to_compact(*snapshot.get("revision")) + "}";
  }
  fs::path record_file() const { return data() / "onboarding.json"; }
};

TEST_F(OnboardingInvokeTest, FirstRunSaveAndStaleRevision) {
  const json::Value fresh = ok_answer("get_onboarding", "{}");
  EXPECT_EQ(json::to_compact(*fresh.get("preferences")), preferences_json(false, "[]", true, "[]", 0));
  const json::Value saved =
      ok_answer("save_onboarding", save_args(preferences_json(true, R"(["research"])", false, "[]", 0), fresh));
  EXPECT_EQ(json::to_compact(*saved.get("preferences")), preferences_json(true, R"(["research"])", false, "[]", 0));
  EXPECT_EQ(json::to_compact(ok_answer("get_onboarding", "{}")), json::to_compact(saved));

  auto stale = invoke("save_onboarding", save_args(preferences_json(true, "[]", true, "[]", 0), fresh));
  EXPECT_EQ(stale.exit_code, 1);
  EXPECT_EQ(stale.err, "onboarding_changed\n");
  EXPECT_EQ(read_file(record_file()),
            onboarding_file_text(*json::decode<Preferences>(*saved.get("preferences"))));
  // The onboarding commands' refusals are not written to the application error log.
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(OnboardingInvokeTest, CopyCountingAcrossRuns) {
  const json::Value fresh = ok_answer("get_onboarding", "{}");
  ok_answer("save_onboarding", save_args(preferences_json(true, "[]", true, "[]", 0), fresh));
  std::vector<std::uint64_t> counts;
  for (int i = 0; i < 4; ++i)
    counts.push_back(ok_answer("note_onboarding_copy", "{}").get("preferences")->get("copyCount")->as_uint());
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 2, 3, 3}));
}

TEST_F(OnboardingInvokeTest, ADamagedFileFailsAllThreeWithTheReadersMessage) {
  const std::string damaged = "{\"completed\":true,\"roles\":[],\"tipsEnabled\":true,\"dismissedTips\":[],\"copyCount\":0,\n\"extra\":1}";
  write_file(record_file(), damaged);
  const std::string message =
      "unknown field `extra`, expected one of `completed`, `roles`, `tipsEnabled`, `dismissedTips`, `copyCount` at "
      "line 2 column 7\n";
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"get_onboarding", "{}"},
           {"note_onboarding_copy", "{}"},
           {"save_onboarding", "{\"preferences\":" + preferences_json(true, "[]", true, "[]", 0) +
                                   ",\"revision\":\"" + std::string(64, 'a') + "\"}"}}) {
    auto got = invoke(name, args);
    EXPECT_EQ(got.exit_code, 1) << name;
    EXPECT_EQ(got.err, message) << name;
  }
  EXPECT_EQ(read_file(record_file()), damaged);
}

}  // namespace
}  // namespace tova::app_service_commands
