#include "history_export/zip_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/zip.h>
#include <zlib.h>

#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace tova {

namespace {

constexpr int kLevel = 3;
constexpr int kMemLevel = 8;
constexpr uLong kDosDate = 0x00210000;                  // 1980-01-01 00:00:00
constexpr uLong kExternalAttributes = 0100644UL << 16;  // a regular file, rw-r--r--
constexpr uLong kMadeByUnix = (3UL << 8) | 45;          // host Unix, version 4.5 (ZIP64-aware)
constexpr uLong kUtf8NameFlag = 1UL << 11;


}  // namespace

bool zip_entry_needs_zip64(std::uint64_t uncompressed, std::uint64_t compressed) {
  return uncompressed > 4294967294ULL || compressed >= 0xFFFFFFFFULL;
}

// ---------------------------------------------------------------------------------------------
// Deflate spool

struct DeflateSpool::Stream {
  z_stream z{};
  bool ready = false;
  ~Stream() {
    if (ready) deflateEnd(&z);
  }
};

DeflateSpool::DeflateSpool(std::filesystem::path folder)
    : folder_(std::move(folder)), stream_(std::make_unique<Stream>()), out_(kExportCopyChunk) {}

DeflateSpool::~DeflateSpool() = default;

Status<> DeflateSpool::begin() {
  if (!stream_->ready) {
    if (deflateInit2(&stream_->z, kLevel, Z_DEFLATED, -MAX_WBITS, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
      return err(std::string("deflate could not start: out of memory"));
    stream_->ready = true;
  } else if (deflateReset(&stream_->z) != Z_OK) {
    return err(std::string("deflate could not restart"));
  }
  out_used_ = 0;
  spilled_ = 0;
  uncompressed_ = 0;
  compressed_ = 0;
  crc_ = static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
  return ok_status();
}

Status<> DeflateSpool::open_spool_file() {
  int fd = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
    // No unnamed files on this file system: a named one, removed at once.
    std::string name =
        (folder_ / fmt::format("{}{}-XXXXXX.tmp", kExportTemporaryPrefix, static_cast<long>(::getpid()))).string();
    fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return err(os_error_text(errno));
  spool_ = UniqueFd(fd);
  return ok_status();
}

Status<> DeflateSpool::spill() {
  if (out_used_ == 0) return ok_status();
  if (spool_.get() < 0) TOVA_CHECK(open_spool_file());
  if (int e = pwrite_all(spool_.get(), out_.data(), out_used_, spilled_)) return err(os_error_text(e));
  spilled_ += out_used_;
  out_used_ = 0;
  return ok_status();
}

Status<> DeflateSpool::run_deflate(int flush) {
  z_stream& z = stream_->z;
  for (;;) {
    if (out_used_ == out_.size()) TOVA_CHECK(spill());
    z.next_out = out_.data() + out_used_;
    z.avail_out = static_cast<uInt>(out_.size() - out_used_);
    const int rc = deflate(&z, flush);
    const std::size_t produced = (out_.size() - out_used_) - z.avail_out;
    out_used_ += produced;
    compressed_ += produced;
    if (rc == Z_STREAM_END) return ok_status();
    if (rc != Z_OK && rc != Z_BUF_ERROR) return err(fmt::format("deflate failed (zlib error {})", rc));
    // More input is wanted (or, when finishing, the end was not written yet for lack of room).
    if (flush == Z_NO_FLUSH && z.avail_in == 0) return ok_status();
    if (rc == Z_BUF_ERROR && z.avail_out != 0) return err(std::string("deflate made no progress"));
  }
}

Status<> DeflateSpool::deflate_piece(const unsigned char* data, std::size_t size) {
  stream_->z.next_in = const_cast<unsigned char*>(data);
  stream_->z.avail_in = static_cast<uInt>(size);
  TOVA_CHECK(run_deflate(Z_NO_FLUSH));
  uncompressed_ += size;
  return ok_status();
}

Status<> DeflateSpool::feed(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    // zlib counts input in 32-bit units.
    const std::size_t piece = std::min<std::size_t>(size, std::numeric_limits<uInt>::max());
    crc_ = static_cast<std::uint32_t>(::crc32(crc_, data, static_cast<uInt>(piece)));
    TOVA_CHECK(deflate_piece(data, piece));
    data += piece;
    size -= piece;
  }
  return ok_status();
}

Status<> DeflateSpool::feed_zeros(const unsigned char* zeros, std::size_t size, std::uint64_t count) {
  const std::size_t whole = std::min<std::size_t>(size, std::numeric_limits<uInt>::max());
  std::optional<std::pair<uLong, uLong>> whole_crc;  // a whole piece's CRC and the step that appends it
  while (count > 0) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, whole));
    if (piece == whole) {
      if (!whole_crc) whole_crc.emplace(::crc32(0L, zeros, static_cast<uInt>(whole)), ::crc32_combine_gen64(whole));
      crc_ = static_cast<std::uint32_t>(::crc32_combine_op(crc_, whole_crc->first, whole_crc->second));
    } else {
      crc_ = static_cast<std::uint32_t>(::crc32(crc_, zeros, static_cast<uInt>(piece)));
    }
    TOVA_CHECK(deflate_piece(zeros, piece));
    count -= piece;
  }
  return ok_status();
}

Status<> DeflateSpool::finish() {
  stream_->z.next_in = nullptr;
  stream_->z.avail_in = 0;
  TOVA_CHECK(run_deflate(Z_FINISH));
  // Once anything went to the spool file, all of it goes there, so replay reads one place.
  if (spilled_ > 0) TOVA_CHECK(spill());
  return ok_status();
}

Status<> DeflateSpool::replay_spilled(const std::function<Status<>(std::string_view)>& sink) {
  std::uint64_t offset = 0;
  while (offset < spilled_) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out_.size(), spilled_ - offset));
    const ssize_t n = ::pread(spool_.get(), out_.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    if (n == 0) return err(std::string("the export spool file ended early"));
    TOVA_CHECK(sink(std::string_view(reinterpret_cast<const char*>(out_.data()), static_cast<std::size_t>(n))));
    offset += static_cast<std::uint64_t>(n);
  }
  // The buffer now holds spool bytes, not this file's tail: start clean.
  out_used_ = 0;
  return ok_status();
}

// ---------------------------------------------------------------------------------------------
// minizip over a descriptor

// The stream minizip writes through: positioned writes on the borrowed descriptor, the first
// system error kept for the error text. After that error, and once the archive is being dropped,
// nothing more is written.
struct ZipWriter::Io {
  int fd = -1;
  std::uint64_t pos = 0;
  int error = 0;
  bool discarding = false;
};

namespace {

using Io = ZipWriter::Io;

voidpf ZCALLBACK io_open(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK io_read(voidpf, voidpf stream, void* buf, uLong size) {
  auto* io = static_cast<Io*>(stream);
  for (;;) {
    const ssize_t n = ::pread(io->fd, buf, size, static_cast<off_t>(io->pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (!io->error) io->error = errno;
      return 0;
    }
    io->pos += static_cast<std::uint64_t>(n);
    return static_cast<uLong>(n);
  }
}

// Every write is reported to minizip as done, even one that failed: minizip's own error path when
// an entry's local header cannot be written keeps the entry's central header allocated, and no
// later call frees it. The writer reads the kept error after each minizip call instead, and closes
// the archive on the first one.
uLong ZCALLBACK io_write(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* io = static_cast<Io*>(stream);
  if (io->discarding || io->error) return size;
  if (int e = pwrite_all(io->fd, buf, size, io->pos)) {
    io->error = e;
    return size;
  }
  io->pos += size;
  return size;
}

ZPOS64_T ZCALLBACK io_tell(voidpf, voidpf stream) { return static_cast<Io*>(stream)->pos; }

long ZCALLBACK io_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* io = static_cast<Io*>(stream);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: io->pos = offset; return 0;
    case ZLIB_FILEFUNC_SEEK_CUR: io->pos += offset; return 0;
    case ZLIB_FILEFUNC_SEEK_END: {
      struct stat st {};
      if (::fstat(io->fd, &st) != 0) {
        if (!io->error) io->error = errno;
        return -1;
      }
      io->pos = static_cast<std::uint64_t>(st.st_size) + offset;
      return 0;
    }
    default: return -1;
  }
}

int ZCALLBACK io_close(voidpf, voidpf) { return 0; }  // the caller owns the descriptor

int ZCALLBACK io_error(voidpf, voidpf stream) { return static_cast<Io*>(stream)->error; }

}  // namespace

Result<std::unique_ptr<ZipWriter>, std::string> ZipWriter::open(int fd) {
  std::unique_ptr<ZipWriter> writer(new ZipWriter());
  writer->io_ = std::make_unique<Io>();
  writer->io_->fd = fd;
  zlib_filefunc64_def functions{};
  functions.zopen64_file = io_open;
  functions.zread_file = io_read;
  functions.zwrite_file = io_write;
  functions.ztell64_file = io_tell;
  functions.zseek64_file = io_seek;
  functions.zclose_file = io_close;
  functions.zerror_file = io_error;
  functions.opaque = writer->io_.get();
  writer->zip_ = zipOpen2_64("archive", APPEND_STATUS_CREATE, nullptr, &functions);
  if (!writer->zip_) {
    if (writer->io_->error) return err(os_error_text(writer->io_->error));
    return err(std::string("the ZIP writer could not start"));
  }
  return writer;
}

ZipWriter::~ZipWriter() { drop(); }

void ZipWriter::drop() {
  if (!zip_) return;
  // Only frees minizip's state (an open entry's with it): the file is being thrown away.
  io_->discarding = true;
  zipClose(zip_, nullptr);
  zip_ = nullptr;
}

Status<> ZipWriter::check(int code, std::string_view step) {
  if (code == ZIP_OK && !io_->error) return ok_status();
  // The archive cannot be completed after any failure; closing it now releases the entry and the
  // archive whatever minizip had begun.
  drop();
  if (io_->error) return err(os_error_text(io_->error));
  return err(fmt::format("ZIP writer failed to {} (minizip error {})", step, code));
}

Status<> ZipWriter::open_entry(const std::string& name, bool raw, bool zip64) {
  if (!zip_) return err(std::string("the ZIP archive is already finished"));
  zip_fileinfo info{};
  info.dosDate = kDosDate;
  info.internal_fa = 0;
  info.external_fa = kExternalAttributes;
  const int rc = zipOpenNewFileInZip4_64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, kLevel,
                                         raw ? 1 : 0, -MAX_WBITS, kMemLevel, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix,
                                         kUtf8NameFlag, zip64 ? 1 : 0);
  return check(rc, "start an entry");
}

Status<> ZipWriter::begin_entry(const std::string& name) { return open_entry(name, false, false); }

Status<> ZipWriter::write(std::string_view data) {
  if (!zip_) return err(std::string("the ZIP archive is already finished"));
  while (!data.empty()) {
    const std::size_t piece = std::min<std::size_t>(data.size(), 1u << 30);
    const int rc = zipWriteInFileInZip(zip_, data.data(), static_cast<unsigned>(piece));
    TOVA_CHECK(check(rc, "write an entry"));
    data.remove_prefix(piece);
  }
  return ok_status();
}

Status<> ZipWriter::end_entry() {
  if (!zip_) return err(std::string("the ZIP archive is already finished"));
  return check(zipCloseFileInZip(zip_), "close an entry");
}

Status<> ZipWriter::add_deflated(const std::string& name, DeflateSpool& spool) {
  TOVA_CHECK(open_entry(name, true, zip_entry_needs_zip64(spool.uncompressed_size(), spool.compressed_size())));
  TOVA_CHECK(spool.replay([&](std::string_view piece) { return write(piece); }));
  return check(zipCloseFileInZipRaw64(zip_, spool.uncompressed_size(), spool.crc32()), "close an entry");
}

Status<> ZipWriter::finish() {
  if (!zip_) return err(std::string("the ZIP archive is already finished"));
  const int rc = zipClose(zip_, nullptr);
  zip_ = nullptr;
  return check(rc, "write the central directory");
}

}  // namespace tova
