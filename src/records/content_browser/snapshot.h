// The state of one record as the content archive keeps it for its undo: archive month, sort key,
// activity row and a proof, a SHA-256 over everything the user could have changed about the record
// since (its whole row, activity, tags, content group and pins). The undo puts records back only
// while every proof still matches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/content_groups/record_ref.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {

namespace content_archive {

// A record_activity row. Written {"created":…,"restored":…,"order":…} (restored null when absent).
struct Activity {
  std::int64_t created = 0;
  std::optional<std::int64_t> restored;
  std::int64_t order = 0;
  friend bool operator==(const Activity&, const Activity&) = default;
};
const json::Record<Activity>& describe(json::Tag<Activity>);

// Written {"reference":…,"month":…,"sort":…,"activity":…,"proof":…}, absent values as null.
struct Snapshot {
  RecordRef reference;
  std::optional<std::string> month;   // archived_month; none while active
  std::optional<std::int64_t> sort;   // sort_key of an image record; none for the other kinds
  std::optional<Activity> activity;   // none without a record_activity row
  std::string proof;                  // 64 lower-case hex digits
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
const json::Record<Snapshot>& describe(json::Tag<Snapshot>);

// The stored receipt: `before[i]` and `after[i]` are the same record before and after the move.
struct Receipt {
  std::vector<Snapshot> before;
  std::vector<Snapshot> after;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};
const json::Record<Receipt>& describe(json::Tag<Receipt>);

}  // namespace content_archive

// The record's snapshot, read inside the caller's transaction. A record that does not exist (or a
// soft-deleted image record) fails with invalid data "content_record_unavailable".
Result<content_archive::Snapshot, StorageError> capture_content_snapshot(const db::Connection& conn,
                                                                         const RecordRef& reference);

// The receipt as stored: compact JSON.
std::string serialize_content_archive_receipt(const content_archive::Receipt& receipt);
// A stored receipt text; a text that does not read is the JSON error without a path.
Result<content_archive::Receipt, StorageError> parse_content_archive_receipt(std::string_view text);

}  // namespace tova
