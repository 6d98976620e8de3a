// Trimming a received change to what a scope takes of its record kind.
#pragma once

#include "lan_sync/model/change.h"
#include "lan_sync/model/scope.h"

namespace tova::lan_sync {

// Removes in place the parts of the change that the scope's switches exclude for its record kind
// and gives whether anything deliverable is left. With `allowed` false every part (content, text,
// image, file, annotation, favourite, organisation) is removed and the answer is false. A created
// change whose main part was removed is not deliverable. Key, kind, created, timestamp,
// collected and a transfer group are never touched.
bool apply_receive_rule_to_change(const SyncScope& scope, SyncChange& change, bool allowed);

// Whether the change carries the part that makes a record of its kind: "image" for image records
// and paste images, "text" for paste texts, "file" for path references.
bool sync_change_has_main_part(const SyncChange& change);

}  // namespace tova::lan_sync
