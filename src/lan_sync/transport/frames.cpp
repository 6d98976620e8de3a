/*
 * Seals and opens frames: a fixed header with an HMAC tag, then a body under ChaCha20-Poly1305.
 * Both use the text of frame_header_auth_text, which ties a body to its header, direction and
 * greeting nonce. To send, FrameSealer::start fixes lengths and nonce, seal_slice takes the
 * plaintext in order, and finish yields the tag. To receive, open_frame_header checks the header,
 * FrameOpener alternates receive_slice and received until the body is complete, and its finish
 * releases plaintext only once the tag verifies. MessageBuffer separately collects text within a
 * budget.
 */
#include "lan_sync/transport/frames.h"

#include <algorithm>
#include <limits>
#include <new>

#include "core/os_random.h"
#include "lan_sync/codes.h"
#include "lan_sync/transport/wire_bytes.h"

namespace tova::lan_sync {

namespace {

Err<std::string> frames_fail(std::string_view code) { return err(std::string(code)); }

Result<Sha256Digest> frames_header_tag(const SyncConnectionKeys& keys, const FrameAuthText& auth) {
  auto tag = hmac_sha256(keys.header_key, auth);
  if (!tag) return frames_fail(kSyncCryptoFailed);
  return *tag;
}

// The layout is 16 bytes of request id, 12 of nonce, 8 of body length and 32 of tag, 68 in all.
// open_frame_header reads the same offsets, so both must change together.
SealedFrameHeader frames_header_layout(const FrameHeader& header, const Sha256Digest& tag) {
  SealedFrameHeader out{};
  std::copy(header.request_id.begin(), header.request_id.end(), out.begin());
  std::copy(header.body_nonce.begin(), header.body_nonce.end(), out.begin() + 16);
  put_u64_be(out.data() + 28, header.body_length);
  std::copy(tag.begin(), tag.end(), out.begin() + 36);
  return out;
}

}  // namespace

// Sealer and opener must build this text from equal values, or the tags differ: a frame sealed for
// one direction does not verify in the other, nor under another greeting nonce. Fields are
// appended at a running position, so a new field also needs room in FrameAuthText.
FrameAuthText frame_header_auth_text(const SyncConnectionKeys& keys, FrameDirection direction,
                                     const FrameHeader& header) {
  FrameAuthText text{};
  // data() and size(), not begin() to end(): see keys_copy_label in keys.cpp (clang's sanitizer
  // builds gave the two ends from two copies of the literal).
  auto at = std::copy_n(kSyncAuthenticatedFrameLabel.data(), kSyncAuthenticatedFrameLabel.size(), text.begin());
  put_u32_be(&*at, kSyncProtocolVersion);
  at += 4;
  *at++ = static_cast<std::uint8_t>(direction);
  at = std::copy(keys.greeting_nonce.begin(), keys.greeting_nonce.end(), at);
  at = std::copy(header.request_id.begin(), header.request_id.end(), at);
  at = std::copy(header.body_nonce.begin(), header.body_nonce.end(), at);
  put_u64_be(&*at, header.body_length);
  return text;
}

Result<SealedFrameHeader> seal_frame_header(const SyncConnectionKeys& keys, FrameDirection direction,
                                            const FrameHeader& header) {
  TOVA_TRY(const auto tag, frames_header_tag(keys, frame_header_auth_text(keys, direction, header)));
  return frames_header_layout(header, tag);
}

Result<FrameHeader> open_frame_header(const SyncConnectionKeys& keys, FrameDirection direction,
                                      std::span<const std::uint8_t, kFrameHeaderSize> bytes,
                                      const std::optional<RequestId>& expected_request_id) {
  // The bound comes first: a forged header must not get as far as the key work, let alone an
  // allocation of its announced size.
  FrameHeader header;
  header.body_length = get_u64_be(bytes.data() + 28);
  if (header.body_length < kMinFrameBodyLength || header.body_length > kMaxFrameBodyLength)
    return frames_fail(kSyncMessageTooLarge);
  std::copy(bytes.begin(), bytes.begin() + 16, header.request_id.begin());
  std::copy(bytes.begin() + 16, bytes.begin() + 28, header.body_nonce.begin());
  TOVA_TRY(const auto tag, frames_header_tag(keys, frame_header_auth_text(keys, direction, header)));
  if (!constant_time_equal(tag, bytes.subspan<36, 32>())) return frames_fail(kSyncAuthFailed);
  // Compared after the tag, so a mismatch is reported only for a header that has already verified.
  if (expected_request_id && *expected_request_id != header.request_id) return frames_fail(kSyncRequestMismatch);
  return header;
}

// With an attachment, 300 bytes of JSON give 01 00 00 01 2C. The separate flag keeps an empty
// attachment distinct from none.
std::array<std::uint8_t, kFrameBodyPrefixSize> frame_body_prefix(bool has_attachment, std::uint32_t json_length) {
  std::array<std::uint8_t, kFrameBodyPrefixSize> prefix{};
  prefix[0] = has_attachment ? 1 : 0;
  put_u32_be(prefix.data() + 1, json_length);
  return prefix;
}

// The parts are views into `plaintext` and live only as long as it does. Every byte must be
// accounted for: with 20 bytes after the prefix and a JSON length of 12, flag 1 gives an
// attachment of 8 bytes, while flag 0 is refused because 8 are left over.
Result<FrameBodyParts> split_frame_body(std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() < kFrameBodyPrefixSize) return frames_fail(kSyncInvalidMessage);
  const std::uint8_t flag = plaintext[0];
  if (flag > 1) return frames_fail(kSyncInvalidMessage);
  const std::uint64_t json_length = get_u32_be(plaintext.data() + 1);
  if (json_length > plaintext.size() - kFrameBodyPrefixSize) return frames_fail(kSyncInvalidMessage);
  const std::size_t rest = plaintext.size() - kFrameBodyPrefixSize - json_length;
  if (flag == 0 && rest != 0) return frames_fail(kSyncInvalidMessage);
  if (flag == 1 && rest > kMaxFrameAttachmentSize) return frames_fail(kSyncInvalidMessage);
  FrameBodyParts parts;
  parts.json = {reinterpret_cast<const char*>(plaintext.data()) + kFrameBodyPrefixSize, json_length};
  if (flag == 1) parts.attachment = plaintext.subspan(kFrameBodyPrefixSize + json_length);
  return parts;
}

Result<FrameBody> FrameBody::from_plaintext(std::vector<std::uint8_t> plaintext) {
  TOVA_TRY(const auto parts, split_frame_body(plaintext));
  FrameBody body;
  body.json_size_ = parts.json.size();
  body.has_attachment_ = parts.attachment.has_value();
  body.plaintext_ = std::move(plaintext);
  return body;
}

Result<FrameSealer> FrameSealer::start(const SyncConnectionKeys& keys, FrameDirection direction,
                                       const RequestId& request_id, std::uint64_t json_length,
                                       std::optional<std::uint64_t> attachment_length, std::uint64_t body_limit) {
  if (attachment_length && *attachment_length > kMaxFrameAttachmentSize) return frames_fail(kSyncFileInvalid);
  // The prefix holds the JSON length in 32 bits; the narrowing cast further down relies on this
  // check.
  if (json_length > std::numeric_limits<std::uint32_t>::max()) return frames_fail(kSyncMessageTooLarge);
  const std::uint64_t plaintext_length = kFrameBodyPrefixSize + json_length + attachment_length.value_or(0);
  // The limit applies to the body with its tag: 100 bytes of JSON and 1,000 of attachment, plus 5
  // of prefix and 16 of tag, make 1,121.
  const std::uint64_t body_length = plaintext_length + kFrameBodyTagSize;
  if (body_length > std::min(body_limit, kMaxFrameBodyLength)) return frames_fail(kSyncMessageTooLarge);

  FrameHeader header;
  header.request_id = request_id;
  header.body_length = body_length;
  // ChaCha20-Poly1305 must not use a nonce twice under one key, and frames of one direction share
  // the body key, so each frame draws a fresh one. The text below covers the nonce and must be
  // built after it.
  if (!fill_os_random(header.body_nonce)) return frames_fail(kSyncRandomFailed);
  const FrameAuthText auth = frame_header_auth_text(keys, direction, header);
  auto cipher = ChaCha20Poly1305Sealer::start(keys.body_key(direction), header.body_nonce, auth);
  if (!cipher) return frames_fail(kSyncCryptoFailed);
  TOVA_TRY(const auto tag, frames_header_tag(keys, auth));

  FrameSealer sealer(std::move(*cipher));
  sealer.header_ = header;
  sealer.header_bytes_ = frames_header_layout(header, tag);
  sealer.prefix_ = frame_body_prefix(attachment_length.has_value(), static_cast<std::uint32_t>(json_length));
  sealer.remaining_ = plaintext_length;
  return sealer;
}

Status<> FrameSealer::seal_slice(std::span<std::uint8_t> data) { return seal_slice(data, data); }

// Slices must follow the order of the body: prefix, JSON, attachment. The first error sets failed_
// for good, so later slices and finish() fail too and no tag is issued for a damaged body.
Status<> FrameSealer::seal_slice(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (failed_) return frames_fail(kSyncCryptoFailed);
  if (in.size() > remaining_) {
    failed_ = true;
    return frames_fail(kSyncMessageTooLarge);
  }
  if (!cipher_.seal_slice(in, out)) {
    failed_ = true;
    return frames_fail(kSyncCryptoFailed);
  }
  remaining_ -= in.size();
  return ok_status();
}

Result<AeadTag> FrameSealer::finish() {
  // A body shorter than its header announced would be refused by the peer; no tag for it.
  if (failed_ || remaining_ != 0) return frames_fail(kSyncCryptoFailed);
  // Set before the outcome is known: the cipher is used up, and a second finish() or a later slice
  // is refused.
  failed_ = true;
  auto tag = cipher_.finish();
  if (!tag) return frames_fail(kSyncCryptoFailed);
  return *tag;
}

Result<SealedFrame> seal_frame(const SyncConnectionKeys& keys, FrameDirection direction, const RequestId& request_id,
                               std::string_view json, std::optional<std::span<const std::uint8_t>> attachment,
                               std::uint64_t body_limit) {
  std::optional<std::uint64_t> attachment_length;
  if (attachment) attachment_length = attachment->size();
  TOVA_TRY(auto sealer, FrameSealer::start(keys, direction, request_id, json.size(), attachment_length, body_limit));
  SealedFrame frame;
  frame.header = sealer.header();
  frame.header_bytes = sealer.header_bytes();
  // Sized once for plaintext and tag, since the spans below point into this memory and would
  // dangle after a reallocation.
  frame.body.resize(static_cast<std::size_t>(frame.header.body_length));
  const std::span<std::uint8_t> body(frame.body);
  const auto prefix = sealer.plaintext_prefix();
  std::copy(prefix.begin(), prefix.end(), body.begin());
  std::copy(json.begin(), json.end(), body.begin() + kFrameBodyPrefixSize);
  const std::size_t json_end = kFrameBodyPrefixSize + json.size();
  TOVA_CHECK(sealer.seal_slice(body.first(json_end)));
  // The attachment is encrypted straight from the caller's bytes.
  if (attachment) TOVA_CHECK(sealer.seal_slice(*attachment, body.subspan(json_end, attachment->size())));
  TOVA_TRY(const auto tag, sealer.finish());
  std::copy(tag.begin(), tag.end(), body.end() - static_cast<std::ptrdiff_t>(kFrameBodyTagSize));
  return frame;
}

// The connection's own body limit is applied here, as open_frame_header knows only the protocol's
// bounds. No body memory is taken yet; total_ just records the announced size.
Result<FrameOpener> FrameOpener::start(const SyncConnectionKeys& keys, FrameDirection direction,
                                       const FrameHeader& header, std::uint64_t body_limit) {
  if (header.body_length < kMinFrameBodyLength || header.body_length > kMaxFrameBodyLength ||
      header.body_length > body_limit)
    return frames_fail(kSyncMessageTooLarge);
  auto cipher =
      ChaCha20Poly1305Opener::start(keys.body_key(direction), header.body_nonce, frame_header_auth_text(keys, direction, header));
  if (!cipher) return frames_fail(kSyncCryptoFailed);
  FrameOpener opener(std::move(*cipher));
  opener.total_ = static_cast<std::size_t>(header.body_length);
  return opener;
}

FrameOpener::~FrameOpener() { wipe(); }

void FrameOpener::wipe() { secure_wipe(buffer_); }

// Grows through a second buffer, because a vector that reallocates by itself would free the old
// bytes unwiped. Reserving first keeps assign and resize from moving the content again. When
// allocation fails, buffer_ is unchanged and the result is false.
bool FrameOpener::grow_to(std::size_t size) {
  if (size <= buffer_.capacity()) {
    buffer_.resize(size);
    return true;
  }
  // Doubling keeps copies few and total_ caps it: with a capacity of 400,000, 465,536 needed and a
  // total of 600,000, doubling asks for at least 800,000 and the cap makes it 600,000.
  const std::size_t capacity = std::min(total_, std::max({size, 2 * buffer_.capacity(), kFrameOpenerFirstStep}));
  try {
    std::vector<std::uint8_t> grown;
    grown.reserve(capacity);
    grown.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(filled_));
    grown.resize(size);
    // The old allocation held decrypted, unauthenticated bytes.
    wipe();
    buffer_.swap(grown);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The slice is valid until the next call, which may move the buffer. It is empty when memory runs
// out; read_sync_frame_body then reads nothing and gets the error from received(0).
std::span<std::uint8_t> FrameOpener::receive_slice(std::size_t max) {
  const std::size_t want = std::min<std::size_t>(max, total_ - filled_);
  if (failed_ || !grow_to(filled_ + want)) {
    out_of_memory_ = !failed_;
    failed_ = true;
    return {};
  }
  return std::span(buffer_).subspan(filled_, want);
}

Status<> FrameOpener::received(std::size_t count) {
  if (out_of_memory_) return frames_fail(kSyncMessageTooLarge);
  if (failed_) return frames_fail(kSyncCryptoFailed);
  if (count > buffer_.size() - filled_) {
    failed_ = true;
    wipe();
    return frames_fail(kSyncCryptoFailed);
  }
  filled_ += count;
  // The ciphertext is decrypted as it arrives; the tag bytes at the end stay as they came.
  const std::size_t decrypt_end = std::min(filled_, total_ - kFrameBodyTagSize);
  // With a total of 100,000 and a 16-byte tag, slices of 65,536 and 34,464 decrypt up to 65,536
  // and then 99,984. A slice that brings only tag bytes skips the cipher.
  if (decrypt_end > decrypted_) {
    if (!cipher_.open_slice(std::span(buffer_).subspan(decrypted_, decrypt_end - decrypted_))) {
      failed_ = true;
      wipe();
      return frames_fail(kSyncCryptoFailed);
    }
    decrypted_ = decrypt_end;
  }
  return ok_status();
}

Result<FrameBody> FrameOpener::finish() {
  if (failed_) return frames_fail(kSyncAuthFailed);
  if (filled_ != total_) return frames_fail(kSyncTruncatedFrame);
  failed_ = true;
  const std::size_t plaintext_size = total_ - kFrameBodyTagSize;
  AeadTag tag{};
  std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(plaintext_size), buffer_.begin() + static_cast<std::ptrdiff_t>(total_),
            tag.begin());
  if (!cipher_.finish(tag)) {
    wipe();
    return frames_fail(kSyncAuthFailed);
  }
  buffer_.resize(plaintext_size);
  // The flag and the JSON length are interpreted only here, after the tag verified. Moving the
  // buffer hands the plaintext over without a second copy.
  return FrameBody::from_plaintext(std::move(buffer_));
}

Result<FrameBody> open_frame_body(const SyncConnectionKeys& keys, FrameDirection direction, const FrameHeader& header,
                                  std::span<const std::uint8_t> sealed_body, std::uint64_t body_limit) {
  TOVA_TRY(auto opener, FrameOpener::start(keys, direction, header, body_limit));
  // The length is authenticated by the header: a body of another length is not that frame's.
  if (sealed_body.size() != header.body_length) return frames_fail(kSyncAuthFailed);
  auto into = opener.receive_slice(sealed_body.size());
  std::copy(sealed_body.begin(), sealed_body.end(), into.begin());
  TOVA_CHECK(opener.received(sealed_body.size()));
  return opener.finish();
}

// A refused piece is left out whole and the refusal lasts: with a budget of 10 and 8 bytes held,
// adding 5 fails, and so does adding 1 afterwards, so the content cannot lack a piece in its
// middle.
Status<> MessageBuffer::append(std::string_view text) {
  if (over_budget_ || text.size() > budget_ - bytes_.size()) {
    over_budget_ = true;
    return frames_fail(kSyncMessageTooLarge);
  }
  const std::size_t needed = bytes_.size() + text.size();
  if (needed > bytes_.capacity()) {
    std::size_t capacity = std::max(bytes_.capacity(), kInitialCapacity);
    while (capacity < needed) capacity *= 2;
    try {
      // Doubling 65,536 for a need of 70,000 gives 131,072, which a budget of 100,000 cuts to
      // 100,000. The insert below then needs no new memory, so running out can only happen here.
      bytes_.reserve(std::min(capacity, budget_));
    } catch (const std::bad_alloc&) {
      // The content would have a hole; nothing more may be added to it.
      over_budget_ = true;
      return frames_fail(kSyncMessageTooLarge);
    }
  }
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  return ok_status();
}

}  // namespace tova::lan_sync
