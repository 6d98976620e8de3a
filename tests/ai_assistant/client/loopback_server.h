// A raw HTTP server on 127.0.0.1 for the transport's edge cases: every connection gets the same
// scripted bytes (with pauses), then the connection is held open or closed. It records each
// request's head and body. One connection at a time, on its own thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tova::ai_assistant::client::transport_testing {

struct ScriptedWrite {
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

struct ServerScript {
  std::vector<ScriptedWrite> writes;
  bool hold = false;  // keep the connection open after the writes until the client leaves
};

class LoopbackServer {
 public:
  explicit LoopbackServer(ServerScript script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("loopback server cannot listen");
    port_ = ntohs(addr.sin_port);
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("loopback server cannot make a pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    char b = 1;
    (void)!::write(stop_pipe_[1], &b, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/v1/chat") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Each request as read: its head (request line and headers) and its body.
  std::vector<std::pair<std::string, std::string>> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // A port with nobody listening (bound for a moment, then released).
  static std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

 private:
  // Waits for `fd` to be readable; false when the server stops or `timeout` passes.
  bool wait_readable(int fd, int timeout_ms) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) <= 0) return false;
    return (fds[1].revents & POLLIN) == 0 && fds[0].revents != 0;
  }

  // Reads one request; false when the client leaves first.
  bool read_request(int conn) {
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t need = 0;
    for (;;) {
      if (head_end != std::string::npos && data.size() >= head_end + 4 + need) break;
      if (!wait_readable(conn, 10'000)) return false;
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        std::string lower = data.substr(0, head_end);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = lower.find("content-length:");
        if (at != std::string::npos) need = std::stoul(lower.substr(at + 15));
      }
    }
    std::lock_guard lock(mutex_);
    requests_.emplace_back(data.substr(0, head_end), data.substr(head_end + 4, need));
    return true;
  }

  void serve() {
    for (;;) {
      if (!wait_readable(listen_fd_, -1)) return;
      const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (read_request(conn)) {
        bool stopped = false;
        for (const ScriptedWrite& w : script_.writes) {
          if (w.delay.count() > 0) {
            pollfd p{stop_pipe_[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(w.delay.count())) > 0) {
              stopped = true;
              break;
            }
          }
          if (::send(conn, w.bytes.data(), w.bytes.size(), MSG_NOSIGNAL) < 0) break;
        }
        if (!stopped && script_.hold) {
          // Until the client closes (or sends more) or the server stops.
          char b;
          while (wait_readable(conn, -1) && ::read(conn, &b, 1) > 0) {
          }
        }
      }
      ::close(conn);
      pollfd p{stop_pipe_[0], POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return;
    }
  }

  ServerScript script_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> requests_;
};

// A chunked 200 answer's head, and one chunk.
inline std::string chunked_head(std::string_view status_line = "HTTP/1.1 200 OK") {
  return std::string(status_line) + "\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
}
inline std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}
inline std::string last_chunk() { return "0\r\n\r\n"; }
inline std::string whole_answer(int status, std::string_view reason, std::string_view body,
                                std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

}  // namespace tova::ai_assistant::client::transport_testing
