// The listeners' admitted connections handed to a test's functions instead of the pairing
// responder and the recovery server; a side without a function closes its socket.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <utility>

#include "lan_sync/discovery/listeners.h"

namespace tova::lan_sync::discovery_testing {

class AdmittedTwin final : public AdmittedConnections {
 public:
  std::function<void(IncomingPairing)> on_pairing;
  std::function<void(RecoveryConnection)> on_recovery;

  void pairing(IncomingPairing pairing) const override {
    if (on_pairing) return on_pairing(std::move(pairing));
    ::close(pairing.socket);
  }
  void recovery(RecoveryConnection connection) const override {
    if (on_recovery) return on_recovery(std::move(connection));
    ::close(connection.socket);
  }
};

inline std::shared_ptr<AdmittedTwin> pairing_twin(std::function<void(IncomingPairing)> on_pairing) {
  auto twin = std::make_shared<AdmittedTwin>();
  twin->on_pairing = std::move(on_pairing);
  return twin;
}

inline std::shared_ptr<AdmittedTwin> recovery_twin(std::function<void(RecoveryConnection)> on_recovery) {
  auto twin = std::make_shared<AdmittedTwin>();
  twin->on_recovery = std::move(on_recovery);
  return twin;
}

}  // namespace tova::lan_sync::discovery_testing
