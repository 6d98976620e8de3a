// The endpoint's HTTP serving over real loopback sockets: one listener served by start_serving
// with a handler written per test, a raw client that writes requests byte by byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "automation/endpoint/connection.h"
#include "automation/endpoint/server.h"
#include "support/http_probe.h"

namespace tova::automation::endpoint {
namespace {

using namespace std::chrono_literals;

// What the handlers saw, shared with the test thread.
struct ConnSeen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> requests;  // "METHOD target"
  int handled = 0;
  bool client_left = false;
  std::shared_ptr<asio::steady_timer> gate;

  void note(const std::function<void(ConnSeen&)>& change) {
    std::lock_guard lock(mutex);
    change(*this);
    changed.notify_all();
  }
  bool wait(const std::function<bool(ConnSeen&)>& ready, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, bound, [&] { return ready(*this); });
  }
};

ServingLimits conn_short_limits() {
  ServingLimits limits;
  limits.header_deadline = 2000ms;
  limits.idle_keep_alive = 2000ms;
  limits.stranger_deadline = 2000ms;
  limits.drain = 200ms;
  return limits;
}

struct ConnServer {
  std::uint16_t port = 0;
  std::shared_ptr<ShutdownSignal> signal;
};

ConnServer conn_start(ExchangeHandler handler, ServingLimits limits = conn_short_limits()) {
  Result<ListeningSocket> socket = bind_automation_listener(0);
  EXPECT_TRUE(socket.ok());
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(socket->fd(), reinterpret_cast<sockaddr*>(&bound), &length);
  ConnServer server;
  server.port = ntohs(bound.sin_port);
  Result<std::shared_ptr<ShutdownSignal>> signal = start_serving(std::move(*socket), std::move(handler), limits);
  EXPECT_TRUE(signal.ok());
  if (signal) server.signal = *signal;
  return server;
}

Response conn_text_response(unsigned status, std::string body) {
  Response response{static_cast<http::status>(status), 11};
  response.set("X-Test", "1");
  response.body() = std::move(body);
  return response;
}

// Answers 200 with "METHOD target" and records the request.
ExchangeHandler conn_echo_handler(std::shared_ptr<ConnSeen> seen) {
  return [seen](HttpExchange& exchange) -> asio::awaitable<void> {
    std::string line = std::string(exchange.method()) + " " + std::string(exchange.target());
    seen->note([&](ConnSeen& s) {
      s.requests.push_back(line);
      ++s.handled;
    });
    co_await exchange.respond(conn_text_response(200, line));
  };
}

std::string conn_request(std::string_view method, std::string_view target, std::string_view extra = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
         "\r\n";
}

constexpr std::string_view kConnToken = "Authorization: Bearer t\r\n";

// The echo handler behind an admission: a request carrying kConnToken takes a client's place for
// its connection, or is answered 503 when none is free.
ExchangeHandler conn_admitting_handler(std::shared_ptr<ConnSeen> seen) {
  ExchangeHandler echo = conn_echo_handler(seen);
  return [echo](HttpExchange& exchange) -> asio::awaitable<void> {
    if (exchange.headers()["authorization"] == "Bearer t" && !exchange.admit()) {
      co_await exchange.respond(bare_response(503));
      co_return;
    }
    co_await echo(exchange);
  };
}

TEST(EndpointConnection, ServesRequestsInTurnOnOneConnectionWithoutHeadersOfItsOwn) {
  auto seen = std::make_shared<ConnSeen>();
  ConnServer server = conn_start(conn_echo_handler(seen));
  probe::RawConnection client(server.port);
  ASSERT_TRUE(client.connected());

  ASSERT_TRUE(client.send(conn_request("GET", "/first")));
  probe::HttpReply first = client.read_reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "GET /first");
  EXPECT_EQ(first.header("content-length"), "10");
  EXPECT_EQ(first.header("x-test"), "1");
  for (const char* absent : {"server", "connection", "access-control-allow-origin", "mcp-session-id", "date"}) {
    EXPECT_FALSE(first.header(absent)) << absent;
  }

  // Any method token reaches the handler; two pipelined requests are answered in order.
  ASSERT_TRUE(client.send(conn_request("FROB", "/b?x=1") + conn_request("DELETE", "/c")));
  probe::HttpReply second = client.read_reply();
  probe::HttpReply third = client.read_reply();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second.body, "FROB /b?x=1");
  EXPECT_EQ(third.body, "DELETE /c");

  // A HEAD answer keeps its fields but sends no body: the next response parses right after it.
  ASSERT_TRUE(client.send(conn_request("HEAD", "/h") + conn_request("GET", "/after")));
  probe::HttpReply head = client.read_reply(5000ms, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head.header("content-length"), "7");
  probe::HttpReply after = client.read_reply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after.body, "GET /after");
}

TEST(EndpointConnection, ClosesAfterARequestThatAsksForIt) {
  auto seen = std::make_shared<ConnSeen>();
  ConnServer server = conn_start(conn_echo_handler(seen));
  struct Case {
    std::string request;
  };
  const std::vector<Case> cases = {
      {conn_request("GET", "/x", "Connection: close\r\n")},
      {"GET /x HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    probe::RawConnection client(server.port);
    ASSERT_TRUE(client.send(c.request));
    probe::HttpReply response = client.read_reply();
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response.header("connection"), "close");
    EXPECT_TRUE(client.wait_closed()) << c.request;
  }
}

TEST(EndpointConnection, HeaderPartLimitsAnswer431OrClose) {
  auto seen = std::make_shared<ConnSeen>();
  ConnServer server = conn_start(conn_echo_handler(seen));
  struct Case {
    std::string name;
    std::size_t filler;  // bytes of one extra field's value
    int status;          // 0: closed without an answer
  };
  const std::vector<Case> cases = {
      {"within the limit", 15 * 1024, 200},
      {"over the limit", 16 * 1024 + 1, 431},
  };
  for (const Case& c : cases) {
    probe::RawConnection client(server.port);
    ASSERT_TRUE(client.send(conn_request("GET", "/big", "X-Filler: " + std::string(c.filler, 'a') + "\r\n")));
    probe::HttpReply response = client.read_reply();
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response.status, c.status) << c.name;
    if (c.status == 431) {
      EXPECT_EQ(response.body, "") << c.name;
      EXPECT_TRUE(client.wait_closed()) << c.name;
    }
  }

  // Bytes that are not HTTP get a bare 400 and the connection closes.
  probe::RawConnection garbage(server.port);
  ASSERT_TRUE(garbage.send("GET /x NOT-HTTP\r\n\r\n"));
  probe::HttpReply refused = garbage.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(garbage.wait_closed());
  EXPECT_TRUE(seen->wait([](ConnSeen& s) { return s.requests.size() == 1; }));
}

// A field read as one value and given twice leaves it open which value was meant: the request is
// answered 400 and the connection closes before any handler sees it. Fields that are lists, and a
// length repeated with the same value, pass.
TEST(EndpointConnection, FieldsReadAsOneValueMayNotBeRepeated) {
  auto seen = std::make_shared<ConnSeen>();
  ConnServer server = conn_start(conn_echo_handler(seen));
  struct Case {
    std::string name;
    std::string fields;  // the header lines after the request line
    std::string body;
    int status;
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n";
  const std::vector<Case> cases = {
      {"one of each", host + "Authorization: Bearer a\r\nContent-Type: application/json\r\nMcp-Protocol-Version: 2025-06-18\r\n", "", 200},
      {"two hosts", host + "Host: evil.example\r\n", "", 400},
      {"the same host twice", host + host, "", 400},
      {"hosts in other letter cases", host + "HOST: 127.0.0.1\r\n", "", 400},
      {"two authorizations", host + "Authorization: Bearer a\r\nAuthorization: Bearer b\r\n", "", 400},
      {"two content types", host + "Content-Type: application/json\r\ncontent-type: text/plain\r\n", "", 400},
      {"two protocol versions", host + "Mcp-Protocol-Version: 2025-06-18\r\nMCP-Protocol-Version: 1\r\n", "", 400},
      {"two lengths that differ", host + "Content-Length: 1\r\nContent-Length: 2\r\n", "xy", 400},
      {"one length and chunked", host + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", "xy", 400},
      {"the same length twice", host + "Content-Length: 2\r\nContent-Length: 2\r\n", "xy", 200},
      {"two accept lists", host + "Accept: text/event-stream\r\nAccept: application/json\r\n", "", 200},
      {"two origins", host + "Origin: a\r\nOrigin: b\r\n", "", 200},
  };
  int handled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe::RawConnection client(server.port);
    ASSERT_TRUE(client.send("GET /fields HTTP/1.1\r\n" + c.fields + "\r\n" + c.body));
    const probe::HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(reply.body, "");
      EXPECT_TRUE(client.wait_closed());
    } else {
      ++handled;
    }
  }
  // Each handler notes its request before it answers: a refused one would have been counted.
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->handled, handled);
}

// A stranger has one short deadline for its wait and its header part together; a client's
// connection waits the keep-alive time between requests, then has the header deadline. Whoever
// overstays is closed without an answer.
TEST(EndpointConnection, StalledHeadersAndIdleConnectionsAreClosedWithoutAnAnswer) {
  auto seen = std::make_shared<ConnSeen>();
  ServingLimits limits = conn_short_limits();
  limits.stranger_deadline = 300ms;
  limits.header_deadline = 300ms;
  limits.idle_keep_alive = 2000ms;
  ConnServer server = conn_start(conn_admitting_handler(seen), limits);

  probe::RawConnection client(server.port);
  ASSERT_TRUE(client.send(conn_request("GET", "/client", kConnToken)));
  ASSERT_EQ(client.read_reply().status, 200);
  probe::RawConnection slow_client(server.port);
  ASSERT_TRUE(slow_client.send(conn_request("GET", "/client", kConnToken)));
  ASSERT_EQ(slow_client.read_reply().status, 200);
  ASSERT_TRUE(slow_client.send("GET /x HTTP/1.1\r\n"));  // the next header part, never finished

  probe::RawConnection silent(server.port);  // connects and sends nothing
  probe::RawConnection partial(server.port);
  ASSERT_TRUE(partial.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  probe::RawConnection idle(server.port);  // a request without the token, then nothing
  ASSERT_TRUE(idle.send(conn_request("GET", "/once")));
  ASSERT_TRUE(idle.read_reply());

  for (probe::RawConnection* stalled : {&silent, &partial, &idle, &slow_client}) {
    EXPECT_TRUE(stalled->wait_closed());
    EXPECT_EQ(stalled->pending(), "");
  }
  // The client's connection outlives the strangers' deadline, not its keep-alive time.
  EXPECT_FALSE(client.wait_closed(500ms));
  EXPECT_TRUE(client.wait_closed());
  EXPECT_EQ(client.pending(), "");
  EXPECT_TRUE(seen->wait([](ConnSeen& s) { return s.handled == 3; }));
}

// Strangers have a share of their own: a new one beyond it takes the place of the one that has
// waited longest without sending anything, else of the one that has waited longest. That one is
// told to come back (503) when a request of it may be on its way, and closed without an answer when
// it only waited after an answered request. A client's connection is never in the share.
TEST(EndpointConnection, StrangersBeyondTheirShareDisplaceTheOneWaitingLongest) {
  auto seen = std::make_shared<ConnSeen>();
  ServingLimits limits = conn_short_limits();
  limits.max_strangers = 3;
  limits.stranger_deadline = 5000ms;
  ConnServer server = conn_start(conn_admitting_handler(seen), limits);

  probe::RawConnection client(server.port);
  ASSERT_TRUE(client.send(conn_request("GET", "/client", kConnToken)));
  ASSERT_EQ(client.read_reply().status, 200);
  // In order of arrival among the strangers: one waiting after an answered request, one halfway
  // through its header part, then silent ones.
  probe::RawConnection answered(server.port);
  ASSERT_TRUE(answered.send(conn_request("GET", "/stranger")));
  ASSERT_EQ(answered.read_reply().status, 200);
  probe::RawConnection partial(server.port);
  ASSERT_TRUE(partial.send("GET /partial HTTP/1.1\r\n"));
  std::vector<probe::RawConnection> silent;
  for (int i = 0; i < 4; ++i) {
    silent.emplace_back(server.port);
    ASSERT_TRUE(silent.back().connected());
  }

  EXPECT_TRUE(answered.wait_closed());
  EXPECT_EQ(answered.pending(), "");
  for (std::size_t i = 0; i < 2; ++i) {
    const probe::HttpReply told = silent[i].read_reply();
    EXPECT_EQ(told.status, 503) << i;
    EXPECT_EQ(told.body, "") << i;
    EXPECT_EQ(told.header("connection"), "close") << i;
    EXPECT_TRUE(silent[i].wait_closed()) << i;
  }
  for (std::size_t i = 2; i < silent.size(); ++i) EXPECT_FALSE(silent[i].wait_closed(100ms)) << i;

  // The stranger that had sent bytes kept its place and is served once its header part is whole.
  ASSERT_TRUE(partial.send("Host: 127.0.0.1\r\n\r\n"));
  const probe::HttpReply finished = partial.read_reply();
  EXPECT_EQ(finished.status, 200);
  EXPECT_EQ(finished.body, "GET /partial");
  // The client's connection, older than every stranger, is served on.
  ASSERT_TRUE(client.send(conn_request("GET", "/again", kConnToken)));
  const probe::HttpReply again = client.read_reply();
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "GET /again");
}

// Reads the body with a limit of 1,000 bytes and a short deadline and answers what it got:
// 200 with the length, or 413 / 408 / 400 for the three failures.
ExchangeHandler conn_body_handler(std::chrono::milliseconds deadline) {
  return [deadline](HttpExchange& exchange) -> asio::awaitable<void> {
    BodyRead body = co_await exchange.read_body(1000, deadline);
    if (body) {
      co_await exchange.respond(conn_text_response(200, std::to_string(body->size())));
    } else {
      const unsigned status = body.error() == BodyFailure::TooLarge  ? 413
                              : body.error() == BodyFailure::TimedOut ? 408
                                                                      : 400;
      co_await exchange.respond(bare_response(status));
    }
  };
}

std::string conn_chunked(const std::vector<std::size_t>& sizes) {
  std::string out;
  for (std::size_t size : sizes) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    out += line + std::string(size, 'x') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(EndpointConnection, BodyIsCountedOverTheBytesReceivedUnderOneDeadline) {
  ConnServer server = conn_start(conn_body_handler(300ms));
  struct Case {
    std::string name;
    std::string fields;
    std::string body;
    int status;
    std::string answer;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", "Content-Length: 1000\r\n", std::string(1000, 'x'), 200, "1000", false},
      {"one byte more", "Content-Length: 1001\r\n", std::string(1001, 'x'), 413, "", true},
      {"chunked, counted decoded", "Transfer-Encoding: chunked\r\n", conn_chunked({500, 500}), 200, "1000", false},
      {"chunked, one byte more", "Transfer-Encoding: chunked\r\n", conn_chunked({1000, 1}), 413, "", true},
      {"no body", "", "", 200, "0", false},
      // A large declared length is not judged: the stall is what answers.
      {"declared large, stalled", "Content-Length: 1000000\r\n", "0123456789", 408, "", true},
      {"chunked, stalled", "Transfer-Encoding: chunked\r\n", "a\r\n01234", 408, "", true},
  };
  for (const Case& c : cases) {
    probe::RawConnection client(server.port);
    ASSERT_TRUE(client.send(conn_request("POST", "/mcp", c.fields) + c.body)) << c.name;
    probe::HttpReply response = client.read_reply();
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.body, c.answer) << c.name;
    if (c.closes) {
      EXPECT_EQ(response.header("connection"), "close") << c.name;
      EXPECT_TRUE(client.wait_closed()) << c.name;
    } else {
      // The connection serves the next request.
      ASSERT_TRUE(client.send(conn_request("POST", "/mcp", "Content-Length: 2\r\n") + "ab")) << c.name;
      probe::HttpReply next = client.read_reply();
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(next.body, "2") << c.name;
    }
  }
}

TEST(EndpointConnection, ContinueGoesOutOnlyWhenTheHandlerReadsTheBody) {
  // /read reads the body; any other path refuses without reading it.
  ExchangeHandler reading = conn_body_handler(2000ms);
  ConnServer server = conn_start([reading](HttpExchange& exchange) -> asio::awaitable<void> {
    if (exchange.target() == "/read") {
      co_await reading(exchange);
    } else {
      co_await exchange.respond(bare_response(401));
    }
  });
  const std::string expect = "Content-Length: 5\r\nExpect: 100-continue\r\n";

  probe::RawConnection accepted(server.port);
  ASSERT_TRUE(accepted.send(conn_request("POST", "/read", expect)));
  probe::HttpReply interim = accepted.read_head();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(accepted.send("hello"));
  probe::HttpReply done = accepted.read_reply();
  ASSERT_TRUE(done);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "5");

  probe::RawConnection refused(server.port);
  ASSERT_TRUE(refused.send(conn_request("POST", "/refuse", expect)));
  probe::HttpReply answer = refused.read_reply();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.header("connection"), "close");
  EXPECT_TRUE(refused.wait_closed());
  EXPECT_EQ(refused.pending(), "");
}

TEST(EndpointConnection, AnAnswerBeforeAnUnreadBodyClosesTheConnectionAndStillArrives) {
  ConnServer server = conn_start(
      [](HttpExchange& exchange) -> asio::awaitable<void> { co_await exchange.respond(bare_response(403)); });
  probe::RawConnection client(server.port);
  const std::string body(256 * 1024, 'b');
  ASSERT_TRUE(client.send(conn_request("POST", "/mcp", "Content-Length: " + std::to_string(body.size()) + "\r\n")));
  ASSERT_TRUE(client.send(body));
  probe::HttpReply response = client.read_reply();
  ASSERT_TRUE(response);
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.header("connection"), "close");
  EXPECT_TRUE(client.wait_closed());
}

TEST(EndpointConnection, HandlerThatThrowsOrDoesNotAnswerGets500) {
  ConnServer server = conn_start([](HttpExchange& exchange) -> asio::awaitable<void> {
    if (exchange.target() == "/throw") throw std::runtime_error("handler failed");
    co_return;
  });
  probe::RawConnection silent(server.port);
  ASSERT_TRUE(silent.send(conn_request("GET", "/quiet")));
  probe::HttpReply quiet = silent.read_reply();
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet.status, 500);

  probe::RawConnection thrower(server.port);
  ASSERT_TRUE(thrower.send(conn_request("GET", "/throw")));
  probe::HttpReply thrown = thrower.read_reply();
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown.status, 500);
  EXPECT_TRUE(thrower.wait_closed());
}

TEST(EndpointConnection, StreamIsChunkedAndNoticesTheClientLeaving) {
  auto seen = std::make_shared<ConnSeen>();
  ConnServer server = conn_start([seen](HttpExchange& exchange) -> asio::awaitable<void> {
    http::response<http::empty_body> header{http::status::ok, 11};
    header.set(http::field::content_type, "text/event-stream");
    if (!co_await exchange.start_stream(header)) co_return;
    co_await exchange.send_chunk("first");
    co_await exchange.send_chunk("");  // nothing: an empty chunk would end the body
    co_await exchange.send_chunk("second");
    if (exchange.target() == "/finish") {
      co_await exchange.finish_stream();
      co_return;
    }
    co_await exchange.client_gone();
    seen->note([](ConnSeen& s) { s.client_left = true; });
  });

  probe::RawConnection finished(server.port);
  ASSERT_TRUE(finished.send(conn_request("GET", "/finish")));
  probe::HttpReply head = finished.read_head();
  ASSERT_TRUE(head);
  EXPECT_TRUE(head.chunked());
  EXPECT_FALSE(head.header("content-length"));
  EXPECT_EQ(finished.read_chunk(), "first");
  EXPECT_EQ(finished.read_chunk(), "second");
  EXPECT_EQ(finished.read_chunk(), "");
  // A finished stream leaves the connection ready for the next request.
  ASSERT_TRUE(finished.send(conn_request("GET", "/finish")));
  ASSERT_TRUE(finished.read_head());

  probe::RawConnection leaving(server.port);
  ASSERT_TRUE(leaving.send(conn_request("GET", "/wait")));
  ASSERT_TRUE(leaving.read_head());
  EXPECT_EQ(leaving.read_chunk(), "first");
  EXPECT_EQ(leaving.read_chunk(), "second");
  EXPECT_FALSE(seen->wait([](ConnSeen& s) { return s.client_left; }, 0ms));
  leaving.close();
  EXPECT_TRUE(seen->wait([](ConnSeen& s) { return s.client_left; }));
}

// Clients' connections have places of their own: one more request with the token is told to come
// back (503) and its connection closes, while strangers are still served; a place that frees is
// taken again.
TEST(EndpointConnection, ClientsBeyondTheirPlacesAreAnswered503) {
  auto seen = std::make_shared<ConnSeen>();
  const ServingLimits limits = conn_short_limits();
  ASSERT_EQ(limits.max_clients, 256u);
  ASSERT_EQ(limits.max_strangers, 128u);
  ConnServer server = conn_start(conn_admitting_handler(seen), limits);
  std::vector<probe::RawConnection> open;
  open.reserve(limits.max_clients);
  for (std::size_t i = 0; i < limits.max_clients; ++i) {
    open.emplace_back(server.port);
    ASSERT_TRUE(open.back().send(conn_request("GET", "/held", kConnToken)));
    ASSERT_EQ(open.back().read_reply().status, 200) << i;
  }
  probe::RawConnection extra(server.port);
  ASSERT_TRUE(extra.send(conn_request("GET", "/extra", kConnToken)));
  const probe::HttpReply refused = extra.read_reply();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("connection"), "close");
  EXPECT_TRUE(extra.wait_closed());
  EXPECT_EQ(extra.pending(), "");

  probe::RawConnection stranger(server.port);
  ASSERT_TRUE(stranger.send(conn_request("GET", "/stranger")));
  EXPECT_EQ(stranger.read_reply().status, 200);
  EXPECT_TRUE(seen->wait([&](ConnSeen& s) { return s.handled == static_cast<int>(limits.max_clients) + 1; }));

  // Once one goes, a request with the token is served again (the close reaches the server in its time).
  open.front().close();
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    probe::RawConnection again(server.port);
    again.send(conn_request("GET", "/again", kConnToken));
    served = again.read_reply(200ms).status == 200;
  }
  EXPECT_TRUE(served);
}

TEST(EndpointConnection, ShutdownStopsAcceptingAndLetsTheRequestInProgressFinish) {
  auto seen = std::make_shared<ConnSeen>();
  ExchangeHandler echo = conn_echo_handler(seen);
  ConnServer server = conn_start([seen, echo](HttpExchange& exchange) -> asio::awaitable<void> {
    if (exchange.target() != "/slow") {
      co_await echo(exchange);
      co_return;
    }
    auto gate = std::make_shared<asio::steady_timer>(exchange.executor(), std::chrono::steady_clock::time_point::max());
    seen->note([&](ConnSeen& s) { s.gate = gate; });
    co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
    co_await exchange.respond(conn_text_response(200, "slow done"));
  });

  probe::RawConnection slow(server.port);
  ASSERT_TRUE(slow.send(conn_request("GET", "/slow")));
  ASSERT_TRUE(seen->wait([](ConnSeen& s) { return s.gate != nullptr; }));
  probe::RawConnection idle(server.port);
  ASSERT_TRUE(idle.send(conn_request("GET", "/quick")));
  ASSERT_TRUE(idle.read_reply());

  // The last reference going is the signal too.
  server.signal.reset();

  EXPECT_TRUE(idle.wait_closed());
  bool refused = false;
  for (int attempt = 0; attempt < 100 && !refused; ++attempt) {
    probe::RawConnection late(server.port);
    refused = !late.connected() || late.wait_closed(100ms);
  }
  EXPECT_TRUE(refused);

  std::shared_ptr<asio::steady_timer> gate = seen->gate;
  asio::post(gate->get_executor(), [gate] { gate->cancel(); });
  probe::HttpReply finished = slow.read_reply();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished.body, "slow done");
  EXPECT_EQ(finished.header("connection"), "close");
  EXPECT_TRUE(slow.wait_closed());
}

TEST(EndpointConnection, AcceptFailuresAreWaitedOutAndServingGoesOn) {
  auto seen = std::make_shared<ConnSeen>();
  ServingLimits limits = conn_short_limits();
  limits.accept_retry = 10ms;
  ConnServer server = conn_start(conn_echo_handler(seen), limits);

  // Leave this process exactly one free descriptor: the client's socket takes it, so the server's
  // accept fails for want of one until the limit is back. A descriptor that an earlier test's
  // connection frees meanwhile lets the accept through: that attempt proves nothing and is repeated.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  bool starved = false;
  for (int attempt = 0; attempt < 10 && !starved; ++attempt) {
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    probe::RawConnection client(server.port);
    const bool sent = client.connected() && client.send(conn_request("GET", "/starved"));
    starved = sent && !client.read_reply(300ms);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    if (!starved) continue;
    probe::HttpReply response = client.read_reply();
    ASSERT_TRUE(response);
    EXPECT_EQ(response.body, "GET /starved");
  }
  EXPECT_TRUE(starved);
}

}  // namespace
}  // namespace tova::automation::endpoint
