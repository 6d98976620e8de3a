/*
 * Feeds server-sent event text to SseReader and checks which events come out, whatever size of
 * pieces the bytes arrive in. read_sse takes a fresh reader through a whole body, one feed per
 * piece and then finish, and gives back the dispatched events with the message of a failure. The
 * table of bodies goes through it at several piece sizes. Tests that need an exact cut or a
 * failing handler call the reader directly.
 */
#include "ai_assistant/client/wire/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tova::ai_assistant::client::wire {
namespace {

struct SseRun {
  std::vector<std::string> events;  // "event|data"
  bool failed = false;
  std::string message;
};

// A failed feed returns at once, so finish is not called on a reader that has failed; events
// dispatched before the failure stay in the result.
SseRun read_sse(std::string_view body, std::size_t piece, std::size_t limit = kMaxSseEventBytes) {
  SseRun run;
  SseReader reader(limit);
  auto on_event = [&](const SseEvent& e) -> Status<ProviderError> {
    run.events.push_back(e.event + "|" + e.data);
    return no_error();
  };
  // The lower bound of 1 matters for an empty body: the step stays above zero, the loop does not
  // run and only finish is called.
  const std::size_t step = piece == 0 ? std::max<std::size_t>(body.size(), 1) : piece;
  for (std::size_t at = 0; at < body.size(); at += step) {
    auto fed = reader.feed(body.substr(at, step), on_event);
    if (!fed) {
      run.failed = true;
      run.message = fed.error().message;
      return run;
    }
  }
  // Needed for bodies that stop early: "data: b" without its blank line becomes an event only once
  // the reader knows that no more bytes come.
  auto done = reader.finish(on_event);
  if (!done) {
    run.failed = true;
    run.message = done.error().message;
  }
  return run;
}

TEST(WireSseTest, EventsAreTheSameForEverySplitOfTheBytes) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"lf", "data: a\n\ndata: b\n\n", {"|a", "|b"}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {"|a", "|b"}},
      {"lone cr", "data: a\r\rdata: b\r\r", {"|a", "|b"}},
      {"comments and unknown fields pass", ": keep-alive\nid: 7\nretry: 10\ndata: a\n\n:x\n\n", {"|a"}},
      {"several data lines join with a line feed", "data: one\ndata: two\ndata:three\n\n", {"|one\ntwo\nthree"}},
      {"only one space after the colon goes", "data:  two spaces\n\n", {"| two spaces"}},
      {"event names", "event: message_start\ndata: {}\n\nevent: ping\ndata: p\n\n", {"message_start|{}", "ping|p"}},
      {"the event name does not outlive its event", "event: e1\ndata: a\n\ndata: b\n\n", {"e1|a", "|b"}},
      {"blank lines without data dispatch nothing", "\n\n\r\n:c\n\ndata: a\n\n\n\n", {"|a"}},
      {"a data line with no value is an empty event", "data\n\ndata:\n\n", {"|", "|"}},
      {"a byte order mark at the start goes", "\xEF\xBB\xBF" "data: a\n\n", {"|a"}},
      {"the last event without its blank line counts", "data: a\n\ndata: b", {"|a", "|b"}},
      {"the last line without its line end counts", "data: a\n\ndata: b\n", {"|a", "|b"}},
      {"multi-byte text cut anywhere", "data: \xE4\xBD\xA0\xE5\xA5\xBD\n\n", {"|\xE4\xBD\xA0\xE5\xA5\xBD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 0 gives the whole body at once as the reference. 1 cuts at every byte boundary, so each CRLF
    // pair, the byte order mark and each three-byte character get split; 2, 3 and 5 move the cuts
    // to other places.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
      SCOPED_TRACE(piece);
      const SseRun run = read_sse(c.body, piece);
      EXPECT_FALSE(run.failed) << run.message;
      EXPECT_EQ(run.events, c.events);
    }
  }
}

TEST(WireSseTest, CrlfCutBetweenItsTwoBytesEndsOneLine) {
  // "\r" ends a piece and "\n" starts the next: one line end, not an extra blank line that would
  // end the event early.
  SseReader reader;
  std::vector<std::string> events;
  auto on_event = [&](const SseEvent& e) -> Status<ProviderError> {
    events.push_back(e.data);
    return no_error();
  };
  // Joined, the pieces read "data: a\r\ndata: b\r\n\r\n": two data lines and one blank line, so
  // one event.
  ASSERT_TRUE(reader.feed("data: a\r", on_event));
  ASSERT_TRUE(reader.feed("\ndata: b\r", on_event));
  ASSERT_TRUE(reader.feed("\n\r", on_event));
  ASSERT_TRUE(reader.feed("\n", on_event));
  EXPECT_EQ(events, std::vector<std::string>{"a\nb"});
}

TEST(WireSseTest, AnEventOverTheLimitFailsWithoutGrowing) {
  // 6 + 100 = 106 bytes with no line end, so the limit has to count a line that is still open.
  const SseRun line = read_sse("data: " + std::string(100, 'x'), 7, 64);
  EXPECT_TRUE(line.failed);
  EXPECT_NE(line.message.find("larger than 64 bytes"), std::string::npos) << line.message;
  // Many short data lines of one event count together.
  std::string lines;
  // Each line is far below 64 bytes, but no blank line separates them: 20 values of 5 bytes make
  // 100 bytes of data for one event.
  for (int i = 0; i < 20; ++i) lines += "data: 12345\n";
  EXPECT_TRUE(read_sse(lines, 0, 64).failed);
  // The limit is per event: many events below it pass.
  std::string events;
  // 20 * 13 = 260 bytes in all, over the limit as a sum, with 5 bytes of data per event. The count
  // has to start again after each dispatch.
  for (int i = 0; i < 20; ++i) events += "data: 12345\n\n";
  const SseRun many = read_sse(events, 0, 64);
  EXPECT_FALSE(many.failed);
  EXPECT_EQ(many.events.size(), 20u);
}

TEST(WireSseTest, AnErrorOfTheHandlerStopsReading) {
  SseReader reader;
  int seen = 0;
  auto on_event = [&](const SseEvent&) -> Status<ProviderError> {
    ++seen;
    ProviderError e;
    e.kind = ProviderError::Kind::Stream;
    e.message = "stop";
    return err(e);
  };
  // Both events are in one piece, so the reader must leave feed in the middle of it: a count of 2
  // would mean that it went on after the error.
  auto fed = reader.feed("data: a\n\ndata: b\n\n", on_event);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().message, "stop");
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace tova::ai_assistant::client::wire
