// Drives the tovaline executable the way the UI and outside checks do: one command through
// `invoke`, or JSON lines through `bridge`, each with its own scratch home.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "core/json.h"
#include "support/bridge_session.h"
#include "support/scratch.h"

using namespace tova;
using tova::testing::ProcessResult;
using tova::testing::run_process;
using tova::testing::ScratchDir;

namespace {

class BridgeTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir.path() / "home").string()},
            {"XDG_DATA_HOME", (dir.path() / "data").string()},
            {"XDG_STATE_HOME", (dir.path() / "state").string()},
            {"LANG", "en_US.UTF-8"},
            {"LC_ALL", ""},
            {"LC_MESSAGES", ""}};
  }
  ProcessResult invoke(std::vector<std::string> args) {
    args.insert(args.begin(), "invoke");
    return run_process(TOVALINE_EXE, args, env());
  }
  // Sends the lines to a bridge and returns its output lines parsed, keyed by "id".
  std::map<std::string, json::Value> bridge(const std::vector<std::string>& lines,
                                            ProcessResult* raw = nullptr) {
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    ProcessResult r = run_process(TOVALINE_EXE, {"bridge"}, env(), input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, json::Value> by_id;
    std::size_t start = 0;
    while (start < r.out.size()) {
      auto end = r.out.find('\n', start);
      std::string line = r.out.substr(start, end - start);
      start = end == std::string::npos ? r.out.size() : end + 1;
      auto v = json::parse(line);
      EXPECT_TRUE(v.ok()) << line;
      if (v && v->get("id")) by_id[json::to_compact(*v->get("id"))] = *v;
    }
    if (raw) *raw = r;
    return by_id;
  }
  ScratchDir dir;
};

std::string error_of(const std::map<std::string, json::Value>& replies, const std::string& id) {
  auto it = replies.find(id);
  if (it == replies.end()) return "<no reply>";
  const json::Value* e = it->second.get("error");
  return e && e->is_string() ? e->as_string() : "<no error: " + json::to_compact(it->second) + ">";
}

}  // namespace

TEST_F(BridgeTest, InvokeReportsUnknownCommandsAndArgumentFailures) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } cases[] = {
      {{"no_such_command"}, 1, "Command no_such_command not found\n"},
      {{"Load_settings"}, 1, "Command Load_settings not found\n"},
      {{"get_history_record", "{}"},
       1,
       "invalid args `recordId` for command `get_history_record`: command get_history_record "
       "missing required key recordId\n"},
      // A body that is not an object has no members.
      {{"get_history_record", "[1,2]"},
       1,
       "invalid args `recordId` for command `get_history_record`: command get_history_record "
       "missing required key recordId\n"},
      {{"set_config_dir", R"({"path":1})"},
       1,
       "invalid args `path` for command `set_config_dir`: invalid type: integer `1`, expected a "
       "string\n"},
      {{"save_settings", R"({"settingsData":{"theme":true}})"},
       1,
       "invalid args `settingsData` for command `save_settings`: invalid type: boolean `true`, "
       "expected a string\n"},
      {{"save_ocr_image_binary", "{}"}, 1, "expected a raw binary IPC body\n"},
      {{"save_ocr_image_binary", "[0, 256]"}, 1, "expected a raw binary IPC body\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = invoke(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << r.err;
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(BridgeTest, RawBodyCommandReadsItsHeaders) {
  // Byte values in a JSON array pass the raw-body check; the chunk then lacks its drop headers.
  ProcessResult r = invoke({"append_lan_dropped_file", "[0,255]"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "SYNC_FILE_INVALID\n");
}

TEST_F(BridgeTest, BridgeRepliesOncePerCallAndChecksBodies) {
  auto replies = bridge({
      R"({"id":1,"cmd":"nope_command"})",
      R"({"id":2,"cmd":"get_history_record","body":"AAEC"})",
      R"({"id":3,"cmd":"save_annotated_image_binary","args":{"path":"x"}})",
      R"({"id":4,"cmd":"get_frozen_capture_context","soleWebview":false})",
      R"({"id":5,"cmd":"query_active_paste_snippets","args":{"search":null}})",
      R"({"id":6,"cmd":"query_active_paste_snippets","args":{}})",
      R"(not json)",
      R"({"id":8,"cmd":"register_capture_diagnostics_renderer","args":{"rendererInstanceId":"","captureIds":[]}})",
  });
  EXPECT_EQ(error_of(replies, "1"), "Command nope_command not found");
  EXPECT_EQ(error_of(replies, "2"),
            "invalid args `recordId` for command `get_history_record`: command "
            "get_history_record expected a value for key recordId but the IPC call used a bytes "
            "payload");
  EXPECT_EQ(error_of(replies, "3"), "expected a raw binary IPC body");
  EXPECT_EQ(error_of(replies, "4"), "current webview is not a window");
  // An optional key sent as null behaves as one left out.
  ASSERT_NE(replies["5"].get("ok"), nullptr) << json::to_compact(replies["5"]);
  ASSERT_NE(replies["6"].get("ok"), nullptr) << json::to_compact(replies["6"]);
  EXPECT_EQ(json::to_compact(*replies["5"].get("ok")), json::to_compact(*replies["6"].get("ok")));
  EXPECT_NE(error_of(replies, "null").find("invalid bridge request"), std::string::npos);
  // A structured command error arrives as an object, not as its text.
  const json::Value* structured = replies["8"].get("error");
  ASSERT_NE(structured, nullptr);
  EXPECT_EQ(json::to_compact(*structured), R"({"code":"invalid_request","retryable":false})");
  EXPECT_EQ(replies.size(), 8u);
}

TEST_F(BridgeTest, SecondInstanceIsRefusedWhileTheFirstRuns) {
  // The first instance is a bridge that runs until its standard input ends.
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  pid_t first = fork();
  if (first == 0) {
    for (const auto& [k, v] : env()) setenv(k.c_str(), v.c_str(), 1);
    dup2(input[0], 0);
    close(input[1]);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execl(TOVALINE_EXE, TOVALINE_EXE, "bridge", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  const auto lock = dir.path() / "data" / "com.pelkaro.desktop" / "runtime.lock";
  const std::string pid_line = "pid=" + std::to_string(first) + "\n";
  for (int i = 0; i < 500 && tova::testing::read_file(lock).rfind(pid_line, 0) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(tova::testing::read_file(lock).rfind(pid_line, 0), 0u);

  ProcessResult second = invoke({"load_settings"});
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_EQ(second.err,
            "Tovaline is already running. Open its existing window from the Tovaline icon in the "
            "system tray or menu bar.\n");
  // The running instance's lock file is untouched.
  EXPECT_EQ(tova::testing::read_file(lock).rfind(pid_line, 0), 0u);

  close(input[1]);
  int status = 0;
  waitpid(first, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The lock dies with its process: the next start takes it.
  ProcessResult third = invoke({"no_such_command"});
  EXPECT_EQ(third.exit_code, 1);
  EXPECT_NE(tova::testing::read_file(lock).rfind(pid_line, 0), 0u);
}

// Ctrl+C and SIGTERM end a bridge whose input stays open, as they end the desktop run: the read
// ends, the exit steps run, and the process goes with status 0 (it used to hang in its exit steps
// behind the blocked read).
TEST_F(BridgeTest, AStopSignalEndsABridgeWhoseInputStaysOpen) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    tova::testing::BridgeSession bridge(env());
    bridge.write(json::Value(json::Object{{"id", json::Value(1)}, {"cmd", json::Value("get_config_dir")}}));
    const json::Value first = bridge.reply(1);
    ASSERT_TRUE(first.get("ok")) << json::to_compact(first);
    bridge.kill(signal);
    const std::optional<int> status = bridge.wait_for_exit(std::chrono::seconds(20));
    if (!status) bridge.kill(SIGKILL);
    ASSERT_TRUE(status.has_value()) << "the bridge was still running 20 s after the signal";
    EXPECT_EQ(*status, 0);
    // What it wrote on its way out is whole lines of JSON.
    for (const auto& line : bridge.remaining_lines()) EXPECT_TRUE(json::parse(line).ok()) << line;
    // Its lock went with it: the next start takes it.
    EXPECT_EQ(run_process(TOVALINE_EXE, {"invoke", "no_such_command"}, env()).exit_code, 1);
  }
}

TEST_F(BridgeTest, WorkerFlagNeverTakesTheLock) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--tovaline-morwenda-worker"},
                                        {"--tovaline-morwenda-worker", "a", "b", "invoke"}}) {
    ProcessResult r = run_process(TOVALINE_EXE, args, env());
    // A worker that cannot load says so in its one line and ends normally.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\"type\":\"error\",\"id\":null,\"error\":\"privacy_model_load_failed\"}\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "com.pelkaro.desktop"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "home" / ".pelkaro"));
  }
}

TEST_F(BridgeTest, DataDirOptionChoosesTheStore) {
  const auto chosen = dir.path() / "chosen";
  ProcessResult r = run_process(TOVALINE_EXE, {"--data-dir", chosen.string(), "invoke", "nope_x"},
                                env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::filesystem::exists(chosen / "pelkaro.sqlite3"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "home" / ".pelkaro" / "pelkaro.sqlite3"));

  // An empty or relative folder would silently name the working directory: refused.
  for (const char* bad : {"", "relative/store", "."}) {
    ProcessResult refused = run_process(TOVALINE_EXE, {"--data-dir", bad, "invoke", "load_settings"}, env());
    EXPECT_EQ(refused.exit_code, 2) << bad;
    EXPECT_EQ(refused.err, std::string("--data-dir needs an absolute folder path, not \"") + bad + "\"\n");
    EXPECT_EQ(refused.out, "");
  }
}
