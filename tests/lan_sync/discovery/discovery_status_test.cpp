// The discovery status as the UI receives it: the object written byte for byte with and without a
// runtime, the fields derived from the session, the remembered group and the device table, and
// the readers' taking over of locks that a failed thread left poisoned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dstatus_fixture.h"

namespace tova::lan_sync::dstatus_testing {
namespace {

using recovery_testing::recovery_test_key;

// The two ids differ only in their first byte and both devices are named "Busy", so in the
// byte-for-byte test the online flag puts one first and the other last, with "Other" in between.
const std::string kDstatusBusyOnline = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const std::string kDstatusBusyOffline = "f1f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// Key 1 belongs to the group in the default recovery document, so a device announcing this room is
// compared with the remembered group's members.
std::string dstatus_remembered_room_id() { return room_id_from_key(recovery_test_key(1)); }
// This must use the same key as dstatus_hosted_invitation(). A device counts as being in the
// running session only when its room matches the one behind the session's invitation.
std::string dstatus_hosted_room_id() { return room_id_from_key(recovery_test_key(2)); }

class DiscoveryStatusTest : public DiscoveryCommandTest {};

// The slot discovery_->runtime stays empty throughout, so the status can draw only on the setting,
// the last start error and the identity snapshot.
TEST_F(DiscoveryStatusTest, WithoutRuntimeTheSettingStartErrorAndIdentitySnapshotDecide) {
  // A remembered group stays hidden while no runtime runs.
  load_recovery();
  // An empty setting means never configured, which differs from a stored false:
  // activationConfigured is false for the first and true for the second, though enabled is false
  // for both.
  struct Case {
    const char* name;
    std::optional<bool> setting;
    std::optional<std::string> start_error;
    std::optional<IdentitySnapshot> identity;
    std::string expected;
  };
  // A start error outranks the setting: with false stored, the third case still reports state
  // "error" rather than "disabled". The last case shows that the snapshot alone supplies deviceId,
  // rememberedDevices and autoConnectError once no runtime is there to ask.
  const std::vector<Case> cases = {
      {"never configured", std::nullopt, std::nullopt, std::nullopt,
       R"({"enabled":false,"activationConfigured":false,"hasPreviousGroup":false,"previousGroupId":null,)"
       R"("autoRecoveryActive":false,"autoRepair":false,"repairPaused":false,"repairState":"idle","repairError":null,)"
       R"("state":"disabled","deviceId":null,"devices":[],"invitations":[],"error":null,"autoConnect":false,)"
       R"("autoConnectAvailable":false,"autoConnectError":null,"rememberedDevices":[]})"},
      {"on, not started yet", true, std::nullopt, std::nullopt,
       R"({"enabled":true,"activationConfigured":true,"hasPreviousGroup":false,"previousGroupId":null,)"
       R"("autoRecoveryActive":false,"autoRepair":false,"repairPaused":false,"repairState":"idle","repairError":null,)"
       R"("state":"starting","deviceId":null,"devices":[],"invitations":[],"error":null,"autoConnect":false,)"
       R"("autoConnectAvailable":false,"autoConnectError":null,"rememberedDevices":[]})"},
      {"start failed, whatever the setting", false, "SYNC_DISCOVERY_LISTEN_FAILED", std::nullopt,
       R"({"enabled":false,"activationConfigured":true,"hasPreviousGroup":false,"previousGroupId":null,)"
       R"("autoRecoveryActive":false,"autoRepair":false,"repairPaused":false,"repairState":"idle","repairError":null,)"
       R"("state":"error","deviceId":null,"devices":[],"invitations":[],"error":"SYNC_DISCOVERY_LISTEN_FAILED",)"
       R"("autoConnect":false,"autoConnectAvailable":false,"autoConnectError":null,"rememberedDevices":[]})"},
      {"switched off after a run", false, std::nullopt,
       IdentitySnapshot{kLocalDevice, {{kTrustedDevice, "Desk"}, {kSecondTrusted, "Laptop"}}, "SYNC_TRUST_SAVE_FAILED"},
       R"({"enabled":false,"activationConfigured":true,"hasPreviousGroup":false,"previousGroupId":null,)"
       R"("autoRecoveryActive":false,"autoRepair":false,"repairPaused":false,"repairState":"idle","repairError":null,)"
       R"("state":"disabled","deviceId":"00112233445566778899aabbccddeeff","devices":[],"invitations":[],"error":null,)"
       R"("autoConnect":false,"autoConnectAvailable":false,"autoConnectError":"SYNC_TRUST_SAVE_FAILED",)"
       R"("rememberedDevices":[{"id":"d0d1d2d3d4d5d6d7d8d9dadbdcdddedf","name":"Desk"},)"
       R"({"id":"e0e1e2e3e4e5e6e7e8e9eaebecedeeef","name":"Laptop"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three inputs are assigned in each round, empty ones included, so no error or identity
    // from an earlier case leaks into the next.
    discovery_->network.enabled = c.setting;
    discovery_->last_error = c.start_error;
    discovery_->identity = c.identity;
    EXPECT_EQ(status_json(), c.expected);
  }
}

// Here the live sources are filled together: trust store, session, device table and invitation
// table. Each expected fragment can be traced to one of the calls that follow.
TEST_F(DiscoveryStatusTest, RunningRuntimeIsWrittenByteForByte) {
  discovery_->network.enabled = true;
  load_recovery();
  install_runtime(write_trust({{kTrustedDevice, "Desk"}}));
  set_session("hosting", dstatus_hosted_invitation(), {{kLocalPeer, "This device"}, {kOtherPeer, "Other"}});
  // An error in the device table surfaces as the top-level "error", yet the state stays "ready",
  // because the runtime itself is running.
  discovery_->runtime->devices->error = "SYNC_DISCOVERY_FAILED";
  // This device is offline but names a peer of the session, so it is expected with sameSession
  // true and peerId null.
  add_device(dstatus_device(kDstatusBusyOffline, "Busy", false, dstatus_hosted_room_id(), kOtherPeer));
  // It is in the remembered room, online and has a recovery port of 41001, so it is the one device
  // here with canRejoin true.
  add_device(dstatus_device(kOtherDevice, "Other", true, dstatus_remembered_room_id(), "", 41001));
  add_device(dstatus_device(kDstatusBusyOnline, "Busy", true, dstatus_hosted_room_id(), kOtherPeer));
  // The entries go in as inv-b, inv-a, inv-late and are expected back as inv-late, inv-a, inv-b.
  add_invitation("inv-b", kTrustedDevice, "pending", 5000);
  add_invitation("inv-a", kSecondTrusted, "failed", 5000, kOtherPeer);
  add_invitation("inv-late", kSecondTrusted, "sending", 9000);
  // These are fields add_invitation() leaves at their defaults. inv-late and inv-a were both added
  // above, so operator[] finds the existing entries and creates no extra one that would show up in
  // the output.
  auto& late = discovery_->runtime->invitations->entries["inv-late"];
  late.pairing_code = "042917";
  late.revision = 3;
  late.members = {{kLocalPeer, "This device"}};
  discovery_->runtime->invitations->entries["inv-a"].error = "SYNC_PAIR_EXPIRED";

  // No entry sets a scope, so each carries the default one. Encoding it here keeps the expected
  // text in step with the encoder; the form of the scope itself is therefore not checked by this
  // test.
  const std::string scope = json::encode_text(SyncScope{});
  // Adjacent raw literals are joined before any + is applied, so a + is needed only around the
  // room id and the scope. Those are std::string values, which is what makes the concatenation
  // legal.
  const std::string expected =
      R"({"enabled":true,"activationConfigured":true,"hasPreviousGroup":true,"previousGroupId":")" +
      dstatus_remembered_room_id() +
      R"(","autoRecoveryActive":true,"autoRepair":true,"repairPaused":false,"repairState":"idle","repairError":null,)"
      R"("state":"ready","deviceId":"00112233445566778899aabbccddeeff","devices":[)"
      R"({"id":"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff","name":"Busy","platform":"other","online":true,)"
      R"("availability":"available","sameSession":true,"peerId":"b0b1b2b3b4b5b6b7b8b9babbbcbdbebf",)"
      R"("previousGroupMember":false,"canRejoin":false},)"
      R"({"id":"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf","name":"Other","platform":"other","online":true,)"
      R"("availability":"available","sameSession":false,"peerId":null,"previousGroupMember":true,"canRejoin":true},)"
      R"({"id":"f1f1f2f3f4f5f6f7f8f9fafbfcfdfeff","name":"Busy","platform":"other","online":false,)"
      R"("availability":"available","sameSession":true,"peerId":null,"previousGroupMember":false,"canRejoin":false}],)"
      R"("invitations":[)"
      R"({"id":"inv-late","deviceId":"e0e1e2e3e4e5e6e7e8e9eaebecedeeef","deviceName":"Peer","direction":"outgoing",)"
      R"("phase":"sending","pairingCode":"042917","expiresAt":9000,"revision":3,"scope":)" +
      scope +
      R"(,"members":[{"id":"10112233445566778899aabbccddeeff","name":"This device"}],"error":null,"peerId":null},)"
      R"({"id":"inv-a","deviceId":"e0e1e2e3e4e5e6e7e8e9eaebecedeeef","deviceName":"Peer","direction":"outgoing",)"
      R"("phase":"failed","pairingCode":null,"expiresAt":5000,"revision":0,"scope":)" +
      scope +
      R"(,"members":[],"error":"SYNC_PAIR_EXPIRED","peerId":"b0b1b2b3b4b5b6b7b8b9babbbcbdbebf"},)"
      R"({"id":"inv-b","deviceId":"d0d1d2d3d4d5d6d7d8d9dadbdcdddedf","deviceName":"Peer","direction":"outgoing",)"
      R"("phase":"pending","pairingCode":null,"expiresAt":5000,"revision":0,"scope":)" +
      scope +
      R"(,"members":[],"error":null,"peerId":null}],)"
      R"("error":"SYNC_DISCOVERY_FAILED","autoConnect":true,"autoConnectAvailable":true,"autoConnectError":null,)"
      R"("rememberedDevices":[{"id":"d0d1d2d3d4d5d6d7d8d9dadbdcdddedf","name":"Desk"}]})";
  // The comparison covers the whole text, so key order, explicit nulls and spacing count as much
  // as the values.
  EXPECT_EQ(status_json(), expected);
}

// Each case places a single device in the table and checks four derived fields. The cases differ
// from one another in room, peer, port, online flag, availability or session state.
TEST_F(DiscoveryStatusTest, DeviceFieldsDeriveFromSessionRoomAndRememberedGroup) {
  recovery::Document document = recovery_testing::recovery_test_document();
  const std::string blocked = document.blocked.at(0);
  // The blocked id is also entered as a member. Without this, the "blocked member" case would get
  // false merely because the id was not in the room, and the block list would go untested.
  document.room->members.emplace(
      blocked, recovery_testing::recovery_test_member(blocked, "c1c1c2c3c4c5c6c7c8c9cacbcccdcecf", "Blocked"));
  // Loading comes after the edit because load_recovery() writes the document to a file and reads
  // it back; later changes to the local copy would not reach the state.
  load_recovery(document);
  install_runtime(write_trust({}));
  struct Case {
    const char* name;
    std::string session_state;
    DiscoveredDevice device;
    bool same_session;
    std::optional<std::string> peer_id;
    bool previous_member;
    bool can_rejoin;
  };
  const std::string r1 = dstatus_remembered_room_id();
  const std::string r2 = dstatus_hosted_room_id();
  // A member can rejoin only if it is online, has a nonzero recovery port and is not
  // "incompatible"; "busy" is no obstacle. For the hosted room, same_session needs a peer id the
  // session lists: kOtherPeer matches, while kLocalDevice does not. Going offline clears peer_id
  // but leaves same_session true.
  const std::vector<Case> cases = {
      {"member online with a recovery port", "hosting", dstatus_device(kOtherDevice, "O", true, r1, "", 41001), false,
       std::nullopt, true, true},
      {"member busy elsewhere can still be asked", "hosting",
       dstatus_device(kOtherDevice, "O", true, r1, "", 41001, "busy"), false, std::nullopt, true, true},
      {"member without a recovery port", "hosting", dstatus_device(kOtherDevice, "O", true, r1, "", 0), false,
       std::nullopt, true, false},
      {"member incompatible", "hosting", dstatus_device(kOtherDevice, "O", true, r1, "", 41001, "incompatible"), false,
       std::nullopt, true, false},
      {"member offline", "hosting", dstatus_device(kOtherDevice, "O", false, r1, "", 41001), false, std::nullopt, true,
       false},
      {"remembered room but not a member", "hosting", dstatus_device(kTrustedDevice, "T", true, r1, "", 41001), false,
       std::nullopt, false, false},
      {"blocked member", "hosting", dstatus_device(blocked, "B", true, r1, "", 41001), false,
       std::nullopt, false, false},
      {"peer of the hosted room", "hosting", dstatus_device(kTrustedDevice, "T", true, r2, kOtherPeer), true, kOtherPeer,
       false, false},
      {"peer of the joined room", "connected", dstatus_device(kTrustedDevice, "T", true, r2, kOtherPeer), true,
       kOtherPeer, false, false},
      {"hosted room, unknown peer", "hosting", dstatus_device(kTrustedDevice, "T", true, r2, kLocalDevice), false,
       std::nullopt, false, false},
      {"hosted room, offline peer", "hosting", dstatus_device(kTrustedDevice, "T", false, r2, kOtherPeer), true,
       std::nullopt, false, false},
      {"no group runs", "stopped", dstatus_device(kTrustedDevice, "T", true, r2, kOtherPeer), false, std::nullopt, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_session(c.session_state, dstatus_hosted_invitation(), {{kOtherPeer, "Other"}});
    // The table is keyed by device id and the cases use several ids, so without clearing it
    // earlier devices would remain and the size check would fail.
    discovery_->runtime->devices->devices.clear();
    add_device(c.device);
    const LanDiscoveryStatus status = build_lan_discovery_status(*discovery_);
    // ASSERT leaves the test at once on a wrong count, so devices[0] is never read from an empty
    // list.
    ASSERT_EQ(status.devices.size(), 1u);
    const LanDeviceStatus& d = status.devices[0];
    EXPECT_EQ(d.same_session, c.same_session);
    EXPECT_EQ(d.peer_id, c.peer_id);
    EXPECT_EQ(d.previous_group_member, c.previous_member);
    EXPECT_EQ(d.can_rejoin, c.can_rejoin);
  }

  // Hosting the remembered group itself: its members are in the running group, not to rejoin.
  set_session("hosting", format_lan_invitation(SyncPeerAddress::v4({192, 168, 5, 2}, 40000), recovery_test_key(1)),
              {{kOtherPeer, "Other"}});
  discovery_->runtime->devices->devices.clear();
  // With the same room, port and online flag, the first case above could rejoin. Only the running
  // session differs now, and that alone turns can_rejoin to false.
  add_device(dstatus_device(kOtherDevice, "O", true, r1, kOtherPeer, 41001));
  // The element is copied on purpose: at() returns a reference into a temporary status that ends
  // with this statement, so a reference here would dangle.
  const LanDeviceStatus d = build_lan_discovery_status(*discovery_).devices.at(0);
  EXPECT_TRUE(d.same_session);
  EXPECT_TRUE(d.previous_group_member);
  EXPECT_FALSE(d.can_rejoin);
}

// The ids run against the expected order: "01" is online but lands fourth because of its name "a",
// and "03" is last despite the name "A" because it is offline. "04" and "05" tie on both and fall
// back to the id.
TEST_F(DiscoveryStatusTest, DevicesSortOnlineFirstThenByNameThenId) {
  install_runtime(write_trust({}));
  add_device(dstatus_device("03", "A", false));
  add_device(dstatus_device("02", "B", true));
  add_device(dstatus_device("05", "A", true));
  add_device(dstatus_device("01", "a", true));
  add_device(dstatus_device("04", "A", true));
  std::vector<std::string> order;
  // Iterating directly over the temporary's member is valid, since binding the range to it keeps
  // the whole status alive for the loop.
  for (const auto& d : build_lan_discovery_status(*discovery_).devices) order.push_back(d.id);
  // Names compare by bytes: "B" before "a".
  EXPECT_EQ(order, (std::vector<std::string>{"04", "05", "02", "01", "03"}));
}

TEST_F(DiscoveryStatusTest, FailedSaveOrLoadHidesTheRememberedGroup) {
  auto trust = write_trust({});
  // This error lasts through all cases and serves as the fallback: auto_connect_error shows it
  // only when the recovery state has no storage error of its own.
  trust->last_trust_save_error = "SYNC_TRUST_SAVE_FAILED";
  load_recovery();
  install_runtime(trust);
  add_device(dstatus_device(kOtherDevice, "O", true, dstatus_remembered_room_id(), "", 41001));
  struct Case {
    std::optional<std::string> storage_error;
    bool shown;
    std::string auto_connect_error;
  };
  // Only the save and load codes hide the group; another storage error is reported while the group
  // stays visible.
  const std::vector<Case> cases = {
      {"SYNC_RECOVERY_SAVE_FAILED", false, "SYNC_RECOVERY_SAVE_FAILED"},
      {"SYNC_RECOVERY_LOAD_FAILED", false, "SYNC_RECOVERY_LOAD_FAILED"},
      {"SYNC_RANDOM_FAILED", true, "SYNC_RANDOM_FAILED"},
      {std::nullopt, true, "SYNC_TRUST_SAVE_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storage_error.value_or("no storage error"));
    // Only the error changes, while the loaded document stays in memory. The group therefore
    // reappears in the third round without being loaded again.
    recovery().storage_error = c.storage_error;
    const LanDiscoveryStatus status = build_lan_discovery_status(*discovery_);
    EXPECT_EQ(status.has_previous_group, c.shown);
    EXPECT_EQ(status.previous_group_id.has_value(), c.shown);
    EXPECT_EQ(status.auto_recovery_active, c.shown);
    EXPECT_EQ(status.devices.at(0).previous_group_member, c.shown);
    EXPECT_EQ(status.devices.at(0).can_rejoin, c.shown);
    EXPECT_EQ(status.auto_connect_error, c.auto_connect_error);
  }
}

// The flags are edited directly in the loaded state, so one recovery document serves all six
// combinations and the file on disk stays as first written.
TEST_F(DiscoveryStatusTest, AutoRecoveryFollowsTheSwitchOfTheCurrentMode) {
  load_recovery();
  install_runtime(write_trust({}));
  struct Case {
    bool left, room_active, enabled, startup, active;
  };
  // Before the room was active since launch `startup` decides, afterwards `enabled`; a left group
  // is never recovered on its own yet stays offered to the user.
  const std::vector<Case> cases = {
      {false, false, false, true, true}, {false, false, true, false, false}, {false, true, true, false, true},
      {false, true, false, true, false}, {true, false, true, true, false},   {true, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "left " << c.left << " active " << c.room_active << " enabled " << c.enabled
                                      << " startup " << c.startup);
    recovery().document.left = c.left;
    recovery().room_active = c.room_active;
    recovery().document.enabled = c.enabled;
    recovery().document.startup = c.startup;
    const LanDiscoveryStatus status = build_lan_discovery_status(*discovery_);
    EXPECT_EQ(status.auto_recovery_active, c.active);
    EXPECT_TRUE(status.has_previous_group);
    // These three fields mirror left, enabled and startup directly, whatever the current mode.
    // Only auto_recovery_active combines them: in the second case enabled is true but recovery is
    // inactive, because the room has not been active and startup is false.
    EXPECT_EQ(status.repair_paused, c.left);
    EXPECT_EQ(status.auto_repair, c.enabled);
    EXPECT_EQ(status.auto_connect, c.startup);
  }
}

// Locks are marked poisoned by hand, so no thread has to fail. The test runs in two halves because
// different locks matter with and without a runtime.
TEST_F(DiscoveryStatusTest, PoisonedLocksAreTakenOverWithTheirData) {
  discovery_->network.enabled = true;
  load_recovery();
  LanRuntime& runtime = install_runtime(write_trust({{kTrustedDevice, "Desk"}}));
  set_session("hosting", dstatus_hosted_invitation(), {{kOtherPeer, "Other"}});
  add_device(dstatus_device(kDstatusBusyOnline, "Busy", true, dstatus_hosted_room_id(), kOtherPeer));
  add_invitation("inv", kTrustedDevice, "pending", 5000);
  recovery().repair_error = "SYNC_RECOVERY_UNREACHABLE";
  // This answer is taken while the locks are sound. Comparing against it later proves that the
  // data behind the poisoned locks is still reported, not replaced by defaults.
  const std::string sound = status_json();

  discovery_->network_mutex.mark_poisoned();
  discovery_->runtime_mutex.mark_poisoned();
  runtime.devices->mutex.mark_poisoned();
  runtime.invitations->mutex.mark_poisoned();
  runtime.context->trust->mutex.mark_poisoned();
  recovery().mutex.mark_poisoned();
  lan_->status->mutex.mark_poisoned();
  EXPECT_EQ(status_json(), sound);

  // Dropping the runtime makes the builder fall back to the identity snapshot and last start
  // error, whose locks are marked next. The reference `runtime` dangles from here on and must not
  // be used again.
  discovery_->runtime.reset();
  discovery_->identity_mutex.mark_poisoned();
  discovery_->last_error_mutex.mark_poisoned();
  discovery_->identity = IdentitySnapshot{kLocalDevice, {}, std::nullopt};
  // With no runtime left, this id can come only from the snapshot set above, so it shows that the
  // poisoned identity lock was taken over.
  EXPECT_EQ(build_lan_discovery_status(*discovery_).device_id, kLocalDevice);
}

}  // namespace
}  // namespace tova::lan_sync::dstatus_testing
