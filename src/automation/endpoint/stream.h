// The event stream of a GET on /mcp: one tools/list_changed notification at once and one per
// observed change of the published tool list, ending when the credentials it was opened with are
// no longer the published ones or the server stops.
#pragma once

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "automation/config/model.h"
#include "automation/endpoint/exchange.h"
#include "automation/endpoint/permits.h"
#include "automation/endpoint/snapshot.h"

namespace tova::automation::endpoint {

inline constexpr std::string_view kListChangedNotification =
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

// One "accept" value lists "text/event-stream" (pieces split at ",", parameters after ";" and
// blanks dropped, ASCII case ignored; wildcards do not count).
bool accepts_event_stream(std::string_view accept_value);

struct StreamTimings {
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(15);
};

// The rest of a GET after admission: 406 / 503 / 401, or the stream until it ends. The permit and
// the receiver are held for the stream's life.
asio::awaitable<void> open_tool_list_stream(ToolListReceiver snapshot_rx, Config admitted, HttpExchange& exchange,
                                            Permit permit, StreamTimings timings = {});

}  // namespace tova::automation::endpoint
