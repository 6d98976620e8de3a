// Forgetting the remembered group, the repair and reconnect switches and the rejoin's own steps:
// what each changes in memory and in lan-group-recovery.json, what survives a failed save, and the
// refusals before anything is changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dstatus_fixture.h"

namespace tova::lan_sync::dstatus_testing {
namespace {

class GroupCommandsTest : public DiscoveryCommandTest {
 protected:
  LanRuntime& running() {
    load_recovery();
    return install_runtime(write_trust({{kTrustedDevice, "Desk"}}));
  }
  recovery::Document recovery_file() {
    return read_group_recovery_document(dstatus_read(recovery_path()), kLocalDevice).value();
  }
  // Marks the recovery state as a running recovery leaves it.
  void recovery_in_progress() {
    recovery().worker_state = "recovering";
    recovery().repair_error = "SYNC_RECOVERY_UNREACHABLE";
    recovery().connected_at = clock().monotonic();
    recovery().peer_table[kOtherDevice] = PeerViewEntry{};
  }
};

TEST_F(GroupCommandsTest, ForgetGroupDropsItCancelsInvitationsAndStopsTheSession) {
  running();
  recovery_in_progress();
  recovery().document.enabled = false;
  add_invitation("active", kTrustedDevice, "pending", 1000);
  add_invitation("ended", kSecondTrusted, "declined", 1000);
  const std::uint64_t generation = recovery().generation;
  const int events_before = status_events_;

  const std::string answer = call("forget_lan_group");
  EXPECT_TRUE(answers_status(answer));
  for (const recovery::Document& document : {recovery_file(), recovery().document}) {
    EXPECT_FALSE(document.room.has_value());
    EXPECT_TRUE(document.blocked.empty());
    EXPECT_TRUE(document.left);
    EXPECT_FALSE(document.enabled);
    EXPECT_TRUE(document.startup);
  }
  // Once before the operation lock and once under it.
  EXPECT_EQ(recovery().generation, generation + 2);
  EXPECT_EQ(recovery().worker_state, "idle");
  EXPECT_FALSE(recovery().repair_error.has_value());
  EXPECT_FALSE(recovery().connected_at.has_value());
  EXPECT_TRUE(recovery().peer_table.empty());
  EXPECT_EQ(discovery_->runtime->invitations->entries.at("active").phase, "cancelled");
  EXPECT_EQ(discovery_->runtime->invitations->entries.at("ended").phase, "declined");
  EXPECT_GT(status_events_, events_before);
  EXPECT_NE(answer.find("\"hasPreviousGroup\":false"), std::string::npos);
  EXPECT_NE(answer.find("\"repairPaused\":true,"), std::string::npos);
  EXPECT_NE(answer.find("\"autoRepair\":false,"), std::string::npos);

  // Nothing remembered any more: the file is written again all the same.
  std::filesystem::remove(recovery_path());
  EXPECT_TRUE(answers_status(call("forget_lan_group")));
  EXPECT_TRUE(recovery_file().left);
}

TEST_F(GroupCommandsTest, ForgetGroupFailuresAndWhatTheyLeave) {
  EXPECT_EQ(call("forget_lan_group"), "error: SYNC_DISCOVERY_FAILED");

  {
    // Never loaded: forgotten in memory, invitations cancelled, session stopped, the load error.
    running();
    const std::string file = dstatus_read(recovery_path());
    recovery().path.reset();
    add_invitation("active", kTrustedDevice, "pending", 1000);
    const int events_before = status_events_;
    EXPECT_EQ(call("forget_lan_group"), "error: SYNC_RECOVERY_LOAD_FAILED");
    EXPECT_FALSE(recovery().document.room.has_value());
    EXPECT_TRUE(recovery().document.left);
    EXPECT_EQ(discovery_->runtime->invitations->entries.at("active").phase, "cancelled");
    EXPECT_GT(status_events_, events_before);
    EXPECT_EQ(dstatus_read(recovery_path()), file);
  }
  {
    // A poisoned operation lock: the first reset and the cancel happened, the stop did not.
    fresh_states();
    running();
    add_invitation("active", kTrustedDevice, "pending", 1000);
    const std::uint64_t generation = recovery().generation;
    lan_->runtime->session_change.mark_poisoned();
    const int events_before = status_events_;
    EXPECT_EQ(forget_lan_group(*discovery_).error(), "SYNC_STATE_UNAVAILABLE");
    EXPECT_EQ(recovery().generation, generation + 1);
    EXPECT_FALSE(recovery_file().room.has_value());
    EXPECT_EQ(discovery_->runtime->invitations->entries.at("active").phase, "cancelled");
    EXPECT_EQ(status_events_, events_before);
  }
  {
    // A poisoned runtime slot changes nothing.
    fresh_states();
    running();
    const std::string file = dstatus_read(recovery_path());
    discovery_->runtime_mutex.mark_poisoned();
    EXPECT_EQ(forget_lan_group(*discovery_).error(), "SYNC_STATE_UNAVAILABLE");
    EXPECT_EQ(dstatus_read(recovery_path()), file);
    EXPECT_TRUE(recovery().document.room.has_value());
  }
}

TEST_F(GroupCommandsTest, SwitchesAreSavedAndOffHoldsEvenWhenTheSaveFails) {
  running();
  using Setter = Status<> (*)(DiscoveryState&, bool);
  struct Case {
    const char* name;
    Setter set;
    bool recovery::Document::*which;
    bool before;
    bool value;
    bool save_fails;
    bool in_memory;
  };
  const std::vector<Case> cases = {
      {"repair off", &set_lan_auto_repair, &recovery::Document::enabled, true, false, false, false},
      {"repair on", &set_lan_auto_repair, &recovery::Document::enabled, false, true, false, true},
      {"repair unchanged", &set_lan_auto_repair, &recovery::Document::enabled, true, true, false, true},
      {"repair off, save fails", &set_lan_auto_repair, &recovery::Document::enabled, true, false, true, false},
      {"repair on, save fails", &set_lan_auto_repair, &recovery::Document::enabled, false, true, true, false},
      {"connect off", &set_lan_auto_connect, &recovery::Document::startup, true, false, false, false},
      {"connect on", &set_lan_auto_connect, &recovery::Document::startup, false, true, false, true},
      {"connect off, save fails", &set_lan_auto_connect, &recovery::Document::startup, true, false, true, false},
      {"connect on, save fails", &set_lan_auto_connect, &recovery::Document::startup, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load_recovery();
    recovery().document.*c.which = c.before;
    recovery().repair_error = "SYNC_RECOVERY_UNREACHABLE";
    const recovery::Document other = recovery().document;
    std::filesystem::remove(recovery_path());
    if (c.save_fails) recovery().path.reset();
    const std::uint64_t generation = recovery().generation;

    const auto outcome = c.set(*discovery_, c.value);
    EXPECT_EQ(outcome.ok(), !c.save_fails);
    EXPECT_EQ(recovery().document.*c.which, c.in_memory);
    EXPECT_EQ(recovery().generation, generation + 1);
    EXPECT_FALSE(recovery().repair_error.has_value());
    // Written even when nothing changed; the rest of the document kept.
    EXPECT_EQ(std::filesystem::exists(recovery_path()), !c.save_fails);
    if (!c.save_fails) {
      recovery::Document expected = other;
      expected.*c.which = c.value;
      EXPECT_EQ(recovery_file(), expected);
    }
  }
}

TEST_F(GroupCommandsTest, SwitchCommandsReadTheirArgumentFirst) {
  EXPECT_EQ(call("set_lan_auto_repair", R"({"enabled":true})"), "error: SYNC_DISCOVERY_FAILED");
  running();
  const std::uint64_t generation = recovery().generation;
  for (const std::string name : {"set_lan_auto_repair", "set_lan_auto_connect"}) {
    for (const std::string arguments : {"{}", R"({"enabled":"yes"})", R"({"enabled":null})"}) {
      SCOPED_TRACE(name + " " + arguments);
      EXPECT_EQ(call(name, arguments).rfind("error: invalid args `enabled`", 0), 0u);
    }
  }
  EXPECT_EQ(recovery().generation, generation);
  const std::string answer = call("set_lan_auto_connect", R"({"enabled":false})");
  EXPECT_TRUE(answers_status(answer));
  EXPECT_NE(answer.find("\"autoConnect\":false"), std::string::npos);
}

TEST_F(GroupCommandsTest, RejoinChecksItsInputsAndHandsTheRememberedRoomOn) {
  EXPECT_EQ(call("rejoin_lan_group"), "error: SYNC_DISCOVERY_FAILED");
  running();

  std::vector<GroupRejoinRequest> requests;
  rejoin_ = [&](const GroupRejoinRequest& request) -> Status<> {
    requests.push_back(request);
    return ::tova::ok_status();
  };
  EXPECT_TRUE(answers_status(call("rejoin_lan_group", R"({"deviceId":null})")));
  EXPECT_TRUE(answers_status(call("rejoin_lan_group", R"({"deviceId":"A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"})")));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].device_id.has_value());
  EXPECT_EQ(requests[1].device_id, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  const auto room = remembered_room_without_blocked(recovery());
  EXPECT_EQ(requests[0].remembered.room, *room);
  EXPECT_EQ(requests[0].remembered.generation, recovery().generation);
  EXPECT_EQ(requests[0].context, discovery_->runtime->context);
  EXPECT_EQ(requests[0].stop, discovery_->runtime->stop);
  EXPECT_EQ(requests[0].devices, discovery_->runtime->devices);

  rejoin_ = [](const GroupRejoinRequest&) -> Status<> { return err(std::string("SYNC_RECOVERY_UNREACHABLE")); };
  EXPECT_EQ(call("rejoin_lan_group"), "error: SYNC_RECOVERY_UNREACHABLE");

  // No usable remembered group; a malformed id is refused before the group is looked at.
  struct Case {
    const char* name;
    std::function<void(RecoveryState&)> spoil;
  };
  const std::vector<Case> cases = {
      {"not loaded", [](RecoveryState& s) { s.path.reset(); }},
      {"failed save", [](RecoveryState& s) { s.storage_error = "SYNC_RECOVERY_SAVE_FAILED"; }},
      {"no room", [](RecoveryState& s) { s.document.room.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load_recovery();
    c.spoil(recovery());
    EXPECT_EQ(call("rejoin_lan_group"), "error: SYNC_RECOVERY_NO_GROUP");
    EXPECT_EQ(call("rejoin_lan_group", R"({"deviceId":"abc"})"), "error: SYNC_INVALID_PEER");
  }
  EXPECT_EQ(requests.size(), 2u);
  // A left group is still the user's to rejoin.
  load_recovery();
  recovery().document.left = true;
  EXPECT_TRUE(remembered_room_for_rejoin(recovery()).has_value());
}

}  // namespace
}  // namespace tova::lan_sync::dstatus_testing
