// The tool executor in process: the request-id and task rules, the operation row and receipt of a
// library write, its four stored states, the ledger, the write context a tool runs under and the
// events of each outcome, with a fake dispatcher standing for the library tools.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "automation/audit/audit.h"
#include "automation/config/files.h"
#include "automation/config/load.h"
#include "automation/config/model.h"
#include "automation/library/frame.h"
#include "automation/state/lock.h"
#include "automation/tools/call_depth.h"
#include "automation/tools/device_twin.h"
#include "automation/tools/executor.h"
#include "automation/tools/install.h"
#include "automation/tools/ledger.h"
#include "automation/tools/permission.h"
#include "commands/local_change.h"
#include "commands/managed_state.h"
#include "core/events.h"
#include "core/json.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"
#include "storage/config_dir.h"
#include "storage/retention.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::automation {
namespace {

using tova::testing::ScratchDir;
using tova::testing::SeedStore;

// Compared as a whole, so a change of a single word in the refusal fails these tests. An unknown
// tool name gets this same text.
constexpr std::string_view kExecutorDenied =
    "AI permission denied. Enable the corresponding checkbox in Tovaline > AI access; AI cannot change permissions.";

// Bad test input is reported as a failure with its text, and a default value is returned so that
// the calling test can carry on.
json::Value executor_json(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : json::Value();
}

// Starting point from which tests clear single switches, so that a refusal can be traced to the
// switch they cleared.
Config executor_all_granted() {
  Config config;
  config.ai_enabled = true;
  config.token = std::string(64, 'e');
  config.port = 23457;
  Permissions& p = config.permissions;
  p.images = p.paste = p.references = p.transfer = p.groups = p.tags = p.favorites = true;
  p.read_text = {true, true};
  p.read_notes = true;
  p.image_paths = {true, true};
  p.actions = {true, true, true, true, true, true, true};
  return config;
}

// What the fake dispatcher saw of one call.
struct ExecutorSeenCall {
  std::string tool;
  std::string arguments;  // compact
  std::string source;
  // Has a value while the tool runs for a registered write; the id is then the request's own.
  std::optional<std::string> operation_id;
  bool scoped = false;
  // True when the automation mutex could not be taken from inside the tool, meaning it was held
  // during the run.
  bool automation_locked = false;
};

// One use of the filter step. The strict flag tells a replayed answer (true) from a fresh one
// (false).
struct ExecutorSeenFilter {
  std::string tool;
  std::string result;
  bool strict = false;
};

// Puts the executor between a seeded store, a scratch configuration folder and a fake tool. A test
// sets answer_, before_answer_ or filter_error_, makes a call, then compares the recorded calls,
// the database rows, the ledger and the events. The store and the ledger last for the whole test,
// so a second call with the same request id is a replay.
class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_config_dir_override(config_.path());
    save(executor_all_granted());
    states_.manage(automation_);
    states_.manage(std::make_shared<StorageState>(store_.state()));
    states_.manage(lan_);
    listener_ = tova::events().add_listener([this](std::string_view name, const json::Value& payload,
                                                   std::string_view target) {
      std::lock_guard lock(events_mutex_);
      // Flattens an event to target:name, plus the workspace if there is one. The workspace stays
      // JSON, so its quotes are part of the text: main:workspace-content-added:"paste".
      std::string seen = std::string(target) + ":" + std::string(name);
      if (const json::Value* workspace = payload.get("workspace")) seen += ":" + json::to_compact(*workspace);
      events_.push_back(std::move(seen));
    });
    steps_.run = [this](Storage& storage, const Config&, std::string_view tool,
                        const json::Value& arguments) -> Result<json::Value> {
      // Read inside the tool, because the context is restored once the tool has returned.
      const AiWriteContext context = current_ai_write_context();
      const bool locked = !automation_->mutex.try_lock();
      // A lock won by the probe has to be given back, or the next user of the state would block.
      if (!locked) automation_->mutex.unlock();
      calls_.push_back({std::string(tool), json::to_compact(arguments), context.source, context.operation_id,
                        context.scope.has_value(), locked});
      // Runs after the call is recorded and before the answer, which lets a test change the store
      // in the middle of a write.
      if (before_answer_) before_answer_(storage);
      return answer_;
    };
    steps_.filter = [this](Storage&, const Config&, std::string_view tool, const json::Value&,
                           const json::Value& result, bool strict) -> Result<json::Value> {
      // Recorded before the scripted refusal, so refused results count too.
      filters_.push_back({std::string(tool), json::to_compact(result), strict});
      if (filter_error_) return err(*filter_error_);
      return result;
    };
  }
  // The listener captures this fixture and would be called on a destroyed object if it stayed
  // registered. The folder override and the retention reader also outlive the fixture unless they
  // are reset here.
  void TearDown() override {
    tova::events().remove_listener(listener_);
    set_config_dir_override(std::nullopt);
    set_retention_settings_reader(nullptr);
  }

  void save(const Config& config) { ASSERT_TRUE(write_automation_config(config, config_.path()).ok()); }

  Result<json::Value> call(std::string_view tool, std::string_view arguments) {
    {
      // Clearing here limits seen_events to the latest call. The lock must end before the call
      // itself, since the listener takes the same mutex for the events that call sends.
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    return tools::call_automation_tool_with(AppHandle{&states_, nullptr}, tool, executor_json(arguments), steps_);
  }
  std::string call_text(std::string_view tool, std::string_view arguments) {
    auto r = call(tool, arguments);
    return r ? json::to_compact(*r) : "error: " + r.error();
  }
  std::vector<std::string> seen_events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  // id|state|task_id|task_name|tool|response_json|error|ended (1 when set) of the request's row.
  std::string row(std::string_view id) {
    // COALESCE matters because in SQLite joining a NULL with || makes the whole text NULL. A row
    // still running without an answer ends in "-|-|0".
    return query_text(
        "SELECT id||'|'||state||'|'||task_id||'|'||task_name||'|'||tool||'|'||COALESCE(response_json,'-')||'|'||"
        "COALESCE(error,'-')||'|'||(ended_at_ms IS NOT NULL) FROM ai_operations WHERE id=?1",
        id);
  }
  // Reads the first column of one row, or "none" without a row. One value is bound, so the SQL
  // must contain ?1 even when it has nothing to select by.
  std::string query_text(std::string_view sql, std::string_view id) {
    auto guard = lock_writer_connection(store_.storage());
    EXPECT_TRUE(guard.ok());
    auto found = (*guard)->query_optional<std::string>(sql, {std::string(id)}, [](const db::Statement& s) {
      return s.get_text(0);
    });
    EXPECT_TRUE(found.ok());
    return found.ok() && *found ? **found : "none";
  }
  std::int64_t count(std::string_view table) {
    return store_.query_i64("SELECT count(*) FROM " + std::string(table));
  }
  std::size_t ledger_size() {
    auto locked = lock_automation_state(*automation_);
    EXPECT_TRUE(locked.ok());
    return request_tables_of(locked->fields()).ledger.size();
  }

  ScratchDir config_;
  SeedStore store_;
  StateRegistry states_;
  std::shared_ptr<AutomationState> automation_ = std::make_shared<AutomationState>();
  std::shared_ptr<LocalChangeFlag> lan_ = std::make_shared<LocalChangeFlag>();
  LibraryToolSteps steps_;
  // The id in this answer is fixed at "r1" whatever id the request has. A replay of "p1" that
  // shows "r1" thus proves that the tool's stored answer came back and was not rebuilt from the
  // request.
  Result<json::Value> answer_ = json::Value(json::Object{{"requestId", "r1"}, {"status", "added"}});
  std::function<void(Storage&)> before_answer_;  // runs inside the fake tool
  std::optional<std::string> filter_error_;
  std::vector<ExecutorSeenCall> calls_;
  std::vector<ExecutorSeenFilter> filters_;
  int listener_ = 0;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

// Pins the order of the checks as well as the limits. 48 letters pass, 49 to 64 get the length
// message, and 65 count as invalid data. Null and a number read as a missing id, while an empty
// string is invalid data.
TEST(ExecutorRequestId, Rules) {
  const std::string letters48(48, 'a');
  struct Case {
    std::string arguments;
    std::string expected;  // the id, or "error: " + text
  };
  const std::vector<Case> cases = {
      {R"({})", "error: requestId is required"},
      {R"({"requestId":7})", "error: requestId is required"},
      {R"({"requestId":null})", "error: requestId is required"},
      {R"({"requestId":""})", "error: SYNC_INVALID_DATA"},
      {R"({"requestId":"a_b"})", "error: SYNC_INVALID_DATA"},
      {R"({"requestId":"a b"})", "error: SYNC_INVALID_DATA"},
      {R"({"requestId":"é"})", "error: SYNC_INVALID_DATA"},
      {R"({"requestId":"Ab-9"})", "Ab-9"},
      {"{\"requestId\":\"" + letters48 + "\"}", letters48},
      {"{\"requestId\":\"" + letters48 + "b\"}", "error: requestId must be at most 48 characters"},
      {"{\"requestId\":\"" + std::string(64, 'c') + "\"}", "error: requestId must be at most 48 characters"},
      {"{\"requestId\":\"" + std::string(65, 'c') + "\"}", "error: SYNC_INVALID_DATA"},
      // A bad byte beyond the hard limit still reads as invalid data, not as too long.
      {"{\"requestId\":\"" + std::string(50, 'c') + "_\"}", "error: SYNC_INVALID_DATA"},
  };
  for (const Case& c : cases) {
    auto id = read_request_id(executor_json(c.arguments));
    EXPECT_EQ(id ? *id : "error: " + id.error(), c.expected) << c.arguments;
  }
}

// A value of the wrong type counts as absent and falls back to the request id or the tool name. An
// empty taskName is kept but an empty taskId is refused. The limits are inclusive: 128 and 256
// characters pass, 129 and 257 do not.
TEST(ExecutorTaskIdentity, DefaultsAndBounds) {
  struct Case {
    std::string arguments;
    std::string expected;  // task_id|task_name, or "error"
  };
  const std::vector<Case> cases = {
      {R"({})", "req|add_paste_text"},
      {R"({"taskId":5,"taskName":false})", "req|add_paste_text"},
      {R"({"taskId":"t","taskName":""})", "t|"},
      {"{\"taskId\":\"" + std::string(128, 't') + "\",\"taskName\":\"" + std::string(256, 'n') + "\"}",
       std::string(128, 't') + "|" + std::string(256, 'n')},
      {R"({"taskId":""})", "error"},
      {"{\"taskId\":\"" + std::string(129, 't') + "\"}", "error"},
      {"{\"taskName\":\"" + std::string(257, 'n') + "\"}", "error"},
  };
  for (const Case& c : cases) {
    auto task = read_task_identity(executor_json(c.arguments), "req", "add_paste_text");
    if (c.expected == "error") {
      ASSERT_FALSE(task.ok()) << c.arguments;
      EXPECT_EQ(task.error(), "Invalid taskId or taskName");
    } else {
      ASSERT_TRUE(task.ok()) << c.arguments;
      EXPECT_EQ(task->task_id + "|" + task->task_name, c.expected);
    }
  }
}

// The match is exact, so "LIST_TAGS" and the empty name count as writing tools. The distinction
// decides whether a call is registered at all: a tool in this set leaves no operation row and
// sends no event.
TEST(ExecutorChecks, ReadOnlyToolsAreExactlySix) {
  for (std::string_view tool :
       {"list_tags", "list_groups", "list_records", "read_record_text", "read_record_note", "get_record_image_path"})
    EXPECT_TRUE(is_read_only_workspace_tool(tool)) << tool;
  for (std::string_view tool : {"add_paste_text", "create_tag", "set_record_pins", "list_devices", "LIST_TAGS", ""})
    EXPECT_FALSE(is_read_only_workspace_tool(tool)) << tool;
}

// With paste switched off, a missing kind, or arguments that are not an object, still pass: this
// check looks at a kind only where one is given. A known kind without its grant is denied, and an
// unknown or non-text kind is an argument error.
TEST(ExecutorChecks, KindGrant) {
  Config config = executor_all_granted();
  config.permissions.paste = false;
  const auto check = [&](std::string_view arguments) {
    auto r = check_kind_grant(config, executor_json(arguments));
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(check(R"({"kind":"ocr"})"), "ok");
  EXPECT_EQ(check(R"({"kind":"paste"})"), "AI permission denied for this record's workspace");
  EXPECT_EQ(check(R"({"other":"paste"})"), "ok");
  EXPECT_EQ(check(R"(["kind"])"), "ok");
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(check(R"({"kind":"image"})").rfind("Invalid arguments: ", 0), 0u);
  EXPECT_EQ(check(R"({"kind":3})").rfind("Invalid arguments: ", 0), 0u);
}

// An assistant call stands in for the general access switch but not for the single grants: inside
// the guard list_tags works with AI access off, yet create_tag is denied once tags is cleared.
TEST(ExecutorChecks, ToolPermissionNeedsAccessOrTheAssistant) {
  Config config = executor_all_granted();
  EXPECT_TRUE(check_tool_permission(config, "list_tags").ok());
  EXPECT_EQ(check_tool_permission(config, "no_such_tool").error(), kExecutorDenied);
  config.ai_enabled = false;
  EXPECT_EQ(check_tool_permission(config, "list_tags").error(), kExecutorDenied);
  {
    AssistantCallGuard inside;
    EXPECT_TRUE(check_tool_permission(config, "list_tags").ok());
    config.permissions.tags = false;
    EXPECT_EQ(check_tool_permission(config, "create_tag").error(), kExecutorDenied);
  }
  config.permissions.tags = true;
  // The tags grant is back, so this refusal can come only from the access switch now that the
  // guard has ended.
  EXPECT_FALSE(check_tool_permission(config, "list_tags").ok());
}

TEST(ExecutorChecks, HistoryErrorCodeDisplaysBehindThePrefix) {
  EXPECT_EQ(history_error_code("AI_REQUEST_REUSED").display(), "数据格式错误：AI_REQUEST_REUSED");
}

// Follows one write from start to end: what the tool is given, what the row, receipt and ledger
// keep, and which events go out. The other write tests vary this road.
TEST_F(ExecutorTest, FreshWriteRegistersRunsUnderTheAiContextAndCompletes) {
  const std::string arguments = R"({"requestId":"r1","text":"hi","taskId":"t-9","taskName":"Tidy"})";
  EXPECT_EQ(call_text("add_paste_text", arguments), R"({"requestId":"r1","status":"added"})");

  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].tool, "add_paste_text");
  EXPECT_EQ(calls_[0].arguments, R"({"requestId":"r1","text":"hi"})");  // task identity stripped
  EXPECT_EQ(calls_[0].source, "ai");
  EXPECT_EQ(calls_[0].operation_id, "r1");
  EXPECT_TRUE(calls_[0].scoped);
  EXPECT_TRUE(calls_[0].automation_locked);
  // Restored after the tool.
  EXPECT_FALSE(current_ai_write_context().operation_id.has_value());

  EXPECT_EQ(row("r1"), R"(r1|completed|t-9|Tidy|add_paste_text|{"requestId":"r1","status":"added"}|-|1)");
  // The expected fingerprint is computed from the arguments as sent, task identity included,
  // although the tool gets them without it. Receipt and row hold the same value.
  EXPECT_EQ(query_text("SELECT fingerprint FROM ai_request_receipts WHERE id=?1", "r1"),
            request_fingerprint("add_paste_text", executor_json(arguments)));
  EXPECT_EQ(query_text("SELECT fingerprint FROM ai_operations WHERE id=?1", "r1"),
            request_fingerprint("add_paste_text", executor_json(arguments)));
  EXPECT_EQ(ledger_size(), 1u);
  ASSERT_EQ(filters_.size(), 1u);
  EXPECT_FALSE(filters_[0].strict);

  // The order counts: the workspace change first, then the kind of content added, and the history
  // last.
  EXPECT_EQ(seen_events(), (std::vector<std::string>{"main:ai-workspace-changed", R"(main:workspace-content-added:"paste")",
                                                "main:ai-operation-history-changed"}));
  EXPECT_TRUE(lan_->raised.load());
}

TEST_F(ExecutorTest, AddingToolsAnnounceTheirKindAndOtherWritesDoNot) {
  struct Case {
    std::string tool;
    std::string announced;  // the workspace-content-added event, or none
  };
  const std::vector<Case> cases = {{"add_image", R"(main:workspace-content-added:"image")"},
                                   {"add_paste_text", R"(main:workspace-content-added:"paste")"},
                                   {"add_paste_image", R"(main:workspace-content-added:"paste")"},
                                   {"add_file_reference", R"(main:workspace-content-added:"path")"},
                                   {"create_tag", ""},
                                   {"set_record_pins", ""}};
  int n = 0;
  for (const Case& c : cases) {
    // A new id per case, a0 to a5. A repeated id would be a replay or a refusal, and neither
    // announces added content.
    const std::string id = "a" + std::to_string(n++);
    ASSERT_TRUE(call(c.tool, R"({"requestId":")" + id + "\"}").ok()) << c.tool;
    std::vector<std::string> expected{"main:ai-workspace-changed"};
    if (!c.announced.empty()) expected.push_back(c.announced);
    expected.push_back("main:ai-operation-history-changed");
    EXPECT_EQ(seen_events(), expected) << c.tool;
  }
}

// A failed tool still uses up its request id: the row ends as failed with the tool's error, while
// the ledger, the filter and the LAN flag stay untouched and only the history event goes out.
TEST_F(ExecutorTest, ToolFailureLeavesAFailedRowAndNoLedgerEntry) {
  answer_ = err(std::string("数据格式错误：AI_RECORD_UNAVAILABLE: The record or group is unavailable"));
  EXPECT_EQ(call_text("create_tag", R"({"requestId":"f1","name":"x"})"),
            "error: 数据格式错误：AI_RECORD_UNAVAILABLE: The record or group is unavailable");
  EXPECT_EQ(row("f1"),
            "f1|failed|f1|create_tag|create_tag|-|数据格式错误：AI_RECORD_UNAVAILABLE: The record or group is "
            "unavailable|1");
  EXPECT_EQ(ledger_size(), 0u);
  EXPECT_TRUE(filters_.empty());
  EXPECT_EQ(seen_events(), std::vector<std::string>{"main:ai-operation-history-changed"});
  EXPECT_FALSE(lan_->raised.load());

  // The failed request is incomplete from now on, with the same arguments or others.
  answer_ = json::Value(json::Object{});
  EXPECT_EQ(call_text("create_tag", R"({"requestId":"f1","name":"x"})"),
            "error: 数据格式错误：AI_REQUEST_INCOMPLETE: inspect operation history before retrying with a new requestId");
  // Other arguments are reported as reuse although the row has failed, so the fingerprint is
  // compared before the state.
  EXPECT_EQ(call_text("create_tag", R"({"requestId":"f1","name":"y"})"), "error: 数据格式错误：AI_REQUEST_REUSED");
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(ExecutorTest, ReplayInTheSessionRunsNothingAndIsScopedStrictly) {
  const std::string arguments = R"({"requestId":"p1","kind":"paste","text":"x"})";
  ASSERT_TRUE(call("add_paste_text", arguments).ok());
  // A different answer from the tool would show up below if the replay ran it again.
  answer_ = json::Value(json::Object{{"requestId", "p1"}, {"status", "changed"}});
  EXPECT_EQ(call_text("add_paste_text", arguments), R"({"requestId":"r1","status":"added"})");  // the first answer
  EXPECT_EQ(calls_.size(), 1u);
  ASSERT_EQ(filters_.size(), 2u);
  EXPECT_TRUE(filters_[1].strict);
  EXPECT_EQ(seen_events(), std::vector<std::string>{"main:ai-operation-history-changed"});

  // The same members in another order are other arguments.
  EXPECT_EQ(call_text("add_paste_text", R"({"kind":"paste","requestId":"p1","text":"x"})"),
            "error: requestId was already used with different arguments");
  // A hidden result on replay is the filter's refusal.
  filter_error_ = "数据格式错误：AI_RECORD_UNAVAILABLE: The record or group is unavailable in the user's AI access scope";
  // The ledger has the answer, but the filter sees it again on every replay, so a record hidden
  // since the first call is not handed out.
  EXPECT_EQ(call_text("add_paste_text", arguments), "error: " + *filter_error_);
  EXPECT_EQ(count("ai_operations"), 1);
}

// With the ledger emptied, the database alone has to answer a repeated id, as it would in a new
// session. The test takes row s2 through its states by hand and then deletes the row of s1 to
// leave just its receipt.
TEST_F(ExecutorTest, StoredRowsAfterTheLedgerIsEmptied) {
  ASSERT_TRUE(call("create_tag", R"({"requestId":"s1","name":"a"})").ok());
  {
    auto locked = lock_automation_state(*automation_);
    ASSERT_TRUE(locked.ok());
    clear_request_tables(request_tables_of(locked->fields()));
  }
  // Completed: the stored response comes back, strictly scoped, without running the tool.
  answer_ = err(std::string("must not run"));
  EXPECT_EQ(call_text("create_tag", R"({"requestId":"s1","name":"a"})"), R"({"requestId":"r1","status":"added"})");
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(filters_.back().strict);
  EXPECT_EQ(ledger_size(), 0u);  // a replay from the row is not remembered again

  // The four stored states and the lone receipt, each refused without a change.
  const std::string fp = request_fingerprint("create_tag", executor_json(R"({"requestId":"s2","name":"a"})"));
  store_.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
              "VALUES('s2','s2','create_tag','create_tag',?1,1,'running')",
              {fp});
  EXPECT_EQ(call_text("create_tag", R"({"requestId":"s2","name":"a"})"),
            "error: 数据格式错误：AI_REQUEST_INCOMPLETE: inspect operation history before retrying with a new requestId");
  // Completed without a stored response contradicts itself, which is reported as invalid history.
  store_.exec("UPDATE ai_operations SET state='completed' WHERE id='s2'");
  EXPECT_EQ(call_text("create_tag", R"({"requestId":"s2","name":"a"})"), "error: 数据格式错误：AI_HISTORY_INVALID");
  store_.exec("UPDATE ai_operations SET response_json='{broken' WHERE id='s2'");
  // An unreadable response surfaces as an error without an AI_ code, so only the prefix and the
  // absence of a code are checked.
  const std::string broken = call_text("create_tag", R"({"requestId":"s2","name":"a"})");
  EXPECT_EQ(broken.rfind("error: ", 0), 0u);
  EXPECT_EQ(broken.find("AI_"), std::string::npos) << broken;
  // Even with a broken response the changed name is reported first: the response is not read until
  // the fingerprint matches.
  EXPECT_EQ(call_text("create_tag", R"({"requestId":"s2","name":"b"})"), "error: 数据格式错误：AI_REQUEST_REUSED");

  // The receipt outlives its operation row and still blocks the id, though it has no answer to
  // give back.
  store_.exec("DELETE FROM ai_operations WHERE id='s1'");
  EXPECT_EQ(call_text("create_tag", R"({"requestId":"s1","name":"a"})"),
            "error: 数据格式错误：AI_REQUEST_FINALIZED: this requestId was already used; inspect current records");
  EXPECT_EQ(count("ai_operations"), 1);
  // The one receipt is that of s1; s2 was inserted as a bare row.
  EXPECT_EQ(count("ai_request_receipts"), 1);
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(seen_events(), std::vector<std::string>{"main:ai-operation-history-changed"});
}

TEST_F(ExecutorTest, LedgerHoldsAtMost4096Requests) {
  const std::string known_args = R"({"requestId":"known"})";
  {
    auto locked = lock_automation_state(*automation_);
    ASSERT_TRUE(locked.ok());
    RequestMap& ledger = request_tables_of(locked->fields()).ledger;
    // This entry gets its real fingerprint because it is replayed below. The fillers are never
    // requested, so any text does for them.
    store_request_response(ledger, "known",
                           {request_fingerprint("create_tag", executor_json(known_args)), json::Object{{"k", 1}}});
    // Runs from 1 to 4094. With "known" that makes 4095 entries, one below the capacity of 4096.
    for (std::size_t i = 1; i < kRequestLedgerCapacity - 1; ++i)
      store_request_response(ledger, "id-" + std::to_string(i), {"fp", json::Value()});
  }
  // The 4096th entry is still accepted.
  ASSERT_TRUE(call("create_tag", R"({"requestId":"last"})").ok());
  EXPECT_EQ(ledger_size(), kRequestLedgerCapacity);
  EXPECT_EQ(call_text("create_tag", R"({"requestId":"one-more"})"),
            "error: Workspace operation limit reached for this application session");
  // The limit is checked before registration, so the refused request leaves no row and its id is
  // not used up.
  EXPECT_EQ(row("one-more"), "none");
  // A full ledger still answers the requests it knows.
  EXPECT_EQ(call_text("create_tag", known_args), R"({"k":1})");
  EXPECT_EQ(calls_.size(), 1u);
}

// These requests fail while their arguments are being read, so neither a row nor a receipt exists
// afterwards. The history event is sent all the same.
TEST_F(ExecutorTest, RefusalsBeforeRegistrationWriteNothingButTellTheHistory) {
  struct Case {
    std::string tool;
    std::string arguments;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"create_tag", R"({"name":"a"})", "error: requestId is required"},
      {"create_tag", R"({"requestId":"x_y"})", "error: SYNC_INVALID_DATA"},
      {"create_tag", R"({"requestId":"t1","taskId":""})", "error: Invalid taskId or taskName"},
      {"add_paste_text", R"({"requestId":"k1","kind":"path"})", ""},  // the kind reader's message
  };
  for (const Case& c : cases) {
    const std::string text = call_text(c.tool, c.arguments);
    // An empty expectation stands for a message of which only the prefix is fixed.
    if (c.expected.empty())
      EXPECT_EQ(text.rfind("error: Invalid arguments: ", 0), 0u) << text;
    else
      EXPECT_EQ(text, c.expected) << c.arguments;
    EXPECT_EQ(seen_events(), std::vector<std::string>{"main:ai-operation-history-changed"}) << c.arguments;
  }
  EXPECT_EQ(count("ai_operations"), 0);
  EXPECT_EQ(count("ai_request_receipts"), 0);
  EXPECT_TRUE(calls_.empty());
}

// A reading tool gets its arguments as sent, with requestId and taskId left in, and runs without a
// write context, hence the empty source. The executor's filter step is not applied to its result.
TEST_F(ExecutorTest, ReadOnlyToolsLeaveNoRowAndNoEvent) {
  answer_ = json::Value(json::Array{});
  EXPECT_EQ(call_text("list_tags", R"({"requestId":"ro-1","taskId":"t"})"), "[]");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].arguments, R"({"requestId":"ro-1","taskId":"t"})");  // unchanged
  EXPECT_EQ(calls_[0].source, "");
  EXPECT_TRUE(filters_.empty());
  EXPECT_EQ(count("ai_operations"), 0);
  EXPECT_TRUE(seen_events().empty());
  // Their errors pass through unfiltered too.
  answer_ = err(std::string("Invalid record search or page"));
  EXPECT_EQ(call_text("list_records", R"({"limit":0})"), "error: Invalid record search or page");
  EXPECT_TRUE(seen_events().empty());
}

TEST_F(ExecutorTest, AccessAndGrants) {
  Config config = executor_all_granted();
  // Two switches are cleared for two different refusals: general access stops the calls outside
  // the assistant, and the references grant stops the path_ref write inside it.
  config.ai_enabled = false;
  config.permissions.references = false;
  save(config);
  EXPECT_EQ(call_text("list_tags", "{}"), "error: " + std::string(kExecutorDenied));
  EXPECT_EQ(call_text("get_ai_access", "{}"), "error: " + std::string(kExecutorDenied));
  // A refusal of access comes before the write road is entered, so not even the history event is
  // sent.
  EXPECT_TRUE(seen_events().empty());
  {
    AssistantCallGuard assistant;
    EXPECT_EQ(call_text("list_tags", "{}"), R"({"requestId":"r1","status":"added"})");
    // The tool itself is allowed here and the kind is what fails. Being a write, the call still
    // tells the history, but it registers nothing.
    EXPECT_EQ(call_text("add_favorite", R"({"requestId":"g1","kind":"path_ref"})"),
              "error: AI permission denied for this record's workspace");
    EXPECT_EQ(seen_events(), std::vector<std::string>{"main:ai-operation-history-changed"});
  }
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(count("ai_operations"), 0);
}

// get_ai_access is answered without the library steps: neither the fake tool nor the filter is
// used, and no row, ledger entry or event results, even when the call is refused for its
// arguments.
TEST_F(ExecutorTest, DeviceToolsTakeTheirOwnRoad) {
  // The access report reads the assistant's diagnosis switch.
  set_assistant_services(tova::testing::assistant_services_twin());
  const std::string report = call_text("get_ai_access", "{}");
  set_assistant_services(std::nullopt);
  EXPECT_EQ(report.rfind(R"({"integrationVersion":"1.4.0",)", 0), 0u) << report;
  EXPECT_EQ(call_text("get_ai_access", R"({"requestId":"d1"})"), "error: get_ai_access takes no arguments");
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(filters_.empty());
  EXPECT_EQ(count("ai_operations"), 0);
  EXPECT_EQ(ledger_size(), 0u);
  EXPECT_TRUE(seen_events().empty());
}

// Shows that the outcome of the tool outranks the bookkeeping when the write succeeded, and that a
// bookkeeping error is reported when the tool failed.
TEST_F(ExecutorTest, AFinishThatFailsAfterACommittedWriteStillAnswersTheResult) {
  // The tool makes every later change of its row fail, so both finishing attempts fail.
  before_answer_ = [this](Storage&) {
    // Inserts still work under this trigger, so a request can be registered but its row cannot
    // leave the running state. It stays in the database for the second request, and IF NOT EXISTS
    // lets the hook run again there.
    store_.exec("CREATE TRIGGER IF NOT EXISTS executor_no_finish BEFORE UPDATE ON ai_operations "
                "BEGIN SELECT RAISE(ABORT, 'finish refused'); END");
  };
  EXPECT_EQ(call_text("create_tag", R"({"requestId":"c1"})"), R"({"requestId":"r1","status":"added"})");
  // From the row alone a replay would be refused as incomplete; the ledger entry checked next is
  // what answers it.
  EXPECT_EQ(row("c1"), "c1|running|c1|create_tag|create_tag|-|-|0");
  EXPECT_EQ(ledger_size(), 1u);
  const auto committed = seen_events();
  EXPECT_NE(std::find(committed.begin(), committed.end(), "main:ai-workspace-changed"), committed.end());
  // In this session the ledger answers the replay.
  EXPECT_EQ(call_text("create_tag", R"({"requestId":"c1"})"), R"({"requestId":"r1","status":"added"})");

  // A failed tool whose row cannot be finished reports the finishing error instead.
  answer_ = err(std::string("tool failed"));
  // The trigger's text is expected in place of "tool failed". This request adds no ledger entry,
  // so the size stays at 1.
  const std::string failed = call_text("create_tag", R"({"requestId":"c2"})");
  EXPECT_NE(failed.find("finish refused"), std::string::npos) << failed;
  EXPECT_EQ(ledger_size(), 1u);
}

// The write is already committed when scoping its result fails. An error would look as if nothing
// had been written, so the answer is cut down to requestId and status, and the kind and recordId
// are held back.
TEST_F(ExecutorTest, AFreshResultThatCannotBeScopedIsAcknowledged) {
  answer_ = json::Value(json::Object{{"requestId", "u1"}, {"status", "added"}, {"kind", "paste"}, {"recordId", "p"}});
  filter_error_ = "SQLite 错误：disk I/O error";
  EXPECT_EQ(call_text("add_paste_text", R"({"requestId":"u1"})"), R"({"requestId":"u1","status":"added"})");
  // 13 is the length of "u1|completed|".
  EXPECT_EQ(row("u1").substr(0, 13), "u1|completed|");
  EXPECT_EQ(ledger_size(), 1u);
}

// Ledger entries belong to the configuration folder they were made under: loading the settings
// after the folder has moved drops them, while the rows in the store remain.
TEST_F(ExecutorTest, AChangedConfigurationFolderEmptiesTheLedger) {
  install_automation_tools();
  ASSERT_TRUE(call("create_tag", R"({"requestId":"m1"})").ok());
  EXPECT_EQ(ledger_size(), 1u);
  ScratchDir moved;
  // The new folder needs its own granted configuration, or the last call would be refused before
  // reaching the stored row.
  ASSERT_TRUE(write_automation_config(executor_all_granted(), moved.path()).ok());
  set_config_dir_override(moved.path());
  {
    auto locked = lock_automation_state(*automation_);
    ASSERT_TRUE(locked.ok());
    ASSERT_TRUE(load_automation_settings(*locked).ok());
  }
  EXPECT_EQ(ledger_size(), 0u);
  // The row still answers the request.
  EXPECT_EQ(call_text("create_tag", R"({"requestId":"m1"})"), R"({"requestId":"r1","status":"added"})");
  EXPECT_EQ(calls_.size(), 1u);
}

// A registry without the states and a poisoned automation lock give the same error, and the
// poisoned case stops before any event is sent.
TEST_F(ExecutorTest, MissingStatesAndAPoisonedLock) {
  StateRegistry empty;
  auto r = tools::call_automation_tool_with(AppHandle{&empty, nullptr}, "list_tags", json::Object{}, steps_);
  EXPECT_EQ(r.error(), "TRANSFER_STATE_UNAVAILABLE");
  automation_->mutex.mark_poisoned();
  EXPECT_EQ(call_text("create_tag", R"({"requestId":"z1"})"), "error: TRANSFER_STATE_UNAVAILABLE");
  EXPECT_TRUE(seen_events().empty());
}

// The road with the real library tools behind it: a tag made once, its replays in the session and
// after the ledger was emptied, and a paste item whose adding is announced.
TEST_F(ExecutorTest, RealToolsRunOnceAndReplayTheirFirstAnswer) {
  // Does what call_text does, but through the entry point that takes no steps, so the fakes of the
  // fixture are not involved.
  const auto real = [&](std::string_view tool, std::string_view arguments) {
    {
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    auto r = tools::call_automation_tool(AppHandle{&states_, nullptr}, tool, executor_json(arguments));
    return r ? json::to_compact(*r) : "error: " + r.error();
  };
  const std::string first = real("create_tag", R"({"requestId":"tag-1","name":"Receipts"})");
  // npos here means that the text does not begin with "error", so the call succeeded.
  ASSERT_EQ(first.rfind("error", 0), std::string::npos) << first;
  EXPECT_NE(first.find("Receipts"), std::string::npos) << first;
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM tags WHERE name='Receipts'"), 1);
  EXPECT_EQ(row("tag-1").substr(0, 16), "tag-1|completed|");
  EXPECT_EQ(real("create_tag", R"({"requestId":"tag-1","name":"Receipts"})"), first);
  {
    auto locked = lock_automation_state(*automation_);
    ASSERT_TRUE(locked.ok());
    // The replay before this point can come from the ledger; the one after it has to come from the
    // row. Both must equal the first answer, and the tag count must stay at 1.
    clear_request_tables(request_tables_of(locked->fields()));
  }
  EXPECT_EQ(real("create_tag", R"({"requestId":"tag-1","name":"Receipts"})"), first);
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM tags WHERE name='Receipts'"), 1);
  // The ledger is empty, so the mismatch is found in the stored row and carries the row's error
  // text.
  EXPECT_EQ(real("create_tag", R"({"requestId":"tag-1","name":"Other"})"), "error: 数据格式错误：AI_REQUEST_REUSED");

  // Supplies default retention keys for the paste calls; TearDown takes the reader out again.
  set_retention_settings_reader([] { return Result<RetentionSettingsKeys, std::string>(RetentionSettingsKeys{}); });
  const std::string added = real("add_paste_text", R"({"requestId":"paste-1","text":"from the AI"})");
  ASSERT_EQ(added.rfind("error", 0), std::string::npos) << added;
  EXPECT_NE(added.find(R"("status":"added","kind":"paste")"), std::string::npos) << added;
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM paste_items"), 1);
  EXPECT_EQ(seen_events(), (std::vector<std::string>{"main:ai-workspace-changed", R"(main:workspace-content-added:"paste")",
                                                "main:ai-operation-history-changed"}));
  // The item's change was recorded under the request's operation.
  EXPECT_GE(store_.query_i64("SELECT count(*) FROM ai_changes WHERE operation_id='paste-1'"), 1);
}

// A process killed between a tool's commit and its answer, then started again on the same data
// folder: a paste item that was committed completes its request, whose id then replays the answer
// the tool gave; a request killed before its tool committed anything stays incomplete.
TEST_F(ExecutorTest, AKilledRequestIsCompletedAtTheNextStartWhenItsWriteCommitted) {
  set_retention_settings_reader([] { return Result<RetentionSettingsKeys, std::string>(RetentionSettingsKeys{}); });
  const std::string arguments = R"({"requestId":"k1","text":"once only"})";
  // One run of the program over the store's folder: its own states, one call, nothing kept.
  const auto call_in_new_process = [&](const LibraryToolSteps& steps, std::string_view args = {}) {
    StateRegistry states;
    states.manage(std::make_shared<AutomationState>());
    states.manage(std::make_shared<StorageState>(store_.state()));
    states.manage(std::make_shared<LocalChangeFlag>());
    auto r = tools::call_automation_tool_with(AppHandle{&states, nullptr}, "add_paste_text",
                                              executor_json(args.empty() ? arguments : args), steps);
    return r ? json::to_compact(*r) : "error: " + r.error();
  };
  const auto killed_before_answer = [](bool commit_first) {
    LibraryToolSteps steps;
    if (commit_first) {
      // _exit ends the process without destructors or exit handlers, much like a kill. after_run
      // is the point behind the tool's commit; the replaced run step below ends before anything is
      // written.
      steps.after_run = [] { ::_exit(0); };
    } else {
      steps.run = [](Storage&, const Config&, std::string_view, const json::Value&) -> Result<json::Value> {
        ::_exit(0);
      };
    }
    return steps;
  };
  const std::string incomplete =
      "error: 数据格式错误：AI_REQUEST_INCOMPLETE: inspect operation history before retrying with a new requestId";

  for (const bool committed : {true, false}) {
    SCOPED_TRACE(committed ? "committed" : "nothing committed");
    // Both rounds use the id k1, so rows, receipts and items of the first round have to go before
    // the second.
    store_.exec("DELETE FROM ai_operations");
    store_.exec("DELETE FROM ai_request_receipts");
    store_.exec("DELETE FROM paste_items");
    // A SQLite connection must not be carried across fork. The parent closes the store first, and
    // parent and child each open it for themselves.
    store_.close();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      store_.reopen();
      (void)call_in_new_process(killed_before_answer(committed));
      ::_exit(3);  // the seam was not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit code 0 means the child ended at the intended point; it would leave with 3 if the call
    // had returned.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    store_.reopen();  // the next start
    ASSERT_EQ(store_.query_i64("SELECT count(*) FROM paste_items"), committed ? 1 : 0);
    if (!committed) {
      // The row is already settled here, before any new call: reopening the store turned the
      // running request into a failed one with an end time.
      EXPECT_EQ(row("k1"), "k1|failed|k1|add_paste_text|add_paste_text|-|AI_OPERATION_INTERRUPTED|1");
      EXPECT_EQ(call_in_new_process(LibraryToolSteps{}), incomplete);
      EXPECT_EQ(store_.query_i64("SELECT count(*) FROM paste_items"), 0);
      continue;
    }
    // The condition is true for each row and is there just to use the one bound value.
    const std::string item = query_text("SELECT id FROM paste_items WHERE ?1<>''", "x");
    // Built from the id of the committed item, because the killed process never handed out an
    // answer to compare with.
    const std::string answer = json::to_compact(record_result("k1", RecordKind::Paste, item));
    EXPECT_EQ(row("k1"), "k1|completed|k1|add_paste_text|add_paste_text|" + answer + "|-|1");
    // Replayed, also by a later start, without a second item.
    EXPECT_EQ(call_in_new_process(LibraryToolSteps{}), answer);
    store_.reopen();
    // Another reopening must leave the completed row as it is, and the item count of 1 shows that
    // the replays did not add anything.
    EXPECT_EQ(call_in_new_process(LibraryToolSteps{}), answer);
    EXPECT_EQ(store_.query_i64("SELECT count(*) FROM paste_items"), 1);

    // The answer has the form the tool itself gives a request that is not interrupted.
    const std::string normal = call_in_new_process(LibraryToolSteps{}, R"({"requestId":"k2","text":"another"})");
    // Excludes the first item, which leaves the one made by k2. Its uninterrupted answer must come
    // from the same record_result form as the recovered one.
    const std::string second = query_text("SELECT id FROM paste_items WHERE id<>?1", item);
    EXPECT_EQ(normal, json::to_compact(record_result("k2", RecordKind::Paste, second)));
  }
}

}  // namespace
}  // namespace tova::automation
