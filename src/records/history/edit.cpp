/*
 * Stores changes to an image record along two paths: a full update that replaces the record's
 * fields and versions, and a manual text revision that appends a version. Both compare the
 * caller's row version with the stored one inside the write transaction and raise it by one, so an
 * edit based on stale data ends as a conflict. The text path starts with a snapshot whose storage
 * revision must still hold when the save arrives. `committed` is set between the transaction and
 * the read-back, which keeps a failed read-back apart from a failed write.
 */
#include "records/history/edit.h"
#include "records/history/history_rows.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text_util.h"
#include "records/history/insert.h"
#include "records/history/record_services.h"
#include "records/record_pages/page_helpers.h"
#include "storage/ai_write_context.h"
#include "storage/assets.h"
#include "storage/record_rows.h"

namespace tova {

namespace fs = std::filesystem;

namespace {


// An absent optional is bound as SQL NULL, so an update clears that column instead of keeping its
// old value.
db::SqlValue optional_text_value(const std::optional<std::string>& v) {
  return v ? db::SqlValue(*v) : db::SqlValue(nullptr);
}

// Keeps the error kind NotFound, which ocr_text_error_text relies on to answer "ocr_text_missing".
StorageError record_not_found(std::string_view id) { return StorageError::not_found(kImageRecordThing, std::string(id)); }

// The image the updated record will hold (step one of the update, outside any write).
Result<std::optional<std::int64_t>, StorageError> resolve_update_image(Storage& storage, const HistoryRecordDto& dto) {
  // The sources are tried in a fixed order: the asset the DTO names, the asset already stored on
  // the record, then the DTO's image path. With none of them the record is left without an image.
  if (dto.image_asset_file_pk) {
    TOVA_TRY(auto pk, resolve_ocr_image_asset(storage, *dto.image_asset_file_pk));
    return std::optional<std::int64_t>{pk};
  }
  // Two levels of optional keep two cases apart: an empty outer value means no live record, an
  // empty inner one means a live record whose image column is NULL.
  std::optional<std::optional<std::int64_t>> stored;
  {
    // The inner scope gives the read connection back before the asset functions below go to the
    // storage themselves.
    TOVA_TRY(auto conn, lock_read_connection(storage));
    TOVA_TRY(stored, conn->query_optional<std::optional<std::int64_t>>(
                         "SELECT image_asset_file_pk FROM ocr_records WHERE id = ?1 AND deleted_at_ms IS NULL",
                         {db::SqlValue(dto.id)}, [](const db::Statement& s) { return s.get_opt_i64(0); }));
  }
  if (!stored) return err(record_not_found(dto.id));
  if (*stored) {
    TOVA_TRY(auto pk, resolve_ocr_image_asset(storage, **stored));
    return std::optional<std::int64_t>{pk};
  }
  // Reached only when neither the DTO nor the stored record has an asset, so a path sent for a
  // record that already has an image is ignored.
  if (!dto.image_path) return std::optional<std::int64_t>{};
  TOVA_TRY(fs::path data_dir, require_data_dir(storage));
  TOVA_TRY(fs::path file, edit_record_image_in_assets(data_dir, *dto.image_path));
  TOVA_TRY(auto pk, register_record_image(storage, file.string(), "ocr_image"));
  return std::optional<std::int64_t>{pk};
}

// Texts of the save: not-found and conflict become their bare codes.
std::string ocr_text_error_text(const StorageError& error) {
  if (error.kind() == StorageError::Kind::NotFound) return "ocr_text_missing";
  if (error.kind() == StorageError::Kind::Conflict) return "ocr_text_conflict";
  // Other failures, such as "ocr_text_unchanged" raised as invalid data, go out as their display
  // text.
  return error.display();
}

// Lengths 1 to 80 pass, counted in bytes. Plain ASCII ranges are compared, so the result doesn't
// depend on the locale and any byte of a multi-byte character is refused; ':' is refused too,
// which keeps it a separator in the version ids built from the request id.
bool valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxOcrTextRequestIdBytes) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<fs::path, StorageError> edit_record_image_in_assets(const fs::path& data_dir, std::string_view image_path) {
  const auto refuse = [&] {
    return err(StorageError::invalid_data(fmt::format("图片路径必须位于数据目录的 assets 文件夹内：{}", image_path)));
  };
  // An embedded NUL would end the path early at the system call, so the file opened would differ
  // from the one named.
  if (image_path.empty() || image_path.find('\0') != std::string_view::npos) return refuse();
  const fs::path given{std::string(image_path)};
  std::error_code ec;
  // Every link and ".." resolved, so a link inside assets/ to the database is judged by its target.
  const fs::path file = fs::canonical(given.is_absolute() ? given : data_dir / given, ec);
  // canonical() fails for a path that doesn't exist, so a missing file gets the same refusal as
  // one outside the folder.
  if (ec) return refuse();
  const fs::path assets = fs::canonical(data_dir / "assets", ec);
  if (ec) return refuse();
  if (!fs::is_regular_file(file, ec) || ec) return refuse();
  const fs::path rel = file.lexically_relative(assets);
  // With assets at /d/assets, the file /d/assets/a/b.png gives "a/b.png" and passes, while /d/x.db
  // gives "../x.db" and is refused. Comparing the first path component, not a text prefix, still
  // admits a file named "..b.png" and keeps out a sibling folder such as /d/assets2.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return refuse();
  return data_dir / "assets" / rel;
}

Result<HistoryMutationResult, StorageError> update_history_record_tx(Storage& storage, const HistoryRecordDto& record,
                                                                     std::int64_t expected_row_version,
                                                                     bool move_to_front, bool& committed) {
  committed = false;
  // A user's write: the default source, never a context a pool thread was left with.
  AiWriteContextGuard write_context{AiWriteContext{}};
  // Image lookup and validation finish before the write transaction opens, so a bad image or
  // record is refused without touching the row.
  TOVA_TRY(auto image_pk, resolve_update_image(storage, record));
  const NewOcrRecord row = new_ocr_record_from_dto(record, image_pk);
  TOVA_CHECK(validate_new_ocr_record(row));

  TOVA_TRY(std::int64_t record_pk, run_write_transaction(storage, [&](db::Connection& conn)
                                                                      -> Result<std::int64_t, StorageError> {
    struct Stored {
      std::int64_t pk;
      std::int64_t row_version;
    };
    // Read inside the write transaction, so the version compared below is the one the UPDATE then
    // raises.
    TOVA_TRY(auto stored,
             conn.query_optional<Stored>(
                 "SELECT record_pk, row_version FROM ocr_records WHERE id = ?1 AND deleted_at_ms IS NULL",
                 {db::SqlValue(row.id)}, [](const db::Statement& s) -> Result<Stored, StorageError> {
                   TOVA_TRY(auto pk, s.get_i64(0));
                   TOVA_TRY(auto version, s.get_i64(1));
                   return Stored{pk, version};
                 }));
    if (!stored) return err(record_not_found(row.id));
    // A caller that loaded version 4 while the row is now at 5 gets a conflict carrying both
    // numbers, and nothing is written.
    if (stored->row_version != expected_row_version)
      return err(StorageError(StorageError::Conflict{kImageRecordThing, row.id, expected_row_version, stored->row_version}));
    // NULL makes the COALESCE in the UPDATE keep the present sort key; only move_to_front supplies
    // a new one.
    db::SqlValue sort_key(nullptr);
    if (move_to_front) {
      TOVA_TRY(auto next, next_ocr_sort_key(conn));
      sort_key = db::SqlValue(next);
    }
    TOVA_CHECK(conn.execute(
        "UPDATE ocr_records SET result = ?2, ocr_status = ?3, prompt_name = ?4, prompt_text = ?5, engine = ?6, "
        "model = ?7, image_asset_file_pk = ?8, archived_month = ?9, sort_key = COALESCE(?10, sort_key), "
        "row_version = row_version + 1, updated_at_ms = ?11 WHERE record_pk = ?1",
        {db::SqlValue(stored->pk), db::SqlValue(row.result), optional_text_value(row.ocr_status),
         optional_text_value(row.prompt_name), optional_text_value(row.prompt_text), optional_text_value(row.engine),
         optional_text_value(row.model), image_pk ? db::SqlValue(*image_pk) : db::SqlValue(nullptr),
         optional_text_value(row.archived_month), sort_key, db::SqlValue(clock().now_ms())}));
    // The version list is replaced as a whole: a stored version absent from the DTO is gone after
    // the save, so the caller has to send the full list.
    TOVA_CHECK(conn.execute("DELETE FROM ocr_versions WHERE record_pk = ?1", {db::SqlValue(stored->pk)}));
    TOVA_CHECK(insert_ocr_versions(conn, stored->pk, row.versions));
    TOVA_CHECK(refresh_record_privacy_after_edit(conn, RecordKind::Ocr, row.id, std::nullopt));
    return stored->pk;
  }));
  committed = true;

  TOVA_TRY(auto saved, load_history_record(storage, record_pk));
  if (!saved) return err(record_not_found(record.id));
  HistoryMutationResult result;
  // The read-back runs after the transaction, so the row is judged as it is now: a deleted or
  // archived record is reported as removed, and others are returned in full.
  if (!saved->deleted_at_ms && !saved->archived_month) {
    TOVA_TRY(auto dto, hydrate_history_records(storage, std::move(*saved)));
    result.upserted.push_back(std::move(dto));
  } else {
    result.removed_ids.push_back(record.id);
  }
  return result;
}

const json::Record<OcrTextEditSnapshot>& describe(json::Tag<OcrTextEditSnapshot>) {
  using S = OcrTextEditSnapshot;
  // The description is built on the first call and shared afterwards. "storageRevision" is also
  // the argument name under which the save command expects this number back.
  static const auto& r = json::describe_record<S>("OcrTextEditSnapshot", [](auto& r) {
    r.field("record", &S::record);
    r.field("storageRevision", &S::storage_revision);
  });
  return r;
}


std::string base_version_prompt_name(std::string_view label, std::string_view suffix,
                                     const std::optional<std::string>& ocr_status) {
  // For "manual-base" and "r1" this gives "manual-base:partial-ocr:r1" with status "incomplete"
  // and "manual-base:r1" otherwise, so the id still tells that the text was partial after the save
  // clears the record's status.
  if (ocr_status && *ocr_status == "incomplete") return fmt::format("{}:partial-ocr:{}", label, suffix);
  return fmt::format("{}:{}", label, suffix);
}

// The pointer leads into the vector and holds only while that vector is alive and unchanged; no
// match gives null.
const OcrVersionRow* find_version_by_id(const std::vector<OcrVersionRow>& versions, std::string_view id) {
  for (const auto& v : versions)
    if (v.id == id) return &v;
  return nullptr;
}

Result<OcrTextEditSnapshot, std::string> ocr_text_edit_snapshot_tx(Storage& storage,
                                                                   const std::atomic<std::uint64_t>& storage_revision,
                                                                   std::string_view record_id) {
  auto row = fetch_active_history_record(storage, record_id, true);
  if (!row) return err(row.error().display());
  if (!*row) return err(std::string("ocr_text_missing"));
  auto dto = hydrate_history_records(storage, std::move(**row));
  if (!dto) return err(dto.error().display());
  // Read after the record, so a move in between is caught by the save.
  return OcrTextEditSnapshot{std::move(dto).value(), storage_revision.load()};
}

Result<HistoryRecordDto, std::string> save_ocr_text_revision_tx(Storage& storage,
                                                                const std::atomic<std::uint64_t>& storage_revision,
                                                                const SaveOcrTextRevisionArgs& args, bool& committed) {
  committed = false;
  // The editor's write: source "manual" with the changes the user approved, never the context a
  // pool thread was left with.
  AiWriteContext manual;
  manual.source = kWriteSourceManual;
  if (args.ai_review) manual.approved = args.ai_review->change_ids;
  AiWriteContextGuard write_context{std::move(manual)};

  // A different counter means the data folder moved since the snapshot, so the record id and row
  // version may belong to other storage.
  if (args.storage_revision != storage_revision.load()) return err(std::string("ocr_text_storage_changed"));
  // The limit counts bytes and 4,194,304 itself is still accepted. Text of white space alone is
  // refused, but accepted text is stored untrimmed.
  if (args.text.size() > kMaxOcrTextBytes || trim_white_space(args.text).empty())
    return err(StorageError::invalid_data("ocr_text_invalid").display());
  if (!valid_request_id(args.request_id)) return err(StorageError::invalid_data("ocr_text_request_invalid").display());
  const std::string request_key = "manual-edit:" + args.request_id;

  auto saved = run_write_transaction(storage, [&](db::Connection& conn) -> Result<OcrRecordRow, StorageError> {
    TOVA_TRY(auto pk, conn.query_optional<std::int64_t>(
                          "SELECT record_pk FROM ocr_records WHERE id = ?1 AND deleted_at_ms IS NULL",
                          {db::SqlValue(args.record_id)}, [](const db::Statement& s) { return s.get_i64(0); }));
    if (!pk) return err(record_not_found(args.record_id));
    TOVA_TRY(auto found, fetch_ocr_record_with_versions(conn, *pk, true));
    if (!found) return err(record_not_found(args.record_id));
    OcrRecordRow record = std::move(*found);

    // The edit version remembers its request: the same text again is the same save.
    if (const OcrVersionRow* earlier = find_version_by_id(record.versions, request_key)) {
      if (earlier->result == args.text) return record;
      return err(StorageError::invalid_data("ocr_text_request_reused"));
    }
    if (record.row_version != args.expected_row_version)
      return err(StorageError(
          StorageError::Conflict{kImageRecordThing, args.record_id, args.expected_row_version, record.row_version}));

    // Without a base version the edit starts from the record's current text and engine; a named
    // base supplies both instead.
    const std::string* base_text = &record.result;
    std::optional<std::string> engine = record.engine;
    if (args.base_version_id) {
      const OcrVersionRow* base = find_version_by_id(record.versions, *args.base_version_id);
      if (!base) return err(StorageError::invalid_data("ocr_text_base_missing"));
      base_text = &base->result;
      engine = base->engine;
    }
    // A blank base counts as nothing to revise and gets the same error as an edit that changes
    // nothing.
    if (trim_white_space(*base_text).empty() || *base_text == args.text)
      return err(StorageError::invalid_data("ocr_text_unchanged"));

    std::int64_t ordinal = 0;
    if (!record.versions.empty()) {
      // Takes the last element as the highest ordinal: after a last version 3 the edit becomes 4.
      ordinal = record.versions.back().ordinal + 1;
    } else {
      // A record without versions holds its text only in its own row, which the UPDATE below
      // overwrites. That text is first kept as version 0 with its original timestamp and prompt
      // data, and the edit becomes version 1.
      NewOcrVersion base{base_version_prompt_name("manual-base", args.request_id, record.ocr_status),
                         record.result,
                         record.prompt_name,
                         record.prompt_text,
                         record.engine,
                         record.model,
                         incomplete_ocr_marker(record.ocr_status),
                         record.timestamp_ms};
      TOVA_CHECK(insert_ocr_version(conn, *pk, 0, base));
      ordinal = 1;
    }
    const std::int64_t now = clock().now_ms();
    // The request key serves as the version id, which is what lets a retry find this row. The
    // engine is carried over from the base, while model and prompt text stay empty.
    const NewOcrVersion edit{request_key, args.text, std::string("Manual edit"), std::nullopt, engine,
                             std::nullopt, json::Object{}, now};
    TOVA_CHECK(insert_ocr_version(conn, *pk, ordinal, edit));
    // The record row mirrors the new version, and clearing ocr_status ends an "incomplete" mark,
    // since the text now comes from the user.
    TOVA_CHECK(conn.execute(
        "UPDATE ocr_records SET result = ?2, prompt_name = 'Manual edit', prompt_text = NULL, engine = ?3, "
        "model = NULL, ocr_status = NULL, row_version = row_version + 1, updated_at_ms = ?4 WHERE record_pk = ?1",
        {db::SqlValue(*pk), db::SqlValue(args.text), optional_text_value(engine), db::SqlValue(now)}));
    TOVA_CHECK(refresh_record_privacy_after_edit(conn, RecordKind::Ocr, args.record_id, std::nullopt));
    // Read back within the transaction, so the returned row version and versions are those of this
    // save and not of a later writer.
    TOVA_TRY(auto after, fetch_ocr_record_with_versions(conn, *pk, true));
    if (!after) return err(record_not_found(args.record_id));
    return std::move(*after);
  });
  if (!saved) return err(ocr_text_error_text(saved.error()));
  // A retry that found its earlier version also arrives here, as its transaction ended without an
  // error.
  committed = true;
  auto dto = hydrate_history_records(storage, std::move(saved).value());
  if (!dto) return err(ocr_text_error_text(dto.error()));
  return std::move(dto).value();
}

}  // namespace tova
