// The application's memory as its library grows, under a live load: the application (started as
// the headless bridge starts it, in this process, on a scratch home) collects from the in-memory
// clipboard twin through its own collection worker, answers MCP calls on its automation endpoint
// and keeps a Markdown mirror of the library. Printed: this process's resident size (VmRSS) and
// anonymous memory (RssAnon, and Anonymous of smaps_rollup) in these states:
//
// start: the application started on an empty store, nothing done yet.
// empty: the same after TOVALINE_BENCH_WARMUP_SECONDS (30 unless set) of the load (the recogniser
//   loaded, the endpoint and the mirror running), the store still near empty: the reference.
// loaded: the store seeded in bulk to TOVALINE_BENCH_RECORDS (15,000 unless set) records, then
//   TOVALINE_BENCH_LOAD_SECONDS (120 unless set) of the load; the highest resident size seen
//   during it is `loaded_peak`.
// empty_idle: the empty store TOVALINE_BENCH_IDLE_SECONDS (60 unless set) after the warm-up's load.
// idle: the loaded store as long after its load.
// trimmed (diagnosis): after idle, once the allocator was made to hand back its free pages; what
//   it gives back was held free, not live.
//
// The load: a clipboard copy every 200 ms, every fourth an image (a screenshot of the OCR
// fixtures, one pixel changed per copy so each is a new image) that the collection recognises;
// an MCP tools/call every 500 ms (list_records of the pastes, of a search, of the images in turn); a
// Markdown mirror pass (the sync command) every 60 s. Targets: loaded − empty ≤ 100 MB resident,
// idle − empty ≤ 30 MB; idle − empty_idle is what the library itself keeps at idle. The recogniser
// is part of `empty` and `loaded` (some 350–450 MB while it is in use, whatever the library's
// size) and of neither idle reading (it is let go after 30 s without runs); `start` has none of it.
//
// The bulk seed writes text pastes straight into the store's tables (as the mirror bench does),
// each of them a record the mirror, the lists and the endpoint see like a collected one.
//
//   build-bench/bench_library_memory [--resource-dir=DIR]
//
// Run it under heaptrack (heaptrack build-bench/bench_library_memory) to attribute the memory; with
// TOVALINE_BENCH_EXIT_AT_IDLE set the process ends right after the idle reading, so heaptrack's
// "leaked" memory is what was held at idle.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_dispatch.h"
#include "bench_support.h"
#include "clipboard_collection/pasteboard_access.h"
#include "commands/command_dispatcher.h"
#include "core/json.h"
#include "core/resource_dir.h"
#include "image_codec/image_codec.h"
#include "platform/memory_clipboard_host.h"
#include "shell/application.h"
#include "storage/config_dir.h"
#include "storage/record_rows.h"
#include "storage/store.h"
#include "support/http_probe.h"

namespace {

using namespace tova;
using tova::bench::die;
using tova::bench::must;
namespace fs = std::filesystem;
namespace probe = tova::automation::probe;
using Clock = std::chrono::steady_clock;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

struct Options {
  fs::path resource_dir = fs::path(TOVALINE_EXE).parent_path() / "resources";
};
Options& options() {
  static Options o;
  return o;
}

// This process's memory in MB: VmRSS and RssAnon of /proc/self/status, Anonymous of smaps_rollup.
struct Memory {
  double rss = 0, anon = 0, rollup_anon = 0;
};
double kb_field(const char* file, const std::string& field) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  return 0;
}
Memory memory_now() {
  return {kb_field("/proc/self/status", "VmRSS"), kb_field("/proc/self/status", "RssAnon"),
          kb_field("/proc/self/smaps_rollup", "Anonymous")};
}

// One command through the application's dispatcher, as the bridge sends it: its reply, or its
// error's text.
Result<json::Value, std::string> try_call(Application& app, const std::string& name, const json::Value& args) {
  return tova::bench::try_command(app.dispatcher(), name, args);
}

// The same, stopping on an error.
json::Value call(Application& app, const std::string& name, json::Value args) {
  auto reply = try_call(app, name, std::move(args));
  if (!reply) die(name + ": " + reply.error());
  return std::move(reply).value();
}

const json::Value& member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  if (m == nullptr) die("no " + std::string(key) + " in " + json::to_compact(v));
  return *m;
}

// The images copied: the OCR fixtures' screenshots, decoded once.
std::vector<image::Image> load_images() {
  std::vector<image::Image> out;
  const fs::path folder = fs::path(TOVALINE_SOURCE_DIR) / "bench" / "fixtures" / "ocr_screens";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".png") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto decoded = image::decode_any(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!decoded) die("cannot decode " + f.string());
    out.push_back(std::move(decoded).value());
  }
  if (out.empty()) die("no fixture images in " + folder.string());
  return out;
}

std::string paste_text(std::int64_t index) {
  static const char* const words[] = {"alpha", "bravo", "charlie", "delta", "echo",  "foxtrot", "golf",
                                      "hotel", "india", "juliet",  "kilo",  "lima",  "mike",    "november",
                                      "oscar", "papa",  "quebec",  "romeo", "sierra", "tango",  "uniform"};
  std::string text = "Copied " + std::to_string(index) + ":";
  std::uint64_t x = 0x9E3779B97F4A7C15ULL ^ (static_cast<std::uint64_t>(index) * 0x100000001B3ULL);
  const std::size_t length = 80 + static_cast<std::size_t>(index % 7) * 60;
  while (text.size() < length) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    text += ' ';
    text += words[x % (sizeof(words) / sizeof(words[0]))];
  }
  return text;
}

class Rig {
 public:
  Rig() {
    home_ = tova::bench::make_scratch("library-memory");
    for (const auto& [name, folder] : std::vector<std::pair<const char*, const char*>>{
             {"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "state"}, {"XDG_CONFIG_HOME", "config"},
             {"XDG_CACHE_HOME", "cache"}}) {
      fs::create_directories(home_ / folder);
      ::setenv(name, (home_ / folder).c_str(), 1);
    }
    // Never the user's keyring.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tovaline-bench-has-no-session-bus", 1);
    ::unsetenv("DISPLAY");
    set_resource_dir_override(options().resource_dir);
    StartOptions start;
    start.mode = RunMode::Bridge;
    auto started = Application::start(start);
    if (!started) die("start the application: " + started.error().alert);
    app_ = std::move(started).value();
    host_ = std::make_shared<MemoryClipboardHost>();
    install_clipboard_host(host_);
    app_->start_background_work();
    images_ = load_images();
  }
  ~Rig() { stop_recognition(); }

  Application& app() { return *app_; }

  // What the window does with each collected image: the record read, the local engine loaded, the
  // record's image recognised and the text written back, one image at a time, on a thread of its
  // own (the window's recognition queue).
  void start_recognition() {
    recogniser_ = std::thread([this] {
      std::int64_t last_seen = 0;
      while (!stop_.load()) {
        {
          std::unique_lock lock(wake_mutex_);
          wake_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stop_.load() || pending_ > 0; });
          pending_ = 0;
        }
        const auto found = unrecognised_after(last_seen);
        caught_up_.store(found.empty());
        for (const auto& [pk, id] : found) {
          if (stop_.load()) break;
          last_seen = std::max(last_seen, pk);
          recognise(id);
        }
      }
    });
  }
  // Until every image collected so far has been recognised (the queue runs behind the copies on
  // a busy machine): the idle time starts after the queue's last run, as in the window.
  void wait_recognition_caught_up() {
    caught_up_.store(false);
    while (!caught_up_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  void stop_recognition() {
    stop_.store(true);
    wake_.notify_all();
    if (recogniser_.joinable()) recogniser_.join();
  }

  // Collection of text, images and files, recognition of collected images on; AI access at a free
  // port; the mirror of every kind of the whole history into a scratch folder.
  void configure() {
    const std::uint16_t port = testing_port();
    call(*app_, "configure_device_transfer_ai",
         json::Object{{"enabled", true},
                      {"allowedFolders", json::Array{}},
                      {"port", static_cast<std::uint64_t>(port)},
                      // Reading the lists and texts of images and pastes, nothing written.
                      {"permissions", json::Object{{"images", true},
                                                   {"paste", true},
                                                   {"references", true},
                                                   {"readText", json::Object{{"images", true}, {"paste", true}}}}}});
    const json::Value config = call(*app_, "get_device_transfer_ai_config", json::Object{});
    const json::Value& server = member(member(config, "mcpServers"), "tovaline");
    const std::string url = member(server, "url").as_string();
    port_ = static_cast<std::uint16_t>(std::atoi(url.c_str() + url.rfind(':') + 1));
    for (const auto& m : member(server, "headers").as_object())
      if (m.first == "Authorization") token_ = m.second.as_string().substr(std::string("Bearer ").size());
    if (token_.empty()) die("no token in " + json::to_compact(server));
    for (int i = 0; i < 200 && !endpoint_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!endpoint_running()) die("the endpoint did not start");

    mirror_dir_ = home_ / "mirror";
    fs::create_directories(mirror_dir_);
    json::Value view = call(*app_, "get_markdown_mirror", json::Object{});
    json::Object mirror = member(view, "config").as_object();
    auto set = [&mirror](std::string_view key, json::Value v) { mirror.set(std::string(key), std::move(v)); };
    set("enabled", true);
    set("directory", mirror_dir_.string());
    set("kinds", json::Array{"ocr", "paste", "path_ref"});
    set("includeHistory", true);
    call(*app_, "save_markdown_mirror",
         json::Object{{"config", mirror}, {"revision", member(view, "revision")},
                      {"storageRevision", member(view, "storageRevision")}});
  }

  // The load for `seconds`: copies every 200 ms (every fourth an image), an MCP call every 500 ms,
  // a mirror pass every 60 s (the first at once). `peak` gets the highest resident size seen.
  void load(int seconds, double& peak) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    // The passes on a thread of their own: a pass over the whole library takes longer than the
    // copies' period, and the copies go on meanwhile as they do in the application.
    std::atomic<bool> done{false};
    std::thread passes([&] {
      while (!done.load()) {
        const auto next = Clock::now() + std::chrono::seconds(60);
        mirror_pass();
        while (!done.load() && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    auto next_copy = Clock::now(), next_call = Clock::now();
    while (Clock::now() < end) {
      const auto now = Clock::now();
      if (now >= next_copy) {
        copy();
        next_copy += std::chrono::milliseconds(200);
        if (next_copy < Clock::now()) next_copy = Clock::now();
      }
      if (now >= next_call) {
        mcp_call();
        next_call += std::chrono::milliseconds(500);
        if (next_call < Clock::now()) next_call = Clock::now();
      }
      peak = std::max(peak, memory_now().rss);
      std::this_thread::sleep_until(std::min({next_copy, next_call, end}));
    }
    done.store(true);
    passes.join();
  }

  // Text pastes written straight into the tables until the store holds `records` records.
  void seed_to(std::int64_t records) {
    auto state = app_->states().try_get<StorageState>();
    if (!state) die("no store");
    auto guard = must(read_storage_state(*state), "storage guard");
    const std::int64_t have = record_count();
    if (have >= records) return;
    must(run_write_transaction(*guard,
                               [&](db::Connection& conn) -> Result<Unit, StorageError> {
                                 TOVA_CHECK(conn.execute("INSERT INTO assets(kind, created_at_ms) VALUES ('text', 1)"));
                                 TOVA_CHECK(conn.execute(
                                     "INSERT INTO asset_files(asset_pk, managed_path) VALUES (?1, 'assets/paste/seed.txt')",
                                     {db::SqlValue(conn.last_insert_rowid())}));
                                 const std::int64_t file_pk = conn.last_insert_rowid();
                                 const json::Value none(json::Object{});
                                 const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count();
                                 const std::int64_t count = records - have;
                                 for (std::int64_t i = 0; i < count; ++i) {
                                   const std::string text = paste_text(1'000'000 + i);
                                   PasteItemWrite w;
                                   w.id = "seed-" + std::to_string(100000 + i);
                                   w.filename = w.id + ".txt";
                                   w.text_content = text;
                                   w.asset_file_pk = file_pk;
                                   w.byte_size = text.size();
                                   w.line_count = 1;
                                   // Spread over the last 30 days, before anything collected.
                                   w.modified_at_ms = wall - 3'600'000 - (count - i) * (30LL * 86'400'000 / count);
                                   TOVA_CHECK(upsert_paste_item(conn, w, none));
                                 }
                                 return Unit{};
                               }),
         "seed");
  }

  std::int64_t record_count() {
    auto state = app_->states().try_get<StorageState>();
    auto guard = must(read_storage_state(*state), "storage guard");
    auto conn = must(lock_read_connection(*guard), "connection");
    return must(conn->query_i64("SELECT (SELECT count(*) FROM paste_items) + (SELECT count(*) FROM ocr_records) + "
                                "(SELECT count(*) FROM path_references)"),
                "count");
  }
  std::string tally() {
    auto state = app_->states().try_get<StorageState>();
    auto guard = must(read_storage_state(*state), "storage guard");
    auto conn = must(lock_read_connection(*guard), "connection");
    auto n = [&](const char* sql) { return std::to_string(must(conn->query_i64(sql), sql)); };
    return "pastes " + n("SELECT count(*) FROM paste_items") + " (images " +
           n("SELECT count(*) FROM paste_items WHERE kind = 'image'") + "), ocr records " +
           n("SELECT count(*) FROM ocr_records") + " (recognised " +
           n("SELECT count(*) FROM ocr_records WHERE result <> ''") + "); copies " + std::to_string(copies_) + ", mcp calls " +
           std::to_string(calls_) + ", mirror passes " + std::to_string(passes_.load());
  }

 private:
  static std::uint16_t testing_port() {
    probe::HeldPort held;
    return held.port();  // free a moment ago; released when `held` goes
  }

  bool endpoint_running() {
    const json::Value s = call(*app_, "get_device_transfer_settings", json::Object{});
    const json::Value* running = s.get("running");
    return running != nullptr && running->is_bool() && running->as_bool();
  }

  void copy() {
    const std::int64_t n = copies_++;
    MemoryClipContent content;
    if (n % 4 == 3) {
      image::Image img = images_[static_cast<std::size_t>(n / 4) % images_.size()];
      // One pixel changed per copy: a new image each time, never a repeat of one stored.
      const std::size_t bpp = img.data.size() / (static_cast<std::size_t>(img.width) * img.height);
      const std::size_t at = (static_cast<std::size_t>(n / 4) * 7919 % (img.width * img.height)) * bpp;
      img.data[at] ^= 0x5a;
      img.data[at + bpp - 1] ^= static_cast<std::uint8_t>(n >> 8);
      auto png = image::encode_png(img);
      if (!png) die("cannot encode a copied image");
      content.entries.emplace_back(std::string(clip_type::kPng), std::string(png->begin(), png->end()));
    } else {
      content.entries.emplace_back(std::string(clip_type::kUtf8Text), paste_text(n));
    }
    host_->set_content(std::move(content));
    if (n % 4 == 3) {
      std::lock_guard lock(wake_mutex_);
      ++pending_;
      wake_.notify_all();
    }
  }

  // The image records without text collected after record `after`, oldest first.
  std::vector<std::pair<std::int64_t, std::string>> unrecognised_after(std::int64_t after) {
    auto state = app_->states().try_get<StorageState>();
    auto guard = must(read_storage_state(*state), "storage guard");
    auto conn = must(lock_read_connection(*guard), "connection");
    auto stmt = must(conn->prepare("SELECT record_pk, id FROM ocr_records WHERE record_pk > ?1 AND result = '' AND "
                                   "image_asset_file_pk IS NOT NULL ORDER BY record_pk"),
                     "select");
    must(stmt.bind(1, after), "bind");
    std::vector<std::pair<std::int64_t, std::string>> out;
    while (must(stmt.step(), "step")) out.emplace_back(stmt.column_int64(0), stmt.column_text(1));
    return out;
  }

  void recognise(const std::string& id) {
    json::Value record = call(*app_, "get_history_record", json::Object{{"recordId", id}});
    if (record.is_null()) return;
    const json::Value status = call(*app_, "initialize_local_ocr", json::Object{});
    if (member(status, "phase").as_string() != "ready") die("the local engine: " + json::to_compact(status));
    const json::Value* asset = record.get("assetFilePk");
    if (asset == nullptr) asset = record.get("imageAssetFilePk");
    if (asset == nullptr) die("no image in " + json::to_compact(record).substr(0, 400));
    const std::string request = "bench-" + std::to_string(++recognitions_);
    const json::Value result =
        call(*app_, "recognize_local_ocr_file",
             json::Object{{"request", json::Object{{"assetFilePk", *asset}, {"requestId", request}}}});
    call(*app_, "finish_ocr_request", json::Object{{"requestId", request}});
    // As the window writes it: a record that moved on meanwhile (another writer's step) is read
    // again and written against its new version, unless it has text by then.
    for (int attempt = 0;; ++attempt) {
      json::Object updated = record.as_object();
      updated.set("result", member(result, "text"));
      updated.set("engine", "local");
      updated.set("model", member(result, "model"));
      auto written = try_call(*app_, "update_history_record", json::Object{{"record", updated}, {"moveToFront", false}});
      if (written) break;
      if (attempt == 3) die("update_history_record: " + written.error());
      record = call(*app_, "get_history_record", json::Object{{"recordId", id}});
      const json::Value* text = record.is_null() ? nullptr : record.get("result");
      if (record.is_null() || (text != nullptr && text->is_string() && !text->as_string().empty())) return;
    }
    ++recognised_;
  }

  void mcp_call() {
    const std::int64_t n = calls_++;
    std::string params;
    switch (n % 3) {
      case 0: params = R"({"name":"list_records","arguments":{"kind":"paste"}})"; break;
      case 1: params = R"({"name":"list_records","arguments":{"kind":"paste","search":"charlie"}})"; break;
      default: params = R"({"name":"list_records","arguments":{"kind":"ocr"}})"; break;
    }
    const std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(n + 1) +
                             R"(,"method":"tools/call","params":)" + params + "}";
    const probe::HttpReply reply = probe::exchange(port_, probe::mcp_post(port_, token_, body));
    if (reply.status != 200 || reply.body.find("\"isError\":true") != std::string::npos)
      die("an MCP call answered " + std::to_string(reply.status) + ": " + reply.body.substr(0, 300));
  }

  void mirror_pass() {
    const json::Value view = call(*app_, "get_markdown_mirror", json::Object{});
    auto synced = try_call(*app_, "sync_markdown_mirror", json::Object{{"revision", member(view, "revision")},
                                                                       {"storageRevision", member(view, "storageRevision")}});
    // A pass of the mirror's own (after the records changed) may be running: that is this minute's.
    if (!synced && synced.error().find("mirror_busy") == std::string::npos) die("sync_markdown_mirror: " + synced.error());
    ++passes_;
  }

  fs::path home_;
  fs::path mirror_dir_;
  std::unique_ptr<Application> app_;
  std::shared_ptr<MemoryClipboardHost> host_;
  std::vector<image::Image> images_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::int64_t copies_ = 0, calls_ = 0;
  std::atomic<std::int64_t> passes_{0};
  std::atomic<std::int64_t> recognitions_{0}, recognised_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> caught_up_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  int pending_ = 0;
  std::thread recogniser_;  // last: it uses everything above
};

void put(benchmark::State& state, const std::string& name, const Memory& m) {
  state.counters[name + "_rss_mb"] = m.rss;
  state.counters[name + "_anon_mb"] = m.anon;
  std::fprintf(stderr, "%-8s rss %7.1f MB  anon %7.1f MB  (smaps_rollup anonymous %7.1f MB)\n", name.c_str(), m.rss,
               m.anon, m.rollup_anon);
}

void BM_LibraryMemory(benchmark::State& state) {
  const int warmup = env_int("TOVALINE_BENCH_WARMUP_SECONDS", 30);
  const int load = env_int("TOVALINE_BENCH_LOAD_SECONDS", 120);
  const int idle = env_int("TOVALINE_BENCH_IDLE_SECONDS", 60);
  const int records = env_int("TOVALINE_BENCH_RECORDS", 15'000);
  for (auto _ : state) {
    Rig rig;
    const Memory start = memory_now();
    rig.configure();
    rig.start_recognition();
    double peak = 0;
    rig.load(warmup, peak);
    const Memory empty = memory_now();
    std::fprintf(stderr, "after the warm-up: %s\n", rig.tally().c_str());
    // The same empty store idle as long as the loaded one will be: what the library adds at idle
    // is measured against this.
    rig.wait_recognition_caught_up();
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    const Memory empty_idle = memory_now();
    const auto seeding = Clock::now();
    rig.seed_to(records);
    std::fprintf(stderr, "seeded to %lld records in %.1f s\n", static_cast<long long>(rig.record_count()),
                 std::chrono::duration<double>(Clock::now() - seeding).count());
    peak = 0;
    rig.load(load, peak);
    const Memory loaded = memory_now();
    peak = std::max(peak, loaded.rss);
    std::fprintf(stderr, "after the load: %s; %lld records\n", rig.tally().c_str(),
                 static_cast<long long>(rig.record_count()));
    rig.wait_recognition_caught_up();
    std::fprintf(stderr, "recognition caught up: %s\n", rig.tally().c_str());
    rig.stop_recognition();
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    const Memory rested = memory_now();
    // Diagnosis: what of it the allocator held free (handed back by a trim) rather than live.
    malloc_trim(0);
    const Memory trimmed = memory_now();
    put(state, "start", start);
    put(state, "empty", empty);
    put(state, "empty_idle", empty_idle);
    put(state, "loaded", loaded);
    put(state, "idle", rested);
    put(state, "trimmed", trimmed);
    state.counters["loaded_peak_rss_mb"] = peak;
    state.counters["loaded_over_empty_rss_mb"] = loaded.rss - empty.rss;
    state.counters["peak_over_empty_rss_mb"] = peak - empty.rss;
    state.counters["idle_over_empty_rss_mb"] = rested.rss - empty.rss;
    state.counters["idle_over_empty_idle_rss_mb"] = rested.rss - empty_idle.rss;
    std::fprintf(stderr,
                 "loaded − empty %.1f MB (peak %.1f; target ≤ 100), idle − empty %.1f MB (target ≤ 30), "
                 "idle − empty_idle %.1f MB\n",
                 loaded.rss - empty.rss, peak - empty.rss, rested.rss - empty.rss, rested.rss - empty_idle.rss);
    // Under heaptrack, what it counts as leaked is then what the application held at idle.
    if (std::getenv("TOVALINE_BENCH_EXIT_AT_IDLE") != nullptr) {
      std::fflush(stderr);
      std::_Exit(0);
    }
    rig.app().shutdown();
    // The application's statics and tasks may outlive it: the process ends here.
    std::fflush(stdout);
    std::fflush(stderr);
  }
}
BENCHMARK(BM_LibraryMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  tova::bench::take_own_options(argc, argv, [](std::string_view arg) {
    if (auto v = tova::bench::option_value(arg, "--resource-dir=")) return options().resource_dir = fs::absolute(*v), true;
    return false;
  });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  std::_Exit(0);
}
