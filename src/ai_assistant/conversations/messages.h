// The assistant's message store: the rows of `ai_assistant_messages`, their list columns and the
// writes a turn makes (append, rewrite while streaming, one finished tool step).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::ai_assistant {

// One tool call an assistant message asked for.
struct StoredToolCall {
  std::string call_id;
  std::string fn_name;
  json::Value fn_arguments;  // as the model gave them; null stays null
};

// A place in the UI an answer offers to open.
struct StoredNavTarget {
  std::string kind;
  std::optional<std::string> tab;
  std::optional<std::string> subtab;
  std::string label;
};

// The visible trace of one tool execution.
struct StoredToolTrace {
  std::string call_id;
  std::string tool_name;
  std::string status;
  std::optional<std::string> summary;
  std::optional<std::string> operation_id;
};

// One message as read back; the four lists are always present.
struct StoredMessage {
  std::string id;
  std::int64_t ordinal = 0;
  std::string role;
  std::string content;
  std::optional<std::string> reasoning_content;
  std::vector<StoredToolCall> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
  std::vector<std::string> operation_ids;
  std::vector<StoredNavTarget> nav_targets;
  std::vector<StoredToolTrace> tool_traces;
  std::string status;
  std::optional<std::string> error_message;
  std::optional<json::Value> usage;
  std::optional<std::string> model;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
};

// The JSON forms. Elements: keys in field order, optional members left out when absent, read
// from an object (unknown keys ignored, a repeated key refused) or from an array of every value
// in field order. StoredMessage (the UI's form): all seventeen keys, null for absent values.
const json::Record<StoredToolCall>& describe(json::Tag<StoredToolCall>);
const json::Record<StoredNavTarget>& describe(json::Tag<StoredNavTarget>);
const json::Record<StoredToolTrace>& describe(json::Tag<StoredToolTrace>);
const json::Record<StoredMessage>& describe(json::Tag<StoredMessage>);

// A message to append.
struct AppendMessageInput {
  std::string role;    // "user", "assistant" or "tool"
  std::string status;  // "streaming", "completed", "cancelled" or "error"
  std::string content;
  std::vector<StoredToolCall> tool_calls;
  std::vector<std::string> operation_ids;
  std::vector<StoredNavTarget> nav_targets;
  std::vector<StoredToolTrace> tool_traces;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
  std::optional<std::string> error_message;
  std::optional<std::string> model;
  std::optional<json::Value> usage;
};

// The parts of a message a turn rewrites (besides status and error).
struct MessageBody {
  std::string content;
  std::optional<std::string> reasoning_content;
  std::vector<StoredToolCall> tool_calls;
  std::vector<std::string> operation_ids;
  std::vector<StoredNavTarget> nav_targets;
  std::vector<StoredToolTrace> tool_traces;
  std::optional<json::Value> usage;
};

// One executed tool call of a step.
struct AssistantToolResult {
  std::string tool_call_id;
  std::string tool_name;
  std::string content;
};

// Milliseconds since the Unix epoch (UTC), never below 1.
std::int64_t conversation_now_ms();

// The first non-blank line, trimmed, control characters removed, at most 36 characters (longer:
// the first 36 and "…"); empty when the prompt has no non-blank line.
std::string ai_assistant_title_from_prompt(std::string_view prompt);

// List columns. Writers give the compact array ("[]" when empty); the JSON writer cannot fail (a
// non-finite number is written as null). Readers give an empty list for a text that does not
// decode.
std::string tool_calls_json_text(const std::vector<StoredToolCall>& calls);
std::string nav_targets_json_text(const std::vector<StoredNavTarget>& targets);
std::string tool_traces_json_text(const std::vector<StoredToolTrace>& traces);
std::string operation_ids_json_text(const std::vector<std::string>& ids);
std::vector<StoredToolCall> read_tool_calls_column(std::string_view text);
std::vector<StoredNavTarget> read_nav_targets_column(std::string_view text);
std::vector<StoredToolTrace> read_tool_traces_column(std::string_view text);
std::vector<std::string> read_operation_ids_column(std::string_view text);

// On the writer inside the caller's transaction (they never begin, commit or roll back).

// prefix + "_" + 24 lower-case hex digits from SQLite's random generator.
db::StorageResult<std::string> new_ai_assistant_row_id(const db::Connection& conn, std::string_view prefix);
// Appends at the next ordinal, touches the conversation and titles an untitled one from the first
// user prompt. An unknown conversation: InvalidData "AI_CONVERSATION_NOT_FOUND".
db::StorageResult<std::string> append_ai_assistant_message(const db::Connection& conn,
                                                           std::string_view conversation_id,
                                                           AppendMessageInput input);
// Rewrites content, reasoning, lists, status, error and usage (absent values written NULL) and
// touches the conversation. An unknown message id changes nothing and is no error.
db::StorageStatus update_ai_assistant_message(const db::Connection& conn, std::string_view message_id,
                                              const MessageBody& body, std::string_view status,
                                              const std::optional<std::string>& error_message);

// In a write transaction of their own (default write source).

// update_ai_assistant_message with four empty lists.
db::StorageStatus save_ai_assistant_message(Storage& storage, std::string_view message_id, std::string content,
                                            std::optional<std::string> reasoning_content, std::string_view status,
                                            std::optional<std::string> error_message,
                                            std::optional<json::Value> usage);
// One finished agent step: the assistant message marked "completed" with `body`, then one "tool"
// message per result carrying {"accessScope": access_scope} as usage. All or nothing; the error is
// the store's display text.
Result<Unit, std::string> save_ai_assistant_tool_step(Storage& storage, std::string_view conversation_id,
                                                      std::string_view message_id, const MessageBody& body,
                                                      const std::vector<AssistantToolResult>& results,
                                                      std::string_view access_scope);

// Row reading, for the conversation load. Columns in this order: id, ordinal, role, content,
// reasoning_content, tool_calls_json, tool_call_id, tool_name, operation_ids_json,
// nav_targets_json, tool_traces_json, status, error_message, usage_json, model, created_at_ms,
// updated_at_ms. A column of an unexpected storage class fails the row; undecodable JSON empties
// that column only.
inline constexpr std::string_view kStoredMessageColumns =
    "id, ordinal, role, content, reasoning_content, tool_calls_json, tool_call_id, tool_name, "
    "operation_ids_json, nav_targets_json, tool_traces_json, status, error_message, usage_json, model, "
    "created_at_ms, updated_at_ms";
db::StorageResult<StoredMessage> read_ai_assistant_message_row(const db::Statement& row);
// Steps the statement to its end, one message per row; the first failing row ends the read.
db::StorageResult<std::vector<StoredMessage>> collect_ai_assistant_messages(db::Statement& rows);

}  // namespace tova::ai_assistant
