// What the discovery tests share: a runtime context around a fresh LAN sync status and remembered
// group, loopback listeners and clients (127.0.0.1 only), and this device's fixed id.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lan_sync/runtime_types.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/status/lan_status.h"
#include "support/lan_loopback_listener.h"

namespace tova::lan_sync::discovery_testing {

inline constexpr std::array<std::uint8_t, 16> kOwnId = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71,
                                                        0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
inline const std::string kOwnIdHex = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";

inline std::shared_ptr<LanRuntimeContext> discovery_test_context(std::string device_name = "Desk",
                                                                 std::uint16_t recovery_port = 0) {
  auto shared = std::make_shared<LanRuntimeShared>();
  shared->status = std::make_shared<LanSyncStatusHandle>(
      initial_lan_sync_status(std::move(device_name), Result<SelectionRule>(SelectionRule{})));
  shared->recovery = new_discovery_runtime();
  shared->recovery_port = recovery_port;
  auto context = std::make_shared<LanRuntimeContext>();
  context->shared = std::move(shared);
  context->recovery_port = recovery_port;
  return context;
}

inline void edit_status(const LanRuntimeContext& context, const std::function<void(LanSyncStatus&)>& change) {
  PoisonLock lock(context.shared->status->mutex);
  change(context.shared->status->status);
}

// A non-blocking listener on 127.0.0.1 with a port from the system.
struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};
inline LoopbackListener loopback_listener() {
  LoopbackListener out;
  out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(out.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(out.fd, 64);
  ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&address), &length);
  out.port = ntohs(address.sin_port);
  ::fcntl(out.fd, F_SETFL, ::fcntl(out.fd, F_GETFL) | O_NONBLOCK);
  return out;
}

// A connected client socket (blocking) to 127.0.0.1:port, or -1.
inline int loopback_connect(std::uint16_t port) { return lan_sync::testing::connect_loopback(port); }

// Whether the other side has closed `fd`, waiting up to `limit`: true on end of stream or reset.
inline bool peer_closed(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Waits (real time) until `done` holds, up to two seconds.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace tova::lan_sync::discovery_testing
