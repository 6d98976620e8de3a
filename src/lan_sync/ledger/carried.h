// Which parts of a record a change carries, and the change stamped with the ledger's stamps of
// those parts before it leaves this device.
#pragma once

#include <array>

#include "lan_sync/ledger/ledger.h"
#include "lan_sync/model/change.h"

namespace tova::lan_sync {

using CarriedParts = std::array<bool, kSyncPartCount>;

// Content is the record's own value (an image record's recognised text, a snippet's text, image or
// time, a path reference's file); the organisation's note, tags, group and pins count apart.
CarriedParts carried_parts(const SyncChange& change);
inline bool carries(const CarriedParts& parts, SyncPart part) { return parts[static_cast<std::size_t>(part)]; }

// Sets the change's stamps to the row's stamps of the parts it carries (possibly none of them).
void stamp_change(SyncChange& change, const LedgerRow& row);

}  // namespace tova::lan_sync
