// Automatic files and device-transfer uploads on real session tables: the member stages a file
// from disk into its spool, uploads it into the host's spool through the hub's own request
// handler, and the host ends up holding exactly those bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../hub/auto_files/auto_files_fixture.h"
#include "../spool_fixture.h"
#include "core/crypto.h"
#include "lan_sync/codes.h"
#include "lan_sync/files/auto_files/auto_file_worker.h"
#include "lan_sync/files/auto_files/upload.h"
#include "lan_sync/files/jobs/transfer_control.h"
#include "lan_sync/files/session_tables.h"
#include "lan_sync/files/staging.h"
#include "lan_sync/hub/member_request.h"
#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/model/request.h"
#include "lan_sync/session/storage_session.h"
#include "support/scratch.h"

namespace tova::lan_sync::hub_files_test {
namespace {

constexpr std::uint64_t kChunk = 524'288;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AutoFileDeliveryTest : public AutoFileTest {
 protected:
  void SetUp() override {
    AutoFileTest::SetUp();
    room_.file_table = session_file_table(host_tables_);
    bytes_ = spool_test::patterned(2 * kChunk + 4321, 3);
    source_ = (scratch_.path() / "plan.bin").string();
    std::ofstream(source_, std::ios::binary) << bytes_;
  }

  // The room goes behind its mutex; `local_peer` gets its session on it.
  void start(const std::string& local_peer) {
    shared_room_->room = std::move(room_);
    context_.room = shared_room_;
    LanSessionValues values;
    values.local_peer_id = local_peer;
    if (local_peer == kHost) {
      values.host_room = shared_room_;
      values.tables = host_tables_;
    } else {
      values.host_send = [this](const Request& request) -> Result<Response> {
        if (drop_link && drop_link(request)) return err(std::string(kSyncConnectionClosed));
        return answer_member_request(context_, request);
      };
      values.tables = member_tables_;
    }
    session_ = new_lan_session_state(std::move(values));
    context_.stop = session_->stop;
  }
  HubRoom& room() { return shared_room_->room; }

  // What the host's spool holds for `file`.
  std::string host_copy(const SyncFile& file) {
    auto path = room().file_table->prepared_file_path(file);
    return path.ok() ? read_all(*path) : "missing: " + path.error();
  }

  SyncFile expected_file() const { return SyncFile{"plan.bin", bytes_.size(), sha256_hex_of(bytes_)}; }
  std::string deliver_automatic_file(const std::string& owner);
  std::vector<std::uint64_t> upload_through_failed_link(bool host_took_it);

  tova::testing::ScratchDir scratch_;
  ::tova::testing::ScopedEnvVar cache_home_{"XDG_CACHE_HOME", (scratch_.path() / "cache").string()};
  std::shared_ptr<SessionTables> host_tables_ = make_session_tables();
  std::shared_ptr<SessionTables> member_tables_ = make_session_tables();
  std::shared_ptr<SharedHubRoom> shared_room_ = std::make_shared<SharedHubRoom>();
  HubHandlerContext context_;
  std::shared_ptr<LanSession> session_;
  // Returns true for a request whose link fails; the request may be handed on first.
  std::function<bool(const Request&)> drop_link;
  std::string bytes_;
  std::string source_;
};

// `owner` reserves its automatic file, its worker runs over it, and the hub has one event whose
// file the host's spool holds byte for byte. Gives the file's key.
std::string AutoFileDeliveryTest::deliver_automatic_file(const std::string& owner) {
  const SyncChange change = path_announcement(owner, "plan");
  EXPECT_TRUE(reserve_auto_file_changes(room_, owner, {change}).ok());
  start(owner);
  session_->file_changes.push_back(FileChange{change, source_, "plan.bin"});
  session_->upload_worker_running = true;
  run_session_auto_file_jobs(session_);

  EXPECT_EQ(room().events.size(), 1u);
  if (!room().events.empty()) EXPECT_EQ(room().events[0].change.file, expected_file());
  EXPECT_EQ(host_copy(expected_file()), bytes_);
  // The hub's delivery hold keeps the file after the worker let its own reference go.
  EXPECT_TRUE(room().file_table->holds("delivery:" + change.key + ":" + expected_file().sha256));
  EXPECT_FALSE(session_->upload_worker_running.load());
  return change.key;
}

TEST_F(AutoFileDeliveryTest, MemberFileReachesTheHostSpoolByteForByte) {
  deliver_automatic_file(kA);
  // The member's staged copy went once the host had it.
  PoisonLock lock(member_tables_->files.mutex);
  EXPECT_TRUE(member_tables_->files.state.prepared.empty());
  EXPECT_TRUE(member_tables_->files.state.references.empty());
  EXPECT_EQ(member_tables_->files.state.reserved_bytes, 0u);
}

// A device transfer's upload whose second chunk meets a failed link: the request is lost, or the
// host took it and its reply was lost. Gives the offsets of the writes sent.
std::vector<std::uint64_t> AutoFileDeliveryTest::upload_through_failed_link(bool host_took_it) {
  start(kA);
  const std::string request_id = "req-1";
  const std::string key = transfer_key(kA, request_id);
  auto staged = prepare_transfer_file(*member_tables_, source_, "plan.bin", {}, {}, key);
  EXPECT_TRUE(staged.ok()) << staged.error();
  if (!staged.ok()) return {};

  std::vector<std::uint64_t> write_offsets;
  drop_link = [&](const Request& request) {
    const auto* write = std::get_if<Request::FileWrite>(&request.message);
    if (!write) return false;
    write_offsets.push_back(write->offset);
    if (write_offsets.size() != 2) return false;
    if (host_took_it) (void)answer_member_request(context_, request);
    return true;
  };
  const TransferControl control;
  const Status<> uploaded = upload_prepared_file(*session_, key, *staged, control, request_id);
  EXPECT_TRUE(uploaded.ok()) << uploaded.error();
  EXPECT_EQ(host_copy(*staged), bytes_);
  EXPECT_TRUE(room().file_table->holds(key + ":" + staged->sha256));
  EXPECT_EQ(session_->transfers->entries.at(request_id).uploaded_bytes, bytes_.size());
  return write_offsets;
}

TEST_F(AutoFileDeliveryTest, UploadSendsALostChunkAgain) {
  EXPECT_EQ(upload_through_failed_link(false), (std::vector<std::uint64_t>{0, kChunk, kChunk, 2 * kChunk}));
}

TEST_F(AutoFileDeliveryTest, UploadGoesOnAfterAChunkWhoseReplyWasLost) {
  EXPECT_EQ(upload_through_failed_link(true), (std::vector<std::uint64_t>{0, kChunk, 2 * kChunk}));
}

TEST_F(AutoFileDeliveryTest, HostFileGoesToItsOwnHubWithoutUpload) {
  room_.members.at(kHost).epoch = room_.join_count;
  const std::string key = deliver_automatic_file(kHost);
  EXPECT_FALSE(room().file_table->holds(key + ":" + expected_file().sha256));
}

}  // namespace
}  // namespace tova::lan_sync::hub_files_test
