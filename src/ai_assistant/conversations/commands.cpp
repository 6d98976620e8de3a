// The conversation commands of the assistant's UI: create, list, get, update and delete one
// conversation, count them all and clear them all. Each decodes its arguments, admits only the main
// window, gives the stop a deletion needs to the running turns, and hands its storage work to one
// blocking task whose body belongs to the conversation store. None emits an event.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ai_assistant/commands.h"
#include "ai_assistant/conversations/conversations.h"
#include "ai_assistant/conversations/turn_hooks.h"
#include "ai_assistant/main_window.h"
#include "commands/command_registry.h"
#include "core/json.h"
#include "core/json_record.h"
#include "storage/store.h"

namespace tova::ai_assistant {

namespace conversation_commands_detail {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
ConversationTurnHooks& hooks_slot() {
  static ConversationTurnHooks hooks;
  return hooks;
}

// The statistics answer: both counts from one read transaction.
struct ConversationStatsAnswer {
  std::int64_t conversation_count = 0;
  std::int64_t message_count = 0;
};

const json::Record<ConversationStatsAnswer>& describe(json::Tag<ConversationStatsAnswer>) {
  static const auto& r = json::describe_record<ConversationStatsAnswer>("ConversationStats", [](auto& r) {
    r.field("conversationCount", &ConversationStatsAnswer::conversation_count);
    r.field("messageCount", &ConversationStatsAnswer::message_count);
  });
  return r;
}

using StatePtr = std::shared_ptr<StorageState>;

}  // namespace conversation_commands_detail

void set_conversation_turn_hooks(ConversationTurnHooks hooks) {
  std::lock_guard lock(conversation_commands_detail::hooks_mutex());
  conversation_commands_detail::hooks_slot() = std::move(hooks);
}

// The slot is copied out so that a stop never runs under this module's mutex.
void stop_conversation_turn(StateRegistry& states, std::string_view conversation_id) {
  std::function<void(StateRegistry&, std::string_view)> stop;
  {
    std::lock_guard lock(conversation_commands_detail::hooks_mutex());
    stop = conversation_commands_detail::hooks_slot().stop_turn;
  }
  if (stop) stop(states, conversation_id);
}

void cancel_all_conversation_turns(StateRegistry& states) {
  std::function<void(StateRegistry&)> cancel;
  {
    std::lock_guard lock(conversation_commands_detail::hooks_mutex());
    cancel = conversation_commands_detail::hooks_slot().cancel_all;
  }
  if (cancel) cancel(states);
}

void register_conversation_commands(CommandRegistry& registry) {
  using conversation_commands_detail::StatePtr;

  registry.bind("create_ai_assistant_conversation", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(std::optional<CreateConversationInput> input, ctx.opt_arg<CreateConversationInput>("input"));
    TOVA_CHECK(require_main_window(ctx.webview_label()));
    TOVA_TRY(StatePtr state, ctx.state<StorageState>("state"));
    return ctx.run_blocking([state = std::move(state), input = std::move(input)]() mutable -> CommandResult {
      TOVA_TRY(const ConversationSummary summary, create_conversation_body(*state, std::move(input)));
      return json::encode(summary);
    });
  });

  registry.bind("list_ai_assistant_conversations", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(const std::optional<std::uint32_t> limit, ctx.opt_arg<std::uint32_t>("limit"));
    TOVA_TRY(const std::optional<std::uint32_t> offset, ctx.opt_arg<std::uint32_t>("offset"));
    TOVA_TRY(const std::optional<bool> archived, ctx.opt_arg<bool>("archived"));
    TOVA_CHECK(require_main_window(ctx.webview_label()));
    TOVA_TRY(StatePtr state, ctx.state<StorageState>("state"));
    // The store applies the defaults and bounds; the command passes the values as given.
    return ctx.run_blocking([state = std::move(state), limit, offset, archived]() -> CommandResult {
      TOVA_TRY(const ConversationPage page, list_conversations_body(*state, limit, offset, archived));
      return json::encode(page);
    });
  });

  registry.bind("get_ai_assistant_conversation", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(std::string conversation_id, ctx.arg<std::string>("conversationId"));
    TOVA_CHECK(require_main_window(ctx.webview_label()));
    TOVA_TRY(StatePtr state, ctx.state<StorageState>("state"));
    return ctx.run_blocking([state = std::move(state), conversation_id = std::move(conversation_id)]() -> CommandResult {
      TOVA_TRY(const ConversationDetail detail, get_conversation_body(*state, conversation_id));
      return json::encode(detail);
    });
  });

  registry.bind("update_ai_assistant_conversation", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(std::string conversation_id, ctx.arg<std::string>("conversationId"));
    TOVA_TRY(UpdateConversationInput patch, ctx.arg<UpdateConversationInput>("patch"));
    TOVA_CHECK(require_main_window(ctx.webview_label()));
    TOVA_TRY(StatePtr state, ctx.state<StorageState>("state"));
    return ctx.run_blocking([state = std::move(state), conversation_id = std::move(conversation_id),
                             patch = std::move(patch)]() -> CommandResult {
      TOVA_TRY(const ConversationSummary summary, update_conversation_body(*state, conversation_id, patch));
      return json::encode(summary);
    });
  });

  registry.bind("delete_ai_assistant_conversation", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(std::string conversation_id, ctx.arg<std::string>("conversationId"));
    TOVA_CHECK(require_main_window(ctx.webview_label()));
    TOVA_TRY(StatePtr state, ctx.state<StorageState>("state"));
    // A signal, not a wait: the turn winds down on its own, and the stop stands even when the
    // deletion then fails.
    stop_conversation_turn(ctx.states(), conversation_id);
    return ctx.run_blocking([state = std::move(state), conversation_id = std::move(conversation_id)]() -> CommandResult {
      TOVA_TRY(const bool deleted, delete_conversation_body(*state, conversation_id));
      return json::Value(deleted);
    });
  });

  registry.bind("get_ai_assistant_conversation_stats", [](CallContext& ctx) -> CommandResult {
    TOVA_CHECK(require_main_window(ctx.webview_label()));
    TOVA_TRY(StatePtr state, ctx.state<StorageState>("state"));
    return ctx.run_blocking([state = std::move(state)]() -> CommandResult {
      TOVA_TRY(const ConversationStats stats, count_conversations_body(*state));
      conversation_commands_detail::ConversationStatsAnswer answer;
      answer.conversation_count = stats.conversation_count;
      answer.message_count = stats.message_count;
      return json::encode(answer);
    });
  });

  registry.bind("clear_ai_assistant_conversations", [](CallContext& ctx) -> CommandResult {
    TOVA_CHECK(require_main_window(ctx.webview_label()));
    TOVA_TRY(StatePtr state, ctx.state<StorageState>("state"));
    // Every running turn is stopped before anything is deleted; a failed deletion leaves them
    // stopped.
    cancel_all_conversation_turns(ctx.states());
    return ctx.run_blocking([state = std::move(state)]() -> CommandResult {
      TOVA_TRY(const std::int64_t removed, clear_conversations_body(*state));
      return json::Value(static_cast<std::uint64_t>(removed));
    });
  });
}

}  // namespace tova::ai_assistant
