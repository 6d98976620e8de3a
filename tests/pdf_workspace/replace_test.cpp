// Replacing a text across the pages of a project: the new texts and counts, one version id for
// every changed page, the page filter as a set, the overflow texts, and a failure on one page
// that leaves every page of the call as it was.
#include "pdf_workspace/replace.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pdf_workspace/commands.h"
#include "pdf_workspace/find.h"
#include "pdf_workspace/open_project.h"
#include "pdf_workspace/project_seed.h"
#include "pdf_workspace/queries.h"
#include "records/command_fixture.h"
#include "storage/store.h"

namespace tova::testing {
namespace {

using namespace pdf_workspace;
using namespace pdf_seed;

constexpr std::int64_t kReplaceNow = 1'700'000'000'123;

TEST(PdfReplaceTextTest, ReplacesEachOccurrenceOnceLeftToRight) {
  struct Case {
    std::string text, find, replace, expected;
  };
  for (const Case& c : std::vector<Case>{
           {"aaaaa", "aa", "b", "bba"},
           {"a fox, a fox", "fox", "", "a , a "},
           {"aa", "a", "aa", "aaaa"},  // the replacement is not searched again
           {"x\r\ny", "\r\n", " ", "x y"},
           {"abc", "abc", "abc", "abc"},
           {"abc", "z", "y", "abc"},
       })
    EXPECT_EQ(replace_pdf_occurrences(c.text, c.find, c.replace), c.expected) << c.text << " / " << c.find;
}

TEST(PdfReplaceTextTest, EachCounterRefusesMoreThan32BitsWithItsOwnText) {
  for (const char* detail : {kPdfReplacePageCountOverflow, kPdfPageTextTooLong, kPdfReplaceChangedPagesOverflow,
                             kPdfReplaceTotalOverflow}) {
    auto fits = checked_pdf_replace_u32(4294967295u, detail);
    ASSERT_TRUE(fits) << detail;
    EXPECT_EQ(*fits, 4294967295u);
    auto over = checked_pdf_replace_u32(4294967296u, detail);
    ASSERT_FALSE(over) << detail;
    EXPECT_EQ(over.error().display(), std::string("数据格式错误：") + detail);
  }
}

class PdfReplaceCommandTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    fix_clock(kReplaceNow);
    start_app_log({.count_every_failure = true});
    start_dispatcher(store_, register_pdf_workspace_commands);
  }
  static std::string replace_args(const std::string& id, const std::string& find, const std::string& replace,
                                  const std::string& more = "") {
    const auto quoted = [](const std::string& text) { return json::to_compact(json::Value(text)); };
    return R"({"projectId":)" + quoted(id) + R"(,"find":)" + quoted(find) + R"(,"replace":)" + quoted(replace) + more +
           "}";
  }
  // Each page as "index:text|char_count|status|updated_at|verified|unknown_json".
  std::vector<std::string> pages_of(const std::string& id) {
    auto pages = read_pdf_pages(store_.storage(), id);
    EXPECT_TRUE(pages) << pages.error().display();
    std::vector<std::string> out;
    for (const auto& p : pages ? *pages : std::vector<PdfPageRow>{})
      out.push_back(std::to_string(p.page_index) + ":" + p.current_text.value_or("<null>") + "|" +
                    std::to_string(p.char_count) + "|" + p.status + "|" + std::to_string(p.updated_at_ms) + "|" +
                    (p.verified ? "v" : "-") + "|" + json::to_compact(p.unknown_json));
    return out;
  }
  // The page's versions by ordinal as "ordinal:id|text|prompt|source|timestamp|unknown_json".
  std::vector<std::string> versions_of(std::int64_t page_pk) {
    std::vector<std::string> out;
    auto read = run_read_transaction(store_.storage(), [&](db::Connection& conn) -> db::StorageResult<Unit> {
      TOVA_TRY(auto stmt, conn.prepare("SELECT ordinal, id, text, prompt_name, source, timestamp_ms, unknown_json "
                                       "FROM pdf_page_versions WHERE page_pk = ?1 ORDER BY ordinal"));
      TOVA_CHECK(stmt.bind(1, page_pk));
      for (;;) {
        TOVA_TRY(const bool has_row, stmt.step());
        if (!has_row) break;
        TOVA_TRY(const auto prompt, stmt.get_opt_text(3));
        out.push_back(std::to_string(stmt.column_int64(0)) + ":" + stmt.column_text(1) + "|" + stmt.column_text(2) +
                      "|" + prompt.value_or("<null>") + "|" + stmt.column_text(4) + "|" +
                      std::to_string(stmt.column_int64(5)) + "|" + stmt.column_text(6));
      }
      return Unit{};
    });
    EXPECT_TRUE(read) << read.error().display();
    return out;
  }
  // The version id the next call draws: the time, then the counter's current value.
  std::string next_version_id() const {
    return std::to_string(kReplaceNow) + "-" + std::to_string(pdf_id_counter().load());
  }

  SeedStore store_;
};

TEST_F(PdfReplaceCommandTest, ChangesEveryPageThatHoldsTheTextUnderOneVersionId) {
  const auto pk = add_project(store_, {.id = "pdf_1-0", .page_count = 12});
  const auto first = add_page(store_, pk, 0, "failed", "a fox and a fox", true);
  store_.exec("UPDATE pdf_pages SET prompt_name = 'p0', unknown_json = '{\"k\":1}' WHERE page_pk = ?1",
              {db::SqlValue(first)});
  add_version(store_, first, "old-0", 0);
  add_version(store_, first, "old-1", 1);
  add_page(store_, pk, 1, "done", std::nullopt);
  add_page(store_, pk, 2, "failed", "nothing here");
  const auto tenth = add_page(store_, pk, 10, "done", "fox");

  // The search right before counts exactly what the replace replaces.
  EXPECT_EQ(ok("pdf_find_all", R"({"projectId":"pdf_1-0","query":"fox"})"),
            R"([{"page_index":0,"count":2},{"page_index":10,"count":1}])");
  const std::string id = next_version_id();
  EXPECT_EQ(ok("pdf_replace_all", replace_args("pdf_1-0", "fox", "狐")), R"({"pages_changed":2,"total_replaced":3})");

  const std::string now = std::to_string(kReplaceNow);
  EXPECT_EQ(pages_of("pdf_1-0"),
            (std::vector<std::string>{"0:a 狐 and a 狐|11|done|" + now + R"(|v|{"k":1,"current_version_id":")" + id + "\"}",
                                      "1:<null>|0|done|9|-|{}", "2:nothing here|12|failed|9|-|{}",
                                      "10:狐|1|done|" + now + R"(|-|{"current_version_id":")" + id + "\"}"}));
  EXPECT_EQ(versions_of(first), (std::vector<std::string>{"0:old-0|v|<null>|ocr|1|{}", "1:old-1|v|<null>|ocr|1|{}",
                                                          "2:" + id + "|a 狐 and a 狐|p0|replace|" + now + "|{}"}));
  EXPECT_EQ(versions_of(tenth), (std::vector<std::string>{"0:" + id + "|狐|<null>|replace|" + now + "|{}"}));

  // A second call draws a new id and adds a version after the first one's.
  const std::string again = next_version_id();
  EXPECT_NE(again, id);
  EXPECT_EQ(ok("pdf_replace_all", replace_args("pdf_1-0", "狐", "狐")), R"({"pages_changed":2,"total_replaced":3})");
  EXPECT_EQ(versions_of(tenth).back(), "1:" + again + "|狐|<null>|replace|" + now + "|{}");
  EXPECT_EQ(count_events(AppDiagnosticOperation::PdfSave), 0u);
}

TEST_F(PdfReplaceCommandTest, NewTextsAndCharacterCounts) {
  struct Case {
    std::string text, find, replace;
    std::string summary, page;  // the answer, and page 0 as pages_of gives it without its unknown_json
  };
  const std::vector<Case> cases = {
      {"a fox jumps", "fox ", "", R"({"pages_changed":1,"total_replaced":1})", "a jumps|7"},
      {"abc", "b", "b", R"({"pages_changed":1,"total_replaced":1})", "abc|3"},
      {"abc", "b", "中", R"({"pages_changed":1,"total_replaced":1})", "a中c|3"},
      {"aaaaa", "aa", "b", R"({"pages_changed":1,"total_replaced":2})", "bba|3"},
      {"x😀y😀", "😀", "z", R"({"pages_changed":1,"total_replaced":2})", "xzyz|4"},
      {"line one\nline two", "e\nl", "E L", R"({"pages_changed":1,"total_replaced":1})", "line onE Line two|17"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "pdf_case-" + std::to_string(n++);
    const auto pk = add_project(store_, {.id = id});
    const auto page = add_page(store_, pk, 0, "failed", c.text);
    EXPECT_EQ(ok("pdf_replace_all", replace_args(id, c.find, c.replace)), c.summary) << c.text;
    const auto pages = pages_of(id);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].rfind("0:" + c.page + "|done|" + std::to_string(kReplaceNow) + "|", 0), 0u) << pages[0];
    // find = replace still makes a version, as every changed page gets one.
    EXPECT_EQ(versions_of(page).size(), 1u) << c.text;
  }
}

TEST_F(PdfReplaceCommandTest, PageIndicesAreASetAndUnknownIndicesAreIgnored) {
  struct Case {
    std::string more;     // the pageIndices member, if any
    std::string summary;  // the answer
    std::string changed;  // the pages whose text changed
  };
  const std::vector<Case> cases = {
      {"", R"({"pages_changed":3,"total_replaced":4})", "124"},
      {R"(,"pageIndices":null)", R"({"pages_changed":3,"total_replaced":4})", "124"},
      {R"(,"pageIndices":[])", R"({"pages_changed":0,"total_replaced":0})", ""},
      {R"(,"pageIndices":[4,4,99])", R"({"pages_changed":1,"total_replaced":1})", "4"},
      {R"(,"pageIndices":[4,1,4,2])", R"({"pages_changed":3,"total_replaced":4})", "124"},
      {R"(,"pageIndices":[0,3])", R"({"pages_changed":0,"total_replaced":0})", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "pdf_set-" + std::to_string(n++);
    const auto pk = add_project(store_, {.id = id, .page_count = 5});
    add_page(store_, pk, 0, "done", "dog");
    add_page(store_, pk, 1, "done", "fox");
    add_page(store_, pk, 2, "done", "fox fox");
    add_page(store_, pk, 3, "done", std::nullopt);
    add_page(store_, pk, 4, "done", "a fox");
    EXPECT_EQ(ok("pdf_replace_all", replace_args(id, "fox", "cat", c.more)), c.summary) << c.more;
    std::string changed;
    for (const auto& page : pages_of(id))
      if (page.find("cat") != std::string::npos) changed += page.substr(0, page.find(':'));
    EXPECT_EQ(changed, c.changed) << c.more;
  }
}

TEST_F(PdfReplaceCommandTest, BadInputIsRefusedAndChangesNothing) {
  const auto pk = add_project(store_, {.id = "pdf_1-0"});
  add_page(store_, pk, 0, "done", "fox");
  const auto before = pages_of("pdf_1-0");
  const std::string empty_find = "数据格式错误：PDF 批量替换的查找文本不能为空";
  EXPECT_EQ(fails("pdf_replace_all", replace_args("pdf_1-0", "", "x")), empty_find);
  EXPECT_EQ(fails("pdf_replace_all", replace_args("pdf_1-0", "", "x", R"(,"pageIndices":[])")), empty_find);
  EXPECT_EQ(fails("pdf_replace_all", replace_args("pdf_none", "", "x")), empty_find);
  EXPECT_EQ(fails("pdf_replace_all", replace_args("pdf_none", "fox", "x", R"(,"pageIndices":[])")),
            "未找到PDF 项目：pdf_none");
  EXPECT_EQ(fails("pdf_replace_all", replace_args("  ", "fox", "x")), "未找到PDF 项目：  ");
  EXPECT_EQ(count_events(AppDiagnosticOperation::PdfSave), 5u);

  struct Refusal {
    std::string args;
    const char* key;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {R"({"projectId":"pdf_1-0","find":"fox"})", "replace"},
           {R"({"projectId":"pdf_1-0","replace":"x"})", "find"},
           {R"({"find":"fox","replace":"x"})", "projectId"},
           {replace_args("pdf_1-0", "fox", "x", R"(,"pageIndices":[-1])"), "pageIndices"},
           {replace_args("pdf_1-0", "fox", "x", R"(,"pageIndices":[1.5])"), "pageIndices"},
           {replace_args("pdf_1-0", "fox", "x", R"(,"pageIndices":[4294967296])"), "pageIndices"},
           {replace_args("pdf_1-0", "fox", "x", R"(,"pageIndices":3)"), "pageIndices"},
       }) {
    const std::string text = fails("pdf_replace_all", r.args);
    EXPECT_EQ(text.rfind(std::string("invalid args `") + r.key + "` for command `pdf_replace_all`: ", 0), 0u)
        << r.args << ": " << text;
  }
  EXPECT_EQ(count_events(AppDiagnosticOperation::PdfSave), 5u);
  EXPECT_EQ(pages_of("pdf_1-0"), before);
}

TEST_F(PdfReplaceCommandTest, AFailureOnALaterPageLeavesEveryPageAsItWas) {
  const auto pk = add_project(store_, {.id = "pdf_1-0", .page_count = 6});
  const auto one = add_page(store_, pk, 1, "failed", "fox");
  add_version(store_, one, "old-0", 0);
  const auto four = add_page(store_, pk, 4, "done", "fox fox");
  const auto before = pages_of("pdf_1-0");
  // Only the writer connection, which the replace runs on, has the trigger: page 1 is written
  // before page 4 refuses its update.
  store_.exec(
      "CREATE TEMP TRIGGER pdf_replace_refuses_page_4 BEFORE UPDATE OF current_text ON main.pdf_pages "
      "WHEN NEW.page_index = 4 BEGIN SELECT RAISE(ABORT, 'page 4 refused'); END");

  EXPECT_EQ(fails("pdf_replace_all", replace_args("pdf_1-0", "fox", "cat")), "SQLite 错误：page 4 refused");
  EXPECT_EQ(pages_of("pdf_1-0"), before);
  EXPECT_EQ(versions_of(one), (std::vector<std::string>{"0:old-0|v|<null>|ocr|1|{}"}));
  EXPECT_TRUE(versions_of(four).empty());
  EXPECT_EQ(count_events(AppDiagnosticOperation::PdfSave), 1u);

  // The writer is left outside any transaction: the same call goes through once the trigger is gone.
  store_.exec("DROP TRIGGER temp.pdf_replace_refuses_page_4");
  EXPECT_EQ(ok("pdf_replace_all", replace_args("pdf_1-0", "fox", "cat")), R"({"pages_changed":2,"total_replaced":3})");
  EXPECT_EQ(versions_of(one).size(), 2u);
  EXPECT_EQ(versions_of(four).size(), 1u);
}

}  // namespace
}  // namespace tova::testing
