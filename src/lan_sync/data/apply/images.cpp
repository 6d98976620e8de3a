#include "lan_sync/data/apply/images.h"

#include <algorithm>
#include <set>

#include "core/clock.h"
#include "core/crypto.h"
#include "lan_sync/data/apply/annotations.h"
#include "lan_sync/data/apply/image_files.h"
#include "lan_sync/local/local_ids.h"
#include "lan_sync/data/apply/organization.h"
#include "lan_sync/local/builders.h"
#include "lan_sync/local/image_checks.h"
#include "lan_sync/local/loaders.h"
#include "lan_sync/local/record_state.h"
#include "lan_sync/ledger/merge.h"
#include "lan_sync/ledger/parts.h"
#include "lan_sync/ledger/received_merge.h"
#include "lan_sync/ledger/upkeep.h"
#include "lan_sync/model/change.h"
#include "records/lan_marks.h"
#include "storage/assets.h"
#include "storage/record_kind.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace tova::lan_sync {

namespace {

std::int64_t image_apply_now_ms() { return tova::clock().now_ms(); }

std::optional<SyncContent> state_ocr_content(const ImageRecordState& state) {
  if (!state.content) return std::nullopt;
  return state.content->ocr;
}

std::optional<std::string> state_image_digest(const ImageRecordState& state) {
  if (!state.content) return std::nullopt;
  return state.content->image_sha256;
}

// Which parts the user changed here since the record's last exchange (all false without a base).
struct LocalImageChanges {
  bool content = false;
  bool image = false;
  bool annotation = false;
  bool favorite = false;
};

LocalImageChanges local_image_changes(const ImageRecordState* local, const ImageRecordState* base) {
  if (local == nullptr || base == nullptr) return {};
  LocalImageChanges changes;
  changes.content = state_ocr_content(*local) != state_ocr_content(*base);
  changes.image = state_image_digest(*local) != state_image_digest(*base);
  changes.annotation = annotations_differ(*local, *base);
  changes.favorite = local->favorite != base->favorite;
  return changes;
}

// The record's content read for the merge; the base serves as cache unless the record's annotation
// was edited during this session (its cached document would be stale).
Result<ImageRecordState, StorageError> load_local_image_content(const db::Connection& conn, const Storage& storage,
                                                                const ImageRecordState& row,
                                                                const ImageRecordState* base) {
  const ImageRecordState* cache = base;
  if (cache != nullptr && row.image_file) {
    TOVA_TRY(std::int64_t edited,
             conn.query_i64("SELECT EXISTS(SELECT 1 FROM temp.tovaline_lan_annotations WHERE source_pk = ?1)",
                            {row.image_file->asset_file_pk}));
    if (edited != 0) cache = nullptr;
  }
  return load_sync_record_content(conn, storage, row, cache);
}

Result<Unit, StorageError> write_image_content(const db::Connection& conn, std::int64_t record_pk,
                                               const SyncContent& content) {
  auto text = [](const std::optional<std::string>& value) -> db::SqlValue {
    if (!value) return nullptr;
    return *value;
  };
  TOVA_CHECK(
      conn.execute("UPDATE ocr_records SET timestamp_ms = ?2, result = ?3, ocr_status = ?4,\n"
                   "         prompt_name = ?5, prompt_text = ?6, engine = ?7, model = ?8 WHERE record_pk = ?1",
                   {record_pk, content.timestamp, content.result, text(content.ocr_status), text(content.prompt_name),
                    text(content.prompt_text), text(content.engine), text(content.model)}));
  TOVA_CHECK(conn.execute("DELETE FROM ocr_versions WHERE record_pk = ?1", {record_pk}));
  std::int64_t ordinal = 0;
  for (const SyncVersion& version : content.versions) {
    TOVA_CHECK(conn.execute(
        "INSERT INTO ocr_versions (id, record_pk, ordinal, result, prompt_name, prompt_text, engine, model, "
        "timestamp_ms)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        {version.id, record_pk, ordinal++, version.result, text(version.prompt_name), text(version.prompt_text),
         text(version.engine), text(version.model), version.timestamp}));
  }
  return Unit{};
}

// The position of the version that holds the content's current text (the last one with that
// text), if any: an edit saved here appends one, so it marks where the text stands in its history.
std::optional<std::size_t> current_text_version(const SyncContent& content) {
  for (std::size_t i = content.versions.size(); i-- > 0;)
    if (content.versions[i].result == content.result) return i;
  return std::nullopt;
}

std::optional<std::size_t> version_position(const SyncContent& content, const std::string& id) {
  for (std::size_t i = 0; i < content.versions.size(); ++i)
    if (content.versions[i].id == id) return i;
  return std::nullopt;
}

// Whether the received content was made from the local one (its device had the local text when it
// changed it), so that taking it over loses nothing: it holds every local version, and either the
// same text or a text saved after the local one in its own history. A local text that no version
// records (never edited as a version) is replaced as before.
bool received_content_follows_local(const SyncContent& received, const SyncContent& local) {
  const std::optional<std::size_t> local_current = current_text_version(local);
  if (!local_current) return true;
  for (const SyncVersion& version : local.versions)
    if (!version_position(received, version.id)) return false;
  if (received.result == local.result) return true;
  const std::optional<std::size_t> received_current = current_text_version(received);
  const std::optional<std::size_t> local_in_received = version_position(received, local.versions[*local_current].id);
  return received_current && local_in_received && *received_current > *local_in_received;
}

// The versions a received content adds to a local one edited at the same time: the received
// versions this record lacks (by id) and, when no version holds it yet, the received text itself
// under an id made from the key and the text (the same change again adds nothing). As many as the
// version limits allow; the local versions always stay.
std::vector<SyncVersion> versions_to_add(const SyncContent& local, const SyncContent& received,
                                         const std::string& wire_key) {
  std::set<std::string> ids;
  std::set<std::string> texts{local.result};
  for (const SyncVersion& version : local.versions) {
    ids.insert(version.id);
    texts.insert(version.result);
  }
  std::vector<SyncVersion> added;
  for (const SyncVersion& version : received.versions) {
    if (!ids.insert(version.id).second) continue;
    texts.insert(version.result);
    added.push_back(version);
  }
  if (!texts.contains(received.result)) {
    SyncVersion text;
    text.id = "lan-text:" + sha256_hex_of(wire_key + "\n" + received.result).substr(0, 32);
    text.result = received.result;
    text.prompt_name = received.prompt_name;
    text.prompt_text = received.prompt_text;
    text.engine = received.engine;
    text.model = received.model;
    text.timestamp = received.timestamp;
    if (!ids.contains(text.id)) added.push_back(std::move(text));
  }
  SyncContent merged = local;
  merged.versions.insert(merged.versions.end(), added.begin(), added.end());
  while (!added.empty() && !encode_sync_versions_json(merged)) {
    added.pop_back();
    merged.versions.pop_back();
  }
  return added;
}

Result<Unit, StorageError> add_image_versions(const db::Connection& conn, std::int64_t record_pk,
                                              const std::vector<SyncVersion>& versions) {
  auto text = [](const std::optional<std::string>& value) -> db::SqlValue {
    if (!value) return nullptr;
    return *value;
  };
  TOVA_TRY(std::int64_t ordinal,
           conn.query_i64("SELECT COALESCE(MAX(ordinal), -1) + 1 FROM ocr_versions WHERE record_pk = ?1", {record_pk}));
  for (const SyncVersion& version : versions) {
    TOVA_CHECK(conn.execute(
        "INSERT INTO ocr_versions (id, record_pk, ordinal, result, prompt_name, prompt_text, engine, model, "
        "timestamp_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        {version.id, record_pk, ordinal++, version.result, text(version.prompt_name), text(version.prompt_text),
         text(version.engine), text(version.model), version.timestamp}));
  }
  return Unit{};
}

Result<Unit, StorageError> write_image_favorite(const db::Connection& conn, std::int64_t record_pk, bool favorite) {
  if (favorite) {
    TOVA_CHECK(
        conn.execute("UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', ?2)\n"
                     "                             WHERE record_pk = ?1",
                     {record_pk, image_apply_now_ms()}));
    return Unit{};
  }
  TOVA_CHECK(
      conn.execute("UPDATE ocr_records SET unknown_json = json_remove(unknown_json, '$.favoriteAtMs')\n"
                   "                             WHERE record_pk = ?1",
                   {record_pk}));
  TOVA_CHECK(conn.execute("DELETE FROM favorite_pins WHERE record_pk = ?1", {record_pk}));
  return Unit{};
}

// A copy of the policy in which only the created record's own kind keeps its count limit (none
// for a change to an existing record); age limits stay.
RetentionSettings image_retention_after_apply(const RetentionSettings& policy, bool created) {
  RetentionSettings copy = policy;
  for (RecordKind kind : kAllRecordKinds) {
    if (created && kind == RecordKind::Ocr) continue;
    copy.rule(kind).count_limit_enabled = false;
  }
  return copy;
}

// The state read back, with every part that kept a local change set back to the base, so that
// the local change still differs from the stored base at the next exchange.
void keep_local_changes_pending(ImageRecordState& state, const ImageRecordState& local, const ImageRecordState& base,
                                const LocalImageChanges& changes, const ReceivedMerge* merge) {
  std::optional<RecordOrganizationPart> stored_local = local.organization;
  std::optional<RecordOrganizationPart> stored_base = base.organization;
  retain_locally_changed_organization(state.organization, stored_local, stored_base, merge);
  if (changes.content) {
    if (state.content && base.content) state.content->ocr = base.content->ocr;
    state.row_version = base.row_version;
  }
  if (changes.favorite) state.favorite = base.favorite;
  if (changes.image || changes.annotation) {
    state.image_file = base.image_file;
    state.annotation = base.annotation;
    if (state.content && base.content) {
      state.content->image_sha256 = base.content->image_sha256;
      state.content->annotation = base.content->annotation;
    }
  }
}

// A deleted row under the id (in the trash) comes back, so that a record brought back by a change
// made elsewhere keeps its place; whether there was one.
Result<bool, StorageError> restore_deleted_image_row(const db::Connection& conn, const std::string& id) {
  TOVA_TRY(const std::int64_t restored,
           conn.execute("UPDATE ocr_records SET deleted_at_ms = NULL, delete_batch_id = NULL\n"
                        "         WHERE id = ?1 AND deleted_at_ms IS NOT NULL",
                        {id}));
  return restored != 0;
}

// A whole copy of a record deleted here that brought nothing this device had not seen: its
// versions join those of the deleted row in the trash, and the ledger's row takes the joined set.
// The record stays deleted, but a device that lists this row now sees the versions that came
// through here, so one holding fewer asks for them instead of keeping its copy behind for good.
Result<Unit, StorageError> join_deleted_record_versions(const db::Connection& conn, ReceivedMerge& merge,
                                                        const SyncChange& change, const std::string& id) {
  if (!merge.deleted_here() || !change.created || !change.content) return Unit{};
  TOVA_TRY(const std::optional<std::int64_t> record_pk,
           conn.query_optional<std::int64_t>("SELECT record_pk FROM ocr_records WHERE id = ?1 AND deleted_at_ms IS NOT NULL",
                                             {id}, [](const db::Statement& row) { return row.get_i64(0); }));
  if (!record_pk) return Unit{};
  TOVA_TRY(SyncContent current, read_image_record_content(conn, *record_pk));
  const std::optional<SyncContent> loser =
      change.content->result != current.result ? change.content : std::optional<SyncContent>{};
  std::vector<SyncVersion> joined =
      merge_versions(current.versions, change.content->versions, loser, change.key, current.result);
  if (joined == current.versions) return Unit{};
  current.versions = std::move(joined);
  // More than a record may hold: the trash keeps what it had.
  if (!encode_sync_versions_json(current)) return Unit{};
  TOVA_CHECK(write_image_content(conn, *record_pk, current));
  return merge.note_deleted_versions(conn, versions_digest(current.versions));
}

Result<ImageApplyResult, StorageError> apply_image_in_transaction(const db::Connection& conn,
                                                                  const ImageApplyContext& context) {
  const Storage& storage = *context.storage;
  const SyncChange& change = *context.change;
  const ImageRecordState* base = context.base;
  std::string id = context.local_id;
  std::vector<std::filesystem::path>& created_files = *context.created_files;

  if (base == nullptr && change.stamps) {
    TOVA_TRY(const std::optional<std::string> known, ledger_local_id(conn, change.key, change.record_kind));
    if (known) id = *known;
  }
  TOVA_TRY(std::optional<ImageRecordState> row, load_sync_ocr_record(conn, id));
  std::optional<ImageRecordState> local;
  if (row) {
    TOVA_TRY(ImageRecordState loaded, load_local_image_content(conn, storage, *row, base));
    local = std::move(loaded);
  }
  const std::optional<PartDigests> local_digests =
      local ? std::optional<PartDigests>(image_record_digests(*local)) : std::nullopt;
  TOVA_TRY(ReceivedMerge merge, ReceivedMerge::begin(conn, storage, change, id, local_digests, image_apply_now_ms()));
  const bool by_stamps = merge.active();
  const auto forget = [&]() -> Result<ImageApplyResult, StorageError> {
    TOVA_CHECK(join_deleted_record_versions(conn, merge, change, id));
    TOVA_CHECK(merge.finish(conn, change, id, local_digests));
    AppliedImageRecord skipped;
    skipped.forget = true;
    return ImageApplyResult{std::move(skipped)};
  };

  if (by_stamps) {
    if (merge.outcome() == ReceivedMerge::Outcome::Skip) return forget();
    if (!local) {
      TOVA_TRY(const bool restored, restore_deleted_image_row(conn, id));
      if (restored) {
        TOVA_TRY(row, load_sync_ocr_record(conn, id));
        if (row) {
          TOVA_TRY(ImageRecordState loaded, load_sync_record_content(conn, storage, *row, nullptr));
          local = std::move(loaded);
        }
      }
    }
    if (!local && (!change.timestamp || !change.image))
      return err(sync_data_error("首次同步记录必须包含图片和创建时间"));
  } else if (base == nullptr) {
    // Without a base a change can only create the record; a row under that id, even a deleted
    // one, is left alone.
    TOVA_TRY(std::int64_t exists, conn.query_i64("SELECT EXISTS(SELECT 1 FROM ocr_records WHERE id = ?1)", {id}));
    if (exists != 0) return ImageApplyResult{};
    if (!change.timestamp || !change.image) return err(sync_data_error("首次同步记录必须包含图片和创建时间"));
  } else if (!row) {
    return ImageApplyResult{};  // deleted here after its last exchange: stays deleted
  }

  const ImageRecordState* local_ptr = local ? &*local : nullptr;
  LocalImageChanges mine;
  std::optional<bool> favorite;
  bool apply_content = change.content.has_value();
  std::vector<SyncVersion> merged_versions;
  std::optional<SyncContent> received_content = change.content;
  bool take_image = true;
  bool take_annotation = true;
  // The received text won over one whose versions it lacks: the joined versions go out again, so
  // that the text that lost here reaches every device among them.
  bool versions_beyond_received = false;
  if (by_stamps) {
    // Each part by its stamps; the versions of both sides are joined either way, and the text that
    // loses stays among them.
    const bool take_content = merge.take(SyncPart::Content);
    take_image = merge.take(SyncPart::Image) || !change.image;
    take_annotation = merge.take(SyncPart::Annotation) || !change.annotation;
    favorite = merge.take(SyncPart::Favorite) ? change.favorite : std::nullopt;
    // What stays unsent: a part changed here since the last exchange that the merge did not take.
    mine = local_image_changes(local_ptr, base);
    mine.content = mine.content && !merge.took(SyncPart::Content);
    mine.favorite = mine.favorite && !merge.took(SyncPart::Favorite);
    mine.image = mine.image && !merge.took(SyncPart::Image);
    mine.annotation = mine.annotation && !merge.took(SyncPart::Annotation);
    const std::optional<SyncContent> current = local ? state_ocr_content(*local) : std::nullopt;
    if (change.content) {
      if (take_content) {
        if (current) {
          const std::optional<SyncContent> loser =
              current->result != change.content->result ? current : std::optional<SyncContent>{};
          received_content->versions = merge_versions(current->versions, change.content->versions, loser, change.key,
                                                      change.content->result);
          versions_beyond_received = received_content->versions != change.content->versions;
        }
      } else {
        apply_content = false;
        if (current) {
          const std::optional<SyncContent> loser =
              change.content->result != current->result ? change.content : std::optional<SyncContent>{};
          std::vector<SyncVersion> joined =
              merge_versions(current->versions, change.content->versions, loser, change.key, current->result);
          if (joined != current->versions) {
            received_content = *current;
            received_content->versions = std::move(joined);
            apply_content = true;
          }
        }
      }
    }
  } else {
    mine = local_image_changes(local_ptr, base);
    favorite = mine.favorite ? std::nullopt : change.favorite;
    // A received text replaces the local one only when it follows from it. A text edited here in
    // the meantime, or one that the sender changed without having had this one, stays current, and
    // what the received content brings that this record lacks is kept beside it as versions.
    if (apply_content && local) {
      const std::optional<SyncContent> current = state_ocr_content(*local);
      if (current && *current != *change.content &&
          (mine.content || !received_content_follows_local(*change.content, *current))) {
        apply_content = false;
        merged_versions = versions_to_add(*current, *change.content, change.key);
      } else if (mine.content) {
        apply_content = false;
      }
    }
    take_image = !mine.image && !mine.annotation;
    take_annotation = take_image;
  }
  if (apply_content) TOVA_CHECK(encode_sync_versions_json(*received_content));

  AppliedImageRecord applied;
  if (id != context.local_id) applied.local_id = id;
  std::optional<std::int64_t> new_image_pk;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> new_image_size;
  if (change.image && take_image && !(local && state_image_digest(*local) == change.image->sha256)) {
    TOVA_TRY(ReceivedSyncImage image, decode_received_sync_image(*change.image));
    TOVA_TRY(std::int64_t stored, store_synced_image_file(conn, storage, change.key, image, false, created_files));
    new_image_pk = stored;
    new_image_size = std::pair{image.width, image.height};
    applied.image_changed = true;
  }

  std::int64_t record_pk = 0;
  if (!local) {
    TOVA_TRY(std::int64_t sort_key, conn.query_i64("SELECT COALESCE(MAX(sort_key), 0) + 1 FROM ocr_records"));
    const std::int64_t now = image_apply_now_ms();
    TOVA_CHECK(conn.execute(
        "INSERT INTO ocr_records (id, timestamp_ms, result, ocr_status, prompt_name, prompt_text, engine, model, "
        "image_asset_file_pk, sort_key, row_version, unknown_json, created_at_ms, updated_at_ms) "
        "VALUES (?1, ?2, '', NULL, NULL, NULL, NULL, NULL, ?3, ?4, 1, '{}', ?5, ?5)",
        {id, *change.timestamp, *new_image_pk, sort_key, now}));
    record_pk = conn.last_insert_rowid();
    applied.changed = true;
    applied.created = true;
  } else {
    record_pk = local->record_pk;
  }

  bool content_written = false;
  bool text_changed = false;
  if (apply_content) {
    const std::optional<SyncContent> current = local ? state_ocr_content(*local) : std::nullopt;
    if (!local || current != received_content) {
      text_changed = !local || !current || current->result != received_content->result;
      TOVA_CHECK(write_image_content(conn, record_pk, *received_content));
      content_written = true;
      applied.changed = true;
    }
  }

  if (!merged_versions.empty()) {
    TOVA_CHECK(add_image_versions(conn, record_pk, merged_versions));
    content_written = true;
    applied.changed = true;
  }

  if (favorite && (!local || local->favorite != *favorite)) {
    TOVA_CHECK(write_image_favorite(conn, record_pk, *favorite));
    applied.changed = true;
  }

  if (applied.image_changed) {
    TOVA_CHECK(conn.execute("UPDATE ocr_records SET image_asset_file_pk = ?2 WHERE record_pk = ?1",
                            {record_pk, *new_image_pk}));
    applied.changed = true;
  }

  if (change.annotation && take_annotation) {
    AnnotationSourceImage source;
    source.asset_file_pk = new_image_pk;
    if (!source.asset_file_pk && local && local->image_file) source.asset_file_pk = local->image_file->asset_file_pk;
    source.new_image_size = new_image_size;
    TOVA_TRY(bool annotation_written, apply_received_annotation(conn, storage, change.key, *change.annotation, source,
                                                                local_ptr, created_files));
    if (annotation_written) applied.changed = true;
  }

  if (applied.image_changed && local && local->image_file && local->image_file->asset_file_pk != *new_image_pk) {
    const std::int64_t old_pk = local->image_file->asset_file_pk;
    TOVA_CHECK(delete_annotations_for_asset(conn, old_pk, image_apply_now_ms()));
    TOVA_CHECK(release_synced_asset_file(conn, old_pk));
  }

  TOVA_CHECK(mark_lan_clipboard_collected(conn, RecordKind::Ocr, id, change.collected));
  std::optional<RecordOrganizationPart> local_organization;
  if (local) local_organization = local->organization;
  std::optional<RecordOrganizationPart> base_organization;
  if (base != nullptr) base_organization = base->organization;
  TOVA_TRY(bool organization_changed,
           apply_received_organization(conn, RecordKind::Ocr, id, change.organization, local_organization,
                                       base_organization, by_stamps ? &merge : nullptr));
  if (organization_changed) applied.changed = true;
  if (content_written || applied.created || applied.image_changed) {
    if (!applied.created && applied.image_changed && !text_changed) {
      TOVA_CHECK(refresh_image_record_privacy(conn, id));
    } else {
      TOVA_CHECK(apply_record_privacy_result(conn, RecordKind::Ocr, id, std::nullopt));
    }
  }
  if (applied.created) {
    if (is_transfer_wire_key(change.key)) {
      TOVA_CHECK(mark_lan_transfer_received(conn, RecordKind::Ocr, id));
    } else {
      TOVA_CHECK(mark_lan_sync_received(conn, RecordKind::Ocr, id));
    }
    TOVA_CHECK(apply_received_transfer_group(conn, change, RecordKind::Ocr, id));
  }

  applied.outcome.local_id = id;
  applied.outcome.record_kind = SyncRecordKind::Ocr;
  applied.outcome.created = applied.created;
  applied.outcome.content_received = applied.image_changed;
  if (applied.changed) {
    if (!applied.created) {
      TOVA_CHECK(
          conn.execute("UPDATE ocr_records SET row_version = row_version + 1, updated_at_ms = ?2 WHERE record_pk = ?1",
                       {record_pk, image_apply_now_ms()}));
    }
    TOVA_TRY(
        RetentionArchiveResult archived,
        archive_records_past_retention(conn, image_retention_after_apply(*context.retention, applied.created), {}));
    add_retention_result(applied.outcome, archived);
  }

  TOVA_TRY(std::optional<ImageRecordState> reread, load_sync_ocr_record(conn, id));
  std::optional<PartDigests> stored_digests;
  if (reread) {
    TOVA_TRY(ImageRecordState state, load_sync_record_content(conn, storage, *reread, nullptr));
    stored_digests = image_record_digests(state);
    if (base != nullptr && local) keep_local_changes_pending(state, *local, *base, mine, by_stamps ? &merge : nullptr);
    if (versions_beyond_received && state.content) {
      // No row version of the record's own: the next collection compares the content in full.
      state.content->ocr = *change.content;
      state.row_version = 0;
    }
    applied.state = std::make_shared<const ImageRecordState>(std::move(state));
  }
  if (by_stamps) TOVA_CHECK(merge.finish(conn, change, id, stored_digests));
  return ImageApplyResult{std::move(applied)};
}

}  // namespace

Result<ImageApplyResult, StorageError> apply_received_image_record(const ImageApplyContext& context) {
  return run_write_transaction(*context.storage,
                               [&](db::Connection& conn) { return apply_image_in_transaction(conn, context); });
}

Result<ImageRecordApplyAnswer> apply_received_image_change(const std::string& local_id, Storage& storage,
                                                           const std::shared_ptr<const void>& base,
                                                           const SyncChange& change,
                                                           std::vector<std::filesystem::path>& created_files,
                                                           const RetentionSettings& retention) {
  ImageApplyContext context;
  context.local_id = local_id;
  context.storage = &storage;
  context.base = static_cast<const ImageRecordState*>(base.get());
  context.change = &change;
  context.created_files = &created_files;
  context.retention = &retention;
  auto result = apply_received_image_record(context);
  if (!result) return err(result.error().display());
  ImageRecordApplyAnswer answer;
  if (!result.value()) {
    answer.skipped = true;
    return answer;
  }
  AppliedImageRecord& applied = *result.value();
  answer.forget = applied.forget;
  answer.local_id = std::move(applied.local_id);
  answer.state = std::move(applied.state);
  answer.changed = applied.changed;
  answer.created = applied.created;
  answer.image_changed = applied.image_changed;
  answer.outcome = std::move(applied.outcome);
  return answer;
}

std::string image_state_local_id(const std::shared_ptr<const void>& state) {
  if (!state) return {};
  return static_cast<const ImageRecordState*>(state.get())->id;
}

}  // namespace tova::lan_sync
