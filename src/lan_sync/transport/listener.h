// The pieces every LAN listener is made of: a TCP socket listening on every IPv4 interface, one
// accept attempt at a time, the per-address admission counters, the threads of admitted
// connections, and the threads' names.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "lan_sync/transport/local_address.h"

namespace tova::lan_sync {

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

// Names the calling thread (at most 15 bytes are kept).
void set_lan_thread_name(std::string_view name);

}  // namespace tova::lan_sync
