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

#include "lan_sync/codes.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

namespace {

class ResponderAndRecoveryServer final : public AdmittedConnections {
 public:
  void pairing(IncomingPairing pairing) const override { run_incoming_pairing(std::move(pairing)); }
  void recovery(RecoveryConnection connection) const override { serve_recovery_connection(std::move(connection)); }
};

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

std::shared_ptr<const AdmittedConnections> lan_admitted_connections() {
  static const auto connections = std::make_shared<const ResponderAndRecoveryServer>();
  return connections;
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
  if (!threads.start([pairing, admitted = admitted]() mutable { admitted->pairing(std::move(pairing)); })) {
    // No thread for it: this connection is refused, the worker goes on.
    if (registered) {
      if (auto second = take_pairing_socket(*pairing_sockets, *invitation_id)) listener_close_quietly(*second);
    }
    listener_shutdown_and_close(socket);
  }
  return AcceptOutcome::Connection;
}

void run_recovery_listener(int listener, std::shared_ptr<LanRuntimeContext> context,
                           std::shared_ptr<std::atomic<bool>> stop,
                           std::shared_ptr<const AdmittedConnections> admitted) {
  run_recovery_listener(listener, std::move(context), std::move(stop), std::move(admitted), ConnectionThreads());
}

void run_recovery_listener(int listener, std::shared_ptr<LanRuntimeContext> context,
                           std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<const AdmittedConnections> admitted,
                           ConnectionThreads threads) {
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
          if (!threads.start([connection, admitted]() mutable { admitted->recovery(std::move(connection)); })) {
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
