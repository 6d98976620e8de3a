// Rows for the inventory and missing-entry tests, inserted by SQL into a SeedStore: assets with a
// chosen creation time, their files, collector queue rows and the records that reference them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cleanup/inventory.h"
#include "records/record_pages/seed.h"

namespace tova::testing::missing {

// An hour before the tests' clock (kNow), well past every grace period.
constexpr std::int64_t kOld = kNow - 3'600'000;

// A 64-character digest made of one repeated hexadecimal character.
inline std::string digest(char c) { return std::string(64, c); }

struct FileRow {
  std::optional<std::string> managed;
  std::optional<std::string> external;
  std::optional<std::int64_t> size = 4;
  std::optional<std::string> sha256 = digest('a');
  std::optional<std::int64_t> modified_at_ms;
  std::optional<std::int64_t> retained_at_ms;  // the reason is "test" when set
  bool present = true;
};

struct QueueRow {
  std::string managed;
  std::string sha256 = digest('a');
  std::int64_t size = 4;
  std::int64_t eligible_at_ms = 1;
  std::string state = "pending";
  std::optional<std::string> quarantine;
};

std::int64_t add_asset(SeedStore& store, std::int64_t created_at_ms);
std::int64_t add_file(SeedStore& store, std::int64_t asset_pk, const FileRow& row);
// An asset of its own with one file.
std::int64_t add_asset_with_file(SeedStore& store, std::int64_t created_at_ms, const FileRow& row);
std::int64_t add_queue(SeedStore& store, std::int64_t asset_file_pk, const QueueRow& row);
std::int64_t add_ocr(SeedStore& store, const std::string& id, std::optional<std::int64_t> image_pk,
                     std::optional<std::int64_t> deleted_at_ms);
std::int64_t add_path_ref(SeedStore& store, const std::string& id, const std::string& original_path,
                          std::optional<std::int64_t> backup_pk = std::nullopt);
void add_annotation(SeedStore& store, std::int64_t source_pk, std::int64_t rendered_pk);

// The inventory read in a read transaction, at `now_ms`; a failure fails the test.
CleanupInventory inventory(SeedStore& store, std::int64_t now_ms);
// One entry of that inventory (a default entry and a test failure when absent).
CleanupEntry entry_of(SeedStore& store, std::int64_t asset_file_pk, std::int64_t now_ms);
// The entry token a listing would hand out now, or "" with a test failure.
std::string token_of(SeedStore& store, std::int64_t asset_file_pk, std::int64_t now_ms);

}  // namespace tova::testing::missing
