// Daily notes through whole passes: records on either side of midnight in the local time zone,
// a note rewritten when a record changes, and a record made private leaving no copy of its text.
#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>
#include <memory>
#include <string>

#include "markdown_mirror/config.h"
#include "markdown_mirror/daily.h"
#include "markdown_mirror/output.h"
#include "markdown_mirror/pass.h"
#include "markdown_mirror/runtime.h"
#include "privacy_management/state/privacy_store.h"
#include "support/scoped_env.h"
#include "../files/mirror_scratch.h"
#include "../files/mirror_pass_scene.h"

namespace tova::markdown_mirror {
namespace {

namespace fs = std::filesystem;

// 2026-03-04 23:59:59.999 UTC, then one millisecond later.
constexpr std::int64_t kBeforeMidnightUtc = 1772668799999;

// Counts files, not occurrences: a file holding the needle twice adds one. The walk goes into
// subfolders, so a count over the output folder includes its .trash.
std::size_t daily_files_holding(const fs::path& root, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    if (::tova::markdown_mirror::mirror_testing::read_test_file(item.path()).find(needle) != std::string::npos) ++n;
  }
  return n;
}

class MirrorDailyTest : public ::testing::Test, protected mirror_testing::MirrorPassScene {
 protected:
  // Members are initialised before this body runs, so TZ is already UTC when tzset reads it.
  MirrorDailyTest() : MirrorPassScene("00112233445566778899aabbccddeeff") {
    ::tzset();
    config.daily_notes = true;
  }

  // Inserts the record first and then sets its timestamp by SQL, so each test decides the day it
  // falls on. The returned key is what link_private needs; the text id is not enough.
  std::int64_t add(const std::string& id, const std::string& text, std::int64_t ms) {
    const std::int64_t pk = store.add_ocr(id, text);
    store.exec("UPDATE ocr_records SET timestamp_ms=?1 WHERE id=?2", {ms, id});
    return pk;
  }

  // Progress starts empty on each call, so its counts belong to one pass, while the store, runtime
  // and cache carry over between calls. A failed pass is reported but does not stop the test.
  MirrorStatus run() {
    MirrorStatus progress;
    auto outcome = run_mirror_pass(store.storage(), data(), config, runtime, progress, cache, "en", "", false);
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    return progress;
  }

  std::string note(const std::string& day) {
    return ::tova::markdown_mirror::mirror_testing::read_test_file(output() / daily_note_path(day));
  }

  // Declared first so that it runs last, after TZ is put back.
  struct TzReload {
    // Restoring the variable changes only the environment; tzset makes the C library take up the
    // restored zone.
    ~TzReload() { ::tzset(); }
  } reload;
  ::tova::testing::ScopedEnvVar tz{"TZ", "UTC"};
};

TEST_F(MirrorDailyTest, RecordsEitherSideOfMidnightGoToTheirOwnDays) {
  add("late", "late words", kBeforeMidnightUtc);
  add("early", "early words", kBeforeMidnightUtc + 1);
  // Added last but one minute before "late", so order of insertion and order of time differ and
  // the check below can tell them apart.
  add("earlier", "earlier words", kBeforeMidnightUtc - 60'000);
  run();
  const std::string first = note("2026-03-04");
  const std::string second = note("2026-03-05");
  // rfind with position 0 matches only at the very start, so this checks that the note begins with
  // this text.
  EXPECT_EQ(first.rfind("---\ndate: 2026-03-04\nsource: Tovaline\n---\n\n# 2026-03-04\n", 0), 0u) << first;
  EXPECT_NE(first.find("## 23:59 · "), std::string::npos);
  // In time order within the day.
  EXPECT_LT(first.find("earlier words"), first.find("late words"));
  // "earlier words" does not contain "early words", so its presence in this note cannot upset the
  // check.
  EXPECT_EQ(first.find("early words"), std::string::npos);
  EXPECT_NE(second.find("## 00:00 · "), std::string::npos);
  EXPECT_NE(second.find("early words"), std::string::npos);

  // Nothing changed: no day is rendered again.
  MirrorStatus again = run();
  EXPECT_EQ(again.verified, 0u);
  EXPECT_EQ(again.written, 0u);
}

// A title's backslashes stay in the day's heading, doubled, so that none escapes what follows it.
TEST_F(MirrorDailyTest, ATitlesBackslashesStayInTheHeading) {
  add("path", "C:\\notes\\*draft* q\"uote\\ back", kBeforeMidnightUtc);
  run();
  const std::string day = note("2026-03-04");
  EXPECT_NE(day.find("## 23:59 · C:\\\\notes\\\\*draft* q\"uote\\\\ back\n"), std::string::npos) << day;
}

TEST_F(MirrorDailyTest, MidnightFollowsTheLocalTimeZone) {
  ::tova::testing::ScopedEnvVar east{"TZ", "Asia/Tokyo"};  // UTC+9: both records fall on the 5th
  ::tzset();
  // 23:59:59.999 UTC is 08:59:59.999 in Tokyo, and one millisecond later is 09:00, so the UTC
  // midnight falls inside one local day.
  add("late", "late words", kBeforeMidnightUtc);
  add("early", "early words", kBeforeMidnightUtc + 1);
  run();
  const std::string day = note("2026-03-05");
  EXPECT_NE(day.find("## 08:59 · "), std::string::npos) << day;
  EXPECT_NE(day.find("## 09:00 · "), std::string::npos);
  EXPECT_FALSE(fs::exists(output() / daily_note_path("2026-03-04")));
}

TEST_F(MirrorDailyTest, ChangedRecordRewritesTheNoteAndPrivateTextLeavesNoCopy) {
  // Both rounds use the same store and folders, so the ids differ by round and the second round
  // also runs over what the first left behind.
  for (const bool include_redacted : {false, true}) {
    SCOPED_TRACE(include_redacted);
    config.include_redacted = include_redacted;
    const std::string id = include_redacted ? "s-red" : "s-plain";
    // This neighbour stays public, so the day still has a note to check once the secret record is
    // private.
    add("other-" + id, "other words", kBeforeMidnightUtc - 1000);
    const std::int64_t pk = add(id, "secret one " + id, kBeforeMidnightUtc);
    run();
    store.exec("UPDATE ocr_records SET result=?1 WHERE id=?2", {"secret two " + id, id});
    MirrorStatus changed = run();
    EXPECT_GE(changed.written, 2u);  // the record file and the day note
    EXPECT_NE(note("2026-03-04").find("secret two " + id), std::string::npos);
    // The rewrite leaves the old text in the trash. Without this check, the zero counts below
    // could pass with no old copy ever having existed.
    ASSERT_GE(daily_files_holding(output() / ".trash", "secret one " + id), 1u);

    store.link_private("ocr_record_tags", "record_pk", pk);
    MirrorStatus made_private = run();
    // The message is evaluated only if the check fails, which is when issues has a first element.
    EXPECT_TRUE(made_private.issues.empty()) << made_private.issues[0].message;
    EXPECT_NE(note("2026-03-04").find("other words"), std::string::npos);
    // The bare word matches both the first and the second text, from this round and the one
    // before, and the walk includes the trash.
    EXPECT_EQ(daily_files_holding(output(), "secret"), 0u);
    EXPECT_EQ(daily_files_holding(mirror_state_folder(data(), config), "secret"), 0u);
  }
}

TEST(MirrorDailyEmbed, FirstAttachmentOfAnImageRecord) {
  MirrorRecord image;
  image.record.kind = RecordKind::Ocr;
  image.record.image_path = "/data/img.png";
  Entry entry = new_record_entry(RecordKind::Ocr, "x");
  entry.files = {{"attachments/k.png", "d"}, {"attachments/z.png", "d"}, {"notes/a.md", "d"}};
  // k.png is taken because it is the first file under attachments/. The false form climbs out of
  // the note's folder with "../", while the true form is a wiki embed with the path from the root.
  EXPECT_EQ(daily_image_embed(image, entry, false), "![](../attachments/k.png)");
  EXPECT_EQ(daily_image_embed(image, entry, true), "![[attachments/k.png]]");
  MirrorRecord text;
  // This record has no image path set, so the attachments in the entry are not enough to give an
  // embed.
  EXPECT_EQ(daily_image_embed(text, entry, false), std::nullopt);
  entry.files = {{"notes/attachments/x.png", "d"}, {"notes/a.md", "d"}};  // not under the folder
  // The folder must begin the path: "notes/attachments/x.png" merely contains its name.
  EXPECT_EQ(daily_image_embed(image, entry, false), std::nullopt);
}

}  // namespace
}  // namespace tova::markdown_mirror
