// The settings commands through the tovaline executable, each test with its own scratch home:
// `invoke` for single calls (and a restart between them), `bridge` for events and caller labels.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "automation/state/save.h"
#include "core/crypto.h"
#include "core/json.h"
#include "support/app_home.h"
#include "support/bridge_session.h"
#include "support/scratch.h"

namespace tova::automation {
namespace {

using ::tova::testing::BridgeSession;
using ::tova::testing::ProcessResult;
using ::tova::testing::read_file;
using ::tova::testing::run_process;

constexpr const char* kMainFile = "device-transfer-settings.json";

class SettingsExecutableTest : public ::tova::testing::AppHomeTest {
 protected:
  // The label travels as a --window argument, so a test can call as a window other than main while
  // keeping the same home.
  ProcessResult invoke_from(const std::string& window, const std::string& name, const std::string& args = "{}") {
    return run_process(TOVALINE_EXE, {"invoke", name, args, "--window", window}, env());
  }
  // Matches any name containing device-transfer at the top level of data(), so companion files
  // count along with kMainFile. The iterator throws if the folder does not exist, so an empty
  // result also means the folder is there.
  std::vector<std::string> settings_files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data()))
      if (entry.path().filename().string().find("device-transfer") != std::string::npos)
        names.push_back(entry.path().filename().string());
    return names;
  }
  static json::Value parsed(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
  }
  // A failed stat gives 0, which cannot equal 0600, so a missing file fails the permission checks.
  // The mask drops the file type bits that st_mode also holds.
  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
};

TEST_F(SettingsExecutableTest, TheSnapshotOfAFreshHomeWritesNothing) {
  ProcessResult r = invoke("get_device_transfer_settings", "{}");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json::Value view = parsed(r.out);
  EXPECT_EQ(json::to_compact(*view.get("recordQueryLimits")), R"({"images":20,"paste":20,"references":20})");
  EXPECT_EQ(json::to_compact(*view.get("endpoint")), R"("http://127.0.0.1:19422/mcp")");
  EXPECT_EQ(view.get("running")->as_bool(), false);
  EXPECT_TRUE(view.get("error")->is_null());
  // The read has to work from built-in defaults alone; if it saved them, a file would show up
  // here.
  EXPECT_TRUE(settings_files().empty());
}

TEST_F(SettingsExecutableTest, TokenResetFromMainSavesPrivateFilesAndPrintsNoToken) {
  ProcessResult r = invoke("reset_device_transfer_ai_token", "{}");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The count is asserted first because the loop below would pass on an empty list. Each of the
  // three files must be readable and writable by its owner only.
  ASSERT_EQ(settings_files().size(), 3u);
  for (const std::string& name : settings_files()) EXPECT_EQ(mode_of(data() / name), 0600u) << name;

  const json::Value main_file = parsed(read_file(data() / kMainFile));
  const std::string token = main_file.get("token")->as_string();
  EXPECT_TRUE(is_lower_hex(token, 64)) << token;
  EXPECT_EQ(r.out.find(token), std::string::npos);
  for (const std::string& line : log_lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;

  // The answer is the snapshot, as a later read gives it.
  ProcessResult view = invoke("get_device_transfer_settings", "{}");
  ASSERT_EQ(view.exit_code, 0) << view.err;
  EXPECT_EQ(parsed(view.out), parsed(r.out));
  // AI access stays off, so the client configuration is still refused without the token.
  ProcessResult config = invoke("get_device_transfer_ai_config", "{}");
  EXPECT_EQ(config.exit_code, 1);
  EXPECT_EQ(config.err, "TRANSFER_AI_DISABLED\n");
}

TEST_F(SettingsExecutableTest, TheClientConfigurationCarriesTheTokenToMainOnly) {
  Config config;
  config.ai_enabled = true;
  config.port = 20480;
  config.token = "0f1e2d3c4b5a69780f1e2d3c4b5a69780f1e2d3c4b5a69780f1e2d3c4b5a6978";
  // Saved from the test process and then read by the child, so the file is the only link between
  // the two.
  ASSERT_TRUE(save_automation_settings(config, data()));
  ProcessResult main = invoke("get_device_transfer_ai_config", "{}");
  ASSERT_EQ(main.exit_code, 0) << main.err;
  // The whole output is compared: port 20480 must appear in the url, the token after Bearer, and
  // one newline at the end. The four closing braces end headers, tovaline, mcpServers and the
  // outer object.
  EXPECT_EQ(main.out, R"({"mcpServers":{"tovaline":{"type":"http","url":"http://127.0.0.1:20480/mcp",)"
                      R"("headers":{"Authorization":"Bearer )" + config.token + "\"}}}}\n");
  ProcessResult other = invoke_from("other", "get_device_transfer_ai_config");
  EXPECT_EQ(other.err, "TRANSFER_ACCESS_DENIED\n");
  EXPECT_EQ(other.out, "");
  ProcessResult view = invoke("get_device_transfer_settings", "{}");
  ASSERT_EQ(view.exit_code, 0) << view.err;
  EXPECT_EQ(view.out.find(config.token), std::string::npos);
  EXPECT_EQ(parsed(view.out).get("aiEnabled")->as_bool(), true);
}

TEST_F(SettingsExecutableTest, OtherWindowsAreRefusedBeforeAnythingIsRead) {
  // A main file the load would refuse: a refusal by label must come first.
  ::tova::testing::write_file(data() / kMainFile, R"({"version":1,"bogus":true})");
  for (const char* command : {"reset_device_transfer_ai_token", "get_device_transfer_ai_config"}) {
    SCOPED_TRACE(command);
    // mainx begins with main and Main differs only in case, so a prefix match or a case-blind
    // comparison would let one of them through.
    for (const char* window : {"other", "mainx", "Main"}) {
      ProcessResult r = invoke_from(window, command);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "TRANSFER_ACCESS_DENIED\n") << window;
    }
    // The same file seen from main gives the read error. Without this step the refusals above
    // would not prove that the label is checked before the load.
    ProcessResult main = invoke_from("main", command);
    EXPECT_EQ(main.err, "TRANSFER_SETTINGS_READ_FAILED\n");
  }
  EXPECT_EQ(read_file(data() / kMainFile), R"({"version":1,"bogus":true})");
  ASSERT_EQ(settings_files().size(), 1u);
}

// Both requests carry soleWebview false. Main is served and other is denied, so the label decides
// and the flag alone must not refuse main.
TEST_F(SettingsExecutableTest, AMainWebViewBesideOthersIsStillMain) {
  BridgeSession bridge(env());
  const json::Value from_main = json::Value(json::Object{{"id", 1},
                                                         {"cmd", "reset_device_transfer_ai_token"},
                                                         {"window", "main"},
                                                         {"soleWebview", false}});
  bridge.write(from_main);
  const json::Value reset = bridge.reply(1);
  ASSERT_TRUE(reset.get("ok")) << json::to_compact(reset);
  EXPECT_EQ(reset.get("ok")->get("running")->as_bool(), false);

  bridge.write(json::Value(json::Object{{"id", 2},
                                       {"cmd", "get_device_transfer_ai_config"},
                                       {"window", "other"},
                                       {"soleWebview", false}}));
  const json::Value denied = bridge.reply(2);
  ASSERT_TRUE(denied.get("error")) << json::to_compact(denied);
  EXPECT_EQ(denied.get("error")->as_string(), "TRANSFER_ACCESS_DENIED");
  EXPECT_EQ(bridge.finish(), 0);
  EXPECT_EQ(mode_of(data() / kMainFile), 0600u);
}

TEST_F(SettingsExecutableTest, RealtimeOffReachesMainAndSurvivesARestart) {
  {
    // The inner scope ends the bridge before the file is read and the next process starts, so the
    // later read depends on what was saved.
    BridgeSession bridge(env());
    const std::vector<std::string> lines =
        bridge.call(1, "set_device_transfer_realtime", json::Value(json::Object{{"enabled", false}}));
    // Each is filled by the line that carries its key, so event and reply may arrive in either
    // order. If no settings event came, event is still a default value and the assertion after the
    // loop stops the test.
    json::Value event, reply;
    for (const std::string& line : lines) {
      const json::Value v = parsed(line);
      if (v.get("event") && v.get("event")->as_string() == "device-transfer-settings-changed") event = v;
      if (v.get("id")) reply = v;
    }
    ASSERT_TRUE(event.is_object()) << "no settings event";
    EXPECT_EQ(event.get("target")->as_string(), "main");
    ASSERT_TRUE(reply.get("ok")) << json::to_compact(reply);
    EXPECT_EQ(*event.get("payload"), *reply.get("ok"));
    EXPECT_EQ(reply.get("ok")->get("realtimeTextEnabled")->as_bool(), false);
    EXPECT_EQ(bridge.finish(), 0);
  }
  const std::string main_text = read_file(data() / kMainFile);
  // The search text has a space after the colon, so this check also relies on the file being
  // written in spaced rather than compact form.
  EXPECT_NE(main_text.find("\"realtimeTextEnabled\": false"), std::string::npos) << main_text;
  EXPECT_EQ(mode_of(data() / kMainFile), 0600u);

  ProcessResult after = invoke("get_device_transfer_settings", "{}");
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(parsed(after.out).get("realtimeTextEnabled")->as_bool(), false);
}

TEST_F(SettingsExecutableTest, ABadSwitchArgumentChangesNothing) {
  // Missing, string, null and number: none may be coerced to a boolean. A lenient reader would
  // take 0 or the string false for off and save it.
  for (const char* args : {"{}", R"({"enabled":"false"})", R"({"enabled":null})", R"({"enabled":0})"}) {
    SCOPED_TRACE(args);
    ProcessResult r = invoke("set_device_transfer_realtime", args);
    EXPECT_EQ(r.exit_code, 1);
    // rfind with position 0 can match only at the start, so this pins the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(r.err.rfind("invalid args `enabled` for command `set_device_transfer_realtime`", 0), 0u) << r.err;
  }
  EXPECT_TRUE(settings_files().empty());
}

}  // namespace
}  // namespace tova::automation
