// Start-up recovery of OCR images whose record was never written: which files become records,
// with which id, time and flags, and how a failure or a released file is handled.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/json.h"
#include "records/history/history_rows.h"
#include "shell/ocr_recovery.h"
#include "storage/assets.h"
#include "storage/maintenance.h"
#include "storage/record_rows.h"
#include "storage/store.h"
#include "support/captured_stream.h"
#include "support/scratch.h"

namespace tova {
namespace {

namespace fs = std::filesystem;

// Runs the start-up recovery against a throwaway store and image folder, then reads the tables
// back to see which records and asset rows it made. Library builds that world: its constructor
// redirects the environment and the clock before the store opens, put places files, and add_record
// seeds records that hold an id or an image. Cases about stored rows mostly go through recover,
// while those about printed lines call run_startup_ocr_recovery with captured streams. Environment
// and clock belong to the whole process, so a case keeps one Library alive at a time and loops
// make a new one per turn.
constexpr std::int64_t kNow = 1'768'464'309'042;
// Every file's modification time unless a case says otherwise: 1700000000.123456789 s.
constexpr std::int64_t kMtimeSec = 1'700'000'000;
// Not a whole number of milliseconds on purpose: 123,456,789 ns must come out as 123 ms, the rest
// cut off.
constexpr long kMtimeNsec = 123'456'789;
// kMtimeSec * 1000 + 123, the time expected wherever the file name gives no usable one.
constexpr std::int64_t kMtimeMs = 1'700'000'000'123;

using testing::Capture;

// A scratch home with a store opened in its data folder and a clock standing at kNow.
class Library {
 public:
  // The order counts: old variables are saved before they are replaced, and both the new ones and
  // the test clock are in place before the store opens.
  Library() {
    // Writes of a record read the settings, which must come from the scratch home.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
      const char* v = std::getenv(name);
      // Copied into a string because the setenv calls below may invalidate the pointer from
      // getenv. An unset variable is kept as nullopt, apart from an empty one, so that the
      // destructor can unset it again.
      saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", (scratch_.path() / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch_.path() / "xdg-data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (scratch_.path() / "xdg-state").c_str(), 1);
    set_clock(std::make_shared<TestClock>(kNow));
    auto opened = open_storage(data());
    if (!opened) ADD_FAILURE() << opened.error().display();
    state_ = std::make_unique<StorageState>(std::move(opened).value());
    auto guard = read_storage_state(*state_);
    storage_ = &*guard.value();
  }
  // Puts the process-wide clock and environment back, so that later tests in the same process do
  // not inherit the scratch paths or the fixed time.
  ~Library() {
    set_clock(nullptr);
    for (const auto& [name, value] : saved_env_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  fs::path root() const { return scratch_.path(); }
  fs::path data() const { return scratch_.path() / "data"; }
  fs::path ocr() const { return data() / "assets" / "ocr"; }
  Storage& storage() { return *storage_; }
  StorageState& state() { return *state_; }

  // Writes a file below assets/ocr with its own content and the common modification time.
  fs::path put(const std::string& relative, std::int64_t mtime_sec = kMtimeSec, long mtime_nsec = kMtimeNsec) {
    // The relative path may name sub-folders, as "c/d/e.png" does; they are created on the way.
    const fs::path path = ocr() / relative;
    fs::create_directories(path.parent_path());
    testing::write_file(path, "png bytes of " + relative);
    // The first entry is the access time, left alone by UTIME_OMIT, and the second the
    // modification time. This has to follow the write, which would set the modification time to
    // the present.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime_sec), mtime_nsec}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    return path;
  }

  // Reads the rows in key order, deleted ones included, as the query has no filter. The tests lean
  // on that order: seeded records come first and the one recovered last is at the back.
  std::vector<OcrRecordRow> records() {
    std::vector<OcrRecordRow> out;
    auto conn = lock_read_connection(*storage_);
    EXPECT_TRUE(conn);
    auto stmt = (*conn)->prepare(fmt::format("SELECT {} FROM ocr_records ORDER BY record_pk", kOcrRecordColumns));
    EXPECT_TRUE(stmt);
    while (true) {
      auto row = stmt->step();
      EXPECT_TRUE(row);
      // An error and the end of the rows both leave the loop; the error has already been recorded
      // by the check above.
      if (!row || !*row) break;
      auto mapped = map_ocr_record_row(*stmt);
      EXPECT_TRUE(mapped);
      if (mapped) out.push_back(std::move(mapped).value());
    }
    return out;
  }
  std::optional<OcrRecordRow> record(const std::string& id) {
    for (auto& r : records())
      if (r.id == id) return r;
    return std::nullopt;
  }
  std::int64_t count(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto conn = lock_read_connection(*storage_);
    auto n = (*conn)->query_i64(sql, params);
    EXPECT_TRUE(n) << sql;
    // No count can be -1, so a failed query also fails the caller's comparison.
    return n ? *n : -1;
  }
  std::string managed_path_of(std::int64_t asset_file_pk) {
    auto conn = lock_read_connection(*storage_);
    auto text = (*conn)->query_text("SELECT managed_path FROM asset_files WHERE asset_file_pk = ?1",
                                    {db::SqlValue(asset_file_pk)});
    // A placeholder no expected path equals, so a missing row shows up in the comparison.
    return text ? *text : "<none>";
  }
  std::int64_t occurrences_of(const std::string& managed_path) {
    return count("SELECT count(*) FROM asset_files WHERE managed_path = ?1", {db::SqlValue(managed_path)});
  }
  // A record that only holds an id (optionally deleted) or points at an image occurrence.
  void add_record(const std::string& id, bool deleted, std::optional<std::int64_t> image = std::nullopt) {
    // Insert and optional deletion share one write transaction. Without an image the record merely
    // occupies its id, which is what the id collision cases need.
    auto done = run_write_transaction(*storage_, [&](db::Connection& conn) -> Result<Unit, StorageError> {
      NewOcrRecord r;
      r.id = id;
      r.timestamp_ms = 1'600'000'000'000;
      r.image_asset_file_pk = image;
      TOVA_CHECK(insert_ocr_record(conn, r));
      // Deletion only stamps the row, here one second before kNow; the row stays in the table and
      // goes on holding its id.
      if (deleted)
        TOVA_CHECK(conn.execute("UPDATE ocr_records SET deleted_at_ms = ?2 WHERE id = ?1",
                                {db::SqlValue(id), db::SqlValue(kNow - 1000)}));
      return Unit{};
    });
    // On failure this leaves only the helper; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(done) << done.error().display();
  }
  // For passes that are expected to succeed: an error is recorded as a test failure and counted as
  // 0. Cases that expect an error call recover_interrupted_ocr_images themselves.
  std::uint64_t recover() {
    auto n = recover_interrupted_ocr_images(*storage_);
    EXPECT_TRUE(n) << n.error().display();
    return n ? *n : 0;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  testing::ScratchDir scratch_;
  // Declared after scratch_ and therefore destroyed before it, so the store is closed while its
  // scratch folder object still exists.
  std::unique_ptr<StorageState> state_;
  // Borrowed, not owned: the store belongs to state_.
  Storage* storage_ = nullptr;
};

// False for a missing key as well as for a value that is not an object or has members.
bool flag_is_empty_object(const json::Value& flags, const char* key) {
  const json::Value* v = flags.get(key);
  return v && v->is_object() && v->as_object().empty();
}

// The table fills the fields by position and leaves out trailing ones, so their order and defaults
// are part of every row. A new field belongs at the end.
struct CandidateCase {
  const char* label;
  std::string file;  // below assets/ocr
  std::vector<std::string> taken_ids;  // image records already holding these ids
  bool taken_deleted = false;          // those records are deleted ones
  std::optional<std::string> id;       // the record expected; none: the file is not a candidate
  std::int64_t time = kMtimeMs;        // expected T
  // Whether the record must carry the clipboard_collection flag.
  bool clipboard = false;
  // Whole seconds; put adds the usual nanoseconds.
  std::int64_t mtime_sec = kMtimeSec;
};

TEST(OcrRecovery, CandidatesBecomeRecordsWithTheirIdTimeAndFlags) {
  // The latest time a name may give is one day after the clock, inclusive: 1768464309042 +
  // 86400000 = 1768550709042. One millisecond more and the file's modification time is expected
  // instead.
  const std::string upper = std::to_string(kNow + 86'400'000);
  const std::string past_upper = std::to_string(kNow + 86'400'001);
  // Id and time are settled separately. A stem refused as a time still becomes the id:
  // "946684799999" keeps its name but gets kMtimeMs. The time falls back from stem to modification
  // time, and to the clock when that lies before the epoch. A blank stem gives "recovered-1"; an
  // id already held, even by a deleted record, gives "recovered-1-N" with the first free N from 0,
  // so with -0 and -1 taken the result is "recovered-1-2".
  const std::vector<CandidateCase> cases = {
      {"stem at the lower bound", "946684800000.png", {}, false, "946684800000", 946'684'800'000},
      {"stem below the lower bound", "946684799999.png", {}, false, "946684799999", kMtimeMs},
      {"stem one day after now", upper + ".png", {}, false, upper, kNow + 86'400'000},
      {"stem later than one day after now", past_upper + ".png", {}, false, past_upper, kMtimeMs},
      {"stem with a plus sign", "+1700000000999.png", {}, false, "+1700000000999", 1'700'000'000'999},
      {"negative stem", "-1700000000999.png", {}, false, "-1700000000999", kMtimeMs},
      {"stem beyond 64 bits", "99999999999999999999.png", {}, false, "99999999999999999999", kMtimeMs},
      {"stem with a digit and letters", "1700000000999a.png", {}, false, "1700000000999a", kMtimeMs},
      {"modification time before the epoch", "old.png", {}, false, "old", kNow, false, -5},
      {"extension in capitals", "Shot.PNG", {}, false, "Shot", kMtimeMs},
      {"extension in mixed case", "mixed.pNg", {}, false, "mixed", kMtimeMs},
      {"hidden file with a stem", ".hidden.png", {}, false, ".hidden", kMtimeMs},
      {"deep sub-folder", "2026/12/a/b/1700000000555.png", {}, false, "1700000000555", 1'700'000'000'555},
      {"hidden file named only by the extension", ".png", {}, false, std::nullopt},
      {"last extension not png", "shot.png.bak", {}, false, std::nullopt},
      {"other image extension", "shot.jpg", {}, false, std::nullopt},
      {"no extension", "png", {}, false, std::nullopt},
      {"stem of spaces", "   .png", {}, false, "recovered-1", kMtimeMs},
      {"stem already an id", "946684800000.png", {"946684800000"}, false, "recovered-1-0", 946'684'800'000},
      {"stem id of a deleted record", "946684800000.png", {"946684800000"}, true, "recovered-1-0",
       946'684'800'000},
      {"numbered ids taken", "946684800000.png", {"946684800000", "recovered-1-0", "recovered-1-1"}, false,
       "recovered-1-2", 946'684'800'000},
      {"fallback id taken", "   .png", {"recovered-1"}, false, "recovered-1-0", kMtimeMs},
      {"clipboard-collection file", "clipboard_collection_clipboard-image-1-2-3.png", {}, false,
       "clipboard_collection_clipboard-image-1-2-3", kMtimeMs, true},
      {"clipboard file at the number bounds",
       "clipboard_collection_clipboard-image-4294967295-9223372036854775807-9223372036854775807.png", {}, false,
       "clipboard_collection_clipboard-image-4294967295-9223372036854775807-9223372036854775807", kMtimeMs, true},
      {"clipboard first number too large", "clipboard_collection_clipboard-image-4294967296-2-3.png", {}, false,
       "clipboard_collection_clipboard-image-4294967296-2-3", kMtimeMs, false},
      {"clipboard last number too large",
       "clipboard_collection_clipboard-image-1-2-9223372036854775808.png", {}, false,
       "clipboard_collection_clipboard-image-1-2-9223372036854775808", kMtimeMs, false},
      {"clipboard prefix without an image id", "clipboard_collection_notes.png", {}, false,
       "clipboard_collection_notes", kMtimeMs, false},
      {"clipboard name with a capital extension", "clipboard_collection_clipboard-image-1-2-3.PNG", {}, false,
       "clipboard_collection_clipboard-image-1-2-3", kMtimeMs, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new store for each row, so that no case sees the files or ids of another.
    Library lib;
    for (const auto& id : c.taken_ids) lib.add_record(id, c.taken_deleted);
    lib.put(c.file, c.mtime_sec);

    const std::uint64_t created = lib.recover();
    const auto rows = lib.records();
    // A file that is no candidate must leave no trace at all: no record and no asset row either.
    // The seeded records have no image, so the asset table is expected to be empty.
    if (!c.id) {
      EXPECT_EQ(created, 0u);
      EXPECT_EQ(rows.size(), c.taken_ids.size());
      EXPECT_EQ(lib.count("SELECT count(*) FROM asset_files"), 0);
      continue;
    }
    EXPECT_EQ(created, 1u);
    // Has to stop the test on a mismatch, because back() on an empty list is undefined.
    ASSERT_EQ(rows.size(), c.taken_ids.size() + 1);
    const OcrRecordRow& r = rows.back();
    EXPECT_EQ(r.id, *c.id);
    // One time fills all four columns, so a recovered record sorts by when the image was taken and
    // not by when it was recovered.
    EXPECT_EQ(r.timestamp_ms, c.time);
    EXPECT_EQ(r.sort_key, c.time);
    EXPECT_EQ(r.created_at_ms, c.time);
    EXPECT_EQ(r.updated_at_ms, c.time);
    EXPECT_EQ(r.result, "");
    EXPECT_EQ(r.row_version, 1);
    // None of the optional columns may hold a value; a single one set makes the whole expression
    // true.
    EXPECT_FALSE(r.ocr_status || r.prompt_name || r.prompt_text || r.engine || r.model || r.archived_month ||
                 r.deleted_at_ms);
    ASSERT_TRUE(r.image_asset_file_pk);
    // The stored path is relative to the data folder and keeps the spelling on disk, for example
    // "assets/ocr/Shot.PNG".
    EXPECT_EQ(lib.managed_path_of(*r.image_asset_file_pk), "assets/ocr/" + c.file);
    EXPECT_EQ(lib.count("SELECT count(*) FROM asset_files f JOIN assets a USING (asset_pk) "
                        "WHERE a.kind = 'ocr_image' AND f.is_present = 1"),
              1);
    const json::Value* recovered = r.unknown_json.get("recoveredAfterInterruptedSave");
    EXPECT_TRUE(recovered && recovered->is_bool() && recovered->as_bool());
    // Two checks because one leaves a gap: for an ordinary file this one would also accept a flag
    // of the wrong shape, and the next demands that the key be absent.
    EXPECT_EQ(flag_is_empty_object(r.unknown_json, "clipboard_collection"), c.clipboard);
    EXPECT_EQ(r.unknown_json.get("clipboard_collection") != nullptr, c.clipboard);
  }
}

// Several files in several folders: one record each, in path order, and the start-up step's count
// line; a second start over the same folder finds nothing left and prints nothing.
TEST(OcrRecovery, RecoversEveryFileOnceAndASecondStartPrintsNothing) {
  Library lib;
  // Created in an order other than the expected one, so that creation order cannot pass for path
  // order.
  for (const char* f : {"b.png", "a.png", "a/z.png", "c/d/e.png"}) lib.put(f);

  Capture out, errors;
  run_startup_ocr_recovery(lib.storage(), out.file(), errors.file());
  EXPECT_EQ(out.text(), "recovered 4 interrupted OCR capture(s)\n");
  EXPECT_EQ(errors.text(), "");
  const auto rows = lib.records();
  ASSERT_EQ(rows.size(), 4u);
  // Paths compare component by component: the folder "a" comes before the file "a.png".
  const std::vector<std::string> order = {"a/z.png", "a.png", "b.png", "c/d/e.png"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(rows[i].image_asset_file_pk);
    EXPECT_EQ(lib.managed_path_of(*rows[i].image_asset_file_pk), "assets/ocr/" + order[i]);
  }

  // Fresh captures, so that the texts hold the second start's output alone.
  Capture again_out, again_errors;
  run_startup_ocr_recovery(lib.storage(), again_out.file(), again_errors.file());
  EXPECT_EQ(again_out.text(), "");
  EXPECT_EQ(again_errors.text(), "");
  EXPECT_EQ(lib.records().size(), 4u);
  EXPECT_EQ(lib.count("SELECT count(*) FROM asset_files"), 4);
}

// Nothing calls put here, so the image folder does not exist, and the pass must not create it
// either.
TEST(OcrRecovery, WithoutTheImageFolderNothingHappens) {
  Library lib;
  Capture out, errors;
  run_startup_ocr_recovery(lib.storage(), out.file(), errors.file());
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(errors.text(), "");
  EXPECT_FALSE(fs::exists(lib.ocr()));
  EXPECT_TRUE(lib.records().empty());
}

// A file saved and registered whose record was never written keeps its occurrence.
TEST(OcrRecovery, ReusesTheRegisteredOccurrence) {
  Library lib;
  const fs::path file = lib.put("1700000000777.png");
  // Registration without a record is the state an interruption between the two steps leaves
  // behind.
  auto pk = register_asset_file(lib.storage(), file, "ocr_image");
  ASSERT_TRUE(pk) << pk.error().display();
  EXPECT_EQ(lib.recover(), 1u);
  const auto r = lib.record("1700000000777");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->image_asset_file_pk, *pk);
  EXPECT_EQ(lib.occurrences_of("assets/ocr/1700000000777.png"), 1);
}

TEST(OcrRecovery, SkipsFilesThatARecordReferences) {
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted record" : "live record");
    Library lib;
    const fs::path file = lib.put("shot.png");
    auto pk = register_asset_file(lib.storage(), file, "ocr_image");
    ASSERT_TRUE(pk) << pk.error().display();
    // The record's id differs from the stem "shot", so only its reference to the image can make
    // the pass skip the file.
    lib.add_record("owner", deleted, *pk);
    EXPECT_EQ(lib.recover(), 0u);
    ASSERT_EQ(lib.records().size(), 1u);
    EXPECT_EQ(lib.records().front().id, "owner");
  }
}

TEST(OcrRecovery, IgnoresSymbolicLinks) {
  Library lib;
  lib.put("real.png");
  fs::create_symlink(lib.ocr() / "real.png", lib.ocr() / "alias.png");
  // The link's target lies inside the data folder, so the file is left out because of the link and
  // not because it is outside.
  fs::create_directories(lib.data() / "elsewhere");
  testing::write_file(lib.data() / "elsewhere" / "inside.png", "png bytes");
  fs::create_directory_symlink(lib.data() / "elsewhere", lib.ocr() / "linked");
  EXPECT_EQ(lib.recover(), 1u);
  const auto rows = lib.records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "real");
}

// "assets" or "ocr" itself a link to a folder outside the data folder: the first file found
// ends the recovery, nothing is registered.
TEST(OcrRecovery, RefusesFilesOutsideTheDataFolder) {
  for (const char* linked : {"assets", "assets/ocr"}) {
    SCOPED_TRACE(linked);
    Library lib;
    const fs::path outside = lib.root() / "outside";
    fs::create_directories(outside / "ocr");
    testing::write_file(outside / "ocr" / "1700000000111.png", "png bytes");
    const fs::path link = lib.data() / linked;
    fs::create_directories(link.parent_path());
    // Either link makes the same file appear at assets/ocr/1700000000111.png below the data
    // folder: "assets" leads to outside, "assets/ocr" to outside/ocr.
    fs::create_directory_symlink(std::string(linked) == "assets" ? outside : outside / "ocr", link);

    auto result = recover_interrupted_ocr_images(lib.storage());
    ASSERT_FALSE(result);
    // The message names the resolved path, so links in the scratch path itself must be resolved
    // here too.
    const fs::path target = fs::canonical(outside / "ocr" / "1700000000111.png");
    EXPECT_EQ(result.error().display(), "数据格式错误：待恢复 OCR 图片逃逸数据目录：" + target.string());
    EXPECT_TRUE(lib.records().empty());
    EXPECT_EQ(lib.count("SELECT count(*) FROM asset_files"), 0);
  }
}

TEST(OcrRecovery, FileNameThatIsNotUtf8EndsTheRecovery) {
  Library lib;
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, yet Linux accepts them in a file name.
  lib.put("\xff\xfe.png");
  auto result = recover_interrupted_ocr_images(lib.storage());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().display().find("managed_path 包含非 UTF-8 路径段"), std::string::npos)
      << result.error().display();
  EXPECT_TRUE(lib.records().empty());
}

// The first record that cannot be written ends the pass: earlier records stay, later files are not
// even registered, and the next start picks up where this one stopped.
TEST(OcrRecovery, FirstFailingRecordStopsThePass) {
  Library lib;
  for (const char* f : {"a.png", "b.png", "c.png"}) lib.put(f);
  // A temporary trigger exists only for the connection that created it, so it has to be made on
  // the writer. It refuses "c" as well as "b", but the pass should end at "b" and never get that
  // far.
  ASSERT_TRUE(lib.storage().writer().conn.execute_batch(
      "CREATE TEMP TRIGGER refuse_recovered BEFORE INSERT ON ocr_records WHEN NEW.id IN ('b', 'c') "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"));

  Capture out, errors;
  run_startup_ocr_recovery(lib.storage(), out.file(), errors.file());
  // Record "a" was written, yet no count is printed for a pass that ended in an error.
  EXPECT_EQ(out.text(), "");
  const std::string line = errors.text();
  const std::string prefix = "恢复中断的 OCR 截图失败，将在下次启动重试：";
  EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
  EXPECT_NE(line.find("refused by test"), std::string::npos) << line;
  EXPECT_EQ(line.back(), '\n');

  auto rows = lib.records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "a");
  EXPECT_EQ(lib.occurrences_of("assets/ocr/b.png"), 1);  // registered before its insert failed
  EXPECT_EQ(lib.occurrences_of("assets/ocr/c.png"), 0);  // never reached

  ASSERT_TRUE(lib.storage().writer().conn.execute_batch("DROP TRIGGER temp.refuse_recovered;"));
  // Two and not three: "a.png" already has its record.
  EXPECT_EQ(lib.recover(), 2u);
  rows = lib.records();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].id, "b");
  EXPECT_EQ(rows[2].id, "c");
  EXPECT_EQ(lib.occurrences_of("assets/ocr/b.png"), 1);
}

// A deleted record purged by the maintenance leaves its file queued for collection at its place
// until the collector moves it away; the recovery must not bring the image back as a new record,
// whatever state the collection of the file is in.
TEST(OcrRecovery, PurgedImageWaitingForCollectionStaysPurged) {
  struct QueueCase {
    const char* label;
    const char* update;  // applied to the queue row after the purge; empty: as the purge left it
  };
  const std::vector<QueueCase> cases = {
      {"queued", ""},
      {"being moved to quarantine",
       "UPDATE asset_gc_queue SET state = 'moving', quarantine_path = '.asset-trash/1-1700000000333.png'"},
      {"waiting for a retry", "UPDATE asset_gc_queue SET state = 'retry', attempts = 1, last_error = 'busy'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Library lib;
    lib.put("1700000000333.png");
    ASSERT_EQ(lib.recover(), 1u);
    // Deleted 40 days before the reference time given to the maintenance below, which makes the
    // record due for purging; the check on purged_record_ids confirms it.
    ASSERT_TRUE(lib.storage().writer().conn.execute(
        "UPDATE ocr_records SET deleted_at_ms = ?1", {db::SqlValue(kNow - 40LL * 86'400'000)}));
    {
      GcMaintenanceOptions options;
      options.reference_ms = kNow;
      auto report = run_gc_maintenance(lib.state(), options);
      ASSERT_TRUE(report) << report.error().display();
      ASSERT_EQ(report->purged_record_ids, std::vector<std::string>{"1700000000333"});
    }
    // Looks at the first character: an empty string leaves the queue row as it is.
    if (*c.update) ASSERT_TRUE(lib.storage().writer().conn.execute_batch(c.update));
    // File and queue row must both still be there, or the recovery would have nothing to leave
    // alone and the case would prove nothing.
    ASSERT_TRUE(fs::exists(lib.ocr() / "1700000000333.png"));
    ASSERT_EQ(lib.count("SELECT count(*) FROM asset_gc_queue"), 1);

    Capture out, errors;
    run_startup_ocr_recovery(lib.storage(), out.file(), errors.file());
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(errors.text(), "");
    EXPECT_TRUE(lib.records().empty());
    EXPECT_EQ(lib.count("SELECT count(*) FROM asset_gc_queue"), 1);  // still the collector's
    EXPECT_EQ(lib.occurrences_of("assets/ocr/1700000000333.png"), 1);
  }
}

}  // namespace
}  // namespace tova
