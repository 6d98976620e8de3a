// The LLM provider client: chat requests of the three wire families (OpenAI Chat Completions,
// Anthropic Messages, Gemini generateContent) over libcurl, streamed as server-sent events or
// answered whole. A client is built for one request (setup.h) and carries its target override.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tova::ai_assistant::client {

// The adapter kinds of the provider table; "qwen" and "aliyun" share Aliyun.
enum class AdapterKind { OpenAi, Gemini, Anthropic, Groq, Kimi, Moonshot, Xai, DeepSeek, Mistral, Aliyun, Ollama, OpenRouter };
std::string_view adapter_kind_name(AdapterKind kind);

// How a kind's requests look on the wire.
enum class WireFamily { ChatCompletions, AnthropicMessages, Gemini };
WireFamily wire_family_of(AdapterKind kind);

struct ModelIdentity {
  AdapterKind kind = AdapterKind::DeepSeek;
  std::string model;
};

// Where and as whom one request goes.
struct ProviderTarget {
  std::string endpoint;                // ends with "/"
  std::optional<std::string> api_key;  // no value: no authentication
  ModelIdentity model;
};

// ---- Chat request ------------------------------------------------------------------------------

struct TextPart {
  std::string text;
};
struct ReasoningPart {
  std::string text;
};
struct ImagePart {
  std::string mime_type;
  std::string base64;  // standard Base64, passed on as it is
  std::optional<std::string> name;
};
struct ToolCallPart {
  std::string call_id;
  std::string fn_name;
  json::Value arguments;  // normally an object
};
struct ToolResponsePart {
  std::string call_id;
  std::string text;
};
using ChatPart = std::variant<TextPart, ReasoningPart, ImagePart, ToolCallPart, ToolResponsePart>;

enum class ChatRole { User, Assistant, Tool };
struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::vector<ChatPart> parts;
};

struct ToolSpec {
  std::string name;
  std::string description;
  json::Value parameters;  // the input schema
};

struct ChatRequest {
  std::optional<std::string> system;  // no value: no system text at all
  std::vector<ChatMessage> messages;
  std::vector<ToolSpec> tools;  // empty: no tools member
};

// "none" switches reasoning off.
enum class ReasoningLevel { None, Low, Medium, High, Max };

struct ChatOptions {
  std::optional<double> temperature;
  std::optional<ReasoningLevel> reasoning;
  std::optional<std::uint32_t> max_tokens;
  // What the end event of a stream carries.
  bool capture_usage = false;
  bool capture_content = false;
  bool capture_reasoning = false;
  bool capture_tool_calls = false;
  // Response headers must arrive within this; unset: the client's default.
  std::optional<std::chrono::milliseconds> headers_timeout;
  // At most this long without a body byte; unset: the client's default.
  std::optional<std::chrono::milliseconds> body_idle_timeout;
  // The whole exchange; unset: none.
  std::optional<std::chrono::milliseconds> total_timeout;
};

// ---- Answers -----------------------------------------------------------------------------------

// Token counts as the provider reported them; absent counts stay absent.
struct Usage {
  std::optional<std::int64_t> prompt_tokens;
  std::optional<std::int64_t> cache_creation_tokens;
  std::optional<std::int64_t> ephemeral_5m_tokens;
  std::optional<std::int64_t> ephemeral_1h_tokens;
  std::optional<std::int64_t> cached_tokens;
  std::optional<std::int64_t> prompt_audio_tokens;
  std::optional<std::int64_t> completion_tokens;
  std::optional<std::int64_t> accepted_prediction_tokens;
  std::optional<std::int64_t> rejected_prediction_tokens;
  std::optional<std::int64_t> reasoning_tokens;
  std::optional<std::int64_t> completion_audio_tokens;
  std::optional<std::int64_t> total_tokens;
};
// The usage JSON of assistant messages: keys in their order, only those reported.
json::Value usage_json(const Usage& usage);

struct StreamEvent {
  enum class Kind { Start, Text, Reasoning, ThoughtSignature, ToolCallChunk, End };
  Kind kind = Kind::Start;
  std::string text;  // Text, Reasoning, ThoughtSignature: the chunk
  // ToolCallChunk: the fragment as it came (id and name may be empty, arguments partial text).
  std::optional<std::size_t> tool_call_index;
  ToolCallPart tool_call;
  // End: what the options asked to capture.
  std::optional<Usage> usage;
  std::optional<std::string> captured_text;
  std::optional<std::string> captured_reasoning;
  std::vector<ToolCallPart> captured_tool_calls;  // arguments as the provider sent them (text or object)
};

struct ChatResponse {
  std::string text;
  std::optional<std::string> reasoning;
  std::vector<ToolCallPart> tool_calls;
  std::optional<Usage> usage;
};

// A failed request. display_text(): "HTTP <status>: <message>" for an error status, else the message.
struct ProviderError {
  enum class Kind { Build, Connection, Status, HeadersTimeout, BodyTimeout, TotalTimeout, Protocol, Stream };
  Kind kind = Kind::Connection;
  std::optional<int> http_status;
  std::string message;
  std::string display_text() const;
};

// Lets another thread end a pending call: `wake()` breaks the transport's wait, which then asks
// `stop_requested` and drops the request when it answers true. Shared by the caller and the call.
class CallInterrupt {
 public:
  explicit CallInterrupt(std::function<bool()> stop_requested);
  ~CallInterrupt();
  CallInterrupt(const CallInterrupt&) = delete;
  CallInterrupt& operator=(const CallInterrupt&) = delete;
  // Thread-safe; a wake before the call starts is kept and seen at its first wait.
  void wake();
  bool stop_requested() const;

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// How a streamed call ended without an error.
enum class StreamEnd { Finished, Interrupted };

// The per-request target override: given the default target for a model, the one to use.
using TargetOverride = std::function<ProviderTarget(ProviderTarget default_target)>;

class ProviderClient {
 public:
  explicit ProviderClient(TargetOverride override_target);
  ~ProviderClient();
  ProviderClient(ProviderClient&&) noexcept;
  ProviderClient& operator=(ProviderClient&&) noexcept;

  // The client's own target for a model: the kind's default endpoint, no authentication.
  ProviderTarget default_target(const ModelIdentity& model) const;
  // default_target with the override applied: what every request of this client uses.
  ProviderTarget target_for(const ModelIdentity& model) const;

  // One streamed chat; each event goes to `on_event` in arrival order, ending with End.
  Result<StreamEnd, ProviderError> stream_chat(const ModelIdentity& model, const ChatRequest& request,
                                               const ChatOptions& options,
                                               const std::function<void(const StreamEvent&)>& on_event,
                                               CallInterrupt* interrupt = nullptr) const;
  // One chat answered whole. An interrupted call fails with Kind::Connection "interrupted".
  Result<ChatResponse, ProviderError> chat(const ModelIdentity& model, const ChatRequest& request,
                                           const ChatOptions& options, CallInterrupt* interrupt = nullptr) const;

 private:
  TargetOverride override_target_;
};

// The client's default time limits (45 s for headers, 90 s without a body byte); tests shorten them.
struct ClientTimeLimits {
  std::chrono::milliseconds headers{45'000};
  std::chrono::milliseconds body_idle{90'000};
};
ClientTimeLimits client_time_limits();
void set_client_time_limits(ClientTimeLimits limits);

}  // namespace tova::ai_assistant::client
