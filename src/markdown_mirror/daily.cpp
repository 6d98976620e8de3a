// Daily notes: a day's records read fresh under the writer connection and written as one note.
#include "markdown_mirror/daily.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/crypto.h"
#include "core/json.h"
#include "markdown_mirror/files.h"
#include "markdown_mirror/output.h"
#include "markdown_mirror/records.h"
#include "markdown_mirror/render.h"
#include "markdown_mirror/runtime.h"
#include "markdown_mirror/seen_cache.h"
#include "markdown_mirror/trash.h"
#include "storage/store.h"

namespace tova::markdown_mirror {

namespace daily_detail {

// Marks a note abandoned by a stop request. run_daily_notes compares against this text so that a
// stop is not recorded as an issue.
inline constexpr std::string_view kCancelled = "mirror_cancelled";

// A title keeps its backslashes; in a heading each is doubled, so that none escapes what follows it.
std::string heading_text(std::string_view label) {
  // Example: C:\temp becomes C:\\temp; text without a backslash comes back unchanged.
  std::string out;
  out.reserve(label.size());
  for (const char c : label) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A slot handed back by the seen cache is deleted only when its receipt still describes it and
// the file is intact; anything else stays for the retention purge.
void drop_old_version(const PassContext& pass, const std::string& slot) {
  // A cached slot that does not lie under the trash prefix is ignored, so this function cannot
  // delete a live note.
  if (slot.rfind(kTrashFolderPrefix, 0) != 0) return;
  auto receipt = load_mirror_receipt(pass.state_folder / kReceiptFolderName / receipt_file_name(slot));
  if (!receipt || !receipt->has_value() || (*receipt)->path != slot) return;
  auto joined = safe_mirror_join(pass.output_folder, slot, false);
  if (!joined) return;
  auto digest = mirror_file_digest(*joined);
  if (!digest || !digest->has_value() || **digest != (*receipt)->digest) return;
  (void)delete_trash_item(pass.output_folder, pass.state_folder, **receipt);
}

}  // namespace daily_detail

// The path depends on the day alone, so rewriting a day replaces the same file.
std::string daily_note_path(std::string_view day) {
  return std::string(kDailyFolderPrefix) + std::string(day) + ".md";
}

// Digest of what decides a day's note: render text, configuration, day, and each item's key with
// its fingerprint, in order. Two items give [2,"…","…","2024-05-01",[["k1","f1"],["k2","f2"]]]
// before hashing. The items must arrive sorted, since another order gives another digest and so a
// needless rewrite. A key absent from the entry map counts with an empty fingerprint.
std::string daily_note_projection(const PassContext& pass, std::string_view day, const std::vector<DayItem>& items) {
  std::string text = "[2,";
  json::append_quoted(text, pass.render_text);
  text += ',';
  json::append_quoted(text, pass.config_fingerprint);
  text += ',';
  json::append_quoted(text, day);
  text += ",[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ',';
    text += '[';
    json::append_quoted(text, items[i].key);
    text += ',';
    const auto found = pass.entry_map.find(items[i].key);
    json::append_quoted(text, found == pass.entry_map.end() ? std::string() : found->second.fingerprint);
    text += ']';
  }
  text += "]]";
  return sha256_hex_of(text);
}

// Takes the first file under attachments/ in the entry's path order. The note lies in a subfolder,
// so attachments/a.png becomes ![](../attachments/a.png), while the Obsidian form
// ![[attachments/a.png]] keeps the path as it is. Gives none when the record has no source file.
std::optional<std::string> daily_image_embed(const MirrorRecord& record, const Entry& record_entry,
                                             bool obsidian_links) {
  if (!mirror_record_source_file(record)) return std::nullopt;
  for (const auto& [path, digest] : record_entry.files) {
    if (path.size() > 11 && path.rfind("attachments/", 0) == 0)
      return obsidian_links ? "![[" + path + "]]" : "![](../" + path + ")";
  }
  return std::nullopt;
}

Status<> write_daily_note(PassContext& pass, std::string_view day, const std::vector<DayItem>& items, Entry& entry,
                          MirrorStatus& progress) {
  // An interrupted earlier move is settled first, because the steps below compare and change the
  // entry's files and pending state.
  TOVA_CHECK(recover_pending_entry(pass.output_folder, pass.state_folder, entry));
  const std::string key = mirror_day_key(day);
  const std::string projection = daily_note_projection(pass, day, items);
  const bool erasing = pass.erase_days.count(std::string(day)) > 0;
  const DisposeMode mode = erasing ? DisposeMode::Erase : DisposeMode::Trash;
  // The shortcut needs all of these: no erasing, no verify pass, nothing pending, the stored
  // projection equal, and the seen cache agreeing about the files. An erasing day always goes on,
  // since its old versions must go even if the note would come out the same.
  if (!erasing && !pass.verify && !entry.pending && entry.projection == projection &&
      check_seen_entry(pass.cache, key, projection, pass.output_folder, entry.files, std::nullopt)) {
    return ok_status();
  }
  ++progress.verified;
  // A day that listed a now private record: its remembered versions go, not only the newest.
  if (erasing) {
    if (auto seen = pass.cache.records.find(key); seen != pass.cache.records.end()) {
      std::vector<std::string> versions = std::move(seen->second.versions);
      seen->second.versions.clear();
      pass.cache.changed = true;
      for (const std::string& slot : versions) daily_detail::drop_old_version(pass, slot);
    }
  }
  // Turns false when a record is missing or its fresh fingerprint differs from the entry map's.
  // The note is still written from the fresh data, but it is not marked as up to date.
  bool consistent = true;
  {
    // The guard lives to the end of this block, past the file commit, so the lock covers both
    // reading the records and writing the note made from them.
    auto guard = lock_writer_connection(pass.storage);
    if (!guard) return err(guard.error().display());
    const db::Connection& conn = **guard;
    const std::string own_path = daily_note_path(day);
    std::string body = "# " + std::string(day) + "\n";
    std::set<std::string> related;
    std::size_t rendered = 0;
    for (const DayItem& item : items) {
      // Checked before each record, so a stop during a long day leaves the old note in place:
      // nothing is committed until the loop has ended.
      if (pass_stopped(pass)) return err(std::string(daily_detail::kCancelled));
      const auto mapped = pass.entry_map.find(item.key);
      if (mapped == pass.entry_map.end()) {
        consistent = false;
        continue;
      }
      const MappedEntry value = mapped->second;
      TOVA_TRY(const std::optional<MirrorRecord> record,
               collect_related_records(pass, conn, value.entry.kind, value.entry.id, true));
      if (!record) {
        consistent = false;
        continue;
      }
      TOVA_TRY(const std::vector<std::string> targets, related_link_targets(pass, record->related));
      TOVA_TRY(const std::string fingerprint, mirror_record_fingerprint(pass, *record, targets));
      const bool same = fingerprint == value.fingerprint;
      std::vector<std::string> links;
      for (const std::string& target : targets) {
        // The set removes repeats and fixes the byte order, so the same links give the same front
        // matter. The note's own path is left out here but stays in the record's links.
        if (target != own_path) related.insert(pass.config.obsidian_links ? "[[" + target + "]]" : target);
        // The note itself lies under this prefix, so a target made by daily_note_path for
        // 2024-05-01 is linked as ./2024-05-01.md.
        std::string_view rest = target;
        while (rest.substr(0, kDailyFolderPrefix.size()) == kDailyFolderPrefix) rest.remove_prefix(kDailyFolderPrefix.size());
        links.push_back("./" + std::string(rest));
      }
      const std::optional<std::string> embed = daily_image_embed(*record, value.entry, pass.config.obsidian_links);
      TOVA_TRY(const LocalTime local, mirror_local_time(record->record.timestamp));
      TOVA_TRY(std::optional<std::string> label, format_mirror_time_label(pass.render_text, *record));
      // A record without a label of its own is headed by the name of its kind, after the local
      // time, as in "## 14:05 · …".
      if (!label) label = mirror_kind_label(pass.render_text, record->record.kind);
      const std::string heading =
          "## " + format_local_time(local, "%H:%M") + " · " + daily_detail::heading_text(*label);
      const std::string part =
          render_mirror_record_body(pass.render_text, 3, pass.config.keep_remote_images, *record, embed, links);
      body += "\n" + heading + "\n\n" + part + "\n";
      // Tested after each record, so an oversized day stops early. The whole note is tested again
      // below because the front matter adds bytes: a body just under the limit can still fail
      // there.
      if (body.size() > kMaxDailyNoteBytes) return err(std::string(kMirrorDailyTooLarge));
      consistent = consistent && same;
      ++rendered;
    }
    std::string related_line;
    if (!related.empty()) {
      related_line = "related: [";
      bool first = true;
      for (const std::string& item : related) {
        if (!first) related_line += ',';
        first = false;
        json::append_quoted(related_line, item);
      }
      related_line += "]\n";
    }
    std::string note = "---\ndate: " + std::string(day) + "\nsource: Tovaline\n" + related_line + "---\n\n" + body;
    if (note.size() > kMaxDailyNoteBytes) return err(std::string(kMirrorDailyTooLarge));
    // No record could be read, so the day's files are retired instead of leaving a note with only
    // a heading.
    if (rendered == 0) {
      // The paths are copied first because retire_mirror_file takes the entry for change, and the
      // loop must not depend on entry.files staying the same.
      std::vector<std::string> paths;
      for (const auto& [path, digest] : entry.files) paths.push_back(path);
      for (const std::string& path : paths) {
        TOVA_TRY(const bool moved, retire_mirror_file(pass.output_folder, pass.state_folder, entry, path, std::nullopt, mode));
        if (moved) ++progress.retired;
      }
    } else {
      TOVA_TRY(const WriteOutcome outcome, commit_mirror_file(pass.output_folder, pass.state_folder, entry, own_path,
                                                              PlannedContent{std::move(note)}, mode));
      if (outcome.written) ++progress.written;
      // A replaced note's trash slot is remembered as a version of this day. The slots the cache
      // hands back in exchange are the ones to drop.
      if (outcome.written && outcome.trash_slot) {
        for (const std::string& slot : record_seen_version(pass.cache, key, *outcome.trash_slot))
          daily_detail::drop_old_version(pass, slot);
      }
    }
  }
  // Forgetting the cache entry and leaving the projection unsaved makes the next pass look at this
  // day again instead of taking the shortcut. This is not an error, so no issue is recorded.
  if (!consistent) {
    pass.unclean = true;
    forget_seen_entry(pass.cache, key);
    return ok_status();
  }
  // Saved after the commit has succeeded, so a stored projection never runs ahead of the file. An
  // entry left without files gets none.
  if (!entry.files.empty() && entry.projection != projection) {
    entry.projection = projection;
    TOVA_CHECK(save_mirror_entry(pass.state_folder, entry));
  }
  update_seen_entry(pass.cache, key, projection, pass.output_folder, entry.files, std::nullopt);
  return ok_status();
}

// Groups the mapped records by day and writes one note per day, then retires the files of days
// that no longer have records. day_states is taken by value and used up on the way: what remains
// after the first loop is exactly the days without records.
Status<> run_daily_notes(PassContext& pass, std::map<std::string, Entry> day_states, MirrorStatus& progress) {
  std::map<std::string, std::vector<DayItem>> days;
  for (const auto& [key, mapped] : pass.entry_map) {
    TOVA_TRY(const std::string day, mirror_day_of(mapped.record_ms));
    days[day].push_back(DayItem{mapped.record_ms, key});
  }
  for (auto& [day, items] : days) {
    if (pass_stopped(pass)) return ok_status();
    // Oldest first, with the key deciding between equal times. This is both the order in the note
    // and the order that the projection digests.
    std::stable_sort(items.begin(), items.end(), [](const DayItem& a, const DayItem& b) {
      return a.ms != b.ms ? a.ms < b.ms : a.key < b.key;
    });
    Entry entry = new_day_entry(day);
    if (auto state = day_states.find(day); state != day_states.end()) {
      entry = std::move(state->second);
      day_states.erase(state);
    }
    const std::string key = mirror_day_key(day);
    // Marked before writing, so the day counts as visited even if its note fails.
    pass.visited.insert(key);
    // The claim on the output folder is checked again for each day, before anything in it is
    // touched.
    Status<> written = check_output_claimed(pass.output_folder);
    if (written) written = write_daily_note(pass, day, items, entry, progress);
    if (!written) {
      // A failed day does not end the run: the pass is marked unclean, the day is forgotten by the
      // cache, and the next day follows.
      pass.unclean = true;
      forget_seen_entry(pass.cache, key);
      if (written.error() != daily_detail::kCancelled) record_pass_issue(progress, entry, written.error());
    }
  }
  for (auto& [day, entry] : day_states) {
    if (pass_stopped(pass)) return ok_status();
    Status<> recovered = check_output_claimed(pass.output_folder);
    if (recovered) recovered = recover_pending_entry(pass.output_folder, pass.state_folder, entry);
    if (!recovered) {
      record_pass_issue(progress, entry, recovered.error());
      continue;
    }
    // A leftover day that once listed a now private record is erased; other leftovers go to the
    // trash.
    const DisposeMode mode = pass.erase_days.count(day) ? DisposeMode::Erase : DisposeMode::Trash;
    std::vector<std::string> paths;
    for (const auto& [path, digest] : entry.files) paths.push_back(path);
    for (const std::string& path : paths) {
      auto moved = retire_mirror_file(pass.output_folder, pass.state_folder, entry, path, std::nullopt, mode);
      if (!moved) {
        record_pass_issue(progress, entry, moved.error());
        // The first failure ends this day, leaving its remaining files in place, and the loop goes
        // on with the next day.
        break;
      }
      if (*moved) ++progress.retired;
    }
  }
  return ok_status();
}

}  // namespace tova::markdown_mirror
