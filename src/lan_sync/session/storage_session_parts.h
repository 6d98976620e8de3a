// What a storage session takes from the layers above the hub: the data exchange's change tracking
// on the store's writer connection, the collection of the outgoing changes from it and the
// clean-up when the sending rule changes (data/tracking/, data/selection/), and the file transfer's
// tables with the file table the room and the member worker share (files/session_tables.h). The
// LAN state's session steps give them (the application's are application_storage_session_parts)
// and each storage session keeps those it was opened with (SyncStorageSession::parts); a test of
// a lower layer runs on the bare parts, a session without tracking and without tables, or gives
// its own.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "core/result.h"
#include "lan_sync/local/outgoing_collection.h"
#include "storage/errors.h"

namespace tova {
class Storage;
class StorageState;
namespace db {
class Connection;
}
}  // namespace tova

namespace tova::lan_sync {

struct SelectionRule;
struct SelectionState;
struct SessionFileTable;
struct SessionTables;
struct SyncStorageSession;

class StorageSessionParts {
 public:
  virtual ~StorageSessionParts() = default;
  // A fresh storage session for `peer_id` with its tracking installed (the store's read half is
  // taken by the call), or an error text.
  virtual Result<std::shared_ptr<SyncStorageSession>> install_tracking(const StorageState& storage,
                                                                        const std::string& peer_id) const = 0;
  // Rebuilds the tracking of a reused session on the same database and puts its saved group keys
  // back (the caller holds the store's read half), or an error text.
  virtual Status<> reinstall_tracking(SyncStorageSession& session, Storage& storage) const = 0;
  // The collection of outgoing changes, inside the caller's write transaction on `conn`: the rule
  // compared with the working selection state first (clear_mark_intents), the tracking tables read
  // and emptied and the working state's report set. `storage` is the store whose writer `conn` is
  // (its data directory locates the files the changes carry).
  virtual Result<OutgoingCollection, StorageError> collect_outgoing(SelectionState& working, const SyncScope& rule,
                                                                    std::set<std::string> pending_images,
                                                                    const SyncStorageSession& session,
                                                                    const Storage& storage,
                                                                    const db::Connection& conn) const = 0;
  // When `rule` differs from the state's (any flag or either list): the mark intents deleted, the
  // per-rule table emptied, the report made absent and the rule stored; else nothing. Inside the
  // caller's transaction on `conn`.
  virtual Result<Unit, StorageError> clear_mark_intents(SelectionState& state, const db::Connection& conn,
                                                        const SelectionRule& rule) const = 0;
  // Fresh, empty tables for a session.
  virtual std::shared_ptr<SessionTables> new_tables() const = 0;
  // The tables' file table, which keeps them alive; null for null tables.
  virtual std::shared_ptr<SessionFileTable> file_table(const std::shared_ptr<SessionTables>& tables) const = 0;
};

// A session without the data exchange and the file transfer: a fresh session without tracking
// (the store must have a database file on disk, "SYNC_STORAGE_UNAVAILABLE"; the peer id must be
// 1 to 128 bytes without ':', "同步设备标识无效"); a reinstall starts the selection state over
// and clears the closed flag; a collection only checks the rule and yields nothing; a rule change
// only replaces the state's rule (there are no mark intents to delete); no tables, so no file
// table.
class BareStorageSessionParts : public StorageSessionParts {
 public:
  Result<std::shared_ptr<SyncStorageSession>> install_tracking(const StorageState& storage,
                                                                const std::string& peer_id) const override;
  Status<> reinstall_tracking(SyncStorageSession& session, Storage& storage) const override;
  Result<OutgoingCollection, StorageError> collect_outgoing(SelectionState& working, const SyncScope& rule,
                                                            std::set<std::string> pending_images,
                                                            const SyncStorageSession& session, const Storage& storage,
                                                            const db::Connection& conn) const override;
  Result<Unit, StorageError> clear_mark_intents(SelectionState& state, const db::Connection& conn,
                                                const SelectionRule& rule) const override;
  std::shared_ptr<SessionTables> new_tables() const override;
  std::shared_ptr<SessionFileTable> file_table(const std::shared_ptr<SessionTables>& tables) const override;
};

// One shared instance of the bare parts.
std::shared_ptr<const StorageSessionParts> bare_storage_session_parts();

// The parts `session` was opened with, the bare ones when it has none.
const StorageSessionParts& session_storage_parts(const SyncStorageSession& session);

}  // namespace tova::lan_sync
