// Applying a received path reference: the first change of a key takes the received file out of
// the session's receive registry (storing it among the managed assets first when it still waits
// in the LAN temporary folder) and creates a path reference pointing at that copy, or an image
// record for a device-transferred image file without a transfer group; later changes apply the
// favourite, the clipboard marker and the organisation, never the file. One write transaction
// per call; the received file is settled in the registry only after the commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "lan_sync/data/receive/outcome.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {
class Storage;
struct RetentionSettings;
}  // namespace tova

namespace tova::lan_sync {

struct SessionKindTables;
struct SyncChange;
struct ReceiveRegistry;
struct IncomingFile;

// Applies one received `path_file` change to the store and, after the commit, to the session's
// path table (`paths`: wire key -> the reference as last exchanged, null for a key ignored for
// the session, no entry while no state is known; local id -> wire key).
// Gives the outcome when a record was created or changed (kind `ocr` when an image record was
// made), nothing otherwise, or the error text (a LAN code bare, other store errors as their
// display text). A failure before the commit abandons the fetched file. A failure to settle it
// after the commit still answers the outcome (the record is committed), with one line on
// standard error; its ledger is left to the launch recovery.
Result<std::optional<ApplyOutcome>> apply_received_path_reference(SessionKindTables& paths, Storage& storage,
                                                                  ReceiveRegistry& registry, const SyncChange& change,
                                                                  const RetentionSettings& retention);

// After the commit: finishes an incoming file once the database references its managed path
// (its temporary file removed, its record deleted) on a receive connection of its own; a file
// not referenced is "SYNC_FILE_NOT_READY". An incoming file already finished is left alone.
Status<> settle_received_file(IncomingFile& file);

// "SELECT COALESCE(MAX(sort_key), 0) + 1 FROM ocr_records": the sort key of a new image record.
Result<std::int64_t, StorageError> following_ocr_sort_key(const db::Connection& conn);

}  // namespace tova::lan_sync
