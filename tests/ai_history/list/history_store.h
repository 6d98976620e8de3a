// A scratch record store with AI operations and changes written as plain rows, for the history
// list and cleanup tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::ai_history::list_testing {

// Tests fill this with designated initializers, which must follow the order of declaration. An
// unset end time is stored as NULL.
struct OperationRow {
  std::string id;
  std::int64_t created_at_ms = 1000;
  std::optional<std::int64_t> ended_at_ms;
  std::string state = "completed";
};

// The defaults describe a confirmed change without a resolution time, which is then stored as
// NULL. Only the two ids have to be given.
struct ChangeRow {
  std::string id;
  std::string operation_id;
  std::string status = "confirmed";
  std::optional<std::int64_t> resolved_at_ms;
  bool retained = false;
  std::optional<std::string> previous_token;
  std::string record_id = "rec";
};

class HistoryStore {
 public:
  // A constructor cannot use ASSERT, so a failed open is recorded as a test failure and storage_
  // stays null.
  HistoryStore() {
    auto opened = open_storage(dir_.path());
    if (!opened) {
      ADD_FAILURE() << opened.error().display();
      return;
    }
    storage_ = std::move(opened).value();
  }
  Storage& storage() { return *storage_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }

  // Holds the writer connection for this one statement only. A failed ASSERT leaves this function
  // but not the calling test, which runs on with the failure recorded.
  void exec(std::string_view sql, const std::vector<db::SqlValue>& params = {}) {
    auto guard = lock_writer_connection(*storage_);
    ASSERT_TRUE(guard) << guard.error().display();
    auto done = (**guard).execute(sql, params);
    ASSERT_TRUE(done) << done.error().display() << "\n" << sql;
  }
  // Returns -1 on failure, a value no row count can equal.
  std::int64_t count(std::string_view sql, const std::vector<db::SqlValue>& params = {}) {
    auto guard = lock_writer_connection(*storage_);
    if (!guard) return -1;
    auto n = (**guard).query_i64(sql, params);
    if (!n) ADD_FAILURE() << n.error().display() << "\n" << sql;
    return n ? *n : -1;
  }
  // The ids the query's first column gives, joined by ",".
  std::string ids(std::string_view sql, const std::vector<db::SqlValue>& params = {}) {
    // Errors are returned as text in place of the ids, so the caller's comparison fails and prints
    // the reason.
    auto guard = lock_writer_connection(*storage_);
    if (!guard) return "<no connection>";
    auto stmt = (**guard).prepare(sql);
    if (!stmt) return stmt.error().display();
    if (auto b = stmt->bind_all(params); !b) return b.error().display();
    std::string out;
    while (true) {
      auto row = stmt->step();
      if (!row) return row.error().display();
      // A successful step that holds false means there are no more rows.
      if (!*row) break;
      if (!out.empty()) out += ",";
      out += stmt->column_text(0);
    }
    return out;
  }

  void add_operation(const OperationRow& op) {
    exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,ended_at_ms,state) "
         "VALUES (?1,'task','Task','edit_text','fp',?2,?3,?4)",
         {op.id, op.created_at_ms,
          op.ended_at_ms ? db::SqlValue(*op.ended_at_ms) : db::SqlValue(nullptr), op.state});
  }
  // The sequence is one above the highest in the whole table, starting at 1, so changes are
  // numbered in the order they are added, across operations. The bundle id comes from the record:
  // "rec" gives "text:rec", and changes to one record share a bundle.
  void add_change(const ChangeRow& c) {
    exec("INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,before_json,"
         "after_json,previous_token,status,resolved_at_ms,undo_retained,sequence) VALUES "
         "(?1,?2,'ocr',?3,'text','text','text:' || ?3,'Text','\"a\"','\"b\"',?4,?5,?6,?7,"
         "(SELECT COALESCE(MAX(sequence),0)+1 FROM ai_changes))",
         {c.id, c.operation_id, c.record_id,
          c.previous_token ? db::SqlValue(*c.previous_token) : db::SqlValue(nullptr), c.status,
          c.resolved_at_ms ? db::SqlValue(*c.resolved_at_ms) : db::SqlValue(nullptr),
          std::int64_t{c.retained ? 1 : 0}});
  }

 private:
  // Declared before storage_ so that it is destroyed after it: the store closes before its
  // directory goes away.
  tova::testing::ScratchDir dir_;
  std::unique_ptr<Storage> storage_;
};

}  // namespace tova::ai_history::list_testing
