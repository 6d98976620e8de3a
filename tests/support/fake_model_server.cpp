/*
 * Runs a small HTTP/1.x server on the loopback address that gives tests prepared answers and
 * records what they sent. One acceptor thread starts a worker thread per connection, and each
 * worker loops over read head, read body, log the request, pick an answer, write it. Tests and
 * threads meet in one State object, whose mutex guards the answers, the log and the counters and
 * whose condition variable announces progress. Sockets are non-blocking and every wait also polls
 * a wake pipe, so one byte written at destruction releases all threads for joining. The test
 * fixture near the end starts a server and a client for each test.
 */
#include "support/fake_model_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/http_client.h"
#include "support/loopback.h"

namespace tova::testing {

namespace {

// Bounds that keep a broken client from growing the server without limit.
constexpr std::size_t kFakeServerMaxHead = 64 * 1024;
// Applies to a declared Content-Length and to the running total of a chunked body alike.
constexpr std::size_t kFakeServerMaxBody = 256 * 1024 * 1024;

using FakeRoute = std::pair<std::string, std::string>;

// Handles ASCII letters only and ignores the locale, which is all that header names need.
char fake_server_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool fake_server_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fake_server_lower(a[i]) != fake_server_lower(b[i])) return false;
  }
  return true;
}

// Checks methods and header names. A space is no token character, so "Host : x" fails: the name
// taken up to the colon would be "Host ".
bool fake_server_is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
  }
  return true;
}

std::string_view fake_server_trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Codes without an entry get a neutral phrase, so 429 goes out as "429 Status". Clients act on the
// number, not on the phrase.
const char* fake_server_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 102: return "Processing";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Two digits per byte are enough for any value, so the conversion cannot run out of room. to_chars
// writes no terminator, hence the string is built up to end; 255 gives "ff".
std::string fake_server_hex(std::size_t value) {
  char digits[2 * sizeof(std::size_t) + 1];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value, 16);
  return std::string(digits, end);
}

// A parsed request head; framing of the body still to read.
struct FakeHead {
  FakeRequest request;
  // Starts as the HTTP/1.1 default; the parser turns it off for HTTP/1.0, and a Connection header
  // may then change it either way.
  bool keep_alive = true;
  bool chunked = false;
  bool expect_continue = false;
  std::size_t content_length = 0;
};

// Strict on purpose: a client of ours that sends malformed HTTP should fail a test, not pass.
bool fake_server_parse_head(std::string_view head, FakeHead& out) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    // The last line has no CRLF, since the caller cuts the head before the closing blank line.
    // find then returns npos, and substr takes the rest.
    const std::string_view line = head.substr(0, end);
    // Catches a lone CR or LF inside a line, which could otherwise slip into a header value.
    if (line.find_first_of("\r\n") != std::string_view::npos) return false;
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }
  if (lines.empty()) return false;
  const std::string_view request_line = lines.front();
  const std::size_t first = request_line.find(' ');
  // A missing first space is passed on as npos, so the single check below covers both spaces.
  const std::size_t second = first == std::string_view::npos ? first : request_line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view method = request_line.substr(0, first);
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
  // "/a?b=1"; it is split below into path "/a" and query "b=1".
  const std::string_view target = request_line.substr(first + 1, second - first - 1);
  const std::string_view version = request_line.substr(second + 1);
  if (!fake_server_is_token(method) || target.empty() || target.front() != '/' ||
      target.find_first_of(" \t") != std::string_view::npos) {
    return false;
  }
  if (version == "HTTP/1.0") {
    out.keep_alive = false;
  } else if (version != "HTTP/1.1") {
    return false;
  }
  FakeRequest& request = out.request;
  request.method = std::string(method);
  const std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));

  bool has_length = false;
  bool has_encoding = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !fake_server_is_token(line.substr(0, colon))) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = fake_server_trim(line.substr(colon + 1));
    // Logged in arrival order with the original spelling; repeated names stay separate entries.
    request.headers.emplace_back(std::string(name), std::string(value));
    if (fake_server_iequals(name, "Content-Length")) {
      std::size_t length = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // The number must use up the whole value, so "12x" and "+5" are refused. A second
      // Content-Length is refused too, even when it repeats the first.
      if (has_length || value.empty() || ec != std::errc() || end != value.data() + value.size() ||
          length > kFakeServerMaxBody) {
        return false;
      }
      has_length = true;
      out.content_length = length;
    } else if (fake_server_iequals(name, "Transfer-Encoding")) {
      if (has_encoding || !fake_server_iequals(value, "chunked")) return false;
      has_encoding = true;
      out.chunked = true;
    } else if (fake_server_iequals(name, "Connection")) {
      // Compares the whole value, so a list such as "close, x" changes nothing. This runs after
      // the version check, which lets an HTTP/1.0 client ask for keep-alive.
      if (fake_server_iequals(value, "close")) out.keep_alive = false;
      if (fake_server_iequals(value, "keep-alive")) out.keep_alive = true;
    } else if (fake_server_iequals(name, "Expect")) {
      if (!fake_server_iequals(value, "100-continue")) return false;
      out.expect_continue = true;
    }
  }
  // With both headers present the end of the body would be ambiguous, so such a request is
  // rejected.
  return !(has_length && has_encoding);
}

}  // namespace

// Lives on the heap at a fixed address because the threads hold a plain pointer to it. It must
// outlive them; the server's destructor joins them before this object is destroyed. Descriptors
// and port are set before the acceptor starts and are then read without the lock.
struct FakeModelServer::State {
  int listen_fd = -1;
  int wake_read = -1;   // readable once the server stops; never drained, so it wakes every wait
  int wake_write = -1;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  // Notified after a connection is accepted, a request is logged or an answer ends.
  mutable std::condition_variable changed;
  std::map<FakeRoute, FakeAnswer> standing;
  std::map<FakeRoute, std::deque<FakeAnswer>> queued;
  // Entries are added and never removed, so an index stays valid for the life of the server.
  std::vector<FakeRequest> log;
  std::size_t connections = 0;
  std::size_t answered = 0;

  std::thread acceptor;
  // Grown by the acceptor alone. Threads that have finished stay here until the destructor joins
  // them.
  std::vector<std::thread> workers;

  // Also cleans up when start fails half way: descriptors still at -1 were never opened and are
  // skipped.
  ~State() {
    for (int fd : {listen_fd, wake_read, wake_write}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Waits until `fd` is ready for `events` or `timeout_ms` passes (-1: no limit). False when the
  // server stops first or the wait fails; `timed_out` tells a passed limit apart.
  bool wait(int fd, short events, int timeout_ms, bool* timed_out = nullptr) const {
    pollfd fds[2] = {{wake_read, POLLIN, 0}, {fd, events, 0}};
    // With a negative fd just the wake pipe is polled, which turns the call into a sleep that a
    // stop can interrupt.
    const nfds_t count = fd >= 0 ? 2 : 1;
    for (;;) {
      const int ready = ::poll(fds, count, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      // The stop is tested before anything else, so it wins even when fd is ready as well.
      if (ready < 0 || (fds[0].revents & POLLIN)) return false;
      if (ready == 0) {
        if (timed_out != nullptr) *timed_out = true;
        return false;
      }
      // Also reached when poll reports an error or hang-up on fd; the recv, send or accept that
      // follows then shows the actual failure.
      return true;
    }
  }

  // Appends what the peer sends to `buffer`; false at end of stream, on error or at stop.
  bool read_more(int fd, std::string& buffer) const {
    // Tries recv first and polls only when nothing is there, so data already received costs no
    // extra wait.
    for (;;) {
      char chunk[16 * 1024];
      const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
      if (got > 0) {
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
      }
      if (got == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!wait(fd, POLLIN, -1)) return false;
    }
  }

  bool write_all(int fd, std::string_view data) const {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE; otherwise SIGPIPE could
      // end the whole test process. send may take just part of the data, so the loop continues
      // with the rest.
      const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        data.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!wait(fd, POLLOUT, -1)) return false;
    }
    return true;
  }

  // Sleeps for the pause; false when the server stops during it.
  bool pause(std::chrono::milliseconds length) const {
    // A negative length must not reach poll, where it would mean waiting without limit.
    if (length.count() <= 0) return true;
    bool timed_out = false;
    wait(-1, 0, static_cast<int>(length.count()), &timed_out);
    return timed_out;
  }

  void hold_until_stop() const { wait(-1, 0, -1); }

  // Reads until `buffer` holds `needed` bytes.
  bool read_at_least(int fd, std::string& buffer, std::size_t needed) const {
    // The buffer may end up longer than needed, as a read can bring in the start of the next
    // request. Callers erase just the part they used.
    while (buffer.size() < needed) {
      if (!read_more(fd, buffer)) return false;
    }
    return true;
  }

  // Reads one CRLF-terminated line off the front of `buffer`, without the CRLF.
  bool read_line(int fd, std::string& buffer, std::string& line) const {
    for (;;) {
      const std::size_t end = buffer.find("\r\n");
      if (end != std::string::npos) {
        line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return true;
      }
      // The limit is tested while no line end has been found, so a peer that never sends one
      // cannot grow the buffer forever.
      if (buffer.size() > kFakeServerMaxHead || !read_more(fd, buffer)) return false;
    }
  }

  // Decodes chunk by chunk into body and leaves bytes after the final blank line in buffer for the
  // next request. It returns false on a malformed chunk, a lost peer or a stop, and the caller
  // then drops the connection without an answer.
  bool read_chunked_body(int fd, std::string& buffer, std::string& body) const {
    for (;;) {
      std::string line;
      if (!read_line(fd, buffer, line)) return false;
      // Cuts off a chunk extension: "1a;x=1" leaves "1a", which is 26 bytes. Without a semicolon
      // the whole line is kept.
      const std::string_view digits = std::string_view(line).substr(0, line.find(';'));
      std::size_t size = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      // The limit is compared by subtraction, which cannot wrap because body never exceeds the
      // maximum. Adding a huge size to the current length could overflow and pass the test.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          size > kFakeServerMaxBody - body.size()) {
        return false;
      }
      if (size == 0) break;
      // The two extra bytes are the CRLF that must follow the data.
      if (!read_at_least(fd, buffer, size + 2) || buffer.compare(size, 2, "\r\n") != 0) return false;
      body.append(buffer, 0, size);
      buffer.erase(0, size + 2);
    }
    // Trailer fields up to the empty line; kept out of the log.
    for (;;) {
      std::string line;
      if (!read_line(fd, buffer, line)) return false;
      if (line.empty()) return true;
    }
  }

  // Queued answers go first, each used once in order; after that the standing answer repeats, and
  // a route with neither gets a 404. The query is not part of the route, so "/a?x=1" and "/a"
  // share their answers.
  FakeAnswer answer_for(const FakeRequest& request) {
    std::lock_guard lock(mutex);
    const FakeRoute route{request.method, request.path};
    if (auto queue = queued.find(route); queue != queued.end() && !queue->second.empty()) {
      FakeAnswer answer = std::move(queue->second.front());
      queue->second.pop_front();
      return answer;
    }
    if (auto found = standing.find(route); found != standing.end()) return found->second;
    FakeAnswer missing;
    missing.status = 404;
    return missing;
  }

  // Writes the answer; false when the connection is not to be used again.
  bool send_answer(int fd, const FakeAnswer& answer, bool keep_alive) const {
    // Not a byte is sent; the client sees an open but silent connection until the server is
    // destroyed.
    if (answer.hang) {
      hold_until_stop();
      return false;
    }
    // The worker closes the socket when serve returns, so the client loses the connection without
    // a response.
    if (answer.drop) return false;
    std::string interim;
    for (int status : answer.interim) interim += "HTTP/1.1 " + std::to_string(status) + " " + fake_server_reason(status) + "\r\n\r\n";
    if (!interim.empty() && !write_all(fd, interim)) return false;
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + fake_server_reason(answer.status) + "\r\n";
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    // A non-empty chunks list selects chunked encoding, and body is then ignored.
    const bool streamed = !answer.chunks.empty();
    head += streamed ? "Transfer-Encoding: chunked\r\n"
                     : "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    // The write comes first in the condition, so the answer is sent even when the connection is to
    // be closed afterwards.
    if (!streamed) return write_all(fd, head + answer.body) && keep_alive;
    if (!write_all(fd, head)) return false;
    for (std::size_t i = 0; i < answer.chunks.size(); ++i) {
      const std::string& piece = answer.chunks[i];
      // The pause falls before every piece but the first, and once more before the ending. Three
      // pieces with a pause of 50 ms thus take at least 150 ms. An empty piece sends nothing but
      // still costs its pause.
      if (i > 0 && !pause(answer.pause)) return false;
      // A zero-size chunk would end the body early; an empty piece sends nothing.
      if (piece.empty()) continue;
      // The size line is hexadecimal and counts the data alone: "hello" goes out as "5", CRLF,
      // "hello", CRLF.
      if (!write_all(fd, fake_server_hex(piece.size()) + "\r\n" + piece + "\r\n")) return false;
    }
    if (!pause(answer.pause)) return false;
    // Finish sends the zero-size chunk that completes the body. Close and Hang leave it out, so
    // the client sees a body cut off or one that never ends.
    switch (answer.end) {
      case FakeStreamEnd::Finish: return write_all(fd, "0\r\n\r\n") && keep_alive;
      case FakeStreamEnd::Close: return false;
      case FakeStreamEnd::Hang: hold_until_stop(); return false;
    }
    return false;
  }

  // Handles one connection until the peer leaves, a request is malformed, the answer rules out
  // reuse or the server stops. The buffer lives outside the loop because bytes of a following
  // request may already have arrived with the current one.
  void serve(int fd, std::size_t connection) {
    std::string buffer;
    for (;;) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kFakeServerMaxHead || !read_more(fd, buffer)) return;
      }
      FakeHead head;
      if (!fake_server_parse_head(std::string_view(buffer).substr(0, head_end), head)) {
        // A request refused here is not logged and does not count as answered.
        write_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      buffer.erase(0, head_end + 4);
      // A client that sent this Expect header may hold its body back until told to go on, so the
      // reply must precede the body read.
      if (head.expect_continue && !write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
      FakeRequest& request = head.request;
      if (head.chunked) {
        if (!read_chunked_body(fd, buffer, request.body)) return;
      } else {
        if (!read_at_least(fd, buffer, head.content_length)) return;
        request.body = buffer.substr(0, head.content_length);
        buffer.erase(0, head.content_length);
      }
      // Timing starts once the request is complete, so slow sending by the client is not counted.
      // Scripted pauses and hangs are.
      const auto last_byte_read = std::chrono::steady_clock::now();
      request.connection = connection;
      std::size_t index;
      {
        std::lock_guard lock(mutex);
        // Remembers an index, not a reference, because other workers may append while the lock is
        // released and make the vector move its elements.
        index = log.size();
        // Logged before the answer is chosen, so a test can wait for a request whose answer hangs.
        log.push_back(request);
      }
      changed.notify_all();
      const bool again = send_answer(fd, answer_for(request), head.keep_alive);
      {
        std::lock_guard lock(mutex);
        // Time and count change under one lock, so whoever sees the new count also sees the time.
        // Dropped and failed answers are included.
        log[index].server_time = std::chrono::steady_clock::now() - last_byte_read;
        ++answered;
      }
      changed.notify_all();
      if (!again) return;
    }
  }

  void accept_loop() {
    for (;;) {
      if (!wait(listen_fd, POLLIN, -1)) return;
      // The connection must be non-blocking, since a blocking recv or send would not notice the
      // wake pipe and the destructor's join could hang.
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Streamed pieces leave at once instead of waiting for the peer's acknowledgement.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      // Held while the thread is added, so the new count and the worker list change together.
      // Connection numbers start at 1.
      std::lock_guard lock(mutex);
      const std::size_t connection = ++connections;
      workers.emplace_back([this, fd, connection] {
        serve(fd, connection);
        ::close(fd);
      });
      changed.notify_all();
    }
  }
};

FakeAnswer FakeAnswer::json(int status, std::string body) {
  FakeAnswer answer;
  answer.status = status;
  answer.headers = {{"Content-Type", "application/json"}};
  answer.body = std::move(body);
  return answer;
}

// Every line becomes its own chunk with the newline added, so the pause separates the lines. An
// empty list leaves chunks empty and is sent as a plain answer with Content-Length 0.
FakeAnswer FakeAnswer::ndjson_lines(std::vector<std::string> lines, std::chrono::milliseconds pause) {
  FakeAnswer answer;
  answer.headers = {{"Content-Type", "application/x-ndjson"}};
  for (std::string& line : lines) answer.chunks.push_back(std::move(line) + "\n");
  answer.pause = pause;
  return answer;
}

// Wraps each payload as one event: "ok" becomes "data: ok" followed by a blank line, which ends
// the event.
FakeAnswer FakeAnswer::sse_events(std::vector<std::string> payloads, std::chrono::milliseconds pause) {
  FakeAnswer answer;
  answer.headers = {{"Content-Type", "text/event-stream"}};
  for (const std::string& payload : payloads) answer.chunks.push_back("data: " + payload + "\n\n");
  answer.pause = pause;
  return answer;
}

// Ignores case and returns a copy of the first match when a name is repeated.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (fake_server_iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Opens the wake pipe and the listener before starting the thread, because the acceptor uses both
// at once. On failure it fills error and returns null, and State's destructor closes what was
// opened.
std::unique_ptr<FakeModelServer> FakeModelServer::start(std::string& error) {
  auto state = std::make_unique<State>();
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  state->wake_read = wake[0];
  state->wake_write = wake[1];
  std::uint16_t port = 0;
  state->listen_fd = listen_on_loopback(port, 64);
  // The listener is non-blocking as well: a connection can vanish between poll and accept, and a
  // blocking accept would then miss the stop.
  if (state->listen_fd < 0 || ::fcntl(state->listen_fd, F_SETFL, O_NONBLOCK) != 0) {
    error = std::string("listen on 127.0.0.1: ") + std::strerror(errno);
    return nullptr;
  }
  state->port = port;
  State* raw = state.get();
  state->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<FakeModelServer>(new FakeModelServer(std::move(state)));
}

FakeModelServer::FakeModelServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The byte is never read, so the pipe stays readable and this single write wakes every thread, now
// or at its next wait. The acceptor has to be joined first, as it may still be adding workers.
FakeModelServer::~FakeModelServer() {
  const char byte = 1;
  while (::write(state_->wake_write, &byte, 1) < 0 && errno == EINTR) {
  }
  state_->acceptor.join();
  // The acceptor has ended, so no worker is added any more.
  for (std::thread& worker : state_->workers) worker.join();
}

std::uint16_t FakeModelServer::port() const { return state_->port; }

std::string FakeModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

// Replaces an earlier standing answer for the route and may be called while the server runs. The
// path must be given without a query, since routes are looked up that way.
void FakeModelServer::set_answer(std::string method, std::string path, FakeAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->standing[{std::move(method), std::move(path)}] = std::move(answer);
}

void FakeModelServer::queue_answer(std::string method, std::string path, FakeAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->queued[{std::move(method), std::move(path)}].push_back(std::move(answer));
}

// Returns a copy, so callers can examine it without the lock while workers go on logging.
std::vector<FakeRequest> FakeModelServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

// Gives lines such as "POST /a {}", with the body left out when empty. The query is not included.
std::vector<std::string> FakeModelServer::request_lines() const {
  std::vector<std::string> lines;
  for (const FakeRequest& request : requests())
    lines.push_back(request.method + " " + request.path + (request.body.empty() ? "" : " " + request.body));
  return lines;
}

void FakeServerTest::SetUp() {
  std::string error;
  server_ = FakeModelServer::start(error);
  ASSERT_TRUE(server_) << error;
  auto client = HttpClient::build();
  ASSERT_TRUE(client.ok()) << client.error();
  client_ = std::move(client).value();
}

// Returns the lines logged since the previous call and moves the mark seen_ to the end. The mark
// never passes the end because the log does not shrink.
std::vector<std::string> FakeServerTest::fresh_request_lines() {
  std::vector<std::string> all = server_->request_lines();
  std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
  seen_ = all.size();
  return fresh;
}

std::size_t FakeModelServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::size_t FakeModelServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->log.size();
}

// Entries follow the log from index first on; one without a value belongs to a request whose
// answer has not ended. A first at or past the end gives an empty list.
std::vector<std::optional<std::chrono::nanoseconds>> FakeModelServer::server_times_since(std::size_t first) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::optional<std::chrono::nanoseconds>> times;
  for (std::size_t i = first; i < state_->log.size(); ++i) times.push_back(state_->log[i].server_time);
  return times;
}

// The count is a total since the server started, not since this call, so it returns true at once
// when already reached. False means the timeout passed first.
bool FakeModelServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->log.size() >= count; });
}

// Counts answers that have ended, whichever requests they belong to. An answer that hangs is not
// counted until the server stops.
bool FakeModelServer::wait_for_answers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->answered >= count; });
}

}  // namespace tova::testing
