// Writing page text: a recognition result or a text set from elsewhere (an edit) becomes the page's
// current text and a new saved version in one write transaction; the verified mark is set apart.
// Writes to a page the document does not have are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "pdf_workspace/queries.h"
#include "storage/db.h"

namespace tova {
class CommandRegistry;
class Storage;
class StorageState;
}  // namespace tova

namespace tova::pdf_workspace {

// The seven page commands: states, text, versions, restore, saving, setting text, the mark.
void register_pdf_page_text_commands(CommandRegistry& registry);

// How a save treats the page row that exists already.
//   Recognized  new text; the given prompt name (none clears it); the mark cleared
//   Edited      new text; the prompt name replaced only when one is given; the mark kept
//   Failed      no text, status "failed", count 0; prompt name as Edited; the mark kept; no version
enum class PageSaveKind { Recognized, Edited, Failed };

// The page part of a save; `verified` and `unknown_json` only reach a row the save creates.
struct PdfPageEntry {
  std::string project_id;
  std::uint32_t page_index = 0;
  std::optional<std::string> prompt_name;
  std::int64_t updated_at_ms = 0;
  bool verified = false;
  json::Value unknown_json = json::Value(json::Object{});
};

// The page's key; no row is the no-rows error.
db::StorageResult<std::int64_t> find_pdf_page_pk(const db::Connection& conn, std::int64_t project_pk,
                                                 std::uint32_t page_index);
// One above the page's highest version ordinal, 0 for the first.
db::StorageResult<std::int64_t> next_page_version_ordinal(const db::Connection& conn, std::int64_t page_pk);

// Upserts the page row by the kind's rules and, with a version, appends it (ordinal one above the
// page's highest; an Edited version without prompt name takes the page's) and names it current;
// then reads the page back with its versions. Recognized and Edited need the version; Failed
// ignores one. Errors are display texts: the storage error's, or
// the out-of-range refusal for an index at or beyond the project's page count. A failed read-back
// is reported although the save is committed.
Result<PdfPageRow, std::string> save_page(Storage& storage, const PdfPageEntry& page,
                                          const std::optional<PdfPageVersionEntry>& version, PageSaveKind kind);

// A recognition result: status exactly "done" stores the normalised text as an "ocr" version;
// any other status records a failed recognition. Answers null.
Result<json::Value, std::string> save_pdf_page_text(const StorageState& state, const std::string& project_id,
                                                    std::uint32_t page_index, const std::string& text,
                                                    const std::string& status,
                                                    const std::optional<std::string>& prompt_name);
// The text exactly as given, as a version of `source`. Answers null.
Result<json::Value, std::string> set_pdf_page_text(const StorageState& state, const std::string& project_id,
                                                   std::uint32_t page_index, const std::string& text,
                                                   const std::string& source,
                                                   const std::optional<std::string>& prompt_name);
// Sets or clears the mark and the row's time only; a page without a row gets a bare "done" row.
// Answers null.
Result<json::Value, std::string> set_pdf_page_verified(const StorageState& state, const std::string& project_id,
                                                       std::uint32_t page_index, bool verified);

}  // namespace tova::pdf_workspace
