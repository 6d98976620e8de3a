// The worker mode of a scratch copy of the executable, run on the generated model: loading, the
// replies to requests, and how it ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/privacy_test_model.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

// A model whose rows have 20 labels; its one word still begins an email.
const PrivacyTestModelOptions kTwentyLabels{.tokens = {{"alice@example.com", 1, 100}}, .labels = 20};

constexpr const char* kWorkerLoadFailedLine = "{\"type\":\"error\",\"id\":null,\"error\":\"privacy_model_load_failed\"}\n";
constexpr const char* kWorkerReadyLine = "{\"type\":\"ready\",\"protocol\":1}\n";

struct WorkerSuite {
  ScratchDir scratch;
  fs::path cache_root;
  PrivacyTestModel model;        // the default model, in the scratch cache
  PrivacyTestModel twenty;       // "logits" of 20 labels
  PrivacyTestModel end_is_one;   // "</s>" has id 1
  PrivacyTestModel short_vocab;  // 40,002 entries
  PrivacyTestInstall install;
};

class PrivacyWorkerProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A worker that exits early must not take the test program down with its pipe.
    ::signal(SIGPIPE, SIG_IGN);
    suite_ = new WorkerSuite();
    suite_->cache_root = suite_->scratch.path() / "cache";
    suite_->model = write_privacy_test_model(privacy_test_model_folder(suite_->cache_root));
    suite_->twenty = write_privacy_test_model(suite_->scratch.path() / "twenty", kTwentyLabels);
    suite_->end_is_one = write_privacy_test_model(suite_->scratch.path() / "end_is_one", {.end_token_id = 1});
    suite_->short_vocab = write_privacy_test_model(suite_->scratch.path() / "short_vocab", {.vocabulary = 40'002});
    suite_->install = install_privacy_test_executable(suite_->scratch.path() / "app", suite_->model);
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }
  void SetUp() override {
    // Each test starts from the default model's pins.
    write_privacy_test_release(suite_->install.folder, suite_->model.files);
  }

  static std::map<std::string, std::string> worker_env() {
    return {{"HOME", (suite_->scratch.path() / "home").string()},
            {"XDG_CACHE_HOME", suite_->cache_root.string()},
            {"TOKENIZERS_PARALLELISM", "false"}};
  }

  static ProcessResult run_worker(const std::vector<std::string>& args, const std::string& input) {
    return run_process(suite_->install.executable.string(), args, worker_env(), input);
  }
  static ProcessResult run_worker(const PrivacyTestModel& model, const std::string& input) {
    return run_worker({"--tovaline-morwenda-worker", model.model_file().string(), suite_->install.runtime_library.string()},
                      input);
  }

  static WorkerSuite* suite_;
};

WorkerSuite* PrivacyWorkerProcessTest::suite_ = nullptr;

std::string worker_request_line(std::uint64_t id, const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    if (c == '\t') {
      escaped += "\\t";
      continue;
    }
    escaped += c;
  }
  return "{\"id\":" + std::to_string(id) + ",\"text\":\"" + escaped + "\"}\n";
}

std::vector<std::string> worker_output_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < out.size()) {
    const std::size_t end = out.find('\n', from);
    if (end == std::string::npos) {
      lines.push_back(out.substr(from) + "<no line feed>");
      break;
    }
    lines.push_back(out.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

TEST_F(PrivacyWorkerProcessTest, AnswersEachRequestInOrderUntilItsInputEnds) {
  // A text of exactly the limit, its email first and padding of words the model calls outside.
  std::string at_limit = "alice@example.com";
  while (at_limit.size() + 6 <= 131'072) at_limit += " hello";
  at_limit += std::string(131'072 - at_limit.size(), 'x');
  ASSERT_EQ(at_limit.size(), 131'072u);
  // More words than the file's truncation and padding allow: the reader ignores both.
  std::string long_text;
  for (int i = 0; i < 20; ++i) long_text += "hello ";
  long_text += "alice@example.com";

  const std::string input = worker_request_line(0, "hello alice@example.com world") +
                            worker_request_line(7, "Alice Smith visits https://example.com and hunter2") +
                            worker_request_line(18446744073709551615ull, "\xC3\xA9 alice@example.com") +
                            "[9,\"hello world\"]\n" +
                            "{\"text\":\"weak@example.com edge@example.com\",\"id\":10}\r\n" +
                            worker_request_line(11, " \t\n") + worker_request_line(12, at_limit) + worker_request_line(13, at_limit + " ") +
                            worker_request_line(14, long_text) + worker_request_line(15, "Alice , Smith");
  const ProcessResult run = run_worker(suite_->model, input);
  EXPECT_EQ(run.exit_code, 0);
  const std::vector<std::string> expected = {
      "{\"type\":\"ready\",\"protocol\":1}",
      "{\"type\":\"result\",\"id\":0,\"categories\":[\"private_email\"],"
      "\"spans\":[{\"start\":6,\"end\":23,\"category\":\"private_email\"}]}",
      // Beginning and inside of a person joined over the space; categories sorted by bytes.
      "{\"type\":\"result\",\"id\":7,\"categories\":[\"private_person\",\"secret\",\"url\"],"
      "\"spans\":[{\"start\":0,\"end\":11,\"category\":\"private_person\"},"
      "{\"start\":19,\"end\":38,\"category\":\"url\"},{\"start\":43,\"end\":50,\"category\":\"secret\"}]}",
      // Offsets are bytes: "é" is two of them.
      "{\"type\":\"result\",\"id\":18446744073709551615,\"categories\":[\"private_email\"],"
      "\"spans\":[{\"start\":3,\"end\":20,\"category\":\"private_email\"}]}",
      "{\"type\":\"result\",\"id\":9,\"categories\":[],\"spans\":[]}",
      // Just under 0.8 is dropped, just over it kept.
      "{\"type\":\"result\",\"id\":10,\"categories\":[\"private_email\"],"
      "\"spans\":[{\"start\":17,\"end\":33,\"category\":\"private_email\"}]}",
      "{\"type\":\"error\",\"id\":11,\"error\":\"privacy_model_no_text\"}",
      "{\"type\":\"result\",\"id\":12,\"categories\":[\"private_email\"],"
      "\"spans\":[{\"start\":0,\"end\":17,\"category\":\"private_email\"}]}",
      "{\"type\":\"error\",\"id\":13,\"error\":\"privacy_model_input_too_large\"}",
      "{\"type\":\"result\",\"id\":14,\"categories\":[\"private_email\"],"
      "\"spans\":[{\"start\":120,\"end\":137,\"category\":\"private_email\"}]}",
      // A comma between them: the inside label opens a span of its own.
      "{\"type\":\"result\",\"id\":15,\"categories\":[\"private_person\"],"
      "\"spans\":[{\"start\":0,\"end\":5,\"category\":\"private_person\"},"
      "{\"start\":8,\"end\":13,\"category\":\"private_person\"}]}",
  };
  EXPECT_EQ(worker_output_lines(run.out), expected);
}

TEST_F(PrivacyWorkerProcessTest, EndsWithoutAReplyAtAMalformedOrUnterminatedLine) {
  struct Case {
    const char* name;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"blank line", "\n"},
      {"negative id", "{\"id\":-1,\"text\":\"hello\"}\n"},
      {"fractional id", "{\"id\":1.5,\"text\":\"hello\"}\n"},
      {"third member", "{\"id\":1,\"text\":\"hello\",\"more\":1}\n"},
      {"no line feed", "{\"id\":1,\"text\":\"hello\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request after the bad line is never read.
    const std::string input = worker_request_line(1, "hello") + c.tail + (c.tail.back() == '\n' ? worker_request_line(2, "hello") : "");
    const ProcessResult run = run_worker(suite_->model, input);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, std::string(kWorkerReadyLine) + "{\"type\":\"result\",\"id\":1,\"categories\":[],\"spans\":[]}\n");
  }
}

TEST_F(PrivacyWorkerProcessTest, ReportsEveryLoadFailureAsTheOneLoadFailureLine) {
  const fs::path& good = suite_->model.model_file();
  const std::string runtime = suite_->install.runtime_library.string();
  // A copy of the default model whose weights differ in one byte, size unchanged.
  const fs::path changed = suite_->scratch.path() / "changed";
  fs::create_directories(changed);
  for (const auto& file : suite_->model.files) fs::copy_file(suite_->model.folder / file.name, changed / file.name);
  {
    std::fstream weights(changed / "model_int8.onnx_data", std::ios::in | std::ios::out | std::ios::binary);
    weights.seekp(100);
    weights.put('\x7f');
  }
  fs::copy_file(good, suite_->scratch.path() / "model.onnx", fs::copy_options::overwrite_existing);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const PrivacyTestModel* pins;  // whose pins the executable's folder holds; null: no pins file
  };
  const std::vector<Case> cases = {
      {"no more arguments", {"--tovaline-morwenda-worker"}, &suite_->model},
      {"no runtime argument", {"--tovaline-morwenda-worker", good.string()}, &suite_->model},
      {"one argument too many", {"--tovaline-morwenda-worker", good.string(), runtime, "x"}, &suite_->model},
      {"another file name",
       {"--tovaline-morwenda-worker", (suite_->scratch.path() / "model.onnx").string(), runtime},
       &suite_->model},
      {"no parent folder", {"--tovaline-morwenda-worker", "model_int8.onnx", runtime}, &suite_->model},
      {"changed weights", {"--tovaline-morwenda-worker", (changed / "model_int8.onnx").string(), runtime}, &suite_->model},
      {"no pins beside the executable", {"--tovaline-morwenda-worker", good.string(), runtime}, nullptr},
      {"missing runtime",
       {"--tovaline-morwenda-worker", good.string(), (suite_->scratch.path() / "libonnxruntime.so.1").string()},
       &suite_->model},
      {"runtime that is not a library", {"--tovaline-morwenda-worker", good.string(), good.string()}, &suite_->model},
      {"end token 1",
       {"--tovaline-morwenda-worker", suite_->end_is_one.model_file().string(), runtime},
       &suite_->end_is_one},
      {"40,002 entries",
       {"--tovaline-morwenda-worker", suite_->short_vocab.model_file().string(), runtime},
       &suite_->short_vocab},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(suite_->install.folder / "resources" / "privacy-model.json");
    if (c.pins) write_privacy_test_release(suite_->install.folder, c.pins->files);
    const ProcessResult run = run_worker(c.args, worker_request_line(1, "hello"));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, kWorkerLoadFailedLine);
  }
}

TEST_F(PrivacyWorkerProcessTest, TakesItsPinsFromItsOwnFolderOnly) {
  // Pins of another model beside the executable: the default model fails verification, even with
  // the right pins in the working folder's resources.
  write_privacy_test_release(suite_->install.folder, suite_->twenty.files);
  const fs::path other = suite_->scratch.path() / "working";
  write_privacy_test_release(other, suite_->model.files);
  WorkingFolder working(other);
  const ProcessResult run = run_worker(suite_->model, worker_request_line(1, "hello"));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, kWorkerLoadFailedLine);
}

TEST_F(PrivacyWorkerProcessTest, AModelOfTwentyLabelsFailsEveryRequestAndKeepsServing) {
  write_privacy_test_release(suite_->install.folder, suite_->twenty.files);
  const ProcessResult run = run_worker(suite_->twenty, worker_request_line(1, "hello alice@example.com") + worker_request_line(2, "world"));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, std::string(kWorkerReadyLine) +
                         "{\"type\":\"error\",\"id\":1,\"error\":\"privacy_model_inference_failed\"}\n"
                         "{\"type\":\"error\",\"id\":2,\"error\":\"privacy_model_inference_failed\"}\n");
}

// Starts the worker with pipes for its standard input and output and SIGPIPE at its default, as a
// process the application starts would have it.
struct SpawnedPrivacyWorker {
  pid_t pid = -1;
  int in = -1;   // the worker's standard input
  int out = -1;  // the worker's standard output
};

SpawnedPrivacyWorker spawn_privacy_worker(const PrivacyTestInstall& install, const PrivacyTestModel& model) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = {install.executable.string(), "--tovaline-morwenda-worker",
                                   model.model_file().string(), install.runtime_library.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The sanitizers' settings pass through: a sanitized worker writes its reports where the run says
  // and leaves out what the run's suppressions account for, instead of failing its exit status on
  // them (scripts/sanitize.sh).
  std::vector<std::string> environment = {"TOKENIZERS_PARALLELISM=false"};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  SpawnedPrivacyWorker worker;
  if (posix_spawn(&worker.pid, args[0].c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) worker.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  worker.in = in_pipe[1];
  worker.out = out_pipe[0];
  return worker;
}

std::string read_worker_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

TEST_F(PrivacyWorkerProcessTest, ExitsNormallyWhenItsOutputIsClosedBeforeAReply) {
  SpawnedPrivacyWorker worker = spawn_privacy_worker(suite_->install, suite_->model);
  ASSERT_GT(worker.pid, 0);
  EXPECT_EQ(read_worker_line(worker.out), kWorkerReadyLine);
  ::close(worker.out);
  const std::string line = worker_request_line(1, "hello alice@example.com");
  EXPECT_EQ(::write(worker.in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  int status = 0;
  ASSERT_EQ(::waitpid(worker.pid, &status, 0), worker.pid);
  ::close(worker.in);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PrivacyWorkerProcessTest, WithoutTheFlagTheProgramIsTheApplication) {
  // The flag anywhere but first is no worker: the application's own usage answers.
  const ProcessResult run = run_worker({"--no-such-option", "--tovaline-morwenda-worker"}, "");
  EXPECT_NE(run.out, kWorkerLoadFailedLine);
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.err.find("usage: tovaline"), std::string::npos);
}

}  // namespace
}  // namespace tova::testing
