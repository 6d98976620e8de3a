// Plain TCP sockets for the LAN peer program: a listener on one address, and the rig's own
// connectivity probe (a reply that names the address the connection came from).
#pragma once

#include <string>

#include "core/result.h"
#include "peer_options.h"

namespace tova::lan_peer {

// A listening socket bound to `address` (link-local IPv6 through its scope id).
Result<int> listen_on(const PeerAddress& address);

// Answers every connection with what it received until the client shut its side, then " from "
// and the client's address; runs until the process is ended.
[[noreturn]] void run_probe_server(int listener);
// Sends `text`, shuts the sending side and returns the whole reply; fails with the system's
// description of a failed connect, send or receive.
Result<std::string> probe_peer(const PeerAddress& address, const std::string& text);

}  // namespace tova::lan_peer
