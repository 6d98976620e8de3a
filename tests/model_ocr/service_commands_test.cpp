// The service commands as the UI calls them, through an in-process dispatcher, against stand-in
// server programs (tests/model_ocr/fake_service_program.py copied under the program's name into a
// scratch folder) and a scratch configuration folder: what a start runs and where, the start
// failure query, and the stop of the right server and only that one.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/runtime.h"
#include "support/fake_model_server.h"
#include "model_ocr/service_commands.h"
#include "model_ocr/service_failure.h"
#include "model_ocr/service_registry.h"
#include "model_ocr/service_stop.h"
#include "model_ocr/service_target.h"
#include "model_ocr/texts.h"
#include "storage/config_dir.h"
#include "support/dispatch.h"
#include "support/loopback.h"
#include "support/scratch.h"

namespace tova::model_ocr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as empty text. Callers lean on that: a vanished process has
// an empty name, and a missing record fails to parse.
std::string service_test_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint16_t service_test_free_port() {
  const std::uint16_t port = testing::unused_loopback_port();
  EXPECT_NE(port, 0);
  return port;
}

// A killed child keeps its /proc entry until it is reaped, so a zombie is counted as not alive;
// otherwise the tests would depend on when the reaping happens.
bool service_test_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may contain one itself, so the last one is searched
  // for. In "123 (ollama) S" it is at index 11 and the state letter two further on, at 13.
  const auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

// The kernel ends the name with a newline, which is cut off so that callers can compare the text
// directly.
std::string service_test_comm(pid_t pid) {
  std::string text = service_test_read("/proc/" + std::to_string(pid) + "/comm");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A listener of this process on the IPv6 any-address (IPv6 only) at `port`: "*:port" in the
// socket table, beside an IPv4 listener on the same port.
int service_test_listen_v6_any(std::uint16_t port) {
  // The result is not checked on its own: bind fails on an invalid descriptor too, and that leads
  // to the -1 below.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_any;
  // Callers get -1 on failure and own the descriptor otherwise. The socket only has to appear in
  // the table; nobody connects, so a backlog of one is enough.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs the commands through a real dispatcher with everything on disk inside one scratch folder.
// Tests steer them through overrides_, whose contents may still change after SetUp because the
// state registry holds the same shared object.
class ModelServiceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_config_dir_override(config());
    // Twenty checks with pauses of 25 ms keep a stop that does not succeed to about half a second.
    overrides_->stop.checks = 20;
    overrides_->stop.pause = 25ms;
    states_.manage<ModelServiceOverrides>(overrides_);
    register_model_service_commands(commands_);
    runtime_ = std::make_unique<Runtime>(2);
    // Built last, because it is given the commands, the states and the runtime.
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
  }
  void TearDown() override {
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
    // The runtime is shut down first, so no command is still running when the dispatcher and then
    // the runtime itself are destroyed.
    runtime_->shutdown();
    dispatcher_.reset();
    runtime_.reset();
    // The override is not a member of the fixture and would outlast it, leaving later tests
    // pointed at a deleted scratch folder.
    set_config_dir_override(std::nullopt);
  }

  fs::path config() const { return dir_.path() / "config"; }
  fs::path bin() const { return dir_.path() / "bin"; }

  // The stand-in program under `name` in `folder`, doing `mode`.
  fs::path install(const std::string& name, const std::string& mode, const fs::path& folder = {}) {
    // An empty folder means bin(). Installing the same name again overwrites program and mode,
    // which lets a test change what an already saved path will do at the next start.
    const fs::path dest = (folder.empty() ? bin() : folder) / name;
    fs::create_directories(dest.parent_path());
    fs::copy_file(fs::path(TOVALINE_SOURCE_DIR) / "tests/model_ocr/fake_service_program.py", dest,
                  fs::copy_options::overwrite_existing);
    fs::permissions(dest, fs::perms::owner_all);
    // The mode is passed in a file beside the program because the command line belongs to the code
    // under test. The temporary stream is closed at the end of the statement, so the text is
    // complete before any start.
    std::ofstream(dest.string() + ".mode") << mode;
    return dest;
  }
  // What the stand-in wrote once it was running (and listening, in the listening modes).
  json::Value record(const fs::path& program) {
    // Waits up to ten seconds (1000 times 10 ms) for the file to appear. Tests also call this just
    // to be sure that the server is listening. A record left by an earlier run of the same program
    // ends the wait at once, so it must be removed before a second run.
    const fs::path p = program.string() + ".record.json";
    for (int i = 0; i < 1000 && !fs::exists(p); ++i) std::this_thread::sleep_for(10ms);
    auto v = json::parse(service_test_read(p));
    EXPECT_TRUE(v) << "no record from " << program;
    return v ? std::move(v).value() : json::Value();
  }

  CommandResult call(const std::string& name, json::Object args) {
    return testing::call_and_wait(*dispatcher_, name, json::Value(std::move(args)));
  }
  // A start that must succeed; its pid is ended by the test's end.
  pid_t start(const std::string& name, json::Object args) {
    // Returns -1 when the start failed or gave no integer, so callers assert a positive pid before
    // using it. Only pids that pass through here are killed in TearDown.
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << r.error();
    if (!r || !r->is_integer()) return -1;
    const auto pid = static_cast<pid_t>(r->as_uint());
    started_.push_back(pid);
    return pid;
  }
  // A success is marked with "<ok> ", so it can never equal an expected error text; a command that
  // returns nothing reads "<ok> null".
  std::string error_of(const CommandResult& r) { return r ? std::string("<ok> ") + json::to_compact(*r) : r.error().text(); }

  // With wait_for_one set, the query is repeated for up to ten seconds until it gives something
  // other than null, as a process needs time to end. Without it the first answer counts, which is
  // how the tests prove that there is nothing to report.
  json::Value failure(const std::string& engine, const std::string& host, bool wait_for_one) {
    for (int i = 0; i < 1000; ++i) {
      auto r = call("get_model_service_start_failure", json::Object{{"engine", json::Value(engine)}, {"host", json::Value(host)}});
      EXPECT_TRUE(r) << r.error();
      // A failing query ends the loop, so one fault is not recorded a thousand times.
      if (!r) return json::Value();
      if (!r->is_null() || !wait_for_one) return *r;
      std::this_thread::sleep_for(10ms);
    }
    return json::Value();
  }

  // Saves a launch setup through the real command, with a preset file written beforehand. The
  // assertion inside leaves only this helper, so the calling test goes on and fails at its start.
  void configure_llama(const fs::path& program) {
    const fs::path preset = dir_.path() / "models" / "ocr.ini";
    fs::create_directories(preset.parent_path());
    std::ofstream(preset) << "[ocr]\nmodel = /models/ocr.gguf\nload-on-startup = false\n";
    auto r = call("configure_llama_service",
                  json::Object{{"executable", json::Value(program.string())}, {"preset", json::Value(preset.string())}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
  }

  // Declared first and therefore destroyed last, so the folder outlives the members that work with
  // paths inside it.
  testing::ScratchDir dir_;
  std::shared_ptr<ModelServiceOverrides> overrides_ = std::make_shared<ModelServiceOverrides>();
  CommandRegistry commands_;
  StateRegistry states_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::vector<pid_t> started_;
};

TEST_F(ModelServiceCommandTest, OllamaStartRunsTheFirstFoundProgramBoundToTheHostWithItsOutputAppended) {
  const fs::path program = install("ollama", "listen");
  // The first candidate does not exist and is passed over, the second is started, and the bare
  // name, which could find a real installation, is never reached.
  overrides_->ollama_candidates = {(dir_.path() / "nowhere/ollama").string(), program.string(), "ollama"};
  fs::create_directories(config());
  // Text from before the start, to show that the log is appended to and not truncated.
  std::ofstream(config() / "ollama-service.log") << "earlier run\n";
  ::setenv("OLLAMA_HOST", "0.0.0.0:1", 1);  // replaced, not doubled
  const std::uint16_t port = service_test_free_port();
  const std::string host = "http://localhost:" + std::to_string(port);
  const pid_t pid = start("start_ollama_service", json::Object{{"host", json::Value(host)}});
  ::unsetenv("OLLAMA_HOST");
  ASSERT_GT(pid, 0);

  const json::Value seen = record(program);
  EXPECT_EQ(json::to_compact(*seen.get("argv")), "[\"" + program.string() + "\",\"serve\"]");
  // Ollama inherits this process's working directory, whereas the llama.cpp program is started in
  // its own folder.
  EXPECT_EQ(seen.get("cwd")->as_string(), fs::current_path().string());
  // The host name was given as localhost, and the program receives the numeric address.
  EXPECT_EQ(seen.get("env")->get("OLLAMA_HOST")->as_string(), "127.0.0.1:" + std::to_string(port));
  // Listening on the bound address: a second start is refused before anything runs.
  auto again = call("start_ollama_service", json::Object{{"host", json::Value("http://127.0.0.1:" + std::to_string(port))}});
  EXPECT_EQ(error_of(again), "MODEL_SERVICE_PORT_IN_USE");
  const std::string log = service_test_read(config() / "ollama-service.log");
  EXPECT_TRUE(log.starts_with("earlier run\nfake service started: " + program.string() + " serve\n")) << log;
  EXPECT_NE(log.find("fake service error stream\n"), std::string::npos) << log;
  // The first "serve\n" ends the first start line, so a start line after it could only come from
  // the second start.
  EXPECT_EQ(log.find("fake service started", log.find("serve\n")), std::string::npos) << "the refused start ran";
  // Still running: no failure to report.
  EXPECT_TRUE(failure("ollama", host, false).is_null());
  // The server is in a group of its own.
  EXPECT_EQ(::getpgid(pid), pid);
}

TEST_F(ModelServiceCommandTest, OllamaOnIpv6LoopbackBindsBracketedAndStopsByItsAddress) {
  const fs::path program = install("ollama", "listen");
  overrides_->ollama_candidates = {program.string()};
  const std::uint16_t port = service_test_free_port();
  const pid_t pid = start("start_ollama_service", json::Object{{"host", json::Value("http://[::1]:" + std::to_string(port))}});
  // A failed start returns -1, and the liveness checks below need a real pid.
  ASSERT_GT(pid, 0);
  // The brackets of the URL are kept in the variable, as they separate the address from the port.
  // Reading the record also makes sure that the server is listening before the stops.
  EXPECT_EQ(record(program).get("env")->get("OLLAMA_HOST")->as_string(), "[::1]:" + std::to_string(port));
  // Found again in the IPv6 socket table, and only for its own address.
  auto other = call("stop_model_service", json::Object{{"engine", json::Value("ollama")},
                                                        {"host", json::Value("http://127.0.0.1:" + std::to_string(port))}});
  EXPECT_EQ(error_of(other), "<ok> null");
  EXPECT_TRUE(service_test_alive(pid));
  auto stopped = call("stop_model_service", json::Object{{"engine", json::Value("ollama")},
                                                          {"host", json::Value("http://[::1]:" + std::to_string(port))}});
  EXPECT_EQ(error_of(stopped), "<ok> null");
  // The command has waited for the end itself, so there is no polling here; a zombie counts as
  // ended.
  EXPECT_FALSE(service_test_alive(pid));
}

// Candidates that do not exist are skipped silently, and only when none exists is the program
// called not installed. Those that exist but cannot be run are each named in the message.
TEST_F(ModelServiceCommandTest, OllamaStartFailuresNameEachCandidateOrSayNotInstalled) {
  const std::string host = "http://127.0.0.1:" + std::to_string(service_test_free_port());
  overrides_->ollama_candidates = {(dir_.path() / "a/ollama").string(), "tova-no-such-ollama-program"};
  EXPECT_EQ(error_of(call("start_ollama_service", json::Object{{"host", json::Value(host)}})), "OLLAMA_NOT_INSTALLED");

  const fs::path first = install("ollama", "listen", dir_.path() / "one");
  const fs::path second = install("ollama", "listen", dir_.path() / "two");
  // Without the execute bit the file is found, but executing it fails with error 13, which is a
  // different outcome from a missing file.
  fs::permissions(first, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(second, fs::perms::owner_read | fs::perms::owner_write);
  // Two absent candidates stand among the two unusable ones. The expected text names only the
  // unusable ones, in list order and joined by a semicolon.
  overrides_->ollama_candidates = {first.string(), (dir_.path() / "absent/ollama").string(), second.string(),
                                   "tova-no-such-ollama-program"};
  EXPECT_EQ(error_of(call("start_ollama_service", json::Object{{"host", json::Value(host)}})),
            "Unable to start Ollama: Failed to start the Ollama CLI service from '" + first.string() +
                "': Permission denied (os error 13); Failed to start the Ollama CLI service from '" + second.string() +
                "': Permission denied (os error 13)");
}

TEST_F(ModelServiceCommandTest, RefusedHostsAndATakenPortChangeNothing) {
  // A runnable program is in place, so a start that got past the checks would leave a log and a
  // record for the assertions at the end to find.
  overrides_->ollama_candidates = {install("ollama", "listen").string()};
  std::string error;
  // Listening inside this process, it takes the port for the fourth row.
  auto server = testing::FakeModelServer::start(error);
  ASSERT_TRUE(server) << error;
  // The host is judged in steps: the scheme first, so https fails even on loopback, then the
  // address, where an IPv4 loopback written in mapped IPv6 form does not count as loopback, and
  // finally the port.
  const std::pair<std::string, std::string> cases[] = {
      {"https://127.0.0.1:11434", "Service control only supports a local HTTP host"},
      {"http://192.168.1.20:11434", "Service control is only available for a loopback host"},
      {"http://[::ffff:127.0.0.1]:11434", "Service control is only available for a loopback host"},
      {server->base_url(), "MODEL_SERVICE_PORT_IN_USE"},
  };
  for (const auto& [host, expected] : cases) {
    EXPECT_EQ(error_of(call("start_ollama_service", json::Object{{"host", json::Value(host)}})), expected) << host;
    EXPECT_EQ(error_of(call("start_llama_cpp_service", json::Object{{"host", json::Value(host)}})), expected) << host;
    // A stop does not object to a port in use, since that is what it looks for; there it refuses
    // because the listener is not an Ollama server.
    EXPECT_EQ(error_of(call("stop_model_service", json::Object{{"engine", json::Value("ollama")}, {"host", json::Value(host)}})),
              host == server->base_url() ? std::string(kListenerNotService) : expected)
        << host;
  }
  // Not even the log is created on a refusal, so the port and the host must be checked before the
  // log file is opened.
  EXPECT_FALSE(fs::exists(config() / "ollama-service.log"));
  EXPECT_FALSE(fs::exists(config() / "llama-service.log"));
  EXPECT_FALSE(fs::exists(bin() / "ollama.record.json"));
}

TEST_F(ModelServiceCommandTest, LlamaStartRunsTheSavedProgramWithTheRouterOptionsInItsFolder) {
  const std::string host_port = std::to_string(service_test_free_port());
  const std::string host = "http://127.0.0.1:" + host_port;
  // Nothing has been saved yet, so there is no program to run; unlike Ollama, no candidates are
  // tried.
  EXPECT_EQ(error_of(call("start_llama_cpp_service", json::Object{{"host", json::Value(host)}})),
            "LLAMA_LAUNCH_CONFIG_REQUIRED");
  const fs::path program = install("llama-server", "listen");
  configure_llama(program);
  const std::string preset = (dir_.path() / "models" / "ocr.ini").string();
  // The file is compared whole, so its indentation, the order of its keys and the missing final
  // newline are all fixed by this.
  EXPECT_EQ(service_test_read(config() / "llama-service.json"),
            "{\n  \"executable\": " + json::quoted(program.string()) + ",\n  \"preset\": " + json::quoted(preset) + "\n}");

  const pid_t pid = start("start_llama_cpp_service", json::Object{{"host", json::Value(host)}});
  ASSERT_GT(pid, 0);
  const json::Value seen = record(program);
  // The whole list is compared, so both the options and their order are fixed. The host and the
  // port are passed as separate arguments, not as one address.
  EXPECT_EQ(json::to_compact(*seen.get("argv")),
            json::to_compact(json::Value(json::Array{
                json::Value(program.string()), json::Value("--models-preset"), json::Value(preset),
                json::Value("--models-max"), json::Value("1"), json::Value("--no-models-autoload"),
                json::Value("--sleep-idle-seconds"), json::Value("-1"), json::Value("--host"), json::Value("127.0.0.1"),
                json::Value("--port"), json::Value(host_port), json::Value("--cors-origins"), json::Value("localhost")})));
  // The folder of the executable, not that of the preset or of this process.
  EXPECT_EQ(seen.get("cwd")->as_string(), bin().string());
  EXPECT_EQ(seen.get("env")->get("LLAMA_CACHE")->as_string(), (config() / "llama-server-cache").string());
  // The start itself has to create the cache folder, as nothing in the test does.
  EXPECT_TRUE(fs::is_directory(config() / "llama-server-cache"));
  EXPECT_NE(service_test_read(config() / "llama-service.log").find("fake service started: "), std::string::npos);
}

TEST_F(ModelServiceCommandTest, LlamaProgramTakesServeFirstAndAChangedSetupIsCheckedAgain) {
  const std::string host = "http://[::1]:" + std::to_string(service_test_free_port());
  // The file name decides the arguments: "llama" gets "serve" in front of the router options,
  // while "llama-server" in the test above gets none.
  const fs::path program = install("llama", "listen");
  configure_llama(program);
  const pid_t pid = start("start_llama_cpp_service", json::Object{{"host", json::Value(host)}});
  ASSERT_GT(pid, 0);
  const json::Value seen = record(program);
  const auto& argv = seen.get("argv")->as_array();
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv[1].as_string(), "serve");
  EXPECT_EQ(argv[2].as_string(), "--models-preset");
  // Counted from the end, the last five arguments are the address, "--port", the port,
  // "--cors-origins" and "localhost". The address has lost the brackets of the URL.
  EXPECT_EQ(json::to_compact(argv[argv.size() - 5]), "\"::1\"");

  // A configuration that no longer holds, or never did, is refused before anything runs.
  const std::string other = "http://127.0.0.1:" + std::to_string(service_test_free_port());
  // Written straight to the file, past the checks of the configure command, so it is the start
  // that has to notice the missing program.
  std::ofstream(config() / "llama-service.json") << R"({"executable": "/nowhere/llama-server", "preset": "/x.ini"})";
  EXPECT_EQ(error_of(call("start_llama_cpp_service", json::Object{{"host", json::Value(other)}})), "LLAMA_EXECUTABLE_MISSING");
  std::ofstream(config() / "llama-service.json") << R"({"executable": "/nowhere/llama-server"})";
  EXPECT_NE(error_of(call("start_llama_cpp_service", json::Object{{"host", json::Value(other)}})).find("missing field `preset`"),
            std::string::npos);
  // Cut off after the colon; the parser's position is expected to come through in the message.
  std::ofstream(config() / "llama-service.json") << "{\"executable\": ";
  EXPECT_NE(error_of(call("start_llama_cpp_service", json::Object{{"host", json::Value(other)}})).find("line 1"), std::string::npos);
  // A refused save leaves the saved file as it was.
  const std::string before = service_test_read(config() / "llama-service.json");
  auto refused = call("configure_llama_service", json::Object{{"executable", json::Value("/nowhere/llama-server")},
                                                              {"preset", json::Value("/x.ini")}});
  EXPECT_EQ(error_of(refused), "LLAMA_EXECUTABLE_MISSING");
  EXPECT_EQ(service_test_read(config() / "llama-service.json"), before);
}

TEST_F(ModelServiceCommandTest, StartFailureTellsHowTheLastStartedServerEnded) {
  const std::uint16_t ollama_port = service_test_free_port();
  // The program ends by itself with code 3. The start still succeeds and returns a pid, so the end
  // can be learnt only through the later query.
  overrides_->ollama_candidates = {install("ollama", "exit 3").string()};
  ASSERT_GT(start("start_ollama_service", json::Object{{"host", json::Value("http://localhost:" + std::to_string(ollama_port))}}), 0);
  // Asked with another spelling of the same target.
  const json::Value ended = failure("ollama", "http://127.0.0.1:" + std::to_string(ollama_port), true);
  EXPECT_EQ(json::to_compact(ended), "{\"detail\":\"exit status: 3\",\"log_path\":" +
                                         json::quoted((config() / "ollama-service.log").string()) + "}");
  EXPECT_EQ(json::to_compact(failure("ollama", "http://127.0.0.1:" + std::to_string(ollama_port), false)),
            json::to_compact(ended));  // the entry stays
  // Engine and port both belong to the key: the same address under the other engine, or the same
  // engine on another port, has no entry.
  EXPECT_TRUE(failure("llama_cpp", "http://127.0.0.1:" + std::to_string(ollama_port), false).is_null());
  EXPECT_TRUE(failure("ollama", "http://127.0.0.1:" + std::to_string(service_test_free_port()), false).is_null());

  const std::string llama_host = "http://127.0.0.1:" + std::to_string(service_test_free_port());
  const fs::path program = install("llama-server", "signal 9");
  configure_llama(program);
  ASSERT_GT(start("start_llama_cpp_service", json::Object{{"host", json::Value(llama_host)}}), 0);
  // An end by signal is described differently from an exit code, with the number and the name of
  // the signal.
  const json::Value killed = failure("llama_cpp", llama_host, true);
  EXPECT_EQ(killed.get("detail")->as_string(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(killed.get("log_path")->as_string(), (config() / "llama-service.log").string());

  // The next registration prunes both ended entries.
  install("llama-server", "listen");
  ASSERT_GT(start("start_llama_cpp_service",
                  json::Object{{"host", json::Value("http://127.0.0.1:" + std::to_string(service_test_free_port()))}}),
            0);
  // Asked without waiting, so the entries must already be gone when the start returns, although
  // neither was on the new port.
  EXPECT_TRUE(failure("ollama", "http://127.0.0.1:" + std::to_string(ollama_port), false).is_null());
  EXPECT_TRUE(failure("llama_cpp", llama_host, false).is_null());
  // An unknown engine name is an error and not a null answer; the case of the letters counts.
  EXPECT_EQ(error_of(call("get_model_service_start_failure", json::Object{{"engine", json::Value("OLLAMA")},
                                                                          {"host", json::Value(llama_host)}})),
            "Unsupported remote OCR backend: OLLAMA");
}

TEST_F(ModelServiceCommandTest, StopEndsTheSelectedServerAndRefusesOtherListeners) {
  const std::uint16_t port = service_test_free_port();
  const std::string host = "http://127.0.0.1:" + std::to_string(port);
  auto stop = [&](const std::string& engine) {
    return error_of(call("stop_model_service", json::Object{{"engine", json::Value(engine)}, {"host", json::Value(host)}}));
  };
  EXPECT_EQ(stop("ollama"), "<ok> null");  // nothing listens

  const fs::path program = install("ollama", "listen");
  overrides_->ollama_candidates = {program.string()};
  const pid_t pid = start("start_ollama_service", json::Object{{"host", json::Value(host)}});
  ASSERT_GT(pid, 0);
  // Waits for the listener. Before it is there, a stop would find nothing, succeed, and leave the
  // process running.
  record(program);
  // The address is right but the program is not, so the engine is compared with the process that
  // was found before any signal is sent.
  EXPECT_EQ(stop("llama_cpp"), "Listener is not the selected model service; it was not stopped");
  EXPECT_TRUE(service_test_alive(pid));
  EXPECT_EQ(stop("ollama"), "<ok> null");
  EXPECT_FALSE(service_test_alive(pid));
  // A server ended by a stop is reported like one that failed: its entry stays and names SIGTERM,
  // which shows that no harder signal was used.
  const json::Value ended = failure("ollama", host, true);
  EXPECT_EQ(ended.get("detail")->as_string(), "signal: 15 (SIGTERM)");

  // A listener of another kind: this test's own in-process server.
  std::string error;
  auto server = testing::FakeModelServer::start(error);
  ASSERT_TRUE(server) << error;
  // The listener here is the test process itself, so a stop that signalled it would end the whole
  // test run.
  for (const char* engine : {"ollama", "llama_cpp"}) {
    EXPECT_EQ(error_of(call("stop_model_service",
                            json::Object{{"engine", json::Value(engine)}, {"host", json::Value(server->base_url())}})),
              "Listener is not the selected model service; it was not stopped");
  }
}

TEST_F(ModelServiceCommandTest, StopOfAServerIgnoringTermReportsARestart) {
  const std::string host = "http://127.0.0.1:" + std::to_string(service_test_free_port());
  const fs::path program = install("llama-server", "ignore-term");
  configure_llama(program);
  const pid_t pid = start("start_llama_cpp_service", json::Object{{"host", json::Value(host)}});
  ASSERT_GT(pid, 0);
  // The server has to be listening first; otherwise the stop would report success with nothing to
  // do.
  record(program);
  EXPECT_EQ(error_of(call("stop_model_service", json::Object{{"engine", json::Value("llama_cpp")}, {"host", json::Value(host)}})),
            "MODEL_SERVICE_RESTARTED");
  EXPECT_TRUE(service_test_alive(pid));
}

TEST_F(ModelServiceCommandTest, StopSignalsNothingWhenTheProcessChangedBetweenLooks) {
  const std::uint16_t port = service_test_free_port();
  const std::string host = "http://127.0.0.1:" + std::to_string(port);
  const fs::path program = install("ollama", "listen");
  overrides_->ollama_candidates = {program.string()};
  const pid_t pid = start("start_ollama_service", json::Object{{"host", json::Value(host)}});
  ASSERT_GT(pid, 0);
  record(program);
  // Passed directly to the function, not through the command, because the hook is set on this
  // object. The limit on checks stays at its default.
  ServiceStopOptions options;
  options.pause = 10ms;
  // Runs after the process was identified and before it is looked at again, the window in which a
  // pid can come to stand for something else.
  options.between_snapshots = [&](pid_t seen) {
    EXPECT_EQ(seen, pid);
    ::kill(seen, SIGUSR1);  // the stand-in renames itself
    for (int i = 0; i < 500 && service_test_comm(seen) != "renamed"; ++i) std::this_thread::sleep_for(10ms);
  };
  auto stopped = stop_model_service("ollama", ServiceTarget{"127.0.0.1", port}, options);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Service process changed; it was not stopped");
  // Gives a signal that was sent wrongly the time to take effect; checked at once, a dying process
  // could still look alive.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(service_test_alive(pid));

  // Gone between the looks (the pid may since name another process): nothing is signalled, and
  // the port is free, so the stop succeeds.
  ::kill(pid, SIGKILL);
  const std::uint16_t next_port = service_test_free_port();
  // The second run uses the same program path. With the old record in place, record() would return
  // before the new server listens.
  fs::remove(program.string() + ".record.json");
  const pid_t next = start("start_ollama_service", json::Object{{"host", json::Value("http://127.0.0.1:" + std::to_string(next_port))}});
  ASSERT_GT(next, 0);
  record(program);
  // A stop that found no listener would succeed as well; this flag proves that the hook ran, and
  // with the pid of the new server.
  bool looked = false;
  options.between_snapshots = [&](pid_t seen) {
    looked = seen == next;
    ::kill(seen, SIGKILL);
    // Reaped here, so the pid no longer names the process at the second look.
    int status = 0;
    ::waitpid(seen, &status, 0);
  };
  // The process is gone by the second look, and this counts as stopped and not as changed.
  auto gone = stop_model_service("ollama", ServiceTarget{"127.0.0.1", next_port}, options);
  EXPECT_TRUE(gone) << gone.error();
  EXPECT_TRUE(looked);
}

TEST_F(ModelServiceCommandTest, StopRefusesTwoListenersOnTheAddress) {
  const std::uint16_t port = service_test_free_port();
  const fs::path program = install("ollama", "listen");
  overrides_->ollama_candidates = {program.string()};
  const pid_t pid = start("start_ollama_service", json::Object{{"host", json::Value("http://127.0.0.1:" + std::to_string(port))}});
  ASSERT_GT(pid, 0);
  record(program);
  // This process listens on the IPv6 any-address of the same port: "*:port" matches the target too.
  const int other = service_test_listen_v6_any(port);
  ASSERT_GE(other, 0);
  auto r = call("stop_model_service",
                json::Object{{"engine", json::Value("ollama")}, {"host", json::Value("http://127.0.0.1:" + std::to_string(port))}});
  ::close(other);
  // With two matches there is no telling which one is meant, so neither is signalled, even though
  // one of them is the selected service.
  EXPECT_EQ(error_of(r), "Multiple listeners found; service was not stopped");
  EXPECT_TRUE(service_test_alive(pid));
}

// A listening socket that no process this user can see holds (here: one in flight inside a
// descriptor-passing message, as another user's server would look) is not stopped, nor is it
// taken for nothing listening.
TEST_F(ModelServiceCommandTest, StopRefusesAListenerWhoseProcessCannotBeSeen) {
  // Filled in by the helper with the port that the listener got.
  std::uint16_t port = 0;
  const int listener = testing::listen_on_loopback(port);
  ASSERT_GE(listener, 0);
  // The message sent into this pair is never received and holds the last reference to the
  // listener, so both ends stay open until the last check; closing them earlier would end the
  // listener too.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // On a stream socket, descriptors travel only with at least one byte of ordinary data.
  char byte = 0;
  iovec iov{&byte, 1};
  // The buffer is read as a cmsghdr and must be aligned like one. CMSG_SPACE includes the padding
  // after the data.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts, and it is the value the
  // header must carry.
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  // Copied bytewise, because the data area is not guaranteed to be aligned for an int.
  std::memcpy(CMSG_DATA(cmsg), &listener, sizeof(int));
  // One byte sent means that the message is queued. The copy in this process is closed next, and
  // from then on no descriptor table holds the listener.
  ASSERT_EQ(::sendmsg(pair[0], &msg, 0), 1);
  ::close(listener);

  const std::string host = "http://127.0.0.1:" + std::to_string(port);
  auto unseen = call("stop_model_service", json::Object{{"engine", json::Value("ollama")}, {"host", json::Value(host)}});
  // The socket table still shows the listener, but no process can be matched to it. Without a
  // process there is no proof of the engine, so the answer is a refusal.
  EXPECT_EQ(error_of(unseen), "Listener is not the selected model service; it was not stopped");
  // Beside a listener that can be seen (this process, on the IPv6 any-address), it is a second one.
  const int seen = service_test_listen_v6_any(port);
  ASSERT_GE(seen, 0);
  // The unseen listener still counts: if it were ignored, the one that can be seen would be judged
  // alone and give the other message.
  EXPECT_EQ(error_of(call("stop_model_service", json::Object{{"engine", json::Value("ollama")}, {"host", json::Value(host)}})),
            "Multiple listeners found; service was not stopped");
  ::close(seen);
  ::close(pair[0]);
  ::close(pair[1]);
}

// With the lock poisoned, the registration still returns the pid but stores no entry, so a start
// does not fail for it; the query has no such way out and returns the lock's error.
TEST(ServiceRegistryTest, PoisonedRegistryReleasesTheChildAndTheQueryFails) {
  ServiceProcessRegistry registry;
  registry.mutex.mark_poisoned();
  ServerLaunch launch;
  // A program that ends at once, so the wait for its reaping below can be short.
  launch.program = "/bin/true";
  launch.output_fd = STDERR_FILENO;
  auto pid = launch_server(launch);
  ASSERT_TRUE(pid);
  EXPECT_EQ(register_service_process(registry, "ollama:127.0.0.1:1", ChildProcess(*pid)), static_cast<std::uint32_t>(*pid));
  EXPECT_TRUE(registry.entries.empty());
  auto failure = get_model_service_start_failure("ollama", "http://127.0.0.1:1", registry);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error(), "poisoned lock: another task failed inside");
  // The released child is reaped by a later registration once it has ended.
  ServiceProcessRegistry fresh;
  // The /proc entry stays while the child is a zombie, so it disappears only on reaping. One
  // registration may come before the child has ended, so new ones are made every 10 ms for up to
  // five seconds, on a second registry whose lock works.
  for (int i = 0; i < 500 && fs::exists("/proc/" + std::to_string(*pid)); ++i) {
    auto next = launch_server(launch);
    ASSERT_TRUE(next);
    register_service_process(fresh, "ollama:127.0.0.1:2", ChildProcess(*next));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid)));
}

}  // namespace
}  // namespace tova::model_ocr
