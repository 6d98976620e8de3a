// The history command frame in process: the text of a body that left by an exception, the answer
// of a poisoned-free run, and the LAN wake flag of a note save through the dispatcher.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "app_diagnostics/command_failure.h"
#include "commands/local_change.h"
#include "records/command_fixture.h"
#include "records/commands.h"
#include "records/history/frame.h"
#include "records/record_pages/seed.h"

namespace tova::testing {
namespace {

using namespace std::chrono_literals;

TEST(HistoryFrame, EscapingExceptionBecomesTheBackgroundTaskText) {
  auto out = run_history_task(AppDiagnosticOperation::HistoryLoad, std::chrono::steady_clock::now(),
                              []() -> Result<json::Value, std::string> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "存储后台任务异常结束：boom");
  auto fine = run_history_task(AppDiagnosticOperation::HistoryLoad, std::chrono::steady_clock::now(),
                               []() -> Result<json::Value, std::string> { return json::Value(1); });
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, json::Value(1));
}

TEST(HistoryFrame, DurationIsCappedAtSevenDays) {
  const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  EXPECT_EQ(diagnostic_duration_ms(start, start + std::chrono::hours(24 * 8)), 604'800'000u);
  EXPECT_EQ(diagnostic_duration_ms(start, start - 1ms), 0u);
  EXPECT_EQ(diagnostic_duration_ms(start, start + 1500us), 1u);
}

class HistoryCommandsTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    store_.add_image({.id = "img"});
    lan_ = std::make_shared<LocalChangeFlag>();
    states_.manage<LocalChangeFlag>(lan_);
    start_dispatcher(store_, register_records_commands);
  }

  SeedStore store_;
  std::shared_ptr<LocalChangeFlag> lan_;
};

TEST_F(HistoryCommandsTest, NoteSaveWakesTheLanSessionOnlyAfterAChange) {
  const char* save = R"({"kind":"ocr","recordId":"img","expectedRowVersion":0,"storageRevision":0,"content":"x"})";
  auto first = call("save_record_note", save);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(lan_->raised.exchange(false));
  // The same text again changes nothing and wakes nothing; neither does a refused save.
  ASSERT_TRUE(call("save_record_note", save));
  EXPECT_FALSE(call("save_record_note",
                    R"({"kind":"ocr","recordId":"img","expectedRowVersion":0,"storageRevision":0,"content":"y"})"));
  EXPECT_FALSE(lan_->raised.load());
}

TEST_F(HistoryCommandsTest, RecordAndNoteAnswers) {
  auto none = call("get_history_record", R"({"recordId":"missing"})");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());
  auto note = call("get_record_note", R"({"kind":"path_ref","recordId":"img"})");
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error(), "note_missing");
}

}  // namespace
}  // namespace tova::testing
