// A configuration folder of its own for each test, the settings events the code emits, and an
// endpoint handle that stands for a running endpoint.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "automation/state/endpoint_hook.h"
#include "automation/state/token.h"
#include "core/events.h"
#include "core/json.h"
#include "storage/config_dir.h"
#include "support/scratch.h"

namespace tova::automation::testing {

struct EmittedEvent {
  std::string name;
  json::Value payload;
  std::string target;
};

class AutomationStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_config_dir_override(dir());
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view target) {
      if (name != "device-transfer-settings-changed") return;
      std::lock_guard lock(mutex_);
      emitted_.push_back({std::string(name), payload, std::string(target)});
    });
  }
  void TearDown() override {
    events().remove_listener(listener_);
    set_config_dir_override(std::nullopt);
    set_token_random_source(nullptr);
    set_refresh_endpoint_access_hook(nullptr);
  }

  std::filesystem::path dir() const { return scratch_.path() / "config"; }
  std::filesystem::path file(std::string_view name) const { return dir() / name; }
  std::vector<EmittedEvent> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

  // The endpoint is not part of this module yet: a handle of an opaque type, never looked into.
  static std::shared_ptr<ServerHandle> running_endpoint() {
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<ServerHandle>(owner, reinterpret_cast<ServerHandle*>(owner.get()));
  }

 private:
  ::tova::testing::ScratchDir scratch_;
  int listener_ = 0;
  std::mutex mutex_;
  std::vector<EmittedEvent> emitted_;
};

}  // namespace tova::automation::testing
