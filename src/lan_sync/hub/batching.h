// Cutting the outgoing changes of one exchange into request-sized batches.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lan_sync/model/change.h"

namespace tova::lan_sync {

inline constexpr std::size_t kMaxChangesPerBatch = 200;
// 16 KiB below the 72 MiB message limit, for the rest of the request around the changes.
inline constexpr std::size_t kMaxExchangeBatchBytes = 75'481'088;

// A change that cannot be sent at all (it is larger than the hub accepts): the caller drops it
// alone, notes its key and code, and sends the rest.
struct RefusedChange {
  std::string key;
  std::string code;  // "SYNC_MESSAGE_TOO_LARGE"
};

struct ExchangeBatches {
  // Never empty: one empty batch when there is nothing to send, so an exchange still goes out;
  // otherwise no batch is empty. The changes keep their input order within and across batches.
  std::vector<std::vector<SyncChange>> batches;
  // In input order.
  std::vector<RefusedChange> refused;
};

// Batches of at most 200 changes whose JSON array (brackets, changes, commas) stays below
// kMaxExchangeBatchBytes. A change whose JSON encoding is longer than the hub's per-change limit
// (kMaxSyncChangeJsonBytes, change_checks.h) is refused alone instead of failing the whole call.
ExchangeBatches split_exchange_batches(std::vector<SyncChange> changes);

}  // namespace tova::lan_sync
