#include "clipboard_collection/saving/keeping.h"

#include "commands/local_change.h"
#include "storage/store.h"

namespace tova {

Result<std::vector<std::string>, StorageError> promote_collected_records_tx(Storage& storage,
                                                                            const CollectedRecords& records) {
  const RecordKind kind = collected_record_kind_to_record_kind(records.kind);
  return run_write_transaction(storage, [&](db::Connection& conn) {
    return promote_collected_record(conn, kind, records.ids);
  });
}

void emit_clipboard_collection_promoted(const std::shared_ptr<LocalChangeFlag>& lan, CollectedRecordKind kind,
                                        const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  emit_clipboard_collection_promoted(collected_record_kind_to_record_kind(kind), ids);
  if (lan) lan->raised.exchange(true);
}

Result<Unit, std::string> keep_collected_records(const std::shared_ptr<LocalChangeFlag>& lan, Storage& storage,
                                                 const CollectedRecords& records) {
  auto promoted = promote_collected_records_tx(storage, records);
  if (!promoted) return err(promoted.error().display());
  emit_clipboard_collection_promoted(lan, records.kind, *promoted);
  return Unit{};
}

}  // namespace tova
