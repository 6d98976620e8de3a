// A member's worker downloading from a host's file table through the host's own file handler, in
// one process: the host stages the file, the member's spool takes the chunks.
#include <gtest/gtest.h>

#include "lan_sync/files/staging.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/hub/room.h"
#include "worker_fixture.h"

namespace tova::lan_sync {
namespace {

using namespace worker_fixture;
using receive_fixture::read_text;

class DownloadFromHostTest : public WorkerSession {
 protected:
  // The host holds `bytes` staged from a local file and hands it to this member under `key`.
  SyncFile host_offers(const std::string& key, const std::string& bytes) {
    const auto source = store_.scratch() / "outgoing" / "report.bin";
    receive_fixture::write_text(source, bytes);
    auto staged = prepare_transfer_file(*host_tables_, source.string(), "report.bin", {}, {}, "peer-a");
    EXPECT_TRUE(staged) << (staged ? "" : staged.error());
    const SyncFile file = *staged;

    room_->room = new_hub_room("host-h", "Host", 5);
    insert_room_member(room_->room, "peer-a", "Laptop");
    insert_room_member(room_->room, kMemberPeer, "Desk");
    room_->room.file_table = session_file_table(host_tables_);
    FileDelivery delivery;
    delivery.sender = "peer-a";
    delivery.file = file;
    delivery.targets.emplace(kMemberPeer, TargetProgress{kMemberPeer});
    room_->room.file_deliveries.emplace(key, std::move(delivery));
    EXPECT_TRUE(host_tables_->files.hold_prepared_file("delivery:" + key, file));
    // The uploader's own reference goes, as after its upload: the delivery alone keeps the file.
    EXPECT_TRUE(host_tables_->files.release_prepared_file("peer-a", file));

    session_->host_send = [room = room_](const Request& request) -> Result<Response> {
      auto locked = lock_hub_room(*room);
      if (!locked) return err(std::move(locked).error());
      return hub_accept_transfer(**locked, request);
    };
    register_transfer(key, file);
    return file;
  }

  void set_control(const std::string& key, bool paused, bool cancelled) {
    auto room = lock_hub_room(*room_);
    ASSERT_TRUE(room);
    (*room)->transfer_controls[key] = HubTransferControl{.paused = paused, .cancelled = cancelled};
  }

  TargetProgress progress(const std::string& key) {
    auto room = lock_hub_room(*room_);
    EXPECT_TRUE(room);
    return (*room)->file_deliveries.at(key).targets.at(kMemberPeer);
  }

  std::shared_ptr<SessionTables> host_tables_ = make_session_tables();
  std::shared_ptr<SharedHubRoom> room_ = std::make_shared<SharedHubRoom>();
};

TEST_F(DownloadFromHostTest, EveryByteArrivesAndTheHostLetsTheFileGo) {
  const std::string key = "peer-a:path-report";
  const std::string bytes = patterned_bytes(2 * kChunk + 4321);
  const SyncFile file = host_offers(key, bytes);
  ASSERT_TRUE(spawn_file_transfer_worker(session_).ok());
  ASSERT_EQ(settled_phase(key), kIncomingComplete);

  EXPECT_EQ(read_text(stored_path(key, file)), bytes);
  const TargetProgress done = progress(key);
  EXPECT_TRUE(done.complete);
  EXPECT_EQ(done.bytes, file.size);
  // Its only target has it: the host's prepared copy is gone, and the member kept no spool copy.
  EXPECT_FALSE(host_tables_->files.prepared_file_path(file));
  EXPECT_FALSE(session_->tables->files.prepared_file_path(file));
}

TEST_F(DownloadFromHostTest, APausedTransferWaitsAndACancelledOneIsDropped) {
  const std::string key = "peer-a:path-controlled";
  const SyncFile file = host_offers(key, patterned_bytes(kChunk + 99));
  set_control(key, true, false);
  ASSERT_TRUE(spawn_file_transfer_worker(session_).ok());
  ASSERT_TRUE(wait_for([&] {
    const auto list = entries();
    return !list.empty() && list[0].status.phase == kIncomingFilePaused;
  }));
  EXPECT_EQ(entries()[0].status.bytes, 0u);
  EXPECT_EQ(progress(key).bytes, 0u);

  set_control(key, false, true);
  ASSERT_EQ(settled_phase(key), kIncomingFailed);
  EXPECT_TRUE(entries().empty());
  EXPECT_FALSE(std::filesystem::exists(stored_path(key, file)));
  EXPECT_EQ(progress(key).error, std::optional<std::string>("SYNC_TRANSFER_CANCELLED"));
  auto again = session_->tables->files.prepare_file_upload("receive:" + key, file);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0u);
}

}  // namespace
}  // namespace tova::lan_sync
