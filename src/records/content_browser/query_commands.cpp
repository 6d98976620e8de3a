// query_content_records: one page of the content browser's display units, with totals over the
// listing and per-kind counts of the scope, all read in one read transaction.
#include <fmt/format.h>

#include <unordered_map>
#include <utility>

#include "commands/command_registry.h"
#include "records/content_browser/commands.h"
#include "records/content_browser/items.h"
#include "records/content_browser/query.h"
#include "records/content_browser/query_keys.h"
#include "records/content_browser/query_page.h"
#include "records/history/frame.h"
#include "records/history/record_services.h"  // describe(RecordKind)
#include "storage/assets.h"
#include "storage/store.h"

namespace tova {

const json::Record<ContentPageItem>& describe(json::Tag<ContentPageItem>) {
  using T = ContentPageItem;
  static const auto& r = json::describe_record<T>("ContentPageItem", [](auto& r) {
    r.field("key", &T::key).required();
    r.field("groupId", &T::group_id);
    r.field("record", &T::record).required();
    r.field("matchingMembers", &T::matching_members);
    r.field("pinnedMembers", &T::pinned_members);
    r.field("pinned", &T::pinned);
  });
  return r;
}

const json::Record<ContentPage>& describe(json::Tag<ContentPage>) {
  using T = ContentPage;
  static const auto& r = json::describe_record<T>("ContentPage", [](auto& r) {
    r.field("items", &T::items);
    r.field("nextCursor", &T::next_cursor);
    r.field("total", &T::total);
    r.field("recordCount", &T::record_count);
    r.field("pinnedCount", &T::pinned_count);
    r.field("availableKinds", &T::available_kinds);
    r.field("archivedCount", &T::archived_count);
    r.field("favoriteCount", &T::favorite_count);
  });
  return r;
}

namespace {

struct PageUnit {
  std::string key;
  std::int64_t entered_at = 0;
  std::int64_t pin_rank = 0;
  std::int64_t restoration = 0;
  std::optional<std::string> group_id;
  std::vector<RecordRef> members;
  std::vector<RecordRef> pinned_members;
};

struct KindCounts {
  std::int64_t in_scope = 0;
  std::int64_t archived = 0;
  std::int64_t favorites = 0;
};


// The computed form of the per-kind counts: one statement over the kind's records.
std::string computed_kind_counts_sql(RecordKind kind, std::string_view scope) {
  const std::string favorite = content_favorite_sql("r");
  std::string in_scope = "1";
  std::string favorite_set = "1";
  if (scope == "history") {
    const auto facts = record_kind_facts(kind);
    std::string_view pins = kind == RecordKind::Ocr     ? "history_pins"
                            : kind == RecordKind::Paste ? "paste_pins"
                                                        : "path_reference_pins";
    favorite_set = fmt::format("(r.archived_month IS NULL OR EXISTS(SELECT 1 FROM {0} hp WHERE hp.{1}=r.{1}))", pins,
                               facts.key_column);
  } else if (scope == "archive") {
    in_scope = "r.archived_month IS NOT NULL";
    favorite_set = in_scope;
  } else if (scope == "favorites") {
    in_scope = favorite;
  }
  // One scan for the scope and favourite counts (the favourite test first: it is the selective
  // one), the archived count apart so that the archive month index serves it.
  const std::string_view table = record_kind_table(kind);
  const std::string_view live = kind == RecordKind::Ocr ? "r.deleted_at_ms IS NULL" : "1";
  return fmt::format(
      "SELECT count(CASE WHEN {2} THEN 1 END),"
      "(SELECT count(*) FROM {0} r WHERE {1} AND r.archived_month IS NOT NULL AND {2}),"
      "count(CASE WHEN {4} AND {3} THEN 1 END) FROM {0} r WHERE {1}{5}",
      table, live, in_scope, favorite_set, favorite,
      // Under "archive" both sets are archived records: the month index finds them.
      scope == "archive" ? " AND r.archived_month IS NOT NULL" : "");
}

Result<KindCounts, StorageError> read_kind_counts(const db::Connection& conn, RecordKind kind,
                                                  std::string_view scope, KeyForm keys) {
  std::string sql;
  if (keys == KeyForm::ListKeys) {
    TOVA_TRY(sql, keyed_kind_counts_sql(kind, scope));
  } else {
    sql = computed_kind_counts_sql(kind, scope);
  }
  TOVA_TRY(auto row, conn.query_optional<KindCounts>(sql, {}, [](const db::Statement& s) -> StorageResult<KindCounts> {
             KindCounts c;
             TOVA_TRY(c.in_scope, s.get_i64(0));
             TOVA_TRY(c.archived, s.get_i64(1));
             TOVA_TRY(c.favorites, s.get_i64(2));
             return c;
           }));
  return row.value_or(KindCounts{});
}

struct PageRows {
  std::uint64_t total = 0, records = 0, pins = 0;
  std::vector<PageUnit> units;
};

Result<PageRows, StorageError> read_page_rows(const db::Connection& conn, const ContentSql& statement) {
  PageRows out;
  TOVA_TRY(auto st, conn.prepare(statement.sql));
  TOVA_CHECK(st.bind_all(statement.params));
  for (;;) {
    TOVA_TRY(const bool has_row, st.step());
    if (!has_row) break;
    TOVA_TRY(const std::int64_t total, st.get_i64(0));
    TOVA_TRY(const std::int64_t records, st.get_i64(1));
    TOVA_TRY(const std::int64_t pins, st.get_i64(2));
    out.total = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
    out.records = static_cast<std::uint64_t>(std::max<std::int64_t>(records, 0));
    out.pins = static_cast<std::uint64_t>(std::max<std::int64_t>(pins, 0));
    TOVA_TRY(const auto key, st.get_opt_text(3));
    if (!key) continue;  // the empty page's row of totals
    if (out.units.empty() || out.units.back().key != *key) {
      PageUnit unit;
      unit.key = *key;
      TOVA_TRY(unit.entered_at, st.get_i64(4));
      TOVA_TRY(unit.pin_rank, st.get_i64(5));
      TOVA_TRY(unit.restoration, st.get_i64(6));
      TOVA_TRY(unit.group_id, st.get_opt_text(9));
      out.units.push_back(std::move(unit));
    }
    TOVA_TRY(const std::string kind_text, st.get_text(7));
    TOVA_TRY(const RecordKind kind, parse_record_kind(kind_text));
    TOVA_TRY(std::string id, st.get_text(8));
    TOVA_TRY(const std::int64_t record_pin, st.get_i64(10));
    RecordRef ref{kind, std::move(id)};
    if (record_pin != kContentUnpinnedRank) out.units.back().pinned_members.push_back(ref);
    out.units.back().members.push_back(std::move(ref));
  }
  return out;
}

}  // namespace

Result<ContentPage, StorageError> query_content_page(Storage& storage, const ContentQuery& query, KeyForm keys) {
  // Everything that can refuse the query is checked before a connection is taken.
  TOVA_TRY(const ContentSql units, build_content_unit_sql(query));
  const std::string fingerprint = content_query_fingerprint(query);
  std::optional<ContentCursor> cursor;
  if (query.cursor) {
    TOVA_TRY(cursor, decode_content_cursor(*query.cursor, fingerprint));
  }
  ContentSql statement;
  if (keys == KeyForm::ListKeys) {
    TOVA_TRY(statement, keyed_content_page_sql(query, cursor));
  } else {
    statement = content_page_sql(units, content_group_times_sql(query.scope), cursor, query.limit);
  }

  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<ContentPage, StorageError> {
    TOVA_TRY(PageRows rows, read_page_rows(conn, statement));
    ContentPage page;
    page.total = rows.total;
    page.record_count = rows.records;
    page.pinned_count = rows.pins;
    if (rows.units.size() > query.limit) {
      rows.units.resize(query.limit);
      const PageUnit& last = rows.units.back();
      page.next_cursor = encode_content_cursor(
          ContentCursor{fingerprint, last.entered_at, last.key, last.pin_rank, last.restoration});
    }

    if (!rows.units.empty()) {
      // The records' files resolve against the data folder; a store without one fails here.
      TOVA_CHECK(require_data_dir(storage));
      std::vector<RecordRef> representatives;
      representatives.reserve(rows.units.size());
      for (const auto& unit : rows.units) representatives.push_back(unit.members.front());
      TOVA_TRY(auto items, load_content_items(storage, conn, representatives, true));
      TOVA_CHECK(attach_content_search_excerpts(conn, query.search, items));
      std::unordered_map<RecordRef, ContentItem> loaded;
      for (auto& item : items) loaded.emplace(item.reference, std::move(item));
      for (auto& unit : rows.units) {
        auto node = loaded.extract(unit.members.front());
        if (node.empty()) continue;  // the record went away; the unit still counts in the totals
        ContentPageItem item;
        item.key = std::move(unit.key);
        item.group_id = std::move(unit.group_id);
        item.record = std::move(node.mapped());
        item.matching_members = std::move(unit.members);
        item.pinned_members = std::move(unit.pinned_members);
        item.pinned = unit.pin_rank < kContentUnpinnedRank;
        page.items.push_back(std::move(item));
      }
    }

    std::int64_t favorite_count = 0;
    for (const RecordKind kind : kAllRecordKinds) {
      TOVA_TRY(const KindCounts counts, read_kind_counts(conn, kind, query.scope, keys));
      if (counts.in_scope > 0) page.available_kinds.push_back(kind);
      page.archived_count += static_cast<std::uint64_t>(std::max<std::int64_t>(counts.archived, 0));
      if (!query.kind || *query.kind == kind) favorite_count += counts.favorites;
    }
    page.favorite_count = static_cast<std::uint64_t>(std::max<std::int64_t>(favorite_count, 0));
    return page;
  });
}

void register_content_query_commands(CommandRegistry& registry) {
  registry.bind("query_content_records", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto query, ctx.arg<ContentQuery>("query"));
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                               [query = std::move(query)](Storage& storage) -> Result<json::Value, std::string> {
                                 auto page = query_content_page(storage, query);
                                 if (!page) return err(page.error().display());
                                 return json::encode(*page);
                               });
  });
}

}  // namespace tova
