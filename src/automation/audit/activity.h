// The pieces of an activity row that depend on the call alone: its category, its request
// identity, its outcome and the summaries of a transfer's files. Private to the audit (and its
// tests); the row's statements live in activity.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/audit/audit.h"
#include "core/json.h"

namespace tova::automation {

// "transfer" for the five device-transfer tools, "request" for library tools that are not
// read-only and for any name outside the catalogue, "read" for every other catalogue tool.
std::string_view activity_category(std::string_view name);

// The request id of a "request" call when arguments.requestId is 1 to 48 ASCII letters, digits
// or "-"; otherwise none.
std::optional<std::string> valid_request_id(const json::Value& arguments);

// The outcome of a response: "rejected" (a JSON-RPC error), "failed" (result.isError), the tool's
// own status of structuredContent when it is one of the seven transfer statuses, else
// "completed". No response counts as completed.
std::string call_outcome(const std::optional<json::Value>& response);
// True when the outcome makes the row "failed": a JSON-RPC error or result.isError.
bool call_failed(const std::optional<json::Value>& response);

// The file-name part of a path after its last "/" or "\", without control characters
// (U+0000–U+001F, U+007F–U+009F), cut to 240 scalar values; empty when nothing is left.
std::string summary_file_name(std::string_view path);

// The summaries of the first 100 entries of `files` (entries without a usable path skipped; they
// still count towards the 100), each phase decided from the entry and the call's outcome.
std::vector<ActivityFile> file_summaries(const json::Array& files, std::string_view outcome);

}  // namespace tova::automation
