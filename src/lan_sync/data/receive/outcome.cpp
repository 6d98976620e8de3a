#include "lan_sync/data/receive/outcome.h"

#include "storage/retention.h"

namespace tova::lan_sync {

void add_retention_result(ApplyOutcome& outcome, const RetentionArchiveResult& result) {
  for (const auto* ids : {&result.ocr_ids, &result.paste_ids, &result.path_ref_ids})
    outcome.archived_ids.insert(outcome.archived_ids.end(), ids->begin(), ids->end());
  outcome.archived_pastes += result.paste_archived;
  outcome.archived_paths += result.path_ref_archived;
}

}  // namespace tova::lan_sync
