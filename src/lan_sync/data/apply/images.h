// Applying one received image record change to the local store: a new record created, or the
// change merged into the existing one part by part (content, favourite, image, annotation,
// organisation), each part taken only while the local part still equals the state remembered at
// the record's last exchange (the base). One write transaction per call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "lan_sync/data/receive/apply.h"
#include "lan_sync/data/receive/outcome.h"
#include "storage/errors.h"

namespace tova {
class Storage;
struct RetentionSettings;
}  // namespace tova

namespace tova::lan_sync {

struct SyncChange;
struct ImageRecordState;

// What the batch apply hands in, in the order it knows them.
struct ImageApplyContext {
  std::string local_id;                    // the id the record has or gets
  Storage* storage = nullptr;              // writer connection and data root
  const ImageRecordState* base = nullptr;  // the state at the last exchange; null: none
  const SyncChange* change = nullptr;
  // Files this apply published; the caller removes them when the apply fails.
  std::vector<std::filesystem::path>* created_files = nullptr;
  const RetentionSettings* retention = nullptr;
};

// An apply that wrote (or merely committed an unchanged merge).
struct AppliedImageRecord {
  // The record as read back inside the transaction, with the parts that kept a local change set
  // back to the base's, to be stored as the new base; null when it cannot be read.
  std::shared_ptr<const ImageRecordState> state;
  bool changed = false;        // created, or a stored part or the organisation changed
  bool image_changed = false;  // a new image file was stored
  bool created = false;        // the record did not exist before
  // The change's report for the batch (local id, kind "ocr", created, image as received content,
  // the retention pass's archived ids and further changes).
  ApplyOutcome outcome;
  // Nothing applied and the ledger decides about the key: no session entry is kept for it.
  bool forget = false;
  // The record the key stands for, when the ledger named another than the context's.
  std::optional<std::string> local_id;
};

// None: skipped (nothing written; the caller ignores the key for the session).
using ImageApplyResult = std::optional<AppliedImageRecord>;

// Locks the writer connection for the whole call. A failure rolls everything back; files already
// published stay listed in the context's created files.
Result<ImageApplyResult, StorageError> apply_received_image_record(const ImageApplyContext& context);

// The applier in the form the batch apply binds (data/receive/apply.h): the base and the new state
// as the image table's type-erased snapshots, an error as the store error's display text.
Result<ImageRecordApplyAnswer> apply_received_image_change(const std::string& local_id, Storage& storage,
                                                           const std::shared_ptr<const void>& base,
                                                           const SyncChange& change,
                                                           std::vector<std::filesystem::path>& created_files,
                                                           const RetentionSettings& retention);

// The local record id of an image table snapshot (an ImageRecordState); "" for none.
std::string image_state_local_id(const std::shared_ptr<const void>& state);

}  // namespace tova::lan_sync
