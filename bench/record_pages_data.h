// The data of the record-pages benchmark, shared with the main window's benchmark: 100,000 image
// records, 100,000 paste items and 100,000 path references (10% archived, every 50th a favourite),
// 500 pinned per scope, 5% tagged, 2,000 notes and 200 content groups.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bench_support.h"
#include "storage/db.h"
#include "storage/store.h"

namespace tova::bench::record_pages {

// Generates a repeatable store: each row follows from its index i alone, with no random values.
// The small helpers turn i into ids, flags and text, populate_chunk inserts one row per index into
// each of three tables, and populate_extras derives pins, tags, notes and groups from those rows.
// seed_record_pages_store at the end drives both inside write transactions, chunks first, because
// the extras select from the tables and name records by id.
constexpr int kRecords = 100'000;
constexpr std::int64_t kBaseTime = 1'700'000'000'000;

// Zero-padded to six digits, so ids sort as text in index order up to 999999: id_of("img", 42)
// gives img-000042. populate_extras rebuilds ids with this function and must pass the same
// prefixes as populate_chunk.
inline std::string id_of(std::string_view prefix, int i) { return fmt::format("{}-{:06d}", prefix, i); }
inline bool archived(int i) { return i % 10 == 0; }
// A favourite index ends in 5 and an archived one in 0, so no record is both. Over 100,000 records
// this gives 2,000 favourites per table.
inline bool favourite(int i) { return i % 50 == 5; }
// The number is written unquoted because populate_extras finds favourites by json_type being
// 'integer'; a quoted value would match nothing. The doubled braces are fmt's escape for literal
// ones.
inline std::string unknown_json(int i) {
  return favourite(i) ? fmt::format(R"({{"favoriteAtMs":{}}})", kBaseTime + i * 7) : std::string("{}");
}
// Each topic recurs every 500 indexes, so a search for one topic matches 200 rows in each table.
inline std::string topic(int i) { return fmt::format("topic{:03d}", i % 500); }

// Inserts indexes first to first + count - 1 into the three tables, preparing each statement once
// and rebinding it per row. It opens no transaction itself; the caller supplies one.
inline Result<Unit, StorageError> populate_chunk(const db::Connection& conn, int first, int count, std::int64_t file_pk) {
  TOVA_TRY(auto img, conn.prepare("INSERT INTO ocr_records(id, timestamp_ms, result, archived_month, sort_key, "
                                  "unknown_json, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?2, ?2)"));
  TOVA_TRY(auto paste, conn.prepare("INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, "
                                    "byte_size, line_count, modified_at_ms, archived_month, unknown_json) "
                                    "VALUES (?1, 'text', ?2, ?3, ?4, 64, 1, ?5, ?6, ?7)"));
  TOVA_TRY(auto path, conn.prepare("INSERT INTO path_references(id, original_path, filename, byte_size, "
                                   "created_at_ms, archived_month, unknown_json) VALUES (?1, ?2, ?3, 10, ?4, ?5, ?6)"));
  for (int i = first; i < first + count; ++i) {
    // Records are one second apart, so time order equals index order: i = 60 lies one minute after
    // kBaseTime.
    const std::int64_t t = kBaseTime + std::int64_t{i} * 1000;
    // Archived rows share one fixed month, which is not derived from t. The others carry no month,
    // and the history pins select on archived_month IS NULL.
    const std::optional<std::string> month =
        archived(i) ? std::optional<std::string>("2024-01") : std::nullopt;
    // SQLite refuses new bindings on a statement that has run until it is reset.
    img.reset();
    TOVA_CHECK(img.bind(1, id_of("img", i)));
    TOVA_CHECK(img.bind(2, t));
    TOVA_CHECK(img.bind(3, fmt::format("recognised text of image {} about {} with a few more words", i, topic(i))));
    TOVA_CHECK(img.bind(4, month));
    TOVA_CHECK(img.bind(5, std::int64_t{i} + 1));
    TOVA_CHECK(img.bind(6, unknown_json(i)));
    TOVA_CHECK(img.run());
    paste.reset();
    TOVA_CHECK(paste.bind(1, id_of("paste", i)));
    TOVA_CHECK(paste.bind(2, fmt::format("pasted snippet {} on {} and some more text to search", i, topic(i))));
    // Every paste item refers to the same asset file row.
    TOVA_CHECK(paste.bind(3, file_pk));
    TOVA_CHECK(paste.bind(4, fmt::format("snippet-{}.txt", i)));
    TOVA_CHECK(paste.bind(5, t));
    TOVA_CHECK(paste.bind(6, month));
    TOVA_CHECK(paste.bind(7, unknown_json(i)));
    TOVA_CHECK(paste.run());
    path.reset();
    TOVA_CHECK(path.bind(1, id_of("path", i)));
    TOVA_CHECK(path.bind(2, fmt::format("/home/user/projects/dir{}/file-{}-{}.txt", i % 100, i, topic(i))));
    // Must equal the last component of the path bound above, so both are built from the same i and
    // topic.
    TOVA_CHECK(path.bind(3, fmt::format("file-{}-{}.txt", i, topic(i))));
    TOVA_CHECK(path.bind(4, t));
    TOVA_CHECK(path.bind(5, month));
    TOVA_CHECK(path.bind(6, unknown_json(i)));
    TOVA_CHECK(path.run());
  }
  return Unit{};
}

inline Result<Unit, StorageError> populate_extras(const db::Connection& conn) {
  // These seven arrays are parallel: index k picks one record kind throughout, so a change of
  // order or a new kind must touch them all.
  const char* kinds[] = {"ocr", "paste", "path_ref"};
  const char* prefixes[] = {"img", "paste", "path"};
  const char* tables[] = {"ocr_records", "paste_items", "path_references"};
  const char* keys[] = {"record_pk", "item_pk", "path_ref_pk"};
  const char* history_pins[] = {"history_pins", "paste_pins", "path_reference_pins"};
  const char* favourite_pins[] = {"favorite_pins", "paste_favorite_pins", "path_reference_favorite_pins"};
  const char* tag_tables[] = {"ocr_record_tags", "paste_item_tags", "path_reference_tags"};
  // The tags must exist before the loop below, whose tagging query looks them up by id, tag-00 to
  // tag-19. For example, key 23 gives (23 / 20) % 20 = 1, hence tag-01.
  for (int t = 0; t < 20; ++t)
    TOVA_CHECK(conn.execute("INSERT INTO tags(id, name, name_key) VALUES (?1, ?2, ?2)",
                            {db::SqlValue(fmt::format("tag-{:02d}", t)), db::SqlValue(fmt::format("tag {}", t))}));
  // Table and column names can't be bound as SQL parameters, so fmt inserts them from the fixed
  // arrays above. Positions come from row_number() and start at 1.
  for (int k = 0; k < 3; ++k) {
    // 500 live records pinned in the history scope, 500 favourites in the favourites scope.
    TOVA_CHECK(conn.execute(fmt::format("INSERT INTO {0}({1}, position, pinned_at_ms) SELECT {1}, "
                                        "row_number() OVER (ORDER BY {1}), 1 FROM {2} WHERE archived_month IS NULL "
                                        "ORDER BY {1} LIMIT 500",
                                        history_pins[k], keys[k], tables[k])));
    // Takes the 500 lowest keys among the favourites, not all 2,000.
    TOVA_CHECK(conn.execute(fmt::format("INSERT INTO {0}({1}, position, pinned_at_ms) SELECT {1}, "
                                        "row_number() OVER (ORDER BY {1}), 1 FROM {2} WHERE "
                                        "json_type(unknown_json, '$.favoriteAtMs') = 'integer' ORDER BY {1} LIMIT 500",
                                        favourite_pins[k], keys[k], tables[k])));
    // 5% tagged.
    TOVA_CHECK(conn.execute(fmt::format("INSERT INTO {0}({1}, tag_pk) SELECT {1}, "
                                        "(SELECT tag_pk FROM tags WHERE id = printf('tag-%02d', ({1} / 20) % 20)) "
                                        "FROM {2} WHERE {1} % 20 = 3",
                                        tag_tables[k], keys[k], tables[k])));
    // 2,000 notes over the three kinds.
    TOVA_CHECK(conn.execute(fmt::format("INSERT INTO record_notes(kind, record_id, content, row_version, "
                                        "updated_at_ms) SELECT '{0}', id, 'a note on ' || id || ' about topic' || "
                                        "printf('%03d', {1} % 500), 1, 1 FROM {2} WHERE {1} % 150 = 7",
                                        kinds[k], keys[k], tables[k])));
  }
  // 200 content groups of three records each, kinds taken in turn.
  for (int g = 0; g < 200; ++g) {
    const std::string group = fmt::format("group-{:03d}", g);
    TOVA_CHECK(conn.execute("INSERT INTO content_groups(id, name, created_at_ms) VALUES (?1, ?1, ?2)",
                            {db::SqlValue(group), db::SqlValue(kBaseTime + std::int64_t{g} * 400'000)}));
    const int k = g % 3;
    for (int m = 0; m < 3; ++m) {
      // Members lie 7 apart and groups 300 apart, so no record joins two groups. Group 1 holds
      // paste indexes 1300, 1307 and 1314; the highest index, 60714, stays below kRecords. The
      // first member is always an archived record, since its index is a multiple of 10.
      const int i = 1000 + g * 300 + m * 7;
      TOVA_CHECK(conn.execute("INSERT INTO content_group_members(kind, record_id, group_id, position) "
                              "VALUES (?1, ?2, ?3, ?4)",
                              {db::SqlValue(kinds[k]), db::SqlValue(id_of(prefixes[k], i)), db::SqlValue(group),
                               db::SqlValue(std::int64_t{m})}));
    }
  }
  return Unit{};
}

}  // namespace tova::bench::record_pages

namespace tova::bench {

// Fills `store` (a new scratch folder named after `tag`) with the record-pages data.
inline void seed_record_pages_store(BenchStore& store, const std::string& tag) {
  using namespace record_pages;
  seed_bench_store(store, tag, [](Storage& st, std::int64_t file_pk) {
    // Ten transactions of 30,000 inserts each. kRecords must stay a multiple of 10,000, or the
    // last chunk would run past it.
    for (int first = 0; first < kRecords; first += 10'000)
      must(run_write_transaction(st, [&](db::Connection& conn) { return populate_chunk(conn, first, 10'000, file_pk); }),
           "populate");
    must(run_write_transaction(st, [](db::Connection& conn) { return populate_extras(conn); }), "extras");
  });
}

}  // namespace tova::bench
