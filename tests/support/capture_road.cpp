#include "support/capture_road.h"

#include <utility>

namespace tova::testing {

std::vector<BridgeEvent> bridge_events(const std::vector<std::string>& lines) {
  std::vector<BridgeEvent> events;
  for (const auto& line : lines) {
    auto v = json::parse(line);
    if (!v || !v->is_object()) continue;
    const json::Value* event = v->get("event");
    if (event && event->is_string())
      events.push_back({event->as_string(), v->get("payload") ? *v->get("payload") : json::Value()});
  }
  return events;
}

std::vector<json::Value> capture_timeline(const CommandValue& command, const std::string& capture_id,
                                          std::string* error) {
  auto fail = [error](std::string why) {
    if (error) *error = std::move(why);
    return std::vector<json::Value>{};
  };
  using json::Object;
  using json::Value;
  auto overview = command("get_capture_diagnostics_overview", Value(Object{}));
  if (!overview || !overview->get("snapshotId")) return fail("no overview of the capture log");
  const Value snapshot = *overview->get("snapshotId");
  auto sessions = command("list_capture_diagnostic_sessions",
                          Value(Object{{"request", Value(Object{{"snapshotId", snapshot}, {"offset", Value(0)},
                                                                 {"limit", Value(10)}, {"filter", Value("all")},
                                                                 {"runScope", Value("current")},
                                                                 {"captureId", Value(capture_id)}})}}));
  if (!sessions || !sessions->get("items") || !sessions->get("items")->is_array() ||
      sessions->get("items")->as_array().empty())
    return fail("no session of " + capture_id + " in the capture log");
  const Value* key = sessions->get("items")->as_array().front().get("sessionKey");
  if (!key) return fail("the session of " + capture_id + " has no key");
  auto page = command("get_capture_diagnostic_timeline",
                      Value(Object{{"request", Value(Object{{"snapshotId", snapshot}, {"sessionKey", *key},
                                                            {"offset", Value(0)}, {"limit", Value(200)}})}}));
  // The timeline lists the newest first.
  std::vector<json::Value> events;
  if (!page || !page->get("items") || !page->get("items")->is_array()) return events;
  for (const auto& e : page->get("items")->as_array()) events.insert(events.begin(), e);
  return events;
}

}  // namespace tova::testing
