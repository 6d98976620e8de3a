#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "ai_assistant/codes.h"
#include "ai_assistant/settings/model.h"
#include "app_diagnostics/app_diagnostics.h"
#include "core/fs_util.h"
#include "core/json_record.h"
#include "platform/credential_store.h"

namespace tova::ai_assistant {

namespace {

// Far above any file the saving command writes; a larger one is not read into memory.
constexpr std::size_t kSettingsFileMaxBytes = 4 * 1024 * 1024;

std::atomic<bool>& store_warning_given() {
  static std::atomic<bool> given{false};
  return given;
}

// Once per process, so a store that stays locked does not fill the log; the store's error texts
// hold no secret, and no key is named here. The application's error log gets the event too, since
// the saved key then seems gone from the window.
void warn_store_unreadable(const std::string& error) {
  if (store_warning_given().exchange(true)) return;
  std::fprintf(stderr,
               "AI assistant: the credential store cannot be read (%s); API keys are taken from the settings "
               "file only\n",
               error.c_str());
  AppDiagnosticInput event;
  event.operation = AppDiagnosticOperation::SettingsLoad;
  event.error_kind = AppDiagnosticErrorKind::ResourceUnavailable;
  record_app_diagnostic_event(event);
}

// The file's bytes; no value when it does not exist.
Result<std::optional<std::string>> read_settings_bytes(const std::filesystem::path& path) {
  // Only a regular file: a FIFO put in its place is refused, not waited on.
  auto bytes = read_file_bounded(path, kSettingsFileMaxBytes, true);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  const FileReadError& e = bytes.error();
  if (e.kind == FileReadError::Kind::Os && e.os_code == ENOENT) return std::optional<std::string>();
  return err(std::string(kSettingsReadFailed));
}

Result<AiAssistantConfig> parse_settings_text(std::string_view text) {
  // The parser keeps a repeated key once and notes it; the record refuses a repeated field key,
  // while the providers map lets the later entry win.
  auto parsed = json::parse(text);
  if (!parsed) return err(std::string(kSettingsInvalid));
  auto config = json::decode<AiAssistantConfig>(*parsed);
  if (!config) return err(std::string(kSettingsInvalid));
  return std::move(config).value();
}

// The store's item wins over a key an older file still holds.
void apply_stored_keys(AiAssistantConfig& config, CredentialStore& store) {
  for (auto& [id, entry] : config.providers) {
    auto item = store.read(id);
    if (!item) {
      // Unreadable store: as if it held no item, so the file's key (if any) stays.
      warn_store_unreadable(item.error());
      if (!config.key_store_problem) config.key_store_problem = key_store_problem_of(item.error());
      continue;
    }
    if (item.value()) entry.api_key = std::move(*item.value());
  }
}

}  // namespace

Result<AiAssistantConfig> load_ai_assistant_settings(const std::filesystem::path& config_dir, CredentialStore* store) {
  TOVA_TRY(std::optional<std::string> bytes, read_settings_bytes(config_dir / kSettingsFileName));
  AiAssistantConfig config;
  if (bytes) {
    TOVA_TRY(config, parse_settings_text(*bytes));
  } else {
    config = default_ai_assistant_settings();
  }
  apply_stored_keys(config, store ? *store : credential_store());
  normalize_ai_assistant_settings(config);
  return config;
}

void reset_credential_store_warning_for_testing() { store_warning_given().store(false); }

}  // namespace tova::ai_assistant
