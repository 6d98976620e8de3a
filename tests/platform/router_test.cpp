// The call path over the in-memory window host: the access rule, the core plug-ins, event
// subscriptions and the hand-over of calls to the GTK thread.
#include <gtest/gtest.h>

#include <deque>
#include <fmt/format.h>
#include <thread>

#include "core/events.h"
#include "platform/call_router.h"
#include "platform/memory_window_host.h"
#include "platform/page_scripts.h"
#include "platform/platform.h"
#include "platform/plugins.h"
#include "platform_fixture.h"

using namespace tova;
using tova::testing::ReplyBox;

namespace {

// The headless platform: the twin, the plug-ins and the router as invoke and the bridge get them.
class RouterTest : public ::testing::Test {
 protected:
  // Routing opens no window by itself, so a test calls this first when it looks at scripts or
  // window state.
  void open(const std::string& label) {
    WindowOpenRequest r;
    r.label = label;
    ASSERT_TRUE(windows.open_window(r).ok()) << label;
  }

  // Sends one call and waits for its answer. Without a page the call counts as coming from the
  // bridge; with one, the page's origin is checked as well. The box lives on this stack and its
  // sink points to it, so the reply has to arrive before this returns.
  CommandResult call(const std::string& name, json::Value args, const std::string& label = "main",
                     std::optional<std::string> page = std::nullopt) {
    ReplyBox box;
    Invocation inv;
    inv.name = name;
    inv.body = std::move(args);
    inv.caller.webview_label = label;
    inv.reply = box.sink();
    router.route(std::move(inv), std::move(page));
    auto r = box.wait();
    // Catches a call answered twice, as far as the second answer is already in.
    EXPECT_EQ(box.count(), 1) << name;
    return r;
  }
  // The parse result is used unchecked, so text must be valid JSON.
  static json::Value obj(std::string_view text) { return *json::parse(text); }

  // Returns a copy of the scripts run so far; the label must belong to a window the host knows.
  std::vector<std::string> scripts(const std::string& label) { return windows.window(label)->evaluated; }

  // Member order matters: the platform uses the dispatcher in here, so commands is built first and
  // destroyed last. The three references below point into the platform and must follow it.
  tova::testing::TestCommands commands;
  std::unique_ptr<Platform> platform = Platform::headless(tova::testing::app_context(), commands.dispatcher);
  MemoryWindowHost& windows = *platform->memory_windows();
  CorePlugins& plugins = platform->plugins();
  CallRouter& router = platform->router();
  // Taken from events(), not from the platform, yet what it emits reaches the platform's windows
  // until the plug-ins are detached.
  EventEmitter& emitter = events();
};

TEST_F(RouterTest, PluginKeysFollowTheAccessTable) {
  for (const char* label : {"main", "screenshot-recording", "scroll-capture-hud", "frozen-capture-cap-1-0", "Main"})
    if (std::string(label) != "Main") open(label);
  struct Case {
    const char* key;
    const char* label;
    bool allowed;
  };
  // Each row pairs a key with a calling label. The refused rows cover a missing grant, a denied
  // key, wrong case, an unknown plug-in and malformed labels.
  const Case cases[] = {
      {"plugin:window|is_visible", "main", true},
      {"plugin:window|is_visible", "frozen-capture-cap-1-0", true},
      {"plugin:window|start_dragging", "main", true},
      {"plugin:window|start_dragging", "screenshot-recording", true},
      {"plugin:window|start_dragging", "scroll-capture-hud", false},
      {"plugin:window|start_dragging", "frozen-capture-cap-1-0", false},
      {"plugin:window|hide", "main", true},
      {"plugin:window|hide", "scroll-capture-hud", false},
      {"plugin:window|close", "screenshot-recording", false},
      {"plugin:webview|internal_toggle_devtools", "main", false},  // denied everywhere
      {"plugin:window|set_title", "main", false},                   // granted to no window
      {"plugin:window|is_visible", "Main", false},                  // labels are case-sensitive
      {"plugin:window|Is_visible", "main", false},                  // keys too
      {"plugin:nothing|at_all", "main", false},                     // no such plug-in
      {"plugin:window|is_visible", "main window", false},           // outside the label alphabet
      {"plugin:window|is_visible", "", false},
  };
  for (const auto& c : cases) {
    auto r = call(c.key, obj("{}"), c.label);
    // All refusals share this wording, so an unknown plug-in can't be told from a key that is not
    // granted. For the empty label the text simply ends after "window ".
    const std::string refused = std::string(c.key) + " not allowed on window " + c.label;
    if (c.allowed)
      EXPECT_TRUE(r.ok()) << c.key << " from " << c.label << ": " << r.error();
    else
      EXPECT_EQ(r.error(), refused) << c.key << " from " << c.label;
  }
  // A granted key without a handler answers that this platform lacks it.
  EXPECT_EQ(call("plugin:window|close", obj("{}")).error(), "plugin:window|close is not supported on this platform");
}

TEST_F(RouterTest, PagesOfAnotherOriginAreRefusedEverything) {
  open("main");
  // The label is one that may use this key, as the table test shows, so the page's origin alone
  // causes the refusal.
  EXPECT_EQ(call("plugin:window|is_visible", obj("{}"), "main", "https://example.com/").error(),
            "plugin:window|is_visible not allowed on window main");
  // This host begins with the application's own host name. A comparison by prefix would let it
  // through, so the whole host has to match.
  EXPECT_EQ(call("is_startup_launch", obj("{}"), "main", "tovaline://localhost.example.com/").error(),
            "is_startup_launch not allowed on window main");
  // The refused call must not reach its handler: an error reply alone would not show that.
  EXPECT_EQ(commands.startup_launch_runs, 0);
  // The application's own pages, and the bridge (no page), get through.
  EXPECT_TRUE(call("is_startup_launch", obj("{}"), "main", "tovaline://localhost/index.html").ok());
  EXPECT_TRUE(call("is_startup_launch", obj("{}"), "main").ok());
  EXPECT_EQ(commands.startup_launch_runs, 2);
}

TEST_F(RouterTest, OtherNamesGoToTheDispatcher) {
  // No window was opened in this test: the router checks how the label is formed, not whether such
  // a window exists.
  auto r = call("get_administrator_status", obj("{}"), "scroll-capture-hud");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::to_compact(*r), R"({"label":"scroll-capture-hud","onGtk":false})");
  // An unknown name without the plug-in prefix gets the dispatcher's answer, not an access
  // refusal.
  EXPECT_EQ(call("no_such_command", obj("{}")).error(), command_not_found_text("no_such_command"));
  // The application's own commands are not held to the access table, but labels are checked.
  EXPECT_EQ(call("get_administrator_status", obj("{}"), "bad label").error(),
            "get_administrator_status not allowed on window bad label");

  // Built by hand because call() sends a JSON body and no headers.
  ReplyBox box;
  Invocation inv;
  inv.name = "save_ocr_image_binary";
  inv.body = Bytes{1, 2, 3};
  // The handler asks for "x-ocr-filename" in lower case, so this spelling also shows that header
  // names match regardless of case.
  inv.headers = {{"X-Ocr-Filename", "a.png"}};
  inv.caller.webview_label = "main";
  inv.reply = box.sink();
  router.route(std::move(inv));
  auto bytes = box.wait();
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  // The body 1, 2, 3 comes back reversed, followed by the bytes of the file name: both the raw
  // body and the header got through unchanged.
  EXPECT_EQ(bytes->bytes_value(), (Bytes{3, 2, 1, 'a', '.', 'p', 'n', 'g'}));
}

TEST_F(RouterTest, ChannelMessagesGoToTheCallingWebView) {
  open("main");
  // The number after the colon is the channel id, 7 here, and it returns as the first argument of
  // the delivery script.
  auto r = call("pdf_export", obj(R"({"requestId":"r","projectId":"p","options":{},"onProgress":"__CHANNEL__:7"})"));
  ASSERT_TRUE(r.ok()) << r.error();
  // The handler sends its message before it returns its result, so once call() has the reply the
  // script can be checked without more waiting.
  ASSERT_EQ(scripts("main").size(), 1u);
  EXPECT_EQ(scripts("main")[0], channel_delivery_script(7, obj(R"({"step":1})")));
}

TEST_F(RouterTest, AppAndPathPlugins) {
  open("main");
  EXPECT_EQ(json::to_compact(*call("plugin:app|name", obj("{}"))), "\"Tovaline\"");
  EXPECT_EQ(json::to_compact(*call("plugin:app|version", obj("{}"))), "\"6.33.0\"");
  EXPECT_EQ(json::to_compact(*call("plugin:app|identifier", obj("{}"))), "\"com.pelkaro.desktop\"");
  // No web engine runs in the twin.
  EXPECT_EQ(call("plugin:app|shell_version", obj("{}")).error(),
            "plugin:app|shell_version is not supported on this platform");

  struct Case {
    const char* path;
    const char* parent;  // null: no parent
  };
  // Trailing slashes don't count, so "/home/u/data/" gives "/home/u", and the doubled slash in
  // "a//b" goes too. A bare name has the empty string as its parent, which is an answer; the root
  // and the empty path have none, which is an error.
  const Case cases[] = {{"/home/u/data", "/home/u"}, {"/home/u/data/", "/home/u"}, {"/data", "/"},
                        {"data", ""},                {"a//b", "a"},              {"/", nullptr},
                        {"", nullptr},               {"//", nullptr}};
  for (const auto& c : cases) {
    json::Object args;
    args.set("path", json::Value(c.path));
    auto r = call("plugin:path|dirname", json::Value(std::move(args)));
    // Tells a null pointer from "": the row for "data" expects a successful empty string.
    if (c.parent)
      EXPECT_EQ(json::to_compact(*r), json::to_compact(json::Value(c.parent))) << c.path;
    else
      EXPECT_FALSE(r.ok()) << c.path;
  }
  EXPECT_EQ(call("plugin:path|dirname", obj("{}")).error(),
            "invalid args for command plugin:path|dirname: missing field `path`");
}

TEST_F(RouterTest, WindowPluginActsOnTheCallerOrTheNamedWindow) {
  open("main");
  open("screenshot-recording");
  // No label in the arguments: the window that made the call is meant.
  EXPECT_TRUE(call("plugin:window|hide", obj("{}")).ok());
  // Looks at the twin directly, so the change is shown without relying on the plug-in's own
  // is_visible, which is asked next.
  EXPECT_FALSE(windows.window("main")->visible);
  EXPECT_EQ(json::to_compact(*call("plugin:window|is_visible", obj("{}"))), "false");
  EXPECT_EQ(json::to_compact(*call("plugin:window|is_visible", obj(R"({"label":"screenshot-recording"})"))), "true");

  EXPECT_TRUE(call("plugin:window|toggle_maximize", obj(R"({"label":"main"})")).ok());
  EXPECT_EQ(json::to_compact(*call("plugin:window|is_maximized", obj("{}"))), "true");
  // Both toggle names act on the same state: the first call maximized the window, this one
  // restores it.
  EXPECT_TRUE(call("plugin:window|internal_toggle_maximize", obj("{}")).ok());
  EXPECT_EQ(json::to_compact(*call("plugin:window|is_maximized", obj("{}"))), "false");
  EXPECT_TRUE(call("plugin:window|minimize", obj("{}")).ok());
  EXPECT_EQ(json::to_compact(*call("plugin:window|is_minimized", obj("{}"))), "true");
  // The label is the caller here, not an argument, so the drag must be counted on that window.
  EXPECT_TRUE(call("plugin:window|start_dragging", obj("{}"), "screenshot-recording").ok());
  EXPECT_EQ(windows.window("screenshot-recording")->drags, 1);

  // The caller is allowed to use the key and the label is well formed, but no such window is open.
  // The error names the window and not the access rule.
  EXPECT_EQ(call("plugin:window|show", obj(R"({"label":"frozen-capture-x-0"})")).error(),
            window_not_found_text("frozen-capture-x-0"));
  // A label of the wrong type is an error; it does not fall back to the caller as a missing one
  // does.
  EXPECT_EQ(call("plugin:window|show", obj(R"({"label":5})")).error(),
            "invalid args for command plugin:window|show: invalid type: integer `5`, expected a string");
}

TEST_F(RouterTest, EventsReachSubscribedWebViewsByTarget) {
  for (const char* label : {"main", "screenshot-recording", "scroll-capture-hud"}) open(label);
  // Returns the id of the new subscription, which the delivery script and unlisten both need. A
  // failed call is reported and gives 0, since a lambda that returns a value can't use ASSERT.
  auto listen = [&](const char* label, const char* args) -> std::uint64_t {
    auto r = call("plugin:event|listen", obj(args), label);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->as_uint() : 0;
  };
  // The four subscriptions cover the accepted forms of a target: an object of kind Any, a plain
  // label, an object with kind and label, and none at all.
  const auto any = listen("main", R"({"event":"ping","target":{"kind":"Any"},"handler":11})");
  const auto own = listen("screenshot-recording", R"({"event":"ping","target":"screenshot-recording","handler":12})");
  // Listens for events sent to another window, "main". It gets what is sent to everyone, but not
  // what is sent to its own label.
  const auto other = listen("scroll-capture-hud", R"({"event":"ping","target":{"kind":"WebviewWindow","label":"main"},"handler":13})");
  listen("main", R"({"event":"other","handler":14})");  // no target: any

  const auto payload = obj(R"({"n":1})");
  auto to = [&](const char* label, std::uint64_t handler, std::uint64_t id) {
    return event_delivery_script(handler, "ping", id, payload);
  };

  // To every window: every subscription of the name.
  emitter.emit("ping", payload);
  // One script, not two: the subscription of main to "other" stays silent because the name
  // differs.
  EXPECT_EQ(scripts("main"), std::vector<std::string>{to("main", 11, any)});
  EXPECT_EQ(scripts("screenshot-recording"), std::vector<std::string>{to("screenshot-recording", 12, own)});
  EXPECT_EQ(scripts("scroll-capture-hud"), std::vector<std::string>{to("scroll-capture-hud", 13, other)});

  // To one label: only that web view, and only its subscriptions for any target or that label.
  emitter.emit_to("scroll-capture-hud", "ping", payload);
  emitter.emit_to("screenshot-recording", "ping", payload);
  // The subscription of main for any target does not make it receive events addressed to other web
  // views.
  EXPECT_EQ(scripts("main").size(), 1u);
  EXPECT_EQ(scripts("scroll-capture-hud").size(), 1u);  // it listens for events of "main"
  // One script from the broadcast and one from the event sent to this label.
  EXPECT_EQ(scripts("screenshot-recording").size(), 2u);

  // Unlisten, a new document and a closed window each end subscriptions.
  EXPECT_TRUE(call("plugin:event|unlisten", obj(fmt::format(R"({{"event":"ping","eventId":{}}})", any))).ok());
  // Main had handlers 11 and 14; unlisten ends the first, and the one for "other" stays.
  EXPECT_EQ(plugins.subscription_count("main"), 1u);
  windows.reload("screenshot-recording");
  EXPECT_EQ(plugins.subscription_count("screenshot-recording"), 0u);
  ASSERT_TRUE(windows.close("scroll-capture-hud").ok());
  EXPECT_EQ(plugins.subscription_count("scroll-capture-hud"), 0u);
  // No subscription for "ping" is left at this point, so the counts below must stay as they were.
  emitter.emit("ping", payload);
  EXPECT_EQ(scripts("main").size(), 1u);
  EXPECT_EQ(scripts("screenshot-recording").size(), 2u);

  // After detaching nothing is delivered.
  listen("main", R"({"event":"ping","handler":15})");
  // Handler 15 was added just before this, so there is a live subscription that would otherwise
  // have received the event.
  plugins.detach();
  emitter.emit("ping", payload);
  EXPECT_EQ(scripts("main").size(), 1u);
}

TEST_F(RouterTest, ListenArgumentsAreChecked) {
  open("main");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"target":{"kind":"Any"},"handler":1})", "missing field `event`"},
      {R"({"event":"e"})", "missing field `handler`"},
      {R"({"event":"e","handler":1,"target":{"kind":"Elsewhere"}})", "unknown variant `Elsewhere`"},
      {R"({"event":"e","handler":1,"target":{"kind":"WebviewWindow"}})", "missing field `label`"},
      {R"({"event":"e","handler":-1})", "invalid value: integer `-1`"},
  };
  for (const auto& [args, reason] : cases) {
    auto r = call("plugin:event|listen", obj(args));
    ASSERT_FALSE(r.ok()) << args;
    // A search within the text, because the message starts with the command's name and may go on
    // after the reason.
    EXPECT_NE(r.error().text().find(reason), std::string::npos) << args << " → " << r.error();
  }
  ReplyBox box;
  Invocation inv;
  inv.name = "plugin:event|listen";
  // A raw body instead of JSON, which call() can't send.
  inv.body = Bytes{1};
  inv.caller.webview_label = "main";
  inv.reply = box.sink();
  router.route(std::move(inv));
  EXPECT_EQ(box.wait().error(), "invalid args for command plugin:event|listen: expected a JSON object, not bytes");
  // None of the six refused calls, five with JSON and one with bytes, may leave a subscription
  // behind.
  EXPECT_EQ(plugins.subscription_count("main"), 0u);
}

// A twin that runs like the GTK host: one thread owns the windows, posted tasks run there, and a
// stopped host drops them.
class ThreadedWindowHost : public MemoryWindowHost {
 public:
  // The loop starts right here and uses the mutex, the condition, the queue and the flag. That is
  // why thread_ is declared after all of them and must stay last.
  ThreadedWindowHost() : thread_([this] { loop(); }) {}
  ~ThreadedWindowHost() override {
    // Without stop() the loop would wait for ever and so would the join. Joining here ends the
    // thread before the members it uses are destroyed.
    stop();
    thread_.join();
  }
  bool shows_windows() const override { return true; }
  bool on_main_thread() const override { return std::this_thread::get_id() == thread_.get_id(); }
  void run_on_main(std::function<void()> task) override {
    std::unique_lock lock(mutex_);
    if (stopped_) {
      // Destroying a task may run code held by what it captured. Releasing the lock first lets
      // that code call into this host again.
      lock.unlock();
      task = nullptr;  // dropped unrun
      return;
    }
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stopped_ || !tasks_.empty(); });
      // Leaves only once the queue is empty, so tasks accepted before stop() still run; those
      // posted afterwards are turned away in run_on_main.
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // The task runs without the lock, so it may post further tasks; the mutex can't be taken
      // twice by one thread.
      lock.unlock();
      task();
      // Frees the captures before the lock is taken again, for the same reason as in run_on_main.
      task = nullptr;
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
  std::thread thread_;
};

TEST(RouterThreads, SynchronousCommandsAndPluginCallsRunOnTheWindowThread) {
  // Declared first and so destroyed last: the commands, plug-ins and router below hold references
  // to it.
  ThreadedWindowHost windows;
  tova::testing::TestCommands commands([&] { return windows.on_main_thread(); });
  // Wired by hand, since Platform::headless brings its own window host and this test needs the
  // threaded one.
  CorePlugins plugins{windows, app_identity(tova::testing::app_context())};
  CallRouter router{tova::testing::app_context().access_authority, commands.dispatcher, plugins, windows};
  WindowOpenRequest open;
  open.label = "main";
  ASSERT_TRUE(windows.open_window(open).ok());

  std::thread::id plugin_thread;
  plugins.register_command("plugin:window|set_focus", [&](PluginCall, PluginReply reply) {
    // Written on the window thread and read by the test after wait(). Storing it before the reply
    // matters: the lock of the reply box then orders the write before the read.
    plugin_thread = std::this_thread::get_id();
    reply(Reply(json::Value(nullptr)));
  });
  // Like call() of the fixture, but for this router: the box outlives the call because wait()
  // returns only after the reply or the time-out.
  auto route = [&](const char* name) {
    ReplyBox box;
    Invocation inv;
    inv.name = name;
    inv.body = json::Value(json::Object{});
    inv.caller.webview_label = "main";
    inv.reply = box.sink();
    router.route(std::move(inv));
    return box.wait();
  };
  // From this (bridge-like) thread the call is handed over and has run when route() returns.
  EXPECT_EQ(json::to_compact(*route("get_administrator_status")), R"({"label":"main","onGtk":true})");
  ASSERT_TRUE(route("plugin:window|set_focus").ok());
  EXPECT_NE(plugin_thread, std::this_thread::get_id());
  // An id that was never set would also differ from this thread's, so this second check shows that
  // the handler really ran.
  EXPECT_NE(plugin_thread, std::thread::id());

  // A host that has stopped still answers every call.
  windows.stop();
  // Both kinds of call, an application command and a plug-in call, must report that they did not
  // run and not leave the caller waiting until the time-out.
  EXPECT_EQ(route("get_administrator_status").error(),
            "get_administrator_status was not run: the desktop shell has stopped");
  EXPECT_EQ(route("plugin:window|is_visible").error(),
            "plugin:window|is_visible was not run: the desktop shell has stopped");
}

}  // namespace
