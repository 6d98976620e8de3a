// The load_settings and save_settings commands, and the hooks through which a save reaches the
// subsystems that follow the record.
#include <chrono>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/json_record.h"
#include "settings/settings.h"
#include "settings/internal.h"

namespace tova {

namespace {

std::mutex g_hooks_mutex;
SettingsHooks g_hooks;  // guarded by g_hooks_mutex

constexpr std::uint64_t kMaxDurationMs = 604'800'000;  // seven days

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(ms), kMaxDurationMs);
}

void record_failure(AppDiagnosticOperation operation, std::string_view error,
                    std::chrono::steady_clock::time_point start) {
  if (auto record = settings_detail::hooks().record_command_failure)
    record(operation, error, elapsed_ms(start));
}

// The keys that only their own commands change; a save keeps the current values.
void copy_preserved_keys(const AppSettings& from, AppSettings& to) {
  to.screenshot_shortcut = from.screenshot_shortcut;
  to.screenshot_shortcut_enabled = from.screenshot_shortcut_enabled;
  to.screenshot_shortcut_capture_mode = from.screenshot_shortcut_capture_mode;
  to.screenshot_annotate_shortcut = from.screenshot_annotate_shortcut;
  to.screenshot_annotate_shortcut_enabled = from.screenshot_annotate_shortcut_enabled;
  to.screenshot_merge_shortcut = from.screenshot_merge_shortcut;
  to.screenshot_merge_shortcut_enabled = from.screenshot_merge_shortcut_enabled;
  to.scroll_capture_shortcut = from.scroll_capture_shortcut;
  to.scroll_capture_shortcut_enabled = from.scroll_capture_shortcut_enabled;
  to.scroll_capture_shortcut_mode = from.scroll_capture_shortcut_mode;
  to.clipboard_collection_shortcut = from.clipboard_collection_shortcut;
  to.clipboard_collection_shortcut_enabled = from.clipboard_collection_shortcut_enabled;
  to.clipboard_collection_enabled = from.clipboard_collection_enabled;
  to.local_screenshot_output_shortcuts = from.local_screenshot_output_shortcuts;
  to.ollama_screenshot_output_shortcuts = from.ollama_screenshot_output_shortcuts;
  to.text_paste_shortcut = from.text_paste_shortcut;
  to.text_paste_shortcut_enabled = from.text_paste_shortcut_enabled;
  to.path_ref_shortcut = from.path_ref_shortcut;
  to.path_ref_shortcut_enabled = from.path_ref_shortcut_enabled;
  to.toggle_window_shortcut = from.toggle_window_shortcut;
  to.toggle_window_shortcut_enabled = from.toggle_window_shortcut_enabled;
  to.app_diagnostics_enabled = from.app_diagnostics_enabled;
  to.capture_diagnostics_enabled = from.capture_diagnostics_enabled;
  to.capture_diagnostics_retention_days = from.capture_diagnostics_retention_days;
}

}  // namespace

SettingsHooks settings_detail::hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

void set_settings_hooks(SettingsHooks hooks) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(hooks);
}

Status<SettingsSaveError> save_settings_record(StateRegistry& states, AppSettings record) {
  const SettingsHooks hooks = settings_detail::hooks();
  std::lock_guard write_lock(settings_write_lock());

  if (record.ocr_engine == "local" && record.screenshot_copy_mode == "ocr_markdown")
    record.screenshot_copy_mode = "ocr_plaintext";

  // Released before the write lock (reverse order of declaration).
  std::shared_ptr<void> registry_lock;
  if (hooks.lock_shortcut_registry) registry_lock = hooks.lock_shortcut_registry(states);

  TOVA_TRY(AppSettings current, current_settings());
  copy_preserved_keys(current, record);
  TOVA_CHECK(persist_settings_record(record));

  if (current.ocr_engine != record.ocr_engine && hooks.apply_global_shortcuts) {
    auto applied = hooks.apply_global_shortcuts(states, record);
    if (!applied) {
      std::string line =
          fmt::format("Shortcut registration after OCR engine change: {}\n", applied.error());
      std::fputs(line.c_str(), stderr);
    }
  }
  if (hooks.apply_clipboard_collection_enabled) hooks.apply_clipboard_collection_enabled(states, record);
  if (hooks.apply_frozen_capture_settings) hooks.apply_frozen_capture_settings(states, record);
  return ok_status();
}

void register_settings_commands(CommandRegistry& registry) {
  // Both read or write the settings file: their work runs on the blocking pool.
  registry.bind("load_settings", [](CallContext& ctx) -> CommandResult {
    return ctx.run_blocking([]() -> CommandResult {
      const auto start = std::chrono::steady_clock::now();
      Result<AppSettings> loaded = err(std::string());
      try {
        loaded = current_settings();
      } catch (const std::exception& e) {
        loaded = err(fmt::format("settings load task failed: {}", e.what()));
      }
      if (!loaded) {
        record_failure(AppDiagnosticOperation::SettingsLoad, loaded.error(), start);
        return err(std::move(loaded).error());
      }
      return json::encode(loaded.value());
    });
  });

  registry.bind("save_settings", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(AppSettings record, ctx.arg<AppSettings>("settingsData"));
    StateRegistry* states = &ctx.states();
    return ctx.run_blocking([states, record = std::move(record)]() mutable -> CommandResult {
      const auto start = std::chrono::steady_clock::now();
      Status<SettingsSaveError> saved = ok_status();
      try {
        saved = save_settings_record(*states, std::move(record));
      } catch (const std::exception& e) {
        saved = err(SettingsSaveError(fmt::format("settings save task failed: {}", e.what())));
      }
      if (!saved) {
        SettingsSaveError failure = std::move(saved).error();
        record_failure(AppDiagnosticOperation::SettingsSave, failure.message, start);
        // A refusal about one key names it, so the window can show it by its field.
        if (failure.field.empty()) return err(std::move(failure.message));
        return err(CommandError::structured(json::encode(failure)));
      }
      return json::Value();
    });
  });
}

}  // namespace tova
