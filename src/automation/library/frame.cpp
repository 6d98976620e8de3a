/*
 * Builds the answer that names one record, copying the strings so that the caller's views need not
 * outlive the call.
 */
#include "automation/library/frame.h"

#include <string>

namespace tova::automation {

json::Value record_result(std::string_view request_id, RecordKind kind, std::string_view record_id) {
  json::Object result;
  result.append("requestId", std::string(request_id));
  result.append("status", "added");
  result.append("kind", std::string(record_kind_name(kind)));
  result.append("recordId", std::string(record_id));
  return result;
}

}  // namespace tova::automation
