// Shaping dispatcher answers into tool outcomes: the model's text, the trace, the summaries and the
// navigation targets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_assistant/agent/outcome.h"
#include "ai_assistant/app_guide/guide.h"
#include "core/json.h"

namespace tova::ai_assistant {
namespace outcome_shape_test {

// A failed parse is recorded with EXPECT rather than ASSERT, because gtest's ASSERT macros return
// without a value and so do not compile in a function that returns one. The test goes on with a
// default Value, so a typo in a literal shows up first as the printed text and then as mismatches
// further down.
json::Value parse_json(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : json::Value();
}

// A successful tools/call response with the given structured content.
json::Value success_response(std::string_view structured) {
  // The structured text is spliced in as raw JSON, so it has to be a complete JSON value by
  // itself. The final two braces close the result object and then the response.
  return parse_json(std::string(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"raw"}],)") +
                    R"("structuredContent":)" + std::string(structured) + "}}");
}

// The optional parts default to nullopt, meaning the target carries no such field, which is
// different from an empty string. To give a subtab without a tab, pass std::nullopt for the tab
// explicitly.
StoredNavTarget nav(std::string kind, std::string label, std::optional<std::string> tab = std::nullopt,
                    std::optional<std::string> subtab = std::nullopt) {
  StoredNavTarget t;
  t.kind = std::move(kind);
  t.label = std::move(label);
  t.tab = std::move(tab);
  t.subtab = std::move(subtab);
  return t;
}

// Order counts, since targets are compared index by index. Comparing the fields one at a time
// makes a failure name both the field and the position.
void expect_targets(const std::vector<StoredNavTarget>& got, const std::vector<StoredNavTarget>& want) {
  // The size has to match before the loop may index both vectors. ASSERT leaves this helper only;
  // the calling test carries on after it.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].kind, want[i].kind) << i;
    EXPECT_EQ(got[i].label, want[i].label) << i;
    EXPECT_EQ(got[i].tab, want[i].tab) << i;
    EXPECT_EQ(got[i].subtab, want[i].subtab) << i;
  }
}

// One dispatcher answer per row: what the model reads and how the trace shows it.
struct ShapeCase {
  const char* name;
  const char* tool;
  // The whole JSON-RPC response as text, parsed anew for its row.
  const char* response;
  // Compared as an exact string, so key order and spacing are part of the expectation, not just
  // the JSON meaning.
  const char* content;
  // "failed" or "completed" in this table; "rejected" belongs to refusal_outcome, which has no
  // response to shape.
  const char* status;
  const char* summary;
};

// The rows fix how the answer is chosen. A non-null error member fails the call and supplies its
// message, or "Tool call error" when that is not a text. Otherwise a boolean true in isError fails
// it with the first content text, or "Tool execution failed" when there is none. Anything else
// completes, and the structured content becomes the model's text, with "null" standing for absent
// content. On failure the structured content is dropped: the row holding a "secret" member expects
// only the error text.
TEST(ToolOutcomeShape, ResponsesBecomeModelTextAndTrace) {
  const ShapeCase cases[] = {
      {"argument error", "add_favorite",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Expected arguments object"}})",
       R"({"isError":true,"error":"Expected arguments object"})", "failed", "未通过或需要补充权限"},
      {"error message not a text", "list_tags", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":7}})",
       R"({"isError":true,"error":"Tool call error"})", "failed", "未通过或需要补充权限"},
      {"error without message", "list_tags", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603}})",
       R"({"isError":true,"error":"Tool call error"})", "failed", "未通过或需要补充权限"},
      {"isError with empty content", "update_record_text",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"isError":true}})",
       R"({"isError":true,"error":"Tool execution failed"})", "failed", "未通过或需要补充权限"},
      {"isError with text content", "update_record_text",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"AI_RECORD_UNAVAILABLE: gone"}],"isError":true,"structuredContent":{"secret":"x"}}})",
       R"({"isError":true,"error":"AI_RECORD_UNAVAILABLE: gone"})", "failed", "未通过或需要补充权限"},
      {"isError with non-text first element", "create_tag",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":5}],"isError":true}})",
       R"({"isError":true,"error":"Tool execution failed"})", "failed", "未通过或需要补充权限"},
      {"isError not a boolean", "create_tag",
       R"({"jsonrpc":"2.0","id":1,"result":{"isError":"true","structuredContent":{"ok":1}}})", R"({"ok":1})",
       "completed", "已执行操作"},
      {"null error is no error", "list_groups",
       R"({"jsonrpc":"2.0","id":1,"error":null,"result":{"structuredContent":{"groups":[{},{}]}}})",
       R"({"groups":[{},{}]})", "completed", "已获取 2 个分组"},
      {"structured content written compactly in its order", "list_records",
       R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{ "z" : 1, "records" : [ {"b":2,"a":1} ] }}})",
       R"({"z":1,"records":[{"b":2,"a":1}]})", "completed", "已检索到 1 条记录摘要"},
      {"no structured content", "add_favorite", R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})", "null",
       "completed", "已执行操作"},
      {"image tool without a text path", "get_record_image_path",
       R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"path":12,"recordId":"r1"}}})",
       R"({"path":12,"recordId":"r1"})", "completed", "已按需读取图片画面"},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // No operation id is given here; how one travels is checked in the next test.
    const ToolOutcome outcome = shape_tool_outcome(c.tool, parse_json(c.response), std::nullopt);
    EXPECT_EQ(outcome.content, c.content);
    EXPECT_EQ(outcome.trace.status, c.status);
    EXPECT_EQ(outcome.trace.summary, std::optional<std::string>(c.summary));
    EXPECT_EQ(outcome.trace.tool_name, c.tool);
    // Shaping sees only the tool name, the response and the operation id, so the call id stays
    // empty in the trace it returns.
    EXPECT_EQ(outcome.trace.call_id, "");
    // This holds for the image tool's row too, because its path is the number 12 and not a text.
    EXPECT_TRUE(outcome.images.empty());
  }
}

TEST(ToolOutcomeShape, OperationIdTravelsIntoTraceAndOutcome) {
  // The id is handed in by the caller and must come out unchanged in two places, the outcome
  // itself and its trace.
  const ToolOutcome written =
      shape_tool_outcome("update_record_text", success_response(R"({"ok":true})"), std::string("ba-0123456789abcdef"));
  EXPECT_EQ(written.operation_id, std::optional<std::string>("ba-0123456789abcdef"));
  EXPECT_EQ(written.trace.operation_id, std::optional<std::string>("ba-0123456789abcdef"));

  // Without an id both fields stay unset rather than becoming empty strings.
  const ToolOutcome read = shape_tool_outcome("list_tags", success_response(R"({"tags":[]})"), std::nullopt);
  EXPECT_FALSE(read.operation_id.has_value());
  EXPECT_FALSE(read.trace.operation_id.has_value());
}

// A refusal is built from the tool name alone. It still gives the model an isError object like the
// one a failed call gives, but the trace says "rejected" and has its own summary, so a call that
// was turned down can be told from one that ran and failed.
TEST(ToolOutcomeShape, RefusalOutcome) {
  const ToolOutcome outcome = refusal_outcome("get_record_image_path");
  EXPECT_EQ(outcome.content,
            R"({"isError":true,"error":"This tool is unavailable for the current model, conversation mode, or permissions."})");
  EXPECT_EQ(outcome.trace.tool_name, "get_record_image_path");
  EXPECT_EQ(outcome.trace.status, "rejected");
  EXPECT_EQ(outcome.trace.summary, std::optional<std::string>("当前模型或会话未开放此工具，未执行操作"));
  EXPECT_FALSE(outcome.trace.operation_id.has_value());
  EXPECT_FALSE(outcome.operation_id.has_value());
  EXPECT_TRUE(outcome.nav_targets.empty());
  EXPECT_TRUE(outcome.images.empty());
}

// The twelve summaries, each with the array that feeds its count where it has one.
TEST(ToolOutcomeSummary, EveryToolHasItsLine) {
  struct Row {
    const char* tool;
    const char* structured;
    // Selects the failure line before the tool name or the structured content matters.
    bool failed;
    const char* summary;
  };
  // The first two rows differ only in the failed flag, which shows that failure wins over a
  // countable array. A count comes from the array under the tool's own key: for list_tags, three
  // elements under "tags" give 3, while an array under "groups", an object under "tags" or a null
  // value all give 0. add_favorite ignores its "tags" array, and an unknown tool gets the same
  // general line as a write.
  const Row rows[] = {
      {"list_tags", R"({"tags":[1,2,3]})", true, "未通过或需要补充权限"},
      {"list_tags", R"({"tags":[1,2,3]})", false, "已获取 3 个标签"},
      {"list_tags", R"({"groups":[1]})", false, "已获取 0 个标签"},
      {"list_tags", R"({"tags":{"a":1}})", false, "已获取 0 个标签"},
      {"list_tags", "null", false, "已获取 0 个标签"},
      {"list_groups", R"({"groups":[1,2]})", false, "已获取 2 个分组"},
      {"list_records", R"({"records":[{},{},{},{},{},{},{},{},{},{},{},{}]})", false, "已检索到 12 条记录摘要"},
      {"list_devices", R"({"devices":[{}]})", false, "已查看 1 台连接设备"},
      {"search_app_guide", R"({"items":[{},{}]})", false, "已检索 2 条设置与功能说明"},
      {"get_ai_access", "{}", false, "已核对当前 AI 授权范围"},
      {"read_record_text", "{}", false, "已读取记录文本"},
      {"read_record_note", "{}", false, "已读取记录备注"},
      {"get_record_image_path", "{}", false, "已按需读取图片画面"},
      {"get_settings_diagnosis", "{}", false, "已读取脱敏功能开关状态"},
      {"add_favorite", R"({"tags":[1]})", false, "已执行操作"},
      {"unknown_tool", "{}", false, "已执行操作"},
      {"get_ai_access", "{}", true, "未通过或需要补充权限"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.tool) + " " + row.structured);
    // summarize_tool_result takes the structured content directly, not the response around it, so
    // these rows need no JSON-RPC envelope.
    EXPECT_EQ(summarize_tool_result(row.tool, parse_json(row.structured), row.failed), row.summary);
  }
}

// The target is inserted as raw JSON, which lets a row pass a quoted string or an incomplete
// object as well as a proper target. Each item gets the same id, so differing ids cannot be what
// keeps two targets apart.
std::string guide_item(std::string_view target) {
  return std::string(R"({"id":"x","navigationTarget":)") + std::string(target) + "}";
}

TEST(ToolOutcomeNavTargets, GuideResultsGiveTheirFirstThreeTargets) {
  const std::string structured =
      std::string(R"({"status":"ok","items":[)") +
      guide_item(R"({"kind":"settings","tab":"general","label":"设置 → 通用"})") + "," +
      guide_item(R"({"kind":"workspace","tab":"image","label":"图片处理"})") + "," +
      guide_item(R"({"kind":"settings","tab":"ocr","label":"设置 → 文字识别"})") + "," +
      guide_item(R"({"kind":"lan_sync","label":"局域网"})") + "," +
      guide_item(R"({"kind":"pdf","label":"PDF"})") + "]}";
  // Five items go in and three targets come out, in the order of the items. The last two, lan_sync
  // and pdf, are well formed and are left out only by the limit.
  const ToolOutcome outcome = shape_tool_outcome("search_app_guide", success_response(structured), std::nullopt);
  expect_targets(outcome.nav_targets, {nav("settings", "设置 → 通用", "general"), nav("workspace", "图片处理", "image"),
                                       nav("settings", "设置 → 文字识别", "ocr")});
  // The limit applies to the targets alone; the summary still counts all five items.
  EXPECT_EQ(outcome.trace.summary, std::optional<std::string>("已检索 5 条设置与功能说明"));
}

TEST(ToolOutcomeNavTargets, GuideTargetEdges) {
  struct Row {
    const char* name;
    // Each entry is the full JSON text of one item; the loop below joins them into the items
    // array.
    std::vector<std::string> items;
    std::vector<StoredNavTarget> want;
  };
  // Shared by several rows so that repeated targets agree in every field.
  const std::string same = R"({"kind":"settings","tab":"screenshot","label":"设置 → 截图设置"})";
  // The limit of three is on items looked at, not on targets found. In the third row the first
  // three items yield nothing, and the usable pdf target in fourth place is not reached, so the
  // result is empty. Duplicates are judged on all fields: adding a subtab is enough to keep a
  // second entry. A tab of the wrong type, such as 3, is dropped while the rest of its target
  // survives.
  const std::vector<Row> rows = {
      {"equal targets give one", {guide_item(same), guide_item(same), guide_item(R"({"kind":"pdf","label":"PDF"})")},
       {nav("settings", "设置 → 截图设置", "screenshot"), nav("pdf", "PDF")}},
      {"a target differing only in subtab is kept",
       {guide_item(same), guide_item(R"({"kind":"settings","tab":"screenshot","subtab":"s","label":"设置 → 截图设置"})")},
       {nav("settings", "设置 → 截图设置", "screenshot"), nav("settings", "设置 → 截图设置", "screenshot", "s")}},
      {"items without usable targets are skipped, and still count toward the three",
       {R"({"id":"a"})", guide_item(R"("settings")"), guide_item(R"({"kind":"settings"})"),
        guide_item(R"({"kind":"pdf","label":"PDF"})")},
       {}},
      {"kind or label not a text", {guide_item(R"({"kind":1,"label":"x"})"), guide_item(R"({"kind":"x","label":null})")}, {}},
      {"tab and subtab only when texts", {guide_item(R"({"kind":"ai_access","tab":3,"subtab":"deep","label":"AI 接入"})")},
       {nav("ai_access", "AI 接入", std::nullopt, "deep")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string structured = R"({"items":[)";
    // The comma goes before each item except the first, so one item or several both give valid
    // JSON.
    for (std::size_t i = 0; i < row.items.size(); ++i) structured += (i ? "," : "") + row.items[i];
    structured += "]}";
    expect_targets(build_tool_nav_targets("search_app_guide", parse_json(structured), false, ""), row.want);
  }
  // Items that are not an array, and a guide search that failed, give nothing.
  expect_targets(build_tool_nav_targets("search_app_guide", parse_json(R"({"items":{"a":1}})"), false, ""), {});
  // The item is usable by itself, so the empty result comes from the failed flag. The error text
  // lacks the permission marker, so no access page is offered either.
  expect_targets(build_tool_nav_targets("search_app_guide",
                                        parse_json(std::string(R"({"items":[)") + guide_item(same) + "]}"), true,
                                        "query must be at most 300 characters"),
                 {});
  // Only the guide's answer offers guide targets.
  expect_targets(build_tool_nav_targets("list_records",
                                        parse_json(std::string(R"({"items":[)") + guide_item(same) + "]}"), false, ""),
                 {});
}

// The guide tool's own answer: absent tabs arrive as null, and the two screenshot entries share
// one target.
TEST(ToolOutcomeNavTargets, RealGuideSearchAnswer) {
  // The real search runs here, so this test also notices when the guide's answer stops fitting
  // what the shaping code reads.
  auto found = search_app_guide(parse_json(R"({"query":"截图","lang":"zh"})"));
  ASSERT_TRUE(found.ok()) << found.error();
  json::Object result;
  // found is passed without a move because its items are read again below to work out the expected
  // targets.
  result.append("structuredContent", *found);
  json::Object response;
  // The envelope has no jsonrpc, id or content member; result.structuredContent is enough for
  // shaping a success.
  response.append("result", std::move(result));
  const ToolOutcome outcome = shape_tool_outcome("search_app_guide", json::Value(std::move(response)), std::nullopt);

  // A reference into found, which therefore has to stay alive and unchanged until the loop is
  // done.
  const json::Array& items = found->get("items")->as_array();
  ASSERT_GE(items.size(), 2u);
  std::vector<StoredNavTarget> want;
  // Repeats the rule under test: stop after three items, even if merging leaves fewer than three
  // targets.
  for (std::size_t i = 0; i < items.size() && i < 3; ++i) {
    const json::Value& t = *items[i].get("navigationTarget");
    StoredNavTarget target = nav(t.get("kind")->as_string(), t.get("label")->as_string());
    // An absent tab is a null member, so the pointer can be dereferenced and the type test
    // decides. The subtab is not copied, so a guide entry among the first three that gained one
    // would fail the comparison.
    if (t.get("tab")->is_string()) target.tab = t.get("tab")->as_string();
    bool listed = false;
    for (const StoredNavTarget& w : want) listed = listed || same_nav_target(w, target);
    if (!listed) want.push_back(target);
  }
  expect_targets(outcome.nav_targets, want);
  // The expected list is derived from the same answer, so these fixed values pin down that the
  // search really leads to the screenshot settings.
  EXPECT_EQ(outcome.nav_targets.front().kind, "settings");
  EXPECT_EQ(outcome.nav_targets.front().tab, std::optional<std::string>("screenshot"));
  EXPECT_FALSE(outcome.nav_targets.front().subtab.has_value());
}

TEST(ToolOutcomeNavTargets, PermissionRefusalOffersTheAiAccessPage) {
  const json::Value denied = parse_json(
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"AI permission denied: favorites are not allowed"}],"isError":true}})");
  // The offered page depends on the error text and not on the tool: add_favorite gives no targets
  // of its own.
  const ToolOutcome outcome = shape_tool_outcome("add_favorite", denied, std::nullopt);
  expect_targets(outcome.nav_targets, {nav("ai_access", "AI 接入（开启对应权限）", "settings")});
  // Offering the page does not change what the model reads; the denial text arrives whole.
  EXPECT_EQ(outcome.content, R"({"isError":true,"error":"AI permission denied: favorites are not allowed"})");

  // The marker anywhere in a JSON-RPC error's message counts too.
  const ToolOutcome rpc = shape_tool_outcome(
      "create_tag", parse_json(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"数据格式错误：AI permission denied"}})"),
      std::nullopt);
  expect_targets(rpc.nav_targets, {nav("ai_access", "AI 接入（开启对应权限）", "settings")});

  // Failing is not enough to offer the page. This error has the same form as the denial but lacks
  // the marker.
  const ToolOutcome other = shape_tool_outcome(
      "add_favorite",
      parse_json(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"AI_RECORD_UNAVAILABLE: x"}],"isError":true}})"),
      std::nullopt);
  EXPECT_TRUE(other.nav_targets.empty());

  // A successful answer that merely mentions the marker is no refusal.
  expect_targets(build_tool_nav_targets("read_record_text", parse_json(R"({"text":"AI permission denied"})"), false,
                                        ""),
                 {});
  // Case matters: the marker is matched exactly.
  expect_targets(build_tool_nav_targets("add_favorite", json::Value(), true, "ai permission denied"), {});
}

}  // namespace outcome_shape_test
}  // namespace tova::ai_assistant
