// test_ai_assistant_connection: the saved active provider, with a key and a model the user typed
// but has not saved standing in for the stored ones, probed once. Nothing is written, emitted or
// locked: the typed values live only for this probe.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "ai_assistant/client/probe.h"
#include "ai_assistant/client/setup.h"
#include "ai_assistant/codes.h"
#include "ai_assistant/commands.h"
#include "ai_assistant/main_window.h"
#include "ai_assistant/settings/model.h"
#include "commands/command_registry.h"
#include "core/text_util.h"
#include "core/json_record.h"
#include "storage/config_dir.h"

namespace tova::ai_assistant {

namespace connection_test_detail {

struct ConnectionTestResult {
  bool ok = true;
  std::string provider;
  std::string model;
  std::uint64_t latency_ms = 0;
};

const json::Record<ConnectionTestResult>& describe(json::Tag<ConnectionTestResult>) {
  static const auto& r = json::describe_record<ConnectionTestResult>("ConnectionTestResult", [](auto& r) {
    r.field("ok", &ConnectionTestResult::ok);
    r.field("provider", &ConnectionTestResult::provider);
    r.field("model", &ConnectionTestResult::model);
    r.field("latencyMs", &ConnectionTestResult::latency_ms);
  });
  return r;
}

// A typed value replaces the stored one only when something is left after trimming.
std::optional<std::string> typed_value(const std::optional<std::string>& given) {
  if (!given) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*given);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<ConnectionTestResult> test_connection(const std::optional<std::string>& api_key,
                                             const std::optional<std::string>& model) {
  TOVA_TRY(const AiAssistantConfig config, load_ai_assistant_settings(resolve_config_dir()));
  // Loading switches the assistant off whenever the active provider has no key, so past this
  // check a key is stored for it.
  if (!config.enabled) return err(std::string(kDisabled));

  const ProviderConfig entry = active_provider_config(config);
  ResolvedProvider provider;
  provider.provider_id = config.active_provider;
  provider.api_key = typed_value(api_key).value_or(entry.api_key);
  provider.model = typed_value(model).value_or(entry.model);
  provider.base_url = entry.base_url;
  provider.thinking_enabled = entry.thinking_enabled;
  provider.reasoning_effort = entry.reasoning_effort;

  TOVA_TRY(const std::uint64_t latency, probe_provider(provider));
  ConnectionTestResult result;
  result.provider = config.active_provider;
  result.model = std::string(trim_white_space(provider.model));
  result.latency_ms = latency;
  return result;
}

}  // namespace connection_test_detail

void register_connection_test_command(CommandRegistry& registry) {
  registry.bind("test_ai_assistant_connection", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(std::optional<std::string> api_key, ctx.opt_arg<std::string>("apiKey"));
    TOVA_TRY(std::optional<std::string> model, ctx.opt_arg<std::string>("model"));
    // Nothing is read before the caller is known to be the main window.
    TOVA_CHECK(require_main_window(ctx.webview_label()));
    return ctx.run_blocking([api_key = std::move(api_key), model = std::move(model)]() -> CommandResult {
      TOVA_TRY(const connection_test_detail::ConnectionTestResult result,
               connection_test_detail::test_connection(api_key, model));
      return json::encode(result);
    });
  });
}

}  // namespace tova::ai_assistant
