// A LAN state in a scratch configuration folder for the session commands: a fake running session
// (settings answers, stop flags, what it was sent), an optional LAN runtime with its invitation and
// device tables and a loaded remembered group, fake hub and member-join hooks, and the
// "lan-sync-status" events sent to the main window.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/json.h"
#include "lan_sync/commands.h"
#include "lan_sync/codes.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/pairing/invitation_commands.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/trust/recovery_file.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/session/session_handle.h"
#include "lan_sync/session/session_steps.h"
#include "lan_sync/session/session_steps_twin.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/trust/invitation.h"
#include "core/runtime.h"
#include "storage/config_dir.h"
#include "storage/store.h"
#include "support/dispatch.h"
#include "support/scratch.h"

namespace tova::lan_sync::session_testing {

inline const std::string kLocalDevice = "00112233445566778899aabbccddeeff";
inline const std::string kLocalPeer = "10112233445566778899aabbccddeeff";
inline const std::string kHostPeer = "20112233445566778899aabbccddeeff";
inline const std::string kOtherDevice = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

inline std::string session_test_invitation(std::uint8_t seed = 7) {
  GroupKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 13 + i);
  return format_lan_invitation(SyncPeerAddress::v4({192, 168, 1, 20}, 40123), key);
}

// A session as the slot holds it. Settings commands go to `on_settings`, which by default
// applies the interval to the status the way a running group does and answers success.
class FakeSessionHandle : public LanSessionHandle {
 public:
  FakeSessionHandle() : shared_(std::make_shared<LanSessionShared>(next_lan_session_number())) {}
  // Shows a given session state (a full LanSession, say) as the running one.
  explicit FakeSessionHandle(std::shared_ptr<LanSessionShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<LanSessionShared> shared() const override { return shared_; }
  bool stop_requested() const override { return stop_.load(); }
  void request_stop() override {
    stop_.store(true);
    std::lock_guard lock(mutex_);
    steps_.push_back("request_stop");
  }
  Status<> send_settings(SessionSettingsCommand command) override {
    if (channel_closed) return err(kSyncNotRunning);
    {
      std::lock_guard lock(mutex_);
      patches.push_back(command.patch);
      intervals.push_back(command.interval_seconds);
    }
    if (on_settings) on_settings(command);
    return ok_status();
  }
  void stop_and_join() override {
    {
      std::lock_guard lock(mutex_);
      steps_.push_back("stop_and_join");
    }
    if (on_join) on_join();
  }
  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  void set_stop_flag() { stop_.store(true); }

  std::function<void(SessionSettingsCommand&)> on_settings;
  std::function<void()> on_join;
  bool channel_closed = false;
  std::vector<std::optional<ScopePatch>> patches;
  std::vector<std::optional<std::uint32_t>> intervals;

 private:
  std::shared_ptr<LanSessionShared> shared_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

class LanSessionTest : public ::testing::Test {
 protected:
  // Hosting and joining as each test sets them, the application's own otherwise; a live-text
  // thread only where a test starts one.
  std::shared_ptr<SessionStepsTwin> session_steps_ = std::make_shared<SessionStepsTwin>();

  void SetUp() override {
    set_config_dir_override(config_.path());
    lan_ = new_lan_sync_state(config_.path(), "Desk", session_steps_);
    discovery_ = std::make_shared<DiscoveryState>();
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view target) {
      if (name != "lan-sync-status") return;
      std::lock_guard lock(events_mutex_);
      events_.push_back({std::string(target), payload});
    });
  }

  void TearDown() override {
    events().remove_listener(listener_);
    session_steps_->on_host = nullptr;
    session_steps_->on_join = nullptr;
    session_steps_->on_clear_pending_dropped_files = nullptr;
    session_steps_->on_discard_session_drops = nullptr;
    session_steps_->on_start_live_text = nullptr;
    set_config_dir_override(std::nullopt);
    if (clock_fixed_) set_clock(nullptr);
  }

  // A LAN runtime with empty tables and the remembered group loaded from the scratch folder.
  LanRuntime& start_runtime() {
    auto runtime = std::make_unique<LanRuntime>();
    runtime->invitations = std::make_shared<InvitationTable>();
    runtime->devices = std::make_shared<DiscoveredDeviceTable>();
    runtime->stop = std::make_shared<std::atomic<bool>>(false);
    discovery_->runtime = std::move(runtime);
    EXPECT_TRUE(load_group_recovery_state(recovery(), config_.path(), kLocalDevice).ok());
    return *discovery_->runtime;
  }
  InvitationTable& invitations() { return *discovery_->runtime->invitations; }
  RecoveryState& recovery() { return *lan_->runtime->recovery; }

  TestClock& fix_clock() {
    if (!clock_fixed_) {
      test_clock_ = std::make_shared<TestClock>();
      set_clock(test_clock_);
      clock_fixed_ = true;
    }
    return *test_clock_;
  }

  // An invitation entry created now (by the process clock).
  void add_invitation(const std::string& id, std::string_view direction, std::string_view phase,
                      std::uint64_t revision = 0, std::optional<std::string> code = std::nullopt) {
    InvitationEntry entry;
    entry.id = id;
    entry.device_id = kOtherDevice;
    entry.device_name = "Other";
    entry.direction = std::string(direction);
    entry.phase = std::string(phase);
    entry.revision = revision;
    entry.pairing_code = std::move(code);
    entry.created = clock().monotonic();
    entry.expires_at = clock().now_ms() + kInvitationLifetimeMs;
    PoisonLock lock(invitations().mutex);
    invitations().entries[id] = std::move(entry);
  }
  std::string phase_of(const std::string& id) {
    PoisonLock lock(invitations().mutex);
    auto found = invitations().entries.find(id);
    return found == invitations().entries.end() ? "(none)" : found->second.phase;
  }

  // Puts a running session in the slot and the status a host or member shows.
  std::shared_ptr<FakeSessionHandle> run_session(std::string_view state = kLanStateHosting,
                                                 const std::string& local_peer = kLocalPeer) {
    auto handle = std::make_shared<FakeSessionHandle>();
    {
      PoisonLock lock(lan_->session->mutex);
      lan_->session->handle = handle;
    }
    PoisonLock lock(lan_->status->mutex);
    LanSyncStatus& status = lan_->status->status;
    status.state = std::string(state);
    status.local_peer_id = local_peer;
    status.coordinator_peer_id = state == kLanStateHosting ? local_peer : kHostPeer;
    status.invitation = session_test_invitation();
    status.peers = {{local_peer, "Desk"}, {kHostPeer, "Laptop"}};
    return handle;
  }

  LanSyncStatus status() { return lan_sync_status_snapshot(*lan_->status); }

  struct SentEvent {
    std::string target;
    json::Value payload;
  };
  std::vector<SentEvent> sent_events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  std::optional<recovery::Document> recovery_file() {
    auto path = config_.path() / kRecoveryFileName;
    if (!std::filesystem::exists(path)) return std::nullopt;
    auto read = read_group_recovery_document(testing::read_file(path), kLocalDevice);
    EXPECT_TRUE(read) << (read ? "" : read.error());
    return read ? std::optional(*read) : std::nullopt;
  }

  testing::ScratchDir config_;
  std::shared_ptr<LanSyncState> lan_;
  std::shared_ptr<DiscoveryState> discovery_;

 private:
  int listener_ = 0;
  std::mutex events_mutex_;
  std::vector<SentEvent> events_;
  bool clock_fixed_ = false;
  std::shared_ptr<TestClock> test_clock_;
};

// The same state reached through the command dispatcher, as the UI calls the commands.
class LanCommandTest : public LanSessionTest {
 protected:
  void start_commands(const std::function<void(CommandRegistry&)>& register_commands) {
    states_.manage<LanSyncState>(lan_);
    states_.manage<DiscoveryState>(discovery_);
    states_.manage<StorageState>(std::make_shared<StorageState>(nullptr));
    register_commands(commands_);
    runtime_ = std::make_unique<Runtime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
  }
  void TearDown() override {
    if (runtime_) runtime_->shutdown();
    dispatcher_.reset();
    runtime_.reset();
    LanSessionTest::TearDown();
  }
  CommandResult call(const std::string& name, const std::string& args) {
    auto body = json::parse(args);
    EXPECT_TRUE(body) << args;
    return testing::call_and_wait(*dispatcher_, name, body ? std::move(body).value() : json::Value());
  }
  // The refusal's text; an answer fails the test.
  std::string refusal(const std::string& name, const std::string& args) {
    auto answer = call(name, args);
    EXPECT_FALSE(answer) << name << " " << args;
    return answer ? std::string() : answer.error().text();
  }

 private:
  StateRegistry states_;
  CommandRegistry commands_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace tova::lan_sync::session_testing
