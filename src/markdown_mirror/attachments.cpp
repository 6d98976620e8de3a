/*
 * Plans the image attachment of a mirrored record: keep the file already in the output folder, or
 * stage a new copy in a temporary file. plan_record_attachment_in resolves and opens the source,
 * then works from that one descriptor, so later checks concern the opened file and not whatever
 * the path names by then. It tries the cheapest answer first: a match by stamp, then a match by
 * digest, then a full copy. Both full reads go through copy_and_hash_image_in and are followed by
 * check_source_unchanged, so a digest is used only if the source held still.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "core/crypto.h"
#include "core/fs_util.h"
#include "records/content_browser/labels.h"
#include "markdown_mirror/pass.h"
#include "markdown_mirror/render.h"
#include "markdown_mirror/runtime.h"

namespace tova::markdown_mirror {

namespace mirror_attach {

// The stamp of the opened source, from its descriptor; none for a time before the epoch or out of range.
std::optional<FileStamp> descriptor_stamp(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0 || info.st_mtim.tv_nsec < 0) return std::nullopt;
  const auto seconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
  const auto nanos = static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  // Tests whether the sum below fits in 64 bits before computing it. For 2 seconds and 5
  // nanoseconds the stamp is 2000000005.
  if (seconds > (UINT64_MAX - nanos) / 1'000'000'000ULL) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(info.st_size), seconds * 1'000'000'000ULL + nanos};
}

// Reading to the end leaves the offset there, so the descriptor must be set back before it is read
// again.
Status<> rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return err(os_error_text(errno));
  return ok_status();
}

}  // namespace mirror_attach

std::string_view image_extension(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "png";
    case ImageFormat::Jpeg: return "jpg";
    case ImageFormat::Gif: return "gif";
    case ImageFormat::Webp: return "webp";
    case ImageFormat::Bmp: return "bmp";
  }
  // Reached only for a value outside the enumeration; the switch covers each named format.
  return "png";
}

// Decides by the leading bytes alone; data that is empty or too short for a mark matches nothing.
std::optional<ImageFormat> sniff_image_format(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return ImageFormat::Png;
  if (b.starts_with("\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return ImageFormat::Gif;
  // A WebP file has "RIFF", four bytes of length, then "WEBP" at offset 8. The size test comes
  // first because substr throws when its start lies past the end.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return ImageFormat::Webp;
  if (b.starts_with("BM")) return ImageFormat::Bmp;
  return std::nullopt;
}

std::optional<std::filesystem::path> record_image_source(const MirrorRecord& record) {
  // A redacted record yields no image, even when its source file is known.
  if (record.redacted) return std::nullopt;
  const auto source = mirror_record_source_file(record);
  if (!source || source->empty()) return std::nullopt;
  return std::filesystem::path(*source);
}

// Reads from the descriptor's current offset to the end, so the caller must have it at the start.
// A null destination means hash only, and a null cancel flag means the read cannot be stopped.
Result<CopiedImage> copy_and_hash_image_in(const std::atomic<bool>* cancel, int source_fd, std::uint64_t limit,
                                           TempFile* destination) {
  // Relaxed order is enough, as the flag is a plain signal and no other data is read on the
  // strength of it.
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(std::memory_order_relaxed); };
  if (cancelled()) return err(std::string(kMirrorCancelled));
  Sha256 hash;
  CopiedImage copied;
  std::vector<char> chunk(kImageSniffBytes);
  for (;;) {
    const ssize_t n = ::read(source_fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    if (n == 0) break;
    // Counted and tested before the chunk is hashed or written, so the destination does not
    // receive more than the limit. A file of exactly the limit passes.
    copied.bytes += static_cast<std::uint64_t>(n);
    // The file may have grown since it was opened.
    if (copied.bytes > limit) return err(std::string(kMirrorImageTooLarge));
    hash.update(chunk.data(), static_cast<std::size_t>(n));
    if (destination != nullptr) {
      TOVA_CHECK(destination->write_all(std::string_view(chunk.data(), static_cast<std::size_t>(n))));
    }
    if (cancelled()) return err(std::string(kMirrorCancelled));
  }
  copied.digest = hex_lower(hash.finish());
  return copied;
}

Result<CopiedImage> copy_and_hash_image(const PassContext& pass, int source_fd, std::uint64_t limit,
                                        TempFile* destination) {
  return copy_and_hash_image_in(&pass.runtime.stop_request(), source_fd, limit, destination);
}

// Compares the opened file with what fstat gave at the start. The byte count catches a file that
// grew or shrank during the read; the modification time catches a rewrite of the same length.
Status<> check_source_unchanged(int source_fd, std::uint64_t size_at_open, std::int64_t mtime_s_at_open,
                                std::int64_t mtime_ns_at_open, std::uint64_t bytes_read) {
  struct stat info{};
  if (::fstat(source_fd, &info) != 0) return err(os_error_text(errno));
  if (bytes_read != size_at_open || static_cast<std::uint64_t>(info.st_size) != size_at_open ||
      info.st_mtim.tv_sec != mtime_s_at_open || info.st_mtim.tv_nsec != mtime_ns_at_open) {
    return err(std::string(kMirrorRecordChanged));
  }
  return ok_status();
}

Result<PlannedOutput> plan_record_attachment_in(const RenderScope& scope, const Entry& entry,
                                                const std::filesystem::path& image_source) {
  const auto canonical = canonical_mirror_path(image_source);
  if (!canonical) return err(std::string(kMirrorImageUnavailable));
  if (!scope.config.allow_external_images) {
    // The data folder as the OS resolves it, so a link to it or inside it compares truly.
    const auto data = canonical_mirror_path(scope.data_folder);
    // When the data folder cannot be resolved, the comparison falls back to its path as
    // configured.
    if (!path_within(*canonical, data ? *data : scope.data_folder)) return err(std::string(kMirrorUnsafeImage));
  }
  struct stat info{};
  if (::lstat(canonical->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return err(std::string(kMirrorUnsafeImage));
  // No link followed and no wait on a FIFO swapped in after the check; fstat decides.
  const int raw_fd = ::open(canonical->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw_fd < 0) {
    // With O_NOFOLLOW, ELOOP tells that the last part of the path has become a link since it was
    // resolved, so it is reported as an unsafe image and not as a system error.
    if (errno == ELOOP) return err(std::string(kMirrorUnsafeImage));
    return err(os_error_text(errno));
  }
  const UniqueFd source(raw_fd);
  // Overwrites what lstat found by path; the type, size and times used from here on are those of
  // the opened file.
  if (::fstat(source.get(), &info) != 0) return err(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return err(std::string(kMirrorUnsafeImage));
  const auto size_at_open = static_cast<std::uint64_t>(info.st_size);
  const std::int64_t mtime_s = info.st_mtim.tv_sec;
  const std::int64_t mtime_ns = info.st_mtim.tv_nsec;

  const std::uint64_t limit = scope.config.max_image_mib * kMib;
  if (size_at_open > limit) return err(std::string(kMirrorImageTooLarge));

  // The fast reuse by stamp: no byte of the source is read.
  if (const auto stamp = mirror_attach::descriptor_stamp(info); stamp && scope.cache != nullptr && !scope.verify) {
    if (auto kept = find_reusable_attachment(*scope.cache, mirror_item_key(entry.kind, entry.id), *canonical, *stamp,
                                             scope.output_folder, entry.files)) {
      return PlannedOutput{std::move(*kept), PlannedContent{KeepContent{}}};
    }
  }

  std::vector<char> head(kImageSniffBytes);
  ssize_t got = -1;
  do {
    // pread leaves the offset alone. It may return fewer bytes than asked for, so only the part
    // read is sniffed; an empty file gives an empty view and is refused below.
    got = ::pread(source.get(), head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return err(os_error_text(errno));
  const auto format = sniff_image_format(std::string_view(head.data(), static_cast<std::size_t>(got)));
  if (!format) return err(std::string(kMirrorUnsafeImage));

  // The extension comes from the sniffed bytes, not from the source's name: a PNG stored as
  // "photo.jpg" is written with ".png".
  std::string path = std::string(kAttachmentsPrefix) + mirror_item_key(entry.kind, entry.id) + "." + std::string(image_extension(*format));
  TOVA_CHECK(mirror_attach::rewind(source.get()));

  TOVA_TRY(const std::filesystem::path destination, safe_mirror_join(scope.output_folder, path, false));
  TOVA_TRY(const NodeKind existing, node_kind(destination));
  const auto recorded = entry.files.find(path);
  // Hashing the source first pays off only if a regular file is there and a digest was recorded
  // for it; otherwise one read does both the hashing and the copying.
  if (existing == NodeKind::Regular && recorded != entry.files.end() && !recorded->second.empty()) {
    TOVA_TRY(const CopiedImage hashed, copy_and_hash_image_in(scope.cancel, source.get(), limit, nullptr));
    TOVA_CHECK(check_source_unchanged(source.get(), size_at_open, mtime_s, mtime_ns, hashed.bytes));
    // The hashing pass used up the descriptor. Without this the copy below would read nothing, and
    // its count of 0 bytes would fail the check against the size at opening.
    TOVA_CHECK(mirror_attach::rewind(source.get()));
    if (hashed.digest == recorded->second) return PlannedOutput{std::move(path), PlannedContent{KeepContent{}}};
  }

  TOVA_TRY(const std::filesystem::path target, safe_mirror_join(scope.output_folder, path, true));
  const std::filesystem::path folder = target.parent_path();
  if (folder.empty()) return err(std::string(kMirrorUnsafePath));
  // Dropped on every failure below, which removes the temporary file.
  TOVA_TRY(TempFile staged, create_temp_file(folder));
  TOVA_TRY(const CopiedImage copied, copy_and_hash_image_in(scope.cancel, source.get(), limit, &staged));
  TOVA_CHECK(check_source_unchanged(source.get(), size_at_open, mtime_s, mtime_ns, copied.bytes));
  // The content is flushed before the staged file is handed over, so a failure to write it out
  // surfaces here as an error of this attachment.
  TOVA_CHECK(staged.sync());
  // The digest and size are those of the bytes written to the temporary file, taken during the
  // same read, so they describe the copy itself. Ownership of that file passes to the caller with
  // the plan.
  return PlannedOutput{std::move(path), PlannedContent{StagedContent{std::move(staged), copied.digest, copied.bytes}}};
}

Result<PlannedOutput> plan_record_attachment(PassContext& pass, const Entry& entry,
                                             const std::filesystem::path& image_source) {
  return plan_record_attachment_in(render_scope_of(pass), entry, image_source);
}

}  // namespace tova::markdown_mirror
