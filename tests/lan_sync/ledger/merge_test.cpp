// The one rule that decides each value between a local and a received stamp, and the joining of
// two image records' text versions, which every device must do alike.
#include "lan_sync/ledger/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tova::lan_sync {
namespace {

// Two 32-character device ids, where the first sorts below the second. The tie cases need a known
// smaller and greater device when at_ms is equal.
const std::string kMergeLow(32, '1');
const std::string kMergeHigh(32, 'e');

TEST(MergeByStamps, EveryValueFollowsTheOneRule) {
  const PartStamp local{5000, kMergeLow};
  struct Case {
    const char* name;
    std::optional<PartStamp> local;
    std::optional<PartStamp> received;
    PartMerge expected;
  };
  // The first two rows fix the order of the checks: no local stamp means take, even when the
  // received one is missing too. "Received earlier" gives the greater device the earlier time,
  // 4999 against 5000, so comparing devices before times would fail it.
  const Case cases[] = {
      {"never stamped here", std::nullopt, PartStamp{1, kMergeLow}, PartMerge::TakeReceived},
      {"never stamped on either side", std::nullopt, std::nullopt, PartMerge::TakeReceived},
      {"received without a stamp", local, std::nullopt, PartMerge::KeepLocal},
      {"received later", local, PartStamp{5001, kMergeLow}, PartMerge::TakeReceived},
      {"received earlier", local, PartStamp{4999, kMergeHigh}, PartMerge::KeepLocal},
      {"same time, greater device", local, PartStamp{5000, kMergeHigh}, PartMerge::TakeReceived},
      {"same time, smaller device", PartStamp{5000, kMergeHigh}, PartStamp{5000, kMergeLow}, PartMerge::KeepLocal},
      {"the same stamp", local, local, PartMerge::KeepLocal},
  };
  // Each part runs through the whole table, so a rule that treated one part differently would show
  // here.
  for (SyncPart part : kSyncParts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(sync_part_name(part)) + ": " + c.name);
      EXPECT_EQ(merge_part(part, c.local, c.received), c.expected);
    }
  }
}

// Two devices holding each other's stamps decide alike: exactly one of them takes.
TEST(MergeByStamps, TwoDevicesNeverBothTakeNorBothKeep) {
  // {1, high} against {2, low} sets time against device, while the two stamps at time 1 differ by
  // device alone.
  const std::vector<PartStamp> stamps = {{1, kMergeLow}, {1, kMergeHigh}, {2, kMergeLow}, {900, kMergeHigh}};
  for (const PartStamp& a : stamps) {
    for (const PartStamp& b : stamps) {
      // Equal stamps make both sides keep their own value, which the check below would report as a
      // failure.
      if (a == b) continue;
      // The second call swaps the arguments: b's device holds b and receives a.
      const bool a_takes = merge_part(SyncPart::Note, a, b) == PartMerge::TakeReceived;
      const bool b_takes = merge_part(SyncPart::Note, b, a) == PartMerge::TakeReceived;
      EXPECT_NE(a_takes, b_takes) << a.at_ms << "/" << b.at_ms;
    }
  }
}

// One stamp over two values: the digests decide, alike on both devices; with one value, or
// without both digests, the stamps alone decide as above.
TEST(MergeByStamps, OneStampOverTwoValuesSettlesOnOne) {
  const PartStamp stamp{5000, kMergeLow};
  // The digests follow the stamps in the same order, local and then received.
  const std::optional<std::string> zero = "0", one = "1";
  // This call and the next are the two ends of one exchange. The holder of "0" takes "1" and the
  // holder of "1" keeps it, so both end with the greater digest.
  EXPECT_EQ(merge_part(SyncPart::Favorite, stamp, stamp, zero, one), PartMerge::TakeReceived);
  EXPECT_EQ(merge_part(SyncPart::Favorite, stamp, stamp, one, zero), PartMerge::KeepLocal);
  EXPECT_EQ(merge_part(SyncPart::Favorite, stamp, stamp, one, one), PartMerge::KeepLocal);
  EXPECT_EQ(merge_part(SyncPart::Favorite, stamp, stamp, zero, std::nullopt), PartMerge::KeepLocal);
  // A later stamp still wins whatever its value.
  EXPECT_EQ(merge_part(SyncPart::Favorite, stamp, PartStamp{5001, kMergeLow}, one, zero), PartMerge::TakeReceived);
  // The received digest is the greater one here, yet its stamp is earlier, so the digests are not
  // consulted.
  EXPECT_EQ(merge_part(SyncPart::Favorite, PartStamp{5001, kMergeLow}, stamp, zero, one), PartMerge::KeepLocal);
}

SyncVersion merge_version(std::string id, std::string result, std::int64_t timestamp) {
  SyncVersion v;
  v.id = std::move(id);
  v.result = std::move(result);
  v.timestamp = timestamp;
  return v;
}

// The ids come back in list order, unsorted, so comparing them checks the order as well as the
// contents.
std::vector<std::string> merge_ids(const std::vector<SyncVersion>& versions) {
  std::vector<std::string> ids;
  for (const SyncVersion& v : versions) ids.push_back(v.id);
  return ids;
}

// The prompt, engine and model get non-empty values so that a test can tell whether they reach the
// version made from this text.
SyncContent merge_loser(std::string result, std::int64_t timestamp) {
  SyncContent content;
  content.result = std::move(result);
  content.timestamp = timestamp;
  content.prompt_name = "prompt";
  content.prompt_text = "describe";
  content.engine = "engine";
  content.model = "model";
  return content;
}

TEST(MergeVersions, JoinsByIdOrderedByTimeThenId) {
  // This list is deliberately out of time order, and v2 stands in both lists with the same
  // contents.
  const std::vector<SyncVersion> a = {merge_version("v2", "two", 20), merge_version("v1", "one", 10)};
  const std::vector<SyncVersion> b = {merge_version("v2", "two", 20), merge_version("v3", "three", 20),
                                      merge_version("v0", "zero", 30)};
  const auto merged = merge_versions(a, b, std::nullopt, "peer-a:1", "two");
  // v2 and v3 share time 20 and fall back to id order. v0 has the smallest id but time 30, so it
  // comes last.
  EXPECT_EQ(merge_ids(merged), (std::vector<std::string>{"v1", "v2", "v3", "v0"}));
}

TEST(MergeVersions, TheLosingTextIsKeptOnceUnderItsOwnId) {
  const std::vector<SyncVersion> held = {merge_version("v1", "first text", 10)};
  const SyncContent loser = merge_loser("their text", 15);

  const auto merged = merge_versions(held, {}, loser, "peer-a:1", "my text");
  ASSERT_EQ(merged.size(), 2u);
  // The losing text has time 15 and v1 has time 10, so the added version sorts second.
  const SyncVersion& kept = merged[1];
  EXPECT_EQ(kept.id, lost_text_version_id("peer-a:1", "their text"));
  EXPECT_EQ(kept.result, "their text");
  EXPECT_EQ(kept.timestamp, 15);
  EXPECT_EQ(kept.prompt_name, "prompt");
  EXPECT_EQ(kept.prompt_text, "describe");
  EXPECT_EQ(kept.engine, "engine");
  EXPECT_EQ(kept.model, "model");

  // Merging again with what came out adds nothing: the text is held now.
  EXPECT_EQ(merge_versions(merged, held, loser, "peer-a:1", "my text"), merged);
  // A text some version already holds is not added.
  const std::vector<SyncVersion> holding = {merge_version("v9", "their text", 3)};
  // v9 differs from the losing text in id and time, so the match is on the text alone.
  EXPECT_EQ(merge_ids(merge_versions(holding, {}, loser, "peer-a:1", "my text")), (std::vector<std::string>{"v9"}));
}

TEST(MergeVersions, TheLostTextIdDependsOnTheRecordAndTheText) {
  const std::string id = lost_text_version_id("peer-a:1", "text");
  EXPECT_EQ(id, lost_text_version_id("peer-a:1", "text"));
  EXPECT_NE(id, lost_text_version_id("peer-a:2", "text"));
  // The trailing space counts: the text is not trimmed before its id is made.
  EXPECT_NE(id, lost_text_version_id("peer-a:1", "text "));
}

// Two devices each merge with the other's versions as the second list; both must end alike.
TEST(MergeVersions, EitherOrderGivesTheSameList) {
  // Id and time are both equal here, so only the contents can settle which version stays. Picking
  // by argument order would leave the two devices with different lists.
  SyncVersion clash_a = merge_version("same", "text of a", 40);
  SyncVersion clash_b = merge_version("same", "text of b", 40);
  struct Case {
    const char* name;
    std::vector<SyncVersion> a;
    std::vector<SyncVersion> b;
    std::optional<SyncContent> loser;
  };
  const Case cases[] = {
      {"disjoint", {merge_version("x", "x", 1), merge_version("y", "y", 3)}, {merge_version("z", "z", 2)}, {}},
      {"one id with two contents", {clash_a, merge_version("x", "x", 1)}, {clash_b}, {}},
      {"equal times", {merge_version("b", "b", 5)}, {merge_version("a", "a", 5), merge_version("c", "c", 5)}, {}},
      {"with a loser", {merge_version("x", "x", 1)}, {merge_version("y", "y", 2)}, merge_loser("lost", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ab = merge_versions(c.a, c.b, c.loser, "peer-a:1", "current");
    const auto ba = merge_versions(c.b, c.a, c.loser, "peer-a:1", "current");
    EXPECT_EQ(ab, ba);
    // Each id once.
    std::vector<std::string> ids = merge_ids(ab);
    // The merged list is ordered by time, so a repeated id could stand apart from its twin.
    // adjacent_find sees only neighbours, hence the sort.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  }
}

TEST(MergeVersions, PastTheLimitTheOldestGoButNeverTheCurrentText) {
  std::vector<SyncVersion> a;
  std::vector<SyncVersion> b;
  // Ids v000 to v129 get times 1000 to 1129, even ones in a and odd ones in b. Each list holds 65,
  // so the limit is passed only once they are joined.
  for (int i = 0; i < 130; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "v%03d", i);
    (i % 2 == 0 ? a : b).push_back(merge_version(id, "text " + std::to_string(i), 1000 + i));
  }
  // The current text is the oldest version's.
  const auto merged = merge_versions(a, b, std::nullopt, "peer-a:1", "text 0");
  // v000 plus v003 to v129 makes 128. Two of the 130 must go, and as v000 holds the current text,
  // v001 and v002 go instead.
  ASSERT_EQ(merged.size(), kMaxMergedVersions);
  EXPECT_EQ(merged.front().id, "v000");
  EXPECT_EQ(merged[1].id, "v003");
  EXPECT_EQ(merged.back().id, "v129");
  EXPECT_EQ(merge_versions(b, a, std::nullopt, "peer-a:1", "text 0"), merged);

  // With another current text the two oldest go.
  const auto plain = merge_versions(a, b, std::nullopt, "peer-a:1", "text 129");
  ASSERT_EQ(plain.size(), kMaxMergedVersions);
  EXPECT_EQ(plain.front().id, "v002");
}

TEST(MergeVersions, ALoserPastTheLimitCountsLikeAnyVersion) {
  std::vector<SyncVersion> a;
  // 128 versions, v100 to v227, fill the limit exactly, so the losing text makes 129. The current
  // text "t5" belongs to v105, which is not among the oldest and does not affect what is dropped.
  for (int i = 0; i < 128; ++i) a.push_back(merge_version("v" + std::to_string(100 + i), "t" + std::to_string(i), 100 + i));
  const auto merged = merge_versions(a, {}, merge_loser("lost", 1), "peer-a:1", "t5");
  ASSERT_EQ(merged.size(), kMaxMergedVersions);
  // The loser is the oldest and goes first; everything else stays.
  EXPECT_EQ(merged.front().id, "v100");
  EXPECT_EQ(std::count_if(merged.begin(), merged.end(), [](const SyncVersion& v) { return v.result == "lost"; }), 0);
}

TEST(MergeVersions, PastTheSizeLimitTheOldestGo) {
  // Six versions are far below the count limit, so only their total size can push any out. The
  // digit added to each text keeps the texts distinct.
  const std::string mebibyte(1024 * 1024, 'x');
  std::vector<SyncVersion> a;
  for (int i = 0; i < 6; ++i)
    a.push_back(merge_version("v" + std::to_string(i), mebibyte + std::to_string(i), 10 + i));
  // No version holds "short", so none is kept for being the current text.
  const auto merged = merge_versions(a, {}, std::nullopt, "peer-a:1", "short");
  // front() and back() below need a non-empty list, so this check stops the test first.
  ASSERT_FALSE(merged.empty());
  ASSERT_LT(merged.size(), a.size());
  // How many stay is left open. If four of the six did, the first would be v2.
  EXPECT_EQ(merged.back().id, "v5");
  // What is left is a run of the newest.
  EXPECT_EQ(merged.front().id, "v" + std::to_string(a.size() - merged.size()));
}

}  // namespace
}  // namespace tova::lan_sync
