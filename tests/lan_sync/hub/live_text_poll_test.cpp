/*
 * Polls a hub room held in memory through collect_live_text_updates, with no network or thread
 * involved. The fixture installs a test clock and then builds a room of a host and three members;
 * publish fills inboxes through hub_publish_live_text and returns the version the hub gave the
 * text. The tests pass such versions back as cursors and check which texts come out, in what
 * order, and where the next poll starts. A poll also counts as a sign of life, so the results
 * depend on who polled last.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/clock.h"
#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/hub/live_text_poll.h"
#include "lan_sync/hub/live_text.h"
#include "lan_sync/hub/room.h"

namespace tova::lan_sync::live_poll_tests {
namespace {

const std::string kHost = "h0000000000000000000000000000000";
const std::string kA = "a0000000000000000000000000000000";
const std::string kB = "b0000000000000000000000000000000";
const std::string kC = "c0000000000000000000000000000000";

class LiveTextPollTest : public ::testing::Test {
 protected:
  // The clock goes in before the room is built, so the members' last-seen times come from it and
  // advance() alone decides how old they are.
  void SetUp() override {
    set_clock(clock_);
    room_ = new_hub_room(kHost, "Host", 5);
    insert_room_member(room_, kA, "Laptop A");
    insert_room_member(room_, kB, "Laptop B");
    insert_room_member(room_, kC, "Laptop C");
  }
  void TearDown() override { set_clock(nullptr); }

  // A refused publish records a failure but does not stop the test, and returns 0, which no
  // accepted text has since versions start at 1.
  std::uint64_t publish(const std::string& source, std::uint64_t revision, std::string text,
                        std::vector<std::string> targets = {kB}) {
    auto answer = hub_publish_live_text(room_, source, revision, std::move(targets), std::move(text));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? answer->live_texts.front().version : 0;
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  HubRoom room_;
};

TEST_F(LiveTextPollTest, GivesWaitingTextsAboveTheCursorOldestFirst) {
  const std::uint64_t from_c = publish(kC, 1, "from C");
  const std::uint64_t from_a = publish(kA, 1, "from A");
  const std::uint64_t from_host = publish(kHost, 4, "from host");
  // Set by hand to a number far from the live text version, which is 3 here, so the checks can
  // tell the event cursor from the live cursor.
  room_.event_sequence = 42;

  auto all = collect_live_text_updates(room_, kB, 0);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->peer_id, kB);
  EXPECT_EQ(all->coordinator_peer_id, kHost);
  EXPECT_EQ(all->cursor, 42u);
  EXPECT_EQ(all->live_cursor, room_.live_text_version);
  ASSERT_EQ(all->live_texts.size(), 3u);
  // Versions 1, 2 and 3 went to C, A and the host, which is not the order of their ids, so this
  // order can only come from the versions.
  EXPECT_EQ(all->live_texts[0].version, from_c);
  EXPECT_EQ(all->live_texts[1].version, from_a);
  EXPECT_EQ(all->live_texts[2].version, from_host);
  EXPECT_EQ(all->live_texts[1].source_name, "Laptop A");

  // A newer text of A replaces A's older one in B's inbox; texts up to the cursor stay out.
  const std::uint64_t again = publish(kA, 2, "A again");
  auto later = collect_live_text_updates(room_, kB, from_host);
  ASSERT_TRUE(later);
  ASSERT_EQ(later->live_texts.size(), 1u);
  EXPECT_EQ(later->live_texts[0].version, again);
  EXPECT_EQ(later->live_texts[0].text, "A again");

  // A member nothing waits for gets the cursor alone.
  auto none = collect_live_text_updates(room_, kC, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->live_texts.empty());
  EXPECT_EQ(none->live_cursor, room_.live_text_version);
}

TEST_F(LiveTextPollTest, RefusesStrangersAndCursorsFromTheFuture) {
  publish(kA, 1, "x");
  auto stranger = collect_live_text_updates(room_, "d0000000000000000000000000000000", 0);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), kSyncSessionExpired);

  // One publish has brought the version to 1, so a cursor of 2 names a text that was never given
  // out; a cursor equal to the version is still accepted.
  auto future = collect_live_text_updates(room_, kB, room_.live_text_version + 1);
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error(), kSyncInvalidSequence);
}

TEST_F(LiveTextPollTest, APollKeepsTheMemberAliveAndASilentOneIsExpired) {
  // Interval 5: expiry after 30 s of silence.
  clock_->advance(std::chrono::seconds(20));
  ASSERT_TRUE(collect_live_text_updates(room_, kB, 0));
  clock_->advance(std::chrono::seconds(20));
  EXPECT_TRUE(collect_live_text_updates(room_, kB, 0));
  // At 40 s B was last seen 20 s ago, but A has been silent for the whole 40 s and is past the
  // window.
  auto silent = collect_live_text_updates(room_, kA, 0);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), kSyncSessionExpired);
  EXPECT_FALSE(room_.members.contains(kA));
}

TEST_F(LiveTextPollTest, ABacklogOverTheBudgetArrivesOverSeveralPolls) {
  // 18 sources of one full-size text each: about 75.5 MB of JSON, more than one answer carries.
  const std::string big(kMaxLiveTextBytes, 'x');
  std::vector<std::uint64_t> versions;
  for (int i = 0; i < 18; ++i) {
    // An inbox keeps one text per source, so a backlog needs a new source for each text. The ids
    // run from s100 to s117 and are padded to the usual 32 characters.
    const std::string source = "s" + std::to_string(100 + i) + std::string(28, '0');
    insert_room_member(room_, source, "S");
    versions.push_back(publish(source, 1, big));
  }
  const std::uint64_t one = json::encode_text(LiveText{versions[0], big, "s1000000000000000000000000000000", "S"}).size();
  const std::uint64_t fit = kLiveTextPollBudget / one;
  // Without a remainder the second poll would have nothing to fetch and the test would prove
  // nothing.
  ASSERT_LT(fit, versions.size());

  auto first = collect_live_text_updates(room_, kB, 0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->live_texts.size(), fit);
  EXPECT_EQ(first->live_texts.back().version, versions[fit - 1]);
  // When texts are left out, the live cursor stops one below the first of them. If version 16 were
  // the first left out, the cursor would be 15, and the next poll, which takes what lies above it,
  // would begin with 16.
  EXPECT_EQ(first->live_cursor, versions[fit] - 1);

  auto rest = collect_live_text_updates(room_, kB, *first->live_cursor);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->live_texts.size(), versions.size() - fit);
  EXPECT_EQ(rest->live_texts.front().version, versions[fit]);
  EXPECT_EQ(rest->live_cursor, room_.live_text_version);
}

}  // namespace
}  // namespace tova::lan_sync::live_poll_tests
