#include "lan_sync/transport/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "lan_sync/codes.h"

namespace tova::lan_sync {

namespace {

Err<std::string> listen_failed() { return err(std::string(kSyncListenFailed)); }

std::array<std::uint8_t, 17> admission_key(const SyncPeerAddress& address) {
  std::array<std::uint8_t, 17> key{};
  key[0] = static_cast<std::uint8_t>(address.family);
  std::copy(address.ip.begin(), address.ip.end(), key.begin() + 1);
  return key;
}

}  // namespace

Result<SyncListener> bind_sync_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return listen_failed();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  // The connections it accepts carry the flag too: a hosted room's port can then be taken over
  // (re-keyed rooms hand it over) while connections of the room it served are still closing.
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return listen_failed();
  }
  return SyncListener{fd, ntohs(address.sin_port)};
}

Status<> set_listener_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return listen_failed();
  return ok_status();
}

bool AdmissionCounters::admit(const SyncPeerAddress& remote, std::size_t running_threads, MonoInstant now) {
  std::erase_if(counters_, [&](const auto& entry) { return now - entry.second.start >= limits_.window; });
  // The rule looks at the address alone; the remote port plays no part.
  SyncPeerAddress address_only = remote;
  address_only.port = 1;
  if (!ensure_local_network_address(address_only)) return false;
  if (running_threads >= limits_.max_threads) return false;
  const auto key = admission_key(remote);
  auto found = counters_.find(key);
  if (found == counters_.end()) {
    if (counters_.size() >= limits_.max_addresses) return false;
    found = counters_.emplace(key, Window{now, 0}).first;
  }
  // Counted even when refused below: the window does not slide.
  found->second.count += 1;
  return found->second.count <= limits_.max_per_window;
}

ConnectionThreads::~ConnectionThreads() { join_all(); }

ConnectionThreads& ConnectionThreads::operator=(ConnectionThreads&& other) noexcept {
  if (this != &other) {
    join_all();
    spawner_ = std::move(other.spawner_);
    threads_ = std::move(other.threads_);
  }
  return *this;
}

void ConnectionThreads::reap() {
  std::erase_if(threads_, [](Entry& entry) {
    if (!entry.done->load()) return false;
    entry.thread.detach();
    return true;
  });
}

bool ConnectionThreads::start(std::function<void()> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto body = [work = std::move(work), done]() mutable {
    struct MarkDone {
      std::atomic<bool>& flag;
      ~MarkDone() { flag.store(true); }
    } mark{*done};
    // A new thread inherits its starter's name; connection threads carry none of their own, so
    // they go by the program's.
    set_lan_thread_name(program_invocation_short_name);
    work();
  };
  try {
    std::thread thread = spawner_ ? spawner_(std::move(body)) : std::thread(std::move(body));
    threads_.push_back(Entry{std::move(thread), std::move(done)});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ConnectionThreads::join_all() {
  for (auto& entry : threads_) {
    if (entry.thread.joinable()) entry.thread.join();
  }
  threads_.clear();
}

AcceptOutcome accept_failure_outcome(int error_number) {
  switch (error_number) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return AcceptOutcome::Idle;
    case EINTR:
    // A connection that failed between its arrival and the accept is reported by accept
    // itself; the listener is fine, so these count like an interruption, or any peer could
    // end the listener by resetting a connection early.
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptOutcome::Interrupted;
    default:
      return AcceptOutcome::Failed;
  }
}

Accepted accept_one_connection(int listener) {
  sockaddr_storage remote{};
  socklen_t length = sizeof(remote);
  const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC);
  if (fd < 0) return {accept_failure_outcome(errno), -1, std::nullopt};
  return {AcceptOutcome::Connection, fd, from_sockaddr(reinterpret_cast<const sockaddr*>(&remote), length)};
}

void set_lan_thread_name(std::string_view name) {
  // The system keeps 15 bytes of a thread's name and refuses a longer one.
  const std::string kept(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace tova::lan_sync
