// Preparing a provider client for one request, its target override, and the user texts of its
// errors (the key masked, account and rate errors as fixed messages).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ai_assistant/client/provider_client.h"
#include "ai_assistant/settings/model.h"
#include "core/result.h"

namespace tova::ai_assistant {

// The provider request a client is built for (the probe's and the turn's input).
struct ResolvedProvider {
  std::string provider_id;
  std::string api_key;
  std::string model;
  std::optional<std::string> base_url;
  bool thinking_enabled = true;
  ReasoningEffort reasoning_effort = ReasoningEffort::High;
};
ResolvedProvider resolve_provider(std::string_view provider_id, const ProviderConfig& config);

struct PreparedProviderClient {
  client::ProviderClient client;
  client::ModelIdentity model;
};

// The provider table: the adapter kind of a trimmed, ASCII-lowered id, or no value.
std::optional<client::AdapterKind> provider_adapter_kind(std::string_view provider_id);
bool provider_requires_key(std::string_view provider_id);
// Trimmed; empty → no value; a final "/" added.
std::optional<std::string> normalize_base_url(std::optional<std::string_view> base_url);

// Errors: "AI_ASSISTANT_UNSUPPORTED_PROVIDER", "AI_ASSISTANT_API_KEY_MISSING",
// "AI_ASSISTANT_MODEL_INVALID", or provider_error_text of the build error.
Result<PreparedProviderClient> build_provider_client(const ResolvedProvider& provider);

// The override of one client: authentication from the trimmed key, the base URL's endpoint, the
// table's adapter kind.
client::ProviderTarget resolve_provider_target(client::ProviderTarget default_target, client::AdapterKind kind,
                                               const std::optional<std::string>& key,
                                               const std::optional<std::string>& base_url);

// The user text of a provider client error, made with the API key in use.
std::string provider_error_text(const client::ProviderError& error, std::string_view api_key);
std::string provider_error_text(std::string_view display_text, std::string_view api_key);

}  // namespace tova::ai_assistant
