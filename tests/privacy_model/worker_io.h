// In-memory descriptors for the worker's reading and writing: a memory file holding given bytes,
// read from its start, and one collecting what is written.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "core/fs_util.h"

namespace tova::testing {

inline UniqueFd memory_file_with(std::string_view bytes) {
  UniqueFd fd(::memfd_create("privacy-worker-io", MFD_CLOEXEC));
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n <= 0) return UniqueFd();
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

inline std::string memory_file_text(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tova::testing
