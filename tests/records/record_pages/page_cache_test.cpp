// The record page cache: hits without a second ordering, emptied by any committed write, eight
// entries and 16 MiB, least recently used first, keys that tell value types apart.
#include "records/record_pages/page_cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "seed.h"

namespace tova {
namespace {

using db::SqlValue;
using testing::SeedStorage;
using testing::SeedStore;

// Builds a count statement whose bound value changes the cache key but not the result. No test
// seeds an id equal to a bound value, so each live row still counts. IS NOT is needed for the null
// value: with <> the comparison would yield NULL and filter out every row.
PageStatement images_except(SqlValue value) {
  return {"SELECT count(*) FROM ocr_records r WHERE r.deleted_at_ms IS NULL AND r.id IS NOT ?", {std::move(value)}};
}

// Fixes the kind, scope and sort expression, so two calls differ in their key only through the
// statement. A failed lookup is recorded as a test failure and comes back as null, so callers
// assert the pointer before reading through it.
SharedPinnedOrder order(SeedStore& store, const PageStatement& base) {
  auto result = cached_pinned_order(store.storage(), "ocr", "archive:2024-01", "r.sort_key", base);
  if (!result) {
    ADD_FAILURE() << result.error().debug();
    return nullptr;
  }
  return *result;
}

// Copies the keys out under the cache lock, in stored order. That order runs from least to most
// recently used, so tests can compare positions as well as contents.
std::vector<std::string> cached_keys(SeedStore& store) {
  auto cache = lock_record_page_cache(store.storage());
  std::vector<std::string> keys;
  for (const auto& entry : (**cache).entries) keys.push_back(entry.key);
  return keys;
}

// Must name the same kind, scope and sort expression as order(), or the expected keys would match
// no entry.
std::string key_of(const PageStatement& base) {
  return pinned_order_cache_key("ocr", "archive:2024-01", "r.sort_key", base);
}

TEST(RecordPageCache, ParameterTextShowsTypeAndContent) {
  const struct {
    std::vector<SqlValue> params;
    const char* text;
  } cases[] = {
      {{}, "[]"},
      {{SqlValue(std::int64_t{1}), SqlValue(std::string("a"))}, R"([Integer(1), Text("a")])"},
      {{SqlValue(nullptr), SqlValue(std::int64_t{-7})}, "[Null, Integer(-7)]"},
      {{SqlValue(0.5), SqlValue(1.0), SqlValue(1e16), SqlValue(1.5e-5), SqlValue(0.0001)},
       "[Real(0.5), Real(1.0), Real(1e16), Real(1.5e-5), Real(0.0001)]"},
      {{SqlValue(std::string("q\"b\\n\nt\t\x01 中"))}, R"([Text("q\"b\\n\nt\t\u{1} 中")])"},
  };
  for (const auto& c : cases) EXPECT_EQ(sql_params_text(c.params), c.text);
  // The type name keeps these apart: Integer(5) against Text("5"). Without it the two statements
  // could share one entry.
  EXPECT_NE(sql_params_text({SqlValue(std::int64_t{5})}), sql_params_text({SqlValue(std::string("5"))}));
  // The key joins kind, scope, sort expression, SQL and parameter text with colons, in that order.
  EXPECT_EQ(key_of({"SELECT count(*) FROM t", {SqlValue(std::int64_t{1})}}),
            "ocr:archive:2024-01:r.sort_key:SELECT count(*) FROM t:[Integer(1)]");
}

TEST(RecordPageCache, HitRunsNoSecondOrderingAndIntegerDiffersFromText) {
  SeedStore store;
  store.add_image({.id = "a", .timestamp_ms = 10});
  store.add_image({.id = "b", .timestamp_ms = 20});

  const auto first = order(store, images_except(SqlValue(std::int64_t{5})));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 2u);
  // The same pointer: the ordering was not read again.
  EXPECT_EQ(order(store, images_except(SqlValue(std::int64_t{5}))), first);

  // The rows are the same as for the integer 5, so only the key can cause a separate ordering.
  const auto text = order(store, images_except(SqlValue(std::string("5"))));
  EXPECT_NE(text, first);
  EXPECT_EQ(cached_keys(store).size(), 2u);
}

TEST(RecordPageCache, ConcurrentRequestsForOneKeyShareOneOrdering) {
  SeedStore store;
  for (int i = 0; i < 200; ++i) store.add_image({.id = "r" + std::to_string(i), .timestamp_ms = i});
  const auto base = images_except(SqlValue(nullptr));
  // Sized before the threads start: each thread writes its own element, and the vector never
  // reallocates under them.
  std::vector<SharedPinnedOrder> results(4);
  std::vector<std::thread> threads;
  // The reference capture binds to the vector element, not to the loop variable, so it stays valid
  // after the iteration ends.
  for (auto& slot : results) threads.emplace_back([&] { slot = order(store, base); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, results.front());
}

TEST(RecordPageCache, CommitOnAnotherConnectionEmptiesIt) {
  SeedStore store;
  store.add_image({.id = "a", .timestamp_ms = 10});
  const auto base = images_except(SqlValue(nullptr));
  const auto other = images_except(SqlValue(std::string("x")));
  const auto before = order(store, base);
  // A second entry, never requested again below, shows whether a commit drops the whole cache or
  // just the key being looked up.
  order(store, other);
  ASSERT_EQ(cached_keys(store).size(), 2u);

  store.add_image({.id = "b", .timestamp_ms = 20});  // the writer, not the checking connection
  const auto after = order(store, base);
  ASSERT_TRUE(after);
  // Comparing pointers is meaningful because before still holds the old ordering, so the new one
  // cannot reuse its address.
  EXPECT_NE(after, before);
  EXPECT_EQ(after->size(), 2u);
  EXPECT_EQ(cached_keys(store), std::vector<std::string>{key_of(base)});
  // The computed ordering is kept by its holder even though the cache dropped it.
  EXPECT_EQ(before->size(), 1u);
}

TEST(RecordPageCache, WriteOnTheCheckingConnectionEmptiesIt) {
  // Without a read pool the writer is the checking connection: its own commit leaves the data
  // version alone and moves only its change count.
  SeedStore store(SeedStorage::InMemory);
  ASSERT_EQ(store.storage().read_pool_size(), 0u);
  store.add_image({.id = "a", .timestamp_ms = 10});
  const auto base = images_except(SqlValue(nullptr));
  const auto before = order(store, base);
  // Confirms a hit before the write, so the later miss can be put down to the update.
  ASSERT_EQ(order(store, base), before);

  // Only the result text changes and the row count stays at one, yet the entry is still dropped:
  // any write empties the cache, not just one that alters the ordering.
  store.exec("UPDATE ocr_records SET result = 'changed' WHERE id = 'a'");
  const auto after = order(store, base);
  EXPECT_NE(after, before);
  EXPECT_EQ(cached_keys(store).size(), 1u);
}

TEST(RecordPageCache, KeepsEightEntriesEvictingTheLeastRecentlyUsed) {
  SeedStore store;
  store.add_image({.id = "a", .timestamp_ms = 10});
  std::vector<PageStatement> bases;
  for (int i = 1; i <= 10; ++i) bases.push_back(images_except(SqlValue(std::int64_t{i})));

  // Nine inserts into eight places push out bases[0], leaving bases[1] to bases[8] in insertion
  // order.
  for (int i = 0; i < 9; ++i) order(store, bases[i]);
  std::vector<std::string> expected;
  for (int i = 1; i < 9; ++i) expected.push_back(key_of(bases[i]));
  EXPECT_EQ(cached_keys(store), expected);

  // Touching the second key makes the third the next to go.
  const auto second = order(store, bases[1]);
  // The hit moved key 1 to the back, giving 2 to 8 and then 1. Inserting key 9 therefore drops key
  // 2 and leaves 3 to 8, 1, 9.
  order(store, bases[9]);
  expected.clear();
  for (int i : {3, 4, 5, 6, 7, 8, 1, 9}) expected.push_back(key_of(bases[i]));
  EXPECT_EQ(cached_keys(store), expected);
  EXPECT_EQ(order(store, bases[1]), second);
}

TEST(RecordPageCache, EntryHeavierThanTheLimitIsReturnedButNotKept) {
  SeedStore store;
  store.add_image({.id = "a", .timestamp_ms = 10});
  // A light entry goes in first. The cache is found empty after the heavy lookup, so this entry
  // does not survive it either.
  order(store, images_except(SqlValue(std::int64_t{1})));
  // The key alone (it holds the bound text) outweighs 16 MiB.
  const auto heavy = images_except(SqlValue(std::string(kRecordPageCacheMaxWeight, 'x')));
  const auto result = order(store, heavy);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->size(), 1u);
  EXPECT_TRUE(cached_keys(store).empty());
  // The heavy ordering is computed again on each request. Because result is still held, a
  // different pointer proves a new object.
  EXPECT_NE(order(store, heavy), result);
}

TEST(RecordPageCache, CountsAndKeyListsAreKeptApartFromOrderingsAndRefreshedByWrites) {
  SeedStore store;
  store.add_image({.id = "a", .timestamp_ms = 10});
  store.add_image({.id = "b", .timestamp_ms = 30});
  const auto base = images_except(SqlValue(nullptr));
  // Ties on the timestamp fall back to record_pk, so the order is fixed even for equal times.
  const PageStatement keys_sql{
      "SELECT r.timestamp_ms, r.record_pk FROM ocr_records r WHERE r.deleted_at_ms IS NULL "
      "ORDER BY r.timestamp_ms DESC, r.record_pk DESC",
      {}};
  // A failed count is reported and becomes 0, which keeps the lambda from reading a value out of
  // an error.
  auto count = [&] {
    auto n = cached_page_count(store.storage(), base, "test count");
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().debug());
    return n.ok() ? *n : 0u;
  };
  auto keys = [&] {
    auto k = cached_page_order_keys(store.storage(), keys_sql);
    EXPECT_TRUE(k.ok()) << (k.ok() ? "" : k.error().debug());
    std::vector<std::int64_t> times;
    if (k.ok())
      for (const auto& key : **k) times.push_back(key.sort_value);
    return times;
  };

  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(keys(), (std::vector<std::int64_t>{30, 10}));
  order(store, base);  // the same statement's ordering is a third entry
  EXPECT_EQ(cached_keys(store).size(), 3u);
  // Repeating the count adds nothing: the ordering of the same statement neither replaced the
  // count nor shares its entry.
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(cached_keys(store).size(), 3u);

  store.add_image({.id = "c", .timestamp_ms = 20});
  EXPECT_EQ(count(), 3u);
  EXPECT_EQ(keys(), (std::vector<std::int64_t>{30, 20, 10}));

  // A negative count is refused, not kept.
  const PageStatement negative{"SELECT -1", {}};
  auto refused = cached_page_count(store.storage(), negative, "test count");
  ASSERT_FALSE(refused.ok());
  // The two entries are the count and key list rebuilt after the write. The ordering was dropped
  // and not asked for again, and the refused count added nothing.
  EXPECT_EQ(cached_keys(store).size(), 2u);
}

TEST(RecordPageCache, WeightCountsSixtyFourBytesAndTheIdPerRow) {
  PinnedOrder rows(2);
  rows[0].id = "abc";
  rows[1].id = "";
  // An empty id still costs the fixed 64 bytes, so the total is 131.
  EXPECT_EQ(pinned_order_weight(rows), 64u + 3u + 64u);
}

TEST(RecordPageCache, PoisonedCacheLockFailsTheLookup) {
  SeedStore store;
  // Sets the poisoned state directly, so no thread has to fail while holding the lock.
  store.storage().record_page_cache_mutex().mark_poisoned();
  auto result = cached_pinned_order(store.storage(), "ocr", "history", "r.sort_key", images_except(SqlValue(nullptr)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "数据库连接锁已损坏");
}

TEST(RecordPageCache, FailedOrderingStoresNothing) {
  SeedStore store;
  auto result = cached_pinned_order(store.storage(), "ocr", "history", "r.sort_key",
                                    {"SELECT count(*) FROM no_such_table r", {}});
  ASSERT_FALSE(result);
  EXPECT_TRUE(cached_keys(store).empty());
  // This statement is valid, so the failure comes from the unknown kind rather than from the SQL.
  auto unknown = cached_pinned_order(store.storage(), "pdf", "history", "r.sort_key", images_except(SqlValue(nullptr)));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "数据格式错误：未知的置顶类型或范围");
  // The checking connection was left outside any transaction.
  EXPECT_TRUE(order(store, images_except(SqlValue(nullptr))));
}

}  // namespace
}  // namespace tova
