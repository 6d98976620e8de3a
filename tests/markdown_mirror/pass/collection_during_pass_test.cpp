// Clipboard collection while a pass runs over a large history: the day's note is read fresh under
// the store's writer, for every record of the day, so a collection save waits for it; the clipboard
// changing meanwhile must still be read every time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clipboard_collection/collector.h"
#include "clipboard_collection/pasteboard_access.h"
#include "clipboard_collection/worker.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "markdown_mirror/config.h"
#include "markdown_mirror/output.h"
#include "markdown_mirror/pass.h"
#include "markdown_mirror/runtime.h"
#include "markdown_mirror/seen_cache.h"
#include "markdown_mirror/stop_flags.h"
#include "platform/memory_clipboard_host.h"
#include "settings/retention_reader.h"
#include "settings/settings.h"
#include "storage/config_dir.h"
#include "storage/store.h"

namespace tova::markdown_mirror {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// One test drives three threads against a single scratch store: a mirror pass over seeded pastes,
// a probe timing the store's writer lock, and the test's own thread changing an in-memory
// clipboard. The fixture opens the store and installs the clipboard host, then the test seeds rows
// before the collection worker starts. Copies travel from the host through the collector into the
// same table the pass reads. An atomic flag, cleared when the pass ends, stops the other two
// loops. The final check compares the stored copies with the ones set, in order.
constexpr int kRecords = 10'000;

// A scratch folder in memory when the system has one: the pass's cost is its file syncs and
// renames, which the claim under test does not depend on; elsewhere the temporary folder.
class MemoryScratch {
 public:
  MemoryScratch() {
    std::error_code ec;
    fs::path root = fs::temp_directory_path();
    // The error_code form makes a missing folder answer false instead of throwing, and the access
    // check covers one that exists but refuses writes.
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) root = "/dev/shm";
    std::string tmpl = (root / "tovaline-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in the string's own buffer, so the path is taken from
    // it only after the call.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~MemoryScratch() {
    std::error_code ec;
    // Errors go into ec, since an exception leaving a destructor would end the program.
    fs::remove_all(path_, ec);
  }
  // A copy would delete the same folder a second time, possibly while the other owner still uses
  // it.
  MemoryScratch(const MemoryScratch&) = delete;
  MemoryScratch& operator=(const MemoryScratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class CollectionDuringPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(output_);
    fs::create_directories(scratch_.path() / "config");
    // Set before any settings are written, so the pinned defaults belong to the scratch folder's
    // configuration.
    set_config_dir_override(scratch_.path() / "config");
    {
      PinnedSettingsWriteLock lock;
      lock.pin(AppSettings{});
    }
    install_retention_settings_reader();
    StorageOpenOptions options;
    options.synchronous_full = false;  // a scratch store never meets a power loss
    auto opened = open_storage(data_, options);
    ASSERT_TRUE(opened) << opened.error().debug();
    state_ = std::make_shared<StorageState>(std::move(opened).value());
    host_ = std::make_shared<MemoryClipboardHost>();
    install_clipboard_host(host_);
  }
  void TearDown() override {
    // The collector is null when a test ended before start_collecting. Otherwise the order
    // matters: the flag is raised first, so a worker roused by the wake finds it set, and its end
    // is awaited before the clipboard host is replaced.
    if (collector_) {
      collector_->shutdown.store(true);
      (void)collector_->wake();
      EXPECT_TRUE(collector_->wait_for_worker_end(10s));
    }
    install_clipboard_host(std::make_shared<MemoryClipboardHost>());
    PinnedSettingsWriteLock lock;
    lock.clear();
    set_config_dir_override(std::nullopt);
  }

  // Text pastes of today, by plain SQL in one transaction.
  void seed(int count) {
    auto guard = read_storage_state(*state_);
    ASSERT_TRUE(guard);
    auto done = run_write_transaction(**guard, [&](db::Connection& conn) -> Result<Unit, StorageError> {
      TOVA_CHECK(conn.execute("INSERT INTO assets(kind, byte_size, created_at_ms) VALUES ('text', 1, 1)"));
      // One asset row serves all the seeded files; its id is saved here because each later insert
      // changes last_insert_rowid.
      const std::int64_t asset = conn.last_insert_rowid();
      TOVA_TRY(auto file, conn.prepare("INSERT INTO asset_files(asset_pk, managed_path, byte_size) VALUES (?1, ?2, 1)"));
      TOVA_TRY(auto paste, conn.prepare("INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, "
                                        "byte_size, line_count, modified_at_ms, unknown_json) "
                                        "VALUES (?1, 'text', ?2, ?3, ?4, ?5, 1, ?6, '{}')"));
      const std::int64_t now = clock().now_ms();
      for (int i = 0; i < count; ++i) {
        file.reset();
        TOVA_CHECK(file.bind(1, asset));
        TOVA_CHECK(file.bind(2, "assets/seed-" + std::to_string(i)));
        TOVA_CHECK(file.run());
        // Starting at 100000 keeps the ids equally long, so their text order is also their
        // insertion order: seed-100000 up to seed-109999 for 10000 records.
        const std::string id = "seed-" + std::to_string(100000 + i);
        const std::string text = "seeded text " + std::to_string(i);
        paste.reset();
        TOVA_CHECK(paste.bind(1, id));
        TOVA_CHECK(paste.bind(2, text));
        // This is the id of the file row just inserted, so it must be read after file.run() and
        // before paste.run().
        TOVA_CHECK(paste.bind(3, conn.last_insert_rowid()));
        TOVA_CHECK(paste.bind(4, id + ".txt"));
        TOVA_CHECK(paste.bind(5, static_cast<std::int64_t>(text.size())));
        // Within the last seconds, so they share today's note.
        TOVA_CHECK(paste.bind(6, now - count + i));
        TOVA_CHECK(paste.run());
      }
      return Unit{};
    });
    ASSERT_TRUE(done) << done.error().debug();
  }

  void start_collecting() {
    collector_ = std::make_shared<ClipboardCollector>(ClipboardCollectionStatus{});
    CollectionConfig config;
    config.enabled = config.text = config.images = config.files = true;
    collector_->replace_config(config);
    // The worker is handed only the registry, so the collector and the store both have to be in it
    // before the start.
    states_.manage(collector_);
    states_.manage(state_);
    ASSERT_TRUE(start_collection_worker(states_));
    ASSERT_TRUE(retry_clipboard_collection(states_, 10s));
  }

  std::vector<std::string> collected_copies() {
    auto guard = read_storage_state(*state_);
    auto conn = lock_read_connection(**guard);
    // The prefix leaves out the seeded rows, whose text begins with "seeded text". Ordering by key
    // gives the order of saving, so the comparison shows a lost, doubled or swapped copy.
    auto st = (**conn).prepare("SELECT text_content FROM paste_items WHERE text_content LIKE 'copy %' ORDER BY item_pk");
    std::vector<std::string> out;
    while (st && *st->step()) out.push_back(*st->get_text(0));
    return out;
  }

  // Declared first because data_ and output_ are initialized from its path. Members are destroyed
  // in reverse, so the folder is removed after the fixture has let go of the store.
  MemoryScratch scratch_;
  fs::path data_ = scratch_.path() / "data";
  fs::path output_ = scratch_.path() / "mirror";
  std::shared_ptr<StorageState> state_;
  std::shared_ptr<MemoryClipboardHost> host_;
  std::shared_ptr<ClipboardCollector> collector_;
  StateRegistry states_;
};

TEST_F(CollectionDuringPassTest, CopiesEvery200MsDuringAPassOver10000RecordsAreAllCollected) {
  seed(kRecords);
  start_collecting();

  MirrorConfig config;
  config.enabled = true;
  config.directory = output_.string();
  config.mirror_id = "0123456789abcdef0123456789abcdef";
  config.include_history = true;
  config.daily_notes = true;
  Runtime runtime(std::make_shared<MarkdownMirrorRuntime>());
  Cache cache;
  MirrorStatus progress;
  std::optional<PassOutcome> outcome;
  std::atomic<bool> passing{true};
  // The outcome is a plain optional written by this thread, so it is read only after the join. The
  // flag is cleared even when no guard was obtained; otherwise the other two loops would never
  // end.
  std::thread pass([&] {
    auto guard = read_storage_state(*state_);
    if (guard) outcome = run_mirror_pass(**guard, data_, config, runtime, progress, cache, "en", "", false);
    passing = false;
  });
  // How long a writer waited at most during the pass: shown when a copy was missed.
  std::atomic<double> longest_wait{0};
  std::thread probe([&] {
    auto guard = read_storage_state(*state_);
    while (passing) {
      const auto asked = Steady::now();
      { auto writer = lock_writer_connection(**guard); }
      const double waited = std::chrono::duration<double, std::milli>(Steady::now() - asked).count();
      // A separate compare and store is enough, as no other thread writes this value.
      if (waited > longest_wait) longest_wait = waited;
      std::this_thread::sleep_for(10ms);
    }
  });

  std::vector<std::string> copies;
  // A fast pass still gets five copies, about one second of changes. Each text carries its own
  // number, so no two copies are equal.
  while (passing || copies.size() < 5) {
    copies.push_back("copy " + std::to_string(copies.size()));
    MemoryClipContent content;
    content.entries.emplace_back(std::string(clip_type::kUtf8Text), copies.back());
    host_->set_content(std::move(content));
    std::this_thread::sleep_for(200ms);
  }
  // Both threads are joined before the first assertion below, because a failed ASSERT returns from
  // the test and destroying a joinable thread terminates the process.
  pass.join();
  probe.join();
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error() : std::string("no pass"));
  EXPECT_TRUE((*outcome)->completed);
  // The expected count is the seeded records alone, although copies are added to the same table
  // while the pass runs.
  EXPECT_EQ(progress.scanned, static_cast<std::uint64_t>(kRecords));
  // Shows that daily notes really were written; without them the pass would not have exercised the
  // case this test is about.
  EXPECT_TRUE(fs::exists(*mirror_output_folder(config) / "daily"));

  // Everything read is saved before the answer.
  const auto answer = retry_clipboard_collection(states_, 30s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(collected_copies(), copies) << "the longest wait for the writer during the pass: " << longest_wait.load()
                                        << " ms";
  // The seeded rows went in by SQL, not through the collector, so they are not part of this count.
  EXPECT_EQ(answer->saved_count, copies.size());
}

}  // namespace
}  // namespace tova::markdown_mirror
