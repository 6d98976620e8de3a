#include "records/record_pages/archive_pages.h"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "core/json_record.h"
#include "records/record_pages/archive_items.h"
#include "records/record_pages/archive_statements.h"
#include "records/record_pages/paste_pages.h"
#include "records/record_pages/pinned_first.h"

namespace tova {

namespace {

struct ArchivePageReply {
  HistoryPage page;
};

const json::Record<ArchivePageReply>& describe(json::Tag<ArchivePageReply>) {
  static const auto& r = json::describe_record<ArchivePageReply>("ArchivePage", [](auto& r) {
    r.field("items", &ArchivePageReply::page, &HistoryPage::items);
    r.field("nextCursor", &ArchivePageReply::page, &HistoryPage::next_cursor);
    r.field("total", &ArchivePageReply::page, &HistoryPage::total);
    r.field("displayIndices", &ArchivePageReply::page, &HistoryPage::display_indices);
  });
  return r;
}

// How one archive kind differs from the others.
struct ArchiveKind {
  std::string_view name;
  std::string_view stamp_expression;
  std::string_view count_label;
  Result<PageStatement, StorageError> (*build)(const ArchivePageQuery&, bool);
};

constexpr ArchiveKind kOcrArchive{"ocr", "r.sort_key", "OCR archive filtered count", build_ocr_archive_statement};
constexpr ArchiveKind kPasteArchive{"paste", "p.modified_at_ms", "paste archive filtered count",
                                    build_paste_archive_statement};
constexpr ArchiveKind kPathRefArchive{"path_ref", "p.created_at_ms", "file reference archive filtered count",
                                      build_path_ref_archive_statement};

Result<const ArchiveKind*, StorageError> pinned_archive_kind(std::string_view name) {
  for (const ArchiveKind* kind : {&kOcrArchive, &kPasteArchive, &kPathRefArchive})
    if (kind->name == name) return kind;
  return err(StorageError::invalid_data("未知的置顶查询类型"));
}

bool has_archive_month(const std::optional<std::string>& month) { return month && !month->empty(); }

// Loads one listed id to its item; none skips it (gone, or no longer archived when `need_archived`).
using ItemFetch = std::function<Result<std::optional<json::Value>, StorageError>(const std::string& id)>;

struct PlainKeys {
  std::uint64_t total = 0;
  std::vector<PageKeyRow> rows;
  std::optional<std::string> next_cursor;
};

Result<PlainKeys, StorageError> read_plain_keys(Storage& storage, const ArchivePageQuery& query,
                                                const ArchiveKind& kind) {
  TOVA_TRY(const PageStatement count, kind.build(query, true));
  TOVA_TRY(const PageStatement rows, kind.build(query, false));
  TOVA_TRY(auto keys, read_page_keys(storage, count, rows, kind.count_label));
  PlainKeys out;
  out.total = keys.total;
  out.rows = std::move(keys.rows);
  TOVA_TRY(out.next_cursor, encode_archive_cursor(out.rows, query));
  return out;
}

Result<HistoryPage, StorageError> plain_page(Storage& storage, const ArchivePageQuery& query, const ArchiveKind& kind,
                                             const ItemFetch& fetch) {
  TOVA_TRY(PlainKeys keys, read_plain_keys(storage, query, kind));
  HistoryPage page;
  page.total = keys.total;
  page.next_cursor = std::move(keys.next_cursor);
  page.items.reserve(keys.rows.size());
  for (const auto& row : keys.rows) {
    TOVA_TRY(auto item, fetch(row.id));
    if (item) page.items.push_back(std::move(*item));
  }
  return page;
}

Result<HistoryPage, StorageError> pinned_page(Storage& storage, const ArchivePageQuery& query,
                                              const std::optional<std::string>& cursor, const ItemFetch& fetch) {
  TOVA_TRY(const ArchiveKind* kind, pinned_archive_kind(query.kind));
  TOVA_TRY(const PageStatement filter, kind->build(query, true));
  const std::string identity = fmt::format("pins-v4:archive:archive:{}", query.query_sha256);
  TOVA_TRY(PinnedFirstPage slice, build_pinned_slice(PinnedSliceSpec{kind->name, "archive", kind->stamp_expression,
                                                                     filter, identity, query.limit},
                                                     cursor, storage));
  HistoryPage page;
  page.total = slice.total;
  page.next_cursor = std::move(slice.next_cursor);
  page.items.reserve(slice.rows.size());
  for (const auto& row : slice.rows) {
    auto item = fetch(row.id);
    if (!item) {
      if (is_record_gone_error(item.error(), row.id)) continue;
      return err(std::move(item).error());
    }
    if (!*item) continue;
    page.display_indices[row.id] = row.display_index;
    page.items.push_back(std::move(**item));
  }
  return page;
}

// A record that is gone or no longer archived is skipped in both modes: the keys or the ordering
// were read before it changed.
ItemFetch paste_fetch(Storage& storage, const PasteItemLoader& load_item) {
  return [&storage, &load_item](const std::string& id) -> Result<std::optional<json::Value>, StorageError> {
    TOVA_TRY(auto row, fetch_paste_item(storage, id));
    if (!row || !has_archive_month(row->archived_month)) return std::optional<json::Value>{};
    TOVA_TRY(auto item, load_item(storage, std::move(*row)));
    return std::optional<json::Value>(std::move(item));
  };
}

ItemFetch path_ref_fetch(Storage& storage, const PathReferenceItemLoader& load_item) {
  return [&storage, &load_item](const std::string& id) -> Result<std::optional<json::Value>, StorageError> {
    TOVA_TRY(auto row, load_path_reference(storage, id));
    if (!row || !has_archive_month(row->archived_month)) return std::optional<json::Value>{};
    TOVA_TRY(auto item, load_item(storage, std::move(*row)));
    return std::optional<json::Value>(std::move(item));
  };
}

}  // namespace

json::Value serialize_archive_page(HistoryPage page) { return json::encode(ArchivePageReply{std::move(page)}); }

Result<ArchivePageQuery, StorageError> prepare_archive_request(std::string_view kind,
                                                               const ArchivePageRequest& request) {
  // A pinned-first cursor is a PinnedCursor, read by the pinned slice only.
  const std::optional<std::string> keyset_cursor = request.pinned_first ? std::nullopt : request.cursor;
  return prepare_archive_page_query(kind, request.month, request.start_timestamp, request.end_timestamp, request.search,
                                    request.tag_ids, keyset_cursor, request.limit);
}

Result<HistoryPage, StorageError> query_ocr_archive_page(Storage& storage, const ArchivePageRequest& request,
                                                         const HistoryRecordHydrator& hydrate) {
  TOVA_TRY(const ArchivePageQuery query, prepare_archive_request(kOcrArchive.name, request));
  Result<HistoryPage, StorageError> page = [&]() -> Result<HistoryPage, StorageError> {
    if (request.pinned_first) {
      // The archive month is not tested here: the ordering decided what the page lists.
      return pinned_page(storage, query, request.cursor,
                         [&](const std::string& id) -> Result<std::optional<json::Value>, StorageError> {
                           TOVA_TRY(auto row, fetch_active_history_record(storage, id, true));
                           if (!row) return err(StorageError::not_found("记录", id));
                           TOVA_TRY(auto item, hydrate(storage, std::move(*row)));
                           return std::optional<json::Value>(std::move(item));
                         });
    }
    return plain_page(storage, query, kOcrArchive,
                      [&](const std::string& id) -> Result<std::optional<json::Value>, StorageError> {
                        TOVA_TRY(auto row, fetch_active_history_record(storage, id, true));
                        if (!row || !has_archive_month(row->archived_month)) return std::optional<json::Value>{};
                        TOVA_TRY(auto item, hydrate(storage, std::move(*row)));
                        return std::optional<json::Value>(std::move(item));
                      });
  }();
  if (!page) return page;
  return load_note_excerpts(storage, query.search, std::move(*page));
}

PasteItemLoader archived_paste_item_loader() {
  return [](Storage& storage, PasteItemRow row) -> Result<json::Value, StorageError> {
    TOVA_TRY(auto item, load_archived_paste_item(storage, row));
    return json::encode(item);
  };
}

PathReferenceItemLoader archived_path_reference_loader() {
  return [](Storage& storage, PathReferenceRow row) -> Result<json::Value, StorageError> {
    TOVA_TRY(auto item, load_archived_path_reference(storage, row));
    return json::encode(item);
  };
}

Result<HistoryPage, StorageError> query_paste_archive_page(Storage& storage, const ArchivePageQuery& query,
                                                           bool pinned_first, const std::optional<std::string>& cursor,
                                                           const PasteItemLoader& load_item) {
  if (pinned_first) {
    TOVA_TRY(HistoryPage page, pinned_page(storage, query, cursor, paste_fetch(storage, load_item)));
    // Pinned-first items keep their own preview; only the note excerpt is added.
    TOVA_CHECK(attach_search_note_excerpts(storage, RecordKind::Paste, query.search, page.items));
    return page;
  }
  TOVA_TRY(HistoryPage page, plain_page(storage, query, kPasteArchive, paste_fetch(storage, load_item)));
  return attach_paste_search_excerpts(std::move(page), storage, query.search);
}

Result<HistoryPage, StorageError> query_path_ref_archive_page(Storage& storage, const ArchivePageQuery& query,
                                                              bool pinned_first,
                                                              const std::optional<std::string>& cursor,
                                                              const PathReferenceItemLoader& load_item) {
  TOVA_TRY(HistoryPage page, pinned_first
                                 ? pinned_page(storage, query, cursor, path_ref_fetch(storage, load_item))
                                 : plain_page(storage, query, kPathRefArchive, path_ref_fetch(storage, load_item)));
  TOVA_CHECK(attach_search_note_excerpts(storage, RecordKind::PathRef, query.search, page.items));
  return page;
}

}  // namespace tova
