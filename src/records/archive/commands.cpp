/*
 * Binds the three archive list commands to their page queries. Each handler decodes the arguments
 * first and moves them into a closure, which the history command frame runs with the storage. The
 * image list hands its request over unprepared, with a hydrator for its rows; the other two share
 * one binder that prepares the query and then calls a body through a function pointer. The results
 * all pass through page_reply, which serialises the page or turns the storage error into text.
 */
#include "records/archive/commands.h"

#include <string>
#include <utility>

#include "records/history/frame.h"
#include "records/history/history_dto.h"

namespace tova {

namespace {

// The image records' items: the history record DTO with its versions.
HistoryRecordHydrator history_dto_hydrator() {
  // Takes the row by value so that it can be moved into the hydration; a hydration error is
  // returned in place of the item.
  return [](Storage& storage, OcrRecordRow row) -> Result<json::Value, StorageError> {
    TOVA_TRY(auto dto, hydrate_history_records(storage, std::move(row)));
    return serialize_history_record_dto(dto);
  };
}

Result<json::Value, std::string> page_reply(Result<HistoryPage, StorageError> page) {
  if (!page) return err(page.error().display());
  return serialize_archive_page(std::move(page).value());
}

using PreparedBody = Result<HistoryPage, StorageError> (*)(Storage&, const ArchivePageQuery&, bool,
                                                           const std::optional<std::string>&);

// Has exactly the signature of PreparedBody, so bind_prepared can hold it as a plain function
// pointer; path_ref_body does the same for its list.
Result<HistoryPage, StorageError> paste_body(Storage& storage, const ArchivePageQuery& query, bool pinned_first,
                                             const std::optional<std::string>& cursor) {
  return query_paste_archive_page(storage, query, pinned_first, cursor);
}

Result<HistoryPage, StorageError> path_ref_body(Storage& storage, const ArchivePageQuery& query, bool pinned_first,
                                                const std::optional<std::string>& cursor) {
  return query_path_ref_archive_page(storage, query, pinned_first, cursor);
}

// Paste items and path references: the query is prepared in the blocking task, before the body.
void bind_prepared(CommandRegistry& registry, std::string_view command, std::string_view kind, PreparedBody body) {
  // The command name is copied, but kind is captured as a view, so its text must outlive the
  // registry's handlers. The string literals passed below do.
  registry.bind(std::string(command), [kind, body](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto request, archive_page_request(ctx));
    return run_history_command(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [kind, body, request = std::move(request)](Storage& storage) -> Result<json::Value, std::string> {
          auto query = prepare_archive_request(kind, request);
          if (!query) return err(query.error().display());
          // The cursor's text is passed on as it arrived, beside the query prepared from the same
          // request.
          return page_reply(body(storage, *query, request.pinned_first, request.cursor));
        });
  });
}

}  // namespace

Result<ArchivePageRequest> archive_page_request(CallContext& ctx) {
  ArchivePageRequest r;
  TOVA_TRY(r.month, ctx.opt_arg<std::string>("month"));
  TOVA_TRY(r.start_timestamp, ctx.opt_arg<std::int64_t>("startTimestamp"));
  TOVA_TRY(r.end_timestamp, ctx.opt_arg<std::int64_t>("endTimestamp"));
  TOVA_TRY(r.search, ctx.opt_arg<std::string>("search"));
  TOVA_TRY(r.tag_ids, ctx.opt_arg<std::vector<std::string>>("tagIds"));
  // Read into a local because the argument is optional while the field is a plain bool; absent
  // means false.
  TOVA_TRY(auto pinned_first, ctx.opt_arg<bool>("pinnedFirst"));
  r.pinned_first = pinned_first.value_or(false);
  TOVA_TRY(r.cursor, ctx.opt_arg<std::string>("cursor"));
  TOVA_TRY(r.limit, ctx.opt_arg<std::uint32_t>("limit"));
  return r;
}

void register_archive_commands(CommandRegistry& registry) {
  registry.bind("query_ocr_archive", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto request, archive_page_request(ctx));
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                               [request = std::move(request)](Storage& storage) -> Result<json::Value, std::string> {
                                 return page_reply(query_ocr_archive_page(storage, request, history_dto_hydrator()));
                               });
  });
  bind_prepared(registry, "query_paste_archive", "paste", paste_body);
  bind_prepared(registry, "query_path_ref_archive", "path_ref", path_ref_body);
}

}  // namespace tova
