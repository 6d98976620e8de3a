// What a batch run leaves behind when it ends before its records were checked: their
// "batch_pending" marks become "model_pending", which the background scan finishes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "storage/errors.h"

namespace tova {
class StorageState;
}

namespace tova::privacy {

// At start-up, before the first scan pass: every "batch_pending" state (an earlier process's run)
// becomes "model_pending" (token null, content_hash the text hash), in one transaction. The error
// is a text (the storage lock's or a StorageError's display).
Result<std::uint64_t> release_stale_batch_pending(const StorageState& storage);

}  // namespace tova::privacy
