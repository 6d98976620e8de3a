// The model download against two loopback HTTPS servers standing in for the model hub and its
// mirror: a scratch executable folder with the pins and a runtime library, a scratch cache and
// configuration folder, and the statuses the download publishes, as an emitter of our own sees them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/events.h"
#include "core/json.h"
#include "core/json_record.h"
#include "privacy_model/download_internal.h"
#include "privacy_model/files.h"
#include "privacy_model/release.h"
#include "privacy_model/status.h"
#include "storage/config_dir.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/scratch.h"

namespace tova::privacy_model {
// A status in a failed expectation as its JSON form.
inline void PrintTo(const PrivacyModelStatus& status, std::ostream* out) { *out << json::encode_text(status); }
}  // namespace tova::privacy_model

namespace tova::testing {

namespace download_fixture {

namespace fs = std::filesystem;
namespace pm = privacy_model;

inline const std::string kRevision = "3c5e7a9b1d2f4a6c8e0b2d4f6a8c0e2b4d6f8a0c";
inline const std::string kPublisher = "tova-test-models";
// Sizes chosen so the middle file arrives in many pieces.
inline const std::size_t kFileSizes[pm::kModelFileCount] = {3000, 200000, 1500};

// Bytes that differ per file and per position, so a shifted or mixed-up piece shows.
inline std::string generated_content(std::size_t index, std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t state = 2463534242u + static_cast<std::uint32_t>(index) * 7919u;
  for (char& c : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state & 0xff);
  }
  return out;
}

// The build's ONNX Runtime library, copied once per test program so that each test links it.
inline const fs::path& runtime_library_copy() {
  static ScratchDir folder;  // removed when the program exits
  static const fs::path copy = [] {
    const fs::path target = folder.path() / "libonnxruntime.so.1";
    fs::copy_file(TOVALINE_ONNX_RUNTIME, target);
    return target;
  }();
  return copy;
}

inline void place_runtime_library(const fs::path& target) {
  fs::create_directories(target.parent_path());
  std::error_code ec;
  fs::create_hard_link(runtime_library_copy(), target, ec);
  if (ec) fs::copy_file(runtime_library_copy(), target);
}

}  // namespace download_fixture

class ModelDownloadFixture : public ::testing::Test {
 protected:
  using Status = privacy_model::PrivacyModelStatus;

  static void SetUpTestSuite() {
    namespace df = download_fixture;
    suite_scratch_ = new ScratchDir();
    std::string error;
    hub_ = LoopbackHttpsServer::start(suite_scratch_->path() / "hub", suite_scratch_->path() / "certs", error).release();
    ASSERT_NE(hub_, nullptr) << error;
    mirror_ =
        LoopbackHttpsServer::start(suite_scratch_->path() / "mirror", suite_scratch_->path() / "certs", error).release();
    ASSERT_NE(mirror_, nullptr) << error;
    proxy_ = LoopbackConnectProxy::start(error).release();
    ASSERT_NE(proxy_, nullptr) << error;
    (void)df::runtime_library_copy();
  }

  static void TearDownTestSuite() {
    delete proxy_;
    delete mirror_;
    delete hub_;
    delete suite_scratch_;
    proxy_ = nullptr;
    mirror_ = nullptr;
    hub_ = nullptr;
    suite_scratch_ = nullptr;
  }

  void SetUp() override {
    namespace df = download_fixture;
    namespace pm = privacy_model;
    ASSERT_TRUE(hub_ && mirror_ && proxy_);
    for (LoopbackHttpsServer* server : {hub_, mirror_}) {
      ASSERT_TRUE(server->clear_scripts());
      ASSERT_TRUE(server->clear_log());
    }
    proxy_log_start_ = proxy_->requests().size();

    release_.revision = df::kRevision;
    release_.files.clear();
    contents_.clear();
    for (std::size_t i = 0; i < pm::kModelFileCount; ++i) {
      contents_.push_back(df::generated_content(i, df::kFileSizes[i]));
      release_.files.push_back({std::string(pm::kModelFileNames[i]), contents_[i].size(), sha256_hex_of(contents_[i])});
      serve(*hub_, i, contents_[i]);
      serve(*mirror_, i, contents_[i]);
    }
    release_.hub = hub_->origin();
    release_.mirror = mirror_->origin();
    release_.publisher = df::kPublisher;
    release_.ca_file = hub_->ca_file().string();

    executable_ = scratch_.path() / "app" / "tovaline";
    df::place_runtime_library(executable_.parent_path() / "lib" / "libonnxruntime.so.1");
    write_release();
    environment_.executable = executable_;
    environment_.limits.progress_interval = std::chrono::hours(1);  // only the fixed publications
    environment_.limits.stall_timeout = std::chrono::seconds(10);

    cache_env_.emplace("XDG_CACHE_HOME", (scratch_.path() / "cache").string());
    home_env_.emplace("HOME", (scratch_.path() / "home").string());
    fs::create_directories(scratch_.path() / "config");
    set_config_dir_override(scratch_.path() / "config");
    folder_ = scratch_.path() / "cache" / "Tovaline" / "morwenda-guard" / df::kRevision;

    pm::MODEL_DOWNLOAD_CANCEL.store(false);
    listener_ = emitter_.add_listener([this](std::string_view name, const json::Value& payload, std::string_view) {
      if (name != pm::kPrivacyModelStatusEvent) return;
      auto status = json::decode<Status>(payload);
      std::function<void(const Status&)> hook;
      {
        std::lock_guard lock(mutex_);
        if (status) {
          statuses_.push_back(*status);
          running_at_status_.push_back(pm::MODEL_DOWNLOAD_RUNNING.load());
        } else {
          undecodable_ = true;
        }
        hook = on_status_;
      }
      if (hook && status) hook(*status);
    });
  }

  void TearDown() override {
    emitter_.remove_listener(listener_);
    set_config_dir_override(std::nullopt);
    privacy_model::MODEL_DOWNLOAD_CANCEL.store(false);
    privacy_model::MODEL_DOWNLOAD_RUNNING.store(false);
  }

  static std::string server_path(std::size_t index) {
    return privacy_model::download_internal::model_file_url("", download_fixture::kPublisher,
                                                            download_fixture::kRevision,
                                                            privacy_model::kModelFileNames[index]);
  }

  // What a server answers for a file from now on.
  void serve(LoopbackHttpsServer& server, std::size_t index, const std::string& content) {
    const std::filesystem::path root = suite_scratch_->path() / (&server == hub_ ? "hub" : "mirror");
    write_file(root / server_path(index).substr(1), content);
  }

  void write_release() {
    write_file(privacy_model::privacy_model_release_path(executable_.parent_path()), json::encode_text(release_));
  }

  void write_settings(const std::string& json_text) { write_file(scratch_.path() / "config" / "settings.json", json_text); }

  std::filesystem::path finished(std::size_t index) const { return folder_ / std::string(privacy_model::kModelFileNames[index]); }
  std::filesystem::path partial(std::size_t index) const {
    return folder_ / (std::string(privacy_model::kModelFileNames[index]) + ".part");
  }
  void put(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, content);
  }
  void install_files() {
    for (std::size_t i = 0; i < privacy_model::kModelFileCount; ++i) put(finished(i), contents_[i]);
  }

  std::uint64_t total() const { return release_.total_size(); }

  // Runs one download to its end, as the prepare command starts it; the statuses it published.
  std::vector<Status> download() {
    start_download();
    return join_download();
  }
  void start_download() {
    {
      std::lock_guard lock(mutex_);
      statuses_.clear();
      running_at_status_.clear();
    }
    privacy_model::MODEL_DOWNLOAD_RUNNING.store(true);
    privacy_model::MODEL_DOWNLOAD_CANCEL.store(false);
    runner_ = std::thread([this] { privacy_model::download_internal::run_model_download(&emitter_, environment_); });
  }
  std::vector<Status> join_download() {
    runner_.join();
    EXPECT_FALSE(privacy_model::MODEL_DOWNLOAD_RUNNING.load());
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(undecodable_);
    // The slot holds the final status too.
    auto slot = privacy_model::LAST_MODEL_STATUS.load();
    EXPECT_TRUE(slot && *slot && !statuses_.empty() && **slot == statuses_.back());
    // Every status but the final one goes out while the download runs; the final one once it is
    // over, so whoever acts on it (a model test, the next prepare) finds the model folder free.
    for (std::size_t i = 0; i < statuses_.size(); ++i) {
      EXPECT_EQ(running_at_status_[i], i + 1 < statuses_.size()) << statuses_[i].phase << " at " << i;
    }
    return statuses_;
  }
  void on_status(std::function<void(const Status&)> hook) {
    std::lock_guard lock(mutex_);
    on_status_ = std::move(hook);
  }

  Status status(std::string phase, std::uint64_t bytes, std::optional<std::string> error,
                std::optional<std::string> source, bool runtime = true) const {
    return privacy_model::build_model_status(total(), phase, bytes, error, runtime, source);
  }

  // The paths of a server's requests, in order.
  static std::vector<std::string> paths(LoopbackHttpsServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    return out;
  }
  std::vector<ProxyRequestLog> proxy_requests() const {
    auto all = proxy_->requests();
    return std::vector<ProxyRequestLog>(all.begin() + static_cast<std::ptrdiff_t>(std::min(proxy_log_start_, all.size())),
                                        all.end());
  }

  std::uint64_t size_or_zero(const std::filesystem::path& path) const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
  }

  static inline ScratchDir* suite_scratch_ = nullptr;
  static inline LoopbackHttpsServer* hub_ = nullptr;
  static inline LoopbackHttpsServer* mirror_ = nullptr;
  static inline LoopbackConnectProxy* proxy_ = nullptr;

  ScratchDir scratch_;
  std::optional<ScopedEnvVar> cache_env_;
  std::optional<ScopedEnvVar> home_env_;
  std::filesystem::path executable_;
  std::filesystem::path folder_;
  privacy_model::PrivacyModelRelease release_;
  std::vector<std::string> contents_;
  privacy_model::download_internal::DownloadEnvironment environment_;
  std::size_t proxy_log_start_ = 0;

  EventEmitter emitter_;
  int listener_ = 0;
  std::mutex mutex_;
  std::vector<Status> statuses_;
  std::vector<bool> running_at_status_;  // the running flag as each status went out
  bool undecodable_ = false;
  std::function<void(const Status&)> on_status_;
  std::thread runner_;
};

}  // namespace tova::testing
