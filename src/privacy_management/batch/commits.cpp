/*
 * Writes what a batch job decides about one record: a pending mark before the check, the verdict
 * after it, or the release of the mark. These three share a transaction frame that reads the
 * record again and goes on only if it equals the read the caller passed in. Marking changes the
 * record, so it returns an updated read, and the later commit or release has to be given that one.
 * Two further functions work without the job's settings: one asks whether a mark is still in
 * place, the other releases what a job id still holds.
 */
#include "privacy_management/batch/commits.h"

#include <chrono>

#include "core/private_tags.h"
#include "privacy_management/apply/apply.h"
#include "privacy_management/batch/release_sql.h"
#include "privacy_management/redaction/view.h"
#include "privacy_management/rules/config_hash.h"
#include "privacy_management/rules/merge.h"
#include "privacy_management/state/state.h"
#include "records/history/record_services.h"
#include "settings/settings.h"
#include "storage/store.h"

namespace tova::privacy {

namespace {

std::int64_t commit_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether the job may set or remove the private tag. It may for records that are not private and
// for private ones whose automatic state is still pending; for the rest commit_batch_result
// refreshes just the redaction.
bool batch_decides(const BatchRecord& record) {
  return !record.is_private || (record.state.automatic && is_pending_privacy_reason(record.state.reason));
}

// The frame every batch writer shares. `work` runs inside the write transaction, with the settings
// read side held, on the fresh read of the record; its answer is given back, or none when the
// record changed. `cancel` null: the release, which does not look at cancellation.
template <typename T, typename Work>
Result<std::optional<T>> batch_write_transaction(const StorageState& storage, const BatchContext& context,
                                                 const BatchFilter& filter, const BatchRecord& given,
                                                 const BatchCancelFlag* cancel, Work&& work) {
  auto guard = read_storage_state(storage);
  if (!guard) return err(std::string(kBatchReadFailed));
  // Compared once the guard is held; tested earlier, the answer could be out of date by the time
  // of the write.
  if (storage.generation().load(std::memory_order_acquire) != context.storage_generation)
    return err(std::string(kBatchStorageChanged));
  // The two codes that pass through the frame unchanged; every other failure is a write failure.
  std::optional<std::string_view> code;
  // Notes the code beside the storage error, because the transaction's error type does not carry
  // it as such. The view is kept until after the transaction, so pass constants.
  auto coded = [&](std::string_view c) {
    code = c;
    return StorageError::invalid_data(std::string(c));
  };
  auto result = run_write_transaction(**guard, [&](db::Connection& conn) -> Result<std::optional<T>, StorageError> {
    auto settings = read_privacy_settings_cache();
    // No code is noted here, so an unreadable settings cache comes out as kBatchWriteFailed.
    if (!settings) return err(StorageError::invalid_data(settings.error()));
    if (cancel && cancel->load(std::memory_order_acquire)) return err(coded(kModelCancelled));
    if (!(settings->settings() == context.settings) || settings->generation() != context.settings_generation)
      return err(coded(kBatchSettingsChanged));
    // Read inside the write transaction, so the comparison and the write concern the same row
    // contents.
    TOVA_TRY(auto fresh, read_batch_record(conn, given.kind, given.pk, given.id));
    std::optional<T> answer;
    // A changed, vanished or no longer matching record leaves `answer` empty. That is a normal
    // result, not an error: the caller sees none and `work` has not run.
    if (fresh && same_batch_record(given, *fresh) && batch_record_in_filter(*fresh, filter)) {
      TOVA_TRY(auto value, work(conn, *fresh));
      answer = std::move(value);
    }
    // Asked again after the work, so a cancel that arrived meanwhile ends in an error instead of
    // an answer.
    if (cancel && cancel->load(std::memory_order_acquire)) return err(coded(kModelCancelled));
    return answer;
  });
  if (!result) return err(std::string(code.value_or(kBatchWriteFailed)));
  return std::move(result).value();
}

// What is not set here keeps its default, so categories, matches, redaction and token of an
// earlier state do not carry over.
Metadata cleared_state(const BatchRecord& fresh) {
  Metadata state;
  state.reason = "clear";
  state.source = fresh.source;
  state.content_hash = batch_record_fingerprint(fresh);
  return state;
}

}  // namespace

// Holds only for the moment of the call, since no guard is kept; the write frame tests both
// generations and the settings again.
Status<> check_batch_context(const StorageState& storage, const BatchContext& context) {
  if (storage.generation().load(std::memory_order_acquire) != context.storage_generation)
    return err(std::string(kBatchStorageChanged));
  auto current = current_privacy_settings();
  if (!(current.settings == context.settings) || current.generation != context.settings_generation)
    return err(std::string(kBatchSettingsChanged));
  return Status<>(Unit{});
}

// Tags the record private before its check has a verdict, so it is treated as private in the
// meantime. None means the record changed; `marked_pending` false means that it was left as it is.
Result<std::optional<BatchPendingMark>> mark_batch_pending(const StorageState& storage, const BatchContext& context,
                                                           const PrivacyBatchJob& job, const BatchRecord& record,
                                                           const BatchCancelFlag& cancel) {
  return batch_write_transaction<BatchPendingMark>(
      storage, context, job.filter, record, &cancel,
      [&](const db::Connection& conn, const BatchRecord& fresh) -> Result<BatchPendingMark, StorageError> {
        BatchPendingMark mark{fresh, false};
        if (!batch_decides(fresh)) return mark;
        const RecordKind kind = record_kind_of(fresh.kind);
        TOVA_TRY(auto tags, record_tag_ids(conn, kind, fresh.id));
        // A record that is already tagged must not get the tag id twice.
        if (!find_private_tag(tags)) tags.push_back(std::string(kPrivateTagId));
        TOVA_CHECK(with_privacy_write_source(conn, kind, fresh.id, tags));
        Metadata state;
        // A record that was already private keeps its first marking time, even if that is unset.
        state.marked_at_ms = fresh.is_private ? fresh.state.marked_at_ms : std::optional<std::int64_t>(commit_now_ms());
        state.reason = "batch_pending";
        // The job id with a colon is what release_job_batch_pending looks for. For a job "j7" the
        // token may be "j7:42"; the colon keeps "j7" apart from "j71:5". The number tells two
        // marks of one job apart.
        state.token = job.job_id + ":" + std::to_string(next_privacy_token_number());
        state.source = fresh.source;
        state.content_hash = batch_record_fingerprint(fresh);
        state.config_hash = privacy_config_hash(context.settings);
        state.automatic = true;
        TOVA_CHECK(write_record_privacy_state(conn, kind, fresh.id, std::optional<Metadata>(state)));
        // Brings the returned read in line with what was just written; without this the next
        // writer's comparison would find a difference and do nothing.
        mark.pending_read.is_private = true;
        mark.pending_read.state = std::move(state);
        mark.marked_pending = true;
        return mark;
      });
}

// The inner value is true when the tag, the verdict or the redaction was written, and false when a
// record that was not private stays so or a pending one is left waiting. None means that the
// record changed.
Result<std::optional<bool>> commit_batch_result(const StorageState& storage, const BatchContext& context,
                                                const PrivacyBatchJob& job, const BatchRecord& record,
                                                const PrivacyDetection& detection, bool model_used,
                                                const BatchCancelFlag& cancel) {
  return batch_write_transaction<bool>(
      storage, context, job.filter, record, &cancel,
      [&](const db::Connection& conn, const BatchRecord& fresh) -> Result<bool, StorageError> {
        const RecordKind kind = record_kind_of(fresh.kind);
        // Done before the cases split, against the fresh text, since two of them store the result;
        // a failure ends the transaction before a tag or state is written.
        TOVA_TRY(auto redaction, validate_redaction_spans(conn, kind, fresh.id, fresh.text, detection));
        const bool has_categories = !detection.categories.empty();
        if (batch_decides(fresh)) {
          TOVA_TRY(auto tags, record_tag_ids(conn, kind, fresh.id));
          if (has_categories) {
            // A record marked pending already carries the tag, so it is added just for one that is
            // not private.
            if (!fresh.is_private) tags.push_back(std::string(kPrivateTagId));
            TOVA_CHECK(with_privacy_write_source(conn, kind, fresh.id, tags));
            Metadata state;
            state.marked_at_ms = commit_now_ms();
            // With the model used and combine_rules set the reason is "combined", without
            // combine_rules "model"; a check without the model gives "rules".
            state.reason = model_used ? (context.settings.combine_rules ? "combined" : "model") : "rules";
            state.categories = detection.categories;
            state.source = fresh.source;
            state.redaction = std::move(redaction);
            state.matches = stored_match_details(detection);
            state.content_hash = privacy_text_hash(fresh.text);
            state.config_hash = privacy_config_hash(context.settings);
            state.automatic = true;
            TOVA_CHECK(write_record_privacy_state(conn, kind, fresh.id, std::optional<Metadata>(std::move(state))));
            return true;
          }
          if (!fresh.is_private) {
            // Nothing was found and there is no tag to remove, but the "clear" state is still
            // written, with the fingerprint of the content it applies to.
            TOVA_CHECK(write_record_privacy_state(conn, kind, fresh.id, std::optional<Metadata>(cleared_state(fresh))));
            return false;
          }
          // Finding nothing lifts the mark only if the intended check took place. With the model
          // enabled but not used, an empty result from the rules proves too little: the record
          // stays private and pending, and the answer is false.
          if (model_used || !context.settings.model_enabled) {
            remove_private_tag(tags);
            TOVA_CHECK(with_privacy_write_source(conn, kind, fresh.id, tags));
            TOVA_CHECK(write_record_privacy_state(conn, kind, fresh.id, std::optional<Metadata>(cleared_state(fresh))));
            return true;
          }
          return false;
        }
        // The batch does not decide on this record, so it starts from the stored state: tag,
        // reason and categories stay, and the redaction is replaced. Matches are replaced only for
        // an automatic state with new findings.
        Metadata state = fresh.state;
        state.redaction = std::move(redaction);
        state.redaction_pending = false;
        if (state.automatic && has_categories) state.matches = stored_match_details(detection);
        TOVA_CHECK(write_record_privacy_state(conn, kind, fresh.id, std::optional<Metadata>(std::move(state))));
        return true;
      });
}

// Turns the job's mark into a state that waits for the model; the private tag stays on. The
// settings and storage must still be those of the job, otherwise this fails with a code. A record
// that changed gives false.
Result<bool> release_batch_pending(const StorageState& storage, const BatchContext& context,
                                   const PrivacyBatchJob& job, const BatchRecord& pending_read) {
  if (pending_read.state.reason != "batch_pending") return false;
  auto wrote = batch_write_transaction<bool>(
      storage, context, job.filter, pending_read, nullptr,
      [&](const db::Connection& conn, const BatchRecord& fresh) -> Result<bool, StorageError> {
        auto state = batch_release::model_pending_from(fresh.state, fresh.text);
        TOVA_CHECK(write_record_privacy_state(conn, record_kind_of(fresh.kind), fresh.id,
                                              std::optional<Metadata>(std::move(state))));
        return true;
      });
  if (!wrote) return err(std::move(wrote).error());
  return wrote->value_or(false);
}

// Leans towards true: if the storage cannot be read, has another generation or the query fails,
// the mark is assumed to be in place. False means that the read carried no mark or that the mark
// was looked for and not found.
bool batch_pending_held(const StorageState& storage, std::uint64_t storage_generation, const BatchRecord& pending_read) {
  if (pending_read.state.reason != "batch_pending") return false;
  auto guard = read_storage_state(storage);
  if (!guard || storage.generation().load(std::memory_order_acquire) != storage_generation) return true;
  auto conn = lock_read_connection(**guard);
  if (!conn) return true;
  const bool ocr = pending_read.kind == BatchKind::Ocr;
  // Tag, reason and token must all match, so a mark set by another job does not count. COALESCE
  // turns the NULL of a missing state into 0.
  const std::string_view sql =
      ocr ? "SELECT COALESCE(EXISTS(SELECT 1 FROM ocr_record_tags rt JOIN tags t ON t.tag_pk=rt.tag_pk "
            "WHERE rt.record_pk=r.record_pk AND t.id='system:private') AND "
            "json_extract(r.unknown_json,'$.privacyManagement.reason')='batch_pending' AND "
            "json_extract(r.unknown_json,'$.privacyManagement.token')=?3,0) FROM ocr_records r "
            "WHERE r.record_pk=?1 AND r.id=?2 AND r.deleted_at_ms IS NULL"
          : "SELECT COALESCE(EXISTS(SELECT 1 FROM paste_item_tags rt JOIN tags t ON t.tag_pk=rt.tag_pk "
            "WHERE rt.item_pk=r.item_pk AND t.id='system:private') AND "
            "json_extract(r.unknown_json,'$.privacyManagement.reason')='batch_pending' AND "
            "json_extract(r.unknown_json,'$.privacyManagement.token')=?3,0) FROM paste_items r "
            "WHERE r.item_pk=?1 AND r.id=?2 AND 1";
  // Without a token the comparison with NULL is not true, and the query answers 0.
  db::SqlValue token = pending_read.state.token ? db::SqlValue(*pending_read.state.token) : db::SqlValue(nullptr);
  auto held = (**conn).query_optional<std::int64_t>(
      sql, {db::SqlValue(pending_read.pk), db::SqlValue(pending_read.id), token},
      [](const db::Statement& row) { return row.get_i64(0); });
  if (!held) return true;
  // No row, as for a deleted record, means not held.
  return held->has_value() && **held != 0;
}

// Releases by token prefix in one transaction and without a BatchContext, so it also works after
// the settings have changed. It returns the records it released; on failure the error is the
// storage's own text and not one of the batch codes.
Result<std::vector<std::pair<BatchKind, std::string>>> release_job_batch_pending(const StorageState& storage,
                                                                                 const std::string& job_id) {
  auto guard = read_storage_state(storage);
  if (!guard) return err(std::move(guard).error());
  auto released = run_write_transaction(**guard, [&](db::Connection& conn) {
    return batch_release::release_held_batch_pending(conn, job_id + ":");
  });
  if (!released) return err(released.error().display());
  std::vector<std::pair<BatchKind, std::string>> out;
  for (auto& [kind, id] : *released)
    out.emplace_back(kind == RecordKind::Ocr ? BatchKind::Ocr : BatchKind::Paste, std::move(id));
  return out;
}

}  // namespace tova::privacy
