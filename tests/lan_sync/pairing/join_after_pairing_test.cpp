/*
 * Drives join_after_pairing on a fresh LAN state whose session_change lock is marked poisoned,
 * with a connect callback that records being called, so the error code and the untouched flag
 * together show how far the join got.
 */
#include "lan_sync/session/session_steps_twin.h"
#include "lan_sync/pairing/join_after_pairing.h"

#include <gtest/gtest.h>

#include <memory>

#include "lan_sync/codes.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/trust/invitation.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

// The join waits for the runtime's operation lock; one left poisoned refuses it before anything
// is sent.
TEST(PairingJoinAfterPairing, APoisonedOperationLockRefusesTheJoinUnsent) {
  ::tova::testing::ScratchDir config;
  auto lan = new_lan_sync_state(config.path(), "Desk", test_session_steps());
  LanRuntimeContext context;
  context.lan = lan;
  context.shared = lan->runtime;
  lan->runtime->session_change.mark_poisoned();
  GroupKey key{};
  key.fill(0x11);
  bool sent = false;
  // An empty std::function is enough as the result, since the join has to fail before it would
  // connect or send a request.
  PairingJoinConnect connect = [&sent](const SyncPeerAddress&, const SyncKey&) {
    sent = true;
    return std::function<Result<Response>(const Request&)>();
  };
  // The text comes from the invitation formatter itself, so a malformed invitation is not what the
  // join stops at.
  auto joined = join_after_pairing(context, format_lan_invitation(SyncPeerAddress::v4({127, 0, 0, 1}, 4000), key),
                                   Offer{}, [] { return true; }, connect);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), kSyncStateUnavailable);
  EXPECT_FALSE(sent);
}

}  // namespace
}  // namespace tova::lan_sync
