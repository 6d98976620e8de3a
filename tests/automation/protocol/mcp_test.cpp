/*
 * Feeds JSON-RPC requests as text to handle_mcp_request and compares the compact answers byte for
 * byte, from the envelope checks through initialize, tools/list, tools/call and the prompts.
 * Requests pass through mcp_test_answer, which parses and dispatches them, and often on through
 * mcp_test_result, which peels off the result member. Tool calls leave the dispatcher through one
 * shared hook. McpTestExecutor puts a recorder into that slot for its own lifetime and empties it
 * at the end, so two recorders must not overlap. Tests that install the real tools, or that need
 * an empty slot, set the hook by hand.
 */
#include "automation/protocol/mcp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/catalogue/catalogue.h"
#include "automation/tools/install.h"
#include "commands/managed_state.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/json_record.h"

namespace tova::automation {
namespace {

// This tail starts at the error member and already holds the closing brace of the whole response,
// so the code using it puts the opening brace, jsonrpc, the id and a comma in front.
constexpr std::string_view kMcpTestInvalidRequest = R"("error":{"code":-32600,"message":"Invalid Request"}})";
// A missing grant is expected as a tool result with isError true and no structuredContent, not as
// a JSON-RPC error object.
constexpr std::string_view kMcpTestDenied =
    R"({"content":[{"type":"text","text":"AI permission denied. Enable the corresponding checkbox in Tovaline > AI access."}],"isError":true})";

// Every grant, by its stored name.
Permissions mcp_test_all_granted() {
  // Decoding stored text, instead of setting fields, makes this helper depend on the stored key
  // names as well: a renamed key shows up here.
  auto granted = json::decode_text<Permissions>(
      R"({"images":true,"paste":true,"references":true,"transfer":true,"groups":true,"tags":true,)"
      R"("favorites":true,"readText":{"images":true,"paste":true},"readNotes":true,)"
      R"("imagePaths":{"images":true,"paste":true},"actions":{"createRecords":true,"editText":true,)"
      R"("removeTags":true,"removeFavorites":true,"manageGroups":true,"managePins":true,"suggestCleanup":true}})");
  // After a failed decode the test is marked failed but goes on without any grants, so later
  // expectations may fail as a consequence of this one.
  EXPECT_TRUE(granted.ok());
  return granted.value_or(Permissions{});
}

// The dispatcher's answer to a request given as JSON text, written compactly; none for no answer.
std::optional<std::string> mcp_test_answer(std::string_view request_text, const Permissions& permissions = {},
                                           const AppHandle& app = {}) {
  // The text must itself be valid JSON, because the dispatcher takes a parsed value. A typo in a
  // test's request would otherwise end as nullopt and look like a notification that was rightly
  // left unanswered.
  auto request = json::parse(request_text);
  EXPECT_TRUE(request.ok()) << request_text;
  if (!request) return std::nullopt;
  // An empty optional is the dispatcher's way of saying that nothing is to be sent back. It is
  // passed on as it is, so tests can tell it from an answer holding null.
  std::optional<json::Value> response = handle_mcp_request(std::move(request).value(), permissions, app);
  if (!response) return std::nullopt;
  return json::to_compact(*response);
}

// The compact `result` member of a success answer (or the whole answer when it is not one).
std::string mcp_test_result(std::string_view request_text, const Permissions& permissions = {},
                            const AppHandle& app = {}) {
  std::optional<std::string> answer = mcp_test_answer(request_text, permissions, app);
  // The marker is not JSON, so a missing answer cannot match an expected result by accident.
  if (!answer) return "<no answer>";
  // The text was written by to_compact a moment ago and is expected to parse again.
  auto parsed = json::parse(*answer);
  const json::Value* result = parsed->get("result");
  // An error answer has no result member and comes back whole, which is why the refusals expected
  // further down spell out jsonrpc and id.
  return result ? json::to_compact(*result) : *answer;
}

// A tool executor for one test: records every call and answers with `reply`; the executor slot is
// emptied again afterwards.
struct McpTestExecutor {
  // The name and arguments are kept as owned strings, since the view and the reference passed to
  // the hook need not outlive the call. Arguments as compact text also let a test compare the
  // order of members.
  struct Call {
    AppHandle app;
    std::string name;
    std::string arguments;
  };
  std::vector<Call> calls;
  // A test may replace this with another value or with an error; the hook reads it when the call
  // comes in, so it must be set before the request is sent.
  Result<json::Value> reply = json::Value(json::Object{{"ok", true}});

  McpTestExecutor() {
    // The lambda holds a pointer to this object, so the object must stay at its address while the
    // hook is set. The deleted copy operations and the reset in the destructor keep to that.
    set_call_automation_tool_hook([this](const AppHandle& app, std::string_view name, const json::Value& arguments) {
      calls.push_back(Call{app, std::string(name), json::to_compact(arguments)});
      // A copy goes out, so a second call would get the same reply.
      return reply;
    });
  }
  // Without the reset, a tool call in a later test would run a lambda whose object is gone.
  ~McpTestExecutor() { set_call_automation_tool_hook({}); }
  McpTestExecutor(const McpTestExecutor&) = delete;
  McpTestExecutor& operator=(const McpTestExecutor&) = delete;
};

TEST(McpProtocolVersion, AcceptsExactlyTheThreeVersions) {
  struct Case {
    std::string_view text;
    bool accepted;
  };
  // The refused rows are near misses that only an exact match turns down: a space before or after,
  // a last digit cut off, the following day. The row with an explicit length holds the ten
  // characters of an accepted version plus a NUL, eleven in all, so a comparison that stopped at
  // the NUL would accept it.
  const std::vector<Case> cases = {
      {"2025-03-26", true},
      {"2025-06-18", true},
      {"2025-11-25", true},
      {"", false},
      {"2024-11-05", false},
      {"2025-11-25 ", false},
      {" 2025-11-25", false},
      {"2025-11-2", false},
      {std::string_view("2025-11-25\0", 11), false},
      {"2025-11-26", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_supported_protocol_version(c.text), c.accepted) << '"' << c.text << '"';
}

TEST(McpEnvelope, ErrorResponseShape) {
  EXPECT_EQ(json::to_compact(mcp_error_response(json::Value("x"), -32601, "Method not found")),
            R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Method not found"}})");
  // A request that could not be parsed has no id to echo; the member is still written, as JSON
  // null, and not left out.
  EXPECT_EQ(json::to_compact(mcp_error_response(nullptr, -32700, "Parse error")),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
}

// Every request shape the dispatcher refuses or accepts before a method runs, with its exact answer.
TEST(McpEnvelope, RequestChecksInOrder) {
  // The id is raw JSON text, so a string id has to bring its own quotes: invalid("1") expects the
  // number 1, while the row with id "a" passes the quotes along.
  auto invalid = [](std::string_view id) {
    return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) + "," + std::string(kMcpTestInvalidRequest);
  };
  // The message is inserted without escaping and must therefore hold no quotes or backslashes.
  auto error = [](std::string_view id, int code, std::string_view message) {
    return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) + R"(,"error":{"code":)" +
           std::to_string(code) + R"(,"message":")" + std::string(message) + R"("}})";
  };
  auto pong = [](std::string_view id) {
    return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) + R"(,"result":{}})";
  };
  struct Case {
    std::string_view request;
    std::string answer;
  };
  // The id 18446744073709551615 is the largest unsigned 64-bit integer; a detour through a double
  // would change its digits. The last row is the counterpart of the notification test:
  // notifications/initialized with an id is an ordinary request and gets "Method not found", while
  // without an id it gets no answer.
  const std::vector<Case> cases = {
      // Not an object, a batch included: id null whatever the elements hold.
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", invalid("null")},
      {"[]", invalid("null")},
      {R"("ping")", invalid("null")},
      {"null", invalid("null")},
      {"7", invalid("null")},
      // jsonrpc must be the string "2.0" exactly; the id is echoed whatever it is.
      {R"({"id":1,"method":"ping"})", invalid("1")},
      {R"({"jsonrpc":"2.0 ","id":1,"method":"ping"})", invalid("1")},
      {R"({"jsonrpc":2.0,"id":1,"method":"ping"})", invalid("1")},
      {R"({"jsonrpc":"1.0","id":[1],"method":"ping"})", invalid("[1]")},
      // Checked before a missing id makes it a notification.
      {R"({"jsonrpc":"2.1","method":"ping"})", invalid("null")},
      {R"({"jsonrpc":"2.0","method":5})", invalid("null")},
      // method absent or not a string.
      {R"({"jsonrpc":"2.0","id":"a"})", invalid(R"("a")")},
      {R"({"jsonrpc":"2.0","id":2,"method":["ping"]})", invalid("2")},
      // An id that is neither a number nor a string, echoed as given.
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", invalid("null")},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", invalid("true")},
      {R"({"jsonrpc":"2.0","id":[1,"x"],"method":"ping"})", invalid(R"([1,"x"])")},
      {R"({"jsonrpc":"2.0","id":{"n":1},"method":"ping"})", invalid(R"({"n":1})")},
      // Valid ids of every number kind and the empty string are echoed unchanged.
      {R"({"jsonrpc":"2.0","id":0,"method":"ping"})", pong("0")},
      {R"({"jsonrpc":"2.0","id":-7,"method":"ping"})", pong("-7")},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", pong("1.5")},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})", pong("18446744073709551615")},
      {R"({"jsonrpc":"2.0","id":"","method":"ping"})", pong(R"("")")},
      {R"({"jsonrpc":"2.0","id":"r-1","method":"ping","extra":{"ignored":true}})", pong(R"("r-1")")},
      // params: absent or an object; anything else, null included, before the method is looked up.
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{}})", pong("3")},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":null})", error("3", -32602, "Invalid params")},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":[]})", error("3", -32602, "Invalid params")},
      {R"({"jsonrpc":"2.0","id":3,"method":"no/such","params":"x"})", error("3", -32602, "Invalid params")},
      // Methods are matched byte for byte; other MCP methods are not offered.
      {R"({"jsonrpc":"2.0","id":4,"method":"Initialize"})", error("4", -32601, "Method not found")},
      {R"({"jsonrpc":"2.0","id":4,"method":"TOOLS/LIST"})", error("4", -32601, "Method not found")},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping "})", error("4", -32601, "Method not found")},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})", error("4", -32601, "Method not found")},
      {R"({"jsonrpc":"2.0","id":4,"method":"completion/complete"})", error("4", -32601, "Method not found")},
      {R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})", error("4", -32601, "Method not found")},
  };
  for (const Case& c : cases) {
    std::optional<std::string> answer = mcp_test_answer(c.request);
    // The assertion stops the test here, because the next line dereferences the optional.
    ASSERT_TRUE(answer.has_value()) << c.request;
    EXPECT_EQ(*answer, c.answer) << c.request;
  }
}

TEST(McpEnvelope, NotificationsAreNeitherAnsweredNorRun) {
  // The recorder is installed so that a tools/call wrongly run without an id leaves a trace;
  // silence alone would not show it.
  McpTestExecutor executor;
  // None of these has an id. Some also carry faults that would earn an error if an id were
  // present: an unknown tool, null params, an unknown method.
  const std::vector<std::string_view> notifications = {
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"get_ai_access","arguments":{}}})",
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"no_such_tool"}})",
      R"({"jsonrpc":"2.0","method":"ping","params":null})",
      R"({"jsonrpc":"2.0","method":"no/such"})",
  };
  // With the full set of grants, the lack of a tool run cannot be put down to a permission
  // refusal.
  for (std::string_view request : notifications)
    EXPECT_EQ(mcp_test_answer(request, mcp_test_all_granted()), std::nullopt) << request;
  EXPECT_TRUE(executor.calls.empty());
}

TEST(McpInitialize, AnswersTheFixedIdentityAndEchoesAnAcceptedVersion) {
  // The tail begins right after the closing quote of the version and is the same for each row. The
  // instructions are taken from mcp_instructions itself, escaped as JSON, because their wording is
  // pinned separately in TheExactText.
  const std::string expected_tail =
      std::string(R"(,"capabilities":{"tools":{"listChanged":true},"prompts":{}},)") +
      R"("serverInfo":{"name":"Tovaline","version":"1.4.0"},"instructions":)" + json::quoted(mcp_instructions()) + "}";
  struct Case {
    std::string_view params;
    std::string_view version;
  };
  // A version that is unknown, empty, not a string or absent is answered with 2025-11-25 and not
  // with an error, leaving the client to decide. The number 7 as clientInfo shows that the other
  // members do not affect the answer.
  const std::vector<Case> cases = {
      {R"(,"params":{"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"(,"params":{"protocolVersion":"2025-03-26","capabilities":{"x":1},"clientInfo":7})", "2025-03-26"},
      {R"(,"params":{"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"(,"params":{"protocolVersion":"2024-11-05"})", "2025-11-25"},
      {R"(,"params":{"protocolVersion":""})", "2025-11-25"},
      {R"(,"params":{"protocolVersion":20250618})", "2025-11-25"},
      {R"(,"params":{})", "2025-11-25"},
      {"", "2025-11-25"},
  };
  for (const Case& c : cases) {
    // Each params fragment brings its own leading comma, so the empty one yields a request with no
    // params member at all.
    const std::string request = std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize")") +
                                std::string(c.params) + "}";
    EXPECT_EQ(mcp_test_result(request),
              std::string(R"({"protocolVersion":")") + std::string(c.version) + "\"" + expected_tail)
        << c.params;
  }
}

TEST(McpInstructions, TheExactText) {
  const std::string_view text = mcp_instructions();
  // The size counts bytes, not characters, and the text is partly Chinese. An edit to the
  // instructions needs a new digest below, and a new size whenever the byte count moves.
  EXPECT_EQ(text.size(), 5318u);
  EXPECT_EQ(sha256_hex_of(text), "d88c5f6e27174e33ac72017840016720b28942df572dfcf1dff3bd2f93ca5554");
  // Six paragraphs, joined by single line feeds, none at the end.
  std::size_t line_feeds = 0;
  for (char c : text) line_feeds += c == '\n';
  EXPECT_EQ(line_feeds, 5u);
  EXPECT_NE(text.back(), '\n');
  // Together with the count of five and the check of the last character, this rules out empty
  // paragraphs: five single separators leave exactly six pieces of text.
  EXPECT_EQ(text.find("\n\n"), std::string_view::npos);
  EXPECT_TRUE(text.starts_with("客户端连接时用标准 MCP tools/list"));
  EXPECT_TRUE(text.ends_with("缓存旧目录的客户端需重新连接一次。"));
}

TEST(McpToolsList, TheWholeCatalogueWhateverTheGrants) {
  const std::string none = mcp_test_result(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // This second request differs in two ways, a cursor and the full grants. Equal results show that
  // neither one filters or pages the list.
  const std::string all = mcp_test_result(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})",
                                          mcp_test_all_granted());
  EXPECT_EQ(none, all);
  auto parsed = json::parse(none);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->as_object().size(), 1u) << "no nextCursor or other member";
  const json::Value* tools = parsed->get("tools");
  ASSERT_TRUE(tools && tools->is_array());
  const std::vector<ToolDefinition>& catalogue = tool_catalogue();
  // The count is written out, so adding or dropping a tool means changing it here and in
  // EntriesAreACopy.
  ASSERT_EQ(tools->as_array().size(), 34u);
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const json::Value& entry = tools->as_array()[i];
    ASSERT_TRUE(entry.get("name") && entry.get("name")->is_string());
    EXPECT_EQ(entry.get("name")->as_string(), catalogue[i].name);
    // The keys are gathered in the order they are stored, so the comparison below pins the order
    // of the members as well as their names.
    std::vector<std::string> keys;
    for (const auto& member : entry.as_object()) keys.push_back(member.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema", "annotations"}));
  }
  // One entry whole, as a client reads it.
  EXPECT_EQ(json::to_compact(tools->as_array()[0]),
            R"({"name":"get_ai_access","description":"Inspect workspace/content grants, recordFilter and )"
            R"(per-workspace query limits once at session start or after a permission change. Reuse this )"
            R"(context during the task; does not grant access.","inputSchema":{"type":"object","properties":{},)"
            R"("required":[],"additionalProperties":false},"annotations":{"readOnlyHint":true,)"
            R"("destructiveHint":false,"openWorldHint":false}})");
}

TEST(McpToolsList, EntriesAreACopy) {
  json::Array first = tool_catalogue_entries();
  ASSERT_FALSE(first.empty());
  // The first array is damaged in content and in length. Had the function handed out shared
  // storage, the second call would show 33 entries with "changed" at the front.
  first.front() = json::Value("changed");
  first.pop_back();
  const json::Array second = tool_catalogue_entries();
  ASSERT_EQ(second.size(), 34u);
  EXPECT_EQ(second.front().get("name")->as_string(), "get_ai_access");
}

// The order of the tools/call checks and what each refusal answers; `runs` tells whether the
// executor is reached and with which arguments.
TEST(McpToolsCall, ChecksBeforeTheExecutor) {
  struct Case {
    std::string_view params;
    bool granted;
    std::string answer;           // the compact result, or the compact error object
    std::string_view runs = {};  // the arguments the executor got; empty: not called
  };
  // Faults in the name or the arguments are JSON-RPC errors, so mcp_test_result finds no result
  // member and returns the whole envelope, id 9 included.
  auto refusal = [](std::string_view message) {
    return std::string(R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":")") + std::string(message) +
           R"("}})";
  };
  // The recorder's default reply appears twice, once as escaped text for clients that read content
  // and once as structured content.
  const std::string ran = R"({"content":[{"type":"text","text":"{\"ok\":true}"}],"structuredContent":{"ok":true},"isError":false})";
  // The rows pin this order: the name is a string, the tool is known, the grant is there,
  // arguments is an object, the argument names fit. Leaving arguments out counts as an empty
  // object, but null does not. The tool get_ai_access also runs with no grant, so a client can
  // find out what it lacks.
  const std::vector<Case> cases = {
      {R"({})", true, refusal("Missing tool name")},
      {R"({"name":5})", true, refusal("Missing tool name")},
      {R"({"name":null,"arguments":{}})", true, refusal("Missing tool name")},
      {R"({"name":"no_such_tool"})", true, refusal("Unknown tool")},
      {R"({"name":"GET_AI_ACCESS"})", true, refusal("Unknown tool")},
      {R"({"name":"get_ai_access "})", true, refusal("Unknown tool")},
      // A refused tool is a tool result, and it comes before any argument test.
      {R"({"name":"list_devices"})", false, std::string(kMcpTestDenied)},
      {R"({"name":"list_devices","arguments":"bogus"})", false, std::string(kMcpTestDenied)},
      {R"({"name":"find_files","arguments":{"zzz":1}})", false, std::string(kMcpTestDenied)},
      {R"({"name":"get_ai_access","arguments":null})", true, refusal("Expected arguments object")},
      {R"({"name":"get_ai_access","arguments":[]})", true, refusal("Expected arguments object")},
      {R"({"name":"get_ai_access","arguments":{"x":1}})", true, refusal("Unknown or missing tool argument")},
      {R"({"name":"find_files","arguments":{}})", true, refusal("Unknown or missing tool argument")},
      {R"({"name":"find_files"})", true, refusal("Unknown or missing tool argument")},
      {R"({"name":"find_files","arguments":{"directory":"/tmp","depth":2}})", true,
       refusal("Unknown or missing tool argument")},
      // Names only: values are the tool's business.
      {R"({"name":"find_files","arguments":{"directory":5}})", true, ran, R"({"directory":5})"},
      {R"({"name":"find_files","arguments":{"recursive":true,"directory":"/d"}})", true, ran,
       R"({"recursive":true,"directory":"/d"})"},
      {R"({"name":"get_ai_access"})", false, ran, "{}"},
      {R"({"name":"get_ai_access","arguments":{}})", true, ran, "{}"},
  };
  for (const Case& c : cases) {
    // A new recorder for each row starts the count of calls at zero.
    McpTestExecutor executor;
    const std::string request =
        std::string(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":)") + std::string(c.params) + "}";
    EXPECT_EQ(mcp_test_result(request, c.granted ? mcp_test_all_granted() : Permissions{}), c.answer) << c.params;
    // A call without arguments is recorded as "{}", so an empty string is free to mean that the
    // executor was not reached.
    if (c.runs.empty()) {
      EXPECT_TRUE(executor.calls.empty()) << c.params;
    } else {
      ASSERT_EQ(executor.calls.size(), 1u) << c.params;
      EXPECT_EQ(executor.calls[0].arguments, c.runs) << c.params;
    }
  }
}

// Each tool of the catalogue, called with exactly its required names, passes the name test and
// reaches the executor unchanged (schemas with "oneOf" and the task fields included).
TEST(McpToolsCall, EveryCatalogueToolPassesWithItsRequiredNames) {
  for (const ToolDefinition& definition : tool_catalogue()) {
    McpTestExecutor executor;
    json::Object arguments;
    // Each required name gets the string "v" whatever type its schema declares; that passes
    // because values are not checked before the executor. A schema without a required member
    // leaves the object empty.
    if (const json::Value* required = definition.input_schema.get("required"))
      for (const json::Value& name : required->as_array()) arguments.append(name.as_string(), "v");
    // The two closing braces end params and then the request.
    const std::string request = std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)") +
                                json::quoted(definition.name) + R"(,"arguments":)" +
                                json::to_compact(json::Value(arguments)) + "}}";
    const std::string result = mcp_test_result(request, mcp_test_all_granted());
    EXPECT_NE(result.find(R"("isError":false)"), std::string::npos) << definition.name << ": " << result;
    ASSERT_EQ(executor.calls.size(), 1u) << definition.name;
    EXPECT_EQ(executor.calls[0].name, definition.name);
    EXPECT_EQ(executor.calls[0].arguments, json::to_compact(json::Value(arguments)));
  }
}

TEST(McpToolsCall, ToolOutcomesBecomeToolResults) {
  struct Case {
    std::string_view label;
    Result<json::Value> reply;
    std::string result;
  };
  // A reply turns into an error result when it is an object whose own status member is exactly the
  // string "failed". Another letter case, a trailing space, a boolean, a status inside an array
  // and the bare string "failed" all leave isError false. An error from the executor passes its
  // text on unquoted and has no structuredContent.
  const std::vector<Case> cases = {
      {"object", json::parse(R"({"b":1,"a":"x"})").value(),
       R"({"content":[{"type":"text","text":"{\"b\":1,\"a\":\"x\"}"}],"structuredContent":{"b":1,"a":"x"},"isError":false})"},
      {"failed status", json::parse(R"({"status":"failed","error":"gone"})").value(),
       R"({"content":[{"type":"text","text":"{\"status\":\"failed\",\"error\":\"gone\"}"}],"structuredContent":{"status":"failed","error":"gone"},"isError":true})"},
      {"other case", json::parse(R"({"status":"FAILED"})").value(),
       R"({"content":[{"type":"text","text":"{\"status\":\"FAILED\"}"}],"structuredContent":{"status":"FAILED"},"isError":false})"},
      {"longer status", json::parse(R"({"status":"failed "})").value(),
       R"({"content":[{"type":"text","text":"{\"status\":\"failed \"}"}],"structuredContent":{"status":"failed "},"isError":false})"},
      {"status not a string", json::parse(R"({"status":false})").value(),
       R"({"content":[{"type":"text","text":"{\"status\":false}"}],"structuredContent":{"status":false},"isError":false})"},
      {"nested status", json::parse(R"([{"status":"failed"}])").value(),
       R"({"content":[{"type":"text","text":"[{\"status\":\"failed\"}]"}],"structuredContent":[{"status":"failed"}],"isError":false})"},
      {"bare text", json::Value("failed"),
       R"({"content":[{"type":"text","text":"\"failed\""}],"structuredContent":"failed","isError":false})"},
      {"error text", Result<json::Value>(err("Invalid arguments: missing field `kind`")),
       R"({"content":[{"type":"text","text":"Invalid arguments: missing field `kind`"}],"isError":true})"},
  };
  for (const Case& c : cases) {
    McpTestExecutor executor;
    executor.reply = c.reply;
    EXPECT_EQ(mcp_test_result(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_ai_access"}})"),
              c.result)
        << c.label;
  }
}

TEST(McpToolsCall, TheExecutorGetsTheCallersApplication) {
  McpTestExecutor executor;
  // Two chars supply distinct non-null addresses. The recorder copies the handle without following
  // its pointers, so they serve for comparison alone and must not reach an executor that uses
  // them.
  char states_marker = 0;
  char runtime_marker = 0;
  const AppHandle app{reinterpret_cast<StateRegistry*>(&states_marker), reinterpret_cast<Runtime*>(&runtime_marker)};
  mcp_test_result(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_ai_access"}})", {}, app);
  ASSERT_EQ(executor.calls.size(), 1u);
  EXPECT_EQ(executor.calls[0].app.states, app.states);
  EXPECT_EQ(executor.calls[0].app.runtime, app.runtime);
  EXPECT_EQ(executor.calls[0].name, "get_ai_access");
}

// With the tools start-up installs, a permitted call reaches the real executor: here it finds no
// automation state and says so as a tool error.
TEST(McpToolsCall, APermittedCallReachesTheInstalledTools) {
  // The real tools go into the same slot that the recorder uses, so this test has to empty it by
  // hand afterwards.
  install_automation_tools();
  // Nothing is managed in this registry. The lookup of the automation state ends the call, which
  // is why a null runtime is enough.
  StateRegistry empty;
  const std::string result =
      mcp_test_result(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_tags"}})",
                      mcp_test_all_granted(), AppHandle{&empty, nullptr});
  set_call_automation_tool_hook({});
  EXPECT_EQ(result, R"({"content":[{"type":"text","text":"TRANSFER_STATE_UNAVAILABLE"}],"isError":true})");
}

// The suite name ends in DeathTest, which makes GoogleTest run it ahead of the ordinary suites.
TEST(McpToolsCallDeathTest, ACallBeforeTheToolsAreInstalledAborts) {
  // Emptying the slot here makes the result independent of the tests that ran before.
  set_call_automation_tool_hook({});
  // The statement runs in a child process, so the abort does not end the test program, and the
  // message is matched against what the child wrote to stderr.
  EXPECT_DEATH((void)call_automation_tool(AppHandle{}, "list_tags", json::Value(json::Object{})),
               "list_tags called before the tools were installed");
}

TEST(McpPrompts, ListAndGet) {
  EXPECT_EQ(mcp_test_answer(R"({"jsonrpc":"2.0","id":"p","method":"prompts/list","params":{"cursor":"c"}})"),
            R"({"jsonrpc":"2.0","id":"p","result":{"prompts":[{"name":"tovaline","description":"Add and )"
            R"(organize content in explicitly enabled Tovaline workspaces"}]}})");

  const std::string prompt = std::string(R"({"description":"Tovaline AI access","messages":[{"role":"user",)") +
                             R"("content":{"type":"text","text":)" + json::quoted(mcp_instructions()) + "}}]}";
  EXPECT_EQ(mcp_test_result(R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"tovaline"}})"),
            prompt);
  // A second name is accepted here although prompts/list does not show it, and it yields the
  // identical prompt. Dropping it would break clients that ask by that name. The arguments value 5
  // is ignored.
  EXPECT_EQ(mcp_test_result(
                R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"device_transfer","arguments":5}})"),
            prompt);

  // The lookup is case-sensitive, and a name that is empty, not a string or missing gets the same
  // error as an unknown one.
  const std::vector<std::string_view> unknown = {R"({"name":"Tovaline"})", R"({"name":""})", R"({"name":5})",
                                                 R"({})"};
  for (std::string_view params : unknown) {
    EXPECT_EQ(mcp_test_answer(std::string(R"({"jsonrpc":"2.0","id":2,"method":"prompts/get","params":)") +
                              std::string(params) + "}"),
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Unknown prompt"}})")
        << params;
  }
  // Absent params are treated like a missing name, so the message is "Unknown prompt" and not
  // "Invalid params".
  EXPECT_EQ(mcp_test_answer(R"({"jsonrpc":"2.0","id":2,"method":"prompts/get"})"),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Unknown prompt"}})");
}

}  // namespace
}  // namespace tova::automation
