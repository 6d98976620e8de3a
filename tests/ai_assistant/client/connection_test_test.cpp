// test_ai_assistant_connection through the dispatcher, against the fake provider, with a scratch
// configuration folder and the in-memory credential store: the refusals in their order, typed
// values standing in for the stored ones, and nothing written.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "ai_assistant/client/probe.h"
#include "ai_assistant/codes.h"
#include "ai_assistant/commands.h"
#include "commands/command_dispatcher.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/runtime.h"
#include "platform/memory_credential_store.h"
#include "storage/config_dir.h"
#include "support/dispatch.h"
#include "support/fake_llm/fake_llm.h"
#include "support/scratch.h"

namespace tova::ai_assistant {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

// Each test writes a settings file that points the provider at the fake server, queues a reply
// where one is needed, runs the command and waits for its result. It then checks the result and,
// where it matters, what the fake received: the key in the authorization header and the model in
// the body. The configuration folder, credential store and probe time limit are set through free
// functions outside the fixture, so they have to be put back after each test. Replies must be
// queued before the call that consumes them.
constexpr std::string_view kConnectionTestStoredKey = "sk-stored-key-0001";

class ConnectionTestCommandTest : public ::testing::Test {
 protected:
  // The fixture keeps its own pointer to the store it installs, so a test can seed it and later
  // inspect the calls the command made on it.
  void SetUp() override {
    set_config_dir_override(scratch_.path());
    store_ = std::make_shared<MemoryCredentialStore>();
    set_credential_store(store_);
    register_connection_test_command(registry_);
  }
  // The runtime is shut down while the store and folder override are still in place. The time
  // limit is restored here because one test shortens it, and the short value would otherwise carry
  // over into later tests.
  void TearDown() override {
    runtime_.shutdown();
    set_credential_store(nullptr);
    set_config_dir_override(std::nullopt);
    set_probe_time_limit(20s);
  }

  std::filesystem::path settings_file() const { return scratch_.path() / "ai-assistant-settings.json"; }

  // Settings with the fake as the active provider's endpoint; the key goes to the store.
  void save_settings(bool enabled, std::string provider = "deepseek", std::string model = "deepseek-flash") {
    // Values are spliced in without JSON escaping, so provider and model must not contain quotes
    // or backslashes. The provider name is used twice, as the active one and as the key of its
    // entry, so even an unknown name gets a matching entry.
    testing::write_file(settings_file(), "{\n  \"version\": 1,\n  \"enabled\": " + std::string(enabled ? "true" : "false") +
                                             ",\n  \"activeProvider\": \"" + provider + "\",\n  \"providers\": {\n    \"" +
                                             provider + "\": {\n      \"baseUrl\": \"" + fake_.base_url() +
                                             "\",\n      \"model\": \"" + model + "\"\n    }\n  }\n}\n");
    // The key is stored even when enabled is false, so a refusal of a disabled file is not down to
    // a missing key. expect_store_only_read relies on this put not showing up in calls() as a
    // write.
    store_->put(provider, kConnectionTestStoredKey);
  }

  // The label names the calling window, which decides whether the command is allowed at all.
  CommandResult call(const json::Value& args, std::string label = "main") {
    Dispatcher dispatcher(registry_, states_, runtime_);
    return tova::testing::call_from_and_wait(dispatcher, label, "test_ai_assistant_connection", CallBody(args));
  }
  // The parse result is dereferenced unchecked, so args must be valid JSON.
  CommandResult call_text(const std::string& args, std::string label = "main") {
    return call(*json::parse(args), std::move(label));
  }

  // The store was only read: nothing stored, nothing removed.
  void expect_store_only_read() {
    for (const auto& c : store_->calls())
      EXPECT_EQ(c.operation, MemoryCredentialStore::Operation::read) << c.provider;
  }

  testing::ScratchDir scratch_;
  testing::FakeLlm fake_;
  std::shared_ptr<MemoryCredentialStore> store_;
  StateRegistry states_;
  CommandRegistry registry_;
  // Declared last, so it is destroyed before the registry and states that each dispatcher uses
  // along with it.
  Runtime runtime_{2};
};

TEST_F(ConnectionTestCommandTest, AnswersTheActiveProviderWithTheStoredKeyAndWritesNothing) {
  save_settings(true);
  const std::string before = testing::read_file(settings_file());
  fake_.push(FakeReply::openai_whole("pong"));

  auto r = call_text("{}");
  ASSERT_TRUE(r.ok()) << r.error();
  const json::Value& answer = r.value();
  ASSERT_TRUE(answer.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.as_object()) keys.push_back(key);
  // Comparing vectors checks the order of the fields as well as their names, and fails on an extra
  // one.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "provider", "model", "latencyMs"}));
  EXPECT_EQ(*answer.get("ok"), json::Value(true));
  EXPECT_EQ(*answer.get("provider"), json::Value("deepseek"));
  EXPECT_EQ(*answer.get("model"), json::Value("deepseek-flash"));
  EXPECT_TRUE(answer.get("latencyMs")->is_uint());

  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kConnectionTestStoredKey));
  EXPECT_EQ(testing::read_file(settings_file()), before);
  EXPECT_EQ(store_->item("deepseek"), kConnectionTestStoredKey);
  expect_store_only_read();
  // The settings file is the single entry expected, so a leftover temporary or backup file would
  // fail here.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch_.path()), {}), 1);
}

TEST_F(ConnectionTestCommandTest, TypedKeyAndModelAreUsedTrimmedForThisProbeOnly) {
  save_settings(true);
  const std::string before = testing::read_file(settings_file());
  fake_.push(FakeReply::openai_whole("pong"));

  // A leading tab and a trailing ideographic space (U+3000): Unicode white space.
  auto r = call_text(R"({"apiKey": "\t sk-typed-key-777\u3000", "model": "  deepseek-v4-pro  "})");
  ASSERT_TRUE(r.ok()) << r.error();
  // rfind from position 0 can match only at the start, so 0 means the prefix fits. The prefix
  // stops before the latency, which varies from run to run.
  EXPECT_EQ(json::to_compact(r.value()).rfind(R"({"ok":true,"provider":"deepseek","model":"deepseek-v4-pro","latencyMs":)", 0),
            0u)
      << json::to_compact(r.value());
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-typed-key-777");
  // The answer could echo the typed model without using it, so the request body is checked too.
  auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body->get("model"), json::Value("deepseek-v4-pro"));

  EXPECT_EQ(testing::read_file(settings_file()), before);
  EXPECT_EQ(store_->item("deepseek"), kConnectionTestStoredKey);
  expect_store_only_read();
}

TEST_F(ConnectionTestCommandTest, AbsentNullOrBlankArgumentsLeaveTheStoredValues) {
  save_settings(true, "deepseek", "stored-model");
  for (const char* args : {R"({})", R"({"apiKey": null, "model": null})", R"({"apiKey": "", "model": ""})",
                           R"({"apiKey": "  \u2003 ", "model": "\n"})"}) {
    SCOPED_TRACE(args);
    fake_.push(FakeReply::openai_whole("pong"));
    // The fake keeps requests across the loop: on the third pass before is 2 and the list must
    // grow to 3.
    const std::size_t before = fake_.request_count();
    auto r = call_text(args);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r.value().get("model"), json::Value("stored-model"));
    auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().header("authorization"), "Bearer " + std::string(kConnectionTestStoredKey));
    EXPECT_EQ(*json::parse(requests.back().body)->get("model"), json::Value("stored-model"));
  }
}

TEST_F(ConnectionTestCommandTest, RefusalsComeInTheirOrderBeforeAnyRequest) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // no value: a disabled but otherwise valid file
    const char* label;
    const char* args;
    std::string error;
  };
  // The first two cases have two grounds for refusal each, so the error shows which check wins:
  // window first, then a readable file, then the enabled flag.
  const std::vector<Case> cases = {
      {"another window, broken file", std::string("{ not json"), "settings", "{}", "AI_ASSISTANT_ACCESS_DENIED"},
      {"another window, disabled", std::nullopt, "quick-note", R"({"apiKey": "sk-typed-key-777"})",
       "AI_ASSISTANT_ACCESS_DENIED"},
      {"broken file", std::string("{ not json"), "main", "{}", "AI_ASSISTANT_SETTINGS_INVALID"},
      {"disabled, typed key and model", std::nullopt, "main", R"({"apiKey": "sk-typed-key-777", "model": "m"})",
       "AI_ASSISTANT_DISABLED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.file)
      testing::write_file(settings_file(), *c.file);
    else
      save_settings(false);
    auto r = call_text(c.args, c.label);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_EQ(fake_.request_count(), 0u);

  // Arguments are decoded first: a wrong type fails the call from any window.
  auto r = call_text(R"({"apiKey": 5})", "settings");
  ASSERT_FALSE(r.ok());
  // A window refusal would read AI_ASSISTANT_ACCESS_DENIED, which does not contain the field name,
  // so this tells the two apart.
  EXPECT_NE(r.error().text().find("apiKey"), std::string::npos) << r.error().text();
}

TEST_F(ConnectionTestCommandTest, ATypedKeyForAProviderWithoutAStoredOneIsNotTried) {
  // The file says enabled and nothing is put in the store, so the refusal below does not come from
  // the flag.
  testing::write_file(settings_file(), R"({"enabled": true, "activeProvider": "deepseek"})");
  auto r = call_text(R"({"apiKey": "sk-typed-key-777"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "AI_ASSISTANT_DISABLED");
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(ConnectionTestCommandTest, ProbeFailuresComeBackAsTheirTexts) {
  save_settings(true);
  fake_.push(FakeReply::error_status(401, "Incorrect API key provided: {api_key}."));
  auto r = call_text(R"({"apiKey": "  sk-typed-key-777  "})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "API Key 无效或已过期（HTTP 401），请核对 DeepSeek 密钥后重试。");

  fake_.push(FakeReply::error_status(503, "overloaded for {api_key}"));
  // The key is typed with spaces but sent trimmed, so redaction has to match the trimmed form;
  // searching for the raw argument would miss the echoed key.
  r = call_text(R"({"apiKey": "  sk-typed-key-777  "})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().find("sk-typed-key-777"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("overloaded for [REDACTED_KEY]"), std::string::npos) << r.error().text();

  // The stalled reply never sends headers, so only this limit ends the call.
  set_probe_time_limit(300ms);
  fake_.push(FakeReply::stall_before_headers());
  r = call_text("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kProbeTimeoutText);
}

TEST_F(ConnectionTestCommandTest, AnActiveProviderOutsideTheTableIsReportedByTheBuild) {
  // A key is stored under this name too, so the refusal is about the provider and not a missing
  // key.
  save_settings(true, "nope");
  auto r = call_text("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "AI_ASSISTANT_UNSUPPORTED_PROVIDER");
  EXPECT_EQ(fake_.request_count(), 0u);
}

}  // namespace
}  // namespace tova::ai_assistant
