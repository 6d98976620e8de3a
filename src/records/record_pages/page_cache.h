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

// The cache as it stands for one read snapshot of the checking connection, with the cache locked:
// every value found or kept here belongs to that snapshot.
class PageCacheSnapshot {
 public:
  PageCacheSnapshot(const db::Connection& conn, RecordPageCache& cache) : conn_(conn), cache_(cache) {}
  const db::Connection& connection() const { return conn_; }
  // The value under `key`, which becomes the most recently used; null when there is none.
  std::shared_ptr<const void> find(std::string_view key);
  // Keeps `value` under `key` (in place of an entry of the same key) once the snapshot has ended
  // without a failure.
  void keep(std::string key, std::shared_ptr<const void> value, std::size_t weight);

 private:
  friend Result<Unit, StorageError> in_page_cache_snapshot(
      Storage& storage, const std::function<Result<Unit, StorageError>(PageCacheSnapshot&)>& work);
  const db::Connection& conn_;
  RecordPageCache& cache_;
  std::vector<RecordPageCacheEntry> kept_;
};

// Runs `work` inside a read transaction of the checking connection (the first read-pool
// connection, or the writer without a pool) whose data version and change count the cache was
// checked against and, when they moved, emptied for. What `work` keeps is stored after the
// transaction's commit, and nothing when `work` or the commit fails. Lock order: the connection,
// then the cache; pinned-first reads of one store pass through here one after another.
Result<Unit, StorageError> in_page_cache_snapshot(
    Storage& storage, const std::function<Result<Unit, StorageError>(PageCacheSnapshot&)>& work);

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
