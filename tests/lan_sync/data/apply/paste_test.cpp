// Applying received paste items: the first change of a key creates the item with its content in a
// content-addressed file, later ones update it by a three-way comparison with the state last
// exchanged (local edits win, live text always overwrites), keys of items that exist without an
// entry or were deleted are ignored for the session, and a refused change leaves no row, file or
// table entry.
#include "lan_sync/data/apply/paste.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/crypto.h"
#include "lan_sync/local/local_ids.h"
#include "lan_sync/data/apply/received_store.h"
#include "lan_sync/local/record_state.h"
#include "lan_sync/model/change.h"
#include "lan_sync/session/storage_session.h"
#include "support/image_fixtures.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using received_store::no_retention;
using received_store::ReceivedStore;

constexpr const char* kPasteKey = "peer-a:paste-1";

SyncChange text_change(std::string text, bool created = true, std::optional<std::int64_t> timestamp = 1000,
                       std::string key = kPasteKey) {
  SyncChange c;
  c.key = std::move(key);
  c.record_kind = SyncRecordKind::PasteText;
  c.created = created;
  c.timestamp = timestamp;
  c.text = std::move(text);
  return c;
}

SyncChange image_change(const image::fixtures::Bytes& bytes, std::string key = "peer-a:paste-img") {
  SyncChange c;
  c.key = std::move(key);
  c.record_kind = SyncRecordKind::PasteImage;
  c.created = true;
  c.timestamp = 1000;
  c.image = make_sync_image(bytes);
  return c;
}

image::fixtures::Bytes one_pixel_png() {
  image::fixtures::PngSpec pixels;
  pixels.rows = {0x80};
  return image::fixtures::make_png(pixels);
}

class ReceivedPasteTest : public ::testing::Test {
 protected:
  Result<std::optional<ApplyOutcome>> apply(const SyncChange& change, bool live = false,
                                            const RetentionSettings& retention = no_retention()) {
    return apply_received_paste_item(pastes_, store_.storage(), change, retention, live);
  }
  ApplyOutcome applied(const SyncChange& change, bool live = false) {
    return received_store::expect_outcome(apply(change, live));
  }
  void nothing(const SyncChange& change) { received_store::expect_nothing(apply(change)); }
  const SyncPasteItem* entry(const std::string& key = kPasteKey) {
    return received_store::session_entry<SyncPasteItem>(pastes_, key);
  }
  bool ignored(const std::string& key = kPasteKey) { return received_store::session_ignored(pastes_, key); }
  std::optional<std::string> column(const std::string& id, const std::string& expression) {
    return store_.text("SELECT " + expression + " FROM paste_items WHERE id = ?1", {id});
  }

  ReceivedStore store_;
  SessionKindTables pastes_;
};

TEST_F(ReceivedPasteTest, AFirstChangeCreatesTheItemWithItsContentFile) {
  SyncChange change = text_change("hello\nworld");
  change.favorite = true;
  change.collected = true;
  const ApplyOutcome outcome = applied(change);
  const std::string id = lan_paste_item_id(kPasteKey);
  EXPECT_EQ(id, "lan-paste-" + sha256_hex_of(kPasteKey));
  EXPECT_EQ(outcome.local_id, id);
  EXPECT_TRUE(outcome.created);
  EXPECT_TRUE(outcome.content_received);
  EXPECT_EQ(outcome.record_kind, SyncRecordKind::PasteText);

  EXPECT_EQ(column(id, "kind"), "text");
  EXPECT_EQ(column(id, "text_content"), "hello\nworld");
  EXPECT_EQ(column(id, "filename"), id + ".txt");
  EXPECT_EQ(column(id, "byte_size || '/' || line_count || '/' || modified_at_ms"), "11/2/1000");
  EXPECT_EQ(column(id, "json_extract(unknown_json, '$.favoriteAtMs') > 0"), "1");
  EXPECT_EQ(column(id, "json_extract(unknown_json, '$.lanSyncReceived')"), "1");
  EXPECT_EQ(column(id, "json_extract(unknown_json, '$.lanSyncClipboardCollected')"), "1");
  EXPECT_EQ(column(id, "json_type(unknown_json, '$.lanTransferReceived')"), std::nullopt);

  const std::string managed =
      "assets/paste/lan-sync/" + sha256_hex_of(kPasteKey) + "/" + sha256_hex_of("hello\nworld") + ".txt";
  EXPECT_EQ(
      store_.text("SELECT f.managed_path FROM paste_items p JOIN asset_files f USING(asset_file_pk) WHERE p.id = ?1",
                  {id}),
      managed);
  EXPECT_EQ(tova::testing::read_file(store_.data_dir() / managed), "hello\nworld");

  ASSERT_NE(entry(), nullptr);
  EXPECT_EQ(entry()->id, id);
  EXPECT_EQ(entry()->text, "hello\nworld");
  EXPECT_EQ(pastes_.key_map[id], kPasteKey);
  EXPECT_EQ(pastes_.record_kinds[kPasteKey], SyncRecordKind::PasteText);
}

TEST_F(ReceivedPasteTest, LineCountsSkipAnEmptyPieceAfterTheLastLineFeed) {
  const struct {
    const char* text;
    const char* lines;
  } cases[] = {{"word\n", "1"}, {"one\ntwo", "2"}, {"word\n\n", "2"}, {"single", "1"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string key = "peer-a:paste-lines-" + std::to_string(n++);
    applied(text_change(c.text, true, 1000, key));
    EXPECT_EQ(column(lan_paste_item_id(key), "line_count"), c.lines);
  }
}

TEST_F(ReceivedPasteTest, TheSameChangeTwiceReportsNothingTheSecondTime) {
  SyncChange change = text_change("same");
  change.favorite = true;
  applied(change);
  const SyncPasteItem first = *entry();
  change.created = false;
  nothing(change);
  ASSERT_NE(entry(), nullptr);
  EXPECT_EQ(*entry(), first);
}

TEST_F(ReceivedPasteTest, KeysWithoutCreationOrOfForeignItemsAreIgnored) {
  // Unknown key, not a creation: no row, no file, no entry.
  nothing(text_change("late", false));
  EXPECT_TRUE(pastes_.record_map.empty());
  EXPECT_TRUE(store_.files_under("assets/paste").empty());

  // The derived id already names an item this session never exchanged: ignored from now on.
  applied(text_change("earlier session"));
  pastes_ = SessionKindTables{};
  nothing(text_change("newer", true));
  EXPECT_TRUE(ignored());
  nothing(text_change("newer still", false));
  EXPECT_EQ(column(lan_paste_item_id(kPasteKey), "text_content"), "earlier session");
}

TEST_F(ReceivedPasteTest, AnItemDeletedLocallyIsNotRecreated) {
  applied(text_change("v1"));
  store_.execute("DELETE FROM paste_items WHERE id = ?1", {lan_paste_item_id(kPasteKey)});
  nothing(text_change("v2", false, 2000));
  EXPECT_TRUE(ignored());
  nothing(text_change("v3", true, 3000));
  EXPECT_EQ(store_.integer("SELECT count(*) FROM paste_items"), 0);
}

TEST_F(ReceivedPasteTest, ALocalTextEditWinsAndStaysADifference) {
  applied(text_change("base"));
  const std::string id = lan_paste_item_id(kPasteKey);
  store_.execute("UPDATE paste_items SET text_content = 'mine', modified_at_ms = 2000 WHERE id = ?1", {id});

  // The received text is the base's: the local edit is the only one and goes out later.
  SyncChange theirs = text_change("base", false, 3000);
  theirs.favorite = true;
  const ApplyOutcome outcome = applied(theirs);
  EXPECT_FALSE(outcome.created);
  EXPECT_FALSE(outcome.content_received);
  EXPECT_EQ(column(id, "text_content"), "mine");
  EXPECT_EQ(column(id, "modified_at_ms"), "2000");
  EXPECT_EQ(column(id, "json_extract(unknown_json, '$.favoriteAtMs') > 0"), "1");
  // The entry keeps the old base content so the edit still goes out; the favourite is taken.
  ASSERT_NE(entry(), nullptr);
  EXPECT_EQ(entry()->text, "base");
  EXPECT_EQ(entry()->modified_at_ms, 1000);
  EXPECT_TRUE(entry()->favorite);
}

// Without stamps the local edit stays and still goes out, also over a text the peer edited too:
// which one wins is the stamps' to say (ledger_apply_test.cpp).
TEST_F(ReceivedPasteTest, ATextEditedOnBothSidesWithoutStampsStaysHereAndStillGoesOut) {
  applied(text_change("base"));
  const std::string id = lan_paste_item_id(kPasteKey);
  store_.execute("UPDATE paste_items SET text_content = 'mine', modified_at_ms = 2000 WHERE id = ?1", {id});

  const ApplyOutcome outcome = applied([] {
    SyncChange theirs = text_change("theirs", false, 3000);
    theirs.favorite = true;
    return theirs;
  }());
  EXPECT_FALSE(outcome.content_received);
  EXPECT_EQ(column(id, "text_content || '/' || modified_at_ms"), "mine/2000");
  ASSERT_NE(entry(), nullptr);
  EXPECT_EQ(entry()->text, "base");
  EXPECT_EQ(entry()->modified_at_ms, 1000);
  EXPECT_TRUE(entry()->favorite);
}

TEST_F(ReceivedPasteTest, AReceivedContentChangeReplacesTheFileAndTheTime) {
  applied(text_change("v1"));
  const std::string id = lan_paste_item_id(kPasteKey);
  const ApplyOutcome outcome = applied(text_change("v2 longer", false, 5000));
  EXPECT_TRUE(outcome.content_received);
  EXPECT_EQ(column(id, "text_content || '/' || byte_size || '/' || modified_at_ms"), "v2 longer/9/5000");
  // The replaced file is queued for collection, not removed under the transaction.
  EXPECT_EQ(store_.integer("SELECT count(*) FROM asset_gc_queue"), 1);

  // The time alone.
  applied(text_change("v2 longer", false, 6000));
  EXPECT_EQ(column(id, "modified_at_ms"), "6000");
}

TEST_F(ReceivedPasteTest, ALocalFavouriteStaysWhenTheSenderClearsIt) {
  applied(text_change("x"));
  const std::string id = lan_paste_item_id(kPasteKey);
  store_.execute("UPDATE paste_items SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', 77) WHERE id = ?1",
                 {id});
  SyncChange cleared = text_change("x", false);
  cleared.favorite = false;
  nothing(cleared);
  EXPECT_EQ(column(id, "json_extract(unknown_json, '$.favoriteAtMs')"), "77");
  EXPECT_FALSE(entry()->favorite);  // still the base: the local favourite goes out
}

TEST_F(ReceivedPasteTest, LiveTextAlwaysOverwritesAsATransfer) {
  const std::string key = "peer-a:live";
  applied(text_change("first", true, 1000, key), true);
  const std::string id = lan_live_item_id(key);
  store_.execute("UPDATE paste_items SET text_content = 'local', modified_at_ms = 1500 WHERE id = ?1", {id});
  applied(text_change("second", false, 2000, key), true);
  EXPECT_EQ(column(id, "text_content"), "second");
  EXPECT_EQ(column(id, "json_extract(unknown_json, '$.lanTransferReceived')"), "1");
  EXPECT_EQ(column(id, "json_extract(unknown_json, '$.lanSyncReceived')"), "1");
  EXPECT_EQ(
      store_
          .text("SELECT f.managed_path FROM paste_items p JOIN asset_files f USING(asset_file_pk) WHERE p.id = ?1",
                {id})
          .value_or("")
          .rfind("assets/paste/lan-transfer/", 0),
      0u);
}

TEST_F(ReceivedPasteTest, ADeviceTransferKeyIsStoredAsATransfer) {
  const std::string key = "peer-a:transfer-7";
  applied(text_change("sent to me", true, 1000, key));
  const std::string id = lan_paste_item_id(key);
  EXPECT_EQ(column(id, "json_extract(unknown_json, '$.lanTransferReceived')"), "1");
  EXPECT_EQ(store_.files_under("assets/paste/lan-transfer/" + sha256_hex_of(key)).size(), 1u);
  EXPECT_TRUE(store_.files_under("assets/paste/lan-sync").empty());
}

TEST_F(ReceivedPasteTest, AnImageItemKeepsItsBytesAndNoText) {
  const auto png = one_pixel_png();
  const SyncChange change = image_change(png);
  const ApplyOutcome outcome = applied(change);
  const std::string id = lan_paste_item_id(change.key);
  EXPECT_EQ(outcome.record_kind, SyncRecordKind::PasteImage);
  EXPECT_EQ(column(id, "kind"), "image");
  EXPECT_EQ(column(id, "text_content"), std::nullopt);
  EXPECT_EQ(column(id, "filename"), id + ".png");
  EXPECT_EQ(column(id, "line_count || '/' || byte_size"), "0/" + std::to_string(png.size()));
  EXPECT_EQ(entry(change.key)->image_sha256, change.image->sha256);
}

TEST_F(ReceivedPasteTest, RefusedChangesLeaveNoRowFileOrEntry) {
  image::fixtures::GifSpec gif;
  gif.palette = {0, 0, 0, 255, 255, 255};
  gif.indices = {1};
  SyncChange no_time = text_change("t", true, std::nullopt);
  SyncChange no_content = text_change("", true);
  no_content.text.reset();
  SyncChange bad_group = text_change("t");
  bad_group.organization = SyncOrganization{};
  bad_group.organization->group = GroupChange{SyncGroup{"peer-a:g", "  ", 0, 1}};
  const struct {
    const char* name;
    SyncChange change;
    const char* error;
  } cases[] = {
      {"no time", no_time, "数据格式错误：粘贴内容记录缺少创建时间"},
      {"no content", no_content, "数据格式错误：首次同步粘贴内容记录缺少内容"},
      // The shared image decode refuses other formats with its own text, before the store would.
      {"gif", image_change(image::fixtures::make_gif(gif)), "数据格式错误：同步图片仅支持 PNG、JPEG、BMP 和 TIFF"},
      {"organisation", bad_group, "SYNC_INVALID_DATA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = apply(c.change);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(store_.integer("SELECT count(*) FROM paste_items"), 0);
    EXPECT_TRUE(store_.files_under("assets/paste").empty());
    EXPECT_TRUE(pastes_.record_map.empty());
  }
}

TEST_F(ReceivedPasteTest, AKeyCannotChangeItsKind) {
  applied(text_change("t"));
  SyncChange as_image = image_change(one_pixel_png(), kPasteKey);
  as_image.created = false;
  auto by_table = apply(as_image);
  ASSERT_FALSE(by_table);
  EXPECT_EQ(by_table.error(), "同步记录类型不能改变");

  // The table agrees but the local item was turned into another kind.
  store_.execute("UPDATE paste_items SET kind = 'image' WHERE id = ?1", {lan_paste_item_id(kPasteKey)});
  auto by_row = apply(text_change("t2", false));
  ASSERT_FALSE(by_row);
  EXPECT_EQ(by_row.error(), "数据格式错误：同步记录类型不能改变");
}

TEST_F(ReceivedPasteTest, RetentionKeepsOnlyTheCreatedKindsCountLimit) {
  RetentionSettings keep_one;
  keep_one.archive_enabled = true;
  keep_one.paste = RetentionRule{true, 1, false, 0};
  keep_one.path_ref = RetentionRule{true, 1, false, 0};
  store_.insert_path_reference("path-old");
  store_.insert_path_reference("path-older");

  auto first = apply(text_change("one", true, 1000, "peer-a:paste-r1"), false, keep_one);
  ASSERT_TRUE(first && *first) << (first ? "" : first.error());
  auto second = apply(text_change("two", true, 2000, "peer-a:paste-r2"), false, keep_one);
  ASSERT_TRUE(second && *second) << (second ? "" : second.error());
  EXPECT_EQ((*second)->archived_ids, std::vector<std::string>{lan_paste_item_id("peer-a:paste-r1")});
  EXPECT_EQ(store_.integer("SELECT count(*) FROM path_references WHERE archived_month IS NULL"), 2);

  // An update switches every count limit off.
  auto update = apply(text_change("three", false, 3000, "peer-a:paste-r1"), false, keep_one);
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(store_.integer("SELECT count(*) FROM paste_items WHERE archived_month IS NULL"), 1);
}

}  // namespace
}  // namespace tova::lan_sync
