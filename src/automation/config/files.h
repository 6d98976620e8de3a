// The three files of the AI-access configuration in the configuration folder: the main file (what
// earlier versions of the program also read), the AI settings file (full grants, record filter,
// query limits) and the note-access file (the one grant to read notes). Reading migrates earlier
// layouts and reconciles the main and AI files; writing replaces all three together so a failure
// leaves the previous files in place. The files hold the bearer token: they are created 0600.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "automation/config/model.h"
#include "core/result.h"

namespace tova::automation {

inline constexpr std::string_view kMainSettingsFileName = "device-transfer-settings.json";
inline constexpr std::string_view kAiSettingsFileName = "device-transfer-ai-settings.json";
inline constexpr std::string_view kNoteAccessFileName = "device-transfer-note-access.json";
// Largest main and note-access files read or written; the AI file's is aiSettingsMaxBytes of
// ai_record_filter_limits(). A file of exactly the limit is accepted.
inline constexpr std::size_t kMainSettingsMaxBytes = 65536;
inline constexpr std::size_t kNoteAccessMaxBytes = 1024;

// The file's bytes; nullopt when it does not exist; "TRANSFER_SETTINGS_READ_FAILED" when it is not
// a regular file, cannot be opened or read, or holds more than `limit` bytes (at most one byte past
// the limit is read).
Result<std::optional<std::string>> read_settings_file(const std::filesystem::path& path, std::size_t limit);

// The configuration stored in `dir`: the defaults when there is no main file (and no AI file);
// earlier layouts migrated (and rewritten in the current layout, whose failure answers
// "TRANSFER_SETTINGS_SAVE_FAILED"); a main and AI file that disagree load with AI access off. Any
// broken rule: "TRANSFER_SETTINGS_READ_FAILED", nothing written.
Result<Config> read_automation_config(const std::filesystem::path& dir);

// The three texts written for `config`: two-space pretty JSON, no final line feed.
struct AutomationConfigTexts {
  std::string main;         // aiEnabled always false, readText as one flag
  std::string ai_settings;  // full grants without readNotes, filter, limits
  std::string note_access;  // version and readNotes
};
AutomationConfigTexts automation_config_texts(const Config& config);

// Writes all three files of `config` into `dir` (created 0700 with missing parents) through
// temporary files named as atomic_write_file names them, renamed in the order main, AI, note
// access; a failed AI or note rename puts the previous main and then AI file back. Does not
// validate `config`. Any failure: "TRANSFER_SETTINGS_SAVE_FAILED", no temporary file left.
Status<> write_automation_config(const Config& config, const std::filesystem::path& dir);

// Test seam: called before each rename the writer makes (the three installs and the rollback
// renames) with the rename's target; a non-zero errno fails that rename as if the OS had. Empty
// (the default) for none.
using SettingsRenameFault = std::function<int(const std::filesystem::path& target)>;
void set_settings_rename_fault_for_testing(SettingsRenameFault fault);

}  // namespace tova::automation
