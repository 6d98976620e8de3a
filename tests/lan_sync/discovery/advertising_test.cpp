/*
 * Builds the mDNS description of this device from its status, recovery port and group, and checks
 * when it is registered again. The first tests set the status and the remembered group on a
 * runtime context and read the resulting TXT properties. The fixture further down runs the
 * registration check against a fake network with a clock moved by hand. The two halves meet in the
 * signature of name, state and peer: a change there registers at once, while a new room is
 * announced only with the next registration made for another reason.
 */
#include "lan_sync/discovery/advertising.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "discovery_test_support.h"
#include "lan_sync/codes.h"
#include "lan_sync/trust/invitation.h"
#include "platform/mdns_twin.h"

namespace tova::lan_sync {
namespace {

using namespace discovery_testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Fills the key with a fixed pattern, so equal seeds give equal keys and room ids. Seed 3 gives 3,
// 10, 17 and so on, wrapping at 256; keys of different seeds differ in every byte.
GroupKey advertising_key(std::uint8_t seed) {
  GroupKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return key;
}

std::string advertising_repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Puts a group into the recovery document under its lock, as if an earlier session had saved it.
// With left set the room is still stored, so a reader has to check the flag and not just whether a
// room is present.
void advertising_remember_group(const LanRuntimeContext& context, const GroupKey& key, bool left) {
  auto& recovery = *context.shared->recovery;
  PoisonLock lock(recovery.mutex);
  recovery::Room room;
  room.secret = hex_encode_bytes(key);
  room.local_peer = "ffeeddccbbaa99887766554433221100";
  room.interval = 5;
  recovery.document.room = room;
  recovery.document.left = left;
}

TEST(ServiceAdvertisingTest, DescriptionCarriesIdentityPortsAndElevenPropertiesInOrder) {
  auto context = discovery_test_context("Kitchen laptop", 443);
  const GroupKey key = advertising_key(3);
  edit_status(*context, [&](LanSyncStatus& s) {
    s.state = std::string(kLanStateHosting);
    s.local_peer_id = "00112233445566778899aabbccddeeff";
    // The description never receives the key directly. The room id expected below has to be worked
    // out from the key inside this invitation.
    s.invitation = format_lan_invitation(SyncPeerAddress::v4({192, 168, 1, 20}, 53817), key);
  });
  auto description = build_discovery_service(*context, kOwnId, 40123);
  ASSERT_TRUE(description.ok()) << description.error();
  EXPECT_EQ(description->service_type, "_tovaline-sync._tcp.local.");
  EXPECT_EQ(description->instance_name, kOwnIdHex);
  EXPECT_EQ(description->host_name, "tovaline-" + kOwnIdHex + ".local.");
  EXPECT_EQ(description->full_name(), kOwnIdHex + "._tovaline-sync._tcp.local.");
  EXPECT_EQ(description->port, 40123);
  // Compared as a vector, so a property that is moved, added or missing fails the test just like a
  // wrong value.
  const std::vector<mdns::TxtProperty> expected = {
      {"recovery_protocol", "1"},
      {"recovery_port", "443"},
      {"id", kOwnIdHex},
      {"protocol", "1"},
      {"content_protocol", "15"},
      {"name", "Kitchen laptop"},
      {"platform", "linux"},
      {"state", "hosting"},
      {"room", room_id_from_key(key)},
      {"peer", "00112233445566778899aabbccddeeff"},
      {"pairing_protocol", "2"},
  };
  EXPECT_EQ(description->txt.entries(), expected);
}

TEST(ServiceAdvertisingTest, NameIsCutToWholeCharactersWithin220Bytes) {
  struct Case {
    std::string name;
    std::string advertised;
  };
  const std::string three_byte = "\xe2\x82\xac";  // U+20AC
  // The limit counts bytes, but a character is never split. 73 three-byte characters take 219
  // bytes and a 74th would need 222. After 219 letters a two-byte character would end at 221 and
  // is dropped; after 218 it ends at exactly 220 and stays.
  const std::vector<Case> cases = {
      {advertising_repeat("a", 300), advertising_repeat("a", 220)},
      {advertising_repeat("a", 220), advertising_repeat("a", 220)},
      {advertising_repeat(three_byte, 100), advertising_repeat(three_byte, 73)},
      {advertising_repeat("a", 219) + "\xc3\xa9", advertising_repeat("a", 219)},
      {advertising_repeat("a", 218) + "\xc3\xa9", advertising_repeat("a", 218) + "\xc3\xa9"},
      {"Desk", "Desk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_advertised_name(c.name), c.advertised) << c.name.size() << " bytes";
    auto context = discovery_test_context(c.name);
    auto description = build_discovery_service(*context, kOwnId, 1);
    ASSERT_TRUE(description.ok()) << description.error();
    EXPECT_EQ(description->txt.get("name"), c.advertised);
  }
}

// The session and the remembered group have different keys, so the room id shows which source was
// used.
TEST(ServiceAdvertisingTest, RoomComesFromTheSessionOrTheRememberedGroup) {
  const GroupKey session_key = advertising_key(1);
  const GroupKey remembered_key = advertising_key(2);
  const std::string session_invitation =
      format_lan_invitation(SyncPeerAddress::v4({10, 0, 0, 5}, 4000), session_key);
  struct Case {
    const char* label;
    std::string_view state;
    std::optional<std::string> invitation;
    enum { None, Remembered, Left } group;
    std::string room;
  };
  // While hosting or connected, an invitation that is present decides alone: if it cannot be
  // parsed the room is empty, with no fallback to the remembered group. Without an invitation the
  // remembered group counts. When stopped, an invitation still in the status is ignored, and a
  // group that was left gives no room.
  const std::vector<Case> cases = {
      {"hosting with its invitation", kLanStateHosting, session_invitation, Case::Remembered,
       room_id_from_key(session_key)},
      {"connected with its invitation", kLanStateConnected, session_invitation, Case::None,
       room_id_from_key(session_key)},
      {"hosting, unparsable invitation", kLanStateHosting, std::string("tovaline-sync://nonsense"), Case::Remembered,
       ""},
      {"connected without invitation", kLanStateConnected, std::nullopt, Case::Remembered,
       room_id_from_key(remembered_key)},
      {"stopped, remembered group", kLanStateStopped, session_invitation, Case::Remembered,
       room_id_from_key(remembered_key)},
      {"stopped, group left", kLanStateStopped, std::nullopt, Case::Left, ""},
      {"stopped, no group", kLanStateStopped, std::nullopt, Case::None, ""},
  };
  for (const auto& c : cases) {
    auto context = discovery_test_context();
    edit_status(*context, [&](LanSyncStatus& s) {
      s.state = std::string(c.state);
      s.invitation = c.invitation;
      s.local_peer_id = "ffeeddccbbaa99887766554433221100";
    });
    if (c.group != Case::None) advertising_remember_group(*context, remembered_key, c.group == Case::Left);
    auto description = build_discovery_service(*context, kOwnId, 1);
    ASSERT_TRUE(description.ok()) << c.label;
    EXPECT_EQ(description->txt.get("room"), c.room) << c.label;
    EXPECT_EQ(description->txt.get("state"), std::string(c.state)) << c.label;
    EXPECT_EQ(description->txt.get("peer"), "ffeeddccbbaa99887766554433221100") << c.label;
  }
}

// Building the description needs both locks, recovery for the room and status for the name. A
// poisoned mutex must still yield its data instead of failing the build or leaving the property
// out.
TEST(ServiceAdvertisingTest, PoisonedLocksAreTakenOver) {
  auto context = discovery_test_context("Desk");
  advertising_remember_group(*context, advertising_key(9), false);
  context->shared->recovery->mutex.mark_poisoned();
  context->shared->status->mutex.mark_poisoned();
  auto description = build_discovery_service(*context, kOwnId, 1);
  ASSERT_TRUE(description.ok());
  EXPECT_EQ(description->txt.get("room"), room_id_from_key(advertising_key(9)));
  EXPECT_EQ(description->txt.get("name"), "Desk");
}

TEST(ServiceAdvertisingTest, RecoveryPortIsWrittenInDecimal) {
  // Covers both ends of the 16-bit range. The description can be built from the runtime context or
  // from its shared part alone, and both ways must write the same port.
  for (const auto& [port, text] : std::vector<std::pair<std::uint16_t, std::string>>{
           {0, "0"}, {443, "443"}, {65535, "65535"}}) {
    auto context = discovery_test_context("Desk", port);
    auto from_context = build_discovery_service(*context, kOwnId, 1);
    auto from_shared = build_discovery_service(*context->shared, kOwnId, 1);
    ASSERT_TRUE(from_context.ok() && from_shared.ok());
    EXPECT_EQ(from_context->txt.get("recovery_port"), text);
    EXPECT_EQ(from_shared->txt.get("recovery_port"), text);
  }
}

// With no peer id the second bar stays at the end, so the signature still has its three fields.
TEST(ServiceAdvertisingTest, SignatureJoinsNameStateAndPeer) {
  LanSyncStatus status;
  status.device_name = "Desk";
  EXPECT_EQ(advertisement_signature(status), "Desk|stopped|");
  status.state = std::string(kLanStateConnected);
  status.local_peer_id = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(advertisement_signature(status), "Desk|connected|00112233445566778899aabbccddeeff");
}

// The re-registration check against a facility on the fake link, counting the announcements it
// makes.
class RegistrationCheckTest : public ::testing::Test {
 protected:
  // The monitor is opened before any check runs, so the first registration's announcement is
  // already counted.
  void SetUp() override {
    auto monitor = facility_->monitor();
    ASSERT_TRUE(monitor.ok());
    announcements_.emplace(std::move(monitor).value());
  }
  bool check() { return check_discovery_registration(schedule_, *facility_, *context_, kOwnId, 5000, now_); }
  // Drains the receiver, so each call counts only the announcements since the last one. Other
  // events are taken out and ignored.
  int announced() {
    int count = 0;
    while (auto event = announcements_->try_receive()) {
      if (std::holds_alternative<mdns::ServiceAnnounced>(*event)) ++count;
    }
    return count;
  }

  std::shared_ptr<mdns::MdnsTwinNetwork> network_ = std::make_shared<mdns::MdnsTwinNetwork>();
  std::shared_ptr<mdns::MdnsTwin> facility_ =
      std::make_shared<mdns::MdnsTwin>(network_, mdns::MdnsOptions{}, std::vector<mdns::Ipv4Address>{{192, 168, 1, 10}});
  std::optional<mdns::EventReceiver<mdns::FacilityEvent>> announcements_;
  std::shared_ptr<LanRuntimeContext> context_ = discovery_test_context("Desk");
  AdvertisingSchedule schedule_;
  // Time moves only when a test adds to it. It starts two hours in, so a moment a few seconds
  // earlier is still positive.
  MonoInstant now_ = std::chrono::hours(2);
};

TEST_F(RegistrationCheckTest, RegistersOnceThenOnlyForAChangeTheRefreshOrAnnounceSoon) {
  // The refresh is put 30 s ahead, so the first registration can only come from the signature,
  // which is still empty and differs from the real one.
  schedule_.refresh_at = now_ + seconds(30);
  EXPECT_TRUE(check());  // the signature starts empty
  EXPECT_EQ(announced(), 1);
  now_ += seconds(1);
  EXPECT_FALSE(check());
  EXPECT_EQ(announced(), 0);

  edit_status(*context_, [](LanSyncStatus& s) { s.device_name = "Desk upstairs"; });
  now_ += seconds(1);
  EXPECT_TRUE(check());
  EXPECT_EQ(facility_->registration()->txt.get("name"), "Desk upstairs");
  // A registration made for a changed name also restarts the refresh period, counted from the
  // moment of the check.
  EXPECT_EQ(schedule_.refresh_at, now_ + seconds(30));

  // A room change alone does not change the signature.
  advertising_remember_group(*context_, advertising_key(4), false);
  now_ += seconds(1);
  // The room is not part of the signature and neither timer is due, so the new group stays
  // unannounced until the request below.
  EXPECT_FALSE(check());

  schedule_.request_announce_soon(now_);
  const MonoInstant soon = *schedule_.announce_soon;
  EXPECT_EQ(soon, now_ + seconds(2));
  // A second request would fall due a second later. Keeping the first stops repeated requests from
  // pushing the announcement back for ever.
  schedule_.request_announce_soon(now_ + seconds(1));  // already set: kept
  EXPECT_EQ(*schedule_.announce_soon, soon);
  now_ += seconds(1);
  EXPECT_FALSE(check());
  now_ += seconds(1);
  // Two seconds after the request the time is reached exactly and the check registers. That uses
  // up the request and takes the new room along.
  EXPECT_TRUE(check());
  EXPECT_FALSE(schedule_.announce_soon.has_value());
  EXPECT_EQ(facility_->registration()->txt.get("room"), room_id_from_key(advertising_key(4)));

  // Called only to throw away the announcements of the registrations above, so the last count
  // covers the refresh alone.
  announced();
  // The last registration was made at the current now_, so the refresh is due 30 s from here: 29 s
  // is too early, 30 s exactly is enough.
  now_ += seconds(29);
  EXPECT_FALSE(check());
  now_ += seconds(1);
  EXPECT_TRUE(check());  // 30 s without change
  EXPECT_EQ(announced(), 1);
}

TEST_F(RegistrationCheckTest, FailedRegistrationChangesNothingAndIsRetried) {
  schedule_.refresh_at = now_ + seconds(30);
  // Requested five seconds ago with a delay of two, so it is already overdue. The empty signature
  // asks for a registration as well, and the refusal must leave both reasons standing.
  schedule_.request_announce_soon(now_ - seconds(5));
  facility_->refuse(mdns::MdnsTwinOperation::Register, true);
  EXPECT_FALSE(check());
  EXPECT_EQ(schedule_.last_signature, "");
  EXPECT_EQ(schedule_.refresh_at, now_ + seconds(30));
  EXPECT_TRUE(schedule_.announce_soon.has_value());
  EXPECT_FALSE(facility_->registration().has_value());

  facility_->refuse(mdns::MdnsTwinOperation::Register, false);
  now_ += seconds(1);
  // The retry needs no new trigger. Signature and request were left untouched by the failure, so
  // the next check, one second later, registers long before the refresh.
  EXPECT_TRUE(check());
  EXPECT_EQ(schedule_.last_signature, "Desk|stopped|");
  EXPECT_EQ(facility_->registration()->instance_name, kOwnIdHex);
}

TEST_F(RegistrationCheckTest, RegistrationFailureIsDiscoveryFailed) {
  facility_->refuse(mdns::MdnsTwinOperation::Register, true);
  // Called directly because the check only returns false on a failure; the error code is visible
  // here.
  auto registered = register_discovery_description(*facility_, *context_, kOwnId, 5000);
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error(), kSyncDiscoveryFailed);
}

}  // namespace
}  // namespace tova::lan_sync
