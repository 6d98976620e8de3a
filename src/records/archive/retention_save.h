// Saving one changed retention setting together with its effect: the records the new setting
// sends to the archive and the new settings.json land together, or neither does.
#pragma once

#include <functional>
#include <string>

#include "core/result.h"
#include "settings/settings.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace tova {

// Archives by the change's policy inside one write transaction, checks the confirmed preview,
// validates the whole candidate record, writes settings.json and then commits. When the commit
// fails the previous settings are written back; when even that fails they are pinned (so the
// program keeps running on them) and every later retention save is refused until an ordinary
// settings save succeeds. Errors are the texts the UI receives.
Result<RetentionOutcome, std::string> save_retention_change(const StorageState& state, const RetentionChange& change,
                                                            const RetentionExpectation& expected);

// Test seams for the two failures no real store produces on demand: the commit after
// settings.json was written, and the write-back of the previous settings. Empty functions restore
// the real steps.
struct RetentionSaveSeams {
  std::function<Result<Unit, StorageError>(const db::Connection&)> commit;
  std::function<Status<>(const AppSettings&)> restore_write;
};
void set_retention_save_seams(RetentionSaveSeams seams);

}  // namespace tova
