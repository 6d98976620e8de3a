// What the privacy worker's examination of one text costs beyond the model itself, on the tests'
// generated model: run_privacy_inference of a text of 510 tokens (one window: the text encoded by
// the model's tokenizer, the window run, the labels chosen and the spans built) against the bare
// ONNX Runtime Run of the same ids in the same session options.
//
// BM_PrivacyInference/510_tokens: 300 examinations after 20 warm ones, alternating with 300 bare
// runs; inference_median_ns, run_median_ns and ratio = inference median / run median (target
// ≤ 2.0); encode_median_ns and session_run_median_ns are two of the examination's parts (the
// tokenizer's encoding, the session's run with its tensors made and its logits copied). The generated model is a table lookup, far cheaper than a real model's run, so the ratio
// here is an upper bound of what the worker adds.
//
// BM_PrivacyRoundTrip/510_tokens: the same text examined by a scratch copy of the executable
// started as the worker, with the model installed in a scratch cache. worker_check_median_ns is
// run_privacy_worker_check with the worker already running (launch, pipes, protocol, inference,
// validation); model_check_median_ns is run_privacy_model_check with the memo of the last
// verification warm (settings, identities, the worker check). 300 of each after 20 warm ones.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/processors.h"
#include "ocr_engine/pipeline/onnx_runtime.h"
#include "ocr_engine/pipeline/ort_api.h"
#include "privacy_model/check.h"
#include "privacy_model/client/worker_client.h"
#include "privacy_model/files.h"
#include "privacy_model/worker/inference.h"
#include "privacy_model/worker/onnx_session.h"
#include "support/privacy_test_model.h"
#include "tokenizer/tokenizer.h"

namespace {

using namespace tova;
using tova::bench::die;
using tova::bench::must;
using Steady = std::chrono::steady_clock;
namespace ortc = tova::ocr::ortc;

constexpr int kWarm = 20;
constexpr int kMeasured = 300;
constexpr std::size_t kTokens = 510;

double median_of(std::vector<double> ns) {
  std::sort(ns.begin(), ns.end());
  return ns[ns.size() / 2];
}

void check(ortc::Status status, const char* what) {
  std::string message;
  if (ortc::failed(status, &message)) die(std::string(what) + ": " + message);
}

// The same model opened straight through the runtime's table, its three inputs made once.
struct BareRun {
  ortc::OrtSession* session = nullptr;
  ortc::OrtMemoryInfo* memory = nullptr;
  std::vector<std::int64_t> ids, mask, types;
  ortc::OrtValue* inputs[3] = {nullptr, nullptr, nullptr};

  BareRun(const ocr::OnnxEnvironment& environment, const std::filesystem::path& model, unsigned threads,
          std::vector<std::int64_t> window_ids)
      : ids(std::move(window_ids)), mask(ids.size(), 1), types(ids.size(), 0) {
    const auto* t = ortc::api();
    ortc::OrtSessionOptions* options = nullptr;
    check(t->CreateSessionOptions(&options), "session options");
    check(t->SetIntraOpNumThreads(options, static_cast<int>(threads)), "intra-op threads");
    check(t->SetInterOpNumThreads(options, 1), "inter-op threads");
    check(t->SetSessionGraphOptimizationLevel(options, ortc::kGraphOptimizationAll), "optimisation level");
    check(t->CreateSession(environment.native(), model.c_str(), options, &session), "session");
    t->ReleaseSessionOptions(options);
    check(t->CreateCpuMemoryInfo(ortc::kArenaAllocator, ortc::kMemTypeDefault, &memory), "memory info");
    const std::int64_t shape[] = {1, static_cast<std::int64_t>(ids.size())};
    std::vector<std::int64_t>* buffers[] = {&ids, &mask, &types};
    for (int i = 0; i < 3; ++i)
      check(t->CreateTensorWithDataAsOrtValue(memory, buffers[i]->data(), buffers[i]->size() * sizeof(std::int64_t),
                                              shape, 2, 7, &inputs[i]),
            "input tensor");
  }
  ~BareRun() {
    const auto* t = ortc::api();
    for (auto* v : inputs) t->ReleaseValue(v);
    t->ReleaseMemoryInfo(memory);
    t->ReleaseSession(session);
  }

  void run() {
    static const char* names[] = {"input_ids", "attention_mask", "token_type_ids"};
    static const char* outputs[] = {"logits"};
    const ortc::OrtValue* values[] = {inputs[0], inputs[1], inputs[2]};
    ortc::OrtValue* logits = nullptr;
    check(ortc::api()->Run(session, nullptr, names, values, 3, outputs, 1, &logits), "run");
    benchmark::DoNotOptimize(logits);
    ortc::api()->ReleaseValue(logits);
  }
};

// 510 words of the model's vocabulary, a few of them found.
std::string privacy_bench_text() {
  static const char* words[] = {"hello", "world", "and", "alice@example.com", "hello", "Alice", "Smith", "and",
                                "https://example.com", "hunter2"};
  std::string text;
  for (std::size_t i = 0; i < kTokens; ++i) text += std::string(i ? " " : "") + words[i % std::size(words)];
  return text;
}

void BM_PrivacyInference(benchmark::State& state) {
  const auto scratch = tova::bench::make_scratch("privacy-worker");
  testing::PrivacyTestModel model;
  try {
    model = testing::write_privacy_test_model(scratch / "model");
  } catch (const std::exception& e) {
    die(e.what());
  }
  const auto tokenizer = must(tokenizer::load_tokenizer_file(model.folder / "tokenizer.json"), "tokenizer");
  const std::string text = privacy_bench_text();
  const auto encoding = must(tokenizer.encode(text), "encode");
  if (encoding.ids.size() != kTokens) die("the text is not 510 tokens");

  const unsigned threads = privacy_model::privacy_intra_op_threads(usable_processors());
  auto environment = must(privacy_model::load_privacy_runtime(TOVALINE_ONNX_RUNTIME), "runtime");
  auto session = must(privacy_model::OnnxPrivacySession::open(environment, model.model_file(), threads), "session");
  const privacy_model::TextEncoder encode = [&tokenizer](std::string_view t) -> Result<std::vector<privacy_model::TextToken>> {
    TOVA_TRY(auto e, tokenizer.encode(t));
    std::vector<privacy_model::TextToken> tokens;
    for (std::size_t i = 0; i < e.ids.size(); ++i) tokens.push_back({e.ids[i], e.offsets[i].first, e.offsets[i].second});
    return tokens;
  };
  std::vector<std::int64_t> window = {privacy_model::kBeginTokenId};
  for (auto id : encoding.ids) window.push_back(id);
  window.push_back(privacy_model::kEndTokenId);
  BareRun bare(*environment, model.model_file(), threads, window);

  std::size_t spans = 0;
  auto ns_between = [](Steady::time_point a, Steady::time_point b) {
    return std::chrono::duration<double, std::nano>(b - a).count();
  };
  for (auto _ : state) {
    std::vector<double> inference_ns, run_ns, encode_ns, session_ns;
    for (int i = 0; i < kWarm + kMeasured; ++i) {
      const auto t0 = Steady::now();
      auto found = privacy_model::run_privacy_inference(text, encode, *session);
      const auto t1 = Steady::now();
      bare.run();
      const auto t2 = Steady::now();
      // Two of the parts the examination is made of: the encoding and the session's run.
      auto tokens = encode(text);
      const auto t3 = Steady::now();
      auto logits = session->run(window);
      const auto t4 = Steady::now();
      if (!found) die("examination failed: " + found.error());
      if (!tokens || !logits) die("a part failed");
      spans = found->spans.size();
      if (i < kWarm) continue;
      inference_ns.push_back(ns_between(t0, t1));
      run_ns.push_back(ns_between(t1, t2));
      encode_ns.push_back(ns_between(t2, t3));
      session_ns.push_back(ns_between(t3, t4));
    }
    const double inference = median_of(inference_ns), run = median_of(run_ns);
    state.counters["inference_median_ns"] = inference;
    state.counters["run_median_ns"] = run;
    state.counters["encode_median_ns"] = median_of(encode_ns);
    state.counters["session_run_median_ns"] = median_of(session_ns);
    state.counters["ratio"] = inference / run;
    state.counters["spans"] = static_cast<double>(spans);
    state.counters["threads"] = threads;
  }
}

BENCHMARK(BM_PrivacyInference)->Name("BM_PrivacyInference/510_tokens")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PrivacyRoundTrip(benchmark::State& state) {
  const auto scratch = tova::bench::make_scratch("privacy-round-trip");
  // The application's cache is the scratch one; the real home is never read.
  ::setenv("HOME", scratch.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
  testing::PrivacyTestModel model;
  testing::PrivacyTestInstall install;
  try {
    model = testing::write_privacy_test_model(testing::privacy_test_model_folder(scratch / "cache"));
    testing::mark_privacy_test_model_installed(model.folder);
    install = testing::install_privacy_test_executable(scratch / "app", model);
  } catch (const std::exception& e) {
    die(e.what());
  }
  const std::string text = privacy_bench_text();
  if (must(tokenizer::load_tokenizer_file(model.folder / "tokenizer.json"), "tokenizer").encode(text)->ids.size() !=
      kTokens)
    die("the text is not 510 tokens");

  privacy_model::LaunchSnapshot snapshot;
  snapshot.executable_path = install.executable;
  snapshot.executable_identity = must(privacy_model::read_file_identity(install.executable), "identity");
  snapshot.model_file_path = model.model_file();
  snapshot.model_file_identity = must(privacy_model::read_file_identity(model.model_file()), "identity");
  snapshot.other_identities = {must(privacy_model::read_file_identity(model.folder / "model_int8.onnx_data"), "identity"),
                               must(privacy_model::read_file_identity(model.folder / "tokenizer.json"), "identity"),
                               must(privacy_model::read_file_identity(install.runtime_library), "identity")};
  snapshot.runtime_library_path = install.runtime_library;

  PrivacyManagementSettings settings;
  settings.model_enabled = true;
  const privacy_model::check_internal::CheckSources sources{install.executable, {}};
  const auto no_progress = [](int) {};
  auto ns_between = [](Steady::time_point a, Steady::time_point b) {
    return std::chrono::duration<double, std::nano>(b - a).count();
  };
  std::size_t spans = 0;
  for (auto _ : state) {
    std::vector<double> worker_ns, model_ns;
    for (int i = 0; i < kWarm + kMeasured; ++i) {
      const auto t0 = Steady::now();
      auto direct = privacy_model::run_privacy_worker_check(text, snapshot, privacy_model::current_worker_generation(),
                                                            nullptr, no_progress);
      const auto t1 = Steady::now();
      auto checked = privacy_model::check_internal::run_privacy_model_check(settings, text, nullptr, no_progress, sources);
      const auto t2 = Steady::now();
      if (!direct) die("worker check failed: " + direct.error());
      if (!checked) die("model check failed: " + checked.error());
      if (direct->spans != checked->spans) die("the two roads disagree");
      spans = checked->spans.size();
      if (i < kWarm) continue;
      worker_ns.push_back(ns_between(t0, t1));
      model_ns.push_back(ns_between(t1, t2));
    }
    state.counters["worker_check_median_ns"] = median_of(worker_ns);
    state.counters["model_check_median_ns"] = median_of(model_ns);
    state.counters["spans"] = static_cast<double>(spans);
  }
  privacy_model::stop_privacy_worker();
}

BENCHMARK(BM_PrivacyRoundTrip)->Name("BM_PrivacyRoundTrip/510_tokens")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
