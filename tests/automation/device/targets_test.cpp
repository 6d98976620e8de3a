/*
 * Checks how a device target is read from and written to JSON, how it is turned into peer IDs
 * against a LAN status, and how a transfer's input record is serialized. The first three tests are
 * tables of cases, and error texts are compared exactly, so rewording a message breaks them.
 * Decoding accepts empty and repeated selections; it is resolve_transfer_targets that refuses
 * them, so a change to either side has to be weighed against both tables.
 */
#include "automation/device/targets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "lan_sync/status/lan_status.h"

namespace tova::automation::target_tests {
namespace {

// Also spelled out as a literal in the JSON expected by the DeviceTransferInput test, so the two
// change together.
const std::string kSelf = "self-peer";
// One text answers several refusals: an empty selection, an ID that is not connected, nobody else
// in the room, and more than 100 targets.
const std::string kSelect = "Select at least one currently connected device ID; never fall back to all devices";

// Keeps the IDs as given, order and repeats included; a plain Target{} stands for all devices.
Target selected(std::vector<std::string> ids) { return Target{Target::Selected{std::move(ids)}}; }

TEST(DeviceTargetTest, ReadsBothFormsAndWritesTheModeFirst) {
  struct Case {
    const char* text;
    Target expected;
  };
  // The object form takes its keys in any order, while the array form goes by position: mode
  // first, then the ID list.
  const std::vector<Case> cases = {
      {R"({"mode":"all"})", Target{}},
      {R"(["all"])", Target{}},
      {R"({"mode":"selected","deviceIds":[]})", selected({})},
      {R"({"deviceIds":["b","a","b"],"mode":"selected"})", selected({"b", "a", "b"})},  // repeats kept for now
      {R"(["selected",["x"]])", selected({"x"})},
  };
  for (const Case& c : cases) {
    auto read = json::decode_text<Target>(c.text);
    // ASSERT ends the test on a failed read, so the dereference below only meets a result that
    // holds a value.
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
  EXPECT_EQ(json::encode_text(Target{}), R"({"mode":"all"})");
  EXPECT_EQ(json::encode_text(selected({"b", "a"})), R"({"mode":"selected","deviceIds":["b","a"]})");
  // An empty selection must still write its array: without it the text would be refused on reading
  // with "missing field `deviceIds`".
  EXPECT_EQ(json::to_compact(json::encode(selected({}))), R"({"mode":"selected","deviceIds":[]})");
}

TEST(DeviceTargetTest, RefusedShapesGiveTheReadersTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The mode decides which fields are allowed: `all` takes none, so even an empty deviceIds is
  // refused, while `selected` needs exactly that one. A bad mode is reported ahead of the missing
  // list, as the row with only "Selected" shows.
  const std::vector<Case> cases = {
      {R"({"mode":"all","deviceIds":[]})", "unknown field `deviceIds`, there are no fields"},
      {R"({"mode":"selected"})", "missing field `deviceIds`"},
      {R"({"mode":"selected","deviceIds":[],"extra":1})", "unknown field `extra`, expected `deviceIds`"},
      {R"({"mode":"Selected"})", "unknown variant `Selected`, expected `all` or `selected`"},
      {R"({"mode":"any"})", "unknown variant `any`, expected `all` or `selected`"},
      {R"({"mode":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"deviceIds":["a"]})", "missing field `mode`"},
      {R"({})", "missing field `mode`"},
      {R"("all")", "invalid type: string \"all\", expected internally tagged enum Target"},
      {R"(null)", "invalid type: null, expected internally tagged enum Target"},
      {R"({"mode":"selected","deviceIds":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"mode":"selected","deviceIds":[1]})", "invalid type: integer `1`, expected a string"},
      // By position: an empty array lacks the mode, as an object without it does.
      {R"([])", "missing field `mode`"},
      {R"(["Selected",["a"]])", "unknown variant `Selected`, expected `all` or `selected`"},
      {R"([1])", "invalid type: integer `1`, expected variant identifier"},
      {R"(["selected",[true]])", "invalid type: boolean `true`, expected a string"},
  };
  for (const Case& c : cases) {
    auto read = json::decode_text<Target>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
  // The array form names the alternative too; a wrong count fails without a value.
  for (const char* text : {R"(["selected"])", R"(["all",["a"]])", R"(["selected",["a"],1])"})
    EXPECT_FALSE(json::decode_text<Target>(text)) << text;
}

lan_sync::LanSyncStatus session(std::string state, std::optional<std::string> local, std::vector<std::string> peers) {
  lan_sync::LanSyncStatus status;
  status.state = std::move(state);
  status.local_peer_id = std::move(local);
  // The second field differs from the ID, so an answer built from the wrong field would not match.
  for (auto& id : peers) status.peers.push_back(lan_sync::PeerInfo{id, "Desk " + id});
  return status;
}

TEST(ResolveTransferTargetsTest, ChecksInOrderAndNeverWidensASelection) {
  // The status lists the local peer among its peers, so the row for all devices expects only a and
  // b.
  const auto hosting = session("hosting", kSelf, {kSelf, "a", "b"});
  std::vector<std::string> many;
  // Makes p0 to p100, one more than the 100 targets a transfer may have.
  for (int i = 0; i < 101; ++i) many.push_back("p" + std::to_string(i));
  std::vector<std::string> crowd_peers = many;
  crowd_peers.push_back(kSelf);
  // Holds 102 peers, 101 of them besides the local one: choosing all must fail here rather than be
  // cut down to 100.
  const auto crowd = session("connected", kSelf, crowd_peers);
  std::vector<std::string> hundred(many.begin(), many.begin() + 100);

  struct Case {
    const char* name;
    lan_sync::LanSyncStatus status;
    Target target;
    std::vector<std::string> ids;  // the answer when no error
    // Empty marks a row that must succeed; when it is set, ids is not compared.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"all in a room", hosting, Target{}, {"a", "b"}, ""},
      {"selection keeps its order", hosting, selected({"b", "a"}), {"b", "a"}, ""},
      {"member of a room", session("connected", kSelf, {"host", kSelf}), Target{}, {"host"}, ""},
      {"a hundred selected", crowd, selected(hundred), hundred, ""},
      // The state decides before anything else, even with ids that could never match.
      {"stopped", session("stopped", kSelf, {"a"}), selected({"a", "a"}), {},
       "No active device connection; connect devices in Tovaline first"},
      {"unknown state", session("joining", kSelf, {"a"}), Target{}, {},
       "No active device connection; connect devices in Tovaline first"},
      {"no local peer", session("hosting", std::nullopt, {"a"}), selected({"zz"}), {}, "No local session"},
      {"alone in a room, all", session("hosting", kSelf, {kSelf}), Target{}, {}, kSelect},
      {"alone in a room, selected", session("hosting", kSelf, {}), selected({"a"}), {}, kSelect},
      {"empty selection", hosting, selected({}), {}, kSelect},
      {"one id not connected", hosting, selected({"a", "gone"}), {}, kSelect},
      {"the device itself", hosting, selected({kSelf}), {}, kSelect},
      {"a hundred and one selected", crowd, selected(many), {}, kSelect},
      {"a hundred and one connected, all", crowd, Target{}, {}, kSelect},
      // Not connected outranks repeated.
      {"repeat and unknown", hosting, selected({"a", "a", "gone"}), {}, kSelect},
      {"repeated id", hosting, selected({"a", "b", "a"}), {}, "Duplicate device IDs"},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_transfer_targets(c.status, c.target);
    if (c.error.empty()) {
      ASSERT_TRUE(resolved) << c.name << ": " << resolved.error();
      EXPECT_EQ(*resolved, c.ids) << c.name;
    } else {
      ASSERT_FALSE(resolved) << c.name;
      EXPECT_EQ(resolved.error(), c.error) << c.name;
    }
  }
}

TEST(DeviceTransferInputTest, WritesItsMembersInOrderWithNulls) {
  DeviceTransferInput input;
  input.version = 3;
  input.local_peer_id = kSelf;
  input.targets = {"b", "a"};
  input.target = selected({"b", "a"});
  // The accented letter must come out unescaped, while the quotes gain a backslash.
  input.text = "héllo \"x\"";
  EXPECT_EQ(json::to_compact(serialize_device_transfer_input(input)),
            R"({"version":3,"localPeerId":"self-peer","targets":["b","a"],"target":{"mode":"selected","deviceIds":["b","a"]},)"
            R"("text":"héllo \"x\"","submitted":false,"submittedAt":null,"liveVersion":null,"error":null})");

  input.submitted = true;
  input.submitted_at = -5;
  // The largest unsigned 64-bit value, which a path through a signed integer or a double could not
  // carry exactly.
  input.live_version = 18446744073709551615ull;
  input.error = "SYNC_STOPPED";
  // The targets member still holds b and a: the two are written and read independently, and the
  // round trip expects no check that they agree.
  input.target = Target{};
  const std::string text = json::to_compact(serialize_device_transfer_input(input));
  EXPECT_NE(text.find(R"("target":{"mode":"all"},)"), std::string::npos) << text;
  // The closing brace in the fragment pins error as the last member.
  EXPECT_NE(text.find(R"("submitted":true,"submittedAt":-5,"liveVersion":18446744073709551615,"error":"SYNC_STOPPED"})"),
            std::string::npos)
      << text;
  // What it writes reads back unchanged.
  auto back = json::decode_text<DeviceTransferInput>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, input);
}

}  // namespace
}  // namespace tova::automation::target_tests
