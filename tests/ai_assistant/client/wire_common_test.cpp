/*
 * Pins two functions that take no provider argument: usage_json, which turns a Usage into compact
 * JSON, and error_message_of_body, which picks a readable text from the body of a failed response.
 * Results are compared as whole strings, so key order, left-out keys and the exact cut-off point
 * all count. Table rows run under SCOPED_TRACE, which puts the row's name into a failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_assistant/client/wire.h"
#include "wire_test_support.h"

namespace tova::ai_assistant::client {
namespace {

TEST(WireUsageJsonTest, KeysInOrderOnlyWhenReported) {
  Usage all;
  // Filled in the reverse of the key order: the order comes from the format, not from the filling.
  all.total_tokens = 100;
  // The output has two audio_tokens keys, one per detail object: 11 must land under
  // completion_tokens_details and 6 under prompt_tokens_details. All the values differ, so swapped
  // fields would show.
  all.completion_audio_tokens = 11;
  all.reasoning_tokens = 10;
  all.rejected_prediction_tokens = 9;
  all.accepted_prediction_tokens = 8;
  all.completion_tokens = 7;
  all.prompt_audio_tokens = 6;
  all.cached_tokens = 5;
  all.ephemeral_1h_tokens = 4;
  all.ephemeral_5m_tokens = 3;
  all.cache_creation_tokens = 2;
  all.prompt_tokens = 1;
  EXPECT_EQ(json::to_compact(usage_json(all)),
            R"({"prompt_tokens":1,"prompt_tokens_details":{"cache_creation_tokens":2,"cache_creation_details":)"
            R"({"ephemeral_5m_tokens":3,"ephemeral_1h_tokens":4},"cached_tokens":5,"audio_tokens":6},)"
            R"("completion_tokens":7,"completion_tokens_details":{"accepted_prediction_tokens":8,)"
            R"("rejected_prediction_tokens":9,"reasoning_tokens":10,"audio_tokens":11},"total_tokens":100})");

  struct Case {
    const char* name;
    Usage usage;
    const char* json;
  };
  // Runs the setter on a fresh Usage, so a row names just the counts it reports and the others
  // stay unset.
  auto with = [](auto setter) {
    Usage u;
    setter(u);
    return u;
  };
  const std::vector<Case> cases = {
      {"nothing reported", Usage{}, "{}"},
      {"zero counts are reported counts", with([](Usage& u) {
         u.prompt_tokens = 0;
         // A zero is kept apart from an unset count: it is written, and it also brings its parent
         // object into being, though completion_tokens itself stays absent.
         u.reasoning_tokens = 0;
       }),
       R"({"prompt_tokens":0,"completion_tokens_details":{"reasoning_tokens":0}})"},
      {"one ephemeral count makes both detail objects", with([](Usage& u) { u.ephemeral_1h_tokens = 4; }),
       R"({"prompt_tokens_details":{"cache_creation_details":{"ephemeral_1h_tokens":4}}})"},
      {"cached only", with([](Usage& u) {
         u.cached_tokens = 5;
         u.total_tokens = 9;
       }),
       R"({"prompt_tokens_details":{"cached_tokens":5},"total_tokens":9})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_compact(usage_json(c.usage)), c.json);
  }
}

TEST(WireErrorBodyTest, ProviderMessageOrTheBodysStart) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // The message is read from error.message, or from error itself when that is a string; an array
  // is looked into when it has exactly one element. Where that yields no text, the trimmed body is
  // the message.
  const std::vector<Case> cases = {
      {"openai", R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})",
       "Incorrect API key provided"},
      {"anthropic", R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       "invalid x-api-key"},
      {"gemini in an array", R"([{"error":{"code":429,"message":"Resource has been exhausted","status":"RESOURCE_EXHAUSTED"}}])",
       "Resource has been exhausted"},
      {"an error text", R"({"error":"model 'x' not found"})", "model 'x' not found"},
      {"no message: the body", R"({"error":{"code":500}})", R"({"error":{"code":500}})"},
      {"an empty message: the body", R"({"error":{"message":""}})", R"({"error":{"message":""}})"},
      {"two array elements: the body", R"([{"error":{"message":"a"}},{}])", R"([{"error":{"message":"a"}},{}])"},
      {"not json, trimmed", "  <html>Bad Gateway</html>\n", "<html>Bad Gateway</html>"},
      {"empty", "", ""},
      {"invalid utf-8 is replaced", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_message_of_body(c.body), c.message);
  }
}

TEST(WireErrorBodyTest, LongBodiesAreCutOnACharacterBoundary) {
  // The limit is 2048 bytes: 3000 are cut to it, and exactly 2048 pass unchanged.
  EXPECT_EQ(error_message_of_body(std::string(3000, 'a')), std::string(2048, 'a'));
  EXPECT_EQ(error_message_of_body(std::string(2048, 'b')), std::string(2048, 'b'));
  // A three-byte character across the limit is left out whole.
  const std::string han = "\xE4\xBD\xA0";
  // The character takes bytes 2048 to 2050, so the cut moves back to 2047, and nothing of the tail
  // moves up to fill the gap.
  const std::string body = std::string(2047, 'c') + han + "tail";
  EXPECT_EQ(error_message_of_body(body), std::string(2047, 'c'));
  // Here 2045 + 3 = 2048, so the character just fits and the tail alone is dropped.
  const std::string fits = std::string(2045, 'c') + han + "tail";
  EXPECT_EQ(error_message_of_body(fits), std::string(2045, 'c') + han);
}

}  // namespace
}  // namespace tova::ai_assistant::client
