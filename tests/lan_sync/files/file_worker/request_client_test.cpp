#include "lan_sync/files/file_worker/request_client.h"

#include <gtest/gtest.h>

#include "lan_sync/hub/room.h"
#include "worker_fixture.h"

namespace tova::lan_sync {
namespace {

using namespace worker_fixture;

TEST(SendFileRequestTest, AnswersOfAMemberSender) {
  struct Case {
    const char* name;
    std::function<Result<Response>(const Request&)> sender;
    bool stopped;
    std::optional<std::string> error;  // none: the file reply comes back
  };
  Response with_reply;
  with_reply.file_reply = FileReply{.offset = 42, .paused = true};
  Response without_reply;
  Response refused;
  refused.error = "SYNC_TRANSFER_INVALID_TARGET";
  refused.file_reply = FileReply{};
  const std::vector<Case> cases{
      {"reply", [&](const Request&) -> Result<Response> { return with_reply; }, false, std::nullopt},
      {"no file reply", [&](const Request&) -> Result<Response> { return without_reply; }, false,
       "SYNC_INVALID_RESPONSE"},
      {"answer error", [&](const Request&) -> Result<Response> { return refused; }, false,
       "SYNC_TRANSFER_INVALID_TARGET"},
      {"transport", [](const Request&) -> Result<Response> { return err(std::string("SYNC_IO_FAILED: reset")); },
       false, "SYNC_IO_FAILED: reset"},
      {"stopped", [&](const Request&) -> Result<Response> { return with_reply; }, true, "SYNC_STOPPED"},
      {"no way to the host", nullptr, false, "SYNC_INVALID_RESPONSE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LanSessionValues values;
    values.local_peer_id = kMemberPeer;
    values.host_send = c.sender;
    auto session = new_lan_session_state(std::move(values));
    session->stop->store(c.stopped);
    auto reply = send_file_request(*session, Request{Request::FileState{kMemberPeer, "peer-a:path-1"}});
    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), *c.error);
    } else {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(*reply, *with_reply.file_reply);
    }
  }
}

// This device hosts: its requests go to its own room, which is locked while the hub answers.
class HostWorkerTest : public WorkerSession {
 protected:
  void use_own_room(const std::string& key, const SyncFile& file) {
    room_ = std::make_shared<SharedHubRoom>();
    room_->room = new_hub_room(kMemberPeer, "Host", 5);
    insert_room_member(room_->room, "peer-a", "Laptop");
    room_->room.file_table = session_file_table(session_->tables);
    FileDelivery delivery;
    delivery.sender = "peer-a";
    delivery.file = file;
    delivery.targets.emplace(kMemberPeer, TargetProgress{kMemberPeer});
    room_->room.file_deliveries.emplace(key, std::move(delivery));
    ASSERT_TRUE(session_->tables->files.hold_prepared_file("delivery:" + key, file));
    session_->host_send = nullptr;
    session_->host_room = room_;
  }
  std::shared_ptr<SharedHubRoom> room_;
};

TEST_F(HostWorkerTest, TheHostStoresTheUploadedFileAndItsHubCountsItReceived) {
  const std::string key = "peer-a:path-hosted";
  const SyncFile file = receive_fixture::prepare_file(*session_->tables, "notes.txt", "uploaded to the host");
  use_own_room(key, file);
  register_transfer(key, file);
  ASSERT_TRUE(spawn_file_transfer_worker(session_).ok());
  ASSERT_EQ(settled_phase(key), kIncomingComplete);

  EXPECT_EQ(receive_fixture::read_text(stored_path(key, file)), "uploaded to the host");
  EXPECT_EQ(host_->kinds.size(), 0u);  // nothing went to a remote host
  auto room = lock_hub_room(*room_);
  ASSERT_TRUE(room);
  const TargetProgress& progress = (*room)->file_deliveries.at(key).targets.at(kMemberPeer);
  EXPECT_TRUE(progress.complete);
  EXPECT_EQ(progress.bytes, file.size);
  // Every target has it: the delivery's hold and the worker's claim are gone, and so is the file.
  EXPECT_FALSE(session_->tables->files.prepared_file_path(file));
}

TEST_F(HostWorkerTest, APoisonedRoomIsStateUnavailable) {
  const std::string key = "peer-a:path-poisoned";
  const SyncFile file = receive_fixture::prepare_file(*session_->tables, "notes.txt", "poisoned");
  use_own_room(key, file);
  room_->mutex.lock();
  room_->mutex.mark_poisoned();
  room_->mutex.unlock();
  auto reply = send_file_request(*session_, Request{Request::FileState{kMemberPeer, key}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "SYNC_STATE_UNAVAILABLE");
}

}  // namespace
}  // namespace tova::lan_sync
