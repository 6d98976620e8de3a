// Schema versions: creating version 7, upgrading 4..6, refusing the rest, and verifying the
// canonical objects at every open.

#include "storage/schema.h"

#include <fmt/format.h>

#include <mutex>

#include "storage/list_keys.h"
#include "storage/store.h"

namespace tova {

namespace {

using db::Connection;
using db::SqlValue;

// The 29 canonical tables; with every index and trigger of a canonical build they form the
// verified object set.
constexpr std::string_view kVerifiedObjectsQuery =
    "SELECT type, name, sql FROM sqlite_schema WHERE sql IS NOT NULL AND ("
    "type IN ('index', 'trigger') OR name IN ("
    "'assets', 'asset_files', 'asset_gc_queue', 'ocr_records', 'ocr_versions', 'ocr_records_fts', "
    "'paste_items', 'paste_items_fts', 'path_references', 'path_references_fts', "
    "'annotation_documents', 'tags', 'ocr_record_tags', 'paste_item_tags', 'path_reference_tags', "
    "'favorite_pins', 'ocr_archive_pins', 'paste_archive_pins', 'path_reference_archive_pins', "
    "'history_pins', 'paste_favorite_pins', 'path_reference_favorite_pins', 'paste_pins', "
    "'path_reference_pins', 'pdf_projects', 'pdf_project_files', 'pdf_pages', "
    "'pdf_page_versions', 'pdf_pages_fts')) ORDER BY type, name";

Result<std::int64_t, StorageError> read_user_version(const Connection& conn) {
  return conn.query_i64("PRAGMA user_version");
}

// Decodes one UTF-8 code point at `i`; invalid bytes count as one non-space character.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    len = 2;
    return ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    len = 3;
    return ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
  }
  len = 1;
  return 0xFFFD;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT; rolls back after any failure of it or the commit.
template <typename F>
Result<Unit, StorageError> in_immediate_transaction(const Connection& conn, F&& body) {
  if (auto b = conn.execute_batch("BEGIN IMMEDIATE"); !b) return b;
  auto r = body();
  if (r) r = conn.execute_batch("COMMIT");
  if (!r) {
    detail::rollback_if_open(conn);
    return r;
  }
  return Unit{};
}

Result<Unit, StorageError> set_user_version_7(const Connection& conn) {
  return conn.pragma_update("user_version", kSchemaVersion);
}

// The WAL mode again, and the writer's synchronous setting before the switch.
Result<Unit, StorageError> back_to_wal(const Connection& conn, std::int64_t synchronous) {
  TOVA_TRY(const std::string mode, conn.query_text("PRAGMA journal_mode = WAL"));
  if (mode != "wal") return err(StorageError::invalid_data("SQLite 未能恢复 WAL 日志模式：" + mode));
  return conn.pragma_update("synchronous", synchronous);
}

// A store of records whose list keys are to be built writes their tables and indexes whole in one
// transaction (tens of megabytes at 100,000 records). In WAL mode every page would go to the log
// and again to the file at the checkpoint; with the rollback journal a page new to the file, or
// taken from the free list, is written once and not journalled. So that transaction runs with the
// rollback journal, and the store's WAL mode comes back after it. Synchronous EXTRA: the journal is
// synced before the file is written, and its removal is synced too, so that a power loss can never
// bring back a journal of a committed transaction to be rolled back over later writes. Returns the
// writer's synchronous setting when it switched; a store another connection holds open stays in
// WAL mode.
Result<std::optional<std::int64_t>, StorageError> rollback_journal_for_list_keys(const Connection& conn) {
  TOVA_TRY(const std::int64_t synchronous, conn.query_i64("PRAGMA synchronous"));
  auto switched = conn.query_text("PRAGMA journal_mode = DELETE");
  if (!switched || *switched != "delete") {
    TOVA_TRY(const std::string still, conn.query_text("PRAGMA journal_mode"));
    if (still != "wal") TOVA_CHECK(back_to_wal(conn, synchronous));
    return std::optional<std::int64_t>();
  }
  auto extra = conn.pragma_update("synchronous", "EXTRA");
  if (!extra) {
    TOVA_CHECK(back_to_wal(conn, synchronous));
    return err(extra.error());
  }
  return std::optional<std::int64_t>(synchronous);
}

}  // namespace

std::string normalize_sql_whitespace(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < sql.size()) {
    std::size_t len = 1;
    const std::uint32_t cp = decode_at(sql, i, len);
    if (is_white_space(cp)) {
      pending_space = true;
    } else {
      if (pending_space && !out.empty()) out.push_back(' ');
      pending_space = false;
      out.append(sql.substr(i, len));
    }
    i += len;
  }
  return out;
}

Result<std::vector<SchemaObject>, StorageError> read_schema_objects(const Connection& conn) {
  auto stmt = conn.prepare(kVerifiedObjectsQuery);
  if (!stmt) return err(std::move(stmt).error());
  std::vector<SchemaObject> objects;
  for (;;) {
    auto row = stmt->step();
    if (!row) return err(std::move(row).error());
    if (!*row) break;
    TOVA_TRY(auto type, stmt->get_text(0));
    TOVA_TRY(auto name, stmt->get_text(1));
    TOVA_TRY(auto sql, stmt->get_text(2));
    objects.push_back({std::move(type), std::move(name), std::move(sql)});
  }
  return objects;
}

Result<std::unordered_map<std::string, StoredSchemaRow>, StorageError> read_stored_schema(const Connection& conn) {
  TOVA_TRY(auto stmt, conn.prepare("SELECT name, type, sql FROM sqlite_schema ORDER BY rowid"));
  std::unordered_map<std::string, StoredSchemaRow> rows;
  for (;;) {
    TOVA_TRY(const bool more, stmt.step());
    if (!more) break;
    TOVA_TRY(std::string name, stmt.get_text(0));
    TOVA_TRY(std::string type, stmt.get_text(1));
    TOVA_TRY(auto sql, stmt.get_opt_text(2));
    rows.try_emplace(std::move(name), StoredSchemaRow{std::move(type), std::move(sql)});
  }
  return rows;
}

namespace {

// A canonical object with its statement's white space normalised.
struct ExpectedObject {
  SchemaObject object;
  std::string normalized;
};

// The verified object set of a canonical build. Building it runs every canonical statement on a
// database in memory; its outcome is the same at every open, so it is made once per process.
Result<const std::vector<ExpectedObject>*, StorageError> canonical_objects() {
  static std::mutex mutex;
  static std::unique_ptr<const std::vector<ExpectedObject>> kept;
  std::lock_guard lock(mutex);
  if (!kept) {
    TOVA_TRY(Connection canonical, Connection::open_in_memory());
    for (std::string_view batch : canonical_schema_batches()) TOVA_CHECK(canonical.execute_batch(batch));
    TOVA_TRY(auto objects, read_schema_objects(canonical));
    auto expected = std::make_unique<std::vector<ExpectedObject>>();
    expected->reserve(objects.size());
    for (SchemaObject& object : objects) {
      std::string normalized = normalize_sql_whitespace(object.sql);
      expected->push_back({std::move(object), std::move(normalized)});
    }
    kept = std::move(expected);
  }
  return kept.get();
}

}  // namespace

Result<Unit, StorageError> verify_schema(const Connection& conn) {
  TOVA_TRY(const std::int64_t version, read_user_version(conn));
  if (version != kSchemaVersion)
    return err(StorageError::integrity(fmt::format("期望 schema v{}，实际为 v{}", kSchemaVersion, version)));

  TOVA_TRY(const std::vector<ExpectedObject>* expected, canonical_objects());
  TOVA_TRY(const auto stored, read_stored_schema(conn));
  for (const auto& [object, normalized] : *expected) {
    const auto found = stored.find(object.name);
    if (found == stored.end())
      return err(StorageError::integrity(
          fmt::format("schema v{} 缺少关键对象 {}", kSchemaVersion, object.name)));
    const std::string mismatch = fmt::format("schema v{} 关键对象定义不匹配：{}", kSchemaVersion, object.name);
    const StoredSchemaRow& row = found->second;
    if (row.type != object.type) return err(StorageError::integrity(mismatch));
    if (!row.sql || (*row.sql != object.sql && normalize_sql_whitespace(*row.sql) != normalized))
      return err(StorageError::integrity(mismatch));
  }
  return Unit{};
}

Result<Unit, StorageError> check_database_integrity(const Connection& conn) {
  TOVA_TRY(const std::string first, conn.query_text("PRAGMA integrity_check"));
  if (first != "ok") return err(StorageError::integrity(first));

  TOVA_TRY(auto stmt, conn.prepare("PRAGMA foreign_key_check"));
  TOVA_TRY(const bool any, stmt.step());
  if (!any) return Unit{};
  TOVA_TRY(const std::string table, stmt.get_text(0));
  TOVA_TRY(const auto rowid, stmt.get_opt_i64(1));
  return err(StorageError::integrity(fmt::format(
      "外键错误：table={}, rowid={}", table, rowid ? fmt::format("Some({})", *rowid) : "None")));
}

Result<std::unique_ptr<Storage>, StorageError> check_reopened_storage(std::unique_ptr<Storage> storage) {
  {
    TOVA_TRY(auto writer, lock_writer_connection(*storage));
    TOVA_CHECK(verify_schema(*writer));
  }
  {
    TOVA_TRY(auto writer, lock_writer_connection(*storage));
    TOVA_CHECK(check_database_integrity(*writer));
  }
  return storage;
}

Result<Unit, StorageError> ensure_schema(GuardedConnection& writer, bool repair_interrupted_ai_work) {
  writer.mutex.lock();
  PoisonGuard<db::Connection> guard(writer.mutex, writer.conn);
  if (writer.mutex.poisoned()) return err(StorageError::lock_poisoned());
  const Connection& conn = *guard;

  TOVA_TRY(const std::int64_t version, read_user_version(conn));
  const auto& batches = canonical_schema_batches();
  if (version == 0) {
    TOVA_CHECK(in_immediate_transaction(conn, [&]() -> Result<Unit, StorageError> {
      for (std::string_view batch : batches) TOVA_CHECK(conn.execute_batch(batch));
      return set_user_version_7(conn);
    }));
  } else if (version >= 4 && version <= 6) {
    TOVA_CHECK(in_immediate_transaction(conn, [&]() -> Result<Unit, StorageError> {
      // A database at version N holds batches 1..N and receives the batches after them.
      for (std::size_t i = static_cast<std::size_t>(version); i < batches.size(); ++i)
        TOVA_CHECK(conn.execute_batch(batches[i]));
      TOVA_CHECK(set_user_version_7(conn));
      return verify_schema(conn);
    }));
  } else if (version != kSchemaVersion) {
    return err(StorageError(StorageError::UnsupportedSchema{version, kSchemaVersion}));
  }

  TOVA_CHECK(verify_schema(conn));
  const auto migrate = [&](ListKeysBuild build, bool& current) {
    return in_immediate_transaction(conn, [&]() -> Result<Unit, StorageError> {
      TOVA_TRY(const bool done, run_migrations(conn, repair_interrupted_ai_work, build));
      current = done;
      return Unit{};
    });
  };
  bool current = true;
  // A store created now has no records to build keys of; a store in WAL mode builds them in a
  // transaction with the rollback journal: the migrations run first only reporting whether the
  // keys are current (the common case, then done), else again with the build.
  TOVA_TRY(const std::string mode, conn.query_text("PRAGMA journal_mode"));
  if (version == 0 || mode != "wal") return migrate(ListKeysBuild::Now, current);
  TOVA_CHECK(migrate(ListKeysBuild::Report, current));
  if (current) return Unit{};
  TOVA_TRY(const std::optional<std::int64_t> wal_synchronous, rollback_journal_for_list_keys(conn));
  auto migrated = migrate(ListKeysBuild::Now, current);
  if (wal_synchronous) {
    auto back = back_to_wal(conn, *wal_synchronous);
    if (migrated && !back) return back;
  }
  return migrated;
}

}  // namespace tova
