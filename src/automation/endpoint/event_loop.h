// The endpoint's event loop: one io_context and the one thread that runs it, shared by every
// server of the process. Asio headers: include this only from the endpoint's own sources.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "core/result.h"

namespace tova::automation::endpoint {

// The loop's executor; the first call (and the first after stop_endpoint_event_loop) starts the
// io_context and its thread. "TRANSFER_AI_START_FAILED" when the thread cannot be started.
Result<boost::asio::any_io_executor> endpoint_executor();

}  // namespace tova::automation::endpoint
