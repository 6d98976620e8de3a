// A pin change for a selection of records of one kind in one scope, or for the members of one
// group: one write transaction that reports the pin list before and after it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "records/tags_pins/pins.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova {

// The outcome of a pin change. JSON keys in this order: "pins", "previousPins", "recordIds".
struct PinChange {
  std::vector<RecordPin> pins;           // the pin list after the change
  std::vector<RecordPin> previous_pins;  // the pin list before it, read in the same transaction
  std::vector<std::string> record_ids;   // the records whose pin state changed, in request order
  bool operator==(const PinChange&) const = default;
};
const json::Record<PinChange>& describe(json::Tag<PinChange>);

json::Value serialize_pin_change(const PinChange& change);

// The kind's first group with `group_id` must list exactly `record_ids`, in member order: invalid
// data "image_group_not_found" without such a group, "image_group_members_changed" otherwise.
Result<Unit, StorageError> check_group_members(const db::Connection& conn, RecordKind kind,
                                               const std::string& group_id,
                                               const std::vector<std::string>& record_ids);

// Pins or unpins `record_ids` in (kind, scope) in one write transaction, under the calling
// thread's AI write context; the caller holds the storage read guard. With `group_id` the ids must
// be the group's members in member order, and every member that passes the scope test takes part.
// Records outside the scope (not favourites in "favorites"; not archived in "archive" without a
// group) are skipped. Positions run upwards from the table's highest; a table that would climb past
// the highest position allowed is renumbered first. New pins note the LAN mark intent "pin" while
// the thread's flag is set.
Result<PinChange, StorageError> apply_pin_update_tx(Storage& storage, std::string_view kind, std::string_view scope,
                                                    const std::optional<std::string>& group_id,
                                                    const std::vector<std::string>& record_ids, bool pinned);

}  // namespace tova
