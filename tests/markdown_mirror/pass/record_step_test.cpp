// One record's step against a scratch store and a scratch output folder: written, confirmed from
// the seen cache, written again when changed, retired when deleted, refused when the user edited
// the file, and a record made private leaving no trace of its text.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "markdown_mirror/stop_flags.h"
#include "markdown_mirror/config.h"
#include "markdown_mirror/files.h"
#include "markdown_mirror/output.h"
#include "markdown_mirror/pass.h"
#include "markdown_mirror/runtime.h"
#include "markdown_mirror/seen_cache.h"
#include "markdown_mirror/state.h"
#include "privacy_management/state/privacy_store.h"
#include "../files/mirror_scratch.h"

namespace tova::markdown_mirror {
namespace {

namespace fs = std::filesystem;
using ::tova::markdown_mirror::mirror_testing::MirrorScratch;
using ::tova::markdown_mirror::mirror_testing::read_test_file;
using ::tova::markdown_mirror::mirror_testing::write_test_file;

// Every regular file under `root` whose bytes contain `needle`.
std::vector<std::string> files_containing(const fs::path& root, const std::string& needle) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    if (read_test_file(item.path()).find(needle) != std::string::npos) out.push_back(item.path().string());
  }
  return out;
}

std::size_t files_under(const fs::path& root) {
  std::size_t n = 0;
  if (!fs::exists(root)) return 0;
  for (const auto& item : fs::recursive_directory_iterator(root))
    if (item.is_regular_file()) ++n;
  return n;
}

class MirrorRecordStepTest : public ::testing::Test {
 protected:
  MirrorRecordStepTest() : runtime(std::make_shared<MarkdownMirrorRuntime>()) {
    fs::create_directories(output());
    fs::create_directories(state());
    // A pass steps records only in a folder it has claimed.
    write_test_file(output() / kMarkerFileName, "{}");
    config.include_history = true;
  }

  fs::path output() const { return scratch.path() / "out"; }
  fs::path state() const { return scratch.path() / "state"; }

  // A fresh pass context over the same cache (a new pass's maps).
  std::unique_ptr<PassContext> pass(bool verify = false) {
    auto context = std::unique_ptr<PassContext>(new PassContext{output(), state(), mirror_config_fingerprint(config),
                                                                std::nullopt, store.storage(),
                                                                *store.storage().data_directory(), config, runtime,
                                                                "en", "", cache});
    context->verify = verify;
    return context;
  }

  MirrorStatus step(Entry& entry, bool verify = false) {
    MirrorStatus progress;
    auto context = pass(verify);
    write_mirror_record(*context, entry, progress);
    last_unclean = context->unclean;
    last_erase_days = context->erase_days;
    return progress;
  }

  void set_text(const std::string& id, const std::string& text) {
    store.exec("UPDATE ocr_records SET result=?1 WHERE id=?2", {text, id});
  }

  std::size_t receipts() const { return files_under(state() / "trash"); }

  ::tova::testing::PrivacyStore store;
  MirrorScratch scratch;
  MirrorConfig config;
  Runtime runtime;
  Cache cache;
  bool last_unclean = false;
  std::unordered_set<std::string> last_erase_days;
};

// A new record's entry is published once, in its finished form (the file's digest and the
// rendering's fingerprint) and before its file: no journal is needed where nothing stood, and no
// entry file is replaced. A stop between the two leaves an entry that owns a missing file, which
// the next step writes again.
TEST_F(MirrorRecordStepTest, ANewRecordsEntryIsSavedOnceBeforeItsFile) {
  store.add_ocr("r1", "counted words");
  Entry entry = new_record_entry(RecordKind::Ocr, "r1");
  const fs::path entry_file = state() / (mirror_item_key(entry) + ".json");
  std::vector<std::string> published;  // "entry" or "file", in order
  std::vector<Entry> saved_at_file;
  {
    ScopedFaultHook hook([&](FileStep step, const fs::path& path) -> Status<> {
      if (step != FileStep::Publish) return ok_status();
      if (path == entry_file) {
        published.push_back("entry");
      } else if (path.extension() == ".md") {
        published.push_back("file");
        // The entry as it stands while the file is published: already its finished form.
        auto saved = load_mirror_entry(entry_file);
        if (saved.ok() && saved->has_value()) saved_at_file.push_back(**saved);
      }
      return ok_status();
    });
    MirrorStatus first = step(entry);
    EXPECT_EQ(first.written, 1u);
  }
  EXPECT_EQ(published, (std::vector<std::string>{"entry", "file"}));
  ASSERT_EQ(saved_at_file.size(), 1u);
  EXPECT_EQ(saved_at_file[0], entry);
  auto saved = load_mirror_entry(entry_file);
  ASSERT_TRUE(saved.ok() && saved->has_value());
  EXPECT_TRUE((*saved)->projection.has_value());
  EXPECT_FALSE((*saved)->pending.has_value());
  EXPECT_EQ(**saved, entry);

  // Stopped at the file's publish: the entry owns a missing file, and the next step writes it.
  store.add_ocr("r2", "stopped words");
  Entry stopped = new_record_entry(RecordKind::Ocr, "r2");
  {
    ScopedFaultHook hook([&](FileStep step, const fs::path& path) -> Status<> {
      if (step == FileStep::Publish && path.extension() == ".md") return err(std::string("injected stop"));
      return ok_status();
    });
    MirrorStatus cut = step(stopped);
    EXPECT_EQ(cut.written, 0u);
  }
  auto left = load_mirror_entry(state() / (mirror_item_key(stopped) + ".json"));
  ASSERT_TRUE(left.ok() && left->has_value());
  ASSERT_EQ((*left)->files.size(), 1u);
  const std::string md = (*left)->files.begin()->first;
  EXPECT_FALSE(fs::exists(output() / md));
  Entry again = **left;
  MirrorStatus next = step(again);
  EXPECT_EQ(next.written, 1u);
  EXPECT_TRUE(next.issues.empty());
  EXPECT_NE(read_test_file(output() / md).find("stopped words"), std::string::npos);
}

TEST_F(MirrorRecordStepTest, WrittenConfirmedRewrittenAndRetired) {
  store.add_ocr("r1", "first words");
  Entry entry = new_record_entry(RecordKind::Ocr, "r1");

  MirrorStatus first = step(entry);
  EXPECT_EQ(first.scanned, 1u);
  EXPECT_EQ(first.verified, 1u);
  EXPECT_EQ(first.written, 1u);
  EXPECT_TRUE(first.issues.empty());
  ASSERT_EQ(entry.files.size(), 1u);
  const std::string md = entry.files.begin()->first;
  EXPECT_TRUE(md.ends_with(".md"));
  EXPECT_NE(read_test_file(output() / md).find("first words"), std::string::npos);
  ASSERT_TRUE(entry.projection.has_value());
  auto saved = load_mirror_entry(state() / (mirror_item_key(entry) + ".json"));
  ASSERT_TRUE(saved.ok() && saved->has_value());
  EXPECT_EQ(**saved, entry);

  // Nothing changed: confirmed from the seen cache, nothing rendered.
  MirrorStatus second = step(entry);
  EXPECT_EQ(second.scanned, 1u);
  EXPECT_EQ(second.verified, 0u);
  EXPECT_EQ(second.written, 0u);
  // A full verification renders, but byte-identical files are not written.
  MirrorStatus verified = step(entry, true);
  EXPECT_EQ(verified.verified, 1u);
  EXPECT_EQ(verified.written, 0u);

  // Changed: written again, the earlier version in the trash with a receipt.
  set_text("r1", "second words");
  MirrorStatus third = step(entry);
  EXPECT_EQ(third.verified, 1u);
  EXPECT_EQ(third.written, 1u);
  EXPECT_NE(read_test_file(output() / md).find("second words"), std::string::npos);
  EXPECT_EQ(files_containing(output() / ".trash", "first words").size(), 1u);
  EXPECT_EQ(receipts(), 1u);

  // Deleted: the file goes to the trash and the entry file disappears.
  store.exec("DELETE FROM ocr_records WHERE id='r1'");
  const std::string key = mirror_item_key(entry);
  MirrorStatus fourth = step(entry);
  EXPECT_EQ(fourth.retired, 1u);
  EXPECT_TRUE(fourth.issues.empty());
  EXPECT_FALSE(fs::exists(output() / md));
  EXPECT_TRUE(entry.files.empty());
  EXPECT_FALSE(fs::exists(state() / (key + ".json")));
  EXPECT_EQ(files_containing(output() / ".trash", "second words").size(), 1u);
  EXPECT_EQ(receipts(), 2u);
}

TEST_F(MirrorRecordStepTest, FilteredOutRecordKeepsTheTrash) {
  store.add_ocr("r1", "kept words");
  Entry entry = new_record_entry(RecordKind::Ocr, "r1");
  step(entry);
  config.kinds = {RecordKind::Paste};
  MirrorStatus out = step(entry);
  EXPECT_EQ(out.retired, 1u);
  EXPECT_EQ(files_containing(output() / ".trash", "kept words").size(), 1u);
  EXPECT_EQ(receipts(), 1u);
}

TEST_F(MirrorRecordStepTest, DeletedRecordWhoseFileIsGoneOrEdited) {
  store.add_ocr("gone", "g");
  store.add_ocr("edited", "e");
  Entry gone = new_record_entry(RecordKind::Ocr, "gone");
  Entry edited = new_record_entry(RecordKind::Ocr, "edited");
  step(gone);
  step(edited);
  fs::remove(output() / gone.files.begin()->first);
  const std::string edited_md = edited.files.begin()->first;
  write_test_file(output() / edited_md, "the user's words");
  store.exec("DELETE FROM ocr_records");

  MirrorStatus removed = step(gone);
  EXPECT_EQ(removed.retired, 0u);
  EXPECT_TRUE(removed.issues.empty());
  EXPECT_FALSE(fs::exists(state() / (mirror_item_key(gone) + ".json")));

  MirrorStatus conflict = step(edited);
  EXPECT_EQ(conflict.conflicts, 1u);
  ASSERT_EQ(conflict.issues.size(), 1u);
  EXPECT_EQ(conflict.issues[0].message, "mirror_conflict");
  EXPECT_EQ(conflict.issues[0].path, edited_md);
  EXPECT_TRUE(last_unclean);
  EXPECT_EQ(read_test_file(output() / edited_md), "the user's words");
  EXPECT_TRUE(fs::exists(state() / (mirror_item_key(edited) + ".json")));
}

TEST_F(MirrorRecordStepTest, EditedFileIsAConflictAndNothingIsWritten) {
  store.add_ocr("r1", "mirror words");
  Entry entry = new_record_entry(RecordKind::Ocr, "r1");
  step(entry);
  const std::string md = entry.files.begin()->first;
  write_test_file(output() / md, "hand edit");
  set_text("r1", "changed words");
  MirrorStatus out = step(entry);
  EXPECT_EQ(out.conflicts, 1u);
  EXPECT_EQ(out.failures, 0u);
  EXPECT_EQ(out.written, 0u);
  EXPECT_EQ(read_test_file(output() / md), "hand edit");
  // The seen entry was dropped, so the next pass checks the record in full again.
  EXPECT_TRUE(cache.records[mirror_item_key(entry)].fingerprint.empty());
}

TEST_F(MirrorRecordStepTest, StopRequestCancelsWithoutAnIssue) {
  store.add_ocr("r1", "words");
  Entry entry = new_record_entry(RecordKind::Ocr, "r1");
  runtime.stop_request() = true;
  MirrorStatus out = step(entry);
  EXPECT_EQ(out.verified, 1u);
  EXPECT_EQ(out.written, 0u);
  EXPECT_TRUE(out.issues.empty());
  EXPECT_EQ(out.failures, 0u);
  EXPECT_FALSE(last_unclean);
  EXPECT_TRUE(entry.files.empty());
}

// A record made private leaves neither its file, nor a trashed version, nor a receipt, with or
// without redacted records in the mirror (no masked form is stored for it here).
TEST_F(MirrorRecordStepTest, RecordMadePrivateLeavesNoTraceOfItsText) {
  for (const bool include_redacted : {false, true}) {
    SCOPED_TRACE(include_redacted);
    const std::string id = include_redacted ? "p-red" : "p-plain";
    config = MirrorConfig{};
    config.include_history = true;
    config.daily_notes = true;
    config.include_redacted = include_redacted;
    const std::int64_t pk = store.add_ocr(id, "secret alpha " + id);
    Entry entry = new_record_entry(RecordKind::Ocr, id);
    step(entry);
    set_text(id, "secret beta " + id);
    step(entry);
    ASSERT_EQ(files_containing(output() / ".trash", "secret alpha " + id).size(), 1u);
    const std::string md = entry.files.begin()->first;

    store.link_private("ocr_record_tags", "record_pk", pk);
    MirrorStatus out = step(entry);
    EXPECT_TRUE(out.issues.empty()) << (out.issues.empty() ? "" : out.issues[0].message);
    EXPECT_EQ(out.retired, 1u);
    EXPECT_FALSE(fs::exists(output() / md));
    EXPECT_TRUE(files_containing(output(), "secret").empty());
    EXPECT_TRUE(files_containing(state(), "secret").empty());
    EXPECT_EQ(receipts(), 0u);
    EXPECT_FALSE(fs::exists(state() / (mirror_item_key(entry) + ".json")));
    // The day its file name carries is marked for an erasing rewrite of its note.
    EXPECT_EQ(last_erase_days.count(*day_of_record_path(md)), 1u);
  }
}

TEST(MirrorRecordPathDay, ReadsTheDayOfARecordFileName) {
  struct Case {
    const char* path;
    std::optional<std::string> day;
  };
  const Case cases[] = {
      {".tovaline-records/2026/03/2026-03-04-ocr-0123456789abcdef0123.md", "2026-03-04"},
      {"2024-02-29-paste-x.md", "2024-02-29"},
      {"notes/2023/02/2023-02-30-ocr-k.md", std::nullopt},  // no such date
      {"notes/2023/02/2023-02-03.md", std::nullopt},        // no kind after the date
      {"notes/2023/02/2023-02-03-ocr-k.txt", std::nullopt},
      {"notes/x/abc.md", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(day_of_record_path(c.path), c.day) << c.path;
}

TEST(MirrorDisposeMode, PrivateTextIsErasedOthersTrashed) {
  MirrorRecord masked;
  masked.redacted = true;
  MirrorRecord plain;
  EXPECT_EQ(dispose_mode_for(masked, false), DisposeMode::Erase);
  EXPECT_EQ(dispose_mode_for(plain, false), DisposeMode::Trash);
  EXPECT_EQ(dispose_mode_for(std::nullopt, true), DisposeMode::Erase);
  EXPECT_EQ(dispose_mode_for(std::nullopt, false), DisposeMode::Trash);
}

}  // namespace
}  // namespace tova::markdown_mirror
