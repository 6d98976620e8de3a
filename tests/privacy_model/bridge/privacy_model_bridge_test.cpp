// The privacy model's commands through `tovaline bridge`, as the settings window drives them: a
// scratch copy of the executable whose pins point at a loopback HTTPS server (hub and mirror alike)
// serving the generated model, with that server's CA as the only trusted one; scratch HOME, config
// and cache folders. Every wait polls the bridge's output up to a deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "privacy_model/download_internal.h"
#include "privacy_model/files.h"
#include "settings/privacy_settings.h"
#include "support/app_home.h"
#include "support/bridge_session.h"
#include "support/https_server.h"
#include "support/privacy_test_model.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Bounds a whole wait, not a single line: statuses_until and the request polling below each fix
// one end time from it.
constexpr auto kBridgeDeadline = 60s;
// Used both for the folders the server serves from and for the pins in the executable; the two
// must agree or the downloads find nothing.
const std::string kBridgePublisher = "tova-test-models";

// A missing or non-string field reads as "", so a comparison fails with a message instead of
// dereferencing null.
std::string text_of(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

// The model of the tests with the settings window's sample address among its words.
PrivacyTestModelOptions bridge_model_options() {
  PrivacyTestModelOptions options;
  options.tokens.push_back({"jordan.ellery@example.com", 1, 100});
  return options;
}

// The model, the server and the executable are built once and shared by the tests; the bridge
// process, the cache folder and the queue of unread lines belong to one test. A test calls
// commands with ok or error_of and follows a download with statuses_until.
class PrivacyModelBridgeTest : public AppHomeTest {
 protected:
  // The order matters: the server must be running before the pins are written, because its origin
  // and CA file go into them. The model files are laid out under the paths the downloader itself
  // would ask for.
  static void SetUpTestSuite() {
    suite_ = new Suite;
    suite_->model = write_privacy_test_model(suite_->scratch.path() / "generated", bridge_model_options());
    std::string error;
    suite_->server = LoopbackHttpsServer::start(suite_->scratch.path() / "hub", suite_->scratch.path() / "certs", error);
    // A failure here leaves suite_ set but without a server, which is why SetUp checks both.
    ASSERT_TRUE(suite_->server) << error;
    for (const auto& file : suite_->model.files) {
      const std::string path =
          privacy_model::download_internal::model_file_url("", kBridgePublisher, kPrivacyTestRevision, file.name);
      // With an empty origin the URL is a bare path starting with "/". The slash is dropped
      // because joining an absolute path would discard the scratch folder in front of it.
      const fs::path target = suite_->scratch.path() / "hub" / path.substr(1);
      fs::create_directories(target.parent_path());
      fs::copy_file(suite_->model.folder / file.name, target, fs::copy_options::overwrite_existing);
    }
    PrivacyTestPins pins;
    pins.hub = suite_->server->origin();
    pins.mirror = suite_->server->origin();
    pins.publisher = kBridgePublisher;
    pins.ca_file = suite_->server->ca_file().string();
    suite_->install = install_privacy_test_executable(suite_->scratch.path() / "app", suite_->model, pins);
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    AppHomeTest::SetUp();
    ASSERT_TRUE(suite_ && suite_->server);
    // The server outlives a single test, so slow replies scripted by one test and requests logged
    // by it would otherwise leak into the next.
    ASSERT_TRUE(suite_->server->clear_scripts());
    ASSERT_TRUE(suite_->server->clear_log());
    auto environment = env();
    // Must be the folder cache_root() names, since model_folder() and the retired cache test look
    // for files there directly.
    environment["XDG_CACHE_HOME"] = cache_root().string();
    // The launcher drops the build's executable from the command line and starts the scratch copy,
    // which reads the pins beside itself.
    bridge_ = std::make_unique<BridgeSession>(
        environment, std::vector<std::string>{"bridge"},
        std::vector<std::string>{"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", suite_->install.executable.string()});
  }
  void TearDown() override {
    // SetUp can stop before the bridge is made.
    if (bridge_) bridge_->finish();
  }

  fs::path cache_root() const { return dir_.path() / "cache"; }
  fs::path model_folder() const { return privacy_test_model_folder(cache_root()); }
  // Built with an empty origin so that it compares equal to the path in the server's request log.
  static std::string data_path() {
    return privacy_model::download_internal::model_file_url("", kBridgePublisher, kPrivacyTestRevision,
                                                            "model_int8.onnx_data");
  }

  // The reply to one call; the events written before it are kept for statuses_until.
  json::Value call(const std::string& cmd, const std::string& args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    const int id = ++next_id_;
    auto lines = bridge_->call(id, cmd, parsed ? *parsed : object());
    EXPECT_FALSE(lines.empty()) << cmd << ": the bridge ended";
    // A null value has neither "ok" nor "error", so the callers report the ended bridge as a
    // failure too.
    if (lines.empty()) return json::Value();
    auto reply = json::parse(lines.back());
    EXPECT_TRUE(reply) << lines.back();
    // The last line is the reply and the ones before it are events. They are queued in order,
    // because a status such as "preparing" may be written before the reply to the command that
    // caused it.
    lines.pop_back();
    for (auto& line : lines) pending_.push_back(std::move(line));
    return reply ? *reply : json::Value();
  }
  // Fails the test when the reply is an error, and returns a copy because the reply itself is
  // local.
  std::optional<json::Value> ok(const std::string& cmd, const std::string& args = "{}") {
    json::Value reply = call(cmd, args);
    const json::Value* answer = reply.get("ok");
    EXPECT_TRUE(answer) << cmd << " " << args << ": " << json::to_compact(reply);
    if (!answer) return std::nullopt;
    return *answer;
  }
  std::string error_of(const std::string& cmd, const std::string& args = "{}") {
    json::Value reply = call(cmd, args);
    const json::Value* error = reply.get("error");
    // A success is not a failure here; the marked text makes the caller's comparison fail and
    // shows the reply.
    return error && error->is_string() ? error->as_string() : "(no error) " + json::to_compact(reply);
  }

  // The "privacy-model-status" payloads from now on up to and including the first whose phase is
  // one of `ends` (or all of them when none comes before the deadline).
  std::vector<json::Value> statuses_until(const std::vector<std::string>& ends) {
    // Lines queued by call come first, then fresh output, so statuses keep the order in which they
    // were written. Lines that are read and are not statuses are dropped.
    std::vector<json::Value> statuses;
    const auto deadline = std::chrono::steady_clock::now() + kBridgeDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      // Recomputed for each line, so a steady stream of events cannot extend the wait past the
      // deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::optional<std::string> line;
      if (!pending_.empty()) {
        line = std::move(pending_.front());
        pending_.erase(pending_.begin());
      } else {
        line = bridge_->next_line(left);
      }
      if (!line) break;
      auto v = json::parse(*line);
      if (!v || text_of(v->get("event")) != "privacy-model-status") continue;
      const json::Value* payload = v->get("payload");
      if (!payload) continue;
      statuses.push_back(*payload);
      const std::string phase = text_of(payload->get("phase"));
      for (const auto& end : ends) {
        if (phase == end) return statuses;
      }
    }
    // Also reached when the bridge yields no further line. The failure is not fatal, so callers
    // check that the list is not empty before they use its last element.
    ADD_FAILURE() << "no final status before the deadline";
    return statuses;
  }
  static std::vector<std::string> phases(const std::vector<json::Value>& statuses) {
    std::vector<std::string> out;
    for (const auto& s : statuses) out.push_back(text_of(s.get("phase")));
    return out;
  }
  static std::string sample_config() {
    PrivacyManagementSettings settings;
    // The sample command judges the config passed with it, so the model is switched on here and
    // not in stored settings.
    settings.model_enabled = true;
    return json::to_compact(object({{"config", privacy_management_settings_to_json(settings)}}));
  }

  struct Suite {
    // Declared first and so destroyed last, after the server that serves files out of it.
    ScratchDir scratch;
    PrivacyTestModel model;
    std::unique_ptr<LoopbackHttpsServer> server;
    PrivacyTestInstall install;
  };
  // Owned by the suite hooks: null until SetUpTestSuite runs and again after TearDownTestSuite.
  static inline Suite* suite_ = nullptr;

  std::unique_ptr<BridgeSession> bridge_;
  int next_id_ = 0;
  std::vector<std::string> pending_;  // output lines read before a reply, not yet looked at
};

TEST_F(PrivacyModelBridgeTest, PrepareDownloadsTheModelAndTheSampleFindsTheAddress) {
  auto before = ok("privacy_model_status");
  ASSERT_TRUE(before);
  EXPECT_EQ(text_of(before->get("phase")), "not_installed") << json::to_compact(*before);
  EXPECT_EQ(text_of(before->get("provider")), "morwenda_guard");
  // The same call succeeds further down, once the model is ready, so this refusal comes from the
  // missing model and not from the config.
  EXPECT_EQ(error_of("privacy_management_test_model", sample_config()), "privacy_model_not_ready");

  // The reply only says that the download was started; its outcome arrives as status events.
  ASSERT_TRUE(ok("privacy_model_prepare"));
  const auto statuses = statuses_until({"ready", "error", "cancelled"});
  const auto seen = phases(statuses);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "preparing");
  EXPECT_EQ(seen.back(), "ready") << json::to_compact(statuses.back());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "downloading"), seen.end());
  // Phases only move forward, and the bytes only grow.
  const std::vector<std::string> order = {"preparing", "downloading", "verifying", "ready"};
  // The rank is the phase's place in order. Repeats are allowed, since progress sends
  // "downloading" many times; a step from "verifying" (2) back to "downloading" (1) fails the
  // comparison.
  std::size_t rank = 0;
  std::uint64_t bytes = 0;
  for (const auto& status : statuses) {
    SCOPED_TRACE(json::to_compact(status));
    const auto at = std::find(order.begin(), order.end(), text_of(status.get("phase")));
    // Stops at "error" or "cancelled", which have no place in the order.
    ASSERT_NE(at, order.end());
    EXPECT_GE(static_cast<std::size_t>(at - order.begin()), rank);
    rank = static_cast<std::size_t>(at - order.begin());
    const json::Value* downloaded = status.get("downloaded_bytes");
    ASSERT_TRUE(downloaded && downloaded->is_uint());
    EXPECT_GE(downloaded->as_uint(), bytes);
    bytes = downloaded->as_uint();
  }
  std::uint64_t total = 0;
  for (const auto& file : suite_->model.files) total += file.size;
  // The last count covers all the files together, not just the one fetched last.
  EXPECT_EQ(bytes, total);
  // Hub and mirror share one origin here, so the request log could not tell them apart; the
  // reported source can.
  EXPECT_EQ(text_of(statuses.back().get("download_source")), "huggingface");

  auto after = ok("privacy_model_status");
  ASSERT_TRUE(after);
  EXPECT_EQ(text_of(after->get("phase")), "ready") << json::to_compact(*after);
  for (const auto& file : suite_->model.files) {
    SCOPED_TRACE(file.name);
    EXPECT_EQ(fs::file_size(model_folder() / file.name), file.size);
  }
  // Every request went to the loopback server's pinned paths.
  for (const auto& request : suite_->server->requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_TRUE(request.path.starts_with("/" + kBridgePublisher + "/morwenda-guard/resolve/")) << request.path;
  }

  auto sample = ok("privacy_management_test_model", sample_config());
  ASSERT_TRUE(sample);
  const json::Value* categories = sample->get("categories");
  ASSERT_TRUE(categories && categories->is_array()) << json::to_compact(*sample);
  // Exactly one category: a second one would mean the model marks other parts of the sample as
  // well.
  ASSERT_EQ(categories->as_array().size(), 1u) << json::to_compact(*sample);
  EXPECT_EQ(categories->as_array()[0].as_string(), "private_email");

  // Switched off in the config given, the sample is refused.
  EXPECT_EQ(error_of("privacy_management_test_model", R"({"config":{"model_enabled":false}})"),
            "privacy_model_disabled");
}

TEST_F(PrivacyModelBridgeTest, APrepareWhileOneRunsIsBusyAndACancelledDownloadResumes) {
  HttpsBehaviour slow;
  // 4096 bytes every 20 ms is about 200 KB a second, slow enough to catch the download halfway.
  // Only the weights are slowed; the other files arrive at full speed.
  slow.piece_size = 4096;
  slow.piece_delay = 20ms;
  ASSERT_TRUE(suite_->server->script(data_path(), slow));

  ASSERT_TRUE(ok("privacy_model_prepare"));
  // Wait until the weights are being fetched, and some of their bytes have arrived.
  const auto deadline = std::chrono::steady_clock::now() + kBridgeDeadline;
  bool fetching = false;
  while (!fetching && std::chrono::steady_clock::now() < deadline) {
    // The request log shows that the weights themselves were asked for, which a "downloading"
    // status alone would not.
    for (const auto& request : suite_->server->requests()) fetching = fetching || request.path == data_path();
    if (!fetching) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fetching);
  // A logged request does not mean that bytes have arrived. In 300 ms at most about 15 pieces,
  // some 61 KB, are sent, so the partial file is neither empty nor complete.
  std::this_thread::sleep_for(300ms);
  // The refused call must leave the first download running, as the cancel below still has
  // something to stop.
  EXPECT_EQ(error_of("privacy_model_prepare"), "privacy_model_busy");

  ASSERT_TRUE(ok("privacy_model_cancel"));
  // The list also holds the statuses from before the cancel, so only the last one is judged.
  const auto cancelled = statuses_until({"ready", "error", "cancelled"});
  ASSERT_FALSE(cancelled.empty());
  EXPECT_EQ(text_of(cancelled.back().get("phase")), "cancelled") << json::to_compact(cancelled.back());
  const fs::path partial = model_folder() / "model_int8.onnx_data.part";
  ASSERT_TRUE(fs::exists(partial));
  // Measured before the second prepare, which goes on writing to the same file; the expected range
  // starts at this size.
  const auto kept = fs::file_size(partial);
  ASSERT_GT(kept, 0u);
  auto status = ok("privacy_model_status");
  ASSERT_TRUE(status);
  EXPECT_NE(text_of(status->get("phase")), "ready");

  // Again, at full speed: the weights continue from the bytes kept.
  ASSERT_TRUE(suite_->server->clear_scripts());
  // Clearing the log leaves only the second run's requests to be counted below.
  ASSERT_TRUE(suite_->server->clear_log());
  ASSERT_TRUE(ok("privacy_model_prepare"));
  const auto resumed = statuses_until({"ready", "error", "cancelled"});
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(text_of(resumed.back().get("phase")), "ready") << json::to_compact(resumed.back());
  std::vector<std::optional<std::string>> ranges;
  for (const auto& request : suite_->server->requests()) {
    if (request.path == data_path()) ranges.push_back(request.range);
  }
  // One request, with a range, shows that the weights were neither restarted nor fetched in
  // several parts. With 8192 bytes kept it would read "bytes=8192-".
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0], std::optional<std::string>("bytes=" + std::to_string(kept) + "-"));
  // The partial file must not remain beside the finished one, whose size is compared next.
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(fs::file_size(model_folder() / "model_int8.onnx_data"), suite_->model.files[1].size);
}

TEST_F(PrivacyModelBridgeTest, RetiredCachesAreListedFromTheScratchCache) {
  auto empty = ok("privacy_retired_model_caches");
  ASSERT_TRUE(empty);
  // With nothing to list the answer is an empty array, not an error.
  ASSERT_TRUE(empty->is_array());
  EXPECT_TRUE(empty->as_array().empty()) << json::to_compact(*empty);

  // The sizes are uneven on purpose: 1234 + 66 = 1300 comes out only if the nested folder is
  // counted too.
  write_file(cache_root() / "Tovaline" / "privacy-filter-v1" / "weights.bin", std::string(1234, 'w'));
  write_file(cache_root() / "Tovaline" / "privacy-filter-v1" / "inner" / "vocab.txt", std::string(66, 'v'));
  auto listed = ok("privacy_retired_model_caches");
  ASSERT_TRUE(listed);
  ASSERT_TRUE(listed->is_array());
  ASSERT_EQ(listed->as_array().size(), 1u) << json::to_compact(*listed);
  const json::Value& entry = listed->as_array()[0];
  EXPECT_EQ(text_of(entry.get("id")), "legacy");
  ASSERT_TRUE(entry.get("bytes") && entry.get("bytes")->is_uint());
  EXPECT_EQ(entry.get("bytes")->as_uint(), 1300u);
  // The token is opaque to the test: it checks the length and hands it back unchanged to remove
  // the folder.
  const std::string token = text_of(entry.get("token"));
  EXPECT_EQ(token.size(), 64u);

  // Removal through the bridge with the listed token takes the folder away.
  ASSERT_TRUE(ok("privacy_remove_retired_model",
                 json::to_compact(object({{"id", json::Value("legacy")}, {"token", json::Value(token)}}))));
  EXPECT_FALSE(fs::exists(cache_root() / "Tovaline" / "privacy-filter-v1"));
  auto after = ok("privacy_retired_model_caches");
  ASSERT_TRUE(after && after->is_array());
  EXPECT_TRUE(after->as_array().empty());
}

}  // namespace
}  // namespace tova::testing
