// The export archive: the destination checks, the temporary file beside the destination (and the
// removal of those that ended exports left there, by the next export into that folder and, through
// the ledger, at the next start), one copy per distinct file with its change check, the documents,
// and the rename into place.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "commands/shell_utils.h"
#include "core/folder_listing.h"
#include "core/fs_util.h"
#include "core/json_record.h"
#include "core/os_random.h"
#include "core/text_util.h"
#include "core/user_folders.h"
#include "history_export/documents.h"
#include "history_export/export.h"
#include "history_export/zip_writer.h"
#include "storage/interrupted_work.h"
#include "storage/store.h"

namespace tova {

namespace {

constexpr std::string_view kDestinationRefused = "ZIP export requires an absolute .zip destination";
constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

std::function<void(const std::string&)>& copy_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// The text before the last normal component (its parent), "/" when that is the root.
std::string path_parent(std::string_view path, std::string_view name) {
  // `name` views into `path`: everything before it, without the separators that end it.
  std::string parent(path.substr(0, static_cast<std::size_t>(name.data() - path.data())));
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent;
}

struct StemAndExtension {
  std::string_view stem;
  std::optional<std::string_view> extension;
};

// A name's extension is the text after its last "."; a name without ".", one whose only "." is its
// first character, and ".." have none (and are all stem).
StemAndExtension split_name(std::string_view name) {
  if (name == "..") return {name, std::nullopt};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool equals_zip_ignoring_case(std::string_view ext) {
  return ext.size() == 3 && (ext[0] | 0x20) == 'z' && (ext[1] | 0x20) == 'i' && (ext[2] | 0x20) == 'p';
}

// realpath, or the errno why not (EINVAL for a path holding a NUL byte).
Result<std::string, int> canonical_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return err(EINVAL);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return err(errno);
  std::string out(resolved);
  ::free(resolved);
  return out;
}

struct Destination {
  std::string folder;    // canonical parent
  std::string identity;  // what a source must not be
};

Result<Destination, std::string> check_destination(const std::string& path) {
  if (path.empty() || path.front() != '/') return err(std::string(kDestinationRefused));
  const auto name = last_normal_path_component(path);
  if (!name) return err(std::string(kDestinationRefused));
  const auto ext = split_name(*name).extension;
  if (!ext || !equals_zip_ignoring_case(*ext)) return err(std::string(kDestinationRefused));
  if (path.find('\0') != std::string::npos) return err(std::string(kNulInPath));
  const std::string parent = path_parent(path, *name);
  if (parent.empty()) return err(std::string("Missing destination directory"));
  auto folder = canonical_path(parent);
  if (!folder) return err(os_error_text(folder.error()));
  Destination dest;
  dest.folder = std::move(*folder);
  if (auto whole = canonical_path(path)) {
    dest.identity = std::move(*whole);
  } else {
    dest.identity = (std::filesystem::path(dest.folder) / std::string(*name)).string();
  }
  return dest;
}

// The temporary archive: removed when dropped unless it was put in place.
class TempArchive {
 public:
  TempArchive() = default;
  TempArchive(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  TempArchive(TempArchive&& other) noexcept : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  TempArchive& operator=(TempArchive&&) = delete;
  ~TempArchive() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  void persisted() { path_.clear(); }

 private:
  std::string path_;
  UniqueFd fd_;
};

// Six characters of the 62 letters and digits; none when the entropy source fails.
std::optional<std::string> random_name_part() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 6) {
    std::array<std::uint8_t, 16> bytes{};
    if (!fill_os_random(bytes)) return std::nullopt;
    for (std::size_t i = 0; i < bytes.size() && out.size() < 6; ++i) {
      // 248 = 4 × 62: larger bytes are dropped so each character is equally likely.
      if (bytes[i] < 248) out.push_back(alphabet[bytes[i] % 62]);
    }
  }
  return out;
}

constexpr std::string_view kLedgerFolderName = "export-ledger";
constexpr std::string_view kLedgerSuffix = ".json";
// A record is a few hundred bytes; anything far larger is no record of ours.
constexpr std::size_t kLedgerRecordLimit = 65536;
std::atomic<std::uint64_t> g_ledger_sequence{0};

// One export's record in the ledger, removed with the object: after the temporary file, which is
// declared after it, whatever way the export ends.
class LedgerEntry {
 public:
  explicit LedgerEntry(const std::optional<std::filesystem::path>& ledger) {
    if (!ledger) return;
    path_ = *ledger / fmt::format("{}-{}{}", static_cast<long>(::getpid()), g_ledger_sequence.fetch_add(1), kLedgerSuffix);
  }
  LedgerEntry(const LedgerEntry&) = delete;
  LedgerEntry& operator=(const LedgerEntry&) = delete;
  ~LedgerEntry() {
    if (written_) ::unlink(path_.c_str());
  }

  // Records the temporary file about to be made in `folder`, replacing what an earlier attempt
  // recorded. A ledger that cannot be written costs only the clean-up after a kill: the export
  // goes on, and the next export into the folder still removes the file.
  void record(const std::string& folder, const std::string& temporary) {
    if (path_.empty() || !is_valid_utf8(folder)) return;
    if (create_private_folders(path_.parent_path()) != 0) return;
    ExportLedgerRecord entry{static_cast<std::int64_t>(::getpid()), folder, temporary};
    if (atomic_write_file(path_, json::encode_text(entry), "export")) {
      written_ = true;
    } else if (written_) {
      // What an earlier attempt recorded names a file that is not this export's.
      ::unlink(path_.c_str());
      written_ = false;
    }
  }

 private:
  std::filesystem::path path_;
  bool written_ = false;
};

// The writer's process id in a ledger record's name "<pid>-<n>.json"; none for any other name.
std::optional<long> ledger_record_writer(std::string_view name) {
  if (!name.ends_with(kLedgerSuffix)) return std::nullopt;
  const std::string_view numbers = name.substr(0, name.size() - kLedgerSuffix.size());
  const auto dash = numbers.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = parse_printed_decimal(numbers.substr(0, dash));
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT_MAX) || !parse_printed_decimal(numbers.substr(dash + 1)))
    return std::nullopt;
  return static_cast<long>(*pid);
}

// The writer of a record's own atomic-write temporary that a kill cut short.
std::optional<long> ledger_temporary_writer(std::string_view name) {
  const auto parsed = parse_atomic_write_temporary_name(name);
  if (!parsed || !ledger_record_writer(parsed->file_name)) return std::nullopt;
  return parsed->pid;
}

Result<TempArchive, std::string> create_temp_archive(const std::string& folder, LedgerEntry& ledger) {
  const long pid = static_cast<long>(::getpid());
  for (int attempt = 0; attempt < 65536; ++attempt) {
    const auto name_part = random_name_part();
    if (!name_part) return err(os_error_text(errno));
    const std::string name = fmt::format("{}{}-{}.tmp", kExportTemporaryPrefix, pid, *name_part);
    std::string path = (std::filesystem::path(folder) / name).string();
    // Recorded before it exists: a kill at any point after this leaves nothing the ledger misses.
    ledger.record(folder, name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempArchive(std::move(path), UniqueFd(fd));
    if (errno != EEXIST) return err(os_error_text(errno));
  }
  return err(std::string("too many temporary files exist"));
}

// The writer's process id in the name of an export's temporary file; none for any other name.
std::optional<long> export_temporary_pid(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(kExportTemporaryPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view middle =
      name.substr(kExportTemporaryPrefix.size(), name.size() - kExportTemporaryPrefix.size() - kSuffix.size());
  const auto dash = middle.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view random = middle.substr(dash + 1);
  if (random.size() != 6) return std::nullopt;
  for (char c : random)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  const auto pid = parse_printed_decimal(middle.substr(0, dash));
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  return static_cast<long>(*pid);
}

// The temporary files that exports killed before they finished left in the destination's folder:
// only regular files of our naming whose writer no longer exists (this process's own, and those of
// processes that may not be signalled, count as alive). The folder is the person's own, so
// nothing else in it is looked at.
void remove_leftovers_of_ended_exports(const std::string& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  auto listing = FolderReader::adopt(dir);
  if (!listing) return;
  std::vector<std::string> ended;
  // A failed read ends the listing: what was listed before it is still tidied.
  while (true) {
    const auto entry = listing->next();
    if (!entry || !*entry) break;
    const std::string_view name = (*entry)->name;
    const auto pid = export_temporary_pid(name);
    if (!pid || !writer_process_has_ended(*pid)) continue;
    ended.emplace_back(name);
  }
  for (const auto& name : ended) {
    struct stat st {};
    if (::fstatat(listing->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(listing->fd(), name.c_str(), 0);
  }
}

ExportFileStamp stamp_of(const struct stat& st) {
  ExportFileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modified = std::make_pair(static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec));
  return stamp;
}

enum class CopyOutcome { Copied, Missing, Unreadable, NotAFile, Changed };

std::string_view status_of(CopyOutcome outcome) {
  switch (outcome) {
    case CopyOutcome::Copied: return "included";
    case CopyOutcome::Missing: return "missing";
    case CopyOutcome::Unreadable: return "unreadable";
    case CopyOutcome::NotAFile: return "notAFile";
    case CopyOutcome::Changed: return "changedDuringExport";
  }
  return "unreadable";
}

CopyOutcome failure_of(int code) { return code == ENOENT ? CopyOutcome::Missing : CopyOutcome::Unreadable; }

// The stretch of data at or after `offset` as (its start, its end: the next hole or the end of
// the file); (end, end) when only a hole follows to the end. None when the system cannot say.
std::optional<std::pair<std::uint64_t, std::uint64_t>> next_data_extent(int fd, std::uint64_t offset) {
  const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) {
    if (errno != ENXIO) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < offset) return std::nullopt;
    const auto end = static_cast<std::uint64_t>(st.st_size);
    return std::make_pair(end, end);
  }
  const off_t hole = ::lseek(fd, data, SEEK_HOLE);
  if (hole < data) return std::nullopt;
  return std::make_pair(static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(hole));
}

// Reads one file through `buffer` into the spool and checks it did not change meanwhile. Only a
// spool failure (the archive's own writing) is an error.
Result<CopyOutcome, std::string> copy_into_spool(const std::string& path, DeflateSpool& spool,
                                                 std::vector<unsigned char>& buffer) {
  if (path.find('\0') != std::string::npos) return CopyOutcome::Unreadable;
  auto opened = open_without_waiting(path);
  if (!opened) {
    // A socket cannot be opened at all; what the path names is still not a file.
    struct stat st {};
    if (opened.error().code == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      return CopyOutcome::NotAFile;
    return failure_of(opened.error().code);
  }
  const int fd = opened->fd.get();
  if (!S_ISREG(opened->st.st_mode)) return CopyOutcome::NotAFile;
  const ExportFileStamp at_opening = stamp_of(opened->st);

  TOVA_CHECK(spool.begin());
  std::uint64_t copied = 0;
  // The holes of a sparse file are fed as zeros without reading them: a read of a hole has the
  // kernel clear a page for every 4 KiB of it. `data_end` is where the stretch of data being read
  // ends; none where the file system cannot tell, and the file is then read throughout.
  std::optional<std::uint64_t> data_end = 0;
  bool zeroed = false;
  auto feed_zeros = [&](std::uint64_t up_to) -> Status<> {
    if (up_to <= copied) return ok_status();
    if (!zeroed) std::memset(buffer.data(), 0, buffer.size());
    zeroed = true;
    TOVA_CHECK(spool.feed_zeros(buffer.data(), buffer.size(), up_to - copied));
    copied = up_to;
    return ok_status();
  };
  for (;;) {
    if (data_end && copied >= *data_end) {
      const auto extent = next_data_extent(fd, copied);
      if (!extent) {
        data_end.reset();
      } else {
        // A hole reaching past the size at opening means the file grew, as a read would have found.
        if (extent->first > at_opening.size) return CopyOutcome::Changed;
        TOVA_CHECK(feed_zeros(extent->first));
        if (extent->first == extent->second) break;  // the end of the file
        data_end = extent->second;
      }
    }
    std::size_t want = buffer.size();
    if (data_end) want = static_cast<std::size_t>(std::min<std::uint64_t>(*data_end - copied, want));
    zeroed = false;
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(copied));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure_of(errno);
    }
    if (n == 0) break;
    if (copied + static_cast<std::uint64_t>(n) > at_opening.size) return CopyOutcome::Changed;
    copied += static_cast<std::uint64_t>(n);
    TOVA_CHECK(spool.feed(buffer.data(), static_cast<std::size_t>(n)));
  }
  if (const auto& hook = copy_hook()) hook(path);
  std::optional<ExportFileStamp> after;
  struct stat st {};
  if (::fstat(fd, &st) == 0) after = stamp_of(st);
  if (!file_unchanged_during_copy(after, copied, at_opening)) return CopyOutcome::Changed;
  TOVA_CHECK(spool.finish());
  return CopyOutcome::Copied;
}

// With `keep_name` false only the extension is kept: a private record's picture goes in without
// the file name the window does not show.
std::string archive_name(std::uint64_t number, const std::string& path, bool keep_name = true) {
  std::string_view stem = "file";
  std::string_view ext;
  if (const auto name = last_normal_path_component(path)) {
    const auto parts = split_name(*name);
    if (keep_name && is_valid_utf8(parts.stem)) stem = parts.stem;
    if (parts.extension && is_valid_utf8(*parts.extension)) ext = *parts.extension;
  }
  std::string clean_stem = sanitize_archive_name_part(stem, 90);
  const std::string clean_ext = sanitize_archive_name_part(ext, 20);
  if (clean_stem.empty()) clean_stem = "file";
  std::string out = fmt::format("files/{:06}_", number);
  out += clean_stem;
  if (!clean_ext.empty()) {
    out += '.';
    out += clean_ext;
  }
  return out;
}

}  // namespace

void set_export_copy_hook(std::function<void(const std::string& path)> hook) { copy_hook() = std::move(hook); }

const json::Record<ExportFileResult>& describe(json::Tag<ExportFileResult>) {
  using T = ExportFileResult;
  static const auto& r = json::describe_record<T>("ExportFileResult", [](auto& r) {
    r.field("recordIndex", &T::record_index);
    r.field("role", &T::role);
    r.field("sourcePath", &T::source_path);
    r.field("archivePath", &T::archive_path);
    r.field("status", &T::status);
  });
  return r;
}

const json::Record<ExportLedgerRecord>& describe(json::Tag<ExportLedgerRecord>) {
  using T = ExportLedgerRecord;
  static const auto& r = json::describe_record<T>("ExportLedgerRecord", [](auto& r) {
    r.field("pid", &T::pid).required();
    r.field("folder", &T::folder).required();
    r.field("temporary", &T::temporary).required();
  });
  return r;
}

std::optional<std::filesystem::path> export_ledger_folder() {
  auto state = state_folder();
  if (!state) return std::nullopt;
  return *state / std::string(kLedgerFolderName);
}

std::vector<std::filesystem::path> remove_exports_interrupted_by_ended_writers(const std::filesystem::path& ledger) {
  std::vector<std::filesystem::path> removed;
  struct stat folder_status {};
  if (::lstat(ledger.c_str(), &folder_status) != 0 || !is_private_folder_status(folder_status)) return removed;
  for (const auto& record : files_of_ended_writers(ledger, ledger_record_writer)) {
    const long writer = *ledger_record_writer(record.filename().native());
    std::optional<ExportLedgerRecord> entry;
    if (auto text = read_file_bounded(record, kLedgerRecordLimit, true)) {
      if (auto decoded = json::decode_text<ExportLedgerRecord>(*text)) entry = std::move(decoded).value();
    }
    // Only what this writer made, where it made it: a folder that now resolves elsewhere (a link
    // put in its way) is left alone.
    const auto now_at = entry ? canonical_path(entry->folder) : Result<std::string, int>(err(ENOENT));
    if (entry && entry->pid == writer && export_temporary_pid(entry->temporary) == writer && now_at &&
        *now_at == entry->folder) {
      const auto temporary = std::filesystem::path(entry->folder) / entry->temporary;
      struct stat st {};
      if (::lstat(temporary.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(temporary.c_str()) == 0)
        removed.push_back(temporary);
    }
    // Done with, or naming nothing that may be removed: either way the record has served.
    ::unlink(record.c_str());
  }
  (void)remove_files_of_ended_writers(ledger, ledger_temporary_writer);
  return removed;
}

const json::Record<HistoryExportSummary>& describe(json::Tag<HistoryExportSummary>) {
  using T = HistoryExportSummary;
  static const auto& r = json::describe_record<T>("HistoryExportSummary", [](auto& r) {
    r.field("records", &T::records);
    r.field("files", &T::files);
    r.field("missingFiles", &T::missing_files);
    r.field("withheldFiles", &T::withheld_files).omit_empty();
  });
  return r;
}

std::vector<ExportFileRef> export_entry_files(const ExportRecord& record) {
  if (record.private_files) return *record.private_files;
  std::vector<ExportFileRef> refs;
  switch (record.kind) {
    case RecordKind::Ocr: refs.push_back({"originalImage", record.image_path}); break;
    case RecordKind::Paste: refs.push_back({"pastedFile", record.file_path}); break;
    case RecordKind::PathRef: refs.push_back({"sourceFile", record.file_path}); break;
  }
  if (record.edited_image_path || record.edited_image_refused) refs.push_back({"editedImage", record.edited_image_path});
  if (record.backup_path || record.backup_refused) refs.push_back({"backupFile", record.backup_path});
  return refs;
}

std::string sanitize_archive_name_part(std::string_view text, std::size_t limit) {
  // Truncate to `limit` scalar values (the text is valid UTF-8: callers check it).
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size() && count < limit; ++count) {
    const auto lead = static_cast<unsigned char>(text[end]);
    end += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  text = text.substr(0, std::min(end, text.size()));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back('_');
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.push_back('_');  // U+0080 to U+009F
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  const std::size_t first = out.find_first_not_of(" .");
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of(" .");
  return out.substr(first, last - first + 1);
}

bool file_unchanged_during_copy(const std::optional<ExportFileStamp>& after, std::uint64_t copied,
                                const ExportFileStamp& at_opening) {
  if (!after) return false;
  if (copied != at_opening.size || at_opening.size != after->size) return false;
  return at_opening.modified == after->modified;
}

Result<HistoryExportSummary, std::string> write_export_snapshot_archive(
    const ExportSnapshot& snapshot, const std::string& path, const std::string& lang,
    const std::optional<std::filesystem::path>& ledger_folder) {
  HistoryExportSummary summary;
  summary.records = snapshot.records.size();
  if (snapshot.records.empty()) return summary;

  TOVA_TRY(const Destination dest, check_destination(path));

  // Every reference's canonical form, resolved once: for the source check now and as the copy's
  // identity later.
  std::vector<std::vector<ExportFileRef>> refs;
  std::vector<std::vector<std::optional<std::string>>> canonical;
  refs.reserve(snapshot.records.size());
  canonical.reserve(snapshot.records.size());
  for (const ExportRecord& record : snapshot.records) {
    refs.push_back(export_entry_files(record));
    auto& resolved = canonical.emplace_back();
    for (const ExportFileRef& ref : refs.back()) {
      if (!ref.path) {
        resolved.emplace_back();
        continue;
      }
      auto c = canonical_path(*ref.path);
      if (c && std::filesystem::path(*c) == std::filesystem::path(dest.identity))
        return err(std::string("history_export_source_destination"));
      resolved.push_back(c ? std::optional<std::string>(std::move(*c)) : std::nullopt);
    }
  }

  // Only nothing or a regular file is replaced; a folder, link, device, FIFO or socket is refused
  // now, before any file is copied, with the code that says which.
  if (const int e = non_regular_target_error(path)) return err(non_regular_target_code(e));
  remove_leftovers_of_ended_exports(dest.folder);
  LedgerEntry ledger(ledger_folder);
  TOVA_TRY(TempArchive temp, create_temp_archive(dest.folder, ledger));
  std::vector<ExportFileResult> results;
  {
    TOVA_TRY(std::unique_ptr<ZipWriter> zip, ZipWriter::open(temp.fd()));
    DeflateSpool spool(dest.folder);
    std::vector<unsigned char> buffer(kExportCopyChunk);
    std::unordered_map<std::string, std::string> copied;
    std::unordered_set<std::string> missing;

    for (std::size_t i = 0; i < refs.size(); ++i) {
      const std::uint64_t index = i + 1;
      for (std::size_t k = 0; k < refs[i].size(); ++k) {
        const ExportFileRef& ref = refs[i][k];
        ExportFileResult& result = results.emplace_back();
        result.record_index = index;
        result.role = ref.role;
        const bool as_stored = ref.privacy == PrivateExportFile::AsStored;
        // A backup is the picture only when the file itself (the entry's first reference) did
        // not go in.
        const bool withheld = ref.privacy == PrivateExportFile::Withheld ||
                              (ref.privacy == PrivateExportFile::PictureWhenFileGone && k > 0 &&
                               results[results.size() - 1 - k].status == "included");
        if (as_stored) result.source_path = ref.path;
        if (withheld) {
          result.status = "withheld";
          summary.withheld_files += 1;
          continue;
        }
        if (!ref.path) {
          result.status = "missing";
          missing.insert(fmt::format("record-{}-{}", index, ref.role));
          continue;
        }
        const std::string identity = canonical[i][k].value_or(*ref.path);
        if (auto it = copied.find(identity); it != copied.end()) {
          result.status = "included";
          result.archive_path = it->second;
          continue;
        }
        TOVA_TRY(const CopyOutcome outcome, copy_into_spool(*ref.path, spool, buffer));
        result.status = std::string(status_of(outcome));
        if (outcome != CopyOutcome::Copied) {
          missing.insert(*ref.path);
          continue;
        }
        std::string name = archive_name(summary.files + 1, *ref.path, as_stored);
        TOVA_CHECK(zip->add_deflated(name, spool));
        summary.files += 1;
        result.archive_path = name;
        copied.emplace(identity, std::move(name));
      }
    }
    summary.missing_files = missing.size();
    TOVA_CHECK(write_export_documents(*zip, snapshot, results, summary, lang));
    TOVA_CHECK(zip->finish());
  }
  if (int e = fsync_retrying(temp.fd())) return err(os_error_text(e));
  // Looked at again: the copy took time, and a rename replaces whatever stands there.
  if (const int e = non_regular_target_error(path)) return err(non_regular_target_code(e));
  if (::rename(temp.path().c_str(), path.c_str()) != 0)
    return err("failed to persist temporary file: " + os_error_text(errno));
  temp.persisted();
  // The rename itself made durable; the archive is already in place, so a failure here is not the
  // export's failure.
  UniqueFd folder(::open(dest.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) fsync_retrying(folder.get());
  return summary;
}

Result<HistoryExportSummary, std::string> write_history_export_archive(const StorageState& state,
                                                                        const ExportFilter& filter,
                                                                        const std::string& path,
                                                                        const std::string& lang,
                                                                        bool private_in_clear) {
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  const ExportPrivateView private_view = current_private_export_view(private_in_clear, lang);
  auto snapshot = gather_export_snapshot(**guard, filter, &private_view);
  if (!snapshot) return err(snapshot.error().display());
  return write_export_snapshot_archive(*snapshot, path, lang, export_ledger_folder());
}

}  // namespace tova
