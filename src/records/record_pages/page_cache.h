// The record page cache: the pinned orderings of recently shown lists, kept in the store's
// RecordPageCache while the database is unchanged. Any commit by another connection (the data
// version) or any write through the checking connection (its change count) empties it at the next
// lookup. At most 8 entries and 16 MiB of weight, least recently used evicted first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "records/record_pages/page_helpers.h"
#include "records/record_pages/pinned_order.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova {

inline constexpr std::size_t kRecordPageCacheMaxEntries = 8;
inline constexpr std::size_t kRecordPageCacheMaxWeight = 16 * 1024 * 1024;

// The text form of a parameter list: "[Integer(1), Text(\"a\"), Null, Real(0.5)]". Equal lists
// give equal texts and different lists different texts.
std::string sql_params_text(const std::vector<db::SqlValue>& params);

// "{kind}:{scope}:{sort expression}:{base sql}:{parameter text}".
std::string pinned_order_cache_key(std::string_view kind, std::string_view scope, std::string_view sort_expression,
                                   const PageStatement& base);

// Weight of one ordering: 64 plus the id's byte length, per row.
std::size_t pinned_order_weight(const PinnedOrder& order);

// A value computed from the database and its weight in the cache.
struct CachedPageValue {
  std::shared_ptr<const void> value;
  std::size_t weight = 0;
};
using PageValueComputer = std::function<Result<CachedPageValue, StorageError>(const db::Connection&)>;

// The value cached under `key`, or `compute`d inside a read snapshot of the checking connection
// and cached. Lock order: the connection, then the cache.
Result<std::shared_ptr<const void>, StorageError> cached_page_value(Storage& storage, std::string key,
                                                                    const PageValueComputer& compute);

// One key of a list in its keyset order: the sort value and the record's primary key.
struct PageOrderKey {
  std::int64_t sort_value = 0;
  std::int64_t pk = 0;
};
using SharedPageOrderKeys = std::shared_ptr<const std::vector<PageOrderKey>>;

// The keys that `ordered` (a statement reading sort value and primary key, in list order) returns,
// from the cache or read and cached. A list without an index for its order pays the full scan once
// per database state instead of once per page.
Result<SharedPageOrderKeys, StorageError> cached_page_order_keys(Storage& storage, const PageStatement& ordered);

// The count that `count` (a "SELECT count(*)" statement) reads, from the cache or read and cached;
// `label` names the count in the error of a negative one. Paging through a long list counts it once
// per database state instead of once per page.
Result<std::uint64_t, StorageError> cached_page_count(Storage& storage, const PageStatement& count,
                                                      std::string_view label);

// The pinned ordering of a scope, from the cache or computed (and cached) on the checking
// connection: the first read-pool connection, or the writer when the store has no pool. The scope
// is "history", "favorites" or "archive:{month}". Lock order: the connection, then the cache.
Result<SharedPinnedOrder, StorageError> cached_pinned_order(Storage& storage, std::string_view kind,
                                                            std::string_view scope, std::string_view sort_expression,
                                                            const PageStatement& base);

}  // namespace tova
