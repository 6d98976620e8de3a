// Reads an export archive back with minizip's unzip side: every entry's header fields and its
// inflated bytes, the CRC checked by minizip when the entry is closed.
#pragma once

#include <minizip/unzip.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tova::testing {

// Walks an archive from its first entry to its last and copies everything into plain structs, so
// tests can inspect it after the file is closed. An archive that cannot be opened gives opened ==
// false and no entries. An entry whose data cannot be read is still listed, with crc_ok left
// false, so callers must check that flag before relying on its content.
struct ZipEntry {
  std::string name;
  unsigned long version_made_by = 0;
  unsigned long flag = 0;
  unsigned long method = 0;
  unsigned long dos_date = 0;
  unsigned long crc = 0;
  unsigned long external_fa = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t bytes_read = 0;  // inflated bytes, kept in `content` only up to the reader's limit
  std::string content;
  bool crc_ok = false;
};

struct ZipContents {
  bool opened = false;
  std::vector<ZipEntry> entries;
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }
  // Returns the first match or null. The pointer leads into entries, so it must not outlive this
  // object.
  const ZipEntry* find(const std::string& name) const {
    for (const auto& e : entries)
      if (e.name == name) return &e;
    return nullptr;
  }
};

inline ZipContents read_zip(const std::filesystem::path& path, std::size_t keep_limit = SIZE_MAX) {
  ZipContents out;
  unzFile zip = unzOpen64(path.c_str());
  if (!zip) return out;
  out.opened = true;
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    char name[4096];
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    ZipEntry e;
    e.name = name;
    e.version_made_by = info.version;
    e.flag = info.flag;
    e.method = info.compression_method;
    e.dos_date = info.dosDate;
    e.crc = info.crc;
    e.external_fa = info.external_fa;
    e.compressed_size = info.compressed_size;
    e.uncompressed_size = info.uncompressed_size;
    if (unzOpenCurrentFile(zip) == UNZ_OK) {
      char buf[65536];
      int n;
      while ((n = unzReadCurrentFile(zip, buf, sizeof buf)) > 0) {
        e.bytes_read += static_cast<std::size_t>(n);
        // Trims the last piece to the limit: with a limit of 100 and 90 bytes kept, 10 more are
        // added. Reading goes on, as the CRC covers the whole entry.
        if (e.content.size() < keep_limit)
          e.content.append(buf, std::min(static_cast<std::size_t>(n), keep_limit - e.content.size()));
      }
      // Here n is 0 at the end of the data and negative on a read error.
      e.crc_ok = n == 0 && unzCloseCurrentFile(zip) == UNZ_OK;
    }
    out.entries.push_back(std::move(e));
  }
  unzClose(zip);
  return out;
}

}  // namespace tova::testing
