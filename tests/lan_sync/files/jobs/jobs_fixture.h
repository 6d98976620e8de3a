// A host session with a real room, spool and file table, or a member session whose host is a
// scripted fake, for the device-transfer job, control and progress tests. Every LAN temporary
// folder lands in a scratch cache; the transfer image check accepts everything (the files here
// are plain text).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lan_sync/files/jobs/transfer_control.h"
#include "lan_sync/files/jobs/transfer_jobs.h"
#include "support/scoped_env.h"
#include "lan_sync/files/session_tables.h"
#include "lan_sync/hub/change_checks.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "lan_sync/session/storage_session.h"
#include "support/scratch.h"

namespace tova::lan_sync::jobs_test {

inline const std::string kHost = "a0000000000000000000000000000000";
inline const std::string kA = "b1111111111111111111111111111111";
inline const std::string kB = "c2222222222222222222222222222222";
inline const std::string kMember = kA;

// The fake host of a member session: every request is recorded, and `answer` replies (by
// default an empty answer for the member).
struct FakeHost {
  std::mutex mutex;
  std::vector<Request> requests;
  std::function<Result<Response>(const Request&)> answer;

  Result<Response> handle(const Request& request) {
    std::function<Result<Response>(const Request&)> reply;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      reply = answer;
    }
    if (reply) return reply(request);
    Response response;
    response.peer_id = kMember;
    return response;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
};

inline Response file_answer(FileReply reply) {
  Response response;
  response.peer_id = kMember;
  response.file_reply = std::move(reply);
  return response;
}

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sources_.check_transfer_image = [](const std::filesystem::path&, std::string_view) -> Status<> {
      return ok_status();
    };
  }
  void TearDown() override {
    if (session_) session_->stop->store(true);
  }

  // The host of a room with members A and B, its spool serving the room's file requests.
  void start_host() {
    room_ = std::make_shared<SharedHubRoom>();
    room_->room = new_hub_room(kHost, "Host", 5);
    tables_ = make_session_tables();
    room_->room.file_table = session_file_table(tables_);
    for (const std::string& peer : {kA, kB}) join(peer);
    session_ = new_lan_session_state(
        LanSessionValues{nullptr, nullptr, {}, kHost, room_, {}, tables_, nullptr, session_sources()});
  }
  std::shared_ptr<const TransferChangeSources> session_sources() const {
    return std::make_shared<const TransferChangeSources>(sources_);
  }
  // A member whose requests go to `host_`.
  void start_member() {
    tables_ = make_session_tables();
    session_ = new_lan_session_state(LanSessionValues{
        nullptr, nullptr, {}, kMember, nullptr, [this](const Request& r) { return host_.handle(r); }, tables_,
        nullptr, session_sources()});
  }
  void join(const std::string& peer) {
    room_->room.join_count += 1;
    insert_room_member(room_->room, peer, "Device " + peer.substr(0, 1));
  }

  // A local file with `content`, its path.
  std::string write_source(const std::string& name, const std::string& content) {
    const auto path = scratch_.path() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path.string();
  }

  TransferTable& table() { return *session_->transfers; }
  // A copy of the entry (a default one when there is none).
  TransferEntry entry(const std::string& id) {
    std::lock_guard lock(table().mutex);
    const auto found = table().entries.find(id);
    return found == table().entries.end() ? TransferEntry{} : found->second;
  }
  template <typename Change>
  void edit_entry(const std::string& id, Change change) {
    std::lock_guard lock(table().mutex);
    change(table().entries[id]);
  }
  std::shared_ptr<TransferControl> control(const std::string& id) {
    auto reserved = reserve_transfer_slot(table(), id);
    EXPECT_TRUE(reserved.ok());
    return reserved.ok() ? *reserved : nullptr;
  }
  std::string key(const std::string& id) { return transfer_key(session_->local_peer_id, id); }
  // Whether the spool still keeps the staged copy for this transfer.
  bool spool_holds(const std::string& id, const SyncFile& file) {
    return session_file_table(tables_)->holds(key(id) + ":" + file.sha256);
  }

  // Waits (bounded) until `ready` holds; false when it never did.
  static bool eventually(const std::function<bool()>& ready) {
    for (int i = 0; i < 2000; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
  }

  tova::testing::ScratchDir scratch_;
  ::tova::testing::ScopedEnvVar cache_{"XDG_CACHE_HOME", (scratch_.path() / "cache").string()};
  // What the session started by start_host or start_member prepares its transfers with.
  TransferChangeSources sources_;
  std::shared_ptr<SharedHubRoom> room_;
  std::shared_ptr<SessionTables> tables_;
  std::shared_ptr<LanSession> session_;
  FakeHost host_;
};

}  // namespace tova::lan_sync::jobs_test
