// Content items: one record of any kind as the content browser lists it, wrapping the record's own
// view (the same JSON the history, paste and path-reference pages send) with its content times,
// its group and the pin scopes it is pinned in. Every content command that returns records builds
// its items through `load_content_items` and writes them through `serialize_content_item`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "records/content_groups/record_ref.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {

class Storage;

struct ContentItem {
  RecordRef reference;
  json::Value record;  // the record's view as a JSON object, with "createdAt"/"restoredAt" set
  std::int64_t created_at = 0;
  std::optional<std::int64_t> restored_at;  // written as null when absent
  std::optional<std::string> group_id;      // "content:…" or "legacy:<kind>:<id>"; null when none
  std::vector<std::string> pins;            // a subset of "history", "favorites", "archive", in that order
};
// Written {"reference":…,"record":…,"createdAt":…,"restoredAt":…,"groupId":…,"pins":[…]}.
const json::Record<ContentItem>& describe(json::Tag<ContentItem>);

// The items of `references`, in their order; a reference with no live record (no such id, a
// deleted OCR record, an id of another kind) or a repeat of an earlier one adds nothing.
// `summary` cuts OCR results to 300 characters and reads no OCR versions; otherwise the whole
// result and all versions. Runs every statement on `conn` (inside the caller's transaction when
// it holds one) and writes nothing; `storage` gives the data folder and the paste file checks.
// Fails whole with one error, e.g. an image paste item whose asset row is gone.
Result<std::vector<ContentItem>, StorageError> load_content_items(Storage& storage, const db::Connection& conn,
                                                                  std::span<const RecordRef> references,
                                                                  bool summary);

// Appends the compact JSON object of one item.
void serialize_content_item(const ContentItem& item, std::string& out);
// Appends a JSON array of items in list order.
void serialize_content_items(std::span<const ContentItem> items, std::string& out);

}  // namespace tova
