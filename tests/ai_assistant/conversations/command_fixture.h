// The conversation commands called as the UI calls them: the conversation store's scratch database
// lent to an in-process dispatcher, a scratch configuration folder, an in-memory credential store,
// and the turn stops the commands give, recorded together with how many conversations still
// existed at that moment.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai_assistant/commands.h"
#include "ai_assistant/conversations/turn_hooks.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "store_fixture.h"
#include "core/json.h"
#include "core/runtime.h"
#include "platform/credential_store.h"
#include "platform/memory_credential_store.h"
#include "storage/config_dir.h"
#include "support/dispatch.h"
#include "support/scratch.h"

namespace tova::ai_assistant::testing {

// One stop given to the running turns.
struct TurnStop {
  std::string kind;             // "stop" (one conversation) or "cancel_all"
  std::string conversation_id;  // for "stop"
  std::int64_t conversations_then = -1;
  bool own_states = false;  // the call's managed states were handed over
};

class ConversationCommandTest : public ConversationStoreTest {
 protected:
  void SetUp() override {
    ConversationStoreTest::SetUp();
    if (HasFatalFailure()) return;
    set_config_dir_override(config_dir());
    set_credential_store(credentials_);
    ConversationTurnHooks hooks;
    hooks.stop_turn = [this](StateRegistry& states, std::string_view id) {
      record({"stop", std::string(id), conversations_now(), &states == &states_});
    };
    hooks.cancel_all = [this](StateRegistry& states) {
      record({"cancel_all", "", conversations_now(), &states == &states_});
    };
    set_conversation_turn_hooks(std::move(hooks));
    states_.manage<StorageState>(std::shared_ptr<StorageState>(&*state_, [](StorageState*) {}));
    register_conversation_commands(commands_);
    runtime_ = std::make_unique<Runtime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
  }
  void TearDown() override {
    if (runtime_) runtime_->shutdown();
    dispatcher_.reset();
    runtime_.reset();
    set_conversation_turn_hooks({});
    set_credential_store(nullptr);
    set_config_dir_override(std::nullopt);
    ConversationStoreTest::TearDown();
  }

  std::filesystem::path config_dir() const { return scratch_.path() / "config"; }
  void write_settings(const std::string& text) const {
    std::filesystem::create_directories(config_dir());
    ::tova::testing::write_file(config_dir() / "ai-assistant-settings.json", text);
  }

  // The command called from the web view `label` with the JSON arguments `args`.
  CommandResult call_from(const std::string& label, const std::string& name, const std::string& args = "{}") {
    auto body = json::parse(args);
    EXPECT_TRUE(body) << args;
    return ::tova::testing::call_from_and_wait(*dispatcher_, label, name, CallBody(body ? *body : json::Value()));
  }
  CommandResult call(const std::string& name, const std::string& args = "{}") { return call_from("main", name, args); }
  // The answer from the main window (a refusal fails the test and gives null).
  json::Value answer(const std::string& name, const std::string& args = "{}") {
    CommandResult r = call(name, args);
    EXPECT_TRUE(r) << name << " " << args << ": " << (r ? std::string() : r.error().text());
    return r ? json::Value(*r) : json::Value();
  }
  std::string answer_text(const std::string& name, const std::string& args = "{}") {
    return json::to_compact(answer(name, args));
  }
  std::string refusal(const std::string& label, const std::string& name, const std::string& args) {
    CommandResult r = call_from(label, name, args);
    EXPECT_FALSE(r) << label << " " << name << " " << args << " answered " << (r ? json::to_compact(*r) : "");
    return r ? std::string() : r.error().text();
  }

  std::int64_t conversations_now() { return int_of("SELECT COUNT(*) FROM ai_assistant_conversations"); }
  std::int64_t messages_now() { return int_of("SELECT COUNT(*) FROM ai_assistant_messages"); }
  std::vector<TurnStop> stops() {
    std::lock_guard lock(stops_mutex_);
    return stops_;
  }

  std::shared_ptr<MemoryCredentialStore> credentials_ = std::make_shared<MemoryCredentialStore>();
  StateRegistry states_;
  CommandRegistry commands_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;

 private:
  void record(TurnStop stop) {
    std::lock_guard lock(stops_mutex_);
    stops_.push_back(std::move(stop));
  }
  std::mutex stops_mutex_;
  std::vector<TurnStop> stops_;
};

// The keys of a JSON object, in order.
inline std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (const auto& member : object.as_object()) keys.push_back(member.first);
  return keys;
}

}  // namespace tova::ai_assistant::testing
