// Files dropped onto the LAN panel: the UI streams each one into a private file of its own inside
// a "drops" LAN temporary directory, and the finished file is then sent like any local path. This
// is the table those files live in, the discard of one, and the clearing that session starts and
// stops run. Every operation holds the one lock of `DropFileState` across its disk work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/fs_util.h"
#include "core/result.h"
#include "lan_sync/files/temp_dirs.h"
#include "core/poison.h"

namespace tova::lan_sync {

inline constexpr std::size_t kMaxDropNameBytes = 240;
inline constexpr std::uint64_t kMaxDropFileBytes = 8ull << 30;
inline constexpr std::size_t kMaxPendingDrops = 16;
inline constexpr std::uint64_t kMaxDropSpoolBytes = 16ull << 30;
inline constexpr std::size_t kMaxDropChunkBytes = 524288;

// One dropped file, from its begin until it is discarded.
struct PendingDrop {
  std::string peer_id;              // the local peer id of the session it began in: its owner
  std::filesystem::path directory;  // its own folder: the drops directory joined with its id
  std::filesystem::path path;       // `directory` joined with the declared name, unchanged
  std::uint64_t size = 0;           // declared at begin
  std::uint64_t written = 0;        // the next chunk must start here
  UniqueFd file;                    // write-only while open; -1 once finished (or after a failed discard)
  bool finished = false;
};

// Invariant: `reserved_bytes` is the sum of the sizes in `pending`; `temp_dir` holds its marker and
// one folder per entry of `pending`.
struct DropTable {
  std::optional<LanTempDir> temp_dir;  // created by the first begin that needs it
  std::unordered_map<std::string, PendingDrop> pending;  // by drop id (32 lower-case hex digits)
  std::uint64_t reserved_bytes = 0;
};

// The managed state of the files dropped onto the LAN panel and not yet discarded: one table behind
// one lock, shared with the session's clean-up. Built empty.
struct DropFileState {
  DropFileState();
  ~DropFileState();
  std::shared_ptr<PoisonMutex> mutex;
  std::shared_ptr<DropTable> table;
};

// The one instance the process manages; the session hooks clear this one.
std::shared_ptr<DropFileState> process_drop_file_state();

// The table under its lock; a lock left broken by an unwound holder gives "SYNC_STATE_UNAVAILABLE".
Result<PoisonGuard<DropTable>> lock_drop_table(DropFileState& drops);
// The table under its lock even when broken (the clearing never refuses).
PoisonGuard<DropTable> lock_drop_table_anyway(DropFileState& drops);

// Takes the entry out, closes its file and removes its folder with everything inside (links are
// removed, never followed; a folder already gone is fine), then gives its size back. When the
// folder cannot be removed the entry returns without its file and with `finished` cleared, and
// the answer is "SYNC_FILE_WRITE_FAILED". An id not in the table is a success.
Status<> discard_dropped_file(DropTable& table, const std::string& id);

// With no drop left, removes the drops directory and forgets it; a failed removal keeps it for
// the next discard (or the launch sweep).
void release_idle_drop_temp_dir(DropTable& table);

// Discards every drop, ignoring failures, then releases the idle directory. Runs even on a broken
// lock.
void clear_pending_dropped_files(DropFileState& drops);

// The drops' part of the clean-up after a session that its own threads ended: discards the drops
// begun under `local_peer_id` (failures ignored; the others stay), then releases the idle directory.
void finish_stopped_session(DropFileState& drops, const std::string& local_peer_id);

}  // namespace tova::lan_sync
