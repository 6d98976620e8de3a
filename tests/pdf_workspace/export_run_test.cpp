// The export run over a seeded store and through the dispatcher: the page selection, the order of
// its refusals, the cancellation table with its bound, the single atomic write (an old file kept,
// no temporary file, no file after a cancel), the PDF writers bound from outside, progress over
// the channel and the one diagnostics event of a failed export.
#include "pdf_workspace/export_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "pdf_workspace/project_seed.h"
#include "records/command_fixture.h"
#include "support/non_regular_targets.h"
#include "support/pdf_fixture.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = pdf_fixture;
using namespace pdf_workspace;
using namespace pdf_seed;

std::vector<std::string> export_names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the cancellation table -------------------------------------------------------------------

TEST(ExportCancelTableTest, ACancelBeforeTheExportIsTakenByItAndTheExportRemovesOnlyItsOwnFlag) {
  ExportCancelTable table;
  table.cancel("early");
  ASSERT_TRUE(table.find("early"));
  const ExportCancelFlag early = table.take("early");
  EXPECT_EQ(early, table.find("early"));
  EXPECT_FALSE(check_export_cancelled(early));
  table.release("early", early);
  EXPECT_EQ(table.size(), 0u);

  // A running export's flag is set in place; an equal flag that is not the same object removes nothing.
  const ExportCancelFlag running = table.take("run");
  EXPECT_TRUE(check_export_cancelled(running));
  EXPECT_EQ(table.take("run"), running);  // a second export of the id shares the flag
  table.cancel("run");
  EXPECT_FALSE(check_export_cancelled(running));
  auto look_alike = make_export_cancel_flag();
  look_alike->store(true);
  table.release("run", look_alike);
  EXPECT_EQ(table.find("run"), running);
  table.release("run", running);
  EXPECT_FALSE(table.find("run"));
  table.release("run", running);  // the second export ending finds nothing to remove
  EXPECT_EQ(table.size(), 0u);
}

TEST(ExportCancelTableTest, AtTheBoundACancelEvictsTheFirstSpentEntryOrIsDropped) {
  ExportCancelTable table;
  for (int i = 0; i < 128; ++i) table.cancel(fmt::format("c{:03}", i));
  ASSERT_EQ(table.size(), 128u);
  table.cancel("new");
  EXPECT_EQ(table.size(), 128u);
  EXPECT_FALSE(table.find("c000"));
  EXPECT_TRUE(table.find("c001"));
  ASSERT_TRUE(table.find("new"));
  EXPECT_TRUE(table.find("new")->load());
  // A cancel of an id in the table needs no room.
  table.cancel("c001");
  EXPECT_EQ(table.size(), 128u);

  // Every entry held by a running export: nothing is evicted and the request is dropped; an entry
  // no one holds whose flag is still clear is no spent cancel either.
  ExportCancelTable held;
  std::vector<ExportCancelFlag> exports;
  held.take("a-idle");
  for (int i = 0; i < 127; ++i) {
    exports.push_back(held.take(fmt::format("e{:03}", i)));
    held.cancel(fmt::format("e{:03}", i));
  }
  ASSERT_EQ(held.size(), 128u);
  held.cancel("late");
  EXPECT_EQ(held.size(), 128u);
  EXPECT_FALSE(held.find("late"));
  // Once an export ends without removing its entry (another export of its id removed it first, say),
  // its spent entry is the one to go.
  exports[5].reset();
  held.cancel("late");
  EXPECT_FALSE(held.find("e005"));
  EXPECT_TRUE(held.find("late"));
  EXPECT_TRUE(held.find("a-idle"));
}

// ---- the page selection ---------------------------------------------------------------------

PdfPageRow export_row(std::uint32_t index, std::optional<std::string> text, bool verified = false) {
  PdfPageRow row;
  row.page_index = index;
  row.current_text = std::move(text);
  row.verified = verified;
  return row;
}

TEST(ResolveExportPagesTest, SelectionByRangeKeepsPagesInsideTheDocumentWithAText) {
  const std::vector<PdfPageRow> rows = {export_row(1, std::nullopt, true), export_row(2, "two"),
                                        export_row(4, "", true),           export_row(5, "five", true),
                                        export_row(7, std::nullopt),       export_row(12, "beyond", true)};
  using Pages = std::vector<std::uint32_t>;
  struct Case {
    const char* range;
    std::optional<Pages> custom;
    const char* format;
    Pages selection;
  } cases[] = {
      {"custom", Pages{5, 2, 2, 99}, "txt", {2, 5}},
      {"custom", std::nullopt, "txt", {}},
      {"custom", Pages{}, "txt", {}},
      {"custom", Pages{7, 1, 12, 4}, "txt", {4}},  // no text, no text, outside the document, an empty text
      {"verified", std::nullopt, "txt", {4, 5}},
      {"verified", Pages{2}, "txt", {4, 5}},  // custom_pages only counts for "custom"
      {"all", Pages{2}, "txt", {2, 4, 5}},
      {"anything", std::nullopt, "md", {2, 4, 5}},
      {"all", std::nullopt, "pdf_text", {2, 4, 5}},
      // A searchable PDF of every page is the whole document, pages without text and without rows
      // included; chosen and verified pages are still those with a text.
      {"all", std::nullopt, "pdf_searchable", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"anything", Pages{2}, "pdf_searchable", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"custom", Pages{7, 1, 12, 4, 2}, "pdf_searchable", {2, 4}},
      {"verified", std::nullopt, "pdf_searchable", {4, 5}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_export_pages(rows, 10, c.range, c.custom, c.format), c.selection) << c.range << " " << c.format;
  EXPECT_EQ(resolve_export_pages({export_row(0, std::nullopt), export_row(1, std::nullopt)}, 2, "all", std::nullopt, "txt"),
            Pages{});
  EXPECT_EQ(resolve_export_pages({}, 0, "all", std::nullopt, "pdf_searchable"), Pages{});
  // A later row of an index stands for it.
  EXPECT_EQ(resolve_export_pages({export_row(3, "x"), export_row(3, std::nullopt)}, 5, "custom", Pages{3}, "txt"), Pages{});
}

// ---- the run --------------------------------------------------------------------------------

fx::Document export_outlined_document() {
  fx::Document doc;
  for (int i = 0; i < 10; ++i) doc.pages.push_back(fx::Page{});
  doc.outline = {fx::outline_node("Intro", fx::to_page(2)), fx::outline_node("Later", fx::to_page(5)),
                 fx::outline_node("Not exported", fx::to_page(3))};
  return doc;
}

class PdfExportRunTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    const auto source = add_managed(store_, {.content = fx::build_pdf(export_outlined_document())});
    const auto pk = add_project(store_, {.id = "pdf_1-0", .source = source, .page_count = 10});
    add_page(store_, pk, 2, "done", "page two\n\n");
    add_page(store_, pk, 5, "done", "page five", true);
    add_page(store_, pk, 7, "done", std::nullopt, true);
    add_page(store_, add_project(store_, {.id = "pdf_2-0"}), 0, "done", "no source copy");
    add_page(store_, add_project(store_, {.id = "pdf_3-0", .source = source}), 0, "failed", std::nullopt);
  }

  ExportOptions options(const std::string& format, const std::string& name) {
    ExportOptions o;
    o.format = format;
    o.out_path = (out_.path() / name).string();
    o.range = "custom";
    o.custom_pages = std::vector<std::uint32_t>{5, 2, 2, 99};
    return o;
  }
  Result<PdfExportResult, std::string> run(const ExportOptions& o, const std::string& project = "pdf_1-0",
                                       ExportCancelFlag flag = make_export_cancel_flag()) {
    return run_pdf_export(store_.state(), flag, project, o,
                          [this](std::uint32_t current, std::uint32_t total) { progress_.emplace_back(current, total); },
                          writers_);
  }

  SeedStore store_;
  ScratchDir out_;
  ExportPdfWriters writers_ = default_export_pdf_writers();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress_;
};

TEST_F(PdfExportRunTest, TextFormsWriteTheCustomSelectionWithOutlineTitlesAndReturnTheGivenPath) {
  ExportOptions o = options("txt", "a.txt");
  auto written = run(o);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->out_path, o.out_path);
  EXPECT_EQ(written->page_count, 2u);
  EXPECT_EQ(written->text_page_count, 2u);
  EXPECT_EQ(read_file(o.out_path), "----- 第 1 页 -----\n\npage two\n\n\n----- 第 2 页 -----\n\npage five\n");
  EXPECT_EQ(progress_, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 2}, {1, 2}, {2, 2}}));

  o = options("md", "b.md");
  o.bookmarks = true;
  o.range = "verified";  // page 7 is verified without a text
  o.roman_prefix = 1;
  ASSERT_TRUE(run(o));
  EXPECT_EQ(read_file(o.out_path), "# Later\n\n## 第 i 页\n\npage five\n");
  EXPECT_EQ(export_names_in(out_.path()), (std::vector<std::string>{"a.txt", "b.md"}));

  // A relative path is taken from the working folder and answered as given.
  const fs::path before = fs::current_path();
  fs::current_path(out_.path());
  o.out_path = "relative.txt";
  auto relative = run(o);
  fs::current_path(before);
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(relative->out_path, "relative.txt");
  EXPECT_TRUE(fs::exists(out_.path() / "relative.txt"));
}

TEST_F(PdfExportRunTest, RefusalsComeInTheirOrderAndWriteNothing) {
  struct Case {
    std::string project;
    ExportOptions options;
    std::string error;
  };
  auto with = [&](ExportOptions o, auto change) {
    change(o);
    return o;
  };
  const fs::path missing = out_.path() / "no" / "x.txt";
  fs::create_directory(out_.path() / "taken.txt");
  // A link to the data folder is judged where it leads.
  fs::create_directory_symlink(store_.data_dir(), out_.path() / "data-link");
  const std::vector<Case> cases = {
      {"nope", options("txt", "x.txt"), "未找到PDF 项目：nope"},
      {"", options("txt", "x.txt"), "未找到PDF 项目："},
      {"pdf_1-0", with(options("txt", "x.txt"), [](auto& o) { o.custom_pages.reset(); }), kExportNoPagesText},
      {"pdf_3-0", with(options("pdf", "x.txt"), [](auto& o) { o.range = "all"; }), kExportNoPagesText},
      // Every page of a searchable PDF, but none of them recognised.
      {"pdf_3-0", with(options("pdf_searchable", "x.pdf"), [](auto& o) { o.range = "all"; }), kExportNoPagesText},
      {"pdf_1-0", options("pdf", "x.txt"), "不支持的导出格式：pdf"},
      {"pdf_1-0", options("TXT", "x.txt"), "不支持的导出格式：TXT"},
      {"pdf_1-0", with(options("txt", ""), [&](auto& o) { o.out_path = missing.string(); }),
       "写入导出文件失败：" + os_error_text(ENOENT)},
      {"pdf_1-0", with(options("pdf_text", ""), [&](auto& o) { o.out_path = missing.string(); }),
       "写入 PDF 失败：" + os_error_text(ENOENT)},
      {"pdf_1-0", options("md", "taken.txt"), "export_target_folder"},
      {"pdf_1-0", with(options("txt", ""), [&](auto& o) { o.out_path = (out_.path() / "").string(); }),
       "export_target_folder"},
      {"pdf_1-0", with(options("txt", ""), [&](auto& o) { o.out_path = (store_.data_dir() / "x.txt").string(); }),
       kExportInsideDataFolderText},
      {"pdf_1-0", with(options("pdf_searchable", ""), [&](auto& o) { o.out_path = store_.data_dir().string(); }),
       kExportInsideDataFolderText},
      {"pdf_1-0",
       with(options("txt", ""), [&](auto& o) { o.out_path = (out_.path() / ".." / store_.data_dir().filename() / "assets" / "y.txt").string(); }),
       kExportInsideDataFolderText},
      {"pdf_1-0", with(options("txt", ""), [&](auto& o) { o.out_path = (out_.path() / "data-link" / "z.txt").string(); }),
       kExportInsideDataFolderText},
  };
  for (const auto& c : cases) {
    auto r = run(c.options, c.project);
    ASSERT_FALSE(r) << c.project << " " << c.options.format << " " << c.options.out_path;
    EXPECT_EQ(r.error(), c.error) << c.project << " " << c.options.format << " " << c.options.out_path;
  }
  // The source is resolved for every format before the format is looked at.
  auto no_source = run(with(options("pdf", "x.txt"), [](auto& o) { o.range = "all"; }), "pdf_2-0");
  ASSERT_FALSE(no_source);
  EXPECT_NE(no_source.error().find("数据完整性检查失败："), std::string::npos) << no_source.error();
  EXPECT_FALSE(fs::exists(store_.data_dir() / "x.txt"));
  EXPECT_FALSE(fs::exists(store_.data_dir() / "z.txt"));
  EXPECT_EQ(export_names_in(out_.path()), (std::vector<std::string>{"data-link", "taken.txt"}));
  EXPECT_TRUE(progress_.empty());
}

TEST_F(PdfExportRunTest, ATargetThatIsNoRegularFileIsRefusedAndStaysAsItWas) {
  const std::vector<NonRegularTarget> targets = make_non_regular_targets(out_.path(), ".out");
  const auto names = export_names_in(out_.path());
  for (const std::string format : {"txt", "md", "pdf_text", "pdf_searchable"}) {
    for (const NonRegularTarget& target : targets) {
      SCOPED_TRACE(format + " to " + target.kind);
      ExportOptions o = options(format, "");
      o.out_path = target.path.string();
      auto r = run(o);
      ASSERT_FALSE(r);
      // The code of what the target is, not a failed write's system text.
      EXPECT_EQ(r.error(), target.code);
      expect_non_regular_target_unchanged(target);
    }
  }
  EXPECT_EQ(export_names_in(out_.path()), names);
  EXPECT_TRUE(progress_.empty());  // refused before any page
}

TEST_F(PdfExportRunTest, PdfFormsRunTheBoundWriterWithTheWholeJob) {
  // By default the forms are our own PDF writers: the text form lays the page texts out.
  auto written = run(options("pdf_text", "a.pdf"));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_file(out_.path() / "a.pdf").rfind("%PDF-", 0), 0u);
  progress_.clear();

  std::optional<ExportJob> seen;
  writers_.searchable_pdf = [&](const ExportJob& job) -> Result<std::string, std::string> {
    seen = job;
    job.progress(0, static_cast<std::uint32_t>(job.selection.size()));
    return std::string("%PDF searchable");
  };
  writers_.text_pdf = [](const ExportJob&) -> Result<std::string, std::string> { return err(std::string("字体缺失")); };
  ExportOptions o = options("pdf_searchable", "s.pdf");
  o.image_dpi = 300.0f;
  ASSERT_TRUE(run(o));
  EXPECT_EQ(read_file(o.out_path), "%PDF searchable");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->selection, (std::vector<std::uint32_t>{2, 5}));
  EXPECT_EQ(seen->page_texts, (std::map<std::uint32_t, std::string>{{2, "page two\n\n"}, {5, "page five"}}));
  EXPECT_EQ(seen->options.image_dpi, 300.0f);
  EXPECT_EQ(seen->project_id, "pdf_1-0");
  EXPECT_EQ(seen->storage, &store_.storage());
  EXPECT_EQ(read_file(seen->source_path), fx::build_pdf(export_outlined_document()));
  EXPECT_EQ(progress_.size(), 1u);

  // Every page of the searchable form: the writer gets them all, the answer counts those with a
  // text (page 7 has a row but no text).
  o.range = "all";
  auto whole = run(o);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(seen->selection, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(whole->page_count, 10u);
  EXPECT_EQ(whole->text_page_count, 2u);

  auto failed = run(options("pdf_text", "t.pdf"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "字体缺失");
  EXPECT_EQ(export_names_in(out_.path()), (std::vector<std::string>{"a.pdf", "s.pdf"}));
}

TEST_F(PdfExportRunTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryOne) {
  const fs::path target = out_.path() / "notes.txt";
  write_file(target, "old content");
  // The next temporary sibling's name taken by a folder: its exclusive creation fails.
  const fs::path blocker =
      out_.path() / fmt::format(".notes.txt.{}.{}.tmp", static_cast<long>(::getpid()), next_atomic_write_sequence() + 1);
  fs::create_directory(blocker);
  ExportOptions o = options("txt", "notes.txt");
  auto r = run(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "写入导出文件失败：" + os_error_text(EEXIST));
  EXPECT_EQ(read_file(target), "old content");
  fs::remove(blocker);
  EXPECT_EQ(export_names_in(out_.path()), std::vector<std::string>{"notes.txt"});

  // Replaced whole once the write can go through, with no temporary file left beside it.
  ASSERT_TRUE(run(o));
  EXPECT_EQ(read_file(target), "----- 第 1 页 -----\n\npage two\n\n\n----- 第 2 页 -----\n\npage five\n");
  EXPECT_EQ(export_names_in(out_.path()), std::vector<std::string>{"notes.txt"});
}

TEST_F(PdfExportRunTest, ACancelBeforeTheWriteLeavesNoFile) {
  // Set before the run: refused before the store is read (the project does not even exist).
  const ExportCancelFlag set = make_export_cancel_flag();
  set->store(true);
  auto early = run(options("txt", "x.txt"), "nope", set);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "导出已取消");

  // During the text export, after its first page.
  const ExportCancelFlag flag = make_export_cancel_flag();
  auto during = run_pdf_export(
      store_.state(), flag, "pdf_1-0", options("txt", "x.txt"),
      [&](std::uint32_t current, std::uint32_t) {
        if (current == 1) flag->store(true);
      },
      writers_);
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), "导出已取消");

  // After a writer finished, right before the write.
  const ExportCancelFlag late = make_export_cancel_flag();
  writers_.text_pdf = [&](const ExportJob&) -> Result<std::string, std::string> {
    late->store(true);
    return std::string("%PDF");
  };
  auto after = run(options("pdf_text", "x.pdf"), "pdf_1-0", late);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "导出已取消");
  EXPECT_TRUE(export_names_in(out_.path()).empty());
}

// ---- the commands -----------------------------------------------------------------------------

class PdfExportCommandTest : public PdfExportRunTest {
 protected:
  void SetUp() override {
    PdfExportRunTest::SetUp();
    start_app_log({.count_every_failure = true});
    start_dispatcher(store_, [this](CommandRegistry& registry) { register_pdf_export_commands(registry, writers_, &table_); });
  }

  // The export as the page calls it, with its messages on channel 9.
  CommandResult export_call(const std::string& args) {
    struct Wait {
      std::mutex m;
      std::condition_variable cv;
      std::optional<CommandResult> reply;
    };
    auto wait = std::make_shared<Wait>();
    Invocation inv;
    inv.name = "pdf_export";
    inv.body = *json::parse(args);
    inv.caller.webview_label = "main";
    inv.reply = [wait](CommandResult r) {
      std::lock_guard lock(wait->m);
      wait->reply = std::move(r);
      wait->cv.notify_all();
    };
    inv.channel_sink = [this](std::uint64_t id, const json::Value& message) {
      std::lock_guard lock(messages_mutex_);
      messages_.emplace_back(id, json::to_compact(message));
    };
    app_->clear_repeat_suppression();
    EXPECT_TRUE(dispatcher_->dispatch_ipc_command(std::move(inv)));
    std::unique_lock lock(wait->m);
    EXPECT_TRUE(wait->cv.wait_for(lock, std::chrono::seconds(20), [&] { return wait->reply.has_value(); }));
    return wait->reply ? std::move(*wait->reply) : CommandResult(err(std::string("no reply")));
  }
  std::string export_args(const std::string& request, const std::string& options_members,
                          const std::string& channel = R"(,"onProgress":"__CHANNEL__:9")",
                          const std::string& format = "txt") {
    return R"({"requestId":")" + request + R"(","projectId":"pdf_1-0","options":{"format":")" + format +
           R"(","out_path":")" +
           (out_.path() / "e.txt").string() + R"(","range":"custom","custom_pages":[5,2],"page_number":"none")" +
           options_members + "}" + channel + "}";
  }

  ExportCancelTable table_;
  std::mutex messages_mutex_;
  std::vector<std::pair<std::uint64_t, std::string>> messages_;
};

TEST_F(PdfExportCommandTest, ExportAnswersThePathAndSendsProgressOverItsChannel) {
  auto r = export_call(export_args("r1", ""));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::to_compact(*r), json::to_compact(json::Value(json::Object{
                                      {"out_path", json::Value((out_.path() / "e.txt").string())},
                                      {"page_count", json::Value(2)},
                                      {"text_page_count", json::Value(2)}})));
  EXPECT_EQ(messages_, (std::vector<std::pair<std::uint64_t, std::string>>{
                           {9, R"({"current":0,"total":2})"}, {9, R"({"current":1,"total":2})"},
                           {9, R"({"current":2,"total":2})"}}));
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_EQ(count_events(AppDiagnosticOperation::PdfExport), 0u);
}

TEST_F(PdfExportCommandTest, RefusedArgumentsDoNoWorkAndRecordNothing) {
  struct Case {
    std::string args;
    const char* key;
    const char* reason;
  } cases[] = {
      {export_args("r", R"(,"format":"md")"), "options", "duplicate field `format`"},
      {export_args("r", R"(,"page_start":-1)"), "options", "u32"},
      {export_args("r", R"(,"page_start":1.5)"), "options", "u32"},
      {export_args("r", R"(,"image_dpi":0)"), "options", "image_dpi"},
      {R"({"requestId":"r","projectId":"pdf_1-0","options":{"format":"txt","range":"all","page_number":"x"},"onProgress":1})",
       "options", "missing field `out_path`"},
      {export_args("r", "", ""), "onProgress", "missing required key onProgress"},
      {export_args("r", "", R"(,"onProgress":true)"), "onProgress", ""},
      {R"({"projectId":"pdf_1-0"})", "requestId", "missing required key requestId"},
  };
  for (const auto& c : cases) {
    auto r = export_call(c.args);
    ASSERT_FALSE(r) << c.args;
    const std::string text = r.error().text();
    EXPECT_EQ(text.rfind(std::string("invalid args `") + c.key + "` for command `pdf_export`: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_TRUE(messages_.empty());
  EXPECT_FALSE(fs::exists(out_.path() / "e.txt"));
  EXPECT_EQ(count_events(AppDiagnosticOperation::PdfExport), 0u);
}

TEST_F(PdfExportCommandTest, ACancelThatArrivesFirstStopsTheExportAndEachFailureIsOneEvent) {
  EXPECT_EQ(ok("pdf_export_cancel", R"({"requestId":"r2"})"), "null");
  EXPECT_EQ(table_.size(), 1u);
  auto cancelled = export_call(export_args("r2", ""));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "导出已取消");
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_FALSE(fs::exists(out_.path() / "e.txt"));

  auto refused = export_call(export_args("r3", "", R"(,"onProgress":9)", "pdf"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "不支持的导出格式：pdf");
  EXPECT_EQ(table_.size(), 0u);

  // Both failures are handed to the log; the log itself keeps no cancellations.
  const auto events = app_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].operation, AppDiagnosticOperation::PdfExport);
  ASSERT_TRUE(events[0].duration_ms);
  EXPECT_LT(*events[0].duration_ms, 60'000u);

  EXPECT_NE(fails("pdf_export_cancel", "{}").find("invalid args `requestId` for command `pdf_export_cancel`"),
            std::string::npos);
}

}  // namespace
}  // namespace tova::testing
