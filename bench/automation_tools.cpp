// The library tools of AI clients, called in process on two stores, of 1,000 and of 100,000 paste
// items (texts of about 300 bytes, 1% images, 1% tagged, 5% favourites, 10% archived) with a tenth
// as many path references; the default record filter with one excluded tag and every grant on.
// Every case runs on both (the last part of its name), so what grows with the library shows.
//
// BM_ListRecords/<case>: list_records of paste items, pages of 20.
//   offset_0, offset_tenth (10,000 on the large store): empty search. Target on the large store:
//   median_ns ≤ 30 ms.
//   search: a word that 10% of the texts hold, offset 0.
//   redacted: "redact" mode with 1% of the items private (a fake privacy resolver redacts each),
//             empty search, offset 0: every candidate is walked in memory.
// Counters: median_ns, p99_ns, max_ns of one call; total of the listing.
//
// BM_GetRecordImagePath: the image path of each of the 1,000 image paste items in turn (verified
// file, file policy with its kept path index, the content check). Target: median_ns ≤ 100 ms.
// BM_ReadRecordText/<page>: a 4 MiB paste text, pages of 8,192 characters at the start and at the
// end.
// BM_AddPasteText: add_paste_text of a short text under an AI write context (a new managed file and
// paste item each call); scope_ns is the median of insert_ai_write_scope alone, which copies every
// record visible to the AI into the write scope at the start of each AI write, and scope_share its
// part of median_ns.
//
// BM_FindFiles: find_files over a folder of 1,000 files of which 100 match the name (half of those
// used by path references, a fifth by paste items through external asset files, the rest free),
// restricted to that folder as the one allowed, on a library of as many asset files as records
// (1,000 or 100,000, each used by a paste item) and a tenth as many path references; each match
// runs a policy check. Target on the large library: median_ns ≤ 300 ms. first_ns is the first
// call, which also builds the library path index that the others reuse.
//
// BM_SendFilesAdmission: send_files of the folder's 100 matching files to a scripted LAN session
// (the tests' twin) on the same libraries: the policy check and sendability check of each path,
// admission and the start of the batch; the sender hands the files over at once and is waited for
// outside the timing, so one batch is active at a time.
// BM_ListTagsDuringHandOver/<free|held>: list_tags through the executor with the configuration lock
// taken as the audited call path takes it, with no batch running and while a batch's sender waits
// in a hand-over that the twin holds. Target: held no slower than free (the sender waits with no
// lock held).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/library/adding.h"
#include "automation/library/args.h"
#include "automation/library/listing.h"
#include "automation/library/record_image.h"
#include "automation/library/record_text.h"
#include "automation/library/write_scope.h"
#include "automation/state/automation_state.h"
#include "automation/tools/executor.h"
#include "automation/audit/audit.h"
#include "automation/config/files.h"
#include "automation/tools/device_call.h"
#include "automation/tools/device_tools.h"
#include "automation/tools/device_twin.h"
#include "automation/tools/file_search.h"
#include "commands/managed_state.h"
#include "core/runtime.h"
#include "settings/settings.h"
#include "core/crypto.h"
#include "core/json.h"
#include "support/image_fixtures.h"
#include "automation/visibility/privacy_hook.h"
#include "bench_support.h"
#include "percentiles.h"
#include "settings/retention_reader.h"
#include "storage/config_dir.h"
#include "storage/db.h"
#include "storage/store.h"

namespace {

using namespace tova;
using tova::automation::Config;
using tova::bench::BenchStore;
using tova::bench::must;

constexpr int kSmallLibrary = 1'000;
constexpr int kLargeLibrary = 100'000;
constexpr std::int64_t kBaseTime = 1'700'000'000'000;

Result<Unit, StorageError> seed_tool_rows(const db::Connection& conn, std::int64_t file_pk, int items) {
  TOVA_CHECK(conn.execute("INSERT INTO tags(id, name, name_key) VALUES ('tag-kept', 'Kept', 'kept'), "
                          "('tag-hidden', 'Hidden', 'hidden'), ('system:private', 'private', 'private')"));
  // Texts of about 300 bytes; every tenth holds "needle". 1% are images (no text), every 20th a
  // favourite, every 10th archived.
  TOVA_CHECK(conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
      "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, byte_size, line_count, "
      "modified_at_ms, archived_month, unknown_json) "
      "SELECT printf('paste-%06d', i), CASE WHEN i % 100 = 7 THEN 'image' ELSE 'text' END, "
      "CASE WHEN i % 100 = 7 THEN NULL ELSE printf('item %d %s ', i, CASE WHEN i % 10 = 3 THEN 'needle' ELSE 'hay' "
      "END) || substr(replace(hex(zeroblob(150)), '00', 'lorem ipsum '), 1, 280) END, ?1, printf('paste-%06d.txt', i), "
      "300, 1, ?3 + i * 1000, CASE WHEN i % 10 = 5 THEN '2023-10' END, "
      "CASE WHEN i % 20 = 9 THEN printf('{\"favoriteAtMs\":%d}', ?3 + i) ELSE '{}' END FROM n",
      {db::SqlValue(file_pk), db::SqlValue(std::int64_t{items}), db::SqlValue(kBaseTime)}));
  // 1% tagged, half of them with the excluded tag.
  TOVA_CHECK(conn.execute(
      "INSERT INTO paste_item_tags(item_pk, tag_pk) SELECT item_pk, (SELECT tag_pk FROM tags WHERE id = "
      "CASE WHEN item_pk % 200 = 1 THEN 'tag-hidden' ELSE 'tag-kept' END) FROM paste_items WHERE item_pk % 100 = 1"));
  TOVA_CHECK(conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, unknown_json) "
      "SELECT printf('ref-%05d', i), printf('/home/user/docs/f%02d/doc-%d.pdf', i % 50, i), printf('doc-%d.pdf', i), "
      "10, ?2 + i * 1000, '{}' FROM n",
      {db::SqlValue(std::int64_t{items / 10}), db::SqlValue(kBaseTime)}));
  return Unit{};
}

constexpr std::size_t kLongTextBytes = 4 * 1024 * 1024;

// Gives each image paste item a real PNG of its own inside the data folder, registered with its
// size and digest, and adds one paste item with a 4 MiB text.
Result<Unit, StorageError> seed_files(const std::filesystem::path& data_dir, const db::Connection& conn) {
  const image::fixtures::Bytes png = image::fixtures::make_png({.rows = {128}});
  const std::string bytes(png.begin(), png.end());
  const std::string digest = sha256_hex_of(bytes);
  TOVA_CHECK(conn.execute("INSERT INTO assets(kind, content_sha256, media_type, byte_size, created_at_ms) "
                          "VALUES ('image', ?1, 'image/png', ?2, 1)",
                          {db::SqlValue(digest), db::SqlValue(static_cast<std::int64_t>(bytes.size()))}));
  const std::int64_t asset = conn.last_insert_rowid();
  std::filesystem::create_directories(data_dir / "assets/paste/2023/10");
  TOVA_TRY(auto items, conn.prepare("SELECT item_pk, id FROM paste_items WHERE kind = 'image' ORDER BY item_pk"));
  std::vector<std::pair<std::int64_t, std::string>> images;
  while (true) {
    TOVA_TRY(bool more, items.step());
    if (!more) break;
    images.emplace_back(items.column_int64(0), items.column_text(1));
  }
  for (const auto& [pk, id] : images) {
    const std::string managed = "assets/paste/2023/10/" + id + ".png";
    std::ofstream(data_dir / managed, std::ios::binary) << bytes;
    TOVA_CHECK(conn.execute("INSERT INTO asset_files(asset_pk, managed_path, role, byte_size, sha256) "
                            "VALUES (?1, ?2, 'paste_image', ?3, ?4)",
                            {db::SqlValue(asset), db::SqlValue(managed),
                             db::SqlValue(static_cast<std::int64_t>(bytes.size())), db::SqlValue(digest)}));
    TOVA_CHECK(conn.execute("UPDATE paste_items SET asset_file_pk = ?1 WHERE item_pk = ?2",
                            {db::SqlValue(conn.last_insert_rowid()), db::SqlValue(pk)}));
  }
  std::string long_text;
  long_text.reserve(kLongTextBytes);
  while (long_text.size() + 12 <= kLongTextBytes) long_text += "lorem ipsum ";
  long_text.append(kLongTextBytes - long_text.size(), '.');
  TOVA_CHECK(conn.execute(
      "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, byte_size, line_count, modified_at_ms, "
      "unknown_json) SELECT 'paste-long', 'text', ?1, asset_file_pk, 'long.txt', ?2, 1, ?3, '{}' FROM paste_items "
      "WHERE kind = 'text' LIMIT 1",
      {db::SqlValue(long_text), db::SqlValue(static_cast<std::int64_t>(long_text.size())), db::SqlValue(kBaseTime)}));
  return Unit{};
}

// The store of `items` paste items, seeded on first use.
BenchStore& tools_store(int items) {
  static std::map<int, std::unique_ptr<BenchStore>> stores;
  std::unique_ptr<BenchStore>& store = stores[items];
  if (!store) {
    store = std::make_unique<BenchStore>();
    bench::seed_bench_store(*store, fmt::format("automation-tools-{}", items), [items](Storage& st, std::int64_t file_pk) {
      must(run_write_transaction(st, [&](db::Connection& conn) -> Result<Unit, StorageError> {
             TOVA_CHECK(seed_tool_rows(conn, file_pk, items));
             return seed_files(*st.data_directory(), conn);
           }),
           "seed");
    });
  }
  return *store;
}

// Every grant on; the default filter with one excluded tag.
Config tools_settings() {
  Config c;
  c.ai_enabled = true;
  auto& p = c.permissions;
  p.images = p.paste = p.references = p.transfer = p.groups = p.tags = p.favorites = true;
  p.read_text = {true, true};
  p.read_notes = true;
  p.image_paths = {true, true};
  p.actions = {true, true, true, true, true, true, true};
  c.record_filter.excluded_tag_ids = {"tag-hidden"};
  return c;
}

// 1% of the store's paste items private, redacted by a resolver that answers every private record.
void make_private_once(int items) {
  static std::map<int, bool> done;
  if (done[items]) return;
  done[items] = true;
  {
    Storage& st = *tools_store(items).storage;
    must(st.writer().conn.execute("INSERT INTO paste_item_tags(item_pk, tag_pk) SELECT item_pk, (SELECT tag_pk FROM "
                                  "tags WHERE id = 'system:private') FROM paste_items WHERE item_pk % 100 = 11"),
         "private");
    automation::set_resolve_record_privacy_hook(
        [](const db::Connection&, RecordKind, const std::string&) -> Result<std::optional<std::string>, StorageError> {
          return std::optional<std::string>("item [REDACTED] lorem ipsum");
        });
  }
}

struct ListCase {
  const char* search;
  bool tenth;  // at an offset of a tenth of the store, else at 0
  bool redacted;
};

void BM_ListRecords(benchmark::State& state, ListCase c, int items) {
  Storage& storage = *tools_store(items).storage;
  Config settings = tools_settings();
  if (c.redacted) {
    make_private_once(items);
    settings.record_filter.private_records = automation::PrivateRecordsMode::Redact;
  }
  automation::ListArgs args;
  args.kind = RecordKind::Paste;
  args.search = c.search;
  args.limit = 20;
  args.offset = c.tenth ? static_cast<std::uint32_t>(items / 10) : 0;
  std::vector<double> ns;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = must(automation::list_records_for_ai(storage, settings, args), "list");
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    total = static_cast<double>(r.get("total")->as_uint());
    if (r.get("records")->as_array().size() != 20) bench::die("a short page");
  }
  report_percentiles(state, ns);
  state.counters["total"] = total;
}


double ns_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

void BM_GetRecordImagePath(benchmark::State& state, int items) {
  Storage& storage = *tools_store(items).storage;
  const Config settings = tools_settings();
  std::vector<std::string> ids;
  for (int i = 7; i <= items; i += 100) ids.push_back(fmt::format("paste-{:06d}", i));
  std::size_t next = 0;
  std::vector<double> ns;
  for (auto _ : state) {
    json::Object args;
    args.append("kind", "paste");
    args.append("recordId", ids[next++ % ids.size()]);
    const json::Value arguments(std::move(args));
    const auto t0 = std::chrono::steady_clock::now();
    must(automation::get_record_image_path(storage, settings, arguments), "image path");
    ns.push_back(ns_since(t0));
  }
  report_percentiles(state, ns);
}

void BM_ReadRecordText(benchmark::State& state, std::uint32_t offset, int items) {
  Storage& storage = *tools_store(items).storage;
  const Config settings = tools_settings();
  json::Object args;
  args.append("kind", "paste");
  args.append("recordId", "paste-long");
  args.append("offset", offset);
  args.append("limit", automation::kTextPageMax);
  if (offset > 0) {
    // A later page names the version the first page gave.
    json::Object first;
    first.append("kind", "paste");
    first.append("recordId", "paste-long");
    auto page = must(automation::read_record_text(storage, settings, json::Value(std::move(first))), "first page");
    args.append("version", page.get("version")->as_string());
  }
  const json::Value arguments(std::move(args));
  std::vector<double> ns;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto page = must(automation::read_record_text(storage, settings, arguments), "read text");
    ns.push_back(ns_since(t0));
    if (page.get("text")->as_string().empty()) bench::die("an empty page");
  }
  report_percentiles(state, ns);
}

// The bench's own configuration folder (retention settings, AI-access settings), put in force once.
const std::filesystem::path& bench_config_folder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path made = bench::make_scratch("automation-tools-config");
    set_config_dir_override(made);
    return made;
  }();
  return folder;
}

void BM_AddPasteText(benchmark::State& state, int items) {
  Storage& storage = *tools_store(items).storage;
  // The adding stores read the retention settings from a configuration folder of the bench's own.
  static const bool configured = [] {
    bench_config_folder();
    install_retention_settings_reader();
    return true;
  }();
  (void)configured;
  const Config settings = tools_settings();
  std::vector<double> ns, scope_ns;
  int n = 0;
  for (auto _ : state) {
    automation::TextArgs args;
    args.request_id = fmt::format("bench-add-{}-{}", items, n++);
    args.text = "a text added by the benchmark, " + args.request_id;
    // The operation row the executor registers before the write (its changes refer to it).
    must(storage.writer().conn.execute("INSERT INTO ai_operations(id, task_id, task_name, tool, fingerprint, "
                                       "created_at_ms, state) VALUES (?1, 'bench', 'bench', 'add_paste_text', '', "
                                       "1, 'running')",
                                       {db::SqlValue(args.request_id)}),
         "operation");
    {
      auto context = automation::enter_tool_write_context(args.request_id, settings);
      const auto t0 = std::chrono::steady_clock::now();
      must(automation::add_paste_text_for_ai(storage, settings, args), "add");
      ns.push_back(ns_since(t0));
    }
    // The scope copy alone, in a transaction that is rolled back.
    auto writer = must(lock_writer_connection(storage), "writer");
    must((*writer).execute("BEGIN IMMEDIATE"), "begin");
    const auto t0 = std::chrono::steady_clock::now();
    must(insert_ai_write_scope(*writer, automation::ai_write_scope_of(settings)), "scope");
    scope_ns.push_back(ns_since(t0));
    must((*writer).execute("ROLLBACK"), "rollback");
  }
  report_percentiles(state, ns);
  std::sort(scope_ns.begin(), scope_ns.end());
  state.counters["scope_ns"] = scope_ns[scope_ns.size() / 2];
  state.counters["scope_share"] = scope_ns[scope_ns.size() / 2] / state.counters["median_ns"];
}
constexpr int kFindFolderFiles = 1'000;
constexpr int kFindMatches = 100;

// Index `i` of the search folder: every tenth file matches the name searched for.
std::string find_bench_name(int i) {
  return i % 10 == 0 ? fmt::format("match-{:04d}.txt", i) : fmt::format("other-{:04d}.dat", i);
}

// `items` asset files, each with its own content and paste item; `items / 10` path references, the
// first 50 on matching files of `folder`; 20 further matching files are external asset files.
Result<Unit, StorageError> seed_find_rows(const db::Connection& conn, const std::filesystem::path& folder, int items) {
  TOVA_CHECK(conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO assets(kind, created_at_ms) SELECT 'text', i FROM n",
      {db::SqlValue(std::int64_t{items})}));
  TOVA_CHECK(conn.execute(
      "INSERT INTO asset_files(asset_pk, managed_path, byte_size) SELECT asset_pk, "
      "printf('assets/paste/2023/10/find-%06d.txt', asset_pk), 300 FROM assets WHERE kind = 'text' "
      "AND asset_pk NOT IN (SELECT asset_pk FROM asset_files)"));
  TOVA_CHECK(conn.execute(
      "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, byte_size, line_count, "
      "modified_at_ms, unknown_json) SELECT printf('find-%06d', asset_file_pk), 'text', 'text', asset_file_pk, "
      "printf('find-%06d.txt', asset_file_pk), 4, 1, ?1 + asset_file_pk, '{}' FROM asset_files "
      "WHERE managed_path LIKE 'assets/paste/2023/10/find-%'",
      {db::SqlValue(kBaseTime)}));
  TOVA_CHECK(conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, unknown_json) "
      "SELECT printf('find-ref-%05d', i), printf('/home/user/docs/f%02d/doc-%d.pdf', i % 50, i), "
      "printf('doc-%d.pdf', i), 10, ?2 + i, '{}' FROM n",
      {db::SqlValue(std::int64_t{items / 10}), db::SqlValue(kBaseTime)}));
  for (int m = 0; m < 70; ++m) {
    const std::string path = (folder / find_bench_name(m * 10)).native();
    if (m < 50) {
      TOVA_CHECK(conn.execute("UPDATE path_references SET original_path = ?1 WHERE id = ?2",
                              {db::SqlValue(path), db::SqlValue(fmt::format("find-ref-{:05d}", m + 1))}));
    } else {
      TOVA_CHECK(conn.execute("UPDATE asset_files SET managed_path = NULL, external_path = ?1 WHERE asset_file_pk = "
                              "(SELECT asset_file_pk FROM paste_items WHERE id = printf('find-%06d', ?2))",
                              {db::SqlValue(path), db::SqlValue(std::int64_t{m * 7 + 2})}));
    }
  }
  return Unit{};
}

struct FindBench {
  std::filesystem::path folder;
  BenchStore store;
};

FindBench& find_bench(int items) {
  static std::map<int, std::unique_ptr<FindBench>> benches;
  std::unique_ptr<FindBench>& b = benches[items];
  if (!b) {
    b = std::make_unique<FindBench>();
    b->folder = std::filesystem::canonical(bench::make_scratch(fmt::format("find-files-{}", items)));
    for (int i = 0; i < kFindFolderFiles; ++i) std::ofstream(b->folder / find_bench_name(i)) << "file " << i;
    bench::seed_bench_store(b->store, fmt::format("find-files-store-{}", items), [&](Storage& st, std::int64_t) {
      must(run_write_transaction(st, [&](db::Connection& conn) { return seed_find_rows(conn, b->folder, items); }),
           "seed");
    });
  }
  return *b;
}

void BM_FindFiles(benchmark::State& state, int items) {
  FindBench& b = find_bench(items);
  Config settings = tools_settings();
  settings.restrict_file_access = true;
  settings.allowed_folders = {b.folder.native()};
  json::Object args;
  args.append("directory", b.folder.native());
  args.append("nameContains", "MATCH-");
  args.append("limit", kFindMatches);
  const json::Value arguments(std::move(args));
  std::vector<double> ns;
  double first = -1;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = must(automation::find_files(*b.store.storage, settings, arguments), "find files");
    ns.push_back(ns_since(t0));
    if (first < 0) first = ns.back();
    if (r.get("files")->as_array().size() != kFindMatches || r.get("truncated")->as_bool())
      bench::die("find_files missed matches");
  }
  state.counters["first_ns"] = first;
  report_percentiles(state, ns);
}

// The states, the runtime and the scripted LAN session the device tools run on, over the file
// search's library and folder; AI access on with that folder allowed.
struct DeviceBench {
  StateRegistry states;
  std::shared_ptr<AutomationState> automation = std::make_shared<AutomationState>();
  std::shared_ptr<StorageState> storage;
  std::shared_ptr<tova::testing::DeviceTwin> twin = std::make_shared<tova::testing::DeviceTwin>();
  Runtime runtime{2};
  std::vector<std::string> paths;
  int next_request = 0;

  automation::DeviceToolCall call(std::string_view tool, const json::Value& arguments) {
    return automation::DeviceToolCall{.app = automation::AppHandle{&states, &runtime},
                                      .automation = automation,
                                      .storage = storage,
                                      .services = twin,
                                      .fingerprint = automation::request_fingerprint(tool, arguments)};
  }
  json::Value send_arguments(std::size_t count) {
    json::Object args;
    args.append("requestId", fmt::format("bench-send-{}", next_request++));
    json::Array list;
    for (std::size_t i = 0; i < count; ++i) list.emplace_back(paths[i]);
    args.append("paths", std::move(list));
    return json::Value(std::move(args));
  }
};

DeviceBench& device_bench(int items) {
  static std::map<int, std::unique_ptr<DeviceBench>> benches;
  std::unique_ptr<DeviceBench>& d = benches[items];
  if (!d) {
    FindBench& find = find_bench(items);
    Config settings = tools_settings();
    settings.token = std::string(64, 'a');
    settings.restrict_file_access = true;
    settings.allowed_folders = {find.folder.native()};
    must(automation::write_automation_config(settings, bench_config_folder()), "settings");
    d = std::make_unique<DeviceBench>();
    d->storage = std::make_shared<StorageState>(*find.store.state);
    d->states.manage(d->automation);
    d->states.manage(d->storage);
    d->twin->host("local-a", {"peer-b"});
    for (int m = 0; m < kFindMatches; ++m) d->paths.push_back((find.folder / find_bench_name(m * 10)).native());
  }
  return *d;
}

void BM_SendFilesAdmission(benchmark::State& state, int items) {
  DeviceBench& d = device_bench(items);
  std::vector<double> ns;
  for (auto _ : state) {
    const json::Value arguments = d.send_arguments(d.paths.size());
    const automation::DeviceToolCall call = d.call("send_files", arguments);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = must(automation::send_files(call, arguments), "send files");
    ns.push_back(ns_since(t0));
    if (r.get("files")->as_array().size() != d.paths.size()) bench::die("send_files dropped paths");
    if (!d.runtime.wait_idle(std::chrono::seconds(60))) bench::die("the sender did not finish");
  }
  report_percentiles(state, ns);
}

void BM_ListTagsDuringHandOver(benchmark::State& state, bool held, int items) {
  DeviceBench& d = device_bench(items);
  if (held) {
    d.twin->hold_hand_overs();
    const std::size_t before = d.twin->transfer_calls().size();
    const json::Value arguments = d.send_arguments(1);
    must(automation::send_files(d.call("send_files", arguments), arguments), "send files");
    if (!d.twin->wait_for_hand_overs(before + 1, 30'000)) bench::die("no hand-over began");
  }
  const automation::AppHandle app{&d.states, &d.runtime};
  const json::Value no_arguments{json::Object{}};
  std::vector<double> ns;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::lock_guard configuration(settings_write_lock());
      must(automation::tools::call_automation_tool(app, "list_tags", no_arguments), "list tags");
    }
    ns.push_back(ns_since(t0));
  }
  if (held) {
    d.twin->release_hand_overs();
    if (!d.runtime.wait_idle(std::chrono::seconds(60))) bench::die("the sender did not finish");
  }
  report_percentiles(state, ns);
}

// Every case on both stores, the small one first.
void register_tool_benchmarks() {
  for (const int items : {kSmallLibrary, kLargeLibrary}) {
    const std::string size = items == kSmallLibrary ? "1k" : "100k";
    auto named = [&](std::string_view name) { return fmt::format("{}/{}", name, size); };
    for (const auto& [name, c] : {std::pair{"BM_ListRecords/offset_0", ListCase{"", false, false}},
                                  std::pair{"BM_ListRecords/offset_tenth", ListCase{"", true, false}},
                                  std::pair{"BM_ListRecords/search", ListCase{"NEEDLE", false, false}}})
      benchmark::RegisterBenchmark(named(name).c_str(), BM_ListRecords, c, items)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(21);
    benchmark::RegisterBenchmark(named("BM_GetRecordImagePath").c_str(), BM_GetRecordImagePath, items)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(51);
    benchmark::RegisterBenchmark(named("BM_ReadRecordText/first_page").c_str(), BM_ReadRecordText, 0u, items)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(11);
    benchmark::RegisterBenchmark(named("BM_ReadRecordText/last_page").c_str(), BM_ReadRecordText,
                                 static_cast<std::uint32_t>(kLongTextBytes - 100), items)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(11);
    benchmark::RegisterBenchmark(named("BM_AddPasteText").c_str(), BM_AddPasteText, items)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(21);
    benchmark::RegisterBenchmark(named("BM_FindFiles").c_str(), BM_FindFiles, items)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(21);
    benchmark::RegisterBenchmark(named("BM_SendFilesAdmission").c_str(), BM_SendFilesAdmission, items)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(21);
    for (const bool held : {false, true})
      benchmark::RegisterBenchmark(named(held ? "BM_ListTagsDuringHandOver/held" : "BM_ListTagsDuringHandOver/free")
                                       .c_str(),
                                   BM_ListTagsDuringHandOver, held, items)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(51);
    // Last: it makes 1% of the store private for good.
    benchmark::RegisterBenchmark(named("BM_ListRecords/redacted").c_str(), BM_ListRecords, ListCase{"", false, true},
                                 items)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(7);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_tool_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
