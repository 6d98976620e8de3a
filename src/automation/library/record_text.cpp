/*
 * Serves saved text in pages counted in Unicode scalar values, each tied to a version that is a
 * hash of the served text. read_record_text checks the arguments, has read_saved_text_row fetch
 * the whole text under the listing scope, and then cuts out the page. No state is kept between
 * calls: each page reads and hashes the text again, and the client passes the first page's version
 * back so that a change in between is noticed. For private records the redacted text takes the
 * place of the stored one before hashing, counting and slicing.
 */
#include "automation/library/record_text.h"

#include <algorithm>
#include <array>

#include "automation/config/model.h"
#include "automation/library/args.h"
#include "automation/library/scope.h"
#include "automation/tools/permission.h"
#include "automation/visibility/privacy_hook.h"
#include "automation/visibility/record_filter.h"
#include "core/crypto.h"
#include "core/text_util.h"
#include "core/private_tags.h"
#include "records/history/record_services.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace tova::automation {

namespace {

constexpr std::string_view kTextInvalidArguments = "AI_TEXT_INVALID_ARGUMENTS: ";
constexpr std::string_view kTextUnsupportedKind = "AI_TEXT_UNSUPPORTED_KIND: Only saved OCR and pasted text are supported";
constexpr std::string_view kTextInvalidRecordId = "AI_TEXT_INVALID_RECORD_ID: Provide a record ID returned by list_records";
constexpr std::string_view kTextInvalidRange =
    "AI_TEXT_INVALID_RANGE: limit must be 1\u20138192 and offset must be within the saved text; both count Unicode "
    "scalar values";
constexpr std::string_view kTextVersionRequired =
    "AI_TEXT_VERSION_REQUIRED: Continue with the version returned by the first page";
constexpr std::string_view kTextInvalidVersion = "AI_TEXT_INVALID_VERSION: Use the exact version returned by the first page";
constexpr std::string_view kTextReadFailed = "AI_TEXT_READ_FAILED: Cannot read saved text";
constexpr std::string_view kTextNotFound = "AI_TEXT_NOT_FOUND: The record is unavailable or deleted";
constexpr std::string_view kTextNotText = "AI_TEXT_NOT_TEXT: This pasted record is an image, not saved text";
constexpr std::string_view kTextTooLarge =
    "AI_TEXT_TOO_LARGE: Saved text exceeds the 4 MiB reading limit; no text was returned";
constexpr std::string_view kTextUnavailable = "AI_TEXT_READ_FAILED: The saved text is unavailable";
constexpr std::string_view kTextChanged =
    "AI_TEXT_CHANGED: Saved text changed; discard prior pages and restart at offset 0 without version";
constexpr std::string_view kTextBeyondEnd = "AI_TEXT_INVALID_RANGE: offset is beyond the end of the saved text";

// A scalar value takes at least one byte, so a text within the 4 MiB limit cannot reach a higher
// offset.
constexpr std::uint32_t kTextMaxOffset = 4194304;
constexpr std::size_t kTextMaxRecordIdBytes = 1024;

// The base statements: ?1 the record id, ?2 the read limit; the scope predicate follows " AND ".
constexpr std::string_view kOcrTextSql =
    "SELECT 'text', length(CAST(result AS BLOB)),\n"
    "            CASE WHEN length(CAST(result AS BLOB)) <= ?2 THEN result ELSE NULL END\n"
    "            FROM ocr_records r WHERE id = ?1";
// The text is NULL for another kind or an oversized text, but kind and length are still returned,
// so the caller can name the reason without the text being loaded.
constexpr std::string_view kPasteTextSql =
    "SELECT kind, length(CAST(text_content AS BLOB)),\n"
    "            CASE WHEN kind = 'text' AND length(CAST(text_content AS BLOB)) <= ?2\n"
    "                THEN text_content ELSE NULL END FROM paste_items r WHERE id = ?1";

// Matches UTF-8 bytes of the form 10xxxxxx. In "é", bytes C3 A9, C3 masks to C0 and begins a
// scalar, while A9 masks to 80 and continues it.
bool saved_text_continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The record's own workspace with its text grant.
bool text_workspace_open(const Permissions& grants, RecordKind kind) {
  // PathRef must stop here, because the choice below would give it the paste grant.
  if (kind == RecordKind::PathRef || !workspace_granted(grants, kind)) return false;
  return kind == RecordKind::Ocr ? grants.read_text.images : grants.read_text.paste;
}

bool text_version_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

StorageError text_not_utf8_error() {
  return StorageError::invalid_data("saved text is not valid UTF-8");
}

}  // namespace

// Walks the text once from its start, so a late page costs more than an early one. For "aéb" with
// skip 1 and take 1, the skip ends at byte 1, the take moves to byte 3, and bytes 1 and 2, "é",
// are returned. A cut falls only where a scalar begins or the text ends.
std::string slice_text_by_chars(std::string_view text, std::uint64_t skip, std::uint64_t take) {
  std::size_t pos = 0;
  const std::size_t size = text.size();
  // Skip `skip` scalar values: a scalar begins at every byte that does not continue one.
  std::uint64_t skipped = 0;
  while (pos < size && skipped < skip) {
    ++pos;
    while (pos < size && saved_text_continues(text[pos])) ++pos;
    ++skipped;
  }
  // Skipping to or past the end gives an empty string, not an error; the caller judges the range.
  if (take == 0 || pos >= size) return {};
  const std::size_t start = pos;
  std::uint64_t taken = 0;
  while (pos < size && taken < take) {
    ++pos;
    while (pos < size && saved_text_continues(text[pos])) ++pos;
    ++taken;
  }
  return std::string(text.substr(start, pos - start));
}

bool is_malformed_text_version(std::string_view version) {
  constexpr std::string_view prefix = "sha256:";
  // The exact length, 7 + 64 = 71 bytes, is tested first, so the later steps can count on a full
  // prefix and 64 characters.
  if (version.size() != prefix.size() + 64 || version.substr(0, prefix.size()) != prefix) return true;
  return !std::all_of(version.begin() + prefix.size(), version.end(), text_version_hex_digit);
}

// Hashes the label, the kind's name, the id's length, the id and the text, in that order. Changing
// any part or the order makes versions that clients already hold fail as changed text.
std::string saved_text_version(RecordKind kind, std::string_view record_id, std::string_view text) {
  Sha256 hash;
  static constexpr char kLabel[] = "tovaline-saved-text-v1";  // its terminating zero byte is hashed too
  hash.update(kLabel, sizeof kLabel);
  const std::string_view word = record_kind_facts(kind).name;
  hash.update(word.data(), word.size());
  // The length goes in as eight bytes, highest first, whatever the machine's byte order: 300 ends
  // in 01 2C. It marks where the id stops; without it, id "ab" with text "c" would hash the same
  // as id "a" with text "bc".
  std::array<std::uint8_t, 8> length{};
  std::uint64_t n = record_id.size();
  for (int i = 7; i >= 0; --i) {
    length[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xFF);
    n >>= 8;
  }
  hash.update(length.data(), length.size());
  hash.update(record_id.data(), record_id.size());
  hash.update(text.data(), text.size());
  return "sha256:" + hex_lower(hash.finish());
}

Result<std::optional<SavedTextRow>, StorageError> read_saved_text_row(Storage& storage, const Config& settings,
                                                                      RecordKind kind,
                                                                      const std::string& record_id) {
  using Out = std::optional<SavedTextRow>;
  if (kind == RecordKind::PathRef) return Out{};
  // The id and the limit must come first to match ?1 and ?2, before the predicate gets the vector.
  std::vector<db::SqlValue> params{db::SqlValue(record_id), db::SqlValue(std::int64_t{kSavedTextReadLimit})};
  const std::string predicate = ai_listing_predicate(settings, kind, params);
  std::string sql(kind == RecordKind::Ocr ? kOcrTextSql : kPasteTextSql);
  sql += " AND ";
  sql += predicate;
  // Text, tags and redaction are read in one transaction, so a private tag added meanwhile cannot
  // leave the plain text paired with an older tag list.
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<Out, StorageError> {
    auto row = conn.query_optional<SavedTextRow>(sql, params, [](const db::Statement& s) -> Result<SavedTextRow, StorageError> {
      TOVA_TRY(std::string row_kind, s.get_text(0));
      TOVA_TRY(std::optional<std::int64_t> bytes, s.get_opt_i64(1));
      TOVA_TRY(std::optional<std::string> text, s.get_opt_text(2));
      return SavedTextRow{std::move(row_kind), bytes, std::move(text)};
    });
    if (!row) return err(std::move(row).error());
    if (!*row) return Out{};
    TOVA_TRY(const std::vector<std::string> tags, record_tag_ids(conn, kind, record_id));
    if (find_private_tag(tags)) {
      // A private record is served only as its redacted text, and only where the listing form
      // lets private records through.
      if (!ai_listing_shows_private(settings, kind)) return Out{};
      TOVA_TRY(std::optional<std::string> redacted, resolve_record_privacy(conn, kind, record_id));
      // Without a redacted text the record counts as not found; the stored text is not used
      // instead.
      if (!redacted) return Out{};
      const auto bytes = static_cast<std::int64_t>(redacted->size());
      // The kind is set to "text" because the redacted text is what gets served, and the length is
      // that of the redacted text, so the caller's size limit applies to it.
      return Out{SavedTextRow{"text", bytes, std::move(*redacted)}};
    }
    // The JSON result carries text; a stored text that is not UTF-8 cannot be served as one.
    if ((*row)->text && !is_valid_utf8(*(*row)->text)) return err(text_not_utf8_error());
    return std::move(*row);
  });
}

Result<json::Value> read_record_text(Storage& storage, const Config& settings, const json::Value& arguments) {
  const Permissions& grants = settings.permissions;
  if (auto gate = check_tool_permission(settings, "read_record_text"); !gate) return err(std::move(gate).error());
  auto args = read_tool_arguments<ReadTextArgs>(arguments, kTextInvalidArguments);
  if (!args) return err(std::move(args).error());
  // Comes before the workspace check, which also fails for PathRef and would give the wrong
  // reason.
  if (args->kind == RecordKind::PathRef) return err(std::string(kTextUnsupportedKind));
  if (!text_workspace_open(grants, args->kind)) return err(std::string(kWorkspacePermissionDenied));
  if (args->record_id.empty() || args->record_id.size() > kTextMaxRecordIdBytes)
    return err(std::string(kTextInvalidRecordId));
  const std::uint32_t limit = args->limit.value_or(kTextPageDefault);
  // Values out of range are refused, not clamped; a limit of 0 is an error, and only a missing
  // limit takes the default.
  if (limit < 1 || limit > kTextPageMax || args->offset > kTextMaxOffset) return err(std::string(kTextInvalidRange));
  // Without a version, a later page could come from a different text than the first one and the
  // client would join them unaware.
  if (args->offset > 0 && !args->version) return err(std::string(kTextVersionRequired));
  if (args->version && is_malformed_text_version(*args->version)) return err(std::string(kTextInvalidVersion));

  auto row = read_saved_text_row(storage, settings, args->kind, args->record_id);
  if (!row) return err(std::string(kTextReadFailed));
  if (!*row) return err(std::string(kTextNotFound));
  const SavedTextRow& saved = **row;
  // The order matters: an image and an oversized text also arrive without text, so they are named
  // first, and the last check is left with a NULL column.
  if (saved.kind != "text") return err(std::string(kTextNotText));
  if (saved.byte_length && *saved.byte_length > kSavedTextReadLimit) return err(std::string(kTextTooLarge));
  if (!saved.text) return err(std::string(kTextUnavailable));
  const std::string& text = *saved.text;

  std::string version = saved_text_version(args->kind, args->record_id, text);
  // Compared before the offset is checked, so a text that has shrunk is reported as changed, not
  // as a bad range.
  if (args->version && *args->version != version) return err(std::string(kTextChanged));
  const std::uint64_t total = utf8_scalar_count(text);
  const std::uint64_t offset = args->offset;
  // An offset equal to the total is allowed and gives an empty last page, which also lets an empty
  // text be read at offset 0.
  if (offset > total) return err(std::string(kTextBeyondEnd));
  // With 10000 scalars and limit 8192, offset 0 ends at 8192, has more and gives 8192 as the next
  // offset. Offset 8192 ends at 10000, takes 1808 and has no more, since 16384 is not below 10000.
  // The sums are made in 64 bits, so they cannot wrap.
  const std::uint64_t end = std::min<std::uint64_t>(total, offset + limit);
  const bool has_more = offset + limit < total;

  json::Object result;
  result.append("kind", record_kind_json_value(args->kind));
  result.append("recordId", json::Value(args->record_id));
  result.append("version", json::Value(std::move(version)));
  // Describes the whole text, not the page: an empty page at the end of a non-empty text still
  // says "ok".
  result.append("status", json::Value(std::string_view(text.empty() ? "empty" : "ok")));
  result.append("text", json::Value(slice_text_by_chars(text, offset, end - offset)));
  result.append("offset", json::Value(static_cast<unsigned long long>(offset)));
  result.append("totalChars", json::Value(static_cast<unsigned long long>(total)));
  result.append("nextOffset", has_more ? json::Value(static_cast<unsigned long long>(offset + limit)) : json::Value(nullptr));
  result.append("hasMore", json::Value(has_more));
  return json::Value(std::move(result));
}

}  // namespace tova::automation
