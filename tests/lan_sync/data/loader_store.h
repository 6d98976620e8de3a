// A record store in a scratch folder with image records, paste items, asset files, annotations,
// tags, pins, notes and legacy groups inserted by plain SQL, for the tests of what LAN sync reads
// of records and builds from them. The session's group-key table is created as the tracking
// creates it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "lan_sync/data/path_ref_seed.h"
#include "lan_sync/local/record_organization.h"
#include "lan_sync/data/transfer_sources.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::lan_sync::loader_store {

using Bytes = std::vector<std::uint8_t>;

inline std::string sha256_hex(const Bytes& bytes) {
  return sha256_hex_of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

struct AssetRow {
  std::optional<std::string> managed_path;
  std::optional<std::string> external_path;
  std::optional<std::string> sha256;
  std::optional<std::int64_t> byte_size;
  bool present = true;
};

struct OcrRow {
  std::string id;
  std::optional<std::int64_t> image_asset;
  std::int64_t timestamp_ms = 1'000;
  std::string result = "text";
  std::string unknown_json = "{}";
  std::optional<std::int64_t> deleted_at_ms;
};

// The path-reference store with the rows the other kinds need; execute() runs on the writer
// connection, where the TEMP tables live.
class LoaderStore : public path_ref_seed::PathRefStore {
 public:
  LoaderStore() {
    execute("CREATE TEMP TABLE IF NOT EXISTS tovaline_lan_group_keys(kind TEXT NOT NULL, local_id TEXT NOT NULL, "
            "wire_key TEXT NOT NULL,\n  PRIMARY KEY(kind, local_id), UNIQUE(kind, wire_key)) WITHOUT ROWID;");
  }

  // Writes `bytes` at `relative` under the data folder; the relative path back.
  std::string write_data_file(const std::string& relative, const Bytes& bytes) const {
    const auto path = data_dir() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return relative;
  }

  // `work(writer connection, store)` with the store read-locked and the writer held.
  template <typename F>
  auto on_writer(F&& work) const {
    auto guard = read_storage_state(*state());
    EXPECT_TRUE(guard);
    auto conn = lock_writer_connection(**guard);
    EXPECT_TRUE(conn);
    return work(**conn, **guard);
  }

  std::int64_t query_i64(const std::string& sql, const std::vector<db::SqlValue>& params = {}) const {
    auto value = on_writer([&](db::Connection& conn, Storage&) { return conn.query_i64(sql, params); });
    EXPECT_TRUE(value) << sql;
    return value ? *value : -1;
  }

  std::int64_t insert_asset(const AssetRow& row) {
    const std::int64_t key = ++next_asset_;
    execute("INSERT INTO assets (asset_pk, kind, created_at_ms) VALUES (?1, 'image', 1)", {key});
    execute("INSERT INTO asset_files (asset_file_pk, asset_pk, managed_path, external_path, sha256, byte_size, "
            "is_present) VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6)",
            {key, opt(row.managed_path), opt(row.external_path), opt(row.sha256), opt(row.byte_size),
             std::int64_t{row.present ? 1 : 0}});
    return key;
  }

  // An image file under assets/ with its asset row (digest and size stored); the asset key.
  std::int64_t insert_image_file(const std::string& name, const Bytes& bytes, bool store_digest = true) {
    write_data_file("assets/" + name, bytes);
    return insert_asset({.managed_path = "assets/" + name,
                         .sha256 = store_digest ? std::optional(sha256_hex(bytes)) : std::nullopt,
                         .byte_size = static_cast<std::int64_t>(bytes.size())});
  }

  std::int64_t insert_ocr(const OcrRow& row) {
    execute("INSERT INTO ocr_records (id, timestamp_ms, result, image_asset_file_pk, sort_key, unknown_json, "
            "deleted_at_ms, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, 1)",
            {row.id, row.timestamp_ms, row.result, opt(row.image_asset), ++next_sort_, row.unknown_json,
             opt(row.deleted_at_ms)});
    return query_i64("SELECT record_pk FROM ocr_records WHERE id = ?1", {row.id});
  }

  void insert_version(std::int64_t record_pk, const std::string& id, std::int64_t ordinal, const std::string& result) {
    execute("INSERT INTO ocr_versions (id, record_pk, ordinal, result, timestamp_ms) VALUES (?1, ?2, ?3, ?4, 7)",
            {id, record_pk, ordinal, result});
  }

  void insert_annotation(std::int64_t source_asset, std::int64_t rendered_asset, const std::string& document,
                         std::int64_t updated_at_ms = 50, std::int64_t size = 4) {
    execute("INSERT INTO annotation_documents (source_asset_file_pk, rendered_asset_file_pk, document_json, "
            "source_width, source_height, output_width, output_height, updated_at_ms) "
            "VALUES (?1, ?2, ?3, ?4, ?4, ?4, ?4, ?5)",
            {source_asset, rendered_asset, document, size, updated_at_ms});
  }

  std::int64_t insert_paste(const std::string& id, const std::string& kind, std::optional<std::string> text,
                            std::int64_t asset, const std::string& unknown_json = "{}") {
    execute("INSERT INTO paste_items (id, kind, text_content, asset_file_pk, filename, modified_at_ms, unknown_json) "
            "VALUES (?1, ?2, ?3, ?4, 'clip', 77, ?5)",
            {id, kind, opt(text), asset, unknown_json});
    return query_i64("SELECT item_pk FROM paste_items WHERE id = ?1", {id});
  }

  // A tag row; its tag_pk.
  std::int64_t insert_tag(const std::string& id, const std::string& name, const std::string& name_key) {
    execute("INSERT INTO tags (id, name, name_key) VALUES (?1, ?2, ?3)", {id, name, name_key});
    return query_i64("SELECT tag_pk FROM tags WHERE id = ?1", {id});
  }

 private:
  template <typename T>
  static db::SqlValue opt(const std::optional<T>& v) {
    if (!v) return nullptr;
    return *v;
  }

  // Far above the keys the path-reference rows take.
  std::int64_t next_asset_ = 1'000;
  std::int64_t next_sort_ = 0;
};

// A test of the loaders with a store.
class LoaderStoreTest : public ::testing::Test {
 protected:

  template <typename F>
  auto on_writer(F&& work) {
    return store_.on_writer(std::forward<F>(work));
  }

  LoaderStore store_;
};

}  // namespace tova::lan_sync::loader_store
