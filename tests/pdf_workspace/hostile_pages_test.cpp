// Pages that would take too much, through the commands: an image far larger than the page image
// asked for is refused without the memory it claims, a huge page's thumbnail stays small, and a
// page that draws for a long time neither holds up another project's pages nor the deletion of
// its project, and stops when its view asks.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "pdf/render_worker.h"
#include "pdf_workspace/commands.h"
#include "records/command_fixture.h"
#include "support/pdf_fixture.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = pdf_fixture;
using namespace pdf_workspace;
using namespace std::chrono_literals;

constexpr const char* kTooLarge = "这一页的图像太大，无法显示";
constexpr const char* kStopped = "页面渲染已取消";

// A letter page painted over by one RGB image whose header claims `side` × `side` samples: its
// Flate stream holds a few rows of them only.
fx::Document image_page(std::uint32_t side) {
  fx::Page page;
  page.images.push_back({{0, 0, 612, 792}, side, side, fx::deflate(std::string(std::size_t{side} * 3 * 4, '\x40')), true});
  fx::Document doc;
  doc.pages.push_back(page);
  return doc;
}

// Page 0 strokes `strokes` short lines `repeats` times over (one content stream listed again and
// again: a small file, a long drawing); page 1 is a plain page.
fx::Document slow_document(std::uint32_t strokes = 20000, std::uint32_t repeats = 300) {
  fx::Page slow{200, 200};
  for (std::uint32_t i = 0; i < strokes; ++i)
    slow.extra_content += std::to_string(i % 200) + " " + std::to_string(i * 7 % 200) + " m " +
                          std::to_string(i * 13 % 200) + " " + std::to_string(i * 3 % 200) + " l S\n";
  slow.content_repeats = repeats;
  fx::Page plain{200, 200};
  plain.rects = {{{50, 50, 100, 100}, {0, 0, 1}}};
  fx::Document doc;
  doc.pages = {slow, plain};
  return doc;
}

fx::Document plain_document() {
  fx::Page page{300, 300};
  page.rects = {{{10, 10, 100, 100}, {1, 0, 0}}};
  fx::Document doc;
  doc.pages.push_back(page);
  return doc;
}

class HostilePdfPagesTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    start_app_log({.count_every_failure = true});
    start_dispatcher(store_, register_pdf_workspace_commands);
  }
  void TearDown() override {
    // Nothing of a test's drawings may outlive it.
    for (auto& pending : pending_)
      if (pending.valid()) pending.wait();
    RecordCommandTest<>::TearDown();
  }

  std::string open(const std::string& name, const fx::Document& doc) {
    const fs::path path = files_.path() / name;
    fx::write_pdf(path, doc);
    const json::Value answer = page("pdf_open", json::to_compact(json::Value(json::Object{{"path", json::Value(path.string())}})));
    const json::Value* id = answer.get("project_id");
    return id && id->is_string() ? id->as_string() : std::string();
  }
  static std::string page_args(const std::string& id, std::int64_t page, const std::string& extra = "") {
    return R"({"projectId":")" + id + R"(","pageIndex":)" + std::to_string(page) + extra + "}";
  }
  static std::pair<std::uint64_t, std::uint64_t> size_of(const json::Value& image) {
    return {image.get("width")->as_uint(), image.get("height")->as_uint()};
  }
  // Starts a call on a thread of its own; TearDown waits for it.
  std::shared_future<CommandResult> start(const std::string& name, const std::string& args) {
    pending_.push_back(std::async(std::launch::async, [this, name, args] { return call(name, args); }).share());
    return pending_.back();
  }
  // Whether the project's page is being drawn: its cache slot's temporary file exists.
  bool drawing(const std::string& id) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(store_.data_dir() / "pdf_projects" / id, ec))
      if (e.path().extension() == ".tmp") return true;
    return false;
  }
  void wait_for_drawing(const std::string& id) {
    for (int i = 0; i < 2000 && !drawing(id); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(drawing(id)) << "the slow page never started drawing";
  }
  static std::string failure_of(const std::shared_future<CommandResult>& call) {
    const CommandResult& r = call.get();
    return r ? std::string("answered: ") + json::to_compact(*r) : r.error().text();
  }
  static bool running(const std::shared_future<CommandResult>& call) { return call.wait_for(0s) != std::future_status::ready; }
  std::uint64_t storage_revision() {
    const json::Value list = page("pdf_list_projects");
    return list.as_array().at(0).get("storage_revision")->as_uint();
  }

  ScratchDir files_;
  SeedStore store_;
  std::vector<std::shared_future<CommandResult>> pending_;
};

long max_rss_mib(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage.ru_maxrss / 1024;
}

TEST_F(HostilePdfPagesTest, AnImageThatWouldNeedGigabytesIsRefusedWithoutThem) {
  if (!pdf::kRenderBudgetEnforced) GTEST_SKIP() << "a sanitizer build draws pages without their memory cap";
  // 30,000 × 30,000 RGB samples claimed: 2.7 GB decoded, which the engine decodes whole whatever
  // the page image's size.
  const std::string id = open("claims.pdf", image_page(30000));
  ASSERT_FALSE(id.empty());
  for (const std::string& dpi : {std::string("150"), std::string("600")}) {
    SCOPED_TRACE(dpi);
    EXPECT_EQ(fails("pdf_render_page", page_args(id, 0, R"(,"dpi":)" + dpi)), kTooLarge);
  }
  EXPECT_EQ(fails("pdf_thumbnail", page_args(id, 0)), kTooLarge);
  // Neither this process nor a drawing process it waited for ever held that much.
  EXPECT_LT(max_rss_mib(RUSAGE_SELF), 1024);
  EXPECT_LT(max_rss_mib(RUSAGE_CHILDREN), 1024);

  // An image of the page's own scale is drawn as before.
  const std::string fine = open("fine.pdf", image_page(600));
  const json::Value drawn = page("pdf_render_page", page_args(fine, 0, R"(,"dpi":72)"));
  EXPECT_EQ(size_of(drawn), std::make_pair(std::uint64_t{612}, std::uint64_t{792}));
}

TEST_F(HostilePdfPagesTest, AHugePagesThumbnailIsSmallAndItsRenderRefusedBeforeDrawing) {
  fx::Document doc;
  doc.pages = {fx::Page{14400, 14400}, fx::Page{14400, 7200}, fx::Page{595, 842}};
  const std::string id = open("poster.pdf", doc);
  EXPECT_EQ(fails("pdf_render_page", page_args(id, 0, R"(,"dpi":72)")),
            "渲染第 0 页失败：页面图像 14400×14400 像素超出上限");
  // At 50 dpi these would be 10,000 pixels a side; a thumbnail's longer side stays at 1,024.
  EXPECT_EQ(size_of(page("pdf_thumbnail", page_args(id, 0))), std::make_pair(std::uint64_t{1024}, std::uint64_t{1024}));
  EXPECT_EQ(size_of(page("pdf_thumbnail", page_args(id, 1))), std::make_pair(std::uint64_t{1024}, std::uint64_t{512}));
  EXPECT_EQ(size_of(page("pdf_thumbnail", page_args(id, 2))), std::make_pair(std::uint64_t{413}, std::uint64_t{585}));
}

TEST_F(HostilePdfPagesTest, AnotherProjectsPagesAreDrawnWhileASlowPageDrawsAndItsViewStopsIt) {
  const std::string slow = open("slow.pdf", slow_document());
  const std::string other = open("other.pdf", plain_document());
  // Three drawings of the slow page for three views: two draw, one waits for its project's turn.
  std::vector<std::shared_future<CommandResult>> slow_calls;
  for (const std::string& dpi : {std::string("72"), std::string("73"), std::string("74")})
    slow_calls.push_back(start("pdf_render_page", page_args(slow, 0, R"(,"dpi":)" + dpi + R"(,"view":"v)" + dpi + "\"")));
  wait_for_drawing(slow);

  const json::Value answered = page("pdf_render_page", page_args(other, 0, R"(,"dpi":72)"));
  EXPECT_EQ(size_of(answered), std::make_pair(std::uint64_t{300}, std::uint64_t{300}));
  EXPECT_EQ(size_of(page("pdf_thumbnail", page_args(other, 0))), std::make_pair(std::uint64_t{208}, std::uint64_t{208}));
  for (const auto& call : slow_calls) EXPECT_TRUE(running(call)) << "the slow page was drawn to its end first";

  // Leaving the view: one call stops every drawing a view of the project asked for.
  EXPECT_EQ(ok("pdf_cancel_renders", R"({"projectId":")" + slow + R"("})"), "null");
  for (const auto& call : slow_calls) EXPECT_EQ(failure_of(call), kStopped);
  // A stop is no failure worth a diagnostics event.
  EXPECT_EQ(count_events(AppDiagnosticOperation::PdfRender), 0u);
}

TEST_F(HostilePdfPagesTest, ANewerRequestOfTheSameViewStopsTheEarlierOne) {
  const std::string id = open("slow.pdf", slow_document());
  const auto first = start("pdf_render_page", page_args(id, 0, R"(,"dpi":72,"view":"page")"));
  const auto thumbnail = start("pdf_thumbnail", page_args(id, 0, R"(,"view":"thumbnail-0")"));
  wait_for_drawing(id);
  // The next page for the same view: the slow one is dropped, the thumbnail's view is another.
  const json::Value next = page("pdf_render_page", page_args(id, 1, R"(,"dpi":72,"view":"page")"));
  EXPECT_EQ(size_of(next), std::make_pair(std::uint64_t{200}, std::uint64_t{200}));
  EXPECT_EQ(failure_of(first), kStopped);
  EXPECT_TRUE(running(thumbnail));
  // A view named on its own stops that view's drawing only.
  EXPECT_EQ(ok("pdf_cancel_renders", R"({"projectId":")" + id + R"(","view":"thumbnail-0"})"), "null");
  EXPECT_EQ(failure_of(thumbnail), kStopped);
}

TEST_F(HostilePdfPagesTest, DeletingAProjectStopsItsDrawingInsteadOfWaitingForIt) {
  const std::string id = open("slow.pdf", slow_document());
  // An export's page drawing and a page asked without a view: neither a view's stop reaches them,
  // the deletion does.
  const auto drawn = start("pdf_render_page", page_args(id, 0, R"(,"dpi":72)"));
  wait_for_drawing(id);
  EXPECT_EQ(ok("pdf_cancel_renders", R"({"projectId":")" + id + R"("})"), "null");
  EXPECT_TRUE(running(drawn));

  EXPECT_EQ(ok("pdf_delete_project", R"({"projectId":")" + id + R"(","storageRevision":)" +
                                          std::to_string(storage_revision()) + "}"),
            R"({"deleted":true})");
  EXPECT_EQ(failure_of(drawn), kStopped);
  EXPECT_EQ(fails("pdf_thumbnail", page_args(id, 0)), "未找到PDF 项目：" + id);
}

}  // namespace
}  // namespace tova::testing
