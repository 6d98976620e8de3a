/*
 * Runs the host's and the invited device's ends of a pairing connection over a socket pair and
 * checks what may pass between them. The host's exchange sends a request and waits for its answer;
 * the guest reads the request under its current id, and its answer moves that id on by one. The
 * tests set or compare request_id on the channels to show how far the conversation has come. The
 * later tests need no socket: they feed plaintexts to the decoder, count ids and validate offers
 * directly.
 */
#include "lan_sync/pairing/pairing_frames.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lan_sync/codes.h"
#include "lan_sync/transport/connection.h"
#include "pairing_test_wire.h"

namespace tova::lan_sync {
namespace {

// Has the 64 hex digits that offer validation asks for, so tests can spoil it by one digit.
const std::string kFramesRoomId(64, 'c');
constexpr FrameDirection kRequest = FrameDirection::Request;
constexpr FrameDirection kResponse = FrameDirection::Response;
const std::string kFramesMemberId = "00112233445566778899aabbccddeeff";

// The seed shifts both inputs: seed 7 starts the secret at 7 and the nonce at 21, seed 8 at 8 and
// 24. Keys from the two seeds therefore have no input byte in common at the same position.
SyncConnectionKeys frames_keys(std::uint8_t seed) {
  std::array<std::uint8_t, 32> secret{};
  std::array<std::uint8_t, 32> nonce{};
  for (std::size_t i = 0; i < 32; ++i) {
    secret[i] = static_cast<std::uint8_t>(seed + i);
    nonce[i] = static_cast<std::uint8_t>(seed * 3 + i);
  }
  return *derive_sync_session_keys(secret, nonce);
}

SyncConnection frames_connection(int fd) { return pairing_test_connection(fd, kInviteConfirmationPreset); }

// Two channels over one socket pair, in the confirmation settings, with the same keys.
struct FramesChannelPair {
  PairingChannel host;
  PairingChannel guest;
};

// Both channels start at request id zero. With equal keys on both ends, it is the frame direction
// that tells a request from an answer.
FramesChannelPair frames_channel_pair() {
  const auto fds = pairing_test_socket_pair();
  FramesChannelPair pair;
  pair.host.connection = frames_connection(fds[0]);
  pair.guest.connection = frames_connection(fds[1]);
  pair.host.keys = pair.guest.keys = frames_keys(7);
  return pair;
}

// Passes validate_pairing_offer as it stands; tests that need a bad offer change a copy.
Offer frames_offer() {
  Offer offer;
  offer.room_id = kFramesRoomId;
  offer.name = "Studio";
  offer.scope.images = true;
  offer.members = {PeerInfo{kFramesMemberId, "Desk"}};
  return offer;
}

// Puts the number big-endian into the last eight bytes and leaves the first eight zero: 0x100
// gives 1 in byte 14 and 0 in byte 15.
RequestId frames_id(std::uint64_t low) {
  RequestId id{};
  for (std::size_t i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(low >> (8 * i));
  return id;
}

std::vector<std::uint8_t> frames_sealed(const SyncConnectionKeys& keys, FrameDirection direction, const RequestId& id,
                                      std::string_view json, bool attachment = false) {
  // Ten real attachment bytes, so the flag and the content agree. The span refers to this vector
  // while the frame is sealed.
  const std::vector<std::uint8_t> extra(10, 0x33);
  auto frame = seal_frame(keys, direction, id, json,
                          attachment ? std::optional<std::span<const std::uint8_t>>(extra) : std::nullopt);
  EXPECT_TRUE(frame.ok()) << frame.error();
  std::vector<std::uint8_t> bytes(frame->header_bytes.begin(), frame->header_bytes.end());
  bytes.insert(bytes.end(), frame->body.begin(), frame->body.end());
  return bytes;
}

// Bytes waiting on `fd` without blocking.
std::size_t frames_pending(int fd) {
  // Receiving takes the bytes off the socket, so a second call would not count them again. The
  // buffer of 131,072 bytes is larger than any frame sent here, so one call is enough. An error or
  // a closed peer counts as zero too.
  std::vector<std::uint8_t> buffer(1 << 17);
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The JSON length that makes a body of `body` bytes: flag, length, JSON, tag.
constexpr std::size_t frames_json_for_body(std::size_t body) { return body - kFrameBodyPrefixSize - kFrameBodyTagSize; }

TEST(PairingFrames, ExchangesRunInOrderUnderGrowingRequestIds) {
  FramesChannelPair pair = frames_channel_pair();
  const ClientMessage offer{ClientMessage::Offer{frames_offer()}};
  const ClientMessage grant{ClientMessage::Grant{"invitation text", frames_offer()}};
  std::vector<ClientMessage> seen;
  std::thread guest([&] {
    // A request is read before its reply goes out, because the answer belongs to the id of the
    // current exchange. A failing ASSERT in here ends only this thread's function.
    for (const ServerMessage& reply : {ServerMessage{ServerMessage::Accepted{}},
                                       ServerMessage{ServerMessage::Joined{kFramesMemberId}}}) {
      auto request = pair.guest.read_request();
      ASSERT_TRUE(request.ok()) << request.error();
      seen.push_back(*request);
      ASSERT_TRUE(pair.guest.answer(reply).ok());
    }
  });
  // Blocks until the guest has answered, which is why the guest runs on its own thread.
  auto first = pair.host.exchange(offer);
  auto second = pair.host.exchange(grant);
  // Joined before the assertions: an ASSERT that returned with the thread still joinable would end
  // the process. The join also makes it correct to read `seen` here without a lock.
  guest.join();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*first, ServerMessage{ServerMessage::Accepted{}});
  EXPECT_EQ(*second, ServerMessage{ServerMessage::Joined{kFramesMemberId}});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], offer);
  EXPECT_EQ(seen[1], grant);
  // The exchanges used ids 0 and 1, so both ends now stand at 2, ready for a third.
  EXPECT_EQ(pair.host.request_id, frames_id(2));
  EXPECT_EQ(pair.guest.request_id, frames_id(2));
}

TEST(PairingFrames, InvitedDeviceRefusesEveryTamperedRequest) {
  const SyncConnectionKeys keys = frames_keys(7);
  const std::string cancel = R"({"kind":"cancel"})";
  std::string at_limit = cancel;
  // The padding is valid JSON white space, so the two texts differ only in size: a body of 16,384
  // bytes reads and one of 16,385 is refused.
  at_limit.resize(frames_json_for_body(16'384), ' ');
  std::string over_limit = cancel;
  over_limit.resize(frames_json_for_body(16'385), ' ');
  const std::string offer_json = write_client_message_json(ClientMessage{ClientMessage::Offer{frames_offer()}});
  std::string grant_extra = write_client_message_json(ClientMessage{ClientMessage::Grant{"text", frames_offer()}});
  // Goes in just before the closing brace, so the text stays well-formed JSON and the unknown key
  // is the only reason to refuse it.
  grant_extra.insert(grant_extra.size() - 1, R"(,"extra":1)");
  std::vector<std::uint8_t> body_flipped = frames_sealed(keys, kRequest, frames_id(1), cancel);
  // The header is untouched and passes, so the body has to be read before the change can be found.
  body_flipped[kFrameHeaderSize + 3] ^= 0x01;

  // A refusal at the header leaves the body unread: nothing of it is taken in.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string_view> code;  // none: it reads
    // Tells a refusal at the header from one that needed the body, which the error code alone
    // cannot: kSyncAuthFailed occurs with both.
    bool body_read;
  } cases[] = {
      {"the exchange's own id", frames_sealed(keys, kRequest, frames_id(1), offer_json), std::nullopt,
       true},
      {"a body of exactly 16,384 bytes", frames_sealed(keys, kRequest, frames_id(1), at_limit),
       std::nullopt, true},
      {"the previous exchange's id repeated", frames_sealed(keys, kRequest, frames_id(0), cancel),
       kSyncRequestMismatch, false},
      {"a later id", frames_sealed(keys, kRequest, frames_id(2), cancel), kSyncRequestMismatch, false},
      {"a body of 16,385 bytes", frames_sealed(keys, kRequest, frames_id(1), over_limit),
       kSyncMessageTooLarge, false},
      {"the host's own answer reflected", frames_sealed(keys, kResponse, frames_id(1), cancel),
       kSyncAuthFailed, false},
      {"sealed under other keys", frames_sealed(frames_keys(8), kRequest, frames_id(1), cancel),
       kSyncAuthFailed, false},
      {"a body byte changed", body_flipped, kSyncAuthFailed, true},
      {"an attachment flag", frames_sealed(keys, kRequest, frames_id(1), cancel, true),
       kSyncInvalidMessage, true},
      {"a grant with an extra key", frames_sealed(keys, kRequest, frames_id(1), grant_extra),
       kSyncInvalidMessage, true},
  };
  for (const auto& c : cases) {
    FramesChannelPair pair = frames_channel_pair();
    // Starting at 1 leaves room on both sides, so id 0 can stand for a repeated request and id 2
    // for one that comes too early.
    pair.guest.request_id = frames_id(1);  // one exchange is over
    // The raw bytes go out from the host's socket; a big frame needs a reader on the other side.
    std::thread writer([&] {
      (void)write_all_before_deadline(pair.host.connection, c.bytes);
    });
    auto request = pair.guest.read_request();
    // Once the writer is done, the whole frame has been sent, so the bytes counted below are
    // exactly those the reader left behind.
    writer.join();
    if (!c.code) {
      ASSERT_TRUE(request.ok()) << c.what << ": " << request.error();
    } else {
      ASSERT_FALSE(request.ok()) << c.what;
      EXPECT_EQ(request.error(), *c.code) << c.what;
    }
    // A frame is its header followed by its body, so after a refusal at the header all of this
    // must still be waiting.
    const std::size_t body = c.bytes.size() - kFrameHeaderSize;
    EXPECT_EQ(frames_pending(pair.guest.connection.socket.get()), c.body_read ? 0 : body) << c.what;
    EXPECT_EQ(pair.guest.request_id, frames_id(1)) << c.what;  // only an answer moves it
  }
}

TEST(PairingFrames, WriterStopsAtTheLimitAndTheDeadline) {
  const std::string prefix =
      write_client_message_json(ClientMessage{ClientMessage::Grant{"", frames_offer()}});
  // The grant in `prefix` has an empty invitation, so each added letter lengthens the JSON by one
  // byte. With `fill` letters the body is exactly 16,384 bytes, and one more letter makes 16,385.
  const std::size_t fill = frames_json_for_body(16'384) - prefix.size();
  for (const auto& [extra, fits] : {std::pair<std::size_t, bool>{0, true}, {1, false}}) {
    FramesChannelPair pair = frames_channel_pair();
    const ClientMessage grant{ClientMessage::Grant{std::string(fill + extra, 'i'), frames_offer()}};
    // Written and later read on the same thread, so the socket buffer has to take the whole frame.
    auto written = write_client_message(pair.host.connection, pair.host.keys, frames_id(0), grant);
    if (fits) {
      ASSERT_TRUE(written.ok()) << written.error();
      auto read = pair.guest.read_request();
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, grant);
    } else {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error(), kSyncMessageTooLarge);
      // The size is checked before the first byte goes out, so the peer does not see part of a
      // frame that cannot be finished.
      EXPECT_EQ(frames_pending(pair.guest.connection.socket.get()), 0u);
    }
  }

  FramesChannelPair late = frames_channel_pair();
  // The deadline is already past when the answer starts, so nothing may reach the host even though
  // the socket would accept it.
  late.guest.connection.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  auto answered = late.guest.answer(ServerMessage{ServerMessage::Waiting{}});
  ASSERT_FALSE(answered.ok());
  EXPECT_EQ(answered.error(), kSyncTimeout);
  EXPECT_EQ(frames_pending(late.host.connection.socket.get()), 0u);
  // An answer that was not sent does not finish the exchange, so the id stays where it was.
  EXPECT_EQ(late.guest.request_id, frames_id(0));
}

TEST(PairingFrames, DecodesOnlyAWellFormedPlaintext) {
  const std::string cancel = R"({"kind":"cancel"})";
  // Builds the content of a body as it is before sealing: a flag byte, the length in four
  // big-endian bytes, the JSON, then spaces. The length is passed separately from the text, so a
  // case can state a wrong one.
  const auto plaintext = [](std::uint8_t flag, std::uint32_t length, std::string_view json, std::size_t trailing) {
    std::vector<std::uint8_t> out = {flag, static_cast<std::uint8_t>(length >> 24),
                                     static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
                                     static_cast<std::uint8_t>(length)};
    out.insert(out.end(), json.begin(), json.end());
    out.insert(out.end(), trailing, 0x20);
    return out;
  };
  // This is 17, the same as for the text with the unknown kind, so that case has a correct length
  // and fails only on the word.
  const auto n = static_cast<std::uint32_t>(cancel.size());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool reads;
  } cases[] = {
      {"flag 0, nothing after", plaintext(0, n, cancel, 0), true},
      {"fewer than five bytes", {0, 0, 0, 0}, false},
      {"flag 2", plaintext(2, n, cancel, 0), false},
      {"length past the end", plaintext(0, n + 1, cancel, 0), false},
      {"flag 0 with bytes after the JSON", plaintext(0, n, cancel, 10), false},
      // Pairing messages never carry an attachment, so flag 1 is refused even when all else reads.
      {"flag 1 with bytes after the JSON", plaintext(1, n, cancel, 10), false},
      {"an unknown kind", plaintext(0, 17, R"({"kind":"cancer"})", 0), false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_client_message(c.bytes);
    EXPECT_EQ(decoded.ok(), c.reads) << c.what;
    // The causes are not told apart: a short header, a wrong length and an unknown kind all give
    // the same code.
    if (!c.reads && !decoded.ok()) EXPECT_EQ(decoded.error(), kSyncInvalidMessage) << c.what;
  }
}

// Adding one to eight full low bytes must carry into byte 7, which a counter kept in the low half
// alone would miss.
TEST(PairingFrames, RequestIdCountsAsOneBigEndianNumber) {
  RequestId low_full{};
  for (std::size_t i = 8; i < 16; ++i) low_full[i] = 0xff;
  RequestId carried{};
  carried[7] = 1;
  RequestId all_full{};
  all_full.fill(0xff);
  EXPECT_EQ(next_pairing_request_id(RequestId{}), frames_id(1));
  EXPECT_EQ(next_pairing_request_id(frames_id(0xff)), frames_id(0x100));
  EXPECT_EQ(next_pairing_request_id(low_full), carried);  // the high 64 bits come first
  // The largest id wraps around to zero instead of failing.
  EXPECT_EQ(next_pairing_request_id(all_full), RequestId{});
}

// Some offers have two bad fields, and the expected code shows which is checked first: the
// device's name before the room id, and a member's name before that member's id.
TEST(PairingOffer, ValidationStopsAtTheFirstBadField) {
  const std::string long_name(65, 'n');
  struct Case {
    const char* what;
    Offer offer;
    std::optional<std::string_view> code;
  } cases[] = {
      {"a valid offer", frames_offer(), std::nullopt},
      {"upper-case room id and member id", [] {
         Offer o = frames_offer();
         // Hex digits are accepted in either letter case, for the room and for members.
         o.room_id = std::string(64, 'C');
         o.members[0].id = "00112233445566778899AABBCCDDEEFF";
         return o;
       }(), std::nullopt},
      {"no members", [] {
         Offer o = frames_offer();
         // An empty member list is valid, so the checks on members must cope with having nothing
         // to look at.
         o.members.clear();
         return o;
       }(), std::nullopt},
      {"blank device name, before a bad room id", [] {
         Offer o = frames_offer();
         o.name = "  ";
         o.room_id = "short";
         return o;
       }(), kSyncInvalidDeviceName},
      {"room id of 63 digits", [] {
         Offer o = frames_offer();
         o.room_id.pop_back();
         return o;
       }(), kSyncPairInvalidOffer},
      {"room id with a non-hex digit", [] {
         Offer o = frames_offer();
         o.room_id[10] = 'g';
         return o;
       }(), kSyncPairInvalidOffer},
      {"member name too long, before its bad id", [&] {
         Offer o = frames_offer();
         o.members[0].name = long_name;
         o.members[0].id = "x";
         return o;
       }(), kSyncInvalidDeviceName},
      {"second member's id", [] {
         Offer o = frames_offer();
         // The first member is valid, so this offer is refused only if the check goes on to the
         // second.
         o.members.push_back(PeerInfo{"0011", "Laptop"});
         return o;
       }(), kSyncInvalidPeer},
  };
  for (const auto& c : cases) {
    auto checked = validate_pairing_offer(c.offer);
    if (!c.code) {
      EXPECT_TRUE(checked.ok()) << c.what << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.ok()) << c.what;
      EXPECT_EQ(checked.error(), *c.code) << c.what;
    }
  }
}

}  // namespace
}  // namespace tova::lan_sync
