#include "lan_sync/transport/frame_io.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tova::lan_sync {

namespace {

// One socket call's worth: the connection layer moves at most this much per system call.
constexpr std::size_t kFrameIoSlice = 65'536;

// Gathers header, sealed plaintext and tag into slices of one socket call each: every slice is
// sealed in place in the scratch buffer (the caller's JSON and attachment stay untouched, so an
// answer can be kept and sealed again) and written at once, so sealing overlaps the socket.
class FrameIoWriter {
 public:
  FrameIoWriter(SyncConnection& connection, FrameSealer& sealer) : connection_(connection), sealer_(sealer) {}

  // Header bytes: not sealed (the header carries its own tag).
  void put_header(std::span<const std::uint8_t> bytes) {
    std::memcpy(scratch_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    sealed_ = used_;
  }

  Status<> put_plaintext(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), scratch_.size() - used_);
      std::memcpy(scratch_.data() + used_, bytes.data(), n);
      used_ += n;
      bytes = bytes.subspan(n);
      if (used_ == scratch_.size()) TOVA_CHECK(flush());
    }
    return ok_status();
  }

  Status<> finish() {
    TOVA_CHECK(seal_pending());
    TOVA_TRY(const AeadTag tag, sealer_.finish());
    if (scratch_.size() - used_ < tag.size()) TOVA_CHECK(flush());
    // The tag ends the body as it is: not sealed again.
    std::memcpy(scratch_.data() + used_, tag.data(), tag.size());
    used_ += tag.size();
    sealed_ = used_;
    return flush();
  }

 private:
  Status<> seal_pending() {
    if (used_ > sealed_) TOVA_CHECK(sealer_.seal_slice(std::span(scratch_).subspan(sealed_, used_ - sealed_)));
    sealed_ = used_;
    return ok_status();
  }

  Status<> flush() {
    TOVA_CHECK(seal_pending());
    TOVA_CHECK(write_all_before_deadline(connection_, std::span<const std::uint8_t>(scratch_.data(), used_)));
    used_ = 0;
    sealed_ = 0;
    return ok_status();
  }

  SyncConnection& connection_;
  FrameSealer& sealer_;
  std::array<std::uint8_t, kFrameIoSlice> scratch_;
  std::size_t used_ = 0;    // bytes in scratch_
  std::size_t sealed_ = 0;  // of those, already sealed (or header)
};

std::span<const std::uint8_t> frame_io_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Status<> write_sync_frame(SyncConnection& connection, const SyncConnectionKeys& keys, FrameDirection direction,
                          const RequestId& request_id, std::string_view json,
                          std::optional<std::span<const std::uint8_t>> attachment) {
  TOVA_CHECK(remaining_sync_deadline(connection));
  std::optional<std::uint64_t> attachment_length;
  if (attachment) attachment_length = attachment->size();
  TOVA_TRY(FrameSealer sealer, FrameSealer::start(keys, direction, request_id, json.size(), attachment_length,
                                                  connection.message_limit));
  FrameIoWriter writer(connection, sealer);
  writer.put_header(sealer.header_bytes());
  const auto prefix = sealer.plaintext_prefix();
  TOVA_CHECK(writer.put_plaintext(prefix));
  TOVA_CHECK(writer.put_plaintext(frame_io_bytes(json)));
  if (attachment) TOVA_CHECK(writer.put_plaintext(*attachment));
  return writer.finish();
}

Result<FrameHeader> read_sync_frame_header(SyncConnection& connection, const SyncConnectionKeys& keys,
                                           FrameDirection direction, const std::optional<RequestId>& expected_request_id) {
  std::array<std::uint8_t, kFrameHeaderSize> header_bytes{};
  TOVA_CHECK(read_exact_before_deadline(connection, header_bytes));
  return open_frame_header(keys, direction, header_bytes, expected_request_id);
}

Result<ReceivedFrame> read_sync_frame_body(SyncConnection& connection, const SyncConnectionKeys& keys,
                                           FrameDirection direction, const FrameHeader& header) {
  // The opener exists only after the bound and the tag passed; its buffer grows as bytes come.
  TOVA_TRY(FrameOpener opener, FrameOpener::start(keys, direction, header, connection.message_limit));
  while (opener.remaining() > 0) {
    std::span<std::uint8_t> slice = opener.receive_slice(kFrameIoSlice);
    TOVA_CHECK(read_exact_before_deadline(connection, slice));
    TOVA_CHECK(opener.received(slice.size()));
  }
  TOVA_TRY(FrameBody body, opener.finish());
  return ReceivedFrame{header, std::move(body)};
}

Result<ReceivedFrame> read_sync_frame(SyncConnection& connection, const SyncConnectionKeys& keys,
                                      FrameDirection direction, const std::optional<RequestId>& expected_request_id) {
  TOVA_TRY(const FrameHeader header, read_sync_frame_header(connection, keys, direction, expected_request_id));
  return read_sync_frame_body(connection, keys, direction, header);
}

}  // namespace tova::lan_sync
