#include "automation/library/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "automation/tools/open_file.h"
#include "commands/shell_utils.h"
#include "core/fs_util.h"
#include "core/os_random.h"
#include "core/user_folders.h"
#include "image_assets/path_grants.h"

namespace tova::automation {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCannotRead = "Cannot read image";
constexpr std::string_view kCannotStage = "Cannot stage image";
// A collision of six random characters is rare; a handful of draws rules out a stuck loop.
constexpr int kStagingNameAttempts = 16;
constexpr std::string_view kStagingNameAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

Err<std::string> refuse(std::string_view text) { return err(std::string(text)); }


bool is_accepted_format(image::Format format) { return !staged_image_extension(format).empty(); }

// Six characters of the alphabet, drawn without modulo bias; none when the entropy source fails.
std::optional<std::string> random_staging_suffix() {
  constexpr std::size_t kLength = 6;
  constexpr unsigned kUsable = 256 - 256 % kStagingNameAlphabet.size();
  std::string out;
  std::array<std::uint8_t, 32> pool{};
  while (out.size() < kLength) {
    if (!fill_os_random(pool)) return std::nullopt;
    for (const std::uint8_t b : pool) {
      if (b >= kUsable) continue;
      out.push_back(kStagingNameAlphabet[b % kStagingNameAlphabet.size()]);
      if (out.size() == kLength) break;
    }
  }
  return out;
}

// Writes `bytes` to a new file of the staging folder; the path, or "Cannot stage image" with
// nothing left behind.
Result<fs::path> write_staged_copy(std::span<const std::uint8_t> bytes, std::string_view extension) {
  TOVA_TRY(const fs::path folder, ai_staging_folder());
  UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder_fd.get() < 0) return refuse(kCannotStage);
  for (int attempt = 0; attempt < kStagingNameAttempts; ++attempt) {
    const auto suffix = random_staging_suffix();
    if (!suffix) return refuse(kCannotStage);
    const std::string name = std::string(kAiStagedImagePrefix) + *suffix + "." + std::string(extension);
    UniqueFd out(::openat(folder_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
      if (errno == EEXIST) continue;
      return refuse(kCannotStage);
    }
    if (pwrite_all(out.get(), bytes.data(), bytes.size(), 0) != 0 || ::close(out.release()) != 0) {
      ::unlinkat(folder_fd.get(), name.c_str(), 0);
      return refuse(kCannotStage);
    }
    return folder / name;
  }
  return refuse(kCannotStage);
}

}  // namespace

Result<fs::path> ai_staging_folder() {
  const auto base = user_base_folder("XDG_CACHE_HOME", ".cache");
  if (!base) return refuse(kCannotStage);
  const fs::path app = *base / std::string(kApplicationIdentifier);
  const fs::path root = app / std::string(kAiStagingFolderName);
  if (create_private_folders(root) != 0) return refuse(kCannotStage);
  for (const auto& level : {app, root}) {
    struct stat st {};
    if (::lstat(level.c_str(), &st) != 0 || !is_private_folder_status(st)) return refuse(kCannotStage);
  }
  std::error_code ec;
  auto canonical = fs::canonical(root, ec);
  if (ec) return refuse(kCannotStage);
  return canonical;
}

StagedImage::~StagedImage() { remove(); }

StagedImage::StagedImage(StagedImage&& other) noexcept
    : path_(std::exchange(other.path_, {})), format_(other.format_) {}

StagedImage& StagedImage::operator=(StagedImage&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    format_ = other.format_;
  }
  return *this;
}

void StagedImage::remove() noexcept {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

std::string_view staged_image_extension(image::Format format) {
  switch (format) {
    case image::Format::Png: return "png";
    case image::Format::Jpeg: return "jpg";
    case image::Format::WebP: return "webp";
    case image::Format::Tiff: return "tiff";
    case image::Format::Bmp: return "bmp";
    default: return {};
  }
}

Result<StagedImage> stage_ai_image(const fs::path& accepted_path) {
  auto opened = open_accepted_file(accepted_path);
  if (!opened) {
    return refuse(opened.error().kind == AcceptedFileError::Kind::Status ? "Cannot read image metadata" : kCannotRead);
  }
  const struct stat& st = opened->st;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxAiImageBytes) {
    return refuse("Choose an image file up to 64 MiB");
  }
  auto read = read_open_file(opened->fd.get(), kMaxAiImageBytes);
  if (!read) return refuse(kCannotRead);
  if (!*read) return refuse("Image exceeds 64 MiB");
  std::vector<std::uint8_t> bytes = std::move(**read);

  if (bytes.size() < kAiImageHeaderBytes) return refuse("Invalid image");
  const auto format = image::guess_format(std::span<const std::uint8_t>(bytes).first(kAiImageHeaderBytes));
  if (!format) return refuse("Unsupported image format");
  if (!is_accepted_format(*format)) return refuse("Supported image formats: PNG, JPEG, BMP, TIFF, WebP");

  {
    // Only the proof that the bytes decode matters; the pixels go before the copy is written.
    const image::Limits limits{kMaxAiImageSide, kMaxAiImageSide, kMaxAiImageDecodeBytes};
    if (!image::decode_bounded(bytes, *format, limits)) return refuse("Image is invalid or too large to decode");
  }

  TOVA_TRY(fs::path staged, write_staged_copy(bytes, staged_image_extension(*format)));
  return StagedImage(std::move(staged), *format);
}

}  // namespace tova::automation
