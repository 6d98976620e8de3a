// The endpoint as a running thing: the loopback listener, the handle that keeps a server alive and
// the start of a server. Every caller holds AutomationState's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "automation/app_handle.h"
#include "automation/config/model.h"
#include "automation/endpoint/snapshot.h"
#include "core/fs_util.h"
#include "core/result.h"

namespace tova::automation {

struct ServerHandle;

namespace endpoint {
// A listening socket on 127.0.0.1, closed when it goes (unless handed on with release()).
class ListeningSocket {
 public:
  ListeningSocket() = default;
  explicit ListeningSocket(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }
  int release() { return fd_.release(); }

 private:
  UniqueFd fd_;
};

// IPv4 TCP, SO_REUSEADDR, bound to 127.0.0.1:port, backlog 128, non-blocking.
// "TRANSFER_AI_PORT_UNAVAILABLE" when socket, bind or listen fails; "TRANSFER_AI_START_FAILED"
// when non-blocking mode cannot be set.
Result<ListeningSocket> bind_automation_listener(std::uint16_t port);

// The one-shot signal to a serving task (endpoint/connection.h): sent at most once, by send() or
// when its last reference goes.
struct ShutdownSignal;

// The serving task's limits and waits; the defaults are the endpoint's, tests shorten them.
// Strangers and clients' connections: endpoint/admission.h.
struct ServingLimits {
  std::size_t header_bytes = 16 * 1024;                  // the request line and fields: else 431
  std::chrono::milliseconds header_deadline{10'000};     // a client's header part, from its first byte: else closed
  std::chrono::milliseconds idle_keep_alive{60'000};     // a client's connection between requests: else closed
  std::chrono::milliseconds stranger_deadline{2'000};    // a stranger's wait and header part together: else closed
  std::chrono::milliseconds accept_retry{50};            // after a failed accept
  std::chrono::milliseconds drain{2'000};                // reading an unread body away before a close
  std::size_t max_clients = 256;                         // one more request with the token is answered 503
  // As many as the listen backlog: a program starting fifty MCP clients opens about a hundred
  // connections before it writes to any, and they all fit.
  std::size_t max_strangers = 128;                       // one more takes the place of one waiting longer
};

class AutomationHost;

// start_automation_server over a given host and limits (the tests' way in).
Result<std::shared_ptr<ServerHandle>> start_endpoint_server(std::shared_ptr<const AutomationHost> host,
                                                            const Config& config, ServingLimits limits = {});
}  // namespace endpoint

// One running endpoint, stored only in AutomationState. Destroying it sends the shutdown signal
// once and closes the tool-list channel; it never waits for the server.
struct ServerHandle {
  std::shared_ptr<endpoint::ShutdownSignal> shutdown;
  endpoint::ToolListSender snapshot_tx;
  ~ServerHandle();
};

// Binds the port, creates the channels and spawns the serving task on the endpoint's event loop.
// The listener is registered with the loop before the handle is returned, so a handle always
// stands for a server that accepts ("TRANSFER_AI_START_FAILED" otherwise).
Result<std::shared_ptr<ServerHandle>> start_automation_server(const AppHandle& app, const Config& config);

// Fills the settings commands' hook with refresh_endpoint_snapshot on the handle's sender.
void install_endpoint_refresh_hook();

// The endpoint's event loop: one io_context and its thread, started with the first server. At
// exit, after the servers' handles are gone and the runtime has settled: stops the loop and joins
// its thread for at most `deadline` (a thread that does not end in time is left behind).
void stop_endpoint_event_loop(std::uint32_t deadline_ms);

}  // namespace tova::automation
