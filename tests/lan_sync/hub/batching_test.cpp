/*
 * Drives split_exchange_batches with built lists of text changes and checks where it cuts: after
 * 200 changes, or before the encoded batch would pass kMaxExchangeBatchBytes. Helpers build
 * changes by count or by exact JSON size, and the tests compare the keys of the returned batches,
 * in order, with the input. Changes too large to send come back in a separate refused list, and
 * one empty batch is still expected when nothing is left to send.
 */
#include "lan_sync/hub/batching.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_record.h"
#include "lan_sync/codes.h"

namespace tova::lan_sync {
namespace {

SyncChange batch_text_change(std::string key, std::string text = "hello") {
  SyncChange c;
  c.key = std::move(key);
  c.record_kind = SyncRecordKind::PasteText;
  c.text = std::move(text);
  return c;
}

// A text change whose JSON encoding is exactly `bytes` long.
SyncChange batch_change_of_size(std::string key, std::size_t bytes) {
  // Encodes the change once with an empty text to learn the fixed cost of its fields, then fills
  // the rest with 'x', which JSON writes as one byte each. bytes must be at least that base,
  // because the subtraction is unsigned and would wrap to a huge length.
  SyncChange c = batch_text_change(std::move(key), "");
  const std::size_t base = json::encode_text(c).size();
  c.text = std::string(bytes - base, 'x');
  EXPECT_EQ(json::encode_text(c).size(), bytes);
  return c;
}

std::vector<std::string> batch_keys_of(const std::vector<SyncChange>& batch) {
  std::vector<std::string> keys;
  for (const auto& c : batch) keys.push_back(c.key);
  return keys;
}

std::vector<SyncChange> batch_numbered(std::size_t count) {
  std::vector<SyncChange> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(batch_text_change("peer:" + std::to_string(i)));
  return out;
}

TEST(ExchangeBatching, CountsCutBatchesAt200InOrder) {
  struct Row {
    std::size_t changes;
    std::vector<std::size_t> sizes;
  };
  // No changes still gives one empty batch, hence {0, {0}}. 401 changes give 200, 200 and 1.
  const std::vector<Row> rows = {{0, {0}}, {1, {1}}, {200, {200}}, {201, {200, 1}}, {401, {200, 200, 1}}};
  for (const auto& row : rows) {
    const auto input = batch_numbered(row.changes);
    const ExchangeBatches out = split_exchange_batches(input);
    std::vector<std::size_t> sizes;
    std::vector<std::string> keys;
    for (const auto& batch : out.batches) {
      sizes.push_back(batch.size());
      for (auto& k : batch_keys_of(batch)) keys.push_back(k);
    }
    EXPECT_EQ(sizes, row.sizes) << row.changes << " changes";
    // Joining the batches again must give the input's keys, so a change that is lost, repeated or
    // moved across a cut fails here.
    EXPECT_EQ(keys, batch_keys_of(input)) << row.changes << " changes";
    EXPECT_TRUE(out.refused.empty());
  }
}

TEST(ExchangeBatching, BatchBytesStayBelowTheLimitAndOversizedChangesAreRefusedAlone) {
  // The largest change the hub takes, and the smallest that still fills a batch with it.
  const SyncChange largest = batch_change_of_size("peer:big", 74'448'896);
  const std::size_t fits_with_largest = kMaxExchangeBatchBytes - 1 - 2 - 74'448'896;  // the comma and brackets
  {
    // 2 + largest + 1 + small == the maximum batch size: still one batch.
    const auto out = split_exchange_batches({largest, batch_change_of_size("peer:small", fits_with_largest)});
    ASSERT_EQ(out.batches.size(), 1u);
    EXPECT_EQ(batch_keys_of(out.batches[0]), (std::vector<std::string>{"peer:big", "peer:small"}));
  }
  {
    // One byte more and the second change starts a batch of its own.
    const auto out = split_exchange_batches({largest, batch_change_of_size("peer:small", fits_with_largest + 1)});
    ASSERT_EQ(out.batches.size(), 2u);
    EXPECT_EQ(batch_keys_of(out.batches[1]), (std::vector<std::string>{"peer:small"}));
    EXPECT_TRUE(out.refused.empty());
  }
  {
    // A change one byte over the hub's limit is held back; its neighbours still go, in order.
    SyncChange too_large = largest;
    too_large.key = "peer:huge";
    too_large.text->push_back('x');
    const auto out = split_exchange_batches({batch_text_change("peer:a"), std::move(too_large), batch_text_change("peer:b")});
    ASSERT_EQ(out.batches.size(), 1u);
    EXPECT_EQ(batch_keys_of(out.batches[0]), (std::vector<std::string>{"peer:a", "peer:b"}));
    ASSERT_EQ(out.refused.size(), 1u);
    EXPECT_EQ(out.refused[0].key, "peer:huge");
    EXPECT_EQ(out.refused[0].code, kSyncMessageTooLarge);
  }
}

TEST(ExchangeBatching, TwoChangesThatTogetherReachTheLimitGoInTwoBatches) {
  const SyncChange half = batch_change_of_size("peer:1", 40'000'000);
  SyncChange other = half;
  // Both keys have six characters, so the copy still encodes to 40,000,000 bytes. With brackets
  // and comma the two make 80,000,003, which does not fit in one batch.
  other.key = "peer:2";
  const auto out = split_exchange_batches({half, std::move(other)});
  ASSERT_EQ(out.batches.size(), 2u);
  EXPECT_EQ(batch_keys_of(out.batches[0]), (std::vector<std::string>{"peer:1"}));
  EXPECT_EQ(batch_keys_of(out.batches[1]), (std::vector<std::string>{"peer:2"}));
}

TEST(ExchangeBatching, OnlyRefusedChangesStillGiveOneEmptyBatch) {
  // One byte above the 74,448,896 bytes accepted earlier, so the single change is refused and the
  // batch it would have joined stays empty.
  SyncChange too_large = batch_change_of_size("peer:huge", 74'448'897);
  const auto out = split_exchange_batches({std::move(too_large)});
  ASSERT_EQ(out.batches.size(), 1u);
  EXPECT_TRUE(out.batches[0].empty());
  ASSERT_EQ(out.refused.size(), 1u);
  EXPECT_EQ(out.refused[0].key, "peer:huge");
}

}  // namespace
}  // namespace tova::lan_sync
