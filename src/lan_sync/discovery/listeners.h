// The two TCP listeners that take connections from devices not trusted yet: pairing (served by
// the discovery worker, one accept per pass) and group recovery (its own thread). Who may connect
// (local-network addresses only), how often one address may, how many connection threads may
// run, and the registry through which running pairing connections are broken off at a stop.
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
#include "lan_sync/transport/local_address.h"

namespace tova::lan_sync {

struct LanRuntimeContext;
struct InvitationTable;
struct PairingSocketRegistry;

// A listening TCP socket on every IPv4 interface; `fd` is owned by whoever holds it.
struct SyncListener {
  int fd = -1;
  std::uint16_t port = 0;
};

// Binds a listener on 0.0.0.0 with a port the system chooses (blocking mode); SYNC_LISTEN_FAILED.
Result<SyncListener> bind_sync_listener();
// SYNC_LISTEN_FAILED when the socket cannot be switched to non-blocking mode.
Status<> set_listener_nonblocking(int fd);

// How many connections a listener lets in.
struct AdmissionLimits {
  std::size_t max_threads = 0;       // connection threads running at once
  std::size_t max_addresses = 0;     // remote addresses counted at once
  std::uint32_t max_per_window = 0;  // connections of one address per window
  std::chrono::seconds window{60};
};
inline constexpr AdmissionLimits kPairingAdmission{8, 64, 20, std::chrono::seconds(60)};
inline constexpr AdmissionLimits kRecoveryAdmission{16, 256, 120, std::chrono::seconds(60)};

// Sleep of the discovery worker's pass when no pairing connection waits.
inline constexpr std::chrono::milliseconds kPairingAcceptIdle{40};
// The recovery listener's wait for a connection when none waits: a connection ends it at once, so
// it bounds only how soon the stop flag is seen (and how often an idle runtime wakes).
inline constexpr std::chrono::milliseconds kRecoveryAcceptIdle{100};

// The per-address counters of one listener, private to its accepting thread.
class AdmissionCounters {
 public:
  explicit AdmissionCounters(AdmissionLimits limits) : limits_(limits) {}
  // Whether a connection from `remote` (its port is ignored) may start a thread while
  // `running_threads` run: drops the windows that are over, then applies the address test, the
  // thread limit, the address limit and the per-address count, in that order. A connection that
  // reaches the count is counted even when it is refused.
  bool admit(const SyncPeerAddress& remote, std::size_t running_threads, MonoInstant now);
  std::size_t addresses() const { return counters_.size(); }

 private:
  struct Window {
    MonoInstant start{};
    std::uint32_t count = 0;
  };
  AdmissionLimits limits_;
  std::map<std::array<std::uint8_t, 17>, Window> counters_;  // family + address bytes
};

// The connection threads of one listener: finished ones are detached when reaped, the others
// waited for at the stop (and by the destructor).
class ConnectionThreads {
 public:
  // How a thread is started; the default makes a std::thread. Throws std::system_error when the
  // system cannot make one.
  using Spawner = std::function<std::thread(std::function<void()>)>;
  ConnectionThreads() = default;
  explicit ConnectionThreads(Spawner spawner) : spawner_(std::move(spawner)) {}
  ~ConnectionThreads();
  ConnectionThreads(ConnectionThreads&&) noexcept = default;
  // Waits for the threads it replaces.
  ConnectionThreads& operator=(ConnectionThreads&& other) noexcept;
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Detaches and forgets the threads that have finished.
  void reap();
  // Starts `work` on a new thread; false when no thread could be made (nothing ran).
  bool start(std::function<void()> work);
  // Waits for every thread still listed, in the order they were started.
  void join_all();
  std::size_t size() const { return threads_.size(); }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Spawner spawner_;
  std::vector<Entry> threads_;
};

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

// One accept attempt on a non-blocking listener.
enum class AcceptOutcome { Idle, Interrupted, Connection, Failed };
struct Accepted {
  AcceptOutcome outcome = AcceptOutcome::Idle;
  int socket = -1;  // with Connection; owned by the caller
  std::optional<SyncPeerAddress> remote;
};
Accepted accept_one_connection(int listener);
// What accept's errno says: nothing waiting (Idle), try again at once (Interrupted: an interrupted
// call, or a connection that failed before it was taken), or the listener is broken (Failed).
AcceptOutcome accept_failure_outcome(int error_number);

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

// Names the calling thread (at most 15 bytes are kept).
void set_lan_thread_name(std::string_view name);

}  // namespace tova::lan_sync
