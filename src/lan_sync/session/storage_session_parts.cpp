#include "lan_sync/session/storage_session_parts.h"

#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/session/storage_session.h"
#include "storage/store.h"

namespace tova::lan_sync {

Result<std::shared_ptr<SyncStorageSession>> BareStorageSessionParts::install_tracking(const StorageState& storage,
                                                                                      const std::string& peer_id) const {
  auto guard = read_storage_state(storage);
  if (!guard) return err(std::move(guard).error());
  const Storage* store = guard->operator->();
  if (!store || !store->database_path()) return err(std::string(kSyncStorageUnavailable));
  if (peer_id.empty() || peer_id.size() > 128 || peer_id.find(':') != std::string::npos) {
    return err(std::string("同步设备标识无效"));
  }
  auto session = std::make_shared<SyncStorageSession>();
  session->local_peer_id = peer_id;
  session->database_path = *store->database_path();
  session->tables = new_tables();
  return session;
}

Status<> BareStorageSessionParts::reinstall_tracking(SyncStorageSession& session, Storage&) const {
  session.tables = new_tables();
  session.selection = SelectionState{};
  session.closed = false;
  return ok_status();
}

Result<OutgoingCollection, StorageError> BareStorageSessionParts::collect_outgoing(
    SelectionState& working, const SyncScope& rule, std::set<std::string> pending_images, const SyncStorageSession&,
    const Storage&, const db::Connection& conn) const {
  TOVA_CHECK(clear_mark_intents(working, conn, rule.selection));
  OutgoingCollection nothing;
  nothing.pending_images = std::move(pending_images);
  return nothing;
}

Result<Unit, StorageError> BareStorageSessionParts::clear_mark_intents(SelectionState& state, const db::Connection&,
                                                                       const SelectionRule& rule) const {
  if (state.rule == rule) return Unit{};
  state.table.clear();
  state.report.reset();
  state.rule = rule;
  return Unit{};
}

std::shared_ptr<SessionTables> BareStorageSessionParts::new_tables() const { return nullptr; }

std::shared_ptr<SessionFileTable> BareStorageSessionParts::file_table(const std::shared_ptr<SessionTables>&) const {
  return nullptr;
}

std::shared_ptr<const StorageSessionParts> bare_storage_session_parts() {
  static const auto parts = std::make_shared<const BareStorageSessionParts>();
  return parts;
}

const StorageSessionParts& session_storage_parts(const SyncStorageSession& session) {
  return session.parts ? *session.parts : *bare_storage_session_parts();
}

}  // namespace tova::lan_sync
