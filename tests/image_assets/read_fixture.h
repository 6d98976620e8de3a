// A record store in a scratch home (the storage fixture), the image commands behind a dispatcher
// with its own runtime, and the application error log running in the scratch folder so that the
// diagnostic events of failed commands can be counted.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_diagnostics/app_diagnostics.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "core/json.h"
#include "core/runtime.h"
#include "image_assets/commands.h"
#include "storage/assets/fixture.h"
#include "support/dispatch.h"

namespace tova::testing {

class ImageCommandTest : public AssetStoreTest {
 protected:
  void SetUp() override {
    AssetStoreTest::SetUp();
    app_ = AppDiagnostics::create(true, 14);
    ASSERT_TRUE(initialize_app_diagnostics_writer(*app_, home_.path() / "logs").ok());
    publish_app_diagnostic_sink(app_);
    states_ = std::make_unique<StateRegistry>();
    states_->manage(std::make_shared<StorageState>(*state_));
    register_image_assets_commands(registry_);
    runtime_ = std::make_unique<Runtime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(registry_, *states_, *runtime_);
  }
  void TearDown() override {
    runtime_->shutdown();
    dispatcher_.reset();
    states_.reset();
    publish_app_diagnostic_sink(nullptr);
    EXPECT_TRUE(shutdown_app_diagnostics_writer(*app_));
    AssetStoreTest::TearDown();
  }

  // One call through the dispatcher; `args` is JSON text.
  CommandResult call(const std::string& name, const std::string& args) {
    return testing::call_and_wait(*dispatcher_, name, json::parse(args).value());
  }
  static std::string path_args(const fs::path& p) { return json::to_compact(json::Value(json::Object{{"path", json::Value(p.string())}})); }
  // The error text, or "ok".
  static std::string error_of(const CommandResult& r) { return r.ok() ? "ok" : r.error().text(); }
  static std::string bytes_of(const CommandResult& r) {
    if (!r.ok() || !r.value().is_bytes()) return "<not bytes: " + error_of(r) + ">";
    const auto& b = r.value().bytes_value();
    return std::string(b.begin(), b.end());
  }

  // Every event the commands handed to the log so far: the stored ones and the repeats it
  // suppressed.
  struct Recorded {
    std::vector<AppDiagnosticEvent> events;
    std::uint64_t suppressed = 0;
    std::size_t total() const { return events.size() + suppressed; }
  };
  Recorded recorded() {
    Recorded out;
    for (int i = 0; i < 2500 && app_->counters().queued.load() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto read = fetch_app_diagnostic_events(*app_);
    EXPECT_TRUE(read.ok());
    if (read.ok()) out.events = read->events;
    out.suppressed = app_->counters().suppressed.load();
    return out;
  }

  std::shared_ptr<StorageState> shared_state() { return states_->try_get<StorageState>(); }

  std::shared_ptr<AppDiagnostics> app_;
  std::unique_ptr<StateRegistry> states_;
  CommandRegistry registry_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace tova::testing
