// What one collection of outgoing changes gives: each record read with the change to send, and the
// image, paste and path keys the session's bookkeeping updates after the commit. The exchange
// transaction makes it; the ledger stamps it.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lan_sync/local/path_reference.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/scope.h"

namespace tova::lan_sync {

// One record the collection read: its state as collected, its change key and key-map pair, and
// the change to send (none when nothing of it goes out).
struct CollectedRecord {
  std::shared_ptr<const void> state;  // the record loaders' snapshot
  std::string change_key;
  std::string map_key;
  std::string map_value;
  std::optional<SyncChange> change;
};
// A path reference also carries what its file is found by.
struct CollectedPathRecord {
  CollectedRecord record;
  SyncPathReference reference;
};

// What one collection gives, in the order the bookkeeping uses it.
struct OutgoingCollection {
  std::set<std::string> pending_images;      // replaces the session's set
  std::vector<std::string> skipped_images;   // added to the image skipped set
  std::vector<std::string> emptied_images;   // image keys whose record-map entries are emptied
  std::vector<CollectedRecord> images;
  std::vector<std::string> skipped_pastes;
  std::vector<CollectedRecord> pastes;
  std::vector<std::string> skipped_paths;
  std::vector<CollectedPathRecord> paths;
};

// Appends an image record's change to `out`: a created one that carries an annotation document
// goes as two changes, the record with the annotation cleared, then the annotation alone (under a
// marked-only rule with the selection mark, so the receiver keeps it); any other change as it is.
void split_first_image_change(std::vector<SyncChange>& out, SyncChange change, const SelectionRule& rule);

}  // namespace tova::lan_sync
