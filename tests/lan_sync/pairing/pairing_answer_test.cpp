// The inviting host's reading of the invited device's answer frame on a pairing connection.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lan_sync/codes.h"
#include "lan_sync/model/pairing.h"
#include "lan_sync/pairing/pairing_frames.h"
#include "lan_sync/transport/connection.h"
#include "lan_sync/transport/frames.h"
#include "lan_sync/transport/keys.h"

namespace tova::lan_sync {
namespace {

// The host's end of a pairing connection over a socket pair, and the invited device's end that
// the test writes the answer into.
struct PairingWire {
  SyncConnection connection;
  UniqueFd device;
  // The test seals with the same set that the reader opens with, as two real ends would after
  // deriving from equal inputs.
  SyncConnectionKeys keys;
  FrameHeader expected;  // the request frame the answer belongs to
};

// Repeatable keys: the secret is seed, seed + 1 and so on (1 to 32 for seed 1), while the nonce is
// 0, 7, 14 up to 217 whatever the seed. Two seeds therefore differ in the secret alone.
SyncConnectionKeys pairing_keys(std::uint8_t seed) {
  std::array<std::uint8_t, 32> secret{}, nonce{};
  for (std::size_t i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(seed + i), nonce[i] = static_cast<std::uint8_t>(7 * i);
  return *derive_sync_session_keys(secret, nonce);
}

// The budget starts to run here, not at the read. Two seconds keep a read that finds too few bytes
// from hanging the test, and a budget of zero gives a deadline that has passed by the time
// anything is read.
PairingWire pairing_wire(SyncStopFlag stop = nullptr, std::chrono::milliseconds budget = std::chrono::seconds(2)) {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  PairingWire w;
  w.connection.socket = UniqueFd(fds[0]);
  w.connection.deadline = std::chrono::steady_clock::now() + budget;
  w.connection.stop = std::move(stop);
  w.connection.message_limit = kInviteHandshakePreset.message_limit;
  w.connection.operation = kInviteHandshakePreset.operation;
  w.device = UniqueFd(fds[1]);
  w.keys = pairing_keys(1);
  // An answer matches only if it is sealed with this same id, so tests either take it from the
  // wire or fill their own with 0x42.
  w.expected.request_id.fill(0x42);
  return w;
}

// The answer's bytes as the device would send them (or a broken form of them).
std::vector<std::uint8_t> pairing_answer_bytes(const SyncConnectionKeys& keys, FrameDirection direction,
                                               const RequestId& id, std::string_view json, bool attached = false) {
  // A present but empty attachment sets the frame's attachment flag without adding bytes, which
  // nullopt could not do. The span points into this vector, so it has to live until the frame is
  // sealed.
  const std::vector<std::uint8_t> nothing;
  auto frame = seal_frame(keys, direction, id, json,
                          attached ? std::optional<std::span<const std::uint8_t>>(nothing) : std::nullopt);
  EXPECT_TRUE(frame.ok());
  std::vector<std::uint8_t> bytes(frame->header_bytes.begin(), frame->header_bytes.end());
  bytes.insert(bytes.end(), frame->body.begin(), frame->body.end());
  return bytes;
}

// Nobody reads yet, so the whole answer has to fit the socket buffer. Closing the writing side
// afterwards gives a reader that wants more bytes an end of stream at once, which is what
// separates a truncated frame from a timeout in these tests.
void pairing_device_sends(const PairingWire& w, const std::vector<std::uint8_t>& bytes) {
  ASSERT_EQ(::send(w.device.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::shutdown(w.device.get(), SHUT_WR);
}

// Covers answers with and without a field, and one whose size is the largest allowed. The id and
// the decoded message are both compared, so an answer that reads but loses its peer id would still
// fail.
TEST(PairingAnswerFrame, ReadsTheAnswerToTheRequestJustSent) {
  // The JSON that fills a body to exactly the connection's limit, white space after the object.
  const std::size_t at_limit_json = kInviteHandshakePreset.message_limit - kFrameBodyTagSize - kFrameBodyPrefixSize;
  std::string padded = R"({"kind":"declined"})";
  // Spaces after the closing brace do not change the JSON value, so the text still means declined
  // and only its size is tested: prefix, text and tag add up to message_limit.
  padded.resize(at_limit_json, ' ');
  struct Case {
    const char* what;
    std::string json;
    ServerMessage expected;
  } cases[] = {
      {"waiting", R"({"kind":"waiting"})", {ServerMessage::Waiting{}}},
      {"joined", R"({"kind":"joined","peer_id":"0123456789abcdef0123456789abcdef"})",
       {ServerMessage::Joined{"0123456789abcdef0123456789abcdef"}}},
      {"a body exactly at the limit", padded, {ServerMessage::Declined{}}},
  };
  for (const auto& c : cases) {
    // A new wire for each case, because the device's end is shut down for writing after one
    // answer.
    PairingWire w = pairing_wire();
    pairing_device_sends(w, pairing_answer_bytes(w.keys, FrameDirection::Response, w.expected.request_id, c.json));
    auto answer = read_pairing_server_message(w.connection, w.keys, w.expected);
    ASSERT_TRUE(answer.ok()) << c.what << ": " << answer.error();
    EXPECT_EQ(answer->request_id, w.expected.request_id) << c.what;
    EXPECT_EQ(answer->message, c.expected) << c.what;
  }
}

// The keys and the id match what pairing_wire sets, so a case fails for the one thing it changes.
// Cases with a wrong kind, a foreign key or trailing text are sealed correctly and authenticate;
// they are refused only when the JSON is read, which allows neither another letter case nor extra
// content.
TEST(PairingAnswerFrame, RefusesEveryBrokenAnswerWithItsCode) {
  const SyncConnectionKeys keys = pairing_keys(1);
  RequestId id{};
  id.fill(0x42);
  RequestId earlier{};
  earlier.fill(0x41);
  const std::string waiting = R"({"kind":"waiting"})";
  std::string oversized = waiting;
  // The prefix and the tag are taken off first, so that the sealed body as a whole, not the JSON,
  // comes to 17,000 bytes.
  oversized.resize(17'000 - kFrameBodyTagSize - kFrameBodyPrefixSize, ' ');
  auto good = [&] { return pairing_answer_bytes(keys, FrameDirection::Response, id, waiting); };
  struct Case {
    const char* what;
    // A builder instead of ready bytes, so a frame is sealed when its case runs. The lambdas
    // capture the locals above by reference, which is fine while the loop stays in this function.
    std::function<std::vector<std::uint8_t>()> bytes;
    std::string_view code;
  } cases[] = {
      {"an attachment flag with no attachment bytes",
       [&] { return pairing_answer_bytes(keys, FrameDirection::Response, id, waiting, true); }, kSyncInvalidMessage},
      {"17,000 body bytes", [&] { return pairing_answer_bytes(keys, FrameDirection::Response, id, oversized); },
       kSyncMessageTooLarge},
      {"the id of an earlier request", [&] { return pairing_answer_bytes(keys, FrameDirection::Response, earlier, waiting); },
       kSyncRequestMismatch},
      {"sealed for the other direction", [&] { return pairing_answer_bytes(keys, FrameDirection::Request, id, waiting); },
       kSyncAuthFailed},
      {"sealed under other keys", [&] { return pairing_answer_bytes(pairing_keys(2), FrameDirection::Response, id, waiting); },
       kSyncAuthFailed},
      {"a body byte changed",
       [&] {
         auto b = good();
         // Flips one bit of the fourth body byte. The header stays intact, so it is the body's
         // authentication that has to notice.
         b[kFrameHeaderSize + 3] ^= 1;
         return b;
       },
       kSyncAuthFailed},
      {"the body cut short",
       [&] {
         auto b = good();
         // The header still announces the full length, so the reader reaches the end of the stream
         // one byte early.
         b.pop_back();
         return b;
       },
       kSyncTruncatedFrame},
      {"the header cut short",
       [&] {
         auto b = good();
         // The stream ends inside the header, so there is no complete length or id to check and
         // truncation is the only possible finding.
         b.resize(kFrameHeaderSize - 1);
         return b;
       },
       kSyncTruncatedFrame},
      {"a kind in another case",
       [&] { return pairing_answer_bytes(keys, FrameDirection::Response, id, R"({"kind":"Failed","code":"X"})"); },
       kSyncInvalidMessage},
      {"a joined answer with a foreign key",
       [&] { return pairing_answer_bytes(keys, FrameDirection::Response, id, R"({"kind":"joined","peer_id":"p","name":"n"})"); },
       kSyncInvalidMessage},
      {"text after the object",
       [&] { return pairing_answer_bytes(keys, FrameDirection::Response, id, R"({"kind":"waiting"},)"); },
       kSyncInvalidMessage},
  };
  for (const auto& c : cases) {
    PairingWire w = pairing_wire();
    pairing_device_sends(w, c.bytes());
    auto answer = read_pairing_server_message(w.connection, w.keys, w.expected);
    ASSERT_FALSE(answer.ok()) << c.what;
    // The error has to equal the code as a whole: a code followed by a colon and details would
    // fail here.
    EXPECT_EQ(answer.error(), c.code) << c.what;
  }
}

// Raises the stop flag once the whole answer has been received, as a stop coming in meanwhile.
std::atomic<std::size_t> pairing_bytes_to_stop_after{0};
// The replacement for recv is a plain function without captures, so its state lives at namespace
// scope. The flag pointed to must outlive the time the replacement is installed.
std::atomic<bool>* pairing_flag_to_raise = nullptr;
// The subtraction yields the new count, so the flag goes up on the read that takes the last byte:
// an answer of 100 bytes read as 60 and then 40 leaves 40, then 0. Errors and end of stream do not
// count.
ssize_t pairing_recv_then_stop(int fd, void* buffer, std::size_t length, int flags) {
  const ssize_t got = ::recv(fd, buffer, length, flags);
  if (got > 0 && (pairing_bytes_to_stop_after -= static_cast<std::size_t>(got)) == 0) pairing_flag_to_raise->store(true);
  return got;
}

// In all three parts a complete, valid answer is already waiting in the socket, so a refusal
// cannot come from missing data. The stop is raised before the read, the deadline has run out, or
// the stop comes with the last byte.
TEST(PairingAnswerFrame, StopAndDeadlineDecideEvenAfterAWholeAnswer) {
  auto stopped = std::make_shared<std::atomic<bool>>(true);
  PairingWire before = pairing_wire(stopped);
  pairing_device_sends(before, pairing_answer_bytes(before.keys, FrameDirection::Response, before.expected.request_id,
                                                    R"({"kind":"accepted"})"));
  auto refused = read_pairing_server_message(before.connection, before.keys, before.expected);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kSyncStopped);

  PairingWire late = pairing_wire(nullptr, std::chrono::milliseconds(0));
  pairing_device_sends(late, pairing_answer_bytes(late.keys, FrameDirection::Response, late.expected.request_id,
                                                  R"({"kind":"accepted"})"));
  auto timed_out = read_pairing_server_message(late.connection, late.keys, late.expected);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), kSyncTimeout);

  auto stop_later = std::make_shared<std::atomic<bool>>(false);
  PairingWire during = pairing_wire(stop_later);
  const auto bytes = pairing_answer_bytes(during.keys, FrameDirection::Response, during.expected.request_id,
                                          R"({"kind":"accepted"})");
  pairing_device_sends(during, bytes);
  // The count and the pointer are set before the replacement is installed, since it uses both from
  // its first call.
  pairing_bytes_to_stop_after = bytes.size();
  pairing_flag_to_raise = stop_later.get();
  // Only recv is replaced. The installed pointer refers to this local, so it must stay alive until
  // the calls are reset.
  const SyncSocketCalls calls{pairing_recv_then_stop, ::send, ::setsockopt};
  set_sync_socket_calls(&calls);
  auto answer = read_pairing_server_message(during.connection, during.keys, during.expected);
  // Reset before the assertions below, because a failing ASSERT returns at once and would leave
  // later tests with a pointer to a dead local.
  set_sync_socket_calls(nullptr);
  // Shows that the reader really took the last byte, so the refusal comes from a check made after
  // the data was complete.
  EXPECT_TRUE(stop_later->load());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kSyncStopped);
}

}  // namespace
}  // namespace tova::lan_sync
