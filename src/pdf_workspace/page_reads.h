// What the database holds about a project's pages, read for the page view: the states of every
// page with a row, one page's text, a page with its saved versions and which of them is current,
// and putting a saved version back as the page's text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "pdf_workspace/queries.h"
#include "storage/db.h"

namespace tova {
class Storage;
class StorageState;
}  // namespace tova

namespace tova::pdf_workspace {

inline constexpr const char* kPdfPageEntity = "PDF 页面";
inline constexpr const char* kPdfPageVersionEntity = "PDF 页面版本";
inline constexpr const char* kPdfPageTextTooLong = "PDF 页面文本长度超出 u32";

// The count as a page's char_count; above 32 bits the invalid-data error "PDF 页面文本长度超出 u32".
db::StorageResult<std::uint32_t> pdf_page_char_count(std::string_view text);

// Version columns by position: version_pk, id, ordinal, text, prompt_name, source, timestamp_ms,
// unknown_json.
db::StorageResult<PdfPageVersionRow> map_pdf_page_version_row(const db::Statement& row);

// The page by key on the caller's connection (and transaction), with its versions by ascending
// ordinal when asked; nothing when no row has the key.
db::StorageResult<std::optional<PdfPageRow>> fetch_pdf_page_row(const db::Connection& conn, std::int64_t page_pk,
                                                                bool with_versions);
// One read transaction: the project's page of that index; nothing without the project or the row.
db::StorageResult<std::optional<PdfPageRow>> read_pdf_page(Storage& storage, std::string_view project_id,
                                                           std::uint32_t page_index, bool with_versions);
// One read transaction: the page by key with its versions.
db::StorageResult<std::optional<PdfPageRow>> read_pdf_page_versions(Storage& storage, std::int64_t page_pk);

// The page's current version: none without text; the one `current_version_id` names while its
// text and prompt name still equal the page's byte for byte; else the highest ordinal that does.
const PdfPageVersionRow* find_current_pdf_page_version(const PdfPageRow& page);

// One page of pdf_get_pages_state.
struct PdfPageState {
  std::string status;
  std::uint32_t char_count = 0;
  std::optional<std::string> prompt_name;
  std::int64_t updated_at = 0;
  bool verified = false;
  bool has_text = false;  // an empty text is text
};
const json::Record<PdfPageState>& describe(json::Tag<PdfPageState>);

// One element of pdf_get_page_versions; `text` as stored.
struct PdfPageVersionInfo {
  std::string id;
  std::string text;
  std::optional<std::string> prompt_name;
  std::string source;
  std::int64_t timestamp = 0;
  bool is_current = false;
};
const json::Record<PdfPageVersionInfo>& describe(json::Tag<PdfPageVersionInfo>);

// The states keyed by the decimal page index, in byte order of the key ("10" before "2").
Result<std::map<std::string, PdfPageState>, std::string> read_pdf_pages_state(const StorageState& state,
                                                                             std::string_view project_id);
// The page's text after symbol normalisation; null without the project, the row or a text.
Result<json::Value, std::string> load_pdf_page_text(const StorageState& state, std::string_view project_id,
                                                     std::uint32_t page_index);
// The page's versions, the highest ordinal first, the current one marked; [] without the page.
Result<std::vector<PdfPageVersionInfo>, std::string> read_pdf_page_version_list(const StorageState& state,
                                                                               std::string_view project_id,
                                                                               std::uint32_t page_index);
// Makes the version's text and prompt name the page's (status "done", the mark and the versions
// kept) and names it current; no version is added. Answers null.
Result<json::Value, std::string> restore_pdf_page_version(const StorageState& state, std::string_view project_id,
                                                          std::uint32_t page_index, std::string_view version_id);

}  // namespace tova::pdf_workspace
