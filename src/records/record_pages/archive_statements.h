// The count and keyset page statements of the archive lists of image records, paste items and
// path references, with their hard index hints, and the condition pieces they are made of.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "records/archive/archive_query.h"
#include "records/record_pages/page_helpers.h"
#include "storage/errors.h"

namespace tova {

// With `count`, "SELECT count(*) ..." of the filter; otherwise the key rows (id, sort value, primary
// key) of one page, limit + 1 rows strictly after the cursor, newest first.
Result<PageStatement, StorageError> build_ocr_archive_statement(const ArchivePageQuery& query, bool count);
Result<PageStatement, StorageError> build_paste_archive_statement(const ArchivePageQuery& query, bool count);
Result<PageStatement, StorageError> build_path_ref_archive_statement(const ArchivePageQuery& query, bool count);

// The month (or any archived row) and the inclusive time range; `alias` carries its dot.
void append_archive_window_conditions(PageStatement& statement, const ArchivePageQuery& query, std::string_view alias,
                                      std::string_view time_column);
// The substring tests of a path-reference search (path, file name, id, note), four parameters.
void append_path_ref_search_condition(PageStatement& statement, std::string_view search);
// The keys of path references whose note contains the search (one parameter).
std::string path_ref_note_hits_sql();
// The tag predicate of the kind ("ocr", "favorite", "paste", "path_ref"); nothing for no tags.
Result<Unit, StorageError> append_tag_filter_condition(PageStatement& statement,
                                                       const std::vector<std::string>& tag_ids, std::string_view kind);
// The cursor condition, the order and LIMIT limit + 1.
Result<Unit, StorageError> append_keyset_tail(PageStatement& statement, const ArchivePageQuery& query,
                                              std::string_view alias, std::string_view sort_column,
                                              std::string_view primary_key);

}  // namespace tova
