// Images that an AI client hands in by path: the file is opened once, read whole under a size
// bound, recognised by its first bytes, decoded completely to prove it is a whole image within
// the decoder's limits, and only then copied into a private staging folder, from which the
// managed asset store takes its own snapshot. The staged copy never outlives the tool call; one a
// killed process left behind is removed at the next start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "image_codec/image_codec.h"

namespace tova::automation {

// The largest image accepted, and the read bound one byte above it that tells a file that grew
// while it was read.
inline constexpr std::uint64_t kMaxAiImageBytes = 67108864;
inline constexpr std::uint64_t kAiImageReadLimit = kMaxAiImageBytes + 1;
// Decoder limits for the proof decode.
inline constexpr std::uint32_t kMaxAiImageSide = 32768;
inline constexpr std::uint64_t kMaxAiImageDecodeBytes = 134217728;
// The first bytes the format is recognised from.
inline constexpr std::size_t kAiImageHeaderBytes = 16;
// Staged copies are named this prefix, the writer's process id, "-", six random letters or digits,
// "." and the extension: the process id tells a later start whether a copy's writer is gone.
inline constexpr std::string_view kAiStagedImagePrefix = "tovaline-ai-";
// The staging folder's name under $XDG_CACHE_HOME/com.pelkaro.desktop.
inline constexpr std::string_view kAiStagingFolderName = "ai-tmp";

// The staging folder: $XDG_CACHE_HOME/com.pelkaro.desktop/ai-tmp (~/.cache/... when the variable
// is unset or not absolute), never a shared temporary folder. Missing levels are made with mode
// 0700; the application and ai-tmp levels must then be directories (no link) of this user with no
// group or other bits. The canonical path, or "Cannot stage image".
Result<std::filesystem::path> ai_staging_folder();

// A validated copy of an image in the staging folder. Move-only; the file is removed when the
// object goes, on every path.
class StagedImage {
 public:
  StagedImage() = default;
  StagedImage(std::filesystem::path path, image::Format format) : path_(std::move(path)), format_(format) {}
  ~StagedImage();
  StagedImage(StagedImage&& other) noexcept;
  StagedImage& operator=(StagedImage&& other) noexcept;
  StagedImage(const StagedImage&) = delete;
  StagedImage& operator=(const StagedImage&) = delete;

  const std::filesystem::path& path() const { return path_; }
  image::Format format() const { return format_; }

 private:
  void remove() noexcept;
  std::filesystem::path path_;
  image::Format format_ = image::Format::Png;
};

// The staged copy's extension for an accepted format ("png", "jpg", "webp", "tiff", "bmp"); empty
// for any other format.
std::string_view staged_image_extension(image::Format format);

// The writer's process id in a staged copy's name; none for any other name.
std::optional<long> staged_image_writer(std::string_view name);

// Start-up's sweep of the staging folder: the staged copies whose writer has ended (a process
// killed during a tool call leaves its copy behind), by the rule of every sweep of leftovers
// (storage/interrupted_work.h). The copies of running processes, this one's included, stay. A
// staging folder that does not exist is not made, and one that is not private is not looked into.
// Gives the copies removed.
std::vector<std::filesystem::path> remove_staged_images_of_ended_processes();

// Stages the image at `accepted_path`, a path the file-access policy has already accepted: opens
// it once (the policy's one-open rule: no link followed, the descriptor's own path compared with
// the accepted one) and reads only that descriptor. Refusals, in order: "Cannot read image",
// "Cannot read image metadata", "Choose an image file up to 64 MiB" (not a regular file, or
// larger), "Cannot read image", "Image exceeds 64 MiB" (grew while read), "Invalid image",
// "Unsupported image format", "Supported image formats: PNG, JPEG, BMP, TIFF, WebP", "Image is
// invalid or too large to decode", "Cannot stage image". The copy is created O_EXCL|O_NOFOLLOW
// with mode 0600; nothing stays behind when staging fails.
Result<StagedImage> stage_ai_image(const std::filesystem::path& accepted_path);

}  // namespace tova::automation
