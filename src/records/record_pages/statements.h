// The page statements of the three record families: from a prepared page query to the SQL text
// and ordered parameters of a keyset page of key rows, or of a count. Also the expressions other
// statements embed: a record's activity time and the JSON array of its tag ids.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "records/record_pages/page_helpers.h"
#include "records/record_pages/page_query.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {

// Searches of at least this many Unicode scalar values go through the full-text index.
inline constexpr std::size_t kFullTextSearchMinChars = 3;

// True when the search is matched through the kind's full-text table rather than by substring.
bool uses_full_text_search(std::string_view search);
// The search as one phrase of the full-text query language: quoted, inner quotes doubled.
std::string full_text_phrase(std::string_view search);
// `<key> IN (SELECT rowid FROM <fts_table> WHERE <fts_table> MATCH <placeholder>)`: the matching
// keys are collected once per statement instead of one full-text query per candidate row.
std::string full_text_key_match_sql(std::string_view fts_table, std::string_view key,
                                    std::string_view placeholder = "?");

// How a full-text search of the image and paste lists is written. `KeyDriven` reads the matching
// keys (full-text hits, name matches, note matches) first and joins only those rows; `IndexScan`
// walks the list (through its time index when live) and tests each row against the search. Both
// select the same rows; the scan is kept to check that, since on a large list it costs far more.
enum class SearchForm : std::uint8_t { KeyDriven, IndexScan };

// Where a list without a search reads its order, its scope and its count: from the list keys kept
// beside the records (a page walks one of their indexes from its cursor and a count reads a few
// rows), or computed per row from the records as the list's own statement does. Both select the
// same rows in the same order; the computed form is kept to check that.
enum class KeyForm : std::uint8_t { ListKeys, Computed };

// The keyed statement of a list without a search, or nothing when the query's list or mode has no
// keyed form (a search, the history count of the pinned ordering, the plain image lists that their
// own index already serves). `kind` picks the table.
Result<std::optional<PageStatement>, StorageError> keyed_page_sql(RecordKind kind, const ActivePageQuery& query,
                                                                   PageStatementMode mode);

// The FROM clause of a key-driven search of image records (alias "r") or paste items (alias "p"):
// the matching keys first, then their rows; and its parameters for a search, in order.
std::string search_matches_source_sql(RecordKind kind);
// The keys of the paste items whose file name or id holds the search (a LIKE test on each, in the
// ASCII case folding of lower()), among those the trigram index of the names proposes; its
// placeholders take the phrase, then the LIKE pattern twice.
inline constexpr std::string_view kPasteNameMatchKeys =
    "SELECT named.item_pk FROM paste_names_fts nf CROSS JOIN paste_items named ON named.item_pk = nf.rowid\n"
    "WHERE nf.paste_names_fts MATCH ? AND (named.filename LIKE ? ESCAPE '\\' OR named.id LIKE ? ESCAPE '\\')";
std::vector<db::SqlValue> search_matches_params(RecordKind kind, std::string_view search);
// A LIKE pattern that holds where `instr(lower(text), lower(search)) > 0` does: SQLite's LIKE
// folds ASCII letters only, as its lower() does; "\", "%" and "_" are escaped with "\".
std::string contains_like_pattern(std::string_view search);

// Image records; kinds "ocr" and "ocr_all" (any kind but "ocr_all" is treated as "ocr").
Result<PageStatement, StorageError> ocr_page_sql(const ActivePageQuery& query, PageStatementMode mode,
                                                 SearchForm form = SearchForm::KeyDriven,
                                                   KeyForm keys = KeyForm::ListKeys);
// Paste items; kinds "paste", "paste_all" and "paste_favorite".
Result<PageStatement, StorageError> paste_page_sql(const ActivePageQuery& query, PageStatementMode mode,
                                                   SearchForm form = SearchForm::KeyDriven,
                                                   KeyForm keys = KeyForm::ListKeys);
// Path references; kinds "path_ref", "path_ref_all" and "path_favorite".
Result<PageStatement, StorageError> path_ref_page_sql(const ActivePageQuery& query, PageStatementMode mode,
                                                     KeyForm keys = KeyForm::ListKeys);

// The later of the record's last restore (else creation) in record_activity, falling back to its
// base time, and its lastImportedAtMs mark. `alias` carries its dot ("r." or "p.").
std::string activity_time_sql(RecordKind kind, std::string_view alias);
// A scalar subquery giving the tag ids of the record aliased "r" as a JSON array text: user tags
// by name key, then the implied system tags.
std::string record_tag_ids_sql(RecordKind kind);
// The same list without the implied system tags: only the tags linked to the record (the private
// tag among them), in the same order; for readers that look at nothing else.
std::string record_linked_tag_ids_sql(RecordKind kind);

// Appends the substring tests of a path-reference search (path, file name, id, note) and the
// search four times as parameters.
void path_search_condition_sql(std::string& sql, std::vector<db::SqlValue>& params, std::string_view search);
// The FROM clause of a path-reference statement driven by the full-text index; the caller binds
// the phrase, then the search.
std::string path_fts_source_sql();

}  // namespace tova
