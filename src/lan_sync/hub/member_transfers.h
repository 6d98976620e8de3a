// The sending device's side of a record transfer: the request becomes one change (a plain file,
// or a stored record with its file and group), the session's transfer table follows the transfer
// through its phases, and the sender can ask for the receipts or whether the transfer was
// cancelled. The host's side is the hub's routed transfers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "lan_sync/local/transfer_records.h"
#include "lan_sync/session/session_command.h"
#include "lan_sync/session/transfer_change_sources.h"
#include "lan_sync/session/transfer_table.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/files.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "lan_sync/transport/connection.h"
#include "storage/errors.h"
#include "core/poison.h"

namespace tova {
class Storage;
namespace db {
class Connection;
}
}  // namespace tova

namespace tova::lan_sync {

struct LanSession;
struct SharedHubRoom;
struct SyncStorageSession;

// The phase the member worker sets while it uploads a transfer's file.
inline constexpr std::string_view kTransferPhaseSending = "sending";
// Between two asks of the host whether a transfer was cancelled.
inline constexpr std::chrono::milliseconds kTransferCancelProbeInterval{250};
// The upload name of the host's own prepared files.
inline constexpr std::string_view kLocalUploadName = "local";

// The transfer key of one of this device's transfers: peer id, ":transfer-", request id.
std::string transfer_key(std::string_view local_peer_id, std::string_view request_id);

// Turns a transfer request into its change, with the store read-locked by the caller and the
// session checked to belong to it. A file transfer is prepared once: a repeat returns the stored
// change; another path gives "SYNC_TRANSFER_CHANGED". "SYNC_NOT_RUNNING" once the storage session
// is closed; "SYNC_INVALID_DATA" for a bad request id or record id; "SYNC_TRANSFER_RECORD_MISSING"
// for a record that is gone.
Result<SyncChange> prepare_transfer_change(const TransferChangeSources& sources, SyncStorageSession& session,
                                           Storage& storage, const TransferRequest& request, TransferTable& table,
                                           bool prepared_by_worker);

// After the host accepted the transfer: a change with a file moves its entry to "receiving" with
// one empty receipt per target, unless the entry was cancelled. A change without a file, or a
// poisoned table, changes nothing.
void mark_transfer_receiving(TransferTable& table, const TransferRequest& request, const SyncChange& change);

// Where a status query goes: the room itself on the host, the host over the network on a member.
struct HostTransferSide {
  SharedHubRoom* room = nullptr;
};
struct MemberTransferSide {
  // Sends one request to the host (send_sync_request with the session's address and group key).
  std::function<Result<Response>(const Request&)> send;
};
using TransferStatusSide = std::variant<HostTransferSide, MemberTransferSide>;

// The file status of one of this device's transfers: the hub's on the host, a `file_status`
// request on a member ("SYNC_INVALID_RESPONSE" for an answer without a file reply).
Result<FileReply> fetch_transfer_status(const TransferStatusSide& side, const std::string& local_peer_id,
                                        const std::string& key);

// What the cancellation probe of one moving transfer file keeps.
struct TransferCancelProbe {
  SyncStopFlag stop;
  std::string peer_id;
  std::string key;
  // Sends a `file_state` request for the key (the file-transfer layer's send_file_request).
  std::function<Result<FileReply>(const Request&)> send_file_request;
  std::optional<MonoInstant> last_probe;
};

// "SYNC_STOPPED" while the session stops; asks the host at most every 250 ms and gives
// "SYNC_TRANSFER_CANCELLED" once it says the transfer was cancelled. A pause does not stop it.
Status<> probe_transfer_cancelled(TransferCancelProbe& probe);

}  // namespace tova::lan_sync
