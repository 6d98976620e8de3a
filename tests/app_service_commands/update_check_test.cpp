// The update check against the loopback HTTPS server (in process, the server's CA handed in as
// the test's own service), and the command through the executable of the default build.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/app_context.h"
#include "app_service_commands/commands.h"
#include "app_service_commands/update_fetch.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/json_record.h"
#include "core/runtime.h"
#include "support/dispatch.h"
#include "support/app_home.h"
#include "support/https_server.h"
#include "support/scratch.h"

namespace tova::app_service_commands {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using tova::testing::HttpsBehaviour;
using tova::testing::LoopbackHttpsServer;
using Clock = std::chrono::steady_clock;

#if defined(__x86_64__)
constexpr std::string_view kThisPlatformLatest = "1.5.0";
#else
constexpr std::string_view kThisPlatformLatest = "1.6.0";
#endif

// Entries for both Linux platform keys, each with its own version, so the key looked up shows.
std::string manifest_text(std::string_view language) {
  return R"({"schemaVersion":2,"language":")" + std::string(language) +
         R"(","platforms":{"linux-x86_64":{"version":"1.5.0","url":"https://example.org/get/x86_64"},)"
         R"("linux-aarch64":{"version":"1.6.0","url":"https://example.org/get/aarch64"}},)"
         R"("releases":[["1.6.0","2026-04-01","April 1","arm",[]],["1.5.0","2026-03-01","March 1","x86",[]]]})";
}

// A valid manifest padded with trailing spaces to exactly `size` bytes.
std::string manifest_of_size(std::size_t size) {
  std::string text = manifest_text("en");
  text.resize(size, ' ');
  return text;
}

const std::string* header(const tova::testing::HttpsRequestLog& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return &value;
  }
  return nullptr;
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new tova::testing::ScratchDir();
    fs::create_directories(root() / "updates");
    std::string error;
    server_ = LoopbackHttpsServer::start(root(), folder_->path() / "certs", error).release();
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->clear_scripts());
    ASSERT_TRUE(server_->clear_log());
    serve("en", manifest_text("en"));
    serve("zh", manifest_text("zh"));
  }

  static fs::path root() { return folder_->path() / "root"; }
  static void serve(std::string_view language, const std::string& body) {
    tova::testing::write_file(root() / "updates" / (std::string(language) + ".json"), body);
  }
  static UpdateService service() { return UpdateService{server_->origin(), server_->ca_file().string()}; }
  static Result<UpdateCheckResult> check(UpdateLanguage language = UpdateLanguage::En) {
    return check_app_update_work(service(), language, "1.4.0");
  }
  // The code a check failed with ("ok" when it did not fail).
  static std::string outcome(const Result<UpdateCheckResult>& r) { return r ? "ok" : r.error(); }

  static tova::testing::ScratchDir* folder_;
  static LoopbackHttpsServer* server_;
};

tova::testing::ScratchDir* UpdateCheckTest::folder_ = nullptr;
LoopbackHttpsServer* UpdateCheckTest::server_ = nullptr;

TEST_F(UpdateCheckTest, EachLanguageFetchesItsPathWithTheRequestHeaders) {
  const struct {
    UpdateLanguage language;
    const char* path;
  } cases[] = {{UpdateLanguage::En, "/updates/en.json"}, {UpdateLanguage::Zh, "/updates/zh.json"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(server_->clear_log());
    auto got = check(c.language);
    ASSERT_TRUE(got) << c.path << ": " << got.error();
    EXPECT_EQ(got->language, c.language);
    EXPECT_EQ(got->current_version, "1.4.0");
    EXPECT_EQ(got->latest_version, std::string(kThisPlatformLatest)) << "the entry of this machine's platform key";
    EXPECT_TRUE(got->update_available);
    ASSERT_FALSE(got->releases.empty());
    EXPECT_EQ(got->releases.front().version, kThisPlatformLatest);
    EXPECT_TRUE(got->notes_complete);

    const auto log = server_->requests();
    ASSERT_EQ(log.size(), 1u) << c.path;
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, c.path);
    const std::string* agent = header(log[0], "User-Agent");
    const std::string* accept = header(log[0], "Accept");
    const std::string* cache = header(log[0], "Cache-Control");
    ASSERT_TRUE(agent && accept && cache) << c.path;
    EXPECT_EQ(*agent, "Tovaline");
    EXPECT_EQ(*accept, "application/json");
    EXPECT_EQ(*cache, "no-cache");
    EXPECT_EQ(header(log[0], "Range"), nullptr);
  }
}

TEST_F(UpdateCheckTest, TheDocumentIsEvaluatedForTheRequestedLanguage) {
  // The Chinese path serving the English document.
  serve("zh", manifest_text("en"));
  EXPECT_EQ(outcome(check(UpdateLanguage::Zh)), "invalid_update_manifest");
  serve("en", "<html>maintenance</html>");
  EXPECT_EQ(outcome(check(UpdateLanguage::En)), "invalid_update_manifest");
  // An address of another scheme in this platform's entry.
  serve("en", R"({"schemaVersion":2,"language":"en","platforms":{"linux-x86_64":{"version":"1.5.0","url":"http://e/"},)"
              R"("linux-aarch64":{"version":"1.6.0","url":"http://e/"}}})");
  EXPECT_EQ(outcome(check()), "invalid_update_manifest");

  serve("en", R"({"schemaVersion":2,"language":"en","platforms":{"macos-universal":{"version":"9.0.0"}}})");
  auto none = check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(json::encode_text(*none),
            R"({"language":"en","currentVersion":"1.4.0","latestVersion":null,"updateAvailable":false,)"
            R"("releases":[],"notesComplete":true})");
}

TEST_F(UpdateCheckTest, AnythingButStatus200IsUnavailable) {
  struct Case {
    const char* name;
    HttpsBehaviour behaviour;
  };
  auto status = [](int s) {
    HttpsBehaviour b;
    b.status = s;
    return b;
  };
  auto with_body = [](int s) {
    HttpsBehaviour b;
    b.file_status = s;  // the valid manifest as the body
    return b;
  };
  auto redirect = [](int s) {
    HttpsBehaviour b;
    b.location = "/updates/zh.json";
    b.redirect_status = s;
    return b;
  };
  HttpsBehaviour huge_404 = with_body(404);
  huge_404.declared_length = 5'000'000;  // the status decides before the length
  huge_404.stall_after = 0;
  const Case cases[] = {
      {"404", status(404)},          {"500", status(500)},           {"204", status(204)},
      {"404 with a manifest", with_body(404)}, {"500 with a manifest", with_body(500)},
      {"203 with a manifest", with_body(203)}, {"301 not followed", redirect(301)},
      {"302 not followed", redirect(302)},     {"304", status(304)},
      {"404 declaring 5 MB", huge_404},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server_->script("/updates/en.json", c.behaviour)) << c.name;
    ASSERT_TRUE(server_->clear_log());
    const auto start = Clock::now();
    EXPECT_EQ(outcome(check()), "update_check_unavailable") << c.name;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << c.name << ": answered without waiting";
    const auto log = server_->requests();
    ASSERT_EQ(log.size(), 1u) << c.name << ": one request, no redirect followed";
    EXPECT_EQ(log[0].path, "/updates/en.json") << c.name;
  }
}

TEST_F(UpdateCheckTest, TheBodyIsLimitedToOneMebibyteDeclaredOrNot) {
  struct Case {
    const char* name;
    std::size_t size;  // of the file served
    HttpsBehaviour behaviour;
    const char* expected;
  };
  HttpsBehaviour declared_over;  // only the head is sent: reading the body would wait for the time-out
  declared_over.declared_length = kMaxManifestBytes + 1;
  declared_over.stall_after = 0;
  HttpsBehaviour chunked;
  chunked.chunked = true;
  chunked.piece_size = 64 * 1024;
  HttpsBehaviour chunked_then_silent = chunked;  // the crossing chunk arrives, then nothing
  chunked_then_silent.piece_size.reset();
  chunked_then_silent.stall_after = kMaxManifestBytes + 1;
  HttpsBehaviour until_close;
  until_close.announce_length = false;
  const Case cases[] = {
      {"declared exactly 1 MiB", kMaxManifestBytes, {}, "ok"},
      {"declared one byte more", kMaxManifestBytes + 1, {}, "invalid_update_manifest"},
      {"declared past the limit, body never sent", 1000, declared_over, "invalid_update_manifest"},
      {"chunked, exactly 1 MiB", kMaxManifestBytes, chunked, "ok"},
      {"chunked, one byte more", kMaxManifestBytes + 1, chunked, "invalid_update_manifest"},
      {"chunked past the limit, then silence", 2 * kMaxManifestBytes, chunked_then_silent, "invalid_update_manifest"},
      {"until close, exactly 1 MiB", kMaxManifestBytes, until_close, "ok"},
      {"until close, one byte more", kMaxManifestBytes + 1, until_close, "invalid_update_manifest"},
  };
  for (const auto& c : cases) {
    serve("en", manifest_of_size(c.size));
    ASSERT_TRUE(server_->script("/updates/en.json", c.behaviour)) << c.name;
    const auto start = Clock::now();
    auto got = check();
    EXPECT_EQ(outcome(got), c.expected) << c.name;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << c.name;
    if (got) EXPECT_EQ(got->latest_version, std::string(kThisPlatformLatest)) << c.name;
  }
}

TEST_F(UpdateCheckTest, TransportFailuresAreUnavailable) {
  HttpsBehaviour cut;
  cut.cut_after = 100;  // the connection closes inside the declared body
  ASSERT_TRUE(server_->script("/updates/en.json", cut));
  EXPECT_EQ(outcome(check()), "update_check_unavailable");
  ASSERT_TRUE(server_->clear_scripts());
  ASSERT_TRUE(server_->clear_log());

  // The system's trust store does not know the loopback CA: refused before any request.
  EXPECT_EQ(outcome(check_app_update_work(UpdateService{server_->origin(), std::nullopt}, UpdateLanguage::En, "1.4.0")),
            "update_check_unavailable");
  EXPECT_TRUE(server_->requests().empty());

  // HTTPS only: a plain HTTP origin is not even asked.
  std::string error;
  auto plain = tova::testing::LoopbackConnectProxy::start(error);
  ASSERT_NE(plain, nullptr) << error;
  EXPECT_EQ(outcome(check_app_update_work(UpdateService{plain->url(), std::nullopt}, UpdateLanguage::En, "1.4.0")),
            "update_check_unavailable");
  EXPECT_TRUE(plain->requests().empty());

  // No service at all.
  EXPECT_EQ(outcome(check_app_update_work(UpdateService{}, UpdateLanguage::En, "1.4.0")), "update_check_unavailable");
}

TEST_F(UpdateCheckTest, ASilentServerIsUnavailableAfterTheTenSecondLimit) {
  HttpsBehaviour silent;
  silent.head_delay = milliseconds(60'000);
  ASSERT_TRUE(server_->script("/updates/en.json", silent));
  const auto start = Clock::now();
  EXPECT_EQ(outcome(check()), "update_check_unavailable");
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(9'500));
  EXPECT_LT(waited, milliseconds(15'000));
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(UpdateCheckTest, TheCommandDecodesItsLanguageAndAnswersJsonOrABareCode) {
  CommandRegistry registry;
  StateRegistry states;
  register_update_commands(registry);
  Runtime runtime(2);
  Dispatcher dispatcher(registry, states, runtime);
  auto call = [&](const char* args) {
    return tova::testing::call_and_wait(dispatcher, "check_app_update", json::parse(args).value());
  };
  const update_fetch_detail::UpdateServiceOverride loopback(service());
  serve("en", R"({"schemaVersion":2,"language":"en","platforms":{")" + std::string(kUpdatePlatformKey) +
                  R"(":["99.0.0","https://example.org/"]},"releases":[["99.0.0","d","l","s",[["t","x"]]]]})");

  auto en = call(R"({"language":"en"})");
  ASSERT_TRUE(en) << en.error();
  EXPECT_EQ(json::to_compact(*en), R"({"language":"en","currentVersion":")" + std::string(kVersionText) +
                                       R"(","latestVersion":"99.0.0","updateAvailable":true,"releases":[{"version":)"
                                       R"("99.0.0","date":"d","dateLabel":"l","summary":"s","notes":[{"title":"t",)"
                                       R"("text":"x"}]}],"notesComplete":true})");
  auto zh = call(R"({"language":{"zh":null}})");
  ASSERT_TRUE(zh) << zh.error();
  EXPECT_EQ(json::to_compact(*zh->get("language")), R"("zh")");
  EXPECT_FALSE(zh->get("updateAvailable")->as_bool()) << "this version is newer than 1.6.0";
  const auto log = server_->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/updates/en.json");
  EXPECT_EQ(log[1].path, "/updates/zh.json");

  serve("en", "{}");
  auto invalid = call(R"({"language":"en"})");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(json::to_compact(invalid.error().to_json()), R"("invalid_update_manifest")");

  ASSERT_TRUE(server_->clear_log());
  for (const char* args : {R"({"language":"fr"})", R"({"lang":"en"})", R"({"language":["en"]})"}) {
    auto refused = call(args);
    ASSERT_FALSE(refused) << args;
    EXPECT_EQ(refused.error().text().rfind("invalid args `language` for command `check_app_update`: ", 0), 0u)
        << refused.error().text();
  }
  EXPECT_TRUE(server_->requests().empty()) << "a refused argument sends no request";
  runtime.shutdown();
}

TEST(UpdateAddressRule, HttpsWithAHostAndNoUserInfo) {
  const struct {
    const char* address;
    bool accepted;
  } cases[] = {
      {"https://example.org/download/tovaline.tar.gz?arch=x86_64&v=2#sig", true},
      {"https://example.org", true},
      {"https://127.0.0.1:8443/x", true},
      {"https://[::1]/x", true},
      {"HTTPS://Example.ORG/", true},  // the parsed scheme is "https"
      {"http://example.org/", false},
      {"ftp://example.org/", false},
      {"file:///tmp/x", false},
      {"https://user@example.org/", false},
      {"https://user:secret@example.org/", false},
      {"https://:secret@example.org/", false},
      {"example.org/download", false},
      {"/download", false},
      {"", false},
      {"https://", false},
      {"https://example.org:99999/", false},
      {"https://exa mple.org/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accept_update_address(c.address), c.accepted) << c.address;
}

TEST(UpdateAddressRule, TheAddressIsCheckedButNeverInTheResult) {
  const std::string address = "https://downloads.example.org/tovaline/1.5.0?channel=stable";
  const std::string body = R"({"schemaVersion":2,"language":"en","platforms":{")" + std::string(kUpdatePlatformKey) +
                           R"(":{"version":"1.5.0","url":")" + address + R"("}}})";
  auto got = evaluate_update_manifest(body, kUpdatePlatformKey, "1.4.0", UpdateLanguage::En, &accept_update_address);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(json::encode_text(*got).find("example.org"), std::string::npos);
}

// The default build names no update service: the command answers at once, from the executable.
class UpdateCheckInvokeTest : public tova::testing::AppHomeTest {
 protected:
  void SetUp() override {
    AppHomeTest::SetUp();
    if (!built_in_update_service().origin.empty()) GTEST_SKIP() << "this build names an update service";
  }
};

TEST_F(UpdateCheckInvokeTest, UnavailableAtOnceWithoutAServiceAndOtherLanguagesRefused) {
  for (const char* args : {R"({"language":"en"})", R"({"language":"zh"})", R"({"language":{"en":null}})"}) {
    const auto start = Clock::now();
    auto got = invoke("check_app_update", args);
    EXPECT_EQ(got.exit_code, 1) << args << ": " << got.out;
    EXPECT_EQ(got.err, "update_check_unavailable\n") << args;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << args;
  }
  for (const char* args : {R"({"language":"fr"})", R"({"language":"EN"})", "{}", R"({"language":null})"}) {
    auto got = invoke("check_app_update", args);
    EXPECT_EQ(got.exit_code, 1) << args;
    EXPECT_EQ(got.err.rfind("invalid args `language` for command `check_app_update`", 0), 0u) << args << ": " << got.err;
  }
}

}  // namespace
}  // namespace tova::app_service_commands
