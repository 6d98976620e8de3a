// The one way a "batch_pending" mark is given up: it becomes "model_pending" with no token and the
// hash of the text, so the background scan finishes the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "privacy_management/state/state.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova::privacy::batch_release {

Metadata model_pending_from(Metadata state, std::string_view text);

using ReleasedRecords = std::vector<std::pair<RecordKind, std::string>>;

// Inside the caller's write transaction: every OCR record and paste item whose state is
// "batch_pending" (with a token beginning with `token_prefix`, when given) is released; the records
// released, in kind and key order.
Result<ReleasedRecords, StorageError> release_held_batch_pending(const db::Connection& conn,
                                                                 const std::optional<std::string>& token_prefix);

}  // namespace tova::privacy::batch_release
