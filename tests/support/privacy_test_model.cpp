#include "support/privacy_test_model.h"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/crypto.h"
#include "core/json.h"
#include "support/scratch.h"

#ifndef TOVALINE_SOURCE_DIR
#error "the test support needs TOVALINE_SOURCE_DIR"
#endif

namespace tova::testing {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPrivacyTestPython = "/usr/bin/python3";
constexpr const char* kPrivacyTestFileNames[] = {"model_int8.onnx", "model_int8.onnx_data", "tokenizer.json"};

std::string privacy_test_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void privacy_test_write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void privacy_test_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) throw std::runtime_error("cannot copy " + from.string() + " to " + to.string() + ": " + ec.message());
}

}  // namespace

std::vector<PrivacyTestToken> default_privacy_test_tokens() {
  return {
      {"alice@example.com", 1, 100}, {"https://example.com", 11, 100}, {"Alice", 19, 100},
      {"Smith", 20, 100},            {"hunter2", 13, 100},             {"weak@example.com", 1, 70},
      {"edge@example.com", 1, 71},   {"hello", 0, 100},                {"world", 0, 100},
      {"and", 0, 100},
  };
}

double privacy_test_probability(int level, unsigned labels) {
  return 1.0 / (1.0 + static_cast<double>(labels - 1) * std::exp(-static_cast<double>(level) / 16.0));
}

PrivacyTestModel write_privacy_test_model(const fs::path& folder, const PrivacyTestModelOptions& options) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::runtime_error("cannot make " + folder.string() + ": " + ec.message());

  json::Array tokens;
  for (const auto& token : options.tokens)
    tokens.push_back(json::Object{{"text", token.text}, {"label", token.label}, {"level", token.level}});
  const json::Value recipe = json::Object{{"labels", options.labels},
                                        {"vocabulary", static_cast<std::uint64_t>(options.vocabulary)},
                                        {"end_id", options.end_token_id},
                                        {"tokens", std::move(tokens)}};
  // The recipe stays out of the model folder, which must hold only what the application expects.
  const fs::path recipe_file = folder.parent_path() / (folder.filename().string() + ".recipe.json");
  privacy_test_write(recipe_file, json::to_compact(recipe));
  const fs::path script = fs::path(TOVALINE_SOURCE_DIR) / "tests" / "support" / "privacy_test_model.py";
  const ProcessResult run = run_process(kPrivacyTestPython, {script.string(), folder.string(), recipe_file.string()}, {});
  fs::remove(recipe_file, ec);
  if (run.exit_code != 0) throw std::runtime_error("the test model was not written: " + run.err);

  PrivacyTestModel model;
  model.folder = folder;
  for (const char* name : kPrivacyTestFileNames) {
    const std::string bytes = privacy_test_read(folder / name);
    model.files.push_back(PrivacyTestFile{name, bytes.size(), sha256_hex_of(bytes)});
  }
  return model;
}

std::string privacy_test_release_json(const std::vector<PrivacyTestFile>& files, const PrivacyTestPins& pins) {
  json::Array rows;
  for (const auto& file : files)
    rows.push_back(json::Object{{"name", file.name}, {"size", file.size}, {"sha256", file.sha256}});
  json::Object release{{"revision", pins.revision},
                       {"files", std::move(rows)},
                       {"hub", pins.hub},
                       {"mirror", pins.mirror},
                       {"publisher", pins.publisher}};
  if (pins.ca_file) release.append("ca_file", *pins.ca_file);
  return json::to_compact(json::Value(std::move(release)));
}

void write_privacy_test_release(const fs::path& executable_folder, const std::vector<PrivacyTestFile>& files,
                                const PrivacyTestPins& pins) {
  std::error_code ec;
  fs::create_directories(executable_folder / "resources", ec);
  if (ec) throw std::runtime_error("cannot make the resources folder: " + ec.message());
  privacy_test_write(executable_folder / "resources" / "privacy-model.json", privacy_test_release_json(files, pins));
}

fs::path privacy_test_model_folder(const fs::path& cache_root, std::string_view revision) {
  return cache_root / "Tovaline" / "morwenda-guard" / std::string(revision);
}

void mark_privacy_test_model_installed(const fs::path& model_folder, std::string_view revision) {
  privacy_test_write(model_folder / "installation.json", revision);
}

PrivacyTestInstall install_privacy_test_executable(const fs::path& folder, const std::optional<PrivacyTestModel>& model,
                                                   const PrivacyTestPins& pins) {
  std::error_code ec;
  fs::create_directories(folder / "lib", ec);
  if (ec) throw std::runtime_error("cannot make " + folder.string() + ": " + ec.message());
  PrivacyTestInstall install{folder, folder / "tovaline", folder / "lib" / "libonnxruntime.so.1"};
  privacy_test_copy(TOVALINE_EXE, install.executable);
  fs::permissions(install.executable, fs::perms::owner_all, fs::perm_options::add, ec);
  privacy_test_copy(TOVALINE_ONNX_RUNTIME, install.runtime_library);
  if (model) write_privacy_test_release(folder, model->files, pins);
  return install;
}

}  // namespace tova::testing
