// The automation endpoint through the tovaline executable: a headless bridge with its own scratch
// home and AI access on at a free loopback port, driven from outside with raw sockets (exact bytes,
// held connections, event streams), curl (the empty and the missing header) and a stalling Python
// client; the audit rows are read back with sqlite3.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "automation/config/model.h"
#include "support/http_probe.h"
#include "support/loopback.h"
#include "automation/state/save.h"
#include "core/json.h"
#include "storage/store.h"
#include "support/app_home.h"
#include "support/bridge_session.h"
#include "support/scratch.h"
#include "core/program_path.h"

namespace tova::automation {
namespace {

using namespace std::chrono_literals;
using probe::HttpReply;
using probe::HttpRequest;
using probe::RawConnection;
using ::tova::testing::BridgeSession;
using ::tova::testing::object;
using ::tova::testing::ProcessResult;
using ::tova::testing::run_process;

constexpr std::string_view kBridgeToken = "7d1e5a0c93b24f6e8a17c0d4e2f9b3a65c8e1d0f7a2b4c6e9d3f5a1b7c0e2d4f";
const std::string kBridgePing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kBridgePingReply = R"({"jsonrpc":"2.0","id":1,"result":{}})";
const std::string kBridgeListChangedEvent =
    "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n";

// Polls `condition` until it holds or `bound` has passed.
bool bridge_eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool bridge_accepts(std::uint16_t port) { return RawConnection(port).connected(); }

// The decoded data of an event stream until `want` bytes have come (or the stream stops).
std::string bridge_stream_data(RawConnection& stream, std::size_t want, std::chrono::milliseconds timeout = 10s) {
  std::string data;
  while (data.size() < want) {
    std::optional<std::string> chunk = stream.read_chunk(timeout);
    if (!chunk || chunk->empty()) break;
    data += *chunk;
  }
  return data;
}

// True when the event stream ends (its last chunk, or the connection closes) within `timeout`;
// the data that came before the end goes to `before`.
bool bridge_stream_ends(RawConnection& stream, std::string& before, std::chrono::milliseconds timeout = 10s) {
  for (;;) {
    std::optional<std::string> chunk = stream.read_chunk(timeout);
    if (!chunk) return stream.wait_closed(0ms);
    if (chunk->empty()) return true;
    before += *chunk;
  }
}

class BridgeEndpointTest : public ::tova::testing::AppHomeTest {
 protected:
  void SetUp() override {
    AppHomeTest::SetUp();
    port_ = ::tova::testing::unused_loopback_port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
    // Nothing the endpoint did put its token into the application's log.
    for (const std::string& line : log_lines()) EXPECT_EQ(line.find(kBridgeToken), std::string::npos) << line;
  }

  Config enabled_config() const {
    Config config;
    config.ai_enabled = true;
    config.port = port_;
    config.token = std::string(kBridgeToken);
    return config;
  }
  // Saves `config` as the settings on disk and starts the bridge; with AI access on, waits until
  // the endpoint the launch starts accepts connections.
  void launch(const Config& config) {
    ASSERT_TRUE(save_automation_settings(config, data()));
    bridge_ = std::make_unique<BridgeSession>(env());
    if (config.ai_enabled) ASSERT_TRUE(bridge_eventually([&] { return bridge_accepts(config.port); }));
  }
  void launch_enabled() { launch(enabled_config()); }

  // One command through the bridge: its reply object; the event lines that came with it are kept.
  json::Value command(const std::string& name, json::Value args = object()) {
    const std::vector<std::string> lines = bridge_->call(++next_id_, name, args);
    events_.clear();
    json::Value reply;
    for (const std::string& line : lines) {
      auto value = json::parse(line);
      if (!value) continue;
      if (value->get("event")) events_.push_back(*value);
      else if (value->get("id")) reply = *value;
    }
    return reply;
  }
  json::Value settings_view() {
    const json::Value reply = command("get_device_transfer_settings");
    EXPECT_TRUE(reply.get("ok")) << json::to_compact(reply);
    return reply.get("ok") ? *reply.get("ok") : json::Value();
  }
  // configure_device_transfer_ai with AI access `enabled` at `port`; "" for success, else the code.
  std::string configure(bool enabled, std::uint16_t port, json::Object extra = {}) {
    json::Object args{{"enabled", enabled}, {"allowedFolders", json::Array{}}, {"port", static_cast<std::int64_t>(port)}};
    for (auto& [key, value] : extra) args.set(key, value);
    const json::Value reply = command("configure_device_transfer_ai", json::Value(std::move(args)));
    if (reply.get("ok")) return "";
    return reply.get("error") && reply.get("error")->is_string() ? reply.get("error")->as_string()
                                                                   : "no reply: " + json::to_compact(reply);
  }
  // The bearer token the main window would copy into a client.
  std::string client_token() {
    const json::Value reply = command("get_device_transfer_ai_config");
    const json::Value* ok = reply.get("ok");
    if (!ok) return "";
    const std::string header = ok->get("mcpServers")->get("tovaline")->get("headers")->get("Authorization")->as_string();
    return header.substr(std::string("Bearer ").size());
  }
  bool saw_event(std::string_view name) const {
    for (const json::Value& event : events_)
      if (event.get("event")->as_string() == name) return true;
    return false;
  }

  HttpReply post(const std::string& body, std::string_view token = kBridgeToken) {
    return probe::exchange(port_, probe::mcp_post(port_, token, body));
  }
  // Runs curl against this endpoint at `path` with `args` before the URL.
  HttpReply curl(std::vector<std::string> args, const std::string& path = "/mcp") {
    args.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    return probe::run_curl(args);
  }
  // One query on the data folder's database through the sqlite3 program.
  std::string sql(const std::string& query) const {
    const ProcessResult r = run_process(find_program_on_path("sqlite3").value_or("sqlite3"), {(data() / kDatabaseFileName).string(), query}, {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // An open event stream whose first event has been read (a failure is recorded otherwise).
  RawConnection open_listening_stream() {
    HttpReply head;
    RawConnection stream = open_stream(head);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(bridge_stream_data(stream, kBridgeListChangedEvent.size()), kBridgeListChangedEvent);
    return stream;
  }
  // A connection that sent the head of a POST announcing `length` body bytes with
  // "Expect: 100-continue", and no body yet.
  RawConnection announce_post(std::size_t length, std::string_view token = kBridgeToken, std::uint16_t port = 0) {
    if (port == 0) port = port_;
    RawConnection c(port);
    HttpRequest request = probe::mcp_post(port, token, "");
    request.headers.emplace_back("Expect", "100-continue");
    request.headers.emplace_back("Content-Length", std::to_string(length));
    c.send(probe::render_request(request));
    return c;
  }
  // An event stream opened on `port` with `token`, its head read.
  RawConnection open_stream(HttpReply& head, std::uint16_t port = 0, std::string_view token = kBridgeToken) {
    if (port == 0) port = port_;
    RawConnection stream(port);
    stream.send(probe::render_request(probe::mcp_stream_get(port, token)));
    head = stream.read_head(10s);
    return stream;
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<BridgeSession> bridge_;
  std::vector<json::Value> events_;
  int next_id_ = 0;
};

// Admission runs host, origin, bearer and version checks before the method is looked at, so each
// header fault answers the same for every method; a GET without an event-stream accept passes
// admission and meets the stream's 406.
TEST_F(BridgeEndpointTest, TheAdmissionMatrixHoldsForEveryMethod) {
  ASSERT_NO_FATAL_FAILURE(launch_enabled());
  const std::string p = std::to_string(port_);
  const std::string token(kBridgeToken);
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    const char* label;
    std::vector<std::string> headers;  // curl -H arguments replacing or removing the admitted ones
    const char* path;
    int get, post, del, head;
  };
  const std::vector<Row> rows = {
      {"admitted", {}, "/mcp", 406, 200, 405, 405},
      {"query string ignored", {}, "/mcp?session=1", 406, 200, 405, 405},
      {"supported version", {"MCP-Protocol-Version: 2025-06-18"}, "/mcp", 406, 200, 405, 405},
      {"no host header", {"Host:"}, "/mcp", 403, 403, 403, 403},
      {"localhost by name", {"Host: localhost:" + p}, "/mcp", 403, 403, 403, 403},
      {"another port", {"Host: 127.0.0.1:" + std::to_string(port_ + 1)}, "/mcp", 403, 403, 403, 403},
      {"host without port", {"Host: 127.0.0.1"}, "/mcp", 403, 403, 403, 403},
      {"port with a leading zero", {"Host: 127.0.0.1:0" + p}, "/mcp", 403, 403, 403, 403},
      {"empty origin", {"Origin;"}, "/mcp", 403, 403, 403, 403},
      {"the endpoint's own origin", {"Origin: http://127.0.0.1:" + p}, "/mcp", 403, 403, 403, 403},
      {"origin before a wrong token", {"Origin: null", "Authorization: Bearer 00"}, "/mcp", 403, 403, 403, 403},
      {"no authorization", {"Authorization:"}, "/mcp", 401, 401, 401, 401},
      {"lower-case scheme", {"Authorization: bearer " + token}, "/mcp", 401, 401, 401, 401},
      {"token in upper case", {"Authorization: Bearer " + upper}, "/mcp", 401, 401, 401, 401},
      {"token one digit short", {"Authorization: Bearer " + token.substr(1)}, "/mcp", 401, 401, 401, 401},
      {"wrong token before a bad version", {"Authorization: Bearer x", "MCP-Protocol-Version: 1"}, "/mcp", 401, 401, 401, 401},
      {"unsupported version", {"MCP-Protocol-Version: 2024-11-05"}, "/mcp", 400, 400, 400, 400},
      {"empty version", {"MCP-Protocol-Version;"}, "/mcp", 400, 400, 400, 400},
      {"trailing slash", {}, "/mcp/", 404, 404, 404, 404},
      {"other letter case", {}, "/MCP", 404, 404, 404, 404},
      {"a further segment", {}, "/mcp/x", 404, 404, 404, 404},
      {"root without credentials", {"Authorization:"}, "/", 404, 404, 404, 404},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A row's header replaces the admitted one of its name (curl would send both).
    std::vector<std::string> lines{"Host: 127.0.0.1:" + p, "Authorization: Bearer " + token};
    for (const std::string& h : row.headers) {
      const std::string name = h.substr(0, h.find_first_of(":;"));
      bool replaced = false;
      for (std::string& line : lines)
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
          line = h;
          replaced = true;
        }
      if (!replaced) lines.push_back(h);
    }
    std::vector<std::string> base;
    for (const std::string& line : lines) {
      base.push_back("-H");
      base.push_back(line);
    }
    std::vector<std::string> get = base;
    std::vector<std::string> post = base;
    for (const std::string& a : {"-H", "Content-Type: application/json", "--data-binary", kBridgePing.c_str()})
      post.push_back(a);
    std::vector<std::string> del = base;
    del.insert(del.end(), {"-X", "DELETE"});
    std::vector<std::string> head = base;
    head.push_back("-I");

    const HttpReply g = curl(get, row.path), ps = curl(post, row.path), d = curl(del, row.path), h = curl(head, row.path);
    EXPECT_EQ(g.status, row.get) << "GET";
    EXPECT_EQ(ps.status, row.post) << "POST";
    EXPECT_EQ(d.status, row.del) << "DELETE";
    EXPECT_EQ(h.status, row.head) << "HEAD";
    if (row.post == 200) EXPECT_EQ(ps.body, kBridgePingReply);
    for (const HttpReply* bare : {&g, &d, &h})
      if (bare->status != 200) EXPECT_EQ(bare->body, "");
    if (row.del == 405) {
      EXPECT_EQ(d.header("allow").value_or(""), "GET, POST");
      EXPECT_EQ(h.header("allow").value_or(""), "GET, POST");
    }
  }
}

// Methods other than GET and POST, whatever their token, get 405 and a HEAD reply carries no body:
// the next request on the same connection is read as a request of its own.
TEST_F(BridgeEndpointTest, OtherMethodsGet405AndHeadLeavesTheConnectionClean) {
  ASSERT_NO_FATAL_FAILURE(launch_enabled());
  for (const char* method : {"PUT", "DELETE", "OPTIONS", "PATCH", "HEAD", "BREW"}) {
    SCOPED_TRACE(method);
    RawConnection c(port_);
    ASSERT_TRUE(c.connected());
    HttpRequest request{method, "/mcp", probe::mcp_headers(port_, kBridgeToken, false), ""};
    ASSERT_TRUE(c.send(probe::render_request(request)));
    const HttpReply refused = c.read_reply(10s, std::string_view(method) == "HEAD");
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.header("allow").value_or(""), "GET, POST");
    EXPECT_EQ(refused.body, "");
    ASSERT_TRUE(c.send(probe::render_request(probe::mcp_post(port_, kBridgeToken, kBridgePing))));
    const HttpReply next = c.read_reply(10s);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, kBridgePingReply);
  }
}

TEST_F(BridgeEndpointTest, PostRepliesHaveTheirExactShapes) {
  ASSERT_NO_FATAL_FAILURE(launch_enabled());
  const HttpReply ping = post(kBridgePing);
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, kBridgePingReply);
  EXPECT_EQ(ping.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(ping.header_count("cache-control"), 1u);
  EXPECT_EQ(ping.header("cache-control").value_or(""), "no-store");
  // Nothing that names the server, opens it to other origins or starts a session.
  for (const char* absent : {"server", "mcp-session-id", "access-control-allow-origin", "access-control-allow-methods"})
    EXPECT_FALSE(ping.header(absent)) << absent;

  struct Case {
    const char* label;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  const std::string digits300 = "9" + std::string(299, '1');
  const std::vector<Case> cases = {
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {"empty body", "", 400, parse_error},
      {"only white space", " \n ", 400, parse_error},
      {"cut short", R"({"jsonrpc":"2.0","id":1)", 400, parse_error},
      {"two values", kBridgePing + " {}", 400, parse_error},
      {"surrounding white space", "\n\t " + kBridgePing + " \r\n", 200, kBridgePingReply},
      {"a batch", "[" + kBridgePing + "]", 200, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"a scalar", "42", 200, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      // An id comes back as its own text, however large or however written.
      {"an id past 64 bits", R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":18446744073709551616,"result":{}})"},
      {"an id of 300 digits", R"({"jsonrpc":"2.0","id":)" + digits300 + R"(,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":)" + digits300 + R"(,"result":{}})"},
      {"an id with an exponent", R"({"jsonrpc":"2.0","id":1E2,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":1E2,"result":{}})"},
      {"a large id of an unknown method", R"({"jsonrpc":"2.0","id":-18446744073709551617,"method":"x"})", 200,
       R"({"jsonrpc":"2.0","id":-18446744073709551617,"error":{"code":-32601,"message":"Method not found"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const HttpReply r = post(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    if (c.status == 400) EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  }

  struct TypeCase {
    const char* content_type;  // nullptr: no header
    int status;
  };
  for (const TypeCase& t : std::vector<TypeCase>{{"application/json; charset=utf-8", 200},
                                                 {"application/json;odd", 200},
                                                 {"text/plain", 415},
                                                 {"APPLICATION/JSON", 415},
                                                 {"application/json-seq", 415},
                                                 {nullptr, 415}}) {
    SCOPED_TRACE(t.content_type ? t.content_type : "none");
    HttpRequest request{"POST", "/mcp", probe::mcp_headers(port_, kBridgeToken, false), kBridgePing};
    if (t.content_type) request.headers.emplace_back("Content-Type", t.content_type);
    EXPECT_EQ(probe::exchange(port_, request).status, t.status);
  }
}

// The limit counts the bytes received, chunked ones decoded; the continue answer comes only after
// every check passed, and a refusal of an announced body closes the connection.
TEST_F(BridgeEndpointTest, BodiesAreCountedAgainstTheLimitAndContinueOnlyAfterTheChecks) {
  ASSERT_NO_FATAL_FAILURE(launch_enabled());
  const std::size_t limit = 5'242'880;
  std::string exact = kBridgePing;
  exact.resize(limit, ' ');
  const HttpReply at_limit = post(exact);
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body, kBridgePingReply);
  EXPECT_EQ(post(exact + " ").status, 413);

  const auto chunked = [&](const std::vector<std::string>& pieces) {
    HttpRequest request = probe::mcp_post(port_, kBridgeToken, "");
    request.headers.emplace_back("Transfer-Encoding", "chunked");
    for (const std::string& piece : pieces) {
      char size[32];
      std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
      request.body += size + piece + "\r\n";
    }
    request.body += "0\r\n\r\n";
    return probe::exchange(port_, request);
  };
  const HttpReply split = chunked({kBridgePing.substr(0, 10), kBridgePing.substr(10, 5), kBridgePing.substr(15)});
  EXPECT_EQ(split.status, 200);
  EXPECT_EQ(split.body, kBridgePingReply);
  std::string half(limit / 2, ' ');
  EXPECT_EQ(chunked({kBridgePing, half.substr(kBridgePing.size()), half}).status, 200);
  EXPECT_EQ(chunked({kBridgePing, half.substr(kBridgePing.size()), half, " "}).status, 413);

  // A client that waits for "100 Continue" before its body.
  {
    RawConnection c = announce_post(kBridgePing.size());
    EXPECT_EQ(c.read_head(10s).status, 100);
    ASSERT_TRUE(c.send(kBridgePing));
    const HttpReply r = c.read_reply(10s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kBridgePingReply);
  }
  {
    RawConnection c = announce_post(kBridgePing.size(), "0" + std::string(kBridgeToken.substr(1)));
    EXPECT_EQ(c.read_reply(10s).status, 401);
    EXPECT_TRUE(c.wait_closed(10s));
  }
  // curl sends the header itself for a large body.
  const std::filesystem::path body_file = dir_.path() / "body.json";
  ::tova::testing::write_file(body_file, exact);
  const HttpReply big = curl({"-H", "Host: 127.0.0.1:" + std::to_string(port_), "-H",
                              "Authorization: Bearer " + std::string(kBridgeToken), "-H",
                              "Content-Type: application/json", "-H", "Expect: 100-continue", "--data-binary",
                              "@" + body_file.string()});
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, kBridgePingReply);
}

// Slow (5 s): the one test of the body deadline.
TEST_F(BridgeEndpointTest, SlowAStalledBodyGets408AndTheConnectionCloses) {
  ASSERT_NO_FATAL_FAILURE(launch_enabled());
  const ProcessResult r = run_process(
      find_program_on_path("python3").value_or("python3"),
      {(std::filesystem::path(TOVALINE_SOURCE_DIR) / "tests/automation/endpoint/stall.py").string(),
       std::to_string(port_), std::string(kBridgeToken)},
      {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "HTTP/1.1 408 Request Timeout\nclosed\n");
  // The stalled request held a permit only until its deadline.
  EXPECT_EQ(post(kBridgePing).status, 200);
}

TEST_F(BridgeEndpointTest, AStreamOpensWithItsHeadersAndTheFirstEventAtOnce) {
  ASSERT_NO_FATAL_FAILURE(launch_enabled());
  struct AcceptCase {
    std::vector<std::string> values;
    int status;
  };
  for (const AcceptCase& a : std::vector<AcceptCase>{{{"text/event-stream"}, 200},
                                                     {{"application/json, text/event-stream"}, 200},
                                                     {{"TEXT/Event-Stream; q=0.5"}, 200},
                                                     {{"application/json", "text/event-stream"}, 200},
                                                     {{"*/*"}, 406},
                                                     {{"text/*"}, 406},
                                                     {{"application/json"}, 406},
                                                     {{}, 406}}) {
    SCOPED_TRACE(a.values.empty() ? std::string("none") : a.values.front());
    RawConnection c(port_);
    HttpRequest request{"GET", "/mcp", probe::mcp_headers(port_, kBridgeToken, false), ""};
    for (const std::string& v : a.values) request.headers.emplace_back("Accept", v);
    ASSERT_TRUE(c.send(probe::render_request(request)));
    const HttpReply head = c.read_head(10s);
    EXPECT_EQ(head.status, a.status);
    if (a.status != 200) continue;
    EXPECT_EQ(head.header("content-type").value_or(""), "text/event-stream");
    EXPECT_EQ(head.header_count("cache-control"), 1u);
    EXPECT_EQ(head.header("cache-control").value_or(""), "no-store");
    EXPECT_EQ(head.header("x-accel-buffering").value_or(""), "no");
    EXPECT_EQ(head.header("transfer-encoding").value_or(""), "chunked");
    EXPECT_FALSE(head.header("mcp-session-id"));
    EXPECT_EQ(bridge_stream_data(c, kBridgeListChangedEvent.size()), kBridgeListChangedEvent);
  }
}

// Saves that leave token, port and catalogue as they were publish nothing; a token reset ends the
// stream without a further event and the old token opens no new one.
TEST_F(BridgeEndpointTest, SavesThatChangeNothingStayQuietAndATokenResetEndsTheStream) {
  ASSERT_NO_FATAL_FAILURE(launch_enabled());
  RawConnection stream = open_listening_stream();
  if (HasFailure()) return;

  ASSERT_EQ(configure(true, port_, {{"permissions", json::Value(json::Object{{"images", true}})}}), "");
  ASSERT_EQ(configure(true, port_, {{"recordQueryLimits", json::Value(json::Object{{"images", 5}, {"paste", 5}, {"references", 5}})}}), "");
  EXPECT_EQ(post(kBridgePing).status, 200);

  const json::Value reset = command("reset_device_transfer_ai_token");
  ASSERT_TRUE(reset.get("ok")) << json::to_compact(reset);
  std::string before_end;
  EXPECT_TRUE(bridge_stream_ends(stream, before_end));
  EXPECT_EQ(before_end, "");

  HttpReply old_head;
  RawConnection old_stream = open_stream(old_head);
  EXPECT_EQ(old_head.status, 401);
  EXPECT_EQ(post(kBridgePing).status, 401);
  const std::string fresh = client_token();
  ASSERT_EQ(fresh.size(), 64u);
  EXPECT_NE(fresh, kBridgeToken);
  EXPECT_EQ(post(kBridgePing, fresh).status, 200);
  HttpReply new_head;
  RawConnection new_stream = open_stream(new_head, port_, fresh);
  EXPECT_EQ(new_head.status, 200);
}

// The settings are read again before a call runs: a request admitted before the token was replaced
// (its continue answer came) is refused once its body arrives, and runs no tool.
TEST_F(BridgeEndpointTest, ATokenReplacedAfterAdmissionRefusesTheCall) {
  ASSERT_NO_FATAL_FAILURE(launch_enabled());
  const std::string call = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"get_ai_access"}})";
  RawConnection admitted = announce_post(call.size());
  ASSERT_EQ(admitted.read_head(10s).status, 100);
  const json::Value reset = command("reset_device_transfer_ai_token");
  ASSERT_TRUE(reset.get("ok")) << json::to_compact(reset);
  ASSERT_TRUE(admitted.send(call));
  const HttpReply refused = admitted.read_reply(10s);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(sql("SELECT count(*) FROM ai_operations;"), "0\n");
}

// A connection that the stopping server still serves: its request, whose headers end only after
// AI access was switched off, reads the settings then and gets 503.
TEST_F(BridgeEndpointTest, ARequestReadAfterSwitchingOffGets503) {
  ASSERT_NO_FATAL_FAILURE(launch_enabled());
  RawConnection open(port_);
  const std::string whole = probe::render_request(probe::mcp_post(port_, kBridgeToken, kBridgePing));
  const std::size_t cut = whole.find("\r\n") + 2;
  ASSERT_TRUE(open.send(whole.substr(0, cut)));
  // Connections are accepted in order: once a later one is answered, this one is being served.
  ASSERT_EQ(post(kBridgePing).status, 200);
  ASSERT_EQ(configure(false, port_), "");
  ASSERT_TRUE(open.send(whole.substr(cut)));
  const HttpReply r = open.read_reply(10s);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "");
}

// Slow (15 s): the one test of the keep-alive comment.
TEST_F(BridgeEndpointTest, SlowAQuietStreamSendsTheKeepAliveComment) {
  ASSERT_NO_FATAL_FAILURE(launch_enabled());
  RawConnection stream = open_listening_stream();
  if (HasFailure()) return;
  EXPECT_EQ(bridge_stream_data(stream, 3, 25s), ":\n\n");
}

// Sixteen streams hold every stream permit; a seventeenth GET is refused at once while POSTs pass,
// and a stream whose client goes gives its permit back.
TEST_F(BridgeEndpointTest, StreamPermitsAreSixteenAndClosingGivesThemBack) {
  ASSERT_NO_FATAL_FAILURE(launch_enabled());
  std::vector<RawConnection> streams;
  for (int i = 0; i < 16; ++i) {
    HttpReply head;
    streams.push_back(open_stream(head));
    ASSERT_EQ(head.status, 200) << i;
  }
  HttpReply refused;
  RawConnection seventeenth = open_stream(refused);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(post(kBridgePing).status, 200);

  streams.front().close();
  streams.erase(streams.begin());
  EXPECT_TRUE(bridge_eventually([&] {
    HttpReply head;
    RawConnection again = open_stream(head);
    return head.status == 200;
  }));
  // Streams opened and closed in turn never run out of permits.
  streams.clear();
  for (int i = 0; i < 40; ++i) {
    bool opened = bridge_eventually([&] {
      HttpReply head;
      RawConnection s = open_stream(head);
      return head.status == 200;
    });
    ASSERT_TRUE(opened) << i;
  }
}

TEST_F(BridgeEndpointTest, DisablingEndsStreamsAndStopsListening) {
  ASSERT_NO_FATAL_FAILURE(launch_enabled());
  RawConnection stream = open_listening_stream();
  if (HasFailure()) return;
  ASSERT_EQ(configure(false, port_), "");
  std::string before_end;
  EXPECT_TRUE(bridge_stream_ends(stream, before_end));
  EXPECT_EQ(before_end, "");
  EXPECT_TRUE(bridge_eventually([&] { return !bridge_accepts(port_); }));
  EXPECT_EQ(settings_view().get("running")->as_bool(), false);
}

// On a port change the new listener accepts first; the old server lets its open requests finish
// (the stalled POST is answered, not cut off: its port no longer matches, 401) and then goes.
TEST_F(BridgeEndpointTest, APortChangeLetsRequestsInFlightFinish) {
  ASSERT_NO_FATAL_FAILURE(launch_enabled());
  const std::uint16_t old_port = port_;
  RawConnection stream = open_listening_stream();
  if (HasFailure()) return;
  // The continue answer says the request passed every check and its body is being read.
  RawConnection in_flight = announce_post(kBridgePing.size());
  ASSERT_EQ(in_flight.read_head(10s).status, 100);

  const std::uint16_t new_port = ::tova::testing::unused_loopback_port();
  ASSERT_EQ(configure(true, new_port), "");
  port_ = new_port;
  EXPECT_EQ(post(kBridgePing).status, 200);
  EXPECT_EQ(settings_view().get("endpoint")->as_string(), "http://127.0.0.1:" + std::to_string(new_port) + "/mcp");

  ASSERT_TRUE(in_flight.send(kBridgePing));
  EXPECT_EQ(in_flight.read_reply(10s).status, 401);
  std::string before_end;
  EXPECT_TRUE(bridge_stream_ends(stream, before_end));
  EXPECT_EQ(before_end, "");
  EXPECT_TRUE(bridge_eventually([&] { return !bridge_accepts(old_port); }));
}

TEST_F(BridgeEndpointTest, ALaunchOnABusyPortShowsTheErrorUntilASaveSucceeds) {
  probe::HeldPort busy;
  Config config = enabled_config();
  config.port = busy.port();
  ASSERT_NO_FATAL_FAILURE(launch(config));
  json::Value view;
  ASSERT_TRUE(bridge_eventually([&] {
    view = settings_view();
    return view.get("error")->is_string();
  }));
  EXPECT_EQ(view.get("error")->as_string(), "TRANSFER_AI_PORT_UNAVAILABLE");
  EXPECT_EQ(view.get("running")->as_bool(), false);

  // A failed save reports to its caller and leaves the launch error as it was.
  EXPECT_EQ(configure(true, busy.port()), "TRANSFER_AI_PORT_UNAVAILABLE");
  EXPECT_EQ(settings_view().get("error")->as_string(), "TRANSFER_AI_PORT_UNAVAILABLE");

  ASSERT_EQ(configure(true, port_), "");
  view = settings_view();
  EXPECT_TRUE(view.get("error")->is_null());
  EXPECT_EQ(view.get("running")->as_bool(), true);
  EXPECT_EQ(post(kBridgePing).status, 200);
}

TEST_F(BridgeEndpointTest, AChangeToABusyPortKeepsTheServerThatRuns) {
  ASSERT_NO_FATAL_FAILURE(launch_enabled());
  probe::HeldPort busy;
  const std::string saved = ::tova::testing::read_file(data() / "device-transfer-settings.json");
  EXPECT_EQ(configure(true, busy.port()), "TRANSFER_AI_PORT_UNAVAILABLE");
  // Switching off together with a busy new port fails too, before anything stops.
  EXPECT_EQ(configure(false, busy.port()), "TRANSFER_AI_PORT_UNAVAILABLE");
  EXPECT_EQ(::tova::testing::read_file(data() / "device-transfer-settings.json"), saved);
  EXPECT_EQ(post(kBridgePing).status, 200);
  EXPECT_EQ(settings_view().get("running")->as_bool(), true);

  ASSERT_EQ(configure(false, port_), "");
  EXPECT_TRUE(bridge_eventually([&] { return !bridge_accepts(port_); }));
  EXPECT_EQ(settings_view().get("running")->as_bool(), false);
}

// Moving the configuration folder drops the cache and the endpoint with it.
TEST_F(BridgeEndpointTest, AConfigurationFolderChangeStopsTheEndpoint) {
  ASSERT_NO_FATAL_FAILURE(launch_enabled());
  RawConnection stream = open_listening_stream();
  if (HasFailure()) return;
  const std::filesystem::path elsewhere = dir_.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ::tova::testing::write_file(data() / "config_dir.txt", elsewhere.string());
  const json::Value view = settings_view();
  EXPECT_EQ(view.get("running")->as_bool(), false);
  EXPECT_EQ(view.get("aiEnabled")->as_bool(), false);
  std::string before_end;
  EXPECT_TRUE(bridge_stream_ends(stream, before_end));
  EXPECT_EQ(before_end, "");
  EXPECT_TRUE(bridge_eventually([&] { return !bridge_accepts(port_); }));
}

// 256 clients' connections at once: with that many held open, one more request with the token is
// told to come back (503) until one of them goes. Each held connection is answered once first: a
// connect returns before the server has accepted it (a full accept queue takes the handshake's last
// step in later), so only an answer shows it is counted.
TEST_F(BridgeEndpointTest, ConnectionsAreCappedAt256) {
  ASSERT_NO_FATAL_FAILURE(launch_enabled());
  std::vector<RawConnection> held;
  for (int i = 0; i < 256; ++i) {
    held.emplace_back(port_);
    ASSERT_TRUE(held.back().connected()) << i;
    ASSERT_TRUE(held.back().send(probe::render_request(probe::mcp_post(port_, kBridgeToken, kBridgePing)))) << i;
    ASSERT_EQ(held.back().read_reply(10s).status, 200) << i;
  }
  RawConnection extra(port_);
  ASSERT_TRUE(extra.connected());
  ASSERT_TRUE(extra.send(probe::render_request(probe::mcp_post(port_, kBridgeToken, kBridgePing))));
  // Answered, but never served while the 256 stay.
  const HttpReply refused = extra.read_reply(10s);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("connection").value_or(""), "close");

  held.pop_back();
  EXPECT_TRUE(bridge_eventually([&] { return post(kBridgePing).status == 200; }));
}

// At exit the handle goes: open streams see their channel closed and the process ends without
// waiting for their clients.
TEST_F(BridgeEndpointTest, ExitEndsOpenStreamsAndStopsListening) {
  ASSERT_NO_FATAL_FAILURE(launch_enabled());
  RawConnection stream = open_listening_stream();
  if (HasFailure()) return;
  EXPECT_EQ(bridge_->finish(), 0);
  bridge_.reset();
  std::string before_end;
  EXPECT_TRUE(bridge_stream_ends(stream, before_end));
  EXPECT_EQ(before_end, "");
  EXPECT_FALSE(bridge_accepts(port_));
}

TEST_F(BridgeEndpointTest, NothingListensBesideTheIPv4Loopback) {
  ASSERT_NO_FATAL_FAILURE(launch_enabled());
  EXPECT_TRUE(RawConnection(port_, "127.0.0.1").connected());
  for (const char* address : {"::1", "127.0.0.2"}) {
    SCOPED_TRACE(address);
    RawConnection c(port_, address);
    EXPECT_FALSE(c.connected());
    // Refused where the address exists; no route where this machine has no IPv6 loopback.
    EXPECT_TRUE(c.connect_error() == ECONNREFUSED || c.connect_error() == EADDRNOTAVAIL ||
                c.connect_error() == ENETUNREACH || c.connect_error() == EAFNOSUPPORT)
        << c.connect_error();
  }
}

// Each tools/call leaves one activity row and tells the main window; nothing else is recorded, and
// a refused request leaves no trace.
TEST_F(BridgeEndpointTest, ToolCallsAreAuditedAndNothingElseIs) {
  ASSERT_NO_FATAL_FAILURE(launch_enabled());
  const auto call = [](int id, const std::string& name) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
           R"(","arguments":{}}})";
  };
  EXPECT_EQ(post(kBridgePing).status, 200);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})").status, 200);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})").status, 200);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"get_ai_access"}})").status, 202);
  EXPECT_EQ(post(call(4, "get_ai_access"), "0" + std::string(kBridgeToken.substr(1))).status, 401);
  EXPECT_EQ(sql("SELECT count(*) FROM ai_operations;"), "0\n");
  command("get_device_transfer_settings");
  EXPECT_FALSE(saw_event("ai-operation-history-changed"));

  // A permitted call answers the access report as its structured result.
  const HttpReply permitted = post(call(5, "get_ai_access"));
  EXPECT_EQ(permitted.status, 200);
  auto reply = json::parse(permitted.body);
  ASSERT_TRUE(reply.ok()) << permitted.body;
  const json::Value* result = reply->get("result");
  ASSERT_NE(result, nullptr) << permitted.body;
  ASSERT_NE(result->get("isError"), nullptr) << permitted.body;
  EXPECT_FALSE(result->get("isError")->as_bool()) << permitted.body;
  const json::Value* report = result->get("structuredContent");
  ASSERT_NE(report, nullptr) << permitted.body;
  EXPECT_EQ(report->get("integrationVersion")->as_string(), "1.4.0");
  EXPECT_EQ(report->get("appVersion")->as_string(), "6.33.0");
  command("get_device_transfer_settings");
  EXPECT_TRUE(saw_event("ai-operation-history-changed"));
  for (const json::Value& event : events_)
    if (event.get("event")->as_string() == "ai-operation-history-changed") {
      EXPECT_EQ(event.get("target")->as_string(), "main");
      EXPECT_TRUE(event.get("payload")->is_null());
    }
  // The default grants leave the record tools shut; an unknown name is rejected by the protocol.
  EXPECT_EQ(post(call(6, "list_records")).status, 200);
  EXPECT_EQ(post(call(7, "no_such_tool")).status, 200);

  EXPECT_EQ(sql("SELECT tool, category, state, activity_json, id = task_id, id LIKE 'activity:%', "
                "length(id), ended_at_ms >= created_at_ms FROM ai_operations ORDER BY created_at_ms, rowid;"),
            "get_ai_access|read|completed|{\"outcome\":\"completed\",\"source\":\"mcp\"}|1|1|41|1\n"
            "list_records|read|failed|{\"outcome\":\"failed\",\"source\":\"mcp\"}|1|1|41|1\n"
            "unknown_tool|request|failed|{\"outcome\":\"rejected\",\"source\":\"mcp\"}|1|1|41|1\n");
}

}  // namespace
}  // namespace tova::automation
