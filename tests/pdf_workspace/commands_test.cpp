// The project commands called as the UI calls them: their JSON, their argument refusals, the
// revision guard across a real data directory move, and the frame's failure text and events.
#include "pdf_workspace/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "pdf_workspace/project_seed.h"
#include "records/command_fixture.h"
#include "storage/config_dir.h"
#include "storage/relocation.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

using namespace pdf_workspace;
using namespace pdf_seed;

// Calls the registered PDF commands through a dispatcher over a seeded store and compares whole
// answers, so a changed key, key order or message fails a test. Each deletion carries a storage
// revision, which the tests take from the store's generation counter or from a list answer. One
// test skips the dispatcher and hands throwing bodies straight to run_pdf_command_task, to see the
// failure text and the event it leaves. The derived fixture adds a home directory of its own, so
// that a real relocation can raise the counter between listing and deleting.
class PdfCommandsTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    start_app_log({.count_every_failure = true});
    start_dispatcher(store_, register_pdf_workspace_commands);
  }
  // Reads the counter at the moment of the call, so a string kept from before a move is stale.
  std::string revision() { return std::to_string(store_.state().generation().load()); }
  // rev goes in without quotes and reaches the command as a JSON number. id is not escaped, so it
  // must hold no quote or backslash.
  std::string delete_args(const std::string& id, const std::string& rev) {
    return R"({"projectId":")" + id + R"(","storageRevision":)" + rev + "}";
  }

  SeedStore store_;
};

TEST_F(PdfCommandsTest, ListAndLoadAnswerEveryKeyInOrder) {
  EXPECT_EQ(ok("pdf_list_projects"), "[]");
  const auto key = add_managed(store_);
  const auto pk = add_project(store_, {.id = "pdf_1-0", .source = key, .page_count = 2});
  add_page(store_, pk, 0, "done", "text");
  // Created at 7, later than the 5 the first project has, so it is listed first although added
  // second. It gets no managed source, which is what the load below warns about.
  add_project(store_, {.id = "pdf_7-1", .source_path = "/docs/b.pdf", .created_at_ms = 7, .title = "B"});
  // Set after seeding and still shown in both rows, so storage_revision comes from the store's
  // counter and not from the projects.
  store_.state().generation().store(3);

  EXPECT_EQ(ok("pdf_list_projects"),
            R"([{"project_id":"pdf_7-1","title":"B","source_path":"/docs/b.pdf","page_count":3,"created_at":7,)"
            R"("done_count":0,"storage_revision":3},)"
            R"({"project_id":"pdf_1-0","title":null,"source_path":"/docs/a.pdf","page_count":2,"created_at":5,)"
            R"("done_count":1,"storage_revision":3}])");
  EXPECT_EQ(ok("pdf_load_project", R"({"projectId":"pdf_1-0"})"),
            R"({"project_id":"pdf_1-0","page_count":2,"source_path":"/docs/a.pdf","title":null,"source_warning":null})");
  // A missing source reference does not fail the load: the project is still answered, with the
  // reason in source_warning.
  EXPECT_EQ(ok("pdf_load_project", R"({"projectId":"pdf_7-1"})"),
            R"({"project_id":"pdf_7-1","page_count":3,"source_path":"/docs/b.pdf","title":"B",)"
            R"("source_warning":"数据完整性检查失败：PDF 项目缺少源文件资源引用：project_id=pdf_7-1"})");
}

TEST_F(PdfCommandsTest, DeleteAnswersWhetherAProjectWentOrItsCode) {
  add_project(store_, {.id = "pdf_1-0"});
  EXPECT_EQ(fails("pdf_delete_project", delete_args(" ", revision())), "PDF_PROJECT_INVALID_ID");
  // The project exists and the id is valid, so only the revision can be refused. Nothing is
  // removed, since the next call still finds the project.
  EXPECT_EQ(fails("pdf_delete_project", delete_args("pdf_1-0", "9")), "PDF_PROJECT_STORAGE_CHANGED");
  EXPECT_EQ(ok("pdf_delete_project", delete_args("pdf_1-0", revision())), R"({"deleted":true})");
  // Deleting what is already gone is an answer, not a failure.
  EXPECT_EQ(ok("pdf_delete_project", delete_args("pdf_1-0", revision())), R"({"deleted":false})");
}

TEST_F(PdfCommandsTest, OneEventPerFailedCallAndNoneOnSuccessOrRefusedArguments) {
  add_project(store_, {.id = "pdf_1-0"});
  ok("pdf_list_projects");
  ok("pdf_load_project", R"({"projectId":"pdf_1-0"})");

  struct Refusal {
    const char* command;
    const char* args;
    const char* key;
  };
  for (const Refusal& r : {Refusal{"pdf_load_project", "{}", "projectId"},
                           Refusal{"pdf_load_project", R"({"projectId":5})", "projectId"},
                           Refusal{"pdf_load_project", R"({"projectId":null})", "projectId"},
                           Refusal{"pdf_delete_project", R"({"projectId":"pdf_1-0"})", "storageRevision"},
                           Refusal{"pdf_delete_project", R"({"projectId":"pdf_1-0","storageRevision":-1})", "storageRevision"},
                           Refusal{"pdf_delete_project", R"({"projectId":"pdf_1-0","storageRevision":"0"})", "storageRevision"},
                           Refusal{"pdf_delete_project", R"({"storageRevision":0})", "projectId"}}) {
    const std::string text = fails(r.command, r.args);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the wording after the colon open.
    EXPECT_EQ(text.rfind(std::string("invalid args `") + r.key + "` for command `" + r.command + "`: ", 0), 0u)
        << r.args << ": " << text;
  }
  // Must be counted before the real failures below, which add events under these same operations.
  EXPECT_EQ(count_events(AppDiagnosticOperation::PdfOpen), 0u);
  EXPECT_EQ(count_events(AppDiagnosticOperation::PdfSave), 0u);

  // The event's kind comes from the failure text itself.
  EXPECT_EQ(fails("pdf_load_project", R"({"projectId":"pdf_timeout"})"), "未找到PDF 项目：pdf_timeout");
  EXPECT_EQ(fails("pdf_delete_project", delete_args("pdf_1-0", "9")), "PDF_PROJECT_STORAGE_CHANGED");
  EXPECT_EQ(fails("pdf_delete_project", delete_args("", revision())), "PDF_PROJECT_INVALID_ID");
  EXPECT_EQ(ok("pdf_delete_project", delete_args("pdf_1-0", revision())), R"({"deleted":true})");

  // Four calls, three events: the deletion that succeeded adds none.
  const auto events = app_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].operation, AppDiagnosticOperation::PdfOpen);
  // Nothing timed out here. The id pdf_timeout is quoted in the not-found message, and that word
  // is enough to choose the kind.
  EXPECT_EQ(events[0].error_kind, AppDiagnosticErrorKind::Timeout);
  EXPECT_EQ(events[1].operation, AppDiagnosticOperation::PdfSave);
  EXPECT_EQ(events[2].operation, AppDiagnosticOperation::PdfSave);
  for (const auto& e : events) {
    ASSERT_TRUE(e.duration_ms);
    EXPECT_LT(*e.duration_ms, 60'000u);
  }
}

TEST_F(PdfCommandsTest, ABodyLeavingByAnExceptionGivesTheLabelledTaskTextAndOneCappedEvent) {
  // Eight days are 691,200,000 ms, above the cap of seven days, 7 × 86,400,000 = 604,800,000 ms,
  // that the event must show.
  const auto eight_days_ago = std::chrono::steady_clock::now() - std::chrono::hours(24 * 8);
  auto thrown = run_pdf_command_task(kPdfDeleteProjectFrame, eight_days_ago,
                                     []() -> PdfTaskOutcome { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "PDF 项目删除任务异常结束：boom");
  // Keeps the second failure from being held back as a repeat of the first.
  app_->clear_repeat_suppression();
  // An int has no what() to quote, so the text after the label falls back to a fixed one.
  auto unknown = run_pdf_command_task(kPdfListProjectsFrame, std::chrono::steady_clock::now(),
                                      []() -> PdfTaskOutcome { throw 7; });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "PDF 项目列表任务异常结束：unknown error");
  // The same old start time with a body that returns: a long duration alone leaves no event, so
  // two remain in all.
  auto fine = run_pdf_command_task(kPdfLoadProjectFrame, eight_days_ago,
                                   []() -> PdfTaskOutcome { return json::Value(true); });
  ASSERT_TRUE(fine);

  const auto events = app_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].operation, AppDiagnosticOperation::PdfSave);
  EXPECT_EQ(events[0].duration_ms, std::optional<std::uint64_t>(604'800'000));
  EXPECT_EQ(events[1].operation, AppDiagnosticOperation::PdfOpen);
}

// A real move of the data directory raises the revision: a deletion chosen from a list read before
// it is refused, one from a fresh list goes through.
class PdfCommandsRelocationTest : public PdfCommandsTest {
 protected:
  // The environment is switched before the base SetUp, so the log and the dispatcher start with
  // the scratch home already in force.
  void SetUp() override {
    const char* home = std::getenv("HOME");
    // Keeps an unset HOME apart from an empty one, so TearDown can put back exactly what was
    // there.
    saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    ::setenv("HOME", home_.path().c_str(), 1);
    set_config_dir_override(std::nullopt);
    set_relocation_output([](std::string_view) {});
    PdfCommandsTest::SetUp();
  }
  // Undoes SetUp in reverse: the base goes down while HOME still points at the scratch directory.
  // HOME belongs to the whole process, so leaving it changed would reach later tests.
  void TearDown() override {
    PdfCommandsTest::TearDown();
    set_relocation_output({});
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

  ScratchDir home_;
  std::optional<std::string> saved_home_;
};

TEST_F(PdfCommandsRelocationTest, ADeletionFromAListBeforeTheMoveIsRefused) {
  add_project(store_, {.id = "pdf_1-0"});
  const json::Value before = page("pdf_list_projects");
  ASSERT_EQ(before.as_array().size(), 1u);
  // Taken from the list answer, as the UI would hold it, and kept across the move.
  const std::uint64_t listed = before.as_array()[0].get("storage_revision")->as_uint();

  auto moved = relocate_data_directory(store_.state(), (home_.path() / "moved").string());
  ASSERT_TRUE(moved) << moved.error();

  const json::Value after = page("pdf_list_projects");
  ASSERT_EQ(after.as_array().size(), 1u);
  const std::uint64_t current = after.as_array()[0].get("storage_revision")->as_uint();
  // One move raises the revision by exactly one, which is enough to make the earlier list stale.
  EXPECT_EQ(current, listed + 1);
  EXPECT_EQ(fails("pdf_delete_project", delete_args("pdf_1-0", std::to_string(listed))), "PDF_PROJECT_STORAGE_CHANGED");
  // The refused deletion left the project in place at its new location.
  EXPECT_EQ(page("pdf_list_projects").as_array().size(), 1u);
  EXPECT_EQ(ok("pdf_delete_project", delete_args("pdf_1-0", std::to_string(current))), R"({"deleted":true})");
  EXPECT_EQ(ok("pdf_list_projects"), "[]");
}

}  // namespace
}  // namespace tova::testing
