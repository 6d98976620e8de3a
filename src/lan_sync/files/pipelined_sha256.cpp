#include "lan_sync/files/pipelined_sha256.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "lan_sync/files/worker_thread.h"

namespace tova::lan_sync {

// A ring of piece buffers: the caller fills the one after the last waiting, the thread hashes
// the oldest. Only `queued` and `stopping` are shared under the mutex; a buffer belongs to the
// caller until it is counted in `queued`, then to the thread until it is counted out again.
struct PipelinedSha256::Pipeline : WorkerThread {
  Sha256 sha;
  std::array<std::vector<std::uint8_t>, kPipelinedSha256Pieces> pieces;
  std::size_t oldest = 0;
  std::size_t queued = 0;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return queued > 0 || stopping; });
      if (stopping) return;
      const std::vector<std::uint8_t>& piece = pieces[oldest];
      lock.unlock();
      sha.update(piece.data(), piece.size());
      lock.lock();
      oldest = (oldest + 1) % pieces.size();
      --queued;
      changed.notify_all();
    }
  }

  // With the first bytes; false when the caller hashes.
  bool start_hashing() {
    return start([this] { run(); });
  }
};

PipelinedSha256::PipelinedSha256() : pipeline_(std::make_unique<Pipeline>()) {}

PipelinedSha256::~PipelinedSha256() {
  if (pipeline_) pipeline_->stop();
}

PipelinedSha256::PipelinedSha256(PipelinedSha256&&) noexcept = default;

PipelinedSha256& PipelinedSha256::operator=(PipelinedSha256&& other) noexcept {
  if (this != &other) {
    if (pipeline_) pipeline_->stop();
    pipeline_ = std::move(other.pipeline_);
  }
  return *this;
}

void PipelinedSha256::update(std::span<const std::uint8_t> bytes) {
  Pipeline& p = *pipeline_;
  if (bytes.empty()) return;
  if (!p.start_hashing()) {
    p.sha.update(bytes.data(), bytes.size());
    return;
  }
  while (!bytes.empty()) {
    const std::span<const std::uint8_t> part = bytes.first(std::min(bytes.size(), kPipelinedSha256PieceBytes));
    bytes = bytes.subspan(part.size());
    std::size_t free_piece = 0;
    {
      std::unique_lock lock(p.mutex);
      p.changed.wait(lock, [&] { return p.queued < p.pieces.size(); });
      free_piece = (p.oldest + p.queued) % p.pieces.size();
    }
    p.pieces[free_piece].assign(part.begin(), part.end());
    {
      std::lock_guard lock(p.mutex);
      ++p.queued;
    }
    p.changed.notify_all();
  }
}

void PipelinedSha256::update(std::vector<std::uint8_t>&& bytes) {
  Pipeline& p = *pipeline_;
  if (bytes.size() > kPipelinedSha256PieceBytes || bytes.empty()) {
    update(std::span<const std::uint8_t>(bytes));
    bytes.clear();
    return;
  }
  if (!p.start_hashing()) {
    p.sha.update(bytes.data(), bytes.size());
    bytes.clear();
    return;
  }
  std::size_t free_piece = 0;
  {
    std::unique_lock lock(p.mutex);
    p.changed.wait(lock, [&] { return p.queued < p.pieces.size(); });
    free_piece = (p.oldest + p.queued) % p.pieces.size();
  }
  // The piece's old buffer goes back to the caller, emptied, and is freed with it.
  p.pieces[free_piece].swap(bytes);
  bytes.clear();
  {
    std::lock_guard lock(p.mutex);
    ++p.queued;
  }
  p.changed.notify_all();
}

Sha256Digest PipelinedSha256::finish() {
  Pipeline& p = *pipeline_;
  if (p.thread.joinable()) {
    {
      std::unique_lock lock(p.mutex);
      p.changed.wait(lock, [&] { return p.queued == 0; });
    }
    p.stop();
  }
  return p.sha.finish();
}

}  // namespace tova::lan_sync
