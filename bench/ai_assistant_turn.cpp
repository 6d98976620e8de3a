// What a whole assistant turn costs the application itself: the headless application started in
// this process on a scratch home, the assistant switched on with its key in an in-memory credential
// store, and the tests' fake provider in process on loopback. A turn is timed from the moment
// send_ai_assistant_message is dispatched (as from the main window) to the "turn_completed" stream
// event; the fake's own time producing its replies (FakeLlm::own_time before and after) is taken
// off, so the counters are the turn's overhead: settings reads, the configuration lock, the store
// writes of conversation, user message and step message, the request built, the stream decoded,
// the events and the final save.
//
// BM_TurnOverhead/one_step_20_chunks: an answer of 20 text chunks, each turn in a new conversation,
// after 20 warm turns that are not counted; 300 turns (target: median ≤ 5 ms). median_ns, p99_ns
// and max_ns are the overhead; turn_median_ns and fake_median_ns the two parts it is made of.
// BM_TurnOverhead/two_steps_guide: two provider calls, the first asking for one search_app_guide
// call (run through the automation dispatcher with its audit row), the second answering in 20
// chunks; the same counters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai_assistant/settings/model.h"
#include "ai_assistant/settings/save.h"
#include "bench_support.h"
#include "commands/command_dispatcher.h"
#include "core/events.h"
#include "core/json.h"
#include "percentiles.h"
#include "platform/credential_store.h"
#include "platform/memory_credential_store.h"
#include "settings/settings.h"
#include "shell/application.h"
#include "storage/config_dir.h"
#include "support/dispatch.h"
#include "support/fake_llm/fake_llm.h"
#include "support/scratch.h"

namespace {

using namespace tova;
using tova::bench::die;
using tova::testing::FakeLlm;
using tova::testing::FakePiece;
using tova::testing::FakeReply;
using Steady = std::chrono::steady_clock;

constexpr int kWarmTurns = 20;
constexpr int kMeasuredTurns = 300;
constexpr std::size_t kAnswerChunks = 20;

FakeReply answer_of_20_chunks() {
  std::vector<FakePiece> pieces;
  for (std::size_t i = 0; i < kAnswerChunks; ++i) pieces.push_back(FakePiece::text_delta("part" + std::to_string(i) + " "));
  return FakeReply::openai_stream(std::move(pieces));
}

FakeReply guide_call() {
  return FakeReply::openai_stream(
      {FakePiece::tool_call(0, "call_guide", "search_app_guide", R"({"query":"screenshot shortcut"})")});
}

// The application, its fake provider and the turn ends it reports.
class TurnRig {
 public:
  TurnRig() {
    home_ = tova::bench::make_scratch("assistant-turn");
    // Every per-user folder inside the scratch home: the run lock, the logs and the store.
    for (const char* dir : {"home", "data", "state", "config", "runtime"})
      std::filesystem::create_directories(home_ / dir);
    ::setenv("HOME", (home_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "runtime").c_str(), 1);
    const std::filesystem::path config = home_ / "home" / ".pelkaro";
    std::filesystem::create_directories(config);
    set_config_dir_override(config);
    clear_settings_file_cache();
    credentials_ = std::make_shared<MemoryCredentialStore>();
    set_credential_store(credentials_);

    tova::testing::write_file(config / "ai-assistant-settings.json",
                              R"({"providers":{"deepseek":{"baseUrl":")" + fake_.base_url() + R"("}}})");
    ai_assistant::AiAssistantSettingsPatch patch;
    patch.enabled = true;
    patch.api_key = std::string("sk-bench-turn-0123456789");
    auto saved = ai_assistant::apply_ai_assistant_settings_patch(patch, *credentials_);
    if (!saved) die("saving the assistant's settings failed: " + saved.error());
    if (!saved->enabled || !saved->has_api_key) die("the assistant is not on with its key");

    StartOptions options;
    options.mode = RunMode::Bridge;
    auto started = Application::start(options);
    if (!started) die("the application did not start: " + started.error().alert);
    app_ = std::move(started).value();
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view) {
      if (name != "ai-assistant-stream") return;
      const json::Value* kind = payload.get("kind");
      if (!kind || kind->as_string() != "turn_completed") return;
      const auto now = Steady::now();
      std::lock_guard lock(mutex_);
      ends_[payload.get("turnId")->as_string()] = End{now, payload.get("status")->as_string()};
      ended_.notify_all();
    });
  }
  ~TurnRig() {
    events().remove_listener(listener_);
    app_->shutdown();
    app_.reset();
    set_credential_store(nullptr);
    set_config_dir_override(std::nullopt);
    clear_settings_file_cache();
  }
  TurnRig(const TurnRig&) = delete;
  TurnRig& operator=(const TurnRig&) = delete;

  FakeLlm& fake() { return fake_; }

  // One turn in a new conversation with `replies` queued: its overhead and its whole time, in ns.
  struct Timing {
    double overhead = 0;
    double turn = 0;
    double fake = 0;
  };
  Timing turn(const std::vector<FakeReply>& replies) {
    for (const FakeReply& reply : replies) fake_.push(reply);
    replies_ += replies.size();
    const auto fake_before = fake_.own_time();
    const auto start = Steady::now();
    CommandResult sent = tova::testing::call_and_wait(
        app_->dispatcher(), "send_ai_assistant_message",
        CallBody(json::parse(R"({"input":{"prompt":"How do I take a screenshot?","lang":"en"}})").value()));
    if (!sent) die("send_ai_assistant_message failed: " + sent.error().text());
    const std::string turn_id = json::Value(*sent).get("turnId")->as_string();
    End end;
    {
      std::unique_lock lock(mutex_);
      if (!ended_.wait_for(lock, std::chrono::seconds(20), [&] { return ends_.count(turn_id) != 0; }))
        die("the turn never completed");
      end = ends_[turn_id];
      ends_.erase(turn_id);
    }
    if (end.status != "completed") die("the turn ended " + end.status);
    // The fake books its time once its last byte is written, which may come just after the
    // client has read it.
    if (!fake_.wait_for_replies(replies_, std::chrono::seconds(10))) die("the fake never finished its replies");
    const auto fake_after = fake_.own_time();
    Timing t;
    t.turn = std::chrono::duration<double, std::nano>(end.at - start).count();
    t.fake = std::chrono::duration<double, std::nano>(fake_after - fake_before).count();
    t.overhead = t.turn - t.fake;
    return t;
  }

 private:
  struct End {
    Steady::time_point at;
    std::string status;
  };
  std::filesystem::path home_;
  FakeLlm fake_;
  std::shared_ptr<MemoryCredentialStore> credentials_;
  std::unique_ptr<Application> app_;
  int listener_ = 0;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::string, End> ends_;
  std::size_t replies_ = 0;
};

// One application for the whole program: started once, shut down after the last benchmark.
TurnRig* g_rig = nullptr;

void time_turns(benchmark::State& state, const std::vector<FakeReply>& replies) {
  if (!g_rig) die("the application is not running");
  TurnRig& rig = *g_rig;
  for (int i = 0; i < kWarmTurns; ++i) rig.turn(replies);
  std::vector<double> overhead, whole, fake;
  for (auto _ : state) {
    const TurnRig::Timing t = rig.turn(replies);
    overhead.push_back(t.overhead);
    whole.push_back(t.turn);
    fake.push_back(t.fake);
  }
  report_percentiles(state, fake);
  const double fake_median = state.counters["median_ns"];
  report_percentiles(state, whole);
  const double turn_median = state.counters["median_ns"];
  report_percentiles(state, overhead);  // last: the overhead is the benchmark's figure
  state.counters["turn_median_ns"] = turn_median;
  state.counters["fake_median_ns"] = fake_median;
}

void BM_TurnOverhead_one_step(benchmark::State& state) { time_turns(state, {answer_of_20_chunks()}); }
void BM_TurnOverhead_two_steps(benchmark::State& state) { time_turns(state, {guide_call(), answer_of_20_chunks()}); }

BENCHMARK(BM_TurnOverhead_one_step)
    ->Name("BM_TurnOverhead/one_step_20_chunks")
    ->Iterations(kMeasuredTurns)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurnOverhead_two_steps)
    ->Name("BM_TurnOverhead/two_steps_guide")
    ->Iterations(kMeasuredTurns)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    TurnRig rig;
    g_rig = &rig;
    benchmark::RunSpecifiedBenchmarks();
    g_rig = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
