// The favourite mark of paste items: `favoriteAtMs` in the item's flags, set once and kept on a
// repeat, removed with the item's favourite pin on unfavouriting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "records/paste_snippets/items.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova {

// Sets or clears the favourite of paste item `record_id` on the caller's writer connection inside
// its transaction; the item's item_pk. A LAN mark intent is noted for a new favourite while the
// thread's mark-intent flag is set.
Result<std::int64_t, StorageError> write_paste_favorite(const db::Connection& conn, std::string_view record_id,
                                                        bool favorite);

// The favourite command's work: its own write context ("manual", the approved AI change ids) and
// mark-intent flag, one write transaction, then the item's view read after the commit.
Result<PasteItemDto, StorageError> apply_paste_favorite(Storage& storage, const std::string& record_id, bool favorite,
                                                        const std::vector<std::string>& approved_change_ids);

}  // namespace tova
