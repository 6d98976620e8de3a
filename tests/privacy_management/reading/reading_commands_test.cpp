#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/runtime.h"
#include "privacy_management/reading/reading_commands.h"
#include "reading_store.h"
#include "support/dispatch.h"
#include "support/scoped_env.h"

namespace tova::privacy::reading_command_tests {

using reading_testing::ReadingStore;

// The commands as the UI calls them: argument decoding, the calling window, the blocking pool.
class ReadingCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    states_.manage<StorageState>(std::shared_ptr<StorageState>(&store_.state(), [](StorageState*) {}));
    register_privacy_reading_commands(registry_);
    dispatcher_ = std::make_unique<Dispatcher>(registry_, states_, runtime_);
  }
  void TearDown() override { runtime_.shutdown(); }

  CommandResult call(const std::string& label, const std::string& name, const std::string& args) {
    auto body = json::parse(args);
    EXPECT_TRUE(body);
    return ::tova::testing::call_from_and_wait(*dispatcher_, label, name, std::move(body).value());
  }
  std::string answer(const std::string& name, const std::string& args) {
    auto r = call("main", name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().text());
    return r ? json::to_compact(*r) : std::string();
  }
  std::string refusal(const std::string& label, const std::string& name, const std::string& args) {
    auto r = call(label, name, args);
    EXPECT_FALSE(r) << name;
    return r ? std::string() : r.error().text();
  }

  ::tova::testing::ScopedEnvVar tz_{"TZ", std::string("UTC")};
  ReadingStore store_;
  StateRegistry states_;
  CommandRegistry registry_;
  Runtime runtime_{2};
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(ReadingCommandsTest, RecordContentAnswersTheMainWindowOnly) {
  store_.tag("paste", store_.add_paste("note", "{}", "secret note"));
  EXPECT_EQ(answer("privacy_management_record_content", R"({"kind":"paste","recordId":"note"})"),
            R"({"text":"secret note"})");
  for (const char* label : {"settings", "main-2", ""}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(refusal(label, "privacy_management_record_content", R"({"kind":"paste","recordId":"note"})"),
              "数据格式错误：privacy_record_unavailable");
  }
  // The masked preview is for every window.
  EXPECT_TRUE(call("settings", "privacy_management_text_preview", R"({"kind":"paste","recordId":"note"})"));
}

TEST_F(ReadingCommandsTest, ArgumentsAreDecodedBeforeAnyRead) {
  // record_states takes the shared kind; the other two take free text.
  const std::string states_refusal =
      refusal("main", "privacy_management_record_states", R"({"kind":"image","recordIds":[]})");
  EXPECT_NE(states_refusal.find("kind"), std::string::npos) << states_refusal;
  EXPECT_NE(states_refusal, "数据格式错误：不支持的标签记录类型：image");
  EXPECT_EQ(refusal("main", "privacy_management_text_preview", R"({"kind":"image","recordId":"x"})"),
            "数据格式错误：不支持的标签记录类型：image");
  EXPECT_EQ(refusal("main", "privacy_management_record_content", R"({"kind":"image","recordId":"x"})"),
            "数据格式错误：不支持的标签记录类型：image");
  EXPECT_EQ(answer("privacy_management_record_states", R"({"kind":"ocr","recordIds":[]})"), "{}");

  for (const char* args : {R"({"limit":1})", R"({"offset":-1,"limit":1})", R"({"offset":0,"limit":4294967296})",
                           R"({"offset":0,"limit":1,"startMs":"x"})", R"({"offset":0,"limit":1,"undatedOnly":1})"}) {
    SCOPED_TRACE(args);
    EXPECT_NE(refusal("main", "privacy_management_records", args).find("invalid args"), std::string::npos);
  }
  EXPECT_EQ(answer("privacy_management_records", R"({"offset":0,"limit":5,"startMs":null,"undatedOnly":null})"),
            R"({"total":0,"records":[]})");
  EXPECT_EQ(refusal("main", "privacy_management_records", R"({"offset":9223372036854775808,"limit":5})"),
            "数据格式错误：privacy_invalid_offset");
  EXPECT_EQ(answer("privacy_management_timeline", "{}"), R"({"buckets":[],"undated_count":0})");
  EXPECT_EQ(answer("privacy_management_overview", "{}"),
            R"({"today_count":0,"total_count":0,"automatic_count":0,"pending_count":0,"model_error_count":0})");
}

}  // namespace tova::privacy::reading_command_tests
