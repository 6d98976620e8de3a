// Whether a model is resident: the residency check over both servers' lists, and the state query
// against the fake server (one GET of the right list, the 5 s limit, failures passed on unprefixed).
#include "model_ocr/model_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/http_client.h"
#include "support/fake_model_server.h"

namespace tova::model_ocr {
namespace {

using testing::FakeAnswer;

// A parse failure is recorded with the text but does not end the test: a default value is handed
// back and the remaining rows still run.
json::Value parse_list(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(v).value() : json::Value();
}

// One row of the residency table. Verdict and error share one string, so a row that should fail
// but yields false shows up as a plain text mismatch.
struct ResidencyCase {
  RemoteBackend backend;
  std::string answer;
  std::string model;
  std::string expected;  // "true", "false", or the error text
};

TEST(ModelResidencyTest, ReadsEachServersListAsTheCheckDoes) {
  // The entry ahead of "m" is loaded, so a check that did not compare ids would answer "true" for
  // the unloaded and failed rows too.
  const std::string llama_one = R"({"data":[{"id":"other","status":{"value":"loaded"}},{"id":"m","status":{"value":"%"}}]})";
  auto llama = [&](std::string value) {
    // The template is copied on each call and so keeps its '%' for the next one; llama("loading")
    // gives "m" the status value "loading".
    std::string s = llama_one;
    return s.replace(s.find('%'), 1, value);
  };
  // An Ollama entry matches when its name or its model equals the asked text byte for byte, so
  // neither "m:latest" nor "M" is "m", and entries that are not objects are passed over. An empty
  // list means not resident; a missing or null one is an error. For llama.cpp, loaded and sleeping
  // both count as resident, and a status without a recognised string value is an error, not false.
  const ResidencyCase cases[] = {
      {RemoteBackend::Ollama, R"({"models":[]})", "m", "false"},
      {RemoteBackend::Ollama, R"({"models":[{"name":"m"}]})", "m", "true"},
      {RemoteBackend::Ollama, R"({"models":[{"name":"x","model":"m"}]})", "m", "true"},
      {RemoteBackend::Ollama, R"({"models":[3,"m",{"name":7,"model":"m:latest"}]})", "m", "false"},
      {RemoteBackend::Ollama, R"({"models":[{"name":"m:latest"}]})", "m", "false"},
      {RemoteBackend::Ollama, R"({"models":[{"name":"M"}]})", "m", "false"},
      {RemoteBackend::Ollama, R"({"models":[{"name":""}]})", "", "true"},
      {RemoteBackend::Ollama, R"({"models":[{"name":"a"}]})", "", "false"},
      {RemoteBackend::Ollama, R"({"models":null})", "m", "Invalid Ollama model status"},
      {RemoteBackend::Ollama, R"({})", "m", "Invalid Ollama model status"},
      {RemoteBackend::Ollama, R"([])", "m", "Invalid Ollama model status"},
      {RemoteBackend::LlamaCpp, llama("loaded"), "m", "true"},
      {RemoteBackend::LlamaCpp, llama("sleeping"), "m", "true"},
      {RemoteBackend::LlamaCpp, llama("unloaded"), "m", "false"},
      {RemoteBackend::LlamaCpp, llama("failed"), "m", "false"},
      {RemoteBackend::LlamaCpp, llama("loading"), "m", "MODEL_LOADING"},
      {RemoteBackend::LlamaCpp, llama("LOADED"), "m", "LLAMA_ROUTER_REQUIRED"},
      {RemoteBackend::LlamaCpp, R"({"data":[{"id":"m","status":"loaded"}]})", "m", "LLAMA_ROUTER_REQUIRED"},
      {RemoteBackend::LlamaCpp, R"({"data":[{"id":"m","status":{"value":1}}]})", "m", "LLAMA_ROUTER_REQUIRED"},
      {RemoteBackend::LlamaCpp, R"({"data":[{"id":"m"}]})", "m", "LLAMA_ROUTER_REQUIRED"},
      {RemoteBackend::LlamaCpp, R"({"data":[]})", "m", "Model is no longer available on this server"},
      {RemoteBackend::LlamaCpp, R"({"data":{}})", "m", "Model is no longer available on this server"},
      {RemoteBackend::LlamaCpp, R"({"models":[{"name":"m"}]})", "m", "Model is no longer available on this server"},
      // The first matching entry decides.
      {RemoteBackend::LlamaCpp, R"({"data":["m",{"id":"m","status":{"value":"unloaded"}},{"id":"m","status":{"value":"loaded"}}]})",
       "m", "false"},
  };
  for (const auto& c : cases) {
    auto got = check_model_residency(c.backend, parse_list(c.answer), c.model);
    std::string text = got ? (got.value() ? "true" : "false") : got.error();
    EXPECT_EQ(text, c.expected) << c.answer << " / " << c.model;
  }
}

class ModelStateQueryTest : public testing::FakeServerTest {
 protected:
  // The "error: " prefix is added here, so whatever follows it in an expected text is exactly what
  // the query itself returned.
  std::string query(RemoteBackend backend, std::string_view model) {
    auto got = query_model_state(*client_, backend, server_->base_url(), model);
    return got ? json::encode_text(got.value()) : "error: " + got.error();
  }
};

// The state does not mirror the residency check: a sleeping model, resident there, is unloaded
// here, loading is a state and not an error, and an entry without a usable status counts as loaded
// on a server that cannot manage models.
TEST_F(ModelStateQueryTest, GivesTheStateAndWhetherTheServerManagesModels) {
  struct Case {
    RemoteBackend backend;
    std::string list;
    std::string expected;
  };
  const Case cases[] = {
      {RemoteBackend::Ollama, R"({"models":[]})", R"({"state":"unloaded","can_manage":true})"},
      {RemoteBackend::Ollama, R"({"models":[{"name":"x","model":"m"}]})", R"({"state":"loaded","can_manage":true})"},
      {RemoteBackend::Ollama, R"({"models":null})", "error: Invalid Ollama model status"},
      {RemoteBackend::LlamaCpp, R"({"data":[{"id":"m"}]})", R"({"state":"loaded","can_manage":false})"},
      {RemoteBackend::LlamaCpp, R"({"data":[{"id":"m","status":"loaded"}]})", R"({"state":"loaded","can_manage":false})"},
      {RemoteBackend::LlamaCpp, R"({"data":[{"id":"m","status":{"value":"loaded"}}]})", R"({"state":"loaded","can_manage":true})"},
      {RemoteBackend::LlamaCpp, R"({"data":[{"id":"m","status":{"value":"loading"}}]})", R"({"state":"loading","can_manage":true})"},
      {RemoteBackend::LlamaCpp, R"({"data":[{"id":"m","status":{"value":"sleeping"}}]})", R"({"state":"unloaded","can_manage":true})"},
      {RemoteBackend::LlamaCpp, R"({"data":[{"id":"m","status":{"value":"failed"}}]})", R"({"state":"unloaded","can_manage":true})"},
      {RemoteBackend::LlamaCpp, R"({"data":[]})", "error: Model is no longer available on this server"},
  };
  for (const auto& c : cases) {
    const char* path = c.backend == RemoteBackend::Ollama ? "/api/ps" : "/v1/models";
    // Each row replaces the previous answer on the same path, so a row has to be queried before
    // the next one is set.
    server_->set_answer("GET", path, FakeAnswer::json(200, c.list));
    EXPECT_EQ(query(c.backend, "m"), c.expected) << c.list;
  }
  // One plain GET per query, no body, on a pooled connection.
  auto log = server_->requests();
  // An assertion, because front() and back() below are undefined on an empty log. Ten rows must
  // give ten requests, so a query neither retries nor asks for a second list.
  ASSERT_EQ(log.size(), std::size(cases));
  for (const auto& r : log) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.query.empty());
  }
  EXPECT_EQ(log.front().path, "/api/ps");
  EXPECT_EQ(log.back().path, "/v1/models");
  // All ten requests, to both paths, share one connection, which holds only while the client keeps
  // it open between queries.
  EXPECT_EQ(server_->connections_accepted(), 1u);
}

TEST_F(ModelStateQueryTest, PassesTheClientsOwnFailureOnWithoutAPrefix) {
  // No answer set: the fake server says 404.
  const std::string url = server_->base_url() + "/api/ps";
  EXPECT_EQ(query(RemoteBackend::Ollama, "m"), "error: " + describe_http_status_failure(404, url));
  // The body is a well-formed empty list. Were it read in spite of the 503, the text would be
  // "Model is no longer available on this server", so this shows that the status is judged first.
  server_->set_answer("GET", "/v1/models", FakeAnswer::json(503, R"({"data":[]})"));
  EXPECT_EQ(query(RemoteBackend::LlamaCpp, "m"),
            "error: " + describe_http_status_failure(503, server_->base_url() + "/v1/models"));
  server_->set_answer("GET", "/api/ps", FakeAnswer::json(200, "{\"models\":"));
  auto text = query(RemoteBackend::Ollama, "m");
  // rfind limited to position 0 is a starts-with test; the parser's own detail after the prefix is
  // left open.
  EXPECT_EQ(text.rfind("error: error decoding response body: ", 0), 0u) << text;
  // A 3xx is not followed and its body is read like any other.
  server_->set_answer("GET", "/api/ps", FakeAnswer::json(302, R"({"models":[{"name":"m"}]})"));
  EXPECT_EQ(query(RemoteBackend::Ollama, "m"), R"({"state":"loaded","can_manage":true})");
}

TEST_F(ModelStateQueryTest, AServerThatNeverAnswersEndsWithinTheLimit) {
  FakeAnswer hang;
  hang.hang = true;
  server_->set_answer("GET", "/api/ps", hang);
  auto start = std::chrono::steady_clock::now();
  auto text = query(RemoteBackend::Ollama, "m");
  auto took = std::chrono::steady_clock::now() - start;
  // No part of an answer arrived, so this is a failure of the request and not of reading a body.
  EXPECT_EQ(text.rfind("error: error sending request for url (", 0), 0u) << text;
  // The lower bound shows that the failure came from waiting out the 5 s limit, with 100 ms of
  // tolerance; the upper one leaves ten seconds of slack for a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(15));
}

}  // namespace
}  // namespace tova::model_ocr
