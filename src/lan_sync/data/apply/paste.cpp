/*
 * Applies one received paste change, text or image, to the local store and keeps the session's key
 * tables in step. The entry method finds out which local record the key stands for, then runs the
 * whole apply in one write transaction. Inside it, content and favourite are each taken or
 * refused, the organisation goes through the shared writers, and the record is read back as the
 * new remembered state. The session tables are changed only after the transaction succeeded; on
 * failure the files it published are removed instead. Ledger stamps decide conflicts when they are
 * active and the change is not live, otherwise a comparison with the remembered base does.
 */
#include "lan_sync/data/apply/paste.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/crypto.h"
#include "image_codec/image_codec.h"
#include "lan_sync/data/apply/image_files.h"
#include "lan_sync/local/local_ids.h"
#include "lan_sync/data/apply/organization.h"
#include "lan_sync/local/image_checks.h"
#include "lan_sync/local/loaders.h"
#include "lan_sync/local/path_reference.h"
#include "lan_sync/local/record_state.h"
#include "lan_sync/ledger/received_merge.h"
#include "lan_sync/ledger/upkeep.h"
#include "lan_sync/model/change.h"
#include "lan_sync/session/storage_session.h"
#include "storage/assets.h"
#include "storage/record_rows.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace tova::lan_sync {

namespace {

// Used twice: against the kind the session remembers, before a transaction is opened, and against
// the kind of the stored record inside it.
constexpr const char* kPasteKindChanged = "同步记录类型不能改变";

db::SqlValue paste_sql_text(std::string_view value) { return db::SqlValue(std::string(value)); }

// The result of a transaction that succeeded. Left at its defaults it means "ignore this key": the
// null state becomes an emptied session entry.
struct PasteApplied {
  // The entry's new state; null when the key is ignored from now on.
  std::shared_ptr<const SyncPasteItem> state;
  // Empty when the store was left without a reportable change, even if a state was read back.
  std::optional<ApplyOutcome> outcome;
  // The ledger decides about the key: no entry is kept for it (a later whole record still applies).
  bool forget = false;
};

// The content to write: the usable text, or else the usable image.
struct PasteContent {
  std::optional<std::string> text;
  std::string digest;
  std::string extension;
  std::string media_type;
  std::string asset_kind;
  std::string role;
  std::vector<std::uint8_t> image_bytes;  // image content only
  // Stays 0 for an image.
  std::int64_t line_count = 0;
  std::int64_t byte_size = 0;
};

// Text wins when both are present. Everything the file and the row need is derived here before
// anything is written, so unusable content fails without leaving a file behind.
Result<PasteContent, StorageError> prepare_paste_content(const std::optional<std::string>& usable_text,
                                                         const std::optional<SyncImage>& usable_image) {
  PasteContent content;
  if (usable_text) {
    content.text = *usable_text;
    content.digest = sha256_hex_of(*usable_text);
    content.extension = "txt";
    content.media_type = "text/plain";
    content.asset_kind = "text";
    content.role = "paste_text";
    content.line_count = static_cast<std::int64_t>(text_line_count(*usable_text));
    // Counts bytes, not characters: "abc" with a newline gives 4.
    content.byte_size = static_cast<std::int64_t>(usable_text->size());
    return content;
  }
  // Reached for a new record whose change carries neither text nor image, as creating always goes
  // through here.
  if (!usable_image) return err(StorageError::invalid_data("首次同步粘贴内容记录缺少内容"));
  TOVA_TRY(std::vector<std::uint8_t> bytes, sync_image_payload_bytes(*usable_image));
  // The extension and media type come from the format found by decoding the bytes, not from
  // anything the sender states about them.
  TOVA_TRY(const DecodedSyncImage decoded, decode_sync_image_bytes(bytes));
  const std::optional<StoredImageType> type = stored_image_type(decoded.format);
  if (!type) return err(StorageError::invalid_data("同步图片格式不受支持"));
  // The payload check proved the bytes hash to the sent digest.
  content.digest = usable_image->sha256;
  content.extension = std::string(type->extension);
  content.media_type = std::string(type->media_type);
  content.asset_kind = "image";
  content.role = "paste_image";
  // The size has to be read before the next line moves the bytes away.
  content.byte_size = static_cast<std::int64_t>(bytes.size());
  content.image_bytes = std::move(bytes);
  return content;
}

// Bundles references for a single call; it owns nothing and must not outlive the caller's
// variables.
struct PasteContentWrite {
  const Storage& storage;
  const SyncChange& change;
  const std::string& local_id;
  const SyncPasteItem* local;  // null when creating
  std::string_view directory;
  std::vector<std::filesystem::path>& created_files;
};

// Stores the content as a file first, because the row needs the file's key, then inserts or
// updates the paste row. A null `w.local` selects the insert.
Result<Unit, StorageError> write_paste_content(const db::Connection& conn, const PasteContentWrite& w,
                                               const std::optional<std::string>& usable_text,
                                               const std::optional<SyncImage>& usable_image) {
  TOVA_TRY(const PasteContent content, prepare_paste_content(usable_text, usable_image));
  // The sender's time is preferred, then the time the local record already has. A new record has
  // no second choice, so a creation without a timestamp is refused.
  std::optional<std::int64_t> modified = w.change.timestamp;
  if (!modified && w.local) modified = w.local->modified_at_ms;
  if (!modified) return err(StorageError::invalid_data("粘贴内容记录缺少创建时间"));

  // A view into `content`, without a copy. `target` below refers to the same memory, so `content`
  // must stay alive and unmodified until the file is stored.
  const std::string_view bytes_view =
      content.text
          ? std::string_view(*content.text)
          : std::string_view(reinterpret_cast<const char*>(content.image_bytes.data()), content.image_bytes.size());
  const ContentAddressedImage target{
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes_view.data()), bytes_view.size()),
      content.digest,
      content.extension,
      content.media_type,
      content.asset_kind,
      std::string(w.directory),
      content.role};
  TOVA_TRY(const std::int64_t asset_file_pk,
           store_content_addressed_image(conn, w.storage, w.change.key, target, w.created_files));

  // Named after the record, not after the content: record "p1" with text content gets "p1.txt".
  const std::string filename = w.local_id + "." + content.extension;
  const db::SqlValue text_column = content.text ? paste_sql_text(*content.text) : db::SqlValue(nullptr);
  if (!w.local) {
    const std::string_view kind = w.change.record_kind == SyncRecordKind::PasteText ? "text" : "image";
    TOVA_CHECK(
        conn.execute("INSERT INTO paste_items (id, kind, text_content, asset_file_pk, filename,\n"
                     "                         byte_size, line_count, modified_at_ms, unknown_json)\n"
                     "                         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, '{}')",
                     {paste_sql_text(w.local_id), paste_sql_text(kind), text_column, db::SqlValue(asset_file_pk),
                      paste_sql_text(filename), db::SqlValue(content.byte_size), db::SqlValue(content.line_count),
                      db::SqlValue(*modified)}));
    return Unit{};
  }
  // The fragment sets the text column from parameter 2, and the rest of the SET list is appended
  // straight to it. The bound values must keep this order: id, text, then the file columns.
  TOVA_TRY(const std::string text_set, paste_text_assignment(conn, paste_sql_text(w.local_id), text_column, 2));
  TOVA_CHECK(
      conn.execute("UPDATE paste_items SET " + text_set +
                       " asset_file_pk = ?3, filename = ?4, byte_size = ?5, line_count = ?6, modified_at_ms = ?7 "
                       "WHERE id = ?1",
                   {paste_sql_text(w.local_id), text_column, db::SqlValue(asset_file_pk), paste_sql_text(filename),
                    db::SqlValue(content.byte_size), db::SqlValue(content.line_count), db::SqlValue(*modified)}));
  // Released only after the row points at the new file. Equal keys mean the same stored file is
  // still in use, and releasing it then would take it from this very record.
  if (w.local->file.asset_file_pk != asset_file_pk)
    TOVA_CHECK(release_synced_asset_file(conn, w.local->file.asset_file_pk));
  return Unit{};
}

// `local_id` is a reference to the entry method's variable. The transaction may change it, and the
// caller then files the key under the changed id.
struct PasteApplyInput {
  const SyncChange& change;
  std::string& local_id;  // the ledger may name the record the key stands for
  std::shared_ptr<const SyncPasteItem> base;  // the entry's state; null without entry
  bool transfer = false;
  bool live = false;
  const RetentionSettings& retention;
};

// Order matters here: the local state is loaded before any write, as every comparison needs the
// old values; the favourite is written before the organisation, as a favourites pin depends on it;
// the record is read back last. Any error return makes the transaction fail as a whole.
Result<PasteApplied, StorageError> apply_paste_in_transaction(const db::Connection& conn, Storage& storage,
                                                              const PasteApplyInput& in,
                                                              std::vector<std::filesystem::path>& created_files) {
  const SyncChange& change = in.change;
  const SyncPasteItem* base = in.base.get();
  // Without a session entry the id in `in.local_id` is only derived from the key. If the ledger
  // knows the key, its record is used, so a record held since earlier is updated and not created a
  // second time.
  if (!base && change.stamps) {
    TOVA_TRY(const std::optional<std::string> known, ledger_local_id(conn, change.key, change.record_kind));
    if (known) in.local_id = *known;
  }
  TOVA_TRY(const std::optional<SyncPasteItem> local, load_sync_paste_item(conn, storage, in.local_id));
  const std::optional<PartDigests> local_digests =
      local ? std::optional<PartDigests>(paste_item_digests(*local)) : std::nullopt;
  TOVA_TRY(ReceivedMerge merge,
           ReceivedMerge::begin(conn, storage, change, in.local_id, local_digests, clock().now_ms()));
  // A live change is decided by the base comparison even when the merge is active.
  const bool by_stamps = merge.active() && !in.live;

  if (by_stamps) {
    if (merge.outcome() == ReceivedMerge::Outcome::Skip) {
      // The merge is finished although nothing is applied, and since this is no error the
      // transaction can still commit. The digests are those of the untouched local record.
      TOVA_CHECK(merge.finish(conn, change, in.local_id, local_digests));
      PasteApplied skipped;
      skipped.forget = true;
      return skipped;
    }
  } else {
    // An item that exists without an entry came from elsewhere, and one deleted after an exchange
    // stays deleted: both keys are ignored for the session.
    if (!base && local) return PasteApplied{};
    // Both defaults returned here end as an emptied entry, which later unstamped changes to the
    // key run into and stop.
    if (base && !local) return PasteApplied{};
  }
  if (local && local->kind != change.record_kind) return err(StorageError::invalid_data(kPasteKindChanged));
  const bool creating = !local;

  bool content_changed_locally = false;
  bool favorite_changed_locally = false;
  // Under stamps these flags mean "the merge refused the part", which is not the same as "edited
  // here"; they are worked out again before the state is remembered.
  if (by_stamps) {
    content_changed_locally = !creating && !merge.take(SyncPart::Content);
    favorite_changed_locally = !creating && !merge.take(SyncPart::Favorite);
  } else if (base && local) {
    // Text, image and modification time count as one part: an edit to any of them keeps the
    // received content out. A live change skips this test and replaces the content, but a
    // favourite changed here is still kept.
    content_changed_locally = !in.live && (local->text != base->text || local->image_sha256 != base->image_sha256 ||
                                           local->modified_at_ms != base->modified_at_ms);
    favorite_changed_locally = local->favorite != base->favorite;
  }
  // A creation writes both parts whatever the merge answers, so the results are not used. The two
  // tests above skip `take` when creating, which is why it is called here.
  if (by_stamps && creating) {
    merge.take(SyncPart::Content);
    merge.take(SyncPart::Favorite);
  }
  // A refused part is treated from here on as if the change had not carried it.
  const std::optional<std::string> usable_text = content_changed_locally ? std::nullopt : change.text;
  const std::optional<SyncImage> usable_image = content_changed_locally ? std::nullopt : change.image;
  const std::optional<bool> favorite = favorite_changed_locally ? std::nullopt : change.favorite;

  bool content_differs = false;
  if (usable_text) {
    // `creating` is tested first because `local` is empty then and must not be dereferenced.
    content_differs = creating || local->text != *usable_text;
    if (!content_differs && usable_image) content_differs = local->image_sha256 != usable_image->sha256;
  } else if (usable_image) {
    content_differs = creating || local->image_sha256 != usable_image->sha256;
  }

  bool changed = false;
  // A creation enters even without usable content, so that the missing content is reported as an
  // error instead of leaving a half-made record.
  if (creating || content_differs) {
    const PasteContentWrite w{storage,
                              change,
                              in.local_id,
                              local ? &*local : nullptr,
                              in.transfer ? kPasteTransferDirectory : kPasteSyncDirectory,
                              created_files};
    TOVA_CHECK(write_paste_content(conn, w, usable_text, usable_image));
    changed = true;
  } else if (!content_changed_locally && change.timestamp && *change.timestamp != local->modified_at_ms) {
    // Same content with another time: text "a" stored at 1000 and sent again with 2000 only moves
    // the time, without touching the file.
    TOVA_CHECK(conn.execute("UPDATE paste_items SET modified_at_ms = ?2 WHERE id = ?1",
                            {paste_sql_text(in.local_id), db::SqlValue(*change.timestamp)}));
    changed = true;
  }
  // The favourite time is the local clock at receipt, not a time from the sender. A record that is
  // already a favourite is left alone and keeps its earlier time.
  if (favorite && (creating || local->favorite != *favorite)) {
    if (*favorite)
      TOVA_CHECK(conn.execute(
          "UPDATE paste_items SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', ?2) WHERE id = ?1",
          {paste_sql_text(in.local_id), db::SqlValue(clock().now_ms())}));
    else
      TOVA_CHECK(conn.execute(
          "UPDATE paste_items SET unknown_json = json_remove(unknown_json, '$.favoriteAtMs') WHERE id = ?1",
          {paste_sql_text(in.local_id)}));
    changed = true;
  }
  // Sets only a mark and does not count as a change, so on its own it leads to no outcome and no
  // retention pass.
  TOVA_CHECK(mark_lan_clipboard_collected(conn, RecordKind::Paste, in.local_id, change.collected));
  // Taken from the states loaded before the writes, so the calls below see what the user had, not
  // what was just applied.
  const std::optional<OrganizationState> local_org =
      local ? std::optional<OrganizationState>(local->organization) : std::nullopt;
  const std::optional<OrganizationState> base_org =
      base ? std::optional<OrganizationState>(base->organization) : std::nullopt;
  TOVA_TRY(const bool organization_changed,
           apply_received_organization(conn, RecordKind::Paste, in.local_id, change.organization, local_org, base_org,
                                       by_stamps ? &merge : nullptr));
  changed = changed || organization_changed;

  // Runs only when content was written; a change of time, favourite or organisation leaves the
  // earlier privacy result in place.
  if (creating || content_differs)
    TOVA_CHECK(apply_record_privacy_result(conn, RecordKind::Paste, in.local_id, "clipboard"));
  if (creating) TOVA_CHECK(mark_received_creation(conn, change, RecordKind::Paste, in.local_id, in.transfer));

  std::optional<ApplyOutcome> outcome;
  // Without a change the retention pass is skipped and the outcome stays empty.
  if (changed) {
    ApplyOutcome o;
    o.local_id = in.local_id;
    o.record_kind = change.record_kind;
    o.created = creating;
    o.content_received = creating || content_differs;
    o.organization_changes = organization_changed ? 1 : 0;
    TOVA_TRY(outcome, outcome_after_retention(conn, in.retention, RecordKind::Paste, std::move(o)));
  }

  // Read back after the retention pass, so the remembered state matches what the transaction
  // leaves in the store. A record that cannot be found any more is an error.
  TOVA_TRY(std::optional<SyncPasteItem> after, load_sync_paste_item(conn, storage, in.local_id));
  if (!after) return err(StorageError::not_found("粘贴内容", in.local_id));
  // Must come before the adjustments below: the merge is given the digests of what is really
  // stored, while `after` is about to be changed into what should be remembered.
  if (by_stamps) TOVA_CHECK(merge.finish(conn, change, in.local_id, paste_item_digests(*after)));
  if (base && local) {
    // What was changed here and not taken over stays a difference against the base, so it is
    // sent later.
    if (by_stamps) {
      // Counts as a pending edit only if the value differed from the base and the received one did
      // not replace it. A part the merge refused without any local edit needs no restoring.
      content_changed_locally = (local->text != base->text || local->image_sha256 != base->image_sha256 ||
                                 local->modified_at_ms != base->modified_at_ms) &&
                                !merge.took(SyncPart::Content);
      favorite_changed_locally = local->favorite != base->favorite && !merge.took(SyncPart::Favorite);
    }
    retain_locally_changed_organization(after->organization, local_org, base_org, by_stamps ? &merge : nullptr);
    // With base "a", local "b" and a refused "c", the store keeps "b" but "a" is remembered, so
    // "b" is still seen as unsent. All content fields go back together, or the state would mix two
    // versions.
    if (content_changed_locally) {
      after->file = base->file;
      after->text = base->text;
      after->image_sha256 = base->image_sha256;
      after->modified_at_ms = base->modified_at_ms;
    }
    if (favorite_changed_locally) after->favorite = base->favorite;
  }
  return PasteApplied{std::make_shared<const SyncPasteItem>(std::move(*after)), std::move(outcome)};
}

// Uses the overload that reports through an error code, so a file that is already gone or cannot
// be removed does not hide the error that led here.
void remove_paste_files(const std::vector<std::filesystem::path>& files) {
  for (const std::filesystem::path& path : files) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

}  // namespace

// Gives an empty optional when the change was ignored or altered nothing, and an error text when
// it was refused or the transaction failed. The tables are updated only on success.
Result<std::optional<ApplyOutcome>> apply_received_paste_item(SessionKindTables& pastes, Storage& storage,
                                                              const SyncChange& change,
                                                              const RetentionSettings& retention, bool live) {
  // A live item counts as a transfer whatever its key looks like, which selects the transfer
  // directory and the transfer mark.
  const bool transfer = live || is_transfer_wire_key(change.key);

  std::shared_ptr<const SyncPasteItem> base;
  std::string local_id;
  // An emptied entry (a key the session ignores) still lets a stamped change through: the ledger
  // decides whether a record deleted here comes back.
  if (const auto entry = pastes.record_map.find(change.key);
      entry != pastes.record_map.end() && (entry->second || !change.stamps)) {
    std::optional<SyncRecordKind> entry_kind;
    if (const auto kind = pastes.record_kinds.find(change.key); kind != pastes.record_kinds.end())
      entry_kind = kind->second;
    base = std::static_pointer_cast<const SyncPasteItem>(entry->second);
    // The kind table is asked first; the remembered item supplies the kind only when that table
    // has no row for the key.
    if (!entry_kind && base) entry_kind = base->kind;
    if (entry_kind && *entry_kind != change.record_kind) return err(std::string(kPasteKindChanged));
    // An emptied entry gets this far only for a change without stamps, and the key stays ignored.
    if (!base) return std::optional<ApplyOutcome>{};
    local_id = base->id;
  } else {
    // A change about a record this session has not exchanged: the ledger may know it (a record
    // held since an earlier session), else only a creation applies.
    if (!change.created && !change.stamps) return std::optional<ApplyOutcome>{};
    // A provisional id: a stamped change may still be pointed to another record by the ledger
    // inside the transaction.
    local_id = live ? lan_live_item_id(change.key) : lan_paste_item_id(change.key);
  }

  std::vector<std::filesystem::path> created_files;
  const PasteApplyInput input{change, local_id, base, transfer, live, retention};
  auto applied = run_write_transaction(storage, [&](db::Connection& conn) {
    // Each run of the body starts with an empty list, so it names only the files of that run.
    created_files.clear();
    return apply_paste_in_transaction(conn, storage, input, created_files);
  });
  if (!applied) {
    // The rollback covers the database but not the file system, so files already published are
    // deleted here.
    remove_paste_files(created_files);
    return err(lan_storage_error_text(applied.error()));
  }

  if (applied->forget) {
    // Erased, not emptied: the next change to this key takes the path for unknown keys and can
    // apply again.
    pastes.record_map.erase(change.key);
    return std::optional<ApplyOutcome>{};
  }
  // Stores a null state as well, which is how a key becomes ignored for the session.
  pastes.record_map[change.key] = applied->state;
  pastes.record_kinds[change.key] = change.record_kind;
  // Uses the id as the transaction left it, which may be the ledger's and not the derived one.
  pastes.key_map[local_id] = change.key;
  return std::move(applied->outcome);
}

}  // namespace tova::lan_sync
