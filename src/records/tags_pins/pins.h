// The nine pin tables at work: pinning or unpinning one record, the pin list of a kind and scope,
// the renumbering of a table's positions, and the reorder of pins among the positions they hold.
// Pin order everywhere: position descending, then the record key descending.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/tags_pins/pin_sql.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova {

// The most pins a table may hold for live records, and the most ids one reorder may name.
inline constexpr std::int64_t kPinLimit = 10000;
// The highest position the pin tables accept.
inline constexpr std::int64_t kMaxPinPosition = 1000000;
// 1 when a record row (unaliased) is a favourite: `favoriteAtMs` an integer above 0; else 0.
inline constexpr std::string_view kPinFavoriteFlagSql =
    "COALESCE(json_type(unknown_json, '$.favoriteAtMs') = 'integer' AND "
    "json_extract(unknown_json, '$.favoriteAtMs') > 0, 0)";

// One pin as callers and the UI see it. Reads from {"id","position"} (both required) or
// [id, position]; writes as {"id","position"}.
struct RecordPin {
  std::string id;
  std::int64_t position = 0;
  bool operator==(const RecordPin&) const = default;
};
const json::Record<RecordPin>& describe(json::Tag<RecordPin>);

// A pin list as a JSON array of RecordPin objects, in the list's order.
json::Value serialize_previous_pins(const std::vector<RecordPin>& pins);

// Invalid data "每类内容最多置顶 {} 条" with the limit.
StorageError pin_limit_error();
// Invalid data "Pin position limit reached": a position counter would overflow.
StorageError pin_position_limit_error();

// The pins of the table whose record is live: every row, except that pins of soft-deleted image
// records stay in the table without counting.
Result<std::int64_t, StorageError> count_live_pins(const db::Connection& conn, RecordKind kind,
                                                   const PinTable& table);

// Renumbers every row of the pin table 0..n-1 in its current order (position, then key, both
// ascending), pins of soft-deleted image records included; the row count n. Rows that already
// hold their number are not rewritten. Runs inside the caller's write transaction.
Result<std::int64_t, StorageError> compact_pin_positions(const db::Connection& conn, const PinTable& table);

// Pins (on top, after renumbering the table) or unpins one record inside the caller's write
// transaction. Pinning an already pinned record changes nothing; a new pin notes the LAN mark
// intent "pin" while the thread's flag is set.
Result<Unit, StorageError> update_record_pin(const db::Connection& conn, std::string_view kind,
                                             std::string_view scope, std::string_view record_id, bool pinned);
// update_record_pin in one write transaction of its own, under the thread's AI write context.
Result<Unit, StorageError> update_record_pin_tx(Storage& storage, std::string_view kind, std::string_view scope,
                                                std::string_view record_id, bool pinned);

// The pin list of the kind and scope, image records only while not soft-deleted. Works inside the
// caller's transaction or in autocommit mode.
Result<std::vector<RecordPin>, StorageError> list_pinned_ids(const db::Connection& conn, std::string_view kind,
                                                             std::string_view scope);
// list_pinned_ids in a read transaction on a pooled connection.
Result<std::vector<RecordPin>, StorageError> read_pinned_ids(Storage& storage, std::string_view kind,
                                                             std::string_view scope);

// Gives the named pinned records (top first) the positions they hold between them, from the
// highest down; pins not named keep theirs. A subset is fine, soft-deleted image records that hold
// a pin included. The pin list afterwards.
Result<std::vector<RecordPin>, StorageError> reorder_record_pins(Storage& storage, std::string_view kind,
                                                                 std::string_view scope,
                                                                 const std::vector<std::string>& record_ids);

}  // namespace tova
