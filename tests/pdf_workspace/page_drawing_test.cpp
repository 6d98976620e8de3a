// One page drawn in the drawing process: the budget decides between drawing and refusing, the
// process's failures come back as its texts, a stop asked before or during the drawing ends it,
// and a missing drawing program is said.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "core/fs_util.h"
#include "pdf_workspace/page_drawing.h"
#include "support/pdf_fixture.h"
#include "support/scratch.h"

namespace tova::pdf_workspace {
namespace {

namespace fs = std::filesystem;
namespace fx = testing::pdf_fixture;

// Draws pages of PDFs made on the spot through draw_page_apart and checks the pixels or the error
// text that comes back. Documents are written to a scratch directory and passed on as open
// descriptors; a request holds only the descriptor's number, so the UniqueFd must outlive the
// call. The count of running drawings tells the tests when one has begun and that none is left
// afterwards.
class PdfPageDrawingTest : public ::testing::Test {
 protected:
  UniqueFd file(const std::string& name, const fx::Document& doc) {
    const fs::path path = dir_.path() / name;
    fx::write_pdf(path, doc);
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  // At the default 72 dpi one PDF point becomes one pixel, so a 200-point page comes out 200
  // pixels wide.
  static PdfPageDrawing drawing(const UniqueFd& fd, std::uint32_t page = 0, float dpi = 72) {
    return PdfPageDrawing{"pdf_test", fd.get(), page, dpi, 0, 150'000'000, {}};
  }
  testing::ScratchDir dir_;
};

// Three bytes per sample, all 0x20, so the data compresses to little while its decoded size stays
// large. The side is widened to size_t before multiplying; a side of 3000 gives 27,000,000 bytes.
fx::Document image_document(std::uint32_t side) {
  fx::Page page{200, 200};
  page.images.push_back({{0, 0, 200, 200}, side, side, fx::deflate(std::string(std::size_t{side} * 3 * side, '\x20')), true});
  fx::Document doc;
  doc.pages.push_back(page);
  return doc;
}

TEST_F(PdfPageDrawingTest, TheBudgetDecidesWhetherAnImageIsDrawnOrThePageRefused) {
  if (!pdf::kRenderBudgetEnforced) GTEST_SKIP() << "a sanitizer build draws pages without their memory cap";
  // 3,000 × 3,000 samples: 36 MB once decoded, whatever the 200 × 200 page image.
  const UniqueFd fd = file("image.pdf", image_document(3000));
  auto drawn = draw_page_apart(drawing(fd), {});
  ASSERT_TRUE(drawn) << drawn.error();
  EXPECT_EQ(drawn->width, 200u);
  EXPECT_EQ(drawn->height, 200u);
  ASSERT_EQ(drawn->rgba.size(), 200u * 200u * 4u);
  // Column 100 of row 100: (100 × 200 + 100) × 4 = 80,400 is that pixel's first byte, and its
  // alpha is three bytes on.
  const std::size_t middle = (100u * 200u + 100u) * 4u;
  EXPECT_EQ(drawn->rgba[middle], 0x20);
  EXPECT_EQ(drawn->rgba[middle + 3], 255);

  PdfPageDrawing tight = drawing(fd);
  // 16u << 20 is 16,777,216, less than the 36 MB the decoded image needs, so the page that was
  // just drawn is now refused.
  tight.budget = {16u << 20, 16};
  auto refused = draw_page_apart(tight, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), pdf::kPageImageTooLarge);
  EXPECT_EQ(pdf_drawings_running(), 0u);
}

TEST_F(PdfPageDrawingTest, TheProcessesFailuresComeBackAsItsTexts) {
  fx::Document plain;
  plain.pages.push_back(fx::Page{100, 100});
  const UniqueFd fd = file("plain.pdf", plain);
  auto past = draw_page_apart(drawing(fd, 5), {});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().rfind("获取第 5 页失败：", 0), 0u) << past.error();

  // 100 points at 1200 dpi are 100 × 1200 / 72 = 1666.7, reported as 1667 pixels a side; about 2.8
  // million pixels against a limit of 1000.
  PdfPageDrawing huge = drawing(fd, 0, 1200);
  huge.max_pixels = 1000;
  auto limited = draw_page_apart(huge, {});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "渲染第 0 页失败：页面图像 1667×1667 像素超出上限");

  testing::write_file(dir_.path() / "notes.pdf", "just text\n");
  const UniqueFd notes(::open((dir_.path() / "notes.pdf").c_str(), O_RDONLY | O_CLOEXEC));
  auto unreadable = draw_page_apart(drawing(notes), {});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().rfind("打开 PDF 失败：", 0), 0u) << unreadable.error();
}

TEST_F(PdfPageDrawingTest, AStopEndsTheDrawingAndAMissingProgramIsSaid) {
  fx::Page slow{200, 200};
  for (int i = 0; i < 20000; ++i) slow.extra_content += std::to_string(i % 200) + " 0 m 0 " + std::to_string(i % 200) + " l S\n";
  // The 20,000 strokes and their repeats keep the drawing busy long enough for a stop to reach it
  // midway.
  slow.content_repeats = 300;
  fx::Document doc;
  doc.pages.push_back(slow);
  const UniqueFd fd = file("slow.pdf", doc);

  EXPECT_EQ(draw_page_apart(drawing(fd), [] { return true; }).error(), kPdfDrawingStopped);
  std::atomic<bool> stop{false};
  // Waits until a drawing is counted as running, so the stop arrives during the work and not
  // before it. The flag is atomic because this thread writes it while the drawing call polls it.
  std::thread stopper([&] {
    while (pdf_drawings_running() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
  });
  auto stopped = draw_page_apart(drawing(fd), [&] { return stop.load(); });
  // Joined before any ASSERT can return from the test, since destroying a joinable std::thread
  // terminates the process.
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kPdfDrawingStopped);
  EXPECT_EQ(pdf_drawings_running(), 0u);

  set_pdf_drawing_program(dir_.path() / "no-such-program");
  auto missing = draw_page_apart(drawing(fd), {});
  // The program path is a global setting, so it is reset before the assertions; a failing one
  // would otherwise leave it set for later tests.
  set_pdf_drawing_program(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("渲染第 0 页失败：无法启动页面绘制程序 ", 0), 0u) << missing.error();
}

}  // namespace
}  // namespace tova::pdf_workspace
