// update_ai_assistant_settings through the dispatcher: argument decoding first, then the window,
// then the save on the blocking pool.
#include <gtest/gtest.h>

#include "support/dispatch.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "ai_assistant/commands.h"
#include "commands/command_dispatcher.h"
#include "core/runtime.h"
#include "save_fixture.h"

namespace tova::ai_assistant {
namespace {

// Sends update_ai_assistant_settings through a real Dispatcher and checks the answer, the error
// text and the side effects together. The base fixture supplies the scratch folder, the recorded
// events and the in-memory store, which SetUp installs as the process-wide credential store so
// that the command finds it. Each test then goes through call, which parses JSON text, or
// call_with_body, which takes any body. The registry, states and runtime belong to the fixture and
// outlast the calls, so two calls in one test share them.
class SettingsCommandTest : public testing::SettingsSaveTest {
 protected:
  void SetUp() override {
    SettingsSaveTest::SetUp();
    set_credential_store(store);
    register_settings_update_command(registry_);
  }
  void TearDown() override {
    // The runtime goes first, while the store, the event listener and the hooks that a save may
    // reach are still in place.
    runtime_.shutdown();
    set_credential_store(nullptr);
    SettingsSaveTest::TearDown();
  }

  CommandResult call_with_body(const std::string& label, CallBody body) {
    // The dispatcher is made anew for each call; whatever must carry over between calls lives in
    // the members it is given.
    Dispatcher dispatcher(registry_, states_, runtime_);
    return tova::testing::call_from_and_wait(dispatcher, label, "update_ai_assistant_settings", std::move(body));
  }
  CommandResult call(const std::string& label, std::string_view args) {
    auto value = json::parse(args);
    EXPECT_TRUE(value) << args;
    // Text that does not parse is recorded as a failure, but the call still goes out with a
    // default JSON value, so the test runs on.
    return call_with_body(label, CallBody(value ? *value : json::Value()));
  }

  StateRegistry states_;
  CommandRegistry registry_;
  Runtime runtime_{2};
};

TEST_F(SettingsCommandTest, TheAnswerIsTheViewAndTheEventCarriesTheSame) {
  auto answer = call("main", R"({"patch":{"apiKey":"sk-abcdefgh1234","enabled":true}})");
  ASSERT_TRUE(answer) << answer.error();
  const auto events = emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].payload, static_cast<const json::Value&>(*answer));
  EXPECT_EQ(answer->get("hasApiKey")->as_bool(), true);
  EXPECT_EQ(answer->get("enabled")->as_bool(), true);
  // Only the middle of the key is searched for, because the view may show a hint with the start
  // and the last four characters, here "sk-" and "1234".
  EXPECT_EQ(json::to_compact(*answer).find("abcdefgh"), std::string::npos);
  // The patch names no provider, so the key is filed under the active one, which is "deepseek" by
  // default.
  EXPECT_EQ(store->item("deepseek"), "sk-abcdefgh1234");
}

TEST_F(SettingsCommandTest, OtherWindowsAreRefusedBeforeAnythingIsRead) {
  // A file the load would refuse: the window comes first.
  write_settings("{not json");
  // The label must match "main" exactly: a capital, a trailing space and an empty label are
  // refused like any other name.
  for (const char* label : {"other", "Main", "main ", "", "settings"}) {
    SCOPED_TRACE(label);
    auto refused = call(label, R"({"patch":{"apiKey":"sk-new-key-2"}})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "AI_ASSISTANT_ACCESS_DENIED");
  }
  // The store records reads as well as changes, so an empty list shows that it was not even
  // consulted.
  EXPECT_TRUE(store->calls().empty());
  EXPECT_EQ(file_text(), "{not json");
  EXPECT_TRUE(emitted().empty());
  // The same broken file now gives its own error from the main window, which proves that the
  // refusals above came before the load.
  auto main = call("main", R"({"patch":{}})");
  ASSERT_FALSE(main);
  EXPECT_EQ(main.error().text(), "AI_ASSISTANT_SETTINGS_INVALID");
}

TEST_F(SettingsCommandTest, AnUndecodablePatchIsAnArgumentErrorEvenFromAnotherWindow) {
  const std::string secret = "sk-pasted-into-the-wrong-field";
  // In order: no patch, a null patch, a string for the object, a string for a boolean, an unknown
  // effort, and a repeated field.
  const std::string bodies[] = {
      "{}",
      R"({"patch":null})",
      R"({"patch":")" + secret + "\"}",
      R"({"patch":{"enabled":")" + secret + "\"}}",
      R"({"patch":{"reasoningEffort":"extreme"}})",
      R"({"patch":{"apiKey":"a","apiKey":")" + secret + "\"}}",
  };
  for (const std::string& body : bodies) {
    // Both windows must get the same argument error, which fixes the order: the patch is decoded
    // before the label is checked.
    for (const char* label : {"main", "other"}) {
      SCOPED_TRACE(body + " from " + label);
      auto refused = call(label, body);
      ASSERT_FALSE(refused);
      // rfind with position 0 is a starts-with test; the detail after the prefix is free to
      // change, as long as it does not quote the secret.
      EXPECT_EQ(refused.error().text().rfind("invalid args `patch` for command `update_ai_assistant_settings`: ", 0), 0u)
          << refused.error().text();
      EXPECT_EQ(refused.error().text().find(secret), std::string::npos) << refused.error().text();
    }
  }
  // A raw byte body is refused as a bad patch too, even though its bytes spell an empty JSON
  // object.
  auto bytes = call_with_body("main", CallBody(Bytes{'{', '}'}));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text().rfind("invalid args `patch`", 0), 0u) << bytes.error().text();
  EXPECT_TRUE(store->calls().empty());
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  EXPECT_TRUE(emitted().empty());
}

// A store that throws stands for a save body that ends abnormally.
class ThrowingStore : public CredentialStore {
 public:
  // The thrown text looks like a key, so the exact error comparison in the next test also shows
  // that no exception text reaches the caller.
  Result<std::optional<std::string>> read(std::string_view) override { throw std::runtime_error("sk-in-a-throw"); }
  Status<> store(std::string_view, std::string_view) override { throw std::runtime_error("sk-in-a-throw"); }
  Status<> remove(std::string_view) override { throw std::runtime_error("sk-in-a-throw"); }
};

TEST_F(SettingsCommandTest, ABodyThatEndsAbnormallyIsStateUnavailableAndReleasesTheLock) {
  set_credential_store(std::make_shared<ThrowingStore>());
  auto failed = call("main", R"({"patch":{"sidebarCompact":true}})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "AI_ASSISTANT_STATE_UNAVAILABLE");
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  EXPECT_TRUE(emitted().empty());

  // The second save takes the same path with a working store; it could not succeed if the failed
  // one had kept the lock.
  set_credential_store(store);
  auto saved = call("main", R"({"patch":{"sidebarCompact":true}})");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->get("sidebarCompact")->as_bool(), true);
}

}  // namespace
}  // namespace tova::ai_assistant
