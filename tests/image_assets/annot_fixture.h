// A scratch installation for the file, annotation and preference commands: HOME and the
// configuration directory in a fresh folder (the data directory is "data", not hidden), an open
// record store managed like the application's, a test clock, and the application error log
// writing to the scratch folder so that each test can count the events a failure records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_diagnostics/app_diagnostics.h"
#include "commands/command_registry.h"
#include "commands/command_table.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "core/json.h"
#include "storage/config_dir.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::annot_test {

namespace fs = std::filesystem;

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    fs::create_directories(home_dir());
    ::setenv("HOME", home_dir().c_str(), 1);
    set_config_dir_override(data_dir());
    clock_ = std::make_shared<TestClock>();
    set_clock(clock_);
    auto storage = open_storage(data_dir());
    ASSERT_TRUE(storage) << storage.error().display();
    state_ = std::make_shared<StorageState>(std::move(storage).value());
    states_.manage(state_);
    diagnostics_ = AppDiagnostics::create(true, 14);
    ASSERT_TRUE(initialize_app_diagnostics_writer(*diagnostics_, scratch_.path() / "logs").ok());
    publish_app_diagnostic_sink(diagnostics_);
  }
  void TearDown() override {
    publish_app_diagnostic_sink(nullptr);
    shutdown_app_diagnostics_writer(*diagnostics_);
    state_.reset();
    set_clock(nullptr);
    set_config_dir_override(std::nullopt);
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

  fs::path root() const { return scratch_.path(); }
  fs::path home_dir() const { return scratch_.path() / "home"; }
  fs::path data_dir() const { return scratch_.path() / "data"; }

  // One call as the dispatcher makes it (without a runtime, so the blocking part runs in place).
  // The monotonic clock moves on first, so that no failure is taken for a repeat of the previous
  // one and every recorded event reaches the log.
  CommandResult call(std::string_view name, CallBody body, Headers headers = {}) {
    clock_->advance(std::chrono::seconds(31));
    const CommandSpec* spec = find_command(name);
    EXPECT_NE(spec, nullptr) << name;
    CallContext ctx(*spec, std::move(body), std::move(headers), {}, states_, nullptr);
    const CommandHandler* handler = registry_.find(name);
    EXPECT_NE(handler, nullptr) << name;
    return (*handler)(ctx);
  }
  CommandResult call_json(std::string_view name, std::string_view args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.ok()) << args;
    return call(name, parsed.ok() ? std::move(parsed).value() : json::Value());
  }

  // The operations of every event the log holds, oldest first.
  std::vector<AppDiagnosticOperation> events() {
    auto read = fetch_app_diagnostic_events(*diagnostics_);
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error());
    EXPECT_EQ(diagnostics_->counters().suppressed.load(), 0u);
    EXPECT_EQ(diagnostics_->counters().dropped.load(), 0u);
    std::vector<AppDiagnosticOperation> out;
    if (read.ok())
      for (const auto& e : read->events) out.push_back(e.operation);
    return out;
  }

  Storage& storage() {
    auto g = read_storage_state(*state_);
    return **g;  // released at once; the tests run the commands on this thread
  }

  testing::ScratchDir scratch_;
  std::shared_ptr<TestClock> clock_;
  std::shared_ptr<StorageState> state_;
  std::shared_ptr<AppDiagnostics> diagnostics_;
  StateRegistry states_;
  CommandRegistry registry_;

 private:
  std::optional<std::string> saved_home_;
};

inline std::string read_bytes(const fs::path& p) { return testing::read_file(p); }

}  // namespace tova::annot_test
