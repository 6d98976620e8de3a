/*
 * Puts back or removes what killed processes left, reading the owner of an entry from its name and
 * testing with lstat and kill whether it may be touched. A sweep takes the parents of moved
 * folders first, where a missing target is renamed back from its newest holding folder, and then
 * the data folders, where temporaries of ended writers are unlinked. Start-up runs that sweep
 * twice, because a restore can change which folder is in force. Running moves register their paths
 * in a map under a mutex, which the sweep of a parent consults. An entry that cannot be handled
 * stays out of the report.
 */
#include "storage/interrupted_work.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "storage/assets_fs.h"
#include "storage/config_dir.h"
#include "storage/relocation.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

// The folders of the moves running in this process. A sweep holds the mutex while it lists and
// acts, and a move marks its folders before it creates them, so a sweep never sees a running
// move's folder unmarked.
std::mutex g_running_mutex;
// Keyed by the id of the mark, so two marks may name the same folder and the end of one leaves the
// other in force.
std::map<std::uint64_t, std::vector<fs::path>> g_running;  // guarded by g_running_mutex
std::uint64_t g_next_mark = 0;                             // guarded by g_running_mutex

// Works on the text alone, so it also serves for folders not created yet: `/a/./b` and `/a/x/../b`
// both give `/a/b`. Links are not resolved.
std::string key_of(const fs::path& p) { return p.lexically_normal().native(); }

// The caller holds g_running_mutex. Locking it here as well would deadlock, since
// sweep_move_parent already has it and a std::mutex is not recursive.
bool is_running_locked(const fs::path& p) {
  const std::string key = key_of(p);
  for (const auto& [id, paths] : g_running)
    for (const auto& q : paths)
      if (key_of(q) == key) return true;
  return false;
}

// A link to a directory is not one here, and a path that cannot be examined reads as false, so the
// sweeps pass both by.
bool is_real_directory(const fs::path& p) {
  auto st = assets_fs::lstat_path(p);
  return st && S_ISDIR(st->st_mode);
}

bool is_plain_file(const fs::path& p) {
  auto st = assets_fs::lstat_path(p);
  return st && S_ISREG(st->st_mode);
}

// Not the opposite of the two tests above: a path that fails with another error, such as a denied
// permission, is neither present nor missing, and no restore is tried onto it.
bool is_missing(const fs::path& p) {
  auto st = assets_fs::lstat_path(p);
  return !st && st.error().value() == ENOENT;
}

// The folder without a trailing separator or dot parts, and its parent.
std::optional<fs::path> parent_of(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // Normalising keeps a trailing separator, and the parent of `/a/b/` is `/a/b`, the folder
  // itself. This step drops the separator, so the result is `/a`. The root and a single relative
  // name have no usable parent and give none.
  if (!n.has_filename() && n.has_parent_path()) n = n.parent_path();
  if (!n.has_filename() || !n.has_parent_path() || n.parent_path() == n) return std::nullopt;
  return n.parent_path();
}

// Real paths, each once; folders that do not exist are dropped.
std::vector<fs::path> canonical_unique(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  for (const auto& p : paths) {
    auto c = assets_fs::canonical(p);
    if (!c) continue;
    // Two spellings of one folder, such as a default folder that is also the one in force, are
    // swept once, at the place of the first.
    if (std::find(out.begin(), out.end(), *c) == out.end()) out.push_back(*c);
  }
  return out;
}

// rename(2) that never replaces what appeared at the target meanwhile (an empty folder there
// would otherwise be silently replaced).
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two errors say that the file system or the kernel does not support the flag, and just
  // they lead to the plain rename below. Any other error, EEXIST among them, is the answer. Zero
  // means success.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (!is_missing(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void say_on_stderr(const std::string& line) {
  std::string text = line;
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// In one parent folder: gives a missing target back the data a killed move had set aside, then
// removes the staging folders of moves that are not running. A holding folder is never deleted.
void sweep_move_parent(const fs::path& parent, InterruptedWorkReport& report) {
  // Held through the renames and removals too, so a RunningMoveMark made meanwhile waits until
  // this parent is finished.
  std::lock_guard lock(g_running_mutex);
  struct Holding {
    std::string name;
    MoveFolderName parsed;
  };
  std::map<std::string, std::vector<Holding>> holdings;  // by target name
  std::vector<std::string> stagings;
  // The parsed names kept in `holdings` are views into these strings, so the vector must stay
  // unchanged, and be walked by reference, while they are in use.
  const auto names = assets_fs::sorted_entry_names(parent);
  for (const auto& name : names) {
    auto parsed = parse_move_folder_name(name);
    if (!parsed || !is_real_directory(parent / name) || is_running_locked(parent / name)) continue;
    if (parsed->staging)
      stagings.push_back(name);
    else
      holdings[std::string(parsed->target_name)].push_back(Holding{name, *parsed});
  }

  bool changed = false;
  for (auto& [target_name, list] : holdings) {
    const fs::path target = parent / target_name;
    // Anything at the target, even a dangling link, keeps its holdings set aside; a restore fills
    // a gap and does not choose between two copies.
    if (is_running_locked(target) || !is_missing(target)) continue;
    // The newest holding is the one the interrupted move made; older ones hold data that earlier
    // moves preserved and stay where they are.
    const auto newest = std::max_element(list.begin(), list.end(), [](const Holding& a, const Holding& b) {
      // Compared as numbers, time first: (1000, 2) comes before (1000, 10), and both before (1001,
      // 0). In name order `-10` would sort before `-2`.
      return std::pair(a.parsed.millis, a.parsed.suffix) < std::pair(b.parsed.millis, b.parsed.suffix);
    });
    const fs::path holding = parent / newest->name;
    if (int e = rename_no_replace(holding, target)) {
      say_on_stderr(fmt::format("could not restore {} from {} after an interrupted data folder move: {}",
                                assets_fs::lossy_text(target), assets_fs::lossy_text(holding), os_error_text(e)));
      continue;
    }
    say_on_stderr(fmt::format("restored {} from {} after an interrupted data folder move",
                              assets_fs::lossy_text(target), assets_fs::lossy_text(holding)));
    report.restored.push_back(target);
    changed = true;
  }
  // Synced before the staging folders go, so that the restores are asked onto the disk ahead of
  // those removals. A failed sync does not stop the sweep.
  if (changed) (void)assets_fs::fsync_directory(parent);

  for (const auto& name : stagings) {
    const fs::path staging = parent / name;
    assets_fs::remove_tree_quietly(staging);
    // The removal reports no failure, so the folder's absence decides whether it is listed.
    if (is_missing(staging)) report.removed_staging.push_back(staging);
  }
}

void remove_if_dead(const fs::path& file, long pid, InterruptedWorkReport& report) {
  if (!writer_process_has_ended(pid) || !is_plain_file(file)) return;
  if (::unlink(file.c_str()) == 0) report.removed_temporaries.push_back(file);
}

bool is_application_file_name(std::string_view name) {
  const auto& names = application_data_dir_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The real subfolders of a folder.
std::vector<fs::path> subfolders(const fs::path& dir) {
  // Links are left out, which keeps the nested walks of sweep_data_dir inside the data folder.
  std::vector<fs::path> out;
  for (const auto& name : assets_fs::sorted_entry_names(dir))
    if (is_real_directory(dir / name)) out.push_back(dir / name);
  return out;
}

// The writer of a temporary in an asset shard: a snapshot's, or an atomic write's (images are
// written that way straight into their shard).
std::optional<long> shard_temporary_pid(std::string_view name) {
  if (auto pid = snapshot_temporary_pid(name)) return pid;
  if (auto parsed = parse_atomic_write_temporary_name(name)) return parsed->pid;
  return std::nullopt;
}

// The writer of a file in the annotation staging folder: a staged image, or the temporary of the
// atomic write that makes it.
std::optional<long> annotation_staging_writer(std::string_view name) {
  if (auto pid = annotation_staging_pid(name)) return pid;
  if (auto parsed = parse_atomic_write_temporary_name(name)) return parsed->pid;
  return std::nullopt;
}

// The PDF page cache: pdf_projects/<project id>/<slot folder>, where a render writes its page
// under an atomic-write temporary name before it publishes it.
constexpr std::string_view kPdfCacheRoot = "pdf_projects";
constexpr std::string_view kPdfCacheSlotFolders[] = {"pages", "thumbs", "processed"};

bool is_pdf_cache_slot_folder(std::string_view name) {
  return std::find(std::begin(kPdfCacheSlotFolders), std::end(kPdfCacheSlotFolders), name) !=
         std::end(kPdfCacheSlotFolders);
}

// Looks at fixed places and depths, not at the whole tree. A new place for temporaries needs a
// step here, and one in is_data_dir_temporary if a move is to leave them out of its copy.
void sweep_data_dir(const fs::path& dir, InterruptedWorkReport& report) {
  for (const auto& name : assets_fs::sorted_entry_names(dir)) {
    auto parsed = parse_atomic_write_temporary_name(name);
    // The top level may hold files of others, so the name inside the temporary's name must also be
    // one of the application's own.
    if (parsed && is_application_file_name(parsed->file_name)) remove_if_dead(dir / name, parsed->pid, report);
  }
  const fs::path annotations = dir / "staging" / "annotations";
  // Both levels are tested because lstat follows links in the middle of a path: a linked `staging`
  // would go unnoticed if `annotations` alone were examined.
  if (is_real_directory(dir / "staging") && is_real_directory(annotations))
    for (const auto& name : assets_fs::sorted_entry_names(annotations))
      if (auto pid = annotation_staging_writer(name)) remove_if_dead(annotations / name, *pid, report);
  const fs::path pdf_cache = dir / kPdfCacheRoot;
  if (is_real_directory(pdf_cache))
    for (const auto& project : subfolders(pdf_cache))
      for (const auto& slot : subfolders(project))
        if (is_pdf_cache_slot_folder(slot.filename().native()))
          for (const auto& name : assets_fs::sorted_entry_names(slot))
            if (auto parsed = parse_atomic_write_temporary_name(name)) remove_if_dead(slot / name, parsed->pid, report);
  const fs::path assets = dir / "assets";
  // Returns from the whole function, so a step added after the assets would be skipped in a data
  // folder that has none.
  if (!is_real_directory(assets)) return;
  for (const auto& ns : subfolders(assets))
    for (const auto& year : subfolders(ns))
      for (const auto& month : subfolders(year))
        for (const auto& name : assets_fs::sorted_entry_names(month))
          if (auto pid = shard_temporary_pid(name)) remove_if_dead(month / name, *pid, report);
}

void append(InterruptedWorkReport& to, InterruptedWorkReport from) {
  for (auto& p : from.restored) to.restored.push_back(std::move(p));
  for (auto& p : from.removed_staging) to.removed_staging.push_back(std::move(p));
  for (auto& p : from.removed_temporaries) to.removed_temporaries.push_back(std::move(p));
}

}  // namespace

bool writer_process_has_ended(long pid) {
  // For kill, zero and negative ids mean process groups, so they could not tell about one writer.
  if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
  // Signal 0 delivers nothing and just tests for existence. An id that the system has since given
  // to another process counts as alive, so the file stays for a later sweep.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::vector<fs::path> files_of_ended_writers(const fs::path& folder, const WriterOfName& writer_of) {
  std::vector<fs::path> out;
  for (const auto& name : assets_fs::sorted_entry_names(folder)) {
    const auto pid = writer_of(name);
    if (pid && writer_process_has_ended(*pid) && is_plain_file(folder / name)) out.push_back(folder / name);
  }
  return out;
}

std::vector<fs::path> remove_files_of_ended_writers(const fs::path& folder, const WriterOfName& writer_of) {
  InterruptedWorkReport report;
  for (const auto& name : assets_fs::sorted_entry_names(folder))
    if (const auto pid = writer_of(name)) remove_if_dead(folder / name, *pid, report);
  return std::move(report.removed_temporaries);
}

// `.data.relocating-1700-2` gives target `data`, staging, millis 1700, suffix 2. The target is a
// view into `name` and must not outlive it.
std::optional<MoveFolderName> parse_move_folder_name(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  for (const bool staging : {true, false}) {
    const std::string_view marker = staging ? ".relocating-" : ".replaced-";
    // The last marker counts, as a target name may contain one: `.a.replaced-5.replaced-9` has the
    // target `a.replaced-5`. In `.x.relocating-5.replaced-9` the staging try fails on the stamp
    // `5.replaced`, and the second round finds the holding.
    const auto at = name.rfind(marker);
    if (at == std::string_view::npos || at < 2) continue;  // needs a target name
    std::string_view stamp = name.substr(at + marker.size());
    std::uint64_t suffix = 0;
    if (const auto dash = stamp.find('-'); dash != std::string_view::npos) {
      auto n = parse_printed_decimal(stamp.substr(dash + 1));
      // Zero stands for no suffix, so a written `-0` is refused.
      if (!n || *n == 0) continue;
      suffix = *n;
      stamp = stamp.substr(0, dash);
    }
    auto millis = parse_printed_decimal(stamp);
    if (!millis) continue;
    const std::string_view target = name.substr(1, at - 1);
    // Joined to the parent, these would name the parent itself or the folder above it as the
    // target of a restore.
    if (target == "." || target == "..") continue;
    return MoveFolderName{target, staging, *millis, suffix};
  }
  return std::nullopt;
}

std::optional<long> snapshot_temporary_pid(std::string_view name) {
  constexpr std::string_view kPrefix = ".snapshot-", kSuffix = ".tmp";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  // The prefix ends in a character that the suffix lacks, so the two cannot overlap in a short
  // name and the length cannot fall below zero.
  const std::string_view numbers = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const auto dash = numbers.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto pid = parse_printed_decimal(numbers.substr(0, dash));
  auto seq = parse_printed_decimal(numbers.substr(dash + 1));
  // The id must fit a pid_t: writer_process_has_ended casts it, and a larger number would turn
  // into the id of some other process.
  if (!pid || !seq || *pid == 0 || *pid > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  return static_cast<long>(*pid);
}

std::optional<long> annotation_staging_pid(std::string_view name) {
  constexpr std::string_view kSuffix = ".png";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - kSuffix.size());  // stem.pid.nanos.seq
  std::optional<std::uint64_t> numbers[3];
  // Read from the right, since the stem may hold dots: `a.b.120.55.3.png` yields 3, 55 and 120,
  // which leaves `a.b`, and the process id is the last one read.
  for (auto& n : numbers) {
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    n = parse_printed_decimal(rest.substr(dot + 1));
    if (!n) return std::nullopt;
    rest = rest.substr(0, dot);
  }
  const std::uint64_t pid = *numbers[2];
  if (rest.empty() || pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  return static_cast<long>(pid);
}

// Judges by place and name alone and does not ask whether the writer still runs.
bool is_data_dir_temporary(const fs::path& rel_dir, std::string_view name) {
  if (rel_dir.empty()) {
    auto parsed = parse_atomic_write_temporary_name(name);
    return parsed && is_application_file_name(parsed->file_name);
  }
  std::vector<std::string> parts;
  for (const auto& c : rel_dir) parts.push_back(c.string());
  // Depth is part of the rule: `pdf_projects/7/pages` has three parts, an asset shard four. A
  // trailing separator in `rel_dir` would add an empty part and break the match.
  if (parts.size() == 3 && parts[0] == kPdfCacheRoot && is_pdf_cache_slot_folder(parts[2]))
    return parse_atomic_write_temporary_name(name).has_value();
  return parts.size() == 4 && parts[0] == "assets" && shard_temporary_pid(name).has_value();
}

RunningMoveMark::RunningMoveMark(std::vector<fs::path> paths) {
  std::lock_guard lock(g_running_mutex);
  id_ = g_next_mark++;
  g_running.emplace(id_, std::move(paths));
}

// From here on a sweep may treat the folders as leftovers, so the mark has to live until the move
// is done with them.
RunningMoveMark::~RunningMoveMark() {
  std::lock_guard lock(g_running_mutex);
  g_running.erase(id_);
}

InterruptedWorkReport clean_interrupted_work(const InterruptedWorkPlaces& places) {
  InterruptedWorkReport report;
  for (const auto& parent : canonical_unique(places.move_parents)) sweep_move_parent(parent, report);
  // Resolved after the parents are swept: a data folder that the first loop has just restored now
  // exists and is cleaned too, where an earlier resolution would have dropped it.
  for (const auto& dir : canonical_unique(places.data_dirs)) sweep_data_dir(dir, report);
  return report;
}

InterruptedWorkReport clean_interrupted_work() {
  const fs::path default_dir = default_config_dir();
  InterruptedWorkPlaces first;
  for (const auto& dir : {default_dir, resolve_config_dir()})
    if (auto parent = parent_of(dir)) first.move_parents.push_back(*parent);
  // This pass has no data folders, so it restores and removes staging folders without touching
  // temporaries.
  InterruptedWorkReport report = clean_interrupted_work(first);

  // A restored default folder brings its pointer back, which may name another folder.
  const fs::path in_force = resolve_config_dir();
  InterruptedWorkPlaces second;
  if (auto parent = parent_of(in_force)) second.move_parents.push_back(*parent);
  // The default folder is swept even when another is in force.
  second.data_dirs = {in_force, default_dir};
  append(report, clean_interrupted_work(second));
  return report;
}

}  // namespace tova
