#include "clipboard_collection/source_apps/commands.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "capture_diagnostics/capture_diagnostics.h"
#include "clipboard_collection/source_apps/application_info.h"
#include "clipboard_collection/source_apps/capture_sources.h"
#include "clipboard_collection/source_apps/registry.h"
#include "commands/command_registry.h"
#include "core/text_util.h"
#include "records/history/clipboard_collection.h"
#include "records/history/record_services.h"
#include "storage/assets.h"

namespace tova {

namespace {

using ActiveRevision = std::pair<bool, std::int64_t>;
using TextPair = std::pair<std::string, std::string>;

std::mutex g_hooks_mutex;
TranscriptListingHooks g_listing_hooks;                 // guarded by g_hooks_mutex
std::function<void(StateRegistry&)> g_capture_wake;   // guarded by g_hooks_mutex

TranscriptListingHooks listing_hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_listing_hooks;
}

struct RecordSource {
  SourceApplication application;
  SourceEvidence evidence = SourceEvidence::Foreground;
};
const json::Record<RecordSource>& describe(json::Tag<RecordSource>) {
  static const auto& r = json::describe_record<RecordSource>("RecordSource", [](auto& r) {
    r.field("application", &RecordSource::application);
    r.field("evidence", &RecordSource::evidence);
  });
  return r;
}

struct HandyListing {
  bool available = false;
  std::optional<std::string> error;
  std::optional<ApplicationInfo> application;
};
const json::Record<HandyListing>& describe(json::Tag<HandyListing>) {
  static const auto& r = json::describe_record<HandyListing>("HandyListing", [](auto& r) {
    r.field("available", &HandyListing::available);
    r.field("error", &HandyListing::error);
    r.field("application", &HandyListing::application);
  });
  return r;
}

struct SourceApplicationList {
  bool enabled = false;
  bool auto_tag_enabled = false;
  bool handy_enabled = false;
  std::vector<SourceApplication> applications;
  HandyListing handy;
};
const json::Record<SourceApplicationList>& describe(json::Tag<SourceApplicationList>) {
  static const auto& r = json::describe_record<SourceApplicationList>("SourceApplicationList", [](auto& r) {
    r.field("enabled", &SourceApplicationList::enabled);
    r.field("autoTagEnabled", &SourceApplicationList::auto_tag_enabled);
    r.field("handyEnabled", &SourceApplicationList::handy_enabled);
    r.field("applications", &SourceApplicationList::applications);
    r.field("handy", &SourceApplicationList::handy);
  });
  return r;
}

StorageError conflict() { return StorageError::invalid_data(std::string(kSourceAppConflict)); }
StorageError invalid_tag() { return StorageError::invalid_data(std::string(kSourceAppInvalidTag)); }

// The frame of the changing commands: the content write lock, then the storage read guard, then
// the write transaction; the event after every lock is released.
Result<Unit, std::string> locked_write(const StorageState& state,
                                       const std::function<Result<Unit, StorageError>(db::Connection&)>& work) {
  {
    std::lock_guard content(content_save_lock());
    auto guard = read_storage_state(state);
    if (!guard) return err(std::move(guard).error());
    auto done = run_write_transaction(**guard, [&](db::Connection& conn) { return work(conn); });
    if (!done) return err(done.error().display());
  }
  emit_source_applications_changed();
  return Unit{};
}

void wake_collection_worker(StateRegistry& states) {
  std::function<void(StateRegistry&)> wake;
  {
    std::lock_guard lock(g_hooks_mutex);
    wake = g_capture_wake;
  }
  if (wake) wake(states);
}

CommandResult answer(Result<json::Value, std::string> outcome) {
  if (!outcome) return err(CommandError(std::move(outcome).error()));
  return Reply(std::move(outcome).value());
}
CommandResult answer_null(Result<Unit, std::string> outcome) {
  if (!outcome) return err(CommandError(std::move(outcome).error()));
  return Reply(json::Value(nullptr));
}

// The integration's (active, revision) on a pooled read connection.
Result<ActiveRevision, StorageError> read_integration_state(Storage& storage) {
  TOVA_TRY(auto conn, lock_read_connection(storage));
  TOVA_TRY(auto row, conn->query_optional<ActiveRevision>(
                         "SELECT (i.enabled AND s.enabled),i.revision FROM source_app_integrations i "
                         "CROSS JOIN source_app_settings s WHERE i.id='handy' AND s.singleton=1",
                         {}, [](const db::Statement& s) -> Result<ActiveRevision, StorageError> {
                           TOVA_TRY(auto active, s.get_i64(0));
                           TOVA_TRY(auto revision, s.get_i64(1));
                           return ActiveRevision{active != 0, revision};
                         }));
  if (!row) return err(StorageError(SqliteError::no_rows()));
  return *row;
}

}  // namespace

void set_transcript_listing_hooks(TranscriptListingHooks hooks) {
  std::lock_guard lock(g_hooks_mutex);
  g_listing_hooks = std::move(hooks);
}

void set_source_capture_wake(std::function<void(StateRegistry&)> wake) {
  std::lock_guard lock(g_hooks_mutex);
  g_capture_wake = std::move(wake);
}

Result<json::Value, std::string> read_record_source_application(const StorageState& state, RecordKind kind,
                                                               const std::string& record_id) {
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  auto found = run_read_transaction(**guard, [&](db::Connection& conn) -> Result<std::optional<RecordSource>, StorageError> {
    TOVA_TRY(auto link, conn.query_optional<TextPair>(
                            "SELECT app_id,evidence FROM source_app_records WHERE kind=?1 AND record_id=?2",
                            {db::SqlValue(std::string(record_kind_name(kind))), db::SqlValue(record_id)},
                            [](const db::Statement& s) -> Result<TextPair, StorageError> {
                              TOVA_TRY(auto app, s.get_text(0));
                              TOVA_TRY(auto evidence, s.get_text(1));
                              return TextPair{std::move(app), std::move(evidence)};
                            }));
    if (!link) return std::optional<RecordSource>{};
    TOVA_TRY(auto app, load_source_application(conn, link->first));
    return std::optional<RecordSource>{RecordSource{std::move(app), parse_source_evidence(link->second)}};
  });
  if (!found) return err(found.error().display());
  if (!*found) return json::Value(nullptr);
  return json::encode(**found);
}

Result<Unit, StorageError> apply_source_application_rule(Storage& storage, const ApplicationInfo& app,
                                                         const SourceApplicationRule& rule) {
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_TRY(auto version, conn.query_optional<std::int64_t>(
                               "SELECT row_version FROM source_apps WHERE id=?1", {db::SqlValue(app.id)},
                               [](const db::Statement& s) { return s.get_i64(0); }));
    if (version.value_or(0) != rule.expected_row_version) return err(conflict());
    std::vector<std::string> ids = rule.tag_ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<std::int64_t> tag_pks;
    for (const auto& id : ids) {
      if (id.starts_with("system:")) return err(invalid_tag());
      TOVA_TRY(auto pk, conn.query_optional<std::int64_t>("SELECT tag_pk FROM tags WHERE id=?1", {db::SqlValue(id)},
                                                          [](const db::Statement& s) { return s.get_i64(0); }));
      if (!pk) return err(invalid_tag());
      tag_pks.push_back(*pk);
    }
    TOVA_CHECK(upsert_source_application(conn, app, false));
    TOVA_CHECK(conn.execute(
        "UPDATE source_apps SET excluded=?2,allow_inferred=?3,inference_confirmed=?3,row_version=row_version+1 "
        "WHERE id=?1",
        {db::SqlValue(app.id), db::SqlValue(std::int64_t{rule.excluded}), db::SqlValue(std::int64_t{rule.allow_inferred})}));
    TOVA_CHECK(conn.execute("DELETE FROM source_app_tags WHERE app_id=?1", {db::SqlValue(app.id)}));
    for (const auto pk : tag_pks)
      TOVA_CHECK(conn.execute("INSERT INTO source_app_tags VALUES(?1,?2)", {db::SqlValue(app.id), db::SqlValue(pk)}));
    // A rule that has an effect switches capture on.
    if (!rule.tag_ids.empty() || rule.excluded)
      TOVA_CHECK(conn.execute("UPDATE source_app_settings SET enabled=1 WHERE singleton=1"));
    return Unit{};
  });
}

Result<Unit, std::string> save_source_application_rule_task(const StorageState& state,
                                                            const SourceApplicationRule& rule) {
  {
    std::lock_guard content(content_save_lock());
    std::optional<ApplicationInfo> app;
    {
      auto guard = read_storage_state(state);
      if (!guard) return err(std::move(guard).error());
      auto listing = load_source_application_listing(**guard);
      if (!listing) return err(listing.error().display());
      for (const auto& entry : listing->applications) {
        if (entry.id == rule.app_id) app = ApplicationInfo{entry.id, entry.name, entry.path, entry.platform};
      }
    }
    if (!app) {
      auto preview = preview_application_at_path(rule.path);
      if (!preview || preview->id != rule.app_id) return err(std::string(kInvalidApplicationPath));
      app = std::move(*preview);
    }
    auto guard = read_storage_state(state);
    if (!guard) return err(std::move(guard).error());
    auto applied = apply_source_application_rule(**guard, *app, rule);
    if (!applied) return err(applied.error().display());
  }
  emit_source_applications_changed();
  return Unit{};
}

Result<json::Value, std::string> list_source_applications_task(const StorageState& state) {
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  Storage& storage = **guard;
  auto listing = load_source_application_listing(storage);
  if (!listing) return err(listing.error().display());
  SourceApplicationList out;
  out.enabled = listing->enabled;
  out.auto_tag_enabled = listing->auto_tag_enabled;
  out.handy_enabled = listing->handy_enabled;
  out.applications = std::move(listing->applications);
  const auto app = application_info_for_identifier(kHandyIdentifier);
  const auto hooks = listing_hooks();
  // Without the transcript import nothing can be read from the app's history.
  const std::optional<std::string> failure = hooks.probe ? hooks.probe() : std::optional<std::string>("not_found");
  if (failure) {
    out.handy.available = false;
    out.handy.error = failure;
  } else {
    out.handy.available = true;
    auto integration = read_integration_state(storage);
    if (integration && integration->first && hooks.last_failure) {
      const auto dir = storage.data_directory();
      out.handy.error = hooks.last_failure(dir ? lossy_utf8(dir->native()) : std::string(), integration->second);
    }
  }
  out.handy.application = app;
  if (app && std::none_of(out.applications.begin(), out.applications.end(),
                          [&](const SourceApplication& a) { return a.id == app->id; })) {
    out.applications.push_back(SourceApplication{app->id, app->name, app->path, app->platform, std::nullopt,
                                                 std::nullopt, false, false, {}, 0});
  }
  return json::encode(out);
}

void register_source_application_commands(CommandRegistry& registry) {
  registry.bind("get_record_source_application", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(const auto kind, ctx.arg<RecordKind>("kind"));
    TOVA_TRY(auto record_id, ctx.arg<std::string>("recordId"));
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    return ctx.run_blocking([state, kind, record_id = std::move(record_id)]() {
      return answer(read_record_source_application(*state, kind, record_id));
    });
  });

  registry.bind("save_source_application_rule", [](CallContext& ctx) -> CommandResult {
    SourceApplicationRule rule;
    TOVA_TRY(rule.app_id, ctx.arg<std::string>("appId"));
    TOVA_TRY(rule.path, ctx.arg<std::string>("path"));
    TOVA_TRY(rule.expected_row_version, ctx.arg<std::int64_t>("expectedRowVersion"));
    TOVA_TRY(rule.tag_ids, ctx.arg<std::vector<std::string>>("tagIds"));
    TOVA_TRY(rule.excluded, ctx.arg<bool>("excluded"));
    TOVA_TRY(rule.allow_inferred, ctx.arg<bool>("allowInferred"));
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    return ctx.run_blocking(
        [state, rule = std::move(rule)]() { return answer_null(save_source_application_rule_task(*state, rule)); });
  });

  registry.bind("list_source_applications", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    return ctx.run_blocking([state]() { return answer(list_source_applications_task(*state)); });
  });

  registry.bind("set_source_application_excluded", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto app_id, ctx.arg<std::string>("appId"));
    TOVA_TRY(const bool excluded, ctx.arg<bool>("excluded"));
    TOVA_TRY(const auto expected, ctx.arg<std::int64_t>("expectedRowVersion"));
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    return ctx.run_blocking([state, app_id = std::move(app_id), excluded, expected]() {
      return answer_null(locked_write(*state, [&](db::Connection& conn) -> Result<Unit, StorageError> {
        TOVA_TRY(auto changed, conn.execute("UPDATE source_apps SET excluded=?2,row_version=row_version+1 "
                                            "WHERE id=?1 AND row_version=?3",
                                            {db::SqlValue(app_id), db::SqlValue(std::int64_t{excluded}),
                                             db::SqlValue(expected)}));
        if (changed != 1) return err(conflict());
        if (excluded) TOVA_CHECK(conn.execute("UPDATE source_app_settings SET enabled=1 WHERE singleton=1"));
        return Unit{};
      }));
    });
  });

  registry.bind("set_source_app_auto_tag_enabled", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(const bool enabled, ctx.arg<bool>("enabled"));
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    return ctx.run_blocking([state, enabled]() {
      return answer_null(locked_write(*state, [&](db::Connection& conn) -> Result<Unit, StorageError> {
        TOVA_CHECK(conn.execute("UPDATE source_app_tag_settings SET enabled=?1 WHERE singleton=1",
                                {db::SqlValue(std::int64_t{enabled})}));
        return Unit{};
      }));
    });
  });

  registry.bind("set_source_applications_enabled", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(const bool enabled, ctx.arg<bool>("enabled"));
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    StateRegistry* states = &ctx.states();
    return ctx.run_blocking([state, enabled, states]() {
      auto done = locked_write(*state, [&](db::Connection& conn) -> Result<Unit, StorageError> {
        TOVA_CHECK(conn.execute("UPDATE source_app_settings SET enabled=?1 WHERE singleton=1",
                                {db::SqlValue(std::int64_t{enabled})}));
        return Unit{};
      });
      if (done) wake_collection_worker(*states);
      return answer_null(std::move(done));
    });
  });

  registry.bind("preview_source_application", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto path, ctx.arg<std::string>("path"));
    return ctx.run_blocking([path = std::move(path)]() -> CommandResult {
      auto info = preview_application_at_path(path);
      if (!info) return err(CommandError(std::move(info).error()));
      return Reply(json::encode(*info));
    });
  });
}

void install_source_application_hooks() {
  set_source_application_attacher(&attach_observed_application);
  set_source_app_evidence_decoder([](const SourceAppEvidence& evidence) -> Result<ObservedApplication, StorageError> {
    auto observed = json::decode<ObservedApplication>(evidence.value);
    if (!observed) return err(StorageError::invalid_data("来源应用证据格式错误：" + observed.error()));
    return std::move(observed).value();
  });
  AssetHooks assets = asset_hooks();
  // The text save hands its evidence as the JSON form of an observed application.
  assets.link_source_app = [](const db::Connection& conn, std::string_view record_id,
                              const SourceAppEvidence& evidence) -> StorageResult<Unit> {
    return attach_source_application(conn, RecordKind::Paste, record_id, std::optional<SourceAppEvidence>(evidence));
  };
  set_asset_hooks(std::move(assets));
  diag::CaptureServiceHooks capture = diag::capture_service_hooks();
  capture.forget_capture_source = [](StateRegistry& states, const std::string& capture_id) {
    forget_capture_source(states, capture_id);
  };
  diag::set_capture_service_hooks(std::move(capture));
}

}  // namespace tova
