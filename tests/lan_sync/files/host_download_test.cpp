// A member's receive worker downloading from a host's real file table through the hub's file
// requests: the bytes staged on the host arrive whole in the member's managed files, and both
// spools are left clean, after a success and after the host's copy broke mid-download.
#include <gtest/gtest.h>

#include <mutex>

#include "file_worker/worker_fixture.h"
#include "lan_sync/files/file_table.h"
#include "lan_sync/files/staging.h"
#include "lan_sync/hub/auto_files/ready.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/hub/room.h"

namespace tova::lan_sync {
namespace {

using namespace worker_fixture;
using receive_fixture::path_change;
using receive_fixture::read_text;

const std::string kHostPeer = "a0000000000000000000000000000000";

class HostDownloadTest : public WorkerSession {
 protected:
  HostDownloadTest() {
    room_ = new_hub_room(kHostPeer, "Host", 5);
    room_.file_table = session_file_table(host_tables_);
    insert_room_member(room_, kMemberPeer, "Laptop");
    // The member's requests reach the host's hub as they would over the network: a refusal is
    // the answer's error, never a transport failure.
    session_->host_send = [this](const Request& request) -> Result<Response> {
      std::lock_guard lock(room_mutex_);
      auto answer = hub_accept_transfer(room_, request);
      if (answer) return answer;
      Response refused;
      refused.peer_id = kMemberPeer;
      refused.error = answer.error();
      return refused;
    };
  }

  // Stages `bytes` on the host and hands the file to the member under `key`.
  SyncFile offer(const std::string& key, const std::string& bytes) {
    const std::filesystem::path source = store_.root() / "outgoing.bin";
    receive_fixture::write_text(source, bytes);
    auto staged = prepare_transfer_file(*host_tables_, source.string(), "notes.txt", {}, {}, "local");
    EXPECT_TRUE(staged) << staged.error();
    std::lock_guard lock(room_mutex_);
    register_auto_file_delivery(room_, kHostPeer, path_change(key, *staged), std::set<std::string>{kMemberPeer});
    return *staged;
  }
  TargetProgress target_progress(const std::string& key) {
    std::lock_guard lock(room_mutex_);
    return room_.file_deliveries.at(key).targets.at(kMemberPeer);
  }
  void expect_member_spool_clean() {
    const FileTableState& state = session_->tables->files.state;
    EXPECT_TRUE(state.uploads.empty());
    EXPECT_TRUE(state.references.empty());
    EXPECT_TRUE(state.prepared.empty());
    EXPECT_EQ(state.reserved_bytes, 0u);
  }

  std::shared_ptr<SessionTables> host_tables_ = make_session_tables();
  std::mutex room_mutex_;
  HubRoom room_;
};

TEST_F(HostDownloadTest, TheHostsStagedFileArrivesWholeAndBothSpoolsEmpty) {
  const std::string key = kHostPeer + ":path-1";
  const std::string bytes = patterned_bytes(3 * kChunk + 777);
  const SyncFile file = offer(key, bytes);
  receive(key, bytes);
  ASSERT_EQ(settled_phase(key), kIncomingComplete);

  EXPECT_EQ(read_text(stored_path(key, file)), bytes);
  EXPECT_EQ(delivered(), std::vector<std::string>{key});
  EXPECT_TRUE(target_progress(key).complete);
  expect_member_spool_clean();
  // The hub let go of its delivery hold; only the stager's reference keeps the host's copy.
  EXPECT_EQ(host_tables_->files.state.references, (std::set<std::string, std::less<>>{"local:" + file.sha256}));
  ASSERT_TRUE(host_tables_->files.release_prepared_file("local", file));
  EXPECT_TRUE(host_tables_->files.state.prepared.empty());
  EXPECT_EQ(host_tables_->files.state.reserved_bytes, 0u);
}

TEST_F(HostDownloadTest, AHostCopyThatBreaksMidDownloadFailsTheTransferAndCleansTheMember) {
  const std::string key = kHostPeer + ":path-2";
  const std::string bytes = patterned_bytes(4 * kChunk);
  const SyncFile file = offer(key, bytes);
  // The host's prepared file loses its tail: the reads past it are unavailable.
  std::filesystem::resize_file(std::filesystem::path(host_tables_->dir->path) / file.sha256, kChunk + 10);
  receive(key, bytes);
  ASSERT_EQ(settled_phase(key), kIncomingFailed);

  EXPECT_FALSE(std::filesystem::exists(stored_path(key, file)));
  EXPECT_TRUE(delivered().empty());
  const TargetProgress progress = target_progress(key);
  EXPECT_FALSE(progress.complete);
  EXPECT_EQ(progress.error, std::optional<std::string>("SYNC_FILE_UNAVAILABLE"));
  expect_member_spool_clean();
}

}  // namespace
}  // namespace tova::lan_sync
