// get_history_export_availability, preview_history_export and collect_history_export: read-only
// counts and entries of an export, each in one read transaction under the storage read guard; the
// entries with private records as the export would write them.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "history_export/commands.h"
#include "history_export/export.h"
#include "core/json_record.h"
#include "records/history/frame.h"
#include "settings/settings.h"
#include "storage/store.h"

namespace tova {

namespace {

struct ExportScopeCounts {
  std::uint64_t history = 0;
  std::uint64_t favorites = 0;
  std::uint64_t archive = 0;
};

const json::Record<ExportScopeCounts>& describe(json::Tag<ExportScopeCounts>) {
  using T = ExportScopeCounts;
  static const auto& r = json::describe_record<T>("ExportScopeCounts", [](auto& r) {
    r.field("history", &T::history);
    r.field("favorites", &T::favorites);
    r.field("archive", &T::archive);
  });
  return r;
}

struct ExportAvailability {
  ExportScopeCounts ocr;
  ExportScopeCounts paste;
  ExportScopeCounts path_ref;
};

const json::Record<ExportAvailability>& describe(json::Tag<ExportAvailability>) {
  using T = ExportAvailability;
  static const auto& r = json::describe_record<T>("ExportAvailability", [](auto& r) {
    r.field("ocr", &T::ocr);
    r.field("paste", &T::paste);
    r.field("pathRef", &T::path_ref);
  });
  return r;
}

// The number of one kind's records the filter takes, from the record table alone: the entry
// joins never repeat a row, so this is the number of entries the gathering would read.
Result<std::uint64_t, StorageError> count_export_records(const db::Connection& conn, RecordKind kind,
                                                         const ExportFilter& filter) {
  const auto where = export_filter_sql(kind, filter);
  const std::string sql =
      "SELECT COUNT(*) FROM " + std::string(record_kind_table(kind)) + " r WHERE " + where.where_sql;
  TOVA_TRY(const std::int64_t n, conn.query_i64(sql, where.params));
  if (n < 0) return err(StorageError::integrity("导出条数不能为负数"));
  return static_cast<std::uint64_t>(n);
}

// What the preview answers: the counts of the export, then how many of the chosen records are
// private, so that the dialog can say so before anything is written.
struct ExportPreview {
  std::uint64_t ocr = 0;
  std::uint64_t paste = 0;
  std::uint64_t path_ref = 0;
  std::uint64_t total = 0;
  std::uint64_t private_records = 0;
};

const json::Record<ExportPreview>& describe(json::Tag<ExportPreview>) {
  using T = ExportPreview;
  static const auto& r = json::describe_record<T>("ExportPreview", [](auto& r) {
    r.field("ocr", &T::ocr);
    r.field("paste", &T::paste);
    r.field("pathRef", &T::path_ref);
    r.field("total", &T::total);
    r.field("privateRecords", &T::private_records);
  });
  return r;
}

Result<std::uint64_t, StorageError> count_private_export_records(const db::Connection& conn, RecordKind kind,
                                                                 const ExportFilter& filter) {
  auto where = export_filter_sql(kind, filter);
  const std::string condition = export_private_condition(kind, where.params);
  const std::string sql = "SELECT COUNT(*) FROM " + std::string(record_kind_table(kind)) + " r WHERE " +
                          where.where_sql + " AND " + condition;
  TOVA_TRY(const std::int64_t n, conn.query_i64(sql, where.params));
  if (n < 0) return err(StorageError::integrity("导出条数不能为负数"));
  return static_cast<std::uint64_t>(n);
}

Result<ExportAvailability, StorageError> export_availability(Storage& storage, const ExportFilter& filter) {
  TOVA_CHECK(validate_export_filter(filter));
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<ExportAvailability, StorageError> {
    ExportAvailability out;
    ExportScopeCounts* by_kind[] = {&out.ocr, &out.paste, &out.path_ref};
    // Kinds and scopes of the filter play no part: every kind and scope is counted under its
    // time range and tags.
    for (RecordKind kind : kAllRecordKinds) {
      ExportScopeCounts& counts = *by_kind[static_cast<int>(kind)];
      const std::pair<ExportScope, std::uint64_t*> scopes[] = {{ExportScope::History, &counts.history},
                                                               {ExportScope::Favorites, &counts.favorites},
                                                               {ExportScope::Archive, &counts.archive}};
      for (const auto& [scope, slot] : scopes) {
        ExportFilter one = filter;
        one.scopes = {scope};
        TOVA_TRY(*slot, count_export_records(conn, kind, one));
      }
    }
    return out;
  });
}

Result<ExportPreview, StorageError> export_preview(Storage& storage, const ExportFilter& filter) {
  TOVA_CHECK(validate_export_filter(filter));
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<ExportPreview, StorageError> {
    ExportPreview out;
    std::uint64_t* by_kind[] = {&out.ocr, &out.paste, &out.path_ref};
    for (RecordKind kind : kAllRecordKinds) {
      TOVA_TRY(const std::uint64_t n, count_export_records(conn, kind, filter));
      *by_kind[static_cast<int>(kind)] = n;
      bool chosen = false;
      for (RecordKind k : filter.kinds) chosen = chosen || k == kind;
      if (!chosen) continue;
      out.total += n;
      // Counted from the tag links alone: no record is read to tell how many are private.
      TOVA_TRY(const std::uint64_t p, count_private_export_records(conn, kind, filter));
      out.private_records += p;
    }
    return out;
  });
}

template <typename T>
Result<json::Value, std::string> reply(Result<T, StorageError> r) {
  if (!r) return err(r.error().display());
  return json::encode(*r);
}

// The filter is decoded before the frame starts, so a malformed one runs no body and records no
// event.
template <typename Body>
CommandHandler export_query_command(Body body) {
  return [body](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto filter, read_export_filter_argument(ctx));
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                               [body, filter = std::move(filter)](Storage& storage) {
                                 return reply(body(storage, filter));
                               });
  };
}

}  // namespace

void register_history_export_query_commands(CommandRegistry& registry) {
  registry.bind("get_history_export_availability", export_query_command(&export_availability));
  registry.bind("preview_history_export", export_query_command(&export_preview));
  // The entries as the archive would write them: private records as the window shows them unless
  // asked for as stored, the concealed line in the window's language (the settings' when not given).
  registry.bind("collect_history_export", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto filter, read_export_filter_argument(ctx));
    TOVA_TRY(const std::optional<bool> include_private, ctx.opt_arg<bool>("includePrivate"));
    TOVA_TRY(std::optional<std::string> lang, ctx.opt_arg<std::string>("lang"));
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                               [filter = std::move(filter), in_clear = include_private.value_or(false),
                                lang = std::move(lang)](Storage& storage) {
                                 std::string language = lang.value_or(std::string(default_ui_language()));
                                 if (!lang)
                                   if (auto settings = current_settings()) language = settings->language;
                                 const ExportPrivateView view = current_private_export_view(in_clear, language);
                                 return reply(gather_export_snapshot(storage, filter, &view));
                               });
  });
}

}  // namespace tova
