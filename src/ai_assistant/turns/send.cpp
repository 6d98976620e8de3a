#include "ai_assistant/turns/send.h"

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "ai_assistant/agent/step_store.h"
#include "ai_assistant/client/setup.h"
#include "ai_assistant/codes.h"
#include "ai_assistant/turns/runner.h"
#include "ai_assistant/turns/runtime_state.h"
#include "commands/managed_state.h"
#include "core/crypto.h"
#include "core/text_util.h"
#include "core/json_record.h"
#include "core/os_random.h"
#include "settings/settings.h"
#include "storage/config_dir.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova::ai_assistant {

const json::Record<SendMessageInput>& describe(json::Tag<SendMessageInput>) {
  static const auto& r = json::describe_record<SendMessageInput>("SendMessageInput", [](auto& r) {
    r.field("conversationId", &SendMessageInput::conversation_id);
    r.field("prompt", &SendMessageInput::prompt).required();
    r.field("retryMessageId", &SendMessageInput::retry_message_id);
    r.field("model", &SendMessageInput::model);
    r.field("thinkingEnabled", &SendMessageInput::thinking_enabled);
    r.field("reasoningEffort", &SendMessageInput::reasoning_effort);
    r.field("guideOnly", &SendMessageInput::guide_only);
    r.field("lang", &SendMessageInput::lang);
    r.whole_array();
  });
  return r;
}

const json::Record<SendMessageResult>& describe(json::Tag<SendMessageResult>) {
  static const auto& r = json::describe_record<SendMessageResult>("SendMessageResult", [](auto& r) {
    r.field("conversationId", &SendMessageResult::conversation_id).required();
    r.field("userMessageId", &SendMessageResult::user_message_id).required();
    r.field("turnId", &SendMessageResult::turn_id).required();
  });
  return r;
}

namespace send_message_detail {

constexpr std::string_view kDefaultLanguage = "zh";

std::mutex& random_source_mutex() {
  static std::mutex m;
  return m;
}
std::function<bool(std::span<std::uint8_t>)>& random_source_slot() {
  static std::function<bool(std::span<std::uint8_t>)> source;
  return source;
}

bool fill_turn_id_bytes(std::span<std::uint8_t> out) {
  std::function<bool(std::span<std::uint8_t>)> source;
  {
    std::lock_guard lock(random_source_mutex());
    source = random_source_slot();
  }
  return source ? source(out) : fill_os_random(out);
}

// What the start of a turn is given, resolved from the request and the settings.
struct TurnStartRequest {
  std::string prompt;  // trimmed
  std::string provider_id;
  std::string model;
  std::optional<std::string> conversation_id;
  std::optional<std::string> retry_message_id;
  bool thinking_enabled = true;
  bool guide_only = false;
  ReasoningEffort reasoning_effort = ReasoningEffort::High;
};

struct TurnStart {
  std::string conversation_id;
  std::string user_message_id;
  ConversationDetail conversation;
  TurnStopReceiver stop;
};

Result<AiAssistantConfig> enabled_settings() {
  TOVA_TRY(AiAssistantConfig settings, load_ai_assistant_settings(resolve_config_dir()));
  if (!settings.enabled) return err(std::string(kDisabled));
  return settings;
}

// The steps after registration; any failure here leaves the registration for the caller to undo.
Result<std::pair<std::string, ConversationDetail>> prepare_registered_turn(Storage& storage,
                                                                           const std::string& conversation_id,
                                                                           const TurnStartRequest& request) {
  std::string user_message_id;
  if (request.retry_message_id) {
    auto current = load_ai_assistant_conversation(storage, conversation_id);
    if (!current) return err(storage_error_display(current.error()));
    TOVA_TRY(user_message_id, check_retry_target(*current, *request.retry_message_id));
  }

  UpdateConversationInput options;
  options.model = request.model;
  options.reasoning_effort = std::string(reasoning_effort_name(request.reasoning_effort));
  options.thinking_enabled = request.thinking_enabled;
  options.guide_only = request.guide_only;
  auto patched = patch_ai_assistant_conversation(storage, conversation_id, options);
  if (!patched) return err(storage_error_display(patched.error()));

  if (!request.retry_message_id) {
    AppendMessageInput user;
    user.role = "user";
    user.status = "completed";
    user.content = request.prompt;
    user.model = request.model;
    auto appended = append_assistant_message_tx(storage, conversation_id, std::move(user));
    if (!appended) return err(storage_error_display(appended.error()));
    user_message_id = std::move(appended).value();
  }

  auto stored = load_ai_assistant_conversation(storage, conversation_id);
  if (!stored) return err(storage_error_display(stored.error()));
  return std::pair<std::string, ConversationDetail>(std::move(user_message_id), std::move(stored).value());
}

// Under the configuration lock, so that a settings save that stops the running turns either sees
// this turn registered or is seen by it. Both the lock and the store's guard end with the scope.
Result<TurnStart> start_assistant_turn(const automation::AppHandle& app, const TurnStartRequest& request) {
  std::unique_lock<std::mutex> configuration;
  try {
    configuration = std::unique_lock<std::mutex>(settings_write_lock());
  } catch (const std::system_error&) {
    return err(std::string(kStateUnavailable));
  }
  TOVA_CHECK(enabled_settings());

  const std::shared_ptr<StorageState> storage_state = app.states ? app.states->try_get<StorageState>() : nullptr;
  const std::shared_ptr<AiAssistantRuntimeState> runtime =
      app.states ? app.states->try_get<AiAssistantRuntimeState>() : nullptr;
  if (!storage_state || !runtime) return err(std::string(kStateUnavailable));
  TOVA_TRY(const StorageReadGuard storage, read_storage_state(*storage_state));

  std::string conversation_id;
  if (request.conversation_id) {
    conversation_id = *request.conversation_id;
  } else {
    CreateConversationInput created;
    created.title = ai_assistant_title_from_prompt(request.prompt);
    created.provider = request.provider_id;
    created.model = request.model;
    created.thinking_enabled = request.thinking_enabled;
    created.reasoning_effort = std::string(reasoning_effort_name(request.reasoning_effort));
    created.guide_only = request.guide_only;
    auto inserted = insert_ai_assistant_conversation(*storage, std::move(created));
    if (!inserted) return err(storage_error_display(inserted.error()));
    conversation_id = std::move(inserted->id);
  }

  TOVA_TRY(TurnStopReceiver stop, register_assistant_turn(*runtime, conversation_id));
  auto prepared = prepare_registered_turn(*storage, conversation_id, request);
  if (!prepared) {
    // The turn never runs; a conversation created above stays.
    unregister_assistant_turn(*runtime, conversation_id);
    return err(std::move(prepared).error());
  }
  auto [user_message_id, conversation] = std::move(prepared).value();
  return TurnStart{std::move(conversation_id), std::move(user_message_id), std::move(conversation), std::move(stop)};
}

}  // namespace send_message_detail

void set_turn_id_random_source(std::function<bool(std::span<std::uint8_t>)> source) {
  std::lock_guard lock(send_message_detail::random_source_mutex());
  send_message_detail::random_source_slot() = std::move(source);
}

std::string new_turn_id() {
  std::array<std::uint8_t, 8> bytes{};
  std::string id = "turn-";
  if (!send_message_detail::fill_turn_id_bytes(bytes)) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    id += std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    return id;
  }
  return id + hex_lower(bytes.data(), bytes.size());
}

Result<SendMessageResult> send_ai_assistant_message(const automation::AppHandle& app, SendMessageInput input) {
  using namespace send_message_detail;
  const std::string prompt(trim_white_space(input.prompt));
  const bool retry = input.retry_message_id.has_value();
  if (prompt.empty() && !retry) return err(std::string(kEmptyPrompt));
  if (retry && !input.conversation_id) return err(std::string(kRetryUnavailable));
  if (prompt.size() > kMaxPromptBytes) return err(std::string(kPromptTooLarge));

  // The turn's provider, key and defaults come from this read; the locked one only confirms that
  // the assistant is still on.
  TOVA_TRY(const AiAssistantConfig settings, enabled_settings());
  ProviderConfig provider = active_provider_config(settings);
  if (trim_white_space(provider.api_key).empty()) return err(std::string(kApiKeyMissing));

  const std::string_view requested_model = input.model ? trim_white_space(*input.model) : std::string_view();
  if (!requested_model.empty()) provider.model = std::string(requested_model);
  if (input.thinking_enabled) provider.thinking_enabled = *input.thinking_enabled;
  if (input.reasoning_effort) provider.reasoning_effort = *input.reasoning_effort;

  TurnStartRequest request;
  request.prompt = prompt;
  request.provider_id = settings.active_provider;
  request.model = provider.model;
  request.conversation_id = std::move(input.conversation_id);
  request.retry_message_id = std::move(input.retry_message_id);
  request.thinking_enabled = provider.thinking_enabled;
  request.guide_only = input.guide_only.value_or(false);
  request.reasoning_effort = provider.reasoning_effort;
  TOVA_TRY(TurnStart started, start_assistant_turn(app, request));

  TurnContext turn;
  turn.app = app;
  turn.conversation_id = started.conversation_id;
  turn.turn_id = new_turn_id();
  turn.conversation = std::move(started.conversation);
  turn.provider = resolve_provider(settings.active_provider, provider);
  turn.language = input.lang ? std::move(*input.lang) : std::string(kDefaultLanguage);
  turn.stop = std::move(started.stop);
  turn.guide_only = request.guide_only;
  turn.allow_settings_diagnosis = settings.allow_settings_diagnosis;
  turn.retry = retry;

  SendMessageResult result{started.conversation_id, std::move(started.user_message_id), turn.turn_id};
  start_assistant_turn_runner(std::move(turn));
  return result;
}

}  // namespace tova::ai_assistant
