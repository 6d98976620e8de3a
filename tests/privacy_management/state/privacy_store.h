// A scratch store for the record privacy tests: a fresh database with plain-SQL seeding of the
// three record kinds, tags and text versions, and a write transaction with the AI write context.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "storage/db.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::testing {

class PrivacyStore {
 public:
  PrivacyStore() {
    auto opened = open_storage(dir_.path());
    if (!opened) throw std::runtime_error("open_storage failed: " + opened.error().debug());
    storage_ = std::move(opened).value();
  }
  Storage& storage() { return *storage_; }

  std::int64_t exec(std::string_view sql, const std::vector<db::SqlValue>& params = {}) {
    auto guard = lock_writer_connection(*storage_);
    if (!guard) throw std::runtime_error("writer lock: " + guard.error().debug());
    auto changes = (**guard).execute(sql, params);
    if (!changes) {
      ADD_FAILURE() << "seed SQL failed: " << changes.error().debug() << "\n" << sql;
      return 0;
    }
    return (**guard).last_insert_rowid();
  }
  std::int64_t query_i64(std::string_view sql, const std::vector<db::SqlValue>& params = {}) {
    auto guard = lock_writer_connection(*storage_);
    if (!guard) throw std::runtime_error("writer lock: " + guard.error().debug());
    auto v = (**guard).query_i64(sql, params);
    if (!v) throw std::runtime_error("query failed: " + v.error().debug() + "\n" + std::string(sql));
    return *v;
  }
  std::string query_text(std::string_view sql, const std::vector<db::SqlValue>& params = {}) {
    auto guard = lock_writer_connection(*storage_);
    if (!guard) throw std::runtime_error("writer lock: " + guard.error().debug());
    auto v = (**guard).query_text(sql, params);
    if (!v) throw std::runtime_error("query failed: " + v.error().debug() + "\n" + std::string(sql));
    return *v;
  }

  std::int64_t asset_file() {
    const std::int64_t asset = exec("INSERT INTO assets(kind, byte_size, created_at_ms) VALUES ('image', 1, 1)");
    return exec("INSERT INTO asset_files(asset_pk, managed_path, byte_size) VALUES (?1, ?2, 1)",
                {asset, "assets/seed-" + std::to_string(++assets_)});
  }
  std::int64_t add_ocr(const std::string& id, const std::string& result,
                       std::optional<std::int64_t> image = std::nullopt, std::string unknown_json = "{}",
                       std::optional<std::string> status = std::nullopt) {
    return exec(
        "INSERT INTO ocr_records(id, timestamp_ms, result, image_asset_file_pk, sort_key, unknown_json, "
        "ocr_status, created_at_ms, updated_at_ms) VALUES (?1, 1000, ?2, ?3, ?4, ?5, ?6, 1000, 1000)",
        {id, result, image ? db::SqlValue(*image) : db::SqlValue(nullptr), static_cast<std::int64_t>(++sort_),
         unknown_json, status ? db::SqlValue(*status) : db::SqlValue(nullptr)});
  }
  std::int64_t add_paste(const std::string& id, const std::string& text, bool image = false,
                         std::string unknown_json = "{}") {
    const std::int64_t file = asset_file();
    return exec(
        "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, byte_size, line_count, "
        "modified_at_ms, unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, 1000, ?7)",
        {id, image ? "image" : "text", image ? db::SqlValue(nullptr) : db::SqlValue(text), file, id + ".txt",
         static_cast<std::int64_t>(text.size()), unknown_json});
  }
  std::int64_t add_path_ref(const std::string& id, std::string unknown_json = "{}") {
    return exec(
        "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, unknown_json) "
        "VALUES (?1, ?2, ?1, 1, 1000, ?3)",
        {id, "/files/" + id, unknown_json});
  }
  void add_version(std::int64_t item_pk, const std::string& id, std::int64_t ordinal, const std::string& text) {
    exec("INSERT INTO paste_text_versions(id, item_pk, ordinal, saved_at_ms, text_content) VALUES (?1, ?2, ?3, 1, ?4)",
         {id, item_pk, ordinal, text});
  }
  // Links "system:private" (made on first use) by plain SQL, outside the tag editing.
  void link_private(std::string_view table, std::string_view key, std::int64_t pk) {
    if (query_i64("SELECT count(*) FROM tags WHERE id='system:private'") == 0)
      exec("INSERT INTO tags(id, name, name_key) VALUES ('system:private', 'private', 'private')");
    const std::int64_t tag = query_i64("SELECT tag_pk FROM tags WHERE id='system:private'");
    exec("INSERT INTO " + std::string(table) + "(" + std::string(key) + ", tag_pk) VALUES (?1, ?2)", {pk, tag});
  }
  std::string unknown_json(std::string_view table, const std::string& id) {
    return query_text("SELECT unknown_json FROM " + std::string(table) + " WHERE id=?1", {id});
  }
  std::string state_text(std::string_view table, const std::string& id) {
    return query_text("SELECT COALESCE(json_extract(unknown_json,'$.privacyManagement'),'') FROM " +
                          std::string(table) + " WHERE id=?1",
                      {id});
  }

  template <typename F>
  auto write(F&& work) {
    return run_write_transaction(*storage_, std::forward<F>(work));
  }

 private:
  ScratchDir dir_;
  std::unique_ptr<Storage> storage_;
  int assets_ = 0;
  int sort_ = 0;
};

}  // namespace tova::testing
