/*
 * Routes each chat call to the code of one of three wire families, and turns usage counts and
 * error bodies into the shape the rest of the client uses. A request picks its family from the
 * model's kind, while both decoders take the family as an argument, so the caller has to pass the
 * one the request was encoded for. Usage goes out through a set of record types that leave unset
 * counts out of the JSON. Error bodies are first tried as JSON with a named message, then shown as
 * trimmed, shortened text.
 */
#include "ai_assistant/client/wire.h"

#include <optional>
#include <string>
#include <utility>

#include "ai_assistant/client/wire/common.h"
#include "ai_assistant/client/wire/families.h"
#include "core/text_util.h"
#include "core/json_record.h"

namespace tova::ai_assistant::client {

namespace wire {

// The family of a kind, as the provider table fixes it.
WireFamily family_of_kind(AdapterKind kind) {
  // Any kind without a case of its own speaks chat completions, so a newly added kind lands there
  // silently unless it gets a case.
  switch (kind) {
    case AdapterKind::Anthropic:
      return WireFamily::AnthropicMessages;
    case AdapterKind::Gemini:
      return WireFamily::Gemini;
    default:
      return WireFamily::ChatCompletions;
  }
}

// ---- Usage JSON --------------------------------------------------------------------------------

namespace usage_out {

struct CacheCreationDetails {
  std::optional<std::int64_t> ephemeral_5m_tokens;
  std::optional<std::int64_t> ephemeral_1h_tokens;
};

// The description is built on the first call and the same one is returned afterwards. With
// `omit_empty` an unset count leaves no key behind, so a reader can tell "not reported" from a
// reported zero.
const json::Record<CacheCreationDetails>& describe(json::Tag<CacheCreationDetails>) {
  static const auto& r = json::describe_record<CacheCreationDetails>("CacheCreationDetails", [](auto& r) {
    r.field("ephemeral_5m_tokens", &CacheCreationDetails::ephemeral_5m_tokens).omit_empty();
    r.field("ephemeral_1h_tokens", &CacheCreationDetails::ephemeral_1h_tokens).omit_empty();
  });
  return r;
}

// `usage_json` fills this by position. Three of the members have the same type, so reordering them
// would still compile and put counts under the wrong keys.
struct PromptDetails {
  std::optional<std::int64_t> cache_creation_tokens;
  std::optional<CacheCreationDetails> cache_creation_details;
  std::optional<std::int64_t> cached_tokens;
  std::optional<std::int64_t> audio_tokens;
};

const json::Record<PromptDetails>& describe(json::Tag<PromptDetails>) {
  static const auto& r = json::describe_record<PromptDetails>("PromptTokensDetails", [](auto& r) {
    r.field("cache_creation_tokens", &PromptDetails::cache_creation_tokens).omit_empty();
    r.field("cache_creation_details", &PromptDetails::cache_creation_details).omit_empty();
    r.field("cached_tokens", &PromptDetails::cached_tokens).omit_empty();
    r.field("audio_tokens", &PromptDetails::audio_tokens).omit_empty();
  });
  return r;
}

// Also filled by position in `usage_json`: the member order here and the initializer there must
// change together.
struct CompletionDetails {
  std::optional<std::int64_t> accepted_prediction_tokens;
  std::optional<std::int64_t> rejected_prediction_tokens;
  std::optional<std::int64_t> reasoning_tokens;
  std::optional<std::int64_t> audio_tokens;
};

const json::Record<CompletionDetails>& describe(json::Tag<CompletionDetails>) {
  static const auto& r = json::describe_record<CompletionDetails>("CompletionTokensDetails", [](auto& r) {
    r.field("accepted_prediction_tokens", &CompletionDetails::accepted_prediction_tokens).omit_empty();
    r.field("rejected_prediction_tokens", &CompletionDetails::rejected_prediction_tokens).omit_empty();
    r.field("reasoning_tokens", &CompletionDetails::reasoning_tokens).omit_empty();
    r.field("audio_tokens", &CompletionDetails::audio_tokens).omit_empty();
  });
  return r;
}

struct UsageJson {
  std::optional<std::int64_t> prompt_tokens;
  std::optional<PromptDetails> prompt_tokens_details;
  std::optional<std::int64_t> completion_tokens;
  std::optional<CompletionDetails> completion_tokens_details;
  std::optional<std::int64_t> total_tokens;
};

const json::Record<UsageJson>& describe(json::Tag<UsageJson>) {
  static const auto& r = json::describe_record<UsageJson>("Usage", [](auto& r) {
    r.field("prompt_tokens", &UsageJson::prompt_tokens).omit_empty();
    r.field("prompt_tokens_details", &UsageJson::prompt_tokens_details).omit_empty();
    r.field("completion_tokens", &UsageJson::completion_tokens).omit_empty();
    r.field("completion_tokens_details", &UsageJson::completion_tokens_details).omit_empty();
    r.field("total_tokens", &UsageJson::total_tokens).omit_empty();
  });
  return r;
}

}  // namespace usage_out

// ---- Error bodies ------------------------------------------------------------------------------

namespace error_body {

// `error` stays a raw JSON value, so decoding does not fix its shape; `named_error_message` looks
// into it afterwards.
struct Envelope {
  json::Value error;
};

const json::Record<Envelope>& describe(json::Tag<Envelope>) {
  static const auto& r = json::describe_record<Envelope>("ErrorBody", [](auto& r) {
    provider_record_rules(r);
    r.field("error", &Envelope::error);
  });
  return r;
}

// What is shown of a body that names no message.
constexpr std::size_t kShownBodyBytes = 2048;

// No value, whether the envelope fails to decode or names no message, sends
// `error_message_of_body` on to the plain text of the body.
std::optional<std::string> message_of(const json::Value& value) {
  auto envelope = json::decode<Envelope>(value);
  if (!envelope) return std::nullopt;
  return named_error_message(envelope->error);
}

}  // namespace error_body

}  // namespace wire

json::Value usage_json(const Usage& usage) {
  wire::usage_out::UsageJson out;
  out.prompt_tokens = usage.prompt_tokens;
  wire::usage_out::PromptDetails prompt{usage.cache_creation_tokens, std::nullopt, usage.cached_tokens,
                                        usage.prompt_audio_tokens};
  // The tests here and below ask whether a count is present, not whether it is above zero: a
  // reported 0 still produces its object.
  if (usage.ephemeral_5m_tokens || usage.ephemeral_1h_tokens) {
    prompt.cache_creation_details =
        wire::usage_out::CacheCreationDetails{usage.ephemeral_5m_tokens, usage.ephemeral_1h_tokens};
  }
  // Without this test a provider that reports no details would yield an empty object. With only
  // `cached_tokens` = 80 the result holds `prompt_tokens_details` with that one key.
  if (prompt.cache_creation_tokens || prompt.cache_creation_details || prompt.cached_tokens || prompt.audio_tokens) {
    out.prompt_tokens_details = std::move(prompt);
  }
  out.completion_tokens = usage.completion_tokens;
  wire::usage_out::CompletionDetails completion{usage.accepted_prediction_tokens, usage.rejected_prediction_tokens,
                                                usage.reasoning_tokens, usage.completion_audio_tokens};
  if (completion.accepted_prediction_tokens || completion.rejected_prediction_tokens || completion.reasoning_tokens ||
      completion.audio_tokens) {
    out.completion_tokens_details = completion;
  }
  out.total_tokens = usage.total_tokens;
  return json::encode(out);
}

WireRequest encode_chat_request(const ProviderTarget& target, const ChatRequest& request, const ChatOptions& options,
                                bool stream) {
  switch (wire::family_of_kind(target.model.kind)) {
    case WireFamily::AnthropicMessages:
      return wire::encode_anthropic_request(target, request, options, stream);
    case WireFamily::Gemini:
      return wire::encode_gemini_request(target, request, options, stream);
    // The chat completions case leaves the switch for the return below it, which also gives the
    // function a result for a value outside the enumeration.
    case WireFamily::ChatCompletions:
      break;
  }
  return wire::encode_chat_completions_request(target, request, options, stream);
}

// The caller owns the decoder. Decoding a stream keeps state between pieces, so each answer needs
// a new one.
std::unique_ptr<StreamDecoder> make_stream_decoder(WireFamily family, const ChatOptions& options) {
  switch (family) {
    case WireFamily::AnthropicMessages:
      return wire::make_anthropic_decoder(options);
    case WireFamily::Gemini:
      return wire::make_gemini_decoder(options);
    case WireFamily::ChatCompletions:
      break;
  }
  return wire::make_chat_completions_decoder(options);
}

Result<ChatResponse, ProviderError> decode_chat_response(WireFamily family, std::string_view body) {
  switch (family) {
    case WireFamily::AnthropicMessages:
      return wire::decode_anthropic_response(body);
    case WireFamily::Gemini:
      return wire::decode_gemini_response(body);
    case WireFamily::ChatCompletions:
      break;
  }
  return wire::decode_chat_completions_response(body);
}

std::string error_message_of_body(std::string_view body) {
  if (auto parsed = json::parse(body)) {
    // Points into `parsed`, which lives until the end of this `if`; the message is moved out
    // before that.
    const json::Value* value = &*parsed;
    // Gemini sometimes wraps its error object in a one-element array.
    if (value->is_array() && value->as_array().size() == 1) value = &value->as_array().front();
    if (auto message = wire::error_body::message_of(*value)) return std::move(*message);
  }
  // Reached for a body that is not JSON and also for valid JSON in which no message was found,
  // which is then shown as it came.
  std::string_view shown = trim_white_space(body);
  if (shown.size() > wire::error_body::kShownBodyBytes) {
    // Reading `shown[cut]` is in range because the text is longer than the limit. If a three-byte
    // character starts at byte 2047, byte 2048 is a continuation byte (10xxxxxx), so `cut` steps
    // back to 2047 and the whole character is dropped.
    std::size_t cut = wire::error_body::kShownBodyBytes;
    // Back to the start of the character the limit falls in.
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown = shown.substr(0, cut);
  }
  // The step back above only cares for the character at the limit; bytes elsewhere in the body may
  // still be invalid UTF-8, so the cut and the uncut text both pass through here.
  return lossy_utf8(shown);
}

}  // namespace tova::ai_assistant::client
