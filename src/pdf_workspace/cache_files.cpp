/*
 * Publishes page images into an on-disk cache under names that carry the SHA-256 of their content.
 * A slot path gives the folder, stem and extension; publish_pdf_cache_content lets a callback fill
 * a temporary file beside it, syncs and hashes that file, gives it its final name without
 * overwriting, and checks the result once more. Rendered pages, copied sources and encoded images
 * all take this path and differ only in the callback. Threads share a table of per-slot mutexes
 * and a counter for temporary names. Publishing does not take the slot lock itself: a caller that
 * needs one writer per slot holds lock_pdf_cache_slot around it.
 */
#include "pdf_workspace/cache_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "image_codec/image_codec.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/store.h"

namespace tova::pdf_workspace {

namespace fs = std::filesystem;

// `state` carries no data; it is there because a PoisonGuard is built from a mutex and the value
// it guards.
struct PdfCacheSlotMutex {
  PoisonMutex mutex;
  Unit state;
};

namespace {

std::string pdf_cache_shown(const fs::path& path) { return assets_fs::lossy_text(path); }


// ---------------------------------------------------------------------------------------------
// The lock table: weak entries only, so a slot's mutex lives while somebody holds or waits for it.

using PdfCacheLockMap = std::unordered_map<std::string, std::weak_ptr<PdfCacheSlotMutex>>;

struct PdfCacheLockTable {
  PoisonMutex mutex;
  // Keyed by the exact path text, so two spellings of one file get two locks.
  // prepare_pdf_cache_slot resolves the folder to a single spelling, which makes its result the
  // path to lock.
  PdfCacheLockMap map;  // guarded by mutex
};

PdfCacheLockTable& pdf_cache_lock_table() {
  static PdfCacheLockTable table;
  return table;
}

void unlock_pdf_cache_lock_table(PoisonGuard<PdfCacheLockMap>& held) { held.release(); }

// Returns with the table unlocked; the caller waits on the slot's mutex afterwards. Waiting while
// holding the table would stop requests for every other slot too.
Result<std::shared_ptr<PdfCacheSlotMutex>> find_pdf_cache_slot_lock(const fs::path& slot_path) {
  auto& table = pdf_cache_lock_table();
  table.mutex.lock();
  if (table.mutex.poisoned()) {
    // No guard exists yet at this point, so the mutex is unlocked by hand.
    table.mutex.unlock();
    return err("PDF 缓存槽位锁表已损坏");
  }
  PoisonGuard<PdfCacheLockMap> held(table.mutex, table.map);
  // Swept on each lookup, so entries of slots nobody uses any more do not pile up.
  std::erase_if(*held, [](const auto& entry) { return entry.second.expired(); });
  std::shared_ptr<PdfCacheSlotMutex> slot;
  // A new key starts as an empty weak pointer, whose lock() gives null just as an expired one
  // does, so one test covers both. The new mutex is stored before the table is unlocked, so a
  // second thread asking for the slot gets the same one.
  auto& entry = (*held)[slot_path.native()];
  slot = entry.lock();
  if (!slot) {
    slot = std::make_shared<PdfCacheSlotMutex>();
    entry = slot;
  }
  unlock_pdf_cache_lock_table(held);
  return slot;
}

// ---------------------------------------------------------------------------------------------
// Publishing

std::atomic<std::uint64_t> g_pdf_cache_temp_counter{0};
constexpr int kPdfCacheTempAttempts = 10'000;
constexpr std::size_t kPdfCacheCopyBlock = 8192;

// The writer's temporary file: closed and removed on every way out (normally the publish has
// removed its name already).
struct PdfCacheTempFile {
  // Empty until a file has really been created, which keeps the destructor from removing a file
  // this writer does not own.
  fs::path path;
  UniqueFd fd;
  PdfCacheTempFile() = default;
  // A copy would close the same descriptor and remove the same file a second time.
  PdfCacheTempFile(const PdfCacheTempFile&) = delete;
  PdfCacheTempFile& operator=(const PdfCacheTempFile&) = delete;
  ~PdfCacheTempFile() {
    close();
    if (!path.empty()) discard_temp_file(path);
  }
  void close() {
    // release() takes the number away from the UniqueFd, so it is closed once. A second call finds
    // no descriptor and does nothing, which lets publishing close early and the destructor call
    // this again.
    if (fd.get() >= 0) ::close(fd.release());
  }
};

// Makes names such as ".page-00003-42900000.png.4711.0.tmp" from slot name, process id and
// counter. The file lies in the destination folder, so publishing stays within one file system.
Status<> create_pdf_cache_temp_file(const fs::path& folder, const fs::path& slot_path, PdfCacheTempFile& tmp) {
  auto name = pdf_cache_file_name_of(slot_path);
  const std::string shown_name = name && is_valid_utf8(*name) ? *name : std::string("cache");
  const long pid = static_cast<long>(::getpid());
  for (int attempt = 0; attempt < kPdfCacheTempAttempts; ++attempt) {
    const std::uint64_t n = g_pdf_cache_temp_counter.fetch_add(1);
    fs::path candidate = folder / fmt::format(".{}.{}.{}.tmp", shown_name, pid, n);
    // O_EXCL refuses a name that is already there, such as one left by an ended process with the
    // same id. The loop then takes the next number; other errors would not go away with a new name
    // and end it.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      tmp.path = std::move(candidate);
      tmp.fd = UniqueFd(fd);
      return Unit{};
    }
    const int e = errno;
    if (e != EEXIST)
      return err(fmt::format("创建 PDF 缓存临时文件失败（{}）：{}", pdf_cache_shown(candidate), os_error_text(e)));
  }
  return err(fmt::format("无法为 PDF 缓存槽位分配唯一临时文件：{}", pdf_cache_shown(slot_path)));
}

// Reads the metadata of a file that should hold the content (labelled by `label` on failure),
// hashes it and tells whether size and digest are the content's.
Result<bool> pdf_cache_file_has_identity(const fs::path& path, std::string_view label, std::uint64_t size,
                                         const std::string& digest) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return err(fmt::format("{}（{}）：{}", label, pdf_cache_shown(path), os_error_text(errno)));
  TOVA_TRY(const std::string found, sha256_file_hex(path));
  return static_cast<std::uint64_t>(st.st_size) == size && found == digest;
}

// Any stat failure counts as absent, a dangling link included. Publishing therefore does not rely
// on this answer alone: the step that creates the name refuses an existing one.
bool pdf_cache_path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Lets the PNG encoder write straight to a descriptor, which it borrows and does not close. An
// empty result means success, otherwise it is the error text.
class PdfCacheFdSink final : public image::ByteSink {
 public:
  explicit PdfCacheFdSink(int fd) : fd_(fd) {}
  std::optional<std::string> write(std::span<const std::uint8_t> chunk) override {
    if (assets_fs::write_all(fd_, chunk.data(), chunk.size())) return std::nullopt;
    return os_error_text(errno);
  }

 private:
  int fd_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

std::uint32_t pdf_dpi_bits(float dpi) { return std::bit_cast<std::uint32_t>(dpi); }

// Page 3 at 72 dpi with the prefix "page" gives "page-00003-42900000.png". The bits of the float
// are used, so resolutions that differ only slightly still get separate names.
std::string rendered_slot_file_name(std::string_view prefix, std::uint32_t page_index, std::uint32_t dpi_bits) {
  return fmt::format("{}-{:05}-{:08x}.png", prefix, page_index, dpi_bits);
}

std::string dpi_variant_key(std::uint32_t dpi_bits) { return fmt::format("dpi_bits={:08x}", dpi_bits); }

// A bare "a.png" and the root "/" give none, while "/a.png" gives "/".
std::optional<fs::path> pdf_cache_parent_of(const fs::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

std::optional<std::string> pdf_cache_file_name_of(const fs::path& path) {
  // A path ending in a slash has no file name. The dot names are refused below because they stand
  // for folders.
  if (!path.has_filename()) return std::nullopt;
  std::string name = path.filename().native();
  if (name == "." || name == "..") return std::nullopt;
  return name;
}

// Splits at the last dot: "page.tar.gz" gives "page.tar" and "gz". A leading dot does not start an
// extension, so ".png" is all stem, while "page." has an extension that is present but empty. Both
// parts are views into `name`, which must outlive them.
PdfCacheNameParts split_pdf_cache_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return PdfCacheNameParts{name, std::nullopt};
  return PdfCacheNameParts{name.substr(0, dot), name.substr(dot + 1)};
}

std::optional<fs::path> pdf_cache_data_dir(const Storage& storage) {
  auto data_dir = require_data_dir(storage);
  if (!data_dir) return std::nullopt;
  return std::move(data_dir).value();
}

Result<fs::path> pdf_project_cache_dir(const Storage& storage, std::string_view project_id) {
  const auto data_dir = pdf_cache_data_dir(storage);
  if (!data_dir) return err("当前存储没有磁盘数据目录");
  // Joined as one component: an id that could climb, name the parent or stop early at a NUL is
  // refused before anything exists on disk.
  if (project_id.empty() || project_id == "." || project_id == ".." ||
      project_id.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return err(fmt::format("PDF 项目 id 不能作为单个目录名：{}", lossy_utf8(project_id)));
  // Creates the shared root only; the project's own folder is returned as a path and may not exist
  // yet.
  const fs::path root = *data_dir / kPdfCacheRootFolder;
  if (int e = create_private_folders(root)) return err(os_error_text(e));
  return root / std::string(project_id);
}

Result<fs::path> prepare_pdf_cache_slot(const fs::path& slot_path) {
  const auto folder = pdf_cache_parent_of(slot_path);
  if (!folder) return err(fmt::format("PDF 缓存槽位没有父目录：{}", pdf_cache_shown(slot_path)));
  if (int e = create_private_folders(*folder))
    return err(fmt::format("创建 PDF 缓存槽位目录失败（{}）：{}", pdf_cache_shown(*folder), os_error_text(e)));
  // The folder is resolved, not the whole path, because the slot's file need not exist. It has to
  // be created first, since a missing folder has no canonical form.
  auto canonical = assets_fs::canonical(*folder);
  if (!canonical)
    return err(fmt::format("解析 PDF 缓存槽位目录失败（{}）：{}", pdf_cache_shown(*folder),
                           os_error_text(canonical.error().value())));
  const auto name = pdf_cache_file_name_of(slot_path);
  if (!name) return err(fmt::format("PDF 缓存槽位没有文件名：{}", pdf_cache_shown(slot_path)));
  return *canonical / *name;
}

// Puts the digest between stem and extension: "page-00003-42900000.png" becomes
// "page-00003-42900000-{sha256}.png" in the same folder. Different content for one slot thus gets
// different names.
Result<fs::path> content_addressed_cache_path(const fs::path& slot_path, std::string_view sha256) {
  const auto folder = pdf_cache_parent_of(slot_path);
  if (!folder) return err(fmt::format("PDF 缓存槽位没有父目录：{}", pdf_cache_shown(slot_path)));
  const auto name = pdf_cache_file_name_of(slot_path);
  const PdfCacheNameParts parts = name ? split_pdf_cache_file_name(*name) : PdfCacheNameParts{};
  if (!name || !is_valid_utf8(parts.stem))
    return err(fmt::format("PDF 缓存槽位文件名不是有效 UTF-8：{}", pdf_cache_shown(slot_path)));
  if (!parts.extension || !is_valid_utf8(*parts.extension))
    return err(fmt::format("PDF 缓存槽位缺少扩展名：{}", pdf_cache_shown(slot_path)));
  return *folder / fmt::format("{}-{}.{}", parts.stem, sha256, *parts.extension);
}

Result<PdfCacheSlotGuard> lock_pdf_cache_slot(const fs::path& slot_path) {
  TOVA_TRY(auto slot, find_pdf_cache_slot_lock(slot_path));
  PdfCacheSlotMutex& held = *slot;
  held.mutex.lock();
  if (held.mutex.poisoned()) {
    held.mutex.unlock();
    return err(fmt::format("PDF 缓存槽位锁已损坏：{}", pdf_cache_shown(slot_path)));
  }
  // The guard takes over the shared pointer along with the lock, so the mutex cannot be destroyed
  // while held. `held` stays valid after the move, as only the ownership changes hands.
  return PdfCacheSlotGuard(std::move(slot), PoisonGuard<Unit>(held.mutex, held.state));
}

// Holders and waiting threads each own a reference, so one of each gives 2. An expired entry not
// yet swept gives 0, and a slot without an entry gives none.
std::optional<long> pdf_cache_slot_lock_entry(const fs::path& slot_path) {
  auto& table = pdf_cache_lock_table();
  PoisonLock held(table.mutex);
  const auto it = table.map.find(slot_path.native());
  if (it == table.map.end()) return std::nullopt;
  return it->second.use_count();
}

Result<PublishedCacheFile> publish_pdf_cache_content(const fs::path& slot_path, const PdfCacheContentStep& content) {
  const auto folder = pdf_cache_parent_of(slot_path);
  if (!folder) return err(fmt::format("PDF 缓存槽位没有父目录：{}", pdf_cache_shown(slot_path)));
  if (int e = create_private_folders(*folder))
    return err(fmt::format("创建 PDF 缓存目录失败（{}）：{}", pdf_cache_shown(*folder), os_error_text(e)));

  PdfCacheTempFile tmp;
  TOVA_CHECK(create_pdf_cache_temp_file(*folder, slot_path, tmp));
  // The step writes the bytes and reports the image's dimensions; the descriptor stays owned by
  // `tmp`. If it fails, the function returns here and `tmp` removes the partial file.
  TOVA_TRY(const PdfCacheImageSize size, content(tmp.fd.get()));
  // Synced before the final name exists, so that name does not come to stand for bytes that have
  // not reached the disk.
  if (int e = fsync_retrying(tmp.fd.get()))
    return err(fmt::format("落盘 PDF 缓存临时文件失败（{}）：{}", pdf_cache_shown(tmp.path), os_error_text(e)));
  tmp.close();

  struct stat st {};
  if (::stat(tmp.path.c_str(), &st) != 0)
    return err(fmt::format("读取 PDF 缓存临时文件失败（{}）：{}", pdf_cache_shown(tmp.path), os_error_text(errno)));
  const auto byte_size = static_cast<std::uint64_t>(st.st_size);
  if (byte_size == 0) return err(fmt::format("拒绝发布空的 PDF 缓存文件：{}", pdf_cache_shown(slot_path)));
  // Hashed from the file itself, so the digest covers what was stored, whatever the step meant to
  // write. The final name can be formed only now.
  TOVA_TRY(const std::string digest, sha256_file_hex(tmp.path));
  TOVA_TRY(const fs::path final_path, content_addressed_cache_path(slot_path, digest));
  const std::string shown_final = pdf_cache_shown(final_path);

  bool created = false;
  if (pdf_cache_path_exists(final_path)) {
    // The name promises this content, but the file may have been altered since, so size and digest
    // are compared. A mismatch is reported and the existing file is left as it is.
    TOVA_TRY(const bool same, pdf_cache_file_has_identity(final_path, "读取既有 PDF 缓存失败", byte_size, digest));
    if (!same) return err(fmt::format("内容寻址 PDF 缓存身份冲突：{}", shown_final));
    if (::unlink(tmp.path.c_str()) != 0) return err(fmt::format("清理重复 PDF 缓存临时文件失败：{}", os_error_text(errno)));
  } else if (auto linked = publish_file_no_clobber(tmp.path, final_path); linked) {
    // Set in this branch only: content that was already there, or that another writer published
    // first, is returned with `created` false.
    created = true;
  } else if (linked.error().error.value() == EEXIST || pdf_cache_path_exists(final_path)) {
    // Another writer published the same name meanwhile: fine when it holds the same content.
    TOVA_TRY(const bool same,
             pdf_cache_file_has_identity(final_path, "读取并发发布的 PDF 缓存失败", byte_size, digest));
    if (!same) return err(fmt::format("并发发布的内容寻址 PDF 缓存身份冲突：{}", shown_final));
    if (::unlink(tmp.path.c_str()) != 0) return err(fmt::format("清理并发缓存临时文件失败：{}", os_error_text(errno)));
  } else {
    return err(fmt::format("原子发布 PDF 缓存失败（{}）：{}", shown_final, os_error_text(linked.error().error.value())));
  }

  // Runs after all three successful branches, so a freshly published file is read back as well.
  // The returned digest and size have then been checked under the final path.
  TOVA_TRY(const bool still_same, pdf_cache_file_has_identity(final_path, "复核 PDF 缓存失败", byte_size, digest));
  if (!still_same) return err(fmt::format("PDF 缓存原子发布后身份复核失败：{}", shown_final));
  // `tmp` removes whatever is left of the temporary name on the way out.
  return PublishedCacheFile{final_path, digest, byte_size, size.width, size.height, created};
}

Result<PublishedCacheFile> render_page_into_cache(const fs::path& slot_path, const PdfCacheContentStep& render_page_png) {
  return publish_pdf_cache_content(slot_path, render_page_png);
}

// The dimensions are passed on as given and are not read from the source.
Result<PublishedCacheFile> publish_pdf_cache_copy(const fs::path& slot_path, const fs::path& source, std::uint32_t width,
                                                  std::uint32_t height) {
  return publish_pdf_cache_content(slot_path, [&](int fd) -> Result<PdfCacheImageSize> {
    UniqueFd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (src.get() < 0) return err(fmt::format("打开预处理源图失败：{}", os_error_text(errno)));
    std::array<std::uint8_t, kPdfCacheCopyBlock> block{};
    for (;;) {
      const ssize_t n = ::read(src.get(), block.data(), block.size());
      if (n < 0) {
        // An interrupted read has delivered nothing, so it is simply repeated. A file of 20000
        // bytes arrives in blocks of up to 8192, for example 8192, 8192 and 3616.
        if (errno == EINTR) continue;
        return err(fmt::format("拷贝原图失败：{}", os_error_text(errno)));
      }
      if (n == 0) break;
      if (!assets_fs::write_all(fd, block.data(), static_cast<std::size_t>(n)))
        return err(fmt::format("拷贝原图失败：{}", os_error_text(errno)));
    }
    return PdfCacheImageSize{width, height};
  });
}

Status<> write_cache_png(int fd, const image::Image& image) {
  PdfCacheFdSink sink(fd);
  auto encoded = image::encode_png_into(image, sink);
  if (!encoded) return err(std::move(encoded).error().text);
  return Unit{};
}

// Takes bare RGBA rows, so pixels already in a buffer need not be put into an Image first.
Status<> write_cache_png_raw(int fd, std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  PdfCacheFdSink sink(fd);
  auto encoded = image::encode_raw_png_into(rgba, width, height, image::ColorType::Rgba8, sink);
  if (!encoded) return err(std::move(encoded).error().text);
  return Unit{};
}

Result<PublishedCacheFile> publish_pdf_cache_image(const fs::path& slot_path, const image::Image& image) {
  return publish_pdf_cache_content(slot_path, [&](int fd) -> Result<PdfCacheImageSize> {
    if (auto written = write_cache_png(fd, image); !written)
      return err(fmt::format("写入预处理 PNG 失败：{}", written.error()));
    return PdfCacheImageSize{image.width, image.height};
  });
}

Result<std::string> sha256_file_hex(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return err(fmt::format("打开缓存文件失败（{}）：{}", pdf_cache_shown(path), os_error_text(errno)));
  auto digest = assets_fs::sha256_of_fd(fd.get());
  if (!digest) return err(fmt::format("读取缓存文件失败（{}）：{}", pdf_cache_shown(path), os_error_text(digest.error())));
  return std::move(digest->sha256);
}

// Reads just the first 24 bytes, enough for the signature and the start of the header chunk,
// without decoding the image. A shorter file, a read error or a different signature gives none.
std::optional<PdfCacheImageSize> read_png_dimensions(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::array<std::uint8_t, 24> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  if (head[0] != 0x89 || head[1] != 'P' || head[2] != 'N' || head[3] != 'G') return std::nullopt;
  // Each byte is widened before the shift, because a byte of 128 or more shifted by 24 would not
  // fit a signed int.
  auto be32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(head[at]) << 24 | static_cast<std::uint32_t>(head[at + 1]) << 16 |
           static_cast<std::uint32_t>(head[at + 2]) << 8 | static_cast<std::uint32_t>(head[at + 3]);
  };
  // In a PNG the width follows the 8-byte signature, the chunk length and the chunk type, hence
  // 16, and the height comes 4 bytes later. The bytes 00 00 02 53 read as 595.
  return PdfCacheImageSize{be32(16), be32(20)};
}

}  // namespace tova::pdf_workspace
