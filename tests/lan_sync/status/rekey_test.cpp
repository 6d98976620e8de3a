#include "lan_sync/status/rekey.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/base64.h"
#include "lan_sync/codes.h"
#include "lan_sync/model/response.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/recovery/recovery_test_support.h"
#include "lan_sync/trust/failing_writes.h"
#include "lan_sync/trust/invitation.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using namespace recovery_testing;
using ::tova::testing::read_file;
using ::tova::testing::ScratchDir;

const std::string kRekeyThirdDevice = "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf";
const std::string kRekeyThirdPeer = "e0e1e2e3e4e5e6e7e8e9eaebecedeeef";
const std::string kRekeyGoneDevice = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

class RekeyRememberedRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    recovery::Document document = recovery_test_document();
    document.left = true;
    document.room->scope.images = true;
    // A remembered member that is not connected any more: it does not follow.
    document.room->members.emplace(kRekeyGoneDevice,
                                   recovery_test_member(kRekeyGoneDevice, "f1f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "Gone"));
    ASSERT_TRUE(write_group_recovery_file(file(), document));
    ASSERT_TRUE(load_group_recovery_state(*state_, scratch_.path(), kLocalDevice));
    before_ = state_->document;
    state_->peer_table[kOtherDevice] = PeerViewEntry{};
  }
  fs::path file() const { return scratch_.path() / kRecoveryFileName; }
  recovery::Document on_disk() {
    auto read = read_group_recovery_document(read_file(file()), kLocalDevice);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : recovery::Document{};
  }
  // The connected members bound to trusted devices: the remembered one under its peer id, and
  // one that joined since and was not remembered yet.
  static std::vector<Member> kept() {
    return {Member{kOtherDevice, kOtherPeer, "Other", {}}, Member{kRekeyThirdDevice, kRekeyThirdPeer, "Third", {}}};
  }

  ScratchDir scratch_;
  std::shared_ptr<RecoveryState> state_ = new_discovery_runtime();
  recovery::Document before_;
};

TEST_F(RekeyRememberedRoom, GivesANewKeyAndKeepsTheRoomsSettingsInOneSave) {
  const std::uint64_t generation = state_->generation;
  auto rekeyed = rekey_remembered_room(*state_, kLocalDevice, kept());
  ASSERT_TRUE(rekeyed) << rekeyed.error();
  const recovery::Room& old_room = *before_.room;

  EXPECT_NE(rekeyed->secret, old_room.secret);
  ASSERT_TRUE(parse_group_key_hex(rekeyed->secret));
  EXPECT_NE(room_id_from_group_key(rekeyed->secret), room_id_from_group_key(old_room.secret));
  EXPECT_EQ(rekeyed->local_peer, old_room.local_peer);
  EXPECT_EQ(rekeyed->scope, old_room.scope);
  EXPECT_EQ(rekeyed->interval, old_room.interval);
  EXPECT_EQ(rekeyed->term, (recovery::Term{old_room.term.round + 1, kLocalDevice}));
  // This device, the remembered member with its addresses, the new one; the absent one is gone.
  ASSERT_EQ(rekeyed->members.size(), 3u);
  EXPECT_EQ(rekeyed->members.at(kLocalDevice), old_room.members.at(kLocalDevice));
  EXPECT_EQ(rekeyed->members.at(kOtherDevice), old_room.members.at(kOtherDevice));
  EXPECT_EQ(rekeyed->members.at(kRekeyThirdDevice), (Member{kRekeyThirdDevice, kRekeyThirdPeer, "Third", {}}));
  EXPECT_FALSE(rekeyed->members.contains(kRekeyGoneDevice));

  EXPECT_EQ(state_->document.room, *rekeyed);
  EXPECT_FALSE(state_->document.left);
  EXPECT_EQ(state_->document.blocked, before_.blocked);
  EXPECT_EQ(state_->document.enabled, before_.enabled);
  EXPECT_EQ(state_->generation, generation + 1);
  EXPECT_TRUE(state_->peer_table.empty());
  // What is in memory is what the one save wrote.
  EXPECT_EQ(on_disk(), state_->document);
}

TEST_F(RekeyRememberedRoom, AFailedSaveChangesNothingButTheGeneration) {
  const std::string bytes = read_file(file());
  const std::uint64_t generation = state_->generation;
  {
    lan_sync::testing::FailingWrites failing;
    auto rekeyed = rekey_remembered_room(*state_, kLocalDevice, kept());
    ASSERT_FALSE(rekeyed);
    EXPECT_EQ(rekeyed.error(), kSyncRecoverySaveFailed);
  }
  EXPECT_EQ(state_->document, before_);
  EXPECT_EQ(read_file(file()), bytes);
  // An exchange under the old key that captured the generation still gives up.
  EXPECT_EQ(state_->generation, generation + 1);
  EXPECT_TRUE(state_->peer_table.empty());
  EXPECT_EQ(state_->storage_error, std::string(kSyncRecoverySaveFailed));
}

TEST_F(RekeyRememberedRoom, RefusesWithoutARoomAndSkipsBlockedDevices) {
  // A device that is blocked is never taken into the new room, even when named.
  std::vector<Member> with_blocked = kept();
  with_blocked.push_back(Member{before_.blocked.front(), "c1c1c2c3c4c5c6c7c8c9cacbcccdcecf", "Blocked", {}});
  auto rekeyed = rekey_remembered_room(*state_, kLocalDevice, with_blocked);
  ASSERT_TRUE(rekeyed) << rekeyed.error();
  EXPECT_FALSE(rekeyed->members.contains(before_.blocked.front()));

  // A peer id another member has makes a room the reader refuses: nothing is written.
  const std::string bytes = read_file(file());
  auto clash = rekey_remembered_room(*state_, kLocalDevice, {Member{kOtherDevice, kLocalPeer, "Other", {}}});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), kSyncRecoveryInvalid);
  EXPECT_EQ(read_file(file()), bytes);

  auto bad_id = rekey_remembered_room(*state_, "nope", kept());
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error(), kSyncInvalidPeer);

  auto none = new_discovery_runtime();
  ScratchDir empty;
  ASSERT_TRUE(load_group_recovery_state(*none, empty.path(), kLocalDevice));
  auto no_room = rekey_remembered_room(*none, kLocalDevice, kept());
  ASSERT_FALSE(no_room);
  EXPECT_EQ(no_room.error(), kSyncNotRunning);
  EXPECT_FALSE(fs::exists(empty.path() / kRecoveryFileName));
}

TEST_F(RekeyRememberedRoom, TheLastRoundStaysTheLast) {
  {
    PoisonLock lock(state_->mutex);
    recovery::Document next = state_->document;
    next.room->term.round = std::numeric_limits<std::uint64_t>::max();
    ASSERT_TRUE(save_group_recovery_state(*state_, next));
  }
  auto rekeyed = rekey_remembered_room(*state_, kLocalDevice, {});
  ASSERT_TRUE(rekeyed) << rekeyed.error();
  EXPECT_EQ(rekeyed->term.round, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(rekeyed->members.size(), 1u);
}

// Every remembered device is still in the room the hand-over names.
std::vector<PeerInfo> rekey_room_peers() {
  return {PeerInfo{kOtherPeer, "Other"}, PeerInfo{kLocalPeer, "This one"},
          PeerInfo{"f1f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "Gone"}};
}

TEST_F(RekeyRememberedRoom, TheMemberTakesTheNewKeyAndKeepsEverythingElse) {
  const std::string secret = hex_encode_bytes(recovery_test_key(9));
  const std::uint64_t generation = state_->generation;
  ASSERT_TRUE(remember_rekeyed_room(*state_, secret, rekey_room_peers()));
  recovery::Document expected = before_;
  expected.room->secret = secret;
  expected.left = false;
  EXPECT_EQ(state_->document, expected);
  EXPECT_EQ(on_disk(), expected);
  EXPECT_GT(state_->generation, generation);

  auto bad = remember_rekeyed_room(*state_, secret.substr(1), rekey_room_peers());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kSyncRecoveryInvalid);
  EXPECT_EQ(state_->document, expected);
}

// A device the hand-over leaves out of the new room is forgotten with the new key, so it is
// neither remembered here nor passed on in this device's view; this device itself always stays.
TEST_F(RekeyRememberedRoom, TheMemberForgetsTheDevicesTheHandOverLeftOut) {
  const std::string secret = hex_encode_bytes(recovery_test_key(9));
  // The host (the other device) hands over to this device alone; peer ids of either case match.
  std::string host_peer = kOtherPeer;
  for (char& c : host_peer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(remember_rekeyed_room(*state_, secret, {PeerInfo{host_peer, "Other"}}));
  recovery::Document expected = before_;
  expected.room->secret = secret;
  expected.left = false;
  expected.room->members.erase(kRekeyGoneDevice);
  EXPECT_EQ(state_->document, expected);
  EXPECT_EQ(on_disk(), expected);
  EXPECT_TRUE(state_->document.room->members.contains(kLocalDevice));
  EXPECT_TRUE(state_->document.room->members.contains(kOtherDevice));
}

// --- The sealed hand-over -------------------------------------------------------------------

const std::string kSealHost = "00112233445566778899aabbccddeeff";
const std::string kSealMember = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const std::string kSealOtherMember = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

std::array<std::uint8_t, 32> seal_link(std::uint8_t seed) {
  std::array<std::uint8_t, 32> link{};
  for (std::size_t i = 0; i < link.size(); ++i) link[i] = static_cast<std::uint8_t>(seed ^ i);
  return link;
}

struct SealCase {
  const std::string old_room = room_id_from_key(recovery_test_key(1));
  const std::string invitation =
      format_lan_invitation(SyncPeerAddress::v4({192, 168, 5, 1}, 41234), recovery_test_key(2));
};

TEST(RekeySeal, OpensForTheDeviceItWasSealedForInTheRoomItWasSealedIn) {
  const SealCase c;
  auto sealed = seal_room_rekey(seal_link(1), c.old_room, kSealHost, kSealMember, c.invitation);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->device, kSealHost);
  EXPECT_EQ(sealed->nonce.size(), 24u);
  // The invitation is not readable from the value.
  EXPECT_EQ(sealed->sealed.find("tovaline"), std::string::npos);
  auto decoded = base64::decode(sealed->sealed);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), c.invitation.size() + 16);

  auto opened = open_room_rekey(seal_link(1), c.old_room, kSealMember, *sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, c.invitation);
  // Ids of either case name the same device.
  auto upper = open_room_rekey(seal_link(1), c.old_room, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF", *sealed);
  ASSERT_TRUE(upper) << upper.error();

  auto again = seal_room_rekey(seal_link(1), c.old_room, kSealHost, kSealMember, c.invitation);
  ASSERT_TRUE(again);
  EXPECT_NE(again->nonce, sealed->nonce);
}

TEST(RekeySeal, RefusesAnotherDeviceRoomOrLinkAndAnyAlteration) {
  const SealCase c;
  auto sealed = seal_room_rekey(seal_link(1), c.old_room, kSealHost, kSealMember, c.invitation);
  ASSERT_TRUE(sealed) << sealed.error();
  const auto flip = [](std::string text, std::size_t at) {
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
  };
  SyncRekey tampered_body = *sealed;
  tampered_body.sealed = flip(tampered_body.sealed, 4);
  SyncRekey tampered_tag = *sealed;
  tampered_tag.sealed = flip(tampered_tag.sealed, tampered_tag.sealed.size() - 6);
  SyncRekey tampered_nonce = *sealed;
  tampered_nonce.nonce[0] = tampered_nonce.nonce[0] == '0' ? '1' : '0';
  SyncRekey short_nonce = *sealed;
  short_nonce.nonce.pop_back();
  SyncRekey not_base64 = *sealed;
  not_base64.sealed = "@@@@";
  SyncRekey too_short = *sealed;
  too_short.sealed = base64::encode(std::string(15, 'x'));
  SyncRekey bad_device = *sealed;
  bad_device.device = "host";

  const struct {
    const char* why;
    std::array<std::uint8_t, 32> link;
    std::string room;
    std::string member;
    SyncRekey value;
    std::string_view code;
  } cases[] = {
      {"another device", seal_link(1), c.old_room, kSealOtherMember, *sealed, kSyncAuthFailed},
      {"another room", seal_link(1), room_id_from_key(recovery_test_key(3)), kSealMember, *sealed, kSyncAuthFailed},
      {"another link", seal_link(2), c.old_room, kSealMember, *sealed, kSyncAuthFailed},
      {"an altered body", seal_link(1), c.old_room, kSealMember, tampered_body, kSyncAuthFailed},
      {"an altered tag", seal_link(1), c.old_room, kSealMember, tampered_tag, kSyncAuthFailed},
      {"an altered nonce", seal_link(1), c.old_room, kSealMember, tampered_nonce, kSyncAuthFailed},
      {"a nonce of 23 digits", seal_link(1), c.old_room, kSealMember, short_nonce, kSyncInvalidResponse},
      {"no Base64", seal_link(1), c.old_room, kSealMember, not_base64, kSyncInvalidResponse},
      {"shorter than a tag", seal_link(1), c.old_room, kSealMember, too_short, kSyncInvalidResponse},
      {"a malformed host id", seal_link(1), c.old_room, kSealMember, bad_device, kSyncInvalidResponse},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    auto opened = open_room_rekey(k.link, k.room, k.member, k.value);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), k.code);
  }
}

TEST(RekeySeal, TheSealedTextMustNameAnotherRoom) {
  const SealCase c;
  // Sealed properly, but a hand-over into the room it came from, or not an invitation at all.
  const std::string same_room =
      format_lan_invitation(SyncPeerAddress::v4({192, 168, 5, 1}, 41234), recovery_test_key(1));
  for (const std::string& text : {same_room, std::string("hello")}) {
    auto sealed = seal_room_rekey(seal_link(1), c.old_room, kSealHost, kSealMember, text);
    ASSERT_TRUE(sealed) << sealed.error();
    auto opened = open_room_rekey(seal_link(1), c.old_room, kSealMember, *sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kSyncInvalidResponse);
  }
  auto bad_member = seal_room_rekey(seal_link(1), c.old_room, kSealHost, "x", c.invitation);
  ASSERT_FALSE(bad_member);
  EXPECT_EQ(bad_member.error(), kSyncInvalidPeer);
}

}  // namespace
}  // namespace tova::lan_sync
