// Received paste changes on a store that keeps a ledger: a change with stamps is merged value by
// value by the later stamp, a change without them keeps the three-way rules, a change about a
// record not here (or deleted here) leaves the key wanted or the record deleted, and the row
// keeps the stamps of what it took, so that two devices that exchange their edits end alike.
#include "lan_sync/ledger/received_merge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lan_sync/local/local_ids.h"
#include "lan_sync/data/apply/paste.h"
#include "lan_sync/local/builders.h"
#include "lan_sync/local/loaders.h"
#include "lan_sync/local/record_state.h"
#include "lan_sync/ledger/carried.h"
#include "lan_sync/ledger/ledger_fixture.h"
#include "lan_sync/ledger/whole_records.h"
#include "lan_sync/session/storage_session.h"
#include "storage/record_removal.h"
#include "storage/retention.h"

namespace tova::lan_sync {
namespace {

using ledger_fixture::kDeviceA;
using ledger_fixture::kDeviceB;
using ledger_fixture::kDeviceC;
using ledger_fixture::kFarFuture;
using ledger_fixture::ledger_identity_of;
using ledger_fixture::LedgerStore;
using ledger_fixture::part_stamp;
using ledger_fixture::stamp_of;
using ledger_fixture::stamped_text_change;

const std::string kMergedKey = "peer-b:1";

// One device in a test: its store (device A under peer-a unless told) and its session's table.
struct MergeDevice {
  explicit MergeDevice(LedgerIdentity identity = ledger_identity_of(kDeviceA, "peer-a")) : store(identity) {}

  Result<std::optional<ApplyOutcome>> apply(const SyncChange& change) {
    return apply_received_paste_item(pastes, store.storage(), change, RetentionSettings{}, false);
  }
  std::optional<ApplyOutcome> applied(const SyncChange& change) {
    auto answer = apply(change);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? *answer : std::nullopt;
  }
  const SyncPasteItem* entry(const std::string& key = kMergedKey) {
    return received_store::session_entry<SyncPasteItem>(pastes, key);
  }

  LedgerStore store;
  SessionKindTables pastes;
};

const std::string kMergedId = lan_paste_item_id(kMergedKey);

SyncScope merge_paste_scope() {
  SyncScope scope;
  scope.paste = scope.paste_text = scope.paste_favorites = true;
  scope.paste_groups = scope.paste_tags = scope.paste_notes = scope.paste_pins = true;
  return scope;
}

// Edits noted a few milliseconds from each other get different stamps.
void merge_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

class LedgerApplyTest : public ::testing::Test {};

TEST_F(LedgerApplyTest, AReceivedTextWinsOverALocalEditOnlyWhenStampedLater) {
  const struct {
    const char* name;
    std::int64_t received_at;
    const char* text;
    const char* pending;  // the text the session entry holds (a local one still to go out: the base)
    bool local_stamp;     // the row ends with this device's stamp
  } cases[] = {
      {"received later", kFarFuture, "theirs", "theirs", false},
      {"received earlier", 2000, "mine", "base", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeDevice device;
    const auto created = device.applied(stamped_text_change(kMergedKey, "base", true, stamp_of(1000, kDeviceB)));
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->created);
    EXPECT_EQ(part_stamp(device.store.row(kMergedKey), SyncPart::Content), stamp_of(1000, kDeviceB));

    device.store.edit_text(kMergedId, "mine", 2000);
    device.applied(stamped_text_change(kMergedKey, "theirs", false, stamp_of(c.received_at, kDeviceB), 3000));
    EXPECT_EQ(device.store.text_of(kMergedId), c.text);
    ASSERT_NE(device.entry(), nullptr);
    EXPECT_EQ(device.entry()->text, c.pending);
    const auto content = part_stamp(device.store.row(kMergedKey), SyncPart::Content);
    ASSERT_TRUE(content);
    if (c.local_stamp) {
      EXPECT_EQ(content->device, kDeviceA);
      EXPECT_GT(content->at_ms, 1000);
    } else {
      EXPECT_EQ(*content, stamp_of(kFarFuture, kDeviceB));
    }
    EXPECT_TRUE(device.store.notes().empty());
  }
}

TEST_F(LedgerApplyTest, TheFavouriteAndTheNoteAreDecidedOnTheirOwn) {
  const struct {
    const char* name;
    std::int64_t text_at;
    std::int64_t note_at;
    const char* text;
    const char* note;
  } cases[] = {
      {"text earlier, note later", 2000, kFarFuture, "mine", "their note"},
      {"text later, note earlier", kFarFuture, 2000, "theirs", "my note"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeDevice device;
    device.applied(stamped_text_change(kMergedKey, "base", true, stamp_of(1000, kDeviceB)));
    device.store.edit_text(kMergedId, "mine", 2000);
    device.store.save_note(RecordKind::Paste, kMergedId, "my note");

    SyncChange theirs = stamped_text_change(kMergedKey, "theirs", false, stamp_of(c.text_at, kDeviceB), 3000);
    theirs.favorite = true;
    theirs.stamps->favorite = stamp_of(2000, kDeviceB);
    theirs.organization = SyncOrganization{};
    theirs.organization->note = "their note";
    theirs.stamps->note = stamp_of(c.note_at, kDeviceB);
    device.applied(theirs);

    EXPECT_EQ(device.store.text_of(kMergedId), c.text);
    EXPECT_EQ(device.store.note_of(kMergedId), c.note);
    // Never set here: whatever arrives is taken, whatever its time.
    EXPECT_TRUE(device.store.favorite_of(kMergedId));
    const auto row = device.store.row(kMergedKey);
    EXPECT_EQ(part_stamp(row, SyncPart::Favorite), stamp_of(2000, kDeviceB));
    EXPECT_EQ(part_stamp(row, SyncPart::Note)->device, c.note_at == kFarFuture ? kDeviceB : kDeviceA);
    EXPECT_EQ(part_stamp(row, SyncPart::Content)->device, c.text_at == kFarFuture ? kDeviceB : kDeviceA);
  }
}

TEST_F(LedgerApplyTest, AChangeWithoutStampsKeepsTheThreeWayRules) {
  MergeDevice device;
  SyncChange base = stamped_text_change(kMergedKey, "base", true, std::nullopt);
  base.stamps.reset();
  device.applied(base);
  device.store.edit_text(kMergedId, "mine", 2000);

  SyncChange theirs = stamped_text_change(kMergedKey, "theirs", false, std::nullopt, 3000);
  theirs.stamps.reset();
  device.applied(theirs);
  // The local edit stays and still goes out, though nothing said which edit came later.
  EXPECT_EQ(device.store.text_of(kMergedId), "mine");
  ASSERT_NE(device.entry(), nullptr);
  EXPECT_EQ(device.entry()->text, "base");

  // About a record this session never exchanged: nothing, and the ledger is not told of it.
  SyncChange stranger = stamped_text_change("peer-b:2", "late", false, std::nullopt);
  stranger.stamps.reset();
  auto answer = device.apply(stranger);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(*answer);
  EXPECT_FALSE(device.store.row("peer-b:2"));
  EXPECT_EQ(device.store.paste_count(), 1);
}

TEST_F(LedgerApplyTest, AChangeAboutARecordNotHereLeavesItWanted) {
  MergeDevice device;
  auto answer = device.apply(stamped_text_change(kMergedKey, "theirs", false, stamp_of(5000, kDeviceB)));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(*answer);
  EXPECT_EQ(device.store.paste_count(), 0);
  EXPECT_FALSE(device.pastes.record_map.contains(kMergedKey));
  const auto wanted = device.store.row(kMergedKey);
  ASSERT_TRUE(wanted);
  EXPECT_EQ(wanted->state, LedgerState::Wanted);
  EXPECT_EQ(wanted->kind, SyncRecordKind::PasteText);
  EXPECT_EQ(wanted->local_id, kMergedId);
  auto listed = device.store.write([](db::Connection& conn) { return wanted_ledger_rows(conn, 10); });
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().wire_key, kMergedKey);

  // The whole record, when it comes, is taken.
  const auto created = device.applied(stamped_text_change(kMergedKey, "theirs", true, stamp_of(5000, kDeviceB)));
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->created);
  EXPECT_EQ(device.store.text_of(kMergedId), "theirs");
  const auto live = device.store.row(kMergedKey);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->state, LedgerState::Live);
  EXPECT_EQ(part_stamp(live, SyncPart::Content), stamp_of(5000, kDeviceB));
}

TEST_F(LedgerApplyTest, ARecordDeletedHereComesBackOnlyWholeAndWithALaterStamp) {
  const struct {
    const char* name;
    bool created;
    PartStamp content;
    std::optional<PartStamp> favorite;  // carried with the text when set
    bool back;
    LedgerState state;
  } cases[] = {
      {"whole, earlier", true, stamp_of(4000, kDeviceB), std::nullopt, false, LedgerState::Deleted},
      {"whole, the deleted stamp", true, stamp_of(5000, kDeviceB), std::nullopt, false, LedgerState::Deleted},
      {"whole, same time by a smaller device", true, stamp_of(5000, kDeviceA), std::nullopt, false,
       LedgerState::Deleted},
      {"whole, later", true, stamp_of(6000, kDeviceB), std::nullopt, true, LedgerState::Live},
      // The favourite was never set here: its stamp is one the deletion did not know of.
      {"whole, an earlier text with a favourite unseen here", true, stamp_of(4000, kDeviceB), stamp_of(100, kDeviceB),
       true, LedgerState::Live},
      {"delta, later", false, stamp_of(6000, kDeviceB), std::nullopt, false, LedgerState::Wanted},
      {"delta, earlier", false, stamp_of(4000, kDeviceB), std::nullopt, false, LedgerState::Deleted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeDevice device;
    device.applied(stamped_text_change(kMergedKey, "base", true, stamp_of(5000, kDeviceB)));
    device.store.execute("DELETE FROM paste_items WHERE id = ?1", {kMergedId});
    device.store.take_notes();
    ASSERT_EQ(device.store.row(kMergedKey)->state, LedgerState::Deleted);

    SyncChange again = stamped_text_change(kMergedKey, "again", c.created, c.content, 6000);
    if (c.favorite) {
      again.favorite = true;
      again.stamps->favorite = c.favorite;
    }
    auto answer = device.apply(again);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(device.store.paste_count(), c.back ? 1 : 0);
    const auto row = device.store.row(kMergedKey);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, c.state);
    if (c.back) {
      EXPECT_EQ(device.store.text_of(kMergedId), "again");
      EXPECT_EQ(part_stamp(row, SyncPart::Content), c.content);
    } else {
      EXPECT_EQ(part_stamp(row, SyncPart::Content), stamp_of(5000, kDeviceB));
    }
  }
}

// A later session holds no entry for the record: the ledger names it, and the stamps decide.
TEST_F(LedgerApplyTest, ARecordHeldSinceAnEarlierSessionIsMergedByStamps) {
  const struct {
    const char* name;
    bool created;
    std::int64_t received_at;
    const char* text;
  } cases[] = {
      {"delta, later", false, kFarFuture, "theirs"},
      {"delta, earlier", false, 2000, "mine"},
      {"whole, later", true, kFarFuture, "theirs"},
      {"whole, earlier", true, 2000, "mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeDevice device;
    device.applied(stamped_text_change(kMergedKey, "base", true, stamp_of(1000, kDeviceB)));
    device.store.edit_text(kMergedId, "mine", 2000);
    device.pastes = SessionKindTables{};

    device.applied(stamped_text_change(kMergedKey, "theirs", c.created, stamp_of(c.received_at, kDeviceB), 3000));
    EXPECT_EQ(device.store.text_of(kMergedId), c.text);
    EXPECT_EQ(device.store.paste_count(), 1);
    const auto content = part_stamp(device.store.row(kMergedKey), SyncPart::Content);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->device, c.received_at == kFarFuture ? kDeviceB : kDeviceA);
  }
}

// The deletion is still only a noted write when the change arrives: the record stays deleted all
// the same.
TEST_F(LedgerApplyTest, ADeletionNotTakenYetStillKeepsTheRecordDeleted) {
  for (const PartStamp& received : {stamp_of(4000, kDeviceB), stamp_of(5000, kDeviceB)}) {
    SCOPED_TRACE(received.at_ms);
    MergeDevice device;
    device.applied(stamped_text_change(kMergedKey, "base", true, stamp_of(5000, kDeviceB)));
    device.store.execute("DELETE FROM paste_items WHERE id = ?1", {kMergedId});

    auto answer = device.apply(stamped_text_change(kMergedKey, "base", true, received));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(device.store.paste_count(), 0);
    device.store.take_notes();
    const auto row = device.store.row(kMergedKey);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, LedgerState::Deleted);
  }
}

// A snippet whose note was written here and which was then removed for good before any pass took
// the note: the store's removal step stamps the note while the snippet still stands, so the
// tombstone holds it, and another device's earlier note (which this device wrote over without
// receiving it) does not bring the snippet back; a later one does.
TEST_F(LedgerApplyTest, AWriteNotTakenBeforeARemovalForGoodStaysInTheTombstone) {
  set_record_removal_step(stamp_record_before_removal);
  for (const std::int64_t noted_at : {std::int64_t{2000}, kFarFuture}) {
    SCOPED_TRACE(noted_at);
    MergeDevice device;
    device.applied(stamped_text_change(kMergedKey, "base", true, stamp_of(1000, kDeviceB)));
    device.store.save_note(RecordKind::Paste, kMergedId, "my note");
    device.store.run([&](db::Connection& conn) -> Result<Unit, StorageError> {
      TOVA_CHECK(before_record_removed(conn, device.store.storage(), RecordKind::Paste, kMergedId));
      TOVA_TRY(const std::int64_t removed, conn.execute("DELETE FROM paste_items WHERE id = ?1", {kMergedId}));
      (void)removed;
      return Unit{};
    });
    device.store.take_notes();
    const auto tombstone = device.store.row(kMergedKey);
    ASSERT_TRUE(tombstone);
    ASSERT_EQ(tombstone->state, LedgerState::Deleted);
    EXPECT_EQ(part_stamp(tombstone, SyncPart::Note)->device, kDeviceA) << "the note written before the removal";

    SyncChange theirs = stamped_text_change(kMergedKey, "base", true, stamp_of(1000, kDeviceB));
    theirs.organization = SyncOrganization{};
    theirs.organization->note = "their note";
    theirs.stamps->note = stamp_of(noted_at, kDeviceB);
    device.applied(theirs);
    EXPECT_EQ(device.store.paste_count(), noted_at == kFarFuture ? 1 : 0);
  }
  set_record_removal_step(nullptr);
}

TEST_F(LedgerApplyTest, TheRowKeepsTheStampsOfWhatItTook) {
  MergeDevice device;
  SyncChange change = stamped_text_change(kMergedKey, "base", true, stamp_of(5000, kDeviceB));
  change.favorite = true;
  change.stamps->favorite = stamp_of(6000, kDeviceC);
  device.applied(change);
  const auto row = device.store.row(kMergedKey);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->local_id, kMergedId);
  EXPECT_EQ(row->state, LedgerState::Live);
  EXPECT_EQ(part_stamp(row, SyncPart::Content), stamp_of(5000, kDeviceB));
  EXPECT_EQ(part_stamp(row, SyncPart::Favorite), stamp_of(6000, kDeviceC));
  // Not carried, at its default: unstamped.
  ASSERT_TRUE(part_stamp(row, SyncPart::Note));
  EXPECT_TRUE(is_unstamped(*part_stamp(row, SyncPart::Note)));
  // The apply's own writes are no edit of this device's.
  EXPECT_TRUE(device.store.notes().empty());
  EXPECT_EQ(device.store.take_notes().changed, 0u);
  EXPECT_EQ(device.store.row(kMergedKey), row);
}

// --- Two devices --------------------------------------------------------------------------------

// The record as `from` sends it whole, stamped from its ledger row.
std::vector<SyncChange> merge_whole_record(MergeDevice& from, const std::string& key, const std::string& label) {
  auto built = from.store.write([&](db::Connection& conn) -> Result<std::vector<SyncChange>, StorageError> {
    TOVA_TRY(const std::optional<LedgerRow> row, read_ledger_row(conn, key));
    if (!row) return err(StorageError::invalid_data("no ledger row for " + key));
    return build_whole_record(conn, from.store.storage(), label, *row, merge_paste_scope());
  });
  return built ? *built : std::vector<SyncChange>{};
}

// What changed in `local_id` since `previous`, as `from` sends it: its edits taken into the
// ledger first, the change stamped from the row.
std::optional<SyncChange> merge_delta(MergeDevice& from, const std::string& key, const std::string& local_id,
                                      const SyncPasteItem& previous, const std::string& label) {
  from.store.take_notes();
  auto built = from.store.write([&](db::Connection& conn) -> Result<std::optional<SyncChange>, StorageError> {
    TOVA_TRY(const std::optional<SyncPasteItem> now, load_sync_paste_item(conn, from.store.storage(), local_id));
    if (!now) return err(StorageError::invalid_data("no item " + local_id));
    TOVA_TRY(std::optional<SyncChange> change,
             build_paste_sync_change(conn, label, from.store.storage(), key, *now, &previous, merge_paste_scope()));
    TOVA_TRY(const std::optional<LedgerRow> row, read_ledger_row(conn, key));
    if (change && row) stamp_change(*change, *row);
    return change;
  });
  return built ? *built : std::nullopt;
}

std::optional<SyncPasteItem> merge_item(MergeDevice& device, const std::string& id) {
  auto item = device.store.write([&](db::Connection& conn) { return load_sync_paste_item(conn, device.store.storage(), id); });
  return item ? *item : std::nullopt;
}

// The maker's snippet "shopping list" with the note "milk first", both in its ledger: its key.
std::string noted_shopping_list(MergeDevice& maker) {
  maker.store.add_text_item("item-1", "shopping list");
  maker.store.save_note(RecordKind::Paste, "item-1", "milk first");
  maker.store.take_notes();
  return "peer-a:item-1";
}

TEST_F(LedgerApplyTest, ARecordPassedOnCarriesItsMakersStamps) {
  MergeDevice maker(ledger_identity_of(kDeviceA, "peer-a"));
  MergeDevice second(ledger_identity_of(kDeviceB, "peer-b"));
  MergeDevice third(ledger_identity_of(kDeviceC, "peer-c"));
  const std::string key = noted_shopping_list(maker);
  const auto made = maker.store.row(key);
  ASSERT_TRUE(made);

  const auto whole = merge_whole_record(maker, key, "devA");
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_TRUE(whole[0].created);
  ASSERT_TRUE(whole[0].stamps);
  EXPECT_EQ(whole[0].stamps->content, part_stamp(made, SyncPart::Content));
  EXPECT_EQ(whole[0].stamps->note, part_stamp(made, SyncPart::Note));
  second.applied(whole[0]);
  const auto held = second.store.row(key);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->stamps(), made->stamps());
  EXPECT_EQ(ledger_row_version(*held), ledger_row_version(*made));
  EXPECT_EQ(second.store.note_of(lan_paste_item_id(key)), "milk first");

  // Passed on by the second device, the record still says who set each value.
  const auto passed = merge_whole_record(second, key, "devB");
  ASSERT_EQ(passed.size(), 1u);
  third.applied(passed[0]);
  const auto third_row = third.store.row(key);
  ASSERT_TRUE(third_row);
  EXPECT_EQ(ledger_row_version(*third_row), ledger_row_version(*made));
  EXPECT_EQ(third.store.text_of(lan_paste_item_id(key)), "shopping list");
}

// A note edited on the second device and not noted in its ledger yet: its whole record sends the
// new note with a stamp of its own, never under the maker's stamp of the note it replaced (a
// device holding the maker's note would keep it for good, the stamps being equal).
TEST_F(LedgerApplyTest, AWholeRecordSendsEachValueWithItsOwnStamp) {
  MergeDevice maker(ledger_identity_of(kDeviceA, "peer-a"));
  MergeDevice second(ledger_identity_of(kDeviceB, "peer-b"));
  MergeDevice third(ledger_identity_of(kDeviceC, "peer-c"));
  const std::string key = noted_shopping_list(maker);
  const auto made = maker.store.row(key);
  ASSERT_TRUE(made);
  const auto whole = merge_whole_record(maker, key, "devA");
  ASSERT_EQ(whole.size(), 1u);
  second.applied(whole[0]);
  third.applied(whole[0]);

  merge_pause();
  second.store.save_note(RecordKind::Paste, lan_paste_item_id(key), "eggs first");
  const auto passed = merge_whole_record(second, key, "devB");
  ASSERT_EQ(passed.size(), 1u);
  ASSERT_TRUE(passed[0].organization && passed[0].organization->note);
  EXPECT_EQ(*passed[0].organization->note, "eggs first");
  ASSERT_TRUE(passed[0].stamps && passed[0].stamps->note);
  EXPECT_EQ(passed[0].stamps->note->device, kDeviceB);
  EXPECT_GT(passed[0].stamps->note->at_ms, part_stamp(made, SyncPart::Note)->at_ms);
  // The edit is in the second device's ledger now, and the third device takes it.
  EXPECT_EQ(part_stamp(second.store.row(key), SyncPart::Note), passed[0].stamps->note);
  third.applied(passed[0]);
  EXPECT_EQ(third.store.note_of(lan_paste_item_id(key)), "eggs first");
  EXPECT_EQ(ledger_row_version(*third.store.row(key)), ledger_row_version(*second.store.row(key)));
}

// Two devices holding one stamp over two notes (a state no path should make, seen after faults)
// see that their versions differ and, sending each other the record, end with one note.
TEST_F(LedgerApplyTest, OneStampOverTwoNotesEndsWithOneNote) {
  MergeDevice maker(ledger_identity_of(kDeviceA, "peer-a"));
  MergeDevice other(ledger_identity_of(kDeviceB, "peer-b"));
  const std::string key = noted_shopping_list(maker);
  const std::string other_id = lan_paste_item_id(key);
  other.applied(merge_whole_record(maker, key, "devA").at(0));

  // The other device's note moves while its row keeps the maker's stamp over it.
  other.store.execute("UPDATE record_notes SET content = 'eggs first' WHERE kind = 'paste' AND record_id = ?1",
                      {other_id});
  ASSERT_TRUE(other.store.run([&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_TRY(const std::optional<SyncPasteItem> item, load_sync_paste_item(conn, other.store.storage(), other_id));
    TOVA_TRY(std::optional<LedgerRow> row, read_ledger_row(conn, key));
    (*row)[SyncPart::Note]->digest = *paste_item_digests(*item)[SyncPart::Note];
    TOVA_TRY(const bool saved, save_ledger_row(conn, *row));
    (void)saved;
    return clear_ledger_note(conn, LedgerTable::Paste, other_id);
  }));
  const auto maker_row = maker.store.row(key);
  const auto other_row = other.store.row(key);
  ASSERT_TRUE(maker_row && other_row);
  ASSERT_EQ(part_stamp(maker_row, SyncPart::Note), part_stamp(other_row, SyncPart::Note));
  EXPECT_NE(ledger_row_version(*maker_row), ledger_row_version(*other_row));

  const auto from_maker = merge_whole_record(maker, key, "devA");
  const auto from_other = merge_whole_record(other, key, "devB");
  ASSERT_EQ(from_maker.size(), 1u);
  ASSERT_EQ(from_other.size(), 1u);
  other.applied(from_maker[0]);
  maker.applied(from_other[0]);
  const auto maker_note = maker.store.note_of("item-1");
  ASSERT_TRUE(maker_note);
  EXPECT_TRUE(*maker_note == "milk first" || *maker_note == "eggs first") << *maker_note;
  EXPECT_EQ(other.store.note_of(other_id), maker_note);
  EXPECT_EQ(ledger_row_version(*maker.store.row(key)), ledger_row_version(*other.store.row(key)));
}

TEST_F(LedgerApplyTest, TwoDevicesEditingAtOnceEndWithTheLaterEdit) {
  const struct {
    const char* name;
    bool maker_first;  // the maker edits first, the other device after it
    const char* winner;
  } cases[] = {
      {"the other device edits last", true, "from the other"},
      {"the maker edits last", false, "from the maker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeDevice maker(ledger_identity_of(kDeviceA, "peer-a"));
    MergeDevice other(ledger_identity_of(kDeviceB, "peer-b"));
    maker.store.add_text_item("item-1", "base");
    maker.store.take_notes();
    const std::string key = "peer-a:item-1";
    const std::string other_id = lan_paste_item_id(key);
    const auto sent = merge_item(maker, "item-1");
    ASSERT_TRUE(sent);
    const auto whole = merge_whole_record(maker, key, "devA");
    ASSERT_EQ(whole.size(), 1u);
    other.applied(whole[0]);
    ASSERT_NE(other.entry(key), nullptr);
    const SyncPasteItem other_base = *other.entry(key);

    merge_pause();
    if (c.maker_first) {
      maker.store.edit_text("item-1", "from the maker", 2000);
      merge_pause();
      other.store.edit_text(other_id, "from the other", 3000);
    } else {
      other.store.edit_text(other_id, "from the other", 3000);
      merge_pause();
      maker.store.edit_text("item-1", "from the maker", 2000);
    }
    const auto from_maker = merge_delta(maker, key, "item-1", *sent, "devA");
    const auto from_other = merge_delta(other, key, other_id, other_base, "devB");
    ASSERT_TRUE(from_maker && from_other);
    ASSERT_TRUE(from_maker->stamps && from_maker->stamps->content);
    ASSERT_TRUE(from_other->stamps && from_other->stamps->content);

    maker.applied(*from_other);
    other.applied(*from_maker);
    EXPECT_EQ(maker.store.text_of("item-1"), c.winner);
    EXPECT_EQ(other.store.text_of(other_id), c.winner);
    const auto maker_row = maker.store.row(key);
    const auto other_row = other.store.row(key);
    ASSERT_TRUE(maker_row && other_row);
    EXPECT_EQ(maker_row->stamps(), other_row->stamps());
    EXPECT_EQ(ledger_row_version(*maker_row), ledger_row_version(*other_row));
  }
}

}  // namespace
}  // namespace tova::lan_sync
