#include "shell/module_hooks.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ai_assistant/turns/runtime_state.h"
#include "app_diagnostics/app_diagnostics.h"
#include "app_services/error_classification.h"
#include "automation/visibility/privacy_hook.h"
#include "clipboard_collection/clipboard_commands.h"
#include "clipboard_collection/collector.h"
#include "clipboard_collection/pasteboard_access.h"
#include "clipboard_collection/source_apps/capture_sources.h"
#include "clipboard_collection/source_apps/commands.h"
#include "clipboard_collection/system_screenshot.h"
#include "clipboard_collection/transcript_import.h"
#include "commands/command_dispatcher.h"
#include "commands/managed_state.h"
#include "lan_sync/lan_state.h"
#include "core/text_util.h"
#include "core/source_location.h"
#include "frozen_capture/manager.h"
#include "global_shortcuts/registry.h"
#include "image_assets/duplicate_lookup.h"
#include "lan_sync/commands.h"
#include "lan_sync/data/apply/image_files.h"
#include "lan_sync/data/live/sync_thread.h"
#include "lan_sync/data/receive/delivery.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/ledger/upkeep.h"
#include "storage/record_removal.h"
#include "platform/clipboard_host.h"
#include "platform/desktop_windows.h"
#include "platform/global_shortcuts.h"
#include "platform/window_host.h"
#include "privacy_management/apply/apply.h"
#include "privacy_management/redaction/view.h"
#include "privacy_model/client/worker_client.h"
#include "records/history/clipboard_collection.h"
#include "settings/retention_reader.h"
#include "shell/application.h"
#include "settings/settings.h"
#include "storage/maintenance.h"
#include "storage/relocation.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace tova {

void install_commands_hooks() {
  set_command_panic_reporter(
      [](std::exception_ptr error) { report_boundary_panic(error, SourceLocation::current()); });
}

void install_storage_hooks(RunMode mode) {
  set_storage_diagnostics_recorder(
      [](const AppDiagnosticInput& input) { record_app_diagnostic_event(input); });
  if (mode != RunMode::Desktop) {
    set_relocation_output([](std::string_view line) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
  }
}

void install_settings_hooks() {
  install_retention_settings_reader();
  SettingsHooks hooks;
  hooks.apply_frozen_capture_settings = [](StateRegistry& states, const AppSettings& settings) {
    if (auto manager = states.try_get<frozen::FrozenCaptureManager>()) frozen::apply_frozen_preferences(*manager, settings);
  };
  hooks.lock_shortcut_registry = [](StateRegistry& states) -> std::shared_ptr<void> {
    auto registry = states.try_get<ShortcutRegistry>();
    if (!registry) return nullptr;
    registry->operation_lock.lock();
    return std::shared_ptr<void>(registry.get(), [registry](void*) { registry->operation_lock.unlock(); });
  };
  hooks.apply_global_shortcuts = [](StateRegistry& states, const AppSettings& settings) -> Status<> {
    auto registry = states.try_get<ShortcutRegistry>();
    auto backend = global_shortcut_backend();
    if (!registry || !backend) return ok_status();
    return apply_global_shortcuts(*registry, *backend, settings);
  };
  hooks.apply_clipboard_collection_enabled = [](StateRegistry& states, const AppSettings& settings) {
    apply_clipboard_collection_enabled(states, settings);
  };
  hooks.record_command_failure = [](AppDiagnosticOperation operation, std::string_view error,
                                    std::uint64_t duration_ms) {
    AppDiagnosticInput input = classify_error_kind(operation, error);
    input.duration_ms = duration_ms;
    record_app_diagnostic_event(input);
  };
  // A worker started under the old privacy settings must not answer under the new ones.
  hooks.stop_privacy_worker = [] { privacy_model::stop_privacy_worker(); };
  set_settings_hooks(std::move(hooks));
}

void install_records_hooks() {
  set_pixel_hash_record_lookup([](Storage& storage, std::span<const std::uint8_t> bytes, bool ocr_only)
                                   -> Result<std::optional<ImageFileHit>, StorageError> {
    TOVA_TRY(auto found, find_record_by_pixel_hash(storage, bytes, ocr_only));
    const auto* duplicate = std::get_if<ImageDuplicate>(&found);
    if (!duplicate) return std::optional<ImageFileHit>{};
    return std::optional<ImageFileHit>{ImageFileHit{duplicate->asset_file_pk, lossy_utf8(duplicate->path.native())}};
  });
}

void install_clipboard_collection_hooks(StateRegistry& states) {
  install_clipboard_host(make_system_clipboard_host());
  {
    CollectorHooks hooks = collector_hooks_in_force();
    hooks.lock_content_writes = [] { return std::unique_lock<std::mutex>(content_write_lock()); };
    hooks.current_clipboard_sequence = [] { return current_clipboard_sequence(); };
    set_collector_hooks(std::move(hooks));
  }
  // Records saved from here on are attached to their source applications; a changed capture
  // switch wakes the collection worker.
  install_source_application_hooks();
  install_transcript_import_hooks();
  set_window_list_source(desktop_window_list_source(make_system_desktop_windows()));
  // A screenshot taken while the main window shows may be of the program itself.
  set_main_window_showing_query([states = &states] {
    auto shell = states->try_get<ShellWindows>();
    WindowHost* host = shell ? shell->host() : nullptr;
    return host && main_window_showing(*host);
  });
  set_source_capture_wake([](StateRegistry& states) {
    if (auto collector = states.try_get<ClipboardCollector>()) (void)collector->wake();
  });
}

std::shared_ptr<const lan_sync::SessionSteps> application_lan_session_steps(const StateRegistry& states) {
  lan_sync::ReceivedDeliveryEnvironment environment;
  environment.settings = []() -> Result<lan_sync::ReceivedCopySettings> {
    TOVA_TRY(const AppSettings settings, current_settings());
    return lan_sync::ReceivedCopySettings{settings.lan_sync_copy_received_image_paths,
                                          settings.lan_sync_copy_received_paste_paths,
                                          settings.lan_sync_copy_received_file_paths,
                                          settings.lan_transfer_copy_received_files,
                                          settings.lan_sync_receive_sound_enabled};
  };
  environment.status = [&states]() -> lan_sync::ReceivedStatusView {
    auto lan = states.try_get<LanSyncState>();
    if (!lan || !lan->status) return {};
    const lan_sync::LanSyncStatus status = lan_sync::lan_sync_status_snapshot(*lan->status);
    return {status.state, status.scope};
  };
  environment.write_clipboard = [&states](const std::string& text) {
    return write_clipboard_text_task(states, text, std::nullopt);
  };
  return lan_sync::lan_session_steps(lan_sync::lan_follow_up_steps(std::move(environment)));
}

void install_lan_sync_hooks(const StateRegistry& states) {
  // The live-text thread reads the same settings as the received delivery and writes the same
  // clipboard.
  lan_sync::LiveTextEnvironment live;
  live.settings = []() -> Result<lan_sync::LiveTextSettings> {
    TOVA_TRY(const AppSettings settings, current_settings());
    return lan_sync::LiveTextSettings{settings.lan_transfer_save_received_text,
                                      settings.lan_transfer_copy_received_text,
                                      settings.lan_sync_receive_sound_enabled,
                                      retention_settings_from_keys(retention_keys_from_settings(settings))};
  };
  live.write_clipboard = [&states](const std::string& text) {
    return write_clipboard_text_task(states, text, std::nullopt);
  };
  lan_sync::set_live_text_environment(std::move(live));
  set_record_removal_step(lan_sync::stamp_record_before_removal);
}

void install_privacy_management_hooks() {
  privacy::install_privacy_record_hooks();
  automation::set_resolve_record_privacy_hook(
      [](const db::Connection& conn, RecordKind kind, const std::string& record_id) {
        return privacy::resolve_record_privacy(conn, kind, record_id);
      });
  lan_sync::set_apply_ocr_record_privacy_forced([](const db::Connection& conn, std::string_view record_id) {
    return privacy::apply_ocr_record_privacy_forced(conn, record_id);
  });
}

void install_ai_assistant_hooks(StateRegistry& states) { ai_assistant::install_turn_stop_hooks(states); }

}  // namespace tova
