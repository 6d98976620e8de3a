#include "lan_sync/hub/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include "lan_sync/discovery/listeners.h"
#include "lan_sync/hub/hub_status.h"
#include "lan_sync/hub/member_request.h"
#include "lan_sync/transport/host.h"
#include "lan_sync/transport/local_address.h"
#include "lan_sync/transport/network_failures.h"

namespace tova::lan_sync {

namespace {

struct HubLiveConnection {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
  UniqueFd duplicate;  // the listener's own handle, so a stop can shut the connection down
};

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

// Shut down at once so the peer sees the end, closed a moment later; nothing is written.
void refuse_hub_connection(UniqueFd socket) {
  ::shutdown(socket.get(), SHUT_RDWR);
  std::this_thread::sleep_for(kHubRefusedLinger);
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

void shut_down_live_connections(std::vector<HubLiveConnection>& live) {
  for (auto& connection : live) ::shutdown(connection.duplicate.get(), SHUT_RDWR);
  for (auto& connection : live) {
    if (connection.thread.joinable()) connection.thread.join();
  }
  live.clear();
}

// The connection's thread: named, serves the socket, then marks itself finished. Whatever the
// server throws ends this connection only.
void serve_hub_connection_thread(const HubConnectionServer& serve, int socket, const std::shared_ptr<std::atomic<bool>>& done) {
  set_lan_thread_name(kHubPeerThreadName);
  try {
    serve(UniqueFd(socket));
  } catch (...) {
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
  const auto stopping = [&] { return stop && stop->load(); };
  Status<> outcome = ok_status();
  for (;;) {
    reap_finished_connections(live);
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
        (void)::poll(&waiting, 1, static_cast<int>(kHubListenerIdlePause.count()));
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

    if (live.size() >= kMaxHubConnectionThreads ||
        !hub_accepts_peer_address(reinterpret_cast<const sockaddr*>(&remote), length)) {
      refuse_hub_connection(std::move(socket));
      continue;
    }

    UniqueFd duplicate(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
    if (duplicate.get() < 0) {
      const int error_number = errno;
      if (is_hub_resource_shortage(error_number)) {
        refuse_hub_connection(std::move(socket));
        continue;
      }
      outcome = err(sync_error_from_io(SyncIoError::os(error_number)));
      break;
    }

    auto done = std::make_shared<std::atomic<bool>>(false);
    const int raw = socket.get();
    std::thread thread;
    try {
      thread = seams.spawn([serve, raw, done] { serve_hub_connection_thread(serve, raw, done); });
    } catch (const std::exception&) {
      // No thread (std::system_error, or no memory for one): nothing ran, the socket is still ours.
      refuse_hub_connection(std::move(socket));
      continue;
    }
    (void)socket.release();  // the thread owns it now
    live.push_back(HubLiveConnection{std::move(thread), std::move(done), std::move(duplicate)});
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
    const HubConnectionServer serve = [context, handler, stop](UniqueFd socket) {
      SyncConnectionContext connection;
      connection.socket = socket.release();
      connection.stop = stop;
      connection.handler = handler;
      connection.group_key = context->group_key;
      connection.replay_cache = context->replay_cache;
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
