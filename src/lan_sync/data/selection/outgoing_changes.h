// The outgoing side of one exchange: which of this device's image records, paste items and path
// references go to the group, decided once per exchange inside the exchange's write transaction
// from the session's change tables, mark intents and remembered states. Everything it writes to
// the TEMP tables commits or rolls back with the exchange.
#pragma once

#include <set>
#include <string>
#include <vector>

// The pass results and the hub's collection types.
#include "lan_sync/data/selection/paste_path_changes.h"

namespace tova::lan_sync {

struct ImageRecordState;
class StorageSessionParts;

// What one exchange reads besides the connection. The session tables map wire keys to the
// state last exchanged (a null state: ignored for the rest of the session); their key_map is the
// index from local id to wire key and `skipped` the withheld set.
struct OutgoingContext {
  SelectionState& selection;
  const SyncScope& scope;
  const std::string& device_id;  // prefix of this device's wire keys (no ':')
  const SessionKindTables& images;
  const SessionKindTables& pastes;
  const SessionKindTables& paths;
  const std::set<std::string>& carry_over;  // image records still waiting for their image file
  const Storage& storage;
  const StorageSessionParts& parts;  // the session's, whose rule-change clean-up runs first
};

struct OutgoingChanges {
  std::vector<CollectedRecord> image_entries;  // ascending by record_pk
  std::vector<OutgoingDeletion> deleted_images;  // had a wire key, no longer exist
  std::vector<std::string> withheld_image_ids;
  OutgoingPastePart pastes;
  OutgoingPathPart paths;
  std::set<std::string> carry_over;  // the new carry-over set
  std::vector<SyncChange> image_deletion_changes;
};

namespace selection {

// The whole selection of one exchange: the rule check, the group-mark expansion, the image pass,
// the paste and path passes; then the change tables, the annotation table and the mark intents
// are emptied. Any error ends it (the caller rolls back, so the tables keep their rows).
Result<OutgoingChanges, StorageError> collect_outgoing_changes(const OutgoingContext& context,
                                                               const db::Connection& conn);

}  // namespace selection

// Under a marked-only rule: turns "group:" marks of records still in that group into the set of
// group-selected records (with wholeGroups, every live member of the group gets a
// "group-expanded:" intent), reports them in the state's selection report when there are any,
// and seeds the three change tables with every marked record.
Result<Unit, StorageError> expand_group_marks(SelectionState& state, const SyncScope& scope,
                                              const db::Connection& conn);

// The record rows compare equal (everything but the content: key, id, row version, favourite,
// image file facts, annotation facts, organisation).
bool same_image_record_state(const ImageRecordState& current, const ImageRecordState& base);

// The hub's form of the result: deleted records with a wire key come as entries with a null
// state (their session entries become ignored), carrying their deletion change when there is one.
OutgoingCollection to_outgoing_collection(OutgoingChanges changes);

// The application's collection of outgoing changes (StorageSessionParts::collect_outgoing): the
// collection above in the hub's form, its changes stamped in the ledger.
Result<OutgoingCollection, StorageError> collect_selected_outgoing_changes(SelectionState& working,
                                                                           const SyncScope& scope,
                                                                           std::set<std::string> pending_images,
                                                                           const SyncStorageSession& session,
                                                                           const Storage& storage,
                                                                           const db::Connection& conn);

}  // namespace tova::lan_sync
