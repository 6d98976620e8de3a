#include "ai_assistant/client/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "ai_assistant/client/loopback_server.h"

namespace tova::ai_assistant::client {
namespace {

using namespace std::chrono_literals;
using transport_testing::chunk;
using transport_testing::chunked_head;
using transport_testing::last_chunk;
using transport_testing::LoopbackServer;
using transport_testing::ScriptedWrite;
using transport_testing::ServerScript;
using transport_testing::whole_answer;
using Clock = std::chrono::steady_clock;

struct Outcome {
  Status<TransportError> status = Unit{};
  ResponseHead head;
  std::string body;
  std::chrono::milliseconds elapsed{0};
};

Outcome exchange_with(const std::string& url, TransportLimits limits, CallInterrupt* interrupt = nullptr,
                      HttpHeaders headers = {}, std::string body = "{}") {
  Outcome out;
  TransportCallbacks callbacks;
  callbacks.on_head = [&](const ResponseHead& head) { out.head = head; };
  callbacks.on_body = [&](std::string_view bytes) {
    out.body.append(bytes);
    return true;
  };
  const auto start = Clock::now();
  out.status = perform_exchange(HttpExchange{url, std::move(headers), std::move(body)}, limits, callbacks, interrupt);
  out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return out;
}

TransportLimits limits_of(std::chrono::milliseconds headers, std::chrono::milliseconds body_idle,
                          std::optional<std::chrono::milliseconds> total = std::nullopt) {
  TransportLimits limits;
  limits.headers = headers;
  limits.body_idle = body_idle;
  limits.total = total;
  return limits;
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(TransportTest, SendsTheRequestAndDeliversHeadAndBody) {
  LoopbackServer server(ServerScript{{{0ms, "HTTP/1.1 100 Continue\r\n\r\n"},
                                      {0ms, chunked_head() + chunk("data: one\n\n")},
                                      {20ms, chunk("data: two\n\n") + last_chunk()}}});
  auto out = exchange_with(server.url(), limits_of(5s, 5s), nullptr, {{"Authorization", "Bearer sk-1"}},
                           R"({"stream":true})");
  ASSERT_TRUE(out.status.ok()) << out.status.error().message;
  EXPECT_EQ(out.head.status, 200);  // the interim answer is skipped
  EXPECT_EQ(out.body, "data: one\n\ndata: two\n\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first.rfind("POST /v1/chat HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(requests[0].first.find("Authorization: Bearer sk-1"), std::string::npos);
  EXPECT_EQ(requests[0].second, R"({"stream":true})");
}

TEST(TransportTest, RedirectIsReturnedNotFollowed) {
  LoopbackServer server(ServerScript{{{0ms, whole_answer(302, "Found", "", "Location: /elsewhere\r\n")}}});
  auto out = exchange_with(server.url(), limits_of(5s, 5s));
  ASSERT_TRUE(out.status.ok()) << out.status.error().message;
  EXPECT_EQ(out.head.status, 302);
  EXPECT_EQ(out.head.reason, "Found");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(TransportTest, CallerCanEndTheBodyEarly) {
  LoopbackServer server(ServerScript{{{0ms, chunked_head() + chunk("enough")}}, true});
  int pieces = 0;
  TransportCallbacks callbacks;
  callbacks.on_body = [&](std::string_view) {
    ++pieces;
    return false;
  };
  auto status = perform_exchange(HttpExchange{server.url(), {}, "{}"}, limits_of(5s, 5s), callbacks, nullptr);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(pieces, 1);
}

TEST(TransportTest, TimeLimits) {
  struct Case {
    const char* name;
    ServerScript script;
    TransportLimits limits;
    std::optional<TransportError::Kind> error;
  };
  std::vector<ScriptedWrite> trickle{{0ms, chunked_head()}};
  for (int i = 0; i < 8; ++i) trickle.push_back({100ms, chunk("data: x\n\n")});
  std::vector<ScriptedWrite> trickle_done = trickle;
  trickle_done.push_back({0ms, last_chunk()});
  const Case cases[] = {
      {"no headers", ServerScript{{}, true}, limits_of(300ms, 30s), TransportError::Kind::HeadersTimeout},
      {"headers, then no body", ServerScript{{{0ms, chunked_head()}}, true}, limits_of(30s, 300ms),
       TransportError::Kind::BodyTimeout},
      {"a stall after some body", ServerScript{{{0ms, chunked_head() + chunk("data: a\n\n")}}, true},
       limits_of(30s, 300ms), TransportError::Kind::BodyTimeout},
      // Each byte restarts the idle limit: 800 ms of answer under a 500 ms idle limit is fine.
      {"a slow steady body", ServerScript{trickle_done}, limits_of(30s, 500ms), std::nullopt},
      {"the total limit", ServerScript{trickle, true}, limits_of(30s, 30s, 300ms), TransportError::Kind::TotalTimeout},
      {"total limit before headers", ServerScript{{}, true}, limits_of(30s, 30s, 300ms),
       TransportError::Kind::TotalTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.script);
    auto out = exchange_with(server.url(), c.limits);
    if (!c.error) {
      EXPECT_TRUE(out.status.ok()) << out.status.error().message;
      continue;
    }
    ASSERT_FALSE(out.status.ok());
    EXPECT_EQ(out.status.error().kind, *c.error) << out.status.error().message;
    EXPECT_GE(out.elapsed, 300ms);
    EXPECT_LT(out.elapsed, 10s);
  }
}

TEST(TransportTest, TimeoutTextsNameTheLimit) {
  LoopbackServer server(ServerScript{{}, true});
  auto out = exchange_with(server.url(), limits_of(1s, 30s));
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().message, "The provider sent no response headers within 1 second");
}

TEST(TransportTest, WakeFromAnotherThreadEndsAStalledCall) {
  LoopbackServer server(ServerScript{{{0ms, chunked_head()}}, true});
  std::atomic<bool> stop{false};
  CallInterrupt interrupt([&] { return stop.load(); });
  std::thread stopper([&] {
    std::this_thread::sleep_for(150ms);
    interrupt.wake();  // no stop wanted yet: the call goes on
    std::this_thread::sleep_for(150ms);
    stop = true;
    interrupt.wake();
  });
  auto out = exchange_with(server.url(), limits_of(60s, 60s), &interrupt);
  stopper.join();
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().kind, TransportError::Kind::Interrupted);
  EXPECT_GE(out.elapsed, 300ms);
  EXPECT_LT(out.elapsed, 20s);
}

TEST(TransportTest, WakeBeforeTheCallIsSeenAtItsFirstWait) {
  LoopbackServer stalled(ServerScript{{}, true});
  CallInterrupt stopping([] { return true; });
  stopping.wake();
  auto out = exchange_with(stalled.url(), limits_of(60s, 60s), &stopping);
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().kind, TransportError::Kind::Interrupted);
  EXPECT_LT(out.elapsed, 20s);

  // A wake whose question answers "go on" changes nothing.
  LoopbackServer answering(ServerScript{{{0ms, whole_answer(200, "OK", "{}")}}});
  CallInterrupt going_on([] { return false; });
  going_on.wake();
  auto done = exchange_with(answering.url(), limits_of(5s, 5s), &going_on);
  ASSERT_TRUE(done.status.ok()) << done.status.error().message;
  EXPECT_EQ(done.body, "{}");
}

TEST(TransportTest, ClosedPortIsAConnectionError) {
  auto out = exchange_with("http://127.0.0.1:" + std::to_string(LoopbackServer::closed_port()) + "/v1/",
                           limits_of(5s, 5s));
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().kind, TransportError::Kind::Connection);
  EXPECT_FALSE(out.status.error().message.empty());
}

TEST(TransportTest, OnlyHttpAndHttpsAreSpoken) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "not a url"}) {
    SCOPED_TRACE(url);
    auto out = exchange_with(url, limits_of(5s, 5s));
    ASSERT_FALSE(out.status.ok());
    EXPECT_EQ(out.status.error().kind, TransportError::Kind::Connection);
    EXPECT_TRUE(out.body.empty());
  }
}

TEST(TransportTest, EnvironmentProxyIsUsedButNeverForThisComputer) {
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(LoopbackServer::closed_port());
  {
    ScopedEnv env{{"http_proxy", dead_proxy},  {"https_proxy", dead_proxy}, {"HTTPS_PROXY", dead_proxy},
                  {"all_proxy", dead_proxy},   {"ALL_PROXY", dead_proxy},   {"no_proxy", std::nullopt},
                  {"NO_PROXY", std::nullopt}};
    LoopbackServer server(ServerScript{{{0ms, whole_answer(200, "OK", "{}")}}});
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(host);
      auto out = exchange_with("http://" + host + ":" + std::to_string(server.port()) + "/v1/", limits_of(5s, 5s));
      ASSERT_TRUE(out.status.ok()) << out.status.error().message;
      EXPECT_EQ(out.head.status, 200);
    }
  }
  // Another host goes through the environment's proxy: here the loopback server plays the proxy,
  // so nothing leaves this computer.
  LoopbackServer proxy(ServerScript{{{0ms, whole_answer(200, "OK", "{}")}}});
  ScopedEnv env{{"http_proxy", proxy.url("")}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
  auto out = exchange_with("http://provider.invalid/v1/chat", limits_of(5s, 5s));
  ASSERT_TRUE(out.status.ok()) << out.status.error().message;
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first.rfind("POST http://provider.invalid/v1/chat HTTP/1.1\r\n", 0), 0u) << requests[0].first;
}

TEST(EndpointRuleTest, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  for (const Case& c : {Case{"localhost", true}, Case{"LOCALHOST", true}, Case{"127.0.0.1", true},
                        Case{"127.255.255.254", true}, Case{"[::1]", true}, Case{"[0:0:0:0:0:0:0:1]", true},
                        Case{"::1", false}, Case{"[::2]", false}, Case{"128.0.0.1", false}, Case{"10.0.0.1", false},
                        Case{"localhost.localdomain", false}, Case{"mylocalhost", false}, Case{"", false}}) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback_host(c.host), c.loopback);
  }
}

TEST(EndpointRuleTest, HostsAsLibcurlReadsThem) {
  auto parts = url_host("HTTP://LocalHost:8080/v1/");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "http");
  EXPECT_TRUE(is_loopback_host(parts->host));
  parts = url_host("http://[::1]:9/x");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->host, "[::1]");
  EXPECT_FALSE(url_host("https://"));
  EXPECT_FALSE(url_host(std::string_view("http://a\0b/", 11)));
  // Where libcurl reads another spelling of a loopback address, the rule reads the same one.
  for (const char* url : {"http://127.1/v1/", "http://0x7f.0.0.1/v1/", "http://2130706433/v1/"}) {
    SCOPED_TRACE(url);
    parts = url_host(url);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, "127.0.0.1");
    EXPECT_TRUE(endpoint_allowed(url, true));
  }
}

}  // namespace
}  // namespace tova::ai_assistant::client
