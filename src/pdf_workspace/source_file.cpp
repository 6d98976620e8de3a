#include "pdf_workspace/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text_util.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/errors.h"

namespace tova::pdf_workspace {

namespace {

namespace fs = std::filesystem;

Err<std::string> pdf_source_failure(const StorageError& error) { return err(error.display()); }

std::string pdf_source_path_text(const fs::path& path) { return lossy_utf8(path.native()); }

StorageError pdf_source_io_error(std::string_view operation, const fs::path& path, int code) {
  return io_error_with_path(operation, path, std::error_code(code, std::system_category()));
}

// SHA-256 and length of everything the descriptor reads from its current position to the end.
Result<assets_fs::FdDigest, StorageError> pdf_source_digest(int fd, const fs::path& path) {
  auto digest = assets_fs::sha256_of_fd(fd);
  if (!digest) return err(pdf_source_io_error("读取缓存文件", path, digest.error()));
  return std::move(digest).value();
}

}  // namespace

Result<PdfSourceFile, std::string> resolve_pdf_source_file(Storage& storage, const PdfProjectRow& project) {
  if (!project.source_asset_file_pk)
    return pdf_source_failure(StorageError::integrity("PDF 项目缺少源文件资源引用：project_id=" + project.id));
  const std::int64_t key = *project.source_asset_file_pk;

  auto fetched = fetch_asset_file(storage, key);
  if (!fetched) return pdf_source_failure(fetched.error());
  if (!*fetched) return pdf_source_failure(StorageError::not_found(kPdfSourceAssetEntity, std::to_string(key)));
  const AssetFile& asset = **fetched;
  if (!asset.is_present) return pdf_source_failure(StorageError::not_found(kPdfSourceFileEntity, project.id));

  auto resolved = resolve_asset_occurrence(storage, key);
  if (!resolved) return pdf_source_failure(resolved.error());
  if (!*resolved)
    return pdf_source_failure(
        StorageError::integrity(fmt::format("PDF 源文件资源缺少可解析路径：asset_file_pk={}", key)));
  fs::path path = std::move(**resolved);
  const std::string shown = pdf_source_path_text(path);

  // The file is opened once; the type check, the digest and the caller's reads all go through this
  // descriptor (links followed, as a path check would), so a file put in its place later is never
  // the one that was verified.
  auto opened = open_without_waiting(path);
  if (!opened) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return pdf_source_failure(StorageError::not_found(kPdfSourceFileEntity, shown));
    if (!asset.sha256)
      return pdf_source_failure(
          StorageError::integrity(fmt::format("PDF 源文件 occurrence 缺少 sha256：asset_file_pk={}", key)));
    return pdf_source_failure(pdf_source_io_error("打开缓存文件", path, opened.error().code));
  }
  if (!S_ISREG(opened->st.st_mode)) return pdf_source_failure(StorageError::not_found(kPdfSourceFileEntity, shown));
  const int fd = opened->fd.get();
  // Opened without waiting; a regular file reads the same either way, and the PDF layer gets a
  // plain blocking descriptor.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  if (!asset.sha256)
    return pdf_source_failure(
        StorageError::integrity(fmt::format("PDF 源文件 occurrence 缺少 sha256：asset_file_pk={}", key)));
  auto digest = pdf_source_digest(fd, path);
  if (!digest) return pdf_source_failure(digest.error());
  const bool size_matches = !asset.byte_size || *asset.byte_size == static_cast<std::int64_t>(digest->byte_count);
  if (!size_matches || !equal_ignore_ascii_case(digest->sha256, *asset.sha256))
    return pdf_source_failure(StorageError::integrity(
        fmt::format("PDF 源文件 occurrence 内容已变化：asset_file_pk={}, path={}", key, shown)));
  if (::lseek(fd, 0, SEEK_SET) != 0) return pdf_source_failure(pdf_source_io_error("读取缓存文件", path, errno));
  return PdfSourceFile{std::move(path), std::move(opened->fd)};
}

}  // namespace tova::pdf_workspace
