#include "lan_sync/pairing/handshake.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "lan_sync/codes.h"
#include "lan_sync/pairing/pairing_frames.h"
#include "lan_sync/transport/connection.h"
#include "lan_sync/transport/keys.h"
#include "pairing_test_wire.h"

namespace tova::lan_sync {
namespace {

using HsId16 = std::array<std::uint8_t, 16>;

// Sixteen bytes counting up from `first` (the last one wraps).
constexpr HsId16 hs_id(std::uint8_t first) {
  HsId16 id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
  return id;
}
const HsId16 kHsHostId = hs_id(0x10);
const HsId16 kHsGuestId = hs_id(0xa0);
const HsId16 kHsInvitationId = hs_id(0xf1);
const std::string kHsHostHex = "101112131415161718191a1b1c1d1e1f";
const std::string kHsGuestHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const std::string kHsInvitationHex = "f1f2f3f4f5f6f7f8f9fafbfcfdfeff00";

// One end as a pairing connection (handshake settings), the other a raw socket for a scripted
// peer whose reads give up after two seconds rather than hang a broken test.
struct HsWire {
  SyncConnection connection;
  UniqueFd peer;
};

SyncConnection hs_connection(int fd, SyncStopFlag stop = nullptr) {
  return pairing_test_connection(fd, kInviteHandshakePreset, std::move(stop));
}

HsWire hs_wire(SyncStopFlag stop = nullptr) {
  const auto fds = pairing_test_socket_pair();
  timeval two_seconds{2, 0};
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &two_seconds, sizeof two_seconds);
  return HsWire{hs_connection(fds[0], std::move(stop)), UniqueFd(fds[1])};
}

void hs_peer_send(const UniqueFd& fd, std::span<const std::uint8_t> bytes) {
  ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Everything the peer receives until the other end closes (or two seconds pass).
std::vector<std::uint8_t> hs_peer_drain(const UniqueFd& fd) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
}

std::optional<PairingKeyMessage> hs_peer_read_key_message(const UniqueFd& fd) {
  PairingKeyMessage message{};
  std::size_t got = 0;
  while (got < message.size()) {
    const ssize_t n = ::recv(fd.get(), message.data() + got, message.size() - got, 0);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return message;
}

// A scripted host's key material and the hello that commits to it.
struct HsScriptedHost {
  X25519KeyPair pair;
  PairingKeyMessage key_message{};
  PairingHello hello{};
};

HsScriptedHost hs_scripted_host(const HsId16& from = kHsHostId, const HsId16& to = kHsGuestId) {
  HsScriptedHost host;
  X25519Key seed{};
  seed.fill(0x5a);
  host.pair = *x25519_key_pair(seed);
  std::ranges::copy(host.pair.public_key, host.key_message.begin());
  std::fill(host.key_message.begin() + 32, host.key_message.end(), std::uint8_t{0x77});
  std::ranges::copy(kPairingHelloTag, host.hello.begin());
  std::ranges::copy(from, host.hello.begin() + 8);
  std::ranges::copy(to, host.hello.begin() + 24);
  std::ranges::copy(kHsInvitationId, host.hello.begin() + 40);
  const PairingDigest commitment = pairing_commitment(host.hello, host.key_message);
  std::ranges::copy(commitment, host.hello.begin() + 56);
  return host;
}

// Both handshakes over one socket pair, the invited device on its own thread.
struct HsBothSides {
  Result<PairingHandshake> host = err(std::string("not run"));
  Result<PairingHandshake> guest = err(std::string("not run"));
  SyncConnection host_connection;
  SyncConnection guest_connection;
};

HsBothSides hs_run_both() {
  const auto fds = pairing_test_socket_pair();
  HsBothSides both;
  both.host_connection = hs_connection(fds[0]);
  both.guest_connection = hs_connection(fds[1]);
  std::thread guest([&] { both.guest = run_responder_handshake(both.guest_connection, kHsGuestId); });
  both.host = run_initiator_handshake(both.host_connection, kHsHostId, kHsGuestHex, kHsInvitationHex);
  guest.join();
  return both;
}

bool hs_same_session_keys(const SyncConnectionKeys& a, const SyncConnectionKeys& b) {
  return a.client_request_key == b.client_request_key && a.server_response_key == b.server_response_key &&
         a.header_key == b.header_key && a.greeting_nonce == b.greeting_nonce;
}

TEST(PairingHandshake, BothSidesDeriveTheSameKeysCodeAndLinkAndEnterConfirmation) {
  HsBothSides both = hs_run_both();
  ASSERT_TRUE(both.host.ok()) << both.host.error();
  ASSERT_TRUE(both.guest.ok()) << both.guest.error();
  const PairingKeys& h = both.host->keys;
  const PairingKeys& g = both.guest->keys;
  EXPECT_EQ(h.code, g.code);
  ASSERT_EQ(h.code.size(), 6u);
  EXPECT_TRUE(std::ranges::all_of(h.code, [](char c) { return c >= '0' && c <= '9'; }));
  EXPECT_TRUE(hs_same_session_keys(h.session, g.session));
  EXPECT_EQ(h.link_secret, g.link_secret);
  EXPECT_EQ(h.transcript_hash, g.transcript_hash);
  // The transcript hash is the session nonce; the link secret is none of the session keys.
  EXPECT_EQ(h.session.greeting_nonce, h.transcript_hash);
  EXPECT_NE(h.link_secret, h.session.client_request_key);
  EXPECT_NE(h.link_secret, h.session.server_response_key);
  EXPECT_NE(h.link_secret, h.session.header_key);

  // Each side names the other device and the one invitation, in lower-case hex.
  EXPECT_EQ(both.host->peer_device_id, kHsGuestHex);
  EXPECT_EQ(both.guest->peer_device_id, kHsHostHex);
  EXPECT_EQ(both.host->invitation_id, kHsInvitationHex);
  EXPECT_EQ(both.guest->invitation_id, kHsInvitationHex);

  for (const SyncConnection* c : {&both.host_connection, &both.guest_connection}) {
    EXPECT_EQ(c->operation, "invite_confirmation");
    EXPECT_EQ(c->message_limit, 16'384u);
    EXPECT_GT(c->deadline, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }

  // A second pairing makes fresh keys: nothing repeats across connections.
  HsBothSides again = hs_run_both();
  ASSERT_TRUE(again.host.ok()) << again.host.error();
  EXPECT_NE(again.host->keys.link_secret, h.link_secret);
  EXPECT_NE(again.host->keys.transcript_hash, h.transcript_hash);
}

TEST(PairingHandshake, KeysFollowTheTranscriptAndTheAgreement) {
  X25519Key seed_a{};
  seed_a.fill(0x21);
  X25519Key seed_b{};
  seed_b.fill(0x42);
  const X25519KeyPair a = *x25519_key_pair(seed_a);
  const X25519KeyPair b = *x25519_key_pair(seed_b);
  PairingTranscript transcript{};
  for (std::size_t i = 0; i < transcript.size(); ++i) transcript[i] = static_cast<std::uint8_t>(i * 7);

  auto from_a = derive_pairing_keys(a.private_key, b.public_key, transcript);
  auto from_b = derive_pairing_keys(b.private_key, a.public_key, transcript);
  ASSERT_TRUE(from_a.ok()) << from_a.error();
  ASSERT_TRUE(from_b.ok()) << from_b.error();
  EXPECT_EQ(from_a->code, from_b->code);
  EXPECT_EQ(from_a->link_secret, from_b->link_secret);

  // The same derivation rebuilt from the primitives: T, Z, K, the code digest, the session keys
  // and the link secret.
  Sha256 t_hash;
  t_hash.update(transcript.data(), transcript.size());
  const Sha256Digest t = t_hash.finish();
  const X25519Key z = *x25519_shared_secret(a.private_key, b.public_key);
  const auto k = *hkdf_sha256(t, z, byte_view(kPairingKeyLabel), 32);
  Sha256 d_hash;
  d_hash.update(kPairingCodeLabel.data(), kPairingCodeLabel.size());
  d_hash.update(k.data(), k.size());
  d_hash.update(t.data(), t.size());
  EXPECT_EQ(from_a->code, pairing_code_from_digest(d_hash.finish()));
  EXPECT_EQ(from_a->transcript_hash, t);
  const auto session = *derive_sync_session_keys(std::span<const std::uint8_t, 32>(k.data(), 32), t);
  EXPECT_TRUE(hs_same_session_keys(from_a->session, session));
  const auto link = *hkdf_sha256(t, k, byte_view(kPairingLinkLabel), 32);
  EXPECT_TRUE(std::ranges::equal(from_a->link_secret, link));

  // One transcript byte changed changes everything derived.
  PairingTranscript other = transcript;
  other[100] ^= 1;
  auto changed = derive_pairing_keys(a.private_key, b.public_key, other);
  ASSERT_TRUE(changed.ok());
  EXPECT_NE(changed->link_secret, from_a->link_secret);
  EXPECT_FALSE(hs_same_session_keys(changed->session, from_a->session));

  // A peer key of small order agrees on the all-zero secret: refused.
  const X25519Key zero_key{};
  auto weak = derive_pairing_keys(a.private_key, zero_key, transcript);
  ASSERT_FALSE(weak.ok());
  EXPECT_EQ(weak.error(), kSyncCryptoFailed);
}

TEST(PairingHandshake, CodeIsSixDigitsWithLeadingZeros) {
  struct Case {
    std::array<std::uint8_t, 4> head;
    const char* code;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, "000000"},
      {{0x00, 0x00, 0x00, 0x2a}, "000042"},
      {{0x00, 0x01, 0x86, 0x9f}, "099999"},
      {{0x00, 0x0f, 0x42, 0x3f}, "999999"},
      {{0x00, 0x0f, 0x42, 0x40}, "000000"},  // 1,000,000 wraps
      {{0xff, 0xff, 0xff, 0xff}, "967295"},  // the high bytes count: big-endian
      {{0x01, 0x00, 0x00, 0x00}, "777216"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 32> digest{};
    digest.fill(0xee);  // the bytes after the first four do not matter
    std::ranges::copy(c.head, digest.begin());
    EXPECT_EQ(pairing_code_from_digest(digest), c.code);
  }
}

TEST(PairingHandshake, InvitedDeviceWritesItsKeyMessageBeforeReadingTheHosts) {
  HsWire w = hs_wire();
  const HsScriptedHost host = hs_scripted_host();
  Result<PairingHandshake> guest = err(std::string("not run"));
  std::thread responder([&] { guest = run_responder_handshake(w.connection, kHsGuestId); });
  hs_peer_send(w.peer, host.hello);
  // Nothing of the host's key message has gone out yet, and the invited device's arrives.
  const auto guest_key = hs_peer_read_key_message(w.peer);
  ASSERT_TRUE(guest_key.has_value());
  hs_peer_send(w.peer, host.key_message);
  responder.join();
  ASSERT_TRUE(guest.ok()) << guest.error();

  // The scripted host derives the same keys from the same transcript.
  PairingTranscript transcript{};
  auto at = std::ranges::copy(host.hello, transcript.begin()).out;
  at = std::ranges::copy(*guest_key, at).out;
  std::ranges::copy(host.key_message, at);
  auto host_keys = derive_pairing_keys(host.pair.private_key,
                                       std::span<const std::uint8_t, 64>(*guest_key).first<32>(), transcript);
  ASSERT_TRUE(host_keys.ok());
  EXPECT_EQ(host_keys->code, guest->keys.code);
  EXPECT_EQ(host_keys->link_secret, guest->keys.link_secret);
}

TEST(PairingHandshake, InvitedDeviceRefusesATamperedHello) {
  const HsId16 stranger = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  struct Case {
    const char* what;
    HsScriptedHost host;
    int flip_byte;  // -1: none
    bool sends_other_key_message;
    std::string_view code;
    bool guest_key_sent;
  } cases[] = {
      {"first tag byte", hs_scripted_host(), 0, false, kSyncProtocolMismatch, false},
      {"last tag byte (another version)", hs_scripted_host(), 7, false, kSyncProtocolMismatch, false},
      {"meant for another device", hs_scripted_host(kHsHostId, stranger), -1, false, kSyncProtocolMismatch, false},
      {"sent by this device itself", hs_scripted_host(kHsGuestId, kHsGuestId), -1, false, kSyncProtocolMismatch, false},
      {"invitation id changed after committing", hs_scripted_host(), 45, false, kSyncAuthFailed, true},
      {"commitment byte changed", hs_scripted_host(), 60, false, kSyncAuthFailed, true},
      {"key message other than the committed one", hs_scripted_host(), -1, true, kSyncAuthFailed, true},
  };
  for (auto& c : cases) {
    HsWire w = hs_wire();
    if (c.flip_byte >= 0) c.host.hello[static_cast<std::size_t>(c.flip_byte)] ^= 0x01;
    PairingKeyMessage sent = c.host.key_message;
    if (c.sends_other_key_message) sent[40] ^= 0x01;
    hs_peer_send(w.peer, c.host.hello);
    hs_peer_send(w.peer, sent);
    auto guest = run_responder_handshake(w.connection, kHsGuestId);
    ASSERT_FALSE(guest.ok()) << c.what;
    EXPECT_EQ(guest.error(), c.code) << c.what;
    w.connection.socket = UniqueFd();
    // Refused before any key was made: not a byte went back. A commitment failure comes after the
    // invited device's key message, and nothing follows it.
    EXPECT_EQ(hs_peer_drain(w.peer).size(), c.guest_key_sent ? kPairingKeyMessageSize : 0u) << c.what;
  }
}

TEST(PairingHandshake, HostChecksIdsAndRefusesAWeakKeyMessage) {
  // Malformed ids end the pairing before a byte is written.
  for (const auto& [guest_id, invitation_id] : {std::pair<std::string, std::string>{"not-hex", kHsInvitationHex},
                                                {kHsGuestHex, kHsInvitationHex.substr(2)}}) {
    HsWire w = hs_wire();
    auto host = run_initiator_handshake(w.connection, kHsHostId, guest_id, invitation_id);
    ASSERT_FALSE(host.ok());
    EXPECT_EQ(host.error(), kSyncInvalidPeer);
    w.connection.socket = UniqueFd();
    EXPECT_TRUE(hs_peer_drain(w.peer).empty());
  }

  // An upper-case id is the same device; the hello names it in raw bytes.
  std::string upper = kHsGuestHex;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  HsWire w = hs_wire();
  Result<PairingHandshake> host = err(std::string("not run"));
  std::thread initiator([&] { host = run_initiator_handshake(w.connection, kHsHostId, upper, kHsInvitationHex); });
  PairingHello hello{};
  ASSERT_EQ(::recv(w.peer.get(), hello.data(), hello.size(), MSG_WAITALL), static_cast<ssize_t>(hello.size()));
  EXPECT_TRUE(std::ranges::equal(std::span(hello).first(8), byte_view(kPairingHelloTag)));
  EXPECT_TRUE(std::ranges::equal(std::span(hello).subspan(8, 16), kHsHostId));
  EXPECT_TRUE(std::ranges::equal(std::span(hello).subspan(24, 16), kHsGuestId));
  EXPECT_TRUE(std::ranges::equal(std::span(hello).subspan(40, 16), kHsInvitationId));
  // A responder whose public key is all zeros would make the shared secret known to anyone.
  const PairingKeyMessage weak{};
  hs_peer_send(w.peer, weak);
  const auto host_key = hs_peer_read_key_message(w.peer);
  initiator.join();
  ASSERT_TRUE(host_key.has_value());
  // The key message the host revealed is the one it committed to.
  const PairingDigest commitment = pairing_commitment(hello, *host_key);
  EXPECT_TRUE(std::ranges::equal(std::span(hello).subspan(56, 32), commitment));
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(host.error(), kSyncCryptoFailed);
}

TEST(PairingHandshake, StopAndSilentPeerEndTheHandshake) {
  auto stop = std::make_shared<std::atomic<bool>>(true);
  HsWire stopped = hs_wire(stop);
  auto refused = run_responder_handshake(stopped.connection, kHsGuestId);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kSyncStopped);

  // The host closes after half a hello.
  HsWire w = hs_wire();
  const HsScriptedHost host = hs_scripted_host();
  hs_peer_send(w.peer, std::span<const std::uint8_t>(host.hello).first(40));
  ::shutdown(w.peer.get(), SHUT_WR);
  auto truncated = run_responder_handshake(w.connection, kHsGuestId);
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error(), kSyncTruncatedFrame);

  // A deadline already past: SYNC_TIMEOUT without waiting.
  HsWire late = hs_wire();
  late.connection.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  auto timed_out = run_initiator_handshake(late.connection, kHsHostId, kHsGuestHex, kHsInvitationHex);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), kSyncTimeout);
}

}  // namespace
}  // namespace tova::lan_sync
