/*
 * Turns the raw arguments of an archive list call into a checked query, and ties paging cursors to
 * that query. The filter is normalised first and then hashed, and only after that is an incoming
 * cursor decoded, since it must carry the same kind and hash. Once a page has been read with one
 * row too many, the surplus is cut and the last kept row's sort value and key go into the next
 * cursor together with the query's hash.
 */
#include "records/archive/archive_query.h"

#include <array>
#include <utility>

#include "core/base64.h"
#include "core/text_util.h"
#include "records/record_pages/tag_filter.h"
#include "storage/assets_fs.h"
#include "core/crypto.h"

namespace tova {

namespace {


// 25 bytes; changing it invalidates every cursor handed out before.
constexpr std::string_view kArchiveQueryLabel = "tovaline-archive-query-v2";
static_assert(kArchiveQueryLabel.size() == 25);

void update_byte(Sha256& h, std::uint8_t b) { h.update(&b, 1); }

// Low byte first whatever the machine's byte order, so a hash doesn't depend on the platform: 258
// is fed in as 02 01 and six zero bytes.
void update_u64_le(Sha256& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(bytes.data(), bytes.size());
}

// The length in front keeps neighbouring texts apart: "ab" then "c" and "a" then "bc" would
// otherwise feed the same bytes.
void update_sized_text(Sha256& h, std::string_view text) {
  update_u64_le(h, text.size());
  h.update(text.data(), text.size());
}

// The presence byte separates an absent text (0) from an empty one (1, then a length of zero).
void update_optional_text(Sha256& h, const std::optional<std::string>& text) {
  if (!text) return update_byte(h, 0);
  update_byte(h, 1);
  update_sized_text(h, *text);
}

void update_optional_i64(Sha256& h, std::optional<std::int64_t> value) {
  if (!value) return update_byte(h, 0);
  update_byte(h, 1);
  update_u64_le(h, static_cast<std::uint64_t>(*value));
}

// The result is at least 1, and encode_archive_cursor depends on that to have a last row after
// cutting.
std::uint32_t clamp_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return kArchiveDefaultLimit;
  if (*limit == 0) return 1;
  return *limit > kArchiveMaxLimit ? kArchiveMaxLimit : *limit;
}

Result<ArchiveCursor, StorageError> decode_archive_cursor(std::string_view text, const ArchivePageQuery& query) {
  if (text.size() > kArchiveCursorMaxTextBytes) return err(StorageError::invalid_data("archive cursor 超过长度限制"));
  auto bytes = base64::decode(text, base64::DecodeOptions{base64::Alphabet::UrlSafe, false});
  if (!bytes) return err(StorageError::invalid_data("无效的 archive cursor 编码"));
  if (bytes->size() > kArchiveCursorMaxJsonBytes)
    return err(StorageError::invalid_data("archive cursor 内容超过长度限制"));
  auto cursor =
      json::decode_text<ArchiveCursor>(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!cursor) return err(StorageError::invalid_data("无效的 archive cursor 内容"));
  // A cursor from another list or filter marks a position that has no meaning here, so it is
  // refused. The page size isn't hashed, so a caller may change the limit between pages.
  if (cursor->version != 2 || cursor->kind != query.kind || cursor->query_sha256 != query.query_sha256 ||
      cursor->primary_key <= 0)
    return err(StorageError::invalid_data("archive cursor 与当前查询不匹配"));
  return std::move(cursor).value();
}

}  // namespace

const json::Record<ArchiveCursor>& describe(json::Tag<ArchiveCursor>) {
  static const auto& r = json::describe_record<ArchiveCursor>("ArchiveCursor", [](auto& r) {
    r.field("version", &ArchiveCursor::version).required();
    r.field("kind", &ArchiveCursor::kind).required();
    r.field("querySha256", &ArchiveCursor::query_sha256).required();
    r.field("timestampMs", &ArchiveCursor::timestamp_ms).required();
    r.field("primaryKey", &ArchiveCursor::primary_key).required();
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(false);
  });
  return r;
}

std::string archive_query_hash(std::string_view kind, const std::optional<std::string>& month,
                               const std::optional<std::string>& search, std::optional<std::int64_t> start_timestamp,
                               std::optional<std::int64_t> end_timestamp, const std::vector<std::string>& tag_ids) {
  Sha256 h;
  h.update(kArchiveQueryLabel.data(), kArchiveQueryLabel.size());
  // These two fixed bytes are part of the hash like the label, so changing them also makes older
  // cursors fail to match.
  update_byte(h, 0);
  update_byte(h, 1);
  update_sized_text(h, kind);
  update_optional_text(h, month);
  update_optional_text(h, search);
  update_optional_i64(h, start_timestamp);
  update_optional_i64(h, end_timestamp);
  // No count is needed: each id carries its length and nothing follows the list. The order of the
  // ids does change the hash, so pass the normalised list.
  for (const auto& id : tag_ids) update_sized_text(h, id);
  return hex_lower(h.finish());
}

Result<ArchivePageQuery, StorageError> prepare_archive_page_query(
    std::string_view kind, const std::optional<std::string>& month, std::optional<std::int64_t> start_timestamp,
    std::optional<std::int64_t> end_timestamp, const std::optional<std::string>& search,
    const std::optional<std::vector<std::string>>& tag_ids, const std::optional<std::string>& cursor,
    std::optional<std::uint32_t> limit) {
  TOVA_CHECK(validate_archive_month(month ? std::optional<std::string_view>(*month) : std::nullopt));
  // Equal bounds pass, and a range open at either end isn't compared.
  if (start_timestamp && end_timestamp && *start_timestamp > *end_timestamp)
    return err(StorageError::invalid_data("startTimestamp 不能晚于 endTimestamp"));

  ArchivePageQuery query;
  query.kind = std::string(kind);
  query.month = month;
  query.start_timestamp = start_timestamp;
  query.end_timestamp = end_timestamp;
  if (search) {
    // The limit counts bytes after trimming: 1365 three-byte characters (4095 bytes) fit, 1366
    // don't. A blank search stays absent, so it hashes the same as no search at all.
    const std::string_view trimmed = trim_white_space(*search);
    if (trimmed.size() > kArchiveSearchMaxBytes)
      return err(StorageError::invalid_data("archive search 超过 4096 字节"));
    if (!trimmed.empty()) query.search = std::string(trimmed);
  }
  TOVA_TRY(query.tag_ids, normalize_tag_filter(tag_ids));
  query.query_sha256 = archive_query_hash(query.kind, query.month, query.search, query.start_timestamp,
                                          query.end_timestamp, query.tag_ids);
  if (cursor) {
    TOVA_TRY(query.cursor, decode_archive_cursor(*cursor, query));
  }
  query.limit = clamp_limit(limit);
  return query;
}

std::string write_archive_cursor(const ArchiveCursor& cursor) {
  return base64::encode(json::encode_text(cursor), base64::Alphabet::UrlSafe);
}

Result<std::optional<std::string>, StorageError> encode_archive_cursor(std::vector<PageKeyRow>& rows,
                                                                       const ArchivePageQuery& query) {
  // With a limit of 50, 51 rows mean that another page exists; 50 or fewer are the last page and
  // stay untouched.
  if (rows.size() <= query.limit) return std::optional<std::string>{};
  rows.resize(query.limit);
  // Only a limit of 0 leads here; the check keeps back() from being called on an empty vector.
  if (rows.empty()) return err(StorageError::integrity("archive page 截断后意外为空"));
  const PageKeyRow& last = rows.back();
  return std::optional<std::string>(
      write_archive_cursor(ArchiveCursor{2, query.kind, query.query_sha256, last.sort_value, last.primary_key}));
}

}  // namespace tova
