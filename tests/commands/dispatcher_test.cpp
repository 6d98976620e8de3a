// The dispatcher in-process: launchers, argument taking in parameter order, replies, failures.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "commands/command_dispatcher.h"
#include "core/runtime.h"

using namespace tova;

namespace {

struct Probe {
  int value = 7;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Dispatches and waits for the one reply.
  CommandResult call(const std::string& name, CallBody body, CallerInfo caller = {},
                     Headers headers = {}) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<CommandResult> reply;
    int replies = 0;
    Invocation inv;
    inv.name = name;
    inv.body = std::move(body);
    inv.headers = std::move(headers);
    inv.caller = std::move(caller);
    inv.reply = [&](CommandResult r) {
      std::lock_guard lock(m);
      reply = std::move(r);
      ++replies;
      cv.notify_all();
    };
    inv.channel_sink = [&](std::uint64_t id, const json::Value& message) {
      channel_messages.emplace_back(id, json::to_compact(message));
    };
    Dispatcher d(registry, states, runtime);
    bool handled = d.dispatch_ipc_command(std::move(inv));
    if (!handled) return err(command_not_found_text(name));
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return reply.has_value(); });
    runtime.wait_idle(std::chrono::seconds(5));
    EXPECT_EQ(replies, 1);
    return std::move(*reply);
  }
  static json::Value obj(std::string_view text) { return *json::parse(text); }

  CommandRegistry registry;
  StateRegistry states;
  Runtime runtime{2};
  std::vector<std::pair<std::uint64_t, std::string>> channel_messages;
};

}  // namespace

TEST_F(DispatcherTest, ArgumentsAreTakenInParameterOrder) {
  // set_config_dir: `path` then optional `includeDetails`.
  registry.bind("set_config_dir", [](CallContext& c) -> CommandResult {
    TOVA_TRY(std::string path, c.arg<std::string>("path"));
    TOVA_TRY(std::optional<bool> details, c.opt_arg<bool>("includeDetails"));
    return json::Value(path + (details ? (*details ? ":yes" : ":no") : ":none"));
  });
  struct Case {
    const char* body;
    std::string expected;  // "ok:" + value, or the error text
  } cases[] = {
      {R"({"path":"/a"})", "ok:/a:none"},
      {R"({"path":"/a","includeDetails":null})", "ok:/a:none"},
      {R"({"path":"/a","includeDetails":true,"extra":1})", "ok:/a:yes"},
      {R"({"includeDetails":true})",
       "invalid args `path` for command `set_config_dir`: command set_config_dir missing required "
       "key path"},
      // The first parameter fails first, even when a later one is wrong too.
      {R"({"path":1,"includeDetails":"x"})",
       "invalid args `path` for command `set_config_dir`: invalid type: integer `1`, expected a "
       "string"},
      {R"({"path":"/a","includeDetails":"x"})",
       "invalid args `includeDetails` for command `set_config_dir`: invalid type: string \"x\", "
       "expected a boolean"},
      {R"({"Path":"/a"})",
       "invalid args `path` for command `set_config_dir`: command set_config_dir missing required "
       "key path"},
      {R"("text")",
       "invalid args `path` for command `set_config_dir`: command set_config_dir missing required "
       "key path"},
  };
  for (const auto& c : cases) {
    CommandResult r = call("set_config_dir", obj(c.body));
    std::string got = r.ok() ? "ok:" + r.value().as_string() : r.error().text();
    EXPECT_EQ(got, c.expected) << c.body;
  }
  CommandResult bytes = call("set_config_dir", Bytes{1, 2});
  EXPECT_EQ(bytes.error(),
            "invalid args `path` for command `set_config_dir`: command set_config_dir expected a "
            "value for key path but the IPC call used a bytes payload");
}

TEST_F(DispatcherTest, SyncRepliesInsideTheCallAsyncOnAWorker) {
  const auto caller_thread = std::this_thread::get_id();
  std::atomic<bool> sync_on_caller{false}, async_on_worker{false};
  registry.bind("show_main_window", [&](CallContext&) -> CommandResult {
    sync_on_caller = std::this_thread::get_id() == caller_thread;
    return json::Value();
  });
  registry.bind("get_config_dir", [&](CallContext&) -> CommandResult {
    async_on_worker = std::this_thread::get_id() != caller_thread;
    return json::Value("dir");
  });
  EXPECT_TRUE(call("show_main_window", obj("{}")).ok());
  EXPECT_TRUE(sync_on_caller);
  EXPECT_EQ(call("get_config_dir", obj("{}")).value(), json::Value("dir"));
  EXPECT_TRUE(async_on_worker);
}

TEST_F(DispatcherTest, UnknownNamesAreNotHandled) {
  for (std::string name : std::vector<std::string>{"", "pdf_ope", std::string(46, 'a'), "load_settings ",
                           "plugin:opener|open_url"})
    EXPECT_EQ(call(name, obj("{}")).error(), "Command " + name + " not found");
}

// A host that binds only some commands (a test's, a bench's) answers a command of the table it did
// not bind with an error, and goes on.
TEST_F(DispatcherTest, ACommandOfTheTableWithoutAHandlerIsAnsweredWithAnError) {
  EXPECT_EQ(call("load_settings", obj("{}")).error(), "command load_settings has no handler");
  registry.bind("get_config_dir", [](CallContext&) -> CommandResult { return json::Value("dir"); });
  EXPECT_EQ(call("get_config_dir", obj("{}")).value(), json::Value("dir"));
}

TEST_F(DispatcherTest, StateWindowChannelAndRawBody) {
  registry.bind("get_lan_sync_status", [](CallContext& c) -> CommandResult {
    TOVA_TRY(auto probe, c.state<Probe>("probe"));
    return json::Value(probe->value);
  });
  EXPECT_NE(call("get_lan_sync_status", obj("{}")).error().text().find("state not managed for "
                                                                       "field `probe`"),
            std::string::npos);
  states.manage(std::make_shared<Probe>());
  EXPECT_EQ(call("get_lan_sync_status", obj("{}")).value(), json::Value(7));

  registry.bind("cancel_frozen_capture", [](CallContext& c) -> CommandResult {
    TOVA_TRY(std::string label, c.window());
    return json::Value(label);
  });
  EXPECT_EQ(call("cancel_frozen_capture", obj("{}"), CallerInfo{"selector-1", true}).value(),
            json::Value("selector-1"));
  EXPECT_EQ(call("cancel_frozen_capture", obj("{}"), CallerInfo{"embedded", false}).error(),
            "current webview is not a window");

  registry.bind("pdf_export", [](CallContext& c) -> CommandResult {
    TOVA_TRY(ChannelSender progress, c.channel("onProgress"));
    progress.send(json::Value(50));
    progress.send(json::Value(100));
    return json::Value("done");
  });
  EXPECT_EQ(call("pdf_export", obj(R"({"onProgress":"__CHANNEL__:42"})")).value(),
            json::Value("done"));
  EXPECT_EQ(channel_messages,
            (std::vector<std::pair<std::uint64_t, std::string>>{{42, "50"}, {42, "100"}}));

  registry.bind("stage_ocr_image", [](CallContext& c) -> CommandResult {
    TOVA_TRY(RawRequest raw, c.raw());
    const std::string* id = raw.header("x-ocr-request-id");
    return json::Value(std::to_string(raw.body.size()) + ":" + (id ? *id : "-"));
  });
  EXPECT_EQ(call("stage_ocr_image", Bytes{0, 255, 3}, {}, {{"X-OCR-Request-Id", "r1"}}).value(),
            json::Value("3:r1"));
  EXPECT_EQ(call("stage_ocr_image", obj("[0,255]")).value(), json::Value("2:-"));
  EXPECT_EQ(call("stage_ocr_image", obj("[]")).value(), json::Value("0:-"));
  for (const char* bad : {"[256]", "[-1]", "[1.5]", R"(["a"])", "{}", "null"})
    EXPECT_EQ(call("stage_ocr_image", obj(bad)).error(), "expected a raw binary IPC body") << bad;
}

TEST_F(DispatcherTest, AThrowingHandlerRepliesAndIsReported) {
  int reported = 0;
  set_command_panic_reporter([&](std::exception_ptr) { ++reported; });
  registry.bind("get_startup_status", [](CallContext&) -> CommandResult {
    throw std::runtime_error("boom");
  });
  CommandResult r = call("get_startup_status", obj("{}"));
  set_command_panic_reporter(nullptr);
  EXPECT_EQ(r.error(), "command get_startup_status failed unexpectedly: boom");
  EXPECT_EQ(reported, 1);
}

TEST_F(DispatcherTest, StructuredErrorsKeepTheirValue) {
  registry.bind("clear_capture_diagnostics", [](CallContext&) -> CommandResult {
    return err(CommandError::structured(
        json::Value(json::Object{{"code", json::Value("busy")}, {"retryable", json::Value(true)}})));
  });
  CommandResult r = call("clear_capture_diagnostics", obj("{}"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_structured());
  EXPECT_EQ(json::to_compact(r.error().to_json()), R"({"code":"busy","retryable":true})");
  EXPECT_EQ(json::to_compact(CommandError("plain").to_json()), R"("plain")");
}

// Two commands that wait forever hold threads of the blocking pool, not the runtime's two fixed
// workers, so a third command still answers at once.
TEST_F(DispatcherTest, WaitingCommandsDoNotHoldTheFixedWorkers) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  registry.bind("get_config_dir", [&](CallContext& c) -> CommandResult {
    return c.run_blocking([&]() -> CommandResult {
      std::unique_lock lock(m);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return json::Value("released");
    });
  });
  registry.bind("load_settings", [](CallContext&) -> CommandResult { return json::Value("at once"); });
  ASSERT_EQ(runtime.worker_count(), 2u);

  std::vector<std::optional<CommandResult>> waits(2);
  Dispatcher d(registry, states, runtime);
  for (auto& slot : waits) {
    Invocation inv;
    inv.name = "get_config_dir";
    inv.body = obj("{}");
    inv.reply = [&, s = &slot](CommandResult r) {
      std::lock_guard lock(m);
      *s = std::move(r);
      cv.notify_all();
    };
    ASSERT_TRUE(d.dispatch_ipc_command(std::move(inv)));
  }
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting == 2; }));
  }
  // The third call is answered while both others still wait (it would never be, were they
  // holding the two workers).
  std::optional<CommandResult> third;
  Invocation inv;
  inv.name = "load_settings";
  inv.body = obj("{}");
  inv.reply = [&](CommandResult r) {
    std::lock_guard lock(m);
    third = std::move(r);
    cv.notify_all();
  };
  ASSERT_TRUE(d.dispatch_ipc_command(std::move(inv)));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return third.has_value(); }));
    EXPECT_EQ(third->value(), json::Value("at once"));
  }
  EXPECT_GE(runtime.blocking_threads(), 2u);
  {
    std::lock_guard lock(m);
    EXPECT_FALSE(waits[0] || waits[1]);  // still waiting
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(runtime.wait_idle(std::chrono::seconds(10)));
  for (auto& w : waits) {
    ASSERT_TRUE(w && w->ok());
    EXPECT_EQ(w->value(), json::Value("released"));
  }
}

TEST_F(DispatcherTest, ALateReplyIsSentOnceFromAnyThread) {
  // Answered from another thread: the one reply arrives then.
  registry.bind("get_config_dir", [](CallContext& c) -> CommandResult {
    LateReply later = c.take_reply();
    std::thread([later] {
      later.send(json::Value("late"));
      later.send(json::Value("ignored"));
    }).detach();
    return LateReply::pending();
  });
  EXPECT_EQ(call("get_config_dir", obj("{}")).value(), json::Value("late"));

  // Taken and dropped unanswered: the call still gets its one reply, an error.
  registry.bind("load_settings", [](CallContext& c) -> CommandResult {
    (void)c.take_reply();
    return LateReply::pending();
  });
  EXPECT_EQ(call("load_settings", obj("{}")).error(), "command load_settings ended without replying");

  // "Pending" without taking the reply, and a direct answer after taking it.
  registry.bind("show_main_window", [](CallContext&) -> CommandResult { return LateReply::pending(); });
  EXPECT_EQ(call("show_main_window", obj("{}")).error(), "command show_main_window ended without replying");
  registry.bind("hide_main_window", [](CallContext& c) -> CommandResult {
    LateReply later = c.take_reply();
    return json::Value("direct");
  });
  EXPECT_EQ(call("hide_main_window", obj("{}")).value(), json::Value("direct"));

  // A blocking step that throws is a panic at the command boundary, answered with its text.
  registry.bind("save_settings", [](CallContext& c) -> CommandResult {
    return c.run_blocking([]() -> CommandResult { throw std::runtime_error("disk gone"); });
  });
  EXPECT_EQ(call("save_settings", obj("{}")).error(), "command save_settings failed unexpectedly: disk gone");
}

TEST_F(DispatcherTest, RawHeadersAsText) {
  RawRequest raw;
  raw.headers = {{"X-Ocr-Filename", "a b\t.png"}, {"x-bad", "caf\xc3\xa9"}, {"x-ctl", "a\x01"}};
  EXPECT_EQ(raw.text_header("x-ocr-filename").value(), "a b\t.png");
  EXPECT_EQ(raw.text_header("x-missing").error(), "missing x-missing header");
  EXPECT_EQ(raw.text_header("x-bad").error(), "invalid x-bad header: failed to convert header to a str");
  EXPECT_EQ(raw.text_header("x-ctl").error(), "invalid x-ctl header: failed to convert header to a str");
}
