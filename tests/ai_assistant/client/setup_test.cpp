/*
 * Checks the setup steps that turn a configured provider into a client, and the function that
 * turns a failure into text for the user. No chat call is made. The build tests pass a
 * ResolvedProvider to build_provider_client and get either an error code or a client with its
 * model; they then ask target_for which endpoint, key and kind a call would use. The error tests
 * build ProviderError values by hand and compare the complete text. Most tests are tables, so a
 * new rule usually means a new row.
 */
#include "ai_assistant/client/setup.h"

#include <gtest/gtest.h>

#include <string>

namespace tova::ai_assistant {
namespace {

using client::AdapterKind;

// The one text for every refused base URL, whether the scheme is wrong, the URL is malformed or a
// key would travel over plain http.
constexpr const char* kBaseUrlRefusal = "Base URL must use https unless it points to this computer";
// provider_error_text receives an error and a key but no provider id, so this text and the two
// below do not vary with the provider.
constexpr const char* k401 = "API Key 无效或已过期（HTTP 401），请核对 DeepSeek 密钥后重试。";
constexpr const char* k402 = "DeepSeek 账户余额不足（HTTP 402），请前往官方控制台充值后重试。";
constexpr const char* k429 = "请求过于频繁或达到并发上限（HTTP 429），请稍后再试。";

// Builds the input of a case. The defaults are a valid model and no base URL, so a row needs to
// name only the fields it is about.
ResolvedProvider provider_of(std::string id, std::string key, std::string model = "some-model",
                             std::optional<std::string> base_url = std::nullopt) {
  ResolvedProvider p;
  p.provider_id = std::move(id);
  p.api_key = std::move(key);
  p.model = std::move(model);
  p.base_url = std::move(base_url);
  return p;
}

TEST(ProviderTableTest, IdsAreTrimmedAndLoweredAndQwenIsAliyun) {
  struct Case {
    const char* id;
    std::optional<AdapterKind> kind;
    bool requires_key;
  };
  // Ids are matched whole after trimming and lowering: "  DeepSeek \t" becomes "deepseek" and is
  // found, while "open ai" keeps its inner space and "deepseek-chat" is not taken for its prefix.
  // An unknown id has no kind but still counts as needing a key, so only ollama is exempt.
  const Case cases[] = {
      {"openai", AdapterKind::OpenAi, true},       {"gemini", AdapterKind::Gemini, true},
      {"anthropic", AdapterKind::Anthropic, true}, {"groq", AdapterKind::Groq, true},
      {"kimi", AdapterKind::Kimi, true},           {"moonshot", AdapterKind::Moonshot, true},
      {"xai", AdapterKind::Xai, true},             {"deepseek", AdapterKind::DeepSeek, true},
      {"mistral", AdapterKind::Mistral, true},     {"qwen", AdapterKind::Aliyun, true},
      {"aliyun", AdapterKind::Aliyun, true},       {"ollama", AdapterKind::Ollama, false},
      {"openrouter", AdapterKind::OpenRouter, true},
      {"  DeepSeek \t", AdapterKind::DeepSeek, true},
      {"QWEN", AdapterKind::Aliyun, true},
      {"\xE3\x80\x80OLLAMA\n", AdapterKind::Ollama, false},  // ideographic space trimmed
      {"open ai", std::nullopt, true},
      {"unknown", std::nullopt, true},
      {"", std::nullopt, true},
      {"   ", std::nullopt, true},
      {"deepseek-chat", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(provider_adapter_kind(c.id), c.kind);
    EXPECT_EQ(provider_requires_key(c.id), c.requires_key);
  }
}

TEST(NormalizeBaseUrlTest, TrimsDropsEmptyAndAddsFinalSlash) {
  // Absent, empty and blank all give nullopt, so callers have a single case to test for "use the
  // provider's own endpoint".
  EXPECT_EQ(normalize_base_url(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_base_url(std::string_view("")), std::nullopt);
  EXPECT_EQ(normalize_base_url(std::string_view(" \t \n")), std::nullopt);
  EXPECT_EQ(normalize_base_url(std::string_view("https://x.example/v1")), "https://x.example/v1/");
  // The slash is added only where it is missing, so a URL that has already been normalised comes
  // out unchanged.
  EXPECT_EQ(normalize_base_url(std::string_view("  https://x.example/v1/  ")), "https://x.example/v1/");
}

TEST(BuildProviderClientTest, RefusalsComeInTheirOrder) {
  struct Case {
    const char* name;
    ResolvedProvider provider;
    const char* error;
  };
  // Rows with two faults fix the order: provider before key, missing key before model, model
  // before base URL. The split literals are needed because an escape takes the digits after it:
  // "\x7f" followed by 34 would be read as one longer escape. The NUL key is given its length, 4 +
  // 1 + 3 = 8 bytes, since it would otherwise end at the NUL.
  const Case cases[] = {
      {"unknown id and no key", provider_of("nope", ""), "AI_ASSISTANT_UNSUPPORTED_PROVIDER"},
      {"empty id", provider_of("  ", "sk-1234"), "AI_ASSISTANT_UNSUPPORTED_PROVIDER"},
      {"unknown id, blank model", provider_of("nope", "sk-1234", " "), "AI_ASSISTANT_UNSUPPORTED_PROVIDER"},
      {"key of spaces", provider_of("openai", "   "), "AI_ASSISTANT_API_KEY_MISSING"},
      {"no key, blank model", provider_of("deepseek", "", ""), "AI_ASSISTANT_API_KEY_MISSING"},
      {"blank model", provider_of("deepseek", "sk-1234", " \t"), "AI_ASSISTANT_MODEL_INVALID"},
      {"blank model before a refused base URL", provider_of("openai", "sk-1234", "", "http://example.com/v1"),
       "AI_ASSISTANT_MODEL_INVALID"},
      {"line break inside the key", provider_of("openai", "sk-12\r\n34"), "AI_ASSISTANT_API_KEY_INVALID"},
      {"DEL inside the key", provider_of("openai", "sk-12\x7f" "34"), "AI_ASSISTANT_API_KEY_INVALID"},
      {"C1 control inside the key", provider_of("openai", "sk-12\xC2\x85" "34"), "AI_ASSISTANT_API_KEY_INVALID"},
      {"NUL inside the key", provider_of("openai", std::string("sk-1\0" "234", 8)), "AI_ASSISTANT_API_KEY_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_provider_client(c.provider);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), c.error);
  }
}

TEST(BuildProviderClientTest, EveryKeyedProviderNeedsAKeyButOllama) {
  // These are the ids of the provider table except ollama; a keyed provider added to the table
  // should be added here too.
  for (const char* id : {"openai", "gemini", "anthropic", "groq", "kimi", "moonshot", "xai", "deepseek", "mistral",
                         "qwen", "aliyun", "openrouter"}) {
    SCOPED_TRACE(id);
    auto built = build_provider_client(provider_of(id, ""));
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), "AI_ASSISTANT_API_KEY_MISSING");
  }
  // A blank key counts as no key. For ollama the build then succeeds, and the target holds nullopt
  // instead of an empty string.
  auto ollama = build_provider_client(provider_of("ollama", " "));
  ASSERT_TRUE(ollama.ok()) << ollama.error();
  const auto target = ollama->client.target_for(ollama->model);
  EXPECT_EQ(target.api_key, std::nullopt);
  EXPECT_EQ(target.endpoint, "http://localhost:11434/v1/");
}

TEST(BuildProviderClientTest, TargetCarriesTrimmedKeyNormalisedBaseUrlAndTableKind) {
  // Each field has stray white space around it, and the id is in capitals as well, so one build
  // shows that they are all cleaned before they reach the target.
  auto built = build_provider_client(provider_of(" QWEN ", "  sk-secret\t", "  qwen-max \n", "  https://proxy.example/v1 "));
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built->model.kind, AdapterKind::Aliyun);
  EXPECT_EQ(built->model.model, "qwen-max");
  const auto target = built->client.target_for(built->model);
  EXPECT_EQ(target.endpoint, "https://proxy.example/v1/");
  EXPECT_EQ(target.api_key, "sk-secret");
  EXPECT_EQ(target.model.kind, AdapterKind::Aliyun);
  EXPECT_EQ(target.model.model, "qwen-max");

  // The table's kind wins even for a model identity of another kind.
  const auto other = built->client.target_for(client::ModelIdentity{AdapterKind::OpenAi, "gpt"});
  EXPECT_EQ(other.model.kind, AdapterKind::Aliyun);
  EXPECT_EQ(other.endpoint, "https://proxy.example/v1/");
}

TEST(BuildProviderClientTest, WithoutBaseUrlEachKindUsesItsOwnEndpoint) {
  struct Case {
    const char* id;
    const char* endpoint;
  };
  // Alias pairs share an endpoint: kimi with moonshot and qwen with aliyun. Each endpoint ends in
  // a slash, like a normalised base URL.
  const Case cases[] = {
      {"openai", "https://api.openai.com/v1/"},
      {"deepseek", "https://api.deepseek.com/"},
      {"anthropic", "https://api.anthropic.com/v1/"},
      {"gemini", "https://generativelanguage.googleapis.com/v1beta/"},
      {"groq", "https://api.groq.com/openai/v1/"},
      {"kimi", "https://api.moonshot.cn/v1/"},
      {"moonshot", "https://api.moonshot.cn/v1/"},
      {"xai", "https://api.x.ai/v1/"},
      {"mistral", "https://api.mistral.ai/v1/"},
      {"qwen", "https://dashscope.aliyuncs.com/compatible-mode/v1/"},
      {"aliyun", "https://dashscope.aliyuncs.com/compatible-mode/v1/"},
      {"ollama", "http://localhost:11434/v1/"},
      {"openrouter", "https://openrouter.ai/api/v1/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A base URL of spaces counts as none.
    auto built = build_provider_client(provider_of(c.id, "sk-1234", "m", "   "));
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built->client.target_for(built->model).endpoint, c.endpoint);
  }
}

TEST(BuildProviderClientTest, KeyGoesOnlyOverHttpsOrToThisComputer) {
  // Each URL is tried with and without a key. The two answers differ where the URL is well formed
  // but would carry the key in the clear to another machine.
  struct Case {
    const char* base_url;
    bool keyed_ok;
    bool keyless_ok;
  };
  // The rows fall into three groups: accepted both ways, accepted only without a key, and refused
  // both ways. This computer means localhost in any case, the whole 127 block and the IPv6
  // loopback. The near misses test the edges: the next block, the next IPv6 address, and host
  // names that merely begin like a local one. White space or a control character inside the URL is
  // refused even without a key.
  const Case cases[] = {
      {"https://api.example.com/v1", true, true},
      {"HTTPS://api.example.com/v1", true, true},
      {"http://localhost:8080/v1", true, true},
      {"http://LocalHost/v1", true, true},
      {"http://127.0.0.1:11434/v1", true, true},
      {"http://127.3.4.5/v1", true, true},
      {"http://[::1]:8080/v1", true, true},
      {"http://example.com/v1", false, true},
      {"http://192.168.1.20:11434/v1", false, true},
      {"http://128.0.0.1/v1", false, true},
      {"http://[::2]/v1", false, true},
      {"http://localhost.example.com/v1", false, true},
      {"http://127.0.0.1.example.com/v1", false, true},
      {"https://a b/v1", false, false},
      {"https://api.example.com/v1 /x", false, false},
      {"https://api.example.com/\tv1", false, false},
      {"https://api.example.com/v1\x01", false, false},
      {"https://api.example.com/\xE3\x80\x80v1", false, false},  // ideographic space inside
      {"https://api.example.com/\xC2\xA0v1", false, false},      // no-break space inside
      {"ftp://example.com/v1", false, false},
      {"file:///etc/", false, false},
      {"api.example.com/v1", false, false},
      {"https://", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    // Ollama is used because it can be built without a key, so the same provider serves both
    // halves of the check.
    auto keyed = build_provider_client(provider_of("ollama", "sk-1234", "llama", c.base_url));
    EXPECT_EQ(keyed.ok(), c.keyed_ok);
    if (!keyed.ok()) EXPECT_EQ(keyed.error(), kBaseUrlRefusal);
    auto keyless = build_provider_client(provider_of("ollama", "", "llama", c.base_url));
    EXPECT_EQ(keyless.ok(), c.keyless_ok);
    if (!keyless.ok()) EXPECT_EQ(keyless.error(), kBaseUrlRefusal);
  }
}

// Tests the override step by itself: kind and key always come from the arguments, the endpoint
// only when a base URL is given, and the model name stays that of the base target.
TEST(ResolveProviderTargetTest, OverridesKeyEndpointAndKind) {
  client::ProviderTarget base;
  base.endpoint = "https://default.example/";
  base.api_key = "old";
  base.model = client::ModelIdentity{AdapterKind::OpenAi, "m1"};

  auto t = resolve_provider_target(base, AdapterKind::Gemini, std::string(" k-1 "), std::nullopt);
  EXPECT_EQ(t.api_key, "k-1");
  EXPECT_EQ(t.endpoint, "https://default.example/");
  EXPECT_EQ(t.model.kind, AdapterKind::Gemini);
  EXPECT_EQ(t.model.model, "m1");

  // The base holds the key "old". A blank key must clear it and not fall back to it, or a provider
  // set up without a key would send one that belongs elsewhere.
  t = resolve_provider_target(base, AdapterKind::Ollama, std::string("  "), std::string("http://127.0.0.1:9/v1"));
  EXPECT_EQ(t.api_key, std::nullopt);
  EXPECT_EQ(t.endpoint, "http://127.0.0.1:9/v1/");

  // The blank base URL counts as none and keeps the default endpoint, while the absent key clears
  // the old one just as a blank key does.
  t = resolve_provider_target(base, AdapterKind::Ollama, std::nullopt, std::string(" "));
  EXPECT_EQ(t.api_key, std::nullopt);
  EXPECT_EQ(t.endpoint, "https://default.example/");
}

// An error with an HTTP status, whose display text starts with "HTTP" and the number.
client::ProviderError status_error(int status, std::string message) {
  return client::ProviderError{client::ProviderError::Kind::Status, status, std::move(message)};
}
// An error without a status, so its text is the bare message and only the phrases in it can select
// one of the fixed texts.
client::ProviderError plain_error(client::ProviderError::Kind kind, std::string message) {
  return client::ProviderError{kind, std::nullopt, std::move(message)};
}

TEST(ProviderErrorTextTest, MasksClassifiesByStatusAndCuts) {
  using Kind = client::ProviderError::Kind;
  // 360 scalars is the longest message that is kept whole; the rows below test 360, 361 and more.
  const std::string ascii360(360, 'a');
  std::string chinese400;
  // Each of these characters takes three bytes in UTF-8. The 400 make 1200 bytes and must be cut
  // after 360 characters, or 1080 bytes; a limit counted in bytes would keep only 120 of them.
  for (int i = 0; i < 400; ++i) chinese400 += "错";
  std::string chinese360;
  for (int i = 0; i < 360; ++i) chinese360 += "错";

  struct Case {
    const char* name;
    client::ProviderError error;
    std::string key;
    std::string expected;
  };
  // The rows pin the order of the steps. Masking comes first, so a key that equals a known phrase
  // hides the phrase. The phrases come next, in any letter case, and win over the status: a 429
  // that says "authentication fails" gets the 401 text. The status is read from its field, never
  // from digits in the message. Keys are trimmed before the search, and those under 4 bytes are
  // not masked, since so short a string could match ordinary words.
  const Case cases[] = {
      {"key quoted twice", status_error(400, "bad key sk-abcdef, really sk-abcdef"), " sk-abcdef ",
       "HTTP 400: bad key [REDACTED_KEY], really [REDACTED_KEY]"},
      {"3-byte key not masked", plain_error(Kind::Connection, "key abc refused"), "abc", "key abc refused"},
      {"4-byte key masked", plain_error(Kind::Connection, "key abcd refused"), "abcd", "key [REDACTED_KEY] refused"},
      {"401 status", status_error(401, "Invalid key sk-abcdef"), "sk-abcdef", k401},
      {"402 status", status_error(402, "pay up"), "", k402},
      {"429 status", status_error(429, "slow down"), "", k429},
      {"401 phrase", status_error(400, "Authentication Fails, your key is bad"), "", k401},
      {"401 phrase without status", plain_error(Kind::Stream, "AUTHENTICATION FAILS"), "", k401},
      {"402 phrase", plain_error(Kind::Stream, "Insufficient BALANCE on account"), "", k402},
      {"401 phrase before the 429 status", status_error(429, "authentication fails"), "", k401},
      {"digits 401 in a text are not a status", status_error(500, "upstream said 401 and 402 and 429"), "",
       "HTTP 500: upstream said 401 and 402 and 429"},
      {"digits in a connection error", plain_error(Kind::Connection, "Failed to connect to 127.0.0.1 port 4010"), "",
       "Failed to connect to 127.0.0.1 port 4010"},
      {"phrase tests see the masked text", plain_error(Kind::Stream, "Authentication Fails"), "Authentication Fails",
       "[REDACTED_KEY]"},
      {"360 scalars kept", plain_error(Kind::Protocol, ascii360), "", ascii360},
      {"361 scalars cut", plain_error(Kind::Protocol, ascii360 + "b"), "", ascii360 + "…"},
      {"500 scalars cut", plain_error(Kind::Protocol, std::string(500, 'x')), "", std::string(360, 'x') + "…"},
      {"Chinese text counted by scalars", plain_error(Kind::Protocol, chinese400), "", chinese360 + "…"},
      {"ill-formed bytes shown as U+FFFD", plain_error(Kind::Protocol, "bad \xFF byte"), "", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(provider_error_text(c.error, c.key), c.expected);
  }
}

TEST(ProviderErrorTextTest, DisplayTextOnlyGetsMaskPhrasesAndCut) {
  // This overload gets only text and has no status field to read, so "HTTP 401: nope" passes
  // through unchanged; the phrases still select the fixed texts.
  EXPECT_EQ(provider_error_text(std::string_view("HTTP 401: nope"), ""), "HTTP 401: nope");
  EXPECT_EQ(provider_error_text(std::string_view("insufficient balance"), ""), k402);
  EXPECT_EQ(provider_error_text(std::string_view("Authentication fails"), ""), k401);
  EXPECT_EQ(provider_error_text(std::string_view("key sk-abcdef echoed"), "sk-abcdef"), "key [REDACTED_KEY] echoed");
  // The view points into a temporary string, which lives until the end of the full expression and
  // so outlasts the call.
  EXPECT_EQ(provider_error_text(std::string_view(std::string(361, 'z')), ""), std::string(360, 'z') + "…");
}

TEST(ProviderErrorTest, DisplayTextNamesTheStatus) {
  EXPECT_EQ(status_error(503, "overloaded").display_text(), "HTTP 503: overloaded");
  // A timeout has no status, so nothing is put in front of its message.
  EXPECT_EQ(plain_error(client::ProviderError::Kind::HeadersTimeout, "no headers").display_text(), "no headers");
}

}  // namespace
}  // namespace tova::ai_assistant
