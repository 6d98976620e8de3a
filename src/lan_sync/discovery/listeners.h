// The two TCP listeners that take connections from devices not trusted yet: pairing (served by
// the discovery worker, one accept per pass) and group recovery (its own thread). How many
// connections each lets in, and the registry through which running pairing connections are broken
// off at a stop.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "lan_sync/transport/listener.h"
#include "lan_sync/transport/local_address.h"

namespace tova::lan_sync {

struct LanRuntimeContext;
struct InvitationTable;
struct PairingSocketRegistry;

inline constexpr AdmissionLimits kPairingAdmission{8, 64, 20, std::chrono::seconds(60)};
inline constexpr AdmissionLimits kRecoveryAdmission{16, 256, 120, std::chrono::seconds(60)};

// Sleep of the discovery worker's pass when no pairing connection waits.
inline constexpr std::chrono::milliseconds kPairingAcceptIdle{40};
// The recovery listener's wait for a connection when none waits: a connection ends it at once, so
// it bounds only how soon the stop flag is seen (and how often an idle runtime wakes).
inline constexpr std::chrono::milliseconds kRecoveryAcceptIdle{100};

// Registry operations. The caller holds the registry's lock, and closes the socket returned: the
// one registered under `invitation_id` before, if any.
std::optional<int> register_pairing_socket(std::map<std::string, int>& sockets, const std::string& invitation_id,
                                           int socket);
// Takes the entry out (under the registry's lock) and returns its socket for the caller to close.
std::optional<int> take_pairing_socket(PairingSocketRegistry& registry, std::string_view invitation_id);
// Shuts every registered socket down in both directions, so the reads and writes of its pairing
// thread fail; the entries stay until their threads remove them. Errors are ignored.
void shutdown_pairing_sockets(PairingSocketRegistry& registry);

// What an admitted pairing connection is handed; `socket` belongs to the handler.
struct IncomingPairing {
  std::string invitation_id;
  int socket = -1;
  std::array<std::uint8_t, 16> device_id{};
  std::shared_ptr<InvitationTable> invitations;
  std::shared_ptr<PairingSocketRegistry> pairing_sockets;
  std::shared_ptr<LanRuntimeContext> context;
  std::shared_ptr<std::atomic<bool>> stop;
};
// What an admitted recovery connection is handed; `socket` belongs to the server.
struct RecoveryConnection {
  int socket = -1;
  std::shared_ptr<LanRuntimeContext> context;
  std::shared_ptr<std::atomic<bool>> stop;
};

// The responder side of pairing and the recovery server, installed by the code that speaks those
// protocols (tests install fakes). A handler owns the connection: it closes it, and the pairing
// handler removes its invitation id from the registry when it ends.
using IncomingPairingHandler = std::function<void(IncomingPairing)>;
using RecoveryConnectionServer = std::function<void(RecoveryConnection)>;
void set_incoming_pairing_handler(IncomingPairingHandler handler);
void set_recovery_connection_server(RecoveryConnectionServer server);

// Run on an admitted connection's own thread: the installed handler, or (none installed) the
// connection is closed and, for pairing, its registry entry removed.
void handle_incoming_pairing(IncomingPairing pairing);
void serve_recovery_connection(RecoveryConnection connection);

// The pairing accept step of the discovery worker: one accept, then admission, the invitation id,
// the registry entry and the connection thread. Returns what the accept gave (Failed: the worker
// must stop).
struct PairingAcceptor {
  int listener = -1;  // not owned
  std::array<std::uint8_t, 16> device_id{};
  std::shared_ptr<InvitationTable> invitations;
  std::shared_ptr<PairingSocketRegistry> pairing_sockets;
  std::shared_ptr<LanRuntimeContext> context;
  std::shared_ptr<std::atomic<bool>> stop;
  AdmissionCounters counters{kPairingAdmission};
  ConnectionThreads threads;

  AcceptOutcome accept_step();
};

// The body of the thread "tovaline-recovery-listener": accepts recovery connections until the
// stop flag is set or accepting fails, waits for its connection threads and closes `listener`.
void run_recovery_listener(int listener, std::shared_ptr<LanRuntimeContext> context,
                           std::shared_ptr<std::atomic<bool>> stop);
// The same with a chosen thread starter (tests).
void run_recovery_listener(int listener, std::shared_ptr<LanRuntimeContext> context,
                           std::shared_ptr<std::atomic<bool>> stop, ConnectionThreads threads);

}  // namespace tova::lan_sync
