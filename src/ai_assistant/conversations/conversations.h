// The assistant's conversation store: the rows of `ai_assistant_conversations`, the operations on
// them and the command bodies the conversation commands run on the blocking pool. Input values are
// normalised, never refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_assistant/conversations/messages.h"
#include "core/json.h"
#include "core/result.h"
#include "storage/db.h"

namespace tova {
class Storage;
class StorageState;
}

namespace tova::ai_assistant {

struct AiAssistantConfig;

// Every field optional; absent values take the store's defaults.
struct CreateConversationInput {
  std::optional<std::string> title;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<bool> thinking_enabled;
  std::optional<std::string> reasoning_effort;
  std::optional<bool> guide_only;
};

// Every field optional; an absent field leaves its column alone.
struct UpdateConversationInput {
  std::optional<bool> archived;
  std::optional<bool> pinned;
  std::optional<std::string> title;
  std::optional<std::string> model;
  std::optional<bool> thinking_enabled;
  std::optional<std::string> reasoning_effort;
  std::optional<bool> guide_only;
};

struct ConversationSummary {
  std::string id;
  std::string title;
  std::string provider;
  std::string model;
  bool thinking_enabled = true;
  std::string reasoning_effort;
  bool guide_only = false;
  std::optional<std::int64_t> pinned_at_ms;
  std::optional<std::int64_t> archived_at_ms;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  std::int64_t message_count = 0;  // user and assistant messages
  std::string last_preview;
};

struct ConversationDetail {
  ConversationSummary conversation;
  std::vector<StoredMessage> messages;
};

struct ConversationPage {
  std::vector<ConversationSummary> items;
  std::int64_t total = 0;
  std::int64_t active_total = 0;
  std::int64_t archived_total = 0;
};

struct ConversationStats {
  std::int64_t conversation_count = 0;
  std::int64_t message_count = 0;  // user and assistant messages
};

// The inputs read as objects of optional keys (null = absent, unknown keys ignored, another JSON
// type refused); the results are written with every key, null where there is no value.
const json::Record<CreateConversationInput>& describe(json::Tag<CreateConversationInput>);
const json::Record<UpdateConversationInput>& describe(json::Tag<UpdateConversationInput>);
const json::Record<ConversationSummary>& describe(json::Tag<ConversationSummary>);
const json::Record<ConversationDetail>& describe(json::Tag<ConversationDetail>);
const json::Record<ConversationPage>& describe(json::Tag<ConversationPage>);

// Normalisation. Title: trimmed, control characters removed, at most 120 characters. Provider:
// trimmed, ASCII lower case, empty → "deepseek". Effort: trimmed, lower case; "low", "medium",
// "max" stay, anything else is "high".
std::string normalize_conversation_title(std::string_view title);
std::string normalize_conversation_provider(std::string_view provider);
std::string normalize_conversation_effort(std::string_view effort);

// Inside the caller's transaction: the summary of one row (no row: the SQLite no-rows error).
db::StorageResult<ConversationSummary> load_ai_assistant_conversation_summary(const db::Connection& conn,
                                                                              std::int64_t conversation_pk);

// Store operations; unknown ids in load and patch: InvalidData "AI_CONVERSATION_NOT_FOUND".
db::StorageResult<ConversationSummary> insert_ai_assistant_conversation(Storage& storage,
                                                                        CreateConversationInput input);
db::StorageResult<ConversationDetail> load_ai_assistant_conversation(Storage& storage,
                                                                     std::string_view conversation_id);
db::StorageResult<ConversationSummary> patch_ai_assistant_conversation(Storage& storage,
                                                                       std::string_view conversation_id,
                                                                       const UpdateConversationInput& patch);
// limit: absent 100, clamped to 1..200; offset: absent 0.
db::StorageResult<ConversationPage> list_ai_assistant_conversation_summaries(Storage& storage,
                                                                             std::optional<std::uint32_t> limit,
                                                                             std::optional<std::uint32_t> offset,
                                                                             bool archived);
db::StorageResult<bool> remove_ai_assistant_conversation(Storage& storage, std::string_view conversation_id);
db::StorageResult<std::int64_t> remove_all_ai_assistant_conversations(Storage& storage);
db::StorageResult<ConversationStats> count_ai_assistant_conversations(Storage& storage);

// The create defaults: what the input leaves out comes from the settings' active provider
// (provider from `activeProvider`); unreadable settings (an error) mean the built-in ones.
CreateConversationInput conversation_create_defaults(CreateConversationInput input,
                                                     const Result<AiAssistantConfig>& settings);

// Command bodies (run on the blocking pool): the storage under the state's read lock, the
// operation, a StorageError as its display text. Create reads the settings in resolve_config_dir().
Result<ConversationSummary, std::string> create_conversation_body(const StorageState& state,
                                                                  std::optional<CreateConversationInput> input);
Result<ConversationPage, std::string> list_conversations_body(const StorageState& state,
                                                              std::optional<std::uint32_t> limit,
                                                              std::optional<std::uint32_t> offset,
                                                              std::optional<bool> archived);
Result<ConversationDetail, std::string> get_conversation_body(const StorageState& state,
                                                              const std::string& conversation_id);
Result<ConversationSummary, std::string> update_conversation_body(const StorageState& state,
                                                                  const std::string& conversation_id,
                                                                  const UpdateConversationInput& patch);
Result<bool, std::string> delete_conversation_body(const StorageState& state, const std::string& conversation_id);
Result<std::int64_t, std::string> clear_conversations_body(const StorageState& state);
Result<ConversationStats, std::string> count_conversations_body(const StorageState& state);

}  // namespace tova::ai_assistant
