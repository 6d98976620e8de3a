// Page sizes, rendering (size, background, placement, rotation and crop, annotations and
// widgets, refused sizes), page text, and rendering from several threads at once.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "pdf/pdf_test_files.h"

namespace tova::pdf {
namespace {

namespace fx = testing::pdf_fixture;
using test_files::open_fixture;

using Rgba = std::array<std::uint8_t, 4>;
constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};

Rgba pixel_at(const RgbaPixels& pixels, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (std::size_t{y} * pixels.width + x) * 4;
  return {pixels.rgba.at(at), pixels.rgba.at(at + 1), pixels.rgba.at(at + 2), pixels.rgba.at(at + 3)};
}

RgbaPixels render_ok(const PdfDocument& pdf, std::uint32_t index, std::uint32_t width, std::uint32_t height) {
  auto rendered = pdf.render_rgba(index, width, height);
  if (!rendered) throw std::runtime_error(rendered.error());
  return std::move(rendered).value();
}

fx::Document single_page(fx::Page page) {
  fx::Document document;
  document.pages.push_back(std::move(page));
  return document;
}

TEST(PdfPageSize, GivesTheCropBoxWithRotationApplied) {
  testing::ScratchDir dir;
  struct Case {
    const char* name;
    fx::Page page;
    float width, height;
  };
  auto page = [](double w, double h, int rotate, std::optional<fx::Box> crop) {
    fx::Page p{w, h};
    p.rotate = rotate;
    p.crop_box = crop;
    return p;
  };
  const Case cases[] = {
      {"A4", page(595, 842, 0, {}), 595, 842},
      {"letter", page(612, 792, 0, {}), 612, 792},
      {"fractional", page(595.28, 841.89, 0, {}), 595.28f, 841.89f},
      {"rotate 90", page(612, 792, 90, {}), 792, 612},
      {"rotate 180", page(612, 792, 180, {}), 612, 792},
      {"rotate 270", page(612, 792, 270, {}), 792, 612},
      {"crop box", page(612, 792, 0, fx::Box{10, 20, 300, 400}), 300, 400},
      {"crop box rotated", page(612, 792, 90, fx::Box{10, 20, 300, 400}), 400, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pdf = open_fixture(dir, single_page(c.page));
    const auto size = pdf.page_size(0);
    ASSERT_TRUE(size.ok()) << size.error();
    EXPECT_FLOAT_EQ(size->width, c.width);
    EXPECT_FLOAT_EQ(size->height, c.height);
  }
}

TEST(PdfPageSize, EachPageHasItsOwnSizeAndAnIndexPastTheEndFails) {
  testing::ScratchDir dir;
  fx::Document document;
  document.pages = {fx::Page{595, 842}, fx::Page{612, 792}};
  const auto pdf = open_fixture(dir, document);
  ASSERT_EQ(pdf.page_count(), 2u);
  EXPECT_FLOAT_EQ(pdf.page_size(0)->width, 595);
  EXPECT_FLOAT_EQ(pdf.page_size(1)->width, 612);
  const auto past = pdf.page_size(2);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().rfind("获取第 2 页失败：", 0), 0u) << past.error();
}

TEST(PdfPageSize, PixelSizesFollowTheResolutionAndALongerSideIsBroughtDownToTheFit) {
  struct Case {
    const char* name;
    PageSize points;
    float dpi;
    std::uint32_t fit;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {"A4 at 300", {595, 842}, 300, 0, 2479, 3508},
      {"letter at 300 (3299.9998 rounds up)", {612, 792}, 300, 0, 2550, 3300},
      {"A4 at 50 within the fit", {595, 842}, 50, 1024, 413, 585},
      {"square poster", {14400, 14400}, 50, 1024, 1024, 1024},
      {"wide poster", {14400, 7200}, 50, 1024, 1024, 512},
      {"tall strip", {100, 14400}, 50, 1024, 7, 1024},
      {"a sliver keeps one pixel", {14400, 1}, 50, 1024, 1024, 1},
      {"tiny at 0 dpi", {595, 842}, 0, 1024, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PixelSize size = page_pixel_size(c.points, c.dpi, c.fit);
    EXPECT_EQ(size.width, c.width);
    EXPECT_EQ(size.height, c.height);
  }
}

TEST(PdfRender, ExactSizeOpaqueWhiteAndRectanglesWhereTheyWereDrawn) {
  testing::ScratchDir dir;
  fx::Page page{200, 100};
  page.rects = {{{20, 10, 40, 30}, {1, 0, 0}}, {{150, 60, 30, 30}, {0, 0, 1}}};
  const auto pdf = open_fixture(dir, single_page(page));

  // Twice the size in points: the red box covers x 40..120, y (100-40)*2=120..180 from the top.
  const RgbaPixels pixels = render_ok(pdf, 0, 400, 200);
  ASSERT_EQ(pixels.width, 400u);
  ASSERT_EQ(pixels.height, 200u);
  ASSERT_EQ(pixels.rgba.size(), 400u * 200u * 4u);
  for (std::size_t i = 3; i < pixels.rgba.size(); i += 4) ASSERT_EQ(pixels.rgba[i], 255) << "pixel " << i / 4;
  EXPECT_EQ(pixel_at(pixels, 0, 0), kWhite);
  EXPECT_EQ(pixel_at(pixels, 399, 199), kWhite);
  EXPECT_EQ(pixel_at(pixels, 80, 150), kRed);
  EXPECT_EQ(pixel_at(pixels, 42, 122), kRed);
  EXPECT_EQ(pixel_at(pixels, 117, 177), kRed);
  EXPECT_EQ(pixel_at(pixels, 36, 150), kWhite);
  EXPECT_EQ(pixel_at(pixels, 124, 150), kWhite);
  EXPECT_EQ(pixel_at(pixels, 80, 116), kWhite);
  EXPECT_EQ(pixel_at(pixels, 80, 184), kWhite);
  // Blue box: x 300..360, y (100-90)*2=20..80.
  EXPECT_EQ(pixel_at(pixels, 330, 50), kBlue);

  // Sides scale independently: at 100 × 100 the red box covers x 10..30, y 60..90.
  const RgbaPixels squeezed = render_ok(pdf, 0, 100, 100);
  EXPECT_EQ(pixel_at(squeezed, 20, 75), kRed);
  EXPECT_EQ(pixel_at(squeezed, 35, 75), kWhite);
}

TEST(PdfRender, RotationAndCropBoxMoveTheDrawing) {
  testing::ScratchDir dir;
  fx::Page rotated{200, 100};
  rotated.rotate = 90;
  rotated.rects = {{{20, 10, 40, 30}, {1, 0, 0}}};
  const auto turned = open_fixture(dir, single_page(rotated), "rotated.pdf");
  // Turned a quarter clockwise: user point (x, y) lands at (y, x) from the top left.
  const RgbaPixels r = render_ok(turned, 0, 100, 200);
  EXPECT_EQ(pixel_at(r, 25, 40), kRed);
  EXPECT_EQ(pixel_at(r, 5, 40), kWhite);
  EXPECT_EQ(pixel_at(r, 25, 70), kWhite);
  EXPECT_EQ(pixel_at(r, 75, 150), kWhite);

  fx::Page cropped{200, 200};
  cropped.crop_box = fx::Box{50, 50, 100, 100};
  cropped.rects = {{{60, 60, 20, 20}, {0, 1, 0}}, {{0, 0, 45, 200}, {1, 0, 0}}};
  const auto cut = open_fixture(dir, single_page(cropped), "cropped.pdf");
  // The crop box's lower left is the image's bottom left: the green box covers x 10..30, y 70..90.
  const RgbaPixels c = render_ok(cut, 0, 100, 100);
  EXPECT_EQ(pixel_at(c, 20, 80), kGreen);
  EXPECT_EQ(pixel_at(c, 20, 60), kWhite);
  for (std::uint32_t y = 0; y < 100; y += 9) EXPECT_EQ(pixel_at(c, 0, y), kWhite) << "red lies outside the crop";
}

TEST(PdfRender, AnnotationAndWidgetAppearancesAreDrawn) {
  testing::ScratchDir dir;
  fx::Page bare{200, 200};
  fx::Page annotated = bare;
  annotated.annotations = {{fx::AnnotationKind::Square, {20, 20, 60, 60}, {0, 1, 0}},
                           {fx::AnnotationKind::PushButton, {120, 120, 60, 60}, {0, 0, 1}}};
  fx::Document document;
  document.pages = {bare, annotated};
  const auto pdf = open_fixture(dir, document);
  const RgbaPixels without = render_ok(pdf, 0, 200, 200);
  const RgbaPixels with = render_ok(pdf, 1, 200, 200);
  // Square at x 20..80, y 120..180 from the top; button at x 120..180, y 20..80.
  EXPECT_EQ(pixel_at(without, 50, 150), kWhite);
  EXPECT_EQ(pixel_at(without, 150, 50), kWhite);
  EXPECT_EQ(pixel_at(with, 50, 150), kGreen);
  EXPECT_EQ(pixel_at(with, 150, 50), kBlue);
  EXPECT_EQ(pixel_at(with, 100, 100), kWhite);
}

TEST(PdfRender, RefusesSizesOutsideTheBitmapRangeAndMissingPages) {
  testing::ScratchDir dir;
  fx::Page page{100, 100};
  const auto pdf = open_fixture(dir, single_page(page));
  struct Case {
    std::uint32_t index, width, height;
    std::string text;
  };
  const std::string range = "（每边 1 到 32767 像素）";
  const Case cases[] = {
      {0, 0, 10, "渲染第 0 页失败：位图尺寸 0×10 超出范围" + range},
      {0, 10, 0, "渲染第 0 页失败：位图尺寸 10×0 超出范围" + range},
      {0, kMaxRenderSide + 1, 10, "渲染第 0 页失败：位图尺寸 32768×10 超出范围" + range},
      {0, 10, kMaxRenderSide + 1, "渲染第 0 页失败：位图尺寸 10×32768 超出范围" + range},
      {0, 4294967295u, 4294967295u, "渲染第 0 页失败：位图尺寸 4294967295×4294967295 超出范围" + range},
      {1, 10, 10, "获取第 1 页失败：页码超出范围（共 1 页）"},
      {4294967295u, 10, 10, "获取第 4294967295 页失败：页码超出范围（共 1 页）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.index << " " << c.width << "x" << c.height);
    const auto rendered = pdf.render_rgba(c.index, c.width, c.height);
    ASSERT_FALSE(rendered.ok());
    EXPECT_EQ(rendered.error(), c.text);
  }
  const RgbaPixels widest = render_ok(pdf, 0, kMaxRenderSide, 1);
  EXPECT_EQ(widest.rgba.size(), std::size_t{kMaxRenderSide} * 4);
}

TEST(PdfPageText, GivesEachPagesLinesInOrder) {
  testing::ScratchDir dir;
  const auto pdf = open_fixture(dir, fx::numbered_text_document(3, 48));
  for (std::uint32_t p = 0; p < 3; ++p) {
    const auto text = pdf.page_text(p);
    ASSERT_TRUE(text.ok()) << text.error();
    std::string expected;
    for (std::uint32_t l = 1; l <= 48; ++l) expected += (l > 1 ? "\n" : "") + fx::numbered_line(p + 1, l);
    EXPECT_EQ(*text, expected);
  }
  const auto past = pdf.page_text(3);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().rfind("获取第 3 页失败：", 0), 0u) << past.error();
  EXPECT_EQ(*open_fixture(dir, single_page(fx::Page{})).page_text(0), "");
}

TEST(PdfConcurrency, ThreadsRenderingDifferentDocumentsGetTheirOwnPixels) {
  testing::ScratchDir dir;
  fx::Document text_doc = fx::numbered_text_document(2, 30);
  text_doc.pages[1].rects = {{{100, 100, 200, 200}, {0, 0.5, 1}}};
  fx::Document shapes;
  for (int i = 0; i < 3; ++i) {
    fx::Page page{300, 300};
    page.rects = {{{10.0 + 40 * i, 10, 50, 280}, {1, 0.2 * i, 0}}};
    page.annotations = {{fx::AnnotationKind::Square, {200, 200, 50, 50}, {0, 1, 0}}};
    page.lines = {"shape page " + std::to_string(i)};
    shapes.pages.push_back(page);
  }
  const auto a_path = dir.path() / "a.pdf";
  const auto b_path = dir.path() / "b.pdf";
  fx::write_pdf(a_path, text_doc);
  fx::write_pdf(b_path, shapes);

  auto render_all = [](const std::filesystem::path& path) {
    auto pdf = test_files::open_file(path);
    if (!pdf) throw std::runtime_error(pdf.error());
    std::vector<std::vector<std::uint8_t>> pages;
    for (std::uint32_t p = 0; p < pdf->page_count(); ++p) pages.push_back(render_ok(*pdf, p, 306, 396).rgba);
    return pages;
  };
  const auto a_expected = render_all(a_path);
  const auto b_expected = render_all(b_path);
  ASSERT_NE(a_expected[0], a_expected[1]);

  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
  auto worker = [&](const std::filesystem::path& path, const std::vector<std::vector<std::uint8_t>>& expected) {
    try {
      for (int round = 0; round < 8; ++round) {
        if (render_all(path) != expected) ++mismatches;
      }
    } catch (const std::exception&) {
      ++failures;
    }
  };
  std::thread a(worker, std::cref(a_path), std::cref(a_expected));
  std::thread b(worker, std::cref(b_path), std::cref(b_expected));
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tova::pdf
