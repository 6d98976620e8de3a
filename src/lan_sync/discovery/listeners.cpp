#include "lan_sync/discovery/listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/hook_slot.h"
#include "lan_sync/codes.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

namespace {

HookSlot<IncomingPairingHandler>& incoming_pairing_slot() {
  static HookSlot<IncomingPairingHandler> slot;
  return slot;
}
HookSlot<RecoveryConnectionServer>& recovery_server_slot() {
  static HookSlot<RecoveryConnectionServer> slot;
  return slot;
}

void listener_close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// A refused pairing connection is shut down before it is closed, so the peer sees the end at once.
void listener_shutdown_and_close(int fd) {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

std::optional<int> register_pairing_socket(std::map<std::string, int>& sockets, const std::string& invitation_id,
                                           int socket) {
  auto [it, inserted] = sockets.try_emplace(invitation_id, socket);
  if (inserted) return std::nullopt;
  return std::exchange(it->second, socket);
}

std::optional<int> take_pairing_socket(PairingSocketRegistry& registry, std::string_view invitation_id) {
  PoisonLock lock(registry.mutex);
  auto it = registry.sockets.find(std::string(invitation_id));
  if (it == registry.sockets.end()) return std::nullopt;
  const int socket = it->second;
  registry.sockets.erase(it);
  return socket;
}

void shutdown_pairing_sockets(PairingSocketRegistry& registry) {
  PoisonLock lock(registry.mutex);
  for (const auto& [id, socket] : registry.sockets) ::shutdown(socket, SHUT_RDWR);
}

void set_incoming_pairing_handler(IncomingPairingHandler handler) { incoming_pairing_slot().set(std::move(handler)); }
void set_recovery_connection_server(RecoveryConnectionServer server) { recovery_server_slot().set(std::move(server)); }

void handle_incoming_pairing(IncomingPairing pairing) {
  if (auto handler = incoming_pairing_slot().get()) {
    handler(std::move(pairing));
    return;
  }
  // No responder in this build: the connection ends unanswered.
  if (pairing.pairing_sockets) {
    if (auto registered = take_pairing_socket(*pairing.pairing_sockets, pairing.invitation_id)) {
      listener_close_quietly(*registered);
    }
  }
  listener_shutdown_and_close(pairing.socket);
}

void serve_recovery_connection(RecoveryConnection connection) {
  if (auto server = recovery_server_slot().get()) {
    server(std::move(connection));
    return;
  }
  listener_close_quietly(connection.socket);
}

AcceptOutcome PairingAcceptor::accept_step() {
  threads.reap();
  Accepted accepted = accept_one_connection(listener);
  if (accepted.outcome != AcceptOutcome::Connection) return accepted.outcome;
  const int socket = accepted.socket;
  if (!accepted.remote || !counters.admit(*accepted.remote, threads.size(), clock().monotonic())) {
    listener_shutdown_and_close(socket);
    return AcceptOutcome::Connection;
  }
  auto invitation_id = new_random_hex_id();
  if (!invitation_id) {
    listener_close_quietly(socket);
    return AcceptOutcome::Connection;
  }
  // The registry holds a second handle, so a stop can break the connection off; without one the
  // connection simply runs unregistered.
  bool registered = false;
  if (pairing_sockets) {
    const int second = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (second >= 0) {
      std::optional<int> replaced;
      {
        PoisonLock lock(pairing_sockets->mutex);
        replaced = register_pairing_socket(pairing_sockets->sockets, *invitation_id, second);
      }
      if (replaced) listener_close_quietly(*replaced);
      registered = true;
    }
  }
  IncomingPairing pairing{*invitation_id, socket, device_id, invitations, pairing_sockets, context, stop};
  if (!threads.start([pairing]() mutable { handle_incoming_pairing(std::move(pairing)); })) {
    // No thread for it: this connection is refused, the worker goes on.
    if (registered) {
      if (auto second = take_pairing_socket(*pairing_sockets, *invitation_id)) listener_close_quietly(*second);
    }
    listener_shutdown_and_close(socket);
  }
  return AcceptOutcome::Connection;
}

void run_recovery_listener(int listener, std::shared_ptr<LanRuntimeContext> context,
                           std::shared_ptr<std::atomic<bool>> stop) {
  run_recovery_listener(listener, std::move(context), std::move(stop), ConnectionThreads());
}

void run_recovery_listener(int listener, std::shared_ptr<LanRuntimeContext> context,
                           std::shared_ptr<std::atomic<bool>> stop, ConnectionThreads threads) {
  set_lan_thread_name("tovaline-recovery-listener");
  AdmissionCounters counters(kRecoveryAdmission);
  const auto stopping = [&] { return stop && stop->load(); };
  if (!stopping()) {
    for (;;) {
      threads.reap();
      Accepted accepted = accept_one_connection(listener);
      if (accepted.outcome == AcceptOutcome::Failed) break;
      if (accepted.outcome == AcceptOutcome::Idle) {
        pollfd waiting{listener, POLLIN, 0};
        (void)::poll(&waiting, 1, static_cast<int>(kRecoveryAcceptIdle.count()));
      } else if (accepted.outcome == AcceptOutcome::Connection) {
        const int socket = accepted.socket;
        if (!accepted.remote || !counters.admit(*accepted.remote, threads.size(), clock().monotonic())) {
          listener_close_quietly(socket);
        } else {
          RecoveryConnection connection{socket, context, stop};
          if (!threads.start([connection]() mutable { serve_recovery_connection(std::move(connection)); })) {
            listener_close_quietly(socket);
          }
        }
      }
      if (stopping()) break;
    }
  }
  threads.join_all();
  listener_close_quietly(listener);
}

}  // namespace tova::lan_sync
