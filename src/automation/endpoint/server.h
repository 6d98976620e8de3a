// The endpoint as a running thing: the loopback listener, the handle that keeps a server alive and
// the start of a server. Every caller holds AutomationState's lock.
#pragma once

#include <cstdint>
#include <memory>

#include "automation/app_handle.h"
#include "automation/config/model.h"
#include "automation/endpoint/snapshot.h"
#include "core/result.h"

namespace tova::automation {

namespace endpoint {
// A listening socket on 127.0.0.1, closed when it goes (unless handed on with release()).
class ListeningSocket {
 public:
  ListeningSocket() = default;
  explicit ListeningSocket(int fd) : fd_(fd) {}
  ~ListeningSocket();
  ListeningSocket(ListeningSocket&& other) noexcept : fd_(other.release()) {}
  ListeningSocket& operator=(ListeningSocket&& other) noexcept;
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  int fd() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// IPv4 TCP, SO_REUSEADDR, bound to 127.0.0.1:port, backlog 128, non-blocking.
// "TRANSFER_AI_PORT_UNAVAILABLE" when socket, bind or listen fails; "TRANSFER_AI_START_FAILED"
// when non-blocking mode cannot be set.
Result<ListeningSocket> bind_automation_listener(std::uint16_t port);

struct ShutdownSignal;  // the one-shot signal to the serving task (endpoint/server.cpp)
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
