// How a record is organised for sync (its group, tags, pins, note and collected flag), read as one
// comparable OrganizationState. Installed into the organisation hook slot of
// local/record_organization.h by install_lan_data_loaders().
#pragma once

#include <string_view>

#include "core/result.h"
#include "lan_sync/local/record_state.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova::lan_sync {

// The record's organisation: its legacy group object (unreadable: no group), its non-system tags
// by name key then id, its three pins, its note ("" when none) and whether it was collected from
// the clipboard (also $.lanSyncClipboardCollected). A record that does not exist gives the empty
// state. Database errors come back unchanged.
Result<OrganizationState, StorageError> read_record_organization(const db::Connection& conn, OrganizedRecordKind kind,
                                                                 std::string_view record_id);

// Fills the organisation slot of the record loaders with read_record_organization.
void install_record_organization_reader();

}  // namespace tova::lan_sync
