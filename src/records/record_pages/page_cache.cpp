/*
 * Keeps the results of page queries in memory for as long as the database state they were read
 * from lasts. The typed functions at the end build a text key from the SQL and its parameters and
 * pass a computation to cached_page_value, which looks up or computes inside
 * in_page_cache_snapshot. That function locks the connection, then the cache, empties the cache
 * when the state has moved, and stores new values only after a commit. Values are held as untyped
 * shared pointers, so a key's form and the cast applied to its value must agree. Entries run from
 * least to most recently used.
 */
#include "records/record_pages/page_cache.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <utility>

namespace tova {

namespace {

// The shortest text that reads back as the same double, in exponent form from 1e16 up and below
// 1e-4 (not zero), else as a decimal that always shows a fraction.
std::string real_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  const double magnitude = std::fabs(d);
  // Large enough for both forms: the shortest scientific text of a double takes about 24
  // characters, and the fixed form is used only below 1e16.
  char buf[64];
  // Zero is excluded because it lies below 1e-4 and would otherwise take an exponent. So 0.0001
  // stays "0.0001", while 0.00001 becomes "1e-5".
  if (magnitude != 0.0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string text(buf, r.ptr);
    // "1.5e-05" -> "1.5e-5", "1e+16" -> "1e16"
    const auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      negative = exponent[0] == '-';
      exponent.erase(0, 1);
    }
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string text(buf, r.ptr);
  // to_chars writes 3.0 as "3"; the suffix makes it "3.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

void append_quoted_text(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and fall into the control
    // character branch without this cast.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  out += '"';
}

// Summed afresh on each call, so there is no running total to keep in step with the list.
std::size_t cache_weight(const RecordPageCache& cache) {
  std::size_t weight = 0;
  for (const auto& entry : cache.entries) weight += entry.weight;
  return weight;
}

// Drops from the front, the least recently used end, until both limits hold. An entry heavier than
// the whole weight limit is dropped too, leaving the cache empty; its caller still owns the value
// through the shared pointer.
void evict(RecordPageCache& cache) {
  while (!cache.entries.empty()) {
    if (cache.entries.size() <= kRecordPageCacheMaxEntries && cache_weight(cache) <= kRecordPageCacheMaxWeight)
      break;
    cache.entries.pop_front();
  }
}

}  // namespace

// Naming the type keeps an integer 1 and a text "1" apart. Parameters 7, "a" and null give
// [Integer(7), Text("a"), Null].
std::string sql_params_text(const std::vector<db::SqlValue>& params) {
  std::string out = "[";
  bool first = true;
  for (const auto& value : params) {
    if (!first) out += ", ";
    first = false;
    if (std::holds_alternative<std::nullptr_t>(value)) {
      out += "Null";
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
      out += fmt::format("Integer({})", *i);
    } else if (const auto* d = std::get_if<double>(&value)) {
      out += "Real(" + real_text(*d) + ")";
    } else {
      out += "Text(";
      append_quoted_text(out, std::get<std::string>(value));
      out += ")";
    }
  }
  out += "]";
  return out;
}

// The parameters belong in the key because the same SQL with another bound value can select other
// rows.
std::string pinned_order_cache_key(std::string_view kind, std::string_view scope, std::string_view sort_expression,
                                   const PageStatement& base) {
  return fmt::format("{}:{}:{}:{}:{}", kind, scope, sort_expression, base.sql, sql_params_text(base.params));
}

// An estimate: a flat 64 per row plus the id's bytes, so two rows with 10-byte ids weigh 148.
std::size_t pinned_order_weight(const PinnedOrder& order) {
  std::size_t weight = 0;
  for (const auto& row : order) weight += 64 + row.id.size();
  return weight;
}

// A hit is moved to the back of the list, which protects it from eviction longest. The entry is
// taken out before the erase, and the pointer copied before the entry is moved back in. Null means
// a miss.
std::shared_ptr<const void> PageCacheSnapshot::find(std::string_view key) {
  for (auto it = cache_.entries.begin(); it != cache_.entries.end(); ++it) {
    if (it->key != key) continue;
    RecordPageCacheEntry entry = std::move(*it);
    cache_.entries.erase(it);
    std::shared_ptr<const void> value = entry.page;
    cache_.entries.push_back(std::move(entry));
    return value;
  }
  return nullptr;
}

// Only sets the value aside: find does not see it during this snapshot, and it is lost if the work
// or the commit fails. The key's length is added to the weight before the key is moved away.
void PageCacheSnapshot::keep(std::string key, std::shared_ptr<const void> value, std::size_t weight) {
  weight += key.size();
  kept_.push_back(RecordPageCacheEntry{std::move(key), std::move(value), weight});
}

Result<Unit, StorageError> in_page_cache_snapshot(
    Storage& storage, const std::function<Result<Unit, StorageError>(PageCacheSnapshot&)>& work) {
  // Declared first so that it is destroyed last: on leaving, the cache lock goes first, then the
  // transaction ends, and only then is the connection released.
  TOVA_TRY(ConnectionGuard conn_guard, lock_checking_connection(storage));
  const db::Connection& conn = *conn_guard;
  detail::RollbackOnUnwind unwind(conn);
  // Whatever path leaves, an open transaction ends: after a failure, or a read that committed.
  struct EndTransaction {
    const db::Connection& conn;
    ~EndTransaction() { detail::rollback_if_open(conn); }
  } end_transaction{conn};

  TOVA_CHECK(conn.execute_batch("BEGIN DEFERRED"));
  // The first read opens the snapshot that data_version then describes.
  TOVA_CHECK(conn.query_i64("SELECT rootpage FROM sqlite_schema LIMIT 1"));
  // Both numbers are needed: data_version changes when another connection commits, while
  // total_changes counts rows changed through this one. If the cache was filled at 12 changes and
  // this connection then inserts a row, 13 no longer matches and all entries go.
  TOVA_TRY(const std::int64_t data_version, conn.query_i64("PRAGMA data_version"));
  const std::int64_t total_changes = conn.total_changes();

  TOVA_TRY(RecordPageCacheGuard cache_guard, lock_record_page_cache(storage));
  RecordPageCache& cache = *cache_guard;
  if (cache.data_version != data_version || cache.total_changes != total_changes) {
    cache.entries.clear();
    cache.data_version = data_version;
    cache.total_changes = total_changes;
  }
  PageCacheSnapshot snapshot(conn, cache);
  TOVA_CHECK(work(snapshot));
  // After a pure cache hit there is nothing to store, so the read is ended by the rollback in
  // EndTransaction.
  if (snapshot.kept_.empty()) return Unit{};
  // A failed commit returns here, before any of the new values reaches the cache.
  TOVA_CHECK(conn.execute_batch("COMMIT"));
  for (RecordPageCacheEntry& entry : snapshot.kept_) {
    // Keeps keys unique: an older entry is replaced, and if the work kept one key twice the later
    // value stays.
    std::erase_if(cache.entries, [&](const RecordPageCacheEntry& e) { return e.key == entry.key; });
    cache.entries.push_back(std::move(entry));
  }
  evict(cache);
  return Unit{};
}

// The returned pointer shares ownership, so the value outlives a later eviction or clearing of the
// cache. An error from compute is passed on and leaves nothing cached, so the next call tries
// again.
Result<std::shared_ptr<const void>, StorageError> cached_page_value(Storage& storage, std::string key,
                                                                    const PageValueComputer& compute) {
  std::shared_ptr<const void> value;
  TOVA_CHECK(in_page_cache_snapshot(storage, [&](PageCacheSnapshot& snapshot) -> Result<Unit, StorageError> {
    value = snapshot.find(key);
    if (value) return Unit{};
    // Computed under the cache mutex, so one key and database state is never read twice.
    TOVA_TRY(CachedPageValue computed, compute(snapshot.connection()));
    value = computed.value;
    // The key may be moved only now, after the lookup has used it.
    snapshot.keep(std::move(key), std::move(computed.value), computed.weight);
    return Unit{};
  }));
  return value;
}

Result<SharedPinnedOrder, StorageError> cached_pinned_order(Storage& storage, std::string_view kind,
                                                            std::string_view scope, std::string_view sort_expression,
                                                            const PageStatement& base) {
  TOVA_TRY(auto value, cached_page_value(storage, pinned_order_cache_key(kind, scope, sort_expression, base),
                                         [&](const db::Connection& conn) -> Result<CachedPageValue, StorageError> {
                                           TOVA_TRY(PinnedOrder rows,
                                                    load_pinned_order(conn, kind, scope, sort_expression, base));
                                           // Weighed before the rows are moved into the shared
                                           // pointer, since afterwards the vector no longer holds
                                           // them.
                                           const std::size_t weight = pinned_order_weight(rows);
                                           return CachedPageValue{
                                               std::make_shared<const PinnedOrder>(std::move(rows)), weight};
                                         }));
  return std::static_pointer_cast<const PinnedOrder>(std::move(value));
}

// The statement must give the sort value in column 0 and the record key in column 1; its row order
// is kept. An empty result is cached as an empty vector, not a null pointer, so it counts as a hit
// next time.
Result<SharedPageOrderKeys, StorageError> cached_page_order_keys(Storage& storage, const PageStatement& ordered) {
  // The prefix keeps these entries apart from the pinned orderings, whose keys begin with a kind.
  std::string key = "order-keys:" + ordered.sql + ":" + sql_params_text(ordered.params);
  TOVA_TRY(auto value, cached_page_value(storage, std::move(key),
                                         [&](const db::Connection& conn) -> Result<CachedPageValue, StorageError> {
                                           TOVA_TRY(db::Statement stmt, conn.prepare(ordered.sql));
                                           TOVA_CHECK(stmt.bind_all(ordered.params));
                                           std::vector<PageOrderKey> keys;
                                           for (;;) {
                                             TOVA_TRY(const bool more, stmt.step());
                                             if (!more) break;
                                             PageOrderKey k;
                                             TOVA_TRY(k.sort_value, stmt.get_i64(0));
                                             TOVA_TRY(k.pk, stmt.get_i64(1));
                                             keys.push_back(k);
                                           }
                                           const std::size_t weight = keys.size() * sizeof(PageOrderKey);
                                           return CachedPageValue{
                                               std::make_shared<const std::vector<PageOrderKey>>(std::move(keys)),
                                               weight};
                                         }));
  return std::static_pointer_cast<const std::vector<PageOrderKey>>(std::move(value));
}

// The count is checked before it is stored, so a rejected one is never cached. A total of 0 is
// still a non-null pointer and therefore a hit. The label is not part of the key.
Result<std::uint64_t, StorageError> cached_page_count(Storage& storage, const PageStatement& count,
                                                      std::string_view label) {
  std::string key = "count:" + count.sql + ":" + sql_params_text(count.params);
  TOVA_TRY(auto value, cached_page_value(storage, std::move(key),
                                         [&](const db::Connection& conn) -> Result<CachedPageValue, StorageError> {
                                           TOVA_TRY(const std::int64_t n, conn.query_i64(count.sql, count.params));
                                           TOVA_TRY(const std::uint64_t total, checked_page_count(n, label));
                                           return CachedPageValue{std::make_shared<const std::uint64_t>(total),
                                                                  sizeof(std::uint64_t)};
                                         }));
  return *std::static_pointer_cast<const std::uint64_t>(std::move(value));
}

}  // namespace tova
