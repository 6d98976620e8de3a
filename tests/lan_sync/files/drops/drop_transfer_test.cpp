// A dropped file sent to a device: streamed in through the drop commands, sent with
// transfer_lan_path from the host, and still on its way after the drop is thrown away (the spool
// sends its own staged copy).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/runtime.h"
#include "lan_sync/commands.h"
#include "lan_sync/files/drops/drop_commands.h"
#include "lan_sync/files/drops/drop_fixture.h"
#include "lan_sync/files/drops/drop_table.h"
#include "lan_sync/files/jobs/control_commands.h"
#include "lan_sync/files/jobs/jobs_fixture.h"
#include "lan_sync/files/transfer_commands.h"
#include "lan_sync/files/device_transfer_jobs.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/session/session_fixture.h"
#include "lan_sync/status/lan_status.h"
#include "support/dispatch.h"

namespace tova::lan_sync::jobs_test {
namespace {

namespace fs = std::filesystem;

class DroppedFileTransferTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    start_host();
    lan_ = new_lan_sync_state(scratch_.path() / "config", "Desk", test_session_steps());
    lan_->status->status.state = std::string(kLanStateHosting);
    lan_->status->status.local_peer_id = kHost;
    lan_->session->handle = std::make_shared<session_testing::FakeSessionHandle>(session_);
    publish_file_transfer_jobs(*lan_, session_);
    commands_.states.manage<LanSyncState>(lan_);
    commands_.states.manage<DropFileState>(drops_);
    register_lan_drop_commands(commands_.registry);
    register_lan_transfer_commands(commands_.registry);
  }
  void TearDown() override {
    commands_.runtime.shutdown();
    drops_.reset();
    JobsTest::TearDown();
  }

  std::string call_json(const std::string& name, const std::string& rest) {
    return commands_.call_json(name, kHost, rest);
  }
  std::string append_chunk(const std::string& id, std::uint64_t offset, const std::string& chunk) {
    const Headers headers = {{"x-drop-id", id}, {"x-drop-peer", kHost}, {"x-drop-offset", std::to_string(offset)}};
    return commands_.call("append_lan_dropped_file", CallBody(Bytes(chunk.begin(), chunk.end())), headers);
  }

  std::shared_ptr<LanSyncState> lan_;
  std::shared_ptr<DropFileState> drops_ = std::make_shared<DropFileState>();
  lan_sync::drop_testing::DropCommandCaller commands_;
};

TEST_F(DroppedFileTransferTest, AFinishedDropIsSentAsALocalPathAndOutlivesItsDiscard) {
  const std::string begun = call_json("begin_lan_dropped_file", R"("name":"report.txt","size":11)");
  ASSERT_TRUE(begun.starts_with("ok: {\"id\":\"")) << begun;
  const std::string id = begun.substr(11, 32);
  ASSERT_EQ(append_chunk(id, 0, "hello "), "ok: null");
  ASSERT_EQ(append_chunk(id, 6, "world"), "ok: null");
  const std::string finished = call_json("finish_lan_dropped_file", R"("id":")" + id + "\"");
  ASSERT_TRUE(finished.starts_with("ok: \"")) << finished;
  const std::string path = finished.substr(5, finished.size() - 6);

  const std::string send = R"("path":")" + path + R"(","targets":[")" + kA + R"("],"requestId":"drop-send-1")";
  ASSERT_EQ(call_json("transfer_lan_path", send), "ok: null");
  const TransferEntry sent = entry("drop-send-1");
  EXPECT_EQ(sent.phase, kTransferPhaseReceiving);
  EXPECT_EQ(sent.file_name, "report.txt");
  ASSERT_TRUE(sent.prepared_change && sent.prepared_change->file);
  const SyncFile file = *sent.prepared_change->file;
  EXPECT_EQ(file, (SyncFile{"report.txt", 11, sha256_hex_of("hello world")}));
  EXPECT_TRUE(room_->room.routed_transfers.contains(key("drop-send-1")));

  // The drop goes; what the targets will download does not.
  ASSERT_EQ(call_json("discard_lan_dropped_file", R"("id":")" + id + "\""), "ok: null");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(drops_->table->pending.empty());
  EXPECT_TRUE(spool_holds("drop-send-1", file));
  // What a target's first read gets.
  auto read = session_file_table(tables_)->read_sync_file_chunk(file, 0);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(std::string(read->begin(), read->end()), "hello world");
  const std::string progress = call_json("get_lan_file_transfer_progress", R"("requestId":"drop-send-1")");
  EXPECT_TRUE(progress.starts_with("ok: {")) << progress;
  EXPECT_NE(progress.find("\"report.txt\""), std::string::npos) << progress;
}

TEST_F(DroppedFileTransferTest, ADropStillBeingStreamedIsRefusedByTheSessionOfAnotherPeer) {
  const std::string begun = call_json("begin_lan_dropped_file", R"("name":"half.bin","size":4)");
  ASSERT_TRUE(begun.starts_with("ok: ")) << begun;
  const std::string id = begun.substr(11, 32);
  ASSERT_EQ(append_chunk(id, 0, "ab"), "ok: null");
  // The session changes hands mid-stream: the next chunk ends the drop.
  {
    PoisonLock lock(lan_->status->mutex);
    lan_->status->status.local_peer_id = kB;
  }
  EXPECT_EQ(append_chunk(id, 2, "cd"), "error: SYNC_SESSION_EXPIRED");
  EXPECT_TRUE(drops_->table->pending.empty());
  EXPECT_FALSE(drops_->table->temp_dir);
}

}  // namespace
}  // namespace tova::lan_sync::jobs_test
