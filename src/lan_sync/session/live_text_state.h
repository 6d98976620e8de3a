// A running session's live text as the layers below the data exchange see it: the slot the
// session shares with its live-text thread and the live-text commands, where the text goes to and
// comes from, and what that thread is given. The thread's body and the slot's reads and writes are
// the data exchange's (data/live/); the session steps start it (session_steps.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/poison.h"
#include "core/result.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "lan_sync/transport/connection.h"

namespace tova {
struct LanSyncState;
class StorageState;
}  // namespace tova

namespace tova::lan_sync {

struct LanSyncStatusHandle;
struct SharedHubRoom;

// The live text this device currently shows. JSON keys in this order: "version", "text",
// "sourcePeerId", "sourceName", "historySaved", "receivedAt".
struct LiveTextSnapshot {
  std::uint64_t version = 0;  // the hub's version of the text
  std::string text;
  std::string source_peer_id;
  std::string source_name;
  bool history_saved = false;    // the text is a paste item of this device's history
  std::int64_t received_at = 0;  // ms since the Unix epoch, when it was stored
  bool operator==(const LiveTextSnapshot&) const = default;
};

// Where live text goes to and comes from: the room when this device hosts, else the host.
struct LiveTextEndpoint {
  std::shared_ptr<SharedHubRoom> room;                  // set when this device hosts
  std::function<Result<Response>(const Request&)> send;  // set on a member: one request to the host
};

// One session's live-text state, shared by the session, its live-text thread and the commands.
// The slot's version only grows within the session.
struct LiveTextState {
  LiveTextState(SyncStopFlag stop_flag, LiveTextEndpoint link) : stop(std::move(stop_flag)), endpoint(std::move(link)) {}
  const SyncStopFlag stop;  // the session's stop flag; never null
  const LiveTextEndpoint endpoint;
  PoisonMutex slot_mutex;
  std::optional<LiveTextSnapshot> slot;

  bool stopped() const { return stop->load(); }
};

// The empty state a session starts with (a null stop flag gets a fresh one).
std::shared_ptr<LiveTextState> new_live_text_state(SyncStopFlag stop, LiveTextEndpoint endpoint);

// What the session hands its live-text thread.
struct LiveTextThreadContext {
  std::string local_peer_id;
  std::filesystem::path database_path;            // the database the session started with
  std::shared_ptr<LiveTextState> live;            // hub endpoint, stop flag, slot
  std::shared_ptr<std::atomic<bool>> exchange_request;  // raised when the hub's change cursor moved on
  std::shared_ptr<StorageState> storage;
  std::shared_ptr<LanSyncStatusHandle> status;
  std::shared_ptr<LanSyncState> lan;              // for ending the session (may be null)
  std::uint64_t session_number = 0;
};


}  // namespace tova::lan_sync
