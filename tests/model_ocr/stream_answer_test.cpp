// Reading a streamed answer: what each line of either server means, and the reader over a body
// given piece by piece (lines split anywhere, characters split across pieces, cancellation at each
// check, failures, the output limit), with the events it sends.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_registry.h"
#include "core/json.h"
#include "local_ocr/cancellation.h"
#include "model_ocr/stream_answer.h"

namespace tova::model_ocr {
namespace {

using Kind = StreamLine::Kind;

// Stands for a line the reader skips: no text and no message.
StreamLine line_nothing() { return {}; }
StreamLine line_text(std::string t) { return {Kind::Text, std::move(t), {}}; }
StreamLine line_done() { return {Kind::Done, {}, {}}; }
// A failed line can still bring text that arrived with the failure, so it has both a partial text
// and a message.
StreamLine line_failed(std::string partial, std::string message) { return {Kind::Failed, std::move(partial), std::move(message)}; }

// Turns a line into one string so that a mismatch prints readably. The kind's numeric value is the
// index into the names, so their order must follow the enum, and a new kind needs a name here.
std::string show_line(const StreamLine& l) {
  const char* names[] = {"Nothing", "Text", "Done", "Failed"};
  return std::string(names[static_cast<int>(l.kind)]) + "(" + l.text + "|" + l.message + ")";
}

struct StreamLineCase {
  const char* line;
  StreamLine expected;
};

// The comparison goes through show_line, so kind, text and message all take part, and the raw line
// is printed on a mismatch.
void expect_stream_lines(RemoteBackend backend, const std::vector<StreamLineCase>& cases) {
  for (const StreamLineCase& c : cases) {
    EXPECT_EQ(show_line(parse_stream_line(backend, c.line)), show_line(c.expected)) << c.line;
  }
}

// Text takes precedence over an ordinary end: a response of "x" with done true is Text, not Done.
// The reason "length" counts only when done is true. A null field acts like an absent one, while a
// wrong type or a repeated known field makes the whole line Nothing; a repeated unknown field does
// no harm. An error that is not a string is passed on as compact JSON.
TEST(ParseStreamLineTest, Ollama) {
  expect_stream_lines(RemoteBackend::Ollama, {
      {R"({"response":"Hel","done":false})", line_text("Hel")},
      {"  {\"response\":\"lo\"}\r\n", line_text("lo")},
      {R"({"response":"","done":true,"done_reason":"stop"})", line_done()},
      {R"({"done":true})", line_done()},
      {R"({"response":"x","done":true})", line_text("x")},
      {R"({"response":"ab","done":true,"done_reason":"length"})", line_failed("ab", "OCR_OUTPUT_LIMIT_REACHED")},
      {R"({"done":true,"done_reason":"length"})", line_failed("", "OCR_OUTPUT_LIMIT_REACHED")},
      {R"({"response":"ab","done":false,"done_reason":"length"})", line_text("ab")},
      {R"({"error":"model not found"})", line_failed("", "model not found")},
      {R"({"response":"p","error":{"code":7,"why":"x y"}})", line_failed("p", R"({"code":7,"why":"x y"})")},
      {R"({"error":3})", line_failed("", "3")},
      {R"({"error":null,"response":"a"})", line_text("a")},
      {R"({"response":null,"done":null})", line_nothing()},
      {R"({"response":"a","extra":[1,2],"extra":0})", line_text("a")},
      {R"({"response":"a","response":"b"})", line_nothing()},
      {R"({"response":5})", line_nothing()},
      {R"({"done":"true"})", line_nothing()},
      {R"("text")", line_nothing()},
      {"12", line_nothing()},
      {R"(["a",true])", line_nothing()},
      {"not json", line_nothing()},
      {R"({"response":"a"} {})", line_nothing()},
      {"", line_nothing()},
      {" \t\r\n", line_nothing()},
      {R"({"done":false})", line_nothing()},
  });
}

// The prefix must be exactly "data:", in lower case and with no space before the colon. White
// space around the line and after the prefix is dropped, but the space inside the content " there"
// is kept, or words would run together. A finish reason of "stop" means nothing by itself; the end
// is marked by [DONE]. The first choice is read and later ones are ignored.
TEST(ParseStreamLineTest, LlamaCpp) {
  expect_stream_lines(RemoteBackend::LlamaCpp, {
      {R"(data: {"choices":[{"delta":{"content":"Hi"}}]})", line_text("Hi")},
      {"data:{\"choices\":[{\"delta\":{\"content\":\" there\"}}]}\r\n", line_text(" there")},
      {"data: [DONE]", line_done()},
      {"data:[DONE]", line_done()},
      {"  data:   [DONE]  \n", line_done()},
      {"data: [DONE] x", line_nothing()},
      {R"(data: {"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})", line_failed("x", "OCR_OUTPUT_LIMIT_REACHED")},
      {R"(data: {"choices":[{"delta":{},"finish_reason":"length"}]})", line_failed("", "OCR_OUTPUT_LIMIT_REACHED")},
      {R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})", line_nothing()},
      {R"(data: {"choices":[{"delta":{"role":"assistant"}}]})", line_nothing()},
      {R"(data: {"choices":[],"usage":{"prompt_tokens":3}})", line_nothing()},
      {R"(data: {"choices":[{"delta":{"content":""}}]})", line_nothing()},
      {R"(data: {"choices":[{"delta":{"content":7}}]})", line_nothing()},
      {R"(data: {"error":{"message":"bad","code":500}})", line_failed("", R"({"message":"bad","code":500})")},
      {R"(data: {"error":"plain"})", line_failed("", "plain")},
      {R"(data: {"error":null,"choices":[{"delta":{"content":"a"}}]})", line_text("a")},
      {R"(data: {"choices":{"0":{"delta":{"content":"keyed"}}}})", line_text("keyed")},
      {R"(data: {"choices":[{"delta":{"content":"second"}},{"delta":{"content":"ignored"}}]})", line_text("second")},
      {R"(data: "just text")", line_nothing()},
      {"data: not json", line_nothing()},
      {": keep-alive comment", line_nothing()},
      {"event: message", line_nothing()},
      {"id: 4", line_nothing()},
      {R"(DATA: {"choices":[{"delta":{"content":"no"}}]})", line_nothing()},
      {R"(data : {"choices":[{"delta":{"content":"no"}}]})", line_nothing()},
      {R"({"choices":[{"delta":{"content":"no"}}]})", line_nothing()},
      {"data", line_nothing()},
      {"data:", line_nothing()},
      {"", line_nothing()},
  });
}

// A body handed out in the given pieces, then the given end; `before` runs ahead of each piece.
class ScriptedStreamBody : public StreamBody {
 public:
  // The pieces are copied into a deque so that next_piece can take them from the front.
  explicit ScriptedStreamBody(std::vector<StreamBodyPiece> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  // The call is counted first, then the hook runs, then the piece is taken. A hook acting on call
  // 2 therefore acts while the second piece is being awaited. When the pieces run out, further
  // calls report the end, and these are counted too.
  StreamBodyPiece next_piece() override {
    ++calls;
    if (before) before(calls);
    if (pieces_.empty()) return {StreamBodyPiece::Kind::End, {}};
    StreamBodyPiece piece = std::move(pieces_.front());
    pieces_.pop_front();
    return piece;
  }
  // May stay unset; next_piece tests it first, because calling an empty std::function throws.
  std::function<void(int)> before;
  int calls = 0;

 private:
  std::deque<StreamBodyPiece> pieces_;
};

StreamBodyPiece body_bytes(std::string data) { return {StreamBodyPiece::Kind::Bytes, std::move(data)}; }

class ReadStreamAnswerTest : public ::testing::Test {
 protected:
  // The handle is read at the time of the call, so a test can put a new one in place between two
  // reads. Events are appended and not cleared here, so a test that reads several bodies has to
  // clear them itself.
  Result<std::string> read(RemoteBackend backend, ScriptedStreamBody& body, std::size_t limit = kStreamOutputLimit) {
    ChannelSender channel(5, [this](std::uint64_t id, const json::Value& message) {
      EXPECT_EQ(id, 5u);
      events.push_back(json::to_compact(message));
    });
    return read_stream_answer(body, backend, *handle, channel, limit);
  }
  // The events as their texts, after checking each is exactly {"kind":"chunk","text":...}.
  std::vector<std::string> event_texts() const {
    // The member count rules out extra fields, and the prefix fixes the kind and the order of the
    // keys. A missing text becomes "?", which keeps the list as long as the number of events.
    std::vector<std::string> texts;
    for (const std::string& e : events) {
      auto v = json::parse(e);
      EXPECT_TRUE(v && v->is_object() && v->as_object().size() == 2 && e.starts_with(R"({"kind":"chunk","text":)"))
          << e;
      texts.push_back(v && v->get("text") ? v->get("text")->as_string() : "?");
    }
    return texts;
  }
  // The prefix keeps the two outcomes apart, so an answer whose text equals an error message
  // cannot pass for the error.
  std::string result_text(const Result<std::string>& r) { return r ? "ok:" + r.value() : "err:" + r.error(); }

  std::shared_ptr<OcrCancellation> handle = std::make_shared<OcrCancellation>();
  std::vector<std::string> events;
};

TEST_F(ReadStreamAnswerTest, OllamaLinesGiveEventsAndTheWholeText) {
  // The first piece breaks off inside the key "response". Its tail has to be kept and joined with
  // the second piece before the line can be parsed.
  ScriptedStreamBody body({body_bytes("{\"response\":\"Hel\",\"done\":false}\n{\"resp"),
                     body_bytes("onse\":\"lo\",\"done\":false}\r\n{\"response\":\"\",\"done\":true,\"done_reason\":\"stop\"}\n"),
                     body_bytes("{\"response\":\"never read\"}\n")});
  EXPECT_EQ(result_text(read(RemoteBackend::Ollama, body)), "ok:Hello");
  EXPECT_EQ(event_texts(), (std::vector<std::string>{"Hel", "lo"}));
  // The "done" line finished the reader: the third piece was not asked for.
  EXPECT_EQ(body.calls, 2);
}

TEST_F(ReadStreamAnswerTest, EndsOfTheBody) {
  // Each row gives the pieces, the final result and the events sent on the way. The two can
  // differ: with "length" the partial "ab" is sent as an event, yet the result is the error alone.
  // After a read failure the unfinished line is dropped, while events already sent stand.
  struct Case {
    const char* name;
    RemoteBackend backend;
    std::vector<StreamBodyPiece> pieces;
    const char* result;
    std::vector<std::string> events;
  } cases[] = {
      {"done with text waits for the end of the body", RemoteBackend::Ollama,
       {body_bytes("{\"response\":\"a\"}\n{\"response\":\"x\",\"done\":true}\n")}, "ok:ax", {"a", "x"}},
      {"last line without a line break", RemoteBackend::Ollama, {body_bytes("{\"response\":\"a\"}\n{\"respo"), body_bytes("nse\":\"b\"}")},
       "ok:ab", {"a", "b"}},
      {"a done last line without a break", RemoteBackend::Ollama, {body_bytes("{\"response\":\"a\"}\n{\"done\":true}")}, "ok:a", {"a"}},
      {"no done at all", RemoteBackend::LlamaCpp, {body_bytes("data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n")},
       "ok:Hi", {"Hi"}},
      {"an empty body", RemoteBackend::Ollama, {}, "ok:", {}},
      {"llama.cpp done", RemoteBackend::LlamaCpp,
       {body_bytes(": ping\n\nevent: x\ndata: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\ndata:[DONE]\n\ndata: "
              "{\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n\n")},
       "ok:Hi", {"Hi"}},
      {"llama.cpp finish reason stop goes on", RemoteBackend::LlamaCpp,
       {body_bytes("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: "
              "{\"choices\":[{\"delta\":{\"content\":\"more\"}}]}\n\n")},
       "ok:more", {"more"}},
      {"length: the partial text is an event, not the result", RemoteBackend::Ollama,
       {body_bytes("{\"response\":\"a\"}\n{\"response\":\"ab\",\"done\":true,\"done_reason\":\"length\"}\n{\"response\":\"c\"}\n")},
       "err:OCR_OUTPUT_LIMIT_REACHED", {"a", "ab"}},
      {"llama.cpp length", RemoteBackend::LlamaCpp,
       {body_bytes("data: {\"choices\":[{\"delta\":{\"content\":\"x\"},\"finish_reason\":\"length\"}]}\n")},
       "err:OCR_OUTPUT_LIMIT_REACHED", {"x"}},
      {"server error", RemoteBackend::Ollama, {body_bytes("{\"response\":\"a\"}\n{\"error\":\"model not found\"}\n")},
       "err:model not found", {"a"}},
      {"server error object", RemoteBackend::LlamaCpp, {body_bytes("data: {\"error\":{\"code\":1}}\n")}, "err:{\"code\":1}", {}},
      {"error in the last line", RemoteBackend::Ollama, {body_bytes("{\"response\":\"a\"}\n{\"error\":\"late\"}")}, "err:late", {"a"}},
      {"read failure keeps the events sent", RemoteBackend::Ollama,
       {body_bytes("{\"response\":\"a\"}\n{\"resp"), {StreamBodyPiece::Kind::Failed, "error reading response body: boom"}},
       "err:error reading response body: boom", {"a"}},
      {"cancel during a wait", RemoteBackend::Ollama, {body_bytes("{\"response\":\"a\"}\n"), {StreamBodyPiece::Kind::Cancelled, {}}},
       "err:cancelled", {"a"}},
  };
  // The loop variable is not const because the pieces are moved out of the row. The events are
  // cleared since all rows share one fixture.
  for (Case& c : cases) {
    events.clear();
    ScriptedStreamBody body(std::move(c.pieces));
    EXPECT_EQ(result_text(read(c.backend, body)), c.result) << c.name;
    EXPECT_EQ(event_texts(), c.events) << c.name;
  }
}

TEST_F(ReadStreamAnswerTest, CharactersSplitAcrossPiecesAndInvalidBytes) {
  // "é" (C3 A9) split between two pieces, and a lone continuation byte and a truncated sequence.
  ScriptedStreamBody body({body_bytes("{\"response\":\"caf\xC3"), body_bytes("\xA9\"}\n{\"response\":\"x\x80y\xE2\x82\"}\n")});
  // Bytes are decoded after a line is complete. Decoding piece by piece would turn the lone C3 at
  // the end of the first piece into a replacement character. The stray 80 gives one U+FFFD, and
  // the cut-off pair E2 82 gives one for both bytes.
  EXPECT_EQ(result_text(read(RemoteBackend::Ollama, body)), "ok:caf\u00e9x\uFFFDy\uFFFD");
  EXPECT_EQ(event_texts(), (std::vector<std::string>{"caf\u00e9", "x\uFFFDy\uFFFD"}));
}

TEST_F(ReadStreamAnswerTest, CancellationAtEachCheck) {
  // Cancelled while a piece was awaited: the piece is discarded.
  {
    events.clear();
    ScriptedStreamBody body({body_bytes("{\"response\":\"a\"}\n"), body_bytes("{\"response\":\"b\"}\n")});
    // The flag is set before the second piece is handed out, so the reader receives "b" with the
    // flag already set and must check it before handling the piece.
    body.before = [&](int call) {
      if (call == 2) cancel_local_ocr_run(*handle);
    };
    EXPECT_EQ(result_text(read(RemoteBackend::Ollama, body)), "err:cancelled");
    EXPECT_EQ(event_texts(), (std::vector<std::string>{"a"}));
  }
  // Cancelled by a line's event: the next line of the same piece is not handled.
  {
    // A new handle is needed, because the previous one is still cancelled and would end this read
    // before its first event.
    handle = std::make_shared<OcrCancellation>();
    events.clear();
    ScriptedStreamBody body({body_bytes("{\"response\":\"a\"}\n{\"response\":\"b\"}\n")});
    // This block calls the reader directly, since the helper builds its own channel and this one
    // has to cancel from inside the delivery of an event. The flag is thus set between two lines
    // of one piece.
    ChannelSender channel(1, [&](std::uint64_t, const json::Value& m) {
      events.push_back(json::to_compact(m));
      cancel_local_ocr_run(*handle);
    });
    auto r = read_stream_answer(body, RemoteBackend::Ollama, *handle, channel);
    EXPECT_EQ(result_text(r), "err:cancelled");
    EXPECT_EQ(events.size(), 1u);
  }
  // Cancelled after the last piece: the end of the body still says "cancelled".
  {
    handle = std::make_shared<OcrCancellation>();
    events.clear();
    // The second line has no line break, so it is still pending when call 2 sets the flag and
    // reports the end. The pending line is handled first and its event is sent; then the flag
    // turns the result into "cancelled".
    ScriptedStreamBody body({body_bytes("{\"response\":\"a\"}\n{\"response\":\"b\"}")});
    body.before = [&](int call) {
      if (call == 2) cancel_local_ocr_run(*handle);
    };
    EXPECT_EQ(result_text(read(RemoteBackend::Ollama, body)), "err:cancelled");
    EXPECT_EQ(event_texts(), (std::vector<std::string>{"a", "b"}));
  }
}

TEST_F(ReadStreamAnswerTest, AChannelThatCannotDeliverDoesNotStopTheReader) {
  ScriptedStreamBody body({body_bytes("{\"response\":\"a\"}\n{\"response\":\"b\"}\n")});
  // The text is gathered whether or not an event can be delivered, so the result is complete
  // without a receiver.
  ChannelSender gone;  // no UI side
  auto r = read_stream_answer(body, RemoteBackend::Ollama, *handle, gone);
  EXPECT_EQ(result_text(r), "ok:ab");
}

TEST_F(ReadStreamAnswerTest, OutputLimit) {
  // The gathered text plus the unfinished line may reach the limit, not pass it.
  const std::string line = "{\"response\":\"abcd\"}\n";  // 4 bytes of text each
  {
    // A full line has 20 bytes, so this first piece alone has 40 and still passes a limit of 15.
    // What counts is the text taken from finished lines plus the bytes of the unfinished one: 8 +
    // 7 = 15. At the end of the body the fragment is not valid JSON and adds nothing.
    ScriptedStreamBody body({body_bytes(line + line), body_bytes("{\"respo")});  // 8 + 7
    EXPECT_EQ(result_text(read(RemoteBackend::Ollama, body, 15)), "ok:abcdabcd");
  }
  {
    events.clear();
    // The fragment is one byte longer, which makes 8 + 8 = 16. The reader stops right after that
    // piece, without asking for the third one that would have completed the line.
    ScriptedStreamBody body({body_bytes(line + line), body_bytes("{\"respon"), body_bytes("se\":\"x\"}\n")});  // 8 + 8
    EXPECT_EQ(result_text(read(RemoteBackend::Ollama, body, 15)), "err:OCR_OUTPUT_LIMIT_REACHED");
    EXPECT_EQ(body.calls, 2);
  }
  {
    // Lines of one piece: the line that passes the limit sends no event.
    events.clear();
    // Three lines give 12 bytes of text, and the fourth would make 16. The limit is checked before
    // the event is sent, so three events go out.
    ScriptedStreamBody body({body_bytes(line + line + line + line)});
    EXPECT_EQ(result_text(read(RemoteBackend::Ollama, body, 15)), "err:OCR_OUTPUT_LIMIT_REACHED");
    EXPECT_EQ(event_texts(), (std::vector<std::string>{"abcd", "abcd", "abcd"}));
  }
  {
    // A line that never ends.
    ScriptedStreamBody body({body_bytes(std::string(40, 'x'))});
    // No text has been gathered here, so the 40 pending bytes alone exceed the limit of 39.
    // Without counting them, a body with no line break could grow the buffer without end.
    EXPECT_EQ(result_text(read(RemoteBackend::LlamaCpp, body, 39)), "err:OCR_OUTPUT_LIMIT_REACHED");
  }
}

TEST(WaitForCancelTest, WakesOnCancelAtOnceWhenCancelledAndNotAfterRemoval) {
  auto handle = std::make_shared<OcrCancellation>();
  // The wake-ups capture this counter by reference. It is declared before the waits, so it
  // outlives them.
  std::atomic<int> wakes{0};
  {
    // The returned object keeps the wake-up in place and must be held in a variable. Its
    // destruction at the end of the block takes the wake-up away.
    auto wait = wait_for_cancel(handle, [&] { ++wakes; });
    EXPECT_EQ(wakes.load(), 0);
    cancel_local_ocr_run(*handle);
    // The count is read straight after the cancel, so the wake-up has to have run before that call
    // returns.
    EXPECT_EQ(wakes.load(), 1);
  }
  // Cancelling again after the wait is gone must not touch the counter, which stays at 1.
  cancel_local_ocr_run(*handle);
  EXPECT_EQ(wakes.load(), 1);
  // Set up on a handle already cancelled: the wake-up runs during the set-up.
  auto late = wait_for_cancel(handle, [&] { ++wakes; });
  // No further cancel happens after the set-up, so the step from 1 to 2 comes from the set-up
  // alone. A waiter that arrives late would otherwise sleep through a cancel that has already
  // happened.
  EXPECT_EQ(wakes.load(), 2);
}

}  // namespace
}  // namespace tova::model_ocr
