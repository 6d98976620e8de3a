// A model server on this computer started and stopped from the text recognition settings, through
// `bridge --gui` on an Xvfb: a stand-in `ollama` program (tests/model_ocr/fake_service_program.py)
// in the scratch home's ~/.local/bin, where the start looks for Ollama. Start makes it listen on
// the settings' port and Stop frees the port again; a stand-in that exits at once is shown with
// its exit status and its log. Screenshots in both themes and languages.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/bridge_session.h"
#include "support/loopback.h"
#include "support/scratch.h"
#include "support/window_flow.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kServicesFlowPrelude = testing::page_waits(20000) + R"JS(
const button = (root, label) => [...(root?.querySelectorAll('button') ?? [])].find(
  (b) => (b.getAttribute('aria-label') ?? b.textContent.trim()) === label && !b.disabled) ?? null;
const services = () => document.querySelector('.ant-modal section.model-server .model-service');
const serviceStatus = () => services()?.querySelector('.model-service-status')?.textContent ?? '';
)JS";

// Opens the settings at their text recognition group, with the server controls in view.
const std::string kOpenServices = R"JS(
  button(document, en ? 'Settings' : '设置')?.click();
  const nav = await until(() => document.querySelector('.ant-modal .settings-panel nav [role=menu]'), 15000);
  if (!nav) return 'the settings did not open';
  [...nav.querySelectorAll('[role=menuitem]')].find((i) => i.textContent === (en ? 'Text recognition' : '文字识别'))?.click();
  const group = await until(() => services());
  if (!group) return 'no server controls: ' + (document.querySelector('.ant-modal section.model-server')?.textContent ?? 'no section');
  if (group.getAttribute('aria-label') !== (en ? 'Server on this computer' : '本机服务')) return 'named ' + group.getAttribute('aria-label');
  group.scrollIntoView({ block: 'end' });
)JS";

// Presses Start and waits until the look at the started server is over: what the status and a
// notice of an ended server say.
const std::string kStartAndWatch = R"JS(
  const start = await until(() => button(services(), en ? 'Start server' : '启动服务'));
  if (!start) return 'no start button: ' + services()?.textContent;
  start.click();
  // Busy first: a notice of an earlier start is gone only then.
  if (!await until(() => services()?.getAttribute('aria-busy') === 'true', 3000)) return 'the start did not begin: ' + services()?.textContent;
  const pid = await until(() => /(?:process|进程) (\d+)/.exec(serviceStatus())?.[1] ?? services()?.querySelector('.model-service-ended'));
  if (!pid) return 'no pid: ' + services()?.textContent;
  const watched = await until(() => services()?.getAttribute('aria-busy') === 'false', 20000);
  if (!watched) return 'still watching: ' + services()?.textContent;
  const ended = services().querySelector('.model-service-ended');
  services().scrollIntoView({ block: 'end' });
  return { pid: typeof pid === 'string' ? Number(pid) : null, status: serviceStatus(),
           ended: ended?.querySelector('.ant-alert-title')?.textContent ?? null,
           log: ended?.querySelector('.model-service-log')?.textContent ?? null,
           problem: services().querySelector('[role=alert].ant-alert-error')?.textContent ?? null };
)JS";

const std::string kCloseSettings = R"JS(
  document.querySelector('.ant-modal .settings-panel')?.closest('.ant-modal-wrap')?.querySelector('.ant-modal-close')?.click();
  return await until(() => !document.querySelector('.ant-modal .settings-panel'), 3000) ? 'closed' : 'still open';
)JS";

std::string services_flow_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether something accepts a connection on the loopback port.
bool services_flow_port_answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

bool services_flow_wait_port(std::uint16_t port, bool answering) {
  for (int i = 0; i < 200; ++i) {
    if (services_flow_port_answers(port) == answering) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

std::string services_flow_comm(pid_t pid) {
  std::string text = services_flow_read("/proc/" + std::to_string(pid) + "/comm");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The processes whose command line runs `program` (the interpreter, then the script's path).
std::vector<pid_t> services_flow_stand_ins(const fs::path& program) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = services_flow_read(entry.path() / "cmdline");
    if (cmdline.find(std::string(1, '\0') + program.string() + std::string(1, '\0')) != std::string::npos)
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

class ModelServicesFlowTest : public ::testing::Test {
 public:
  void SetUp() override {
    const auto& display = testing::shared_x_display();
    ASSERT_TRUE(display.error.empty()) << display.error;
    display_ = display.name;
    auto env = testing::window_env(dir_.path(), display_);
    // The stand-in, where the start looks for Ollama in the user's home.
    program_ = fs::path(env.at("HOME")) / ".local/bin/ollama";
    fs::create_directories(program_.parent_path());
    fs::copy_file(fs::path(TOVALINE_SOURCE_DIR) / "tests/model_ocr/fake_service_program.py", program_);
    fs::permissions(program_, fs::perms::owner_all);
    set_mode("listen");
    // Started and stopped several times: a port no outgoing connection can take meanwhile.
    port_ = testing::unused_loopback_port();
    ASSERT_NE(port_, 0);
    host_ = "http://127.0.0.1:" + std::to_string(port_);
    const fs::path data = dir_.path() / "tovaline-data";
    fs::create_directories(data);
    json::Object settings{{"language", json::Value("en_US")}, {"theme", json::Value("light")},
                          {"ocr_engine", json::Value("ollama")}, {"ollama_host", json::Value(host_)}};
    std::ofstream(data / "settings.json") << json::to_compact(json::Value(std::move(settings)));
    bridge_ = std::make_unique<testing::BridgeSession>(env, std::vector<std::string>{"--data-dir", data.string(), "bridge", "--gui"});
    ASSERT_EQ(page("return await until(() => document.querySelector('button[aria-label=\"Settings\"]')) !== null;"), "true")
        << "the main window's page did not boot";
  }
  void TearDown() override {
    // Every server the flow started that still runs: the pids the page named, and any other
    // process running this scratch folder's stand-in (a start whose pid a failed step never read).
    for (pid_t pid : started_)
      if (services_flow_comm(pid) == "ollama") ::kill(pid, SIGKILL);
    for (pid_t pid : services_flow_stand_ins(program_)) ::kill(pid, SIGKILL);
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
  }

  void set_mode(const std::string& mode) { std::ofstream(program_.string() + ".mode", std::ios::trunc) << mode; }
  std::string command(const std::string& name, const json::Value& args) {
    return testing::bridge_answer(bridge_->call(++id_, name, args));
  }
  std::string page(const std::string& body) {
    return testing::bridge_answer(bridge_->send(testing::page_request(++id_, kServicesFlowPrelude + body)));
  }
  // The start's outcome as the page shows it; the pid it names is ended by TearDown.
  json::Value start(bool en) {
    const std::string answer = page(std::string("const en = ") + (en ? "true" : "false") + ";" + kStartAndWatch);
    auto parsed = json::parse(answer);
    EXPECT_TRUE(parsed && parsed->is_object()) << answer;
    if (!parsed || !parsed->is_object()) return json::Value();
    if (const json::Value* pid = parsed->get("pid"); pid != nullptr && pid->is_uint())
      started_.push_back(static_cast<pid_t>(pid->as_uint()));
    return std::move(parsed).value();
  }
  static pid_t pid_of(const json::Value& outcome) {
    const json::Value* pid = outcome.is_object() ? outcome.get("pid") : nullptr;
    return pid != nullptr && pid->is_uint() ? static_cast<pid_t>(pid->as_uint()) : -1;
  }
  void screenshot(const std::string& name) {
    page(testing::kSettleForScreenshot);
    ASSERT_EQ(testing::shoot_screen(display_, dir_.path(), name), "");
  }
  std::string apply_look(const std::string& theme, const std::string& language) {
    return testing::apply_look({[this](const std::string& n, const json::Value& a) { return command(n, a); },
                                [this](const std::string& b) { return page(b); }},
                               theme, language, "document.querySelector('button[aria-label]') !== null");
  }
  std::string text_of(const json::Value& v, const char* key) {
    const json::Value* field = v.is_object() ? v.get(key) : nullptr;
    return field != nullptr && field->is_string() ? field->as_string() : std::string("<none>");
  }

  testing::ScratchDir dir_;
  std::string display_;
  fs::path program_;
  std::uint16_t port_ = 0;
  std::string host_;
  std::unique_ptr<testing::BridgeSession> bridge_;
  std::vector<pid_t> started_;
  int id_ = 0;
};

TEST_F(ModelServicesFlowTest, StartListensStopFreesThePortAndAnEndedStartShowsItsExitAndLog) {
  ASSERT_EQ(page("const en = true;" + kOpenServices + "return 'open';"), R"("open")");
  ASSERT_FALSE(services_flow_port_answers(port_));

  // Started: the stand-in listens on the settings' address, under the pid the page names.
  const json::Value started = start(true);
  const pid_t pid = pid_of(started);
  ASSERT_GT(pid, 0) << json::to_compact(started);
  EXPECT_EQ(services_flow_comm(pid), "ollama");
  EXPECT_TRUE(services_flow_wait_port(port_, true));
  EXPECT_EQ(text_of(started, "problem"), "<none>");
  // The stand-in takes connections but answers no HTTP: after the second look it is said so.
  EXPECT_EQ(text_of(started, "status"), "The server was started (process " + std::to_string(pid) +
                                            ") but does not answer yet. Check the server again in a moment.");
  screenshot("model-services-started-light-en_US");

  // Stopped: the port is free again.
  EXPECT_EQ(page(R"JS(
    button(services(), 'Stop server').click();
    const stopped = await until(() => serviceStatus() === 'No server runs at this address now.');
    return stopped ? 'stopped' : 'not stopped: ' + services()?.textContent;
  )JS"), R"("stopped")");
  EXPECT_TRUE(services_flow_wait_port(port_, false));

  // A server that exits at once: its exit status and its log, which holds what it wrote.
  set_mode("exit 3");
  const json::Value ended = start(true);
  EXPECT_EQ(text_of(ended, "ended"), "The server ended right after it started (exit status: 3).");
  const std::string log = text_of(ended, "log");
  const std::string log_prefix = "Its log: ";
  ASSERT_TRUE(log.starts_with(log_prefix)) << log;
  const fs::path log_path = log.substr(log_prefix.size());
  EXPECT_EQ(log_path.filename(), "ollama-service.log");
  EXPECT_NE(services_flow_read(log_path).find("fake service started: " + program_.string() + " serve"), std::string::npos) << log_path;
  EXPECT_EQ(page("return button(services()?.querySelector('.model-service-ended'), 'Open log folder') !== null;"), "true");
  screenshot("model-services-ended-light-en_US");
  ASSERT_EQ(page(kCloseSettings), R"("closed")");

  // The same in the dark look and in Chinese.
  ASSERT_EQ(apply_look("dark", "zh_CN"), "");
  ASSERT_EQ(page("const en = false;" + kOpenServices + "return 'open';"), R"("open")");
  const json::Value ended_zh = start(false);
  EXPECT_EQ(text_of(ended_zh, "ended"), "服务启动后随即退出（exit status: 3）。");
  EXPECT_EQ(text_of(ended_zh, "log"), "日志：" + log_path.string());
  screenshot("model-services-ended-dark-zh_CN");
  set_mode("listen");
  const json::Value started_zh = start(false);
  const pid_t pid_zh = pid_of(started_zh);
  ASSERT_GT(pid_zh, 0) << json::to_compact(started_zh);
  EXPECT_EQ(services_flow_comm(pid_zh), "ollama");
  EXPECT_TRUE(services_flow_wait_port(port_, true));
  EXPECT_EQ(text_of(started_zh, "status"), "服务已启动（进程 " + std::to_string(pid_zh) + "），但尚未应答。请稍后再检查服务。");
  screenshot("model-services-started-dark-zh_CN");
  EXPECT_EQ(page(R"JS(
    button(services(), '停止服务').click();
    return await until(() => serviceStatus() === '这个地址上已没有运行的服务。') ? 'stopped' : 'not stopped: ' + services()?.textContent;
  )JS"), R"("stopped")");
  EXPECT_TRUE(services_flow_wait_port(port_, false));
}

}  // namespace
}  // namespace tova
