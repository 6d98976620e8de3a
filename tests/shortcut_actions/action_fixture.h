// The shortcut actions in process: a scratch store, pinned settings, the clipboard and the desktop's
// selection copy played by their in-memory twins, a test clock, and the events the actions emit.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "clipboard_collection/pasteboard_access.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/json.h"
#include "platform/memory_clipboard_host.h"
#include "platform/memory_selection_copy.h"
#include "records/history/clipboard_collection.h"
#include "settings/retention_reader.h"
#include "settings/settings.h"
#include "storage/assets.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::testing {

// Gives each test a real store in a scratch folder, while the clipboard, the selection copy, the
// clock and the settings are process-wide twins that the test controls. SetUp installs those
// before the store opens and starts recording events last; TearDown takes them out again, because
// as globals they would reach into the next test. The helpers play the other application
// (copy_files, copy_text) and read results back as rows, files and events. Code under test runs on
// state_, and storage_ points into it. A subclass that overrides SetUp or TearDown has to call
// these as well.
class ShortcutActionTest : public ::testing::Test {
 protected:
  // The press's wall-clock time; the test clock stands still there.
  static constexpr std::int64_t kNow = 1'768'464'309'042;
  // SetUp puts this process in front, so a press that names it passes the focus check. 0 could not
  // serve here: a press with target 0 is refused as a focus change.
  static constexpr std::uint64_t kTarget = 4242;

  void SetUp() override {
    pin(AppSettings{});
    install_retention_settings_reader();
    set_record_privacy_step(nullptr);
    clock_ = std::make_shared<TestClock>(kNow);
    set_clock(clock_);
    clipboard_ = std::make_shared<MemoryClipboardHost>();
    install_clipboard_host(clipboard_);
    copier_ = std::make_shared<MemorySelectionCopier>();
    copier_->set_frontmost(kTarget);
    install_selection_copier(copier_);
    {
      // Recorded clipboard changes are kept outside the fixture, so entries left by an earlier
      // test could be reused here by mistake. The lock guards them and is held just for the
      // clearing.
      std::lock_guard lock(content_save_lock());
      clear_pending_recording_inputs();
    }
    std::filesystem::create_directories(data_dir());
    auto opened = open_storage(data_dir());
    ASSERT_TRUE(opened) << opened.error().display();
    // The pointer is taken before the move below: state_ then owns the Storage, and storage_ stays
    // valid as long as state_ lives.
    storage_ = opened->get();
    state_ = std::make_shared<StorageState>(std::move(opened).value());
    // The payload is kept as compact JSON text so that tests can compare it as a plain string. The
    // callback holds a pointer to this fixture, which is why TearDown has to remove it.
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), json::to_compact(payload));
    });
  }

  // The listener goes first because it points into this fixture. The clipboard gets a fresh, empty
  // twin, so content and forced failures set by this test do not outlive it.
  void TearDown() override {
    events().remove_listener(listener_);
    install_selection_copier(nullptr);
    install_clipboard_host(std::make_shared<MemoryClipboardHost>());
    set_clock(nullptr);
    PinnedSettingsWriteLock lock;
    lock.clear();
  }

  // Replaces the settings as a whole: a field the caller does not set goes back to its default,
  // whatever an earlier pin held.
  static void pin(AppSettings settings) {
    PinnedSettingsWriteLock lock;
    lock.pin(std::move(settings));
  }

  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  // The user's files, outside the data folder.
  std::filesystem::path user_file(const std::string& name, const std::string& bytes) {
    const auto path = dir_.path() / "files" / name;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, bytes);
    return path;
  }
  // Another application copies these files (one clipboard change).
  void copy_files(const std::vector<std::filesystem::path>& files) {
    MemoryClipContent content;
    for (const auto& f : files) content.files.push_back(f.string());
    clipboard_->set_content(std::move(content));
  }
  void copy_text(const std::string& text) {
    clipboard_->set_content(MemoryClipContent{{{"public.utf8-plain-text", text}}, {}, std::nullopt});
  }
  // Each copy_files or copy_text moves this on by one, so a test that read n before a copy expects
  // n + 1 after it.
  std::int64_t sequence() { return current_clipboard_sequence().value(); }

  // Returns a copy made under the lock, in the order the events were emitted, so the caller can
  // compare it while further events arrive.
  std::vector<std::pair<std::string, std::string>> events_named(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : events_)
      if (e.first == name) out.push_back(e);
    return out;
  }

  // A failed query gives -1, which no COUNT(*) equals, so the caller's own comparison fails as
  // well.
  std::int64_t count_rows(std::string_view sql) {
    auto conn = lock_read_connection(*storage_);
    EXPECT_TRUE(conn);
    auto n = (*conn)->query_i64(sql, {});
    EXPECT_TRUE(n) << (n ? "" : n.error().display());
    return n ? *n : -1;
  }

  // The first column of every row a query gives, in its order.
  std::vector<std::string> column_texts(std::string_view sql) {
    std::vector<std::string> out;
    auto conn = lock_read_connection(*storage_);
    EXPECT_TRUE(conn);
    if (!conn) return out;
    auto stmt = (*conn)->prepare(sql);
    EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().display());
    if (!stmt) return out;
    // A step gives an error, true for a row or false at the end. An error stops the loop too, and
    // the rows read so far are returned.
    for (;;) {
      auto row = stmt->step();
      EXPECT_TRUE(row) << (row ? "" : row.error().display());
      if (!row || !*row) break;
      out.push_back(stmt->column_text(0));
    }
    return out;
  }

  // Every regular file below data/assets/<category>, temporary ones included.
  std::vector<std::filesystem::path> files_under(const std::string& category) {
    std::vector<std::filesystem::path> out;
    const auto root = data_dir() / "assets" / category;
    std::error_code ec;
    // A category that nothing was written to has no folder; that counts as no files, not as a
    // failure.
    if (!std::filesystem::exists(root, ec)) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) out.push_back(it->path());
    return out;
  }

  ScratchDir dir_;
  std::shared_ptr<TestClock> clock_;
  std::shared_ptr<MemoryClipboardHost> clipboard_;
  std::shared_ptr<MemorySelectionCopier> copier_;
  std::shared_ptr<StorageState> state_;
  Storage* storage_ = nullptr;

 private:
  // Guards events_, which the listener fills and events_named reads, possibly on different
  // threads.
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  int listener_ = 0;
};

}  // namespace tova::testing
