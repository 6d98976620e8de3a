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
#include "lan_sync/pairing/pairing_sockets.h"
#include "lan_sync/pairing/responder.h"
#include "lan_sync/recovery/network/server.h"
#include "lan_sync/transport/listener.h"
#include "lan_sync/transport/local_address.h"

namespace tova::lan_sync {

struct LanRuntimeContext;
struct InvitationTable;

inline constexpr AdmissionLimits kPairingAdmission{8, 64, 20, std::chrono::seconds(60)};
inline constexpr AdmissionLimits kRecoveryAdmission{16, 256, 120, std::chrono::seconds(60)};

// Sleep of the discovery worker's pass when no pairing connection waits.
inline constexpr std::chrono::milliseconds kPairingAcceptIdle{40};
// The recovery listener's wait for a connection when none waits: a connection ends it at once, so
// it bounds only how soon the stop flag is seen (and how often an idle runtime wakes).
inline constexpr std::chrono::milliseconds kRecoveryAcceptIdle{100};

// Where the two listeners hand what they admit, each call on the connection's own thread. A call
// owns its connection: it closes the socket, and the pairing side takes its invitation id off the
// registry when it ends. The runtime hands them to the pairing responder and the recovery server
// (lan_admitted_connections()); tests give their own.
class AdmittedConnections {
 public:
  virtual ~AdmittedConnections() = default;
  virtual void pairing(IncomingPairing pairing) const = 0;
  virtual void recovery(RecoveryConnection connection) const = 0;
};

// run_incoming_pairing and serve_recovery_connection.
std::shared_ptr<const AdmittedConnections> lan_admitted_connections();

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
  std::shared_ptr<const AdmittedConnections> admitted = lan_admitted_connections();
  AdmissionCounters counters{kPairingAdmission};
  ConnectionThreads threads;

  AcceptOutcome accept_step();
};

// The body of the thread "tovaline-recovery-listener": accepts recovery connections until the
// stop flag is set or accepting fails, waits for its connection threads and closes `listener`.
// Admitted connections go to `admitted`.
void run_recovery_listener(int listener, std::shared_ptr<LanRuntimeContext> context,
                           std::shared_ptr<std::atomic<bool>> stop,
                           std::shared_ptr<const AdmittedConnections> admitted = lan_admitted_connections());
// The same with a chosen thread starter (tests).
void run_recovery_listener(int listener, std::shared_ptr<LanRuntimeContext> context,
                           std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<const AdmittedConnections> admitted,
                           ConnectionThreads threads);

}  // namespace tova::lan_sync
