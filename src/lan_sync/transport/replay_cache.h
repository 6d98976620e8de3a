// The host's memory of recently answered requests, so that a request the member sends again after a
// lost answer is handled once: the repeat gets the first answer (sealed again for its own
// connection) and the handler never runs a second time.
//
// An entry is keyed by the request id and remembers the digest of the request's plaintext (JSON and
// attachment). A repeat with the same digest is answered from the cache; a repeat arriving while
// the first is still being handled waits for it; the same id with another digest, or a repeat
// whose answer was dropped for room, is refused (the connection closes unanswered).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tova::lan_sync {

using ReplayRequestId = std::array<std::uint8_t, 16>;
using ReplayDigest = std::array<std::uint8_t, 32>;

// One answer as the host first wrote it: the Response's JSON text and its attachment bytes (set:
// the frame's flag 1).
struct ReplayAnswer {
  std::string json;
  std::optional<std::vector<std::uint8_t>> attachment;
  std::size_t size() const { return json.size() + (attachment ? attachment->size() : 0); }
};

struct ReplayCacheLimits {
  // How long an entry (and, while room allows, its answer) is kept after the answer was made.
  std::chrono::steady_clock::duration keep = std::chrono::seconds(60);
  std::size_t max_answers = 64;
  std::size_t max_bytes = std::size_t{64} << 20;
};

enum class ReplayVerdict {
  kHandle,  // first sight of this id: run the handler, then `finish` the claim
  kReplay,  // a repeat: write `answer` again
  kRefuse,  // another digest, a dropped answer, or the first handling outlived this wait
};

struct ReplayClaim {
  ReplayVerdict verdict = ReplayVerdict::kRefuse;
  std::shared_ptr<const ReplayAnswer> answer;  // set with kReplay
};

class ReplayCache {
 public:
  // The clock that ages entries; tests inject their own. Waits for a request being handled use
  // the real monotonic clock, because they are bounded by the waiting connection's deadline.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ReplayCache(ReplayCacheLimits limits = {}, Clock clock = {});
  ReplayCache(const ReplayCache&) = delete;
  ReplayCache& operator=(const ReplayCache&) = delete;

  // Claims `id` for a request with `digest`. A claim on an id still being handled waits until
  // `wait_until` (steady clock) for that handling to finish.
  ReplayClaim claim(const ReplayRequestId& id, const ReplayDigest& digest,
                    std::chrono::steady_clock::time_point wait_until);

  // Ends a kHandle claim with the answer that was made for it (returned for writing, whether or
  // not there is room to keep it), or without one (the answer could not be serialised, or the
  // handling was abandoned). Either way the id stays known for `keep`.
  std::shared_ptr<const ReplayAnswer> finish(const ReplayRequestId& id, ReplayAnswer answer);
  void finish_without_answer(const ReplayRequestId& id);

  // What the cache holds now, after dropping what expired.
  struct Usage {
    std::size_t entries = 0;
    std::size_t answers = 0;
    std::size_t bytes = 0;
  };
  Usage usage();

 private:
  enum class State { kHandling, kAnswered, kDropped };
  struct Entry {
    ReplayDigest digest{};
    State state = State::kHandling;
    std::chrono::steady_clock::time_point finished_at{};
    std::shared_ptr<const ReplayAnswer> answer;
  };

  void complete_locked(const ReplayRequestId& id, std::shared_ptr<const ReplayAnswer> answer);
  void expire_locked(std::chrono::steady_clock::time_point now);
  void make_room_locked();

  ReplayCacheLimits limits_;
  Clock clock_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::map<ReplayRequestId, Entry> entries_;
  // Ids in the order their handling finished: the front is the oldest, first to expire or to lose
  // its answer for room. The time tells a stale element from a later entry under a reused id.
  struct Finished {
    ReplayRequestId id;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<Finished> finished_order_;
  // The same for the entries that were given an answer: the front is the first to lose it for room.
  std::deque<Finished> answered_order_;
  std::size_t answers_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace tova::lan_sync
