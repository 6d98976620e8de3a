/*
 * Writes the group, tags, note and pins a peer sent for one record, and supplies the smaller
 * writers that record appliers call around that step. For each part it decides whether the
 * received value may replace the local one: an active ledger merge answers if there is one,
 * otherwise the local value must still equal the remembered base. The record is then read back to
 * learn whether anything really changed. After the apply, the retain step puts unsent local edits
 * back to their base values in the state to be remembered, so they still show as differences
 * later. Groups live as JSON objects in the record's `unknown_json`, and the two kinds of received
 * group derive their ids by hashing. Failures are returned without undoing earlier statements, so
 * all calls belong in one write transaction.
 */
#include "lan_sync/data/apply/organization.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/crypto.h"
#include "core/json_record.h"
#include "lan_sync/local/change_validation.h"
#include "lan_sync/local/record_organization.h"
#include "lan_sync/ledger/received_merge.h"
#include "lan_sync/model/change.h"
#include "records/history/notes.h"
#include "records/history/record_services.h"
#include "records/lan_marks.h"
#include "records/record_groups/listing.h"
#include "records/tags_pins/pins.h"
#include "records/tags_pins/tag_catalogue.h"
#include "records/tags_pins/tag_edit.h"
#include "storage/retention.h"

namespace tova::lan_sync {

namespace {

// Copies the text, so the bound value does not depend on how long the view stays valid.
db::SqlValue org_sql_text(std::string_view value) { return db::SqlValue(std::string(value)); }

StorageError org_invalid(std::string_view code) { return StorageError::invalid_data(std::string(code)); }

// Ocr leaves the switch and shares the final return. There is no default case, so a compiler can
// still warn when a new kind is not handled here.
OrganizedRecordKind organized_kind_of(RecordKind kind) {
  switch (kind) {
    case RecordKind::Paste:
      return OrganizedRecordKind::Paste;
    case RecordKind::PathRef:
      return OrganizedRecordKind::PathReference;
    case RecordKind::Ocr:
      break;
  }
  return OrganizedRecordKind::Image;
}

// A missing note and an empty one both give an empty view and so compare equal; no difference is
// seen between "no note" and "". The view points into `state`, which must outlive it.
std::string_view compared_note(const RecordOrganizationPart& state) {
  return state.note ? std::string_view(*state.note) : std::string_view();
}

// The group object a device transfer writes: the creation time always present (null when
// unknown) and the sender's member count beside it.
struct TransferredGroupObject {
  std::string id;
  std::string name;
  std::uint64_t position = 0;
  std::optional<std::int64_t> created_at_ms;
  std::uint64_t transfer_count = 0;
};

// These key names are also spelled out in the JSON paths of the conflict query in
// `apply_received_transfer_group`. Renaming one here without the query would make every later
// record of a group look like a conflict.
const json::Record<TransferredGroupObject>& describe(json::Tag<TransferredGroupObject>) {
  using T = TransferredGroupObject;
  static const auto& r = json::describe_record<T>("TransferredGroupObject", [](auto& r) {
    r.field("id", &T::id).required();
    r.field("name", &T::name).required();
    r.field("position", &T::position).required();
    r.field("createdAtMs", &T::created_at_ms);
    r.field("transferCount", &T::transfer_count).required();
  });
  return r;
}

// Statement texts take the table and the group key from the kind's fixed facts, never from input.
Result<Unit, StorageError> apply_received_group(const db::Connection& conn, RecordKind kind, std::string_view record_id,
                                                const GroupChange& change) {
  // Table and field names cannot be bound as parameters, which is why they are formatted into the
  // text; ids, names and keys from the change are bound.
  const std::string_view table = record_kind_table(kind);
  const std::string_view field = record_kind_group_field(kind);
  // Clearing removes the whole group object from the record. The key mapping of the session stays,
  // so a later change with the same key finds the same local group.
  if (change.is_clear()) {
    TOVA_CHECK(conn.execute(
        fmt::format("UPDATE {} SET unknown_json=json_remove(unknown_json, '$.{}') WHERE id=?1", table, field),
        {org_sql_text(record_id)}));
    return Unit{};
  }
  const SyncGroup& group = *change.set;
  const std::string kind_name(record_kind_name(kind));
  TOVA_TRY(
      const std::optional<std::string> mapped,
      conn.query_optional<std::string>(
          "SELECT local_id FROM temp.tovaline_lan_group_keys WHERE kind=?1 AND wire_key=?2",
          {org_sql_text(kind_name), org_sql_text(group.key)}, [](const db::Statement& s) { return s.get_text(0); }));
  // The mapping wins over the derived id, so a group that already has a local id under this key is
  // joined instead of being doubled by a hashed one.
  const std::string group_id = mapped ? *mapped : lan_auto_group_id(kind, group.key);

  // The record itself is left out of the count, so receiving its own group again works in a full
  // group: with 1000 members the count is 999 and passes. With 1000 other members it is refused.
  TOVA_TRY(
      const std::int64_t others,
      conn.query_i64(fmt::format("SELECT count(*) FROM {} WHERE id<>?1 AND json_extract(unknown_json, '$.{}.id')=?2",
                                 table, field),
                     {org_sql_text(record_id), org_sql_text(group_id)}));
  if (others >= kMaxReceivedGroupMembers) return err(org_invalid("image_group_too_large"));

  // Remembers the pair for later changes on this connection, since the table is a temporary one. A
  // pair that is already there is left as it is.
  TOVA_CHECK(conn.execute("INSERT INTO temp.tovaline_lan_group_keys VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
                          {org_sql_text(kind_name), org_sql_text(group_id), org_sql_text(group.key)}));
  // The object is replaced as a whole, so no key of an earlier group survives. The `json(?2)` in
  // the statement matters: without it `json_set` would store the encoded object as a quoted
  // string, and paths such as `.id` would find nothing.
  const Membership object{group_id, group.name, group.position, group.created_at_ms};
  TOVA_CHECK(conn.execute(
      fmt::format("UPDATE {} SET unknown_json=json_set(unknown_json, '$.{}', json(?2)) WHERE id=?1", table, field),
      {org_sql_text(record_id), org_sql_text(json::encode_text(object))}));
  return Unit{};
}

// Turns the received names into local tag ids, creating tags that do not exist yet, and makes the
// result the record's complete tag set. A local tag the sender did not name is dropped, unless its
// id starts with "system:".
Result<Unit, StorageError> apply_received_tags(const db::Connection& conn, RecordKind kind, std::string_view record_id,
                                               const std::vector<std::string>& names) {
  TOVA_TRY(const std::vector<std::string> current, record_tag_ids(conn, kind, record_id));
  std::vector<std::string> wanted;
  // System tags are carried over from the current set first, because the replacement below removes
  // whatever is not in `wanted`.
  for (const std::string& id : current)
    if (id.starts_with("system:")) wanted.push_back(id);
  for (const std::string& name : names) {
    // The lookup goes by the normalised key, so spellings that normalise alike share one tag. An
    // existing tag keeps its stored name; the received spelling is used only for a new tag.
    TOVA_TRY(const NormalizedTagName normalized, normalize_tag_name(name));
    TOVA_TRY(
        std::optional<std::string> id,
        conn.query_optional<std::string>("SELECT id FROM tags WHERE name_key=?1", {org_sql_text(normalized.name_key)},
                                         [](const db::Statement& s) { return s.get_text(0); }));
    if (!id) {
      // The new id is "tag_" and 32 lowercase hex digits from 16 random bytes. It is local to this
      // store: tags are matched between devices by name.
      TOVA_TRY(std::string fresh, conn.query_text("SELECT 'tag_' || lower(hex(randomblob(16)))"));
      TOVA_CHECK(conn.execute("INSERT INTO tags (id, name, name_key) VALUES (?1, ?2, ?3)",
                              {org_sql_text(fresh), org_sql_text(normalized.name), org_sql_text(normalized.name_key)}));
      id = std::move(fresh);
    }
    wanted.push_back(std::move(*id));
  }
  return replace_record_tags_guarded(conn, kind, record_id, wanted);
}

// Ties a pin list's name to its flag in the local state and in the received pins. Applying and
// retaining both loop over the same table, so a scope added here reaches both.
struct ReceivedPinScope {
  std::string_view name;
  bool RecordOrganizationPart::*flag;
  bool SyncPins::*received;
};
constexpr std::array<ReceivedPinScope, 3> kReceivedPinScopes{{
    {"history", &RecordOrganizationPart::pinned_history, &SyncPins::history},
    {"favorites", &RecordOrganizationPart::pinned_favorites, &SyncPins::favorites},
    {"archive", &RecordOrganizationPart::pinned_archive, &SyncPins::archive},
}};

// Sets each pin flag on its own. With both states given, a flag the user changed since the
// exchange is skipped while the others are still applied; with either missing, no flag is skipped
// for that reason.
Result<Unit, StorageError> apply_received_pins(const db::Connection& conn, RecordKind kind, std::string_view record_id,
                                               const SyncPins& pins, const std::optional<RecordOrganizationPart>& local,
                                               const std::optional<RecordOrganizationPart>& base) {
  const std::string_view kind_name = record_kind_name(kind);
  for (const ReceivedPinScope& scope : kReceivedPinScopes) {
    if (local && base && (*local).*scope.flag != (*base).*scope.flag) continue;
    const bool pinned = pins.*scope.received;
    if (pinned && scope.name == "favorites") {
      // Only a favourite can sit among the pinned favourites.
      TOVA_TRY(const std::int64_t favorite,
               conn.query_i64(fmt::format("SELECT COALESCE(json_extract(unknown_json, '$.favoriteAtMs')>0, 0) "
                                          "FROM {} WHERE id=?1",
                                          record_kind_table(kind)),
                              {org_sql_text(record_id)}));
      // A received favourites pin is passed over without an error when the record is no favourite
      // here. A record without `favoriteAtMs` counts as 0 through the COALESCE. The favourite must
      // therefore be written before the pins, or a record that becomes a favourite in the same
      // change would lose its pin.
      if (favorite == 0) continue;
    }
    TOVA_CHECK(update_record_pin(conn, kind_name, scope.name, record_id, pinned));
  }
  return Unit{};
}

// Compares what the record holds before and after an apply. Notes go through `compared_note`, so a
// note that went from missing to empty is no change.
bool same_organization_parts(const RecordOrganizationPart& a, const RecordOrganizationPart& b) {
  return a.group == b.group && a.tags == b.tags && compared_note(a) == compared_note(b) &&
         a.pinned_history == b.pinned_history && a.pinned_favorites == b.pinned_favorites &&
         a.pinned_archive == b.pinned_archive;
}

}  // namespace

// These words are hashed into transferred group ids. Changing one would give later records of a
// group another id than the records already stored.
std::string_view transferred_group_kind_label(RecordKind kind) {
  switch (kind) {
    case RecordKind::Paste:
      return "Paste";
    case RecordKind::PathRef:
      return "PathRef";
    case RecordKind::Ocr:
      break;
  }
  return "Ocr";
}

// Kind and key are both hashed, so the same key used for a paste and for a path reference gives
// two separate groups.
std::string lan_auto_group_id(RecordKind kind, std::string_view group_key) {
  return "lan-auto-group-" + sha256_hex_of(fmt::format("{}:{}", record_kind_name(kind), group_key));
}

std::string lan_transfer_group_id(std::string_view change_key, std::string_view group_id, std::string_view source_id,
                                  RecordKind kind) {
  // The device part is the text before the first colon: key "devA:transfer-7" with group "g1",
  // source "s1" and kind Paste hashes "devA:g1:s1:Paste". The rest of the key stays out, so all
  // records of one transfer reach the same group. A key without a colon is used whole.
  const std::string_view device = change_key.substr(0, change_key.find(':'));
  return "lan-group-" +
         sha256_hex_of(fmt::format("{}:{}:{}:{}", device, group_id, source_id, transferred_group_kind_label(kind)));
}

Result<bool, StorageError> apply_received_organization(const db::Connection& conn, RecordKind kind,
                                                       std::string_view record_id,
                                                       const std::optional<SyncOrganization>& organization,
                                                       const std::optional<RecordOrganizationPart>& local,
                                                       const std::optional<RecordOrganizationPart>& base,
                                                       ReceivedMerge* merge) {
  if (!organization) return false;
  // Checked before the first write, so an organisation that is refused leaves the record as it
  // was.
  TOVA_CHECK(validate_sync_organization(*organization));
  // A null merge and an inactive one are treated alike: both fall back to comparing with the base.
  const bool by_stamps = merge != nullptr && merge->active();
  // Without stamps a part is taken only while the user left it as it was at the last exchange.
  const bool both = local.has_value() && base.has_value();
  // The callers test that the part was sent before calling this, so the merge is not asked about a
  // part missing from the change. The `both &&` in their arguments keeps a missing state from
  // being dereferenced.
  const auto takes = [&](SyncPart part, bool unchanged_here) {
    return by_stamps ? merge->take(part) : (!both || unchanged_here);
  };

  if (organization->note && takes(SyncPart::Note, both && compared_note(*local) == compared_note(*base))) {
    // The row version is read right before the write, because the note writer wants the version it
    // is replacing.
    TOVA_TRY(const RecordNote current, read_record_note(conn, kind, record_id));
    TOVA_CHECK(upsert_record_note(conn, kind, record_id, current.row_version, *organization->note));
  }
  if (organization->group && takes(SyncPart::Group, both && local->group == base->group))
    TOVA_CHECK(apply_received_group(conn, kind, record_id, *organization->group));
  if (organization->tags && takes(SyncPart::Tags, both && local->tags == base->tags))
    TOVA_CHECK(apply_received_tags(conn, kind, record_id, *organization->tags));
  // The merge decides about the pins as one part, so the two states are passed as empty and all
  // three flags are considered. Without stamps the states go along and the choice is made flag by
  // flag.
  if (organization->pins) {
    if (!by_stamps) {
      TOVA_CHECK(apply_received_pins(conn, kind, record_id, *organization->pins, local, base));
    } else if (merge->take(SyncPart::Pins)) {
      TOVA_CHECK(apply_received_pins(conn, kind, record_id, *organization->pins, std::nullopt, std::nullopt));
    }
  }

  if (!local) return true;
  // The stored state is compared instead of counting writes: a part can be taken and still equal
  // what was there, such as the same tags sent again, and that must report no change.
  TOVA_TRY(const RecordOrganizationPart after, read_record_organization(conn, organized_kind_of(kind), record_id));
  return !same_organization_parts(after, *local);
}

Result<Unit, StorageError> mark_lan_clipboard_collected(const db::Connection& conn, RecordKind kind,
                                                        std::string_view record_id, bool collected) {
  if (!collected) return Unit{};
  // `json_type` gives NULL for a missing key, and NOT NULL would match no row; the COALESCE turns
  // that into 0 so that an unmarked record is updated. A record already marked is not rewritten.
  TOVA_CHECK(conn.execute(
      fmt::format(
          "UPDATE {} SET unknown_json=json_set(unknown_json, '$.lanSyncClipboardCollected', json('true'))\n"
          "            WHERE id=?1 AND NOT COALESCE(json_type(unknown_json, '$.lanSyncClipboardCollected')='true', 0)",
          record_kind_table(kind)),
      {org_sql_text(record_id)}));
  return Unit{};
}

Result<Unit, StorageError> apply_received_transfer_group(const db::Connection& conn, const SyncChange& change,
                                                         RecordKind kind, std::string_view record_id) {
  if (!change.group) return Unit{};
  const TransferGroup& group = *change.group;
  TOVA_CHECK(validate_transfer_group(group));
  // The text after the first colon must start with the nine characters "transfer-":
  // "devA:transfer-7" passes, "devA:7" is refused. A key that ends in its colon is refused too,
  // since nothing follows to compare.
  const std::size_t colon = change.key.find(':');
  if (!change.created || colon == std::string::npos || change.key.compare(colon + 1, 9, "transfer-") != 0)
    return err(org_invalid("SYNC_INVALID_DATA"));

  const std::string group_id = lan_transfer_group_id(change.key, group.id, group.source_id, kind);
  const std::string_view table = record_kind_table(kind);
  const std::string_view field = record_kind_group_field(kind);
  const db::SqlValue created_at = group.created_at_ms ? db::SqlValue(*group.created_at_ms) : db::SqlValue(nullptr);
  // IS NOT is used instead of <> because the creation time may be null: two nulls must count as
  // equal, while null against a number must count as a conflict. For the position only other
  // records matter: with positions 0 and 1 taken, a third record may come in at 2 but not at 1.
  TOVA_TRY(const std::int64_t conflict,
           conn.query_i64(
               fmt::format("SELECT EXISTS(SELECT 1 FROM {0} WHERE json_extract(unknown_json, '$.{1}.id') = ?1 AND (\n"
                           "         json_extract(unknown_json, '$.{1}.name') IS NOT ?2 OR\n"
                           "         json_extract(unknown_json, '$.{1}.createdAtMs') IS NOT ?3 OR\n"
                           "         json_extract(unknown_json, '$.{1}.transferCount') IS NOT ?4 OR\n"
                           "         (json_extract(unknown_json, '$.{1}.position') = ?5 AND id != ?6)))",
                           table, field),
               {org_sql_text(group_id), org_sql_text(group.name), created_at,
                db::SqlValue(static_cast<std::int64_t>(group.count)),
                db::SqlValue(static_cast<std::int64_t>(group.position)), org_sql_text(record_id)}));
  if (conflict != 0) return err(org_invalid("SYNC_TRANSFER_CHANGED"));

  const TransferredGroupObject object{group_id, group.name, group.position, group.created_at_ms, group.count};
  // The update matches only a record without a group, so the row count tells the outcome: 0 means
  // it already has one or does not exist. A group set earlier in the same apply, from the
  // organisation, also counts.
  TOVA_TRY(const std::int64_t changed,
           conn.execute(fmt::format("UPDATE {0} SET unknown_json = json_set(unknown_json, '$.{1}', json(?2))\n"
                                    "         WHERE id = ?1 AND json_type(unknown_json, '$.{1}') IS NULL",
                                    table, field),
                        {org_sql_text(record_id), org_sql_text(json::encode_text(object))}));
  if (changed != 1) return err(org_invalid("SYNC_TRANSFER_CHANGED"));
  return Unit{};
}

Result<Unit, StorageError> replace_record_tags_guarded(const db::Connection& conn, RecordKind kind,
                                                       std::string_view record_id,
                                                       const std::vector<std::string>& tag_ids) {
  // The destructor restores the old value on the early error return as well. Restoring what was
  // saved, instead of false, keeps an outer suppression in force.
  struct Guard {
    bool saved = std::exchange(private_tag_hook_suppressed(), true);
    ~Guard() { private_tag_hook_suppressed() = saved; }
  } guard;
  TOVA_CHECK(tags_pins::apply_record_tag_edit(conn, kind, record_id, tag_ids));
  return Unit{};
}

void retain_locally_changed_organization(RecordOrganizationPart& stored,
                                         const std::optional<RecordOrganizationPart>& local,
                                         const std::optional<RecordOrganizationPart>& base,
                                         const ReceivedMerge* merge) {
  // Without both states there is no way to tell a local edit from a received value, so the stored
  // state is remembered as read.
  if (!local || !base) return;
  // A part the merge took replaced the local edit: what is stored now is what was received.
  const auto pending = [&](SyncPart part, bool changed_here) {
    return changed_here && !(merge != nullptr && merge->active() && merge->took(part));
  };
  // For example, with base tags {a} and local tags {a, b}, a received set that was not taken
  // leaves {a, b} in the store, but {a} is remembered. The next comparison then still finds b as a
  // local change.
  if (pending(SyncPart::Group, local->group != base->group)) stored.group = base->group;
  if (pending(SyncPart::Tags, local->tags != base->tags)) stored.tags = base->tags;
  if (pending(SyncPart::Note, compared_note(*local) != compared_note(*base))) stored.note = base->note;
  // A pin flag has two values: a received flag unlike the local one is the base's, not an edit.
  for (const ReceivedPinScope& scope : kReceivedPinScopes)
    if (pending(SyncPart::Pins, (*local).*scope.flag != (*base).*scope.flag)) stored.*scope.flag = (*base).*scope.flag;
}

RetentionSettings retention_after_received_change(const RetentionSettings& settings,
                                                  std::optional<RecordKind> created_kind) {
  RetentionSettings copy = settings;
  // An empty `created_kind` differs from every kind, so an update switches off all count limits.
  // After a created paste only the paste limit can still archive records. The caller's settings
  // are untouched, as the work is done on a copy.
  for (RecordKind kind : kAllRecordKinds)
    if (kind != created_kind) copy.rule(kind).count_limit_enabled = false;
  return copy;
}

Result<Unit, StorageError> mark_received_creation(const db::Connection& conn, const SyncChange& change, RecordKind kind,
                                                  std::string_view record_id, bool transfer) {
  // The received mark comes first and the group second; an error in either is returned, so a
  // record with only one of them must not be committed.
  if (transfer)
    TOVA_CHECK(mark_lan_transfer_received(conn, kind, record_id));
  else
    TOVA_CHECK(mark_lan_sync_received(conn, kind, record_id));
  return apply_received_transfer_group(conn, change, kind, record_id);
}

Result<ApplyOutcome, StorageError> outcome_after_retention(const db::Connection& conn,
                                                           const RetentionSettings& retention, RecordKind kind,
                                                           ApplyOutcome outcome) {
  // `outcome.created` alone decides whether the count limit of this kind applies, so the caller
  // must set it before the call.
  const RetentionSettings settings =
      retention_after_received_change(retention, outcome.created ? std::optional(kind) : std::nullopt);
  TOVA_TRY(const RetentionArchiveResult archived, archive_records_past_retention(conn, settings, {}));
  add_retention_result(outcome, archived);
  return outcome;
}

}  // namespace tova::lan_sync
