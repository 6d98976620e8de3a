#include "clipboard_collection/source_apps/registry.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/clock.h"
#include "core/events.h"
#include "records/history/record_services.h"
#include "records/tags_pins/tag_edit.h"

namespace tova {

namespace {

// Runs an INSERT ... RETURNING tag_pk that links tags to a record and notes each new link for LAN
// sync.
Result<Unit, StorageError> link_tags_returning(const db::Connection& conn, RecordKind kind, std::string_view record_id,
                                               const std::string& sql, const std::vector<db::SqlValue>& params) {
  std::vector<std::int64_t> linked;
  {
    TOVA_TRY(auto stmt, conn.prepare(sql));
    TOVA_CHECK(stmt.bind_all(params));
    while (true) {
      TOVA_TRY(bool more, stmt.step());
      if (!more) break;
      TOVA_TRY(auto pk, stmt.get_i64(0));
      linked.push_back(pk);
    }
  }
  for (const auto pk : linked) TOVA_CHECK(note_lan_tracked_record_tag(conn, kind, record_id, pk));
  return Unit{};
}

using BoolPair = std::pair<bool, bool>;

// The two switches of source applications: capture on, automatic tags on.
Result<BoolPair, StorageError> read_source_switches(const db::Connection& conn) {
  TOVA_TRY(auto switches, conn.query_optional<BoolPair>(
                              "SELECT s.enabled,t.enabled FROM source_app_settings s JOIN source_app_tag_settings t "
                              "ON t.singleton=s.singleton WHERE s.singleton=1",
                              {}, [](const db::Statement& s) -> Result<BoolPair, StorageError> {
                                TOVA_TRY(auto a, s.get_i64(0));
                                TOVA_TRY(auto b, s.get_i64(1));
                                return BoolPair{a != 0, b != 0};
                              }));
  if (!switches) return err(StorageError(SqliteError::no_rows()));
  return *switches;
}

constexpr std::string_view kEvidenceTexts[] = {"clipboard_owner",     "application_declared",
                                               "application_history", "screenshot_region",
                                               "screenshot_foreground", "foreground"};

db::SqlValue text(std::string_view s) { return db::SqlValue(std::string(s)); }

// The automatic tag of an application: created when no tag has its key, then linked.
Result<Unit, StorageError> apply_automatic_tag(const db::Connection& conn, RecordKind kind, std::string_view record_id,
                                               const std::string& app_name) {
  auto normalized = normalize_tag_name(app_name);
  if (!normalized) return Unit{};  // a name that cannot be a tag gives no tag
  TOVA_CHECK(conn.execute(
      "INSERT INTO tags(id,name,name_key) VALUES('tag_' || lower(hex(randomblob(16))),?1,?2) "
      "ON CONFLICT(name_key) DO NOTHING",
      {db::SqlValue(normalized->name), db::SqlValue(normalized->name_key)}));
  const RecordKindFacts& t = record_kind_facts(kind);
  const std::string sql = fmt::format(
      "INSERT OR IGNORE INTO {0}({1},tag_pk) SELECT r.{1},t.tag_pk FROM {2} r CROSS JOIN tags t "
      "WHERE r.id=?1 AND t.name_key=?2 RETURNING tag_pk",
      t.tag_table, t.key_column, t.table);
  return link_tags_returning(conn, kind, record_id, sql, {text(record_id), db::SqlValue(normalized->name_key)});
}

Result<Unit, StorageError> apply_application_tags(const db::Connection& conn, RecordKind kind,
                                                  std::string_view record_id, std::string_view app_id) {
  const RecordKindFacts& t = record_kind_facts(kind);
  const std::string sql = fmt::format(
      "INSERT OR IGNORE INTO {0}({1},tag_pk) SELECT r.{1},a.tag_pk FROM {2} r CROSS JOIN source_app_tags a "
      "WHERE r.id=?1 AND a.app_id=?2 RETURNING tag_pk",
      t.tag_table, t.key_column, t.table);
  return link_tags_returning(conn, kind, record_id, sql, {text(record_id), text(app_id)});
}

}  // namespace

std::string_view source_evidence_text(SourceEvidence evidence) {
  const auto i = static_cast<std::size_t>(evidence);
  return i < std::size(kEvidenceTexts) ? kEvidenceTexts[i] : kEvidenceTexts[5];
}

SourceEvidence parse_source_evidence(std::string_view text) {
  for (std::size_t i = 0; i < 5; ++i)
    if (kEvidenceTexts[i] == text) return static_cast<SourceEvidence>(i);
  return SourceEvidence::Foreground;
}

const json::Enum<SourceEvidence>& describe(json::Tag<SourceEvidence>) {
  static const auto& e = json::describe_enum<SourceEvidence>(json::numbered_variants<SourceEvidence>(kEvidenceTexts),
                                                             json::EnumForm::Identifier, SourceEvidence::Foreground);
  return e;
}

const json::Record<ObservedApplication>& describe(json::Tag<ObservedApplication>) {
  static const auto& r = json::describe_record<ObservedApplication>("ObservedApplication", [](auto& r) {
    r.field("application", &ObservedApplication::application).required();
    r.field("evidence", &ObservedApplication::evidence).required();
  });
  return r;
}

const json::Record<SourceApplication>& describe(json::Tag<SourceApplication>) {
  static const auto& r = json::describe_record<SourceApplication>("SourceApplication", [](auto& r) {
    r.field("id", &SourceApplication::id);
    r.field("name", &SourceApplication::name);
    r.field("path", &SourceApplication::path);
    r.field("platform", &SourceApplication::platform);
    r.field("lastSeenAt", &SourceApplication::last_seen_at);
    r.field("lastEvidence", &SourceApplication::last_evidence);
    r.field("excluded", &SourceApplication::excluded);
    r.field("allowInferred", &SourceApplication::allow_inferred);
    r.field("tagIds", &SourceApplication::tag_ids);
    r.field("rowVersion", &SourceApplication::row_version);
  });
  return r;
}

Result<Unit, StorageError> upsert_source_application(const db::Connection& conn, const ApplicationInfo& info,
                                                     bool stamp) {
  const db::SqlValue seen = stamp ? db::SqlValue(clock().now_ms()) : db::SqlValue(nullptr);
  TOVA_CHECK(conn.execute(
      "INSERT INTO source_apps(id,name,path,platform,last_seen_at) VALUES(?1,?2,?3,?4,?5) "
      "ON CONFLICT(id) DO UPDATE SET name=?2,path=?3,last_seen_at=COALESCE(?5,source_apps.last_seen_at)",
      {text(info.id), text(info.name), text(info.path), text(info.platform), seen}));
  return Unit{};
}

Result<SourceApplication, StorageError> load_source_application(const db::Connection& conn, std::string_view id) {
  TOVA_TRY(auto entry,
           conn.query_optional<SourceApplication>(
               "SELECT id,name,path,platform,last_seen_at,excluded,(allow_inferred AND inference_confirmed),"
               "row_version,last_evidence FROM source_apps WHERE id=?1",
               {text(id)}, [](const db::Statement& s) -> Result<SourceApplication, StorageError> {
                 SourceApplication a;
                 TOVA_TRY(a.id, s.get_text(0));
                 TOVA_TRY(a.name, s.get_text(1));
                 TOVA_TRY(a.path, s.get_text(2));
                 TOVA_TRY(a.platform, s.get_text(3));
                 TOVA_TRY(a.last_seen_at, s.get_opt_i64(4));
                 TOVA_TRY(auto excluded, s.get_i64(5));
                 TOVA_TRY(auto allow, s.get_i64(6));
                 TOVA_TRY(a.row_version, s.get_i64(7));
                 TOVA_TRY(auto evidence, s.get_opt_text(8));
                 a.excluded = excluded != 0;
                 a.allow_inferred = allow != 0;
                 if (evidence) a.last_evidence = parse_source_evidence(*evidence);
                 return a;
               }));
  if (!entry) return err(StorageError(SqliteError::no_rows()));
  TOVA_TRY(auto stmt, conn.prepare("SELECT t.id FROM source_app_tags a JOIN tags t ON t.tag_pk=a.tag_pk "
                                   "WHERE a.app_id=?1 ORDER BY t.name_key,t.id"));
  TOVA_CHECK(stmt.bind_all({text(id)}));
  while (true) {
    TOVA_TRY(bool more, stmt.step());
    if (!more) break;
    TOVA_TRY(auto tag, stmt.get_text(0));
    entry->tag_ids.push_back(std::move(tag));
  }
  return std::move(*entry);
}

Result<SourceApplicationListing, StorageError> load_source_application_listing(Storage& storage) {
  return run_read_transaction(storage, [](db::Connection& conn) -> Result<SourceApplicationListing, StorageError> {
    SourceApplicationListing listing;
    TOVA_TRY(auto switches, read_source_switches(conn));
    listing.enabled = switches.first;
    listing.auto_tag_enabled = switches.second;
    std::vector<std::string> ids;
    {
      TOVA_TRY(auto stmt, conn.prepare("SELECT id FROM source_apps ORDER BY name COLLATE NOCASE,id"));
      while (true) {
        TOVA_TRY(bool more, stmt.step());
        if (!more) break;
        TOVA_TRY(auto id, stmt.get_text(0));
        ids.push_back(std::move(id));
      }
    }
    TOVA_TRY(auto handy, conn.query_i64("SELECT enabled FROM source_app_integrations WHERE id='handy'"));
    listing.handy_enabled = handy != 0;
    for (const auto& id : ids) {
      TOVA_TRY(auto entry, load_source_application(conn, id));
      listing.applications.push_back(std::move(entry));
    }
    return listing;
  });
}

Result<Unit, StorageError> note_lan_tracked_record_tag(const db::Connection& conn, RecordKind kind,
                                                       std::string_view record_id, std::int64_t tag_pk) {
  TOVA_TRY(auto table, conn.query_i64("SELECT EXISTS(SELECT 1 FROM sqlite_temp_master WHERE type='table' AND "
                                      "name='tovaline_lan_session_records')"));
  if (table == 0) return Unit{};
  TOVA_TRY(auto tracked, conn.query_i64(
                             "SELECT EXISTS(SELECT 1 FROM temp.tovaline_lan_session_records WHERE kind=?1 AND id=?2)",
                             {text(record_kind_name(kind)), text(record_id)}));
  if (tracked == 0) return Unit{};
  return mark_tag_for_lan_sync(conn, kind, record_id, tag_pk);
}

Result<Unit, StorageError> attach_observed_application(const db::Connection& conn, RecordKind kind,
                                                       std::string_view record_id,
                                                       const ObservedApplication& observed) {
  TOVA_TRY(auto switches, read_source_switches(conn));
  if (!switches.first) return Unit{};
  const ApplicationInfo& app = observed.application;
  const std::string evidence(source_evidence_text(observed.evidence));
  TOVA_CHECK(upsert_source_application(conn, app, true));
  TOVA_CHECK(conn.execute("UPDATE source_apps SET last_evidence=?2 WHERE id=?1", {text(app.id), text(evidence)}));
  TOVA_TRY(auto inserted, conn.execute("INSERT OR IGNORE INTO source_app_records VALUES(?1,?2,?3,?4)",
                                       {text(record_kind_name(kind)), text(record_id), text(app.id), text(evidence)}));
  if (inserted == 0) return Unit{};  // the record's first link and its tags stay as they are
  TOVA_TRY(auto entry, load_source_application(conn, app.id));
  const bool screenshot =
      observed.evidence == SourceEvidence::ScreenshotRegion || observed.evidence == SourceEvidence::ScreenshotForeground;
  if (entry.excluded && !screenshot) return Unit{};
  if (observed.evidence == SourceEvidence::Foreground && !entry.allow_inferred) return Unit{};
  if (switches.second && entry.tag_ids.empty()) return apply_automatic_tag(conn, kind, record_id, entry.name);
  return apply_application_tags(conn, kind, record_id, app.id);
}

void emit_source_applications_changed() {
  try {
    events().emit(kSourceApplicationsChanged, json::Value(nullptr));
  } catch (...) {
    // Telling the windows never fails the change that was committed.
  }
}

}  // namespace tova
