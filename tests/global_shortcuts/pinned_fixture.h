// Recording and status commands through the dispatcher on pinned settings: the registry, the flags,
// a backend twin installed as the process's backend, a test clock, and both command groups bound.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "commands/command_dispatcher.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "core/runtime.h"
#include "global_shortcuts/parsed_shortcut.h"
#include "global_shortcuts/recording.h"
#include "global_shortcuts/registry.h"
#include "global_shortcuts/runtime_flags.h"
#include "global_shortcuts/status.h"
#include "platform/memory_global_shortcuts.h"
#include "settings/settings.h"
#include "support/dispatch.h"

namespace tova::testing {

template <typename Backend = MemoryGlobalShortcuts>
class PinnedShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    states_.manage(registry_);
    states_.manage(flags_);
    install_global_shortcut_backend(backend_);
    set_clock(clock_);
    pin(AppSettings{});
    register_shortcut_recording_commands(commands_);
    register_shortcut_status_commands(commands_);
  }
  void TearDown() override {
    runtime_.shutdown();
    install_global_shortcut_backend(nullptr);
    set_clock(nullptr);
    PinnedSettingsWriteLock lock;
    lock.clear();
  }
  static void pin(AppSettings settings) {
    PinnedSettingsWriteLock lock;
    lock.pin(std::move(settings));
  }
  // Pins the settings, registers them as start-up does and forgets the backend calls that took.
  // Returns what the registration gave.
  Status<> apply_settings(const AppSettings& settings) {
    pin(settings);
    std::lock_guard lock(registry_->operation_lock);
    auto applied = apply_global_shortcuts(*registry_, *backend_, settings);
    backend_->clear_calls();
    return applied;
  }
  CommandResult call(const std::string& name, const std::string& body = "{}") {
    return call_and_wait(dispatcher_, name, json::parse(body).value());
  }

  std::shared_ptr<ShortcutRegistry> registry_ = std::make_shared<ShortcutRegistry>();
  std::shared_ptr<RuntimeFlags> flags_ = std::make_shared<RuntimeFlags>();
  std::shared_ptr<Backend> backend_ = std::make_shared<Backend>();
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  StateRegistry states_;
  CommandRegistry commands_;
  Runtime runtime_{2};
  Dispatcher dispatcher_{commands_, states_, runtime_};
};

}  // namespace tova::testing
