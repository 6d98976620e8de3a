// The model check over a scratch installation whose worker is the misbehaving one: the order of
// its refusals, the memo of the last verification, a file replaced behind it, and which failures
// stop the worker.
#include "privacy_model/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/events.h"
#include "privacy_model/client/client_internal.h"
#include "privacy_model/client/fake_worker_rig.h"
#include "privacy_model/status.h"
#include "support/scoped_env.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
namespace pm = privacy_model;
namespace fw = fake_worker;

// The same value goes into the release and the pins file; the two must match for the check to find
// the folder.
const std::string kCheckRevision = "0123456789abcdef0123456789abcdef01234567";

// The names of the events emitted while it lives.
class EventNames {
 public:
  EventNames() {
    // The listener captures this, so the destructor has to remove it before the members go. The
    // mutex covers events emitted from another thread.
    id_ = events().add_listener([this](std::string_view name, const json::Value&, std::string_view) {
      std::lock_guard lock(mutex_);
      names_.emplace_back(name);
    });
  }
  ~EventNames() { events().remove_listener(id_); }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  int id_ = 0;
  std::mutex mutex_;
  std::vector<std::string> names_;
};

// <scratch>/app/tovaline (the misbehaving worker) with its pins and runtime library, and the model
// installed for those pins in a scratch cache.
class ModelCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { install(); }
  void TearDown() override {
    // The worker, its limits and the download flag belong to the process, not to the fixture, and
    // would carry over into the next test.
    pm::stop_privacy_worker();
    pm::client_internal::set_client_limits({});
    pm::MODEL_DOWNLOAD_RUNNING.store(false);
  }

  // A fresh installation, the worker stopped and the memo empty; a table's rows each start here.
  void install() {
    // The worker and the memo live in the process, so deleting the folders would not reset them; a
    // worker left running could answer for the former installation.
    pm::stop_privacy_worker();
    fs::remove_all(scratch_.path() / "app");
    fs::remove_all(scratch_.path() / "cache");
    stages_.clear();
    release_ = {};
    pm::client_internal::set_client_limits({std::chrono::seconds(10), std::chrono::seconds(10), std::chrono::seconds(120)});
    {
      auto memo = pm::lock_verified_install_memo();
      *memo.guard = std::nullopt;
    }
    app_ = scratch_.path() / "app";
    fs::create_directories(app_ / "resources");
    fs::create_directories(app_ / "lib");
    executable_ = app_ / "tovaline";
    fs::copy_file(fw::kProgram, executable_);
    fs::permissions(executable_, fs::perms(0755));
    // A real shared library under the runtime's name. A file of plain bytes does not pass, as the
    // "runtime library of no use" row shows.
    fs::copy_file("/lib/x86_64-linux-gnu/libc.so.6", runtime());

    release_.revision = kCheckRevision;
    release_.hub = "https://hub.example.org";
    release_.mirror = "https://mirror.example.org";
    release_.publisher = "Morwenda";
    // In the order of kModelFileNames: graph, weights, tokenizer. Sizes and digests are taken from
    // these strings, so the installation verifies until a test changes it.
    const std::vector<std::string> contents = {"graph", std::string(200'000, 'w'), R"({"model":{}})"};
    for (std::size_t i = 0; i < pm::kModelFileCount; ++i) {
      release_.files.push_back({std::string(pm::kModelFileNames[i]), contents[i].size(), sha256_hex_of(contents[i])});
    }
    // The check reads its pins from this file beside the executable, while the fixture uses
    // release_; both have to describe the same release.
    std::string files;
    for (const auto& f : release_.files) {
      files += std::string(files.empty() ? "" : ",") + R"({"name":")" + f.name + R"(","size":)" +
               std::to_string(f.size) + R"(,"sha256":")" + f.sha256 + R"("})";
    }
    write_file(app_ / "resources" / "privacy-model.json",
               R"({"revision":")" + kCheckRevision + R"(","files":[)" + files +
                   R"(],"hub":"https://hub.example.org","mirror":"https://mirror.example.org","publisher":"Morwenda"})");

    // Depends on XDG_CACHE_HOME, which the fixture's cache_ member has already pointed into the
    // scratch folder.
    folder_ = *pm::privacy_model_cache_dir(release_);
    ASSERT_TRUE(pm::create_model_folder(folder_));
    for (std::size_t i = 0; i < pm::kModelFileCount; ++i) write_file(folder_ / release_.files[i].name, contents[i]);
    // Without this record the check answers privacy_model_not_ready, however complete the files
    // are.
    ASSERT_TRUE(pm::write_installation_record(folder_, release_));
    settings_.model_enabled = true;
  }

  fs::path runtime() const { return app_ / "lib" / "libonnxruntime.so.1"; }
  // The worker leaves a record of its starts and requests in the model folder, so an empty list
  // means that none was started.
  std::vector<fw::Run> runs() const { return fw::read_runs(folder_); }

  Result<pm::ModelCheckResult> check(std::string_view text, const pm::CancelFlag* cancel = nullptr,
                                     std::function<void()> before_verification = {}) {
    // The hook runs just before the files are verified, and not at all when the memo already
    // vouches for them. Stages add up over several checks until install clears them.
    pm::check_internal::CheckSources sources{executable_, std::move(before_verification)};
    return pm::check_internal::run_privacy_model_check(
        settings_, text, cancel, [this](int stage) { stages_.push_back(stage); }, sources);
  }
  std::string error_of(const Result<pm::ModelCheckResult>& r) const { return r ? "(success)" : r.error(); }

  // A file of the installation given other content of the same size.
  void replace_same_size(const std::string& name) {
    const fs::path path = folder_ / name;
    const auto size = fs::file_size(path);
    // Removed first so that the new content is a new file with another identity. The size stays
    // equal, which leaves the digest as the only thing that can tell them apart.
    fs::remove(path);
    write_file(path, std::string(size, 'Z'));
  }

  pm::VerifiedInstall identities_now() const {
    pm::VerifiedInstall now;
    for (std::size_t i = 0; i < pm::kModelFileCount; ++i) now[i] = *pm::read_file_identity(folder_ / release_.files[i].name);
    // The runtime library takes the slot after the model files; this order must match the memo's,
    // as the two are compared whole.
    now[pm::kModelFileCount] = *pm::read_file_identity(runtime());
    return now;
  }

  ScratchDir scratch_;
  // This and cache_ read scratch_ while they are constructed, so scratch_ has to stay declared
  // above them.
  ScopedEnvVar home_{"HOME", scratch_.path().string()};
  ScopedEnvVar cache_{"XDG_CACHE_HOME", (scratch_.path() / "cache").string()};
  fs::path app_;
  fs::path executable_;
  fs::path folder_;
  pm::PrivacyModelRelease release_;
  PrivacyManagementSettings settings_;
  std::vector<int> stages_;
};

TEST_F(ModelCheckTest, RequestAndSettingsAreRefusedInOrderBeforeAnyProgress) {
  struct Case {
    std::string label;
    std::string provider;
    bool enabled;
    std::string text;
    bool cancelled;
    std::string code;
  };
  // One character over the limit; 131,072 is still accepted at the end of the test.
  const std::string too_long(131'073, 'a');
  const std::vector<Case> cases = {
      {"cancel first", "other", false, "", true, "privacy_model_cancelled"},
      {"provider before text", "morwenda_guard ", false, too_long, false, "privacy_model_invalid_provider"},
      {"provider case", "Morwenda_guard", true, "text", false, "privacy_model_invalid_provider"},
      {"length before blankness", "morwenda_guard", false, std::string(131'073, ' '), false,
       "privacy_model_input_too_large"},
      {"blank before disabled", "morwenda_guard", false, " \n \n", false, "privacy_model_no_text"},
      {"disabled", "morwenda_guard", false, "text", false, "privacy_model_disabled"},
  };
  // Several rows carry more than one fault, and the code expected tells which is looked at first:
  // 131,073 spaces are both too long and blank, and the length wins. The provider is compared
  // exactly, without trimming or folding case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    settings_.model_provider = c.provider;
    settings_.model_enabled = c.enabled;
    pm::CancelFlag flag{c.cancelled};
    EXPECT_EQ(error_of(check(c.text, c.cancelled ? &flag : nullptr)), c.code);
    EXPECT_TRUE(stages_.empty());
  }
  EXPECT_TRUE(runs().empty());

  settings_.model_provider = "morwenda_guard";
  settings_.model_enabled = true;
  auto longest = check(std::string(131'072, 'a'));
  ASSERT_TRUE(longest) << longest.error();
  // Stage 0 comes before the installation is examined, stage 1 once the text goes to the worker;
  // the failures in the tests below stop at 0.
  EXPECT_EQ(stages_, (std::vector<int>{0, 1}));
}

TEST_F(ModelCheckTest, FirstCheckVerifiesAndTheNextOnesTrustTheMemo) {
  std::vector<std::string> verified;
  const auto note = [&] { verified.push_back("verify"); };
  ASSERT_TRUE(check("one", nullptr, note));
  {
    // The braces release the memo's lock before the next check, which needs the memo itself.
    auto memo = pm::lock_verified_install_memo();
    ASSERT_TRUE(*memo.guard);
    EXPECT_EQ(**memo.guard, identities_now());
  }
  ASSERT_TRUE(check("two", nullptr, note));
  EXPECT_EQ(verified, std::vector<std::string>{"verify"});
  const auto started = runs();
  // One start with two requests: the second check used the worker already running.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].args.at(0), "--tovaline-morwenda-worker");
  EXPECT_EQ(started[0].args.at(1), (folder_ / "model_int8.onnx").string());
  EXPECT_EQ(started[0].args.at(2), runtime().string());
  EXPECT_EQ(started[0].requests.size(), 2u);
  EXPECT_TRUE(started[0].requests[1].starts_with(R"({"id":2,)"));

  // Files the memo vouches for are not hashed again: content that would fail its digest passes.
  replace_same_size("model_int8.onnx_data");
  {
    // The memo is given the new file's identity, as if it had been verified. Without this the
    // check would see a changed file, hash it and fail.
    auto memo = pm::lock_verified_install_memo();
    *memo.guard = identities_now();
  }
  EXPECT_TRUE(check("three", nullptr, note));
  EXPECT_EQ(verified.size(), 1u);
}

TEST_F(ModelCheckTest, SameSizeReplacementFailsVerificationAndIsStoredAsTheStatusOnly) {
  struct Case {
    std::string label;
    bool with_flag;
    bool worker_kept;
  };
  const std::vector<Case> cases = {{"scan or test", false, false}, {"batch", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    install();
    // Never set: passing a flag at all is what makes this a batch check, and no flag makes it a
    // scan or test.
    pm::CancelFlag unset{false};
    const pm::CancelFlag* flag = c.with_flag ? &unset : nullptr;
    ASSERT_TRUE(check("one", flag));
    const pid_t pid = runs().at(0).pid;
    // Gives the failing check a "ready" status to replace. The listener is added only later, so
    // this call cannot show up among its events.
    pm::publish_model_status(nullptr, pm::build_model_status(release_.total_size(), pm::kPhaseReady,
                                                             release_.total_size(), std::nullopt, true, std::nullopt));
    replace_same_size("tokenizer.json");
    const std::uint64_t generation = pm::current_worker_generation();
    EventNames emitted;
    EXPECT_EQ(error_of(check("two", flag)), "verification_failed");
    EXPECT_TRUE(emitted.names().empty());
    auto stored = pm::LAST_MODEL_STATUS.load();
    // The error is stored for the next reader of the status, although no event announced it.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, pm::build_model_status(release_.total_size(), pm::kPhaseError, 0, pm::kVerificationFailed,
                                               true, std::nullopt));
    // A batch leaves the worker alive; a scan or test stops it and waits until the process is
    // gone.
    EXPECT_EQ(c.worker_kept, fw::running(pid));
    if (!c.worker_kept) EXPECT_TRUE(fw::reaped(pid));
    // Stopping the worker after a failure does not move the generation, which other checks use to
    // notice a requested stop.
    EXPECT_EQ(pm::current_worker_generation(), generation);
    // Nothing installed was touched.
    EXPECT_EQ(fs::file_size(folder_ / "tokenizer.json"), release_.files[2].size);
    EXPECT_TRUE(pm::is_privacy_model_installed(folder_, release_));
  }
}

TEST_F(ModelCheckTest, WhileADownloadRunsTheScanStopsTheWorkerAndTheBatchLeavesIt) {
  pm::CancelFlag unset{false};
  ASSERT_TRUE(check("one", &unset));
  const pid_t pid = runs().at(0).pid;
  pm::MODEL_DOWNLOAD_RUNNING.store(true);
  // Both kinds of check are refused with the same code; only what happens to the worker differs.
  EXPECT_EQ(error_of(check("batch", &unset)), "privacy_model_not_ready");
  EXPECT_TRUE(fw::running(pid));
  EXPECT_EQ(error_of(check("scan")), "privacy_model_not_ready");
  EXPECT_TRUE(fw::reaped(pid));
  // The first check reached stage 1; the two refused ones stopped at stage 0.
  EXPECT_EQ(stages_, (std::vector<int>{0, 1, 0, 0}));
}

TEST_F(ModelCheckTest, AFailedScanLeavesAWorkerInUseAndItsCheckAlone) {
  // The first request is answered at once and the second after a delay, which keeps the worker
  // busy while the scan fails.
  fw::write_script(folder_, {"ready", "echo", "sleep=300 echo"});
  ASSERT_TRUE(check("warm"));
  pm::CancelFlag unset{false};
  // Runs on another thread and borrows unset, which stays alive because busy.get() is called
  // before the test ends.
  auto busy = std::async(std::launch::async, [&] {
    pm::check_internal::CheckSources sources{executable_, {}};
    return pm::check_internal::run_privacy_model_check(settings_, "busy", &unset, nullptr, sources);
  });
  // The second request must have reached the worker first, or the scan would fail while nothing
  // was in use.
  ASSERT_TRUE(fw::wait_for_requests(folder_, 2));
  // A scan whose preparation fails (no pins beside this executable) while the batch's request runs.
  pm::check_internal::CheckSources elsewhere{scratch_.path() / "nowhere" / "tovaline", {}};
  auto failed = pm::check_internal::run_privacy_model_check(settings_, "scan", nullptr, nullptr, elsewhere);
  EXPECT_EQ(error_of(failed), "privacy_model_not_ready");
  auto answered = busy.get();
  EXPECT_TRUE(answered) << error_of(answered);
  // Unlike the idle worker in the download test, this one survives a failed scan, because a
  // request was running on it.
  EXPECT_TRUE(fw::running(runs().at(0).pid));
}

TEST_F(ModelCheckTest, InstallationFaultsGiveTheirCodes) {
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no installation record", [&] { fs::remove(folder_ / "installation.json"); }, "privacy_model_not_ready"},
      {"a file of another size", [&] { write_file(folder_ / "model_int8.onnx", "graph!"); }, "privacy_model_not_ready"},
      {"no pins", [&] { fs::remove(app_ / "resources" / "privacy-model.json"); }, "privacy_model_not_ready"},
      {"no runtime library", [&] { fs::remove(runtime()); }, "runtime_missing"},
      {"runtime library of no use", [&] { write_file(runtime(), std::string(4096, 'x')); }, "runtime_failed"},
      {"executable not executable", [&] { fs::permissions(executable_, fs::perms(0644)); }, "runtime_failed"},
      {"a model file replaced", [&] { replace_same_size("model_int8.onnx"); }, "verification_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Reinstalled for each row, so arrange damages one thing in an otherwise good installation.
    // "graph!" is 6 bytes where the pins say 5, so the size alone gives it away.
    install();
    c.arrange();
    EXPECT_EQ(error_of(check("text")), c.code);
    EXPECT_EQ(stages_, std::vector<int>{0});
    EXPECT_TRUE(runs().empty());
  }
  // The running executable could not be determined.
  auto no_executable = pm::check_internal::run_privacy_model_check(settings_, "text", nullptr, nullptr, {});
  // An empty executable path has no folder in which to look for the library, so it counts as
  // missing and not as failed.
  EXPECT_EQ(error_of(no_executable), "runtime_missing");
}

TEST_F(ModelCheckTest, CancelDuringVerificationAndAStopWhilePreparing) {
  pm::CancelFlag flag{false};
  // The flag is raised after the early cancel check has passed, so verification has to look at it
  // again.
  EXPECT_EQ(error_of(check("text", &flag, [&] { flag.store(true); })), "privacy_model_cancelled");
  EXPECT_TRUE(runs().empty());
  {
    auto memo = pm::lock_verified_install_memo();
    // A verification that was cut short must not fill the memo, or the next check would trust
    // files never fully hashed.
    EXPECT_FALSE(*memo.guard);
  }
  // Without a flag the stop reaches the check through the generation it read first.
  EXPECT_EQ(error_of(check("text", nullptr, [] { pm::stop_privacy_worker(); })), "privacy_model_cancelled");
  EXPECT_TRUE(runs().empty());
}

}  // namespace
}  // namespace tova::testing
