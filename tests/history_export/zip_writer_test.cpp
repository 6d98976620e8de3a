#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <string>

#include "core/fs_util.h"
#include "history_export/zip_writer.h"
#include "history_export/zip_reader.h"
#include "support/scratch.h"

namespace tova {
namespace {

using testing::read_zip;
using testing::ScratchDir;

std::string pseudo_random_bytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = seed | 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 32);
  }
  return out;
}

std::uint32_t crc_of(const std::string& s) {
  return static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

class ZipWriterTest : public ::testing::Test {
 protected:
  std::filesystem::path archive() const { return dir_.path() / "out.zip"; }
  UniqueFd create() {
    return UniqueFd(::open(archive().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  // Deflates `content` through the spool in pieces of `piece` bytes and adds it as `name`.
  void add_file(ZipWriter& zip, DeflateSpool& spool, const std::string& name, const std::string& content,
                std::size_t piece = kExportCopyChunk) {
    ASSERT_TRUE(spool.begin());
    for (std::size_t at = 0; at < content.size(); at += piece) {
      const std::size_t n = std::min(piece, content.size() - at);
      ASSERT_TRUE(spool.feed(reinterpret_cast<const unsigned char*>(content.data() + at), n));
    }
    ASSERT_TRUE(spool.finish());
    EXPECT_EQ(spool.uncompressed_size(), content.size());
    EXPECT_EQ(spool.crc32(), crc_of(content));
    auto added = zip.add_deflated(name, spool);
    ASSERT_TRUE(added) << added.error();
  }
  ScratchDir dir_;
};

// Spooled files (empty, small, larger than the buffer and incompressible, larger and compressible)
// and a document entry all read back with the fixed options and their bytes.
TEST_F(ZipWriterTest, EntriesReadBackWithFixedOptions) {
  const std::string empty;
  const std::string small = "hello, archive\n";
  const std::string noise = pseudo_random_bytes(300000, 7);
  const std::string text(500000, 'a');
  {
    UniqueFd fd = create();
    ASSERT_GE(fd.get(), 0);
    auto zip = ZipWriter::open(fd.get());
    ASSERT_TRUE(zip) << zip.error();
    DeflateSpool spool(dir_.path());
    add_file(**zip, spool, "files/000001_empty", empty);
    add_file(**zip, spool, "files/000002_small.txt", small);
    EXPECT_FALSE(spool.spool_file_open()) << "small files stay in the buffer";
    add_file(**zip, spool, "files/000003_noise.bin", noise, 65536);
    EXPECT_TRUE(spool.spool_file_open()) << "an incompressible 300 KB file must spill";
    add_file(**zip, spool, "files/000004_text.txt", text, 4096);
    add_file(**zip, spool, "files/000005_again.txt", small);  // the spool is reused after a spill
    ASSERT_TRUE((*zip)->begin_entry("records.json"));
    ASSERT_TRUE((*zip)->write("{\n  \"a\": \"\xe4\xb8\xad\"\n}"));
    ASSERT_TRUE((*zip)->end_entry());
    auto finished = (*zip)->finish();
    ASSERT_TRUE(finished) << finished.error();
  }
  const auto contents = read_zip(archive());
  ASSERT_TRUE(contents.opened);
  EXPECT_EQ(contents.names(),
            (std::vector<std::string>{"files/000001_empty", "files/000002_small.txt", "files/000003_noise.bin",
                                      "files/000004_text.txt", "files/000005_again.txt", "records.json"}));
  const std::vector<std::string> expected = {empty, small, noise, text, small, "{\n  \"a\": \"\xe4\xb8\xad\"\n}"};
  for (std::size_t i = 0; i < contents.entries.size(); ++i) {
    const auto& e = contents.entries[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.content, expected[i]);
    EXPECT_TRUE(e.crc_ok);
    EXPECT_EQ(e.crc, crc_of(expected[i]));
    EXPECT_EQ(e.dos_date, 0x00210000UL);
    EXPECT_EQ(e.external_fa, 0100644UL << 16);
    EXPECT_EQ(e.version_made_by >> 8, 3UL) << "made by Unix";
    EXPECT_EQ(e.method, static_cast<unsigned long>(Z_DEFLATED));
    EXPECT_NE(e.flag & 0x800, 0UL) << "UTF-8 name flag";
  }
  EXPECT_LT(contents.find("files/000004_text.txt")->compressed_size, 10000u) << "deflated, not stored";
}

TEST(ZipEntryZip64, RequestedForLargeFilesAndLargeCompressedForms) {
  struct Case {
    std::uint64_t uncompressed;
    std::uint64_t compressed;
    bool zip64;
  } cases[] = {
      {0, 2, false},
      {4294967294ULL, 1000, false},
      {4294967295ULL, 1000, true},
      {5000000000ULL, 4000000000ULL, true},
      {4000000000ULL, 0xFFFFFFFEULL, false},
      {4000000000ULL, 0xFFFFFFFFULL, true},  // incompressible near 4 GiB: the compressed form is larger
  };
  for (const auto& c : cases)
    EXPECT_EQ(zip_entry_needs_zip64(c.uncompressed, c.compressed), c.zip64) << c.uncompressed << " " << c.compressed;
}

// A device that refuses every write: the writer's failure carries the system's text.
TEST(ZipWriterFailure, WriteErrorsCarryTheSystemText) {
  UniqueFd fd(::open("/dev/full", O_RDWR | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  auto zip = ZipWriter::open(fd.get());
  ASSERT_TRUE(zip) << zip.error();
  Status<> step = (*zip)->begin_entry("records.json");
  if (step) step = (*zip)->write(std::string(200000, 'x'));
  if (step) step = (*zip)->end_entry();
  if (step) step = (*zip)->finish();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), "No space left on device (os error 28)");
}

// Entries that cannot start because the disk is full, each in an archive then dropped: nothing
// minizip allocated for them stays allocated (it keeps an entry's central header when the local
// header cannot be written, unless the entry and the archive are closed).
TEST(ZipWriterFailure, FailedEntryStartsKeepNoMemory) {
  UniqueFd fd(::open("/dev/full", O_RDWR | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  const std::string name = "files/000001_" + std::string(40, 'n') + ".png";
  auto failed_export = [&] {
    auto zip = ZipWriter::open(fd.get());
    ASSERT_TRUE(zip) << zip.error();
    EXPECT_FALSE((*zip)->begin_entry("records.json"));
    EXPECT_FALSE((*zip)->begin_entry(name));
    EXPECT_FALSE((*zip)->finish());
  };
  auto failed_file = [&] {
    auto zip = ZipWriter::open(fd.get());
    ASSERT_TRUE(zip) << zip.error();
    DeflateSpool spool(std::filesystem::temp_directory_path());
    ASSERT_TRUE(spool.begin());
    ASSERT_TRUE(spool.feed(reinterpret_cast<const unsigned char*>(name.data()), name.size()));
    ASSERT_TRUE(spool.finish());
    EXPECT_FALSE((*zip)->add_deflated(name, spool));
  };
  for (const auto& run : {std::function<void()>(failed_export), std::function<void()>(failed_file)}) {
    run();  // whatever is set up once per process
    const std::size_t before = ::mallinfo2().uordblks;
    for (int i = 0; i < 100; ++i) run();
    EXPECT_EQ(::mallinfo2().uordblks, before);
  }
}

}  // namespace
}  // namespace tova
