/*
 * Splits requests by path alone, leaving the method to the handler.
 */
#include "automation/endpoint/route.h"

namespace tova::automation::endpoint {

bool is_mcp_path(std::string_view target) {
  const std::size_t query = target.find('?');
  // Without a "?", npos keeps the whole target; "/mcp?x=1" is cut to "/mcp".
  return target.substr(0, query) == "/mcp";
}

asio::awaitable<void> route_request(HttpExchange& exchange, const ExchangeHandler& mcp) {
  if (is_mcp_path(exchange.target())) {
    co_await mcp(exchange);
  } else {
    co_await exchange.respond(bare_response(404));
  }
}

}  // namespace tova::automation::endpoint
