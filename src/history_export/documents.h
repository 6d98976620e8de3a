// The documents that make an export archive readable without the application: records.json,
// README.txt, history.md and, when some file was left out, missing-files.txt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "history_export/export.h"

namespace tova {

class ZipWriter;

// Adds the documents, in their order, after the copied files. The first failure of the writer is
// returned unchanged.
Status<> write_export_documents(ZipWriter& zip, const ExportSnapshot& snapshot, const std::vector<ExportFileResult>& files,
                                const HistoryExportSummary& summary, std::string_view lang);

std::string_view export_role_label(std::string_view role, std::string_view lang);
std::string_view export_file_status_label(std::string_view status, std::string_view lang);
std::size_t longest_backtick_run(std::string_view text);

// A record time of history.md: local time in RFC 3339 with a numeric offset ("+00:00", never "Z"),
// milliseconds only when not zero; outside the years 0000 to 9999 the plain milliseconds.
std::string export_history_time(std::int64_t timestamp_ms);

// An archive name as a relative Markdown link target: "%", space, "#", "(", ")", "[" and "]"
// percent-encoded, everything else unchanged.
std::string encode_archive_link(std::string_view archive_path);

}  // namespace tova
