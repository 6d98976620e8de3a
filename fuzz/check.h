// Shared by the fuzz targets: a broken invariant is reported with the text that broke it and ends
// in a trap, so libFuzzer keeps the input as a crash file.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tova_fuzz {

// Printable form of arbitrary bytes, cut after `limit` bytes.
inline std::string shown(std::string_view bytes, std::size_t limit = 400) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (bytes.size() > limit) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

[[noreturn]] inline void fail(const char* file, int line, const char* condition, const std::string& detail) {
  std::fprintf(stderr, "\n== invariant failed at %s:%d: %s\n%s\n", file, line, condition, detail.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

// A new folder a target may write in, under $TOVALINE_FUZZ_SCRATCH when set (scripts/fuzz.sh sets it
// and removes it afterwards), else under /dev/shm (no disk syncs) or /tmp.
inline std::string make_scratch_folder(const char* target) {
  std::string root;
  if (const char* env = std::getenv("TOVALINE_FUZZ_SCRATCH"); env && env[0] == '/') {
    root = env;
  } else {
    struct stat st {};
    root = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  }
  std::string path = root + "/tovaline-fuzz-" + target + "-XXXXXX";
  if (!::mkdtemp(path.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  return path;
}

}  // namespace tova_fuzz

// `detail` is only evaluated when the check fails.
#define FUZZ_CHECK(condition, detail)                                   \
  do {                                                                  \
    if (!(condition)) ::tova_fuzz::fail(__FILE__, __LINE__, #condition, (detail)); \
  } while (0)
