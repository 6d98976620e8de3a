// Dismissing an offline device, forgetting one or all trusted devices and the identity reset: what
// each changes in the tables, the trust store and the remembered group (memory and files), the
// generations a pairing in progress compares, and the refusals with what survives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dstatus_fixture.h"

namespace tova::lan_sync::dstatus_testing {
namespace {

using recovery_testing::recovery_test_key;

class IdentityCommandsTest : public DiscoveryCommandTest {
 protected:
  // A runtime with this device trusting kTrustedDevice and remembering the test group.
  LanRuntime& running(std::vector<trust::Peer> peers = {{kTrustedDevice, "Desk"}}) {
    load_recovery();
    return install_runtime(write_trust(std::move(peers)));
  }
  DeviceTrustState& trust() { return *discovery_->runtime->context->trust; }
  recovery::Document recovery_file() {
    return read_group_recovery_document(dstatus_read(recovery_path()), kLocalDevice).value();
  }
  trust::Document identity_file() { return read_device_identity_document(dstatus_read(identity_path())).value(); }
};

TEST_F(IdentityCommandsTest, DismissRemovesOnlyAnOfflineDeviceOutsideTheRunningGroup) {
  running();
  const std::string room = room_id_from_key(recovery_test_key(2));
  struct Case {
    const char* name;
    std::string argument;
    DiscoveredDevice device;
    std::vector<std::pair<std::string, std::optional<std::string>>> invitations;  // phase, peer id
    std::string session;
    std::string expected;  // "removed", "kept" or the error code
  };
  const std::vector<Case> cases = {
      {"malformed id", "abc", dstatus_device(kTrustedDevice, "D", false), {}, "stopped", "SYNC_INVALID_PEER"},
      {"unknown id", kSecondTrusted, dstatus_device(kTrustedDevice, "D", false), {}, "stopped", "kept"},
      {"online", kTrustedDevice, dstatus_device(kTrustedDevice, "D", true), {}, "stopped",
       "SYNC_DISCOVERY_DEVICE_ONLINE"},
      {"pending invitation", kTrustedDevice, dstatus_device(kTrustedDevice, "D", false), {{"pending", std::nullopt}},
       "stopped", "SYNC_PAIR_ALREADY_PENDING"},
      {"only ended invitations", kTrustedDevice, dstatus_device(kTrustedDevice, "D", false),
       {{"expired", std::nullopt}, {"declined", std::nullopt}, {"failed", std::nullopt}}, "stopped", "removed"},
      {"advertises the hosted room as a peer", kTrustedDevice,
       dstatus_device(kTrustedDevice, "D", false, room, kOtherPeer), {}, "hosting", "SYNC_PAIR_DEVICE_BUSY"},
      {"the same while no group runs", kTrustedDevice, dstatus_device(kTrustedDevice, "D", false, room, kOtherPeer), {},
       "stopped", "removed"},
      {"hosted room but not a peer", kTrustedDevice, dstatus_device(kTrustedDevice, "D", false, room, kLocalDevice), {},
       "hosting", "removed"},
      {"connected through a pairing", kTrustedDevice, dstatus_device(kTrustedDevice, "D", false),
       {{"connected", kOtherPeer}}, "connected", "SYNC_PAIR_DEVICE_BUSY"},
      {"id in upper case", "D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF", dstatus_device(kTrustedDevice, "D", false), {}, "stopped",
       "removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    discovery_->runtime->devices->devices.clear();
    discovery_->runtime->invitations->entries.clear();
    add_device(c.device);
    for (std::size_t i = 0; i < c.invitations.size(); ++i)
      add_invitation("inv-" + std::to_string(i), kTrustedDevice, c.invitations[i].first, 1000, c.invitations[i].second);
    set_session(c.session, dstatus_hosted_invitation(), {{kOtherPeer, "Other"}});
    const auto outcome = dismiss_lan_device(*discovery_, c.argument);
    const bool present = discovery_->runtime->devices->devices.contains(kTrustedDevice);
    if (c.expected == "removed" || c.expected == "kept") {
      EXPECT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(present, c.expected == "kept");
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), c.expected);
      EXPECT_TRUE(present);
    }
  }
}

TEST_F(IdentityCommandsTest, CommandsRefuseWithoutRuntimeOrOverPoisonedLocks) {
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"dismiss_lan_device", R"({"deviceId":"d0d1d2d3d4d5d6d7d8d9dadbdcdddedf"})"},
      {"forget_lan_device", R"({"deviceId":"d0d1d2d3d4d5d6d7d8d9dadbdcdddedf"})"},
      {"forget_lan_devices", "{}"},
  };
  for (const auto& [name, arguments] : commands) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name, arguments), "error: SYNC_DISCOVERY_FAILED");
  }

  using Body = std::function<Status<>(DiscoveryState&)>;
  const std::vector<std::pair<std::string, Body>> bodies = {
      {"dismiss", [](DiscoveryState& d) { return dismiss_lan_device(d, kTrustedDevice); }},
      {"forget one", [](DiscoveryState& d) { return forget_lan_device(d, kTrustedDevice); }},
      {"forget all", [](DiscoveryState& d) { return forget_lan_devices(d); }},
  };
  struct Poison {
    const char* name;
    std::function<PoisonMutex&()> mutex;
    std::vector<std::string> refused;  // the bodies this poisoning stops
  };
  const std::vector<Poison> poisons = {
      {"runtime slot", [&]() -> PoisonMutex& { return discovery_->runtime_mutex; },
       {"dismiss", "forget one", "forget all"}},
      {"operation lock", [&]() -> PoisonMutex& { return lan_->runtime->session_change; },
       {"dismiss", "forget one", "forget all"}},
      {"device table", [&]() -> PoisonMutex& { return discovery_->runtime->devices->mutex; }, {"dismiss"}},
      {"trust store", [&]() -> PoisonMutex& { return discovery_->runtime->context->trust->mutex; }, {"forget all"}},
  };
  for (const auto& poison : poisons) {
    for (const auto& [name, body] : bodies) {
      if (std::find(poison.refused.begin(), poison.refused.end(), name) == poison.refused.end()) continue;
      SCOPED_TRACE(std::string(poison.name) + " / " + name);
      fresh_states();
      running();
      add_device(dstatus_device(kTrustedDevice, "D", false));
      const std::string identity_before = dstatus_read(identity_path());
      poison.mutex().mark_poisoned();
      const auto outcome = body(*discovery_);
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), "SYNC_STATE_UNAVAILABLE");
      EXPECT_TRUE(discovery_->runtime->devices->devices.contains(kTrustedDevice));
      EXPECT_EQ(dstatus_read(identity_path()), identity_before);
      EXPECT_EQ(discovery_->runtime->context->trust->document.peers.size(), 1u);
    }
  }
  EXPECT_EQ(call("dismiss_lan_device", R"({"deviceId":5})").rfind("error: invalid args `deviceId`", 0), 0u);
}

TEST_F(IdentityCommandsTest, DismissAnswersWithTheStatusWithoutTheDevice) {
  running();
  add_device(dstatus_device(kTrustedDevice, "D", false));
  add_device(dstatus_device(kSecondTrusted, "E", false));
  const std::string answer = call("dismiss_lan_device", R"({"deviceId":"d0d1d2d3d4d5d6d7d8d9dadbdcdddedf"})");
  EXPECT_TRUE(answers_status(answer));
  EXPECT_EQ(answer.find(kTrustedDevice + "\",\"name\":\"D\""), std::string::npos);
  EXPECT_NE(answer.find(kSecondTrusted), std::string::npos);
}

TEST_F(IdentityCommandsTest, ForgettingOwnIdIsRefusedBeforeTheRememberedGroupIsTouched) {
  running();
  const std::string before = dstatus_read(recovery_path());
  const std::uint64_t generation = recovery().generation;
  for (const std::string& id : {kLocalDevice, std::string("00112233445566778899AABBCCDDEEFF")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(call("forget_lan_device", "{\"deviceId\":\"" + id + "\"}"), "error: SYNC_INVALID_PEER");
  }
  EXPECT_EQ(dstatus_read(recovery_path()), before);
  EXPECT_EQ(recovery().generation, generation);
  EXPECT_EQ(recovery().document.blocked, recovery_testing::recovery_test_document().blocked);
}

TEST_F(IdentityCommandsTest, ForgetBlocksInTheGroupAndDropsTrustWithRaisedGenerations) {
  running({{kTrustedDevice, "Desk"}, {kSecondTrusted, "Laptop"}});
  std::vector<std::pair<std::string, bool>> revoked;
  set_trust_revocation_hook([&](LanRuntimeContext&, const std::optional<std::string>& id, bool was_trusted) {
    revoked.emplace_back(id.value_or("all"), was_trusted);
  });
  const std::uint64_t pairing_generation = trust().trust_generation;
  const std::uint64_t recovery_generation = recovery().generation;

  // Given in upper case: stored, compared and reported in lower case.
  EXPECT_TRUE(answers_status(call("forget_lan_device", R"({"deviceId":"D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF"})")));
  const std::vector<std::string> blocked = {"c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", kTrustedDevice};
  EXPECT_EQ(recovery_file().blocked, blocked);
  EXPECT_EQ(recovery().document.blocked, blocked);
  EXPECT_EQ(recovery().generation, recovery_generation + 1);
  EXPECT_EQ(identity_file().peers, (std::vector<trust::Peer>{{kSecondTrusted, "Laptop"}}));
  EXPECT_EQ(trust().document.peers, identity_file().peers);
  EXPECT_EQ(trust().trust_generation, pairing_generation + 1);
  EXPECT_EQ(trust().forgotten_peer_generations.at(kTrustedDevice), pairing_generation + 1);
  // A pairing with that device begun before the forget cannot trust it again.
  EXPECT_EQ(register_trusted_peer(trust(), kTrustedDevice, "Desk", pairing_generation).error(), "SYNC_PAIR_EXPIRED");

  // Not trusted (any more): still blocked once, the generation raised again, the identity file
  // left alone.
  const std::string identity_before = dstatus_read(identity_path());
  EXPECT_TRUE(answers_status(call("forget_lan_device", R"({"deviceId":"d0d1d2d3d4d5d6d7d8d9dadbdcdddedf"})")));
  EXPECT_EQ(recovery_file().blocked, blocked);
  EXPECT_EQ(recovery().generation, recovery_generation + 2);
  EXPECT_EQ(dstatus_read(identity_path()), identity_before);
  EXPECT_EQ(trust().trust_generation, pairing_generation + 1);

  EXPECT_EQ(revoked, (std::vector<std::pair<std::string, bool>>{{kTrustedDevice, true}, {kTrustedDevice, false}}));
}

TEST_F(IdentityCommandsTest, ForgetStopsAtTheBlockedListLimitAndKeepsWhatWasDone) {
  running();
  recovery::Document full = recovery_testing::recovery_test_document();
  full.blocked.clear();
  for (int i = 0; i < 256; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", 0x1000 + i);
    full.blocked.push_back(id);
  }
  load_recovery(full);
  const std::string before = dstatus_read(recovery_path());
  const std::uint64_t generation = recovery().generation;
  EXPECT_EQ(forget_lan_device(*discovery_, kTrustedDevice).error(), "SYNC_RECOVERY_LIMIT");
  EXPECT_EQ(dstatus_read(recovery_path()), before);
  EXPECT_EQ(recovery().generation, generation + 1);
  EXPECT_EQ(trust().document.peers.size(), 1u);
  // Already among the 256: nothing to add.
  EXPECT_TRUE(forget_lan_device(*discovery_, full.blocked[7]).ok());
  EXPECT_EQ(recovery_file().blocked.size(), 256u);
}

TEST_F(IdentityCommandsTest, ForgetFailuresKeepTheBlockAndTheTrustedList) {
  running();
  // The refresh of a hosted session's member peer ids fails (its session slot is poisoned): the
  // block is saved, trust unchanged.
  auto poisoned = std::make_shared<SessionSlot>();
  poisoned->mutex.mark_poisoned();
  auto slot = std::exchange(lan_->session, poisoned);
  EXPECT_EQ(forget_lan_device(*discovery_, kTrustedDevice).error(), "SYNC_STATE_UNAVAILABLE");
  EXPECT_EQ(recovery_file().blocked.back(), kTrustedDevice);
  EXPECT_EQ(trust().document.peers.size(), 1u);
  lan_->session = std::move(slot);

  // A remembered group that was never loaded: blocked in memory only.
  recovery().path.reset();
  const std::string third = "a1a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  EXPECT_EQ(forget_lan_device(*discovery_, third).error(), "SYNC_RECOVERY_LOAD_FAILED");
  EXPECT_EQ(recovery().document.blocked.back(), third);
  EXPECT_EQ(trust().document.peers.size(), 1u);
  load_recovery();

  // A poisoned trust store refuses after the block was saved.
  trust().mutex.mark_poisoned();
  EXPECT_EQ(forget_lan_device(*discovery_, kTrustedDevice).error(), "SYNC_STATE_UNAVAILABLE");
  EXPECT_EQ(recovery_file().blocked.back(), kTrustedDevice);
  EXPECT_EQ(trust().document.peers.size(), 1u);
}

TEST_F(IdentityCommandsTest, ForgetAllLeavesTheGroupAndEmptiesTrust) {
  running();
  std::vector<std::pair<std::string, bool>> revoked;
  set_trust_revocation_hook([&](LanRuntimeContext&, const std::optional<std::string>& id, bool was_trusted) {
    revoked.emplace_back(id.value_or("all"), was_trusted);
  });
  trust().forgotten_peer_generations["abc"] = 1;
  const std::uint64_t generation = trust().trust_generation;
  const std::uint64_t recovery_generation = recovery().generation;
  recovery().repair_error = "SYNC_RECOVERY_UNREACHABLE";
  recovery().worker_state = "recovering";

  const std::string answer = call("forget_lan_devices");
  EXPECT_TRUE(answers_status(answer));
  EXPECT_NE(answer.find("\"repairPaused\":true"), std::string::npos);
  EXPECT_NE(answer.find("\"rememberedDevices\":[]"), std::string::npos);
  EXPECT_TRUE(recovery_file().left);
  EXPECT_EQ(recovery_file().room, recovery_testing::recovery_test_document().room);
  EXPECT_EQ(recovery_file().blocked, recovery_testing::recovery_test_document().blocked);
  EXPECT_GT(recovery().generation, recovery_generation);
  EXPECT_EQ(recovery().worker_state, "idle");
  EXPECT_FALSE(recovery().repair_error.has_value());
  EXPECT_TRUE(identity_file().peers.empty());
  EXPECT_EQ(identity_file().id, kLocalDevice);
  EXPECT_EQ(trust().trust_generation, generation + 1);
  EXPECT_EQ(trust().trust_reset_generation, generation + 1);
  EXPECT_TRUE(trust().forgotten_peer_generations.empty());

  // Nobody trusted any more: the identity file is written all the same.
  std::filesystem::remove(identity_path());
  EXPECT_TRUE(answers_status(call("forget_lan_devices")));
  EXPECT_EQ(identity_file().id, kLocalDevice);
  EXPECT_EQ(trust().trust_generation, generation + 2);
  EXPECT_EQ(revoked, (std::vector<std::pair<std::string, bool>>{{"all", true}, {"all", false}}));

  // The leave cannot be saved: left in memory, trust as it was.
  write_trust({{kTrustedDevice, "Desk"}});
  trust().document.peers = {{kTrustedDevice, "Desk"}};
  recovery().document.left = false;
  recovery().path.reset();
  EXPECT_EQ(forget_lan_devices(*discovery_).error(), "SYNC_RECOVERY_LOAD_FAILED");
  EXPECT_TRUE(recovery().document.left);
  EXPECT_EQ(trust().document.peers.size(), 1u);
}

TEST_F(IdentityCommandsTest, ResetWhileRunningGivesANewIdAndAFreshGroup) {
  LanRuntime& runtime = running({{kTrustedDevice, "Desk"}});
  const auto old_trust = discovery_->runtime->context->trust;
  const std::uint64_t old_generation = old_trust->trust_generation;
  const auto stop = runtime.stop;
  recovery().document.enabled = false;  // the switches survive the reset
  add_invitation("inv", kTrustedDevice, "pending", 1000);
  const auto invitations = runtime.invitations;
  discovery_->network.enabled = false;
  discovery_->last_error = "SYNC_DISCOVERY_LISTEN_FAILED";
  const int events_before = status_events_;

  const std::string answer = call("reset_lan_device_identity");
  EXPECT_TRUE(answers_status(answer));
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(invitations->entries.at("inv").phase, "cancelled");
  EXPECT_FALSE(discovery_->runtime);
  EXPECT_FALSE(discovery_->last_error.has_value());
  EXPECT_GT(status_events_, events_before);

  const trust::Document identity = identity_file();
  EXPECT_NE(identity.id, kLocalDevice);
  EXPECT_TRUE(validate_peer_id(identity.id).ok());
  EXPECT_TRUE(identity.peers.empty());
  EXPECT_EQ(old_trust->document, identity);
  EXPECT_EQ(old_trust->trust_reset_generation, old_generation + 1);
  EXPECT_EQ(register_trusted_peer(*old_trust, kTrustedDevice, "Desk", old_generation).error(), "SYNC_PAIR_EXPIRED");
  EXPECT_EQ(discovery_->identity->device_id, identity.id);
  EXPECT_NE(answer.find("\"deviceId\":\"" + identity.id + "\""), std::string::npos);
  EXPECT_NE(answer.find("\"rememberedDevices\":[]"), std::string::npos);

  const recovery::Document fresh =
      read_group_recovery_document(dstatus_read(recovery_path()), identity.id).value();
  EXPECT_FALSE(fresh.room.has_value());
  EXPECT_TRUE(fresh.blocked.empty());
  EXPECT_FALSE(fresh.left);
  EXPECT_FALSE(fresh.enabled);
  EXPECT_TRUE(fresh.startup);
  EXPECT_EQ(recovery().document, fresh);
}

TEST_F(IdentityCommandsTest, ResetRestartsOnlyWhenTheSettingIsOn) {
  load_recovery();
  use_twin_runtime();
  struct Case {
    const char* name;
    std::optional<bool> setting;
    bool exiting;
    std::optional<std::string> refuse_start;
    bool runs_after;
    std::optional<std::string> last_error;
  };
  const std::vector<Case> cases = {
      {"setting unset", std::nullopt, false, std::nullopt, false, std::nullopt},
      {"setting on", true, false, std::nullopt, true, std::nullopt},
      {"restart fails", true, false, "SYNC_DISCOVERY_LISTEN_FAILED", false, "SYNC_DISCOVERY_LISTEN_FAILED"},
      {"application exiting", true, true, std::nullopt, false, "SYNC_STOPPED"},
  };
  // Each case starts from what the one before left: the third stops the runtime the second started.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_twin_runtime();
    if (c.refuse_start) refuse_runtime_start(*c.refuse_start);
    discovery_->network.enabled = c.setting;
    discovery_->stopped = c.exiting;
    const std::string before = dstatus_read(identity_path());
    EXPECT_TRUE(reset_lan_device_identity(*discovery_, lan_, storage_).ok());
    const trust::Document identity = identity_file();
    EXPECT_NE(identity.id, read_device_identity_document(before).value_or(trust::Document{}).id);
    EXPECT_EQ(discovery_->runtime != nullptr, c.runs_after);
    EXPECT_EQ(discovery_->last_error, c.last_error);
    EXPECT_EQ(discovery_->identity->device_id, identity.id);
    if (discovery_->runtime) EXPECT_EQ(hex_encode_bytes(discovery_->runtime->device_id), identity.id);
    EXPECT_TRUE(read_group_recovery_document(dstatus_read(recovery_path()), identity.id).ok());
  }
}

TEST_F(IdentityCommandsTest, ResetRefusalsOverPoisonedLocks) {
  {
    LanRuntime& runtime = running();
    const auto stop = runtime.stop;
    discovery_->network_mutex.mark_poisoned();
    EXPECT_EQ(call("reset_lan_device_identity"), "error: SYNC_STATE_UNAVAILABLE");
    EXPECT_FALSE(stop->load());
  }
  const std::string identity_before = dstatus_read(identity_path());
  {
    // The operation lock: the runtime stays in its slot with its stop flag set.
    fresh_states();
    LanRuntime& runtime = running();
    lan_->runtime->session_change.mark_poisoned();
    EXPECT_EQ(reset_lan_device_identity(*discovery_, lan_, storage_).error(), "SYNC_STATE_UNAVAILABLE");
    EXPECT_TRUE(runtime.stop->load());
    EXPECT_EQ(discovery_->runtime.get(), &runtime);
    EXPECT_EQ(dstatus_read(identity_path()), identity_before);
  }
  {
    // The session cannot be stopped: the runtime is gone by then, the last error kept.
    fresh_states();
    running();
    discovery_->last_error = "SYNC_DISCOVERY_LISTEN_FAILED";
    lan_->control->mark_poisoned();
    EXPECT_EQ(reset_lan_device_identity(*discovery_, lan_, storage_).error(), "SYNC_STATE_UNAVAILABLE");
    EXPECT_FALSE(discovery_->runtime);
    EXPECT_EQ(discovery_->last_error, "SYNC_DISCOVERY_LISTEN_FAILED");
    EXPECT_EQ(dstatus_read(identity_path()), identity_before);
  }
  {
    // The trust store: the runtime is gone by then, the identity stays as it was.
    fresh_states();
    running();
    const auto kept = discovery_->runtime->context->trust;
    kept->mutex.mark_poisoned();
    EXPECT_EQ(reset_lan_device_identity(*discovery_, lan_, storage_).error(), "SYNC_STATE_UNAVAILABLE");
    EXPECT_FALSE(discovery_->runtime);
    EXPECT_EQ(dstatus_read(identity_path()), identity_before);
    EXPECT_EQ(kept->document.id, kLocalDevice);
  }
}

TEST_F(IdentityCommandsTest, FreshIdentityIsWrittenWhereAskedWithNoPeers) {
  const std::filesystem::path nested = config_path() / "made" / "here";
  auto made = create_fresh_device_identity(nested);
  ASSERT_TRUE(made.ok()) << made.error();
  const trust::Document written =
      read_device_identity_document(dstatus_read(nested / kDeviceIdentityFileName)).value();
  EXPECT_EQ((*made)->document, written);
  EXPECT_EQ((*made)->path, nested / kDeviceIdentityFileName);
  EXPECT_TRUE(written.peers.empty());
  EXPECT_NE(written.id, create_fresh_device_identity(nested).value()->document.id);

  std::ofstream(config_path() / "a-file") << "x";
  EXPECT_EQ(create_fresh_device_identity(config_path() / "a-file" / "below").error(), "SYNC_TRUST_SAVE_FAILED");
}

}  // namespace
}  // namespace tova::lan_sync::dstatus_testing
