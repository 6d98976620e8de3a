#include "lan_sync/data/tracking/tracking.h"

#include <array>
#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/data/selection/outgoing_changes.h"
#include "lan_sync/files/session_tables.h"
#include "lan_sync/hub/change_tracking.h"
#include "lan_sync/hub/exchange_transaction.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/session/storage_session_parts.h"
#include "storage/store.h"

namespace tova::lan_sync {

namespace {

// One record kind as the triggers see it.
struct TrackedKind {
  std::string_view kind;
  std::string_view records;  // the watched record table
  std::string_view key;      // its integer key column
  std::string_view tags;     // its tag link table
  std::string_view change;   // the session's change table of the kind
  std::array<std::string_view, 3> pins;  // history, favorites, archive
  std::string_view trigger_prefix;       // of the three record-table triggers
};

constexpr std::array<TrackedKind, 3> kKinds = {{
    {"ocr", "ocr_records", "record_pk", "ocr_record_tags", "tovaline_lan_records",
     {"history_pins", "favorite_pins", "ocr_archive_pins"}, "tovaline_lan_"},
    {"paste", "paste_items", "item_pk", "paste_item_tags", "tovaline_lan_pastes",
     {"paste_pins", "paste_favorite_pins", "paste_archive_pins"}, "tovaline_lan_paste_"},
    {"path_ref", "path_references", "path_ref_pk", "path_reference_tags", "tovaline_lan_paths",
     {"path_reference_pins", "path_reference_favorite_pins", "path_reference_archive_pins"}, "tovaline_lan_path_"},
}};

constexpr std::string_view kSessionTables =
    "CREATE TEMP TABLE tovaline_lan_session_records (kind TEXT NOT NULL, id TEXT NOT NULL, PRIMARY KEY(kind,id)) "
    "WITHOUT ROWID;\n"
    "CREATE TEMP TABLE tovaline_lan_mark_intents (kind TEXT NOT NULL, id TEXT NOT NULL, marker TEXT NOT NULL, "
    "PRIMARY KEY(kind,id,marker)) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE tovaline_lan_paths (id TEXT PRIMARY KEY, created INTEGER NOT NULL) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE tovaline_lan_pastes (id TEXT PRIMARY KEY, created INTEGER NOT NULL) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE tovaline_lan_records (id TEXT PRIMARY KEY, created INTEGER NOT NULL) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE tovaline_lan_annotations (source_pk INTEGER PRIMARY KEY) WITHOUT ROWID;\n";

constexpr std::string_view kGroupKeyTable =
    "CREATE TEMP TABLE IF NOT EXISTS tovaline_lan_group_keys\n"
    "  (kind TEXT NOT NULL, local_id TEXT NOT NULL, wire_key TEXT NOT NULL,\n"
    "  PRIMARY KEY(kind, local_id), UNIQUE(kind, wire_key)) WITHOUT ROWID;";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out.append(part);
  return out;
}

std::string record_triggers(const TrackedKind& k) {
  std::string sql;
  sql += cat({"CREATE TEMP TRIGGER ", k.trigger_prefix, "insert AFTER INSERT ON main.", k.records, " BEGIN\n",
              "  INSERT OR IGNORE INTO tovaline_lan_session_records (kind,id) VALUES ('", k.kind, "', NEW.id);\n",
              "  INSERT INTO ", k.change, " VALUES (NEW.id, 1)\n", "  ON CONFLICT(id) DO UPDATE SET created = 1;\nEND;\n"});
  // An update that newly turns the record into a manual collection counts as its creation.
  sql += cat({"CREATE TEMP TRIGGER ", k.trigger_prefix, "update AFTER UPDATE ON main.", k.records, " BEGIN\n",
              "  INSERT INTO ", k.change, " VALUES (NEW.id,\n",
              "  CASE WHEN json_type(NEW.unknown_json, '$.clipboard_collection_manual') = 'true'\n",
              "  AND NOT COALESCE(json_type(OLD.unknown_json, '$.clipboard_collection_manual') = 'true', 0)\n",
              "  THEN 1 ELSE 0 END)\n", "  ON CONFLICT(id) DO UPDATE SET created = MAX(created, excluded.created);\nEND;\n"});
  sql += cat({"CREATE TEMP TRIGGER ", k.trigger_prefix, "delete AFTER DELETE ON main.", k.records, " BEGIN\n",
              "  INSERT INTO ", k.change, " VALUES (OLD.id, 0) ON CONFLICT(id) DO NOTHING;\nEND;\n"});
  return sql;
}

std::string build_create_batch() {
  std::string sql(kSessionTables);
  // Path references, paste items, then image records and their annotations, as the drop batch.
  sql += record_triggers(kKinds[2]);
  sql += record_triggers(kKinds[1]);
  sql += record_triggers(kKinds[0]);
  for (auto [op, row] : {std::pair{"insert", "NEW"}, std::pair{"update", "NEW"}, std::pair{"delete", "OLD"}}) {
    std::string upper(op);
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    sql += cat({"CREATE TEMP TRIGGER tovaline_lan_annotation_", op, " AFTER ", upper, " ON main.annotation_documents BEGIN\n",
                "  INSERT INTO tovaline_lan_annotations VALUES (", row,
                ".source_asset_file_pk) ON CONFLICT(source_pk) DO NOTHING;\nEND;\n"});
  }
  return sql;
}

std::vector<std::string> org_triggers(const TrackedKind& k) {
  std::vector<std::string> out;
  for (auto [op, row] : {std::pair{"insert", "NEW"}, std::pair{"update", "NEW"}, std::pair{"delete", "OLD"}}) {
    out.push_back(cat({"CREATE TEMP TRIGGER tovaline_lan_org_", k.kind, "_notes_", op, " AFTER ", op,
                       " ON main.record_notes WHEN ", row, ".kind='", k.kind, "' BEGIN\n  INSERT INTO ", k.change,
                       "(id,created) VALUES(", row, ".record_id,0) ON CONFLICT(id) DO NOTHING; END;"}));
  }
  const std::array<std::pair<std::string_view, std::string_view>, 4> scopes = {
      {{"history", k.pins[0]}, {"favorites", k.pins[1]}, {"archive", k.pins[2]}, {"tags", k.tags}}};
  for (auto [scope, table] : scopes) {
    for (auto [op, row] : {std::pair{"insert", "NEW"}, std::pair{"delete", "OLD"}}) {
      out.push_back(cat({"CREATE TEMP TRIGGER tovaline_lan_org_", k.kind, "_", scope, "_", op, " AFTER ", op, " ON main.",
                         table, " BEGIN\n  INSERT INTO ", k.change, " SELECT id, 0 FROM ", k.records, " WHERE ", k.key,
                         "=", row, ".", k.key, "\n  ON CONFLICT(id) DO NOTHING; END;"}));
    }
  }
  out.push_back(cat({"CREATE TEMP TRIGGER tovaline_lan_org_", k.kind, "_rename AFTER UPDATE OF name ON main.tags BEGIN\n",
                     "  INSERT INTO ", k.change, " SELECT r.id, 0 FROM ", k.records, " r JOIN ", k.tags, " t ON t.", k.key,
                     "=r.", k.key, "\n  WHERE t.tag_pk=NEW.tag_pk ON CONFLICT(id) DO NOTHING; END;"}));
  return out;
}

// Drop, create and the organisation tracking, inside the caller's transaction.
Result<Unit, StorageError> rebuild_tracking(const db::Connection& conn, bool empty_group_keys) {
  TOVA_CHECK(drop_org_change_triggers(conn));
  TOVA_CHECK(conn.execute_batch(sync_tracking_drop_batch()));
  TOVA_CHECK(conn.execute_batch(sync_tracking_create_batch()));
  return install_org_change_tracking(conn, empty_group_keys);
}

// The row tables of the tracking, in the order the creation batch makes them.
constexpr std::array<std::string_view, 6> kRowTables = {
    "tovaline_lan_session_records", "tovaline_lan_mark_intents", "tovaline_lan_paths",
    "tovaline_lan_pastes",          "tovaline_lan_records",      "tovaline_lan_annotations"};

std::string held_table(std::string_view table) { return cat({"tovaline_lan_held_", table.substr(13)}); }

// The rows an ended session's tracking still holds (local writes not collected yet, the records
// made during the sessions) are copied aside before the rebuild; returns the tables copied.
Result<std::vector<std::string_view>, StorageError> hold_tracking_rows(const db::Connection& conn) {
  std::vector<std::string_view> held;
  for (std::string_view table : kRowTables) {
    TOVA_TRY(const std::int64_t present,
             conn.query_i64("SELECT EXISTS(SELECT 1 FROM sqlite_temp_master WHERE type='table' AND name=?1)",
                            {db::SqlValue(std::string(table))}));
    if (present == 0) continue;
    const std::string aside = held_table(table);
    TOVA_CHECK(conn.execute_batch(cat({"DROP TABLE IF EXISTS temp.", aside, ";\nCREATE TEMP TABLE ", aside,
                                       " AS SELECT * FROM temp.", table, ";"})));
    held.push_back(table);
  }
  return held;
}

Result<Unit, StorageError> restore_tracking_rows(const db::Connection& conn, const std::vector<std::string_view>& held) {
  for (std::string_view table : held) {
    const std::string aside = held_table(table);
    TOVA_CHECK(conn.execute_batch(
        cat({"INSERT INTO temp.", table, " SELECT * FROM temp.", aside, ";\nDROP TABLE temp.", aside, ";"})));
  }
  return Unit{};
}

}  // namespace

std::string_view sync_tracking_create_batch() {
  // Never destroyed: a thread may still use it while the process exits.
  static const std::string& batch = *new std::string(build_create_batch());
  return batch;
}

Result<Unit, StorageError> install_org_change_tracking(const db::Connection& conn, bool empty_group_keys) {
  TOVA_CHECK(conn.execute_batch(kGroupKeyTable));
  if (empty_group_keys) TOVA_CHECK(conn.execute_batch("DELETE FROM temp.tovaline_lan_group_keys"));
  for (const TrackedKind& kind : kKinds) {
    for (const std::string& statement : org_triggers(kind)) TOVA_CHECK(conn.execute_batch(statement));
  }
  return Unit{};
}

Result<std::shared_ptr<SyncStorageSession>> install_session_change_tracking(const StorageState& storage,
                                                                             const std::string& peer_id) {
  auto guard = read_storage_state(storage);
  if (!guard) return err(std::move(guard).error());
  Storage* store = guard->operator->();
  if (!store || !store->database_path()) return err(std::string(kSyncStorageUnavailable));
  std::filesystem::path database_path = *store->database_path();
  if (peer_id.empty() || peer_id.size() > 128 || peer_id.find(':') != std::string::npos) {
    return err(std::string("同步设备标识无效"));
  }
  auto installed = run_write_transaction(*store, [](db::Connection& conn) { return rebuild_tracking(conn, true); });
  if (!installed) return err(installed.error().display());
  auto session = std::make_shared<SyncStorageSession>();
  session->local_peer_id = peer_id;
  session->database_path = std::move(database_path);
  session->tables = make_session_tables();
  return session;
}

Status<> reinstall_session_change_tracking(SyncStorageSession& session, Storage& storage) {
  auto installed = run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_TRY(const auto held, hold_tracking_rows(conn));
    TOVA_CHECK(rebuild_tracking(conn, false));
    TOVA_CHECK(restore_tracking_rows(conn, held));
    for (const SavedGroupKey& key : session.saved_group_keys) {
      TOVA_TRY(const auto inserted,
               conn.execute("INSERT INTO temp.tovaline_lan_group_keys VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
                            {db::SqlValue(key.kind), db::SqlValue(key.local_id), db::SqlValue(key.wire_key)}));
      (void)inserted;
    }
    return Unit{};
  });
  if (!installed) return err(installed.error().display());
  session.tables = make_session_tables();
  session.selection = SelectionState{};
  session.closed = false;
  return ok_status();
}

Result<Unit, StorageError> clear_mark_intents_for_rule(SelectionState& state, const db::Connection& conn,
                                                       const SelectionRule& rule) {
  if (state.rule == rule) return Unit{};
  TOVA_TRY(const auto present,
           conn.query_i64("SELECT EXISTS(SELECT 1 FROM sqlite_temp_master WHERE type='table' AND "
                          "name='tovaline_lan_mark_intents')"));
  if (present != 0) TOVA_CHECK(conn.execute_batch("DELETE FROM temp.tovaline_lan_mark_intents"));
  state.table.clear();
  state.report.reset();
  state.rule = rule;
  return Unit{};
}

namespace {

class ApplicationStorageSessionParts final : public StorageSessionParts {
 public:
  Result<std::shared_ptr<SyncStorageSession>> install_tracking(const StorageState& storage,
                                                                const std::string& peer_id) const override {
    return install_session_change_tracking(storage, peer_id);
  }
  Status<> reinstall_tracking(SyncStorageSession& session, Storage& storage) const override {
    return reinstall_session_change_tracking(session, storage);
  }
  Result<OutgoingCollection, StorageError> collect_outgoing(SelectionState& working, const SyncScope& rule,
                                                            std::set<std::string> pending_images,
                                                            const SyncStorageSession& session, const Storage& storage,
                                                            const db::Connection& conn) const override {
    return collect_selected_outgoing_changes(working, rule, std::move(pending_images), session, storage, conn);
  }
  Result<Unit, StorageError> clear_mark_intents(SelectionState& state, const db::Connection& conn,
                                                const SelectionRule& rule) const override {
    return clear_mark_intents_for_rule(state, conn, rule);
  }
  std::shared_ptr<SessionTables> new_tables() const override { return make_session_tables(); }
  std::shared_ptr<SessionFileTable> file_table(const std::shared_ptr<SessionTables>& tables) const override {
    return session_file_table(tables);
  }
};

}  // namespace

std::shared_ptr<const StorageSessionParts> application_storage_session_parts() {
  static const auto parts = std::make_shared<const ApplicationStorageSessionParts>();
  return parts;
}

}  // namespace tova::lan_sync
