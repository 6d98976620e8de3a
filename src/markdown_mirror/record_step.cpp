// One record's step of a pass: bring the record's files in line with the store, or retire them
// when the record left the mirror. A failure never ends the pass: it drops the record's seen entry
// and becomes an issue.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "history_export/export.h"
#include "markdown_mirror/config.h"
#include "markdown_mirror/daily.h"
#include "markdown_mirror/output.h"
#include "markdown_mirror/pass.h"
#include "markdown_mirror/records.h"
#include "markdown_mirror/render.h"
#include "markdown_mirror/runtime.h"
#include "markdown_mirror/seen_cache.h"
#include "markdown_mirror/state.h"
#include "markdown_mirror/trash.h"
#include "records/history/record_services.h"
#include "storage/db.h"
#include "storage/store.h"

namespace tova::markdown_mirror {

namespace record_step {

inline constexpr std::string_view kCancelled = "mirror_cancelled";
inline constexpr std::string_view kRecordChanged = "mirror_record_changed";

// The snapshot read: one deferred read transaction on a pooled connection, so the record and its
// related records come from one state of the store.
Result<std::optional<MirrorRecord>> snapshot_read(PassContext& pass, const Entry& entry, bool& private_now,
                                                  std::optional<std::int64_t>& private_ms) {
  // Without related records the record is all the snapshot holds, and the page's read transaction
  // already gave it from one state of the store: it is taken as read, without a transaction of its
  // own (nothing else reads it later in the pass).
  if (!pass.related_index) {
    const RecordRef self{entry.kind, entry.id};
    if (pass.page_read.contains(self)) {
      if (auto cached = pass.record_cache.find(self); cached != pass.record_cache.end() && cached->second) {
        std::optional<MirrorRecord> record = std::move(cached->second);
        pass.record_cache.erase(cached);
        return record;
      }
    }
  }
  auto guard = lock_read_connection(pass.storage);
  if (!guard) return err(guard.error().display());
  const db::Connection& conn = **guard;
  if (auto begun = conn.execute_batch("BEGIN DEFERRED"); !begun) return err(begun.error().display());
  auto collected = collect_related_records(pass, conn, entry.kind, entry.id, false);
  if (!collected) {
    (void)conn.execute_batch("ROLLBACK");
    return err(std::move(collected).error());
  }
  // Only an absent record that owns files needs telling "made private" from "deleted or filtered".
  if (!collected->has_value() && !entry.files.empty()) {
    auto now_private = record_now_private(conn, entry.kind, entry.id);
    if (!now_private) {
      (void)conn.execute_batch("ROLLBACK");
      return err(std::move(now_private).error());
    }
    private_now = *now_private;
    // Only its time is taken (its text is dropped here): the day whose note lists it now, which
    // after a time-zone change is not the date its kept file name carries.
    if (private_now && pass.config.daily_notes) {
      std::vector<ExportRecord> rows;
      auto read = collect_export_entries(conn, pass.data_folder, entry.kind, mirror_selection_filter(pass.config),
                                         entry.id, rows);
      if (!read) {
        (void)conn.execute_batch("ROLLBACK");
        return err(read.error().display());
      }
      if (!rows.empty()) private_ms = rows.front().timestamp;
    }
  }
  if (auto committed = conn.execute_batch("COMMIT"); !committed) {
    if (!conn.is_autocommit()) (void)conn.execute_batch("ROLLBACK");
    return err(committed.error().display());
  }
  return collected;
}

// Steps 24-27: every owned file leaves; a later failure replaces an earlier one, a failure that
// leaves a `pending` stops at once.
Status<> retire_record(PassContext& pass, Entry& entry, const std::string& key, DisposeMode mode,
                       MirrorStatus& progress) {
  std::optional<std::string> failure;
  const std::vector<std::string> paths = [&] {
    std::vector<std::string> out;
    for (const auto& [path, digest] : entry.files) out.push_back(path);
    return out;
  }();
  for (const std::string& path : paths) {
    auto moved = retire_mirror_file(pass.output_folder, pass.state_folder, entry, path, std::nullopt, mode);
    if (!moved) {
      failure = std::move(moved).error();
      if (entry.pending) break;
      continue;
    }
    if (*moved) ++progress.retired;
  }
  if (!failure && entry.files.empty() && !entry.pending) {
    TOVA_CHECK(delete_mirror_entry_file(pass.state_folder, key));
  }
  if (failure) return err(std::move(*failure));
  return ok_status();
}

// The writer connection held from the fresh read to the last retirement (steps 14-21).
Status<> commit_under_writer(PassContext& pass, Entry& entry, const MirrorRecord& snapshot,
                             std::vector<PlannedOutput>& outputs, DisposeMode mode, const std::string& fingerprint,
                             MirrorStatus& progress, bool& wrote) {
  auto guard = lock_writer_connection(pass.storage);
  if (!guard) return err(guard.error().display());
  const db::Connection& conn = **guard;
  TOVA_TRY(const std::optional<MirrorRecord> fresh, collect_related_records(pass, conn, entry.kind, entry.id, true));
  TOVA_TRY(const std::string fresh_view, record_view_json(fresh));
  TOVA_TRY(const std::string snapshot_view, record_view_json(std::optional<MirrorRecord>(snapshot)));
  if (fresh_view != snapshot_view) return err(std::string(kRecordChanged));
  TOVA_CHECK(verify_entry_files(pass.output_folder, entry));
  const std::unordered_set<std::string> rendered = planned_path_set(outputs);
  const std::vector<std::string> stale = stale_output_paths(entry, rendered);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // With nothing left to retire, the last commit's save already follows every file of the
    // rendering, so it carries the new fingerprint: one durable write fewer per written record.
    std::optional<std::string> projection;
    if (stale.empty() && i + 1 == outputs.size()) projection = fingerprint;
    TOVA_TRY(const WriteOutcome outcome, commit_mirror_file(pass.output_folder, pass.state_folder, entry,
                                                            outputs[i].path, std::move(outputs[i].content), mode,
                                                            projection));
    if (outcome.written) wrote = true;
  }
  for (const std::string& path : stale) {
    TOVA_TRY(const bool moved, retire_mirror_file(pass.output_folder, pass.state_folder, entry, path, std::nullopt, mode));
    if (moved) ++progress.retired;
  }
  return ok_status();
}

// Steps 2-28; an error is the step's failure. `hand_over`: the caller keeps nothing of the entry,
// so a confirmed record's entry moves into the entry map instead of being copied there.
Status<> run_step(PassContext& pass, Entry& entry, const std::string& key, MirrorStatus& progress, bool hand_over) {
  // A folder deleted during the pass is not made again without its marker: the marker is looked at
  // before the first change this step makes (a record the seen cache confirms makes none).
  bool claimed = false;
  const auto claim = [&]() -> Status<> {
    if (!claimed) TOVA_CHECK(check_output_claimed(pass.output_folder));
    claimed = true;
    return ok_status();
  };
  if (entry.pending) TOVA_CHECK(claim());
  TOVA_CHECK(recover_pending_entry(pass.output_folder, pass.state_folder, entry));
  // Paths the record owned before anything changes them: a private record's trash and day notes
  // are found from them.
  std::vector<std::string> owned_before;
  for (const auto& [path, digest] : entry.files) owned_before.push_back(path);

  const RecordRef self{entry.kind, entry.id};
  std::optional<MirrorRecord> record;
  DisposeMode mode = DisposeMode::Trash;
  std::vector<std::string> links;
  std::string fingerprint;
  std::int64_t record_ms = 0;
  std::optional<std::string> source;
  while (true) {
    bool private_now = false;
    std::optional<std::int64_t> private_ms;
    TOVA_TRY(record, snapshot_read(pass, entry, private_now, private_ms));
    mode = dispose_mode_for(record, private_now);
    if (!record) {
      pass.visited.erase(key);  // visited by a page's read that its own read no longer finds
      pass.link_map.erase(key);
      TOVA_CHECK(claim());
      if (mode == DisposeMode::Erase) TOVA_CHECK(erase_private_traces(pass, entry, owned_before, private_ms));
      return retire_record(pass, entry, key, mode, progress);
    }
    pass.visited.insert(key);
    TOVA_TRY(links, related_link_targets(pass, record->related));
    TOVA_TRY(fingerprint, mirror_record_fingerprint(pass, *record, links));
    record_ms = record->record.timestamp;
    source = mirror_record_source_file(*record);
    const auto seen_confirms = [&] {
      if (!pass.seen_index) return check_seen_entry(pass.cache, key, fingerprint, pass.output_folder, entry.files, source);
      const Seen* seen = pass.seen_index->find(key);
      return seen != nullptr && check_seen_entry(*seen, fingerprint, pass.output_folder, entry.files, source);
    };
    if (!pass.verify && !entry.pending && entry.projection && *entry.projection == fingerprint && seen_confirms()) {
      pass.page_read.erase(self);
      if (!pass_maps_read(pass)) return ok_status();
      if (hand_over) register_mirrored_record(pass, key, std::move(entry), record_ms, fingerprint);
      else register_mirrored_record(pass, key, entry, record_ms, fingerprint);
      return ok_status();
    }
    // A record read with its page is rendered only from a snapshot of its own.
    if (pass.page_read.erase(self) == 0) break;
    pass.record_cache.erase(self);
  }
  TOVA_CHECK(claim());
  // Registered before anything can fail, so that the record's existing Markdown file can still be
  // linked and listed (a confirmed record is registered once, with its fingerprint).
  if (!entry.files.empty() && pass_maps_read(pass)) register_mirrored_record(pass, key, entry, record_ms, std::string());
  ++progress.verified;
  TOVA_CHECK(verify_entry_files(pass.output_folder, entry));
  TOVA_TRY(std::vector<PlannedOutput> outputs, render_record_files(pass, entry, *record, links));
  if (pass_stopped(pass)) return err(std::string(kCancelled));

  // A masked record's earlier clear text goes with its first masked rendering.
  if (mode == DisposeMode::Erase) TOVA_CHECK(erase_private_traces(pass, entry, owned_before));
  bool wrote = false;
  TOVA_CHECK(commit_under_writer(pass, entry, *record, outputs, mode, fingerprint, progress, wrote));
  if (wrote) ++progress.written;
  if (entry.projection != fingerprint) {
    entry.projection = fingerprint;
    TOVA_CHECK(save_mirror_entry(pass.state_folder, entry));
  }
  update_seen_entry(pass.cache, key, fingerprint, pass.output_folder, entry.files, source);
  if (pass_maps_read(pass)) register_mirrored_record(pass, key, entry, record_ms, fingerprint);
  return ok_status();
}

}  // namespace record_step

bool confirm_entry_taken_as_read(PassContext& pass, const Entry& entry, Seen& seen, MirrorStatus& progress) {
  if (pass.verify || !pass.seen_index || pass_maps_read(pass)) return false;
  const RecordRef self{entry.kind, entry.id};
  const auto confirmed = [&]() -> bool {
    bool private_now = false;
    std::optional<std::int64_t> private_ms;
    auto record = record_step::snapshot_read(pass, entry, private_now, private_ms);
    if (!record || !*record) return false;
    auto links = related_link_targets(pass, (*record)->related);
    if (!links) return false;
    auto fingerprint = mirror_record_fingerprint(pass, **record, *links);
    // The entry's projection and file names are the cache entry's own here: what check_seen_entry
    // compares beyond them is the fingerprint, the source and the stamps.
    if (!fingerprint || *fingerprint != seen.fingerprint) return false;
    const std::optional<std::string> source = mirror_record_source_file(**record);
    if (seen.source ? (!source || *source != seen.source->path) : source.has_value()) return false;
    return verify_seen_outputs(seen, pass.output_folder);
  }();
  // Either way the record is read again on its own if it is stepped after all.
  pass.page_read.erase(self);
  pass.record_cache.erase(self);
  if (!confirmed) return false;
  ++progress.scanned;
  seen.confirmed_in = pass.serial;
  return true;
}

bool pass_maps_read(const PassContext& pass) { return pass.config.daily_notes || pass.related_index.has_value(); }

bool pass_stopped(const PassContext& pass) {
  return pass.runtime.stop_request().load(std::memory_order_relaxed);
}

Result<bool> record_now_private(const db::Connection& conn, RecordKind kind, std::string_view id) {
  auto ids = record_tag_ids(conn, kind, id);
  if (!ids) return err(ids.error().display());
  return std::find(ids->begin(), ids->end(), kPrivateTagId) != ids->end();
}

DisposeMode dispose_mode_for(const std::optional<MirrorRecord>& record, bool private_now) {
  if (record) return record->redacted ? DisposeMode::Erase : DisposeMode::Trash;
  return private_now ? DisposeMode::Erase : DisposeMode::Trash;
}

std::optional<std::string> day_of_record_path(std::string_view markdown_path) {
  const auto slash = markdown_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? markdown_path : markdown_path.substr(slash + 1);
  if (name.size() < 11 || name[10] != '-' || !name.ends_with(".md")) return std::nullopt;
  std::string day(name.substr(0, 10));
  if (!is_mirror_day(day)) return std::nullopt;
  return day;
}

Status<> erase_private_traces(PassContext& pass, const Entry& entry, const std::vector<std::string>& paths,
                              std::optional<std::int64_t> record_ms) {
  TOVA_CHECK(delete_trash_for_paths(pass.output_folder, pass.state_folder, paths));
  if (!pass.config.daily_notes) return ok_status();
  const std::string key = mirror_item_key(entry);
  // The day this pass knows for the record (it was listed before it became private), the day of
  // its time now, and the day its file name carries (the file keeps its first name, so after a
  // time-zone change that is the day it was listed under before).
  std::set<std::string> days;
  if (auto known = pass.entry_map.find(key); known != pass.entry_map.end()) {
    if (auto day = mirror_day_of(known->second.record_ms)) days.insert(*day);
  }
  if (record_ms) {
    if (auto day = mirror_day_of(*record_ms)) days.insert(*day);
  }
  for (const std::string& path : paths) {
    if (auto day = day_of_record_path(path)) days.insert(*day);
  }
  // Trashed versions of those notes may hold the record's clear text too, also those retired
  // with a day that lost its records and so never remembered as the day's versions.
  std::vector<std::string> notes;
  for (const std::string& day : days) {
    notes.push_back(daily_note_path(day));
    pass.erase_days.insert(day);
  }
  return delete_trash_for_paths(pass.output_folder, pass.state_folder, notes);
}

Result<std::vector<std::string>> related_link_targets(PassContext& pass, const std::vector<RelatedEntry>& related) {
  return related_link_targets_in(pass.config.daily_notes, pass.state_folder, pass.link_map, &load_mirror_entry,
                                 related);
}

void write_mirror_record(PassContext& pass, Entry& entry, MirrorStatus& progress) {
  write_mirror_record(pass, entry, mirror_item_key(entry), progress);
}

namespace record_step {

void step_record(PassContext& pass, Entry& entry, const std::string& key, MirrorStatus& progress, bool hand_over) {
  ++progress.scanned;
  // Taken first: a handed-over entry may be gone once the step confirmed it.
  std::optional<RecordRef> self;
  if (!pass.related_index) self = RecordRef{entry.kind, entry.id};
  auto done = run_step(pass, entry, key, progress, hand_over);
  if (self) {
    // Each record is stepped once a pass, and without related records no other step reads it:
    // a pass over a large history keeps no copy of every record it looked at.
    pass.page_read.erase(*self);
    pass.record_cache.erase(*self);
  }
  if (done) return;
  // Staged files that were not committed are removed with the planned outputs; the next pass
  // checks this record in full.
  forget_seen_entry(pass.cache, key);
  const std::string& error = done.error();
  if (error == record_step::kCancelled) return;
  pass.unclean = true;
  record_pass_issue(progress, entry, error);
}

}  // namespace record_step

void write_mirror_record(PassContext& pass, Entry& entry, const std::string& key, MirrorStatus& progress) {
  record_step::step_record(pass, entry, key, progress, false);
}

void write_mirror_record(PassContext& pass, Entry&& entry, const std::string& key, MirrorStatus& progress) {
  record_step::step_record(pass, entry, key, progress, true);
}

}  // namespace tova::markdown_mirror
