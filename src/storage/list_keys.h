// The indexed forms of what the record lists order and filter by. The lists' orders are
// expressions over a record's row, its `record_activity` row, its content group membership and
// its `unknown_json` (activity and import times, the favourite time, the legacy group); no index of
// the record tables can hold them. `record_list_keys` holds their values, one row per record, and
// `record_list_counts` the number of records of each scope, so that a page walks an index from its
// cursor and a count reads a few rows; `record_list_tags` holds a row per record and tag it carries
// (its user tags and the system tags of its marks), so that a list of a tag walks that tag's records
// from its cursor, and `record_list_tag_counts` the number of records of each user tag;
// `record_list_hours` holds the number of records the storage statistics count in each hour, so that
// a day of them reads at most 24 rows.
//
// Triggers keep them current in the same transaction as every write of a record, of its activity,
// of its membership and of its tags, whoever writes: every writer of those tables (this program's
// commands, the LAN and automation writers, another build opening the same file) goes through them.
// A write changes only the keys it moves, so that an index it does not reach is not rewritten.
// The schema's version does not change: the additions are created at open when missing and built
// again whole, with their rows filled from the records, when any of them is missing or differs from
// this build's form (a store an older build changed, or one whose additions were dropped by hand).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {

namespace db {
class Connection;
}

inline constexpr std::string_view kListKeysTable = "record_list_keys";
inline constexpr std::string_view kListCountsTable = "record_list_counts";
// (kind, hour, records): per UTC hour (milliseconds / 3,600,000, rounded down), the records the
// storage statistics count (image records live and with text or marked as holding none, by
// created_at_ms; paste items by modified_at_ms; path references by created_at_ms), for the times
// that can fall on a local day SQLite can format at an offset of at most a day: from a day before
// Julian day 0 (noon, 24 November 4714 BC) to a day after the end of 9999.
inline constexpr std::string_view kListHoursTable = "record_list_hours";
inline constexpr std::int64_t kListHoursFirstMs = -210866760000000 - 86400000;
inline constexpr std::int64_t kListHoursEndMs = 253402300800000 + 86400000;
// The SQL of the UTC hour of a time in milliseconds (an expression), rounded down, also before 1970.
std::string list_hour_sql(std::string_view time);

// The columns of record_list_keys, per record (alias as given, with its dot):
//   kind, record_pk, record_id  the record
//   archived   1 when archived_month is set
//   live       0 for a soft-deleted image record, else 1
//   activity   the last restore, else the creation in record_activity, else the row's own time
//   entered    the later of activity and the lastImportedAtMs mark (0 when absent)
//   list_order the order of the kind's keyset list: sort_key (images), activity (paste items),
//              entered (path references)
//   stamp      the history stamp of the pinned-first ordering: entered for path references,
//              activity for the others
//   restoration the restore order in record_activity, else 0
//   favorite   the favourite time when favoriteAtMs is a JSON integer above 0, else NULL
//   group_key  the content group id, else "legacy:<kind>:" and the legacy group id, else NULL
//   marks      the system tags the record carries, as the bits of storage/record_marks.h
//   seen       when the record was first seen: the creation in record_activity, else the row's own
//              time (the time related records are ranked and matched by)
//   asset_file the file the record holds (image_asset_file_pk, asset_file_pk; NULL for path references)
//   path       the path a path reference names (original_path; NULL for the other kinds)
// Index names, each on the kind first (but the path index). An index that holds both sides of the
// archive has `archived` second, so that a list of one side walks one range and a list of both
// merges the two walks.
inline constexpr std::string_view kListKeysOrderIndex = "idx_record_list_keys_order";  // archived, list_order, pk; live paste items and path references
inline constexpr std::string_view kListKeysStampIndex = "idx_record_list_keys_stamp";  // archived, stamp, restoration, pk; live
inline constexpr std::string_view kListKeysUnitsIndex = "idx_record_list_keys_units";  // archived, entered, restoration, id; live
inline constexpr std::string_view kListKeysGroupIndex = "idx_record_list_keys_group";  // group_key; grouped
// Live favourites: by list order; by favourite time (restoration and pk break its ties, and a list
// that breaks them otherwise sorts only the records of one time); the content browser's units; the
// pinned-first lists' order, the favourite time riding along so that a count over a range of
// favourite times reads the index alone.
inline constexpr std::string_view kListKeysFavoriteOrderIndex = "idx_record_list_keys_favorite_order";  // archived, list_order, pk
inline constexpr std::string_view kListKeysFavoriteIndex = "idx_record_list_keys_favorite";  // favorite, restoration, pk
inline constexpr std::string_view kListKeysFavoriteUnitsIndex = "idx_record_list_keys_favorite_units";  // archived, entered, restoration, id
inline constexpr std::string_view kListKeysStampFavoriteIndex = "idx_record_list_keys_stamp_favorite";  // archived, stamp, restoration, pk, favorite
// Related records: by first-seen time, of the records first seen at another time than their stamp
// (restored ones, path references imported again; the others are found through their stamp); by
// file (ocr and paste, NULL files included); by path.
inline constexpr std::string_view kListKeysSeenIndex = "idx_record_list_keys_seen";    // seen; live, seen IS NOT stamp
inline constexpr std::string_view kListKeysAssetIndex = "idx_record_list_keys_asset";  // asset_file, seen, id; live
inline constexpr std::string_view kListKeysPathIndex = "idx_record_list_keys_path";    // path, seen, id; live
// activity, restoration, pk, group_key of the active path references; the other kinds' activity
// is their stamp, whose index serves them (list_keys_activity_order).
inline constexpr std::string_view kListKeysRetentionIndex = "idx_record_list_keys_retention";
// The index that walks a kind's active records in the order of their activity time (newest first,
// then restoration and pk), and its column of that time: the stamp's for the kinds whose stamp is
// the activity, the retention index's for path references.
struct ListKeysActivityOrder {
  std::string_view index;
  std::string_view column;
};
ListKeysActivityOrder list_keys_activity_order(RecordKind kind);
// record_list_tags: per record and tag it carries (kind, record_pk, mark, tag): a user tag (mark 0,
// tag its tag_pk) or a system tag of the marks (mark its bit, tag 0), with the record's archived,
// live, list_order, favorite, entered, restoration and record_id. record_list_tag_counts: the live
// and soft-deleted records of each user tag (kind, tag, archived, live, favorite 0/1, records).
inline constexpr std::string_view kListTagsTable = "record_list_tags";
inline constexpr std::string_view kListTagCountsTable = "record_list_tag_counts";
inline constexpr std::string_view kListTagsOrderIndex = "idx_record_list_tags_order";  // mark, tag, archived, list_order, pk; live
inline constexpr std::string_view kListTagsFavoriteIndex = "idx_record_list_tags_favorite";  // mark, tag, favorite, pk; live favourites
// The content browser's unit order of a tag's records: live ones, and live favourites.
inline constexpr std::string_view kListTagsUnitsIndex = "idx_record_list_tags_units";  // mark, tag, archived, entered, restoration, id; live
inline constexpr std::string_view kListTagsFavoriteUnitsIndex = "idx_record_list_tags_favorite_units";  // the same; live favourites
// On ocr_records: created_at_ms of the image records the storage statistics count (live, with text
// or marked as holding none).
inline constexpr std::string_view kListKeysOcrCountedIndex = "idx_record_list_ocr_counted";

// Creates the additions when any is missing or differs, filling them from the records. Runs
// inside the caller's write transaction (the open's), so a failure or a crash leaves the store as
// it was and the next open tries again.
Result<Unit, StorageError> ensure_list_keys(const db::Connection& conn);

// Whether every addition is present in this build's form (ensure_list_keys would change nothing).
Result<bool, StorageError> list_keys_current(const db::Connection& conn);

// Drops every addition (for tests of the repair, and before building them again).
Result<Unit, StorageError> drop_list_keys(const db::Connection& conn);

// The number of records whose list keys match: `archived` and `favorite` as 0/1, or -1 for either,
// and `cells` (when given) a condition over the count rows' columns (archived, favorite, marks).
// Only live records are counted. Reads at most the kind's count rows, one per combination of
// scope, favourite state and marks that some record has.
std::string list_count_sql(RecordKind kind, int archived, int favorite, std::string_view cells = {});

// The number of live records of the kind that carry the user tag whose tag_pk `tag` gives (an
// expression), `archived` and `favorite` as above. Reads at most four rows.
std::string list_tag_count_sql(RecordKind kind, std::string_view tag, int archived, int favorite);

}  // namespace tova
