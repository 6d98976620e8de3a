#include "clipboard_collection/transcript_import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include "clipboard_collection/collector.h"
#include "clipboard_collection/pasteboard_access.h"
#include "clipboard_collection/saving/save_content.h"
#include "clipboard_collection/source_apps/application_info.h"
#include "clipboard_collection/source_apps/commands.h"
#include "clipboard_collection/source_apps/registry.h"
#include "clipboard_collection/worker.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/text_util.h"
#include "core/user_folders.h"
#include "storage/assets_fs.h"
#include "storage/record_rows.h"
#include "storage/store.h"
#include "core/crypto.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

// The last import failure record: empty, or (data folder text, revision, code).
struct FailureRecord {
  std::string data_dir;
  std::int64_t revision = 0;
  std::string code;
  bool operator==(const FailureRecord&) const = default;
};
std::mutex g_failure_mutex;
std::optional<FailureRecord> g_last_failure;  // guarded by g_failure_mutex

// Saved events of transcripts, numbered from 1 within the process.

using Code = std::optional<std::string>;

Code code_of(std::string_view code) { return std::string(code); }

std::string data_dir_text(const Storage& storage) {
  const auto dir = storage.data_directory();
  return dir ? lossy_utf8(dir->native()) : std::string();
}

MonoInstant mono_now() { return clock().monotonic(); }

// The evidence by which the outside app is tied to its transcripts.
ObservedApplication history_application(ApplicationInfo info) {
  return ObservedApplication{std::move(info), SourceEvidence::ApplicationHistory};
}

// Whether the user's rules exclude this application for this evidence; an application without a
// row never is.
Result<bool, StorageError> application_excluded(Storage& storage, const ObservedApplication& app) {
  TOVA_TRY(auto conn, lock_read_connection(storage));
  TOVA_TRY(auto row, conn->query_optional<std::int64_t>(
                         "SELECT excluded AND (?2 != 'foreground' OR (allow_inferred AND inference_confirmed)) "
                         "FROM source_apps WHERE id=?1",
                         {db::SqlValue(app.application.id),
                          db::SqlValue(std::string(source_evidence_text(app.evidence)))},
                         [](const db::Statement& s) { return s.get_i64(0); }));
  return row.value_or(0) != 0;
}

// Ends an open read transaction and closes the history.
void close_history(TranscriptHistory& history) {
  if (history.conn && !history.conn.is_autocommit()) (void)history.conn.execute_batch("ROLLBACK");
  history.conn.close();
}

// The read of one check (steps of the history read): the rows above the watermark, or none when
// the watermark was (re)taken; a failure code otherwise.
Result<std::vector<TranscriptRow>, std::string> read_new_rows(TranscriptImportState& state) {
  auto first = history_file_identity(state.history_path);
  if (!first) return err(std::string(kTranscriptNotFound));
  auto opened = open_transcript_history(state.history_path);
  if (!opened) return err(std::move(opened).error());
  TranscriptHistory history = std::move(opened).value();

  auto read = [&]() -> Result<std::vector<TranscriptRow>, std::string> {
    if (!history.conn.execute_batch("BEGIN DEFERRED")) return err(std::string(kTranscriptReadFailed));
    auto max_id = history.conn.query_i64("SELECT COALESCE(MAX(id),0) FROM transcription_history");
    if (!max_id) return err(std::string(kTranscriptReadFailed));
    const bool replaced = state.phase == TranscriptPhase::Baselined &&
                          (FileIdentity{state.device, state.inode} != *first || *max_id < state.last_id);
    if (state.phase == TranscriptPhase::Located || replaced) {
      auto again = history_file_identity(state.history_path);
      if (!again) return err(std::string(kTranscriptNotFound));
      if (*again != *first) return err(std::string(kTranscriptReadFailed));
      // Existing transcripts are never imported: the watermark starts at the newest row.
      if (state.phase == TranscriptPhase::Baselined) state.imported.clear();
      state.phase = TranscriptPhase::Baselined;
      state.device = first->device;
      state.inode = first->inode;
      state.last_id = *max_id;
      return std::vector<TranscriptRow>{};
    }
    auto stmt = history.conn.prepare(history.select + " WHERE id>:last_id ORDER BY id LIMIT :batch_size");
    if (!stmt) return err(std::string(kTranscriptSchemaChanged));
    // Named parameters are numbered in order of first appearance: :max_text, :last_id, :batch_size.
    if (!stmt->bind(1, kTranscriptMaxTextBytes) || !stmt->bind(2, state.last_id) ||
        !stmt->bind(3, kTranscriptBatchSize))
      return err(std::string(kTranscriptReadFailed));
    auto rows = collect_transcript_rows(*stmt);
    if (!rows) return err(std::string(kTranscriptReadFailed));
    auto last = history_file_identity(state.history_path);
    if (!last) return err(std::string(kTranscriptNotFound));
    if (*last != *first) return err(std::string(kTranscriptReadFailed));
    return std::move(rows).value();
  };
  auto rows = read();
  close_history(history);
  return rows;
}

// Stores one transcript row; an error fails the row.
Result<Unit, StorageError> import_row(StateRegistry& states, ClipboardCollector& collector, Storage& storage,
                                      TranscriptImportState& state, const std::string& text) {
  if (collector.shutdown.load()) return err(StorageError::invalid_data("collection_stopped"));
  const ObservedApplication& app = *state.application;
  TOVA_CHECK(record_source_app_evidence(storage, app));
  TOVA_TRY(const bool excluded, application_excluded(storage, app));
  if (excluded) {
    emit_source_applications_changed();
    return Unit{};
  }
  const auto begin = begin_collection_recording_input(states);
  auto saved = save_collected_content(storage, CollectedText{text}, app);
  std::optional<RecordingCompletion> completion;
  if (saved && begin) {
    if (const auto* s = std::get_if<CollectionSaved>(&*saved); s && s->new_records > 0)
      if (auto built = build_recording_completion(storage, s->records)) completion = std::move(built).value();
  }
  finish_content_recording_input(begin, completion);
  if (!saved) return err(std::move(saved).error());
  if (const auto* s = std::get_if<CollectionSaved>(&*saved); s && s->new_records > 0) {
    publish_clipboard_collection_status(states, "watching", std::nullopt, s->new_records);
    const auto event = make_collection_saved_event("paste", s->new_records, s->records.ids);
    notify_record_saved("paste");
    emit_clipboard_collection_saved(event);
  }
  emit_source_applications_changed();
  return Unit{};
}

// Steps 1 to 10 of a run: the code it ends with, if any.
Code import_once(StateRegistry& states, ClipboardCollector& collector, Storage& storage,
                 TranscriptImportState& state, bool text_switch, std::uint64_t generation,
                 TranscriptImportMode mode) {
  auto integration = read_handy_integration_state(storage);
  if (!integration) return code_of(kTranscriptSaveFailed);
  if (!text_switch || !integration->active) {
    state.make_inactive();
    return std::nullopt;
  }
  TranscriptImportKey key{data_dir_text(storage), generation, integration->revision};
  if (state.key != key) {
    state.make_inactive();
    state.key = std::move(key);
  }

  MonoInstant now = mono_now();
  if (!state.app_check_after || *state.app_check_after <= now) {
    state.app_check_after = now + kTranscriptAppLookupInterval;
    if (auto info = application_info_for_identifier(kHandyIdentifier)) {
      state.application = history_application(std::move(*info));
      state.app_missing.reset();
    } else {
      state.app_missing = std::string(kTranscriptNotFound);
      // Inactive again, but the key, the lookup timer and the missing code stay.
      state.phase = TranscriptPhase::Inactive;
      state.history_path.clear();
      state.last_id = 0;
      state.imported.clear();
      state.application.reset();
    }
  }

  if (state.app_missing) return state.app_missing;
  if (!state.active()) {
    auto path = transcript_history_path();
    if (!path) return code_of(kTranscriptNotFound);
    state.history_path = std::move(*path);
    state.phase = TranscriptPhase::Located;
    state.imported.clear();
    state.next_check = now;
    state.retry_after.reset();
    state.last_code.reset();
  }
  if (!state.application) return code_of(kTranscriptNotFound);

  std::erase_if(state.collected, [&](const auto& entry) { return now - entry.second > kTranscriptRecentWindow; });

  if ((state.retry_after && *state.retry_after > now) ||
      (mode == TranscriptImportMode::Polling && state.next_check > now))
    return state.last_code;
  state.next_check = now + kTranscriptCheckInterval;

  auto rows = read_new_rows(state);
  if (!rows) {
    state.last_code = rows.error();
    state.retry_after = mono_now() + kTranscriptFailurePause;
    return state.last_code;
  }
  state.last_code.reset();
  state.retry_after.reset();

  for (const auto& row : *rows) {
    std::optional<std::string> fingerprint;
    if (row.text && !trim_white_space(*row.text).empty()) {
      fingerprint = transcript_fingerprint(*row.text);
      const bool just_collected = std::any_of(state.collected.begin(), state.collected.end(),
                                              [&](const auto& entry) { return entry.first == *fingerprint; });
      if (!just_collected) {
        if (!import_row(states, collector, storage, state, *row.text)) {
          // The failed row and those after it stay above the watermark for the next read.
          state.last_code = std::string(kTranscriptSaveFailed);
          state.retry_after = mono_now() + kTranscriptFailurePause;
          return state.last_code;
        }
      }
    }
    state.last_id = std::max(state.last_id, row.id);
    if (fingerprint) remember_collected_text_fingerprint(state.imported, fingerprint, mono_now());
  }
  return std::nullopt;
}

}  // namespace

std::string transcript_fingerprint(std::string_view text) {
  return sha256_hex_of(trim_white_space(text));
}

std::optional<std::string> text_fingerprint(const TranscriptImportState& state, std::string_view text) {
  if (!state.active()) return std::nullopt;
  return transcript_fingerprint(text);
}

bool is_recent_transcript_text(TranscriptImportState& state, std::string_view text) {
  if (!state.active()) return false;
  const MonoInstant now = mono_now();
  std::erase_if(state.imported, [&](const auto& entry) { return now - entry.second > kTranscriptRecentWindow; });
  const std::string fingerprint = transcript_fingerprint(text);
  return std::any_of(state.imported.begin(), state.imported.end(),
                     [&](const auto& entry) { return entry.first == fingerprint; });
}

Result<HandyIntegrationState, StorageError> read_handy_integration_state(Storage& storage) {
  TOVA_TRY(auto conn, lock_read_connection(storage));
  TOVA_TRY(auto row, conn->query_optional<HandyIntegrationState>(
                         "SELECT (i.enabled AND s.enabled),i.revision FROM source_app_integrations i "
                         "CROSS JOIN source_app_settings s WHERE i.id='handy' AND s.singleton=1",
                         {}, [](const db::Statement& s) -> Result<HandyIntegrationState, StorageError> {
                           TOVA_TRY(auto active, s.get_i64(0));
                           TOVA_TRY(auto revision, s.get_i64(1));
                           return HandyIntegrationState{active != 0, revision};
                         }));
  if (!row) return err(StorageError(SqliteError::no_rows()));
  return *row;
}

std::optional<fs::path> transcript_history_path() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else if (auto home = user_home_folder()) {
    base = *home / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / std::string(kHandyIdentifier) / std::string(kTranscriptHistoryFileName);
}

std::string transcript_select_statement(bool has_post_processed_text) {
  const std::string expr =
      has_post_processed_text ? "COALESCE(post_processed_text,transcription_text)" : "transcription_text";
  return "SELECT id,CASE WHEN length(CAST(" + expr + " AS BLOB)) <= :max_text\n         THEN " + expr +
         " END FROM transcription_history";
}

Result<TranscriptHistory, std::string> open_transcript_history(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return err(std::string(kTranscriptNotFound));
  const auto read_failed = [] { return Result<TranscriptHistory, std::string>(err(std::string(kTranscriptReadFailed))); };
  auto conn = db::Connection::open(path.native(), db::Connection::OpenMode::ReadOnly);
  if (!conn) return read_failed();
  if (!conn->set_busy_timeout_ms(kTranscriptBusyTimeoutMs)) return read_failed();
  if (!conn->execute_batch("PRAGMA query_only=ON; PRAGMA trusted_schema=OFF;")) return read_failed();
  auto has_column = conn->query_i64(
      "SELECT EXISTS(SELECT 1 FROM pragma_table_info('transcription_history')\n"
      "WHERE name = 'post_processed_text' COLLATE NOCASE)");
  if (!has_column) return read_failed();
  TranscriptHistory history{std::move(conn).value(), transcript_select_statement(*has_column != 0)};
  {
    auto probe = history.conn.prepare(history.select + " LIMIT 0");
    if (!probe) return err(std::string(kTranscriptSchemaChanged));
  }
  return history;
}

Result<FileIdentity, std::string> history_file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(std::string(kTranscriptNotFound));
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<std::vector<TranscriptRow>, StorageError> collect_transcript_rows(db::Statement& statement) {
  std::vector<TranscriptRow> rows;
  while (true) {
    TOVA_TRY(const bool more, statement.step());
    if (!more) break;
    TOVA_TRY(auto id, statement.get_i64(0));
    TOVA_TRY(auto text, statement.get_opt_text(1));
    rows.push_back(TranscriptRow{id, std::move(text)});
  }
  return rows;
}

Result<ObservedApplication, std::string> probe_transcript_history() {
  auto path = transcript_history_path();
  if (!path) return err(std::string(kTranscriptNotFound));
  auto opened = open_transcript_history(*path);
  if (!opened) return err(std::move(opened).error());
  TranscriptHistory history = std::move(opened).value();
  bool read = false;
  {
    auto stmt = history.conn.prepare(history.select + " ORDER BY id DESC LIMIT 1");
    read = stmt && stmt->bind(1, kTranscriptMaxTextBytes);
    if (read) {
      // The newest transcript is read and thrown away.
      auto row = stmt->step();
      read = row && (!*row || (stmt->get_i64(0) && stmt->get_opt_text(1)));
    }
  }
  history.conn.close();
  if (!read) return err(std::string(kTranscriptReadFailed));
  auto info = application_info_for_identifier(kHandyIdentifier);
  if (!info) return err(std::string(kTranscriptNotFound));
  return history_application(std::move(*info));
}

void run_transcript_import(StateRegistry& states, ClipboardCollector& collector, Storage& storage,
                           TranscriptImportState& state, bool text_switch, std::uint64_t generation,
                           TranscriptImportMode mode) {
  const Code code = import_once(states, collector, storage, state, text_switch, generation, mode);

  std::optional<FailureRecord> value;
  if (auto integration = read_handy_integration_state(storage); integration && code)
    value = FailureRecord{data_dir_text(storage), integration->revision, *code};
  {
    std::lock_guard lock(g_failure_mutex);
    if (g_last_failure == value) return;
    g_last_failure = std::move(value);
  }
  // The list reads the record anew.
  emit_source_applications_changed();
}

std::optional<std::string> last_transcript_import_failure(const std::string& data_dir_text, std::int64_t revision) {
  std::lock_guard lock(g_failure_mutex);
  if (g_last_failure && g_last_failure->data_dir == data_dir_text && g_last_failure->revision == revision)
    return g_last_failure->code;
  return std::nullopt;
}

namespace {

// The worker's view of the import: the state it keeps between ticks.
class TranscriptImportStateSession final : public TranscriptImportSession {
 public:
  void run(StateRegistry& states, ClipboardCollector& collector, Storage& storage, bool text_switch,
           std::uint64_t generation, bool forced) override {
    run_transcript_import(states, collector, storage, state_, text_switch, generation,
                          forced ? TranscriptImportMode::Forced : TranscriptImportMode::Polling);
  }
  void make_inactive() override { state_.make_inactive(); }
  bool is_recent_transcript_text(std::string_view text) override {
    return tova::is_recent_transcript_text(state_, text);
  }
  std::optional<std::string> text_fingerprint(std::string_view text) const override {
    return tova::text_fingerprint(state_, text);
  }
  void remember_collected_text_fingerprint(const std::optional<std::string>& fingerprint, MonoInstant now) override {
    tova::remember_collected_text_fingerprint(state_.collected, fingerprint, now);
  }

 private:
  TranscriptImportState state_;
};

}  // namespace

std::unique_ptr<TranscriptImportSession> make_transcript_import_session() {
  return std::make_unique<TranscriptImportStateSession>();
}

void install_transcript_import_hooks() {
  set_transcript_import_hook(&make_transcript_import_session);
  set_transcript_listing_hooks(TranscriptListingHooks{
      []() -> std::optional<std::string> {
        auto probe = probe_transcript_history();
        if (probe) return std::nullopt;
        return std::move(probe).error();
      },
      &last_transcript_import_failure});
}

Result<Unit, std::string> set_handy_collection_enabled_task(StateRegistry& states, const StorageState& storage_state,
                                                            bool enabled) {
  {
    std::lock_guard content(content_write_lock());
    std::optional<ObservedApplication> app;
    if (enabled) {
      auto probe = probe_transcript_history();
      if (!probe) return err(std::move(probe).error());
      app = std::move(probe).value();
    }
    auto guard = read_storage_state(storage_state);
    if (!guard) return err(std::move(guard).error());
    auto done = run_write_transaction(**guard, [&](db::Connection& conn) -> Result<Unit, StorageError> {
      if (app) {
        TOVA_CHECK(upsert_source_application(conn, app->application, false));
        // Switching the integration on switches source-application capture on as well.
        TOVA_CHECK(conn.execute("UPDATE source_app_settings SET enabled=1 WHERE singleton=1"));
      }
      TOVA_CHECK(conn.execute("UPDATE source_app_integrations SET enabled=?1,revision=revision+1 WHERE id='handy'",
                              {db::SqlValue(std::int64_t{enabled})}));
      return Unit{};
    });
    if (!done) return err(done.error().display());
  }
  if (auto collector = states.try_get<ClipboardCollector>()) (void)collector->wake();
  emit_source_applications_changed();
  return Unit{};
}

void register_transcript_import_commands(CommandRegistry& registry) {
  registry.bind("set_handy_collection_enabled", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(const bool enabled, ctx.arg<bool>("enabled"));
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    StateRegistry* states = &ctx.states();
    return ctx.run_blocking([state, enabled, states]() -> CommandResult {
      auto done = set_handy_collection_enabled_task(*states, *state, enabled);
      if (!done) return err(CommandError(std::move(done).error()));
      return Reply(json::Value(nullptr));
    });
  });
}

}  // namespace tova
