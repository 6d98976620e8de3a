/*
 * Inflates a gzip file into one string through a fixed 64 KiB buffer.
 */
#include "support/gzip_text.h"

#include <zlib.h>

namespace tova::testing {

std::optional<std::string> read_gzip_text(const std::filesystem::path& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char buffer[1 << 16];
  int got = 0;
  while ((got = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  // gzread returns 0 at the end and -1 on error, which discards the text.
  const bool whole = got == 0;
  gzclose(file);
  if (!whole) return std::nullopt;
  return text;
}

}  // namespace tova::testing
