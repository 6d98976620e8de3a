// A scratch store for the privacy reads: records of the three kinds inserted with plain SQL, the
// private tag linked by hand, privacy states written as the state writer's own JSON or as raw text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "privacy_management/state/state.h"
#include "storage/db.h"
#include "storage/store.h"
#include "support/scoped_env.h"
#include "support/scratch.h"

namespace tova::privacy::reading_testing {

using db::SqlValue;

// {"privacyManagement": <the state as the writer stores it>}.
inline std::string unknown_with_state(const Metadata& state) {
  return std::string("{\"privacyManagement\":") + privacy_state_json_text(state) + "}";
}
// {"privacyManagement": <raw>}, for states the writer would never produce.
inline std::string unknown_with_raw_state(std::string_view raw) {
  return fmt::format("{{\"privacyManagement\":{}}}", raw);
}

inline Metadata settled_state(std::optional<std::int64_t> marked_at_ms, bool automatic = true,
                              std::string reason = "rules") {
  Metadata state;
  state.marked_at_ms = marked_at_ms;
  state.automatic = automatic;
  state.reason = std::move(reason);
  return state;
}

class ReadingStore {
 public:
  ReadingStore() {
    auto opened = open_storage(dir_.path());
    if (!opened) throw std::runtime_error("open_storage failed: " + opened.error().debug());
    storage_ = opened->get();
    state_ = std::make_unique<StorageState>(std::move(opened).value());
  }

  StorageState& state() { return *state_; }
  Storage& storage() { return *storage_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }

  std::int64_t exec(std::string_view sql, const std::vector<SqlValue>& params = {}) {
    auto guard = lock_writer_connection(*storage_);
    if (!guard) {
      ADD_FAILURE() << guard.error().debug();
      return 0;
    }
    auto changes = (**guard).execute(sql, params);
    if (!changes) {
      ADD_FAILURE() << changes.error().debug() << "\n" << sql;
      return 0;
    }
    return (**guard).last_insert_rowid();
  }

  std::int64_t add_asset_file(const std::string& kind = "image") {
    const std::int64_t asset =
        exec("INSERT INTO assets(kind, content_sha256, byte_size, created_at_ms) VALUES (?1, NULL, 1, 1)", {kind});
    return exec("INSERT INTO asset_files(asset_pk, managed_path, byte_size) VALUES (?1, ?2, 1)",
                {asset, fmt::format("assets/seed-{}", ++assets_)});
  }
  void add_annotation(std::int64_t source, std::int64_t rendered) {
    exec(
        "INSERT INTO annotation_documents(source_asset_file_pk, rendered_asset_file_pk, document_json, "
        "source_width, source_height, output_width, output_height, updated_at_ms) VALUES (?1, ?2, '{}', 1, 1, 1, "
        "1, 1)",
        {source, rendered});
  }

  std::int64_t add_ocr(const std::string& id, const std::string& unknown_json = "{}", const std::string& text = "text",
                       std::optional<std::int64_t> image = std::nullopt,
                       std::optional<std::int64_t> deleted_at_ms = std::nullopt) {
    return exec(
        "INSERT INTO ocr_records(id, timestamp_ms, result, image_asset_file_pk, sort_key, deleted_at_ms, "
        "unknown_json, created_at_ms, updated_at_ms) VALUES (?1, 1000, ?2, ?3, 1000, ?4, ?5, 1000, 1000)",
        {id, text, image ? SqlValue(*image) : SqlValue(nullptr),
         deleted_at_ms ? SqlValue(*deleted_at_ms) : SqlValue(nullptr), unknown_json});
  }
  std::int64_t add_paste(const std::string& id, const std::string& unknown_json = "{}", const std::string& text = "text",
                         const std::string& kind = "text", std::optional<std::int64_t> file = std::nullopt) {
    const std::int64_t file_pk = file ? *file : add_asset_file(kind == "image" ? "image" : "text");
    return exec(
        "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, byte_size, line_count, "
        "modified_at_ms, unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, 1000, ?7)",
        {id, kind, kind == "text" ? SqlValue(text) : SqlValue(nullptr), file_pk, id + ".txt",
         static_cast<std::int64_t>(text.size()), unknown_json});
  }
  std::int64_t add_path_ref(const std::string& id, const std::string& unknown_json = "{}",
                            const std::string& path = "") {
    return exec(
        "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, unknown_json) "
        "VALUES (?1, ?2, ?3, 1, 1000, ?4)",
        {id, path.empty() ? "/files/" + id : path, id, unknown_json});
  }

  // kind: "ocr", "paste" or "path_ref".
  void tag(std::string_view kind, std::int64_t pk, const std::string& tag_id = "system:private") {
    std::int64_t tag_pk = 0;
    {
      auto guard = lock_writer_connection(*storage_);
      auto found = (**guard).query_optional<std::int64_t>("SELECT tag_pk FROM tags WHERE id=?1", {tag_id},
                                                          [](const db::Statement& s) { return s.get_i64(0); });
      if (found && *found) tag_pk = **found;
    }
    if (tag_pk == 0) tag_pk = exec("INSERT INTO tags(id, name, name_key) VALUES (?1, ?1, lower(?1))", {tag_id});
    const char* table = kind == "ocr" ? "ocr_record_tags" : kind == "paste" ? "paste_item_tags" : "path_reference_tags";
    const char* key = kind == "ocr" ? "record_pk" : kind == "paste" ? "item_pk" : "path_ref_pk";
    exec(fmt::format("INSERT INTO {}({}, tag_pk) VALUES (?1, ?2)", table, key), {pk, tag_pk});
  }

  void set_unknown(std::string_view table, const std::string& id, const std::string& unknown_json) {
    exec(fmt::format("UPDATE {} SET unknown_json=?1 WHERE id=?2", table), {unknown_json, id});
  }

  // The record's current content fingerprint, as the masked view checks it.
  std::string fingerprint(RecordKind kind, const std::string& id) {
    auto guard = lock_writer_connection(*storage_);
    auto fp = record_privacy_fingerprint(**guard, kind, id);
    EXPECT_TRUE(fp && *fp);
    return fp && *fp ? **fp : std::string();
  }

 private:
  ::tova::testing::ScratchDir dir_;
  Storage* storage_ = nullptr;
  std::unique_ptr<StorageState> state_;
  int assets_ = 0;
};

}  // namespace tova::privacy::reading_testing
