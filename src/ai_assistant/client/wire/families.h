// The three wire families, each with its request, its stream decoder and its whole-answer decoder.
#pragma once

#include <memory>
#include <string_view>

#include "ai_assistant/client/provider_client.h"
#include "ai_assistant/client/wire.h"
#include "core/result.h"

namespace tova::ai_assistant::client::wire {

// OpenAI Chat Completions (every kind but Anthropic and Gemini).
WireRequest encode_chat_completions_request(const ProviderTarget& target, const ChatRequest& request,
                                            const ChatOptions& options, bool stream);
std::unique_ptr<StreamDecoder> make_chat_completions_decoder(const ChatOptions& options);
Result<ChatResponse, ProviderError> decode_chat_completions_response(std::string_view body);

// Anthropic Messages.
WireRequest encode_anthropic_request(const ProviderTarget& target, const ChatRequest& request,
                                     const ChatOptions& options, bool stream);
std::unique_ptr<StreamDecoder> make_anthropic_decoder(const ChatOptions& options);
Result<ChatResponse, ProviderError> decode_anthropic_response(std::string_view body);

// Gemini generateContent.
WireRequest encode_gemini_request(const ProviderTarget& target, const ChatRequest& request,
                                  const ChatOptions& options, bool stream);
std::unique_ptr<StreamDecoder> make_gemini_decoder(const ChatOptions& options);
Result<ChatResponse, ProviderError> decode_gemini_response(std::string_view body);

}  // namespace tova::ai_assistant::client::wire
