#include "automation/endpoint/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "automation/endpoint/blocking.h"
#include "automation/endpoint/stream.h"
#include "../state/state_fixture.h"
#include "automation/codes.h"
#include "automation/protocol/mcp.h"
#include "automation/state/lock.h"
#include "automation/state/save.h"
#include "commands/managed_state.h"
#include "core/runtime.h"
#include "fake_exchange.h"

namespace tova::automation::endpoint {
namespace {

constexpr std::uint16_t kHandlerPort = 41873;
const std::string kHandlerToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kHandlerPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

Config handler_enabled_config() {
  Config config;
  config.ai_enabled = true;
  config.port = kHandlerPort;
  config.token = kHandlerToken;
  return config;
}

// The blocking pool of the fake host: a thread per task, all joined when it goes. The test owns it
// apart from the host, since a pool task may hold the host's last reference, and it must go before
// the event loop the tasks post back to.
class HandlerTestPool {
 public:
  HandlerTestPool() = default;
  HandlerTestPool(const HandlerTestPool&) = delete;
  HandlerTestPool& operator=(const HandlerTestPool&) = delete;
  ~HandlerTestPool() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }
  void run(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(task));
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// A host whose settings, answers and blocking pool the test decides.
class HandlerTestHost final : public AutomationHost {
 public:
  explicit HandlerTestHost(HandlerTestPool& pool) : AutomationHost(AppHandle{}), pool_(pool) {}
  ~HandlerTestHost() override { release_calls(); }

  // The answers of successive current_automation_config calls (the first is the admission's); the
  // last one repeats.
  void set_configs(std::vector<Result<Config>> configs) {
    std::lock_guard lock(mutex_);
    configs_ = std::move(configs);
  }
  void set_answer(std::function<Result<std::optional<json::Value>>(const json::Value&)> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // Pool task number `index` (counted from 0) and every later one is refused: destroyed unrun.
  void refuse_spawns_from(std::size_t index) { refuse_from_ = index; }
  // While held, handle_request waits inside until released.
  void hold_calls() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release_calls() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  bool wait_for_waiting_calls(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ == count; });
  }
  std::vector<json::Value> handled() const {
    std::lock_guard lock(mutex_);
    return handled_;
  }
  std::vector<Config> handled_with() const {
    std::lock_guard lock(mutex_);
    return handled_with_;
  }
  std::size_t config_reads() const {
    std::lock_guard lock(mutex_);
    return config_reads_;
  }
  // Runs inside handle_request, before it answers.
  void on_handle(std::function<void()> probe) {
    std::lock_guard lock(mutex_);
    probe_ = std::move(probe);
  }

  Result<Config> current_automation_config() const override {
    std::lock_guard lock(mutex_);
    const std::size_t index = std::min(config_reads_++, configs_.size() - 1);
    return configs_[index];
  }

  Result<std::optional<json::Value>> handle_request(json::Value request, const Config& admitted) const override {
    std::function<void()> probe;
    std::function<Result<std::optional<json::Value>>(const json::Value&)> answer;
    {
      std::unique_lock lock(mutex_);
      handled_.push_back(request);
      handled_with_.push_back(admitted);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      --waiting_;
      probe = probe_;
      answer = answer_;
    }
    if (probe) probe();
    return answer(request);
  }

  bool spawn_blocking(std::function<void()> task) const override {
    if (spawned_.fetch_add(1) >= refuse_from_.load()) return false;
    pool_.run(std::move(task));
    return true;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Result<Config>> configs_{handler_enabled_config()};
  std::function<Result<std::optional<json::Value>>(const json::Value&)> answer_ =
      [](const json::Value& request) -> Result<std::optional<json::Value>> {
    const json::Value* id = request.get("id");
    if (!id) return std::optional<json::Value>();
    return std::optional<json::Value>(
        json::Object{{"jsonrpc", "2.0"}, {"id", *id}, {"result", json::Object{{"echo", request}}}});
  };
  std::function<void()> probe_;
  bool held_ = false;
  mutable std::size_t waiting_ = 0;
  mutable std::size_t config_reads_ = 0;
  mutable std::vector<json::Value> handled_;
  mutable std::vector<Config> handled_with_;
  HandlerTestPool& pool_;
  mutable std::atomic<std::size_t> spawned_{0};
  std::atomic<std::size_t> refuse_from_{SIZE_MAX};
};

class McpHandlerTest : public ::testing::Test {
 protected:
  // A run that overstayed its wait (a slow, sanitized or loaded machine) still has a pool task that
  // reads the exchanges and the state: they go only once every spawned task has ended.
  ~McpHandlerTest() override { (void)io_.wait_done(std::chrono::minutes(5)); }

  // A POST that passes every check.
  FakeExchange& valid_post(std::string body = std::string(kHandlerPing)) {
    auto& exchange = *exchanges_.emplace_back(std::make_unique<FakeExchange>(io_.executor()));
    exchange.add_header("Host", "127.0.0.1:" + std::to_string(kHandlerPort))
        .add_header("Authorization", "Bearer " + kHandlerToken)
        .add_header("Content-Type", "application/json")
        .set_body(std::move(body));
    return exchange;
  }

  void start(FakeExchange& exchange) { io_.spawn(mcp_route_handler(state_, exchange)); }

  FakeExchangeRecord run(FakeExchange& exchange) {
    start(exchange);
    // Generous: a 5 MiB body is parsed on the pool, which a sanitized build under load takes long for.
    EXPECT_TRUE(io_.wait_done(std::chrono::seconds(60)));
    if (io_.failure()) std::rethrow_exception(io_.failure());
    return exchange.record();
  }

  static bool answered(const FakeExchangeRecord& record) { return !record.responses.empty(); }

  FakeExchangeIoThread io_;
  HandlerTestPool pool_;
  std::shared_ptr<HandlerTestHost> host_ = std::make_shared<HandlerTestHost>(pool_);
  McpServerState state_{host_};
  std::deque<std::unique_ptr<FakeExchange>> exchanges_;
};

void expect_bare(const Response& response, unsigned status) {
  EXPECT_EQ(response.result_int(), status);
  EXPECT_TRUE(response.body().empty());
  EXPECT_EQ(response.count(http::field::content_type), 0u);
  EXPECT_EQ(response.count(http::field::cache_control), 0u);
  EXPECT_EQ(response.count(http::field::allow), 0u);
}

TEST(McpHeaderText, TakesTheFirstValueOfVisibleAsciiAndTabsOnly) {
  struct Case {
    std::vector<std::string> values;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{""}, ""},
      {{"a\tb ~"}, "a\tb ~"},
      {{"first", "second"}, "first"},
      {{std::string("x\x7f")}, std::nullopt},
      {{std::string("x\x1f")}, std::nullopt},
      {{std::string("caf\xc3\xa9")}, std::nullopt},
      {{std::string("bad\x80"), "good"}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::fields fields;
    for (const auto& v : c.values) fields.insert("X-Probe", v);
    EXPECT_EQ(header_text(fields, "x-probe"), c.text) << ::testing::PrintToString(c.values);
  }
}

TEST(McpHeaderText, JsonContentTypeIsTheExactMediaTypeBeforeAnySemicolon) {
  struct Case {
    std::optional<std::string> text;
    bool json;
  };
  const std::vector<Case> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;", true},
      {"application/json ; charset=utf-8", false},
      {" application/json", false},
      {"Application/JSON", false},
      {"application/json-seq", false},
      {"text/plain", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.text), c.json) << c.text.value_or("(none)");
}

// Each row changes one thing of a request that would pass; refusals read no body and reach no call.
TEST_F(McpHandlerTest, AdmissionMatrix) {
  const std::string port = std::to_string(kHandlerPort);
  struct Case {
    std::string name;
    std::function<void(FakeExchange&)> change;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"as is", [](FakeExchange&) {}, 200},
      {"host localhost", [&](FakeExchange& e) { e.remove_header("host").add_header("Host", "localhost:" + port); }, 403},
      {"host without port", [](FakeExchange& e) { e.remove_header("host").add_header("Host", "127.0.0.1"); }, 403},
      {"host other port", [](FakeExchange& e) { e.remove_header("host").add_header("Host", "127.0.0.1:41874"); }, 403},
      {"host leading zero", [&](FakeExchange& e) { e.remove_header("host").add_header("Host", "127.0.0.1:0" + port); }, 403},
      {"host trailing dot", [&](FakeExchange& e) { e.remove_header("host").add_header("Host", "127.0.0.1.:" + port); }, 403},
      {"host missing", [](FakeExchange& e) { e.remove_header("host"); }, 403},
      {"host not text", [&](FakeExchange& e) { e.remove_header("host").add_header("Host", "127.0.0.1:" + port + "\x80"); }, 403},
      {"origin of the endpoint", [&](FakeExchange& e) { e.add_header("Origin", "http://127.0.0.1:" + port); }, 403},
      {"origin empty", [](FakeExchange& e) { e.add_header("Origin", ""); }, 403},
      {"origin null", [](FakeExchange& e) { e.add_header("Origin", "null"); }, 403},
      {"bearer in lower case", [](FakeExchange& e) { e.remove_header("authorization").add_header("Authorization", "bearer " + kHandlerToken); }, 401},
      {"token in upper case", [](FakeExchange& e) {
         std::string upper = kHandlerToken;
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         e.remove_header("authorization").add_header("Authorization", "Bearer " + upper);
       }, 401},
      {"token one digit short", [](FakeExchange& e) { e.remove_header("authorization").add_header("Authorization", "Bearer " + kHandlerToken.substr(1)); }, 401},
      {"token one digit more", [](FakeExchange& e) { e.remove_header("authorization").add_header("Authorization", "Bearer " + kHandlerToken + "0"); }, 401},
      {"two blanks", [](FakeExchange& e) { e.remove_header("authorization").add_header("Authorization", "Bearer  " + kHandlerToken); }, 401},
      {"bare token", [](FakeExchange& e) { e.remove_header("authorization").add_header("Authorization", kHandlerToken); }, 401},
      {"authorization missing", [](FakeExchange& e) { e.remove_header("authorization"); }, 401},
      {"wrong value first", [](FakeExchange& e) {
         e.remove_header("authorization").add_header("Authorization", "Bearer x").add_header("Authorization", "Bearer " + kHandlerToken);
       }, 401},
      {"right value first", [](FakeExchange& e) { e.add_header("Authorization", "Bearer x"); }, 200},
      {"version 2025-03-26", [](FakeExchange& e) { e.add_header("MCP-Protocol-Version", "2025-03-26"); }, 200},
      {"version 2025-06-18", [](FakeExchange& e) { e.add_header("MCP-Protocol-Version", "2025-06-18"); }, 200},
      {"version 2025-11-25", [](FakeExchange& e) { e.add_header("MCP-Protocol-Version", "2025-11-25"); }, 200},
      {"version unknown date", [](FakeExchange& e) { e.add_header("MCP-Protocol-Version", "2024-11-05"); }, 400},
      {"version empty", [](FakeExchange& e) { e.add_header("MCP-Protocol-Version", ""); }, 400},
      {"version not text counts as missing", [](FakeExchange& e) { e.add_header("MCP-Protocol-Version", "2025-06-18\x80"); }, 200},
      {"content type with charset", [](FakeExchange& e) { e.remove_header("content-type").add_header("Content-Type", "application/json; charset=utf-8"); }, 200},
      {"content type plain text", [](FakeExchange& e) { e.remove_header("content-type").add_header("Content-Type", "text/plain"); }, 415},
      {"content type upper case", [](FakeExchange& e) { e.remove_header("content-type").add_header("Content-Type", "APPLICATION/JSON"); }, 415},
      {"content type missing", [](FakeExchange& e) { e.remove_header("content-type"); }, 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t calls_before = host_->handled().size();
    auto& exchange = valid_post();
    c.change(exchange);
    const auto record = run(exchange);
    ASSERT_EQ(record.responses.size(), 1u);
    const Response& response = record.responses[0];
    EXPECT_EQ(response.result_int(), c.status);
    // Only a request that showed the token takes its connection out of the strangers.
    EXPECT_EQ(record.admissions, c.status == 403 || c.status == 401 ? 0u : 1u);
    if (c.status == 200) {
      EXPECT_EQ(record.body_reads, 1u);
      EXPECT_EQ(host_->handled().size(), calls_before + 1);
    } else {
      expect_bare(response, c.status);
      EXPECT_EQ(record.body_reads, 0u);
      EXPECT_EQ(host_->handled().size(), calls_before);
    }
    // The header checks come before the method: every method gets the same refusal.
    if (c.status == 403 || c.status == 401 || c.status == 400) {
      for (const std::string method : {"GET", "DELETE", "HEAD"}) {
        SCOPED_TRACE(method);
        auto& other = valid_post();
        c.change(other);
        other.set_method(method);
        const auto refused = run(other);
        ASSERT_EQ(refused.responses.size(), 1u);
        expect_bare(refused.responses[0], c.status);
        EXPECT_FALSE(refused.stream_header);
      }
    }
  }
  EXPECT_EQ(state_.request_permits.available(), 8u);
  EXPECT_EQ(state_.stream_permits.available(), 16u);
}

// With two faults, the earlier check answers.
TEST_F(McpHandlerTest, ChecksAnswerInTheirOrder) {
  struct Case {
    std::string name;
    std::function<void(FakeExchange&)> change;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"host before token", [](FakeExchange& e) { e.remove_header("host").remove_header("authorization"); }, 403},
      {"origin before token", [](FakeExchange& e) { e.add_header("Origin", "").remove_header("authorization"); }, 403},
      {"token before version", [](FakeExchange& e) { e.remove_header("authorization").add_header("MCP-Protocol-Version", "1"); }, 401},
      {"token before a client's place", [](FakeExchange& e) { e.remove_header("authorization").set_client_places(false); }, 401},
      {"a client's place before version", [](FakeExchange& e) { e.set_client_places(false).add_header("MCP-Protocol-Version", "1"); }, 503},
      {"a client's place before method", [](FakeExchange& e) { e.set_client_places(false).set_method("PUT"); }, 503},
      {"version before method", [](FakeExchange& e) { e.set_method("PUT").add_header("MCP-Protocol-Version", "1"); }, 400},
      {"version before content type", [](FakeExchange& e) { e.remove_header("content-type").add_header("MCP-Protocol-Version", "1"); }, 400},
      {"method before content type", [](FakeExchange& e) { e.set_method("PATCH").remove_header("content-type"); }, 405},
      {"content type before body", [](FakeExchange& e) { e.remove_header("content-type").set_body_kind(FakeExchange::BodyKind::Stall); }, 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& exchange = valid_post();
    c.change(exchange);
    const auto record = run(exchange);
    ASSERT_EQ(record.responses.size(), 1u);
    EXPECT_EQ(record.responses[0].result_int(), c.status);
    EXPECT_EQ(record.body_reads, 0u);
  }
}

// The method is looked at only after the settings and header checks.
TEST_F(McpHandlerTest, MethodsOtherThanGetAndPostGet405OnlyOnceAdmitted) {
  for (const std::string method : {"HEAD", "PUT", "DELETE", "OPTIONS", "PATCH", "post", "BREW"}) {
    SCOPED_TRACE(method);
    auto& admitted = valid_post();
    admitted.set_method(method);
    auto record = run(admitted);
    ASSERT_EQ(record.responses.size(), 1u);
    EXPECT_EQ(record.responses[0].result_int(), 405u);
    EXPECT_EQ(record.responses[0][http::field::allow], "GET, POST");
    EXPECT_TRUE(record.responses[0].body().empty());
    EXPECT_EQ(record.body_reads, 0u);

    auto& anonymous = valid_post();
    anonymous.set_method(method).remove_header("authorization");
    record = run(anonymous);
    ASSERT_EQ(record.responses.size(), 1u);
    expect_bare(record.responses[0], 401);
  }
  EXPECT_TRUE(host_->handled().empty());
}

// Off, unreadable or unreachable settings answer 503 before any header is looked at.
TEST_F(McpHandlerTest, SettingsAnswer503BeforeTheHeaderChecks) {
  Config off = handler_enabled_config();
  off.ai_enabled = false;
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"access off", [&] { host_->set_configs({off}); }},
      {"settings unreadable", [&] { host_->set_configs({err("TRANSFER_SETTINGS_READ_FAILED")}); }},
      {"pool refuses the read", [&] { host_->refuse_spawns_from(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    for (const std::string method : {"POST", "GET", "DELETE"}) {
      auto& exchange = valid_post();
      exchange.set_method(method).remove_header("authorization").add_header("Origin", "x");
      const auto record = run(exchange);
      ASSERT_EQ(record.responses.size(), 1u);
      expect_bare(record.responses[0], 503);
    }
  }
  EXPECT_TRUE(host_->handled().empty());
  EXPECT_EQ(state_.request_permits.available(), 8u);
  EXPECT_EQ(state_.stream_permits.available(), 16u);
}

TEST_F(McpHandlerTest, BodyLimitsAndTheDeadlineAreTheReadersFailures) {
  // A JSON string of exactly the limit parses and is handed on (the fake answers it as a
  // notification).
  const std::string exact = "\"" + std::string(kMcpBodyLimitBytes - 2, 'a') + "\"";
  auto record = run(valid_post(exact));
  ASSERT_EQ(record.responses.size(), 1u);
  EXPECT_EQ(record.responses[0].result_int(), 202u);
  EXPECT_EQ(record.body_limit, 5'242'880u);
  EXPECT_EQ(record.body_deadline, std::chrono::seconds(5));
  ASSERT_EQ(host_->handled().size(), 1u);
  EXPECT_EQ(host_->handled()[0].as_string().size(), kMcpBodyLimitBytes - 2);

  struct Case {
    std::string name;
    std::function<void(FakeExchange&)> change;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"one byte over", [&](FakeExchange& e) { e.set_body(exact + " "); }, 413},
      {"stalled", [](FakeExchange& e) { e.set_body_kind(FakeExchange::BodyKind::Stall); }, 408},
      {"connection failed", [](FakeExchange& e) { e.set_body_kind(FakeExchange::BodyKind::Broken); }, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& exchange = valid_post();
    c.change(exchange);
    record = run(exchange);
    ASSERT_EQ(record.responses.size(), 1u);
    expect_bare(record.responses[0], c.status);
  }
  EXPECT_EQ(host_->handled().size(), 1u);
}

TEST_F(McpHandlerTest, BodiesThatAreNotOneJsonValueGetTheParseErrorObject) {
  for (const std::string body : {"", "   ", "{", "{\"jsonrpc\":\"2.0\"} x", "1 2", "\xef\xbb\xbf{}", "{'a':1}"}) {
    SCOPED_TRACE(body);
    const auto record = run(valid_post(body));
    ASSERT_EQ(record.responses.size(), 1u);
    const Response& response = record.responses[0];
    EXPECT_EQ(response.result_int(), 400u);
    EXPECT_EQ(response[http::field::content_type], "application/json");
    EXPECT_EQ(response.count(http::field::cache_control), 0u);
    EXPECT_EQ(response.body(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  }
  EXPECT_TRUE(host_->handled().empty());
}

// Whatever parses goes to the dispatcher unchanged (member order too), with the fresh settings.
TEST_F(McpHandlerTest, AnyJsonValueIsHandedOnAndTheOutcomeShapesTheResponse) {
  const std::string body = " \n[{\"z\":1,\"a\":{\"y\":[true,null],\"b\":\"\\u00e9\"}}]\t";
  auto record = run(valid_post(body));
  ASSERT_EQ(host_->handled().size(), 1u);
  EXPECT_EQ(json::to_compact(host_->handled()[0]), R"([{"z":1,"a":{"y":[true,null],"b":"é"}}])");
  EXPECT_EQ(host_->handled_with()[0], handler_enabled_config());

  host_->set_answer([](const json::Value&) -> Result<std::optional<json::Value>> {
    return std::optional<json::Value>(json::Object{{"jsonrpc", "2.0"}, {"id", 7}, {"result", json::Object{{"b", 1}, {"a", 2}}}});
  });
  record = run(valid_post());
  ASSERT_EQ(record.responses.size(), 1u);
  {
    const Response& response = record.responses[0];
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response[http::field::content_type], "application/json");
    EXPECT_EQ(response[http::field::cache_control], "no-store");
    EXPECT_EQ(response.count(http::field::cache_control), 1u);
    EXPECT_EQ(response.body(), R"({"jsonrpc":"2.0","id":7,"result":{"b":1,"a":2}})");
  }

  struct Case {
    std::string name;
    std::function<Result<std::optional<json::Value>>(const json::Value&)> answer;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"notification", [](const json::Value&) -> Result<std::optional<json::Value>> { return std::optional<json::Value>(); }, 202},
      {"error text", [](const json::Value&) -> Result<std::optional<json::Value>> { return err("AI_ACTIVITY_UNAVAILABLE"); }, 503},
      {"call threw", [](const json::Value&) -> Result<std::optional<json::Value>> { throw std::runtime_error("boom"); }, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_->set_answer(c.answer);
    record = run(valid_post());
    ASSERT_EQ(record.responses.size(), 1u);
    expect_bare(record.responses[0], c.status);
  }
  EXPECT_EQ(state_.request_permits.available(), 8u);
}

TEST_F(McpHandlerTest, CallTaskThatNeverRunsAnswers500AndGivesThePermitBack) {
  host_->refuse_spawns_from(1);  // the settings read runs, the call is dropped
  const auto record = run(valid_post());
  ASSERT_EQ(record.responses.size(), 1u);
  expect_bare(record.responses[0], 500);
  EXPECT_TRUE(host_->handled().empty());
  EXPECT_EQ(state_.request_permits.available(), 8u);
}

// The settings as they are when the call starts decide, not the admitted ones.
TEST_F(McpHandlerTest, ReChecksBeforeTheCall) {
  Config off = handler_enabled_config();
  off.ai_enabled = false;
  Config reset = handler_enabled_config();
  reset.token[63] = 'e';
  Config moved = handler_enabled_config();
  moved.port = kHandlerPort + 1;
  Config filtered = handler_enabled_config();
  filtered.permissions.images = !filtered.permissions.images;
  struct Case {
    std::string name;
    Result<Config> at_call;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"switched off", off, 503},
      {"unreadable", err("TRANSFER_STATE_UNAVAILABLE"), 503},
      {"token reset", reset, 401},
      {"port changed", moved, 401},
      {"grants changed", filtered, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = std::make_shared<HandlerTestHost>(pool_);
    host_->set_configs({handler_enabled_config(), c.at_call});
    state_.host = host_;
    const auto record = run(valid_post());
    ASSERT_EQ(record.responses.size(), 1u);
    EXPECT_EQ(record.responses[0].result_int(), c.status);
    EXPECT_EQ(host_->config_reads(), 2u);
    if (c.status == 200) {
      ASSERT_EQ(host_->handled_with().size(), 1u);
      EXPECT_EQ(host_->handled_with()[0], filtered);
    } else {
      expect_bare(record.responses[0], c.status);
      EXPECT_TRUE(host_->handled().empty());
    }
  }
}

// Eight calls hold every request permit until handle_request returns, even after their clients
// left; streams count apart.
TEST_F(McpHandlerTest, PermitsAreTakenWithoutWaitingAndKeptUntilTheCallReturns) {
  std::atomic<std::uint32_t> free_during_call{99};
  host_->on_handle([&] { free_during_call = state_.request_permits.available(); });
  ASSERT_EQ(run(valid_post()).responses.at(0).result_int(), 200u);
  EXPECT_EQ(free_during_call.load(), 7u);
  EXPECT_EQ(state_.request_permits.available(), 8u);
  host_->on_handle(nullptr);

  host_->hold_calls();
  std::vector<FakeExchange*> running;
  for (int i = 0; i < 8; ++i) {
    running.push_back(&valid_post());
    start(*running.back());
  }
  ASSERT_TRUE(host_->wait_for_waiting_calls(8));
  for (auto* exchange : running) exchange->disconnect();

  auto& ninth = valid_post();
  start(ninth);
  ASSERT_TRUE(ninth.wait_for(answered));
  expect_bare(ninth.record().responses[0], 429);
  EXPECT_EQ(ninth.record().body_reads, 0u);

  // A GET takes a stream permit: it gets as far as the token check.
  auto& get = valid_post();
  get.set_method("GET").remove_header("authorization");
  start(get);
  ASSERT_TRUE(get.wait_for(answered));
  expect_bare(get.record().responses[0], 401);

  host_->release_calls();
  ASSERT_TRUE(io_.wait_done());
  EXPECT_EQ(state_.request_permits.available(), 8u);
  EXPECT_EQ(host_->handled().size(), 9u);
}

// An admitted GET continues as the event stream with the admitted credentials, the request's
// receiver and its stream permit, which comes back when the stream ends.
TEST_F(McpHandlerTest, AdmittedGetBecomesTheEventStreamHoldingItsPermit) {
  auto channel = make_tool_list_channel(build_endpoint_snapshot(handler_enabled_config()));
  state_.snapshot_rx = channel.receiver;

  auto& stream = valid_post();
  stream.set_method("GET").remove_header("content-type").add_header("Accept", "text/event-stream");
  start(stream);
  ASSERT_TRUE(stream.wait_for([](const FakeExchangeRecord& r) { return !r.chunks.empty(); }));
  {
    const auto record = stream.record();
    ASSERT_TRUE(record.stream_header);
    EXPECT_EQ(record.stream_header->result_int(), 200u);
    EXPECT_EQ(record.body_reads, 0u);
  }
  EXPECT_EQ(state_.stream_permits.available(), 15u);
  EXPECT_EQ(state_.request_permits.available(), 8u);

  channel.sender = ToolListSender();  // the server stops: the channel closes
  ASSERT_TRUE(io_.wait_done());
  EXPECT_TRUE(stream.record().stream_finished);
  EXPECT_EQ(state_.stream_permits.available(), 16u);
  EXPECT_TRUE(host_->handled().empty());
}

TEST_F(McpHandlerTest, FullOrClosedLimitersAnswer429BeforeAnythingElse) {
  std::vector<Permit> streams;
  while (auto permit = state_.stream_permits.try_acquire()) streams.push_back(std::move(*permit));
  ASSERT_EQ(streams.size(), 16u);

  auto& get = valid_post();
  get.set_method("GET");
  auto record = run(get);
  ASSERT_EQ(record.responses.size(), 1u);
  expect_bare(record.responses[0], 429);
  EXPECT_EQ(host_->config_reads(), 0u);

  record = run(valid_post());
  ASSERT_EQ(record.responses.size(), 1u);
  EXPECT_EQ(record.responses[0].result_int(), 200u);

  state_.request_permits.close();
  record = run(valid_post());
  ASSERT_EQ(record.responses.size(), 1u);
  expect_bare(record.responses[0], 429);
}

// A client told to come back keeps its connection's place when it carries the published token,
// which is read from the tool-list channel: the settings are not read for a 429.
TEST_F(McpHandlerTest, A429KeepsTheConnectionOfARequestWithThePublishedToken) {
  NewToolListChannel channel = make_tool_list_channel(EndpointSnapshot{kHandlerToken, json::Array{}, kHandlerPort});
  state_.snapshot_rx = channel.receiver;
  std::vector<Permit> held;
  while (auto permit = state_.request_permits.try_acquire()) held.push_back(std::move(*permit));
  struct Case {
    std::string name;
    std::function<void(FakeExchange&)> change;
    std::size_t admissions;
  };
  const std::vector<Case> cases = {
      {"the published token", [](FakeExchange&) {}, 1},
      {"another token", [](FakeExchange& e) { e.remove_header("authorization").add_header("Authorization", "Bearer x"); }, 0},
      {"the token without its scheme", [](FakeExchange& e) { e.remove_header("authorization").add_header("Authorization", kHandlerToken); }, 0},
      {"no authorization", [](FakeExchange& e) { e.remove_header("authorization"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& exchange = valid_post();
    c.change(exchange);
    const auto record = run(exchange);
    ASSERT_EQ(record.responses.size(), 1u);
    expect_bare(record.responses[0], 429);
    EXPECT_EQ(record.admissions, c.admissions);
  }
  EXPECT_EQ(host_->config_reads(), 0u);
}

// The pool bridge: results come back on the awaiting coroutine's own thread; a throw or a task
// that is destroyed unrun resumes it with a failure instead of leaving it waiting.
// What the bridge coroutine saw, kept by the test: a coroutine lambda's captures would not outlive
// the full expression that started it.
struct HandlerBridgeSeen {
  std::thread::id pool_thread;
  std::thread::id resumed_on;
  std::thread::id io_thread;
  std::vector<bool> outcomes;
};

asio::awaitable<void> handler_bridge_probe(HandlerTestHost& host, HandlerBridgeSeen& seen) {
  seen.io_thread = std::this_thread::get_id();
  auto value = co_await run_on_blocking_pool(host, [&seen] {
    seen.pool_thread = std::this_thread::get_id();
    return std::make_unique<int>(5);  // move-only results travel too
  });
  seen.resumed_on = std::this_thread::get_id();
  seen.outcomes.push_back(value.ok() && *value.value() == 5);
  auto thrown = co_await run_on_blocking_pool(host, []() -> int { throw std::runtime_error("x"); });
  seen.outcomes.push_back(thrown.ok());
  host.refuse_spawns_from(0);
  auto refused = co_await run_on_blocking_pool(host, [] { return 1; });
  seen.outcomes.push_back(refused.ok());
}

TEST_F(McpHandlerTest, BlockingBridgeResumesOnTheCallersExecutor) {
  HandlerBridgeSeen seen;
  io_.spawn(handler_bridge_probe(*host_, seen));
  ASSERT_TRUE(io_.wait_done());
  EXPECT_EQ(seen.outcomes, (std::vector<bool>{true, false, false}));
  EXPECT_NE(seen.pool_thread, seen.io_thread);
  EXPECT_EQ(seen.resumed_on, seen.io_thread);
}

// The host over a real application: the cached settings of the configuration folder, the tool
// hook, and a blocking pool that refuses work once the runtime shuts down.
class AutomationHostAppTest : public ::tova::automation::testing::AutomationStateTest {
 protected:
  void TearDown() override {
    set_call_automation_tool_hook(nullptr);
    AutomationStateTest::TearDown();
  }
  StateRegistry states_;
};

TEST_F(AutomationHostAppTest, CurrentConfigIsACopyOfTheCachedSettings) {
  EXPECT_EQ(AutomationHost(AppHandle{}).current_automation_config().error(), kTransferStateUnavailable);
  EXPECT_EQ(AutomationHost(AppHandle{&states_, nullptr}).current_automation_config().error(), kTransferStateUnavailable);

  auto automation = std::make_shared<AutomationState>();
  states_.manage(automation);
  const AutomationHost host(AppHandle{&states_, nullptr});
  Config saved = handler_enabled_config();
  saved.permissions.paste = true;
  ASSERT_TRUE(save_automation_settings(saved, dir()));
  auto first = host.current_automation_config();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, saved);

  // Served from the cache (the lock was let go), and not a view of it.
  first->token.clear();
  std::filesystem::remove_all(dir());
  auto again = host.current_automation_config();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->token, kHandlerToken);

  automation->mutex.mark_poisoned();
  EXPECT_EQ(host.current_automation_config().error(), kTransferStateUnavailable);
}

TEST_F(AutomationHostAppTest, CallToolGoesToTheToolHookUnchanged) {
  std::string seen;
  set_call_automation_tool_hook([&](const AppHandle& app, std::string_view name, const json::Value& arguments)
                                    -> Result<json::Value> {
    seen = std::string(name) + " " + json::to_compact(arguments) + (app.states == &states_ ? " app" : "");
    return json::Value(json::Object{{"ok", true}});
  });
  const AutomationHost host(AppHandle{&states_, nullptr});
  auto answer = host.call_tool("get_ai_access", json::Object{{"b", 1}, {"a", 2}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::to_compact(*answer), R"({"ok":true})");
  EXPECT_EQ(seen, R"(get_ai_access {"b":1,"a":2} app)");
}

asio::awaitable<void> handler_shutdown_probe(const AutomationHost& host, Runtime& runtime, std::vector<int>& outcomes) {
  auto ran = co_await run_on_blocking_pool(host, [] { return 1; });
  outcomes.push_back(ran.ok() ? ran.value() : -1);
  runtime.shutdown();
  auto refused = co_await run_on_blocking_pool(host, [] { return 2; });
  outcomes.push_back(refused.ok() ? refused.value() : -1);
}

TEST_F(AutomationHostAppTest, BlockingPoolWorkStopsBeingTakenAtShutdown) {
  Runtime runtime(2);
  const AutomationHost host(AppHandle{&states_, &runtime});
  FakeExchangeIoThread io;
  std::vector<int> outcomes;
  io.spawn(handler_shutdown_probe(host, runtime, outcomes));
  ASSERT_TRUE(io.wait_done());
  EXPECT_EQ(outcomes, (std::vector<int>{1, -1}));
  EXPECT_FALSE(host.spawn_blocking([] {}));
  EXPECT_FALSE(AutomationHost(AppHandle{}).spawn_blocking([] {}));
}

}  // namespace
}  // namespace tova::automation::endpoint
