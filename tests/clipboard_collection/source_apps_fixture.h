// A scratch store behind a dispatcher with the source-application commands, a scratch
// XDG_DATA_HOME (and an empty XDG_DATA_DIRS folder) for desktop entries, and the events emitted.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_diagnostics/capture_diagnostics.h"
#include "clipboard_collection/source_apps/application_info.h"
#include "clipboard_collection/source_apps/commands.h"
#include "clipboard_collection/source_apps/registry.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "core/events.h"
#include "core/json.h"
#include "core/runtime.h"
#include "records/history/capture_sources.h"
#include "records/history/clipboard_collection.h"
#include "storage/assets.h"
#include "storage/store.h"
#include "support/dispatch.h"
#include "support/scratch.h"

namespace tova::testing {

// Sets an environment variable for the fixture's lifetime and puts the old value back.
class ScopedEnv {
 public:
  // Keeps the pointer and makes no copy of the name, so the name must outlive the object; the
  // fixture passes string literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the text getenv points at
    // may change once the variable is set.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was absent is removed again and not left behind as an empty string, since
    // the two can mean different things to a reader.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  // Not copyable: two objects would each put the old value back, the later one possibly over a
  // newer setting.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class SourceAppsTest : public ::testing::Test {
 protected:
  // A derived fixture that overrides this calls it first, because the helpers need the opened
  // store and the dispatcher.
  void SetUp() override {
    data_home_ = dir_.path() / "data-home";
    system_dir_ = dir_.path() / "system";
    std::filesystem::create_directories(data_home_ / "applications");
    std::filesystem::create_directories(system_dir_ / "applications");
    // Both variables point into the scratch folder, so desktop entries installed on the host
    // cannot change a lookup's result.
    env_home_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", data_home_.string());
    env_dirs_ = std::make_unique<ScopedEnv>("XDG_DATA_DIRS", system_dir_.string());
    std::filesystem::create_directories(dir_.path() / "store");
    auto opened = open_storage(dir_.path() / "store");
    ASSERT_TRUE(opened) << opened.error().display();
    // The plain pointer is taken before the move below, after which opened no longer holds the
    // store. Ownership sits in state_.
    storage_ = opened->get();
    state_ = std::make_shared<StorageState>(std::move(opened).value());
    sources_ = std::make_shared<CaptureSources>();
    states_.manage<StorageState>(state_);
    states_.manage<CaptureSources>(sources_);
    // Both sets of hooks are read before the installation below, so that TearDown can put back
    // what was there.
    saved_asset_hooks_ = asset_hooks();
    saved_capture_hooks_ = diag::capture_service_hooks();
    install_source_application_hooks();
    register_source_application_commands(commands_);
    runtime_ = std::make_unique<Runtime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
    // Keeps only the event's name. The lock allows an event to be emitted on another thread than
    // the one reading the list.
    listener_ = events().add_listener([this](std::string_view name, const json::Value&, std::string_view) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(name);
    });
  }
  void TearDown() override {
    // Goes first, because the listener captures this fixture and must not be called once it is
    // gone.
    events().remove_listener(listener_);
    // The hooks are process-wide: other tests of this executable start without them.
    set_source_application_attacher({});
    set_source_app_evidence_decoder({});
    set_asset_hooks(saved_asset_hooks_);
    diag::set_capture_service_hooks(saved_capture_hooks_);
    set_transcript_listing_hooks({});
    set_source_capture_wake({});
    // Runs while the dispatcher, the states and the store still exist; members are destroyed only
    // after TearDown.
    runtime_->shutdown();
  }

  // Writes a desktop entry file; returns its path.
  std::filesystem::path write_entry(const std::filesystem::path& folder, const std::string& file,
                                    const std::string& body) {
    // Lets a test name a folder that does not exist yet, such as "apps".
    std::filesystem::create_directories(folder);
    const auto path = folder / file;
    write_file(path, body);
    return path;
  }
  // The identifier serves as file name and as program: "org.shared" gives org.shared.desktop with
  // Exec=org.shared.
  std::filesystem::path user_entry(const std::string& identifier, const std::string& name) {
    return write_entry(data_home_ / "applications", identifier + ".desktop",
                       "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + identifier + "\n");
  }

  // Waits for the answer, so a test may check the store right afterwards. The arguments must be
  // valid JSON, as the parse result is taken unchecked.
  CommandResult call(const std::string& name, const std::string& args) {
    return call_and_wait(*dispatcher_, name, json::parse(args).value());
  }
  // A successful answer; a failure fails the test.
  json::Value ok(const std::string& name, const std::string& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << " " << args << ": " << (r ? "" : r.error().text());
    // After a failure the caller gets JSON null, which would satisfy is_null(); the expectation
    // above has already failed the test by then.
    return r ? json::Value(*r) : json::Value();
  }
  std::string failure(const std::string& name, const std::string& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r) << name << " " << args;
    return r ? std::string() : r.error().text();
  }

  std::int64_t exec(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto conn = lock_writer_connection(*storage_);
    EXPECT_TRUE(conn);
    auto n = (**conn).execute(sql, params);
    EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error().display());
    return n ? *n : -1;
  }
  // A failed query gives -1, which cannot pass for a count or a flag.
  std::int64_t query(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto conn = lock_writer_connection(*storage_);
    EXPECT_TRUE(conn);
    auto n = (**conn).query_i64(sql, params);
    EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error().display());
    return n ? *n : -1;
  }
  // A failed query gives the same empty text as an empty result; only the recorded expectation
  // tells them apart.
  std::string query_text(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto conn = lock_writer_connection(*storage_);
    EXPECT_TRUE(conn);
    auto t = (**conn).query_text(sql, params);
    EXPECT_TRUE(t) << sql << ": " << (t ? "" : t.error().display());
    return t ? *t : std::string();
  }
  std::vector<std::string> take_events() {
    std::lock_guard lock(events_mutex_);
    // Empties the list, so each call reports the events since the one before.
    return std::exchange(events_, {});
  }

  AssetHooks saved_asset_hooks_;
  diag::CaptureServiceHooks saved_capture_hooks_;
  ScratchDir dir_;
  std::filesystem::path data_home_;
  std::filesystem::path system_dir_;
  // Declared after dir_, so the variables are restored before the scratch folder object is
  // destroyed.
  std::unique_ptr<ScopedEnv> env_home_;
  std::unique_ptr<ScopedEnv> env_dirs_;
  Storage* storage_ = nullptr;
  std::shared_ptr<StorageState> state_;
  // The same object that states_ hands out, so a test can look at entries directly.
  std::shared_ptr<CaptureSources> sources_;
  StateRegistry states_;
  CommandRegistry commands_;
  // Declared before the dispatcher built on it, which is therefore destroyed first.
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
  int listener_ = 0;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

}  // namespace tova::testing
