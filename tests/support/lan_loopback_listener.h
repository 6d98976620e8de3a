// A TCP listener on 127.0.0.1 with an ephemeral port that runs a script on every accepted
// connection, each on its own thread (like the host's listener): the scripted servers of the client
// tests, the host under test, and the raw and framed servers of the LAN benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <future>
#include <utility>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tova::lan_sync::testing {

class LoopbackListener {
 public:
  // `script` owns the accepted socket `fd` (it closes it, or hands it on); `index` counts the
  // connections from 0.
  using Script = std::function<void(int fd, int index)>;

  explicit LoopbackListener(Script script) : script_(std::move(script)) {
    // Bound here rather than through the tests' loopback helper: the benchmarks include this
    // header, and pulling that unoptimised test-support object into them would let its copies of
    // shared inline code (strings, JSON) stand in for the optimised ones.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("loopback listener");
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackListener() { stop(); }

  // Stops accepting and waits for every script to end.
  void stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(listen_fd_);
    std::lock_guard lock(mutex_);
    for (auto& w : workers_) w.thread.join();
    workers_.clear();
  }

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopped_.load()) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      // Threads of finished scripts are joined as new ones start, so a long run keeps few.
      std::erase_if(workers_, [](Worker& w) {
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
      });
      const int index = accepted_.fetch_add(1);
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back({std::thread([this, fd, index, done] {
                            script_(fd, index);
                            done->store(true);
                          }),
                          done});
    }
  }

  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  std::thread accept_thread_;
};

// A plain client socket connected to 127.0.0.1:`port`, or -1.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Two ends of one loopback TCP connection: {connecting end, accepted end}.
inline std::pair<int, int> loopback_pair() {
  std::promise<int> accepted;
  auto accepted_fd = accepted.get_future();
  LoopbackListener listener([&accepted](int fd, int index) {
    if (index == 0) accepted.set_value(fd);
    else ::close(fd);
  });
  const int connecting = connect_loopback(listener.port());
  const int other = accepted_fd.get();
  listener.stop();
  return {connecting, other};
}

// Everything the peer sends until it closes (or `limit` passes), and whether it closed.
struct DrainResult {
  std::vector<std::uint8_t> bytes;
  bool closed = false;
};
inline DrainResult drain_socket(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  timeval tv{};
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  DrainResult out;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.bytes.insert(out.bytes.end(), buf, buf + n);
      continue;
    }
    out.closed = n == 0 || errno == ECONNRESET;
    return out;
  }
}

// What the peer did until it closed or `limit` passed: "closed without a byte" is the answer of
// a host that refuses a request.
inline std::string peer_outcome(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const DrainResult got = drain_socket(fd, limit);
  if (!got.bytes.empty()) return "sent " + std::to_string(got.bytes.size()) + " bytes";
  return got.closed ? "closed without a byte" : "kept the connection open";
}

}  // namespace tova::lan_sync::testing
