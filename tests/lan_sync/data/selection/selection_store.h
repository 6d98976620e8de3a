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

#include "storage/store.h"
#include "support/scratch.h"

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

class SelectionStore {
 public:
  SelectionStore() {
    auto opened = open_storage(dir_.path() / "data");
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    state_ = std::make_shared<StorageState>(std::move(opened).value());
    batch(kSessionTables);
  }

  std::shared_ptr<StorageState> state() const { return state_; }
  std::filesystem::path data_dir() const { return std::filesystem::canonical(dir_.path() / "data"); }

  void batch(const std::string& sql) const {
    auto guard = read_storage_state(*state_);
    ASSERT_TRUE(guard);
    auto conn = lock_writer_connection(**guard);
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute_batch(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }
  void execute(const std::string& sql, const std::vector<db::SqlValue>& params = {}) const {
    auto guard = read_storage_state(*state_);
    ASSERT_TRUE(guard);
    auto conn = lock_writer_connection(**guard);
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute(sql, params);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }
  std::int64_t count(const std::string& sql, const std::vector<db::SqlValue>& params = {}) const {
    auto guard = read_storage_state(*state_);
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
    auto guard = read_storage_state(*state_);
    EXPECT_TRUE(guard);
    Storage& storage = **guard;
    return run_write_transaction(storage, [&](db::Connection& conn) { return work(conn, storage); });
  }

  // A file under the data folder with `bytes` as content; the asset file row naming it (managed
  // path, its size, `sha256` as stored). The key.
  std::int64_t insert_asset_file(const std::string& managed_path, const std::string& bytes,
                                 std::optional<std::string> sha256 = std::nullopt) {
    const auto path = dir_.path() / "data" / managed_path;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    const std::int64_t key = ++next_asset_;
    execute("INSERT INTO assets (asset_pk, kind, created_at_ms) VALUES (?1, 'file', 1)", {key});
    execute("INSERT INTO asset_files (asset_file_pk, asset_pk, managed_path, byte_size, sha256) VALUES (?1, ?1, ?2, ?3, ?4)",
            {key, managed_path, static_cast<std::int64_t>(bytes.size()), optional_value(sha256)});
    return key;
  }

  void insert_image_record(const std::string& id, std::optional<std::int64_t> image_file,
                           const std::string& unknown_json = "{}", std::int64_t timestamp_ms = 1000) {
    execute("INSERT INTO ocr_records (id, timestamp_ms, result, image_asset_file_pk, sort_key, unknown_json, "
            "created_at_ms, updated_at_ms) VALUES (?1, ?2, 'text of ' || ?1, ?3, ?2, ?4, ?2, ?2)",
            {id, timestamp_ms, optional_value(image_file), unknown_json});
  }
  void insert_paste_text(const std::string& id, const std::string& text, const std::string& unknown_json = "{}",
                         std::int64_t modified_at_ms = 2000) {
    const std::int64_t file = insert_asset_file("assets/paste/" + id + ".txt", text);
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
    const auto original = dir_.path() / "originals" / (id + ".txt");
    std::filesystem::create_directories(original.parent_path());
    std::ofstream(original, std::ios::binary) << "contents of " << id;
    execute("INSERT INTO path_references (id, original_path, filename, byte_size, created_at_ms, unknown_json) "
            "VALUES (?1, ?2, ?1 || '.txt', 1, ?3, ?4)",
            {id, original.string(), created_at_ms, unknown_json});
  }

  // A row of a change table (records, pastes, paths) and, for a new record, its session row.
  void touch(const std::string& kind, const std::string& id, bool created) {
    const std::string table = kind == "ocr" ? "tovaline_lan_records" : kind == "paste" ? "tovaline_lan_pastes"
                                                                                          : "tovaline_lan_paths";
    execute("INSERT INTO temp." + table + " VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET created = MAX(created, excluded.created)",
            {id, std::int64_t{created}});
    if (created)
      execute("INSERT OR IGNORE INTO temp.tovaline_lan_session_records (kind, id) VALUES (?1, ?2)", {kind, id});
  }
  void mark(const std::string& kind, const std::string& id, const std::string& marker) {
    execute("INSERT OR IGNORE INTO temp.tovaline_lan_mark_intents (kind, id, marker) VALUES (?1, ?2, ?3)",
            {kind, id, marker});
  }

 private:
  template <typename T>
  static db::SqlValue optional_value(const std::optional<T>& v) {
    if (!v) return nullptr;
    return *v;
  }

  tova::testing::ScratchDir dir_;
  std::shared_ptr<StorageState> state_;
  std::int64_t next_asset_ = 0;
};

}  // namespace tova::lan_sync::selection_store
