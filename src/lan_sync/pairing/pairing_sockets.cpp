/*
 * Keeps one socket handle per invitation id so that a stop can break off connections whose threads
 * are blocked, and leaves closing to the caller throughout.
 */
#include "lan_sync/pairing/pairing_sockets.h"

#include <sys/socket.h>

#include <utility>

#include "core/poison.h"
#include "lan_sync/runtime_types.h"

namespace tova::lan_sync {

std::optional<int> register_pairing_socket(std::map<std::string, int>& sockets, const std::string& invitation_id,
                                           int socket) {
  auto [it, inserted] = sockets.try_emplace(invitation_id, socket);
  if (inserted) return std::nullopt;
  // A second registration wins: with 7 stored and 9 given, the map holds 9 and the caller gets 7
  // back.
  return std::exchange(it->second, socket);
}

std::optional<int> take_pairing_socket(PairingSocketRegistry& registry, std::string_view invitation_id) {
  PoisonLock lock(registry.mutex);
  auto it = registry.sockets.find(std::string(invitation_id));
  if (it == registry.sockets.end()) return std::nullopt;
  const int socket = it->second;
  registry.sockets.erase(it);
  return socket;
}

void shutdown_pairing_sockets(PairingSocketRegistry& registry) {
  PoisonLock lock(registry.mutex);
  // Shutdown leaves the descriptors open, so their numbers cannot be reused meanwhile.
  for (const auto& [id, socket] : registry.sockets) ::shutdown(socket, SHUT_RDWR);
}

}  // namespace tova::lan_sync
