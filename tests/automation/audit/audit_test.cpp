// The audit of tool calls on a scratch store: which requests open an activity row, what the row
// holds from insertion to its final state, the handover to the write path's own row, the
// audited endpoint request around the dispatcher (its re-check, its locks, its failures) and the
// main-window events.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_diagnostics/app_diagnostics.h"
#include "automation/audit/activity.h"
#include "automation/audit/audit.h"
#include "automation/config/files.h"
#include "automation/config/model.h"
#include "automation/protocol/mcp.h"
#include "automation/state/automation_state.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/events.h"
#include "core/json.h"
#include "records/record_pages/seed.h"
#include "settings/settings.h"
#include "storage/config_dir.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::automation {
namespace {

using tova::testing::ScratchDir;
using tova::testing::SeedStore;

// The time the test clock is built with. It does not move during a test, so created_at_ms and
// ended_at_ms can be compared with it exactly.
constexpr std::int64_t kAuditNow = 1'768'464'309'042;
// The access tests derive near misses from this token: the same 64 characters with the last one
// changed, and the first 63 alone.
const std::string kAuditToken(64, 'a');

// Parses a literal of the test. The function returns a value, so it cannot use a fatal check; bad
// text is recorded as a failure and a default value lets the test go on.
json::Value audit_json(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::Value();
}

// A tools/call request with id 7.
json::Value audit_call(std::string_view name, std::string_view arguments = "{}") {
  // The arguments are pasted in unchanged, which keeps their member order. That order matters for
  // the fingerprint tests. A case that needs a different id or method writes out the whole request
  // instead.
  return audit_json(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + std::string(name) +
                    R"(","arguments":)" + std::string(arguments) + "}}");
}

// A tool result response with the given structuredContent (and isError).
json::Value audit_result(std::string_view structured, bool is_error = false) {
  // The structured content is pasted as JSON, and isError is always written, as a real boolean.
  // Cases about a missing or mistyped isError use their own text.
  return audit_json(R"({"jsonrpc":"2.0","id":7,"result":{"content":[],"structuredContent":)" +
                    std::string(structured) + R"(,"isError":)" + (is_error ? "true" : "false") + "}}");
}

// One row of ai_operations as the tests read it.
struct AuditRow {
  // The order of these members matches the first eight columns of the SELECT in rows(), which
  // fills them by position. Reordering one side alone would put values under the wrong names
  // without a compile error.
  std::string id, task_id, task_name, tool, fingerprint, state, category, activity;
  std::int64_t created_at_ms = 0;
  // Empty for SQL NULL, so a row that has not ended differs from one that ended at time 0.
  std::optional<std::int64_t> ended_at_ms;
};

// Gives each test a scratch store and a fixed clock, with helpers that open and finish an activity
// and read back the rows it left.
class AuditTest : public ::testing::Test {
 protected:
  // Must run before an activity is begun, since the insertion time is compared with the fixed
  // time.
  void SetUp() override { set_clock(std::make_shared<TestClock>(kAuditNow)); }
  // The clock is set through a free function, so it would outlive the fixture if it were not taken
  // out here.
  void TearDown() override { set_clock(nullptr); }

  // Returns the connection without its mutex. The tests use it to read rows and to ask through
  // is_autocommit() whether a transaction was left open.
  db::Connection& writer() { return store_.storage().writer().conn; }

  // The condition is pasted into the statement, so it must be valid SQL. The default 1 is true for
  // every row.
  std::vector<AuditRow> rows(std::string_view where = "1") {
    std::vector<AuditRow> out;
    // Rows opened in one test share the fixed time, so among them the id decides the order. That
    // id differs from run to run, which is why tests with several rows look them up by id or
    // category and not by position.
    auto stmt = writer().prepare(
        "SELECT id,task_id,task_name,tool,fingerprint,state,category,activity_json,created_at_ms,ended_at_ms "
        "FROM ai_operations WHERE " +
        std::string(where) + " ORDER BY created_at_ms, id");
    EXPECT_TRUE(stmt);
    // If the statement could not be prepared, the check above has recorded it and the loop is
    // skipped, so the caller gets an empty list.
    while (stmt && *stmt->step()) {
      AuditRow r{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                 stmt->column_text(4), stmt->column_text(5), stmt->column_text(6), stmt->column_text(7)};
      r.created_at_ms = stmt->column_int64(8);
      if (!stmt->column_is_null(9)) r.ended_at_ms = stmt->column_int64(9);
      out.push_back(r);
    }
    return out;
  }
  // Expects the table to hold exactly one row. On an empty table it answers a blank row, so later
  // comparisons fail with a message instead of reading past the end.
  AuditRow only_row() {
    auto all = rows();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? AuditRow{} : all.front();
  }

  // For requests that must open a row. The answer has two layers: an error when the database
  // fails, and an empty optional when the request is not audited. Both count as failures here, and
  // a default activity is returned so that the test can continue.
  ToolCallActivity begin(const json::Value& request, std::string_view source = kActivitySourceMcp) {
    auto begun = begin_ai_operation(store_.storage(), request, source);
    EXPECT_TRUE(begun) << (begun ? "" : begun.error());
    EXPECT_TRUE(begun && begun->has_value());
    return begun && *begun ? **begun : ToolCallActivity{};
  }
  // Begins `request`, finishes it with `response` and answers the row.
  AuditRow run(const json::Value& request, const std::optional<json::Value>& response) {
    // Relies on an empty table beforehand, because only_row() counts what is there afterwards.
    // Loops that call this helper delete the rows at the start of each pass.
    const ToolCallActivity activity = begin(request);
    auto finished = finish_ai_operation(store_.storage(), activity, response);
    EXPECT_TRUE(finished) << (finished ? "" : finished.error());
    return only_row();
  }
  // A write path's row of a library write, as the tools register it.
  void seed_write_row(const std::string& id, const std::string& fingerprint, const std::string& state,
                      const std::string& activity_json) {
    // The first parameter fills both id and task_id. The category is not named in the statement,
    // so the table supplies it, and the tests then find the row under write. The early creation
    // time 1 sorts it before rows opened under the test clock.
    store_.exec(
        "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state,activity_json) "
        "VALUES(?1,?1,'add_image','add_image',?2,1,?3,?4)",
        {id, fingerprint, state, activity_json});
  }

  SeedStore store_;
};

// Fixes the gate in front of the audit: the method must be exactly tools/call and the id a number
// or a text.
TEST_F(AuditTest, OnlyAToolsCallWithANumberOrTextIdOpensARow) {
  // Covers a missing, null, object and boolean id, other methods, the method in capitals or as a
  // list, a batch, and a request that is not an object.
  const char* not_audited[] = {
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_records","arguments":{}}})",
      R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"list_records"}})",
      R"({"jsonrpc":"2.0","id":{"a":1},"method":"tools/call","params":{"name":"list_records"}})",
      R"({"jsonrpc":"2.0","id":true,"method":"tools/call","params":{"name":"list_records"}})",
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})",
      R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"x"}})",
      R"({"jsonrpc":"2.0","id":1,"method":"TOOLS/CALL"})",
      R"({"jsonrpc":"2.0","id":1,"method":["tools/call"]})",
      R"([{"jsonrpc":"2.0","id":1,"method":"tools/call"}])",
      R"("tools/call")",
  };
  for (const char* text : not_audited) {
    // Calls the function directly, because begin() above would count an empty answer as a failure.
    auto begun = begin_ai_operation(store_.storage(), audit_json(text), kActivitySourceMcp);
    // A request that is not audited succeeds with no activity; it is not an error.
    ASSERT_TRUE(begun) << text;
    EXPECT_FALSE(begun->has_value()) << text;
  }
  EXPECT_TRUE(rows().empty());

  // jsonrpc and params are not looked at: a text id, no jsonrpc and no params still open a row.
  const ToolCallActivity a = begin(audit_json(R"({"id":"x","method":"tools/call"})"));
  EXPECT_EQ(a.tool, "unknown_tool");
  // A fractional id is still a number, and a wrong jsonrpc value does not keep the row from being
  // opened. Refusing such a request is left to a later step, whose outcome the row can then
  // record.
  const ToolCallActivity b = begin(audit_json(R"({"jsonrpc":"1.0","id":2.5,"method":"tools/call",
                                                  "params":{"name":"list_tags"}})"));
  EXPECT_EQ(b.tool, "list_tags");
  EXPECT_EQ(rows().size(), 2u);
}

// Checks the columns right after insertion, before a response exists.
TEST_F(AuditTest, TheInsertedRowHoldsTheCallAsRunning) {
  const ToolCallActivity activity = begin(audit_call("list_records", R"({"kind":"ocr","limit":3})"), kActivitySourceBuiltin);
  const AuditRow row = only_row();
  EXPECT_EQ(row.id, activity.id);
  EXPECT_TRUE(row.id.starts_with("activity:"));
  // The prefix activity: has nine characters, so what follows from position 9 must be 32
  // lower-case hex digits.
  EXPECT_TRUE(is_lower_hex(std::string_view(row.id).substr(9), 32)) << row.id;
  EXPECT_EQ(row.task_id, row.id);
  EXPECT_EQ(row.task_name, "");
  EXPECT_EQ(row.tool, "list_records");
  // The fingerprint column stays empty for an activity row. For calls that have an identity, the
  // fingerprint is kept in activity.request and used at the finish to find the write path's row.
  EXPECT_EQ(row.fingerprint, "");
  EXPECT_EQ(row.state, "running");
  EXPECT_EQ(row.category, "read");
  EXPECT_EQ(row.created_at_ms, kAuditNow);
  EXPECT_FALSE(row.ended_at_ms.has_value());
  // Of the arguments, only kind reaches the row; limit is not recorded.
  EXPECT_EQ(row.activity, R"({"outcome":"running","source":"builtin","kind":"ocr"})");
  EXPECT_EQ(activity.source, "builtin");
  // A read tool has no write row to hand over to, so it gets no request identity.
  EXPECT_FALSE(activity.request.has_value());

  // Two calls never share an id.
  const ToolCallActivity second = begin(audit_call("list_records"));
  // Both calls happen at the same fixed time, so an id made from the time alone would collide
  // here.
  EXPECT_NE(second.id, activity.id);
}

// One table for four things derived from the tool name and its arguments: the stored tool label,
// the category, the kind and whether the call has an identity.
TEST_F(AuditTest, CategoriesToolLabelsKindsAndIdentities) {
  struct Case {
    const char* name;
    const char* arguments;
    const char* tool;
    const char* category;
    const char* activity;  // as inserted
    // Whether a request identity is expected. In the table, write tools such as add_image have one
    // when the requestId is well formed; transfer and read tools do not, even with the same
    // requestId.
    bool identity;
  };
  const Case cases[] = {
      {"fill_text", R"({"requestId":"r-1","text":"hi"})", "fill_text", "transfer", R"({"outcome":"running","source":"mcp"})", false},
      {"send_files", R"({"requestId":"r-1"})", "send_files", "transfer", R"({"outcome":"running","source":"mcp"})", false},
      {"get_transfer", "{}", "get_transfer", "transfer", R"({"outcome":"running","source":"mcp"})", false},
      {"list_records", R"({"kind":"paste","requestId":"r-1"})", "list_records", "read", R"({"outcome":"running","source":"mcp","kind":"paste"})", false},
      {"get_ai_access", "{}", "get_ai_access", "read", R"({"outcome":"running","source":"mcp"})", false},
      {"find_files", "{}", "find_files", "read", R"({"outcome":"running","source":"mcp"})", false},
      {"list_devices", "{}", "list_devices", "read", R"({"outcome":"running","source":"mcp"})", false},
      {"add_image", R"({"requestId":"r-1","path":"/a.png"})", "add_image", "request", R"({"outcome":"running","source":"mcp"})", true},
      {"add_record_tags", R"({"requestId":"Ab-9","kind":"path_ref"})", "add_record_tags", "request", R"({"outcome":"running","source":"mcp","kind":"path_ref"})", true},
      // A kind that is not exactly one of the three is left out.
      {"set_record_pins", R"({"requestId":"r-1","kind":"OCR"})", "set_record_pins", "request", R"({"outcome":"running","source":"mcp"})", true},
      {"create_tag", R"({"requestId":"r-1","kind":7})", "create_tag", "request", R"({"outcome":"running","source":"mcp"})", true},
      // Outside the catalogue: "unknown_tool", a request, never an identity.
      {"no_such_tool", R"({"requestId":"r-1","kind":"ocr"})", "unknown_tool", "request", R"({"outcome":"running","source":"mcp","kind":"ocr"})", false},
      {"ADD_IMAGE", R"({"requestId":"r-1"})", "unknown_tool", "request", R"({"outcome":"running","source":"mcp"})", false},
  };
  for (const Case& c : cases) {
    const ToolCallActivity activity = begin(audit_call(c.name, c.arguments));
    // Rows pile up over the loop, so the one for this case is fetched by its id.
    auto found = rows("id='" + activity.id + "'");
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0].tool, c.tool) << c.name;
    // The returned activity and the stored row must carry the same label. For a name outside the
    // catalogue both say unknown_tool, so the name sent by the caller does not end up in the
    // table.
    EXPECT_EQ(activity.tool, c.tool) << c.name;
    EXPECT_EQ(found[0].category, c.category) << c.name;
    EXPECT_EQ(found[0].activity, c.activity) << c.name;
    EXPECT_EQ(activity.request.has_value(), c.identity) << c.name;
  }

  // A name that is not text, or no params at all: the unknown tool.
  const ToolCallActivity nameless = begin(audit_json(R"({"id":1,"method":"tools/call","params":{"name":5}})"));
  EXPECT_EQ(nameless.tool, "unknown_tool");
  EXPECT_EQ(rows("id='" + nameless.id + "'").at(0).category, "request");
}

// An identity needs a requestId of 1 to 48 characters made of ASCII letters, digits and dashes.
// Anything else still opens a row, but without the link to a write row.
TEST_F(AuditTest, RequestIdsMakeAnIdentityOnlyInTheirShape) {
  struct Case {
    const char* arguments;
    bool identity;
  };
  // The two sides of the length limit: 48 characters are accepted and 49 are not.
  const std::string id48(48, 'x'), id49(49, 'x');
  const Case cases[] = {
      {R"({"requestId":"a"})", true},
      {R"({"requestId":"ABC-def-012"})", true},
      {R"({"requestId":""})", false},
      {R"({"requestId":"a_b"})", false},
      {R"({"requestId":"a b"})", false},
      {R"({"requestId":"é"})", false},
      {R"({"requestId":12})", false},
      {R"({"requestId":null})", false},
      {"{}", false},
      {R"("requestId")", false},
  };
  for (const Case& c : cases) {
    // add_paste_text is a tool that can have an identity, so the shape of the requestId is what
    // decides in each case.
    const ToolCallActivity a = begin(audit_call("add_paste_text", c.arguments));
    EXPECT_EQ(a.request.has_value(), c.identity) << c.arguments;
  }
  EXPECT_TRUE(begin(audit_call("add_paste_text", R"({"requestId":")" + id48 + "\"}")).request.has_value());
  EXPECT_FALSE(begin(audit_call("add_paste_text", R"({"requestId":")" + id49 + "\"}")).request.has_value());

  // The identity's fingerprint covers the name and the arguments as received, members unsorted.
  const ToolCallActivity a = begin(audit_call("add_image", R"({"requestId":"req-1","path":"/tmp/a.png"})"));
  // Fatal, because the optional is dereferenced in the next two checks.
  ASSERT_TRUE(a.request);
  EXPECT_EQ(a.request->request_id, "req-1");
  // A pinned digest that the handover tests below use again for the same name and arguments. If
  // the hashed text changes in any way, this value changes too, and fingerprints already stored
  // would stop matching.
  EXPECT_EQ(a.request->fingerprint, "7b62412ee6beac6fdd7aab5d6361a25cf51ce2c1e0e8762a3e455849998b2dbe");
}

TEST_F(AuditTest, FingerprintsFollowTheReceivedMemberOrder) {
  // The function takes a parsed value, so the extra space in the literal cannot influence the
  // digest. The order of the members can, and here search comes before kind.
  EXPECT_EQ(request_fingerprint("list_records", audit_json(R"({"search" : "é", "kind":"ocr"})")),
            "23bb5aede0bb2041bcfe22f5363066bb22cfc3b620f19f9c1c8ee7f44f57e85c");
  // Two objects with equal members in a different order count as different requests.
  EXPECT_NE(request_fingerprint("t", audit_json(R"({"a":1,"b":2})")),
            request_fingerprint("t", audit_json(R"({"b":2,"a":1})")));
  // The tool name is part of the hashed text, so equal arguments sent to two tools do not match
  // each other.
  EXPECT_NE(request_fingerprint("t", audit_json("{}")), request_fingerprint("u", audit_json("{}")));
  // Shows the hashed text itself: the tool name, a colon and the compact JSON of the arguments,
  // here t:{}.
  EXPECT_EQ(request_fingerprint("t", audit_json("{}")), sha256_hex_of("t:{}"));
}

// Checks how a response becomes two separate values: the outcome kept in the activity JSON and the
// state column.
TEST_F(AuditTest, OutcomesAndStatesOfResponses) {
  struct Case {
    const char* response;  // empty: no response
    const char* outcome;
    const char* state;
  };
  // A non-null error decides first and gives rejected, even with a result beside it; an error of
  // null counts as none. Next comes isError, which has to be the boolean true, so the text "true"
  // is ignored. After that a status from a known set becomes the outcome, and others, such as
  // running or added, fall back to completed.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Unknown tool"}})", "rejected", "failed"},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request"},"result":{"isError":false}})", "rejected", "failed"},
      {R"({"jsonrpc":"2.0","id":7,"error":null,"result":{"content":[]}})", "completed", "completed"},
      {R"({"jsonrpc":"2.0","id":7,"result":{"content":[],"isError":true}})", "failed", "failed"},
      {R"({"jsonrpc":"2.0","id":7,"result":{"structuredContent":{"status":"queued"},"isError":true}})", "failed", "failed"},
      {R"({"jsonrpc":"2.0","id":7,"result":{"isError":"true"}})", "completed", "completed"},
      {R"({"jsonrpc":"2.0","id":7,"result":{"structuredContent":{"status":"queued"}}})", "queued", "completed"},
      {R"({"jsonrpc":"2.0","id":7,"result":{"structuredContent":{"status":"filled"}}})", "filled", "completed"},
      {R"({"jsonrpc":"2.0","id":7,"result":{"structuredContent":{"status":"complete"}}})", "complete", "completed"},
      {R"({"jsonrpc":"2.0","id":7,"result":{"structuredContent":{"status":"submitted"}}})", "submitted", "completed"},
      {R"({"jsonrpc":"2.0","id":7,"result":{"structuredContent":{"status":"cancelled"}}})", "cancelled", "completed"},
      {R"({"jsonrpc":"2.0","id":7,"result":{"structuredContent":{"status":"transferring"}}})", "transferring", "completed"},
      // The tool's own "failed" is its outcome; only a JSON-RPC error or isError fails the row.
      {R"({"jsonrpc":"2.0","id":7,"result":{"structuredContent":{"status":"failed"}}})", "failed", "completed"},
      {R"({"jsonrpc":"2.0","id":7,"result":{"structuredContent":{"status":"running"}}})", "completed", "completed"},
      {R"({"jsonrpc":"2.0","id":7,"result":{"structuredContent":{"status":"added"}}})", "completed", "completed"},
      {R"({"jsonrpc":"2.0","id":7,"result":{"structuredContent":"queued"}})", "completed", "completed"},
      {"", "completed", "completed"},
  };
  for (const Case& c : cases) {
    // Needed because run() expects a single row at the end.
    store_.exec("DELETE FROM ai_operations");
    std::optional<json::Value> response;
    // An empty text stands for a call that ended without a response. The optional then stays
    // empty, and the row ends as completed.
    if (*c.response) response = audit_json(c.response);
    // get_ai_access is called without a kind or a text, so the activity holds just the outcome and
    // the source, and the whole JSON can be compared.
    const AuditRow row = run(audit_call("get_ai_access"), response);
    EXPECT_EQ(row.state, c.state) << c.response;
    EXPECT_EQ(row.activity, std::string(R"({"outcome":")") + c.outcome + R"(","source":"mcp"})") << c.response;
    EXPECT_EQ(row.ended_at_ms, kAuditNow) << c.response;
  }
}

TEST_F(AuditTest, TextLengthCountsScalarValuesOfASuccessfulSend) {
  // Five characters in fifteen bytes.
  const std::string five = "日本語の文";
  // Guards the literal: five characters of three bytes each make 15. If the source were saved in
  // another encoding, this would fail first and the length check below would not mislead.
  ASSERT_EQ(five.size(), 15u);
  const std::string args = R"({"requestId":"r-1","text":")" + five + "\"}";
  // The length is 5 and not 15, so characters are counted and not bytes.
  EXPECT_EQ(run(audit_call("send_text", args), audit_result(R"({"status":"submitted"})")).activity,
            R"({"outcome":"submitted","source":"mcp","textLength":5})");
  store_.exec("DELETE FROM ai_operations");
  // The same text with a failed result: no length is stored, because the text was not sent.
  EXPECT_EQ(run(audit_call("send_text", args), audit_result(R"({"error":"x"})", true)).activity,
            R"({"outcome":"failed","source":"mcp"})");
  store_.exec("DELETE FROM ai_operations");
  // fill_text gets a length as well, and it does so without a requestId.
  EXPECT_EQ(run(audit_call("fill_text", R"({"text":"ab"})"), audit_result(R"({"status":"filled"})")).activity,
            R"({"outcome":"filled","source":"mcp","textLength":2})");
  store_.exec("DELETE FROM ai_operations");
  // Not text, or another tool: no length.
  EXPECT_EQ(run(audit_call("fill_text", R"({"text":["ab"]})"), audit_result("{}")).activity,
            R"({"outcome":"completed","source":"mcp"})");
  store_.exec("DELETE FROM ai_operations");
  EXPECT_EQ(run(audit_call("add_paste_text", R"({"requestId":"r-1","text":"ab"})"), audit_result("{}")).activity,
            R"({"outcome":"completed","source":"mcp"})");
}

// Covers the three activity members taken from result lists: files, filesTruncated and
// resultCount.
TEST_F(AuditTest, FileSummariesOfTransfersAndTheResultCount) {
  // 101 entries: the first 100 looked at, the one with a path ending in "/" skipped but counted.
  json::Array files;
  // A path that ends in a slash has no file name, so this entry produces no summary. It still uses
  // up one of the 100 places that are looked at.
  files.push_back(audit_json(R"({"path":"/home/u/dir/","progress":{"phase":"sending"}})"));
  // Adds f1 to f100, which makes 101 entries together with the directory.
  for (int i = 1; i < 101; ++i)
    files.push_back(json::Object{{"path", "/tmp/f" + std::to_string(i) + ".txt"},
                                 {"progress", json::Object{{"phase", "sending"}}}});
  json::Object content{{"status", "transferring"}, {"files", json::Value(files)}};
  const json::Value response =
      json::Object{{"jsonrpc", "2.0"}, {"id", 7}, {"result", json::Object{{"structuredContent", content}}}};
  const AuditRow row = run(audit_call("get_transfer"), response);
  auto activity = json::parse(row.activity);
  ASSERT_TRUE(activity);
  const json::Array& summaries = activity->get("files")->as_array();
  // Entries 0 to 99 are examined: the directory and f1 to f99. That leaves 99 summaries, and f100
  // lies past the limit.
  ASSERT_EQ(summaries.size(), 99u);
  EXPECT_EQ(json::to_compact(summaries.front()), R"({"name":"f1.txt","phase":"sending"})");
  EXPECT_EQ(json::to_compact(summaries.back()), R"({"name":"f99.txt","phase":"sending"})");
  // True because the list had more than 100 entries. The skipped directory is not the reason.
  EXPECT_EQ(*activity->get("filesTruncated"), json::Value(true));
  // Counts the whole list of 101, including the directory and the entry past the limit.
  EXPECT_EQ(*activity->get("resultCount"), json::Value(101));

  struct Case {
    const char* tool;
    const char* response;
    const char* activity;
    const char* state;
  };
  // The summaries and the count follow different rules. Summaries need a transfer tool and a call
  // that did not fail, while the count needs just a list under one of the known keys. In the
  // cancel_transfer row the entry has no progress, so its phase is taken from the outcome
  // cancelled.
  const Case cases[] = {
      // Only queued, with no files: all four keys, the row completed.
      {"get_transfer", R"({"result":{"structuredContent":{"status":"queued","files":[]}}})",
       R"({"outcome":"queued","source":"mcp","files":[],"filesTruncated":false,"resultCount":0})", "completed"},
      {"cancel_transfer", R"({"result":{"structuredContent":{"status":"cancelled","files":[{"path":"C:\\x\\a.bin"}]}}})",
       R"({"outcome":"cancelled","source":"mcp","files":[{"name":"a.bin","phase":"cancelled"}],"filesTruncated":false,"resultCount":1})",
       "completed"},
      // A failed call keeps no summaries but still its count.
      {"send_files", R"({"result":{"structuredContent":{"files":[{"path":"/a"}]},"isError":true}})",
       R"({"outcome":"failed","source":"mcp","resultCount":1})", "failed"},
      // Files of a tool that does not send files are only counted.
      {"find_files", R"({"result":{"structuredContent":{"files":[{"path":"/a"},{"path":"/b"}]}}})",
       R"({"outcome":"completed","source":"mcp","resultCount":2})", "completed"},
      {"send_files", R"({"result":{"structuredContent":{"files":{"path":"/a"}}}})",
       R"({"outcome":"completed","source":"mcp"})", "completed"},
      // The first listed array wins: records, tags, groups, devices, files.
      {"list_records", R"({"result":{"structuredContent":{"tags":[1,2],"records":[1]}}})",
       R"({"outcome":"completed","source":"mcp","resultCount":1})", "completed"},
      {"list_groups", R"({"result":{"structuredContent":{"records":"x","groups":[1,2,3],"devices":[]}}})",
       R"({"outcome":"completed","source":"mcp","resultCount":3})", "completed"},
      {"list_devices", R"({"result":{"structuredContent":{"devices":[]}}})",
       R"({"outcome":"completed","source":"mcp","resultCount":0})", "completed"},
      {"list_tags", R"({"result":{"content":[{"type":"text","text":"[]"}]}})",
       R"({"outcome":"completed","source":"mcp"})", "completed"},
  };
  for (const Case& c : cases) {
    store_.exec("DELETE FROM ai_operations");
    const AuditRow r = run(audit_call(c.tool), audit_json(c.response));
    EXPECT_EQ(r.activity, c.activity) << c.tool << " " << c.response;
    EXPECT_EQ(r.state, c.state) << c.tool << " " << c.response;
  }
}

// The stored name is the last path component, with control characters removed and its length
// limited.
TEST(AuditFileSummaryTest, NamesAreCleanedAndCut) {
  const std::string e_acute = "\xC3\xA9";
  std::string long_name;
  // Each character takes two bytes, so the 300 characters fill 600 bytes. The expected cut at 240
  // characters is 480 bytes long, which a limit counted in bytes would miss.
  for (int i = 0; i < 300; ++i) long_name += e_acute;
  std::string cut;
  for (int i = 0; i < 240; ++i) cut += e_acute;
  struct Case {
    std::string path;
    std::string name;
  };
  // Slash and backslash both separate, also when mixed in one path, so a\b/c\d.txt gives d.txt.
  // The bytes C2 85 and C2 9F are control characters and go, while C2 A0, the no-break space,
  // stays. With a control character in front of the long name the result still has 240 characters,
  // because the removal comes before the cut.
  const Case cases[] = {
      {"/a/b/c.txt", "c.txt"},
      {"C:\\Users\\u\\y.png", "y.png"},
      {"a\\b/c\\d.txt", "d.txt"},
      {"plain.txt", "plain.txt"},
      {"/a/dir/", ""},
      {"C:\\dir\\", ""},
      {"", ""},
      // Controls of both ranges go before the cut; what is left is kept in order.
      {std::string("/x/a\x01\tb\x7F") + "\xC2\x85" + "c\xC2\x9F" + "d" + "\xC2\xA0", "abcd\xC2\xA0"},
      {std::string("/x/\n\r\x1F"), ""},
      {"/x/" + long_name, cut},
      {"/x/\x01" + long_name, cut},
      {"/x/" + std::string("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(summary_file_name(c.path), c.name) << c.path;
}

// Fixes the order in which an entry's fields decide its phase, and when the call's outcome is used
// instead.
TEST(AuditFileSummaryTest, PhasesFromTheEntryThenTheOutcome) {
  struct Case {
    const char* entry;
    const char* outcome;
    const char* phase;  // empty: the entry gives no summary
  };
  // An error on the entry or in its progress wins and gives failed, then paused set to true, then
  // the phase text. There error is renamed to failed and pending to queued. A phase that is not
  // recognised falls back to the outcome: queued and cancelled are taken over, while completed and
  // submitted give unknown. The text paused is not recognised as a phase; the boolean alone marks
  // a pause.
  const Case cases[] = {
      {R"({"path":"/f","error":"disk full","progress":{"phase":"complete"}})", "completed", "failed"},
      {R"({"path":"/f","error":null,"progress":{"phase":"complete"}})", "completed", "complete"},
      {R"({"path":"/f","progress":{"error":{"code":1},"paused":true}})", "completed", "failed"},
      {R"({"path":"/f","progress":{"error":null,"paused":true,"phase":"sending"}})", "completed", "paused"},
      {R"({"path":"/f","progress":{"paused":false,"phase":"sending"}})", "completed", "sending"},
      {R"({"path":"/f","progress":{"phase":"error"}})", "completed", "failed"},
      {R"({"path":"/f","progress":{"phase":"pending"}})", "completed", "queued"},
      {R"({"path":"/f","progress":{"phase":"preparing"}})", "queued", "preparing"},
      {R"({"path":"/f","progress":{"phase":"receiving"}})", "completed", "receiving"},
      {R"({"path":"/f","progress":{"phase":"completed"}})", "completed", "completed"},
      {R"({"path":"/f","progress":{"phase":"connecting"}})", "completed", "connecting"},
      {R"({"path":"/f","progress":{"phase":"transferring"}})", "completed", "transferring"},
      {R"({"path":"/f","progress":{"phase":"cancelled"}})", "completed", "cancelled"},
      {R"({"path":"/f","progress":{"phase":"paused"}})", "completed", "unknown"},
      {R"({"path":"/f","progress":{"phase":"Sending"}})", "queued", "queued"},
      {R"({"path":"/f","progress":{"phase":7}})", "cancelled", "cancelled"},
      {R"({"path":"/f"})", "submitted", "unknown"},
      {R"({"path":"/f","progress":"sending"})", "completed", "unknown"},
      {R"({"path":7})", "completed", ""},
      {R"({"name":"f"})", "completed", ""},
      {R"("/f")", "completed", ""},
  };
  for (const Case& c : cases) {
    // A list with a single entry, so the answer holds one summary or, when the path is missing or
    // not text, none.
    json::Array files{audit_json(c.entry)};
    const auto summaries = file_summaries(files, c.outcome);
    if (!*c.phase) {
      EXPECT_TRUE(summaries.empty()) << c.entry;
      continue;
    }
    ASSERT_EQ(summaries.size(), 1u) << c.entry;
    // Each entry with a path uses /f, so the name is the same throughout and the phase is what
    // varies.
    EXPECT_EQ(summaries[0], (ActivityFile{"f", c.phase})) << c.entry;
  }
}

// When a call had its own write row, that row takes over the source and the activity row goes
// away, so one write does not appear twice in the history.
TEST_F(AuditTest, AFinishedWriteHandsTheActivityToTheWriteRow) {
  const std::string args = R"({"requestId":"req-1","path":"/tmp/a.png"})";
  // The digest of add_image with exactly these arguments, as pinned in the identity test. Changing
  // args means changing it too.
  const std::string fingerprint = "7b62412ee6beac6fdd7aab5d6361a25cf51ce2c1e0e8762a3e455849998b2dbe";
  const json::Value ok = audit_result(R"({"requestId":"req-1","status":"added"})");
  struct Case {
    const char* label;
    const char* write_state;     // the write row the tool leaves; empty for none
    const char* write_activity;  // its activity_json
    std::string write_fingerprint;
    // True when a write row has the request's id and fingerprint and has finished, whether as
    // completed or failed.
    bool handed_over;
    const char* write_activity_after;
  };
  // The write row keeps what it already had: {"note":1,"source":"x"} becomes
  // {"note":1,"source":"mcp"}, and an empty activity text is treated like {}. A running write row,
  // one with another fingerprint or a missing one leaves the activity row in place with its own
  // outcome.
  const Case cases[] = {
      {"completed, empty activity", "completed", "", fingerprint, true, R"({"source":"mcp"})"},
      {"completed, default activity", "completed", "{}", fingerprint, true, R"({"source":"mcp"})"},
      {"failed, own activity", "failed", R"({"note":1,"source":"x"})", fingerprint, true, R"({"note":1,"source":"mcp"})"},
      {"still running", "running", "{}", fingerprint, false, "{}"},
      {"other arguments", "completed", "{}", std::string(64, '0'), false, "{}"},
      {"no write row", "", "", fingerprint, false, ""},
  };
  for (const Case& c : cases) {
    store_.exec("DELETE FROM ai_operations");
    const ToolCallActivity activity = begin(audit_call("add_image", args));
    ASSERT_TRUE(activity.request) << c.label;
    // No write row exists yet at this point, so the call counts as new.
    EXPECT_FALSE(activity.replay) << c.label;
    // Plays the tool's part and must stay between begin and finish. Seeded before begin, the row
    // would turn the call into a replay; seeded after finish, there would be nothing to hand over
    // to.
    if (*c.write_state) seed_write_row("req-1", c.write_fingerprint, c.write_state, c.write_activity);
    ASSERT_TRUE(finish_ai_operation(store_.storage(), activity, ok)) << c.label;
    auto request_rows = rows("category='request'");
    auto write_rows = rows("category='write'");
    if (c.handed_over) {
      EXPECT_TRUE(request_rows.empty()) << c.label;
    } else {
      ASSERT_EQ(request_rows.size(), 1u) << c.label;
      EXPECT_EQ(request_rows[0].state, "completed") << c.label;
      EXPECT_EQ(request_rows[0].activity, R"({"outcome":"completed","source":"mcp"})") << c.label;
    }
    if (*c.write_state) {
      ASSERT_EQ(write_rows.size(), 1u) << c.label;
      EXPECT_EQ(write_rows[0].activity, c.write_activity_after) << c.label;
      // The handover changes the activity of the write row but not its state, so a failed write
      // stays failed even though the response here reports success.
      EXPECT_EQ(write_rows[0].state, c.write_state) << c.label;
    }
  }
}

// Two situations in which a matching write row exists but must not be touched.
TEST_F(AuditTest, AReplayedOrUnidentifiedWriteKeepsItsOwnRow) {
  const std::string args = R"({"requestId":"req-1","path":"/tmp/a.png"})";
  const std::string fingerprint = "7b62412ee6beac6fdd7aab5d6361a25cf51ce2c1e0e8762a3e455849998b2dbe";
  // The operation existed before the call: a replay, whose activity row stays.
  seed_write_row("req-1", fingerprint, "completed", "{}");
  const ToolCallActivity replay = begin(audit_call("add_image", args));
  // The replay mark is set at begin, when the write row is already present. It tells finish that
  // this call did not create that row.
  EXPECT_TRUE(replay.replay);
  ASSERT_TRUE(finish_ai_operation(store_.storage(), replay, audit_result("{}")));
  EXPECT_EQ(rows("category='request'").size(), 1u);
  // The activity is still {}, without a source, so the first call keeps its record.
  EXPECT_EQ(rows("category='write'").at(0).activity, "{}");

  // A 49-character request id: no identity, the request row gets the handler's outcome.
  store_.exec("DELETE FROM ai_operations");
  const std::string id49(49, 'r');
  const std::string long_args = R"({"requestId":")" + id49 + R"(","path":"/tmp/a.png"})";
  // One character over the limit, so finish has no identity to look up a write row with.
  const ToolCallActivity unidentified = begin(audit_call("add_image", long_args));
  EXPECT_FALSE(unidentified.request);
  // The seeded row has the right id and fingerprint for this call. The missing identity is
  // therefore the one thing that prevents the handover.
  seed_write_row(id49, request_fingerprint("add_image", audit_json(long_args)), "completed", "{}");
  ASSERT_TRUE(finish_ai_operation(store_.storage(), unidentified,
                                  audit_json(R"({"id":7,"error":{"code":-32602,"message":"x"}})")));
  const auto request_rows = rows("category='request'");
  ASSERT_EQ(request_rows.size(), 1u);
  EXPECT_EQ(request_rows[0].state, "failed");
  EXPECT_EQ(request_rows[0].activity, R"({"outcome":"rejected","source":"mcp"})");
  EXPECT_EQ(rows("category='write'").at(0).activity, "{}");
}

// Triggers make a chosen statement fail, so each database step of the audit can be broken
// separately without changing the code under test.
TEST_F(AuditTest, FailedStatementsLeaveNoTransactionOpen) {
  // An insertion refused by the database: the error, nothing written, no transaction left open.
  store_.exec("CREATE TRIGGER audit_refuse_insert BEFORE INSERT ON ai_operations BEGIN SELECT RAISE(ABORT, 'no rows'); END");
  auto begun = begin_ai_operation(store_.storage(), audit_call("list_tags"), kActivitySourceMcp);
  ASSERT_FALSE(begun);
  // The text raised by the trigger must appear in the error, so the cause is not replaced by a
  // general message.
  EXPECT_NE(begun.error().find("no rows"), std::string::npos) << begun.error();
  // Autocommit is on again, which means the transaction was ended. On a connection with an open
  // transaction, the next BEGIN would fail.
  EXPECT_TRUE(writer().is_autocommit());
  store_.exec("DROP TRIGGER audit_refuse_insert");

  // A refused final update keeps the row running and rolls back.
  const ToolCallActivity activity = begin(audit_call("list_tags"));
  // Created after begin, so the insertion goes through and the final update is what gets refused.
  store_.exec("CREATE TRIGGER audit_refuse_update BEFORE UPDATE ON ai_operations BEGIN SELECT RAISE(ABORT, 'frozen'); END");
  auto finished = finish_ai_operation(store_.storage(), activity, audit_result("{}"));
  ASSERT_FALSE(finished);
  EXPECT_TRUE(writer().is_autocommit());
  store_.exec("DROP TRIGGER audit_refuse_update");
  // Shows that a row whose end could not be written keeps looking like an open call.
  EXPECT_EQ(only_row().state, "running");

  // A refused handover delete keeps both rows as they were.
  store_.exec("DELETE FROM ai_operations");
  const std::string args = R"({"requestId":"req-1","path":"/tmp/a.png"})";
  const ToolCallActivity write = begin(audit_call("add_image", args));
  // Uses the fingerprint of the activity itself, so the handover conditions are met and finish
  // reaches the delete that the trigger refuses.
  seed_write_row("req-1", write.request->fingerprint, "completed", "{}");
  store_.exec("CREATE TRIGGER audit_refuse_delete BEFORE DELETE ON ai_operations BEGIN SELECT RAISE(ABORT, 'kept'); END");
  ASSERT_FALSE(finish_ai_operation(store_.storage(), write, audit_result("{}")));
  EXPECT_TRUE(writer().is_autocommit());
  // The handover changes one row and deletes another. With the delete refused, the change to the
  // write row must be undone as well, or the source would be recorded while the activity row still
  // exists.
  EXPECT_EQ(rows("category='write'").at(0).activity, "{}");
  EXPECT_EQ(rows("category='request'").at(0).state, "running");

  // A poisoned writer connection is refused before any statement.
  store_.storage().writer().mutex.mark_poisoned();
  // The poisoning stands at the end of the test because nothing here clears the mark again. Both
  // functions must answer with an error.
  EXPECT_FALSE(begin_ai_operation(store_.storage(), audit_call("list_tags"), kActivitySourceMcp));
  EXPECT_FALSE(finish_ai_operation(store_.storage(), write, audit_result("{}")));
}

// Checks that an event reaches the listener with the target main and a null payload, and that a
// name with a forbidden character sends nothing at all.
TEST(AuditEventTest, EventsGoToTheMainWindowOnlyUnderTheNameRule) {
  struct Seen {
    std::string name, target;
    json::Value payload;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  // The listener refers to the local mutex and vector, and it copies the views it is given, since
  // they need not outlive the call.
  const int listener = events().add_listener([&](std::string_view name, const json::Value& payload, std::string_view target) {
    std::lock_guard lock(mutex);
    seen.push_back({std::string(name), std::string(target), payload});
  });
  struct Case {
    const char* name;
    bool allowed;
  };
  // The accepted names use ASCII letters, digits, dash, slash, colon and underscore. Space, dot,
  // line break, asterisk and a non-ASCII letter are refused.
  const Case cases[] = {
      {"ai-operation-history-changed", true}, {"ai/workspace:changed_2", true}, {"AI_X", true},
      {"has space", false}, {"dot.name", false}, {"line\n", false}, {"caf\xC3\xA9", false}, {"a*", false},
  };
  for (const Case& c : cases) {
    {
      // The lock ends with this block, before the event is sent. The listener takes the same
      // mutex, so holding it across the call below would block a delivery.
      std::lock_guard lock(mutex);
      seen.clear();
    }
    EXPECT_EQ(emit_to_main_window(c.name).ok(), c.allowed) << c.name;
    std::lock_guard lock(mutex);
    if (!c.allowed) {
      // A refusal must come before delivery, so the error alone is not enough here.
      EXPECT_TRUE(seen.empty()) << c.name;
      continue;
    }
    // One event, checked right after the call returns, so delivery has to be finished by then.
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].name, c.name);
    EXPECT_EQ(seen[0].target, "main");
    EXPECT_TRUE(seen[0].payload.is_null());
  }
  // The listener holds references to locals of this test, so it has to go before they do.
  events().remove_listener(listener);
}

// ---------------------------------------------------------------------------------------------
// The audited endpoint request.

class AuditedRequestTest : public AuditTest {
 protected:
  // The base class comes first, so the fixed clock is in place before the configuration, the
  // states and the hooks are set up.
  void SetUp() override {
    AuditTest::SetUp();
    // Points the configuration lookup at the scratch directory, so the request handler reads the
    // files written by this fixture.
    set_config_dir_override(config_.path());
    saved_.ai_enabled = true;
    saved_.token = kAuditToken;
    saved_.port = 23456;
    // The handler compares the admitted configuration with the stored one, so the files must hold
    // the same token, port and switch as saved_. A test that changes saved_ has to write it again.
    ASSERT_TRUE(write_automation_config(saved_, config_.path()));
    // Kept as a member and registered as a state, so a test can lock, reset or poison the same
    // object the handler uses.
    automation_ = std::make_shared<AutomationState>();
    states_.manage<AutomationState>(automation_);
    states_.manage<StorageState>(std::make_shared<StorageState>(store_.state()));
    listener_ = events().add_listener([this](std::string_view name, const json::Value&, std::string_view target) {
      // Other events are ignored, so the counts in the tests are about history changes alone.
      if (name != "ai-operation-history-changed") return;
      std::lock_guard lock(mutex_);
      history_events_.push_back(std::string(target));
    });
    // Replaces the real tool call. The function in tool_ is looked up at the time of the call, so
    // a test can assign a new one after SetUp.
    set_call_automation_tool_hook([this](const AppHandle&, std::string_view name, const json::Value& arguments) {
      // Counted before the tool runs, so a tool that throws is counted too.
      ++tool_calls_;
      return tool_(name, arguments);
    });
  }
  // The hook and the listener both capture this fixture and must be gone before it is destroyed.
  // The base class goes last, mirroring SetUp.
  void TearDown() override {
    set_call_automation_tool_hook(nullptr);
    events().remove_listener(listener_);
    set_config_dir_override(std::nullopt);
    AuditTest::TearDown();
  }

  // The second argument is the configuration under which the request was let in. Passing one that
  // differs from the files imitates a change of access between admission and execution.
  Result<std::optional<json::Value>> handle(std::string_view text, const Config& admitted) {
    return handle_audited_mcp_request(AppHandle{&states_, nullptr}, audit_json(text), admitted);
  }
  Result<std::optional<json::Value>> handle(std::string_view text) { return handle(text, saved_); }
  // Returns a copy made under the lock, because the listener may append from another thread.
  std::vector<std::string> history_events() {
    std::lock_guard lock(mutex_);
    return history_events_;
  }
  // A fatal check inside a helper leaves just the helper, and that is enough to avoid reading the
  // error of a successful result.
  static void expect_refused(const Result<std::optional<json::Value>>& r, std::string_view code) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), code);
  }
  // No row, no event, no tool run.
  void expect_nothing_recorded() {
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(history_events().empty());
    EXPECT_EQ(tool_calls_, 0);
  }

  ScratchDir config_;
  Config saved_;
  std::shared_ptr<AutomationState> automation_;
  StateRegistry states_;
  // The default tool succeeds with a small object. Tests that care about what happens during the
  // call put their own function here.
  std::function<Result<json::Value>(std::string_view, const json::Value&)> tool_ =
      [](std::string_view, const json::Value&) -> Result<json::Value> { return json::Value(json::Object{{"ok", true}}); };
  int tool_calls_ = 0;
  int listener_ = 0;
  std::mutex mutex_;
  std::vector<std::string> history_events_;
};

// A read tool without a requestId: its row has the category read and there is no handover, so the
// row is still there after the call.
const char* const kAuditGetAccess =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_ai_access","arguments":{}}})";

// Looks at locks and rows from inside the tool, the one point between the opening and the closing
// of the activity.
TEST_F(AuditedRequestTest, ACallRunsUnderTheConfigurationLockBetweenItsTwoTransactions) {
  tool_ = [this](std::string_view name, const json::Value&) -> Result<json::Value> {
    EXPECT_EQ(name, "get_ai_access");
    // The configuration lock is held for the whole call ...
    EXPECT_FALSE(settings_write_lock().try_lock());
    // ... while the automation state and the writer connection are free for the tool.
    EXPECT_TRUE(automation_->mutex.try_lock());
    // The successful try_lock has to be undone by hand. Left locked, it would stand in the way of
    // the handler once the tool returns; the same goes for the writer mutex below.
    automation_->mutex.unlock();
    EXPECT_TRUE(store_.storage().writer().mutex.try_lock());
    store_.storage().writer().mutex.unlock();
    // The row is open while the tool runs.
    auto open = rows();
    // The lambda returns a value, so fatal checks cannot be used in it. The size is checked
    // softly, and the state is read when there is a row.
    EXPECT_EQ(open.size(), 1u);
    if (!open.empty()) EXPECT_EQ(open[0].state, "running");
    return json::Value(json::Object{{"devices", json::Array{1, 2}}});
  };
  auto r = handle(kAuditGetAccess);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(tool_calls_, 1);
  const AuditRow row = only_row();
  EXPECT_EQ(row.tool, "get_ai_access");
  EXPECT_EQ(row.category, "read");
  EXPECT_EQ(row.state, "completed");
  // One event for the whole call, although the row is written twice.
  EXPECT_EQ(history_events(), std::vector<std::string>{"main"});
  // Released afterwards.
  ASSERT_TRUE(settings_write_lock().try_lock());
  // Gives back the lock this test took to prove it was free.
  settings_write_lock().unlock();
}

// An exception from the tool must not leave the row running or the configuration locked.
TEST_F(AuditedRequestTest, AToolThatThrowsEndsItsRowAsFailedAndFreesTheLock) {
  tool_ = [](std::string_view, const json::Value&) -> Result<json::Value> { throw std::runtime_error("tool broke"); };
  // The exception passes through to the caller unchanged; the cleanup happens on the way out and
  // does not turn it into an error result.
  EXPECT_THROW((void)handle(kAuditGetAccess), std::runtime_error);
  const AuditRow row = only_row();
  EXPECT_EQ(row.state, "failed");
  // There is no response to derive an outcome from. Unlike a finish with an empty response, which
  // gives completed, this path must say failed.
  EXPECT_EQ(row.activity, R"({"outcome":"failed","source":"mcp"})");
  EXPECT_EQ(history_events(), std::vector<std::string>{"main"});
  // If the lock stayed held, later calls and changes to the settings would be stuck.
  ASSERT_TRUE(settings_write_lock().try_lock());
  settings_write_lock().unlock();
  // The next call runs normally.
  tool_ = [](std::string_view, const json::Value&) -> Result<json::Value> { return json::Value(json::Object{}); };
  EXPECT_TRUE(handle(kAuditGetAccess));
}

// Requests that are valid but not audited are answered without a trace in the history.
TEST_F(AuditedRequestTest, OnlyToolCallsLeaveRowsAndEvents) {
  // The first entry is a tools/call without an id. It names a real tool, and the tool must still
  // not run.
  const char* silent[] = {
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"get_ai_access","arguments":{}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
      R"({"jsonrpc":"2.0","id":4,"method":"prompts/list"})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
  };
  for (const char* text : silent) {
    auto r = handle(text);
    ASSERT_TRUE(r) << text << ": " << r.error();
  }
  // Stands before the extra call below and covers the whole loop: no row, no event and no tool
  // call.
  expect_nothing_recorded();
  // A notification gets no response.
  auto note = handle(silent[0]);
  ASSERT_TRUE(note);
  // Success with an empty optional: the request was handled, and there is nothing to send back.
  EXPECT_FALSE(note->has_value());
}

// A call refused before it reaches the tool still leaves a row, so the history shows attempts as
// well as successes.
TEST_F(AuditedRequestTest, RejectedAndRefusedCallsAreRecordedWithTheirOutcome) {
  struct Case {
    const char* request;
    const char* tool;
    const char* category;
    const char* outcome;
    const char* state;
  };
  // The first two rows end in a JSON-RPC error and are rejected. The third is a valid call that
  // lacks permission; it gets a normal result with isError, so its outcome is failed.
  const Case cases[] = {
      {R"({"jsonrpc":"1.0","id":1,"method":"tools/call","params":{"name":"get_ai_access","arguments":{}}})",
       "get_ai_access", "read", "rejected", "failed"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"no_such_tool","arguments":{}}})",
       "unknown_tool", "request", "rejected", "failed"},
      // Every grant off: a read tool is refused by a tool error.
      {R"({"jsonrpc":"2.0","id":"q","method":"tools/call","params":{"name":"list_records","arguments":{"kind":"ocr"}}})",
       "list_records", "read", "failed", "failed"},
  };
  saved_.permissions = Permissions{};
  // Written again so that the files match the changed saved_, which handle() passes as the
  // admitted configuration. Otherwise the re-check would compare two different configurations.
  ASSERT_TRUE(write_automation_config(saved_, config_.path()));
  for (const Case& c : cases) {
    store_.exec("DELETE FROM ai_operations");
    auto r = handle(c.request);
    ASSERT_TRUE(r) << c.request << ": " << r.error();
    const AuditRow row = only_row();
    EXPECT_EQ(row.tool, c.tool) << c.request;
    EXPECT_EQ(row.category, c.category) << c.request;
    EXPECT_EQ(row.state, c.state) << c.request;
    // Compares just the outcome, because the third request also has a kind in its activity.
    EXPECT_EQ(json::parse(row.activity)->get("outcome")->as_string(), c.outcome) << c.request;
  }
  EXPECT_EQ(tool_calls_, 0);
  // One event for each of the three cases, refused or not.
  EXPECT_EQ(history_events().size(), 3u);
}

// The re-check runs before the activity is opened, so a caller who has lost access leaves no row.
TEST_F(AuditedRequestTest, ChangedAccessRefusesTheCallBeforeAnythingIsRecorded) {
  Config other_token = saved_;
  // Differs from the stored token in the last character alone, so the comparison has to cover the
  // full length.
  other_token.token = std::string(63, 'a') + "b";
  Config short_token = saved_;
  // A true prefix of the stored token. A comparison limited to the shorter length would accept it.
  short_token.token = std::string(63, 'a');
  Config other_port = saved_;
  // The token is right and the port is not, so the port is part of the comparison.
  other_port.port = 23457;
  for (const Config* admitted : {&other_token, &short_token, &other_port}) {
    expect_refused(handle(kAuditGetAccess, *admitted), "TRANSFER_ACCESS_DENIED");
  }
  // AI access switched off since the admission.
  Config off = saved_;
  // The admitted configuration still has access switched on; the files no longer do. Token and
  // port stay equal, so the switch alone causes the refusal.
  off.ai_enabled = false;
  ASSERT_TRUE(write_automation_config(off, config_.path()));
  {
    std::lock_guard lock(automation_->mutex);
    automation_->fields.reset();  // the cache goes: the next read sees the files
  }
  expect_refused(handle(kAuditGetAccess), "TRANSFER_ACCESS_DENIED");

  // Covers the four refusals above together: no rows, no events and no tool calls.
  expect_nothing_recorded();
}

// Breaks one thing at a time and expects a distinct answer where the cause can be told apart. The
// steps are ordered so that the repairable ones come first.
TEST_F(AuditedRequestTest, UnavailableStatesAndStoreRunNothing) {
  // Unreadable settings: the loader's text.
  tova::testing::write_file(config_.path() / std::string(kMainSettingsFileName), "{not json");
  // The next step works with repaired files and gets a different error, so a failed read is not
  // remembered.
  expect_refused(handle(kAuditGetAccess), "TRANSFER_SETTINGS_READ_FAILED");
  ASSERT_TRUE(write_automation_config(saved_, config_.path()));

  // The activity cannot be opened: the tool is not run.
  store_.exec("CREATE TRIGGER audit_refuse_insert BEFORE INSERT ON ai_operations BEGIN SELECT RAISE(ABORT, 'no'); END");
  // If the call cannot be recorded, it is not carried out. The database text is replaced by a
  // fixed code here, unlike in begin_ai_operation itself.
  expect_refused(handle(kAuditGetAccess), "AI_ACTIVITY_UNAVAILABLE");
  // Removed so that the failures that follow have their own cause.
  store_.exec("DROP TRIGGER audit_refuse_insert");

  // A poisoned store lock: its own text.
  try {
    // The exclusive holder is destroyed while the exception unwinds, and that marks the lock as
    // poisoned. The exception is thrown for this purpose and caught at once.
    auto held = write_storage_state(store_.state());
    throw std::runtime_error("unwinds the exclusive holder");
  } catch (const std::runtime_error&) {
  }
  expect_refused(handle(kAuditGetAccess), "存储状态读锁已损坏");

  // A poisoned automation state.
  automation_->mutex.mark_poisoned();
  // The store lock is still poisoned from the step above, yet the answer is about the automation
  // state. So that state is checked before the store.
  expect_refused(handle(kAuditGetAccess), "TRANSFER_STATE_UNAVAILABLE");

  // No states at all.
  StateRegistry empty;
  // A registry without any states gives the same code as a poisoned automation state.
  expect_refused(handle_audited_mcp_request(AppHandle{&empty, nullptr}, audit_json(kAuditGetAccess), saved_),
                 "TRANSFER_STATE_UNAVAILABLE");

  expect_nothing_recorded();
}

// A failure to close the activity comes too late to undo the tool's work, so it is reported on the
// side and the caller still gets the answer.
TEST_F(AuditedRequestTest, AnUnfinishedActivityIsReportedAndTheResponseStillGoesOut) {
  ScratchDir logs;
  auto diagnostics = AppDiagnostics::create(true, 14);
  // The writer gets its directory before the diagnostics are published, so an event that arrives
  // has somewhere to go.
  ASSERT_TRUE(initialize_app_diagnostics_writer(*diagnostics, logs.path()).ok());
  publish_app_diagnostic_sink(diagnostics);

  tool_ = [this](std::string_view, const json::Value&) -> Result<json::Value> {
    // Created inside the tool, after the row was inserted and before it is finished. Created
    // earlier in the test, it would serve as well, but here it marks exactly the step that fails.
    store_.exec("CREATE TRIGGER audit_refuse_update BEFORE UPDATE ON ai_operations BEGIN SELECT RAISE(ABORT, 'x'); END");
    return json::Value(json::Object{{"answer", 42}});
  };
  ::testing::internal::CaptureStderr();
  auto r = handle(kAuditGetAccess);
  // The captured text is fetched before the checks, so standard error is restored even if one of
  // them ends the test.
  const std::string err_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  // The tool's answer must be in the response despite the failed update.
  EXPECT_NE(json::to_compact(**r).find("42"), std::string::npos);
  // Compared in full, so the line names no request, tool or database text.
  EXPECT_EQ(err_text, "AI activity receipt could not be finalized\n");
  EXPECT_EQ(only_row().state, "running");
  // The event is sent although the final update failed; the row itself was inserted and the
  // history did change.
  EXPECT_EQ(history_events(), std::vector<std::string>{"main"});

  // Diagnostic events are written in the background. The loop waits until the queue is empty, at
  // most 2500 times 2 milliseconds, which is about five seconds.
  for (int i = 0; i < 2500 && diagnostics->counters().queued.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto read = fetch_app_diagnostic_events(*diagnostics);
  ASSERT_TRUE(read) << read.error();
  // Exactly one event: the failure is reported once, and the call adds no other diagnostics.
  ASSERT_EQ(read->events.size(), 1u);
  EXPECT_EQ(read->events[0].operation, AppDiagnosticOperation::HistoryWrite);
  // The writer is stopped while its log directory still exists, since logs is removed at the end
  // of the test.
  EXPECT_TRUE(shutdown_app_diagnostics_writer(*diagnostics));
  // The sink is shared by the whole process, so it is taken out again to keep later tests from
  // reporting into this object.
  publish_app_diagnostic_sink(nullptr);
}

}  // namespace
}  // namespace tova::automation
