#include "lan_sync/files/spool_recovery.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/folder_listing.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/files/ledger.h"
#include "lan_sync/files/receive_spool.h"
#include "lan_sync/files/receive_storage.h"
#include "storage/assets_fs.h"
#include "storage/db.h"
#include "storage/store.h"

namespace tova::lan_sync {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> recovery_canonical_database(std::string_view database_path) {
  if (database_path.empty()) return std::nullopt;
  auto canonical = assets_fs::canonical(fs::path(database_path));
  if (!canonical || canonical->parent_path().empty()) return std::nullopt;
  return std::move(canonical).value();
}

// A ledger this build cannot read may belong to a newer one: it is left alone, and said once per
// process so that a user who wonders why a folder is not cleaned finds out.
void recovery_name_invalid_once(const fs::path& ledger) {
  static std::mutex mutex;
  static std::set<std::string> named;
  std::lock_guard lock(mutex);
  if (!named.insert(ledger.string()).second) return;
  const std::string line = "LAN receive ledger left in place (not readable by this version): " +
                           lossy_utf8(ledger.string()) + "\n";
  std::fputs(line.c_str(), stderr);
}

bool recovery_is_ledger_name(std::string_view name) {
  return name.size() == 69 && name.ends_with(".json") && is_lower_hex(name.substr(0, 64), 64);
}

std::vector<std::string> recovery_folder_entries(int dir_fd) {
  std::vector<std::string> names;
  auto listing = FolderReader::open_at(dir_fd);
  if (!listing) return names;
  // A failed read ends the listing: the ledgers named so far are still recovered.
  for (;;) {
    auto entry = listing->next();
    if (!entry || !*entry) return names;
    names.emplace_back((*entry)->name);
  }
}

void recovery_ledger(const fs::path& spool, const std::string& name, const std::string& database_path,
                    const std::string& data_root) {
  const fs::path ledger = spool / name;
  auto small_regular = spool_entry_metadata(ledger);
  if (!small_regular || !*small_regular) return;
  auto opened = create_spool_file(ledger, false);
  if (!opened) return;
  UniqueFd fd = std::move(opened).value();
  // A receive running in another process holds its ledger's lock.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  auto entry = read_receive_ledger_entry(fd.get(), name);
  if (!entry) {
    if (entry.error() == kSyncFileInvalid) recovery_name_invalid_once(ledger);
    return;
  }
  if (!*entry) {
    // Reserved and never written: nothing was put anywhere on its behalf.
    ::unlink(ledger.c_str());
    return;
  }
  auto bound = resolve_receive_ledger_paths(database_path, data_root, ledger, std::move(fd), std::move(**entry));
  if (!bound) {
    if (bound.error() == kSyncFileInvalid) recovery_name_invalid_once(ledger);
    return;
  }
  // Released unfinished at the end of this scope, the record is abandoned under the run-time rules.
}

void recovery_ledgers(const fs::path& database, const fs::path& data_root) {
  const fs::path spool = data_root / kReceiveSpoolDir;
  struct stat st {};
  if (::stat(spool.c_str(), &st) != 0) return;
  auto opened = open_lan_receive_spool(data_root, false);
  if (!opened) return;
  UniqueFd dir(::open(opened->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (dir.get() < 0) return;
  for (const auto& name : recovery_folder_entries(dir.get())) {
    if (!is_valid_utf8(name) || !recovery_is_ledger_name(name)) continue;
    recovery_ledger(*opened, name, database.string(), data_root.string());
  }
}

// The file forms that received images and paste items publish in their per-record folders.
bool recovery_is_content_addressed(std::string_view name) {
  const auto dot = name.find('.');
  if (dot != 64 || !is_lower_hex(name.substr(0, 64), 64)) return false;
  const std::string_view extension = name.substr(65);
  return extension == "png" || extension == "jpg" || extension == "tiff" || extension == "bmp" || extension == "txt";
}

// ".sync-<pid>-<counter>.tmp"; gives the pid.
std::optional<long> recovery_sync_temporary_pid(std::string_view name) {
  constexpr std::string_view kPrefix = ".sync-";
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const auto dash = middle.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = parse_printed_decimal(middle.substr(0, dash));
  const auto counter = parse_printed_decimal(middle.substr(dash + 1));
  if (!pid || !counter || *pid == 0 || *pid > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  return static_cast<long>(*pid);
}

// A writer that still runs may finish its temporary file yet.
bool recovery_process_running(long pid) {
  if (pid == static_cast<long>(::getpid())) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

struct RecoveryOrphan {
  int folder = -1;  // the record folder, open while its files are judged, so removal is by descriptor
  std::string name;
  std::string managed_path;  // "assets/.../<64 hex>/<name>"
  bool temporary = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
};

bool recovery_same_file(const RecoveryOrphan& candidate, const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_dev == candidate.device && st.st_ino == candidate.inode &&
         st.st_size == candidate.size && st.st_mtim.tv_sec == candidate.modified.tv_sec &&
         st.st_mtim.tv_nsec == candidate.modified.tv_nsec;
}

// Opens a folder below `parent` that is a real folder, never a link.
std::optional<UniqueFd> recovery_open_subfolder(int parent, const std::string& name) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  return fd;
}

void recovery_collect_record(int record_fd, const std::string& prefix, std::vector<RecoveryOrphan>& out) {
  for (const auto& name : recovery_folder_entries(record_fd)) {
    const bool temporary = [&] {
      const auto pid = recovery_sync_temporary_pid(name);
      return pid && !recovery_process_running(*pid);
    }();
    if (!temporary && !recovery_is_content_addressed(name)) continue;
    struct stat st {};
    if (::fstatat(record_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(RecoveryOrphan{record_fd, name, prefix + "/" + name, temporary, st.st_dev, st.st_ino, st.st_size,
                                  st.st_mtim});
  }
}

// Every "<base>/lan-*/<64 hex>/" folder under `assets`, one at a time: `judge` gets the folder's
// candidate files while only that folder is open (a library holds one folder per received record,
// far more than a process may keep open). False from `judge` ends the walk.
template <typename Judge>
bool recovery_walk_candidates(int assets_fd, const std::string& base, Judge&& judge) {
  std::optional<UniqueFd> base_holder;
  int base_fd = assets_fd;
  if (!base.empty()) {
    base_holder = recovery_open_subfolder(assets_fd, base);
    if (!base_holder) return true;
    base_fd = base_holder->get();
  }
  const std::string base_path = base.empty() ? "assets" : "assets/" + base;
  for (const auto& kind : recovery_folder_entries(base_fd)) {
    if (!kind.starts_with("lan-") || !is_valid_utf8(kind)) continue;
    auto kind_fd = recovery_open_subfolder(base_fd, kind);
    if (!kind_fd) continue;
    for (const auto& record : recovery_folder_entries(kind_fd->get())) {
      if (!is_lower_hex(record, 64)) continue;
      const auto record_fd = recovery_open_subfolder(kind_fd->get(), record);
      if (!record_fd) continue;
      std::vector<RecoveryOrphan> candidates;
      recovery_collect_record(record_fd->get(), base_path + "/" + kind + "/" + record, candidates);
      if (!candidates.empty() && !judge(candidates)) return false;
    }
  }
  return true;
}

}  // namespace

std::size_t remove_orphaned_received_assets(const fs::path& database_path) {
  const auto database = recovery_canonical_database(database_path.string());
  if (!database) return 0;
  UniqueFd assets(::open((database->parent_path() / "assets").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (assets.get() < 0) return 0;
  // The store opens with the first folder that holds a candidate. Inside the write lock no writer
  // can register one of these paths between the check and the removal; the transaction itself
  // writes nothing and is always rolled back.
  std::unique_ptr<db::Connection> conn;
  bool locked = false;
  std::size_t removed = 0;
  const auto judge = [&](const std::vector<RecoveryOrphan>& candidates) {
    if (!conn) {
      auto opened = open_receive_storage(*database);
      if (!opened) return false;
      conn = std::move(opened).value();
      if (!conn->execute_batch("BEGIN IMMEDIATE")) return false;
      locked = true;
    }
    for (const auto& candidate : candidates) {
      if (!candidate.temporary) {
        auto in_use = managed_path_in_use(*conn, candidate.managed_path);
        if (!in_use) return false;
        if (*in_use) continue;
      }
      struct stat st {};
      if (::fstatat(candidate.folder, candidate.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !recovery_same_file(candidate, st))
        continue;
      if (::unlinkat(candidate.folder, candidate.name.c_str(), 0) == 0) ++removed;
    }
    return true;
  };
  for (const std::string base : {"", "annotations", "paste"})
    if (!recovery_walk_candidates(assets.get(), base, judge)) break;
  if (locked) (void)conn->execute_batch("ROLLBACK");
  return removed;
}

std::size_t remove_empty_received_file_folders(const fs::path& data_root) {
  UniqueFd files(::open((data_root / kReceiveFilesFolder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (files.get() < 0) return 0;
  std::size_t removed = 0;
  for (const std::string_view kind : {kReceiveSyncFolder, kReceiveTransferFolder}) {
    auto kind_fd = recovery_open_subfolder(files.get(), std::string(kind));
    if (!kind_fd) continue;
    for (const auto& record : recovery_folder_entries(kind_fd->get())) {
      if (!is_lower_hex(record, 64)) continue;
      // Only an empty real folder goes: a link or a folder holding anything makes this fail.
      if (::unlinkat(kind_fd->get(), record.c_str(), AT_REMOVEDIR) == 0) ++removed;
    }
  }
  return removed;
}

void recover_lan_receive_spool(std::string_view database_path) {
  const auto database = recovery_canonical_database(database_path);
  if (!database) return;
  recovery_ledgers(*database, database->parent_path());
  remove_orphaned_received_assets(*database);
  // Last: the passes above may have emptied a folder.
  remove_empty_received_file_folders(database->parent_path());
}

void recover_store_receive_spool(const std::shared_ptr<StorageState>& storage) {
  if (!storage) return;
  std::optional<fs::path> database;
  {
    auto guard = read_storage_state(*storage);
    if (!guard) return;
    database = (*guard)->database_path();
  }
  if (database) recover_lan_receive_spool(database->string());
}

}  // namespace tova::lan_sync
