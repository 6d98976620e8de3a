/*
 * Builds scratch databases for the page tests and fills them with rows. Inserts and updates go
 * through SeedStore::exec, which locks the writer connection, reports a failed statement as a test
 * failure and returns the new row's key; unknown table or kind names and stores that do not open
 * throw instead. Pins and tags are attached by that numeric key, while notes, group memberships
 * and activity use the record's text id. Groups have to be added before their members, because
 * foreign keys are enforced. seed_pinned_mix combines these helpers into one fixed, repeatable
 * data set covering every seed kind.
 */
#include "seed.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <stdexcept>

#include "storage/schema.h"

namespace tova::testing {

namespace {

using db::SqlValue;

// An absent value becomes SQL NULL, which differs from an empty text or a zero: a present 0 is
// stored as 0.
SqlValue opt(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(nullptr); }
SqlValue opt(const std::optional<std::int64_t>& v) { return v ? SqlValue(*v) : SqlValue(nullptr); }

// Table names come from the tests themselves; refuse anything else so a typo fails loudly.
std::string_view checked_table(std::string_view table) {
  // These names are pasted into the SQL text, since an identifier cannot be bound as a parameter.
  // A new table has to be listed here before a helper can use it, and a new pin table must also
  // fit the prefixes in pin_key_column.
  static const char* const known[] = {
      "history_pins",        "favorite_pins",       "ocr_archive_pins",
      "paste_pins",          "paste_favorite_pins", "paste_archive_pins",
      "path_reference_pins", "path_reference_favorite_pins", "path_reference_archive_pins",
      "ocr_records",         "paste_items",         "path_references"};
  for (const char* k : known)
    if (table == k) return table;
  throw std::invalid_argument("unknown table " + std::string(table));
}

// Finds the key column from the table name's prefix: paste_archive_pins gives item_pk. The image
// pin tables share no prefix, so they are what falls through to record_pk.
std::string_view pin_key_column(std::string_view table) {
  if (table.rfind("path_reference", 0) == 0) return "path_ref_pk";
  if (table.rfind("paste", 0) == 0) return "item_pk";
  return "record_pk";
}

// The parts of a kind that are pasted into SQL text. preview is an expression rather than a plain
// column name, so it can only stand where a value is selected.
struct KindInfo {
  const char* table;
  const char* tag_table;
  const char* key;
  const char* preview;
};

KindInfo kind_info(std::string_view kind) {
  if (kind == "ocr") return {"ocr_records", "ocr_record_tags", "record_pk", "result"};
  // A paste that is not of kind text is stored with a NULL text_content, so its preview falls back
  // to the file name.
  if (kind == "paste") return {"paste_items", "paste_item_tags", "item_pk", "COALESCE(text_content, filename)"};
  if (kind == "path_ref")
    return {"path_references", "path_reference_tags", "path_ref_pk", "original_path"};
  throw std::invalid_argument("unknown kind " + std::string(kind));
}

}  // namespace

// Builds the member that puts a record into a legacy group: marker imageGroup, id L and time 300
// give {"imageGroup":{"id":"L","createdAtMs":300}}.
std::string legacy_group_json(std::string_view marker, std::string_view group_id,
                              std::optional<std::int64_t> created_at_ms) {
  json::Object group;
  group.set("id", json::Value(std::string(group_id)));
  // Tests for presence, not for a nonzero value: 0 and negative times are written as given, while
  // an absent time leaves the member out instead of writing null.
  if (created_at_ms) group.set("createdAtMs", json::Value(static_cast<long long>(*created_at_ms)));
  json::Object root;
  root.set(std::string(marker), json::Value(std::move(group)));
  return json::to_compact(json::Value(std::move(root)));
}

// Meets both conditions that load_seed_item tests for a pending review: automatic is true and the
// reason is one of its listed ones.
std::string privacy_pending_json() {
  return R"({"privacyManagement":{"automatic":true,"reason":"review_required"}})";
}

namespace {

// A scratch store lives as long as its test and never meets a power loss: its commits need not wait
// for the disk (the test of the store's own durability opens its stores itself).
StorageOpenOptions scratch_open_options() {
  StorageOpenOptions options;
  options.synchronous_full = false;
  return options;
}

}  // namespace

SeedStore::SeedStore(SeedStorage where) {
  std::unique_ptr<Storage> storage;
  // The disk branch goes through open_storage, as reopen does. The memory branch wraps a bare
  // connection with an empty path, so it must create the schema itself before the first insert.
  if (where == SeedStorage::OnDisk) {
    auto opened = open_storage(dir_.path(), scratch_open_options());
    if (!opened) throw std::runtime_error("open_storage failed: " + opened.error().debug());
    storage = std::move(opened).value();
  } else {
    auto conn = db::Connection::open_in_memory();
    if (!conn) throw std::runtime_error("in-memory database: " + conn.error().debug());
    storage = std::make_unique<Storage>(std::filesystem::path(), std::move(conn).value());
    if (auto s = ensure_schema(storage->writer(), true); !s)
      throw std::runtime_error("schema: " + s.error().debug());
  }
  // The plain pointer is taken before the move, because the local unique_ptr is null afterwards.
  // state_ owns the storage, and storage_ is valid only as long as state_ lives.
  storage_ = storage.get();
  state_ = std::make_unique<StorageState>(std::move(storage));
}

// Drops the borrowed pointer together with its owner. Until reopen sets both again, no helper that
// runs SQL may be called.
void SeedStore::close() {
  storage_ = nullptr;
  state_.reset();
}

// Closes the store first, so the directory is not open twice, then opens the same directory again.
// Rows survive only in a store on disk; an in-memory database ends with its connection. The asset
// counter is kept, so paste paths stay distinct after reopening.
void SeedStore::reopen() {
  close();
  auto opened = open_storage(dir_.path(), scratch_open_options());
  if (!opened) throw std::runtime_error("open_storage failed: " + opened.error().debug());
  storage_ = opened->get();
  state_ = std::make_unique<StorageState>(std::move(opened).value());
}

// Runs one statement and returns the key of the last inserted row. After an UPDATE or DELETE that
// number still belongs to an earlier insert, so it is of use only for inserts. On failure the test
// is marked failed but goes on, with 0 as the key.
std::int64_t SeedStore::exec(std::string_view sql, const std::vector<SqlValue>& params) {
  auto guard = lock_writer_connection(*storage_);
  if (!guard) {
    ADD_FAILURE() << "writer lock: " << guard.error().debug();
    return 0;
  }
  // The number of changed rows is not looked at: an UPDATE or DELETE whose id matches nothing
  // passes silently, so a mistyped record id does not show up here.
  auto changes = (**guard).execute(sql, params);
  if (!changes) {
    ADD_FAILURE() << "seed SQL failed: " << changes.error().debug() << "\n" << sql;
    return 0;
  }
  // Read under the same lock as the insert, so no other holder of the writer connection can insert
  // in between and change the value.
  return (**guard).last_insert_rowid();
}

// Reads through the writer connection under its lock. A returned 0 may be a real value or a
// failure; only the recorded test failure tells them apart.
std::int64_t SeedStore::query_i64(std::string_view sql, const std::vector<SqlValue>& params) {
  auto guard = lock_writer_connection(*storage_);
  if (!guard) {
    ADD_FAILURE() << "writer lock: " << guard.error().debug();
    return 0;
  }
  auto v = (**guard).query_i64(sql, params);
  if (!v) {
    ADD_FAILURE() << "seed query failed: " << v.error().debug() << "\n" << sql;
    return 0;
  }
  return *v;
}

// Inserts the asset first, because the file row refers to its key, and returns the key of the file
// row. That is the key records store in image_asset_file_pk or asset_file_pk.
std::int64_t SeedStore::add_asset_file(const AssetFileSeed& seed) {
  const std::int64_t asset = exec(
      "INSERT INTO assets(kind, content_sha256, byte_size, created_at_ms) VALUES (?1, ?2, ?3, 1)",
      {SqlValue(seed.kind), opt(seed.sha256), opt(seed.byte_size)});
  return exec(
      "INSERT INTO asset_files(asset_pk, managed_path, external_path, byte_size, sha256) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      {SqlValue(asset), opt(seed.managed_path), opt(seed.external_path), opt(seed.byte_size),
       opt(seed.sha256)});
}

// The only asset helper here that writes a file to disk. The row keeps the path relative to the
// store's directory, and the size is the content's length in bytes.
std::int64_t SeedStore::add_managed_file(const std::string& relative_path, const std::string& content) {
  const auto full = dir_.path() / relative_path;
  std::filesystem::create_directories(full.parent_path());
  write_file(full, content);
  AssetFileSeed seed;
  seed.managed_path = relative_path;
  seed.byte_size = static_cast<std::int64_t>(content.size());
  return add_asset_file(seed);
}

std::int64_t SeedStore::add_image(const ImageSeed& s) {
  // ?2 is used three times, so creation and update time equal the timestamp. The sort key also
  // falls back to it: an image seeded with just timestamp_ms 30 has sort key 30.
  return exec(
      "INSERT INTO ocr_records(id, timestamp_ms, result, image_asset_file_pk, archived_month, sort_key, "
      "deleted_at_ms, unknown_json, created_at_ms, updated_at_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?2, ?2)",
      {SqlValue(s.id), SqlValue(s.timestamp_ms), SqlValue(s.result), opt(s.image_asset_file_pk),
       opt(s.archived_month), SqlValue(s.sort_key.value_or(s.timestamp_ms)), opt(s.deleted_at_ms),
       SqlValue(s.unknown_json)});
}

std::int64_t SeedStore::add_version(std::int64_t record_pk, const std::string& id, std::int64_t ordinal,
                                    const std::string& result, std::int64_t timestamp_ms) {
  return exec(
      "INSERT INTO ocr_versions(id, record_pk, ordinal, result, timestamp_ms) VALUES (?1, ?2, ?3, ?4, ?5)",
      {SqlValue(id), SqlValue(record_pk), SqlValue(ordinal), SqlValue(result), SqlValue(timestamp_ms)});
}

std::int64_t SeedStore::add_paste(const PasteSeed& s) {
  AssetFileSeed file;
  file.kind = s.kind == "image" ? "image" : "text";
  // The counter gives each paste its own managed path: seed-1, seed-2 and so on. Only rows are
  // made for it; no file is written at that path.
  file.managed_path = fmt::format("assets/paste/seed-{}", ++asset_counter_);
  const std::int64_t file_pk = add_asset_file(file);
  // The text is stored only for kind text, yet byte_size is taken from it for every kind, counted
  // in bytes and not characters. An empty filename becomes the id plus .txt, so a search for txt
  // finds such items by name.
  return exec(
      "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, byte_size, line_count, "
      "modified_at_ms, archived_month, unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?8, ?9)",
      {SqlValue(s.id), SqlValue(s.kind), s.kind == "text" ? SqlValue(s.text) : SqlValue(nullptr),
       SqlValue(file_pk), SqlValue(s.filename.empty() ? s.id + ".txt" : s.filename),
       SqlValue(static_cast<std::int64_t>(s.text.size())), SqlValue(s.modified_at_ms),
       opt(s.archived_month), SqlValue(s.unknown_json)});
}

// Empty fields are derived from the id: a reference with id a gets the path /files/a and the file
// name a.
std::int64_t SeedStore::add_path_ref(const PathRefSeed& s) {
  return exec(
      "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, archived_month, "
      "unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {SqlValue(s.id), SqlValue(s.original_path.empty() ? "/files/" + s.id : s.original_path),
       SqlValue(s.filename.empty() ? s.id : s.filename), SqlValue(s.byte_size), SqlValue(s.created_at_ms),
       opt(s.archived_month), SqlValue(s.unknown_json)});
}

// Pinning a record that is already pinned in this table replaces its row, which is how a test
// moves a pin. The key must be that of the matching record table: an item_pk for the paste tables,
// for example.
void SeedStore::pin(std::string_view table, std::int64_t pk, std::int64_t position, std::int64_t pinned_at_ms) {
  exec(fmt::format("INSERT OR REPLACE INTO {}({}, position, pinned_at_ms) VALUES (?1, ?2, ?3)",
                   checked_table(table), pin_key_column(table)),
       {SqlValue(pk), SqlValue(position), SqlValue(pinned_at_ms)});
}

void SeedStore::unpin(std::string_view table, std::int64_t pk) {
  exec(fmt::format("DELETE FROM {} WHERE {} = ?1", checked_table(table), pin_key_column(table)), {SqlValue(pk)});
}

std::int64_t SeedStore::add_tag(const std::string& id, const std::string& name) {
  return exec("INSERT INTO tags(id, name, name_key) VALUES (?1, ?2, lower(?2))", {SqlValue(id), SqlValue(name)});
}

// An unknown kind throws before any SQL runs. Both keys are the numbers returned by the add
// functions, not text ids.
void SeedStore::tag(std::string_view kind, std::int64_t record_pk, std::int64_t tag_pk) {
  const KindInfo k = kind_info(kind);
  exec(fmt::format("INSERT INTO {}({}, tag_pk) VALUES (?1, ?2)", k.tag_table, k.key),
       {SqlValue(record_pk), SqlValue(tag_pk)});
}

// Notes are tied to the kind and the text id, not to the numeric key. Writing a note again
// replaces the earlier one and sets its version back to 1.
void SeedStore::add_note(std::string_view kind, const std::string& record_id, const std::string& content) {
  exec("INSERT OR REPLACE INTO record_notes(kind, record_id, content, row_version, updated_at_ms) "
       "VALUES (?1, ?2, ?3, 1, 1)",
       {SqlValue(std::string(kind)), SqlValue(record_id), SqlValue(content)});
}

// Without a creation time the column is NULL, which means the group has no time of its own to date
// its members by.
void SeedStore::add_group(const std::string& id, std::optional<std::int64_t> created_at_ms, const std::string& name) {
  exec("INSERT INTO content_groups(id, name, created_at_ms) VALUES (?1, ?2, ?3)",
       {SqlValue(id), SqlValue(name), opt(created_at_ms)});
}

void SeedStore::add_group_member(std::string_view kind, const std::string& record_id, const std::string& group_id,
                                 std::int64_t position) {
  exec("INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES (?1, ?2, ?3, ?4)",
       {SqlValue(std::string(kind)), SqlValue(record_id), SqlValue(group_id), SqlValue(position)});
}

void SeedStore::archive(std::string_view table, const std::string& id, const std::string& month) {
  exec(fmt::format("UPDATE {} SET archived_month = ?2 WHERE id = ?1", checked_table(table)),
       {SqlValue(id), SqlValue(month)});
}

void SeedStore::unarchive(std::string_view table, const std::string& id) {
  exec(fmt::format("UPDATE {} SET archived_month = NULL WHERE id = ?1", checked_table(table)), {SqlValue(id)});
}

// Removes the row itself. A soft-deleted image, by contrast, keeps its row and has deleted_at_ms
// set.
void SeedStore::remove(std::string_view table, const std::string& id) {
  exec(fmt::format("DELETE FROM {} WHERE id = ?1", checked_table(table)), {SqlValue(id)});
}

// Replaces the whole activity row, so a second call does not merge with the first: passing no
// restore time clears one set before. The restore order decides between records with equal history
// stamps.
void SeedStore::set_activity(std::string_view kind, const std::string& record_id, std::int64_t created_at_ms,
                             std::optional<std::int64_t> restored_at_ms, std::int64_t restore_order) {
  exec("INSERT OR REPLACE INTO record_activity(kind, record_id, created_at_ms, restored_at_ms, restore_order) "
       "VALUES (?1, ?2, ?3, ?4, ?5)",
       {SqlValue(std::string(kind)), SqlValue(record_id), SqlValue(created_at_ms), opt(restored_at_ms),
        SqlValue(restore_order)});
}

// Adds or replaces one member and leaves the others alone. json() makes SQLite parse the value, so
// 555 is stored as a number and a text needs its own quotes, as in "\"1500\""; without json() each
// value would become a JSON string.
void SeedStore::set_unknown_member(std::string_view table, const std::string& id, std::string_view member,
                                   std::string_view json_value) {
  exec(fmt::format("UPDATE {} SET unknown_json = json_set(unknown_json, ?2, json(?3)) WHERE id = ?1",
                   checked_table(table)),
       {SqlValue(id), SqlValue("$." + std::string(member)), SqlValue(std::string(json_value))});
}

Result<json::Value, StorageError> load_seed_item(Storage& storage, std::string_view kind, std::string_view id) {
  const KindInfo k = kind_info(kind);
  auto guard = lock_read_connection(storage);
  if (!guard) return err(std::move(guard).error());
  // IS 1 gives a plain false when the member is missing, where = would give NULL. If automatic is
  // true but the reason is missing, the whole test is NULL, which column_int64 reads as 0, so the
  // item is not pending.
  const std::string sql = fmt::format(
      "SELECT id, {}, "
      "json_extract(unknown_json, '$.privacyManagement.automatic') IS 1 AND "
      "json_extract(unknown_json, '$.privacyManagement.reason') IN "
      "('too_large','unreadable','model_error','model_pending','batch_pending','review_required') "
      "FROM {} WHERE id = ?1",
      k.preview, k.table);
  auto row = (**guard).query_optional<json::Value>(
      sql, {SqlValue(std::string(id))}, [](const db::Statement& s) -> Result<json::Value, StorageError> {
        json::Object item;
        item.set("id", json::Value(s.column_text(0)));
        item.set("preview", json::Value(s.column_text(1)));
        item.set("privacyReviewPending", json::Value(s.column_int64(2) != 0));
        return json::Value(std::move(item));
      });
  if (!row) return err(std::move(row).error());
  // A failed statement and a missing row are separate cases: the first passes its own error on,
  // the second becomes a not-found error carrying the id.
  if (!*row) return err(StorageError::not_found("记录", std::string(id)));
  return std::move(**row);
}

// Gives each kind the same time and text in its own columns. For images the time is also the sort
// key; for path references the text becomes part of the path, with the id in its place when the
// text is empty. Any kind other than ocr and paste is treated as a path reference.
std::int64_t add_seed_record(SeedStore& store, const SeedKind& kind, const std::string& id, std::int64_t time,
                             std::optional<std::string> archived_month, const std::string& unknown_json,
                             const std::string& text) {
  if (kind.kind == "ocr")
    return store.add_image({.id = id, .timestamp_ms = time, .result = text, .sort_key = time,
                            .archived_month = std::move(archived_month), .unknown_json = unknown_json});
  if (kind.kind == "paste")
    return store.add_paste({.id = id, .text = text, .modified_at_ms = time,
                            .archived_month = std::move(archived_month), .unknown_json = unknown_json});
  return store.add_path_ref({.id = id, .original_path = "/files/" + (text.empty() ? id : text), .created_at_ms = time,
                             .archived_month = std::move(archived_month), .unknown_json = unknown_json});
}

// Adds 60 numbered records per kind and picks their features by remainders of the number, so the
// data are the same on each run and features overlap by arithmetic. Changing a divisor or a
// special number moves those overlaps, and the later steps rely on them. The ids are fixed, so it
// is meant to run once per store.
void seed_pinned_mix(SeedStore& store) {
  const std::int64_t tag_a = store.add_tag("tag-a", "A");
  const std::int64_t tag_b = store.add_tag("tag-b", "B");
  store.add_group("cg-late", 900);
  store.add_group("cg-early", 5);
  store.add_group("cg-none", std::nullopt);
  // Names of the form record:<key> are built from numeric keys, and two kinds can have the same
  // key because each has its own table. The set keeps the same group from being inserted twice.
  std::set<std::string> record_named_groups;
  for (const SeedKind& k : kSeedKinds) {
    // These content groups carry the same ids that legacy groups are given, such as
    // legacy:ocr:lg2, so a content group and a legacy group meet under one id with different
    // times.
    store.add_group(fmt::format("legacy:{}:lg2", k.kind), 700);
    store.add_group(fmt::format("legacy:{}:lg3", k.kind), 20);
    store.add_group(fmt::format("legacy:{}:lg4", k.kind), 950);
  }
  for (const SeedKind& k : kSeedKinds) {
    std::vector<std::int64_t> pks;
    for (int i = 0; i < 60; ++i) {
      const std::string id = fmt::format("{}-{:02d}", k.kind, i);
      // Records 0 to 2 get 100 and records 57 to 59 get 290, so times tie in threes and the
      // restore times from 300 up lie above them all.
      const std::int64_t t = 100 + (i / 3) * 10;  // three records per time
      std::string json = "{}";
      if (i % 11 == 4) json = testing::legacy_group_json(k.marker, "lg1", 400);
      if (i % 11 == 9) json = testing::legacy_group_json(k.marker, "lg2");
      // Below 60 no number meets two of these three conditions, so no marker overwrites another.
      if (i % 13 == 6) json = testing::legacy_group_json(k.marker, "lg3", 50);
      const std::optional<std::string> month =
          i % 7 == 3 ? std::optional<std::string>("2024-0" + std::to_string(1 + i % 2)) : std::nullopt;
      const std::string text = i % 5 == 0 ? fmt::format("needle text {}", i) : fmt::format("plain {}", i);
      std::int64_t pk = 0;
      if (k.kind == "ocr")
        pk = store.add_image({.id = id, .timestamp_ms = t, .result = text, .sort_key = 1000 - i,
                              .archived_month = month, .unknown_json = json});
      else if (k.kind == "paste")
        pk = store.add_paste({.id = id, .text = text, .modified_at_ms = t, .archived_month = month,
                              .unknown_json = json});
      else
        pk = store.add_path_ref({.id = id, .original_path = "/files/" + text, .created_at_ms = t,
                                 .archived_month = month, .unknown_json = json});
      pks.push_back(pk);
      // The factor scatters the marks so that they do not follow the record order: record 1 gets
      // 1037 and record 5 gets 1005.
      if (i % 4 == 1) store.set_unknown_member(k.table, id, "favoriteAtMs", std::to_string(1000 + (i * 37) % 90));
      if (k.kind == "path_ref" && i % 9 == 2) store.set_unknown_member(k.table, id, "lastImportedAtMs", "555");
      if (i % 6 == 5) store.tag(k.kind, pk, tag_a);
      if (i % 10 == 2) store.tag(k.kind, pk, tag_b);
      // Record 25 has the word in its text as well as in its note, so a search must count it once.
      if (i % 17 == 8) store.add_note(k.kind, id, "a needle in the note");
      if (i % 8 == 7) store.set_activity(k.kind, id, t, 300 + (i % 3) * 100, 1 + i % 4);
      // Has to follow the restore step: record 31 meets both conditions, and this call replaces
      // its restore time, leaving a creation time of 200 + 2000 = 2200.
      if (i % 19 == 12) store.set_activity(k.kind, id, t + 2000, std::nullopt, 0);
      // The chain gives a record at most one group. Record 14 fits both cg-early and cg-none and
      // takes the first.
      if (i % 12 == 10) store.add_group_member(k.kind, id, "cg-late", i);
      else if (i % 12 == 2) store.add_group_member(k.kind, id, "cg-early", i);
      else if (i % 15 == 14) store.add_group_member(k.kind, id, "cg-none", i);
      else if (i == 16 || i == 38) store.add_group_member(k.kind, id, fmt::format("legacy:{}:lg2", k.kind), i);
      else if (i == 39) store.add_group_member(k.kind, id, fmt::format("legacy:{}:lg4", k.kind), i);
    }
    // The only legacy record of lg4, archived, dates the content group of the same id early.
    const std::string lg4 = fmt::format("{}-lg4", k.kind);
    // The record's own time 90 lies below the loop's lowest, 100, and its image sort key 10 below
    // 941. It is not added to pks, whose indexes must stay equal to the record numbers.
    const std::string lg4_json = testing::legacy_group_json(k.marker, "lg4", 15);
    if (k.kind == "ocr")
      store.add_image({.id = lg4, .timestamp_ms = 90, .result = "lg4", .sort_key = 10, .archived_month = "2024-03",
                       .unknown_json = lg4_json});
    else if (k.kind == "paste")
      store.add_paste({.id = lg4, .text = "lg4", .modified_at_ms = 90, .archived_month = "2024-03",
                       .unknown_json = lg4_json});
    else
      store.add_path_ref({.id = lg4, .original_path = "/files/lg4", .created_at_ms = 90,
                          .archived_month = "2024-03", .unknown_json = lg4_json});
    // Record 27 and the member 28 are one unit; 33 is in a group whose id only resembles 27's key.
    const std::string record_group = fmt::format("record:{}", pks[27]);
    // For key 28 this is record:028 beside record:28: equal when read as numbers, different as
    // text. Only the exact text may join a group to the record's own unit.
    const std::string lookalike = fmt::format("record:0{}", pks[27]);
    for (const std::string& group : {record_group, lookalike})
      if (record_named_groups.insert(group).second) store.add_group(group, group == record_group ? 2000 : 2100);
    store.add_group_member(k.kind, fmt::format("{}-28", k.kind), record_group, 1);
    store.add_group_member(k.kind, fmt::format("{}-33", k.kind), lookalike, 1);
    // Members of a group that has no content_groups row: one unit without a group time.
    store.exec("PRAGMA foreign_keys=OFF");
    // Enforcement must be off here, since cg-missing has no row to refer to. Neither record got a
    // group in the loop above.
    for (int i : {35, 36}) store.add_group_member(k.kind, fmt::format("{}-{:02d}", k.kind, i), "cg-missing", i);
    // The setting belongs to the connection, which later statements share, so it is restored at
    // once.
    store.exec("PRAGMA foreign_keys=ON");
    // Positions repeat on purpose of the remainder: 2 and 23 both get 12, 3 and 10 both get 13,
    // and 40 gets 15. Ties must then be settled by the remaining sort keys. Records 3 and 10 are
    // archived as well as pinned.
    for (int i : {2, 10, 3, 23, 40}) store.pin(k.history_pins, pks[i], 10 + i % 7);
    // A kind may have no favourites pin table; pin would throw on the empty name. Record 14 is
    // pinned here without having a favourite mark.
    if (!k.favorite_pins.empty())
      for (int i : {1, 5, 9, 14}) store.pin(k.favorite_pins, pks[i], 20 + i);
    // All three leave remainder 3 when divided by 7, so they are archived records.
    for (int i : {3, 24, 45}) store.pin(k.archive_pins, pks[i], i);

    const auto id_of = [&](int i) { return fmt::format("{}-{:02d}", k.kind, i); };
    // Favourite marks that are no favourite time (a real, negative, a text, zero), and too large
    // ones, which count as the largest time and tie.
    const char* odd_favourites[] = {"1000.5", "-5", "\"1500\"", "99999999999999999999999", "0",
                                    "99999999999999999999999"};
    // The marks go to records 41, 44, 47, 50, 53 and 56, after the loop, so they replace regular
    // ones: 41 had 1077 and now has 1000.5. Records 50 and 56 hold the two that tie.
    for (int n = 0; n < 6; ++n) store.set_unknown_member(k.table, id_of(41 + n * 3), "favoriteAtMs", odd_favourites[n]);
    // Import marks that are no times.
    if (k.kind == "path_ref")
      for (const auto& [i, mark] : {std::pair{5, "\"777x\""}, {8, "800.9"}, {11, "-5"}})
        store.set_unknown_member(k.table, id_of(i), "lastImportedAtMs", mark);
    // A legacy group whose creation times are no times: it has none.
    for (const auto& [i, created] : {std::pair{50, "\"abc\""}, {52, "-7"}, {54, "3.5"}})
      store.set_unknown_member(k.table, id_of(i), k.marker, fmt::format(R"({{"id":"lg5","createdAtMs":{}}})", created));
    // A late legacy group whose earliest member is soft deleted for images: deleted records date
    // no group, so there the group rises above every record.
    for (const auto& [i, created] : {std::pair{12, 4000}, {25, 4100}, {49, 150}})
      store.set_unknown_member(k.table, id_of(i), k.marker, fmt::format(R"({{"id":"lg6","createdAtMs":{}}})", created));
    // With 49 deleted, lg6 is dated 4000 for images, the earlier of the two times left; for the
    // other kinds it is dated 150.
    if (k.kind == "ocr")
      for (int i : {23, 15, 44, 49})  // a pinned one, legacy members, a too-large favourite
        store.exec("UPDATE ocr_records SET deleted_at_ms = 1 WHERE id = ?1", {db::SqlValue(id_of(i))});
    // A group without members named as record 43's own unit: it dates that record.
    const std::string named_only = fmt::format("record:{}", pks[43]);
    // If an earlier kind already produced this name, the group stays as it was first added, with
    // its first time.
    if (record_named_groups.insert(named_only).second) store.add_group(named_only, 3000);
  }
  // Leaves a gap in the paste keys and takes away one needle match. With the lg4 record counted,
  // 60 pastes remain.
  store.remove("paste_items", "paste-30");
}

// An item without a text id still yields an entry, so the list keeps its length and positions and
// a comparison shows which item is wrong.
std::vector<std::string> item_ids(const std::vector<json::Value>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) {
    const json::Value* id = item.get("id");
    ids.push_back(id && id->is_string() ? id->as_string() : std::string("<no id>"));
  }
  return ids;
}

}  // namespace tova::testing
