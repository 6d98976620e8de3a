// The handler of every method on /mcp: the permit, the admission checks, the POST body and its
// call on the blocking pool, and the GET hand-over to the event stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "automation/config/model.h"
#include "automation/endpoint/exchange.h"
#include "automation/endpoint/host.h"
#include "automation/endpoint/permits.h"
#include "automation/endpoint/snapshot.h"
#include "core/json.h"

namespace tova::automation::endpoint {

inline constexpr std::size_t kMcpBodyLimitBytes = 5'242'880;
inline constexpr std::chrono::seconds kMcpBodyTimeout{5};

// Shared by every request of one server; each request gets its own copy (its own receiver).
struct McpServerState {
  std::shared_ptr<const AutomationHost> host;
  Limiter request_permits{8};
  Limiter stream_permits{16};
  ToolListReceiver snapshot_rx;
};

// The first value of the named header (names without regard to case) when every byte is a tab or
// visible ASCII; none otherwise.
std::optional<std::string> header_text(const http::fields& headers, std::string_view name);

// The text up to the first ";" equals "application/json" exactly.
bool is_json_content_type(const std::optional<std::string>& text);

// The request's twelve steps; answers through `exchange`.
asio::awaitable<void> mcp_route_handler(McpServerState state, HttpExchange& exchange);

struct McpCall {
  std::string token;
  std::uint16_t port = 0;
  json::Value request;
  Permit permit;
  std::shared_ptr<const AutomationHost> host;
};

struct McpStatus {
  unsigned code = 0;
};
struct McpAccepted {};
struct McpReply {
  json::Value value;
};
using McpCallOutcome = std::variant<McpStatus, McpAccepted, McpReply>;

// On the blocking pool: the three re-checks, handle_request, then the permit goes back.
McpCallOutcome run_mcp_call(McpCall call);

}  // namespace tova::automation::endpoint
