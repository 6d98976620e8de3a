// What tests of the worker client set in process: the time limits, the clock that ages a worker,
// and a worker lock left by a failed holder.
#pragma once

#include <chrono>
#include <memory>

#include "core/clock.h"

namespace tova::privacy_model::client_internal {

struct ClientLimits {
  std::chrono::milliseconds handshake{180'000};  // from starting the threads to "ready"
  std::chrono::milliseconds request{60'000};     // from handing a request over to its answer
  std::chrono::milliseconds idle{120'000};       // without a successful answer, then released
};

// Replaces the limits (the defaults above when never set).
void set_client_limits(const ClientLimits& limits);
ClientLimits client_limits();

// The clock whose monotonic time stamps a worker's last use and ages it; nullptr: the process's.
void set_client_clock(std::shared_ptr<const Clock> clock);

// Marks the worker lock as left by a holder that failed. Nothing clears the mark again.
void poison_worker_lock();

}  // namespace tova::privacy_model::client_internal
