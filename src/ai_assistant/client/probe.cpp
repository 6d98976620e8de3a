#include "ai_assistant/client/probe.h"

#include <atomic>
#include <utility>

#include "ai_assistant/codes.h"

namespace tova::ai_assistant {

namespace probe_detail {

std::atomic<std::int64_t> probe_limit_ms{20'000};

// The smallest exchange a provider answers: one four-letter user message, nothing else.
client::ChatRequest probe_request() {
  client::ChatRequest request;
  client::ChatMessage message;
  message.role = client::ChatRole::User;
  message.parts.push_back(client::TextPart{"ping"});
  request.messages.push_back(std::move(message));
  return request;
}

// One output token, reasoning off; every other option stays with the client's defaults. The
// limit bounds the whole call, connection to parsed answer.
client::ChatOptions probe_options() {
  client::ChatOptions options;
  options.max_tokens = 1;
  options.reasoning = client::ReasoningLevel::None;
  options.total_timeout = probe_time_limit();
  return options;
}

}  // namespace probe_detail

std::chrono::milliseconds probe_time_limit() {
  return std::chrono::milliseconds(probe_detail::probe_limit_ms.load(std::memory_order_relaxed));
}

void set_probe_time_limit(std::chrono::milliseconds limit) {
  probe_detail::probe_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

Result<std::uint64_t> probe_provider(const ResolvedProvider& provider) {
  // The latency counts the client build as well; the time limit covers only the call.
  const auto start = std::chrono::steady_clock::now();
  TOVA_TRY(const PreparedProviderClient prepared, build_provider_client(provider));

  auto answer = prepared.client.chat(prepared.model, probe_detail::probe_request(), probe_detail::probe_options());
  if (!answer.ok()) {
    if (answer.error().kind == client::ProviderError::Kind::TotalTimeout) return err(std::string(kProbeTimeoutText));
    return err(provider_error_text(answer.error(), provider.api_key));
  }
  // The answer itself is not examined: any complete answer, an empty one too, is a success.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed < std::chrono::steady_clock::duration::zero()) return std::uint64_t{0};
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace tova::ai_assistant
