// Applying received image records to a scratch store: creation from a first sync, the gate for
// records without a base, the part-by-part merge that keeps local edits (and the base kept for
// them), annotations, privacy re-evaluation, roll-back and retention.
#include "lan_sync/data/apply/images.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/json.h"
#include "lan_sync/data/apply/image_apply_fixture.h"
#include "lan_sync/data/apply/image_files.h"
#include "lan_sync/local/local_ids.h"
#include "lan_sync/local/record_state.h"
#include "lan_sync/ledger/ledger.h"
#include "lan_sync/ledger/upkeep.h"
#include "storage/assets.h"
#include "storage/retention.h"
#include "support/image_fixtures.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using image_apply_test::content_of;
using image_apply_test::ImageStore;
using image_apply_test::kNow;
using image_apply_test::new_image_change;
using image_apply_test::png_of;
using image_apply_test::sync_png;

// Outcome of one apply, read in two layers: the Result says whether the apply failed, and the
// optional inside it is empty when the change was skipped without an error. The result starts as
// an error, so an outcome that was never filled in reads as a failure and not as a skipped change.
struct AppliedImage {
  Result<ImageApplyResult, StorageError> result = err(StorageError::invalid_data("not run"));
  std::vector<fs::path> created;

  // Unwraps both layers without a check, so a test first asserts result and then *result. On a
  // failed or skipped apply there is no record to refer to.
  const AppliedImageRecord& record() const { return **result; }
  // Hands out shared ownership of the new base, so a test can keep it after this outcome is gone
  // and pass it to the next apply_image.
  std::shared_ptr<const ImageRecordState> state() const { return record().state; }
};

// Runs the applier once with the given base. A null base stands for a record this store has no
// exchanged state for. The context holds plain pointers to the base, the change, the retention
// settings and the list of files. All of them outlive the call, including the default settings, a
// temporary that lasts until the caller's full expression ends.
AppliedImage apply_image(ImageStore& s, const std::string& id, const std::shared_ptr<const ImageRecordState>& base,
                         const SyncChange& change, const RetentionSettings& retention = {}) {
  AppliedImage applied;
  ImageApplyContext context;
  context.local_id = id;
  context.storage = &s.storage();
  context.base = base.get();
  context.change = &change;
  // The list belongs to the outcome that is returned, so the published files can be inspected
  // after a failed apply as well, when there is no record to ask.
  context.created_files = &applied.created;
  context.retention = &retention;
  applied.result = apply_received_image_record(context);
  return applied;
}

// A record created by a first sync with key `key`; its returned state is the base for the next
// change.
std::shared_ptr<const ImageRecordState> create_image_record(ImageStore& s, const std::string& key,
                                                            const SyncChange& change) {
  // The local id is derived from the key, as the tests do when they look the row up afterwards.
  // The missing base makes this a first sync.
  AppliedImage created = apply_image(s, lan_image_record_id(key), nullptr, change);
  EXPECT_TRUE(created.result) << created.result.error().display();
  // Both a failure and a skipped change end as a null pointer, which callers catch with ASSERT_NE
  // before they use the state as a base.
  if (!created.result || !*created.result) return nullptr;
  EXPECT_TRUE(created.record().created);
  return created.state();
}

// A change with no parts at all: each test adds just the parts it wants to send, and a part left
// out means the sender said nothing about it. It has neither image nor timestamp, which a first
// sync must have, so it suits a record that already exists.
SyncChange image_update(const std::string& key) {
  SyncChange change;
  change.key = key;
  change.record_kind = SyncRecordKind::Ocr;
  return change;
}

// Builds a document whose artboard covers the whole source image from its top left corner: for 8
// and 6 it holds artboardWidth 8, artboardHeight 6 and offsets 0. The size checks compare these
// numbers with the image, so a test that wants a misfit passes other numbers here.
json::Value test_annotation_document(std::uint32_t width, std::uint32_t height) {
  auto parsed =
      json::parse(R"({"schemaVersion":1,"objects":[{"type":"rect","x":1}],"artboardWidth":)" + std::to_string(width) +
                  R"(,"artboardHeight":)" + std::to_string(height) + R"(,"sourceLeft":0,"sourceTop":0})");
  EXPECT_TRUE(parsed);
  return parsed ? *parsed : json::Value();
}

// The declared sizes come from the arguments and are not measured from the rendered picture. That
// lets a case declare an output of 5x3 for a picture of 4x3 and expect a refusal. The result is a
// change that sets an annotation, while a default AnnotationChange is one that clears it.
AnnotationChange test_annotation_set(std::uint32_t source_w, std::uint32_t source_h, std::uint32_t out_w,
                                     std::uint32_t out_h, const SyncImage& rendered) {
  SyncAnnotation annotation;
  annotation.document = test_annotation_document(source_w, source_h);
  annotation.rendered = rendered;
  annotation.source_width = source_w;
  annotation.source_height = source_h;
  annotation.output_width = out_w;
  annotation.output_height = out_h;
  return AnnotationChange{annotation};
}

// Later than any clock a test run reads (2100-01-01).
constexpr std::int64_t kFarFutureStamp = 4'102'444'800'000;

// The row version shows how often a record was written: one step for an apply that changed
// something, however many parts it touched, and no step for one that found nothing new.
std::int64_t image_row_version(ImageStore& s, const std::string& id) {
  return s.i64("SELECT row_version FROM ocr_records WHERE id = ?1", {id});
}

// Both kinds of key go through the same creation and differ in two places: the asset folder and
// the extra lanTransferReceived mark. The test reads the row, its versions, its file path and the
// returned state, because the state has to describe the row as written to serve as the next base.
TEST(ReceivedImageRecordApply, AFirstSyncCreatesTheRecordUnderItsKeysId) {
  struct Case {
    std::string key;
    std::string folder;
    bool transfer;
  } cases[] = {
      {"devA:1", "assets/lan-sync", false},
      {"devA:transfer-3", "assets/lan-transfer", true},
  };
  for (const auto& c : cases) {
    ImageStore s;
    // A local row with sort key 41 is already there, so the received record has to take the next
    // one. This is where the 42 in the expected row comes from.
    s.exec(
        "INSERT INTO ocr_records (id, timestamp_ms, sort_key, created_at_ms, updated_at_ms) "
        "VALUES ('local-1', 5, 41, 5, 5)");
    const SyncImage image = sync_png(4, 3);
    SyncChange change = new_image_change(c.key, image);
    change.content = content_of("received text", {"v1", "v2"});
    const std::string id = lan_image_record_id(c.key);
    AppliedImage applied = apply_image(s, id, nullptr, change);
    ASSERT_TRUE(applied.result) << applied.result.error().display();
    ASSERT_TRUE(*applied.result) << c.key;
    const AppliedImageRecord& record = applied.record();
    EXPECT_TRUE(record.created && record.changed && record.image_changed) << c.key;
    EXPECT_EQ(record.outcome.local_id, id);
    EXPECT_EQ(record.outcome.record_kind, SyncRecordKind::Ocr);
    EXPECT_TRUE(record.outcome.created);
    EXPECT_TRUE(record.outcome.content_received);

    // The expected row holds the next sort key, version 1, the received timestamp, the store's
    // clock kNow twice for the two bookkeeping times, and the text. A received record keeps its
    // own time, while created_at_ms and updated_at_ms tell when this store wrote it.
    EXPECT_EQ(s.text("SELECT sort_key || '|' || row_version || '|' || timestamp_ms || '|' || created_at_ms || '|' || "
                     "updated_at_ms || '|' || result FROM ocr_records WHERE id = ?1",
                     {id}),
              "42|1|1700000000500|" + std::to_string(kNow) + "|" + std::to_string(kNow) + "|received text")
        << c.key;
    EXPECT_EQ(s.i64("SELECT json_extract(unknown_json, '$.lanSyncReceived') FROM ocr_records WHERE id = ?1", {id}), 1);
    // json_extract gives NULL for a key that is absent. COALESCE turns that into 0, so the
    // ordinary sync case can be compared as a number too.
    EXPECT_EQ(s.i64("SELECT COALESCE(json_extract(unknown_json, '$.lanTransferReceived'), 0) FROM ocr_records "
                    "WHERE id = ?1",
                    {id}),
              c.transfer ? 1 : 0);
    // The inner query sorts by ordinal first, so the joined text shows the versions in their
    // stored order. The ordinals count from 0 in the order of the received list.
    EXPECT_EQ(s.text("SELECT group_concat(id || ':' || ordinal, ',') FROM (SELECT v.id, v.ordinal FROM ocr_versions v "
                     "JOIN ocr_records r USING (record_pk) WHERE r.id = ?1 ORDER BY v.ordinal)",
                     {id}),
              "v1:0,v2:1");
    // The path is the folder, then a digest of the key, then the digest of the image. Two records
    // with the same picture therefore still get separate files.
    EXPECT_EQ(s.text("SELECT a.managed_path FROM ocr_records r JOIN asset_files a "
                     "ON a.asset_file_pk = r.image_asset_file_pk WHERE r.id = ?1",
                     {id}),
              c.folder + "/" + wire_key_digest(c.key) + "/" + image.sha256 + ".png");
    // One file for the one image, listed on success as well as on failure. The caller needs the
    // list to know what was published should a later step fail.
    ASSERT_EQ(applied.created.size(), 1U);
    EXPECT_TRUE(fs::exists(applied.created[0]));
    ASSERT_NE(record.state, nullptr);
    EXPECT_EQ(record.state->id, id);
    ASSERT_TRUE(record.state->content.has_value());
    EXPECT_EQ(record.state->content->image_sha256, image.sha256);
    EXPECT_EQ(record.state->content->ocr, *change.content);
  }
}

// Pass 0 drops the timestamp and pass 1 drops the image. Either one missing gives the same error,
// and the refusal comes before any row or asset is written.
TEST(ReceivedImageRecordApply, AFirstSyncWithoutTimestampOrImageFailsAndWritesNothing) {
  for (int missing = 0; missing < 2; ++missing) {
    ImageStore s;
    SyncChange change = new_image_change("devA:1", sync_png(2, 2));
    if (missing == 0) change.timestamp.reset();
    if (missing == 1) change.image.reset();
    AppliedImage applied = apply_image(s, lan_image_record_id("devA:1"), nullptr, change);
    ASSERT_FALSE(applied.result) << missing;
    EXPECT_EQ(applied.result.error().display(), "数据格式错误：首次同步记录必须包含图片和创建时间");
    EXPECT_EQ(s.i64("SELECT COUNT(*) FROM ocr_records"), 0);
    EXPECT_TRUE(s.asset_files().empty());
  }
}

// Without a base the applier can't tell which values on an existing row are local edits, so it
// leaves the row alone. This is a skip and not an error: the Result succeeds and the optional
// inside it is empty.
TEST(ReceivedImageRecordApply, WithoutABaseAnExistingRowIsNotTouchedAndADeletedRecordStaysDeleted) {
  // Each value is pasted into the SQL as a literal, since NULL has to be the keyword: the first
  // pass makes a live row, the second one in the trash. The outcome must be the same for both.
  for (const char* deleted : {"NULL", "7"}) {
    ImageStore s;
    const std::string id = lan_image_record_id("devA:1");
    s.exec(std::string("INSERT INTO ocr_records (id, timestamp_ms, result, sort_key, deleted_at_ms, created_at_ms, "
                       "updated_at_ms) VALUES (?1, 5, 'mine', 1, ") +
               deleted + ", 5, 5)",
           {id});
    SyncChange change = new_image_change("devA:1", sync_png(2, 2));
    change.content = content_of("theirs");
    AppliedImage applied = apply_image(s, id, nullptr, change);
    ASSERT_TRUE(applied.result) << applied.result.error().display();
    EXPECT_FALSE(*applied.result) << "deleted_at_ms " << deleted;
    EXPECT_EQ(s.text("SELECT result || '|' || row_version FROM ocr_records WHERE id = ?1", {id}), "mine|1");
    EXPECT_TRUE(s.asset_files().empty());
  }

  // Deleted here after its last exchange: the change is skipped.
  ImageStore s;
  auto base = create_image_record(s, "devA:2", new_image_change("devA:2", sync_png(2, 2)));
  ASSERT_NE(base, nullptr);
  // The row is moved to the trash behind the applier's back, while the base still describes it as
  // live. Having a base is thus not enough: the deletion is checked on the row itself.
  s.exec("UPDATE ocr_records SET deleted_at_ms = 9 WHERE id = ?1", {base->id});
  SyncChange change = image_update("devA:2");
  change.content = content_of("theirs");
  AppliedImage applied = apply_image(s, base->id, base, change);
  ASSERT_TRUE(applied.result) << applied.result.error().display();
  EXPECT_FALSE(*applied.result);
  EXPECT_EQ(s.text("SELECT result || '|' || deleted_at_ms FROM ocr_records WHERE id = ?1", {base->id}), "|9");
}

// No local edit was made since the base, so the received parts are taken as they are. The version
// list is replaced as a whole: b and c go, z comes first, and a moves from ordinal 0 to 1.
TEST(ReceivedImageRecordApply, ReceivedContentReplacesTextAndVersionsAndRaisesTheVersionOnce) {
  ImageStore s;
  SyncChange first = new_image_change("devA:1", sync_png(2, 2));
  first.content = content_of("one", {"a", "b", "c"});
  auto base = create_image_record(s, "devA:1", first);
  ASSERT_NE(base, nullptr);

  SyncChange change = image_update("devA:1");
  change.content = content_of("two", {"z", "a"});
  change.favorite = true;
  change.image = sync_png(2, 2, 9);
  // Moving the clock by 10 makes the write visible in updated_at_ms. With the clock standing
  // still, an apply that forgot to set that column would give the same number.
  s.clock().set_now_ms(kNow + 10);
  AppliedImage applied = apply_image(s, base->id, base, change);
  ASSERT_TRUE(applied.result) << applied.result.error().display();
  ASSERT_TRUE(*applied.result);
  EXPECT_TRUE(applied.record().changed);
  EXPECT_FALSE(applied.record().created);
  // Three parts changed, one row version more.
  EXPECT_EQ(
      s.text("SELECT result || '|' || row_version || '|' || updated_at_ms FROM ocr_records WHERE id = ?1", {base->id}),
      "two|2|" + std::to_string(kNow + 10));
  EXPECT_EQ(s.text("SELECT group_concat(id || ':' || ordinal, ',') FROM (SELECT id, ordinal FROM ocr_versions "
                   "ORDER BY ordinal)"),
            "z:0,a:1");
  auto next = applied.state();
  ASSERT_NE(next, nullptr);
  // The returned base carries the version the row now has. Base and row agree again, which the
  // repeat below relies on to find nothing to do.
  EXPECT_EQ(next->row_version, 2);

  // The same content again: nothing written, the row version stays.
  SyncChange same = image_update("devA:1");
  same.content = change.content;
  same.favorite = true;
  AppliedImage again = apply_image(s, base->id, next, same);
  ASSERT_TRUE(again.result) << again.result.error().display();
  ASSERT_TRUE(*again.result);
  EXPECT_FALSE(again.record().changed);
  EXPECT_EQ(image_row_version(s, base->id), 2);
}

// The merge goes part by part. The text was edited here, so the received text is refused, while
// the favourite was not touched here and is taken. The returned base follows the same split: old
// content, new favourite.
TEST(ReceivedImageRecordApply, ALocalTextEditKeepsItsTextAndTheBaseContentWhileOtherPartsApply) {
  ImageStore s;
  SyncChange first = new_image_change("devA:1", sync_png(2, 2));
  first.content = content_of("one");
  auto base = create_image_record(s, "devA:1", first);
  ASSERT_NE(base, nullptr);
  // Stands in for an edit by the user: the text changes and the row version rises, while the base
  // still describes the text as last exchanged.
  s.exec("UPDATE ocr_records SET result = 'mine', row_version = row_version + 1 WHERE id = ?1", {base->id});

  SyncChange change = image_update("devA:1");
  change.content = content_of("theirs");
  change.favorite = true;
  AppliedImage applied = apply_image(s, base->id, base, change);
  ASSERT_TRUE(applied.result) << applied.result.error().display();
  ASSERT_TRUE(*applied.result);
  EXPECT_EQ(s.text("SELECT result FROM ocr_records WHERE id = ?1", {base->id}), "mine");
  EXPECT_EQ(s.i64("SELECT json_extract(unknown_json, '$.favoriteAtMs') FROM ocr_records WHERE id = ?1", {base->id}),
            kNow);
  auto next = applied.state();
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(next->content && base->content);
  // The local edit still differs from the stored base, so it goes out at the next exchange.
  EXPECT_EQ(next->content->ocr, base->content->ocr);
  // The base keeps version 1 although the row has moved on. Recording the newer version here would
  // make the unsent text look already exchanged.
  EXPECT_EQ(next->row_version, base->row_version);
  EXPECT_TRUE(next->favorite);
}

// Walks one flag through three states: received again unchanged, cleared by the peer, and set here
// again afterwards. Each step passes the state returned by the step before as its base, as
// consecutive exchanges would.
TEST(ReceivedImageRecordApply, FavouriteWritesOnlyAChangeAndUnpinsWhenCleared) {
  ImageStore s;
  SyncChange first = new_image_change("devA:1", sync_png(2, 2));
  first.favorite = true;
  auto base = create_image_record(s, "devA:1", first);
  ASSERT_NE(base, nullptr);
  EXPECT_TRUE(base->favorite);
  const std::string id = base->id;

  SyncChange still = image_update("devA:1");
  still.favorite = true;
  AppliedImage unchanged = apply_image(s, id, base, still);
  ASSERT_TRUE(unchanged.result && *unchanged.result);
  EXPECT_FALSE(unchanged.record().changed);
  EXPECT_EQ(image_row_version(s, id), 1);

  // A pin is put on the record so that the clear has something to remove. A pin left behind would
  // point at a record that is no longer a favourite.
  s.exec(
      "INSERT INTO favorite_pins (record_pk, position, pinned_at_ms) SELECT record_pk, 0, 1 FROM ocr_records "
      "WHERE id = ?1",
      {id});
  SyncChange cleared = image_update("devA:1");
  cleared.favorite = false;
  AppliedImage unpinned = apply_image(s, id, unchanged.state(), cleared);
  ASSERT_TRUE(unpinned.result && *unpinned.result) << (unpinned.result ? "" : unpinned.result.error().display());
  EXPECT_TRUE(unpinned.record().changed);
  // json_type is NULL only when the key is absent; a stored JSON null would give the text 'null'.
  // The check therefore proves that the key was removed and not just emptied.
  EXPECT_EQ(s.i64("SELECT json_type(unknown_json, '$.favoriteAtMs') IS NULL FROM ocr_records WHERE id = ?1", {id}), 1);
  EXPECT_EQ(s.i64("SELECT COUNT(*) FROM favorite_pins"), 0);
  EXPECT_EQ(image_row_version(s, id), 2);

  // A local favourite since the last exchange wins over the received one, and the base keeps
  // the old flag.
  auto now_base = unpinned.state();
  // The flag is set without raising the row version, so the local change can be found only by
  // comparing the flag itself with the base. Base and received are both off and the row is on: the
  // row wins and keeps its time, 5.
  s.exec("UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', 5) WHERE id = ?1", {id});
  AppliedImage local_wins = apply_image(s, id, now_base, cleared);
  ASSERT_TRUE(local_wins.result && *local_wins.result);
  EXPECT_EQ(s.i64("SELECT json_extract(unknown_json, '$.favoriteAtMs') FROM ocr_records WHERE id = ?1", {id}), 5);
  EXPECT_FALSE(local_wins.state()->favorite);
}

// The digest decides whether an image is new. An equal one publishes no file and leaves the row
// alone; a different one gets its own asset, the record is pointed at it, and the old asset is
// queued for collection.
TEST(ReceivedImageRecordApply, ANewImageReplacesAndReleasesTheOldOneButTheSameDigestWritesNothing) {
  ImageStore s;
  auto base = create_image_record(s, "devA:1", new_image_change("devA:1", sync_png(3, 3, 1)));
  ASSERT_NE(base, nullptr);
  const std::int64_t old_pk = base->image_file->asset_file_pk;

  SyncChange same = image_update("devA:1");
  // Built from the same arguments as the first image, so the bytes and with them the digest are
  // the same, although this is a separate object.
  same.image = sync_png(3, 3, 1);
  AppliedImage unchanged = apply_image(s, base->id, base, same);
  ASSERT_TRUE(unchanged.result && *unchanged.result);
  EXPECT_FALSE(unchanged.record().image_changed);
  EXPECT_FALSE(unchanged.record().changed);
  EXPECT_TRUE(unchanged.created.empty());
  EXPECT_EQ(s.asset_files().size(), 1U);

  SyncChange replaced = image_update("devA:1");
  replaced.image = sync_png(3, 3, 2);
  AppliedImage applied = apply_image(s, base->id, unchanged.state(), replaced);
  ASSERT_TRUE(applied.result && *applied.result) << (applied.result ? "" : applied.result.error().display());
  EXPECT_TRUE(applied.record().image_changed);
  EXPECT_TRUE(applied.record().outcome.content_received);
  EXPECT_EQ(applied.created.size(), 1U);
  EXPECT_NE(s.i64("SELECT image_asset_file_pk FROM ocr_records WHERE id = ?1", {base->id}), old_pk);
  // The old asset has to be queued exactly once. None would leave a file that no record uses,
  // which is why its key was remembered before the image was replaced.
  EXPECT_EQ(s.i64("SELECT COUNT(*) FROM asset_gc_queue WHERE asset_file_pk = ?1", {old_pk}), 1);
  EXPECT_EQ(applied.state()->content->image_sha256, replaced.image->sha256);
}

// The counterpart of the local text edit: here the image is kept and the received text goes in.
// The base has to keep the old image facts, or the local image would pass for one already
// exchanged and would never be sent.
TEST(ReceivedImageRecordApply, ALocalImageChangeKeepsTheLocalImageAndTheBaseImageFacts) {
  ImageStore s;
  auto base = create_image_record(s, "devA:1", new_image_change("devA:1", sync_png(3, 3, 1)));
  ASSERT_NE(base, nullptr);
  // The user put another image on the record here.
  std::int64_t local_pk = 0;
  {
    // The connection is held only inside this block and is given up before the row is updated and
    // the change applied.
    auto conn = lock_writer_connection(s.storage());
    ASSERT_TRUE(conn);
    // A list of its own for the file made in this setup. The later check that the apply created no
    // file looks at the applier's list, which this one must not mix with.
    std::vector<fs::path> created;
    auto image = decode_received_sync_image(sync_png(3, 3, 5));
    ASSERT_TRUE(image) << image.error().display();
    auto stored = store_synced_image_file(**conn, s.storage(), "local:5", *image, false, created);
    ASSERT_TRUE(stored) << stored.error().display();
    local_pk = *stored;
  }
  // The row now points at an asset the base doesn't know. That difference in the asset key is what
  // marks the image as changed here.
  s.exec("UPDATE ocr_records SET image_asset_file_pk = ?2, row_version = 2 WHERE id = ?1", {base->id, local_pk});

  SyncChange change = image_update("devA:1");
  change.image = sync_png(3, 3, 2);
  change.content = content_of("theirs");
  AppliedImage applied = apply_image(s, base->id, base, change);
  ASSERT_TRUE(applied.result && *applied.result) << (applied.result ? "" : applied.result.error().display());
  EXPECT_FALSE(applied.record().image_changed);
  EXPECT_TRUE(applied.created.empty());
  EXPECT_EQ(s.i64("SELECT image_asset_file_pk FROM ocr_records WHERE id = ?1", {base->id}), local_pk);
  EXPECT_EQ(s.text("SELECT result FROM ocr_records WHERE id = ?1", {base->id}), "theirs");
  auto next = applied.state();
  EXPECT_EQ(next->image_file, base->image_file);
  EXPECT_EQ(next->content->image_sha256, base->content->image_sha256);
}

// An annotation row is tied to the image it was drawn on, so a new image concerns it even when the
// annotation itself stays the same. The steps run through storing, repeating, changing the image,
// clearing and clearing again, each on the state returned by the one before.
TEST(ReceivedImageRecordApply, AnAnnotationIsStoredOnceAndComparedAgainWithANewImage) {
  ImageStore s;
  auto base = create_image_record(s, "devA:1", new_image_change("devA:1", sync_png(8, 6, 1)));
  ASSERT_NE(base, nullptr);
  const SyncImage rendered = sync_png(4, 3, 7);

  SyncChange annotate = image_update("devA:1");
  annotate.annotation = test_annotation_set(8, 6, 4, 3, rendered);
  AppliedImage applied = apply_image(s, base->id, base, annotate);
  ASSERT_TRUE(applied.result && *applied.result) << (applied.result ? "" : applied.result.error().display());
  EXPECT_TRUE(applied.record().changed);
  // One string checks the whole row: the path of the rendering under the digest of the key, the
  // source size 8x6, the output size 4x3 and the document in compact form.
  EXPECT_EQ(s.text("SELECT a.managed_path || '|' || d.source_width || 'x' || d.source_height || '|' || "
                   "d.output_width || 'x' || d.output_height || '|' || d.document_json FROM annotation_documents d "
                   "JOIN asset_files a ON a.asset_file_pk = d.rendered_asset_file_pk"),
            "assets/annotations/lan-sync/" + wire_key_digest("devA:1") + "/" + rendered.sha256 + ".png|8x6|4x3|" +
                json::to_compact(test_annotation_document(8, 6)));
  EXPECT_EQ(image_row_version(s, base->id), 2);

  // The same annotation again writes nothing.
  AppliedImage same = apply_image(s, base->id, applied.state(), annotate);
  ASSERT_TRUE(same.result && *same.result) << (same.result ? "" : same.result.error().display());
  EXPECT_FALSE(same.record().changed);
  EXPECT_EQ(image_row_version(s, base->id), 2);

  // A new image with the unchanged annotation: the annotation row moves to the new image.
  SyncChange new_image = image_update("devA:1");
  // Other pixels but the same 8x6, so the unchanged annotation still fits. With another size the
  // apply would fail on the check of the document against the source image.
  new_image.image = sync_png(8, 6, 2);
  new_image.annotation = annotate.annotation;
  AppliedImage moved = apply_image(s, base->id, same.state(), new_image);
  ASSERT_TRUE(moved.result && *moved.result) << (moved.result ? "" : moved.result.error().display());
  EXPECT_EQ(s.i64("SELECT COUNT(*) FROM annotation_documents"), 1);
  // Compares the two asset keys inside SQL: 1 means that the annotation's source is the image the
  // record shows now. A single annotation row exists at this point, so the query gives a single
  // line.
  EXPECT_EQ(s.i64("SELECT d.source_asset_file_pk = r.image_asset_file_pk FROM annotation_documents d, ocr_records r "
                  "WHERE r.id = ?1",
                  {base->id}),
            1);

  // Clearing removes it and releases the rendering.
  const std::int64_t rendered_pk = s.i64("SELECT rendered_asset_file_pk FROM annotation_documents");
  SyncChange clear = image_update("devA:1");
  // A change that is present but empty means that the annotation was removed. Leaving the member
  // unset, as image_update does, would mean that the sender said nothing about it.
  clear.annotation = AnnotationChange{};
  AppliedImage cleared = apply_image(s, base->id, moved.state(), clear);
  ASSERT_TRUE(cleared.result && *cleared.result) << (cleared.result ? "" : cleared.result.error().display());
  EXPECT_TRUE(cleared.record().changed);
  EXPECT_EQ(s.i64("SELECT COUNT(*) FROM annotation_documents"), 0);
  EXPECT_EQ(s.i64("SELECT COUNT(*) FROM asset_gc_queue WHERE asset_file_pk = ?1", {rendered_pk}), 1);

  // A clear on a record without an annotation writes nothing.
  AppliedImage nothing = apply_image(s, base->id, cleared.state(), clear);
  ASSERT_TRUE(nothing.result && *nothing.result);
  EXPECT_FALSE(nothing.record().changed);
}

// Each case breaks one rule: an output declared as 5x3 for a rendering of 4x3, a rendering of the
// right size but in JPEG, and a source declared as 8x7 for an image of 8x6. One misfit fails the
// whole change, including parts that would have been fine by themselves.
TEST(ReceivedImageRecordApply, AnAnnotationThatDoesNotFitItsImagesFailsAndRollsEverythingBack) {
  struct Case {
    const char* what;
    AnnotationChange annotation;
    std::string error;
  } cases[] = {
      {"rendered size", test_annotation_set(8, 6, 5, 3, sync_png(4, 3, 7)),
       "数据格式错误：同步标注渲染图的格式或尺寸不匹配"},
      {"rendered as JPEG",
       test_annotation_set(8, 6, 4, 3,
                           make_sync_image(image::fixtures::make_jpeg(4, 3, 1, std::vector<std::uint8_t>(12, 90)))),
       "数据格式错误：同步标注渲染图的格式或尺寸不匹配"},
      {"source size", test_annotation_set(8, 7, 4, 3, sync_png(4, 3, 7)), "数据格式错误：同步标注文档与原图尺寸不匹配"},
  };
  for (const auto& c : cases) {
    // On a new record: the image file was published before the failure and is listed for the
    // caller to remove; the database keeps nothing.
    ImageStore s;
    SyncChange change = new_image_change("devA:1", sync_png(8, 6, 1));
    change.annotation = c.annotation;
    AppliedImage failed = apply_image(s, lan_image_record_id("devA:1"), nullptr, change);
    ASSERT_FALSE(failed.result) << c.what;
    EXPECT_EQ(failed.result.error().display(), c.error) << c.what;
    EXPECT_EQ(s.i64("SELECT COUNT(*) FROM ocr_records"), 0) << c.what;
    EXPECT_EQ(s.i64("SELECT COUNT(*) FROM asset_files"), 0) << c.what;
    // Just the record's image was published; the rendering is refused before it gets a file. A
    // database roll-back can't undo a file on disk, which is why the list has to survive the
    // failure.
    ASSERT_EQ(failed.created.size(), 1U) << c.what;
    EXPECT_TRUE(fs::exists(failed.created[0])) << c.what;

    // On an existing record the local image is read and measured.
    auto base = create_image_record(s, "devA:2", new_image_change("devA:2", sync_png(8, 6, 1)));
    ASSERT_NE(base, nullptr);
    // This update carries no image, so the sizes can be compared only with the picture already
    // stored here. The good text travels along to show that it isn't written either.
    SyncChange update = image_update("devA:2");
    update.annotation = c.annotation;
    update.content = content_of("theirs");
    AppliedImage refused = apply_image(s, base->id, base, update);
    ASSERT_FALSE(refused.result) << c.what;
    EXPECT_EQ(refused.result.error().display(), c.error) << c.what;
    // Still the row as created, with no text and version 1: the received text was rolled back
    // along with the annotation.
    EXPECT_EQ(s.text("SELECT result || '|' || row_version FROM ocr_records WHERE id = ?1", {base->id}), "|1");
  }
}

// Both received parts differ from what is stored, yet neither is taken. The edited annotation
// belongs to the image the record has now, so putting another image under it would part the two;
// the image waits together with the annotation.
TEST(ReceivedImageRecordApply, AnAnnotationEditedHereDuringTheSessionKeepsTheReceivedAnnotationAndImageOut) {
  ImageStore s;
  auto created = create_image_record(s, "devA:1", new_image_change("devA:1", sync_png(8, 6, 1)));
  ASSERT_NE(created, nullptr);
  SyncChange annotate = image_update("devA:1");
  annotate.annotation = test_annotation_set(8, 6, 4, 3, sync_png(4, 3, 7));
  AppliedImage annotated = apply_image(s, created->id, created, annotate);
  ASSERT_TRUE(annotated.result && *annotated.result) << (annotated.result ? "" : annotated.result.error().display());
  auto base = annotated.state();

  // The user edits the annotation document here; its time and sizes stay, so only the session's
  // table of edited annotations tells that the remembered document is stale.
  s.exec("UPDATE annotation_documents SET document_json = json_set(document_json, '$.objects', json('[]'))");
  // The edit is announced under the key of the image it was drawn on. A temp table exists for one
  // SQLite connection only, so the entry is session state and not something stored with the
  // record.
  s.exec("INSERT INTO temp.tovaline_lan_annotations(source_pk) SELECT source_asset_file_pk FROM annotation_documents");
  const std::string edited = s.text("SELECT document_json FROM annotation_documents");

  SyncChange incoming = image_update("devA:1");
  incoming.annotation = test_annotation_set(8, 6, 4, 3, sync_png(4, 3, 8));
  incoming.image = sync_png(8, 6, 2);
  AppliedImage applied = apply_image(s, created->id, base, incoming);
  ASSERT_TRUE(applied.result && *applied.result) << (applied.result ? "" : applied.result.error().display());
  EXPECT_FALSE(applied.record().changed);
  EXPECT_FALSE(applied.record().image_changed);
  EXPECT_EQ(s.text("SELECT document_json FROM annotation_documents"), edited);
  // The stored base keeps the annotation as last exchanged, so the local edit is sent.
  ASSERT_TRUE(applied.state()->content && base->content);
  // The base keeps the annotation the peer last saw. Since the row now holds a different document,
  // comparing the two later brings out the local edit.
  EXPECT_EQ(applied.state()->content->annotation, base->content->annotation);
}

TEST(ReceivedImageRecordApply, ANoteEditedHereStaysAndTheBaseKeepsTheOldNote) {
  // base "from A", local "mine": without stamps the stored base keeps the old note whatever the peer
  // sent, so the local note goes out later (the stamps decide between two edits:
  // ledger_apply_test.cpp).
  struct Case {
    // Without a value the change carries no organization at all, which is different from carrying
    // an empty note.
    std::optional<std::string> received;
    std::string stored_base;
  } cases[] = {
      {std::nullopt, "from A"},
      {std::string("from A"), "from A"},
      {std::string("mine"), "from A"},
      {std::string("from A, later"), "from A"},
  };
  for (const Case& c : cases) {
    const std::string label = c.received.value_or("(none)");
    ImageStore s;
    auto created = create_image_record(s, "devA:1", new_image_change("devA:1", sync_png(2, 2, 1)));
    ASSERT_NE(created, nullptr);
    SyncChange noted = image_update("devA:1");
    noted.organization = SyncOrganization{};
    noted.organization->note = "from A";
    AppliedImage first = apply_image(s, created->id, created, noted);
    ASSERT_TRUE(first.result && *first.result) << (first.result ? "" : first.result.error().display());
    EXPECT_TRUE(first.record().changed);
    EXPECT_EQ(image_row_version(s, created->id), 2);
    auto base = first.state();
    ASSERT_EQ(base->organization.note, std::optional<std::string>("from A"));

    // The note lives in its own table with its own row version; the version on the image record is
    // not raised. The edit therefore has to be found by comparing the note, not by the version of
    // the record.
    s.exec("UPDATE record_notes SET content = 'mine', row_version = row_version + 1 WHERE record_id = ?1",
           {created->id});
    SyncChange again = image_update("devA:1");
    if (c.received) {
      again.organization = SyncOrganization{};
      again.organization->note = *c.received;
    }
    // The text travels in every case, so there is always a part to apply. It shows that a note
    // held back here doesn't hold back the rest of the change.
    again.content = content_of("text from A");
    AppliedImage second = apply_image(s, created->id, base, again);
    ASSERT_TRUE(second.result && *second.result) << (second.result ? "" : second.result.error().display());
    EXPECT_EQ(s.text("SELECT content FROM record_notes WHERE record_id = ?1", {created->id}), "mine") << label;
    EXPECT_EQ(s.text("SELECT result FROM ocr_records WHERE id = ?1", {created->id}), "text from A") << label;
    // Holds even when the peer sent the very note this device has: with \"mine\" on both sides the
    // base still says \"from A\".
    EXPECT_EQ(second.state()->organization.note, std::optional<std::string>(c.stored_base)) << label;
  }
}

// Two hooks record which privacy step each apply chose. Creation and a change of text need a full
// evaluation, an image on its own takes the variant for unchanged text, and a favourite needs
// neither. Four applies thus leave three calls.
TEST(ReceivedImageRecordApply, PrivacyIsReappliedWithTheTextTakenAsUnchangedOnlyForAnImageOnlyChange) {
  std::vector<std::string> calls;
  set_record_privacy_step([&](const db::Connection&, RecordKind kind, std::string_view id,
                              const std::optional<std::string>& origin) -> Result<Unit, StorageError> {
    EXPECT_EQ(kind, RecordKind::Ocr);
    EXPECT_FALSE(origin.has_value());
    calls.push_back("evaluate " + std::string(id));
    return Unit{};
  });
  set_apply_ocr_record_privacy_forced([&](const db::Connection&, std::string_view id) -> Result<Unit, StorageError> {
    calls.push_back("same-text " + std::string(id));
    return Unit{};
  });
  {
    ImageStore s;
    auto base = create_image_record(s, "devA:1", new_image_change("devA:1", sync_png(2, 2, 1)));
    ASSERT_NE(base, nullptr);
    SyncChange image_only = image_update("devA:1");
    image_only.image = sync_png(2, 2, 2);
    AppliedImage first = apply_image(s, base->id, base, image_only);
    ASSERT_TRUE(first.result && *first.result);
    SyncChange text = image_update("devA:1");
    text.content = content_of("new text");
    AppliedImage second = apply_image(s, base->id, first.state(), text);
    ASSERT_TRUE(second.result && *second.result);
    SyncChange favourite = image_update("devA:1");
    favourite.favorite = true;
    AppliedImage third = apply_image(s, base->id, second.state(), favourite);
    ASSERT_TRUE(third.result && *third.result);
    // The order matters as much as the number: the first entry is the creation, the second the new
    // image, the third the new text. The favourite adds nothing at the end.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"evaluate " + base->id, "same-text " + base->id, "evaluate " + base->id}));
  }
  // The hooks are set outside any store and refer to this test's vector, so they are taken away
  // before the vector goes out of scope.
  set_record_privacy_step(nullptr);
  set_apply_ocr_record_privacy_forced(nullptr);
}

// The count limit is a matter of a record being added. Applying it on updates too would let a
// peer's edit push other records into the archive.
TEST(ReceivedImageRecordApply, OnlyACreatedRecordAppliesTheImageCountLimit) {
  ImageStore s;
  RetentionSettings limit_one;
  limit_one.archive_enabled = true;
  limit_one.ocr.count_limit_enabled = true;
  limit_one.ocr.count_limit = 1;

  // The policy is passed for each record, so the test can build up more records than the limit
  // allows before turning the limit on. The modulo keeps the colour value between 0 and 199, which
  // fits a byte.
  auto apply_new = [&](const std::string& key, std::int64_t timestamp, const RetentionSettings& policy) {
    SyncChange change = new_image_change(key, sync_png(2, 2, static_cast<std::uint8_t>(timestamp % 200)));
    change.timestamp = timestamp;
    return apply_image(s, lan_image_record_id(key), nullptr, change, policy);
  };
  ASSERT_TRUE(apply_new("devA:1", 1'700'000'000'000, {}).result);
  // With a limit of one and two live records, the one with the older timestamp has to go. That is
  // devA:1, and the outcome names it.
  AppliedImage second = apply_new("devA:2", 1'700'000'100'000, limit_one);
  ASSERT_TRUE(second.result && *second.result) << (second.result ? "" : second.result.error().display());
  EXPECT_EQ(second.record().outcome.archived_ids, std::vector<std::string>{lan_image_record_id("devA:1")});
  EXPECT_EQ(s.i64("SELECT COUNT(*) FROM ocr_records WHERE archived_month IS NOT NULL"), 1);

  // Created without a limit, so devA:2 and devA:3 are now both live. That is one more than
  // limit_one allows, and an update that did apply the limit would have something to archive.
  AppliedImage third = apply_new("devA:3", 1'700'000'200'000, {});
  ASSERT_TRUE(third.result && *third.result);
  // A change to an existing record never archives by count.
  SyncChange text = image_update("devA:3");
  text.content = content_of("changed");
  // Gives the content the same time the record was created with, so the update changes the text
  // and doesn't move the record in time.
  text.content->timestamp = 1'700'000'200'000;
  AppliedImage changed = apply_image(s, lan_image_record_id("devA:3"), third.state(), text, limit_one);
  ASSERT_TRUE(changed.result && *changed.result) << (changed.result ? "" : changed.result.error().display());
  EXPECT_TRUE(changed.record().changed);
  EXPECT_TRUE(changed.record().outcome.archived_ids.empty());
  EXPECT_EQ(s.i64("SELECT COUNT(*) FROM ocr_records WHERE archived_month IS NOT NULL"), 1);
}


namespace concurrent_text {

using Versions = std::vector<std::pair<std::string, std::string>>;  // (id, text)

// Builds content whose current text and version texts are set separately, so a case can hold a
// current text that no version has. All versions get the same time, which leaves their place in
// the list as the one thing that orders them.
SyncContent text_content(const std::string& result, const Versions& versions) {
  SyncContent content = content_of(result);
  for (const auto& [id, text] : versions) {
    SyncVersion version;
    version.id = id;
    version.result = text;
    version.timestamp = 1'700'000'000'200;
    content.versions.push_back(version);
  }
  return content;
}

// "id=text" of every version in order.
std::string versions_of(ImageStore& s, const std::string& id) {
  // The ordinal is written behind each text, as in \"v0=text@0,ea=A v3@1\", so a gap or a wrong
  // order shows up as well as a missing version. group_concat gives NULL over no rows, and
  // COALESCE makes that an empty text.
  return s.text(
      "SELECT COALESCE(group_concat(v.id || '=' || v.result || '@' || v.ordinal, ','), '') FROM (SELECT v.* FROM "
      "ocr_versions v JOIN ocr_records r USING (record_pk) WHERE r.id = ?1 ORDER BY v.ordinal) v",
      {id});
}

}  // namespace concurrent_text

// The text of a record edited here and on the sender: a received text replaces the local one only
// when it was made from it (it holds every local version and its own text comes after the local
// one's); otherwise, and always while a local edit is not sent yet, the local text stays and the
// received versions and text this record lacks are added after its own; the same change again
// adds nothing.
TEST(ReceivedImageRecordApply, ATextEditedOnBothSidesKeepsTheLocalTextAndAddsTheReceivedOnesAsVersions) {
  using namespace concurrent_text;
  // A received text that no version holds gets an id made from the record's key, a line break and
  // the text: the first 32 hex digits of their SHA-256. The id depends on nothing else, so the
  // same text arriving again meets its own earlier version and isn't added twice.
  const std::string digest = sha256_hex_of(std::string("devA:1\nB v3")).substr(0, 32);
  // Holding the local version is not enough; the order counts too. With v0, ea, eb the received
  // text was made after A v3 and replaces it. With v0, eb, ea its own version stands before the
  // local one, so A v3 stays and eb is added at ordinal 2. A local text without any version,
  // \"plain\", gives way and leaves no trace.
  struct Case {
    const char* name;
    SyncContent local;
    bool unsent;  // the local text was changed after the last exchange (else the base holds it)
    SyncContent received;
    std::string result;
    std::string versions;
  } cases[] = {
      {"received made from the local text", text_content("A v3", {{"v0", "text"}, {"ea", "A v3"}}), false,
       text_content("B v3", {{"v0", "text"}, {"ea", "A v3"}, {"eb", "B v3"}}), "B v3",
       "v0=text@0,ea=A v3@1,eb=B v3@2"},
      {"received made without the local text", text_content("A v3", {{"v0", "text"}, {"ea", "A v3"}}), false,
       text_content("B v3", {{"v0", "text"}, {"eb", "B v3"}}), "A v3", "v0=text@0,ea=A v3@1,eb=B v3@2"},
      {"received keeps the local text as a version before its own",
       text_content("A v3", {{"v0", "text"}, {"ea", "A v3"}}), false,
       text_content("B v3", {{"v0", "text"}, {"eb", "B v3"}, {"ea", "A v3"}}), "A v3",
       "v0=text@0,ea=A v3@1,eb=B v3@2"},
      {"received text without a version", text_content("A v3", {{"v0", "text"}, {"ea", "A v3"}}), false,
       text_content("B v3", {{"v0", "text"}}), "A v3", "v0=text@0,ea=A v3@1,lan-text:" + digest + "=B v3@2"},
      {"the same text with more versions", text_content("A v3", {{"v0", "text"}, {"ea", "A v3"}}), false,
       text_content("A v3", {{"v0", "text"}, {"ea", "A v3"}, {"x", "older"}}), "A v3",
       "v0=text@0,ea=A v3@1,x=older@2"},
      {"the same text with fewer versions", text_content("A v3", {{"v0", "text"}, {"ea", "A v3"}, {"eb", "B v3"}}),
       false, text_content("A v3", {{"v0", "text"}, {"ea", "A v3"}}), "A v3", "v0=text@0,ea=A v3@1,eb=B v3@2"},
      {"a local text no version holds", text_content("plain", {}), false,
       text_content("B v3", {{"v0", "text"}, {"eb", "B v3"}}), "B v3", "v0=text@0,eb=B v3@1"},
      {"a local edit not sent yet", text_content("A v3", {{"v0", "text"}, {"ea", "A v3"}}), true,
       text_content("B v3", {{"v0", "text"}, {"ea", "A v3"}, {"eb", "B v3"}}), "A v3",
       "v0=text@0,ea=A v3@1,eb=B v3@2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageStore s;
    SyncChange first = new_image_change("devA:1", sync_png(2, 2));
    // For an unsent edit the record starts from an older text, \"text\" with version v0, and the
    // edit is made below. Otherwise it is created with the local text itself, so the base already
    // holds that text and it counts as exchanged.
    first.content = c.unsent ? text_content("text", {{"v0", "text"}}) : c.local;
    auto base = create_image_record(s, "devA:1", first);
    ASSERT_NE(base, nullptr);
    if (c.unsent) {
      s.exec("UPDATE ocr_records SET result = ?2, row_version = row_version + 1 WHERE id = ?1",
             {base->id, c.local.result});
      // The local edit leaves a version too, placed after v0, so the row now matches the local
      // content of the case: text \"A v3\" with versions v0 and ea.
      s.exec("INSERT INTO ocr_versions (id, record_pk, ordinal, result, timestamp_ms) SELECT 'ea', record_pk, 1, "
             "'A v3', 1 FROM ocr_records WHERE id = ?1",
             {base->id});
    }
    // Taken after the local edit, so that the comparison below sees only what the apply did.
    const std::string versions_before = versions_of(s, base->id);

    SyncChange change = image_update("devA:1");
    change.content = c.received;
    AppliedImage applied = apply_image(s, base->id, base, change);
    ASSERT_TRUE(applied.result) << applied.result.error().display();
    ASSERT_TRUE(*applied.result);
    EXPECT_EQ(s.text("SELECT result FROM ocr_records WHERE id = ?1", {base->id}), c.result);
    EXPECT_EQ(versions_of(s, base->id), c.versions);
    // Adding a version counts as a change even when the text stays. The case with fewer received
    // versions is the one that changes neither: eb is kept, nothing is added, and changed must be
    // false.
    EXPECT_EQ(applied.record().changed, c.result != c.local.result || c.versions != versions_before);
    ASSERT_NE(applied.state(), nullptr);
    ASSERT_TRUE(applied.state()->content && base->content);
    // A local edit not sent yet still differs from the stored base and goes out; a merged one is
    // stored as it stands and does not go back.
    if (c.unsent) {
      EXPECT_EQ(applied.state()->content->ocr, base->content->ocr);
    } else {
      EXPECT_EQ(applied.state()->content->ocr.result, c.result);
      // A merged text is stored as exchanged, version included. Were the base left behind the row,
      // the merge would look like a local edit and travel back to the sender.
      EXPECT_EQ(applied.state()->row_version, image_row_version(s, base->id));
    }

    // The same change again: nothing more is added.
    const std::int64_t version_after = image_row_version(s, base->id);
    // An unsent edit is repeated on the old base, so it is still unsent the second time. The other
    // cases go on from the state the merge returned.
    AppliedImage again = apply_image(s, base->id, c.unsent ? base : applied.state(), change);
    ASSERT_TRUE(again.result) << again.result.error().display();
    EXPECT_EQ(versions_of(s, base->id), c.versions);
    EXPECT_EQ(s.text("SELECT result FROM ocr_records WHERE id = ?1", {base->id}), c.result);
    // An equal text and equal versions could also come from rewriting them; the unmoved row
    // version shows that nothing was written at all.
    EXPECT_EQ(image_row_version(s, base->id), version_after);
  }
}

// The store keeps a ledger that names this device `device` (peer "peer-c").
void keep_ledger(ImageStore& store, const std::string& device) {
  auto conn = lock_writer_connection(store.storage());
  ASSERT_TRUE(conn);
  // Sets up the ledger first and the identity after it. Parts changed on this store are later
  // stamped with that device id, which is how the tests tell local stamps from received ones.
  ASSERT_TRUE(ensure_sync_ledger(**conn));
  LedgerIdentity identity;
  identity.device_id = device;
  identity.peer_id = "peer-c";
  ASSERT_TRUE(set_ledger_identity(**conn, identity));
}

// Brings the ledger up to date with edits made to the tables directly. What the applier writes is
// in the ledger without this call, but a deletion or note made with plain SQL is seen only after a
// pass, and some tests leave the pass out on purpose.
void take_notes_of(ImageStore& store) {
  auto conn = lock_writer_connection(store.storage());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(take_ledger_notes(**conn, store.storage(), 100));
}

// An empty optional means either that the key has no row or that the read failed; the failed read
// is also reported as a test failure.
std::optional<LedgerRow> ledger_row_of(ImageStore& store, const std::string& key) {
  auto conn = lock_writer_connection(store.storage());
  EXPECT_TRUE(conn);
  auto row = read_ledger_row(**conn, key);
  EXPECT_TRUE(row);
  return row ? *row : std::nullopt;
}

// A record deleted here comes back with an edit made elsewhere. A value the trashed record holds
// that is not the one the ledger noted (its favourite went while it lay in the trash) is a change
// of this device's: it gets this device's stamp, never the stamp of the value it replaced, so
// that the other devices take it instead of keeping their own under the same stamp.
TEST(ReceivedImageRecordApply, AValueARestoredRecordBringsBackIsStampedAsThisDevices) {
  // The sequence matters: create with foreign stamps, delete, let the ledger note it, then drop
  // the favourite while the record lies in the trash. The ledger goes on listing the favourite
  // under the old stamp, and the restored row no longer agrees with it.
  ImageStore s;
  const std::string here(32, 'c');
  keep_ledger(s, here);
  const std::string key = "devA:1";
  const std::string maker(32, 'a');
  SyncChange made = new_image_change(key, sync_png(4, 3));
  made.content = content_of("made");
  made.favorite = true;
  made.stamps = SyncStamps{};
  // All three parts start under one stamp from the device that made the record, so any stamp that
  // differs later was given by this test's steps.
  made.stamps->content = made.stamps->image = made.stamps->favorite = PartStamp{1000, maker};
  ASSERT_NE(create_image_record(s, key, made), nullptr);
  const std::string id = lan_image_record_id(key);

  const auto take_notes = [&] { take_notes_of(s); };
  const auto ledger_row = [&] { return ledger_row_of(s, key); };
  s.exec("UPDATE ocr_records SET deleted_at_ms = 5, delete_batch_id = 'batch' WHERE id = ?1", {id});
  take_notes();
  s.exec("UPDATE ocr_records SET unknown_json = json_remove(unknown_json, '$.favoriteAtMs') WHERE id = ?1", {id});
  take_notes();
  ASSERT_EQ(ledger_row()->state, LedgerState::Deleted);
  // The pass over the trashed record has not restamped the favourite. This is the precondition of
  // the test: the row says off, the ledger still says what the maker set.
  ASSERT_EQ((*ledger_row())[SyncPart::Favorite]->stamp, (PartStamp{1000, maker}));

  // Another device's later text, sent whole by a device whose scope leaves favourites out.
  SyncChange edited = new_image_change(key, sync_png(4, 3));
  // The text is stamped 2000 against the 1000 the ledger knows, which makes it news to this device
  // and brings the record back. The image keeps its known stamp, and the favourite has neither a
  // value nor a stamp here.
  edited.content = content_of("edited elsewhere");
  edited.stamps = SyncStamps{};
  edited.stamps->content = PartStamp{2000, std::string(32, 'b')};
  edited.stamps->image = PartStamp{1000, maker};
  // There is no base, yet the deleted row is not simply skipped as it is in the test without a
  // ledger: here the stamps are there to decide.
  AppliedImage back = apply_image(s, id, nullptr, edited);
  ASSERT_TRUE(back.result) << back.result.error().display();
  EXPECT_EQ(s.text("SELECT result FROM ocr_records WHERE id = ?1 AND deleted_at_ms IS NULL", {id}), "edited elsewhere");

  const auto row = ledger_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, LedgerState::Live);
  EXPECT_EQ((*row)[SyncPart::Content]->stamp, (PartStamp{2000, std::string(32, 'b')}));
  // The digest now stands for a favourite that is off. Its stamp names this device and is later
  // than 1000, so it beats the maker's value on devices that still have the favourite set.
  EXPECT_EQ((*row)[SyncPart::Favorite]->digest, "0");
  EXPECT_EQ((*row)[SyncPart::Favorite]->stamp.device, here);
  EXPECT_GT((*row)[SyncPart::Favorite]->stamp.at_ms, 1000);
}

// A whole copy of a record deleted here that carries nothing unseen, only versions this device
// lacks: the record stays in the trash, its versions join the copy's, and the ledger's row lists
// the joined set, in the version a device holding them all lists. So a device that lists this row
// (this one as host) shows a member still without them that its copy is behind.
TEST(ReceivedImageRecordApply, ACopyOfARecordDeletedHereJoinsItsVersionsToTheTrashedRow) {
  // The two stores use the same key and the same stamps and differ in how they got both versions:
  // one joined them in the trash, the other received them together. Their ledger rows must list
  // the same version all the same, or two devices holding equal sets would keep taking each other
  // for behind.
  const std::string key = "devA:1";
  const std::string maker(32, 'a');
  const auto identify = [](ImageStore& store) { keep_ledger(store, std::string(32, 'c')); };
  // The copies differ in their versions alone. Text, image and stamps are the same each time, so
  // no copy carries a newer part that could bring the record back.
  const auto copy_with = [&](std::vector<std::string> versions) {
    SyncChange copy = new_image_change(key, sync_png(4, 3));
    copy.content = content_of("made", std::move(versions));
    copy.stamps = SyncStamps{};
    copy.stamps->content = copy.stamps->image = PartStamp{1000, maker};
    return copy;
  };
  const auto ledger_row = [&](ImageStore& store) { return ledger_row_of(store, key); };
  const auto take_notes = [](ImageStore& store) { take_notes_of(store); };

  ImageStore s;
  identify(s);
  ASSERT_NE(create_image_record(s, key, copy_with({"v0"})), nullptr);
  const std::string id = lan_image_record_id(key);
  s.exec("UPDATE ocr_records SET deleted_at_ms = 5, delete_batch_id = 'batch' WHERE id = ?1", {id});
  take_notes(s);
  const std::optional<LedgerRow> deleted = ledger_row(s);
  ASSERT_TRUE(deleted && deleted->state == LedgerState::Deleted);

  AppliedImage joined = apply_image(s, id, nullptr, copy_with({"v0", "v1"}));
  ASSERT_TRUE(joined.result) << joined.result.error().display();
  EXPECT_EQ(s.i64("SELECT deleted_at_ms FROM ocr_records WHERE id = ?1", {id}), 5) << "still in the trash";
  EXPECT_EQ(s.text("SELECT group_concat(id, ',') FROM (SELECT v.id FROM ocr_versions v JOIN ocr_records r "
                   "USING (record_pk) WHERE r.id = ?1 ORDER BY v.ordinal)",
                   {id}),
            "v0,v1");
  const std::optional<LedgerRow> after = ledger_row(s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, LedgerState::Deleted);
  // A higher sequence number with unchanged stamps: the row is listed again because its set of
  // versions grew, while no part counts as edited.
  EXPECT_GT(after->seq, deleted->seq) << "listed anew";
  EXPECT_EQ(after->stamps(), deleted->stamps());

  ImageStore whole;
  identify(whole);
  ASSERT_NE(create_image_record(whole, key, copy_with({"v0", "v1"})), nullptr);
  const std::optional<LedgerRow> held = ledger_row(whole);
  ASSERT_TRUE(held);
  // Shows that the version does depend on the set held: before the join the row differed from that
  // of a device with both. Without this, the equality below could hold for any two rows.
  EXPECT_NE(ledger_row_version(*deleted), ledger_row_version(*held));
  EXPECT_EQ(ledger_row_version(*after), ledger_row_version(*held)) << "the version a device with both lists";

  // A copy with nothing more, or fewer: the row stays as it is.
  for (const std::vector<std::string>& versions : {std::vector<std::string>{"v0", "v1"}, std::vector<std::string>{"v0"}}) {
    AppliedImage again = apply_image(s, id, nullptr, copy_with(versions));
    ASSERT_TRUE(again.result) << again.result.error().display();
    EXPECT_EQ(ledger_row(s)->seq, after->seq) << versions.size() << " versions";
  }
}

// A note written here and the record deleted before any pass took the note: the tombstone still
// holds this device's note, so another device's earlier note (which this device wrote over
// without ever receiving it) does not bring the record back; a note written after the deletion
// does. Whether the deletion was taken before the copy came or is taken by the copy's merge.
TEST(ReceivedImageRecordApply, APartWrittenHereJustBeforeTheDeletionKeepsTheRecordDeleted) {
  // Four cases from two choices: whether a pass ran between the deletion and the copy, and whether
  // the other note is earlier or later. The first choice must make no difference, since the copy's
  // merge has to take what is still waiting before it compares stamps.
  const std::string key = "devA:1";
  const std::string maker(32, 'a');
  const std::string here(32, 'c');
  const std::string other(32, 'd');
  const struct {
    const char* name;
    bool taken_before;      // the deletion was taken before the copy arrived
    std::int64_t noted_at;  // the other device's note
    bool back;
  } cases[] = {
      {"an earlier note, deletion taken", true, 1500, false},
      {"an earlier note, deletion still noted", false, 1500, false},
      {"a later note, deletion taken", true, kFarFutureStamp, true},
      {"a later note, deletion still noted", false, kFarFutureStamp, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageStore s;
    keep_ledger(s, here);
    const auto take_notes = [&] { take_notes_of(s); };
    const auto ledger_row = [&] { return ledger_row_of(s, key); };
    SyncChange made = new_image_change(key, sync_png(4, 3));
    made.content = content_of("made");
    made.stamps = SyncStamps{};
    made.stamps->content = made.stamps->image = PartStamp{1000, maker};
    ASSERT_NE(create_image_record(s, key, made), nullptr);
    const std::string id = lan_image_record_id(key);
    // Settles the creation in the ledger before the local edits, so the note and the deletion are
    // the changes still waiting afterwards.
    take_notes();

    // The note is written straight into its table and followed by the deletion with no pass
    // between them. The ledger therefore meets the note for the first time on a record that is
    // already in the trash.
    s.exec("INSERT INTO record_notes (kind, record_id, content, row_version, updated_at_ms) "
           "VALUES ('ocr', ?1, 'mine', 1, 2000)",
           {id});
    s.exec("UPDATE ocr_records SET deleted_at_ms = 5, delete_batch_id = 'batch' WHERE id = ?1", {id});
    // When this is skipped, the deletion and the note are both unknown to the ledger as the copy
    // arrives.
    if (c.taken_before) {
      take_notes();
      const auto tombstone = ledger_row();
      ASSERT_TRUE(tombstone);
      ASSERT_EQ(tombstone->state, LedgerState::Deleted);
      ASSERT_TRUE((*tombstone)[SyncPart::Note]);
      EXPECT_EQ((*tombstone)[SyncPart::Note]->stamp.device, here) << "the note written before the deletion";
    }

    SyncChange copy = new_image_change(key, sync_png(4, 3));
    copy.content = content_of("made");
    copy.organization = SyncOrganization{};
    copy.organization->note = "theirs";
    copy.stamps = SyncStamps{};
    // Content and image carry the stamps this store already knows, so the note is the one part
    // that can decide whether the record comes back.
    copy.stamps->content = copy.stamps->image = PartStamp{1000, maker};
    // The stamp is either 1500, before this device's own note, or the far future one. The latter
    // has to beat stamps taken from the real clock during the run, which a small fixed number
    // could not do.
    copy.stamps->note = PartStamp{c.noted_at, other};
    AppliedImage applied = apply_image(s, id, nullptr, copy);
    ASSERT_TRUE(applied.result) << applied.result.error().display();
    EXPECT_EQ(s.i64("SELECT count(*) FROM ocr_records WHERE id = ?1 AND deleted_at_ms IS NULL", {id}), c.back ? 1 : 0);
    // Run once more so that the ledger is read in a settled state in all four cases; the row and
    // the ledger then have to agree on live or deleted.
    take_notes();
    const auto row = ledger_row();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, c.back ? LedgerState::Live : LedgerState::Deleted);
  }
}

}  // namespace
}  // namespace tova::lan_sync
