// A raw HTTP/1.1 client over a POSIX socket for the endpoint's serving tests: it sends exactly the
// bytes a test writes and reads responses field by field, so malformed, stalled and pipelined
// requests can be written by hand. Every read waits on a bound, never on a fixed sleep.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>

namespace tova::automation::endpoint {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  // Every value of the named field (names without regard to case).
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& [key, value] : fields) {
      if (boost::beast::iequals(key, name)) found.push_back(value);
    }
    return found;
  }
  std::optional<std::string> field(std::string_view name) const {
    std::vector<std::string> found = values(name);
    if (found.empty()) return std::nullopt;
    return found.front();
  }
  bool chunked() const {
    const std::optional<std::string> encoding = field("transfer-encoding");
    return encoding && boost::beast::iequals(*encoding, "chunked");
  }
};

class RawHttpClient {
 public:
  using Bound = std::chrono::milliseconds;

  // Connects to 127.0.0.1:port (or `address`); connected() is false when refused.
  explicit RawHttpClient(std::uint16_t port, const char* address = "127.0.0.1") {
    const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int rc = -1;
    if (v6) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address, &to.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } else {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      ::inet_pton(AF_INET, address, &to.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    if (rc != 0) close();
  }
  ~RawHttpClient() { close(); }
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;
  RawHttpClient(RawHttpClient&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)), eof_(other.eof_) {}

  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The status line and fields of the next response (an interim 100 included).
  std::optional<RawResponse> read_head(Bound bound = Bound(5000)) {
    std::size_t end = std::string::npos;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(bound)) return std::nullopt;
    }
    const std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    RawResponse response;
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    if (status_line.rfind("HTTP/1.1 ", 0) != 0 || status_line.size() < 12) return std::nullopt;
    response.status = std::atoi(status_line.substr(9, 3).c_str());
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      response.fields.emplace_back(line.substr(0, colon), value);
    }
    return response;
  }

  // One chunk of a chunked body: its data, an empty text for the last chunk, none on close.
  std::optional<std::string> read_chunk(Bound bound = Bound(5000)) {
    std::size_t line_end = std::string::npos;
    while ((line_end = pending_.find("\r\n")) == std::string::npos) {
      if (!fill(bound)) return std::nullopt;
    }
    const std::size_t size = std::strtoul(pending_.substr(0, line_end).c_str(), nullptr, 16);
    while (pending_.size() < line_end + 2 + size + 2) {
      if (!fill(bound)) return std::nullopt;
    }
    std::string data = pending_.substr(line_end + 2, size);
    pending_.erase(0, line_end + 2 + size + 2);
    return data;
  }

  // A whole response; a HEAD answer has no body whatever its content-length says.
  std::optional<RawResponse> read_response(Bound bound = Bound(5000), bool head_request = false) {
    std::optional<RawResponse> response = read_head(bound);
    if (!response || head_request || response->status / 100 == 1) return response;
    if (response->chunked()) {
      while (true) {
        std::optional<std::string> chunk = read_chunk(bound);
        if (!chunk) return std::nullopt;
        if (chunk->empty()) break;
        response->body += *chunk;
      }
      return response;
    }
    const std::size_t length = std::strtoul(response->field("content-length").value_or("0").c_str(), nullptr, 10);
    while (pending_.size() < length) {
      if (!fill(bound)) return std::nullopt;
    }
    response->body = pending_.substr(0, length);
    pending_.erase(0, length);
    return response;
  }

  // True once the server has closed the connection (end of stream or reset) within the bound;
  // bytes that arrive meanwhile are kept.
  bool wait_closed(Bound bound = Bound(5000)) {
    while (fill(bound)) {
    }
    return eof_;
  }

  // Whatever arrived and was not read as a response yet.
  const std::string& pending() const { return pending_; }

 private:
  // Reads what arrives within the bound; false on end of stream, an error or the bound passing.
  bool fill(Bound bound) {
    if (fd_ < 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
    char piece[16 * 1024];
    const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(piece, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

}  // namespace tova::automation::endpoint
