// Authenticated, encrypted frames of the LAN protocol: the 68-byte header with its HMAC tag, the
// ChaCha20-Poly1305 body and the body's inner envelope (flag, JSON length, JSON, attachment).
//
// Pure byte functions: the socket reads and writes are composed by the client and the host. A
// body may be sealed slice by slice as it is written (FrameSealer: header first, its tag does not
// cover the ciphertext) and opened slice by slice as it arrives (FrameOpener: its one buffer exists
// only after the header passed open_frame_header, and nothing decrypted is handed out before the
// body tag verified).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/result.h"
#include "lan_sync/transport/keys.h"

namespace tova::lan_sync {

inline constexpr std::size_t kFrameHeaderSize = 68;
inline constexpr std::size_t kFrameAuthTextSize = 110;
inline constexpr std::size_t kFrameBodyTagSize = 16;
inline constexpr std::size_t kFrameBodyPrefixSize = 5;
inline constexpr std::uint64_t kMinFrameBodyLength = 16;
// 72 MiB less the header, so header and body never exceed 72 MiB together.
inline constexpr std::uint64_t kMaxFrameBodyLength = 75'497'404;
inline constexpr std::size_t kMaxFrameAttachmentSize = 524'288;
// The JSON budget of a message writer before the attachment's length is taken off.
inline constexpr std::size_t kSyncWriterJsonBudget = 75'497'383;

using RequestId = std::array<std::uint8_t, 16>;
using BodyNonce = std::array<std::uint8_t, 12>;
using FrameAuthText = std::array<std::uint8_t, kFrameAuthTextSize>;
using SealedFrameHeader = std::array<std::uint8_t, kFrameHeaderSize>;

// The header fields of one frame.
struct FrameHeader {
  RequestId request_id{};
  BodyNonce body_nonce{};
  // Ciphertext plus its 16-byte tag.
  std::uint64_t body_length = 0;
  bool operator==(const FrameHeader&) const = default;
};

// Label, version, direction, the connection nonce, request id, body nonce, body length: the input
// of the header tag and the associated data of the body.
FrameAuthText frame_header_auth_text(const SyncConnectionKeys& keys, FrameDirection direction,
                                     const FrameHeader& header);

// Request id, body nonce, body length, then the tag over frame_header_auth_text of the same values.
// Fails only when the library does ("SYNC_CRYPTO_FAILED").
Result<SealedFrameHeader> seal_frame_header(const SyncConnectionKeys& keys, FrameDirection direction,
                                            const FrameHeader& header);

// Checks a received header in this order: the length bound ("SYNC_MESSAGE_TOO_LARGE"), the tag for
// the expected direction ("SYNC_AUTH_FAILED"), then the expected request id when one is given
// ("SYNC_REQUEST_MISMATCH").
Result<FrameHeader> open_frame_header(const SyncConnectionKeys& keys, FrameDirection direction,
                                      std::span<const std::uint8_t, kFrameHeaderSize> header,
                                      const std::optional<RequestId>& expected_request_id);

// The first five plaintext bytes: the attachment flag and the JSON length.
std::array<std::uint8_t, kFrameBodyPrefixSize> frame_body_prefix(bool has_attachment, std::uint32_t json_length);

// The parts of a verified plaintext; views into it.
struct FrameBodyParts {
  std::string_view json;
  // Present exactly when the flag is 1 (possibly empty).
  std::optional<std::span<const std::uint8_t>> attachment;
};

// Splits a plaintext: "SYNC_INVALID_MESSAGE" when it is shorter than 5 bytes, the flag is neither 0
// nor 1, the JSON length runs past the end, bytes follow the JSON under flag 0, or more than
// 524,288 attachment bytes follow under flag 1.
Result<FrameBodyParts> split_frame_body(std::span<const std::uint8_t> plaintext);

// A body whose tag verified, with its envelope checked; owns the plaintext.
class FrameBody {
 public:
  // Checks the envelope of a verified plaintext and takes it over.
  static Result<FrameBody> from_plaintext(std::vector<std::uint8_t> plaintext);

  std::string_view json() const {
    return {reinterpret_cast<const char*>(plaintext_.data()) + kFrameBodyPrefixSize, json_size_};
  }
  bool has_attachment() const { return has_attachment_; }
  // Empty when there is none.
  std::span<const std::uint8_t> attachment() const {
    return std::span<const std::uint8_t>(plaintext_).subspan(kFrameBodyPrefixSize + json_size_);
  }

 private:
  FrameBody() = default;
  std::vector<std::uint8_t> plaintext_;
  std::size_t json_size_ = 0;
  bool has_attachment_ = false;
};

// A header together with its whole sealed body (ciphertext and tag).
struct SealedFrame {
  FrameHeader header;
  SealedFrameHeader header_bytes{};
  std::vector<std::uint8_t> body;
};

// Seals a frame body as it is written. start refuses an attachment over 524,288 bytes
// ("SYNC_FILE_INVALID"), a JSON text whose length does not fit 32 bits or a body over `body_limit`
// or the reader's bound ("SYNC_MESSAGE_TOO_LARGE"), draws the body nonce ("SYNC_RANDOM_FAILED") and
// seals the header. Then every plaintext byte goes through seal_slice in order, starting with
// plaintext_prefix(), in slices of any size; finish gives the 16-byte tag that ends the body.
// Library failures are "SYNC_CRYPTO_FAILED"; feeding more or fewer bytes than announced is
// "SYNC_MESSAGE_TOO_LARGE" / "SYNC_CRYPTO_FAILED" and leaves no usable tag.
class FrameSealer {
 public:
  static Result<FrameSealer> start(const SyncConnectionKeys& keys, FrameDirection direction, const RequestId& request_id,
                                   std::uint64_t json_length, std::optional<std::uint64_t> attachment_length,
                                   std::uint64_t body_limit = kMaxFrameBodyLength);

  const FrameHeader& header() const { return header_; }
  const SealedFrameHeader& header_bytes() const { return header_bytes_; }
  // The flag and JSON length: the first plaintext bytes to seal.
  std::array<std::uint8_t, kFrameBodyPrefixSize> plaintext_prefix() const { return prefix_; }
  // Plaintext bytes still to seal.
  std::uint64_t remaining() const { return remaining_; }

  // Encrypts the next plaintext bytes in place.
  Status<> seal_slice(std::span<std::uint8_t> data);
  // Encrypts the next plaintext bytes from `in` into `out` (same size, not overlapping): for
  // attachment bytes that must stay as they are, without copying them first.
  Status<> seal_slice(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  Result<AeadTag> finish();

 private:
  explicit FrameSealer(ChaCha20Poly1305Sealer cipher) : cipher_(std::move(cipher)) {}
  ChaCha20Poly1305Sealer cipher_;
  FrameHeader header_;
  SealedFrameHeader header_bytes_{};
  std::array<std::uint8_t, kFrameBodyPrefixSize> prefix_{};
  std::uint64_t remaining_ = 0;
  bool failed_ = false;
};

// Seals a whole frame at once (over FrameSealer); the attachment is present exactly when given.
Result<SealedFrame> seal_frame(const SyncConnectionKeys& keys, FrameDirection direction, const RequestId& request_id,
                               std::string_view json, std::optional<std::span<const std::uint8_t>> attachment,
                               std::uint64_t body_limit = kMaxFrameBodyLength);

// What a body's buffer holds at first, at most: a whole file chunk or a usual exchange in one
// allocation, while a claim of the largest body costs no more until its bytes come.
inline constexpr std::size_t kFrameOpenerFirstStep = 1'048'576;

// Opens a frame body as it arrives, into one buffer that grows with the bytes received (to the
// first step, then at most twice what came and one slice more; never the header's claim up front:
// a peer that announces the largest body and sends little holds little). start takes a header that open_frame_header
// accepted and refuses a body over `body_limit` ("SYNC_MESSAGE_TOO_LARGE") before anything is
// allocated. The receiver fills receive_slice() and reports the bytes with received(); the
// ciphertext is decrypted in place as it comes, but nothing of it is handed out: finish() checks
// the tag (a mismatch wipes the buffer, "SYNC_AUTH_FAILED"), then the envelope
// ("SYNC_INVALID_MESSAGE"), and only then gives the body. A buffer that cannot grow fails the next
// received() with "SYNC_MESSAGE_TOO_LARGE".
class FrameOpener {
 public:
  static Result<FrameOpener> start(const SyncConnectionKeys& keys, FrameDirection direction, const FrameHeader& header,
                                   std::uint64_t body_limit = kMaxFrameBodyLength);
  FrameOpener(FrameOpener&&) noexcept = default;
  FrameOpener& operator=(FrameOpener&&) noexcept = default;
  ~FrameOpener();

  // Where the next received bytes go: at most `max` bytes after those received (the buffer grows
  // to hold them). The span is the receiver's only until it calls received(): after that it holds
  // unauthenticated plaintext, which nobody may read.
  std::span<std::uint8_t> receive_slice(std::size_t max);
  // Accounts for `count` bytes just written into receive_slice(); "SYNC_CRYPTO_FAILED" when the
  // library fails or more bytes are reported than were free.
  Status<> received(std::size_t count);
  // Body bytes still to receive.
  std::uint64_t remaining() const { return total_ - filled_; }
  // The bytes the buffer holds in memory now.
  std::size_t capacity() const { return buffer_.capacity(); }
  // Needs the whole body; wipes the buffer on every failure.
  Result<FrameBody> finish();

 private:
  explicit FrameOpener(ChaCha20Poly1305Opener cipher) : cipher_(std::move(cipher)) {}
  void wipe();
  // Makes the buffer hold `size` bytes, growing its capacity to the first step, then at least
  // twofold (up to the body's length); the old allocation is wiped. False when no memory is left.
  bool grow_to(std::size_t size);
  ChaCha20Poly1305Opener cipher_;
  std::vector<std::uint8_t> buffer_;
  std::size_t total_ = 0;  // the body's length, from the header
  std::size_t filled_ = 0;
  std::size_t decrypted_ = 0;
  bool failed_ = false;
  bool out_of_memory_ = false;
};

// Opens a whole received body at once (over the same checks).
Result<FrameBody> open_frame_body(const SyncConnectionKeys& keys, FrameDirection direction, const FrameHeader& header,
                                  std::span<const std::uint8_t> sealed_body,
                                  std::uint64_t body_limit = kMaxFrameBodyLength);

// The output of a message writer: JSON bytes under a budget fixed at creation. A write that would
// make the content longer than the budget fails with "SYNC_MESSAGE_TOO_LARGE" and marks the buffer
// over budget (later writes fail too); content exactly at the budget is accepted. The capacity
// doubles from 4,096 bytes and never exceeds the budget; a failed growth is "SYNC_MESSAGE_TOO_LARGE".
class MessageBuffer {
 public:
  static constexpr std::size_t kInitialCapacity = 4096;
  explicit MessageBuffer(std::size_t budget) : budget_(budget) {}

  Status<> append(std::string_view text);
  std::size_t size() const { return bytes_.size(); }
  std::size_t capacity() const { return bytes_.capacity(); }
  std::size_t budget() const { return budget_; }
  bool over_budget() const { return over_budget_; }
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  // For sealing the content in place once it is complete.
  std::span<std::uint8_t> mutable_bytes() { return bytes_; }

 private:
  std::size_t budget_;
  std::vector<std::uint8_t> bytes_;
  bool over_budget_ = false;
};

}  // namespace tova::lan_sync
