// Opening fixture documents written to a scratch folder.
#pragma once

#include <fcntl.h>

#include <string>

#include "core/fs_util.h"
#include "pdf/pdf_document.h"
#include "support/pdf_fixture.h"
#include "support/scratch.h"

namespace tova::pdf::test_files {

// `fd` is closed when this function returns, after open_fd has finished with it.
inline Result<PdfDocument, std::string> open_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A failed open is reported with its path before the descriptor reaches the PDF layer.
  if (fd.get() < 0) return err("cannot open " + path.string());
  return PdfDocument::open_fd(fd.get());
}

// The same name in the same folder means the same path, so files needed side by side need
// different names.
inline Result<PdfDocument, std::string> open_bytes(const testing::ScratchDir& dir, const std::string& bytes,
                                                   const std::string& name = "doc.pdf") {
  const auto path = dir.path() / name;
  testing::write_file(path, bytes);
  return open_file(path);
}

// The document, which the test needs to open.
inline PdfDocument open_fixture(const testing::ScratchDir& dir, const testing::pdf_fixture::Document& document,
                                const std::string& name = "doc.pdf") {
  auto opened = open_bytes(dir, testing::pdf_fixture::build_pdf(document), name);
  // Throwing ends the test with the reason, so callers can use the document unchecked.
  if (!opened) throw std::runtime_error("fixture did not open: " + opened.error());
  return std::move(opened).value();
}

}  // namespace tova::pdf::test_files
