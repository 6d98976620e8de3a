// A scanned-looking page recognised and exported searchable, end to end through `tovaline bridge`:
// the page rendered into the cache, its PNG read by the local recogniser, the text saved with the
// page, and the searchable PDF's invisible layer giving the words back to pdftotext.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/app_home.h"
#include "support/bridge_session.h"
#include "support/pdf_fixture.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = pdf_fixture;

// Takes one generated page through a single bridge session: open, render, recognise, save the
// text, export. Each step uses what earlier replies gave, first the project id, then the image
// path, then the text, so the order is fixed. pdf_ocr_ok finds the reply to a request among the
// returned lines and hands back its ok value; an error or a missing reply is recorded as a failure
// and yields a default value, which the assertions between the steps catch. External tools then
// read the exported file.
json::Value pdf_ocr_ok(const std::vector<std::string>& lines, int id) {
  for (const auto& line : lines) {
    auto parsed = json::parse(line);
    // Lines that are not JSON objects or carry another id are passed over, so other output may
    // stand between the replies.
    if (!parsed || !parsed->is_object() || !parsed->get("id") || !parsed->get("id")->is_uint() || parsed->get("id")->as_uint() != static_cast<std::uint64_t>(id)) continue;
    if (const json::Value* error = parsed->get("error")) ADD_FAILURE() << json::to_compact(*error);
    if (const json::Value* ok = parsed->get("ok")) return *ok;
  }
  ADD_FAILURE() << "no reply " << id;
  return json::Value();
}

class PdfOcrExportTest : public AppHomeTest {};

TEST_F(PdfOcrExportTest, ARecognisedPageIsFoundInTheSearchableExport) {
  fx::Document doc;
  fx::Page page;
  // At the 150 dpi asked for below, 36 points come to 36 / 72 * 150 = 75 pixels, large print for
  // the recogniser.
  page.font_size = 36;
  page.lines = {"HARBOUR LIGHTS", "OPEN AT DAWN"};
  doc.pages = {page};
  const fs::path pdf = dir_.path() / "scan.pdf";
  fx::write_pdf(pdf, doc);

  BridgeSession bridge(env());
  int id = 0;
  const auto call = [&](const std::string& cmd, const json::Value& args) {
    // Raised before use, so each request has its own id and a reply cannot be taken for an earlier
    // one.
    ++id;
    return pdf_ocr_ok(bridge.call(id, cmd, args), id);
  };
  const auto obj = [](std::initializer_list<json::Object::Member> m) { return json::Value(json::Object(m)); };

  const json::Value opened = call("pdf_open", obj({{"path", json::Value(pdf.string())}}));
  ASSERT_TRUE(opened.get("project_id"));
  const json::Value project = *opened.get("project_id");
  const json::Value rendered = call("pdf_render_page", obj({{"projectId", project}, {"pageIndex", json::Value(0)}, {"dpi", json::Value(150)}}));
  ASSERT_TRUE(rendered.get("path"));

  // Comes before the first recognition; its answer is not used, but an error reply still fails the
  // test.
  call("initialize_local_ocr", obj({}));
  const json::Value read = call("recognize_local_ocr_file",
                                obj({{"request", obj({{"path", *rendered.get("path")}, {"requestId", json::Value("pdf-page")}})}}));
  ASSERT_TRUE(read.get("text")) << json::to_compact(read);
  const std::string text = read.get("text")->as_string();
  EXPECT_NE(text.find("HARBOUR"), std::string::npos) << text;

  call("pdf_save_page_text", obj({{"projectId", project}, {"pageIndex", json::Value(0)}, {"text", json::Value(text)},
                                  {"status", json::Value("done")}}));
  const fs::path out = dir_.path() / "scan-searchable.pdf";
  const json::Value options = obj({{"format", json::Value("pdf_searchable")}, {"out_path", json::Value(out.string())},
                                   {"range", json::Value("all")}, {"page_number", json::Value("none")},
                                   {"image_dpi", json::Value(150)}});
  call("pdf_export", obj({{"requestId", json::Value("export-1")}, {"projectId", project}, {"options", options},
                          {"onProgress", json::Value(7)}}));

  // The "-" sends the extracted text to standard output, where it can be searched.
  const ProcessResult extracted = run_process("/usr/bin/pdftotext", {out.string(), "-"}, {});
  ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
  EXPECT_NE(extracted.out.find("HARBOUR"), std::string::npos) << extracted.out;
  EXPECT_NE(extracted.out.find("DAWN"), std::string::npos) << extracted.out;
  // A file can yield its text and still be malformed, so qpdf checks the structure separately.
  const ProcessResult checked = run_process("/usr/bin/qpdf", {"--check", out.string()}, {});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
}

}  // namespace
}  // namespace tova::testing
