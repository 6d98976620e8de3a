#include "ai_assistant/conversations/messages.h"

#include <utility>

#include "ai_assistant/conversations/text.h"
#include "core/clock.h"
#include "core/json_record.h"
#include "storage/store.h"

namespace tova::ai_assistant {

const json::Record<StoredToolCall>& describe(json::Tag<StoredToolCall>) {
  static const auto& r = json::describe_record<StoredToolCall>("StoredToolCall", [](auto& r) {
    r.field("callId", &StoredToolCall::call_id).required();
    r.field("fnName", &StoredToolCall::fn_name).required();
    r.field("fnArguments", &StoredToolCall::fn_arguments).required();
    r.whole_array();
  });
  return r;
}

const json::Record<StoredNavTarget>& describe(json::Tag<StoredNavTarget>) {
  static const auto& r = json::describe_record<StoredNavTarget>("StoredNavTarget", [](auto& r) {
    r.field("kind", &StoredNavTarget::kind).required();
    r.field("tab", &StoredNavTarget::tab).omit_empty();
    r.field("subtab", &StoredNavTarget::subtab).omit_empty();
    r.field("label", &StoredNavTarget::label).required();
    r.whole_array();
  });
  return r;
}

const json::Record<StoredToolTrace>& describe(json::Tag<StoredToolTrace>) {
  static const auto& r = json::describe_record<StoredToolTrace>("StoredToolTrace", [](auto& r) {
    r.field("callId", &StoredToolTrace::call_id).required();
    r.field("toolName", &StoredToolTrace::tool_name).required();
    r.field("status", &StoredToolTrace::status).required();
    r.field("summary", &StoredToolTrace::summary).omit_empty();
    r.field("operationId", &StoredToolTrace::operation_id).omit_empty();
    r.whole_array();
  });
  return r;
}

const json::Record<StoredMessage>& describe(json::Tag<StoredMessage>) {
  static const auto& r = json::describe_record<StoredMessage>("StoredMessage", [](auto& r) {
    r.field("id", &StoredMessage::id).required();
    r.field("ordinal", &StoredMessage::ordinal).required();
    r.field("role", &StoredMessage::role).required();
    r.field("content", &StoredMessage::content).required();
    r.field("reasoningContent", &StoredMessage::reasoning_content);
    r.field("toolCalls", &StoredMessage::tool_calls);
    r.field("toolCallId", &StoredMessage::tool_call_id);
    r.field("toolName", &StoredMessage::tool_name);
    r.field("operationIds", &StoredMessage::operation_ids);
    r.field("navTargets", &StoredMessage::nav_targets);
    r.field("toolTraces", &StoredMessage::tool_traces);
    r.field("status", &StoredMessage::status).required();
    r.field("errorMessage", &StoredMessage::error_message);
    r.field("usage", &StoredMessage::usage);
    r.field("model", &StoredMessage::model);
    r.field("createdAtMs", &StoredMessage::created_at_ms).required();
    r.field("updatedAtMs", &StoredMessage::updated_at_ms).required();
  });
  return r;
}

std::int64_t conversation_now_ms() {
  const std::int64_t now = clock().now_ms();
  return now < 1 ? 1 : now;
}

std::string ai_assistant_title_from_prompt(std::string_view prompt) {
  std::size_t start = 0;
  while (start <= prompt.size()) {
    std::size_t end = prompt.find('\n', start);
    if (end == std::string_view::npos) end = prompt.size();
    const std::string_view line = conversation_text::trim(prompt.substr(start, end - start));
    if (!line.empty()) {
      const std::string cleaned = conversation_text::without_controls(line);
      if (conversation_text::scalar_count(cleaned) <= 36) return cleaned;
      std::string title = conversation_text::first_scalars(cleaned, 36);
      title += "\u2026";
      return title;
    }
    if (end == prompt.size()) break;
    start = end + 1;
  }
  return {};
}

std::string tool_calls_json_text(const std::vector<StoredToolCall>& calls) { return json::encode_text(calls); }
std::string nav_targets_json_text(const std::vector<StoredNavTarget>& targets) {
  return json::encode_text(targets);
}
std::string tool_traces_json_text(const std::vector<StoredToolTrace>& traces) {
  return json::encode_text(traces);
}
std::string operation_ids_json_text(const std::vector<std::string>& ids) { return json::encode_text(ids); }

namespace message_columns {

// A list column that does not decode reads as empty: the row still loads.
template <typename T>
std::vector<T> read_list(std::string_view text) {
  auto decoded = json::decode_text<std::vector<T>>(text);
  if (!decoded) return {};
  return std::move(decoded).value();
}

std::optional<std::string> optional_json(const std::optional<json::Value>& value) {
  if (!value) return std::nullopt;
  return json::to_compact(*value);
}

// The list and usage columns in binding order: tool calls (NULL when none), operation ids,
// navigation targets, tool traces, usage.
struct JsonColumns {
  std::optional<std::string> tool_calls;
  std::string operation_ids;
  std::string nav_targets;
  std::string tool_traces;
  std::optional<std::string> usage;
};

JsonColumns json_columns(const std::vector<StoredToolCall>& calls, const std::vector<std::string>& ids,
                         const std::vector<StoredNavTarget>& targets, const std::vector<StoredToolTrace>& traces,
                         const std::optional<json::Value>& usage) {
  JsonColumns out;
  if (!calls.empty()) out.tool_calls = tool_calls_json_text(calls);
  out.operation_ids = operation_ids_json_text(ids);
  out.nav_targets = nav_targets_json_text(targets);
  out.tool_traces = tool_traces_json_text(traces);
  out.usage = optional_json(usage);
  return out;
}

db::SqlValue opt(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace message_columns

std::vector<StoredToolCall> read_tool_calls_column(std::string_view text) {
  return message_columns::read_list<StoredToolCall>(text);
}
std::vector<StoredNavTarget> read_nav_targets_column(std::string_view text) {
  return message_columns::read_list<StoredNavTarget>(text);
}
std::vector<StoredToolTrace> read_tool_traces_column(std::string_view text) {
  return message_columns::read_list<StoredToolTrace>(text);
}
std::vector<std::string> read_operation_ids_column(std::string_view text) {
  return message_columns::read_list<std::string>(text);
}

db::StorageResult<std::string> new_ai_assistant_row_id(const db::Connection& conn, std::string_view prefix) {
  auto hex = conn.query_text("SELECT lower(hex(randomblob(12)))");
  if (!hex) return err(std::move(hex).error());
  std::string id(prefix);
  id += '_';
  id += *hex;
  return id;
}

db::StorageResult<std::string> append_ai_assistant_message(const db::Connection& conn,
                                                           std::string_view conversation_id,
                                                           AppendMessageInput input) {
  struct Owner {
    std::int64_t pk = 0;
    std::string title;
  };
  auto owner = conn.query_optional<Owner>(
      "SELECT conversation_pk, title FROM ai_assistant_conversations WHERE id = ?1",
      {std::string(conversation_id)}, [](const db::Statement& s) -> db::StorageResult<Owner> {
        auto pk = s.get_i64(0);
        if (!pk) return err(std::move(pk).error());
        auto title = s.get_text(1);
        if (!title) return err(std::move(title).error());
        return Owner{*pk, std::move(*title)};
      });
  if (!owner) return err(std::move(owner).error());
  if (!*owner) return err(coded_storage_error("AI_CONVERSATION_NOT_FOUND"));
  const std::int64_t pk = (*owner)->pk;

  auto ordinal = conn.query_i64(
      "SELECT COALESCE(MAX(ordinal), -1) + 1 FROM ai_assistant_messages WHERE conversation_pk = ?1", {pk});
  if (!ordinal) return err(std::move(ordinal).error());
  auto id = new_ai_assistant_row_id(conn, "msg");
  if (!id) return err(std::move(id).error());
  const std::int64_t now = conversation_now_ms();
  // A blank title (white space only) counts as untitled; a blank prompt leaves it for the next one.
  std::optional<std::string> new_title;
  if (input.role == "user" && conversation_text::trim((*owner)->title).empty())
    new_title = ai_assistant_title_from_prompt(input.content);
  auto cols = message_columns::json_columns(input.tool_calls, input.operation_ids, input.nav_targets,
                                            input.tool_traces, input.usage);
  using message_columns::opt;
  auto inserted = conn.execute(
      "INSERT INTO ai_assistant_messages (id, conversation_pk, ordinal, role, content, reasoning_content, "
      "tool_calls_json, tool_call_id, tool_name, operation_ids_json, nav_targets_json, tool_traces_json, "
      "status, error_message, usage_json, model, created_at_ms, updated_at_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?17)",
      {*id, pk, *ordinal, input.role, std::move(input.content), opt(input.reasoning_content), opt(cols.tool_calls),
       opt(input.tool_call_id), opt(input.tool_name), std::move(cols.operation_ids), std::move(cols.nav_targets),
       std::move(cols.tool_traces), input.status, opt(input.error_message), opt(cols.usage), opt(input.model),
       now});
  if (!inserted) return err(std::move(inserted).error());

  db::StorageResult<std::int64_t> touched = std::int64_t{0};
  if (new_title) {
    touched = conn.execute("UPDATE ai_assistant_conversations SET title = ?2, updated_at_ms = ?3 WHERE conversation_pk = ?1",
                           {pk, std::move(*new_title), now});
  } else {
    touched = conn.execute("UPDATE ai_assistant_conversations SET updated_at_ms = ?2 WHERE conversation_pk = ?1",
                           {pk, now});
  }
  if (!touched) return err(std::move(touched).error());
  return std::move(id).value();
}

db::StorageStatus update_ai_assistant_message(const db::Connection& conn, std::string_view message_id,
                                              const MessageBody& body, std::string_view status,
                                              const std::optional<std::string>& error_message) {
  const std::int64_t now = conversation_now_ms();
  auto cols = message_columns::json_columns(body.tool_calls, body.operation_ids, body.nav_targets,
                                            body.tool_traces, body.usage);
  using message_columns::opt;
  const std::string id(message_id);
  auto updated = conn.execute(
      "UPDATE ai_assistant_messages SET content = ?2, reasoning_content = ?3, tool_calls_json = ?4, "
      "operation_ids_json = ?5, nav_targets_json = ?6, tool_traces_json = ?7, status = ?8, error_message = ?9, "
      "usage_json = ?10, updated_at_ms = ?11 WHERE id = ?1",
      {id, body.content, opt(body.reasoning_content), opt(cols.tool_calls), std::move(cols.operation_ids),
       std::move(cols.nav_targets), std::move(cols.tool_traces), std::string(status), opt(error_message),
       opt(cols.usage), now});
  if (!updated) return err(std::move(updated).error());
  auto touched = conn.execute(
      "UPDATE ai_assistant_conversations SET updated_at_ms = ?2 WHERE conversation_pk = "
      "(SELECT conversation_pk FROM ai_assistant_messages WHERE id = ?1)",
      {id, now});
  if (!touched) return err(std::move(touched).error());
  return Unit{};
}

db::StorageStatus save_ai_assistant_message(Storage& storage, std::string_view message_id, std::string content,
                                            std::optional<std::string> reasoning_content, std::string_view status,
                                            std::optional<std::string> error_message,
                                            std::optional<json::Value> usage) {
  MessageBody body;
  body.content = std::move(content);
  body.reasoning_content = std::move(reasoning_content);
  body.usage = std::move(usage);
  AiWriteContextGuard write_context{AiWriteContext{}};
  return run_write_transaction(storage, [&](db::Connection& conn) {
    return update_ai_assistant_message(conn, message_id, body, status, error_message);
  });
}

Result<Unit, std::string> save_ai_assistant_tool_step(Storage& storage, std::string_view conversation_id,
                                                      std::string_view message_id, const MessageBody& body,
                                                      const std::vector<AssistantToolResult>& results,
                                                      std::string_view access_scope) {
  AiWriteContextGuard write_context{AiWriteContext{}};
  auto saved = run_write_transaction(storage, [&](db::Connection& conn) -> db::StorageStatus {
    TOVA_CHECK(update_ai_assistant_message(conn, message_id, body, "completed", std::nullopt));
    for (const auto& result : results) {
      AppendMessageInput tool;
      tool.role = "tool";
      tool.status = "completed";
      tool.content = result.content;
      tool.tool_call_id = result.tool_call_id;
      tool.tool_name = result.tool_name;
      json::Object scope;
      scope.append("accessScope", json::Value(std::string(access_scope)));
      tool.usage = json::Value(std::move(scope));
      auto appended = append_ai_assistant_message(conn, conversation_id, std::move(tool));
      if (!appended) return err(std::move(appended).error());
    }
    return Unit{};
  });
  if (!saved) return err(storage_error_display(saved.error()));
  return Unit{};
}

db::StorageResult<StoredMessage> read_ai_assistant_message_row(const db::Statement& row) {
  StoredMessage m;
  auto tool_calls = row.get_opt_text(5);
  if (!tool_calls) return err(std::move(tool_calls).error());
  auto operation_ids = row.get_text(8);
  if (!operation_ids) return err(std::move(operation_ids).error());
  auto nav_targets = row.get_text(9);
  if (!nav_targets) return err(std::move(nav_targets).error());
  auto tool_traces = row.get_text(10);
  if (!tool_traces) return err(std::move(tool_traces).error());
  auto usage = row.get_opt_text(13);
  if (!usage) return err(std::move(usage).error());
  if (*tool_calls) m.tool_calls = read_tool_calls_column(**tool_calls);
  m.operation_ids = read_operation_ids_column(*operation_ids);
  m.nav_targets = read_nav_targets_column(*nav_targets);
  m.tool_traces = read_tool_traces_column(*tool_traces);
  if (*usage) {
    auto parsed = json::parse(**usage);
    if (parsed) m.usage = std::move(parsed).value();
  }

  TOVA_TRY(m.id, row.get_text(0));
  TOVA_TRY(m.ordinal, row.get_i64(1));
  TOVA_TRY(m.role, row.get_text(2));
  TOVA_TRY(m.content, row.get_text(3));
  TOVA_TRY(m.reasoning_content, row.get_opt_text(4));
  TOVA_TRY(m.tool_call_id, row.get_opt_text(6));
  TOVA_TRY(m.tool_name, row.get_opt_text(7));
  TOVA_TRY(m.status, row.get_text(11));
  TOVA_TRY(m.error_message, row.get_opt_text(12));
  TOVA_TRY(m.model, row.get_opt_text(14));
  TOVA_TRY(m.created_at_ms, row.get_i64(15));
  TOVA_TRY(m.updated_at_ms, row.get_i64(16));
  return m;
}

db::StorageResult<std::vector<StoredMessage>> collect_ai_assistant_messages(db::Statement& rows) {
  std::vector<StoredMessage> out;
  for (;;) {
    auto more = rows.step();
    if (!more) return err(std::move(more).error());
    if (!*more) break;
    auto message = read_ai_assistant_message_row(rows);
    if (!message) return err(std::move(message).error());
    out.push_back(std::move(message).value());
  }
  return out;
}

}  // namespace tova::ai_assistant
