// Starting the program again while it runs: a second desktop launch brings the hidden main window of
// the running `bridge --gui` back under Xvfb and ends at once; `invoke` still answers "already
// running"; without an answering instance (none, a stale socket, a silent one, another user's) the
// second launch falls back to the alert. Where the running instance listens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "shell/second_launch.h"
#include "support/bridge_session.h"
#include "support/scratch.h"
#include "support/window_flow.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BridgeSession;
using testing::ProcessResult;
using testing::run_process;

constexpr const char* kAlreadyRunning =
    "Tovaline is already running. Open its existing window from the Tovaline icon in the system tray or menu bar.\n";

json::Value object_of(std::initializer_list<std::pair<const std::string, json::Value>> fields) {
  json::Object o;
  for (const auto& [k, v] : fields) o.set(k, v);
  return json::Value(std::move(o));
}

// The socket files in `folder`.
std::vector<fs::path> sockets_in(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.is_socket()) found.push_back(entry.path());
  return found;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 07777;
}

TEST(SecondLaunchFlowTest, ASecondDesktopLaunchBringsTheHiddenWindowBack) {
  const auto& display = testing::shared_x_display();
  ASSERT_TRUE(display.error.empty()) << display.error;
  testing::ScratchDir home;
  auto env = testing::window_env(home.path(), display.name);
  const fs::path runtime = home.path() / "run";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  env["XDG_RUNTIME_DIR"] = runtime.string();

  auto first = std::make_unique<BridgeSession>(env, std::vector<std::string>{"bridge", "--gui"});
  int id = 0;
  auto command = [&](const std::string& name, const json::Value& args) {
    return testing::bridge_answer(first->call(++id, name, args));
  };
  auto visible = [&] { return command("plugin:window|is_visible", object_of({{"label", json::Value("main")}})) == "true"; };
  const std::string booted = testing::bridge_answer(first->send(object_of(
      {{"id", json::Value(++id)},
       {"eval", json::Value("for (let i = 0; i < 600 && !document.querySelector('.app-frame'); i++)"
                            " await new Promise((r) => setTimeout(r, 50)); return !!document.querySelector('.app-frame');")},
       {"window", json::Value("main")}})));
  ASSERT_EQ(booted, "true") << "the main window's page did not boot";
  ASSERT_TRUE(visible());

  // The person closes the window: it hides, as with no tray to bring it back from.
  ASSERT_EQ(testing::bridge_answer(first->send(object_of({{"id", json::Value(++id)}, {"close", json::Value("main")}}))), "null");
  for (int i = 0; i < 100 && visible(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(visible());

  // The running instance listens in the runtime folder, closed to others.
  const fs::path folder = runtime / "com.pelkaro.desktop";
  const auto sockets = sockets_in(folder);
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_TRUE(std::regex_match(sockets[0].filename().string(), std::regex("runtime-[0-9a-f]{16}\\.sock")))
      << sockets[0];
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(sockets[0]), 0600u);

  // A single command is no launch: it is refused as before and the window stays hidden.
  auto quiet = env;
  quiet["DISPLAY"] = "";
  const ProcessResult invoked = run_process(TOVALINE_EXE, {"invoke", "load_settings"}, quiet);
  EXPECT_EQ(invoked.exit_code, 2);
  EXPECT_EQ(invoked.err, kAlreadyRunning);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(visible());

  // The second launch (without a display of its own, so that a fallback alert could not wait for a
  // click) is answered once the window is back, and ends without an alert.
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult second = run_process(TOVALINE_EXE, {}, quiet);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.out, "");
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(visible());

  // Another time, after closing it again.
  ASSERT_EQ(testing::bridge_answer(first->send(object_of({{"id", json::Value(++id)}, {"close", json::Value("main")}}))), "null");
  for (int i = 0; i < 100 && visible(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(visible());
  EXPECT_EQ(run_process(TOVALINE_EXE, {}, quiet).exit_code, 0);
  EXPECT_TRUE(visible());

  // The run ends cleanly and takes its socket with it.
  EXPECT_EQ(first->finish(), 0);
  EXPECT_TRUE(sockets_in(folder).empty());
}

// The lock held by the test itself: an instance that runs but cannot answer.
class SecondLaunchFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::desktop_env(home_.path(), "");
    env_["XDG_RUNTIME_DIR"] = "";  // the socket lies beside the lock file
    fs::create_directories(lock_folder());
    ::chmod(lock_folder().c_str(), 0700);
    lock_fd_ = ::open((lock_folder() / "runtime.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd_, 0);
    ASSERT_EQ(::flock(lock_fd_, LOCK_EX | LOCK_NB), 0);
  }
  void TearDown() override {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  fs::path lock_folder() const { return home_.path() / "data" / "com.pelkaro.desktop"; }
  fs::path endpoint() const { return lock_folder() / "runtime.sock"; }
  // A socket bound at the endpoint; listening or closed at once (a stale file).
  int bind_endpoint(bool listening) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, endpoint().c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    if (!listening) {
      ::close(fd);
      return -1;
    }
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  }

  testing::ScratchDir home_;
  std::map<std::string, std::string> env_;
  int lock_fd_ = -1;
};

TEST_F(SecondLaunchFallbackTest, WithoutAnAnswerTheSecondLaunchShowsTheAlert) {
  struct Case {
    const char* name;
    std::function<int()> place;  // a descriptor to close afterwards, or -1
    bool waits_the_limit;
    const char* refusal;  // the line before the alert, if any
    bool needs_root;
  };
  const std::vector<Case> cases = {
      {"no socket", [] { return -1; }, false, nullptr, false},
      {"a stale socket file", [this] { return bind_endpoint(false); }, false, nullptr, false},
      {"a socket that never answers", [this] { return bind_endpoint(true); }, true, nullptr,
       false},
      {"another user's socket",
       [this] {
         const int fd = bind_endpoint(true);
         EXPECT_EQ(::chown(endpoint().c_str(), 65534, 65534), 0);
         return fd;
       },
       false, "the running instance was not asked to show its window: the socket ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    fs::remove(endpoint());
    const int fd = c.place();
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult second = run_process(TOVALINE_EXE, {}, env_);
    const auto took = std::chrono::steady_clock::now() - start;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(second.exit_code, 0);
    const std::string refusal = c.refusal ? c.refusal : "";
    EXPECT_EQ(second.err.rfind(refusal, 0), 0u) << second.err;
    EXPECT_TRUE(second.err.size() >= std::strlen(kAlreadyRunning) &&
                second.err.compare(second.err.size() - std::strlen(kAlreadyRunning), std::string::npos,
                                   kAlreadyRunning) == 0)
        << second.err;
    if (!c.refusal) EXPECT_EQ(second.err, kAlreadyRunning);
    if (c.waits_the_limit) {
      EXPECT_GE(took, kReopenAnswerLimit);
      EXPECT_LT(took, kReopenAnswerLimit + 3s);
    } else {
      EXPECT_LT(took, kReopenAnswerLimit);
    }
  }
}

// Sets the variables for the life of the object and puts the earlier values back.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* was = std::getenv(name.c_str());
      earlier_[name] = was ? std::optional<std::string>(was) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : earlier_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> earlier_;
};

TEST(SecondLaunchEndpointTest, TheEndpointLiesBesideTheLockFileAndIsOneLockFoldersOwn) {
  auto endpoint = [](std::optional<std::string> data_home, std::optional<std::string> runtime) {
    ScopedEnvironment env({{"XDG_DATA_HOME", std::move(data_home)}, {"XDG_RUNTIME_DIR", std::move(runtime)}});
    return instance_endpoint().value_or("<none>").string();
  };
  // Without a runtime folder (or with one that is not absolute): the lock folder.
  EXPECT_EQ(endpoint("/d/one", std::nullopt), "/d/one/com.pelkaro.desktop/runtime.sock");
  EXPECT_EQ(endpoint("/d/one", "run"), "/d/one/com.pelkaro.desktop/runtime.sock");
  // With one: its own folder there, a name per lock folder.
  const std::string one = endpoint("/d/one", "/run/user/7");
  EXPECT_TRUE(std::regex_match(one, std::regex("/run/user/7/com\\.pelkaro\\.desktop/runtime-[0-9a-f]{16}\\.sock"))) << one;
  EXPECT_EQ(endpoint("/d/one", "/run/user/7"), one);
  EXPECT_EQ(endpoint("/d/one/", "/run/user/7"), one);
  EXPECT_NE(endpoint("/d/two", "/run/user/7"), one);
}

}  // namespace
}  // namespace tova
