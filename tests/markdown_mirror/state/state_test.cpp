/*
 * Pins down the stored form of mirror entries and trash receipts: their exact JSON text, the
 * hashed names they are filed under, and what saving, loading and deleting do on disk. The text
 * tests compare whole strings, so key order, two-space indentation and written nulls belong to the
 * contract. The file tests work in scratch folders and check the bytes that land there. A load has
 * two layers: the outer result tells success from failure, and the optional inside it tells a
 * missing file from a loaded value.
 */
#include "markdown_mirror/state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "../files/mirror_scratch.h"
#include "core/crypto.h"

namespace tova::markdown_mirror {
namespace {

namespace fs = std::filesystem;
using mirror_testing::MirrorScratch;
using mirror_testing::read_test_file;
using mirror_testing::write_test_file;

// 64 characters is the length of a SHA-256 digest in hex. Two different letters make a digest
// written in the wrong place show up in the comparison.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

TEST(MirrorEntryText, FreshRecordEntryWritesEveryKey) {
  // A fresh record entry has no day, projection or pending write. These are written as null, and
  // the empty file map as {}, instead of being left out.
  const Entry entry = new_record_entry(RecordKind::Paste, "p1");
  EXPECT_EQ(entry_text(entry),
            "{\n  \"day\": null,\n  \"projection\": null,\n  \"kind\": \"paste\",\n  \"id\": \"p1\",\n"
            "  \"files\": {},\n  \"pending\": null\n}");
}

TEST(MirrorEntryText, FullEntryFilesInByteOrderAndPendingNulls) {
  // Nothing here sets the id or the kind, yet the expected text has the day as the id and "ocr" as
  // the kind, so new_day_entry must fill in both.
  Entry entry = new_day_entry("2026-12-21");
  entry.projection = kDigestA;
  // Byte order: "B" < "a", and "a/" (0x2F) before "a0" (0x30) and "aa".
  entry.files = {{"aa.md", kDigestB}, {"a0.md", kDigestA}, {"a/x.md", kDigestA}, {"B.md", kDigestB}};
  // One optional field of the pending write is set and two are empty, so both forms are checked
  // inside the nested object.
  entry.pending = Pending{"aa.md", std::nullopt, kDigestA, std::nullopt};
  const std::string text = entry_text(entry);
  EXPECT_EQ(text,
            "{\n  \"day\": \"2026-12-21\",\n  \"projection\": \"" + kDigestA +
                "\",\n  \"kind\": \"ocr\",\n  \"id\": \"2026-12-21\",\n  \"files\": {\n"
                "    \"B.md\": \"" + kDigestB + "\",\n    \"a/x.md\": \"" + kDigestA + "\",\n"
                "    \"a0.md\": \"" + kDigestA + "\",\n    \"aa.md\": \"" + kDigestB + "\"\n  },\n"
                "  \"pending\": {\n    \"path\": \"aa.md\",\n    \"expected\": null,\n    \"next\": \"" + kDigestA +
                "\",\n    \"trash\": null\n  }\n}");
  // The compact text holds the same entry on a single line.
  EXPECT_EQ(entry_compact_text(entry).find('\n'), std::string::npos);
  // rfind with position 0 can match only at the very start, so this is a prefix test: the day
  // still comes first, then the projection.
  EXPECT_EQ(entry_compact_text(entry).rfind("{\"day\":\"2026-12-21\",\"projection\":", 0), 0u);
}

TEST(MirrorReceiptText, ExactForm) {
  // The time is a signed number, so a negative one must be written as it is.
  EXPECT_EQ(receipt_text(Receipt{".trash/t/a.md", kDigestA, -5}),
            "{\n  \"path\": \".trash/t/a.md\",\n  \"digest\": \"" + kDigestA + "\",\n  \"created\": -5\n}");
}

TEST(MirrorKeys, ItemDayReceiptAndSlot) {
  // The key is the hash of the stored kind name, a colon and the id. The prefix is "path_ref", the
  // spelling used in the JSON, so changing that spelling would move existing entries to other file
  // names.
  EXPECT_EQ(mirror_item_key(RecordKind::PathRef, "x"), sha256_hex_of("path_ref:x"));
  EXPECT_EQ(mirror_day_key("2026-01-02"), sha256_hex_of("daily:2026-01-02"));
  // A day entry's key depends only on the day.
  Entry day = new_day_entry("2026-01-02");
  // Both fields are changed after construction to prove that they stop counting once a day is set.
  day.id = "other";
  day.kind = RecordKind::Paste;
  EXPECT_EQ(mirror_item_key(day), mirror_day_key("2026-01-02"));
  EXPECT_EQ(mirror_item_key(new_record_entry(RecordKind::Ocr, "r")), sha256_hex_of("ocr:r"));
  // The whole slot path is hashed, ".trash/" included, so a nested path becomes one flat file
  // name.
  EXPECT_EQ(receipt_file_name(".trash/t/a.md"), sha256_hex_of(".trash/t/a.md") + ".json");
  EXPECT_EQ(trash_slot_for("tok", "n/a.md"), ".trash/tok/n/a.md");
  Entry entry = new_record_entry(RecordKind::Ocr, "r");
  EXPECT_EQ(first_markdown_path(entry), std::nullopt);
  // The image sorts first but is not markdown, and b.md is given before a.md. The answer must
  // therefore be the smallest ".md" path in byte order, not the first one listed.
  entry.files = {{"attachments/i.png", kDigestA}, {"notes/b.md", kDigestA}, {"notes/a.md", kDigestA}};
  EXPECT_EQ(first_markdown_path(entry), "notes/a.md");
}

TEST(MirrorEntryFile, SaveLoadRoundTripAndMissing) {
  MirrorScratch scratch;
  Entry entry = new_record_entry(RecordKind::Ocr, "r1");
  entry.files["notes/r.md"] = kDigestA;
  // With the four pending fields filled in, the round trip covers the forms that the fresh entry
  // leaves null.
  entry.pending = Pending{"notes/r.md", kDigestA, kDigestB, ".trash/t/notes/r.md"};
  ASSERT_TRUE(save_mirror_entry(scratch.path(), entry).ok());
  const auto path = scratch.path() / (mirror_item_key(entry) + ".json");
  EXPECT_EQ(read_test_file(path), entry_text(entry));
  auto loaded = load_mirror_entry(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // The loaded value is an optional, so this comparison also fails if the file was reported as
  // missing.
  EXPECT_EQ(*loaded, entry);
  // A missing file is a success with an empty optional, which lets a caller tell "no entry yet"
  // from a damaged one.
  auto missing = load_mirror_entry(scratch.path() / "none.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(delete_mirror_entry_file(scratch.path(), mirror_item_key(entry)).ok());
  EXPECT_FALSE(fs::exists(path));
  // Deleting again succeeds, so a caller may repeat a delete without checking first.
  EXPECT_TRUE(delete_mirror_entry_file(scratch.path(), mirror_item_key(entry)).ok());
}

TEST(MirrorEntryFile, OptionalKeysMayBeLeftOut) {
  MirrorScratch scratch;
  const auto path = scratch.path() / "e.json";
  // Spaces before the object and a newline after it are allowed. The digest "d" loads as well, so
  // the loader does not insist on 64 characters.
  write_test_file(path, "  {\"kind\":\"path_ref\",\"id\":\"x\",\"files\":{\"a.md\":\"d\"},"
                        "\"pending\":{\"path\":\"a.md\"}}\n");
  auto loaded = load_mirror_entry(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  Entry expected = new_record_entry(RecordKind::PathRef, "x");
  expected.files["a.md"] = "d";
  expected.pending = Pending{"a.md", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(**loaded, expected);
}

TEST(MirrorEntryFile, RefusedTexts) {
  // The three required keys without braces, so that a case can append one more key and close the
  // object itself.
  const std::string base = R"("kind":"ocr","id":"x","files":{})";
  // Apart from the empty file, the texts are close to a loadable entry. A repeated key is refused
  // even when both values are equal, as in the "files" case, and a kind must match in letter case.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"unknown key", "{" + base + R"(,"extra":1})"},
      {"repeated key", "{" + base + R"(,"id":"y"})"},
      {"repeated files key", R"({"kind":"ocr","id":"x","files":{"a":"d","a":"d"}})"},
      {"repeated pending key", "{" + base + R"(,"pending":{"path":"a","path":"b"}})"},
      {"unknown pending key", "{" + base + R"(,"pending":{"path":"a","other":null}})"},
      {"pending without path", "{" + base + R"(,"pending":{"next":null}})"},
      {"missing files", R"({"kind":"ocr","id":"x"})"},
      {"missing id", R"({"kind":"ocr","files":{}})"},
      {"missing kind", R"({"id":"x","files":{}})"},
      {"other kind", R"({"kind":"OCR","id":"x","files":{}})"},
      {"file digest not a string", R"({"kind":"ocr","id":"x","files":{"a":1}})"},
      {"day not a string", "{" + base + R"(,"day":5})"},
      {"positional form", R"(["2026-01-01",null,"ocr","x",{},null])"},
      {"trailing comma", "{" + base + ",}"},
      {"text after the object", "{" + base + "} x"},
      {"two objects", "{" + base + "}{" + base + "}"},
      {"empty file", ""},
  };
  MirrorScratch scratch;
  const auto path = scratch.path() / "e.json";
  for (const auto& c : cases) {
    write_test_file(path, c.text);
    auto loaded = load_mirror_entry(path);
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error(), "mirror_invalid_state") << c.name;
  }
}

TEST(MirrorEntryFile, SizeLimitAndFileKinds) {
  MirrorScratch scratch;
  const auto path = scratch.path() / "e.json";
  const std::string body = R"({"kind":"ocr","id":"x","files":{}})";
  // The limit is 4 MiB, 4 * 1024 * 1024 bytes, and is inclusive. Padding with spaces keeps the
  // JSON valid, so the size alone decides the outcome.
  constexpr std::size_t kLimit = 4'194'304;
  write_test_file(path, body + std::string(kLimit - body.size(), ' '));
  ASSERT_EQ(fs::file_size(path), kLimit);
  EXPECT_TRUE(load_mirror_entry(path).ok());
  // One byte past the limit, with the same valid object in front.
  write_test_file(path, body + std::string(kLimit - body.size() + 1, ' '));
  auto over = load_mirror_entry(path);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "mirror_invalid_state");

  // The link points to an entry that would load by itself, so the refusal comes from the link and
  // not from the content.
  write_test_file(scratch.path() / "real.json", body);
  fs::create_symlink(scratch.path() / "real.json", scratch.path() / "link.json");
  fs::create_directory(scratch.path() / "dir.json");
  for (const char* name : {"link.json", "dir.json"}) {
    auto loaded = load_mirror_entry(scratch.path() / name);
    ASSERT_FALSE(loaded.ok()) << name;
    EXPECT_EQ(loaded.error(), "mirror_invalid_state") << name;
  }
}

TEST(MirrorEntryFile, SaveRefusesNonRegularName) {
  MirrorScratch scratch;
  const Entry entry = new_record_entry(RecordKind::Ocr, "r");
  // A folder takes the exact name the entry would be saved under. Saving reports an unsafe path
  // here, while loading a folder reports an invalid state.
  fs::create_directory(scratch.path() / (mirror_item_key(entry) + ".json"));
  auto saved = save_mirror_entry(scratch.path(), entry);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "mirror_unsafe_path");
}

TEST(MirrorReceiptFile, WriteAndStrictRead) {
  MirrorScratch scratch;
  // Taken before the write and cut to milliseconds like the stored time. Both may fall in the same
  // millisecond, hence the >= below.
  const std::int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  ASSERT_TRUE(write_trash_receipt(scratch.path(), ".trash/t/a.md", kDigestA).ok());
  // Receipts live in "trash" below the state folder. The test does not create that folder, so the
  // write has to.
  const auto path = scratch.path() / "trash" / receipt_file_name(".trash/t/a.md");
  auto loaded = load_mirror_receipt(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->path, ".trash/t/a.md");
  EXPECT_EQ((*loaded)->digest, kDigestA);
  EXPECT_GE((*loaded)->created, before);
  EXPECT_EQ(read_test_file(path), receipt_text(**loaded));

  // In turn: the time is missing, the time is a fraction, a key is unknown, a key is repeated.
  for (const std::string text : {std::string(R"({"path":"p","digest":"d"})"),
                                 std::string(R"({"path":"p","digest":"d","created":1.5})"),
                                 std::string(R"({"path":"p","digest":"d","created":1,"x":0})"),
                                 std::string(R"({"path":"p","digest":"d","created":1,"created":2})")}) {
    write_test_file(path, text);
    auto refused = load_mirror_receipt(path);
    ASSERT_FALSE(refused.ok()) << text;
    EXPECT_EQ(refused.error(), "mirror_invalid_state") << text;
  }
}

TEST(MirrorReceiptFile, NonRegularNameRefused) {
  MirrorScratch scratch;
  // create_directories makes the last part a folder too, so the receipt's own name is taken by
  // something that is not a regular file.
  fs::create_directories(scratch.path() / "trash" / receipt_file_name(".trash/t/a.md"));
  auto written = write_trash_receipt(scratch.path(), ".trash/t/a.md", kDigestA);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "mirror_unsafe_path");
}

}  // namespace
}  // namespace tova::markdown_mirror
