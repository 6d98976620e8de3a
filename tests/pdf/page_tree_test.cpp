// The page tree reader: sound trees in every layout it reads (tables, streams, object streams,
// predictors, incremental updates) give their page counts, repeats and loops are found wherever
// they are, and what it cannot read gives no verdict.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/fs_util.h"
#include "pdf/page_tree.h"
#include "support/pdf_fixture.h"
#include "support/scratch.h"

namespace tova::pdf {
namespace {

namespace fs = std::filesystem;
namespace fx = testing::pdf_fixture;

// `packed` only switches object streams on, so the same page list can be tested in both layouts. A
// count of 0 gives a document with an empty page list.
fx::Document pages(std::uint32_t count, bool packed = false) {
  fx::Document doc;
  for (std::uint32_t i = 0; i < count; ++i) doc.pages.push_back(fx::Page{200, 200});
  doc.object_streams = packed;
  return doc;
}

// The file with an incremental update that adds or replaces the objects given (number, body).
std::string updated(const std::string& file, const std::vector<std::pair<int, std::string>>& objects) {
  // The file must already contain a startxref line. The search runs from the end because an
  // updated file has several, and /Prev has to name the newest section for updates to chain.
  const std::size_t at = file.rfind("startxref\n");
  // 10 is the length of "startxref\n", so this takes the digits up to the next line break. They
  // are copied as text into /Prev, with no conversion.
  const std::string previous = file.substr(at + 10, file.find('\n', at + 10) - at - 10);
  std::string out = file;
  // The section opens with object 0, the head of the free list, whose generation is 65535 by the
  // format.
  std::string sections = "xref\n0 1\n0000000000 65535 f \n";
  for (const auto& [number, body] : objects) {
    char entry[32];
    // The offset must be taken before the object is appended, since out.size() is then exactly
    // where "N 0 obj" will begin. The entry is 20 bytes as the format demands: 10 digits, space, 5
    // digits, space, "n", space, newline.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", out.size());
    // Each object gets its own subsection of one entry, so the numbers need be neither adjacent
    // nor sorted; one test passes 10 before 2.
    sections += std::to_string(number) + " 1\n" + entry;
    out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  }
  // Measured after the last object and before the table is appended, so startxref points at the
  // word "xref".
  const std::size_t xref = out.size();
  // /Size 20 allows object numbers up to 19, and /Root assumes that object 1 is the catalog.
  // Objects not replaced here are reached through /Prev.
  out += sections + "trailer\n<< /Size 20 /Root 1 0 R /Prev " + previous + " >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return out;
}
// The update that replaces the page tree's root (object 2).
std::string updated(const std::string& file, const std::string& root) { return updated(file, {{2, root}}); }

class PageTreeReaderTest : public ::testing::Test {
 protected:
  // Goes through a real file because the reader takes a descriptor. `fd` lives to the end of the
  // function, so it is still open while read_page_tree runs.
  PageTreeReading read(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_.path() / name;
    testing::write_file(path, bytes);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return read_page_tree(fd.get());
  }
  PageTreeReading read(const std::string& name, const fx::Document& doc) { return read(name, fx::build_pdf(doc)); }
  // GoogleTest creates a new fixture object for each test, so tests do not share files even though
  // they reuse names.
  testing::ScratchDir dir_;
};

TEST_F(PageTreeReaderTest, SoundTreesInEveryLayoutGiveTheirPages) {
  // Source for both qpdf variants, the rewritten and the encrypted one, which is why both expect 5
  // pages.
  const fs::path plain = dir_.path() / "plain.pdf";
  fx::write_pdf(plain, pages(5));
  const fs::path rewritten = dir_.path() / "rewritten.pdf";
  // qpdf's cross-reference stream uses the PNG predictor.
  const testing::ProcessResult qpdf =
      testing::run_process(fx::qpdf_program(), {"--object-streams=generate", plain.string(), rewritten.string()}, {});
  // Without the rewritten file the case that reads it would mean nothing, so the test stops here
  // and shows qpdf's error output.
  ASSERT_EQ(qpdf.exit_code, 0) << qpdf.err;
  const fs::path locked = dir_.path() / "locked.pdf";
  fx::encrypt_with_qpdf(plain, locked, "", "owner");

  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t pages;
  };
  // In both update cases the newest root must win. The smaller tree lists only object 3, so 3
  // pages become 1. The mending case applies two updates: the inner lists object 3 twice, the
  // outer lists 3 and 4, and the result is 2 pages with no fault.
  const Case cases[] = {
      {"table", fx::build_pdf(pages(3)), 3},
      {"object stream", fx::build_pdf(pages(3, true)), 3},
      {"no pages", fx::build_pdf(pages(0)), 0},
      {"no pages, packed", fx::build_pdf(pages(0, true)), 0},
      {"qpdf's object streams", testing::read_file(rewritten), 5},
      {"encrypted with an empty user password", testing::read_file(locked), 5},
      {"an update with a smaller tree", updated(fx::build_pdf(pages(3)), "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"), 1},
      {"an update mending a repeat",
       updated(updated(fx::build_pdf(pages(2)), "<< /Type /Pages /Kids [3 0 R 3 0 R] /Count 2 >>"),
               "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>"),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PageTreeReading reading = read("doc.pdf", c.bytes);
    EXPECT_TRUE(reading.read);
    EXPECT_EQ(reading.fault, PageTreeFault::None);
    EXPECT_EQ(reading.pages, c.pages);
  }
}

// A node met again while it is still being descended through is a loop; one met again after it was
// finished is a repeat. Object 10 listed twice under the root is a repeat, whereas root 2 → 10 → 2
// is a loop.
TEST_F(PageTreeReaderTest, RepeatsAndLoopsAreFoundWhereverTheyAre) {
  fx::Document repeated = pages(1);
  // A large repeat count from a single page object: the file has one page but a very long list of
  // kids.
  repeated.kid_repeats = 100000;
  fx::Document repeated_packed = pages(2, true);
  repeated_packed.kid_repeats = 3;
  fx::Document looped = pages(2);
  looped.kids_loop = true;
  fx::Document looped_packed = pages(2, true);
  looped_packed.kids_loop = true;
  // Object 2 is the root, 3 and 4 the pages; the update lists one subtree of both twice.
  const std::string subtree_twice =
      updated(fx::build_pdf(pages(2)), {{10, "<< /Type /Pages /Parent 2 0 R /Kids [3 0 R 4 0 R] /Count 2 >>"},
                                        {2, "<< /Type /Pages /Kids [10 0 R 10 0 R] /Count 4 >>"}});
  // A deeper loop: the subtree lists the root.
  const std::string deep_loop =
      updated(fx::build_pdf(pages(2)), {{10, "<< /Type /Pages /Parent 2 0 R /Kids [3 0 R 2 0 R] /Count 2 >>"},
                                        {2, "<< /Type /Pages /Kids [4 0 R 10 0 R] /Count 3 >>"}});

  struct Case {
    const char* name;
    std::string bytes;
    PageTreeFault fault;
  };
  const Case cases[] = {
      {"one page 100,000 times", fx::build_pdf(repeated), PageTreeFault::RepeatedNode},
      {"pages thrice, packed", fx::build_pdf(repeated_packed), PageTreeFault::RepeatedNode},
      {"the root in its own kids", fx::build_pdf(looped), PageTreeFault::Loop},
      {"the root in its own kids, packed", fx::build_pdf(looped_packed), PageTreeFault::Loop},
      {"a subtree listed twice", subtree_twice, PageTreeFault::RepeatedNode},
      {"a subtree listing the root", deep_loop, PageTreeFault::Loop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PageTreeReading reading = read("doc.pdf", c.bytes);
    // A damaged tree still counts as read: `read` says that a verdict exists, and `fault` says
    // what it is.
    EXPECT_TRUE(reading.read);
    EXPECT_EQ(reading.fault, c.fault);
  }
  // Checks the other entry point, which turns the fault into an error text. The whole message is
  // compared, so any change of its wording has to be made here too.
  const fs::path damaged = dir_.path() / "damaged.pdf";
  fx::write_pdf(damaged, looped);
  const UniqueFd fd(::open(damaged.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(check_page_tree(fd.get()).error(), "打开 PDF 失败：页面树已损坏：页面树中有循环");
}

TEST_F(PageTreeReaderTest, WhatCannotBeReadGivesNoVerdict) {
  const std::string sound = fx::build_pdf(pages(2));
  // Only the first element spells out its type; it fixes the type of the list, and the remaining
  // braces convert to it. Cutting before the last startxref removes the pointer to the tables,
  // while halving the file loses its whole tail.
  for (const auto& [name, bytes] : {std::pair<const char*, std::string>{"text", "just some text\n"},
                                    {"no startxref", sound.substr(0, sound.rfind("startxref"))},
                                    {"cut in half", sound.substr(0, sound.size() / 2)},
                                    {"empty", ""},
                                    // A reference the tables do not lead to: the engine's repairs may
                                    // find it, this reader does not judge it.
                                    {"a page where its entry does not point",
                                     updated(sound, {{2, "<< /Type /Pages /Kids [3 0 R 30 0 R] /Count 2 >>"}})}}) {
    SCOPED_TRACE(name);
    // Only `read` is checked, because without a verdict the fault and the page count carry no
    // meaning.
    EXPECT_FALSE(read("doc.pdf", bytes).read);
  }
}

}  // namespace
}  // namespace tova::pdf
