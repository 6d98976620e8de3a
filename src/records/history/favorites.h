// Favourites of image history records: the favourite mark (`favoriteAtMs` in the record's flags),
// its writer inside a caller's transaction, the favourite command's transaction, the pinned
// favourites in pin order and the reorder of those pins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/history/history_dto.h"
#include "records/history/record_services.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova {

// The most pinned favourites one reorder may name.
inline constexpr std::size_t kMaxFavoritePinReorderIds = 10000;

// The optional `aiReview` argument of the favourite command: the AI change ids the user approved.

// Sets or clears the favourite of the non-deleted image record `record_id` on the caller's writer
// connection, inside its transaction; the record's record_pk. Setting keeps an earlier positive
// time; clearing also removes the record's favourite pin. Notes a LAN mark intent for a new
// favourite while the thread's mark-intent flag is set.
Result<std::int64_t, StorageError> apply_history_favorite(const db::Connection& conn, std::string_view record_id,
                                                          bool favorite);
// The same for an image record or a paste item of `kind`; the record's key.
Result<std::int64_t, StorageError> apply_record_favorite(const db::Connection& conn, RecordKind kind,
                                                         std::string_view record_id, bool favorite);

// The favourite command's work under the caller's storage guard: its own write context ("manual",
// the approved ids) and mark-intent flag, one write transaction, then the record read back.
Result<HistoryRecordDto, StorageError> set_history_favorite_tx(Storage& storage, const std::string& record_id,
                                                               bool favorite,
                                                               const std::vector<std::string>& approved_change_ids);

// The pinned favourites, top first, with their versions.
Result<std::vector<HistoryRecordDto>, StorageError> load_pinned_favorite_history(Storage& storage);

// Gives the pinned favourites the wanted order (top first) among the positions they already hold;
// the list must name exactly the current pinned favourites. The pinned list afterwards.
Result<std::vector<HistoryRecordDto>, StorageError> reorder_favorite_pins_tx(Storage& storage,
                                                                            const std::vector<std::string>& record_ids);

json::Value serialize_history_record_list(const std::vector<HistoryRecordDto>& records);

}  // namespace tova
