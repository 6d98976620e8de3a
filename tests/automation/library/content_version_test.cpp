// The content version of image records and paste items: its exact digest over the record's parts
// (texts around the 64 KiB chunk size), what changes it and what does not, and its refusals.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "automation/library/content_version.h"
#include "core/crypto.h"
#include "records/record_pages/seed.h"
#include "storage/store.h"

namespace tova::automation {
namespace {

using tova::testing::ImageSeed;
using tova::testing::PasteSeed;
using tova::testing::PathRefSeed;
using tova::testing::SeedStore;

// The digest the version must be, assembled from the record's parts as the format lays them out.
std::string content_version_expected(std::string_view kind, std::string_view id, std::string_view meta,
                                     std::string_view text, std::string_view document) {
  // The explicit 27 is the prefix's length without the literal's own terminator; the zero byte
  // that ends the prefix is pushed separately on the next line.
  std::string bytes("tovaline-cleanup-content-v1", 27);
  bytes.push_back('\0');
  // Kind, id and meta follow each other with no length or separator, so their order and exact
  // spelling are part of the format.
  bytes += kind;
  bytes += id;
  bytes += meta;
  // Appends a number as eight bytes, lowest byte first: 65537 (0x10001) becomes 01 00 01 00 00 00
  // 00 00.
  auto le64 = [&bytes](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // The length counts bytes, not characters. Writing it before each of the two texts fixes where
  // one ends and the next begins; an empty one still adds eight zero bytes.
  le64(text.size());
  bytes += text;
  le64(document.size());
  bytes += document;
  return "sha256:" + sha256_hex_of(bytes);
}

class ContentVersionFixture : public ::testing::Test {
 protected:
  // Hands the error back unchanged, so a test can inspect a refusal as well as a digest.
  Result<std::string, StorageError> version(RecordKind kind, const std::string& id) {
    return run_read_transaction(store_.storage(), [&](db::Connection& conn) {
      return record_content_version(conn, kind, id);
    });
  }
  // On an error this records a test failure and returns an empty string, which cannot match an
  // expected digest because those start with "sha256:".
  std::string version_ok(RecordKind kind, const std::string& id) {
    auto v = version(kind, id);
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().debug());
    return v.ok() ? *v : std::string();
  }
  // The pastes are added without naming a file, so the key that meta needs is read back from the
  // stored row.
  std::int64_t paste_file(const std::string& id) {
    return store_.query_i64("SELECT asset_file_pk FROM paste_items WHERE id=?1", {id});
  }
  // Gives the source file an annotation: a second asset file for the rendered image, then the row
  // that links both and holds the document. The rendered path is built from the source key, so
  // different sources get different paths.
  void annotate(std::int64_t source, const std::string& document) {
    const std::int64_t rendered = store_.add_asset_file({.managed_path = "assets/rendered-" + std::to_string(source)});
    store_.exec(
        "INSERT INTO annotation_documents(source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
        "source_height, output_width, output_height, updated_at_ms) VALUES (?1, ?2, ?3, 10, 10, 10, 10, 1)",
        {source, rendered, document});
  }

  SeedStore store_;
};

TEST_F(ContentVersionFixture, PasteDigestOverTextsAroundTheChunkSize) {
  // The lengths a chunk loop gets wrong: none, one short of a chunk, one chunk, one byte past it,
  // two chunks and a byte. Multi-byte characters straddle the chunk borders.
  const std::vector<std::size_t> lengths = {0, 5, 65535, 65536, 65537, 131073};
  for (std::size_t length : lengths) {
    std::string text;
    while (text.size() + 3 <= length) text += "\xE2\x82\xAC";  // "€"
    // Fills up what whole three-byte signs leave over: 65536 is 21845 signs plus one 'x'. At
    // 131073 there is nothing left over (43691 signs), and both chunk borders cut through a sign.
    text.append(length - text.size(), 'x');
    const std::string id = "paste-" + std::to_string(length);
    store_.add_paste({.id = id, .text = text});
    // Meta holds the file key, the rendered file's key, then two flags: 1 in the third place when
    // the text is NULL, 1 in the fourth when there is no annotation document. An empty text
    // therefore still has 0 in the third place.
    const std::string meta = "[" + std::to_string(paste_file(id)) + ",null,0,1]";
    EXPECT_EQ(version_ok(RecordKind::Paste, id), content_version_expected("paste", id, meta, text, ""))
        << "length " << length;
  }
}

TEST_F(ContentVersionFixture, ImageDigestCoversFileAnnotationAndDocument) {
  const std::int64_t image = store_.add_asset_file({.managed_path = "assets/img.png"});
  store_.add_image({.id = "img-1", .result = "seen text", .image_asset_file_pk = image});
  EXPECT_EQ(version_ok(RecordKind::Ocr, "img-1"),
            content_version_expected("ocr", "img-1", "[" + std::to_string(image) + ",null,0,1]", "seen text", ""));

  // 11 bytes before the spaces and 2 after them make 70013, past one chunk of 65536 but short of
  // two full ones.
  const std::string document = "{\"shapes\":[" + std::string(70000, ' ') + "]}";  // two chunks
  annotate(image, document);
  const std::int64_t rendered = store_.query_i64(
      "SELECT rendered_asset_file_pk FROM annotation_documents WHERE source_asset_file_pk=?1", {image});
  // With the annotation in place the rendered key replaces null and the last flag drops from 1 to
  // 0.
  const std::string meta = "[" + std::to_string(image) + "," + std::to_string(rendered) + ",0,0]";
  EXPECT_EQ(version_ok(RecordKind::Ocr, "img-1"), content_version_expected("ocr", "img-1", meta, "seen text", document));

  // No file at all: both keys null.
  store_.add_image({.id = "img-2", .result = "t"});
  EXPECT_EQ(version_ok(RecordKind::Ocr, "img-2"), content_version_expected("ocr", "img-2", "[null,null,0,1]", "t", ""));
}

TEST_F(ContentVersionFixture, ContentChangesTheVersionOrganisationDoesNot) {
  const std::int64_t image = store_.add_asset_file({.managed_path = "assets/a.png"});
  const std::int64_t pk = store_.add_image({.id = "same", .result = "hello", .image_asset_file_pk = image});
  store_.add_paste({.id = "same", .text = "hello"});
  const std::string before = version_ok(RecordKind::Ocr, "same");
  // 7 characters of "sha256:" plus 64 hex digits.
  ASSERT_EQ(before.size(), 71u);
  EXPECT_EQ(before.rfind("sha256:", 0), 0u);
  EXPECT_NE(before, version_ok(RecordKind::Paste, "same")) << "the kind is part of the version";

  // Tags, pins, favourites and the archive month leave it as it was.
  store_.tag("ocr", pk, store_.add_tag("tag-a", "A"));
  store_.pin("history_pins", pk, 0);
  store_.set_unknown_member("ocr_records", "same", "favoriteAtMs", "5");
  store_.archive("ocr_records", "same", "2023-11");
  EXPECT_EQ(version_ok(RecordKind::Ocr, "same"), before);

  store_.exec("UPDATE ocr_records SET result='hello!' WHERE id='same'");
  const std::string edited = version_ok(RecordKind::Ocr, "same");
  // From here on, each check compares with the version just before it, so the text edit, the new
  // annotation and the changed document must each move the digest by themselves.
  EXPECT_NE(edited, before);

  annotate(image, "{\"a\":1}");
  const std::string annotated = version_ok(RecordKind::Ocr, "same");
  EXPECT_NE(annotated, edited);
  // Only one digit of the document changes; its length and the rendered file's key stay the same,
  // so the document's bytes themselves have to be hashed.
  store_.exec("UPDATE annotation_documents SET document_json='{\"a\":2}' WHERE source_asset_file_pk=?1", {image});
  EXPECT_NE(version_ok(RecordKind::Ocr, "same"), annotated);
}

TEST_F(ContentVersionFixture, NullTextDiffersFromEmptyText) {
  store_.add_paste({.id = "p", .text = ""});
  const std::string empty = version_ok(RecordKind::Paste, "p");
  store_.exec("UPDATE paste_items SET kind='image', text_content=NULL WHERE id='p'");
  const std::string null_text = version_ok(RecordKind::Paste, "p");
  EXPECT_NE(empty, null_text);
  // Empty and NULL text both add a zero length and no bytes. The third meta entry, 0 for empty and
  // 1 for NULL, is what keeps the two digests apart.
  EXPECT_EQ(null_text, content_version_expected("paste", "p", "[" + std::to_string(paste_file("p")) + ",null,1,1]",
                                                "", ""));
}

TEST_F(ContentVersionFixture, RefusesReferencesAndAbsentRecords) {
  store_.add_path_ref({.id = "ref"});
  // The row exists but is marked deleted, and must be reported exactly like an id that was never
  // stored.
  store_.add_image({.id = "gone", .result = "x", .deleted_at_ms = 5});
  struct Case {
    RecordKind kind;
    const char* id;
    const char* text;
  };
  const Case cases[] = {
      {RecordKind::PathRef, "ref", "数据格式错误：AI_CLEANUP_UNSUPPORTED_KIND"},
      {RecordKind::Ocr, "gone", "数据格式错误：AI_CLEANUP_NOT_FOUND"},
      {RecordKind::Ocr, "missing", "数据格式错误：AI_CLEANUP_NOT_FOUND"},
      {RecordKind::Paste, "missing", "数据格式错误：AI_CLEANUP_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    auto v = version(c.kind, c.id);
    // Stops the test here on an unexpected success, since the next lines read the error.
    ASSERT_FALSE(v.ok()) << c.id;
    EXPECT_EQ(v.error().kind(), StorageError::Kind::InvalidData);
    EXPECT_EQ(v.error().display(), c.text) << c.id;
  }
}

}  // namespace
}  // namespace tova::automation
