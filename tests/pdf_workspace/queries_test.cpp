// The shared project, file, page and version queries against a real store.
#include "pdf_workspace/queries.h"

#include <gtest/gtest.h>

#include "records/record_pages/seed.h"

namespace tova::testing {
namespace {

using namespace pdf_workspace;

class PdfQueriesTest : public ::testing::Test {
 protected:
  std::int64_t add_project(const std::string& id, std::int64_t page_count = 3) {
    store_.exec(
        "INSERT INTO pdf_projects (id, source_path, page_count, created_at_ms, title) VALUES (?1, '/docs/a.pdf', ?2, 5, 'T')",
        {db::SqlValue(id), db::SqlValue(page_count)});
    return store_.query_i64("SELECT project_pk FROM pdf_projects WHERE id = ?1", {db::SqlValue(id)});
  }
  std::int64_t add_page(std::int64_t project_pk, std::int64_t index, const std::string& extra = "") {
    store_.exec("INSERT INTO pdf_pages (project_pk, page_index, status, current_text, char_count, updated_at_ms" +
                    std::string(extra.empty() ? "" : ", ") + extra + ") VALUES (?1, ?2, 'done', 'text', 4, 9" +
                    std::string(extra.empty() ? "" : ", 1") + ")",
                {db::SqlValue(project_pk), db::SqlValue(index)});
    return store_.query_i64("SELECT page_pk FROM pdf_pages WHERE project_pk = ?1 AND page_index = ?2",
                            {db::SqlValue(project_pk), db::SqlValue(index)});
  }
  template <typename F>
  auto write(F&& f) {
    return run_write_transaction(store_.storage(), std::forward<F>(f));
  }

  SeedStore store_;
};

TEST_F(PdfQueriesTest, ReadsAProjectByItsIdAndRefusesAnUnknownOne) {
  const auto pk = add_project("pdf_1-1", 7);
  auto row = read_pdf_project(store_.storage(), "pdf_1-1");
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(row->project_pk, pk);
  EXPECT_EQ(row->page_count, 7u);
  EXPECT_EQ(row->title, std::optional<std::string>("T"));
  EXPECT_FALSE(row->source_asset_file_pk);
  EXPECT_TRUE(row->unknown_json.is_object());

  auto missing = read_pdf_project(store_.storage(), "pdf_9-9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "未找到PDF 项目：pdf_9-9");
  auto pages = read_pdf_pages(store_.storage(), "pdf_9-9");
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().display(), "未找到PDF 项目：pdf_9-9");
}

TEST_F(PdfQueriesTest, PagesComeInPageOrderWithTheirProjectIdAndAnEmptyProjectHasNone) {
  const auto pk = add_project("pdf_1-1");
  add_project("pdf_1-2");
  auto none = read_pdf_pages(store_.storage(), "pdf_1-2");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  add_page(pk, 2, "verified");
  add_page(pk, 0);
  store_.exec("INSERT INTO pdf_pages (project_pk, page_index, status, updated_at_ms) VALUES (?1, 1, 'failed', 3)",
              {db::SqlValue(pk)});
  auto pages = read_pdf_pages(store_.storage(), "pdf_1-1");
  ASSERT_TRUE(pages) << pages.error().display();
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_EQ((*pages)[0].page_index, 0u);
  EXPECT_EQ((*pages)[1].page_index, 1u);
  EXPECT_EQ((*pages)[2].page_index, 2u);
  EXPECT_EQ((*pages)[0].project_id, "pdf_1-1");
  EXPECT_FALSE((*pages)[0].verified);
  EXPECT_TRUE((*pages)[2].verified);
  // A page with a zero count and no text reads as an empty page.
  EXPECT_EQ((*pages)[1].char_count, 0u);
  EXPECT_FALSE((*pages)[1].current_text);
  EXPECT_EQ((*pages)[1].status, "failed");
  EXPECT_TRUE((*pages)[0].versions.empty());
}

TEST_F(PdfQueriesTest, AFileRowIsUpsertedByItsFourKeys) {
  const auto pk = add_project("pdf_1-1");
  const auto a = store_.add_managed_file("pdf_projects/a.png", "a");
  const auto b = store_.add_managed_file("pdf_projects/b.png", "b");
  PdfProjectFileEntry entry;
  entry.role = "page";
  entry.page_index = 2;
  entry.variant_key = "k";
  entry.asset_file_pk = a;
  auto first = write([&](db::Connection& c) { return insert_pdf_project_file(c, pk, entry); });
  ASSERT_TRUE(first) << first.error().display();
  entry.asset_file_pk = b;
  entry.unknown_json = json::Value(json::Object{{"width", json::Value(std::int64_t{4})}});
  auto second = write([&](db::Connection& c) { return insert_pdf_project_file(c, pk, entry); });
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM pdf_project_files"), 1);
  EXPECT_EQ(store_.query_i64("SELECT asset_file_pk FROM pdf_project_files"), b);
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM pdf_project_files WHERE unknown_json = '{\"width\":4}'"), 1);

  // No page and no variant: stored as -1 and '' and found again by those values.
  PdfProjectFileEntry source;
  source.role = "source";
  source.asset_file_pk = a;
  auto third = write([&](db::Connection& c) { return insert_pdf_project_file(c, pk, source); });
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *first);
  EXPECT_EQ(store_.query_i64("SELECT project_file_pk FROM pdf_project_files WHERE page_index = -1 AND variant_key = ''"),
            *third);
}

TEST_F(PdfQueriesTest, VersionsRefuseARepeatedOrdinalOrIdAndTheCurrentVersionKeepsOtherKeys) {
  const auto project = add_project("pdf_1-1");
  const auto page = add_page(project, 0);
  store_.exec("UPDATE pdf_pages SET unknown_json = '{\"keep\":true,\"current_version_id\":\"old\"}'");
  PdfPageVersionEntry v;
  v.id = "v1";
  v.text = "hello";
  v.source = "ocr";
  v.timestamp_ms = 11;
  ASSERT_TRUE(write([&](db::Connection& c) { return insert_pdf_page_version(c, page, 0, v); }));
  auto same_ordinal = v;
  same_ordinal.id = "v2";
  auto refused = write([&](db::Connection& c) { return insert_pdf_page_version(c, page, 0, same_ordinal); });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("UNIQUE constraint failed"), std::string::npos) << refused.error().display();
  auto refused_id = write([&](db::Connection& c) { return insert_pdf_page_version(c, page, 1, v); });
  ASSERT_FALSE(refused_id);
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM pdf_page_versions WHERE prompt_name IS NULL"), 1);

  ASSERT_TRUE(write([&](db::Connection& c) { return set_current_page_version(c, page, "v1"); }));
  EXPECT_EQ(store_.query_i64(
                "SELECT count(*) FROM pdf_pages WHERE unknown_json = '{\"keep\":true,\"current_version_id\":\"v1\"}'"),
            1);
  // A key without a row is no error.
  EXPECT_TRUE(write([&](db::Connection& c) { return set_current_page_version(c, page + 100, "v1"); }));
}

TEST_F(PdfQueriesTest, ARowThatCannotBeReadIsASqliteError) {
  const auto pk = add_project("pdf_1-1");
  // Bypass the column's check the way an older writer could have left it.
  store_.exec("PRAGMA ignore_check_constraints = ON");
  store_.exec("UPDATE pdf_projects SET page_count = 4294967296 WHERE project_pk = ?1", {db::SqlValue(pk)});
  store_.exec("PRAGMA ignore_check_constraints = OFF");
  auto row = read_pdf_project(store_.storage(), "pdf_1-1");
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().display().rfind("SQLite 错误：", 0), 0u) << row.error().display();
}

}  // namespace
}  // namespace tova::testing
