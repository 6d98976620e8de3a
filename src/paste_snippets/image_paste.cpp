#include "paste_snippets/image_paste.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text_util.h"
#include "image_assets/duplicate_lookup.h"
#include "image_codec/image_codec.h"
#include "paste_snippets/text_snippets.h"
#include "records/history/create.h"
#include "storage/assets_fs.h"
#include "storage/store.h"
#include "core/crypto.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCreateFolderOperation = "创建 paste 分片目录";
constexpr std::string_view kMoveOperation = "移动图片到 paste 分片目录";
constexpr std::string_view kCopyOperation = "复制图片到 paste 分片目录";
constexpr int kLastNameCounter = 9999;

StorageError io_error(std::string_view operation, const fs::path& path, int error_number) {
  return io_error_with_path(operation, path, assets_fs::errno_code(error_number));
}

StorageError no_free_name() { return StorageError::integrity("无法为图片类型的粘贴内容记录分配唯一文件名"); }

fs::path paste_month_folder(const fs::path& data_dir, std::int64_t now_ms) {
  return data_dir / "assets" / "paste" / assets_fs::format_local_time(now_ms, "%Y") /
         assets_fs::format_local_time(now_ms, "%m");
}

// The names a moved image may take, all from one reading of the clock.
struct ImageNameSeries {
  fs::path folder;
  std::string stem;
  std::string extension;

  fs::path at(int counter) const {
    return folder / (counter == 0 ? fmt::format("{}.{}", stem, extension)
                                  : fmt::format("{}_{}.{}", stem, counter, extension));
  }
  // The first counter from `start` whose name has no readable metadata. Only a hint: the move
  // itself refuses a name that is taken after all (a dangling link, a file made in between).
  std::optional<int> next_free(int start) const {
    for (int n = start; n <= kLastNameCounter; ++n) {
      struct stat st {};
      if (::stat(at(n).c_str(), &st) != 0) return n;
    }
    return std::nullopt;
  }
};

StorageResult<ImageNameSeries> image_name_series(const fs::path& data_dir, std::string_view extension) {
  const std::int64_t now = clock().now_ms();
  ImageNameSeries series;
  series.folder = paste_month_folder(data_dir, now);
  if (auto e = assets_fs::create_directories_private(series.folder)) {
    return err(io_error_with_path(kCreateFolderOperation, series.folder, e));
  }
  series.stem = assets_fs::format_local_time(now, "paste_%Y%m%d_%H%M%S_") +
                fmt::format("{:03}", ((now % 1000) + 1000) % 1000);
  series.extension = std::string(extension);
  return series;
}

// rename(2) that fails with EEXIST instead of replacing what holds the target name. Where the
// file system lacks the flag, a hard link (which never replaces) and the removal of the old name.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int unlinked = errno;
    ::unlink(to.c_str());
    return unlinked;
  }
  return 0;
}

int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Copies `from` into a new file `to` (never an existing one: EEXIST), flushed to the device. A
// failed copy leaves no file behind.
int copy_no_replace(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return e;
  }
  int failure = 0;
  bool plain_copy = false;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      plain_copy = true;
    } else {
      failure = errno;
    }
    break;
  }
  if (!failure && plain_copy) {
    if (::lseek(in, 0, SEEK_SET) < 0 || ::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) < 0) failure = errno;
    std::vector<char> buffer(std::size_t{1} << 20);
    while (!failure) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      if (n == 0) break;
      failure = write_all(out, buffer.data(), static_cast<std::size_t>(n));
    }
  }
  if (!failure) failure = assets_fs::fsync_fd(out);
  ::close(in);
  if (::close(out) != 0 && !failure) failure = errno;
  if (failure) ::unlink(to.c_str());
  return failure;
}

// Puts the image into the month folder under the first free name, moving on to the next number
// when a name is taken between the test and the move.
StorageResult<fs::path> place_in_month_folder(const fs::path& source, const fs::path& data_dir,
                                              std::string_view extension, bool copy) {
  TOVA_TRY(auto series, image_name_series(data_dir, extension));
  for (auto n = series.next_free(0); n; n = series.next_free(*n + 1)) {
    const fs::path target = series.at(*n);
    const int e = copy ? copy_no_replace(source, target) : rename_no_replace(source, target);
    if (e == 0) {
      // The item row will name this file: its directory entry must survive a power loss.
      (void)assets_fs::fsync_directory(series.folder);
      return target;
    }
    if (e != EEXIST) return err(io_error(copy ? kCopyOperation : kMoveOperation, target, e));
  }
  return err(no_free_name());
}

// Whether a managed-asset row (present or not) names this file already.
StorageResult<bool> asset_row_names_file(Storage& storage, const fs::path& canonical_data_dir,
                                         const fs::path& canonical_file) {
  db::SqlValue managed(nullptr);
  if (auto rest = relative_path_within(canonical_data_dir, canonical_file)) {
    if (auto normalized = normalize_managed_path(*rest)) managed = db::SqlValue(std::move(*normalized));
  }
  TOVA_TRY(auto conn, lock_read_connection(storage));
  TOVA_TRY(auto found, conn->query_i64("SELECT EXISTS(SELECT 1 FROM asset_files WHERE managed_path = ?1 "
                                       "OR external_path = ?2)",
                                       {managed, db::SqlValue(assets_fs::lossy_text(canonical_file))}));
  return found != 0;
}

std::string lowered_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The pixel hash of duplicate detection, only for bytes that are exactly the registered file and
// only in the "pixels" mode.
std::optional<std::string> asset_pixel_hash(const NewAsset& asset, std::span<const std::uint8_t> bytes) {
  const std::string digest =
      sha256_hex_of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!asset.content_sha256 || !equal_ignore_ascii_case(*asset.content_sha256, digest)) return std::nullopt;
  if (!image_dedup_uses_pixels()) return std::nullopt;
  return image::pixel_hash(bytes);
}

}  // namespace

std::optional<std::string> image_paste_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

StorageResult<fs::path> allocate_image_paste_path(const fs::path& data_dir, std::string_view extension) {
  TOVA_TRY(auto series, image_name_series(data_dir, extension));
  if (auto n = series.next_free(0)) return series.at(*n);
  return err(no_free_name());
}

StorageResult<Unit> insert_image_paste_tx(Storage& storage, const PreparedImagePaste& prepared) {
  RetentionSettings policy = prepared.retention;
  policy.ocr.count_limit_enabled = false;
  policy.path_ref.count_limit_enabled = false;
  return run_write_transaction(storage, [&](db::Connection& conn) -> StorageResult<Unit> {
    TOVA_TRY(auto registered, register_asset_occurrences(conn, prepared.asset));
    if (registered.asset_file_pks.size() != 1) {
      return err(StorageError::invalid_data(
          fmt::format("期望资源恰好注册一个文件，实际为 {}", registered.asset_file_pks.size())));
    }
    if (prepared.pixel_hash && prepared.asset.content_sha256) {
      TOVA_CHECK(store_asset_pixel_hash(ImageDuplicateKeys{*prepared.asset.content_sha256, prepared.pixel_hash}, conn));
    }
    PasteItemWrite item = prepared.item;
    item.asset_file_pk = registered.asset_file_pks.front();
    TOVA_CHECK(upsert_paste_item(conn, item, json::Value(json::Object{})));
    TOVA_CHECK(archive_records_past_retention(conn, policy, {}));
    return Unit{};
  });
}

StorageResult<CollectedRecords> register_image_paste(Storage& storage, const fs::path& image_path,
                                                     std::optional<std::span<const std::uint8_t>> image_bytes) {
  // Read before any file is touched: an unreadable policy leaves everything as it was.
  TOVA_TRY(auto retention, load_retention_settings());
  TOVA_TRY(auto data_dir, require_data_dir(storage));
  auto canonical_data = assets_fs::canonical(data_dir);
  if (!canonical_data) return err(io_error_with_path("解析数据目录", data_dir, canonical_data.error()));
  auto canonical_image = assets_fs::canonical(image_path);
  if (!canonical_image) return err(io_error_with_path("解析新图片路径", image_path, canonical_image.error()));
  const fs::path& source = *canonical_image;

  const auto inside = relative_path_within(*canonical_data, source);
  if (!inside || inside->empty()) {
    return err(StorageError::invalid_data("图片 paste 必须先写入当前 managed 数据目录：" + assets_fs::lossy_text(source)));
  }

  const auto extension = image_paste_extension(source);
  if (!extension || !is_valid_utf8(*extension)) return err(StorageError::invalid_data("图片 paste 缺少扩展名"));
  const std::string lower = lowered_ascii(*extension);
  if (std::find(kImagePasteExtensions.begin(), kImagePasteExtensions.end(), lower) == kImagePasteExtensions.end()) {
    return err(StorageError::invalid_data("不支持的图片 paste 扩展名：" + lower));
  }
  // A folder or device under an image name is refused before it could be moved anywhere.
  if (struct stat st {}; ::stat(source.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return err(StorageError::invalid_data("资源路径不是文件：" + assets_fs::lossy_text(source)));
  }

  const fs::path month_folder = paste_month_folder(*canonical_data, clock().now_ms());
  if (auto e = assets_fs::create_directories_private(month_folder)) {
    return err(io_error_with_path(kCreateFolderOperation, month_folder, e));
  }
  auto canonical_month = assets_fs::canonical(month_folder);
  if (!canonical_month) return err(io_error_with_path("解析 paste 分片目录", month_folder, canonical_month.error()));
  // A month folder that a link leads out of the data directory would carry the image out with it.
  if (!relative_path_within(*canonical_data, *canonical_month)) {
    return err(StorageError::integrity("paste 分片目录通过符号链接逃逸当前数据目录：" +
                                       assets_fs::lossy_text(*canonical_month)));
  }

  const auto in_month = relative_path_within(*canonical_month, source);
  const bool in_place = in_month && std::distance(in_month->begin(), in_month->end()) == 1;
  TOVA_TRY(const bool registered_elsewhere, asset_row_names_file(storage, *canonical_data, source));

  fs::path final_path;
  if (in_place) {
    final_path = source;
  } else {
    // A file another record already holds is copied, never taken away from that record.
    TOVA_TRY(final_path, place_in_month_folder(source, *canonical_data, lower, registered_elsewhere));
  }
  // The file this call made (or consumed) goes when the registration fails; one that an asset row
  // already named stays for its owner.
  const bool remove_on_failure = !(in_place && registered_elsewhere);
  const auto fail = [&](StorageError error) {
    return remove_on_failure ? cleanup_new_files_on_error(final_path, std::move(error)) : std::move(error);
  };

  auto described = read_managed_asset(storage, final_path, "paste_image");
  if (!described) return err(fail(std::move(described).error()));

  PreparedImagePaste prepared;
  if (image_bytes) prepared.pixel_hash = asset_pixel_hash(described->asset, *image_bytes);

  const NewAssetFile& file = described->asset.files.front();
  if (!file.managed_path) return err(StorageError::integrity("新图片 paste 没有 managed_path"));
  const std::string id = new_paste_file_name(*file.managed_path);

  struct stat st {};
  if (::stat(final_path.c_str(), &st) != 0) return err(io_error("读取图片 paste 元数据", final_path, errno));
  const std::string file_name = final_path.filename().native();
  if (!is_valid_utf8(file_name)) return err(StorageError::invalid_data("图片文件名不是有效 UTF-8"));

  prepared.item.id = id;
  prepared.item.kind = PasteKind::Image;
  prepared.item.filename = file_name;
  prepared.item.byte_size = static_cast<std::uint64_t>(st.st_size);
  prepared.item.line_count = 0;
  prepared.item.modified_at_ms = assets_fs::mtime_ms(st).value_or(clock().now_ms());
  prepared.asset = std::move(described->asset);
  prepared.retention = std::move(retention);

  if (auto written = insert_image_paste_tx(storage, prepared); !written) return err(fail(std::move(written).error()));
  return single_record_match(CollectedRecordKind::ImagePaste, id, assets_fs::lossy_text(final_path));
}

StorageResult<std::string> save_image_paste_for_automation(Storage& storage, const fs::path& path) {
  TOVA_TRY(auto saved, register_image_paste(storage, path));
  return std::move(saved.paths.front());
}

StorageResult<std::string> save_text_paste_for_automation(Storage& storage, std::string_view text) {
  TOVA_TRY(auto saved, store_text_paste(storage, text));
  return std::move(saved.paths.front());
}

}  // namespace tova
