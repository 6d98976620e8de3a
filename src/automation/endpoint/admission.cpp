#include "automation/endpoint/admission.h"

#include <algorithm>

namespace tova::automation::endpoint {

EndpointAdmission::EndpointAdmission(std::size_t max_strangers, std::size_t max_clients)
    : max_strangers_(std::max<std::size_t>(max_strangers, 1)), max_clients_(std::max<std::size_t>(max_clients, 1)) {}

void EndpointAdmission::stop_waiting(EndpointConnectionId id) {
  if (const auto known = strangers_.find(id); known != strangers_.end()) {
    waiting_.erase(known->second);
    strangers_.erase(known);
  }
}

std::optional<EndpointConnectionId> EndpointAdmission::wait_as_stranger(EndpointConnectionId id,
                                                                       const HasSent& has_sent) {
  clients_.erase(id);
  stop_waiting(id);
  std::optional<EndpointConnectionId> displaced;
  if (strangers_.size() >= max_strangers_) {
    auto chosen = waiting_.begin();
    if (has_sent) {
      const auto silent = std::find_if(waiting_.begin(), waiting_.end(),
                                       [&](const auto& entry) { return !has_sent(entry.second); });
      if (silent != waiting_.end()) chosen = silent;
    }
    displaced = chosen->second;
    strangers_.erase(chosen->second);
    waiting_.erase(chosen);
  }
  const std::uint64_t turn = next_turn_++;
  waiting_.emplace(turn, id);
  strangers_.emplace(id, turn);
  return displaced;
}

bool EndpointAdmission::admit(EndpointConnectionId id) {
  if (clients_.contains(id)) return true;
  if (clients_.size() >= max_clients_) return false;
  stop_waiting(id);
  clients_.insert(id);
  return true;
}

void EndpointAdmission::close(EndpointConnectionId id) {
  stop_waiting(id);
  clients_.erase(id);
}

}  // namespace tova::automation::endpoint
