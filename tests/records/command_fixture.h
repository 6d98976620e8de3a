// Record commands called as the UI calls them: an in-process dispatcher over a scratch store, and
// when a test wants it, the application error log running so the events of failed commands can be
// read back. `Base` is the fixture the command tests build on (a store fixture, DiagTest, ...).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_diagnostics/app_diagnostics.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/runtime.h"
#include "records/record_pages/seed.h"
#include "storage/store.h"
#include "support/dispatch.h"
#include "support/scratch.h"

namespace tova::testing {

// The ids of a page's items, in order.
inline std::vector<std::string> ids_of(const json::Value& page) {
  std::vector<std::string> ids;
  const json::Value* items = page.get("items");
  if (!items || !items->is_array()) return ids;
  for (const auto& item : items->as_array()) ids.push_back(item.get("id")->as_string());
  return ids;
}

template <class Base = ::testing::Test>
class RecordCommandTest : public Base {
 protected:
  struct AppLogOptions {
    // Clears the log's repeat suppression before each call, so every failure's event is counted.
    bool count_every_failure = false;
    // Also hands the log to the commands as managed state.
    bool managed = false;
  };

  // Installs a test clock at `now_ms` for the process until TearDown.
  void fix_clock(std::int64_t now_ms) {
    set_clock(std::make_shared<TestClock>(now_ms));
    clock_fixed_ = true;
  }

  // Starts the application error log in a scratch folder and publishes it as the sink.
  void start_app_log(AppLogOptions options = {}) {
    app_options_ = options;
    app_ = AppDiagnostics::create(true, 14);
    ASSERT_TRUE(initialize_app_diagnostics_writer(*app_, app_logs_.path()).ok());
    publish_app_diagnostic_sink(app_);
    if (options.managed) states_.manage<AppDiagnostics>(app_);
  }

  // Lends `store` to the commands (the store outlives the dispatcher; the registry only borrows
  // it), registers the commands under test and starts a two-thread runtime.
  void start_dispatcher(SeedStore& store, const std::function<void(CommandRegistry&)>& register_commands) {
    states_.manage<StorageState>(std::shared_ptr<StorageState>(&store.state(), [](StorageState*) {}));
    register_commands(commands_);
    runtime_ = std::make_unique<Runtime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
  }

  void TearDown() override {
    if (runtime_) runtime_->shutdown();
    // Gone before a store the test class declares after this base.
    dispatcher_.reset();
    runtime_.reset();
    if (app_) {
      EXPECT_TRUE(shutdown_app_diagnostics_writer(*app_));
      publish_app_diagnostic_sink(nullptr);
    }
    if (clock_fixed_) set_clock(nullptr);
    Base::TearDown();
  }

  CommandResult call(const std::string& name, const std::string& args) {
    auto body = json::parse(args);
    EXPECT_TRUE(body) << args.substr(0, 200);
    if (app_ && app_options_.count_every_failure) app_->clear_repeat_suppression();
    return call_and_wait(*dispatcher_, name, std::move(body).value());
  }
  // The answer as compact JSON; a refusal fails the test.
  std::string ok(const std::string& name, const std::string& args = "{}") {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << " " << args << ": " << (r ? std::string() : r.error().text());
    return r ? json::to_compact(*r) : std::string();
  }
  // The answer as a JSON value (null after a refusal, which fails the test).
  json::Value page(const std::string& name, const std::string& args = "{}") {
    auto answer = json::parse(ok(name, args));
    return answer ? std::move(answer).value() : json::Value();
  }
  std::vector<std::string> ids(const std::string& name, const std::string& args = "{}") {
    return ids_of(page(name, args));
  }
  // The refusal's text; an answer fails the test.
  std::string fails(const std::string& name, const std::string& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r) << name << " " << args;
    return r ? std::string() : r.error().text();
  }

  // The events handed to the log so far, oldest first, once the writer has taken every queued one.
  std::vector<AppDiagnosticEvent> app_events() {
    for (int i = 0; i < 2500 && app_->counters().queued.load() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto read = fetch_app_diagnostic_events(*app_);
    EXPECT_TRUE(read) << (read ? "" : read.error());
    return read ? read->events : std::vector<AppDiagnosticEvent>{};
  }
  std::size_t count_events(AppDiagnosticOperation operation) {
    std::size_t n = 0;
    for (const auto& e : app_events()) n += e.operation == operation;
    return n;
  }

  StateRegistry states_;
  CommandRegistry commands_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<AppDiagnostics> app_;

 private:
  ScratchDir app_logs_;
  AppLogOptions app_options_;
  bool clock_fixed_ = false;
};

}  // namespace tova::testing
