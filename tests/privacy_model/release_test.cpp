// The pinned release: the one accepted form, each way of getting it wrong, and the file beside the
// executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "privacy_model/release.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

using privacy_model::parse_privacy_model_release;
using privacy_model::PrivacyModelRelease;
using privacy_model::read_privacy_model_release;

const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
const std::string kDigestA = std::string(64, 'a');
const std::string kDigestB = std::string(64, 'b');
const std::string kDigestC = std::string(63, 'c') + "0";

std::string files_json(const std::string& first = "model_int8.onnx", const std::string& size = "10",
                       const std::string& digest = std::string(64, 'a')) {
  return R"([{"name":")" + first + R"(","size":)" + size + R"(,"sha256":")" + digest +
         R"("},{"name":"model_int8.onnx_data","size":20,"sha256":")" + std::string(64, 'b') +
         R"("},{"name":"tokenizer.json","size":30,"sha256":")" + std::string(63, 'c') + R"(0"}])";
}

// A release text with one member replaced (or, with an empty value, left out).
std::string release_json(const std::string& key = "", const std::string& value = "") {
  std::vector<std::pair<std::string, std::string>> members = {
      {"revision", "\"" + kRevision + "\""},
      {"files", files_json()},
      {"hub", R"("https://hub.example.org")"},
      {"mirror", R"("https://mirror.example.cn:8443")"},
      {"publisher", R"("Morwenda Labs")"},
  };
  std::string out = "{";
  bool replaced = false;
  for (auto& [k, v] : members) {
    if (k == key) {
      replaced = true;
      if (value.empty()) continue;
      v = value;
    }
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  if (!replaced && !key.empty()) out += ",\"" + key + "\":" + value;
  return out + "}";
}

TEST(PrivacyModelReleaseTest, ReadsTheWholeForm) {
  auto release = parse_privacy_model_release(release_json("ca_file", R"("/etc/tovaline/ca.pem")"));
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->revision, kRevision);
  ASSERT_EQ(release->files.size(), 3u);
  EXPECT_EQ(release->files[0], (privacy_model::PrivacyModelFile{"model_int8.onnx", 10, kDigestA}));
  EXPECT_EQ(release->files[1], (privacy_model::PrivacyModelFile{"model_int8.onnx_data", 20, kDigestB}));
  EXPECT_EQ(release->files[2], (privacy_model::PrivacyModelFile{"tokenizer.json", 30, kDigestC}));
  EXPECT_EQ(release->hub, "https://hub.example.org");
  EXPECT_EQ(release->mirror, "https://mirror.example.cn:8443");
  EXPECT_EQ(release->publisher, "Morwenda Labs");
  EXPECT_EQ(release->ca_file, "/etc/tovaline/ca.pem");
  EXPECT_EQ(release->total_size(), 60u);

  auto without_ca = parse_privacy_model_release(release_json());
  ASSERT_TRUE(without_ca) << without_ca.error();
  EXPECT_FALSE(without_ca->ca_file.has_value());
}

TEST(PrivacyModelReleaseTest, AcceptsEveryOriginForm) {
  for (const std::string origin :
       {"https://localhost", "https://127.0.0.1:1", "https://a-b.c:65535", "https://[::1]:8443", "https://[::1]"}) {
    auto release = parse_privacy_model_release(release_json("hub", "\"" + origin + "\""));
    EXPECT_TRUE(release) << origin << ": " << release.error();
  }
}

TEST(PrivacyModelReleaseTest, RefusesEveryOtherForm) {
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"a positional array", R"(["a","b","c","d","e"])"},
      {"an unknown key", release_json("extra", "1")},
      {"a repeated key", release_json().insert(1, R"("publisher":"X",)")},
      {"a repeated key inside a file",
       release_json("files", files_json().insert(2, R"("name":"model_int8.onnx",)"))},
      {"an unknown key inside a file", release_json("files", files_json().insert(2, R"("url":"x",)"))},
      {"no revision", release_json("revision", "")},
      {"no files", release_json("files", "")},
      {"no hub", release_json("hub", "")},
      {"no mirror", release_json("mirror", "")},
      {"no publisher", release_json("publisher", "")},
      {"an upper-case revision", release_json("revision", "\"" + std::string(40, 'A') + "\"")},
      {"a short revision", release_json("revision", "\"" + kRevision.substr(1) + "\"")},
      {"a long revision", release_json("revision", "\"" + kRevision + "0\"")},
      {"a revision that is a number", release_json("revision", "1")},
      {"two files", release_json("files", files_json().substr(0, files_json().rfind(",{")) + "]")},
      {"files out of order", release_json("files", files_json("tokenizer.json"))},
      {"another file name", release_json("files", files_json("model.onnx"))},
      {"a negative size", release_json("files", files_json("model_int8.onnx", "-1"))},
      {"a fractional size", release_json("files", files_json("model_int8.onnx", "1.5"))},
      {"a size in quotes", release_json("files", files_json("model_int8.onnx", "\"10\""))},
      {"sizes past 64 bits", release_json("files", files_json("model_int8.onnx", "18446744073709551615"))},
      {"an upper-case digest", release_json("files", files_json("model_int8.onnx", "10", std::string(64, 'A')))},
      {"a short digest", release_json("files", files_json("model_int8.onnx", "10", std::string(63, 'a')))},
      {"a plain-HTTP hub", release_json("hub", R"("http://hub.example.org")")},
      {"a hub with a path", release_json("hub", R"("https://hub.example.org/")")},
      {"a hub with credentials", release_json("hub", R"("https://user:pw@hub.example.org")")},
      {"a hub with a query", release_json("hub", R"("https://hub.example.org?x=1")")},
      {"a hub without a host", release_json("hub", R"("https://")")},
      {"a hub with port 0", release_json("hub", R"("https://hub.example.org:0")")},
      {"a hub with a port past 65535", release_json("hub", R"("https://hub.example.org:65536")")},
      {"a hub with an empty port", release_json("hub", R"("https://hub.example.org:")")},
      {"a hub with an empty label", release_json("hub", R"("https://hub..org")")},
      {"an unclosed IPv6 hub", release_json("hub", R"("https://[::1")")},
      {"a plain-HTTP mirror", release_json("mirror", R"("http://mirror.example.cn")")},
      {"an empty publisher", release_json("publisher", R"("  ")")},
      {"a publisher that is not text", release_json("publisher", "7")},
      {"a relative CA file", release_json("ca_file", R"("certs/ca.pem")")},
      {"an empty CA file", release_json("ca_file", R"("")")},
  };
  for (const auto& c : cases) {
    auto release = parse_privacy_model_release(c.text);
    EXPECT_FALSE(release) << c.what << ": " << c.text;
    if (!release) EXPECT_FALSE(release.error().empty()) << c.what;
  }
}

TEST(PrivacyModelReleaseTest, IsReadFromTheResourcesFolderBesideTheExecutable) {
  ScratchDir dir;
  auto missing = read_privacy_model_release(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("privacy-model.json"), std::string::npos) << missing.error();

  write_file(dir.path() / "resources" / "privacy-model.json", release_json());
  auto release = read_privacy_model_release(dir.path());
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->revision, kRevision);

  write_file(dir.path() / "resources" / "privacy-model.json", release_json("revision", "\"x\""));
  auto invalid = read_privacy_model_release(dir.path());
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().find("revision"), std::string::npos) << invalid.error();

  write_file(dir.path() / "resources" / "privacy-model.json", release_json() + std::string(70 * 1024, ' '));
  EXPECT_FALSE(read_privacy_model_release(dir.path()));
}

TEST(PrivacyModelReleaseTest, AFolderOrFifoInItsPlaceIsNoRelease) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.path() / "resources" / "privacy-model.json");
  EXPECT_FALSE(read_privacy_model_release(dir.path()));

  ScratchDir other;
  std::filesystem::create_directories(other.path() / "resources");
  ASSERT_EQ(::mkfifo((other.path() / "resources" / "privacy-model.json").c_str(), 0600), 0);
  // A FIFO is refused without waiting for a writer.
  EXPECT_FALSE(read_privacy_model_release(other.path()));
}

}  // namespace
}  // namespace tova::testing
