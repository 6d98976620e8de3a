// configure_device_transfer_ai through the command dispatcher, in process, each test with its own
// configuration folder: argument decoding and the window check, the folder rule, the ports, the
// order of the errors, what a refusal leaves alone, the endpoint started, kept and stopped, the
// token of a first save, the assistant's runs, and the answer after a save whose reload fails.
#include "automation/state/configure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "automation/commands.h"
#include "automation/config/files.h"
#include "automation/config/load.h"
#include "automation/state/lock.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/command_table.h"
#include "commands/managed_state.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/runtime.h"
#include "records/record_pages/seed.h"
#include "../endpoint/port_checks.h"
#include "support/http_probe.h"
#include "support/loopback.h"
#include "automation/endpoint/server.h"
#include "automation/endpoint/snapshot.h"
#include "state_fixture.h"
#include "storage/config_dir.h"
#include "support/dispatch.h"
#include "support/scratch.h"

namespace tova::automation {
namespace {

using testing::AutomationStateTest;

// The status of a `ping` POSTed to the endpoint at `port` with `token` (0 when nothing answered).
int configure_ping_status(std::uint16_t port, const std::string& token) {
  probe::RawConnection client(port);
  // Zero is no HTTP status, so a refused connection cannot be mistaken for an answer from the
  // endpoint.
  if (!client.connected()) return 0;
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Content-Length is taken from the body itself; a wrong count would leave the server waiting for
  // more bytes or cutting the JSON short.
  client.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body);
  const auto response = client.read_reply();
  return response ? response.status : 0;
}

// Bad JSON in a test fails that test here and yields a default value, so the caller does not
// dereference a failed parse.
json::Value configure_args(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::Value();
}

// Runs the command with a real dispatcher, worker pool, record store and HTTP endpoint. Tests send
// JSON through configure or configured, then compare the answer with the cached settings, the
// files, the server handle, the emitted events and the recorded cancellations.
class ConfigureCommandTest : public AutomationStateTest {
 protected:
  void SetUp() override {
    AutomationStateTest::SetUp();
    // The registry and the test share one state object, so the tests can look under its lock at
    // what the command has changed.
    states_.manage(automation_);
    // The endpoint's calls open their audit in the record store.
    states_.manage<StorageState>(std::make_shared<StorageState>(store_.state()));
    register_configure_command(commands_);
    runtime_ = std::make_unique<Runtime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
    // The hook can be called from a pool thread while the test thread reads the list, hence the
    // mutex. It also captures this fixture, so TearDown has to take it out again.
    set_cancel_assistant_runs_hook([this](AssistantCancelReason reason) {
      std::lock_guard lock(cancel_mutex_);
      cancels_.push_back(reason);
    });
  }
  // The order matters: the endpoint is dropped while the pool still runs, then the dispatcher
  // goes, then the pool it refers to is shut down. The hook is removed after that, so a task that
  // is still finishing does not lose it halfway.
  void TearDown() override {
    stop_endpoint();
    dispatcher_.reset();
    runtime_->shutdown();
    set_cancel_assistant_runs_hook(nullptr);
    AutomationStateTest::TearDown();
  }

  // Blocks until the command has replied and returns that reply, errors included. Tests that
  // expect a refusal use this; the others use configured.
  CommandResult configure(const std::string& args) {
    return ::tova::testing::call_and_wait(*dispatcher_, "configure_device_transfer_ai", configure_args(args));
  }
  // The answer's JSON, failing the test on an error.
  json::Value configured(const std::string& args) {
    // On a refusal the error text goes into the failure message and the caller receives a null
    // value.
    CommandResult r = configure(args);
    EXPECT_TRUE(r) << args << ": " << (r ? "" : r.error().text());
    return r ? json::Value(r.value()) : json::Value();
  }
  // A call from another web view: the dispatcher with that label.
  CommandResult configure_from(const std::string& label, const std::string& args) {
    struct Slot {
      std::mutex m;
      std::condition_variable cv;
      std::optional<CommandResult> result;
    };
    // The slot is owned jointly by this function and the reply callback. If the wait times out and
    // the function returns, a late reply still writes into live memory.
    auto slot = std::make_shared<Slot>();
    Invocation inv;
    inv.name = "configure_device_transfer_ai";
    inv.body = configure_args(args);
    inv.caller.webview_label = label;
    inv.reply = [slot](CommandResult r) {
      std::lock_guard lock(slot->m);
      slot->result = std::move(r);
      slot->cv.notify_all();
    };
    EXPECT_TRUE(dispatcher_->dispatch_ipc_command(std::move(inv)));
    std::unique_lock lock(slot->m);
    // The predicate covers a reply that arrived before the wait began, and the time limit turns a
    // lost reply into a test failure where the run would otherwise hang.
    EXPECT_TRUE(slot->cv.wait_for(lock, std::chrono::seconds(20), [&] { return slot->result.has_value(); }));
    // The result is moved out while the lock is still held; with no reply an error takes its
    // place, so callers always get something to check.
    return slot->result ? std::move(*slot->result) : CommandResult(err(std::string("no reply")));
  }

  // The arguments that switch AI access on at `port`, nothing else given.
  static std::string switched_on_at(std::uint16_t port) {
    // The command demands allowedFolders, so an empty list is sent. Using this after folders were
    // stored would therefore remove them.
    return R"({"enabled":true,"allowedFolders":[],"port":)" + std::to_string(port) + "}";
  }
  // Returns a copy made under the lock, or default settings when nothing is cached yet.
  Config cached() {
    auto locked = lock_automation_state(*automation_);
    EXPECT_TRUE(locked);
    return locked.value().fields().settings.value_or(Config{});
  }
  // The result is an owner. A test that keeps it also keeps the handle alive, so tests that expect
  // the handle to be destroyed store a weak_ptr.
  std::shared_ptr<ServerHandle> server() {
    auto locked = lock_automation_state(*automation_);
    EXPECT_TRUE(locked);
    return locked.value().fields().server;
  }
  void stop_endpoint() {
    // The handle is declared before the lock, so it is destroyed after it. The last reference, and
    // with it the server's shutdown, is then dropped once the state is unlocked.
    std::shared_ptr<ServerHandle> handle;
    auto locked = lock_automation_state(*automation_);
    // A poisoned state yields no lock. The handle then stays empty, and tear-down goes on without
    // an error.
    if (locked) handle = std::move(locked.value().fields().server);
  }
  std::vector<AssistantCancelReason> cancels() {
    // Copying under the mutex lets the caller compare the list while the hook may still be adding
    // to it.
    std::lock_guard lock(cancel_mutex_);
    return cancels_;
  }
  std::string stored_bytes() const { return ::tova::testing::read_file(file(kMainSettingsFileName)); }
  // The three files' bytes (empty when a file is missing).
  std::string all_files() const {
    // The separator is added for each file that exists, so the text changes even when an empty
    // file appears or goes away.
    std::string out;
    for (std::string_view name : {kMainSettingsFileName, kAiSettingsFileName, kNoteAccessFileName})
      if (std::filesystem::exists(file(name))) out += ::tova::testing::read_file(file(name)) + "\n--\n";
    return out;
  }
  std::filesystem::path make_folder(const std::string& name) const {
    const std::filesystem::path p = folders_.path() / name;
    std::filesystem::create_directories(p);
    return p;
  }
  // The paths are written by the JSON library, so quotes or backslashes in a scratch path are
  // escaped correctly.
  std::string folder_list(const std::vector<std::string>& paths) const {
    json::Array items;
    for (const std::string& p : paths) items.push_back(json::Value(p));
    return json::to_compact(json::Value(std::move(items)));
  }

  std::shared_ptr<AutomationState> automation_ = std::make_shared<AutomationState>();
  ::tova::testing::SeedStore store_;
  // The registry and the commands are declared ahead of the runtime and the dispatcher built on
  // them, so they are destroyed later.
  StateRegistry states_;
  CommandRegistry commands_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
  ::tova::testing::ScratchDir folders_;
  // Guards cancels_, which the hook fills.
  std::mutex cancel_mutex_;
  std::vector<AssistantCancelReason> cancels_;
};

TEST(PathsEqualTest, ComparesComponentsAsBytes) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Paths are compared by component. Doubled and trailing slashes and an inner "." drop out, so
  // "a/./b/." becomes a, b. A leading "." of a relative path stays, which leaves "./a" with two
  // components against one for "a". The root counts as well: "/" equals "//" but not the empty
  // path.
  const Case cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b/", "/a/b", true},
      {"/a//b", "/a/b", true},
      {"//a/b//", "/a/b", true},
      {"/a/./b", "/a/b", true},
      {"/./a", "/a", true},
      {"a/./b/.", "a/b", true},
      {"./a", "a", false},  // a leading "." of a relative path counts
      {"./a", ".//a/", true},
      {"/a/b", "a/b", false},  // absolute never equals relative
      {"/a/../b", "/b", false},  // ".." is not resolved
      {"/A/b", "/a/b", false},  // letter case counts
      {"/a/bc", "/a/b", false},
      {"/", "//", true},
      {"/", "", false},
      {"", "", true},
      {".", "", false},
  };
  // Both orders are tried, because a comparison that walks one path and forgets leftovers of the
  // other would pass in one direction and fail in the reverse.
  for (const Case& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(paths_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST_F(ConfigureCommandTest, ArgumentFaultsNameTheArgumentBeforeTheWindowCheck) {
  struct Case {
    const char* args;
    const char* argument;
  };
  // One argument is at fault in each row. The port 4294967296 is one more than an unsigned 32-bit
  // integer holds, so it fails while being decoded; 4294967295 does decode and is refused later
  // with a different error. An unknown key and a repeated key both spoil permissions, and
  // recordQueryLimits must name its three members.
  const Case cases[] = {
      {R"({"allowedFolders":[]})", "enabled"},
      {R"({"enabled":false})", "allowedFolders"},
      {R"({"enabled":"no","allowedFolders":[]})", "enabled"},
      {R"({"enabled":false,"allowedFolders":[1]})", "allowedFolders"},
      {R"({"enabled":false,"allowedFolders":[],"restrictFileAccess":1})", "restrictFileAccess"},
      {R"({"enabled":false,"allowedFolders":[],"port":-1})", "port"},
      {R"({"enabled":false,"allowedFolders":[],"port":2048.5})", "port"},
      {R"({"enabled":false,"allowedFolders":[],"port":4294967296})", "port"},
      {R"({"enabled":false,"allowedFolders":[],"port":"2048"})", "port"},
      {R"({"enabled":false,"allowedFolders":[],"permissions":{"images":true,"camera":true}})", "permissions"},
      {R"({"enabled":false,"allowedFolders":[],"permissions":{"images":true,"images":false}})", "permissions"},
      {R"({"enabled":false,"allowedFolders":[],"recordFilter":{"privateRecords":"show"}})", "recordFilter"},
      {R"({"enabled":false,"allowedFolders":[],"recordQueryLimits":{"images":5,"paste":5}})", "recordQueryLimits"},
  };
  for (const Case& c : cases) {
    // A well-formed call from "settings" is denied, so getting the argument error from that label
    // too shows that decoding comes before the window check.
    for (const char* label : {"main", "settings"}) {
      CommandResult r = configure_from(label, c.args);
      ASSERT_FALSE(r) << c.args;
      const std::string expected = std::string("invalid args `") + c.argument + "` for command `configure_device_transfer_ai`";
      // Searching backwards from position 0 tests for a prefix, so the reason that follows the
      // fixed wording is left open.
      EXPECT_EQ(r.error().text().rfind(expected, 0), 0u) << c.args << " from " << label << ": " << r.error().text();
    }
  }
  // A decoding error leaves no trace on disk: not even the configuration folder has been created.
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_TRUE(emitted().empty());
}

TEST_F(ConfigureCommandTest, OnlyTheMainWindowMayConfigure) {
  // The label must match exactly: another letter case, a longer name and an empty label are
  // refused like a different window.
  for (const char* label : {"settings", "Main", "mainx", ""}) {
    CommandResult r = configure_from(label, R"({"enabled":false,"allowedFolders":[]})");
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error(), "TRANSFER_ACCESS_DENIED") << label;
  }
  EXPECT_FALSE(std::filesystem::exists(file(kMainSettingsFileName)));
  EXPECT_TRUE(emitted().empty());
  // The same body succeeds from "main", which proves that the refusals above came from the label
  // and not from the arguments.
  EXPECT_TRUE(configure_from("main", R"({"enabled":false,"allowedFolders":[]})"));
}

TEST_F(ConfigureCommandTest, ATaskThePoolDropsUnrunAnswersStateUnavailable) {
  // This pool is shut down before use, so a task handed to it is discarded without running.
  Runtime stopped(1);
  stopped.shutdown();
  const CommandSpec* table_entry = find_command("configure_device_transfer_ai");
  ASSERT_NE(table_entry, nullptr);
  // The handler is called directly with a hand-made context, since the fixture's dispatcher is
  // tied to the live pool.
  CallContext ctx(*table_entry, configure_args(R"({"enabled":false,"allowedFolders":[]})"), {}, CallerInfo{"main"}, states_,
                  {});
  ctx.set_runtime(&stopped);
  std::optional<CommandResult> answered;
  // The answer is written to a local by reference and read straight after the handler returns,
  // because a stopped pool is expected to drop the task at once.
  ctx.set_reply([&](CommandResult r) { answered = std::move(r); });
  const CommandHandler* handler = commands_.find("configure_device_transfer_ai");
  ASSERT_NE(handler, nullptr);
  const CommandResult returned = (*handler)(ctx);
  ASSERT_TRUE(returned);
  // The return value promises an answer through the reply function. A dropped task must still call
  // that function, or the web view would wait for ever.
  EXPECT_TRUE(returned->is_pending());
  ASSERT_TRUE(answered.has_value());
  ASSERT_FALSE(*answered);
  EXPECT_EQ(answered->error(), "TRANSFER_STATE_UNAVAILABLE");
  EXPECT_FALSE(std::filesystem::exists(file(kMainSettingsFileName)));
}

TEST_F(ConfigureCommandTest, AFirstSaveWhileOffStoresATokenAndStartsNothing) {
  const std::uint16_t port = ::tova::testing::unused_loopback_port();
  const json::Value view = configured(R"({"enabled":false,"allowedFolders":[],"port":)" + std::to_string(port) + "}");
  // Reading from disk rather than from the cache shows that the token was really saved.
  const Config stored = read_automation_config(dir()).value();
  EXPECT_TRUE(is_lower_hex(stored.token, 64)) << stored.token;
  EXPECT_FALSE(stored.ai_enabled);
  EXPECT_EQ(stored.port, port);
  EXPECT_EQ(view.get("running")->as_bool(), false);
  EXPECT_EQ(server(), nullptr);
  EXPECT_FALSE(::tova::testing::loopback_port_accepts(port));
  // The answer and the event are the same snapshot, and neither carries the token.
  const auto events = emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].payload, view);
  // The search covers the whole serialized view, so a token nested in any member would be found.
  EXPECT_EQ(json::to_compact(view).find(stored.token), std::string::npos);

  // A later save keeps that token.
  configured(R"({"enabled":false,"allowedFolders":[]})");
  EXPECT_EQ(read_automation_config(dir()).value().token, stored.token);
}

TEST_F(ConfigureCommandTest, PortsOutsideTheRangeAreRefusedAndAnAbsentPortIsKept) {
  configured(R"({"enabled":false,"allowedFolders":[]})");
  // The starting port is read after the first save instead of being written out, so the test does
  // not depend on the default.
  const std::uint16_t stored = cached().port;
  // The accepted range is 1024 to 65535, and 1023 and 65536 lie directly outside it. A conversion
  // to 16 bits before the check would turn 65536 into 0, so the check has to see the full number.
  for (const char* port : {"1023", "65536", "0", "4294967295"}) {
    CommandResult r = configure(std::string(R"({"enabled":false,"allowedFolders":[],"port":)") + port + "}");
    ASSERT_FALSE(r) << port;
    EXPECT_EQ(r.error(), "TRANSFER_AI_PORT_INVALID") << port;
  }
  // null is "not given".
  configured(R"({"enabled":false,"allowedFolders":[],"port":null})");
  EXPECT_EQ(cached().port, stored);
  // The edges are accepted; switched off, a new port is only bound as a test, so it must be free.
  for (std::uint16_t edge : {std::uint16_t(1024), std::uint16_t(65535)}) {
    // An occupied port would be refused for another reason. The row is then reported as a failure,
    // so a gap in the checking does not go unseen.
    if (::tova::testing::loopback_port_accepts(edge)) {
      ADD_FAILURE() << "port " << edge << " is taken on this machine; its row was not checked";
      continue;
    }
    configured(R"({"enabled":false,"allowedFolders":[],"port":)" + std::to_string(edge) + "}");
    EXPECT_EQ(cached().port, edge);
    // Saving again without a port shows that the edge value is kept and not replaced by the
    // default.
    configured(R"({"enabled":false,"allowedFolders":[]})");
    EXPECT_EQ(cached().port, edge);
  }
}

TEST_F(ConfigureCommandTest, TheFolderRule) {
  const std::filesystem::path a = make_folder("a");
  const std::filesystem::path b = make_folder("b");
  const std::filesystem::path gone = make_folder("gone");
  std::filesystem::create_directory_symlink(b, folders_.path() / "link-to-b");
  { std::ofstream(folders_.path() / "plain.txt") << "x"; }
  const std::string A = a.string(), B = b.string(), GONE = gone.string();

  // New folders are stored resolved: without the trailing "/", through the link, once.
  configured(R"({"enabled":false,"allowedFolders":)" +
             folder_list({A + "/", (folders_.path() / "link-to-b").string(), A + "//", GONE}) + "}");
  // Four entries come down to three: A with a slash resolves to A, the link resolves to B, A with
  // two slashes is A again and is dropped, and GONE stays.
  EXPECT_EQ(cached().allowed_folders, (std::vector<std::string>{A, B, GONE}));

  // An allowed folder requested again stays as spelled, without a look at the disk.
  std::filesystem::remove(gone);
  configured(R"({"enabled":false,"allowedFolders":)" + folder_list({GONE + "/", B, A + "/./"}) + "}");
  // The entries match the stored ones by component, as paths_equal compares them, so the folder
  // with the added "/" and the one with "/./" count as already allowed. The new spelling is what
  // gets stored.
  EXPECT_EQ(cached().allowed_folders, (std::vector<std::string>{GONE + "/", B, A + "/./"}));

  // Not allowed before: a file, a missing path and a removed folder are refused; nothing changes.
  const std::string before = all_files();
  const Config cache_before = cached();
  const std::size_t events_before = emitted().size();
  // B is already allowed and raises no objection, so the second entry alone decides. An empty path
  // is refused like a missing one.
  for (const std::string& bad : {(folders_.path() / "plain.txt").string(), (folders_.path() / "missing").string(),
                                 (folders_.path() / "missing/").string(), std::string()}) {
    CommandResult r = configure(R"({"enabled":false,"allowedFolders":)" + folder_list({B, bad}) + "}");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "TRANSFER_FOLDER_UNAVAILABLE") << bad;
  }
  // Files, cache and event count are compared separately, because a refusal that came too late
  // could leave just one of them changed.
  EXPECT_EQ(all_files(), before);
  EXPECT_EQ(cached(), cache_before);
  EXPECT_EQ(emitted().size(), events_before);

  // An empty list removes every folder.
  configured(R"({"enabled":false,"allowedFolders":[]})");
  EXPECT_TRUE(cached().allowed_folders.empty());
}

TEST_F(ConfigureCommandTest, ThirtyTwoEntriesAreTheMostEvenWhenTheyRepeat) {
  const std::string A = make_folder("a").string();
  // The 33 copies would shrink to a single folder once repeats are dropped. The refusal shows that
  // the limit counts the entries as sent, before that step.
  CommandResult too_many = configure(R"({"enabled":false,"allowedFolders":)" +
                                     folder_list(std::vector<std::string>(33, A)) + "}");
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "TRANSFER_TOO_MANY_FOLDERS");
  EXPECT_FALSE(std::filesystem::exists(file(kMainSettingsFileName)));

  configured(R"({"enabled":false,"allowedFolders":)" + folder_list(std::vector<std::string>(32, A)) + "}");
  // The 32 copies pass the limit and are then stored as one folder.
  EXPECT_EQ(cached().allowed_folders, std::vector<std::string>{A});
}

TEST_F(ConfigureCommandTest, TheFirstFailingCheckDecidesAndARefusalChangesNothing) {
  // The first save gives the refusals below existing files, a token and a cached configuration
  // that they could damage.
  configured(R"({"enabled":false,"allowedFolders":[],"restrictFileAccess":true})");
  const std::string before = all_files();
  const Config cache_before = cached();
  const std::string missing = (folders_.path() / "missing").string();
  const std::string bad_filter = R"("recordFilter":{"excludedReferenceFolders":["no-separator"]})";
  // An images limit of 0 is too low, while the last row tries 101 as too high; 20 is accepted
  // elsewhere in these tests.
  const std::string bad_limits = R"("recordQueryLimits":{"images":0,"paste":20,"references":20})";
  struct Case {
    std::string args;
    const char* error;
  };
  // The rows take away one fault at a time. The first has a bad port, a missing folder and a bad
  // filter and reports the port; without the port fault the folder is reported, then the filter,
  // then the limits. Changing the order of the checks would change the error a user sees.
  const Case cases[] = {
      {R"({"enabled":true,"port":80,"allowedFolders":)" + folder_list({missing}) + "," + bad_filter + "}",
       "TRANSFER_AI_PORT_INVALID"},
      {R"({"enabled":true,"allowedFolders":)" + folder_list({missing}) + "," + bad_filter + "," + bad_limits + "}",
       "TRANSFER_FOLDER_UNAVAILABLE"},
      {R"({"enabled":true,"allowedFolders":[],)" + bad_filter + "," + bad_limits + "}",
       "TRANSFER_AI_RECORD_FILTER_INVALID"},
      {R"({"enabled":true,"allowedFolders":[],)" + bad_limits + "}", "TRANSFER_AI_QUERY_LIMIT_INVALID"},
      {R"({"enabled":true,"allowedFolders":[],"recordQueryLimits":{"images":20,"paste":101,"references":20}})",
       "TRANSFER_AI_QUERY_LIMIT_INVALID"},
  };
  for (const Case& c : cases) {
    CommandResult r = configure(c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error(), c.error) << c.args;
  }
  EXPECT_EQ(all_files(), before);
  EXPECT_EQ(cached(), cache_before);
  EXPECT_EQ(server(), nullptr);
  // The single event belongs to the opening save; the refusals added none.
  EXPECT_EQ(emitted().size(), 1u);
  EXPECT_TRUE(cancels().empty());
}

TEST_F(ConfigureCommandTest, NoEntropyForTheFirstTokenChangesNothing) {
  // The random source reports failure, so no token can be made for the first save.
  set_token_random_source([](std::span<std::uint8_t>) { return false; });
  CommandResult r = configure(R"({"enabled":false,"allowedFolders":[]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TRANSFER_RANDOM_FAILED");
  // The token has to exist before anything is written; otherwise a settings file without one could
  // stay behind.
  EXPECT_FALSE(std::filesystem::exists(file(kMainSettingsFileName)));
  EXPECT_TRUE(emitted().empty());
}

TEST_F(ConfigureCommandTest, GivenPartsReplaceWholeAndAbsentOnesStay) {
  configured(R"({"enabled":false,"allowedFolders":[],"restrictFileAccess":false,
                 "recordFilter":{"excludeFavorites":true,"excludedTagIds":["t1"],"fromMs":5},
                 "recordQueryLimits":{"images":7,"paste":8,"references":9}})");
  Config c = cached();
  EXPECT_FALSE(c.restrict_file_access);
  // Permissions were not part of the request, so the defaults stay in force.
  EXPECT_EQ(c.permissions, default_permissions());
  EXPECT_EQ(c.record_query_limits, (RecordQueryLimits{7, 8, 9}));

  // An empty permissions object switches every grant off, `transfer` included; a new record filter
  // replaces the old one whole (left-out keys take their defaults).
  configured(R"({"enabled":false,"allowedFolders":[],"permissions":{},"recordFilter":{"excludeArchived":true}})");
  c = cached();
  EXPECT_EQ(c.permissions, Permissions{});
  EXPECT_FALSE(c.permissions.transfer);
  // Starting from a default filter and setting one field states the rule: the favorites flag, the
  // tag t1 and the lower time bound from the first save must be gone.
  RecordFilter expected_filter;
  expected_filter.exclude_archived = true;
  EXPECT_EQ(c.record_filter, expected_filter);
  EXPECT_FALSE(c.restrict_file_access);
  EXPECT_EQ(c.record_query_limits, (RecordQueryLimits{7, 8, 9}));
  // The command never touches realtime text or the version.
  EXPECT_TRUE(c.realtime_text_enabled);
  EXPECT_EQ(c.version, 1u);
  // The cache and the file must agree after a save, since the next change is worked out from the
  // cache.
  EXPECT_EQ(read_automation_config(dir()).value(), c);
}

TEST_F(ConfigureCommandTest, SwitchingOnStartsTheEndpointAndABusyPortChangesNothing) {
  configured(R"({"enabled":false,"allowedFolders":[]})");
  const std::string before = all_files();
  // Holds a loopback port for the length of the test, so the endpoint cannot bind it.
  automation::probe::HeldPort busy;
  ASSERT_NE(busy.port(), 0);
  CommandResult refused = configure(switched_on_at(busy.port()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TRANSFER_AI_PORT_UNAVAILABLE");
  EXPECT_EQ(all_files(), before);
  // The file still says that access is off, so the port was tried before the new settings were
  // written.
  EXPECT_FALSE(read_automation_config(dir()).value().ai_enabled);
  EXPECT_EQ(server(), nullptr);

  const std::uint16_t port = ::tova::testing::unused_loopback_port();
  const json::Value view = configured(switched_on_at(port));
  EXPECT_EQ(view.get("running")->as_bool(), true);
  EXPECT_EQ(view.get("endpoint")->as_string(), "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  EXPECT_NE(server(), nullptr);
  EXPECT_TRUE(::tova::testing::loopback_port_accepts(port));
  EXPECT_TRUE(read_automation_config(dir()).value().ai_enabled);
}

TEST_F(ConfigureCommandTest, APortChangeStartsTheNewServerAndABusyOneKeepsTheOld) {
  const std::uint16_t first = ::tova::testing::unused_loopback_port();
  configured(switched_on_at(first));
  // Not kept alive here: the change must be able to destroy it.
  const std::weak_ptr<ServerHandle> running = server();
  ASSERT_FALSE(running.expired());

  // To a busy port: refused, the old server and files stay.
  automation::probe::HeldPort busy;
  ASSERT_NE(busy.port(), 0);
  const std::string before = all_files();
  // With "false" no server would be needed at the new port, yet a busy one is still refused. The
  // refusal also leaves the running server on, although the request asked to switch it off.
  for (const char* enabled : {"true", "false"}) {
    CommandResult r = configure(std::string(R"({"enabled":)") + enabled + R"(,"allowedFolders":[],"port":)" +
                                std::to_string(busy.port()) + "}");
    ASSERT_FALSE(r) << enabled;
    EXPECT_EQ(r.error(), "TRANSFER_AI_PORT_UNAVAILABLE") << enabled;
    // The owner made by lock() lasts for this statement, so the weak pointer can still expire
    // later in the test.
    EXPECT_EQ(server(), running.lock());
    EXPECT_EQ(all_files(), before);
    EXPECT_TRUE(::tova::testing::loopback_port_accepts(first));
  }

  // To a free port: a new server there, the old handle destroyed and its server stopped.
  const std::uint16_t second = ::tova::testing::unused_loopback_port();
  configured(switched_on_at(second));
  EXPECT_NE(server(), nullptr);
  // Expiry proves that the state dropped the last reference; comparing addresses would not, since
  // a new handle may reuse the old address.
  EXPECT_TRUE(running.expired());
  EXPECT_EQ(configure_ping_status(second, cached().token), 200);
  // A token of the right length but the wrong value is turned away, so the 200 above depended on
  // the stored token.
  EXPECT_EQ(configure_ping_status(second, std::string(64, '0')), 401);
  EXPECT_TRUE(::tova::testing::loopback_port_becomes(first, false));
}

TEST_F(ConfigureCommandTest, SwitchingOffStopsTheEndpointAfterTheSave) {
  const std::uint16_t port = ::tova::testing::unused_loopback_port();
  configured(switched_on_at(port));
  const std::weak_ptr<ServerHandle> running = server();
  ASSERT_FALSE(running.expired());
  // The receiver takes the channel and not the handle, and the temporary owner ends with this
  // line. It can therefore watch the channel close without delaying it.
  endpoint::ToolListReceiver streams(running.lock()->snapshot_tx.channel());
  // Proves that the endpoint was answering beforehand, so the closed port below is the effect of
  // switching off.
  ASSERT_EQ(configure_ping_status(port, cached().token), 200);

  const json::Value view = configured(R"({"enabled":false,"allowedFolders":[]})");
  // The handle is gone, so its channel closed: waiting event streams end.
  EXPECT_TRUE(streams.closed());
  EXPECT_EQ(view.get("running")->as_bool(), false);
  EXPECT_EQ(server(), nullptr);
  EXPECT_TRUE(running.expired());
  EXPECT_FALSE(read_automation_config(dir()).value().ai_enabled);
  EXPECT_TRUE(::tova::testing::loopback_port_becomes(port, false));
}

TEST_F(ConfigureCommandTest, AFailedSaveStopsTheServerStartedForIt) {
  const std::uint16_t first = ::tova::testing::unused_loopback_port();
  configured(switched_on_at(first));
  // Ownership is kept on purpose here: the failed change must leave this same handle in the state.
  const auto running = server();
  ASSERT_NE(running, nullptr);
  const Config cache_before = cached();
  // The cached folder is now a file: the files cannot be written.
  std::filesystem::remove_all(dir());
  { std::ofstream(dir()) << "not a folder"; }

  // The new server is bound before the save is attempted, so a failed save has to stop it again.
  // Otherwise two ports would be open, one of them unknown to the cached settings.
  const std::uint16_t second = ::tova::testing::unused_loopback_port();
  CommandResult r = configure(switched_on_at(second));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TRANSFER_SETTINGS_SAVE_FAILED");
  EXPECT_EQ(server(), running);
  EXPECT_EQ(cached(), cache_before);
  EXPECT_TRUE(::tova::testing::loopback_port_accepts(first));
  EXPECT_TRUE(::tova::testing::loopback_port_becomes(second, false));
  // The one event comes from the first save; a failed change announces nothing.
  EXPECT_EQ(emitted().size(), 1u);

}

TEST_F(ConfigureCommandTest, ApplyRefusesWhatItCannotApplyAndKeepsTheServer) {
  const std::uint16_t port = ::tova::testing::unused_loopback_port();
  configured(switched_on_at(port));
  const auto running = server();
  ASSERT_NE(running, nullptr);
  // The settings and the handle are fetched before the lock is taken below, because cached() and
  // server() lock the same state themselves. From there on the test reads the fields directly.
  const Config saved = cached();
  const AppHandle app{&states_, runtime_.get()};
  auto locked = lock_automation_state(*automation_);
  ASSERT_TRUE(locked);
  AutomationFields& fields = locked.value().fields();

  Config low = saved;
  low.port = 1023;
  auto refused = apply_automation_config(locked.value(), low, app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TRANSFER_AI_PORT_INVALID");

  Config off = saved;
  off.ai_enabled = false;
  const auto dir_before = fields.settings_dir;
  // With no settings folder there is nowhere to save. The configuration passed in switches access
  // off, so a server stopped before the save would be lost for a change that never took effect.
  fields.settings_dir.reset();
  refused = apply_automation_config(locked.value(), off, app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TRANSFER_SETTINGS_SAVE_FAILED");
  // The folder is put back so that the next refusal has one possible cause, the missing cached
  // settings.
  fields.settings_dir = dir_before;

  // Without cached settings there is no previous configuration to compare the new one with, so the
  // change is refused rather than applied blindly.
  fields.settings.reset();
  refused = apply_automation_config(locked.value(), off, app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TRANSFER_SETTINGS_READ_FAILED");

  // Three refusals later the state holds the same handle, and its port still accepts connections.
  EXPECT_EQ(fields.server, running);
  EXPECT_TRUE(::tova::testing::loopback_port_accepts(port));
}

TEST_F(ConfigureCommandTest, SavingTheSameAgainKeepsTheServerAndStillAnnounces) {
  const std::uint16_t port = ::tova::testing::unused_loopback_port();
  const std::string args = switched_on_at(port);
  const json::Value first = configured(args);
  const auto running = server();
  ASSERT_NE(running, nullptr);
  endpoint::ToolListReceiver streams(running->snapshot_tx.channel());
  // Marking the current snapshot as seen sets the starting point, so changed() further down
  // reports nothing but what was published after this line.
  const endpoint::EndpointSnapshot published = streams.read_and_mark_seen();
  EXPECT_EQ(published.port, port);
  EXPECT_EQ(published.token, cached().token);

  const json::Value second = configured(args);
  EXPECT_EQ(server(), running);
  EXPECT_EQ(second, first);
  // One event for each save: the second is announced although it changed nothing.
  EXPECT_EQ(emitted().size(), 2u);
  // The list covers both saves, so switching access on did not cancel any run either.
  EXPECT_TRUE(cancels().empty());
  // Nothing new published: open event streams are not woken.
  EXPECT_FALSE(streams.changed());
  EXPECT_FALSE(streams.closed());
  EXPECT_EQ(configure_ping_status(port, cached().token), 200);
}

TEST_F(ConfigureCommandTest, OnlyChangesOfAccessCancelTheAssistantsRuns) {
  const std::string A = make_folder("a").string();
  const std::string B = make_folder("b").string();
  // A fragment without braces and without enabled or port, so that the rows can vary those two
  // around an otherwise equal request.
  const std::string base = R"("allowedFolders":)" + folder_list({A}) + R"(,"restrictFileAccess":true,)" +
                           R"("permissions":{"images":true},"recordFilter":{"excludedTagIds":["t1"]},)" +
                           R"("recordQueryLimits":{"images":20,"paste":20,"references":20})";
  configured(R"({"enabled":false,)" + base + "}");
  cancels_.clear();
  struct Case {
    const char* what;
    std::string args;
    bool cancels;
  };
  const std::string limits = R"("recordQueryLimits":{"images":20,"paste":20,"references":20})";
  const std::string same_rest = R"("permissions":{"images":true},"recordFilter":{"excludedTagIds":["t1"]},)" + limits;
  // The rows build on one another, each compared with what the one before it left stored, so their
  // order must not change. After the re-spelled folder the later rows keep that spelling; "paste"
  // then stays granted and "t2" stays excluded, so that each cancelling row adds one difference in
  // access.
  const Case cases[] = {
      {"nothing", R"({"enabled":false,)" + base + "}", false},
      {"aiEnabled", R"({"enabled":true,"port":)" + std::to_string(::tova::testing::unused_loopback_port()) + "," + base + "}", false},
      {"port only", R"({"enabled":true,"port":)" + std::to_string(::tova::testing::unused_loopback_port()) + "," + base + "}", false},
      {"a query limit", R"({"enabled":true,"allowedFolders":)" + folder_list({A}) +
                            R"(,"permissions":{"images":true},"recordFilter":{"excludedTagIds":["t1"]},)" +
                            R"("recordQueryLimits":{"images":21,"paste":20,"references":20}})",
       false},
      {"the folder re-spelled", R"({"enabled":true,"allowedFolders":)" + folder_list({A + "/"}) + "," + same_rest + "}",
       false},
      {"restrictFileAccess", R"({"enabled":true,"restrictFileAccess":false,"allowedFolders":)" + folder_list({A + "/"}) +
                                 "," + same_rest + "}",
       true},
      {"one grant", R"({"enabled":true,"allowedFolders":)" + folder_list({A + "/"}) +
                        R"(,"permissions":{"images":true,"paste":true},"recordFilter":{"excludedTagIds":["t1"]},)" +
                        limits + "}",
       true},
      {"one excluded tag", R"({"enabled":true,"allowedFolders":)" + folder_list({A + "/"}) +
                               R"(,"permissions":{"images":true,"paste":true},"recordFilter":{"excludedTagIds":["t1","t2"]},)" +
                               limits + "}",
       true},
      {"one allowed folder", R"({"enabled":true,"allowedFolders":)" + folder_list({A + "/", B}) +
                                 R"(,"permissions":{"images":true,"paste":true},"recordFilter":{"excludedTagIds":["t1","t2"]},)" +
                                 limits + "}",
       true},
  };
  for (const Case& c : cases) {
    {
      // Clearing before each row ties the recorded reasons to that row's save.
      std::lock_guard lock(cancel_mutex_);
      cancels_.clear();
    }
    configured(c.args);
    // Comparing the whole list demands exactly one cancellation, so a hook called twice for one
    // save would fail as well.
    if (c.cancels)
      EXPECT_EQ(cancels(), std::vector<AssistantCancelReason>{AssistantCancelReason::AccessChanged}) << c.what;
    else
      EXPECT_TRUE(cancels().empty()) << c.what;
  }
}

TEST(AccessDiffersTest, EachPartOfTheFilterCounts) {
  const Config base;
  // Applies one edit to a copy of the default settings, so a true result can have no other cause.
  auto changed = [&](auto edit) {
    Config c = base;
    edit(c);
    return access_differs(base, c);
  };
  EXPECT_FALSE(access_differs(base, base));
  EXPECT_TRUE(changed([](Config& c) { c.record_filter.private_records = PrivateRecordsMode::Redact; }));
  EXPECT_TRUE(changed([](Config& c) { c.record_filter.exclude_favorites = true; }));
  EXPECT_TRUE(changed([](Config& c) { c.record_filter.exclude_grouped = true; }));
  EXPECT_TRUE(changed([](Config& c) { c.record_filter.exclude_archived = true; }));
  EXPECT_TRUE(changed([](Config& c) { c.record_filter.excluded_reference_folders = {"/a/"}; }));
  // Zero is a real time bound and not a way of saying "unset", so it has to count as a change.
  EXPECT_TRUE(changed([](Config& c) { c.record_filter.from_ms = 0; }));
  EXPECT_TRUE(changed([](Config& c) { c.record_filter.to_ms = 10; }));
  // Flipping the value, here and in the next line, keeps the test valid whatever the default grant
  // is.
  EXPECT_TRUE(changed([](Config& c) { c.permissions.actions.manage_pins = !c.permissions.actions.manage_pins; }));
  EXPECT_TRUE(changed([](Config& c) { c.permissions.read_notes = !c.permissions.read_notes; }));
  // Five settings change at once here and still do not count: they govern the endpoint, the amount
  // returned and realtime text, not what may be accessed.
  EXPECT_FALSE(changed([](Config& c) {
    c.ai_enabled = true;
    c.port = 2000;
    c.token = std::string(64, 'a');
    c.record_query_limits.paste = 3;
    c.realtime_text_enabled = false;
  }));
  Config folders = base;
  folders.allowed_folders = {"/a", "/b"};
  Config respelled = folders;
  // Both entries differ as text but have the same components as "/a" and "/b", so nothing has
  // changed for the assistant.
  respelled.allowed_folders = {"/a/", "//b"};
  Config reordered = folders;
  // Folders are compared position by position, so the same set in another order does count as a
  // change.
  reordered.allowed_folders = {"/b", "/a"};
  EXPECT_FALSE(access_differs(folders, respelled));
  EXPECT_TRUE(access_differs(folders, reordered));
}

TEST_F(ConfigureCommandTest, ASuccessfulChangeClearsTheLaunchError) {
  configured(R"({"enabled":false,"allowedFolders":[]})");
  {
    auto locked = lock_automation_state(*automation_);
    ASSERT_TRUE(locked);
    // Set by hand to imitate an endpoint that could not start at launch, without needing a busy
    // port.
    locked.value().fields().last_error = "TRANSFER_AI_PORT_UNAVAILABLE";
  }
  // A refused change leaves it.
  ASSERT_FALSE(configure(R"({"enabled":false,"allowedFolders":[],"port":1})"));
  {
    auto locked = lock_automation_state(*automation_);
    ASSERT_TRUE(locked);
    // The refused change must keep the earlier error, because nothing has happened that would put
    // it right.
    EXPECT_EQ(locked.value().fields().last_error, "TRANSFER_AI_PORT_UNAVAILABLE");
  }
  const json::Value view = configured(R"({"enabled":false,"allowedFolders":[]})");
  EXPECT_TRUE(view.get("error")->is_null());
}

TEST_F(ConfigureCommandTest, APoisonedStateIsRefused) {
  configured(R"({"enabled":false,"allowedFolders":[]})");
  // The save above succeeded, so the refusal that follows can come from nothing but the poisoned
  // mutex.
  automation_->mutex.mark_poisoned();
  CommandResult r = configure(R"({"enabled":false,"allowedFolders":[]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TRANSFER_STATE_UNAVAILABLE");
}

TEST_F(ConfigureCommandTest, AChangeThatTookEffectIsAnsweredEvenWhenTheReloadFails) {
  configured(R"({"enabled":false,"allowedFolders":[]})");
  // The configuration folder moves while the change is applied, to one whose file is broken: the
  // stopped endpoint's handle is where the move is made.
  ::tova::testing::ScratchDir moved;
  { std::ofstream(moved.path() / std::string(kMainSettingsFileName)) << "{broken"; }
  const std::filesystem::path moved_to = moved.path();
  // The deleter is the trigger: it runs when the last owner lets go and points the configuration
  // folder at the broken file. It holds its own copy of the path, since it runs inside the
  // command.
  auto owner = std::shared_ptr<int>(new int(0), [moved_to](int* p) {
    delete p;
    set_config_dir_override(moved_to);
  });
  {
    auto locked = lock_automation_state(*automation_);
    ASSERT_TRUE(locked);
    // The aliasing constructor shares ownership with owner while the pointer merely has the type
    // of a server handle. No ServerHandle lives at that address, so the command may drop the
    // pointer but must not use it; the request below therefore keeps access off.
    locked.value().fields().server = std::shared_ptr<ServerHandle>(owner, reinterpret_cast<ServerHandle*>(owner.get()));
  }
  // The test gives up its own reference, leaving the state as the last owner. The deleter then
  // fires in the middle of the command, when the old server is released.
  owner.reset();

  const json::Value view = configured(R"({"enabled":false,"allowedFolders":[],"permissions":{"paste":true}})");
  // The answer shows what was saved, and so does the event.
  EXPECT_EQ(view.get("running")->as_bool(), false);
  EXPECT_EQ(json::to_compact(*view.get("permissions")->get("paste")), "true");
  // The request named paste alone, and permissions are replaced whole, so images is off in the
  // answer.
  EXPECT_EQ(json::to_compact(*view.get("permissions")->get("images")), "false");
  const auto events = emitted();
  // One event comes from the opening save and one from the change whose reload failed.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload, view);
  EXPECT_EQ(cancels(), std::vector<AssistantCancelReason>{AssistantCancelReason::AccessChanged});
  Permissions expected;
  expected.paste = true;
  // The save reached the folder in use before the move, which dir() still names; the broken file
  // in the other folder could not be read back like this.
  EXPECT_EQ(read_automation_config(dir()).value().permissions, expected);
}

}  // namespace
}  // namespace tova::automation
