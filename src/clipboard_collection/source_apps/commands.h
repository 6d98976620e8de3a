// The source-application commands (record source, rule, list, switches, preview) and the hooks
// that tie the registry into the rest of the program at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/managed_state.h"
#include "core/json_record.h"
#include "core/result.h"
#include "records/history/source_application.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova {

class CommandRegistry;

// get_record_source_application, save_source_application_rule, list_source_applications,
// set_source_application_excluded, set_source_app_auto_tag_enabled,
// set_source_applications_enabled, preview_source_application.
void register_source_application_commands(CommandRegistry& registry);

// Installs the registry's part of other subsystems' hooks: attaching saved records (history
// records and the text save), and dropping a finished capture's source.
void install_source_application_hooks();

// The outside transcription app as the list shows it.
inline constexpr std::string_view kHandyIdentifier = "com.pais.handy";

// What the list reads of the transcript import; the import installs them.
struct TranscriptListingHooks {
  // The availability probe: none when the app's history is readable and the app installed, else
  // the failure code ("not_found", "read_failed", "schema_changed").
  std::function<std::optional<std::string>()> probe;
  // The failure code of the last import recorded for this data folder text and integration
  // revision, if one is recorded for exactly them.
  std::function<std::optional<std::string>(const std::string& data_dir_text, std::int64_t revision)> last_failure;
};
void set_transcript_listing_hooks(TranscriptListingHooks hooks);

// Wakes the collection worker after the capture switch changed; the collector installs it.
void set_source_capture_wake(std::function<void(StateRegistry&)> wake);

// The blocking bodies of the commands, for callers inside the program.
Result<json::Value, std::string> read_record_source_application(const StorageState& state, RecordKind kind,
                                                               const std::string& record_id);
struct SourceApplicationRule {
  std::string app_id;
  std::string path;
  std::int64_t expected_row_version = 0;
  std::vector<std::string> tag_ids;
  bool excluded = false;
  bool allow_inferred = false;
};
Result<Unit, std::string> save_source_application_rule_task(const StorageState& state,
                                                            const SourceApplicationRule& rule);
Result<Unit, StorageError> apply_source_application_rule(Storage& storage, const ApplicationInfo& app,
                                                         const SourceApplicationRule& rule);
Result<json::Value, std::string> list_source_applications_task(const StorageState& state);

}  // namespace tova
