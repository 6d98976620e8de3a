#include "automation/endpoint/event_loop.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "automation/codes.h"
#include "automation/endpoint/server.h"

namespace tova::automation::endpoint {
namespace {

namespace asio = boost::asio;

// Whether the loop's thread has ended, for the bounded join at exit.
struct LoopEnd {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
};

struct EventLoop {
  std::shared_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::shared_ptr<LoopEnd> end;
  std::thread thread;
};

std::mutex& loop_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: a process that ends without stopping the loop (a test, a failed start) must not
// destroy a joinable thread at exit.
std::unique_ptr<EventLoop>& current_loop() {
  static auto* loop = new std::unique_ptr<EventLoop>();
  return *loop;
}

void run_loop(const std::shared_ptr<asio::io_context>& io, const std::shared_ptr<LoopEnd>& end) {
  // A handler that throws must not end the endpoint's loop for every other server.
  while (true) {
    try {
      io->run();
      break;
    } catch (...) {
    }
  }
  std::lock_guard lock(end->mutex);
  end->done = true;
  end->ended.notify_all();
}

}  // namespace

Result<asio::any_io_executor> endpoint_executor() {
  std::lock_guard lock(loop_mutex());
  std::unique_ptr<EventLoop>& loop = current_loop();
  if (!loop) {
    auto fresh = std::make_unique<EventLoop>();
    fresh->io = std::make_shared<asio::io_context>(1);
    fresh->work.emplace(fresh->io->get_executor());
    fresh->end = std::make_shared<LoopEnd>();
    try {
      fresh->thread = std::thread([io = fresh->io, end = fresh->end] { run_loop(io, end); });
    } catch (const std::system_error&) {
      return err(std::string(kTransferAiStartFailed));
    }
    loop = std::move(fresh);
  }
  return asio::any_io_executor(loop->io->get_executor());
}

}  // namespace tova::automation::endpoint

namespace tova::automation {

void stop_endpoint_event_loop(std::uint32_t deadline_ms) {
  std::unique_ptr<endpoint::EventLoop> loop;
  {
    std::lock_guard lock(endpoint::loop_mutex());
    loop = std::move(endpoint::current_loop());
  }
  if (!loop) return;
  loop->work.reset();
  loop->io->stop();
  bool ended = false;
  {
    std::unique_lock lock(loop->end->mutex);
    ended = loop->end->ended.wait_for(lock, std::chrono::milliseconds(deadline_ms), [&] { return loop->end->done; });
  }
  if (ended) {
    loop->thread.join();
  } else {
    // The thread keeps its own references to the io_context; it is left to end on its own.
    loop->thread.detach();
  }
  // Handles and executors that outlive the loop may still post to it (a stopped loop only queues),
  // so its io_context is kept for the rest of the process.
  static std::mutex retired_mutex;
  static auto* retired = new std::vector<std::shared_ptr<boost::asio::io_context>>();
  std::lock_guard lock(retired_mutex);
  retired->push_back(std::move(loop->io));
}

}  // namespace tova::automation
