// The assistant's settings and its connection test through `tovaline bridge` against a throw-away
// Secret Service: the keys go to the keyring and never to the file, a reply, an event or the log. Runs only inside
// tests/support/keyring_session.sh (its CTest entry), never against the user's own keyring.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/credential_store.h"
#include "save_fixture.h"
#include "support/app_home.h"
#include "support/bridge_session.h"
#include "support/fake_llm/fake_llm.h"
#include "support/scratch.h"

namespace tova::ai_assistant {
namespace {

using ::tova::testing::BridgeSession;
using ::tova::testing::read_file;
using testing::kDefaultSettingsFile;

constexpr const char* kProviders[] = {"deepseek", "openai"};

// One call's lines taken apart: the reply and the settings events before it.
struct BridgeCall {
  json::Value reply;
  std::vector<json::Value> events;
  std::vector<std::string> lines;
};

class SettingsKeyringBridgeTest : public ::tova::testing::AppHomeTest {
 protected:
  void SetUp() override {
    if (!::tova::testing::inside_keyring_session()) GTEST_SKIP() << "runs only inside tests/support/keyring_session.sh";
    AppHomeTest::SetUp();
    keyring_ = make_secret_service_credential_store();
    // The session's keyring outlives a test: every case starts without the assistant's items.
    for (const char* provider : kProviders) ASSERT_TRUE(keyring_->remove(provider)) << provider;
  }

  std::filesystem::path settings_file() const { return data() / "ai-assistant-settings.json"; }
  std::string file_text() const {
    return std::filesystem::exists(settings_file()) ? read_file(settings_file()) : std::string();
  }
  unsigned file_mode() const {
    struct stat st {};
    if (::stat(settings_file().c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  std::optional<std::string> stored(const char* provider) {
    auto item = keyring_->read(provider);
    EXPECT_TRUE(item) << item.error();
    return item ? *item : std::nullopt;
  }

  BridgeCall call(BridgeSession& bridge, int id, const std::string& cmd, const std::string& args,
                  const std::string& window = "main") {
    auto parsed_args = json::parse(args);
    EXPECT_TRUE(parsed_args) << args;
    json::Object request{{"id", json::Value(id)},
                         {"cmd", json::Value(cmd)},
                         {"args", parsed_args ? *parsed_args : json::Value()},
                         {"window", json::Value(window)}};
    BridgeCall out;
    out.lines = bridge.send(json::Value(std::move(request)));
    for (const std::string& line : out.lines) {
      auto v = json::parse(line);
      EXPECT_TRUE(v) << line;
      if (!v) continue;
      if (v->get("event") && v->get("event")->as_string() == "ai-assistant-settings-changed") out.events.push_back(*v);
      if (v->get("id")) out.reply = *v;
    }
    return out;
  }
  static std::string error_of(const BridgeCall& c) {
    const json::Value* e = c.reply.get("error");
    return e && e->is_string() ? e->as_string() : "(no error) " + json::to_compact(c.reply);
  }
  static std::string default_file_with_enabled() {
    std::string text(kDefaultSettingsFile);
    text.replace(text.find("\"enabled\": false"), 16, "\"enabled\": true");
    return text;
  }

  std::shared_ptr<CredentialStore> keyring_;
};

TEST_F(SettingsKeyringBridgeTest, SavesPutTheKeyInTheKeyringAndRefusalsChangeNothing) {
  const std::string key = "sk-bridge-key-0123";
  BridgeSession bridge(env());

  BridgeCall fresh = call(bridge, 1, "get_ai_assistant_settings", "{}");
  ASSERT_TRUE(fresh.reply.get("ok")) << json::to_compact(fresh.reply);
  EXPECT_EQ(fresh.reply.get("ok")->get("hasApiKey")->as_bool(), false);
  EXPECT_FALSE(std::filesystem::exists(settings_file()));

  BridgeCall on = call(bridge, 2, "update_ai_assistant_settings",
                       R"({"patch":{"apiKey":"  )" + key + R"(  ","enabled":true}})");
  ASSERT_TRUE(on.reply.get("ok")) << json::to_compact(on.reply);
  const json::Value view = *on.reply.get("ok");
  EXPECT_EQ(view.get("enabled")->as_bool(), true);
  EXPECT_EQ(view.get("hasApiKey")->as_bool(), true);
  EXPECT_EQ(view.get("apiKeyHint")->as_string(), "sk-••••0123");
  ASSERT_EQ(on.events.size(), 1u);
  EXPECT_EQ(on.events[0].get("target")->as_string(), "main");
  EXPECT_EQ(*on.events[0].get("payload"), view);
  for (const std::string& line : on.lines) EXPECT_EQ(line.find("bridge-key"), std::string::npos) << line;
  EXPECT_EQ(file_text(), default_file_with_enabled());
  EXPECT_EQ(file_mode(), 0600u);
  EXPECT_EQ(stored("deepseek"), key);

  BridgeCall read_back = call(bridge, 3, "get_ai_assistant_settings", "{}");
  ASSERT_TRUE(read_back.reply.get("ok")) << json::to_compact(read_back.reply);
  EXPECT_EQ(*read_back.reply.get("ok"), view);

  // Refused: from another window, and from main with a provider that is not offered.
  struct Refusal {
    const char* window;
    const char* args;
    const char* error;
  } refusals[] = {
      {"other", R"({"patch":{"apiKey":""}})", "AI_ASSISTANT_ACCESS_DENIED"},
      {"Main", R"({"patch":{"enabled":false}})", "AI_ASSISTANT_ACCESS_DENIED"},
      {"main", R"({"patch":{"activeProvider":"openai","apiKey":""}})", "AI_ASSISTANT_UNSUPPORTED_PROVIDER"},
      {"main", R"({"patch":{"apiKey":"sk-with\ttab"}})", "AI_ASSISTANT_API_KEY_INVALID"},
      {"main", R"({"patch":{"model":""}})", "AI_ASSISTANT_MODEL_INVALID"},
  };
  int id = 10;
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(std::string(r.window) + " " + r.args);
    BridgeCall refused = call(bridge, ++id, "update_ai_assistant_settings", r.args, r.window);
    EXPECT_EQ(error_of(refused), r.error);
    EXPECT_TRUE(refused.events.empty());
    EXPECT_EQ(file_text(), default_file_with_enabled());
    EXPECT_EQ(stored("deepseek"), key);
  }
  BridgeCall view_elsewhere = call(bridge, 20, "get_ai_assistant_settings", "{}", "other");
  EXPECT_EQ(error_of(view_elsewhere), "AI_ASSISTANT_ACCESS_DENIED");

  // A key of spaces removes the item and saves the assistant off.
  BridgeCall removed = call(bridge, 21, "update_ai_assistant_settings", R"({"patch":{"apiKey":"   "}})");
  ASSERT_TRUE(removed.reply.get("ok")) << json::to_compact(removed.reply);
  EXPECT_EQ(removed.reply.get("ok")->get("enabled")->as_bool(), false);
  EXPECT_TRUE(removed.reply.get("ok")->get("apiKeyHint")->is_null());
  ASSERT_EQ(removed.events.size(), 1u);
  EXPECT_EQ(stored("deepseek"), std::nullopt);
  EXPECT_EQ(file_text(), kDefaultSettingsFile);
  EXPECT_EQ(bridge.finish(), 0);

  for (const std::string& line : log_lines()) EXPECT_EQ(line.find("bridge-key"), std::string::npos) << line;
}

TEST_F(SettingsKeyringBridgeTest, AKeyFromAnOlderFileMovesIntoTheKeyring) {
  std::filesystem::create_directories(data());
  ::tova::testing::write_file(settings_file(),
                              R"({"version":1,"enabled":true,"activeProvider":"deepseek","providers":{)"
                              R"("deepseek":{"apiKey":"legacy-key-0123456789"},"openai":{"apiKey":"openai-legacy"}}})");
  BridgeSession bridge(env());
  BridgeCall saved = call(bridge, 1, "update_ai_assistant_settings", R"({"patch":{}})");
  ASSERT_TRUE(saved.reply.get("ok")) << json::to_compact(saved.reply);
  EXPECT_EQ(saved.reply.get("ok")->get("hasApiKey")->as_bool(), true);
  EXPECT_EQ(saved.reply.get("ok")->get("enabled")->as_bool(), true);
  EXPECT_EQ(stored("deepseek"), "legacy-key-0123456789");
  EXPECT_EQ(stored("openai"), "openai-legacy");
  const std::string text = file_text();
  EXPECT_EQ(text.find("apiKey"), std::string::npos) << text;
  EXPECT_EQ(text.find("legacy"), std::string::npos) << text;
  EXPECT_EQ(file_mode(), 0600u);

  // Read again by a new process, from the keyring alone.
  BridgeCall view = call(bridge, 2, "get_ai_assistant_settings", "{}");
  ASSERT_TRUE(view.reply.get("ok")) << json::to_compact(view.reply);
  EXPECT_EQ(*view.reply.get("ok"), *saved.reply.get("ok"));
  EXPECT_EQ(bridge.finish(), 0);
  BridgeSession again(env());
  BridgeCall later = call(again, 1, "get_ai_assistant_settings", "{}");
  ASSERT_TRUE(later.reply.get("ok")) << json::to_compact(later.reply);
  EXPECT_EQ(*later.reply.get("ok"), *saved.reply.get("ok"));
  EXPECT_EQ(again.finish(), 0);
}

// A keyring locked after the key was saved: the key is out of reach, not gone, and the view says
// why; a save is refused with the keyring's reason and changes nothing. The keyring stays locked:
// this suite has a session of its own (its CTest entry), thrown away after it.
using SettingsLockedKeyringBridgeTest = SettingsKeyringBridgeTest;

TEST_F(SettingsLockedKeyringBridgeTest, ALockedKeyringIsNamedInTheViewAndRefusesASaveWithItsReason) {
  BridgeSession bridge(env());
  BridgeCall on = call(bridge, 1, "update_ai_assistant_settings", R"({"patch":{"apiKey":"sk-locked-key-0123","enabled":true}})");
  ASSERT_TRUE(on.reply.get("ok")) << json::to_compact(on.reply);
  EXPECT_EQ(on.reply.get("ok")->get("keyStoreProblem"), nullptr) << "nothing to say while the keyring answers";
  const std::string before = file_text();
  ASSERT_EQ(std::system("dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/aliases/default "
                        ">/dev/null"),
            0);

  BridgeCall view = call(bridge, 2, "get_ai_assistant_settings", "{}");
  ASSERT_TRUE(view.reply.get("ok")) << json::to_compact(view.reply);
  EXPECT_EQ(view.reply.get("ok")->get("hasApiKey")->as_bool(), false);
  ASSERT_NE(view.reply.get("ok")->get("keyStoreProblem"), nullptr) << json::to_compact(view.reply);
  EXPECT_EQ(view.reply.get("ok")->get("keyStoreProblem")->as_string(), "locked");

  BridgeCall refused = call(bridge, 3, "update_ai_assistant_settings", R"({"patch":{"apiKey":"sk-other-key-4567"}})");
  const std::string error = error_of(refused);
  EXPECT_EQ(error.rfind("AI_ASSISTANT_SETTINGS_SAVE_FAILED: ", 0), 0u) << error;
  EXPECT_NE(error.find("the keyring is locked"), std::string::npos) << error;
  EXPECT_EQ(error.find("sk-"), std::string::npos) << error;
  EXPECT_TRUE(refused.events.empty());
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(bridge.finish(), 0);
}

// A new desktop session whose login password did not unlock the keyring: its daemon starts with
// the saved key locked away, known only by hashed attributes. The key is out of reach, not gone:
// the view names the lock, the log says so once per run, and neither a new key nor the switch is
// saved over it; once the keyring opens, the key is the one saved before, alone. A session of its
// own (its CTest entry): the daemon is restarted.
using SettingsKeyringLockedAtStartBridgeTest = SettingsKeyringBridgeTest;

TEST_F(SettingsKeyringLockedAtStartBridgeTest, AKeyringLockedSinceTheSessionBeganIsNamedAndNothingIsSavedOverTheKey) {
  const std::string restart = std::getenv("TOVA_KEYRING_SESSION_RESTART") ? std::getenv("TOVA_KEYRING_SESSION_RESTART") : "";
  const std::string password = std::getenv("TOVA_KEYRING_SESSION_PASSWORD") ? std::getenv("TOVA_KEYRING_SESSION_PASSWORD") : "";
  ASSERT_FALSE(restart.empty()) << "keyring_session.sh gave no restart command";
  const auto restart_with = [&](const std::string& pw) { return std::system((restart + " '" + pw + "'").c_str()) == 0; };
  const auto items_listed = [] {
    auto listed = ::tova::testing::run_process(
        "/usr/bin/secret-tool", {"search", "--all", "xdg:schema", "com.pelkaro.desktop.ai-assistant", "provider", "deepseek"}, {});
    const std::string both = "\n" + listed.out + listed.err;
    std::size_t items = 0;
    for (std::size_t at = both.find("\nlabel = "); at != std::string::npos; at = both.find("\nlabel = ", at + 1)) ++items;
    return items;
  };

  json::Value saved_view;
  {
    BridgeSession bridge(env());
    BridgeCall on = call(bridge, 1, "update_ai_assistant_settings", R"({"patch":{"apiKey":"sk-saved-key-0123","enabled":true}})");
    ASSERT_TRUE(on.reply.get("ok")) << json::to_compact(on.reply);
    saved_view = *on.reply.get("ok");
    EXPECT_EQ(bridge.finish(), 0);
  }
  const std::string before = file_text();
  // This process's own keyring connection knows the ended daemon: from here on only the bridge and
  // secret-tool ask the keyring.
  ASSERT_TRUE(restart_with("not-the-login-password"));

  {
    BridgeSession bridge(env());
    BridgeCall view = call(bridge, 1, "get_ai_assistant_settings", "{}");
    ASSERT_TRUE(view.reply.get("ok")) << json::to_compact(view.reply);
    const json::Value& shown = *view.reply.get("ok");
    ASSERT_NE(shown.get("keyStoreProblem"), nullptr) << "the key read as absent: " << json::to_compact(shown);
    EXPECT_EQ(shown.get("keyStoreProblem")->as_string(), "locked");
    EXPECT_EQ(shown.get("hasApiKey")->as_bool(), false);
    EXPECT_EQ(*call(bridge, 2, "get_ai_assistant_settings", "{}").reply.get("ok"), shown);

    // Neither a key typed now nor the switch is saved over the one behind the lock.
    int id = 10;
    for (const char* patch : {R"({"patch":{"apiKey":"sk-typed-while-locked"}})", R"({"patch":{"enabled":true}})",
                              R"({"patch":{"apiKey":""}})"}) {
      SCOPED_TRACE(patch);
      BridgeCall refused = call(bridge, ++id, "update_ai_assistant_settings", patch);
      const std::string error = error_of(refused);
      EXPECT_EQ(error.rfind("AI_ASSISTANT_SETTINGS_SAVE_FAILED: ", 0), 0u) << error;
      EXPECT_NE(error.find("the keyring is locked"), std::string::npos) << error;
      EXPECT_EQ(error.find("sk-"), std::string::npos) << error;
      EXPECT_TRUE(refused.events.empty());
      EXPECT_EQ(file_text(), before);
    }
    EXPECT_EQ(bridge.finish(), 0);
  }
  // Logged once for the run, with no key in it.
  std::size_t logged = 0;
  for (const std::string& line : log_lines()) {
    if (line.find("\"settings_load\"") != std::string::npos && line.find("\"resource_unavailable\"") != std::string::npos) ++logged;
    EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
  }
  EXPECT_EQ(logged, 1u) << ::testing::PrintToString(log_lines());

  ASSERT_TRUE(restart_with(password));
  EXPECT_EQ(items_listed(), 1u) << "nothing was stored beside the saved key";
  BridgeSession bridge(env());
  BridgeCall view = call(bridge, 1, "get_ai_assistant_settings", "{}");
  ASSERT_TRUE(view.reply.get("ok")) << json::to_compact(view.reply);
  EXPECT_EQ(*view.reply.get("ok"), saved_view) << "the saved key and switch, as they were";
  EXPECT_EQ(bridge.finish(), 0);
}

// The test probes the saved provider (here the fake on loopback, named as DeepSeek's endpoint): the
// answer names provider, model and latency; a typed key answered by a 401 that echoes it comes back
// as the fixed text, and neither key is in any line or in the log.
TEST_F(SettingsKeyringBridgeTest, ConnectionTestProbesTheSavedProviderAndMasksTheKey) {
  const std::string key = "sk-bridge-probe-5555";
  const std::string typed = "sk-typed-unsaved-7777";
  ::tova::testing::FakeLlm fake;
  ::tova::testing::write_file(settings_file(), R"({"providers":{"deepseek":{"baseUrl":")" + fake.base_url() + R"("}}})");
  BridgeSession bridge(env());

  EXPECT_EQ(error_of(call(bridge, 1, "test_ai_assistant_connection", "{}")), "AI_ASSISTANT_DISABLED");
  BridgeCall on = call(bridge, 2, "update_ai_assistant_settings", R"({"patch":{"apiKey":")" + key + R"(","enabled":true}})");
  ASSERT_TRUE(on.reply.get("ok")) << json::to_compact(on.reply);

  fake.push(::tova::testing::FakeReply::openai_whole("pong"));
  BridgeCall tested = call(bridge, 3, "test_ai_assistant_connection", R"({"model":"  deepseek-v4-pro "})");
  ASSERT_TRUE(tested.reply.get("ok")) << json::to_compact(tested.reply);
  const json::Value& result = *tested.reply.get("ok");
  EXPECT_EQ(result.get("ok")->as_bool(), true);
  EXPECT_EQ(result.get("provider")->as_string(), "deepseek");
  EXPECT_EQ(result.get("model")->as_string(), "deepseek-v4-pro");
  EXPECT_TRUE(result.get("latencyMs") && result.get("latencyMs")->is_number());
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0].api_key(), key);

  fake.push(::tova::testing::FakeReply::error_status(401, "Incorrect API key provided: {api_key}."));
  BridgeCall refused = call(bridge, 4, "test_ai_assistant_connection", R"({"apiKey":" )" + typed + R"( "})");
  EXPECT_EQ(error_of(refused), "API Key 无效或已过期（HTTP 401），请核对 DeepSeek 密钥后重试。");
  ASSERT_EQ(fake.request_count(), 2u);
  EXPECT_EQ(fake.requests()[1].api_key(), typed);
  // The typed key was for this one probe: the saved one stays.
  EXPECT_EQ(stored("deepseek"), key);
  EXPECT_EQ(bridge.finish(), 0);
  for (const BridgeCall* c : {&on, &tested, &refused})
    for (const std::string& line : c->lines) {
      EXPECT_EQ(line.find("bridge-probe"), std::string::npos) << line;
      EXPECT_EQ(line.find("typed-unsaved"), std::string::npos) << line;
    }
  for (const std::string& line : log_lines()) {
    EXPECT_EQ(line.find("bridge-probe"), std::string::npos) << line;
    EXPECT_EQ(line.find("typed-unsaved"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tova::ai_assistant
