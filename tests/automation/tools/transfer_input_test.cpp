// The editor input an AI text call writes: what is recorded before the live-text update and with
// the lock released around it, what a change of connection meanwhile leaves behind, the saved
// targets and their revision, the event sent under the lock, and how the editor's own commands
// treat a view older than the input.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "automation/codes.h"
#include "automation/config/files.h"
#include "automation/config/load.h"
#include "automation/config/model.h"
#include "automation/device/commands.h"
#include "automation/state/lock.h"
#include "automation/tools/device_args.h"
#include "automation/tools/device_twin.h"
#include "automation/tools/ledger.h"
#include "automation/tools/transfer_input.h"
#include "automation/tools/text_settings.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/json.h"
#include "core/poison.h"
#include "automation/state/fields.h"
#include "lan_sync/session/session_steps_twin.h"
#include "lan_sync/data/live/commands.h"
#include "lan_sync/lan_state.h"
#include "storage/config_dir.h"
#include "support/scratch.h"

namespace tova::automation {
namespace {

const std::string kInputSelf = "self";
const std::string kInputA = "peer-a";
const std::string kInputB = "peer-b";

struct InputEventSeen {
  std::string target;
  std::string payload;
  bool state_locked = false;  // the automation state's mutex was held while it was sent
};

class TransferInputFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tova::set_clock(clock_);
    // The settings of a scratch folder, loaded once, so no later load sees a new folder and resets
    // the state under the test.
    set_config_dir_override(config_.path());
    ASSERT_TRUE(write_automation_config(text_call_settings(true), config_.path()).ok());
    with_state([](LockedAutomation& locked) {
      auto loaded = load_automation_settings(locked);
      EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error());
    });
    twin_->host(kInputSelf, {kInputA, kInputB});
    listener_ = tova::events().add_listener([this](std::string_view name, const json::Value& payload,
                                                   std::string_view target) {
      if (name != kDeviceTransferInputEvent) return;
      const bool locked = !automation_->mutex.try_lock();
      if (!locked) automation_->mutex.unlock();
      std::lock_guard lock(events_mutex_);
      events_.push_back({std::string(target), json::to_compact(payload), locked});
    });
  }
  void TearDown() override {
    tova::events().remove_listener(listener_);
    tova::set_clock(nullptr);
    set_config_dir_override(std::nullopt);
  }

  // The state taken without waiting: none while someone else holds it (a flow that kept the lock
  // across the update must fail the test, not hang it).
  std::optional<LockedAutomation> try_lock_state() {
    if (!automation_->mutex.try_lock()) return std::nullopt;
    LockedAutomation locked(PoisonGuard<AutomationState>(automation_->mutex, *automation_));
    if (!automation_->fields) automation_->fields = std::make_shared<AutomationFields>();
    return locked;
  }

  std::vector<InputEventSeen> input_events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  // What the flow has done before it hands over: the connection key set by admission.
  LockedAutomation admitted(const std::string& local_peer_id = kInputSelf) {
    auto locked = lock_automation_state(*automation_);
    EXPECT_TRUE(locked.ok());
    request_tables_of(locked.value().fields()).transfers.connection_key = local_peer_id;
    return std::move(locked).value();
  }

  Result<json::Value> write(std::string_view tool, const Config& settings, const Target& target = Target{},
                            const std::string& request_id = "r1") {
    const ResolvedTargets resolved{kInputSelf, {kInputA, kInputB}};
    const TextResultBuilder builder = [this](const LiveTextOutcome& outcome) {
      outcomes_.push_back(outcome);
      return json::Value(json::Object{{"final", true}});
    };
    return write_device_transfer_input(admitted(), *twin_, tool, resolved, target, "hello", request_id,
                                       "fp-" + request_id, settings, builder);
  }

  template <typename F>
  void with_state(F&& f) {
    auto locked = lock_automation_state(*automation_);
    ASSERT_TRUE(locked.ok());
    f(locked.value());
  }

  tova::testing::ScratchDir config_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(1'800'000'000'000);
  std::shared_ptr<AutomationState> automation_ = std::make_shared<AutomationState>();
  std::shared_ptr<tova::testing::DeviceTwin> twin_ = std::make_shared<tova::testing::DeviceTwin>();
  std::vector<LiveTextOutcome> outcomes_;
  int listener_ = 0;
  std::mutex events_mutex_;
  std::vector<InputEventSeen> events_;
};

TEST_F(TransferInputFixture, RecordsTheProvisionalResultAndReleasesTheLockAroundTheUpdate) {
  bool lock_was_free = false;
  std::optional<std::string> seen_entry;
  std::optional<std::string> replay_during_update;
  twin_->on_live_text([&](const tova::testing::DeviceTwin::LiveTextCall&) {
    auto locked = try_lock_state();
    lock_was_free = locked.has_value();
    if (!locked) return;
    TransferRequestRegistry& registry = request_tables_of(locked->fields()).transfers;
    if (const RequestEntry* entry = find_request_entry(registry.requests, "r1"))
      seen_entry = entry->fingerprint + " " + json::to_compact(entry->response);
    // The same request arriving now is answered with what is recorded so far.
    auto again = admit_transfer_request(registry, kInputSelf, "r1", "fp-r1");
    if (again.ok() && again.value().replay) replay_during_update = json::to_compact(again.value().stored_result);
  });

  auto result = write("send_text", text_call_settings(false));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(lock_was_free);
  EXPECT_EQ(seen_entry, R"(fp-r1 {"requestId":"r1","status":"submitting"})");
  EXPECT_EQ(replay_during_update, R"({"requestId":"r1","status":"submitting"})");
  // Afterwards the final result replaces the provisional one.
  with_state([](LockedAutomation& locked) {
    const RequestEntry* entry = find_request_entry(request_tables_of(locked.fields()).transfers.requests, "r1");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(json::to_compact(entry->response), R"({"final":true})");
  });
}

TEST_F(TransferInputFixture, StoresTheInputAndEmitsItUnderTheLock) {
  const std::uint64_t before = automation_->automation_version;
  const Target selected{Target::Selected{{kInputB, kInputA}}};
  twin_->queue_live_text_answer(std::optional<std::uint64_t>(42));
  ASSERT_TRUE(write("fill_text", text_call_settings(true), selected).ok());

  ASSERT_EQ(twin_->live_text_calls().size(), 1u);
  const auto live = twin_->live_text_calls().front();
  EXPECT_EQ(live.local_peer_id, kInputSelf);
  EXPECT_EQ(live.text, "hello");
  EXPECT_EQ(live.device_ids, (std::vector<std::string>{kInputA, kInputB}));
  EXPECT_EQ(live.version, 1'800'000'000'000u);

  const std::string version = std::to_string(before + 1);
  const std::string expected = R"({"version":)" + version + R"(,"localPeerId":"self","targets":["peer-a","peer-b"],)" +
                               R"("target":{"mode":"selected","deviceIds":["peer-b","peer-a"]},"text":"hello",)" +
                               R"("submitted":true,"submittedAt":1800000000000,"liveVersion":42,"error":null})";
  const auto events = input_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].payload, expected);
  EXPECT_TRUE(events[0].state_locked);
  with_state([&](LockedAutomation& locked) {
    EXPECT_EQ(locked.state().automation_version, before + 1);
    EXPECT_EQ(locked.state().last_timestamp_ms, 1'800'000'000'000u);
    EXPECT_EQ(json::to_compact(serialize_device_transfer_input(*locked.fields().device_input)), expected);
  });
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_TRUE(outcomes_[0].submitted());
}

TEST_F(TransferInputFixture, SavedTargetsTakeTheTargetUsedAndKeepTheirRevision) {
  struct Case {
    const char* name;
    std::optional<DeviceTargets> saved;
    std::uint64_t revision_after;
  };
  const Target only_a{Target::Selected{{kInputA}}};
  const std::vector<Case> cases = {
      {"nothing saved", std::nullopt, 0},
      {"saved for this device", DeviceTargets{kInputSelf, only_a, 5}, 5},
      {"saved for another session", DeviceTargets{"old-self", only_a, 9}, 9},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_state([&](LockedAutomation& locked) {
      locked.fields().device_targets = c.saved;
    });
    ASSERT_TRUE(write("fill_text", text_call_settings(false), Target{}, "r" + std::to_string(++n)).ok());
    with_state([&](LockedAutomation& locked) {
      EXPECT_EQ(locked.fields().device_targets, (DeviceTargets{kInputSelf, Target{}, c.revision_after}));
    });
  }
}

TEST_F(TransferInputFixture, ConnectionChangedWhileSubmittingStoresNothing) {
  const DeviceTargets saved{kInputSelf, Target{Target::Selected{{kInputA}}}, 3};
  with_state([&](LockedAutomation& locked) {
    locked.fields().device_targets = saved;
  });
  // Another session's request empties the registry while the update is on the network.
  twin_->on_live_text([this](const tova::testing::DeviceTwin::LiveTextCall&) {
    auto locked = try_lock_state();
    ASSERT_TRUE(locked.has_value());
    ASSERT_TRUE(admit_transfer_request(request_tables_of(locked->fields()).transfers, "self-2", "x", "fp").ok());
  });

  auto result = write("send_text", text_call_settings(false));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kConnectionChangedWhileSubmitting);
  EXPECT_EQ(twin_->live_text_calls().size(), 1u);  // the update stays made
  EXPECT_TRUE(outcomes_.empty());
  EXPECT_TRUE(input_events().empty());
  with_state([&](LockedAutomation& locked) {
    EXPECT_FALSE(locked.fields().device_input.has_value());
    EXPECT_EQ(locked.fields().device_targets, saved);
    EXPECT_EQ(find_request_entry(request_tables_of(locked.fields()).transfers.requests, "r1"), nullptr);
  });
}

TEST_F(TransferInputFixture, PoisonedStateAfterTheUpdateFailsTheCall) {
  twin_->on_live_text([this](const tova::testing::DeviceTwin::LiveTextCall&) { automation_->mutex.mark_poisoned(); });
  auto result = write("send_text", text_call_settings(false));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kTransferStateUnavailable);
  EXPECT_TRUE(input_events().empty());
}

TEST_F(TransferInputFixture, EditorCommandsRefuseAViewOlderThanTheInput) {
  auto lan = lan_sync::new_lan_sync_state(config_.path(), "Desk", lan_sync::test_session_steps());
  lan_sync::LanSyncStatus status = twin_->status_snapshot();
  const std::uint64_t seen_by_ui = automation_->automation_version;
  ASSERT_TRUE(write("fill_text", text_call_settings(false)).ok());
  const std::uint64_t written = automation_->automation_version;
  ASSERT_EQ(written, seen_by_ui + 1);

  // Targets and a manual live-text send based on the older view are refused.
  auto targets = apply_device_transfer_targets(status, *automation_, kInputSelf, Target{}, 7, seen_by_ui);
  ASSERT_FALSE(targets.ok());
  EXPECT_EQ(targets.error(), kTransferInputChanged);
  lan_sync::LiveTextUpdate update{kInputSelf, "edited", {kInputA}, 1, true, seen_by_ui};
  auto live = lan_sync::update_lan_live_text(*lan, *automation_, update);
  ASSERT_FALSE(live.ok());
  EXPECT_EQ(live.error(), kTransferInputChanged);
  EXPECT_TRUE(apply_device_transfer_targets(status, *automation_, kInputSelf, Target{}, 7, written).ok());

  // A newer input survives the acknowledgement of the older one; its own clears it.
  ASSERT_TRUE(write("fill_text", text_call_settings(false), Target{}, "r2").ok());
  const std::uint64_t newer = automation_->automation_version;
  ASSERT_TRUE(ack_device_transfer_input(*automation_, written).ok());
  auto pending = read_device_transfer_input(*automation_);
  ASSERT_TRUE(pending.ok());
  ASSERT_TRUE(pending.value().has_value());
  EXPECT_EQ(pending.value()->version, newer);
  ASSERT_TRUE(ack_device_transfer_input(*automation_, newer).ok());
  pending = read_device_transfer_input(*automation_);
  ASSERT_TRUE(pending.ok());
  EXPECT_FALSE(pending.value().has_value());
}

}  // namespace
}  // namespace tova::automation
