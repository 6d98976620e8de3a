#include "lan_sync/transport/replay_cache.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tova::lan_sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ReplayRequestId replay_id(std::uint8_t n) {
  ReplayRequestId id{};
  id[0] = n;
  id[15] = 0xA5;
  return id;
}

ReplayDigest replay_digest(std::uint8_t n) {
  ReplayDigest digest{};
  digest.fill(n);
  return digest;
}

ReplayAnswer replay_answer(const std::string& json, std::size_t attachment = 0) {
  return {json, std::vector<std::uint8_t>(attachment, 0x5A)};
}

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::time_point{} + 1000s);
  ReplayCache::Clock fn() const {
    return [now = now] { return *now; };
  }
  void advance(Clock::duration d) const { *now += d; }
};

// Claims without waiting: the verdict, and the answer's JSON for a replay.
std::string replay_outcome(ReplayCache& cache, std::uint8_t id, std::uint8_t digest) {
  ReplayClaim claim = cache.claim(replay_id(id), replay_digest(digest), Clock::now());
  switch (claim.verdict) {
    case ReplayVerdict::kHandle: return "handle";
    case ReplayVerdict::kReplay: return "replay:" + claim.answer->json;
    case ReplayVerdict::kRefuse: return "refuse";
  }
  return "?";
}

TEST(ReplayCache, RepeatGetsTheFirstAnswerAndOtherDigestIsRefused) {
  ReplayCache cache;
  EXPECT_EQ(replay_outcome(cache, 1, 7), "handle");
  // While the first is handled, another digest under the same id is refused at once.
  EXPECT_EQ(replay_outcome(cache, 1, 8), "refuse");
  cache.finish(replay_id(1), replay_answer("{\"a\":1}", 3));
  ReplayClaim again = cache.claim(replay_id(1), replay_digest(7), Clock::now());
  ASSERT_EQ(again.verdict, ReplayVerdict::kReplay);
  EXPECT_EQ(again.answer->json, "{\"a\":1}");
  EXPECT_EQ(again.answer->attachment, std::vector<std::uint8_t>(3, 0x5A));
  // Repeats stay repeats: no claim after the first ever asks for the handler.
  EXPECT_EQ(replay_outcome(cache, 1, 7), "replay:{\"a\":1}");
  EXPECT_EQ(replay_outcome(cache, 1, 9), "refuse");
  // Other ids are independent.
  EXPECT_EQ(replay_outcome(cache, 2, 7), "handle");
  cache.finish_without_answer(replay_id(2));
  EXPECT_EQ(replay_outcome(cache, 2, 7), "refuse");
}

TEST(ReplayCache, RepeatDuringHandlingWaitsWithinItsOwnDeadline) {
  struct Case {
    const char* name;
    bool answer;                 // the first handling ends with an answer (else without one)
    Clock::duration finish_after;
    Clock::duration wait;        // the repeat's own time left
    std::string expected;
  } cases[] = {
      {"answered in time", true, 60ms, 5s, "replay:{\"ok\":true}"},
      {"ended without answer", false, 60ms, 5s, "refuse"},
      {"outlives the repeat's deadline", true, 600ms, 80ms, "refuse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayCache cache;
    ASSERT_EQ(replay_outcome(cache, 3, 1), "handle");
    const auto started = Clock::now();
    auto repeat = std::async(std::launch::async, [&] {
      ReplayClaim claim = cache.claim(replay_id(3), replay_digest(1), Clock::now() + c.wait);
      if (claim.verdict == ReplayVerdict::kReplay) return "replay:" + claim.answer->json;
      return std::string(claim.verdict == ReplayVerdict::kHandle ? "handle" : "refuse");
    });
    std::this_thread::sleep_for(c.finish_after);
    if (c.answer)
      cache.finish(replay_id(3), replay_answer("{\"ok\":true}"));
    else
      cache.finish_without_answer(replay_id(3));
    EXPECT_EQ(repeat.get(), c.expected);
    // The repeat really waited for the first handling (or its own deadline), not less.
    EXPECT_GE(Clock::now() - started, std::min(c.finish_after, c.wait));
  }
}

TEST(ReplayCache, EntriesExpireSixtySecondsAfterTheirAnswer) {
  ManualClock clock;
  ReplayCache cache({}, clock.fn());
  ASSERT_EQ(replay_outcome(cache, 4, 1), "handle");
  // Time spent handling does not count: the 60 s start at the answer.
  clock.advance(90s);
  cache.finish(replay_id(4), replay_answer("{}"));
  ASSERT_EQ(replay_outcome(cache, 5, 1), "handle");
  cache.finish_without_answer(replay_id(5));

  clock.advance(60s - 1ms);
  EXPECT_EQ(replay_outcome(cache, 4, 1), "replay:{}");
  EXPECT_EQ(replay_outcome(cache, 5, 1), "refuse");
  EXPECT_EQ(cache.usage().entries, 2u);
  clock.advance(1ms);
  EXPECT_EQ(cache.usage().entries, 0u);
  EXPECT_EQ(cache.usage().bytes, 0u);
  // Forgotten: the id is new again, whatever its digest.
  EXPECT_EQ(replay_outcome(cache, 4, 2), "handle");
  EXPECT_EQ(replay_outcome(cache, 5, 1), "handle");
}

TEST(ReplayCache, OldestAnswersGiveWayButKeepTheirIdAndDigest) {
  struct Case {
    const char* name;
    ReplayCacheLimits limits;
    std::vector<std::size_t> answer_sizes;  // finished in this order under ids 0, 1, ...
    std::string outcomes;                   // per id: R replayed, X refused
  } cases[] = {
      {"64 answers at most", {}, std::vector<std::size_t>(65, 1),
       "X" + std::string(64, 'R')},
      {"byte budget, oldest first", {60s, 64, 100}, {40, 40, 30, 40}, "XXRR"},
      {"exactly at the budget", {60s, 64, 100}, {60, 40}, "RR"},
      {"an answer over the whole budget", {60s, 64, 100}, {101, 10}, "XR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayCache cache(c.limits);
    for (std::size_t i = 0; i < c.answer_sizes.size(); ++i) {
      const auto id = static_cast<std::uint8_t>(i);
      ASSERT_EQ(replay_outcome(cache, id, id), "handle");
      // The JSON carries the id; the attachment fills the size.
      cache.finish(replay_id(id), replay_answer(std::string(1, static_cast<char>('a' + i % 26)),
                                                c.answer_sizes[i] - 1));
    }
    std::string outcomes;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < c.answer_sizes.size(); ++i) {
      const auto id = static_cast<std::uint8_t>(i);
      const std::string got = replay_outcome(cache, id, id);
      outcomes += got.rfind("replay:", 0) == 0 ? 'R' : got == "refuse" ? 'X' : '?';
      if (got.rfind("replay:", 0) == 0) {
        EXPECT_EQ(got, "replay:" + std::string(1, static_cast<char>('a' + i % 26)));
        bytes += c.answer_sizes[i];
      }
    }
    EXPECT_EQ(outcomes, c.outcomes);
    const ReplayCache::Usage usage = cache.usage();
    EXPECT_EQ(usage.entries, c.answer_sizes.size());
    EXPECT_EQ(usage.bytes, bytes);
    EXPECT_LE(usage.answers, c.limits.max_answers);
  }
}

}  // namespace
}  // namespace tova::lan_sync
