#include "paste_snippets/favorites.h"


#include <utility>

#include "records/history/favorites.h"
#include "records/history/record_services.h"
#include "records/tags_pins/tag_lookups.h"
#include "storage/ai_write_context.h"
#include "storage/record_kind.h"
#include "storage/record_rows.h"

namespace tova {

Result<std::int64_t, StorageError> write_paste_favorite(const db::Connection& conn, std::string_view record_id,
                                                        bool favorite) {
  return apply_record_favorite(conn, RecordKind::Paste, record_id, favorite);
}

Result<PasteItemDto, StorageError> apply_paste_favorite(Storage& storage, const std::string& record_id, bool favorite,
                                                        const std::vector<std::string>& approved_change_ids) {
  // The user's own change: reviewed AI changes are approved by id, never by the pool thread's
  // leftover context; both the context and the mark-intent flag are restored on every way out.
  AiWriteContext context;
  context.source = kWriteSourceManual;
  context.approved = approved_change_ids;
  AiWriteContextGuard write_context{std::move(context)};
  LanMarkIntentScope lan_marks;

  TOVA_TRY(const std::int64_t item_pk, run_write_transaction(storage, [&](db::Connection& conn) {
             return write_paste_favorite(conn, record_id, favorite);
           }));
  TOVA_TRY(auto row, fetch_paste_item_by_pk(storage, item_pk));
  if (!row) return err(StorageError::not_found(std::string(record_kind_label(RecordKind::Paste)), record_id));
  return load_paste_items(storage, std::move(*row));
}

}  // namespace tova
