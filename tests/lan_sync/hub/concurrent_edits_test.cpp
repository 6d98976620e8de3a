// Edits of the same record that reach the hub from two devices, the second made without the
// first: the parts both changed stay with each device, everyone else gets both in queue order;
// a change made after its sender had the earlier one is delivered whole.
#include "lan_sync/hub/concurrent_edits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lan_sync/hub/fan_out.h"
#include "lan_sync/hub/fan_out_room_fixture.h"
#include "lan_sync/hub/member_exchange.h"
#include "lan_sync/hub/room.h"

namespace tova::lan_sync {
namespace {

using namespace fan_out_fixture;

const std::string kRecord = kHost + ":1";

// The room of three with every organisation part of text pastes on, and one text paste of the
// host's that everyone holds and has received.
HubRoom room_with_shared_record() {
  HubRoom room = three_member_room();
  room.scope.paste_notes = true;
  room.scope.paste_tags = true;
  room.scope.paste_pins = true;
  room.scope.paste_favorites = true;
  sync_host_member_scope(room);
  for (auto& [peer, member] : room.members)
    member.effective_scope = scope_with_selection(room.scope, member.selection_rule);
  EXPECT_TRUE(fan_out_changes(room, kHost, {text_change(kRecord, true, "base")}).ok());
  for (auto& [peer, member] : room.members) member.cursor = room.event_sequence;
  return room;
}

SyncChange edit(const std::string& who, bool with_text = true) {
  SyncChange change = text_change(kRecord, false, "text of " + who);
  if (!with_text) {
    change.text.reset();
    change.timestamp.reset();
  }
  change.organization = SyncOrganization{};
  change.organization->note = "note of " + who;
  change.organization->tags = std::vector<std::string>{"tag-" + who};
  return change;
}

// The events `peer` gets from `cursor`, by sequence, each as [text|note|tags|favourite].
std::vector<std::string> delivered(HubRoom& room, const std::string& peer, std::uint64_t cursor) {
  auto answer = collect_member_events(room, peer, cursor);
  EXPECT_TRUE(answer.ok()) << answer.error();
  std::vector<std::string> out;
  if (!answer.ok()) return out;
  for (const SyncEvent& event : answer->events) {
    const SyncChange& c = event.change;
    std::string line = std::to_string(event.sequence) + ":" + c.text.value_or("-") + "|";
    line += c.organization && c.organization->note ? *c.organization->note : "-";
    line += "|";
    line += c.organization && c.organization->tags && !c.organization->tags->empty() ? c.organization->tags->front()
                                                                                   : "-";
    line += "|";
    line += c.favorite ? (*c.favorite ? "fav" : "unfav") : "-";
    out.push_back(line);
  }
  return out;
}

TEST(ConcurrentEdits, TheHostAndAMemberEditingAtOnceEachKeepTheirOwnPartsAndTheThirdGetsBoth) {
  HubRoom room = room_with_shared_record();
  SyncChange host_edit = edit("host");
  host_edit.favorite = true;
  ASSERT_TRUE(fan_out_changes(room, kHost, {host_edit}).ok());
  // Alice made her edit before she had the host's (her cursor is still at the shared record).
  auto answer = hub_member_exchange(room, kAlice, 1, 1, {edit("alice")}, std::nullopt, std::nullopt);
  ASSERT_TRUE(answer.ok()) << answer.error();

  // Alice gets the host's favourite but not its text, note and tags, then her own change back.
  EXPECT_EQ(delivered(room, kAlice, 1),
            (std::vector<std::string>{"2:-|-|-|fav", "3:text of alice|note of alice|tag-alice|-"}));
  // The host does not get Alice's text, note and tags; nothing of her change is left for it.
  EXPECT_EQ(delivered(room, kHost, 2), (std::vector<std::string>{}));
  // Bob gets both, the host's first.
  EXPECT_EQ(delivered(room, kBob, 1), (std::vector<std::string>{"2:text of host|note of host|tag-host|fav",
                                                                 "3:text of alice|note of alice|tag-alice|-"}));
  // The same exchange again is answered the same way.
  auto repeat = hub_member_exchange(room, kAlice, 1, 1, {edit("alice")}, std::nullopt, std::nullopt);
  ASSERT_TRUE(repeat.ok()) << repeat.error();
  ASSERT_EQ(repeat->events.size(), 2u);
  EXPECT_FALSE(repeat->events[0].change.text.has_value());
  EXPECT_FALSE(repeat->events[0].change.organization.has_value());
}

TEST(ConcurrentEdits, AMemberFirstAndThenTheHostWithoutItEachKeepTheirOwnParts) {
  HubRoom room = room_with_shared_record();
  ASSERT_TRUE(hub_member_exchange(room, kAlice, 1, 1, {edit("alice", false)}, std::nullopt, std::nullopt).ok());
  // The host's own exchange: its cursor is still at the shared record.
  ASSERT_TRUE(fan_out_changes(room, kHost, {edit("host", false)}).ok());

  EXPECT_EQ(delivered(room, kHost, 1), (std::vector<std::string>{"3:-|note of host|tag-host|-"}));
  EXPECT_EQ(delivered(room, kAlice, 1), (std::vector<std::string>{"2:-|note of alice|tag-alice|-"}));
  EXPECT_EQ(delivered(room, kBob, 1),
            (std::vector<std::string>{"2:-|note of alice|tag-alice|-", "3:-|note of host|tag-host|-"}));
}

TEST(ConcurrentEdits, TwoMembersEditingAtOnceEachKeepTheirOwnPartsAndTheHostGetsBoth) {
  HubRoom room = room_with_shared_record();
  ASSERT_TRUE(hub_member_exchange(room, kAlice, 1, 1, {edit("alice", false)}, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(hub_member_exchange(room, kBob, 1, 1, {edit("bob", false)}, std::nullopt, std::nullopt).ok());

  EXPECT_EQ(delivered(room, kAlice, 1), (std::vector<std::string>{"2:-|note of alice|tag-alice|-"}));
  EXPECT_EQ(delivered(room, kBob, 1), (std::vector<std::string>{"3:-|note of bob|tag-bob|-"}));
  EXPECT_EQ(delivered(room, kHost, 1),
            (std::vector<std::string>{"2:-|note of alice|tag-alice|-", "3:-|note of bob|tag-bob|-"}));
}

TEST(ConcurrentEdits, AnEditMadeAfterTheEarlierOneArrivedIsDeliveredWhole) {
  struct Case {
    const char* name;
    std::uint64_t bob_cursor;  // how far Bob had taken the queue when he sent
    std::vector<std::string> alice_gets;
  };
  const Case cases[] = {
      {"Bob had Alice's note", 2, {"2:-|note of alice|tag-alice|-", "3:-|note of bob|tag-bob|-"}},
      {"Bob had not", 1, {"2:-|note of alice|tag-alice|-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubRoom room = room_with_shared_record();
    ASSERT_TRUE(hub_member_exchange(room, kAlice, 1, 1, {edit("alice", false)}, std::nullopt, std::nullopt).ok());
    ASSERT_TRUE(
        hub_member_exchange(room, kBob, 1, c.bob_cursor, {edit("bob", false)}, std::nullopt, std::nullopt).ok());
    EXPECT_EQ(delivered(room, kAlice, 1), c.alice_gets);
  }
}

TEST(ConcurrentEdits, ConflictingPartsAreThoseBothChangesCarryWithDifferentValues) {
  auto org = [](std::optional<std::string> note, std::optional<std::vector<std::string>> tags) {
    SyncOrganization o;
    o.note = std::move(note);
    o.tags = std::move(tags);
    return o;
  };
  struct Case {
    const char* name;
    SyncChange a;
    SyncChange b;
    std::uint8_t parts;
  };
  SyncChange plain = text_change(kRecord, false, "x");
  plain.text.reset();
  auto with = [&](auto set) {
    SyncChange c = plain;
    set(c);
    return c;
  };
  SyncChange ocr_a = plain;
  ocr_a.record_kind = SyncRecordKind::Ocr;
  ocr_a.content = SyncContent{};
  ocr_a.content->result = "one";
  SyncChange ocr_b = ocr_a;
  ocr_b.content->result = "two";
  const Case cases[] = {
      {"nothing in common", with([](SyncChange& c) { c.favorite = true; }),
       with([&](SyncChange& c) { c.organization = org("n", std::nullopt); }), 0},
      {"the same note", with([&](SyncChange& c) { c.organization = org("n", std::nullopt); }),
       with([&](SyncChange& c) { c.organization = org("n", std::nullopt); }), 0},
      {"notes and tags", with([&](SyncChange& c) { c.organization = org("n1", std::vector<std::string>{"a"}); }),
       with([&](SyncChange& c) { c.organization = org("n2", std::vector<std::string>{"b"}); }),
       kEditedNote | kEditedTags},
      {"favourites", with([](SyncChange& c) { c.favorite = true; }), with([](SyncChange& c) { c.favorite = false; }),
       kEditedFavorite},
      {"pins", with([](SyncChange& c) {
         c.organization = SyncOrganization{};
         c.organization->pins = SyncPins{true, false, false};
       }),
       with([](SyncChange& c) {
         c.organization = SyncOrganization{};
         c.organization->pins = SyncPins{false, false, true};
       }),
       kEditedPins},
      {"paste texts", text_change(kRecord, false, "a"), text_change(kRecord, false, "b"), kEditedPasteContent},
      {"image texts travel with their versions", ocr_a, ocr_b, 0},
      {"another record", text_change(kRecord, false, "a"), text_change(kHost + ":2", false, "b"), 0},
      {"a creation", text_change(kRecord, true, "a"), text_change(kRecord, false, "b"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conflicting_parts(c.a, c.b), c.parts);
    EXPECT_EQ(conflicting_parts(c.b, c.a), c.parts);
  }
}

}  // namespace
}  // namespace tova::lan_sync
