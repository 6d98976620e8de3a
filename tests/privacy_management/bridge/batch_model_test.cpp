// The privacy model through `tovaline bridge`, the synthetic model installed in a scratch cache
// beside a scratch copy of the executable: a batch's verdicts committed, a cancel while the run is
// under way leaving no record in batch_pending, and the background scan finishing a record that a
// write left waiting for the model.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/app_home.h"
#include "support/bridge_session.h"
#include "support/privacy_test_model.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives a member as compact JSON, so strings keep their quotes: a phase compares equal to
// "\"completed\"", not to the bare word. A member that is absent gives <missing>, which differs
// from a JSON null, given as null.
std::string member_text(const json::Value& v, const std::string& key) {
  const json::Value* m = v.get(key);
  return m ? json::to_compact(*m) : "<missing>";
}

class BatchModelBridgeTest : public AppHomeTest {
 protected:
  // The model and the copied executable are made once and shared by all tests here; each test
  // copies the model files into its own cache. The heap pointer lets the scratch folder be removed
  // when the suite ends.
  static void SetUpTestSuite() {
    suite_ = new Suite;
    suite_->model = write_privacy_test_model(suite_->scratch.path() / "generated");
    suite_->install = install_privacy_test_executable(suite_->scratch.path() / "app", suite_->model);
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    AppHomeTest::SetUp();
    // The model as a finished download leaves it.
    const fs::path folder = privacy_test_model_folder(dir_.path() / "cache");
    fs::create_directories(folder);
    for (const auto& file : suite_->model.files)
      fs::copy_file(suite_->model.folder / file.name, folder / file.name, fs::copy_options::overwrite_existing);
    // Done after the copying, so the folder is marked as installed only once all the model's files
    // are in it.
    mark_privacy_test_model_installed(folder);
    auto environment = env();
    // Must name the same cache folder the model was copied into above, since that is where the
    // bridge is told to look.
    environment["XDG_CACHE_HOME"] = (dir_.path() / "cache").string();
    // The word after the shell script becomes $0, here the copied executable. The shift drops the
    // next word, and exec replaces the shell with the copy, given the remaining arguments, so the
    // exit status seen by finish is the copy's own.
    bridge_ = std::make_unique<BridgeSession>(
        environment, std::vector<std::string>{"bridge"},
        std::vector<std::string>{"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", suite_->install.executable.string()});
  }
  // A test that called stop has already checked the exit status and left the pointer empty, so the
  // bridge is not finished twice.
  void TearDown() override {
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
  }

  // Sends a command under a fresh id and takes the last line that comes back as the reply. A reply
  // without "ok" is recorded as a failure and gives an empty value, so the test carries on to its
  // next check.
  json::Value ok(const std::string& cmd, const std::string& args = "{}") {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    auto lines = bridge_->call(++id_, cmd, parsed ? *parsed : object());
    EXPECT_FALSE(lines.empty()) << cmd;
    if (lines.empty()) return json::Value();
    auto reply = json::parse(lines.back());
    const json::Value* answer = reply ? reply->get("ok") : nullptr;
    EXPECT_TRUE(answer) << cmd << " " << args << ": " << lines.back();
    return answer ? *answer : json::Value();
  }
  void save(const std::string& content) {
    ok("save_text_snippet", json::to_compact(json::Value(json::Object{{"content", json::Value(content)}})));
  }
  // Saving the setting does not make the model ready at once, so the batch preview is asked every
  // 100 ms, for up to 30 seconds, until it reports the model as ready.
  void enable_model() {
    ok("save_settings", R"({"settingsData":{"privacy_management":{"model_enabled":true}}})");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      json::Value preview = ok("privacy_management_batch_preview", R"({"filter":{}})");
      if (member_text(preview, "model_ready") == "true") return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the model never became ready";
  }
  // Polls until the job reaches one of its three final phases; "preparing" or "cancelling" keeps
  // it waiting. ADD_FAILURE is used because a fatal gtest assertion cannot stand in a function
  // that returns a value.
  json::Value wait_final() {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    json::Value status;
    while (std::chrono::steady_clock::now() < deadline) {
      status = ok("privacy_management_batch_status");
      const std::string phase = member_text(status, "phase");
      if (phase == "\"completed\"" || phase == "\"failed\"" || phase == "\"cancelled\"") return status;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the job did not end: " << json::to_compact(status);
    return status;
  }
  // Opens the store from the test process itself; the tests call it after stop, when the bridge
  // has exited. A failed query comes back as its error in angle brackets, so it shows in the
  // comparison.
  std::string query(const std::string& sql) {
    auto storage = open_storage(data());
    EXPECT_TRUE(storage) << storage.error().display();
    if (!storage) return {};
    auto conn = lock_read_connection(**storage);
    EXPECT_TRUE(conn);
    auto text = (**conn).query_text(sql);
    return text ? *text : "<" + text.error().display() + ">";
  }
  void stop() {
    ASSERT_EQ(bridge_->finish(), 0);
    bridge_.reset();
  }

  struct Suite {
    // Declared first and so destroyed last, after the model and the install whose files lie inside
    // it.
    ScratchDir scratch;
    PrivacyTestModel model;
    PrivacyTestInstall install;
  };
  static inline Suite* suite_ = nullptr;
  std::unique_ptr<BridgeSession> bridge_;
  int id_ = 0;
};

TEST_F(BatchModelBridgeTest, TheModelsVerdictsAreCommitted) {
  save("Alice Smith called");
  save("hello world");
  enable_model();
  json::Value started = ok("privacy_management_batch_start", R"({"filter":{"kinds":["paste"]}})");
  EXPECT_EQ(member_text(started, "phase"), "\"preparing\"");
  json::Value done = wait_final();
  EXPECT_EQ(member_text(done, "phase"), "\"completed\"") << json::to_compact(done);
  EXPECT_EQ(member_text(done, "engine"), "\"model\"");
  EXPECT_EQ(member_text(done, "model_provider"), "\"morwenda_guard\"");
  EXPECT_EQ(member_text(done, "checked"), "2");
  EXPECT_EQ(member_text(done, "matched"), "1");
  EXPECT_EQ(member_text(done, "pending"), "0");
  stop();
  // The join keeps only records with the private tag and strings them together with commas. A tag
  // on "hello world" would add a second entry, so the single expected entry also shows that it was
  // left untagged.
  EXPECT_EQ(query("SELECT group_concat(json_extract(p.unknown_json,'$.privacyManagement.reason')||':'||"
                  "json_extract(p.unknown_json,'$.privacyManagement.categories'),',') FROM paste_items p "
                  "JOIN paste_item_tags l ON l.item_pk=p.item_pk JOIN tags t ON t.tag_pk=l.tag_pk "
                  "WHERE t.id='system:private'"),
            R"(model:["private_person"])");
}

TEST_F(BatchModelBridgeTest, ACancelDuringTheRunLeavesNothingInBatchPending) {
  // Forty records give the run enough work for the cancel to arrive before it is done; a run that
  // had already completed would not end as "cancelled".
  for (int i = 0; i < 40; ++i) save("Alice Smith number " + std::to_string(i));
  enable_model();
  json::Value started = ok("privacy_management_batch_start", R"({"filter":{"kinds":["paste"]}})");
  // The job id is put in as the JSON text from the start reply, so it already has whatever quotes
  // it needs.
  json::Value cancelling =
      ok("privacy_management_batch_cancel", R"({"jobId":)" + member_text(started, "job_id") + "}");
  // The command only asks for the cancel and answers at once; the job reaches "cancelled" later,
  // which is why the final phase is waited for.
  EXPECT_EQ(member_text(cancelling, "phase"), "\"cancelling\"");
  json::Value done = wait_final();
  EXPECT_EQ(member_text(done, "phase"), "\"cancelled\"") << json::to_compact(done);
  EXPECT_EQ(member_text(done, "error"), "null");
  EXPECT_EQ(member_text(done, "pending"), "0");
  stop();
  EXPECT_EQ(query("SELECT CAST(count(*) AS TEXT) FROM paste_items "
                  "WHERE json_extract(unknown_json,'$.privacyManagement.reason')='batch_pending'"),
            "0");
}

TEST_F(BatchModelBridgeTest, TheScanFinishesARecordLeftWaitingForTheModel) {
  enable_model();
  // Detection is switched on after the model is ready and before the save, so the snippet is
  // written under both settings. No batch is started in this test, so the verdict has to come from
  // the background scan.
  ok("save_settings", R"({"settingsData":{"privacy_management":{"model_enabled":true,"clipboard_mode":"detect"}}})");
  save("Alice Smith called");
  // Written under the model: marked, waiting, so not yet on the settled list.
  EXPECT_EQ(member_text(ok("privacy_management_records", R"({"offset":0,"limit":10})"), "total"), "0");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  json::Value page;
  while (std::chrono::steady_clock::now() < deadline) {
    page = ok("privacy_management_records", R"({"offset":0,"limit":10})");
    if (member_text(page, "total") == "1") break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(member_text(page, "total"), "1") << json::to_compact(page);
  // The total of 1 asserted above is what allows the first record to be read here.
  const json::Value& record = page.get("records")->as_array().at(0);
  EXPECT_EQ(member_text(record, "reason"), "\"model\"") << json::to_compact(record);
  EXPECT_EQ(member_text(record, "categories"), R"(["private_person"])");
  stop();
  // SQLite's json_extract gives NULL both for a JSON null and for an absent member, so "1" means
  // that no token is left. The snippet is the only one saved, so no condition is needed.
  EXPECT_EQ(query("SELECT CAST(json_extract(unknown_json,'$.privacyManagement.token') IS NULL AS TEXT) FROM paste_items"), "1");
}

}  // namespace
}  // namespace tova::testing
