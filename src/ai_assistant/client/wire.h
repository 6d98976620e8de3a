// The wire formats of the three families: the HTTP request of a chat, the decoder of a streamed
// answer (server-sent events) and of a whole one, and the provider's message in an error body.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai_assistant/client/provider_client.h"
#include "core/result.h"

namespace tova::ai_assistant::client {

struct WireRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type and authentication included
  std::string body;
};

// The request of one chat to `target` (its endpoint, key and model).
WireRequest encode_chat_request(const ProviderTarget& target, const ChatRequest& request, const ChatOptions& options,
                                bool stream);

// Turns the body of a streamed answer, fed in pieces as it arrives, into events. An error chunk
// ends it with a Stream error; `finish` gives the End event once the body is complete.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  virtual Status<ProviderError> feed(std::string_view bytes, const std::function<void(const StreamEvent&)>& emit) = 0;
  virtual Status<ProviderError> finish(const std::function<void(const StreamEvent&)>& emit) = 0;
};
std::unique_ptr<StreamDecoder> make_stream_decoder(WireFamily family, const ChatOptions& options);

// A whole answer's body.
Result<ChatResponse, ProviderError> decode_chat_response(WireFamily family, std::string_view body);

// The provider's message in an error body: `error.message` of a JSON body, else its first 2 KiB.
std::string error_message_of_body(std::string_view body);

}  // namespace tova::ai_assistant::client
