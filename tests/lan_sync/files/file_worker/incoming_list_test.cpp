/*
 * Checks the short list of incoming files that a session shows, by pushing transfers into a
 * LanSessionShared and reading its entries back in order. A push puts an entry in front, replaces
 * an earlier one with the same key and drops the oldest beyond eight. Progress updates then change
 * the front entry, while failures and removals find entries by key.
 */
#include "lan_sync/files/file_worker/incoming_list.h"

#include <gtest/gtest.h>

#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync {
namespace {

// The size is 100 plus the sequence, so the two numbers differ and a mix-up of these fields would
// show.
IncomingTransfer transfer_of(std::uint64_t sequence, std::string name) {
  IncomingTransfer transfer;
  transfer.event.sequence = sequence;
  transfer.event.change.file = SyncFile{std::move(name), 100 + sequence, std::string(64, 'a')};
  transfer.source_name = "Laptop";
  return transfer;
}

std::vector<std::string> keys_of(const LanSessionShared& shared) {
  std::vector<std::string> keys;
  for (const IncomingFileEntry& entry : shared.incoming_files) keys.push_back(entry.id);
  return keys;
}

TEST(IncomingFileListTest, NewestFirstAtMostEightAndARepeatMovesToTheFront) {
  LanSessionShared shared(1);
  // Nine pushes into eight places: k1, the oldest, falls out.
  for (int i = 1; i <= 9; ++i) push_incoming_file_entry(shared, "a:k" + std::to_string(i), transfer_of(i, "f"));
  EXPECT_EQ(keys_of(shared),
            (std::vector<std::string>{"a:k9", "a:k8", "a:k7", "a:k6", "a:k5", "a:k4", "a:k3", "a:k2"}));

  push_incoming_file_entry(shared, "a:k5", transfer_of(5, "again"));
  EXPECT_EQ(keys_of(shared),
            (std::vector<std::string>{"a:k5", "a:k9", "a:k8", "a:k7", "a:k6", "a:k4", "a:k3", "a:k2"}));
  const IncomingFileStatus& front = shared.incoming_files.front().status;
  // The repeat rebuilt the entry: it has the new name, size 105 and a byte count of 0.
  EXPECT_EQ(front, (IncomingFileStatus{5, "a", std::string("Laptop"), "again", 105, 0, "receiving", std::nullopt}));
}

TEST(IncomingFileListTest, PeerIdIsTheKeyUpToItsFirstColon) {
  LanSessionShared shared(1);
  push_incoming_file_entry(shared, "no-colon", transfer_of(1, "f"));
  push_incoming_file_entry(shared, "dev:path:x", transfer_of(2, "f"));
  EXPECT_EQ(shared.incoming_files[0].status.peer_id, "dev");
  EXPECT_EQ(shared.incoming_files[1].status.peer_id, "");
}

TEST(IncomingFileListTest, UpdatesTouchOnlyTheNewestEntryOfTheKey) {
  LanSessionShared shared(1);
  push_incoming_file_entry(shared, "a:old", transfer_of(1, "f"));
  push_incoming_file_entry(shared, "a:new", transfer_of(2, "f"));
  // "a:old" sits behind "a:new", so this update is dropped. The failure below does reach it there.
  update_incoming_file_entry(shared, "a:old", "paused", 40);
  EXPECT_EQ(shared.incoming_files[1].status.phase, "receiving");
  update_incoming_file_entry(shared, "a:new", "saving", 102);
  EXPECT_EQ(shared.incoming_files[0].status.phase, "saving");
  EXPECT_EQ(shared.incoming_files[0].status.bytes, 102u);

  fail_incoming_file_entry(shared, "a:old", "SYNC_FILE_CHANGED");
  EXPECT_EQ(shared.incoming_files[1].status.phase, "failed");
  EXPECT_EQ(shared.incoming_files[1].status.error, std::optional<std::string>("SYNC_FILE_CHANGED"));

  remove_incoming_file_entries(shared, "a:new");
  EXPECT_EQ(keys_of(shared), std::vector<std::string>{"a:old"});
}

}  // namespace
}  // namespace tova::lan_sync
