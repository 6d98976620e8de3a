// The activity row of one tools/call: what it records about the call and its two transactions on
// the writer connection (insertion as "running", then the final state or the handover to the
// write path's own row).
#include "automation/audit/activity.h"

#include <array>
#include <string>
#include <utility>

#include "automation/catalogue/catalogue.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/text_util.h"
#include "core/json_record.h"
#include "storage/store.h"

namespace tova::automation {

const json::Record<ActivityFile>& describe(json::Tag<ActivityFile>) {
  static const auto& r = json::describe_record<ActivityFile>("ActivityFile", [](auto& r) {
    r.field("name", &ActivityFile::name).required();
    r.field("phase", &ActivityFile::phase).required();
  });
  return r;
}

const json::Record<ActivityRecord>& describe(json::Tag<ActivityRecord>) {
  static const auto& r = json::describe_record<ActivityRecord>("ActivityRecord", [](auto& r) {
    r.field("outcome", &ActivityRecord::outcome).required();
    r.field("source", &ActivityRecord::source).required();
    r.field("kind", &ActivityRecord::kind).omit_empty();
    r.field("textLength", &ActivityRecord::text_length).omit_empty();
    r.field("files", &ActivityRecord::files).omit_empty();
    r.field("filesTruncated", &ActivityRecord::files_truncated).omit_empty();
    r.field("resultCount", &ActivityRecord::result_count).omit_empty();
  });
  return r;
}

std::string request_fingerprint(std::string_view tool, const json::Value& arguments) {
  std::string text(tool);
  text += ':';
  json::append_compact(text, arguments);
  return sha256_hex_of(text);
}

namespace {

constexpr std::array<std::string_view, 5> kTransferTools = {"fill_text", "send_text", "send_files", "get_transfer",
                                                            "cancel_transfer"};
constexpr std::array<std::string_view, 3> kFileListTools = {"send_files", "get_transfer", "cancel_transfer"};
constexpr std::array<std::string_view, 3> kRecordKinds = {"ocr", "paste", "path_ref"};
// The tool statuses that become the outcome as they are.
constexpr std::array<std::string_view, 7> kToolStatuses = {"queued",    "filled",    "failed",      "complete",
                                                           "submitted", "cancelled", "transferring"};
// The progress phases a file summary keeps as they are.
constexpr std::array<std::string_view, 10> kKeptPhases = {"queued",    "failed",    "sending",   "complete",
                                                          "preparing", "receiving", "completed", "cancelled",
                                                          "connecting", "transferring"};
// The arrays of structuredContent that resultCount counts, the first one present winning.
constexpr std::array<std::string_view, 5> kCountedArrays = {"records", "tags", "groups", "devices", "files"};
constexpr std::size_t kMaxRequestIdLength = 48;
constexpr std::size_t kMaxFileSummaries = 100;
constexpr std::size_t kMaxFileNameScalars = 240;

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

const json::Value* string_member(const json::Value* object, std::string_view key) {
  if (!object) return nullptr;
  const json::Value* v = object->get(key);
  return v && v->is_string() ? v : nullptr;
}

const json::Value* structured_content(const std::optional<json::Value>& response) {
  if (!response) return nullptr;
  const json::Value* result = response->get("result");
  return result ? result->get("structuredContent") : nullptr;
}

bool has_error(const std::optional<json::Value>& response) {
  const json::Value* error = response ? response->get("error") : nullptr;
  return error && !error->is_null();
}

bool present_and_not_null(const json::Value* object, std::string_view key) {
  const json::Value* v = object ? object->get(key) : nullptr;
  return v && !v->is_null();
}

std::string file_phase(const json::Value& entry, std::string_view outcome) {
  const json::Value* progress = entry.get("progress");
  if (present_and_not_null(&entry, "error") || present_and_not_null(progress, "error")) return "failed";
  if (progress && json::member_is_true(*progress, "paused")) return "paused";
  if (const json::Value* phase = string_member(progress, "phase")) {
    const std::string& p = phase->as_string();
    if (p == "error") return "failed";
    if (p == "pending") return "queued";
    if (is_one_of(kKeptPhases, p)) return p;
  }
  if (outcome == "queued" || outcome == "cancelled") return std::string(outcome);
  return "unknown";
}

// Decodes one UTF-8 sequence at `i` (the parser only hands over valid UTF-8): its code point and
// its length in bytes.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The one transaction frame of both steps: BEGIN IMMEDIATE and the AI write context, the work,
// the context's check and COMMIT; after any failure ROLLBACK and the first error.
template <typename F>
Status<> in_write_transaction(db::Connection& conn, F&& work) {
  detail::RollbackOnUnwind unwind(conn);
  auto fail = [&](const StorageError& e) -> Status<> {
    detail::rollback_if_open(conn);
    return err(e.display());
  };
  if (auto s = detail::begin_write_transaction(conn); !s) return fail(s.error());
  if (auto s = work(); !s) return fail(s.error());
  if (auto s = detail::finish_write_transaction(conn); !s) return fail(s.error());
  return ok_status();
}

}  // namespace

std::string_view activity_category(std::string_view name) {
  if (is_one_of(kTransferTools, name)) return "transfer";
  const ToolDefinition* definition = find_tool_definition(name);
  if (!definition) return "request";
  if (is_library_tool(name) && !definition->annotations.read_only_hint) return "request";
  return "read";
}

std::optional<std::string> valid_request_id(const json::Value& arguments) {
  const json::Value* id = string_member(&arguments, "requestId");
  if (!id) return std::nullopt;
  const std::string& text = id->as_string();
  if (text.empty() || text.size() > kMaxRequestIdLength) return std::nullopt;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  return text;
}

bool call_failed(const std::optional<json::Value>& response) {
  if (has_error(response)) return true;
  const json::Value* result = response ? response->get("result") : nullptr;
  return result && json::member_is_true(*result, "isError");
}

std::string call_outcome(const std::optional<json::Value>& response) {
  if (has_error(response)) return "rejected";
  if (call_failed(response)) return "failed";
  if (const json::Value* status = string_member(structured_content(response), "status"))
    if (is_one_of(kToolStatuses, status->as_string())) return status->as_string();
  return "completed";
}

std::string summary_file_name(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  const std::string_view tail = cut == std::string_view::npos ? path : path.substr(cut + 1);
  std::string name;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < tail.size() && kept < kMaxFileNameScalars;) {
    const auto [cp, len] = decode_at(tail, i);
    if (!is_control(cp)) {
      name.append(tail.substr(i, len));
      ++kept;
    }
    i += len;
  }
  return name;
}

std::vector<ActivityFile> file_summaries(const json::Array& files, std::string_view outcome) {
  std::vector<ActivityFile> out;
  for (std::size_t i = 0; i < files.size() && i < kMaxFileSummaries; ++i) {
    const json::Value& entry = files[i];
    const json::Value* path = string_member(&entry, "path");
    if (!path) continue;
    std::string name = summary_file_name(path->as_string());
    if (name.empty()) continue;
    out.push_back(ActivityFile{std::move(name), file_phase(entry, outcome)});
  }
  return out;
}

Result<std::optional<ToolCallActivity>> begin_ai_operation(db::Connection& writer, const json::Value& request,
                                                           std::string_view source) {
  const json::Value* method = string_member(&request, "method");
  const json::Value* id = request.get("id");
  if (!method || method->as_string() != "tools/call" || !id || !(id->is_number() || id->is_string()))
    return std::optional<ToolCallActivity>{};

  const json::Value* params = request.get("params");
  const json::Value* name_value = string_member(params, "name");
  const std::string name = name_value ? name_value->as_string() : std::string();
  const json::Value* given = params ? params->get("arguments") : nullptr;
  const json::Value arguments = given ? *given : json::Value(json::Object{});

  ToolCallActivity activity;
  activity.source = std::string(source);
  const bool in_catalogue = find_tool_definition(name) != nullptr;
  activity.tool = in_catalogue ? name : "unknown_tool";
  const std::string category(activity_category(name));
  if (in_catalogue && category == "request")
    if (auto request_id = valid_request_id(arguments))
      activity.request = RequestIdentity{std::move(*request_id), request_fingerprint(name, arguments)};
  activity.activity.source = activity.source;
  if (const json::Value* kind = string_member(&arguments, "kind"); kind && is_one_of(kRecordKinds, kind->as_string()))
    activity.activity.kind = kind->as_string();
  if (name == "fill_text" || name == "send_text")
    if (const json::Value* text = string_member(&arguments, "text")) activity.text_length = utf8_scalar_count(text->as_string());

  auto inserted = in_write_transaction(writer, [&]() -> Status<StorageError> {
    if (activity.request) {
      TOVA_TRY(std::int64_t exists, writer.query_i64("SELECT EXISTS(SELECT 1 FROM ai_operations WHERE id=?1)",
                                                     {activity.request->request_id}));
      activity.replay = exists != 0;
    }
    TOVA_TRY(activity.id, writer.query_text("SELECT 'activity:' || lower(hex(randomblob(16)))"));
    TOVA_CHECK(writer.execute(
        "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state,category,activity_json) "
        "VALUES(?1,?1,'',?2,'',?3,'running',?4,?5)",
        {activity.id, activity.tool, clock().now_ms(), category, json::encode_text(activity.activity)}));
    return Unit{};
  });
  if (!inserted) return err(std::move(inserted).error());
  return std::optional<ToolCallActivity>(std::move(activity));
}

Status<> finish_ai_operation(db::Connection& writer, const ToolCallActivity& activity,
                             const std::optional<json::Value>& response) {
  ActivityRecord record = activity.activity;
  record.outcome = call_outcome(response);
  const bool failed = call_failed(response);
  const json::Value* content = structured_content(response);
  if (!failed) {
    record.text_length = activity.text_length;
    const json::Value* files = content ? content->get("files") : nullptr;
    if (files && files->is_array() && is_one_of(kFileListTools, activity.tool)) {
      record.files = file_summaries(files->as_array(), record.outcome);
      record.files_truncated = files->as_array().size() > kMaxFileSummaries;
    }
  }
  for (std::string_view key : kCountedArrays) {
    const json::Value* list = content ? content->get(key) : nullptr;
    if (list && list->is_array()) {
      record.result_count = list->as_array().size();
      break;
    }
  }

  return in_write_transaction(writer, [&]() -> Status<StorageError> {
    if (activity.request && !activity.replay) {
      const RequestIdentity& identity = *activity.request;
      TOVA_TRY(std::optional<std::string> state,
               writer.query_optional<std::string>(
                   "SELECT state FROM ai_operations WHERE id=?1 AND fingerprint=?2 AND category='write'",
                   {identity.request_id, identity.fingerprint}, [](const db::Statement& s) { return s.get_text(0); }));
      if (state && *state != "running") {
        TOVA_CHECK(writer.execute(
            "UPDATE ai_operations SET activity_json = json_set(COALESCE(NULLIF(activity_json, ''), '{}'), "
            "'$.source', ?3) WHERE id=?1 AND fingerprint=?2 AND category='write'",
            {identity.request_id, identity.fingerprint, activity.source}));
        TOVA_CHECK(writer.execute("DELETE FROM ai_operations WHERE id=?1 AND category='request'", {activity.id}));
        return Unit{};
      }
    }
    TOVA_CHECK(writer.execute("UPDATE ai_operations SET state=?2,ended_at_ms=?3,activity_json=?4 WHERE id=?1",
                              {activity.id, std::string(failed ? "failed" : "completed"), clock().now_ms(),
                               json::encode_text(record)}));
    return Unit{};
  });
}

Result<std::optional<ToolCallActivity>> begin_ai_operation(Storage& storage, const json::Value& request,
                                                           std::string_view source) {
  auto writer = lock_writer_connection(storage);
  if (!writer) return err(writer.error().display());
  return begin_ai_operation(**writer, request, source);
}

Status<> finish_ai_operation(Storage& storage, const ToolCallActivity& activity,
                             const std::optional<json::Value>& response) {
  auto writer = lock_writer_connection(storage);
  if (!writer) return err(writer.error().display());
  return finish_ai_operation(**writer, activity, response);
}

}  // namespace tova::automation
