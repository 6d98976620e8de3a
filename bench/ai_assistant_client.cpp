// What the in-app assistant's own steps cost, one section per step; each call is timed on its own
// and the median, 99th percentile and maximum are reported as counters (median_ns, p99_ns, max_ns).
//
// BM_SearchAppGuide/mixed_300: search_app_guide with a 300-character query that mixes Chinese and
// English, the longest one accepted, so that the terms reach their limit of 32 and every entry is
// lowered and scanned for each (target: median ≤ 1 ms).
//
// BM_SettingsDiagnosis: get_settings_diagnosis with no category, the answer an AI client reads, on a
// scratch configuration folder holding settings.json (the defaults), the automation configuration
// and the assistant's saved settings, with an in-memory credential store installed that holds the
// key, and a state registry whose LAN status lists four peers. Each call reads the assistant's file,
// asks the store for the key, reads the settings through their cache, takes the automation lock and
// copies the LAN status.
//
// BM_LoadSettings/twin and BM_LoadSettings/secret_service: load_ai_assistant_settings on a file
// written by the settings save, its key in the in-memory credential store, then in the Secret
// Service. The Secret Service run needs the throw-away keyring of tests/support/keyring_session.sh
// (inside, TOVA_KEYRING_SESSION_BUS names the session bus in force); anywhere else it reports an
// error and asks nothing of the Secret Service, so the user's own keyring is never touched.
//
// BM_StreamChunks/5000: one streamed chat (OpenAI format, capturing usage and content) against the
// in-process fake provider on loopback, whose answer is 5,000 text chunks, each its own HTTP chunk. The counters are the call's time less the fake's own time for the reply
// (FakeLlm::own_time before and after), and chunks_per_s is 5,000 over that median; call_median_ns
// and fake_median_ns give the two parts. The fake writes while the client reads, so the difference
// is a lower bound of the client's share whenever the two overlap. (The Time column is the whole
// iteration, the reply's queuing included.)
// BM_StreamChunks/5000/decode_only: the stream decoder alone over the same event-stream body in
// memory, fed one event at a time as the fake sends them: what is left of the call is transport.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ai_assistant/app_guide/diagnosis.h"
#include "ai_assistant/app_guide/guide.h"
#include "ai_assistant/client/provider_client.h"
#include "ai_assistant/client/setup.h"
#include "ai_assistant/client/wire.h"
#include "ai_assistant/settings/model.h"
#include "ai_assistant/settings/save.h"
#include "automation/app_handle.h"
#include "automation/config/files.h"
#include "automation/config/model.h"
#include "automation/state/automation_state.h"
#include "bench_support.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/lan_status.h"
#include "percentiles.h"
#include "platform/credential_store.h"
#include "platform/memory_credential_store.h"
#include "settings/settings.h"
#include "storage/config_dir.h"
#include "support/fake_llm/fake_llm.h"

namespace {

using namespace tova;
using tova::ai_assistant::search_app_guide;
using tova::bench::die;
using Steady = std::chrono::steady_clock;

// Runs `call` once per benchmark iteration, timing each call on its own; `between` runs after each
// call, outside the timing.
template <typename F, typename G>
void time_calls(benchmark::State& state, F&& call, G&& between) {
  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Steady::now();
    call();
    const auto end = Steady::now();
    if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    between();
  }
  report_percentiles(state, ns);
}

template <typename F>
void time_calls(benchmark::State& state, F&& call) {
  time_calls(state, std::forward<F>(call), [] {});
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// ---------------------------------------------------------------------------------------------
// The app guide search

// A user's question as it might reach the tool, repeated and cut to exactly `chars` characters.
std::string mixed_query(std::size_t chars) {
  const std::string_view phrase = "截图后怎么自动复制 OCR 识别的文字到剪贴板？screenshot copy markdown, 快捷键 shortcut 冲突；";
  std::string out;
  while (char_count(out) < chars) {
    for (std::size_t i = 0; i < phrase.size() && char_count(out) < chars;) {
      std::size_t len = 1;
      while (i + len < phrase.size() && (static_cast<unsigned char>(phrase[i + len]) & 0xC0) == 0x80) ++len;
      out.append(phrase.substr(i, len));
      i += len;
    }
  }
  return out;
}

void BM_SearchAppGuide_mixed_300(benchmark::State& state) {
  const std::string query = mixed_query(300);
  if (char_count(query) != 300) die("the query is not 300 characters long");
  json::Object args;
  args.append("query", query);
  const json::Value arguments(std::move(args));
  {
    auto first = search_app_guide(arguments);
    if (!first) die("search_app_guide refused the query: " + first.error());
    if (first->get("items")->as_array().empty()) die("search_app_guide answered no items");
  }
  time_calls(state, [&] {
    auto result = search_app_guide(arguments);
    benchmark::DoNotOptimize(result);
  });
}

BENCHMARK(BM_SearchAppGuide_mixed_300)->Name("BM_SearchAppGuide/mixed_300");

// ---------------------------------------------------------------------------------------------
// The settings diagnosis and the settings load

constexpr std::string_view kBenchKey = "sk-bench-0123456789abcdef";

// The configuration folder in force for one benchmark, and the installed store, put back after it.
class ConfigScope {
 public:
  ConfigScope(const std::filesystem::path& dir, std::shared_ptr<CredentialStore> store) {
    set_config_dir_override(dir);
    clear_settings_file_cache();
    if (store) set_credential_store(std::move(store));
  }
  ~ConfigScope() {
    set_credential_store(nullptr);
    clear_settings_file_cache();
    set_config_dir_override(std::nullopt);
  }
  ConfigScope(const ConfigScope&) = delete;
  ConfigScope& operator=(const ConfigScope&) = delete;
};

// The assistant switched on with a key, saved as the settings window saves it (into the folder in
// force and `store`).
void save_assistant_with_key(CredentialStore& store) {
  ai_assistant::AiAssistantSettingsPatch patch;
  patch.enabled = true;
  patch.api_key = std::string(kBenchKey);
  auto saved = ai_assistant::apply_ai_assistant_settings_patch(patch, store);
  if (!saved) die("saving the assistant's settings failed: " + saved.error());
  if (!saved->has_api_key) die("the saved settings have no key");
}

void BM_SettingsDiagnosis(benchmark::State& state) {
  const std::filesystem::path dir = tova::bench::make_scratch("assistant-diagnosis");
  auto store = std::make_shared<MemoryCredentialStore>();
  ConfigScope scope(dir, store);
  {
    std::lock_guard lock(settings_write_lock());
    if (auto written = write_settings_file(default_settings()); !written) die("settings.json: " + written.error());
  }
  automation::Config access;
  access.ai_enabled = true;
  access.token = std::string(64, 'a');
  access.record_filter.private_records = automation::PrivateRecordsMode::Redact;
  access.permissions.paste = true;
  if (auto written = automation::write_automation_config(access, dir); !written)
    die("the automation configuration: " + written.error());
  save_assistant_with_key(*store);

  StateRegistry states;
  states.manage(std::make_shared<AutomationState>());
  auto lan = std::make_shared<LanSyncState>();
  lan_sync::LanSyncStatus status;
  status.state = std::string(lan_sync::kLanStateConnected);
  status.interval_seconds = 9;
  status.local_peer_id = "me";
  status.peers = {{"me", "This laptop"}, {"pa", "Desk"}, {"pb", "Phone"}, {"pc", "Tablet"}};
  status.scope.paste_text = true;
  lan->status = std::make_shared<lan_sync::LanSyncStatusHandle>(status);
  states.manage(lan);
  const automation::AppHandle app{&states, nullptr};
  const json::Value arguments{json::Object{}};
  {
    auto first = ai_assistant::get_settings_diagnosis(app, arguments);
    if (!first) die("get_settings_diagnosis refused: " + first.error());
    const json::Value* switches = first->get("switches");
    const json::Value* ai_access = switches ? switches->get("ai_access") : nullptr;
    const json::Value* has_key = ai_access ? ai_access->get("builtinHasApiKey") : nullptr;
    if (!has_key || json::to_compact(*has_key) != "true") die("the diagnosis does not see the stored key");
    const json::Value* lan_section = switches->get("lan_sync");
    if (json::to_compact(*lan_section->get("connectedPeerCount")) != "3") die("the diagnosis does not see the peers");
  }
  store->clear_calls();
  time_calls(
      state,
      [&] {
        auto result = ai_assistant::get_settings_diagnosis(app, arguments);
        benchmark::DoNotOptimize(result);
      },
      [&] { store->clear_calls(); });  // the twin keeps a log of its calls; kept from growing
}

BENCHMARK(BM_SettingsDiagnosis)->Name("BM_SettingsDiagnosis");

// Loads the saved settings from `dir` with `store` each call; the first load must give the key.
void time_loads(benchmark::State& state, const std::filesystem::path& dir, CredentialStore& store,
                const std::function<void()>& between) {
  {
    auto first = ai_assistant::load_ai_assistant_settings(dir, &store);
    if (!first) die("load_ai_assistant_settings failed: " + first.error());
    if (ai_assistant::active_provider_config(*first).api_key != kBenchKey) die("the loaded settings lack the key");
  }
  time_calls(
      state,
      [&] {
        auto loaded = ai_assistant::load_ai_assistant_settings(dir, &store);
        benchmark::DoNotOptimize(loaded);
      },
      between);
}

void BM_LoadSettings_twin(benchmark::State& state) {
  const std::filesystem::path dir = tova::bench::make_scratch("assistant-load-twin");
  MemoryCredentialStore store;
  {
    ConfigScope scope(dir, nullptr);
    save_assistant_with_key(store);
  }
  store.clear_calls();
  time_loads(state, dir, store, [&] { store.clear_calls(); });
}

// Inside keyring_session.sh the bus in force is the throw-away one it started; anywhere else the
// Secret Service would be the user's own.
bool inside_keyring_session() {
  const char* bus = std::getenv("TOVA_KEYRING_SESSION_BUS");
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus && session && std::string_view(bus) == session;
}

void BM_LoadSettings_secret_service(benchmark::State& state) {
  if (!inside_keyring_session()) {
    state.SkipWithError("needs tests/support/keyring_session.sh");
    for (auto _ : state) {
    }
    return;
  }
  const std::filesystem::path dir = tova::bench::make_scratch("assistant-load-keyring");
  std::shared_ptr<CredentialStore> keyring = make_secret_service_credential_store();
  {
    ConfigScope scope(dir, nullptr);
    save_assistant_with_key(*keyring);
  }
  time_loads(state, dir, *keyring, [] {});
  // The figures are taken by now: a failed clean-up is said, not made fatal.
  if (auto removed = keyring->remove(ai_assistant::kDefaultProviderId); !removed)
    std::fprintf(stderr, "removing the bench's keyring item failed: %s\n", removed.error().c_str());
}

BENCHMARK(BM_LoadSettings_twin)->Name("BM_LoadSettings/twin");
BENCHMARK(BM_LoadSettings_secret_service)->Name("BM_LoadSettings/secret_service");

// ---------------------------------------------------------------------------------------------
// A streamed answer of many chunks

using tova::testing::FakeLlm;
using tova::testing::FakePiece;
using tova::testing::FakeReply;

constexpr std::size_t kStreamChunks = 5000;

tova::ai_assistant::client::ChatRequest stream_request() {
  using namespace tova::ai_assistant::client;
  ChatRequest request;
  request.system = "be brief";
  request.messages.push_back(ChatMessage{ChatRole::User, {TextPart{"tell me a long story"}}});
  return request;
}

tova::ai_assistant::client::ChatOptions stream_options() {
  tova::ai_assistant::client::ChatOptions options;
  options.capture_usage = true;
  options.capture_content = true;
  return options;
}

// The 5,000 text chunks of the answer, in the OpenAI format.
FakeReply long_answer() {
  std::vector<FakePiece> pieces;
  pieces.reserve(kStreamChunks);
  for (std::size_t i = 0; i < kStreamChunks; ++i) pieces.push_back(FakePiece::text_delta("word" + std::to_string(i) + " "));
  return FakeReply::openai_stream(std::move(pieces));
}

// What a turn does with the events: count the text chunks and keep the text.
struct StreamSink {
  std::size_t text_chunks = 0;
  std::size_t end_events = 0;
  std::string text;
  void operator()(const tova::ai_assistant::client::StreamEvent& event) {
    using Kind = tova::ai_assistant::client::StreamEvent::Kind;
    if (event.kind == Kind::Text) {
      ++text_chunks;
      text += event.text;
    } else if (event.kind == Kind::End) {
      ++end_events;
    }
  }
};

void BM_StreamChunks_5000(benchmark::State& state) {
  namespace client = tova::ai_assistant::client;
  FakeLlm fake;
  const FakeReply reply = long_answer();
  ai_assistant::ResolvedProvider provider;
  provider.provider_id = "openai";
  provider.api_key = std::string(kBenchKey);
  provider.model = "fake-model";
  provider.base_url = fake.base_url();
  auto built = ai_assistant::build_provider_client(provider);
  if (!built) die("build_provider_client failed: " + built.error());
  const ai_assistant::PreparedProviderClient& prepared = *built;
  const client::ChatRequest request = stream_request();
  const client::ChatOptions options = stream_options();

  std::vector<double> net_ns, call_ns, fake_ns;
  std::size_t replies = 0;
  for (auto _ : state) {
    fake.push(reply);
    StreamSink sink;
    sink.text.reserve(kStreamChunks * 12);
    const auto fake_before = fake.own_time();
    const auto start = Steady::now();
    auto end = prepared.client.stream_chat(prepared.model, request, options, std::ref(sink));
    const auto stop = Steady::now();
    // The fake books its time once its last byte is written, which may come just after the client
    // has read it.
    if (!fake.wait_for_replies(++replies, std::chrono::seconds(10))) die("the fake never finished its reply");
    const auto fake_after = fake.own_time();
    if (!end) die("stream_chat failed: " + end.error().display_text());
    if (*end != client::StreamEnd::Finished || sink.text_chunks != kStreamChunks || sink.end_events != 1)
      die("the stream did not give its 5,000 chunks and one end");
    const double call = std::chrono::duration<double, std::nano>(stop - start).count();
    const double own = std::chrono::duration<double, std::nano>(fake_after - fake_before).count();
    call_ns.push_back(call);
    fake_ns.push_back(own);
    net_ns.push_back(call - own);
  }
  report_percentiles(state, fake_ns);
  const double fake_median = state.counters["median_ns"];
  report_percentiles(state, call_ns);
  const double call_median = state.counters["median_ns"];
  report_percentiles(state, net_ns);  // last: the net figures are the benchmark's counters
  state.counters["call_median_ns"] = call_median;
  state.counters["fake_median_ns"] = fake_median;
  if (!net_ns.empty() && state.counters["median_ns"] > 0)
    state.counters["chunks_per_s"] = static_cast<double>(kStreamChunks) / (state.counters["median_ns"] / 1e9);
}

void BM_StreamChunks_5000_decode_only(benchmark::State& state) {
  namespace client = tova::ai_assistant::client;
  const FakeReply reply = long_answer();
  std::vector<std::string> events;
  for (const auto& chunk : reply.chunks) events.push_back(chunk.bytes);
  const client::ChatOptions options = stream_options();
  const auto decode = [&](StreamSink& sink) {
    auto decoder = client::make_stream_decoder(client::WireFamily::ChatCompletions, options);
    const std::function<void(const client::StreamEvent&)> emit = std::ref(sink);
    for (const std::string& bytes : events)
      if (auto fed = decoder->feed(bytes, emit); !fed) die("the decoder refused the body: " + fed.error().display_text());
    if (auto done = decoder->finish(emit); !done) die("the decoder's end failed: " + done.error().display_text());
  };
  {
    StreamSink sink;
    decode(sink);
    if (sink.text_chunks != kStreamChunks || sink.end_events != 1)
      die("the decoder did not give 5,000 chunks and one end");
  }
  time_calls(state, [&] {
    StreamSink sink;
    sink.text.reserve(kStreamChunks * 12);
    decode(sink);
    benchmark::DoNotOptimize(sink.text.data());
  });
  if (state.counters["median_ns"] > 0)
    state.counters["chunks_per_s"] = static_cast<double>(kStreamChunks) / (state.counters["median_ns"] / 1e9);
}

BENCHMARK(BM_StreamChunks_5000)->Name("BM_StreamChunks/5000")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamChunks_5000_decode_only)->Name("BM_StreamChunks/5000/decode_only")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
