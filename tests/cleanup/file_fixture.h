// The file cleanup tests' store: managed files written into the scratch data folder and their
// asset rows, queue rows and annotation documents seeded by SQL, at a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cleanup/scan.h"
#include "core/clock.h"
#include "records/command_fixture.h"
#include "records/record_pages/seed.h"
#include "storage/assets_fs.h"
#include "support/scratch.h"
#include "core/crypto.h"

namespace tova::testing::cleanup_files {

inline std::string sha_of(const std::string& content) { return tova::sha256_hex_of(content); }

// How a seeded asset file row departs from the plain released file.
struct FileRow {
  bool retained = true;                   // released by its retention mark
  std::optional<std::string> sha256;      // the content's digest when absent
  std::optional<std::int64_t> byte_size;  // the content's length when absent
  bool no_sha = false;
  bool no_size = false;
  std::optional<std::int64_t> modified_at_ms;
};

class CleanupFileTest : public RecordCommandTest<> {
 protected:
  void SetUp() override { fix_clock(kNow); }

  std::filesystem::path full(const std::string& relative) const { return store.data_dir() / relative; }

  void write(const std::string& relative, const std::string& content) {
    std::filesystem::create_directories(full(relative).parent_path());
    write_file(full(relative), content);
  }

  // A row of asset_files (with its asset) naming `relative`; the file is not touched.
  std::int64_t add_row(const std::string& relative, const std::string& content, const FileRow& row = {}) {
    const std::int64_t asset = store.exec("INSERT INTO assets(kind, created_at_ms) VALUES ('file', 1)");
    db::SqlValue sha = row.no_sha ? db::SqlValue(nullptr) : db::SqlValue(row.sha256.value_or(sha_of(content)));
    db::SqlValue size = row.no_size ? db::SqlValue(nullptr)
                                    : db::SqlValue(row.byte_size.value_or(static_cast<std::int64_t>(content.size())));
    db::SqlValue modified = row.modified_at_ms ? db::SqlValue(*row.modified_at_ms) : db::SqlValue(nullptr);
    return store.exec(
        "INSERT INTO asset_files(asset_pk, managed_path, byte_size, sha256, modified_at_ms, retained_at_ms, "
        "retained_reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {db::SqlValue(asset), db::SqlValue(relative), size, sha, modified,
         row.retained ? db::SqlValue(std::int64_t{5}) : db::SqlValue(nullptr),
         row.retained ? db::SqlValue("test") : db::SqlValue(nullptr)});
  }

  // The file on disk and its released row.
  std::int64_t add_file(const std::string& relative, const std::string& content, const FileRow& row = {}) {
    write(relative, content);
    return add_row(relative, content, row);
  }

  // A queue row of the file, due at `eligible_at_ms`.
  std::int64_t queue(std::int64_t asset_file_pk, const std::string& managed, const std::string& content,
                     std::optional<std::string> quarantine = std::nullopt, std::int64_t eligible_at_ms = 10,
                     const std::string& state = "pending") {
    return store.exec(
        "INSERT INTO asset_gc_queue(asset_file_pk, managed_path, expected_sha256, expected_byte_size, "
        "quarantine_path, state, eligible_at_ms, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, "
        "1)",
        {db::SqlValue(asset_file_pk), db::SqlValue(managed), db::SqlValue(sha_of(content)),
         db::SqlValue(static_cast<std::int64_t>(content.size())),
         quarantine ? db::SqlValue(*quarantine) : db::SqlValue(nullptr), db::SqlValue(state),
         db::SqlValue(eligible_at_ms)});
  }

  void annotate(std::int64_t source, std::int64_t rendered) {
    store.exec(
        "INSERT INTO annotation_documents(source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
        "source_height, output_width, output_height, updated_at_ms) VALUES (?1, ?2, '{}', 1, 1, 1, 1, 1)",
        {db::SqlValue(source), db::SqlValue(rendered)});
  }

  CleanupScan scan() {
    auto s = scan_cleanup_files(store.storage());
    EXPECT_TRUE(s) << (s ? "" : s.error().display());
    return s ? std::move(s).value() : CleanupScan{};
  }

  static std::vector<std::int64_t> ids(const CleanupScan& s) {
    std::vector<std::int64_t> out;
    for (const auto& item : s.items) out.push_back(item.id);
    return out;
  }
  static const CleanupFileItem* item(const CleanupScan& s, std::int64_t id) {
    for (const auto& i : s.items)
      if (i.id == id) return &i;
    return nullptr;
  }
  static const SkippedCleanupEntry* skipped(const CleanupScan& s, std::int64_t id) {
    for (const auto& i : s.skipped)
      if (i.id == id) return &i;
    return nullptr;
  }

  std::int64_t count(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    return store.query_i64(sql, params);
  }

  SeedStore store;
};

}  // namespace tova::testing::cleanup_files
