/*
 * Runs exchanges between a member and the hub on rooms in memory. An exchange carries a sequence,
 * a cursor and optional changes, interval and scope; the hub checks them, queues the changes as
 * events, updates the member and answers with the events addressed to it. The last answer is kept
 * on the member, so a request with the same sequence is answered again without being applied
 * again. Further tests call the collecting step and the scope check directly, on events placed in
 * the queue by hand.
 */
#include "lan_sync/hub/member_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "lan_sync/hub/fan_out_room_fixture.h"
#include "lan_sync/hub/room.h"

namespace tova::lan_sync {
namespace {

using namespace fan_out_fixture;

std::vector<std::uint64_t> sequences(const Response& answer) {
  std::vector<std::uint64_t> out;
  for (const SyncEvent& event : answer.events) out.push_back(event.sequence);
  return out;
}

// The batch is taken by value and moved on, so a test can keep its own copy and send it a second
// time as a repeat.
Result<Response> exchange(HubRoom& room, const std::string& peer, std::uint64_t sequence, std::uint64_t cursor,
                          std::vector<SyncChange> changes = {}, std::optional<std::uint32_t> interval = std::nullopt,
                          std::optional<ScopePatch> scope = std::nullopt) {
  return hub_member_exchange(room, peer, sequence, cursor, std::move(changes), interval, std::move(scope));
}

TEST(HubMemberExchange, SequenceAndCursorMustFollowOnFromTheLastAcceptedExchange) {
  struct Row {
    const char* name;
    std::string peer;
    std::uint64_t sequence;
    std::uint64_t cursor;
    std::string_view code;
  };
  // No exchange has been accepted yet, so the stored sequence is 0 and only 1 may follow. A
  // request with sequence 0 equals the stored value and would look like a repeat, yet there is
  // nothing to repeat.
  const std::vector<Row> rows = {
      {"sequence 0 is never a repeat", kAlice, 0, 0, kSyncInvalidSequence},
      {"a sequence skipped", kAlice, 2, 0, kSyncInvalidSequence},
      {"a cursor beyond the room's events", kAlice, 1, 2, kSyncInvalidSequence},
      {"not a member", kCarol, 1, 0, kSyncSessionExpired},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HubRoom room = three_member_room();
    // Puts a single event in the queue, which makes 1 the highest valid cursor and 2 the first
    // invalid one.
    queued_event(room, text_change(kHost + ":1", true), kHost, {kAlice}, 10);
    auto answer = exchange(room, row.peer, row.sequence, row.cursor, {text_change(kAlice + ":n", true)});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), row.code);
    EXPECT_EQ(room.events.size(), 1u) << "the member's changes are not queued";
    // The stored sequence stays at 0, so a corrected request may still use 1.
    EXPECT_EQ(room.members.at(kAlice).exchange_sequence, 0u);
  }

  HubRoom room = three_member_room();
  queued_event(room, text_change(kHost + ":1", true), kHost, {kAlice}, 10);
  // Accepts cursor 1 as the member's position, which makes the 0 in the next request a step back
  // even though its sequence is right.
  ASSERT_TRUE(exchange(room, kAlice, 1, 1).ok());
  auto back = exchange(room, kAlice, 2, 0);
  ASSERT_FALSE(back.ok()) << "a cursor never moves back";
  EXPECT_EQ(back.error(), kSyncInvalidSequence);
}

TEST(HubMemberExchange, AnAcceptedExchangeQueuesItsChangesUpdatesTheMemberAndAnswersItsEvents) {
  HubRoom room = three_member_room();
  queued_event(room, text_change(kHost + ":1", true), kHost, {kAlice, kBob}, 10);
  queued_event(room, text_change(kHost + ":2", true), kHost, {kBob}, 10);
  // A count set by hand, so that the epoch checked below can be recognised as a copy of it.
  room.join_count = 7;

  auto answer = exchange(room, kAlice, 1, 0, {text_change(kAlice + ":n", true)}, 10);
  // The host's events hold sequences 1 and 2, so Alice's change becomes 3. It is queued before the
  // answer is collected, which is why it is already in there.
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Alice's own new record is addressed to her too, so it is in her answer.
  EXPECT_EQ(sequences(*answer), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(answer->cursor, 3u) << "the event for Bob alone is passed over";
  EXPECT_EQ(answer->interval_seconds, 10u);
  EXPECT_EQ(room.interval_seconds, 10u);
  EXPECT_EQ(answer->coordinator_peer_id, kHost);
  EXPECT_EQ(answer->peers.size(), 3u);
  const RoomMember& alice = room.members.at(kAlice);
  EXPECT_EQ(alice.exchange_sequence, 1u);
  EXPECT_EQ(alice.cursor, 0u) << "the cursor is the request's; the answer's comes with the next exchange";
  EXPECT_EQ(alice.epoch, 7u);
  // A later request with the same sequence is served from this stored answer.
  ASSERT_TRUE(alice.last_answer.has_value());
  EXPECT_EQ(alice.last_answer->cursor, 3u);
}

TEST(HubMemberExchange, RefusedIntervalOrRuleChangesNothing) {
  ScopePatch bad_rule;
  bad_rule.selection = default_selection_rule();
  // The spaces around the name are what makes the rule invalid.
  bad_rule.selection->tag_names = {" padded "};
  struct Row {
    const char* name;
    std::optional<std::uint32_t> interval;
    std::optional<ScopePatch> scope;
    std::string_view code;
  };
  const std::vector<Row> rows = {
      {"an interval of 4", 4, std::nullopt, kSyncInvalidInterval},
      {"an interval of 0", 0, std::nullopt, kSyncInvalidInterval},
      {"a tag name that is not normalised", std::nullopt, bad_rule, kSyncInvalidData},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HubRoom room = three_member_room();
    // The change sent along is valid in each row, so the empty queue below shows that a bad
    // interval or rule also keeps the rest of the request from being applied.
    auto answer = exchange(room, kAlice, 1, 0, {text_change(kAlice + ":n", true)}, row.interval, row.scope);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), row.code);
    EXPECT_TRUE(room.events.empty());
    EXPECT_EQ(room.interval_seconds, 5u);
    EXPECT_EQ(room.members.at(kAlice).selection_rule, default_selection_rule());
    EXPECT_EQ(room.members.at(kAlice).exchange_sequence, 0u);
  }
}

TEST(HubMemberExchange, AFanOutErrorLeavesTheMemberWhereItWas) {
  HubRoom room = three_member_room();
  // The key names Bob as the origin while Alice is the sender, which the hub refuses. The interval
  // sent with it is not applied either.
  auto answer = exchange(room, kAlice, 1, 0, {text_change(kBob + ":n", true)}, 3);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kSyncInvalidRecordOrigin);
  EXPECT_EQ(room.interval_seconds, 5u);
  EXPECT_EQ(room.members.at(kAlice).exchange_sequence, 0u);
  EXPECT_FALSE(room.members.at(kAlice).last_answer.has_value());
  // The same exchange, mended, is still the first one.
  EXPECT_TRUE(exchange(room, kAlice, 1, 0, {text_change(kAlice + ":n", true)}).ok());
}

TEST(HubMemberExchange, ARepeatGetsTheSameAnswerAndQueuesNothingTwice) {
  HubRoom room = three_member_room();
  queued_event(room, text_change(kHost + ":1", true), kHost, {kAlice}, 10);
  const std::vector<SyncChange> batch = {text_change(kAlice + ":n", true)};
  // The host's record is event 1 and Alice's own is 2, so this answer ends at cursor 2.
  auto first = exchange(room, kAlice, 1, 0, batch);
  ASSERT_TRUE(first.ok());
  // Bob sends something for Alice and the interval changes before the repeat arrives.
  ASSERT_TRUE(exchange(room, kBob, 1, 0, {text_change(kBob + ":b", true)}, 10).ok());
  // Three events by now: the host's, Alice's and Bob's.
  const std::size_t queued = room.events.size();

  // Sequence 1 is the last one accepted from Alice, so this is a repeat. Its interval of 3 differs
  // on purpose, to show that the content of a repeat is not looked at again.
  auto repeat = exchange(room, kAlice, 1, 0, batch, 3);
  ASSERT_TRUE(repeat.ok()) << repeat.error();
  EXPECT_EQ(repeat->cursor, first->cursor);
  EXPECT_EQ(repeat->interval_seconds, first->interval_seconds);
  EXPECT_EQ(repeat->peers, first->peers);
  EXPECT_EQ(repeat->events, first->events);
  EXPECT_EQ(repeat->scope, first->scope);
  EXPECT_EQ(room.events.size(), queued) << "the repeat's changes are not queued again";
  EXPECT_EQ(room.interval_seconds, 10u) << "nor its interval applied";

  // The next exchange picks up Bob's record, and Bob gets Alice's record once.
  auto next = exchange(room, kAlice, 2, first->cursor);
  // Alice continues from cursor 2, so Bob's record, event 3, is all that is new. The repeat did
  // not skip past it or hand it out early.
  ASSERT_TRUE(next.ok());
  ASSERT_EQ(next->events.size(), 1u);
  EXPECT_EQ(next->events[0].change.key, kBob + ":b");
  auto bob = collect_member_events(room, kBob, 0);
  ASSERT_TRUE(bob.ok());
  // Bob reads from the start of the queue and gets other records too, so Alice's is counted by its
  // key.
  int alices = 0;
  for (const SyncEvent& event : bob->events) alices += event.change.key == kAlice + ":n" ? 1 : 0;
  EXPECT_EQ(alices, 1);
}

TEST(HubMemberExchange, AScopeChangeReplacesTheMembersRuleAndComesBackInTheAnswer) {
  HubRoom room = three_member_room();
  ScopePatch patch;
  // The two halves of the patch have different reach: the selection becomes Alice's own rule,
  // while the text switch changes the scope of the whole room.
  patch.selection = marked_favorites_rule();
  patch.paste_text = false;
  auto answer = exchange(room, kAlice, 1, 0, {}, std::nullopt, patch);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(room.members.at(kAlice).selection_rule, marked_favorites_rule());
  EXPECT_FALSE(room.scope.paste_text);
  EXPECT_EQ(answer->scope.selection, marked_favorites_rule());
  EXPECT_FALSE(answer->scope.paste_text);
  // The scope the member was told is also the one kept for it.
  EXPECT_EQ(room.members.at(kAlice).effective_scope, answer->scope);
  // Bob's rule is untouched, since a selection belongs to the member that sent it.
  EXPECT_EQ(room.members.at(kBob).selection_rule, default_selection_rule());
}

// Expiry runs first: a member silent for the room's window is gone; an exchange keeps it seen.
class HubMemberExchangeClock : public ::testing::Test {
 protected:
  // Runs before the test body builds its room, so the members' first last-seen times are taken
  // from this clock.
  void SetUp() override { set_clock(clock_); }
  void TearDown() override { set_clock(nullptr); }
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
};

TEST_F(HubMemberExchangeClock, ASilentMemberExpiresAndAnExchangingOneStays) {
  HubRoom room = three_member_room();  // interval 5: a window of 30 s
  clock_->advance(std::chrono::seconds(29));
  ASSERT_TRUE(exchange(room, kAlice, 1, 0).ok());
  clock_->advance(std::chrono::seconds(29));
  ASSERT_TRUE(exchange(room, kAlice, 2, 0).ok()) << "seen 29 s ago";
  EXPECT_FALSE(room.members.contains(kBob)) << "silent for 58 s";
  // The window closes at exactly 30 s, not after it: 29 s of silence was accepted above and 30 s
  // is not.
  clock_->advance(std::chrono::seconds(30));
  auto late = exchange(room, kAlice, 3, 0);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), kSyncSessionExpired);
  // The host sent no request for 88 s and is still there, so expiry does not apply to it.
  EXPECT_TRUE(room.members.contains(kHost));
}

TEST(HubMemberExchange, ARepeatWithoutAnEarlierAnswerIsRefused) {
  HubRoom room = three_member_room();
  // Moves the sequence forward by hand without storing an answer. Sequence 4 then looks like a
  // repeat with nothing to give back, and it is refused rather than handled as a new exchange.
  room.members.at(kAlice).exchange_sequence = 4;
  auto answer = exchange(room, kAlice, 4, 0);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kSyncInvalidSequence);
}

TEST(HubMemberExchange, ARepeatIsNoWiderThanTheScopeItWasFirstAnswered) {
  HubRoom room = three_member_room();
  queued_event(room, text_change(kHost + ":1", true), kHost, {kAlice}, 10);
  auto first = exchange(room, kAlice, 1, 0);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->events.size(), 1u);
  // Texts were switched off when the answer was given; they are on again for the repeat.
  room.members.at(kAlice).last_answer->scope.paste_text = false;
  auto repeat = exchange(room, kAlice, 1, 0);
  ASSERT_TRUE(repeat.ok());
  // The room's current scope would let the event through; it is the scope stored with the first
  // answer that holds it back. Otherwise the answer would carry a text while its own scope says
  // texts are off.
  EXPECT_TRUE(repeat->events.empty());
  EXPECT_FALSE(repeat->scope.paste_text);
}

TEST(CollectMemberEvents, StopsBeforeTheEventThatPassesTheAnswerLimit) {
  HubRoom room = three_member_room();
  // Sizes stand for encodings of about 40 MB each: two do not fit one answer.
  queued_event(room, text_change(kHost + ":1", true), kHost, {kAlice}, 40'000'000);
  queued_event(room, text_change(kHost + ":2", true), kHost, {kAlice}, 40'000'000);
  queued_event(room, text_change(kHost + ":3", true), kHost, {kAlice}, 10);
  auto answer = collect_member_events(room, kAlice, 0);
  ASSERT_TRUE(answer.ok());
  // The third event is tiny and would fit beside the first, but collecting stops at the second
  // instead of stepping over it. The cursor can then stay at 1 without losing anything, and the
  // next call starts with 2.
  EXPECT_EQ(sequences(*answer), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(answer->cursor, 1u);
  auto rest = collect_member_events(room, kAlice, answer->cursor);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(sequences(*rest), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(rest->cursor, 3u);

  // Exactly at the limit still fits.
  HubRoom exact = three_member_room();
  // The two sizes add up to exactly kMaxAnswerEventBytes, so only a sum above the limit ends an
  // answer.
  queued_event(exact, text_change(kHost + ":1", true), kHost, {kAlice}, kMaxAnswerEventBytes - 10);
  queued_event(exact, text_change(kHost + ":2", true), kHost, {kAlice}, 10);
  EXPECT_EQ(collect_member_events(exact, kAlice, 0)->events.size(), 2u);
}

TEST(CollectMemberEvents, TrimsUnderTheRoomScopeAndPassesWhatIsNotSent) {
  HubRoom room = three_member_room();
  room.scope.paste_text = false;
  // With its text removed, the favorite mark is all this record carries. Once favorites are off as
  // well, nothing of it remains to be sent.
  SyncChange image = text_change(kHost + ":img", false);
  image.record_kind = SyncRecordKind::Ocr;
  image.text.reset();
  image.favorite = true;
  room.scope.favorites = false;
  // Carries a text like the first event, so it gets past the switched-off texts only because it is
  // queued as one-time.
  SyncChange transfer = text_change(kHost + ":transfer-1", true);
  queued_event(room, text_change(kHost + ":1", true), kHost, {kAlice}, 10);  // texts are off
  queued_event(room, text_change(kHost + ":2", true), kHost, {kBob}, 10);    // not for Alice
  queued_event(room, image, kHost, {kAlice}, 10);                            // its only part is off
  queued_event(room, transfer, kHost, {kAlice}, 10, /*one_time=*/true);      // never trimmed
  queued_event(room, text_change(kHost + ":5", true), kHost, {}, 10);        // emptied by a deselection

  auto answer = collect_member_events(room, kAlice, 0);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(sequences(*answer), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(answer->events[0].change, transfer);
  EXPECT_TRUE(answer->events[0].one_time);
  // The cursor passes the withheld events too, the last one included, so they are not gone through
  // again on the next call.
  EXPECT_EQ(answer->cursor, 5u);
  EXPECT_EQ(room.events.size(), 5u) << "collecting changes nothing in the queue";

  auto behind = collect_member_events(room, kBob, 0);
  ASSERT_TRUE(behind.ok());
  // Moves Bob's accepted position to 3. A direct call from 2 is then answered as an expired
  // session, whereas hub_member_exchange reports a cursor that moves back as an invalid sequence.
  room.members.at(kBob).cursor = 3;
  auto below = collect_member_events(room, kBob, 2);
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error(), kSyncSessionExpired);
}

TEST(ChangeDeliversUnderScope, KindGateCollectedSwitchAndSelectionMark) {
  SyncScope scope = text_and_file_scope();
  SyncChange text = text_change(kHost + ":1", true);
  SyncChange collected = text;
  // The variants build on each other: collected adds one flag to the plain text, and marked adds a
  // selection mark to collected. Each differing result below therefore has a single cause.
  collected.collected = true;
  SyncChange marked = collected;
  marked.organization = selection_mark(false, default_selection_rule());
  SyncChange image_paste = text;
  image_paste.record_kind = SyncRecordKind::PasteImage;
  EXPECT_TRUE(change_delivers_under_scope(scope, text));
  EXPECT_FALSE(change_delivers_under_scope(scope, collected));
  // The mark lets a collected text through although the switch for collected texts is still off.
  EXPECT_TRUE(change_delivers_under_scope(scope, marked));
  EXPECT_FALSE(change_delivers_under_scope(scope, image_paste)) << "pasteImages is off";
  scope.paste_clipboard_collected = true;
  EXPECT_TRUE(change_delivers_under_scope(scope, collected));
  // The main paste switch outranks the mark, so even a marked record stops here.
  scope.paste = false;
  EXPECT_FALSE(change_delivers_under_scope(scope, marked));
}

}  // namespace
}  // namespace tova::lan_sync
