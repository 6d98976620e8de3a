// What applying one received change did, as the appliers of each record kind report it and the
// post-receive step collects it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/model/change.h"

namespace tova {
struct RetentionArchiveResult;
}

namespace tova::lan_sync {

// A received change refused for its own data (its check text, a re-kinded key, a refused file):
// it was rolled back with its files and skipped alone; the batch went on.
struct RefusedReceivedChange {
  std::string key;
  std::string text;  // as shown to the user, e.g. "数据格式错误：…"
  bool operator==(const RefusedReceivedChange&) const = default;
};

// The outcome of one applied change that changed something. The batch apply also answers with an
// outcome for a change it refused for its own data: then only `refused` is set.
struct ApplyOutcome {
  // The local record the change was applied to ("lan-…" for a record it created).
  std::string local_id;
  // The kind the record is stored as (a transferred image file may become an image record).
  SyncRecordKind record_kind = SyncRecordKind::Ocr;
  // The record did not exist before the apply.
  bool created = false;
  // The apply stored a new file or content for the record (a new image, new paste content, the
  // file of a new path reference); only then can its file go to the clipboard.
  bool content_received = false;
  // Ids of the records the retention pass archived while the change was applied.
  std::vector<std::string> archived_ids;
  // The two auxiliary change counts: paste items and path references the retention pass archived
  // (non-zero: the paste and path lists changed beside the record).
  std::uint64_t archived_pastes = 0;
  std::uint64_t archived_paths = 0;
  // Organisation rows (groups, tags, pins) the apply changed beside the record.
  std::uint64_t organization_changes = 0;
  // Set only by the batch apply for a change refused for its own data.
  std::optional<RefusedReceivedChange> refused;

  bool auxiliary_changed() const { return archived_pastes != 0 || archived_paths != 0 || organization_changes != 0; }
  bool operator==(const ApplyOutcome&) const = default;
};

// Adds a retention pass's result to the outcome: its archived ids (image records, paste items,
// path references) to `archived_ids`, and its paste and path counts to the two auxiliary counts.
void add_retention_result(ApplyOutcome& outcome, const RetentionArchiveResult& result);

}  // namespace tova::lan_sync
