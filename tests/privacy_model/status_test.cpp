// The privacy model's status: its JSON form, the slot and its broadcast, bytes on disk, the
// snapshot through a download and after it, and the readiness test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/events.h"
#include "core/json.h"
#include "privacy_model/status.h"
#include "support/scoped_env.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
namespace pm = privacy_model;

const std::string kStatusRevision = "0123456789abcdef0123456789abcdef01234567";

// Marks a download as running for a scope.
class DownloadRunning {
 public:
  DownloadRunning() { pm::MODEL_DOWNLOAD_RUNNING.store(true); }
  ~DownloadRunning() { pm::MODEL_DOWNLOAD_RUNNING.store(false); }
};

// Every "privacy-model-status" event emitted while it lives, as compact JSON.
class StatusEvents {
 public:
  StatusEvents() {
    id_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view target) {
      if (name != pm::kPrivacyModelStatusEvent) return;
      std::lock_guard lock(mutex_);
      seen_.push_back(json::to_compact(payload));
      targets_.emplace_back(target);
    });
  }
  ~StatusEvents() { events().remove_listener(id_); }
  std::vector<std::string> payloads() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  int id_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  std::vector<std::string> targets_;
};

pm::PrivacyModelStatus status_of(std::string phase, bool runtime, std::uint64_t downloaded, std::uint64_t total,
                                 std::optional<std::string> error, std::optional<std::string> source) {
  return pm::PrivacyModelStatus{"morwenda_guard", std::move(phase), runtime, downloaded, total, std::move(error),
                                std::move(source)};
}

TEST(PrivacyModelStatusRecordTest, WritesAllSevenKeysInOrderWithNulls) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    pm::PrivacyModelStatus status;
    std::string json;
  };
  const std::vector<Case> cases = {
      {status_of("not_installed", true, 0, 0, std::nullopt, std::nullopt),
       R"({"provider":"morwenda_guard","phase":"not_installed","runtime_available":true,"downloaded_bytes":0,)"
       R"("total_bytes":0,"error":null,"download_source":null})"},
      {status_of("downloading", true, 1024, max, std::nullopt, "hf_mirror"),
       R"({"provider":"morwenda_guard","phase":"downloading","runtime_available":true,"downloaded_bytes":1024,)"
       R"("total_bytes":18446744073709551615,"error":null,"download_source":"hf_mirror"})"},
      {status_of("error", false, max, max, "runtime_missing", std::nullopt),
       R"({"provider":"morwenda_guard","phase":"error","runtime_available":false,)"
       R"("downloaded_bytes":18446744073709551615,"total_bytes":18446744073709551615,)"
       R"("error":"runtime_missing","download_source":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::encode_text(c.status), c.json);
    auto back = json::decode_text<pm::PrivacyModelStatus>(c.json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.status);
  }
  // Read back strictly: each key is required, no other key is taken.
  const std::string whole = cases[0].json;
  EXPECT_FALSE(json::decode_text<pm::PrivacyModelStatus>(R"({"provider":"morwenda_guard","phase":"ready"})"));
  EXPECT_FALSE(
      json::decode_text<pm::PrivacyModelStatus>(whole.substr(0, whole.size() - 1) + R"(,"downloadedBytes":1})"));
}

TEST(BuildModelStatusTest, FillsTheProviderAndTotalAndHoldsBytesToTheTotal) {
  struct Case {
    std::uint64_t total;
    std::uint64_t given;
    std::uint64_t kept;
  };
  for (const Case& c : std::vector<Case>{{100, 0, 0}, {100, 99, 99}, {100, 100, 100}, {100, 101, 100}, {0, 5, 0}}) {
    const auto status = pm::build_model_status(c.total, "downloading", c.given, std::nullopt, true, "huggingface");
    EXPECT_EQ(status, status_of("downloading", true, c.kept, c.total, std::nullopt, "huggingface")) << c.given;
  }
  EXPECT_EQ(pm::build_model_status(7, "error", 3, "download_failed", true, std::nullopt),
            status_of("error", true, 3, 7, "download_failed", std::nullopt));
}

TEST(BuildModelStatusTest, OnlyRuntimeFailuresMakeTheRuntimeUnavailable) {
  for (const char* code : {"runtime_failed", "unsupported_platform", "runtime_missing"})
    EXPECT_FALSE(pm::runtime_available_after_failure(code)) << code;
  for (const char* code : {"download_failed", "verification_failed", "storage_unavailable", "runtime_failed ", ""})
    EXPECT_TRUE(pm::runtime_available_after_failure(code)) << code;
}

TEST(ModelCancelErrorTest, OnlyASetFlagCancels) {
  pm::CancelFlag flag{false};
  EXPECT_EQ(pm::model_cancel_error(nullptr), std::nullopt);
  EXPECT_EQ(pm::model_cancel_error(&flag), std::nullopt);
  flag.store(true);
  EXPECT_EQ(pm::model_cancel_error(&flag), std::optional<std::string>("privacy_model_cancelled"));
}

TEST(PublishModelStatusTest, StoresEveryPublicationAndBroadcastsOnlyWithAnApplication) {
  StatusEvents seen;
  const auto downloading = status_of("downloading", true, 10, 30, std::nullopt, "huggingface");
  const auto verifying = status_of("verifying", true, 30, 30, std::nullopt, "huggingface");
  const auto failed = status_of("error", true, 0, 30, "verification_failed", std::nullopt);

  pm::publish_model_status(&events(), downloading);
  EXPECT_EQ(pm::LAST_MODEL_STATUS.load().value(), downloading);
  // No throttling: the same status published again is one more event.
  pm::publish_model_status(&events(), downloading);
  pm::publish_model_status(&events(), verifying);
  EXPECT_EQ(pm::LAST_MODEL_STATUS.load().value(), verifying);
  // Without an application the status is stored only.
  pm::publish_model_status(nullptr, failed);
  EXPECT_EQ(pm::LAST_MODEL_STATUS.load().value(), failed);

  const std::string downloading_json = json::encode_text(downloading);
  EXPECT_EQ(seen.payloads(),
            (std::vector<std::string>{downloading_json, downloading_json, json::encode_text(verifying)}));
  // Broadcast to every window, not aimed at one.
  EXPECT_EQ(seen.targets(), (std::vector<std::string>{"", "", ""}));
}

TEST(ModelStatusSlotTest, EmptyUntilStoredAndUnreadableOncePoisoned) {
  pm::ModelStatusSlot slot;
  EXPECT_EQ(slot.load().value(), std::nullopt);
  const auto ready = status_of("ready", true, 30, 30, std::nullopt, std::nullopt);
  slot.store(ready);
  EXPECT_EQ(slot.load().value(), ready);
  pm::poison_model_status_slot(slot);
  EXPECT_EQ(slot.load().error(), "storage_unavailable");
  // Storing still goes through a poisoned lock, and never fails.
  slot.store(ready);
  EXPECT_EQ(slot.load().error(), "storage_unavailable");
}

// An executable folder holding the pins and (unless removed) the runtime library, and a cache root
// whose model folder the pins name.
class StatusFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = scratch_.path() / "app" / "tovaline";
    runtime_ = scratch_.path() / "app" / "lib" / "libonnxruntime.so.1";
    write_file(runtime_, "library");
    cache_env_.emplace("XDG_CACHE_HOME", (scratch_.path() / "cache").string());
    folder_ = scratch_.path() / "cache" / "Tovaline" / "morwenda-guard" / kStatusRevision;

    release_.revision = kStatusRevision;
    for (std::size_t i = 0; i < pm::kModelFileCount; ++i) {
      const std::string name(pm::kModelFileNames[i]);
      contents_.push_back(std::string(100 * (i + 1), static_cast<char>('a' + i)));
      release_.files.push_back({name, contents_[i].size(), sha256_hex_of(contents_[i])});
    }
    release_.hub = "https://hub.example.org";
    release_.mirror = "https://mirror.example.org";
    release_.publisher = "Morwenda";
    write_file(pm::privacy_model_release_path(exe_.parent_path()), json::encode_text(release_));
    fs::create_directories(folder_);
  }

  std::uint64_t total() const { return 600; }

  void install() {
    for (std::size_t i = 0; i < pm::kModelFileCount; ++i) write_file(folder_ / release_.files[i].name, contents_[i]);
    write_file(folder_ / "installation.json", kStatusRevision);
  }

  pm::status_internal::SnapshotSources sources() { return {&slot_, exe_}; }
  Result<pm::PrivacyModelStatus> snapshot() { return pm::status_internal::model_status_snapshot(sources()); }
  bool ready(std::string_view provider = "morwenda_guard") {
    return pm::status_internal::privacy_model_is_ready(provider, sources());
  }

  ScratchDir scratch_;
  std::optional<ScopedEnvVar> cache_env_;
  fs::path exe_;
  fs::path runtime_;
  fs::path folder_;
  pm::PrivacyModelRelease release_;
  std::vector<std::string> contents_;
  pm::ModelStatusSlot slot_;
};

TEST_F(StatusFixture, BytesOnDiskTakeTheLargerOfFinishedAndPartialEachCappedAtItsSize) {
  // Sizes of model_int8.onnx (pinned 100) and its partial file; none = absent.
  struct Case {
    std::optional<std::size_t> finished;
    std::optional<std::size_t> partial;
    std::uint64_t counted;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 0}, {40, std::nullopt, 40}, {std::nullopt, 60, 60}, {40, 70, 70},
      {70, 40, 70},                    {150, std::nullopt, 100}, {30, 250, 100},         {0, 0, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    fs::remove(folder_ / "model_int8.onnx");
    fs::remove(folder_ / "model_int8.onnx.part");
    if (c.finished) write_file(folder_ / "model_int8.onnx", std::string(*c.finished, 'x'));
    if (c.partial) write_file(folder_ / "model_int8.onnx.part", std::string(*c.partial, 'x'));
    EXPECT_EQ(pm::downloaded_model_bytes(folder_, release_), c.counted) << "case " << i;
  }
  // The three files add up; a link or a folder in a file's place counts as absent.
  fs::remove(folder_ / "model_int8.onnx.part");
  write_file(folder_ / "model_int8.onnx", std::string(100, 'x'));
  write_file(folder_ / "model_int8.onnx_data.part", std::string(150, 'x'));
  write_file(folder_ / "tokenizer.json", std::string(999, 'x'));
  EXPECT_EQ(pm::downloaded_model_bytes(folder_, release_), 100u + 150u + 300u);
  fs::remove(folder_ / "tokenizer.json");
  fs::create_symlink(folder_ / "model_int8.onnx", folder_ / "tokenizer.json");
  fs::create_directory(folder_ / "tokenizer.json.part");
  EXPECT_EQ(pm::downloaded_model_bytes(folder_, release_), 100u + 150u);
  // Without pins nothing is counted; a missing folder holds nothing.
  EXPECT_EQ(pm::downloaded_model_bytes(folder_, std::nullopt), 0u);
  EXPECT_EQ(pm::downloaded_model_bytes(folder_ / "missing", release_), 0u);
}

TEST_F(StatusFixture, WithoutADownloadTheFolderAndRuntimeDecide) {
  fs::remove_all(folder_);
  EXPECT_EQ(snapshot().value(), status_of("not_installed", true, 0, total(), std::nullopt, std::nullopt));
  EXPECT_FALSE(ready());

  // Partial files count, but do not make an installation.
  write_file(folder_ / "model_int8.onnx_data.part", std::string(150, 'x'));
  EXPECT_EQ(snapshot().value(), status_of("not_installed", true, 150, total(), std::nullopt, std::nullopt));

  // Files without the installation record are not installed either.
  install();
  fs::remove(folder_ / "installation.json");
  EXPECT_EQ(snapshot().value(), status_of("not_installed", true, 600, total(), std::nullopt, std::nullopt));

  write_file(folder_ / "installation.json", kStatusRevision);
  EXPECT_EQ(snapshot().value(), status_of("ready", true, 600, total(), std::nullopt, std::nullopt));
  EXPECT_TRUE(ready());

  // Without the runtime library even an installed model is an error.
  fs::remove(runtime_);
  EXPECT_EQ(snapshot().value(), status_of("error", false, 600, total(), "runtime_missing", std::nullopt));
  EXPECT_FALSE(ready());
  fs::remove_all(folder_);
  EXPECT_EQ(snapshot().value(), status_of("error", false, 0, total(), "runtime_missing", std::nullopt));
}

TEST_F(StatusFixture, WithoutPinsTheModelIsNeverInstalled) {
  install();
  for (const std::string pins : {std::string("{}"), std::string("not json")}) {
    write_file(pm::privacy_model_release_path(exe_.parent_path()), pins);
    EXPECT_EQ(snapshot().value(), status_of("not_installed", true, 0, 0, std::nullopt, std::nullopt)) << pins;
    EXPECT_FALSE(ready());
  }
  fs::remove(pm::privacy_model_release_path(exe_.parent_path()));
  EXPECT_EQ(snapshot().value(), status_of("not_installed", true, 0, 0, std::nullopt, std::nullopt));
  fs::remove(runtime_);
  EXPECT_EQ(snapshot().value(), status_of("error", false, 0, 0, "runtime_missing", std::nullopt));
}

TEST_F(StatusFixture, ALinkInTheModelFolderFailsTheSnapshotAndReadiness) {
  install();
  ASSERT_TRUE(ready());
  for (const std::string name : {"tokenizer.json", "model_int8.onnx.part", "installation.json"}) {
    const fs::path target = scratch_.path() / ("target-" + name);
    write_file(target, fs::exists(folder_ / name) ? read_file(folder_ / name) : std::string("x"));
    fs::remove(folder_ / name);
    fs::create_symlink(target, folder_ / name);
    EXPECT_EQ(snapshot().error(), "storage_unavailable") << name;
    EXPECT_FALSE(ready()) << name;
    fs::remove(folder_ / name);
    if (name != "model_int8.onnx.part") fs::copy_file(target, folder_ / name);
  }
  ASSERT_TRUE(ready());
}

TEST_F(StatusFixture, APoisonedSlotFailsTheSnapshot) {
  install();
  pm::poison_model_status_slot(slot_);
  EXPECT_EQ(snapshot().error(), "storage_unavailable");
  EXPECT_FALSE(ready());
}

TEST_F(StatusFixture, WhileADownloadRunsOnlyItsLastPublicationIsShown) {
  DownloadRunning running;
  // Nothing published yet: preparing, runtime not yet known.
  EXPECT_EQ(snapshot().value(), status_of("preparing", false, 0, total(), std::nullopt, std::nullopt));
  // The folder is not looked at meanwhile: a link there or a missing runtime changes nothing.
  fs::create_symlink(scratch_.path() / "elsewhere", folder_ / "model_int8.onnx.part");
  fs::remove(runtime_);
  const std::vector<pm::PrivacyModelStatus> published = {
      pm::build_model_status(total(), "preparing", 0, std::nullopt, true, std::nullopt),
      pm::build_model_status(total(), "downloading", 250, std::nullopt, true, "huggingface"),
      pm::build_model_status(total(), "downloading", 400, std::nullopt, true, "hf_mirror"),
      pm::build_model_status(total(), "verifying", total(), std::nullopt, true, "hf_mirror"),
      pm::build_model_status(total(), "ready", total(), std::nullopt, true, "hf_mirror"),
      pm::build_model_status(total(), "cancelled", 120, "cancelled", true, "huggingface"),
      pm::build_model_status(total(), "error", 0, "runtime_failed", false, std::nullopt),
  };
  for (const auto& status : published) {
    slot_.store(status);
    EXPECT_EQ(snapshot().value(), status) << status.phase;
    // The download publishes "ready" once it has installed the model, just before the flag drops.
    EXPECT_EQ(ready(), status.phase == "ready") << status.phase;
  }
}

TEST_F(StatusFixture, AfterADownloadFailuresWithTheRuntimeStayAndTheRestIsRecomputed) {
  struct Case {
    pm::PrivacyModelStatus published;
    bool kept;
  };
  const std::vector<Case> cases = {
      {pm::build_model_status(total(), "cancelled", 500, "cancelled", true, "huggingface"), true},
      {pm::build_model_status(total(), "error", 10, "download_failed", true, "hf_mirror"), true},
      {pm::build_model_status(total(), "error", 0, "verification_failed", true, std::nullopt), true},
      {pm::build_model_status(total(), "error", 0, "runtime_failed", false, "huggingface"), false},
      {pm::build_model_status(total(), "ready", total(), std::nullopt, true, "huggingface"), false},
      {pm::build_model_status(total(), "downloading", 7, std::nullopt, true, "huggingface"), false},
  };
  write_file(folder_ / "model_int8.onnx", contents_[0]);
  write_file(folder_ / "model_int8.onnx_data.part", std::string(50, 'x'));
  for (const Case& c : cases) {
    slot_.store(c.published);
    pm::PrivacyModelStatus expected = c.published;
    expected.downloaded_bytes = 150;  // the bytes on disk now, not those published
    if (!c.kept) expected = status_of("not_installed", true, 150, total(), std::nullopt, std::nullopt);
    EXPECT_EQ(snapshot().value(), expected) << c.published.phase << " " << c.published.error.value_or("");
    EXPECT_FALSE(ready());
  }
  // The kept status keeps the total it was published with.
  slot_.store(pm::build_model_status(100, "cancelled", 80, "cancelled", true, std::nullopt));
  EXPECT_EQ(snapshot().value(), status_of("cancelled", true, 100, 100, "cancelled", std::nullopt));
  // A missing runtime outranks a kept failure.
  fs::remove(runtime_);
  EXPECT_EQ(snapshot().value(), status_of("error", false, 150, total(), "runtime_missing", std::nullopt));
}

TEST_F(StatusFixture, AStoredVerificationFailureHidesAnInstallationUntilTheNextPublication) {
  install();
  ASSERT_TRUE(ready());
  StatusEvents seen;
  // The model check stores it without an event.
  pm::publish_model_status(nullptr, pm::build_model_status(total(), "error", 0, "verification_failed", true,
                                                           std::nullopt));
  ASSERT_EQ(pm::LAST_MODEL_STATUS.load().value()->error, std::optional<std::string>("verification_failed"));
  slot_.store(pm::LAST_MODEL_STATUS.load().value().value());
  EXPECT_TRUE(fs::exists(folder_ / "installation.json"));
  EXPECT_EQ(snapshot().value(), status_of("error", true, 600, total(), "verification_failed", std::nullopt));
  EXPECT_FALSE(ready());
  EXPECT_TRUE(seen.payloads().empty());

  // A download that ends ready replaces it; from then on the folder decides again.
  slot_.store(pm::build_model_status(total(), "ready", total(), std::nullopt, true, "huggingface"));
  EXPECT_EQ(snapshot().value(), status_of("ready", true, 600, total(), std::nullopt, std::nullopt));
  EXPECT_TRUE(ready());
}

TEST_F(StatusFixture, OnlyTheExactProviderNameIsReady) {
  install();
  EXPECT_TRUE(ready("morwenda_guard"));
  for (const char* provider : {"Morwenda_Guard", "MORWENDA_GUARD", " morwenda_guard", "morwenda_guard ",
                               "morwenda-guard", "morwenda_guard\n", "", "openai"})
    EXPECT_FALSE(ready(provider)) << provider;
  EXPECT_FALSE(pm::privacy_model_is_ready("Morwenda_Guard"));
}

}  // namespace
}  // namespace tova::testing
