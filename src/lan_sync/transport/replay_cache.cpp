#include "lan_sync/transport/replay_cache.h"

#include <utility>

namespace tova::lan_sync {

ReplayCache::ReplayCache(ReplayCacheLimits limits, Clock clock)
    : limits_(limits), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

ReplayClaim ReplayCache::claim(const ReplayRequestId& id, const ReplayDigest& digest,
                               std::chrono::steady_clock::time_point wait_until) {
  std::unique_lock lock(mutex_);
  expire_locked(clock_());
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    entries_.emplace(id, Entry{digest, State::kHandling, {}, nullptr});
    return {ReplayVerdict::kHandle, nullptr};
  }
  if (it->second.digest != digest) return {};
  // The first handling of this id is still running: wait for its answer within our own time.
  // The entry is looked up again after every wake-up, as it may have expired meanwhile.
  auto settled = [&] {
    auto found = entries_.find(id);
    return found == entries_.end() || found->second.state != State::kHandling;
  };
  if (!finished_.wait_until(lock, wait_until, settled)) return {};
  it = entries_.find(id);
  if (it == entries_.end() || it->second.state != State::kAnswered || it->second.digest != digest) return {};
  return {ReplayVerdict::kReplay, it->second.answer};
}

std::shared_ptr<const ReplayAnswer> ReplayCache::finish(const ReplayRequestId& id, ReplayAnswer answer) {
  auto kept = std::make_shared<const ReplayAnswer>(std::move(answer));
  std::lock_guard lock(mutex_);
  complete_locked(id, kept);
  return kept;
}

void ReplayCache::finish_without_answer(const ReplayRequestId& id) {
  std::lock_guard lock(mutex_);
  complete_locked(id, nullptr);
}

void ReplayCache::complete_locked(const ReplayRequestId& id, std::shared_ptr<const ReplayAnswer> answer) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.state != State::kHandling) return;
  const auto now = clock_();
  Entry& entry = it->second;
  entry.finished_at = now;
  // An answer bigger than the whole budget could never be kept: remember only the id and digest.
  if (answer && answer->size() <= limits_.max_bytes && limits_.max_answers > 0) {
    entry.state = State::kAnswered;
    bytes_ += answer->size();
    ++answers_;
    entry.answer = std::move(answer);
    answered_order_.push_back({id, now});
  } else {
    entry.state = State::kDropped;
  }
  finished_order_.push_back({id, now});
  make_room_locked();
  expire_locked(now);
  finished_.notify_all();
}

void ReplayCache::expire_locked(std::chrono::steady_clock::time_point now) {
  while (!finished_order_.empty() && finished_order_.front().at + limits_.keep <= now) {
    const Finished done = finished_order_.front();
    finished_order_.pop_front();
    auto it = entries_.find(done.id);
    if (it == entries_.end() || it->second.state == State::kHandling || it->second.finished_at != done.at)
      continue;
    if (it->second.state == State::kAnswered) {
      bytes_ -= it->second.answer->size();
      --answers_;
    }
    entries_.erase(it);
  }
  // Answers expire in the same order as they were made: their queue loses the same elements.
  while (!answered_order_.empty() && answered_order_.front().at + limits_.keep <= now) answered_order_.pop_front();
}

void ReplayCache::make_room_locked() {
  while ((answers_ > limits_.max_answers || bytes_ > limits_.max_bytes) && !answered_order_.empty()) {
    const Finished oldest = answered_order_.front();
    answered_order_.pop_front();
    auto it = entries_.find(oldest.id);
    // Gone or reused since: the element is stale.
    if (it == entries_.end() || it->second.state != State::kAnswered || it->second.finished_at != oldest.at)
      continue;
    bytes_ -= it->second.answer->size();
    --answers_;
    it->second.answer.reset();
    it->second.state = State::kDropped;
  }
}

ReplayCache::Usage ReplayCache::usage() {
  std::lock_guard lock(mutex_);
  expire_locked(clock_());
  return {entries_.size(), answers_, bytes_};
}

}  // namespace tova::lan_sync
