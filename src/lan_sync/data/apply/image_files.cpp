/*
 * Stores a received picture under a path derived from the record's wire key and the picture's
 * digest, then registers it as an asset. The directories are checked first; after that a file
 * already at the path is verified and reused, or a temporary file is written, synced and linked
 * into place, and the asset rows follow last. Files made here are listed in created_files, since
 * rolling back the database does not remove them. Release works the other way round, queueing
 * unreferenced managed files for collection, and record privacy goes through a replaceable hook.
 */
#include "lan_sync/data/apply/image_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/fs_util.h"
#include "image_codec/image_codec.h"
#include "lan_sync/local/local_ids.h"
#include "lan_sync/local/image_checks.h"
#include "lan_sync/local/path_reference.h"
#include "lan_sync/model/images.h"
#include "storage/assets.h"
#include "storage/record_kind.h"

namespace tova::lan_sync {

namespace fs = std::filesystem;

namespace {

std::error_code image_errno(int e) { return std::error_code(e, std::system_category()); }

// A path's canonical form, or the I/O error "解析同步图片目录".
Result<fs::path, StorageError> canonical_image_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) return err(io_error_with_path("解析同步图片目录", dir, ec));
  return canonical;
}

Result<Unit, StorageError> require_image_dir_inside_root(const fs::path& root, const fs::path& canonical) {
  if (!relative_path_within(root, canonical)) return err(sync_data_error("同步图片目录超出数据根目录"));
  return Unit{};
}

// Creates each level of `relative` below `root` that is missing and proves that every level is a
// real directory (no link) resolving inside the root, so nothing is written through a link.
Result<Unit, StorageError> prepare_image_directory(const fs::path& root, const fs::path& relative) {
  fs::path level = root;
  for (const fs::path& part : relative) {
    // Levels are handled from the top down: for a/b, root/a is created and checked before root/a/b
    // is made inside it.
    level /= part;
    // An existing entry is accepted for the moment because the lstat below decides whether it is a
    // real directory.
    if (::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST)
      return err(io_error_with_path("创建同步图片目录", level, image_errno(errno)));
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link and report its target directory as
    // if it were the level.
    if (::lstat(level.c_str(), &st) != 0) return err(io_error_with_path("检查同步图片目录", level, image_errno(errno)));
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return err(sync_data_error("同步图片目录不能经过符号链接或文件"));
    TOVA_TRY(fs::path canonical, canonical_image_dir(level));
    TOVA_CHECK(require_image_dir_inside_root(root, canonical));
  }
  return Unit{};
}

// An existing file at the target: kept only when it is a regular file holding exactly the image.
// False when nothing is there.
Result<bool, StorageError> verify_existing_image(const fs::path& target, const ContentAddressedImage& image) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    // Only ENOENT means the path is free. Other failures are returned, as they do not tell whether
    // a file is there.
    if (errno == ENOENT) return false;
    return err(io_error_with_path("检查同步图片", target, image_errno(errno)));
  }
  // The path contains the digest, so a different file here is an error and is not overwritten. The
  // size test avoids needless hashing: a file of 5000 bytes against an image of 4096 ends here.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != image.bytes.size())
    return err(sync_data_error("同步图片的内容寻址路径已被修改"));
  // The entry may change between lstat and open: O_NOFOLLOW makes the open fail on a link, and
  // O_NONBLOCK keeps it from waiting on a pipe.
  UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return err(io_error_with_path("校验同步图片", target, image_errno(errno)));
  Sha256 hasher;
  std::vector<std::uint8_t> block(std::size_t{1} << 20);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(io_error_with_path("校验同步图片", target, image_errno(errno)));
    }
    if (n == 0) break;
    hasher.update(block.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  // Counted again from the bytes read, because the file can grow or shrink after lstat. The digest
  // is compared as lower-case hex, so image.digest must be in that form to match.
  if (total != image.bytes.size() || hex_lower(hasher.finish()) != image.digest)
    return err(sync_data_error("同步图片的内容寻址路径摘要不匹配"));
  return true;
}

// Writes the bytes to a new temporary file beside the target, syncs it and links it in place; the
// temporary name is gone afterwards whatever happened. A target that the link made is listed in
// `created_files` even when a later step failed, so the caller's clean-up removes it.
Result<Unit, StorageError> write_new_image(const fs::path& target, const ContentAddressedImage& image,
                                           std::vector<fs::path>& created_files) {
  // Sharing the target's directory keeps both names on one file system, which a hard link
  // requires.
  const fs::path temporary = target.parent_path() / next_sync_temp_file_name();
  // O_EXCL fails on a name that already exists, so remove_temporary, defined after this succeeds,
  // only removes a file this call created.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return err(io_error_with_path("创建同步图片临时文件", temporary, image_errno(errno)));
  // A failed removal is left to the launch clean-up, which removes stray temporary names.
  auto remove_temporary = [&] { (void)::unlink(temporary.c_str()); };
  std::size_t written = 0;
  while (written < image.bytes.size()) {
    // A write may take fewer bytes than offered: if the first call takes 4096 of 10000, the next
    // one starts at offset 4096 and offers 5904.
    const ssize_t n = ::write(fd.get(), image.bytes.data() + written, image.bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because the unlink in remove_temporary can overwrite errno.
      const int e = errno;
      remove_temporary();
      return err(io_error_with_path("写入同步图片", temporary, image_errno(e)));
    }
    written += static_cast<std::size_t>(n);
  }
  // Synced before the link, so the final name does not appear while the contents could still be
  // lost in a crash.
  if (const int e = fsync_retrying(fd.get()); e != 0) {
    remove_temporary();
    return err(io_error_with_path("写入同步图片", temporary, image_errno(e)));
  }
  auto published = publish_file_no_clobber(temporary, target);
  remove_temporary();
  if (!published) {
    // After a failed Link step the target is not this call's work; listing it would let the
    // caller's clean-up delete a file that another writer may have placed there.
    if (published.error().step != NoClobberPublishError::Step::Link) created_files.push_back(target);
    return err(io_error_with_path("保存同步图片", target, published.error().error));
  }
  created_files.push_back(target);
  return Unit{};
}

std::atomic<std::uint64_t> g_sync_temp_counter{0};

HookSlot<ApplyOcrRecordPrivacyForced> g_privacy_forced;

}  // namespace

// The extension carries no dot, which content_addressed_path adds. Other formats give nullopt,
// which store_synced_image_file turns into an error before it touches the disk.
std::optional<StoredImageType> stored_image_type(image::Format format) {
  switch (format) {
    case image::Format::Png:
      return StoredImageType{"image/png", "png"};
    case image::Format::Jpeg:
      return StoredImageType{"image/jpeg", "jpg"};
    case image::Format::Tiff:
      return StoredImageType{"image/tiff", "tiff"};
    case image::Format::Bmp:
      return StoredImageType{"image/bmp", "bmp"};
    default:
      return std::nullopt;
  }
}

// Width, height and format are measured from the decoded bytes, so callers can hold them against
// declared values; the digest is carried over from the message.
Result<ReceivedSyncImage, StorageError> decode_received_sync_image(const SyncImage& image) {
  TOVA_TRY(std::vector<std::uint8_t> bytes, sync_image_payload_bytes(image));
  TOVA_TRY(DecodedSyncImage decoded, decode_sync_image_bytes(bytes));
  ReceivedSyncImage received;
  received.bytes = std::move(bytes);
  received.sha256 = image.sha256;
  received.width = decoded.width;
  received.height = decoded.height;
  received.format = decoded.format;
  return received;
}

std::string next_sync_temp_file_name() {
  // fetch_add returns the old value, so process 812 gets .sync-812-1.tmp and then .sync-812-2.tmp.
  // The process id separates running processes, and the atomic counter separates threads within
  // one.
  const std::uint64_t n = g_sync_temp_counter.fetch_add(1) + 1;
  return ".sync-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp";
}

// The result is relative to the data root: directory assets/x, digest d and extension png give
// assets/x/K/d.png, where K is the digest of the wire key. Records with different keys thus keep
// separate copies of the same picture.
std::string content_addressed_path(std::string_view wire_key, const ContentAddressedImage& target) {
  std::string path = target.directory;
  path += '/';
  path += wire_key_digest(wire_key);
  path += '/';
  path += target.digest;
  path += '.';
  path += target.extension;
  return path;
}

Result<std::int64_t, StorageError> store_content_addressed_image(const db::Connection& conn, const Storage& storage,
                                                                 std::string_view wire_key,
                                                                 const ContentAddressedImage& target,
                                                                 std::vector<fs::path>& created_files) {
  TOVA_TRY(fs::path root, sync_data_directory(storage));
  const fs::path stored = content_addressed_path(wire_key, target);
  TOVA_TRY(std::string directory, normalize_managed_path(stored.parent_path()));
  TOVA_TRY(std::string managed_path, normalize_managed_path(stored));
  TOVA_CHECK(prepare_image_directory(root, fs::path(directory)));
  const fs::path target_dir = root / directory;
  TOVA_TRY(fs::path canonical_target_dir, canonical_image_dir(target_dir));
  TOVA_CHECK(require_image_dir_inside_root(root, canonical_target_dir));
  const fs::path absolute = target_dir / stored.filename();

  // A verified file is reused and not added to created_files, so the clean-up of a failed apply
  // leaves it for the rows that already use it.
  TOVA_TRY(bool existing, verify_existing_image(absolute, target));
  if (!existing) TOVA_CHECK(write_new_image(absolute, target, created_files));

  // The rows are written only once the file is verified or linked, so is_present is true at the
  // time of registration.
  NewAsset asset;
  asset.kind = target.asset_kind;
  asset.content_sha256 = target.digest;
  asset.media_type = target.media_type;
  asset.byte_size = target.bytes.size();
  asset.status = "available";
  NewAssetFile file;
  file.managed_path = managed_path;
  file.role = target.role;
  file.sha256 = target.digest;
  file.byte_size = target.bytes.size();
  file.is_present = true;
  asset.files.push_back(std::move(file));
  TOVA_TRY(RegisteredAsset registered, register_asset_occurrences(conn, asset));
  // The asset was given a single file, so exactly one key is expected back.
  return expect_single_asset_occurrence(registered.asset_file_pks);
}

Result<std::int64_t, StorageError> store_synced_image_file(const db::Connection& conn, const Storage& storage,
                                                           std::string_view wire_key, const ReceivedSyncImage& image,
                                                           bool rendering, std::vector<fs::path>& created_files) {
  const auto type = stored_image_type(image.format);
  if (!type) return err(sync_data_error("同步图片格式不受支持"));
  ContentAddressedImage target;
  target.bytes = image.bytes;
  target.digest = image.sha256;
  target.extension = std::string(type->extension);
  target.media_type = std::string(type->media_type);
  target.asset_kind = "image";
  // For a folder name f, a rendering goes below assets/annotations/f and a record's own picture
  // below assets/f.
  target.directory =
      std::string(rendering ? "assets/annotations/" : "assets/") + std::string(received_folder_name(wire_key));
  target.role = rendering ? "rendered_png" : "ocr_image";
  return store_content_addressed_image(conn, storage, wire_key, target, created_files);
}

Result<Unit, StorageError> release_synced_asset_file(const db::Connection& conn, std::int64_t asset_file_pk) {
  TOVA_TRY(std::int64_t references, count_asset_file_references(conn, asset_file_pk));
  // With two references left nothing is queued; the file becomes eligible only at a release that
  // finds none.
  if (references > 0) return Unit{};
  TOVA_TRY(
      std::int64_t managed,
      conn.query_i64("SELECT managed_path IS NOT NULL FROM asset_files WHERE asset_file_pk = ?1", {asset_file_pk}));
  // SQL yields 0 or 1 here; a file without a managed path is left alone.
  if (managed == 0) return Unit{};
  const std::int64_t now = tova::clock().now_ms();
  // Queued through the caller's connection rather than unlinked, because a file deleted now could
  // not be brought back if the transaction rolled back.
  TOVA_CHECK(enqueue_asset_file_gc(conn, asset_file_pk, now, now));
  return Unit{};
}

HookSlot<ApplyOcrRecordPrivacyForced>& apply_ocr_record_privacy_forced_slot() { return g_privacy_forced; }

void set_apply_ocr_record_privacy_forced(ApplyOcrRecordPrivacyForced hook) { g_privacy_forced.set(std::move(hook)); }

Result<Unit, StorageError> apply_ocr_record_privacy_forced(const db::Connection& conn, std::string_view record_id) {
  // An installed hook replaces the default completely, and its error is returned as it is; the
  // storage call below runs only when the slot is empty.
  if (auto hook = g_privacy_forced.get()) return hook(conn, record_id);
  return apply_record_privacy_result(conn, RecordKind::Ocr, record_id, std::nullopt);
}

// Takes the same route through the hook, so replacing the hook changes this entry point as well.
Result<Unit, StorageError> refresh_image_record_privacy(const db::Connection& conn, std::string_view record_id) {
  return apply_ocr_record_privacy_forced(conn, record_id);
}

}  // namespace tova::lan_sync
