// The endpoint as a running thing over real loopback sockets: the listener and its codes, the
// route, the server started over a fake host, and what destroying its handle does.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "automation/codes.h"
#include "automation/endpoint/connection.h"
#include "automation/endpoint/host.h"
#include "automation/endpoint/route.h"
#include "automation/endpoint/server.h"
#include "support/http_probe.h"
#include "support/loopback.h"
#include "automation/state/endpoint_hook.h"

namespace tova::automation::endpoint {
namespace {

using namespace std::chrono_literals;

std::uint16_t server_port_of(int fd) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.sin_port);
}

// A port free when picked, which no outgoing connection can take before the server binds it.
std::uint16_t server_free_port() {
  const std::uint16_t port = ::tova::testing::unused_loopback_port();
  EXPECT_NE(port, 0);
  return port;
}

// True once nothing accepts on the port (bounded: the stop runs on the loop's thread).
bool server_port_refuses(std::uint16_t port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    probe::RawConnection client(port);
    if (!client.connected()) return true;
    client.close();
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(EndpointListener, BindsLoopbackOnlyNonBlockingWithAddressReuse) {
  Result<ListeningSocket> socket = bind_automation_listener(0);
  ASSERT_TRUE(socket.ok());
  const int fd = socket->fd();
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(bound.sin_family, AF_INET);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_NE(::fcntl(fd, F_GETFL, 0) & O_NONBLOCK, 0);
  int reuse = 0;
  socklen_t reuse_length = sizeof reuse;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &reuse_length), 0);
  EXPECT_NE(reuse, 0);
  int listening = 0;
  socklen_t listening_length = sizeof listening;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_length), 0);
  EXPECT_NE(listening, 0);

  const std::uint16_t port = server_port_of(fd);
  EXPECT_TRUE(probe::RawConnection(port).connected());
  // Nothing listens on the IPv6 loopback or on another loopback address.
  for (const char* elsewhere : {"::1", "127.0.0.2"}) {
    EXPECT_FALSE(probe::RawConnection(port, elsewhere).connected()) << elsewhere;
  }

  // A second listener on a busy port is refused with the code alone.
  Result<ListeningSocket> busy = bind_automation_listener(port);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), kTransferAiPortUnavailable);

  // The socket closes with its value: the port is free again.
  { ListeningSocket gone = std::move(*socket); }
  EXPECT_FALSE(probe::RawConnection(port).connected());
  EXPECT_TRUE(bind_automation_listener(port).ok());
}

TEST(EndpointRoute, OnlyTheExactPathReachesTheHandler) {
  struct Case {
    std::string_view target;
    bool mcp;
  };
  const std::vector<Case> cases = {
      {"/mcp", true},        {"/mcp?session=1&x", true}, {"/mcp?", true},    {"/mcp/", false},
      {"/MCP", false},       {"/mcp/tools", false},      {"/", false},       {"/mcpx", false},
      {"//mcp", false},      {"mcp", false},             {"/mcp#x", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_mcp_path(c.target), c.mcp) << c.target;
}

TEST(EndpointRoute, AnyMethodOnMcpGoesToTheHandlerAndOtherPathsGet404) {
  auto reached = std::make_shared<std::vector<std::string>>();
  auto mcp = std::make_shared<const ExchangeHandler>([reached](HttpExchange& exchange) -> asio::awaitable<void> {
    reached->push_back(std::string(exchange.method()));
    Response response = bare_response(299);
    co_await exchange.respond(std::move(response));
  });
  Result<ListeningSocket> socket = bind_automation_listener(0);
  ASSERT_TRUE(socket.ok());
  const std::uint16_t port = server_port_of(socket->fd());
  Result<std::shared_ptr<ShutdownSignal>> signal = start_serving(
      std::move(*socket), [mcp](HttpExchange& exchange) { return route_request(exchange, *mcp); });
  ASSERT_TRUE(signal.ok());

  struct Case {
    std::string method;
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/mcp", 299},   {"POST", "/mcp?x=1", 299}, {"HEAD", "/mcp", 299},  {"PUT", "/mcp", 299},
      {"DELETE", "/mcp", 299}, {"BREW", "/mcp", 299},    {"GET", "/", 404},      {"POST", "/mcp/", 404},
      {"GET", "/Mcp", 404},   {"OPTIONS", "/other", 404}, {"HEAD", "/mcp/x", 404},
  };
  probe::RawConnection client(port);
  for (const Case& c : cases) {
    ASSERT_TRUE(client.send(c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    probe::HttpReply response = client.read_reply(5000ms, c.method == "HEAD");
    ASSERT_TRUE(response) << c.method << " " << c.target;
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(response.header("content-length"), "0") << c.target;
      EXPECT_FALSE(response.header("allow")) << c.target;
    }
  }
  EXPECT_EQ(*reached, (std::vector<std::string>{"GET", "POST", "HEAD", "PUT", "DELETE", "BREW"}));
}

// A host whose settings are set by the test; blocking work runs on a thread of its own.
class ServerFakeHost final : public AutomationHost {
 public:
  explicit ServerFakeHost(Config config) : AutomationHost(AppHandle{}), config_(std::move(config)) {}

  Result<Config> current_automation_config() const override {
    std::unique_lock lock(mutex_);
    ++reads_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    return config_;
  }
  // While held, settings reads wait: a request stays in progress.
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }
  bool wait_for_reads(int count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return reads_ >= count; });
  }
  Result<json::Value> call_tool(std::string_view, const json::Value&) const override {
    return err(std::string("no tools here"));
  }
  Result<std::optional<json::Value>> handle_request(json::Value request, const Config&) const override {
    json::Object reply;
    reply.append("jsonrpc", json::Value("2.0"));
    reply.append("id", request.get("id") ? *request.get("id") : json::Value(nullptr));
    reply.append("result", json::Value(json::Object{}));
    return std::optional<json::Value>(json::Value(std::move(reply)));
  }
  bool spawn_blocking(std::function<void()> task) const override {
    std::thread(std::move(task)).detach();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int reads_ = 0;
  bool held_ = false;
  Config config_;
};

Config server_enabled_config(std::uint16_t port) {
  Config config;
  config.ai_enabled = true;
  config.port = port;
  config.token = std::string(64, 'a');
  return config;
}

std::string server_mcp_request(const Config& config, std::string_view method, std::string_view extra = "") {
  return std::string(method) + " /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(config.port) +
         "\r\nAuthorization: Bearer " + config.token + "\r\n" + std::string(extra) + "\r\n";
}

TEST(EndpointServer, StartFailsOnABusyPortAndServesTheRouteOtherwise) {
  Result<ListeningSocket> holder = bind_automation_listener(0);
  ASSERT_TRUE(holder.ok());
  Config busy = server_enabled_config(server_port_of(holder->fd()));
  Result<std::shared_ptr<ServerHandle>> refused =
      start_endpoint_server(std::make_shared<ServerFakeHost>(busy), busy);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kTransferAiPortUnavailable);

  Config config = server_enabled_config(server_free_port());
  Result<std::shared_ptr<ServerHandle>> handle =
      start_endpoint_server(std::make_shared<ServerFakeHost>(config), config);
  ASSERT_TRUE(handle.ok());
  ASSERT_TRUE((*handle)->shutdown);
  EXPECT_FALSE(ToolListReceiver((*handle)->snapshot_tx.channel()).closed());

  // Accepting at once: the listener was registered before the handle came back.
  probe::RawConnection client(config.port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /elsewhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  probe::HttpReply missing = client.read_reply();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");

  // /mcp reaches the endpoint handler: a POST with the right credentials is answered by the host.
  const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  ASSERT_TRUE(client.send(server_mcp_request(config, "POST", "Content-Type: application/json\r\nContent-Length: " +
                                                                  std::to_string(body.size()) + "\r\n") +
                          body));
  probe::HttpReply answered = client.read_reply();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, R"({"jsonrpc":"2.0","id":7,"result":{}})");
}

TEST(EndpointServer, DestroyingTheHandleClosesTheChannelEndsStreamsAndStopsListening) {
  Config config = server_enabled_config(server_free_port());
  Result<std::shared_ptr<ServerHandle>> handle =
      start_endpoint_server(std::make_shared<ServerFakeHost>(config), config);
  ASSERT_TRUE(handle.ok());
  ToolListReceiver watcher((*handle)->snapshot_tx.channel());

  probe::RawConnection stream(config.port);
  ASSERT_TRUE(stream.send(server_mcp_request(config, "GET", "Accept: text/event-stream\r\n")));
  probe::HttpReply head = stream.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head.status, 200);
  std::optional<std::string> first = stream.read_chunk();
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("notifications/tools/list_changed"), std::string::npos);

  handle->reset();

  EXPECT_TRUE(watcher.closed());
  // The waiting stream ends its body normally, then the stopping server closes the connection.
  std::optional<std::string> rest;
  do {
    rest = stream.read_chunk();
  } while (rest && !rest->empty());
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(stream.wait_closed());
  EXPECT_TRUE(server_port_refuses(config.port));
}

TEST(EndpointServer, DestroyingTheHandleDoesNotWaitAndTheRequestInProgressFinishes) {
  Config config = server_enabled_config(server_free_port());
  auto host = std::make_shared<ServerFakeHost>(config);
  Result<std::shared_ptr<ServerHandle>> handle = start_endpoint_server(host, config);
  ASSERT_TRUE(handle.ok());

  host->hold(true);
  probe::RawConnection client(config.port);
  const std::string body = R"({"jsonrpc":"2.0","id":"late","method":"ping"})";
  ASSERT_TRUE(client.send(server_mcp_request(config, "POST", "Content-Type: application/json\r\nContent-Length: " +
                                                                  std::to_string(body.size()) + "\r\n") +
                          body));
  ASSERT_TRUE(host->wait_for_reads(1));

  // Returns while the request still waits for its settings.
  handle->reset();
  EXPECT_TRUE(server_port_refuses(config.port));

  host->hold(false);
  probe::HttpReply finished = client.read_reply();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished.status, 200);
  EXPECT_EQ(finished.body, R"({"jsonrpc":"2.0","id":"late","result":{}})");
  EXPECT_EQ(finished.header("connection"), "close");
  EXPECT_TRUE(client.wait_closed());
}

TEST(EndpointServer, RefreshHookPublishesOnlyWhatDiffers) {
  install_endpoint_refresh_hook();
  Config config = server_enabled_config(server_free_port());
  Result<std::shared_ptr<ServerHandle>> handle =
      start_endpoint_server(std::make_shared<ServerFakeHost>(config), config);
  ASSERT_TRUE(handle.ok());
  ToolListReceiver watcher((*handle)->snapshot_tx.channel());

  Config same = config;
  same.permissions.images = !same.permissions.images;  // not part of what the endpoint publishes
  refresh_endpoint_access(**handle, same);
  EXPECT_FALSE(watcher.changed());

  Config new_token = config;
  new_token.token = std::string(64, 'b');
  refresh_endpoint_access(**handle, new_token);
  EXPECT_TRUE(watcher.changed());
  EXPECT_EQ(watcher.read_and_mark_seen().token, new_token.token);
}

TEST(EndpointEventLoop, StopsWithinItsBoundAndStartsAgainForTheNextServer) {
  Config config = server_enabled_config(server_free_port());
  Result<std::shared_ptr<ServerHandle>> before =
      start_endpoint_server(std::make_shared<ServerFakeHost>(config), config);
  ASSERT_TRUE(before.ok());
  before->reset();
  stop_endpoint_event_loop(5000);

  Config next = server_enabled_config(server_free_port());
  Result<std::shared_ptr<ServerHandle>> after = start_endpoint_server(std::make_shared<ServerFakeHost>(next), next);
  ASSERT_TRUE(after.ok());
  probe::RawConnection client(next.port);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  probe::HttpReply response = client.read_reply();
  ASSERT_TRUE(response);
  EXPECT_EQ(response.status, 404);
}


std::string server_post(const Config& config, std::string_view body, std::string_view extra = "") {
  return server_mcp_request(config, "POST",
                            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                                std::string(extra)) +
         std::string(body);
}

// Two values of the host leave it open which one was meant: the request is refused as malformed
// before anything else looks at it, whichever of the two is the endpoint's own.
TEST(EndpointServer, ARequestNamingTwoHostsIsMalformed) {
  Config config = server_enabled_config(server_free_port());
  Result<std::shared_ptr<ServerHandle>> handle =
      start_endpoint_server(std::make_shared<ServerFakeHost>(config), config);
  ASSERT_TRUE(handle.ok());
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    std::string label;
    std::string extra;
    int status;
  };
  const std::vector<Case> cases = {
      {"the endpoint's host alone", "", 200},
      {"another host after it", "Host: evil.example\r\n", 400},
      {"the same host again", "Host: 127.0.0.1:" + std::to_string(config.port) + "\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    probe::RawConnection client(config.port);
    ASSERT_TRUE(client.send(server_post(config, body, c.extra)));
    const probe::HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(reply.body, "");
      EXPECT_TRUE(client.wait_closed());
    }
  }
}

// Local processes without the token: `count` connections that never send a byte, each opened
// again as soon as the server lets it go (looked at every `period`).
class ServerIdleCrowd {
 public:
  ServerIdleCrowd(std::uint16_t port, std::size_t count, std::chrono::milliseconds period)
      : port_(port), period_(period) {
    for (std::size_t i = 0; i < count; ++i) fds_.push_back(open_one());
    thread_ = std::thread([this] { hold(); });
  }
  ~ServerIdleCrowd() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  ServerIdleCrowd(const ServerIdleCrowd&) = delete;
  ServerIdleCrowd& operator=(const ServerIdleCrowd&) = delete;
  std::size_t renewed() const { return renewed_.load(); }

 private:
  int open_one() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void hold() {
    while (!stop_) {
      std::vector<pollfd> polled;
      for (int fd : fds_) polled.push_back(pollfd{fd, POLLIN, 0});
      ::poll(polled.data(), polled.size(), static_cast<int>(period_.count()));
      for (std::size_t i = 0; i < fds_.size() && !stop_; ++i) {
        if (fds_[i] >= 0 && polled[i].revents == 0) continue;
        char sink[512];
        const ssize_t n = fds_[i] < 0 ? 0 : ::recv(fds_[i], sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;  // an answer: the close follows
        if (fds_[i] >= 0) ::close(fds_[i]);
        fds_[i] = open_one();
        ++renewed_;
      }
    }
  }

  std::uint16_t port_;
  std::chrono::milliseconds period_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> renewed_{0};
  std::thread thread_;
};

// Connections that send nothing cannot keep an AI client out: while a crowd of them larger than
// every share is held and renewed, each call of a client with the token, every 200 ms and each on
// a connection of its own, is answered.
TEST(EndpointServer, ConnectionsThatSendNothingCannotKeepAClientOut) {
  Config config = server_enabled_config(server_free_port());
  Result<std::shared_ptr<ServerHandle>> handle =
      start_endpoint_server(std::make_shared<ServerFakeHost>(config), config);
  ASSERT_TRUE(handle.ok());
  ServerIdleCrowd crowd(config.port, 300, 50ms);
  std::this_thread::sleep_for(300ms);
  for (int call = 1; call <= 15; ++call) {
    const std::string id = std::to_string(call);
    const std::string body =
        R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"list_tags","arguments":{}}})";
    probe::RawConnection client(config.port);
    ASSERT_TRUE(client.connected()) << call;
    client.send(server_post(config, body));
    const probe::HttpReply reply = client.read_reply(5s);
    EXPECT_EQ(reply.status, 200) << "call " << call;
    EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})") << "call " << call;
    std::this_thread::sleep_for(200ms);
  }
  // The crowd was held against the server the whole time.
  EXPECT_GT(crowd.renewed(), 0u);
}

// A burst of clients with the token, more than the server keeps at once, all sending at the same
// moment: each gets a status line (served, or told to come back), none is closed unanswered.
TEST(EndpointServer, EveryConnectionOfABurstWithTheTokenIsAnswered) {
  Config config = server_enabled_config(server_free_port());
  Result<std::shared_ptr<ServerHandle>> handle =
      start_endpoint_server(std::make_shared<ServerFakeHost>(config), config);
  ASSERT_TRUE(handle.ok());
  const std::string request = server_post(config, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  std::vector<probe::RawConnection> burst;
  for (int i = 0; i < 320; ++i) {
    burst.emplace_back(config.port);
    ASSERT_TRUE(burst.back().connected()) << i;
    burst.back().send(request);
  }
  int served = 0;
  for (std::size_t i = 0; i < burst.size(); ++i) {
    const probe::HttpReply reply = burst[i].read_reply(10s);
    EXPECT_TRUE(reply.status == 200 || reply.status == 429 || reply.status == 503) << i << ": " << reply.status;
    if (reply.status == 200) ++served;
  }
  EXPECT_GT(served, 0);
}

}  // namespace
}  // namespace tova::automation::endpoint
