/*
 * Builds the Markdown and plain text forms of an export in one string, and supplies page labels
 * and progress messages. Pages are taken in selection order, each with its outline titles, a
 * labelled heading and its normalised text. Cancellation is checked before each page and progress
 * reported after it, so a stopped export returns no partial text.
 */
#include "pdf_workspace/export_text.h"

#include <exception>

#include "commands/command_registry.h"
#include "core/text_util.h"
#include "core/json_record.h"
#include "pdf_workspace/latex_symbols.h"

namespace tova::pdf_workspace {

namespace {

struct ExportRomanDigit {
  std::uint32_t value;
  const char* letters;
};
// Values must fall from large to small, with the subtractive pairs in their places, for the greedy
// loop to work: 1994 takes m, cm, xc and iv, giving "mcmxciv".
constexpr ExportRomanDigit kExportRomanDigits[] = {{1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"},
                                                   {90, "xc"},  {50, "l"},   {40, "xl"}, {10, "x"},   {9, "ix"},
                                                   {5, "v"},    {4, "iv"},   {1, "i"}};

std::string export_roman_numeral(std::uint32_t number) {
  std::string out;
  for (const auto& digit : kExportRomanDigits) {
    while (number >= digit.value) {
      out += digit.letters;
      number -= digit.value;
    }
  }
  return out;
}

// The text without trailing characters of the Unicode White_Space property.
std::string_view export_trim_trailing_space(std::string_view text) {
  // The trimmed view lies inside text, so its end marks the cut and leading space survives: "  ab
  // \n" keeps its first 4 characters.
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - text.data()));
}

}  // namespace

std::string export_page_label(std::uint32_t n, std::uint32_t roman_prefix, std::uint32_t page_start) {
  if (n < roman_prefix) {
    // n < roman_prefix ≤ 2^32 − 1, so n + 1 does not wrap.
    const std::uint32_t number = n + 1;
    return number <= 3999 ? export_roman_numeral(number) : std::to_string(number);
  }
  // Unsigned arithmetic wraps, so an overflow in the sum is undone by the subtraction. With
  // roman_prefix 2 and page_start 5, n = 0, 1, 2 give "i", "ii", "5".
  return std::to_string(static_cast<std::uint32_t>(page_start + n - roman_prefix));
}

const json::Record<ExportProgressMessage>& describe(json::Tag<ExportProgressMessage>) {
  static const auto& r = json::describe_record<ExportProgressMessage>("ExportProgress", [](auto& r) {
    r.field("current", &ExportProgressMessage::current).required();
    r.field("total", &ExportProgressMessage::total).required();
  });
  return r;
}

void send_export_progress(const ChannelSender& channel, std::uint32_t current, std::uint32_t total) {
  try {
    channel.send(json::encode(ExportProgressMessage{current, total}));
  } catch (...) {
    // Progress is a courtesy to the page; the export goes on without it.
  }
}

ExportProgress export_progress_over(const ChannelSender& channel) {
  return [channel](std::uint32_t current, std::uint32_t total) { send_export_progress(channel, current, total); };
}

Result<std::string, std::string> write_text_export(const ExportJob& job, TextExportForm form,
                                                   const std::vector<CollectedOutlineEntry>& outline) {
  const bool markdown = form == TextExportForm::Markdown;
  const auto total = static_cast<std::uint32_t>(job.selection.size());
  auto report = [&](std::uint32_t current) {
    // Calling an empty std::function throws, so a job without a progress callback is skipped here.
    if (job.progress) job.progress(current, total);
  };
  std::string out;
  report(0);
  std::uint32_t n = 0;
  for (const std::uint32_t page_index : job.selection) {
    TOVA_CHECK(check_export_cancelled(job.flag));
    // The label follows the position in the selection, not the page index.
    const std::string label = export_page_label(n, job.options.roman_prefix, job.options.page_start);
    if (n > 0) out += "\n\n";
    if (job.options.bookmarks) {
      for (const auto& entry : outline) {
        // The sign is tested before the cast, since -1 would turn into 4294967295.
        if (entry.page_index < 0 || static_cast<std::uint32_t>(entry.page_index) != page_index) continue;
        out += markdown ? "# " : "===== ";
        out += entry.title;
        out += markdown ? "\n\n" : " =====\n\n";
      }
    }
    out += markdown ? "## 第 " : "----- 第 ";
    out += label;
    out += markdown ? " 页\n\n" : " 页 -----\n\n";
    const auto text = job.page_texts.find(page_index);
    // A copy per page: the symbol normalisation gives a new text.
    const std::string page_text = text == job.page_texts.end() ? std::string() : normalize_latex_symbols(text->second);
    out += export_trim_trailing_space(page_text);
    out += '\n';
    ++n;
    report(n);
  }
  return out;
}

}  // namespace tova::pdf_workspace
