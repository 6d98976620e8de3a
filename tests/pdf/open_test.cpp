// Opening documents from a descriptor: what opens, what fails and how, who owns the descriptor,
// the title, the opened-documents counter, and the fixture writer's own validity.
#include <gtest/gtest.h>
#include <unistd.h>

#include "pdf/pdf_test_files.h"

namespace tova::pdf {
namespace {

namespace fx = testing::pdf_fixture;
using test_files::open_bytes;
using test_files::open_file;
using test_files::open_fixture;

fx::Document one_page_document() {
  fx::Document document;
  fx::Page page;
  page.lines = {"Hello"};
  document.pages.push_back(page);
  document.title = "Sample";
  return document;
}

TEST(PdfOpen, RefusesWhatIsNoReadablePdfWithTheOpenFailureText) {
  testing::ScratchDir dir;
  const std::string valid = fx::build_pdf(one_page_document());
  const auto plain = dir.path() / "plain.pdf";
  testing::write_file(plain, valid);
  const auto encrypted = dir.path() / "encrypted.pdf";
  fx::encrypt_with_qpdf(plain, encrypted);
  ASSERT_TRUE(open_file(plain).ok()) << "the input of the encryption opens";

  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // part of poppler's message
  };
  const Case cases[] = {
      {"empty file", "", "damaged"},
      {"text file", "just some notes\nnot a PDF at all\n", "damaged"},
      {"truncated PDF", valid.substr(0, valid.size() / 3), "damaged"},
      {"header only", "%PDF-1.7\n", "damaged"},
      {"encrypted PDF", testing::read_file(encrypted), "encrypted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = open_bytes(dir, c.bytes, "case.pdf");
    ASSERT_FALSE(opened.ok());
    const std::string prefix = "打开 PDF 失败：";
    EXPECT_EQ(opened.error().rfind(prefix, 0), 0u) << opened.error();
    EXPECT_NE(opened.error().find(c.reason, prefix.size()), std::string::npos) << opened.error();
  }
}

TEST(PdfOpen, APagelessDocumentOpensWithNoPages) {
  testing::ScratchDir dir;
  fx::Document document;
  document.title = "Empty";
  const PdfDocument pdf = open_fixture(dir, document);
  EXPECT_EQ(pdf.page_count(), 0u);
  EXPECT_EQ(pdf.title(), "Empty");
  EXPECT_FALSE(pdf.has_outline());
  const auto size = pdf.page_size(0);
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().rfind("获取第 0 页失败：", 0), 0u) << size.error();
}

TEST(PdfOpen, TheCallersDescriptorStaysOpen) {
  testing::ScratchDir dir;
  const auto path = dir.path() / "doc.pdf";
  testing::write_file(path, fx::build_pdf(one_page_document()));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  {
    auto opened = PdfDocument::open_fd(fd.get());
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened->page_count(), 1u);
  }
  char head[5] = {};
  EXPECT_EQ(::pread(fd.get(), head, 4, 0), 4) << "still open after the document is gone";
  EXPECT_STREQ(head, "%PDF");

  const auto text = dir.path() / "notes.txt";
  testing::write_file(text, "not a pdf");
  UniqueFd text_fd(::open(text.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_FALSE(PdfDocument::open_fd(text_fd.get()).ok());
  EXPECT_EQ(::pread(text_fd.get(), head, 3, 0), 3) << "a failed open leaves the descriptor open too";

  const auto bad = PdfDocument::open_fd(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("打开 PDF 失败：", 0), 0u);
}

TEST(PdfOpen, MovedDocumentsKeepWorkingAndFreeOnce) {
  testing::ScratchDir dir;
  PdfDocument first = open_fixture(dir, one_page_document(), "a.pdf");
  PdfDocument moved(std::move(first));
  EXPECT_EQ(moved.page_count(), 1u);
  fx::Document two = one_page_document();
  two.pages.push_back(fx::Page{});
  PdfDocument second = open_fixture(dir, two, "b.pdf");
  second = std::move(moved);  // frees the two-page document
  EXPECT_EQ(second.page_count(), 1u);
  EXPECT_EQ(second.title(), "Sample");
}

TEST(PdfOpen, TitleIsTrimmedAndBlankOrMissingIsAbsent) {
  testing::ScratchDir dir;
  struct Case {
    std::optional<std::string> stored;
    fx::TextEncoding encoding;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Quarterly Report", fx::TextEncoding::Auto, "Quarterly Report"},
      {"  Quarterly Report \t", fx::TextEncoding::Auto, "Quarterly Report"},
      {"    ", fx::TextEncoding::Auto, std::nullopt},
      {"", fx::TextEncoding::Auto, std::nullopt},
      {std::nullopt, fx::TextEncoding::Auto, std::nullopt},
      {"Café Ñandú", fx::TextEncoding::PdfDoc, "Café Ñandú"},
      {"年度报告 2026", fx::TextEncoding::Utf16Be, "年度报告 2026"},
      {"\u3000 标题 \u3000", fx::TextEncoding::Utf16Be, "标题"},
      {"\u3000\u00a0", fx::TextEncoding::Utf16Be, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>"));
    fx::Document document = one_page_document();
    document.title = c.stored;
    document.title_encoding = c.encoding;
    EXPECT_EQ(open_fixture(dir, document).title(), c.expected);
  }
}

TEST(PdfOpen, CounterCountsEachDocumentOpened) {
  testing::ScratchDir dir;
  const std::string bytes = fx::build_pdf(one_page_document());
  const std::uint64_t before = pdf_documents_opened();
  {
    auto a = open_bytes(dir, bytes, "a.pdf");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(pdf_documents_opened(), before + 1);
    auto b = open_bytes(dir, bytes, "b.pdf");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(pdf_documents_opened(), before + 2);
    // Reading from an open document opens nothing.
    (void)a->page_count();
    (void)a->outline();
    EXPECT_EQ(pdf_documents_opened(), before + 2);
  }
  ASSERT_FALSE(open_bytes(dir, "not a pdf", "c.pdf").ok());
  EXPECT_EQ(pdf_documents_opened(), before + 2) << "a failed open opened no document";
}

// poppler repairs a broken cross-reference table silently; qpdf's check does not, so it shows
// that the fixture writer's offsets and object structure are right.
TEST(PdfFixture, WrittenDocumentsPassQpdfsStructureCheck) {
  testing::ScratchDir dir;
  fx::Document document = fx::numbered_text_document(3, 4);
  document.pages[0].rotate = 90;
  document.pages[1].crop_box = fx::Box{10, 10, 300, 300};
  document.pages[2].rects.push_back({{10, 10, 50, 50}, {1, 0, 0}});
  document.pages[2].annotations.push_back({fx::AnnotationKind::Square, {100, 100, 40, 40}, {0, 1, 0}});
  document.pages[2].annotations.push_back({fx::AnnotationKind::PushButton, {200, 100, 40, 40}, {0, 0, 1}});
  document.title = "Überblick";
  document.name_tree_dests = {{"chapter", 2}};
  document.dests_dictionary = {{"intro", 1}};
  document.outline = {fx::outline_node("A", fx::to_page(1),
                                       {fx::outline_node("A1", fx::to_named_string("chapter")),
                                        fx::outline_node("A2", fx::uri_action("https://example.com/"))}),
                      fx::outline_node("B", fx::goto_action(2), {fx::outline_node("B1", fx::to_named_name("intro"))})};
  const auto path = dir.path() / "checked.pdf";
  fx::write_pdf(path, document);
  const auto result = testing::run_process(fx::qpdf_program(), {"--check", path.string()}, {});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("No syntax or stream encoding errors"), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "");

  fx::Document empty;
  fx::write_pdf(path, empty);
  const auto pageless = testing::run_process(fx::qpdf_program(), {"--check", path.string()}, {});
  EXPECT_EQ(pageless.exit_code, 0) << pageless.out << pageless.err;
}

}  // namespace
}  // namespace tova::pdf
