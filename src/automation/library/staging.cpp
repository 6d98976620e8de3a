/*
 * Checks an image handed in by path and writes a private copy of it, then cleans such copies up.
 * stage_ai_image reads the accepted file into memory, identifies and decodes those bytes, and
 * passes the same bytes to write_staged_copy, which makes the folder ready and creates a new file
 * there. The returned StagedImage owns that file and unlinks it when destroyed. Copies left by a
 * process that died are found by the start-up sweep, which reads the writer's id back out of the
 * file name, so the naming and the parsing must change together.
 */
#include "automation/library/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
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
#include "storage/interrupted_work.h"

namespace tova::automation {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCannotRead = "Cannot read image";
constexpr std::string_view kCannotStage = "Cannot stage image";
// A collision of six random characters is rare; a handful of draws rules out a stuck loop.
constexpr int kStagingNameAttempts = 16;
constexpr std::string_view kStagingNameAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

Err<std::string> refuse(std::string_view text) { return err(std::string(text)); }


// A format is accepted exactly when it has an extension, which keeps the switch in
// staged_image_extension the one list to extend here.
bool is_accepted_format(image::Format format) { return !staged_image_extension(format).empty(); }

// Six characters of the alphabet, drawn without modulo bias; none when the entropy source fails.
std::optional<std::string> random_staging_suffix() {
  constexpr std::size_t kLength = 6;
  // With 36 characters this is 256 - 4 = 252, or seven full rounds of the alphabet. Bytes 252 to
  // 255 are thrown away; kept, they would make a, b, c and d slightly more likely than the rest.
  constexpr unsigned kUsable = 256 - 256 % kStagingNameAlphabet.size();
  std::string out;
  // 32 bytes nearly always yield six usable ones in one fill; the outer loop draws again for the
  // rare case that they do not.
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
  // Creation and removal below go through this descriptor, so both act on the same directory even
  // if its path is renamed meanwhile.
  UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder_fd.get() < 0) return refuse(kCannotStage);
  for (int attempt = 0; attempt < kStagingNameAttempts; ++attempt) {
    const auto suffix = random_staging_suffix();
    if (!suffix) return refuse(kCannotStage);
    const std::string name = std::string(kAiStagedImagePrefix) + std::to_string(::getpid()) + "-" + *suffix + "." +
                             std::string(extension);
    UniqueFd out(::openat(folder_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
      // O_EXCL makes an existing name fail with EEXIST, and only that is worth another draw. Any
      // other error would repeat, so it ends the attempt at once.
      if (errno == EEXIST) continue;
      return refuse(kCannotStage);
    }
    // The close counts as part of the write because some file systems report a failed write only
    // then. release() gives up the descriptor first, so UniqueFd does not close it a second time.
    if (pwrite_all(out.get(), bytes.data(), bytes.size(), 0) != 0 || ::close(out.release()) != 0) {
      ::unlinkat(folder_fd.get(), name.c_str(), 0);
      return refuse(kCannotStage);
    }
    return folder / name;
  }
  return refuse(kCannotStage);
}

// The application and staging levels of the staging folder, neither made nor checked.
std::optional<std::pair<fs::path, fs::path>> staging_levels() {
  const auto base = user_base_folder("XDG_CACHE_HOME", ".cache");
  if (!base) return std::nullopt;
  fs::path app = *base / std::string(kApplicationIdentifier);
  fs::path root = app / std::string(kAiStagingFolderName);
  return std::pair{std::move(app), std::move(root)};
}

bool levels_are_private(const std::pair<fs::path, fs::path>& levels) {
  for (const auto& level : {levels.first, levels.second}) {
    struct stat st {};
    // lstat looks at a link itself and not at its target, so a linked level is not taken for the
    // directory behind it. A level that does not exist counts as not private.
    if (::lstat(level.c_str(), &st) != 0 || !is_private_folder_status(st)) return false;
  }
  return true;
}

}  // namespace

// Reverses the naming in write_staged_copy. "tovaline-ai-4242-ab12cd.png" leaves "4242-ab12cd.png"
// after the prefix, then pid 4242 and the rest "ab12cd.png", whose dot stands at index 6. A name
// that departs from this form gives none, so the sweep does not take it for a staged copy.
std::optional<long> staged_image_writer(std::string_view name) {
  if (!name.starts_with(kAiStagedImagePrefix)) return std::nullopt;
  std::string_view rest = name.substr(kAiStagedImagePrefix.size());  // pid-XXXXXX.ext
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = parse_printed_decimal(rest.substr(0, dash));
  rest = rest.substr(dash + 1);
  constexpr std::size_t kSuffixLength = 6;
  // The length test, six characters plus a dot and at least one more, must come before the index
  // into `rest`. Zero and values above INT_MAX cannot be the id of a writing process.
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT_MAX) || rest.size() < kSuffixLength + 2 ||
      rest[kSuffixLength] != '.')
    return std::nullopt;
  for (const char c : rest.substr(0, kSuffixLength))
    if (kStagingNameAlphabet.find(c) == std::string_view::npos) return std::nullopt;
  const std::string_view extension = rest.substr(kSuffixLength + 1);
  // Compared with the extensions the writer uses, so "jpg" matches and "jpeg" does not.
  for (const auto format : {image::Format::Png, image::Format::Jpeg, image::Format::WebP, image::Format::Tiff,
                            image::Format::Bmp})
    if (extension == staged_image_extension(format)) return static_cast<long>(*pid);
  return std::nullopt;
}

std::vector<fs::path> remove_staged_images_of_ended_processes() {
  const auto levels = staging_levels();
  if (!levels || !levels_are_private(*levels)) return {};
  return remove_files_of_ended_writers(levels->second, staged_image_writer);
}

Result<fs::path> ai_staging_folder() {
  const auto levels = staging_levels();
  if (!levels) return refuse(kCannotStage);
  const fs::path& root = levels->second;
  // Creation comes before the check because existing levels may have the wrong owner or mode, and
  // the path is made canonical only once both levels have passed.
  if (create_private_folders(root) != 0) return refuse(kCannotStage);
  if (!levels_are_private(*levels)) return refuse(kCannotStage);
  std::error_code ec;
  auto canonical = fs::canonical(root, ec);
  if (ec) return refuse(kCannotStage);
  return canonical;
}

StagedImage::~StagedImage() { remove(); }

// The source is left with an empty path, which remove() treats as owning nothing. A plain move of
// the path promises no particular leftover value, and a leftover path would let the source's
// destructor delete the file the new object owns.
StagedImage::StagedImage(StagedImage&& other) noexcept
    : path_(std::exchange(other.path_, {})), format_(other.format_) {}

StagedImage& StagedImage::operator=(StagedImage&& other) noexcept {
  // Without this test, assigning an object to itself would unlink its own file. Otherwise the file
  // held until now is removed before the other one is taken over.
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    format_ = other.format_;
  }
  return *this;
}

// Clearing the path makes a second call harmless. A failed unlink is not reported, since the
// destructor has nobody to tell.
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
  // The size comes from the opened descriptor, so an oversized file is turned away before its
  // contents are read. Exactly 67108864 bytes still passes.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxAiImageBytes) {
    return refuse("Choose an image file up to 64 MiB");
  }
  auto read = read_open_file(opened->fd.get(), kMaxAiImageBytes);
  if (!read) return refuse(kCannotRead);
  // The outer result is a read failure; an empty inner value means the file passed the bound
  // during the read, after its size had been accepted.
  if (!*read) return refuse("Image exceeds 64 MiB");
  std::vector<std::uint8_t> bytes = std::move(**read);

  // Taking the first 16 bytes of a shorter span is undefined, so this length test must stay ahead
  // of the format guess.
  if (bytes.size() < kAiImageHeaderBytes) return refuse("Invalid image");
  const auto format = image::guess_format(std::span<const std::uint8_t>(bytes).first(kAiImageHeaderBytes));
  if (!format) return refuse("Unsupported image format");
  if (!is_accepted_format(*format)) return refuse("Supported image formats: PNG, JPEG, BMP, TIFF, WebP");

  {
    // Only the proof that the bytes decode matters; the pixels go before the copy is written.
    const image::Limits limits{kMaxAiImageSide, kMaxAiImageSide, kMaxAiImageDecodeBytes};
    // Decodes the bytes in memory, the same ones written below, so a later change to the source
    // file cannot affect the copy.
    if (!image::decode_bounded(bytes, *format, limits)) return refuse("Image is invalid or too large to decode");
  }

  TOVA_TRY(fs::path staged, write_staged_copy(bytes, staged_image_extension(*format)));
  return StagedImage(std::move(staged), *format);
}

}  // namespace tova::automation
