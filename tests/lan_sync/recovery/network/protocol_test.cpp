/*
 * Pushes recovery messages through a connected loopback socket pair and checks what arrives, which
 * error a bad frame yields and what a refused write leaves on the wire. Both ends share one set of
 * session keys and one stop flag, so a test changes a single thing, such as the key, the
 * direction, the id or the bytes, and looks for its effect. Bad frames are built with the general
 * sync frame functions, since the recovery writer would not produce them, and are then read with
 * the recovery reader. The key derivation and the JSON form are tested first, without a socket.
 */
#include "lan_sync/recovery/network/protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/recovery/view_test_support.h"
#include "lan_sync/transport/frame_io.h"
#include "support/lan_loopback_listener.h"

namespace tova::lan_sync {
namespace {

using namespace recovery_testing;
using namespace std::chrono_literals;

// Both ends of one recovery connection under keys derived from the recovery key.
struct ProtocolTestPair {
  // One set of keys serves both ends. The frame direction passed to each call, not a second key
  // set, tells a request from a reply.
  SyncConnectionKeys keys;
  SyncConnection client;
  SyncConnection server;
  // The same flag both connections were opened with, so storing true here stops the two ends
  // together.
  SyncStopFlag stop;
};

// The nonce is fixed, so equal seeds give equal keys. Seed 2 therefore yields keys that differ
// from the pair's only through the group key, which is how a frame of another group is made.
SyncConnectionKeys protocol_test_keys(std::uint8_t key_seed = 1) {
  SyncGreetingNonce nonce{};
  nonce.fill(0x5A);
  const SyncKey recovery_key = *derive_recovery_key(recovery_test_key(key_seed));
  return *derive_sync_session_keys(recovery_key, nonce);
}

ProtocolTestPair protocol_test_pair() {
  auto [a, b] = testing::loopback_pair();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Each descriptor passes into a UniqueFd here, so the tests may shut a socket down but must not
  // close it themselves.
  return {protocol_test_keys(), *open_group_recovery_connection(UniqueFd(a), stop),
          *open_group_recovery_connection(UniqueFd(b), stop), stop};
}

RequestId protocol_test_id(std::uint8_t fill) {
  RequestId id{};
  id.fill(fill);
  return id;
}

TEST(RecoveryKey, IsItsOwnSecretForEachGroup) {
  const GroupKey group_key = recovery_test_key(1);
  auto key = derive_recovery_key(group_key);
  ASSERT_TRUE(key);
  // Devices derive this key separately and never exchange it, so the same group key has to give
  // the same result on each call.
  EXPECT_EQ(*derive_recovery_key(group_key), *key);
  EXPECT_NE(*derive_recovery_key(recovery_test_key(2)), *key);
  // The derived key must also differ from the group key it came from, or the separation checked
  // below would be empty.
  EXPECT_NE(SyncKey(group_key), *key);

  // A greeting made under the recovery key never passes for a sync greeting, nor the reverse.
  SyncGreetingNonce nonce{};
  // Both greetings use this one nonce, so the key is the only thing that can make one of them
  // fail.
  nonce.fill(3);
  const auto recovery_greeting = *build_server_greeting(*derive_sync_session_keys(*key, nonce));
  const auto sync_greeting = *build_server_greeting(*derive_sync_session_keys(group_key, nonce));
  EXPECT_TRUE(verify_server_greeting(recovery_greeting, *key));
  EXPECT_EQ(verify_server_greeting(recovery_greeting, group_key).error(), kSyncAuthFailed);
  EXPECT_EQ(verify_server_greeting(sync_greeting, *key).error(), kSyncAuthFailed);
}

TEST(RecoveryMessageJson, WritesTargetThenViewAndReadsStrictly) {
  const Message message{kLocalDevice, host_test_view()};
  auto text = write_recovery_message_json(message);
  ASSERT_TRUE(text);
  // The exact text is compared: target comes before view and there is no whitespace between the
  // parts.
  EXPECT_EQ(*text, "{\"target\":\"" + kLocalDevice + "\",\"view\":" + json::encode_text(message.view) + "}");
  // Reading is looser than writing in one respect: whitespace around the object is accepted.
  auto back = read_recovery_message_json(" " + *text + "\n");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, message);

  const std::string view = json::encode_text(message.view);
  const std::string target = "\"target\":\"" + kLocalDevice + "\"";
  // In order: view missing, target missing, an unknown field, target given twice, target as a
  // number, view as null, an array instead of an object, and a stray bracket after a complete
  // object. All of them give the same code.
  for (const std::string& bad : {
           "{" + target + "}",
           "{\"view\":" + view + "}",
           "{" + target + ",\"view\":" + view + ",\"extra\":null}",
           "{" + target + "," + target + ",\"view\":" + view + "}",
           "{\"target\":7,\"view\":" + view + "}",
           "{" + target + ",\"view\":null}",
           "[\"" + kLocalDevice + "\"," + view + "]",
           "{" + target + ",\"view\":" + view + "}]",
       }) {
    auto read = read_recovery_message_json(bad);
    // A text that was wrongly accepted becomes "read", so the comparison fails with the offending
    // JSON printed, and error() is not called on a successful result.
    EXPECT_EQ(read ? std::string("read") : read.error(), kSyncInvalidMessage) << bad;
  }
}

TEST(RecoveryFrames, CarryOneMessageEachWayUnderItsRequestId) {
  ProtocolTestPair pair = protocol_test_pair();
  const Message request{kOtherDevice, member_test_view()};
  const RequestId id = protocol_test_id(0x11);
  // Write and read run one after the other on this thread, so the frame has to fit in the socket
  // buffers. A message near the size limit could block here.
  ASSERT_TRUE(write_recovery_message(pair.client, pair.keys, FrameDirection::Request, id, request));
  // The server takes whatever id the request carries.
  auto received = read_recovery_message(pair.server, pair.keys, FrameDirection::Request, std::nullopt);
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(received->request_id, id);
  EXPECT_EQ(received->message, request);

  // The reply reuses the request's id, which the client's read below demands as its expected id.
  const Message reply{kLocalDevice, host_test_view()};
  ASSERT_TRUE(write_recovery_message(pair.server, pair.keys, FrameDirection::Response, id, reply));
  // Opened as a plain frame: no padding or attachment flag, the message's JSON alone.
  auto raw = read_sync_frame(pair.client, pair.keys, FrameDirection::Response, id);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_FALSE(raw->body.has_attachment());
  EXPECT_EQ(raw->body.json(), *write_recovery_message_json(reply));
}

// What a reader of `kind` (expecting `expected`) makes of the bytes `send` puts on the wire.
struct ProtocolFrameCase {
  const char* name;
  std::function<void(ProtocolTestPair&)> send;
  FrameDirection kind;
  // Empty means that the reader takes any id, as a server does. A client waiting for a reply sets
  // the id it sent.
  std::optional<RequestId> expected;
  std::string_view error;
};

TEST(RecoveryFrames, RefuseEverythingButOneUnpaddedMessageForTheReader) {
  const RequestId id = protocol_test_id(0x22);
  const std::string good = *write_recovery_message_json(Message{kOtherDevice, member_test_view()});
  // Builds a send step that runs later, when its case comes up. The inner lambda copies the
  // arguments because they are gone by then.
  const auto frame = [](FrameDirection kind, RequestId request_id, std::string json,
                        std::optional<std::vector<std::uint8_t>> attachment = std::nullopt) {
    return [=](ProtocolTestPair& pair) {
      std::optional<std::span<const std::uint8_t>> extra;
      // The span points into the closure's own copy of the attachment. An empty vector still gives
      // a span, unlike nullopt, and that is how the case with flag 1 and no further bytes comes
      // about.
      if (attachment) extra = std::span<const std::uint8_t>(*attachment);
      ASSERT_TRUE(write_sync_frame(pair.client, pair.keys, kind, request_id, json, extra));
    };
  };
  // Direction and id fail differently. A request read as a reply gives kSyncAuthFailed even though
  // its id matches, while a proper reply with id 0x23 instead of 0x22 gives kSyncRequestMismatch.
  const std::vector<ProtocolFrameCase> cases = {
      {"a padded body", frame(FrameDirection::Request, id, good, std::vector<std::uint8_t>(32, 0)),
       FrameDirection::Request, std::nullopt, kSyncInvalidMessage},
      {"a flag 1 with nothing after the JSON", frame(FrameDirection::Request, id, good, std::vector<std::uint8_t>{}),
       FrameDirection::Request, std::nullopt, kSyncInvalidMessage},
      {"JSON that is no message", frame(FrameDirection::Request, id, "{\"target\":\"x\"}"), FrameDirection::Request,
       std::nullopt, kSyncInvalidMessage},
      {"a request read as a reply", frame(FrameDirection::Request, id, good), FrameDirection::Response, id,
       kSyncAuthFailed},
      {"a reply to another request", frame(FrameDirection::Response, protocol_test_id(0x23), good),
       FrameDirection::Response, id, kSyncRequestMismatch},
      {"a frame under the keys of another group",
       [&](ProtocolTestPair& pair) {
         ASSERT_TRUE(write_sync_frame(pair.client, protocol_test_keys(2), FrameDirection::Request, id, good,
                                      std::nullopt));
       },
       FrameDirection::Request, std::nullopt, kSyncAuthFailed},
      {"a body over 256 KiB announced",
       [&](ProtocolTestPair& pair) {
         // Only the header is sent, announcing one byte more than the limit. With no body on the
         // wire, the refusal has to come from the announced length.
         FrameHeader header{id, {}, kGroupRecoveryPreset.message_limit + 1};
         const auto sealed = *seal_frame_header(pair.keys, FrameDirection::Request, header);
         ASSERT_TRUE(write_all_before_deadline(pair.client, sealed));
       },
       FrameDirection::Request, std::nullopt, kSyncMessageTooLarge},
      {"a tampered body",
       [&](ProtocolTestPair& pair) {
         auto sealed = *seal_frame(pair.keys, FrameDirection::Request, id, good, std::nullopt);
         // Flips one bit of the body and leaves the header intact, so the reader gets past the
         // header and has to notice the change in the body.
         sealed.body[7] ^= 1;
         ASSERT_TRUE(write_all_before_deadline(pair.client, sealed.header_bytes));
         ASSERT_TRUE(write_all_before_deadline(pair.client, sealed.body));
       },
       FrameDirection::Request, std::nullopt, kSyncAuthFailed},
      {"a connection that ends inside the body",
       [&](ProtocolTestPair& pair) {
         auto sealed = *seal_frame(pair.keys, FrameDirection::Request, id, good, std::nullopt);
         ASSERT_TRUE(write_all_before_deadline(pair.client, sealed.header_bytes));
         // Ten bytes of the announced body, followed by the end of the stream. Without the
         // shutdown the reader would wait for the rest and not see a truncated frame.
         ASSERT_TRUE(write_all_before_deadline(pair.client, std::span(sealed.body).first(10)));
         ::shutdown(pair.client.socket.get(), SHUT_WR);
       },
       FrameDirection::Request, std::nullopt, kSyncTruncatedFrame},
  };
  for (const ProtocolFrameCase& c : cases) {
    // A fresh pair for each case, because a refused frame may leave unread bytes behind that would
    // spoil the next read.
    ProtocolTestPair pair = protocol_test_pair();
    c.send(pair);
    auto read = read_recovery_message(pair.server, pair.keys, c.kind, c.expected);
    EXPECT_EQ(read ? std::string("read") : read.error(), std::string(c.error)) << c.name;
  }
}

TEST(RecoveryFrames, AStoppedConnectionNeitherWritesNorReads) {
  ProtocolTestPair pair = protocol_test_pair();
  pair.stop->store(true);
  auto written = write_recovery_message(pair.client, pair.keys, FrameDirection::Request, protocol_test_id(2),
                                        Message{kOtherDevice, member_test_view()});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kSyncStopped);
  auto read = read_recovery_message(pair.server, pair.keys, FrameDirection::Request, std::nullopt);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), kSyncStopped);
  pair.stop->store(false);
  ::shutdown(pair.client.socket.get(), SHUT_WR);
  // The client's shutdown lets the drain reach the end of the stream. An empty result then shows
  // that the stopped write did not put even a header on the wire.
  const auto rest = testing::drain_socket(pair.server.socket.get(), 2000ms);
  EXPECT_TRUE(rest.closed);
  EXPECT_TRUE(rest.bytes.empty()) << rest.bytes.size();
}

TEST(RecoveryFrames, AMessageOverTheBodyLimitWritesNothing) {
  ProtocolTestPair pair = protocol_test_pair();
  View view = member_test_view();
  // Long names: far past 256 KiB, though no member check runs on writing.
  view.members = {};
  // 160 names of 2000 bytes make 320,000 bytes, against a limit of 262,144, before any other field
  // is counted.
  for (int i = 0; i < 160; ++i)
    view.members.push_back(Member{kThirdDevice, kThirdPeer, std::string(2000, 'n'), {}});
  auto written = write_recovery_message(pair.client, pair.keys, FrameDirection::Request, protocol_test_id(3),
                                        Message{kOtherDevice, view});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kSyncMessageTooLarge);
  ::shutdown(pair.client.socket.get(), SHUT_WR);
  // The size has to be checked before the first byte goes out. A header already sent would show up
  // here as leftover bytes.
  const auto rest = testing::drain_socket(pair.server.socket.get(), 2000ms);
  EXPECT_TRUE(rest.closed);
  EXPECT_TRUE(rest.bytes.empty()) << rest.bytes.size();
}

}  // namespace
}  // namespace tova::lan_sync
