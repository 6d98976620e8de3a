#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/model/pairing.h"
#include "lan_sync/transport/connection.h"
#include "lan_sync/transport/frames.h"
#include "lan_sync/transport/keys.h"

namespace tova::lan_sync {
namespace {

// The ten switches a scope requires, with pasteGroups left out (it reads false).
constexpr const char* kPairingScopeText =
    R"({"images":true,"ocr":true,"favorites":false,"annotations":false,"paste":true,"pasteText":true,)"
    R"("pasteImages":false,"pasteFavorites":false,"files":true,"fileFavorites":false})";
const std::string kRoomId(64, 'a');
const std::string kPeerA = "0123456789abcdef0123456789abcdef";
const std::string kPeerB = "fedcba9876543210fedcba9876543210";

std::string pairing_offer_text(const std::string& members = R"([{"id":")" + kPeerA + R"(","name":"Desk"}])") {
  return R"({"roomId":")" + kRoomId + R"(","name":"Studio","scope":)" + kPairingScopeText + R"(,"members":)" +
         members + "}";
}

Offer pairing_expected_offer() {
  Offer offer;
  offer.room_id = kRoomId;
  offer.name = "Studio";
  offer.scope.images = offer.scope.ocr = offer.scope.paste = offer.scope.paste_text = offer.scope.files = true;
  offer.members = {PeerInfo{kPeerA, "Desk"}};
  return offer;
}

// The reader's description of a refusal, or "" when the text reads.
std::string pairing_decode_error_client(const std::string& text) {
  auto parsed = parse_lan_message_json(text);
  if (!parsed) return "unparsed";
  auto decoded = json::decode<ClientMessage>(*parsed);
  return decoded ? "" : decoded.error();
}

TEST(PairingClientMessage, ReadsEveryVariantInObjectAndArrayForm) {
  const Offer offer = pairing_expected_offer();
  const std::string offer_text = pairing_offer_text();
  struct Case {
    const char* what;
    std::string text;
    ClientMessage expected;
  } cases[] = {
      {"offer, kind first", R"({"kind":"offer","offer":)" + offer_text + "}", {ClientMessage::Offer{offer}}},
      {"offer, kind last", R"({"offer":)" + offer_text + R"(,"kind":"offer"})", {ClientMessage::Offer{offer}}},
      {"grant", R"({"kind":"grant","invitation":"tovaline-sync://x","offer":)" + offer_text + "}",
       {ClientMessage::Grant{"tovaline-sync://x", offer}}},
      {"grant, keys reversed", R"({"offer":)" + offer_text + R"(,"invitation":"tovaline-sync://x","kind":"grant"})",
       {ClientMessage::Grant{"tovaline-sync://x", offer}}},
      {"cancel alone", R"({"kind":"cancel"})", {ClientMessage::Cancel{}}},
      {"cancel ignores further keys, repeated ones too",
       R"({"offer":1,"kind":"cancel","x":{"y":[null]},"x":2,"invitation":null})", {ClientMessage::Cancel{}}},
      {"offer as an array", R"(["offer",)" + offer_text + "]", {ClientMessage::Offer{offer}}},
      {"grant as an array", R"(["grant","tovaline-sync://x",)" + offer_text + "]",
       {ClientMessage::Grant{"tovaline-sync://x", offer}}},
      {"cancel as an array", R"(["cancel"])", {ClientMessage::Cancel{}}},
      {"offer given positionally inside the message",
       R"({"kind":"offer","offer":[")" + kRoomId + R"(","Studio",)" + kPairingScopeText + R"(,[[")" + kPeerA +
           R"(","Desk"]]]})",
       {ClientMessage::Offer{offer}}},
      {"white space around the value", "\n {\"kind\" : \"cancel\"} \t\r\n", {ClientMessage::Cancel{}}},
  };
  for (const auto& c : cases) {
    auto read = read_client_message(c.text, false);
    ASSERT_TRUE(read.ok()) << c.what << ": " << pairing_decode_error_client(c.text);
    EXPECT_EQ(*read, c.expected) << c.what;
  }
}

TEST(PairingClientMessage, OfferValuesAreReadNotJudged) {
  // Lengths, names and peer ids are the invited device's checks, not the reader's.
  std::string members = R"([{"id":"x","name":""},{"id":")" + kPeerB + R"(","name":"Laptop"}])";
  std::string text = R"({"kind":"offer","offer":)" + pairing_offer_text(members) + "}";
  text.replace(text.find(kRoomId), kRoomId.size(), std::string(63, 'A'));
  auto read = read_client_message(text, false);
  ASSERT_TRUE(read.ok()) << pairing_decode_error_client(text);
  const auto& offer = std::get<ClientMessage::Offer>(read->message).offer;
  EXPECT_EQ(offer.room_id, std::string(63, 'A'));
  EXPECT_EQ(offer.members, (std::vector<PeerInfo>{{"x", ""}, {kPeerB, "Laptop"}}));
  EXPECT_FALSE(offer.scope.paste_groups);

  auto empty = read_client_message(R"({"kind":"offer","offer":)" + pairing_offer_text("[]") + "}", false);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(std::get<ClientMessage::Offer>(empty->message).offer.members.empty());
}

TEST(PairingClientMessage, RefusesEveryMalformedMessage) {
  const std::string offer = pairing_offer_text();
  const std::string offer_entry = R"("offer":)" + offer;
  auto offer_with = [&](const std::string& from, const std::string& to) {
    std::string text = R"({"kind":"offer","offer":)" + offer + "}";
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  std::string scope_without_file_favorites = kPairingScopeText;
  scope_without_file_favorites.replace(scope_without_file_favorites.find(R"(,"fileFavorites":false)"),
                                       std::strlen(R"(,"fileFavorites":false)"), "");
  std::string deep_ok = R"({"kind":"cancel","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  std::string too_deep = R"({"kind":"cancel","x":)" + std::string(128, '[') + std::string(128, ']') + "}";
  ASSERT_TRUE(read_client_message(deep_ok, false).ok());  // 128 levels in all still read

  struct Case {
    const char* what;
    std::string text;
    const char* reason;  // a part of the reader's description ("unparsed": the parser refuses)
  } cases[] = {
      {"tag in another case", R"({"kind":"Cancel"})", "unknown variant `Cancel`, expected one of `offer`, `grant`, `cancel`"},
      {"tag not a string", R"({"kind":1})", "expected variant identifier"},
      {"no tag", "{" + offer_entry + "}", "missing field `kind`"},
      {"tag repeated", R"({"kind":"cancel","kind":"cancel"})", "duplicate field `kind`"},
      {"offer beside a foreign key", R"({"kind":"offer","extra":1,)" + offer_entry + "}", "unknown field `extra`"},
      {"offer with an invitation", R"({"kind":"offer","invitation":"i",)" + offer_entry + "}",
       "unknown field `invitation`"},
      {"offer without its offer", R"({"kind":"offer"})", "missing field `offer`"},
      {"offer given twice", R"({"kind":"offer",)" + offer_entry + "," + offer_entry + "}", "duplicate field `offer`"},
      {"offer null", R"({"kind":"offer","offer":null})", "invalid type: null, expected struct Offer"},
      {"grant without invitation", R"({"kind":"grant",)" + offer_entry + "}", "missing field `invitation`"},
      {"grant without either key: invitation first", R"({"kind":"grant"})", "missing field `invitation`"},
      {"grant without offer", R"({"kind":"grant","invitation":"i"})", "missing field `offer`"},
      {"grant invitation null", R"({"kind":"grant","invitation":null,)" + offer_entry + "}", "invalid type: null"},
      {"grant invitation a number", R"({"kind":"grant","invitation":5,)" + offer_entry + "}", "integer `5`"},
      {"grant with a foreign key", R"({"kind":"grant","invitation":"i","peer":1,)" + offer_entry + "}",
       "unknown field `peer`"},
      {"offer with a fifth key", offer_with(R"("name":"Studio")", R"("name":"Studio","port":1)"),
       "unknown field `port`"},
      {"offer without members", offer_with(R"(,"members":[{"id":")" + kPeerA + R"(","name":"Desk"}])", ""),
       "missing field `members`"},
      {"offer without roomId or name: roomId first", offer_with(R"("roomId":")" + kRoomId + R"(","name":"Studio",)", ""),
       "missing field `roomId`"},
      {"offer key repeated", offer_with(R"("name":"Studio")", R"("name":"Studio","name":"Other")"),
       "duplicate field `name`"},
      {"roomId a number", offer_with(R"(")" + kRoomId + R"(")", "7"), "integer `7`"},
      {"members an object", offer_with(R"([{"id":")" + kPeerA + R"(","name":"Desk"}])", "{}"), "expected a sequence"},
      {"member without name", offer_with(R"(,"name":"Desk")", ""), "missing field `name`"},
      {"member with a foreign key", offer_with(R"("name":"Desk")", R"("name":"Desk","addr":"x")"),
       "unknown field `addr`"},
      {"member with a repeated key", offer_with(R"("name":"Desk")", R"("name":"Desk","id":"x")"), "duplicate field `id`"},
      {"scope without a required switch", offer_with(kPairingScopeText, scope_without_file_favorites),
       "missing field `fileFavorites`"},
      {"scope with a foreign key", offer_with(R"("images":true)", R"("images":true,"video":true)"),
       "unknown field `video`"},
      {"offer array of three", R"({"kind":"offer","offer":["r","n",)" + std::string(kPairingScopeText) + "]}",
       "invalid length 3"},
      {"offer array of five", R"({"kind":"offer","offer":["r","n",)" + std::string(kPairingScopeText) + ",[],1]}",
       "invalid length 5"},
      {"offer message array without its offer", R"(["offer"])", "invalid length 0"},
      {"grant array without its offer", R"(["grant","i"])", "invalid length 1"},
      {"cancel array with an element", R"(["cancel",1])", "invalid length 1"},
      {"empty array", "[]", "invalid length 0"},
      {"a string", R"("cancel")", "invalid type: string"},
      {"null", "null", "invalid type: null"},
      {"more than 128 levels", too_deep, "unparsed"},
      {"a second value after it", R"({"kind":"cancel"} {})", "unparsed"},
      {"not JSON", R"({"kind":"cancel")", "unparsed"},
  };
  for (const auto& c : cases) {
    auto read = read_client_message(c.text, false);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.error(), kSyncInvalidMessage) << c.what;
    EXPECT_NE(pairing_decode_error_client(c.text).find(c.reason), std::string::npos)
        << c.what << ": " << pairing_decode_error_client(c.text);
  }
}

TEST(PairingClientMessage, WritesKindFirstAndReadsBack) {
  const Offer offer = pairing_expected_offer();
  const std::string scope = json::encode_text(offer.scope);
  const std::string offer_object = R"({"roomId":")" + kRoomId + R"(","name":"Studio","scope":)" + scope +
                                   R"(,"members":[{"id":")" + kPeerA + R"(","name":"Desk"}]})";
  struct Case {
    ClientMessage message;
    std::string text;
  } cases[] = {
      {{ClientMessage::Offer{offer}}, R"({"kind":"offer","offer":)" + offer_object + "}"},
      {{ClientMessage::Grant{"tovaline-sync://\"q\"", offer}},
       R"({"kind":"grant","invitation":"tovaline-sync://\"q\"","offer":)" + offer_object + "}"},
      {{ClientMessage::Cancel{}}, R"({"kind":"cancel"})"},
  };
  for (const auto& c : cases) {
    const std::string written = write_client_message_json(c.message);
    EXPECT_EQ(written, c.text);
    auto read = read_client_message(written, false);
    ASSERT_TRUE(read.ok()) << written;
    EXPECT_EQ(*read, c.message) << written;
  }
  // Every scope switch and several members survive the trip.
  Offer full = offer;
  full.scope.paste_groups = full.scope.file_clipboard_collected = true;
  full.scope.selection.tag_names = {"a", "b"};
  full.members.push_back(PeerInfo{kPeerB, "Laptop \u00e9"});
  const ClientMessage grant{ClientMessage::Grant{"inv", full}};
  auto read = read_client_message(write_client_message_json(grant), false);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, grant);
}

TEST(PairingClientMessage, OfferEntryGoesToTheOutputWhole) {
  const Offer offer = pairing_expected_offer();
  std::string taken;
  auto collect = [&](std::string_view bytes) -> Status<> {
    taken.append(bytes);
    return ok_status();
  };
  ASSERT_TRUE(write_offer_json(collect, offer).ok());
  EXPECT_EQ(taken, R"("offer":)" + json::encode_text(offer));
  EXPECT_EQ(taken.rfind(R"("offer":{"roomId":")", 0), 0u);

  auto full = [](std::string_view) -> Status<> { return err(std::string(kSyncMessageTooLarge)); };
  auto written = write_offer_json(full, offer);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), kSyncMessageTooLarge);
}

TEST(PairingMessages, AttachmentFlagRefusesEvenAReadableMessage) {
  EXPECT_TRUE(read_client_message(R"({"kind":"cancel"})", false).ok());
  auto client = read_client_message(R"({"kind":"cancel"})", true);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error(), kSyncInvalidMessage);
  EXPECT_TRUE(read_server_message(R"({"kind":"waiting"})", false).ok());
  auto server = read_server_message(R"({"kind":"waiting"})", true);
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error(), kSyncInvalidMessage);
}

TEST(PairingServerMessage, ReadsAndRefusesByKind) {
  struct Case {
    const char* text;
    std::optional<ServerMessage> expected;  // none: refused
  } cases[] = {
      {R"({"kind":"waiting"})", ServerMessage{ServerMessage::Waiting{}}},
      {R"({"kind":"waiting","extra":[1],"extra":{}})", ServerMessage{ServerMessage::Waiting{}}},
      {R"({"note":"x","kind":"accepted"})", ServerMessage{ServerMessage::Accepted{}}},
      {R"({"kind":"declined","code":5})", ServerMessage{ServerMessage::Declined{}}},
      {R"({"kind":"failed","code":"SYNC_JOIN_CONNECT_FAILED"})",
       ServerMessage{ServerMessage::Failed{"SYNC_JOIN_CONNECT_FAILED"}}},
      {R"({"peer_id":"0123456789abcdef0123456789abcdef","kind":"joined"})",
       ServerMessage{ServerMessage::Joined{"0123456789abcdef0123456789abcdef"}}},
      {R"({"kind":"joined","peer_id":"p","name":"Desk"})", std::nullopt},
      {R"({"kind":"joined","peerId":"p"})", std::nullopt},
      {R"({"kind":"joined","peer_id":"p","peer_id":"q"})", std::nullopt},
      {R"({"kind":"failed"})", std::nullopt},
      {R"({"kind":"failed","code":null})", std::nullopt},
      {R"({"kind":"failed","code":"X","detail":"y"})", std::nullopt},
      {R"({"kind":"Failed","code":"X"})", std::nullopt},
      {R"({"kind":"waiting","kind":"waiting"})", std::nullopt},
      {R"({"code":"X"})", std::nullopt},
      {R"(["waiting"])", std::nullopt},  // answers are objects only
      {R"({"kind":"waiting"}x)", std::nullopt},
      {R"("waiting")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_server_message(c.text, false);
    ASSERT_EQ(read.ok(), c.expected.has_value()) << c.text;
    if (c.expected)
      EXPECT_EQ(*read, *c.expected) << c.text;
    else
      EXPECT_EQ(read.error(), kSyncInvalidMessage) << c.text;
  }
}

TEST(PairingServerMessage, WritesKindFirstAndReadsBack) {
  struct Case {
    ServerMessage message;
    const char* text;
  } cases[] = {
      {{ServerMessage::Waiting{}}, R"({"kind":"waiting"})"},
      {{ServerMessage::Accepted{}}, R"({"kind":"accepted"})"},
      {{ServerMessage::Declined{}}, R"({"kind":"declined"})"},
      {{ServerMessage::Failed{"SYNC_PAIR_EXPIRED"}}, R"({"kind":"failed","code":"SYNC_PAIR_EXPIRED"})"},
      {{ServerMessage::Joined{"0123456789abcdef0123456789abcdef"}},
       R"({"kind":"joined","peer_id":"0123456789abcdef0123456789abcdef"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_server_message_json(c.message), c.text);
    auto read = read_server_message(c.text, false);
    ASSERT_TRUE(read.ok()) << c.text;
    EXPECT_EQ(*read, c.message) << c.text;
  }
}

TEST(PairingMember, WritesItsKeysInOrderWithAddressTextsAndReadsBack) {
  const SyncPeerAddress link_local =
      SyncPeerAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7000, 4);
  SyncPeerAddress unscoped = link_local;
  unscoped.scope_id = 0;
  const Member member{"dev-1", kPeerA, "Desk \"2\"",
                      {SyncPeerAddress::v4({192, 168, 77, 1}, 7000), link_local, unscoped}};
  std::string out;
  write_member_json(out, member);
  EXPECT_EQ(out, R"({"deviceId":"dev-1","peerId":")" + kPeerA +
                     R"(","name":"Desk \"2\"","addresses":["192.168.77.1:7000","[fe80::1%4]:7000","[fe80::1]:7000"]})");
  auto read = json::decode<Member>(*parse_lan_message_json(out));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, member);
  auto positional =
      json::decode<Member>(*parse_lan_message_json(R"(["d","p","n",["[fd00::1:0:0:ab]:9"]])"));
  ASSERT_TRUE(positional.ok()) << positional.error();
  EXPECT_EQ(positional->addresses,
            std::vector<SyncPeerAddress>{SyncPeerAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0xab}, 9)});

  struct Case {
    const char* text;
    const char* reason;
  } refused[] = {
      {R"({"deviceId":"d","peerId":"p","name":"n"})", "missing field `addresses`"},
      {R"({"deviceId":"d","peerId":"p","addresses":[]})", "missing field `name`"},
      {R"({"deviceId":"d","peerId":"p","name":"n","addresses":[1]})", "invalid type: integer `1`, expected a socket address"},
      {R"({"deviceId":"d","peerId":"p","name":"n","addresses":["192.168.77.1"]})", "expected a socket address"},
      {R"({"deviceId":"d","peerId":"p","name":"n","addresses":["fe80::1:7000"]})", "expected a socket address"},
      {R"({"deviceId":"d","peerId":"p","name":"n","addresses":null})", "invalid type: null"},
      {R"({"deviceId":"d","peerId":"p","name":"n","addresses":[],"port":1})", "unknown field `port`"},
      {R"({"deviceId":"d","deviceId":"e","peerId":"p","name":"n","addresses":[]})", "duplicate field `deviceId`"},
  };
  for (const auto& c : refused) {
    auto decoded = json::decode<Member>(*parse_lan_message_json(c.text));
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_NE(decoded.error().find(c.reason), std::string::npos) << c.text << ": " << decoded.error();
  }
}

}  // namespace
}  // namespace tova::lan_sync
