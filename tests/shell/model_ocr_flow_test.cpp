// Recognition through a model server as a person uses it, through `bridge --gui` on an Xvfb against
// the tests' fake Ollama server: a picked image is staged and streamed, its text growing in the
// dialog piece by piece as the server writes it; a silent stream is cancelled from the dialog; and
// the text recognition settings check the server, list its models, read the model's state and
// release it. Screenshots in both themes and languages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/bridge_session.h"
#include "support/fake_model_server.h"
#include "support/image_fixtures.h"
#include "support/scratch.h"
#include "support/window_flow.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeModelServer;

const std::string kModelFlowPrelude = testing::page_waits(20000) + R"JS(
const button = (root, label) => [...(root?.querySelectorAll('button') ?? [])].find(
  (b) => (b.getAttribute('aria-label') ?? b.textContent.trim()) === label && !b.disabled) ?? null;
const openModal = () => [...document.querySelectorAll('.ant-modal-wrap')].find((w) => w.style.display !== 'none')
  ?.querySelector('.ant-modal') ?? null;
)JS";

// The open dialog cannot be driven under Xvfb: the page's call for it is answered with the file a
// person would pick, and every other call goes on to the native side. The flow's scripts run in a
// world of their own, so the answer is put into the page's world as a script of the page (with
// the page's nonce).
std::string pick_answer_script(const fs::path& picked) {
  const std::string code = "const picked = " + json::to_compact(json::Value(picked.string())) + ";" + R"JS(
    if (!window.__modelFlowFetch) {
      window.__modelFlowFetch = window.fetch;
      window.fetch = (url, init) => String(url).endsWith('/ipc/' + encodeURIComponent('plugin:dialog|open'))
        ? Promise.resolve(new Response(JSON.stringify(picked), { status: 200, headers: { 'Content-Type': 'application/json' } }))
        : window.__modelFlowFetch(url, init);
      document.documentElement.dataset.pickAnswered = '1';
    }
  )JS";
  return "const pickCode = " + json::to_compact(json::Value(code)) + ";" + R"JS(
    if (document.documentElement.dataset.pickAnswered !== '1') {
      const script = document.createElement('script');
      script.nonce = document.querySelector('script[nonce]')?.nonce ?? '';
      script.textContent = pickCode;
      document.head.append(script);
      if (!await until(() => document.documentElement.dataset.pickAnswered === '1', 3000)) return 'the pick answer was not installed';
    }
  )JS";
}

const char* const kModel = "vision:latest";

// One desktop run for the suite: every case starts from the same settings and picked image. Each
// case has a fake server of its own (its answers, its log; a hanging answer ends with it), whose
// address the case saves in the settings before the page is loaded again in the light English look,
// so that no dialog, status line or look of an earlier case is left in the window.
class ModelOcrFlowTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    const auto& display = testing::shared_x_display();
    if (!display.error.empty()) {
      setup_error_ = "Xvfb: " + display.error;
      return;
    }
    display_ = display.name;
    dir_ = std::make_unique<testing::ScratchDir>();
    const fs::path data = dir_->path() / "tovaline-data";
    fs::create_directories(data);
    // The address is the first case's to set; nothing listens here.
    json::Object settings{{"language", json::Value("en_US")}, {"theme", json::Value("light")},
                          {"ocr_engine", json::Value("ollama")}, {"ollama_host", json::Value("http://127.0.0.1:9")},
                          {"selected_model", json::Value(kModel)}};
    std::ofstream(data / "settings.json") << json::to_compact(json::Value(std::move(settings)));
    // A file in the data folder may be read by path, as a picked one may.
    picked_ = data / "receipt.png";
    image::fixtures::PngSpec spec;
    spec.width = 4;
    spec.height = 2;
    spec.rows.assign(8, 0x80);
    const auto png = image::fixtures::make_png(spec);
    std::ofstream(picked_, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    png_size_ = png.size();
    bridge_ = std::make_unique<testing::BridgeSession>(
        testing::window_env(dir_->path(), display_), std::vector<std::string>{"--data-dir", data.string(), "bridge", "--gui"});
    if (page("return await until(() => document.querySelector('button[aria-label=\"Recognise text in an image file\"]')) !== null;") != "true")
      setup_error_ = "the main window's page did not boot";
  }
  static void TearDownTestSuite() {
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
    bridge_.reset();
    dir_.reset();
  }
  void SetUp() override {
    ASSERT_EQ(setup_error_, "") << setup_error_;
    std::string error;
    server_ = FakeModelServer::start(error);
    ASSERT_TRUE(server_) << error;
    server_->set_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[{"name":"vision:latest","model":"vision:latest"}]})"));
    auto loaded = json::parse(command("load_settings", json::Value(json::Object{})));
    ASSERT_TRUE(loaded && loaded->is_object());
    json::Object settings = loaded->as_object();
    settings.set("ocr_engine", json::Value("ollama"));
    settings.set("ollama_host", json::Value(server_->base_url()));
    settings.set("selected_model", json::Value(kModel));
    ASSERT_EQ(command("save_settings", json::Value(json::Object{{"settingsData", json::Value(std::move(settings))}})), "null");
    ASSERT_EQ(testing::apply_look({command, page}, "light", "en_US",
                                  "document.querySelector('button[aria-label=\"Recognise text in an image file\"]') !== null"),
              "");
  }

  static std::string command(const std::string& name, const json::Value& args) {
    return testing::bridge_answer(bridge_->call(++id_, name, args));
  }
  static std::string page(const std::string& body) {
    return testing::bridge_answer(bridge_->send(testing::page_request(++id_, kModelFlowPrelude + body)));
  }
  void screenshot(const std::string& name) {
    page(testing::kSettleForScreenshot);
    ASSERT_EQ(testing::shoot_screen(display_, dir_->path(), name), "");
  }
  std::string apply_look(const std::string& theme, const std::string& language) {
    return testing::apply_look({command, page}, theme, language, "document.querySelector('button[aria-label]') !== null");
  }
  // The generate requests the server received, in order.
  std::vector<testing::FakeRequest> generate_requests() const {
    std::vector<testing::FakeRequest> out;
    for (auto& r : server_->requests())
      if (r.path == "/api/generate") out.push_back(r);
    return out;
  }

  static inline std::string setup_error_;
  static inline std::unique_ptr<testing::ScratchDir> dir_;
  static inline std::string display_;
  static inline fs::path picked_;
  static inline std::size_t png_size_ = 0;
  static inline std::unique_ptr<testing::BridgeSession> bridge_;
  static inline int id_ = 0;
  std::unique_ptr<FakeModelServer> server_;
};

TEST_F(ModelOcrFlowTest, APickedImageIsRecognisedAsTheModelWritesIt) {
  server_->set_answer("POST", "/api/generate",
                      FakeAnswer::ndjson_lines({R"({"response":"Total","done":false})", R"({"response":" due:","done":false})",
                                                R"({"response":" 42.00","done":false})", R"({"response":"","done":true,"done_reason":"stop"})"},
                                               600ms));
  // The texts the dialog showed while the answer streamed, each once, then the final dialog's.
  const std::string seen = page(pick_answer_script(picked_) + R"JS(
    button(document, 'Recognise text in an image file').click();
    const shown = [];
    const end = performance.now() + 20000;
    while (performance.now() < end) {
      const modal = openModal();
      if (modal?.querySelector('.ant-modal-title')?.textContent === 'Text in receipt.png')
        return { shown, final: modal.querySelector('textarea[aria-label="Recognised text"]')?.value ?? null };
      const growing = modal?.querySelector('textarea[aria-label="Recognised text"][aria-busy="true"]')?.value;
      if (growing && shown[shown.length - 1] !== growing) shown.push(growing);
      await sleep(20);
    }
    return { shown, final: 'no final dialog: ' + [...document.querySelectorAll('.capture-problem, .capture-status')].map((e) => e.textContent).join(' | ') };
  )JS");
  EXPECT_EQ(seen, R"({"shown":["Total","Total due:","Total due: 42.00"],"final":"Total due: 42.00"})");
  screenshot("model-ocr-result-light-en");
  // One generate request with the staged image inline as base64 and the settings' model.
  auto requests = generate_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "autoload=false");
  auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body && body->is_object()) << requests[0].body;
  EXPECT_EQ(body->get("model")->as_string(), kModel);
  ASSERT_TRUE(body->get("images") && body->get("images")->is_array());
  ASSERT_EQ(body->get("images")->as_array().size(), 1u);
  EXPECT_EQ(body->get("images")->as_array()[0].as_string().size(), (png_size_ + 2) / 3 * 4);
}

TEST_F(ModelOcrFlowTest, ASilentStreamIsCancelledFromTheDialog) {
  FakeAnswer silent = FakeAnswer::ndjson_lines({R"({"response":"Partial","done":false})"}, 0ms);
  silent.end = testing::FakeStreamEnd::Hang;
  server_->set_answer("POST", "/api/generate", silent);
  for (const auto& [theme, language] : std::vector<std::pair<std::string, std::string>>{{"light", "en_US"}, {"dark", "zh_CN"}}) {
    if (theme != "light") ASSERT_EQ(apply_look(theme, language), "");
    const bool en = language == "en_US";
    ASSERT_EQ(page(pick_answer_script(picked_) + "const en = " + (en ? "true" : "false") + ";" + R"JS(
      button(document, en ? 'Recognise text in an image file' : '识别图片文件中的文字').click();
      const text = await until(() => openModal()?.querySelector('textarea[aria-busy="true"]')?.value === 'Partial');
      return text ? 'streaming' : 'no text: ' + (openModal()?.textContent ?? 'no dialog');
    )JS"), R"("streaming")");
    screenshot("model-ocr-streaming-" + theme + "-" + language);
    ASSERT_EQ(page("const en = " + std::string(en ? "true" : "false") + ";" + R"JS(
      button(openModal(), en ? 'Cancel recognition' : '取消识别')?.click();
      const cancelled = await until(() => !openModal()
        && [...document.querySelectorAll('.capture-status')].some((s) => s.textContent === (en ? 'Recognition cancelled' : '已取消识别')));
      return cancelled ? 'cancelled' : 'not cancelled: ' + (openModal()?.textContent ?? document.querySelector('.capture-status')?.textContent);
    )JS"), R"("cancelled")");
  }
  EXPECT_EQ(generate_requests().size(), 2u);
}

TEST_F(ModelOcrFlowTest, TheSettingsCheckTheServerAndReleaseTheModel) {
  server_->set_answer("GET", "/api/tags",
                      FakeAnswer::json(200, R"({"models":[{"name":"vision:latest","details":{"family":"qwen25vl"}},)"
                                            R"({"name":"tiny-ocr:q4","details":{"family":"llama"}}]})"));
  server_->set_answer("POST", "/api/generate", FakeAnswer::json(200, R"({"model":"vision:latest","done":true,"done_reason":"unload"})"));
  for (const auto& [theme, language] : std::vector<std::pair<std::string, std::string>>{{"light", "en_US"}, {"dark", "zh_CN"}}) {
    if (theme != "light") ASSERT_EQ(apply_look(theme, language), "");
    const bool en = language == "en_US";
    const std::string en_js = "const en = " + std::string(en ? "true" : "false") + ";";
    ASSERT_EQ(page(en_js + R"JS(
      button(document, en ? 'Settings' : '设置')?.click();
      const nav = await until(() => document.querySelector('.ant-modal .settings-panel nav [role=menu]'), 15000);
      if (!nav) return 'the settings did not open';
      [...nav.querySelectorAll('[role=menuitem]')].find((i) => i.textContent === (en ? 'Text recognition' : '文字识别'))?.click();
      const section = await until(() => document.querySelector('.ant-modal section.model-server'));
      if (!section) return 'no model server section';
      section.scrollIntoView({ block: 'start' });
      const check = await until(() => button(section, en ? 'Check server' : '检查服务'));
      if (!check) return 'no check button: ' + section.innerHTML;
      check.click();
      if (!await until(() => section.querySelectorAll('.model-server-models li').length === 2)) return 'no models: ' + section.textContent;
      (await until(() => button(section, en ? 'Check model state' : '检查模型状态'))).click();
      const state = await until(() => section.querySelector('.model-server-state')?.textContent === (en ? 'Loaded' : '已加载'));
      if (!state) return 'state: ' + section.querySelector('.model-server-state')?.textContent;
      // The section as a whole in view for the picture: its list and its state.
      section.querySelector('.model-server-state').scrollIntoView({ block: 'end' });
      const names = [...section.querySelectorAll('.model-server-models li')].map((li) => li.textContent);
      return names.some((n) => n.includes('tiny-ocr:q4') && n.includes('llama')) ? 'ok' : 'listed: ' + names.join(' | ');
    )JS"), R"("ok")");
    screenshot("model-server-" + theme + "-" + language);
    if (en) {
      // The release's first look finds the model resident; the next ones no longer do.
      server_->queue_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[{"name":"vision:latest"}]})"));
      server_->set_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[]})"));
      EXPECT_EQ(page(R"JS(
        const section = document.querySelector('.ant-modal section.model-server');
        button(section, 'Release model').click();
        const state = await until(() => section.querySelector('.model-server-state')?.textContent === 'Not loaded');
        return state ? 'released' : 'state: ' + section.textContent;
      )JS"), R"("released")");
      auto requests = generate_requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].body, R"({"model":"vision:latest","stream":false,"keep_alive":0})");
      // A model chosen from the list fills the model field.
      EXPECT_EQ(page(R"JS(
        const section = document.querySelector('.ant-modal section.model-server');
        button(section, 'Use tiny-ocr:q4 as the model').click();
        return await until(() => [...document.querySelectorAll('.ant-modal input')].some((i) => i.value === 'tiny-ocr:q4')) ? 'chosen' : 'not chosen';
      )JS"), R"("chosen")");
      server_->set_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[{"name":"vision:latest","model":"vision:latest"}]})"));
    }
    page(R"JS(
      document.querySelector('.ant-modal .settings-panel')?.closest('.ant-modal-wrap')?.querySelector('.ant-modal-close')?.click();
      return await until(() => !document.querySelector('.ant-modal .settings-panel'), 3000);
    )JS");
  }
}

}  // namespace
}  // namespace tova
