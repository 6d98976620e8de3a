// Turning the noted writes into the ledger's stamps: records made here join under this device's
// keys, edits move only the stamps of what they changed, deletions leave tombstones, and a
// received key is mapped back to the record it stands for.
#include "lan_sync/ledger/upkeep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lan_sync/ledger/ledger_fixture.h"

namespace tova::lan_sync {
namespace {

using ledger_fixture::kDeviceA;
using ledger_fixture::kDeviceB;
using ledger_fixture::ledger_identity_of;
using ledger_fixture::LedgerStore;
using ledger_fixture::part_stamp;

// Stamps are compared with this reading, so it uses the system clock in milliseconds since the
// epoch rather than a steady clock.
std::int64_t upkeep_wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes noted a few milliseconds from each other get different stamps.
void upkeep_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

class LedgerUpkeepTest : public ::testing::Test {
 protected:
  // Each test gets a new store. It acts as device A and its own records get keys starting with
  // "peer-a:", as in "peer-a:item-1".
  LedgerStore store_;
};

TEST_F(LedgerUpkeepTest, ASnippetMadeHereJoinsUnderThisDevicesKey) {
  const std::int64_t before = upkeep_wall_ms();
  store_.add_text_item("item-1", "hello");
  // This is read before the notes are taken, so the upper bound below shows that the stamp carries
  // the time of the write and not the time of the pass that turned it into a row.
  const std::int64_t after = upkeep_wall_ms();

  const LedgerUpkeep upkeep = store_.take_notes();
  // The two counts differ in meaning: taken is the number of notes used up, changed the number of
  // those that altered the ledger. Later tests have passes with one taken and none changed.
  EXPECT_EQ(upkeep.taken, 1u);
  EXPECT_EQ(upkeep.changed, 1u);
  EXPECT_FALSE(upkeep.more);
  const auto row = store_.row("peer-a:item-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->kind, SyncRecordKind::PasteText);
  EXPECT_EQ(row->local_id, "item-1");
  EXPECT_EQ(row->state, LedgerState::Live);
  EXPECT_EQ(row->seq, 1);
  const auto content = part_stamp(row, SyncPart::Content);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->device, kDeviceA);
  EXPECT_GE(content->at_ms, before);
  EXPECT_LE(content->at_ms, after);
  // What the snippet holds at its default needs no stamp; a snippet has no picture or drawing.
  for (SyncPart part : {SyncPart::Favorite, SyncPart::Note, SyncPart::Tags, SyncPart::Group, SyncPart::Pins}) {
    const auto stamp = part_stamp(row, part);
    ASSERT_TRUE(stamp) << sync_part_name(part);
    EXPECT_TRUE(is_unstamped(*stamp)) << sync_part_name(part);
  }
  EXPECT_FALSE((*row)[SyncPart::Image]);
  EXPECT_FALSE((*row)[SyncPart::Annotation]);
  EXPECT_TRUE(store_.notes().empty());

  // A pass with no notes must not use up a sequence number, so the sequence is still at 1
  // afterwards.
  const LedgerUpkeep idle = store_.take_notes();
  EXPECT_EQ(idle.taken, 0u);
  EXPECT_EQ(idle.changed, 0u);
  EXPECT_EQ(store_.sequence(), 1);
}

TEST_F(LedgerUpkeepTest, RecordsNotToBeTakenAsMadeHereStayOut) {
  // In the first case the "lan-paste-" id marks the record as received, so it is not claimed under
  // this device's key. In the second the id is an ordinary one and the identity's last argument,
  // false, keeps new records out.
  const struct {
    const char* name;
    LedgerIdentity identity;
    const char* id;
  } cases[] = {
      {"a record received from another device", ledger_identity_of(kDeviceA, "peer-a"), "lan-paste-0123"},
      {"new records switched off", ledger_identity_of(kDeviceA, "peer-a", false), "item-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerStore store(c.identity);
    store.add_text_item(c.id, "hello");
    const LedgerUpkeep upkeep = store.take_notes();
    // The note is used up even though no row results. If it stayed, every later pass would meet it
    // again.
    EXPECT_EQ(upkeep.taken, 1u);
    EXPECT_EQ(upkeep.changed, 0u);
    EXPECT_FALSE(store.row_of(LedgerTable::Paste, c.id));
    EXPECT_FALSE(store.row(std::string("peer-a:") + c.id));
    EXPECT_TRUE(store.notes().empty());
    EXPECT_EQ(store.sequence(), 0);
  }
}

// Whether records made here join by themselves or not, one that has a row is kept up to date.
TEST_F(LedgerUpkeepTest, AnEditOfAReceivedRecordIsStampedByThisDevice) {
  for (const bool new_records : {true, false}) {
    SCOPED_TRACE(new_records);
    LedgerStore store(ledger_identity_of(kDeviceA, "peer-a", new_records));
    store.add_text_item("lan-paste-7", "theirs");
    // The note of the insert is cleared before the row exists, and makes no row because of the id.
    // The pass further down therefore sees only the edit.
    store.take_notes();
    LedgerRow row;
    row.wire_key = "peer-b:7";
    row.kind = SyncRecordKind::PasteText;
    row.local_id = "lan-paste-7";
    // The digest is a made-up text that matches no real content, and the stamp is from B at 1000,
    // far behind the wall clock. The edit thus counts as a change and gets the current time.
    row[SyncPart::Content] = LedgerPart{PartStamp{1000, kDeviceB}, "as received"};
    ASSERT_TRUE(store.run([&](db::Connection& conn) { return save_ledger_row(conn, row); }));

    const std::int64_t before = upkeep_wall_ms();
    store.edit_text("lan-paste-7", "edited here", 2000);
    EXPECT_EQ(store.take_notes().changed, 1u);
    const auto stamped = store.row("peer-b:7");
    ASSERT_TRUE(stamped);
    const auto content = part_stamp(stamped, SyncPart::Content);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->device, kDeviceA);
    EXPECT_GE(content->at_ms, before);
    // The edit must stay on the sender's key. A second row under this device's key would make one
    // record look like two.
    EXPECT_FALSE(store.row("peer-a:lan-paste-7"));
  }
}

TEST_F(LedgerUpkeepTest, WithoutAnIdentityTheNotesWait) {
  LedgerStore store(std::nullopt);
  store.add_text_item("item-1", "hello");
  const LedgerUpkeep upkeep = store.take_notes();
  EXPECT_EQ(upkeep.taken, 0u);
  // The note is still there, unlike in the case with new records switched off, so the write is not
  // lost while the ledger has no device to stamp it with.
  EXPECT_EQ(store.notes(), (std::vector<ledger_fixture::LedgerNoteRow>{{1, "item-1", true}}));
}

TEST_F(LedgerUpkeepTest, AnEditMovesOnlyTheStampOfWhatItChanged) {
  store_.add_text_item("item-1", "hello");
  store_.take_notes();
  const auto made = store_.row("peer-a:item-1");
  ASSERT_TRUE(made);

  // A new stamp is only pushed past the last stamp of its own part, not past those of other parts.
  // Without the pause, the note and the content could share a millisecond and the strict
  // comparison below would fail.
  upkeep_pause();
  store_.save_note(RecordKind::Paste, "item-1", "remember this");
  EXPECT_EQ(store_.take_notes().changed, 1u);
  const auto noted = store_.row("peer-a:item-1");
  ASSERT_TRUE(noted);
  const auto note = part_stamp(noted, SyncPart::Note);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->device, kDeviceA);
  EXPECT_GT(note->at_ms, part_stamp(made, SyncPart::Content)->at_ms);
  for (SyncPart part : kSyncParts)
    if (part != SyncPart::Note) EXPECT_EQ((*noted)[part], (*made)[part]) << sync_part_name(part);
  // Any change to a row gives it a higher sequence number, even when just one part moved.
  EXPECT_GT(noted->seq, made->seq);

  // The appliers' way of writing: plain SQL on the row.
  upkeep_pause();
  store_.edit_text("item-1", "hello again", 2000);
  EXPECT_EQ(store_.take_notes().changed, 1u);
  const auto edited = store_.row("peer-a:item-1");
  ASSERT_TRUE(edited);
  const auto content = part_stamp(edited, SyncPart::Content);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->device, kDeviceA);
  EXPECT_GT(content->at_ms, note->at_ms);
  for (SyncPart part : kSyncParts)
    if (part != SyncPart::Content) EXPECT_EQ((*edited)[part], (*noted)[part]) << sync_part_name(part);

  // A write that leaves every value as it was changes no stamp and no sequence number.
  store_.execute("UPDATE paste_items SET text_content = text_content WHERE id = 'item-1'");
  const LedgerUpkeep rewrite = store_.take_notes();
  EXPECT_EQ(rewrite.taken, 1u);
  EXPECT_EQ(rewrite.changed, 0u);
  EXPECT_EQ(store_.row("peer-a:item-1"), edited);
}

TEST_F(LedgerUpkeepTest, ADeletedRecordLeavesATombstoneWithItsStamps) {
  store_.add_text_item("item-1", "hello");
  store_.save_note(RecordKind::Paste, "item-1", "a note");
  store_.take_notes();
  const auto live = store_.row("peer-a:item-1");
  ASSERT_TRUE(live);

  store_.execute("DELETE FROM paste_items WHERE id = 'item-1'");
  EXPECT_EQ(store_.take_notes().changed, 1u);
  const auto gone = store_.row("peer-a:item-1");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->state, LedgerState::Deleted);
  // A deletion moves no stamp and keeps the parts as they were. The version therefore stays the
  // same too, and only the state and the higher sequence number tell the tombstone from the live
  // row.
  EXPECT_EQ(gone->parts, live->parts);
  EXPECT_EQ(ledger_row_version(*gone), ledger_row_version(*live));
  EXPECT_GT(gone->seq, live->seq);
  EXPECT_TRUE(store_.notes().empty());
}

TEST_F(LedgerUpkeepTest, APassTakesAtMostItsLimitAndSaysWhenMoreWait) {
  for (const char* id : {"item-1", "item-2", "item-3"}) store_.add_text_item(id, id);
  // A limit of zero is allowed and leaves all three notes waiting.
  const LedgerUpkeep none = store_.take_notes(0);
  EXPECT_EQ(none.taken, 0u);
  EXPECT_EQ(store_.notes().size(), 3u);

  // Three notes wait and the limit is 2: two are taken, one is left and more is true. The next
  // pass takes that last one and reports that nothing waits.
  const LedgerUpkeep first = store_.take_notes(2);
  EXPECT_EQ(first.taken, 2u);
  EXPECT_EQ(first.changed, 2u);
  EXPECT_TRUE(first.more);
  EXPECT_EQ(store_.notes().size(), 1u);

  const LedgerUpkeep second = store_.take_notes(2);
  EXPECT_EQ(second.taken, 1u);
  EXPECT_FALSE(second.more);
  for (const char* id : {"item-1", "item-2", "item-3"}) EXPECT_TRUE(store_.row(std::string("peer-a:") + id)) << id;

  // Exactly the limit left: nothing more waits.
  store_.edit_text("item-1", "x", 2);
  store_.edit_text("item-2", "y", 2);
  // Two notes wait and the limit is 2. Taking as many as the limit is not enough to report more;
  // there has to be a note left over.
  const LedgerUpkeep exact = store_.take_notes(2);
  EXPECT_EQ(exact.taken, 2u);
  EXPECT_FALSE(exact.more);
}

TEST_F(LedgerUpkeepTest, AReceivedKeyNamesTheLedgersRecordOrThisDevicesOwn) {
  LedgerRow received;
  received.wire_key = "peer-b:1";
  received.kind = SyncRecordKind::PasteText;
  received.local_id = "lan-paste-1";
  LedgerRow image;
  image.wire_key = "peer-b:2";
  image.kind = SyncRecordKind::Ocr;
  image.local_id = "lan-ocr-2";
  LedgerRow own;
  own.wire_key = "peer-a:5";
  own.kind = SyncRecordKind::PasteText;
  // The local id differs from the "5" in the key on purpose, to show that a row in the ledger wins
  // over reading the id out of the key.
  own.local_id = "5-renamed";
  ASSERT_TRUE(store_.run([&](db::Connection& conn) -> Result<Unit, StorageError> {
    for (LedgerRow* row : {&received, &image, &own}) TOVA_CHECK(save_ledger_row(conn, *row));
    return Unit{};
  }));

  // A row is looked up first. A text row also answers for an image paste, but an Ocr row does not
  // answer for a paste. With no row, a key starting with exactly "peer-a:" gives whatever follows
  // it, so "peer-a:a:b" gives "a:b". An empty rest, a missing colon, a longer name such as
  // "peer-ab" or the name further along in the key gives nothing.
  const struct {
    const char* key;
    SyncRecordKind kind;
    std::optional<std::string> expected;
  } cases[] = {
      {"peer-b:1", SyncRecordKind::PasteText, "lan-paste-1"},
      {"peer-b:1", SyncRecordKind::PasteImage, "lan-paste-1"},
      {"peer-b:2", SyncRecordKind::Ocr, "lan-ocr-2"},
      {"peer-b:2", SyncRecordKind::PasteText, std::nullopt},
      {"peer-b:9", SyncRecordKind::PasteText, std::nullopt},
      {"peer-a:item-7", SyncRecordKind::PasteText, "item-7"},
      {"peer-a:item-7", SyncRecordKind::Ocr, "item-7"},
      {"peer-a:5", SyncRecordKind::PasteText, "5-renamed"},
      {"peer-a:a:b", SyncRecordKind::PasteText, "a:b"},
      {"peer-a", SyncRecordKind::PasteText, std::nullopt},
      {"peer-a:", SyncRecordKind::PasteText, std::nullopt},
      {"peer-ab:1", SyncRecordKind::PasteText, std::nullopt},
      {"x:peer-a:1", SyncRecordKind::PasteText, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = store_.write([&](db::Connection& conn) { return ledger_local_id(conn, c.key, c.kind); });
    // The outer result says whether the lookup ran, the inner optional whether the key is known.
    // An unknown key is an ordinary answer, not a storage error.
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, c.expected) << c.key << " as " << sync_record_kind_name(c.kind);
  }
}

TEST_F(LedgerUpkeepTest, AStoreWithoutALedgerKnowsNoKeyAndHasNothingToTake) {
  // This store has no ledger, and both calls must still succeed: the pass takes nothing and the
  // lookup finds nothing, instead of failing the transaction around them.
  received_store::ReceivedStore bare;
  auto found = bare.in_transaction([&](db::Connection& conn) -> Result<std::optional<std::string>, StorageError> {
    TOVA_TRY(const LedgerUpkeep upkeep, take_ledger_notes(conn, bare.storage(), 10));
    EXPECT_EQ(upkeep.taken, 0u);
    return ledger_local_id(conn, "peer-a:item-7", SyncRecordKind::PasteText);
  });
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_FALSE(*found);

  // A ledger that names no device yet knows its rows, not its own keys.
  LedgerStore unnamed(std::nullopt);
  auto unnamed_found =
      unnamed.write([&](db::Connection& conn) { return ledger_local_id(conn, "peer-a:item-7", SyncRecordKind::PasteText); });
  ASSERT_TRUE(unnamed_found);
  // The same key gives "item-7" on a store that knows itself as "peer-a". Here there is no name to
  // match the prefix against, so the key stays unknown.
  EXPECT_FALSE(*unnamed_found);
}

}  // namespace
}  // namespace tova::lan_sync
