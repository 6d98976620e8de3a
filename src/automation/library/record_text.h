// Paged reading of a record's saved text for AI clients: the recognised text of an image record or
// the text of a text paste item, cut into pages of Unicode scalar values and identified by a
// version digest so that a client never stitches pages of two different texts together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {
class Storage;
}

namespace tova::automation {

struct Config;

// The largest saved text that is read (bytes of the stored text), and the page bounds.
inline constexpr std::int64_t kSavedTextReadLimit = 4194304;
inline constexpr std::uint32_t kTextPageDefault = 4096;
inline constexpr std::uint32_t kTextPageMax = 8192;

// The `take` scalar values that follow the first `skip` scalar values of UTF-8 `text` (fewer when
// the text ends first; empty when `skip` reaches the end). Never splits a character.
std::string slice_text_by_chars(std::string_view text, std::uint64_t skip, std::uint64_t take);

// True unless `version` is exactly "sha256:" and 64 hexadecimal digits of either case.
bool is_malformed_text_version(std::string_view version);

// "sha256:" + 64 lower-case hex digits over the label "tovaline-saved-text-v1\0", the kind word,
// the id's byte length (u64 big-endian), the id and the text.
std::string saved_text_version(RecordKind kind, std::string_view record_id, std::string_view text);

// One saved-text row: the paste kind ("text" for image records and redacted private records),
// the text's byte length (none when the column is NULL) and the text (none when it is above the
// limit, not a text paste, or NULL).
struct SavedTextRow {
  std::string kind;
  std::optional<std::int64_t> byte_length;
  std::optional<std::string> text;
};

// The row of one "ocr" or "paste" record under the listing form of the AI scope, in one read
// transaction; a private record survives only as its redacted text (redact mode with the kind's
// workspace and text grants). None: missing, deleted, hidden, or private without a redaction.
Result<std::optional<SavedTextRow>, StorageError> read_saved_text_row(Storage& storage, const Config& settings,
                                                                      RecordKind kind,
                                                                      const std::string& record_id);

// The "read_record_text" tool: its own gate, argument checks, the page and the result object
// {kind, recordId, version, status, text, offset, totalChars, nextOffset, hasMore}, or the
// error text the client sees.
Result<json::Value> read_record_text(Storage& storage, const Config& settings, const json::Value& arguments);

}  // namespace tova::automation
