// The asynchronous side of the tool-list channel: waiting for a newer version without holding a
// thread. Asio headers: endpoint sources only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "automation/endpoint/snapshot.h"

namespace tova::automation::endpoint {

// Completes with true once the channel holds a version newer than the receiver last saw (at once
// when it already does), with false once the channel is closed. Runs on the caller's executor.
boost::asio::awaitable<bool> wait_for_change(ToolListReceiver& receiver);

}  // namespace tova::automation::endpoint
