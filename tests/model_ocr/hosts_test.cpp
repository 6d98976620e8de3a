// Engine texts, host normalisation and base addresses: the expected URLs are what a WHATWG URL
// parser (Node's URL) gives for the host text, with the default local port added for plain http
// loopback hosts that write no port.
#include <gtest/gtest.h>

#include <string>

#include "model_ocr/hosts.h"
#include "model_ocr/texts.h"

namespace tova::model_ocr {
namespace {

constexpr RemoteBackend kOllama = RemoteBackend::Ollama;
constexpr RemoteBackend kLlama = RemoteBackend::LlamaCpp;

TEST(RemoteBackendTest, EngineTextsAreComparedByteForByte) {
  auto ollama = parse_remote_backend("ollama");
  ASSERT_TRUE(ollama.ok());
  EXPECT_EQ(*ollama, kOllama);
  auto llama = parse_remote_backend("llama_cpp");
  ASSERT_TRUE(llama.ok());
  EXPECT_EQ(*llama, kLlama);

  for (std::string engine : {"Ollama", " ollama", "ollama ", "llama.cpp", "LLAMA_CPP", "", "local"}) {
    auto parsed = parse_remote_backend(engine);
    ASSERT_FALSE(parsed.ok()) << engine;
    EXPECT_EQ(parsed.error(), "Unsupported remote OCR backend: " + engine);
  }
}

TEST(RemoteBackendTest, LabelsPortsAndEndpoints) {
  EXPECT_EQ(backend_label(kOllama), "Ollama");
  EXPECT_EQ(backend_label(kLlama), "llama.cpp");
  EXPECT_EQ(backend_default_local_port(kOllama), 11434);
  EXPECT_EQ(backend_default_local_port(kLlama), 8080);
  EXPECT_EQ(backend_generate_path(kOllama), "/api/generate");
  EXPECT_EQ(backend_generate_path(kLlama), "/v1/chat/completions");
  EXPECT_EQ(backend_model_list_path(kOllama), "/api/ps");
  EXPECT_EQ(backend_model_list_path(kLlama), "/v1/models");
}

// A host text, its backend, and the base address or the error text it gives.
struct HostCase {
  const char* host;
  RemoteBackend backend;
  const char* expected;
};

TEST(ResolveBackendBaseTest, BaseAddresses) {
  const HostCase cases[] = {
      {"http://localhost", kOllama, "http://localhost:11434"},
      {"http://localhost", kLlama, "http://localhost:8080"},
      {" http://127.0.0.1/ ", kLlama, "http://127.0.0.1:8080"},
      {"http://[::1]", kOllama, "http://[::1]:11434"},
      // A written port equal to the scheme's default is dropped and no default is added.
      {"http://127.0.0.1:80", kOllama, "http://127.0.0.1"},
      {"http://localhost:080", kOllama, "http://localhost"},
      {"https://localhost", kOllama, "https://localhost"},
      {"https://localhost:443", kLlama, "https://localhost"},
      {"https://127.0.0.1:8443", kOllama, "https://127.0.0.1:8443"},
      {"http://LOCALHOST:11500", kOllama, "http://localhost:11500"},
      {"http://localhost/", kLlama, "http://localhost:8080"},
      {"http://localhost/.", kOllama, "http://localhost:11434"},
      {"http://localhost:65535", kOllama, "http://localhost:65535"},
      // Loopback in every spelling the parser turns into 127.x.x.x or ::1.
      {"HTTP://127.1", kOllama, "http://127.0.0.1:11434"},
      {"http://0x7f.1", kLlama, "http://127.0.0.1:8080"},
      {"http://127.255.255.254", kOllama, "http://127.255.255.254:11434"},
      {"http://[0:0:0:0:0:0:0:1]", kOllama, "http://[::1]:11434"},
      // An empty port is no port.
      {"http://localhost:", kOllama, "http://localhost:11434"},
      {"http://[::1]:", kLlama, "http://[::1]:8080"},
      // Written without "://", so the text names no port for the default rule.
      {"http:\\\\localhost", kOllama, "http://localhost:11434"},
      {"http://loc\talhost", kOllama, "http://localhost:11434"},
      // Unicode white space around the text is trimmed first.
      {"\u00a0http://localhost\u3000\n", kOllama, "http://localhost:11434"},
      // Not loopback: no default local port.
      {"http://192.168.1.20", kOllama, "http://192.168.1.20"},
      {"http://example.com", kLlama, "http://example.com"},
      {"http://example.com:8080", kOllama, "http://example.com:8080"},
      {"http://LocalHost.", kOllama, "http://localhost."},
      {"http://[::ffff:127.0.0.1]", kOllama, "http://[::ffff:7f00:1]"},
      {"http://128.0.0.1", kOllama, "http://128.0.0.1"},
  };
  for (const auto& c : cases) {
    auto base = resolve_backend_base(c.host, c.backend);
    ASSERT_TRUE(base.ok()) << c.host << ": " << base.error();
    EXPECT_EQ(*base, c.expected) << c.host;
  }
}

TEST(NormalizeBackendHostTest, ResultIsAnOriginWithRootPath) {
  auto url = normalize_backend_host("  http://LocalHost ", kOllama);
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "localhost");
  EXPECT_EQ(url->port, 11434);
  EXPECT_EQ(url->path, "/");
  EXPECT_EQ(url->href(), "http://localhost:11434/");

  auto remote = normalize_backend_host("http://192.168.1.20", kLlama);
  ASSERT_TRUE(remote.ok()) << remote.error();
  EXPECT_FALSE(remote->port.has_value());
  EXPECT_EQ(remote->port_or_known_default(), 80);

  auto secure = normalize_backend_host("https://127.0.0.1", kLlama);
  ASSERT_TRUE(secure.ok()) << secure.error();
  EXPECT_FALSE(secure->port.has_value());
}

TEST(NormalizeBackendHostTest, RefusalsWithTheirTexts) {
  const HostCase cases[] = {
      {"localhost:11434", kOllama, "The Ollama host must use HTTP or HTTPS"},
      {"ftp://localhost", kLlama, "The llama.cpp host must use HTTP or HTTPS"},
      {"file:///tmp", kOllama, "The Ollama host must use HTTP or HTTPS"},
      {"ws://localhost", kOllama, "The Ollama host must use HTTP or HTTPS"},
      {"http://localhost:11434/api", kOllama, "The Ollama host must be an origin without credentials or a path"},
      {"http://localhost?", kOllama, "The Ollama host must be an origin without credentials or a path"},
      {"http://localhost#", kOllama, "The Ollama host must be an origin without credentials or a path"},
      {"http://localhost/?x=1", kLlama, "The llama.cpp host must be an origin without credentials or a path"},
      {"http://localhost//", kOllama, "The Ollama host must be an origin without credentials or a path"},
      {"http://user@localhost", kOllama, "The Ollama host must be an origin without credentials or a path"},
      {"http://:secret@localhost", kOllama, "The Ollama host must be an origin without credentials or a path"},
      {"http://user:secret@localhost:11434", kLlama,
       "The llama.cpp host must be an origin without credentials or a path"},
      {"http://localhost:0", kLlama, "The llama.cpp port must be between 1 and 65535"},
      {"https://example.com:00", kOllama, "The Ollama port must be between 1 and 65535"},
      // Texts the URL parser refuses: the label's prefix, then the parser's own description.
      {"127.0.0.1:11434", kOllama, "Invalid Ollama host: relative URL without a base"},
      {"", kOllama, "Invalid Ollama host: relative URL without a base"},
      {" \t\u00a0 ", kOllama, "Invalid Ollama host: relative URL without a base"},
      {"http://", kLlama, "Invalid llama.cpp host: empty host"},
      {"http://localhost:65536", kOllama, "Invalid Ollama host: invalid port number"},
      {"http://[::1", kOllama, "Invalid Ollama host: invalid IPv6 address"},
      {"http://256.0.0.1", kOllama, "Invalid Ollama host: invalid IPv4 address"},
      // Non-ASCII host names are refused by the parser rather than converted.
      {"http://b\u00fccher.example", kOllama,
       "Invalid Ollama host: international domain names are not supported"},
  };
  for (const auto& c : cases) {
    auto url = normalize_backend_host(c.host, c.backend);
    ASSERT_FALSE(url.ok()) << c.host;
    EXPECT_EQ(url.error(), c.expected) << c.host;
    auto base = resolve_backend_base(c.host, c.backend);
    ASSERT_FALSE(base.ok()) << c.host;
    EXPECT_EQ(base.error(), c.expected) << c.host;
  }
}

TEST(HostNamesExplicitPortTest, ReadsThePortFromTheText) {
  const struct {
    const char* host;
    bool explicit_port;
  } cases[] = {
      {"http://localhost:80", true},
      {" http://localhost:11434/ ", true},
      {"http://localhost:080?x", true},
      {"http://h:8#f", true},
      {"http://[::1]:1", true},
      {"http://[::1]:x", true},  // after "]" a ":" and one more character
      {"http://localhost", false},
      {"http://localhost:", false},
      {"http://localhost:8a", false},
      {"http://user:pw@localhost", false},
      {"http://localhost/x:80", false},
      {"http://localhost?q=:1", false},
      {"http://[::1]", false},
      {"http://[::1]:", false},
      {"http://[::1]x", false},
      {"http://[::1", false},
      {"localhost:11434", false},
      {"http:\\\\localhost:80", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_names_explicit_port(c.host), c.explicit_port) << c.host;
}

TEST(HostTextsTest, RequestUrlIsBaseThenPath) {
  auto base = resolve_backend_base("http://127.0.0.1/", kOllama);
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(*base + std::string(kOllamaRunningModelsPath), "http://127.0.0.1:11434/api/ps");
  auto llama = resolve_backend_base("http://localhost", kLlama);
  ASSERT_TRUE(llama.ok());
  EXPECT_EQ(*llama + std::string(kLlamaCppModelsPath), "http://localhost:8080/v1/models");
}

}  // namespace
}  // namespace tova::model_ocr
