// The diagnostics commands through the tovaline executable: `invoke` starts both log writers as the
// application does, so the logs work headless, and their files land under XDG_STATE_HOME.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.h"
#include "support/scratch.h"

namespace tova {
namespace {

namespace fs = std::filesystem;

class DiagnosticsExecutableTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir.path() / "home").string()}, {"XDG_STATE_HOME", (dir.path() / "state").string()},
            {"XDG_DATA_HOME", (dir.path() / "data").string()}, {"LANG", "en_US.UTF-8"}};
  }
  // Every call is a process of its own, so state passes from one call to the next only through
  // what lies under dir. A nonzero exit or unparsable output marks the test failed without
  // stopping it, and the latter yields a default value; callers therefore assert that a field
  // exists before they dereference it.
  json::Value invoke(const std::string& command, const std::string& args = "{}") {
    auto r = testing::run_process(TOVALINE_EXE, {"invoke", command, args}, env());
    EXPECT_EQ(r.exit_code, 0) << command << ": " << r.err;
    auto v = json::parse(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    return v.ok() ? std::move(v).value() : json::Value();
  }
  fs::path logs() const { return dir.path() / "state" / "com.pelkaro.desktop" / "logs"; }
  testing::ScratchDir dir;
};

TEST_F(DiagnosticsExecutableTest, LogsWorkHeadlessAcrossRuns) {
  // This process has ended before the next one starts, so the total of 1 read below has to come
  // from what was left on disk.
  EXPECT_EQ(json::to_compact(invoke("record_app_diagnostic", R"({"event":{"operation":"pdf_open","errorKind":"not_found"}})")),
            "true");
  auto events = invoke("get_app_diagnostics_events");
  ASSERT_TRUE(events.get("totalEvents"));
  EXPECT_EQ(events.get("totalEvents")->as_uint(), 1u);
  auto status = invoke("get_capture_diagnostics_status");
  ASSERT_TRUE(status.get("writerState"));
  EXPECT_EQ(status.get("writerState")->as_string(), "ready");
  EXPECT_TRUE(status.get("available")->as_bool());
  auto path = invoke("get_capture_log_path");
  ASSERT_TRUE(path.is_string());
  EXPECT_EQ(fs::path(path.as_string()).parent_path(), logs());
  bool app_file = false;
  // rfind with position 0 can match only at the start of the name, which makes it a prefix test;
  // the rest of the name stays open, and one match among the entries is enough.
  for (const auto& e : fs::directory_iterator(logs()))
    app_file |= e.path().filename().string().rfind("application-errors-", 0) == 0;
  EXPECT_TRUE(app_file);
}

}  // namespace
}  // namespace tova
