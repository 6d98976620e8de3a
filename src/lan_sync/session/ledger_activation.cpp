#include "lan_sync/session/ledger_activation.h"

#include "lan_sync/lan_state.h"
#include "lan_sync/ledger/ledger.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"
#include "storage/store.h"

namespace tova::lan_sync {

Status<> activate_sync_ledger(LanSyncState& lan, const StorageState& storage, const SyncStorageSession& session) {
  if (!lan.runtime) return ok_status();
  const std::shared_ptr<DeviceTrustState> trust = current_trust_state(*lan.runtime);
  if (!trust) return ok_status();
  LedgerIdentity identity;
  identity.device_id = hex_encode_bytes(local_device_id(*trust));
  identity.peer_id = session.local_peer_id;
  identity.new_records = !(lan.status && lan_sync_status_snapshot(*lan.status).scope.selection.marked_only);
  TOVA_TRY(StorageWriteGuard guard, lock_session_storage(storage, session));
  auto activated = run_write_transaction(*guard, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_CHECK(ensure_sync_ledger(conn));
    TOVA_TRY(const std::optional<LedgerIdentity> stored, read_ledger_identity(conn));
    if (stored != identity) TOVA_CHECK(set_ledger_identity(conn, identity));
    return Unit{};
  });
  if (!activated) return err(activated.error().display());
  return ok_status();
}

}  // namespace tova::lan_sync
