// Editing the stored tags of records inside the caller's write transaction: one record made equal
// to a list of tag ids, and the batch add or remove of the tag commands, with the steps both share
// (tag id checks, record keys, tag keys with the private tag made on first use, LAN marks of added
// tags) and the privacy follow-up of the private tag.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_record.h"
#include "core/private_tags.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova {

// A record and its tag ids after a change; sent as {id, tagIds}.
struct RecordTagIds {
  std::string id;
  std::vector<std::string> tag_ids;
  bool operator==(const RecordTagIds&) const = default;
};
const json::Record<RecordTagIds>& describe(json::Tag<RecordTagIds>);

// The list without repeats (first kept, untrimmed). Refuses the four derived system tags wherever
// they stand (archive, version history, note, AI cleanup: the first found decides), then the first
// id that is blank after trimming.
Result<std::vector<std::string>, StorageError> normalize_tag_ids(const std::vector<std::string>& tag_ids);

// The record ids of one batch without repeats (first kept, untrimmed): more than 200 as sent, or a
// blank id, is invalid data.
Result<std::vector<std::string>, StorageError> normalize_record_ids(const std::vector<std::string>& record_ids);

// The record's integer key; soft-deleted image records are found. No row is the kind's not-found
// error.
Result<std::int64_t, StorageError> record_pk_by_id(const db::Connection& conn, RecordKind kind,
                                                   std::string_view record_id);

// (tag id, tag_pk) in the order of the ids. With `create_private` the private tag row is made when
// missing; without it a missing private tag is skipped. Any other unknown id is "未找到标签：{id}".
Result<std::vector<std::pair<std::string, std::int64_t>>, StorageError> resolve_tag_pks(
    const db::Connection& conn, const std::vector<std::string>& tag_ids, bool create_private);

// Notes the LAN mark intent "tag:<name_key>" for a record that gained a user tag; tags whose id
// starts with "system:" are never marked. A tag_pk without a row is the no-rows error.
Result<Unit, StorageError> mark_tag_for_lan_sync(const db::Connection& conn, RecordKind kind,
                                                 std::string_view record_id, std::int64_t tag_pk);

// Keeps the record's privacy state in step with a manual change of the private tag. Privacy
// management installs the work; until then this does nothing, so the tag is only linked.
using PrivateTagChange = std::function<Result<Unit, StorageError>(const db::Connection&, RecordKind,
                                                                  std::string_view record_id, bool had, bool has)>;
void set_private_tag_change_hook(PrivateTagChange hook);
// The calling thread's private-tag guard: while it is true, apply_private_tag_change returns at
// once on that thread (a received tag list replaces a record's tags without rewriting its privacy
// state). Whoever sets it restores the previous value.
bool& private_tag_hook_suppressed();
Result<Unit, StorageError> apply_private_tag_change(const db::Connection& conn, RecordKind kind,
                                                    std::string_view record_id, bool had, bool has);

// History records declare a hook of the same name returning nothing; the full edit lives in its own
// namespace so that neither call can pick the other.
namespace tags_pins {
// Makes the record's stored tags equal to `tag_ids`. Derived system tags may stay in the list only
// while the record's state has them; they are never stored. Returns the record id and its tag ids
// after the edit.
Result<RecordTagIds, StorageError> apply_record_tag_edit(const db::Connection& conn, RecordKind kind,
                                                         std::string_view record_id,
                                                         const std::vector<std::string>& tag_ids);
}  // namespace tags_pins

// Installs the edit above as History records' tag edit hook (the insert of a new record).
void install_record_tag_edit_hook();

// The blocking work of `mutate_records_tags` once the kind and the action are known, under the
// caller's storage read guard: the record and tag ids checked first (no write, no writer lock; no
// record ids answers an empty list), then one write transaction that adds (INSERT OR IGNORE) or
// removes each tag on each record and reads each record's tag ids afterwards. All or nothing.
Result<std::vector<RecordTagIds>, StorageError> apply_records_tag_mutation(Storage& storage, RecordKind kind,
                                                                           const std::vector<std::string>& record_ids,
                                                                           const std::vector<std::string>& tag_ids,
                                                                           bool remove);

}  // namespace tova
