// The PDF writer read back by poppler's tools, qpdf and our PDF layer: text in the subset font
// extracts (CJK, a character the font lacks, one beyond the BMP), invisible text extracts but
// paints nothing, images land at their resolution, Info and outline, boxes, the same bytes for
// the same input, and the refusals.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/resource_dir.h"
#include "pdf/pdf_read_back.h"
#include "pdf/pdf_writer.h"
#include "support/scratch.h"

namespace tova::pdf {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Reads the font from disk on each call. Without a resource folder it records a failure and
// returns an empty string, which add_font refuses, so the cause shows up first in the log.
std::string built_font() {
  const auto dir = application_resource_dir();
  EXPECT_TRUE(dir);
  return dir ? read_file(*dir / "fonts" / "cjk.otf") : std::string();
}

// `mode` is the PDF text rendering mode: 0 fills the glyphs, 3 paints nothing. The order of the
// operations is relied on elsewhere: the invisible text test replaces the mode by its position, so
// inserting an operation before it would break that test.
std::vector<PdfOperation> text_block(PdfFontHandle font, int mode, const std::vector<std::string>& lines) {
  std::vector<PdfOperation> ops{op::BeginText{}, op::SetFont{font, 11}, op::SetLineHeight{16},
                                op::SetTextRenderingMode{mode}, op::SetTextCursor{20, 100}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Breaks go between lines only: three lines give two breaks, and the first line starts right
    // at the cursor.
    if (i > 0) ops.emplace_back(op::LineBreak{});
    ops.emplace_back(op::WriteText{lines[i]});
  }
  ops.emplace_back(op::EndText{});
  return ops;
}

class PdfWriterTest : public ::testing::Test {
 protected:
  // Writes a file even when saving fails, an empty one, so the caller always gets a path. The
  // failure is already recorded, and later checks on that file fail as well.
  fs::path save(const PdfWriterDocument& doc, const std::string& name = "out.pdf") {
    auto bytes = doc.save();
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
    const fs::path path = dir_.path() / name;
    write_file(path, bytes ? *bytes : std::string());
    return path;
  }
  // A handle is used with the document it came from, so each test asks for one per document. On
  // failure it returns a default handle, and the test goes on with the failure recorded.
  PdfFontHandle font_of(PdfWriterDocument& doc) {
    auto font = doc.add_font(built_font());
    EXPECT_TRUE(font) << (font ? "" : font.error());
    return font ? *font : PdfFontHandle{};
  }
  ScratchDir dir_;
};

TEST_F(PdfWriterTest, SubsetFontTextExtractsIncludingCharactersTheFontLacks) {
  PdfWriterDocument doc("t");
  const PdfFontHandle font = font_of(doc);
  // U+1F600 is not in the font: it is drawn with the missing glyph but keeps its own code.
  doc.set_pages({{200, 200, text_block(font, 0, {"中文识别 Latin", "缺字\U0001F600尾", "中文"})}});
  const fs::path path = save(doc);
  const std::string text = read_back::extracted_text(path);
  // The lines are compared with their line breaks, which checks their order as well as their
  // characters. The lacking character must come back as itself, between its neighbours.
  EXPECT_NE(text.find("中文识别 Latin\n缺字\U0001F600尾\n中文"), std::string::npos) << text;

  const auto fonts = read_back::run_tool("pdffonts", {path.string()});
  // One embedded, subset Type0 font with a ToUnicode map, its name tagged with six capitals.
  EXPECT_TRUE(std::regex_search(fonts.out, std::regex(R"(\n[A-Z]{6}\+\S+\s+CID TrueType\s+Identity-H\s+yes yes yes)")))
      << fonts.out;
  read_back::expect_qpdf_clean(path);
  // Subset: far smaller than the whole font.
  EXPECT_LT(fs::file_size(path), built_font().size() / 20);
}

TEST_F(PdfWriterTest, InvisibleTextExtractsButPaintsNothing) {
  PdfWriterDocument doc("t");
  const PdfFontHandle font = font_of(doc);
  // 2 × 2 pixels of 3 bytes each are 12 bytes, all white. Placed at 1 dpi the image is 2 inches,
  // or 144 points, wide and high, which is exactly the page.
  auto image = doc.add_rgb_image(2, 2, std::vector<std::uint8_t>(12, 255));
  ASSERT_TRUE(image);
  std::vector<PdfOperation> invisible{op::PlaceImage{*image, 1}};
  for (auto& o : text_block(font, 3, {"隐形文字 hidden"})) invisible.push_back(o);
  std::vector<PdfOperation> visible = invisible;
  // Position 4 because the image comes first: 0 image, 1 BeginText, 2 SetFont, 3 SetLineHeight, 4
  // the rendering mode. Everything else on the two pages is the same.
  visible[4] = op::SetTextRenderingMode{0};
  doc.set_pages({{144, 144, invisible}, {144, 144, visible}});
  const fs::path path = save(doc);
  // pdftotext counts pages from 1 and the rendering helper from 0, so both this line and the next
  // look at the invisible page.
  EXPECT_NE(read_back::extracted_text(path, 1, 1).find("隐形文字 hidden"), std::string::npos);
  EXPECT_TRUE(read_back::page_is_all_white(path, 0));
  // The same page with rendering mode 0 shows its text: the white check sees ink.
  EXPECT_FALSE(read_back::page_is_all_white(path, 1));
}

TEST_F(PdfWriterTest, ImagesAreDrawnAtTheirResolution) {
  PdfWriterDocument doc("t");
  // 4 × 2 pixels, left half red, right half blue, at 2 dpi: 2 × 1 inches.
  std::vector<std::uint8_t> rgb;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) rgb.insert(rgb.end(), {std::uint8_t(x < 2 ? 255 : 0), 0, std::uint8_t(x < 2 ? 0 : 255)});
  auto image = doc.add_rgb_image(4, 2, rgb);
  ASSERT_TRUE(image);
  // 4 pixels at 2 dpi are 2 inches or 144 points, and 2 pixels are 1 inch or 72 points, so the
  // image should fill this page exactly.
  doc.set_pages({{144, 72, {op::PlaceImage{*image, 2}}}});
  const fs::path path = save(doc);
  auto pdf = test_files::open_file(path);
  ASSERT_TRUE(pdf);
  // One pixel per point, so the coordinates below can be read as points, with the colour change
  // expected at x = 72.
  auto pixels = pdf->render_rgba(0, 144, 72);
  ASSERT_TRUE(pixels);
  // Four bytes per pixel in rows of 144: at(2, 2) starts at byte (2 × 144 + 2) × 4 = 1160. Alpha
  // is left out of the comparison.
  auto at = [&](int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * 144 + x) * 4;
    return std::vector<int>{pixels->rgba[i], pixels->rgba[i + 1], pixels->rgba[i + 2]};
  };
  // The image covers the page (nothing white is left in its corners).
  EXPECT_EQ(at(2, 2), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(at(141, 69), (std::vector<int>{0, 0, 255}));
  // These two points lie on either side of the middle, well away from the edge, where smoothing
  // could mix the colours.
  EXPECT_EQ(at(50, 36), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(at(100, 36), (std::vector<int>{0, 0, 255}));
  read_back::expect_qpdf_clean(path);
}

TEST_F(PdfWriterTest, SavingThatGivesUpTheImagesWritesTheSameBytesOnce) {
  PdfWriterDocument doc("t");
  const PdfFontHandle font = font_of(doc);
  // Three page images of varied pixels, large enough that compressing them is work.
  std::vector<PdfPage> pages;
  for (std::uint32_t n = 0; n < 3; ++n) {
    std::vector<std::uint8_t> rgb(300 * 200 * 3);
    // The factor n + 3 makes the three images differ: byte 100 is 300 % 251 = 49 in the first, 149
    // in the second and 249 in the third. Images that were swapped or merged would change the
    // saved bytes.
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i * (n + 3)) % 251);
    auto image = doc.add_rgb_image(300, 200, std::move(rgb));
    ASSERT_TRUE(image);
    // At 72 dpi a pixel is a point, so the 300 × 200 image fills its page.
    std::vector<PdfOperation> ops{op::PlaceImage{*image, 72}};
    for (auto& o : text_block(font, 3, {"page " + std::to_string(n + 1)})) ops.push_back(o);
    pages.push_back({300, 200, ops});
  }
  doc.set_pages(pages);
  doc.add_bookmark({"second", 2});
  // The ordinary save has to come first, because none is possible once the images have been given
  // up.
  const fs::path kept = save(doc);
  auto given_up = doc.save_giving_up_images();
  ASSERT_TRUE(given_up) << given_up.error();
  EXPECT_EQ(*given_up, read_file(kept));
  read_back::expect_qpdf_clean(kept);
  // pdftotext ends each page with a form feed, so this is the complete text of page 3 and nothing
  // from the other pages.
  EXPECT_EQ(read_back::extracted_text(kept, 3, 3), "page 3\n\f");
  // The streams are gone: another save would write empty images, so it is refused.
  EXPECT_FALSE(doc.save());
  EXPECT_FALSE(doc.save_giving_up_images());
}

TEST_F(PdfWriterTest, InfoBoxesAndAFlatOutline) {
  PdfWriterDocument doc("first");
  const PdfFontHandle font = font_of(doc);
  doc.set_title("扫描 Export");
  doc.set_author("张三");
  // The first page has fractional sizes that pdfinfo rounds to 595.28 × 841.89. The other two have
  // no operations, so empty pages must be writable too.
  doc.set_pages({{595.2756f, 841.8898f, text_block(font, 0, {"a"})}, {300, 400, {}}, {300, 400, {}}});
  // Bookmarks count pages from 1, while the outline read back counts from 0: 3 becomes 2 and 1
  // becomes 0. They are added out of page order with one page used twice, and must come back in
  // the order added.
  doc.add_bookmark({"第三页", 3});
  doc.add_bookmark({"Intro", 1});
  doc.add_bookmark({"again three", 3});
  const fs::path path = save(doc);
  const std::string info = read_back::info_of(path);
  EXPECT_NE(info.find("Title:           扫描 Export\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Author:          张三\n"), std::string::npos) << info;
  // No dates are written; a time of saving in the file would also make two saves of the same input
  // differ.
  EXPECT_EQ(info.find("CreationDate"), std::string::npos) << info;
  EXPECT_EQ(info.find("ModDate"), std::string::npos) << info;
  EXPECT_NE(info.find("Pages:           3\n"), std::string::npos) << info;
  for (const char* box : {"MediaBox", "CropBox", "TrimBox"})
    EXPECT_TRUE(std::regex_search(info, std::regex(std::string("\n") + box + R"(:\s+0\.00\s+0\.00\s+595\.28\s+841\.89)")))
        << box << "\n" << info;

  auto pdf = test_files::open_file(path);
  ASSERT_TRUE(pdf);
  const auto outline = pdf->outline();
  ASSERT_EQ(outline.size(), 3u);
  EXPECT_EQ(outline[0].title, "第三页");
  EXPECT_EQ(outline[0].page_index, 2u);
  EXPECT_EQ(outline[1].title, "Intro");
  EXPECT_EQ(outline[1].page_index, 0u);
  EXPECT_EQ(outline[2].page_index, 2u);
  for (const auto& item : outline) EXPECT_TRUE(item.children.empty());
  read_back::expect_qpdf_clean(path);

  // No author set: none written.
  PdfWriterDocument plain("only a title");
  plain.set_pages({{100, 100, {}}});
  // A separate name keeps this file apart from out.pdf of the first document.
  const std::string plain_info = read_back::info_of(save(plain, "plain.pdf"));
  EXPECT_NE(plain_info.find("Title:           only a title\n"), std::string::npos);
  EXPECT_EQ(plain_info.find("Author:"), std::string::npos);
}

TEST_F(PdfWriterTest, TheSameInputGivesTheSameBytesAndTheTagFollowsTheGlyphs) {
  // Builds everything anew, font and image included, so equal bytes cannot come from state kept
  // inside one document.
  auto build = [&](const std::string& text) {
    PdfWriterDocument doc("t");
    const PdfFontHandle font = font_of(doc);
    auto image = doc.add_rgb_image(1, 1, {1, 2, 3});
    std::vector<PdfOperation> ops{op::PlaceImage{*image, 72}};
    for (auto& o : text_block(font, 3, {text})) ops.push_back(o);
    doc.set_pages({{100, 100, ops}});
    doc.add_bookmark({"b", 1});
    auto bytes = doc.save();
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::string();
  };
  const std::string a = build("同样的输入");
  EXPECT_EQ(a, build("同样的输入"));
  // The two texts share four characters and differ in one, 样 against 不, so a single changed glyph
  // must be enough to change the tag.
  const std::string b = build("不同的输入");
  EXPECT_NE(a, b);
  const std::regex tag(R"(/BaseFont /([A-Z]{6})\+)");
  // The matches refer into `a` and `b` and do not copy them, so both strings have to stay alive
  // until the tags are compared.
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_search(a, ma, tag));
  ASSERT_TRUE(std::regex_search(b, mb, tag));
  EXPECT_NE(ma[1].str(), mb[1].str());
}

TEST_F(PdfWriterTest, RefusesWhatItCannotWrite) {
  PdfWriterDocument doc("t");
  EXPECT_FALSE(doc.add_font("not a font at all"));
  EXPECT_FALSE(doc.add_font(""));
  // The real font with its outline table renamed: glyphs but no TrueType outlines.
  std::string renamed = built_font();
  const std::size_t at = renamed.find("glyf");
  ASSERT_NE(at, std::string::npos);
  // A font file starts with a 12-byte header followed by 16 bytes per table, so 64 tables end at
  // byte 1036. A match further on would be glyph data, and changing it would not hide the table.
  ASSERT_LT(at, 12 + 16 * 64u);  // inside the table directory
  renamed[at + 3] = 'g';
  EXPECT_FALSE(doc.add_font(renamed));
  // One byte short: 2 × 2 pixels need 12. The next line tries an image whose empty data does fit
  // its size of 0 × 0.
  EXPECT_FALSE(doc.add_rgb_image(2, 2, std::vector<std::uint8_t>(11)));
  EXPECT_FALSE(doc.add_rgb_image(0, 0, {}));

  const PdfFontHandle font = font_of(doc);
  struct Case {
    const char* what;
    std::vector<PdfPage> pages;
    // 0 means that the case adds no bookmark; since bookmarks count from 1, it is never a page.
    std::uint32_t bookmark = 0;
  };
  const std::vector<Case> cases = {
      {"text before any font", {{100, 100, {op::BeginText{}, op::WriteText{"x"}, op::EndText{}}}}},
      {"a font of no document", {{100, 100, {op::BeginText{}, op::SetFont{{font.index + 5}, 11}, op::EndText{}}}}},
      {"an image of no document", {{100, 100, {op::PlaceImage{{3}, 72}}}}},
      {"a page of no size", {{0, 100, {}}}},
      {"a bookmark past the last page", {{100, 100, {}}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PdfWriterDocument bad("t");
    // Every document gets a working font, so the refusal can only come from what the case
    // describes. "Text before any font" thus means that no SetFont was given on the page, not that
    // the document has no font.
    ASSERT_TRUE(bad.add_font(built_font()));
    bad.set_pages(c.pages);
    if (c.bookmark) bad.add_bookmark({"b", c.bookmark});
    // set_pages and add_bookmark report nothing here; the refusal is expected from save.
    EXPECT_FALSE(bad.save());
  }
}

}  // namespace
}  // namespace tova::pdf
