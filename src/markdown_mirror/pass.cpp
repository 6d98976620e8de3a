// The sync pass: every record with an entry first (so records that left the mirror are retired),
// then the selection in pages of ids, then trash retention and the seen cache's upkeep.
#include "markdown_mirror/pass.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include "core/clock.h"
#include "core/folder_listing.h"
#include "history_export/export.h"
#include "markdown_mirror/daily.h"
#include "markdown_mirror/files.h"
#include "markdown_mirror/records.h"
#include "markdown_mirror/output.h"
#include "markdown_mirror/runtime.h"
#include "markdown_mirror/trash.h"
#include "storage/db.h"
#include "storage/store.h"

namespace tova::markdown_mirror {

namespace pass_walk {

inline constexpr std::string_view kInvalidState = "mirror_invalid_state";

Result<RelatedIndex> read_related_index(Storage& storage) {
  auto guard = lock_read_connection(storage);
  if (!guard) return err(guard.error().display());
  return build_related_index(**guard);
}

// One listed entry file of the state walk, loaded and checked, with its key (the name without
// ".json", which must be the entry's own); its error ends the walk when the walk reaches it.
struct WalkEntry {
  Entry entry;
  std::string key;
  // Taken as read from the file's identity: only its kind and id are filled in (its projection and
  // file names are the cache entry's own, its digests unknown), so it is only confirmed through the
  // seen cache; otherwise it is read from its file and stepped as usual.
  bool taken_as_read = false;
  Seen* seen = nullptr;  // the item's cache entry, when taken as read
};

constexpr std::size_t kItemKeyLength = 64;

// The entry of `name` as the seen cache last saw its file, when the file still has that identity
// and the pass needs nothing of the entry but what the cache confirms (no maps, no verification).
std::optional<WalkEntry> entry_taken_as_read(PassContext& pass, int folder_fd, const std::string& name) {
  if (!pass.seen_index || pass_maps_read(pass) || folder_fd < 0 || name.size() != kItemKeyLength + 5) return std::nullopt;
  const std::string_view key = std::string_view(name).substr(0, kItemKeyLength);
  Seen* seen = pass.seen_index->find(key);
  if (seen == nullptr || !seen->entry_file) return std::nullopt;
  const auto now = file_identity_at(folder_fd, name.c_str());
  if (!now || !(*now == seen->entry_file->identity)) {
    seen->entry_file.reset();
    return std::nullopt;
  }
  return WalkEntry{new_record_entry(seen->entry_file->kind, seen->entry_file->id), std::string(key), true, seen};
}

// Remembers the identity of a record entry's file read at `taken_ns` while the entry agrees with
// the item's cache entry, for later passes to take it as read.
void remember_entry_file(PassContext& pass, const std::string& key, const Entry& entry, const FileIdentity& identity,
                         std::int64_t taken_ns) {
  if (!pass.seen_index) return;
  Seen* seen = pass.seen_index->find(key);
  if (seen == nullptr) return;
  seen->entry_file.reset();
  if (entry.day || entry.pending || !entry.projection || *entry.projection != seen->fingerprint) return;
  if (entry.files.size() != seen->files.size() || !file_identity_settled(identity, taken_ns)) return;
  auto b = seen->files.begin();
  for (const auto& [path, digest] : entry.files) {
    if (path != (b++)->first) return;
  }
  seen->entry_file = SeenEntryFile{identity, entry.kind, entry.id};
}

// `taken_ns`: the wall clock before the file was opened.
Result<WalkEntry> load_walk_entry(PassContext& pass, const ResolvedMirrorBase& state_folder, int folder_fd,
                                  const std::string& name, std::int64_t taken_ns) {
  std::optional<Entry> loaded;
  std::optional<FileIdentity> identity;
  // A listed name is one component: read at once (no link followed, a regular file only), from
  // the folder the walk holds open when it could open it. Only a name that does not read as an
  // entry goes through the join, whose look then gives its verdict (a folder or a link at the
  // name is an unsafe path, not a bad entry).
  if (name.find_first_of(":\\") == std::string::npos) {
    FileIdentity read_from;
    auto direct = folder_fd >= 0 ? load_mirror_entry_at(folder_fd, name, &read_from)
                                 : load_mirror_entry(state_folder.path() / name);
    if (direct && *direct) {
      loaded = std::move(**direct);
      if (folder_fd >= 0) identity = read_from;
    }
  }
  if (!loaded) {
    TOVA_TRY(const std::filesystem::path path, state_folder.join(name, false));
    TOVA_TRY(loaded, load_mirror_entry(path));
  }
  if (!loaded) return err(std::string(kInvalidState));  // vanished during the walk
  std::string key = mirror_item_key(*loaded);
  if (name.size() != key.size() + 5 || !name.starts_with(key) || !name.ends_with(".json"))
    return err(std::string(kInvalidState));
  if (loaded->day && !is_mirror_day(*loaded->day)) return err(std::string(kInvalidState));
  if (identity) remember_entry_file(pass, key, *loaded, *identity, taken_ns);
  return WalkEntry{std::move(*loaded), std::move(key)};
}

// The records of a page of entries that the seen cache may confirm, read in a few statements per
// kind into the record cache instead of one transaction each. Only a help: a failed read leaves
// the records to their own reads.
void read_walk_page(PassContext& pass, const std::vector<Result<WalkEntry>>& page) {
  if (pass.verify) return;  // nothing is confirmed from the cache
  std::map<RecordKind, std::vector<std::string>> ids;
  for (const Result<WalkEntry>& item : page) {
    if (!item) continue;
    const Entry& entry = item->entry;
    if (!item->taken_as_read && (entry.day || entry.pending || !entry.projection)) continue;
    if (pass.record_cache.contains(RecordRef{entry.kind, entry.id})) continue;
    ids[entry.kind].push_back(entry.id);
  }
  for (const auto& [kind, kind_ids] : ids) {
    std::unordered_map<std::string, MirrorRecord> read;
    {
      auto guard = lock_read_connection(pass.storage);
      if (!guard) return;
      const db::Connection& conn = **guard;
      if (!conn.execute_batch("BEGIN DEFERRED")) return;
      const bool done = static_cast<bool>(read_mirror_page(conn, pass.data_folder, pass.config, kind, kind_ids, read));
      const bool committed = done && static_cast<bool>(conn.execute_batch("COMMIT"));
      if (!conn.is_autocommit()) (void)conn.execute_batch("ROLLBACK");
      if (!committed) continue;
    }
    for (auto& [id, record] : read) {
      RecordRef ref{kind, id};
      pass.page_read.insert(ref);
      pass.record_cache.insert_or_assign(std::move(ref), std::optional<MirrorRecord>(std::move(record)));
    }
  }
}

// Step 6: every entry file of the state folder; record entries are stepped, day entries collected.
// False when a stop request ended the walk.
Result<bool> walk_state_folder(PassContext& pass, MirrorStatus& progress, std::unordered_set<RecordRef>& handled,
                               std::map<std::string, Entry>& days) {
  // Listed through one descriptor, which the entry reads then use too: the folder's path is not
  // resolved again for every name.
  const auto os_text = [](int e) { return std::error_code(e, std::generic_category()).message(); };
  const int listed = ::open(pass.state_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return err(os_text(errno));
  auto dir = FolderReader::adopt(listed);
  if (!dir) return err(os_text(dir.error()));
  const int dir_fd = dir->fd();
  // Checked once for the walk rather than for every name joined under it.
  TOVA_TRY(const ResolvedMirrorBase state_folder, ResolvedMirrorBase::resolve(pass.state_folder));
  bool listed_all = false;
  while (!listed_all) {
    // A page of entries in listing order, loaded before any is stepped so that their records can
    // be read together; an error keeps its place, so the entries listed before it are stepped.
    std::vector<Result<WalkEntry>> page;
    const std::int64_t taken_ns = wall_clock_ns();
    while (page.size() < kSelectionPageSize) {
      const auto item = dir->next();
      if (!item || !*item) {
        if (!item) page.push_back(err(os_text(item.error())));
        listed_all = true;
        break;
      }
      const std::string_view name = (*item)->name;
      if (!name.ends_with(".json")) continue;
      std::string listed(name);
      if (auto taken = entry_taken_as_read(pass, dir_fd, listed)) {
        page.push_back(std::move(*taken));
        continue;
      }
      page.push_back(load_walk_entry(pass, state_folder, dir_fd, listed, taken_ns));
    }
    if (pass_stopped(pass)) return false;
    read_walk_page(pass, page);
    for (Result<WalkEntry>& item : page) {
      if (pass_stopped(pass)) return false;
      if (!item) return err(std::move(item).error());
      if (item->taken_as_read) {
        if (confirm_entry_taken_as_read(pass, item->entry, *item->seen, progress)) {
          handled.insert(RecordRef{item->entry.kind, item->entry.id});
          publish_progress(pass, progress);
          continue;
        }
        // Stepped after all: from its file, with the checks of every read.
        item = load_walk_entry(pass, state_folder, dir_fd, item->key + ".json", wall_clock_ns());
        if (!item) return err(std::move(item).error());
      }
      Entry& entry = item->entry;
      const std::string& key = item->key;
      if (entry.day) {
        std::string day = *entry.day;
        days.insert_or_assign(std::move(day), std::move(entry));
        continue;
      }
      handled.insert(RecordRef{entry.kind, entry.id});
      write_mirror_record(pass, std::move(entry), key, progress);
      publish_progress(pass, progress);
    }
  }
  return true;
}

// Step 7: the selection of every kind, in pages; records already handled are not stepped twice.
Result<bool> walk_selection(PassContext& pass, MirrorStatus& progress, std::unordered_set<RecordRef>& handled,
                            std::int64_t now_ms) {
  for (const RecordKind kind : pass.config.kinds) {
    if (pass_stopped(pass)) return false;
    std::string cursor;
    while (true) {
      TOVA_TRY(const std::vector<std::string> ids, select_mirror_page(pass.storage, pass.config, kind, cursor, now_ms));
      if (ids.empty()) break;
      cursor = ids.back();
      for (const std::string& id : ids) {
        if (pass_stopped(pass)) return false;
        // By the record (a record entry's key is the digest of its kind and id): the key is made
        // only for a record no entry named.
        if (!handled.insert(RecordRef{kind, id}).second) continue;
        const std::string key = mirror_item_key(kind, id);
        write_mirror_record(pass, new_record_entry(kind, id), key, progress);
        publish_progress(pass, progress);
      }
      if (pass_stopped(pass)) return false;
    }
  }
  return true;
}

}  // namespace pass_walk

void publish_progress(const PassContext& pass, const MirrorStatus& progress) {
  publish_mirror_status(pass.runtime, progress);
}

Result<std::vector<std::string>> select_mirror_page(Storage& storage, const MirrorConfig& config, RecordKind kind,
                                                    std::string_view after_id, std::int64_t now_ms) {
  const ExportFilter filter = mirror_selection_filter(config, now_ms);
  if (auto valid = validate_export_filter(filter); !valid) return err(valid.error().display());
  ExportFilterSql sql = export_filter_sql(kind, filter);
  sql.params.emplace_back(std::string(after_id));
  const std::string text = "SELECT r.id FROM " + std::string(record_kind_table(kind)) + " r WHERE " + sql.where_sql +
                           " AND r.id > ? ORDER BY r.id LIMIT " + std::to_string(kSelectionPageSize);
  auto guard = lock_read_connection(storage);
  if (!guard) return err(guard.error().display());
  auto stmt = (**guard).prepare(text);
  if (!stmt) return err(stmt.error().display());
  if (auto bound = stmt->bind_all(sql.params); !bound) return err(bound.error().display());
  std::vector<std::string> ids;
  while (true) {
    auto row = stmt->step();
    if (!row) return err(row.error().display());
    if (!*row) break;
    auto id = stmt->get_text(0);
    if (!id) return err(id.error().display());
    ids.push_back(std::move(*id));
  }
  return ids;
}

PassOutcome run_mirror_pass(Storage& storage, const std::filesystem::path& data_folder, const MirrorConfig& config,
                            Runtime& runtime, MirrorStatus& progress, Cache& cache, std::string render_text,
                            std::string settings_digest, bool full_verification) {
  TOVA_TRY(const MirrorFolders folders, open_mirror_output(data_folder, config));
  // What killed writers left (whole texts of records, some of them private by now) goes before
  // anything is written; the pass lock and the single-instance lock keep every live writer's
  // temporary file locked meanwhile.
  (void)sweep_abandoned_temp_files(folders.output);
  (void)sweep_abandoned_temp_files(folders.state);
  if (!seen_cache_belongs_to(cache, folders.state)) load_seen_cache(cache, folders.state);
  const std::int64_t now_ms = clock().now_ms();
  // An unsigned difference: a verification time in the future also asks for a full verification.
  // A folder claimed again after a deletion was cut short lost files the seen cache still counts.
  const bool verify = full_verification || folders.reclaimed || static_cast<std::uint64_t>(now_ms) -
                                                       static_cast<std::uint64_t>(cache.verified_at) >=
                                                   static_cast<std::uint64_t>(kFullVerificationAgeMs);
  std::optional<RelatedIndex> related;
  if (config.include_related) {
    TOVA_TRY(RelatedIndex index, pass_walk::read_related_index(storage));
    related = std::move(index);
  }
  PassContext pass{folders.output,   folders.state, mirror_config_fingerprint(config), std::move(related),
                   storage,          data_folder,   config,                            runtime,
                   std::move(render_text), std::move(settings_digest), cache,
                   {},               {},            {},                                {},
                   {},               verify,        false,                             {},
                   {},               {}};

  // Made once the cache is loaded; the cache loses no entry before the pass's upkeep at its end.
  if (!verify) pass.seen_index.emplace(cache);
  pass.serial = next_seen_pass_serial();
  std::unordered_set<RecordRef> handled;
  // Sized for the items the seen cache holds (about what this pass steps), so that the maps are
  // not rebuilt again and again as they grow.
  const std::size_t expected = cache.records.size();
  handled.reserve(expected);
  pass.visited.reserve(expected);
  if (pass_maps_read(pass)) {
    pass.link_map.reserve(expected);
    pass.entry_map.reserve(expected);
  }
  std::map<std::string, Entry> days;
  TOVA_TRY(bool completed, pass_walk::walk_state_folder(pass, progress, handled, days));
  if (completed) {
    TOVA_TRY(const bool selected, pass_walk::walk_selection(pass, progress, handled, now_ms));
    completed = selected;
  }
  if (completed && config.daily_notes && !pass_stopped(pass)) {
    TOVA_CHECK(run_daily_notes(pass, std::move(days), progress));
  }
  if (completed && config.trash_retention_days && !pass_stopped(pass)) {
    const std::int64_t cutoff =
        clock().now_ms() - static_cast<std::int64_t>(*config.trash_retention_days) * 86'400'000;
    TOVA_TRY(const Review review, preview_trash_cleanup(pass.output_folder, pass.state_folder, cutoff));
    TOVA_TRY(const std::uint64_t purged, purge_trash_cleanup(pass.output_folder, pass.state_folder, review));
    (void)purged;
  }
  if (completed && pass_stopped(pass)) completed = false;
  pass.seen_index.reset();  // the upkeep erases entries
  if (completed) {
    prune_seen_cache(cache, pass.visited, verify, now_ms, pass.serial);
    if (cache.changed) TOVA_CHECK(save_seen_cache(cache, pass.state_folder));
  }
  return PassResult{completed, !pass.unclean};
}

}  // namespace tova::markdown_mirror
