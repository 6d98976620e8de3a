// The archive overview the UI reads before paging: archived months per kind with their counts,
// and per kind the archive count and whether favourites exist in the history scope and the
// archive. Read-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova {

struct ArchiveMonthCount {
  std::string month;  // the stored archived_month, unchanged
  std::uint64_t count = 0;
};
const json::Record<ArchiveMonthCount>& describe(json::Tag<ArchiveMonthCount>);

// Keys ocr, paste, pathRef; each list newest month first.
struct ArchiveMonths {
  std::vector<ArchiveMonthCount> ocr;
  std::vector<ArchiveMonthCount> paste;
  std::vector<ArchiveMonthCount> path_ref;
};
const json::Record<ArchiveMonths>& describe(json::Tag<ArchiveMonths>);

struct KindScopeSummary {
  std::uint64_t archive_count = 0;  // live archived records
  bool active_favorites = false;    // a live favourite in the history scope
  bool archived_favorites = false;  // a live archived favourite
};
const json::Record<KindScopeSummary>& describe(json::Tag<KindScopeSummary>);

// Keys ocr, paste, path_ref (snake case, as the UI reads it here).
struct HistoryScopeSummary {
  KindScopeSummary ocr;
  KindScopeSummary paste;
  KindScopeSummary path_ref;
};
const json::Record<HistoryScopeSummary>& describe(json::Tag<HistoryScopeSummary>);

// The month-count statement of one kind: archived_month and count(*) of its live archived rows,
// grouped by month, newest first.
std::string_view archive_month_counts_sql(RecordKind kind);

// Runs one month-count statement; a negative count is the integrity error "archive month count
// 不是有效的非负计数：<n>".
Result<std::vector<ArchiveMonthCount>, StorageError> query_archive_month_counts(const db::Connection& conn,
                                                                                std::string_view sql);
// The three kinds' months on one read connection, without a transaction.
Result<ArchiveMonths, StorageError> list_archive_months(Storage& storage);

// One kind's summary as a single statement on `conn`.
Result<KindScopeSummary, StorageError> query_kind_scope_summary(const db::Connection& conn, RecordKind kind);
// The three kinds inside one deferred read transaction, so they share one snapshot.
Result<HistoryScopeSummary, StorageError> get_history_scope_summary(Storage& storage);

}  // namespace tova
