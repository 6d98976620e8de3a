// The fake provider's server: one Asio thread, one coroutine per connection. A connection reads a
// request, logs it, takes the next scripted reply and writes it with its pauses; keep-alive
// connections then read the next request.
#include "support/fake_llm/fake_llm.h"

// GCC 12 mistakes the coroutine frames' own allocator pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tova::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool fake_llm_iequal(std::string_view a, std::string_view b) {
  // tolower is undefined for negative values other than EOF, so each char goes through unsigned
  // char first.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. An empty `from` would match everywhere, hence the early return.
void fake_llm_replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Gives the first match as it stands in the URL, without percent-decoding: "a=1&key=xy" with "key"
// gives "xy". A missing parameter and one without a value both give an empty string.
std::string fake_llm_query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

FakeReply fake_llm_unscripted_reply() {
  return FakeReply::error_status(500, "fake_llm: no scripted reply left");
}

}  // namespace

std::optional<std::string> FakeLlmRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (fake_llm_iequal(key, name)) return value;
  return std::nullopt;
}

// Looks in the Authorization header, then the two key headers, then the `key` query parameter, and
// the first one present wins. An Authorization value without the Bearer prefix is returned whole.
std::optional<std::string> FakeLlmRequest::api_key() const {
  if (auto auth = header("authorization")) {
    constexpr std::string_view bearer = "Bearer ";
    if (auth->size() >= bearer.size() && fake_llm_iequal(std::string_view(*auth).substr(0, bearer.size()), bearer))
      return auth->substr(bearer.size());
    return auth;
  }
  if (auto key = header("x-api-key")) return key;
  if (auto key = header("x-goog-api-key")) return key;
  std::string key = fake_llm_query_param(query, "key");
  if (!key.empty()) return key;
  return std::nullopt;
}

// Shared by the test's threads and the server thread. `mutex` guards the members from `queue` to
// `observer`; `port` is written before the thread starts and only read afterwards, so it needs no
// lock.
struct FakeLlm::State {
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::unique_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  // Signalled when the log or the reply count grows, which is what the two wait functions watch.
  mutable std::condition_variable changed;
  std::deque<FakeReply> queue;
  FakeReply fallback = fake_llm_unscripted_reply();
  std::vector<FakeLlmRequest> log;
  // Counts replies written to their end as well as those that reached their scripted stall or
  // close, so it can trail the size of `log`.
  std::size_t replies = 0;
  std::size_t connections = 0;
  // Time the fake itself spent on replies, with scripted pauses taken out, so that a measurement
  // can subtract it.
  std::chrono::nanoseconds own{0};
  std::function<void(const FakeLlmRequest&)> observer;

  // Choosing the reply and logging the request happen under one lock, so the order of the log
  // matches the order in which scripted replies are used up. The fallback is copied, not consumed,
  // and serves any number of requests.
  FakeReply take_reply(FakeLlmRequest request) {
    std::function<void(const FakeLlmRequest&)> notify;
    FakeReply reply;
    {
      std::lock_guard lock(mutex);
      if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      } else {
        reply = fallback;
      }
      log.push_back(request);
      // Copied so that it can run after the lock is released; an observer may then call `push` or
      // `requests` without a deadlock. It runs on the server thread, so a slow one holds up every
      // connection, and a reply it pushes serves a later request, since this one's is already
      // chosen.
      notify = observer;
    }
    changed.notify_all();
    if (notify) notify(request);
    // Works on this request's own copy, so the fallback keeps its placeholder for the next
    // request. A request without a key puts empty text there.
    if (reply.echo_key) {
      std::string key = request.api_key().value_or("");
      fake_llm_replace_all(reply.body, "{api_key}", key);
      for (auto& chunk : reply.chunks) fake_llm_replace_all(chunk.bytes, "{api_key}", key);
    }
    return reply;
  }

  // `spent` must already exclude the scripted pauses. The lock is released before the waiters are
  // woken.
  void reply_done(std::chrono::nanoseconds spent) {
    {
      std::lock_guard lock(mutex);
      ++replies;
      own += spent;
    }
    changed.notify_all();
  }

  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<void> accept_loop();
};

namespace {

// The length is taken from the body as it will be sent, so any key replacement has to be done
// before this.
std::string fake_llm_head(const FakeReply& reply, bool chunked, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " ";
  head += std::string(http::obsolete_reason(static_cast<http::status>(reply.status)));
  head += "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  if (chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  // HTTP/1.1 connections stay open by default, so only closing has to be announced.
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

std::string fake_llm_chunk_frame(std::string_view bytes) {
  char size[32];
  // Chunk sizes are hexadecimal: 26 bytes are framed as 1a, a line break, the bytes and another
  // line break.
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  std::string frame = size;
  frame.append(bytes);
  frame += "\r\n";
  return frame;
}

// Sleeps on the fake's thread without holding it; returns how long it slept.
asio::awaitable<std::chrono::nanoseconds> fake_llm_pause(std::chrono::milliseconds pause) {
  if (pause <= std::chrono::milliseconds::zero()) co_return std::chrono::nanoseconds::zero();
  // The real time is measured because a timer can fire late; counting only the requested pause
  // would charge the delay to the fake's own time.
  auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
  co_return std::chrono::steady_clock::now() - start;
}

// Until the fake stops (the io_context is stopped and the frame destroyed).
asio::awaitable<void> fake_llm_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  // as_tuple hands a timer error back as a value instead of throwing, so the coroutine goes on to
  // the loop and waits again.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  for (;;) {
    timer.expires_after(std::chrono::hours(24));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

// Handles one connection until the client closes it, a reply ends it or the fake stops. Requests
// on a connection are answered one after another, and each wait gives the thread back to the other
// connections.
asio::awaitable<void> FakeLlm::State::serve(tcp::socket socket) {
  try {
    // Lives outside the loop because a read may take in the start of the next request, which must
    // still be there for the next round.
    boost::beast::flat_buffer buffer;
    for (;;) {
      // A Beast parser handles a single message, so each request gets a new one.
      http::request_parser<http::string_body> parser;
      // Raised above Beast's defaults so that requests with large inline data are accepted: 1 MiB
      // of headers and 4 GiB of body.
      parser.header_limit(1 << 20);
      parser.body_limit(std::uint64_t{1} << 32);
      auto [read_error, read_bytes] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      // A client closing an idle kept-alive connection ends up here too.
      if (read_error) co_return;
      // Taken once the whole body has arrived, so the client's upload time does not count as the
      // fake's own.
      auto read_at = std::chrono::steady_clock::now();
      const auto& message = parser.get();

      FakeLlmRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      std::size_t question = request.target.find('?');
      request.path = request.target.substr(0, question);
      request.query = question == std::string::npos ? "" : request.target.substr(question + 1);
      for (const auto& field : message.base())
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      request.body = message.body();
      request.received = read_at;
      request.received_wall = std::chrono::system_clock::now();
      bool keep_alive = message.keep_alive();

      FakeReply reply = take_reply(std::move(request));
      std::chrono::nanoseconds paused{0};

      // The reply is counted before the stall begins; otherwise `wait_for_replies` could not see
      // it, and the stall would have no end to be measured at.
      if (reply.stall == FakeReply::Stall::BeforeHeaders) {
        reply_done(std::chrono::steady_clock::now() - read_at);
        co_await fake_llm_forever();
        co_return;
      }
      // The connection is reused only if the client allows it and the reply ends properly. After a
      // stall or a cut stream the client could not tell where the next reply starts.
      bool keep = keep_alive && reply.stall == FakeReply::Stall::None &&
                  (!reply.streamed || reply.end == FakeReply::End::Finish);
      std::string head = fake_llm_head(reply, reply.streamed, keep);
      // Head and body go out in one write. For a stall after the headers the body is held back,
      // although Content-Length has already announced it.
      if (!reply.streamed && reply.stall == FakeReply::Stall::None) head += reply.body;
      co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
      if (reply.stall == FakeReply::Stall::AfterHeaders) {
        reply_done(std::chrono::steady_clock::now() - read_at);
        co_await fake_llm_forever();
        co_return;
      }
      if (reply.streamed) {
        for (const auto& chunk : reply.chunks) {
          // Only the pause is added to `paused`; the time spent writing chunks stays in the fake's
          // own time.
          paused += co_await fake_llm_pause(chunk.delay);
          // A zero-size chunk would end the body; an empty scripted chunk is simply not written.
          if (chunk.bytes.empty()) continue;
          std::string frame = fake_llm_chunk_frame(chunk.bytes);
          co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
        }
        paused += co_await fake_llm_pause(reply.end_delay);
        // The chunks so far have been sent but the closing one has not, so the client keeps
        // waiting for more.
        if (reply.end == FakeReply::End::Stall) {
          reply_done(std::chrono::steady_clock::now() - read_at - paused);
          co_await fake_llm_forever();
          co_return;
        }
        // Closing without the zero-size chunk lets the client see a body that was cut off, not one
        // that finished.
        if (reply.end == FakeReply::End::Close) {
          reply_done(std::chrono::steady_clock::now() - read_at - paused);
          boost::system::error_code ignored;
          socket.shutdown(tcp::socket::shutdown_both, ignored);
          socket.close(ignored);
          co_return;
        }
        static const std::string last = "0\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(last), asio::use_awaitable);
      }
      reply_done(std::chrono::steady_clock::now() - read_at - paused);
      if (!keep) {
        boost::system::error_code ignored;
        // Closes only the sending side, after the data already written; the socket itself closes
        // when this frame is destroyed.
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  } catch (const boost::system::system_error&) {
    // The client went away mid-reply: nothing to answer any more.
  }
}

asio::awaitable<void> FakeLlm::State::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // A cancelled accept or a closed acceptor ends the loop; after other errors, such as a client
    // that gave up early, it accepts again.
    if (error) {
      if (error == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      continue;
    }
    {
      std::lock_guard lock(mutex);
      ++connections;
    }
    // The new coroutine owns its socket and runs on the same single thread, so a stalled
    // connection does not keep new ones from being accepted.
    asio::co_spawn(*io, serve(std::move(socket)), asio::detached);
  }
}

// The socket is listening before the constructor returns, so a test can connect at once without
// waiting for the thread. A failure throws before the thread exists, which leaves nothing to join.
FakeLlm::FakeLlm() : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.acceptor = std::make_unique<tcp::acceptor>(*s.io);
  boost::system::error_code error;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  s.acceptor->open(endpoint.protocol(), error);
  if (!error) s.acceptor->bind(endpoint, error);
  if (!error) s.acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) throw std::runtime_error("fake_llm: cannot listen on 127.0.0.1: " + error.message());
  // Port 0 in the endpoint lets the system pick a free one; the number actually given is read back
  // here.
  s.port = s.acceptor->local_endpoint().port();
  // Queued before the thread starts, because `run` returns as soon as it has no work.
  asio::co_spawn(*s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([io = s.io.get()] { io->run(); });
}

// The order matters: the context is stopped and the thread joined first, so nothing else touches
// the acceptor when it is closed. The acceptor refers to the context and has to go before it.
FakeLlm::~FakeLlm() {
  auto& s = *state_;
  s.io->stop();
  if (s.thread.joinable()) s.thread.join();
  boost::system::error_code ignored;
  s.acceptor->close(ignored);
  s.acceptor.reset();
  // Destroying the context destroys the pending connection frames, which closes their sockets:
  // stalled clients see the connection end.
  s.io.reset();
}

std::uint16_t FakeLlm::port() const { return state_->port; }
std::string FakeLlm::origin() const { return "http://127.0.0.1:" + std::to_string(state_->port); }
std::string FakeLlm::base_url() const { return origin() + "/v1/"; }

// Replies are used in the order pushed, one per request, whichever connection the request comes
// on.
void FakeLlm::push(FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(reply));
}

// Replaces the error 500 that otherwise answers requests once the queue is empty.
void FakeLlm::set_default(FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(reply);
}

std::size_t FakeLlm::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

// A copy taken under the lock, so the caller can go through it while further requests arrive.
std::vector<FakeLlmRequest> FakeLlm::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::size_t FakeLlm::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->log.size();
}

// `count` is the total since the fake was created, not the number of new requests: after three
// earlier ones, waiting for the next means passing 4. A request counts once its reply is chosen,
// before any of that reply is written. False means the total was still short at the time-out.
bool FakeLlm::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->log.size() >= count; });
}

// Also a total since creation. A test that needs a reply to be completely written waits here,
// since `wait_for_requests` can return earlier.
bool FakeLlm::wait_for_replies(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->replies >= count; });
}

std::size_t FakeLlm::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

// There is one observer at a time; a new one replaces the old and an empty function removes it. A
// request already being handled may still call the previous one.
void FakeLlm::on_request(std::function<void(const FakeLlmRequest&)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

// A reply's time is added when it is counted, so a caller should wait for the replies before
// reading the sum.
std::chrono::nanoseconds FakeLlm::own_time() const {
  std::lock_guard lock(state_->mutex);
  return state_->own;
}

}  // namespace tova::testing
