// The bridge from the endpoint's coroutines to the runtime's blocking pool: a function runs on
// AutomationHost::spawn_blocking and the coroutine resumes on its own executor with the result.
// When the function throws, or the task is dropped without running (a runtime that is shutting
// down refuses work by destroying it), the coroutine resumes with BlockingFailed instead of
// waiting for ever. Asio headers: endpoint sources only.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "automation/endpoint/host.h"
#include "core/result.h"

namespace tova::automation::endpoint {

struct BlockingFailed {};  // the task threw or never ran

template <typename T>
using BlockingResult = Result<T, BlockingFailed>;

namespace blocking_detail {

// Shared by every copy of the pool task. The result is delivered once: by the task when it ran,
// or by the last copy's destruction when it never did.
template <typename T, typename Handler, typename Work>
class PoolCall {
 public:
  PoolCall(Handler handler, Work work, boost::asio::any_io_executor fallback)
      : handler_(std::move(handler)),
        work_(std::move(work)),
        // Keeps the caller's event loop from running out of work while the task is away.
        resume_on_(boost::asio::prefer(boost::asio::get_associated_executor(*handler_, fallback),
                                       boost::asio::execution::outstanding_work.tracked)) {}
  ~PoolCall() { deliver(err(BlockingFailed{})); }
  PoolCall(const PoolCall&) = delete;
  PoolCall& operator=(const PoolCall&) = delete;

  void run() {
    if (delivered_.load()) return;
    std::optional<BlockingResult<T>> outcome;
    try {
      outcome.emplace(work_());
    } catch (...) {
      outcome.emplace(err(BlockingFailed{}));
    }
    deliver(std::move(*outcome));
  }

  void deliver(BlockingResult<T> outcome) {
    if (delivered_.exchange(true)) return;
    boost::asio::post(resume_on_, [handler = std::move(*handler_), outcome = std::move(outcome)]() mutable {
      std::move(handler)(std::move(outcome));
    });
    handler_.reset();
    // Nothing of the event loop is kept once the result is on its way: the task's remains may be
    // destroyed on the pool after the loop is gone.
    resume_on_ = boost::asio::any_io_executor();
  }

 private:
  std::optional<Handler> handler_;
  Work work_;
  boost::asio::any_io_executor resume_on_;
  std::atomic<bool> delivered_{false};
};

// Starts the pool task for async_initiate; a named type, not a lambda, since GCC 12 mishandles
// capturing temporaries inside a coroutine's co_await.
struct StartPoolCall {
  const AutomationHost* host = nullptr;
  boost::asio::any_io_executor fallback;
  template <typename Handler, typename Work>
  void operator()(Handler handler, Work work) const {
    using T = std::invoke_result_t<Work&>;
    using Call = PoolCall<T, Handler, Work>;
    auto call = std::make_shared<Call>(std::move(handler), std::move(work), fallback);
    if (!host->spawn_blocking([call] { call->run(); })) call->deliver(err(BlockingFailed{}));
  }
};

}  // namespace blocking_detail

// Runs `work` on the host's blocking pool; the awaiting coroutine resumes on its executor.
template <typename Work, typename T = std::invoke_result_t<Work&>>
boost::asio::awaitable<BlockingResult<T>> run_on_blocking_pool(const AutomationHost& host, Work work) {
  // No co_await inside a braced initialiser: GCC 12 miscompiles it.
  boost::asio::any_io_executor fallback = co_await boost::asio::this_coro::executor;
  blocking_detail::StartPoolCall start;
  start.host = &host;
  start.fallback = std::move(fallback);
  BlockingResult<T> outcome = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                                   void(BlockingResult<T>)>(
      start, boost::asio::use_awaitable, std::move(work));
  co_return outcome;
}

}  // namespace tova::automation::endpoint
