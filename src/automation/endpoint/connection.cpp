#include "automation/endpoint/connection.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "automation/codes.h"
#include "automation/endpoint/admission.h"
#include "automation/endpoint/event_loop.h"

namespace tova::automation::endpoint {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

class Connection;

// Fields the endpoint reads as one value. Given twice, which one was meant is open (a check could
// read one and a client mean the other): the request is malformed. Beast itself refuses lengths
// that differ and a length beside chunked framing.
constexpr std::array<std::string_view, 4> kSingleValueFields = {"host", "authorization", "content-type",
                                                                "mcp-protocol-version"};

bool repeats_single_value_field(const http::fields& fields) {
  for (const std::string_view name : kSingleValueFields)
    if (fields.count(name) > 1) return true;
  return false;
}

// What one listener's serving task and its connections share. Touched only on the loop's thread.
struct Serving {
  Serving(asio::any_io_executor executor, ExchangeHandler handler, ServingLimits limits)
      : acceptor(executor),
        retry(executor),
        handler(std::move(handler)),
        limits(limits),
        admission(limits.max_strangers, limits.max_clients) {}

  void stop();
  // `id` waits for a request as a stranger; the stranger whose place it takes is put out.
  void wait_as_stranger(EndpointConnectionId id);

  tcp::acceptor acceptor;
  asio::steady_timer retry;
  ExchangeHandler handler;
  ServingLimits limits;
  bool stopping = false;
  EndpointAdmission admission;
  std::map<EndpointConnectionId, Connection*> connections;
};

// One accepted connection: requests one after another, each exposed to the handler as an
// HttpExchange. Deadlines are own timers that cancel the socket's pending operation, so a body
// deadline can still be answered on the same connection.
class Connection final : public HttpExchange, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Serving> serving, tcp::socket socket)
      : serving_(std::move(serving)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        id_(serving_->admission.open()) {
    serving_->connections.emplace(id_, this);
  }
  ~Connection() override {
    serving_->admission.close(id_);
    serving_->connections.erase(id_);
  }

  asio::awaitable<void> run();

  // Called at shutdown: a connection waiting for its next request closes now; one inside a
  // request closes after answering it.
  void stop() {
    if (idle_) socket_.cancel();
  }

  // Bytes of a request came: waiting to be read, read and not parsed yet, or parsed into a header
  // part that is not whole yet.
  bool has_sent() const {
    error_code ignored;
    const bool header_begun = parser_ && !parser_->is_header_done() && parser_->got_some();
    return header_begun || buffer_.size() > 0 || socket_.available(ignored) > 0;
  }

  // A newer stranger took this one's place: its wait or header read ends now.
  void displace() {
    displaced_ = true;
    socket_.cancel();
  }

  std::string_view method() const override { return as_view(parser_->get().method_string()); }
  std::string_view target() const override { return as_view(parser_->get().target()); }
  const http::fields& headers() const override { return parser_->get(); }
  asio::awaitable<BodyRead> read_body(std::size_t limit, Clock::duration deadline) override;
  asio::awaitable<void> respond(Response response) override;
  asio::awaitable<bool> start_stream(http::response<http::empty_body> header) override;
  asio::awaitable<bool> send_chunk(std::string_view data) override;
  asio::awaitable<void> finish_stream() override;
  asio::awaitable<void> client_gone() override;
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  bool admit() override {
    if (!serving_->admission.admit(id_)) {
      close_after_ = true;
      return false;
    }
    admitted_ = client_ = true;
    return true;
  }

 private:
  static std::string_view as_view(boost::beast::string_view text) { return {text.data(), text.size()}; }

  // Arms the deadline: when it passes first, the socket's pending operations are cancelled.
  // A deadline that expired just as its operation completed is recognised by its generation and
  // does not cancel the next operation.
  void arm(Clock::time_point at) {
    timed_out_ = false;
    const std::uint64_t generation = ++deadline_generation_;
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this(), generation](const error_code& ec) {
      if (ec) return;
      const std::shared_ptr<Connection> self = weak.lock();
      if (!self || self->deadline_generation_ != generation) return;
      self->timed_out_ = true;
      self->socket_.cancel();
    });
  }
  void disarm() {
    ++deadline_generation_;
    timer_.cancel();
  }

  bool body_unread() const { return parser_ && !parser_->is_done(); }
  bool is_head() const { return parser_ && parser_->get().method() == http::verb::head; }
  // Whether the connection must close after the current response.
  bool closing() const {
    return close_after_ || body_unread() || serving_->stopping || !parser_->get().keep_alive();
  }

  asio::awaitable<bool> write_response(Response response);
  asio::awaitable<void> close_gracefully();
  asio::awaitable<void> close_displaced();

  std::shared_ptr<Serving> serving_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  bool timed_out_ = false;
  std::uint64_t deadline_generation_ = 0;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  EndpointConnectionId id_;
  bool idle_ = false;
  bool client_ = false;       // the last request showed the token: not a stranger
  bool admitted_ = false;     // the current request showed it
  bool displaced_ = false;    // put out of the strangers' share by a newer one
  bool served_ = false;       // a request of this connection was answered
  bool answered_ = false;     // a response or a stream header went out for the current request
  bool close_after_ = false;  // the connection closes after the current request
  bool broken_ = false;       // a write or read failed: nothing more can go out
  bool stream_open_ = false;  // a chunked body was started and not finished
};

asio::awaitable<void> Connection::run() {
  const ServingLimits& limits = serving_->limits;
  while (!serving_->stopping) {
    // A stranger has one short deadline for its wait and its header part together. A client's
    // connection waits the keep-alive time for the next request's first byte, then has the header
    // deadline.
    Clock::time_point header_deadline = Clock::now() + (client_ ? limits.header_deadline : limits.stranger_deadline);
    if (!client_) serving_->wait_as_stranger(id_);
    // Bytes that have come already are read at once: a new connection's request is then parsed in
    // the turn it was accepted in, before later arrivals could take its place.
    if (!has_sent()) {
      idle_ = true;
      arm(client_ ? Clock::now() + limits.idle_keep_alive : header_deadline);
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kNoThrow);
      disarm();
      idle_ = false;
      if (displaced_ || ec || serving_->stopping) break;
      if (client_) header_deadline = Clock::now() + limits.header_deadline;
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    // The body's limit is set when the handler reads it; a declared length is not judged here.
    parser_->body_limit(boost::none);
    answered_ = false;
    close_after_ = false;
    admitted_ = false;
    arm(header_deadline);
    auto [ec, bytes] = co_await http::async_read_header(socket_, buffer_, *parser_, kNoThrow);
    disarm();
    if (displaced_) break;
    // Out of the share while its request is handled: nothing can put it out unanswered now.
    serving_->admission.stop_waiting(id_);
    if (ec) {
      if (ec == http::error::header_limit) {
        close_after_ = true;
        co_await write_response(bare_response(431));
      } else if (!timed_out_ && ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        close_after_ = true;
        co_await write_response(bare_response(400));
      }
      break;
    }
    if (repeats_single_value_field(parser_->get())) {
      close_after_ = true;
      co_await write_response(bare_response(400));
      break;
    }
    try {
      co_await serving_->handler(*this);
    } catch (const std::exception&) {
      close_after_ = true;
    }
    if (!answered_ && !broken_) co_await respond(bare_response(500));
    served_ = true;
    // A request that did not show the token leaves its connection a stranger.
    if (!admitted_) client_ = false;
    if (broken_ || stream_open_ || closing()) break;
  }
  if (displaced_)
    co_await close_displaced();
  else
    co_await close_gracefully();
}

asio::awaitable<BodyRead> Connection::read_body(std::size_t limit, Clock::duration deadline) {
  std::string body;
  if (!parser_ || broken_) co_return err(BodyFailure::Failed);
  if (parser_->is_done()) co_return body;
  arm(Clock::now() + deadline);
  // The client waits for this before it sends the body; it goes out only once the handler's
  // checks have passed, which is why it is sent from here.
  if (boost::beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kNoThrow);
    if (ec) {
      disarm();
      broken_ = !timed_out_;
      co_return err(timed_out_ ? BodyFailure::TimedOut : BodyFailure::Failed);
    }
  }
  // Chunked bodies are counted decoded by the parser as well as here.
  parser_->body_limit(static_cast<std::uint64_t>(limit));
  std::vector<char> piece(64 * 1024);
  std::optional<BodyFailure> failure;
  while (!parser_->is_done()) {
    parser_->get().body().data = piece.data();
    parser_->get().body().size = piece.size();
    auto [ec, n] = co_await http::async_read(socket_, buffer_, *parser_, kNoThrow);
    const std::size_t got = piece.size() - parser_->get().body().size;
    if (body.size() + got > limit) {
      failure = BodyFailure::TooLarge;
      break;
    }
    body.append(piece.data(), got);
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      if (timed_out_) {
        failure = BodyFailure::TimedOut;
      } else if (ec == http::error::body_limit) {
        failure = BodyFailure::TooLarge;
      } else {
        failure = BodyFailure::Failed;
      }
      break;
    }
  }
  disarm();
  if (failure) {
    close_after_ = true;
    co_return err(*failure);
  }
  co_return body;
}

asio::awaitable<bool> Connection::write_response(Response response) {
  answered_ = true;
  if (broken_) co_return false;
  response.version(11);
  const bool close = closing();
  response.keep_alive(!close);
  response.prepare_payload();
  // A HEAD answer carries the fields of the response but never its body.
  if (is_head()) response.body().clear();
  http::response_serializer<http::string_body> serializer(response);
  if (is_head()) serializer.split(true);
  error_code ec;
  if (is_head()) {
    std::tie(ec, std::ignore) = co_await http::async_write_header(socket_, serializer, kNoThrow);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(socket_, serializer, kNoThrow);
  }
  if (ec) broken_ = true;
  if (close) close_after_ = true;
  co_return !ec;
}

asio::awaitable<void> Connection::respond(Response response) {
  if (answered_) co_return;
  co_await write_response(std::move(response));
}

asio::awaitable<bool> Connection::start_stream(http::response<http::empty_body> header) {
  if (answered_) co_return false;
  answered_ = true;
  if (broken_) co_return false;
  header.version(11);
  const bool close = closing();
  header.keep_alive(!close);
  header.chunked(true);
  if (close) close_after_ = true;
  stream_open_ = true;
  http::response_serializer<http::empty_body> serializer(header);
  auto [ec, n] = co_await http::async_write_header(socket_, serializer, kNoThrow);
  if (ec) broken_ = true;
  co_return !ec;
}

asio::awaitable<bool> Connection::send_chunk(std::string_view data) {
  if (broken_) co_return false;
  // An empty chunk would end the body.
  if (data.empty()) co_return true;
  auto [ec, n] = co_await asio::async_write(socket_, http::make_chunk(asio::buffer(data)), kNoThrow);
  if (ec) broken_ = true;
  co_return !ec;
}

asio::awaitable<void> Connection::finish_stream() {
  if (broken_) co_return;
  auto [ec, n] = co_await asio::async_write(socket_, http::make_chunk_last(), kNoThrow);
  if (ec) broken_ = true;
  stream_open_ = false;
}

asio::awaitable<void> Connection::client_gone() {
  // A pending read: it completes with the client's close or a failure. Bytes that arrive meanwhile
  // (a pipelined request) are kept for the next request.
  while (!broken_) {
    const std::size_t room = serving_->limits.header_bytes + 1;
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(room), kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;  // the caller stopped waiting
    if (ec) {
      broken_ = true;
      co_return;
    }
    buffer_.commit(n);
    if (buffer_.size() > serving_->limits.header_bytes) {
      // More than a header part while a response is still going out: not a client to keep.
      close_after_ = true;
      co_return;
    }
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

asio::awaitable<void> Connection::close_gracefully() {
  error_code ignored;
  if (!broken_ && socket_.is_open()) {
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    // Unread request bytes at close would make the system reset the connection, and a client
    // could lose the response it has not read yet: read them away for a short while.
    arm(Clock::now() + serving_->limits.drain);
    std::vector<char> sink(16 * 1024);
    while (true) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), kNoThrow);
      if (ec) break;
    }
    disarm();
  }
  socket_.close(ignored);
}

asio::awaitable<void> Connection::close_displaced() {
  error_code ignored;
  // A request may be on its way (nothing was answered here yet, or bytes of the next one came): it
  // is told to come back rather than left without an answer.
  const bool awaited = !served_ || has_sent();
  if (awaited && !broken_) {
    close_after_ = true;
    co_await write_response(bare_response(503));
  }
  if (!broken_ && socket_.is_open()) {
    // What has come is read away so that the close does not reset the answer; nothing more is
    // waited for, since the place has gone to another stranger.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.non_blocking(true, ignored);
    std::vector<char> sink(16 * 1024);
    for (std::size_t read = 0; read < 4 * sink.size();) {
      error_code ec;
      read += socket_.read_some(asio::buffer(sink), ec);
      if (ec) break;
    }
  }
  socket_.close(ignored);
}

void Serving::stop() {
  if (stopping) return;
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  for (const auto& [id, connection] : connections) connection->stop();
}

void Serving::wait_as_stranger(EndpointConnectionId id) {
  const std::optional<EndpointConnectionId> displaced = admission.wait_as_stranger(id, [&](EndpointConnectionId other) {
    const auto found = connections.find(other);
    return found != connections.end() && found->second->has_sent();
  });
  if (!displaced) return;
  if (const auto found = connections.find(*displaced); found != connections.end()) found->second->displace();
}

asio::awaitable<void> serve_accepted(std::shared_ptr<Serving> serving, tcp::socket socket) {
  auto connection = std::make_shared<Connection>(std::move(serving), std::move(socket));
  co_await connection->run();
}

asio::awaitable<void> accept_loop(std::shared_ptr<Serving> serving) {
  while (!serving->stopping) {
    auto [ec, socket] = co_await serving->acceptor.async_accept(kNoThrow);
    if (serving->stopping) break;
    if (ec) {
      // Out of descriptors and the like: waiting keeps the endpoint alive instead of spinning or
      // ending, so it serves again once the cause passes.
      serving->retry.expires_after(serving->limits.accept_retry);
      co_await serving->retry.async_wait(kNoThrow);
      continue;
    }
    // Events and answers are small writes that must not wait for the client's acknowledgement.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(serving->acceptor.get_executor(), serve_accepted(serving, std::move(socket)), asio::detached);
  }
}

}  // namespace

Result<std::shared_ptr<ShutdownSignal>> start_serving(ListeningSocket socket, ExchangeHandler handler,
                                                      ServingLimits limits) {
  Result<asio::any_io_executor> executor = endpoint_executor();
  if (!executor) return err(executor.error());
  auto serving = std::make_shared<Serving>(*executor, std::move(handler), limits);
  error_code ec;
  serving->acceptor.assign(tcp::v4(), socket.fd(), ec);
  if (ec) return err(std::string(kTransferAiStartFailed));
  socket.release();  // the acceptor owns the descriptor now
  asio::co_spawn(*executor, accept_loop(serving), asio::detached);
  std::weak_ptr<Serving> weak = serving;
  auto post_stop = [executor = *executor, weak] {
    asio::post(executor, [weak] {
      if (const std::shared_ptr<Serving> serving = weak.lock()) serving->stop();
    });
  };
  return std::make_shared<ShutdownSignal>(std::move(post_stop));
}

}  // namespace tova::automation::endpoint
