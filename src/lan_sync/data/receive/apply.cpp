#include "lan_sync/data/receive/apply.h"

#include <array>
#include <system_error>
#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/local/local_ids.h"
#include "lan_sync/hub/change_checks.h"
#include "lan_sync/hub/exchange_errors.h"
#include "lan_sync/session/storage_session.h"
#include "storage/errors.h"

namespace tova::lan_sync {

namespace {

constexpr std::string_view kDataFormatPrefix = "数据格式错误：";

// Codes that say the store or the session is gone, whatever text carries them: they stop a
// batch even when shown as a data-format error.
constexpr std::array<std::string_view, 5> kStoreOrSessionCodes = {
    kSyncStorageChanged, kSyncStorageUnavailable, kSyncStateUnavailable, kSyncStopped, kSyncSessionExpired,
};

// A received file the receiver would not take: the change's own fault.
constexpr std::array<std::string_view, 10> kRefusedFileCodes = {
    kSyncFileHashMismatch,         kSyncFileInvalid,           kSyncFileTooLarge,
    kSyncFileChanged,              kSyncFileNotRegular,        kSyncFileUnavailable,
    kSyncFileInvalidOffset,        kSyncTransferImageAnimated, kSyncTransferImageInvalid,
    kSyncTransferImageUnsupported,
};

template <std::size_t N>
bool is_one_of_codes(std::string_view text, const std::array<std::string_view, N>& codes) {
  for (std::string_view code : codes)
    if (text == code) return true;
  return false;
}

using ApplyResult = Result<std::optional<ApplyOutcome>>;

ApplyResult refused_change(const SyncChange& change, std::string text) {
  ApplyOutcome outcome;
  outcome.refused = RefusedReceivedChange{change.key, std::move(text)};
  return std::optional<ApplyOutcome>(std::move(outcome));
}

// An applier's error: the change's refusal, or the failure that stops the batch.
ApplyResult applier_error(const SyncChange& change, std::string text) {
  if (is_refused_received_change(text)) return refused_change(change, std::move(text));
  return err(std::move(text));
}

ApplyResult apply_image_record(SyncStorageSession& session, Storage& storage, const SyncChange& change,
                               const RetentionSettings& retention, const ReceivedChangeAppliers& appliers) {
  SessionKindTables& table = session.images;
  std::shared_ptr<const void> base;
  std::string local_id;
  if (const auto entry = table.record_map.find(change.key); entry != table.record_map.end() &&
                                                             (entry->second || !change.stamps)) {
    // An emptied entry marks a key the session ignores from now on, unless the change carries
    // stamps: then the ledger decides (a record deleted here may come back with it).
    if (!entry->second) return std::optional<ApplyOutcome>();
    base = entry->second;
    if (!appliers.image_state_id) return refused_change(change, std::string(kSyncInvalidData));
    local_id = appliers.image_state_id(base);
  } else {
    // A change about a record this session has not exchanged: the ledger may know it, else only a
    // creation applies.
    if (!change.created && !change.stamps) return std::optional<ApplyOutcome>();
    local_id = lan_image_record_id(change.key);
  }
  if (!appliers.image) return refused_change(change, std::string(kSyncInvalidData));

  std::vector<std::filesystem::path> created_files;
  auto answer = appliers.image(local_id, storage, base, change, created_files, retention);
  if (!answer) {
    for (const auto& file : created_files) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
    return applier_error(change, std::move(answer).error());
  }
  ImageRecordApplyAnswer applied = std::move(answer).value();
  if (applied.forget) {
    table.record_map.erase(change.key);
    return std::optional<ApplyOutcome>();
  }
  if (applied.local_id) local_id = *applied.local_id;
  table.key_map[local_id] = change.key;
  table.record_kinds[change.key] = SyncRecordKind::Ocr;
  if (applied.skipped) {
    table.record_map[change.key] = nullptr;
    return std::optional<ApplyOutcome>();
  }
  session.pending_images.erase(local_id);
  table.record_map[change.key] = std::move(applied.state);
  if (!applied.changed) return std::optional<ApplyOutcome>();
  ApplyOutcome outcome = std::move(applied.outcome);
  outcome.local_id = std::move(local_id);
  outcome.record_kind = SyncRecordKind::Ocr;
  outcome.created = applied.created;
  outcome.content_received = applied.image_changed;
  outcome.refused.reset();
  return std::optional<ApplyOutcome>(std::move(outcome));
}

}  // namespace

bool is_refused_received_change(std::string_view error) {
  if (error == kSyncRecordKindChanged) return true;
  if (error.starts_with(kDataFormatPrefix)) return !is_one_of_codes(error.substr(kDataFormatPrefix.size()), kStoreOrSessionCodes);
  if (is_one_of_codes(error, kStoreOrSessionCodes)) return false;
  if (is_one_of_codes(error, kRefusedFileCodes)) return true;
  return error.starts_with("SYNC_") && classify_exchange_error(error) == ExchangeErrorKind::Refused;
}

namespace {

ApplyResult apply_change_of_its_kind(SyncStorageSession& session, Storage& storage, const SyncChange& change,
                                     const RetentionSettings& retention, const ReceivedChangeAppliers& appliers) {
  if (session.closed) return err(std::string(kSyncSessionClosed));
  if (auto key = check_sync_record_key(change.key); !key) return refused_change(change, storage_error_display(key.error()));
  if (!appliers.validate) return refused_change(change, std::string(kSyncInvalidData));
  if (auto valid = appliers.validate(change); !valid) return refused_change(change, std::move(valid).error());

  const bool in_images = session.images.record_map.contains(change.key);
  const bool in_pastes = session.pastes.record_map.contains(change.key);
  const bool in_paths = session.paths.record_map.contains(change.key);
  const auto kind_changed = [&] { return refused_change(change, std::string(kSyncRecordKindChanged)); };
  switch (change.record_kind) {
    case SyncRecordKind::PathFile:
      if (in_images || in_pastes) return kind_changed();
      if (!appliers.path) return refused_change(change, std::string(kSyncInvalidData));
      if (auto applied = appliers.path(session, storage, change, retention); !applied)
        return applier_error(change, std::move(applied).error());
      else
        return applied;
    case SyncRecordKind::PasteText:
    case SyncRecordKind::PasteImage:
      if (in_paths || in_images) return kind_changed();
      if (!appliers.paste) return refused_change(change, std::string(kSyncInvalidData));
      if (auto applied = appliers.paste(session.pastes, storage, change, retention); !applied)
        return applier_error(change, std::move(applied).error());
      else
        return applied;
    case SyncRecordKind::Ocr:
      if (in_paths || in_pastes) return kind_changed();
      return apply_image_record(session, storage, change, retention, appliers);
  }
  return refused_change(change, std::string(kSyncInvalidData));
}

}  // namespace

ApplyResult apply_received_change(SyncStorageSession& session, Storage& storage, const SyncChange& change,
                                  const RetentionSettings& retention, const ReceivedChangeAppliers& appliers) {
  ApplyResult applied = apply_change_of_its_kind(session, storage, change, retention, appliers);
  // A whole record asked for while deleted here, or while deleted on the host, has come, taken or
  // set aside: the reconciliation stops asking for that version only now.
  if (applied && change.created && session.deleted_wants.contains(change.key))
    session.deleted_wants_answered.insert(change.key);
  if (applied && change.created && session.host_deleted_asks.contains(change.key))
    session.host_deleted_answered.insert(change.key);
  return applied;
}

}  // namespace tova::lan_sync
