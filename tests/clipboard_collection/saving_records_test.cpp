// Path references from collected files, checking saved records against their files, keeping
// collected records and backing up referenced files.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "clipboard_collection/saving/backups.h"
#include "clipboard_collection/saving/keeping.h"
#include "clipboard_collection/saving/path_references.h"
#include "clipboard_collection/saving/save_content.h"
#include "commands/local_change.h"
#include "core/clock.h"
#include "saving_fixture.h"
#include "storage/assets_fs.h"
#include "support/scratch.h"
#include "core/crypto.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

// Tests how saved clipboard records relate to files on disk: making path references, checking
// records against their files, promoting collected records and backing up referenced files.
// SavedRecordsTest adds a scratch folder outside the store and a short way to save files from it,
// and the later fixtures derive from it. Many tests save or seed a record first, then change the
// file or the row directly and call the next step, so the result shows what that step checks
// again.
class SavedRecordsTest : public SavingTest {
 protected:
  Result<std::pair<CollectedRecords, std::uint64_t>, StorageError> save_files(
      const std::vector<std::string>& paths, PathReferenceSaveMode mode = PathReferenceSaveMode::Collected) {
    return save_collected_files(store_.storage(), paths, mode, std::nullopt);
  }
  // Returns the canonical path because saved references hold canonical paths and the tests compare
  // them for equality. If the scratch folder were reached through a symlink, the plain path would
  // not match.
  std::string file(const std::string& name, const std::string& content) {
    write_file(outside_.path() / name, content);
    return fs::canonical(outside_.path() / name).string();
  }
  ScratchDir outside_;
};

TEST_F(SavedRecordsTest, FilesBecomeOneReferencePerDistinctRegularFile) {
  const std::string a = file("a.txt", "aaa");
  const std::string b = file("b.txt", "bbbb");
  fs::create_symlink(a, outside_.path() / "link-to-a");
  // Three paths go in, but the link resolves to a.txt, so two references come out, in the order
  // their files first appear: a, then b.
  auto first = save_files({a, (outside_.path() / "link-to-a").string(), b});
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->second, 2u);
  EXPECT_EQ(first->first.paths, (std::vector<std::string>{a, b}));
  EXPECT_EQ(store_.query_i64("SELECT COUNT(*) FROM path_references"), 2);
  // The file's modification time has no column of its own here; it sits in unknown_json and must
  // equal, to the millisecond, what stat reports.
  const auto mtime = store_.query_i64("SELECT json_extract(unknown_json, '$.sourceModifiedAtMs') FROM "
                                      "path_references WHERE original_path = ?1",
                                      {a});
  EXPECT_EQ(mtime, *assets_fs::mtime_ms(*assets_fs::stat_path(a)));
  EXPECT_EQ(store_.query_i64("SELECT byte_size FROM path_references WHERE original_path = ?1", {b}), 4);

  // Unchanged files: the same references, nothing new.
  auto again = save_files({b, a});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, 0u);
  // Ids follow the order of the request, so asking for b before a returns the first save's ids
  // swapped.
  EXPECT_EQ(again->first.ids, (std::vector<std::string>{first->first.ids[1], first->first.ids[0]}));

  // A modified file gets a new reference.
  write_file(a, "aaaa-longer");
  // The rewrite takes the file from 3 to 11 bytes, so it differs from the stored reference even if
  // both writes fall in the same millisecond.
  auto changed = save_files({a});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->second, 1u);
  EXPECT_NE(changed->first.ids[0], first->first.ids[0]);
}

// A name that is not UTF-8 is kept byte for byte, so the same file is found again; only the list
// item shows it lossily.
TEST_F(SavedRecordsTest, NamesThatAreNotUtf8KeepTheirBytes) {
  // E9 opens a three-byte sequence in UTF-8 and a dot cannot continue it, so this name is invalid
  // as UTF-8 but legal as a Linux file name.
  const std::string name = "caf\xe9.txt";
  const std::string a = file(name, "bytes");
  auto first = save_files({a});
  ASSERT_TRUE(first) << first.error().debug();
  const std::string canonical = fs::canonical(a).native();
  EXPECT_EQ(first->first.paths, std::vector<std::string>{canonical});
  auto again = save_files({a});
  ASSERT_TRUE(again) << again.error().debug();
  // The second save finds the reference by its stored path. Had the odd byte been replaced on the
  // way in, the lookup would miss and a second reference would appear.
  EXPECT_EQ(again->second, 0u);
  EXPECT_EQ(again->first.ids, first->first.ids);

  auto row = load_path_reference(store_.storage(), first->first.ids[0]);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->original_path, canonical);
  EXPECT_EQ((*row)->filename, name);
  auto item = load_path_reference_item(store_.storage(), **row);
  ASSERT_TRUE(item);
  const std::string shown = json::encode_text(*item);
  // EF BF BD is U+FFFD, the replacement character. The one invalid byte becomes one such character
  // in the list item, while the row checked above still holds E9.
  EXPECT_NE(shown.find("\"filename\":\"caf\xef\xbf\xbd.txt\""), std::string::npos) << shown;
  EXPECT_TRUE(json::parse(shown));
}

TEST_F(SavedRecordsTest, OneBadEntryFailsTheWholeList) {
  const std::string a = file("ok.txt", "ok");
  fs::create_directory(outside_.path() / "folder");
  const std::string folder = fs::canonical(outside_.path() / "folder").string();
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  // The good file comes first in each list, so a save that stored references one by one would
  // leave a row behind. The count of 0 after the loop shows that nothing stays.
  const std::vector<Case> cases = {
      {{a, folder}, "数据格式错误：剪贴板引用不是普通文件：" + folder},
      {{a, (outside_.path() / "missing").string()},
       "解析自动收集文件路径失败（" + (outside_.path() / "missing").string() + "）："},
  };
  for (const auto& c : cases) {
    auto saved = save_files(c.paths);
    ASSERT_FALSE(saved);
    // A match at position 0 makes this a prefix test, which leaves whatever follows the colon in
    // the missing-file message unchecked.
    EXPECT_EQ(saved.error().display().rfind(c.error, 0), 0u) << saved.error().display();
  }
  EXPECT_EQ(store_.query_i64("SELECT COUNT(*) FROM path_references"), 0);
}

TEST_F(SavedRecordsTest, ImportModeMarksImportTimeAndCarriesNoCollectionFlag) {
  const std::string a = file("old.txt", "x");
  // Access and modification time are both set to 100 seconds before the epoch, which is -100000 in
  // milliseconds. For such a file the row is expected to hold null, not the negative time.
  const struct timeval times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimes(a.c_str(), times), 0);
  auto saved = save_files({a}, PathReferenceSaveMode::Import);
  ASSERT_TRUE(saved) << saved.error().debug();
  const std::string flags = text_of("SELECT unknown_json FROM path_references");
  auto parsed = json::parse(flags);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->get("clipboard_collection"), nullptr) << flags;
  // get returns a null pointer for an absent key, so this check and the next one together tell a
  // key stored as null from a key that was left out.
  ASSERT_NE(parsed->get("sourceModifiedAtMs"), nullptr);
  EXPECT_TRUE(parsed->get("sourceModifiedAtMs")->is_null()) << flags;
  EXPECT_NE(parsed->get("lastImportedAtMs"), nullptr) << flags;
}

TEST_F(SavedRecordsTest, PathReferenceRowsRefuseBlankFieldsAndUpsertById) {
  // The row insert works on a connection its caller holds. The test keeps the writer for its whole
  // length and reads back through the same connection.
  auto conn = lock_writer_connection(store_.storage());
  ASSERT_TRUE(conn);
  PathReferenceEntry row{.id = "r1", .original_path = "/x/a", .filename = "a", .byte_size = 3, .created_at_ms = 10};
  // The id is a single space and the path is filled in, so a blank id is enough for refusal and a
  // mere test for emptiness would not catch it.
  const auto blank = insert_path_reference_row(**conn, PathReferenceEntry{.id = " ", .original_path = "/x", .filename = "x", .byte_size = 1, .created_at_ms = 1}, std::nullopt,
                                               std::nullopt, json::Object{});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(), "数据格式错误：文件引用 id/original_path 不能为空");
  ASSERT_TRUE(insert_path_reference_row(**conn, row, std::nullopt, 5, json::Object{}));
  // Puts an unrelated key and an archive month on the stored row, and drops the time 5 written by
  // the insert, so that the next insert shows what an upsert keeps and what it resets.
  ASSERT_TRUE((*conn)->execute("UPDATE path_references SET unknown_json = '{\"keep\":1}', archived_month = '2026-01'"));
  row.original_path = "/x/b";
  ASSERT_TRUE(insert_path_reference_row(**conn, row, std::nullopt, 9, json::Object{}));
  // The second insert has the same id r1 and updates the row in place: the path becomes /x/b, the
  // time 9 is merged in beside the surviving keep key, and the archive month is cleared, which
  // COALESCE shows as none.
  EXPECT_EQ(*(*conn)->query_text("SELECT original_path || '|' || unknown_json || '|' || "
                                 "COALESCE(archived_month, 'none') FROM path_references"),
            "/x/b|{\"keep\":1,\"sourceModifiedAtMs\":9}|none");
}

// Records that a save returned still hold their files, or not.
class ResolveRecordFilesTest : public SavedRecordsTest {
 protected:
  // Adds a managed file and returns its asset file key. The switches decide what a later check has
  // to go on: with_mtime records the file's real time, otherwise the column is NULL and the digest
  // is left; upper_digest stores the hex in capitals, so the comparison must ignore case.
  std::int64_t managed(const std::string& rel, const std::string& content, bool with_mtime, bool upper_digest) {
    const auto pk = store_.add_managed_file(rel, content);
    std::string digest = tova::sha256_hex_of(content);
    if (upper_digest)
      for (auto& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Runs after the file is written, because the recorded time is read from the file itself.
    store_.exec("UPDATE asset_files SET sha256 = ?2, modified_at_ms = ?3 WHERE asset_file_pk = ?1",
                {pk, digest,
                 with_mtime ? db::SqlValue(*assets_fs::mtime_ms(*assets_fs::stat_path(store_.data_dir() / rel)))
                            : db::SqlValue(nullptr)});
    return pk;
  }
  // A storage error fails the test as well as returning false, so a case that expects false cannot
  // pass by way of an error.
  bool resolve(const CollectedRecords& records) {
    auto r = resolve_record_files(store_.storage(), records);
    EXPECT_TRUE(r) << r.error().debug();
    return r && *r;
  }
};

TEST_F(ResolveRecordFilesTest, EachKindIsCheckedAgainstItsFile) {
  const std::string dir = store_.data_dir().string();
  const auto img = managed("assets/ocr/i.png", "image", true, false);
  store_.add_image({.id = "img", .image_asset_file_pk = img});
  const auto txt = managed("assets/paste/t.txt", "text", false, true);
  store_.add_paste({.id = "txt"});
  store_.exec("UPDATE paste_items SET asset_file_pk = ?1 WHERE id = 'txt'", {txt});
  const std::string ref = file("r.txt", "ref");
  store_.add_path_ref({.id = "ref", .original_path = ref});

  using K = CollectedRecordKind;
  struct Case {
    const char* name;
    CollectedRecords records;
    bool ok;
  };
  // Each false case breaks one link between record and file: a path to another existing file, a
  // kind the row does not have, two ids for one path, an empty list, or an id without a row. The
  // text item passes as TextPaste and fails as ImagePaste with the same id and path, so the kind
  // is compared too.
  const std::vector<Case> cases = {
      {"image", {K::OcrImage, {"img"}, {dir + "/assets/ocr/i.png"}}, true},
      {"image by another path", {K::OcrImage, {"img"}, {ref}}, false},
      {"text, no time, upper-case digest", {K::TextPaste, {"txt"}, {dir + "/assets/paste/t.txt"}}, true},
      {"text item as image item", {K::ImagePaste, {"txt"}, {dir + "/assets/paste/t.txt"}}, false},
      {"reference", {K::PathReference, {"ref"}, {ref}}, true},
      {"two ids, one path", {K::PathReference, {"ref", "ref"}, {ref}}, false},
      {"no ids", {K::PathReference, {}, {}}, false},
      {"missing id", {K::OcrImage, {"nope"}, {dir + "/assets/ocr/i.png"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.records), c.ok) << c.name;
}

TEST_F(ResolveRecordFilesTest, AManagedFileWithoutRecordedTimeIsHashed) {
  const std::string path = (store_.data_dir() / "assets/paste/n.txt").string();
  // No time is recorded, so the digest has to vouch for the content.
  const auto pk = managed("assets/paste/n.txt", "original", false, false);
  store_.add_paste({.id = "n"});
  store_.exec("UPDATE paste_items SET asset_file_pk = ?1 WHERE id = 'n'", {pk});
  const CollectedRecords records{CollectedRecordKind::TextPaste, {"n"}, {path}};
  EXPECT_TRUE(resolve(records));
  write_file(path, "ORIGINAL");  // same size, other content
  // Both contents are 8 bytes long, so a size comparison would let this through; the digest does
  // not.
  EXPECT_FALSE(resolve(records));

  // With a recorded time equal to the file's, the time alone lets it pass.
  const auto timed = managed("assets/paste/m.txt", "timed", true, false);
  store_.add_paste({.id = "m"});
  store_.exec("UPDATE paste_items SET asset_file_pk = ?1 WHERE id = 'm'", {timed});
  EXPECT_TRUE(resolve({CollectedRecordKind::TextPaste, {"m"}, {(store_.data_dir() / "assets/paste/m.txt").string()}}));
}

// Adds the flag that keep_collected_records raises when it has promoted something. Tests read it
// next to the events to tell a real change from a call that found nothing to do.
class KeepingTest : public SavedRecordsTest {
 protected:
  std::shared_ptr<LocalChangeFlag> lan_ = std::make_shared<LocalChangeFlag>();
};

TEST_F(KeepingTest, OnlyCollectedRecordsArePromotedAndAnnounced) {
  store_.add_paste({.id = "collected", .unknown_json = R"({"clipboard_collection":{"collected_at_ms":1}})"});
  store_.add_paste({.id = "manual"});
  // The test creates no file for these paths: promotion goes by kind and id.
  const CollectedRecords records{CollectedRecordKind::TextPaste, {"collected", "manual"}, {"/a", "/b"}};
  ASSERT_TRUE(keep_collected_records(lan_, store_.storage(), records));
  const auto events = events_seen();
  // Two ids were passed but the event names one. The record called manual carries no collection
  // mark, so it is passed over without an error.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "clipboard-collection-promoted");
  EXPECT_EQ(json::to_compact(events[0].second), R"({"kind":"paste","ids":["collected"]})");
  EXPECT_TRUE(lan_->raised.load());
  // The collection mark is replaced by the manual mark. That is what makes a second promotion of
  // the same record find nothing.
  EXPECT_EQ(text_of("SELECT unknown_json FROM paste_items WHERE id = 'collected'"),
            R"({"clipboard_collection_manual":true})");

  // A second time nothing is promoted and nothing announced.
  lan_->raised = false;
  // The transaction returns the ids it promoted, and an empty list is a success.
  // keep_collected_records then sends no event and leaves the flag, lowered just before, as it is.
  auto again = promote_collected_records_tx(store_.storage(), records);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  ASSERT_TRUE(keep_collected_records(lan_, store_.storage(), records));
  EXPECT_EQ(events_seen().size(), 1u);
  EXPECT_FALSE(lan_->raised.load());
}

TEST_F(KeepingTest, PromotingAnImageRecordRaisesItsVersion) {
  // These two records have no collection mark; the form of their ids alone makes them collected.
  // The file id also uses the largest 32-bit unsigned and the largest 64-bit signed number, the
  // top of what the form accepts.
  store_.add_image({.id = "clipboard-image-12-34-56"});
  store_.add_path_ref({.id = "clipboard-file-4294967295-9223372036854775807-1"});
  auto ocr = promote_collected_records_tx(store_.storage(),
                                          {CollectedRecordKind::OcrImage, {"clipboard-image-12-34-56"}, {"/x"}});
  ASSERT_TRUE(ocr);
  EXPECT_EQ(ocr->size(), 1u);
  // A seeded image starts at version 1, so one promotion makes it 2.
  EXPECT_EQ(store_.query_i64("SELECT row_version FROM ocr_records"), 2);
  EXPECT_GT(store_.query_i64("SELECT updated_at_ms FROM ocr_records"), 1000);
  auto ref = promote_collected_records_tx(
      store_.storage(),
      {CollectedRecordKind::PathReference, {"clipboard-file-4294967295-9223372036854775807-1"}, {"/y"}});
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->size(), 1u);
  // Image paste items are announced under the same kind word as text paste items, since both are
  // rows of paste_items.
  emit_clipboard_collection_promoted(lan_, CollectedRecordKind::ImagePaste, {"p"});
  EXPECT_EQ(json::to_compact(events_seen().back().second), R"({"kind":"paste","ids":["p"]})");
}

TEST_F(KeepingTest, AMissingIdRollsBackTheWholePromotion) {
  store_.add_paste({.id = "first", .unknown_json = R"({"clipboard_collection":{}})"});
  store_.add_image({.id = "img-live", .unknown_json = R"({"clipboard_collection":{}})"});
  store_.add_image({.id = "img-deleted", .deleted_at_ms = 5, .unknown_json = R"({"clipboard_collection":{}})"});
  struct Case {
    CollectedRecordKind kind;
    std::vector<std::string> ids;
    std::string error;
  };
  // The valid id stands first in each list, so its promotion must not outlive the failure of the
  // second. A soft-deleted image counts as not found although its row is still there.
  const std::vector<Case> cases = {
      {CollectedRecordKind::TextPaste, {"first", "absent"}, "未找到记录：absent"},
      {CollectedRecordKind::OcrImage, {"img-live", "img-deleted"}, "未找到记录：img-deleted"},
  };
  for (const auto& c : cases) {
    auto kept = keep_collected_records(lan_, store_.storage(), {c.kind, c.ids, {"/a", "/b"}});
    ASSERT_FALSE(kept);
    // This error is a plain string, so the message is compared whole and carries no storage error
    // prefix.
    EXPECT_EQ(kept.error(), c.error);
  }
  // The first record still has its collection mark, the live image is still at version 1, and
  // neither event nor flag was raised: announcing comes after a promotion that succeeded as a
  // whole.
  EXPECT_EQ(text_of("SELECT unknown_json FROM paste_items WHERE id = 'first'"), R"({"clipboard_collection":{}})");
  EXPECT_EQ(text_of("SELECT unknown_json FROM ocr_records WHERE id = 'img-live'"), R"({"clipboard_collection":{}})");
  EXPECT_EQ(store_.query_i64("SELECT row_version FROM ocr_records WHERE id = 'img-live'"), 1);
  EXPECT_TRUE(events_seen().empty());
  EXPECT_FALSE(lan_->raised.load());
}

// A manual mark of true wins over everything else. Next, a collection mark that is an object makes
// the record collected whatever its id. Failing both, the id decides: the prefix must fit the
// record kind and be followed by exactly three positive numbers without leading zeros, the first
// at most 4294967295 and the second at most 9223372036854775807.
TEST(CollectionOrigin, MarksOverrideIdsAndIdsFollowTheirForm) {
  struct Case {
    RecordKind kind;
    std::string id;
    std::string json;
    bool collected;
  };
  const std::string img = "clipboard-image-";
  // Marks of the wrong type are ignored, so a collection mark of true, a manual mark given as a
  // string, and JSON that is no object all fall through to the id. There 12-34-56 passes, while
  // 12-34, 12-34-56-7, 012-34-56 and 12-34-0 fail on the number of parts, a leading zero or a
  // zero.
  const std::vector<Case> cases = {
      {RecordKind::Ocr, img + "12-34-56",
       R"({"clipboard_collection":{"collected_at_ms":1},"clipboard_collection_manual":true})", false},
      {RecordKind::Paste, "any", R"({"clipboard_collection":{}})", true},
      {RecordKind::Paste, "any", R"({"clipboard_collection":true})", false},
      {RecordKind::Ocr, img + "12-34-56", R"({"clipboard_collection":true})", true},
      {RecordKind::Ocr, img + "12-34-56", "[1]", true},
      {RecordKind::Ocr, img + "12-34-56", R"({"clipboard_collection_manual":"true"})", true},
      {RecordKind::Ocr, img + "12-34", "{}", false},
      {RecordKind::Ocr, img + "12-34-56-7", "{}", false},
      {RecordKind::Ocr, img + "012-34-56", "{}", false},
      {RecordKind::Ocr, img + "12-34-0", "{}", false},
      {RecordKind::Ocr, img + "4294967296-1-1", "{}", false},
      {RecordKind::PathRef, "clipboard-file-4294967295-9223372036854775807-1", "{}", true},
      {RecordKind::Ocr, "clipboard-file-4294967295-9223372036854775807-1", "{}", false},
      {RecordKind::PathRef, "clipboard-file-1-9223372036854775808-1", "{}", false},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.json);
    ASSERT_TRUE(parsed) << c.json;
    EXPECT_EQ(clipboard_collection_origin(c.kind, c.id, *parsed), c.collected) << c.id << " " << c.json;
  }
}

class BackupTest : public SavedRecordsTest {
 protected:
  // Saves one new outside file and returns the records of that save, the input that
  // backup_referenced_file expects.
  CollectedRecords reference(const std::string& name, const std::string& content) {
    auto saved = save_files({file(name, content)});
    EXPECT_TRUE(saved) << saved.error().debug();
    return saved->first;
  }
  // The folder a backup made now belongs in, with year and month in local time, for example
  // assets/path/2026/05 below the data directory.
  std::string backup_month() {
    const auto now = clock().now_ms();
    return (store_.data_dir() / "assets" / "path" / assets_fs::format_local_time(now, "%Y") /
            assets_fs::format_local_time(now, "%m"))
        .string();
  }
};

TEST_F(BackupTest, AReferenceGetsAVerifiedLinkedCopyOnce) {
  const auto records = reference("a:b?c.txt", "backup me");
  // The content is exactly 9 bytes, so a file that just reaches the limit is still copied.
  auto backed = backup_referenced_file(store_.storage(), records, 9);
  ASSERT_TRUE(backed) << backed.error().debug();
  ASSERT_EQ(backed->ids, records.ids);
  const fs::path copy(backed->paths[0]);
  EXPECT_EQ(copy.parent_path().string(), backup_month());
  const std::string name = copy.filename().string();
  EXPECT_EQ(name.rfind("clipboard-backup-", 0), 0u) << name;
  // The original name follows the last underscore without its colon and question mark: a:b?c.txt
  // becomes abc.txt, which makes the tail 8 characters long.
  EXPECT_EQ(name.substr(name.size() - 8), "_abc.txt") << name;
  EXPECT_EQ(read_file(copy), "backup me");
  // The join yields a row only if the reference points at a registered asset file. A managed
  // backup is linked by that key, and backup_path stays NULL.
  EXPECT_EQ(store_.query_i64("SELECT COUNT(*) FROM path_references r JOIN asset_files f ON f.asset_file_pk = "
                             "r.backup_asset_file_pk WHERE r.backup_path IS NULL AND r.byte_size = 9"),
            1);

  // The backup exists: nothing is copied again and its path comes back.
  auto again = backup_referenced_file(store_.storage(), records, 9);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(again->paths, backed->paths);
  // Counting the files on disk also catches a second copy that no row points to.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(backup_month())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

TEST_F(BackupTest, SizeLimitAndStaleRecordsAreRefused) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    bool drop_reference;
    std::string error;
  };
  // The content is 10 bytes, so a limit of 9 is exceeded by one. The second case allows 100, which
  // rules out size as the reason for its refusal.
  const std::vector<Case> cases = {
      {"one byte over", 9, false, "数据格式错误：__OVER_SIZE__"},
      {"reference deleted since saved", 100, true, "数据格式错误：待备份的文件引用已不存在"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case a file name of its own, so neither can pick up the other's
    // reference.
    const auto records = reference(fmt::format("f{}.txt", n++), "ten bytes!");
    if (c.drop_reference) store_.exec("DELETE FROM path_references WHERE id = ?1", {records.ids[0]});
    auto backed = backup_referenced_file(store_.storage(), records, c.limit);
    ASSERT_FALSE(backed);
    EXPECT_EQ(backed.error().display(), c.error);
  }
  // The month folder may have been created before the refusal, but it must hold nothing.
  EXPECT_FALSE(fs::exists(backup_month()) && !fs::is_empty(backup_month()));
  // A list of another record kind gets the same answer as a reference that has vanished.
  auto wrong_kind = backup_referenced_file(store_.storage(), {CollectedRecordKind::TextPaste, {"x"}, {"/x"}}, 10);
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().display(), "数据格式错误：待备份的文件引用已不存在");
}

TEST_F(BackupTest, AReferenceChangedBeforeLinkingIsNotLinked) {
  const auto records = reference("late.txt", "late");
  auto row = load_path_reference(store_.storage(), records.ids[0]);
  ASSERT_TRUE(row && *row);
  // The entry holds the row as it was read, without a backup. The update that follows changes the
  // stored row, so linking has to compare the two and refuse.
  ReferenceBackupPlanEntry entry{**row, 0, records.paths[0]};
  // Another command gave the reference a backup meanwhile.
  store_.exec("UPDATE path_references SET backup_path = 'elsewhere.txt'");
  const fs::path folder = backup_month();
  // The storing step is called directly here, so the test prepares the destination folder itself.
  ASSERT_TRUE(ensure_collection_asset_dir(store_.data_dir(), folder));
  std::vector<fs::path> published;
  CollectedRecords out = records;
  auto stored = store_reference_backups({entry}, 100, folder, published, store_.storage(), out);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().display(), "数据完整性检查失败：文件引用在备份期间被删除或修改");
  // The copy was already in place when linking failed. It is reported through published even
  // though the call returns an error, so the caller knows which file to remove.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(store_.query_i64("SELECT COUNT(*) FROM path_references WHERE backup_asset_file_pk IS NOT NULL"), 0);
}

TEST(BackupNames, ForbiddenCharactersAreDropped) {
  const std::string name = reference_backup_file_name("a\"*/:<>?\\|b.txt");
  // Nine characters between a and b disappear without a substitute. The part before the last
  // underscore is generated and is not compared here beyond its prefix.
  EXPECT_EQ(name.substr(name.rfind('_')), "_ab.txt");
  EXPECT_EQ(name.rfind("clipboard-backup-", 0), 0u);
}

}  // namespace
}  // namespace tova::testing
