// Opening PDFs and their page images through the commands, on PDFs written by the fixture builder:
// the project and its snapshot, refused files that leave no project, page images at exact sizes
// and cache names, cache hits that open no document, the outline, preprocessing and a source copy
// changed on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "image_codec/image_codec.h"
#include "pdf/pdf_document.h"
#include "pdf_workspace/cache_files.h"
#include "pdf_workspace/commands.h"
#include "pdf_workspace/outline.h"
#include "pdf_workspace/page_render.h"
#include "records/command_fixture.h"
#include "support/pdf_fixture.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = pdf_fixture;
using namespace pdf_workspace;

// The rectangle is x, y, width and height in points from the bottom left, so it covers x 100 to
// 300 and y 600 to 700; the pixel check at 72 dpi depends on those numbers. Two pages by default
// give tests both index 0 and index 1.
fx::Document a4_document(std::uint32_t pages = 2) {
  fx::Document doc;
  for (std::uint32_t i = 0; i < pages; ++i) {
    fx::Page page;
    page.width = 595;
    page.height = 842;
    page.lines = {"Page " + std::to_string(i + 1)};
    page.rects = {{{100, 600, 200, 100}, {1, 0, 0}}};
    doc.pages.push_back(page);
  }
  return doc;
}

// googletest builds a new fixture object for each test, so every test starts with its own scratch
// folder and store. The absolute row counts below, such as one project or no project at all, rely
// on that.
class PdfOpenRenderTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    // Tests compare exact totals of diagnostics events, for example five after five refused files,
    // so no failure may go uncounted.
    start_app_log({.count_every_failure = true});
    start_dispatcher(store_, register_pdf_workspace_commands);
  }

  fs::path write(const std::string& name, const fx::Document& doc) {
    const fs::path path = files_.path() / name;
    fx::write_pdf(path, doc);
    return path;
  }
  // The path goes through the JSON writer so that quotes or backslashes in it are escaped.
  static std::string path_args(const fs::path& path) {
    return json::to_compact(json::Value(json::Object{{"path", json::Value(path.string())}}));
  }
  // Opens the file and gives the project id.
  std::string open(const fs::path& path) {
    const json::Value answer = page("pdf_open", path_args(path));
    const json::Value* id = answer.get("project_id");
    // An answer without a string id becomes an empty string, which is why callers check for an
    // empty id before they build further arguments from it.
    return id && id->is_string() ? id->as_string() : std::string();
  }
  // `extra` is pasted in just before the closing brace, so it must bring its own leading comma:
  // page 0 with `,"dpi":72` ends in `"pageIndex":0,"dpi":72}`. The id is pasted unescaped.
  static std::string page_args(const std::string& id, std::int64_t page, const std::string& extra = "") {
    return R"({"projectId":")" + id + R"(","pageIndex":)" + std::to_string(page) + extra + "}";
  }
  json::Value render(const std::string& id, std::int64_t page, const std::string& extra = "") {
    // `this->` is needed because the parameter `page` hides the inherited method of the same name.
    return this->page("pdf_render_page", page_args(id, page, extra));
  }
  // Width and height are dereferenced unchecked, so the answer must be an image object; tests
  // assert `is_object()` first where a failed call would otherwise get this far.
  static std::pair<std::uint32_t, std::uint32_t> size_of(const json::Value& image) {
    return {static_cast<std::uint32_t>(image.get("width")->as_uint()),
            static_cast<std::uint32_t>(image.get("height")->as_uint())};
  }
  // Decodes the file on disk that the answer points to, so the check is on what was really
  // written. A decoding failure is recorded as a test failure and yields an empty image.
  static image::Image decoded(const json::Value& image) {
    const std::string png = read_file(image.get("path")->as_string());
    auto d = image::decode_any(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    EXPECT_TRUE(d);
    return d ? std::move(d).value() : image::Image{};
  }
  std::int64_t count(const std::string& sql) { return store_.query_i64(sql); }

  // Holds the PDFs handed to the commands; the snapshots and page images made from them lie under
  // the data directory of `store_`.
  ScratchDir files_;
  SeedStore store_;
};

TEST_F(PdfOpenRenderTest, OpeningMakesAProjectOfASnapshotWithItsFacts) {
  fx::Document doc = a4_document(3);
  doc.title = "  Annual report  ";
  // One outline entry with neither title nor target is enough for `has_bookmarks` to be true.
  doc.outline = {fx::outline_node("", fx::Target{})};
  const fs::path path = write("report.pdf", doc);

  const json::Value first = page("pdf_open", path_args(path));
  ASSERT_TRUE(first.is_object());
  const std::string id = first.get("project_id")->as_string();
  // `rfind` with position 0 can match only at the start, so this is a prefix test; the same form
  // is used throughout for messages and file names.
  EXPECT_EQ(id.rfind("pdf_", 0), 0u);
  // Comparing the whole compact text also pins the order of the keys and that there are no others.
  EXPECT_EQ(json::to_compact(first), R"({"project_id":")" + id + R"(","page_count":3,"title":"Annual report","has_bookmarks":true})");
  EXPECT_EQ(count("SELECT count(*) FROM pdf_project_files WHERE role = 'source' AND page_index = -1 AND variant_key = ''"), 1);
  // The project points at the managed copy under `assets/pdf_source` while `source_path` still
  // records where the user's file was.
  EXPECT_EQ(count("SELECT count(*) FROM pdf_projects p JOIN asset_files f ON f.asset_file_pk = p.source_asset_file_pk "
                  "WHERE f.managed_path LIKE 'assets/pdf_source/%' AND p.source_path = '" + path.string() + "'"),
            1);

  // The same file again is another project, its id drawn from the same counter.
  const std::string second = open(path);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, id);
  // Takes the digits after the last dash and compares them as numbers, since as text "10" would
  // sort before "9".
  const auto counter_of = [](const std::string& s) { return std::stoull(s.substr(s.rfind('-') + 1)); };
  EXPECT_GT(counter_of(second), counter_of(id));
  EXPECT_EQ(count("SELECT count(*) FROM pdf_projects"), 2);

  // No pages, a blank title and no outline.
  fx::Document empty;
  // A title of spaces only trims to nothing and must be stored as NULL, not as an empty title.
  empty.title = "   ";
  const json::Value none = page("pdf_open", path_args(write("empty.pdf", empty)));
  EXPECT_EQ(json::to_compact(*none.get("title")), "null");
  EXPECT_EQ(json::to_compact(*none.get("has_bookmarks")), "false");
  EXPECT_EQ(count("SELECT count(*) FROM pdf_projects WHERE page_count = 0 AND title IS NULL"), 1);
  // Opening writes no page rows, not even for the two projects of three pages each opened above.
  EXPECT_EQ(count("SELECT count(*) FROM pdf_pages"), 0);
  EXPECT_EQ(count_events(AppDiagnosticOperation::PdfOpen), 0u);
}

// A file is copied before it is parsed. A refused PDF therefore has a snapshot to hand to the
// collector, while a missing file or a folder never yields one.
TEST_F(PdfOpenRenderTest, AFileThatIsNoReadablePdfLeavesNoProjectAndItsSnapshotGoesToTheCollector) {
  write_file(files_.path() / "notes.pdf", "just some text\n");
  const std::string whole = fx::build_pdf(a4_document());
  // The first third keeps the PDF header but loses the end of the file, where a reader looks for
  // the cross-reference data.
  write_file(files_.path() / "cut.pdf", whole.substr(0, whole.size() / 3));
  const fs::path plain = write("plain.pdf", a4_document());
  fx::encrypt_with_qpdf(plain, files_.path() / "locked.pdf");
  fs::create_directories(files_.path() / "folder.pdf");

  struct Case {
    const char* name;
    bool snapshot_made;
  };
  for (const Case& c : {Case{"notes.pdf", true}, Case{"cut.pdf", true}, Case{"locked.pdf", true},
                        Case{"missing.pdf", false}, Case{"folder.pdf", false}}) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, so the check is on growth by one and entries queued by earlier
    // cases do not matter.
    const std::int64_t queued = count("SELECT count(*) FROM asset_gc_queue");
    const std::string text = fails("pdf_open", path_args(files_.path() / c.name));
    if (c.snapshot_made) {
      EXPECT_EQ(text.rfind("打开 PDF 失败：", 0), 0u) << text;
      EXPECT_EQ(count("SELECT count(*) FROM asset_gc_queue"), queued + 1);
    } else {
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(count("SELECT count(*) FROM asset_gc_queue"), queued);
    }
    EXPECT_EQ(count("SELECT count(*) FROM pdf_projects"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM pdf_project_files"), 0);
  }
  // One event for each of the five cases, including the two that failed before any snapshot
  // existed.
  EXPECT_EQ(count_events(AppDiagnosticOperation::PdfOpen), 5u);
}

TEST_F(PdfOpenRenderTest, APageTreeThatRepeatsAPageOrItselfIsRefusedAsDamaged) {
  // `repeats` lists the same page objects again in the tree, so a small file can claim 100,000
  // pages. `packed` stores the objects in compressed object streams, where they have to be found
  // in another way.
  const auto repeated = [](std::uint32_t pages, std::uint32_t repeats, bool packed) {
    fx::Document doc = a4_document(pages);
    doc.kid_repeats = repeats;
    doc.object_streams = packed;
    return doc;
  };
  const auto looped = [](bool packed) {
    fx::Document doc = a4_document(1);
    doc.kids_loop = true;
    doc.object_streams = packed;
    return doc;
  };
  struct Case {
    const char* name;
    fx::Document doc;
    const char* why;
  };
  const char* const kRepeat = "打开 PDF 失败：页面树已损坏：同一页面在页面树中出现了不止一次";
  const char* const kLoop = "打开 PDF 失败：页面树已损坏：页面树中有循环";
  // The large counts show that size does not change the answer; two pages listed twice show that a
  // single repetition is already enough for refusal.
  const Case cases[] = {
      {"one page listed 100,000 times", repeated(1, 100000, false), kRepeat},
      {"one page listed 100,000 times, packed", repeated(1, 100000, true), kRepeat},
      {"two pages listed twice", repeated(2, 2, false), kRepeat},
      {"the tree listed in itself", looped(false), kLoop},
      {"the tree listed in itself, packed", looped(true), kLoop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites `damaged.pdf`, so the document must be written before the open in the
    // same expression.
    EXPECT_EQ(fails("pdf_open", path_args(write("damaged.pdf", c.doc))), c.why);
    EXPECT_EQ(count("SELECT count(*) FROM pdf_projects"), 0);
  }

  // Sound trees in either layout, and qpdf's own writing of one, open with their pages.
  fx::Document packed = a4_document(3);
  packed.object_streams = true;
  const fs::path plain = write("plain.pdf", a4_document(4));
  const fs::path rewritten = files_.path() / "rewritten.pdf";
  const ProcessResult qpdf = run_process(fx::qpdf_program(),
                                         {"--object-streams=generate", plain.string(), rewritten.string()}, {});
  // Stops here if qpdf failed, since the open below would then fail for a reason unrelated to the
  // page tree.
  ASSERT_EQ(qpdf.exit_code, 0) << qpdf.err;
  fx::Document empty_packed;
  empty_packed.object_streams = true;
  // The expected counts 3, 4 and 0 differ, so a mix-up between the files would show. A tree
  // without pages is sound, not damaged.
  EXPECT_EQ(page("pdf_open", path_args(write("packed.pdf", packed))).get("page_count")->as_uint(), 3u);
  EXPECT_EQ(page("pdf_open", path_args(rewritten)).get("page_count")->as_uint(), 4u);
  EXPECT_EQ(page("pdf_open", path_args(write("empty.pdf", empty_packed))).get("page_count")->as_uint(), 0u);
}

TEST_F(PdfOpenRenderTest, PagesRenderToExactSizesUnderTheirResolutionsCacheNames) {
  const std::string id = open(write("a4.pdf", a4_document()));
  ASSERT_FALSE(id.empty());
  struct Case {
    const char* dpi;
    std::uint32_t width, height;
    const char* slot_bits;
  };
  // Pixels are points × dpi / 72 rounded to nearest: at 150 dpi 595 points give 1239.58, so 1240,
  // and 842 give 1754.17, so 1754. No dpi means 300. `slot_bits` is the resolution's 32-bit float
  // pattern in hex: 72 is 1.125 × 2^6, hence 42900000.
  for (const Case& c : {Case{"", 2479, 3508, "43960000"}, Case{R"(,"dpi":150)", 1240, 1754, "43160000"},
                        Case{R"(,"dpi":72)", 595, 842, "42900000"}, Case{R"(,"dpi":50)", 413, 585, "42480000"}}) {
    SCOPED_TRACE(c.dpi);
    const json::Value image = render(id, 1, c.dpi);
    ASSERT_TRUE(image.is_object());
    EXPECT_EQ(size_of(image), std::make_pair(c.width, c.height));
    const fs::path file = image.get("path")->as_string();
    EXPECT_EQ(file.parent_path().filename(), "pages");
    // The page index in the name is zero-based and padded to five digits. What follows the bits
    // depends on the content, so only the prefix is compared.
    EXPECT_EQ(file.filename().string().rfind(std::string("page-00001-") + c.slot_bits + "-", 0), 0u) << file;
    EXPECT_EQ(count("SELECT count(*) FROM pdf_project_files WHERE role = 'rendered_page' AND variant_key = 'dpi_bits=" +
                    std::string(c.slot_bits) + "'"),
              1);
  }
  // The page on opaque white with the red rectangle where the page puts it (72 dpi: one pixel a point).
  const image::Image at72 = image::to_rgba8(decoded(render(id, 0, R"(,"dpi":72)")));
  // Rows run from the top with four bytes a pixel: (10, 10) in an image 595 wide starts at byte
  // (10 × 595 + 10) × 4 = 23840.
  const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &at72.data[(static_cast<std::size_t>(y) * at72.width + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(10, 10), (std::vector<int>{255, 255, 255, 255}));
  // PDF heights count from the bottom and image rows from the top, so y 650 is row 192. The point
  // (200, 650) is the middle of the rectangle, well away from its blended edges.
  EXPECT_EQ(pixel(200, 842 - 650), (std::vector<int>{255, 0, 0, 255}));

  // Absent, null and 300 are one entry; 300.5 is another.
  const std::string absent = render(id, 0).get("path")->as_string();
  EXPECT_EQ(render(id, 0, R"(,"dpi":null)").get("path")->as_string(), absent);
  EXPECT_EQ(render(id, 0, R"(,"dpi":300)").get("path")->as_string(), absent);
  // The slot is keyed by the exact float, so even half a dpi more gets a file of its own.
  EXPECT_NE(render(id, 0, R"(,"dpi":300.5)").get("path")->as_string(), absent);

  const json::Value thumb = page("pdf_thumbnail", page_args(id, 0));
  // A thumbnail of this page has the size of a 50 dpi rendering but is kept in a separate folder
  // under its own role.
  EXPECT_EQ(size_of(thumb), std::make_pair(413u, 585u));
  EXPECT_EQ(fs::path(thumb.get("path")->as_string()).parent_path().filename(), "thumbs");
  EXPECT_EQ(count_events(AppDiagnosticOperation::PdfRender), 0u);
}

TEST_F(PdfOpenRenderTest, BadPageArgumentsAreRefusedAndOutOfRangePagesFail) {
  const std::string id = open(write("a4.pdf", a4_document(5)));
  // Zero, negative, just above the limit, and a number given as text. The limit of 1200 itself is
  // accepted: the huge page below gets past this check and fails on its size instead.
  for (const std::string& extra : {std::string(R"(,"dpi":0)"), std::string(R"(,"dpi":-3)"), std::string(R"(,"dpi":1200.5)"),
                                   std::string(R"(,"dpi":"300")")}) {
    SCOPED_TRACE(extra);
    EXPECT_NE(fails("pdf_render_page", page_args(id, 0, extra)).find("`dpi`"), std::string::npos);
  }
  // 4294967296 is 2^32, one more than an unsigned 32-bit index can hold; it must be refused, not
  // wrapped round to page 0.
  for (const std::string& index : {std::string("-1"), std::string("4294967296"), std::string("1.5")}) {
    SCOPED_TRACE(index);
    // Written out by hand because `page_args` takes an integer and could not express 1.5.
    EXPECT_NE(fails("pdf_thumbnail", R"({"projectId":")" + id + R"(","pageIndex":)" + index + "}").find("`pageIndex`"),
              std::string::npos);
  }
  // Seven refused calls have left no event: malformed arguments are not counted as rendering
  // failures, unlike the two well-formed requests that follow.
  EXPECT_EQ(count_events(AppDiagnosticOperation::PdfRender), 0u);
  // Five pages have indices 0 to 4, so 5 is the first one past the end.
  EXPECT_EQ(fails("pdf_render_page", page_args(id, 5)), "PDF 页码超出范围：page_index=5, page_count=5");
  EXPECT_EQ(fails("pdf_thumbnail", page_args("pdf_0-404", 0)), "未找到PDF 项目：pdf_0-404");
  EXPECT_EQ(count_events(AppDiagnosticOperation::PdfRender), 2u);

  // A page whose image would be too large fails before any buffer exists.
  fx::Document huge;
  huge.pages = {fx::Page{.width = 14000, .height = 14000}};
  const std::string big = open(write("huge.pdf", huge));
  // 14000 × 1200 / 72 is 233333 pixels a side. At 72 dpi the page is still 14000 a side, or 196
  // million pixels, so lowering the resolution that far does not help.
  EXPECT_EQ(fails("pdf_render_page", page_args(big, 0, R"(,"dpi":1200)")),
            "渲染第 0 页失败：页面图像 233333×233333 像素超出上限");
  EXPECT_EQ(fails("pdf_render_page", page_args(big, 0, R"(,"dpi":72)")),
            "渲染第 0 页失败：页面图像 14000×14000 像素超出上限");
}

TEST_F(PdfOpenRenderTest, AHitOpensNoDocumentAndAGoneOrCutFileIsNotServed) {
  const std::string id = open(write("a4.pdf", a4_document()));
  const json::Value first = render(id, 0, R"(,"dpi":50)");
  // Pages are drawn in the drawing process, which opens the document there: a hit starts none and
  // opens nothing here either.
  const std::uint64_t opened = pdf::pdf_documents_opened();
  // Only differences from this reading are compared, so drawings started earlier do not affect the
  // checks.
  const std::uint64_t drawn = pdf_drawings_started();
  const json::Value again = render(id, 0, R"(,"dpi":50)");
  EXPECT_EQ(again.get("path")->as_string(), first.get("path")->as_string());
  EXPECT_EQ(size_of(again), size_of(first));
  EXPECT_EQ(pdf::pdf_documents_opened(), opened);
  EXPECT_EQ(pdf_drawings_started(), drawn);

  // Deleted: rendered and registered again under the same content-addressed name.
  fs::remove(first.get("path")->as_string());
  const json::Value redrawn = render(id, 0, R"(,"dpi":50)");
  EXPECT_EQ(redrawn.get("path")->as_string(), first.get("path")->as_string());
  EXPECT_TRUE(fs::exists(redrawn.get("path")->as_string()));
  // Exactly one new drawing: the missing file is noticed and the page drawn once, although its
  // cache entry had been registered.
  EXPECT_EQ(pdf_drawings_started(), drawn + 1);
  EXPECT_EQ(pdf::pdf_documents_opened(), opened);

  // Cut short in place: not used, and the new rendering meets the changed file under its name.
  fs::resize_file(redrawn.get("path")->as_string(), 100);
  // The redrawn page has the same content and so the same name, but that name is now taken by a
  // file of 100 bytes. The call fails instead of serving the short file or replacing it silently.
  const std::string conflict = fails("pdf_render_page", page_args(id, 0, R"(,"dpi":50)"));
  EXPECT_EQ(conflict.rfind("内容寻址 PDF 缓存身份冲突：", 0), 0u) << conflict;
}

TEST_F(PdfOpenRenderTest, TwoThumbnailsAtOnceAreOneFile) {
  const std::string id = open(write("a4.pdf", a4_document()));
  // `std::launch::async` forces a thread for each call; with the default policy both could be
  // deferred and run one after the other in `get()`, and nothing would overlap.
  auto a = std::async(std::launch::async, [&] { return call("pdf_thumbnail", page_args(id, 1)); });
  auto b = std::async(std::launch::async, [&] { return call("pdf_thumbnail", page_args(id, 1)); });
  const CommandResult ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(json::to_compact(*ra), json::to_compact(*rb));
  // Collects every regular file in the cache, so a second copy or a leftover temporary file would
  // also raise the count above one.
  std::set<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(store_.data_dir() / kPdfCacheRootFolder))
    if (e.is_regular_file()) files.insert(e.path());
  EXPECT_EQ(files.size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM pdf_project_files WHERE role = 'thumbnail'"), 1);
}

TEST_F(PdfOpenRenderTest, TheOutlineIsListedDepthFirstWithLevelsAndTheExportKeepsTitledEntries) {
  fx::Document doc = a4_document(3);
  // The third entry has a blank title and a web link but also a titled child, which shows whether
  // dropping a blank entry wrongly drops what is below it.
  doc.outline = {fx::outline_node("A", fx::to_page(1), {fx::outline_node("A1", fx::to_page(2)), fx::outline_node("   ", fx::uri_action("https://x"), {fx::outline_node("deep", fx::to_page(2))})}),
                 fx::outline_node("", fx::Target{})};
  const fs::path path = write("outline.pdf", doc);
  const std::string id = open(path);
  // A parent comes before its children, and `level` is the depth from 0. Entries without a page
  // target, here the web link and the last one, report page 0.
  EXPECT_EQ(ok("pdf_get_bookmarks", R"({"projectId":")" + id + R"("})"),
            R"([{"title":"A","page_index":1,"level":0},{"title":"A1","page_index":2,"level":1},)"
            R"({"title":"   ","page_index":0,"level":1},{"title":"deep","page_index":2,"level":2},)"
            R"({"title":"","page_index":0,"level":0}])");
  const auto collected = collect_outline_entries(path);
  // Five entries less the two with blank titles leave "A", "A1" and "deep".
  ASSERT_EQ(collected.size(), 3u);
  EXPECT_EQ(collected[0].title, "A");
  EXPECT_EQ(collected[2].title, "deep");
  EXPECT_EQ(collected[2].page_index, 2);
  // A file that cannot be opened gives an empty list here, not an error.
  EXPECT_TRUE(collect_outline_entries(files_.path() / "missing.pdf").empty());

  const std::string plain = open(write("plain.pdf", a4_document()));
  EXPECT_EQ(ok("pdf_get_bookmarks", R"({"projectId":")" + plain + R"("})"), "[]");
}

TEST_F(PdfOpenRenderTest, PreprocessingMakesAGrayPageOnceAndTheAllFalseFormCopiesTheRendering) {
  const std::string id = open(write("a4.pdf", a4_document()));
  const std::string gray_args = page_args(id, 0, R"(,"options":{"grayscale":true,"binarize":false,)"
                                                 R"("adaptive_threshold":false,"denoise":false,"contrast":false})");
  const json::Value gray = page("pdf_preprocess_page", gray_args);
  ASSERT_TRUE(gray.is_object());
  EXPECT_EQ(size_of(gray), std::make_pair(2479u, 3508u));
  // L8 is a single 8-bit gray channel, so the file itself is gray and not RGB with equal channels.
  EXPECT_EQ(decoded(gray).color, image::ColorType::L8);
  EXPECT_EQ(fs::path(gray.get("path")->as_string()).parent_path().filename(), "processed");
  // The array form names the same options and the same file.
  EXPECT_EQ(page("pdf_preprocess_page", page_args(id, 0, R"(,"options":[true,false,false,false,false])")).get("path")->as_string(),
            gray.get("path")->as_string());

  const json::Value copy = page("pdf_preprocess_page", page_args(id, 0, R"(,"options":[false,false,false,false,false])"));
  // With every option off the bytes must equal those of the 300 dpi rendering, not merely the
  // pixels.
  EXPECT_EQ(read_file(copy.get("path")->as_string()), read_file(render(id, 0).get("path")->as_string()));
  // Gray was asked for twice, in two forms, but is one entry; the all-false result is the other.
  // Both were made from the single rendered page counted next.
  EXPECT_EQ(count("SELECT count(*) FROM pdf_project_files WHERE role = 'preprocessed'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM pdf_project_files WHERE role = 'rendered_page'"), 1);

  // An options object must name all five switches; absent ones are not taken as false.
  EXPECT_NE(fails("pdf_preprocess_page", page_args(id, 0, R"(,"options":{"grayscale":true})")).find("`options`"),
            std::string::npos);
}

TEST_F(PdfOpenRenderTest, AChangedSnapshotIsWarnedAboutAndOnlyCachedPagesAreStillServed) {
  const std::string id = open(write("a4.pdf", a4_document()));
  const json::Value cached = render(id, 0, R"(,"dpi":50)");
  // Only one project was opened in this store, so the first regular file found is its snapshot.
  const auto copy_path = [&] {
    for (const auto& e : fs::recursive_directory_iterator(store_.data_dir() / "assets" / "pdf_source"))
      if (e.is_regular_file()) return e.path();
    return fs::path();
  }();
  ASSERT_FALSE(copy_path.empty());
  std::string bytes = read_file(copy_path);
  // Flips one bit in the middle and leaves the length unchanged, so comparing file sizes could not
  // reveal the damage.
  bytes[bytes.size() / 2] ^= 1;
  write_file(copy_path, bytes);

  // Loading still succeeds and carries the problem as a warning, so the project stays usable for
  // what is already cached.
  const json::Value loaded = page("pdf_load_project", R"({"projectId":")" + id + R"("})");
  ASSERT_TRUE(loaded.get("source_warning")->is_string());
  EXPECT_EQ(loaded.get("source_warning")->as_string().rfind("数据完整性检查失败：", 0), 0u);
  EXPECT_EQ(render(id, 0, R"(,"dpi":50)").get("path")->as_string(), cached.get("path")->as_string());
  // Page 1 was never rendered and needs the snapshot, as does the outline below, so both fail with
  // the integrity error instead of reading the altered copy.
  EXPECT_EQ(fails("pdf_render_page", page_args(id, 1, R"(,"dpi":50)")).rfind("数据完整性检查失败：", 0), 0u);
  EXPECT_EQ(fails("pdf_get_bookmarks", R"({"projectId":")" + id + R"("})").rfind("数据完整性检查失败：", 0), 0u);
}

}  // namespace
}  // namespace tova::testing
