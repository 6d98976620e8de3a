/*
 * Turns stored provider settings into a client ready for one request, and turns provider errors
 * into text for the user. build_provider_client looks the id up in a fixed table, trims and checks
 * the settings, and gives the client an override that captures copies of them; it then tests the
 * very target that override produces. Error texts pass through a fixed chain: mask the key, repair
 * the UTF-8, replace known account errors, then shorten.
 */
#include "ai_assistant/client/setup.h"

#include <array>
#include <cstdint>
#include <utility>

#include "ai_assistant/client/transport.h"
#include "ai_assistant/codes.h"
#include "core/text_util.h"

namespace tova::ai_assistant {

namespace client_setup_detail {

using client::AdapterKind;

struct ProviderRow {
  std::string_view id;
  AdapterKind kind;
  bool requires_key;
};

// Ids must be lower case, since find_provider lowers only its input. Keep the array size equal to
// the rows: a spare slot would have an empty id and require no key, and a blank provider id would
// match it.
constexpr std::array<ProviderRow, 13> kProviderTable{{
    {"openai", AdapterKind::OpenAi, true},
    {"gemini", AdapterKind::Gemini, true},
    {"anthropic", AdapterKind::Anthropic, true},
    {"groq", AdapterKind::Groq, true},
    {"kimi", AdapterKind::Kimi, true},
    {"moonshot", AdapterKind::Moonshot, true},
    {"xai", AdapterKind::Xai, true},
    {"deepseek", AdapterKind::DeepSeek, true},
    {"mistral", AdapterKind::Mistral, true},
    {"qwen", AdapterKind::Aliyun, true},
    {"aliyun", AdapterKind::Aliyun, true},
    {"ollama", AdapterKind::Ollama, false},
    {"openrouter", AdapterKind::OpenRouter, true},
}};

// " OpenAI " finds the "openai" row. The pointer refers to the constant table and stays valid; an
// unknown id gives null.
const ProviderRow* find_provider(std::string_view provider_id) {
  const std::string id = ascii_lower(trim_white_space(provider_id));
  for (const ProviderRow& row : kProviderTable)
    if (row.id == id) return &row;
  return nullptr;
}

constexpr std::string_view kMask = "[REDACTED_KEY]";
constexpr std::uint64_t kShownScalars = 360;
constexpr std::string_view kText401 = "API Key 无效或已过期（HTTP 401），请核对 DeepSeek 密钥后重试。";
constexpr std::string_view kText402 = "DeepSeek 账户余额不足（HTTP 402），请前往官方控制台充值后重试。";
constexpr std::string_view kText429 = "请求过于频繁或达到并发上限（HTTP 429），请稍后再试。";
constexpr std::string_view kBaseUrlRefused = "Base URL must use https unless it points to this computer";

// C0 controls, DEL, and the C1 controls (U+0080..U+009F, "\xC2\x80".."\xC2\x9F" in UTF-8).
bool key_has_control_character(std::string_view key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // In UTF-8 the C1 controls are the byte 0xC2 followed by 0x80 to 0x9F. So C2 85 is refused,
    // while C2 A9 (©) and C3 A9 (é) pass.
    if (c == 0xC2 && i + 1 < key.size()) {
      const auto next = static_cast<unsigned char>(key[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string masked(std::string_view text, std::string_view api_key) {
  // Requests carry the trimmed key, so that is the form an error text would repeat.
  const std::string_view key = trim_white_space(api_key);
  // Shorter keys are not searched for. An empty one would match at every position and the loop
  // below would never advance.
  if (key.size() < 4) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, from)) {
    out.append(text.substr(from, at - from));
    out.append(kMask);
    from = at + key.size();
  }
  out.append(text.substr(from));
  return out;
}

// The first 360 scalar values and "…", or the whole text when it is no longer.
std::string shortened(std::string text) {
  std::uint64_t scalars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes do not start a scalar, so only lead bytes are counted.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached at the first byte of scalar 361, so the cut never splits a character. 361 three-byte
    // characters are cut to 1080 bytes plus the ellipsis, while 360 stay as they are.
    if (scalars == kShownScalars) {
      text.resize(i);
      text.append("…");
      return text;
    }
    ++scalars;
  }
  return text;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The phrase tests and the cut, on a text already masked.
std::string user_text(std::string text, std::optional<int> http_status) {
  const std::string lower = ascii_lower(text);
  // An empty http_status equals no number, so without a status only the phrases can match. The
  // phrases are written in lower case to fit the lowered text.
  if (http_status == 401 || contains(lower, "authentication fails")) return std::string(kText401);
  if (http_status == 402 || contains(lower, "insufficient balance")) return std::string(kText402);
  if (http_status == 429) return std::string(kText429);
  return shortened(std::move(text));
}

}  // namespace client_setup_detail

// Copies the settings as they are; trimming and checking wait until build_provider_client.
ResolvedProvider resolve_provider(std::string_view provider_id, const ProviderConfig& config) {
  ResolvedProvider out;
  out.provider_id = std::string(provider_id);
  out.api_key = config.api_key;
  out.model = config.model;
  out.base_url = config.base_url;
  out.thinking_enabled = config.thinking_enabled;
  out.reasoning_effort = config.reasoning_effort;
  return out;
}

std::optional<client::AdapterKind> provider_adapter_kind(std::string_view provider_id) {
  const auto* row = client_setup_detail::find_provider(provider_id);
  if (!row) return std::nullopt;
  return row->kind;
}

bool provider_requires_key(std::string_view provider_id) {
  const auto* row = client_setup_detail::find_provider(provider_id);
  // An unknown id is reported as needing a key.
  return !row || row->requires_key;
}

std::optional<std::string> normalize_base_url(std::optional<std::string_view> base_url) {
  if (!base_url) return std::nullopt;
  std::string url(trim_white_space(*base_url));
  if (url.empty()) return std::nullopt;
  if (url.back() != '/') url.push_back('/');
  return url;
}

client::ProviderTarget resolve_provider_target(client::ProviderTarget default_target, client::AdapterKind kind,
                                               const std::optional<std::string>& key,
                                               const std::optional<std::string>& base_url) {
  client::ProviderTarget target = std::move(default_target);
  const std::string_view trimmed_key = key ? trim_white_space(*key) : std::string_view();
  // A blank key also clears any key the default target carried, so the request goes out without
  // authentication.
  if (trimmed_key.empty())
    target.api_key.reset();
  else
    target.api_key = std::string(trimmed_key);
  if (base_url) {
    // A blank base URL leaves the default endpoint in place. Normalizing a URL that is already
    // normalized changes nothing.
    if (auto endpoint = normalize_base_url(std::string_view(*base_url))) target.endpoint = std::move(*endpoint);
  }
  target.model.kind = kind;
  return target;
}

// The order of the checks decides which error is seen when several settings are wrong: provider,
// key missing, model, key characters, then address.
Result<PreparedProviderClient> build_provider_client(const ResolvedProvider& provider) {
  using namespace client_setup_detail;
  const ProviderRow* row = find_provider(provider.provider_id);
  if (!row) return err(std::string(kUnsupportedProvider));
  const std::string key(trim_white_space(provider.api_key));
  if (key.empty() && row->requires_key) return err(std::string(kApiKeyMissing));
  std::optional<std::string> base_url;
  if (provider.base_url) base_url = normalize_base_url(std::string_view(*provider.base_url));
  const std::string model(trim_white_space(provider.model));
  if (model.empty()) return err(std::string(kModelInvalid));

  // Creating the client: a key must fit into a header, and goes only where nobody on the way can
  // read it.
  if (key_has_control_character(key)) return err(std::string(kApiKeyInvalid));
  const client::AdapterKind kind = row->kind;
  const std::optional<std::string> key_value = key.empty() ? std::nullopt : std::optional<std::string>(key);
  // Captured by value, because the client is returned and may outlive the provider argument.
  client::ProviderClient client([kind, key_value, base_url](client::ProviderTarget default_target) {
    return resolve_provider_target(std::move(default_target), kind, key_value, base_url);
  });
  const client::ModelIdentity identity{kind, model};
  // The same call that chat and stream_chat make, so the address tested here is the one they will
  // use.
  const client::ProviderTarget target = client.target_for(identity);
  if (!client::endpoint_allowed(target.endpoint, target.api_key.has_value())) {
    const client::ProviderError build_error{client::ProviderError::Kind::Build, std::nullopt,
                                            std::string(kBaseUrlRefused)};
    // A Build error has no status, so the sentence goes through the usual chain and reaches the
    // user as plain text.
    return err(provider_error_text(build_error, provider.api_key));
  }
  return PreparedProviderClient{std::move(client), identity};
}

std::string provider_error_text(const client::ProviderError& error, std::string_view api_key) {
  using namespace client_setup_detail;
  const std::optional<int> status = error.kind == client::ProviderError::Kind::Status ? error.http_status : std::nullopt;
  // Masking comes before shortening, since a key lying across the cut would no longer match as a
  // whole. The UTF-8 repair comes before it too, because the cut counts lead bytes.
  return user_text(lossy_utf8(masked(error.display_text(), api_key)), status);
}

std::string provider_error_text(std::string_view display_text, std::string_view api_key) {
  using namespace client_setup_detail;
  // Without a status, a text starting "HTTP 429" is not replaced by the rate limit message; only
  // the two phrases are recognized.
  return user_text(lossy_utf8(masked(display_text, api_key)), std::nullopt);
}

}  // namespace tova::ai_assistant
