/*
 * Inserts rows straight into a store's tables with SQL and reads them back through the cleanup
 * code. The insert functions, except add_annotation, hand on exec's result, which serves as the
 * new row's key: add_asset_with_file feeds add_asset's result into add_file. On the reading side
 * token_of builds on entry_of and entry_of on inventory, so each call loads the inventory afresh
 * and sees rows added since the last one. A failure there is recorded and a default value
 * returned, so the calling test goes on.
 */
#include "cleanup/missing_seed.h"

#include <gtest/gtest.h>

#include "storage/store.h"

namespace tova::testing::missing {

using db::SqlValue;

namespace {
// An absent value becomes SQL NULL, not an empty string or 0, so a row without a size stays
// distinct from a row of size 0.
SqlValue opt(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(nullptr); }
SqlValue opt(const std::optional<std::int64_t>& v) { return v ? SqlValue(*v) : SqlValue(nullptr); }
}  // namespace

std::int64_t add_asset(SeedStore& store, std::int64_t created_at_ms) {
  return store.exec("INSERT INTO assets(kind, created_at_ms) VALUES ('image', ?1)", {SqlValue(created_at_ms)});
}

std::int64_t add_file(SeedStore& store, std::int64_t asset_pk, const FileRow& row) {
  // The reason follows the time: a row gets both retention columns or neither.
  const std::optional<std::string> reason =
      row.retained_at_ms ? std::optional<std::string>("test") : std::nullopt;
  return store.exec(
      "INSERT INTO asset_files(asset_pk, managed_path, external_path, byte_size, sha256, modified_at_ms, "
      "is_present, retained_at_ms, retained_reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {SqlValue(asset_pk), opt(row.managed), opt(row.external), opt(row.size), opt(row.sha256),
       opt(row.modified_at_ms), SqlValue(std::int64_t{row.present ? 1 : 0}), opt(row.retained_at_ms), opt(reason)});
}

std::int64_t add_asset_with_file(SeedStore& store, std::int64_t created_at_ms, const FileRow& row) {
  return add_file(store, add_asset(store, created_at_ms), row);
}

std::int64_t add_queue(SeedStore& store, std::int64_t asset_file_pk, const QueueRow& row) {
  return store.exec(
      "INSERT INTO asset_gc_queue(asset_file_pk, managed_path, expected_sha256, expected_byte_size, "
      "quarantine_path, state, eligible_at_ms, created_at_ms, updated_at_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, 1)",
      {SqlValue(asset_file_pk), SqlValue(row.managed), SqlValue(row.sha256), SqlValue(row.size), opt(row.quarantine),
       SqlValue(row.state), SqlValue(row.eligible_at_ms)});
}

std::int64_t add_ocr(SeedStore& store, const std::string& id, std::optional<std::int64_t> image_pk,
                     std::optional<std::int64_t> deleted_at_ms) {
  // The new sort_key is one above the highest in the table. MAX gives NULL on an empty table and
  // COALESCE turns that into 0, so the first record gets 1 and the second 2.
  return store.exec(
      "INSERT INTO ocr_records(id, timestamp_ms, image_asset_file_pk, sort_key, deleted_at_ms, created_at_ms, "
      "updated_at_ms) VALUES (?1, 1, ?2, (SELECT COALESCE(MAX(sort_key), 0) + 1 FROM ocr_records), ?3, 1, 1)",
      {SqlValue(id), opt(image_pk), opt(deleted_at_ms)});
}

std::int64_t add_path_ref(SeedStore& store, const std::string& id, const std::string& original_path,
                          std::optional<std::int64_t> backup_pk) {
  return store.exec(
      "INSERT INTO path_references(id, original_path, backup_asset_file_pk, filename, byte_size, created_at_ms) "
      "VALUES (?1, ?2, ?3, 'f', 1, 1)",
      {SqlValue(id), SqlValue(original_path), opt(backup_pk)});
}

void add_annotation(SeedStore& store, std::int64_t source_pk, std::int64_t rendered_pk) {
  store.exec(
      "INSERT INTO annotation_documents(source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
      "source_height, output_width, output_height, updated_at_ms) VALUES (?1, ?2, '{}', 1, 1, 1, 1, 1)",
      {SqlValue(source_pk), SqlValue(rendered_pk)});
}

CleanupInventory inventory(SeedStore& store, std::int64_t now_ms) {
  auto inv = run_read_transaction(store.storage(), [&](db::Connection& conn) {
    return load_cleanup_inventory(conn, store.data_dir(), now_ms);
  });
  EXPECT_TRUE(inv) << (inv ? "" : inv.error().debug());
  return inv ? std::move(inv).value() : CleanupInventory{};
}

CleanupEntry entry_of(SeedStore& store, std::int64_t asset_file_pk, std::int64_t now_ms) {
  // The loop reaches into a temporary: binding its reference to the member entries keeps the whole
  // inventory alive until the loop ends. The match is returned by copy, so it outlives that.
  for (auto& e : inventory(store, now_ms).entries)
    if (e.asset_file_pk == asset_file_pk) return e;
  ADD_FAILURE() << "no entry " << asset_file_pk;
  return CleanupEntry{};
}

std::string token_of(SeedStore& store, std::int64_t asset_file_pk, std::int64_t now_ms) {
  auto check = check_missing_entry(store.data_dir(), entry_of(store, asset_file_pk, now_ms));
  EXPECT_TRUE(check) << (check ? "" : check.error().display());
  return check ? check->token : std::string();
}

}  // namespace tova::testing::missing
