// A scratch record store: a fresh database in its own folder with plain-SQL seeding of the three
// record kinds and of tags, written outside the record services (and so outside their rules), for
// tests that need rows in exact states.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::testing {

class ScratchRecordStore {
 public:
  // The store lives as long as its test and never meets a power loss: its commits need not wait
  // for the disk.
  ScratchRecordStore() {
    StorageOpenOptions options;
    options.synchronous_full = false;
    auto opened = open_storage(dir_.path(), options);
    if (!opened) throw std::runtime_error("open_storage failed: " + opened.error().debug());
    storage_ = std::move(opened).value();
  }
  Storage& storage() { return *storage_; }

  // The statement's last inserted row id.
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
                       std::optional<std::int64_t> image = std::nullopt, const std::string& unknown_json = "{}",
                       std::optional<std::string> status = std::nullopt) {
    return exec(
        "INSERT INTO ocr_records(id, timestamp_ms, result, image_asset_file_pk, sort_key, unknown_json, "
        "ocr_status, created_at_ms, updated_at_ms) VALUES (?1, 1000, ?2, ?3, ?4, ?5, ?6, 1000, 1000)",
        {id, result, image ? db::SqlValue(*image) : db::SqlValue(nullptr), static_cast<std::int64_t>(++sort_),
         unknown_json, status ? db::SqlValue(*status) : db::SqlValue(nullptr)});
  }
  // A text (or, with `image`, an image) paste item on `file`; its file name is id + ".txt".
  std::int64_t add_paste_item(const std::string& id, const std::string& text, bool image, std::int64_t file,
                              const std::string& unknown_json) {
    return exec(
        "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, byte_size, line_count, "
        "modified_at_ms, unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, 1000, ?7)",
        {id, image ? "image" : "text", image ? db::SqlValue(nullptr) : db::SqlValue(text), file, id + ".txt",
         static_cast<std::int64_t>(text.size()), unknown_json});
  }
  std::int64_t add_path_ref(const std::string& id, const std::string& unknown_json = "{}") {
    return exec(
        "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, unknown_json) "
        "VALUES (?1, ?2, ?1, 1, 1000, ?3)",
        {id, "/files/" + id, unknown_json});
  }
  // Links "system:private" (made on first use) by plain SQL, outside the tag editing.
  void link_private(std::string_view table, std::string_view key, std::int64_t pk) {
    if (query_i64("SELECT count(*) FROM tags WHERE id='system:private'") == 0)
      exec("INSERT INTO tags(id, name, name_key) VALUES ('system:private', 'private', 'private')");
    const std::int64_t tag = query_i64("SELECT tag_pk FROM tags WHERE id='system:private'");
    exec("INSERT INTO " + std::string(table) + "(" + std::string(key) + ", tag_pk) VALUES (?1, ?2)", {pk, tag});
  }

  template <typename F>
  auto write(F&& work) {
    return run_write_transaction(*storage_, std::forward<F>(work));
  }
  template <typename F>
  auto read(F&& work) {
    return run_read_transaction(*storage_, std::forward<F>(work));
  }

 private:
  ScratchDir dir_;
  std::unique_ptr<Storage> storage_;
  int assets_ = 0;
  int sort_ = 0;
};

}  // namespace tova::testing
