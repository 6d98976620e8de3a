#include "paste_snippets/favorites.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "core/clock.h"
#include "core/json.h"
#include "records/history/record_services.h"
#include "storage/ai_write_context.h"
#include "storage/record_kind.h"
#include "storage/record_rows.h"

namespace tova {

namespace {

constexpr std::string_view kPasteEntity = "粘贴内容记录";

// A JSON integer from 1 to 2^63-1: the only value that counts as an earlier favourite time.
bool holds_favorite_time(const json::Object& flags) {
  const json::Value* value = flags.find("favoriteAtMs");
  if (!value || !value->is_uint()) return false;
  const std::uint64_t ms = value->as_uint();
  return ms > 0 && ms <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

Result<Unit, StorageError> write_flags(const db::Connection& conn, std::int64_t item_pk, const json::Value& flags) {
  TOVA_TRY(const auto changed, conn.execute("UPDATE paste_items SET unknown_json = ?2 WHERE item_pk = ?1",
                                            {db::SqlValue(item_pk), db::SqlValue(json::to_compact(flags))}));
  (void)changed;
  return Unit{};
}

}  // namespace

Result<std::int64_t, StorageError> write_paste_favorite(const db::Connection& conn, std::string_view record_id,
                                                        bool favorite) {
  struct Found {
    std::int64_t item_pk = 0;
    std::string flags_text;
  };
  TOVA_TRY(auto found, conn.query_optional<Found>(
                           "SELECT item_pk, unknown_json FROM paste_items WHERE id = ?1",
                           {db::SqlValue(std::string(record_id))}, [](const db::Statement& s) -> Result<Found, StorageError> {
                             Found f;
                             TOVA_TRY(f.item_pk, s.get_i64(0));
                             TOVA_TRY(f.flags_text, s.get_text(1));
                             return f;
                           }));
  if (!found) return err(StorageError::not_found(std::string(kPasteEntity), std::string(record_id)));
  auto parsed = json::parse(found->flags_text);
  if (!parsed) return err(json_error(parsed.error().to_string()));
  json::Value flags = std::move(parsed).value();
  if (!flags.is_object())
    return err(StorageError::invalid_data(fmt::format("粘贴内容记录 {} 的 unknown_json 必须是对象", record_id)));

  if (!favorite) {
    if (flags.as_object().erase("favoriteAtMs")) TOVA_CHECK(write_flags(conn, found->item_pk, flags));
    // A stray pin goes even when the item was no favourite, so favouriting again starts unpinned.
    TOVA_TRY(const auto removed,
             conn.execute("DELETE FROM paste_favorite_pins WHERE item_pk = ?1", {db::SqlValue(found->item_pk)}));
    (void)removed;
    return found->item_pk;
  }

  // Favouriting again keeps the first time and notes nothing.
  if (holds_favorite_time(flags.as_object())) return found->item_pk;
  flags.as_object().set("favoriteAtMs", json::Value(static_cast<long long>(clock().now_ms())));
  TOVA_CHECK(write_flags(conn, found->item_pk, flags));
  if (lan_mark_intent_flag()) TOVA_CHECK(note_lan_mark_intent(conn, RecordKind::Paste, record_id, "favorite"));
  return found->item_pk;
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
  if (!row) return err(StorageError::not_found(std::string(kPasteEntity), record_id));
  return load_paste_items(storage, std::move(*row));
}

}  // namespace tova
