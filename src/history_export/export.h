// The history export: the filter that chooses records, the entries read for them in one
// transaction, and the ZIP archive written from that snapshot. The Markdown mirror reuses the
// filter, its SQL and the entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {

class CallContext;
class Storage;
class StorageState;

// ---------------------------------------------------------------------------------------------
// Filter (filter.cpp)

enum class ExportScope { History = 0, Favorites = 1, Archive = 2 };
const json::Enum<ExportScope>& describe(json::Tag<ExportScope>);

// Kept exactly as received: nothing is sorted, trimmed or de-duplicated, so the echo matches.
struct ExportFilter {
  std::vector<RecordKind> kinds;
  std::vector<ExportScope> scopes;
  std::vector<std::string> tag_ids;
  std::optional<std::int64_t> start_timestamp;
  std::optional<std::int64_t> end_timestamp;
};
const json::Record<ExportFilter>& describe(json::Tag<ExportFilter>);

struct ExportFilterSql {
  std::string where_sql;  // over the record table aliased `r`, anonymous "?" placeholders
  std::vector<db::SqlValue> params;
};

// The favourite test over `r`, one fixed text.
std::string_view export_favorite_condition();
Result<Unit, StorageError> validate_export_filter(const ExportFilter& filter);
ExportFilterSql export_filter_sql(RecordKind kind, const ExportFilter& filter);

// The `filter` argument of the four export commands, decoded by its description before any body
// runs; a missing or malformed value is the shell's invalid-argument error for `filter`.
Result<ExportFilter> read_export_filter_argument(CallContext& ctx);

// ---------------------------------------------------------------------------------------------
// Entries (entries.cpp)

// How a private record's file goes into the archive when it is not asked for as stored.
enum class PrivateExportFile {
  AsStored,  // not a private record's file, or asked for as stored
  Withheld,  // the window does not show it: not read, listed as "withheld" without its path
  Picture,   // the window shows it as the record's picture: copied under a name that keeps only
             // its extension, its path not listed
  // A file reference's backup, which its picture comes from only once the file itself is gone:
  // a picture when the reference before it was not included, else withheld.
  PictureWhenFileGone,
};

// One file an entry refers to (the archive lists them with export_entry_files).
struct ExportFileRef {
  std::string role;  // "originalImage", "pastedFile", "sourceFile", "editedImage", "backupFile"
  // For a private record's file too: a withheld file still may not be the destination.
  std::optional<std::string> path;
  PrivateExportFile privacy = PrivateExportFile::AsStored;
};

struct ExportRecord {
  RecordKind kind = RecordKind::Ocr;
  bool clipboard_collected = false;
  std::string id;
  std::int64_t timestamp = 0;
  std::optional<std::string> archived_month;
  std::optional<std::int64_t> favorited_at;
  std::optional<std::string> content;
  std::optional<std::string> ocr_status;
  std::optional<std::string> paste_kind;
  std::optional<std::string> filename;
  std::optional<std::uint64_t> byte_size;
  std::optional<std::string> image_path;
  std::optional<std::string> file_path;
  std::optional<std::string> backup_path;
  std::optional<std::string> edited_image_path;
  std::optional<json::Value> annotation;
  // Not written: the store names an edited image or a backup file whose stored location was
  // refused (absolute or climbing out of the data folder). The archive lists such a reference as
  // missing instead of leaving it out.
  bool edited_image_refused = false;
  bool backup_refused = false;
  // Not written: a private record's file references as the window shows the record, taken from
  // the fields above before its paths were cleared (export_entry_files gives these).
  std::optional<std::vector<ExportFileRef>> private_files;
};
const json::Record<ExportRecord>& describe(json::Tag<ExportRecord>);

struct ExportCounts {
  std::uint64_t ocr = 0;
  std::uint64_t paste = 0;
  std::uint64_t path_ref = 0;
  std::uint64_t total = 0;
};
const json::Record<ExportCounts>& describe(json::Tag<ExportCounts>);

struct ExportSnapshot {
  std::int64_t exported_at = 0;
  ExportFilter filter;
  ExportCounts counts;
  std::vector<ExportRecord> records;
};
const json::Record<ExportSnapshot>& describe(json::Tag<ExportSnapshot>);

// Appends the matching entries of one kind (only `record_id` when given), in no defined order.
Result<Unit, StorageError> collect_export_entries(const db::Connection& conn, const std::filesystem::path& data_dir,
                                                  RecordKind kind, const ExportFilter& filter,
                                                  const std::optional<std::string>& record_id,
                                                  std::vector<ExportRecord>& out);
// Columns a caller reads with each entry's row, so that what it needs of the same records comes
// from the same statement: `columns` is select-list text over the record's row `r` (no
// parameters), appended after the entry's own columns; `read` gets each row, the index of the
// first of those columns and the entry the row gave, just before the entry is appended.
struct ExportEntryExtras {
  std::string columns;
  std::function<void(const db::Statement& row, int first_column, const ExportRecord& entry)> read;
};
// The same for the entries among `record_ids` (one statement, one parameter per id: callers keep
// the list to a page), in no defined order; with `extras`, their columns are read along.
Result<Unit, StorageError> collect_export_entries_among(const db::Connection& conn,
                                                        const std::filesystem::path& data_dir, RecordKind kind,
                                                        const ExportFilter& filter,
                                                        const std::vector<std::string>& record_ids,
                                                        std::vector<ExportRecord>& out,
                                                        const ExportEntryExtras* extras = nullptr);
// What an export carries of a private record (a record with the private tag): unless the person
// chose it as stored, what the window shows of it under the privacy display setting. Its text as
// the record lists show it: the masked text in "partial" mode where the record has one, else the
// concealed line. No file name, size or path in either mode. Its files only where the list shows
// them as its picture, which is in "partial" mode alone: an image record's annotated picture where
// it has one (with the annotation drawn on it), else its image; an image snippet's image; a file
// reference to an image, or its backup when the file itself could not be taken. Every other file
// is withheld: never read, and listed as withheld.
struct ExportPrivateView {
  bool in_clear = false;
  std::string display_mode = "full";
  std::string lang;  // of the concealed line
};

// The condition "the record carries the private tag" over `r`; its parameter is appended.
std::string export_private_condition(RecordKind kind, std::vector<db::SqlValue>& params);
// Puts each private entry among `records` (all taken by `filter`) as `how` says, inside the
// caller's read transaction.
Result<Unit, StorageError> apply_private_export_view(const db::Connection& conn, const ExportFilter& filter,
                                                    const ExportPrivateView& how,
                                                    std::vector<ExportRecord>& records);

// The caller holds the shared side of the storage state and passes the Storage it guards. With
// `private_view`, the private entries are put as it says in the same transaction.
Result<ExportSnapshot, StorageError> gather_export_snapshot(Storage& storage, const ExportFilter& filter,
                                                            const ExportPrivateView* private_view = nullptr);
// The private entries as the window shows them under the privacy display setting in force, unless
// `private_in_clear`; texts of the concealed line in `lang`. What the archive writes and the
// collection answers.
ExportPrivateView current_private_export_view(bool private_in_clear, std::string lang);

// ---------------------------------------------------------------------------------------------
// Archive (archive.cpp, documents.cpp, zip_writer.*)

struct ExportFileResult {
  std::uint64_t record_index = 0;  // 1-based
  std::string role;
  std::optional<std::string> source_path;
  std::optional<std::string> archive_path;
  // "included", "missing", "unreadable", "notAFile", "changedDuringExport", "withheld"
  std::string status;
};
const json::Record<ExportFileResult>& describe(json::Tag<ExportFileResult>);

struct HistoryExportSummary {
  std::uint64_t records = 0;
  std::uint64_t files = 0;
  std::uint64_t missing_files = 0;
  // References to private records' files left out as the window does not show them; written only
  // when there are some, so that an export without them answers as it always did.
  std::uint64_t withheld_files = 0;
};
const json::Record<HistoryExportSummary>& describe(json::Tag<HistoryExportSummary>);

std::vector<ExportFileRef> export_entry_files(const ExportRecord& record);
std::string sanitize_archive_name_part(std::string_view text, std::size_t limit);

// What the change check compares of a file: its size and, when it could be read, its modification
// time (seconds, nanoseconds).
struct ExportFileStamp {
  std::uint64_t size = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> modified;
};
// True when the copy of `copied` bytes is the file as it was at opening: `after` (nullopt when the
// metadata could not be read again) matches `at_opening` in size and modification time, and the
// size equals the bytes copied. Inode, device and permissions are not compared.
bool file_unchanged_during_copy(const std::optional<ExportFileStamp>& after, std::uint64_t copied,
                                const ExportFileStamp& at_opening);

// Where an export is being written, remembered while it runs so that a start after a kill can
// remove the temporary archive it left beside its destination: one small record per export in the
// ledger folder, named "<pid>-<n>.json" after its writer, written before the temporary file is
// created and removed when the export ends, whichever way.
struct ExportLedgerRecord {
  std::int64_t pid = 0;   // the writer
  std::string folder;     // the destination's canonical folder
  std::string temporary;  // the temporary archive's name in it
};
const json::Record<ExportLedgerRecord>& describe(json::Tag<ExportLedgerRecord>);

// "export-ledger" in the state folder; none when there is no home folder.
std::optional<std::filesystem::path> export_ledger_folder();

// Start-up's sweep of the ledger. For each record whose writer has ended (the rule of every sweep
// of leftovers, storage/interrupted_work.h): the one file it names is removed, only while it is a
// regular file whose name is an export's temporary of that same writer in a folder that is still
// the canonical folder recorded; then the record itself. Records of running processes stay, and a
// ledger folder that is not private is not looked into. Gives the temporaries removed.
std::vector<std::filesystem::path> remove_exports_interrupted_by_ended_writers(const std::filesystem::path& ledger);

// Writes the archive of one snapshot to `path` (everything after the snapshot was taken). With no
// records it returns zeros without looking at `path`. With a ledger folder the export is recorded
// there while it runs; a record that cannot be written leaves the export to go on without one.
Result<HistoryExportSummary, std::string> write_export_snapshot_archive(
    const ExportSnapshot& snapshot, const std::string& path, const std::string& lang,
    const std::optional<std::filesystem::path>& ledger = std::nullopt);
// The snapshot of the filter's records, written with the ledger in export_ledger_folder(); private
// records' texts as the privacy display setting in force shows them, unless `private_in_clear`.
Result<HistoryExportSummary, std::string> write_history_export_archive(const StorageState& state,
                                                                        const ExportFilter& filter,
                                                                        const std::string& path,
                                                                        const std::string& lang,
                                                                        bool private_in_clear = false);

// Tests only: called after a file's bytes were copied and before its change check, with the path
// the reference holds. Empty by default.
void set_export_copy_hook(std::function<void(const std::string& path)> hook);

}  // namespace tova
