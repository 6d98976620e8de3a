#include "lan_sync/local/sync_images.h"

#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/crypto.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "lan_sync/local/image_checks.h"
#include "lan_sync/local/path_reference.h"
#include "storage/assets.h"
#include "storage/store.h"

namespace tova::lan_sync {

const std::string_view kSyncRecordImageTooLargeMessage = kSyncImageTooLargeForRecordText;

namespace sync_images_detail {

StorageError too_large() { return StorageError::invalid_data(std::string(kSyncRecordImageTooLargeMessage)); }

bool is_network_path(std::string_view path) {
  return path.starts_with("//") || path.starts_with("\\\\") || path.find("://") != std::string_view::npos;
}

// The file the record's facts name: a managed path only inside the data folder (links resolved
// first, so one pointing out is refused), an external path as it stands unless it is a network one.
Result<std::filesystem::path, StorageError> image_file_path(const Storage& storage, const SyncAssetFile& file) {
  if (file.managed_path) {
    TOVA_TRY(const std::string managed, normalize_managed_path(std::filesystem::path(*file.managed_path)));
    TOVA_TRY(const std::filesystem::path root, sync_data_directory(storage));
    const std::filesystem::path joined = root / managed;
    std::error_code ec;
    auto canonical = std::filesystem::canonical(joined, ec);
    if (ec) return err(io_error_with_path("解析同步图片", joined, ec));
    if (!relative_path_within(root, canonical)) return err(StorageError::invalid_data("同步图片路径超出数据目录"));
    return canonical;
  }
  if (file.external_path) {
    if (is_network_path(*file.external_path)) return err(StorageError::invalid_data("局域网同步不读取网络图片路径"));
    return std::filesystem::path(*file.external_path);
  }
  return err(StorageError::invalid_data("同步图片缺少路径"));
}

std::string bytes_sha256_hex(const std::vector<std::uint8_t>& bytes) {
  return sha256_hex_of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::error_code os_error(int code) { return std::error_code(code, std::generic_category()); }

}  // namespace sync_images_detail

Result<std::vector<std::uint8_t>, StorageError> read_sync_image_file(const Storage& storage,
                                                                     const SyncAssetFile& file) {
  using namespace sync_images_detail;
  if (!file.is_present) return err(StorageError::invalid_data("同步图片不存在"));
  if (file.byte_size && *file.byte_size > static_cast<std::int64_t>(kSyncRecordImageMaxBytes)) return err(too_large());
  TOVA_TRY(const std::filesystem::path path, image_file_path(storage, file));

  // Opened without waiting, so a FIFO put at the path is refused rather than blocking the exchange.
  auto opened = open_without_waiting(path);
  if (!opened) {
    const OpenFailure failure = opened.error();
    return err(io_error_with_path(failure.opening ? "读取同步图片" : "读取同步图片大小", path, os_error(failure.code)));
  }
  if (!S_ISREG(opened->st.st_mode)) return err(StorageError::invalid_data("同步图片不是普通文件"));

  // One byte past the limit tells a file that grew after its size was recorded.
  constexpr std::size_t kReadLimit = kSyncRecordImageMaxBytes + 1;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(opened->st.st_size > 0 && static_cast<std::uint64_t>(opened->st.st_size) < kReadLimit
                    ? static_cast<std::size_t>(opened->st.st_size)
                    : 0);
  std::uint8_t buffer[64 * 1024];
  while (bytes.size() < kReadLimit) {
    const std::size_t want = std::min(sizeof buffer, kReadLimit - bytes.size());
    const ssize_t got = ::read(opened->fd.get(), buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return err(io_error_with_path("读取同步图片", path, os_error(errno)));
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  if (bytes.size() > kSyncRecordImageMaxBytes) return err(too_large());

  if (file.sha256) {
    // A digest stored in upper case names the same bytes; only other bytes mean the file changed.
    const std::string actual = bytes_sha256_hex(bytes);
    if (!equal_ignore_ascii_case(actual, *file.sha256))
      return err(StorageError::invalid_data("同步原图已被外部修改，请重新导入图片"));
  }
  return bytes;
}

Result<std::string, StorageError> asset_file_sha256(const Storage& storage, const SyncAssetFile& file) {
  if (file.sha256 && is_lower_hex(*file.sha256, 64)) return *file.sha256;
  TOVA_TRY(const auto bytes, read_sync_image_file(storage, file));
  return sync_images_detail::bytes_sha256_hex(bytes);
}

StorageError sync_image_decode_error() { return sync_data_error(kSyncImageIncompleteText); }

bool same_image_file_facts(const SyncAssetFile& a, const SyncAssetFile& b) { return a == b; }

bool same_image_file_facts(const std::optional<SyncAssetFile>& a, const std::optional<SyncAssetFile>& b) {
  return a == b;
}

}  // namespace tova::lan_sync
