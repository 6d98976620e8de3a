// The built-in app guide and its search tool.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai_assistant/app_guide/entries.h"
#include "core/json.h"
#include "core/result.h"

namespace tova::ai_assistant {

// `search_app_guide`: the tool's arguments in, its result object out, or the refusal text.
Result<json::Value> search_app_guide(const json::Value& arguments);

// Sent with every answer: the settings stay the user's to change.
inline constexpr std::string_view kGuideSafetyNote =
    "Settings and permissions are user-controlled. Guide the user with exact menu paths and navigationTarget "
    "links; never claim to have modified application settings directly.";

// The search terms of a query: trimmed, lower-cased, split at separators, then the two-ideograph
// pairs that are neither stop pairs nor already present; at most 32.
std::vector<std::string> guide_query_terms(std::string_view query);

// The entry's score for the terms (1 for no terms, 0 for no match).
int score_guide_entry(const GuideEntry& entry, std::span<const std::string> terms);

}  // namespace tova::ai_assistant
