// A member that crashed, lost its link or left comes back under its peer id: what the room made
// while it was away must still reach it, from the cursor the room kept for it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "lan_sync/hub/fan_out.h"
#include "lan_sync/hub/fan_out_room_fixture.h"
#include "lan_sync/hub/member_exchange.h"
#include "lan_sync/hub/membership.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/hub/transfers.h"
#include "lan_sync/model/request.h"

namespace tova::lan_sync {
namespace {

using namespace fan_out_fixture;
using namespace std::chrono_literals;

const std::string kBobDevice(32, 'd');

// The host, Alice (who writes) and Bob (who receives, and whose device the room remembers), on a
// test clock. Each side's exchange sequence and cursor are kept as its worker would keep them.
class MemberReturn : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock(clock_);
    room_ = three_member_room();
    room_.remembered_members[kBobDevice] = kBob;
  }
  void TearDown() override { set_clock(nullptr); }

  // Alice sends `count` new text records and takes her own events back with a second exchange;
  // the host takes its events at once, as its loop does. Only Bob can hold events in the queue.
  void alice_writes(int count) {
    std::vector<SyncChange> changes;
    for (int i = 0; i < count; ++i) changes.push_back(text_change(kAlice + ":" + std::to_string(next_record_++), true));
    for (int pass = 0; pass < 2; ++pass) {
      auto answer = hub_member_exchange(room_, kAlice, ++alice_sequence_, alice_cursor_, std::move(changes),
                                        std::nullopt, std::nullopt);
      ASSERT_TRUE(answer.ok()) << answer.error();
      alice_cursor_ = answer->cursor;
      changes.clear();
    }
    room_.members.at(kHost).cursor = room_.event_sequence;
    refresh_fan_out(room_);
  }

  // One exchange of Bob; the keys it received are counted.
  Result<Response> bob_exchanges() {
    auto answer = hub_member_exchange(room_, kBob, ++bob_sequence_, bob_cursor_, {}, std::nullopt, std::nullopt);
    if (answer.ok()) {
      bob_cursor_ = answer->cursor;
      for (const SyncEvent& event : answer->events) ++bob_received_[event.change.key];
    }
    return answer;
  }

  // Bob's process restarted: its session state is gone, it resumes with nothing known.
  Result<Response> bob_resumes() {
    auto answer = hub_resume_member(room_, Request::ResumeJoin{"Bob", kBobDevice, kBob, {}});
    if (answer.ok()) {
      bob_sequence_ = 0;
      bob_cursor_ = answer->cursor;
    }
    return answer;
  }

  void expect_bob_holds_each_record_once() {
    ASSERT_EQ(bob_received_.size(), static_cast<std::size_t>(next_record_));
    for (int i = 0; i < next_record_; ++i) {
      const std::string key = kAlice + ":" + std::to_string(i);
      EXPECT_EQ(bob_received_[key], 1) << key;
    }
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  HubRoom room_;
  int next_record_ = 0;
  std::uint64_t alice_sequence_ = 0;
  std::uint64_t alice_cursor_ = 0;
  std::uint64_t bob_sequence_ = 0;
  std::uint64_t bob_cursor_ = 0;
  std::map<std::string, int> bob_received_;
};

TEST_F(MemberReturn, ResumeBeforeExpiryGoesOnFromTheKeptCursor) {
  alice_writes(4);
  ASSERT_TRUE(bob_exchanges().ok());
  // Bob took events 1-4 but crashed while applying them: its last request still said cursor 0.
  alice_writes(3);

  auto resumed = bob_resumes();
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ(resumed->cursor, 0u) << "the cursor of Bob's last request, not the room's";
  EXPECT_EQ(room_.members.at(kBob).exchange_sequence, 0u) << "a restarted worker counts from 1 again";
  bob_received_.clear();  // what Bob applied before the crash may come again: the appliers skip it

  // Records Alice makes before her next exchange still reach Bob: he never left the room.
  alice_writes(2);
  ASSERT_TRUE(bob_exchanges().ok());
  ASSERT_TRUE(bob_exchanges().ok());
  expect_bob_holds_each_record_once();
  EXPECT_EQ(bob_cursor_, room_.event_sequence);
}

TEST_F(MemberReturn, AnExpiredOrLeftMemberIsKeptAndResumesFromItsCursor) {
  for (const bool leaves : {false, true}) {
    SCOPED_TRACE(leaves ? "left" : "expired");
    SetUp();
    next_record_ = 0;
    alice_sequence_ = alice_cursor_ = bob_sequence_ = bob_cursor_ = 0;
    bob_received_.clear();

    alice_writes(2);
    ASSERT_TRUE(bob_exchanges().ok());
    ASSERT_TRUE(bob_exchanges().ok());
    if (leaves) {
      ASSERT_TRUE(hub_member_leave(room_, kBob).ok());
    } else {
      clock_->advance_monotonic(member_expiry_threshold(room_.interval_seconds));
      room_.members.at(kAlice).last_seen = clock_->monotonic();
    }
    alice_writes(5);  // expires Bob
    EXPECT_FALSE(room_.members.contains(kBob));
    EXPECT_EQ(room_.events.size(), 5u) << "the events Bob has not taken stay queued";

    auto resumed = bob_resumes();
    ASSERT_TRUE(resumed.ok()) << resumed.error();
    EXPECT_EQ(resumed->cursor, 2u);
    EXPECT_TRUE(room_.departed.empty());
    ASSERT_TRUE(bob_exchanges().ok());
    expect_bob_holds_each_record_once();
    TearDown();
  }
}

TEST_F(MemberReturn, DepartedMembersAreBoundedAndNeverHoldUpTheRoom) {
  alice_writes(1);
  ASSERT_TRUE(bob_exchanges().ok());
  ASSERT_TRUE(bob_exchanges().ok());
  ASSERT_TRUE(hub_member_leave(room_, kBob).ok());
  alice_writes(1);
  ASSERT_EQ(room_.events.size(), 1u);

  // Past the retention the departed member and the events only it waited for go.
  clock_->advance_monotonic(kDepartedMemberRetention);
  room_.members.at(kAlice).last_seen = clock_->monotonic();
  refresh_fan_out(room_);
  EXPECT_TRUE(room_.departed.empty());
  EXPECT_TRUE(room_.events.empty());
  auto late = bob_resumes();
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->cursor, room_.event_sequence) << "nothing kept: the room's cursor";

  // A full queue drops departed members rather than refuse a present member's change.
  ASSERT_TRUE(hub_member_leave(room_, kBob).ok());
  queued_event(room_, text_change(kAlice + ":big", true), kAlice, {kBob}, 100'663'296);
  EXPECT_FALSE(event_queue_has_room(room_, 1));
  alice_writes(1);
  EXPECT_TRUE(room_.departed.empty());
  EXPECT_EQ(room_.events.size(), 0u);

  // At most kMaxDepartedMembers are kept; the oldest goes first.
  for (std::size_t i = 0; i <= kMaxDepartedMembers; ++i) {
    RoomMember member;
    member.cursor = i;
    clock_->advance_monotonic(1s);
    keep_departed_member(room_, std::string(30, 'e') + (i < 10 ? "0" : "") + std::to_string(i), member);
  }
  EXPECT_EQ(room_.departed.size(), kMaxDepartedMembers);
  EXPECT_FALSE(room_.departed.contains(std::string(30, 'e') + "00"));
  keep_departed_member(room_, kHost, RoomMember{});
  EXPECT_FALSE(room_.departed.contains(kHost));
}

}  // namespace
}  // namespace tova::lan_sync
