// The device-transfer commands of the UI: send one stored record or one local file to chosen
// devices of the running group, follow an outgoing file transfer, and describe files before they
// are offered. The transfer itself belongs to the file-transfer layer (device_transfer_jobs.h); these
// commands decode the arguments, run the checks every send needs first, and hand over.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_registry.h"
#include "core/json_record.h"
#include "core/result.h"
#include "lan_sync/files/device_transfer_jobs.h"
#include "lan_sync/local/transfer_records.h"
#include "lan_sync/session/transfer_table.h"

namespace tova {
struct LanSyncState;
class StorageState;
}  // namespace tova

namespace tova::lan_sync {

// At most this many ids or paths per describe call.
inline constexpr std::size_t kMaxDescribedFiles = 10000;

// The checks of a send, in order: request id; the running session whose local peer id this is
// (running_session_state_for_peer: "SYNC_STATE_UNAVAILABLE", "SYNC_NOT_RUNNING",
// "SYNC_SESSION_EXPIRED"); targets not empty and without the local peer id
// ("SYNC_TRANSFER_INVALID_TARGET"); then the file-transfer layer's job. The session slot is not
// held while the job runs.
Status<> run_device_transfer(const std::shared_ptr<LanSyncState>& lan, const std::string& local_peer_id,
                             const DeviceTransferItem& item, const std::vector<std::string>& targets,
                             const std::string& request_id,
                             const DeviceTransferJobs& jobs = lan_device_transfer_jobs());

// The session checks (not the request id), then the file-transfer layer's progress reader.
Result<std::optional<LanFileTransferProgress>> lan_file_transfer_progress(
    const std::shared_ptr<LanSyncState>& lan, const std::string& local_peer_id, const std::string& request_id,
    const DeviceTransferJobs& jobs = lan_device_transfer_jobs());

// One entry of a describe answer: the input unchanged, the name to show, and either the size or
// the reason the file cannot be sent.
struct LanFileDescription {
  std::string id;
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> error;
  bool operator==(const LanFileDescription&) const = default;
};
const json::Record<LanFileDescription>& describe(json::Tag<LanFileDescription>);
// A JSON array of the entries, every key present (absent size and error as null).
std::string serialize_lan_file_descriptions(const std::vector<LanFileDescription>& entries);

// Path references by id, under the storage read lock for the whole list (a poisoned lock fails
// the call with its text); each entry judged on its own.
Result<std::vector<LanFileDescription>> describe_path_reference_files(const StorageState& storage,
                                                                      const std::vector<std::string>& ids);
// Local files by path, each judged on its own.
std::vector<LanFileDescription> describe_local_paths(const std::vector<std::string>& paths);

// transfer_lan_record, transfer_lan_path, get_lan_file_transfer_progress, describe_lan_files,
// describe_lan_paths, with the job table's jobs or `jobs` (tests).
void register_lan_transfer_commands(CommandRegistry& registry);
void register_lan_transfer_commands(CommandRegistry& registry, std::shared_ptr<const DeviceTransferJobs> jobs);

}  // namespace tova::lan_sync
