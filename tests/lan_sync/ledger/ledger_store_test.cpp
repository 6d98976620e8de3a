// The ledger in the store: made once, its triggers noting every write of a synced record and of
// what hangs on it, rows saved under increasing sequence numbers only when they change, the
// pages of rows reconciliation reads, and the marks of what was agreed with other ledgers.
#include "lan_sync/ledger/ledger.h"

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
using ledger_fixture::LedgerNoteRow;
using ledger_fixture::LedgerStore;

TEST(LedgerSchema, MadeOnceAndLeftAsItIsAfterwards) {
  // The plain store is used because the constructor of LedgerStore would already have made the
  // ledger.
  received_store::ReceivedStore store;
  auto before = store.in_transaction([](db::Connection& conn) -> Result<bool, StorageError> {
    TOVA_TRY(const bool exists, sync_ledger_exists(conn));
    // Asking for the identity before the ledger exists succeeds and finds none; it is not an
    // error.
    TOVA_TRY(const auto identity, read_ledger_identity(conn));
    EXPECT_FALSE(identity);
    return exists;
  });
  ASSERT_TRUE(before) << before.error().display();
  EXPECT_FALSE(*before);

  const LedgerIdentity identity = ledger_fixture::ledger_identity_of(kDeviceA, "peer-a", false);
  std::string epoch;
  auto made = store.in_transaction([&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_CHECK(ensure_sync_ledger(conn));
    TOVA_TRY(epoch, ledger_epoch(conn));
    TOVA_CHECK(set_ledger_identity(conn, identity));
    LedgerRow row;
    row.wire_key = "peer-a:1";
    row.local_id = "1";
    // Saving one row brings the sequence to 1. A second ensure_sync_ledger that remade the tables
    // would lose this row and start the count again, which the next transaction would see.
    TOVA_TRY(const bool saved, save_ledger_row(conn, row));
    EXPECT_TRUE(saved);
    return Unit{};
  });
  ASSERT_TRUE(made) << made.error().display();
  // An epoch is 32 lowercase hexadecimal digits.
  EXPECT_EQ(epoch.size(), 32u);
  EXPECT_EQ(epoch.find_first_not_of("0123456789abcdef"), std::string::npos) << epoch;

  auto again = store.in_transaction([&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_CHECK(ensure_sync_ledger(conn));
    TOVA_TRY(const bool exists, sync_ledger_exists(conn));
    EXPECT_TRUE(exists);
    TOVA_TRY(const std::string epoch_now, ledger_epoch(conn));
    // The epoch is drawn when the ledger is made and must survive later calls. Marks are stored
    // under it, so a new epoch would make an old ledger look like an unknown one.
    EXPECT_EQ(epoch_now, epoch);
    TOVA_TRY(const auto kept, read_ledger_identity(conn));
    EXPECT_EQ(kept, identity);
    TOVA_TRY(const std::int64_t seq, ledger_sequence(conn));
    EXPECT_EQ(seq, 1);
    TOVA_TRY(const auto row, read_ledger_row(conn, "peer-a:1"));
    EXPECT_TRUE(row);
    return Unit{};
  });
  ASSERT_TRUE(again) << again.error().display();
  // Still one trigger per noted table and operation.
  EXPECT_EQ(store.integer("SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND name = "
                          "'lan_sync_note_paste_items_INSERT'"),
            1);
}

// Marks of what was agreed are looked up by epoch, so two ledgers sharing one could not be told
// apart.
TEST(LedgerSchema, AnotherStoreHasAnotherEpoch) {
  LedgerStore one;
  LedgerStore two;
  auto first = one.write([](db::Connection& conn) { return ledger_epoch(conn); });
  auto second = two.write([](db::Connection& conn) { return ledger_epoch(conn); });
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

// Setting an identity with an empty id succeeds, as the ASSERT below requires. It is the reading
// that then reports none, so a half-filled identity counts as no identity.
TEST(LedgerSchema, AnIdentityNeedsBothIds) {
  const struct {
    LedgerIdentity identity;
    bool read_back;
  } cases[] = {
      {ledger_fixture::ledger_identity_of(kDeviceB, "peer-b", true), true},
      {ledger_fixture::ledger_identity_of(kDeviceB, "peer-b", false), true},
      {ledger_fixture::ledger_identity_of("", "peer-b"), false},
      {ledger_fixture::ledger_identity_of(kDeviceB, ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity.device_id + "/" + c.identity.peer_id);
    // Passing nullopt keeps the fixture from naming its default device first, so what is read back
    // comes from this case's own identity.
    LedgerStore store(std::nullopt);
    auto read = store.write([&](db::Connection& conn) -> Result<std::optional<LedgerIdentity>, StorageError> {
      TOVA_CHECK(set_ledger_identity(conn, c.identity));
      return read_ledger_identity(conn);
    });
    ASSERT_TRUE(read);
    if (c.read_back)
      EXPECT_EQ(*read, c.identity);
    else
      EXPECT_FALSE(*read);
  }
}

// --- Triggers ---------------------------------------------------------------------------------

class LedgerTriggerTest : public ::testing::Test {
 protected:
  // Assets go in before the files that point to them, and files before the records that use them.
  // File 1 is the image of img-1, file 2 the rendered annotation, and file 3 the file of each
  // paste. These inserts are noted as well; the tests clear those notes before they look.
  void SetUp() override {
    for (int asset = 1; asset <= 3; ++asset) {
      store_.execute("INSERT INTO assets (asset_pk, kind, created_at_ms) VALUES (?1, 'image', 1)", {asset});
      store_.execute("INSERT INTO asset_files (asset_file_pk, asset_pk, managed_path) VALUES (?1, ?1, ?2)",
                     {asset, "assets/" + std::to_string(asset)});
    }
    store_.execute(insert_image("img-1"));
    store_.execute(insert_paste("paste-1"));
    store_.execute(insert_path("ref-1"));
    store_.execute("INSERT INTO tags (id, name, name_key) VALUES ('tag-1', 'Home', 'home')");
  }

  // Only img-1 shows the image an annotation is drawn on.
  static std::string insert_image(const std::string& id) {
    // Images other than img-1 get NULL here. The annotation cases expect a note for img-1 alone,
    // although img-2 from the first case is still in the table by then.
    return "INSERT INTO ocr_records (id, timestamp_ms, result, image_asset_file_pk, sort_key, created_at_ms, "
           "updated_at_ms) VALUES ('" + id + "', 1, 'text', " + (id == "img-1" ? "1" : "NULL") + ", 1, 1, 1)";
  }
  static std::string insert_paste(const std::string& id) {
    return "INSERT INTO paste_items (id, kind, text_content, asset_file_pk, filename, modified_at_ms) VALUES ('" + id +
           "', 'text', 'hi', 3, 'clip', 1)";
  }
  static std::string insert_path(const std::string& id) {
    return "INSERT INTO path_references (id, original_path, filename, byte_size, created_at_ms) VALUES ('" + id +
           "', '/x/" + id + "', '" + id + "', 1, 1)";
  }
  // A link row of `table` between the record `id` of `records` (key column `key`) and, for tag
  // links, tag-1.
  static std::string link(const std::string& table, const std::string& records, const std::string& key,
                          const std::string& id, bool tag) {
    // Link tables refer to the integer key of a record, not its text id, so the key is looked up
    // inside the INSERT.
    const std::string record = "(SELECT " + key + " FROM " + records + " WHERE id = '" + id + "')";
    if (tag)
      return "INSERT INTO " + table + " (" + key + ", tag_pk) VALUES (" + record +
             ", (SELECT tag_pk FROM tags WHERE id = 'tag-1'))";
    return "INSERT INTO " + table + " (" + key + ", position, pinned_at_ms) VALUES (" + record + ", 0, 5)";
  }
  // Empties the whole table, which removes exactly the link under test because the case before it
  // added a single row.
  static std::string unlink(const std::string& table) { return "DELETE FROM " + table; }

  LedgerStore store_;
};

// The cases share one store and run in the order listed, and many build on the one before: "image
// untagged" has no setup and removes the link that "image tagged" made. The same holds for
// annotations, pins and record notes. Moving or removing a case can therefore break the next one,
// because a DELETE that finds no row leaves no note.
TEST_F(LedgerTriggerTest, EveryWriteOfARecordOrWhatHangsOnItIsNoted) {
  struct Case {
    std::string name;
    std::vector<std::string> setup;   // run before the notes are cleared
    std::vector<std::string> action;  // the writes whose notes are expected
    std::vector<LedgerNoteRow> expected;
  };
  // The first number is the table the note names: 0 for images, 1 for pastes, 2 for paths. The
  // flag is false for updates and deletions alike, so a note tells that a record was written, and
  // whoever takes it must look at the record to learn whether it still exists.
  const LedgerNoteRow image{0, "img-1", false};
  const LedgerNoteRow paste{1, "paste-1", false};
  const LedgerNoteRow path{2, "ref-1", false};
  // There is one note per record, however many writes it had: inserting paste-3 and then editing
  // it leaves the single note {1, "paste-3", true}, so an edit must not reset the created flag.
  // The deletion cases insert their record in the setup, whose note is cleared. Deleting img-3
  // then gives {0, "img-3", false}.
  std::vector<Case> cases = {
      {"image inserted", {}, {insert_image("img-2")}, {{0, "img-2", true}}},
      {"image updated", {}, {"UPDATE ocr_records SET result = 'new' WHERE id = 'img-1'"}, {image}},
      {"image moved to the trash", {}, {"UPDATE ocr_records SET deleted_at_ms = 5 WHERE id = 'img-1'"}, {image}},
      {"image deleted", {insert_image("img-3")}, {"DELETE FROM ocr_records WHERE id = 'img-3'"}, {{0, "img-3", false}}},
      {"version added",
       {},
       {"INSERT INTO ocr_versions (id, record_pk, ordinal, result, timestamp_ms) SELECT 'v1', record_pk, 0, 'old', 7 "
        "FROM ocr_records WHERE id = 'img-1'"},
       {image}},
      {"version removed",
       {"INSERT INTO ocr_versions (id, record_pk, ordinal, result, timestamp_ms) SELECT 'v2', record_pk, 1, 'old', 7 "
        "FROM ocr_records WHERE id = 'img-1'"},
       {"DELETE FROM ocr_versions WHERE id = 'v2'"},
       {image}},
      {"annotation made",
       {},
       {"INSERT INTO annotation_documents (source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
        "source_height, output_width, output_height, updated_at_ms) VALUES (1, 2, '{}', 4, 4, 4, 4, 50)"},
       {image}},
      {"annotation changed", {}, {"UPDATE annotation_documents SET document_json = '{\"a\":1}'"}, {image}},
      {"annotation removed", {}, {"DELETE FROM annotation_documents"}, {image}},
      {"image tagged", {}, {link("ocr_record_tags", "ocr_records", "record_pk", "img-1", true)}, {image}},
      {"image untagged", {}, {unlink("ocr_record_tags")}, {image}},
      {"paste inserted", {}, {insert_paste("paste-2")}, {{1, "paste-2", true}}},
      {"paste inserted then edited stays a creation",
       {},
       {insert_paste("paste-3"), "UPDATE paste_items SET text_content = 'x' WHERE id = 'paste-3'"},
       {{1, "paste-3", true}}},
      {"paste updated", {}, {"UPDATE paste_items SET text_content = 'new' WHERE id = 'paste-1'"}, {paste}},
      {"paste deleted", {insert_paste("paste-4")}, {"DELETE FROM paste_items WHERE id = 'paste-4'"}, {{1, "paste-4", false}}},
      {"paste tagged", {}, {link("paste_item_tags", "paste_items", "item_pk", "paste-1", true)}, {paste}},
      {"paste untagged", {}, {unlink("paste_item_tags")}, {paste}},
      {"path inserted", {}, {insert_path("ref-2")}, {{2, "ref-2", true}}},
      {"path updated", {}, {"UPDATE path_references SET filename = 'renamed' WHERE id = 'ref-1'"}, {path}},
      {"path deleted", {insert_path("ref-3")}, {"DELETE FROM path_references WHERE id = 'ref-3'"}, {{2, "ref-3", false}}},
      {"path tagged", {}, {link("path_reference_tags", "path_references", "path_ref_pk", "ref-1", true)}, {path}},
      {"path untagged", {}, {unlink("path_reference_tags")}, {path}},
  };
  // Each kind of record has three pin tables of its own, with a key column of its own: record_pk,
  // item_pk or path_ref_pk. The pinned case must come directly before the unpinned one, which
  // deletes the row it made.
  for (const char* pins : {"history_pins", "favorite_pins", "ocr_archive_pins"}) {
    cases.push_back({std::string(pins) + " pinned", {}, {link(pins, "ocr_records", "record_pk", "img-1", false)}, {image}});
    cases.push_back({std::string(pins) + " unpinned", {}, {unlink(pins)}, {image}});
  }
  for (const char* pins : {"paste_pins", "paste_favorite_pins", "paste_archive_pins"}) {
    cases.push_back({std::string(pins) + " pinned", {}, {link(pins, "paste_items", "item_pk", "paste-1", false)}, {paste}});
    cases.push_back({std::string(pins) + " unpinned", {}, {unlink(pins)}, {paste}});
  }
  for (const char* pins : {"path_reference_pins", "path_reference_favorite_pins", "path_reference_archive_pins"}) {
    cases.push_back({std::string(pins) + " pinned",
                     {},
                     {link(pins, "path_references", "path_ref_pk", "ref-1", false)},
                     {path}});
    cases.push_back({std::string(pins) + " unpinned", {}, {unlink(pins)}, {path}});
  }
  // Notes of the three kinds share the table record_notes, so the kind text has to select the
  // ledger's table: "path_ref" with ref-1 must give table 2.
  const struct {
    const char* kind;
    const char* id;
    LedgerNoteRow note;
  } noted[] = {{"ocr", "img-1", image}, {"paste", "paste-1", paste}, {"path_ref", "ref-1", path}};
  for (const auto& n : noted) {
    // Narrows the change and the removal to this kind and id. The three cases pushed below run as
    // written, changed, removed, on the same row.
    const std::string where = " WHERE kind = '" + std::string(n.kind) + "' AND record_id = '" + n.id + "'";
    cases.push_back({std::string(n.kind) + " note written",
                     {},
                     {"INSERT INTO record_notes (kind, record_id, content, row_version, updated_at_ms) VALUES ('" +
                      std::string(n.kind) + "', '" + n.id + "', 'a note', 1, 1)"},
                     {n.note}});
    cases.push_back({std::string(n.kind) + " note changed", {}, {"UPDATE record_notes SET content = 'b'" + where}, {n.note}});
    cases.push_back({std::string(n.kind) + " note removed", {}, {"DELETE FROM record_notes" + where}, {n.note}});
  }
  // A single write to the tag must note each record that carries it, here one of each kind. The
  // expected notes are in table order because notes() sorts them. The links stay in place for the
  // deletion case after this one, which has to be last since it removes tag-1 itself.
  cases.push_back({"tag renamed",
                   {link("ocr_record_tags", "ocr_records", "record_pk", "img-1", true),
                    link("paste_item_tags", "paste_items", "item_pk", "paste-1", true),
                    link("path_reference_tags", "path_references", "path_ref_pk", "ref-1", true)},
                   {"UPDATE tags SET name = 'House' WHERE id = 'tag-1'"},
                   {image, paste, path}});
  // Its links go with the tag.
  cases.push_back({"tag deleted", {}, {"DELETE FROM tags WHERE id = 'tag-1'"}, {image, paste, path}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& sql : c.setup) store_.execute(sql);
    // Cleared after the setup, because the setup's own writes are noted too. For the first case
    // this also drops what SetUp left behind.
    store_.clear_notes();
    for (const std::string& sql : c.action) store_.execute(sql);
    // The full list is compared, so a note for a record the action did not touch fails the case as
    // well.
    EXPECT_EQ(store_.notes(), c.expected);
  }
}

TEST_F(LedgerTriggerTest, ANoteIsDroppedForItsRecordAlone) {
  // Drops the notes left by SetUp, so that exactly two remain after the updates below: paste-1 and
  // ref-1.
  store_.clear_notes();
  store_.execute("UPDATE paste_items SET text_content = 'x' WHERE id = 'paste-1'");
  store_.execute("UPDATE path_references SET filename = 'y' WHERE id = 'ref-1'");
  EXPECT_TRUE(store_.run([](db::Connection& conn) { return clear_ledger_note(conn, LedgerTable::Paste, "paste-1"); }));
  EXPECT_EQ(store_.notes(), (std::vector<LedgerNoteRow>{{2, "ref-1", false}}));
}

// --- Rows -------------------------------------------------------------------------------------

LedgerRow store_test_row(const std::string& key, const std::string& local_id,
                         SyncRecordKind kind = SyncRecordKind::PasteText) {
  LedgerRow row;
  row.wire_key = key;
  row.local_id = local_id;
  row.kind = kind;
  // One part has a real stamp and the other a default one, so rows are saved and compared with
  // both. Tests that change the content stamp or the note digest through these parts rely on both
  // being set.
  row[SyncPart::Content] = LedgerPart{PartStamp{1000, kDeviceA}, "c"};
  row[SyncPart::Note] = LedgerPart{PartStamp{}, "n"};
  return row;
}

TEST(LedgerRows, SavedUnderIncreasingSequenceNumbersAndReadBackWhole) {
  LedgerStore store;
  // This row sets the fields that store_test_row leaves at their defaults, including a stamp with
  // a negative time, so that a column lost in saving or reading shows up in the comparison below.
  LedgerRow first = store_test_row("peer-b:1", "lan-paste-1", SyncRecordKind::PasteImage);
  first[SyncPart::Pins] = LedgerPart{PartStamp{-3, kDeviceB}, "p"};
  first.versions = "set";
  first.collected = true;
  first.state = LedgerState::Wanted;
  LedgerRow second = store_test_row("peer-a:2", "2", SyncRecordKind::Ocr);

  auto saved = store.write([&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_TRY(const bool one, save_ledger_row(conn, first));
    TOVA_TRY(const bool two, save_ledger_row(conn, second));
    EXPECT_TRUE(one && two);
    return Unit{};
  });
  ASSERT_TRUE(saved);
  // Saving writes the number it assigned back into the row passed in. Without that, the
  // comparisons with the rows read back would fail on seq.
  EXPECT_EQ(first.seq, 1);
  EXPECT_EQ(second.seq, 2);
  EXPECT_EQ(store.sequence(), 2);
  EXPECT_EQ(store.row("peer-b:1"), first);
  EXPECT_EQ(store.row("peer-a:2"), second);
  // Found by the table of its kind: a paste image lives with the paste texts.
  EXPECT_EQ(store.row_of(LedgerTable::Paste, "lan-paste-1"), first);
  // The local id exists, but under another table. The lookup goes by table and id together and
  // finds nothing, without an error.
  EXPECT_EQ(store.row_of(LedgerTable::Image, "lan-paste-1"), std::nullopt);
  EXPECT_EQ(store.row_of(LedgerTable::Image, "2"), second);
  EXPECT_EQ(store.row("peer-a:3"), std::nullopt);
}

TEST(LedgerRows, AnUnchangedRowIsNeitherWrittenNorRenumbered) {
  LedgerStore store;
  LedgerRow row = store_test_row("peer-a:1", "1");
  LedgerRow other = store_test_row("peer-a:2", "2");
  auto done = store.write([&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_CHECK(save_ledger_row(conn, row));
    TOVA_CHECK(save_ledger_row(conn, other));
    // The same row again, also under a sequence number it never had.
    LedgerRow same = row;
    same.seq = 0;
    TOVA_TRY(const bool written, save_ledger_row(conn, same));
    EXPECT_FALSE(written);
    // The save reports false and still puts the stored number into the row: seq was set to 0 and
    // comes back as 1. A caller can therefore use seq after either outcome.
    EXPECT_EQ(same.seq, 1);
    TOVA_TRY(const std::int64_t seq, ledger_sequence(conn));
    // The skipped save used up no number. The counter stays at 2, the number of the second row.
    EXPECT_EQ(seq, 2);
    return Unit{};
  });
  ASSERT_TRUE(done);

  // Any change of what it holds is written under the next number.
  const struct {
    const char* name;
    void (*change)(LedgerRow&);
  } changes[] = {
      {"state", [](LedgerRow& r) { r.state = LedgerState::Deleted; }},
      {"a stamp", [](LedgerRow& r) { r[SyncPart::Content]->stamp.at_ms += 1; }},
      {"a digest", [](LedgerRow& r) { r[SyncPart::Note]->digest = "n2"; }},
      {"a new part", [](LedgerRow& r) { r[SyncPart::Tags] = LedgerPart{PartStamp{}, "t"}; }},
      {"the versions", [](LedgerRow& r) { r.versions = "v2"; }},
      {"the collection flag", [](LedgerRow& r) { r.collected = true; }},
      {"the local id", [](LedgerRow& r) { r.local_id = "1b"; }},
  };
  // The two rows saved above hold numbers 1 and 2, so the first change is expected under 3 and the
  // seventh under 9.
  std::int64_t expected_seq = 2;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.change(row);
    auto written = store.write([&](db::Connection& conn) { return save_ledger_row(conn, row); });
    ASSERT_TRUE(written);
    EXPECT_TRUE(*written);
    EXPECT_EQ(row.seq, ++expected_seq);
    // The row is looked up by its wire key, which stays the same throughout. Even after the local
    // id changes to "1b", the save has replaced the stored row under that key.
    EXPECT_EQ(store.row("peer-a:1"), row);
  }
}

TEST(LedgerRows, PagesAfterASequenceNumberAndTheWantedOnes) {
  LedgerStore store;
  std::vector<LedgerRow> rows;
  for (int i = 1; i <= 4; ++i) rows.push_back(store_test_row("peer-b:" + std::to_string(i), "lan-" + std::to_string(i)));
  // Indexes count from 0: rows[1] is peer-b:2 and rows[3] is peer-b:4, both wanted, while rows[2]
  // is peer-b:3, deleted.
  rows[1].state = LedgerState::Wanted;
  rows[3].state = LedgerState::Wanted;
  rows[2].state = LedgerState::Deleted;
  auto done = store.write([&](db::Connection& conn) -> Result<Unit, StorageError> {
    for (LedgerRow& row : rows) TOVA_CHECK(save_ledger_row(conn, row));
    // The first row changes last: it moves to the end of the pages.
    rows[0][SyncPart::Content]->stamp.at_ms = 2000;
    // The four rows got numbers 1 to 4 in the loop. This second save gives peer-b:1 number 5, so
    // the order by number becomes 2, 3, 4, 1.
    TOVA_CHECK(save_ledger_row(conn, rows[0]));
    return Unit{};
  });
  ASSERT_TRUE(done);

  // The wire keys of one page, in the order the ledger returns them. `after` is exclusive: the row
  // with that number is not part of the page.
  const auto keys = [&](std::int64_t after, std::size_t limit) {
    std::vector<std::string> out;
    auto page = store.write([&](db::Connection& conn) { return ledger_rows_after(conn, after, limit); });
    EXPECT_TRUE(page);
    if (page)
      for (const LedgerRow& row : *page) out.push_back(row.wire_key);
    return out;
  };
  // The deleted peer-b:3 is listed as well, so a reader of the pages learns of deletions too.
  EXPECT_EQ(keys(0, 100), (std::vector<std::string>{"peer-b:2", "peer-b:3", "peer-b:4", "peer-b:1"}));
  // After 3 come numbers 4 and 5, which belong to peer-b:4 and the renumbered peer-b:1.
  EXPECT_EQ(keys(3, 100), (std::vector<std::string>{"peer-b:4", "peer-b:1"}));
  EXPECT_EQ(keys(0, 2), (std::vector<std::string>{"peer-b:2", "peer-b:3"}));
  // 5 is the highest number given out, so a reader that has reached it gets an empty page, not an
  // error.
  EXPECT_EQ(keys(5, 100), (std::vector<std::string>{}));

  const auto wanted = [&](std::size_t limit) {
    std::vector<std::string> out;
    auto page = store.write([&](db::Connection& conn) { return wanted_ledger_rows(conn, limit); });
    EXPECT_TRUE(page);
    if (page)
      for (const LedgerRow& row : *page) out.push_back(row.wire_key);
    return out;
  };
  // Rows in another state are passed over: peer-b:1 keeps its default state and peer-b:3 is
  // deleted.
  EXPECT_EQ(wanted(10), (std::vector<std::string>{"peer-b:2", "peer-b:4"}));
  EXPECT_EQ(wanted(1), (std::vector<std::string>{"peer-b:2"}));
}

// --- Marks ------------------------------------------------------------------------------------

TEST(LedgerMarks, AnUnknownLedgerStartsFresh) {
  LedgerStore store;
  auto mark = store.write([](db::Connection& conn) { return read_ledger_mark(conn, "epoch-x"); });
  ASSERT_TRUE(mark);
  // The answer is a mark for the epoch asked for, with no device and both numbers at 0. Saved rows
  // are numbered from 1, so reading after 0 takes in every row.
  EXPECT_EQ(*mark, (LedgerMark{"epoch-x", "", 0, 0}));
}

TEST(LedgerMarks, SavedOverwrittenAndListedNewestFirst) {
  LedgerStore store;
  // The pause comes after each save, so a later mark gets a later time. With two saves in the same
  // millisecond, "newest first" would have no defined answer.
  const auto save = [&](const LedgerMark& mark) {
    EXPECT_TRUE(store.run([&](db::Connection& conn) { return save_ledger_mark(conn, mark); }));
    // Marks saved milliseconds from each other, so their order is the order of saving.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  };
  const auto listed = [&](std::size_t limit) {
    auto marks = store.write([&](db::Connection& conn) { return list_ledger_marks(conn, limit); });
    return marks ? *marks : std::vector<LedgerMark>{};
  };
  const LedgerMark older{"epoch-b", kDeviceB, 5, 7};
  const LedgerMark newer{"epoch-a", kDeviceA, 11, 0};
  save(older);
  save(newer);
  auto read = store.write([](db::Connection& conn) { return read_ledger_mark(conn, "epoch-b"); });
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, older);
  EXPECT_EQ(listed(10), (std::vector<LedgerMark>{newer, older}));
  EXPECT_EQ(listed(1), (std::vector<LedgerMark>{newer}));

  // The epoch is the same as that of the older mark, so this save replaces it: the list still has
  // two marks, now with epoch-b in front. The first listing also happened to be in order of epoch
  // name; this one is not, which shows that the time of saving decides.
  const LedgerMark moved{"epoch-b", kDeviceB, 9, 8};
  save(moved);
  EXPECT_EQ(listed(10), (std::vector<LedgerMark>{moved, newer}));
}

// --- Kept wants ---------------------------------------------------------------------------------

TEST(LedgerKeptWants, KeptOncePerKeyOldestFirstAndTheOldestGivesWayWhenFull) {
  LedgerStore store;
  // Entries are kept with their deleted flag set, so the comparison below also shows that the flag
  // is stored.
  const auto keep = [&](const std::string& key, const std::string& version) {
    EXPECT_TRUE(store.run([&](db::Connection& conn) {
      return keep_want(conn, LedgerEntry{key, SyncRecordKind::Ocr, version, true});
    }));
  };
  const auto kept = [&](std::size_t limit) {
    auto wants = store.write([&](db::Connection& conn) { return read_kept_wants(conn, limit); });
    EXPECT_TRUE(wants);
    return wants ? *wants : std::vector<LedgerEntry>{};
  };
  keep("peer-b:1", "v1");
  // Makes peer-b:1 strictly older than peer-b:2. No pause is needed before it is kept again, since
  // that replaces its version and leaves its place alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  keep("peer-b:2", "v2");
  keep("peer-b:1", "v3");
  EXPECT_EQ(kept(10), (std::vector<LedgerEntry>{{"peer-b:1", SyncRecordKind::Ocr, "v3", true},
                                                {"peer-b:2", SyncRecordKind::Ocr, "v2", true}}))
      << "a key kept again keeps its place, with the version listed last";
  // From here on peer-b:2 is the oldest want, the one that has to give way later.
  EXPECT_TRUE(store.run([](db::Connection& conn) { return drop_kept_want(conn, "peer-b:1"); }));
  EXPECT_EQ(kept(10).size(), 1u);

  // One want is left, so i starts at 1 and the first key added is peer-c:1001. Together with
  // peer-b:2 the loop fills the list to exactly kMaxKeptWants.
  for (std::size_t i = kept(kMaxKeptWants).size(); i < kMaxKeptWants; ++i) keep("peer-c:" + std::to_string(1000 + i), "v");
  // Asks for one more than the limit, so a list that had grown past it would be noticed.
  ASSERT_EQ(kept(kMaxKeptWants + 1).size(), kMaxKeptWants);
  // The list is full, but this key is already in it. Its version is replaced and nothing is pushed
  // out, so peer-b:2 is still first.
  keep("peer-c:1001", "again");
  EXPECT_EQ(kept(kMaxKeptWants + 1).size(), kMaxKeptWants) << "a key already kept takes no other's place";
  EXPECT_EQ(kept(1).front().key, "peer-b:2");
  // A new key in a full list: the size stays at the limit, the oldest want is removed and the new
  // one goes to the end.
  keep("peer-d:1", "v");
  const std::vector<LedgerEntry> full = kept(kMaxKeptWants + 1);
  EXPECT_EQ(full.size(), kMaxKeptWants);
  EXPECT_NE(full.front().key, "peer-b:2") << "the oldest gave way";
  EXPECT_EQ(full.back().key, "peer-d:1");
}

}  // namespace
}  // namespace tova::lan_sync
