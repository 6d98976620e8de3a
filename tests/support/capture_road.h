// What the flows and the benchmark of the capture road share: the events a `tovaline bridge` wrote
// among the lines of its replies, and one capture's timeline read back from the capture log through
// the commands the diagnostics panel calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace tova::testing {

struct BridgeEvent {
  std::string name;
  json::Value payload;
};

// The event lines among `lines`, in the order they were written.
std::vector<BridgeEvent> bridge_events(const std::vector<std::string>& lines);

// A command's answer; nullopt when the command failed.
using CommandValue = std::function<std::optional<json::Value>(const std::string& name, const json::Value& args)>;

// The capture log's events of `capture_id` in the current run, oldest first (at most 200). None
// when the log cannot be read or has no session of it (then `error`, when given, says why), or when
// its timeline is empty.
std::vector<json::Value> capture_timeline(const CommandValue& command, const std::string& capture_id,
                                          std::string* error = nullptr);

// The events read so far from a bridge, by name, oldest first.
using SeenEvents = std::vector<std::pair<std::string, json::Value>>;

// The capture id of the first "screenshot-shortcut-triggered" from `events[seen]` on whose capture
// is not `other_than` (the trigger of a capture still open is delivered again when a page renews
// its leases), calling `read_more` between looks for about 10 s; empty when none came.
std::string next_capture_trigger(const SeenEvents& events, std::size_t seen, const std::function<void()>& read_more,
                                 const std::string& other_than = {});

// Runs a script in a window's page and gives the bridge's answer text.
using PageEval = std::function<std::string(const std::string& body, const std::string& window)>;

// Drags a rectangle in the capture's selector page and confirms it with `key`, as the person
// would, once the selector window takes pointer input (before its page reports ready its input
// shape is empty and the capture refuses a region). Empty on success, else what went wrong.
std::string select_in_selector(const PageEval& eval, const std::string& capture_id, int x0, int y0, int x1, int y1,
                               const std::string& key = "Enter");

}  // namespace tova::testing
