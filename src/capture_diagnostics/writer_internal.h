// The capture log writer's active file: appends, and the rebuild in place around whole capture
// sessions when a line would pass the size limit. Used only on the writer thread; exposed for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app_diagnostics/files.h"
#include "capture_diagnostics/record.h"

namespace tova::diag {

struct CaptureRetentionTracker {
  std::optional<std::string> run_id;
  std::unordered_set<std::string> seen_capture_ids;
  std::unordered_set<std::string> truncated_capture_ids;
  std::uint64_t truncation_watermark = 0;
};

// The number after the last "-" of a capture id (an optional "+" allowed); 0 when there is none.
std::uint64_t capture_sequence_of(std::string_view capture_id);
// A copy of the record marked retentionTruncated, serialised, with its line feed.
std::string mark_retention_truncated(const CaptureLogRecord& record);
void note_written_record(CaptureRetentionTracker& tracker, const CaptureLogRecord& record, bool marked);
// ".screenshot-capture.rebuild-<digits>-<digits>.tmp" files and links of the folder, sorted.
IoResult<std::vector<std::filesystem::path>> list_stale_rebuild_files(const std::filesystem::path& folder);

class CaptureLogFile {
 public:
  CaptureLogFile(std::filesystem::path folder, std::string active_file_name,
                 std::uint64_t size_limit = 5'242'880)
      : folder_(std::move(folder)), active_file_name_(std::move(active_file_name)), size_limit_(size_limit) {}

  // Appends one line (a record and its line feed); on error the line is not in the file.
  IoStatus append(std::string line);
  void close_active();
  void reset_tracker() { tracker_ = CaptureRetentionTracker{}; }
  const CaptureRetentionTracker& tracker() const { return tracker_; }
  std::uint64_t active_size() const { return active_size_; }
  std::uint64_t rebuild_counter() const { return rebuild_counter_; }

 private:
  IoStatus open_active();
  IoStatus rebuild(const std::string& incoming);

  std::filesystem::path folder_;
  std::string active_file_name_;
  CaptureRetentionTracker tracker_;
  std::uint64_t size_limit_;
  std::uint64_t active_size_ = 0;
  std::uint64_t rebuild_counter_ = 0;
  FileHandle active_;
  bool created_by_this_run_ = false;
  bool missing_newline_ = false;
};

}  // namespace tova::diag
