#include "lan_sync/hub/admission.h"

#include <algorithm>

namespace tova::lan_sync {

std::size_t HubAdmission::strangers_from(const std::string& address) const {
  return static_cast<std::size_t>(
      std::count_if(strangers_.begin(), strangers_.end(), [&](const auto& entry) { return entry.second == address; }));
}

HubAdmissionVerdict HubAdmission::admit(const std::string& address) {
  HubAdmissionVerdict verdict;
  if (strangers_from(address) >= kMaxHubStrangersPerAddress) return verdict;
  if (strangers_.size() >= kMaxHubStrangerConnections) {
    verdict.evicted = strangers_.begin()->first;
    strangers_.erase(strangers_.begin());
  }
  verdict.admitted = true;
  verdict.id = next_id_++;
  strangers_.emplace(verdict.id, address);
  return verdict;
}

bool HubAdmission::authenticate(HubConnectionId id) {
  const auto stranger = strangers_.find(id);
  if (stranger == strangers_.end()) return false;
  strangers_.erase(stranger);
  if (members_.size() >= kMaxHubConnectionThreads) return false;
  members_.insert(id);
  return true;
}

void HubAdmission::release(HubConnectionId id) {
  strangers_.erase(id);
  members_.erase(id);
}

}  // namespace tova::lan_sync
