#include "lan_sync/status/recovery_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/recovery/recovery_test_support.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using namespace recovery_testing;
using ::tova::testing::read_file;
using ::tova::testing::ScratchDir;
using ::tova::testing::write_file;

class GroupRecoveryState : public ::testing::Test {
 protected:
  fs::path file() const { return scratch_.path() / kRecoveryFileName; }
  void load() { ASSERT_TRUE(load_group_recovery_state(*state_, scratch_.path(), kLocalDevice)); }
  recovery::Document on_disk() {
    auto read = read_group_recovery_document(read_file(file()), kLocalDevice);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : recovery::Document{};
  }
  static LanSyncStatus running(const char* phase, std::uint8_t key_seed = 1) {
    LanSyncStatus status;
    status.state = phase;
    status.device_name = "This one";
    status.local_peer_id = kLocalPeer;
    status.invitation =
        format_lan_invitation(SyncPeerAddress::v4({192, 168, 5, 1}, 40000), recovery_test_key(key_seed));
    status.interval_seconds = 5;
    status.scope.images = true;
    status.peers = {PeerInfo{kLocalPeer, "This one"}};
    return status;
  }

  ScratchDir scratch_;
  std::shared_ptr<RecoveryState> state_ = new_discovery_runtime();
};

TEST_F(GroupRecoveryState, StartsIdleAndNotLoaded) {
  EXPECT_EQ(state_->document, recovery::default_recovery_document(""));
  EXPECT_EQ(state_->worker_state, "idle");
  EXPECT_FALSE(state_->path);
  EXPECT_EQ(state_->generation, 0u);
  EXPECT_FALSE(state_->room_active);
  auto saved = save_group_recovery_state(*state_, recovery_test_document());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kSyncRecoveryLoadFailed);
  EXPECT_EQ(state_->storage_error, std::nullopt);
}

TEST_F(GroupRecoveryState, AMissingFileLoadsAsTheDefaultWithoutBeingCreated) {
  state_->repair_error = "SYNC_X";
  state_->worker_state = "probing";
  state_->room_active = true;
  load();
  EXPECT_EQ(state_->document, recovery::default_recovery_document(kLocalDevice));
  EXPECT_EQ(state_->path, file());
  EXPECT_EQ(state_->generation, 1u);
  EXPECT_EQ(state_->worker_state, "idle");
  EXPECT_EQ(state_->repair_error, std::nullopt);
  EXPECT_FALSE(state_->room_active);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(GroupRecoveryState, AFailedLoadKeepsTheDocumentButUnloadsTheState) {
  ASSERT_TRUE(write_group_recovery_file(file(), recovery_test_document()));
  load();
  ASSERT_EQ(state_->document, recovery_test_document());

  // The file now belongs to another device.
  recovery::Document foreign = recovery::default_recovery_document(kOtherDevice);
  ASSERT_TRUE(write_group_recovery_file(file(), foreign));
  const std::string foreign_bytes = read_file(file());
  auto failed = load_group_recovery_state(*state_, scratch_.path(), kLocalDevice);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kSyncRecoveryLoadFailed);
  EXPECT_EQ(state_->document, recovery_test_document());
  EXPECT_FALSE(state_->path);
  EXPECT_EQ(state_->storage_error, std::string(kSyncRecoveryLoadFailed));
  EXPECT_EQ(state_->generation, 2u);

  std::unique_lock lock(state_->mutex);
  auto saved = save_group_recovery_state(*state_, state_->document);
  lock.unlock();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kSyncRecoveryLoadFailed);
  auto remembered = remember_recovery_room(*state_, running("hosting"), true);
  ASSERT_FALSE(remembered);
  EXPECT_EQ(remembered.error(), kSyncRecoveryLoadFailed);
  EXPECT_EQ(read_file(file()), foreign_bytes);

  // A bad local id is refused before anything is touched.
  auto bad_id = load_group_recovery_state(*state_, scratch_.path(), "nope");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error(), kSyncInvalidPeer);
  EXPECT_EQ(state_->generation, 2u);
}

TEST_F(GroupRecoveryState, ReadsFilesUpToTheCap) {
  const std::string text = json::encode_text(recovery_test_document());
  const struct {
    std::size_t size;
    bool loads;
  } cases[] = {{kGroupRecoveryMaxBytes, true}, {kGroupRecoveryMaxBytes + 1, false}};
  for (const auto& c : cases) {
    write_file(file(), text + std::string(c.size - text.size(), ' '));
    auto loaded = load_group_recovery_state(*state_, scratch_.path(), kLocalDevice);
    EXPECT_EQ(static_cast<bool>(loaded), c.loads) << c.size;
    if (!c.loads) EXPECT_EQ(loaded.error(), kSyncRecoveryLoadFailed);
  }
  // A folder in the file's place cannot be read.
  fs::remove(file());
  fs::create_directories(file());
  auto folder = load_group_recovery_state(*state_, scratch_.path(), kLocalDevice);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), kSyncRecoveryLoadFailed);
}

TEST_F(GroupRecoveryState, ASaveChangesTheDocumentOnlyAfterTheFileWasReplaced) {
  load();
  recovery::Document next = recovery_test_document();
  {
    std::unique_lock lock(state_->mutex);
    ASSERT_TRUE(save_group_recovery_state(*state_, next));
  }
  EXPECT_EQ(state_->document, next);
  EXPECT_EQ(on_disk(), next);

  // The target turned into a folder: the rename fails.
  fs::remove(file());
  fs::create_directories(file() / "inside");
  recovery::Document later = next;
  later.left = true;
  std::unique_lock lock(state_->mutex);
  auto failed = save_group_recovery_state(*state_, later);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kSyncRecoverySaveFailed);
  EXPECT_EQ(state_->document, next);
  EXPECT_EQ(state_->storage_error, std::string(kSyncRecoverySaveFailed));
}

TEST_F(GroupRecoveryState, RememberingNeedsARunningGroupWithItsInvitationAndPeer) {
  load();
  LanSyncStatus idle = running("idle");
  idle.invitation.reset();
  LanSyncStatus no_invitation = running("hosting");
  no_invitation.invitation.reset();
  LanSyncStatus no_peer = running("connected");
  no_peer.local_peer_id.reset();
  LanSyncStatus public_host = running("connected");
  public_host.invitation = format_lan_invitation(SyncPeerAddress::v4({8, 8, 8, 8}, 1), recovery_test_key(1));
  const struct {
    LanSyncStatus status;
    std::string expected;  // empty: success
  } cases[] = {
      {idle, ""},
      {running("stopped"), ""},
      {no_invitation, std::string(kSyncNotRunning)},
      {no_peer, std::string(kSyncInvalidPeer)},
      {public_host, std::string(kSyncAddressNotLocal)},
  };
  for (const auto& c : cases) {
    auto remembered = remember_recovery_room(*state_, c.status, true);
    EXPECT_EQ(remembered ? std::string() : remembered.error(), c.expected) << c.status.state;
  }
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(state_->document, recovery::default_recovery_document(kLocalDevice));
  EXPECT_EQ(state_->generation, 1u);
}

TEST_F(GroupRecoveryState, ARoomItsReaderWouldRefuseIsNotWritten) {
  load();
  LanSyncStatus odd_interval = running("hosting");
  odd_interval.interval_seconds = 4;
  LanSyncStatus bad_name = running("connected");
  bad_name.device_name = "tab\there";
  const struct {
    LanSyncStatus status;
    std::string_view expected;
  } cases[] = {{odd_interval, kSyncRecoveryInvalid}, {bad_name, kSyncInvalidDeviceName}};
  for (const auto& c : cases) {
    auto remembered = remember_recovery_room(*state_, c.status, true);
    ASSERT_FALSE(remembered);
    EXPECT_EQ(remembered.error(), c.expected);
  }
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(state_->document, recovery::default_recovery_document(kLocalDevice));
  EXPECT_TRUE(load_group_recovery_state(*state_, scratch_.path(), kLocalDevice));
}

TEST_F(GroupRecoveryState, HostingAndJoiningStoreTheirTerms) {
  const struct {
    const char* phase;
    recovery::Term term;
    bool active_unforced;
  } cases[] = {
      {"hosting", {1, kLocalDevice}, false},
      {"connected", {0, ""}, true},
  };
  for (const auto& c : cases) {
    for (bool force : {false, true}) {
      SCOPED_TRACE(std::string(c.phase) + (force ? " forced" : ""));
      fs::remove(file());
      load();
      const std::uint64_t loaded_generation = state_->generation;
      state_->repair_error = "SYNC_OLD";
      ASSERT_TRUE(remember_recovery_room(*state_, running(c.phase), force));
      const recovery::Document saved = on_disk();
      EXPECT_EQ(saved, state_->document);
      ASSERT_TRUE(saved.room);
      EXPECT_EQ(saved.room->secret, hex_encode_bytes(recovery_test_key(1)));
      EXPECT_EQ(saved.room->term, c.term);
      EXPECT_EQ(saved.room->local_peer, kLocalPeer);
      EXPECT_EQ(saved.room->interval, 5u);
      EXPECT_TRUE(saved.room->scope.images);
      EXPECT_EQ(saved.room->members,
                (std::map<std::string, Member>{{kLocalDevice, Member{kLocalDevice, kLocalPeer, "This one", {}}}}));
      EXPECT_EQ(state_->room_active, force || c.active_unforced);
      EXPECT_EQ(state_->repair_error, std::nullopt);
      // Raised for the new room, and once more when forced.
      EXPECT_EQ(state_->generation, loaded_generation + (force ? 2 : 1));
    }
  }
}

TEST_F(GroupRecoveryState, UnforcedRememberingWritesOnlyWhenTheRoomChanged) {
  load();
  ASSERT_TRUE(remember_recovery_room(*state_, running("hosting"), false));
  const std::uint64_t generation = state_->generation;
  fs::remove(file());
  ASSERT_TRUE(remember_recovery_room(*state_, running("hosting"), false));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(state_->generation, generation);
  EXPECT_FALSE(state_->room_active);

  // More than one peer listed: the room is active, but unchanged it is still not written.
  LanSyncStatus busy = running("hosting");
  busy.peers.push_back(PeerInfo{kOtherPeer, "Other"});
  ASSERT_TRUE(remember_recovery_room(*state_, busy, false));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(state_->room_active);

  LanSyncStatus renamed = running("hosting");
  renamed.device_name = "Renamed";
  renamed.interval_seconds = 10;
  ASSERT_TRUE(remember_recovery_room(*state_, renamed, false));
  const recovery::Document saved = on_disk();
  EXPECT_EQ(saved.room->interval, 10u);
  EXPECT_EQ(saved.room->members.at(kLocalDevice).name, "Renamed");
  EXPECT_EQ(saved.room->term, (recovery::Term{1, kLocalDevice}));
  EXPECT_EQ(state_->generation, generation);
}

TEST_F(GroupRecoveryState, ANewKeyStartsTheRoomAfreshAndLeftHoldsUnforcedCalls) {
  recovery::Document earlier = recovery_test_document();
  earlier.left = true;
  ASSERT_TRUE(write_group_recovery_file(file(), earlier));
  load();
  const std::string bytes = read_file(file());

  // Left: an unforced call changes nothing, even for another room.
  ASSERT_TRUE(remember_recovery_room(*state_, running("connected", 2), false));
  EXPECT_EQ(read_file(file()), bytes);
  EXPECT_EQ(state_->document, earlier);

  // The same room forced: left cleared, members and blocked kept, this device refreshed.
  LanSyncStatus same = running("connected", 1);
  same.local_peer_id = kLocalPeer;
  ASSERT_TRUE(remember_recovery_room(*state_, same, true));
  recovery::Document saved = on_disk();
  EXPECT_FALSE(saved.left);
  EXPECT_EQ(saved.blocked, earlier.blocked);
  EXPECT_EQ(saved.room->term, earlier.room->term);
  EXPECT_EQ(saved.room->members.size(), 2u);
  // The existing entry keeps its addresses.
  state_->document.room->members.at(kLocalDevice).addresses = {SyncPeerAddress::v4({10, 0, 0, 2}, 5)};
  {
    std::unique_lock lock(state_->mutex);
    ASSERT_TRUE(save_group_recovery_state(*state_, state_->document));
  }
  ASSERT_TRUE(remember_recovery_room(*state_, same, true));
  EXPECT_EQ(on_disk().room->members.at(kLocalDevice).addresses,
            (std::vector<SyncPeerAddress>{SyncPeerAddress::v4({10, 0, 0, 2}, 5)}));

  // Another key: blocked emptied, members afresh with this device only.
  state_->peer_table.emplace(kOtherDevice, PeerViewEntry{});
  state_->connected_at = MonoInstant(5);
  ASSERT_TRUE(remember_recovery_room(*state_, running("connected", 2), false));
  saved = on_disk();
  EXPECT_EQ(saved.room->secret, hex_encode_bytes(recovery_test_key(2)));
  EXPECT_TRUE(saved.blocked.empty());
  EXPECT_EQ(saved.room->members.size(), 1u);
  EXPECT_EQ(saved.room->term, (recovery::Term{0, ""}));
  EXPECT_TRUE(state_->peer_table.empty());
  EXPECT_EQ(state_->connected_at, std::nullopt);
}

TEST_F(GroupRecoveryState, AFailedSaveOfANewRoomKeepsTheOldDocument) {
  ASSERT_TRUE(write_group_recovery_file(file(), recovery_test_document()));
  load();
  fs::remove(file());
  fs::create_directories(file() / "inside");
  state_->peer_table.emplace(kOtherDevice, PeerViewEntry{});
  const std::uint64_t generation = state_->generation;
  auto failed = remember_recovery_room(*state_, running("hosting", 2), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kSyncRecoverySaveFailed);
  EXPECT_EQ(state_->document, recovery_test_document());
  EXPECT_EQ(state_->storage_error, std::string(kSyncRecoverySaveFailed));
  // What the new room reset in the state stays reset.
  EXPECT_EQ(state_->generation, generation + 1);
  EXPECT_TRUE(state_->peer_table.empty());
}

TEST_F(GroupRecoveryState, TheRoomWithoutBlockedDropsExactlyTheBlockedMembers) {
  EXPECT_EQ(remembered_room_without_blocked(*state_), std::nullopt);
  recovery::Document document = recovery_test_document();
  const std::string third = "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf";
  document.room->members.emplace(third, recovery_test_member(third, "e0e1e2e3e4e5e6e7e8e9eaebecedeeef", "Third"));
  document.blocked = {"A0A1A2A3A4A5A6A7A8A9AAABACADAEAF", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"};
  state_->document = document;
  auto room = remembered_room_without_blocked(*state_);
  ASSERT_TRUE(room);
  recovery::Room expected = *document.room;
  expected.members.erase(kOtherDevice);
  EXPECT_EQ(*room, expected);
  EXPECT_EQ(state_->document, document);
}

TEST_F(GroupRecoveryState, AResetWritesAFreshFileForTheNewIdKeepingTheSwitches) {
  recovery::Document earlier = recovery_test_document();
  earlier.enabled = false;
  earlier.left = true;
  ASSERT_TRUE(write_group_recovery_file(file(), earlier));
  load();
  const std::string new_id = "e0e1e2e3e4e5e6e7e8e9eaebecedeeef";

  auto bad = reset_group_recovery_file(*state_, scratch_.path(), "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kSyncInvalidPeer);

  ASSERT_TRUE(reset_group_recovery_file(*state_, scratch_.path(), new_id));
  recovery::Document expected = recovery::default_recovery_document(new_id);
  expected.enabled = false;
  EXPECT_EQ(state_->document, expected);
  EXPECT_EQ(state_->path, file());
  auto read = read_group_recovery_document(read_file(file()), new_id);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, expected);

  // A write that fails leaves the state as it was.
  const std::uint64_t generation = state_->generation;
  auto failed = reset_group_recovery_file(*state_, scratch_.path() / "missing", kLocalDevice);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kSyncRecoverySaveFailed);
  EXPECT_EQ(state_->document, expected);
  EXPECT_EQ(state_->generation, generation);
}

}  // namespace
}  // namespace tova::lan_sync
