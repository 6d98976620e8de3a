// A generated privacy model for tests, and a scratch installation of the executable that runs it.
//
// The model (written by privacy_test_model.py through /usr/bin/python3) gives every token the logits
// of one row of a table: all 0 except `level / 16` at the token's label. A token's probability is
// therefore fixed by its level (privacy_test_probability). Its tokenizer splits on white space; ids
// 0 "<s>", 1 "<pad>", 2 "</s>", 3 "<unk>" (any word not listed), then the listed tokens in order,
// then fillers up to the vocabulary size. Specials, fillers and unknown words are label 0.
//
//   ScratchDir dir;
//   auto model = write_privacy_test_model(dir.path() / "model");        // the three files
//   auto install = install_privacy_test_executable(dir.path() / "app", model);
//   // install.executable --tovaline-morwenda-worker <model.model_file()> <install.runtime_library>
//
// Failures throw std::runtime_error (a test then fails with its text).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tova::testing {

struct PrivacyTestToken {
  std::string text;    // one word, no white space
  unsigned label = 0;  // 0 outside, 2c + 1 begins and 2c + 2 continues a span of category c
  int level = 100;     // -128..127: the label's logit is level / 16
};

// Words of the default model: "alice@example.com" begins an email (label 1), "https://example.com"
// a url (11), "Alice" begins and "Smith" continues a person (19, 20), "hunter2" begins a secret (13),
// "weak@example.com" an email whose probability is just under 0.8 (level 70), "edge@example.com"
// one just over it (level 71); "hello", "world", "and" are label 0.
std::vector<PrivacyTestToken> default_privacy_test_tokens();

// The probability the worker computes for a token of this level: 1 / (1 + (labels - 1) e^(-level/16)).
double privacy_test_probability(int level, unsigned labels = 21);

struct PrivacyTestModelOptions {
  std::vector<PrivacyTestToken> tokens = default_privacy_test_tokens();
  unsigned labels = 21;               // 20 makes every request fail
  unsigned end_token_id = 2;          // 1 swaps "</s>" and "<pad>"
  std::size_t vocabulary = 40'003;    // entries of the tokenizer and rows of the table
};

struct PrivacyTestFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};

struct PrivacyTestModel {
  std::filesystem::path folder;
  std::vector<PrivacyTestFile> files;  // model_int8.onnx, model_int8.onnx_data, tokenizer.json
  std::filesystem::path model_file() const { return folder / "model_int8.onnx"; }
};

// Writes the three files into `folder` (made when missing) and gives their sizes and digests.
PrivacyTestModel write_privacy_test_model(const std::filesystem::path& folder,
                                          const PrivacyTestModelOptions& options = {});

inline constexpr std::string_view kPrivacyTestRevision = "0123456789abcdef0123456789abcdef01234567";

// What the pins file holds besides the files.
struct PrivacyTestPins {
  std::string revision = std::string(kPrivacyTestRevision);
  std::string hub = "https://127.0.0.1:9";
  std::string mirror = "https://127.0.0.1:9";
  std::string publisher = "Tovaline test model";
  std::optional<std::string> ca_file;
};

// The strict pins text for these files.
std::string privacy_test_release_json(const std::vector<PrivacyTestFile>& files, const PrivacyTestPins& pins = {});
// Writes <executable folder>/resources/privacy-model.json.
void write_privacy_test_release(const std::filesystem::path& executable_folder, const std::vector<PrivacyTestFile>& files,
                                const PrivacyTestPins& pins = {});

// <cache root>/Tovaline/morwenda-guard/<revision>, where the application keeps the model.
std::filesystem::path privacy_test_model_folder(const std::filesystem::path& cache_root,
                                                std::string_view revision = kPrivacyTestRevision);
// Writes the installation record (the bare revision) into a model folder.
void mark_privacy_test_model_installed(const std::filesystem::path& model_folder,
                                       std::string_view revision = kPrivacyTestRevision);

struct PrivacyTestInstall {
  std::filesystem::path folder;           // the copy's own folder
  std::filesystem::path executable;       // <folder>/tovaline, a copy of the build's executable
  std::filesystem::path runtime_library;  // <folder>/lib/libonnxruntime.so.1, a copy of the build's
};

// A copy of the build's executable in `folder` (made when missing) with the build's runtime library
// in lib/ and, when `model` is given, the pins of its files in resources/. The copy reads its pins
// from its own folder, so each install can pin other files.
PrivacyTestInstall install_privacy_test_executable(const std::filesystem::path& folder,
                                                   const std::optional<PrivacyTestModel>& model,
                                                   const PrivacyTestPins& pins = {});

}  // namespace tova::testing
