// Views and devices for the group recovery worker's tests: device ids whose byte order is the
// order of their number, and views of one group built field by field.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/recovery/decision.h"
#include "lan_sync/recovery/view.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync::worker_testing {

// 32 hex digits; a greater n gives a greater id in byte order.
inline std::string device(unsigned n) {
  char text[33];
  std::snprintf(text, sizeof text, "%02x%030x", n, n);
  return text;
}
inline std::string peer(unsigned n) {
  char text[33];
  std::snprintf(text, sizeof text, "f%01x%030x", n % 16, n + 1000);
  return text;
}

// Where member n is remembered, and answers.
inline SyncPeerAddress road_address(unsigned id, std::uint16_t port = 47000) {
  return SyncPeerAddress::v4({192, 168, 5, static_cast<std::uint8_t>(id)}, port);
}

// Candidates 1 to count, each at its one address.
inline RecoveryCandidateMap numbered_candidates(unsigned count) {
  RecoveryCandidateMap map;
  for (unsigned n = 1; n <= count; ++n) map[device(n)] = {road_address(n)};
  return map;
}
// The numbers of a candidate list, in its order.
inline std::vector<unsigned> candidate_numbers(const std::vector<RecoveryCandidate>& list) {
  std::vector<unsigned> out;
  for (const auto& candidate : list) out.push_back(std::stoul(candidate.device_id.substr(0, 2), nullptr, 16));
  return out;
}

inline GroupKey worker_key(std::uint8_t seed) {
  GroupKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return key;
}
inline std::string worker_group(std::uint8_t seed = 1) { return room_id_from_key(worker_key(seed)); }

struct ViewSpec {
  unsigned id = 1;
  bool enabled = true;
  bool attached = false;
  std::optional<std::uint64_t> hosts;    // term round, led by the view's own device
  std::optional<recovery::Term> following;
  std::uint64_t connected = 0;
  std::uint8_t group_seed = 1;
  std::uint16_t invitation_port = 45000;
};

inline View make_view(const ViewSpec& spec) {
  View view;
  view.group = worker_group(spec.group_seed);
  view.member = Member{device(spec.id), peer(spec.id), "Device " + std::to_string(spec.id), {}};
  view.port = 47000;
  view.enabled = spec.enabled;
  view.attached = spec.attached;
  if (spec.hosts) {
    view.term = recovery::Term{*spec.hosts, device(spec.id)};
    view.invitation = format_lan_invitation(SyncPeerAddress::v4({192, 168, 7, static_cast<std::uint8_t>(spec.id)},
                                                                spec.invitation_port),
                                            worker_key(spec.group_seed));
  }
  view.following = spec.following;
  view.connected_count = spec.connected;
  view.interval = 5;
  return view;
}
inline std::shared_ptr<const View> shared_view(const ViewSpec& spec) {
  return std::make_shared<const View>(make_view(spec));
}

}  // namespace tova::lan_sync::worker_testing
