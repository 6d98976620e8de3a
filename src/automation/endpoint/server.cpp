/*
 * Binds a loopback listener, wires the request handlers to it and ties the running server to one
 * handle. A start goes in order: listener, tool-list channel with its first snapshot, handler
 * state, then the serving task, which takes over socket and router. The channel's receiver goes
 * into the handler state and its sender into the handle, so destroying the handle both signals
 * shutdown and closes the channel the streams wait on.
 */
#include "automation/endpoint/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "automation/codes.h"
#include "automation/endpoint/connection.h"
#include "automation/endpoint/handler.h"
#include "automation/endpoint/host.h"
#include "automation/endpoint/route.h"
#include "automation/state/endpoint_hook.h"

namespace tova::automation {

namespace endpoint {

Result<ListeningSocket> bind_automation_listener(std::uint16_t port) {
  const auto unavailable = [] { return err(std::string(kTransferAiPortUnavailable)); };
  // Close-on-exec keeps a program started later from inheriting the listener and holding the port;
  // every early return below closes the descriptor through this object.
  ListeningSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return unavailable();
  const int on = 1;
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return unavailable();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return unavailable();
  if (::listen(socket.fd(), 128) != 0) return unavailable();
  const int flags = ::fcntl(socket.fd(), F_GETFL, 0);
  if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return err(std::string(kTransferAiStartFailed));
  }
  return socket;
}

Result<std::shared_ptr<ServerHandle>> start_endpoint_server(std::shared_ptr<const AutomationHost> host,
                                                            const Config& config, ServingLimits limits) {
  Result<ListeningSocket> socket = bind_automation_listener(config.port);
  if (!socket) return err(socket.error());
  NewToolListChannel channel = make_tool_list_channel(build_endpoint_snapshot(config));
  // Copies of a Limiter share one counter, so 8 and 16 bound the whole server, not each request's
  // copy.
  McpServerState state{std::move(host), Limiter{8}, Limiter{16}, channel.receiver};
  // Each request gets its own copy of the state (its own receiver) through the by-value parameter.
  auto mcp = std::make_shared<const ExchangeHandler>(
      [state = std::move(state)](HttpExchange& exchange) { return mcp_route_handler(state, exchange); });
  // The handler is passed by reference into a coroutine that suspends; the captured shared pointer
  // keeps it at one address even when this router is copied or moved.
  ExchangeHandler routed = [mcp](HttpExchange& exchange) { return route_request(exchange, *mcp); };
  Result<std::shared_ptr<ShutdownSignal>> signal = start_serving(std::move(*socket), std::move(routed), limits);
  if (!signal) return err(signal.error());
  auto handle = std::make_shared<ServerHandle>();
  handle->shutdown = std::move(*signal);
  handle->snapshot_tx = std::move(channel.sender);
  return handle;
}

}  // namespace endpoint

ServerHandle::~ServerHandle() {
  // Moving the pointer out leaves the member empty; a handle that never got a signal skips the
  // send.
  if (std::shared_ptr<endpoint::ShutdownSignal> signal = std::move(shutdown)) signal->send();
  // The last sender: the channel closes and every waiting stream wakes.
  snapshot_tx = endpoint::ToolListSender();
}

Result<std::shared_ptr<ServerHandle>> start_automation_server(const AppHandle& app, const Config& config) {
  return endpoint::start_endpoint_server(std::make_shared<const endpoint::AutomationHost>(app), config);
}

// A refresh only publishes to the channel; the listener stays on the port it was bound to.
void install_endpoint_refresh_hook() {
  set_refresh_endpoint_access_hook([](ServerHandle& server, const Config& config) {
    endpoint::refresh_endpoint_snapshot(server.snapshot_tx, config);
  });
}

}  // namespace tova::automation
