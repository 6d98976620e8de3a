/*
 * Reads the first 64 bytes of a file into a fixed buffer and compares a few fields with what a
 * library for this build must carry. The descriptor is closed before any field is looked at, so
 * the later exits only return a result. The checks run from general to specific: magic, word size
 * and byte order, file type, machine.
 */
#include "ocr_engine/pipeline/elf_check.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tova::ocr {
namespace {

#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
constexpr std::string_view kMachineName = "x86_64";
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
constexpr std::string_view kMachineName = "aarch64";
#else
#error "unsupported architecture"
#endif

// Puts the value together byte by byte, whatever the alignment of `p`: 3E 00 gives 0x3E | 0 = 62,
// which is EM_X86_64.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

Result<Unit, std::string> verify_elf_shared_library(const std::filesystem::path& path, std::string_view label) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(fmt::format("missing {} {}: {}", label, path.string(), std::strerror(errno)));
  std::array<unsigned char, 64> header{};
  std::size_t got = 0;
  while (got < header.size()) {
    ssize_t n = ::read(fd, header.data() + got, header.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the cause is kept first.
      int e = errno;
      ::close(fd);
      return err(fmt::format("failed to read {}: {}", path.string(), std::strerror(e)));
    }
    // End of file: `got` stays below 64 and the size check after the loop turns the file away.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < header.size()) return err(std::string("ELF file is too small for a header"));
  auto not_ours = [&] {
    return fmt::format("{} {} is not a 64-bit ELF library for {}", label, path.string(), kMachineName);
  };
  if (std::memcmp(header.data(), ELFMAG, SELFMAG) != 0) return err(std::string("file is not an ELF shared library"));
  // The type field is only readable once the byte order is known to be ours.
  if (header[EI_CLASS] != ELFCLASS64 || header[EI_DATA] != ELFDATA2LSB) return err(not_ours());
  if (le16(header.data() + 16) != ET_DYN) return err(std::string("file is not an ELF shared library"));
  if (le16(header.data() + 18) != kMachine) return err(not_ours());
  return Unit{};
}

}  // namespace tova::ocr
