// The project list (order, done pages, revision) and the project load with its source warning.
#include "pdf_workspace/project_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pdf_workspace/project_seed.h"
#include "pdf_workspace/source_file.h"
#include "records/record_pages/seed.h"

namespace tova::testing {
namespace {

using namespace pdf_workspace;
using namespace pdf_seed;

std::vector<std::string> listed_ids(const std::vector<PdfProjectSummary>& list) {
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.project_id);
  return ids;
}

class PdfProjectListTest : public ::testing::Test {
 protected:
  std::vector<PdfProjectSummary> list() {
    auto listed = list_pdf_projects(store_.state());
    EXPECT_TRUE(listed) << (listed ? "" : listed.error());
    return listed ? std::move(listed).value() : std::vector<PdfProjectSummary>{};
  }

  SeedStore store_;
};

TEST_F(PdfProjectListTest, ListsNewestFirstAndEqualTimesByTheLaterInsertedKey) {
  EXPECT_TRUE(list().empty());
  // By id the first would sort last ("pdf_5-9" > "pdf_5-10"): the key decides, not the text.
  add_project(store_, {.id = "pdf_5-9", .created_at_ms = 5});
  add_project(store_, {.id = "pdf_5-10", .created_at_ms = 5});
  add_project(store_, {.id = "pdf_3-11", .created_at_ms = 3});
  add_project(store_, {.id = "pdf_9-12", .created_at_ms = 9});
  EXPECT_EQ(listed_ids(list()), (std::vector<std::string>{"pdf_9-12", "pdf_5-10", "pdf_5-9", "pdf_3-11"}));
}

TEST_F(PdfProjectListTest, CountsOnlyDonePagesThatHoldText) {
  const auto pk = add_project(store_, {.id = "pdf_1-0", .page_count = 9, .title = "T"});
  add_project(store_, {.id = "pdf_2-1", .created_at_ms = 4});
  add_page(store_, pk, 0, "done", "first");
  add_page(store_, pk, 1, "done", "", true);
  add_page(store_, pk, 2, "done", std::nullopt, true);  // only marked verified
  add_page(store_, pk, 3, "failed", "partial");
  add_page(store_, pk, 4, "Done", "other case");
  const auto listed = list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].project_id, "pdf_1-0");
  EXPECT_EQ(listed[0].done_count, 2u);
  EXPECT_EQ(listed[0].page_count, 9u);
  EXPECT_EQ(listed[0].title, std::optional<std::string>("T"));
  EXPECT_EQ(listed[0].source_path, "/docs/a.pdf");
  EXPECT_EQ(listed[0].created_at, 5);
  // No page rows: one joined row with no status, counted as 0.
  EXPECT_EQ(listed[1].done_count, 0u);
  EXPECT_FALSE(listed[1].title);
}

TEST_F(PdfProjectListTest, EveryElementCarriesTheRevisionOfTheRead) {
  add_project(store_, {.id = "pdf_1-0"});
  add_project(store_, {.id = "pdf_2-1"});
  store_.state().generation().store(41);
  for (const auto& s : list()) EXPECT_EQ(s.storage_revision, 41u);
  store_.state().generation().fetch_add(1);
  for (const auto& s : list()) EXPECT_EQ(s.storage_revision, 42u);
}

TEST_F(PdfProjectListTest, APageCountBeyondU32FailsTheRead) {
  add_project(store_, {.id = "pdf_1-0", .page_count = 4294967296});
  auto listed = list_pdf_projects(store_.state());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().rfind("SQLite 错误：", 0), 0u) << listed.error();
}

TEST_F(PdfProjectListTest, LoadsAHealthyProjectWithoutWarning) {
  const auto key = add_managed(store_);
  add_project(store_, {.id = "pdf_1-0", .source_path = "/docs/b.pdf", .source = key, .page_count = 4});
  auto detail = load_pdf_project(store_.state(), "pdf_1-0");
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->project_id, "pdf_1-0");
  EXPECT_EQ(detail->page_count, 4u);
  EXPECT_EQ(detail->source_path, "/docs/b.pdf");
  EXPECT_FALSE(detail->title);
  EXPECT_FALSE(detail->source_warning);
}

TEST_F(PdfProjectListTest, LoadsAProjectWhoseCopyChangedWithTheResolutionsTextAsWarning) {
  ManagedFile file;
  const auto key = add_managed(store_, file);
  add_project(store_, {.id = "pdf_1-0", .source = key});
  add_project(store_, {.id = "pdf_2-1"});  // no copy at all
  write_file(store_.data_dir() / file.relative, "%PDF-1.7 SOURCE BYTES");

  auto changed = load_pdf_project(store_.state(), "pdf_1-0");
  ASSERT_TRUE(changed) << changed.error();
  auto row = read_pdf_project(store_.storage(), "pdf_1-0");
  ASSERT_TRUE(row);
  auto resolved = resolve_pdf_source_file(store_.storage(), *row);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(changed->source_warning, std::optional<std::string>(resolved.error()));
  EXPECT_NE(resolved.error().find("内容已变化"), std::string::npos);

  auto without = load_pdf_project(store_.state(), "pdf_2-1");
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(without->source_warning,
            std::optional<std::string>("数据完整性检查失败：PDF 项目缺少源文件资源引用：project_id=pdf_2-1"));
}

TEST_F(PdfProjectListTest, LoadsOnlyTheExactId) {
  add_project(store_, {.id = "pdf_1-0"});
  // Ids that are no single path component are only ids no project has.
  for (const char* id : {"pdf_9-9", " pdf_1-0", "pdf_1-0 ", "PDF_1-0", "../pdf_1-0", "pdf_1-0/..", "a/b", "."}) {
    auto detail = load_pdf_project(store_.state(), id);
    ASSERT_FALSE(detail) << id;
    EXPECT_EQ(detail.error(), std::string("未找到PDF 项目：") + id);
  }
}

}  // namespace
}  // namespace tova::testing
