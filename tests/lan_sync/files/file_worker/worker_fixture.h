// A member session for the receive worker's tests: a record store in a scratch folder, the
// session's real tables, a scripted host answering the file requests from one file's bytes, and a
// session loop that answers delivery requests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/crypto.h"
#include "lan_sync/files/file_worker/incoming_list.h"
#include "lan_sync/files/file_worker/receive_worker.h"
#include "lan_sync/files/session_tables.h"
#include "lan_sync/hub/follow_up.h"
#include "lan_sync/hub/scripted_follow_up.h"
#include "lan_sync/session/session_command.h"
#include "lan_sync/model/request.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/local/local_ids.h"
#include "../receive_fixture.h"
#include "support/scoped_env.h"

namespace tova::lan_sync::worker_fixture {

using namespace std::chrono_literals;

inline constexpr const char* kMemberPeer = "peer-b";
inline constexpr std::uint64_t kChunk = 524'288;

// Bytes that differ at every offset, so a chunk put at the wrong place breaks the digest.
inline std::string patterned_bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return out;
}

// Waits for `done` with a bound; false when the bound passed.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The host as the member's sender sees it. Every setting is read under its mutex.
struct ScriptedHost {
  std::mutex mutex;
  std::condition_variable changed;
  std::string bytes;
  // Answers to file_read.
  std::uint64_t chunk_size = kChunk;
  bool reads_paused = false;
  int transient_reads = 0;  // the next N reads fail as a dropped connection
  std::optional<std::string> read_error;
  std::function<void(std::uint64_t offset, std::vector<std::uint8_t>& chunk)> tamper;
  // The read of offset 0 waits (bounded) until this many reads have arrived.
  std::size_t hold_first_read_until = 0;
  // Answers to file_state and file_received.
  bool paused = false;
  bool cancelled = false;
  int transient_states = 0;  // the next N file_state requests fail as a dropped connection
  std::vector<std::string> received_errors;  // answered in turn, then success
  // What was asked.
  std::vector<std::string> kinds;
  std::vector<std::uint64_t> read_offsets;
  std::vector<std::string> failed_codes;
  // Reads that had arrived when the held first read was answered.
  std::size_t reads_before_first_answer = 0;

  std::size_t count(std::string_view kind) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
  }

  Result<Response> answer(const Request& request) {
    std::unique_lock lock(mutex);
    kinds.emplace_back(sync_request_kind(request));
    Response response;
    response.peer_id = kMemberPeer;
    if (const auto* read = std::get_if<Request::FileRead>(&request.message)) return answer_read(lock, *read);
    if (std::holds_alternative<Request::FileState>(request.message)) {
      if (transient_states > 0) {
        --transient_states;
        return err(std::string("SYNC_CONNECTION_CLOSED"));
      }
      response.file_reply = FileReply{.paused = paused, .cancelled = cancelled};
      return response;
    }
    if (std::holds_alternative<Request::FileReceived>(request.message)) {
      if (!received_errors.empty()) {
        std::string error = received_errors.front();
        received_errors.erase(received_errors.begin());
        if (error.starts_with("SYNC_CONNECTION_CLOSED")) return err(std::move(error));
        response.error = std::move(error);
        return response;
      }
      response.file_reply = FileReply{};
      return response;
    }
    if (const auto* failed = std::get_if<Request::FileFailed>(&request.message)) {
      failed_codes.push_back(failed->error);
      response.file_reply = FileReply{};
      return response;
    }
    response.error = "SYNC_INVALID_DATA";
    return response;
  }

 private:
  Result<Response> answer_read(std::unique_lock<std::mutex>& lock, const Request::FileRead& read) {
    read_offsets.push_back(read.offset);
    changed.notify_all();
    if (read.offset == 0 && hold_first_read_until > 0) {
      changed.wait_for(lock, 5s, [&] { return read_offsets.size() >= hold_first_read_until; });
      // A window wider than allowed would have had time to send more.
      changed.wait_for(lock, 50ms, [&] { return read_offsets.size() > hold_first_read_until; });
      reads_before_first_answer = read_offsets.size();
    }
    Response response;
    response.peer_id = kMemberPeer;
    if (transient_reads > 0) {
      --transient_reads;
      return err(std::string("SYNC_IO_FAILED: network is unreachable"));
    }
    if (read_error) {
      response.error = *read_error;
      return response;
    }
    if (reads_paused) {
      response.file_reply = FileReply{.paused = true};
      return response;
    }
    const std::uint64_t offset = std::min<std::uint64_t>(read.offset, bytes.size());
    const std::uint64_t length = std::min<std::uint64_t>(chunk_size, bytes.size() - offset);
    FileReply reply{.offset = read.offset};
    reply.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
    if (tamper) tamper(read.offset, reply.data);
    response.file_reply = std::move(reply);
    return response;
  }
};

// One member session with the receive worker installed as the follow-up's file-worker start.
class WorkerSession : public ::testing::Test {
 protected:
  WorkerSession() {
    host_ = std::make_shared<ScriptedHost>();
    auto channel = make_session_command_channel();
    receiver_.emplace(std::move(channel.receiver));
    LanSessionValues values;
    values.storage = store_.state();
    values.database_path = store_.database();
    values.local_peer_id = kMemberPeer;
    values.host_send = [host = host_](const Request& request) { return host->answer(request); };
    values.tables = make_session_tables();
    values.follow_up = follow_up_functions({.spawn_file_worker = start_file_transfer_worker});
    session_ = new_lan_session_state(std::move(values));
    session_->commands = channel.sender;
    loop_ = std::thread([this] { run_loop(); });
  }

  ~WorkerSession() override {
    session_->stop->store(true);
    loop_done_ = true;
    if (loop_.joinable()) loop_.join();
    wait_for([&] { return !session_->receive_worker_running.load(); });
    join_lan_session_workers(*session_);
  }

  // Registers a pending incoming transfer of `bytes` under `key` and starts the worker.
  SyncFile receive(const std::string& key, const std::string& bytes, std::uint64_t sequence = 7) {
    SyncFile file{"notes.txt", bytes.size(), sha256_hex_of(bytes)};
    {
      std::lock_guard lock(host_->mutex);
      host_->bytes = bytes;
    }
    register_transfer(key, file, sequence);
    EXPECT_TRUE(spawn_file_transfer_worker(session_).ok());
    return file;
  }

  void register_transfer(const std::string& key, const SyncFile& file, std::uint64_t sequence = 7) {
    PoisonLock lock(session_->incoming_mutex);
    IncomingTransfer transfer{SyncEvent{sequence, receive_fixture::path_change(key, file), false}, kIncomingPending,
                              std::string("Laptop")};
    session_->incoming.insert_or_assign(key, std::move(transfer));
  }

  std::string phase(const std::string& key) {
    PoisonLock lock(session_->incoming_mutex);
    const auto held = session_->incoming.find(key);
    return held == session_->incoming.end() ? std::string() : held->second.phase;
  }

  // Waits until the transfer of `key` is "complete" or "failed" and the worker has ended.
  std::string settled_phase(const std::string& key) {
    EXPECT_TRUE(wait_for([&] {
      const std::string now = phase(key);
      return (now == kIncomingComplete || now == kIncomingFailed) && !session_->receive_worker_running.load();
    })) << "phase " << phase(key);
    return phase(key);
  }

  std::vector<IncomingFileEntry> entries() {
    PoisonLock lock(session_->file_mutex);
    return session_->incoming_files;
  }

  std::filesystem::path stored_path(const std::string& key, const SyncFile& file) const {
    return store_.root() / "assets" / "files" / "lan-sync" / sha256_hex_of(key) / file.name;
  }

  std::vector<std::string> delivered() {
    std::lock_guard lock(loop_mutex_);
    return delivered_;
  }

  // The loop's answer to the next delivery requests (success when none).
  void answer_deliveries_with(std::string error) {
    std::lock_guard lock(loop_mutex_);
    delivery_error_ = std::move(error);
  }

  ::tova::testing::ScopedEnvVar cache_env_{"XDG_CACHE_HOME", std::nullopt};
  receive_fixture::ReceiveStore store_;
  std::shared_ptr<ScriptedHost> host_;
  std::shared_ptr<LanSession> session_;

 private:
  // Answers delivery requests as the session loop does: "saved" and success, or the set error.
  void run_loop() {
    while (!loop_done_) {
      auto command = receiver_->receive_until(std::chrono::steady_clock::now() + 5ms);
      if (!command || !command->save_transfer) continue;
      std::optional<std::string> error;
      {
        std::lock_guard lock(loop_mutex_);
        delivered_.push_back(*command->save_transfer);
        error = delivery_error_;
      }
      if (error) {
        command->answer(err(*error));
        continue;
      }
      {
        PoisonLock lock(session_->incoming_mutex);
        if (auto held = session_->incoming.find(*command->save_transfer); held != session_->incoming.end())
          held->second.phase = kIncomingSaved;
      }
      command->answer(ok_status());
    }
  }

  std::optional<SessionCommandReceiver> receiver_;
  std::thread loop_;
  std::atomic<bool> loop_done_{false};
  std::mutex loop_mutex_;
  std::vector<std::string> delivered_;
  std::optional<std::string> delivery_error_;
};

}  // namespace tova::lan_sync::worker_fixture
