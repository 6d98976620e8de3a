// Listening local sockets for the tests' small servers: TCP on 127.0.0.1 at a port the system
// picks, or a Unix socket at a path; and a free port for a server started elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tova::testing {

// The listening descriptor (its port in `port`), or -1 with errno set.
int listen_on_loopback(std::uint16_t& port, int backlog = 4);

// A loopback TCP port, free on 127.0.0.1 and ::1 when picked, for a server started later (often
// by another process). It lies below the system's range of ports for outgoing connections, so no
// connection made meanwhile can take it as its local end; 0 if none was found.
std::uint16_t unused_loopback_port();

// The listening descriptor of a Unix stream socket bound at `path`, or -1 with errno set
// (ENAMETOOLONG for a path the address cannot hold). Connections queue until accepted.
int listen_on_unix_socket(const std::filesystem::path& path, int backlog = 4);

}  // namespace tova::testing
