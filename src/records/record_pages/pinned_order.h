// The pinned ordering of a whole filtered list: every matching record, pinned records first by
// pin position, then the others newest first, with the members of one group kept as one display
// unit and every unit numbered from the bottom, pinned and unpinned units apart. The page cache
// reads it with load_pinned_order; one statement (six common table expressions over the page's own
// filter) computes the same and is kept to check it against.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "records/record_pages/page_helpers.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {

// pin_position of a record that is not pinned in the scope.
inline constexpr std::int64_t kUnpinnedPosition = std::numeric_limits<std::int64_t>::max();

// One record of a pinned ordering, in the ordering's column order.
struct PinnedOrderRow {
  std::string id;
  std::int64_t stamp = 0;         // ordering time, raised to its group's creation time under "history"
  std::int64_t pk = 0;            // the record's integer primary key
  std::int64_t pin_position = 0;  // minus the pin position, or kUnpinnedPosition
  std::int64_t display_index = 0; // number of the record's display unit, counted from the bottom
  std::int64_t restoration = 0;   // restore order under "history", else 0
  bool operator==(const PinnedOrderRow&) const = default;
};

using PinnedOrder = std::vector<PinnedOrderRow>;
// Orderings are immutable once read and shared by every page cut from them.
using SharedPinnedOrder = std::shared_ptr<const PinnedOrder>;

// The key of the record whose own unit key ("record:" and the key, as SQLite writes an integer) is
// `unit_key`; none for any other text. A group named so shares its unit with that record.
std::optional<std::int64_t> record_unit_pk(std::string_view unit_key);

// The groups of the given kinds ("ocr", "paste", "path_ref"; at least one) with their creation
// times: every content group, and per kind the legacy groups of records outside any content group
// (key "legacy:{kind}:{id}", the earliest positive createdAtMs of the members or NULL).
std::string legacy_groups_sql(const std::vector<std::string_view>& kinds);

// The six common table expressions (matched, group_times, filtered, ordered, anchors, numbers)
// over `filter_sql`, a statement beginning with "SELECT count(*)" whose parameters keep their
// positions. kind "ocr", "paste" or "path_ref"; scope "history", "favorites" or "archive". Under
// "history" the stamp is the record's activity time and `stamp_expression` is not used.
Result<std::string, StorageError> display_units_cte_sql(std::string_view kind, std::string_view scope,
                                                        std::string_view filter_sql,
                                                        std::string_view stamp_expression);

// The whole ordering statement: the expressions above and the final ordered select. A scope word
// "archive:{month}" orders under the scope "archive".
Result<std::string, StorageError> pinned_order_sql(std::string_view kind, std::string_view scope,
                                                   std::string_view sort_expression, std::string_view base_sql);

// Reads the ordering on `conn` with the base statement's values: the filter's records with cheap
// columns only, then the activity, pin, group member and group tables once each, joined, sorted and
// numbered here. Same rows, numbers and errors as the whole ordering statement, which looks up
// every record's activity, pin and group in turn and numbers with two window passes. Runs inside
// the caller's transaction, else in a read transaction of its own.
Result<PinnedOrder, StorageError> load_pinned_order(const db::Connection& conn, std::string_view kind,
                                                    std::string_view scope, std::string_view sort_expression,
                                                    const PageStatement& base);

// The whole ordering statement run as it stands; kept to check load_pinned_order against.
Result<PinnedOrder, StorageError> load_pinned_order_by_windows(const db::Connection& conn, std::string_view kind,
                                                               std::string_view scope,
                                                               std::string_view sort_expression,
                                                               const PageStatement& base);

}  // namespace tova
