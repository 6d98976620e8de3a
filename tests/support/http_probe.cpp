/*
 * Builds HTTP/1.1 requests, sends them over a plain TCP socket and parses what comes back, so a
 * test can check the exact bytes and framing of an exchange. A connection appends received bytes
 * to one buffer, and the head, chunk and reply readers each remove what they have consumed, so
 * surplus bytes stay for the next read. They must therefore be called in the order the peer sends.
 * A reply with status 0 stands for one that did not arrive in full. A second path runs the curl
 * program and parses its output with the same head parser.
 */
#include "support/http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "support/loopback.h"
#include "support/scratch.h"
#include "core/program_path.h"

namespace tova::automation::probe {
namespace {

bool probe_iequal(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as much of b as a is long.
  // The casts matter because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view probe_trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Parses "HTTP/1.1 200 OK\r\nName: value\r\n...\r\n" (the head without its blank line).
HttpReply probe_parse_head(std::string_view head) {
  HttpReply reply;
  std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  const std::size_t space = status_line.find(' ');
  // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives 200.
  if (space != std::string_view::npos) reply.status = std::atoi(std::string(status_line.substr(space + 1, 3)).c_str());
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    // The last header line has no CRLF of its own, since the head is cut before its blank line; it
    // then runs to the end and the loop stops after it.
    const std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(probe_trim(line.substr(colon + 1))));
  }
  return reply;
}

bool probe_has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return probe_iequal(h.first, name); });
}

}  // namespace

HeldPort::HeldPort() { fd_ = ::tova::testing::listen_on_loopback(port_); }
HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (probe_iequal(key, name)) return value;
  return std::nullopt;
}

std::size_t HttpReply::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return probe_iequal(h.first, name); }));
}

std::vector<std::string> HttpReply::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const auto& [key, value] : headers)
    if (probe_iequal(key, name)) found.push_back(value);
  return found;
}

bool HttpReply::chunked() const {
  const std::optional<std::string> encoding = header("transfer-encoding");
  return encoding && probe_iequal(*encoding, "chunked");
}

std::string render_request(const HttpRequest& request) {
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
  // Framing headers given by the caller are left as they are, so a test can send a length that
  // does not match the body. Otherwise a POST always gets a length, "Content-Length: 0" when
  // empty, while a GET without a body gets none.
  const bool framed = probe_has_header(request.headers, "content-length") ||
                      probe_has_header(request.headers, "transfer-encoding");
  if (!framed && (!request.body.empty() || request.method == "POST"))
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  out += "\r\n";
  out += request.body;
  return out;
}

Headers mcp_headers(std::uint16_t port, std::string_view token, bool json_body) {
  Headers headers{{"Host", "127.0.0.1:" + std::to_string(port)}, {"Authorization", "Bearer " + std::string(token)}};
  if (json_body) headers.emplace_back("Content-Type", "application/json");
  return headers;
}

HttpRequest mcp_post(std::uint16_t port, std::string_view token, std::string body) {
  return HttpRequest{"POST", "/mcp", mcp_headers(port, token), std::move(body)};
}

HttpRequest mcp_stream_get(std::uint16_t port, std::string_view token) {
  Headers headers = mcp_headers(port, token, false);
  headers.emplace_back("Accept", "text/event-stream");
  return HttpRequest{"GET", "/mcp", std::move(headers), ""};
}

RawConnection::RawConnection(std::uint16_t port, std::string_view address) {
  const std::string text(address);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage); ::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
             ::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    connect_error_ = EINVAL;
    return;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    connect_error_ = errno;
    return;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    // Saved before close, which may overwrite errno.
    connect_error_ = errno;
    ::close(fd);
    return;
  }
  // Turns off Nagle's algorithm, so a small later write is not held back until earlier data is
  // acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  fd_ = fd;
}

RawConnection::~RawConnection() { close(); }

// The source is left with -1, so its destructor does not close the descriptor now owned here.
RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      connect_error_(other.connect_error_),
      peer_closed_(other.peer_closed_),
      buffer_(std::move(other.buffer_)) {}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  // Without this check a self-move would close the connection it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    connect_error_ = other.connect_error_;
    peer_closed_ = other.peer_closed_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits for one batch of bytes and appends it to the buffer; true means the buffer grew. On false,
// peer_closed_ tells a connection that ended or failed from a deadline that passed.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || peer_closed_) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative time-out from reaching poll, which would wait without limit. The cast
    // truncates, so less than a millisecond left counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      peer_closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

HttpReply RawConnection::read_head(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Searches the whole buffer again after each fill, because the blank line may be split between
    // two receives.
    const std::size_t end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      HttpReply reply = probe_parse_head(std::string_view(buffer_).substr(0, end));
      buffer_.erase(0, end + 4);
      return reply;
    }
    if (!fill(deadline)) return {};
  }
}

// Returns the data of one chunk, an empty string for the terminating chunk, and nothing on
// time-out or close. An incomplete chunk stays in the buffer, so a later call can still finish it.
std::optional<std::string> RawConnection::read_chunk(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t line_end = buffer_.find("\r\n");
    if (line_end != std::string::npos) {
      // The size is hexadecimal and parsing stops at the first other character, so "1a;x" gives
      // 26.
      const std::size_t size = std::strtoul(buffer_.substr(0, line_end).c_str(), nullptr, 16);
      if (size == 0) {
        // The last chunk, then the (empty) trailer section.
        if (buffer_.size() >= line_end + 4) {
          buffer_.erase(0, line_end + 4);
          return std::string();
        }
      } else if (buffer_.size() >= line_end + 2 + size + 2) {
        // For "5\r\nhello\r\n" line_end is 1: the data starts at 3 and all 1 + 2 + 5 + 2 = 10
        // bytes are erased, including the CRLF after the data.
        std::string data = buffer_.substr(line_end + 2, size);
        buffer_.erase(0, line_end + 2 + size + 2);
        return data;
      }
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

HttpReply RawConnection::read_reply(std::chrono::milliseconds timeout, bool head_request) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  HttpReply reply = read_head(timeout);
  // A 100 head is only an interim answer; the final one follows on the same connection. Each
  // further read gets just the time left, so the total stays within the time-out.
  while (reply.status == 100) reply = read_head(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now()));
  // These replies carry no body even when a Content-Length is present, as it may be for HEAD;
  // waiting for one would run into the deadline.
  if (reply.status == 0 || head_request || reply.status == 204 || reply.status == 304) return reply;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  if (reply.chunked()) {
    for (;;) {
      std::optional<std::string> chunk = read_chunk(left());
      if (!chunk) {
        reply.status = 0;  // the response did not end
        return reply;
      }
      if (chunk->empty()) return reply;
      reply.body += *chunk;
    }
  }
  if (const std::optional<std::string> length = reply.header("content-length")) {
    const std::size_t want = std::strtoul(length->c_str(), nullptr, 10);
    while (buffer_.size() < want)
      if (!fill(deadline)) {
        reply.status = 0;
        return reply;
      }
    reply.body = buffer_.substr(0, want);
    // Bytes beyond the stated length belong to the next reply and stay buffered.
    buffer_.erase(0, want);
    return reply;
  }
  // Neither framing: the body runs to the end of the connection.
  while (fill(deadline)) {
  }
  reply.body = std::move(buffer_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buffer_.clear();
  return reply;
}

bool RawConnection::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Data that arrives meanwhile is kept in the buffer and does not end the wait. fill also returns
  // false when the peer closes, so the flag is checked again before this counts as a time-out.
  while (!peer_closed_)
    if (!fill(deadline) && !peer_closed_) return false;
  return true;
}

HttpReply exchange(std::uint16_t port, const HttpRequest& request, std::chrono::milliseconds timeout) {
  RawConnection connection(port);
  if (!connection.connected() || !connection.send(render_request(request))) return {};
  // HEAD has to be passed on, since the reply itself does not show that its body is absent.
  return connection.read_reply(timeout, request.method == "HEAD");
}

HttpReply run_curl(const std::vector<std::string>& args) {
  // "-i" puts the response head into the output, which the parsing below relies on; "--noproxy *"
  // keeps proxy settings in the environment from diverting the request.
  std::vector<std::string> all{"-s", "-i", "--noproxy", "*", "--max-time", "30"};
  all.insert(all.end(), args.begin(), args.end());
  const ::tova::testing::ProcessResult result = ::tova::testing::run_process(find_program_on_path("curl").value_or(std::string("curl")), all, {});
  std::string_view out = result.out;
  HttpReply reply;
  // Steps over 100 heads, which curl prints before the final one; each pass removes one head, so
  // what remains at the break is the body.
  for (;;) {
    const std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos || out.substr(0, 5) != "HTTP/") return reply;
    reply = probe_parse_head(out.substr(0, end));
    out.remove_prefix(end + 4);
    if (reply.status != 100) break;
  }
  // curl has already removed any chunked framing, so this is the decoded body even if the headers
  // still say chunked.
  reply.body = std::string(out);
  return reply;
}

}  // namespace tova::automation::probe
