// The worker client against the misbehaving worker: the command and environment it starts, the
// handshake, the requests and their ids, the answers it accepts and refuses, time limits, stops,
// idle release, stale workers, and that every worker shut down is killed and reaped.
#include "privacy_model/client/worker_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "privacy_model/client/client_internal.h"
#include "privacy_model/files.h"
#include "support/scratch.h"
#include "privacy_model/client/fake_worker_rig.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
namespace pm = privacy_model;
namespace fw = fake_worker;
using std::chrono::milliseconds;

// Spelled out for the script steps that pad this line or send it just before the worker exits.
constexpr std::string_view kReady = R"({"type":"ready","protocol":1})";

// The fake worker keeps its script and log in the model file's folder, so script() steers it and
// runs() tells what it did. Worker, limits, clock and download flag belong to the process, so they
// are reset around the tests.
class WorkerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pm::stop_privacy_worker();
    // The first two limits bound the waits for the handshake and for an answer; the third is the
    // 120 seconds a worker may stay idle. Tests that need a quick timeout shorten the first two.
    pm::client_internal::set_client_limits({milliseconds(10'000), milliseconds(10'000), milliseconds(120'000)});
    folder_ = scratch_.path() / "model";
    fs::create_directories(folder_);
    // No real model is needed here: the files must merely exist so that an identity can be read
    // from them, and their own names serve as contents.
    for (const char* name : {"model_int8.onnx", "model_int8.onnx_data", "tokenizer.json", "libonnxruntime.so.1"}) {
      std::ofstream(folder_ / name) << name;
    }
    // Must follow the writing of the files, because snapshot_now() dereferences the identities
    // without testing them.
    snapshot_ = snapshot_now();
  }
  void TearDown() override {
    pm::stop_privacy_worker();
    pm::client_internal::set_client_limits({});
    pm::client_internal::set_client_clock(nullptr);
    pm::MODEL_DOWNLOAD_RUNNING.store(false);
  }

  // Records the files as they are at the moment of the call. A test that changes a file afterwards
  // holds an outdated snapshot until it assigns a new one to snapshot_.
  pm::LaunchSnapshot snapshot_now() const {
    pm::LaunchSnapshot s;
    s.executable_path = fw::kProgram;
    s.executable_identity = *pm::read_executable_identity(fw::kProgram);
    s.model_file_path = folder_ / "model_int8.onnx";
    s.model_file_identity = *pm::read_file_identity(s.model_file_path);
    s.other_identities = {*pm::read_file_identity(folder_ / "model_int8.onnx_data"),
                          *pm::read_file_identity(folder_ / "tokenizer.json"),
                          *pm::read_file_identity(folder_ / "libonnxruntime.so.1")};
    s.runtime_library_path = folder_ / "libonnxruntime.so.1";
    return s;
  }

  // Write the script before the check that starts the worker. Tests that write none rely on the
  // worker's default answers.
  void script(const std::vector<std::string>& steps) { fw::write_script(folder_, steps); }
  std::vector<fw::Run> runs() const { return fw::read_runs(folder_); }

  // Takes the generation at the moment of the call, so a stop that came earlier does not cancel
  // this check. The reported stages add up in stages_ over the whole test.
  Result<pm::ModelCheckResult> check(std::string_view text, const pm::CancelFlag* cancel = nullptr) {
    return pm::run_privacy_worker_check(text, snapshot_, pm::current_worker_generation(), cancel,
                                        [this](int stage) { stages_.push_back(stage); });
  }

  // Runs a check on its own thread.
  std::future<Result<pm::ModelCheckResult>> check_async(std::string text, const pm::CancelFlag* cancel = nullptr) {
    // Read on the caller's thread before the new one starts: a stop made after check_async()
    // returns then cancels the check even if its thread has not run yet. No stage callback is
    // passed, so stages_ is not written from several threads.
    const std::uint64_t generation = pm::current_worker_generation();
    return std::async(std::launch::async, [this, text, cancel, generation] {
      return pm::run_privacy_worker_check(text, snapshot_, generation, cancel, nullptr);
    });
  }

  std::string error_of(const Result<pm::ModelCheckResult>& r) const { return r ? "(success)" : r.error(); }

  // The names of this process's threads that start with `prefix` (the system keeps 15 bytes).
  static std::vector<std::string> threads_named(const std::string& prefix) {
    // Reads the comm file of each thread of this process. The names are sorted because the order
    // of a directory listing is not defined.
    std::vector<std::string> out;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream in(task.path() / "comm");
      std::string name;
      std::getline(in, name);
      if (name.starts_with(prefix)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  ScratchDir scratch_;
  fs::path folder_;
  pm::LaunchSnapshot snapshot_;
  std::vector<int> stages_;
};

TEST_F(WorkerClientTest, StartsTheWorkerWithItsCommandAloneAndReusesItWithIdsFromOne) {
  // The text has 10 bytes and the span ends at 9. Trimmed it would have 6, so accepting this span
  // also shows that offsets are held against the untouched text.
  script({"ready", R"(send {"type":"result","id":{id},"categories":["url"],"spans":[{"start":2,"end":9,"category":"url"}]})",
          "echo"});
  auto first = check("  a.b/cd \n");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (pm::ModelCheckResult{{"url"}, {{2, 9, "url"}}}));
  auto second = check("x\"y\\z");
  ASSERT_TRUE(second) << second.error();
  // One stage per check, for the reused worker too.
  EXPECT_EQ(stages_, (std::vector<int>{1, 1}));

  const auto started = runs();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].args, (std::vector<std::string>{"--tovaline-morwenda-worker", (folder_ / "model_int8.onnx").string(),
                                                       (folder_ / "libonnxruntime.so.1").string()}));
  // The whole environment is this one variable, so nothing of the application's own environment is
  // passed on.
  EXPECT_EQ(started[0].env, std::vector<std::string>{"TOKENIZERS_PARALLELISM=false"});
  // Members in order, the text untouched (not trimmed).
  EXPECT_EQ(started[0].requests,
            (std::vector<std::string>{R"({"id":1,"text":"  a.b/cd \n"})", R"({"id":2,"text":"x\"y\\z"})"}));
  EXPECT_TRUE(fw::running(started[0].pid));
  // Both names are exactly 15 bytes long, the most the system keeps, so the last letter that tells
  // the two threads apart survives.
  EXPECT_EQ(threads_named("privacy-model"), (std::vector<std::string>{"privacy-model-i", "privacy-model-o"}));

  // By the time this returns the process is reaped and both threads have ended, so the checks
  // below need no polling.
  pm::stop_privacy_worker();
  EXPECT_TRUE(fw::reaped(started[0].pid));
  EXPECT_TRUE(threads_named("privacy-model").empty());
}

TEST_F(WorkerClientTest, TwoChecksAtOnceShareTheWorkerOneAfterTheOther) {
  // The 300 ms delay keeps the first request open while the other two checks arrive.
  script({"ready", "sleep=300 echo", "echo", "echo"});
  auto first = check_async("first");
  ASSERT_TRUE(fw::wait_for_requests(folder_, 1));
  // One waits for the lock, the other polls it with its (unset) flag.
  pm::CancelFlag unset{false};
  auto waiting = check_async("second");
  auto polling = check_async("third", &unset);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(polling.get());
  const auto started = runs();
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(started[0].requests.size(), 3u);
  EXPECT_TRUE(started[0].requests[0].starts_with(R"({"id":1,"text":"first"})"));
  // Either of the two waiting checks may get the lock first, so the ids are fixed but the texts
  // are not.
  EXPECT_TRUE(started[0].requests[1].starts_with(R"({"id":2,)"));
  EXPECT_TRUE(started[0].requests[2].starts_with(R"({"id":3,)"));
}

TEST_F(WorkerClientTest, StopWhileARequestWaitsKillsTheWorkerAndTheNextCheckStartsAfresh) {
  // The silent step never answers, so the check would sit there until its ten-second limit if the
  // stop did not end it.
  script({"ready", "silent", "echo"});
  auto waiting = check_async("hello");
  ASSERT_TRUE(fw::wait_for_requests(folder_, 1));
  const pid_t pid = runs()[0].pid;
  const auto before = std::chrono::steady_clock::now();
  pm::stop_privacy_worker();  // never waits for the check
  // Two seconds is far below the ten-second answer limit, so a stop that merely waited for the
  // timeout would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(error_of(waiting.get()), "privacy_model_cancelled");
  EXPECT_TRUE(fw::reaped(pid));

  // A new worker begins its script at the handshake, so the steps are written afresh for it.
  script({"ready", "echo"});
  ASSERT_TRUE(check("again"));
  const auto started = runs();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_NE(started[1].pid, pid);
  EXPECT_EQ(started[1].requests, std::vector<std::string>{R"({"id":1,"text":"again"})"});
}

TEST_F(WorkerClientTest, CancelFlagEndsAWaitForTheAnswerAndForTheLock) {
  script({"ready", "silent"});
  pm::CancelFlag mine{false};
  auto answer_wait = check_async("answer", &mine);
  ASSERT_TRUE(fw::wait_for_requests(folder_, 1));
  // Another check polls the lock the first one holds; its flag alone releases it.
  pm::CancelFlag other{false};
  auto lock_wait = check_async("lock", &other);
  // Gives the second check time to reach the lock. Should it be slower, the flag is found set at
  // the start and the result is the same.
  std::this_thread::sleep_for(milliseconds(100));
  other.store(true);
  EXPECT_EQ(error_of(lock_wait.get()), "privacy_model_cancelled");
  // The worker is in use by the first check, so giving up the wait for the lock must leave it
  // alone.
  EXPECT_TRUE(fw::running(runs()[0].pid));

  mine.store(true);
  EXPECT_EQ(error_of(answer_wait.get()), "privacy_model_cancelled");
  // Cancelling the wait for an answer ends the worker as well: it still owes a reply, which the
  // next request could otherwise receive.
  EXPECT_TRUE(fw::reaped(runs()[0].pid));
  // Set before the check: nothing is started.
  EXPECT_EQ(error_of(check("late", &mine)), "privacy_model_cancelled");
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(WorkerClientTest, ACheckThatBeganBeforeAStopIsCancelledWithoutStartingAWorker) {
  const std::uint64_t generation = pm::current_worker_generation();
  // The generation moves on even though no worker is running, and that alone makes the check below
  // obsolete.
  pm::stop_privacy_worker();
  EXPECT_NE(pm::current_worker_generation(), generation);
  auto r = pm::run_privacy_worker_check("text", snapshot_, generation, nullptr, nullptr);
  EXPECT_EQ(error_of(r), "privacy_model_cancelled");
  EXPECT_TRUE(runs().empty());
}

TEST_F(WorkerClientTest, HandshakeFailuresLeaveNoWorkerBehind) {
  struct Case {
    std::string first_step;
    std::string code;
  };
  // One byte over the line limit of 131072, so the otherwise valid handshake is never accepted.
  const std::string long_ready = "pad 131073 " + std::string(kReady);
  // A known startup error is passed on when its id is absent or null. An unknown code, an id of 0,
  // an extra member or a line that is not JSON counts as an invalid response. A worker that exits
  // or sends too long a line is unavailable.
  const std::vector<Case> cases = {
      {"ready 2", "privacy_model_invalid_response"},
      {R"(send-exit {"type":"error","error":"privacy_model_load_failed"})", "privacy_model_load_failed"},
      {R"(send {"type":"error","id":null,"error":"privacy_model_load_failed"})", "privacy_model_load_failed"},
      {R"(send {"type":"error","error":"privacy_model_no_text"})", "privacy_model_no_text"},
      {R"(send {"type":"error","error":"privacy_model_exploded"})", "privacy_model_invalid_response"},
      {R"(send {"type":"error","id":0,"error":"privacy_model_load_failed"})", "privacy_model_invalid_response"},
      {R"(send {"type":"result","id":0,"categories":[]})", "privacy_model_invalid_response"},
      {R"(send {"type":"ready","protocol":1,"version":1})", "privacy_model_invalid_response"},
      {"send ready", "privacy_model_invalid_response"},
      {"exit", "privacy_model_unavailable"},
      {long_ready, "privacy_model_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_step);
    // The worker's log would otherwise still hold the previous case, and the count of one start
    // below would fail.
    fs::remove(folder_ / "fake-worker-log");
    script({c.first_step});
    EXPECT_EQ(error_of(check("text")), c.code);
    const auto started = runs();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(fw::reaped(started[0].pid));
    EXPECT_TRUE(threads_named("privacy-model").empty());
    EXPECT_TRUE(started[0].requests.empty());
    // No stage is reported when the handshake fails, so stage 1 stands for a worker that is ready.
    EXPECT_TRUE(stages_.empty());
  }
}

TEST_F(WorkerClientTest, LinesUpToTheLimitAreReadAndOneByteMoreBreaksTheWorker) {
  const std::string result = R"({"type":"result","id":{id},"categories":[],"spans":[]})";
  // The steps serve the handshake, the first answer and the second answer. The first two lines are
  // exactly at the limit and pass; the third is one byte longer and is reported as unavailable,
  // not as an invalid response.
  script({"pad 131072 " + std::string(kReady), "pad 131072 " + result, "pad 131073 " + result});
  EXPECT_TRUE(check("first"));
  const pid_t pid = runs()[0].pid;
  EXPECT_EQ(error_of(check("second")), "privacy_model_unavailable");
  EXPECT_TRUE(fw::reaped(pid));
}

TEST_F(WorkerClientTest, SilenceRunsIntoTheTimeLimits) {
  pm::client_internal::set_client_limits({milliseconds(300), milliseconds(300), milliseconds(120'000)});
  // With silence as the very first step the handshake itself never comes; the script further down
  // lets it through and is silent on the request.
  script({"silent"});
  pm::CancelFlag unset{false};
  // A check without a flag and one with an unset flag wait in different ways, and both must keep
  // to the limit.
  const std::vector<const pm::CancelFlag*> flags = {nullptr, &unset};
  for (const pm::CancelFlag* cancel : flags) {
    fs::remove(folder_ / "fake-worker-log");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(check("text", cancel)), "privacy_model_timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(300));
    EXPECT_TRUE(fw::reaped(runs().at(0).pid));
  }
  fs::remove(folder_ / "fake-worker-log");
  script({"ready", "silent"});
  EXPECT_EQ(error_of(check("text", &unset)), "privacy_model_timeout");
  EXPECT_TRUE(fw::reaped(runs().at(0).pid));
  // Of the three checks just the last got past the handshake, so a single stage was collected.
  EXPECT_EQ(stages_, std::vector<int>{1});
}

TEST_F(WorkerClientTest, RepliesOtherThanTheMatchingAnswerShutTheWorkerDown) {
  struct Case {
    std::string reply_step;
    std::string code;
  };
  // An error code is passed on if the id matches and the code is one a worker may send for a
  // request. "privacy_model_cancelled" and "privacy_model_load_failed" are not among those here,
  // so they become invalid responses, as do a wrong id, a repeated member and text after the JSON.
  const std::vector<Case> cases = {
      {R"(send {"type":"result","id":{id+1},"categories":[],"spans":[]})", "privacy_model_invalid_response"},
      {R"(send {"type":"error","id":{id},"error":"privacy_model_inference_failed"})", "privacy_model_inference_failed"},
      {R"(send {"type":"error","id":{id},"error":"privacy_model_input_too_large"})", "privacy_model_input_too_large"},
      {R"(send {"type":"error","id":{id},"error":"privacy_model_invalid_request"})", "privacy_model_invalid_request"},
      {R"(send {"type":"error","id":{id},"error":"privacy_model_cancelled"})", "privacy_model_invalid_response"},
      {R"(send {"type":"error","id":{id+1},"error":"privacy_model_no_text"})", "privacy_model_invalid_response"},
      {R"(send {"type":"error","error":"privacy_model_load_failed"})", "privacy_model_invalid_response"},
      {R"(send {"type":"result","id":{id},"categories":[],"spans":[],"spans":[]})", "privacy_model_invalid_response"},
      {R"(send {"type":"result","id":{id},"categories":[]} x)", "privacy_model_invalid_response"},
      {"ready", "privacy_model_invalid_response"},
      {"exit", "privacy_model_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply_step);
    fs::remove(folder_ / "fake-worker-log");
    // The first request is answered properly, so the failure comes from the reply to the second
    // and not from the start.
    script({"ready", "echo", c.reply_step});
    ASSERT_TRUE(check("one"));
    EXPECT_EQ(error_of(check("two")), c.code);
    const auto started = runs();
    ASSERT_EQ(started.size(), 1u);
    // Even a well-formed error with the right id costs the worker its life; it is not kept for
    // another request.
    EXPECT_TRUE(fw::reaped(started[0].pid));
    EXPECT_TRUE(threads_named("privacy-model").empty());
  }
  // The next check has a new worker, whose ids start again.
  fs::remove(folder_ / "fake-worker-log");
  script({"ready", "echo"});
  ASSERT_TRUE(check("three"));
  EXPECT_EQ(runs().at(0).requests, std::vector<std::string>{R"({"id":1,"text":"three"})"});
}

TEST_F(WorkerClientTest, ResultsAreCheckedAgainstTheText) {
  // "é abc": é is two bytes, so the text is 6 bytes long and offset 1 lies inside a character.
  const std::string text = "\xc3\xa9 abc";
  const auto span = [](int start, int end, const std::string& category) {
    return R"({"start":)" + std::to_string(start) + R"(,"end":)" + std::to_string(end) + R"(,"category":")" +
           category + R"("})";
  };
  std::string many_spans;
  // 1024 spans is the most that is accepted; a case below adds one more and is refused. Identical
  // spans are allowed and kept.
  for (int i = 0; i < 1024; ++i) many_spans += (i ? "," : "") + span(0, 2, "url");
  struct Case {
    std::string categories;
    std::string spans;
    std::optional<pm::ModelCheckResult> accepted;  // none: refused
  };
  // Accepted categories come back sorted and without duplicates, while spans keep the order they
  // were sent in. Categories may stand without spans, but once there are spans, both must name the
  // same set: "account" and "url" with a lone url span is refused. The long list of repeated names
  // is refused where two are accepted, so its length counts before duplicates are dropped.
  const std::vector<Case> cases = {
      {R"(["url"])", span(3, 6, "url"), pm::ModelCheckResult{{"url"}, {{3, 6, "url"}}}},
      {R"(["url","url"])", span(0, 2, "url"), pm::ModelCheckResult{{"url"}, {{0, 2, "url"}}}},
      {R"(["url","account"])", span(3, 6, "url") + "," + span(0, 2, "account"),
       pm::ModelCheckResult{{"account", "url"}, {{3, 6, "url"}, {0, 2, "account"}}}},
      {R"(["secret"])", "", pm::ModelCheckResult{{"secret"}, {}}},
      {"[]", "", pm::ModelCheckResult{}},
      {R"(["url"])", many_spans, pm::ModelCheckResult{{"url"}, std::vector<pm::PrivacySpan>(1024, {0, 2, "url"})}},
      {R"(["url"])", many_spans + "," + span(0, 2, "url"), std::nullopt},
      {R"(["url","url","url","url","url","url","url","url","url","url","url"])", span(0, 2, "url"), std::nullopt},
      {R"(["url"])", span(1, 6, "url"), std::nullopt},
      {R"(["url"])", span(0, 1, "url"), std::nullopt},
      {R"(["url"])", span(3, 3, "url"), std::nullopt},
      {R"(["url"])", span(4, 3, "url"), std::nullopt},
      {R"(["url"])", span(3, 7, "url"), std::nullopt},
      {R"(["email"])", span(3, 6, "email"), std::nullopt},
      {R"(["url"])", span(3, 6, "secret"), std::nullopt},
      {R"(["account","url"])", span(3, 6, "url"), std::nullopt},
      {"[]", span(3, 6, "url"), std::nullopt},
      {R"(["url"])", R"({"start":-0,"end":2,"category":"url"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.categories + " " + c.spans.substr(0, 120));
    fs::remove(folder_ / "fake-worker-log");
    // The pieces are pasted in as raw text, which lets a case send JSON that a serializer would
    // not write, such as the -0 offset.
    script({"ready", R"(send {"type":"result","id":{id},"categories":)" + c.categories + R"(,"spans":[)" + c.spans + "]}"});
    auto r = check(text);
    const pid_t pid = runs().at(0).pid;
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.accepted);
      EXPECT_TRUE(fw::running(pid));
      // An accepted answer leaves the worker running. It has to go, or the next case would reuse
      // it with the old script and find no start in the fresh log.
      pm::stop_privacy_worker();
    } else {
      EXPECT_EQ(error_of(r), "privacy_model_invalid_response");
      EXPECT_TRUE(fw::reaped(pid));
    }
  }
}

TEST_F(WorkerClientTest, TextIsCheckedAgainBeforeAnyWorkerStarts) {
  // One byte over the limit; the text of exactly 131072 bytes further down is accepted.
  EXPECT_EQ(error_of(check(std::string(131'073, 'a'))), "privacy_model_input_too_large");
  // U+3000, the ideographic space, counts as white space too, so this text is as good as empty.
  EXPECT_EQ(error_of(check(" \t\r\n\u3000")), "privacy_model_no_text");
  EXPECT_EQ(error_of(check("")), "privacy_model_no_text");
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(stages_.empty());

  ASSERT_TRUE(check(std::string(131'072, 'a')));
  // Bytes that are not UTF-8 cannot travel as a JSON string unchanged.
  EXPECT_EQ(error_of(check("ab\xff")), "privacy_model_invalid_request");
  const auto started = runs();
  ASSERT_EQ(started.size(), 1u);
  // The text with the stray byte never reached the worker, so its log holds just the long request.
  // The worker was running by then and is shut down all the same.
  EXPECT_EQ(started[0].requests.size(), 1u);
  EXPECT_TRUE(fw::reaped(started[0].pid));
}

TEST_F(WorkerClientTest, AWorkerGoneAwayMidWriteIsUnavailableAndNoSignalEndsTheApplication) {
  // The worker ends right after its handshake; a request larger than the pipe can hold meets a
  // closed pipe.
  script({"send-exit " + std::string(kReady)});
  // A Linux pipe holds 64 KiB by default, half of this text, so the write cannot finish before the
  // closed end is noticed.
  EXPECT_EQ(error_of(check(std::string(131'072, 'b'))), "privacy_model_unavailable");
  EXPECT_TRUE(fw::reaped(runs().at(0).pid));
  // Getting this far shows that SIGPIPE did not kill the process. A signal that was blocked during
  // the write and never collected would still be pending, and that is ruled out here.
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST_F(WorkerClientTest, IdleWorkerIsReleasedAfter120SecondsWithoutASuccessfulAnswer) {
  // Idle time is measured on this clock, so the two minutes pass without waiting.
  auto clock = std::make_shared<TestClock>();
  pm::client_internal::set_client_clock(clock);
  ASSERT_TRUE(check("one"));
  const pid_t pid = runs().at(0).pid;
  clock->advance(std::chrono::seconds(119));
  pm::release_idle_privacy_worker();
  EXPECT_TRUE(fw::running(pid));
  ASSERT_TRUE(check("two"));  // reused, and used again now
  // By now 238 seconds have passed since the first answer but 119 since the second, so the worker
  // survives only if a successful answer restarts the count.
  clock->advance(std::chrono::seconds(119));
  pm::release_idle_privacy_worker();
  EXPECT_TRUE(fw::running(pid));
  EXPECT_EQ(runs().size(), 1u);

  // Brings the idle time to exactly 120 seconds, which is already enough for the release.
  clock->advance(std::chrono::seconds(1));
  pm::release_idle_privacy_worker();
  EXPECT_TRUE(fw::reaped(pid));
}

TEST_F(WorkerClientTest, ChangedFilesOrADeadProcessMakeTheWorkerStale) {
  ASSERT_TRUE(check("one"));
  const pid_t first = runs().at(0).pid;

  // A download begins: the worker goes, the check is not ready.
  pm::MODEL_DOWNLOAD_RUNNING.store(true);
  // The flag is heeded even though a fitting worker is running and the files are unchanged.
  EXPECT_EQ(error_of(check("two")), "privacy_model_not_ready");
  EXPECT_TRUE(fw::reaped(first));
  pm::MODEL_DOWNLOAD_RUNNING.store(false);

  ASSERT_TRUE(check("three"));
  const pid_t second = runs().at(1).pid;
  // A file changes under the snapshot: not ready, worker gone.
  std::ofstream(folder_ / "tokenizer.json", std::ios::app) << "more";
  EXPECT_EQ(error_of(check("four")), "privacy_model_not_ready");
  EXPECT_TRUE(fw::reaped(second));

  // A new snapshot of the changed files gets a new worker; one that died is replaced too.
  snapshot_ = snapshot_now();
  ASSERT_TRUE(check("five"));
  const pid_t third = runs().at(2).pid;
  ASSERT_EQ(::kill(third, SIGKILL), 0);
  // kill() returns before the process is dead. This process is its parent and has not reaped it
  // yet, so it stays a zombie, which running() reports as not running; waiting for reaped() here
  // could last the full ten seconds.
  ASSERT_TRUE(fw::wait_for([&] { return !fw::running(third); }));
  ASSERT_TRUE(check("six"));
  const auto started = runs();
  ASSERT_EQ(started.size(), 4u);
  // It was the next check that noticed the dead worker, reaped it and started the fourth.
  EXPECT_TRUE(fw::reaped(third));
  EXPECT_EQ(started[3].requests, std::vector<std::string>{R"({"id":1,"text":"six"})"});

  // A worker started for other files is not reused for these.
  const pm::LaunchSnapshot earlier = snapshot_;
  std::ofstream(folder_ / "model_int8.onnx_data", std::ios::app) << "more";
  // This snapshot matches the files on disk, so the check is allowed; it differs from the one the
  // running worker was started with, so that worker is replaced.
  snapshot_ = snapshot_now();
  ASSERT_NE(snapshot_, earlier);
  ASSERT_TRUE(check("seven"));
  EXPECT_EQ(runs().size(), 5u);
  EXPECT_TRUE(fw::reaped(started[3].pid));
}

TEST_F(WorkerClientTest, ReleaseIfFreeLeavesABusyWorkerAndItsCheckAlone) {
  // The delay keeps the lock taken while the release is tried.
  script({"ready", "sleep=300 echo", "echo"});
  auto busy = check_async("busy");
  ASSERT_TRUE(fw::wait_for_requests(folder_, 1));
  const std::uint64_t generation = pm::current_worker_generation();
  pm::release_privacy_worker_if_free();
  // An unchanged generation matters to the running check: it carries the number from its start and
  // would be cancelled if that moved on.
  EXPECT_EQ(pm::current_worker_generation(), generation);
  EXPECT_TRUE(busy.get());
  const pid_t pid = runs().at(0).pid;
  EXPECT_TRUE(fw::running(pid));

  pm::release_privacy_worker_if_free();
  EXPECT_TRUE(fw::reaped(pid));
  // Unlike stop_privacy_worker(), this release ends the worker without moving the generation, so
  // checks about to begin are not cancelled.
  EXPECT_EQ(pm::current_worker_generation(), generation);
}

// The child exits with 0 only if the waiting and the polling check both answer "unavailable". The
// stop and release calls must also return, since a hang or crash on the marked lock would keep the
// child from exiting that way. The empty snapshot shows that the lock is met before the files are
// looked at.
TEST(WorkerClientPoisonTest, ALockLeftByAFailedHolderAnswersUnavailable) {
  // In this style the child runs the test program anew instead of going on from a bare fork, so it
  // does not inherit a worker or locks from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process: nothing clears the mark again.
  EXPECT_EXIT(
      {
        pm::client_internal::poison_worker_lock();
        pm::LaunchSnapshot nothing;
        pm::CancelFlag unset{false};
        auto waited = pm::run_privacy_worker_check("text", nothing, pm::current_worker_generation(), nullptr, nullptr);
        auto polled = pm::run_privacy_worker_check("text", nothing, pm::current_worker_generation(), &unset, nullptr);
        pm::stop_privacy_worker();
        pm::release_idle_privacy_worker();
        pm::release_privacy_worker_if_free();
        const bool both = !waited && waited.error() == "privacy_model_unavailable" && !polled &&
                          polled.error() == "privacy_model_unavailable";
        std::_Exit(both ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tova::testing
