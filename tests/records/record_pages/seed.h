// The store the record page tests share: a fresh database in a scratch folder and helpers that
// insert rows with plain SQL against the schema, plus a small item loader for the page bodies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::testing {

// The moment the tests that fix the clock put it at: 2023-11-14 22:13:20 UTC.
inline constexpr std::int64_t kNow = 1'700'000'000'000;

struct ImageSeed {
  std::string id;
  std::int64_t timestamp_ms = 1000;
  std::string result;
  std::optional<std::int64_t> sort_key;  // the timestamp when absent
  std::optional<std::string> archived_month;
  std::optional<std::int64_t> image_asset_file_pk;
  std::optional<std::int64_t> deleted_at_ms;
  std::string unknown_json = "{}";
};

struct PasteSeed {
  std::string id;
  std::string text;
  std::int64_t modified_at_ms = 1000;
  std::optional<std::string> archived_month;
  std::string unknown_json = "{}";
  std::string kind = "text";
  std::string filename;  // "<id>.txt" when empty
};

struct PathRefSeed {
  std::string id;
  std::string original_path;  // "/files/<id>" when empty
  std::int64_t created_at_ms = 1000;
  std::optional<std::string> archived_month;
  std::string unknown_json = "{}";
  std::string filename;  // the id when empty
  std::int64_t byte_size = 1;
};

struct AssetFileSeed {
  std::optional<std::string> managed_path;   // relative to the data folder
  std::optional<std::string> external_path;  // absolute
  std::optional<std::string> sha256;
  std::optional<std::int64_t> byte_size;
  std::string kind = "image";
};

// unknown_json text of a record in a legacy group: {"<marker>":{"id":"<id>","createdAtMs":<ms>}}.
// marker: "imageGroup" for image records, "recordGroup" for paste items and path references.
std::string legacy_group_json(std::string_view marker, std::string_view group_id,
                              std::optional<std::int64_t> created_at_ms = std::nullopt);
// unknown_json text of a record waiting for a privacy review.
std::string privacy_pending_json();

enum class SeedStorage { OnDisk, InMemory };

class SeedStore {
 public:
  // OnDisk: open_storage in the scratch folder (a read pool beside the writer). InMemory: a store
  // without a database file or read pool, so every read goes through the writer connection.
  explicit SeedStore(SeedStorage where = SeedStorage::OnDisk);
  SeedStore(const SeedStore&) = delete;
  SeedStore& operator=(const SeedStore&) = delete;

  const std::filesystem::path& data_dir() const { return dir_.path(); }
  // Closes the store, keeping its folder; reopen() opens the folder again (on disk only).
  void close();
  void reopen();
  StorageState& state() { return *state_; }
  // The open store (owned by state()).
  Storage& storage() { return *storage_; }

  // Runs one statement on the writer connection; a failure fails the test.
  std::int64_t exec(std::string_view sql, const std::vector<db::SqlValue>& params = {});
  std::int64_t query_i64(std::string_view sql, const std::vector<db::SqlValue>& params = {});

  // Each returns the new row's integer primary key.
  std::int64_t add_asset_file(const AssetFileSeed& seed);
  // Writes `content` at data_dir()/relative_path and registers it as a managed file.
  std::int64_t add_managed_file(const std::string& relative_path, const std::string& content);
  std::int64_t add_image(const ImageSeed& seed);
  std::int64_t add_version(std::int64_t record_pk, const std::string& id, std::int64_t ordinal,
                           const std::string& result, std::int64_t timestamp_ms);
  std::int64_t add_paste(const PasteSeed& seed);
  std::int64_t add_path_ref(const PathRefSeed& seed);

  // Pin tables: history_pins, favorite_pins, ocr_archive_pins, paste_pins, paste_favorite_pins,
  // paste_archive_pins, path_reference_pins, path_reference_favorite_pins,
  // path_reference_archive_pins.
  void pin(std::string_view table, std::int64_t pk, std::int64_t position, std::int64_t pinned_at_ms = 1);
  void unpin(std::string_view table, std::int64_t pk);

  std::int64_t add_tag(const std::string& id, const std::string& name);
  // kind: "ocr", "paste" or "path_ref"; pk the record's integer key.
  void tag(std::string_view kind, std::int64_t record_pk, std::int64_t tag_pk);
  void add_note(std::string_view kind, const std::string& record_id, const std::string& content);

  void add_group(const std::string& id, std::optional<std::int64_t> created_at_ms,
                 const std::string& name = "group");
  void add_group_member(std::string_view kind, const std::string& record_id, const std::string& group_id,
                        std::int64_t position = 0);

  // table: ocr_records, paste_items or path_references.
  void archive(std::string_view table, const std::string& id, const std::string& month);
  void unarchive(std::string_view table, const std::string& id);
  void remove(std::string_view table, const std::string& id);
  // Sets the record_activity row of a record (created when missing).
  void set_activity(std::string_view kind, const std::string& record_id, std::int64_t created_at_ms,
                    std::optional<std::int64_t> restored_at_ms, std::int64_t restore_order);
  // Sets one member of a record's unknown_json (value as JSON text).
  void set_unknown_member(std::string_view table, const std::string& id, std::string_view member,
                          std::string_view json_value);

 private:
  ScratchDir dir_;
  Storage* storage_ = nullptr;
  std::unique_ptr<StorageState> state_;
  int asset_counter_ = 0;
};

// The test's item loader: {"id", "preview", "privacyReviewPending"} of one record of a kind
// ("ocr", "paste" or "path_ref"), read on a pooled connection. A missing record is the not-found
// error of entity "记录".
Result<json::Value, StorageError> load_seed_item(Storage& storage, std::string_view kind, std::string_view id);

// A page body's item loader over `load_seed_item` for rows of `kind`. With `change`, it runs it once
// before the first item: a write committed between the key query (or the ordering) and the reads.
template <typename Row>
std::function<Result<json::Value, StorageError>(Storage&, Row)> seed_item_loader(
    std::string kind, std::function<void()> change = {}) {
  auto pending = std::make_shared<std::function<void()>>(std::move(change));
  return [kind = std::move(kind), pending](Storage& storage, Row row) {
    if (*pending) std::exchange(*pending, nullptr)();
    return load_seed_item(storage, kind, row.id);
  };
}

// The tables of one record kind, as the mixed seed below uses them.
struct SeedKind {
  std::string_view kind;  // "ocr", "paste" or "path_ref"
  std::string_view table;
  std::string_view key_column;
  std::string_view marker;  // the legacy group member of unknown_json
  std::string_view history_pins;
  std::string_view favorite_pins;
  std::string_view archive_pins;
};

inline constexpr SeedKind kSeedKinds[] = {
    {"ocr", "ocr_records", "record_pk", "imageGroup", "history_pins", "favorite_pins", "ocr_archive_pins"},
    {"paste", "paste_items", "item_pk", "recordGroup", "paste_pins", "paste_favorite_pins", "paste_archive_pins"},
    {"path_ref", "path_references", "path_ref_pk", "recordGroup", "path_reference_pins",
     "path_reference_favorite_pins", "path_reference_archive_pins"},
};

// Adds a record of the kind at `time` (its own time column; an image's sort key too) with the
// given unknown_json, and returns its key.
std::int64_t add_seed_record(SeedStore& store, const SeedKind& kind, const std::string& id, std::int64_t time,
                             std::optional<std::string> archived_month = std::nullopt,
                             const std::string& unknown_json = "{}", const std::string& text = "");

// 60 records of each kind and a few more for the pinned-first lists: equal times in runs (three
// records per time), every 7th archived, soft-deleted images, pins in every scope (some on archived
// or deleted rows), content and legacy groups (early, late and missing creation times, creation
// times that are no times, some members pinned, an earliest member deleted), restored records with
// restore orders, favourites (also marks that are no times, and too large ones that tie), import
// marks, tags "tag-a" and "tag-b" and notes matching the search "needle". Group ids that read as
// other unit keys: a content group named as a legacy group (its time is the earlier of both), one
// named as a legacy group whose only legacy record is archived, one named "record:<key>" (the
// record and the members are one unit) and one only looking like it; members of a group without a
// content_groups row.
void seed_pinned_mix(SeedStore& store);

// The ids of a list of items, in order.
std::vector<std::string> item_ids(const std::vector<json::Value>& items);

}  // namespace tova::testing
