// The pinned release of the privacy model: the revision, the three files with their sizes and
// digests, where they are downloaded from and who publishes them. None is built in: the release is
// read from "resources/privacy-model.json" in the executable's own folder, so the application and
// its worker process always see the same pins. A missing or malformed file means no pins at all,
// and then the model is never installed, checked or loaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"

namespace tova::privacy_model {

// The model files, always handled in this order.
inline constexpr std::string_view kModelGraphFile = "model_int8.onnx";
inline constexpr std::string_view kModelWeightsFile = "model_int8.onnx_data";
inline constexpr std::string_view kTokenizerFile = "tokenizer.json";
inline constexpr std::string_view kModelFileNames[] = {kModelGraphFile, kModelWeightsFile, kTokenizerFile};
inline constexpr std::size_t kModelFileCount = 3;

// Where the release lies, relative to the executable's folder.
inline constexpr std::string_view kReleaseFileName = "privacy-model.json";
// Far above any real release; a larger file is refused without being read.
inline constexpr std::size_t kReleaseFileLimit = 64 * 1024;

// One row of the model-file table: the name, the pinned size in bytes and the pinned SHA-256 digest
// (64 lower-case hexadecimal characters).
struct PrivacyModelFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const PrivacyModelFile&) const = default;
};
const json::Record<PrivacyModelFile>& describe(json::Tag<PrivacyModelFile>);

struct PrivacyModelRelease {
  std::string revision;  // 40 lower-case hexadecimal characters
  std::vector<PrivacyModelFile> files;
  std::string hub;     // "https://host" or "https://host:port"
  std::string mirror;  // the same form
  std::string publisher;
  std::optional<std::string> ca_file;  // an absolute path; the system's trust store when absent
  bool operator==(const PrivacyModelRelease&) const = default;

  // The sum of the three pinned sizes (checked not to overflow when the release was read).
  std::uint64_t total_size() const;
};
const json::Record<PrivacyModelRelease>& describe(json::Tag<PrivacyModelRelease>);

// The release file for an executable folder: <folder>/resources/privacy-model.json.
std::filesystem::path privacy_model_release_path(const std::filesystem::path& executable_folder);

// Reads and checks a release text. The error says what is wrong, for the log.
Result<PrivacyModelRelease> parse_privacy_model_release(std::string_view text);

// The pins in force for an executable folder, or why there are none (no file, unreadable, or
// malformed). Nothing here throws or stops the program.
Result<PrivacyModelRelease> read_privacy_model_release(const std::filesystem::path& executable_folder);

// The path of the running executable (from /proc/self/exe), none when it cannot be read.
std::optional<std::filesystem::path> running_executable_path();

}  // namespace tova::privacy_model
