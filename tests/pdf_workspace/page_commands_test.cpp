// The seven page commands called as the UI calls them: their JSON answers, version ids, the
// normalisation of recognition results only, argument refusals, and one event per failed call.
#include <gtest/gtest.h>

#include <string>

#include "pdf_workspace/commands.h"
#include "pdf_workspace/project_seed.h"
#include "records/command_fixture.h"

namespace tova::testing {
namespace {

using namespace pdf_workspace;
using namespace pdf_seed;

// Sends the page commands through a dispatcher as JSON argument strings and compares the JSON or
// error text that comes back. Each test starts from a fixed clock and one seeded project of three
// pages, so times and row counts can be compared exactly. The tests write through one command and
// read back through others, since saves, edits, restores and marks all meet in the same store. The
// event log then tells arguments that were refused from calls that ran and failed.
class PdfPageCommandsTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    fix_clock(kNow);
    // The failure test expects as many events as failed calls, and many of those repeat the same
    // operation, so each failure has to be counted.
    start_app_log({.count_every_failure = true});
    start_dispatcher(store_, register_pdf_workspace_commands);
    // Three pages make indexes 0 to 2 valid; the failure cases use 3 as the first index past the
    // end.
    add_project(store_, {.id = "pdf_1-0", .page_count = 3});
  }
  // The extra text is pasted in before the closing brace, so it must begin with a comma and be
  // valid JSON members. With index 2 and ,"verified":true the result is
  // {"projectId":"pdf_1-0","pageIndex":2,"verified":true}.
  static std::string page_args(std::uint32_t index, const std::string& more = "") {
    return R"({"projectId":"pdf_1-0","pageIndex":)" + std::to_string(index) + more + "}";
  }
  std::int64_t rows(const std::string& table) { return store_.query_i64("SELECT COUNT(*) FROM " + table); }

  SeedStore store_;
};

// JSON turns the doubled backslash of the raw strings into one, so both pages are sent the same
// eight characters. The recognition save converts them before storing, the manual one stores them
// as sent.
TEST_F(PdfPageCommandsTest, ARecognitionResultIsNormalisedAndTextSetFromElsewhereIsNot) {
  EXPECT_EQ(ok("pdf_save_page_text", page_args(0, R"(,"text":"$\\times$","status":"done","promptName":"p")")), "null");
  EXPECT_EQ(ok("pdf_load_page_text", page_args(0)), R"("×")");
  EXPECT_EQ(ok("pdf_set_page_text", page_args(1, R"(,"text":"$\\times$","source":"manual")")), "null");
  EXPECT_EQ(ok("pdf_load_page_text", page_args(1)), R"("×")");  // normalised on the way out only
  // The counts show what is stored rather than what loading returned: page 1 also loads as one
  // character but counts eight. Page 2 was never written and has no key.
  EXPECT_EQ(ok("pdf_get_pages_state", R"({"projectId":"pdf_1-0"})"),
            R"({"0":{"status":"done","char_count":1,"prompt_name":"p","updated_at":1700000000000,"verified":false,)"
            R"("has_text":true},"1":{"status":"done","char_count":8,"prompt_name":null,"updated_at":1700000000000,)"
            R"("verified":false,"has_text":true}})");

  // The version list hands text back as stored, without the conversion that loading applies.
  const json::Value versions = page("pdf_get_page_versions", page_args(1));
  ASSERT_EQ(versions.as_array().size(), 1u);
  const json::Value& v = versions.as_array()[0];
  EXPECT_EQ(v.get("text")->as_string(), "$\\times$");
  EXPECT_EQ(v.get("source")->as_string(), "manual");
  // "<ms>-<counter>": the counter is the process's own, shared with project ids.
  const std::string id = v.get("id")->as_string();
  // rfind with position 0 is a starts-with test. The prefix is thirteen digits and a hyphen, so
  // the counter begins at offset 14.
  EXPECT_EQ(id.rfind("1700000000000-", 0), 0u) << id;
  // An empty counter has to be ruled out separately, because the digit search below also returns
  // npos for an empty string.
  EXPECT_FALSE(id.substr(14).empty());
  EXPECT_EQ(id.substr(14).find_first_not_of("0123456789"), std::string::npos) << id;
  EXPECT_EQ(json::to_compact(v), R"({"id":")" + id + R"(","text":"$\\times$","prompt_name":null,"source":"manual",)"
                                  R"("timestamp":1700000000000,"is_current":true})");
  const json::Value first = page("pdf_get_page_versions", page_args(0));
  EXPECT_EQ(first.as_array()[0].get("source")->as_string(), "ocr");
  EXPECT_EQ(first.as_array()[0].get("text")->as_string(), "×");
  // Both versions were made at the same fixed millisecond, so only the counter keeps their ids
  // apart.
  EXPECT_NE(first.as_array()[0].get("id")->as_string(), id);
}

// Reading a page without a row is an answer, not an error, even for an unknown project: an empty
// list of versions and a null text.
TEST_F(PdfPageCommandsTest, VersionsComeNewestFirstAndARestoreMakesTheOldOneCurrent) {
  EXPECT_EQ(ok("pdf_get_page_versions", page_args(2)), "[]");
  EXPECT_EQ(ok("pdf_get_page_versions", R"({"projectId":"pdf_9-9","pageIndex":0})"), "[]");
  EXPECT_EQ(ok("pdf_load_page_text", page_args(2)), "null");
  EXPECT_EQ(ok("pdf_load_page_text", R"({"projectId":"pdf_9-9","pageIndex":0})"), "null");
  // All three saves happen at the same clock reading, so the newest-first order checked below
  // cannot come from the timestamps.
  for (const char* text : {"one", "two", "three"})
    ok("pdf_save_page_text", page_args(2, std::string(R"(,"text":")") + text + R"(","status":"done")"));
  const json::Value listed = page("pdf_get_page_versions", page_args(2));
  ASSERT_EQ(listed.as_array().size(), 3u);
  EXPECT_EQ(listed.as_array()[0].get("text")->as_string(), "three");
  EXPECT_EQ(listed.as_array()[2].get("text")->as_string(), "one");
  EXPECT_TRUE(listed.as_array()[0].get("is_current")->as_bool());

  const std::string oldest = listed.as_array()[2].get("id")->as_string();
  // The mark is set after the saves, because a recognition save would clear it; the check after
  // the restore shows that a restore keeps it.
  ok("pdf_set_page_verified", page_args(2, R"(,"verified":true)"));
  EXPECT_EQ(ok("pdf_restore_page_version", page_args(2, R"(,"versionId":")" + oldest + R"(")")), "null");
  EXPECT_EQ(ok("pdf_load_page_text", page_args(2)), R"("one")");
  const json::Value after = page("pdf_get_page_versions", page_args(2));
  // Still three versions in the same order: a restore only moves is_current, here from the first
  // entry to the last.
  ASSERT_EQ(after.as_array().size(), 3u);
  EXPECT_FALSE(after.as_array()[0].get("is_current")->as_bool());
  EXPECT_TRUE(after.as_array()[2].get("is_current")->as_bool());
  EXPECT_TRUE(page("pdf_get_pages_state", R"({"projectId":"pdf_1-0"})").get("2")->get("verified")->as_bool());

  // A failed recognition keeps the versions and leaves none current.
  EXPECT_EQ(ok("pdf_save_page_text", page_args(2, R"(,"text":"ignored","status":"Done")")), "null");
  // The status is matched by exact case. "Done" is not "done", so the save counts as failed, its
  // text is dropped and the page's own text becomes null.
  EXPECT_EQ(ok("pdf_load_page_text", page_args(2)), "null");
  const json::Value failed = page("pdf_get_page_versions", page_args(2));
  ASSERT_EQ(failed.as_array().size(), 3u);
  for (const auto& v : failed.as_array()) EXPECT_FALSE(v.get("is_current")->as_bool());
  EXPECT_EQ(page("pdf_get_pages_state", R"({"projectId":"pdf_1-0"})").get("2")->get("status")->as_string(), "failed");
}

// The one successful write leaves one page row and one version, the baseline for the row counts at
// the end.
TEST_F(PdfPageCommandsTest, RefusedArgumentsAndFailedCallsWriteNothingAndOnlyFailuresRecordAnEvent) {
  ok("pdf_set_page_text", page_args(0, R"(,"text":"kept","source":"manual")"));
  ok("pdf_get_pages_state", R"({"projectId":"pdf_1-0"})");
  struct Refusal {
    const char* command;
    std::string args;
    const char* key;
  };
  // Each entry breaks a single argument, so the key reported does not depend on the order of the
  // checks. The index must fit an unsigned 32-bit integer: 4294967296 is refused here, while
  // 4294967295 is accepted as an argument and fails later against the page count.
  const Refusal refusals[] = {
      {"pdf_load_page_text", R"({"projectId":"pdf_1-0","pageIndex":-1})", "pageIndex"},
      {"pdf_load_page_text", R"({"projectId":"pdf_1-0","pageIndex":1.5})", "pageIndex"},
      {"pdf_get_page_versions", R"({"projectId":"pdf_1-0","pageIndex":4294967296})", "pageIndex"},
      {"pdf_get_pages_state", "{}", "projectId"},
      {"pdf_restore_page_version", page_args(0), "versionId"},
      {"pdf_save_page_text", page_args(0, R"(,"text":"x","status":5)"), "status"},
      {"pdf_save_page_text", page_args(0, R"(,"status":"done")"), "text"},
      {"pdf_save_page_text", page_args(0, R"(,"text":"x","status":"done","promptName":3)"), "promptName"},
      {"pdf_set_page_text", page_args(0, R"(,"text":"x")"), "source"},
      {"pdf_set_page_text", R"({"projectId":"pdf_1-0","pageIndex":-1,"text":"x","source":"s"})", "pageIndex"},
      {"pdf_set_page_verified", page_args(0, R"(,"verified":"yes")"), "verified"},
      {"pdf_set_page_verified", page_args(0, R"(,"verified":1)"), "verified"},
      {"pdf_set_page_verified", R"({"pageIndex":0,"verified":true})", "projectId"},
  };
  for (const auto& r : refusals) {
    const std::string text = fails(r.command, r.args);
    EXPECT_EQ(text.rfind(std::string("invalid args `") + r.key + "` for command `" + r.command + "`: ", 0), 0u)
        << r.args << ": " << text;
  }
  // The successful write and read above came before this check too, so it covers success as well
  // as refusal.
  EXPECT_TRUE(app_events().empty());

  struct Failure {
    const char* command;
    std::string args;
    const char* error;
    AppDiagnosticOperation operation;
  };
  // The two restores name the same unknown version. Page 0 has a row, so the version is reported
  // missing; page 1 has none, so the page is. The one read in the table is logged as PdfOpen, the
  // writes as PdfSave.
  const Failure failures[] = {
      {"pdf_get_pages_state", R"({"projectId":"pdf_9-9"})", "未找到PDF 项目：pdf_9-9", AppDiagnosticOperation::PdfOpen},
      {"pdf_save_page_text", R"({"projectId":" ","pageIndex":0,"text":"x","status":"done"})",
       "数据格式错误：PDF 页面缺少 project_id", AppDiagnosticOperation::PdfSave},
      {"pdf_set_page_text", page_args(0, R"(,"text":"x","source":" ")"), "数据格式错误：PDF 版本 id/source 不能为空",
       AppDiagnosticOperation::PdfSave},
      {"pdf_set_page_text", R"({"projectId":"pdf_9-9","pageIndex":0,"text":"x","source":"s"})",
       "未找到PDF 项目：pdf_9-9", AppDiagnosticOperation::PdfSave},
      {"pdf_save_page_text", page_args(3, R"(,"text":"x","status":"done")"),
       "PDF 页码超出范围：page_index=3, page_count=3", AppDiagnosticOperation::PdfSave},
      {"pdf_set_page_text", page_args(4294967295u, R"(,"text":"x","source":"s")"),
       "PDF 页码超出范围：page_index=4294967295, page_count=3", AppDiagnosticOperation::PdfSave},
      {"pdf_set_page_verified", page_args(3, R"(,"verified":true)"), "PDF 页码超出范围：page_index=3, page_count=3",
       AppDiagnosticOperation::PdfSave},
      {"pdf_set_page_verified", R"({"projectId":"pdf_9-9","pageIndex":0,"verified":true})", "未找到PDF 项目：pdf_9-9",
       AppDiagnosticOperation::PdfSave},
      {"pdf_restore_page_version", page_args(0, R"(,"versionId":"nope")"), "未找到PDF 页面版本：pdf_1-0:0:nope",
       AppDiagnosticOperation::PdfSave},
      {"pdf_restore_page_version", page_args(1, R"(,"versionId":"nope")"), "未找到PDF 页面：pdf_1-0:1",
       AppDiagnosticOperation::PdfSave},
  };
  for (const auto& f : failures) EXPECT_EQ(fails(f.command, f.args), f.error) << f.command << " " << f.args;
  const auto events = app_events();
  // The loop below pairs events with calls by position, so the sizes must agree before it starts.
  ASSERT_EQ(events.size(), std::size(failures));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].operation, failures[i].operation) << failures[i].command;
    ASSERT_TRUE(events[i].duration_ms);
    EXPECT_LT(*events[i].duration_ms, 60'000u);
  }

  // The counts match the baseline, so no failed save, mark or restore left a row behind for pages
  // 1 or 3.
  EXPECT_EQ(rows("pdf_pages"), 1);
  EXPECT_EQ(rows("pdf_page_versions"), 1);
  EXPECT_EQ(ok("pdf_load_page_text", page_args(0)), R"("kept")");
  EXPECT_FALSE(page("pdf_get_pages_state", R"({"projectId":"pdf_1-0"})").get("0")->get("verified")->as_bool());
}

}  // namespace
}  // namespace tova::testing
