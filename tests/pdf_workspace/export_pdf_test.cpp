// The two PDF export forms read back through poppler's tools, qpdf and our PDF layer: wrapping,
// the A4 layout and its page numbers, the searchable page from the page cache with its invisible
// text, bookmarks of a selection, title and author, the same bytes twice, the font search and its
// failures before any page renders, progress and a cancel in the middle.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <regex>
#include <string>
#include <vector>

#include "core/resource_dir.h"
#include "pdf/pdf_read_back.h"
#include "pdf_workspace/commands.h"
#include "pdf_workspace/export_pdf.h"
#include "pdf_workspace/page_drawing.h"
#include "records/command_fixture.h"
#include "storage/store.h"
#include "support/pdf_fixture.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = pdf_fixture;
namespace rb = pdf::read_back;
using namespace pdf_workspace;

std::string repeat(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(PdfExportLayout, WrapCutsByTheFixedAdvances) {
  struct Case {
    std::string line;
    std::vector<std::size_t> characters_per_line;
  };
  const std::vector<Case> cases = {
      {"", {0}},
      {repeat("中", 50), {43, 7}},         // 43 × 11 = 473 fits, 44 × 11 does not
      {repeat("a", 90), {87, 3}},          // 87 × 5.5 = 478.5
      {repeat("\u1100", 43), {43}},        // U+1100 already counts 11
      {repeat("\u10FF", 88), {87, 1}},     // just below counts 5.5
      {repeat("a", 86) + "中中", {86, 2}},  // 86 × 5.5 + 11 = 484 > 481.88983: the first 中 moves on
      {"  ab", {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto lines = wrap_export_line(c.line, 481.88983f);
    std::vector<std::size_t> counts;
    std::string joined;
    for (const auto& l : lines) {
      counts.push_back(pdf::decode_pdf_text(l).size());
      joined += l;
    }
    EXPECT_EQ(counts, c.characters_per_line);
    EXPECT_EQ(joined, c.line);
  }
  // Reaching the width exactly still fits; a character wider than the whole width stands alone.
  EXPECT_EQ(wrap_export_line("aaa", 11), (std::vector<std::string>{"aa", "a"}));
  EXPECT_EQ(wrap_export_line("中中", 5), (std::vector<std::string>{"中", "中"}));
}

TEST(PdfExportLayout, PageNumberIsCentredByItsEstimate) {
  const auto ops = page_number_ops("iv", pdf::PdfFontHandle{}, 210);
  ASSERT_EQ(ops.size(), 6u);
  const auto* cursor = std::get_if<pdf::op::SetTextCursor>(&ops[3]);
  ASSERT_TRUE(cursor);
  EXPECT_FLOAT_EQ(cursor->x, (210 - 2 * 4.5f * 0.3527778f) * 0.5f * 2.834646f);
  EXPECT_FLOAT_EQ(cursor->y, 28.34646f);
  EXPECT_EQ(std::get<pdf::op::SetFont>(ops[1]).size, 9.0f);
  EXPECT_EQ(std::get<pdf::op::SetTextRenderingMode>(ops[2]).mode, 0);
  EXPECT_EQ(std::get<pdf::op::WriteText>(ops[4]).text, "iv");
  // A label wider than the page starts at the left edge.
  EXPECT_EQ(std::get<pdf::op::SetTextCursor>(page_number_ops(repeat("8", 200), {}, 50)[3]).x, 0.0f);
}

TEST(PdfExportFont, CandidatesAndTheBuiltFont) {
  ScratchDir dir;
  set_resource_dir_override(dir.path());
  const auto candidates = cjk_font_candidates();
  set_resource_dir_override(std::nullopt);
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_EQ(candidates[0], dir.path() / "fonts/cjk.otf");
  EXPECT_EQ(candidates[1], dir.path() / "resources/fonts/cjk.otf");
  EXPECT_EQ(candidates[3].filename(), "cjk.otf");

  // The first that reads and is not empty wins; none gives the count tried.
  write_file(dir.path() / "empty.otf", "");
  write_file(dir.path() / "b.otf", "font b");
  write_file(dir.path() / "c.otf", "font c");
  fs::create_directories(dir.path() / "folder.otf");
  auto found = load_cjk_font_from({dir.path() / "missing.otf", dir.path() / "folder.otf", dir.path() / "empty.otf",
                                   dir.path() / "b.otf", dir.path() / "c.otf"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "font b");
  auto none = load_cjk_font_from({dir.path() / "missing.otf", dir.path() / "empty.otf", dir.path() / "folder.otf"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "未找到内嵌中文字体 cjk.otf（已尝试 3 个路径）");

  auto built = load_embedded_cjk_font();
  ASSERT_TRUE(built) << built.error();
  pdf::PdfWriterDocument doc("t");
  EXPECT_TRUE(doc.add_font(*built));
}

class PdfExportTest : public RecordCommandTest<> {
 protected:
  void SetUp() override { start_dispatcher(store_, register_pdf_workspace_commands); }

  ExportJob job(std::map<std::uint32_t, std::string> texts, std::vector<std::uint32_t> selection = {}) {
    ExportJob j;
    if (selection.empty())
      for (const auto& [index, text] : texts) selection.push_back(index);
    j.page_texts = std::move(texts);
    j.selection = std::move(selection);
    j.options.format = "pdf_text";
    j.options.page_number = "none";
    j.flag = make_export_cancel_flag();
    j.progress = [this](std::uint32_t current, std::uint32_t total) { progress_.emplace_back(current, total); };
    return j;
  }
  // The bytes of a successful export, written out for the tools.
  fs::path keep(const Result<std::string, std::string>& bytes, const std::string& name = "out.pdf") {
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
    const fs::path path = files_.path() / name;
    write_file(path, bytes ? *bytes : std::string());
    return path;
  }
  // A project of blank pages of `side` points square, opened through the command.
  std::string open_blank(std::uint32_t pages, double side, const std::vector<fx::OutlineNode>& outline = {}) {
    fx::Document doc;
    for (std::uint32_t i = 0; i < pages; ++i) {
      fx::Page p;
      p.width = p.height = side;
      doc.pages.push_back(p);
    }
    doc.outline = outline;
    source_ = files_.path() / "source.pdf";
    fx::write_pdf(source_, doc);
    const json::Value answer =
        page("pdf_open", json::to_compact(json::Value(json::Object{{"path", json::Value(source_.string())}})));
    return answer.get("project_id")->as_string();
  }
  ExportJob searchable(const std::string& project, std::map<std::uint32_t, std::string> texts,
                       std::vector<std::uint32_t> selection = {}) {
    ExportJob j = job(std::move(texts), std::move(selection));
    j.options.format = "pdf_searchable";
    j.storage = &store_.storage();
    j.project_id = project;
    j.source_path = source_;
    return j;
  }
  Result<std::string, std::string> run_searchable(const ExportJob& j, const CjkFontSource& font = load_embedded_cjk_font) {
    auto guard = read_storage_state(store_.state());
    EXPECT_TRUE(guard);
    return write_searchable_pdf_export(j, font);
  }
  // A scan: square pages of `side` points, each with only a dark bar painted `i` steps higher than
  // the one before it, so every page tells where it stands and none holds any text.
  std::string open_scan(std::uint32_t pages, double side) {
    fx::Document doc;
    for (std::uint32_t i = 0; i < pages; ++i) {
      fx::Page p;
      p.width = p.height = side;
      p.rects.push_back({{20, 10 + 15.0 * i, 60, 10}, {0.2, 0.2, 0.2}});
      doc.pages.push_back(p);
    }
    source_ = files_.path() / "scan.pdf";
    fx::write_pdf(source_, doc);
    const json::Value answer =
        page("pdf_open", json::to_compact(json::Value(json::Object{{"path", json::Value(source_.string())}})));
    return answer.get("project_id")->as_string();
  }
  // The pdf_export command's answer for a project, with a progress channel nobody listens on.
  json::Value export_command(const std::string& project, const json::Object& options) {
    return page("pdf_export", json::to_compact(json::Value(json::Object{{"requestId", json::Value("r-" + project)},
                                                                        {"projectId", json::Value(project)},
                                                                        {"options", json::Value(options)},
                                                                        {"onProgress", json::Value(9)}})));
  }
  std::int64_t rendered_pages() {
    return store_.query_i64("SELECT count(*) FROM pdf_project_files WHERE role = 'rendered_page'");
  }

  ScratchDir files_;
  SeedStore store_;
  fs::path source_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress_;
};

TEST_F(PdfExportTest, TextFormLaysPagesOutOnA4WithNumbersOnTheFirstOutputPageOnly) {
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += "line " + std::to_string(i) + (i < 100 ? "\n" : "");
  ExportJob j = job({{0, "第一页 中文\n二\n"}, {3, hundred}, {4, repeat("中", 50) + "\n" + repeat("a", 90)}});
  j.options.page_number = "visible";
  j.options.roman_prefix = 1;
  j.options.page_start = 7;
  const fs::path path = keep(write_text_pdf_export(j));
  const std::string info = rb::info_of(path);
  EXPECT_NE(info.find("Pages:           5\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Title:           OCR Export\n"), std::string::npos) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex(R"(\nMediaBox:\s+0\.00\s+0\.00\s+595\.28\s+841\.89)"))) << info;
  // The empty last line (the text ends in a line feed) shows nothing.
  EXPECT_EQ(rb::extracted_text(path, 1, 1), "第一页 中文\n二\ni\n\f");
  // 100 lines: 43, 43 and 14 on three pages, the label "7" on the first of them only.
  const std::string second = rb::extracted_text(path, 2, 2);
  EXPECT_EQ(second.find("line 1\n"), 0u);
  EXPECT_NE(second.find("line 43\n7\n"), std::string::npos) << second;
  EXPECT_EQ(second.find("line 44"), std::string::npos);
  EXPECT_EQ(rb::extracted_text(path, 3, 3).find("line 44\n"), 0u);
  const std::string fourth = rb::extracted_text(path, 4, 4);
  EXPECT_EQ(fourth.find("line 87\n"), 0u) << fourth;
  EXPECT_NE(fourth.find("line 100\n\f"), std::string::npos) << fourth;
  EXPECT_EQ(rb::extracted_text(path, 5, 5),
            repeat("中", 43) + "\n" + repeat("中", 7) + "\n" + repeat("a", 87) + "\naaa\n8\n\f");
  rb::expect_qpdf_clean(path);
  EXPECT_EQ(progress_, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));

  // The same job gives the same bytes.
  EXPECT_EQ(*write_text_pdf_export(j), read_file(path));
}

TEST_F(PdfExportTest, RecognisedSymbolCommandsAreWrittenAsTheirCharacters) {
  const fs::path path = keep(write_text_pdf_export(job({{0, "3$\\times$4 $\\leq$ 5"}})));
  EXPECT_EQ(rb::extracted_text(path, 1, 1), "3×4 ≤ 5\n\f");
}

TEST_F(PdfExportTest, BookmarksOfTheSelectionLeadToWhereTheirPageBegins) {
  const std::string project = open_blank(10, 72,
                                         {fx::outline_node("seven", fx::to_page(7)),
                                          fx::outline_node("eight", fx::to_page(8)),
                                          fx::outline_node("two", fx::to_page(2), {fx::outline_node("nine", fx::to_page(9))})});
  const std::string long_text = repeat("x\n", 60);
  for (const bool searchable_form : {false, true}) {
    SCOPED_TRACE(searchable_form ? "pdf_searchable" : "pdf_text");
    ExportJob j = searchable(project, {{2, long_text}, {7, "seven"}, {9, "nine"}});
    j.options.bookmarks = true;
    j.options.title = "标题";
    j.options.author = "作者";
    const fs::path path = keep(searchable_form ? run_searchable(j) : write_text_pdf_export(j));
    auto pdf = pdf::test_files::open_file(path);
    ASSERT_TRUE(pdf);
    std::vector<std::pair<std::string, std::uint32_t>> marks;
    for (const auto& item : pdf->outline()) {
      EXPECT_TRUE(item.children.empty());
      marks.emplace_back(item.title, item.page_index);
    }
    // Page 2 takes two A4 pages in the text form, so page 7 begins on the third.
    const std::uint32_t seven = searchable_form ? 1 : 2, nine = searchable_form ? 2 : 3;
    EXPECT_EQ(marks, (std::vector<std::pair<std::string, std::uint32_t>>{{"seven", seven}, {"two", 0}, {"nine", nine}}));
    const std::string info = rb::info_of(path);
    EXPECT_NE(info.find("Title:           标题\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Author:          作者\n"), std::string::npos) << info;
    rb::expect_qpdf_clean(path);
  }
  // Bookmarks off: no outline even though the source has one.
  ExportJob off = job({{7, "seven"}});
  off.source_path = source_;
  auto pdf = pdf::test_files::open_file(keep(write_text_pdf_export(off), "off.pdf"));
  ASSERT_TRUE(pdf);
  EXPECT_TRUE(pdf->outline().empty());
}

TEST_F(PdfExportTest, SearchablePageIsTheImageWithInvisibleText) {
  // 144 pt at 200 dpi: 400 × 400 pixels, a page of 400 / 200 × 25.4 mm.
  const std::string project = open_blank(3, 144);
  ExportJob j = searchable(project, {{0, "隐形的中文 hidden text\n第二行"}, {1, " \n\t "}, {2, "third"}});
  const fs::path path = keep(run_searchable(j));
  const std::string info = rb::info_of(path);
  EXPECT_TRUE(std::regex_search(info, std::regex(R"(\nMediaBox:\s+0\.00\s+0\.00\s+144\.00\s+144\.00)"))) << info;
  EXPECT_EQ(rb::extracted_text(path, 1, 1), "隐形的中文 hidden text\n第二行\n\f");
  EXPECT_EQ(rb::extracted_text(path, 2, 2), "\f");  // white space only: no text layer
  EXPECT_TRUE(rb::page_is_all_white(path, 0));
  rb::expect_qpdf_clean(path);
  EXPECT_EQ(rendered_pages(), 3);
  EXPECT_EQ(progress_.back(), (std::pair<std::uint32_t, std::uint32_t>{3, 3}));

  // Reused from the cache, the same bytes again; 300 dpi renders anew at the same size in mm.
  EXPECT_EQ(*run_searchable(j), read_file(path));
  EXPECT_EQ(rendered_pages(), 3);
  j.options.image_dpi = 300;
  const std::string info300 = rb::info_of(keep(run_searchable(j), "300.pdf"));
  EXPECT_TRUE(std::regex_search(info300, std::regex(R"(\nMediaBox:\s+0\.00\s+0\.00\s+144\.00\s+144\.00)"))) << info300;
  EXPECT_EQ(rendered_pages(), 6);

  // Page numbers are drawn visibly over the image.
  j.options.page_number = "both";
  const fs::path numbered = keep(run_searchable(j), "numbered.pdf");
  EXPECT_FALSE(rb::page_is_all_white(numbered, 1));
  EXPECT_EQ(rb::extracted_text(numbered, 2, 2), "2\n\f");
}

// The row from the top of the first dark pixel of a page drawn at its size in points; -1 if none.
int first_dark_row(const fs::path& pdf, std::uint32_t index) {
  auto doc = pdf::test_files::open_file(pdf);
  if (!doc) return -1;
  const auto size = doc->page_size(index);
  if (!size) return -1;
  auto pixels = doc->render_rgba(index, static_cast<std::uint32_t>(size->width), static_cast<std::uint32_t>(size->height));
  if (!pixels) return -1;
  for (std::size_t i = 0; i < pixels->rgba.size(); i += 4)
    if (pixels->rgba[i] < 128) return static_cast<int>(i / 4 / pixels->width);
  return -1;
}

// The text pdftotext finds on each page, in page order.
std::vector<std::string> texts_by_page(const fs::path& pdf) {
  std::vector<std::string> pages;
  const std::string all = rb::extracted_text(pdf);
  for (std::size_t start = 0, end; (end = all.find('\f', start)) != std::string::npos; start = end + 1)
    pages.push_back(all.substr(start, end - start));
  return pages;
}

TEST_F(PdfExportTest, SearchableExportOfAllPagesKeepsEveryPageInOrderWithTextWhereRecognised) {
  const std::string project = open_scan(7, 144);
  const std::vector<std::pair<std::uint32_t, std::string>> saved = {
      {1, "second page"}, {4, "第五页 fifth"}, {5, " \n\t"}, {6, "last page\nline two"}};
  for (const auto& [index, text] : saved)
    ok("pdf_save_page_text", json::to_compact(json::Value(json::Object{{"projectId", json::Value(project)},
                                                                        {"pageIndex", json::Value(index)},
                                                                        {"text", json::Value(text)},
                                                                        {"status", json::Value("done")}})));
  // A recognition that failed leaves its page without text.
  ok("pdf_save_page_text", json::to_compact(json::Value(json::Object{{"projectId", json::Value(project)},
                                                                      {"pageIndex", json::Value(2)},
                                                                      {"text", json::Value("")},
                                                                      {"status", json::Value("failed")}})));
  auto options = [&](const std::string& format, const std::string& range, const std::string& name) {
    return json::Object{{"format", json::Value(format)},
                        {"out_path", json::Value((files_.path() / name).string())},
                        {"range", json::Value(range)},
                        {"page_number", json::Value("none")},
                        {"image_dpi", json::Value(72)}};
  };

  // Every page, each its own image in the document's order; a text layer only where a page was
  // recognised with words (the white-space page gets none and is not counted).
  const fs::path all = files_.path() / "all.pdf";
  EXPECT_EQ(json::to_compact(export_command(project, options("pdf_searchable", "all", "all.pdf"))),
            json::to_compact(json::Value(json::Object{{"out_path", json::Value(all.string())},
                                                      {"page_count", json::Value(7)},
                                                      {"text_page_count", json::Value(3)}})));
  const std::string info = rb::info_of(all);
  EXPECT_NE(info.find("Pages:           7\n"), std::string::npos) << info;
  EXPECT_EQ(texts_by_page(all),
            (std::vector<std::string>{"", "second page\n", "", "", "第五页 fifth\n", "", "last page\nline two\n"}));
  std::vector<int> bars;
  for (std::uint32_t i = 0; i < 7; ++i) bars.push_back(first_dark_row(all, i));
  for (std::size_t i = 0; i < bars.size(); ++i) {
    EXPECT_GE(bars[i], 0) << "page " << i << " has no image";
    if (i > 0) EXPECT_LT(bars[i], bars[i - 1]) << "page " << i << " is out of order";
  }
  rb::expect_qpdf_clean(all);

  // Chosen pages are still only those of them that have a text.
  json::Object chosen = options("pdf_searchable", "custom", "chosen.pdf");
  chosen.set("custom_pages", json::Value(json::Array{json::Value(0), json::Value(4), json::Value(1)}));
  const fs::path chosen_path = files_.path() / "chosen.pdf";
  EXPECT_EQ(json::to_compact(export_command(project, chosen)),
            json::to_compact(json::Value(json::Object{{"out_path", json::Value(chosen_path.string())},
                                                      {"page_count", json::Value(2)},
                                                      {"text_page_count", json::Value(2)}})));
  EXPECT_EQ(texts_by_page(chosen_path), (std::vector<std::string>{"second page\n", "第五页 fifth\n"}));

  // The text form has no image to stand for a page: it lays out the pages that have a text.
  const fs::path text_path = files_.path() / "text.pdf";
  EXPECT_EQ(json::to_compact(export_command(project, options("pdf_text", "all", "text.pdf"))),
            json::to_compact(json::Value(json::Object{{"out_path", json::Value(text_path.string())},
                                                      {"page_count", json::Value(4)},
                                                      {"text_page_count", json::Value(3)}})));
  EXPECT_EQ(texts_by_page(text_path),
            (std::vector<std::string>{"second page\n", "第五页 fifth\n", "", "last page\nline two\n"}));
}

TEST_F(PdfExportTest, EveryLineOfAFullSearchablePageLiesInsideThePage) {
  // 842 pt square at 72 dpi; a page of 100 and one of 300 recognised lines, and a short page
  // that keeps the usual 16 pt spacing.
  const std::string project = open_blank(3, 842);
  auto numbered = [](int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + (i < count ? "\n" : "");
    return text;
  };
  ExportJob j = searchable(project, {{0, numbered(100)}, {1, numbered(300)}, {2, numbered(3)}});
  j.options.image_dpi = 72;
  const fs::path path = keep(run_searchable(j));
  rb::expect_qpdf_clean(path);
  for (const auto& [page, count] : std::vector<std::pair<int, int>>{{1, 100}, {2, 300}, {3, 3}}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(rb::extracted_text(path, page, page), numbered(count) + "\n\f");
  }
  // Only the short page keeps the block's 11 pt on 16 pt lines.
  const fs::path plain = files_.path() / "plain.pdf";
  const auto r = run_process(fx::qpdf_program(), {"--qdf", "--object-streams=disable", path.string(), plain.string()}, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string content = read_file(plain);
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = content.find(what); at != std::string::npos; at = content.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(" 11 Tf\n16 TL\n"), 1u);
}

TEST_F(PdfExportTest, ACancelDuringPageFiveStopsBeforePageSix) {
  const std::string project = open_blank(8, 72);
  std::map<std::uint32_t, std::string> texts;
  for (std::uint32_t i = 0; i < 8; ++i) texts[i] = "page " + std::to_string(i);
  ExportJob j = searchable(project, texts);
  // The flag is seen at the first check after page 5's work: page 6 is never rendered.
  j.progress = [&](std::uint32_t current, std::uint32_t total) {
    progress_.emplace_back(current, total);
    if (current == 5) j.flag->store(true);
  };
  auto result = run_searchable(j);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "导出已取消");
  EXPECT_EQ(rendered_pages(), 5);
  EXPECT_EQ(progress_.size(), 6u);

  // The text form stops at its next check too.
  ExportJob t = job(texts);
  t.progress = [&](std::uint32_t current, std::uint32_t) {
    if (current == 2) t.flag->store(true);
  };
  auto text_result = write_text_pdf_export(t);
  ASSERT_FALSE(text_result);
  EXPECT_EQ(text_result.error(), "导出已取消");
}

TEST_F(PdfExportTest, ACancelStopsThePageBeingDrawn) {
  // One page that strokes for far longer than the test waits.
  fx::Page slow{200, 200};
  for (int i = 0; i < 20000; ++i) slow.extra_content += std::to_string(i % 200) + " 0 m 0 " + std::to_string(i % 200) + " l S\n";
  slow.content_repeats = 300;
  fx::Document doc;
  doc.pages = {slow};
  source_ = files_.path() / "slow.pdf";
  fx::write_pdf(source_, doc);
  const std::string project =
      page("pdf_open", json::to_compact(json::Value(json::Object{{"path", json::Value(source_.string())}})))
          .get("project_id")
          ->as_string();
  ExportJob j = searchable(project, {{0, "page 0"}});
  std::thread canceller([&] {
    while (pdf_drawings_running() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    j.flag->store(true);
  });
  auto result = run_searchable(j);
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "导出已取消");
  EXPECT_EQ(rendered_pages(), 0);
}

TEST_F(PdfExportTest, AMissingOrBrokenFontFailsBeforeAnyPageRenders) {
  const std::string project = open_blank(2, 72);
  std::string renamed = *load_embedded_cjk_font();
  renamed[renamed.find("glyf") + 3] = 'g';
  ScratchDir empty;
  struct Case {
    const char* what;
    CjkFontSource font;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { return load_cjk_font_from({empty.path() / "a.otf", empty.path() / "b.otf"}); },
       "未找到内嵌中文字体 cjk.otf（已尝试 2 个路径）"},
      {"not a font", [] { return Result<std::string, std::string>(std::string("garbage bytes")); }, "解析内嵌中文字体失败"},
      {"no glyf outlines", [&] { return Result<std::string, std::string>(renamed); }, "解析内嵌中文字体失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    progress_.clear();
    auto searchable_result = run_searchable(searchable(project, {{0, "a"}, {1, "b"}}), c.font);
    ASSERT_FALSE(searchable_result);
    EXPECT_EQ(searchable_result.error(), c.text);
    auto text_result = write_text_pdf_export(job({{0, "a"}}), c.font);
    ASSERT_FALSE(text_result);
    EXPECT_EQ(text_result.error(), c.text);
    EXPECT_TRUE(progress_.empty());
    EXPECT_EQ(rendered_pages(), 0);
  }
}

}  // namespace
}  // namespace tova::testing
