// The registry through which running pairing connections are broken off at a stop: each holds a
// second handle of its socket under its invitation id while it runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tova::lan_sync {

struct PairingSocketRegistry;

// Registry operations. The caller holds the registry's lock, and closes the socket returned: the
// one registered under `invitation_id` before, if any.
std::optional<int> register_pairing_socket(std::map<std::string, int>& sockets, const std::string& invitation_id,
                                           int socket);
// Takes the entry out (under the registry's lock) and returns its socket for the caller to close.
std::optional<int> take_pairing_socket(PairingSocketRegistry& registry, std::string_view invitation_id);
// Shuts every registered socket down in both directions, so the reads and writes of its pairing
// thread fail; the entries stay until their threads remove them. Errors are ignored.
void shutdown_pairing_sockets(PairingSocketRegistry& registry);

}  // namespace tova::lan_sync
