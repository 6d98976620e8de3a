// A listening TCP socket on 127.0.0.1 at a port the system picks, for the tests' small servers.
#pragma once

#include <cstdint>

namespace tova::testing {

// The listening descriptor (its port in `port`), or -1 with errno set.
int listen_on_loopback(std::uint16_t& port, int backlog = 4);

}  // namespace tova::testing
