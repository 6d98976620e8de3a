// The endpoint's one route: every method on "/mcp" goes to the endpoint handler, any other path is
// answered 404 with an empty body. Asio headers: include this only from the endpoint's own sources.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "automation/endpoint/connection.h"
#include "automation/endpoint/exchange.h"

namespace tova::automation::endpoint {

// True when the path of `target` (the part before any "?") is exactly "/mcp": no trailing "/",
// same letter case, no further segment.
bool is_mcp_path(std::string_view target);

// Sends the request to `mcp` when its path is "/mcp", else answers a bare 404.
asio::awaitable<void> route_request(HttpExchange& exchange, const ExchangeHandler& mcp);

}  // namespace tova::automation::endpoint
