// The model check against the real worker: a scratch copy of the executable with the generated model
// installed in a scratch cache, so the whole road (settings, verification, launch, protocol,
// inference) runs as in the application.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "privacy_model/check.h"
#include "privacy_model/client/worker_client.h"
#include "privacy_model/files.h"
#include "privacy_model/status.h"
#include "settings/settings.h"
#include "support/privacy_test_model.h"
#include "support/scoped_env.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
namespace pm = privacy_model;

// The pids of this process's children that run the privacy worker (read from /proc).
std::vector<pid_t> real_worker_children() {
  // Goes through the numbered folders of /proc and keeps those whose parent is this process and
  // whose arguments hold the worker flag. A process that ends during the scan makes its files
  // unreadable and is passed over.
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process folders have purely numeric names; this drops entries such as "self" and "meminfo"
    // and keeps std::stol below from throwing.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name in stat stands in parentheses and may itself contain spaces or ')', so the
    // fields are read after the last one: "12 (a) b) S 7" gives state "S" and parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // A zombie has already ended and merely waits to be reaped, so an empty result here does not
    // prove that the worker was reaped.
    if (parent != getpid() || state == "Z") continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // Arguments in cmdline end with a NUL byte; searching for it too means a longer argument that
    // merely begins with the flag does not match.
    if (args.find(std::string("--tovaline-morwenda-worker") + '\0') != std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// The one worker child; fails the test when there is not exactly one.
std::optional<pid_t> the_real_worker() {
  // ASSERT_EQ cannot be used in a function that returns a value, so the failure is recorded here
  // and the empty optional lets the caller stop with ASSERT_TRUE.
  const auto pids = real_worker_children();
  EXPECT_EQ(pids.size(), 1u);
  if (pids.size() != 1) return std::nullopt;
  return pids[0];
}

// The generated model and the executable are made once for the suite and only read afterwards. A
// test gets its own cache folder with copies, so it may overwrite or delete model files without
// harming the next one.
class RealWorkerCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = new Suite;
    suite_->model = write_privacy_test_model(suite_->scratch.path() / "generated");
    suite_->install = install_privacy_test_executable(suite_->scratch.path() / "app", suite_->model);
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    // The worker belongs to the process, not to the fixture: one left running would be counted by
    // real_worker_children().
    pm::stop_privacy_worker();
    {
      // The memo also outlives a test, so it is emptied to make this test verify its own folder.
      // The braces end the guard's life before the setup goes on.
      auto memo = pm::lock_verified_install_memo();
      *memo.guard = std::nullopt;
    }
    folder_ = privacy_test_model_folder(cache_root());
    fs::create_directories(folder_);
    for (const auto& file : suite_->model.files) {
      fs::copy_file(suite_->model.folder / file.name, folder_ / file.name, fs::copy_options::overwrite_existing);
    }
    // Comes after the copies, once the files it vouches for are in place.
    mark_privacy_test_model_installed(folder_);
    settings_.model_enabled = true;
  }
  void TearDown() override {
    pm::stop_privacy_worker();
    // Takes away the stop hook that the reuse test installs, so it does not reach into later
    // tests.
    set_settings_hooks({});
  }

  fs::path cache_root() const { return scratch_.path() / "cache"; }

  // Runs with the fixture's settings_ and scratch cache, so a test steers the outcome by changing
  // settings_ or the files in folder_ before the call.
  Result<pm::ModelCheckResult> check(std::string_view text, std::optional<fs::path> executable = std::nullopt) {
    pm::check_internal::CheckSources sources{executable ? *executable : suite_->install.executable, {}};
    return pm::check_internal::run_privacy_model_check(settings_, text, nullptr, [](int) {}, sources);
  }
  static std::string error_of(const Result<pm::ModelCheckResult>& r) { return r ? "(success)" : r.error(); }

  struct Suite {
    ScratchDir scratch;
    PrivacyTestModel model;
    PrivacyTestInstall install;
  };
  static inline Suite* suite_ = nullptr;

  // Members are built in this order and destroyed in reverse. home_ and cache_ take their values
  // from scratch_, so it must stay declared before them.
  ScratchDir scratch_;
  ScopedEnvVar home_{"HOME", scratch_.path().string()};
  ScopedEnvVar cache_{"XDG_CACHE_HOME", cache_root().string()};
  fs::path folder_;
  PrivacyManagementSettings settings_;
};

TEST_F(RealWorkerCheckTest, FindsTheCategoriesAndSpansOfAnEmailAUrlAndAPerson) {
  //                       0123456789012345678901234567890123456789012345678901234567
  const std::string text = "hello alice@example.com and https://example.com Alice Smith";
  auto result = check(text);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->categories, (std::vector<std::string>{"private_email", "private_person", "url"}));  // sorted by bytes
  // Spans are byte offsets with the end excluded: the address starts after "hello " at 6 and is 17
  // bytes long, so it ends at 23; " and " takes 5 more, so the URL starts at 28.
  const std::vector<pm::PrivacySpan> expected = {
      {6, 23, "private_email"}, {28, 47, "url"}, {48, 59, "private_person"}};
  EXPECT_EQ(result->spans, expected);
  for (const auto& span : result->spans) {
    SCOPED_TRACE(span.category);
    ASSERT_LE(span.end, text.size());
  }
  EXPECT_EQ(text.substr(48, 11), "Alice Smith");

  // A text with nothing private finds nothing, from the same worker.
  auto plain = check("hello world and hello");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(plain->categories.empty());
  EXPECT_TRUE(plain->spans.empty());
}

TEST_F(RealWorkerCheckTest, TheNextCheckReusesTheWorkerUntilASettingsChangeOrAStop) {
  // The settings in force are these (the cache is the process's; an earlier test may have left others).
  set_settings_hooks({.stop_privacy_worker = [] { pm::stop_privacy_worker(); }});
  AppSettings saved;
  saved.privacy_management = settings_;
  // Done before the first check: if this save counts as a change and stops the worker, there is
  // none yet to lose.
  update_settings_cache(saved);

  ASSERT_TRUE(check("alice@example.com"));
  const auto first = the_real_worker();
  ASSERT_TRUE(first);
  auto again = check("hunter2 and hello");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->categories, std::vector<std::string>{"secret"});
  EXPECT_EQ(the_real_worker(), first);

  // Saving other privacy settings ends the worker; the next check starts a fresh one.
  update_settings_cache(saved);
  EXPECT_EQ(the_real_worker(), first);  // the same settings again stop nothing
  // Flips to whichever value is not in force, so the save is a real change whatever the default
  // is.
  saved.privacy_management.display_mode = saved.privacy_management.display_mode == "full" ? "masked" : "full";
  update_settings_cache(saved);
  EXPECT_TRUE(real_worker_children().empty());
  ASSERT_TRUE(check("alice@example.com"));
  const auto second = the_real_worker();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);

  // An explicit stop, likewise.
  pm::stop_privacy_worker();
  EXPECT_TRUE(real_worker_children().empty());
  auto third_result = check("https://example.com");
  ASSERT_TRUE(third_result) << third_result.error();
  EXPECT_EQ(third_result->categories, std::vector<std::string>{"url"});
  const auto third = the_real_worker();
  ASSERT_TRUE(third);
  EXPECT_NE(third, second);
}

TEST_F(RealWorkerCheckTest, AModelFileReplacedByOneOfTheSameSizeFailsVerification) {
  ASSERT_TRUE(check("alice@example.com"));
  ASSERT_TRUE(the_real_worker());
  const fs::path weights = folder_ / "model_int8.onnx_data";
  const auto size = fs::file_size(weights);
  // Removing the file first gives the new bytes a new inode, so a worker that still has the old
  // weights open or mapped does not see them change underneath it.
  fs::remove(weights);
  {
    std::ofstream out(weights, std::ios::binary);
    out << std::string(size, '\x01');
  }
  EXPECT_EQ(error_of(check("alice@example.com")), "verification_failed");
  auto stored = pm::LAST_MODEL_STATUS.load();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->phase, "error");
  EXPECT_EQ((*stored)->error, std::optional<std::string>("verification_failed"));
  // The worker that ran on the old weights is gone, and none answers on the new ones.
  EXPECT_TRUE(real_worker_children().empty());
  // Asked again, the check still refuses, so the first failure was not remembered as a finished
  // verification.
  EXPECT_EQ(error_of(check("alice@example.com")), "verification_failed");
  EXPECT_TRUE(real_worker_children().empty());
  // The size is still the same, so the refusal came from the contents.
  EXPECT_EQ(fs::file_size(weights), size);
}

TEST_F(RealWorkerCheckTest, DisabledAndNotInstalledStartNoWorker) {
  struct Case {
    std::string label;
    bool enabled;
    bool record;
    std::string code;
  };
  // The order matters: the second case deletes the installation record from folder_ and nothing
  // puts it back, while the first needs it present.
  const std::vector<Case> cases = {
      {"switched off", false, true, "privacy_model_disabled"},
      {"no installation record", true, false, "privacy_model_not_ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    settings_.model_enabled = c.enabled;
    if (!c.record) {
      for (const auto& entry : fs::directory_iterator(folder_)) {
        const std::string name = entry.path().filename().string();
        // The model files stay, so the refusal can be put down to the missing record and not to a
        // missing model.
        if (name != "model_int8.onnx" && name != "model_int8.onnx_data" && name != "tokenizer.json") {
          fs::remove(entry.path());
        }
      }
    }
    EXPECT_EQ(error_of(check("alice@example.com")), c.code);
    EXPECT_TRUE(real_worker_children().empty());
  }
  // No model folder at all.
  fs::remove_all(cache_root());
  // model_enabled is still true from the last case, which is why the answer is "not ready" and not
  // "disabled".
  EXPECT_EQ(error_of(check("alice@example.com")), "privacy_model_not_ready");
  EXPECT_TRUE(real_worker_children().empty());
}

}  // namespace
}  // namespace tova::testing
