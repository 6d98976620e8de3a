// The text and Markdown exports byte for byte: labels, outline titles, page separation, trailing
// white space, progress and cancellation between pages.
#include "pdf_workspace/export_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "commands/command_registry.h"

namespace tova::pdf_workspace {
namespace {

// Pins the text export from the single page label up to the finished bytes, then its progress
// reports and cancellation. The fixture's job() builds an export over four fixed pages, and
// written() runs it and returns the bytes for comparison with literals. Progress callbacks append
// to one vector held by the fixture, so a job must not outlive its fixture and the reports of
// several runs in one test add up. The last test needs no job and drives the channel sender
// directly.
TEST(ExportPageLabelTest, RomanPrefixThenArabicFromPageStartWrapping) {
  // The position n counts from 0. Positions below roman_prefix are numbered from i, and later ones
  // show n - roman_prefix + page_start: {4, 3, 1} gives 4 - 3 + 1 = 2.
  struct Case {
    std::uint32_t n, roman_prefix, page_start;
    const char* label;
  } cases[] = {
      {0, 3, 1, "i"},          {1, 3, 1, "ii"},        {2, 3, 1, "iii"},       {3, 3, 1, "1"},
      {4, 3, 1, "2"},          {0, 0, 5, "5"},         {1, 0, 5, "6"},         {0, 0, 0, "0"},
      {3, 4000, 1, "iv"},      {8, 4000, 1, "ix"},     {13, 4000, 1, "xiv"},   {39, 4000, 1, "xl"},
      {43, 4000, 1, "xliv"},   {48, 4000, 1, "xlix"},  {89, 4000, 1, "xc"},    {399, 4000, 1, "cd"},
      {493, 4000, 1, "cdxciv"}, {1993, 4000, 1, "mcmxciv"}, {3998, 4000, 1, "mmmcmxcix"},
      {3999, 4000, 1, "4000"},  // roman stops at 3999
      {4000, 4000, 1, "1"},
      {1, 0, 4294967295u, "0"},  // arabic wraps modulo 2^32
      {4294967294u, 4294967295u, 9, "4294967295"},
      {2, 1, 0, "1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(export_page_label(c.n, c.roman_prefix, c.page_start), c.label)
        << c.n << " " << c.roman_prefix << " " << c.page_start;
}

class TextExportTest : public ::testing::Test {
 protected:
  ExportJob job(std::vector<std::uint32_t> selection) {
    ExportJob j;
    // The texts differ in their endings: blank lines with spaces and a tab, ideographic spaces
    // before CR LF, and nothing at all. The leading ideographic space of page 4 must survive while
    // the trailing one goes.
    j.page_texts = {{1, "first page\nline two"}, {3, "third\n\n  \t\n"}, {4, "\u3000trail\u3000\r\n"}, {7, ""}};
    j.selection = std::move(selection);
    j.flag = make_export_cancel_flag();
    j.progress = [this](std::uint32_t current, std::uint32_t total) { progress.emplace_back(current, total); };
    return j;
  }
  std::string written(const ExportJob& j, TextExportForm form, const std::vector<CollectedOutlineEntry>& outline = {}) {
    auto bytes = write_text_export(j, form, outline);
    // A non-fatal check, because ASSERT macros need a function returning void. On failure the
    // empty string returned lets the caller's comparison run instead of dereferencing an error.
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
    return bytes ? *bytes : std::string();
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
};

TEST_F(TextExportTest, PlainAndMarkdownLayoutsWithOutlineTitles) {
  ExportJob j = job({1, 3, 4});
  j.options.bookmarks = true;
  // Starting at 0 separates label from page number: pages 1, 3 and 4 come out as 0, 1 and 2.
  j.options.page_start = 0;
  // Entries match by page number: page 2 is not selected and -1 names no page, so neither title
  // appears. Two titles on page 3 both appear, in outline order, and the spaces in a title are
  // kept.
  const std::vector<CollectedOutlineEntry> outline = {
      {"Chapter  1 ", 1}, {"Outside", 2}, {"Part", 3}, {"Part b", 3}, {"Unresolved", -1}};
  // Each text is cut at its end and closed by one line feed. Two more line feeds stand between
  // pages, none after the last.
  EXPECT_EQ(written(j, TextExportForm::Plain, outline),
            "===== Chapter  1  =====\n\n"
            "----- 第 0 页 -----\n\n"
            "first page\nline two\n"
            "\n\n"
            "===== Part =====\n\n"
            "===== Part b =====\n\n"
            "----- 第 1 页 -----\n\n"
            "third\n"
            "\n\n"
            "----- 第 2 页 -----\n\n"
            "\u3000trail\n");
  EXPECT_EQ(written(j, TextExportForm::Markdown, outline),
            "# Chapter  1 \n\n"
            "## 第 0 页\n\n"
            "first page\nline two\n"
            "\n\n"
            "# Part\n\n"
            "# Part b\n\n"
            "## 第 1 页\n\n"
            "third\n"
            "\n\n"
            "## 第 2 页\n\n"
            "\u3000trail\n");
  // Without bookmarks the titles stay out even when the outline has them.
  j.options.bookmarks = false;
  EXPECT_EQ(written(j, TextExportForm::Markdown, outline),
            "## 第 0 页\n\nfirst page\nline two\n\n\n## 第 1 页\n\nthird\n\n\n## 第 2 页\n\n\u3000trail\n");
}

TEST_F(TextExportTest, LabelsFollowThePositionInTheSelectionAndAnEmptyTextStaysAPage) {
  ExportJob j = job({3, 7});
  j.options.page_start = 5;
  // Page 7 has no text, yet keeps its heading, the blank line and its closing line feed.
  EXPECT_EQ(written(j, TextExportForm::Plain), "----- 第 5 页 -----\n\nthird\n\n\n----- 第 6 页 -----\n\n\n");
  j.options.roman_prefix = 4000;
  EXPECT_EQ(written(j, TextExportForm::Markdown), "## 第 i 页\n\nthird\n\n\n## 第 ii 页\n\n\n");
}

TEST_F(TextExportTest, ProgressBeforeTheFirstPageAndAfterEachOne) {
  ASSERT_TRUE(write_text_export(job({1, 3, 4, 7}), TextExportForm::Plain, {}));
  // Four pages give five reports, the empty page included.
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  // No progress receiver is no failure.
  ExportJob quiet = job({1});
  quiet.progress = nullptr;
  EXPECT_TRUE(write_text_export(quiet, TextExportForm::Plain, {}));
}

TEST_F(TextExportTest, ACancelBetweenPagesStopsBeforeTheNextPage) {
  ExportJob j = job({1, 3, 4});
  j.progress = [&](std::uint32_t current, std::uint32_t total) {
    progress.emplace_back(current, total);
    // The flag is raised inside the report that follows page one, so the export has to look at it
    // again before page two. A report of {2, 3} would show that it did not.
    if (current == 1) j.flag->store(true);
  };
  auto bytes = write_text_export(j, TextExportForm::Plain, {});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "导出已取消");
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 3}, {1, 3}}));
}

TEST(ExportProgressTest, MessagesGoOverTheChannelAsCurrentThenTotal) {
  std::vector<std::pair<std::uint64_t, std::string>> sent;
  ChannelSender channel(7, [&](std::uint64_t id, const json::Value& message) {
    sent.emplace_back(id, json::to_compact(message));
  });
  export_progress_over(channel)(3, 12);
  send_export_progress(channel, 12, 12);
  // The channel's own id, 7, travels with each message, whether it is sent through the callback or
  // directly.
  EXPECT_EQ(sent, (std::vector<std::pair<std::uint64_t, std::string>>{{7, R"({"current":3,"total":12})"},
                                                                       {7, R"({"current":12,"total":12})"}}));
  // A channel that fails to send costs the export nothing.
  ChannelSender broken(8, [](std::uint64_t, const json::Value&) { throw std::runtime_error("gone"); });
  EXPECT_NO_THROW(send_export_progress(broken, 1, 2));
}

}  // namespace
}  // namespace tova::pdf_workspace
