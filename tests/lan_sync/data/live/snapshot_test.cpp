/*
 * Checks the value side of live texts: trimming, the single slot a session shows, and the JSON
 * form of a snapshot. The slot tests store a text and read it back through the same state, with a
 * test clock supplying the time of receipt. A text replaces the one in the slot only if its
 * version is higher.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/data/live/snapshot.h"

namespace tova::lan_sync::live_snapshot_tests {
namespace {

struct TrimCase {
  const char* name;
  std::string text;
  std::string trimmed;       // trim_live_text
  bool white_space_only;     // is_white_space_only
};

TEST(LiveTextTrim, CutsOnlyTheBlankEdgesItIsAskedFor) {
  // The two functions disagree on purpose-made rows: a zero-width space and a BOM are cut from the
  // edges, yet a text made only of them trims to empty without counting as white space only. Bytes
  // that aren't valid UTF-8 are kept as text.
  const std::vector<TrimCase> cases = {
      {"plain", "  hello \n", "hello", false},
      {"inner space kept", "\ta b\t", "a b", false},
      {"ideographic and no-break space", "\xE3\x80\x80x\xC2\xA0", "x", false},
      {"zero-width space and BOM only", "\xE2\x80\x8B\xEF\xBB\xBF", "", false},
      {"leading BOM", "\xEF\xBB\xBFtext", "text", false},
      {"white space only", " \t\r\n\xE2\x80\x83", "", true},
      {"empty", "", "", true},
      {"invalid byte is text", " \xFF ", "\xFF", false},
      {"truncated sequence at the end is text", "a \xE3\x80", "a \xE3\x80", false},
  };
  for (const TrimCase& c : cases) {
    EXPECT_EQ(trim_live_text(c.text), c.trimmed) << c.name;
    EXPECT_EQ(is_white_space_only(c.text), c.white_space_only) << c.name;
  }
}

TEST(LiveTextSlot, StoresOnlyNewerVersions) {
  auto clock = std::make_shared<TestClock>(5'000);
  set_clock(clock);
  auto state = new_live_text_state(nullptr, {});
  ASSERT_TRUE(state->stop);

  // The result has two layers: the outer one tells whether the slot could be used, the inner one
  // holds the stored snapshot or is empty when the version was not newer.
  auto first = store_live_text(*state, LiveText{7, "seven", "peer-a", "A"}, true);
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  EXPECT_EQ(**first, (LiveTextSnapshot{7, "seven", "peer-a", "A", true, 5'000}));

  clock->set_now_ms(6'000);
  // An equal version is refused just like a lower one, so a text delivered twice changes nothing.
  for (std::uint64_t stale : {7u, 3u}) {
    auto refused = store_live_text(*state, LiveText{stale, "older", "peer-b", "B"}, false);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused) << stale;
  }
  auto newer = store_live_text(*state, LiveText{8, "eight", "peer-b", "B"}, false);
  ASSERT_TRUE(newer && *newer);
  auto read = read_live_text(*state);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->text, "eight");
  // The time is that of the accepted store at 6'000, not of the first text.
  EXPECT_EQ((*read)->received_at, 6'000);
  set_clock(nullptr);
}

TEST(LiveTextSlot, PoisonedSlotIsUnavailable) {
  auto state = new_live_text_state(nullptr, {});
  // Poisoning must fail both directions: a store leaves the slot empty, and a read reports an
  // error instead of an empty slot.
  state->slot_mutex.mark_poisoned();
  auto stored = store_live_text(*state, LiveText{1, "x", "p", "P"}, false);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), kSyncStateUnavailable);
  EXPECT_FALSE(state->slot);
  auto read = read_live_text(*state);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), kSyncStateUnavailable);
}

TEST(LiveTextSnapshotJson, KeysInTheirFixedOrder) {
  const LiveTextSnapshot snapshot{3, "hi", "p1", "Desk", true, 1234};
  EXPECT_EQ(json::encode_text(snapshot),
            R"({"version":3,"text":"hi","sourcePeerId":"p1","sourceName":"Desk","historySaved":true,"receivedAt":1234})");
}

}  // namespace
}  // namespace tova::lan_sync::live_snapshot_tests
