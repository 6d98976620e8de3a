// The PDF workspace as a person uses it, through `bridge --gui` on an Xvfb: a PDF opened (the
// command the open dialog's choice leads to, as the native dialog cannot be driven here) appears
// in the PDF mode's list, opens with its outline, thumbnails and page image, the outline jumps to
// a page, a preprocessing switch shows the processed page and is saved, and the project is deleted
// after its confirmation. Screenshots in both themes and languages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/bridge_session.h"
#include "support/pdf_fixture.h"
#include "support/scratch.h"
#include "support/window_flow.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
namespace fx = testing::pdf_fixture;
using testing::object;

const std::string kPdfFlowPrelude = testing::page_waits(20000) + R"JS(
const visible = (selector) => [...document.querySelectorAll(selector)].find((e) => !e.closest('.ant-popover-hidden')) ?? null;
const loaded = (img) => img && img.complete && img.naturalWidth > 0;
)JS";

class PdfWorkspaceFlowTest : public ::testing::Test {
 public:
  void SetUp() override {
    const auto& display = testing::shared_x_display();
    ASSERT_TRUE(display.error.empty()) << display.error;
    display_ = display.name;
    const fs::path data = dir_.path() / "tovaline-data";
    fs::create_directories(data);
    std::ofstream(data / "settings.json") << R"({"language":"en_US","theme":"light","ocr_enabled":false})";
    bridge_ = std::make_unique<testing::BridgeSession>(
        testing::window_env(dir_.path(), display_), std::vector<std::string>{"--data-dir", data.string(), "bridge", "--gui"});
    ASSERT_EQ(page("return await until(() => document.querySelector('[data-browse-mode=\"pdf\"]')) !== null;"), "true")
        << "the main window's page did not boot";
  }
  void TearDown() override {
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
  }

  std::string command(const std::string& name, const json::Value& args) {
    return testing::bridge_answer(bridge_->send(object({{"id", json::Value(++id_)}, {"cmd", json::Value(name)},
                                                        {"args", args}, {"window", json::Value("main")}})));
  }
  std::string page(const std::string& body) {
    return testing::bridge_answer(bridge_->send(testing::page_request(++id_, kPdfFlowPrelude + body)));
  }
  void screenshot(const std::string& name) {
    page(testing::kSettleForScreenshot);
    ASSERT_EQ(testing::shoot_screen(display_, dir_.path(), name), "");
  }
  // Whether the element stands at least 8 pixels in from the workspace's left edge (true / false),
  // or why it cannot be told.
  std::string left_margin(const std::string& selector) {
    return page("const selector = " + json::to_compact(json::Value(selector)) + ";" + R"JS(
      const element = await until(() => document.querySelector(selector));
      if (!element) return 'no ' + selector;
      const inset = element.getBoundingClientRect().left - document.querySelector('.app-workspace').getBoundingClientRect().left;
      return inset >= 8 ? true : 'inset ' + inset;
    )JS");
  }
  // The PDF mode shown with the project's row, then the project opened with its page drawn.
  std::string open_project_view(const std::string& id) {
    return page("const id = " + json::to_compact(json::Value(id)) + ";" + R"JS(
      document.querySelector('[data-browse-mode="pdf"]').click();
      const row = await until(() => document.querySelector(`li.pdf-project-row[data-project-id="${id}"]`));
      if (!row) return 'no row: ' + (document.querySelector('.pdf-workspace')?.textContent ?? 'no view');
      row.querySelector('.pdf-project-open').click();
      const shown = await until(() => document.querySelector(`.pdf-project[data-project-id="${id}"]`)
        && loaded(document.querySelector('img.pdf-page-image'))
        && [...document.querySelectorAll('img.pdf-thumbnail-image')].some(loaded));
      return shown ? 'shown' : 'not shown: ' + (document.querySelector('.pdf-workspace')?.textContent ?? '');
    )JS");
  }

  testing::ScratchDir dir_;
  std::string display_;
  std::unique_ptr<testing::BridgeSession> bridge_;
  int id_ = 0;
};

TEST_F(PdfWorkspaceFlowTest, APdfIsOpenedShownPreprocessedAndDeleted) {
  fx::Document doc;
  for (int i = 0; i < 4; ++i) {
    fx::Page p;
    p.lines = {"Chapter " + std::to_string(i + 1), "The quick brown fox jumps over the lazy dog."};
    p.rects = {{{72, 500, 200, 120}, {0.2, 0.4, 0.9}}};
    doc.pages.push_back(p);
  }
  doc.title = "Field notes";
  doc.outline = {fx::outline_node("Start", fx::to_page(0), {fx::outline_node("Third page", fx::to_page(2))}),
                 fx::outline_node("End", fx::to_page(3))};
  const fs::path pdf = dir_.path() / "field-notes.pdf";
  fx::write_pdf(pdf, doc);
  auto opened = json::parse(command("pdf_open", object({{"path", json::Value(pdf.string())}})));
  ASSERT_TRUE(opened && opened->get("project_id")) << "pdf_open failed";
  const std::string id = opened->get("project_id")->as_string();

  ASSERT_EQ(page(R"JS(
    document.querySelector('[data-browse-mode="pdf"]').click();
    const row = await until(() => document.querySelector('li.pdf-project-row'));
    if (!row) return 'no row';
    return [row.querySelector('.pdf-project-title')?.textContent, row.querySelector('.pdf-project-pages')?.textContent];
  )JS"), R"(["Field notes","4 pages"])");
  EXPECT_EQ(left_margin(".pdf-projects"), "true");
  screenshot("pdf-projects-light-en");

  ASSERT_EQ(open_project_view(id), R"("shown")");
  // The page at the default 300 dpi: a letter page is 2550 pixels wide.
  EXPECT_EQ(page("return document.querySelector('img.pdf-page-image').naturalWidth;"), "2550");
  // Each entry: its title with its page number, its page and level.
  EXPECT_EQ(page("return [...document.querySelectorAll('button.pdf-outline-entry')]"
                 ".map((b) => [b.textContent.trim(), b.dataset.pageIndex, b.dataset.level].join(':'));"),
            R"(["Start1:0:0","Third page3:2:1","End4:3:0"])");
  EXPECT_EQ(page(R"JS(
    [...document.querySelectorAll('button.pdf-outline-entry')].find((b) => b.textContent.includes('Third page')).click();
    return await until(() => loaded(document.querySelector('img.pdf-page-image[data-page-index="2"]'))) ? 'page 3' : 'stays';
  )JS"), R"("page 3")");
  EXPECT_EQ(left_margin(".pdf-body"), "true");
  // PageDown at the page's end goes to the next page; the previous button back.
  EXPECT_EQ(page(R"JS(
    const view = document.querySelector('.pdf-page');
    view.scrollTop = view.scrollHeight;
    view.focus();
    view.dispatchEvent(new KeyboardEvent('keydown', { key: 'PageDown', bubbles: true, cancelable: true }));
    if (!await until(() => loaded(document.querySelector('img.pdf-page-image[data-page-index="3"]')))) return 'PageDown stays';
    document.querySelector('.pdf-page-previous').click();
    return await until(() => loaded(document.querySelector('img.pdf-page-image[data-page-index="2"]'))) ? 'turned' : 'previous stays';
  )JS"), R"("turned")");
  screenshot("pdf-project-light-en");

  // A preprocessing switch shows the processed page and is kept in the settings.
  EXPECT_EQ(page(R"JS(
    document.querySelector('label.pdf-preprocess-toggle[data-option="grayscale"] [role="switch"]').click();
    return await until(() => loaded(document.querySelector('img.pdf-page-image[data-variant="preprocessed"]'))) ? 'processed' : 'not processed';
  )JS"), R"("processed")");
  auto settings = json::parse(command("load_settings", object()));
  ASSERT_TRUE(settings && settings->get("pdf_preprocess"));
  EXPECT_EQ(json::to_compact(*settings->get("pdf_preprocess")->get("grayscale")), "true");

  // Dark and Chinese.
  ASSERT_EQ(testing::apply_look({[this](const std::string& n, const json::Value& a) { return command(n, a); },
                                 [this](const std::string& body) { return page(body); }},
                                "dark", "zh_CN", "document.querySelector('[data-browse-mode=\"pdf\"]')"),
            "");
  ASSERT_EQ(open_project_view(id), R"("shown")");
  screenshot("pdf-project-dark-zh");

  // Deleted after its confirmation; the list is empty afterwards and so is the store.
  EXPECT_EQ(page(R"JS(
    document.querySelector('.pdf-back').click();
    const row = await until(() => document.querySelector('li.pdf-project-row'));
    if (!row) return 'no list';
    row.querySelector('.pdf-project-delete').click();
    const confirm = await until(() => visible('.pdf-delete-confirm'));
    if (!confirm) return 'no confirmation';
    confirm.click();
    return await until(() => !document.querySelector('li.pdf-project-row')) ? 'deleted' : 'stays';
  )JS"), R"("deleted")");
  // The deletion's notice keeps off the window's edge like the list.
  EXPECT_EQ(left_margin(".pdf-workspace .inline-notice"), "true");
  screenshot("pdf-projects-dark-zh");
  EXPECT_EQ(command("pdf_list_projects", object()), "[]");

  // A page that draws for a long time (a million strokes over and over) says it is being drawn,
  // then that it still is; leaving it and deleting its project do not wait for the drawing.
  fx::Page slow{200, 200};
  for (int i = 0; i < 20000; ++i)
    slow.extra_content += std::to_string(i % 200) + " 0 m 0 " + std::to_string(i * 7 % 200) + " l S\n";
  slow.content_repeats = 300;
  fx::Document heavy;
  heavy.pages = {slow};
  const fs::path heavy_pdf = dir_.path() / "heavy.pdf";
  fx::write_pdf(heavy_pdf, heavy);
  auto heavy_opened = json::parse(command("pdf_open", object({{"path", json::Value(heavy_pdf.string())}})));
  ASSERT_TRUE(heavy_opened && heavy_opened->get("project_id")) << "pdf_open failed";
  const std::string heavy_id = heavy_opened->get("project_id")->as_string();
  EXPECT_EQ(page("const id = " + json::to_compact(json::Value(heavy_id)) + ";" + R"JS(
    // Shown again, the mode reads its list again.
    [...document.querySelectorAll('[data-browse-mode]')].find((b) => b.dataset.browseMode !== 'pdf').click();
    await until(() => !document.querySelector('.pdf-workspace')?.checkVisibility?.());
    document.querySelector('[data-browse-mode="pdf"]').click();
    const row = await until(() => document.querySelector(`li.pdf-project-row[data-project-id="${id}"]`));
    if (!row) return 'no row';
    row.querySelector('.pdf-project-open').click();
    const first = await until(() => document.querySelector('.pdf-page-drawing'));
    if (!first) return 'no drawing shown';
    const said = first.textContent;
    const still = await until(() => document.querySelector('.pdf-page-drawing[data-slow="true"]'));
    return [said, still ? still.textContent : 'never said to be still drawing', !!first.querySelector('.ant-spin')];
  )JS"), R"(["正在渲染页面…","这一页仍在绘制，请稍候…",true])");
  screenshot("pdf-page-drawing-dark-zh");
  EXPECT_EQ(page(R"JS(
    document.querySelector('.pdf-back').click();
    const row = await until(() => document.querySelector('li.pdf-project-row'));
    if (!row) return 'no list';
    row.querySelector('.pdf-project-delete').click();
    const confirm = await until(() => visible('.pdf-delete-confirm'));
    if (!confirm) return 'no confirmation';
    confirm.click();
    return await until(() => !document.querySelector('li.pdf-project-row')) ? 'deleted' : 'stays';
  )JS"), R"("deleted")");
  EXPECT_EQ(command("pdf_list_projects", object()), "[]");
}

// A page's text typed and saved, found across the pages, and the project exported as text: the
// file written where the export form was told, with the text under its page label.
TEST_F(PdfWorkspaceFlowTest, APageTextIsTypedSavedFoundAndExportedAsText) {
  fx::Document doc;
  for (int i = 0; i < 3; ++i) doc.pages.push_back(fx::Page{});
  const fs::path pdf = dir_.path() / "letters.pdf";
  fx::write_pdf(pdf, doc);
  auto opened = json::parse(command("pdf_open", object({{"path", json::Value(pdf.string())}})));
  ASSERT_TRUE(opened && opened->get("project_id"));
  const std::string id = opened->get("project_id")->as_string();
  ASSERT_EQ(open_project_view(id), R"("shown")");

  // Page 2: the text typed as a person types it and saved.
  EXPECT_EQ(page(R"JS(
    document.querySelector('button.pdf-thumbnail[data-page-index="1"]').click();
    document.querySelector('button.pdf-side-tab[data-tab="text"]')?.click();
    const area = await until(() => document.querySelector('.pdf-text-panel[data-page-index="1"] textarea.pdf-text-area'));
    if (!area) return 'no text area';
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, 'Dear reader,\nthe harbour opens at dawn.');
    area.dispatchEvent(new Event('input', { bubbles: true }));
    if (!await until(() => document.querySelector('.pdf-text-panel[data-dirty="true"]'))) return 'not marked unsaved';
    const save = await until(() => { const b = document.querySelector('.pdf-text-save'); return b && !b.disabled ? b : null; });
    if (!save) return 'Save stays disabled';
    save.click();
    if (!await until(() => document.querySelector('.pdf-text-panel[data-dirty="false"]'))) return 'still unsaved';
    return await until(() => document.querySelector('button.pdf-thumbnail[data-page-index="1"][data-has-text="true"]')) ? 'saved' : 'no state on the thumbnail';
  )JS"), R"("saved")");
  screenshot("pdf-text-light-en");
  auto text = json::parse(command("pdf_load_page_text", object({{"projectId", json::Value(id)}, {"pageIndex", json::Value(1)}})));
  ASSERT_TRUE(text && text->is_string());
  EXPECT_EQ(text->as_string(), "Dear reader,\nthe harbour opens at dawn.");

  // Found: one page, its line with the word marked.
  EXPECT_EQ(page(R"JS(
    document.querySelector('button.pdf-side-tab[data-tab="find"]').click();
    const input = await until(() => document.querySelector('.pdf-find-input'));
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'harbour');
    input.dispatchEvent(new Event('input', { bubbles: true }));
    document.querySelector('.pdf-find-run').click();
    const hit = await until(() => document.querySelector('li.pdf-find-page[data-page-index="1"] mark.pdf-find-mark'));
    return hit ? hit.textContent + ' ' + document.querySelectorAll('li.pdf-find-page').length : 'no hit';
  )JS"), R"("harbour 1")");
  screenshot("pdf-find-light-en");

  // Exported as text to a typed path, with its progress to the end.
  const fs::path out = dir_.path() / "letters.txt";
  EXPECT_EQ(page("const target = " + json::to_compact(json::Value(out.string())) + ";" + R"JS(
    document.querySelector('button.pdf-side-tab[data-tab="export"]').click();
    const txt = await until(() => document.querySelector('.pdf-export-format input[value="txt"]'));
    if (!txt) return 'no export form';
    txt.click();
    const path = document.querySelector('.pdf-export-path');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(path, target);
    path.dispatchEvent(new Event('input', { bubbles: true }));
    const start = await until(() => { const b = document.querySelector('.pdf-export-start'); return b && !b.disabled ? b : null; });
    if (!start) return 'Export stays disabled';
    start.click();
    const done = await until(() => document.querySelector('.pdf-export-outcome.pdf-export-done'), 30000);
    if (!done) return 'no outcome: ' + (document.querySelector('.pdf-export-outcome')?.textContent ?? document.querySelector('.pdf-export-problem')?.textContent ?? '');
    return done.textContent.includes(target) ? 'written' : done.textContent;
  )JS"), R"("written")");
  screenshot("pdf-export-light-en");
  const std::string written = testing::read_file(out);
  EXPECT_NE(written.find("Dear reader,\nthe harbour opens at dawn."), std::string::npos) << written;
  EXPECT_NE(written.find("----- 第 1 页 -----"), std::string::npos) << written;

  // As a searchable PDF of all pages: every page of the document goes out, and the notice says how
  // many of them can be searched.
  const fs::path scan = dir_.path() / "letters-scan.pdf";
  EXPECT_EQ(page("const target = " + json::to_compact(json::Value(scan.string())) + ";" + R"JS(
    document.querySelector('.pdf-export-format input[value="pdf_searchable"]').click();
    (await until(() => document.querySelector('.pdf-export-range input[value="all"]'))).click();
    const path = document.querySelector('.pdf-export-path');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(path, target);
    path.dispatchEvent(new Event('input', { bubbles: true }));
    const start = await until(() => { const b = document.querySelector('.pdf-export-start'); return b && !b.disabled ? b : null; });
    if (!start) return 'Export stays disabled';
    start.click();
    const count = await until(() => document.querySelector('.pdf-export-done .pdf-export-searchable-count'), 30000);
    if (!count) return 'no count: ' + (document.querySelector('.pdf-export-outcome')?.textContent ?? document.querySelector('.pdf-export-problem')?.textContent ?? '');
    return count.textContent;
  )JS"), R"("3 pages, 1 of them searchable")");
  screenshot("pdf-export-searchable-light-en");
  const testing::ProcessResult info = testing::run_process("/usr/bin/pdfinfo", {scan.string()}, {});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_NE(info.out.find("Pages:           3\n"), std::string::npos) << info.out;
  const testing::ProcessResult extracted = testing::run_process("/usr/bin/pdftotext", {"-raw", scan.string(), "-"}, {});
  ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
  // The form's default draws page numbers: each page shows its label, and only page 2 its text.
  EXPECT_EQ(extracted.out, "1\n\fDear reader,\nthe harbour opens at dawn.\n2\n\f3\n\f");
}

}  // namespace
}  // namespace tova
