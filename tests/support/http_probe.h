// A small HTTP client for driving the automation endpoint from the outside: raw POSIX sockets for
// exact bytes, held connections and event streams, curl for the header forms only it writes
// (an empty or a missing header), and loopback ports that are free or held.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tova::automation::probe {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A listening socket on 127.0.0.1 that keeps its port busy while the object lives.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// One response: the status (0 when none came), the header lines in order as sent, the body
// (de-chunked).
struct HttpReply {
  int status = 0;
  Headers headers;
  std::string body;
  // The first value of the header, names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  // Every value of the header, in order.
  std::vector<std::string> values(std::string_view name) const;
  // Whether the body came in chunks.
  bool chunked() const;
  // Whether a response came at all.
  explicit operator bool() const { return status != 0; }
};

// One request as it goes on the wire. `Content-Length` is added for a body unless a header of
// the request already frames it (Content-Length or Transfer-Encoding).
struct HttpRequest {
  std::string method = "POST";
  std::string target = "/mcp";
  Headers headers;
  std::string body;
};
std::string render_request(const HttpRequest& request);

// The headers an admitted request carries: host, bearer token and, for a POST, the JSON type.
Headers mcp_headers(std::uint16_t port, std::string_view token, bool json_body = true);
// A POST of `body` to /mcp with the admitted headers.
HttpRequest mcp_post(std::uint16_t port, std::string_view token, std::string body);
// An event-stream GET of /mcp with the admitted headers.
HttpRequest mcp_stream_get(std::uint16_t port, std::string_view token);

// A TCP connection to `address` (IPv4 or IPv6 text) at `port`. Every read waits at most its
// timeout, for the whole of what it reads.
class RawConnection {
 public:
  static constexpr std::chrono::milliseconds kReadTimeout{5000};

  explicit RawConnection(std::uint16_t port, std::string_view address = "127.0.0.1");
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False when the connect failed (errno of the connect in `connect_error`).
  bool connected() const { return fd_ >= 0; }
  int connect_error() const { return connect_error_; }

  bool send(std::string_view bytes);
  // The status line and headers (the body stays unread); status 0 when none came in time.
  HttpReply read_head(std::chrono::milliseconds timeout = kReadTimeout);
  // After read_head of a chunked response: the next chunk's data, "" for the last chunk, nothing
  // when no complete chunk came in time or the connection closed first.
  std::optional<std::string> read_chunk(std::chrono::milliseconds timeout = kReadTimeout);
  // A whole response: its head and then its body by its framing (none for a HEAD request).
  HttpReply read_reply(std::chrono::milliseconds timeout = kReadTimeout, bool head_request = false);
  // True when the peer closes the connection (or resets it) within `timeout`; bytes received
  // meanwhile are kept.
  bool wait_closed(std::chrono::milliseconds timeout = kReadTimeout);
  // Buffered bytes not yet consumed by a read.
  const std::string& pending() const { return buffer_; }
  void close();

 private:
  // Reads more bytes into the buffer until `deadline`; false on time-out, close or error.
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  int connect_error_ = 0;
  bool peer_closed_ = false;
  std::string buffer_;
};

// Sends `request` on a fresh connection and reads its response.
HttpReply exchange(std::uint16_t port, const HttpRequest& request,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs curl with `args` (after "-s -i", with no proxy) and parses what it printed: the last
// response after any "100 Continue"; status 0 when curl got none.
HttpReply run_curl(const std::vector<std::string>& args);

}  // namespace tova::automation::probe
