#include "peer_flood.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace tova::lan_peer {

const json::Record<FloodOutcome>& describe(json::Tag<FloodOutcome>) {
  static const auto& r = json::describe_record<FloodOutcome>("FloodOutcome", [](auto& r) {
    r.field("connects", &FloodOutcome::connects);
    r.field("closed", &FloodOutcome::closed);
    r.field("greetings", &FloodOutcome::greetings);
    r.field("slowBytes", &FloodOutcome::slow_bytes);
    r.field("mostOpen", &FloodOutcome::most_open);
  });
  return r;
}

namespace {

using Clock = std::chrono::steady_clock;

struct FloodSocket {
  int fd = -1;
  bool slow = false;
  Clock::time_point next_byte{};
};

// As many descriptors as the system lets this process have, so the held connects fit.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::uint64_t descriptor_room() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1000;
  return limit.rlim_cur > 64 ? static_cast<std::uint64_t>(limit.rlim_cur) - 64 : 0;
}

// A non-blocking connect under way (or -1 when no socket can be made now).
int open_flood_socket(const PeerAddress& target) {
  const int fd = ::socket(target.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, target.get(), target.length) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -2;
  }
  return fd;
}

}  // namespace

Result<FloodOutcome> run_flood(const PeerAddress& target, const FloodPlan& plan) {
  raise_descriptor_limit();
  const std::uint64_t room = descriptor_room();
  const std::uint64_t held = std::min(plan.held, room > plan.slow ? room - plan.slow : 0);
  FloodOutcome outcome;
  std::vector<FloodSocket> sockets(held + plan.slow);
  for (std::size_t i = held; i < sockets.size(); ++i) sockets[i].slow = true;
  const auto end = Clock::now() + plan.duration;
  char buffer[4096];
  while (Clock::now() < end) {
    const auto now = Clock::now();
    // Reopen what the host closed (or what never opened).
    for (auto& s : sockets) {
      if (s.fd >= 0) continue;
      const int fd = open_flood_socket(target);
      if (fd == -1) break;  // out of descriptors or buffers: try again on the next pass
      ++outcome.connects;
      if (fd < 0) continue;
      s.fd = fd;
      s.next_byte = now;
    }
    std::vector<pollfd> waiting;
    std::vector<std::size_t> index;
    std::uint64_t open = 0;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (sockets[i].fd < 0) continue;
      ++open;
      waiting.push_back(pollfd{sockets[i].fd, POLLIN, 0});
      index.push_back(i);
    }
    outcome.most_open = std::max(outcome.most_open, open);
    (void)::poll(waiting.data(), waiting.size(), 50);
    for (std::size_t w = 0; w < waiting.size(); ++w) {
      FloodSocket& s = sockets[index[w]];
      if (waiting[w].revents == 0) continue;
      const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        outcome.greetings += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      ::close(s.fd);
      s.fd = -1;
      ++outcome.closed;
    }
    // One byte every two seconds on each slow socket that is connected.
    const auto after = Clock::now();
    for (auto& s : sockets) {
      if (!s.slow || s.fd < 0 || after < s.next_byte) continue;
      const char byte = 'x';
      if (::send(s.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++outcome.slow_bytes;
      s.next_byte = after + std::chrono::seconds(2);
    }
  }
  for (auto& s : sockets)
    if (s.fd >= 0) ::close(s.fd);
  if (outcome.connects == 0) return err(std::string("no socket could be made: ") + std::strerror(errno));
  return outcome;
}

}  // namespace tova::lan_peer
