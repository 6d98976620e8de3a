// Saving collected content: kinds, duplicates, files published and removed, folders refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <variant>

#include "clipboard_collection/saving/asset_lines.h"
#include "clipboard_collection/saving/collection_files.h"
#include "clipboard_collection/saving/duplicate_keys.h"
#include "clipboard_collection/saving/save_content.h"
#include "records/history/source_application.h"
#include "core/clock.h"
#include "image_codec/image_codec.h"
#include "saving_fixture.h"
#include "storage/assets_fs.h"
#include "storage/record_rows.h"
#include "support/scratch.h"
#include "core/crypto.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A small picture with varied pixels, encoded at the given deflate level.
Bytes picture_png(int zlib_level, std::uint8_t seed = 0) {
  // 23 by 17 pixels make 391 pixels of four bytes. The values vary so that different deflate
  // levels have something to compress differently.
  image::Image img;
  img.width = 23;
  img.height = 17;
  img.color = image::ColorType::Rgba8;
  for (std::uint32_t i = 0; i < img.width * img.height; ++i) {
    // The cast keeps the low byte, so with seed 0 pixel 40 gets 280 - 256 = 24. The seed shifts
    // this channel alone, which is enough to give each seed its own picture.
    img.data.push_back(static_cast<std::uint8_t>(i * 7 + seed));
    img.data.push_back(static_cast<std::uint8_t>(i / 3));
    // From pixel 256 on the unsigned subtraction wraps, which is well defined, and the cast brings
    // it back into a byte: pixel 256 gives 255 again.
    img.data.push_back(static_cast<std::uint8_t>(255 - i));
    img.data.push_back(255);
  }
  image::PngOptions options;
  options.zlib_level = zlib_level;
  return *image::encode_png(img, options);
}

// Returns a reference into the outcome, so callers must keep the outcome in a variable for as long
// as they use the result. An error or a skip fails the test and yields an empty value instead.
const CollectionSaved& saved_of(const Result<CollectionSaveOutcome, StorageError>& outcome) {
  EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().debug());
  // Static, so that the reference is still valid after the function returns.
  static const CollectionSaved none;
  if (!outcome) return none;
  const auto* saved = std::get_if<CollectionSaved>(&*outcome);
  EXPECT_NE(saved, nullptr) << "skipped";
  return saved ? *saved : none;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Relative to the data directory and with forward slashes, for example assets/ocr/2026/05, so it
// can be compared with managed_path as stored.
std::string month_folder(std::string_view category) {
  const auto now = clock().now_ms();
  return fmt::format("assets/{}/{}/{}", category, assets_fs::format_local_time(now, "%Y"),
                     assets_fs::format_local_time(now, "%m"));
}

class SaveContentTest : public SavingTest {
 protected:
  // Saves without an observed application; the evidence test passes one by calling
  // save_collected_content itself.
  Result<CollectionSaveOutcome, StorageError> save(CollectedContent content) {
    return save_collected_content(store_.storage(), content, std::nullopt);
  }
};

TEST_F(SaveContentTest, EachContentKindBecomesItsRecordKindWithFlagsAndFile) {
  ScratchDir outside;
  write_file(outside.path() / "report.pdf", "pdf bytes");
  const Bytes png = picture_png(1);
  const std::string text = "collected text\nsecond line\n";

  struct Case {
    CollectedContent content;
    CollectedRecordKind kind;
    const char* table;
    std::string id_prefix;
    std::string key;
  };
  const std::string file_path = (outside.path() / "report.pdf").string();
  // The expected keys are built from the input alone. With the default settings an image is keyed
  // by its PNG bytes, and files are keyed by their paths as given, although the stored
  // original_path is canonical.
  const std::vector<Case> cases = {
      {CollectedText{text}, CollectedRecordKind::TextPaste, "paste_items", "paste-file-",
       content_dedup_key("text", text)},
      {CollectedImage{png}, CollectedRecordKind::OcrImage, "ocr_records", "clipboard-image-",
       content_dedup_key("image", std::string(png.begin(), png.end()))},
      {CollectedFiles{{file_path}}, CollectedRecordKind::PathReference, "path_references", "clipboard-file-",
       files_dedup_key({file_path})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const auto outcome = save(c.content);
    const auto& saved = saved_of(outcome);
    EXPECT_EQ(saved.new_records, 1u);
    EXPECT_EQ(saved.dedup_key, c.key);
    ASSERT_EQ(saved.records.kind, c.kind);
    ASSERT_EQ(saved.records.ids.size(), 1u);
    ASSERT_EQ(saved.records.paths.size(), 1u);
    const std::string& id = saved.records.ids[0];
    EXPECT_EQ(id.rfind(c.id_prefix, 0), 0u) << id;
    // A table name cannot be a bound parameter, so it is formatted in from the fixed case list,
    // while the id is bound.
    const std::string flags = text_of(fmt::format("SELECT unknown_json FROM {} WHERE id = ?1", c.table), {id});
    auto parsed = json::parse(flags);
    ASSERT_TRUE(parsed);
    const json::Value* mark = parsed->get("clipboard_collection");
    ASSERT_TRUE(mark && mark->is_object()) << flags;
    EXPECT_TRUE(mark->get("collected_at_ms") && mark->get("collected_at_ms")->is_integer()) << flags;
    EXPECT_EQ(parsed->get("privacyManagement"), nullptr);
    const RecordKind kind = collected_record_kind_to_record_kind(c.kind);
    // Image and file ids would count as collected by their form alone. A text id is paste-file-
    // plus a hash, so for text this depends on the mark checked above.
    EXPECT_TRUE(clipboard_collection_origin(kind, id, *parsed));
  }

  // The files hold exactly the content, in the month folders of the data directory.
  const std::string text_id = text_of("SELECT id FROM paste_items");
  const std::string text_file = text_of(
      "SELECT f.managed_path FROM paste_items p JOIN asset_files f ON f.asset_file_pk = p.asset_file_pk");
  EXPECT_EQ(text_file.rfind(month_folder("paste") + "/text_", 0), 0u) << text_file;
  EXPECT_EQ(read_all(store_.data_dir() / text_file), text);
  // The text ends in a newline, which closes the second line and does not start a third.
  EXPECT_EQ(store_.query_i64("SELECT line_count FROM paste_items"), 2);
  // The text id is the hash of the relative file path, not of the words. The same words saved to
  // another file therefore get another id.
  EXPECT_EQ(text_id, "paste-file-" + tova::sha256_hex_of(text_file));

  const std::string image_id = text_of("SELECT id FROM ocr_records");
  const std::string image_file = text_of(
      "SELECT f.managed_path FROM ocr_records r JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk");
  // For images it is the other way round: the id comes first and the file name is built from it.
  EXPECT_EQ(image_file, month_folder("ocr") + "/clipboard_collection_" + image_id + ".png");
  EXPECT_EQ(read_all(store_.data_dir() / image_file), std::string(png.begin(), png.end()));
  EXPECT_EQ(text_of("SELECT result FROM ocr_records"), "");
  // The expression yields 1 for true, which lets an integer query check a NULL column.
  EXPECT_EQ(store_.query_i64("SELECT ocr_status IS NULL FROM ocr_records"), 1);
  struct stat st {};
  ASSERT_EQ(::stat((store_.data_dir() / image_file).c_str(), &st), 0);
  // The mask leaves the permission bits: the owner may read and write, and group and others get
  // nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(text_of("SELECT original_path FROM path_references"), fs::canonical(file_path).string());
  EXPECT_EQ(text_of("SELECT filename FROM path_references"), "report.pdf");
  // No temporary file is left anywhere.
  for (const auto& f : files_under("ocr")) EXPECT_NE(f.filename().string().rfind(".tmp", 0), 0u) << f;
}

TEST_F(SaveContentTest, SameContentTwiceIsReportedWithoutWritingAgain) {
  const std::string text = "copy me twice";
  const auto first_text = save(CollectedText{text});
  const auto second_text = save(CollectedText{text});
  EXPECT_EQ(saved_of(second_text).new_records, 0u);
  // Records compare as a whole, so kind, ids and paths must all be those of the first save.
  EXPECT_EQ(saved_of(second_text).records, saved_of(first_text).records);
  EXPECT_EQ(saved_of(second_text).dedup_key, saved_of(first_text).dedup_key);
  // Rows alone would not show a second file that was written and left behind, so files are counted
  // as well.
  EXPECT_EQ(files_under("paste").size(), 1u);
  EXPECT_EQ(store_.query_i64("SELECT COUNT(*) FROM paste_items"), 1);

  const Bytes png = picture_png(1);
  const auto first_image = save(CollectedImage{png});
  const auto second_image = save(CollectedImage{png});
  EXPECT_EQ(saved_of(second_image).new_records, 0u);
  EXPECT_EQ(saved_of(second_image).records, saved_of(first_image).records);
  EXPECT_EQ(files_under("ocr").size(), 1u);
  EXPECT_EQ(store_.query_i64("SELECT COUNT(*) FROM ocr_records"), 1);
}

TEST_F(SaveContentTest, SamePixelsInAnotherEncodingAreADuplicateOnlyInPixelMode) {
  const Bytes fast = picture_png(1);
  const Bytes small = picture_png(9);
  // The two levels must really give different bytes. Otherwise the round without pixel mode would
  // find a duplicate and show nothing about the setting.
  ASSERT_NE(fast, small);
  // The same pixels give the same PNG every time; another deflate level gives other bytes.
  EXPECT_EQ(picture_png(1), fast);

  struct Case {
    bool pixels;
    std::uint64_t second_new;
  };
  // Both rounds save the same two encodings. Compared by SHA-256 the second is new content and
  // adds 1 record; compared by pixels it adds 0.
  for (const Case c : {Case{false, 1}, Case{true, 0}}) {
    SCOPED_TRACE(c.pixels ? "pixels" : "sha256");
    // Earlier records are gone, so the first save of each round makes a new record.
    store_.exec("DELETE FROM ocr_records");
    if (c.pixels) pin_pixel_mode();
    else pin(AppSettings{});
    // The key itself follows the pinned setting, so the two encodings share a key in the pixel
    // round and differ in the other.
    EXPECT_EQ(image_dedup_key(fast) == image_dedup_key(small), c.pixels);
    const auto first = save(CollectedImage{fast});
    EXPECT_EQ(saved_of(first).new_records, 1u);
    const auto second = save(CollectedImage{small});
    EXPECT_EQ(saved_of(second).new_records, c.second_new);
    if (c.pixels) EXPECT_EQ(saved_of(second).records, saved_of(first).records);
  }
  // The pixel hash is stored on the asset registered in pixel mode only.
  EXPECT_EQ(store_.query_i64("SELECT COUNT(*) FROM assets WHERE json_extract(unknown_json, "
                             "'$.collectionPixelHashV1') IS NOT NULL"),
            1);
}

TEST_F(SaveContentTest, ACandidateWhoseFileChangedIsNoDuplicate) {
  struct Case {
    const char* name;
    bool image;
    std::function<void(const fs::path&)> change;
  };
  // Each change touches the file alone and leaves the rows as they were, so the duplicate search
  // still has a candidate and must look at its file to reject it.
  const std::vector<Case> cases = {
      {"text edited", false, [](const fs::path& p) { write_file(p, "other words!"); }},
      {"text removed", false, [](const fs::path& p) { fs::remove(p); }},
      {"image truncated", true, [](const fs::path& p) { fs::resize_file(p, 10); }},
      {"image removed", true, [](const fs::path& p) { fs::remove(p); }},
  };
  std::uint8_t seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs content of its own, through the raised seed or the case name. Repeated
    // content could match the second record of an earlier case, whose file is intact.
    CollectedContent content = c.image ? CollectedContent{CollectedImage{picture_png(1, ++seed)}}
                                       : CollectedContent{CollectedText{std::string("words words ") + c.name}};
    const auto first = save(content);
    // The recorded path is absolute, so the change hits the file directly. at() throws if the save
    // failed and returned no paths, where an index would read past the end.
    c.change(saved_of(first).records.paths.at(0));
    const auto second = save(content);
    EXPECT_EQ(saved_of(second).new_records, 1u);
    // A new id shows that the stale record was not reused or repaired in place.
    EXPECT_NE(saved_of(second).records.ids, saved_of(first).records.ids);
  }
}

TEST_F(SaveContentTest, SoftDeletedImageRecordIsNoDuplicateButImagePasteItemIs) {
  const Bytes png = picture_png(1, 40);
  const auto first = save(CollectedImage{png});
  // The row and its file both stay; the deletion time alone has to rule the record out as a
  // duplicate.
  store_.exec("UPDATE ocr_records SET deleted_at_ms = 5 WHERE id = ?1", {saved_of(first).records.ids[0]});
  const auto second = save(CollectedImage{png});
  EXPECT_EQ(saved_of(second).new_records, 1u);

  // An image held only by an image paste item is found as that item.
  const Bytes other = picture_png(1, 41);
  const std::string rel = "assets/paste/held.png";
  const auto pk = store_.add_managed_file(rel, std::string(other.begin(), other.end()));
  // The digest of the PNG bytes is set by hand on the file row, and on its asset below, so that
  // the picture can be found by its content.
  store_.exec("UPDATE asset_files SET sha256 = ?2 WHERE asset_file_pk = ?1",
              {pk, tova::sha256_hex_of(std::string(other.begin(), other.end()))});
  store_.exec("UPDATE assets SET content_sha256 = ?2 WHERE asset_pk = (SELECT asset_pk FROM asset_files WHERE "
              "asset_file_pk = ?1)",
              {pk, tova::sha256_hex_of(std::string(other.begin(), other.end()))});
  store_.exec("INSERT INTO paste_items (id, kind, asset_file_pk, filename, byte_size, line_count, modified_at_ms) "
              "VALUES ('img-item', 'image', ?1, 'held.png', ?2, 0, 1)",
              {pk, static_cast<std::int64_t>(other.size())});
  const auto found = save(CollectedImage{other});
  EXPECT_EQ(saved_of(found).new_records, 0u);
  // The result has the kind of the record that holds the image, not OcrImage as a new save would
  // give, and its path is the absolute path of the existing file.
  EXPECT_EQ(saved_of(found).records,
            (CollectedRecords{CollectedRecordKind::ImagePaste, {"img-item"}, {(store_.data_dir() / rel).string()}}));
}

TEST_F(SaveContentTest, TextNamingOnlyOwnAssetFilesIsSkipped) {
  // Of the places named below the test creates just the assets folder. The listed files do not
  // exist, so the decision rests on the paths in the text.
  fs::create_directories(store_.data_dir() / "assets");
  const std::string assets = (store_.data_dir() / "assets").string();
  struct Case {
    std::string text;
    bool skipped;
  };
  // Each line is judged after trimming and removing quotes, and blank lines are passed over. The
  // file scheme matches in any case, %20 is decoded, and .. is resolved first: ocr/../paste/t.txt
  // stays inside assets and is skipped, while assets/../outside.png leaves it and is saved. One
  // line of other text makes the whole text worth saving, and so does a query, a fragment, or a
  // missing, empty or space-holding extension. Text made of blank lines names no file and is saved
  // too.
  const std::vector<Case> cases = {
      {assets + "/ocr/2026/05/a.png", true},
      {"  " + assets + "/paste/x.txt  \r\n\n'" + assets + "/path/b.tar.gz'\n", true},
      {"file://" + assets + "/ocr/a%20b.png", true},
      {"\"FILE:" + assets + "/ocr/c.png\"", true},
      {assets + "/ocr/../paste/t.txt", true},
      {assets + "/ocr/a.png\nsomething else", false},
      {"\n  \n", false},
      {"file://" + assets + "/ocr/a.png?x=1", false},
      {"file://" + assets + "/ocr/a.png#top", false},
      {assets + "/ocr/noextension", false},
      {assets + "/ocr/trailing.", false},
      {assets + "/ocr/.hidden", false},
      {assets + "/ocr/bad.e xt", false},
      {assets + "/ocr/bad.e\u3000xt", false},
      {assets, false},
      {assets + "/../outside.png", false},
      {"ocr/relative.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto outcome = save(CollectedText{c.text});
    ASSERT_TRUE(outcome) << outcome.error().debug();
    // A skip is a successful outcome of another type, not an error, which is why the result is
    // checked before the variant.
    EXPECT_EQ(std::holds_alternative<CollectionSkipped>(*outcome), c.skipped);
  }
}

TEST_F(SaveContentTest, RefusedContentLeavesNoFileAndNoRow) {
  Bytes truncated = picture_png(1, 60);
  // Cutting the end off leaves the PNG signature and header intact, so a check of the first bytes
  // alone would accept this picture.
  truncated.resize(truncated.size() - 20);
  struct Case {
    CollectedContent content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {CollectedText{""}, "数据格式错误：剪贴板文字为空"},
      {CollectedImage{{}}, "数据格式错误：剪贴板图片为空或超过 64 MiB 限制"},
      {CollectedImage{truncated}, "数据格式错误：剪贴板 PNG 图片无效："},
      {CollectedFiles{{}}, "数据格式错误：剪贴板文件清单为空"},
  };
  for (const auto& c : cases) {
    auto outcome = save(c.content);
    ASSERT_FALSE(outcome) << c.error;
    // Compared as a prefix, because the message for the damaged PNG ends in a colon and what comes
    // after it is not fixed here.
    EXPECT_EQ(outcome.error().display().rfind(c.error, 0), 0u) << outcome.error().display();
  }
  EXPECT_TRUE(files_under("ocr").empty());
  EXPECT_TRUE(files_under("paste").empty());
  // The assets table is counted too, so a refusal must not leave a registered asset without a
  // record.
  EXPECT_EQ(store_.query_i64("SELECT (SELECT COUNT(*) FROM ocr_records) + (SELECT COUNT(*) FROM paste_items) + "
                             "(SELECT COUNT(*) FROM path_references) + (SELECT COUNT(*) FROM assets)"),
            0);
}

TEST_F(SaveContentTest, AFailedInsertRemovesTheFileWrittenForIt) {
  // The store's privacy step runs inside the insert; failing it fails the record's transaction.
  set_record_privacy_step([](const db::Connection&, RecordKind, std::string_view, const std::optional<std::string>&)
                              -> StorageResult<Unit> { return err(StorageError::integrity("privacy step failed")); });
  // One text and one image, because each kind writes its file to a folder of its own and has to
  // clean up there.
  const std::vector<CollectedContent> cases = {CollectedText{"a text that will not be kept"},
                                               CollectedImage{picture_png(1, 70)}};
  for (const auto& content : cases) {
    auto outcome = save(content);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "数据完整性检查失败：privacy step failed");
  }
  // A rollback undoes rows but not files, so empty folders show that the written file was removed
  // separately.
  EXPECT_TRUE(files_under("ocr").empty());
  EXPECT_TRUE(files_under("paste").empty());
  EXPECT_EQ(store_.query_i64("SELECT (SELECT COUNT(*) FROM ocr_records) + (SELECT COUNT(*) FROM paste_items) + "
                             "(SELECT COUNT(*) FROM asset_files)"),
            0);
}

TEST_F(SaveContentTest, TheStorePrivacyStepSeesEveryNewRecordWithItsOrigin) {
  std::vector<std::string> seen;
  // The step refers to the local variable seen, so it must not outlive this test; TearDown clears
  // it.
  set_record_privacy_step([&](const db::Connection&, RecordKind kind, std::string_view id,
                              const std::optional<std::string>& origin) -> StorageResult<Unit> {
    // Sixteen characters are exactly the length of clipboard-image-, which cuts the changing
    // numbers off an image id. A text id keeps five digits of its hash, so it is compared by
    // prefix below. A missing origin is written as a hyphen.
    seen.push_back(fmt::format("{}:{}:{}", record_kind_name(kind), id.substr(0, 16), origin.value_or("-")));
    return Unit{};
  });
  ASSERT_TRUE(save(CollectedText{"checked text"}));
  ASSERT_TRUE(save(CollectedImage{picture_png(1, 80)}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].rfind("paste:paste-file-", 0), 0u) << seen[0];
  // The last 10 characters are the separator and the origin. Text reports where it came from,
  // while the image entry below has none.
  EXPECT_EQ(seen[0].substr(seen[0].size() - 10), ":clipboard");
  EXPECT_EQ(seen[1], "ocr:clipboard-image-:-");
}

TEST_F(SaveContentTest, ASymlinkedMonthFolderIsRefusedBeforeAnythingIsWritten) {
  ScratchDir outside;
  const auto now = clock().now_ms();
  const std::string year = assets_fs::format_local_time(now, "%Y");
  struct Case {
    const char* category;
    CollectedContent content;
  };
  const std::vector<Case> cases = {{"ocr", CollectedImage{picture_png(1, 90)}},
                                   {"paste", CollectedText{"text for a linked folder"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category);
    fs::create_directories(store_.data_dir() / "assets" / c.category);
    // The link stands where the year folder belongs, so merely creating the month folder beneath
    // it would already write outside the data directory.
    fs::create_directory_symlink(outside.path(), store_.data_dir() / "assets" / c.category / year);
    auto outcome = save(c.content);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "数据完整性检查失败：收集资源目录通过符号链接逃逸当前数据目录");
    EXPECT_TRUE(fs::is_empty(outside.path())) << "a folder or file was made outside the data directory";
  }
  EXPECT_EQ(store_.query_i64("SELECT COUNT(*) FROM asset_files"), 0);
}

TEST_F(SaveContentTest, EnsuringAFolderChecksTheNearestExistingAncestor) {
  ScratchDir outside;
  fs::create_directories(store_.data_dir() / "assets");
  fs::create_directory_symlink(outside.path(), store_.data_dir() / "assets" / "linked");
  // This link leads back into the data directory. It shows that the place a path resolves to
  // matters, not whether a link is on the way.
  fs::create_directory_symlink(store_.data_dir() / "assets", store_.data_dir() / "inside-link");
  struct Case {
    fs::path target;
    bool ok;
  };
  // For assets/linked/a/b the nearest folder that exists is linked, which resolves to the outside
  // folder, so the request is refused before a is made. For assets/new/deep it is assets itself,
  // so both missing levels are created.
  const std::vector<Case> cases = {
      {store_.data_dir() / "assets" / "new" / "deep", true},
      {store_.data_dir() / "inside-link" / "x" / "y", true},
      {store_.data_dir() / "assets" / "linked" / "a" / "b", false},
      {outside.path() / "z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    auto made = ensure_collection_asset_dir(store_.data_dir(), c.target);
    EXPECT_EQ(static_cast<bool>(made), c.ok) << (made ? "" : made.error().display());
    // The path comes back as it was asked for, with inside-link still in it, not resolved.
    if (made) EXPECT_EQ(*made, c.target);
    EXPECT_EQ(fs::is_directory(c.target), c.ok);
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(SaveContentTest, EvidenceIsRecordedOnItsOwnAndStaysWhenTheSaveFindsADuplicate) {
  const ObservedApplication editor{{"linux:ed", "Editor", "/apps/editor.desktop", "linux"},
                                   SourceEvidence::ClipboardOwner};
  ASSERT_TRUE(save(CollectedText{"evidence text"}));
  // The evidence is written by a call of its own, so it does not depend on whether the following
  // save makes a record.
  ASSERT_TRUE(record_source_app_evidence(store_.storage(), editor));
  auto again = save_collected_content(store_.storage(), CollectedText{"evidence text"}, editor);
  EXPECT_EQ(saved_of(again).new_records, 0u);
  // The duplicate save leaves this row in place. The evidence kind is stored as a word,
  // clipboard_owner for ClipboardOwner.
  EXPECT_EQ(text_of("SELECT name || '|' || last_evidence FROM source_apps WHERE id = 'linux:ed'"),
            "Editor|clipboard_owner");
  EXPECT_GT(store_.query_i64("SELECT last_seen_at FROM source_apps WHERE id = 'linux:ed'"), 0);
}

TEST_F(SaveContentTest, ANewTextItemNeverCarriesAPrivacyStateOfItsOwn) {
  json::Object flags = collection_flags();
  // Flags can arrive with a privacy state already in them. Storing must drop this key and still
  // pass the collection mark on, as the two searches below check.
  flags.set("privacyManagement", json::Value(json::Object{}));
  auto stored = store_text_as_managed_asset(store_.storage(), "text with old state", flags, std::nullopt);
  ASSERT_TRUE(stored) << stored.error().debug();
  const std::string saved = text_of("SELECT unknown_json FROM paste_items");
  EXPECT_EQ(saved.find("privacyManagement"), std::string::npos) << saved;
  EXPECT_NE(saved.find("clipboard_collection"), std::string::npos) << saved;
}

TEST(DuplicateKeys, KeysHashTheKindWordAZeroByteAndTheContent) {
  // The length is given because the literal contains a zero byte, at which a plain C string would
  // end: 4 + 1 + 3 = 8. The zero keeps word and content apart, so text with abc cannot collide
  // with texta and bc.
  EXPECT_EQ(content_dedup_key("text", "abc"), tova::sha256_hex_of(std::string("text\0abc", 8)));
  EXPECT_NE(content_dedup_key("text", "abc"), content_dedup_key("files", "abc"));
  // The paths are hashed as one compact JSON array, with quotes escaped, so the borders between
  // paths and their order are part of the key.
  EXPECT_EQ(files_dedup_key({"/a/b", "/c \"d\""}),
            content_dedup_key("files", R"(["/a/b","/c \"d\""])"));
  EXPECT_NE(files_dedup_key({"/a", "/b"}), files_dedup_key({"/b", "/a"}));
  // FF cannot occur in UTF-8, so this list has no valid JSON text. It still gets a key rather than
  // an error.
  EXPECT_EQ(files_dedup_key({"/ok", std::string("/bad\xff")}), content_dedup_key("files", ""));
}

TEST(AssetPaths, NormalisingIsLexical) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Nothing is looked up on disk, so /a/b/../c becomes /a/c even if b were a link. Climbing above
  // the root is refused, not clamped: in /a/../.. the first step up reaches the root and the
  // second has nowhere to go. Relative paths are refused as well.
  const std::vector<Case> cases = {
      {"/a/./b//c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/", "/"},       {"/..", std::nullopt},
      {"/a/../..", std::nullopt}, {"a/b", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = normalize_absolute_path(c.in);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.out) << c.in;
  }
}

TEST(CollectionIds, IdsCountUpAndAreRecognisedAsCollected) {
  const std::string a = collection_record_id("image");
  const std::string b = collection_record_id("file");
  const auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  // Image and file ids draw on one counter, so the second id is one higher although its kind
  // differs.
  EXPECT_EQ(counter(b), counter(a) + 1);
  // The process id is the first of the three numbers, and the counter is the last.
  EXPECT_EQ(a.rfind(fmt::format("clipboard-image-{}-", ::getpid()), 0), 0u) << a;
  // The JSON carries no mark, so the form of the id has to be enough.
  EXPECT_TRUE(clipboard_collection_origin(RecordKind::Ocr, a, json::Value(json::Object{})));
  EXPECT_TRUE(clipboard_collection_origin(RecordKind::PathRef, b, json::Value(json::Object{})));
}

// The first id a process makes must already pass the origin rule (every part a positive number).
TEST(CollectionIds, TheFirstIdOfAProcessEndsInOne) {
  // The test starts its own executable again with this variable set, and the child prints its id
  // and stops here. A new process is needed because other tests may already have advanced the
  // counter in this one.
  if (std::getenv("TOVA_FIRST_COLLECTION_ID")) {
    std::printf("first-id=%s\n", collection_record_id("image").c_str());
    return;
  }
  char exe[4096];
  // readlink does not add a terminating zero, so one byte of the buffer is kept free for it.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  // The filter runs just this test in the child, so no other test takes an id first.
  auto run = run_process(exe, {"--gtest_filter=CollectionIds.TheFirstIdOfAProcessEndsInOne"},
                         {{"TOVA_FIRST_COLLECTION_ID", "1"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto at = run.out.find("first-id=");
  ASSERT_NE(at, std::string::npos) << run.out;
  // The id starts after the 9 characters of first-id= and ends at the newline, which separates it
  // from the test runner's own output.
  const std::string id = run.out.substr(at + 9, run.out.find('\n', at) - at - 9);
  EXPECT_EQ(id.substr(id.rfind('-')), "-1") << id;
  EXPECT_TRUE(clipboard_collection_origin(RecordKind::Ocr, id, json::Value(json::Object{}))) << id;
}

TEST(CollectionTempFiles, PublishingNeverReplacesAFile) {
  ScratchDir dir;
  write_file(dir.path() / "taken.png", "old");
  auto temp = create_collection_temp_file(dir.path());
  ASSERT_TRUE(temp);
  EXPECT_EQ(temp->path().filename().string().rfind(".tmp", 0), 0u);
  // The name is .tmp plus six more characters, 10 in all.
  EXPECT_EQ(temp->path().filename().string().size(), 10u);
  // These calls return an error or nothing, so false means success. The true expected from the
  // next call is the refusal to publish over taken.png.
  ASSERT_FALSE(temp->write_all_and_sync("new", 3));
  EXPECT_TRUE(persist_collection_temp_file(*temp, dir.path() / "taken.png"));
  EXPECT_EQ(read_file(dir.path() / "taken.png"), "old");
  // The failed attempt leaves the temporary file usable, so publishing it under a free name still
  // works, and afterwards the temporary name is gone.
  EXPECT_FALSE(persist_collection_temp_file(*temp, dir.path() / "free.png"));
  EXPECT_EQ(read_file(dir.path() / "free.png"), "new");
  EXPECT_FALSE(fs::exists(temp->path()));
}

TEST(CollectionTempFiles, CleanupAfterAnErrorKeepsTheErrorUnlessRemovalFails) {
  ScratchDir dir;
  const StorageError failure = StorageError::invalid_data("save failed");
  // Already gone: the save's error unchanged.
  EXPECT_EQ(cleanup_new_files_on_error(dir.path() / "missing.png", failure).display(), failure.display());
  write_file(dir.path() / "new.png", "x");
  // The file is removed without trouble, so the caller gets the save's error back unchanged.
  EXPECT_EQ(cleanup_new_files_on_error(dir.path() / "new.png", failure).display(), failure.display());
  EXPECT_FALSE(fs::exists(dir.path() / "new.png"));
  // A folder in the file's place cannot be unlinked: the error names both failures.
  fs::create_directory(dir.path() / "stuck.png");
  const auto both = cleanup_new_files_on_error(dir.path() / "stuck.png", failure);
  // The save's error comes first, wrapped in an integrity error, and the removal failure follows.
  // The comparison stops at the opening bracket, so the removal's own text is left open.
  EXPECT_EQ(both.display().rfind("数据完整性检查失败：数据格式错误：save failed；同时清理新建文件失败（", 0), 0u)
      << both.display();
}

}  // namespace
}  // namespace tova::testing
