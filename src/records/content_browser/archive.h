// Moving a selection of records of any kind into the archive or back out of it, in one write
// transaction that leaves an undo receipt for two minutes, and the undo that consumes it. A
// restored record becomes new again (fresh activity time and restore order, so it shows on top),
// after which the retention limits of its kind are applied to the other records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/content_browser/snapshot.h"
#include "records/content_groups/record_ref.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace tova {

// How long an undo receipt stays usable after its call.
inline constexpr std::int64_t kContentArchiveUndoLifetimeMs = 120'000;
// The most references one call may name.
inline constexpr std::size_t kMaxContentArchiveReferences = 1000;

// A kind whose count limit is still exceeded after a restore. Written {"kind","count","limit"}.
struct DeferredLimit {
  RecordKind kind = RecordKind::Ocr;
  std::uint64_t count = 0;  // active units of the kind, pinned ones included
  std::uint32_t limit = 0;
};
const json::Record<DeferredLimit>& describe(json::Tag<DeferredLimit>);

// Written {"changed","autoArchived","deferred","undoToken"}; undoToken null without a receipt.
struct ContentArchiveResult {
  std::vector<RecordRef> changed;        // in request order, records already as asked left out
  std::vector<RecordRef> auto_archived;  // by the retention pass after a restore: ocr, paste, path_ref
  std::vector<DeferredLimit> deferred;
  std::optional<std::string> undo_token;
};
const json::Record<ContentArchiveResult>& describe(json::Tag<ContentArchiveResult>);

// Archives (`archived`) or restores `references` under the calling thread's AI write context. The
// caller holds the storage read guard and has read `settings`. Refuses an empty selection, more
// than 1000 references or a repeated one with "content_selection_invalid" before any transaction.
Result<ContentArchiveResult, StorageError> set_content_archive(Storage& storage, const RetentionSettings& settings,
                                                               const std::vector<RecordRef>& references,
                                                               bool archived);

// Puts every record of the receipt `token` back as it was before its move, when none has changed
// since, and consumes the receipt; under the calling thread's AI write context. A failure changes
// nothing, the receipt included.
Result<Unit, StorageError> undo_content_archive(Storage& storage, std::string_view token);

}  // namespace tova
