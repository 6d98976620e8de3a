#include "lan_sync/files/drops/drop_table.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "lan_sync/codes.h"

namespace tova::lan_sync {

DropFileState::DropFileState() : mutex(std::make_shared<PoisonMutex>()), table(std::make_shared<DropTable>()) {}

DropFileState::~DropFileState() = default;

std::shared_ptr<DropFileState> process_drop_file_state() {
  // Never destroyed: a clean-up thread may still reach it while the process exits.
  static auto* state = new std::shared_ptr<DropFileState>(std::make_shared<DropFileState>());
  return *state;
}

Result<PoisonGuard<DropTable>> lock_drop_table(DropFileState& drops) {
  drops.mutex->lock();
  PoisonGuard<DropTable> guard(*drops.mutex, *drops.table);
  if (drops.mutex->poisoned()) return err(std::string(kSyncStateUnavailable));
  return guard;
}

PoisonGuard<DropTable> lock_drop_table_anyway(DropFileState& drops) {
  drops.mutex->lock();
  return PoisonGuard<DropTable>(*drops.mutex, *drops.table);
}

Status<> discard_dropped_file(DropTable& table, const std::string& id) {
  auto found = table.pending.find(id);
  if (found == table.pending.end()) return ok_status();
  PendingDrop drop = std::move(found->second);
  table.pending.erase(found);
  drop.file = UniqueFd();
  const bool removed =
      remove_lan_temp_entry(drop.directory.parent_path(), drop.directory.filename().string());
  if (!removed) {
    // Kept so a later append, finish or clearing tries again; the file is closed, so it cannot be
    // written or finished any more.
    drop.finished = false;
    table.pending.emplace(id, std::move(drop));
    return err(std::string(kSyncFileWriteFailed));
  }
  table.reserved_bytes -= std::min(table.reserved_bytes, drop.size);
  return ok_status();
}

void release_idle_drop_temp_dir(DropTable& table) {
  if (!table.pending.empty() || !table.temp_dir) return;
  if (!remove_lan_temp_dir(*table.temp_dir)) return;
  table.temp_dir.reset();  // its destructor releases the handle
}

namespace {

// Discards the drops `select` picks, each failure leaving that drop in place, then releases the
// idle directory.
template <typename Select>
void discard_selected_drops(DropTable& table, Select select) {
  std::vector<std::string> ids;
  for (const auto& [id, drop] : table.pending)
    if (select(drop)) ids.push_back(id);
  for (const std::string& id : ids) (void)discard_dropped_file(table, id);
  release_idle_drop_temp_dir(table);
}

}  // namespace

void clear_pending_dropped_files(DropFileState& drops) {
  PoisonGuard<DropTable> table = lock_drop_table_anyway(drops);
  discard_selected_drops(*table, [](const PendingDrop&) { return true; });
}

void finish_stopped_session(DropFileState& drops, const std::string& local_peer_id) {
  PoisonGuard<DropTable> table = lock_drop_table_anyway(drops);
  discard_selected_drops(*table, [&](const PendingDrop& drop) { return drop.peer_id == local_peer_id; });
}

}  // namespace tova::lan_sync
