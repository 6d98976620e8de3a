/*
 * Drives the settings commands on an AutomationState and follows each change through its outputs:
 * the returned view, the cached Config, the files in the fixture's directory, the emitted events
 * and, when an endpoint runs, the refresh hook. A successful change must reach them all, while a
 * failed one must leave cache and files alone and emit nothing. The commands lock the state
 * themselves, so tests that touch its fields do so in an inner block that ends before the next
 * command.
 */
#include "automation/state/settings_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "automation/config/files.h"
#include "automation/config/load.h"
#include "automation/state/lock.h"
#include "automation/state/save.h"
#include "core/crypto.h"
#include "core/json_record.h"
#include "state_fixture.h"

namespace tova::automation {
namespace {

using testing::AutomationStateTest;


class SettingsCommandsTest : public AutomationStateTest {
 protected:
  std::string bytes(std::string_view name) const { return ::tova::testing::read_file(file(name)); }
  // Takes the state lock, so call it with no guard held. An empty cache reads as a default Config,
  // which has live text on and no token.
  Config cached() {
    auto locked = lock_automation_state(state);
    EXPECT_TRUE(locked);
    return locked.value().fields().settings.value_or(Config{});
  }
  // ASSERT_TRUE returns from this helper only; a failed save marks the test as failed but the
  // caller carries on.
  void save(const Config& config) { ASSERT_TRUE(save_automation_settings(config, dir())); }
  // The token is filled in because a config with AI on and no token cannot be saved.
  static Config ai_on(std::uint16_t port) {
    Config c;
    c.ai_enabled = true;
    c.port = port;
    c.token = "feedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedface";
    return c;
  }

  // GoogleTest builds a new fixture object for each test, so no cached settings carry over from
  // one test to the next.
  AutomationState state;
};

TEST_F(SettingsCommandsTest, TokenResetSavesANewTokenEveryTimeAndShowsItNowhere) {
  auto first = reset_ai_token(state);
  ASSERT_TRUE(first) << first.error();
  const std::string token_one = cached().token;
  EXPECT_TRUE(is_lower_hex(token_one, 64));
  auto stored = read_automation_config(dir());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->token, token_one);
  for (std::string_view name : {kMainSettingsFileName, kAiSettingsFileName, kNoteAccessFileName}) {
    // The mask drops the file type bits and keeps the permissions: 0600 lets only the owner read
    // and write, which matters because the main file holds the token in plain text.
    struct stat st {};
    ASSERT_EQ(::stat(file(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_FALSE(first->running);  // no endpoint: nothing published

  auto second = reset_ai_token(state);
  ASSERT_TRUE(second) << second.error();
  const std::string token_two = cached().token;
  EXPECT_NE(token_two, token_one);
  EXPECT_NE(bytes(kMainSettingsFileName).find(token_two), std::string::npos);

  // Two events with equal payloads: the token is not part of the snapshot.
  const auto events = emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, events[1].payload);
  EXPECT_EQ(events[0].payload, serialize_settings_view(*first));
  EXPECT_EQ(events[0].target, "main");
  // The payloads were just found equal, so searching one of them for both tokens covers both
  // events.
  for (const std::string& token : {token_one, token_two})
    EXPECT_EQ(json::to_compact(events[1].payload).find(token), std::string::npos);
}

TEST_F(SettingsCommandsTest, TokenResetWithoutEntropyChangesNothing) {
  // This reset must come before the random source is replaced, so that there is a saved token and
  // file for the failing reset to preserve.
  ASSERT_TRUE(reset_ai_token(state));
  const Config before = cached();
  const std::string main_before = bytes(kMainSettingsFileName);
  set_token_random_source([](std::span<std::uint8_t>) { return false; });
  auto reset = reset_ai_token(state);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error(), "TRANSFER_RANDOM_FAILED");
  EXPECT_EQ(cached(), before);
  EXPECT_EQ(bytes(kMainSettingsFileName), main_before);
  EXPECT_EQ(emitted().size(), 1u);  // only the first reset's
}

TEST_F(SettingsCommandsTest, ARunningEndpointGetsTheSavedSettings) {
  std::vector<Config> handed;
  ServerHandle* seen = nullptr;
  // The hook records into locals by reference, so it must not run after this test body ends.
  set_refresh_endpoint_access_hook([&](ServerHandle& server, const Config& config) {
    seen = &server;
    handed.push_back(config);
  });
  ASSERT_TRUE(set_realtime_text(state, false));  // stopped: the endpoint is not touched
  EXPECT_TRUE(handed.empty());

  const auto endpoint = running_endpoint();
  {
    auto locked = lock_automation_state(state);
    ASSERT_TRUE(locked);
    // The local copy of the pointer stays behind so that the hook's server can be compared with it
    // below.
    locked.value().fields().server = endpoint;
  }
  auto reset = reset_ai_token(state);
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_TRUE(reset->running);
  auto realtime = set_realtime_text(state, true);
  ASSERT_TRUE(realtime) << realtime.error();
  // One entry from the token reset and one from the live text change; the earlier call without an
  // endpoint added none.
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(seen, endpoint.get());
  // The second command changes only the switch, so it must hand over the token that the reset had
  // just made.
  EXPECT_EQ(handed[0].token, handed[1].token);
  EXPECT_EQ(handed[1], cached());
  EXPECT_TRUE(handed[1].realtime_text_enabled);
}

TEST_F(SettingsCommandsTest, RealtimeIsSavedCachedAndAnnouncedEvenWhenUnchanged) {
  auto off = set_realtime_text(state, false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(off->realtime_text_enabled);
  EXPECT_FALSE(cached().realtime_text_enabled);
  EXPECT_NE(bytes(kMainSettingsFileName).find("\"realtimeTextEnabled\": false"), std::string::npos) << bytes(kMainSettingsFileName);

  // The same value again still writes the files and emits.
  std::filesystem::remove(file(kMainSettingsFileName));
  // With the main file removed, its return proves a real write; comparing contents could not,
  // since the same value gives the same text.
  auto again = set_realtime_text(state, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::filesystem::exists(file(kMainSettingsFileName)));
  const auto events = emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload, serialize_settings_view(*again));
  EXPECT_EQ(events[1].payload.get("realtimeTextEnabled")->as_bool(), false);

  // Only the switch changes.
  Config expected = cached();
  // Comparing the whole Config afterwards also catches a command that alters some other setting
  // along with the switch.
  expected.realtime_text_enabled = true;
  ASSERT_TRUE(set_realtime_text(state, true));
  EXPECT_EQ(cached(), expected);
}

// Live text asks the same cache whether it may send as the user types.
TEST_F(SettingsCommandsTest, LiveTextFollowsTheSwitch) {
  // Holds the mutex while loading and releases it on return, so set_realtime_text can lock between
  // calls. A failed load returns true, which would also fail the check made after switching off.
  auto live_setting = [&]() {
    PoisonLock held(state.mutex);
    auto settings = state.load_transfer_settings();
    EXPECT_TRUE(settings) << settings.error();
    return settings ? settings->realtime_text_enabled : true;
  };
  EXPECT_TRUE(live_setting());
  ASSERT_TRUE(set_realtime_text(state, false));
  EXPECT_FALSE(live_setting());
  ASSERT_TRUE(set_realtime_text(state, true));
  EXPECT_TRUE(live_setting());
}

TEST_F(SettingsCommandsTest, ARefusedSaveLeavesTheCacheAndFiles) {
  {
    // A cached value that cannot be saved (as if the files had been edited meanwhile).
    auto locked = lock_automation_state(state);
    ASSERT_TRUE(locked);
    Config broken;
    // An images limit of 0 makes every save fail. The limit error below also shows that the
    // commands start from this cached value: with no files on disk, a fresh load would give
    // defaults that save without error.
    broken.record_query_limits.images = 0;
    locked.value().fields().settings = broken;
    locked.value().fields().settings_dir = dir();
  }
  auto realtime = set_realtime_text(state, false);
  ASSERT_FALSE(realtime);
  EXPECT_EQ(realtime.error(), "TRANSFER_AI_QUERY_LIMIT_INVALID");
  // The command asked for false, so a cache updated before the save succeeded would show it here.
  EXPECT_TRUE(cached().realtime_text_enabled);
  auto reset = reset_ai_token(state);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error(), "TRANSFER_AI_QUERY_LIMIT_INVALID");
  // The reset's new token must be dropped when the save fails, or the cache would hold a token
  // that no file has.
  EXPECT_TRUE(cached().token.empty());
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_TRUE(emitted().empty());
}

TEST_F(SettingsCommandsTest, TheClientConfigurationIsForTheMainWindowWithAiAccessOn) {
  // The label must match "main" exactly, with no case folding or trimming. The row "other" with AI
  // off gets the access error, so the label is checked before the AI switch.
  struct Case {
    const char* label;
    bool ai_enabled;
    const char* error;  // nullptr: the configuration
  } cases[] = {
      {"other", true, "TRANSFER_ACCESS_DENIED"},
      {"", true, "TRANSFER_ACCESS_DENIED"},
      {"Main", true, "TRANSFER_ACCESS_DENIED"},
      {"main ", true, "TRANSFER_ACCESS_DENIED"},
      {"other", false, "TRANSFER_ACCESS_DENIED"},
      {"main", false, "TRANSFER_AI_DISABLED"},
      {"main", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.label + "' ai " + (c.ai_enabled ? "on" : "off"));
    Config config = ai_on(20003);
    config.ai_enabled = c.ai_enabled;
    save(config);
    // A new state for each row makes the command read the config just saved instead of one cached
    // by the row before.
    AutomationState fresh;
    auto answer = device_transfer_ai_config(fresh, c.label);
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.error);
      // The token stays in the saved config even with AI off, so this check has something to find
      // in every refused row.
      EXPECT_EQ(answer.error().find(config.token), std::string::npos);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    // The port saved above must appear in the URL and the token in the header; the text is
    // compared whole, so key order counts too.
    EXPECT_EQ(json::to_compact(json::encode(*answer)),
              R"({"mcpServers":{"tovaline":{"type":"http","url":"http://127.0.0.1:20003/mcp",)"
              R"("headers":{"Authorization":"Bearer )" + config.token + R"("}}}})");
  }
}

TEST_F(SettingsCommandsTest, StateAndLoadFailuresReachEveryCommand) {
  using Body = std::function<Result<json::Value>(AutomationState&)>;
  // Turns a view result into the JSON result that the client configuration also gives, so one loop
  // can run every command.
  auto view_of = [](Result<DeviceTransferSettingsView> r) -> Result<json::Value> {
    if (!r) return err(r.error());
    return serialize_settings_view(*r);
  };
  const std::pair<const char*, Body> bodies[] = {
      {"settings", [&](AutomationState& s) { return view_of(read_device_transfer_settings(s)); }},
      {"client configuration",
       [](AutomationState& s) -> Result<json::Value> {
         auto r = device_transfer_ai_config(s, "main");
         if (!r) return err(r.error());
         return json::encode(*r);
       }},
      {"token reset", [&](AutomationState& s) { return view_of(reset_ai_token(s)); }},
      {"realtime", [&](AutomationState& s) { return view_of(set_realtime_text(s, false)); }},
  };
  // The port is a string instead of a number, so the file parses as JSON but is refused as
  // settings.
  const std::string broken = R"({"version":1,"port":"19422"})";
  ::tova::testing::write_file(file(kMainSettingsFileName), broken);
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    AutomationState readable;
    auto failed = body(readable);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "TRANSFER_SETTINGS_READ_FAILED");
    // An unreadable file must stay as it is; a command that fell back to defaults and saved them
    // would overwrite the user's settings.
    EXPECT_EQ(bytes(kMainSettingsFileName), broken);

    AutomationState poisoned;
    // The broken file is still on disk, so getting the state error instead of the read error shows
    // that the lock is checked before loading.
    poisoned.mutex.mark_poisoned();
    auto refused = body(poisoned);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "TRANSFER_STATE_UNAVAILABLE");
  }
  EXPECT_FALSE(std::filesystem::exists(file(kAiSettingsFileName)));
  EXPECT_TRUE(emitted().empty());
}

}  // namespace
}  // namespace tova::automation
