// The SHA-256 taken on a thread of its own: the same digest as hashing in the caller, whatever
// the cut of the bytes into updates (larger than a piece, smaller, more than can wait at once),
// after a move half way, and an end without a digest that does not wait for the rest.
#include "lan_sync/files/pipelined_sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spool_fixture.h"

namespace tova::lan_sync::spool_test {
namespace {

constexpr std::size_t kPiece = kPipelinedSha256PieceBytes;

TEST(PipelinedSha256Test, GivesTheDigestOfTheBytesInOrderWhateverTheirCut) {
  struct Case {
    std::string label;
    std::vector<std::size_t> updates;
    bool moved_half_way = false;
    bool given_away = false;  // each update a vector the pipeline takes over
  };
  const Case cases[] = {
      {"nothing", {}},
      {"an empty update", {0}},
      {"one byte", {1}},
      {"around a piece", {kPiece - 1, 1, kPiece + 1, 0, kPiece}},
      {"one update longer than every piece together", {(kPipelinedSha256Pieces + 1) * kPiece + 7}},
      {"many small updates", std::vector<std::size_t>(300, 4093)},
      {"moved half way", {kPiece, 3, kPiece, kPiece, 5}, true},
      {"given away", {kPiece, 1, kPiece - 1, 0, kPiece, kPiece, kPiece, 2 * kPiece + 9, 7}, false, true},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::size_t total = 0;
    for (const std::size_t n : c.updates) total += n;
    const std::string bytes = patterned(total, ++seed);
    PipelinedSha256 pipelined;
    std::optional<PipelinedSha256> moved;
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.updates.size(); ++i) {
      if (c.moved_half_way && i == c.updates.size() / 2) moved.emplace(std::move(pipelined));
      if (c.given_away) {
        const std::string part = bytes.substr(at, c.updates[i]);
        std::vector<std::uint8_t> given(part.begin(), part.end());
        (moved ? *moved : pipelined).update(std::move(given));
        EXPECT_TRUE(given.empty());
        // The buffer handed back is the caller's at once: it must not be one still to be hashed.
        given.assign(kPiece, 0xff);
      } else {
        // The caller's buffer is reused at once: the pipeline must have taken its own copy.
        std::string reused = bytes.substr(at, c.updates[i]);
        (moved ? *moved : pipelined).update(bytes_of(reused));
        reused.assign(reused.size(), '\xff');
      }
      at += c.updates[i];
    }
    const Sha256Digest digest = (moved ? *moved : pipelined).finish();
    EXPECT_EQ(hex_lower(digest), sha256_hex_of(bytes));
  }
}

TEST(PipelinedSha256Test, EndsWithoutADigestWhilePiecesWait) {
  const std::string bytes = patterned(kPipelinedSha256Pieces * kPiece);
  for (int round = 0; round < 20; ++round) {
    PipelinedSha256 pipelined;
    pipelined.update(bytes_of(bytes));
  }
}

}  // namespace
}  // namespace tova::lan_sync::spool_test
