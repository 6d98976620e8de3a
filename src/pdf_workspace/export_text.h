// The text and Markdown forms of an export, and the two pieces every export writer shares: the
// label of the n-th exported page and the progress message over the command's channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "pdf_workspace/export_options.h"
#include "pdf_workspace/outline.h"

namespace tova {
class ChannelSender;
}

namespace tova::pdf_workspace {

// The label of the n-th exported page (n counts the selection from 0, not page indices): the
// lower-case roman numeral of n + 1 while n < roman_prefix (decimal beyond 3999), then
// page_start + n − roman_prefix in decimal, wrapping modulo 2^32.
std::string export_page_label(std::uint32_t n, std::uint32_t roman_prefix, std::uint32_t page_start);

// One progress message as the page receives it: {"current": pages done, "total": selected pages}.
struct ExportProgressMessage {
  std::uint32_t current = 0;
  std::uint32_t total = 0;
};
const json::Record<ExportProgressMessage>& describe(json::Tag<ExportProgressMessage>);

// Sends one progress message; a message that cannot be sent is dropped.
void send_export_progress(const ChannelSender& channel, std::uint32_t current, std::uint32_t total);
// The export's progress reported over `channel`.
ExportProgress export_progress_over(const ChannelSender& channel);

enum class TextExportForm { Plain, Markdown };

// The file's bytes for the job's selection: per page its outline titles (when `bookmarks` asks and
// `outline` has entries for the page), a heading with its label, and its text without trailing
// white space; two blank lines between pages. Progress goes out before the first page and after
// each one; a set flag before a page gives "导出已取消". Writes nothing: the export writes the bytes.
Result<std::string, std::string> write_text_export(const ExportJob& job, TextExportForm form,
                                                   const std::vector<CollectedOutlineEntry>& outline);

}  // namespace tova::pdf_workspace
