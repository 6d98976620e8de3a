/*
 * Tests the recovery view from three sides: the rules a received view must pass, its JSON text,
 * and the building of this device's own view. The rule and text tests start from a valid member or
 * host view and change it, so a refusal can be traced to that change. The LocalRecoveryView tests
 * call recovery_room_view on a state set up in memory, while the BuiltRecoveryView tests go
 * through build_local_recovery_view, which also records the running group. Views built by both
 * routes are passed back through validate_recovery_view, which ties the building side to the
 * checking side.
 */
#include "lan_sync/recovery/view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/recovery/view_test_support.h"
#include "lan_sync/status/lan_status.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

using namespace recovery_testing;
using namespace std::chrono_literals;

// A device id made from one number, so tables can build many distinct members.
std::string view_test_id(std::size_t n, char lead) {
  // The number is written in decimal at the right end and the lead replaces the first zero: n = 12
  // with lead '1' gives a 1, 29 zeros and 12. Decimal digits are hex digits too, so the result is
  // a well-formed id.
  std::string id(32, '0');
  id[0] = lead;
  const std::string digits = std::to_string(n);
  id.replace(32 - digits.size(), digits.size(), digits);
  return id;
}

// Device ids lead with 1 and peer ids with 2, so no two ids in the list are equal, whatever the
// count.
std::vector<Member> view_test_members(std::size_t count) {
  std::vector<Member> members;
  for (std::size_t i = 0; i < count; ++i)
    members.push_back(Member{view_test_id(i, '1'), view_test_id(i, '2'), "Device " + std::to_string(i), {}});
  return members;
}

// The view is made by a function, so each case changes a fresh one and cannot affect the next.
struct RecoveryViewCase {
  const char* name;
  std::function<View()> make;
  std::string_view expected;  // empty for a valid view
};

// Some cases break two rules at once; the code they expect tells which rule is checked first.
TEST(RecoveryViewCheck, AppliesEveryRuleInItsOrder) {
  const auto member_with = [](std::function<void(View&)> change) {
    // The returned function outlives this call, so it keeps its own copy of `change`; a reference
    // would dangle by the time the case runs.
    return [change] {
      View view = member_test_view();
      change(view);
      return view;
    };
  };
  const auto host_with = [](std::function<void(View&)> change) {
    return [change] {
      View view = host_test_view();
      change(view);
      return view;
    };
  };
  // The leader is neither the sender nor unknown in form, as a sender may not follow itself. Cases
  // below hold this by reference, so it has to live until the loop has run.
  const recovery::Term followed{4, kThirdDevice};
  const std::vector<RecoveryViewCase> cases = {
      {"a member's view, the sender among its members", member_with([](View&) {}), ""},
      {"a host's view", host_with([](View&) {}), ""},
      {"a follower's view", member_with([&](View& v) { v.following = followed; }), ""},
      {"an upper-case group", member_with([](View& v) {
         // A member's view may spell its group in upper case; the last case shows that a host's
         // may not. The cast to unsigned char is needed because toupper is undefined for negative
         // char values.
         for (char& c : v.group) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }),
       ""},
      {"256 members and 256 connected", host_with([](View& v) {
         // 256 is the largest number allowed for both the members and the connected count; the
         // cases with 257 are refused.
         v.members = view_test_members(256);
         v.connected_count = 256;
       }),
       ""},
      {"the sender's id is no peer id", member_with([](View& v) { v.member.device_id = "xyz"; }), kSyncInvalidPeer},
      {"the sender's name is blank", member_with([](View& v) { v.member.name = " "; }), kSyncInvalidDeviceName},
      {"the sender lists a public address", member_with([](View& v) {
         v.member.addresses = {SyncPeerAddress::v4({8, 8, 8, 8}, 1)};
       }),
       kSyncAddressNotLocal},
      {"the member check comes before the port", member_with([](View& v) {
         // Port 0 alone gives kSyncRecoveryInvalid, so getting the peer code here proves that the
         // sender is checked first.
         v.port = 0;
         v.member.peer_id = "";
       }),
       kSyncInvalidPeer},
      {"port 0", member_with([](View& v) { v.port = 0; }), kSyncRecoveryInvalid},
      {"a group of 63 digits", member_with([](View& v) { v.group.pop_back(); }), kSyncRecoveryInvalid},
      {"a group with a non-hex digit", member_with([](View& v) { v.group[10] = 'g'; }), kSyncRecoveryInvalid},
      {"interval 4", member_with([](View& v) { v.interval = 4; }), kSyncRecoveryInvalid},
      {"257 members", member_with([](View& v) { v.members = view_test_members(257); }), kSyncRecoveryInvalid},
      {"a member with a bad name", member_with([](View& v) { v.members[1].name = ""; }), kSyncInvalidDeviceName},
      {"a member's public address before a bad count", member_with([](View& v) {
         // A count of 257 alone would give kSyncRecoveryInvalid; the address code shows that the
         // members are checked before the count.
         v.members[2].addresses = {SyncPeerAddress::v4({1, 2, 3, 4}, 5)};
         v.connected_count = 257;
       }),
       kSyncAddressNotLocal},
      {"two members with one device id in other cases", member_with([](View& v) {
         // The peer id is new to the list, so only the device id can clash, and it does so
         // although the letter case differs.
         v.members.push_back(Member{"D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF", view_test_id(9, '3'), "Again", {}});
       }),
       kSyncRecoveryInvalid},
      {"two members with one peer id", member_with([](View& v) { v.members[2].peer_id = kOtherPeer; }),
       kSyncRecoveryInvalid},
      {"257 connected", host_with([](View& v) { v.connected_count = 257; }), kSyncRecoveryInvalid},
      {"term and following both", host_with([&](View& v) { v.following = followed; }), kSyncRecoveryInvalid},
      {"both before a bad followed leader", host_with([](View& v) { v.following = recovery::Term{1, "nope"}; }),
       kSyncRecoveryInvalid},
      {"a followed leader that is no peer id", member_with([](View& v) { v.following = recovery::Term{1, "nope"}; }),
       kSyncInvalidPeer},
      {"following in round 0", member_with([](View& v) { v.following = recovery::Term{0, kThirdDevice}; }),
       kSyncRecoveryInvalid},
      {"following led by the sender", member_with([](View& v) { v.following = recovery::Term{2, kOtherDevice}; }),
       kSyncRecoveryInvalid},
      {"an invitation without a term", host_with([](View& v) { v.term.reset(); }), kSyncRecoveryInvalid},
      {"a term in round 0", host_with([](View& v) { v.term->round = 0; }), kSyncRecoveryInvalid},
      {"a term led by another device", host_with([](View& v) { v.term->leader = kThirdDevice; }),
       kSyncRecoveryInvalid},
      {"a term without an invitation", host_with([](View& v) { v.invitation.reset(); }), kSyncRecoveryInvalid},
      {"an invitation that does not read", host_with([](View& v) { v.invitation = "tovaline-sync://nothing"; }),
       kSyncInvalidInvitation},
      {"an invitation of another group", host_with([](View& v) {
         // The invitation reads well but carries the key of seed 2, so the refusal is about the
         // group and not about the invitation's form.
         v.invitation = format_lan_invitation(SyncPeerAddress::v4({192, 168, 5, 9}, 40000), recovery_test_key(2));
       }),
       kSyncAuthFailed},
      {"an upper-case group never matches a hosted invitation", host_with([](View& v) {
         // The group is compared as text with the one derived from the invitation's key, so upper
         // case passes as hex but fails the match.
         for (char& c : v.group) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }),
       kSyncAuthFailed},
  };
  for (const RecoveryViewCase& c : cases) {
    // The view is built only here, inside the loop, from the case's own function.
    const auto checked = validate_recovery_view(c.make());
    if (c.expected.empty())
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    else
      EXPECT_EQ(checked ? std::string("ok") : checked.error(), std::string(c.expected)) << c.name;
  }
}

TEST(RecoveryViewJson, WritesCompactlyInKeyOrderAndReadsBack) {
  // Between them the two views cover the optional fields both ways: the member's has no term and
  // no invitation, the host's has both.
  for (const View& view : {member_test_view(), host_test_view()}) {
    const std::string text = json::encode_text(view);
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    // Writing the parsed text out compactly gives the same bytes, so the encoder put no white
    // space between the tokens.
    EXPECT_EQ(json::to_compact(*parsed), text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed->as_object()) keys.push_back(key);
    // The order is not alphabetical, so the comparison holds only if both the writer and the
    // parser keep the order of the fields.
    EXPECT_EQ(keys, (std::vector<std::string>{"group", "member", "port", "enabled", "attached", "term", "following",
                                              "members", "connectedCount", "invitation", "scope", "interval"}));
    auto back = deserialize_recovery_view(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, view);
  }
  const std::string plain = json::encode_text(member_test_view());
  // An absent value is written as null and its key is kept; the next test shows that the reader
  // also takes a text without the key.
  EXPECT_NE(plain.find("\"term\":null,\"following\":null,"), std::string::npos) << plain;
  EXPECT_NE(plain.find("\"invitation\":null,"), std::string::npos) << plain;
  const std::string host = json::encode_text(host_test_view());
  EXPECT_NE(host.find("\"term\":{\"round\":4,\"leader\":\"" + kOtherDevice + "\"}"), std::string::npos) << host;
  EXPECT_NE(host.find("\"member\":{\"deviceId\":\"" + kOtherDevice + "\",\"peerId\":\"" + kOtherPeer +
                      "\",\"name\":\"Other\",\"addresses\":[]}"),
            std::string::npos)
      << host;
  EXPECT_NE(host.find("\"addresses\":[\"192.168.5.9:41000\"]"), std::string::npos) << host;
}

// The text of `view` with the first `from` replaced by `to`.
std::string edited(const View& view, const std::string& from, const std::string& to) {
  std::string text = json::encode_text(view);
  const auto at = text.find(from);
  // Without this check, a search text that no longer matches would leave the view unedited and the
  // test would try the wrong text.
  EXPECT_NE(at, std::string::npos) << from;
  // Guarded because replace throws when given npos, which would end the test before its other
  // cases had run.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(RecoveryViewJson, ReadsTheOptionalKeysAsAbsentAndAllowsWhiteSpace) {
  const View plain = member_test_view();
  // Takes out both keys in one edit; the view read must equal the one written with nulls.
  auto without = deserialize_recovery_view(edited(plain, "\"term\":null,\"following\":null,", ""));
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(*without, plain);
  auto no_invitation = deserialize_recovery_view(edited(plain, "\"invitation\":null,", ""));
  ASSERT_TRUE(no_invitation) << no_invitation.error();
  EXPECT_EQ(*no_invitation, plain);

  std::string spaced = json::encode_text(host_test_view());
  // The search goes on 3 characters later, past the comma and the two inserted ones: after a comma
  // at 10 it resumes at 13. The edit does not know about strings, so a name holding a comma would
  // be changed too and the comparison below would fail.
  for (std::size_t at = spaced.find(','); at != std::string::npos; at = spaced.find(',', at + 3))
    spaced.insert(at + 1, " \n");
  // White space around the whole object has to be allowed as well as between its parts.
  spaced = "\t" + spaced + " \r\n";
  auto read = deserialize_recovery_view(spaced);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, host_test_view());
}

TEST(RecoveryViewJson, RefusesEveryTextOutsideTheRecord) {
  const View plain = member_test_view();
  const View host = host_test_view();
  // Used both as the text to find and as the start of its replacement, which lets a case add a key
  // directly after the port or repeat it.
  const std::string port = "\"port\":41001";
  struct TextCase {
    const char* name;
    std::string text;
  };
  // Most entries make a single edit to a valid text. The array forms carry the right values in the
  // right order, so it is the shape alone that is refused, and 65536 is the first number that does
  // not fit 16 bits.
  const std::vector<TextCase> cases = {
      {"an extra key", edited(plain, port, port + ",\"extra\":1")},
      {"no scope", edited(plain, ",\"scope\":" + json::encode_text(plain.scope), "")},
      {"no members", edited(plain, "\"members\":", "\"others\":")},
      {"a repeated key", edited(plain, port, port + "," + port)},
      {"a repeated optional key", edited(plain, "\"term\":null,", "\"term\":null,\"term\":null,")},
      {"a port as text", edited(plain, port, "\"port\":\"41001\"")},
      {"a port over 16 bits", edited(plain, port, "\"port\":65536")},
      {"a negative count", edited(plain, "\"connectedCount\":0", "\"connectedCount\":-1")},
      {"an interval of null", edited(plain, "\"interval\":5", "\"interval\":null")},
      {"a group as a number", edited(plain, "\"group\":\"" + plain.group + "\"", "\"group\":7")},
      {"the sender as an array",
       edited(plain, json::encode_text(plain.member),
              "[\"" + kOtherDevice + "\",\"" + kOtherPeer + "\",\"Other\",[]]")},
      {"a member as an array",
       edited(plain, json::encode_text(plain.members[0]),
              "[\"" + kLocalDevice + "\",\"" + kLocalPeer + "\",\"This one\",[]]")},
      {"a member with an extra key", edited(plain, "\"name\":\"This one\"", "\"name\":\"This one\",\"x\":1")},
      {"a member without addresses", edited(plain, "\"name\":\"Other\",\"addresses\":[]", "\"name\":\"Other\"")},
      {"an address that does not read", edited(plain, "192.168.5.9:41000", "192.168.5.9")},
      {"a term as an array", edited(host, "{\"round\":4,\"leader\":\"" + kOtherDevice + "\"}",
                                    "[4,\"" + kOtherDevice + "\"]")},
      {"a term with an extra key", edited(host, "\"round\":4,", "\"round\":4,\"since\":1,")},
      {"a term without its leader", edited(host, "\"round\":4,\"leader\":\"" + kOtherDevice + "\"", "\"round\":4")},
      {"an invitation as a number", edited(host, "\"invitation\":\"" + *host.invitation + "\"", "\"invitation\":1")},
      {"the view as an array", "[\"" + plain.group + "\"]"},
      {"text after the view", json::encode_text(plain) + " x"},
      {"two views", json::encode_text(plain) + json::encode_text(plain)},
  };
  for (const TextCase& c : cases) {
    auto read = deserialize_recovery_view(c.text);
    // All these texts give the same code, unlike the checks of a parsed view, which have several.
    // A text that is wrongly accepted shows up as "read" in the failure message.
    EXPECT_EQ(read ? std::string("read") : read.error(), kSyncInvalidMessage) << c.name << ": " << c.text;
  }
}

// Works on a state built in memory, without a loader or a file, so each test can set the fields it
// needs directly.
class LocalRecoveryView : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<TestClock>();
    set_clock(clock_);
    state_.document = recovery_test_document();
    // A state with no path counts as not loaded, as the test of the switches shows; here the path
    // only has to be present.
    state_.path = "/nowhere/lan-group-recovery.json";
  }
  void TearDown() override { set_clock(nullptr); }

  // Key seed 1 is the key of the remembered room, so the session belongs to that group; any other
  // seed makes it a session of a different group.
  static LanSyncStatus running(std::string_view phase, std::uint8_t key_seed = 1) {
    LanSyncStatus status;
    status.state = std::string(phase);
    status.device_name = "Desk";
    status.local_peer_id = kLocalPeer;
    status.invitation =
        format_lan_invitation(SyncPeerAddress::v4({192, 168, 5, 1}, 40000), recovery_test_key(key_seed));
    // This device is in the list itself, so three entries stand for two connected peers.
    status.peers = {PeerInfo{kLocalPeer, "Desk"}, PeerInfo{kOtherPeer, "Other"}, PeerInfo{kThirdPeer, "Third"}};
    return status;
  }
  // On an error the check fails and an empty view is returned, so the calling test goes on without
  // reading a value that is not there.
  View view_of(const LanSyncStatus& status, bool allowed = true) {
    auto view = recovery_room_view(state_, status, 41500, allowed);
    EXPECT_TRUE(view) << view.error();
    return view ? *view : View{};
  }

  std::shared_ptr<TestClock> clock_;
  RecoveryState state_;
};

TEST_F(LocalRecoveryView, AHostReportsItsTermInvitationAndPeers) {
  // The blocked device is remembered but never reported.
  state_.document.blocked = {kThirdDevice};
  // The blocked device is among the remembered members and among the session's peers, so its
  // absence from the view can only come from the block list.
  state_.document.room->members.emplace(kThirdDevice, recovery_test_member(kThirdDevice, kThirdPeer, "Third"));
  const LanSyncStatus status = running(kLanStateHosting);
  const View view = view_of(status, false);
  const recovery::Room& room = *state_.document.room;

  EXPECT_EQ(view.group, room_id_from_group_key(room.secret));
  EXPECT_EQ(view.member, (Member{kLocalDevice, kLocalPeer, "Desk", {}}));
  EXPECT_EQ(view.port, 41500);
  // Follows the `allowed` argument, passed as false above; the caller decides it and the view just
  // carries it.
  EXPECT_FALSE(view.enabled);
  EXPECT_FALSE(view.attached);
  EXPECT_EQ(view.term, room.term);
  EXPECT_EQ(view.following, std::nullopt);
  EXPECT_EQ(view.invitation, status.invitation);
  // Three peers less this device. The blocked one still counts here, although it is left out of
  // the members.
  EXPECT_EQ(view.connected_count, 2u);
  EXPECT_EQ(view.members, (std::vector<Member>{room.members.at(kLocalDevice), room.members.at(kOtherDevice)}));
  EXPECT_EQ(view.scope, room.scope);
  EXPECT_EQ(view.interval, room.interval);
  EXPECT_TRUE(validate_recovery_view(view));

  LanSyncStatus alone = status;
  // With no peers at all the count has to stay 0; taking this device off an empty list would wrap
  // the unsigned number.
  alone.peers.clear();
  EXPECT_EQ(view_of(alone).connected_count, 0u);
}

TEST_F(LocalRecoveryView, ASessionOfAnotherGroupOrNoneReportsNoTermNorAttachment) {
  LanSyncStatus idle;
  idle.device_name = "Desk";
  for (const LanSyncStatus& status :
       {running(kLanStateHosting, 2), running(kLanStateConnected, 2), running(kLanStateStopped), idle}) {
    // The connection is marked as just made in each round, so a missing followed term comes from
    // the session and not from an old mark.
    state_.connected_at = clock_->monotonic();
    const View view = view_of(status);
    EXPECT_EQ(view.term, std::nullopt) << status.state;
    EXPECT_EQ(view.following, std::nullopt) << status.state;
    EXPECT_EQ(view.invitation, std::nullopt) << status.state;
    EXPECT_EQ(view.connected_count, 0u) << status.state;
    EXPECT_FALSE(view.attached) << status.state;
    EXPECT_TRUE(validate_recovery_view(view)) << status.state;
  }
}

TEST_F(LocalRecoveryView, AMemberFollowsOnlyWhileItsConnectionIsRecent) {
  // The leader must be the other device, because the document's own term is led by this one and a
  // member cannot follow itself.
  state_.document.room->term = recovery::Term{7, kOtherDevice};
  const LanSyncStatus status = running(kLanStateConnected);
  const MonoInstant mark = clock_->monotonic();
  struct Age {
    const char* name;
    std::optional<MonoInstant> connected_at;
    bool following;
  };
  // A mark 5.5 seconds old still counts and one of exactly 6 seconds does not, so the limit lies
  // after the first and no later than the second. A mark ahead of the clock counts as recent.
  const std::vector<Age> ages = {
      {"never marked", std::nullopt, false},
      {"just now", mark, true},
      {"five and a half seconds", mark - 5500ms, true},
      {"six seconds", mark - 6s, false},
      {"marked in the clock's future", mark + 30s, true},
  };
  for (const Age& age : ages) {
    state_.connected_at = age.connected_at;
    const View view = view_of(status);
    // Attachment depends on the session alone, so it stays true after the followed term has been
    // dropped for age.
    EXPECT_TRUE(view.attached) << age.name;
    EXPECT_EQ(view.term, std::nullopt) << age.name;
    EXPECT_EQ(view.following, age.following ? std::optional(recovery::Term{7, kOtherDevice}) : std::nullopt)
        << age.name;
  }
}

TEST_F(LocalRecoveryView, NoRoomIsNotRunning) {
  // The status still says hosting, so the refusal comes from the missing room and not from the
  // session.
  state_.document.room.reset();
  auto view = recovery_room_view(state_, running(kLanStateHosting), 41500, true);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), kSyncNotRunning);
}

TEST_F(LocalRecoveryView, RecoveryIsAllowedByTheSwitchOfTheRoomsPhase) {
  struct Allowed {
    const char* name;
    bool loaded;
    std::optional<std::string> storage_error;
    bool room_active;
    bool expected;
  };
  // The two switches are set to opposite values, so the answer tells which one was asked: an
  // active room gives true through `enabled`, an inactive one false through `startup`.
  state_.document.enabled = true;
  state_.document.startup = false;
  // A storage error blocks recovery only for the failed load and the failed save; the last case
  // shows another code being passed over.
  const std::vector<Allowed> cases = {
      {"active room: the repair switch", true, std::nullopt, true, true},
      {"not yet active: the connect switch", true, std::nullopt, false, false},
      {"not loaded", false, std::nullopt, true, false},
      {"after a failed save", true, std::string(kSyncRecoverySaveFailed), true, false},
      {"after a failed load", true, std::string(kSyncRecoveryLoadFailed), true, false},
      {"after another failure", true, std::string("SYNC_RANDOM_FAILED"), true, true},
  };
  for (const Allowed& c : cases) {
    state_.path = c.loaded ? std::optional<std::filesystem::path>("/x/lan-group-recovery.json") : std::nullopt;
    state_.storage_error = c.storage_error;
    state_.room_active = c.room_active;
    EXPECT_EQ(recovery_allowed_locked(state_), c.expected) << c.name;
  }
}

// Runs the whole build against shared runtime parts. The scratch folder holds no recovery file, so
// the load succeeds with a fresh document that has no room.
class BuiltRecoveryView : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_->status = std::make_shared<LanSyncStatusHandle>(LanSyncStatus{});
    shared_->recovery = new_discovery_runtime();
    // The context shares these objects with the fixture, so a status set later through set_status
    // is what the next build sees.
    context_.shared = shared_;
    context_.recovery_port = 41600;
    ASSERT_TRUE(load_group_recovery_state(*shared_->recovery, scratch_.path(), kLocalDevice));
  }
  void set_status(LanSyncStatus status) {
    PoisonLock lock(shared_->status->mutex);
    shared_->status->status = std::move(status);
  }
  static LanSyncStatus hosting() {
    LanSyncStatus status;
    status.state = std::string(kLanStateHosting);
    status.device_name = "Desk";
    status.local_peer_id = kLocalPeer;
    // Seed 3 is a group the fresh document does not know, so a view of it can only come from
    // recording the session first.
    status.invitation = format_lan_invitation(SyncPeerAddress::v4({192, 168, 5, 1}, 40000), recovery_test_key(3));
    status.peers = {PeerInfo{kLocalPeer, "Desk"}};
    return status;
  }

  ::tova::testing::ScratchDir scratch_;
  std::shared_ptr<LanRuntimeShared> shared_ = std::make_shared<LanRuntimeShared>();
  LanRuntimeContext context_;
};

TEST_F(BuiltRecoveryView, RemembersTheRunningGroupBeforeReportingIt) {
  set_status(hosting());
  auto view = build_local_recovery_view(context_);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->group, room_id_from_key(recovery_test_key(3)));
  // A newly remembered group that this device hosts starts in round 1 with this device as its
  // leader.
  EXPECT_EQ(view->term, (recovery::Term{1, kLocalDevice}));
  EXPECT_EQ(view->port, 41600);
  // A fresh document: the room has not been active since the load, so the connect switch decides.
  EXPECT_TRUE(view->enabled);
  EXPECT_TRUE(validate_recovery_view(*view)) << validate_recovery_view(*view).error();
  PoisonLock lock(shared_->recovery->mutex);
  // Looks into the state as well, since the view alone would not show that the room was kept.
  ASSERT_TRUE(shared_->recovery->document.room);
  EXPECT_EQ(shared_->recovery->document.room->secret, hex_encode_bytes(recovery_test_key(3)));
}

TEST_F(BuiltRecoveryView, RefusesWithoutARoomAfterLeavingOrUnderAPoisonedLock) {
  // Stopped, nothing remembered.
  auto none = build_local_recovery_view(context_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kSyncNotRunning);

  set_status(hosting());
  // Leaves a room remembered, so the next refusal is due to the `left` flag and not to a missing
  // room.
  ASSERT_TRUE(build_local_recovery_view(context_));
  {
    PoisonLock lock(shared_->recovery->mutex);
    shared_->recovery->document.left = true;
  }
  // Left: the unforced recording keeps off, and the view is refused.
  auto left = build_local_recovery_view(context_);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error(), kSyncNotRunning);

  // `left` is still set and gave kSyncNotRunning just before, so the different code below shows
  // that the lock is dealt with first. This step comes last because the mark stays on for the rest
  // of the test.
  shared_->session_change.mark_poisoned();
  auto poisoned = build_local_recovery_view(context_);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), kSyncStateUnavailable);
}

TEST_F(BuiltRecoveryView, ReturnsTheRecordingsFailure) {
  LanSyncStatus status = hosting();
  // Without a peer id the hosted group cannot be recorded. The build has to hand on that failure's
  // own code and not fall back to kSyncNotRunning, although no room is remembered.
  status.local_peer_id.reset();
  set_status(status);
  auto view = build_local_recovery_view(context_);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), kSyncInvalidPeer);
}

}  // namespace
}  // namespace tova::lan_sync
