#include "lan_sync/hub/batching.h"

#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/hub/change_checks.h"

namespace tova::lan_sync {
namespace {
constexpr std::size_t kEmptyBatchBytes = 2;  // "[]"
}

ExchangeBatches split_exchange_batches(std::vector<SyncChange> changes) {
  ExchangeBatches out;
  std::vector<SyncChange> current;
  std::size_t current_bytes = kEmptyBatchBytes;
  for (auto& change : changes) {
    const std::size_t size = sync_change_json_size(change);
    // The hub refuses such a change whatever batch carries it; sending it would only get the whole
    // batch refused, so it is held back here and the rest goes on.
    if (size > kMaxSyncChangeJsonBytes) {
      out.refused.push_back({std::move(change.key), std::string(kSyncMessageTooLarge)});
      continue;
    }
    if (!current.empty() &&
        (current.size() >= kMaxChangesPerBatch || current_bytes + size >= kMaxExchangeBatchBytes)) {
      out.batches.push_back(std::move(current));
      current.clear();
      current_bytes = kEmptyBatchBytes;
    }
    current_bytes += size + (current.empty() ? 0 : 1);
    current.push_back(std::move(change));
  }
  if (!current.empty() || out.batches.empty()) out.batches.push_back(std::move(current));
  return out;
}

}  // namespace tova::lan_sync
