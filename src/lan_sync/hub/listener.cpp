#include "lan_sync/hub/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lan_sync/transport/listener.h"
#include "lan_sync/hub/hub_status.h"
#include "lan_sync/hub/member_request.h"
#include "lan_sync/hub/request_host.h"
#include "lan_sync/transport/local_address.h"
#include "lan_sync/transport/network_failures.h"

namespace tova::lan_sync {

namespace {

struct HubLiveConnection {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
  UniqueFd duplicate;  // the listener's own handle, so a stop can shut the connection down
  HubConnectionId id = 0;
};

// The admission shares, asked by the loop and by every connection thread.
struct HubSharedAdmission {
  std::mutex mutex;
  HubAdmission admission;
};

// A refused connection, already shut down, closed once its linger has passed.
struct HubRefusal {
  UniqueFd socket;
  std::chrono::steady_clock::time_point close_at;
};

// Refused connections linger without holding up the loop: a flood of them must not keep members'
// connections waiting in the backlog.
class HubRefusals {
 public:
  void refuse(UniqueFd socket) {
    ::shutdown(socket.get(), SHUT_RDWR);
    if (waiting_.size() >= kMaxHubLingeringRefusals) waiting_.pop_front();
    waiting_.push_back(HubRefusal{std::move(socket), std::chrono::steady_clock::now() + kHubRefusedLinger});
  }
  void close_due() {
    const auto now = std::chrono::steady_clock::now();
    while (!waiting_.empty() && waiting_.front().close_at <= now) waiting_.pop_front();
  }
  // How long the loop may sleep before the next close is due.
  std::chrono::milliseconds pause(std::chrono::milliseconds longest) const {
    if (waiting_.empty()) return longest;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting_.front().close_at - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), longest);
  }

 private:
  std::deque<HubRefusal> waiting_;
};

// The source address of a connection without its port: the key of the per-address share.
std::string hub_admission_address(const sockaddr_storage& remote, socklen_t length) {
  const auto peer = from_sockaddr(reinterpret_cast<const sockaddr*>(&remote), length);
  if (!peer) return {};
  std::string key(1, static_cast<char>(peer->family));
  key.append(reinterpret_cast<const char*>(peer->ip.data()), peer->ip.size());
  return key;
}

// What one failed accept means for the loop.
enum class HubAcceptFailure { Idle, Retry, Shortage, Fatal };

bool is_hub_resource_shortage(int error_number) {
  return error_number == EMFILE || error_number == ENFILE || error_number == ENOBUFS || error_number == ENOMEM;
}

HubAcceptFailure classify_hub_accept_failure(int error_number) {
  // The system cannot take this connection in now; the room goes on without it.
  if (is_hub_resource_shortage(error_number)) return HubAcceptFailure::Shortage;
  switch (accept_failure_outcome(error_number)) {
    case AcceptOutcome::Idle:
      return HubAcceptFailure::Idle;
    case AcceptOutcome::Interrupted:
      return HubAcceptFailure::Retry;
    default:
      return HubAcceptFailure::Fatal;
  }
}

void reap_finished_connections(std::vector<HubLiveConnection>& live) {
  for (std::size_t i = 0; i < live.size();) {
    if (!live[i].done->load(std::memory_order_acquire)) {
      ++i;
      continue;
    }
    HubLiveConnection finished = std::move(live[i]);
    if (i + 1 != live.size()) live[i] = std::move(live.back());
    live.pop_back();
    if (finished.thread.joinable()) finished.thread.join();
  }
}

// A stranger whose place a newer one took: shut down (it wakes at once) and joined.
void evict_live_connection(std::vector<HubLiveConnection>& live, HubConnectionId id) {
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (live[i].id != id) continue;
    HubLiveConnection evicted = std::move(live[i]);
    if (i + 1 != live.size()) live[i] = std::move(live.back());
    live.pop_back();
    ::shutdown(evicted.duplicate.get(), SHUT_RDWR);
    if (evicted.thread.joinable()) evicted.thread.join();
    return;
  }
}

void shut_down_live_connections(std::vector<HubLiveConnection>& live) {
  for (auto& connection : live) ::shutdown(connection.duplicate.get(), SHUT_RDWR);
  for (auto& connection : live) {
    if (connection.thread.joinable()) connection.thread.join();
  }
  live.clear();
}

// The connection's thread: named, serves the socket, gives its place back, then marks itself
// finished. Whatever the server throws ends this connection only.
void serve_hub_connection_thread(const HubConnectionServer& serve, int socket, const std::shared_ptr<std::atomic<bool>>& done,
                                 const std::shared_ptr<HubSharedAdmission>& shares, HubConnectionId id) {
  set_lan_thread_name(kHubPeerThreadName);
  const HubAdmissionGate gate = [shares, id] {
    std::lock_guard lock(shares->mutex);
    return shares->admission.authenticate(id);
  };
  try {
    serve(UniqueFd(socket), gate);
  } catch (...) {
  }
  {
    std::lock_guard lock(shares->mutex);
    shares->admission.release(id);
  }
  done->store(true, std::memory_order_release);
}

}  // namespace

bool hub_accepts_peer_address(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return false;
  const auto peer = from_sockaddr(address, length);
  return peer && ensure_local_network_address(*peer).ok();
}

HubListenerSeams default_hub_listener_seams() {
  HubListenerSeams seams;
  seams.accept = [](int listener, sockaddr* address, socklen_t* length) {
    return ::accept4(listener, address, length, SOCK_CLOEXEC);
  };
  seams.spawn = [](std::function<void()> work) { return std::thread(std::move(work)); };
  return seams;
}

Status<> run_hub_accept_loop(int listener, const SyncStopFlag& stop, const HubConnectionServer& serve,
                             const HubListenerSeams& seams) {
  std::vector<HubLiveConnection> live;
  HubRefusals refusals;
  const auto shares = std::make_shared<HubSharedAdmission>();
  const auto stopping = [&] { return stop && stop->load(); };
  Status<> outcome = ok_status();
  for (;;) {
    reap_finished_connections(live);
    refusals.close_due();
    if (stopping()) break;

    sockaddr_storage remote{};
    socklen_t length = sizeof(remote);
    const int accepted = seams.accept(listener, reinterpret_cast<sockaddr*>(&remote), &length);
    if (accepted < 0) {
      const int error_number = errno;
      const HubAcceptFailure failure = classify_hub_accept_failure(error_number);
      if (failure == HubAcceptFailure::Idle) {
        // Woken early by a waiting connection; the pause bounds how late the stop flag is seen.
        pollfd waiting{listener, POLLIN, 0};
        (void)::poll(&waiting, 1, static_cast<int>(refusals.pause(kHubListenerIdlePause).count()));
        continue;
      }
      if (failure == HubAcceptFailure::Retry) continue;
      if (failure == HubAcceptFailure::Shortage) {
        // The connection still waits in the backlog; polling now would spin.
        std::this_thread::sleep_for(kHubListenerIdlePause);
        continue;
      }
      outcome = err(sync_error_from_io(SyncIoError::os(error_number)));
      break;
    }
    UniqueFd socket(accepted);

    if (!hub_accepts_peer_address(reinterpret_cast<const sockaddr*>(&remote), length)) {
      refusals.refuse(std::move(socket));
      continue;
    }

    UniqueFd duplicate(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
    if (duplicate.get() < 0) {
      const int error_number = errno;
      if (is_hub_resource_shortage(error_number)) {
        refusals.refuse(std::move(socket));
        continue;
      }
      outcome = err(sync_error_from_io(SyncIoError::os(error_number)));
      break;
    }

    HubAdmissionVerdict verdict;
    {
      std::lock_guard lock(shares->mutex);
      verdict = shares->admission.admit(hub_admission_address(remote, length));
    }
    if (!verdict.admitted) {
      refusals.refuse(std::move(socket));
      continue;
    }
    if (verdict.evicted) evict_live_connection(live, *verdict.evicted);

    auto done = std::make_shared<std::atomic<bool>>(false);
    const int raw = socket.get();
    const HubConnectionId id = verdict.id;
    std::thread thread;
    try {
      thread = seams.spawn([serve, raw, done, shares, id] { serve_hub_connection_thread(serve, raw, done, shares, id); });
    } catch (const std::exception&) {
      // No thread (std::system_error, or no memory for one): nothing ran, the socket is still ours.
      {
        std::lock_guard lock(shares->mutex);
        shares->admission.release(id);
      }
      refusals.refuse(std::move(socket));
      continue;
    }
    (void)socket.release();  // the thread owns it now
    live.push_back(HubLiveConnection{std::move(thread), std::move(done), std::move(duplicate), id});
  }
  shut_down_live_connections(live);
  return outcome;
}

void run_sync_listener(UniqueFd listener, std::shared_ptr<HubHandlerContext> context, SyncStopFlag stop) {
  run_sync_listener(std::move(listener), std::move(context), std::move(stop), default_hub_listener_seams());
}

void run_sync_listener(UniqueFd listener, std::shared_ptr<HubHandlerContext> context, SyncStopFlag stop,
                       const HubListenerSeams& seams) {
  Status<> outcome = set_listener_nonblocking(listener.get());
  if (outcome) {
    auto handler = std::make_shared<const SyncRequestHandler>(
        [context](Request request) { return answer_member_request(*context, std::move(request)); });
    const HubConnectionServer serve = [context, handler, stop](UniqueFd socket, HubAdmissionGate authenticated) {
      SyncConnectionContext connection;
      connection.socket = socket.release();
      connection.stop = stop;
      connection.handler = handler;
      connection.group_key = context->group_key;
      connection.replay_cache = context->replay_cache;
      connection.authenticated = std::move(authenticated);
      serve_sync_connection(std::move(connection));
    };
    outcome = run_hub_accept_loop(listener.get(), stop, serve, seams);
  }
  listener = UniqueFd();
  if (outcome || (stop && stop->load())) return;
  if (context && context->status && stop) {
    fail_lan_session(*context->status, *stop, "error", outcome.error(), context->lan, context->session_number);
  }
}

}  // namespace tova::lan_sync
