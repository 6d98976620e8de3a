/*
 * Runs the device transfer commands through a real dispatcher, passing JSON arguments and
 * comparing the compact JSON or error text that comes back. The tests set up the session by
 * editing the LAN status directly, and they reach the automation state both through the commands
 * and by hand, since both sides share the same objects. Two numbers decide most outcomes: the
 * revision stored with the targets, and the state's automation version, which a target write has
 * to quote. A session must be set up with host_room before target commands can succeed. Steps
 * within a test build on each other, so their order matters.
 */
#include "automation/device/commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/commands.h"
#include "automation/state/lock.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/runtime.h"
#include "lan_sync/session/session_steps_twin.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/lan_status.h"
#include "support/dispatch.h"
#include "support/scratch.h"

namespace tova::automation::device_command_tests {
namespace {

const std::string kSelf = "self0000000000000000000000000000";
const std::string kA = "a0000000000000000000000000000000";
const std::string kB = "b0000000000000000000000000000000";
// The tests compare this text character for character, so a change to the command's wording has to
// be made here too.
const std::string kSelect = "Select at least one currently connected device ID; never fall back to all devices";

// GoogleTest builds a new fixture for each test, so each one starts with no session, no stored
// targets or input, and an automation version of 0. Tests keep their own pointers to the managed
// states, which lets them change what the next command sees.
class DeviceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lan_ = lan_sync::new_lan_sync_state(config_.path(), "Desk", lan_sync::test_session_steps());
    states_.manage<LanSyncState>(lan_);
    states_.manage<AutomationState>(automation_);
    register_device_commands(commands_);
    runtime_ = std::make_unique<Runtime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
  }
  // Runs before the members are destroyed, so the runtime is shut down while the dispatcher, the
  // registries and the states still exist.
  void TearDown() override { runtime_->shutdown(); }

  // This device hosts a room that A and B have joined.
  void host_room() {
    auto& status = lan_->status->status;
    status.state = "hosting";
    status.local_peer_id = kSelf;
    // The local device is listed among its own peers, next to the two others.
    status.peers = {{kSelf, "Desk"}, {kA, "Laptop A"}, {kB, "Laptop B"}};
  }

  // A malformed args string is recorded as a failure but the call still goes ahead with a default
  // JSON value, because a fatal ASSERT cannot be used in a function that returns a value.
  CommandResult call(const std::string& name, const std::string& args) {
    auto body = json::parse(args);
    EXPECT_TRUE(body) << args;
    return testing::call_and_wait(*dispatcher_, name, body ? std::move(body).value() : json::Value());
  }
  // The answer's compact JSON, or "error: " and its text.
  std::string answer(const std::string& name, const std::string& args) {
    // A JSON string would start with a quote, so the bare "error: " prefix cannot be confused with
    // a successful result. A command that returns nothing shows up as "null".
    auto r = call(name, args);
    return r ? json::to_compact(*r) : "error: " + r.error().text();
  }
  // The target is spliced in as raw JSON, while the peer goes between quotes without escaping, so
  // the peer must not contain quotes or backslashes.
  std::string set(const std::string& peer, const std::string& target, std::uint64_t revision,
                  std::uint64_t version) {
    return answer("set_device_transfer_targets", R"({"localPeerId":")" + peer + R"(","target":)" + target +
                                                     R"(,"revision":)" + std::to_string(revision) +
                                                     R"(,"automationVersion":)" + std::to_string(version) + "}");
  }
  std::string get(const std::string& peer) {
    return answer("get_device_transfer_targets", R"({"localPeerId":")" + peer + R"("})");
  }
  // Reads the record directly, so it shows the targets whichever peer they belong to and even when
  // no session exists, where the get command would refuse. An empty result means nothing is
  // stored; a failed lock is also reported as a test failure.
  std::optional<DeviceTargets> stored() {
    auto locked = lock_automation_state(*automation_);
    EXPECT_TRUE(locked);
    return locked ? locked.value().fields().device_targets : std::nullopt;
  }
  // What an AI client's editor write does to the state: a new version, its input, its target
  // with the revision stored before.
  void ai_fills(const Target& target, std::vector<std::string> ids) {
    auto locked = lock_automation_state(*automation_);
    // A fatal failure here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(locked);
    auto& fields = locked.value().fields();
    // The increment comes first, so the first call in a test produces version 1 and the second
    // version 2.
    const std::uint64_t version = ++locked.value().state().automation_version;
    // Has to be read before the targets are overwritten below. With revision 5 stored, the new
    // targets also carry 5; with nothing stored they carry 0.
    const std::uint64_t before = fields.device_targets ? fields.device_targets->revision : 0;
    fields.device_input = DeviceTransferInput{version, kSelf, ids, target, "from AI", false, {}, {}, {}};
    fields.device_targets = DeviceTargets{kSelf, target, before};
  }

  // Declared first and therefore destroyed last, so the scratch directory outlives the LAN state
  // that was given its path.
  tova::testing::ScratchDir config_;
  std::shared_ptr<LanSyncState> lan_;
  std::shared_ptr<AutomationState> automation_ = std::make_shared<AutomationState>();
  StateRegistry states_;
  CommandRegistry commands_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(DeviceCommandsTest, TargetWritesFollowTheRevisionAndCounterRules) {
  host_room();
  EXPECT_EQ(get(kSelf), R"({"target":{"mode":"all"},"revision":0})");

  const std::string only_a = R"({"mode":"selected","deviceIds":[")" + kA + R"("]})";
  const std::string only_b = R"({"mode":"selected","deviceIds":[")" + kB + R"("]})";
  const std::string none = R"({"mode":"selected","deviceIds":[]})";
  struct Step {
    const char* name;
    std::string peer;
    std::string target;
    std::uint64_t revision;
    std::uint64_t version;
    std::string answer;
    std::string peer_asked;  // whose targets get_device_transfer_targets then shows
    std::string shown;
  };
  // The steps share one state and must stay in this order: the second stores revision 2, which the
  // following ones fail to replace with 2 and 1. "null" does not prove a write took effect, since
  // an equal or older revision is ignored with the same answer. The automation version stays 0
  // throughout, because these writes do not advance it, so quoting 7 is refused. The last step
  // gives its keys in another order and its devices as B, A; the keys come back with mode first,
  // the devices still as B, A.
  const std::vector<Step> steps = {
      {"revision 0 with nothing stored", kSelf, only_a, 0, 0, "error: SYNC_INVALID_DATA", kSelf,
       R"({"target":{"mode":"all"},"revision":0})"},
      {"first write", kSelf, only_a, 2, 0, "null", kSelf, R"({"target":)" + only_a + R"(,"revision":2})"},
      {"equal revision keeps", kSelf, only_b, 2, 0, "null", kSelf, R"({"target":)" + only_a + R"(,"revision":2})"},
      {"older revision keeps", kSelf, "{\"mode\":\"all\"}", 1, 0, "null", kSelf,
       R"({"target":)" + only_a + R"(,"revision":2})"},
      {"stale counter outranks stale revision", kSelf, only_b, 1, 7, "error: TRANSFER_INPUT_CHANGED", kSelf,
       R"({"target":)" + only_a + R"(,"revision":2})"},
      {"stale counter outranks revision 0", kSelf, only_b, 0, 7, "error: TRANSFER_INPUT_CHANGED", kSelf,
       R"({"target":)" + only_a + R"(,"revision":2})"},
      {"an empty selection is stored unchecked", kSelf, none, 3, 0, "null", kSelf,
       R"({"target":)" + none + R"(,"revision":3})"},
      {"a device not connected, whatever the counter", kSelf, R"({"mode":"selected","deviceIds":["gone"]})", 9, 7,
       "error: " + kSelect, kSelf, R"({"target":)" + none + R"(,"revision":3})"},
      {"a repeated device", kSelf, R"({"mode":"selected","deviceIds":[")" + kA + R"(",")" + kA + R"("]})", 9, 0,
       "error: Duplicate device IDs", kSelf, R"({"target":)" + none + R"(,"revision":3})"},
      {"higher revision replaces", kSelf, R"({"deviceIds":[")" + kB + R"(",")" + kA + R"("],"mode":"selected"})", 4,
       0, "null", kSelf, R"({"target":{"mode":"selected","deviceIds":[")" + kB + R"(",")" + kA + R"("]},"revision":4})"},
  };
  for (const Step& s : steps) {
    // The answer alone cannot tell a stored write from an ignored one, so the targets are read
    // back after every step.
    EXPECT_EQ(set(s.peer, s.target, s.revision, s.version), s.answer) << s.name;
    EXPECT_EQ(get(s.peer_asked), s.shown) << s.name;
  }

  // A new session: another local peer id replaces the targets even with a lower revision, and
  // the old peer's targets are no longer shown to anyone.
  lan_->status->status.local_peer_id = kA;
  // The peer list has to follow the new local id. The record still holds the old peer's revision
  // 4, yet the new peer is shown the default of all devices at revision 0, and its write with
  // revision 1 is accepted.
  lan_->status->status.peers = {{kA, "Desk"}, {kB, "Laptop B"}};
  EXPECT_EQ(get(kA), R"({"target":{"mode":"all"},"revision":0})");
  EXPECT_EQ(set(kA, "{\"mode\":\"all\"}", 1, 0), "null");
  EXPECT_EQ(get(kA), R"({"target":{"mode":"all"},"revision":1})");
  EXPECT_EQ(stored(), (DeviceTargets{kA, Target{}, 1}));
}

TEST_F(DeviceCommandsTest, AnAiWriteKeepsTheRevisionAndOutdatesTheWindowsCounter) {
  host_room();
  EXPECT_EQ(set(kSelf, "{\"mode\":\"all\"}", 5, 0), "null");
  // Only B is selected, so the result differs from the stored "all" and the replacement is
  // visible.
  const Target used{Target::Selected{{kB}}};
  ai_fills(used, {kB});
  EXPECT_EQ(get(kSelf), R"({"target":{"mode":"selected","deviceIds":[")" + kB + R"("]},"revision":5})");
  // The window's write based on its older snapshot is refused, even with a higher revision.
  EXPECT_EQ(set(kSelf, "{\"mode\":\"all\"}", 6, 0), "error: TRANSFER_INPUT_CHANGED");
  EXPECT_EQ(stored(), (DeviceTargets{kSelf, used, 5}));
  // The same write with the current version 1 succeeds, which shows that the counter alone caused
  // the refusal above.
  EXPECT_EQ(set(kSelf, "{\"mode\":\"all\"}", 6, 1), "null");
  EXPECT_EQ(stored(), (DeviceTargets{kSelf, Target{}, 6}));
}

TEST_F(DeviceCommandsTest, TargetCommandsNeedThisSessionsPeer) {
  // No session at all: refused before the target is looked at.
  EXPECT_EQ(get(kSelf), "error: SYNC_SESSION_EXPIRED");
  // The unknown device would give the selection error if the target were checked first.
  EXPECT_EQ(set(kSelf, R"({"mode":"selected","deviceIds":["gone"]})", 1, 0), "error: SYNC_SESSION_EXPIRED");
  host_room();
  // The peer id must match exactly: another connected peer, a different letter case, a trailing
  // space and an empty string are all refused.
  for (const std::string& other : {kA, std::string("SELF0000000000000000000000000000"), kSelf + " ", std::string()}) {
    EXPECT_EQ(get(other), "error: SYNC_SESSION_EXPIRED") << other;
    EXPECT_EQ(set(other, "{\"mode\":\"all\"}", 1, 0), "error: SYNC_SESSION_EXPIRED") << other;
  }
  // A session that ended keeps its local peer id in the status; it is still no session.
  lan_->status->status.state = "stopped";
  lan_->status->status.peers.clear();
  EXPECT_EQ(get(kSelf), "error: SYNC_SESSION_EXPIRED");
  EXPECT_EQ(set(kSelf, "{\"mode\":\"all\"}", 1, 0), "error: SYNC_SESSION_EXPIRED");
  lan_->status->status = lan_sync::LanSyncStatus{};
  EXPECT_EQ(set(kSelf, "{\"mode\":\"all\"}", 1, 0), "error: SYNC_SESSION_EXPIRED");
  // Checked on the record itself, because the get command answers with an error when there is no
  // session.
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(DeviceCommandsTest, ArgumentFaultsComeFirstAndStoreNothing) {
  host_room();
  struct Case {
    std::string args;
    std::string error;
  };
  const std::string peer = R"("localPeerId":")" + kSelf + R"(")";
  // Each case has a single fault in otherwise acceptable arguments, so the error can only come
  // from the field it names.
  const std::vector<Case> cases = {
      {"{" + peer + R"(,"target":{"mode":"all","deviceIds":[]},"revision":1,"automationVersion":0})",
       "invalid args `target` for command `set_device_transfer_targets`: unknown field `deviceIds`, there are no "
       "fields"},
      {"{" + peer + R"(,"target":{"mode":"selected"},"revision":1,"automationVersion":0})",
       "invalid args `target` for command `set_device_transfer_targets`: missing field `deviceIds`"},
      {"{" + peer + R"(,"target":"all","revision":1,"automationVersion":0})",
       "invalid args `target` for command `set_device_transfer_targets`: invalid type: string \"all\", expected "
       "internally tagged enum Target"},
      {"{" + peer + R"(,"target":{"mode":"all"},"revision":-1,"automationVersion":0})",
       "invalid args `revision` for command `set_device_transfer_targets`: invalid value: integer `-1`, expected "
       "u64"},
      {"{" + peer + R"(,"target":{"mode":"all"},"revision":1})",
       "invalid args `automationVersion` for command `set_device_transfer_targets`: command "
       "set_device_transfer_targets missing required key automationVersion"},
  };
  for (const Case& c : cases) {
    auto r = call("set_device_transfer_targets", c.args);
    // Fatal, because the next line reads the error and a successful result has none.
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().text(), c.error) << c.args;
  }
  EXPECT_EQ(stored(), std::nullopt);
  auto missing = call("get_device_transfer_targets", "{}");
  ASSERT_FALSE(missing);
  // Only the start of the message is checked, enough to show which argument and command it names.
  EXPECT_NE(missing.error().text().find("invalid args `localPeerId` for command `get_device_transfer_targets`"),
            std::string::npos)
      << missing.error().text();
}

TEST_F(DeviceCommandsTest, TheInputIsAcknowledgedOnlyByItsOwnVersion) {
  host_room();
  EXPECT_EQ(answer("get_device_transfer_input", "{}"), "null");
  // Acknowledging when no input is waiting is accepted and does nothing.
  EXPECT_EQ(answer("ack_device_transfer_input", R"({"version":0})"), "null");
  ai_fills(Target{}, {kA, kB});
  // Replaces the first input instead of queueing behind it: versions 1 and 2 are issued, and only
  // 2 can be fetched.
  ai_fills(Target{Target::Selected{{kA}}}, {kA});
  const std::string second = R"({"version":2,"localPeerId":")" + kSelf + R"(","targets":[")" + kA +
                             R"("],"target":{"mode":"selected","deviceIds":[")" + kA +
                             R"("]},"text":"from AI","submitted":false,"submittedAt":null,"liveVersion":null,"error":null})";
  EXPECT_EQ(answer("get_device_transfer_input", "{}"), second);
  // The acknowledgement of the older input leaves the newer one.
  EXPECT_EQ(answer("ack_device_transfer_input", R"({"version":1})"), "null");
  EXPECT_EQ(answer("get_device_transfer_input", "{}"), second);
  EXPECT_EQ(answer("ack_device_transfer_input", R"({"version":2})"), "null");
  EXPECT_EQ(answer("get_device_transfer_input", "{}"), "null");
  // Repeating an acknowledgement is harmless, as the input is already gone.
  EXPECT_EQ(answer("ack_device_transfer_input", R"({"version":2})"), "null");
  EXPECT_EQ(answer("ack_device_transfer_input", R"({"version":"2"})"),
            "error: invalid args `version` for command `ack_device_transfer_input`: invalid type: string \"2\", "
            "expected u64");
}

TEST_F(DeviceCommandsTest, APoisonedStateFailsEveryCommandAndChangesNothing) {
  host_room();
  // Must come before the poisoning, because this helper needs the lock itself. It leaves version 1
  // and, with nothing stored earlier, revision 0.
  ai_fills(Target{}, {kA, kB});
  automation_->mutex.mark_poisoned();
  EXPECT_EQ(get(kSelf), "error: TRANSFER_STATE_UNAVAILABLE");
  // Revision 9 with the current version 1 would be accepted on a healthy state, so the error comes
  // from the poisoned lock.
  EXPECT_EQ(set(kSelf, "{\"mode\":\"all\"}", 9, 1), "error: TRANSFER_STATE_UNAVAILABLE");
  // The device check runs before the lock, so its own text comes out.
  EXPECT_EQ(set(kSelf, R"({"mode":"selected","deviceIds":["gone"]})", 9, 1), "error: " + kSelect);
  EXPECT_EQ(answer("get_device_transfer_input", "{}"), "error: TRANSFER_STATE_UNAVAILABLE");
  EXPECT_EQ(answer("ack_device_transfer_input", R"({"version":1})"), "error: TRANSFER_STATE_UNAVAILABLE");
  // Nothing else runs now, so the record is read without the (poisoned) lock.
  ASSERT_TRUE(automation_->fields);
  // The acknowledgement above named exactly this version, so finding the input still here shows
  // that the failed command did not clear it.
  EXPECT_EQ(automation_->fields->device_input->version, 1u);
  EXPECT_EQ(automation_->fields->device_targets, (DeviceTargets{kSelf, Target{}, 0}));
  EXPECT_EQ(automation_->automation_version, 1u);
}

}  // namespace
}  // namespace tova::automation::device_command_tests
