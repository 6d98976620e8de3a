// Reading written PDFs back as other readers see them: the poppler command-line tools and qpdf's
// structural check on a file, and every pixel of a page rendered by our PDF layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "pdf/pdf_document.h"
#include "pdf_test_files.h"
#include "support/scratch.h"
#include "core/program_path.h"

namespace tova::pdf::read_back {

// A program of the declared PDF tools, found on PATH.
inline std::string pdf_tool(const std::string& name) {
  if (auto found = find_program_on_path(name)) return *found;
  ADD_FAILURE() << name << " is not on PATH";
  return name;
}

inline testing::ProcessResult run_tool(const std::string& name, const std::vector<std::string>& args) {
  return testing::run_process(pdf_tool(name), args, {});
}

// The text pdftotext extracts (raw order, so lines come out as written).
inline std::string extracted_text(const std::filesystem::path& pdf, int first_page = 0, int last_page = 0) {
  std::vector<std::string> args{"-raw", "-enc", "UTF-8"};
  if (first_page > 0) args.insert(args.end(), {"-f", std::to_string(first_page)});
  if (last_page > 0) args.insert(args.end(), {"-l", std::to_string(last_page)});
  args.insert(args.end(), {pdf.string(), "-"});
  const auto r = run_tool("pdftotext", args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// pdfinfo's report (boxes included, dates as printed).
inline std::string info_of(const std::filesystem::path& pdf) {
  const auto r = run_tool("pdfinfo", {"-box", pdf.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// qpdf --check succeeds with no warning.
inline void expect_qpdf_clean(const std::filesystem::path& pdf) {
  const auto r = testing::run_process(testing::pdf_fixture::qpdf_program(), {"--check", pdf.string()}, {});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("No syntax or stream encoding errors found"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
}

// Whether every pixel of the page rendered at its size in points is pure white.
inline bool page_is_all_white(const std::filesystem::path& pdf, std::uint32_t index) {
  auto doc = test_files::open_file(pdf);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error());
  if (!doc) return false;
  const auto size = doc->page_size(index);
  EXPECT_TRUE(size);
  auto pixels = doc->render_rgba(index, static_cast<std::uint32_t>(size->width), static_cast<std::uint32_t>(size->height));
  EXPECT_TRUE(pixels);
  if (!pixels) return false;
  for (std::size_t i = 0; i < pixels->rgba.size(); ++i)
    if (i % 4 != 3 && pixels->rgba[i] != 255) return false;
  return true;
}

}  // namespace tova::pdf::read_back
