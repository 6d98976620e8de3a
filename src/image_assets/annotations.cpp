/*
 * Stores, loads and deletes the annotation document of a source image, one row per source, each
 * naming a separate rendered PNG. A command handler reads its arguments and hands a body to
 * run_annotation_command, which runs it on the blocking pool and records failures. The bodies take
 * the storage read guard, check their input and then use a write transaction or a read connection.
 * Within a transaction, the asset checks and queue claims come before the row is written, and a
 * rendered file that lost its document is released after. Replies are built from the stored row
 * once the database work is over.
 */
#include "image_assets/annotations.h"

#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "app_diagnostics/app_diagnostics.h"
#include "app_diagnostics/commands.h"
#include "commands/command_registry.h"
#include "commands/local_change.h"
#include "core/clock.h"
#include "core/text_util.h"
#include "image_assets/annotated_save.h"
#include "image_assets/commands.h"
#include "app_diagnostics/command_failure.h"
#include "storage/assets.h"
#include "storage/store.h"

namespace tova {

using db::SqlValue;

// The field names the UI sends, each one mandatory. documentJson is a nested JSON value, not a
// string holding JSON; check_upsert_input later insists that it is an object.
const json::Record<UpsertImageAnnotationDocumentInput>& describe(json::Tag<UpsertImageAnnotationDocumentInput>) {
  using I = UpsertImageAnnotationDocumentInput;
  // A function-local static, so the description is built on the first call and the same one is
  // returned from then on.
  static const auto& r = json::describe_record<I>("UpsertImageAnnotationDocumentInput", [](auto& r) {
    r.field("sourceAssetFilePk", &I::source_asset_file_pk).required();
    r.field("renderedAssetFilePk", &I::rendered_asset_file_pk).required();
    r.field("documentJson", &I::document_json).required();
    r.field("sourceWidth", &I::source_width).required();
    r.field("sourceHeight", &I::source_height).required();
    r.field("outputWidth", &I::output_width).required();
    r.field("outputHeight", &I::output_height).required();
  });
  return r;
}

// The names of the reply's fields. documentJson goes out as a nested value again, parsed from the
// stored text, and renderedPath is resolved for each reply rather than read from the document's
// row.
const json::Record<ImageAnnotationDocumentDto>& describe(json::Tag<ImageAnnotationDocumentDto>) {
  using D = ImageAnnotationDocumentDto;
  static const auto& r = json::describe_record<D>("ImageAnnotationDocumentDto", [](auto& r) {
    r.field("sourceAssetFilePk", &D::source_asset_file_pk);
    r.field("renderedAssetFilePk", &D::rendered_asset_file_pk);
    r.field("renderedPath", &D::rendered_path);
    r.field("documentJson", &D::document_json);
    r.field("sourceWidth", &D::source_width);
    r.field("sourceHeight", &D::source_height);
    r.field("outputWidth", &D::output_width);
    r.field("outputHeight", &D::output_height);
    r.field("updatedAtMs", &D::updated_at_ms);
  });
  return r;
}

namespace {

// Helpers used inside a transaction keep the typed StorageError; the run_ functions turn it into
// display text at their edge.
template <typename T>
using StoreResult = Result<T, StorageError>;

// The closing slash matters: without it "assets/annotations-old/a.png" would pass the prefix test
// as well.
constexpr std::string_view kRenderedPrefix = "assets/annotations/";
// Must stay equal to the role save_annotated_image gives to store_asset_snapshot, or freshly saved
// images would be refused as rendered images.
constexpr std::string_view kRenderedRole = "rendered_png";

std::string display(const StorageError& e) { return e.display(); }

// Empty when the source has no document. Upsert and delete call it before they change the row, to
// learn which rendered file may lose its reference.
StoreResult<std::optional<std::int64_t>> load_rendered_asset_file_pk(const db::Connection& conn,
                                                                     std::int64_t source) {
  return conn.query_optional<std::int64_t>(
      "SELECT rendered_asset_file_pk FROM annotation_documents WHERE source_asset_file_pk = ?1", {SqlValue(source)},
      [](const db::Statement& st) { return st.get_i64(0); });
}

// An asset file queued for collection but not yet touched is taken back; one the collector has
// begun to move cannot gain a reference.
StoreResult<Unit> claim_asset_from_gc_queue(const db::Connection& conn, std::int64_t key) {
  struct Queued {
    std::string state;
    std::optional<std::string> quarantine_path;
  };
  // The lookup and the delete below use the caller's connection, so within a write transaction
  // they stand or fall with the document row that needs the asset.
  TOVA_TRY(auto queued, conn.query_optional<Queued>(
                            "SELECT state, quarantine_path FROM asset_gc_queue WHERE asset_file_pk = ?1",
                            {SqlValue(key)}, [](const db::Statement& st) -> StoreResult<Queued> {
                              TOVA_TRY(auto state, st.get_text(0));
                              TOVA_TRY(auto quarantine, st.get_opt_text(1));
                              return Queued{std::move(state), std::move(quarantine)};
                            }));
  if (!queued) return Unit{};
  // Both signs are tested: a row still marked "pending" is refused as well once it has a
  // quarantine path.
  if (queued->state != "pending" || queued->quarantine_path)
    return err(StorageError::invalid_data(
        fmt::format("资源已进入 GC 物理阶段，不能建立标注引用：asset_file_pk={}", key)));
  // Were the queue row left in place, the file would stay due for collection although a document
  // now refers to it.
  TOVA_CHECK(conn.execute("DELETE FROM asset_gc_queue WHERE asset_file_pk = ?1", {SqlValue(key)}));
  return Unit{};
}

// Asks only that the file is known and present. Unlike the rendered image, a source may have any
// role and any path, so a user's own file is accepted here.
StoreResult<Unit> check_source_asset(const db::Connection& conn, std::int64_t key) {
  TOVA_TRY(auto present, conn.query_optional<std::int64_t>("SELECT is_present FROM asset_files WHERE asset_file_pk = ?1",
                                                           {SqlValue(key)},
                                                           [](const db::Statement& st) { return st.get_i64(0); }));
  // No row and a row marked absent are told apart: the first is a not-found error, the second
  // invalid data.
  if (!present) return err(StorageError::not_found("标注原图资源", std::to_string(key)));
  if (*present == 0)
    return err(StorageError::invalid_data(fmt::format("标注原图资源当前不可用：asset_file_pk={}", key)));
  return Unit{};
}

// Only a present managed PNG in the annotations area with the rendered role can be a rendered
// image: a document must never point at a user's own file or at another kind of asset.
StoreResult<Unit> check_rendered_asset(const db::Connection& conn, std::int64_t key) {
  struct Row {
    std::optional<std::string> managed_path;
    std::string role;
    std::int64_t is_present = 0;
  };
  TOVA_TRY(auto row, conn.query_optional<Row>(
                         "SELECT managed_path, role, is_present FROM asset_files WHERE asset_file_pk = ?1",
                         {SqlValue(key)}, [](const db::Statement& st) -> StoreResult<Row> {
                           TOVA_TRY(auto managed, st.get_opt_text(0));
                           TOVA_TRY(auto role, st.get_text(1));
                           TOVA_TRY(auto present, st.get_i64(2));
                           return Row{std::move(managed), std::move(role), present};
                         }));
  if (!row) return err(StorageError::not_found("标注渲染图资源", std::to_string(key)));
  // The null test stands first because the tests after it dereference the path.
  // "assets/annotations/a.png" with the rendered role and is_present 1 passes;
  // "assets/annotations/a.PNG" fails, since the suffix comparison is case-sensitive.
  const bool accepted = row->managed_path && row->managed_path->size() >= kRenderedPrefix.size() &&
                        row->managed_path->starts_with(kRenderedPrefix) && row->managed_path->ends_with(".png") &&
                        row->role == kRenderedRole && row->is_present != 0;
  if (!accepted)
    return err(StorageError::invalid_data(
        fmt::format("renderedAssetFilePk 必须引用可用的 annotations/rendered_png PNG：asset_file_pk={}", key)));
  return Unit{};
}

// Narrows a 64-bit column to 32 bits without wrapping: 4,294,967,295 is returned as it is, while
// 4,294,967,296, which a plain cast would turn into 0, and -1 give an integrity error naming the
// column.
StoreResult<std::uint32_t> stored_size(std::int64_t value, std::string_view column) {
  if (value < 0 || value > 4'294'967'295LL)
    return err(StorageError::integrity(fmt::format("标注文档 {} 超出 u32 范围：{}", column, value)));
  return static_cast<std::uint32_t>(value);
}

// Runs without the writer connection: hashing the rendered file must not hold up other writers.
StoreResult<ImageAnnotationDocumentDto> build_image_annotation_document_dto(Storage& storage,
                                                                           AnnotationDocument document) {
  // An asset that resolves to no path is an integrity error, so a reply never carries an empty
  // renderedPath for want of a file.
  TOVA_TRY(auto path, resolve_asset_occurrence(storage, document.rendered_asset_file_pk));
  if (!path)
    return err(StorageError::integrity(
        fmt::format("标注文档渲染图不可解析：asset_file_pk={}", document.rendered_asset_file_pk)));
  ImageAnnotationDocumentDto dto;
  dto.source_asset_file_pk = document.source_asset_file_pk;
  dto.rendered_asset_file_pk = document.rendered_asset_file_pk;
  // A native path can hold bytes that are not UTF-8, which JSON text cannot carry; such a path may
  // therefore differ from the real one in the reply.
  dto.rendered_path = lossy_utf8(path->native());
  TOVA_TRY(dto.source_width, stored_size(document.source_width, "source_width"));
  TOVA_TRY(dto.source_height, stored_size(document.source_height, "source_height"));
  TOVA_TRY(dto.output_width, stored_size(document.output_width, "output_width"));
  TOVA_TRY(dto.output_height, stored_size(document.output_height, "output_height"));
  dto.document_json = std::move(document.document);
  dto.updated_at_ms = document.updated_at_ms;
  return dto;
}

// Covers what can be judged without the database, so bad input is refused before a transaction
// starts. Whether the keys name suitable assets is left to the checks inside it.
Status<> check_upsert_input(const UpsertImageAnnotationDocumentInput& input) {
  auto invalid = [](std::string_view message) { return err(StorageError::invalid_data(std::string(message)).display()); };
  if (input.source_asset_file_pk < 1 || input.rendered_asset_file_pk < 1)
    return invalid("标注 source/rendered asset_file_pk 必须为正整数");
  // Keys 7 and 7 are refused even if asset 7 would pass as a rendered image.
  if (input.source_asset_file_pk == input.rendered_asset_file_pk)
    return invalid("标注渲染图必须是独立于原图的资源 occurrence");
  if (input.source_width == 0 || input.source_height == 0 || input.output_width == 0 || input.output_height == 0)
    return invalid("标注 source/output 尺寸必须大于 0");
  // Arrays, strings, numbers and null are all valid JSON but are turned away here.
  if (!input.document_json.is_object()) return invalid("标注文档 documentJson 必须是 JSON 对象");
  return ok_status();
}

// Get and delete use this so that a key such as 0 gives an error instead of looking like a source
// without a document.
Status<> check_source_key(std::int64_t key) {
  if (key < 1) return err(StorageError::invalid_data("标注原图 asset_file_pk 必须为正整数").display());
  return ok_status();
}

}  // namespace

// Empty when the source has no document. The getters below go by position, so the column list and
// the indexes 0 to 7 have to change together.
Result<std::optional<AnnotationDocument>, StorageError> load_annotation_document(const db::Connection& conn,
                                                                                  std::int64_t source) {
  return conn.query_optional<AnnotationDocument>(
      "SELECT source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, source_height, "
      "output_width, output_height, updated_at_ms FROM annotation_documents WHERE source_asset_file_pk = ?1",
      {SqlValue(source)}, [](const db::Statement& st) -> StoreResult<AnnotationDocument> {
        AnnotationDocument d;
        TOVA_TRY(d.source_asset_file_pk, st.get_i64(0));
        TOVA_TRY(d.rendered_asset_file_pk, st.get_i64(1));
        TOVA_TRY(auto text, st.get_text(2));
        auto parsed = json::parse(text);
        // Stored text that no longer parses is reported as a conversion failure of column 2, not
        // passed on as an empty document.
        if (!parsed) return err(StorageError(SqliteError::conversion_failure(2, "Text", parsed.error().to_string())));
        d.document = std::move(parsed).value();
        TOVA_TRY(d.source_width, st.get_i64(3));
        TOVA_TRY(d.source_height, st.get_i64(4));
        TOVA_TRY(d.output_width, st.get_i64(5));
        TOVA_TRY(d.output_height, st.get_i64(6));
        TOVA_TRY(d.updated_at_ms, st.get_i64(7));
        return d;
      });
}

// Checks the input, writes the document in one transaction, signals the change and builds the
// reply from the row that was stored. An existing document of the same source is replaced.
Result<ImageAnnotationDocumentDto> run_upsert_image_annotation_document(
    const StorageState& state, const UpsertImageAnnotationDocumentInput& input,
    const std::shared_ptr<LocalChangeFlag>& wake) {
  // Held until the function returns, because both the transaction and the building of the reply
  // use the storage behind it.
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  TOVA_CHECK(check_upsert_input(input));
  // Measured on the form that is stored, so indentation in the text the UI sent does not count.
  std::string document_text = json::to_compact(input.document_json);
  if (document_text.size() > kMaxAnnotationDocumentBytes)
    return err(StorageError::invalid_data("标注文档 documentJson 超过 32 MiB 限制").display());
  // One reading of the clock serves the document's update time and the release of the old rendered
  // file, so the two agree.
  const std::int64_t now = clock().now_ms();
  const std::int64_t source = input.source_asset_file_pk;
  const std::int64_t rendered = input.rendered_asset_file_pk;

  // The asset checks belong inside the transaction: made earlier, they could be out of date by the
  // time the row is written.
  auto written = run_write_transaction(**guard, [&](db::Connection& conn) -> StoreResult<AnnotationDocument> {
    TOVA_CHECK(check_source_asset(conn, source));
    TOVA_CHECK(check_rendered_asset(conn, rendered));
    TOVA_CHECK(claim_asset_from_gc_queue(conn, source));
    TOVA_CHECK(claim_asset_from_gc_queue(conn, rendered));
    // Has to be read before the upsert, which overwrites this column.
    TOVA_TRY(auto previous, load_rendered_asset_file_pk(conn, source));
    // The conflict clause keeps one row per source: a second save updates every other column in
    // place. It relies on source_asset_file_pk being unique in the table.
    TOVA_CHECK(conn.execute(
        "INSERT INTO annotation_documents (source_asset_file_pk, rendered_asset_file_pk, document_json, "
        "source_width, source_height, output_width, output_height, updated_at_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT(source_asset_file_pk) DO UPDATE SET rendered_asset_file_pk = excluded.rendered_asset_file_pk, "
        "document_json = excluded.document_json, source_width = excluded.source_width, "
        "source_height = excluded.source_height, output_width = excluded.output_width, "
        "output_height = excluded.output_height, updated_at_ms = excluded.updated_at_ms",
        {SqlValue(source), SqlValue(rendered), SqlValue(std::move(document_text)),
         SqlValue(static_cast<std::int64_t>(input.source_width)), SqlValue(static_cast<std::int64_t>(input.source_height)),
         SqlValue(static_cast<std::int64_t>(input.output_width)), SqlValue(static_cast<std::int64_t>(input.output_height)),
         SqlValue(now)}));
    // Runs after the upsert, when the row no longer names the old file. If source 7 moves from
    // rendered 12 to 15, 12 is offered for release; saving again with 12 releases nothing, as the
    // file is still in use.
    if (previous && *previous != rendered) TOVA_CHECK(release_asset_file_if_unreferenced(conn, *previous, now));
    // Read back so that the reply shows what the table holds, including the document as parsed
    // from its stored text.
    TOVA_TRY(auto row, load_annotation_document(conn, source));
    if (!row) return err(StorageError(SqliteError::no_rows()));
    return std::move(*row);
  });
  if (!written) return err(display(written.error()));
  // Committed: the LAN sync may offer it now, whatever happens to the reply.
  mark_lan_local_change(wake);
  // An error from here on reaches the caller although the document is already saved; it does not
  // undo the write.
  auto dto = build_image_annotation_document_dto(**guard, std::move(written).value());
  if (!dto) return err(display(dto.error()));
  return std::move(dto).value();
}

// Gives an error for a bad key or failed read, an empty optional when the source has no document,
// and otherwise the document with its resolved path.
Result<std::optional<ImageAnnotationDocumentDto>> run_get_image_annotation_document(const StorageState& state,
                                                                                     std::int64_t source) {
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  TOVA_CHECK(check_source_key(source));
  std::optional<AnnotationDocument> row;
  {
    // This scope gives the read connection back before the reply is built, since resolving the
    // rendered file can be slow and needs nothing from the connection.
    auto conn = lock_read_connection(**guard);
    if (!conn) return err(display(conn.error()));
    auto loaded = load_annotation_document(**conn, source);
    if (!loaded) return err(display(loaded.error()));
    row = std::move(loaded).value();
  }
  if (!row) return std::optional<ImageAnnotationDocumentDto>();
  auto dto = build_image_annotation_document_dto(**guard, std::move(*row));
  if (!dto) return err(display(dto.error()));
  return std::optional<ImageAnnotationDocumentDto>(std::move(dto).value());
}

// Returns false, not an error, when the source has no document, so deleting twice is harmless to
// the caller.
Result<bool> run_delete_image_annotation_document(const StorageState& state, std::int64_t source,
                                                  const std::shared_ptr<LocalChangeFlag>& wake) {
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  TOVA_CHECK(check_source_key(source));
  const std::int64_t now = clock().now_ms();
  auto deleted = run_write_transaction(**guard, [&](db::Connection& conn) -> StoreResult<bool> {
    // The row is the only place here that tells which rendered file belongs to the source, so the
    // key is fetched before the row goes.
    TOVA_TRY(auto rendered, load_rendered_asset_file_pk(conn, source));
    if (!rendered) return false;
    TOVA_CHECK(conn.execute("DELETE FROM annotation_documents WHERE source_asset_file_pk = ?1", {SqlValue(source)}));
    // Follows the delete, so this document no longer counts as a user of the file. Only the
    // rendered image is offered for release; the source asset is left alone.
    TOVA_CHECK(release_asset_file_if_unreferenced(conn, *rendered, now));
    return true;
  });
  if (!deleted) return err(display(deleted.error()));
  mark_lan_local_change(wake);
  return *deleted;
}

namespace {

// The frame of the three commands: the body on the blocking pool, a body that does not complete
// turned into the storage task text, and one diagnostic event for any failure.
template <typename Body>
CommandResult run_annotation_command(CallContext& ctx, AppDiagnosticOperation operation, Body body) {
  // Taken before the body is queued, so the start time handed to the failure record precedes any
  // wait for the pool.
  const auto start = std::chrono::steady_clock::now();
  return ctx.run_blocking([operation, start, body = std::move(body)]() -> CommandResult {
    Result<json::Value> result = json::Value();
    try {
      result = body();
    } catch (...) {
      // An exception becomes an error result and falls through to the branch below, which is what
      // keeps it to a single record.
      report_boundary_panic(std::current_exception(), SourceLocation::current());
      result = err(fmt::format("存储后台任务异常结束：{}", exception_text(std::current_exception())));
    }
    if (!result) {
      // The record reads the error text, so it has to come before the move that empties it.
      record_command_failure(operation, result.error(), start);
      return err(std::move(result).error());
    }
    return std::move(result).value();
  });
}

}  // namespace

void register_annotation_commands(CommandRegistry& registry) {
  registry.bind("upsert_image_annotation_document", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto input, ctx.arg<UpsertImageAnnotationDocumentInput>("input"));
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    // The lookup is not wrapped in TOVA_TRY, so the save does not depend on the flag being
    // registered.
    auto wake = ctx.states().try_get<LocalChangeFlag>();
    // The state, the flag and the input are captured by value because the body runs on the pool,
    // apart from this handler's locals.
    return run_annotation_command(ctx, AppDiagnosticOperation::AnnotationSave,
                                  [state, wake, input = std::move(input)]() -> Result<json::Value> {
                                    TOVA_TRY(auto dto, run_upsert_image_annotation_document(*state, input, wake));
                                    return json::encode(dto);
                                  });
  });
  registry.bind("get_image_annotation_document", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto source, ctx.arg<std::int64_t>("sourceAssetFilePk"));
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    return run_annotation_command(ctx, AppDiagnosticOperation::AnnotationLoad, [state, source]() -> Result<json::Value> {
      TOVA_TRY(auto dto, run_get_image_annotation_document(*state, source));
      // A source without a document is answered with a default JSON value, so the caller can tell
      // it from a failure.
      if (!dto) return json::Value();
      return json::encode(*dto);
    });
  });
  registry.bind("delete_image_annotation_document", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto source, ctx.arg<std::int64_t>("sourceAssetFilePk"));
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    auto wake = ctx.states().try_get<LocalChangeFlag>();
    // Failures of a delete are recorded under the same operation as those of a save.
    return run_annotation_command(ctx, AppDiagnosticOperation::AnnotationSave,
                                  [state, source, wake]() -> Result<json::Value> {
                                    TOVA_TRY(bool deleted, run_delete_image_annotation_document(*state, source, wake));
                                    return json::Value(deleted);
                                  });
  });
  // Binds the command that stores the rendered PNG too, so one registration call covers both steps
  // of saving: the image first, then the document that names its key.
  register_annotated_save_command(registry);
}

}  // namespace tova
