#include "lan_sync/files/ordered_chunk_writer.h"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "lan_sync/files/worker_thread.h"

namespace tova::lan_sync {

// `waiting` holds the chunks not taken yet; `busy` is true while the thread accepts one outside
// the lock. `failure` is set once and never cleared.
struct OrderedChunkWriter::Queue : WorkerThread {
  struct Piece {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
  };

  Accept accept;
  std::uint64_t accepted = 0;
  std::optional<std::string> failure;
  std::deque<Piece> waiting;
  bool busy = false;

  // Accepts one piece and records what it gave (with the lock held on entry and on return).
  void take(std::unique_lock<std::mutex>& lock, Piece piece) {
    busy = true;
    lock.unlock();
    Result<std::uint64_t> result = accept(piece.offset, std::move(piece.bytes));
    // The bytes are released outside the lock.
    piece = Piece{};
    lock.lock();
    busy = false;
    if (result) {
      accepted = *result;
    } else {
      failure = std::move(result).error();
      waiting.clear();
    }
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !waiting.empty() || stopping; });
      if (stopping) return;
      Piece piece = std::move(waiting.front());
      waiting.pop_front();
      // A place is free as soon as the piece is out of the queue.
      changed.notify_all();
      take(lock, std::move(piece));
      changed.notify_all();
    }
  }

  // With the first chunk; false when the caller accepts.
  bool start_accepting() {
    return start([this] { run(); });
  }
};

OrderedChunkWriter::OrderedChunkWriter(Accept accept, std::uint64_t accepted) : queue_(std::make_unique<Queue>()) {
  queue_->accept = std::move(accept);
  queue_->accepted = accepted;
}

OrderedChunkWriter::~OrderedChunkWriter() {
  queue_->stop([this] { queue_->waiting.clear(); });
}

Status<> OrderedChunkWriter::push(std::uint64_t offset, std::vector<std::uint8_t> chunk) {
  Queue& q = *queue_;
  const bool threaded = q.start_accepting();
  std::unique_lock lock(q.mutex);
  if (!threaded) {
    if (!q.failure) q.take(lock, Queue::Piece{offset, std::move(chunk)});
  } else {
    q.changed.wait(lock, [&] { return q.failure || q.waiting.size() < kOrderedChunkWriterPieces; });
    if (!q.failure) {
      q.waiting.push_back(Queue::Piece{offset, std::move(chunk)});
      lock.unlock();
      q.changed.notify_all();
      return ok_status();
    }
  }
  if (q.failure) return err(std::string(*q.failure));
  return ok_status();
}

Result<std::uint64_t> OrderedChunkWriter::drain() {
  Queue& q = *queue_;
  std::unique_lock lock(q.mutex);
  q.changed.wait(lock, [&] { return q.failure || (q.waiting.empty() && !q.busy); });
  if (q.failure) return err(std::string(*q.failure));
  return q.accepted;
}

}  // namespace tova::lan_sync
