#include "shortcut_actions/path_reference_action.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "clipboard_collection/saving/backups.h"
#include "clipboard_collection/saving/duplicate_keys.h"
#include "clipboard_collection/saving/keeping.h"
#include "commands/command_registry.h"
#include "commands/local_change.h"
#include "commands/shell_utils.h"
#include "core/clock.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "image_assets/file_writing.h"
#include "records/path_references/store.h"
#include "shortcut_actions/commands.h"
#include "storage/ai_write_context.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

const json::Record<PathReferenceShortcutResult>& describe(json::Tag<PathReferenceShortcutResult>) {
  static const auto& r = json::describe_record<PathReferenceShortcutResult>("PathReferenceShortcutResult", [](auto& r) {
    r.field("kind", &PathReferenceShortcutResult::kind).required();
    r.field("paths", &PathReferenceShortcutResult::paths).required();
    r.field("count", &PathReferenceShortcutResult::count).required();
    r.field("has_backup", &PathReferenceShortcutResult::has_backup).required();
    r.field("reused", &PathReferenceShortcutResult::reused).required();
    r.field("record_ids", &PathReferenceShortcutResult::record_ids).required();
  });
  return r;
}

PathReferenceShortcutResult empty_path_reference_result() {
  PathReferenceShortcutResult result;
  result.kind = "empty";
  return result;
}

namespace {

constexpr std::uint64_t kMebibyte = 1'048'576;
constexpr const char* kChangedDuringCopy = "复制后 SHA-256 不一致，源文件可能在复制期间发生变化";
constexpr const char* kCleanupFailedJoin = "；同时清理未登记的备份文件失败：";

std::string display(const fs::path& path) { return assets_fs::lossy_text(path); }

std::string stat_failure(const fs::path& path, int error) {
  return fmt::format("Failed to stat {}: {}", display(path), os_error_text(error));
}

// Nanoseconds since the epoch, never the same twice in this process: the ids of new references
// are built from it, and two presses within one clock tick must not share one.
std::int64_t unique_epoch_nanos() {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::int64_t seen = last.load();
  std::int64_t next = now;
  do {
    next = std::max(now, seen + 1);
  } while (!last.compare_exchange_weak(seen, next));
  return next;
}

// The name part of a backup: the source's last component when it is a plain UTF-8 name.
std::string backup_name_part(const fs::path& source) {
  const fs::path name = source.filename();
  const std::string& text = name.native();
  if (text.empty() || text == "." || text == ".." || !is_valid_utf8(text)) return strip_unsafe_filename_chars("file");
  return strip_unsafe_filename_chars(text);
}

std::string backup_file_name(const std::string& time_part, std::uint64_t k, const std::string& name_part) {
  if (k == 0) return "file_" + time_part + "_" + name_part;
  return "file_" + time_part + "_" + std::to_string(k) + "_" + name_part;
}

// A name is free while nothing answers to it (a dangling link is something).
bool name_is_free(const fs::path& path) { return !assets_fs::lstat_path(path).ok(); }

// Copies the regular file at `source` into the new file `temp`: a clone where the file system
// shares blocks, else the kernel's copy, else read and write. The temporary is synced to disk.
Result<Unit, std::string> copy_into_temp(const fs::path& source, const fs::path& temp) {
  // Never waits in open: a FIFO or a device at the path is refused by the handle's type, unread.
  auto opened = open_without_waiting(source);
  if (!opened) return err(os_error_text(opened.error().code));
  if (!S_ISREG(opened->st.st_mode)) return err(std::string("不是普通文件"));
  const int in = opened->fd.get();
  UniqueFd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (out.get() < 0) return err(os_error_text(errno));
  if (::ioctl(out.get(), FICLONE, in) != 0) {
    bool fallback = false;
    for (;;) {
      const ssize_t n = ::copy_file_range(in, nullptr, out.get(), nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
        fallback = true;
        break;
      }
      return err(os_error_text(errno));
    }
    if (fallback) {
      if (::lseek(in, 0, SEEK_SET) < 0 || ::ftruncate(out.get(), 0) != 0 || ::lseek(out.get(), 0, SEEK_SET) < 0)
        return err(os_error_text(errno));
      std::vector<char> buffer(1 << 20);
      for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(os_error_text(errno));
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return err(os_error_text(errno));
          done += w;
        }
      }
    }
  }
  if (const int e = assets_fs::fsync_fd(out.get())) return err(os_error_text(e));
  if (::close(out.release()) != 0) return err(os_error_text(errno));
  return Unit{};
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// One backup: copy, sync, compare digests, then give the copy a free name without ever replacing
// a file (a name taken meanwhile moves on to the next number).
Result<fs::path, std::string> back_up_one(const fs::path& source, const fs::path& folder,
                                          const std::string& time_part, std::uint64_t limit) {
  const std::string name_part = backup_name_part(source);
  std::uint64_t k = 0;
  while (!name_is_free(folder / backup_file_name(time_part, k, name_part))) ++k;
  fs::path target = folder / backup_file_name(time_part, k, name_part);
  if (!target.has_parent_path() || target.parent_path().empty()) return err(std::string("复制目标缺少父目录"));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return err(os_error_text(ec.value()));

  const std::string chosen = target.filename().native();
  const std::string temp_name = "." + (is_valid_utf8(chosen) && !chosen.empty() ? chosen : std::string("asset")) +
                                "." + std::to_string(::getpid()) + "." + std::to_string(unique_epoch_nanos()) +
                                ".tmp";
  const fs::path temp = folder / temp_name;
  auto steps = [&]() -> Result<Unit, std::string> {
    TOVA_CHECK(copy_into_temp(source, temp));
    auto copied = assets_fs::stat_path(temp);
    if (!copied) return err(os_error_text(copied.error().value()));
    // The source may have grown since it was measured.
    if (static_cast<std::uint64_t>(copied->st_size) > limit) return err(std::string(kOverSizeMarker));
    TOVA_TRY(const auto source_digest, sha256_file(source));
    TOVA_TRY(const auto copy_digest, sha256_file(temp));
    if (source_digest != copy_digest) return err(std::string(kChangedDuringCopy));
    for (;;) {
      if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) break;
      if (errno != EEXIST) return err(os_error_text(errno));
      target = folder / backup_file_name(time_part, ++k, name_part);
    }
    (void)assets_fs::fsync_directory(folder);
    return Unit{};
  };
  if (auto done = steps(); !done) {
    remove_quietly(temp);
    return err(std::move(done).error());
  }
  return target;
}

}  // namespace

Result<std::vector<fs::path>, std::string> backup_new_path_files(const std::vector<fs::path>& files,
                                                                 const fs::path& data_dir, std::uint64_t limit) {
  for (const auto& file : files) {
    auto meta = assets_fs::stat_path(file);
    if (!meta) return err(stat_failure(file, meta.error().value()));
    if (static_cast<std::uint64_t>(meta->st_size) > limit) return err(std::string(kOverSizeMarker));
  }
  TOVA_TRY(const fs::path folder, new_asset_shard_path(data_dir, "path"));
  const std::string time_part = assets_fs::format_local_time(clock().now_ms(), "%Y%m%d_%H%M%S");
  std::vector<fs::path> made;
  for (const auto& file : files) {
    auto backup = back_up_one(file, folder, time_part, limit);
    if (!backup) {
      for (const auto& path : made) remove_quietly(path);
      if (backup.error() == kOverSizeMarker) return err(std::string(kOverSizeMarker));
      return err(fmt::format("Failed to copy {}: {}", display(file), backup.error()));
    }
    made.push_back(std::move(*backup));
  }
  return made;
}

Result<Unit, StorageError> touch_path_references_tx(Storage& storage, const std::vector<std::string>& ids) {
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    return touch_path_reference_import_time(conn, ids);
  });
}

namespace {

// What the action announces once every lock is released.
struct PendingEvents {
  std::optional<std::pair<CollectedRecordKind, std::vector<std::string>>> promoted;
};

// The storage error's text, with the over-size marker of a backup passed on alone so the user
// interface can translate it.
std::string backup_error_text(const StorageError& error) {
  const std::string text = error.display();
  if (text.find(kOverSizeMarker) != std::string::npos) return kOverSizeMarker;
  return text;
}

Result<Unit, std::string> promote(Storage& storage, const CollectedRecords& records, PendingEvents& events) {
  auto promoted = promote_collected_records_tx(storage, records);
  if (!promoted) return err(promoted.error().display());
  events.promoted.emplace(records.kind, std::move(*promoted));
  return Unit{};
}

Result<PathReferenceShortcutResult, std::string> run_locked(ShortcutPreamble& preamble, PendingEvents& events) {
  Storage& storage = preamble.storage();
  const AppSettings& settings = preamble.settings;
  const bool also_backup = settings.path_ref_also_backup;
  const std::uint64_t limit = std::uint64_t{settings.path_ref_max_backup_mb} * kMebibyte;

  if (!preamble.files || preamble.files->empty()) return empty_path_reference_result();
  const std::vector<std::string>& files = *preamble.files;
  const std::string hash = files_dedup_key(files);

  // The same clipboard change (or, after a copy, the same content) was recorded already. Only path
  // references answer for it here: a pasted image made from the one file is not a reference.
  TOVA_TRY(auto reusable, find_reusable_recording_input(storage, preamble.seq_after, hash, preamble.copy.has_value(),
                                                        preamble.seq_before));
  if (reusable && reusable->kind == CollectedRecordKind::PathReference) {
    CollectedRecords records = std::move(*reusable);
    if (also_backup) {
      auto backed = backup_referenced_file(storage, records, limit);
      if (!backed) return err(backup_error_text(backed.error()));
      records = std::move(*backed);
      queue_shortcut_recording_input(storage, preamble.seq_after, hash, records);
    }
    TOVA_CHECK(promote(storage, records, events));
    if (auto touched = touch_path_references_tx(storage, records.ids); !touched) return err(touched.error().display());
    PathReferenceShortcutResult result;
    result.paths = records.paths;
    result.count = records.paths.size();
    result.has_backup = also_backup;
    result.reused = true;
    result.record_ids = records.ids;
    return result;
  }

  // Each file once, in clipboard order: an existing reference of it, or a new one.
  struct Item {
    bool existing = false;
    std::size_t index = 0;
  };
  std::vector<Item> items;
  CollectedRecords existing{CollectedRecordKind::PathReference, {}, {}};
  std::vector<fs::path> new_files;
  std::set<fs::path> seen;
  for (const auto& given : files) {
    // A NUL would cut the path short at the system call and name another file.
    if (given.find('\0') != std::string::npos) return err(os_error_text(EINVAL));
    auto canon = assets_fs::canonical(given);
    if (!canon) return err(os_error_text(canon.error().value()));
    if (!seen.insert(*canon).second) continue;
    auto found = find_existing_path_reference(storage, *canon);
    if (!found) return err(found.error().display());
    if (*found && !(*found)->ids.empty()) {
      items.push_back(Item{true, existing.ids.size()});
      existing.ids.push_back((*found)->ids.front());
      existing.paths.push_back((*found)->paths.empty() ? canon->native() : (*found)->paths.front());
    } else {
      items.push_back(Item{false, new_files.size()});
      new_files.push_back(std::move(*canon));
    }
  }
  TOVA_CHECK(verify_clipboard_sequence(preamble.seq_after));

  std::vector<fs::path> backups;
  if (also_backup) {
    for (const auto& file : new_files) {
      auto meta = assets_fs::stat_path(file);
      if (!meta) return err(stat_failure(file, meta.error().value()));
      if (static_cast<std::uint64_t>(meta->st_size) > limit) return err(std::string(kOverSizeMarker));
    }
    if (!existing.ids.empty()) {
      auto backed = backup_referenced_file(storage, existing, limit);
      if (!backed) return err(backup_error_text(backed.error()));
      existing = std::move(*backed);
    }
    if (!new_files.empty()) {
      TOVA_TRY(backups, backup_new_path_files(new_files, preamble.data_dir, limit));
      if (backups.size() != new_files.size()) backups.clear();
    }
  }
  const auto remove_backups = [&backups] {
    std::vector<std::string> notes;
    for (const auto& path : backups)
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        notes.push_back(display(path) + "：" + os_error_text(errno));
    return notes;
  };

  const std::int64_t created_at = clock().now_ms();
  const std::int64_t id_nanos = unique_epoch_nanos();
  std::vector<PathReferenceEntry> entries;
  std::vector<std::string> new_paths;
  for (std::size_t i = 0; i < new_files.size(); ++i) {
    const fs::path& file = new_files[i];
    PathReferenceEntry entry;
    entry.id = fmt::format("path-{}-{}", id_nanos, i);
    // The path's own bytes: a name need not be UTF-8, only messages and JSON show it lossily.
    entry.original_path = file.native();
    const std::string name = file.filename().native();
    entry.filename = is_valid_utf8(name) ? name : std::string();
    if (!backups.empty()) entry.backup_path = backups[i];
    if (auto meta = assets_fs::stat_path(file)) entry.byte_size = static_cast<std::uint64_t>(meta->st_size);
    entry.created_at_ms = created_at;
    new_paths.push_back(also_backup && !backups.empty() ? backups[i].native() : file.native());
    entries.push_back(std::move(entry));
  }
  const bool has_backup = !backups.empty() || (also_backup && !existing.ids.empty());

  if (auto same = verify_clipboard_sequence(preamble.seq_after); !same) {
    remove_backups();
    return err(std::move(same).error());
  }
  if (auto inserted = insert_path_references(storage, entries); !inserted) {
    std::string text = inserted.error().display();
    const auto notes = remove_backups();
    if (!notes.empty()) {
      text += kCleanupFailedJoin;
      for (std::size_t i = 0; i < notes.size(); ++i) text += (i ? "；" : "") + notes[i];
    }
    return err(std::move(text));
  }

  CollectedRecords records{CollectedRecordKind::PathReference, {}, {}};
  for (const auto& item : items) {
    if (item.existing) {
      records.ids.push_back(existing.ids[item.index]);
      records.paths.push_back(existing.paths[item.index]);
    } else {
      records.ids.push_back(entries[item.index].id);
      records.paths.push_back(new_paths[item.index]);
    }
  }
  TOVA_CHECK(promote(storage, records, events));
  if (auto touched = touch_path_references_tx(storage, records.ids); !touched) return err(touched.error().display());
  queue_shortcut_recording_input(storage, preamble.seq_after, hash, records);

  PathReferenceShortcutResult result;
  result.paths = records.paths;
  result.count = records.paths.size();
  result.has_backup = has_backup;
  result.reused = new_files.empty();
  result.record_ids = records.ids;
  return result;
}

}  // namespace

Result<PathReferenceShortcutResult, std::string> run_path_reference_shortcut(
    const StorageState& state, const std::optional<ShortcutContext>& context,
    const std::shared_ptr<LocalChangeFlag>& lan) {
  // The action's writes carry the default source, never a context a reused worker thread kept.
  AiWriteContextGuard write_context(AiWriteContext{});
  PendingEvents events;
  std::optional<Result<PathReferenceShortcutResult, std::string>> ran;
  {
    auto preamble = run_shortcut_preamble(state, &AppSettings::path_ref_copy_selection, context);
    if (!preamble) return err(std::move(preamble).error());
    ran.emplace(run_locked(*preamble, events));
    preamble->release();
  }
  auto outcome = std::move(*ran);
  // Announced with no lock held: listeners may call back into the store or the clipboard.
  if (events.promoted) emit_clipboard_collection_promoted(lan, events.promoted->first, events.promoted->second);
  if (!outcome) return outcome;
  // The JSON shows paths as text, whatever their bytes.
  for (auto& path : outcome->paths) path = assets_fs::lossy_text(std::string_view(path));
  if (outcome->count > 0) emit_workspace_content_added("path", "manual");
  return outcome;
}

void register_path_reference_shortcut_command(CommandRegistry& registry) {
  registry.bind("handle_path_reference_shortcut", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    TOVA_TRY(auto context, ctx.opt_arg<ShortcutContext>("shortcutContext"));
    std::shared_ptr<LocalChangeFlag> lan = ctx.states().try_get<LocalChangeFlag>();
    return ctx.run_blocking([state, lan, context]() -> CommandResult {
      try {
        auto result = run_path_reference_shortcut(*state, context, lan);
        if (!result) return err(CommandError(std::move(result).error()));
        return Reply(json::encode(*result));
      } catch (...) {
        return err(CommandError(task_failure_text(kPathReferenceTaskFailedPrefix, std::current_exception())));
      }
    });
  });
}

}  // namespace tova
