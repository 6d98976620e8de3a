/*
 * Applies one received change about a file record to the store and the session maps. The wire key
 * is first resolved to a local id under a read connection, and for a record that is new here the
 * file is fetched. One write transaction then creates or updates the row, or turns a lone image
 * into an OCR record, and hands back the new session state instead of touching the maps. After the
 * commit the file is settled and the maps are updated, so a failed transaction leaves both as they
 * were. Conflicts go to the ledger's stamps when the merge is active, otherwise to a three-way
 * comparison with the state last exchanged.
 */
#include "lan_sync/data/apply/path_refs.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "core/clock.h"
#include "core/fs_util.h"
#include "core/json_record.h"
#include "image_codec/image_codec.h"
#include "lan_sync/data/apply/image_files.h"
#include "lan_sync/local/local_ids.h"
#include "lan_sync/data/apply/organization.h"
#include "lan_sync/local/path_reference.h"
#include "lan_sync/local/record_state.h"
#include "lan_sync/ledger/received_merge.h"
#include "lan_sync/ledger/upkeep.h"
#include "lan_sync/files/incoming_files.h"
#include "lan_sync/files/receive_registry.h"
#include "lan_sync/files/receive_spool.h"
#include "lan_sync/files/receive_storage.h"
#include "lan_sync/files/received_files.h"
#include "lan_sync/model/change.h"
#include "lan_sync/session/storage_session.h"
#include "records/lan_marks.h"
#include "storage/assets.h"
#include "storage/db.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace tova::lan_sync {

namespace {

db::SqlValue path_sql_text(std::string_view value) { return db::SqlValue(std::string(value)); }

// A received file's image format as a media type: the four stored formats, and the WebP a
// device transfer may carry.
std::string transfer_image_media_type(image::Format format) {
  if (const auto stored = stored_image_type(format)) return std::string(stored->media_type);
  if (format == image::Format::WebP) return "image/webp";
  if (format == image::Format::Gif) return "image/gif";
  return "application/octet-stream";
}

// Registers the received file with its one occurrence at the file's managed path; its asset file
// key.
Result<std::int64_t, StorageError> register_received_file(const db::Connection& conn, const IncomingFile& received,
                                                          const SyncFile& file, std::string kind,
                                                          std::string media_type, std::string role) {
  TOVA_TRY(const std::string managed_path, normalize_managed_path(received.target));
  NewAssetFile occurrence;
  occurrence.managed_path = managed_path;
  occurrence.role = std::move(role);
  // Digest and size are those the change announced; nothing is measured from the disk here. The
  // asset below gets the same pair because this is its only occurrence.
  occurrence.sha256 = file.sha256;
  occurrence.byte_size = file.size;
  occurrence.is_present = true;
  NewAsset asset;
  asset.kind = std::move(kind);
  asset.content_sha256 = file.sha256;
  asset.media_type = std::move(media_type);
  asset.byte_size = file.size;
  asset.status = "available";
  asset.files.push_back(std::move(occurrence));
  TOVA_TRY(const RegisteredAsset registered, register_asset_occurrences(conn, asset));
  return expect_single_asset_occurrence(registered.asset_file_pks);
}

// A new record needs its creation time: the store has no row without one.
Result<std::int64_t, StorageError> received_creation_time(const SyncChange& change) {
  // Both creators ask for this before they register the file, so a change without a time fails
  // before its first insert.
  if (!change.timestamp) return err(StorageError::invalid_data("首次同步记录必须包含内容和创建时间"));
  return *change.timestamp;
}

// Borrowed views of the caller's locals, valid only while its write transaction runs.
struct PathApplyInput {
  const Storage& storage;
  const SyncChange& change;
  const std::string& local_id;
  std::shared_ptr<const SyncPathReference> base;  // the entry's state; null while none is known
  const IncomingFile* received;                   // the fetched file, when one was fetched
  const RetentionSettings& retention;
};

// What a transaction body hands back for the caller to put in the session maps after the commit.
// The default value is an answer too: null state, no outcome and `forget` unset mean that the key
// is ignored from then on.
struct PathApplied {
  // The entry's new state; null when the key is ignored from now on.
  std::shared_ptr<const SyncPathReference> state;
  std::optional<ApplyOutcome> outcome;
  // The ledger decides about the key: no entry is kept for it (a later whole record still applies).
  bool forget = false;
};

// The favorite has no column of its own: it is the presence of `favoriteAtMs` in `unknown_json`,
// whose other keys stay untouched. With the clock at 5000, `{}` becomes `{"favoriteAtMs":5000}`,
// and clearing it gives `{}` again. The time is this device's, not the sender's.
Result<Unit, StorageError> write_path_favorite(const db::Connection& conn, std::string_view id, bool favorite) {
  // Bound in both statements. The removal stores no time, but its `?2 > 0` still names the second
  // parameter, which SQLite requires of a bound value, and holds for a positive clock.
  const db::SqlValue now(clock().now_ms());
  if (favorite)
    TOVA_CHECK(conn.execute(
        "UPDATE path_references SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', ?2) WHERE id = ?1",
        {path_sql_text(id), now}));
  else
    TOVA_CHECK(
        conn.execute("UPDATE path_references SET unknown_json = json_remove(unknown_json, '$.favoriteAtMs') WHERE id = "
                     "?1 AND ?2 > 0",
                     {path_sql_text(id), now}));
  return Unit{};
}

// Creates or updates the row of one path reference. Every step runs on the caller's transaction,
// so an error at any point undoes the earlier writes.
Result<PathApplied, StorageError> apply_path_reference_row(const db::Connection& conn, const PathApplyInput& in) {
  const SyncChange& change = in.change;
  // Read again although the caller has just looked: its read connection was released meanwhile,
  // and the row may have appeared or gone since.
  TOVA_TRY(const std::optional<SyncPathReference> local, load_sync_path_reference(conn, in.local_id));
  const SyncPathReference* base = in.base.get();
  // Taken before the first write, so the merge judges the record as the user left it.
  const std::optional<PartDigests> local_digests =
      local ? std::optional<PartDigests>(path_reference_digests(*local)) : std::nullopt;
  TOVA_TRY(ReceivedMerge merge,
           ReceivedMerge::begin(conn, in.storage, change, in.local_id, local_digests, clock().now_ms()));
  const bool by_stamps = merge.active();
  if (by_stamps) {
    // A skipped change still goes through `finish`, with the digests unchanged. `forget` then
    // makes the caller drop the session entry instead of storing a null one.
    if (merge.outcome() == ReceivedMerge::Outcome::Skip) {
      TOVA_CHECK(merge.finish(conn, change, in.local_id, local_digests));
      PathApplied skipped;
      skipped.forget = true;
      return skipped;
    }
  } else {
    if (base && !local) return PathApplied{};  // deleted here after an exchange: stays deleted
    // The row exists but was not exchanged in this session: nothing is written, and its present
    // state becomes the base for later comparisons. Past this point, an unstamped change has
    // either both `base` and `local` or neither.
    if (!base && local) return PathApplied{std::make_shared<const SyncPathReference>(*local), std::nullopt};
  }

  const bool creating = !local;
  bool changed = creating;
  bool favorite_changed_locally = false;
  if (creating) {
    // The caller fetches a file only if it saw no row. If the row vanished after that look, there
    // is no file, and the call fails rather than inserting a row without one.
    if (!change.file || !in.received) return err(received_file_not_ready_error());
    TOVA_TRY(const std::int64_t created_at, received_creation_time(change));
    TOVA_TRY(const std::int64_t asset_file_pk, register_received_file(conn, *in.received, *change.file, "file",
                                                                      "application/octet-stream", "path_backup"));
    TOVA_TRY(const std::string managed_path, normalize_managed_path(in.received->target));
    // `original_path` becomes the file's place on this device, while `filename` keeps the name the
    // change carries. `unknown_json` must start as an object and not NULL, since `json_set` on
    // NULL gives NULL and a favorite would be lost.
    TOVA_CHECK(conn.execute(
        "INSERT INTO path_references (id, original_path, backup_asset_file_pk, backup_path, filename, byte_size, "
        "created_at_ms, unknown_json)\n                    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '{}')",
        {path_sql_text(in.local_id), path_sql_text(in.received->target_path.string()), db::SqlValue(asset_file_pk),
         path_sql_text(managed_path), path_sql_text(change.file->name),
         db::SqlValue(static_cast<std::int64_t>(change.file->size)), db::SqlValue(created_at)}));
    // Everything in a new row comes from the change, so both parts are taken whatever `take`
    // answers.
    if (by_stamps) {
      merge.take(SyncPart::Content);
      merge.take(SyncPart::Favorite);
    }
    if (change.favorite) TOVA_CHECK(write_path_favorite(conn, in.local_id, *change.favorite));
  } else {
    // Unstamped example: base false, local true, received false counts as a local change, and true
    // stays. Base false, local false, received true is written. `base` can be dereferenced because
    // an unstamped change with a row but no base has already returned.
    favorite_changed_locally = by_stamps ? !merge.take(SyncPart::Favorite) : local->favorite != base->favorite;
    // An equal value is not written, which keeps the existing `favoriteAtMs` and avoids reporting
    // a change that did not happen.
    if (!favorite_changed_locally && change.favorite && *change.favorite != local->favorite) {
      TOVA_CHECK(write_path_favorite(conn, in.local_id, *change.favorite));
      changed = true;
    }
  }

  // Runs for new and existing rows alike, but does not count as a change: on its own it produces
  // no outcome.
  TOVA_CHECK(mark_lan_clipboard_collected(conn, RecordKind::PathRef, in.local_id, change.collected));
  const std::optional<OrganizationState> local_org = local ? local->organization : std::nullopt;
  const std::optional<OrganizationState> base_org = base ? base->organization : std::nullopt;
  // A null merge selects the comparison of `local_org` with `base_org`; otherwise the stamps
  // decide.
  TOVA_TRY(const bool organization_changed,
           apply_received_organization(conn, RecordKind::PathRef, in.local_id, change.organization, local_org, base_org,
                                       by_stamps ? &merge : nullptr));
  changed = changed || organization_changed;
  if (creating)
    TOVA_CHECK(
        mark_received_creation(conn, change, RecordKind::PathRef, in.local_id, is_transfer_wire_key(change.key)));

  std::optional<ApplyOutcome> outcome;
  if (changed) {
    ApplyOutcome o;
    o.local_id = in.local_id;
    o.record_kind = SyncRecordKind::PathFile;
    o.created = creating;
    // An existing record keeps its file: updates reach only the favorite, the collected mark and
    // the organization.
    o.content_received = creating;
    o.organization_changes = organization_changed ? 1 : 0;
    TOVA_TRY(outcome, outcome_after_retention(conn, in.retention, RecordKind::PathRef, std::move(o)));
  }

  // Read back after all writes, retention included, so that the digests and the session state
  // describe what is really stored. A row missing by now fails the whole call.
  TOVA_TRY(std::optional<SyncPathReference> after, load_sync_path_reference(conn, in.local_id));
  if (!after) return err(StorageError::not_found("路径引用", in.local_id));
  if (by_stamps) TOVA_CHECK(merge.finish(conn, change, in.local_id, path_reference_digests(*after)));
  // The returned state is the next base, so a part the user changed keeps its old base value. With
  // base false and local true, returning true would make the next comparison see no local change,
  // and a received false would overwrite the user's choice.
  if (base && local) {
    if (after->organization)
      retain_locally_changed_organization(*after->organization, local_org, base_org, by_stamps ? &merge : nullptr);
    // Computed anew, because above it only meant that the merge did not take the part, which can
    // also be so when the user changed nothing.
    if (by_stamps) favorite_changed_locally = local->favorite != base->favorite && !merge.took(SyncPart::Favorite);
    if (favorite_changed_locally) after->favorite = base->favorite;
  }
  return PathApplied{std::make_shared<const SyncPathReference>(std::move(*after)), std::move(outcome)};
}

// Stores a received image as an OCR record with an empty result. `in.received` must be set, which
// holds because the caller derives `format` from it. The state is null on every successful return,
// so the session ignores later unstamped changes for this key.
Result<PathApplied, StorageError> apply_transferred_image_record(const db::Connection& conn, const PathApplyInput& in,
                                                                 image::Format format) {
  const SyncChange& change = in.change;
  TOVA_TRY(const bool image_exists, ocr_record_exists(conn, in.local_id));
  TOVA_TRY(const std::optional<SyncPathReference> reference, load_sync_path_reference(conn, in.local_id));
  // The id is already taken in one of the two tables: nothing is inserted, and without an outcome
  // the caller leaves the file unsettled.
  if (image_exists || reference) return PathApplied{};
  if (!change.file) return err(received_file_not_ready_error());
  TOVA_TRY(const std::int64_t created_at, received_creation_time(change));

  TOVA_TRY(const std::int64_t asset_file_pk, register_received_file(conn, *in.received, *change.file, "image",
                                                                    transfer_image_media_type(format), "ocr_image"));
  TOVA_TRY(const std::int64_t sort_key, following_ocr_sort_key(conn));
  // One reading serves the favorite mark and both row times, so they agree; `timestamp_ms` keeps
  // the sender's creation time.
  const std::int64_t now = clock().now_ms();
  json::Object flags;
  if (change.favorite.value_or(false)) flags.set("favoriteAtMs", json::Value(now));
  TOVA_CHECK(conn.execute(
      "INSERT INTO ocr_records\n"
      "             (id, timestamp_ms, result, image_asset_file_pk, sort_key, row_version,\n"
      "              unknown_json, created_at_ms, updated_at_ms)\n"
      "             VALUES (?1, ?2, '', ?3, ?4, 1, ?5, ?6, ?6)",
      {path_sql_text(in.local_id), db::SqlValue(created_at), db::SqlValue(asset_file_pk), db::SqlValue(sort_key),
       path_sql_text(json::to_compact(json::Value(std::move(flags)))), db::SqlValue(now)}));
  TOVA_CHECK(mark_lan_transfer_received(conn, RecordKind::Ocr, in.local_id));

  ApplyOutcome o;
  o.local_id = in.local_id;
  o.record_kind = SyncRecordKind::Ocr;
  o.created = true;
  o.content_received = true;
  TOVA_TRY(ApplyOutcome outcome, outcome_after_retention(conn, in.retention, RecordKind::Ocr, std::move(o)));
  return PathApplied{nullptr, std::move(outcome)};
}

// The received file of a key seen for the first time: from the registry, or stored from the LAN
// temporary folder first.
Result<std::optional<IncomingFile>> fetch_received_file(Storage& storage, ReceiveRegistry& registry,
                                                        const SyncChange& change) {
  TOVA_TRY(std::optional<IncomingFile> taken, take_received_file_entry(registry, change.key));
  if (taken) return taken;
  if (!storage.database_path()) return err(lan_storage_error_text(received_file_storage_unavailable_error()));
  TOVA_CHECK(store_received_file(storage.database_path()->string(), registry, change,
                                 []() -> Status<> { return ok_status(); }));
  // Storing leaves its result in the registry, so the entry is taken from there a second time; if
  // it is still absent, the call fails.
  TOVA_TRY(taken, take_received_file_entry(registry, change.key));
  if (!taken) return err(lan_storage_error_text(received_file_not_ready_error()));
  return taken;
}

// Closes the ledger (releasing its lock) and keeps the record from abandoning anything on
// release: the ledger stays on disk for the launch recovery.
void leave_to_launch_recovery(IncomingFile& file) {
  // Assigning an empty descriptor closes the one held until now.
  file.ledger_file = UniqueFd{};
  file.finished = true;
}

}  // namespace

// Gives the outcome when something changed, nothing when the change was ignored or made no
// difference, or an error text. The session maps are touched only after the transaction succeeded.
Result<std::optional<ApplyOutcome>> apply_received_path_reference(SessionKindTables& paths, Storage& storage,
                                                                  ReceiveRegistry& registry, const SyncChange& change,
                                                                  const RetentionSettings& retention) {
  std::shared_ptr<const SyncPathReference> base;
  std::string local_id;
  // An emptied entry (a key the session ignores) still lets a stamped change through: the ledger
  // decides whether a record deleted here comes back.
  if (const auto entry = paths.record_map.find(change.key);
      entry != paths.record_map.end() && (entry->second || !change.stamps)) {
    if (!entry->second) return std::optional<ApplyOutcome>{};  // ignored for the session
    // The cast is unchecked: this table may hold nothing but `SyncPathReference` states, as stored
    // at the end of this function.
    base = std::static_pointer_cast<const SyncPathReference>(entry->second);
    local_id = base->id;
  } else {
    // A change about a record this session has not exchanged: the ledger may know it, else only a
    // creation applies.
    if (!change.created && !change.stamps) return std::optional<ApplyOutcome>{};
    local_id = lan_file_record_id(change.key);
  }

  std::optional<SyncPathReference> local;
  {
    // The braces release the read connection before the file is fetched and the write transaction
    // starts.
    auto conn = lock_read_connection(storage);
    if (!conn) return err(lan_storage_error_text(conn.error()));
    // An id the ledger has for this key replaces the one derived from the key, so the change
    // reaches the record it was exchanged as.
    if (!base && change.stamps) {
      auto known = ledger_local_id(**conn, change.key, change.record_kind);
      if (!known) return err(lan_storage_error_text(known.error()));
      if (*known) local_id = **known;
    }
    if (!base) {
      // The key was turned into an image record before.
      auto image = ocr_record_exists(**conn, local_id);
      if (!image) return err(lan_storage_error_text(image.error()));
      if (*image) return std::optional<ApplyOutcome>{};
    }
    auto loaded = load_sync_path_reference(**conn, local_id);
    if (!loaded) return err(lan_storage_error_text(loaded.error()));
    local = std::move(*loaded);
  }

  // Released unsettled (any return below before the settle), the file is abandoned.
  std::optional<IncomingFile> received;
  if (!base && !local && change.created) {
    TOVA_TRY(received, fetch_received_file(storage, registry, change));
  }
  // Only an image outside a group becomes an OCR record: a lone PNG does, while the same PNG with
  // `group` set stays a path reference.
  const std::optional<image::Format> image_format = received && !change.group ? received->image_format : std::nullopt;

  const PathApplyInput input{storage, change, local_id, base, received ? &*received : nullptr, retention};
  auto applied = run_write_transaction(storage, [&](db::Connection& conn) {
    return image_format ? apply_transferred_image_record(conn, input, *image_format)
                        : apply_path_reference_row(conn, input);
  });
  if (!applied) return err(lan_storage_error_text(applied.error()));
  // Only the state entry goes. The next change for this key finds none and resolves its id afresh.
  if (applied->forget) {
    paths.record_map.erase(change.key);
    return std::optional<ApplyOutcome>{};
  }

  // Only a record created from the file references it; a file nothing took (the record turned up
  // meanwhile) is abandoned when `received` is released.
  if (received && applied->outcome && applied->outcome->created) {
    if (auto settled = settle_received_file(*received); !settled) {
      // The record is committed and references the file: answer it, and let the launch recovery
      // finish the ledger rather than abandoning a file the database now owns.
      std::fprintf(stderr, "Could not settle a received file, left to the launch recovery: %s\n",
                   settled.error().c_str());
      leave_to_launch_recovery(*received);
    }
  }
  // A null state is stored as well; it is what marks the key as ignored at the top of this
  // function.
  paths.record_map[change.key] = applied->state;
  paths.record_kinds[change.key] = change.record_kind;
  paths.key_map[local_id] = change.key;
  return std::move(applied->outcome);
}

// Finishes a received file once a committed row references it. It opens its own connection, which
// cannot see uncommitted rows, so a call inside the write transaction would fail with
// `SYNC_FILE_NOT_READY`. A file already finished is left alone.
Status<> settle_received_file(IncomingFile& file) {
  if (file.finished) return ok_status();
  TOVA_TRY(const std::unique_ptr<db::Connection> conn, open_receive_storage(file.database_path));
  TOVA_TRY(const bool referenced, managed_path_in_use(*conn, file.target));
  if (!referenced) return err(std::string("SYNC_FILE_NOT_READY"));
  // The temporary copy goes only after the reference and the directory were checked, and the
  // incoming entry goes last, so a failure on the way leaves that entry in place.
  TOVA_CHECK(check_receive_directory(file));
  TOVA_CHECK(remove_regular_file(file.temporary_path));
  return delete_incoming_file(file);
}

// One above the highest key: 42 after 41, and 1 for an empty table. Call it in the transaction
// that inserts the row, or two records could get the same key.
Result<std::int64_t, StorageError> following_ocr_sort_key(const db::Connection& conn) {
  return conn.query_i64("SELECT COALESCE(MAX(sort_key), 0) + 1 FROM ocr_records");
}

}  // namespace tova::lan_sync
