#include "lan_sync/data/receive/applier_binding.h"

#include <string>

#include "lan_sync/codes.h"
#include "lan_sync/data/apply/images.h"
#include "lan_sync/data/apply/paste.h"
#include "lan_sync/data/apply/path_refs.h"
#include "lan_sync/local/change_validation.h"
#include "lan_sync/data/receive/apply.h"
#include "lan_sync/files/session_tables.h"
#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync {

ReceivedChangeAppliers application_received_change_appliers() {
  ReceivedChangeAppliers appliers;
  appliers.validate = [](const SyncChange& change) -> Status<> {
    if (auto valid = validate_sync_change(change); !valid) return err(valid.error().display());
    return ok_status();
  };
  appliers.image_state_id = image_state_local_id;
  appliers.image = apply_received_image_change;
  appliers.paste = [](SessionKindTables& pastes, Storage& storage, const SyncChange& change,
                      const RetentionSettings& retention) {
    return apply_received_paste_item(pastes, storage, change, retention, false);
  };
  appliers.path = [](SyncStorageSession& session, Storage& storage, const SyncChange& change,
                     const RetentionSettings& retention) -> Result<std::optional<ApplyOutcome>> {
    // The registry comes with the session's tables; a session without them cannot take files.
    if (!session.tables) return err(std::string(kSyncStateUnavailable));
    return apply_received_path_reference(session.paths, storage, *session.tables, change, retention);
  };
  return appliers;
}

}  // namespace tova::lan_sync
