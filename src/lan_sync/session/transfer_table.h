// The session's table of its own outgoing transfers: what the member worker, the host loop and the
// device-transfer jobs note of each transfer while it moves through its phases, and the form of the
// request id every entry is kept under.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/poison.h"
#include "core/result.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/response.h"

namespace tova::lan_sync {

struct TransferControl;

// One outgoing transfer of this device, by request id.
struct TransferEntry {
  std::string phase;
  bool prepared_by_worker = false;  // false when the host loop prepared it
  std::optional<std::string> file_path;  // fixed by the first preparation of a file transfer
  std::optional<SyncChange> prepared_change;  // a file transfer's change, reused by a repeat
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint64_t uploaded_bytes = 0;  // kept by the member worker while it uploads
  std::vector<FileReceipt> receipts;  // one per target, in the request's order
  // Kept by the device-transfer job and its control.
  std::uint64_t prepared_bytes = 0;  // copied into the spool so far
  bool upload_required = false;      // a member uploads the file to the host first
  bool paused = false;               // as the hub last answered
  std::optional<std::string> error;  // the last failure of a job or of the delivery
  std::vector<std::string> targets;  // of the first started attempt
  std::optional<std::string> fingerprint;  // the source of the first started attempt
  std::shared_ptr<TransferControl> control;
  std::uint64_t attempt = 0;  // raised (saturating) each time a job starts on the entry
  bool running = false;       // a job works on the entry
};

// The session's table of its own outgoing transfers.
struct TransferTable {
  explicit TransferTable(MonoInstant created_at = clock().monotonic()) : created(created_at) {}
  PoisonMutex mutex;
  std::map<std::string, TransferEntry> entries;
  MonoInstant created;
};

// A transfer's request id: 1 to 64 characters, each an ASCII letter, digit or "-"; else
// "SYNC_INVALID_DATA".
Status<> check_transfer_request_id(std::string_view request_id);

}  // namespace tova::lan_sync
