// PDF projects seeded by SQL for the project tests: a source copy is any bytes written into the
// data folder and registered as a managed asset file (no PDF layer needed), projects, their file
// rows, pages and versions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "records/record_pages/seed.h"
#include "storage/assets_fs.h"
#include "support/scratch.h"
#include "core/crypto.h"

namespace tova::testing::pdf_seed {

inline std::string sha_of(const std::string& content) { return tova::sha256_hex_of(content); }

// A managed file row and, unless `write` is off, its file below the data folder.
struct ManagedFile {
  std::string relative = "assets/pdf_source/2026/01/a.pdf";
  std::string content = "%PDF-1.7 source bytes";
  std::optional<std::string> sha256;  // the content's digest when absent
  bool no_sha = false;
  bool present = true;
  bool write = true;
};

inline std::int64_t add_managed(SeedStore& store, const ManagedFile& file = {}) {
  if (file.write) {
    const auto full = store.data_dir() / file.relative;
    std::filesystem::create_directories(full.parent_path());
    write_file(full, file.content);
  }
  const std::int64_t asset = store.exec("INSERT INTO assets(kind, created_at_ms) VALUES ('pdf_source', 1)");
  const db::SqlValue sha = file.no_sha ? db::SqlValue(nullptr) : db::SqlValue(file.sha256.value_or(sha_of(file.content)));
  return store.exec(
      "INSERT INTO asset_files(asset_pk, managed_path, role, byte_size, sha256, is_present) VALUES (?1, ?2, 'source', "
      "?3, ?4, ?5)",
      {db::SqlValue(asset), db::SqlValue(file.relative), db::SqlValue(static_cast<std::int64_t>(file.content.size())),
       sha, db::SqlValue(std::int64_t{file.present ? 1 : 0})});
}

struct Project {
  std::string id = "pdf_1-0";
  std::string source_path = "/docs/a.pdf";
  std::optional<std::int64_t> source;  // the source copy's asset file, also linked as role "source"
  std::int64_t page_count = 3;
  std::int64_t created_at_ms = 5;
  std::optional<std::string> title;
};

inline std::int64_t add_project(SeedStore& store, const Project& p) {
  const std::int64_t pk = store.exec(
      "INSERT INTO pdf_projects (id, source_path, source_asset_file_pk, page_count, created_at_ms, title) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6)",
      {db::SqlValue(p.id), db::SqlValue(p.source_path), p.source ? db::SqlValue(*p.source) : db::SqlValue(nullptr),
       db::SqlValue(p.page_count), db::SqlValue(p.created_at_ms), p.title ? db::SqlValue(*p.title) : db::SqlValue(nullptr)});
  if (p.source)
    store.exec("INSERT INTO pdf_project_files (project_pk, asset_file_pk, role) VALUES (?1, ?2, 'source')",
               {db::SqlValue(pk), db::SqlValue(*p.source)});
  return pk;
}

// A cache file row of the project (a rendered page at some resolution).
inline void add_project_file(SeedStore& store, std::int64_t project_pk, std::int64_t asset_file_pk,
                             std::int64_t page_index, const std::string& variant = "dpi_bits=43960000") {
  store.exec(
      "INSERT INTO pdf_project_files (project_pk, asset_file_pk, role, page_index, variant_key) VALUES (?1, ?2, "
      "'rendered_page', ?3, ?4)",
      {db::SqlValue(project_pk), db::SqlValue(asset_file_pk), db::SqlValue(page_index), db::SqlValue(variant)});
}

// A page row; `text` absent leaves current_text NULL (a row made by the verified mark alone).
inline std::int64_t add_page(SeedStore& store, std::int64_t project_pk, std::int64_t index, const std::string& status,
                             const std::optional<std::string>& text, bool verified = false) {
  return store.exec(
      "INSERT INTO pdf_pages (project_pk, page_index, status, current_text, char_count, updated_at_ms, verified) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 9, ?6)",
      {db::SqlValue(project_pk), db::SqlValue(index), db::SqlValue(status), text ? db::SqlValue(*text) : db::SqlValue(nullptr),
       db::SqlValue(static_cast<std::int64_t>(text ? text->size() : 0)), db::SqlValue(std::int64_t{verified ? 1 : 0})});
}

inline void add_version(SeedStore& store, std::int64_t page_pk, const std::string& id, std::int64_t ordinal) {
  store.exec(
      "INSERT INTO pdf_page_versions (id, page_pk, ordinal, text, source, timestamp_ms) VALUES (?1, ?2, ?3, 'v', "
      "'ocr', 1)",
      {db::SqlValue(id), db::SqlValue(page_pk), db::SqlValue(ordinal)});
}

inline std::int64_t count(SeedStore& store, const std::string& sql, std::int64_t key) {
  return store.query_i64(sql, {db::SqlValue(key)});
}

}  // namespace tova::testing::pdf_seed
