// A session's start names this device in the store's ledger of synced records (making the ledger
// the first time a store takes part in LAN sync): its device id, which stamps its edits, and its
// peer id in the room, under which the records it makes travel.
#pragma once

#include <memory>

#include "core/result.h"

namespace tova {
struct LanSyncState;
class StorageState;
}  // namespace tova

namespace tova::lan_sync {

struct SyncStorageSession;

// Without a running runtime's identity (a session built bare) the ledger is left as it is. Records
// made here join the ledger by themselves unless this device sends marked records only.
Status<> activate_sync_ledger(LanSyncState& lan, const StorageState& storage, const SyncStorageSession& session);

}  // namespace tova::lan_sync
