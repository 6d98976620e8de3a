// The access report's description of the AI-access record filter and of the query limits: the
// private-records rule in words, only counts of the hidden tags and folders.
#pragma once

#include <string_view>

#include "core/json.h"

namespace tova::automation {

struct Config;
struct RecordQueryLimits;

// The rule every description of the filter carries (295 characters).
extern const std::string_view kPrivateRecordAccessRule;

// {privateRecordsExcluded, privateRecords, privateRecordAccess, excludeFavorites, excludeGrouped,
// excludeArchived, excludedTagCount, excludedReferenceFolderCount, referenceFolderScope, fromMs,
// toMs, timeRange, timeFields, editableByAi}, in this order.
json::Value describe_record_filter(const Config& settings);
// {images, paste, references}.
json::Value describe_record_query_limits(const RecordQueryLimits& limits);

}  // namespace tova::automation
