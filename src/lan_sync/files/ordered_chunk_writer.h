// Chunks of one file accepted in the order they arrive, on a thread of their own: a receiver
// takes the next chunk off the network while the one before is written. At most
// kOrderedChunkWriterPieces chunks wait (a push that finds them all waiting blocks until the
// oldest is taken), so memory stays bounded however far the disk falls behind. The first failure
// stops the writing: the chunks still waiting are dropped unwritten, and every later push and
// `drain` give that failure. When no thread can be started each push accepts in the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace tova::lan_sync {

inline constexpr std::size_t kOrderedChunkWriterPieces = 2;

class OrderedChunkWriter {
 public:
  // Takes the chunk starting at `offset`; the count accepted after it, or why not.
  using Accept = std::function<Result<std::uint64_t>(std::uint64_t offset, std::vector<std::uint8_t>&& chunk)>;

  // `accepted` is the count before the first chunk (what `drain` gives when nothing is pushed).
  OrderedChunkWriter(Accept accept, std::uint64_t accepted);
  // Drops the chunks still waiting and waits for the one being accepted.
  ~OrderedChunkWriter();
  OrderedChunkWriter(const OrderedChunkWriter&) = delete;
  OrderedChunkWriter& operator=(const OrderedChunkWriter&) = delete;

  // Hands over the chunk at `offset` (taken, not copied); the first failure of the chunks before,
  // in which case this one is not taken.
  Status<> push(std::uint64_t offset, std::vector<std::uint8_t> chunk);
  // Waits until every chunk handed over is accepted; the count the last one gave, or the first failure.
  Result<std::uint64_t> drain();

 private:
  struct Queue;
  std::unique_ptr<Queue> queue_;
};

}  // namespace tova::lan_sync
