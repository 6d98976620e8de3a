/*
 * Looks up an already stored copy of an image in two steps: the database proposes candidate rows,
 * then each proposed file is checked on disk until one passes. The first round matches the content
 * hash alone; a second, which also matches decoded pixels, runs only if that found nothing and the
 * settings ask for it. A miss returns the computed hashes, so that the caller can store the pixel
 * hash with the new asset and later lookups can match it.
 */
#include "image_assets/duplicate_lookup.h"

#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "core/text_util.h"
#include "image_codec/image_codec.h"
#include "settings/settings.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/store.h"
#include "core/crypto.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

// Size and hash are optional because their columns may be NULL; such a row is still loaded, but
// verification rejects it.
struct Candidate {
  std::int64_t asset_file_pk = 0;
  std::string managed_path;
  std::optional<std::int64_t> byte_size;
  std::optional<std::string> sha256;
};

// A file counts only while something live shows it: a file that nothing uses any more may be on
// its way to the collector, and handing it out would resurrect it behind the collector's back.
constexpr std::string_view kCandidateUse =
    " AND af.is_present = 1"
    " AND af.managed_path IS NOT NULL"
    " AND NOT EXISTS (SELECT 1 FROM asset_gc_queue q WHERE q.asset_file_pk = af.asset_file_pk)"
    " AND (EXISTS (SELECT 1 FROM ocr_records r"
    "              WHERE r.image_asset_file_pk = af.asset_file_pk AND r.deleted_at_ms IS NULL)"
    "      OR (?3 = 0 AND EXISTS (SELECT 1 FROM paste_items p"
    "                             WHERE p.asset_file_pk = af.asset_file_pk AND p.kind = 'image')))"
    " ORDER BY CASE WHEN lower(af.sha256) = ?1 THEN 0 ELSE 1 END, af.asset_file_pk DESC";

constexpr std::string_view kSelectCandidates =
    "SELECT af.asset_file_pk, af.managed_path, af.byte_size, af.sha256"
    " FROM asset_files af JOIN assets a ON a.asset_pk = af.asset_pk";

// Returns the rows in the order they should be tried: files whose own hash equals the content hash
// first, then the rest, higher keys first within each group. With keys 5, 8 and 9, of which only 5
// has the equal hash, the order is 5, 9, 8.
StorageResult<std::vector<Candidate>> load_candidates(Storage& storage, const std::string& content_sha256,
                                                      const std::optional<std::string>& pixel_hash, bool ocr_only) {
  std::string sql(kSelectCandidates);
  // The OR needs its parentheses, since the conditions appended below start with AND and would
  // otherwise bind to the pixel branch only.
  if (pixel_hash)
    sql += " WHERE (a.content_sha256 = ?1 OR json_extract(a.unknown_json, '$.collectionPixelHashV1') = ?2)";
  else
    sql += " WHERE a.content_sha256 = ?1";
  sql += kCandidateUse;

  std::vector<Candidate> out;
  TOVA_TRY(auto conn, lock_read_connection(storage));
  TOVA_TRY(auto st, conn->prepare(sql));
  TOVA_CHECK(st.bind(1, content_sha256));
  // ?2 occurs in the SQL only when there is a pixel hash. The numbered placeholders keep ocr_only
  // at index 3 either way.
  if (pixel_hash) TOVA_CHECK(st.bind(2, *pixel_hash));
  TOVA_CHECK(st.bind(3, std::int64_t{ocr_only ? 1 : 0}));
  for (;;) {
    TOVA_TRY(bool has_row, st.step());
    if (!has_row) break;
    Candidate c;
    TOVA_TRY(c.asset_file_pk, st.get_i64(0));
    TOVA_TRY(c.managed_path, st.get_text(1));
    TOVA_TRY(c.byte_size, st.get_opt_i64(2));
    TOVA_TRY(c.sha256, st.get_opt_text(3));
    out.push_back(std::move(c));
  }
  return out;
}

// The candidate's absolute path when its file is still the one the row describes. A file that
// is gone, resized or rewritten is simply not a duplicate; it is no error of the save.
std::optional<fs::path> verify_candidate(const std::optional<fs::path>& data_dir, const Candidate& c) {
  if (!data_dir || !c.byte_size || !c.sha256) return std::nullopt;
  // The stored path is checked against the data directory before anything on disk is touched; a
  // refused path just drops the candidate.
  auto path = check_safe_managed_path(*data_dir, c.managed_path);
  if (!path) return std::nullopt;
  auto meta = assets_fs::stat_path(*path);
  // The cheap test comes first: a missing, non-regular or resized file is dropped without reading
  // and hashing its content.
  if (!meta || !S_ISREG(meta->st_mode) || static_cast<std::int64_t>(meta->st_size) != *c.byte_size)
    return std::nullopt;
  auto read = read_asset_file_checked(*path);
  // Compares with the row's own hash, not the one being looked up: a pixel match usually has
  // different bytes. The size is tested again because the file may have changed since the stat.
  if (!read || read->byte_size != *c.byte_size || !assets_fs::equal_ignore_ascii_case(read->sha256, *c.sha256))
    return std::nullopt;
  return std::move(path).value();
}

StorageResult<std::optional<ImageDuplicate>> first_verified(Storage& storage, const std::string& content_sha256,
                                                            const std::optional<std::string>& pixel_hash,
                                                            bool ocr_only) {
  TOVA_TRY(auto candidates, load_candidates(storage, content_sha256, pixel_hash, ocr_only));
  std::optional<fs::path> data_dir;
  // Without a data directory no candidate can pass, so the lookup ends as a miss, while database
  // errors are still returned as errors.
  if (auto dir = require_data_dir(storage)) data_dir = std::move(dir).value();
  for (const auto& c : candidates) {
    if (auto path = verify_candidate(data_dir, c))
      return std::optional<ImageDuplicate>(ImageDuplicate{c.asset_file_pk, std::move(*path)});
  }
  return std::optional<ImageDuplicate>();
}

// The pixel hash only in "pixels" mode; an unreadable settings record means none.
std::optional<std::string> pixel_hash_for_mode(std::span<const std::uint8_t> bytes) {
  auto settings = current_settings();
  if (!settings || settings->image_dedup_mode != "pixels") return std::nullopt;
  return image::pixel_hash(bytes);
}

}  // namespace

Result<DuplicateLookup, StorageError> find_record_by_pixel_hash(Storage& storage, std::span<const std::uint8_t> bytes,
                                                                bool ocr_only) {
  const std::string content_sha256 =
      sha256_hex_of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

  TOVA_TRY(auto by_content, first_verified(storage, content_sha256, std::nullopt, ocr_only));
  if (by_content) return DuplicateLookup(std::move(*by_content));

  // Hashing pixels waits until the content lookup has missed, so an exact copy never costs that
  // work.
  ImageDuplicateKeys keys{content_sha256, pixel_hash_for_mode(bytes)};
  if (keys.pixel_hash) {
    // This query also returns the content matches that failed above, and they are checked once
    // more ahead of the pixel matches.
    TOVA_TRY(auto by_pixels, first_verified(storage, content_sha256, keys.pixel_hash, ocr_only));
    if (by_pixels) return DuplicateLookup(std::move(*by_pixels));
  }
  return DuplicateLookup(std::move(keys));
}

Result<Unit, StorageError> store_asset_pixel_hash(const ImageDuplicateKeys& keys, const db::Connection& conn) {
  if (!keys.pixel_hash) return Unit{};
  // The asset row must already exist: with no matching row the update changes nothing and the
  // function still succeeds. The JSON path has to stay the same as the one load_candidates
  // extracts, or stored hashes would never match.
  TOVA_TRY(auto changed, conn.execute("UPDATE assets SET unknown_json = json_set(unknown_json, "
                                      "'$.collectionPixelHashV1', ?2) WHERE content_sha256 = ?1",
                                      {db::SqlValue(keys.content_sha256), db::SqlValue(*keys.pixel_hash)}));
  (void)changed;
  return Unit{};
}

}  // namespace tova
