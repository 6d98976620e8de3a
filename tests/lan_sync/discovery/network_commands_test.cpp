// The LAN switch, the refresh and the status read: what the switch stores and starts or stops (on
// the multicast twin and loopback listeners), the refresh's one-request channel and its wait, and
// the refusals with what survives them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dstatus_fixture.h"
#include "lan_sync/session/session_steps_twin.h"
#include "lan_sync/discovery/network_settings.h"

namespace tova::lan_sync::dstatus_testing {
namespace {

using namespace std::chrono_literals;

void network_write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class NetworkCommandsTest : public DiscoveryCommandTest {
 protected:
  void SetUp() override {
    DiscoveryCommandTest::SetUp();
    // Replaces the real runtime start after the base has set up its states, so switching on in
    // these cases uses the twin.
    use_twin_runtime();
  }
  std::filesystem::path settings_path() const { return config_path() / kNetworkSettingsFileName; }
  // Calls the function behind the command directly, for cases that compare the plain error code
  // instead of the command's answer text.
  Status<> set_enabled(bool enabled, bool only_if_unset) {
    return set_lan_sync_enabled(*discovery_, lan_, storage_, enabled, only_if_unset);
  }
};

TEST_F(NetworkCommandsTest, StatusReadStartsAndLoadsNothing) {
  network_write(settings_path(), R"({"version":1,"enabled":true})");
  const std::string answer = call("get_lan_discovery_status");
  EXPECT_TRUE(answers_status(answer));
  // The file says enabled, yet the answer does not count it as configured, because reading the
  // status does not load the setting.
  EXPECT_NE(answer.find("\"activationConfigured\":false"), std::string::npos);
  // Set in memory only. Enabled without a runtime reads as "starting", and the two checks below
  // show that asking neither started one nor loaded the file.
  discovery_->network.enabled = true;
  EXPECT_NE(call("get_lan_discovery_status").find("\"state\":\"starting\""), std::string::npos);
  EXPECT_FALSE(discovery_->runtime);
  EXPECT_FALSE(discovery_->network.loaded);
}

TEST_F(NetworkCommandsTest, SwitchStoresTheSettingAndBringsTheRuntimeInLine) {
  struct Case {
    const char* name;
    std::optional<std::string> settings_file;
    std::vector<trust::Peer> trusted;  // written to the identity file beforehand
    bool enabled;
    bool only_if_unset;
    std::optional<std::string> error;
    std::optional<std::string> file_after;  // nullopt: as before
    bool runs;
  };
  const std::string on = R"({"version":1,"enabled":true})";
  const std::string off = R"({"version":1,"enabled":false})";
  const std::string invalid = R"({"version":2,"enabled":true})";
  // With "only if unset", a stored value wins over the request: off stays off. Where no file
  // exists but a trusted device does, the migration stores on, although the caller asked for off.
  // An unreadable setting refuses the conditional switch, while the unconditional one overwrites
  // it.
  const std::vector<Case> cases = {
      {"on only if unset, already off", off, {}, true, true, std::nullopt, std::nullopt, false},
      {"on only if unset, nothing there", std::nullopt, {}, true, true, std::nullopt, on, true},
      {"off only if unset, migration finds trust", std::nullopt, {{kTrustedDevice, "Desk"}}, false, true, std::nullopt,
       on, true},
      {"only if unset, invalid file", invalid, {}, true, true, "SYNC_NETWORK_LOAD_FAILED", std::nullopt, false},
      {"invalid file overwritten", invalid, {}, true, false, std::nullopt, on, true},
      {"off over on", on, {}, false, false, std::nullopt, off, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New states and removed files keep a setting or identity from one row out of the next.
    fresh_states();
    std::filesystem::remove(settings_path());
    std::filesystem::remove(identity_path());
    if (c.settings_file) network_write(settings_path(), *c.settings_file);
    if (!c.trusted.empty()) write_trust(c.trusted);
    const std::string before = dstatus_read(settings_path());
    const auto outcome = set_enabled(c.enabled, c.only_if_unset);
    // Success is turned into nullopt, so one comparison covers both the rows with an error and
    // those without.
    EXPECT_EQ(outcome.ok() ? std::nullopt : std::optional<std::string>(outcome.error()), c.error);
    EXPECT_EQ(dstatus_read(settings_path()), c.file_after.value_or(before));
    EXPECT_EQ(discovery_->runtime != nullptr, c.runs);
  }
}

TEST_F(NetworkCommandsTest, SwitchingOffStopsTheRuntimeAndTheSessionAndKeepsTheIdentityShown) {
  write_trust({{kTrustedDevice, "Desk"}});
  // An explicit null for the optional argument is accepted, just like leaving it out below.
  EXPECT_TRUE(answers_status(call("set_lan_sync_enabled", R"({"enabled":true,"onlyIfUnset":null})")));
  ASSERT_TRUE(discovery_->runtime);
  // Keeps a share of the stop flag, since the runtime that holds it is gone after the switch.
  const auto stop = discovery_->runtime->stop;
  const int events_before = status_events_;

  const std::string answer = call("set_lan_sync_enabled", R"({"enabled":false})");
  EXPECT_TRUE(answers_status(answer));
  EXPECT_FALSE(discovery_->runtime);
  EXPECT_TRUE(stop->load());
  EXPECT_GT(status_events_, events_before);
  EXPECT_NE(answer.find("\"state\":\"disabled\""), std::string::npos);
  // The device id and the remembered devices are still answered with no runtime, so switching off
  // does not blank them.
  EXPECT_NE(answer.find("\"deviceId\":\"00112233445566778899aabbccddeeff\""), std::string::npos);
  EXPECT_NE(answer.find("\"rememberedDevices\":[{\"id\":\"" + kTrustedDevice + "\",\"name\":\"Desk\"}]"),
            std::string::npos);

  // Off while nothing runs: saved, and the session stop still announces the status.
  const int events_again = status_events_;
  EXPECT_TRUE(answers_status(call("set_lan_sync_enabled", R"({"enabled":false})")));
  EXPECT_GT(status_events_, events_again);
}

// The command answers with a status even when the runtime cannot start. The error appears inside
// that status, and the setting stays saved as on.
TEST_F(NetworkCommandsTest, FailedStartIsShownNotReturned) {
  refuse_runtime_start("SYNC_DISCOVERY_LISTEN_FAILED");
  const std::string answer = call("set_lan_sync_enabled", R"({"enabled":true})");
  EXPECT_TRUE(answers_status(answer));
  EXPECT_NE(answer.find("\"state\":\"error\""), std::string::npos);
  EXPECT_NE(answer.find("\"error\":\"SYNC_DISCOVERY_LISTEN_FAILED\""), std::string::npos);
  EXPECT_EQ(dstatus_read(settings_path()), R"({"version":1,"enabled":true})");
  // The next switch clears the error before it tries again.
  use_twin_runtime();
  EXPECT_TRUE(set_enabled(true, false).ok());
  EXPECT_TRUE(discovery_->runtime);
  EXPECT_FALSE(discovery_->last_error.has_value());
}

TEST_F(NetworkCommandsTest, SwitchRefusalsLeaveTheSettingAlone) {
  network_write(settings_path(), R"({"version":1,"enabled":false})");
  const std::string before = dstatus_read(settings_path());

  discovery_->stopped = true;
  EXPECT_EQ(call("set_lan_sync_enabled", R"({"enabled":true})"), "error: SYNC_STOPPED");
  discovery_->stopped = false;
  // The arguments lack the flag, give it as a number, or give the optional one as a string. Only
  // the start of the message is compared, so its details may change.
  for (const std::string arguments : {"{}", R"({"enabled":1})", R"({"enabled":true,"onlyIfUnset":"no"})"})
    EXPECT_EQ(call("set_lan_sync_enabled", arguments).rfind("error: invalid args", 0), 0u) << arguments;

  // One round poisons the network lock and the other the runtime lock. Each starts from new
  // states, so only one lock is poisoned at a time.
  for (int poisoned = 0; poisoned < 2; ++poisoned) {
    fresh_states();
    (poisoned == 0 ? discovery_->network_mutex : discovery_->runtime_mutex).mark_poisoned();
    EXPECT_EQ(set_enabled(true, false).error(), "SYNC_STATE_UNAVAILABLE");
  }
  // The session cannot be stopped: the setting is saved all the same.
  fresh_states();
  network_write(settings_path(), R"({"version":1,"enabled":true})");
  // Poisons the session's control lock. The switch reports the failure, but the file already says
  // off, because the setting is saved before the session is stopped.
  lan_->control->mark_poisoned();
  EXPECT_EQ(set_enabled(false, false).error(), "SYNC_STATE_UNAVAILABLE");
  EXPECT_EQ(dstatus_read(settings_path()), R"({"version":1,"enabled":false})");
  // Puts back the text that the last part compares with, and the next line replaces the state
  // whose lock was poisoned.
  network_write(settings_path(), before);
  lan_ = new_lan_sync_state(config_path(), "This device", test_session_steps());

  // The configuration folder cannot be made.
  fresh_states();
  // A plain file stands where a parent folder would have to be, so creating the folder below it
  // fails whatever rights the test runs with.
  network_write(config_path() / "a-file", "x");
  set_config_dir_override(config_path() / "a-file" / "below");
  EXPECT_EQ(set_enabled(true, false).error(), "SYNC_NETWORK_SAVE_FAILED");
  // The override is put back before the comparison. The stored setting is unchanged, and no
  // runtime was started for a switch that could not be saved.
  set_config_dir_override(config_path());
  EXPECT_EQ(dstatus_read(settings_path()), before);
  EXPECT_FALSE(discovery_->runtime);
}

TEST_F(NetworkCommandsTest, SwitchingOffOverAPoisonedOperationLockKeepsTheRuntime) {
  write_trust({});
  ASSERT_TRUE(set_enabled(true, false).ok());
  ASSERT_TRUE(discovery_->runtime);
  const auto stop = discovery_->runtime->stop;
  // With this lock poisoned the switch fails halfway: the setting is saved as off and the runtime
  // is told to stop, but the discovery state still holds it.
  lan_->runtime->session_change.mark_poisoned();
  EXPECT_EQ(set_enabled(false, false).error(), "SYNC_STATE_UNAVAILABLE");
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(discovery_->runtime);
  EXPECT_EQ(dstatus_read(settings_path()), R"({"version":1,"enabled":false})");
}

TEST_F(NetworkCommandsTest, RefreshAsksTheDiscoveryThreadAndWaitsForItsAnswer) {
  // Off: no runtime to ask, none started.
  EXPECT_EQ(call("refresh_lan_discovery"), "error: SYNC_DISCOVERY_FAILED");
  EXPECT_FALSE(discovery_->runtime);

  // On: the refresh starts the runtime (on the twin) and its discovery thread answers.
  fresh_states();
  // Only the file is written here. The refresh has to load the setting itself before it can know
  // that a runtime is wanted.
  network_write(settings_path(), R"({"version":1,"enabled":true})");
  EXPECT_TRUE(refresh_lan_discovery(*discovery_, lan_, storage_).ok());
  EXPECT_TRUE(discovery_->runtime);
  EXPECT_EQ(build_lan_discovery_status(*discovery_).state, "ready");
}

TEST_F(NetworkCommandsTest, RefreshChannelHoldsOneRequestAndTheWaitIsBounded) {
  install_runtime(write_trust({}));
  const auto channel = discovery_->runtime->refresh;
  // A stand-in for the discovery thread answering `reply` (or dropping the request).
  auto answer_with = [channel](std::optional<Status<>> reply) {
    return std::thread([channel, reply] {
      // Looks up to 400 times with 5 ms between, about 2 s in all, so the thread ends even if no
      // request ever comes.
      for (int i = 0; i < 400; ++i) {
        std::optional<RefreshReply::Sender> request;
        {
          PoisonLock lock(channel->mutex);
          if (channel->pending) {
            // Moving out of an optional leaves it engaged, so the slot is also reset, or it would
            // still look taken. The request leaves under the lock and is answered after it is
            // released.
            request = std::move(channel->pending);
            channel->pending.reset();
          }
        }
        if (request) {
          // Without a reply the sender is destroyed unused as the thread returns. The waiting
          // refresh must take that as a failure.
          if (reply) request->send(*reply);
          return;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  };
  struct Case {
    const char* name;
    std::optional<Status<>> reply;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"success", Status<>(::tova::ok_status()), std::nullopt},
      {"the worker's error", Status<>(err(std::string("SYNC_DISCOVERY_FAILED: register"))),
       "SYNC_DISCOVERY_FAILED: register"},
      {"request dropped", std::nullopt, "SYNC_DISCOVERY_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread worker = answer_with(c.reply);
    const auto outcome = refresh_lan_discovery(*discovery_, lan_, storage_, 2000ms);
    worker.join();
    EXPECT_EQ(outcome.ok() ? std::nullopt : std::optional<std::string>(outcome.error()), c.error);
  }

  // Nobody takes the request: refused after the wait; a second one meanwhile at once.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(refresh_lan_discovery(*discovery_, lan_, storage_, 150ms).error(), "SYNC_DISCOVERY_FAILED");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  // The request that timed out stays in the slot. That is why the next refresh finds the channel
  // full and is refused long before its 2000 ms are over.
  ASSERT_TRUE(channel->pending.has_value());
  const auto second = std::chrono::steady_clock::now();
  EXPECT_EQ(refresh_lan_discovery(*discovery_, lan_, storage_, 2000ms).error(), "SYNC_DISCOVERY_FAILED");
  EXPECT_LT(std::chrono::steady_clock::now() - second, 1000ms);

  // Empties the slot first, so the refusal below can only come from the closed flag. A closed
  // channel must not take a request that nobody would answer.
  channel->pending.reset();
  channel->closed = true;
  EXPECT_EQ(refresh_lan_discovery(*discovery_, lan_, storage_, 2000ms).error(), "SYNC_DISCOVERY_FAILED");
  EXPECT_FALSE(channel->pending.has_value());

  // A poisoned runtime lock gives its own error code, distinct from a refresh that went
  // unanswered.
  discovery_->runtime_mutex.mark_poisoned();
  EXPECT_EQ(refresh_lan_discovery(*discovery_, lan_, storage_, 2000ms).error(), "SYNC_STATE_UNAVAILABLE");
}

}  // namespace
}  // namespace tova::lan_sync::dstatus_testing
