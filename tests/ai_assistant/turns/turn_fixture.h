// Turns started as the send command starts them, against a scratch record database, a scratch
// configuration folder (assistant settings, AI access grants), the in-memory credential store and
// the in-process fake provider. The stream events sent are kept in order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai_assistant/conversations/state_access.h"
#include "ai_assistant/commands.h"
#include "ai_assistant/conversations/conversations.h"
#include "ai_assistant/turns/runtime_state.h"
#include "ai_assistant/turns/send.h"
#include "automation/config/all_grants.h"
#include "automation/config/files.h"
#include "automation/config/model.h"
#include "automation/state/automation_state.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/events.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/runtime.h"
#include "platform/credential_store.h"
#include "platform/memory_credential_store.h"
#include "storage/config_dir.h"
#include "storage/store.h"
#include "support/dispatch.h"
#include "support/fake_llm/fake_llm.h"
#include "support/scratch.h"

namespace tova::ai_assistant::testing {

// enable() puts this value in the credential store under "deepseek", so a test that looks for the
// key in requests, events or stored rows can compare with this constant.
inline constexpr std::string_view kTurnTestKey = "sk-turn-test-key-5521";

// A test can start a turn two ways. send() calls the send function directly with no runtime, so
// rows and events can be checked on return; call_from() goes through a dispatcher and needs
// wait_for_kind() before checking what the turn left. Both work on the same states_, and so on the
// same database and running-turn table that the helpers read. SetUp installs a config folder
// override, a credential store and an event listener outside the fixture, and TearDown takes them
// out again.
class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_storage(scratch_.path() / "data");
    ASSERT_TRUE(opened) << opened.error().debug();
    // Shared with states_ below, so the storage helpers read the very database that the turn
    // writes.
    storage_ = std::make_shared<StorageState>(std::move(opened).value());
    std::filesystem::create_directories(config_dir());
    set_config_dir_override(config_dir());
    set_credential_store(credentials_);
    automation::Config access;
    access.token = std::string(64, 'c');
    access.permissions = tova::testing::all_ai_grants();
    ASSERT_TRUE(automation::write_automation_config(access, config_dir()).ok());
    states_.manage<StorageState>(storage_);
    states_.manage<AutomationState>(std::make_shared<AutomationState>());
    states_.manage<AiAssistantRuntimeState>(runtime_state_);
    // Runs on whichever thread emits, which for call_from() can be a pool thread, hence the lock
    // around events_ and on_event_. Other event names are dropped before locking. A wrong target
    // fails the test but the event is still recorded.
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view target) {
      if (name != "ai-assistant-stream") return;
      std::lock_guard lock(mutex_);
      EXPECT_EQ(target, "main");
      events_.push_back(payload);
      // The event is already in events_ here, and waiters wake only after the observer returns and
      // the lock is released. An observer that blocks therefore holds back the emitting thread and
      // everyone reading events.
      if (on_event_) on_event_(payload);
      changed_.notify_all();
    });
    // The reply for tests that script none of their own: one text piece, "Done.".
    fake_.set_default(tova::testing::FakeReply::openai_stream({tova::testing::FakePiece::text_delta("Done.")}));
    // Comes last because it writes into the config folder created above and needs fake_'s address.
    enable();
  }
  void TearDown() override {
    // The runtime exists only if call_from() was used. It is shut down first, and the dispatcher,
    // which was built on *runtime_, is destroyed before it. The listener captures this, so it has
    // to be removed before the fixture is gone.
    if (runtime_) runtime_->shutdown();
    dispatcher_.reset();
    runtime_.reset();
    events().remove_listener(listener_);
    set_credential_store(nullptr);
    set_config_dir_override(std::nullopt);
  }

  std::filesystem::path config_dir() const { return scratch_.path() / "config"; }
  void write_settings(const std::string& text) const {
    ::tova::testing::write_file(config_dir() / "ai-assistant-settings.json", text);
  }
  // The assistant on, DeepSeek at the fake, the key in the credential store.
  void enable(bool enabled = true) {
    // The key is stored even for enable(false), so the enabled flag is the only difference between
    // the two setups.
    credentials_->put("deepseek", kTurnTestKey);
    write_settings(settings_text(enabled));
  }
  std::string settings_text(bool enabled) const {
    // Built by plain concatenation, with the base URL inserted unescaped. A test can alter the
    // returned text and pass it to write_settings().
    return std::string(R"({"version":1,"enabled":)") + (enabled ? "true" : "false") +
           R"(,"activeProvider":"deepseek","allowSettingsDiagnosis":true,"sidebarCompact":false,)"
           R"("providers":{"deepseek":{"model":"deepseek-flash","thinkingEnabled":false,)"
           R"("reasoningEffort":"medium","baseUrl":")" +
           fake_.base_url() + R"("}}})";
  }

  // Long prompts are shown by their start only.
  static std::string shown(std::string_view text) { return std::string(text.substr(0, 120)); }
  // Decodes the same JSON shape that the command takes. Bad text fails the test without stopping
  // it: a default input is returned and the caller still goes on to send it.
  static SendMessageInput input_of(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << shown(text);
    if (!value) return {};
    auto input = json::decode<SendMessageInput>(*value);
    EXPECT_TRUE(input) << shown(text) << ": " << (input ? std::string() : input.error());
    return input ? *input : SendMessageInput{};
  }
  // A send whose turn runs to its end before this returns (no runtime: the runner runs in place).
  Result<SendMessageResult> send(std::string_view input_json) {
    // The null second member of the handle is the absent runtime that makes the turn run in place.
    return send_ai_assistant_message(automation::AppHandle{&states_, nullptr}, input_of(input_json));
  }
  SendMessageResult sent(std::string_view input_json) {
    auto r = send(input_json);
    EXPECT_TRUE(r) << shown(input_json) << ": " << (r ? std::string() : r.error());
    return r ? *r : SendMessageResult{};
  }
  std::string refusal(std::string_view input_json) {
    auto r = send(input_json);
    EXPECT_FALSE(r) << shown(input_json) << " was accepted";
    // On an unexpected success the text "accepted" comes back, so a comparison with the expected
    // error fails as well.
    return r ? std::string("accepted") : r.error();
  }

  // The command through a dispatcher with its own runtime: the turn runs on the blocking pool.
  CommandResult call_from(const std::string& label, const std::string& args) {
    // Built on the first call and reused afterwards, so the command is registered once per test.
    // The runtime must exist before the dispatcher that refers to it.
    if (!dispatcher_) {
      register_send_message_command(commands_);
      runtime_ = std::make_unique<Runtime>(2);
      dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
    }
    auto body = json::parse(args);
    EXPECT_TRUE(body) << args;
    return ::tova::testing::call_from_and_wait(*dispatcher_, label, "send_ai_assistant_message",
                                               CallBody(body ? *body : json::Value()));
  }

  template <typename F>
  auto with_storage(F&& use) {
    return state_access::with_storage(*storage_, std::forward<F>(use));
  }
  std::string make_conversation(std::string title) { return state_access::make_conversation(*storage_, std::move(title)); }
  std::string append(const std::string& conversation_id, AppendMessageInput input) {
    auto id = state_access::append(*storage_, conversation_id, std::move(input));
    EXPECT_TRUE(id) << (id ? "" : id.error().debug());
    return id ? *id : std::string();
  }
  std::string append(const std::string& conversation_id, std::string role, std::string status, std::string content,
                     std::optional<std::string> error = std::nullopt) {
    // Role, status and error are taken as given, so a test can plant a message in a chosen state
    // without running a turn.
    AppendMessageInput input;
    input.role = std::move(role);
    input.status = std::move(status);
    input.content = std::move(content);
    input.error_message = std::move(error);
    return append(conversation_id, std::move(input));
  }
  void exec(const std::string& sql) { state_access::exec(*storage_, sql); }
  ConversationDetail load(const std::string& id) { return state_access::load(*storage_, id); }
  std::int64_t conversations_now() {
    auto page = with_storage([&](Storage& s) { return count_ai_assistant_conversations(s); });
    EXPECT_TRUE(page);
    // -1 can't be mistaken for a real count, not even for an empty database.
    return page ? page->conversation_count : -1;
  }
  // Each stored message as "role|status|content", plus its error code.
  std::vector<std::string> stored(const std::string& conversation_id) {
    std::vector<std::string> lines;
    for (const StoredMessage& m : load(conversation_id).messages) {
      std::string line = m.role + "|" + m.status + "|" + m.content;
      // Tests for presence, not content: "user|done|Hi" has no error, while an error set to an
      // empty string gives "user|done|Hi|".
      if (m.error_message) line += "|" + *m.error_message;
      lines.push_back(std::move(line));
    }
    return lines;
  }

  std::size_t running_now() {
    // This is the runtime state's own mutex, not mutex_, because turns on the pool change the same
    // table.
    std::lock_guard lock(runtime_state_->mutex);
    return runtime_state_->running_turns->by_conversation.size();
  }

  std::vector<json::Value> seen() {
    // Returns a copy, so callers can loop over it without the lock while more events arrive.
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Each event as its kind, then its status and error when it has them.
  std::vector<std::string> event_lines() {
    std::vector<std::string> lines;
    for (const json::Value& e : seen()) {
      // Kind is taken as present in each event; status and error are optional. Kind "a" with error
      // "b" and no status gives "a b".
      std::string line = e.get("kind")->as_string();
      if (const json::Value* status = e.get("status")) line += " " + status->as_string();
      if (const json::Value* error = e.get("error")) line += " " + error->as_string();
      lines.push_back(std::move(line));
    }
    return lines;
  }
  // Until an event of `kind` has been seen `count` times (a turn on the pool ends on its own).
  bool wait_for_kind(std::string_view kind, std::size_t count = 1) {
    // The whole list is recounted at each wake-up, so events from before the call count too: to
    // wait for a second turn's event of the same kind, pass 2, not 1. Returns false if 20 seconds
    // pass first.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      std::size_t n = 0;
      for (const json::Value& e : events_)
        if (e.get("kind")->as_string() == kind) ++n;
      return n >= count;
    });
  }
  // Called for each event under the fixture's lock, on the emitting thread.
  void on_event(std::function<void(const json::Value&)> observer) {
    // Replaces any earlier observer. The observer must not call seen(), event_lines(),
    // wait_for_kind() or on_event(), since each locks mutex_, which the listener already holds and
    // which isn't recursive.
    std::lock_guard lock(mutex_);
    on_event_ = std::move(observer);
  }

  tova::testing::FakeLlm fake_;
  std::shared_ptr<MemoryCredentialStore> credentials_ = std::make_shared<MemoryCredentialStore>();
  // The same object is registered in states_, which lets running_now() see the turns that a send
  // starts.
  std::shared_ptr<AiAssistantRuntimeState> runtime_state_ = std::make_shared<AiAssistantRuntimeState>();
  StateRegistry states_;

 private:
  tova::testing::ScratchDir scratch_;
  std::shared_ptr<StorageState> storage_;
  CommandRegistry commands_;
  std::unique_ptr<Runtime> runtime_;
  // Declared after commands_, states_ and runtime_, which it is built on, so it is also destroyed
  // before them.
  std::unique_ptr<Dispatcher> dispatcher_;
  int listener_ = 0;
  // Guards events_ and on_event_; changed_ is signalled after each recorded event.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json::Value> events_;
  std::function<void(const json::Value&)> on_event_;
};

}  // namespace tova::ai_assistant::testing
