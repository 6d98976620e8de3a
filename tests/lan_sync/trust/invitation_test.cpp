#include "lan_sync/trust/invitation.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "core/crypto.h"
#include "lan_sync/codes.h"

namespace tova::lan_sync {
namespace {

GroupKey invitation_test_key(std::uint8_t first) {
  GroupKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i * 7);
  return key;
}

const std::string kInvitationTestPrefix(kLanInvitationPrefix);
const GroupKey kInvitationTestKey = invitation_test_key(3);
const std::string kInvitationTestKeyText =
    format_lan_invitation(SyncPeerAddress::v4({127, 0, 0, 1}, 1), kInvitationTestKey)
        .substr(kInvitationTestPrefix.size() + std::string("127.0.0.1:1/").size());

// The key text with its last character's two unused low bits set.
std::string invitation_key_text_with_loose_bits() {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text = kInvitationTestKeyText;
  text.back() = alphabet[alphabet.find(text.back()) | 1];
  return text;
}

TEST(LanInvitation, FormatsThePrefixAddressAndUnpaddedUrlSafeKey) {
  const std::string text = format_lan_invitation(SyncPeerAddress::v4({192, 168, 1, 20}, 53817), kInvitationTestKey);
  EXPECT_EQ(text, kInvitationTestPrefix + "192.168.1.20:53817/" + kInvitationTestKeyText);
  EXPECT_EQ(kInvitationTestKeyText.size(), 43u);
  EXPECT_EQ(kInvitationTestKeyText.find_first_of("+/="), std::string::npos);

  // A key whose encoding needs both URL-safe symbols.
  GroupKey high{};
  high.fill(0xFF);
  high[1] = 0xFB;
  const std::string high_text = format_lan_invitation(SyncPeerAddress::v4({10, 0, 0, 1}, 9), high);
  EXPECT_NE(high_text.find('_'), std::string::npos);
  EXPECT_NE(high_text.find('-'), std::string::npos);
  auto parsed = parse_lan_invitation(high_text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->key, high);
}

TEST(LanInvitation, ParsesOrRefusesInTheOrderOfItsSteps) {
  const std::string ok = "ok";
  const std::string invalid(kSyncInvalidInvitation);
  const std::string not_local(kSyncAddressNotLocal);
  struct Case {
    std::string text;
    std::string expected;  // "ok" or the code
    SyncPeerAddress address{};
  } cases[] = {
      {kInvitationTestPrefix + "192.168.1.20:53817/" + kInvitationTestKeyText, ok,
       SyncPeerAddress::v4({192, 168, 1, 20}, 53817)},
      {" \t\n" + kInvitationTestPrefix + "10.1.2.3:7/" + kInvitationTestKeyText + "\r\n ", ok,
       SyncPeerAddress::v4({10, 1, 2, 3}, 7)},
      // Unicode white space (U+3000) is stripped too.
      {"\u3000" + kInvitationTestPrefix + "10.1.2.3:7/" + kInvitationTestKeyText, ok,
       SyncPeerAddress::v4({10, 1, 2, 3}, 7)},
      {kInvitationTestPrefix + "[fe80::1%4]:5000/" + kInvitationTestKeyText, ok,
       SyncPeerAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5000, 4)},
      {"TOVALINE-SYNC://10.1.2.3:7/" + kInvitationTestKeyText, invalid},
      {kInvitationTestPrefix, invalid},
      {"tovaline-sync:/", invalid},
      {kInvitationTestPrefix + "10.1.2.3:7", invalid},
      {kInvitationTestPrefix + "10.1.2.3/" + kInvitationTestKeyText, invalid},
      {kInvitationTestPrefix + "host.local:7/" + kInvitationTestKeyText, invalid},
      {kInvitationTestPrefix + "/" + kInvitationTestKeyText, invalid},
      // The address is judged before the key: a public address wins over a broken key.
      {kInvitationTestPrefix + "8.8.8.8:53/" + kInvitationTestKeyText, not_local},
      {kInvitationTestPrefix + "8.8.8.8:53/not-a-key", not_local},
      {kInvitationTestPrefix + "10.1.2.3:0/" + kInvitationTestKeyText, not_local},
      {kInvitationTestPrefix + "[2001:db8::1]:5000/" + kInvitationTestKeyText, not_local},
      {kInvitationTestPrefix + "[::ffff:10.1.2.3]:5000/" + kInvitationTestKeyText, not_local},
      {kInvitationTestPrefix + "10.1.2.3:7/" + kInvitationTestKeyText + "=", invalid},
      {kInvitationTestPrefix + "10.1.2.3:7/" + kInvitationTestKeyText.substr(0, 42), invalid},
      {kInvitationTestPrefix + "10.1.2.3:7/" + kInvitationTestKeyText + "/", invalid},
      {kInvitationTestPrefix + "10.1.2.3:7/" + kInvitationTestKeyText.substr(0, 42) + "=", invalid},
      {kInvitationTestPrefix + "10.1.2.3:7/" + kInvitationTestKeyText.substr(0, 42) + "+", invalid},
      {kInvitationTestPrefix + "10.1.2.3:7/" + invitation_key_text_with_loose_bits(), invalid},
      // Over 256 bytes after trimming: refused before the address is looked at.
      {kInvitationTestPrefix + "8.8.8.8:53/" + std::string(230, 'A'), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_lan_invitation(c.text);
    if (c.expected == ok) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->address, c.address);
      EXPECT_EQ(parsed->key, kInvitationTestKey);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.expected);
    }
  }
}

TEST(LanInvitation, LengthBoundIs256BytesAfterTrimming) {
  // A public address shows whether the text got past the length step: it is judged next.
  const std::string head = kInvitationTestPrefix + "8.8.8.8:53/";
  const std::string at_bound = head + std::string(256 - head.size(), 'A');
  const std::string over = at_bound + "A";
  const struct {
    std::string text;
    std::string_view expected;
  } cases[] = {
      {at_bound, kSyncAddressNotLocal},
      {"  \n" + at_bound + "\t ", kSyncAddressNotLocal},
      {over, kSyncInvalidInvitation},
  };
  for (const auto& c : cases) {
    auto parsed = parse_lan_invitation(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.expected) << c.text.size();
  }
}

TEST(RoomIdentity, DependsOnTheKeyAlone) {
  const std::string a = format_lan_invitation(SyncPeerAddress::v4({192, 168, 1, 2}, 1000), kInvitationTestKey);
  const std::string b = format_lan_invitation(
      SyncPeerAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 2000), kInvitationTestKey);
  const std::string other = format_lan_invitation(SyncPeerAddress::v4({192, 168, 1, 2}, 1000), invitation_test_key(4));
  auto room_a = room_id_from_invitation(a);
  auto room_b = room_id_from_invitation(b);
  auto room_other = room_id_from_invitation(other);
  ASSERT_TRUE(room_a && room_b && room_other);
  EXPECT_EQ(*room_a, *room_b);
  EXPECT_NE(*room_a, *room_other);
  EXPECT_EQ(room_a->size(), 64u);
  EXPECT_EQ(room_a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Not the digest of the bare key: the label is hashed in front of it.
  EXPECT_NE(*room_a, sha256_hex_of(std::string(kInvitationTestKey.begin(), kInvitationTestKey.end())));

  const std::string hex = hex_encode_bytes(kInvitationTestKey);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(room_id_from_group_key(hex), *room_a);
  EXPECT_EQ(room_id_from_group_key(upper), *room_a);
  EXPECT_EQ(room_id_from_group_key(hex.substr(0, 63)), "");
  EXPECT_EQ(room_id_from_group_key(hex.substr(0, 63) + "g"), "");

  auto refused = room_id_from_invitation(kInvitationTestPrefix + "8.8.8.8:53/" + kInvitationTestKeyText);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSyncAddressNotLocal);
}

TEST(GroupKeyHex, ReadsExactly64DigitsOfEitherCase) {
  const std::string hex = hex_encode_bytes(kInvitationTestKey);
  std::string mixed = hex;
  for (std::size_t i = 0; i < mixed.size(); i += 2)
    mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
  for (const std::string& accepted : {hex, mixed}) {
    auto key = parse_group_key_hex(accepted);
    ASSERT_TRUE(key) << accepted;
    EXPECT_EQ(*key, kInvitationTestKey);
  }
  for (const std::string& refused : {hex.substr(0, 63), hex + "0", " " + hex.substr(1), hex.substr(0, 63) + "g",
                                     hex.substr(0, 62) + "\n", std::string()}) {
    auto key = parse_group_key_hex(refused);
    ASSERT_FALSE(key) << refused;
    EXPECT_EQ(key.error(), kSyncRecoveryInvalid);
  }
  const std::uint8_t two[] = {0x00, 0xAB};
  EXPECT_EQ(hex_encode_bytes(two), "00ab");
}

TEST(RandomHexId, Gives32LowerCaseDigitsThatDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto id = new_random_hex_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace tova::lan_sync
