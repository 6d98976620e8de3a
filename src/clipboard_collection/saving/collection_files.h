// The small pieces every saver of collected content shares: the mark of an automatically
// collected record, the ids of new collected records, and the temporary file through which a new
// file is published under its final name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "storage/errors.h"

namespace tova {

// {"clipboard_collection": {"collected_at_ms": now}}.
json::Object collection_flags();

// "clipboard-{kind}-{pid}-{unix time in ns, 0 when it does not fit}-{counter}". The process-wide
// counter starts at 1: every part of an id must be a positive number for the id to be recognised
// as a collected one.
std::string collection_record_id(std::string_view kind_word);

// An open, exclusively created temporary file in its target folder. The descriptor is closed when
// the value is dropped; the file itself is not removed.
class CollectionTempFile {
 public:
  CollectionTempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~CollectionTempFile();
  CollectionTempFile(CollectionTempFile&& other) noexcept;
  CollectionTempFile& operator=(CollectionTempFile&&) = delete;
  CollectionTempFile(const CollectionTempFile&) = delete;
  CollectionTempFile& operator=(const CollectionTempFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Writes every byte and flushes the file to the disk; the errno of the failure.
  std::error_code write_all_and_sync(const void* data, std::size_t size);
  void close();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// ".tmp" and six random letters or digits in `folder`, created exclusively (0600); a name clash
// draws again, up to 65,536 attempts ("too many temporary files exist").
Result<CollectionTempFile, std::error_code> create_collection_temp_file(const std::filesystem::path& folder);

// Moves the temporary file to `target` without ever replacing an existing file (an existing
// target is a failure), then flushes the folder.
std::error_code persist_collection_temp_file(const CollectionTempFile& file, const std::filesystem::path& target);

}  // namespace tova
