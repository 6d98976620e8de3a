// The UI's four dropped-file commands: begin_lan_dropped_file, append_lan_dropped_file (raw body,
// headers "x-drop-id", "x-drop-peer", "x-drop-offset"), finish_lan_dropped_file and
// discard_lan_dropped_file. Begin, append and finish check the running session before and after
// their table work, never under the table's lock, and throw the drop away when the session no
// longer matches afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tova {
class CommandRegistry;
struct LanSyncState;
}  // namespace tova

namespace tova::lan_sync {

struct DropFileState;

// "SYNC_NOT_RUNNING" unless the status is "connected" or "hosting"; "SYNC_SESSION_EXPIRED" unless
// its local peer id is exactly `peer_id`.
Status<> check_lan_drop_session(const LanSyncState& lan, const std::string& peer_id);

// The session check the flows below run before and after their table work (the commands pass
// check_lan_drop_session on the managed state).
using DropSessionCheck = std::function<Status<>(const std::string& peer_id)>;

// The raw body of an append as the call carried it: the bytes, or the reader's refusal.
using DropChunkBody = Result<std::vector<std::uint8_t>>;

// The commands' bodies. An exception of the table work answers "SYNC_TASK_FAILED".
// Begin: the new drop's id.
Result<std::string> run_begin_dropped_file(DropFileState& drops, const DropSessionCheck& check,
                                           const std::string& peer_id, const std::string& name, std::uint64_t size);
// Append: headers first ("SYNC_FILE_INVALID" for a bad id or peer header touches nothing), then
// the session, the offset header and the body (each refusal discards the drop), then the chunk.
Status<> run_append_dropped_file(DropFileState& drops, const DropSessionCheck& check,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const DropChunkBody& body);
// Finish: the file's absolute path.
Result<std::string> run_finish_dropped_file(DropFileState& drops, const DropSessionCheck& check,
                                            const std::string& peer_id, const std::string& id);
// Discard: no session check, so a drop can go after its session has.
Status<> run_discard_dropped_file(DropFileState& drops, const std::string& peer_id, const std::string& id);

// Binds the four commands.
void register_lan_drop_commands(CommandRegistry& registry);

}  // namespace tova::lan_sync
