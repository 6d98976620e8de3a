// The SHA-256 of bytes that arrive in order, taken on a thread of its own: a receiver goes on
// reading and writing the next chunk while the one before is hashed. At most
// kPipelinedSha256Pieces pieces wait, each copied into one of as many buffers of up to
// kPipelinedSha256PieceBytes (a longer update is split), so memory stays bounded however far the
// hashing falls behind; an update that finds them all waiting blocks until the oldest is hashed.
// When no thread can be started the bytes are hashed in the caller, with the same digest.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "core/crypto.h"

namespace tova::lan_sync {

inline constexpr std::size_t kPipelinedSha256Pieces = 3;
inline constexpr std::size_t kPipelinedSha256PieceBytes = 524'288;

class PipelinedSha256 {
 public:
  PipelinedSha256();
  // Drops the pieces still waiting (no digest is wanted any more) and joins the thread.
  ~PipelinedSha256();
  PipelinedSha256(PipelinedSha256&&) noexcept;
  PipelinedSha256& operator=(PipelinedSha256&&) noexcept;

  // Hands over the next bytes; they may be reused as soon as this returns.
  void update(std::span<const std::uint8_t> bytes);
  // The same for bytes the caller gives away: up to a piece's size they become the piece without
  // a copy. `bytes` is left empty.
  void update(std::vector<std::uint8_t>&& bytes);
  // Waits until every byte handed over is hashed; the digest. Nothing is added after it.
  Sha256Digest finish();

 private:
  struct Pipeline;
  std::unique_ptr<Pipeline> pipeline_;
};

}  // namespace tova::lan_sync
