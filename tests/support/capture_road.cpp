/*
 * Follows one screenshot capture from outside the process: it picks the bridge's events out of its
 * output lines, waits for the event that names a new capture, drags a region in that capture's
 * selector window and reads back what was logged. The functions share no state; the capture id
 * ties them together, found by the trigger wait and passed on by the caller to the selection and
 * the timeline. Failures come back as text or as an empty value, so the calling test decides what
 * they mean.
 */
#include "support/capture_road.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <utility>

#include "support/x_windows.h"

namespace tova::testing {

// Lines that are not JSON objects or have no string "event" are passed over, so replies and stray
// output can be handed in unfiltered. An event without a payload gets a default json::Value.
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

std::string next_capture_trigger(const SeenEvents& events, std::size_t seen, const std::function<void()>& read_more,
                                 const std::string& other_than) {
  for (int i = 0; i < 400; ++i) {
    // `events` belongs to the caller and is expected to grow inside `read_more`, so the size is
    // read again on each look and elements are reached by index, which survives a reallocation.
    for (std::size_t k = seen; k < events.size(); ++k) {
      if (events[k].first != "screenshot-shortcut-triggered") continue;
      const json::Value* id = events[k].second.get("captureId");
      if (id && id->is_string() && id->as_string() != other_than) return id->as_string();
    }
    read_more();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return {};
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
  // Both later requests carry this id, so the session key and the timeline are asked of the same
  // snapshot.
  const Value snapshot = *overview->get("snapshotId");
  auto sessions = command("list_capture_diagnostic_sessions",
                          Value(Object{{"request", Value(Object{{"snapshotId", snapshot}, {"offset", Value(0)},
                                                                 {"limit", Value(10)}, {"filter", Value("all")},
                                                                 {"runScope", Value("current")},
                                                                 {"captureId", Value(capture_id)}})}}));
  if (!sessions || !sessions->get("items") || !sessions->get("items")->is_array() ||
      sessions->get("items")->as_array().empty())
    return fail("no session of " + capture_id + " in the capture log");
  // Points into `sessions`, which has to stay alive until the timeline request is built.
  const Value* key = sessions->get("items")->as_array().front().get("sessionKey");
  if (!key) return fail("the session of " + capture_id + " has no key");
  auto page = command("get_capture_diagnostic_timeline",
                      Value(Object{{"request", Value(Object{{"snapshotId", snapshot}, {"sessionKey", *key},
                                                            {"offset", Value(0)}, {"limit", Value(200)}})}}));
  // The timeline lists the newest first.
  std::vector<json::Value> events;
  if (!page || !page->get("items") || !page->get("items")->is_array()) return events;
  // Inserting at the front reverses the page: items c, b, a come out as a, b, c.
  for (const auto& e : page->get("items")->as_array()) events.insert(events.begin(), e);
  return events;
}

std::string select_in_selector(const PageEval& eval, const std::string& capture_id, int x0, int y0, int x1, int y1,
                               const std::string& key) {
  using namespace std::chrono_literals;
  const std::string selector = "frozen-capture-" + capture_id + "-0";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const auto facts = x_window_with_role(selector);
    if (facts && facts->mapped && facts->input_rectangles > 0) break;
    // Tested after the look, so the window is examined at least once before the wait gives up.
    if (std::chrono::steady_clock::now() > deadline) return "the selector of " + capture_id + " never took input";
    std::this_thread::sleep_for(20ms);
  }
  // fmt fills {0} to {4}; doubled braces come out as single ones in the script. `key` lands inside
  // a quoted JavaScript string, so it must be a plain key name such as Enter.
  const std::string script = fmt::format(R"JS(
const root = await until(() => document.querySelector('.scroll-capture-selector'), 15000);
if (!root) return 'no selector';
root.dispatchEvent(new MouseEvent('mousedown', {{ clientX: {0}, clientY: {1}, button: 0, bubbles: true }}));
window.dispatchEvent(new MouseEvent('mousemove', {{ clientX: {2}, clientY: {3}, bubbles: true }}));
window.dispatchEvent(new MouseEvent('mouseup', {{ clientX: {2}, clientY: {3}, button: 0, bubbles: true }}));
window.dispatchEvent(new KeyboardEvent('keydown', {{ key: '{4}', bubbles: true }}));
return 'selected';)JS",
                                         x0, y0, x1, y1, key);
  std::string result;
  // Up to 200 tries, 50 ms apart, beside the time each script takes. The script's string arrives
  // JSON-quoted, hence the quotes in the comparison; 'no selector' leads to another try, and the
  // last answer ends up in the error text.
  for (int i = 0; i < 200; ++i) {
    result = eval(script, selector);
    // The confirm closes the window, which may take the script's answer with it.
    if (result == "\"selected\"" || result.find("closed") != std::string::npos) return "";
    std::this_thread::sleep_for(50ms);
  }
  return "the selector of " + capture_id + " took no selection: " + result;
}

}  // namespace tova::testing
