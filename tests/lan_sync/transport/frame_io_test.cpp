#include "lan_sync/transport/frame_io.h"

#include <gtest/gtest.h>

#include "lan_sync/codes.h"
#include "support/lan_loopback_listener.h"

namespace tova::lan_sync {
namespace {

struct FrameIoPair {
  SyncConnectionKeys keys;
  SyncConnection writer;
  SyncConnection reader;
};

FrameIoPair frame_io_pair() {
  SyncGreetingNonce nonce{};
  nonce.fill(0x2E);
  SyncKey secret{};
  secret.fill(0x71);
  auto [a, b] = testing::loopback_pair();
  return {*derive_sync_session_keys(secret, nonce), *open_sync_exchange_connection(UniqueFd(a), nullptr),
          *open_sync_exchange_connection(UniqueFd(b), nullptr)};
}

// Frames whose header, plaintext and tag fall on every side of the 64 KiB slices they are
// sealed and written in come back whole.
TEST(SyncFrameIo, FramesCrossTheSliceBoundariesWhole) {
  constexpr std::size_t kSlice = 65'536;
  constexpr std::size_t kHead = kFrameHeaderSize + kFrameBodyPrefixSize;
  struct Case {
    const char* name;
    std::size_t json;
    std::optional<std::size_t> attachment;
  } cases[] = {
      {"small, no attachment", 20, std::nullopt},
      {"empty attachment", 20, 0},
      {"tag exactly fills the first slice", kSlice - kHead - kFrameBodyTagSize, std::nullopt},
      {"tag split from its slice", kSlice - kHead - 8, std::nullopt},
      {"plaintext exactly fills the first slice", 100, kSlice - kHead - 100},
      {"one byte into the second slice", 100, kSlice - kHead - 99},
      {"largest attachment", 300, kMaxFrameAttachmentSize},
  };
  FrameIoPair pair = frame_io_pair();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json(c.json, 'j');
    json.front() = '{';
    json.back() = '}';
    std::vector<std::uint8_t> attachment(c.attachment.value_or(0));
    for (std::size_t i = 0; i < attachment.size(); ++i) attachment[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::optional<std::span<const std::uint8_t>> sent;
    if (c.attachment) sent = std::span<const std::uint8_t>(attachment);
    RequestId id{};
    id[3] = static_cast<std::uint8_t>(c.json);
    ASSERT_TRUE(write_sync_frame(pair.writer, pair.keys, FrameDirection::Request, id, json, sent).ok());
    Result<ReceivedFrame> got = read_sync_frame(pair.reader, pair.keys, FrameDirection::Request, id);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->header.body_length, kFrameBodyPrefixSize + c.json + attachment.size() + kFrameBodyTagSize);
    EXPECT_EQ(got->body.json(), json);
    EXPECT_EQ(got->body.has_attachment(), c.attachment.has_value());
    EXPECT_TRUE(std::ranges::equal(got->body.attachment(), attachment));
  }
}

// Limits are checked before a byte is written: the reader then sees nothing at all.
TEST(SyncFrameIo, RefusedFramesWriteNothing) {
  struct Case {
    const char* name;
    std::size_t attachment;
    std::uint64_t message_limit;
    std::string_view error;
  } cases[] = {
      {"attachment over 512 KiB", kMaxFrameAttachmentSize + 1, kSyncExchangePreset.message_limit, kSyncFileInvalid},
      {"body over the connection's limit", 300'000, kGroupRecoveryPreset.message_limit, kSyncMessageTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameIoPair pair = frame_io_pair();
    pair.writer.message_limit = c.message_limit;
    const std::vector<std::uint8_t> attachment(c.attachment);
    Status<> wrote = write_sync_frame(pair.writer, pair.keys, FrameDirection::Response, RequestId{}, "{}",
                                      std::span<const std::uint8_t>(attachment));
    ASSERT_FALSE(wrote.ok());
    EXPECT_EQ(wrote.error(), c.error);
    pair.writer.socket = UniqueFd();
    EXPECT_EQ(testing::peer_outcome(pair.reader.socket.get()), "closed without a byte");
  }
}

}  // namespace
}  // namespace tova::lan_sync
