// The import of transcripts from the outside voice-transcription app: its history database
// (read only, a small batch of new rows per check, the watermark kept in memory) becomes text
// records saved as if their text had been copied, attributed to the app. Also the availability
// probe the source-application list shows, the last import failure record, and the command that
// switches the integration.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clipboard_collection/events.h"
#include "core/clock.h"
#include "core/result.h"
#include "records/history/source_application.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {

class ClipboardCollector;
class CommandRegistry;
class StateRegistry;
class TranscriptImportSession;
class Storage;
class StorageState;

// The app's folder under the user's data folder, and its history file in it.
inline constexpr std::string_view kTranscriptHistoryFileName = "history.db";

inline constexpr std::int64_t kTranscriptMaxTextBytes = 8'388'608;
inline constexpr std::int64_t kTranscriptBatchSize = 8;
inline constexpr std::chrono::milliseconds kTranscriptCheckInterval{300};
inline constexpr std::chrono::milliseconds kTranscriptFailurePause{2000};
inline constexpr std::chrono::milliseconds kTranscriptAppLookupInterval{2000};
inline constexpr std::chrono::milliseconds kTranscriptRecentWindow{5000};
inline constexpr std::size_t kTranscriptListLimit = 64;
inline constexpr int kTranscriptBusyTimeoutMs = 30;

// Failure codes (also shown by the source-application list).
inline constexpr std::string_view kTranscriptNotFound = "not_found";
inline constexpr std::string_view kTranscriptReadFailed = "read_failed";
inline constexpr std::string_view kTranscriptSchemaChanged = "schema_changed";
inline constexpr std::string_view kTranscriptSaveFailed = "save_failed";

enum class TranscriptPhase { Inactive, Located, Baselined };
enum class TranscriptImportMode { Polling, Forced };

// What the import state was built for.
struct TranscriptImportKey {
  std::string data_dir;  // lossy text; empty for a store without a folder
  std::uint64_t generation = 0;
  std::int64_t revision = 0;
  bool operator==(const TranscriptImportKey&) const = default;
};

// Kept by the collection worker between calls; only the worker's thread touches it.
struct TranscriptImportState {
  TranscriptPhase phase = TranscriptPhase::Inactive;
  std::filesystem::path history_path;
  std::uint64_t device = 0;  // identity of the history file at the watermark (baselined only)
  std::uint64_t inode = 0;
  std::int64_t last_id = 0;  // the watermark (baselined only)
  CollectedFingerprints imported;   // transcripts dealt with recently, oldest first
  CollectedFingerprints collected;  // clipboard texts the worker collected recently
  MonoInstant next_check{};
  std::optional<MonoInstant> retry_after;
  std::optional<std::string> last_code;
  std::optional<TranscriptImportKey> key;
  std::optional<ObservedApplication> application;
  std::optional<MonoInstant> app_check_after;
  std::optional<std::string> app_missing;

  bool active() const { return phase != TranscriptPhase::Inactive; }
  // Forgets everything: key, path, watermark, both lists, application, timers, codes.
  void make_inactive() { *this = TranscriptImportState{}; }
};

// One import run inside the worker's tick, which holds the content write lock and the storage
// read guard (the storage is the guarded one; taking the guard again here could deadlock behind a
// waiting writer). Never fails: failures become codes, paused, recorded and shown by the list.
void run_transcript_import(StateRegistry& states, ClipboardCollector& collector, Storage& storage,
                           TranscriptImportState& state, bool text_switch, std::uint64_t generation,
                           TranscriptImportMode mode);

// The lower-case hex SHA-256 of the text without leading and trailing white space.
std::string transcript_fingerprint(std::string_view text);
// For the worker: none while the state is inactive, else the fingerprint.
std::optional<std::string> text_fingerprint(const TranscriptImportState& state, std::string_view text);
// For the worker: whether the text is a transcript dealt with less than 5 s ago (entries older are
// dropped first); false while the state is inactive.
bool is_recent_transcript_text(TranscriptImportState& state, std::string_view text);

// The integration's switch: active when its own switch and source-application capture are both on,
// with its revision. A missing row is an error.
struct HandyIntegrationState {
  bool active = false;
  std::int64_t revision = 0;
};
Result<HandyIntegrationState, StorageError> read_handy_integration_state(Storage& storage);

// $XDG_DATA_HOME (when absolute, else ~/.local/share)/<app identifier>/history.db; none without a
// home folder.
std::optional<std::filesystem::path> transcript_history_path();

// A read-only connection to the history and the select statement (without its tail).
struct TranscriptHistory {
  db::Connection conn;
  std::string select;
};
// The select statement for a history with or without the post-processed column.
std::string transcript_select_statement(bool has_post_processed_text);
Result<TranscriptHistory, std::string> open_transcript_history(const std::filesystem::path& path);

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
Result<FileIdentity, std::string> history_file_identity(const std::filesystem::path& path);

struct TranscriptRow {
  std::int64_t id = 0;
  std::optional<std::string> text;
};
Result<std::vector<TranscriptRow>, StorageError> collect_transcript_rows(db::Statement& statement);

// The outside app when its history can be read and the app is installed, else the failure code.
Result<ObservedApplication, std::string> probe_transcript_history();

// The last import failure record: the code recorded for exactly this data folder text and
// revision, if any.
std::optional<std::string> last_transcript_import_failure(const std::string& data_dir_text, std::int64_t revision);

// The import as the collection worker drives it, over a state of its own.
std::unique_ptr<TranscriptImportSession> make_transcript_import_session();

// Installs the worker's import maker and the list's probe and last-failure hooks.
void install_transcript_import_hooks();

// The switch: content write lock, the probe when switching on, then one write transaction
// (recording the app and switching capture on when switching on; the integration's switch and
// revision always); the worker is woken and the list told afterwards.
Result<Unit, std::string> set_handy_collection_enabled_task(StateRegistry& states, const StorageState& storage_state,
                                                            bool enabled);

// Binds set_handy_collection_enabled.
void register_transcript_import_commands(CommandRegistry& registry);

}  // namespace tova
