/*
 * Runs real history exports inside a scratch folder and checks the archive, the summary and what
 * is left on disk. The fixture's run turns records into a snapshot and passes it to
 * write_export_snapshot_archive; read_zip and file_rows then turn the result back into values that
 * can be compared whole. A copy hook lets a test act in the middle of a copy: throw, exit, change
 * the source or look at the ledger. That hook is shared by the whole process, so it has to be
 * cleared before another test runs. The last three tests call the name sanitizer, the stamp
 * comparison and the role listing directly, without writing an archive.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/ended_process.h"
#include "core/fs_util.h"
#include "core/json.h"
#include "history_export/export.h"
#include "history_export/zip_reader.h"
#include "support/non_regular_targets.h"
#include "support/scratch.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::read_zip;
using testing::ScratchDir;
using testing::write_file;

// An empty image still makes a file reference: the archive lists it as missing, with no path. The
// timestamp is fixed so that the outcome does not depend on the clock.
ExportRecord image_record(std::string id, std::optional<std::string> image) {
  ExportRecord r;
  r.kind = RecordKind::Ocr;
  r.id = std::move(id);
  r.timestamp = 1714950489120;
  r.content = "text";
  r.image_path = std::move(image);
  return r;
}

// The file and its backup are separate references, so one record can add two rows to the archive's
// file list, for example a missing source beside an included backup.
ExportRecord path_record(std::string id, std::optional<std::string> file, std::optional<std::string> backup = {}) {
  ExportRecord r;
  r.kind = RecordKind::PathRef;
  r.id = std::move(id);
  r.timestamp = 1714950489000;
  r.file_path = std::move(file);
  r.backup_path = std::move(backup);
  return r;
}

// The counts are derived from the records themselves, so a test cannot hand the exporter totals
// that disagree with its list.
ExportSnapshot snapshot_of(std::vector<ExportRecord> records) {
  ExportSnapshot s;
  s.exported_at = 1714950500000;
  s.filter.kinds = {RecordKind::Ocr, RecordKind::Paste, RecordKind::PathRef};
  s.filter.scopes = {ExportScope::History};
  s.records = std::move(records);
  // A record that is neither Ocr nor Paste counts as a path reference. Each pass adds one to a
  // single kind and one to the total, so the three kinds always sum to the total.
  for (const auto& r : s.records) {
    (r.kind == RecordKind::Ocr ? s.counts.ocr : r.kind == RecordKind::Paste ? s.counts.paste : s.counts.path_ref) += 1;
    s.counts.total += 1;
  }
  return s;
}

// Names in `dir` left by an export's temporary files.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  // The listing does not descend, so a temporary file in a subfolder is not reported.
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    if (name.rfind(".tovaline-export-", 0) == 0) out.push_back(name);
  }
  return out;
}

// One expected or actual row of the file list. The defaulted comparison covers every field, so a
// whole vector of rows can be checked in one step, order included.
struct FileRow {
  std::uint64_t record_index;
  std::string role;
  // No value stands for a JSON null: the record names no path for this role.
  std::optional<std::string> source;
  // Set for an included file. Two rows may hold the same archive path when their sources are the
  // same file.
  std::optional<std::string> archive;
  std::string status;
  bool operator==(const FileRow&) const = default;
};

// Lets the test framework print readable rows when a comparison of two lists fails. An absent path
// is printed as null.
std::ostream& operator<<(std::ostream& os, const FileRow& r) {
  return os << "{" << r.record_index << ", " << r.role << ", " << r.source.value_or("null") << ", "
            << r.archive.value_or("null") << ", " << r.status << "}";
}

// The "files" array of records.json.
std::vector<FileRow> file_rows(const testing::ZipContents& zip) {
  // A missing or unparsable records.json gives an empty list, so a comparison with expected rows
  // fails with a message instead of crashing the test.
  std::vector<FileRow> rows;
  const auto* doc = zip.find("records.json");
  if (!doc) return rows;
  auto parsed = json::parse(doc->content);
  if (!parsed) return rows;
  for (const auto& f : parsed->get("files")->as_array()) {
    // Keeps a JSON null apart from an empty string. The key itself has to be present in the row,
    // because the looked-up value is used directly.
    auto text = [&](const char* key) -> std::optional<std::string> {
      const auto* v = f.get(key);
      return v->is_null() ? std::nullopt : std::optional<std::string>(v->as_string());
    };
    rows.push_back({f.get("recordIndex")->as_uint(), f.get("role")->as_string(), text("sourcePath"),
                    text("archivePath"), f.get("status")->as_string()});
  }
  return rows;
}

// The test framework builds a new fixture for each test, so every test starts with its own scratch
// folder and file names can be reused between tests.
class ArchiveTest : public ::testing::Test {
 protected:
  // Hooks set by the tests often capture local variables by reference. Clearing the hook here,
  // which also happens after a failed assertion, keeps a later export from calling into a test
  // that has ended.
  void TearDown() override { set_export_copy_hook({}); }
  std::string at(const std::string& name) const { return (dir_.path() / name).string(); }
  // Returns the path so that creating a source and naming it in a record fit in one expression.
  // Calling it again with the same name puts the original content back.
  std::string file(const std::string& name, const std::string& content) {
    write_file(dir_.path() / name, content);
    return at(name);
  }
  // Passes no ledger folder. Tests about the ledger call write_export_snapshot_archive themselves.
  Result<HistoryExportSummary, std::string> run(std::vector<ExportRecord> records, const std::string& dest,
                                                const std::string& lang = "en_US") {
    return write_export_snapshot_archive(snapshot_of(std::move(records)), dest, lang);
  }
  ScratchDir dir_;
};

// The layout of a whole archive: copied files numbered in order of first inclusion, then the four
// documents; summary counts; the archive's mode; no temporary file left.
TEST_F(ArchiveTest, WritesFilesThenDocumentsAndPutsTheArchiveInPlace) {
  // The three records hold four references: a.png, gone.txt, b.txt and an image without a path.
  // Two can be copied and two cannot, hence 2 files and 2 missing below.
  const auto a = file("a.png", "image a");
  const auto b = file("b.txt", "backup b");
  const auto dest = at("export.zip");
  auto summary = run({image_record("i1", a), path_record("p1", at("gone.txt"), b), image_record("i2", std::nullopt)},
                     dest);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->records, 3u);
  EXPECT_EQ(summary->files, 2u);
  EXPECT_EQ(summary->missing_files, 2u);

  const auto zip = read_zip(dest);
  ASSERT_TRUE(zip.opened);
  // The backup gets number 2 although it is the third reference, because the missing gone.txt
  // before it uses no number.
  EXPECT_EQ(zip.names(), (std::vector<std::string>{"files/000001_a.png", "files/000002_b.txt", "records.json",
                                                   "README.txt", "history.md", "missing-files.txt"}));
  EXPECT_EQ(zip.find("files/000001_a.png")->content, "image a");
  EXPECT_EQ(zip.find("files/000002_b.txt")->content, "backup b");
  for (const auto& e : zip.entries) {
    EXPECT_TRUE(e.crc_ok) << e.name;
    // The high half holds the date: 0x0021 is month 1, day 1 and year offset 0, which is 1 January
    // 1980. The low half, the time, is zero. A fixed stamp keeps entries independent of when the
    // export ran.
    EXPECT_EQ(e.dos_date, 0x00210000UL) << e.name;
    // The upper 16 bits carry the Unix mode, here a regular file with permissions 0644, whatever
    // mode the source had.
    EXPECT_EQ(e.external_fa, 0100644UL << 16) << e.name;
  }
  EXPECT_EQ(file_rows(zip),
            (std::vector<FileRow>{{1, "originalImage", a, "files/000001_a.png", "included"},
                                  {2, "sourceFile", at("gone.txt"), std::nullopt, "missing"},
                                  {2, "backupFile", b, "files/000002_b.txt", "included"},
                                  {3, "originalImage", std::nullopt, std::nullopt, "missing"}}));
  // Each block is a heading line, a path line and a blank line. Record 3 has no path, so its path
  // line is empty and the block ends in three line breaks.
  EXPECT_EQ(zip.find("missing-files.txt")->content,
            "#2 / Referenced file: File not found\n" + at("gone.txt") + "\n\n#3 / Original image: File not found\n\n\n");

  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the check also shows
  // that none of those is set. The archive can be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(leftovers(dir_.path()).empty());
}

TEST_F(ArchiveTest, NoRecordsGivesZerosWithoutLookingAtThePath) {
  // With a record to export, each of these would be refused: the first for its name, the second
  // for its folder, the third for being empty. With no records all three succeed.
  for (const std::string dest : {"relative.txt", "/no/such/folder/x.zip", ""}) {
    auto summary = run({}, dest);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->records, 0u);
    EXPECT_EQ(summary->files, 0u);
    EXPECT_EQ(summary->missing_files, 0u);
  }
  // Success here means that no archive is made at all, not that an empty one is.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// Runs one good record against each destination, so the outcome depends on the path alone. The
// name has to be absolute and end in .zip in any letter case, with something before the extension.
TEST_F(ArchiveTest, DestinationChecks) {
  const auto a = file("a.png", "image a");
  // Stands as a parent in one of the cases, where a path that goes through a regular file gives
  // "Not a directory".
  write_file(dir_.path() / "plain.txt", "x");
  const std::string refused = "ZIP export requires an absolute .zip destination";
  // The close pairs mark the limits of the rule. The name \".zip\" is refused because nothing
  // precedes the extension, while \"..zip\" passes with a single dot as its stem. A last component
  // of \"..\" is refused even after x.zip.
  struct Case {
    std::string dest;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", refused},
      {"relative.zip", refused},
      {"./x.zip", refused},
      {at("x.zip.bak"), refused},
      {at(".zip"), refused},
      {at("noext"), refused},
      {at("x.zi"), refused},
      {at("x.zipp"), refused},
      {"/", refused},
      {at(".."), refused},
      {at("x.zip/.."), refused},
      {at("missing/x.zip"), "No such file or directory (os error 2)"},
      {at("plain.txt/x.zip"), "Not a directory (os error 20)"},
      {at("UPPER.ZIP"), ""},
      {at("Mixed.Zip"), ""},
      {at("two.dots.zip"), ""},
      {at("..zip"), ""},
      {at("sub/../dotted.zip"), ""},
  };
  // Has to exist before the loop, since sub/../dotted.zip can be resolved only through a real
  // folder.
  fs::create_directory(dir_.path() / "sub");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    auto summary = run({image_record("i1", a)}, c.dest);
    if (c.error.empty()) {
      ASSERT_TRUE(summary) << summary.error();
      // Opening the archive under the path as it was given shows that a dotted or upper-case form
      // reached the expected place.
      EXPECT_TRUE(read_zip(c.dest).opened);
    } else {
      ASSERT_FALSE(summary);
      EXPECT_EQ(summary.error(), c.error);
    }
  }
  EXPECT_TRUE(leftovers(dir_.path()).empty());
  // A missing parent folder is reported as an error and is not created on the way.
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

// The destination may not be one of the exported files, whatever form of its path reaches it.
TEST_F(ArchiveTest, RefusesToOverwriteASource) {
  // Serves as the backup of the second record below, so the check has to cover backups as well as
  // main files.
  const auto old_zip = file("old.zip", "an exported zip file");
  fs::create_directory(dir_.path() / "sub");
  fs::create_symlink(old_zip, dir_.path() / "link.zip");
  // Four spellings of one file: the direct path, a symbolic link, a detour through a subfolder and
  // a dot component. Comparing the text of the paths would catch only the first.
  for (const std::string dest : {old_zip, at("link.zip"), at("sub/../old.zip"), at("./old.zip")}) {
    SCOPED_TRACE(dest);
    auto summary = run({image_record("i1", file("a.png", "a")), path_record("p1", at("gone.txt"), old_zip)}, dest);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error(), "history_export_source_destination");
  }
  // Reached through a link on the source side as well.
  fs::create_symlink(old_zip, dir_.path() / "source-link.zip");
  // Now the record holds the link and the destination is the real file, so source paths need
  // resolving too.
  auto summary = run({path_record("p1", at("source-link.zip"))}, old_zip);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), "history_export_source_destination");

  EXPECT_EQ(read_file(old_zip), "an exported zip file");
  // A refused export must not have replaced the link itself with a regular file.
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "link.zip"));
  EXPECT_TRUE(leftovers(dir_.path()).empty());
}

TEST_F(ArchiveTest, ExistingDestinationIsReplacedOnlyBySuccess) {
  const auto a = file("a.png", "image a");
  const auto dest = file("export.zip", "old archive");

  // The task ends abnormally in the middle of the copy.
  set_export_copy_hook([](const std::string&) { throw std::runtime_error("stopped"); });
  // The exception passes out of the export to its caller. The old archive survives because new
  // content goes to a temporary file first, and that file is removed on the way out.
  EXPECT_THROW((void)run({image_record("i1", a)}, dest), std::runtime_error);
  // Without this the later exports in this test would throw as well.
  set_export_copy_hook({});
  EXPECT_EQ(read_file(dest), "old archive");
  EXPECT_TRUE(leftovers(dir_.path()).empty());

  // A folder holding a file stands at the destination: refused as a folder, nothing written.
  fs::create_directories(dir_.path() / "folder.zip");
  // A file inside makes any damage visible: the folder must be refused with its content kept.
  write_file(dir_.path() / "folder.zip" / "keep", "kept");
  auto failed = run({image_record("i1", a)}, at("folder.zip"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "export_target_folder");
  EXPECT_EQ(read_file(dir_.path() / "folder.zip" / "keep"), "kept");
  EXPECT_TRUE(leftovers(dir_.path()).empty());

  // The same destination that kept its old content after the failure is now replaced, which shows
  // that an existing file is not an obstacle in itself.
  auto summary = run({image_record("i1", a)}, dest);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(read_zip(dest).find("files/000001_a.png")->content, "image a");
}

// A target that is no regular file is refused before any copy and stays as it was, with the code
// that says what it is.
TEST_F(ArchiveTest, ATargetThatIsNoRegularFileIsRefusedAndStaysAsItWas) {
  const auto a = file("a.png", "image a");
  const auto targets = testing::make_non_regular_targets(dir_.path(), ".zip");
  // Counts hook calls across all targets. Staying at zero proves that each refusal came before any
  // source was copied.
  int copies = 0;
  set_export_copy_hook([&](const std::string&) { ++copies; });
  for (const auto& target : targets) {
    if (target.path.parent_path() != dir_.path()) continue;  // a device has no .zip name
    SCOPED_TRACE(target.kind);
    auto r = run({image_record("i1", a)}, target.path.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), target.code);
    // Compares the target with its state when it was made, so a refusal that still changed or
    // replaced it would fail here.
    testing::expect_non_regular_target_unchanged(target);
    EXPECT_TRUE(leftovers(dir_.path()).empty());
  }
  EXPECT_EQ(copies, 0);
}

using testing::ended_process_id;

// An export killed mid-copy leaves its temporary file, named with its process id; the next export
// into that folder removes it. Only our exact naming with a writer that is gone is removed: the
// temporaries of running exports (this process's), other names, folders, links and other folders
// stay.
TEST_F(ArchiveTest, NextExportRemovesTheTemporariesOfEndedExportsFromItsFolder) {
  const auto a = file("a.png", "image a");
  const fs::path out = dir_.path() / "out";
  fs::create_directories(out / "sub");

  // The child stops inside the copy hook. Since _exit runs no destructors, the temporary file
  // stays behind just as it would after a kill.
  const pid_t killed = ::fork();
  if (killed == 0) {
    // Exit code 0 means that the hook was reached. If the export returned without calling it, the
    // child would exit with 1 and the check below would fail.
    set_export_copy_hook([](const std::string&) { ::_exit(0); });
    (void)run({image_record("i1", a)}, (out / "killed.zip").string());
    ::_exit(1);
  }
  int status = 0;
  // Waiting also reaps the child. Until then its process id would still be in use, and the writer
  // would not count as gone.
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto left = leftovers(out);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front().rfind(".tovaline-export-" + std::to_string(killed) + "-", 0), 0u) << left.front();
  // The template is 28 characters long without the id. With the id 4242 the whole name would have
  // 32, which leaves exactly six characters for the random part.
  EXPECT_EQ(left.front().size(), std::string(".tovaline-export--XXXXXX.tmp").size() + std::to_string(killed).size());

  const std::string dead = std::to_string(ended_process_id());
  const std::string self = std::to_string(::getpid());
  // Directories and links carry a perfectly matching name below, so only their type protects them.
  enum Kind { File, Dir, Link };
  struct Case {
    fs::path path;
    Kind kind;
    bool remains;
  };
  // Each case that stays differs from a removable name in one respect: the writer is alive or
  // cannot be asked, the random part has five or seven characters or an underscore, the id has a
  // leading zero, the dot in front is absent, something follows .tmp, or the entry lies in another
  // folder.
  const Case cases[] = {
      {out / (".tovaline-export-" + dead + "-AbC123.tmp"), File, false},
      {out / (".tovaline-export-" + dead + "-zzzzzz.tmp"), File, false},
      {out / (".tovaline-export-" + self + "-AbC123.tmp"), File, true},
      {out / ".tovaline-export-1-AbC123.tmp", File, true},  // a process we may not signal
      {out / ".tovaline-export-AbC123.tmp", File, true},     // no writer to ask about
      {out / (".tovaline-export-" + dead + "-AbC12.tmp"), File, true},
      {out / (".tovaline-export-" + dead + "-AbC1234.tmp"), File, true},
      {out / (".tovaline-export-" + dead + "-AbC_23.tmp"), File, true},
      {out / (".tovaline-export-0" + dead + "-AbC123.tmp"), File, true},
      {out / (".tovaline-export-" + dead + "-AbC123.tmp.bak"), File, true},
      {out / ("tovaline-export-" + dead + "-AbC123.tmp"), File, true},
      {out / (".tovaline-export-" + dead + "-DirDir.tmp"), Dir, true},
      {out / (".tovaline-export-" + dead + "-LnkLnk.tmp"), Link, true},
      {out / "sub" / (".tovaline-export-" + dead + "-AbC123.tmp"), File, true},
      {dir_.path() / (".tovaline-export-" + dead + "-AbC123.tmp"), File, true},
  };
  // Planted after the child has ended and before the next export, so that a single export meets
  // all the cases at once.
  for (const auto& c : cases) {
    if (c.kind == File) write_file(c.path, "partial");
    if (c.kind == Dir) fs::create_directories(c.path);
    if (c.kind == Link) fs::create_symlink(a, c.path);
  }

  // No separate clean-up call is made: the export into this folder does the removal itself, and
  // still has to succeed.
  auto summary = run({image_record("i1", a)}, (out / "export.zip").string());
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(read_zip((out / "export.zip").string()).find("files/000001_a.png")->content, "image a");
  EXPECT_FALSE(fs::exists(out / left.front()));
  // symlink_status looks at the link itself. Following it would report on a.png instead and hide
  // the removal of the link.
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.remains) << c.path;
  // The planted link points at this file, so its content shows that nothing was deleted or written
  // through the link.
  EXPECT_EQ(read_file(a), "image a");
}

// The ledger's records, by file name.
std::vector<std::string> ledger_names(const fs::path& ledger) {
  // A ledger that was never created reads as empty. The names are sorted because directory order
  // is unspecified.
  std::vector<std::string> out;
  if (!fs::exists(ledger)) return out;
  for (const auto& e : fs::directory_iterator(ledger)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The file name and the id inside the record are given separately, so a test can make them
// disagree.
void write_record(const fs::path& ledger, const std::string& name, long pid, const fs::path& folder,
                  const std::string& temporary) {
  fs::create_directories(ledger);
  // The sweep ignores a ledger that others may enter. Without owner-only permissions the planted
  // records would never be read and the test would prove nothing.
  fs::permissions(ledger, fs::perms::owner_all);
  write_file(ledger / name, json::encode_text(ExportLedgerRecord{pid, folder.string(), temporary}));
}

// An export killed mid-copy leaves its temporary archive, and its ledger record naming it, which
// was written before the file was made. The start-up sweep removes exactly the files the records
// of ended writers name (when they still are such temporaries of that writer, in that folder) and
// those records; everything else stays.
TEST_F(ArchiveTest, StartUpRemovesWhatTheLedgerNamesForEndedWriters) {
  const auto a = file("a.png", "image a");
  // Records hold the folder in canonical form. If the scratch path went through a link, comparing
  // it with an unresolved path would fail.
  const fs::path out = fs::canonical(dir_.path()) / "out";
  const fs::path ledger = dir_.path() / "state" / "export-ledger";
  fs::create_directories(out);

  const pid_t killed = ::fork();
  if (killed == 0) {
    // Stops the child as in the test above, but this export was given a ledger, so a record is
    // left as well as a temporary file.
    set_export_copy_hook([](const std::string&) { ::_exit(0); });
    (void)write_export_snapshot_archive(snapshot_of({image_record("i1", a)}), (out / "killed.zip").string(), "en_US",
                                        ledger);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto left = leftovers(out);
  ASSERT_EQ(left.size(), 1u);
  const auto records = ledger_names(ledger);
  ASSERT_EQ(records.size(), 1u);
  // The record's file name begins with the writer's process id, so its owner can be told even when
  // its content cannot be read.
  EXPECT_EQ(records.front().rfind(std::to_string(killed) + "-", 0), 0u) << records.front();
  auto recorded = json::decode_text<ExportLedgerRecord>(read_file(ledger / records.front()));
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(recorded->pid, killed);
  EXPECT_EQ(recorded->folder, out.string());
  EXPECT_EQ(recorded->temporary, left.front());

  // Two ended writers are needed to show that being ended is not enough: the temporary file must
  // also belong to the writer that the record names.
  const long dead = ended_process_id();
  const long other_dead = ended_process_id();
  const long self = ::getpid();
  // Each part passed in has six letters or digits, so every name built here has the exact form of
  // a real temporary file.
  auto temp_of = [](long pid, const std::string& part) {
    return ".tovaline-export-" + std::to_string(pid) + "-" + part + ".tmp";
  };
  // Files in the destination folder, and whether the sweep leaves them.
  const struct {
    std::string name;
    bool remains;
  } files[] = {
      {temp_of(dead, "Named1"), false},       // named by a record of its ended writer
      {temp_of(dead, "NotNmd"), true},        // the same writer's, but no record names it
      {"precious.txt", true},                 // named, but no temporary of ours
      {temp_of(other_dead, "Other1"), true},  // named by a record of another writer
      {temp_of(self, "Alive1"), true},        // its writer still runs
      {temp_of(dead, "Rel001"), true},        // named with a folder that is not canonical
  };
  // These files exist before the sweep, so one that is absent afterwards was removed by it.
  for (const auto& f : files) write_file(out / f.name, "partial");
  // A folder and a link with fitting names, each named by a record below. A record is not enough
  // to have anything but a regular file removed.
  fs::create_directories(out / temp_of(dead, "Dir001"));
  fs::create_symlink(a, out / temp_of(dead, "Lnk001"));

  write_record(ledger, std::to_string(dead) + "-1.json", dead, out, temp_of(dead, "Named1"));
  // A record that names an ordinary file must not turn the sweep into a way to delete it.
  write_record(ledger, std::to_string(dead) + "-2.json", dead, out, "precious.txt");
  // The record's writer has ended and the file exists, but the id in the temporary file's name is
  // that of another process, so the file stays.
  write_record(ledger, std::to_string(dead) + "-3.json", dead, out, temp_of(other_dead, "Other1"));
  write_record(ledger, std::to_string(self) + "-1.json", self, out, temp_of(self, "Alive1"));
  // Appending a dot and an empty part gives a path ending in \"/./\". It leads to the same folder
  // but is not its canonical form, so the file it names is left alone.
  write_record(ledger, std::to_string(dead) + "-4.json", dead, out / "." / "", temp_of(dead, "Rel001"));
  write_record(ledger, std::to_string(dead) + "-5.json", dead, out, temp_of(dead, "Dir001"));
  write_record(ledger, std::to_string(dead) + "-6.json", dead, out, temp_of(dead, "Lnk001"));
  // Here the content matches the temporary file, but the record's own name carries another
  // writer's id. The two ids have to agree before anything is removed.
  write_record(ledger, std::to_string(dead) + "-7.json", other_dead, out, temp_of(other_dead, "Other1"));
  // Cannot be parsed and so names no file. The record itself still goes, because its name shows
  // that its writer has ended.
  write_file(ledger / (std::to_string(dead) + "-8.json"), "{not json");
  // Looks like a record whose own writing was cut short, under a temporary name. It is cleared
  // away with the other records of ended writers.
  write_file(ledger / ("." + std::to_string(dead) + "-9.json." + std::to_string(dead) + ".0.tmp"), "{\"pid\"");
  write_file(ledger / "notes.txt", "mine");

  auto removed = remove_exports_interrupted_by_ended_writers(ledger);
  std::sort(removed.begin(), removed.end());
  // The sweep returns the paths it removed: the archive left by the killed child and the one
  // planted file that fits its record in every respect. Both lists are sorted because the order is
  // not part of the check.
  std::vector<fs::path> expected{out / left.front(), out / temp_of(dead, "Named1")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_FALSE(fs::exists(out / left.front()));
  for (const auto& f : files) EXPECT_EQ(fs::exists(out / f.name), f.remains) << f.name;
  EXPECT_TRUE(fs::is_directory(out / temp_of(dead, "Dir001")));
  EXPECT_TRUE(fs::is_symlink(out / temp_of(dead, "Lnk001")));
  EXPECT_EQ(read_file(a), "image a");
  // Records of ended writers go even when they led to no removal. The running process's record
  // stays, and so does notes.txt, which is not named like a record.
  EXPECT_EQ(ledger_names(ledger), (std::vector<std::string>{std::to_string(self) + "-1.json", "notes.txt"}));

  // A ledger folder others may enter is not looked into.
  write_record(ledger, std::to_string(dead) + "-1.json", dead, out, temp_of(dead, "NotNmd"));
  // Has to follow write_record, which sets the folder back to owner-only access each time.
  fs::permissions(ledger, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_TRUE(remove_exports_interrupted_by_ended_writers(ledger).empty());
  EXPECT_TRUE(fs::exists(out / temp_of(dead, "NotNmd")));
}

// While an export runs its record names its temporary archive, which exists; when it ends, put in
// place or failed, neither the record nor the temporary file is left.
TEST_F(ArchiveTest, TheLedgerRecordLastsAsLongAsTheExport) {
  const auto a = file("a.png", "image a");
  const fs::path out = fs::canonical(dir_.path());
  const fs::path ledger = dir_.path() / "state" / "export-ledger";
  std::vector<std::string> seen;
  // Runs in the middle of the copy, the moment when the record and the temporary archive must both
  // exist.
  set_export_copy_hook([&](const std::string&) {
    for (const auto& name : ledger_names(ledger)) {
      auto record = json::decode_text<ExportLedgerRecord>(read_file(ledger / name));
      // A failing assertion here leaves only the hook. The size check on seen after the export
      // catches a hook that stopped early or found no record.
      ASSERT_TRUE(record) << record.error();
      EXPECT_EQ(record->pid, ::getpid());
      EXPECT_EQ(record->folder, out.string());
      EXPECT_TRUE(fs::is_regular_file(out / record->temporary)) << record->temporary;
      seen.push_back(record->temporary);
    }
  });
  auto put = write_export_snapshot_archive(snapshot_of({image_record("i1", a)}), at("done.zip"), "en_US", ledger);
  ASSERT_TRUE(put) << put.error();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.front().rfind(".tovaline-export-" + std::to_string(::getpid()) + "-", 0), 0u);
  EXPECT_TRUE(ledger_names(ledger).empty());
  EXPECT_TRUE(leftovers(out).empty());
  struct stat st {};
  ASSERT_EQ(::stat(ledger.c_str(), &st), 0);
  // The export created the ledger folder itself, with access for the owner alone. The sweep
  // requires this before it reads a ledger.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder put where the destination was while the files were copied: the export fails after
  // the temporary archive was made.
  seen.clear();
  set_export_copy_hook([&](const std::string&) {
    seen.push_back("copied");
    // The destination was free when the export began, so the checks made before copying have
    // passed. The failure comes when the finished archive is to be put in place.
    fs::create_directory(at("taken.zip"));
  });
  auto failed = write_export_snapshot_archive(snapshot_of({image_record("i1", a)}), at("taken.zip"), "en_US", ledger);
  ASSERT_FALSE(failed);
  // Shows that the copy really took place, so this covers the late failure and not an early
  // refusal.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(ledger_names(ledger).empty());
  EXPECT_TRUE(leftovers(out).empty());
}

TEST_F(ArchiveTest, StatusesOfFilesThatCannotBeCopied) {
  const auto dir = at("folder");
  fs::create_directory(dir);
  // Opening a FIFO for reading normally blocks until a writer appears. No writer exists here, so
  // an export that opened it that way would hang.
  const auto fifo = at("pipe.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto sock = at("s.sock");
  const int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the terminating zero byte copied by strcpy needs room too.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  // Binding is what creates the socket's entry in the folder. No listener is needed for the file
  // to exist.
  ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto plain = file("plain.txt", "plain");
  // A path that goes through a regular file fails with a different error from a missing name, and
  // is reported as unreadable and not as missing.
  const auto under_file = plain + "/inside.txt";
  const auto good = file("good.txt", "good");

  auto summary = run({image_record("i1", std::nullopt), image_record("i2", at("gone.png")), path_record("p3", dir),
                      path_record("p4", fifo), path_record("p5", sock), path_record("p6", under_file),
                      path_record("p7", good)},
                     at("out.zip"));
  ::close(sfd);
  ASSERT_TRUE(summary) << summary.error();
  const auto zip = read_zip(at("out.zip"));
  EXPECT_EQ(file_rows(zip),
            (std::vector<FileRow>{{1, "originalImage", std::nullopt, std::nullopt, "missing"},
                                  {2, "originalImage", at("gone.png"), std::nullopt, "missing"},
                                  {3, "sourceFile", dir, std::nullopt, "notAFile"},
                                  {4, "sourceFile", fifo, std::nullopt, "notAFile"},
                                  {5, "sourceFile", sock, std::nullopt, "notAFile"},
                                  {6, "sourceFile", under_file, std::nullopt, "unreadable"},
                                  {7, "sourceFile", good, "files/000001_good.txt", "included"}}));
  EXPECT_EQ(summary->files, 1u);
  // Each of the seven records has one reference and only good.txt can be copied. It still gets
  // number 1, since the six failures before it use none.
  EXPECT_EQ(summary->missing_files, 6u);
  EXPECT_NE(zip.find("missing-files.txt")->content.find("#1 / Original image: File not found\n\n\n"), std::string::npos);
}

// A file the exporting user may not read. Under root the permission check is made real by
// running the export with an unprivileged file-system user id (which drops the override).
TEST_F(ArchiveTest, FileWithoutReadPermissionIsUnreadable) {
  const fs::path open_dir = dir_.path() / "shared";
  fs::create_directory(open_dir);
  // The unprivileged id has to create the temporary file and the archive in this folder.
  fs::permissions(open_dir, fs::perms::all);
  // Others get the execute bit only, which lets them pass through to the shared folder without
  // listing this one.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const auto locked = (open_dir / "locked.txt").string();
  write_file(locked, "secret");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // Root may read a file whatever its mode, so mode 0 alone would not make the file unreadable
  // when the tests run as root.
  const bool as_root = ::geteuid() == 0;
  if (as_root) ::setfsuid(65534);
  auto summary = run({path_record("p1", locked)}, (open_dir / "out.zip").string());
  // The id is put back before the first assertion on the result. A failing ASSERT returns at once
  // and would leave later tests with the unprivileged id.
  if (as_root) {
    ::setfsuid(0);
    // setfsuid returns the previous id and reports no error. An invalid id of -1 changes nothing,
    // so this call only reads the current value.
    ASSERT_EQ(::setfsuid(-1), 0) << "file-system user id restored";
  }
  ASSERT_TRUE(summary) << summary.error();
  const auto zip = read_zip(open_dir / "out.zip");
  ASSERT_EQ(file_rows(zip).size(), 1u);
  EXPECT_EQ(file_rows(zip)[0].status, "unreadable");
  EXPECT_EQ(zip.find("missing-files.txt")->content, "#1 / Referenced file: Cannot read file\n" + locked + "\n\n");
}

// A file that changes while it is copied never reaches the archive and takes no number.
TEST_F(ArchiveTest, FileChangedDuringCopyIsLeftOutWithoutUsingANumber) {
  // The three changes show up in different ways: more bytes, fewer bytes, and the same number of
  // bytes with only the modification time to tell.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"grows", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"shrinks", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 3), 0); }},
      {"same size, new time",
       [](const std::string& p) {
         std::ofstream(p, std::ios::trunc) << std::string(200000, 'z');
         // Leaves the access time alone and sets a fixed old modification time. Relying on the
         // clock could give the rewritten file the same stamp on a coarse file system.
         const timespec times[2] = {{0, UTIME_OMIT}, {1234567, 891}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written again in every round, because the round before has changed it.
    const auto changing = file("changing.bin", std::string(200000, 'y'));  // more than one chunk
    const auto stable = file("stable.txt", "stable");
    set_export_copy_hook([&](const std::string& p) {
      // The hook is called for each source, so the path is compared to leave stable.txt untouched.
      if (p == changing) c.change(p);
    });
    const auto dest = at("out.zip");
    auto summary = run({path_record("p1", changing), path_record("p2", stable)}, dest);
    // Cleared before the next round rewrites the file. The hook refers to variables of this round
    // that are about to go out of scope.
    set_export_copy_hook({});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->files, 1u);
    EXPECT_EQ(summary->missing_files, 1u);
    const auto zip = read_zip(dest);
    // The changed file came first, yet number 1 belongs to stable.txt. The bytes already copied
    // from the first file must not remain as an entry.
    EXPECT_EQ(zip.names(), (std::vector<std::string>{"files/000001_stable.txt", "records.json", "README.txt",
                                                     "history.md", "missing-files.txt"}));
    EXPECT_EQ(file_rows(zip),
              (std::vector<FileRow>{{1, "sourceFile", changing, std::nullopt, "changedDuringExport"},
                                    {2, "sourceFile", stable, "files/000001_stable.txt", "included"}}));
    EXPECT_NE(zip.find("missing-files.txt")->content.find("File changed during export; export again"),
              std::string::npos);
  }
}

TEST_F(ArchiveTest, OneCopyPerFileWhateverFormOfItsPath) {
  fs::create_directory(dir_.path() / "sub");
  const auto a = file("a.png", "image a");
  fs::create_symlink(a, dir_.path() / "alias.png");
  // The first three records reach one file by its own path, through a link and by a detour. The
  // last two name the same missing file.
  auto summary = run({image_record("i1", a), image_record("i2", at("alias.png")), image_record("i3", at("sub/../a.png")),
                      path_record("p4", at("gone.txt")), path_record("p5", at("gone.txt"))},
                     at("out.zip"));
  ASSERT_TRUE(summary) << summary.error();
  // The summary counts distinct files while the rows below list each reference: five rows, but one
  // copied and one missing file.
  EXPECT_EQ(summary->files, 1u);
  EXPECT_EQ(summary->missing_files, 1u);
  const auto zip = read_zip(at("out.zip"));
  EXPECT_EQ(file_rows(zip), (std::vector<FileRow>{{1, "originalImage", a, "files/000001_a.png", "included"},
                                                  {2, "originalImage", at("alias.png"), "files/000001_a.png", "included"},
                                                  {3, "originalImage", at("sub/../a.png"), "files/000001_a.png", "included"},
                                                  {4, "sourceFile", at("gone.txt"), std::nullopt, "missing"},
                                                  {5, "sourceFile", at("gone.txt"), std::nullopt, "missing"}}));
  EXPECT_EQ(zip.entries.size(), 5u) << "one file and four documents";
  const std::string& md = zip.find("history.md")->content;
  EXPECT_NE(md.find("## #1 "), std::string::npos);
  std::size_t links = 0;
  // Each of the three records must link to the shared copy in history.md, although the copy is
  // stored once.
  for (std::size_t p = md.find("(files/000001_a.png)"); p != std::string::npos; p = md.find("(files/000001_a.png)", p + 1))
    ++links;
  EXPECT_EQ(links, 3u);
}

TEST_F(ArchiveTest, ArchiveNamesOfCopiedFiles) {
  // A stem is limited to 90 characters. The cut leaves 88 letters and two spaces, and the spaces
  // are then stripped, so 88 characters remain.
  const std::string long_stem = std::string(88, 'x') + "  " + std::string(30, 'y');  // 120 characters
  // The stem and the extension are limited separately, the extension to 20 characters. A stem with
  // nothing usable left becomes \"file\", as for \"...\" and for a name of invalid UTF-8 bytes,
  // while a valid extension is kept.
  struct Case {
    std::string file_name;
    std::string archived;  // after the "files/NNNNNN_" prefix
  } cases[] = {
      {"a:b?.png", "a_b_.png"},
      {"...", "file"},
      {long_stem + ".png", std::string(88, 'x') + ".png"},
      {"x." + std::string(25, 'e'), "x." + std::string(20, 'e')},
      {".profile", "profile"},
      {"\xe5\x90\x8d\xe5\xad\x97 #1.PNG", "\xe5\x90\x8d\xe5\xad\x97 #1.PNG"},
      {"tab\there.txt", "tab_here.txt"},
      {"\xff\xfe.png", "file.png"},
      {"noext", "noext"},
      {" spaced .txt ", "spaced.txt"},
      {"quote\"pipe|star*.t<x>t", "quote_pipe_star_.t_x_t"},
      {"c1\xc2\x85name.txt", "c1_name.txt"},
      {"archive.tar.gz", "archive.tar.gz"},
  };
  fs::create_directory(dir_.path() / "names");
  std::vector<ExportRecord> records;
  for (const auto& c : cases) {
    // The content is the file's own name, so the comparison below shows which source an entry came
    // from even when its archive name was changed.
    write_file(dir_.path() / "names" / c.file_name, c.file_name);
    records.push_back(path_record(c.file_name, (dir_.path() / "names" / c.file_name).string()));
  }
  auto summary = run(std::move(records), at("out.zip"));
  ASSERT_TRUE(summary) << summary.error();
  const auto zip = read_zip(at("out.zip"));
  // Guards the indexing in the loop below, which would otherwise run past the end if an entry were
  // missing.
  ASSERT_GE(zip.entries.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    char prefix[32];
    // Entries follow the order of the records, so index 0 must be \"files/000001_\". Sanitizing a
    // name must not cost a file its number.
    std::snprintf(prefix, sizeof prefix, "files/%06zu_", i + 1);
    EXPECT_EQ(zip.entries[i].name, prefix + cases[i].archived) << cases[i].file_name;
    EXPECT_EQ(zip.entries[i].content, cases[i].file_name);
  }
}

// A file past 4,294,967,294 bytes (sparse, so cheap on disk) is stored with ZIP64 and reads back
// whole with its CRC.
TEST_F(ArchiveTest, LargeFileIsWrittenWithZip64) {
  const auto big = at("big.bin");
  {
    UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    // This is 2^32 - 1, the value that a 32-bit size field uses to say that the real size is in
    // the ZIP64 block. It is therefore the smallest size that cannot be stored directly.
    ASSERT_EQ(::ftruncate(fd.get(), 4294967295LL), 0);
    // Real bytes at the very end make a copy that stops early or loses the tail show up in the
    // checksum.
    ASSERT_EQ(::pwrite(fd.get(), "end", 3, 4294967295LL - 3), 3);
  }
  auto summary = run({path_record("p1", big), path_record("p2", file("small.txt", "small"))}, at("out.zip"));
  ASSERT_TRUE(summary) << summary.error();
  const auto zip = read_zip(at("out.zip"), 16);
  ASSERT_EQ(zip.names(), (std::vector<std::string>{"files/000001_big.bin", "files/000002_small.txt", "records.json",
                                                   "README.txt", "history.md"}));
  const auto& e = zip.entries[0];
  EXPECT_EQ(e.uncompressed_size, 4294967295ULL);
  EXPECT_EQ(e.bytes_read, 4294967295ULL);
  EXPECT_TRUE(e.crc_ok);
  // The entry after the large one is found and read correctly, so the offsets past the 32-bit
  // range are right too.
  EXPECT_EQ(zip.entries[1].content, "small");
  EXPECT_TRUE(zip.entries[1].crc_ok);

  // The first local header: 32-bit sizes saturated and the ZIP64 extra block (id 1) holding both.
  const std::string head = read_file(at("out.zip")).substr(0, 30 + 20 + 64);
  // ZIP fields are little-endian. The cast to an unsigned byte stops a byte of 0x80 or above from
  // being sign-extended into the upper bits.
  auto u16 = [&](std::size_t at) { return unsigned(std::uint8_t(head[at])) | unsigned(std::uint8_t(head[at + 1])) << 8; };
  auto u32 = [&](std::size_t at) { return u16(at) | (std::uint64_t(u16(at + 2)) << 16); };
  // The signature of a local file header, which shows that the offsets below are counted from the
  // right place.
  ASSERT_EQ(u32(0), 0x04034b50u);
  EXPECT_EQ(u16(4), 45u) << "version needed for ZIP64";
  EXPECT_EQ(u32(18), 0xFFFFFFFFu);
  EXPECT_EQ(u32(22), 0xFFFFFFFFu);
  // The extra field follows the name, whose length is at offset 26. \"files/000001_big.bin\" has
  // 20 characters, so the block starts at 50.
  const std::size_t extra = 30 + u16(26);
  // Two bytes of id, two of length and two 8-byte sizes make 20.
  ASSERT_GE(u16(28), 20u);
  EXPECT_EQ(u16(extra), 1u);
  // The uncompressed size is the first 8-byte value after the id and length. It is put together
  // from its low and high 32-bit halves.
  EXPECT_EQ(u32(extra + 4) | u32(extra + 8) << 32, 4294967295ULL);
}

// A sparse file's holes reach the archive as the zeros they read as, wherever they lie: before,
// between and after stretches of data, across copy chunks, a file that is all hole or none.
TEST_F(ArchiveTest, SparseFilesAreCopiedWithTheirHolesAsZeros) {
  // A stretch of real data. Whatever no piece covers stays a hole.
  struct Piece {
    off_t at;
    std::string bytes;
  };
  // Offsets are chosen around multiples of 65536. The 70000 bytes from 131072 run past 196608,
  // \"bc\" has one byte on each side of that mark, and \"e\" is the last byte of its file.
  struct Case {
    const char* what;
    off_t size;
    std::vector<Piece> pieces;
  } cases[] = {
      {"a hole, data, a hole to the end", 300000, {{200000, "abc"}}},
      {"data, then a hole to the end", 500000, {{0, "start"}}},
      {"all hole", 262144, {}},
      {"data over a chunk's end between holes", 400000, {{131072, std::string(70000, 'x')}}},
      {"stretches at the start, across chunks and at the last byte",
       1048576,
       {{0, "a"}, {65536 * 3 - 1, "bc"}, {600000, std::string(9000, 'd')}, {1048575, "e"}}},
      {"no hole", 200000, {{0, std::string(200000, 'y')}}},
      {"empty", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = at("sparse.bin");
    // Begins as zeros for the full size, which is how holes read. The pieces are then laid over it
    // just as they are written to the file.
    std::string expected(static_cast<std::size_t>(c.size), '\0');
    {
      // Truncating on open drops the data of the round before, which would otherwise fill places
      // meant to be holes.
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_GE(fd.get(), 0);
      // Sets the size before any data is written, so a hole at the end is part of the file.
      ASSERT_EQ(::ftruncate(fd.get(), c.size), 0);
      for (const auto& p : c.pieces) {
        ASSERT_EQ(::pwrite(fd.get(), p.bytes.data(), p.bytes.size(), p.at), static_cast<ssize_t>(p.bytes.size()));
        expected.replace(static_cast<std::size_t>(p.at), p.bytes.size(), p.bytes);
      }
    }
    auto summary = run({path_record("p1", path)}, at("out.zip"));
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->files, 1u);
    const auto zip = read_zip(at("out.zip"));
    const auto* entry = zip.find("files/000001_sparse.bin");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->uncompressed_size, static_cast<std::uint64_t>(c.size));
    EXPECT_TRUE(entry->crc_ok);
    // Compared inside EXPECT_TRUE so that a failure does not print up to a megabyte of bytes.
    EXPECT_TRUE(entry->content == expected) << "bytes differ";
  }
}

TEST(SanitizeArchiveNamePart, Cases) {
  struct Case {
    std::string text;
    // Counted in characters and not in bytes: with a limit of 2, three two-byte letters are cut to
    // two of them, which is four bytes. A character is never split.
    std::size_t limit;
    // Forbidden and control characters each become one underscore, including the two-byte controls
    // U+0080 and U+009F. The no-break space U+00A0, just past that range, is kept. The result may
    // be empty, so a caller needs its own fallback name.
    std::string out;
  } cases[] = {
      {"plain", 90, "plain"},
      {"a<b>c:d\"e/f\\g|h?i*j", 90, "a_b_c_d_e_f_g_h_i_j"},
      {std::string("nul\0x", 5), 90, "nul_x"},
      {"del\x7f", 90, "del_"},
      {"c1\xc2\x80\xc2\x9f", 90, "c1__"},
      {"nbsp\xc2\xa0", 90, "nbsp\xc2\xa0"},
      {" . x . ", 90, "x"},
      {"ab. c", 3, "ab"},  // cut to "ab." first, then stripped
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
      {"\xf0\x9f\x98\x80z", 1, "\xf0\x9f\x98\x80"},
      {"...", 90, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_archive_name_part(c.text, c.limit), c.out) << c.text;
}

TEST(FileUnchangedDuringCopy, Cases) {
  // A size of 100 and a modification time made of two numbers. Each stamp below differs from it in
  // one field only, so every refusal has a single cause.
  const ExportFileStamp base{100, std::make_pair(std::int64_t{5}, std::int64_t{7})};
  ExportFileStamp no_time{100, std::nullopt};
  ExportFileStamp other_time{100, std::make_pair(std::int64_t{5}, std::int64_t{8})};
  ExportFileStamp bigger{101, base.modified};
  // True needs three things to agree: the sizes of both stamps, the number of bytes copied, and
  // the modification times.
  EXPECT_TRUE(file_unchanged_during_copy(base, 100, base));
  // Without a first stamp there is nothing to compare, which counts as changed.
  EXPECT_FALSE(file_unchanged_during_copy(std::nullopt, 100, base));
  EXPECT_FALSE(file_unchanged_during_copy(base, 99, base));
  EXPECT_FALSE(file_unchanged_during_copy(bigger, 100, base));
  // The count matches the first stamp's 101 bytes, but the other stamp says 100. Agreement with
  // one side is not enough.
  EXPECT_FALSE(file_unchanged_during_copy(bigger, 101, base));
  EXPECT_FALSE(file_unchanged_during_copy(other_time, 100, base));
  EXPECT_FALSE(file_unchanged_during_copy(no_time, 100, base));
  EXPECT_FALSE(file_unchanged_during_copy(base, 100, no_time));
  // When neither stamp has a time, size and byte count decide. A time on one side only, as in the
  // two checks above, counts as a change.
  EXPECT_TRUE(file_unchanged_during_copy(no_time, 100, no_time));
}

TEST(ExportEntryFiles, RolesInOrder) {
  // Reduces each entry to its role and path, so that order and content are compared together.
  auto roles = [](const ExportRecord& r) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const auto& f : export_entry_files(r)) out.emplace_back(f.role, f.path);
    return out;
  };
  using V = std::vector<std::pair<std::string, std::optional<std::string>>>;
  ExportRecord img;
  img.kind = RecordKind::Ocr;
  // The main file is listed even without a path, which is how a record with no image ends up among
  // the missing files. An edited image is listed only when there is something to say about it.
  EXPECT_EQ(roles(img), (V{{"originalImage", std::nullopt}}));
  img.image_path = "/i.png";
  img.edited_image_path = "/e.png";
  EXPECT_EQ(roles(img), (V{{"originalImage", "/i.png"}, {"editedImage", "/e.png"}}));
  ExportRecord paste;
  paste.kind = RecordKind::Paste;
  paste.file_path = "/p.txt";
  // A paste record uses its file path alone. An image path set on it must not add an entry.
  paste.image_path = "/ignored.png";
  EXPECT_EQ(roles(paste), (V{{"pastedFile", "/p.txt"}}));
  ExportRecord ref;
  ref.kind = RecordKind::PathRef;
  ref.backup_path = "/b";
  EXPECT_EQ(roles(ref), (V{{"sourceFile", std::nullopt}, {"backupFile", "/b"}}));
  // A file the store names at a refused location stays a reference without a path (listed missing).
  ref.backup_path.reset();
  ref.backup_refused = true;
  EXPECT_EQ(roles(ref), (V{{"sourceFile", std::nullopt}, {"backupFile", std::nullopt}}));
  // Cleared so that the refused flag alone has to bring out the edited image entry.
  img.edited_image_path.reset();
  img.edited_image_refused = true;
  EXPECT_EQ(roles(img), (V{{"originalImage", "/i.png"}, {"editedImage", std::nullopt}}));
}

}  // namespace
}  // namespace tova
