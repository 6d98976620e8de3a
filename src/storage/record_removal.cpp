#include "storage/record_removal.h"

#include <mutex>
#include <utility>

namespace tova {

namespace {

std::mutex g_removal_mutex;
RecordRemovalStep g_removal;  // guarded by g_removal_mutex

}  // namespace

void set_record_removal_step(RecordRemovalStep step) {
  std::lock_guard lock(g_removal_mutex);
  g_removal = std::move(step);
}

Result<Unit, StorageError> before_record_removed(const db::Connection& conn, const Storage& storage, RecordKind kind,
                                                 std::string_view record_id) {
  RecordRemovalStep step;
  {
    std::lock_guard lock(g_removal_mutex);
    step = g_removal;
  }
  if (!step) return Unit{};
  return step(conn, storage, kind, record_id);
}

}  // namespace tova
