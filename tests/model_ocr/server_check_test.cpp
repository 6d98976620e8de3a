// The server check against the fake model server: the entries each kind of server's answers give,
// the properties request a llama.cpp server gets only when it lists exactly one model, and the
// refusals (engine, host, connection, status, body, the answer records' own).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "core/json_record.h"
#include "support/fake_model_server.h"
#include "model_ocr/server_check.h"

namespace tova::model_ocr {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;

// Each test gets a fresh fixture, so a changed limit cannot leak into another test, but it does
// stay in force for later checks within the same one.
class ServerCheckTest : public testing::FakeServerTest {
 protected:
  // The entries as compact JSON, or "error: " + the failure.
  std::string check(std::string_view engine, std::optional<std::string> host = std::nullopt) {
    // An absent host means the fake server. The base URL is read only in that case, so a test that
    // has destroyed the server can still call this as long as it passes a host.
    auto result = probe_model_server(*client_, engine, host ? *host : server_->base_url(), limits_);
    if (!result) return "error: " + result.error();
    return json::encode_text(result.value());
  }

  // Generous for answers that come, so a loaded machine does not turn them into time-outs; the
  // cases that wait on a silent server shorten them.
  static constexpr ServerCheckLimits kAnswering{5000ms, 5000ms};
  // Both limits are 300 ms, so a silent server costs a fraction of a second. In the hanging
  // properties case the model list is still answered normally under this same setting.
  static constexpr ServerCheckLimits kSilent{300ms, 300ms};
  ServerCheckLimits limits_ = kAnswering;
};

// The name is printed when a row fails; expected holds either the compact JSON of the entries or
// "error: " and the message.
struct ServerCheckCase {
  const char* name;
  const char* list;  // the model list answer's body (status 200)
  const char* expected;
};

// A family is taken only when details is an object with a string family; anything else there gives
// null without failing the check. The list itself is strict: one entry without a name refuses the
// whole answer, even after a good entry. A missing or null list is simply empty. In the trailing
// text row the object fills columns 1 to 13 and a space column 14, so the stray x is reported at
// column 15.
TEST_F(ServerCheckTest, OllamaEntriesFromTheTagList) {
  const ServerCheckCase cases[] = {
      {"families",
       R"({"models":[{"name":"glm-ocr:latest","model":"x","details":{"family":"glm4","format":"gguf"}},)"
       R"({"name":"b"},{"name":"c","details":"text"},{"name":"d","details":{"family":7}},)"
       R"({"name":"e","details":null}]})",
       R"([{"name":"glm-ocr:latest","family":"glm4","model_path":null},{"name":"b","family":null,"model_path":null},)"
       R"({"name":"c","family":null,"model_path":null},{"name":"d","family":null,"model_path":null},)"
       R"({"name":"e","family":null,"model_path":null}])"},
      {"no models key", R"({"other":1})", "[]"},
      {"models null", R"({"models":null})", "[]"},
      {"models empty", R"( {"models":[]} )", "[]"},
      // A key the record does not declare may repeat; a declared one may not.
      {"unknown key twice", R"({"x":1,"models":[{"name":"a"}],"x":2})",
       R"([{"name":"a","family":null,"model_path":null}])"},
      {"models twice", R"({"models":[],"models":[]})", "error: duplicate field `models`"},
      {"name twice", R"({"models":[{"name":"a","name":"b"}]})", "error: duplicate field `name`"},
      {"details twice", R"({"models":[{"name":"a","details":{},"details":{}}]})", "error: duplicate field `details`"},
      {"no name", R"({"models":[{"name":"a"},{"model":"b"}]})", "error: missing field `name`"},
      {"name not a string", R"({"models":[{"name":3}]})", "error: invalid type: integer `3`, expected a string"},
      {"models not a list", R"({"models":{}})", "error: invalid type: map, expected a sequence"},
      {"answer not an object", R"("ok")", "error: invalid type: string \"ok\", expected struct OllamaTagsResponse"},
      {"model not an object", R"({"models":[true]})", "error: invalid type: boolean `true`, expected struct OllamaModel"},
      {"trailing text", R"({"models":[]} x)", "error: trailing characters at line 1 column 15"},
      {"not json", "<html>", "error: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    server_->set_answer("GET", "/api/tags", FakeAnswer::json(200, c.list));
    EXPECT_EQ(check("ollama"), c.expected) << c.name;
  }
  // One list request per check and never the properties.
  EXPECT_EQ(server_->request_lines(), std::vector<std::string>(std::size(cases), "GET /api/tags"));
}

TEST_F(ServerCheckTest, LlamaCppEntriesAndTheOneModelProperties) {
  struct Case {
    const char* name;
    const char* list;
    std::optional<FakeAnswer> props;  // none: no /props request is expected
    const char* expected;
  } cases[] = {
      {"alias equals id",
       R"({"object":"list","data":[{"id":"glm","meta":{"general.architecture":"glm4","architecture":"x"}}]})",
       FakeAnswer::json(200, R"({"model_alias":"glm","model_path":"/m/glm.gguf"})"),
       R"([{"name":"glm","family":"glm4","model_path":"/m/glm.gguf"}])"},
      {"alias differs", R"({"data":[{"id":"glm"}]})",
       FakeAnswer::json(200, R"({"model_alias":"other","model_path":"/m/glm.gguf"})"),
       R"([{"name":"glm","family":null,"model_path":null}])"},
      {"alias compared byte for byte", R"({"data":[{"id":"glm"}]})",
       FakeAnswer::json(200, R"({"model_alias":"GLM","model_path":"/m/glm.gguf"})"),
       R"([{"name":"glm","family":null,"model_path":null}])"},
      {"no alias", R"({"data":[{"id":"glm","meta":{"architecture":"qwen2vl"}}]})",
       FakeAnswer::json(200, R"({"model_path":"/m/glm.gguf"})"),
       R"([{"name":"glm","family":"qwen2vl","model_path":"/m/glm.gguf"}])"},
      {"alias not a string", R"({"data":[{"id":"glm"}]})",
       FakeAnswer::json(200, R"({"model_alias":5,"model_path":"/m/glm.gguf"})"),
       R"([{"name":"glm","family":null,"model_path":"/m/glm.gguf"}])"},
      {"path not a string", R"({"data":[{"id":"glm"}]})", FakeAnswer::json(200, R"({"model_path":["/m"]})"),
       R"([{"name":"glm","family":null,"model_path":null}])"},
      // The first key decides even when it is not a string.
      {"general architecture a number", R"({"data":[{"id":"glm","meta":{"general.architecture":1,"architecture":"x"}}]})",
       FakeAnswer::json(200, "{}"), R"([{"name":"glm","family":null,"model_path":null}])"},
      {"meta not an object", R"({"data":[{"id":"glm","meta":"glm4"}]})", FakeAnswer::json(200, "{}"),
       R"([{"name":"glm","family":null,"model_path":null}])"},
      // Properties that fail in any way are absent, not an error.
      {"props 404", R"({"data":[{"id":"glm"}]})", FakeAnswer::json(404, R"({"model_path":"/m/glm.gguf"})"),
       R"([{"name":"glm","family":null,"model_path":null}])"},
      {"props html", R"({"data":[{"id":"glm"}]})", FakeAnswer{200, {}, "<html>props</html>"},
       R"([{"name":"glm","family":null,"model_path":null}])"},
      {"props an array", R"({"data":[{"id":"glm"}]})", FakeAnswer::json(200, R"(["glm","/m/glm.gguf"])"),
       R"([{"name":"glm","family":null,"model_path":null}])"},
      {"props hang", R"({"data":[{"id":"glm"}]})", FakeAnswer{.hang = true},
       R"([{"name":"glm","family":null,"model_path":null}])"},
      {"two models", R"({"data":[{"id":"a","meta":{"architecture":"x"}},{"id":"b"}]})", std::nullopt,
       R"([{"name":"a","family":"x","model_path":null},{"name":"b","family":null,"model_path":null}])"},
      {"no data", R"({})", std::nullopt, "[]"},
      {"data null", R"({"data":null})", std::nullopt, "[]"},
      {"data twice", R"({"data":[],"data":[]})", std::nullopt, "error: duplicate field `data`"},
      {"id twice", R"({"data":[{"id":"a","id":"b"}]})", std::nullopt, "error: duplicate field `id`"},
      {"meta twice", R"({"data":[{"id":"a","meta":{},"meta":{}}]})", std::nullopt, "error: duplicate field `meta`"},
      {"no id", R"({"data":[{"name":"a"}]})", std::nullopt, "error: missing field `id`"},
      {"data not a list", R"({"data":"a"})", std::nullopt, "error: invalid type: string \"a\", expected a sequence"},
      {"answer a number", R"(4)", std::nullopt, "error: invalid type: integer `4`, expected struct OpenAiModelsResponse"},
      {"model a number", R"({"data":[4]})", std::nullopt, "error: invalid type: integer `4`, expected struct OpenAiModel"},
      {"trailing text", "{\"data\":[]}\n}", std::nullopt, "error: trailing characters at line 2 column 1"},
  };
  for (const auto& c : cases) {
    server_->set_answer("GET", "/v1/models", FakeAnswer::json(200, c.list));
    // Rows without properties leave the previous row's /props answer in place, so a stray request
    // is caught by the comparison of paths below and not by a 404.
    if (c.props) server_->set_answer("GET", "/props", *c.props);
    // Only the row whose properties hang gets the short limits; with the long ones it would wait
    // seconds before giving the same null path.
    limits_ = c.props && c.props->hang ? kSilent : kAnswering;
    EXPECT_EQ(check("llama_cpp"), c.expected) << c.name;
    std::vector<std::string> expected_paths{"GET /v1/models"};
    if (c.props) expected_paths.push_back("GET /props");
    // This takes the lines added since the previous call, so it has to run exactly once per row.
    // The order counts as well: the list must be asked for before the properties.
    EXPECT_EQ(fresh_request_lines(), expected_paths) << c.name;
  }
}

TEST_F(ServerCheckTest, RequestsCarryNoBodyAndNoHeadersOfTheirOwn) {
  // Listing exactly one model makes the check send both of its requests, so the loop below looks
  // at the list request and the properties request alike.
  server_->set_answer("GET", "/v1/models", FakeAnswer::json(200, R"({"data":[{"id":"glm"}]})"));
  server_->set_answer("GET", "/props", FakeAnswer::json(200, "{}"));
  // An assertion, since a check that sent nothing would leave the loop without requests to look
  // at, and the test would pass.
  ASSERT_EQ(check("llama_cpp"), R"([{"name":"glm","family":null,"model_path":null}])");
  for (const auto& r : server_->requests()) {
    EXPECT_EQ(r.body, "") << r.path;
    EXPECT_FALSE(r.header("Content-Type")) << r.path;
    EXPECT_FALSE(r.header("User-Agent")) << r.path;
  }
}

// The cases share one server and one set of limits, so each silent case shortens the limits just
// before its check and the answering cases need them restored.
TEST_F(ServerCheckTest, Refusals) {
  // A 200 with this body would give an empty list, as it has no models key, so the refusal comes
  // from the status. The body's own error text does not appear in the message.
  server_->set_answer("GET", "/api/tags", FakeAnswer::json(404, R"({"error":"no"})"));
  EXPECT_EQ(check("ollama"), "error: Ollama HTTP 404 Not Found");
  // A status without a known reason phrase still yields a complete message, with a placeholder
  // where the phrase would be.
  server_->set_answer("GET", "/v1/models", FakeAnswer::json(599, "{}"));
  EXPECT_EQ(check("llama_cpp"), "error: llama.cpp HTTP 599 <unknown status code>");
  // Unlike the state query, which reads the body of a 3xx, the server check refuses it; "{}" would
  // otherwise have given an empty list.
  server_->set_answer("GET", "/v1/models", FakeAnswer::json(302, "{}"));
  EXPECT_EQ(check("llama_cpp"), "error: llama.cpp HTTP 302 Found");

  // No answer within the limit: a connection failure.
  server_->set_answer("GET", "/api/tags", FakeAnswer{.hang = true});
  limits_ = kSilent;
  const std::string hang = check("ollama");
  // Only the beginning is compared, up to the URL and the colon, because the cause that follows is
  // left to the client.
  EXPECT_EQ(hang.rfind("error: Failed to connect to Ollama: error sending request for url (" + server_->base_url() +
                           "/api/tags): ",
                       0),
            0u)
      << hang;
  limits_ = kAnswering;

  // The answer began and its body broke off: the client's description alone.
  FakeAnswer cut = FakeAnswer::json(200, "");
  // The status and the start of the body do arrive, so the failure falls in the reading phase and
  // the "Failed to connect" wording must not appear.
  cut.chunks = {R"({"models":[)"};
  cut.end = testing::FakeStreamEnd::Close;
  server_->set_answer("GET", "/api/tags", cut);
  const std::string broken = check("ollama");
  EXPECT_EQ(broken.rfind("error: error reading response body: ", 0), 0u) << broken;
  // Its time limit while the body is read is such a failure too.
  cut.end = testing::FakeStreamEnd::Hang;
  // The part of the body already sent does not help: with the rest held back, the short limit ends
  // the read.
  limits_ = kSilent;
  server_->set_answer("GET", "/api/tags", cut);
  EXPECT_EQ(check("ollama"), "error: error reading response body: operation timed out");
  limits_ = kAnswering;
  // So is a body past the client's limit for one read whole.
  server_->set_answer("GET", "/api/tags", FakeAnswer::json(200, std::string(kHttpBodyReadLimit + 1, ' ')));
  EXPECT_EQ(check("ollama"),
            "error: error reading response body: the answer is larger than the 16 MiB limit for a body read whole");

  // Of the four refusals below only the first is aimed at the fake server, so the unchanged count
  // proves that an unknown engine sends nothing; the others show by their message that the input
  // was refused.
  const std::size_t sent = server_->requests().size();
  // Engine names are matched with their case: "Ollama" is not "ollama".
  EXPECT_EQ(check("Ollama"), "error: Unsupported remote OCR backend: Ollama");
  // The host given here is acceptable, so the empty engine name is what gets refused.
  EXPECT_EQ(check("", "http://localhost"), "error: Unsupported remote OCR backend: ");
  EXPECT_EQ(check("ollama", "http://127.0.0.1:1/api"),
            "error: The Ollama host must be an origin without credentials or a path");
  EXPECT_EQ(check("llama_cpp", "ftp://127.0.0.1"), "error: The llama.cpp host must use HTTP or HTTPS");
  EXPECT_EQ(server_->requests().size(), sent);
}

TEST_F(ServerCheckTest, NothingListening) {
  // The address has to be copied before the server is destroyed; afterwards it serves as a
  // loopback address that nobody answers on.
  const std::string base = server_->base_url();
  server_.reset();
  const std::string refused = check("llama_cpp", base);
  EXPECT_EQ(refused.rfind("error: Failed to connect to llama.cpp: error sending request for url (" + base + "/v1/models): ", 0), 0u)
      << refused;
}

}  // namespace
}  // namespace tova::model_ocr
