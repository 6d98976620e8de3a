/*
 * Describes the selection types to the JSON layer, each record built on first use and shared by
 * later calls.
 */
#include "cleanup/selection.h"

#include "core/json_record.h"

namespace tova {

const json::Record<CleanupSelection>& describe(json::Tag<CleanupSelection>) {
  static const auto& r = json::describe_record<CleanupSelection>("Selection", [](auto& r) {
    // Both are required: the id picks the entry, the token ties it to what the user saw.
    r.field("id", &CleanupSelection::id).required();
    r.field("token", &CleanupSelection::token).required();
  });
  return r;
}

const json::Record<CleanupItemFailure>& describe(json::Tag<CleanupItemFailure>) {
  static const auto& r = json::describe_record<CleanupItemFailure>("CleanupItemFailure", [](auto& r) {
    r.field("id", &CleanupItemFailure::id);
    r.field("message", &CleanupItemFailure::message);
  });
  return r;
}

}  // namespace tova
