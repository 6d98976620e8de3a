// One mirrored record as a pass reads it: whether it belongs in the mirror at all (13 rules, the
// private tag among them), its labels, its masked form when it is private, and its related
// records by four reasons; then the small exact rules every record needs: local time, title, file
// path, link targets and the fingerprint that decides whether its files must be written again.
// Nothing here writes to the database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "history_export/export.h"
#include "markdown_mirror/config.h"
#include "markdown_mirror/state.h"
#include "records/content_groups/record_ref.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova::db {
class Connection;
}

namespace tova::markdown_mirror {

struct PassContext;

inline constexpr std::string_view kPrivateTagId = "system:private";
inline constexpr std::string_view kSystemTagPrefix = "system:";
inline constexpr std::string_view kMirrorInvalidDate = "mirror_invalid_date";

// Related-record limits: candidates examined per reason, accepted per reason, listed in all, and
// the length of a tag set's ranked list kept for the pass.
inline constexpr std::size_t kRelatedExaminedPerReason = 64;
inline constexpr std::size_t kRelatedAcceptedPerReason = 4;
inline constexpr std::size_t kRelatedListed = 16;
inline constexpr std::size_t kTagSetListLength = 65;

// One related record as listed in a file.
struct RelatedEntry {
  RecordRef reference;
  std::string title;  // format_mirror_time_label of the related record (never none: redacted ones are not listed)
  std::int64_t timestamp = 0;
  bool operator==(const RelatedEntry&) const = default;
};

// One record as mirrored (what the fingerprint hashes and the changed-record test compares).
struct MirrorRecord {
  ExportRecord record;              // for a private record: masked content, pseudonymous id, no paths
  std::vector<std::string> tags;    // user tag names, in record_tag_ids order
  std::vector<std::string> groups;  // zero or one group name
  std::vector<RelatedEntry> related;
  std::optional<std::string> source_app;
  std::optional<std::string> note;   // only with includeNotes
  std::optional<std::string> title;  // the record's own title (record_title_line); none when redacted
  bool redacted = false;
};

// The record's source file, the one the seen cache stamps: the image source of render.h's rule
// (paste/path_ref: filePath when pasteKind is "image"; ocr: editedImagePath, else imagePath).
std::optional<std::string> mirror_record_source_file(const MirrorRecord& record);

// The compact JSON form, keys record (serialize_export_record's object), tags, groups, source_app,
// note, redacted, title, related ({reference, timestamp, title}). Equal records give equal bytes;
// the fingerprint hashes it and the per-record step compares two reads by it.
Status<> serialize_mirror_record(const MirrorRecord& record, std::string& out);
// The same text, or "null" for an absent record.
Result<std::string> record_view_json(const std::optional<MirrorRecord>& record);

// ---------------------------------------------------------------------------------------------
// The related index

// One row of "SELECT kind,id,group_id,at,tags,app,path,pdf FROM (<build_related_record_queries>)".
struct RelatedRow {
  RecordKind kind = RecordKind::Ocr;
  std::string id;
  std::optional<std::string> group;  // non-empty text, or an integer's digits
  std::optional<std::int64_t> at;    // counts as 0 when ranking
  std::vector<std::string> tags;     // "system:" ids removed, sorted, unique
  std::optional<std::string> app;
  std::optional<std::string> path;
  std::vector<std::string> pdf;      // order kept
  std::string order;                 // the tie-break text after the time (the kind's name)
};

// Lookups by position into `rows`. App lists are sorted stably by `at` ascending; the others keep
// row order. A later row with the same (kind, id) replaces the position.
struct RelatedIndex {
  std::vector<RelatedRow> rows;
  std::unordered_map<RecordRef, std::size_t> by_ref;
  std::unordered_map<std::string, std::vector<std::size_t>> by_group;
  std::unordered_map<std::string, std::vector<std::size_t>> by_tag;
  std::unordered_map<std::string, std::vector<std::size_t>> by_app;
  std::unordered_map<std::string, std::vector<std::size_t>> by_path;
  std::unordered_map<std::string, std::vector<std::size_t>> by_pdf;
  // Ranked candidates (position, shared-tag score) per tag set (the tags joined by "\n"), at most
  // 65 each; empty when built, filled by the collection.
  std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> tag_set_lists;
};
// Runs the relation query in one read transaction on `conn` and builds the index. A null kind or
// id, or a column of another type, is the store's error text; an unknown kind the kind parser's.
Result<RelatedIndex> build_related_index(const db::Connection& conn);

// What the pass remembers about a related candidate: accepted with its entry, or rejected (none).
using CandidateMemory = std::unordered_map<RecordRef, std::optional<RelatedEntry>>;

// ---------------------------------------------------------------------------------------------
// Reading

// The 13 rules in order: kind listed; the selection filter through collect_export_entries; the
// private tag (left out without includeRedacted); clipboard-collected; unknown_json read; LAN
// received; groupIds by the content group id; group name; tag names; note; source app; the masked
// form of a private record (resolve_record_privacy; none: not mirrored); else its own title. None:
// not mirrored. The store's display text on failure.
Result<std::optional<MirrorRecord>> read_mirror_record(const db::Connection& conn, const std::filesystem::path& data_folder,
                                                       const MirrorConfig& config, RecordKind kind,
                                                       std::string_view id);

// The records among `ids` (one kind, at most a page of them) in a few statements on `conn`, for
// a walk that would read them one by one: `out` gets, by id, those that read_mirror_record gives
// as present and unredacted, equal to what it gives. Every other id (absent, left out by a rule,
// private, or one whose own read would fail) is not put in, and is left to read_mirror_record.
Status<> read_mirror_page(const db::Connection& conn, const std::filesystem::path& data_folder,
                          const MirrorConfig& config, RecordKind kind, const std::vector<std::string>& ids,
                          std::unordered_map<std::string, MirrorRecord>& out);

// read_mirror_record, then for an unredacted record present in the index its related records:
// reasons "group", "tags", "application", "file" (path, then PDF projects) in that order; ranked by
// score, time (newer first), order text, id; self skipped; 64 examined and 4 accepted per reason;
// duplicates dropped; 16 in all. `fresh` bypasses the pass's candidate memory and record cache
// (the read again on the writer connection). None when the record does not (any longer) belong.
Result<std::optional<MirrorRecord>> collect_related_records(PassContext& pass, const db::Connection& conn,
                                                            RecordKind kind, std::string_view id, bool fresh);

// What the collection reads besides the store: the pass's fields it uses, so that it can run
// without a whole pass (collect_related_records passes its own).
struct RelatedScope {
  const std::filesystem::path& data_folder;
  const MirrorConfig& config;
  std::string_view language;
  RelatedIndex* index = nullptr;  // none without includeRelated
  CandidateMemory& memory;
  std::unordered_map<RecordRef, std::optional<MirrorRecord>>* record_cache = nullptr;
};
Result<std::optional<MirrorRecord>> collect_related_in(RelatedScope scope, const db::Connection& conn, RecordKind kind,
                                                       std::string_view id, bool fresh);

// ---------------------------------------------------------------------------------------------
// Times, titles, paths, fingerprints

// An instant with the local offset in force then (localtime_r + tm_gmtoff).
struct LocalTime {
  std::int64_t ms = 0;              // the instant
  std::int64_t seconds = 0;         // floor(ms / 1000)
  std::int32_t millis = 0;          // 0..999
  std::int32_t utc_offset_s = 0;    // seconds east of UTC
  std::int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;  // local fields
};
// "mirror_invalid_date" when the date falls outside years -262144..262143.
Result<LocalTime> mirror_local_time(std::int64_t ms);
// strftime-like formatting of the local fields: "%Y-%m-%d", "%H:%M", "%Y/%m", "%Y-%m-%d %H:%M".
std::string format_local_time(const LocalTime& time, std::string_view pattern);
// RFC 3339 with the local offset "+HH:MM" (never "Z") and ".mmm" only when not zero.
std::string format_rfc3339_local(const LocalTime& time);
// The local day "%Y-%m-%d" of a time, or "mirror_invalid_date".
Result<std::string> mirror_day_of(std::int64_t ms);
// Whether a text is a calendar date of the form YYYY-MM-DD (the 30th of February is not).
bool is_mirror_day(std::string_view text);

// None for a redacted record; its own title unchanged; else the UI text of its kind
// ("export_kind_ocr", "export_kind_paste", "export_kind_path"), a blank and "%Y-%m-%d %H:%M".
Result<std::optional<std::string>> format_mirror_time_label(std::string_view language, const MirrorRecord& record);
// The kind's UI label (the daily note's fallback heading).
std::string mirror_kind_label(std::string_view language, RecordKind kind);

// An existing ".md" path of the entry (longer than 2, first in byte order), else
// root ("notes", or ".tovaline-records" with daily notes) + "/%Y/%m/%Y-%m-%d-" + kind + "-" +
// first 20 characters of the record key + ".md".
Result<std::string> mirror_record_path(bool daily_notes, const Entry& entry, std::int64_t record_ms);

// Each related record's mirror path relative to the output folder, in order: its day's
// "daily/<day>.md" with daily notes, else the link map's path, else its saved entry's (read safely
// from the state folder) or a computed one, remembered in the link map.
Result<std::vector<std::string>> related_link_targets(PassContext& pass, const std::vector<RelatedEntry>& related);
// The same from the pass's parts; `load_entry` reads a saved entry from its state file (none when
// there is none), so the rule can run without a whole pass.
using SavedEntryLoader = std::function<Result<std::optional<Entry>>(const std::filesystem::path&)>;
Result<std::vector<std::string>> related_link_targets_in(bool daily_notes, const std::filesystem::path& state_folder,
                                                         std::unordered_map<std::string, std::string>& link_map,
                                                         const SavedEntryLoader& load_entry,
                                                         const std::vector<RelatedEntry>& related);

// SHA-256 of the compact array [2, render text, configuration revision, local UTC offset at the
// record's time, record view, link targets]; "mirror_invalid_date" or the writer's error text.
Result<std::string> mirror_record_fingerprint(const PassContext& pass, const MirrorRecord& record,
                                              const std::vector<std::string>& link_targets);
// The same from its three pass inputs: the render text and the configuration revision.
Result<std::string> mirror_record_fingerprint(std::string_view render_text, std::string_view config_revision,
                                              const MirrorRecord& record, const std::vector<std::string>& link_targets);

// Puts the entry's first ".md" path into the link map and a copy of the entry with the time and
// fingerprint (possibly empty) into the entry map. Cannot fail.
void register_mirrored_record(PassContext& pass, const std::string& key, const Entry& entry,
                              std::int64_t record_ms, std::string fingerprint);
// The same for an entry its caller no longer needs: it moves into the entry map.
void register_mirrored_record(PassContext& pass, const std::string& key, Entry&& entry, std::int64_t record_ms,
                              std::string fingerprint);

}  // namespace tova::markdown_mirror
