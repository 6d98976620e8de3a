/*
 * Checks the documents a history export puts in its zip: records.json, README.txt, history.md and,
 * when a file was left out, missing-files.txt. The tests build a snapshot and file results by
 * hand, and write_documents sends them through a real ZipWriter into a scratch folder and reads
 * the zip back, so the assertions look at the bytes that reached the archive. Two languages are
 * compared with complete expected texts. Times in history.md depend on the process time zone, so
 * the tests that print one first pin it with LocalZone. The last two tests call the time, link,
 * fence and label helpers directly.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "core/fs_util.h"
#include "core/json.h"
#include "history_export/documents.h"
#include "history_export/zip_reader.h"
#include "history_export/zip_writer.h"
#include "support/scratch.h"

namespace tova {
namespace {

using testing::read_zip;
using testing::ScratchDir;

// Runs a test in a fixed local time zone (POSIX rules, no zone database needed).
class LocalZone {
 public:
  // POSIX zone strings count hours west of Greenwich, so "CST-8" means UTC+8 and "EST5" means
  // UTC-5. tzset is called because the C library's reentrant conversions need not reread TZ by
  // themselves. TZ belongs to the whole process, so two of these objects must be nested, not used
  // side by side in threads.
  explicit LocalZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts back the earlier value, or removes TZ if there was none, then applies it, so the next
  // test does not inherit this zone.
  ~LocalZone() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty means TZ was not set at all, which differs from TZ set to an empty string.
  std::optional<std::string> saved_;
};

// One record of each kind, with values picked to reach the edges of the format: control bytes,
// backticks, characters that need encoding in a link, and empty text beside absent text. Changing
// a value here means changing kRecordsJson and both Expected texts too.
ExportSnapshot fixed_snapshot() {
  ExportSnapshot s;
  s.exported_at = 1714950500000;
  // Paste is not among these kinds although a paste record follows: the writer echoes the filter
  // and writes the records it is given, without filtering again.
  s.filter.kinds = {RecordKind::Ocr, RecordKind::PathRef};
  s.filter.scopes = {ExportScope::History, ExportScope::Favorites};
  s.counts = {1, 1, 1, 3};

  ExportRecord image;
  image.kind = RecordKind::Ocr;
  image.clipboard_collected = true;
  image.id = "img-1";
  image.timestamp = 1714950489120;
  image.favorited_at = 5;
  image.content = "line1\n```code```\t\"q\"\x01\x7f";
  image.ocr_status = "done";
  image.image_path = "/data/a b#(1)[x]%.png";
  image.annotation = json::Value(json::Object{{"k", 1}});

  ExportRecord paste;
  paste.kind = RecordKind::Paste;
  paste.id = "paste-2";
  paste.timestamp = 1714950489000;
  paste.archived_month = "2024-05";
  // Empty but present, so JSON shows "" and history.md still gets a text block with a blank line.
  // The path reference below sets no content, which gives null and no block. A byte size of 0 is
  // likewise written as 0, not null.
  paste.content = "";
  paste.paste_kind = "text";
  paste.filename = "paste-2.txt";
  paste.byte_size = 0;
  paste.file_path = "/data/p.txt";

  ExportRecord ref;
  ref.kind = RecordKind::PathRef;
  ref.id = "ref-3";
  ref.timestamp = 1714950400000;
  ref.filename = "r.bin";
  ref.byte_size = 12;
  ref.file_path = "/data/r.bin";
  ref.backup_path = "/data/b.bin";

  s.records = {image, paste, ref};
  return s;
}

// The first member is the record's position counted from 1, matching the "#1" headings. Record 3
// owns two entries, one included and one not, so a record can have a link and a failure line
// together. An entry without an archive path becomes null in JSON and a line in missing-files.txt.
std::vector<ExportFileResult> fixed_files() {
  return {{1, "originalImage", "/data/a b#(1)[x]%.png", "files/000001_a b#(1)[x]%.png", "included"},
          {2, "pastedFile", "/data/p.txt", std::nullopt, "missing"},
          {3, "sourceFile", "/data/r.bin", "files/000002_r.bin", "included"},
          {3, "backupFile", "/data/b.bin", std::nullopt, "unreadable"}};
}

const char* const kRecordsJson = R"J({
  "schemaVersion": 1,
  "exportedAt": 1714950500000,
  "filter": {
    "kinds": [
      "ocr",
      "path_ref"
    ],
    "scopes": [
      "history",
      "favorites"
    ],
    "tagIds": [],
    "startTimestamp": null,
    "endTimestamp": null
  },
  "counts": {
    "ocr": 1,
    "paste": 1,
    "pathRef": 1,
    "total": 3
  },
  "records": [
    {
      "kind": "ocr",
      "clipboardCollected": true,
      "id": "img-1",
      "timestamp": 1714950489120,
      "archivedMonth": null,
      "favoritedAt": 5,
      "content": "line1\n```code```\t\"q\"\u0001)J"
                                   "\x7f"
                                   R"J(",
      "ocrStatus": "done",
      "pasteKind": null,
      "filename": null,
      "byteSize": null,
      "imagePath": "/data/a b#(1)[x]%.png",
      "filePath": null,
      "backupPath": null,
      "editedImagePath": null,
      "annotation": {
        "k": 1
      }
    },
    {
      "kind": "paste",
      "clipboardCollected": false,
      "id": "paste-2",
      "timestamp": 1714950489000,
      "archivedMonth": "2024-05",
      "favoritedAt": null,
      "content": "",
      "ocrStatus": null,
      "pasteKind": "text",
      "filename": "paste-2.txt",
      "byteSize": 0,
      "imagePath": null,
      "filePath": "/data/p.txt",
      "backupPath": null,
      "editedImagePath": null,
      "annotation": null
    },
    {
      "kind": "path_ref",
      "clipboardCollected": false,
      "id": "ref-3",
      "timestamp": 1714950400000,
      "archivedMonth": null,
      "favoritedAt": null,
      "content": null,
      "ocrStatus": null,
      "pasteKind": null,
      "filename": "r.bin",
      "byteSize": 12,
      "imagePath": null,
      "filePath": "/data/r.bin",
      "backupPath": "/data/b.bin",
      "editedImagePath": null,
      "annotation": null
    }
  ],
  "summary": {
    "records": 3,
    "files": 2,
    "missingFiles": 2
  },
  "files": [
    {
      "recordIndex": 1,
      "role": "originalImage",
      "sourcePath": "/data/a b#(1)[x]%.png",
      "archivePath": "files/000001_a b#(1)[x]%.png",
      "status": "included"
    },
    {
      "recordIndex": 2,
      "role": "pastedFile",
      "sourcePath": "/data/p.txt",
      "archivePath": null,
      "status": "missing"
    },
    {
      "recordIndex": 3,
      "role": "sourceFile",
      "sourcePath": "/data/r.bin",
      "archivePath": "files/000002_r.bin",
      "status": "included"
    },
    {
      "recordIndex": 3,
      "role": "backupFile",
      "sourcePath": "/data/b.bin",
      "archivePath": null,
      "status": "unreadable"
    }
  ]
})J";

// The texts that change with the language. records.json is left out because it must be identical
// in both.
struct Expected {
  const char* lang;
  std::string readme;
  std::string history;
  std::string missing;
};

// Record 1 shows the link rule: the label points to the archive path with space, #, brackets,
// parentheses and % percent-encoded. The separator \xc2\xb7 is a middle dot in UTF-8. Whole
// seconds print no fraction, so record 2 ends in 07:08:09+08:00 while record 1 has .120.
const Expected kEnglish{
    "en_US",
    "Tovaline history export\n\n3 records, 2 files, 2 file entries not included.\n"
    "history.md: records and file links.\n"
    "records.json: record details, filters, annotations and file mapping.\n"
    "files/: originals, edited images, pasted content and referenced files; shared files are stored once.\n"
    "\nIncludes current records in the selected range, not OCR version history or app settings. Cannot be imported "
    "to restore the app.\n"
    "Files reflect their contents at export time, which may differ from when the record was created.\n"
    "Any omissions are listed in missing-files.txt. Available backups are included even if originals are missing.\n",
    "# Tovaline\n\n"
    "## #1 \xc2\xb7 Image tools \xc2\xb7 2024-05-06T07:08:09.120+08:00\n\n"
    "- [Original image](files/000001_a%20b%23%281%29%5Bx%5D%25.png)\n"
    "\n````text\nline1\n```code```\t\"q\"\x01\x7f\n````\n\n"
    "## #2 \xc2\xb7 Pasted content \xc2\xb7 2024-05-06T07:08:09+08:00\n\n"
    "- Pasted file: File not found\n"
    "\n```text\n\n```\n\n"
    "## #3 \xc2\xb7 File references \xc2\xb7 2024-05-06T07:06:40+08:00\n\n"
    "- [Referenced file](files/000002_r.bin)\n"
    "- Backup file: Cannot read file\n",
    "#2 / Pasted file: File not found\n/data/p.txt\n\n"
    "#3 / Backup file: Cannot read file\n/data/b.bin\n\n",
};

// Same records, links, fences and times as the English set; headings, labels and README prose are
// what differ.
const Expected kChinese{
    "zh_CN",
    "Tovaline 历史导出\n\n3 条记录，2 个文件，2 项文件未打包。\n"
    "history.md：查看记录和文件链接。\n"
    "records.json：记录详情、筛选条件、标注数据和文件对应关系。\n"
    "files/：原图、编辑后的图片、粘贴内容及引用文件；相同文件只保存一份。\n"
    "\n只包含所选范围的当前记录，不含识别历史版本或应用设置，不能直接导入还原。\n"
    "文件为导出时读取的内容，可能与记录创建时不同。\n"
    "若有文件未打包，详情会列在 missing-files.txt；原文件缺失时，仍会保留可用的备份。\n",
    "# Tovaline\n\n"
    "## #1 \xc2\xb7 图片处理 \xc2\xb7 2024-05-06T07:08:09.120+08:00\n\n"
    "- [原图](files/000001_a%20b%23%281%29%5Bx%5D%25.png)\n"
    "\n````text\nline1\n```code```\t\"q\"\x01\x7f\n````\n\n"
    "## #2 \xc2\xb7 粘贴内容 \xc2\xb7 2024-05-06T07:08:09+08:00\n\n"
    "- 粘贴文件: 找不到文件\n"
    "\n```text\n\n```\n\n"
    "## #3 \xc2\xb7 文件引用 \xc2\xb7 2024-05-06T07:06:40+08:00\n\n"
    "- [引用文件](files/000002_r.bin)\n"
    "- 备份文件: 无法读取文件\n",
    "#2 / 粘贴文件: 找不到文件\n/data/p.txt\n\n"
    "#3 / 备份文件: 无法读取文件\n/data/b.bin\n\n",
};

// Returns the entries as read back from disk. It uses EXPECT because gtest's fatal assertions work
// only in functions returning void; if the writer cannot be opened, the caller gets empty contents
// and the test is already marked failed.
testing::ZipContents write_documents(const ScratchDir& dir, const ExportSnapshot& snapshot,
                                     const std::vector<ExportFileResult>& files, const HistoryExportSummary& summary,
                                     const std::string& lang) {
  // Named by language, so both runs of one test can share a scratch folder.
  const auto path = dir.path() / (lang + ".zip");
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_GE(fd.get(), 0);
  auto zip = ZipWriter::open(fd.get());
  EXPECT_TRUE(zip);
  if (!zip) return {};
  auto written = write_export_documents(**zip, snapshot, files, summary, lang);
  EXPECT_TRUE(written) << (written ? "" : written.error());
  // Must come before read_zip: a zip's central directory goes at its end, and a reader needs it to
  // find the entries.
  EXPECT_TRUE((*zip)->finish());
  return read_zip(path);
}

TEST(ExportDocuments, ByteForByteInBothLanguages) {
  // At UTC+8 the first record falls on 6 May, although it is still 5 May in UTC, so a writer that
  // ignored the local zone would fail.
  LocalZone zone("CST-8");
  ScratchDir dir;
  for (const Expected* expected : {&kEnglish, &kChinese}) {
    SCOPED_TRACE(expected->lang);
    const auto zip = write_documents(dir, fixed_snapshot(), fixed_files(), {3, 2, 2}, expected->lang);
    // Fixes the order as well as the names. It is fatal because the find calls below are
    // dereferenced without a check.
    ASSERT_EQ(zip.names(), (std::vector<std::string>{"records.json", "README.txt", "history.md", "missing-files.txt"}));
    for (const auto& e : zip.entries) {
      EXPECT_TRUE(e.crc_ok) << e.name;
      // A DOS date of 1 January 1980, midnight: the high half 0x0021 is year 0, month 1, day 1. A
      // constant date keeps the entries independent of when the export runs.
      EXPECT_EQ(e.dos_date, 0x00210000UL) << e.name;
      // The upper 16 bits carry the Unix mode, here a regular file with permissions 0644.
      EXPECT_EQ(e.external_fa, 0100644UL << 16) << e.name;
    }
    EXPECT_EQ(zip.find("records.json")->content, kRecordsJson);
    EXPECT_EQ(zip.find("README.txt")->content, expected->readme);
    EXPECT_EQ(zip.find("history.md")->content, expected->history);
    EXPECT_EQ(zip.find("missing-files.txt")->content, expected->missing);
  }
}

// Everything included: no missing-files.txt, empty arrays written "[]", bounds and tags echoed.
TEST(ExportDocuments, NoMissingFilesDocumentWhenEverythingWasIncluded) {
  LocalZone zone("UTC0");
  ScratchDir dir;
  ExportSnapshot s;
  s.exported_at = 7;
  // The repeated kind must appear twice in the JSON, since the writer does not remove duplicates.
  s.filter.kinds = {RecordKind::Paste, RecordKind::Paste};
  s.filter.scopes = {};
  s.filter.tag_ids = {"system:pinned", "t1"};
  s.filter.start_timestamp = -1;
  s.filter.end_timestamp = 9;
  ExportRecord r;
  r.kind = RecordKind::Paste;
  r.id = "p";
  r.timestamp = 0;
  // Five backticks in the text need a fence of six; a shorter one would be closed by the content
  // itself.
  r.content = "`````five";
  s.records = {r};
  const auto zip = write_documents(dir, s, {{1, "pastedFile", "/x/p.txt", "files/000001_p.txt", "included"}},
                                   {1, 1, 0}, "en_US");
  EXPECT_EQ(zip.names(), (std::vector<std::string>{"records.json", "README.txt", "history.md"}));
  const std::string& json_text = zip.find("records.json")->content;
  EXPECT_NE(json_text.find("  \"filter\": {\n    \"kinds\": [\n      \"paste\",\n      \"paste\"\n    ],\n"
                           "    \"scopes\": [],\n    \"tagIds\": [\n      \"system:pinned\",\n      \"t1\"\n    ],\n"
                           "    \"startTimestamp\": -1,\n    \"endTimestamp\": 9\n  },"),
            std::string::npos)
      << json_text;
  EXPECT_NE(json_text.find("\"summary\": {\n    \"records\": 1,\n    \"files\": 1,\n    \"missingFiles\": 0\n  },"),
            std::string::npos);
  EXPECT_EQ(zip.find("history.md")->content,
            "# Tovaline\n\n## #1 \xc2\xb7 Pasted content \xc2\xb7 1970-01-01T00:00:00+00:00\n\n"
            "- [Pasted file](files/000001_p.txt)\n\n``````text\n`````five\n``````\n\n");
  // rfind with position 0 can match only at the start, so this is a prefix test. The count is not
  // inflected: one record reads "1 records".
  EXPECT_EQ(zip.find("README.txt")->content.rfind("Tovaline history export\n\n1 records, 1 files, 0 file entries not included.\n", 0), 0u);
}

// No LocalZone is needed, because without records no local time is printed; exportedAt stays a
// number.
TEST(ExportDocuments, EmptyExportWritesEmptyArrays) {
  ScratchDir dir;
  ExportSnapshot s;
  s.exported_at = 1;
  const auto zip = write_documents(dir, s, {}, {0, 0, 0}, "en_US");
  EXPECT_EQ(zip.find("records.json")->content,
            "{\n  \"schemaVersion\": 1,\n  \"exportedAt\": 1,\n  \"filter\": {\n    \"kinds\": [],\n    \"scopes\": [],\n"
            "    \"tagIds\": [],\n    \"startTimestamp\": null,\n    \"endTimestamp\": null\n  },\n  \"counts\": {\n"
            "    \"ocr\": 0,\n    \"paste\": 0,\n    \"pathRef\": 0,\n    \"total\": 0\n  },\n  \"records\": [],\n"
            "  \"summary\": {\n    \"records\": 0,\n    \"files\": 0,\n    \"missingFiles\": 0\n  },\n  \"files\": []\n}");
  EXPECT_EQ(zip.find("history.md")->content, "# Tovaline\n\n");
}

// Texts read from the store as bytes still give UTF-8 documents.
TEST(ExportDocuments, IllFormedTextsBecomeReplacementCharacters) {
  LocalZone zone("UTC0");
  ScratchDir dir;
  ExportSnapshot s;
  ExportRecord r;
  r.kind = RecordKind::PathRef;
  r.id = "r";
  // Split into two literals because a hex escape takes in every hex digit after it, and "b" is
  // one. The stray byte 0xff comes out as U+FFFD, the bytes ef bf bd.
  r.content = "a\xff" "b";
  r.file_path = "/x/\xfe.txt";
  s.records = {r};
  const auto zip = write_documents(dir, s, {{1, "sourceFile", "/x/\xfe.txt", std::nullopt, "missing"}}, {1, 0, 1},
                                   "en_US");
  EXPECT_EQ(zip.find("history.md")->content,
            "# Tovaline\n\n## #1 \xc2\xb7 File references \xc2\xb7 1970-01-01T00:00:00+00:00\n\n"
            "- Referenced file: File not found\n\n```text\na\xef\xbf\xbd" "b\n```\n\n");
  EXPECT_EQ(zip.find("missing-files.txt")->content, "#1 / Referenced file: File not found\n/x/\xef\xbf\xbd.txt\n\n");
  EXPECT_NE(zip.find("records.json")->content.find("\"filePath\": \"/x/\xef\xbf\xbd.txt\""), std::string::npos);
}

// The fraction appears only when the milliseconds are not a multiple of 1000. Negative times round
// down: -1 is 23:59:59 plus .999 on the day before. Years 0000 to 9999 fit the four-digit format;
// one millisecond beyond either end gives the plain number, and so do the int64 limits.
TEST(ExportHistoryTime, LocalRfc3339OrPlainMilliseconds) {
  struct Case {
    const char* zone;
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {"CST-8", 1714950489120, "2024-05-06T07:08:09.120+08:00"},
      {"CST-8", 0, "1970-01-01T08:00:00+08:00"},
      {"UTC0", 1714950489000, "2024-05-05T23:08:09+00:00"},
      {"UTC0", 5, "1970-01-01T00:00:00.005+00:00"},
      {"UTC0", -1, "1969-12-31T23:59:59.999+00:00"},
      {"EST5", 0, "1969-12-31T19:00:00-05:00"},
      {"IST-5:30", 0, "1970-01-01T05:30:00+05:30"},
      {"UTC0", 253402300799999, "9999-12-31T23:59:59.999+00:00"},
      {"UTC0", 253402300800000, "253402300800000"},
      {"UTC0", -62167219200000, "0000-01-01T00:00:00+00:00"},
      {"UTC0", -62167219200001, "-62167219200001"},
      {"UTC0", INT64_MAX, "9223372036854775807"},
      {"UTC0", INT64_MIN, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so the zone is restored before the next one is set.
    LocalZone zone(c.zone);
    EXPECT_EQ(export_history_time(c.ms), c.text) << c.zone << " " << c.ms;
  }
}

TEST(ExportDocumentHelpers, LinksFencesAndLabels) {
  EXPECT_EQ(encode_archive_link("files/000001_my photo.png"), "files/000001_my%20photo.png");
  // An existing % is encoded too, so "%20" turns into "%2520" and decodes back to the real name.
  // Slashes, +, & and the UTF-8 bytes stay as they are.
  EXPECT_EQ(encode_archive_link("files/%20#()[]\xe5\x90\x8d+&.png"), "files/%2520%23%28%29%5B%5D\xe5\x90\x8d+&.png");
  EXPECT_EQ(longest_backtick_run(""), 0u);
  // The runs are 1, 2, 5 and 2 long; the longest counts, not the total.
  EXPECT_EQ(longest_backtick_run("a`b``c`````d``"), 5u);
  EXPECT_EQ(export_role_label("backupFile", "en_US"), "Backup file");
  // An unknown role falls back to the backup label, and an unknown status below to "Cannot read
  // file".
  EXPECT_EQ(export_role_label("somethingElse", "en_US"), "Backup file");
  EXPECT_EQ(export_role_label("editedImage", "zh_CN"), "编辑后的图片");
  EXPECT_EQ(export_file_status_label("notAFile", "en_US"), "Not a regular file");
  EXPECT_EQ(export_file_status_label("changedDuringExport", "zh_CN"), "导出时文件发生变化，请重新导出");
  EXPECT_EQ(export_file_status_label("other", "en_US"), "Cannot read file");
}

}  // namespace
}  // namespace tova
