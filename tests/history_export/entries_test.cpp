// The export entries over rows seeded by SQL: the fields of each kind and their paths (managed,
// external, unsafe, not UTF-8, backups), the scopes and bounds over real rows, the snapshot's
// order and counts, and the gathering's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/json_record.h"
#include "history_export/export.h"
#include "records/record_pages/seed.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

using db::SqlValue;

// Leaves tags and time bounds unset, so a test adds just the limits it is about.
ExportFilter filter_of(std::vector<RecordKind> kinds, std::vector<ExportScope> scopes) {
  ExportFilter f;
  f.kinds = std::move(kinds);
  f.scopes = std::move(scopes);
  return f;
}

// Selects the three kinds in the three scopes. Rows marked deleted still stay out, as the scope
// test shows.
ExportFilter everything() {
  return filter_of({RecordKind::Ocr, RecordKind::Paste, RecordKind::PathRef},
                   {ExportScope::History, ExportScope::Favorites, ExportScope::Archive});
}

// Keeps the snapshot's order, which the ordering and time-bound tests compare directly; tests that
// care only about membership sort the result first.
std::vector<std::string> ids(const ExportSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& r : s.records) out.push_back(r.id);
  return out;
}

// Gives each test its own seeded store, since gtest builds a new fixture object per test. The
// fixed clock makes exportedAt predictable: 1700000000123 turns up again in the expected JSON of
// the counts test. TearDown takes the clock out so it does not reach tests that run later.
class ExportEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override { set_clock(std::make_shared<TestClock>(1'700'000'000'123)); }
  void TearDown() override { set_clock(nullptr); }

  // The data folder's location varies between runs, so expected absolute paths are put together
  // from it.
  std::string dir() const { return store_.data_dir().string(); }

  // An annotation document of `source` rendered into a new managed file.
  void annotate(std::int64_t source, const std::string& rendered_path, const std::string& document) {
    // The rendered file needs its row first, because the document refers to it by key. `source` is
    // the key of an asset file, not of an image record: the annotation hangs on the picture's
    // file. The path is passed on unchanged, which lets a test store one that leaves the data
    // folder.
    const std::int64_t rendered = store_.add_managed_file(rendered_path, "edited");
    store_.exec(
        "INSERT INTO annotation_documents(source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
        "source_height, output_width, output_height, updated_at_ms) VALUES (?1, ?2, ?3, 4, 3, 4, 3, 1)",
        {SqlValue(source), SqlValue(rendered), SqlValue(document)});
  }

  // A refusal fails the test and yields an empty snapshot, so the caller's later checks still run.
  ExportSnapshot gather(const ExportFilter& filter) {
    auto s = gather_export_snapshot(store_.storage(), filter);
    EXPECT_TRUE(s) << (s ? "" : s.error().display());
    return s ? std::move(s).value() : ExportSnapshot{};
  }
  // Gathers everything afresh on each call, so it sees rows changed since the last one. It returns
  // the first record with that id, whatever its kind, so ids must be unique within a test that
  // uses it. A missing id fails the test and returns a default record.
  ExportRecord entry(const std::string& id) {
    const auto s = gather(everything());
    for (const auto& r : s.records)
      if (r.id == id) return r;
    ADD_FAILURE() << "no entry " << id;
    return {};
  }
  // Takes the store as an argument because one refusal needs a store other than the fixture's.
  std::string gather_error(const ExportFilter& filter, SeedStore& store) {
    auto s = gather_export_snapshot(store.storage(), filter);
    EXPECT_FALSE(s);
    return s ? std::string() : s.error().display();
  }

  SeedStore store_;
};

TEST_F(ExportEntriesTest, AnnotatedFavouriteImageIsWrittenWithEverySixteenKeys) {
  const std::int64_t image = store_.add_managed_file("assets/images/a.png", "png");
  // The favourite mark has no column of its own in this seed: it sits in the row's extra JSON as
  // favoriteAtMs, and its 77 must come out as favoritedAt.
  store_.add_image({.id = "o1", .timestamp_ms = 3000, .result = "text", .image_asset_file_pk = image,
                    .unknown_json = R"({"favoriteAtMs":77})"});
  store_.exec("UPDATE ocr_records SET ocr_status = 'done' WHERE id = 'o1'");
  // The stored document must appear in the output as a nested object, not as a quoted string, with
  // its keys in the same order.
  annotate(image, "assets/images/a-edit.png", R"({"shapes":[{"t":"arrow"}],"v":1})");

  const auto e = entry("o1");
  // Compares the whole text, so a missing, renamed or reordered key fails. Keys that do not apply
  // to an image are written as null, not dropped.
  EXPECT_EQ(json::encode_text(e),
            R"({"kind":"ocr","clipboardCollected":false,"id":"o1","timestamp":3000,"archivedMonth":null,)"
            R"("favoritedAt":77,"content":"text","ocrStatus":"done","pasteKind":null,"filename":null,)"
            R"("byteSize":null,"imagePath":")" +
                dir() + R"(/assets/images/a.png","filePath":null,"backupPath":null,"editedImagePath":")" + dir() +
                R"(/assets/images/a-edit.png","annotation":{"shapes":[{"t":"arrow"}],"v":1}})");
}

// An external path is exported as stored, while a managed path has to be relative and stay within
// the data folder. The climbing one goes up from assets to the data folder and then one level
// above it; the absolute one is refused even though it contains no "..".
TEST_F(ExportEntriesTest, ImagePathsAndClipboardOrigin) {
  const auto external = store_.add_asset_file({.external_path = "/elsewhere/pic.png"});
  const auto climbing = store_.add_asset_file({.managed_path = "assets/../../outside.png"});
  const auto absolute = store_.add_asset_file({.managed_path = "/etc/passwd"});
  // Two bytes that are not UTF-8, each replaced by its own U+FFFD in the exported path.
  const auto not_utf8 = store_.add_asset_file({.managed_path = "assets/\xff\xfe.png"});
  // This id alone marks the image as collected from the clipboard, with no extra JSON.
  store_.add_image({.id = "clipboard-image-1-2-3", .image_asset_file_pk = external});
  // Here the extra JSON has a clipboard_collection member, but the manual flag beside it wins and
  // the record counts as not collected.
  store_.add_image({.id = "manual", .image_asset_file_pk = external,
                    .unknown_json = R"({"clipboard_collection":{},"clipboard_collection_manual":true})"});
  store_.add_image({.id = "climb", .image_asset_file_pk = climbing});
  store_.add_image({.id = "abs", .image_asset_file_pk = absolute});
  store_.add_image({.id = "bytes", .image_asset_file_pk = not_utf8});
  store_.add_image({.id = "none"});

  const auto collected = entry("clipboard-image-1-2-3");
  EXPECT_TRUE(collected.clipboard_collected);
  EXPECT_EQ(collected.image_path, "/elsewhere/pic.png");
  EXPECT_FALSE(collected.edited_image_path);
  EXPECT_FALSE(collected.annotation);
  EXPECT_FALSE(entry("manual").clipboard_collected);
  // A managed path that would leave the data folder is no path at all.
  EXPECT_EQ(entry("climb").image_path, std::nullopt);
  EXPECT_EQ(entry("abs").image_path, std::nullopt);
  EXPECT_EQ(entry("bytes").image_path, dir() + "/assets/\xEF\xBF\xBD\xEF\xBF\xBD.png");
  EXPECT_EQ(entry("none").image_path, std::nullopt);
}

TEST_F(ExportEntriesTest, PasteItems) {
  // Order matters: the seed numbers its paste files, so this item gets seed-1 and the next seed-2,
  // as expected below. The exported timestamp is the modification time, 50, and the byte size is
  // the length of "hello", 5.
  store_.add_paste({.id = "p-text", .text = "hello", .modified_at_ms = 50, .filename = "note.txt"});
  store_.add_paste({.id = "p-image", .kind = "image", .filename = "shot.png"});
  // For a paste item, an empty clipboard_collection object is enough to count as collected.
  store_.set_unknown_member("paste_items", "p-image", "clipboard_collection", "{}");

  const auto text = entry("p-text");
  EXPECT_EQ(json::encode_text(text),
            R"({"kind":"paste","clipboardCollected":false,"id":"p-text","timestamp":50,"archivedMonth":null,)"
            R"("favoritedAt":null,"content":"hello","ocrStatus":null,"pasteKind":"text","filename":"note.txt",)"
            R"("byteSize":5,"imagePath":null,"filePath":")" +
                dir() +
                R"(/assets/paste/seed-1","backupPath":null,"editedImagePath":null,"annotation":null})");
  // An image paste has a file but no text, so its content is absent, not empty, while its byte
  // size is present as 0.
  const auto image = entry("p-image");
  EXPECT_TRUE(image.clipboard_collected);
  EXPECT_EQ(image.paste_kind, "image");
  EXPECT_EQ(image.content, std::nullopt);
  EXPECT_EQ(image.file_path, dir() + "/assets/paste/seed-2");
  EXPECT_EQ(image.byte_size, 0u);
}

TEST_F(ExportEntriesTest, PathReferencesAndTheirBackups) {
  const auto backup = store_.add_managed_file("assets/backup/r.bin", "b");
  store_.add_path_ref({.id = "with-asset", .original_path = "/gone/file.txt", .byte_size = 12});
  // Sets both forms of backup on one row. The managed asset takes precedence, and the path in the
  // old column must not show up in the output.
  store_.exec("UPDATE path_references SET backup_asset_file_pk = ?1, backup_path = 'legacy/ignored' WHERE id = "
              "'with-asset'",
              {SqlValue(backup)});
  struct Legacy {
    const char* id;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  };
  // The rules for a backup known only by its stored path: a relative one is joined to the data
  // folder, one that climbs out is refused, and an absolute one is kept as it is. That last rule
  // differs from managed asset paths, where an absolute path is refused.
  const Legacy legacy[] = {
      {"legacy", "legacy/r.bin", dir() + "/legacy/r.bin"},
      {"legacy-climb", "../r.bin", std::nullopt},
      {"legacy-absolute", "/kept/r.bin", "/kept/r.bin"},
      {"no-backup", std::nullopt, std::nullopt},
  };
  for (const auto& l : legacy) {
    store_.add_path_ref({.id = l.id});
    if (l.stored)
      store_.exec("UPDATE path_references SET backup_path = ?1 WHERE id = ?2",
                  {SqlValue(*l.stored), SqlValue(std::string(l.id))});
  }

  const auto e = entry("with-asset");
  EXPECT_EQ(json::encode_text(e),
            R"({"kind":"path_ref","clipboardCollected":false,"id":"with-asset","timestamp":1000,)"
            R"("archivedMonth":null,"favoritedAt":null,"content":null,"ocrStatus":null,"pasteKind":null,)"
            R"("filename":"with-asset","byteSize":12,"imagePath":null,"filePath":"/gone/file.txt","backupPath":")" +
                dir() + R"(/assets/backup/r.bin","editedImagePath":null,"annotation":null})");
  // Of the four rows only legacy-climb has a stored path and no exported one, so it alone expects
  // the refused flag; no-backup has neither and must stay unflagged.
  for (const auto& l : legacy) {
    const auto r = entry(l.id);
    EXPECT_EQ(r.backup_path, l.expected) << l.id;
    // A stored backup whose location was refused is still known to exist: the archive lists it.
    EXPECT_EQ(r.backup_refused, l.stored && !l.expected) << l.id;
    EXPECT_EQ(r.file_path, "/files/" + std::string(l.id)) << l.id;
  }
  EXPECT_FALSE(e.backup_refused);
}

// A received reference's own path is exported only while it resolves inside the data folder: an
// edit or a folder move could leave it naming any file, and the export copies what it names.
TEST_F(ExportEntriesTest, ReceivedReferencesExportOnlyPathsInsideTheDataFolder) {
  const std::string inside = dir() + "/assets/files/lan-sync/k/report.pdf";
  // The folder must exist before the stream opens, and the file must exist for
  // std::filesystem::canonical below, which throws on a missing path.
  std::filesystem::create_directories(std::filesystem::path(inside).parent_path());
  std::ofstream(inside) << "pdf";
  // The received form of an id is "lan-file-" followed by 64 characters, here all "f";
  // "lan-file-x" has the prefix but not the length and is treated as the user's own.
  const std::string kOut = "lan-file-" + std::string(64, 'f');
  const ScratchDir elsewhere;
  const std::string outside = (elsewhere.path() / "elsewhere.txt").string();
  // The file really exists, so a null path further down comes from the rule about location and not
  // from a failed lookup.
  std::ofstream(outside) << "secret";
  const auto backup = store_.add_managed_file("assets/backup/copy.bin", "b");
  store_.add_path_ref({.id = "lan-file-" + std::string(64, '1'), .original_path = inside});
  // An id that only looks like a received one.
  store_.add_path_ref({.id = "lan-file-x", .original_path = outside});
  store_.add_path_ref({.id = kOut, .original_path = outside});
  // An ordinary id whose extra JSON says it was received gets the same treatment, so the check
  // cannot rest on the id alone.
  store_.add_path_ref({.id = "flagged", .original_path = outside, .unknown_json = R"({"lanSyncReceived":true})"});
  store_.add_path_ref({.id = "own", .original_path = outside});
  store_.exec("UPDATE path_references SET backup_asset_file_pk = ?1 WHERE id = ?2", {SqlValue(backup), SqlValue(kOut)});
  EXPECT_EQ(entry("lan-file-x").file_path, outside);
  // A received path is exported in resolved form. Comparing with `inside` itself could fail where
  // the scratch folder is reached through a symbolic link.
  EXPECT_EQ(entry("lan-file-" + std::string(64, '1')).file_path, std::filesystem::canonical(inside).string());
  EXPECT_EQ(entry(kOut).file_path, std::nullopt);
  // Its managed copy is still exported.
  EXPECT_EQ(entry(kOut).backup_path, dir() + "/assets/backup/copy.bin");
  EXPECT_EQ(entry("flagged").file_path, std::nullopt);
  EXPECT_EQ(entry("own").file_path, outside);
}

// The edited image's path climbs out of the data folder, so it is dropped but remembered in its
// own flag. The original image keeps its path, and the backup flag is not touched.
TEST_F(ExportEntriesTest, RefusedEditedImageIsKnownButHasNoPath) {
  const auto image = store_.add_managed_file("assets/images/b.png", "i");
  store_.add_image({.id = "o-climb", .image_asset_file_pk = image});
  annotate(image, "assets/../../outside-edit.png", R"({"v":1})");
  const auto e = entry("o-climb");
  EXPECT_EQ(e.image_path, dir() + "/assets/images/b.png");
  EXPECT_EQ(e.edited_image_path, std::nullopt);
  EXPECT_TRUE(e.edited_image_refused);
  EXPECT_FALSE(e.backup_refused);
}

TEST_F(ExportEntriesTest, ScopesAndFavouritesOverRows) {
  store_.add_image({.id = "active"});
  store_.add_image({.id = "fav", .unknown_json = R"({"favoriteAtMs":5})"});
  store_.add_image({.id = "arch", .archived_month = "2025-01"});
  store_.add_image({.id = "arch-fav", .archived_month = "2025-01", .unknown_json = R"({"favoriteAtMs":6})"});
  // This row and the next three hold marks that do not count: only a positive whole number makes a
  // favourite, so zero, a negative, a string and a fraction leave the record in plain history.
  store_.add_image({.id = "zero", .unknown_json = R"({"favoriteAtMs":0})"});
  store_.add_image({.id = "negative", .unknown_json = R"({"favoriteAtMs":-3})"});
  store_.add_image({.id = "text", .unknown_json = R"({"favoriteAtMs":"7"})"});
  store_.add_image({.id = "real", .unknown_json = R"({"favoriteAtMs":7.5})"});
  store_.add_image({.id = "deleted", .deleted_at_ms = 9, .unknown_json = R"({"favoriteAtMs":5})"});

  // These rows share a timestamp, and only membership is of interest, so the ids are sorted before
  // comparing.
  auto sorted_ids = [&](std::vector<ExportScope> scopes) {
    auto v = ids(gather(filter_of({RecordKind::Ocr}, std::move(scopes))));
    std::sort(v.begin(), v.end());
    return v;
  };
  using V = std::vector<std::string>;
  // History means neither favourite nor archived: fav and arch are both absent here. An archived
  // favourite belongs to the other two scopes at once, yet is listed a single time when both are
  // chosen.
  EXPECT_EQ(sorted_ids({ExportScope::History}), (V{"active", "negative", "real", "text", "zero"}));
  EXPECT_EQ(sorted_ids({ExportScope::Favorites}), (V{"arch-fav", "fav"}));
  EXPECT_EQ(sorted_ids({ExportScope::Archive}), (V{"arch", "arch-fav"}));
  EXPECT_EQ(sorted_ids({ExportScope::Favorites, ExportScope::Archive}), (V{"arch", "arch-fav", "fav"}));
  // Nine rows were added and the deleted one stays out, which leaves eight.
  EXPECT_EQ(sorted_ids({ExportScope::History, ExportScope::Favorites, ExportScope::Archive}).size(), 8u);
  EXPECT_EQ(entry("arch-fav").favorited_at, 6);
  EXPECT_EQ(entry("arch-fav").archived_month, "2025-01");
  for (const char* id : {"zero", "negative", "text", "real", "active"}) EXPECT_EQ(entry(id).favorited_at, std::nullopt) << id;
}

TEST_F(ExportEntriesTest, TimeBoundsUseEachKindsColumn) {
  // Each kind is dated by a different column: images by timestamp, paste items by modification
  // time, references by creation time.
  for (std::int64_t t : {10, 20, 30}) {
    const std::string n = std::to_string(t);
    store_.add_image({.id = "o" + n, .timestamp_ms = t});
    store_.add_paste({.id = "p" + n, .text = "x", .modified_at_ms = t});
    store_.add_path_ref({.id = "r" + n, .created_at_ms = t});
  }
  auto f = everything();
  // Equal bounds still select the rows at 20, so both ends are inclusive. Resetting one end leaves
  // that side open.
  f.start_timestamp = 20;
  f.end_timestamp = 20;
  EXPECT_EQ(ids(gather(f)), (std::vector<std::string>{"o20", "p20", "r20"}));
  f.end_timestamp.reset();
  EXPECT_EQ(ids(gather(f)), (std::vector<std::string>{"o30", "p30", "r30", "o20", "p20", "r20"}));
  f.start_timestamp.reset();
  f.end_timestamp = 10;
  EXPECT_EQ(ids(gather(f)), (std::vector<std::string>{"o10", "p10", "r10"}));
}

TEST_F(ExportEntriesTest, TagsChooseRecordsOfAnyGivenTag) {
  const auto red = store_.add_tag("tag-red", "red");
  const auto blue = store_.add_tag("tag-blue", "blue");
  const auto o1 = store_.add_image({.id = "o1"});
  store_.add_image({.id = "o2"});
  const auto p1 = store_.add_paste({.id = "p1", .text = "x"});
  store_.tag("ocr", o1, red);
  store_.tag("paste", p1, blue);
  auto f = everything();
  // One match is enough: o1 carries only red and p1 only blue, and both are chosen, while the
  // untagged o2 is not.
  f.tag_ids = {"tag-blue", "tag-red"};
  auto got = ids(gather(f));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"o1", "p1"}));
  // Ids are used untrimmed: a blank around an id matches no tag.
  f.tag_ids = {" tag-red "};
  EXPECT_TRUE(gather(f).records.empty());
}

// At time 10 images come before paste items and those before references, so the reference "0" is
// last there despite its low id. Ids compare by byte, which puts "B" ahead of "a". The rows are
// added out of order so that insertion order cannot pass by luck.
TEST_F(ExportEntriesTest, OrderIsTimeDescendingThenKindThenId) {
  store_.add_path_ref({.id = "0", .created_at_ms = 10});
  store_.add_paste({.id = "a", .text = "x", .modified_at_ms = 10});
  store_.add_image({.id = "b", .timestamp_ms = 10});
  store_.add_image({.id = "a", .timestamp_ms = 10});
  store_.add_image({.id = "B", .timestamp_ms = 10});
  store_.add_paste({.id = "late", .text = "x", .modified_at_ms = 11});
  store_.add_image({.id = "early", .timestamp_ms = -1});
  const auto s = gather(everything());
  EXPECT_EQ(ids(s), (std::vector<std::string>{"late", "B", "a", "b", "a", "0", "early"}));
  // Two records have the id "a", so the list of ids cannot tell them apart; the kind shows that
  // the paste item is the later one.
  EXPECT_EQ(s.records[4].kind, RecordKind::Paste);
}

TEST_F(ExportEntriesTest, CountsPerChosenKindAndTheSnapshotForm) {
  store_.add_image({.id = "o1"});
  store_.add_image({.id = "o2"});
  store_.add_paste({.id = "p1", .text = "x"});
  store_.add_path_ref({.id = "r1"});

  // The image and reference rows exist but their kinds were not chosen, so they count as 0.
  auto only_paste = gather(filter_of({RecordKind::Paste}, {ExportScope::History}));
  EXPECT_EQ(json::encode_text(only_paste.counts), R"({"ocr":0,"paste":1,"pathRef":0,"total":1})");

  // A kind listed twice is read once.
  auto twice = gather(filter_of({RecordKind::Ocr, RecordKind::PathRef, RecordKind::Ocr}, {ExportScope::History}));
  EXPECT_EQ(json::encode_text(twice.counts), R"({"ocr":2,"paste":0,"pathRef":1,"total":3})");
  EXPECT_EQ(twice.records.size(), 3u);

  auto none = filter_of({RecordKind::Ocr}, {ExportScope::Archive});
  // A tag id with a leading blank passes the filter check and is echoed unchanged.
  none.tag_ids = {" x"};
  const auto empty = gather(none);
  EXPECT_EQ(json::encode_text(empty),
            R"({"exportedAt":1700000000123,"filter":{"kinds":["ocr"],"scopes":["archive"],"tagIds":[" x"],)"
            R"("startTimestamp":null,"endTimestamp":null},"counts":{"ocr":0,"paste":0,"pathRef":0,"total":0},)"
            R"("records":[]})");
}

TEST_F(ExportEntriesTest, CollectingOneRecordById) {
  store_.add_image({.id = "o1"});
  store_.add_image({.id = "o2"});
  store_.add_image({.id = "o3", .archived_month = "2025-02"});
  // collect_export_entries works on a connection the caller supplies, unlike the gathering, which
  // starts from the storage.
  auto conn = lock_read_connection(store_.storage());
  ASSERT_TRUE(conn);
  std::vector<ExportRecord> out;
  const auto history = filter_of({RecordKind::Ocr}, {ExportScope::History});
  ASSERT_TRUE(collect_export_entries(**conn, store_.data_dir(), RecordKind::Ocr, history, std::string("o2"), out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, "o2");
  // The id narrows the filter, it does not replace it.
  ASSERT_TRUE(collect_export_entries(**conn, store_.data_dir(), RecordKind::Ocr, history, std::string("o3"), out));
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(ExportEntriesTest, GatheringRefusals) {
  store_.add_image({.id = "o1"});
  // No kinds and no scopes give the same message, which asks the user to choose both.
  EXPECT_EQ(gather_error(filter_of({}, {ExportScope::History}), store_), "数据格式错误：请选择导出内容和记录范围");
  EXPECT_EQ(gather_error(filter_of({RecordKind::Ocr}, {}), store_), "数据格式错误：请选择导出内容和记录范围");
  // The filter's own check comes first.
  auto bad = filter_of({}, {});
  // The filter now has an empty tag id as well as no kinds and no scopes; getting the tag message
  // proves which check runs first.
  bad.tag_ids = {""};
  EXPECT_EQ(gather_error(bad, store_), "数据格式错误：导出标签筛选无效");

  // A store held in memory has no data folder to build absolute paths from, so the gathering
  // refuses as a whole instead of leaving paths out.
  SeedStore memory(SeedStorage::InMemory);
  memory.add_image({.id = "o1"});
  EXPECT_EQ(gather_error(everything(), memory), "数据格式错误：当前存储没有数据目录，无法导出文件路径");
}

}  // namespace
}  // namespace tova::testing
