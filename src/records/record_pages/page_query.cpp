/*
 * Turns the raw arguments of a list request into an ActivePageQuery and produces the cursor that
 * leads to the next page. The arguments are checked and normalised first, then hashed, and only
 * then is a given cursor decoded against the kind and the finished hash. After the page statement
 * has run, next_active_cursor writes that same hash into the new cursor, which ties it to the
 * filters it was made for. The order normalise, hash, decode has to be kept, since a cursor is
 * compared with what the normalised arguments produce.
 */
#include "records/record_pages/page_query.h"

#include <array>
#include <utility>

#include "core/text_util.h"
#include "records/record_pages/tag_filter.h"
#include "storage/assets_fs.h"
#include "core/crypto.h"

namespace tova {
namespace {


// These texts are hash input, each starting a different kind of hash. Changing one changes the
// resulting hashes, which then differ from those in cursors already handed out.
constexpr std::string_view kFingerprintMagic = "tovaline-active-query-v3";
constexpr std::string_view kOnlyFavoritesMagic = "tovaline-history-only-favorites";
constexpr std::string_view kGroupsOnlyMagic = "tovaline-history-groups-only";

void update_text(Sha256& h, std::string_view text) { h.update(text.data(), text.size()); }

void update_zero(Sha256& h) {
  const std::uint8_t zero = 0;
  h.update(&zero, 1);
}

void update_u64_le(Sha256& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> bytes{};
  // The shifts fix the byte order independently of the machine: 258 is hashed as 2, 1 and six
  // zeros.
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(bytes.data(), bytes.size());
}

void update_timestamp(Sha256& h, std::optional<std::int64_t> ts) {
  // The leading byte separates an absent timestamp (one byte, 0) from a timestamp of 0 (a 1
  // followed by eight zero bytes).
  const std::uint8_t present = ts ? 1 : 0;
  h.update(&present, 1);
  if (ts) update_u64_le(h, static_cast<std::uint64_t>(*ts));
}

// sha256(magic, 0, previous hash): how a history switch narrows the fingerprint.
std::string rehash(std::string_view magic, std::string_view previous) {
  Sha256 h;
  update_text(h, magic);
  update_zero(h);
  update_text(h, previous);
  return hex_lower(h.finish());
}

// No limit gives 100, 0 gives 1 and 500 gives 200; out-of-range sizes are adjusted, not refused.
std::uint32_t clamp_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return kDefaultPageLimit;
  if (*limit == 0) return 1;
  return *limit > kMaxPageLimit ? kMaxPageLimit : *limit;
}

// Steps 1-4 and 6 of the preparation: everything but the cursor.
Result<ActivePageQuery, StorageError> prepare_without_cursor(std::string_view kind,
                                                             const std::optional<std::string>& search,
                                                             std::optional<std::int64_t> start_timestamp,
                                                             std::optional<std::int64_t> end_timestamp,
                                                             const std::optional<std::vector<std::string>>& tag_ids,
                                                             std::optional<std::uint32_t> limit) {
  // Equal timestamps pass, and a range with one open end is not checked.
  if (start_timestamp && end_timestamp && *end_timestamp < *start_timestamp)
    return err(StorageError::invalid_data("startTimestamp 不能晚于 endTimestamp"));

  ActivePageQuery query;
  query.kind = std::string(kind);
  if (search) {
    const std::string_view trimmed = trim_white_space(*search);
    // The limit applies after trimming and counts bytes, not characters: exactly 4096 passes, and
    // surrounding white space costs nothing.
    if (trimmed.size() > kActiveSearchMaxBytes)
      return err(StorageError::invalid_data("active search 超过 4096 字节"));
    if (!trimmed.empty()) query.search = std::string(trimmed);
  }
  auto tags = normalize_tag_filter(tag_ids);
  if (!tags) return err(std::move(tags).error());
  query.tag_ids = std::move(tags).value();
  query.start_timestamp = start_timestamp;
  query.end_timestamp = end_timestamp;
  // Hashes the normalised values, so " cat " and "cat" share a hash, as do tag lists that
  // normalise alike. The limit is left out, so the page size may change between pages without
  // changing the hash.
  query.query_hash = active_query_hash(query.kind, query.search, start_timestamp, end_timestamp, query.tag_ids);
  query.limit = clamp_limit(limit);
  return query;
}

}  // namespace

std::string active_query_hash(std::string_view kind, const std::optional<std::string>& search,
                              std::optional<std::int64_t> start_timestamp, std::optional<std::int64_t> end_timestamp,
                              const std::vector<std::string>& tag_ids) {
  Sha256 h;
  update_text(h, kFingerprintMagic);
  update_zero(h);
  update_text(h, kind);
  update_zero(h);
  // An absent search hashes like an empty one; the preparation stores a blank search as absent, so
  // both mean "no search".
  if (search) update_text(h, *search);
  update_zero(h);
  update_timestamp(h, start_timestamp);
  update_timestamp(h, end_timestamp);
  for (const auto& id : tag_ids) {
    // The length prefix marks where each id ends. Without it the lists {"ab", "c"} and {"a", "bc"}
    // would feed the same bytes.
    update_u64_le(h, id.size());
    update_text(h, id);
  }
  return hex_lower(h.finish());
}

Result<ActivePageQuery, StorageError> prepare_active_page_query(
    std::string_view kind, const std::optional<std::string>& search, std::optional<std::int64_t> start_timestamp,
    std::optional<std::int64_t> end_timestamp, const std::optional<std::vector<std::string>>& tag_ids,
    const std::optional<std::string>& cursor, std::optional<std::uint32_t> limit) {
  auto query = prepare_without_cursor(kind, search, start_timestamp, end_timestamp, tag_ids, limit);
  if (!query) return query;
  if (cursor) {
    auto position = decode_active_cursor(*cursor, query->kind, query->query_hash);
    if (!position) return err(std::move(position).error());
    query->cursor = *position;
  }
  return query;
}

Result<ActivePageQuery, StorageError> prepare_history_page_query(
    std::string_view kind, const std::optional<std::string>& search,
    const std::optional<std::vector<std::string>>& tag_ids, bool only_favorites, bool groups_only,
    const std::optional<std::string>& cursor, std::optional<std::uint32_t> limit) {
  auto query = prepare_without_cursor(kind, search, std::nullopt, std::nullopt, tag_ids, limit);
  if (!query) return query;
  // Each switch wraps the hash made so far, so with both on the result is
  // groups(favourites(base)); swapping the two lines would change it. With both off the base hash
  // stays. This must be finished before the cursor is decoded below.
  if (only_favorites) query->query_hash = rehash(kOnlyFavoritesMagic, query->query_hash);
  if (groups_only) query->query_hash = rehash(kGroupsOnlyMagic, query->query_hash);
  query->only_favorites = only_favorites;
  query->groups_only = groups_only;
  if (cursor) {
    auto position = decode_active_cursor(*cursor, query->kind, query->query_hash);
    if (!position) return err(std::move(position).error());
    query->cursor = *position;
  }
  return query;
}

Result<std::optional<std::string>, StorageError> next_active_cursor(std::vector<PageKeyRow>& rows,
                                                                    const ActivePageQuery& query) {
  // The extra row only proves that more follow: with a limit of 100, 101 rows are cut to 100 and
  // the cursor comes from the 100th, while exactly 100 rows mean the list has ended.
  if (rows.size() <= query.limit) return std::optional<std::string>{};
  rows.resize(query.limit);
  // Reached with no rows only for a limit of 0, which the preparation does not produce but a query
  // built by hand could; back() needs at least one row.
  if (rows.empty()) return std::optional<std::string>{};
  const PageKeyRow& last = rows.back();
  // The cursor names the last row kept, not the first one cut, because the next page starts
  // strictly after the cursor's position. If encoding fails, `rows` has already been shortened.
  auto text = encode_active_cursor(ActiveCursor{1, query.kind, query.query_hash, last.sort_value, last.primary_key});
  if (!text) return err(std::move(text).error());
  return std::optional<std::string>{std::move(text).value()};
}

}  // namespace tova
