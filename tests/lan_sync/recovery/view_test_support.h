// Views for the recovery exchange tests: a member's plain view and a host's view of the small
// remembered group of recovery_test_support.h, both valid as they stand.
#pragma once

#include <string>

#include "lan_sync/recovery/recovery_test_support.h"
#include "lan_sync/recovery/view.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync::recovery_testing {

inline const std::string kThirdDevice = "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf";
inline const std::string kThirdPeer = "e0e1e2e3e4e5e6e7e8e9eaebecedeeef";

// The view the other device sends about the group of recovery_test_key(key_seed).
inline View member_test_view(std::uint8_t key_seed = 1) {
  View view;
  view.group = room_id_from_key(recovery_test_key(key_seed));
  view.member = Member{kOtherDevice, kOtherPeer, "Other", {}};
  view.port = 41001;
  view.enabled = true;
  view.members = {Member{kLocalDevice, kLocalPeer, "This one", {}}, recovery_test_member(kOtherDevice, kOtherPeer, "Other"),
                  recovery_test_member(kThirdDevice, kThirdPeer, "Third")};
  view.scope.images = true;
  view.interval = 5;
  return view;
}

// The same device hosting the group's running session in round 4.
inline View host_test_view(std::uint8_t key_seed = 1) {
  View view = member_test_view(key_seed);
  view.term = recovery::Term{4, kOtherDevice};
  view.invitation = format_lan_invitation(SyncPeerAddress::v4({192, 168, 5, 9}, 40000), recovery_test_key(key_seed));
  view.connected_count = 2;
  return view;
}

}  // namespace tova::lan_sync::recovery_testing
