// A record store in a scratch folder set up as a LAN session leaves it for the appliers of
// received records: the session's group-key table on the writer connection, plain-SQL seeding and
// reading, and wire changes built in a few lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/data/receive/outcome.h"
#include "lan_sync/model/change.h"
#include "lan_sync/session/storage_session.h"
#include "storage/retention.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::lan_sync::received_store {

class ReceivedStore {
 public:
  ReceivedStore() {
    auto opened = open_storage(dir_.path() / "data");
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    storage_ = std::move(opened).value();
    execute(
        "CREATE TEMP TABLE IF NOT EXISTS tovaline_lan_group_keys (kind TEXT NOT NULL, local_id TEXT NOT NULL, "
        "wire_key TEXT NOT NULL, PRIMARY KEY(kind, local_id), UNIQUE(kind, wire_key)) WITHOUT ROWID;");
  }

  Storage& storage() { return *storage_; }
  const std::filesystem::path& scratch() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return std::filesystem::canonical(dir_.path() / "data"); }

  // On the writer connection, where the appliers work and the session's temp tables live.
  void execute(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto conn = lock_writer_connection(*storage_);
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute(sql, params);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }
  std::int64_t integer(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto conn = lock_writer_connection(*storage_);
    EXPECT_TRUE(conn);
    auto value = (*conn)->query_i64(sql, params);
    EXPECT_TRUE(value) << sql << ": " << (value ? "" : value.error().display());
    return value ? *value : -1;
  }
  // The first column of the first row in SQLite's text form (numbers too); none for no row or NULL.
  std::optional<std::string> text(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto conn = lock_writer_connection(*storage_);
    EXPECT_TRUE(conn);
    auto value = (*conn)->query_optional<std::optional<std::string>>(
        sql, params, [](const db::Statement& s) -> Result<std::optional<std::string>, StorageError> {
          if (s.column_is_null(0)) return std::optional<std::string>{};
          return std::optional<std::string>(s.column_text(0));
        });
    EXPECT_TRUE(value) << sql << ": " << (value ? "" : value.error().display());
    return value && *value ? **value : std::nullopt;
  }
  // Runs `work` in a write transaction on the writer connection, as the appliers' callers do.
  template <typename F>
  auto in_transaction(F&& work) {
    return run_write_transaction(*storage_, std::forward<F>(work));
  }

  // A path reference row with no backup; its key.
  std::int64_t insert_path_reference(const std::string& id, const std::string& unknown_json = "{}") {
    execute(
        "INSERT INTO path_references (id, original_path, filename, byte_size, created_at_ms, unknown_json) "
        "VALUES (?1, '/somewhere/' || ?1, ?1, 1, 1000, ?2)",
        {id, unknown_json});
    return integer("SELECT path_ref_pk FROM path_references WHERE id = ?1", {id});
  }

  // Every file below the data folder's `relative` folder (none when it does not exist).
  std::vector<std::filesystem::path> files_under(const std::string& relative) const {
    std::vector<std::filesystem::path> out;
    const auto root = dir_.path() / "data" / relative;
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }

 private:
  tova::testing::ScratchDir dir_;
  std::unique_ptr<Storage> storage_;
};

// Retention that archives nothing.
inline RetentionSettings no_retention() { return RetentionSettings{}; }

using ApplyAnswer = Result<std::optional<ApplyOutcome>>;

// The outcome an apply had to give (an empty one, after a failed expectation, when it gave none).
inline ApplyOutcome expect_outcome(const ApplyAnswer& answer) {
  EXPECT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer && *answer) << "no outcome";
  return answer && *answer ? **answer : ApplyOutcome{};
}
// An apply that succeeded with nothing to report.
inline void expect_nothing(const ApplyAnswer& answer) {
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(*answer);
}

// The session table's state for `key` as the appliers store it; null when absent or ignored.
template <typename State>
const State* session_entry(const SessionKindTables& tables, const std::string& key) {
  const auto it = tables.record_map.find(key);
  if (it == tables.record_map.end() || !it->second) return nullptr;
  return static_cast<const State*>(it->second.get());
}
// The key is known and ignored for the rest of the session.
inline bool session_ignored(const SessionKindTables& tables, const std::string& key) {
  const auto it = tables.record_map.find(key);
  return it != tables.record_map.end() && !it->second;
}

}  // namespace tova::lan_sync::received_store
