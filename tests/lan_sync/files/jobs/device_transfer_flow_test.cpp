// A member's device transfer through a real host room in this process: staged into the member's
// spool, paused before it starts, resumed, uploaded chunk by chunk into the host's spool, routed
// to a target, then cancelled; every step through the host's own file requests.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/crypto.h"
#include "jobs_fixture.h"
#include "lan_sync/codes.h"
#include "lan_sync/files/jobs/transfer_progress.h"
#include "lan_sync/hub/transfers.h"

namespace tova::lan_sync::jobs_test {
namespace {

// The inherited `session_` and `tables_` can name only one session, and after SetUp they name the
// member's. The host's pair is kept in its own fields, while `room_` stays the host's throughout.
class DeviceTransferFlowTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    start_host();  // the host's room and spool
    // These must be saved before start_member, which overwrites both `session_` and `tables_`.
    // Otherwise host_copy would read the member's spool and TearDown would never stop the host.
    host_session_ = session_;
    host_tables_ = tables_;
    join(kMember);
    start_member();
    // Each request takes the room lock for itself. A Transfer is routed to its targets, and
    // everything else, such as the upload steps, goes to the hub's file handling.
    host_.answer = [this](const Request& request) -> Result<Response> {
      auto room = lock_hub_room(*room_);
      if (!room) return err(std::move(room).error());
      if (const auto* transfer = std::get_if<Request::Transfer>(&request.message))
        return hub_route_transfer(**room, transfer->peer_id, transfer->change, transfer->targets);
      return hub_accept_transfer(**room, request);
    };
  }
  void TearDown() override {
    // The base TearDown stops only `session_`, which is the member here, so the host's stop flag
    // has to be set separately.
    host_session_->stop->store(true);
    JobsTest::TearDown();
  }
  // Reads through the host's own table. If the path can't be resolved, the expectation is recorded
  // and the stream stays unopened, so the result is an empty string.
  std::string host_copy(const SyncFile& file) {
    auto path = session_file_table(host_tables_)->prepared_file_path(file);
    EXPECT_TRUE(path.ok());
    std::ifstream in(path.ok() ? *path : std::string(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  std::shared_ptr<LanSession> host_session_;
  std::shared_ptr<SessionTables> host_tables_;
};

TEST_F(DeviceTransferFlowTest, PausedResumedUploadedRoutedThenCancelled) {
  // Three chunks, the last one short, so the upload resumes at exact offsets.
  std::string content(2 * 524'288 + 1000, '\0');
  // The byte pattern repeats every 251 bytes, and 524'288 % 251 is 200, so the second chunk starts
  // at a different point of the pattern than the first. A chunk written twice or at the wrong
  // offset therefore changes the content and its hash.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) % 251);
  const std::string path = write_source("movie.bin", content);
  const TransferRequest job{"flow-1", DeviceTransferItem{path}, {kB}};

  // The last two arguments are pause and cancel, and both false means resume. Pausing before the
  // worker exists guarantees that the job finds the flag already set.
  ASSERT_TRUE(control_lan_file_transfer(*session_, "flow-1", true, false).ok());
  Status<> result = err(std::string("not run"));
  std::thread worker([&] { result = run_transfer_job(*session_, job); });
  ASSERT_TRUE(eventually([&] { return entry("flow-1").running; }));
  EXPECT_EQ(entry("flow-1").prepared_bytes, 0u) << "paused before staging";

  ASSERT_TRUE(control_lan_file_transfer(*session_, "flow-1", false, false).ok());
  // The worker writes `result` without a lock, so it may be read only after the join.
  worker.join();
  ASSERT_TRUE(result.ok()) << result.error();

  const TransferEntry sent = entry("flow-1");
  EXPECT_EQ(sent.phase, kTransferPhaseReceiving);
  EXPECT_TRUE(sent.upload_required);
  EXPECT_EQ(sent.uploaded_bytes, content.size());
  EXPECT_EQ(sent.prepared_bytes, content.size());
  const SyncFile file = *sent.prepared_change->file;
  EXPECT_EQ(file.sha256, sha256_hex_of(content));
  EXPECT_EQ(host_copy(file), content) << "every byte reached the host's spool";
  {
    // The scope ends the hold on the room before the calls below, because `host_.answer` locks the
    // same room for every request it serves.
    auto room = lock_hub_room(*room_);
    ASSERT_TRUE(room.ok());
    EXPECT_TRUE((*room)->routed_transfers.contains(key("flow-1")));
  }

  auto progress = poll_transfer_progress(*session_, "flow-1");
  ASSERT_TRUE(progress.ok() && *progress) << (progress.ok() ? "" : progress.error());
  EXPECT_EQ((*progress)->phase, kTransferPhaseReceiving);
  EXPECT_EQ((*progress)->receipts.size(), 1u);

  ASSERT_TRUE(control_lan_file_transfer(*session_, "flow-1", false, true).ok());
  EXPECT_EQ(entry("flow-1").phase, kTransferPhaseCancelled);
  EXPECT_FALSE(spool_holds("flow-1", file)) << "the member's staged copy is given back";
  // Cancelling is final for a request id: neither a new run nor a later pause revives it, and both
  // report the same code.
  auto again = run_transfer_job(*session_, job);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kSyncTransferCancelled);
  auto paused = control_lan_file_transfer(*session_, "flow-1", true, false);
  ASSERT_FALSE(paused.ok());
  EXPECT_EQ(paused.error(), kSyncTransferCancelled);
}

}  // namespace
}  // namespace tova::lan_sync::jobs_test
