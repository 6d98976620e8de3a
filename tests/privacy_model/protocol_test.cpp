// The worker's request lines, its three messages and the serving loop over in-memory descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "privacy_model/worker/protocol.h"
#include "privacy_model/worker_io.h"

namespace tova::testing {
namespace {

using privacy_model::PrivacyExamination;
using privacy_model::PrivacySpan;
using privacy_model::RequestLineReader;
using privacy_model::ServeEnd;
using privacy_model::WorkerMessage;
using privacy_model::WorkerRequest;

TEST(WorkerRequestTest, AcceptsBothFormsInAnyOrderWithWhiteSpaceAround) {
  struct Case {
    std::string line;
    std::uint64_t id;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"id":0,"text":"a"})", 0, "a"},
      {R"({"text":"a","id":18446744073709551615})", 18446744073709551615ULL, "a"},
      {R"([7,"x y"])", 7, "x y"},
      {" \t{ \"id\" : 3 , \"text\" : \"b\" }\t \r", 3, "b"},
      // A text with line breaks travels escaped on one line.
      {R"({"id":4,"text":"one\ntwo\r\n"})", 4, "one\ntwo\r\n"},
      {R"({"id":5,"text":"\u00e9\ud83d\ude00"})", 5, "\xC3\xA9\xF0\x9F\x98\x80"},
      {R"({"id":6,"text":""})", 6, ""},
      {R"({"id":8,"text":"\u0000"})", 8, std::string(1, '\0')},
      // Signs and escaped quotes inside the text are only text.
      {R"({"id":9,"text":"-1 \"-\\-"})", 9, "-1 \"-\\-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto request = privacy_model::parse_worker_request(c.line);
    ASSERT_TRUE(request.ok()) << request.error();
    EXPECT_EQ(request->id, c.id);
    EXPECT_EQ(request->text, c.text);
  }
}

TEST(WorkerRequestTest, RefusesEverythingElse) {
  const std::vector<std::string> lines = {
      "",
      " \t\r",
      R"({})",
      R"({"id":1})",
      R"({"text":"a"})",
      R"({"id":1,"text":"a","extra":1})",
      R"({"id":1,"text":"a","Id":1})",
      R"({"id":1,"id":2,"text":"a"})",
      R"({"id":1,"text":"a","text":"a"})",
      R"({"id":-1,"text":"a"})",
      R"({"id":-0,"text":"a"})",
      R"([-0,"a"])",
      R"({"id":1.5,"text":"a"})",
      R"({"id":1.0,"text":"a"})",
      R"({"id":1e2,"text":"a"})",
      R"({"id":18446744073709551616,"text":"a"})",
      R"({"id":"1","text":"a"})",
      R"({"id":null,"text":"a"})",
      R"({"id":1,"text":5})",
      R"({"id":1,"text":null})",
      R"({"id":1,"text":["a"]})",
      R"({"id":1,"text":"a"} x)",
      R"({"id":1,"text":"a"}{})",
      R"({"id":1,"text":"a"},)",
      "{\"id\":1,\"text\":\"a\"}\v",
      "{\"id\":1,\"text\":\"a\"}\xC2\xA0",
      "\xEF\xBB\xBF{\"id\":1,\"text\":\"a\"}",
      R"({"id":1,"text":"a")",
      R"([1])",
      R"([1,"a",2])",
      R"(["a",1])",
      R"([-1,"a"])",
      R"(1)",
      R"("a")",
      R"(null)",
      "{\"id\":1,\"text\":\"\xC3\"}",
      R"({"id":1,"text":"\ud800"})",
      "{\"id\":1,\"text\":\"a\nb\"}",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(privacy_model::parse_worker_request(line).ok());
  }
}

TEST(WorkerMessageTest, WritesCompactLinesWithTheTypeFirst) {
  struct Case {
    WorkerMessage message;
    std::string line;
  };
  PrivacyExamination found;
  found.categories = {"account", "url"};
  found.spans = {PrivacySpan{12, 30, "url"}, PrivacySpan{3, 9, "account"}};
  const std::vector<Case> cases = {
      {privacy_model::ready_message(), "{\"type\":\"ready\",\"protocol\":1}\n"},
      {privacy_model::result_message(18446744073709551615ULL, found),
       "{\"type\":\"result\",\"id\":18446744073709551615,\"categories\":[\"account\",\"url\"],\"spans\":"
       "[{\"start\":12,\"end\":30,\"category\":\"url\"},{\"start\":3,\"end\":9,\"category\":\"account\"}]}\n"},
      {privacy_model::result_message(0, {}), "{\"type\":\"result\",\"id\":0,\"categories\":[],\"spans\":[]}\n"},
      {privacy_model::error_message(std::nullopt, privacy_model::kLoadFailed),
       "{\"type\":\"error\",\"id\":null,\"error\":\"privacy_model_load_failed\"}\n"},
      {privacy_model::error_message(42, privacy_model::kNoText),
       "{\"type\":\"error\",\"id\":42,\"error\":\"privacy_model_no_text\"}\n"},
  };
  for (const auto& c : cases) {
    const std::string line = privacy_model::worker_message_line(c.message);
    EXPECT_EQ(line, c.line);
    // The same description reads the line back to the same message.
    auto back = json::decode_text<WorkerMessage>(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.message);
  }
}

TEST(WorkerMessageTest, ReadsOnlyTheListedMembers) {
  using M = WorkerMessage;
  struct Accepted {
    std::string line;
    WorkerMessage message;
  };
  const std::vector<Accepted> accepted = {
      {R"({"protocol":2,"type":"ready"})", M{M::Ready{2}}},
      {R"({"type":"result","id":3,"categories":["secret"]})", M{M::Result{3, {"secret"}, {}}}},
      {R"({"type":"error","error":"privacy_model_no_text"})", M{M::Error{std::nullopt, "privacy_model_no_text"}}},
      {R"({"type":"error","id":null,"error":"x"})", M{M::Error{std::nullopt, "x"}}},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.line);
    auto read = json::decode_text<WorkerMessage>(c.line);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, c.message);
  }
  const std::vector<std::string> refused = {
      R"({"type":"hello"})",
      R"({"protocol":1})",
      R"({"type":"ready"})",
      R"({"type":"ready","protocol":256})",
      R"({"type":"ready","protocol":1,"version":1})",
      R"({"type":"ready","type":"ready","protocol":1})",
      R"({"type":"ready","protocol":1,"protocol":1})",
      R"(["ready",1])",
      R"({"type":"result","categories":[]})",
      R"({"type":"result","id":1})",
      R"({"type":"result","id":null,"categories":[]})",
      R"({"type":"result","id":1,"categories":[],"spans":[{"start":0,"end":1}]})",
      R"({"type":"result","id":1,"categories":[],"spans":[{"start":0,"end":1,"category":"url","score":1}]})",
      R"({"type":"result","id":1,"categories":[],"spans":[{"start":"0","end":1,"category":"url"}]})",
      R"({"type":"result","id":1,"categories":[1]})",
      R"({"type":"error","id":1})",
      R"({"type":"error","id":"1","error":"x"})",
      R"({"type":"error","id":1,"error":"x","detail":"y"})",
  };
  for (const auto& line : refused) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(json::decode_text<WorkerMessage>(line).ok());
  }
}

// Every line of the input, and how the reader ended.
struct ReadOutcome {
  std::vector<std::string> lines;
  RequestLineReader::End end;
};

ReadOutcome read_all_lines(std::string_view input, std::size_t limit = privacy_model::kMaxRequestLineBytes) {
  UniqueFd fd = memory_file_with(input);
  RequestLineReader reader(fd.get(), limit);
  ReadOutcome out{{}, RequestLineReader::End::Input};
  for (;;) {
    auto next = reader.next();
    if (auto* end = std::get_if<RequestLineReader::End>(&next)) {
      out.end = *end;
      return out;
    }
    out.lines.push_back(std::get<std::string>(next));
  }
}

TEST(RequestLineReaderTest, SplitsLinesAndTellsHowTheInputEnded) {
  using End = RequestLineReader::End;
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    End end;
  };
  const std::vector<Case> cases = {
      {"", {}, End::Input},
      {"a\n", {"a"}, End::Input},
      {"a\r\nb\n\n", {"a\r", "b", ""}, End::Input},
      {"a\nb", {"a"}, End::Unterminated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = read_all_lines(c.input);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.end, c.end);
  }
}

TEST(RequestLineReaderTest, TheLimitCountsTheLineFeed) {
  using End = RequestLineReader::End;
  const std::size_t limit = privacy_model::kMaxRequestLineBytes;
  ASSERT_EQ(limit, 787'456u);
  const std::string longest(limit - 1, 'x');
  // Lines longer than one read, after a short one, so the buffer is carried over.
  auto exact = read_all_lines("ab\n" + longest + "\nc\n");
  EXPECT_EQ(exact.lines, (std::vector<std::string>{"ab", longest, "c"}));
  EXPECT_EQ(exact.end, End::Input);

  auto over = read_all_lines("ab\n" + longest + "x\nc\n");
  EXPECT_EQ(over.lines, (std::vector<std::string>{"ab"}));
  EXPECT_EQ(over.end, End::TooLong);
  // Too long is known before the line feed arrives.
  auto endless = read_all_lines(std::string(limit + 10, 'x'));
  EXPECT_EQ(endless.end, End::TooLong);
  auto unterminated = read_all_lines(longest);
  EXPECT_EQ(unterminated.end, End::Unterminated);
}

TEST(RequestLineReaderTest, AFailedReadEndsReading) {
  UniqueFd fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  RequestLineReader reader(fd.get());
  auto next = reader.next();
  ASSERT_TRUE(std::holds_alternative<RequestLineReader::End>(next));
  EXPECT_EQ(std::get<RequestLineReader::End>(next), RequestLineReader::End::ReadFailed);
}

// Serves `input` with an examiner that finds one url span at the start of every text, answers
// texts starting with "!" with the rest of the text as error code and throws for "throw".
struct Served {
  std::string output;
  ServeEnd end;
  std::vector<std::string> examined;
};

Served serve(std::string_view input, int out_fd = -1) {
  UniqueFd in = memory_file_with(input);
  UniqueFd out = memory_file_with("");
  Served served{};
  auto examine = [&](const std::string& text) -> Result<PrivacyExamination> {
    served.examined.push_back(text);
    if (text == "throw") throw std::runtime_error("examiner fault");
    if (!text.empty() && text[0] == '!') return err(text.substr(1));
    return PrivacyExamination{{"url"}, {PrivacySpan{0, text.size(), "url"}}};
  };
  served.end = privacy_model::serve_worker_requests(in.get(), out_fd >= 0 ? out_fd : out.get(), examine);
  served.output = memory_file_text(out.get());
  return served;
}

constexpr const char* kReplyAbc =
    "{\"type\":\"result\",\"id\":1,\"categories\":[\"url\"],\"spans\":[{\"start\":0,\"end\":3,\"category\":\"url\"}]}\n";

TEST(ServeWorkerRequestsTest, RepliesOncePerRequestInOrderAndEndsAsTheInputSays) {
  struct Case {
    std::string name;
    std::string input;
    std::string output;
    ServeEnd end;
    std::vector<std::string> examined;
  };
  const std::vector<Case> cases = {
      {"two requests", "{\"id\":1,\"text\":\"abc\"}\n[2,\"!privacy_model_no_text\"]\r\n",
       std::string(kReplyAbc) + "{\"type\":\"error\",\"id\":2,\"error\":\"privacy_model_no_text\"}\n",
       ServeEnd::InputEnded, {"abc", "!privacy_model_no_text"}},
      {"a fault is answered and serving goes on", "[5,\"throw\"]\n[1,\"abc\"]\n",
       "{\"type\":\"error\",\"id\":5,\"error\":\"privacy_model_inference_failed\"}\n" + std::string(kReplyAbc),
       ServeEnd::InputEnded, {"throw", "abc"}},
      {"a malformed line ends without a reply", "[1,\"abc\"]\n{\"id\":2,\"text\":\"x\",\"more\":0}\n[3,\"abc\"]\n",
       kReplyAbc, ServeEnd::MalformedRequest, {"abc"}},
      {"a blank line is malformed", "\n[1,\"abc\"]\n", "", ServeEnd::MalformedRequest, {}},
      {"a negative id is malformed", "[-1,\"abc\"]\n", "", ServeEnd::MalformedRequest, {}},
      {"the unterminated last line is not examined", "[1,\"abc\"]\n[2,\"abc\"]", kReplyAbc,
       ServeEnd::UnterminatedLine, {"abc"}},
      {"an over-long line ends serving",
       "[1,\"abc\"]\n[2,\"" + std::string(privacy_model::kMaxRequestLineBytes, 'a') + "\"]\n", kReplyAbc,
       ServeEnd::LineTooLong, {"abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served served = serve(c.input);
    EXPECT_EQ(served.output, c.output);
    EXPECT_EQ(served.end, c.end);
    EXPECT_EQ(served.examined, c.examined);
  }
}

TEST(ServeWorkerRequestsTest, AReplyThatCannotBeWrittenEndsServing) {
  UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Served served = serve("[1,\"abc\"]\n[2,\"abc\"]\n", read_only.get());
  EXPECT_EQ(served.end, ServeEnd::WriteFailed);
  EXPECT_EQ(served.examined, (std::vector<std::string>{"abc"}));
}

}  // namespace
}  // namespace tova::testing
