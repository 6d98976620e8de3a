// Tag filter benchmarks: the predicate of each system tag, and of two user tags, counted over a
// whole record table. One store of 100,000 image records, 100,000 paste items and 100,000 path
// references with every state a filter reads mixed in: 10% archived, 2% with a note (and 0.5% with
// an empty one), 3% of the text paste items with saved text versions (5% of paste items are
// images), 2% AI cleanup suggestions (1% kept), LAN sync and transfer flags and LAN-minted ids,
// legacy group objects in `unknown_json` and content group members, clipboard collection objects
// (some kept by hand) and clipboard-made ids, near misses of each id form, and 10% user tagged.
// Each case runs `SELECT count(*) FROM <table> AS r WHERE <predicate>` 15 times, preparing it each
// time as a page statement would. Counters: median_ns (the p50), p99_ns, max_ns, and matches (the
// count, so a predicate that matches nothing shows).
//
// BM_TagFilter/<kind>/<tag> for kind ocr, paste, path_ref and tag
//   archive, note, paste-versions, ai-cleanup, user_tags (two user tags): target p50 ≤ 60 ms;
//   sync, transfer, group, clipboard (they read unknown_json): target p50 ≤ 120 ms.
// The kinds a tag cannot apply to ("0" predicates) are measured too.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "percentiles.h"
#include "records/tags_pins/system_tag_filters.h"
#include "storage/db.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace {

using namespace tova;
using tova::bench::BenchStore;
using tova::bench::seed_bench_store;
using tova::bench::die;
using tova::bench::make_scratch;
using tova::bench::must;

constexpr int kRecords = 100'000;
constexpr int kChunk = 10'000;
constexpr int kCallsPerCase = 15;
constexpr int kUserTags = 20;
constexpr std::int64_t kBaseTime = 1'700'000'000'000;

// A per-mille slot of record i, spread independently of i's residues so the states overlap the
// way they would in a real store (an archived record may also be a LAN one, and so on).
int slot(int i, std::uint32_t salt) {
  std::uint32_t h = static_cast<std::uint32_t>(i) * 2654435761u ^ (salt * 0x9e3779b9u);
  h ^= h >> 15;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  return static_cast<int>(h % 1000);
}

bool archived(int i) { return i % 10 == 0; }

// The record's id: mostly the plain form, 2% minted by LAN sync, 10% (images and path references)
// made by clipboard collection, and near misses of both forms that must not match.
std::string record_id(RecordKind kind, int i) {
  const int s = slot(i, 1);
  const std::uint64_t digest = std::uint64_t{static_cast<std::uint32_t>(i)} * 0x9e3779b97f4a7c15ull;
  if (s < 20) {
    std::string_view prefix = kind == RecordKind::Ocr ? "lan-" : kind == RecordKind::PathRef ? "lan-file-"
                              : (s % 2 == 0)                 ? "lan-paste-"
                                                             : "lan-live-";
    return fmt::format("{}{:048x}{:016x}", prefix, i, digest);
  }
  if (s < 25) {
    // 63 hex digits, or upper-case ones: LAN look-alikes.
    std::string_view prefix = kind == RecordKind::Ocr ? "lan-" : kind == RecordKind::PathRef ? "lan-file-"
                                                                                             : "lan-paste-";
    return s % 2 == 0 ? fmt::format("{}{:047x}{:016x}", prefix, i, digest)
                      : fmt::format("{}{:048X}{:016X}", prefix, i, digest);
  }
  if (kind != RecordKind::Paste && s >= 100 && s < 205) {
    std::string_view prefix = kind == RecordKind::Ocr ? "clipboard-image-" : "clipboard-file-";
    if (s >= 200) return fmt::format("{}0-{}-{}", prefix, kBaseTime + i, i);  // not a positive first part
    return fmt::format("{}{}-{}-{}", prefix, 1 + i % 4096, kBaseTime + i, i + 1);
  }
  std::string_view plain = kind == RecordKind::Ocr ? "img" : kind == RecordKind::Paste ? "paste" : "path";
  return fmt::format("{}-{:06d}", plain, i);
}

// The record's flags: always a few ordinary keys, then the LAN, legacy group and clipboard marks
// in their proportions (a legacy group with a numeric id is a near miss).
std::string unknown_json(RecordKind kind, int i) {
  std::string out = fmt::format(R"({{"sourceApp":"app-{}","captureSize":[{},{}])", i % 37, 640 + i % 700,
                                400 + i % 500);
  if (slot(i, 2) < 20) out += fmt::format(R"(,"favoriteAtMs":{})", kBaseTime + i);
  if (slot(i, 3) < 30) out += R"(,"lanSyncReceived":true)";
  if (slot(i, 4) < 20) out += R"(,"lanTransferReceived":true)";
  const int g = slot(i, 5);
  const std::string_view group_field = record_kind_group_field(kind);
  if (g < 15)
    out += fmt::format(R"(,"{}":{{"id":"legacy-{}","name":"Old group {}"}})", group_field, i / 4, i / 4);
  else if (g < 20)
    out += fmt::format(R"(,"{}":{{"id":{}}})", group_field, i);
  const int c = slot(i, 6);
  if (c < 250) {
    out += fmt::format(R"(,"clipboard_collection":{{"collectedAtMs":{},"sourceApp":"app-{}"}})", kBaseTime + i,
                       i % 37);
    if (c < 20) out += R"(,"clipboard_collection_manual":true)";
  }
  out += "}";
  return out;
}

Result<Unit, StorageError> populate_chunk(const db::Connection& conn, int first, int count, std::int64_t file_pk) {
  TOVA_TRY(auto img, conn.prepare("INSERT INTO ocr_records(id, timestamp_ms, result, archived_month, sort_key, "
                                  "unknown_json, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?2, ?2)"));
  TOVA_TRY(auto paste, conn.prepare("INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, "
                                    "byte_size, line_count, modified_at_ms, archived_month, unknown_json) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5, 64, 1, ?6, ?7, ?8)"));
  TOVA_TRY(auto path, conn.prepare("INSERT INTO path_references(id, original_path, filename, byte_size, "
                                   "created_at_ms, archived_month, unknown_json) VALUES (?1, ?2, ?3, 10, ?4, ?5, ?6)"));
  TOVA_TRY(auto note, conn.prepare("INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) "
                                   "VALUES (?1, ?2, ?3, 1, 1)"));
  TOVA_TRY(auto version, conn.prepare("INSERT INTO paste_text_versions(id, item_pk, ordinal, saved_at_ms, "
                                      "text_content) VALUES (?1, ?2, ?3, ?4, ?5)"));
  TOVA_TRY(auto cleanup, conn.prepare("INSERT INTO ai_cleanup_suggestions(kind, record_id, reason, content_version, "
                                      "state, created_at_ms) VALUES (?1, ?2, 'duplicate', 'v1', ?3, 1)"));
  TOVA_TRY(auto member, conn.prepare("INSERT INTO content_group_members(kind, record_id, group_id, position) "
                                     "VALUES (?1, ?2, ?3, ?4)"));
  TOVA_TRY(auto group, conn.prepare("INSERT OR IGNORE INTO content_groups(id, name, created_at_ms) VALUES (?1, ?1, 1)"));

  for (int i = first; i < first + count; ++i) {
    const std::int64_t t = kBaseTime + std::int64_t{i} * 1000;
    const std::optional<std::string> month = archived(i) ? std::optional<std::string>("2024-01") : std::nullopt;
    for (RecordKind kind : kAllRecordKinds) {
      const std::string id = record_id(kind, i);
      switch (kind) {
        case RecordKind::Ocr:
          img.reset();
          TOVA_CHECK(img.bind(1, id));
          TOVA_CHECK(img.bind(2, t));
          TOVA_CHECK(img.bind(3, fmt::format("recognised text of image {} with a few more words", i)));
          TOVA_CHECK(img.bind(4, month));
          TOVA_CHECK(img.bind(5, std::int64_t{i} + 1));
          TOVA_CHECK(img.bind(6, unknown_json(kind, i)));
          TOVA_CHECK(img.run());
          break;
        case RecordKind::Paste: {
          const bool image = slot(i, 7) < 50;
          paste.reset();
          TOVA_CHECK(paste.bind(1, id));
          TOVA_CHECK(paste.bind(2, image ? "image" : "text"));
          TOVA_CHECK(paste.bind(3, image ? std::optional<std::string>() : fmt::format("pasted snippet {}", i)));
          TOVA_CHECK(paste.bind(4, file_pk));
          TOVA_CHECK(paste.bind(5, fmt::format("snippet-{}.txt", i)));
          TOVA_CHECK(paste.bind(6, t));
          TOVA_CHECK(paste.bind(7, month));
          TOVA_CHECK(paste.bind(8, unknown_json(kind, i)));
          TOVA_CHECK(paste.run());
          const std::int64_t item_pk = conn.last_insert_rowid();
          if (!image && slot(i, 8) < 30) {
            for (int v = 1; v <= 1 + i % 3; ++v) {
              version.reset();
              TOVA_CHECK(version.bind(1, fmt::format("ver-{}-{}", i, v)));
              TOVA_CHECK(version.bind(2, item_pk));
              TOVA_CHECK(version.bind(3, v));
              TOVA_CHECK(version.bind(4, t + v));
              TOVA_CHECK(version.bind(5, fmt::format("edited snippet {} take {}", i, v)));
              TOVA_CHECK(version.run());
            }
          }
          break;
        }
        case RecordKind::PathRef:
          path.reset();
          TOVA_CHECK(path.bind(1, id));
          TOVA_CHECK(path.bind(2, fmt::format("/home/user/projects/dir{}/file-{}.txt", i % 100, i)));
          TOVA_CHECK(path.bind(3, fmt::format("file-{}.txt", i)));
          TOVA_CHECK(path.bind(4, t));
          TOVA_CHECK(path.bind(5, month));
          TOVA_CHECK(path.bind(6, unknown_json(kind, i)));
          TOVA_CHECK(path.run());
          break;
      }
      const std::string_view kind_name = record_kind_name(kind);
      if (const int n = slot(i, 9); n < 25) {
        note.reset();
        TOVA_CHECK(note.bind(1, kind_name));
        TOVA_CHECK(note.bind(2, id));
        TOVA_CHECK(note.bind(3, n < 20 ? fmt::format("a note on {}", id) : std::string()));
        TOVA_CHECK(note.run());
      }
      if (const int a = slot(i, 10); kind != RecordKind::PathRef && a < 30) {
        cleanup.reset();
        TOVA_CHECK(cleanup.bind(1, kind_name));
        TOVA_CHECK(cleanup.bind(2, id));
        TOVA_CHECK(cleanup.bind(3, a < 20 ? "suggested" : "kept"));
        TOVA_CHECK(cleanup.run());
      }
      if (slot(i, 11) < 20) {
        // Groups of about four members per kind, named by the record's block.
        const std::string group_id = fmt::format("group-{}-{}", kind_name, i / 200);
        group.reset();
        TOVA_CHECK(group.bind(1, group_id));
        TOVA_CHECK(group.run());
        member.reset();
        TOVA_CHECK(member.bind(1, kind_name));
        TOVA_CHECK(member.bind(2, id));
        TOVA_CHECK(member.bind(3, group_id));
        TOVA_CHECK(member.bind(4, i));
        TOVA_CHECK(member.run());
      }
    }
  }
  return Unit{};
}

// 20 user tags; 8% of the records of each kind carry one, 2% carry two.
Result<Unit, StorageError> populate_tags(const db::Connection& conn) {
  for (int t = 0; t < kUserTags; ++t)
    TOVA_CHECK(conn.execute("INSERT INTO tags(id, name, name_key) VALUES (?1, ?2, ?2)",
                            {db::SqlValue(fmt::format("tag-{:02d}", t)), db::SqlValue(fmt::format("tag {}", t))}));
  for (RecordKind kind : kAllRecordKinds) {
    const RecordKindFacts& f = record_kind_facts(kind);
    TOVA_TRY(auto link, conn.prepare(fmt::format("INSERT OR IGNORE INTO {}({}, tag_pk) VALUES (?1, "
                                                 "(SELECT tag_pk FROM tags WHERE id = ?2))",
                                                 f.tag_table, f.key_column)));
    for (int i = 0; i < kRecords; ++i) {
      const int s = slot(i, 12);
      if (s >= 100) continue;
      const std::int64_t pk = i + 1;  // rows went in in order, one per kind and index
      for (int n = 0; n < (s < 20 ? 2 : 1); ++n) {
        link.reset();
        TOVA_CHECK(link.bind(1, pk));
        TOVA_CHECK(link.bind(2, fmt::format("tag-{:02d}", (i / 7 + n * 5) % kUserTags)));
        TOVA_CHECK(link.run());
      }
    }
  }
  return Unit{};
}

BenchStore& bench_store() {
  static BenchStore store;
  static const bool filled = [] {
    seed_bench_store(store, "tag-filters", [](Storage& st, std::int64_t file_pk) {
      for (int first = 0; first < kRecords; first += kChunk)
        must(run_write_transaction(st, [&](db::Connection& conn) { return populate_chunk(conn, first, kChunk, file_pk); }),
             "populate");
      must(run_write_transaction(st, [](db::Connection& conn) { return populate_tags(conn); }), "tags");
    });
    return true;
  }();
  (void)filled;
  return store;
}

void run_filter_case(benchmark::State& state, RecordKind kind, std::vector<std::string> tag_ids) {
  Storage& st = *bench_store().storage;
  std::int64_t matches = 0;
  time_each_call(state, kCallsPerCase, [&](std::size_t) {
    std::vector<db::SqlValue> params;
    const auto predicate = system_tag_filter_sql(kind, "r", tag_ids, params);
    if (!predicate) die("no predicate for " + tag_ids.front());
    auto guard = must(lock_read_connection(st), "lock");
    matches = must((*guard).query_i64(
                       fmt::format("SELECT count(*) FROM {} AS r WHERE {}", record_kind_table(kind), *predicate), params),
                   "count");
  });
  state.counters["matches"] = static_cast<double>(matches);
}

struct TagCase {
  const char* name;
  std::vector<std::string> ids;
};

void register_all() {
  const std::vector<TagCase> cases = {
      {"archive", {"system:archive"}},
      {"note", {"system:note"}},
      {"paste-versions", {"system:paste-versions"}},
      {"ai-cleanup", {"system:ai-cleanup"}},
      {"user_tags", {"tag-03", "tag-07"}},
      {"sync", {"system:sync"}},
      {"transfer", {"system:transfer"}},
      {"group", {"system:group"}},
      {"clipboard", {"system:clipboard"}},
  };
  for (const TagCase& c : cases)
    for (RecordKind kind : kAllRecordKinds)
      benchmark::RegisterBenchmark(fmt::format("BM_TagFilter/{}/{}", record_kind_name(kind), c.name).c_str(),
                                   [kind, ids = c.ids](benchmark::State& s) { run_filter_case(s, kind, ids); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
}

// Registered while the program starts, so BENCHMARK_MAIN's flag handling sees the cases.
const bool kRegistered = (register_all(), true);

}  // namespace

BENCHMARK_MAIN();
