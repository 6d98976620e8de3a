/*
 * Renders a finished snapshot and its file results as text entries of an export archive: JSON for
 * programs, the rest for people in the given language. The longer writers share one pattern: open
 * an entry, append straight to the EntryText buffer, let it drain between items, flush the tail
 * and close the entry. The flush has to come before the close, or the text still in the buffer is
 * lost. Records are numbered from 1 by their place in the snapshot, and file results refer to them
 * by that number.
 */
#include "history_export/documents.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "app_services/ui_text.h"
#include "core/text_util.h"
#include "core/json_record.h"
#include "history_export/zip_writer.h"

namespace tova {

namespace {

// Collects a document's text and hands it to its entry in pieces of about 64 KiB, so a large
// records.json never sits in memory whole.
class EntryText {
 public:
  explicit EntryText(ZipWriter& zip) : zip_(zip) {}
  // Callers that fill buffer() directly pass empty text, just to drain the buffer once it has
  // reached the chunk size.
  Status<> add(std::string_view text) {
    buf_.append(text);
    if (buf_.size() >= kExportCopyChunk) return flush();
    return ok_status();
  }
  Status<> flush() {
    if (buf_.empty()) return ok_status();
    auto written = zip_.write(buf_);
    // Cleared whether or not the write succeeded; clearing in place keeps references taken from
    // buffer() valid.
    buf_.clear();
    return written;
  }
  std::string& buffer() { return buf_; }

 private:
  ZipWriter& zip_;
  std::string buf_;
};

// Record texts and paths come from the store as bytes; the documents are UTF-8 throughout.
void append_utf8_text(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) out.append(text);
  else out += lossy_utf8(text);
}

// The pretty text of `value` as a member nested `level` deep: every line after the first indented
// by two spaces per level (strings never hold a raw line feed, so each one starts a line).
void append_nested(std::string& out, const json::Value& value, int level) {
  const std::string text = json::to_pretty(value);
  const std::string indent(static_cast<std::size_t>(2 * level), ' ');
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.append(text, start, std::string::npos);
      return;
    }
    // Copies the line feed too, so the indent lands at the start of the next line. At level 1 an
    // object's members end up with four spaces and its closing brace with two.
    out.append(text, start, nl + 1 - start);
    out += indent;
    start = nl + 1;
  }
}

// Writes one top-level member holding an array, item by item, so the buffer can drain in between.
// `last` drops the comma, which JSON does not allow after the final member. An empty list gives
// "[]" on one line.
template <typename T>
Status<> write_array_member(EntryText& doc, std::string_view key, const std::vector<T>& items, bool last) {
  std::string& out = doc.buffer();
  out += "  ";
  json::append_quoted(out, key);
  out += ": [";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    append_nested(out, json::encode(items[i]), 2);
    TOVA_CHECK(doc.add({}));
  }
  out += items.empty() ? "]" : "\n  ]";
  out += last ? "\n" : ",\n";
  return ok_status();
}

// Builds the outer object by hand instead of encoding the snapshot whole, so the two arrays can be
// streamed. Key order and commas are therefore fixed here, and a member added after "files" has to
// take over its `last` flag.
Status<> write_records_json(ZipWriter& zip, const ExportSnapshot& snapshot, const std::vector<ExportFileResult>& files,
                            const HistoryExportSummary& summary) {
  TOVA_CHECK(zip.begin_entry("records.json"));
  EntryText doc(zip);
  std::string& out = doc.buffer();
  out += "{\n  \"schemaVersion\": 1,\n  \"exportedAt\": ";
  out += std::to_string(snapshot.exported_at);
  out += ",\n  \"filter\": ";
  append_nested(out, json::encode(snapshot.filter), 1);
  out += ",\n  \"counts\": ";
  append_nested(out, json::encode(snapshot.counts), 1);
  out += ",\n";
  TOVA_CHECK(write_array_member(doc, "records", snapshot.records, false));
  out += "  \"summary\": ";
  append_nested(out, json::encode(summary), 1);
  out += ",\n";
  TOVA_CHECK(write_array_member(doc, "files", files, true));
  out += "}";
  TOVA_CHECK(doc.flush());
  return zip.end_entry();
}

Status<> write_readme(ZipWriter& zip, const HistoryExportSummary& summary, std::string_view lang) {
  std::string text = format_ui_text(lang, "export_readme_summary",
                                    {std::to_string(summary.records), std::to_string(summary.files),
                                     std::to_string(summary.missing_files)});
  text += '\n';
  // Withheld files are not missing ones: said apart, and only when there are some.
  if (summary.withheld_files != 0) {
    text += format_ui_text(lang, "export_readme_withheld", {std::to_string(summary.withheld_files)});
    text += '\n';
  }
  text += lookup_ui_text(lang, "export_readme_contents");
  text += '\n';
  text += lookup_ui_text(lang, "export_readme_scope");
  text += '\n';
  TOVA_CHECK(zip.begin_entry("README.txt"));
  TOVA_CHECK(zip.write(text));
  return zip.end_entry();
}

std::string_view kind_label(RecordKind kind, std::string_view lang) {
  switch (kind) {
    case RecordKind::Ocr: return lookup_ui_text(lang, "export_kind_ocr");
    case RecordKind::Paste: return lookup_ui_text(lang, "export_kind_paste");
    case RecordKind::PathRef: return lookup_ui_text(lang, "export_kind_path");
  }
  // Reached only by a value outside the enumerators, which is labelled like Ocr.
  return lookup_ui_text(lang, "export_kind_ocr");
}

Status<> write_history_md(ZipWriter& zip, const ExportSnapshot& snapshot, const std::vector<ExportFileResult>& files,
                          std::string_view lang) {
  TOVA_CHECK(zip.begin_entry("history.md"));
  EntryText doc(zip);
  std::string& out = doc.buffer();
  out += "# Tovaline\n\n";
  // Buckets the file results by record once, so each record lists its files without scanning them
  // all. Results keep their order within a bucket.
  std::vector<std::vector<std::size_t>> groups(snapshot.records.size());
  for (std::size_t k = 0; k < files.size(); ++k) {
    const std::uint64_t index = files[k].record_index;
    // Record numbers start at 1, so number 3 lands in groups[2]. Number 0 or one past the last
    // record is skipped, which also keeps the subtraction from wrapping.
    if (index >= 1 && index <= groups.size()) groups[index - 1].push_back(k);
  }
  for (std::size_t i = 0; i < snapshot.records.size(); ++i) {
    const ExportRecord& record = snapshot.records[i];
    const std::uint64_t index = i + 1;
    out += "## #";
    out += std::to_string(index);
    out += " \u00b7 ";
    out += kind_label(record.kind, lang);
    out += " \u00b7 ";
    out += export_history_time(record.timestamp);
    out += "\n\n";
    for (const std::size_t k : groups[i]) {
      const ExportFileResult& file = files[k];
      if (file.archive_path) {
        out += "- [";
        out += export_role_label(file.role, lang);
        out += "](";
        out += encode_archive_link(*file.archive_path);
        out += ")\n";
      } else {
        out += "- ";
        out += export_role_label(file.role, lang);
        out += ": ";
        out += export_file_status_label(file.status, lang);
        out += '\n';
      }
    }
    if (record.content) {
      // The fence has to be longer than any backtick run in the content, or the content could
      // close the block early: a run of 4 gives a fence of 5, and no backticks give the minimum of
      // 3.
      const std::string fence(std::max<std::size_t>(3, longest_backtick_run(*record.content) + 1), '`');
      out += '\n';
      out += fence;
      out += "text\n";
      append_utf8_text(out, *record.content);
      out += '\n';
      out += fence;
      out += "\n\n";
    }
    TOVA_CHECK(doc.add({}));
  }
  TOVA_CHECK(doc.flush());
  return zip.end_entry();
}

Status<> write_missing_files(ZipWriter& zip, const std::vector<ExportFileResult>& files, std::string_view lang) {
  TOVA_CHECK(zip.begin_entry("missing-files.txt"));
  EntryText doc(zip);
  std::string& out = doc.buffer();
  for (const ExportFileResult& file : files) {
    // Lists neither archived files nor withheld ones, which the README reports with their own
    // count.
    if (file.archive_path || file.status == "withheld") continue;
    out += '#';
    out += std::to_string(file.record_index);
    out += " / ";
    out += export_role_label(file.role, lang);
    out += ": ";
    out += export_file_status_label(file.status, lang);
    out += '\n';
    if (file.source_path) append_utf8_text(out, *file.source_path);
    out += "\n\n";
    TOVA_CHECK(doc.add({}));
  }
  TOVA_CHECK(doc.flush());
  return zip.end_entry();
}

}  // namespace

std::string_view export_role_label(std::string_view role, std::string_view lang) {
  std::string_view key = "export_role_backup";
  if (role == "originalImage") key = "export_role_original";
  else if (role == "editedImage") key = "export_role_edited";
  else if (role == "pastedFile") key = "export_role_pasted";
  else if (role == "sourceFile") key = "export_role_source";
  return lookup_ui_text(lang, key);
}

// A status without a branch here is shown as unreadable, so a new one needs its own branch to be
// told apart.
std::string_view export_file_status_label(std::string_view status, std::string_view lang) {
  std::string_view key = "export_file_unreadable";
  if (status == "missing") key = "export_file_missing";
  else if (status == "notAFile") key = "export_file_not_regular";
  else if (status == "changedDuringExport") key = "export_file_changed";
  else if (status == "withheld") key = "export_file_withheld";
  return lookup_ui_text(lang, key);
}

std::size_t longest_backtick_run(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    // Any other character ends the run: "``a```" counts 1, 2, 0, 1, 2, 3 and returns 3.
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

std::string export_history_time(std::int64_t timestamp_ms) {
  std::int64_t seconds = timestamp_ms / 1000;
  std::int64_t millis = timestamp_ms % 1000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder: -1 ms
  // gives 0 s and -1 ms, which becomes -1 s and 999 ms, the same instant.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (!localtime_r(&t, &local)) return std::to_string(timestamp_ms);
  // Widened before adding 1900, since tm_year is an int and the sum could overflow near its limit.
  const long long year = static_cast<long long>(local.tm_year) + 1900;
  if (year < 0 || year > 9999) return std::to_string(timestamp_ms);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, local.tm_mon + 1, local.tm_mday,
                                 local.tm_hour, local.tm_min, local.tm_sec);
  if (millis != 0) text += fmt::format(".{:03}", millis);
  const long offset = local.tm_gmtoff;
  // The sign is printed separately, so hours and minutes come from the absolute offset: -12600 s
  // gives "-03:30".
  const long magnitude = std::labs(offset);
  text += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
  return text;
}

std::string encode_archive_link(std::string_view archive_path) {
  std::string out;
  out.reserve(archive_path.size());
  // One pass over the input, so the "%" of an inserted escape is not encoded again: "a b%20"
  // becomes "a%20b%2520".
  for (char c : archive_path) {
    switch (c) {
      case '%': out += "%25"; break;
      case ' ': out += "%20"; break;
      case '#': out += "%23"; break;
      case '(': out += "%28"; break;
      case ')': out += "%29"; break;
      case '[': out += "%5B"; break;
      case ']': out += "%5D"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Each entry is closed before the next one opens, and a failure stops the rest. Whether the
// missing files list is added depends on the summary's count, not on the results themselves.
Status<> write_export_documents(ZipWriter& zip, const ExportSnapshot& snapshot, const std::vector<ExportFileResult>& files,
                                const HistoryExportSummary& summary, std::string_view lang) {
  TOVA_CHECK(write_records_json(zip, snapshot, files, summary));
  TOVA_CHECK(write_readme(zip, summary, lang));
  TOVA_CHECK(write_history_md(zip, snapshot, files, lang));
  if (summary.missing_files != 0) TOVA_CHECK(write_missing_files(zip, files, lang));
  return ok_status();
}

}  // namespace tova
