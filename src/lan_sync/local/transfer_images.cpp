#include "lan_sync/local/transfer_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "image_codec/containers.h"
#include "lan_sync/codes.h"
#include "lan_sync/local/image_checks.h"
#include "lan_sync/model/change.h"

namespace tova::lan_sync {
namespace {

constexpr std::size_t kReadChunk = 8'192;

// Extensions that name an image format the decoders know: such a name without an image signature
// is a broken image, not a plain file.
constexpr std::array<std::string_view, 26> kImageExtensions = {
    "png", "apng", "jpg", "jpeg", "jfif", "pjpeg", "pjp", "gif", "webp", "tif", "tiff", "tga", "dds",
    "bmp", "ico", "hdr", "exr", "pbm", "pam", "ppm", "pgm", "pnm", "ff", "qoi", "avif", "farbfeld"};
// Image formats no decoder here reads: refused by name rather than sent as plain files.
constexpr std::array<std::string_view, 5> kUnsupportedExtensions = {"heic", "heif", "svg", "jxl", "psd"};

std::string code(std::string_view text) { return std::string(text); }

// The text after the last "." of the last component; none for "." and "..", a leading dot alone
// or no dot.
std::optional<std::string> name_extension(std::string_view name) {
  const auto slash = name.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last == "." || last == "..") return std::nullopt;
  const auto dot = last.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return ascii_lower(last.substr(dot + 1));
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view ext) {
  for (auto entry : list)
    if (entry == ext) return true;
  return false;
}

// Reads from the descriptor until `out` holds `want` bytes or the file ends; false on a read error.
bool read_up_to(int fd, std::vector<std::uint8_t>& out, std::uint64_t want) {
  std::array<std::uint8_t, kReadChunk> buffer;
  while (out.size() < want) {
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), want - out.size()));
    const ssize_t got = ::read(fd, buffer.data(), ask);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    out.insert(out.end(), buffer.data(), buffer.data() + got);
  }
  return true;
}

}  // namespace

Status<> sync_file_location_scheme(std::string_view path) {
  if (!path.starts_with('/') || path.starts_with("//") || path.find("://") != std::string_view::npos)
    return err(code(kSyncFileUnavailable));
  return ok_status();
}

Result<std::optional<image::Format>> load_transfer_image(const std::filesystem::path& path, std::string_view name) {
  // Non-blocking, so a FIFO put where a file was expected cannot hold the caller.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return err(code(kSyncFileUnavailable));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return err(code(kSyncTransferImageInvalid));

  std::vector<std::uint8_t> bytes;
  if (!read_up_to(fd.get(), bytes, kReadChunk)) return err(code(kSyncTransferImageInvalid));
  const auto format = image::guess_format(bytes);
  if (!format) {
    const auto ext = name_extension(name);
    if (ext && listed(kImageExtensions, *ext)) return err(code(kSyncTransferImageInvalid));
    if (ext && listed(kUnsupportedExtensions, *ext)) return err(code(kSyncTransferImageUnsupported));
    return std::optional<image::Format>();
  }
  if (*format != image::Format::Png && *format != image::Format::Jpeg && *format != image::Format::WebP &&
      *format != image::Format::Bmp)
    return err(code(kSyncTransferImageUnsupported));

  // One byte past the cap tells a file that is too large from one that just fits.
  if (!read_up_to(fd.get(), bytes, kMaxTransferImageFileBytes + 1)) return err(code(kSyncTransferImageInvalid));
  if (bytes.size() > kMaxTransferImageFileBytes) return err(code(kSyncTransferImageInvalid));
  if (*format == image::Format::Png || *format == image::Format::WebP) {
    const auto animated = image::is_animated(bytes, *format);
    if (!animated) return err(code(kSyncTransferImageInvalid));
    if (*animated) return err(code(kSyncTransferImageAnimated));
  }
  // Same limits as a synced image; which of them failed does not matter here.
  if (!decode_image_within_limits(bytes, *format)) return err(code(kSyncTransferImageInvalid));
  return std::optional<image::Format>(*format);
}

SyncChange new_path_ref_transfer_entry(std::string_view key, std::int64_t timestamp_ms, const SyncFile& file,
                                       std::optional<bool> favorite) {
  SyncChange change;
  change.key = std::string(key);
  change.record_kind = SyncRecordKind::PathFile;
  change.created = true;
  change.collected = false;
  change.timestamp = timestamp_ms;
  change.favorite = favorite;
  change.file = file;
  return change;
}

SyncChange attach_transfer_group(SyncChange change, std::optional<TransferGroup> group) {
  change.group = std::move(group);
  change.collected = false;
  return change;
}

StorageError transfer_record_missing_error() { return sync_data_error(kSyncTransferRecordMissing); }

}  // namespace tova::lan_sync
