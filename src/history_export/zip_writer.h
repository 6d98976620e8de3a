// The ZIP writer of the history export: minizip over a file descriptor the caller owns, every entry
// with the same fixed options (deflate level 3, 1980-01-01 00:00:00, mode 0100644, UTF-8 names,
// made by Unix), and a deflate spool that lets a file be compressed and checked before its entry
// starts, because minizip cannot take back an entry once it has begun.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs_util.h"
#include "core/result.h"

namespace tova {

// Bytes read from a source file, and deflated, per step.
inline constexpr std::size_t kExportCopyChunk = 65536;

// The temporary files an export makes in the destination's folder are named this prefix, the
// writer's process id, "-", six letters or digits and ".tmp": the process id tells a later export
// whether a leftover's writer is gone.
inline constexpr std::string_view kExportTemporaryPrefix = ".tovaline-export-";

// One file deflated (raw deflate, level 3, window bits -15, memory level 8) with its CRC-32. The
// compressed bytes stay in one 64 KiB buffer while they fit; beyond that they go to an unnamed
// spool file in the archive's folder, created on first need and reused for every later file.
class DeflateSpool {
 public:
  explicit DeflateSpool(std::filesystem::path folder);
  ~DeflateSpool();
  DeflateSpool(const DeflateSpool&) = delete;
  DeflateSpool& operator=(const DeflateSpool&) = delete;

  // Starts a new file; what an unfinished one held is dropped.
  Status<> begin();
  Status<> feed(const unsigned char* data, std::size_t size);
  // Feeds `count` zero bytes (a file's hole), handed to deflate in pieces from `zeros`, `size`
  // bytes that are all zero; the CRC of a whole piece is worked out once, not over every byte.
  Status<> feed_zeros(const unsigned char* zeros, std::size_t size, std::uint64_t count);
  // Ends the deflate stream; afterwards the sizes and the CRC describe the whole file.
  Status<> finish();

  std::uint64_t uncompressed_size() const { return uncompressed_; }
  std::uint64_t compressed_size() const { return compressed_; }
  std::uint32_t crc32() const { return crc_; }

  // Hands the compressed bytes, in order, to `sink` in pieces of at most 64 KiB.
  template <typename Sink>
  Status<> replay(Sink&& sink) {
    if (spilled_ == 0) return sink(std::string_view(reinterpret_cast<const char*>(out_.data()), out_used_));
    return replay_spilled([&](std::string_view piece) { return sink(piece); });
  }

  // Whether a spool file was ever needed (tests).
  bool spool_file_open() const { return spool_.get() >= 0; }

 private:
  Status<> run_deflate(int flush);
  Status<> deflate_piece(const unsigned char* data, std::size_t size);
  Status<> spill();
  Status<> replay_spilled(const std::function<Status<>(std::string_view)>& sink);
  Status<> open_spool_file();

  std::filesystem::path folder_;
  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::vector<unsigned char> out_;
  std::size_t out_used_ = 0;
  std::uint64_t spilled_ = 0;  // bytes of the current file already in the spool file
  std::uint64_t uncompressed_ = 0;
  std::uint64_t compressed_ = 0;
  std::uint32_t crc_ = 0;
  UniqueFd spool_;
};

// A ZIP archive written through minizip onto `fd` (a new, empty file opened for reading and
// writing; the caller keeps it open until the writer is gone). After any failure the archive is
// dropped, as by the destructor, and the writer is spent.
class ZipWriter {
 public:
  static Result<std::unique_ptr<ZipWriter>, std::string> open(int fd);
  // An unfinished archive is dropped: nothing more is written to the file.
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // An entry minizip compresses itself (the documents); never ZIP64.
  Status<> begin_entry(const std::string& name);
  Status<> write(std::string_view data);
  Status<> end_entry();

  // One entry of already deflated bytes. ZIP64 is requested when the file is larger than
  // 4,294,967,294 bytes or its compressed form reaches 0xFFFFFFFF bytes.
  Status<> add_deflated(const std::string& name, DeflateSpool& spool);

  // Writes the central directory. The writer is spent afterwards, whatever the outcome.
  Status<> finish();

  struct Io;

 private:
  ZipWriter() = default;
  // Ok when minizip's `code` is ZIP_OK and no write failed; else drops the archive and fails.
  Status<> check(int code, std::string_view step);
  void drop();
  Status<> open_entry(const std::string& name, bool raw, bool zip64);

  std::unique_ptr<Io> io_;
  void* zip_ = nullptr;
};

// Whether an entry of `uncompressed` bytes that deflated to `compressed` bytes needs ZIP64.
bool zip_entry_needs_zip64(std::uint64_t uncompressed, std::uint64_t compressed);

}  // namespace tova
