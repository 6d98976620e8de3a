/*
 * Sends one chat request to an LLM provider, streamed or answered whole, and turns the outcome
 * into a result or a ProviderError. Both calls take the same path: target_for picks address and
 * key, target_refusal can stop the call before any network use, encode_chat_request builds the
 * request, and perform_exchange runs it while callbacks on the calling thread decode or collect
 * the bytes. CallInterrupt lets another thread end the wait. The default time limits are shared by
 * the whole process behind one mutex.
 */
#include "ai_assistant/client/provider_client.h"

#include <curl/curl.h>

#include <mutex>

#include "ai_assistant/client/transport.h"
#include "ai_assistant/client/wire.h"

namespace tova::ai_assistant::client {

namespace provider_client_detail {

// An error body is read only this far: its message is all we show of it.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
// A whole answer larger than this is refused rather than held in memory.
constexpr std::size_t kWholeBodyLimit = std::size_t{16} * 1024 * 1024;

std::mutex& limits_mutex() {
  static std::mutex m;
  return m;
}
// The reference may be used only while limits_mutex is held; client_time_limits hands out a copy
// for that reason.
ClientTimeLimits& limits_value() {
  static ClientTimeLimits limits;
  return limits;
}

TransportLimits transport_limits(const ChatOptions& options) {
  // Taken once per call, so a later set_client_time_limits does not reach a call already running.
  // With only headers_timeout set to 5 s, the result is 5 s for headers, the default idle limit
  // and no total limit.
  const ClientTimeLimits defaults = client_time_limits();
  TransportLimits limits;
  limits.headers = options.headers_timeout.value_or(defaults.headers);
  limits.body_idle = options.body_idle_timeout.value_or(defaults.body_idle);
  limits.total = options.total_timeout;
  return limits;
}

// Leaves http_status empty, so display_text shows the bare message. Both chat calls answer
// Interrupted themselves before they get here.
ProviderError error_of(const TransportError& e) {
  ProviderError out;
  switch (e.kind) {
    case TransportError::Kind::Connection:
    case TransportError::Kind::Interrupted:
      out.kind = ProviderError::Kind::Connection;
      break;
    case TransportError::Kind::HeadersTimeout:
      out.kind = ProviderError::Kind::HeadersTimeout;
      break;
    case TransportError::Kind::BodyTimeout:
      out.kind = ProviderError::Kind::BodyTimeout;
      break;
    case TransportError::Kind::TotalTimeout:
      out.kind = ProviderError::Kind::TotalTimeout;
      break;
  }
  out.message = e.message;
  return out;
}

// Status 0, the value before a response head has arrived, counts as no success.
bool is_success(int status) { return status >= 200 && status < 300; }

ProviderError status_error(const ResponseHead& head, std::string_view body) {
  ProviderError out;
  out.kind = ProviderError::Kind::Status;
  out.http_status = head.status;
  out.message = error_message_of_body(body);
  // HTTP/2 has no reason phrase, so head.reason can be empty on a regular answer too. A 502 whose
  // body yields no message becomes "HTTP 502: Bad Gateway" if that phrase was sent.
  if (out.message.empty()) out.message = head.reason.empty() ? "no message from the provider" : head.reason;
  return out;
}

bool has_control_character(std::string_view text) {
  for (const char ch : text) {
    // Without the cast, a platform with signed char would see the bytes of non-ASCII UTF-8 text as
    // negative and report them as control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The same rule the client build applies, kept here too so that no client, however it was made,
// sends a key in the clear to another computer or puts a line break into a header.
std::optional<ProviderError> target_refusal(const ProviderTarget& target) {
  // An empty key counts as no key, so it does not force https.
  const bool sends_key = target.api_key && !target.api_key->empty();
  if (sends_key && has_control_character(*target.api_key))
    return ProviderError{ProviderError::Kind::Build, std::nullopt, "AI_ASSISTANT_API_KEY_INVALID"};
  if (!endpoint_allowed(target.endpoint, sends_key))
    return ProviderError{ProviderError::Kind::Build, std::nullopt,
                         "Base URL must use https unless it points to this computer"};
  return std::nullopt;
}

HttpExchange exchange_of(const WireRequest& wire) { return HttpExchange{wire.url, wire.headers, wire.body}; }

}  // namespace provider_client_detail

std::string_view adapter_kind_name(AdapterKind kind) {
  switch (kind) {
    case AdapterKind::OpenAi: return "OpenAI";
    case AdapterKind::Gemini: return "Gemini";
    case AdapterKind::Anthropic: return "Anthropic";
    case AdapterKind::Groq: return "Groq";
    case AdapterKind::Kimi: return "Kimi";
    case AdapterKind::Moonshot: return "Moonshot";
    case AdapterKind::Xai: return "xAI";
    case AdapterKind::DeepSeek: return "DeepSeek";
    case AdapterKind::Mistral: return "Mistral";
    case AdapterKind::Aliyun: return "Aliyun";
    case AdapterKind::Ollama: return "Ollama";
    case AdapterKind::OpenRouter: return "OpenRouter";
  }
  return "DeepSeek";
}

WireFamily wire_family_of(AdapterKind kind) {
  switch (kind) {
    case AdapterKind::Anthropic: return WireFamily::AnthropicMessages;
    case AdapterKind::Gemini: return WireFamily::Gemini;
    // A new AdapterKind lands here without a warning, so one with its own wire format needs its
    // own case above.
    default: return WireFamily::ChatCompletions;
  }
}

std::string ProviderError::display_text() const {
  if (kind == Kind::Status && http_status) return "HTTP " + std::to_string(*http_status) + ": " + message;
  return message;
}

CallInterrupt::CallInterrupt(std::function<bool()> stop_requested) : state_(std::make_unique<State>()) {
  state_->stop_requested = std::move(stop_requested);
}
// Defined here because State is only declared in the header, and unique_ptr needs the complete
// type to delete it.
CallInterrupt::~CallInterrupt() = default;

void CallInterrupt::wake() {
  // Held across curl_multi_wakeup, so the exchange cannot free the multi handle between the test
  // and the call. With no exchange attached, multi is null and only the flag is kept.
  std::lock_guard lock(state_->mutex);
  state_->woken = true;
  if (state_->multi) curl_multi_wakeup(static_cast<CURLM*>(state_->multi));
}

bool CallInterrupt::stop_requested() const { return state_->stop_requested && state_->stop_requested(); }

ClientTimeLimits client_time_limits() {
  std::lock_guard lock(provider_client_detail::limits_mutex());
  return provider_client_detail::limits_value();
}

void set_client_time_limits(ClientTimeLimits limits) {
  std::lock_guard lock(provider_client_detail::limits_mutex());
  provider_client_detail::limits_value() = limits;
}

ProviderClient::ProviderClient(TargetOverride override_target) : override_target_(std::move(override_target)) {}
ProviderClient::~ProviderClient() = default;
ProviderClient::ProviderClient(ProviderClient&&) noexcept = default;
ProviderClient& ProviderClient::operator=(ProviderClient&&) noexcept = default;

ProviderTarget ProviderClient::default_target(const ModelIdentity& model) const {
  ProviderTarget target;
  target.model = model;
  switch (model.kind) {
    case AdapterKind::OpenAi: target.endpoint = "https://api.openai.com/v1/"; break;
    case AdapterKind::DeepSeek: target.endpoint = "https://api.deepseek.com/"; break;
    case AdapterKind::Anthropic: target.endpoint = "https://api.anthropic.com/v1/"; break;
    case AdapterKind::Gemini: target.endpoint = "https://generativelanguage.googleapis.com/v1beta/"; break;
    case AdapterKind::Groq: target.endpoint = "https://api.groq.com/openai/v1/"; break;
    case AdapterKind::Kimi:
    case AdapterKind::Moonshot: target.endpoint = "https://api.moonshot.cn/v1/"; break;
    case AdapterKind::Xai: target.endpoint = "https://api.x.ai/v1/"; break;
    case AdapterKind::Mistral: target.endpoint = "https://api.mistral.ai/v1/"; break;
    case AdapterKind::Aliyun: target.endpoint = "https://dashscope.aliyuncs.com/compatible-mode/v1/"; break;
    case AdapterKind::Ollama: target.endpoint = "http://localhost:11434/v1/"; break;
    case AdapterKind::OpenRouter: target.endpoint = "https://openrouter.ai/api/v1/"; break;
  }
  return target;
}

ProviderTarget ProviderClient::target_for(const ModelIdentity& model) const {
  ProviderTarget target = default_target(model);
  // An empty override is allowed and leaves the default target, which has no key.
  return override_target_ ? override_target_(std::move(target)) : target;
}

Result<StreamEnd, ProviderError> ProviderClient::stream_chat(const ModelIdentity& model, const ChatRequest& request,
                                                            const ChatOptions& options,
                                                            const std::function<void(const StreamEvent&)>& on_event,
                                                            CallInterrupt* interrupt) const {
  using namespace provider_client_detail;
  const ProviderTarget target = target_for(model);
  if (auto refusal = target_refusal(target)) return err(std::move(*refusal));
  const WireRequest wire = encode_chat_request(target, request, options, true);
  // The family comes from the target's kind, not the caller's model, because the override may have
  // replaced the kind. Encoding and decoding must agree on it.
  const auto decoder = make_stream_decoder(wire_family_of(target.model.kind), options);
  auto emit = [&](const StreamEvent& event) {
    if (on_event) on_event(event);
  };

  // The callbacks hold references to these locals. That works because perform_exchange calls them
  // only before it returns.
  ResponseHead head;
  std::string error_body;
  std::optional<ProviderError> decode_error;
  TransportCallbacks callbacks;
  callbacks.on_head = [&](const ResponseHead& h) { head = h; };
  callbacks.on_body = [&](std::string_view bytes) {
    // perform_exchange delivers the head before the body, so the status is known here. Error
    // bodies are collected for their message and never reach the decoder.
    if (!is_success(head.status)) {
      // The subtraction cannot wrap, because reaching the limit ends the transfer. With 60 KiB
      // held and a 10 KiB piece, 4 KiB are added and the next line returns false.
      error_body.append(bytes.substr(0, kErrorBodyLimit - error_body.size()));
      return error_body.size() < kErrorBodyLimit;
    }
    auto fed = decoder->feed(bytes, emit);
    if (!fed.ok()) {
      // Kept aside because perform_exchange reports a transfer ended by a callback as success.
      // Events emitted before the failure have already reached the caller.
      decode_error = std::move(fed).error();
      return false;
    }
    return true;
  };

  auto done = perform_exchange(exchange_of(wire), transport_limits(options), callbacks, interrupt);
  if (!done.ok()) {
    // For a stream an interrupt is a regular end, not an error. The decoder's finish is skipped,
    // so it emits nothing more.
    if (done.error().kind == TransportError::Kind::Interrupted) return StreamEnd::Interrupted;
    // A failing answer's status says more than a cut-off error body.
    if (head.status != 0 && !is_success(head.status)) return err(status_error(head, error_body));
    return err(error_of(done.error()));
  }
  // An HTTP error status is still a completed exchange for the transport, so it must be tested
  // here, before finish could treat the empty stream as an answer.
  if (!is_success(head.status)) return err(status_error(head, error_body));
  if (decode_error) return err(std::move(*decode_error));
  // Runs only after a complete successful transfer; it may still emit events, and its own error
  // fails the call.
  auto finished = decoder->finish(emit);
  if (!finished.ok()) return err(std::move(finished).error());
  return StreamEnd::Finished;
}

Result<ChatResponse, ProviderError> ProviderClient::chat(const ModelIdentity& model, const ChatRequest& request,
                                                        const ChatOptions& options, CallInterrupt* interrupt) const {
  using namespace provider_client_detail;
  const ProviderTarget target = target_for(model);
  if (auto refusal = target_refusal(target)) return err(std::move(*refusal));
  const WireRequest wire = encode_chat_request(target, request, options, false);

  ResponseHead head;
  std::string body;
  bool too_large = false;
  TransportCallbacks callbacks;
  callbacks.on_head = [&](const ResponseHead& h) { head = h; };
  callbacks.on_body = [&](std::string_view bytes) {
    // A successful answer must fit whole, while an error body is only a source for its message and
    // may be cut.
    const std::size_t limit = is_success(head.status) ? kWholeBodyLimit : kErrorBodyLimit;
    // A body of exactly the limit passes. With 100 bytes of room and a 200-byte piece, 100 are
    // kept and the transfer ends.
    if (body.size() + bytes.size() > limit) {
      body.append(bytes.substr(0, limit - body.size()));
      // Set only for a success status; a cut error body is still reported through its status.
      too_large = is_success(head.status);
      return false;
    }
    body.append(bytes);
    return true;
  };

  auto done = perform_exchange(exchange_of(wire), transport_limits(options), callbacks, interrupt);
  if (!done.ok()) {
    if (done.error().kind == TransportError::Kind::Interrupted)
      return err(ProviderError{ProviderError::Kind::Connection, std::nullopt, "interrupted"});
    if (head.status != 0 && !is_success(head.status)) return err(status_error(head, body));
    return err(error_of(done.error()));
  }
  if (!is_success(head.status)) return err(status_error(head, body));
  // Must come before decoding, because the body is then only the first 16 MiB of the answer.
  if (too_large)
    return err(ProviderError{ProviderError::Kind::Protocol, std::nullopt, "The provider's answer is larger than 16 MiB"});
  return decode_chat_response(wire_family_of(target.model.kind), body);
}

}  // namespace tova::ai_assistant::client
