// A record store in a scratch folder for the outgoing selection's tests: the session's TEMP
// tables made on the writer connection with their session statements, records and marks inserted
// by plain SQL, and work run inside one write transaction as the exchange runs it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/data/path_ref_seed.h"
#include "storage/store.h"

namespace tova::lan_sync::selection_store {

// The session batch's tables; the tests fill the change tables themselves.
inline constexpr const char* kSessionTables = R"SQL(
CREATE TEMP TABLE tovaline_lan_session_records (kind TEXT NOT NULL, id TEXT NOT NULL, PRIMARY KEY(kind,id)) WITHOUT ROWID;
CREATE TEMP TABLE tovaline_lan_mark_intents (kind TEXT NOT NULL, id TEXT NOT NULL, marker TEXT NOT NULL, PRIMARY KEY(kind,id,marker)) WITHOUT ROWID;
CREATE TEMP TABLE tovaline_lan_paths (id TEXT PRIMARY KEY, created INTEGER NOT NULL) WITHOUT ROWID;
CREATE TEMP TABLE tovaline_lan_pastes (id TEXT PRIMARY KEY, created INTEGER NOT NULL) WITHOUT ROWID;
CREATE TEMP TABLE tovaline_lan_records (id TEXT PRIMARY KEY, created INTEGER NOT NULL) WITHOUT ROWID;
CREATE TEMP TABLE tovaline_lan_annotations (source_pk INTEGER PRIMARY KEY) WITHOUT ROWID;
CREATE TEMP TABLE IF NOT EXISTS tovaline_lan_group_keys (kind TEXT NOT NULL, local_id TEXT NOT NULL, wire_key TEXT NOT NULL,
  PRIMARY KEY(kind, local_id), UNIQUE(kind, wire_key)) WITHOUT ROWID;
)SQL";

class SelectionStore : public path_ref_seed::PathRefStore {
 public:
  // With `stand_in_tables` false the caller installs the real tracking itself.
  explicit SelectionStore(bool stand_in_tables = true) {
    if (stand_in_tables) batch(kSessionTables);
  }

  void batch(const std::string& sql) const {
    auto guard = read_storage_state(*state());
    ASSERT_TRUE(guard);
    auto conn = lock_writer_connection(**guard);
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute_batch(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }
  std::int64_t count(const std::string& sql, const std::vector<db::SqlValue>& params = {}) const {
    auto guard = read_storage_state(*state());
    EXPECT_TRUE(guard);
    auto conn = lock_writer_connection(**guard);
    EXPECT_TRUE(conn);
    auto value = (*conn)->query_i64(sql, params);
    EXPECT_TRUE(value) << sql << ": " << (value ? "" : value.error().display());
    return value ? *value : -1;
  }

  // `work(conn, storage)` inside BEGIN IMMEDIATE on the writer, committed when it succeeds.
  template <typename F>
  auto in_write_transaction(F&& work) {
    auto guard = read_storage_state(*state());
    EXPECT_TRUE(guard);
    Storage& storage = **guard;
    return run_write_transaction(storage, [&](db::Connection& conn) { return work(conn, storage); });
  }

  // A file under the data folder with `bytes` as content and the asset file row naming it (its
  // managed path, its size, `sha256` as stored). The row's key.
  std::int64_t insert_file_asset(const std::string& managed_path, const std::string& bytes,
                                 std::optional<std::string> sha256 = std::nullopt) {
    const auto path = data_dir() / managed_path;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    const std::int64_t key = 1000 + ++next_file_;
    execute("INSERT INTO assets (asset_pk, kind, created_at_ms) VALUES (?1, 'file', 1)", {key});
    execute("INSERT INTO asset_files (asset_file_pk, asset_pk, managed_path, byte_size, sha256) VALUES (?1, ?1, ?2, ?3, ?4)",
            {key, managed_path, static_cast<std::int64_t>(bytes.size()),
             sha256 ? db::SqlValue(*sha256) : db::SqlValue(nullptr)});
    return key;
  }

  void insert_image_record(const std::string& id, std::optional<std::int64_t> image_file,
                           const std::string& unknown_json = "{}", std::int64_t timestamp_ms = 1000) {
    execute("INSERT INTO ocr_records (id, timestamp_ms, result, image_asset_file_pk, sort_key, unknown_json, "
            "created_at_ms, updated_at_ms) VALUES (?1, ?2, 'text of ' || ?1, ?3, ?2, ?4, ?2, ?2)",
            {id, timestamp_ms, image_file ? db::SqlValue(*image_file) : db::SqlValue(nullptr), unknown_json});
  }
  void insert_paste_text(const std::string& id, const std::string& text, const std::string& unknown_json = "{}",
                         std::int64_t modified_at_ms = 2000) {
    const std::int64_t file = insert_file_asset("assets/paste/" + id + ".txt", text);
    execute("INSERT INTO paste_items (id, kind, text_content, asset_file_pk, filename, modified_at_ms, unknown_json) "
            "VALUES (?1, 'text', ?2, ?3, ?1 || '.txt', ?4, ?5)",
            {id, text, file, modified_at_ms, unknown_json});
  }
  void insert_paste_image(const std::string& id, std::int64_t file, const std::string& unknown_json = "{}") {
    execute("INSERT INTO paste_items (id, kind, asset_file_pk, filename, modified_at_ms, unknown_json) "
            "VALUES (?1, 'image', ?2, ?1 || '.png', 2000, ?3)",
            {id, file, unknown_json});
  }
  // Its original is a file of the scratch folder, written here.
  void insert_path_reference(const std::string& id, const std::string& unknown_json = "{}",
                             std::int64_t created_at_ms = 3000) {
    const auto original = write_file("originals/" + id + ".txt", 4);
    insert({.id = id, .original_path = original.string(), .filename = id + ".txt", .unknown_json = unknown_json,
            .created_at_ms = created_at_ms});
  }

  // A row of a change table (records, pastes, paths) and, for a new record, its session row.
  void touch(const std::string& kind, const std::string& id, bool created) {
    const std::string table = kind == "ocr" ? "tovaline_lan_records" : kind == "paste" ? "tovaline_lan_pastes"
                                                                                          : "tovaline_lan_paths";
    execute("INSERT INTO temp." + table +
                " VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET created = MAX(created, excluded.created)",
            {id, std::int64_t{created}});
    if (created)
      execute("INSERT OR IGNORE INTO temp.tovaline_lan_session_records (kind, id) VALUES (?1, ?2)", {kind, id});
  }
  void mark(const std::string& kind, const std::string& id, const std::string& marker) {
    execute("INSERT OR IGNORE INTO temp.tovaline_lan_mark_intents (kind, id, marker) VALUES (?1, ?2, ?3)",
            {kind, id, marker});
  }

 private:
  std::int64_t next_file_ = 0;
};

}  // namespace tova::lan_sync::selection_store
