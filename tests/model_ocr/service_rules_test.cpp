// The rules of the service commands that need no process: which hosts may be controlled and the
// target they give, the key and bind address, the preset's load-on-startup lines, the program and
// preset checks, the configuration file's form, and which listener counts as the selected server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "model_ocr/llama_service.h"
#include "model_ocr/service_stop.h"
#include "model_ocr/service_target.h"
#include "support/scratch.h"

namespace tova::model_ocr {
namespace {

namespace fs = std::filesystem;

// One row per call: accepted and refused hosts share a single expected column, so the table can
// mix both outcomes.
struct TargetCase {
  std::string engine;
  std::string host;
  std::string expected;  // "host|port", or the error text
};

TEST(ServiceTargetTest, AcceptsOnlyPlainHttpLoopbackHosts) {
  const TargetCase cases[] = {
      {"ollama", "http://localhost:11434", "127.0.0.1|11434"},
      {"ollama", "http://LOCALHOST", "127.0.0.1|11434"},  // the default local port
      {"llama_cpp", "http://localhost", "127.0.0.1|8080"},
      {"ollama", " http://127.0.0.1:11500/ ", "127.0.0.1|11500"},
      {"ollama", "http://127.8.9.10:11434", "127.8.9.10|11434"},
      {"ollama", "http://[::1]:11434", "::1|11434"},
      {"llama_cpp", "http://[::1]", "::1|8080"},
      {"ollama", "http://127.0.0.1:80", "127.0.0.1|80"},  // written, so kept, though the default
      {"ollama", "https://127.0.0.1:11434", "Service control only supports a local HTTP host"},
      {"llama_cpp", "https://localhost", "Service control only supports a local HTTP host"},
      {"ollama", "http://192.168.1.20:11434", "Service control is only available for a loopback host"},
      {"ollama", "http://10.0.0.1", "Service control is only available for a loopback host"},
      {"ollama", "http://example.com:11434", "Service control is only available for a loopback host"},
      {"ollama", "http://localhost.example:11434", "Service control is only available for a loopback host"},
      {"ollama", "http://[::ffff:127.0.0.1]:11434", "Service control is only available for a loopback host"},
      {"ollama", "http://[::2]:11434", "Service control is only available for a loopback host"},
      {"ollama", "http://0.0.0.0:11434", "Service control is only available for a loopback host"},
      {"ollama", "http://localhost:11434/api", "The Ollama host must be an origin without credentials or a path"},
      {"llama_cpp", "http://localhost:0", "The llama.cpp port must be between 1 and 65535"},
      {"ollama", "localhost:11434", "The Ollama host must use HTTP or HTTPS"},
      {"Ollama", "http://localhost", "Unsupported remote OCR backend: Ollama"},
      {"", "http://localhost", "Unsupported remote OCR backend: "},
  };
  for (const auto& c : cases) {
    auto got = resolve_service_target(c.engine, c.host);
    const std::string text = got ? got->host + "|" + std::to_string(got->port) : got.error();
    EXPECT_EQ(text, c.expected) << c.engine << " " << c.host;
  }
  // Kept out of the table because only the start of this message is fixed, whereas table rows
  // compare the whole text.
  auto empty = resolve_service_target("ollama", "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("Invalid Ollama host: ")) << empty.error();
}

// The key joins engine, host and port with plain colons, so an IPv6 host gives the run of three in
// llama_cpp:::1:8080. The bind address needs brackets, since otherwise the port could not be told
// from the last group of the IPv6 address.
TEST(ServiceTargetTest, KeyAndBindAddressBracketOnlyTheBindAddress) {
  EXPECT_EQ(service_key("ollama", ServiceTarget{"127.0.0.1", 11434}), "ollama:127.0.0.1:11434");
  EXPECT_EQ(service_key("llama_cpp", ServiceTarget{"::1", 8080}), "llama_cpp:::1:8080");
  EXPECT_EQ(service_bind_address(ServiceTarget{"127.0.0.1", 11434}), "127.0.0.1:11434");
  EXPECT_EQ(service_bind_address(ServiceTarget{"::1", 11434}), "[::1]:11434");
}

// The expected error concerns the host text, so the result does not depend on whether anything is
// listening on the port.
TEST(ServiceTargetTest, ProbeNeedsAnIpLiteral) {
  auto named = probe_loopback_service("localhost", 11434);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), "Invalid loopback host");
}

// Key and value are compared without regard to case or surrounding blanks, and the whole value
// must be true, yes, on or 1. A trailing comment therefore spoils the match, as does a second
// equals sign. One truthy line is enough: off followed by TRUE counts as autoload.
TEST(PresetAutoloadTest, OnlyATruthyLoadOnStartupLineCounts) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"load-on-startup = true", true},
      {"LOAD-ON-STARTUP = Yes", true},
      {"  Load-On-Startup\t=\tON  ", true},
      {"load-on-startup=1", true},
      {"[model]\r\nload-on-startup = 1\r\n", true},  // CRLF lines
      {"[a]\nmodel = x\n[b]\nload-on-startup = true", true},  // any section
      {"load-on-startup = false", false},
      {"load-on-startup = 0", false},
      {"load-on-startup =", false},
      {"load-on-startup", false},
      {"; load-on-startup = true", false},
      {"# load-on-startup = true", false},
      {"load-on-startup = true ; comment", false},
      {"load-on-startup-extra = true", false},
      {"model = load-on-startup = true", false},
      {"load-on-startup = yes = no", false},
      {"x = 1\nload-on-startup = off\nload-on-startup = TRUE", true},  // a later line still counts
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(preset_autoloads(text), expected) << text;
}

class LlamaConfigTest : public ::testing::Test {
 protected:
  // Creates or overwrites a file under the scratch folder and returns its path. Binary mode keeps
  // the bytes exactly as given, which the invalid UTF-8 preset relies on. The temporary stream
  // closes at the end of its statement, so the content is on disk before the path is used.
  fs::path file(const std::string& relative, const std::string& content = "") {
    const fs::path p = dir_.path() / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // GoogleTest builds a new fixture object for each test, so the tests do not share this member.
  testing::ScratchDir dir_;
};

TEST_F(LlamaConfigTest, ChecksProgramThenPreset) {
  const std::string server = file("bin/llama-server").string();
  const std::string preset = file("models/ocr.ini", "[m]\nmodel = /m.gguf\n").string();
  struct Case {
    std::string executable;
    std::string preset;
    std::string expected;  // "" for accepted
  };
  // Every file is created while this array is initialised, before the first check runs. Each
  // refused row has just one bad half, so the error can be traced to it. Existence is checked
  // before the program's name: absent-llama-server is not a permitted name, yet it reports
  // LLAMA_EXECUTABLE_MISSING. Program names ignore case, but the preset extension does not, so
  // ocr.INI gets the same code as an absent preset.
  const Case cases[] = {
      {server, preset, ""},
      {file("bin/llama").string(), preset, ""},
      {file("bin2/LLAMA.EXE").string(), preset, ""},
      {file("bin3/Llama-Server.exe").string(), preset, ""},
      {(dir_.path() / "bin/absent-llama-server").string(), preset, "LLAMA_EXECUTABLE_MISSING"},
      {file("bin/llama-cli").string(), preset, "Select an installed llama-server or llama program"},
      {(dir_.path() / "bin").string() + "/", preset, "Select an installed llama-server or llama program"},
      {server, (dir_.path() / "models/absent.ini").string(), "LLAMA_PRESET_MISSING"},
      {server, file("models/ocr.INI").string(), "LLAMA_PRESET_MISSING"},
      {server, file("models/ocr.txt").string(), "LLAMA_PRESET_MISSING"},
      {server, "", "LLAMA_PRESET_MISSING"},
      {server, "ocr.ini", "LLAMA_PRESET_MISSING"},
      {server, file("models/auto.ini", "load-on-startup = yes\n").string(), "LLAMA_PRESET_AUTOLOAD"},
      {server, file("models/bad.ini", "a = \xff\xfe\n").string(), "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto checked = validate_llama_service_config(LlamaServiceConfig{c.executable, c.preset});
    // Success becomes an empty string, which is what lets an empty expected column mean accepted.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.expected) << c.executable << " " << c.preset;
  }
}

TEST_F(LlamaConfigTest, RelativeProgramIsRefusedEvenWhenItExistsHere) {
  file("llama-server");
  // Must come before the check and stay a named object, so that the bare name llama-server refers
  // to the file just created. The refusal is then due to the path being relative, not to a missing
  // file.
  testing::WorkingFolder here(dir_.path());
  const std::string preset = file("models/ocr.ini").string();
  auto checked = validate_llama_service_config(LlamaServiceConfig{"llama-server", preset});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "Select an installed llama-server or llama program");
}

TEST(LlamaConfigFileTest, WritesFourLinesAndReadsTheFormsTheReaderAllows) {
  const LlamaServiceConfig config{"/opt/llama/bin/llama-server", "/opt/models/ocr.ini"};
  // Pins the exact bytes: two-space indent, executable before preset, and no newline after the
  // closing brace.
  EXPECT_EQ(llama_service_config_text(config),
            "{\n  \"executable\": \"/opt/llama/bin/llama-server\",\n  \"preset\": \"/opt/models/ocr.ini\"\n}");
  // Refusing duplicates is what makes the row with two preset keys fail below.
  const json::ParseOptions strict{json::DuplicateKeys::Refuse};
  auto round = json::decode_text<LlamaServiceConfig>(llama_service_config_text(config), strict);
  ASSERT_TRUE(round) << round.error();
  EXPECT_EQ(*round, config);
  // An array is read by position, executable first and then preset, and blanks around the document
  // are allowed.
  auto positional = json::decode_text<LlamaServiceConfig>(R"( ["/a/llama", "/b.ini"] )", strict);
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(*positional, (LlamaServiceConfig{"/a/llama", "/b.ini"}));
  // An unknown key is ignored even with the strict options.
  auto extra = json::decode_text<LlamaServiceConfig>(R"({"executable":"/a","preset":"/b","other":1})", strict);
  EXPECT_TRUE(extra);
  // In order: a missing key, a null, a repeated key, a wrong type, text after the document, and
  // invalid UTF-8. The last is an ordinary literal because a raw string would keep the escape as
  // four characters instead of one byte.
  for (const char* bad : {R"({"executable":"/a"})", R"({"executable":"/a","preset":null})",
                          R"({"executable":"/a","preset":"/b","preset":"/c"})", R"({"executable":"/a","preset":3})",
                          R"({"executable":"/a","preset":"/b"} x)", "{\"executable\":\"/a\xff\",\"preset\":\"/b\"}"}) {
    EXPECT_FALSE(json::decode_text<LlamaServiceConfig>(bad, strict)) << bad;
  }
}

TEST(ServiceListenerTest, AddressesMatchAsLsofWritesThem) {
  const ServiceTarget v4{"127.0.0.1", 11434};
  const ServiceTarget v6{"::1", 11434};
  EXPECT_TRUE(listener_address_matches("127.0.0.1:11434", v4));
  EXPECT_TRUE(listener_address_matches("*:11434", v4));
  EXPECT_TRUE(listener_address_matches("[::1]:11434", v6));
  EXPECT_TRUE(listener_address_matches("*:11434", v6));
  EXPECT_FALSE(listener_address_matches("127.0.0.2:11434", v4));
  EXPECT_FALSE(listener_address_matches("127.0.0.1:11435", v4));
  EXPECT_FALSE(listener_address_matches("[::1]:11434", v4));
  EXPECT_FALSE(listener_address_matches("127.0.0.1:11434", v6));
}

TEST(ServiceListenerTest, SelectedServerByNameAndServeWord) {
  struct Case {
    std::string engine;
    std::string command;
    std::vector<std::string> args;
    bool selected;
  };
  // The command's last path component decides, so python3 with llama-server as an argument is
  // refused. The names ollama and llama also need the word serve, while llama-server does not.
  // Matching here is exact: Ollama and llama-server.exe are refused, although the configuration
  // check accepts Llama-Server.exe as a program.
  const Case cases[] = {
      {"ollama", "ollama", {"/usr/bin/ollama", "serve"}, true},
      {"ollama", "/opt/bin/ollama", {"ollama serve"}, true},  // split again at white space
      {"ollama", "ollama", {"/usr/bin/ollama", "run", "m"}, false},
      {"ollama", "Ollama", {"ollama", "serve"}, false},
      {"ollama", "llama-server", {"llama-server", "serve"}, false},
      {"llama_cpp", "llama-server", {"llama-server", "--port", "8080"}, true},
      {"llama_cpp", "llama", {"llama", "serve", "--port", "8080"}, true},
      {"llama_cpp", "llama", {"llama", "--port", "8080"}, false},
      {"llama_cpp", "llama-server.exe", {"llama-server.exe"}, false},
      {"llama_cpp", "ollama", {"ollama", "serve"}, false},
      {"llama_cpp", "python3", {"python3", "llama-server"}, false},
  };
  for (const auto& c : cases) {
    // The failure message omits the arguments, so rows with the same engine and command, such as
    // ollama serve and ollama run, read alike in it.
    EXPECT_EQ(is_selected_model_service(c.engine, c.command, c.args), c.selected) << c.engine << " " << c.command;
  }
}

}  // namespace
}  // namespace tova::model_ocr
