// HTTP/1.1 over Beast: the serving loop of one listener and the connections it accepts, each a
// coroutine that reads requests one after another and hands each to the request handler as an
// HttpExchange. Asio and Beast headers: include this only from the endpoint's own sources.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "automation/endpoint/exchange.h"
#include "automation/endpoint/server.h"
#include "core/result.h"

namespace tova::automation::endpoint {

// The sending side of a serving task's stop: the first send() (or the destruction, when nothing was
// sent: the sender gone) runs the stop once; it only posts work to the loop and never waits.
struct ShutdownSignal {
  explicit ShutdownSignal(std::function<void()> on_send) : on_send_(std::move(on_send)) {}
  ~ShutdownSignal() { send(); }
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;
  void send() {
    if (!sent_.exchange(true) && on_send_) on_send_();
  }
  bool sent() const { return sent_.load(); }

 private:
  std::atomic<bool> sent_{false};
  std::function<void()> on_send_;
};

// Answers one request whose header part has been read; it may read the body, respond once or
// stream. A request it leaves unanswered gets a bare 500.
using ExchangeHandler = std::function<asio::awaitable<void>(HttpExchange& exchange)>;

// Adopts the bound socket into an acceptor registered with the endpoint's event loop and starts
// the serving task there; returns the signal that stops it. The registration happens before this
// returns: "TRANSFER_AI_START_FAILED" when it fails (the socket is closed then).
// The serving task accepts until the signal is sent or its last reference goes (a failed accept
// waits `limits.accept_retry` and goes on), keeps strangers and clients' connections apart
// (endpoint/admission.h), refuses a request that gives a single-value field twice with 400, and on
// the signal closes the listener, closes idle keep-alive connections and lets the others finish
// their current request (event streams included).
Result<std::shared_ptr<ShutdownSignal>> start_serving(ListeningSocket socket, ExchangeHandler handler,
                                                      ServingLimits limits = {});

}  // namespace tova::automation::endpoint
