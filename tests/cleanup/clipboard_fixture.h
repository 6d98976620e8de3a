// The fixture of the clipboard-cleanup and delete-with-files command tests: a scratch store seeded
// by SQL, a test clock, pinned settings with the three delete-immediately flags, an empty plan
// registry, and managed files written beside the database with their real SHA-256.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cleanup/clipboard_plan.h"
#include "cleanup/commands.h"
#include "core/clock.h"
#include "records/command_fixture.h"
#include "records/record_pages/seed.h"
#include "settings/settings.h"
#include "storage/assets_fs.h"
#include "core/poison.h"
#include "support/scratch.h"
#include "core/crypto.h"

namespace tova::testing {

// unknown_json of a clipboard-collected record; a positive time is its collection time.
inline std::string collected_json(std::int64_t collected_at_ms = 0, const std::string& extra = "") {
  const std::string inner =
      collected_at_ms > 0 ? fmt::format(R"({{"collected_at_ms":{}}})", collected_at_ms) : std::string("{}");
  return fmt::format(R"({{"clipboard_collection":{}{}}})", inner, extra.empty() ? "" : "," + extra);
}

class ClipboardCleanupFixture : public RecordCommandTest<> {
 public:
  void SetUp() override {
    clock_ = std::make_shared<TestClock>();
    set_clock(clock_);
    set_flags(true, true, true);
    clear_plans();
    start_dispatcher(store_, register_clipboard_cleanup_commands);
  }
  void TearDown() override {
    RecordCommandTest::TearDown();
    clear_plans();
    clear_pinned_settings();
    set_clock(nullptr);
  }

  static void set_flags(bool ocr, bool paste, bool path) {
    AppSettings s;
    s.delete_ocr_files_immediately = ocr;
    s.delete_paste_files_immediately = paste;
    s.delete_path_files_immediately = path;
    pin_settings(s);
  }
  static void clear_plans() {
    auto& registry = clipboard_cleanup_plans();
    PoisonLock lock(registry.mutex);
    registry.plans.clear();
  }
  static std::size_t plan_count() {
    auto& registry = clipboard_cleanup_plans();
    PoisonLock lock(registry.mutex);
    return registry.plans.size();
  }

  // A managed file at data_dir/relative with its size and SHA-256 registered.
  std::int64_t add_file(const std::string& relative, const std::string& content) {
    const auto full = store_.data_dir() / relative;
    std::filesystem::create_directories(full.parent_path());
    write_file(full, content);
    AssetFileSeed seed;
    seed.managed_path = relative;
    seed.byte_size = static_cast<std::int64_t>(content.size());
    seed.sha256 = tova::sha256_hex_of(content);
    return store_.add_asset_file(seed);
  }
  // A paste item whose own file is a real managed file (the seed's placeholder has no SHA-256,
  // which the collector queue refuses).
  std::int64_t add_paste_with_file(const PasteSeed& seed, const std::string& relative, const std::string& content) {
    const auto file = add_file(relative, content);
    const auto pk = store_.add_paste(seed);
    store_.exec("UPDATE paste_items SET asset_file_pk = ?1 WHERE item_pk = ?2", {db::SqlValue(file), db::SqlValue(pk)});
    return file;
  }
  bool on_disk(const std::string& relative) { return std::filesystem::exists(store_.data_dir() / relative); }
  void add_annotation(std::int64_t source, std::int64_t rendered, const std::string& document = "{}") {
    store_.exec(
        "INSERT INTO annotation_documents(source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
        "source_height, output_width, output_height, updated_at_ms) VALUES (?1, ?2, ?3, 1, 1, 1, 1, 1)",
        {db::SqlValue(source), db::SqlValue(rendered), db::SqlValue(document)});
  }
  std::int64_t annotations() { return store_.query_i64("SELECT COUNT(*) FROM annotation_documents"); }
  // 1 when the file is retained with the clipboard cleanup's reason.
  std::int64_t kept_by_cleanup(std::int64_t file) {
    return store_.query_i64(
        "SELECT COUNT(*) FROM asset_files WHERE asset_file_pk = ?1 AND retained_at_ms IS NOT NULL AND "
        "retained_reason = 'clipboard_cleanup_keep_file'",
        {db::SqlValue(file)});
  }
  std::int64_t count(const std::string& table) { return store_.query_i64("SELECT COUNT(*) FROM " + table); }

  SeedStore store_;
  std::shared_ptr<TestClock> clock_;
};

}  // namespace tova::testing
