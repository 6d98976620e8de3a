// The outgoing passes over paste items and path references: per touched record whether it is
// offered, its change (or only its state to remember), and which records were deleted or are
// withheld for the session. Each pass consumes its change table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/local/path_reference.h"
#include "lan_sync/hub/exchange_transaction.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/scope.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::lan_sync {

struct SelectionState;
struct SessionKindTables;

// A record of a change table found missing, with its wire key when it had one (only those are
// acted on: their session entries become ignored).
struct OutgoingDeletion {
  std::string id;
  std::optional<std::string> wire_key;
  bool operator==(const OutgoingDeletion&) const = default;
};

// What a pass gives. Entries carry the record's state, its wire key, its local id -> wire key
// pair and its change or none.
struct OutgoingPastePart {
  std::vector<CollectedRecord> entries;  // ascending by item_pk
  std::vector<OutgoingDeletion> deleted;  // missing records that had a wire key and a state
  std::vector<std::string> withheld_ids;
  std::vector<SyncChange> deletion_changes;  // marked-only deselections of deleted records
};
struct OutgoingPathPart {
  std::vector<CollectedPathRecord> entries;  // ascending by path_ref_pk
  std::vector<OutgoingDeletion> deleted;     // every missing record
  std::vector<std::string> withheld_ids;
  std::vector<SyncChange> deletion_changes;
};

// The paste pass over temp.tovaline_lan_pastes (live-text items left out). A paste item whose
// kind differs from the one it was exchanged with is withheld for the rest of the session.
Result<OutgoingPastePart, StorageError> collect_outgoing_pastes(const SessionKindTables& pastes,
                                                                const db::Connection& conn, const Storage& storage,
                                                                const std::string& device_id, const SyncScope& scope,
                                                                SelectionState& selection);

// The path pass over temp.tovaline_lan_paths.
Result<OutgoingPathPart, StorageError> collect_outgoing_paths(const SessionKindTables& paths,
                                                              const db::Connection& conn,
                                                              const std::string& device_id, const SyncScope& scope,
                                                              SelectionState& selection);

// "SELECT kind FROM paste_items WHERE id = ?1"; none without a row.
Result<std::optional<std::string>, StorageError> load_paste_kind(const db::Connection& conn, std::string_view id);

// A path reference's change: created (with its created_at_ms) when there is no remembered
// state, the collected flag, the favourite and organisation given; no content, text, image,
// file, annotation or group.
SyncChange build_path_sync_change(const SyncPathReference& state, std::string_view wire_key,
                                  const SyncPathReference* base, std::optional<bool> favorite,
                                  std::optional<SyncOrganization> organization);

}  // namespace tova::lan_sync
