// An in-memory HttpExchange for the endpoint's handler and stream tests: a request set up field by
// field, a body that arrives, stalls or breaks, every response and stream chunk recorded, and a
// switch that makes the client go away. Plus a thread that runs an io_context for the tests that
// need it running while they watch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "automation/endpoint/exchange.h"

namespace tova::automation::endpoint {

// What the fake saw the code under test do; copied out under the fake's lock.
struct FakeExchangeRecord {
  std::vector<Response> responses;
  std::optional<http::response<http::empty_body>> stream_header;
  std::vector<std::string> chunks;  // in the order sent, only those sent while the client was there
  bool stream_finished = false;
  std::size_t body_reads = 0;  // read_body calls
  std::size_t body_limit = 0;  // the limit and deadline of the last read_body
  std::chrono::steady_clock::duration body_deadline{};
  bool client_gone = false;
  std::size_t admissions = 0;  // admit calls
};

class FakeExchange final : public HttpExchange {
 public:
  enum class BodyKind {
    Bytes,   // the set bytes arrive; more than the limit gives TooLarge
    Stall,   // the body never ends: TimedOut, as the deadline passing would give
    Broken,  // the connection fails while reading: Failed
  };

  // A POST to /mcp without fields and with an empty body.
  explicit FakeExchange(asio::any_io_executor executor)
      : executor_(std::move(executor)), gone_timer_(executor_) {
    gone_timer_.expires_at(std::chrono::steady_clock::time_point::max());
  }

  FakeExchange& set_method(std::string method) {
    method_ = std::move(method);
    return *this;
  }
  FakeExchange& set_target(std::string target) {
    target_ = std::move(target);
    return *this;
  }
  // Adds a field (a second call with the same name adds a second value).
  FakeExchange& add_header(std::string_view name, std::string_view value) {
    headers_.insert(name, value);
    return *this;
  }
  FakeExchange& remove_header(std::string_view name) {
    headers_.erase(name);
    return *this;
  }
  FakeExchange& set_body(std::string bytes) {
    body_kind_ = BodyKind::Bytes;
    body_ = std::move(bytes);
    return *this;
  }
  // Whether admit() finds a client's place free.
  FakeExchange& set_client_places(bool free) {
    client_places_ = free;
    return *this;
  }
  FakeExchange& set_body_kind(BodyKind kind) {
    body_kind_ = kind;
    return *this;
  }

  // The client goes away: client_gone completes and later writes fail. Safe from any thread; takes
  // effect on the exchange's executor.
  void disconnect() {
    asio::post(executor_, [this] {
      {
        std::lock_guard lock(mutex_);
        record_.client_gone = true;
      }
      gone_ = true;
      gone_timer_.cancel();
      changed_.notify_all();
    });
  }

  FakeExchangeRecord record() const {
    std::lock_guard lock(mutex_);
    return record_;
  }

  // Waits (bounded) until `ready` holds for what was recorded; true when it did.
  bool wait_for(const std::function<bool(const FakeExchangeRecord&)>& ready,
                std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return ready(record_); });
  }

  std::string_view method() const override { return method_; }
  std::string_view target() const override { return target_; }
  const http::fields& headers() const override { return headers_; }

  asio::awaitable<BodyRead> read_body(std::size_t limit, std::chrono::steady_clock::duration deadline) override {
    note([&](FakeExchangeRecord& r) {
      ++r.body_reads;
      r.body_limit = limit;
      r.body_deadline = deadline;
    });
    switch (body_kind_) {
      case BodyKind::Stall:
        co_return err(BodyFailure::TimedOut);
      case BodyKind::Broken:
        co_return err(BodyFailure::Failed);
      case BodyKind::Bytes:
        break;
    }
    if (body_.size() > limit) co_return err(BodyFailure::TooLarge);
    co_return body_;
  }

  asio::awaitable<void> respond(Response response) override {
    note([&](FakeExchangeRecord& r) { r.responses.push_back(std::move(response)); });
    co_return;
  }

  asio::awaitable<bool> start_stream(http::response<http::empty_body> header) override {
    if (gone_) co_return false;
    note([&](FakeExchangeRecord& r) { r.stream_header = std::move(header); });
    co_return true;
  }

  asio::awaitable<bool> send_chunk(std::string_view data) override {
    if (gone_) co_return false;
    note([&](FakeExchangeRecord& r) { r.chunks.emplace_back(data); });
    co_return true;
  }

  asio::awaitable<void> finish_stream() override {
    note([](FakeExchangeRecord& r) { r.stream_finished = true; });
    co_return;
  }

  asio::awaitable<void> client_gone() override {
    while (!gone_) {
      boost::system::error_code ignored;
      co_await gone_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  asio::any_io_executor executor() override { return executor_; }

  bool admit() override {
    note([](FakeExchangeRecord& r) { ++r.admissions; });
    return client_places_;
  }

 private:
  template <typename F>
  void note(F&& change) {
    {
      std::lock_guard lock(mutex_);
      change(record_);
    }
    changed_.notify_all();
  }

  asio::any_io_executor executor_;
  std::string method_ = "POST";
  std::string target_ = "/mcp";
  http::fields headers_;
  BodyKind body_kind_ = BodyKind::Bytes;
  std::string body_;
  bool client_places_ = true;

  bool gone_ = false;  // touched on the executor only
  asio::steady_timer gone_timer_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  FakeExchangeRecord record_;
};

// An io_context running on its own thread until this goes (then stopped and joined). Spawn work
// with spawn(); an exception escaping a spawned coroutine is kept for failure(). Declare it before
// the exchanges its tasks use and wait_done() before they go: a task still suspended would
// otherwise outlive its exchange.
class FakeExchangeIoThread {
 public:
  FakeExchangeIoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~FakeExchangeIoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  FakeExchangeIoThread(const FakeExchangeIoThread&) = delete;
  FakeExchangeIoThread& operator=(const FakeExchangeIoThread&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts `task`; done() turns true once it has ended.
  void spawn(asio::awaitable<void> task) {
    {
      std::lock_guard lock(mutex_);
      ++started_;
    }
    asio::co_spawn(io_, std::move(task), [this](std::exception_ptr failure) {
      {
        std::lock_guard lock(mutex_);
        if (failure && !failure_) failure_ = failure;
        ++finished_;
      }
      changed_.notify_all();
    });
  }

  // Waits (bounded) until every spawned task has ended; true when they did.
  bool wait_done(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return finished_ == started_; });
  }
  std::size_t finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  std::exception_ptr failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t started_ = 0;
  std::size_t finished_ = 0;
  std::exception_ptr failure_;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace tova::automation::endpoint
