#include "lan_sync/hub/request_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <utility>

#include "core/os_random.h"
#include "exchange_fixture.h"
#include "lan_sync/codes.h"

namespace tova::lan_sync {
namespace {

using namespace std::chrono_literals;
using testing::exchange_answer;
using testing::exchange_group_key;
using testing::LoopbackListener;

SyncPeerAddress client_test_peer(std::uint16_t port, const char* ip = "127.0.0.1") {
  Result<SyncPeerAddress> parsed = parse_sync_peer_address(std::string(ip) + ":" + std::to_string(port));
  EXPECT_TRUE(parsed.ok());
  return *parsed;
}

// The host's half of a scripted exchange on an accepted socket.
class ScriptedHost {
 public:
  explicit ScriptedHost(int fd) {
    Result<SyncConnection> prepared = open_sync_exchange_connection(UniqueFd(fd), nullptr);
    EXPECT_TRUE(prepared.ok());
    if (prepared) connection_.emplace(std::move(*prepared));
  }

  // Writes a greeting under `key`; `version` other than 15 changes its version field only.
  void greet(const SyncKey& key = exchange_group_key(), std::uint8_t version = 15) {
    SyncGreetingNonce nonce{};
    fill_os_random(nonce);
    keys_ = *derive_sync_session_keys(key, nonce);
    SyncGreeting greeting = *build_server_greeting(keys_);
    greeting[11] = version;
    EXPECT_TRUE(write_all_before_deadline(*connection_, greeting).ok());
  }

  // Reads the member's request frame; its request id, or none when it did not come whole.
  std::optional<RequestId> read_request() {
    Result<ReceivedFrame> frame = read_sync_frame(*connection_, keys_, FrameDirection::Request, std::nullopt);
    if (!frame) return std::nullopt;
    return frame->header.request_id;
  }

  void answer(const RequestId& id, const Response& response = exchange_answer()) {
    Result<SyncMessageText> text = write_sync_response_json(response);
    ASSERT_TRUE(text.ok());
    EXPECT_TRUE(write_sync_frame(*connection_, keys_, FrameDirection::Response, id, text->json, text->attachment).ok());
  }

  // Ends the connection with a reset instead of an orderly close.
  void reset() {
    const linger abort_on_close{1, 0};
    ::setsockopt(connection_->socket.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    connection_.reset();
  }

  // Holds the connection open (sending nothing) until the member goes away.
  void wait_for_close() { testing::drain_socket(connection_->socket.get(), 5s); }

 private:
  std::optional<SyncConnection> connection_;
  SyncConnectionKeys keys_;
};

// A scripted server that records the request ids its connections carried.
struct ScriptedServer {
  using Script = std::function<void(ScriptedHost&, int index, ScriptedServer&)>;
  explicit ScriptedServer(Script script)
      : listener([this, script = std::move(script)](int fd, int index) {
          ScriptedHost host(fd);
          script(host, index, *this);
        }) {}

  void saw(const std::optional<RequestId>& id) {
    std::lock_guard lock(mutex);
    if (id) ids.push_back(*id);
  }
  std::vector<RequestId> seen() {
    std::lock_guard lock(mutex);
    return ids;
  }

  std::mutex mutex;
  std::vector<RequestId> ids;
  LoopbackListener listener;
};

// A request of each of the 22 kinds, by variant index.
template <std::size_t... I>
std::vector<Request> client_test_every_kind(std::index_sequence<I...>) {
  std::vector<Request> out;
  (out.push_back(Request{decltype(Request::message)(std::in_place_index<I>)}), ...);
  return out;
}
std::vector<Request> client_test_every_kind() {
  return client_test_every_kind(std::make_index_sequence<std::variant_size_v<decltype(Request::message)>>{});
}

struct ClientRun {
  Result<Response> result;
  std::vector<std::chrono::milliseconds> pauses;
};

ClientRun client_test_send(std::uint16_t port, const Request& request,
                           std::chrono::steady_clock::duration exchange_time = 10s) {
  std::vector<std::chrono::milliseconds> pauses;
  SyncRequestSettings settings;
  settings.exchange_time = exchange_time;
  settings.pause = [&pauses](std::chrono::milliseconds pause) { pauses.push_back(pause); };
  Result<Response> result = send_sync_request(client_test_peer(port), exchange_group_key(), request, settings);
  return {std::move(result), pauses};
}

// A server that closes before its greeting: the kinds with two extra attempts try three times,
// with pauses of 50 and 100 ms, the others once; the last failure is returned.
TEST(SyncClient, RetriesTruncatedExchangesByKind) {
  const std::map<std::string_view, int> attempts = {
      {"set_sending_rule", 1}, {"auto_file_reserve", 3}, {"auto_file_ready", 3}, {"auto_file_failed", 3},
      {"file_control", 3},     {"file_state", 3},        {"live_text_update", 3}, {"live_text_poll", 3},
      {"heartbeat", 3},        {"file_begin", 3},        {"file_write", 1},       {"file_read", 3},
      {"file_received", 3},    {"file_failed", 3},       {"file_status", 3},      {"join", 1},
      {"resume_join", 1},      {"join_approved", 1},     {"exchange_partial", 3}, {"exchange", 3},
      {"transfer", 3},         {"leave", 1},             {"ledger_read", 3},      {"ledger_offer", 3},
      {"ledger_records", 3},
  };
  const std::vector<Request> requests = client_test_every_kind();
  ASSERT_EQ(requests.size(), attempts.size());
  for (const Request& request : requests) {
    const std::string_view kind = sync_request_kind(request);
    SCOPED_TRACE(std::string(kind));
    ASSERT_TRUE(attempts.contains(kind));
    LoopbackListener closing([](int fd, int) { ::close(fd); });
    const ClientRun run = client_test_send(closing.port(), request);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), kSyncTruncatedFrame);
    closing.stop();
    EXPECT_EQ(closing.accepted(), attempts.at(kind));
    std::vector<std::chrono::milliseconds> expected_pauses;
    if (attempts.at(kind) == 3) expected_pauses = {50ms, 100ms};
    EXPECT_EQ(run.pauses, expected_pauses);
  }
}

// Which failures are tried again: only a closed or truncated stream and I/O failures.
TEST(SyncClient, OnlyTransportFailuresAreRetried) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    std::string_view error;  // the error, or how it begins
    int connections;
  } cases[] = {
      {"greeting of another group",
       [](ScriptedHost& host, int, ScriptedServer&) {
         host.greet(exchange_group_key(0x99));
         host.wait_for_close();
       },
       kSyncAuthFailed, 1},
      {"greeting of protocol version 14",
       [](ScriptedHost& host, int, ScriptedServer&) {
         host.greet(exchange_group_key(), 14);
         host.wait_for_close();
       },
       kSyncProtocolMismatch, 1},
      {"answer to another request id",
       [](ScriptedHost& host, int, ScriptedServer& server) {
         host.greet();
         const auto id = host.read_request();
         server.saw(id);
         RequestId other = id.value_or(RequestId{});
         other[0] ^= 0xFF;
         host.answer(other);
         host.wait_for_close();
       },
       kSyncRequestMismatch, 1},
      {"silence after the greeting",
       [](ScriptedHost& host, int, ScriptedServer&) {
         host.greet();
         host.wait_for_close();
       },
       kSyncTimeout, 1},
      {"close after reading the request",
       [](ScriptedHost& host, int, ScriptedServer& server) {
         host.greet();
         server.saw(host.read_request());
       },
       kSyncTruncatedFrame, 3},
      {"reset after reading the request",
       [](ScriptedHost& host, int, ScriptedServer& server) {
         host.greet();
         server.saw(host.read_request());
         host.reset();
       },
       kSyncIoFailedPrefix, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    const ClientRun run = client_test_send(server.listener.port(), testing::heartbeat_request(), 300ms);
    ASSERT_FALSE(run.result.ok());
    EXPECT_TRUE(run.result.error().starts_with(c.error)) << run.result.error();
    server.listener.stop();
    EXPECT_EQ(server.listener.accepted(), c.connections);
  }
}

// Every attempt of one call carries the same request id, and a later attempt's answer is returned.
TEST(SyncClient, AttemptsShareOneRequestIdAndALaterAnswerWins) {
  ScriptedServer server([](ScriptedHost& host, int index, ScriptedServer& server) {
    host.greet();
    const auto id = host.read_request();
    server.saw(id);
    if (index == 2 && id) host.answer(*id, exchange_answer("third"));
  });
  const ClientRun run = client_test_send(server.listener.port(), testing::heartbeat_request());
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.result->peer_id, "third");
  const ClientRun again = client_test_send(server.listener.port(), testing::heartbeat_request());
  EXPECT_FALSE(again.result.ok());  // the server answers only its third connection
  server.listener.stop();
  const auto ids = server.seen();
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[1], ids[2]);
  EXPECT_EQ(ids[3], ids[4]);
  EXPECT_EQ(ids[4], ids[5]);
  // Two calls never share an id.
  EXPECT_NE(ids[0], ids[3]);
}

TEST(SyncClient, AddressAndConnectFailuresEndTheRequestAtOnce) {
  {
    // Not on the local network: refused for every kind before any connection.
    for (const Request& request : client_test_every_kind()) {
      SCOPED_TRACE(std::string(sync_request_kind(request)));
      std::vector<std::chrono::milliseconds> pauses;
      SyncRequestSettings settings;
      settings.pause = [&pauses](std::chrono::milliseconds p) { pauses.push_back(p); };
      Result<Response> result = send_sync_request(client_test_peer(5000, "8.8.8.8"), exchange_group_key(), request,
                                                  settings);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), kSyncAddressNotLocal);
      EXPECT_TRUE(pauses.empty());
    }
  }
  {
    // A refused connection is reported with the system's text and not retried, even for heartbeat.
    std::uint16_t port;
    {
      LoopbackListener closed_soon([](int fd, int) { ::close(fd); });
      port = closed_soon.port();
    }
    const ClientRun run = client_test_send(port, testing::heartbeat_request());
    ASSERT_FALSE(run.result.ok());
    EXPECT_TRUE(run.result.error().starts_with(kSyncPeerUnreachablePrefix)) << run.result.error();
    EXPECT_TRUE(run.pauses.empty());
  }
}

// Against the real host: requests and answers cross whole, attachments included.
TEST(SyncClient, ExchangesWithTheHost) {
  testing::HostUnderTest host;
  host.handler.make = [](const Request& request) {
    Response response = exchange_answer();
    if (const auto* write = std::get_if<Request::FileWrite>(&request.message)) {
      response.file_reply = FileReply{};
      response.file_reply->offset = write->offset + write->data.size();
      response.file_reply->data = write->data;  // echoed as the answer's attachment
    }
    return response;
  };
  std::vector<std::uint8_t> chunk(524'288);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 31);
  const Request requests[] = {testing::heartbeat_request(), testing::file_write_request(chunk, 1000),
                              testing::file_write_request({}, 7)};
  for (const Request& request : requests) {
    SCOPED_TRACE(std::string(sync_request_kind(request)));
    const ClientRun run = client_test_send(host.listener.port(), request);
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    EXPECT_EQ(run.result->peer_id, "host-1");
    ASSERT_TRUE(host.handler.requests().back() == request);
    if (const auto* write = std::get_if<Request::FileWrite>(&request.message)) {
      ASSERT_TRUE(run.result->file_reply.has_value());
      EXPECT_EQ(run.result->file_reply->offset, write->offset + write->data.size());
      EXPECT_EQ(run.result->file_reply->data, write->data);
    }
  }
  // A file_write over 512 KiB is refused before anything is sent, and not retried.
  const std::size_t handled = host.handler.requests().size();
  const ClientRun too_big = client_test_send(host.listener.port(), testing::file_write_request(
                                                                      std::vector<std::uint8_t>(524'289)));
  ASSERT_FALSE(too_big.result.ok());
  EXPECT_EQ(too_big.result.error(), kSyncFileInvalid);
  EXPECT_EQ(host.handler.requests().size(), handled);
}

}  // namespace
}  // namespace tova::lan_sync
