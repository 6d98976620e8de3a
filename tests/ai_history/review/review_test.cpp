// Reading a suggested record: the checks in their order, the record view and its text pages, and
// the image under the same checks with its bounded file read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ai_history/cleanup_review.h"
#include "core/text_util.h"
#include "core/json.h"
#include "review_store.h"
#include "support/scratch.h"

namespace tova::ai_history {
namespace {

using review_testing::ImageSeed;
using review_testing::PasteSeed;
using review_testing::PathRefSeed;
using review_testing::ReviewStore;

// Takes a whole string rather than one char, because std::string(n, c) can repeat only a single
// byte, while the paging cases need multi-byte UTF-8 characters. Zero or negative times gives an
// empty string.
std::string review_repeat(std::string_view piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// Folds each result into one string, so a success and a failure can be compared by the same
// EXPECT_EQ. An error always carries the "error: " prefix, which keeps it apart from JSON and from
// the image bytes used in these tests.
class CleanupReviewTest : public ::testing::Test {
 protected:
  // Reads the version from the store at the moment of the call. A target built before an edit
  // therefore carries the old version and goes stale, which the tests use: they build targets
  // first and change the records afterwards.
  CleanupReviewTarget target(RecordKind kind, const std::string& id, std::int64_t at) {
    return {kind, id, at, store_.version_of(kind, id)};
  }
  // The answer as compact JSON, or "error: " and the error's display text.
  std::string answer(const CleanupReviewTarget& t, std::uint64_t offset = 0) {
    // The offset counts characters, not bytes or pages, and defaults to the start of the text.
    auto r = load_cleanup_review(store_.storage(), t, offset);
    return r.ok() ? json::to_compact(*r) : "error: " + r.error().display();
  }
  // Returns the raw file bytes as a string, so a test can compare them with the content it wrote.
  // It takes no offset because an image is read whole.
  std::string image(const CleanupReviewTarget& t) {
    auto r = read_cleanup_image(store_.storage(), t);
    return r.ok() ? std::string(r->begin(), r->end()) : "error: " + r.error().display();
  }
  // An image record whose image is a managed file holding `content`; its asset file key.
  std::int64_t add_image_with_file(const std::string& id, const std::string& content, const std::string& text = "") {
    // The path is derived from the id, so a test can reach the file directly: id "lost" is stored
    // as assets/ocr/lost.png, which a later test removes.
    const std::int64_t file = store_.seed().add_managed_file("assets/ocr/" + id + ".png", content);
    store_.seed().add_image({.id = id, .result = text, .image_asset_file_pk = file});
    return file;
  }

  // GoogleTest builds a new fixture object for each test, so ids such as "p" can be reused between
  // tests without meeting.
  ReviewStore store_;
};

// Several cases break more than one rule at once, and the expected answer names the rule that is
// checked first. Read from top to bottom the order is: offset limit, empty version, unsupported
// kind, waiting suggestion, concealed, deleted, changed content. Moving a check in the loader
// changes which answer a doubly wrong target gets.
TEST_F(CleanupReviewTest, ChecksRunInTheirOrder) {
  store_.seed().add_paste({.id = "p", .text = "hello"});
  store_.seed().add_paste({.id = "kept", .text = "k"});
  // The numeric key is kept because make_private takes the row key, while suggestions and targets
  // use the text id.
  const std::int64_t secret = store_.seed().add_paste({.id = "secret", .text = "s"});
  store_.seed().add_image({.id = "deleted", .result = "d"});
  store_.seed().add_path_ref({.id = "ref"});
  for (const char* id : {"p", "kept", "secret"}) store_.suggest(RecordKind::Paste, id, 100);
  store_.suggest(RecordKind::Ocr, "deleted", 100);
  // All four targets are taken while the records are still unchanged, so their versions match the
  // suggested content. The changes below then affect only the state of the record or its
  // suggestion.
  const CleanupReviewTarget good = target(RecordKind::Paste, "p", 100);
  const CleanupReviewTarget kept = target(RecordKind::Paste, "kept", 100);
  const CleanupReviewTarget hidden = target(RecordKind::Paste, "secret", 100);
  const CleanupReviewTarget gone = target(RecordKind::Ocr, "deleted", 100);
  // Carries the version the suggestion was made for, taken from the target above, since keeping a
  // suggestion also names the content it is about.
  KeepCleanupRequest keep{RecordKind::Paste, "kept", kept.expected_version, std::nullopt, {}};
  // Uses the real keep operation rather than SQL, so the "kept" case covers the state that
  // operation leaves behind. If it failed, the suggestion would still be waiting and the case
  // would prove nothing, hence the ASSERT.
  ASSERT_TRUE(keep_cleanup_suggestion(store_.storage(), keep).ok());
  store_.make_private("paste", secret);
  store_.seed().exec("UPDATE ocr_records SET deleted_at_ms=5 WHERE id='deleted'");

  // Takes the target by value and returns the altered copy, so one good target can serve as the
  // base of many cases without one case leaking into the next.
  auto with = [](CleanupReviewTarget t, auto change) {
    change(t);
    return t;
  };
  auto stale = [&](CleanupReviewTarget t) {
    // The version is replaced, not emptied, so the check for an empty version lets it through and
    // only the comparison with the current content can refuse it.
    return with(std::move(t), [](auto& x) { x.expected_version = "sha256:" + std::string(64, '0'); });
  };
  struct Case {
    const char* name;
    CleanupReviewTarget target;
    std::uint64_t offset;
    std::string expected;
  };
  // The strings include the display prefix, since answer() adds the error's display text and not
  // just its code.
  const std::string invalid = "error: 数据格式错误：AI_HISTORY_INVALID";
  const std::string not_found = "error: 数据格式错误：AI_CLEANUP_NOT_FOUND";
  const Case cases[] = {
      {"offset past the largest, everything else wrong too",
       with(stale(hidden), [](auto& x) { x.kind = RecordKind::PathRef; }), 16000001, invalid},
      {"empty expected version", with(good, [](auto& x) { x.expected_version.clear(); }), 0, invalid},
      {"path reference without a suggestion", with(stale(good), [](auto& x) {
         // The record "ref" exists but was never suggested, and the version is stale as well. The
         // kind must be refused before the suggestion is looked up, or the answer would be the
         // not-found code.
         x.kind = RecordKind::PathRef;
         x.record_id = "ref";
       }),
       0, "error: 数据格式错误：AI_CLEANUP_UNSUPPORTED_KIND"},
      {"another suggestion time", with(good, [](auto& x) { x.suggested_at_ms = 101; }), 0, not_found},
      {"another kind", with(good, [](auto& x) { x.kind = RecordKind::Ocr; }), 0, not_found},
      {"kept", kept, 0, not_found},
      {"concealed, changed since", stale(hidden), 0, R"({"concealed":true})"},
      {"soft-deleted, changed since", stale(gone), 0, R"({"exists":false})"},
      {"changed since the list", stale(good), 0, "error: 数据格式错误：AI_CLEANUP_CONTENT_CHANGED"},
  };
  // The name is printed on a mismatch. EXPECT is used so that one wrong case does not hide the
  // ones after it.
  for (const auto& c : cases) EXPECT_EQ(answer(c.target, c.offset), c.expected) << c.name;

  // The largest offset is accepted: past the end it gives an empty last page.
  auto last = load_cleanup_review(store_.storage(), good, 16000000);
  // 16000000 is the largest offset accepted, as 16000001 is refused in the first case above. An
  // offset beyond the text is not an error in itself.
  ASSERT_TRUE(last.ok()) << last.error().debug();
  EXPECT_EQ(json::to_compact(*last->get("text")), R"("")");
  EXPECT_TRUE(last->get("nextOffset")->is_null());
  // The total describes the whole text, the 5 characters of "hello", and does not shrink with the
  // offset.
  EXPECT_EQ(last->get("totalCharacters")->as_uint(), 5u);
}

TEST_F(CleanupReviewTest, TheRecordViewOfEachKind) {
  store_.seed().add_paste({.id = "p", .text = "hello", .archived_month = "2023-10", .filename = "hello.txt"});
  store_.suggest(RecordKind::Paste, "p", 7);
  // The time must equal the 7 given to suggest(): it is part of what identifies a suggestion, and
  // another value gives the not-found answer.
  const CleanupReviewTarget paste = target(RecordKind::Paste, "p", 7);
  // The whole compact text is compared, so the names, their order and the explicit nulls are all
  // fixed by this test. Only the version is spliced in, since it is computed from the content.
  EXPECT_EQ(answer(paste), R"({"exists":true,"kind":"paste","filename":"hello.txt","text":"hello","archiveMonth":)"
                           R"("2023-10","imageAssetFilePk":null,"version":")" +
                               paste.expected_version + R"(","totalCharacters":5,"nextOffset":null})");

  // An annotated image is shown as its rendering.
  const std::int64_t source = add_image_with_file("img", "source bytes", "seen text");
  // The rendering is a second managed file with its own key and other bytes, so the two assertions
  // below can tell which of the two files was chosen.
  const std::int64_t rendered = store_.seed().add_managed_file("assets/ocr/img-rendered.png", "rendered bytes");
  // The row ties the rendering to the source through the source's file key. The record itself
  // still points at the source file.
  store_.seed().exec(
      "INSERT INTO annotation_documents(source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
      "source_height, output_width, output_height, updated_at_ms) VALUES (?1, ?2, '{}', 1, 1, 1, 1, 1)",
      {source, rendered});
  store_.suggest(RecordKind::Ocr, "img", 8);
  const CleanupReviewTarget ocr = target(RecordKind::Ocr, "img", 8);
  // The key reported is that of the rendering, not the one stored in the record, and the text is
  // still the record's own 9 characters.
  EXPECT_EQ(answer(ocr), R"({"exists":true,"kind":"ocr","filename":"","text":"seen text","archiveMonth":null,)"
                         R"("imageAssetFilePk":)" +
                             std::to_string(rendered) + R"(,"version":")" + ocr.expected_version +
                             R"(","totalCharacters":9,"nextOffset":null})");
  // The bytes follow the same substitution as the key, so the view and the image cannot disagree
  // about which file is shown.
  EXPECT_EQ(image(ocr), "rendered bytes");
}

// Offsets, page length and totals count Unicode characters. For 4002 emoji read from offset 1, the
// page covers characters 1 to 4000 and the next offset is 4001, with one character left. From 4001
// emoji the same read reaches the end exactly, so the next offset is null.
TEST_F(CleanupReviewTest, TextComesInPagesOf4000Characters) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t offset;
    std::string page;
    std::string next;  // JSON
  };
  const std::string a4001 = std::string(4001, 'a');
  const Case cases[] = {
      {"4001 characters, first page", a4001, 0, std::string(4000, 'a'), "4000"},
      {"4001 characters, second page", a4001, 4000, "a", "null"},
      {"exactly one page", std::string(4000, 'b'), 0, std::string(4000, 'b'), "null"},
      {"4000 Chinese characters fit one page", review_repeat("字", 4000), 0, review_repeat("字", 4000), "null"},
      {"astral characters count one each", review_repeat("😀", 4001), 1, review_repeat("😀", 4000), "null"},
      {"astral characters, short of the end", review_repeat("😀", 4002), 1, review_repeat("😀", 4000), "4001"},
      {"offset at the end", "abc", 3, "", "null"},
      {"offset past the end", "abc", 10, "", "null"},
      {"empty text", "", 0, "", "null"},
  };
  // Serves as both the id suffix and the suggestion time, which gives each case its own record.
  std::int64_t at = 1;
  for (const auto& c : cases) {
    const std::string id = "p" + std::to_string(at);
    store_.seed().add_paste({.id = id, .text = c.text});
    store_.suggest(RecordKind::Paste, id, at);
    // The increment happens here, after the id and the suggestion have used the value, so the
    // target gets the same time as the suggestion and the next case gets a new one.
    auto r = load_cleanup_review(store_.storage(), target(RecordKind::Paste, id, at++), c.offset);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().debug();
    EXPECT_EQ(r->get("text")->as_string(), c.page) << c.name;
    EXPECT_EQ(json::to_compact(*r->get("nextOffset")), c.next) << c.name;
    // Expects the count of the full text even when the page is empty or partial. An emoji of four
    // UTF-8 bytes counts as one.
    EXPECT_EQ(r->get("totalCharacters")->as_uint(), utf8_scalar_count(c.text)) << c.name;
  }
}

// Each record meets one obstacle, prepared after its target was taken, so the code returned
// belongs to that obstacle and not to a wrong version.
TEST_F(CleanupReviewTest, TheImageUnderTheSameChecks) {
  add_image_with_file("plain", "image bytes");
  // This record has no image file either. The expected code is the concealed one, so privacy is
  // answered before the image is looked for.
  const std::int64_t hidden = store_.seed().add_image({.id = "hidden", .result = "x"});
  add_image_with_file("deleted", "deleted bytes");
  add_image_with_file("lost", "lost bytes");
  store_.seed().add_image({.id = "no-image", .result = "x"});
  store_.seed().add_paste({.id = "text", .text = "words"});
  const std::int64_t shot = store_.seed().add_paste({.id = "shot", .kind = "image"});
  for (const char* id : {"plain", "hidden", "deleted", "lost", "no-image"}) store_.suggest(RecordKind::Ocr, id, 10);
  for (const char* id : {"text", "shot"}) store_.suggest(RecordKind::Paste, id, 10);
  const CleanupReviewTarget plain = target(RecordKind::Ocr, "plain", 10);
  const CleanupReviewTarget concealed = target(RecordKind::Ocr, "hidden", 10);
  const CleanupReviewTarget deleted = target(RecordKind::Ocr, "deleted", 10);
  const CleanupReviewTarget lost = target(RecordKind::Ocr, "lost", 10);
  const CleanupReviewTarget no_image = target(RecordKind::Ocr, "no-image", 10);
  const CleanupReviewTarget text = target(RecordKind::Paste, "text", 10);
  const CleanupReviewTarget screenshot = target(RecordKind::Paste, "shot", 10);
  store_.make_private("ocr", hidden);
  store_.seed().exec("UPDATE ocr_records SET deleted_at_ms=5 WHERE id='deleted'");
  // Removes the file but leaves its database row, so the record still names an image that can no
  // longer be opened.
  std::filesystem::remove(store_.seed().data_dir() / "assets/ocr/lost.png");
  // The image paste item's file is the seed's managed file; put bytes where it points.
  const std::string shot_path =
      store_.text("SELECT f.managed_path FROM paste_items p JOIN asset_files f ON f.asset_file_pk=p.asset_file_pk "
                  "WHERE p.item_pk=?1",
                  {shot});
  // The path comes from the database because the seed chose it. It is relative to the data
  // directory.
  tova::testing::write_file(store_.seed().data_dir() / shot_path, "pasted image");

  EXPECT_EQ(image(plain), "image bytes");
  EXPECT_EQ(image(screenshot), "pasted image");
  struct Case {
    const char* name;
    CleanupReviewTarget target;
    const char* code;
  };
  const Case cases[] = {
      {"concealed", concealed, "AI_CLEANUP_CONCEALED"},
      {"soft-deleted", deleted, "AI_CLEANUP_NOT_FOUND"},
      {"file gone", lost, "AI_CLEANUP_IMAGE_UNAVAILABLE"},
      {"image record without an image", no_image, "AI_CLEANUP_IMAGE_UNAVAILABLE"},
      {"text paste item", text, "AI_CLEANUP_IMAGE_UNAVAILABLE"},
  };
  for (const auto& c : cases) EXPECT_EQ(image(c.target), std::string("error: 数据格式错误：") + c.code) << c.name;

  // An edit after the list was read refuses the image, as it refuses the text.
  store_.seed().exec("UPDATE ocr_records SET result='edited' WHERE id='plain'");
  // The image file is untouched here; only the record's text was edited. The version covers the
  // record, so the target that returned the bytes a moment ago is now refused.
  EXPECT_EQ(image(plain), "error: 数据格式错误：AI_CLEANUP_CONTENT_CHANGED");
  EXPECT_EQ(answer(plain), "error: 数据格式错误：AI_CLEANUP_CONTENT_CHANGED");
}

// The record passes every check when the read begins, and the hook then changes a row. A refusal
// can thus come only from checking again after the read, and the code must be the one for the new
// state.
TEST_F(CleanupReviewTest, AChangeWhileTheFileIsReadRefusesItsBytes) {
  struct Case {
    const char* name;
    std::string sql;
    const char* code;
  };
  const Case cases[] = {
      {"text edited", "UPDATE ocr_records SET result='edited' WHERE id=?1", "AI_CLEANUP_CONTENT_CHANGED"},
      {"kept meanwhile", "UPDATE ai_cleanup_suggestions SET state='kept' WHERE record_id=?1", "AI_CLEANUP_NOT_FOUND"},
      {"soft-deleted meanwhile", "UPDATE ocr_records SET deleted_at_ms=1 WHERE id=?1", "AI_CLEANUP_NOT_FOUND"},
      {"marked private meanwhile",
       "INSERT INTO ocr_record_tags(record_pk, tag_pk) SELECT r.record_pk, t.tag_pk FROM ocr_records r, tags t "
       "WHERE r.id=?1 AND t.id='system:private'",
       "AI_CLEANUP_CONCEALED"},
  };
  // Gives each case a record of its own, so the change made in one case does not carry over to the
  // next.
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "img-" + std::to_string(n++);
    add_image_with_file(id, "bytes");
    store_.suggest(RecordKind::Ocr, id, 10);
    const CleanupReviewTarget t = target(RecordKind::Ocr, id, 10);
    // The hook captures c and id by reference, and both live only for this pass of the loop. The
    // id is bound to ?1 in the case's SQL, so each statement touches just this record.
    set_cleanup_image_read_hook([&] { store_.seed().exec(c.sql, {id}); });
    EXPECT_EQ(image(t), std::string("error: 数据格式错误：") + c.code) << c.name;
    // Cleared before the captured references go out of scope. A hook left in place would also run
    // its SQL during later image reads. The EXPECT above does not leave the loop, so this line is
    // reached even on a mismatch.
    set_cleanup_image_read_hook(nullptr);
  }
}

TEST(CleanupImageFile, ReadWholeUpToTheLimit) {
  tova::testing::ScratchDir dir;
  const auto file = dir.path() / "image.png";
  tova::testing::write_file(file, std::string(16, 'x'));
  const auto fifo = dir.path() / "fifo";
  // A named pipe without a writer: a plain blocking open for reading would wait here forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto huge = dir.path() / "huge.png";
  {
    // Creates the empty file and closes it at the end of the block, because truncate below needs a
    // file that already exists.
    std::ofstream out(huge, std::ios::binary);
  }
  // Sparse: the size check refuses it before a byte is read.
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kMaxCleanupImageBytes) + 1), 0);

  // Shows a success by its size alone, which is enough to tell a whole read from a cut one and
  // keeps large contents out of failure messages.
  auto display = [](const Result<std::vector<std::uint8_t>, StorageError>& r) {
    return r.ok() ? std::to_string(r->size()) + " bytes" : r.error().display();
  };
  const std::string unavailable = "数据格式错误：AI_CLEANUP_IMAGE_UNAVAILABLE";
  const std::string limit = "数据格式错误：AI_CLEANUP_IMAGE_LIMIT";
  // The limit is inclusive: 16 bytes pass under a limit of 16, and the same file is refused under
  // 15 instead of being shortened.
  EXPECT_EQ(display(read_cleanup_image_file(file, 16)), "16 bytes");
  EXPECT_EQ(display(read_cleanup_image_file(file, 15)), limit);
  EXPECT_EQ(display(read_cleanup_image_file(file)), "16 bytes");
  // The file is one byte longer than the largest size accepted when no limit is given.
  EXPECT_EQ(display(read_cleanup_image_file(huge)), limit);
  // A file that reports no size but yields more than the limit when read (it grew meanwhile).
  EXPECT_EQ(display(read_cleanup_image_file("/proc/self/status", 16)), limit);
  // Files under /proc report a size of 0 although reading them yields text, so the reported size
  // must not decide how much is read.
  EXPECT_NE(display(read_cleanup_image_file("/proc/self/status")), "0 bytes");
  EXPECT_EQ(display(read_cleanup_image_file(dir.path() / "missing.png")), unavailable);
  // A directory can exist and be opened, yet it gets the same code as a missing file.
  EXPECT_EQ(display(read_cleanup_image_file(dir.path())), unavailable);
  // Not a regular file, and its open does not wait for a writer.
  EXPECT_EQ(display(read_cleanup_image_file(fifo)), unavailable);
}

}  // namespace
}  // namespace tova::ai_history
