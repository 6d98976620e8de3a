/*
 * Runs multicast DNS over one UDP socket: a worker thread moves packets between the network and a
 * protocol engine, while callers on other threads start operations on that same engine. A caller's
 * operation runs under the mutex and then signals an eventfd. That ends the thread's poll, so the
 * thread ticks the engine, takes the queued packets and sends them with the mutex released.
 * Received packets go to the engine with the index of the interface they came in on. The factory
 * prepares both descriptors before the thread exists, and the destructor joins the thread before
 * closing them.
 */
#include "platform/linux/mdns_udp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>

#include "core/fs_util.h"
#include "platform/mdns_engine.h"

namespace tova::mdns {

namespace {

// One more than the largest packet taken, so that a larger one is seen (and refused) as such.
constexpr std::size_t kMdnsUdpReceiveBuffer = kMdnsMaxPacket + 1;
// Packets taken per wake-up before the thread looks at its timers again.
constexpr int kMdnsUdpPacketsPerWake = 64;

std::string mdns_udp_failure(const char* what, int error_number) {
  return std::string(kMdnsIoFailedPrefix) + what + ": " + os_error_text(error_number);
}

in_addr mdns_udp_in_addr(const Ipv4Address& a) {
  in_addr out{};
  std::memcpy(&out.s_addr, a.data(), 4);
  return out;
}

Ipv4Address mdns_udp_address(const in_addr& a) {
  Ipv4Address out{};
  std::memcpy(out.data(), &a.s_addr, 4);
  return out;
}

// The up, multicast-capable, non-loopback IPv4 interface addresses.
Result<std::vector<MdnsInterface>> mdns_udp_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return err(mdns_udp_failure("getifaddrs", errno));
  std::vector<MdnsInterface> out;
  // The list has one entry per address, so an interface with two IPv4 addresses gives two results
  // with the same index.
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const unsigned index = ::if_nametoindex(i->ifa_name);
    // Zero means the name no longer resolves, as when the interface went away after the list was
    // taken.
    if (index == 0) continue;
    out.push_back(MdnsInterface{static_cast<int>(index),
                                mdns_udp_address(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr),
                                mdns_udp_address(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr)});
  }
  ::freeifaddrs(list);
  return out;
}

class UdpMdnsFacility : public MdnsFacility {
 public:
  UdpMdnsFacility(MdnsOptions options, int socket_fd, int wake_fd)
      : options_(options), socket_(socket_fd), wake_(wake_fd) {
    // Started in the body, when every member is built, since run() uses the engine and the mutex
    // at once.
    thread_ = std::thread([this] { run(); });
  }

  ~UdpMdnsFacility() override {
    {
      std::lock_guard lock(mutex_);
      // Shutting down here lets the thread see the end state on its next pass, send what is still
      // queued and return; without it the join below would wait forever.
      if (!engine_.is_shut_down()) (void)engine_.shutdown();
    }
    wake();
    if (thread_.joinable()) thread_.join();
    ::close(socket_);
    ::close(wake_);
  }

  Result<EventReceiver<BrowseEvent>> browse(std::string_view service_type) override {
    return operate([&](MdnsTime now) { return engine_.browse(service_type, now); });
  }
  Status<> stop_browse(std::string_view service_type) override {
    return operate([&](MdnsTime) { return engine_.stop_browse(service_type); });
  }
  Status<> register_service(const ServiceDescription& description) override {
    return operate([&](MdnsTime now) { return engine_.register_service(description, now); });
  }
  Status<> verify(std::string_view full_name, std::chrono::milliseconds limit) override {
    return operate([&](MdnsTime now) { return engine_.verify(full_name, limit, now); });
  }
  Result<EventReceiver<FacilityEvent>> monitor() override {
    return operate([&](MdnsTime) { return engine_.monitor(); });
  }
  // Returns once the engine has shut down, which may be before the thread has sent the goodbyes;
  // destroying the facility waits for that.
  Status<> shutdown() override {
    return operate([&](MdnsTime) { return engine_.shutdown(); });
  }

 private:
  // An operation runs under the lock; the thread then sends what it queued.
  template <typename F>
  std::invoke_result_t<F&, MdnsTime> operate(F&& f) {
    // The inner lambda limits the lock to the engine call, so the woken thread does not run
    // straight into a mutex still held here.
    auto result = [&] {
      std::lock_guard lock(mutex_);
      return f(std::chrono::steady_clock::now());
    }();
    wake();
    return result;
  }

  // Wake-ups add up in the eventfd counter and one read clears them: three operations before the
  // thread looks give a count of 3 and a single pass.
  void wake() {
    const std::uint64_t one = 1;
    // A full counter already wakes the thread.
    (void)!::write(wake_, &one, sizeof one);
  }

  // Joins the group on the interfaces that came up and leaves it on those that went; gives the
  // addresses of the interfaces joined.
  std::vector<MdnsInterface> update_memberships(const std::vector<MdnsInterface>& up) {
    auto has_index = [](const std::vector<MdnsInterface>& list, int index) {
      return std::any_of(list.begin(), list.end(), [&](const MdnsInterface& i) { return i.index == index; });
    };
    // With 2 and 3 joined and 3 and 4 up, this leaves 2, keeps 3 without a system call, joins 4
    // and ends with 3 and 4.
    for (const int index : joined_) {
      if (has_index(up, index)) continue;
      ip_mreqn m{};
      m.imr_multiaddr = mdns_udp_in_addr(kMdnsGroup);
      m.imr_ifindex = index;
      (void)::setsockopt(socket_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
    }
    std::vector<int> joined;
    std::vector<MdnsInterface> usable;
    for (const auto& i : up) {
      // Membership goes by interface, not by address: a second address on an index already handled
      // skips the join but is still usable.
      const bool member = std::find(joined.begin(), joined.end(), i.index) != joined.end();
      if (!member) {
        const bool was = std::find(joined_.begin(), joined_.end(), i.index) != joined_.end();
        ip_mreqn m{};
        m.imr_multiaddr = mdns_udp_in_addr(kMdnsGroup);
        m.imr_address = mdns_udp_in_addr(i.address);
        m.imr_ifindex = i.index;
        // EADDRINUSE means the socket already holds this membership, which counts as joined. After
        // any other failure the index stays out of the new list, so the next interface check tries
        // it again.
        if (!was && ::setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 && errno != EADDRINUSE) {
          // Saved first, because taking the lock or building the message could change errno.
          const int e = errno;
          std::lock_guard lock(mutex_);
          engine_.report_error(mdns_udp_failure("joining the multicast group", e));
          continue;
        }
        joined.push_back(i.index);
      }
      usable.push_back(i);
    }
    joined_ = std::move(joined);
    return usable;
  }

  // Called by the thread without mutex_, which a failure takes to report itself. One failed packet
  // does not stop those after it.
  void send(const MdnsOutgoing& out) {
    ip_mreqn m{};
    m.imr_address = mdns_udp_in_addr(out.interface.address);
    m.imr_ifindex = out.interface.index;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    to.sin_addr = mdns_udp_in_addr(kMdnsGroup);
    // The one socket serves all interfaces, so the outgoing interface is chosen anew before each
    // packet.
    if (::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0 ||
        ::sendto(socket_, out.packet.data(), out.packet.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) < 0) {
      const int e = errno;
      std::lock_guard lock(mutex_);
      engine_.report_error(mdns_udp_failure("sending", e));
    }
  }

  void receive() {
    std::vector<std::uint8_t> buffer(kMdnsUdpReceiveBuffer);
    // The limit keeps a flood from starving timers and sends. Of 100 waiting packets 64 are taken;
    // poll then reports the socket readable again at once, and the other 36 follow after a tick.
    for (int n = 0; n < kMdnsUdpPacketsPerWake; ++n) {
      sockaddr_in from{};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
      iovec io{buffer.data(), buffer.size()};
      msghdr msg{};
      // recvmsg overwrites the lengths in the header, so it is filled in afresh for each packet.
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t got = ::recvmsg(socket_, &msg, MSG_DONTWAIT | MSG_TRUNC);
      if (got < 0) {
        if (errno == EINTR) continue;
        // EAGAIN is the normal end: the queue is empty.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          const int e = errno;
          std::lock_guard lock(mutex_);
          engine_.report_error(mdns_udp_failure("receiving", e));
        }
        return;
      }
      int index = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          index = info.ipi_ifindex;
        }
      }
      // MSG_TRUNC gives the whole length: a packet beyond the buffer is passed at its limit + 1,
      // which the reader refuses as oversize.
      const std::size_t size = std::min(static_cast<std::size_t>(got), buffer.size());
      // Without packet information the arrival interface is unknown, and the packet is dropped.
      if (index == 0) continue;
      // Locked per packet, so that callers can get in between two packets of a burst.
      std::lock_guard lock(mutex_);
      engine_.handle_packet(std::span(buffer.data(), size), index, mdns_udp_address(from.sin_addr));
    }
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "tovaline-mdns");
    // The first check is due immediately, so the group is joined before the first tick.
    MdnsTime next_check = std::chrono::steady_clock::now();
    for (;;) {
      MdnsTime now = std::chrono::steady_clock::now();
      if (now >= next_check) {
        auto interfaces = mdns_udp_interfaces();
        std::vector<MdnsInterface> usable;
        // If listing the interfaces fails, the memberships and the engine's interfaces stay as
        // they were until the next check.
        if (interfaces) usable = update_memberships(*interfaces);
        std::lock_guard lock(mutex_);
        if (interfaces) {
          engine_.set_interfaces(std::move(usable), now);
        } else {
          engine_.report_error(interfaces.error());
        }
        next_check = now + options_.interface_check_interval;
      }
      std::vector<MdnsOutgoing> outgoing;
      std::optional<MdnsTime> deadline;
      bool done = false;
      {
        // Packets, deadline and end state are read under one lock so that they agree: when done is
        // set, the packets taken with it include what the shutdown queued. A shutdown arriving
        // later signals the eventfd, and the poll below returns at once.
        std::lock_guard lock(mutex_);
        engine_.tick(now);
        outgoing = engine_.take_outgoing();
        deadline = engine_.next_deadline();
        done = engine_.is_shut_down();
      }
      for (const auto& out : outgoing) send(out);
      if (done) return;  // the goodbyes went out above
      const MdnsTime wake_at = deadline ? std::min(*deadline, next_check) : next_check;
      // Rounded up, because poll counts whole milliseconds: 0.4 ms left becomes 1, where rounding
      // down to 0 would spin until the deadline.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - std::chrono::steady_clock::now());
      pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // A time already past becomes 0, an immediate look. A wait beyond a minute is cut to 60,000
      // ms, which only costs an extra pass.
      const int timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60'000));
      if (::poll(fds, 2, timeout) < 0) continue;  // EINTR: look again
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }
      if (fds[0].revents & POLLIN) receive();
    }
  }

  const MdnsOptions options_;
  const int socket_;
  const int wake_;
  std::mutex mutex_;
  MdnsEngine engine_;                  // under mutex_
  // Needs no lock, as only update_memberships, on the thread, touches it.
  std::vector<int> joined_;  // interface indexes holding the group; the thread's own
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<MdnsFacility>> create_mdns_facility(MdnsOptions options) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return err(mdns_udp_failure("socket", errno));
  // Keeps the errno of the failed call before close can change it, and closes the socket on each
  // early return after it was opened.
  auto fail = [&](const char* what) {
    const int e = errno;
    ::close(s);
    return err(mdns_udp_failure(what, e));
  };
  const int on = 1;
  const int ttl = 255;
  const int loop = options.multicast_loop ? 1 : 0;
  // Both reuse options must be set before bind, or a port held by another responder would refuse
  // this socket.
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("SO_REUSEADDR");
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return fail("SO_REUSEPORT");
  if (::setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return fail("IP_PKTINFO");
  if (::setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) return fail("IP_MULTICAST_LOOP");
  if (::setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return fail("IP_MULTICAST_TTL");
  if (::setsockopt(s, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return fail("IP_TTL");
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kMdnsPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return fail("bind to port 5353");
  // Non-blocking, so that a write to a full counter cannot hold up a caller.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("eventfd");
  // From here the facility owns both descriptors and closes them in its destructor.
  return std::unique_ptr<MdnsFacility>(std::make_unique<UdpMdnsFacility>(options, s, wake));
}

}  // namespace tova::mdns
