#include "lan_sync/trust/recovery_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/recovery/recovery_test_support.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using namespace recovery_testing;
using ::tova::testing::read_file;
using ::tova::testing::ScratchDir;
using ::tova::testing::write_file;

std::string recovery_file_text(const recovery::Document& document) { return json::encode_text(document); }

// The text with its first `from` recovery_replaced by `to` (the fixture must hold it).
std::string recovery_replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string recovery_read_verdict(const std::string& text) {
  auto read = read_group_recovery_document(text, kLocalDevice);
  return read ? "ok" : read.error();
}

TEST(GroupRecoveryFile, WritesCompactJsonInDeclaredOrder) {
  recovery::Document plain = recovery::default_recovery_document(kLocalDevice);
  EXPECT_EQ(recovery_file_text(plain), R"({"version":1,"deviceId":")" + kLocalDevice +
                                           R"(","enabled":true,"startup":true,"left":false,"blocked":[],"room":null})");

  const std::string text = recovery_file_text(recovery_test_document());
  const auto room_at = text.find(R"("room":{"secret":")");
  ASSERT_NE(room_at, std::string::npos);
  EXPECT_NE(text.find(R"(,"localPeer":")" + kLocalPeer + R"(","term":{"round":3,"leader":")" + kLocalDevice +
                      R"("},"scope":{"selection":)"),
            std::string::npos);
  EXPECT_NE(text.find(R"(,"interval":5,"members":{")" + kLocalDevice + R"(":{"deviceId":")" + kLocalDevice +
                      R"(","peerId":")" + kLocalPeer + R"(","name":"This one","addresses":[]},")" + kOtherDevice +
                      R"(":{"deviceId":")" + kOtherDevice + R"(","peerId":")" + kOtherPeer +
                      R"(","name":"Other","addresses":["192.168.5.9:41000"]}}}})"),
            std::string::npos);

  std::string entry = "{";
  serialize_recovery_room(entry, std::nullopt);
  EXPECT_EQ(entry, R"({"room":null)");
  entry = R"({"a":1)";
  serialize_recovery_room(entry, recovery_test_document().room);
  EXPECT_EQ(entry, R"({"a":1,)" + text.substr(room_at, text.size() - room_at - 1));
}

TEST(GroupRecoveryFile, ReadsBackWhatItWrote) {
  ScratchDir scratch;
  const fs::path path = scratch.path() / kRecoveryFileName;
  const recovery::Document document = recovery_test_document();
  ASSERT_TRUE(write_group_recovery_file(path, document));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = read_group_recovery_document(read_file(path), kLocalDevice);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, document);
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1);
}

TEST(GroupRecoveryFile, StrictReadingRefusesAnyOtherShape) {
  const std::string text = recovery_file_text(recovery_test_document());
  const std::string member_open = R"({"deviceId":")" + kOtherDevice + R"(",)";
  const std::vector<std::string> refused = {
      recovery_replaced(text, R"("version":1,)", R"("version":1,"extra":0,)"),
      recovery_replaced(text, R"("secret":)", R"("extra":0,"secret":)"),
      recovery_replaced(text, R"("round":3,)", R"("round":3,"extra":0,)"),
      recovery_replaced(text, member_open, member_open + R"("extra":0,)"),
      recovery_replaced(text, R"("version":1,)", R"("version":1,"version":1,)"),
      recovery_replaced(text, member_open, member_open + R"("deviceId":")" + kOtherDevice + R"(",)"),
      recovery_replaced(text, R"("left":false,)", ""),
      recovery_replaced(text, R"(,"leader":")" + kLocalDevice + "\"", ""),
      recovery_replaced(text, R"(,"addresses":["192.168.5.9:41000"])", ""),
      text.substr(0, text.size() - 1),
      // A member in the array form its record takes elsewhere.
      recovery_replaced(text,
                        R"({"deviceId":")" + kOtherDevice + R"(","peerId":")" + kOtherPeer +
                            R"(","name":"Other","addresses":["192.168.5.9:41000"]})",
                        R"([")" + kOtherDevice + R"(",")" + kOtherPeer + R"(","Other",["192.168.5.9:41000"]])"),
      recovery_replaced(text, R"("enabled":true)", R"("enabled":"true")"),
      recovery_replaced(text, R"("version":1)", R"("version":1.0)"),
      recovery_replaced(text, R"("round":3)", R"("round":-3)"),
      recovery_replaced(text, R"("blocked":[)", R"("blocked":[1,)"),
      recovery_replaced(text, R"("192.168.5.9:41000")", R"("host.local:41000")"),
      recovery_replaced(text, R"("interval":5)", R"("interval":4294967296)"),
      text + " x",
      text + "{}",
      "[" + text + "]",
      "",
      // The room key must be there: null or an object.
      recovery_replaced(recovery_file_text(recovery::default_recovery_document(kLocalDevice)), R"(,"room":null)", ""),
      recovery_replaced(recovery_file_text(recovery::default_recovery_document(kLocalDevice)), R"("room":null)",
                        R"("room":[])"),
  };
  for (const auto& bad : refused) EXPECT_EQ(recovery_read_verdict(bad), kSyncRecoveryLoadFailed) << bad;

  EXPECT_EQ(
      recovery_read_verdict(" \n\t" + recovery_replaced(text, R"("left":false,)", R"( "left" : false , )") + "\r\n"),
      "ok");
}

TEST(GroupRecoveryFile, ChecksTheDocumentRoomAndMembersWithTheirOwnCodes) {
  using Edit = std::function<void(recovery::Document&)>;
  const auto room = [](const std::function<void(recovery::Room&)>& f) {
    return Edit([f](recovery::Document& d) { f(*d.room); });
  };
  const auto other = [](const std::function<void(Member&)>& f) {
    return Edit([f](recovery::Document& d) { f(d.room->members.at(kOtherDevice)); });
  };
  const auto add_members = [](int count) {
    return [count](recovery::Room& r) {
      for (int i = 0; i < count; ++i) {
        char id[33];
        std::snprintf(id, sizeof id, "%032x", i + 1);
        char peer[33];
        std::snprintf(peer, sizeof peer, "f%031x", i + 1);
        r.members.emplace(id, Member{id, peer, "m", {}});
      }
    };
  };
  const std::string ok = "ok";
  const struct {
    const char* what;
    Edit edit;
    std::string expected;
  } cases[] = {
      {"as written", [](recovery::Document&) {}, ok},
      {"no room", [](recovery::Document& d) { d.room.reset(); }, ok},
      {"version 2", [](recovery::Document& d) { d.version = 2; }, std::string(kSyncRecoveryLoadFailed)},
      {"foreign device", [](recovery::Document& d) { d.device_id = kOtherDevice; },
       std::string(kSyncRecoveryLoadFailed)},
      {"device id in upper case", [](recovery::Document& d) { d.device_id = "00112233445566778899AABBCCDDEEFF"; },
       std::string(kSyncRecoveryLoadFailed)},
      {"256 blocked",
       [](recovery::Document& d) {
         d.blocked.assign(256, "C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF");
         d.room.reset();
       },
       ok},
      {"257 blocked", [](recovery::Document& d) { d.blocked.assign(257, kOtherDevice); },
       std::string(kSyncRecoveryLoadFailed)},
      {"blocked id short", [](recovery::Document& d) { d.blocked.push_back("abc"); }, std::string(kSyncInvalidPeer)},
      {"secret short", room([](recovery::Room& r) { r.secret.pop_back(); }), std::string(kSyncRecoveryInvalid)},
      {"secret not hex", room([](recovery::Room& r) { r.secret.back() = 'x'; }), std::string(kSyncRecoveryInvalid)},
      {"secret upper case", room([](recovery::Room& r) { r.secret = std::string(64, 'A'); }), ok},
      {"local peer bad", room([](recovery::Room& r) { r.local_peer = "x"; }), std::string(kSyncInvalidPeer)},
      {"interval 4", room([](recovery::Room& r) { r.interval = 4; }), std::string(kSyncRecoveryInvalid)},
      {"interval 10", room([](recovery::Room& r) { r.interval = 10; }), ok},
      {"254 more members", room(add_members(254)), ok},
      {"255 more members", room(add_members(255)), std::string(kSyncRecoveryInvalid)},
      {"round 0 empty leader", room([](recovery::Room& r) {
         r.term = {0, ""};
       }),
       ok},
      {"round 0 any leader", room([](recovery::Room& r) {
         r.term = {0, "anything"};
       }),
       ok},
      {"round 1 empty leader", room([](recovery::Room& r) {
         r.term = {1, ""};
       }),
       std::string(kSyncInvalidPeer)},
      {"member under another key", room([](recovery::Room& r) {
         r.members.emplace("d0d1d2d3d4d5d6d7d8d9dadbdcdddedf", recovery_test_member(kOtherDevice, "e0", "x"));
         r.members["d0d1d2d3d4d5d6d7d8d9dadbdcdddedf"].peer_id = "e0e1e2e3e4e5e6e7e8e9eaebecedeeef";
       }),
       std::string(kSyncRecoveryInvalid)},
      {"two members share a peer id", other([](Member& m) { m.peer_id = kLocalPeer; }),
       std::string(kSyncRecoveryInvalid)},
      {"two members share a peer id in two cases",
       other([](Member& m) { m.peer_id = "10112233445566778899AABBCCDDEEFF"; }), std::string(kSyncRecoveryInvalid)},
      {"the local peer in another case",
       room([](recovery::Room& r) { r.local_peer = "10112233445566778899AABBCCDDEEFF"; }), ok},
      {"without this device", room([](recovery::Room& r) { r.members.erase(kLocalDevice); }),
       std::string(kSyncRecoveryInvalid)},
      {"this device under another peer", room([](recovery::Room& r) { r.local_peer = kOtherPeer; }),
       std::string(kSyncRecoveryInvalid)},
      {"member device id bad", room([](recovery::Room& r) {
         auto m = r.members.at(kOtherDevice);
         r.members.erase(kOtherDevice);
         m.device_id = "zz";
         r.members.emplace("zz", m);
       }),
       std::string(kSyncInvalidPeer)},
      {"member peer id bad", other([](Member& m) { m.peer_id = "zz"; }), std::string(kSyncInvalidPeer)},
      {"member name blank", other([](Member& m) { m.name = "  "; }), std::string(kSyncInvalidDeviceName)},
      {"8 addresses", other([](Member& m) { m.addresses.assign(8, m.addresses[0]); }), ok},
      {"9 addresses", other([](Member& m) { m.addresses.assign(9, m.addresses[0]); }),
       std::string(kSyncRecoveryInvalid)},
      {"public address", other([](Member& m) {
         m.addresses.push_back(SyncPeerAddress::v4({8, 8, 8, 8}, 53));
       }),
       std::string(kSyncAddressNotLocal)},
      {"no address", other([](Member& m) { m.addresses.clear(); }), ok},
  };
  for (const auto& c : cases) {
    recovery::Document document = recovery_test_document();
    c.edit(document);
    EXPECT_EQ(recovery_read_verdict(recovery_file_text(document)), c.expected) << c.what;
  }
}

TEST(GroupRecoveryFile, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  ScratchDir scratch;
  const fs::path path = scratch.path() / kRecoveryFileName;
  ASSERT_TRUE(write_group_recovery_file(path, recovery::default_recovery_document(kLocalDevice)));
  const std::string old_bytes = read_file(path);

  const fs::path taken = scratch.path() / "taken";
  fs::create_directories(taken / "inside");
  auto over_folder = write_group_recovery_file(taken, recovery_test_document());
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error(), kSyncRecoverySaveFailed);

  auto no_folder = write_group_recovery_file(scratch.path() / "missing" / kRecoveryFileName, recovery_test_document());
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), kSyncRecoverySaveFailed);
  EXPECT_FALSE(fs::exists(scratch.path() / "missing"));

  EXPECT_EQ(read_file(path), old_bytes);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(scratch.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{std::string(kRecoveryFileName), "taken"}));
}

}  // namespace
}  // namespace tova::lan_sync
