// Shortcut-changing commands driven through the dispatcher: a scratch home holding settings.json,
// the in-memory shortcut backend, the registry, a capture event log, and a snapshot of everything a
// refused command must leave alone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_diagnostics/capture_diagnostics.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/runtime.h"
#include "global_shortcuts/modes.h"
#include "global_shortcuts/pinned_fixture.h"
#include "global_shortcuts/registry.h"
#include "global_shortcuts/updates.h"
#include "platform/memory_global_shortcuts.h"
#include "settings/settings_fixture.h"
#include "support/dispatch.h"
#include "support/scratch.h"

namespace tova::testing {


// Everything a refused command leaves as it was.
struct ShortcutWorld {
  std::string file;
  AppSettings cached;
  std::vector<ShortcutBinding> registered;
  std::vector<ParsedShortcut> held;  // by the backend
  std::optional<RegistrationNotice> notice;
};

// A command call that must be refused.
struct Refusal {
  std::string command;
  std::string args;
  std::string error;
  bool prefix = false;  // `error` is the beginning of the text
};

class ShortcutCommandTest : public SettingsHomeTest {
 protected:
  void SetUp() override {
    SettingsHomeTest::SetUp();
    install_global_shortcut_backend(backend_);
    states_.manage(registry_);
    capture_ = diag::CaptureDiagnostics::create(true, 14);
    states_.manage(capture_);
    diag::start_capture_log_writer(*capture_, logs_.path());
    register_shortcut_update_commands(commands_);
    register_shortcut_mode_commands(commands_);
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, runtime_);
  }
  void TearDown() override {
    runtime_.shutdown();
    if (!log_stopped_) diag::stop_capture_log_writer(*capture_);
    install_global_shortcut_backend(nullptr);
    SettingsHomeTest::TearDown();
  }

  // Writes settings.json, registers its bindings as start-up does and forgets those calls.
  void start_with(const AppSettings& settings) {
    std::filesystem::create_directories(config_dir());
    ASSERT_TRUE(write_settings_file(settings).ok());
    std::lock_guard lock(registry_->operation_lock);
    auto applied = apply_global_shortcuts(*registry_, *backend_, settings);
    ASSERT_TRUE(applied.ok()) << applied.error();
    backend_->clear_calls();
  }

  CommandResult call(const std::string& name, const std::string& args) {
    auto body = json::parse(args);
    EXPECT_TRUE(body.ok()) << args;
    return call_and_wait(*dispatcher_, name, body.ok() ? std::move(body).value() : json::Value());
  }
  CommandResult call_ok(const std::string& name, const std::string& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok()) << name << " " << args << ": " << (r.ok() ? "" : r.error().text());
    return r;
  }
  std::string error_of(const std::string& name, const std::string& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok()) << name << " " << args << " succeeded";
    return r.ok() ? std::string() : r.error().text();
  }

  AppSettings settings() {
    auto s = current_settings();
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? *s : AppSettings{};
  }
  ShortcutWorld world() {
    // A shortcut released and registered again moves in the backend's order; only the set counts.
    auto held = backend_->registered();
    std::sort(held.begin(), held.end(),
              [](const ParsedShortcut& a, const ParsedShortcut& b) { return a.identity < b.identity; });
    return {read_settings(), settings(), registered_bindings(*registry_), std::move(held),
            registration_notice(*registry_)};
  }
  void expect_unchanged(const ShortcutWorld& before) {
    const ShortcutWorld after = world();
    EXPECT_EQ(after.file, before.file);
    EXPECT_TRUE(after.cached == before.cached) << "settings cache changed";
    EXPECT_EQ(after.registered, before.registered);
    EXPECT_EQ(after.held, before.held);
    EXPECT_EQ(after.notice, before.notice);
  }
  // Each refusal in turn from the same state: its text, nothing moved, no backend call, no event.
  // Stops the capture log.
  void expect_refusals_change_nothing(const std::vector<Refusal>& cases) {
    const ShortcutWorld before = world();
    backend_->clear_calls();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command + " " + c.args);
      const std::string error = error_of(c.command, c.args);
      if (c.prefix)
        EXPECT_TRUE(error.starts_with(c.error)) << error;
      else
        EXPECT_EQ(error, c.error);
      expect_unchanged(before);
    }
    EXPECT_EQ(backend_->calls(), std::vector<std::string>{});
    EXPECT_TRUE(registration_events().empty());
  }
  bool held(std::string_view text) const { return backend_->is_registered(sc(text)); }
  // The binding registered for a shortcut text, by the action name a change plan gives it.
  std::string bound_action(std::string_view text) {
    auto binding = find_registered_binding(*registry_, sc(text));
    if (!binding) return "";
    return shortcut_binding_action_name(settings(), *binding);
  }

  // The shortcut registration events of the capture log, in order. Stops the log: call once, last.
  std::vector<json::Value> registration_events() {
    diag::stop_capture_log_writer(*capture_);
    log_stopped_ = true;
    std::vector<json::Value> events;
    for (const auto& entry : std::filesystem::directory_iterator(logs_.path())) {
      const std::string text = read_file(entry.path());
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        auto line = json::parse(text.substr(start, end - start));
        start = end + 1;
        if (!line.ok() || !line->is_object()) continue;
        const json::Value* stage = line->as_object().find("stage");
        if (stage && stage->is_string() && stage->as_string().starts_with("shortcut_registration"))
          events.push_back(std::move(line).value());
      }
    }
    return events;
  }
  static std::string field(const json::Value& event, std::string_view key) {
    const json::Value* v = event.as_object().find(key);
    return v ? json::to_compact(*v) : "absent";
  }

  std::shared_ptr<MemoryGlobalShortcuts> backend_ = std::make_shared<MemoryGlobalShortcuts>();
  std::shared_ptr<ShortcutRegistry> registry_ = std::make_shared<ShortcutRegistry>();
  std::shared_ptr<diag::CaptureDiagnostics> capture_;
  ScratchDir logs_;
  bool log_stopped_ = false;
  StateRegistry states_;
  CommandRegistry commands_;
  Runtime runtime_{2};
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace tova::testing
