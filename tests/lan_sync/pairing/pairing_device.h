// One device of a pairing test: its configuration and data folders, LAN state, record store,
// trust store and runtime context, the runtime's invitation table, pairing socket registry and
// stop flag, and what its user and its files show of one invitation entry.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/session/session_steps_twin.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/pairing/invitation_commands.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/trust/recovery_file.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/session/stop.h"
#include "lan_sync/trust/identity.h"
#include "storage/errors.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::lan_sync::pairing_testing {

// Members are destroyed in reverse order of declaration, so the states go before the scratch
// folders their files live in. Copying is deleted because the destructor stops the session, and
// two copies would share one.
struct PairingTestDevice {
  // `entry` is the id of the invitation entry the test follows.
  PairingTestDevice(std::string device_id, const std::string& name, std::string entry)
      : id(std::move(device_id)), entry_id(std::move(entry)) {
    lan = new_lan_sync_state(config.path(), name, test_session_steps());
    EXPECT_TRUE(load_group_recovery_state(*lan->runtime->recovery, config.path(), id).ok());
    auto opened = open_storage(data.path() / "data");
    // A constructor cannot use ASSERT, which returns from the function. If opening fails, the
    // failure is recorded and storage stays null.
    EXPECT_TRUE(opened) << (opened ? "" : storage_error_display(opened.error()));
    if (opened) storage = std::make_shared<StorageState>(std::move(opened).value());
    trust = std::make_shared<DeviceTrustState>();
    trust->path = config.path() / kDeviceIdentityFileName;
    trust->document.id = id;
    // Written at once, so trusted_on_disk has a document to read even before a pairing has saved
    // anything.
    EXPECT_TRUE(write_device_identity_file(trust->path, trust->document).ok());
    // The runtime and the context are given the same trust object, so code that reaches it by
    // either way works on one document.
    set_current_trust_state(*lan->runtime, trust);
    context = std::make_shared<LanRuntimeContext>();
    context->lan = lan;
    context->shared = lan->runtime;
    context->storage = storage;
    context->trust = trust;
  }
  // Runs while all members are still alive. The result is dropped, since a destructor has nobody
  // to hand it to.
  ~PairingTestDevice() { (void)stop_lan_session(*lan); }
  PairingTestDevice(const PairingTestDevice&) = delete;
  PairingTestDevice& operator=(const PairingTestDevice&) = delete;

  // Returns a copy made under the table's lock, so a test can look at it while other threads
  // change the table. Nullopt means that the table holds no entry with this id.
  std::optional<InvitationEntry> entry() {
    PoisonLock lock(invitations->mutex);
    auto found = invitations->entries.find(entry_id);
    if (found == invitations->entries.end()) return std::nullopt;
    return found->second;
  }
  // The user answers the entry as it is shown (its revision and code).
  Status<> user_answers(bool accept) {
    // The lock is released again when entry() returns, so the entry may change before the answer
    // arrives. The answer carries the revision and code of this snapshot, with an empty text if no
    // code was shown.
    auto shown = entry();
    if (!shown) return err(std::string("no entry"));
    return answer_pending_invitation(*invitations, entry_id, accept, shown->revision,
                                     shown->pairing_code.value_or(""), shown->direction);
  }
  // Sets the status text directly, without running any session step.
  void set_state(std::string_view state) {
    PoisonLock lock(lan->status->mutex);
    lan->status->status.state = std::string(state);
  }
  // Reads the file, not the trust state in memory, so it shows what was really saved. An
  // unreadable file records a test failure and also gives an empty list.
  std::vector<trust::Peer> trusted_on_disk() {
    auto read = read_device_identity_document(::tova::testing::read_file(trust->path));
    EXPECT_TRUE(read) << (read ? "" : read.error());
    return read ? read->peers : std::vector<trust::Peer>{};
  }
  // Unlike trusted_on_disk, this stays silent on a document that cannot be read: that and a
  // document without a room both give nullopt.
  std::optional<recovery::Room> remembered_room() {
    auto read = read_group_recovery_document(::tova::testing::read_file(config.path() / kRecoveryFileName), id);
    return read && read->room ? read->room : std::nullopt;
  }

  std::string id;
  std::string entry_id;
  ::tova::testing::ScratchDir config;
  ::tova::testing::ScratchDir data;
  std::shared_ptr<LanSyncState> lan;
  std::shared_ptr<StorageState> storage;
  std::shared_ptr<DeviceTrustState> trust;
  std::shared_ptr<LanRuntimeContext> context;
  std::shared_ptr<InvitationTable> invitations = std::make_shared<InvitationTable>();
  std::shared_ptr<PairingSocketRegistry> registry = std::make_shared<PairingSocketRegistry>();
  // The destructor leaves this flag as it is, so raising it is up to the test.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tova::lan_sync::pairing_testing
