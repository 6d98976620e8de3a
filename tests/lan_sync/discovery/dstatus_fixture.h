// The discovery commands' test bed: a scratch configuration folder in force, the LAN and discovery
// states, a trust store and a remembered group written there, a runtime put together by hand (its
// tables, stop flag and context, no threads) and the commands called through a dispatcher.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/json.h"
#include "core/runtime.h"
#include "lan_sync/session/session_steps_twin.h"
#include "lan_sync/discovery/rejoin_steps.h"
#include "lan_sync/discovery/discovery_status.h"
#include "lan_sync/discovery/group_commands.h"
#include "lan_sync/discovery/identity_commands.h"
#include "lan_sync/discovery/network_commands.h"
#include "lan_sync/discovery/runtime.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/trust/recovery_file.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"
#include "platform/mdns_twin.h"
#include "storage/config_dir.h"
#include "storage/store.h"
#include "support/dispatch.h"
#include "support/scratch.h"
#include "../recovery/recovery_test_support.h"

namespace tova::lan_sync::dstatus_testing {

using recovery_testing::kLocalDevice;
using recovery_testing::kLocalPeer;
using recovery_testing::kOtherDevice;
using recovery_testing::kOtherPeer;

inline const std::string kTrustedDevice = "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf";
inline const std::string kSecondTrusted = "e0e1e2e3e4e5e6e7e8e9eaebecedeeef";

inline DeviceId dstatus_device_bytes(const std::string& hex) { return validate_peer_id(hex).value(); }

// A file's bytes; empty when it cannot be read.
inline std::string dstatus_read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// An invitation to a hosted room (the test key 2) at a local address.
inline std::string dstatus_hosted_invitation() {
  return format_lan_invitation(SyncPeerAddress::v4({192, 168, 5, 2}, 40000), recovery_testing::recovery_test_key(2));
}

// "ok: " + the reply's compact JSON, or "error: " + its text.
inline std::string dstatus_outcome(const CommandResult& r) {
  return r ? "ok: " + json::to_compact(r.value()) : "error: " + r.error().text();
}

// An offline or online device as the discovery worker would have recorded it.
inline DiscoveredDevice dstatus_device(std::string id, std::string name, bool online, std::string room = "",
                                       std::string peer = "", std::uint16_t recovery_port = 0,
                                       std::string availability = "available") {
  DiscoveredDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.platform = "other";
  d.availability = std::move(availability);
  d.online = online;
  d.room = std::move(room);
  d.peer = std::move(peer);
  d.recovery_port = recovery_port;
  return d;
}

class DiscoveryCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_config_dir_override(config_.path());
    lan_ = new_lan_sync_state(config_.path(), "This device", test_session_steps());
    discovery_ = std::make_shared<DiscoveryState>();
    storage_ = std::make_shared<StorageState>(nullptr);
    listener_ = events().add_listener([this](std::string_view name, const json::Value&, std::string_view target) {
      if (name == "lan-sync-status" && target == "main") ++status_events_;
    });
  }

  void TearDown() override {
    events().remove_listener(listener_);
    if (runtime_) runtime_->shutdown();
    dispatcher_.reset();
    runtime_.reset();
    // A runtime a command started has threads to end.
    shutdown_lan_runtime(std::move(discovery_->runtime));
    set_mdns_facility_factory(nullptr);
    set_lan_listener_binder(nullptr);
    set_trust_revocation_hook(nullptr);
    set_config_dir_override(std::nullopt);
  }

  // New LAN and discovery states in place of the current ones (a poisoned lock cannot be
  // repaired); for direct calls only, as the dispatcher keeps the states it was given.
  void fresh_states() {
    shutdown_lan_runtime(std::move(discovery_->runtime));
    lan_ = new_lan_sync_state(config_.path(), "This device", test_session_steps());
    discovery_ = std::make_shared<DiscoveryState>();
  }

  std::filesystem::path config_path() const { return config_.path(); }
  std::filesystem::path identity_path() const { return config_.path() / kDeviceIdentityFileName; }
  std::filesystem::path recovery_path() const { return config_.path() / kRecoveryFileName; }

  // The identity file with this device's id and `peers`, and the trust state that read it.
  std::shared_ptr<DeviceTrustState> write_trust(std::vector<trust::Peer> peers) {
    auto trust = std::make_shared<DeviceTrustState>();
    trust->path = identity_path();
    trust->document = trust::Document{1, kLocalDevice, std::move(peers)};
    EXPECT_TRUE(write_device_identity_file(trust->path, trust->document).ok());
    return trust;
  }

  // The remembered-group file holding `document`, loaded into the LAN state's recovery state.
  RecoveryState& load_recovery(const recovery::Document& document = recovery_testing::recovery_test_document()) {
    EXPECT_TRUE(write_group_recovery_file(recovery_path(), document).ok());
    RecoveryState& state = *lan_->runtime->recovery;
    EXPECT_TRUE(load_group_recovery_state(state, config_.path(), kLocalDevice).ok());
    return state;
  }
  RecoveryState& recovery() { return *lan_->runtime->recovery; }

  // A runtime of tables and a context only, in the slot; the trust state is the context's.
  LanRuntime& install_runtime(std::shared_ptr<DeviceTrustState> trust) {
    auto runtime = std::make_unique<LanRuntime>();
    runtime->refresh = std::make_shared<RefreshChannel>();
    runtime->devices = std::make_shared<DiscoveredDeviceTable>();
    runtime->invitations = std::make_shared<InvitationTable>();
    runtime->stop = std::make_shared<std::atomic<bool>>(false);
    runtime->pairing_sockets = std::make_shared<PairingSocketRegistry>();
    runtime->context = std::make_shared<LanRuntimeContext>();
    runtime->context->lan = lan_;
    runtime->context->shared = lan_->runtime;
    runtime->context->trust = std::move(trust);
    runtime->device_id = dstatus_device_bytes(kLocalDevice);
    discovery_->runtime = std::move(runtime);
    return *discovery_->runtime;
  }

  // Real runtime starts from here on run on the multicast twin and bind on the loopback interface.
  void use_twin_runtime() {
    auto network = twin_network_;
    set_mdns_facility_factory([network]() -> Result<std::unique_ptr<mdns::MdnsFacility>> {
      return std::unique_ptr<mdns::MdnsFacility>(std::make_unique<mdns::MdnsTwin>(
          network, mdns::MdnsOptions{}, std::vector<mdns::Ipv4Address>{{192, 168, 1, 10}}));
    });
    set_lan_listener_binder([]() -> Result<SyncListener> {
      SyncListener out;
      out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof(address);
      if (::bind(out.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(out.fd, 16) != 0 ||
          ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(out.fd);
        return err(std::string("SYNC_LISTEN_FAILED"));
      }
      out.port = ntohs(address.sin_port);
      return out;
    });
  }
  // Every later runtime start fails when it binds its listeners.
  void refuse_runtime_start(std::string code) {
    set_lan_listener_binder([code]() -> Result<SyncListener> { return err(code); });
  }

  void add_device(const DiscoveredDevice& device) { discovery_->runtime->devices->devices[device.id] = device; }

  // An invitation entry as the pairing flows leave it, created now.
  void add_invitation(std::string id, std::string device_id, std::string phase, std::int64_t expires_at,
                      std::optional<std::string> peer_id = std::nullopt) {
    InvitationEntry entry;
    entry.id = id;
    entry.device_id = std::move(device_id);
    entry.device_name = "Peer";
    entry.direction = std::string(kInvitationOutgoing);
    entry.phase = std::move(phase);
    entry.expires_at = expires_at;
    entry.peer_id = std::move(peer_id);
    entry.created = clock().monotonic();
    discovery_->runtime->invitations->entries[id] = std::move(entry);
  }

  // The shared status as a running session leaves it.
  void set_session(std::string state, std::optional<std::string> invitation, std::vector<PeerInfo> peers) {
    PoisonLock lock(lan_->status->mutex);
    lan_->status->status.state = std::move(state);
    lan_->status->status.invitation = std::move(invitation);
    lan_->status->status.peers = std::move(peers);
  }

  std::string status_json() { return serialize_lan_discovery_status(build_lan_discovery_status(*discovery_)); }

  // The rejoin command's network part; the real one when empty.
  GroupRejoinSteps rejoin_;

  // The command through the dispatcher, as the UI calls it.
  std::string call(const std::string& name, const std::string& arguments = "{}") {
    if (!dispatcher_) {
      states_.manage<LanSyncState>(lan_);
      states_.manage<DiscoveryState>(discovery_);
      states_.manage<StorageState>(storage_);
      register_lan_network_commands(registry_);
      register_lan_identity_commands(registry_);
      register_lan_group_commands(registry_, [this](const GroupRejoinRequest& request) {
        return rejoin_ ? rejoin_(request) : run_group_rejoin_steps(request);
      });
      runtime_ = std::make_unique<Runtime>(2);
      dispatcher_ = std::make_unique<Dispatcher>(registry_, states_, *runtime_);
    }
    return dstatus_outcome(
        tova::testing::call_and_wait(*dispatcher_, name, CallBody(*json::parse(arguments)), {}, std::chrono::seconds(20)));
  }
  // What a successful command answers now.
  std::string ok_status() { return "ok: " + status_json(); }
  // Checks that `outcome` (the command has run) is the status as it stands now.
  ::testing::AssertionResult answers_status(const std::string& outcome) {
    const std::string expected = ok_status();
    if (outcome == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "answer " << outcome << "\nstatus " << expected;
  }

  tova::testing::ScratchDir config_;
  std::shared_ptr<LanSyncState> lan_;
  std::shared_ptr<DiscoveryState> discovery_;
  std::shared_ptr<StorageState> storage_;
  std::atomic<int> status_events_{0};
  std::shared_ptr<mdns::MdnsTwinNetwork> twin_network_ = std::make_shared<mdns::MdnsTwinNetwork>();
  int listener_ = 0;

 private:
  StateRegistry states_;
  CommandRegistry registry_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace tova::lan_sync::dstatus_testing
