// The mirror's configuration: one record, `MirrorConfig`, kept as "markdown-mirror.json" in the data
// folder (the folder of the database file). Every command and the watcher load it afresh; nothing
// is cached, so a saved file is in force at the next look. Its compact JSON form, digested, is the
// revision every changing command guards with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "history_export/export.h"
#include "storage/record_kind.h"

namespace tova {
class Storage;
}

namespace tova::markdown_mirror {

inline constexpr std::string_view kMirrorConfigFileName = "markdown-mirror.json";
// Configuration, marker, entries and receipts larger than this are refused unread.
inline constexpr std::uint64_t kMaxMirrorRecordFileBytes = 4'194'304;

// Save bounds (a load checks the first three as invariants too).
inline constexpr std::uint64_t kMinImageMib = 1;
inline constexpr std::uint64_t kMaxImageMib = 1024;
inline constexpr std::uint32_t kMinTrashRetentionDays = 1;
inline constexpr std::uint32_t kMaxTrashRetentionDays = 3650;
inline constexpr std::size_t kMaxMirrorGroupIds = 32;
inline constexpr std::size_t kMaxMirrorGroupIdBytes = 512;
inline constexpr std::size_t kMaxMirrorListEntries = 3;  // kinds, scopes: 1 to 3, repeats allowed

// The three export scopes, "history", "favorites", "archive", in that order; one set of words with
// the export filter so the selection filter is a plain copy.
using MirrorScope = ExportScope;

// The 23 keys, in declaration order (= the JSON order of the view and of the file, except for the
// one key move described at mirror_config_to_json). Every key is optional when reading.
struct MirrorConfig {
  bool enabled = false;
  std::string directory;  // the folder the user chose; stored canonical by the save
  std::vector<RecordKind> kinds{RecordKind::Ocr, RecordKind::Paste, RecordKind::PathRef};
  std::vector<MirrorScope> scopes{MirrorScope::History, MirrorScope::Favorites, MirrorScope::Archive};
  std::vector<std::string> tag_ids;
  std::vector<std::string> group_ids;  // applied when a record is read (records.h)
  bool include_history = false;
  std::optional<std::int64_t> backfill_from;  // ms; with include_history, the earliest record time
  bool daily_notes = false;
  bool include_redacted = false;
  bool include_related = false;
  bool allow_external_images = false;
  std::uint64_t max_image_mib = 64;
  std::optional<std::uint32_t> trash_retention_days;  // none keeps the trash
  bool include_notes = false;
  bool include_collected = false;
  bool include_received = false;
  bool include_source_app = false;
  bool obsidian_links = false;
  bool keep_remote_images = false;
  std::optional<std::int64_t> started_at;  // set by the save only
  std::string mirror_id;                   // 32 hex digits or empty; set by the save only
  std::string source;                      // mirror_source_id of the data folder; set by the save only

  bool operator==(const MirrorConfig&) const = default;
};
// The reader shared by the file and the `config` argument: keys "enabled", "directory", "kinds",
// "scopes", "tagIds", "groupIds", "includeHistory", "backfillFrom", "dailyNotes", "includeRedacted",
// "includeRelated", "allowExternalImages", "maxImageMib", "trashRetentionDays", "includeNotes",
// "includeCollected", "includeReceived", "includeSourceApp", "obsidianLinks", "keepRemoteImages",
// "startedAt", "mirrorId", "source". Unknown keys refused ("unknown field", naming the expected
// ones), repeated keys refused ("duplicate field"), positional form accepted (at most 23 values,
// missing trailing ones default); null only for the three optional members; kind and scope words
// as a string or a one-key object with null (StringOrMap). Writing through this description gives
// the view form: all 23 keys in declaration order.
const json::Record<MirrorConfig>& describe(json::Tag<MirrorConfig>);

// The file and revision form: the view form with "keepRemoteImages" removed when false by moving
// the last key ("source") into its slot, so 22 keys ending "obsidianLinks", "source", "startedAt",
// "mirrorId". Cannot fail.
json::Value mirror_config_to_json(const MirrorConfig& config);
// The view form (all 23 keys, "source" last), as MirrorView carries it.
json::Value mirror_config_view_json(const MirrorConfig& config);
// The file's bytes: mirror_config_to_json printed with two-space indentation, no final line feed.
std::string mirror_config_file_text(const MirrorConfig& config);

// The element rules of "kinds" and "scopes" (the field codecs of the description): each a string
// naming a member, or an object with that one key and null; any other name lists the allowed ones.
Status<> read_mirror_kinds(const json::Value& value, std::vector<RecordKind>& out);
Status<> read_mirror_scopes(const json::Value& value, std::vector<MirrorScope>& out);

// Strict reading of a whole text: one JSON value (object or positional array) surrounded only by
// white space; the reader's error text on any failure (the load turns it into
// "mirror_invalid_state").
Result<MirrorConfig> parse_mirror_config(std::string_view text);
// The same rules on an already parsed value (the `config` argument of save_markdown_mirror).
Result<MirrorConfig> read_mirror_config_value(const json::Value& value);

// Lowercase hex SHA-256 of the compact text of mirror_config_to_json: the configuration's
// `revision`. Equal configurations give equal revisions; a read-and-rewrite round trip keeps it.
std::string mirror_config_fingerprint(const MirrorConfig& config);

// True when the text is exactly 32 bytes of 0-9, a-f, A-F (generated ids are lowercase).
bool is_valid_mirror_id(std::string_view text);
// Lowercase hex SHA-256 of the data folder's path text (invalid UTF-8 replaced by U+FFFD).
std::string mirror_source_id(const std::filesystem::path& data_folder);
// Whether a `backfillFrom` value is allowed: 0 or more with a calendar date the date arithmetic can
// hold (UTC days since 1970, no later than 31 December 262142).
bool backfill_from_representable(std::int64_t ms);

// The canonical folder of the store's database file: "mirror_storage_unavailable" without a
// database file or its parent, the OS error text when canonicalising fails.
Result<std::filesystem::path> mirror_data_folder(const Storage& storage);

// The export filter the selection uses: kinds, scopes and tag ids copied; start = backfillFrom
// with includeHistory (none: the whole history), else startedAt, else `now_ms`; never an end.
// Cannot fail; validate_export_filter is the caller's separate check.
ExportFilter mirror_selection_filter(const MirrorConfig& config, std::int64_t now_ms);
ExportFilter mirror_selection_filter(const MirrorConfig& config);  // now = the wall clock

// Invariants of every load: mirrorId empty or valid; enabled needs directory and a valid id;
// maxImageMib and trashRetentionDays in bounds; backfillFrom representable. "mirror_invalid_state".
Status<> check_loaded_mirror_config(const MirrorConfig& config);
// The save bounds in the save's order (directory, maxImageMib, trashRetentionDays, backfillFrom,
// kinds, scopes, groupIds): "mirror_invalid_settings". Tag ids are the export filter's.
Status<> check_mirror_config_bounds(const MirrorConfig& config);
// validate_export_filter on the selection filter; its display text on failure
// ("数据格式错误：导出标签筛选无效").
Status<> check_mirror_selection_filter(const MirrorConfig& config);

// Loads data folder/"markdown-mirror.json": missing → defaults; not a regular file (no links
// followed) or over 4 MiB → "mirror_invalid_state"; strict parse; a foreign `source` → defaults;
// then the invariants, then the export filter last. Defaults always carry this folder's `source`.
// Writes nothing, ever.
Result<MirrorConfig> load_mirror_config(const std::filesystem::path& data_folder);

// The whole save, in this order (the caller holds the pass lock and the store's read lock):
// load; revision equal to `expected_revision` else "mirror_settings_changed"; the bounds; folder
// kept (disabled, same text, current id valid) or canonicalised ("mirror_directory_unavailable",
// not a folder "mirror_unsafe_path"); the data folder or inside it "mirror_unsafe_path"; `source`;
// identity kept (same canonical folder, same dailyNotes, valid id) or renewed
// ("mirror_random_failed") with startedAt cleared; startedAt = now when enabled and unset; the
// export filter; the file. The caller's mirrorId, startedAt and source are never used.
Result<MirrorConfig> save_mirror_config(const std::filesystem::path& data_folder, MirrorConfig config,
                                        std::string_view expected_revision);

// Refuses a non-regular file already at `target` ("mirror_unsafe_path"; links not followed, a
// failed look-up ignored), then the replacing atomic write of the pretty text.
Status<> write_mirror_config_file(const std::filesystem::path& target, const MirrorConfig& config);

}  // namespace tova::markdown_mirror
