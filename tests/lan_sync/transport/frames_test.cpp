#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "lan_sync/codes.h"
#include "lan_sync/transport/frames.h"
#include "lan_sync/transport/keys.h"
#include "lan_sync/transport/wire_test_bytes.h"

namespace tova::lan_sync {
namespace {

std::vector<std::uint8_t> frames_test_bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return out;
}

SyncConnectionKeys frames_test_keys(std::uint8_t nonce_seed = 0x40, std::uint8_t secret_seed = 0x21) {
  auto keys = derive_sync_session_keys(wire_test_pattern<32>(secret_seed), wire_test_pattern<32>(nonce_seed));
  EXPECT_TRUE(keys.ok());
  return *keys;
}

const RequestId kFramesTestRequestId = wire_test_pattern<16>(0x05);

template <typename T>
std::string frames_test_code(const Result<T>& r) {
  return r.ok() ? "ok" : r.error();
}

FrameHeader frames_test_header(std::uint64_t body_length) {
  return FrameHeader{kFramesTestRequestId, wire_test_pattern<12>(0x77), body_length};
}

// A body sealed directly with the AEAD, so plaintexts a writer would never produce can be tested.
std::vector<std::uint8_t> frames_test_seal_raw(const SyncConnectionKeys& keys, FrameDirection direction,
                                               const FrameHeader& header, std::vector<std::uint8_t> plaintext) {
  const auto auth = frame_header_auth_text(keys, direction, header);
  auto tag = chacha20_poly1305_seal(keys.body_key(direction), header.body_nonce, auth, plaintext);
  EXPECT_TRUE(tag.ok());
  plaintext.insert(plaintext.end(), tag->begin(), tag->end());
  return plaintext;
}

std::vector<std::uint8_t> frames_test_envelope(std::uint8_t flag, std::uint32_t json_length, std::string_view json,
                                               std::size_t tail) {
  std::vector<std::uint8_t> p{flag, static_cast<std::uint8_t>(json_length >> 24),
                              static_cast<std::uint8_t>(json_length >> 16), static_cast<std::uint8_t>(json_length >> 8),
                              static_cast<std::uint8_t>(json_length)};
  p.insert(p.end(), json.begin(), json.end());
  const auto rest = frames_test_bytes(tail, 0x3c);
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

TEST(SyncFrames, AuthTextAndHeaderLayoutsAreByteExact) {
  const auto keys = frames_test_keys();
  const FrameHeader header = frames_test_header(0x0102030405060708ull);
  const auto auth = frame_header_auth_text(keys, FrameDirection::Response, header);
  EXPECT_EQ(std::string(auth.begin(), auth.begin() + 37), kSyncAuthenticatedFrameLabel);
  EXPECT_EQ((std::vector<std::uint8_t>(auth.begin() + 37, auth.begin() + 42)),
            (std::vector<std::uint8_t>{0, 0, 0, 15, 2}));
  EXPECT_TRUE(std::equal(keys.greeting_nonce.begin(), keys.greeting_nonce.end(), auth.begin() + 42));
  EXPECT_TRUE(std::equal(header.request_id.begin(), header.request_id.end(), auth.begin() + 74));
  EXPECT_TRUE(std::equal(header.body_nonce.begin(), header.body_nonce.end(), auth.begin() + 90));
  EXPECT_EQ((std::vector<std::uint8_t>(auth.begin() + 102, auth.end())),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(frame_header_auth_text(keys, FrameDirection::Request, header)[41], 1);

  auto sealed = seal_frame_header(keys, FrameDirection::Response, header);
  ASSERT_TRUE(sealed.ok());
  const auto& h = *sealed;
  EXPECT_TRUE(std::equal(header.request_id.begin(), header.request_id.end(), h.begin()));
  EXPECT_TRUE(std::equal(header.body_nonce.begin(), header.body_nonce.end(), h.begin() + 16));
  EXPECT_EQ((std::vector<std::uint8_t>(h.begin() + 28, h.begin() + 36)),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  auto tag = hmac_sha256(keys.header_key, auth);
  ASSERT_TRUE(tag.ok());
  EXPECT_TRUE(std::equal(tag->begin(), tag->end(), h.begin() + 36));
}

TEST(SyncFrames, HeaderCheckTestsTheBoundThenTheTagThenTheRequestId) {
  const auto keys = frames_test_keys();
  const auto other_connection = frames_test_keys(0x41);
  const RequestId other_id = wire_test_pattern<16>(0x06);
  const std::string too_large(kSyncMessageTooLarge), auth_failed(kSyncAuthFailed),
      mismatch(kSyncRequestMismatch);

  auto sealed_for = [&](const SyncConnectionKeys& k, FrameDirection d, std::uint64_t length) {
    return *seal_frame_header(k, d, frames_test_header(length));
  };
  auto forged = [&](std::uint64_t length) {
    auto h = sealed_for(keys, FrameDirection::Response, length);
    h[40] ^= 0x01;
    return h;
  };
  auto tampered = [&](std::size_t at) {
    auto h = sealed_for(keys, FrameDirection::Response, 1000);
    h[at] ^= 0x01;
    return h;
  };

  struct Case {
    const char* name;
    SealedFrameHeader header;
    std::optional<RequestId> expected;
    std::string code;
  } cases[] = {
      {"smallest body", sealed_for(keys, FrameDirection::Response, 16), kFramesTestRequestId, "ok"},
      {"largest body", sealed_for(keys, FrameDirection::Response, kMaxFrameBodyLength), kFramesTestRequestId, "ok"},
      {"host expects no id", sealed_for(keys, FrameDirection::Response, 500), std::nullopt, "ok"},
      {"15 bytes", sealed_for(keys, FrameDirection::Response, 15), kFramesTestRequestId, too_large},
      {"zero bytes", sealed_for(keys, FrameDirection::Response, 0), kFramesTestRequestId, too_large},
      {"one past the largest", sealed_for(keys, FrameDirection::Response, kMaxFrameBodyLength + 1),
       kFramesTestRequestId, too_large},
      {"2^64 - 1", sealed_for(keys, FrameDirection::Response, std::numeric_limits<std::uint64_t>::max()),
       kFramesTestRequestId, too_large},
      {"forged and too small", forged(15), kFramesTestRequestId, too_large},
      {"forged and too large", forged(kMaxFrameBodyLength + 1), kFramesTestRequestId, too_large},
      {"too large beats a wrong id", sealed_for(keys, FrameDirection::Response, kMaxFrameBodyLength + 1), other_id,
       too_large},
      {"reflected request", sealed_for(keys, FrameDirection::Request, 1000), kFramesTestRequestId, auth_failed},
      {"from another connection", sealed_for(other_connection, FrameDirection::Response, 1000),
       kFramesTestRequestId, auth_failed},
      {"request id changed", tampered(3), std::nullopt, auth_failed},
      {"body nonce changed", tampered(20), kFramesTestRequestId, auth_failed},
      {"length changed within the bound", tampered(35), kFramesTestRequestId, auth_failed},
      {"tag changed", tampered(67), kFramesTestRequestId, auth_failed},
      {"forged beats a wrong id", forged(1000), other_id, auth_failed},
      {"authentic answer to another request", sealed_for(keys, FrameDirection::Response, 1000), other_id, mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_frame_header(keys, FrameDirection::Response, c.header, c.expected);
    EXPECT_EQ(frames_test_code(opened), c.code);
    if (opened.ok()) {
      EXPECT_EQ(opened->request_id, kFramesTestRequestId);
      EXPECT_EQ(opened->body_nonce, frames_test_header(0).body_nonce);
    }
  }
}

TEST(SyncFrames, SealedFramesOpenOnlyForTheirConnectionAndDirection) {
  const auto keys = frames_test_keys();
  const std::string json = R"({"kind":"status"})";
  const auto attachment = frames_test_bytes(3000, 9);
  for (auto direction : {FrameDirection::Request, FrameDirection::Response}) {
    for (bool with_attachment : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(direction)) + (with_attachment ? " with attachment" : ""));
      auto frame = seal_frame(keys, direction, kFramesTestRequestId, json,
                              with_attachment ? std::optional(std::span<const std::uint8_t>(attachment)) : std::nullopt);
      ASSERT_TRUE(frame.ok()) << frame.error();
      EXPECT_EQ(frame->header.body_length, 5 + json.size() + (with_attachment ? attachment.size() : 0) + 16);
      EXPECT_EQ(frame->body.size(), frame->header.body_length);

      auto header = open_frame_header(keys, direction, frame->header_bytes, kFramesTestRequestId);
      ASSERT_TRUE(header.ok()) << header.error();
      EXPECT_EQ(*header, frame->header);
      auto body = open_frame_body(keys, direction, *header, frame->body);
      ASSERT_TRUE(body.ok()) << body.error();
      EXPECT_EQ(body->json(), json);
      EXPECT_EQ(body->has_attachment(), with_attachment);
      EXPECT_EQ(std::vector<std::uint8_t>(body->attachment().begin(), body->attachment().end()),
                with_attachment ? attachment : std::vector<std::uint8_t>{});

      const auto other = direction == FrameDirection::Request ? FrameDirection::Response : FrameDirection::Request;
      EXPECT_EQ(frames_test_code(open_frame_body(keys, other, *header, frame->body)), kSyncAuthFailed);
      EXPECT_EQ(frames_test_code(open_frame_body(frames_test_keys(0x41), direction, *header, frame->body)),
                kSyncAuthFailed);
    }
  }
}

TEST(SyncFrames, TamperedBodiesAreRefused) {
  const auto keys = frames_test_keys();
  auto frame = seal_frame(keys, FrameDirection::Request, kFramesTestRequestId, R"({"a":1})", std::nullopt);
  ASSERT_TRUE(frame.ok());
  struct Case {
    const char* name;
    std::size_t flip_body = SIZE_MAX;
    bool change_nonce = false;
    bool change_id = false;
    int length_change = 0;
  } cases[] = {
      {"flag byte", 0},
      {"JSON byte", 7},
      {"tag byte", frame->body.size() - 1},
      {"header nonce", SIZE_MAX, true},
      {"header request id", SIZE_MAX, false, true},
      {"body one byte short", SIZE_MAX, false, false, -1},
      {"body one byte long", SIZE_MAX, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameHeader header = frame->header;
    auto body = frame->body;
    if (c.flip_body != SIZE_MAX) body[c.flip_body] ^= 0x20;
    if (c.change_nonce) header.body_nonce[0] ^= 1;
    if (c.change_id) header.request_id[15] ^= 1;
    if (c.length_change < 0) body.pop_back();
    if (c.length_change > 0) body.push_back(0);
    EXPECT_EQ(frames_test_code(open_frame_body(keys, FrameDirection::Request, header, body)), kSyncAuthFailed);
  }
}

TEST(SyncFrames, EnvelopeSplitChecksFlagLengthAndAttachment) {
  const std::string ok = "ok", invalid(kSyncInvalidMessage);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> plaintext;
    std::string code;
    std::string json = {};
    std::optional<std::size_t> attachment = std::nullopt;
  } cases[] = {
      {"empty plaintext", {}, invalid},
      {"four bytes", {0, 0, 0, 0}, invalid},
      {"flag 0, empty JSON", frames_test_envelope(0, 0, "", 0), ok, ""},
      {"flag 0, JSON only", frames_test_envelope(0, 2, "{}", 0), ok, "{}"},
      {"flag 0 with trailing bytes", frames_test_envelope(0, 2, "{}", 1), invalid},
      {"flag 1, empty attachment", frames_test_envelope(1, 2, "{}", 0), ok, "{}", 0},
      {"flag 1, largest attachment", frames_test_envelope(1, 2, "{}", kMaxFrameAttachmentSize), ok, "{}",
       kMaxFrameAttachmentSize},
      {"flag 1, attachment one byte over", frames_test_envelope(1, 2, "{}", kMaxFrameAttachmentSize + 1), invalid},
      {"flag 2", frames_test_envelope(2, 2, "{}", 0), invalid},
      {"flag 255", frames_test_envelope(255, 2, "{}", 0), invalid},
      {"JSON length one past the end", frames_test_envelope(0, 3, "{}", 0), invalid},
      {"JSON length 2^32 - 1", frames_test_envelope(1, 0xFFFFFFFFu, "{}", 10), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = split_frame_body(c.plaintext);
    ASSERT_EQ(frames_test_code(parts), c.code);
    auto body = FrameBody::from_plaintext(c.plaintext);
    ASSERT_EQ(frames_test_code(body), c.code);
    if (!parts.ok()) continue;
    EXPECT_EQ(parts->json, c.json);
    EXPECT_EQ(body->json(), c.json);
    ASSERT_EQ(parts->attachment.has_value(), c.attachment.has_value());
    EXPECT_EQ(body->has_attachment(), c.attachment.has_value());
    if (c.attachment) {
      EXPECT_EQ(parts->attachment->size(), *c.attachment);
      EXPECT_TRUE(std::equal(body->attachment().begin(), body->attachment().end(), c.plaintext.begin() + 7));
    }
  }
}

TEST(SyncFrames, AuthenticBodiesWithABrokenEnvelopeAreRefusedAfterTheTag) {
  const auto keys = frames_test_keys();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> plaintext;
    std::string code;
  } cases[] = {
      {"16-byte body, empty plaintext", {}, std::string(kSyncInvalidMessage)},
      {"20-byte body", {0, 0, 0, 0}, std::string(kSyncInvalidMessage)},
      {"21-byte body, flag 0 and no JSON", frames_test_envelope(0, 0, "", 0), "ok"},
      {"flag 2", frames_test_envelope(2, 2, "{}", 0), std::string(kSyncInvalidMessage)},
      {"flag 0 and trailing bytes", frames_test_envelope(0, 2, "{}", 3), std::string(kSyncInvalidMessage)},
      {"largest attachment", frames_test_envelope(1, 2, "{}", kMaxFrameAttachmentSize), "ok"},
      {"attachment one byte over", frames_test_envelope(1, 2, "{}", kMaxFrameAttachmentSize + 1),
       std::string(kSyncInvalidMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameHeader header = frames_test_header(c.plaintext.size() + 16);
    const auto body = frames_test_seal_raw(keys, FrameDirection::Response, header, c.plaintext);
    auto opened = open_frame_body(keys, FrameDirection::Response, header, body);
    EXPECT_EQ(frames_test_code(opened), c.code);
    // The same body with a broken tag is an authentication failure whatever its envelope.
    auto forged = body;
    forged.back() ^= 1;
    EXPECT_EQ(frames_test_code(open_frame_body(keys, FrameDirection::Response, header, forged)), kSyncAuthFailed);
  }
}

TEST(SyncFrames, SealerChecksAttachmentJsonAndBodyLimits) {
  const auto keys = frames_test_keys();
  const std::string too_large(kSyncMessageTooLarge), file_invalid(kSyncFileInvalid);
  struct Case {
    const char* name;
    std::uint64_t json_length;
    std::optional<std::uint64_t> attachment;
    std::uint64_t limit;
    std::string code;
  } cases[] = {
      {"largest attachment", 10, kMaxFrameAttachmentSize, kMaxFrameBodyLength, "ok"},
      {"attachment one byte over", 10, kMaxFrameAttachmentSize + 1, kMaxFrameBodyLength, file_invalid},
      {"JSON length 2^32", std::uint64_t{1} << 32, std::nullopt, std::numeric_limits<std::uint64_t>::max(),
       too_large},
      {"body exactly at the connection limit", 262'144 - 21, std::nullopt, 262'144, "ok"},
      {"body one byte over the connection limit", 262'144 - 20, std::nullopt, 262'144, too_large},
      {"largest body a reader accepts", kSyncWriterJsonBudget, std::nullopt, 75'497'472, "ok"},
      {"one byte past what a reader accepts", kSyncWriterJsonBudget + 1, std::nullopt, 75'497'472, too_large},
      {"writer budget less the attachment", kSyncWriterJsonBudget - kMaxFrameAttachmentSize, kMaxFrameAttachmentSize,
       75'497'472, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealer = FrameSealer::start(keys, FrameDirection::Request, kFramesTestRequestId, c.json_length, c.attachment,
                                     c.limit);
    EXPECT_EQ(frames_test_code(sealer), c.code);
    if (sealer.ok()) {
      EXPECT_EQ(sealer->header().body_length, 5 + c.json_length + c.attachment.value_or(0) + 16);
      EXPECT_EQ(sealer->remaining(), 5 + c.json_length + c.attachment.value_or(0));
      const auto prefix = sealer->plaintext_prefix();
      EXPECT_EQ(prefix, frame_body_prefix(c.attachment.has_value(), static_cast<std::uint32_t>(c.json_length)));
    }
  }
  EXPECT_EQ(frame_body_prefix(true, 0x01020304u), (std::array<std::uint8_t, 5>{1, 1, 2, 3, 4}));
}

TEST(SyncFrames, SealerRefusesMoreOrFewerBytesThanAnnounced) {
  const auto keys = frames_test_keys();
  auto bytes = frames_test_bytes(40, 1);
  {
    auto sealer = FrameSealer::start(keys, FrameDirection::Request, kFramesTestRequestId, 30, std::nullopt);
    ASSERT_TRUE(sealer.ok());
    EXPECT_EQ(frames_test_code(Result<Unit>(sealer->seal_slice(bytes))), kSyncMessageTooLarge);
    EXPECT_FALSE(sealer->finish().ok());
  }
  {
    auto sealer = FrameSealer::start(keys, FrameDirection::Request, kFramesTestRequestId, 30, std::nullopt);
    ASSERT_TRUE(sealer.ok());
    ASSERT_TRUE(sealer->seal_slice(std::span(bytes).first(34)).ok());
    EXPECT_FALSE(sealer->finish().ok());
  }
}

// Bytes of a body written through the sealer in the given slice sizes (the last size repeats).
SealedFrame frames_test_seal_in_slices(const SyncConnectionKeys& keys, std::string json,
                                       const std::optional<std::vector<std::uint8_t>>& attachment,
                                       const std::vector<std::size_t>& sizes) {
  auto sealer = FrameSealer::start(keys, FrameDirection::Response, kFramesTestRequestId, json.size(),
                                   attachment ? std::optional<std::uint64_t>(attachment->size()) : std::nullopt);
  EXPECT_TRUE(sealer.ok());
  std::vector<std::uint8_t> plaintext;
  const auto prefix = sealer->plaintext_prefix();
  plaintext.insert(plaintext.end(), prefix.begin(), prefix.end());
  plaintext.insert(plaintext.end(), json.begin(), json.end());
  if (attachment) plaintext.insert(plaintext.end(), attachment->begin(), attachment->end());
  std::size_t at = 0;
  for (std::size_t i = 0; at < plaintext.size(); ++i) {
    const std::size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], plaintext.size() - at);
    EXPECT_TRUE(sealer->seal_slice(std::span(plaintext).subspan(at, n)).ok());
    at += n;
  }
  auto tag = sealer->finish();
  EXPECT_TRUE(tag.ok());
  plaintext.insert(plaintext.end(), tag->begin(), tag->end());
  return SealedFrame{sealer->header(), sealer->header_bytes(), plaintext};
}

TEST(SyncFrames, SliceBySliceSealingAndOpeningEqualTheWholeForms) {
  const auto keys = frames_test_keys();
  const std::string json = R"({"files":[1,2,3],"note":")" + std::string(300, 'x') + R"("})";
  const std::vector<std::uint8_t> attachment = frames_test_bytes(70'001, 3);
  // Uneven slices: single bytes, a cut inside the prefix, cuts that straddle the end of the
  // ciphertext and the tag, 64 KiB socket-sized reads.
  const std::vector<std::vector<std::size_t>> patterns = {{1}, {3, 1000, 7}, {65'536}, {2, 65'535, 4'790, 1}};
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(::testing::PrintToString(pattern));
    const SealedFrame frame = frames_test_seal_in_slices(keys, json, attachment, pattern);
    auto header = open_frame_header(keys, FrameDirection::Response, frame.header_bytes, kFramesTestRequestId);
    ASSERT_TRUE(header.ok()) << header.error();
    auto whole = open_frame_body(keys, FrameDirection::Response, *header, frame.body);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole->json(), json);
    EXPECT_TRUE(std::ranges::equal(whole->attachment(), attachment));

    // The one-shot seal opened slice by slice in the same sizes.
    auto one_shot = seal_frame(keys, FrameDirection::Response, kFramesTestRequestId, json, attachment);
    ASSERT_TRUE(one_shot.ok());
    auto opener = FrameOpener::start(keys, FrameDirection::Response, one_shot->header);
    ASSERT_TRUE(opener.ok());
    std::size_t at = 0;
    for (std::size_t i = 0; opener->remaining() > 0; ++i) {
      auto into = opener->receive_slice(pattern[std::min(i, pattern.size() - 1)]);
      std::copy_n(one_shot->body.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
      ASSERT_TRUE(opener->received(into.size()).ok());
      at += into.size();
    }
    EXPECT_EQ(at, one_shot->body.size());
    auto sliced = opener->finish();
    ASSERT_TRUE(sliced.ok()) << sliced.error();
    EXPECT_EQ(sliced->json(), json);
    EXPECT_TRUE(std::ranges::equal(sliced->attachment(), attachment));
  }
}

TEST(SyncFrames, OpenerRefusesOversizedIncompleteAndForgedBodies) {
  const auto keys = frames_test_keys();
  // 300,000 bytes exceed a recovery connection's limit but not a sync exchange's.
  const FrameHeader big = frames_test_header(300'000);
  EXPECT_EQ(frames_test_code(FrameOpener::start(keys, FrameDirection::Request, big, 262'144)), kSyncMessageTooLarge);
  EXPECT_EQ(frames_test_code(FrameOpener::start(keys, FrameDirection::Request, big, 75'497'472)), "ok");
  EXPECT_EQ(frames_test_code(FrameOpener::start(keys, FrameDirection::Request, frames_test_header(15))),
            kSyncMessageTooLarge);

  auto frame = seal_frame(keys, FrameDirection::Request, kFramesTestRequestId, R"({"x":true})", std::nullopt);
  ASSERT_TRUE(frame.ok());
  auto receive = [&](FrameOpener& opener, const std::vector<std::uint8_t>& bytes, std::size_t count) {
    auto into = opener.receive_slice(count);
    std::copy_n(bytes.begin(), into.size(), into.begin());
    return opener.received(into.size());
  };
  {
    auto opener = FrameOpener::start(keys, FrameDirection::Request, frame->header);
    ASSERT_TRUE(opener.ok());
    ASSERT_TRUE(receive(*opener, frame->body, frame->body.size() - 1).ok());
    EXPECT_EQ(opener->remaining(), 1u);
    EXPECT_EQ(frames_test_code(opener->finish()), kSyncTruncatedFrame);
  }
  {
    auto opener = FrameOpener::start(keys, FrameDirection::Request, frame->header);
    ASSERT_TRUE(opener.ok());
    EXPECT_EQ(opener->receive_slice(1'000'000).size(), frame->body.size());
    EXPECT_FALSE(opener->received(frame->body.size() + 1).ok());
    EXPECT_FALSE(opener->finish().ok());
  }
  {
    auto forged = frame->body;
    forged[6] ^= 0x10;
    auto opener = FrameOpener::start(keys, FrameDirection::Request, frame->header);
    ASSERT_TRUE(opener.ok());
    ASSERT_TRUE(receive(*opener, forged, forged.size()).ok());
    EXPECT_EQ(frames_test_code(opener->finish()), kSyncAuthFailed);
  }
}

// A header may claim the largest body and then send little of it: the buffer holds about what
// came, in bounded steps (the first of 1 MiB), never the claim; a whole body still opens as before.
TEST(SyncFrames, OpenerBufferGrowsWithTheBytesThatArriveNotWithTheClaim) {
  const auto keys = frames_test_keys();
  constexpr std::size_t kSlice = 65'536;
  {
    auto opener = FrameOpener::start(keys, FrameDirection::Request, frames_test_header(kMaxFrameBodyLength));
    ASSERT_TRUE(opener.ok());
    EXPECT_LE(opener->capacity(), kFrameOpenerFirstStep);
    const auto some = frames_test_bytes(1'000, 9);
    auto into = opener->receive_slice(kSlice);
    EXPECT_EQ(into.size(), kSlice);
    std::copy(some.begin(), some.end(), into.begin());
    ASSERT_TRUE(opener->received(some.size()).ok());
    EXPECT_EQ(opener->remaining(), kMaxFrameBodyLength - some.size());
    EXPECT_LE(opener->capacity(), kFrameOpenerFirstStep);
    // 40 more slices of 64 KiB: the buffer follows them, at most twice what arrived.
    const auto chunk = frames_test_bytes(kSlice, 4);
    std::size_t arrived = some.size();
    for (int i = 0; i < 40; ++i) {
      auto next = opener->receive_slice(kSlice);
      ASSERT_EQ(next.size(), kSlice);
      std::copy(chunk.begin(), chunk.end(), next.begin());
      ASSERT_TRUE(opener->received(next.size()).ok());
      arrived += next.size();
    }
    EXPECT_EQ(opener->remaining(), kMaxFrameBodyLength - arrived);
    EXPECT_GE(opener->capacity(), arrived);
    EXPECT_LE(opener->capacity(), 2 * (arrived + kSlice));
    EXPECT_EQ(frames_test_code(opener->finish()), kSyncTruncatedFrame);
  }
  {
    // A body of 3 MiB in 64 KiB slices opens whole, with its JSON and attachment intact.
    const std::string json = R"({"big":")" + std::string(3'000'000, 'q') + R"("})";
    const auto attachment = frames_test_bytes(100'000, 5);
    auto frame = seal_frame(keys, FrameDirection::Request, kFramesTestRequestId, json, attachment);
    ASSERT_TRUE(frame.ok());
    auto opener = FrameOpener::start(keys, FrameDirection::Request, frame->header);
    ASSERT_TRUE(opener.ok());
    std::size_t at = 0;
    while (opener->remaining() > 0) {
      auto into = opener->receive_slice(kSlice);
      std::copy_n(frame->body.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
      ASSERT_TRUE(opener->received(into.size()).ok());
      at += into.size();
    }
    auto body = opener->finish();
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(body->json(), json);
    EXPECT_TRUE(std::ranges::equal(body->attachment(), attachment));
  }
}

TEST(SyncFrames, MessageBufferKeepsItsBudgetAndDoublesFrom4096) {
  {
    MessageBuffer buffer(10'000);
    ASSERT_TRUE(buffer.append("{").ok());
    EXPECT_EQ(buffer.capacity(), 4096u);
    ASSERT_TRUE(buffer.append(std::string(4095, 'a')).ok());
    EXPECT_EQ(buffer.capacity(), 4096u);
    ASSERT_TRUE(buffer.append("b").ok());
    EXPECT_EQ(buffer.capacity(), 8192u);
    // The last doubling stops at the budget.
    ASSERT_TRUE(buffer.append(std::string(10'000 - 4097 - 1, 'c')).ok());
    EXPECT_EQ(buffer.capacity(), 10'000u);
    // Exactly at the budget is accepted, one byte more is not, and nothing after that.
    ASSERT_TRUE(buffer.append("}").ok());
    EXPECT_EQ(buffer.size(), 10'000u);
    EXPECT_FALSE(buffer.over_budget());
    EXPECT_EQ(frames_test_code(Result<Unit>(buffer.append("x"))), kSyncMessageTooLarge);
    EXPECT_TRUE(buffer.over_budget());
    EXPECT_EQ(buffer.size(), 10'000u);
    EXPECT_EQ(buffer.text().front(), '{');
    EXPECT_EQ(buffer.text().substr(4095, 2), "ab");
    EXPECT_EQ(buffer.text().back(), '}');
  }
  {
    MessageBuffer buffer(100);
    ASSERT_TRUE(buffer.append("12345").ok());
    EXPECT_EQ(buffer.capacity(), 100u);
    EXPECT_FALSE(buffer.append(std::string(96, 'x')).ok());
    EXPECT_TRUE(buffer.over_budget());
    // A write that would fit now is refused too: the message is already lost.
    EXPECT_FALSE(buffer.append("6").ok());
    EXPECT_EQ(buffer.text(), "12345");
  }
}

}  // namespace
}  // namespace tova::lan_sync
