// A remembered group and a scripted recovery road for the worker's and the rejoin's tests: a
// loaded recovery state in a scratch folder (this device 5 with members 2 and 3), a runtime
// context around a fresh LAN state, and steps that answer from a script and record what they were
// asked. No socket is opened.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "lan_sync/session/session_steps_twin.h"
#include "lan_sync/discovery/runtime.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/hub/host_start.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/recovery/network/client.h"
#include "lan_sync/recovery/probe.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/recovery/recovery_worker_test_support.h"
#include "lan_sync/hub/join_session.h"
#include "support/scratch.h"

namespace tova::lan_sync::worker_testing {

// The local number is above both members' numbers, so device(5) sorts after device(2) and
// device(3) in byte order.
constexpr unsigned kRoadLocal = 5;
// Kept apart from the 47000 that road_address and make_view use, so a mix-up of the two ports
// shows in a comparison.
constexpr std::uint16_t kRoadRecoveryPort = 47005;

class RecoveryRoadFixture : public ::testing::Test {
 public:
  // The test clock goes in before the LAN state is made, so that nothing built here starts on the
  // real clock. The order below matters too: write_document loads into state_, which has to be set
  // by then.
  RecoveryRoadFixture() {
    clock_ = std::make_shared<TestClock>();
    set_clock(clock_);
    lan_ = new_lan_sync_state(scratch_.path(), "Desk", test_session_steps());
    // This is the runtime's own recovery state and not a copy, so what the code under test changes
    // through lan_ or context_ can be read from state_.
    state_ = lan_->runtime->recovery;
    context_ = std::make_shared<LanRuntimeContext>();
    context_->lan = lan_;
    context_->shared = lan_->runtime;
    context_->recovery_port = kRoadRecoveryPort;
    devices_ = std::make_shared<DiscoveredDeviceTable>();
    invitations_ = std::make_shared<InvitationTable>();
    stop_ = std::make_shared<std::atomic<bool>>(false);
    write_document(road_document());
    // The other fields keep their defaults: recovery on, no attachment, no term, and group seed 1,
    // the seed of the room's secret.
    own_ = {.id = kRoadLocal};
  }
  // Takes the test clock out again, since the clock is global and would otherwise stay in place
  // for the next test.
  ~RecoveryRoadFixture() override { set_clock(nullptr); }

  // This device 5 (peer 5) in room 1 at term {1, device 5}, with members 2 and 3 at their
  // addresses; both switches on.
  static recovery::Document road_document() {
    recovery::Document document = recovery::default_recovery_document(device(kRoadLocal));
    recovery::Room room;
    // Seed 1 has to agree with ViewSpec's default group_seed and with the key request_view
    // expects; another seed would make this room a different group from the scripted peers' views.
    room.secret = hex_encode_bytes(worker_key(1));
    room.local_peer = peer(kRoadLocal);
    room.term = recovery::Term{1, device(kRoadLocal)};
    room.interval = 5;
    room.members.emplace(device(kRoadLocal), Member{device(kRoadLocal), peer(kRoadLocal), "Desk", {}});
    for (unsigned id : {2u, 3u}) room.members.emplace(device(id), Member{device(id), peer(id), "Member", {road_address(id)}});
    document.room = std::move(room);
    return document;
  }

  // Goes through the file and the loader, so the state is what a load of that file gives. A test
  // can call it again to start from another document. ASSERT_TRUE needs a function returning void,
  // which a constructor is not, and a failure ends only this method.
  void write_document(const recovery::Document& document) {
    ASSERT_TRUE(write_group_recovery_file(scratch_.path() / kRecoveryFileName, document));
    ASSERT_TRUE(load_group_recovery_state(*state_, scratch_.path(), device(kRoadLocal)));
  }

  RecoveryState& state() { return *state_; }
  // Copies the value while holding the mutex, so a test can poll it while a worker changes the
  // state; state() above takes no lock.
  std::string worker_state() {
    PoisonLock lock(state_->mutex);
    return state_->worker_state;
  }
  std::optional<std::string> repair_error() {
    PoisonLock lock(state_->mutex);
    return state_->repair_error;
  }
  std::uint64_t generation() {
    PoisonLock lock(state_->mutex);
    return state_->generation;
  }
  void set_status(const LanSyncStatus& status) {
    PoisonLock lock(lan_->status->mutex);
    lan_->status->status = status;
  }
  void discover(unsigned id, std::string room, std::uint16_t recovery_port, std::string availability = "available",
                bool online = true) {
    DiscoveredDevice found;
    found.id = device(id);
    found.room = std::move(room);
    found.recovery_port = recovery_port;
    found.availability = std::move(availability);
    found.online = online;
    found.addresses = {SyncPeerAddress::v4({10, 0, 0, static_cast<std::uint8_t>(id)}, 41000)};
    PoisonLock lock(devices_->mutex);
    // A second call for the same id replaces the entry, which is how a test changes what a device
    // announces.
    devices_->devices[found.id] = found;
  }

  // --- the scripted road ---
  struct Absorbed {
    std::string device;
    SyncPeerAddress address;
    std::optional<std::uint64_t> generation;
  };
  struct Joined {
    std::string invitation;
    std::optional<JoinResume> resume;
    std::string device_name;
  };

  // The peers that answer, by device id: their view and the address they answer at.
  std::map<std::string, RecoveryAnswer> answers_;
  std::map<std::string, std::string> absorb_refusals_;  // device id -> code
  std::map<std::string, std::string> connect_failures_;  // invitation address text -> code
  // For this and the next three, an empty value lets the step succeed and a set one is returned as
  // its error code.
  std::optional<std::string> join_failure_;
  std::optional<std::string> host_failure_;
  std::optional<std::string> accept_failure_;
  std::optional<std::string> local_view_failure_;
  // Runs after the join is recorded and before join_failure_ is looked at, so it can change the
  // state in the middle of a join or still decide its result.
  std::function<void()> during_join_;
  std::function<void()> during_absorb_;
  ViewSpec own_;

  // Held by request_view around requests_ and answers_, so view requests may run on several
  // threads. answer_as does not take it, so scripted answers belong before the requests start.
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::vector<SyncPeerAddress>>> requests_;
  std::vector<Absorbed> absorbed_;
  std::vector<std::string> connected_hosts_;
  std::vector<Joined> joins_;
  std::vector<HostStartRequest> hosts_;
  std::vector<std::optional<std::uint64_t>> accepts_;
  std::vector<std::string> calls_;  // "stop", "join", "host", "accept", "connect" in order
  // Counts failing calls too, as it is raised before local_view_failure_ is looked at.
  int local_views_ = 0;

  // Without `at` the peer answers where it is remembered; with it, from another address. A later
  // call for the same id replaces the answer.
  void answer_as(const ViewSpec& spec, std::optional<SyncPeerAddress> at = std::nullopt) {
    answers_[device(spec.id)] = RecoveryAnswer{make_view(spec), at ? *at : road_address(spec.id)};
  }

  // The steps that use the script hold a pointer to this fixture and so must not outlive it. They
  // read the script when called, so changes made after road() still take effect.
  RecoveryRoadSteps road() {
    RecoveryRoadSteps steps;
    steps.request_view = [this](const RecoveryCandidate& candidate, const View& view,
                                const std::shared_ptr<std::atomic<bool>>&,
                                const GroupKey& key) -> std::optional<RecoveryAnswer> {
      EXPECT_EQ(key, worker_key(1));
      EXPECT_EQ(view.member.device_id, device(kRoadLocal));
      std::lock_guard lock(mutex_);
      requests_.emplace_back(candidate.device_id, candidate.addresses);
      const auto found = answers_.find(candidate.device_id);
      // A device without a scripted answer behaves like a peer that does not reply.
      if (found == answers_.end()) return std::nullopt;
      return found->second;
    };
    steps.absorb = [this](RecoveryState& state, const View& view, const SyncPeerAddress& address,
                          std::optional<std::uint64_t> generation) -> Status<> {
      // Recorded before the hook and the refusal, so refused attempts are listed as well.
      absorbed_.push_back({view.member.device_id, address, generation});
      if (during_absorb_) during_absorb_();
      if (auto refusal = absorb_refusals_.find(view.member.device_id); refusal != absorb_refusals_.end())
        return err(refusal->second);
      // Locked only after during_absorb_ has returned, so the hook can take this mutex itself, as
      // generation() does.
      PoisonLock lock(state.mutex);
      // The entry is stamped from the test clock, so its age grows only when a test advances that
      // clock.
      state.peer_table[view.member.device_id] = PeerViewEntry{tova::clock().monotonic(), std::make_shared<View>(view)};
      return ok_status();
    };
    steps.refresh_member_peer_ids = [](LanSyncState&) { return ok_status(); };
    steps.connect_host = [this](const SyncPeerAddress& host, const GroupKey&, const std::string& local_peer,
                                const std::shared_ptr<std::atomic<bool>>&) -> Status<> {
      EXPECT_EQ(local_peer, peer(kRoadLocal));
      const std::string text = format_sync_peer_address(host);
      connected_hosts_.push_back(text);
      calls_.push_back("connect");
      if (auto failure = connect_failures_.find(text); failure != connect_failures_.end()) return err(failure->second);
      return ok_status();
    };
    steps.accept_rejoin = [this](RecoveryState& state, const View&, std::optional<std::uint64_t> generation) -> Status<> {
      accepts_.push_back(generation);
      calls_.push_back("accept");
      if (accept_failure_) return err(*accept_failure_);
      PoisonLock lock(state.mutex);
      // Success leaves only these two marks; the document and the generation stay as they were,
      // and the generation passed in is merely recorded.
      state.worker_state = "connected";
      state.connected_at = tova::clock().monotonic();
      return ok_status();
    };
    steps.stop_session = [this](LanSyncState&) -> Result<LanSyncStatus> {
      calls_.push_back("stop");
      return LanSyncStatus{};
    };
    steps.join = [this](const LanJoinInputs& inputs) -> Result<LanSyncStatus> {
      joins_.push_back({inputs.invitation, inputs.resume, inputs.device_name});
      calls_.push_back("join");
      if (during_join_) during_join_();
      EXPECT_TRUE(inputs.still_wanted);
      if (join_failure_) return err(*join_failure_);
      return LanSyncStatus{};
    };
    steps.host = [this](const HostStartRequest& request) -> Result<LanSyncStatus> {
      hosts_.push_back(request);
      calls_.push_back("host");
      if (host_failure_) return err(*host_failure_);
      return LanSyncStatus{};
    };
    steps.local_view = [this](LanRuntimeContext&) -> Result<View> {
      ++local_views_;
      if (local_view_failure_) return err(*local_view_failure_);
      return make_view(own_);
    };
    return steps;
  }

  GroupRecoveryWorkerInputs worker_inputs() { return GroupRecoveryWorkerInputs{stop_, context_, devices_, invitations_}; }

  // Declared before the shared objects below, so the folder object is destroyed after the fixture
  // has let go of them.
  testing::ScratchDir scratch_;
  std::shared_ptr<TestClock> clock_;
  std::shared_ptr<LanSyncState> lan_;
  std::shared_ptr<RecoveryState> state_;
  std::shared_ptr<LanRuntimeContext> context_;
  std::shared_ptr<DiscoveredDeviceTable> devices_;
  std::shared_ptr<InvitationTable> invitations_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

}  // namespace tova::lan_sync::worker_testing
