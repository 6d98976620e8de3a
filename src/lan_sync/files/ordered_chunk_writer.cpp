#include "lan_sync/files/ordered_chunk_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace tova::lan_sync {

// `waiting` holds the chunks not taken yet; `busy` is true while the thread accepts one outside
// the lock. `failure` is set once and never cleared.
struct OrderedChunkWriter::Queue {
  struct Piece {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
  };

  Accept accept;
  std::uint64_t accepted = 0;
  std::optional<std::string> failure;
  std::deque<Piece> waiting;
  bool busy = false;
  bool stopping = false;
  bool inline_accepting = false;  // no thread could be started: the caller accepts
  std::mutex mutex;
  std::condition_variable changed;
  std::thread thread;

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

  void start() {
    if (thread.joinable() || inline_accepting) return;
    try {
      thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      inline_accepting = true;
    }
  }

  void stop() {
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      waiting.clear();
    }
    changed.notify_all();
    thread.join();
  }
};

OrderedChunkWriter::OrderedChunkWriter(Accept accept, std::uint64_t accepted) : queue_(std::make_unique<Queue>()) {
  queue_->accept = std::move(accept);
  queue_->accepted = accepted;
}

OrderedChunkWriter::~OrderedChunkWriter() { queue_->stop(); }

Status<> OrderedChunkWriter::push(std::uint64_t offset, std::vector<std::uint8_t> chunk) {
  Queue& q = *queue_;
  q.start();
  std::unique_lock lock(q.mutex);
  if (q.inline_accepting) {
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
