/*
 * Replaces the saved text of one image record or text paste item, but only while the stored text
 * still equals the text the caller expected. Both entry points build the write scope first, then
 * check the scope, compare and write inside one write transaction, so the comparison still holds
 * when the update runs. The image path records texts as numbered versions, while the paste path
 * points the item at a newly written file. An edit that really changes the text ends by refreshing
 * the record's privacy.
 */
#include "automation/library/text_edit.h"

#include <optional>
#include <string>

#include "automation/library/args.h"
#include "automation/library/write_scope.h"
#include "core/clock.h"
#include "core/text_util.h"
#include "records/ai_scope.h"
#include "records/history/history_rows.h"
#include "records/history/record_services.h"
#include "storage/assets.h"
#include "storage/db.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace tova::automation {

namespace fs = std::filesystem;

namespace {

StorageError text_edit_changed_error() { return coded_storage_error("AI_TEXT_CHANGED"); }

// The saved text of a text paste item, compared with what the client expects; an image item, a
// missing item and a missing text all count as changed.
Result<Unit, StorageError> expect_paste_text(const db::Connection& tx, std::string_view record_id,
                                             std::string_view expected) {
  // The two optionals differ: the outer one is empty when no row matched, the inner one when the
  // row's text is NULL. An empty string is a real value, so a saved "" matches an expected "".
  TOVA_TRY(std::optional<std::optional<std::string>> saved,
           tx.query_optional<std::optional<std::string>>(
               "SELECT text_content FROM paste_items WHERE id=?1 AND kind='text'",
               {db::SqlValue(std::string(record_id))},
               [](const db::Statement& row) -> Result<std::optional<std::string>, StorageError> {
                 if (row.column_is_null(0)) return std::optional<std::string>{};
                 return std::optional<std::string>{row.column_text(0)};
               }));
  // Each test guards the dereference in the next one, so their order must stay.
  if (!saved || !*saved || **saved != expected) return err(text_edit_changed_error());
  return Unit{};
}

}  // namespace

Result<Unit, StorageError> apply_ocr_text_edit(const db::Connection& tx, std::string_view record_id,
                                               std::string_view expected, std::string_view text,
                                               std::string_view edit_key) {
  auto missing = [&] { return StorageError::not_found(kImageRecordThing, std::string(record_id)); };
  // A record with deleted_at_ms set does not match, so it is answered as not found just like an
  // unknown id.
  TOVA_TRY(std::optional<std::int64_t> record_pk,
           tx.query_optional<std::int64_t>(
               "SELECT record_pk FROM ocr_records WHERE id=?1 AND deleted_at_ms IS NULL",
               {db::SqlValue(std::string(record_id))},
               [](const db::Statement& row) -> Result<std::int64_t, StorageError> { return row.column_int64(0); }));
  if (!record_pk) return err(missing());
  TOVA_TRY(std::optional<OcrRecordRow> record, fetch_ocr_record_with_versions(tx, *record_pk, true));
  if (!record) return err(missing());
  // Compared before the equal-text shortcut, so an outdated expected text is refused even when the
  // new text is the same as it.
  if (record->result != expected) return err(text_edit_changed_error());
  if (text == expected) return Unit{};

  // An incomplete record passes that state on to the versions written here, through the name and
  // the marker. With edit key "r1" the edit is named "ai-edit:partial-ocr:r1", otherwise
  // "ai-edit:r1".
  const bool incomplete = record->ocr_status && *record->ocr_status == "incomplete";
  const std::string partial = incomplete ? "partial-ocr:" : "";
  const json::Value marker = incomplete_ocr_marker(record->ocr_status);
  const std::int64_t now = clock().now_ms();

  // Versions ending at ordinal 4 put the edit at 5. With no versions, a non-empty text becomes
  // version 0 and the edit 1, while an empty text gets no base version and the edit itself takes
  // 0. Taking back() relies on the versions being loaded in ascending ordinal order.
  std::int64_t edit_ordinal = 0;
  if (!record->versions.empty()) {
    edit_ordinal = record->versions.back().ordinal + 1;
  } else if (!record->result.empty()) {
    // The text before the first edit stays reviewable as the record's first version.
    NewOcrVersion base{"ai-base:" + partial + std::string(edit_key),
                       record->result,
                       record->prompt_name,
                       record->prompt_text,
                       record->engine,
                       record->model,
                       marker,
                       record->timestamp_ms};
    // The base version carries the record's own prompt, engine, model and timestamp, so it still
    // describes how and when the earlier text came about.
    TOVA_CHECK(insert_ocr_version(tx, *record_pk, 0, base));
    edit_ordinal = 1;
  }
  // The edit has no prompt text or model of its own, keeps the engine, and shares its time with
  // the record's updated_at_ms.
  NewOcrVersion edit{"ai-edit:" + partial + std::string(edit_key),
                     std::string(text),
                     std::string("AI edit"),
                     std::nullopt,
                     record->engine,
                     std::nullopt,
                     marker,
                     now};
  TOVA_CHECK(insert_ocr_version(tx, *record_pk, edit_ordinal, edit));
  TOVA_CHECK(tx.execute("UPDATE ocr_records SET result=?2,row_version=row_version+1,updated_at_ms=?3 WHERE record_pk=?1",
                        {db::SqlValue(*record_pk), db::SqlValue(std::string(text)), db::SqlValue(now)}));
  // Has to follow the UPDATE, since the privacy is judged again for the text just saved.
  return refresh_record_privacy_after_edit(tx, RecordKind::Ocr, record_id, std::nullopt);
}

ExecutorResult update_ocr_record_text(Storage& storage, const Config& settings, const EditTextArgs& args) {
  const AiWriteScope scope = ai_write_scope_of(settings);
  TOVA_CHECK(run_write_transaction(storage, [&](db::Connection& tx) -> Result<Unit, StorageError> {
    // Checked ahead of the text, so a record outside the scope fails here and the answer says
    // nothing about whether the expected text matched.
    TOVA_CHECK(check_records_in_ai_scope(tx, scope, RecordKind::Ocr, {args.record_id}));
    return apply_ocr_text_edit(tx, args.record_id, args.expected_text, args.text, args.request_id);
  }));
  return record_result(args.request_id, RecordKind::Ocr, args.record_id);
}

ExecutorResult update_paste_record_text(Storage& storage, const Config& settings, const EditTextArgs& args) {
  const AiWriteScope scope = ai_write_scope_of(settings);
  // Leaving early here avoids creating a file and registering an asset for an unchanged text.
  if (args.text == args.expected_text) {
    // Nothing to write: the comparison alone, in the same frame as a real edit.
    TOVA_CHECK(run_write_transaction(storage, [&](db::Connection& tx) -> Result<Unit, StorageError> {
      TOVA_CHECK(check_records_in_ai_scope(tx, scope, RecordKind::Paste, {args.record_id}));
      return expect_paste_text(tx, args.record_id, args.expected_text);
    }));
    return record_result(args.request_id, RecordKind::Paste, args.record_id);
  }

  TOVA_TRY(const fs::path data_dir, require_data_dir(storage));
  // The new file is written outside the writer's lock; the transaction only registers it.
  TOVA_TRY(const fs::path path, write_text_derived_file(data_dir, args.text));
  // From here on the file exists on disk, so every failure has to go through
  // cleanup_new_files_on_error instead of a plain early return.
  auto described = read_managed_asset(storage, path, "paste_text");
  if (!described) return err(cleanup_new_files_on_error(path, std::move(described).error()));

  auto written = run_write_transaction(storage, [&](db::Connection& tx) -> Result<Unit, StorageError> {
    TOVA_CHECK(check_records_in_ai_scope(tx, scope, RecordKind::Paste, {args.record_id}));
    // The file was written before the transaction began, so the item may have changed in the
    // meantime; only this comparison decides whether the edit may go on.
    TOVA_CHECK(expect_paste_text(tx, args.record_id, args.expected_text));
    TOVA_TRY(RegisteredAsset registered, register_asset_occurrences(tx, described->asset));
    // One file was described, so exactly one asset key is expected back for the item to point at.
    TOVA_TRY(const std::int64_t asset_file_pk, expect_single_asset_occurrence(registered.asset_file_pks));
    const std::string filename = path.filename().native();
    if (filename.empty() || !is_valid_utf8(filename)) return err(StorageError::invalid_data("Invalid filename"));
    // The fragment is placed straight in front of "asset_file_pk=?3", so it must bring its own
    // trailing comma, and the text it assigns is bound as ?2.
    TOVA_TRY(const std::string text_set,
             paste_text_assignment(tx, db::SqlValue(args.record_id), db::SqlValue(args.text), 2));
    TOVA_CHECK(tx.execute(
        "UPDATE paste_items SET " + text_set + "asset_file_pk=?3,filename=?4,byte_size=?5,line_count=?6,"
        "modified_at_ms=?7 WHERE id=?1",
        {db::SqlValue(args.record_id), db::SqlValue(args.text), db::SqlValue(asset_file_pk), db::SqlValue(filename),
         db::SqlValue(static_cast<std::int64_t>(args.text.size())),
         db::SqlValue(static_cast<std::int64_t>(text_line_count(args.text))), db::SqlValue(clock().now_ms())}));
    return refresh_record_privacy_after_edit(tx, RecordKind::Paste, args.record_id, std::string("clipboard"));
  });
  // The lambda uses early returns freely because its failures all arrive here, where the file that
  // no item came to use is dealt with.
  if (!written) return err(cleanup_new_files_on_error(path, std::move(written).error()));
  return record_result(args.request_id, RecordKind::Paste, args.record_id);
}

}  // namespace tova::automation
