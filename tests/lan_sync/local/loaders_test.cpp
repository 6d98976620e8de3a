// What LAN sync reads of image records, their content and annotations, paste items, record
// organisation and transfer groups, and that a second read with the first as cache re-reads only
// what changed.
#include "lan_sync/local/loaders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lan_sync/data/loader_store.h"
#include "lan_sync/local/record_organization.h"
#include "lan_sync/data/transfer_sources.h"
#include "storage/store.h"
#include "support/image_fixtures.h"

namespace tova::lan_sync {
// Named, not anonymous: the test sources are compiled together.
namespace loaders_test {

namespace fs = std::filesystem;
using loader_store::AssetRow;
using loader_store::Bytes;
using loader_store::LoaderStore;
using loader_store::OcrRow;

Bytes png_1x1(std::uint8_t grey) {
  return image::fixtures::make_png({.width = 1, .height = 1, .color_type = 0, .bit_depth = 8, .rows = {0, grey}});
}

// The helpers run a loader inside on_writer, which supplies the connection and storage. row()
// gives the state without content, and content() completes such a state, optionally using an
// earlier one as cache.
class SyncLoadersTest : public loader_store::LoaderStoreTest {
 protected:
  // For records that must exist. A load error or a missing record is reported as a failure, and a
  // default state is returned so that the caller can go on without dereferencing nothing.
  ImageRecordState row(const std::string& id) {
    auto r = on_writer([&](db::Connection& c, Storage&) { return load_sync_ocr_record(c, id); });
    EXPECT_TRUE(r && *r) << id << (r ? "" : r.error().display());
    return r && *r ? **r : ImageRecordState{};
  }
  // previous is the cache; nullptr forces a full read.
  Result<ImageRecordState, StorageError> content(const ImageRecordState& current, const ImageRecordState* previous) {
    return on_writer(
        [&](db::Connection& c, Storage& s) { return load_sync_record_content(c, s, current, previous); });
  }
  // Two levels of absence: a failed result is a load error, while a successful one holding no item
  // means there is nothing to sync under that id.
  Result<std::optional<SyncPasteItem>, StorageError> paste(const std::string& id) {
    return on_writer([&](db::Connection& c, Storage& s) { return load_sync_paste_item(c, s, id); });
  }
  // Calls the organisation reader directly, not through a record loader, so it also serves paste
  // items and path references.
  OrganizationState organization(OrganizedRecordKind kind, const std::string& id) {
    auto r = on_writer([&](db::Connection& c, Storage&) { return read_record_organization(c, kind, id); });
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : OrganizationState{};
  }

};

TEST_F(SyncLoadersTest, ImageRecordRowWithItsFilesAndAnnotation) {
  const auto image = store_.insert_image_file("a.png", png_1x1(1));
  const auto rendered = store_.insert_image_file("a-rendered.png", png_1x1(2));
  store_.insert_ocr({.id = "full", .image_asset = image});
  // The last two arguments come back below as the annotation's update time, 60, and its output
  // height, 9.
  store_.insert_annotation(image, rendered, R"({"schemaVersion":1})", 60, 9);

  const ImageRecordState state = row("full");
  EXPECT_EQ(state.id, "full");
  EXPECT_EQ(state.row_version, 1);
  ASSERT_TRUE(state.image_file);
  EXPECT_EQ(state.image_file->asset_file_pk, image);
  EXPECT_EQ(state.image_file->managed_path, "assets/a.png");
  EXPECT_TRUE(state.image_file->is_present);
  ASSERT_TRUE(state.annotation);
  EXPECT_EQ(state.annotation->rendered.asset_file_pk, rendered);
  EXPECT_EQ(state.annotation->updated_at_ms, 60);
  EXPECT_EQ(state.annotation->output_height, 9u);
  // Loading the row does not fill in the content; that is the separate step done by content().
  EXPECT_FALSE(state.content);
  EXPECT_EQ(state.organization.note, "");
}

TEST_F(SyncLoadersTest, MissingRowsAndDeletedRecords) {
  const auto image = store_.insert_image_file("b.png", png_1x1(3));
  store_.insert_ocr({.id = "deleted", .image_asset = image, .deleted_at_ms = 5});
  store_.insert_ocr({.id = "no-image"});
  // An annotation whose rendered row is gone counts as none (checked off to make the dangling row).
  const auto lone = store_.insert_image_file("c.png", png_1x1(4));
  store_.execute("PRAGMA foreign_keys = OFF");
  store_.insert_annotation(lone, 999, R"({"a":1})");
  store_.execute("PRAGMA foreign_keys = ON");
  store_.insert_ocr({.id = "dangling-annotation", .image_asset = lone});

  // A deleted record and an unknown id look the same to the caller: the load succeeds and holds
  // nothing. Neither is an error.
  auto deleted = on_writer([&](db::Connection& c, Storage&) { return load_sync_ocr_record(c, "deleted"); });
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  auto nobody = on_writer([&](db::Connection& c, Storage&) { return load_sync_ocr_record(c, "nobody"); });
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(*nobody);

  const ImageRecordState bare = row("no-image");
  EXPECT_FALSE(bare.image_file);
  EXPECT_FALSE(bare.annotation);
  // A record without an image can still be completed: its content exists, with neither an image
  // digest nor an annotation.
  auto completed = content(bare, nullptr);
  ASSERT_TRUE(completed) << completed.error().display();
  EXPECT_FALSE(completed->content->image_sha256);
  EXPECT_FALSE(completed->content->annotation);

  EXPECT_FALSE(row("dangling-annotation").annotation);
}

TEST_F(SyncLoadersTest, AnnotationSizeOutsideTheUnsignedRangeIsAConversionError) {
  const auto image = store_.insert_image_file("d.png", png_1x1(5));
  const auto rendered = store_.insert_image_file("d-r.png", png_1x1(6));
  store_.insert_ocr({.id = "huge", .image_asset = image});
  // 2^32 = 4,294,967,296 is one more than an unsigned 32-bit height can hold. The shift needs the
  // 64-bit type, since shifting a 32-bit int by 32 is undefined.
  store_.insert_annotation(image, rendered, "{}", 1, std::int64_t{1} << 32);
  auto r = on_writer([&](db::Connection& c, Storage&) { return load_sync_ocr_record(c, "huge"); });
  ASSERT_FALSE(r);
  // The value is not truncated, nor is the annotation dropped: the whole row load fails, and with
  // an SQLite conversion error, not InvalidData.
  const auto* sqlite = r.error().as<StorageError::Sqlite>();
  ASSERT_TRUE(sqlite);
  EXPECT_EQ(sqlite->error.kind, SqliteError::Kind::ConversionFailure);
}

TEST_F(SyncLoadersTest, FavouriteOnlyForAPositiveIntegerMark) {
  // The mark has to be a JSON integer above zero. 5 counts; 0, -3, the string "5", the fraction
  // 5.5 and a missing member do not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"favoriteAtMs":5})", true},    {R"({"favoriteAtMs":0})", false},   {R"({"favoriteAtMs":-3})", false},
      {R"({"favoriteAtMs":"5"})", false}, {R"({"favoriteAtMs":5.5})", false}, {"{}", false},
  };
  const auto asset = store_.insert_asset({.managed_path = "assets/t.txt"});
  // The same JSON goes into an image record and a paste item, so both loaders are held to one
  // reading of the mark.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "r" + std::to_string(i);
    store_.insert_ocr({.id = id, .unknown_json = cases[i].first});
    store_.insert_paste("p" + std::to_string(i), "text", "t", asset, cases[i].first);
    EXPECT_EQ(row(id).favorite, cases[i].second) << cases[i].first;
    auto item = paste("p" + std::to_string(i));
    ASSERT_TRUE(item && *item);
    EXPECT_EQ((*item)->favorite, cases[i].second) << cases[i].first;
  }
}

TEST_F(SyncLoadersTest, ContentReadsTextVersionsDigestAndDocument) {
  const Bytes bytes = png_1x1(7);
  // An upper-case stored digest is not taken as it stands: the file is hashed.
  std::string upper = loader_store::sha256_hex(bytes);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  store_.write_data_file("assets/e.png", bytes);
  const auto image = store_.insert_asset({.managed_path = "assets/e.png", .sha256 = upper});
  // This asset has neither a file on disk nor a stored digest, and the content load must still
  // succeed.
  const auto rendered = store_.insert_asset({.managed_path = "assets/gone.png"});
  const auto pk = store_.insert_ocr({.id = "e", .image_asset = image, .timestamp_ms = 42, .result = "hello"});
  // The later version is inserted first, so the order expected below must come from the stored
  // values 2 and 1, not from the order of insertion.
  store_.insert_version(pk, "v-late", 2, "second");
  store_.insert_version(pk, "v-early", 1, "first");
  store_.insert_annotation(image, rendered, R"({"schemaVersion":1,"objects":[]})", 77);

  auto loaded = content(row("e"), nullptr);
  ASSERT_TRUE(loaded) << loaded.error().display();
  const ImageRecordContent& c = *loaded->content;
  EXPECT_EQ(c.ocr.timestamp, 42);
  EXPECT_EQ(c.ocr.result, "hello");
  ASSERT_EQ(c.ocr.versions.size(), 2u);
  EXPECT_EQ(c.ocr.versions[0].id, "v-early");
  EXPECT_EQ(c.ocr.versions[1].result, "second");
  EXPECT_FALSE(c.ocr.versions[0].prompt_name);
  EXPECT_EQ(c.image_sha256, loader_store::sha256_hex(bytes));
  ASSERT_TRUE(c.annotation);
  EXPECT_EQ(json::to_compact(c.annotation->document), R"({"schemaVersion":1,"objects":[]})");
  // The rendered file has no digest: its key and the update time stand for it.
  EXPECT_EQ(c.annotation->rendered_sha256, "asset:" + std::to_string(rendered) + ":77");
}

TEST_F(SyncLoadersTest, ASecondLoadWithTheFirstAsCacheReadsNothingUnchanged) {
  const Bytes bytes = png_1x1(8);
  // Without a stored digest the loader has to hash the file, which makes the cached digest matter
  // in the second load.
  const auto image = store_.insert_image_file("f.png", bytes, /*store_digest=*/false);
  const auto rendered = store_.insert_image_file("f-r.png", png_1x1(9));
  const auto pk = store_.insert_ocr({.id = "f", .image_asset = image, .result = "before"});
  store_.insert_annotation(image, rendered, R"({"n":1})", 10);
  auto first = content(row("f"), nullptr);
  ASSERT_TRUE(first) << first.error().display();

  // Change what each part would read, without touching what guards it: the text without a new
  // row version, the image file's bytes, the document without a new update time.
  store_.execute("UPDATE ocr_records SET result = 'after' WHERE record_pk = ?1", {pk});
  // With the file gone there is nothing left to hash, so an equal digest in the second load can
  // come only from the cache.
  fs::remove(store_.data_dir() / "assets/f.png");
  store_.execute("UPDATE annotation_documents SET document_json = '{\"n\":2}'");
  // The row is loaded afresh and only the content comes from the cache, so the guards compared are
  // the ones now in the database.
  auto again = content(row("f"), &*first);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->content, first->content);

  // Now move each guard: every part is read anew.
  store_.execute("UPDATE ocr_records SET row_version = 2 WHERE record_pk = ?1", {pk});
  store_.execute("UPDATE annotation_documents SET updated_at_ms = 11");
  const Bytes replaced = png_1x1(10);
  store_.write_data_file("assets/f2.png", replaced);
  // The new path moves the image's guard. It must point at an existing file, because this time the
  // digest is really computed.
  store_.execute("UPDATE asset_files SET managed_path = 'assets/f2.png' WHERE asset_file_pk = ?1", {image});
  // The cache is still the first load, not the second, so all three guards are compared with their
  // original values.
  auto fresh = content(row("f"), &*first);
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_EQ(fresh->content->ocr.result, "after");
  EXPECT_EQ(fresh->content->image_sha256, loader_store::sha256_hex(replaced));
  EXPECT_EQ(json::to_compact(fresh->content->annotation->document), R"({"n":2})");
}

TEST_F(SyncLoadersTest, PasteItemsByKind) {
  const Bytes bytes = png_1x1(11);
  // No digest is stored, so the one expected for the image item has to come from hashing the file.
  const auto image = store_.insert_image_file("p.png", bytes, /*store_digest=*/false);
  const auto text_asset = store_.insert_asset({.managed_path = "assets/p.txt"});
  store_.insert_paste("text", "text", "copied words", text_asset, R"({"favoriteAtMs":3})");
  store_.insert_paste("image", "image", std::nullopt, image);

  auto text = paste("text");
  ASSERT_TRUE(text && *text) << (text ? "" : text.error().display());
  EXPECT_EQ((*text)->kind, SyncRecordKind::PasteText);
  EXPECT_EQ((*text)->text, "copied words");
  // The insert above passes no time; 77 is what the store fixture writes for a paste row.
  EXPECT_EQ((*text)->modified_at_ms, 77);
  EXPECT_TRUE((*text)->favorite);
  // A text item refers to its asset file too, though its words come from the row and it has no
  // image digest.
  EXPECT_EQ((*text)->file.asset_file_pk, text_asset);
  EXPECT_FALSE((*text)->image_sha256);

  auto picture = paste("image");
  ASSERT_TRUE(picture && *picture) << (picture ? "" : picture.error().display());
  EXPECT_EQ((*picture)->kind, SyncRecordKind::PasteImage);
  EXPECT_EQ((*picture)->image_sha256, loader_store::sha256_hex(bytes));

  auto nobody = paste("nobody");
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(*nobody);
}

TEST_F(SyncLoadersTest, PasteRowsTheSchemaWouldRefuse) {
  // Rows an older or damaged database may hold: written with the checks off.
  const auto asset = store_.insert_asset({.managed_path = "assets/q.txt"});
  // Two switches are needed: the CHECK constraints guard the kind and its text, the foreign keys
  // guard the asset reference. Both are restored before the loads.
  store_.execute("PRAGMA ignore_check_constraints = ON");
  store_.execute("PRAGMA foreign_keys = OFF");
  store_.insert_paste("no-text", "text", std::nullopt, asset);
  store_.insert_paste("file-kind", "file", "x", asset);
  store_.insert_paste("no-asset", "text", "x", 999);
  store_.execute("PRAGMA ignore_check_constraints = OFF");
  store_.execute("PRAGMA foreign_keys = ON");

  // Damage within the row is an error that names the problem. A missing asset row is treated
  // differently: the load succeeds and finds no item, as for an unknown id.
  auto no_text = paste("no-text");
  ASSERT_FALSE(no_text);
  EXPECT_EQ(no_text.error().display(), "数据格式错误：粘贴内容记录缺少文字内容");
  auto file_kind = paste("file-kind");
  ASSERT_FALSE(file_kind);
  EXPECT_EQ(file_kind.error().display(), "数据格式错误：未知的粘贴内容记录类型");
  auto no_asset = paste("no-asset");
  ASSERT_TRUE(no_asset);
  EXPECT_FALSE(*no_asset);
}

TEST_F(SyncLoadersTest, OrganisationOfARecord) {
  // The unknown member "extra" must not cost the record its group.
  const auto pk = store_.insert_ocr(
      {.id = "o",
       .unknown_json = R"({"imageGroup":{"id":"g1","name":"Trip","position":2,"createdAtMs":9,"extra":true}})"});
  const auto work = store_.insert_tag("t-work", "Work", "work");
  const auto alpha = store_.insert_tag("t-alpha", "alpha", "alpha");
  // A tag whose id starts with "system:" is linked like the others but must not appear in the tags
  // that are read.
  const auto system = store_.insert_tag("system:private", "Private", "private");
  for (auto tag : {work, alpha, system})
    store_.execute("INSERT INTO ocr_record_tags (record_pk, tag_pk) VALUES (?1, ?2)", {pk, tag});
  // Only the favourites pin is set, so the three pin flags are told apart below.
  store_.execute("INSERT INTO favorite_pins (record_pk, position, pinned_at_ms) VALUES (?1, 0, 1)", {pk});
  // Notes are found by kind and record id, unlike tags and pins, which use the numeric record key.
  store_.execute("INSERT INTO record_notes (kind, record_id, content, row_version, updated_at_ms) "
                 "VALUES ('ocr', 'o', 'a note', 1, 1)");

  const OrganizationState state = organization(OrganizedRecordKind::Image, "o");
  ASSERT_TRUE(state.group);
  EXPECT_EQ(*state.group, (RecordGroupPart{"g1", "Trip", 2, 9}));
  // Neither insertion order nor byte order: "Work" was inserted first, and its W (0x57) sorts
  // before a (0x61) as bytes, yet "alpha" comes first.
  EXPECT_EQ(state.tags, (std::vector<std::string>{"alpha", "Work"}));
  EXPECT_FALSE(state.pinned_history);
  EXPECT_TRUE(state.pinned_favorites);
  EXPECT_FALSE(state.pinned_archive);
  EXPECT_EQ(state.note, "a note");
  EXPECT_FALSE(state.clipboard_collected);

  // The loaders read it through the installed hook.
  EXPECT_EQ(row("o").organization, state);
}

TEST_F(SyncLoadersTest, GroupObjectsAndCollectedFlags) {
  struct Case {
    std::string unknown_json;
    std::optional<RecordGroupPart> group;
    bool collected;
  };
  // A group may be stored as an object or as an array in the order id, name, position, creation
  // time. The creation time may be missing or null; a missing or negative position, or an id that
  // is not a string, means no group. The collected flag needs a literal true, so 1 does not count.
  // A clipboard_collection object counts even when empty, unless clipboard_collection_manual is
  // true.
  const std::vector<Case> cases = {
      {R"({"imageGroup":["g2","Array",1,null]})", RecordGroupPart{"g2", "Array", 1, std::nullopt}, false},
      {R"({"imageGroup":{"id":"g3","name":"No time","position":0}})", RecordGroupPart{"g3", "No time", 0, std::nullopt},
       false},
      {R"({"imageGroup":{"id":"g4","name":"x"}})", std::nullopt, false},
      {R"({"imageGroup":{"id":7,"name":"x","position":0}})", std::nullopt, false},
      {R"({"imageGroup":"not an object"})", std::nullopt, false},
      {R"({"imageGroup":{"id":"g5","name":"x","position":-1}})", std::nullopt, false},
      {R"({"lanSyncClipboardCollected":true})", std::nullopt, true},
      {R"({"lanSyncClipboardCollected":1})", std::nullopt, false},
      {R"({"clipboard_collection":{}})", std::nullopt, true},
      {R"({"clipboard_collection":{},"clipboard_collection_manual":true})", std::nullopt, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "c" + std::to_string(i);
    store_.insert_ocr({.id = id, .unknown_json = cases[i].unknown_json});
    const OrganizationState state = organization(OrganizedRecordKind::Image, id);
    EXPECT_EQ(state.group, cases[i].group) << cases[i].unknown_json;
    EXPECT_EQ(state.clipboard_collected, cases[i].collected) << cases[i].unknown_json;
  }
  // A repeated member makes the object unreadable, which costs the group and nothing else.
  const auto pk = store_.insert_ocr({.id = "repeat"});
  // Parameters bind by number, not by place in the text: pk is ?1 and the JSON is ?2, although ?2
  // appears first.
  store_.execute("UPDATE ocr_records SET unknown_json = ?2 WHERE record_pk = ?1",
                 {pk, std::string(R"({"imageGroup":{"id":"a","id":"b","name":"x","position":0}})")});
  // The pin gives the reader something besides the group to find, which shows that the bad JSON
  // does not stop the rest from being read.
  store_.execute("INSERT INTO history_pins (record_pk, position, pinned_at_ms) VALUES (?1, 0, 1)", {pk});
  const OrganizationState repeated = organization(OrganizedRecordKind::Image, "repeat");
  EXPECT_FALSE(repeated.group);
  EXPECT_TRUE(repeated.pinned_history);
}

TEST_F(SyncLoadersTest, OrganisationOfOtherKindsAndOfNothing) {
  const auto asset = store_.insert_asset({.managed_path = "assets/o.txt"});
  // Paste items keep their group under "recordGroup", where image records use "imageGroup".
  const auto item = store_.insert_paste("pi", "text", "t", asset,
                                        R"({"recordGroup":{"id":"pg","name":"Clips","position":0}})");
  // Paste items have their own pin table, and its pins are reported as pinned_history.
  store_.execute("INSERT INTO paste_pins (item_pk, position, pinned_at_ms) VALUES (?1, 0, 1)", {item});
  // Same record id, different kind: a lookup by id alone would wrongly attach this note to the
  // paste item.
  store_.execute("INSERT INTO record_notes (kind, record_id, content, row_version, updated_at_ms) "
                 "VALUES ('ocr', 'pi', 'not this kind', 1, 1)");
  const OrganizationState state = organization(OrganizedRecordKind::Paste, "pi");
  ASSERT_TRUE(state.group);
  EXPECT_EQ(state.group->group_id, "pg");
  EXPECT_TRUE(state.pinned_history);
  EXPECT_EQ(state.note, "");

  // An unknown id is not an error. It reads as a state with an empty note and defaults elsewhere,
  // so the note has to be set here for the comparison to hold.
  OrganizationState empty;
  empty.note = std::string();
  EXPECT_EQ(organization(OrganizedRecordKind::PathReference, "nobody"), empty);
}

class TransferGroupSnapshotTest : public SyncLoadersTest {
 protected:
  // Three image records in the legacy group "g" named "Trip", created at 9.
  void SetUp() override {
    // The base set-up comes first because the inserts below use store_.
    SyncLoadersTest::SetUp();
    for (int i = 0; i < 3; ++i)
      store_.insert_ocr({.id = "m" + std::to_string(i),
                         .unknown_json = R"({"imageGroup":{"id":"g","name":"Trip","position":)" + std::to_string(i) +
                                         R"(,"createdAtMs":9}})"});
  }
  // Takes a plain group, so it cannot express a record without one. The guard stays alive across
  // the call because the loader reads through it.
  Result<std::optional<TransferGroup>> snapshot(const std::string& record_id, TransferGroup group) {
    auto guard = read_storage_state(*store_.state());
    EXPECT_TRUE(guard);
    return load_transfer_group_snapshot(**guard, TransferRecord{TransferRecordKind::Ocr, record_id, std::move(group)});
  }
  // Matches the stored group: source "g", three members, created at 9. The transfer's own id,
  // "sent-1", appears nowhere in the store and is not compared with it. Position i belongs to
  // record "mi", so trip(1) fits "m1" alone.
  static TransferGroup trip(std::uint64_t position) { return {"sent-1", "g", "Trip", position, 3, 9}; }
};

TEST_F(TransferGroupSnapshotTest, MatchesOnlyTheGroupAsItStands) {
  auto same = snapshot("m1", trip(1));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, trip(1));

  auto guard = read_storage_state(*store_.state());
  // A record sent without a group passes and yields none, even though "m1" does belong to a stored
  // group.
  auto none = load_transfer_group_snapshot(**guard, TransferRecord{TransferRecordKind::Ocr, "m1", std::nullopt});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  struct Case {
    std::string name;
    std::string record;
    TransferGroup group;
  };
  TransferGroup renamed = trip(1);
  renamed.name = "Holiday";
  TransferGroup counted = trip(1);
  // Count 2 with position 1 is still well formed, since 1 < 2. The refusal must therefore come
  // from comparing it with the three stored members, not from the limits on a transfer group.
  counted.count = 2;
  counted.position = 1;
  TransferGroup timeless = trip(1);
  // An absent creation time is valid in itself but does not match the stored 9; it is not treated
  // as a wildcard.
  timeless.created_at_ms = std::nullopt;
  TransferGroup elsewhere = trip(1);
  elsewhere.source_id = "other";
  // In the first row the group is the right one, but "m2" stands at position 2, not 1. The other
  // rows keep "m1" and alter the group.
  const std::vector<Case> changed = {{"another member at the position", "m2", trip(1)},
                                     {"renamed", "m1", renamed},
                                     {"another count", "m1", counted},
                                     {"another creation time", "m1", timeless},
                                     {"no such group", "m1", elsewhere}};
  for (const Case& c : changed) {
    auto r = snapshot(c.record, c.group);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "SYNC_TRANSFER_CHANGED") << c.name;
  }
}

TEST_F(TransferGroupSnapshotTest, AMalformedGroupIsRefusedBeforeTheStoreIsRead) {
  TransferGroup too_many = trip(1);
  too_many.count = 1'001;
  // Positions start at 0, so the last of three is 2 and 3 is one past the end.
  TransferGroup past_end = trip(3);
  for (const TransferGroup& group : {too_many, past_end}) {
    auto r = snapshot("m1", group);
    ASSERT_FALSE(r);
    // Neither group matches the stored one either, so a comparison would have given
    // SYNC_TRANSFER_CHANGED. Getting the validation text shows that the limits are checked first.
    EXPECT_EQ(r.error(), "数据格式错误：SYNC_INVALID_DATA");
  }
}

}  // namespace loaders_test
}  // namespace tova::lan_sync
