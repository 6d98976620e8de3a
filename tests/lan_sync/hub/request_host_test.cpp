/*
 * Plays a group member against the host's request side, over loopback sockets, and checks what
 * comes back and what the handler saw. A test connects, takes the connection's keys from the
 * greeting, sends a frame sealed with them and then expects either an answer or a close without a
 * byte. Malformed frames are built from a table of makers, since their bytes depend on keys that
 * exist only after the greeting. The host under test runs its connections beside the test thread,
 * so a handler's answer function, its delay or hold and the exchange time are set before the
 * member they concern connects. Later tests cover the stop flag, the deadline, memory under large
 * claims and repeated request ids.
 */
#include "lan_sync/hub/request_host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <future>
#include <memory>

#include "exchange_fixture.h"
#include "lan_sync/codes.h"

namespace tova::lan_sync {
namespace {

using namespace std::chrono_literals;
using testing::body_plaintext;
using testing::exchange_answer;
using testing::exchange_request_id;
using testing::frame_of_plaintext;
using testing::HostUnderTest;
using testing::RawMember;

// Gives the JSON half of a message alone. A file_write's data travels as an attachment, not in
// this text, so one file_write JSON can be paired below with no attachment, an empty one or one of
// any size.
std::string host_test_json(const Request& request) {
  Result<SyncMessageText> text = write_sync_request_json(request);
  return text ? text->json : std::string();
}

std::vector<std::uint8_t> host_test_concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The bytes a member sends after the greeting, made with that connection's keys.
using HostFrameMaker = std::function<std::vector<std::uint8_t>(const SyncConnectionKeys&)>;

// One malformed frame and the error it must give. The frame is a function of the keys because it
// is built twice: once under the fixed keys of the reader check and once under those of a live
// connection.
struct HostBadFrame {
  const char* name;
  HostFrameMaker bytes;
  std::string_view code;  // what read_host_request gives for it
  bool close_early = false;  // the member stops sending after these bytes
};

// The makers outlive this call, so their lambdas hold the id and the JSON by value; a reference to
// a local here would dangle when the test runs them.
std::vector<HostBadFrame> host_bad_frames() {
  const RequestId id = exchange_request_id(3);
  const std::string heartbeat = host_test_json(testing::heartbeat_request());
  const std::string file_write = host_test_json(testing::file_write_request({}));
  // Seals a genuine header with a chosen length and sends no body after it. The refusal must
  // therefore come from the announced length alone, before the host waits for a body.
  auto header_announcing = [id](std::uint64_t length) {
    return [id, length](const SyncConnectionKeys& keys) {
      Result<SealedFrameHeader> header = seal_frame_header(keys, FrameDirection::Request, FrameHeader{id, {}, length});
      return std::vector<std::uint8_t>(header->begin(), header->end());
    };
  };
  // Seals arbitrary bytes correctly as a body. Both tags hold, so a refusal of such a frame comes
  // from the checks on the decrypted message and not from authentication.
  auto plaintext = [id](std::vector<std::uint8_t> bytes) {
    return [id, bytes](const SyncConnectionKeys& keys) {
      return frame_of_plaintext(keys, FrameDirection::Request, id, bytes);
    };
  };
  // One bit changed at `at` (counted from the end when negative).
  auto flipped = [id, heartbeat](std::ptrdiff_t at) {
    // Starts from a valid heartbeat frame, so the changed bit is the sole reason to refuse it. A
    // negative position counts back from the end: in a frame of 200 bytes, -1 becomes 200 - 1 =
    // 199, the last byte, which belongs to the body's tag.
    return [id, heartbeat, at](const SyncConnectionKeys& keys) {
      auto bytes = frame_of_plaintext(keys, FrameDirection::Request, id, body_plaintext(0, heartbeat));
      bytes[static_cast<std::size_t>(at >= 0 ? at : static_cast<std::ptrdiff_t>(bytes.size()) + at)] ^= 0x01;
      return bytes;
    };
  };
  // The cases follow the order in which a frame is taken apart: announced length, tags, plaintext
  // layout, JSON, then the match of kind and attachment. The two cut frames come last and also end
  // the sending side.
  return {
      {"header announcing 15 bytes", header_announcing(15), kSyncMessageTooLarge},
      {"header announcing 75,497,405 bytes", header_announcing(75'497'405), kSyncMessageTooLarge},
      {"header tag changed", flipped(40), kSyncAuthFailed},
      {"request id changed under the tag", flipped(0), kSyncAuthFailed},
      {"body tag changed", flipped(-1), kSyncAuthFailed},
      {"ciphertext changed", flipped(70), kSyncAuthFailed},
      {"frame sealed for the other direction",
       [id, heartbeat](const SyncConnectionKeys& keys) {
         // Intact in every byte and made with the right keys, but sealed as an answer. It must
         // fail authentication, or a host's own frames could be sent back to it as requests.
         return frame_of_plaintext(keys, FrameDirection::Response, id, body_plaintext(0, heartbeat));
       },
       kSyncAuthFailed},
      {"body of 16 bytes (empty plaintext)", plaintext({}), kSyncInvalidMessage},
      {"plaintext of 4 bytes", plaintext({0, 0, 0, 0}), kSyncInvalidMessage},
      {"flag 2", plaintext(body_plaintext(2, heartbeat)), kSyncInvalidMessage},
      {"JSON length past the end", plaintext(body_plaintext(0, heartbeat, {}, 1000)), kSyncInvalidMessage},
      {"bytes after the JSON under flag 0", plaintext(body_plaintext(0, heartbeat, {1})), kSyncInvalidMessage},
      {"empty JSON", plaintext(body_plaintext(0, "")), kSyncInvalidMessage},
      {"JSON followed by another byte", plaintext(body_plaintext(0, heartbeat + " x")), kSyncInvalidMessage},
      {"unknown kind", plaintext(body_plaintext(0, R"({"kind":"reboot","peer_id":"p"})")), kSyncInvalidMessage},
      {"file_write without attachment", plaintext(body_plaintext(0, file_write)), kSyncInvalidMessage},
      {"heartbeat with an attachment", plaintext(body_plaintext(1, heartbeat)), kSyncInvalidMessage},
      {"file_write with 524,289 attachment bytes",
       plaintext(body_plaintext(1, file_write, std::vector<std::uint8_t>(524'289, 7))), kSyncInvalidMessage},
      {"body cut short",
       [id, heartbeat](const SyncConnectionKeys& keys) {
         auto bytes = frame_of_plaintext(keys, FrameDirection::Request, id, body_plaintext(0, heartbeat));
         // The header still announces the full body, so the reader keeps waiting for the last 5
         // bytes until the stream ends.
         bytes.resize(bytes.size() - 5);
         return bytes;
       },
       kSyncTruncatedFrame, true},
      {"header cut short",
       [id, heartbeat](const SyncConnectionKeys& keys) {
         auto bytes = frame_of_plaintext(keys, FrameDirection::Request, id, body_plaintext(0, heartbeat));
         // Byte 40 is the one the changed header tag case alters, so a frame of 40 bytes (0 to 39)
         // stops inside the header.
         bytes.resize(40);
         return bytes;
       },
       kSyncTruncatedFrame, true},
  };
}

// Every malformed request frame gets its code from the reader, and the host closes without a byte
// and without calling the handler.
TEST(SyncHost, MalformedRequestFramesAreRefusedAndNeverAnswered) {
  // A fixed nonce gives both ends the same keys without a greeting, which lets the reader be
  // called directly and its error code be seen. Over a live connection the refusal shows merely as
  // a close.
  SyncGreetingNonce nonce{};
  nonce.fill(0x11);
  const Result<SyncConnectionKeys> keys = derive_sync_session_keys(testing::exchange_group_key(), nonce);
  ASSERT_TRUE(keys.ok());
  HostUnderTest host;
  for (const HostBadFrame& c : host_bad_frames()) {
    SCOPED_TRACE(c.name);
    {
      // The reader's verdict, on a connection of known keys.
      auto [member_fd, host_fd] = testing::loopback_pair();
      Result<SyncConnection> reading = open_sync_exchange_connection(UniqueFd(host_fd), nullptr);
      ASSERT_TRUE(reading.ok());
      // Reading runs on another thread because the largest case carries over 512 KiB: sending it
      // with nobody reading could fill the socket buffers and block the test.
      auto read = std::async(std::launch::async, [&] { return read_host_request(*reading, *keys); });
      const auto bytes = c.bytes(*keys);
      // The sending side is shut down after the bytes in all cases here, so a reader that wrongly
      // wants more meets the end of the stream instead of hanging.
      RawMember::send_all(member_fd, bytes);
      ::shutdown(member_fd, SHUT_WR);
      Result<HostRequest> got = read.get();
      ::close(member_fd);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.code);
    }
    {
      // The host's behaviour: nothing after the greeting, then the close.
      RawMember member(host.listener.port());
      // The same case is built anew with this connection's keys. Bytes made for the fixed keys
      // above would fail authentication whatever their defect, and the case would prove nothing.
      member.send_bytes(c.bytes(member.keys()));
      // Just the cut frames need the end of the stream to be recognised. The others leave the
      // sending side open, which shows that the host closes on what it has read and does not wait
      // for the member.
      if (c.close_early) ::shutdown(member.fd(), SHUT_WR);
      EXPECT_EQ(testing::peer_outcome(member.fd()), "closed without a byte");
    }
  }
  // One host serves the whole table, so this covers all cases at once.
  EXPECT_TRUE(host.handler.requests().empty());
}

// The body-level checks of a request read whole, before any decryption.
TEST(SyncHost, OpenSyncRequestChecksTheBodyAgainstItsHeader) {
  SyncGreetingNonce nonce{};
  nonce.fill(0x12);
  const SyncConnectionKeys keys = *derive_sync_session_keys(testing::exchange_group_key(), nonce);
  const RequestId id = exchange_request_id(4);
  // One valid frame is the source of all three cases; they differ in how much of its body is
  // passed and in the length its header claims.
  const Result<SealedFrame> sealed =
      seal_frame(keys, FrameDirection::Request, id, host_test_json(testing::heartbeat_request()), std::nullopt);
  ASSERT_TRUE(sealed.ok());
  struct Case {
    const char* name;
    std::uint64_t header_length;
    std::size_t body_length;
    std::string_view result;
  } cases[] = {
      {"whole", sealed->header.body_length, sealed->body.size(), "ok"},
      {"shorter than its header", sealed->header.body_length, sealed->body.size() - 1, kSyncTruncatedFrame},
      {"shorter than a tag", 15, 15, kSyncAuthFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameHeader header = sealed->header;
    // In the last case both lengths are 15, so header and body agree and the length comparison
    // passes. The body is still one byte short of the 16 that an empty plaintext takes, and it
    // fails as unauthentic rather than truncated.
    header.body_length = c.header_length;
    std::vector<std::uint8_t> body(sealed->body.begin(), sealed->body.begin() + c.body_length);
    Result<Request> opened = open_sync_request(keys, header, body);
    EXPECT_EQ(opened ? std::string("ok") : opened.error(), c.result);
    if (opened) EXPECT_TRUE(*opened == testing::heartbeat_request());
  }
}

// What a well-formed request carries reaches the handler whole, and the answer echoes its id.
TEST(SyncHost, AcceptedRequestsReachTheHandlerAndAreAnswered) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>(const SyncConnectionKeys&, const RequestId&)> bytes;
    Request expected;
  };
  const std::string heartbeat = host_test_json(testing::heartbeat_request());
  const std::string file_write = host_test_json(testing::file_write_request({}));
  const Case cases[] = {
      {"heartbeat",
       [&](const SyncConnectionKeys& k, const RequestId& id) {
         return frame_of_plaintext(k, FrameDirection::Request, id, body_plaintext(0, heartbeat));
       },
       testing::heartbeat_request()},
      {"JSON followed by CR, LF and a space",
       [&](const SyncConnectionKeys& k, const RequestId& id) {
         // Whitespace after the JSON is accepted, while the refused table has the same JSON
         // followed by a space and an x. Together they fix what may trail a message.
         return frame_of_plaintext(k, FrameDirection::Request, id, body_plaintext(0, heartbeat + "\r\n "));
       },
       testing::heartbeat_request()},
      {"file_write with an empty attachment",
       [&](const SyncConnectionKeys& k, const RequestId& id) {
         // Flag 1 with no bytes means an attachment that is present and empty. The same JSON under
         // flag 0 is in the refused table as a file_write without attachment.
         return frame_of_plaintext(k, FrameDirection::Request, id, body_plaintext(1, file_write));
       },
       testing::file_write_request({})},
      {"file_write with 524,288 attachment bytes",
       [&](const SyncConnectionKeys& k, const RequestId& id) {
         // 512 * 1024 = 524,288 bytes is the largest attachment taken; the refused table has the
         // case one byte larger.
         return frame_of_plaintext(k, FrameDirection::Request, id,
                                   body_plaintext(1, file_write, std::vector<std::uint8_t>(524'288, 0xC3)));
       },
       testing::file_write_request(std::vector<std::uint8_t>(524'288, 0xC3))},
  };
  HostUnderTest host;
  std::optional<BodyNonce> previous_nonce;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The host and its list of handled requests are shared by the cases, so the count before each
    // one is kept to prove that exactly one call was added.
    const std::size_t before = host.handler.requests().size();
    RawMember member(host.listener.port());
    // The ids run from 0x30 to 0x33 as the count grows. They must differ: the first two cases
    // decode to equal heartbeats, and under one id the second would be answered from the cache
    // without reaching the handler.
    const RequestId id = exchange_request_id(static_cast<std::uint8_t>(0x30 + before));
    member.send_bytes(c.bytes(member.keys(), id));
    Result<Response> answer = member.answer(id);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, exchange_answer());
    EXPECT_EQ(member.last_answer_header().request_id, id);
    // Every answer has a nonce of its own.
    if (previous_nonce) EXPECT_NE(member.last_answer_header().body_nonce, *previous_nonce);
    previous_nonce = member.last_answer_header().body_nonce;
    const auto requests = host.handler.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_TRUE(requests.back() == c.expected);
  }
}

// A file reply's data travels as the answer's attachment, up to 512 KiB; a larger one is no answer.
TEST(SyncHost, FileReplyDataIsTheAnswersAttachment) {
  struct Case {
    std::size_t data;
    bool answered;
  } cases[] = {{0, true}, {100, true}, {524'288, true}, {524'289, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    HostUnderTest host;
    // The size under test is chosen by the handler, not the member, so the limit is met when the
    // host writes its answer.
    host.handler.make = [&](const Request&) {
      Response response = exchange_answer();
      response.file_reply = FileReply{};
      response.file_reply->offset = 5;
      response.file_reply->data.assign(c.data, 0x77);
      return response;
    };
    RawMember member(host.listener.port());
    const RequestId id = exchange_request_id(9);
    member.send_bytes(member.request_bytes(id, Request{Request::FileRead{"peer-a", "k", 5}}));
    Result<Response> answer = member.answer(id);
    // At 524,289 bytes the request was handled but its answer cannot be written. The member sees
    // the connection end where a frame should begin, hence a truncated frame and not an error
    // answer.
    if (!c.answered) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), kSyncTruncatedFrame);
      continue;
    }
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_TRUE(answer->file_reply.has_value());
    EXPECT_EQ(answer->file_reply->data, std::vector<std::uint8_t>(c.data, 0x77));
  }
}

// No handler call once the host stops, and no answer once the deadline passed during the call.
TEST(SyncHost, StopFlagAndDeadlineKeepRequestsFromBeingHandledOrAnswered) {
  {
    // The stop flag is set while the host is reading the body: the decoded request is dropped.
    HostUnderTest host;
    RawMember member(host.listener.port());
    auto bytes = member.request_bytes(exchange_request_id(1), testing::heartbeat_request());
    // With one byte of the body held back the host cannot decode the request. The pause lets it
    // get as far as the body, and the flag is set before the last byte goes out, so the request
    // can become whole only after the stop.
    member.send_bytes(std::span(bytes).first(bytes.size() - 1));
    std::this_thread::sleep_for(100ms);
    host.stop->store(true);
    member.send_bytes(std::span(bytes).last(1));
    EXPECT_EQ(testing::peer_outcome(member.fd()), "closed without a byte");
    EXPECT_TRUE(host.handler.requests().empty());
  }
  {
    // A handler that outlives the connection's time: its work stands, but nothing is written.
    HostUnderTest host;
    host.exchange_time = 300ms;
    // The handler returns about 200 ms after the connection's 300 ms are over, so the deadline
    // passes inside the call.
    host.handler.delay = 500ms;
    host.cache.reset();
    RawMember member(host.listener.port());
    member.send_bytes(member.request_bytes(exchange_request_id(2), testing::heartbeat_request()));
    EXPECT_EQ(testing::peer_outcome(member.fd()), "closed without a byte");
    EXPECT_EQ(host.handler.requests().size(), 1u);
  }
  {
    // A member that sends nothing is let go when the deadline passes, unhandled.
    HostUnderTest host;
    host.exchange_time = 200ms;
    RawMember member(host.listener.port());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::peer_outcome(member.fd()), "closed without a byte");
    // The bound is half of the 200 ms because the clock here starts after the connection is made,
    // when part of the host's time may already be spent. It still tells a wait from an immediate
    // close.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_TRUE(host.handler.requests().empty());
  }
}

// The process's resident memory in bytes (VmRSS of /proc/self/status), 0 when it cannot be read.
std::uint64_t host_test_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmRSS:   2048 kB". Dropping the 6 characters of the label leaves the
    // number, stoull skips the spaces and stops at the unit, and 2048 * 1024 gives 2,097,152
    // bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// 24 key holders each announce the largest body and send 1,000 bytes of it: the host holds what
// came, not 24 times the claim, while the connections wait for the rest.
TEST(SyncHost, LargeBodyClaimsWithFewBytesKeepTheHostSmall) {
  HostUnderTest host;
  const std::uint64_t before = host_test_resident_bytes();
  // A reading of 0 means that the memory could not be read; the test stops here instead of
  // comparing against a meaningless base.
  ASSERT_GT(before, 0u);
  std::vector<std::unique_ptr<RawMember>> members;
  for (int i = 0; i < 24; ++i) {
    auto member = std::make_unique<RawMember>(host.listener.port());
    // The header is sealed properly, since a claim that failed authentication would be refused
    // before any body was awaited.
    Result<SealedFrameHeader> header = seal_frame_header(
        member->keys(), FrameDirection::Request, FrameHeader{exchange_request_id(static_cast<std::uint8_t>(i)), {}, kMaxFrameBodyLength});
    ASSERT_TRUE(header.ok());
    member->send_bytes(*header);
    member->send_bytes(std::vector<std::uint8_t>(1'000, 0x5a));
    // Keeping the members alive holds all 24 connections open together; one destroyed at the end
    // of its round would no longer count in the measurement.
    members.push_back(std::move(member));
  }
  // Every connection has its header and bytes read by now.
  std::this_thread::sleep_for(500ms);
  const std::uint64_t during = host_test_resident_bytes();
  // The host runs in this process, so its buffers show here. 200 MiB over 24 connections allows
  // about 8.3 MiB each, far above the 1,000 bytes sent, which leaves room for thread stacks and
  // allocator noise.
  EXPECT_LT(during, before + 200ull * 1024 * 1024) << "resident before " << before << ", during " << during;
  // Ending the sending side cuts the bodies short, so the connections finish now instead of at
  // their deadline.
  for (auto& member : members) {
    ::shutdown(member->fd(), SHUT_WR);
    EXPECT_EQ(testing::peer_outcome(member->fd()), "closed without a byte");
  }
  EXPECT_TRUE(host.handler.requests().empty());
}

// A retried request (same id) is handled once: the same request is answered again from the cache,
// another one under the same id is not answered; kinds the member never retries are not cached.
TEST(SyncHost, RepeatsOfARequestIdAreHandledOnce) {
  struct Case {
    const char* name;
    Request first;
    Request second;
    bool second_answered;
    std::size_t handler_calls;
  } cases[] = {
      {"same heartbeat again", testing::heartbeat_request(), testing::heartbeat_request(), true, 1},
      {"another heartbeat under the same id", testing::heartbeat_request("peer-a"),
       testing::heartbeat_request("peer-b"), false, 1},
      {"join is never retried, so never cached", testing::join_request(), testing::join_request(), true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostUnderTest host;
    int answers = 0;
    // The cursor numbers the handler's calls, 1 for the first and 2 for the second. Without it a
    // second handling would give an answer equal to a replayed one.
    host.handler.make = [&answers](const Request&) {
      Response r = exchange_answer();
      r.cursor = static_cast<std::uint64_t>(++answers);
      return r;
    };
    const RequestId id = exchange_request_id(0x51);
    RawMember first(host.listener.port());
    first.send_bytes(first.request_bytes(id, c.first));
    Result<Response> first_answer = first.answer(id);
    ASSERT_TRUE(first_answer.ok()) << first_answer.error();
    RawMember second(host.listener.port());
    // The repeat comes over a new connection, with other keys and so other bytes. What the host
    // recognises is the id and the decoded request, not the frame.
    second.send_bytes(second.request_bytes(id, c.second));
    Result<Response> second_answer = second.answer(id);
    EXPECT_EQ(second_answer.ok(), c.second_answered);
    // A replay is the first answer itself, not a second handling.
    if (second_answer && c.handler_calls == 1) EXPECT_EQ(*second_answer, *first_answer);
    // The count separates the outcomes that the answers alone do not: the other heartbeat is
    // refused without a call, while the join is answered by a second call.
    EXPECT_EQ(host.handler.requests().size(), c.handler_calls);
  }
}

// A repeat that arrives while the first request is still in the handler must neither start a
// second call nor be refused: it waits, and both connections get the one answer. The handler is
// held to keep that moment open.
TEST(SyncHost, RepeatDuringHandlingWaitsForTheFirstAnswer) {
  HostUnderTest host;
  host.handler.hold();
  const RequestId id = exchange_request_id(0x61);
  RawMember first(host.listener.port());
  first.send_bytes(first.request_bytes(id, testing::heartbeat_request()));
  // The second request may go out only once the first is inside the handler; sent earlier, it
  // could be the one that gets handled.
  ASSERT_TRUE(host.handler.wait_for_calls(1));
  RawMember second(host.listener.port());
  second.send_bytes(second.request_bytes(id, testing::heartbeat_request()));
  // The answer is awaited on another thread, as it cannot come before the release below. The pause
  // gives the repeat time to reach the host while the handler is still held.
  auto second_answer = std::async(std::launch::async, [&] { return second.answer(id); });
  std::this_thread::sleep_for(100ms);
  host.handler.release();
  Result<Response> first_answer = first.answer(id);
  Result<Response> repeated = second_answer.get();
  ASSERT_TRUE(first_answer.ok()) << first_answer.error();
  ASSERT_TRUE(repeated.ok()) << repeated.error();
  EXPECT_EQ(*repeated, *first_answer);
  EXPECT_EQ(host.handler.requests().size(), 1u);
}

}  // namespace
}  // namespace tova::lan_sync
